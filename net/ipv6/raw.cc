// Raw IPv6 sockets: a socket per next-header value that sees the upper-layer part of every
// packet of that value reaching this host and sends datagrams whose IPv6 header the kernel
// builds or, in the header-including mode (protocol 255), the caller supplies. The kernel can
// compute and verify an upper-layer checksum at a chosen offset, and ICMPv6 sockets filter
// what they receive by message type.
//
// raw_v6_hashinfo holds the sockets by next header (bucket = value & 255). Its chains change
// under the write lock with bottom halves off; input and ICMPv6 error delivery (softirq) walk
// them under the read lock and clone and queue to every match with it held, so nothing on
// those paths may sleep. The /proc/net/raw6 iterator holds the read lock from start to stop.
// The corked send state changes only under the socket lock.
//
// Trust boundary: received packets are read through skb_header_pointer where they may be
// short; a sender's message, name and control data are the user's and checked before use.
#include <net/rawv6.h>
#include <net/xfrm_path.h>
#include <net/raw.h>
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/ip6_checksum.h>
#include <net/addrconf.h>
#include <net/ndisc.h>
#include <net/transp_v6.h>
#include <net/protocol.h>
#include <net/inet_common.h>
#include <net/udp.h>
#include <net/dst.h>
#include <net/sock.h>
#include <net/tcp_states.h>
#include <net/net_namespace.h>
#include <norvo/ipv6.h>
#include <norvo/mroute6.h>
#include <norvo/ipv6_sockopt.h>
#include <norvo/icmpv6.h>
#include <norvo/in6.h>
#include <norvo/if_ether.h>
#include <norvo/netdevice.h>
#include <norvo/netfilter.h>
#include <norvo/skbuff.h>
#include <norvo/errqueue.h>
#include <norvo/seq_file.h>
#include <norvo/seq_file_net.h>
#include <norvo/proc_fs.h>
#include <norvo/uaccess.h>
#include <norvo/rcupdate.h>
#include <asm/ioctls.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <net/ip6_flowlabel.h>
#include "datagram_internal.h"

struct raw_hashinfo raw_v6_hashinfo = {
	.lock = __RW_LOCK_UNLOCKED(raw_v6_hashinfo.lock),
	.ht = {},
};
EXPORT_SYMBOL_GPL(raw_v6_hashinfo);

// The Mobility Header filter, set by the mobile-IPv6 code; read once per socket under RCU.
static int (__rcu *mh_filter)(struct sock *sock, struct sk_buff *skb);

static inline struct sock *raw6_sk_of(struct hlist_node *node)
{
	return node ? container_of(node, struct sock, sk_node) : nullptr;
}

static const struct in6_addr *raw6_rcv_saddr(const struct sock *sk)
{
	return (const struct in6_addr *)sk->sk_v6_rcv_saddr;
}

static const struct in6_addr *raw6_daddr(const struct sock *sk)
{
	return (const struct in6_addr *)sk->sk_v6_daddr;
}

// ---- the table ----------------------------------------------------------------------------

