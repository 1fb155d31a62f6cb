// Raw IPv4 sockets: a socket per IP protocol that sees every packet of that protocol reaching
// this host (headers included) and sends datagrams whose IP header the kernel builds or, in the
// header-included mode, the caller supplies.
//
// raw_v4_hashinfo holds the sockets by protocol (bucket = protocol & 255). Its chains change
// under the write lock with bottom halves off; input and ICMP error delivery (softirq) walk
// them under the read lock and clone and queue to every match with it held, so nothing on those
// paths may sleep. The /proc/net/raw iterator holds the read lock from start to stop.
#include <net/raw.h>
#include <net/xfrm_path.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/route.h>
#include <net/ip_fib.h>
#include <net/dst.h>
#include <net/inet_common.h>
#include <net/tcp_states.h>
#include <net/protocol.h>
#include <net/udp.h>
#include <norvo/igmp.h>
#include <norvo/inetdevice.h>
#include <norvo/netdevice.h>
#include <norvo/netfilter.h>
#include <norvo/skbuff.h>
#include <norvo/errqueue.h>
#include <norvo/seq_file.h>
#include <norvo/seq_file_net.h>
#include <norvo/proc_fs.h>
#include <norvo/uaccess.h>
#include <asm/ioctls.h>
#include <norvo/mroute.h>
#include <norvo/sched.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/slab.h>

struct raw_hashinfo raw_v4_hashinfo = {
	.lock = __RW_LOCK_UNLOCKED(raw_v4_hashinfo.lock),
	.ht = {},
};
EXPORT_SYMBOL_GPL(raw_v4_hashinfo);

static inline struct sock *raw_sk_of(struct hlist_node *node)
{
	return node ? container_of(node, struct sock, sk_node) : nullptr;
}

// ---- the table ----------------------------------------------------------------------------

void raw_hash_sk(struct sock *sk)
{
	struct raw_hashinfo *h = sk->sk_prot->h.raw_hash;
	struct hlist_head *head = &h->ht[inet_sk(sk)->inet_num & (RAW_HTABLE_SIZE - 1)];

	write_lock_bh(&h->lock);
	sock_hold(sk);
	hlist_add_head(&sk->sk_node, head);
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
	write_unlock_bh(&h->lock);
}
EXPORT_SYMBOL_GPL(raw_hash_sk);

void raw_unhash_sk(struct sock *sk)
{
	struct raw_hashinfo *h = sk->sk_prot->h.raw_hash;

	write_lock_bh(&h->lock);
	if (!sk_unhashed(sk)) {
		hlist_del_init(&sk->sk_node);
		__sock_put(sk);
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
	}
	write_unlock_bh(&h->lock);
}
EXPORT_SYMBOL_GPL(raw_unhash_sk);

