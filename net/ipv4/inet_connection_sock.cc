// The family-independent core of connection socks: local ports and their reuse rules, entering
// and leaving the listening state, accept, the SYN table of a listener with the request timer
// that resends SYN-ACKs, routes for requests and children, cloning a child, the connection
// timers and the final destruction.
//
// Locks: bind buckets under their bucket lock with bottom halves off (bind lock before any
// established stripe); the SYN table under syn_wait_lock (bottom halves off); the accept queue
// and qlen_inc/young_inc under the listener's socket lock; qlen_dec/young_dec are atomic because
// request timers run without the listener's lock.
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/inet_common.h>
#include <net/request_sock.h>
#include <net/tcp.h>
#include <net/tcp_states.h>
#include <net/route.h>
#include <net/ip_fib.h>
#include <net/dst.h>
#include <net/xfrm.h>
#include <net/ip.h>
#include <net/snmp.h>
#include <net/stream.h>
#include <norvo/tcp.h>
#include <norvo/in.h>
#include <norvo/fcntl.h>
#include <norvo/jhash.h>
#include <norvo/random.h>
#include <norvo/jiffies.h>
#include <norvo/timer.h>
#include <norvo/timer_setup.h>
#include <norvo/wait.h>
#include <norvo/sched.h>
#include <norvo/string.h>
#include <norvo/bottom_half.h>
#include <norvo/rcupdate.h>
#include <norvo/err.h>
#include <norvo/bug.h>
#include <norvo/export.h>
#include "inet_connection_sock_internal.h"

// Reuse that the kernel forces on a sock of its own, whatever the bucket says.
#define SK_FORCE_REUSE 2

// SYN-ACK retransmission back-off: 1 s doubled per time-out, at most 120 s.
static constexpr unsigned long REQ_TIMEOUT_INIT = 1 * HZ;
static constexpr unsigned long REQ_RTO_MAX = 120 * HZ;

static bool inet_is_local_reserved_port(struct net *net, int port)
{
	unsigned long *reserved = net->ipv4.sysctl_local_reserved_ports;

	return reserved && test_bit(port, reserved);
}

// ---- ports ----------------------------------------------------------------------------------

int inet_csk_bind_conflict(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax)
{
	struct sock *sk2;
	int reuse = sk->sk_reuse;
	int reuseport = sk->sk_reuseport;
	kuid_t uid = sock_i_uid((struct sock *)sk);

	// Owners include TIME-WAIT socks: only their common part may be read, which is why
	// the uid is asked of full socks alone.
	hlist_for_each_entry(sk2, &tb->owners, __sk_common.skc_bind_node) {
		if (sk == sk2 || sk2->sk_ipv6only)
			continue;
		if (sk->sk_bound_dev_if && sk2->sk_bound_dev_if &&
		    sk->sk_bound_dev_if != sk2->sk_bound_dev_if)
			continue;
		bool same_addr = !sk2->sk_rcv_saddr || !sk->sk_rcv_saddr ||
				 sk2->sk_rcv_saddr == sk->sk_rcv_saddr;
		bool addr_reuse = reuse && sk2->sk_reuse && sk2->sk_state != TCP_LISTEN;
		bool port_reuse = reuseport && sk2->sk_reuseport &&
				  (sk2->sk_state == TCP_TIME_WAIT || uid_eq(uid, sock_i_uid(sk2)));

		if (!addr_reuse && !port_reuse) {
			if (same_addr)
				return 1;
		} else if (!relax && addr_reuse && same_addr) {
			return 1;
		}
	}
	return 0;
}
EXPORT_SYMBOL_GPL(inet_csk_bind_conflict);

static bool inet_csk_fast_reusable(const struct inet_bind_bucket *tb, const struct sock *sk,
				   kuid_t uid)
{
	return (tb->fastreuse > 0 && sk->sk_reuse && sk->sk_state != TCP_LISTEN) ||
	       (tb->fastreuseport > 0 && sk->sk_reuseport && uid_eq(tb->fastuid, uid));
}

