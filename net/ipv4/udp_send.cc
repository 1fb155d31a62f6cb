// The send side of UDP and UDP-Lite sockets: building and sending datagrams (whole, or corked
// over several calls), their checksums, the UDP-level socket options and socket teardown.
//
// A datagram that is not corked is built on a private queue in the caller's context without the
// socket lock (ip_make_skb). A corked one lives on the socket's write queue with its flow in
// cork.fl and `pending` set; every change to that state happens under the socket lock, and
// `pending` is checked again after taking it because another thread may have corked or pushed
// in between.
#include "udp_impl.h"
#include <net/udplite.h>
#include <net/xfrm.h>
#include <net/raw.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/ip_fib.h>
#include <net/dst.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/tcp_states.h>
#include <norvo/udp.h>
#include <norvo/checksum.h>
#include <norvo/netdevice.h>
#include <norvo/socket.h>
#include <norvo/net.h>
#include <norvo/in.h>
#include <norvo/uaccess.h>
#include <norvo/jump_label.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/printk.h>
#include <norvo/kernel.h>
#include "ip_output_internal.h"
#include "ip_datagram_build.h"
#include "route_internal.h"

// A computed checksum of 0 goes out as all ones: 0 on the wire means "no checksum".
#define UDP_CSUM_MANGLED_0 ((__sum16)0xffff)

// The largest UDP payload an IPv4 datagram may carry is smaller, but anything beyond 16 bits
// cannot even be described by the header.
#define UDP_MAX_SEND 0xFFFF

// ---- checksums ----

// One buffer: the device finishes the sum from the pseudo-header sum we leave. The header's
// place and the datagram's length as the caller worked them out.
static __always_inline void udp4_hwcsum_linear(struct sk_buff *skb, struct udphdr *uh, int len,
					       __be32 src, __be32 dst)
{
	// The start and the offset share the word of the sum: one store of both, the start in the
	// low half, which on this little-endian machine is the first.
	static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
	static_assert(offsetof(struct sk_buff, csum_offset) ==
			      offsetof(struct sk_buff, csum_start) + sizeof(u16) &&
		      offsetof(struct sk_buff, csum_start) == offsetof(struct sk_buff, csum));
	skb->csum = (__force __wsum)((u32)(u16)skb->transport_header |
				     (u32)offsetof(struct udphdr, check) << 16);
	uh->check = (__sum16)~csum_tcpudp_magic(src, dst, (u32)len, IPPROTO_UDP, 0);
}

// Inline in the send of a whole datagram, which every uncorked send is.
static __always_inline void __udp4_hwcsum(struct sk_buff *skb, __be32 src, __be32 dst)
{
	struct udphdr *uh = udp_hdr(skb);
	int offset = skb_transport_offset(skb);
	int len = skb->len - offset;
	int hlen = len;
	__wsum csum = 0;

	if (!skb_has_frag_list(skb)) {
		udp4_hwcsum_linear(skb, uh, len, src, dst);
	} else {
		struct sk_buff *frags;

		// A fragment list is not offloaded: each fragment's sum was gathered while it was
		// filled; add the head's own bytes.
		skb_walk_frags(skb, frags) {
			csum = csum_add(csum, frags->csum);
			hlen -= frags->len;
		}
		csum = skb_checksum(skb, offset, hlen, csum);
		skb->ip_summed = CHECKSUM_NONE;
		uh->check = csum_tcpudp_magic(src, dst, (u32)len, IPPROTO_UDP, csum);
		if (uh->check == 0)
			uh->check = UDP_CSUM_MANGLED_0;
	}
}

void udp4_hwcsum(struct sk_buff *skb, __be32 src, __be32 dst)
{
	__udp4_hwcsum(skb, src, dst);
}
EXPORT_SYMBOL_GPL(udp4_hwcsum);

void udp_set_csum(bool nocheck, struct sk_buff *skb, __be32 saddr, __be32 daddr, int len)
{
	struct udphdr *uh = udp_hdr(skb);

	if (nocheck) {
		uh->check = 0;
	} else if (skb_shinfo(skb)->gso_size) {
		uh->check = (__sum16)~csum_tcpudp_magic(saddr, daddr, (u32)len, IPPROTO_UDP, 0);
	} else if (skb_dst(skb) && skb_dst(skb)->dev &&
		   (skb_dst(skb)->dev->features & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM))) {
		skb->ip_summed = CHECKSUM_PARTIAL;
		skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
		skb->csum_offset = offsetof(struct udphdr, check);
		uh->check = (__sum16)~csum_tcpudp_magic(saddr, daddr, (u32)len, IPPROTO_UDP, 0);
	} else {
		__wsum csum;

		uh->check = 0;
		csum = skb_checksum(skb, 0, len, 0);
		uh->check = csum_tcpudp_magic(saddr, daddr, (u32)len, IPPROTO_UDP, csum);
		if (uh->check == 0)
			uh->check = UDP_CSUM_MANGLED_0;
		skb->ip_summed = CHECKSUM_UNNECESSARY;
	}
}
EXPORT_SYMBOL(udp_set_csum);