// Caller holds the table's lock.
struct sock *__raw_v4_lookup(struct net *net, struct sock *sk, unsigned short num, __be32 raddr,
			     __be32 laddr, int dif)
{
	lockdep_assert_held(&raw_v4_hashinfo.lock);
	for (; sk; sk = raw_sk_of(sk->sk_node.next)) {
		struct inet_sock *inet = inet_sk(sk);

		if (net_eq(sock_net(sk), net) && inet->inet_num == num &&
		    !(inet->inet_daddr && inet->inet_daddr != raddr) &&
		    !(inet->inet_rcv_saddr && inet->inet_rcv_saddr != laddr) &&
		    !(sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif))
			return sk;
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(__raw_v4_lookup);

// ---- input --------------------------------------------------------------------------------

// True when the socket's ICMP filter drops the packet; skb->data is at the ICMP header, which
// comes from the wire and may be short.
static bool icmp_filter(const struct sock *sk, const struct sk_buff *skb)
{
	struct icmphdr _hdr;
	const struct icmphdr *hdr =
		(const struct icmphdr *)skb_header_pointer(skb, 0, sizeof(_hdr), &_hdr);

	if (!hdr)
		return true;
	if (hdr->type < 32) {
		u32 data = raw_sk(sk)->filter.data;

		return ((1U << hdr->type) & data) != 0;
	}
	// Types 32 and above are never filtered.
	return false;
}

int raw_local_deliver(struct sk_buff *skb, int protocol)
{
	struct hlist_head *head = &raw_v4_hashinfo.ht[protocol & (RAW_HTABLE_SIZE - 1)];
	const struct iphdr *iph = ip_hdr(skb);
	struct net *net = dev_net(skb->dev);
	int dif = skb->dev->ifindex;
	int delivered = 0;
	struct sock *sk;

	if (hlist_empty(head))
		return 0;

	read_lock(&raw_v4_hashinfo.lock);
	sk = __raw_v4_lookup(net, raw_sk_of(head->first), (unsigned short)iph->protocol,
			     iph->saddr, iph->daddr, dif);
	while (sk) {
		delivered = 1;
		if ((iph->protocol != IPPROTO_ICMP || !icmp_filter(sk, skb)) &&
		    ip_mc_sf_allow(sk, iph->daddr, iph->saddr, dif)) {
			struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);

			if (clone)
				raw_rcv(sk, clone);
		}
		sk = __raw_v4_lookup(net, raw_sk_of(sk->sk_node.next), (unsigned short)iph->protocol,
				     iph->saddr, iph->daddr, dif);
	}
	read_unlock(&raw_v4_hashinfo.lock);
	return delivered;
}
EXPORT_SYMBOL(raw_local_deliver);

static int raw_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	ipv4_pktinfo_prepare(sk, skb);
	if (sock_queue_rcv_skb(sk, skb) < 0) {
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	return NET_RX_SUCCESS;
}

int raw_rcv(struct sock *sk, struct sk_buff *skb)
{
	if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb)) {
		atomic_inc(&sk->sk_drops);
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	skb->nfct = nullptr;
	skb->nf_bridge = nullptr;

	// The reader gets the whole IP packet.
	skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
	raw_rcv_skb(sk, skb);
	return 0;
}
EXPORT_SYMBOL(raw_rcv);

// ---- ICMP errors --------------------------------------------------------------------------

static void raw_err(struct sock *sk, struct sk_buff *skb, u32 info)
{
	struct inet_sock *inet = inet_sk(sk);
	const int type = icmp_hdr(skb)->type;
	const int code = icmp_hdr(skb)->code;
	int err = 0;
	int harderr = 0;

	if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
		ipv4_sk_update_pmtu(skb, sk, info);
	else if (type == ICMP_REDIRECT) {
		ipv4_sk_redirect(skb, sk);
		return;
	}

	// An unconnected socket without extended errors has no one to tell.
	if (!inet->recverr && sk->sk_state != TCP_ESTABLISHED)
		return;

	switch (type) {
	default:
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	case ICMP_SOURCE_QUENCH:
		return;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		harderr = 1;
		break;
	case ICMP_DEST_UNREACH:
		err = EHOSTUNREACH;
		if (code > NR_ICMP_UNREACH)
			break;
		err = icmp_err_convert[code].errno;
		harderr = icmp_err_convert[code].fatal;
		if (code == ICMP_FRAG_NEEDED) {
			harderr = inet->pmtudisc != IP_PMTUDISC_DONT;
			err = EMSGSIZE;
		}
		break;
	}

	if (inet->recverr) {
		const struct iphdr *iph = (const struct iphdr *)skb->data;
		u8 *payload = skb->data + (iph->ihl << 2);

		if (inet->hdrincl)
			payload = skb->data;
		ip_icmp_error(sk, skb, err, 0, info, payload);
	}

	if (inet->recverr || harderr) {
		sk->sk_err = err;
		sk->sk_error_report(sk);
	}
}

