// IPv6 corked datagram output: datagram senders append user data to a queue of buffers already
// cut at fragment boundaries (ip6_append_data), and a final step joins the queue into one
// packet, puts the extension headers and the IPv6 header in front and sends it
// (ip6_push_pending_frames). The same machinery runs on the socket's write queue (corking over
// several sends) or on a private queue for one send (ip6_make_skb). A UDP datagram larger than
// the path, on a device that cuts UDP datagrams itself, is built as one buffer instead.
//
// Callers hold the socket lock: the write queue, the cork and the socket's page fragment are
// theirs. The private-queue variant has its own cork and page fragment. A cork holds one
// reference to its route and private copies of the transmit options until it is released.
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/dst.h>
#include <net/sock.h>
#include <norvo/icmpv6.h>
#include <norvo/netdevice.h>
#include <norvo/if_ether.h>
#include <norvo/skbuff.h>
#include <norvo/socket.h>
#include <norvo/checksum.h>
#include <norvo/highmem.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/bug.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include <norvo/err.h>

// Local fragmentation is allowed unless the socket asked for "don't fragment" semantics.
static bool ip6_sk_ignore_df(const struct sock *sk)
{
	const struct ipv6_pinfo *np = inet6_sk(sk);

	return np->pmtudisc < IP_PMTUDISC_DO || np->pmtudisc == IP_PMTUDISC_OMIT;
}

static bool ip6_dst_allfrag(const struct dst_entry *dst)
{
	return dst && (dst_metric_raw(dst, RTAX_FEATURES) & RTAX_FEATURE_ALLFRAG);
}

static void *ip6_opt_dup(const void *src, gfp_t gfp)
{
	size_t len;
	void *p;

	if (!src)
		return nullptr;
	len = (size_t)ipv6_optlen((const struct ipv6_opt_hdr *)src);
	p = kmalloc(len, gfp);
	if (p)
		memcpy(p, src, len);
	return p;
}

static void ip6_cork_release(struct inet_cork_full *cork, struct inet6_cork *v6_cork)
{
	if (v6_cork->opt) {
		kfree(v6_cork->opt->dst0opt);
		kfree(v6_cork->opt->dst1opt);
		kfree(v6_cork->opt->hopopt);
		kfree(v6_cork->opt->srcrt);
		kfree(v6_cork->opt);
		v6_cork->opt = nullptr;
	}
	if (cork->base.dst) {
		dst_release(cork->base.dst);
		cork->base.dst = nullptr;
		cork->base.flags &= ~IPCORK_ALLFRAG;
	}
	memset(&cork->fl, 0, sizeof(cork->fl));
}

// On failure the copies already made stay in the cork for ip6_cork_release to free.
static int ip6_setup_cork(struct sock *sk, struct inet_cork_full *cork,
			  struct inet6_cork *v6_cork, int hlimit, int tclass,
			  struct ipv6_txoptions *opt, struct rt6_info *rt, struct flowi6 *fl6)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	unsigned int mtu;

	if (opt) {
		// A cork keeps the options of its first append; a later set is a caller's bug.
		if (WARN_ON(v6_cork->opt))
			return -EINVAL;
		v6_cork->opt = (struct ipv6_txoptions *)kzalloc(sizeof(*opt), sk->sk_allocation);
		if (unlikely(!v6_cork->opt))
			return -ENOBUFS;
		v6_cork->opt->tot_len = opt->tot_len;
		v6_cork->opt->opt_flen = opt->opt_flen;
		v6_cork->opt->opt_nflen = opt->opt_nflen;

		v6_cork->opt->dst0opt =
			(struct ipv6_opt_hdr *)ip6_opt_dup(opt->dst0opt, sk->sk_allocation);
		if (opt->dst0opt && !v6_cork->opt->dst0opt)
			return -ENOBUFS;
		v6_cork->opt->dst1opt =
			(struct ipv6_opt_hdr *)ip6_opt_dup(opt->dst1opt, sk->sk_allocation);
		if (opt->dst1opt && !v6_cork->opt->dst1opt)
			return -ENOBUFS;
		v6_cork->opt->hopopt =
			(struct ipv6_opt_hdr *)ip6_opt_dup(opt->hopopt, sk->sk_allocation);
		if (opt->hopopt && !v6_cork->opt->hopopt)
			return -ENOBUFS;
		v6_cork->opt->srcrt = (struct ipv6_rt_hdr *)ip6_opt_dup(opt->srcrt, sk->sk_allocation);
		if (opt->srcrt && !v6_cork->opt->srcrt)
			return -ENOBUFS;
	}

	dst_hold(&rt->dst);
	cork->base.dst = &rt->dst;
	cork->fl.u.ip6 = *fl6;
	v6_cork->hop_limit = (u8)hlimit;
	v6_cork->tclass = (u8)tclass;

	if (np->pmtudisc >= IP_PMTUDISC_PROBE)
		mtu = rt->dst.dev->mtu;
	else
		mtu = dst_mtu(rt->dst.path ? rt->dst.path : &rt->dst);
	if (np->frag_size && np->frag_size < mtu)
		mtu = np->frag_size;
	cork->base.fragsize = mtu;
	if (ip6_dst_allfrag(rt->dst.path))
		cork->base.flags |= IPCORK_ALLFRAG;
	cork->base.length = 0;
	return 0;
}