// The sum of a datagram built by copying: the header plus what each fragment gathered.
static __wsum udp_csum(struct sk_buff *skb)
{
	__wsum csum = csum_partial(skb_transport_header(skb), sizeof(struct udphdr), skb->csum);
	struct sk_buff *frag;

	for (frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next)
		csum = csum_add(csum, frag->csum);
	return csum;
}

// UDP-Lite sums only the covered bytes, in software (no device offers partial coverage).
static __wsum udplite_csum(struct sk_buff *skb)
{
	const struct udp_sock *up = udp_sk(skb->sk);
	const int off = skb_transport_offset(skb);
	int len = skb->len - off;

	if ((up->pcflag & UDPLITE_SEND_CC) && up->pcslen < len) {
		if (up->pcslen > 0)
			len = up->pcslen;
		udp_hdr(skb)->len = htons(up->pcslen);
	}
	skb->ip_summed = CHECKSUM_NONE;
	return skb_checksum(skb, off, len, 0);
}

// ---- sending a finished datagram ----

// Counts a datagram handed to IP. Without error reporting a full queue is a lost datagram, not
// a failed call.
static __always_inline int udp_sent(struct sock *sk, int err, int is_udplite)
{
	if (err) {
		if (err == -ENOBUFS && !inet_sk(sk)->recverr) {
			UDP_INC_STATS(sock_net(sk), UDP_MIB_SNDBUFERRORS, is_udplite);
			err = 0;
		}
	} else {
		UDP_INC_STATS(sock_net(sk), UDP_MIB_OUTDATAGRAMS, is_udplite);
	}
	return err;
}

// Inline in the plain send, which knows the socket is not UDP-Lite's and that the datagram is
// one buffer without a fragment list (one_buffer). `sk` is the buffer's owner; uh the header's
// place, len the datagram's length from it and ip_summed the buffer's checksum mode, worked out
// before the header's stores, which the compiler cannot tell from stores to the buffer's fields.
static __always_inline int __udp_send_skb(struct sock *sk, struct sk_buff *skb, struct udphdr *uh,
					  int len, u8 ip_summed, struct flowi4 *fl4, int is_udplite,
					  bool one_buffer = false)
{
	struct inet_sock *inet = inet_sk(sk);
	__wsum csum = 0;
	int err;

	uh->source = inet->inet_sport;
	uh->dest = fl4->fl4_dport;
	uh->len = htons((u16)len);

	// The device's linear sum overwrites the field itself: only the other ways need it clear
	// first, the software sums because they cover it. Stored in each branch, since the stores to
	// the buffer's fields in between keep the compiler from seeing the clearing overwritten.
	if (!is_udplite && !sk->sk_no_check_tx && ip_summed == CHECKSUM_PARTIAL && one_buffer) {
		udp4_hwcsum_linear(skb, uh, len, fl4->saddr, fl4->daddr);
		goto send;
	}
	uh->check = 0;
	if (is_udplite) {
		csum = udplite_csum(skb);
	} else if (sk->sk_no_check_tx) {
		skb->ip_summed = CHECKSUM_NONE;
		goto send;
	} else if (ip_summed == CHECKSUM_PARTIAL) {
		__udp4_hwcsum(skb, fl4->saddr, fl4->daddr);
		goto send;
	} else {
		csum = udp_csum(skb);
	}

	// The pseudo-header carries the full datagram length, also under partial coverage.
	uh->check = csum_tcpudp_magic(fl4->saddr, fl4->daddr, (u32)len, (unsigned short)sk->sk_protocol,
				      csum);
	if (uh->check == 0)
		uh->check = UDP_CSUM_MANGLED_0;

send:
	// The one-buffer build writes an option-less header right in front of the UDP header: a
	// place in the buffer, never null, which the compiler cannot tell from the subtraction.
	struct iphdr *plain = nullptr;

	if (one_buffer) {
		plain = (struct iphdr *)((u8 *)uh - sizeof(struct iphdr));
		if (!plain)
			__builtin_unreachable();
	}
	err = __ip_send_skb(sock_net(sk), sk, skb, plain);
	err = udp_sent(sk, err, is_udplite);
	return err;
}

static noinline int udp_send_skb(struct sk_buff *skb, struct flowi4 *fl4)
{
	return __udp_send_skb(skb->sk, skb, udp_hdr(skb), skb->len - skb_transport_offset(skb),
			      skb->ip_summed, fl4, IS_UDPLITE(skb->sk));
}

// A corked datagram is finished while it still lies on the write queue as the buffers the
// datagram builder cut: the head holds the UDP header, every buffer the sum of its own payload.

// The sum over the covered bytes of the queued datagram (UDP-Lite).
static __wsum udplite_csum_outgoing(struct sock *sk, struct sk_buff *head)
{
	const struct udp_sock *up = udp_sk(sk);
	int cscov = up->len;
	__wsum csum = 0;
	struct sk_buff *skb;

	if ((up->pcflag & UDPLITE_SEND_CC) && up->pcslen < up->len) {
		if (up->pcslen > 0)
			cscov = up->pcslen;
		udp_hdr(head)->len = htons(up->pcslen);
	}
	head->ip_summed = CHECKSUM_NONE;
	skb_queue_walk(&sk->sk_write_queue, skb) {
		const int off = skb_transport_offset(skb);
		const int len = skb->len - off;

		csum = skb_checksum(skb, off, cscov > len ? len : cscov, csum);
		cscov -= len;
		if (cscov <= 0)
			break;
	}
	return csum;
}