// Returns 0 with the port taken, 1 when no port could be had.
int inet_csk_get_port(struct sock *sk, unsigned short snum)
{
	struct inet_hashinfo *hashinfo = sk->sk_prot->h.hashinfo;
	struct inet_bind_hashbucket *head;
	struct inet_bind_bucket *tb;
	int ret, attempts = 5;
	struct net *net = sock_net(sk);
	int smallest_size = -1, smallest_rover = 0;
	kuid_t uid = sock_i_uid(sk);

	local_bh_disable();
	if (!snum) {
		int remaining, rover, low, high;

again:
		inet_get_local_port_range(net, &low, &high);
		remaining = (high - low) + 1;
		smallest_rover = rover = (int)(prandom_u32() % (u32)remaining) + low;

		smallest_size = -1;
		do {
			if (inet_is_local_reserved_port(net, rover))
				goto next_nolock;
			head = &hashinfo->bhash[inet_bhashfn(net, (u16)rover, hashinfo->bhash_size)];
			spin_lock(&head->lock);
			hlist_for_each_entry(tb, &head->chain, node) {
				if (!net_eq(ib_net(tb), net) || tb->port != rover)
					continue;
				// A shared port with fewer owners is remembered in case no free
				// one turns up; when the sockets outnumber the range it is taken
				// at once rather than walking a range that cannot be free.
				if (inet_csk_fast_reusable(tb, sk, uid) &&
				    (tb->num_owners < smallest_size || smallest_size == -1)) {
					smallest_size = tb->num_owners;
					smallest_rover = rover;
					if (atomic_read(&hashinfo->bsockets) > (high - low) + 1 &&
					    !inet_csk(sk)->icsk_af_ops->bind_conflict(sk, tb, false)) {
						snum = (unsigned short)smallest_rover;
						goto tb_found;
					}
				}
				if (!inet_csk(sk)->icsk_af_ops->bind_conflict(sk, tb, false)) {
					snum = (unsigned short)rover;
					goto tb_found;
				}
				goto next;
			}
			// No bucket: the rover is free, and its bucket lock stays held.
			break;
next:
			spin_unlock(&head->lock);
next_nolock:
			if (++rover > high)
				rover = low;
		} while (--remaining > 0);

		// Running out of the range means no bucket lock is held: the loop only breaks
		// out early with one.
		ret = 1;
		if (remaining <= 0) {
			if (smallest_size != -1) {
				snum = (unsigned short)smallest_rover;
				goto have_snum;
			}
			goto fail;
		}
		snum = (unsigned short)rover;
	} else {
have_snum:
		head = &hashinfo->bhash[inet_bhashfn(net, snum, hashinfo->bhash_size)];
		spin_lock(&head->lock);
		hlist_for_each_entry(tb, &head->chain, node) {
			if (net_eq(ib_net(tb), net) && tb->port == snum)
				goto tb_found;
		}
	}
	tb = nullptr;
	goto tb_not_found;
tb_found:
	if (!hlist_empty(&tb->owners)) {
		if (sk->sk_reuse == SK_FORCE_REUSE)
			goto success;

		if (inet_csk_fast_reusable(tb, sk, uid) && smallest_size == -1)
			goto success;
		ret = 1;
		if (inet_csk(sk)->icsk_af_ops->bind_conflict(sk, tb, true)) {
			if (((sk->sk_reuse && sk->sk_state != TCP_LISTEN) ||
			     (tb->fastreuseport > 0 && sk->sk_reuseport &&
			      uid_eq(tb->fastuid, uid))) &&
			    smallest_size != -1 && --attempts >= 0) {
				spin_unlock(&head->lock);
				goto again;
			}
			goto fail_unlock;
		}
	}
tb_not_found:
	ret = 1;
	if (!tb) {
		tb = inet_bind_bucket_create(hashinfo->bind_bucket_cachep, net, head, snum);
		if (!tb)
			goto fail_unlock;
	}
	if (hlist_empty(&tb->owners)) {
		tb->fastreuse = (sk->sk_reuse && sk->sk_state != TCP_LISTEN) ? 1 : 0;
		if (sk->sk_reuseport) {
			tb->fastreuseport = 1;
			tb->fastuid = uid;
		} else {
			tb->fastreuseport = 0;
		}
	} else {
		if (tb->fastreuse && (!sk->sk_reuse || sk->sk_state == TCP_LISTEN))
			tb->fastreuse = 0;
		if (tb->fastreuseport && (!sk->sk_reuseport || !uid_eq(tb->fastuid, uid)))
			tb->fastreuseport = 0;
	}
success:
	if (!inet_csk(sk)->icsk_bind_hash)
		inet_bind_hash(sk, tb, snum);
	WARN_ON(inet_csk(sk)->icsk_bind_hash != tb);
	ret = 0;

fail_unlock:
	spin_unlock(&head->lock);
fail:
	local_bh_enable();
	return ret;
}
EXPORT_SYMBOL_GPL(inet_csk_get_port);

void inet_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr)
{
	struct sockaddr_in *sin = (struct sockaddr_in *)uaddr;
	const struct inet_sock *inet = inet_sk(sk);

	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = inet->inet_daddr;
	sin->sin_port = inet->inet_dport;
}
EXPORT_SYMBOL_GPL(inet_csk_addr2sockaddr);

// ---- listening and accepting ----------------------------------------------------------------