// Caller holds the table's lock.
struct sock *__raw_v6_lookup(struct net *net, struct sock *sk, unsigned short num,
			     const struct in6_addr *loc_addr, const struct in6_addr *rmt_addr,
			     int dif)
{
	bool is_multicast = ipv6_addr_is_multicast(loc_addr);

	lockdep_assert_held(&raw_v6_hashinfo.lock);
	for (; sk; sk = raw6_sk_of(sk->sk_node.next)) {
		if (inet_sk(sk)->inet_num != num || !net_eq(sock_net(sk), net))
			continue;
		if (!ipv6_addr_any(raw6_daddr(sk)) && !ipv6_addr_equal(raw6_daddr(sk), rmt_addr))
			continue;
		if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif)
			continue;
		if (!ipv6_addr_any(raw6_rcv_saddr(sk))) {
			if (ipv6_addr_equal(raw6_rcv_saddr(sk), loc_addr))
				return sk;
			if (is_multicast && inet6_mc_check(sk, loc_addr, rmt_addr))
				return sk;
			continue;
		}
		return sk;
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(__raw_v6_lookup);

// ---- input --------------------------------------------------------------------------------

// True when the socket's ICMPv6 filter blocks the packet; skb->data is at the ICMPv6 header,
// which comes from the wire and may be short (then it is blocked too).
static bool icmpv6_filter(const struct sock *sk, const struct sk_buff *skb)
{
	u8 _hdr[4];
	const u8 *hdr = (const u8 *)skb_header_pointer(skb, 0, sizeof(_hdr), _hdr);
	const u32 *data = raw6_sk(sk)->filter.data;

	if (!hdr)
		return true;
	return (data[hdr[0] >> 5] & (1U << (hdr[0] & 31))) != 0;
}

int rawv6_mh_filter_register(int (*filter)(struct sock *sock, struct sk_buff *skb))
{
	rcu_assign_pointer(mh_filter, filter);
	return 0;
}
EXPORT_SYMBOL(rawv6_mh_filter_register);

int rawv6_mh_filter_unregister(int (*filter)(struct sock *sock, struct sk_buff *skb))
{
	(void)filter;
	RCU_INIT_POINTER(mh_filter, nullptr);
	// No CPU may still be running the old filter when its owner goes away.
	synchronize_sched();
	return 0;
}
EXPORT_SYMBOL(rawv6_mh_filter_unregister);

int raw6_local_deliver(struct sk_buff *skb, int nexthdr)
{
	struct hlist_head *head = &raw_v6_hashinfo.ht[nexthdr & (RAW_HTABLE_SIZE - 1)];
	const struct in6_addr *saddr, *daddr;
	struct net *net;
	struct sock *sk;
	int delivered = 0;
	int dif;

	if (hlist_empty(head))
		return 0;

	read_lock(&raw_v6_hashinfo.lock);
	sk = raw6_sk_of(head->first);
	if (!sk)
		goto out;

	saddr = &ipv6_hdr(skb)->saddr;
	daddr = saddr + 1;
	net = dev_net(skb->dev);
	dif = inet6_iif(skb);

	sk = __raw_v6_lookup(net, sk, (unsigned short)nexthdr, daddr, saddr, dif);
	while (sk) {
		bool filtered;

		delivered = 1;
		switch (nexthdr) {
		case NEXTHDR_ICMP:
			filtered = icmpv6_filter(sk, skb);
			break;
		case NEXTHDR_MOBILITY: {
			int (*filter)(struct sock *sock, struct sk_buff *skb);
			int ret = 0;

			rcu_read_lock();
			filter = rcu_dereference(mh_filter);
			if (filter)
				ret = filter(sk, skb);
			rcu_read_unlock();
			// A negative answer ends delivery to every further socket.
			if (ret < 0)
				goto out;
			filtered = ret > 0;
			break;
		}
		default:
			filtered = false;
			break;
		}

		if (!filtered) {
			struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);

			if (clone) {
				// The copy belongs to the socket alone: no connection
				// tracking or bridge state follows it.
				clone->nfct = nullptr;
				clone->nf_bridge = nullptr;
				rawv6_rcv(sk, clone);
			}
		}
		sk = __raw_v6_lookup(net, raw6_sk_of(sk->sk_node.next), (unsigned short)nexthdr,
				     daddr, saddr, dif);
	}
out:
	read_unlock(&raw_v6_hashinfo.lock);
	return delivered;
}
EXPORT_SYMBOL(raw6_local_deliver);

static __sum16 raw6_checksum_complete(struct sk_buff *skb)
{
	return skb_csum_unnecessary(skb) ? 0 : __skb_checksum_complete(skb);
}

static int rawv6_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	// A socket that computes checksums, or filters, only sees packets whose sum is right.
	if ((raw6_sk(sk)->checksum || rcu_access_pointer(sk->sk_filter)) &&
	    raw6_checksum_complete(skb)) {
		atomic_inc(&sk->sk_drops);
		kfree_skb(skb);
		return NET_RX_DROP;
	}

	skb_dst_drop(skb);
	if (sock_queue_rcv_skb(sk, skb) < 0) {
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	return 0;
}

int rawv6_rcv(struct sock *sk, struct sk_buff *skb)
{
	struct inet_sock *inet = inet_sk(sk);
	struct raw6_sock *rp = raw6_sk(sk);

	if (!xfrm6_policy_check(sk, XFRM_POLICY_IN, skb)) {
		atomic_inc(&sk->sk_drops);
		kfree_skb(skb);
		return NET_RX_DROP;
	}

	if (!rp->checksum)
		skb->ip_summed = CHECKSUM_UNNECESSARY;

	if (skb->ip_summed == CHECKSUM_COMPLETE) {
		// The device summed everything from the network header on: take the IPv6 and
		// extension headers out, then add the pseudo header.
		skb_postpull_rcsum(skb, skb_network_header(skb),
				   (unsigned int)(skb_transport_header(skb) - skb_network_header(skb)));
		if (!csum_ipv6_magic(&ipv6_hdr(skb)->saddr, &ipv6_hdr(skb)->daddr, skb->len,
				     (unsigned short)inet->inet_num, skb->csum))
			skb->ip_summed = CHECKSUM_UNNECESSARY;
	}
	if (!skb_csum_unnecessary(skb))
		skb->csum = ~(__wsum)(csum_ipv6_magic(&ipv6_hdr(skb)->saddr,
							 &ipv6_hdr(skb)->daddr, skb->len,
							 (unsigned short)inet->inet_num, 0));

	if (inet->hdrincl) {
		if (raw6_checksum_complete(skb)) {
			atomic_inc(&sk->sk_drops);
			kfree_skb(skb);
			return 0;
		}
	}

	rawv6_rcv_skb(sk, skb);
	return 0;
}
EXPORT_SYMBOL(rawv6_rcv);