// The first buffer reserves the route's header space; later ones use it as data.
static void ip6_append_data_mtu(unsigned int *mtu, int *maxfraglen, unsigned int fragheaderlen,
				struct sk_buff *skb, struct rt6_info *rt, unsigned int orig_mtu)
{
	if (!skb)
		*mtu = orig_mtu - rt->dst.header_len;
	else
		*mtu = orig_mtu;
	*maxfraglen = (int)(((*mtu - fragheaderlen) & ~7u) + fragheaderlen - sizeof(struct frag_hdr));
}

static bool ip6_skb_can_coalesce(const struct sk_buff *skb, int i, const struct page *page,
				 unsigned int off)
{
	if (i) {
		const skb_frag_t *frag = &skb_shinfo(skb)->frags[i - 1];

		return page == skb_frag_page(frag) && off == frag->page_offset + skb_frag_size(frag);
	}
	return false;
}

// Appends up to `copy` bytes of user data from `offset` to skb's page fragments, from the page
// fragment of the call (the socket's, or the private one of a one-shot build): the bytes
// copied, or -ENOMEM, -EMSGSIZE (no fragment slot left), -EFAULT.
static int ip6_append_page_frag(struct sock *sk, struct sk_buff *skb, struct page_frag *pfrag,
				ip6_getfrag_t getfrag, void *from, int offset, int copy)
{
	int i = skb_shinfo(skb)->nr_frags;

	if (!skb_page_frag_refill(32U, pfrag, sk->sk_allocation))
		return -ENOMEM;
	if (!ip6_skb_can_coalesce(skb, i, pfrag->page, pfrag->offset)) {
		if (i == (int)MAX_SKB_FRAGS)
			return -EMSGSIZE;
		__skb_fill_page_desc(skb, i, pfrag->page, (int)pfrag->offset, 0);
		skb_shinfo(skb)->nr_frags = (unsigned char)++i;
		get_page(pfrag->page);
	}
	copy = min_t(int, copy, (int)(pfrag->size - pfrag->offset));
	if (getfrag(from, (char *)page_address(pfrag->page) + pfrag->offset, offset, copy,
		    (int)skb->len, skb) < 0)
		return -EFAULT;
	pfrag->offset += copy;
	skb_frag_size_add(&skb_shinfo(skb)->frags[i - 1], copy);
	skb->len += copy;
	skb->data_len += copy;
	skb->truesize += copy;
	atomic_add(copy, &sk->sk_wmem_alloc);
	return copy;
}

// UDP fragmentation offload: the whole datagram in one buffer that the device, or the
// segmentation layer in its place, cuts into fragments. Chosen by the datagram's first append
// and kept by the later ones: a datagram begun as a list of cut buffers is never switched over,
// which would mark one piece of the list as the whole datagram. Routes that add IPsec headers
// are left out, since the one buffer keeps no room for them.
static bool ip6_cork_ufo(const struct sock *sk, const struct sk_buff *tail,
			 const struct rt6_info *rt, int length, unsigned int mtu)
{
	if (tail ? !skb_shinfo(tail)->gso_size : length <= (int)mtu)
		return false;
	return sk->sk_protocol == IPPROTO_UDP && sk->sk_type == SOCK_DGRAM &&
	       (rt->dst.dev->features & NETIF_F_UFO) && !rt->dst.header_len;
}