// The sum of the queued UDP datagram: the header plus what each buffer gathered.
static __wsum udp_csum_outgoing(struct sock *sk, struct sk_buff *head)
{
	__wsum csum = csum_partial(skb_transport_header(head), sizeof(struct udphdr), 0);
	struct sk_buff *skb;

	skb_queue_walk(&sk->sk_write_queue, skb)
		csum = csum_add(csum, skb->csum);
	return csum;
}

// The device may finish the sum of a datagram that is one buffer; once it is cut into several,
// every buffer's sum is needed, so the head's own is taken in software here.
static void udp4_hwcsum_outgoing(struct sock *sk, struct sk_buff *head, __be32 src, __be32 dst,
				 int len)
{
	struct udphdr *uh = udp_hdr(head);
	struct sk_buff *skb;
	__wsum csum = 0;

	if (skb_queue_len(&sk->sk_write_queue) == 1) {
		udp4_hwcsum(head, src, dst);
		return;
	}
	int offset = skb_transport_offset(head);

	head->csum = skb_checksum(head, offset, head->len - offset, 0);
	head->ip_summed = CHECKSUM_NONE;
	skb_queue_walk(&sk->sk_write_queue, skb)
		csum = csum_add(csum, skb->csum);
	uh->check = csum_tcpudp_magic(src, dst, (u32)len, IPPROTO_UDP, csum);
	if (uh->check == 0)
		uh->check = UDP_CSUM_MANGLED_0;
}

int udp_push_pending_frames(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct flowi4 *fl4 = &inet->cork.fl.u.ip4;
	int is_udplite = IS_UDPLITE(sk);
	struct sk_buff *skb;
	struct udphdr *uh;
	__wsum csum = 0;
	int err = 0;

	// The corked state is the socket owner's.
	WARN_ON(!sock_owned_by_user(sk));
	skb = skb_peek(&sk->sk_write_queue);
	if (!skb)
		goto out;

	uh = udp_hdr(skb);
	uh->source = inet->inet_sport;
	uh->dest = fl4->fl4_dport;
	uh->len = htons(up->len);
	uh->check = 0;

	if (is_udplite) {
		csum = udplite_csum_outgoing(sk, skb);
	} else if (sk->sk_no_check_tx) {
		skb->ip_summed = CHECKSUM_NONE;
		goto send;
	} else if (skb->ip_summed == CHECKSUM_PARTIAL) {
		udp4_hwcsum_outgoing(sk, skb, fl4->saddr, fl4->daddr, up->len);
		goto send;
	} else {
		csum = udp_csum_outgoing(sk, skb);
	}

	uh->check = csum_tcpudp_magic(fl4->saddr, fl4->daddr, up->len,
				      (unsigned short)sk->sk_protocol, csum);
	if (uh->check == 0)
		uh->check = UDP_CSUM_MANGLED_0;

send:
	err = ip_push_pending_frames(sk, fl4);
	err = udp_sent(sk, err, is_udplite);
out:
	up->len = 0;
	up->pending = 0;
	return err;
}
EXPORT_SYMBOL(udp_push_pending_frames);

void udp_flush_pending_frames(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);

	// The owner's, or under the lock the teardown takes the fast way.
	WARN_ON(!sock_owned_by_user(sk) && !spin_is_locked(&sk->sk_lock.slock));
	if (up->pending) {
		up->len = 0;
		up->pending = 0;
		ip_flush_pending_frames(sk);
	}
}
EXPORT_SYMBOL(udp_flush_pending_frames);

// ---- the route of unconnected sends ----

// Only local routes are kept: they come from the FIB state alone, which every change bumps the
// route generation of, so the validity check of a connected socket's route holds for them too.
// A route to elsewhere may be one of several next hops or default routers chosen afresh at
// each lookup, and a socket with a policy of its own decides its transforms per send.
static bool udp_route_cacheable(const struct sock *sk)
{
	return sk->sk_family == AF_INET && !sk->sk_policy[0] && !sk->sk_policy[1];
}

// What a send's flow is built from beyond the socket's fixed protocol: the key a kept route
// is found by, before any flow is built. A source port of 0 (an autobind to come) or another
// mark is another key. The two packed words are made by these helpers alone, so that a key
// built and a key compared in place cannot disagree.
static __always_inline u32 udp_route_tos_flags(u8 tos, u8 flags)
{
	return tos | (u32)flags << 8;
}

static __always_inline u32 udp_route_ports(__be16 dport, __be16 sport)
{
	return (u32)(__force u16)dport | (u32)(__force u16)sport << 16;
}

static __always_inline void udp_route_key_init(struct udp_route_key *k, int oif, u32 mark,
					       u8 tos, u8 flags, __be32 daddr, __be32 saddr,
					       __be16 dport, __be16 sport)
{
	k->oif = oif;
	k->mark = mark;
	k->tos_flags = udp_route_tos_flags(tos, flags);
	k->daddr = daddr;
	k->saddr = saddr;
	k->ports = udp_route_ports(dport, sport);
}

