// What TCP over IPv4 and over IPv6 share: the entry of a segment, the backlog handler, the
// listener's demultiplexing, early demultiplexing, the delivery of ICMP errors and the protocol
// table. Each family instantiates the templates with a traits structure of static members (its
// network header, addresses, lookups, policy and replies), so both compile to the code they had
// as separate copies and a fix to one is a fix to both.
//
// A traits structure F provides (static functions, or constexpr pointers to the family's own):
//   hdr                          the network header type
//   keeps_options                whether the backlog handler latches IPv6-style receive options
//   network_header(skb)          the segment's network header
//   save_cb(skb)                 moves the family's input parameters behind TCP's control block
//   dsfield(nh)                  the header's DS field
//   iif(skb)                     the interface a lookup is scoped to
//   lookup_established(net, nh, th, dif), lookup_listener(net, nh, th, dif)
//   lookup_listener_rcv(skb)     (optional) the listener lookup in the form the segment entry
//                                takes, with the arguments read from the segment
//   lookup_established_rcv(net, nh, th, skb)
//                                (optional) the same lookup in the form the segment entry takes,
//                                which works out iif(skb) only for a sock bound to a device
//   lookup_established_req(net, nh, th, dif)
//                                (optional) the same lookup for a segment that found no request,
//                                when the family keeps the hash it works out for the request
//   search_req(sk, skb, nh, th)  a listener's pending request for the segment
//   cookie_check(sk, skb)        the listener's SYN-cookie check of a bare ACK
//   below_min_ttl(sk, nh)        the socket's minimum hop count refuses the segment
//   policy_check(sk, skb)        the IPsec input policy lets it in (sk may be null)
//   policy_check_net(net, sk, skb)
//                                (optional) the same for the segment entry, with the namespace
//                                of the segment's device that the entry has found
//   inbound_md5_hash(sk, skb)    the MD5 option refuses it
//   inbound_md5_hash_th(sk, skb, th)
//                                the same with the header the entry holds, in its place
//   do_rcv(sk, skb), send_reset(sk, skb), timewait_ack(sk, skb)
//   prequeue(sk, skb)            hands the segment to the reader sleeping in receive: false if none
//   rx_dst_cookie(sk)            the validity cookie of the cached input route
//   rx_dst_usable(sk, dst)       (optional) the ops' check of that route, when the family has
//                                a quicker form of it
//   demux_pull(skb, &nh, &th)    early demultiplexing's pull of both headers: false if short
//   demux_iif(skb)               the interface early demultiplexing scopes its lookup to
//   latch_options(sk, opt_skb)   (keeps_options only) the latched receive options
//   rcv_result(ret)              what the entry returns for the backlog handler's result
#pragma once
#include <net/tcp.h>
#include "tcp_internal.h"
#include "tcp_passive_internal.h"
#include <net/dst.h>
#include <norvo/filter.h>

static inline bool tcp_fullsock(const struct sock *sk)
{
	return sk->sk_state != TCP_TIME_WAIT && sk->sk_state != TCP_NEW_SYN_RECV;
}

// The mark first: IPv4's entry sets it on every segment whose sum it found good or had no need
// to check, so the kinds of checksum are rarely tested here.
static inline bool tcp_checksum_complete(struct sk_buff *skb)
{
	return !(skb->csum_valid || skb_csum_unnecessary(skb)) && __skb_checksum_complete(skb);
}

// A filter may cut the payload but never the header; the segment then ends where its data does.
// A checksum left for later covers the whole segment and its pseudo-header counts the whole
// length, so once a filter has cut the segment it could never be checked: with a filter on the
// socket, the segment is checked here, before the filter runs.
static inline int tcp_filter(struct sock *sk, struct sk_buff *skb)
{
	unsigned int len = skb->len;
	int err;

	// Without a filter only the emergency-reserve test of sk_filter_trim_cap applies.
	if (!rcu_access_pointer(sk->sk_filter) && likely(!skb->pfmemalloc))
		return 0;
	if (rcu_access_pointer(sk->sk_filter) && tcp_checksum_complete(skb)) {
		TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_CSUMERRORS);
		TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_INERRS);
		return -EINVAL;
	}
	err = sk_filter_trim_cap(sk, skb, tcp_doff_bytes(tcp_hdr(skb)));

	if (!err)
		TCP_SKB_CB(skb)->end_seq -= len - skb->len;
	return err;
}