int inet_csk_listen_start(struct sock *sk, const int nr_table_entries)
{
	struct inet_sock *inet = inet_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	int rc = reqsk_queue_alloc(&icsk->icsk_accept_queue, (unsigned int)nr_table_entries);

	if (rc != 0)
		return rc;

	sk->sk_max_ack_backlog = 0;
	sk->sk_ack_backlog = 0;
	memset(&icsk->icsk_ack, 0, sizeof(icsk->icsk_ack));

	// The state goes first: get_port's reuse rules treat a listener differently, and a
	// racing bind of the same port must see it.
	sk->sk_state = TCP_LISTEN;
	if (!sk->sk_prot->get_port(sk, inet->inet_num)) {
		inet->inet_sport = htons(inet->inet_num);
		sk_dst_reset(sk);
		sk_tx_queue_clear(sk);
		sk->sk_prot->hash(sk);
		return 0;
	}

	sk->sk_state = TCP_CLOSE;
	__reqsk_queue_destroy(&icsk->icsk_accept_queue);
	// No stale table may be left behind for a later listen or lookup to find.
	icsk->icsk_accept_queue.listen_opt = nullptr;
	return -EADDRINUSE;
}
EXPORT_SYMBOL_GPL(inet_csk_listen_start);

void inet_csk_listen_stop(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct request_sock_queue *queue = &icsk->icsk_accept_queue;
	struct request_sock *acc_req;
	struct request_sock *req;

	acc_req = queue->rskq_accept_head;
	queue->rskq_accept_head = nullptr;
	queue->rskq_accept_tail = nullptr;

	// Stops the pending requests' timers and drops them.
	reqsk_queue_destroy(queue);

	while ((req = acc_req) != nullptr) {
		struct sock *child = req->sk;

		acc_req = req->dl_next;

		local_bh_disable();
		bh_lock_sock(child);
		WARN_ON(sock_owned_by_user(child));
		sock_hold(child);

		sk->sk_prot->disconnect(child, O_NONBLOCK);

		sock_orphan(child);
		inet_orphan_count_add(sk, 1);

		if (sk->sk_protocol == IPPROTO_TCP && tcp_rsk(req)->tfo_listener) {
			BUG_ON(tcp_sk(child)->fastopen_rsk != req);
			BUG_ON(sk != req->rsk_listener);

			// The child's Fast Open request is this one; the listener is going,
			// so the child must not refer back to it.
			tcp_sk(child)->fastopen_rsk = nullptr;
		}
		inet_csk_destroy_sock(child);

		bh_unlock_sock(child);
		local_bh_enable();
		sock_put(child);

		sk_acceptq_removed(sk);
		reqsk_put(req);
	}
	if (queue->fastopenq) {
		// Reset Fast Open requests kept only to be counted against the queue's limit.
		spin_lock_bh(&queue->fastopenq->lock);
		acc_req = queue->fastopenq->rskq_rst_head;
		queue->fastopenq->rskq_rst_head = nullptr;
		queue->fastopenq->rskq_rst_tail = nullptr;
		spin_unlock_bh(&queue->fastopenq->lock);
		while ((req = acc_req) != nullptr) {
			acc_req = req->dl_next;
			reqsk_put(req);
		}
	}
	WARN_ON(sk->sk_ack_backlog);
}
EXPORT_SYMBOL_GPL(inet_csk_listen_stop);

// Sleeps with the socket lock released. Exclusive waits: one wake-up per new connection wakes
// one acceptor, not all of them.
extern "C" int inet_csk_wait_for_connect(struct sock *sk, long timeo)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	DEFINE_WAIT(wait);
	int err;

	for (;;) {
		prepare_to_wait_exclusive(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
		release_sock(sk);
		if (reqsk_queue_empty(&icsk->icsk_accept_queue))
			timeo = schedule_timeout(timeo);
		lock_sock(sk);
		err = 0;
		if (!reqsk_queue_empty(&icsk->icsk_accept_queue))
			break;
		err = -EINVAL;
		if (sk->sk_state != TCP_LISTEN)
			break;
		err = sock_intr_errno(timeo);
		if (signal_pending(current))
			break;
		err = -EAGAIN;
		if (!timeo)
			break;
	}
	finish_wait(sk_sleep(sk), &wait);
	return err;
}

// The frame's one addressed local is the wait's queue entry, list links and a task: it builds
// no stack guard.
__no_stack_protector struct sock *inet_csk_accept(struct sock *sk, int flags, int *err)
{
	return __inet_csk_accept(sk, flags, err);
}
EXPORT_SYMBOL(inet_csk_accept);

// ---- the SYN table ------------------------------------------------------------------------

// Decides, at a request's time-out, whether it expires and whether its SYN-ACK goes out again.
// With TCP_DEFER_ACCEPT an acked request waits for data: no resend until the deferral is
// nearly over, and no expiry before max_retries.
static void syn_ack_recalc(struct request_sock *req, const int thresh, const int max_retries,
			   const u8 rskq_defer_accept, int *expire, int *resend)
{
	if (!rskq_defer_accept) {
		*expire = req->num_timeout >= thresh;
		*resend = 1;
		return;
	}
	*expire = req->num_timeout >= thresh &&
		  (!tcp_rsk(req)->acked || req->num_timeout >= max_retries);
	*resend = !tcp_rsk(req)->acked || req->num_timeout >= rskq_defer_accept - 1;
}