static __always_inline bool udp_route_key_equal(const struct udp_route_key *a,
						const struct udp_route_key *b)
{
	return !((a->oif ^ b->oif) | (a->mark ^ b->mark) | (a->tos_flags ^ b->tos_flags) |
		 (a->daddr ^ b->daddr) | (a->saddr ^ b->saddr) | (a->ports ^ b->ports));
}

// The kept route, with a reference of the caller's, when matches(&kept_key) finds the key it
// was looked up with the send's own and it is still valid; *fl4 then has the addresses and the
// destination port of the flow as the lookup completed it, all a datagram's build and its
// headers read of it. NULL otherwise. A route that failed its check is dropped after the lock,
// once. The match runs under the lock, so that what the send's key is made of is read once
// and compared at once rather than kept across the lock's taking.
template <class Matches>
static __always_inline struct rtable *udp_route_get(struct sock *sk, Matches matches,
						    struct flowi4 *fl4)
{
	struct udp_sock *up = udp_sk(sk);
	struct dst_entry *dst;

	spin_lock(&sk->sk_dst_lock);
	dst = up->out_dst;
	if (!dst)
		goto out_unlock;
	if (matches(&up->out_key)) {
		if (likely(!dst->obsolete || ipv4_dst_ops_check(dst, 0))) {
			dst_hold(dst);
			fl4->saddr = up->out_fl.saddr;
			fl4->daddr = up->out_fl.daddr;
			fl4->fl4_dport = up->out_fl.fl4_dport;
			spin_unlock(&sk->sk_dst_lock);
			return (struct rtable *)dst;
		}
		up->out_dst = NULL;
		spin_unlock(&sk->sk_dst_lock);
		dst_release(dst);
		return NULL;
	}
out_unlock:
	spin_unlock(&sk->sk_dst_lock);
	return NULL;
}

static void udp_route_keep(struct sock *sk, const struct udp_route_key *key,
			   const struct flowi4 *fl4, struct rtable *rt)
{
	struct udp_sock *up = udp_sk(sk);
	struct dst_entry *old;

	if (rt->rt_type != RTN_LOCAL)
		return;
	dst_hold(&rt->dst);
	spin_lock(&sk->sk_dst_lock);
	old = up->out_dst;
	up->out_dst = &rt->dst;
	up->out_key = *key;
	up->out_fl = *fl4;
	spin_unlock(&sk->sk_dst_lock);
	dst_release(old);
}

// ---- sendmsg ----

// What a send returns once it has gone as far as it could. A full queue, or a socket out of
// send space, is counted even when the error is returned.
static __always_inline int udp_send_result(struct sock *sk, int err, size_t len, int is_udplite)
{
	if (!err)
		return (int)len;
	if (err == -ENOBUFS || (sk->sk_socket && test_bit(SOCK_NOSPACE, &sk->sk_socket->flags)))
		UDP_INC_STATS(sock_net(sk), UDP_MIB_SNDBUFERRORS, is_udplite);
	return err;
}

