// The end of a connection sock that is closed and orphaned: its protocol's destroy, its queues
// and memory, its policies and its orphan count, then the caller's reference. Included by
// inet_connection_sock.cc, whose inet_csk_destroy_sock is the call, and by tcp.cc, where every
// dead connection's end takes it in line. Also the keep of a SYN-ACK's route for the child,
// which IPv4's SYN-ACK takes in line, and the steps of a passive open that IPv4 takes in line
// (tcp_ipv4.cc) where the exported functions are the same bodies: the SYN-ACK's kept route,
// the child's clone, the request's place in the SYN table, and the accept (af_inet.cc).
#pragma once
#include <net/inet_connection_sock.h>
#include <net/stream.h>
#include <net/xfrm.h>
#include <net/tcp.h>
#include <net/route.h>
#include <net/dst.h>
#include <norvo/bug.h>
#include <norvo/percpu.h>
#include <net/sock_clone.h>
#include <net/request_sock.h>
#include <norvo/jhash.h>
#include <norvo/jiffies.h>
#include <norvo/timer.h>
#include <norvo/timer_setup.h>
#include <norvo/bottom_half.h>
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
// `closed_dead`: the caller, under the sock's lock, has just stored CLOSE as the state and found
// the sock dead, which the first two checks would read back.
template <bool closed_dead = false, typename Destroy>
static __always_inline void __inet_csk_destroy_sock(struct sock *sk, Destroy destroy)
{
	if (!closed_dead) {
		WARN_ON(sk->sk_state != TCP_CLOSE);
		WARN_ON(!sock_flag(sk, SOCK_DEAD));
	}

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
// The kept route's reference goes from the request to the child: once the child is made nothing
// reads the request's route but its end, which releases what it still holds (a resent SYN-ACK
// looks its own up), and a child set-up that fails and is tried again looks up what it would
// have taken.
static __always_inline struct dst_entry *__inet_csk_route_child_sock(struct sock *sk,
								      struct sock *newsk,
								      struct request_sock *req)
{
	struct tcp_request_sock *treq = tcp_rsk(req);
	struct dst_entry *dst = treq->synack_dst;

	if (dst && treq->synack_tos == inet_csk_conn_tos(sk) &&
	    treq->synack_flowi_flags == inet_csk_flowi_flags(sk) && ipv4_dst_valid(dst)) {
		treq->synack_dst = nullptr;
		inet_sk(newsk)->cork.fl.u.ip4 = treq->synack_fl4;
		return dst;
	}
	return inet_csk_route_child_sock(sk, newsk, req);
}

// ---- the SYN-ACK's route --------------------------------------------------------------------

// Whether inet_csk_req_flow would build, for a request without IP options, a flow that is `key`
// but for the ports: its words worked out in registers and compared with the key's, where a
// flow built on the stack to be compared was mostly written to be overwritten. The incoming
// interface of a flow built for output is the loopback's index, 1.
static __always_inline bool inet_csk_req_flow_kept(const struct sock *sk,
						   const struct request_sock *req,
						   const struct flowi4 *key)
{
	const struct sock_common *c = &req->__req_common;
	const struct flowi_common *k = &key->__fl_common;
	u32 bytes, kbytes;

	static_assert(offsetof(struct flowi_common, flowic_scope) ==
			      offsetof(struct flowi_common, flowic_tos) + 1 &&
		      offsetof(struct flowi_common, flowic_proto) ==
			      offsetof(struct flowi_common, flowic_tos) + 2 &&
		      offsetof(struct flowi_common, flowic_flags) ==
			      offsetof(struct flowi_common, flowic_tos) + 3);
	bytes = (u32)inet_csk_conn_tos(sk) | (u32)RT_SCOPE_UNIVERSE << 8 |
		(u32)(u8)sk->sk_protocol << 16 | (u32)inet_csk_flowi_flags(sk) << 24;
	__builtin_memcpy(&kbytes, &k->flowic_tos, sizeof(kbytes));
	return !(((u32)k->flowic_oif ^ (u32)tcp_rsk(req)->ir_iif) |
		 ((u32)k->flowic_iif ^ 1) | (k->flowic_mark ^ tcp_rsk(req)->ir_mark) |
		 (kbytes ^ bytes) | k->flowic_secid | ((u32)key->saddr ^ (u32)c->skc_rcv_saddr) |
		 ((u32)key->daddr ^ (u32)c->skc_daddr));
}

// Whether a lookup could return other than the listener's last SYN-ACK route for a flow that
// differs from that one's in the ports only: routing rules and IPsec policies may read ports,
// the plain tables never do.
static inline bool inet_csk_ports_may_route(const struct sock *sk, const struct net *net)
{
	return READ_ONCE(net->ipv4.fib_has_custom_rules) ||
	       rcu_access_pointer(sk->sk_policy[XFRM_POLICY_OUT]) ||
	       net->xfrm.policy_count[XFRM_POLICY_OUT];
}

extern "C" struct dst_entry *inet_csk_route_synack_slow(struct sock *sk, struct flowi4 *fl4,
							 const struct request_sock *req);

// inet_csk_route_synack's body: the listener's kept route where the request's flow is the kept
// one's but for the ports, in line in IPv4's passive open; anything else is out of line.
static __always_inline struct dst_entry *__inet_csk_route_synack(struct sock *sk,
								 struct flowi4 *fl4,
								 const struct request_sock *req)
{
	struct listen_sock *lopt = inet_csk(sk)->icsk_accept_queue.listen_opt;
	struct net *net = req->__req_common.skc_net;
	struct dst_entry *dst;

	if (lopt && !tcp_rsk(req)->opt && !inet_csk_ports_may_route(sk, net)) {
		dst = lopt->synack_dst;
		if (dst && inet_csk_req_flow_kept(sk, req, &lopt->synack_key) &&
		    ipv4_dst_valid(dst)) {
			const struct sock_common *c = &req->__req_common;

			__builtin_memcpy(fl4, &lopt->synack_fl4, offsetof(struct flowi4, uli));
			fl4->fl4_dport = c->skc_dport;
			fl4->fl4_sport = inet_sk(sk)->inet_sport;
			dst_hold(dst);
			return dst;
		}
	}
	return inet_csk_route_synack_slow(sk, fl4, req);
}

// ---- children: the clone, in line in IPv4's child set-up ------------------------------------

// What a child takes nothing of from its listener: the accept queue and the bind bucket, which
// the clone empties, and the two transmit timers, which the protocol's timer set-up writes, as
// TCP's child set-up does right after the clone; until then nothing reads them. Adjacent, so that
// the copy leaves them out as one block, which starts at the end of the inet part: the queue's
// cache-line alignment leaves padding before it that nothing reads either.
static_assert(offsetof(struct inet_connection_sock, icsk_bind_hash) ==
	      offsetof(struct inet_connection_sock, icsk_accept_queue) +
		      sizeof(struct request_sock_queue));
static_assert(offsetof(struct inet_connection_sock, icsk_retransmit_timer) ==
	      offsetof(struct inet_connection_sock, icsk_bind_hash) + sizeof(void *));
static_assert(offsetof(struct inet_connection_sock, icsk_delack_timer) ==
	      offsetof(struct inet_connection_sock, icsk_retransmit_timer) +
		      sizeof(struct timer_list));
static_assert(offsetof(struct inet_connection_sock, icsk_accept_queue) >
	      offsetof(struct sock, sk_dontcopy_end));
static_assert(offsetof(struct inet_connection_sock, icsk_accept_queue) ==
	      ALIGN(offsetof(struct inet_connection_sock, icsk_inet) + sizeof(struct inet_sock),
		    alignof(struct request_sock_queue)));
static constexpr size_t INET_CSK_CLONE_HOLE =
	offsetof(struct inet_connection_sock, icsk_inet) + sizeof(struct inet_sock);
static constexpr size_t INET_CSK_CLONE_HOLE_END =
	offsetof(struct inet_connection_sock, icsk_delack_timer) + sizeof(struct timer_list);
// The cork ends the inet part: left out with the block above, for an IPv4 child that writes its
// flow key whole and never corks a datagram.
static_assert(offsetof(struct inet_sock, cork) + sizeof(struct inet_cork_full) ==
	      sizeof(struct inet_sock));
static constexpr size_t INET_CSK_CLONE_CORK_HOLE =
	offsetof(struct inet_connection_sock, icsk_inet) + offsetof(struct inet_sock, cork);

// The queue's fields up to the fast-open queue lie together at its start; the lock is on a cache
// line of its own after them.
static_assert(offsetof(struct request_sock_queue, rskq_accept_head) == 0);
static_assert(offsetof(struct request_sock_queue, fastopenq) + sizeof(void *) <=
	      offsetof(struct request_sock_queue, syn_wait_lock));

static __always_inline void inet_csk_clear_accept_queue(struct request_sock_queue *queue)
{
	__builtin_memset(queue, 0, offsetof(struct request_sock_queue, fastopenq) + sizeof(void *));
	__builtin_memset(&queue->syn_wait_lock, 0, sizeof(queue->syn_wait_lock));
}

// IPv4's child set-up writes the common part's first four words, which the copy leaves out: its
// addresses from the request, its hash as it enters the table, and its ports here.
static_assert(offsetof(struct sock_common, skc_family) == 4 * sizeof(u32) &&
	      offsetof(struct sock_common, skc_addrpair) == 0 &&
	      offsetof(struct sock_common, skc_hash) == 2 * sizeof(u32) &&
	      offsetof(struct sock_common, skc_portpair) == 3 * sizeof(u32));
static constexpr size_t INET_CSK_CLONE_FIRST = offsetof(struct sock, __sk_common.skc_family);

// `in_line`: the sock's clone in line too, for IPv4's child set-up (the one caller of that form,
// which gives every child it keeps its first route); the other forms call it.
template <bool in_line = false>
static __always_inline struct sock *__inet_csk_clone_lock(const struct sock *sk,
							  const struct request_sock *req,
							  const gfp_t priority, size_t own,
							  size_t own_len,
							  size_t hole = INET_CSK_CLONE_HOLE)
{
	// The request's addresses and cookie are written below, over the parent's.
	const size_t hole_len = INET_CSK_CLONE_HOLE_END - hole;
	struct sock *newsk =
		in_line ? __sk_clone_lock_hole(sk, priority, hole, hole_len, own, own_len, true,
					       INET_CSK_CLONE_FIRST, true)
			: sk_clone_lock_hole(sk, priority, hole, hole_len, own, own_len, true);

	if (newsk) {
		struct inet_connection_sock *newicsk = inet_csk(newsk);
		const struct sock_common *c = &req->__req_common;

		newsk->sk_state = TCP_SYN_RECV;
		// The listener's bind node was copied with it; the child joins the port
		// through __inet_inherit_port.
		newicsk->icsk_bind_hash = nullptr;

		// The child's hash and lookups by IPv6 address read the IPv6 form of its addresses
		// (v4-mapped for IPv4), which IPv6's requests hold. IPv4's child builds
		// ::ffff:a.b.c.d from its request's IPv4 addresses: an IPv4 listener's request keeps
		// no IPv6 form. Only a dual-stack listener's child needs it: every reader of those
		// words takes them from an IPv6 sock alone (the hash, the lookups, the bind conflicts,
		// the metrics key, TIME-WAIT's copy, /proc/net/tcp6), and an IPv4 sock's stay as its
		// allocation cleared them, as a connecting one's do.
		if (in_line) {
			if (sk->sk_family == AF_INET6) {
				newsk->sk_v6_daddr[0] = 0;
				newsk->sk_v6_daddr[1] = 0;
				newsk->sk_v6_daddr[2] = htonl(0x0000ffff);
				newsk->sk_v6_daddr[3] = c->skc_daddr;
				newsk->sk_v6_rcv_saddr[0] = 0;
				newsk->sk_v6_rcv_saddr[1] = 0;
				newsk->sk_v6_rcv_saddr[2] = htonl(0x0000ffff);
				newsk->sk_v6_rcv_saddr[3] = c->skc_rcv_saddr;
			}
		} else {
			__builtin_memcpy(newsk->sk_v6_daddr, c->skc_v6_daddr,
					 sizeof(newsk->sk_v6_daddr));
			__builtin_memcpy(newsk->sk_v6_rcv_saddr, c->skc_v6_rcv_saddr,
					 sizeof(newsk->sk_v6_rcv_saddr));
		}
		inet_sk(newsk)->inet_dport = c->skc_dport;
		inet_sk(newsk)->inet_num = c->skc_num;
		inet_sk(newsk)->inet_sport = htons(c->skc_num);
		newsk->sk_write_space = sk_stream_write_space;

		newsk->sk_mark = tcp_rsk(req)->ir_mark;
		newsk->sk_cookie.counter = c->skc_cookie.counter;

		newicsk->icsk_retransmits = 0;
		newicsk->icsk_backoff = 0;
		newicsk->icsk_probes_out = 0;

		// A child never listens: a cleared queue traps any use of the listener's. Its fields
		// are cleared, not the padding that aligns the lock to its own cache line, which
		// nothing reads.
		inet_csk_clear_accept_queue(&newicsk->icsk_accept_queue);
	}
	return newsk;
}

// ---- the SYN table ----------------------------------------------------------------------------

// A request's SYN-ACK timer (inet_connection_sock.cc).
extern "C" void reqsk_timer_handler(unsigned long data);

static inline u32 inet_synq_hash(const __be32 raddr, const __be16 rport, const u32 rnd,
				 const u32 synq_hsize)
{
	return jhash_2words((__force u32)raddr, (__force u32)rport, rnd) & (synq_hsize - 1);
}

// The table lock is taken from softirq receive, from the backlog of a released listener and
// from request timers, all with bottom halves already off: only a caller that has them on
// turns them off here.
static __always_inline bool syn_wait_lock(struct request_sock_queue *queue)
{
	bool bh_on = !in_softirq();

	if (bh_on)
		spin_lock_bh(&queue->syn_wait_lock);
	else
		spin_lock(&queue->syn_wait_lock);
	return bh_on;
}

static __always_inline void syn_wait_unlock(struct request_sock_queue *queue, bool bh_on)
{
	if (bh_on)
		spin_unlock_bh(&queue->syn_wait_lock);
	else
		spin_unlock(&queue->syn_wait_lock);
}

// In line in the adds, IPv4's in its passive open, which makes one per connection.
static __always_inline void __reqsk_queue_hash_req(struct request_sock_queue *queue, u32 hash,
						   struct request_sock *req,
						   unsigned long timeout)
{
	struct listen_sock *lopt = queue->listen_opt;

	req->num_retrans = 0;
	req->num_timeout = 0;
	req->sk = nullptr;
	setup_timer_inline(&req->rsk_timer, reqsk_timer_handler, (unsigned long)req);
	req->rsk_hash = hash;

	// The table's and the timer's references are in place, and the request linked, before
	// the timer can fire: a short time-out must not find a count of zero.
	smp_wmb();
	atomic_set(&req->rsk_refcnt, 2);

	bool bh_on = syn_wait_lock(queue);
	req->dl_next = lopt->syn_table[hash];
	lopt->syn_table[hash] = req;
	lopt->syn_last = req;
	syn_wait_unlock(queue, bh_on);

	add_fresh_timer_pinned(&req->rsk_timer, jiffies + timeout);
}

// In line in IPv4's passive open, which adds a request per connection.
static __always_inline void __inet_csk_reqsk_queue_hash_add(struct sock *sk,
							    struct request_sock *req,
							    unsigned long timeout)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct listen_sock *lopt = icsk->icsk_accept_queue.listen_opt;
	const u32 h = inet_synq_hash(req->__req_common.skc_daddr, req->__req_common.skc_dport,
				     lopt->hash_rnd, lopt->nr_table_entries);

	__reqsk_queue_hash_req(&icsk->icsk_accept_queue, h, req, timeout);
	reqsk_queue_added(&icsk->icsk_accept_queue);
}