void raw_icmp_error(struct sk_buff *skb, int protocol, u32 info)
{
	struct hlist_head *head = &raw_v4_hashinfo.ht[protocol & (RAW_HTABLE_SIZE - 1)];
	const struct iphdr *iph;
	struct net *net;
	struct sock *sk;
	int dif;

	read_lock(&raw_v4_hashinfo.lock);
	sk = raw_sk_of(head->first);
	if (sk) {
		iph = (const struct iphdr *)skb->data;
		net = dev_net(skb->dev);
		dif = skb->dev->ifindex;
		while ((sk = __raw_v4_lookup(net, sk, (unsigned short)protocol, iph->daddr,
					     iph->saddr, dif)) != nullptr) {
			raw_err(sk, skb, info);
			sk = raw_sk_of(sk->sk_node.next);
			// The error queue took a clone: re-read the quoted header through skb.
			iph = (const struct iphdr *)skb->data;
		}
	}
	read_unlock(&raw_v4_hashinfo.lock);
}

// ---- sending ------------------------------------------------------------------------------

// The link-layer room a packet for dev needs in front: header and head room, rounded down to
// 16 and 16 more.
static inline unsigned int raw_ll_reserved_space(const struct net_device *dev)
{
	return ((dev->hard_header_len + dev->needed_headroom) & ~15U) + 16;
}

static int raw_send_hdrinc(struct sock *sk, struct flowi4 *fl4, struct msghdr *msg,
			   size_t length, struct rtable **rtp, unsigned int flags)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	struct rtable *rt = *rtp;
	struct net_device *dev = rt->dst.dev;
	struct sk_buff *skb;
	struct iphdr *iph;
	unsigned int iphlen;
	unsigned int hlen, tlen;
	int err;

	if (length > dev->mtu) {
		ip_local_error(sk, EMSGSIZE, fl4->daddr, inet->inet_dport, dev->mtu);
		return -EMSGSIZE;
	}
	if (flags & MSG_PROBE)
		goto out;

	hlen = raw_ll_reserved_space(dev);
	tlen = dev->needed_tailroom;
	skb = sock_alloc_send_skb(sk, length + hlen + tlen + 15, flags & MSG_DONTWAIT, &err);
	if (!skb)
		goto error;
	skb_reserve(skb, (int)hlen);

	skb->priority = sk->sk_priority;
	skb->mark = sk->sk_mark;
	skb_dst_set(skb, &rt->dst);
	*rtp = nullptr;

	skb_reset_network_header(skb);
	iph = ip_hdr(skb);
	skb_put(skb, (unsigned int)length);
	skb->ip_summed = CHECKSUM_NONE;
	sock_tx_timestamp(sk, &skb_shinfo(skb)->tx_flags);
	skb->transport_header = skb->network_header;

	err = -EFAULT;
	if (memcpy_from_msg(iph, msg, (int)length))
		goto error_free;

	// The caller's header is outside input. Everything after this point (the fix-ups, the
	// local-output hook, the output path) reads a full IPv4 header, so a message shorter
	// than one, or a header length below it, is refused rather than sent as given.
	err = -EINVAL;
	if (length < sizeof(struct iphdr))
		goto error_free;
	iphlen = iph->ihl * 4U;
	if (iphlen < sizeof(struct iphdr) || iphlen > length)
		goto error_free;

	if (!iph->saddr)
		iph->saddr = fl4->saddr;
	iph->check = 0;
	iph->tot_len = htons((u16)length);
	if (!iph->id)
		ip_select_ident(net, skb, nullptr);
	iph->check = ip_fast_csum((unsigned char *)iph, iph->ihl);

	skb->transport_header += iphlen;
	if (iph->protocol == IPPROTO_ICMP && length >= iphlen + sizeof(struct icmphdr))
		icmp_out_count(net, ((struct icmphdr *)skb_transport_header(skb))->type);

	err = NF_HOOK(NFPROTO_IPV4, NF_INET_LOCAL_OUT, sk, skb, nullptr, dev, dst_output_sk);
	if (err > 0)
		err = net_xmit_errno(err);
	if (err)
		goto error;
out:
	return 0;

error_free:
	kfree_skb(skb);
error:
	IP_INC_STATS(net, IPSTATS_MIB_OUTDISCARDS);
	if (err == -ENOBUFS && !inet->recverr)
		err = 0;
	return err;
}