// ---- ICMPv6 errors ------------------------------------------------------------------------

static void rawv6_err(struct sock *sk, struct sk_buff *skb, u8 type, u8 code, int offset,
		      __be32 info)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	int err;
	int harderr;

	// An unconnected socket without extended errors has no one to tell.
	if (!np->recverr && sk->sk_state != TCP_ESTABLISHED)
		return;

	harderr = icmpv6_err_convert(type, code, &err);
	// The route's path MTU and redirect feedback would be applied here; this host keeps no
	// such feedback, so a redirect means nothing to the socket.
	if (type == ICMPV6_PKT_TOOBIG)
		harderr = np->pmtudisc == PMTUDISC_MODE_DO;
	if (type == NDISC_REDIRECT)
		return;
	if (np->recverr) {
		u8 *payload = skb->data;

		if (!inet->hdrincl)
			payload += offset;
		ipv6_icmp_error(sk, skb, err, 0, ntohl(info), payload);
	}

	if (np->recverr || harderr) {
		sk->sk_err = err;
		sk->sk_error_report(sk);
	}
}

void raw6_icmp_error(struct sk_buff *skb, int nexthdr, u8 type, u8 code, int inner_offset,
		     __be32 info)
{
	struct hlist_head *head = &raw_v6_hashinfo.ht[nexthdr & (RAW_HTABLE_SIZE - 1)];
	struct sock *sk;
	struct net *net;
	int dif;

	read_lock(&raw_v6_hashinfo.lock);
	sk = raw6_sk_of(head->first);
	if (sk) {
		// The quoted packet is one of ours: its source is our address.
		const struct ipv6hdr *ip6h = (const struct ipv6hdr *)skb->data;
		struct in6_addr saddr = ip6h->saddr;
		struct in6_addr daddr = ip6h->daddr;

		net = dev_net(skb->dev);
		dif = inet6_iif(skb);
		while ((sk = __raw_v6_lookup(net, sk, (unsigned short)nexthdr, &saddr, &daddr,
					     dif)) != nullptr) {
			rawv6_err(sk, skb, type, code, inner_offset, info);
			sk = raw6_sk_of(sk->sk_node.next);
		}
	}
	read_unlock(&raw_v6_hashinfo.lock);
}

// ---- receiving ----------------------------------------------------------------------------

static int rawv6_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock,
			 int flags, int *addr_len)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)msg->msg_name;
	struct sk_buff *skb;
	size_t copied;
	int err;

	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (flags & MSG_ERRQUEUE)
		return ipv6_recv_error(sk, msg, (int)len, addr_len);
	if (np->rxpmtu && np->rxopt.bits.rxpmtu)
		return ipv6_recv_rxpmtu(sk, msg, (int)len, addr_len);

	skb = skb_recv_datagram(sk, (unsigned int)flags, noblock, &err);
	if (!skb)
		return err;

	copied = skb->len;
	if (copied > len) {
		copied = len;
		msg->msg_flags |= MSG_TRUNC;
	}

	if (skb_csum_unnecessary(skb)) {
		err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, (int)copied);
	} else if (msg->msg_flags & MSG_TRUNC) {
		if (__skb_checksum_complete(skb))
			goto csum_copy_err;
		err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, (int)copied);
	} else {
		err = skb_copy_and_csum_datagram_msg(skb, 0, msg);
		if (err == -EINVAL)
			goto csum_copy_err;
	}
	if (err)
		goto out_free;

	if (sin6) {
		sin6->sin6_family = AF_INET6;
		sin6->sin6_port = 0;
		sin6->sin6_addr = ipv6_hdr(skb)->saddr;
		sin6->sin6_flowinfo = 0;
		sin6->sin6_scope_id = __ipv6_addr_needs_scope_id(__ipv6_addr_type(&sin6->sin6_addr)) ?
					      (u32)inet6_iif(skb) :
					      0;
		*addr_len = sizeof(*sin6);
	}

	sock_recv_ts_and_drops(msg, sk, skb);

	if (np->rxopt.all)
		ip6_datagram_recv_ctl(sk, msg, skb);

	err = (int)copied;
	if (flags & MSG_TRUNC)
		err = (int)skb->len;

out_free:
	skb_free_datagram(sk, skb);
	return err;