// ---- accept ---------------------------------------------------------------------------------

// The wait for a connection to accept (inet_connection_sock.cc).
extern "C" int inet_csk_wait_for_connect(struct sock *sk, long timeo);

// inet_csk_accept's body: in line in the inet layer's accept for a protocol that takes it.
// Where bh_kept is given, a connection taken under the spin lock alone leaves bottom halves off,
// *bh_kept set, for the caller's lock of the child, which it must turn back on; every other way
// leaves them as it found them.
static __always_inline struct sock *__inet_csk_accept(struct sock *sk, int flags, int *err,
						      bool *bh_kept = nullptr)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct request_sock_queue *queue = &icsk->icsk_accept_queue;
	struct request_sock *req;
	struct sock *newsk;
	int error;
	// A connection already queued, the usual case of a server that polled first, is taken
	// under the spin lock alone: the softirq and the timers stay off the listener as they
	// would for an owner, and nothing is left for its backlog. An error or a wait, which may
	// sleep, is the owner's.
	bool slow = lock_sock_fast(sk);

	if (!slow) {
		// Straight to the queue's head: the tests below, after the owner's lock, would
		// read the state again.
		if (likely(sk->sk_state == TCP_LISTEN && !reqsk_queue_empty(queue)))
			goto take;
		unlock_sock_fast(sk, false);
		lock_sock(sk);
		slow = true;
	}

	error = -EINVAL;
	if (sk->sk_state != TCP_LISTEN)
		goto out_err;

	if (reqsk_queue_empty(queue)) {
		long timeo = sock_rcvtimeo(sk, flags & O_NONBLOCK);

		error = -EAGAIN;
		if (!timeo)
			goto out_err;

		error = inet_csk_wait_for_connect(sk, timeo);
		if (error)
			goto out_err;
	}
take:
	req = reqsk_queue_remove(queue);
	newsk = req->sk;

	sk_acceptq_removed(sk);
	if (sk->sk_protocol == IPPROTO_TCP && tcp_rsk(req)->tfo_listener && queue->fastopenq) {
		// The handshake of a Fast Open child is still going on: the request stays
		// with the child, which releases it when the handshake ends.
		spin_lock_bh(&queue->fastopenq->lock);
		if (tcp_rsk(req)->tfo_listener) {
			req->sk = nullptr;
			req = nullptr;
		}
		spin_unlock_bh(&queue->fastopenq->lock);
	}
out:
	if (bh_kept && !slow) {
		spin_unlock(&sk->sk_lock.slock);
		*bh_kept = true;
	} else {
		unlock_sock_fast(sk, slow);
	}
	if (req)
		reqsk_put(req);
	return newsk;
out_err:
	newsk = nullptr;
	req = nullptr;
	*err = error;
	goto out;
}