// The ICMP type and code were read ahead for the flow key; they lead the datagram's data.
static int raw_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	struct raw_frag_vec *rfv = (struct raw_frag_vec *)from;

	if (offset < rfv->hlen) {
		int copy = min(rfv->hlen - offset, len);

		if (skb->ip_summed == CHECKSUM_PARTIAL)
			memcpy(to, rfv->hdr.c + offset, (size_t)copy);
		else
			skb->csum = csum_block_add(skb->csum,
						   csum_partial_copy_nocheck(rfv->hdr.c + offset,
									     to, copy, 0),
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

static int raw_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	struct ipcm_cookie ipc;
	struct rtable *rt = nullptr;
	struct flowi4 fl4;
	int free = 0;
	__be32 daddr;
	__be32 saddr;
	u8 tos;
	int err;
	struct ip_options_data opt_copy;
	struct raw_frag_vec rfv;

	err = -EMSGSIZE;
	if (len > 0xFFFF)
		goto out;

	err = -EOPNOTSUPP;
	if (msg->msg_flags & MSG_OOB)
		goto out;

	if (msg->msg_namelen) {
		struct sockaddr_in *usin = (struct sockaddr_in *)msg->msg_name;

		err = -EINVAL;
		if (msg->msg_namelen < (int)sizeof(*usin))
			goto out;
		if (usin->sin_family != AF_INET) {
			pr_info_once("%s: %s forgot to set AF_INET. Fix it!\n", __func__,
				     current->comm);
			err = -EAFNOSUPPORT;
			if (usin->sin_family)
				goto out;
		}
		daddr = usin->sin_addr.s_addr;
		// The port field carries nothing for a raw socket.
	} else {
		err = -EDESTADDRREQ;
		if (sk->sk_state != TCP_ESTABLISHED)
			goto out;
		daddr = inet->inet_daddr;
	}

	ipc.addr = inet->inet_saddr;
	ipc.opt = nullptr;
	ipc.tx_flags = 0;
	ipc.ttl = 0;
	ipc.tos = -1;
	ipc.oif = sk->sk_bound_dev_if;

	if (msg->msg_controllen) {
		err = ip_cmsg_send(net, msg, &ipc, false);
		if (err)
			goto out;
		if (ipc.opt)
			free = 1;
	}

	saddr = ipc.addr;
	ipc.addr = daddr;

	if (!ipc.opt)
		ipc.opt = ip_options_copy_rcu(&inet->inet_opt, &opt_copy);

	if (ipc.opt) {
		err = -EINVAL;
		// A caller-built header cannot also carry options the kernel adds.
		if (inet->hdrincl)
			goto done;
		if (ipc.opt->opt.srr) {
			if (!daddr)
				goto done;
			daddr = ipc.opt->opt.faddr;
		}
	}
	tos = (u8)((ipc.tos >= 0 ? (u8)ipc.tos : inet->tos) & 0x1E);
	if (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE))
		tos |= RTO_ONLINK;

	if (ipv4_is_multicast(daddr)) {
		if (!ipc.oif)
			ipc.oif = inet->mc_index;
		if (!saddr)
			saddr = inet->mc_addr;
	} else if (!ipc.oif) {
		ipc.oif = inet->uc_index;
	}

	flowi4_init_output(&fl4, ipc.oif, sk->sk_mark, tos, RT_SCOPE_UNIVERSE,
			   inet->hdrincl ? (u8)IPPROTO_RAW : (u8)sk->sk_protocol,
			   (u8)((inet->transparent || inet->hdrincl ? (int)FLOWI_FLAG_ANYSRC : 0) |
				(inet->hdrincl ? (int)FLOWI_FLAG_KNOWN_NH : 0)),
			   daddr, saddr, 0, 0);

	if (!inet->hdrincl) {
		rfv.msg = msg;
		rfv.hlen = 0;
		if (sk->sk_protocol == IPPROTO_ICMP) {
			// The type and code route the flow (and are later copied as data).
			err = -EFAULT;
			if (len < 2 || memcpy_from_msg(rfv.hdr.c, msg, 2))
				goto done;
			rfv.hlen = 2;
			fl4.fl4_icmp_type = rfv.hdr.icmph.type;
			fl4.fl4_icmp_code = rfv.hdr.icmph.code;
		}
	}

	rt = ip_route_output_flow(net, &fl4, sk);
	if (IS_ERR(rt)) {
		err = (int)PTR_ERR(rt);
		rt = nullptr;
		goto done;
	}

	err = -EACCES;
	if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
		goto done;

	if (msg->msg_flags & MSG_CONFIRM)
		rt->dst.pending_confirm = 1;
	if ((msg->msg_flags & MSG_PROBE) && !len) {
		err = 0;
		goto done;
	}

	if (inet->hdrincl) {
		err = raw_send_hdrinc(sk, &fl4, msg, len, &rt, msg->msg_flags);
	} else {
		sock_tx_timestamp(sk, &ipc.tx_flags);
		if (!ipc.addr)
			ipc.addr = fl4.daddr;
		lock_sock(sk);
		err = ip_append_data(sk, &fl4, raw_getfrag, &rfv, (int)len, 0, &ipc, &rt,
				     msg->msg_flags);
		if (err)
			ip_flush_pending_frames(sk);
		else if (!(msg->msg_flags & MSG_MORE)) {
			err = ip_push_pending_frames(sk, &fl4);
			if (err == -ENOBUFS && !inet->recverr)
				err = 0;
		}
		release_sock(sk);
	}
done:
	if (free)
		kfree(ipc.opt);
	ip_rt_put(rt);
out:
	if (err < 0)
		return err;
	return (int)len;
}