// Every send of the general path, which the plain one below hands over to.
static noinline int udp_sendmsg_general(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct udp_sock *up = udp_sk(sk);
	struct net *net = sock_net(sk);
	struct flowi4 fl4_stack;
	struct flowi4 *fl4;
	int ulen = (int)len;
	struct ipcm_cookie ipc;
	struct rtable *rt = NULL;
	int free = 0;
	int connected = 0;
	__be32 daddr, faddr, saddr;
	__be16 dport;
	u8 tos;
	int err, is_udplite = IS_UDPLITE(sk);
	int corkreq = up->corkflag || (msg->msg_flags & MSG_MORE);
	int (*getfrag)(void *, char *, int, int, int, struct sk_buff *);
	struct sk_buff *skb;
	struct ip_options_data opt_copy;

	if (len > UDP_MAX_SEND)
		return -EMSGSIZE;

	// No out-of-band data on a datagram socket.
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;

	ipc.opt = NULL;
	ipc.tx_flags = 0;
	ipc.ttl = 0;
	ipc.tos = -1;
	ipc.priority = 0;

	getfrag = is_udplite ? udplite_getfrag : ip_generic_getfrag;

	fl4 = &inet->cork.fl.u.ip4;
	if (up->pending) {
		// A datagram is already being corked: its flow is fixed, the data joins it.
		lock_sock(sk);
		if (likely(up->pending)) {
			if (unlikely(up->pending != AF_INET)) {
				release_sock(sk);
				return -EINVAL;
			}
			goto do_append_data;
		}
		release_sock(sk);
	}
	ulen += (int)sizeof(struct udphdr);

	if (msg->msg_name) {
		struct sockaddr_in *usin = (struct sockaddr_in *)msg->msg_name;

		if (msg->msg_namelen < (int)sizeof(*usin))
			return -EINVAL;
		if (usin->sin_family != AF_INET) {
			if (usin->sin_family != AF_UNSPEC)
				return -EAFNOSUPPORT;
		}
		daddr = usin->sin_addr.s_addr;
		dport = usin->sin_port;
		if (dport == 0)
			return -EINVAL;
	} else {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = inet->inet_daddr;
		dport = inet->inet_dport;
		// Open fast path for a connected socket: the route was cached by connect.
		connected = 1;
	}
	ipc.addr = inet->inet_saddr;
	ipc.oif = sk->sk_bound_dev_if;

	sock_tx_timestamp(sk, &ipc.tx_flags);

	if (msg->msg_controllen) {
		err = ip_cmsg_send(net, msg, &ipc, sk->sk_family == AF_INET6);
		if (err)
			return err;
		if (ipc.opt)
			free = 1;
		connected = 0;
	}
	if (!ipc.opt)
		ipc.opt = ip_options_copy_rcu(&inet->inet_opt, &opt_copy);

	saddr = ipc.addr;
	ipc.addr = faddr = daddr;

	if (ipc.opt && ipc.opt->opt.srr) {
		if (!daddr) {
			err = -EINVAL;
			goto out_free;
		}
		faddr = ipc.opt->opt.faddr;
		connected = 0;
	}
	tos = (u8)((ipc.tos != -1 ? ipc.tos : inet->tos) & IPTOS_TOS_MASK);
	if (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE) ||
	    (ipc.opt && ipc.opt->opt.is_strictroute)) {
		tos |= RTO_ONLINK;
		connected = 0;
	}

	if (ipv4_is_multicast(daddr)) {
		if (!ipc.oif)
			ipc.oif = inet->mc_index;
		if (!saddr)
			saddr = inet->mc_addr;
		connected = 0;
	} else if (!ipc.oif) {
		ipc.oif = inet->uc_index;
	}

	// Every send of a connected socket checks the route connect cached: in line.
	if (connected)
		rt = (struct rtable *)sk_dst_check_inline(sk, 0);

	if (!rt) {
		u8 flow_flags = (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0;

		bool keep = !connected && udp_route_cacheable(sk);
		struct udp_route_key key;

		fl4 = &fl4_stack;
		if (keep) {
			udp_route_key_init(&key, ipc.oif, sk->sk_mark, tos, flow_flags, faddr, saddr,
					   dport, inet->inet_sport);
			rt = udp_route_get(
				sk,
				[&](const struct udp_route_key *kept) {
					return udp_route_key_equal(kept, &key);
				},
				fl4);
		}
		if (!rt) {
			flowi4_init_output(fl4, ipc.oif, sk->sk_mark, tos, RT_SCOPE_UNIVERSE,
					   (u8)sk->sk_protocol, flow_flags, faddr, saddr, dport,
					   inet->inet_sport);
			rt = ip_route_output_flow(net, fl4, sk);
			if (IS_ERR(rt)) {
				err = (int)PTR_ERR(rt);
				rt = NULL;
				if (err == -ENETUNREACH)
					IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
				goto out;
			}
			if (keep)
				udp_route_keep(sk, &key, fl4, rt);
		}

		err = -EACCES;
		if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
			goto out;
		if (connected)
			sk_dst_set(sk, dst_clone(&rt->dst));
	}

	if (msg->msg_flags & MSG_CONFIRM)
		goto do_confirm;
back_from_confirm:

	saddr = fl4->saddr;
	if (!ipc.addr)
		daddr = ipc.addr = fl4->daddr;

	// Not corked: build and send the whole datagram without the socket lock.
	if (!corkreq) {
		skb = ip_make_skb(sk, fl4, getfrag, msg, ulen, sizeof(struct udphdr), &ipc, &rt,
				  msg->msg_flags);
		err = PTR_ERR_OR_ZERO(skb);
		if (!IS_ERR_OR_NULL(skb))
			err = udp_send_skb(skb, fl4);
		goto out;
	}

	lock_sock(sk);
	if (unlikely(up->pending)) {
		// Another thread corked a datagram meanwhile: the two sends cannot be told apart.
		release_sock(sk);
		if (net_ratelimit())
			pr_debug("UDP: cork app bug 2\n");
		err = -EINVAL;
		goto out;
	}
	// The flow of the corked datagram, fixed by its first call.
	fl4 = &inet->cork.fl.u.ip4;
	fl4->daddr = daddr;
	fl4->saddr = saddr;
	fl4->fl4_dport = dport;
	fl4->fl4_sport = inet->inet_sport;
	up->pending = AF_INET;

do_append_data:
	up->len = (u16)(up->len + ulen);
	err = ip_append_data(sk, fl4, getfrag, msg, ulen, sizeof(struct udphdr), &ipc, &rt,
			     corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags);
	if (err)
		udp_flush_pending_frames(sk);
	else if (!corkreq)
		err = udp_push_pending_frames(sk);
	else if (unlikely(skb_queue_empty(&sk->sk_write_queue)))
		up->pending = 0;
	release_sock(sk);

out:
	ip_rt_put(rt);
out_free:
	if (free)
		kfree(ipc.opt);
	return udp_send_result(sk, err, len, is_udplite);

do_confirm:
	// The neighbour of the route is confirmed at its next transmit.
	WRITE_ONCE(rt->dst.pending_confirm, 1);
	if (!(msg->msg_flags & MSG_PROBE) || len)
		goto back_from_confirm;
	err = 0;
	goto out;
}