csum_copy_err:
	skb_kill_datagram(sk, skb, (unsigned int)flags);
	// The datagram was dropped: a reader that cannot wait hears so, one that can learns
	// that nothing usable arrived.
	return (flags & MSG_DONTWAIT) || noblock ? -EAGAIN : -EHOSTUNREACH;
}

// ---- sending ------------------------------------------------------------------------------

// Writes the upper-layer checksum at the socket's offset into the corked datagram, then sends
// it.
static int rawv6_push_pending_frames(struct sock *sk, struct flowi6 *fl6, struct raw6_sock *rp)
{
	struct sk_buff *skb;
	int err = 0;
	int offset;
	int len;
	int total_len;
	__wsum tmp_csum;
	__sum16 csum;

	if (!rp->checksum)
		goto send;

	skb = skb_peek(&sk->sk_write_queue);
	if (!skb)
		goto out;

	offset = (int)rp->offset;
	total_len = inet_sk(sk)->cork.base.length;
	// The field's two bytes must lie inside the datagram.
	if (offset >= total_len - 1) {
		err = -EINVAL;
		ip6_flush_pending_frames(sk);
		goto out;
	}

	if (skb_queue_len(&sk->sk_write_queue) == 1) {
		// One buffer: its accumulated sum is the datagram's.
		tmp_csum = skb->csum;
	} else {
		struct sk_buff *csum_skb = nullptr;

		tmp_csum = 0;
		skb_queue_walk(&sk->sk_write_queue, skb) {
			tmp_csum = csum_add(tmp_csum, skb->csum);
			if (csum_skb)
				continue;
			len = (int)skb->len - skb_transport_offset(skb);
			if (offset >= len) {
				offset -= len;
				continue;
			}
			csum_skb = skb;
		}
		skb = csum_skb;
	}

	offset += skb_transport_offset(skb);
	err = skb_copy_bits(skb, offset, &csum, 2);
	if (err) {
		ip6_flush_pending_frames(sk);
		goto out;
	}

	// The field may already hold a value; the sum must not count it.
	if (csum)
		tmp_csum = csum_sub(tmp_csum, (__wsum)csum);

	csum = csum_ipv6_magic(&fl6->saddr, &fl6->daddr, (u32)total_len, fl6->flowi6_proto,
			       tmp_csum);
	if (csum == 0 && fl6->flowi6_proto == IPPROTO_UDP)
		csum = (__sum16)0xffff;

	BUG_ON(skb_store_bits(skb, offset, &csum, 2));

send:
	err = ip6_push_pending_frames(sk);
out:
	return err;
}

// The link-layer room a packet for dev needs in front, rounded as the output path expects.
static unsigned int raw6_ll_reserved_space(const struct net_device *dev)
{
	return ((dev->hard_header_len + dev->needed_headroom) & ~15U) + 16;
}

static int rawv6_send_hdrinc(struct sock *sk, struct msghdr *msg, int length,
			     struct flowi6 *fl6, struct dst_entry **dstp, unsigned int flags)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	struct ipv6hdr *iph;
	struct sk_buff *skb;
	int err;
	struct rt6_info *rt = (struct rt6_info *)*dstp;
	struct net_device *dev = rt->dst.dev;
	unsigned int hlen = raw6_ll_reserved_space(dev);
	unsigned int tlen = dev->needed_tailroom;

	if (length > (int)dev->mtu) {
		ipv6_local_error(sk, EMSGSIZE, fl6, dev->mtu);
		return -EMSGSIZE;
	}
	// The caller's header is outside input: everything after this point (the local-output
	// hook, the output path) reads a whole IPv6 header, so a message shorter than one is
	// refused rather than sent as given.
	if (length < (int)sizeof(struct ipv6hdr))
		return -EINVAL;
	if (flags & MSG_PROBE)
		goto out;

	skb = sock_alloc_send_skb(sk, (unsigned long)length + hlen + tlen + 15,
				  flags & MSG_DONTWAIT, &err);
	if (!skb)
		goto error;
	skb_reserve(skb, (int)hlen);

	skb->protocol = htons(ETH_P_IPV6);
	skb->priority = sk->sk_priority;
	skb->mark = sk->sk_mark;
	skb_dst_set(skb, &rt->dst);
	*dstp = nullptr;

	skb_put(skb, (unsigned int)length);
	skb_reset_network_header(skb);
	iph = ipv6_hdr(skb);

	skb->ip_summed = CHECKSUM_NONE;
	skb->transport_header = skb->network_header;
	err = memcpy_from_msg(iph, msg, length);
	if (err) {
		err = -EFAULT;
		kfree_skb(skb);
		goto error;
	}

	IP6_INC_STATS(net, rt->rt6i_idev, IPSTATS_MIB_OUTPKTS);
	IP6_ADD_STATS(net, rt->rt6i_idev, IPSTATS_MIB_OUTOCTETS, skb->len);
	err = NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_OUT, sk, skb, nullptr, rt->dst.dev,
		      dst_output_sk);
	if (err > 0)
		err = net_xmit_errno(err);
	if (err)
		goto error;