// Whether an ICMP error about `seq` concerns the full socket a lookup found. Otherwise it is
// dealt with here and the lookup's reference dropped: a TIME-WAIT sock ignores errors, and a
// request has the error judged against its own sequence numbers.
static inline bool tcp_err_full_sock(struct sock *sk, u32 seq)
{
	if (sk->sk_state == TCP_TIME_WAIT) {
		inet_twsk_put(inet_twsk(sk));
		return false;
	}
	if (sk->sk_state == TCP_NEW_SYN_RECV) {
		tcp_req_err(sk, seq);
		return false;
	}
	return true;
}

// An ICMP error that the family has turned into an error number, for a socket under its
// bottom-half lock. `recverr`: the socket asked for extended errors.
static inline void tcp_err_deliver(struct sock *sk, const struct request_sock *fastopen, int err,
				   bool recverr)
{
	switch (sk->sk_state) {
	case TCP_SYN_SENT:
	case TCP_SYN_RECV:
		// A Fast Open child without its request has data to deliver: it is not aborted.
		if (!(fastopen && !fastopen->sk)) {
			if (!sock_owned_by_user(sk)) {
				sk->sk_err = err;
				sk->sk_error_report(sk);
				tcp_done(sk);
			} else {
				sk->sk_err_soft = err;
			}
			return;
		}
		[[fallthrough]];
	default:
		// Other errors are soft: the connection may recover, and only a socket that asked
		// for extended errors hears of them at once.
		if (!sock_owned_by_user(sk) && recverr) {
			sk->sk_err = err;
			sk->sk_error_report(sk);
		} else {
			sk->sk_err_soft = err;
		}
		break;
	}
}

// Whether a child made since the entry's lookup of the segment's connection could be hashed now:
// always, but for a segment handed on from that lookup (`fresh`) on a machine with one CPU. There
// nothing else has run since: the lookup, the listener's and this handler run in one
// bottom-half section and send nothing that could be delivered in place meanwhile. A segment
// from the backlog or the prequeue waited, and one after a TIME-WAIT sock (its ISN set) followed
// a sock that was hashed; both look again.
static __always_inline bool tcp_child_may_be_new(const struct sk_buff *skb, bool fresh)
{
	return !fresh || nr_cpu_ids != 1 || TCP_SKB_CB(skb)->tcp_tw_isn;
}

// A segment for a listener: a pending request, a child made meanwhile, or the listener itself.
// `fresh` as for tcp_child_may_be_new.
template <typename F>
static inline struct sock *tcp_family_hnd_req(struct sock *sk, struct sk_buff *skb, bool fresh)
{
	const struct tcphdr *th = tcp_hdr(skb);
	const typename F::hdr *nh = F::network_header(skb);
	struct request_sock *req;
	struct sock *nsk;

	req = F::search_req(sk, skb, nh, th);
	if (req) {
		nsk = __tcp_check_req(sk, skb, req, false);
		// A child takes the search's reference into the accept queue.
		if (!nsk || nsk == sk)
			reqsk_put(req);
		return nsk;
	}

	if (!tcp_child_may_be_new(skb, fresh))
		nsk = nullptr;
	else if constexpr (requires { F::lookup_established_req(sock_net(sk), nh, th, F::iif(skb)); })
		nsk = F::lookup_established_req(sock_net(sk), nh, th, F::iif(skb));
	else
		nsk = F::lookup_established(sock_net(sk), nh, th, F::iif(skb));
	if (nsk) {
		if (nsk->sk_state != TCP_TIME_WAIT) {
			bh_lock_sock(nsk);
			return nsk;
		}
		inet_twsk_put(inet_twsk(nsk));
		return nullptr;
	}
	if (!th->syn)
		sk = F::cookie_check(sk, skb);
	return sk;
}