int inet_rtx_syn_ack(struct sock *parent, struct request_sock *req)
{
	int err = req->rsk_ops->rtx_syn_ack(parent, req);

	if (!err)
		req->num_retrans++;
	return err;
}
EXPORT_SYMBOL(inet_rtx_syn_ack);

// Runs on the CPU that armed it, without the listener's lock.
extern "C" void reqsk_timer_handler(unsigned long data)
{
	struct request_sock *req = (struct request_sock *)data;
	struct sock *sk_listener = req->rsk_listener;
	struct inet_connection_sock *icsk = inet_csk(sk_listener);
	struct request_sock_queue *queue = &icsk->icsk_accept_queue;
	struct listen_sock *lopt = queue->listen_opt;
	int qlen, expire = 0, resend = 0;
	int max_retries, thresh;
	u8 defer_accept;

	if (sk_listener->sk_state != TCP_LISTEN || !lopt) {
		reqsk_put(req);
		return;
	}

	max_retries = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : sysctl_tcp_synack_retries;
	thresh = max_retries;

	// A table at least half full is probably under a SYN flood: requests that already
	// timed out once are mostly from hosts that will never answer, so they get fewer
	// retries, the fewer the more old ones there are compared with young ones.
	qlen = listen_sock_qlen(lopt);
	if (qlen >> (lopt->max_qlen_log - 1)) {
		int young = listen_sock_young(lopt) << 1;

		while (thresh > 2) {
			if (qlen < young)
				break;
			thresh--;
			young <<= 1;
		}
	}
	defer_accept = READ_ONCE(queue->rskq_defer_accept);
	if (defer_accept)
		max_retries = defer_accept;
	syn_ack_recalc(req, thresh, max_retries, defer_accept, &expire, &resend);
	req->rsk_ops->syn_ack_timeout(req);
	if (!expire && (!resend || !inet_rtx_syn_ack(sk_listener, req) || tcp_rsk(req)->acked)) {
		unsigned long timeo;

		if (req->num_timeout++ == 0)
			atomic_inc(&lopt->young_dec);
		timeo = min(REQ_TIMEOUT_INIT << req->num_timeout, REQ_RTO_MAX);
		mod_timer_pinned(&req->rsk_timer, jiffies + timeo);
		return; // the timer keeps its reference
	}
	inet_csk_reqsk_queue_drop(sk_listener, req);
	reqsk_put(req);
}

void inet_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req,
				   unsigned long timeout)
{
	__inet_csk_reqsk_queue_hash_add(sk, req, timeout);
}
EXPORT_SYMBOL_GPL(inet_csk_reqsk_queue_hash_add);

void reqsk_queue_hash_req(struct request_sock_queue *queue, u32 hash, struct request_sock *req,
			  unsigned long timeout)
{
	__reqsk_queue_hash_req(queue, hash, req, timeout);
}
EXPORT_SYMBOL(reqsk_queue_hash_req);

// The walk of the listener's SYN table for a request of the peer, with a reference.
static __always_inline struct request_sock *__inet_csk_search_req(struct sock *sk,
								  const __be16 rport,
								  const __be32 raddr,
								  const __be32 laddr)
{
	struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
	struct request_sock *req = nullptr;
	struct listen_sock *lopt;
	bool bh_on = syn_wait_lock(queue);

	// The table may have gone with a listen stop that raced with this segment.
	lopt = queue->listen_opt;
	if (lopt) {
		auto match = [&](const struct request_sock *r) {
			const struct sock_common *c = &r->__req_common;

			return c->skc_dport == rport && c->skc_daddr == raddr &&
			       c->skc_rcv_saddr == laddr && r->rsk_ops->family == AF_INET;
		};

		// The last request added is the newest of its chain, which the walk would find
		// first: when it matches, its chain need not be worked out.
		req = lopt->syn_last;
		if (!req || !match(req)) {
			u32 hash = inet_synq_hash(raddr, rport, lopt->hash_rnd,
						  lopt->nr_table_entries);

			for (req = lopt->syn_table[hash]; req != nullptr; req = req->dl_next) {
				if (match(req))
					break;
			}
		}
		if (req) {
			atomic_inc(&req->rsk_refcnt);
			WARN_ON(req->sk);
		}
	}
	syn_wait_unlock(queue, bh_on);
	return req;
}

// For TCP's segment entry, which has made the test of a pending request in line.
struct request_sock *inet_csk_search_req_pending(struct sock *sk, const __be16 rport,
						 const __be32 raddr, const __be32 laddr)
{
	return __inet_csk_search_req(sk, rport, raddr, laddr);
}

struct request_sock *inet_csk_search_req(struct sock *sk, const __be16 rport,
					 const __be32 raddr, const __be32 laddr)
{
	const struct listen_sock *lopt = inet_csk(sk)->icsk_accept_queue.listen_opt;

	// A new connection's SYN usually finds no request pending. The caller holds the
	// listener's lock, under which requests are added and the table is freed, and a request
	// leaves the count only after it left its chain: a count of zero is an empty table,
	// without the table lock.
	if (lopt && listen_sock_qlen(lopt) == 0)
		return nullptr;
	return __inet_csk_search_req(sk, rport, raddr, laddr);
}
EXPORT_SYMBOL_GPL(inet_csk_search_req);