// ---- socket operations --------------------------------------------------------------------

static void raw_close(struct sock *sk, long timeout)
{
	(void)timeout;
	// A socket that never registered gets -ENOBUFS back; there is nothing to undo then.
	ip_ra_control(sk, 0, nullptr);
	sk_common_release(sk);
}

static void raw_destroy(struct sock *sk)
{
	lock_sock(sk);
	ip_flush_pending_frames(sk);
	release_sock(sk);
}

// The address was copied from user space by the socket layer; only its length is known.
static int raw_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct sockaddr_in *addr = (struct sockaddr_in *)uaddr;
	unsigned int chk_addr_ret;
	int ret = -EINVAL;

	if (sk->sk_state != TCP_CLOSE || addr_len < (int)sizeof(struct sockaddr_in))
		goto out;
	chk_addr_ret = inet_addr_type(sock_net(sk), addr->sin_addr.s_addr);
	ret = -EADDRNOTAVAIL;
	if (addr->sin_addr.s_addr && chk_addr_ret != RTN_LOCAL &&
	    chk_addr_ret != RTN_MULTICAST && chk_addr_ret != RTN_BROADCAST)
		goto out;
	inet->inet_rcv_saddr = inet->inet_saddr = addr->sin_addr.s_addr;
	if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
		inet->inet_saddr = 0; // the route chooses the source of each send
	sk_dst_reset(sk);
	ret = 0;
out:
	return ret;
}

static int raw_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags,
		       int *addr_len)
{
	struct inet_sock *inet = inet_sk(sk);
	size_t copied = 0;
	int err = -EOPNOTSUPP;
	struct sockaddr_in *sin = (struct sockaddr_in *)msg->msg_name;
	struct sk_buff *skb;

	if (flags & MSG_OOB)
		goto out;

	if (flags & MSG_ERRQUEUE) {
		err = ip_recv_error(sk, msg, (int)len, addr_len);
		goto out;
	}

	skb = skb_recv_datagram(sk, (unsigned int)flags, noblock, &err);
	if (!skb)
		goto out;

	copied = skb->len;
	if (len < copied) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}

	err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, (int)copied);
	if (err)
		goto done;

	sock_recv_ts_and_drops(msg, sk, skb);

	if (sin) {
		sin->sin_family = AF_INET;
		sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
		sin->sin_port = 0;
		memset(&sin->sin_zero, 0, sizeof(sin->sin_zero));
		*addr_len = sizeof(*sin);
	}
	if (inet->cmsg_flags)
		ip_cmsg_recv(msg, skb);
	if (flags & MSG_TRUNC)
		copied = skb->len;
done:
	skb_free_datagram(sk, skb);
out:
	if (err)
		return err;
	return (int)copied;
}