out:
	return 0;

error:
	IP6_INC_STATS(net, rt->rt6i_idev, IPSTATS_MIB_OUTDISCARDS);
	if (err == -ENOBUFS && !np->recverr)
		err = 0;
	return err;
}

// The bytes read ahead for the flow key lead the datagram's data.
static int raw6_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	struct raw6_frag_vec *rfv = (struct raw6_frag_vec *)from;

	if (offset < rfv->hlen) {
		int copy = min(rfv->hlen - offset, len);

		if (skb->ip_summed == CHECKSUM_PARTIAL)
			memcpy(to, rfv->c + offset, (size_t)copy);
		else
			skb->csum = csum_block_add(skb->csum,
						   csum_partial_copy_nocheck(rfv->c + offset, to,
									     copy, 0),
						   odd);
		odd = 0;
		offset += copy;
		to += copy;
		len -= copy;
		if (!len)
			return 0;
	}
	offset -= rfv->hlen;
	return ip_generic_getfrag(rfv->msg, to, offset, len, odd, skb);
}

static int rawv6_probe_proto_opt(struct raw6_frag_vec *rfv, struct flowi6 *fl6)
{
	int err = 0;

	switch (fl6->flowi6_proto) {
	case NEXTHDR_ICMP:
		rfv->hlen = 2;
		err = memcpy_from_msg(rfv->c, rfv->msg, rfv->hlen);
		if (!err) {
			fl6->fl6_icmp_type = (u8)rfv->c[0];
			fl6->fl6_icmp_code = (u8)rfv->c[1];
		}
		break;
	case NEXTHDR_MOBILITY:
		rfv->hlen = 4;
		err = memcpy_from_msg(rfv->c, rfv->msg, rfv->hlen);
		if (!err)
			fl6->fl6_mh_type = (u8)rfv->c[2];
		break;
	}
	return err ? -EFAULT : 0;
}