static bool reqsk_queue_unlink(struct request_sock_queue *queue, struct request_sock *req)
{
	struct listen_sock *lopt;
	bool found = false;
	bool bh_on = syn_wait_lock(queue);

	lopt = queue->listen_opt;
	if (lopt) {
		for (struct request_sock **prev = &lopt->syn_table[req->rsk_hash]; *prev;
		     prev = &(*prev)->dl_next) {
			if (*prev == req) {
				*prev = req->dl_next;
				found = true;
				if (lopt->syn_last == req)
					lopt->syn_last = nullptr;
				break;
			}
		}
	}
	syn_wait_unlock(queue, bh_on);
	if (timer_pending(&req->rsk_timer) && del_timer(&req->rsk_timer))
		reqsk_put(req);
	return found;
}

void inet_csk_reqsk_queue_drop(struct sock *sk, struct request_sock *req)
{
	if (reqsk_queue_unlink(&inet_csk(sk)->icsk_accept_queue, req)) {
		reqsk_queue_removed(&inet_csk(sk)->icsk_accept_queue, req);
		reqsk_put(req);
	}
}
EXPORT_SYMBOL(inet_csk_reqsk_queue_drop);

// ---- routes ---------------------------------------------------------------------------------

// The reply goes back through the interface the SYN came in on, to the first hop of a source
// route when the SYN carried one.
static void inet_csk_req_flow(struct sock *sk, struct flowi4 *fl4, const struct request_sock *req,
			      const struct ip_options_rcu *opt)
{
	const struct sock_common *c = &req->__req_common;

	flowi4_init_output(fl4, tcp_rsk(req)->ir_iif, tcp_rsk(req)->ir_mark, inet_csk_conn_tos(sk),
			   RT_SCOPE_UNIVERSE, (u8)sk->sk_protocol, inet_csk_flowi_flags(sk),
			   (opt && opt->opt.srr) ? opt->opt.faddr : c->skc_daddr, c->skc_rcv_saddr,
			   c->skc_dport, inet_sk(sk)->inet_sport);
}

// The lookup for a flow that inet_csk_req_flow built.
static struct dst_entry *inet_csk_route_built(struct sock *sk, struct flowi4 *fl4,
					      const struct request_sock *req,
					      const struct ip_options_rcu *opt)
{
	struct net *net = req->__req_common.skc_net;
	struct rtable *rt;

	rt = ip_route_output_flow(net, fl4, sk);
	if (IS_ERR(rt))
		goto no_route;
	// A strict source route allows no gateway before its first hop.
	if (opt && opt->opt.is_strictroute && rt->rt_uses_gateway)
		goto route_err;
	return &rt->dst;

route_err:
	ip_rt_put(rt);
no_route:
	IP_INC_STATS_BH(net, IPSTATS_MIB_OUTNOROUTES);
	return nullptr;
}

static struct dst_entry *inet_csk_route_flow(struct sock *sk, struct flowi4 *fl4,
					     const struct request_sock *req,
					     const struct ip_options_rcu *opt)
{
	inet_csk_req_flow(sk, fl4, req, opt);
	return inet_csk_route_built(sk, fl4, req, opt);
}

// The lookup of a request's SYN-ACK route that the listener has not kept, keeping it where it
// may. Out of line: the flow it builds would otherwise be worked out, and spilled, before the
// kept route's test, which nearly every SYN passes.
static noinline struct dst_entry *inet_csk_route_synack_lookup(struct sock *sk,
							       struct flowi4 *fl4,
							       const struct request_sock *req,
							       struct listen_sock *lopt)
{
	struct dst_entry *dst;
	struct flowi4 key;

	inet_csk_req_flow(sk, fl4, req, nullptr);
	key = *fl4;
	dst = inet_csk_route_built(sk, fl4, req, nullptr);
	// Only a route to this host itself is kept: it leaves by the loopback device, which
	// outlives every listener of its namespace, and is never one of several paths that
	// successive lookups take turns on.
	if (dst && (((struct rtable *)dst)->rt_flags & RTCF_LOCAL) &&
	    (dst->dev->flags & IFF_LOOPBACK) && !dst->xfrm) {
		dst_release(lopt->synack_dst);
		dst_hold(dst);
		lopt->synack_dst = dst;
		lopt->synack_key = key;
		lopt->synack_fl4 = *fl4;
	}
	return dst;
}