template <typename F>
static __always_inline struct sock *tcp_family_rcv_lookup(struct net *net,
							  const typename F::hdr *nh,
							  const struct tcphdr *th,
							  const struct sk_buff *skb)
{
	if constexpr (requires { F::lookup_established_rcv(net, nh, th, skb); })
		return F::lookup_established_rcv(net, nh, th, skb);
	else
		return F::lookup_established(net, nh, th, F::iif(skb));
}

template <typename F>
static __always_inline struct sock *tcp_family_rcv_listener(struct net *net,
							    const typename F::hdr *nh,
							    const struct tcphdr *th,
							    const struct sk_buff *skb)
{
	if constexpr (requires { F::lookup_listener_rcv(skb); })
		return F::lookup_listener_rcv(skb);
	else
		return F::lookup_listener(net, nh, th, F::iif(skb));
}

template <typename F>
static __always_inline bool tcp_family_rx_dst_usable(const struct sock *sk, struct dst_entry *dst)
{
	if constexpr (requires { F::rx_dst_usable(sk, dst); })
		return F::rx_dst_usable(sk, dst);
	else
		return dst->ops->check(dst, F::rx_dst_cookie(sk)) != nullptr;
}

// F::policy_check(sk, skb) with `net` the namespace of the segment's device, where the family
// has a form that takes it.
template <typename F>
static __always_inline bool tcp_family_policy_check_net(struct net *net, struct sock *sk,
							struct sk_buff *skb)
{
	if constexpr (requires { F::policy_check_net(net, sk, skb); })
		return F::policy_check_net(net, sk, skb);
	else
		return F::policy_check(sk, skb);
}

// Whether the MD5 option refuses the segment, in the family's form that takes the header the
// entry holds where it has one.
template <typename F>
static __always_inline bool tcp_family_inbound_md5_hash(struct sock *sk, struct sk_buff *skb,
							const struct tcphdr *th)
{
	if constexpr (requires { F::inbound_md5_hash_th(sk, skb, th); })
		return F::inbound_md5_hash_th(sk, skb, th);
	else
		return F::inbound_md5_hash(sk, skb);
}

// The backlog handler for a sock that is not established: a listener's demultiplexing, and the
// state machine. Out of line: the established path, in line in the segment entry, keeps its
// registers. `opt_skb` and `fresh` as for tcp_family_do_rcv. Its one addressed local is the
// request check's record of the parsed options, which holds no buffer: no stack guard.
template <typename F>
static noinline __no_stack_protector int tcp_family_do_rcv_state(struct sock *sk, struct sk_buff *skb,
					    struct sk_buff *opt_skb, bool fresh)
{
	struct sock *rsk;

	// No length test: every segment here came through the entry (straight, from the prequeue
	// or from the backlog), whose pull made the whole header linear, and the one cut since, a
	// filter's, stops at the header.
	if (tcp_checksum_complete(skb))
		goto csum_err;

	if (sk->sk_state == TCP_LISTEN) {
		struct sock *nsk = tcp_family_hnd_req<F>(sk, skb, fresh);

		if (!nsk)
			goto discard;
		if (nsk != sk) {
			nsk->sk_rxhash = skb->hash;
			if (__tcp_child_process(sk, nsk, skb)) {
				rsk = nsk;
				goto reset;
			}
			if constexpr (F::keeps_options)
				kfree_skb(opt_skb);
			return 0;
		}
	} else {
		sk->sk_rxhash = skb->hash;
	}

	if (tcp_rcv_state_process(sk, skb, tcp_hdr(skb))) {
		rsk = sk;
		goto reset;
	}
	if constexpr (F::keeps_options) {
		if (opt_skb)
			F::latch_options(sk, opt_skb);
	}
	return 0;

reset:
	F::send_reset(rsk, skb);
discard:
	if constexpr (F::keeps_options)
		kfree_skb(opt_skb);
	kfree_skb(skb);
	return 0;

csum_err:
	TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_CSUMERRORS);
	TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_INERRS);
	goto discard;
}