// The flags of a plain send: out-of-band data, corking, a confirmation, a probe and a send past
// the routing table are the general send's.
#define UDP_SEND_NOT_PLAIN (MSG_OOB | MSG_MORE | MSG_CONFIRM | MSG_PROBE | MSG_DONTROUTE)

// What the plain send returns for a send it leaves to the general one; no send returns it.
#define UDP_SEND_GENERAL INT_MIN

// A connected socket's route as connect kept it, with a reference of the caller's, while it is
// valid. NULL otherwise: the general send then meets the failed route itself and drops it.
static __always_inline struct rtable *udp_connected_route(struct sock *sk)
{
	struct dst_entry *dst = sk_dst_get(sk);

	if (dst && dst->obsolete && unlikely(!ipv4_dst_ops_check(dst, 0))) {
		dst_release(dst);
		return NULL;
	}
	return (struct rtable *)dst;
}

// A payload of up to this many bytes is copied as words in line: the out-of-line copy's call,
// size tests and alignment of the destination cost as much as the move itself at that size.
#define UDP_COPY_INLINE 64

// The payload of the datagram calls' send: the caller's user buffer itself, which their range
// check has passed. A fault fails the send, whatever either copy leaves in the buffer, which
// goes with it. Its sum, when the device does not take it, is the plain send's to make once the
// build has told it the checksum mode, where read back here from the buffer it cost a load and a
// test at every datagram.
static __always_inline int udp_user_getfrag(void *from, char *to, int offset, int len, int,
					    struct sk_buff *)
{
	const char __user *base = (const char __user *)from + offset;

	if ((unsigned int)len <= UDP_COPY_INLINE
		    ? __copy_from_user_words(to, base, (unsigned long)len)
		    : __copy_from_user_small(to, base, (unsigned long)len))
		return -EFAULT;
	return 0;
}

// Nearly every send is plain: UDP (not UDP-Lite), not corked, with no control messages, IP
// options, time stamps, local-route or multicast destination, on the route the socket keeps
// (connect's, or for an address the last send's) while that is valid, in one linear buffer.
// Every setting the general send reads is then known, and its steps come down to these. Any
// other send is handed over (UDP_SEND_GENERAL) before anything is done that the general send
// would not do again the same way.
// The message's parts come as the caller has them: `flags`, the control data's length, the
// address (NULL: the connected peer's) and its length, and the payload for getfrag(from, ...) to
// copy.
static __always_inline int udp_sendmsg_plain(struct sock *sk, unsigned int flags,
					     size_t controllen, const struct sockaddr_in *usin,
					     int namelen, size_t len,
					     int getfrag(void *from, char *to, int offset, int len,
							 int odd, struct sk_buff *skb),
					     void *from)
{
	struct inet_sock *inet = inet_sk(sk);
	struct udp_sock *up = udp_sk(sk);
	// Only the addresses and the destination port of the flow: all the build and the headers
	// read of it. A local copy, so that they can stay in registers.
	struct flowi4 fl4;
	struct ipcm_cookie ipc;
	struct rtable *rt;
	struct sk_buff *skb;
	char *transport;
	u8 summed;
	int err;

	// The settings that each hand the send over, or-ed into one test: reads only, so that
	// their order does not matter, and a branch each was a tenth of the checks' cost.
	if (len > UDP_MAX_SEND ||
	    ((flags & UDP_SEND_NOT_PLAIN) | (unsigned int)up->pending | up->corkflag |
	     IS_UDPLITE(sk) | controllen | sk->sk_tsflags |
	     (unsigned long)rcu_access_pointer(inet->inet_opt) |
	     (sk->sk_flags & (1UL << SOCK_LOCALROUTE))))
		return UDP_SEND_GENERAL;

	if (!usin) {
		if (sk->sk_state != TCP_ESTABLISHED || ipv4_is_multicast(inet->inet_daddr))
			return UDP_SEND_GENERAL;
		rt = udp_connected_route(sk);
		if (!rt)
			return UDP_SEND_GENERAL;
		fl4.saddr = inet->cork.fl.u.ip4.saddr;
		fl4.daddr = inet->cork.fl.u.ip4.daddr;
		fl4.fl4_dport = inet->cork.fl.u.ip4.fl4_dport;
	} else {
		__be32 daddr = usin->sin_addr.s_addr;
		__be16 dport = usin->sin_port;

		if (namelen < (int)sizeof(*usin) ||
		    (usin->sin_family != AF_INET && usin->sin_family != AF_UNSPEC) || !dport ||
		    ipv4_is_multicast(daddr) || !udp_route_cacheable(sk))
			return UDP_SEND_GENERAL;
		// Each word of the key read and compared in turn: built whole first, its six words
		// outlived the registers and went through the stack.
		rt = udp_route_get(
			sk,
			[&](const struct udp_route_key *kept) {
				u32 diff = (u32)(sk->sk_bound_dev_if ? sk->sk_bound_dev_if
								     : inet->uc_index) ^
					   (u32)kept->oif;

				diff |= sk->sk_mark ^ kept->mark;
				diff |= udp_route_tos_flags((u8)(inet->tos & IPTOS_TOS_MASK),
							    (inet->transparent || inet->hdrincl)
								    ? FLOWI_FLAG_ANYSRC
								    : 0) ^
					kept->tos_flags;
				diff |= daddr ^ kept->daddr;
				diff |= inet->inet_saddr ^ kept->saddr;
				diff |= udp_route_ports(dport, inet->inet_sport) ^ kept->ports;
				return !diff;
			},
			&fl4);
		if (!rt)
			return UDP_SEND_GENERAL;
		if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
			ip_rt_put(rt);
			return udp_send_result(sk, -EACCES, len, 0);
		}
	}

	// The socket's own TTL, TOS and priority, no options and no time stamp request.
	ipc.opt = NULL;
	ipc.tx_flags = 0;
	ipc.ttl = 0;
	ipc.tos = -1;
	ipc.priority = 0;
	err = __ip_make_skb_one<false>(sk, &fl4, getfrag, from, (int)(len + sizeof(struct udphdr)),
				sizeof(struct udphdr), &ipc, &rt, flags, &skb, &transport, &summed);
	if (unlikely(err > 0)) {
		// More than one buffer, or a route with room to leave for headers of its own.
		ip_rt_put(rt);
		return UDP_SEND_GENERAL;
	}
	if (!err) {
		// The sum the copy would have folded in, into the fresh buffer's zero sum.
		if (getfrag == udp_user_getfrag && summed != CHECKSUM_PARTIAL)
			skb->csum = csum_partial(transport + sizeof(struct udphdr), (int)len, 0);
		err = __udp_send_skb(sk, skb, (struct udphdr *)transport,
				     (int)(len + sizeof(struct udphdr)), summed, &fl4, 0, true);
	}
	return udp_send_result(sk, err, len, 0);
}