// The SYN-ACK's route that the listener has not kept, or a request's that it may not keep.
extern "C" struct dst_entry *inet_csk_route_synack_slow(struct sock *sk, struct flowi4 *fl4,
							 const struct request_sock *req)
{
	struct listen_sock *lopt = inet_csk(sk)->icsk_accept_queue.listen_opt;
	const struct ip_options_rcu *opt = tcp_rsk(req)->opt;

	if (!lopt || opt || inet_csk_ports_may_route(sk, req->__req_common.skc_net))
		return inet_csk_route_flow(sk, fl4, req, opt);
	return inet_csk_route_synack_lookup(sk, fl4, req, lopt);
}

struct dst_entry *inet_csk_route_synack(struct sock *sk, struct flowi4 *fl4,
					const struct request_sock *req)
{
	return __inet_csk_route_synack(sk, fl4, req);
}
EXPORT_SYMBOL_GPL(inet_csk_route_synack);

struct dst_entry *inet_csk_route_req(struct sock *sk, struct flowi4 *fl4,
				     const struct request_sock *req)
{
	return inet_csk_route_flow(sk, fl4, req, tcp_rsk(req)->opt);
}
EXPORT_SYMBOL_GPL(inet_csk_route_req);

void inet_csk_keep_synack_route(struct sock *sk, struct request_sock *req, struct dst_entry *dst,
				const struct flowi4 *fl4)
{
	__inet_csk_keep_synack_route(sk, req, dst, fl4);
}
EXPORT_SYMBOL_GPL(inet_csk_keep_synack_route);

// Everything else the child's flow is built from belongs to the request and cannot have
// changed since its SYN-ACK; a route still valid is then what a lookup would find, as the
// route an established socket holds is.
struct dst_entry *inet_csk_route_child_sock(struct sock *sk, struct sock *newsk,
					    const struct request_sock *req)
{
	const struct tcp_request_sock *treq = tcp_rsk(req);
	struct inet_sock *newinet = inet_sk(newsk);
	struct dst_entry *dst = treq->synack_dst;

	if (dst && treq->synack_tos == inet_csk_conn_tos(sk) &&
	    treq->synack_flowi_flags == inet_csk_flowi_flags(sk) && ipv4_dst_valid(dst)) {
		dst_hold(dst);
		newinet->cork.fl.u.ip4 = treq->synack_fl4;
		return dst;
	}
	rcu_read_lock();
	dst = inet_csk_route_flow(sk, &newinet->cork.fl.u.ip4, req,
				  rcu_dereference(newinet->inet_opt));
	rcu_read_unlock();
	return dst;
}
EXPORT_SYMBOL_GPL(inet_csk_route_child_sock);

static struct dst_entry *inet_csk_rebuild_route(struct sock *sk, struct flowi *fl)
{
	const struct inet_sock *inet = inet_sk(sk);
	const struct ip_options_rcu *inet_opt;
	__be32 daddr = inet->inet_daddr;
	struct flowi4 *fl4 = &fl->u.ip4;
	struct rtable *rt;

	rcu_read_lock();
	inet_opt = rcu_dereference(inet->inet_opt);
	if (inet_opt && inet_opt->opt.srr)
		daddr = inet_opt->opt.faddr;
	flowi4_init_output(fl4, sk->sk_bound_dev_if, sk->sk_mark, inet_csk_conn_tos(sk),
			   RT_SCOPE_UNIVERSE, (u8)sk->sk_protocol, inet_csk_flowi_flags(sk), daddr,
			   inet->inet_saddr, inet->inet_dport, inet->inet_sport);
	rt = ip_route_output_flow(sock_net(sk), fl4, sk);
	if (IS_ERR(rt))
		rt = nullptr;
	if (rt)
		sk_setup_caps(sk, &rt->dst);
	rcu_read_unlock();
	return rt ? &rt->dst : nullptr;
}

struct dst_entry *inet_csk_update_pmtu(struct sock *sk, u32 mtu)
{
	struct dst_entry *dst = __sk_dst_check(sk, 0);
	struct inet_sock *inet = inet_sk(sk);

	if (!dst) {
		dst = inet_csk_rebuild_route(sk, &inet->cork.fl);
		if (!dst)
			goto out;
	}
	dst->ops->update_pmtu(dst, sk, nullptr, mtu);

	// The update may have made the cached route obsolete.
	dst = __sk_dst_check(sk, 0);
	if (!dst)
		dst = inet_csk_rebuild_route(sk, &inet->cork.fl);
out:
	return dst;
}
EXPORT_SYMBOL_GPL(inet_csk_update_pmtu);

// ---- children -----------------------------------------------------------------------------

// The fields only: the padding that puts the accept queue, and in it its lock, on cache lines of
// their own is left as it is, since nothing reads it. So are the two transmit timers, which the
// protocol's init, the first thing to run on the new sock after sock_init_data, sets up whole
// (every field a timer reads before it is armed), as a child's are after the clone.
// The runs cleared are of whole words at word offsets in an object the slab aligns to a word:
// the string instruction in line, without the first and last words stored on their own and the
// alignment and count worked out at run time that the general expansion makes for any pointer.
static __always_inline void inet_csk_clear_words(char *p, size_t from, size_t len)
{
	void *to = p + from;
	size_t words = len / sizeof(u32);

	asm volatile("rep stosl" : "+D"(to), "+c"(words) : "a"(0) : "memory");
}