static int __ip6_append_data(struct sock *sk, struct flowi6 *fl6, struct sk_buff_head *queue,
			     struct inet_cork *cork, struct inet6_cork *v6_cork,
			     struct page_frag *pfrag, ip6_getfrag_t getfrag, void *from, int length,
			     int transhdrlen, unsigned int flags, int dontfrag)
{
	struct sk_buff *skb, *skb_prev = nullptr;
	unsigned int maxfraglen_u, fragheaderlen, mtu, orig_mtu;
	int exthdrlen = 0, dst_exthdrlen = 0;
	int hh_len, maxfraglen;
	int copy, err, offset = 0;
	u32 tskey = 0;
	struct rt6_info *rt = (struct rt6_info *)cork->dst;
	struct ipv6_txoptions *opt = v6_cork->opt;
	int csummode = CHECKSUM_NONE;
	__u8 tx_flags = 0;

	skb = skb_peek_tail(queue);
	if (!skb) {
		exthdrlen = opt ? opt->opt_flen : 0;
		dst_exthdrlen = (int)rt->dst.header_len - rt->rt6i_nfheader_len;
	}

	mtu = cork->fragsize;
	orig_mtu = mtu;
	hh_len = (int)ll_reserved_space(rt->dst.dev);

	fragheaderlen = sizeof(struct ipv6hdr) + rt->rt6i_nfheader_len + (opt ? opt->opt_nflen : 0);
	maxfraglen_u = ((mtu - fragheaderlen) & ~7u) + fragheaderlen - sizeof(struct frag_hdr);
	maxfraglen = (int)maxfraglen_u;

	if (mtu <= sizeof(struct ipv6hdr) + IPV6_MAXPLEN) {
		unsigned int headersize = sizeof(struct ipv6hdr) +
					  (opt ? opt->opt_flen + opt->opt_nflen : 0) +
					  (ip6_dst_allfrag(&rt->dst) ? sizeof(struct frag_hdr) : 0) +
					  rt->rt6i_nfheader_len;
		unsigned int maxnonfragsize = ip6_sk_ignore_df(sk) ?
						      sizeof(struct ipv6hdr) + IPV6_MAXPLEN :
						      mtu;
		unsigned int pmtu = mtu - headersize + sizeof(struct ipv6hdr);

		if ((unsigned int)(cork->length + length) > mtu - headersize && dontfrag &&
		    (sk->sk_protocol == IPPROTO_UDP || sk->sk_protocol == IPPROTO_RAW)) {
			ipv6_local_rxpmtu(sk, fl6, pmtu);
			ipv6_local_error(sk, EMSGSIZE, fl6, pmtu);
			return -EMSGSIZE;
		}
		if ((unsigned int)(cork->length + length) > maxnonfragsize - headersize) {
			ipv6_local_error(sk, EMSGSIZE, fl6, pmtu);
			return -EMSGSIZE;
		}
	}

	if (sk->sk_type == SOCK_DGRAM || sk->sk_type == SOCK_RAW) {
		sock_tx_timestamp(sk, &tx_flags);
		if ((tx_flags & SKBTX_ANY_SW_TSTAMP) && (sk->sk_tsflags & SOF_TIMESTAMPING_OPT_ID))
			tskey = sk->sk_tskey++;
	}

	// The device finishes the transport checksum only of a UDP datagram that goes out whole,
	// without final destination options in front of it.
	if (transhdrlen && sk->sk_protocol == IPPROTO_UDP &&
	    (unsigned int)length + fragheaderlen < mtu &&
	    (rt->dst.dev->features & (NETIF_F_IPV6_CSUM | NETIF_F_HW_CSUM)) &&
	    !(opt && opt->opt_flen))
		csummode = CHECKSUM_PARTIAL;

	cork->length += length;

	if (ip6_cork_ufo(sk, skb, rt, length, mtu)) {
		if (!skb) {
			struct frag_hdr fhdr;

			// Linear room for the headers alone; the data goes into page fragments.
			skb = sock_alloc_send_skb(sk, (unsigned int)hh_len + fragheaderlen +
							      (unsigned int)transhdrlen + 20,
						  flags & MSG_DONTWAIT, &err);
			if (!skb)
				goto error;
			skb_reserve(skb, hh_len);
			skb_put(skb, fragheaderlen + (unsigned int)transhdrlen);
			skb_set_network_header(skb, exthdrlen);
			skb->transport_header = (u16)(skb->network_header + fragheaderlen);
			skb->protocol = htons(ETH_P_IPV6);
			skb->csum = 0;
			skb->ip_summed = CHECKSUM_PARTIAL;
			skb_shinfo(skb)->gso_size =
				(unsigned short)(((mtu - fragheaderlen) & ~7u) - sizeof(struct frag_hdr));
			skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
			// Every piece the device cuts carries the identification chosen now.
			skb_shinfo(skb)->ip6_frag_id = ipv6_select_ident(sock_net(sk), &fhdr, rt);
			skb_shinfo(skb)->tx_flags = tx_flags;
			skb_shinfo(skb)->tskey = tskey;
			__skb_queue_tail(queue, skb);
			length -= transhdrlen;
		}
		// The call's page fragment, not the socket's: a one-shot build runs without the
		// socket lock.
		while (length > 0) {
			copy = ip6_append_page_frag(sk, skb, pfrag, getfrag, from, offset, length);
			if (copy < 0) {
				err = copy;
				goto error;
			}
			offset += copy;
			length -= copy;
		}
		return 0;
	}

	if (!skb)
		goto alloc_new_skb;

	while (length > 0) {
		// Room in the last buffer: a datagram that fits one packet fills to the MTU, one
		// that will be fragmented to the fragment boundary.
		copy = (int)((cork->length <= (int)mtu && !(cork->flags & IPCORK_ALLFRAG)) ? mtu :
											   maxfraglen_u) -
		       (int)skb->len;
		if (copy < length)
			copy = maxfraglen - (int)skb->len;

		if (copy <= 0) {
			char *data;
			unsigned int datalen, fraglen, alloclen;
			int fraggap;
			int room;

alloc_new_skb:
			// Bytes of the previous buffer beyond the fragment boundary move here.
			fraggap = skb ? (int)skb->len - maxfraglen : 0;
			if (fraggap < 0)
				fraggap = 0;
			if (!skb || !skb_prev)
				ip6_append_data_mtu(&mtu, &maxfraglen, fragheaderlen, skb, rt, orig_mtu);
			maxfraglen_u = (unsigned int)maxfraglen;

			skb_prev = skb;

			datalen = (unsigned int)(length + fraggap);
			room = (int)((cork->length <= (int)mtu && !(cork->flags & IPCORK_ALLFRAG)) ?
					     mtu :
					     maxfraglen_u) -
			       (int)fragheaderlen;
			if ((int)datalen > room)
				datalen = maxfraglen_u - fragheaderlen - rt->dst.trailer_len;
			if ((flags & MSG_MORE) && !(rt->dst.dev->features & NETIF_F_SG))
				alloclen = mtu;
			else
				alloclen = datalen + fragheaderlen;
			alloclen += (unsigned int)dst_exthdrlen;

			// Not the last piece: the trailer space counts as data.
			if (datalen != (unsigned int)(length + fraggap))
				datalen += rt->dst.trailer_len;
			alloclen += rt->dst.trailer_len;
			fraglen = datalen + fragheaderlen;
			alloclen += sizeof(struct frag_hdr);

			// Checked before anything is copied or trimmed: a negative count would have
			// moved gap bytes out of the previous buffer for a piece that is never queued.
			copy = (int)datalen - transhdrlen - fraggap;
			if (copy < 0) {
				err = -EINVAL;
				goto error;
			}

			if (transhdrlen) {
				skb = sock_alloc_send_skb(sk, alloclen + (unsigned int)hh_len,
							  flags & MSG_DONTWAIT, &err);
			} else {
				skb = nullptr;
				if (atomic_read(&sk->sk_wmem_alloc) <= 2 * sk->sk_sndbuf)
					skb = sock_wmalloc(sk, alloclen + (unsigned int)hh_len, 1,
							   sk->sk_allocation);
				if (unlikely(!skb))
					err = -ENOBUFS;
			}
			if (!skb)
				goto error;

			skb->protocol = htons(ETH_P_IPV6);
			skb->ip_summed = (u8)csummode;
			skb->csum = 0;
			skb_reserve(skb, hh_len + (int)sizeof(struct frag_hdr) + dst_exthdrlen);

			skb_shinfo(skb)->tx_flags = tx_flags;
			tx_flags = 0;
			skb_shinfo(skb)->tskey = tskey;
			tskey = 0;

			data = (char *)skb_put(skb, fraglen);
			skb_set_network_header(skb, exthdrlen);
			data += fragheaderlen;
			skb->transport_header = (u16)(skb->network_header + fragheaderlen);
			if (fraggap) {
				skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen,
								   (u8 *)data + transhdrlen, fraggap,
								   0);
				skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
				data += fraggap;
				pskb_trim(skb_prev, (unsigned int)maxfraglen);
			}
			if (copy > 0 &&
			    getfrag(from, data + transhdrlen, offset, copy, fraggap, skb) < 0) {
				err = -EFAULT;
				kfree_skb(skb);
				goto error;
			}

			offset += copy;
			length -= (int)datalen - fraggap;
			transhdrlen = 0;
			exthdrlen = 0;
			dst_exthdrlen = 0;
			csummode = CHECKSUM_NONE;

			__skb_queue_tail(queue, skb);
			continue;
		}

		if (copy > length)
			copy = length;

		if (!(rt->dst.dev->features & NETIF_F_SG)) {
			unsigned int off = skb->len;

			if (getfrag(from, (char *)skb_put(skb, (unsigned int)copy), offset, copy,
				    (int)off, skb) < 0) {
				__skb_trim(skb, off);
				err = -EFAULT;
				goto error;
			}
		} else {
			copy = ip6_append_page_frag(sk, skb, pfrag, getfrag, from, offset, copy);
			if (copy < 0) {
				err = copy;
				goto error;
			}
		}
		offset += copy;
		length -= copy;
	}
	return 0;