static int rawv6_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct ipv6_txoptions *opt_to_free = nullptr;
	struct ipv6_txoptions opt_space;
	struct ip6_flowlabel *flowlabel = nullptr;
	struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)msg->msg_name;
	struct in6_addr *daddr, *final_p, final;
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct raw6_sock *rp = raw6_sk(sk);
	struct ipv6_txoptions *opt = nullptr;
	struct dst_entry *dst = nullptr;
	struct raw6_frag_vec rfv;
	struct flowi6 fl6;
	int addr_len = msg->msg_namelen;
	int hlimit = -1;
	int tclass = -1;
	int dontfrag = -1;
	u16 proto;
	int err;

	// The length must fit an int; the datagram builder refuses what the header cannot say.
	if (len > 0x7fffffffU)
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;

	memset(&fl6, 0, sizeof(fl6));
	fl6.flowi6_mark = sk->sk_mark;

	if (sin6) {
		if (addr_len < SIN6_LEN_RFC2133)
			return -EINVAL;
		if (sin6->sin6_family && sin6->sin6_family != AF_INET6)
			return -EAFNOSUPPORT;

		// The port field carries the protocol: 0 for the socket's own.
		proto = ntohs(sin6->sin6_port);
		if (!proto)
			proto = (u16)inet->inet_num;
		else if (proto != inet->inet_num)
			return -EINVAL;
		if (proto > 255)
			return -EINVAL;

		daddr = &sin6->sin6_addr;
		if (np->sndflow) {
			fl6.flowlabel = sin6->sin6_flowinfo & htonl(IPV6_FLOWINFO_MASK);
			if (fl6.flowlabel & htonl(IPV6_FLOWLABEL_MASK)) {
				flowlabel = fl6_sock_lookup(sk, fl6.flowlabel);
				if (!flowlabel)
					return -EINVAL;
			}
		}

		// A named destination equal to the connected one uses the socket's copy, which
		// the cached route is valid for.
		if (sk->sk_state == TCP_ESTABLISHED &&
		    ipv6_addr_equal(daddr, (const struct in6_addr *)sk->sk_v6_daddr))
			daddr = (struct in6_addr *)sk->sk_v6_daddr;

		if (addr_len >= (int)sizeof(struct sockaddr_in6) && sin6->sin6_scope_id &&
		    __ipv6_addr_needs_scope_id(__ipv6_addr_type(daddr)))
			fl6.flowi6_oif = (int)sin6->sin6_scope_id;
	} else {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		proto = (u16)inet->inet_num;
		daddr = (struct in6_addr *)sk->sk_v6_daddr;
		fl6.flowlabel = np->flow_label;
	}

	if (fl6.flowi6_oif == 0)
		fl6.flowi6_oif = sk->sk_bound_dev_if;

	err = ip6_datagram_send_opts(sk, msg, &fl6, &opt_space, &opt, &opt_to_free, &flowlabel,
				     &hlimit, &tclass, &dontfrag);
	if (err)
		return err;

	fl6.flowi6_proto = (u8)proto;
	rfv.msg = msg;
	rfv.hlen = 0;
	err = rawv6_probe_proto_opt(&rfv, &fl6);
	if (err)
		goto out;

	if (!ipv6_addr_any(daddr))
		fl6.daddr = *daddr;
	else
		fl6.daddr.s6_addr[15] = 0x1; // :: means this host
	if (ipv6_addr_any(&fl6.saddr) && !ipv6_addr_any(&np->saddr))
		fl6.saddr = np->saddr;

	final_p = fl6_update_dst(&fl6, opt, &final);

	if (!fl6.flowi6_oif && ipv6_addr_is_multicast(&fl6.daddr))
		fl6.flowi6_oif = np->mcast_oif;
	else if (!fl6.flowi6_oif)
		fl6.flowi6_oif = np->ucast_oif;

	if (inet->hdrincl)
		fl6.flowi6_flags |= FLOWI_FLAG_KNOWN_NH;

	dst = ip6_dst_lookup_flow(sk, &fl6, final_p);
	if (IS_ERR(dst)) {
		err = (int)PTR_ERR(dst);
		dst = nullptr;
		goto out;
	}
	if (hlimit < 0)
		hlimit = ip6_sk_dst_hoplimit(np, &fl6, dst);
	if (tclass < 0)
		tclass = np->tclass;
	if (dontfrag < 0)
		dontfrag = np->dontfrag;

	if (msg->msg_flags & MSG_CONFIRM)
		dst->pending_confirm = 1;
	if ((msg->msg_flags & MSG_PROBE) && len == 0) {
		err = 0;
		goto done;
	}

	if (inet->hdrincl) {
		err = rawv6_send_hdrinc(sk, msg, (int)len, &fl6, &dst, msg->msg_flags);
	} else {
		lock_sock(sk);
		err = ip6_append_data(sk, raw6_getfrag, &rfv, (int)len, 0, hlimit, tclass, opt,
				      &fl6, (struct rt6_info *)dst, msg->msg_flags, dontfrag);
		if (err)
			ip6_flush_pending_frames(sk);
		else if (!(msg->msg_flags & MSG_MORE))
			err = rawv6_push_pending_frames(sk, &fl6, rp);
		release_sock(sk);
	}
done:
	dst_release(dst);
out:
	fl6_sock_release(flowlabel);
	txopt_put(opt_to_free);
	return err < 0 ? err : (int)len;
}

// ---- options ------------------------------------------------------------------------------

static int rawv6_seticmpfilter(struct sock *sk, int optname, char __user *optval,
			       unsigned int optlen)
{
	if (optname != ICMPV6_FILTER)
		return -ENOPROTOOPT;
	if (optlen > sizeof(struct icmp6_filter))
		optlen = sizeof(struct icmp6_filter);
	if (copy_from_user(&raw6_sk(sk)->filter, optval, optlen))
		return -EFAULT;
	return 0;
}

static int rawv6_geticmpfilter(struct sock *sk, int optname, char __user *optval,
			       int __user *optlen)
{
	int len;

	if (optname != ICMPV6_FILTER)
		return -ENOPROTOOPT;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	if (len > (int)sizeof(struct icmp6_filter))
		len = sizeof(struct icmp6_filter);
	if (put_user(len, optlen))
		return -EFAULT;
	if (copy_to_user(optval, &raw6_sk(sk)->filter, (unsigned long)len))
		return -EFAULT;
	return 0;
}

static int do_rawv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval,
			       unsigned int optlen)
{
	struct raw6_sock *rp = raw6_sk(sk);
	int val;

	(void)optlen;
	if (get_user(val, (int __user *)optval))
		return -EFAULT;
	if (optname != IPV6_CHECKSUM)
		return -ENOPROTOOPT;
	// The ICMPv6 checksum is not optional; its own level may still move it.
	if (inet_sk(sk)->inet_num == NEXTHDR_ICMP && level == SOL_IPV6)
		return -EINVAL;
	if (val > 0 && (val & 1))
		return -EINVAL;
	if (val < 0) {
		rp->checksum = 0;
	} else {
		rp->checksum = 1;
		rp->offset = (u32)val;
	}
	return 0;
}