int udp_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	// The flags are read once: the build then knows those the plain test found clear.
	int ret = udp_sendmsg_plain(sk, msg->msg_flags, msg->msg_controllen,
				    (const struct sockaddr_in *)msg->msg_name, msg->msg_namelen, len,
				    ip_generic_getfrag, msg);

	if (likely(ret != UDP_SEND_GENERAL))
		return ret;
	return udp_sendmsg_general(sk, msg, len);
}
EXPORT_SYMBOL(udp_sendmsg);

// Out of line, so that the message and its cursor, whose addresses are taken, stay out of
// the plain send's frame. The general send reads of the address's length only that it holds
// an IPv4 address, which the caller has seen to.
static noinline int udp_sendto_general(struct sock *sk, void __user *buf, size_t len,
				       unsigned int flags, const struct sockaddr_in *usin)
{
	// The message the socket layer would have built, for the general send.
	struct msghdr msg;
	struct iovec iov;

	iov.iov_base = buf;
	iov.iov_len = len;
	iov_iter_init(&msg.msg_iter, WRITE, &iov, 1, len);
	msg.msg_name = (void *)usin;
	msg.msg_namelen = usin ? (int)sizeof(*usin) : 0;
	msg.msg_control = NULL;
	msg.msg_controllen = 0;
	msg.msg_iocb = NULL;
	msg.msg_flags = flags;
	return udp_sendmsg_general(sk, &msg, len);
}

int udp_sendto_plain(struct sock *sk, void __user *buf, size_t len, unsigned int flags,
		     const struct sockaddr_in *usin)
{
	int ret = udp_sendmsg_plain(sk, flags, 0, usin, (int)sizeof(*usin), len, udp_user_getfrag,
				    (void *)buf);

	if (likely(ret != UDP_SEND_GENERAL))
		return ret;
	return udp_sendto_general(sk, buf, len, flags, usin);
}
EXPORT_SYMBOL(udp_sendto_plain);

int udp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags)
{
	struct inet_sock *inet = inet_sk(sk);
	struct udp_sock *up = udp_sk(sk);
	int ret;

	if (flags & MSG_SENDPAGE_NOTLAST)
		flags |= MSG_MORE;

	if (!up->pending) {
		struct msghdr msg = {};

		// A zero-length send sets up the corked flow; it works for a connected socket.
		msg.msg_flags = flags | MSG_MORE;
		ret = udp_sendmsg(sk, &msg, 0);
		if (ret < 0)
			return ret;
	}

	lock_sock(sk);

	if (unlikely(!up->pending)) {
		release_sock(sk);
		if (net_ratelimit())
			pr_debug("UDP: udp cork app bug 3\n");
		return -EINVAL;
	}

	ret = ip_append_page(sk, &inet->cork.fl.u.ip4, page, offset, size, flags);
	if (ret == -EOPNOTSUPP) {
		release_sock(sk);
		return (int)sock_no_sendpage(sk->sk_socket, page, offset, size, flags);
	}
	if (ret < 0) {
		udp_flush_pending_frames(sk);
		goto out;
	}

	up->len = (u16)(up->len + size);
	if (!(up->corkflag || (flags & MSG_MORE)))
		ret = udp_push_pending_frames(sk);
	if (!ret)
		ret = (int)size;
out:
	release_sock(sk);
	return ret;
}

// ---- socket options ----