error:
	cork->length -= length;
	IP6_INC_STATS(sock_net(sk), rt->rt6i_idev, IPSTATS_MIB_OUTDISCARDS);
	return err;
}

int ip6_append_data(struct sock *sk, ip6_getfrag_t getfrag, void *from, int length,
		    int transhdrlen, int hlimit, int tclass, struct ipv6_txoptions *opt,
		    struct flowi6 *fl6, struct rt6_info *rt, unsigned int flags, int dontfrag)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	int exthdrlen;
	int err;

	if (flags & MSG_PROBE)
		return 0;
	if (skb_queue_empty(&sk->sk_write_queue)) {
		err = ip6_setup_cork(sk, &inet->cork, &np->cork, hlimit, tclass, opt, rt, fl6);
		if (err)
			return err;
		// The final destination options travel inside the payload.
		exthdrlen = opt ? opt->opt_flen : 0;
		length += exthdrlen;
		transhdrlen += exthdrlen;
	} else {
		fl6 = &inet->cork.fl.u.ip6;
		transhdrlen = 0;
	}
	return __ip6_append_data(sk, fl6, &sk->sk_write_queue, &inet->cork.base, &np->cork,
				 &sk->sk_frag, getfrag, from, length, transhdrlen, flags, dontfrag);
}
EXPORT_SYMBOL_GPL(ip6_append_data);