// What IPv4's TCP sock leaves as the allocator gave it, at its part's start and end: the SACK
// blocks, read only as far as the cleared counts say, the metrics entry's namespace and
// generation, read only with the cleared entry, and what tcp_v4_init_sock, which the socket's
// creation runs right after, writes whole before anything reads it.
static_assert(offsetof(struct tcp_sock, duplicate_sack) == sizeof(struct inet_connection_sock) &&
	      offsetof(struct tcp_sock, selective_acks) ==
		      offsetof(struct tcp_sock, duplicate_sack) + sizeof(struct tcp_sack_block) &&
	      offsetof(struct tcp_sock, tcpm_start_net) ==
		      offsetof(struct tcp_sock, selective_acks) + 4 * sizeof(struct tcp_sack_block) &&
	      offsetof(struct tcp_sock, tcpm_start_gen) ==
		      offsetof(struct tcp_sock, tcpm_start_net) + sizeof(void *) &&
	      offsetof(struct tcp_sock, tsq_node) ==
		      offsetof(struct tcp_sock, tcpm_start_gen) + sizeof(u32) &&
	      offsetof(struct tcp_sock, mdev_us) ==
		      offsetof(struct tcp_sock, tsq_node) + sizeof(struct list_head) &&
	      offsetof(struct tcp_sock, snd_ssthresh) ==
		      offsetof(struct tcp_sock, mdev_us) + sizeof(u32) &&
	      offsetof(struct tcp_sock, snd_cwnd) ==
		      offsetof(struct tcp_sock, snd_ssthresh) + sizeof(u32) &&
	      offsetof(struct tcp_sock, fastopen_rsk) ==
		      offsetof(struct tcp_sock, snd_cwnd) + sizeof(u32));
static_assert(offsetof(struct tcp_sock, af_specific) ==
		      offsetof(struct tcp_sock, mtu_probe) + 2 * sizeof(u32) &&
	      offsetof(struct tcp_sock, mss_cache) ==
		      offsetof(struct tcp_sock, af_specific) + sizeof(void *) &&
	      offsetof(struct tcp_sock, reordering) ==
		      offsetof(struct tcp_sock, mss_cache) + sizeof(u32) &&
	      offsetof(struct tcp_sock, snd_cwnd_clamp) ==
		      offsetof(struct tcp_sock, reordering) + sizeof(u32) &&
	      sizeof(struct tcp_sock) == ALIGN(offsetof(struct tcp_sock, snd_cwnd_clamp) + sizeof(u32),
					       alignof(struct tcp_sock)));
// And the sock's own run at its end that sk_alloc and sock_init_data write whole.
static_assert(sizeof(struct sock) - offsetof(struct sock, sk_ll_usec) ==
	      5 * sizeof(int) + sizeof(void *) + sizeof(gfp_t) + 2 * sizeof(u32) +
		      2 * sizeof(long) + sizeof(ktime_t) + sizeof(s32) + sizeof(void *) +
		      5 * sizeof(void (*)(void)));
static_assert(offsetof(struct sock, sk_destruct) + sizeof(void *) == sizeof(struct sock));
static constexpr size_t SK4_CLEAR_KEPT = offsetof(struct sock, sk_ll_usec);
static constexpr size_t TCP4_CLEAR_HEAD = offsetof(struct tcp_sock, duplicate_sack);
static constexpr size_t TCP4_CLEAR_FROM = offsetof(struct tcp_sock, fastopen_rsk);
static constexpr size_t TCP4_CLEAR_END = offsetof(struct tcp_sock, mtu_probe);