static int raw_init(struct sock *sk)
{
	struct raw_sock *rp = raw_sk(sk);

	if (inet_sk(sk)->inet_num == IPPROTO_ICMP)
		memset(&rp->filter, 0, sizeof(rp->filter));
	return 0;
}

static int raw_seticmpfilter(struct sock *sk, char __user *optval, unsigned int optlen)
{
	if (optlen > sizeof(struct icmp_filter))
		optlen = sizeof(struct icmp_filter);
	if (copy_from_user(&raw_sk(sk)->filter, optval, optlen))
		return -EFAULT;
	return 0;
}

static int raw_geticmpfilter(struct sock *sk, char __user *optval, int __user *optlen)
{
	int len;

	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	if (len > (int)sizeof(struct icmp_filter))
		len = sizeof(struct icmp_filter);
	if (put_user(len, optlen))
		return -EFAULT;
	if (copy_to_user(optval, &raw_sk(sk)->filter, (unsigned long)len))
		return -EFAULT;
	return 0;
}

static int raw_setsockopt(struct sock *sk, int level, int optname, char __user *optval,
			  unsigned int optlen)
{
	if (level != SOL_RAW)
		return ip_setsockopt(sk, level, optname, optval, optlen);
	if (optname != ICMP_FILTER)
		return -ENOPROTOOPT;
	if (inet_sk(sk)->inet_num != IPPROTO_ICMP)
		return -EOPNOTSUPP;
	return raw_seticmpfilter(sk, optval, optlen);
}

static int raw_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
			  int __user *optlen)
{
	if (level != SOL_RAW)
		return ip_getsockopt(sk, level, optname, optval, optlen);
	if (optname != ICMP_FILTER)
		return -ENOPROTOOPT;
	if (inet_sk(sk)->inet_num != IPPROTO_ICMP)
		return -EOPNOTSUPP;
	return raw_geticmpfilter(sk, optval, optlen);
}

static int raw_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
	switch (cmd) {
	case TIOCOUTQ: { // send memory in use
		int amount = sk_wmem_alloc_get(sk);

		return put_user(amount, (int __user *)arg);
	}
	case FIONREAD: { // length of the next datagram
		struct sk_buff *skb;
		int amount = 0;

		spin_lock_bh(&sk->sk_receive_queue.lock);
		skb = skb_peek(&sk->sk_receive_queue);
		if (skb)
			amount = (int)skb->len;
		spin_unlock_bh(&sk->sk_receive_queue.lock);
		return put_user(amount, (int __user *)arg);
	}
	default:
		return ipmr_ioctl(sk, cmd, (void __user *)arg);
	}
}

struct proto raw_prot = {
	.close = raw_close,
	.connect = ip4_datagram_connect,
	.disconnect = udp_disconnect,
	.ioctl = raw_ioctl,
	.init = raw_init,
	.destroy = raw_destroy,
	.setsockopt = raw_setsockopt,
	.getsockopt = raw_getsockopt,
	.sendmsg = raw_sendmsg,
	.recvmsg = raw_recvmsg,
	.bind = raw_bind,
	.backlog_rcv = raw_rcv_skb,
	.release_cb = ip4_datagram_release_cb,
	.hash = raw_hash_sk,
	.unhash = raw_unhash_sk,
	.obj_size = sizeof(struct raw_sock),
	.h = { .raw_hash = &raw_v4_hashinfo },
	.owner = nullptr,
	.name = "RAW",
};
EXPORT_SYMBOL(raw_prot);

// ---- /proc/net/raw ------------------------------------------------------------------------

static struct sock *raw_get_first(struct seq_file *seq)
{
	struct raw_iter_state *state = (struct raw_iter_state *)seq->private_;
	struct sock *sk = nullptr;

	for (state->bucket = 0; state->bucket < RAW_HTABLE_SIZE; ++state->bucket) {
		for (sk = raw_sk_of(state->h->ht[state->bucket].first); sk;
		     sk = raw_sk_of(sk->sk_node.next))
			if (net_eq(sock_net(sk), seq_file_net(seq)))
				return sk;
	}
	return nullptr;
}