// The backlog handler past the family's own checks: the established fast path, and the rest
// above. `opt_skb` (keeps_options only) is the clone whose options are latched once the
// segment is taken. `fresh`: the segment comes straight from the entry's lookup, not from the
// backlog or the prequeue.
template <typename F>
static __always_inline int tcp_family_do_rcv(struct sock *sk, struct sk_buff *skb,
					     struct sk_buff *opt_skb, bool fresh = false)
{
	if (sk->sk_state == TCP_ESTABLISHED) {
		struct dst_entry *dst = sk->sk_rx_dst;

		sk->sk_rxhash = skb->hash;
		sk->sk_napi_id = skb->napi_id;
		// A cached route is nearly always still good: its test falls through to the
		// handler, the release is out of the way.
		if (dst && unlikely(inet_sk(sk)->rx_dst_ifindex != skb->skb_iif ||
				    !tcp_family_rx_dst_usable<F>(sk, dst))) {
			dst_release(dst);
			sk->sk_rx_dst = nullptr;
		}
		tcp_rcv_established(sk, skb, tcp_hdr(skb));
		if constexpr (F::keeps_options) {
			if (opt_skb)
				F::latch_options(sk, opt_skb);
		}
		return 0;
	}
	return tcp_family_do_rcv_state<F>(sk, skb, opt_skb, fresh);
}

// Ties a segment to its established socket before routing, so that the socket's cached input
// route serves it.
template <typename F>
static __always_inline void tcp_family_early_demux(struct sk_buff *skb)
{
	const typename F::hdr *nh;
	const struct tcphdr *th;
	struct sock *sk;

	if (skb->pkt_type != PACKET_HOST)
		return;
	if (!F::demux_pull(skb, &nh, &th))
		return;
	if (th->doff < sizeof(struct tcphdr) / 4)
		return;

	sk = F::lookup_established(dev_net(skb->dev), nh, th, F::demux_iif(skb));
	if (!sk)
		return;
	skb->sk = sk;
	skb->destructor = sock_edemux;
	if (tcp_fullsock(sk)) {
		struct dst_entry *dst = READ_ONCE(sk->sk_rx_dst);

		if (dst && dst->obsolete && !tcp_family_rx_dst_usable<F>(sk, dst))
			dst = nullptr;
		if (dst && inet_sk(sk)->rx_dst_ifindex == skb->skb_iif)
			skb_dst_set_noref(skb, dst);
	}
}