static int rawv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval,
			    unsigned int optlen)
{
	switch (level) {
	case SOL_RAW:
		break;
	case SOL_ICMPV6:
		if (inet_sk(sk)->inet_num != NEXTHDR_ICMP)
			return -EOPNOTSUPP;
		return rawv6_seticmpfilter(sk, optname, optval, optlen);
	case SOL_IPV6:
		if (optname == IPV6_CHECKSUM)
			break;
		return ipv6_setsockopt(sk, level, optname, optval, optlen);
	default:
		return ipv6_setsockopt(sk, level, optname, optval, optlen);
	}
	return do_rawv6_setsockopt(sk, level, optname, optval, optlen);
}

static int do_rawv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
			       int __user *optlen)
{
	struct raw6_sock *rp = raw6_sk(sk);
	int val, len;

	(void)level;
	if (get_user(len, optlen))
		return -EFAULT;
	if (optname != IPV6_CHECKSUM)
		return -ENOPROTOOPT;
	val = rp->checksum ? (int)rp->offset : -1;

	len = (int)min_t(unsigned int, sizeof(int), (unsigned int)len);
	if (put_user(len, optlen))
		return -EFAULT;
	if (copy_to_user(optval, &val, (unsigned long)len))
		return -EFAULT;
	return 0;
}

static int rawv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
			    int __user *optlen)
{
	switch (level) {
	case SOL_RAW:
		break;
	case SOL_ICMPV6:
		if (inet_sk(sk)->inet_num != NEXTHDR_ICMP)
			return -EOPNOTSUPP;
		return rawv6_geticmpfilter(sk, optname, optval, optlen);
	case SOL_IPV6:
		if (optname == IPV6_CHECKSUM)
			break;
		return ipv6_getsockopt(sk, level, optname, optval, optlen);
	default:
		return ipv6_getsockopt(sk, level, optname, optval, optlen);
	}
	return do_rawv6_getsockopt(sk, level, optname, optval, optlen);
}

// ---- socket operations --------------------------------------------------------------------

static int rawv6_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
	switch (cmd) {
	case TIOCOUTQ: { // SIOCOUTQ
		int amount = sk_wmem_alloc_get(sk);

		return put_user(amount, (int __user *)arg);
	}
	case TIOCINQ: { // SIOCINQ
		struct sk_buff *skb;
		int amount = 0;

		spin_lock_bh(&sk->sk_receive_queue.lock);
		skb = skb_peek(&sk->sk_receive_queue);
		if (skb)
			amount = (int)(skb_tail_pointer(skb) - skb_transport_header(skb));
		spin_unlock_bh(&sk->sk_receive_queue.lock);
		return put_user(amount, (int __user *)arg);
	}
	default:
		return ip6mr_ioctl(sk, cmd, (void __user *)arg);
	}
}

static void rawv6_close(struct sock *sk, long timeout)
{
	(void)timeout;
	if (inet_sk(sk)->inet_num == IPPROTO_RAW)
		ip6_ra_control(sk, -1);
	ip6mr_sk_done(sk);
	sk_common_release(sk);
}

static void raw6_destroy(struct sock *sk)
{
	lock_sock(sk);
	ip6_flush_pending_frames(sk);
	release_sock(sk);
	inet6_destroy_sock(sk);
}

static int rawv6_init_sk(struct sock *sk)
{
	struct raw6_sock *rp = raw6_sk(sk);

	switch (inet_sk(sk)->inet_num) {
	case NEXTHDR_ICMP:
		rp->checksum = 1;
		rp->offset = 2;
		break;
	case NEXTHDR_MOBILITY:
		rp->checksum = 1;
		rp->offset = 4;
		break;
	default:
		break;
	}
	return 0;
}