static struct sk_buff *__ip6_make_skb(struct sock *sk, struct sk_buff_head *queue,
				      struct inet_cork_full *cork, struct inet6_cork *v6_cork)
{
	struct sk_buff *skb, *tmp_skb;
	struct sk_buff **tail_skb;
	struct in6_addr final_dst_buf, *final_dst = &final_dst_buf;
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	struct ipv6hdr *hdr;
	struct ipv6_txoptions *opt = v6_cork->opt;
	struct rt6_info *rt = (struct rt6_info *)cork->base.dst;
	struct flowi6 *fl6 = &cork->fl.u.ip6;
	u8 proto = fl6->flowi6_proto;
	unsigned int nhlen;

	skb = __skb_dequeue(queue);
	if (!skb)
		goto out;
	tail_skb = &(skb_shinfo(skb)->frag_list);

	// Room kept for IPsec headers in front of the network header is not sent.
	if (skb->data < skb_network_header(skb))
		__skb_pull(skb, (unsigned int)skb_network_offset(skb));
	nhlen = (unsigned int)(skb_transport_header(skb) - skb_network_header(skb));
	while ((tmp_skb = __skb_dequeue(queue)) != nullptr) {
		__skb_pull(tmp_skb, nhlen);
		*tail_skb = tmp_skb;
		tail_skb = &(tmp_skb->next);
		skb->len += tmp_skb->len;
		skb->data_len += tmp_skb->len;
		skb->truesize += tmp_skb->truesize;
		// The head now carries the whole datagram's charge to the socket.
		tmp_skb->destructor = nullptr;
		tmp_skb->sk = nullptr;
	}

	skb->ignore_df = ip6_sk_ignore_df(sk);

	final_dst_buf = fl6->daddr;
	__skb_pull(skb, nhlen);
	if (opt && opt->opt_flen)
		ipv6_push_frag_opts(skb, opt, &proto);
	if (opt && opt->opt_nflen)
		ipv6_push_nfrag_opts(skb, opt, &proto, &final_dst);

	skb_push(skb, sizeof(struct ipv6hdr));
	skb_reset_network_header(skb);
	hdr = ipv6_hdr(skb);

