// The end of a connection sock that is closed and orphaned: its protocol's destroy, its queues
// and memory, its policies and its orphan count, then the caller's reference. Included by
// inet_connection_sock.cc, whose inet_csk_destroy_sock is the call, and by tcp.cc, where every
// dead connection's end takes it in line. Also the keep of a SYN-ACK's route for the child,
// which IPv4's SYN-ACK takes in line.
#pragma once
#include <net/inet_connection_sock.h>
#include <net/stream.h>
#include <net/xfrm.h>
#include <net/tcp.h>
#include <net/route.h>
#include <net/dst.h>
#include <norvo/bug.h>
#include <norvo/percpu.h>
#include "route_internal.h"

static inline u8 inet_csk_conn_tos(const struct sock *sk)
{
	return (u8)((inet_sk(sk)->tos & IPTOS_TOS_MASK) |
		    (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0));
}

static inline u8 inet_csk_flowi_flags(const struct sock *sk)
{
	const struct inet_sock *inet = inet_sk(sk);

	return (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0;
}

// The route found for the request's flow, kept with the flow and the listener's settings it was
// built from: the child takes it while they still hold. IPv4's passive open looks the route up
// into the request's copy of the flow itself.
static __always_inline void __inet_csk_keep_synack_route(struct sock *sk,
							  struct request_sock *req,
							  struct dst_entry *dst,
							  const struct flowi4 *fl4)
{
	struct tcp_request_sock *treq = tcp_rsk(req);

	dst_hold(dst);
	treq->synack_dst = dst;
	if (fl4 != &treq->synack_fl4)
		treq->synack_fl4 = *fl4;
	treq->synack_tos = inet_csk_conn_tos(sk);
	treq->synack_flowi_flags = inet_csk_flowi_flags(sk);
}

static inline void inet_orphan_count_add(struct sock *sk, int delta)
{
	if (sk->sk_prot->orphan_count)
		this_cpu_add(*sk->sk_prot->orphan_count, delta);
}

// `destroy`: the protocol's destroy, which a caller that knows the protocol takes in line.
template <typename Destroy>
static __always_inline void __inet_csk_destroy_sock(struct sock *sk, Destroy destroy)
{
	WARN_ON(sk->sk_state != TCP_CLOSE);
	WARN_ON(!sock_flag(sk, SOCK_DEAD));

	// Still hashed would leave it reachable by lookups after it is freed.
	WARN_ON(!sk_unhashed(sk));

	// A port number without a bucket means the port was never or already released.
	WARN_ON(inet_sk(sk)->inet_num && !inet_csk(sk)->icsk_bind_hash);

	destroy(sk);

	__sk_stream_kill_queues(sk);

	xfrm_sk_free_policy(sk);

	inet_orphan_count_add(sk, -1);
	sock_put(sk);
}

static __always_inline void __inet_csk_destroy_sock(struct sock *sk)
{
	__inet_csk_destroy_sock(sk, [](struct sock *s) { s->sk_prot->destroy(s); });
}

// inet_csk_route_child_sock's first way, in line in IPv4's child set-up: the route the SYN-ACK
// kept, while the listener's settings its flow was built from still hold and the route is
// valid. Anything else goes to the full function, which tests the same and looks the route up.
static __always_inline struct dst_entry *__inet_csk_route_child_sock(struct sock *sk,
								      struct sock *newsk,
								      const struct request_sock *req)
{
	const struct tcp_request_sock *treq = tcp_rsk(req);
	struct dst_entry *dst = treq->synack_dst;

	if (dst && treq->synack_tos == inet_csk_conn_tos(sk) &&
	    treq->synack_flowi_flags == inet_csk_flowi_flags(sk) && ipv4_dst_valid(dst)) {
		dst_hold(dst);
		inet_sk(newsk)->cork.fl.u.ip4 = treq->synack_fl4;
		return dst;
	}
	return inet_csk_route_child_sock(sk, newsk, req);
}