// The receive path's encapsulation switch: off (costing nothing) until the first socket asks for
// an encapsulation, then on for good.
void udp_encap_enable(void)
{
	if (!static_key_enabled(&udp_encap_needed))
		static_key_slow_inc(&udp_encap_needed);
}
EXPORT_SYMBOL(udp_encap_enable);

// Coverage values: 0 stays 0 (whole datagram); anything shorter than the header (negative
// values included) becomes the header alone; the 16-bit length field caps it.
static u16 udplite_coverage(int val)
{
	if (val != 0 && val < 8)
		val = 8;
	else if (val > USHRT_MAX)
		val = USHRT_MAX;
	return (u16)val;
}

int udp_lib_setsockopt(struct sock *sk, int level, int optname, char __user *optval,
		       unsigned int optlen, int (*push_pending_frames)(struct sock *))
{
	struct udp_sock *up = udp_sk(sk);
	int is_udplite = IS_UDPLITE(sk);
	int val;
	int err = 0;

	(void)level;
	if (optlen < sizeof(int))
		return -EINVAL;
	if (get_user(val, (int __user *)optval))
		return -EFAULT;

	switch (optname) {
	case UDP_CORK:
		if (val != 0) {
			up->corkflag = 1;
		} else {
			up->corkflag = 0;
			lock_sock(sk);
			push_pending_frames(sk);
			release_sock(sk);
		}
		break;

	case UDP_ENCAP:
		switch (val) {
		case 0:
		case UDP_ENCAP_ESPINUDP:
		case UDP_ENCAP_ESPINUDP_NON_IKE:
			up->encap_rcv = xfrm4_udp_encap_rcv;
			up->encap_type = (u8)val;
			udp_encap_enable();
			break;
		case UDP_ENCAP_L2TPINUDP:
			up->encap_type = (u8)val;
			udp_encap_enable();
			break;
		default:
			err = -ENOPROTOOPT;
			break;
		}
		break;

	case UDP_NO_CHECK6_TX:
		up->no_check6_tx = val != 0;
		break;

	case UDP_NO_CHECK6_RX:
		up->no_check6_rx = val != 0;
		break;

	case UDPLITE_SEND_CSCOV:
		if (!is_udplite)
			return -ENOPROTOOPT;
		up->pcslen = udplite_coverage(val);
		up->pcflag |= UDPLITE_SEND_CC;
		break;

	case UDPLITE_RECV_CSCOV:
		if (!is_udplite)
			return -ENOPROTOOPT;
		up->pcrlen = udplite_coverage(val);
		up->pcflag |= UDPLITE_RECV_CC;
		break;

	default:
		err = -ENOPROTOOPT;
		break;
	}

	return err;
}
EXPORT_SYMBOL(udp_lib_setsockopt);

int udp_setsockopt(struct sock *sk, int level, int optname, char __user *optval,
		   unsigned int optlen)
{
	if (level == SOL_UDP || level == SOL_UDPLITE)
		return udp_lib_setsockopt(sk, level, optname, optval, optlen,
					  udp_push_pending_frames);
	return ip_setsockopt(sk, level, optname, optval, optlen);
}

int udp_lib_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
		       int __user *optlen)
{
	struct udp_sock *up = udp_sk(sk);
	int val, len;

	(void)level;
	if (get_user(len, optlen))
		return -EFAULT;

	len = min_t(unsigned int, (unsigned int)len, sizeof(int));

	switch (optname) {
	case UDP_CORK:
		val = (int)up->corkflag;
		break;
	case UDP_ENCAP:
		val = up->encap_type;
		break;
	case UDP_NO_CHECK6_TX:
		val = up->no_check6_tx;
		break;
	case UDP_NO_CHECK6_RX:
		val = up->no_check6_rx;
		break;
	case UDPLITE_SEND_CSCOV:
		val = up->pcslen;
		break;
	case UDPLITE_RECV_CSCOV:
		val = up->pcrlen;
		break;
	default:
		return -ENOPROTOOPT;
	}

	if (put_user(len, optlen))
		return -EFAULT;
	if (copy_to_user(optval, &val, (unsigned long)len))
		return -EFAULT;
	return 0;
}
EXPORT_SYMBOL(udp_lib_getsockopt);

int udp_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
		   int __user *optlen)
{
	if (level == SOL_UDP || level == SOL_UDPLITE)
		return udp_lib_getsockopt(sk, level, optname, optval, optlen);
	return ip_getsockopt(sk, level, optname, optval, optlen);
}

// ---- teardown ----

void udp_lib_close(struct sock *sk, long timeout)
{
	(void)timeout;
	sk_common_release(sk);
}
EXPORT_SYMBOL_GPL(udp_lib_close);

void udp_destroy_sock(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);
	bool slow = lock_sock_fast(sk);

	udp_flush_pending_frames(sk);
	unlock_sock_fast(sk, slow);
	dst_release(xchg(&up->out_dst, (struct dst_entry *)NULL));
	if (static_key_false(&udp_encap_needed) && up->encap_type) {
		void (*encap_destroy)(struct sock *sk);

		encap_destroy = READ_ONCE(up->encap_destroy);
		if (encap_destroy)
			encap_destroy(sk);
	}
}