// The address was copied from user space by the socket layer; only its length is known.
static int rawv6_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct sockaddr_in6 *addr = (struct sockaddr_in6 *)uaddr;
	__be32 v4addr = 0;
	int addr_type;
	int err;

	if (addr_len < SIN6_LEN_RFC2133)
		return -EINVAL;
	if (addr->sin6_family != AF_INET6)
		return -EINVAL;

	addr_type = ipv6_addr_type(&addr->sin6_addr);
	// Raw IPv6 sockets are IPv6 only.
	if (addr_type == IPV6_ADDR_MAPPED)
		return -EADDRNOTAVAIL;

	lock_sock(sk);

	err = -EINVAL;
	if (sk->sk_state != TCP_CLOSE)
		goto out;

	err = 0;
	rcu_read_lock();
	if (addr_type != IPV6_ADDR_ANY) {
		struct net_device *dev = nullptr;

		if (__ipv6_addr_needs_scope_id(addr_type)) {
			if (addr_len >= (int)sizeof(struct sockaddr_in6) && addr->sin6_scope_id)
				sk->sk_bound_dev_if = (int)addr->sin6_scope_id;
			// A link-scoped address names nothing without an interface.
			if (!sk->sk_bound_dev_if)
				goto out_unlock_inval;
			dev = dev_get_by_index_rcu(sock_net(sk), sk->sk_bound_dev_if);
			if (!dev) {
				err = -ENODEV;
				goto out_unlock;
			}
		}

		// The IPv4 view of an IPv6 address: no IPv4 packet is ever addressed to it.
		v4addr = htonl(0x7f000006);
		if (!(addr_type & IPV6_ADDR_MULTICAST) &&
		    !ipv6_chk_addr(sock_net(sk), &addr->sin6_addr, dev, 0)) {
			err = -EADDRNOTAVAIL;
			goto out_unlock;
		}
	}

	inet->inet_rcv_saddr = inet->inet_saddr = v4addr;
	memcpy(sk->sk_v6_rcv_saddr, &addr->sin6_addr, sizeof(sk->sk_v6_rcv_saddr));
	if (!(addr_type & IPV6_ADDR_MULTICAST))
		np->saddr = addr->sin6_addr;
	goto out_unlock;

out_unlock_inval:
	err = -EINVAL;
out_unlock:
	rcu_read_unlock();
out:
	release_sock(sk);
	return err;
}

struct proto rawv6_prot = {
	.close = rawv6_close,
	.connect = ip6_datagram_connect_v6_only,
	.disconnect = udp_disconnect,
	.ioctl = rawv6_ioctl,
	.init = rawv6_init_sk,
	.destroy = raw6_destroy,
	.setsockopt = rawv6_setsockopt,
	.getsockopt = rawv6_getsockopt,
	.sendmsg = rawv6_sendmsg,
	.recvmsg = rawv6_recvmsg,
	.bind = rawv6_bind,
	.backlog_rcv = rawv6_rcv_skb,
	.hash = raw_hash_sk,
	.unhash = raw_unhash_sk,
	.obj_size = sizeof(struct raw6_sock),
	.h = { .raw_hash = &raw_v6_hashinfo },
	.owner = nullptr,
	.name = "RAWv6",
};
EXPORT_SYMBOL(rawv6_prot);

// ---- /proc/net/raw6 -----------------------------------------------------------------------

static int raw6_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
	} else {
		struct sock *sp = (struct sock *)v;

		ip6_dgram_sock_seq_show(seq, sp, (u16)inet_sk(sp)->inet_num, 0,
					((struct raw_iter_state *)seq->private_)->bucket);
	}
	return 0;
}

static const struct seq_operations raw6_seq_ops = {
	.start = raw_seq_start,
	.stop = raw_seq_stop,
	.next = raw_seq_next,
	.show = raw6_seq_show,
};

static int raw6_seq_open(struct inode *inode, struct file *file)
{
	return raw_seq_open(inode, file, &raw_v6_hashinfo, &raw6_seq_ops);
}

static const struct file_operations raw6_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = raw6_seq_open,
	.release = seq_release_net,
};

static int raw6_init_net(struct net *net)
{
	if (!proc_create("raw6", 0444, net->proc_net, &raw6_seq_fops))
		return -ENOMEM;
	return 0;
}

static void raw6_exit_net(struct net *net)
{
	remove_proc_entry("raw6", net->proc_net);
}

static struct pernet_operations raw6_net_ops = {
	.init = raw6_init_net,
	.exit = raw6_exit_net,
};

int __init raw6_proc_init(void)
{
	return register_pernet_subsys(&raw6_net_ops);
}

void raw6_proc_exit(void)
{
	unregister_pernet_subsys(&raw6_net_ops);
}

// ---- registration -------------------------------------------------------------------------

const struct proto_ops inet6_sockraw_ops = {
	.family = PF_INET6,
	.owner = nullptr,
	.release = inet6_release,
	.bind = inet6_bind,
	.connect = inet_dgram_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = inet6_getname,
	.poll = datagram_poll,
	.ioctl = inet6_ioctl,
	.listen = sock_no_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.sendmsg = inet_sendmsg,
	.recvmsg = sock_common_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
};

static struct inet_protosw rawv6_protosw = {
	.list = {},
	.type = SOCK_RAW,
	.protocol = IPPROTO_IP, // any protocol
	.prot = &rawv6_prot,
	.ops = &inet6_sockraw_ops,
	.flags = INET_PROTOSW_REUSE,
};

int __init rawv6_init(void)
{
	return inet6_register_protosw(&rawv6_protosw);
}

void rawv6_exit(void)
{
	inet6_unregister_protosw(&rawv6_protosw);
}