static struct sock *raw_get_next(struct seq_file *seq, struct sock *sk)
{
	struct raw_iter_state *state = (struct raw_iter_state *)seq->private_;

	do {
		sk = raw_sk_of(sk->sk_node.next);
		while (!sk && ++state->bucket < RAW_HTABLE_SIZE)
			sk = raw_sk_of(state->h->ht[state->bucket].first);
	} while (sk && !net_eq(sock_net(sk), seq_file_net(seq)));
	return sk;
}

static struct sock *raw_get_idx(struct seq_file *seq, loff_t pos)
{
	struct sock *sk = raw_get_first(seq);

	if (sk)
		while (pos && (sk = raw_get_next(seq, sk)) != nullptr)
			--pos;
	return pos ? nullptr : sk;
}

void *raw_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct raw_iter_state *state = (struct raw_iter_state *)seq->private_;

	read_lock(&state->h->lock);
	return *pos ? raw_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}
EXPORT_SYMBOL_GPL(raw_seq_start);

void *raw_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct sock *sk;

	if (v == SEQ_START_TOKEN)
		sk = raw_get_first(seq);
	else
		sk = raw_get_next(seq, (struct sock *)v);
	++*pos;
	return sk;
}
EXPORT_SYMBOL_GPL(raw_seq_next);

void raw_seq_stop(struct seq_file *seq, void *v)
{
	struct raw_iter_state *state = (struct raw_iter_state *)seq->private_;

	(void)v;
	read_unlock(&state->h->lock);
}
EXPORT_SYMBOL_GPL(raw_seq_stop);

static void raw_sock_seq_show(struct seq_file *seq, struct sock *sp, int i)
{
	struct inet_sock *inet = inet_sk(sp);
	__be32 dest = inet->inet_daddr;
	__be32 src = inet->inet_rcv_saddr;
	unsigned int destp = 0;
	unsigned int srcp = inet->inet_num;

	seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %d\n",
		   i, src, srcp, dest, destp, sp->sk_state, sk_wmem_alloc_get(sp),
		   sk_rmem_alloc_get(sp), 0, 0UL, 0,
		   from_kuid_munged(seq->user_ns, sock_i_uid(sp)), 0, sock_i_ino(sp),
		   atomic_read(&sp->sk_refcnt), sp, atomic_read(&sp->sk_drops));
}

static int raw_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN)
		seq_printf(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr "
				"tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
	else
		raw_sock_seq_show(seq, (struct sock *)v,
				  ((struct raw_iter_state *)seq->private_)->bucket);
	return 0;
}

static const struct seq_operations raw_seq_ops = {
	.start = raw_seq_start,
	.stop = raw_seq_stop,
	.next = raw_seq_next,
	.show = raw_seq_show,
};

int raw_seq_open(struct inode *ino, struct file *file, struct raw_hashinfo *h,
		 const struct seq_operations *ops)
{
	int err;
	struct raw_iter_state *i;

	err = seq_open_net(ino, file, ops, sizeof(struct raw_iter_state));
	if (err < 0)
		return err;
	i = (struct raw_iter_state *)((struct seq_file *)file->private_data)->private_;
	i->h = h;
	return 0;
}
EXPORT_SYMBOL_GPL(raw_seq_open);

static int raw_v4_seq_open(struct inode *inode, struct file *file)
{
	return raw_seq_open(inode, file, &raw_v4_hashinfo, &raw_seq_ops);
}

static const struct file_operations raw_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = raw_v4_seq_open,
	.release = seq_release_net,
};

static int raw_init_net(struct net *net)
{
	if (!proc_create("raw", 0444, net->proc_net, &raw_seq_fops))
		return -ENOMEM;
	return 0;
}

static void raw_exit_net(struct net *net)
{
	remove_proc_entry("raw", net->proc_net);
}

static struct pernet_operations raw_net_ops = {
	.init = raw_init_net,
	.exit = raw_exit_net,
};

int __init raw_proc_init(void)
{
	return register_pernet_subsys(&raw_net_ops);
}

void raw_proc_exit(void)
{
	unregister_pernet_subsys(&raw_net_ops);
}