// `inet_end`: where the clear of the inet part stops; `tcp4`: the sock is IPv4's TCP sock, of
// its size, whose runs its creation writes are left too.
template <bool tcp4>
static __always_inline void __inet_csk_clear_sk(struct sock *sk, int size, size_t inet_end)
{
	constexpr size_t next = offsetof(struct sock, sk_node.next);
	constexpr size_t queue = offsetof(struct inet_connection_sock, icsk_accept_queue);
	constexpr size_t lock = queue + offsetof(struct request_sock_queue, syn_wait_lock);
	constexpr size_t bind = offsetof(struct inet_connection_sock, icsk_bind_hash);
	constexpr size_t rest = INET_CSK_CLONE_HOLE_END;
	char *p = (char *)sk;

	static_assert(next + sizeof(void *) <= INET_CSK_CLONE_CORK_HOLE);
	static_assert(next % sizeof(u32) == 0 && INET_CSK_CLONE_HOLE % sizeof(u32) == 0 &&
		      INET_CSK_CLONE_CORK_HOLE % sizeof(u32) == 0 && rest % sizeof(u32) == 0 &&
		      sizeof(struct tcp_sock) % sizeof(u32) == 0);
	static_assert(SK4_CLEAR_KEPT % sizeof(u32) == 0 && sizeof(struct sock) % sizeof(u32) == 0 &&
		      TCP4_CLEAR_FROM % sizeof(u32) == 0 && TCP4_CLEAR_END % sizeof(u32) == 0);
	inet_csk_clear_words(p, 0, next);
	if (tcp4) {
		inet_csk_clear_words(p, next + sizeof(void *), SK4_CLEAR_KEPT - next - sizeof(void *));
		inet_csk_clear_words(p, sizeof(struct sock), inet_end - sizeof(struct sock));
	} else {
		inet_csk_clear_words(p, next + sizeof(void *), inet_end - next - sizeof(void *));
	}
	inet_csk_clear_accept_queue((struct request_sock_queue *)(p + queue));
	static_assert(lock + sizeof(spinlock_t) <= bind);
	inet_csk(sk)->icsk_bind_hash = nullptr;
	// IPv4's sock, which most connections are, has its size known here: the fill goes in
	// line, without the call to the general routine for the same string instruction.
	if (tcp4) {
		inet_csk_clear_words(p, rest, TCP4_CLEAR_HEAD - rest);
		inet_csk_clear_words(p, TCP4_CLEAR_FROM, TCP4_CLEAR_END - TCP4_CLEAR_FROM);
	} else if ((size_t)size == sizeof(struct tcp_sock)) {
		inet_csk_clear_words(p, rest, sizeof(struct tcp_sock) - rest);
	} else {
		memset(p + rest, 0, (size_t)size - rest);
	}
}

void inet_csk_clear_sk(struct sock *sk, int size)
{
	__inet_csk_clear_sk<false>(sk, size, INET_CSK_CLONE_HOLE);
}
EXPORT_SYMBOL_GPL(inet_csk_clear_sk);

// A sock of another size than TCP's over IPv4 (none is made with this clear), cleared whole but
// for the cork.
static noinline void inet_csk_clear_sk4_other(struct sock *sk, int size)
{
	__inet_csk_clear_sk<false>(sk, size, INET_CSK_CLONE_CORK_HOLE);
}

void inet_csk_clear_sk4(struct sock *sk, int size)
{
	if (likely((size_t)size == sizeof(struct tcp_sock)))
		__inet_csk_clear_sk<true>(sk, size, INET_CSK_CLONE_CORK_HOLE);
	else
		inet_csk_clear_sk4_other(sk, size);
}
EXPORT_SYMBOL_GPL(inet_csk_clear_sk4);

struct sock *inet_csk_clone_lock(const struct sock *sk, const struct request_sock *req,
				 const gfp_t priority)
{
	return __inet_csk_clone_lock(sk, req, priority, 0, 0);
}
EXPORT_SYMBOL_GPL(inet_csk_clone_lock);

struct sock *inet_csk_clone_lock_own(const struct sock *sk, const struct request_sock *req,
				     const gfp_t priority, size_t own, size_t own_len)
{
	return __inet_csk_clone_lock(sk, req, priority, own, own_len);
}
EXPORT_SYMBOL_GPL(inet_csk_clone_lock_own);


// ---- timers and end of life -----------------------------------------------------------------

void inet_csk_init_xmit_timers(struct sock *sk, void (*retransmit_handler)(unsigned long),
			       void (*delack_handler)(unsigned long),
			       void (*keepalive_handler)(unsigned long))
{
	__inet_csk_init_xmit_timers(sk, retransmit_handler, delack_handler, keepalive_handler);
}
EXPORT_SYMBOL(inet_csk_init_xmit_timers);

void __inet_csk_stop_xmit_timers(struct sock *sk)
{
	__inet_csk_stop_xmit_timers_inline(sk);
}
EXPORT_SYMBOL(__inet_csk_stop_xmit_timers);

void inet_csk_delete_keepalive_timer(struct sock *sk)
{
	sk_stop_timer(sk, &sk->sk_timer);
}
EXPORT_SYMBOL(inet_csk_delete_keepalive_timer);

notrace void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long len)
{
	sk_reset_timer(sk, &sk->sk_timer, jiffies + len);
}
EXPORT_SYMBOL(inet_csk_reset_keepalive_timer);

// For a child that fails before it was ever visible: it is locked and holds one reference.
void inet_csk_prepare_forced_close(struct sock *sk)
{
	bh_unlock_sock(sk);
	sock_put(sk);

	// The child is then destroyed like an orphan; without a port it expects no bucket.
	sock_set_flag(sk, SOCK_DEAD);
	inet_orphan_count_add(sk, 1);
	inet_sk(sk)->inet_num = 0;
}
EXPORT_SYMBOL(inet_csk_prepare_forced_close);

void inet_csk_destroy_sock(struct sock *sk)
{
	__inet_csk_destroy_sock(sk);
}
EXPORT_SYMBOL(inet_csk_destroy_sock);