// The entry of every received segment: header and checksum checks, the lookup of the socket,
// and its processing now, on the prequeue or on the backlog of a busy owner.
template <typename F>
static __always_inline int tcp_family_rcv(struct sk_buff *skb)
{
	const typename F::hdr *nh;
	const struct tcphdr *th;
	struct sock *sk;
	struct net *net = dev_net(skb->dev);
	unsigned int hlen, thlen;
	int ret;

	if (skb->pkt_type != PACKET_HOST)
		goto discard_it;

	TCP_INC_STATS_BH(net, TCP_MIB_INSEGS);
	// The linear length read once for both pulls: a segment's header is nearly always there
	// whole. After a pull of the fixed part the length read is short, and the second pull
	// makes its own test.
	hlen = skb_headlen(skb);
	if (unlikely(hlen < sizeof(struct tcphdr)) && !pskb_may_pull(skb, sizeof(struct tcphdr)))
		goto discard_it;
	th = tcp_hdr(skb);
	{
		// tcp_doff_bytes on the byte widened first: worked in a byte register, the length
		// was widened again after its test for the compare with the linear length.
		unsigned int b = ((const u8 *)th)[12];

		asm("" : "+r"(b));
		thlen = (b >> 2) & 0x3cu;
	}
	if (thlen < sizeof(struct tcphdr))
		goto bad_packet;
	if (unlikely(thlen > hlen) && !pskb_may_pull(skb, thlen))
		goto discard_it;
	if (F::checksum_init(skb))
		goto csum_error;

	th = tcp_hdr(skb);
	nh = F::network_header(skb);
	// The control block reuses the space of the network layer's parameters: keep them
	// behind it.
	F::save_cb(skb);
	barrier();
	{
		// The flags byte read once: SYN and FIN each take a sequence number. They are its
		// two low bits, whose count is one more than their value halved (0, 1, 1, 2).
		static_assert(TCPHDR_FIN == 1 && TCPHDR_SYN == 2);
		u8 flags = ((const u8 *)th)[13];
		u32 seq = ntohl(th->seq);

		TCP_SKB_CB(skb)->tcp_flags = flags;
		TCP_SKB_CB(skb)->seq = seq;
		TCP_SKB_CB(skb)->end_seq = seq + ((flags & (TCPHDR_SYN | TCPHDR_FIN)) + 1u) / 2 +
					   skb->len - thlen;
	}
	TCP_SKB_CB(skb)->ack_seq = ntohl(th->ack_seq);
	TCP_SKB_CB(skb)->tcp_tw_isn = 0;
	TCP_SKB_CB(skb)->ip_dsfield = F::dsfield(nh);
	TCP_SKB_CB(skb)->sacked = 0;

	if (skb->sk && skb->destructor == sock_edemux) {
		// Early demultiplexing's reference passes to us.
		sk = skb->sk;
		skb->sk = nullptr;
		skb->destructor = nullptr;
	} else {
		sk = tcp_family_rcv_lookup<F>(net, nh, th, skb);
		if (!sk)
			sk = tcp_family_rcv_listener<F>(net, nh, th, skb);
	}
	if (!sk)
		goto no_tcp_socket;

process:
	if (sk->sk_state == TCP_TIME_WAIT)
		goto do_time_wait;

	if (unlikely(F::below_min_ttl(sk, nh))) {
		NET_INC_STATS_BH(net, NORVO_MIB_TCPMINTTLDROP);
		goto discard_and_relse;
	}
	// The protocol is exempt from the check at dispatch: the socket's own policy counts.
	if (!tcp_family_policy_check_net<F>(net, sk, skb))
		goto discard_and_relse;
	if (tcp_family_inbound_md5_hash<F>(sk, skb, th))
		goto discard_and_relse;
	if (tcp_filter(sk, skb))
		goto discard_and_relse;

	sk->sk_incoming_cpu = (u16)raw_smp_processor_id();
	skb->dev = nullptr;

	bh_lock_sock_nested(sk);
	ret = 0;
	if (!sock_owned_by_user(sk)) {
		// The prequeue's first test in line: most segments find no reader waiting.
		if (sysctl_tcp_low_latency || !tcp_sk(sk)->ucopy.task || !F::prequeue(sk, skb))
			ret = F::do_rcv(sk, skb);
	} else {
		// The owner drains the backlog after this RCU section: the route must be counted.
		skb_dst_force(skb);
		if (unlikely(sk_add_backlog(sk, skb, (unsigned int)(sk->sk_rcvbuf + sk->sk_sndbuf)))) {
			bh_unlock_sock(sk);
			NET_INC_STATS_BH(net, NORVO_MIB_TCPBACKLOGDROP);
			goto discard_and_relse;
		}
	}
	// The lock's address is worked out again from the sock, which the put needs anyway: kept
	// from the lock's taking, it went through a stack slot.
	asm("" : "+r"(sk));
	bh_unlock_sock(sk);
	sock_put(sk);
	return F::rcv_result(ret);

no_tcp_socket:
	if (!F::policy_check(nullptr, skb))
		goto discard_it;
	if (skb->len < tcp_doff_bytes(th) || tcp_checksum_complete(skb)) {
csum_error:
		TCP_INC_STATS_BH(net, TCP_MIB_CSUMERRORS);
bad_packet:
		TCP_INC_STATS_BH(net, TCP_MIB_INERRS);
	} else {
		F::send_reset(nullptr, skb);
	}

discard_it:
	kfree_skb(skb);
	return 0;

discard_and_relse:
	sock_put(sk);
	goto discard_it;

do_time_wait:
	if (!F::policy_check(nullptr, skb)) {
		inet_twsk_put(inet_twsk(sk));
		goto discard_it;
	}
	if (skb->len < tcp_doff_bytes(th)) {
		inet_twsk_put(inet_twsk(sk));
		goto bad_packet;
	}
	if (tcp_checksum_complete(skb)) {
		inet_twsk_put(inet_twsk(sk));
		goto csum_error;
	}
	switch (tcp_timewait_state_process(inet_twsk(sk), skb, th)) {
	case TCP_TW_SYN: {
		struct sock *sk2 = tcp_family_rcv_listener<F>(net, nh, th, skb);

		if (sk2) {
			inet_twsk_deschedule(inet_twsk(sk));
			inet_twsk_put(inet_twsk(sk));
			sk = sk2;
			goto process;
		}
	}
		[[fallthrough]];
	case TCP_TW_ACK:
		F::timewait_ack(sk, skb);
		break;
	case TCP_TW_RST:
		// The TIME-WAIT sock is gone (with its reference): answer as for no socket.
		goto no_tcp_socket;
	case TCP_TW_SUCCESS:
		break;
	}
	goto discard_it;
}