	ip6_flow_hdr(hdr, v6_cork->tclass,
		     ip6_make_flowlabel(net, skb, fl6->flowlabel, np->autoflowlabel));
	hdr->hop_limit = v6_cork->hop_limit;
	hdr->nexthdr = proto;
	hdr->saddr = fl6->saddr;
	hdr->daddr = *final_dst;

	skb->priority = sk->sk_priority;
	skb->mark = sk->sk_mark;

	skb_dst_set(skb, dst_clone(&rt->dst));
	IP6_UPD_PO_STATS(net, rt->rt6i_idev, IPSTATS_MIB_OUTPKTS, skb->len);
	if (proto == NEXTHDR_ICMP) {
		struct inet6_dev *idev = ip6_dst_idev(skb_dst(skb));

		ICMP6MSGOUT_INC_STATS(net, idev, icmp6_hdr(skb)->icmp6_type);
		ICMP6_INC_STATS(net, idev, ICMP6_MIB_OUTMSGS);
	}

	ip6_cork_release(cork, v6_cork);
out:
	return skb;
}

int ip6_send_skb(struct sk_buff *skb)
{
	struct net *net = sock_net(skb->sk);
	struct rt6_info *rt = (struct rt6_info *)skb_dst(skb);
	int err;

	err = ip6_local_out(skb);
	if (err) {
		// A positive device verdict: congestion is reported as success, anything else
		// as lost buffers.
		if (err > 0)
			err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
		if (err)
			IP6_INC_STATS(net, rt->rt6i_idev, IPSTATS_MIB_OUTDISCARDS);
	}
	return err;
}

int ip6_push_pending_frames(struct sock *sk)
{
	struct sk_buff *skb;

	skb = __ip6_make_skb(sk, &sk->sk_write_queue, &inet_sk(sk)->cork, &inet6_sk(sk)->cork);
	if (!skb)
		return 0;
	return ip6_send_skb(skb);
}
EXPORT_SYMBOL_GPL(ip6_push_pending_frames);

static void __ip6_flush_pending_frames(struct sock *sk, struct sk_buff_head *queue,
				       struct inet_cork_full *cork, struct inet6_cork *v6_cork)
{
	struct sk_buff *skb;

	while ((skb = __skb_dequeue_tail(queue)) != nullptr) {
		if (skb_dst(skb))
			IP6_INC_STATS(sock_net(sk), ip6_dst_idev(skb_dst(skb)),
				      IPSTATS_MIB_OUTDISCARDS);
		kfree_skb(skb);
	}
	ip6_cork_release(cork, v6_cork);
}

void ip6_flush_pending_frames(struct sock *sk)
{
	__ip6_flush_pending_frames(sk, &sk->sk_write_queue, &inet_sk(sk)->cork,
				   &inet6_sk(sk)->cork);
}
EXPORT_SYMBOL_GPL(ip6_flush_pending_frames);

struct sk_buff *ip6_make_skb(struct sock *sk, ip6_getfrag_t getfrag, void *from, int length,
			     int transhdrlen, int hlimit, int tclass, struct ipv6_txoptions *opt,
			     struct flowi6 *fl6, struct rt6_info *rt, unsigned int flags,
			     int dontfrag)
{
	struct inet_cork_full cork;
	struct inet6_cork v6_cork;
	struct sk_buff_head queue;
	struct page_frag pfrag = {};
	int exthdrlen = opt ? opt->opt_flen : 0;
	int err;

	if (flags & MSG_PROBE)
		return nullptr;

	__skb_queue_head_init(&queue);
	memset(&cork, 0, sizeof(cork));
	memset(&v6_cork, 0, sizeof(v6_cork));

	err = ip6_setup_cork(sk, &cork, &v6_cork, hlimit, tclass, opt, rt, fl6);
	if (err) {
		ip6_cork_release(&cork, &v6_cork);
		return (struct sk_buff *)ERR_PTR(err);
	}

	// A page fragment of the call's own: the socket's belongs to lock holders.
	err = __ip6_append_data(sk, fl6, &queue, &cork.base, &v6_cork, &pfrag, getfrag, from,
				length + exthdrlen, transhdrlen + exthdrlen, flags, dontfrag);
	if (pfrag.page)
		put_page(pfrag.page);
	if (err) {
		__ip6_flush_pending_frames(sk, &queue, &cork, &v6_cork);
		return (struct sk_buff *)ERR_PTR(err);
	}
	return __ip6_make_skb(sk, &queue, &cork, &v6_cork);
}
EXPORT_SYMBOL_GPL(ip6_make_skb);