// What a family's protocol table holds of its own; the rest is the same for both.
struct tcp_proto_family {
	int (*connect)(struct sock *sk, struct sockaddr *uaddr, int addr_len);
	int (*init)(struct sock *sk);
	void (*destroy)(struct sock *sk);
	int (*backlog_rcv)(struct sock *sk, struct sk_buff *skb);
	void (*clear_sk)(struct sock *sk, int size);
	unsigned int obj_size;
	struct request_sock_ops *rsk_prot;
	struct timewait_sock_ops *twsk_prot;
	const char *name;
};

// A family's protocol table, evaluated at compile time (constinit).
static constexpr struct proto tcp_proto(const struct tcp_proto_family &f)
{
	struct proto p = {
		.close = tcp_close,
		.connect = f.connect,
		.disconnect = tcp_disconnect,
		.accept = inet_csk_accept,
		.ioctl = tcp_ioctl,
		.init = f.init,
		.destroy = f.destroy,
		.shutdown = tcp_shutdown,
		.setsockopt = tcp_setsockopt,
		.getsockopt = tcp_getsockopt,
		.sendmsg = tcp_sendmsg,
		.recvmsg = tcp_recvmsg,
		.sendpage = tcp_sendpage,
		.backlog_rcv = f.backlog_rcv,
		.release_cb = tcp_release_cb,
		.release_flags_offset = offsetof(struct tcp_sock, tsq_flags),
		.release_flags_mask = TCP_DEFERRED_ALL,
		.hash = inet_hash,
		.unhash = inet_unhash,
		.get_port = inet_csk_get_port,
		.clear_sk = f.clear_sk,
		.stream_memory_free = tcp_stream_memory_free,
		.enter_memory_pressure = tcp_enter_memory_pressure,
		.memory_allocated = &tcp_memory_allocated,
		.sockets_allocated = &tcp_sockets_allocated,
		.memory_pressure = &tcp_memory_pressure,
		.sysctl_mem = sysctl_tcp_mem,
		.sysctl_wmem = sysctl_tcp_wmem,
		.sysctl_rmem = sysctl_tcp_rmem,
		.max_header = MAX_TCP_HEADER,
		.no_autobind = true,
		.obj_size = f.obj_size,
		.slab_flags = SLAB_DESTROY_BY_RCU,
		.orphan_count = &tcp_orphan_count,
		.rsk_prot = f.rsk_prot,
		.twsk_prot = f.twsk_prot,
		.h = { .hashinfo = &tcp_hashinfo },
	};

	for (unsigned int i = 0; f.name[i] && i < sizeof(p.name) - 1; i++)
		p.name[i] = f.name[i];
	return p;
}
