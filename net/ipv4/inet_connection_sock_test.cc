// Connection socks: entering the listening state (SYN table size, port conflicts), accept in
// its blocking, non-blocking and failing forms, teardown of a listener with children waiting,
// the request timer's SYN-ACK retries and expiry (also with TCP_DEFER_ACCEPT), finding and
// dropping requests, routing the reply to a request, and cloning a child.
#include "tcp_conn_tables_fixture.h"
#include "ip_sock_fixture.h"
#include "sock_clear_fixture.h"
#include <net/dst.h>
#include <net/request_sock.h>
#include <net/tcp.h>
#include <net/route.h>
#include <norvo/fcntl.h>
#include <norvo/sched.h>
#include <norvo/jiffies.h>
#include <norvo/jhash.h>
#include <norvo/timer.h>
#include <norvo/wait.h>
#include <norvo/net.h>
#include <norvo/ktest_task.h>
#include <norvo/delay.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <net/inet_common.h>

static constexpr __be32 L1 = CTAB_IP4(10, 0, 0, 1);
static constexpr __be32 R1 = CTAB_IP4(192, 168, 1, 1);

// What the request operations saw.
static struct {
	int rtx; // SYN-ACKs resent
	unsigned long rtx_at[8];
	int timeouts;
	unsigned long timeout_at[8];
	int freed;
} rq;

static int rq_rtx_syn_ack(struct sock *, struct request_sock *)
{
	if (rq.rtx < 8)
		rq.rtx_at[rq.rtx] = jiffies;
	rq.rtx++;
	return 0;
}

static void rq_syn_ack_timeout(const struct request_sock *)
{
	if (rq.timeouts < 8)
		rq.timeout_at[rq.timeouts] = jiffies;
	rq.timeouts++;
}

static void rq_destructor(struct request_sock *)
{
	rq.freed++;
}

static struct request_sock_ops rq_ops = {
	.family = AF_INET,
	.obj_size = sizeof(struct tcp_request_sock),
	.slab = nullptr,
	.slab_name = nullptr,
	.rtx_syn_ack = rq_rtx_syn_ack,
	.send_ack = nullptr,
	.send_reset = nullptr,
	.destructor = rq_destructor,
	.syn_ack_timeout = rq_syn_ack_timeout,
};

static bool rq_up(struct ktest *t)
{
	rq = {};
	rq_ops.slab = kmem_cache_create("tcon_reqsk", sizeof(struct tcp_request_sock), 0, 0,
					nullptr);
	CTAB_UP_CHECK(t, rq_ops.slab != nullptr);
	return ctab_up(t);
}

static void rq_down(struct ktest *t)
{
	ctab_down(t);
	kmem_cache_destroy(rq_ops.slab);
	rq_ops.slab = nullptr;
}

static struct request_sock *rq_new(struct ktest *t, struct sock *listener, __be32 raddr,
				   u16 rport)
{
	struct request_sock *req = reqsk_alloc(&rq_ops, listener);

	KTEST_EXPECT(t, req != nullptr);
	if (!req)
		return nullptr;
	memset(&req->__req_common, 0, sizeof(req->__req_common));
	req->__req_common.skc_daddr = raddr;
	req->__req_common.skc_dport = htons(rport);
	req->__req_common.skc_rcv_saddr = L1;
	req->__req_common.skc_num = inet_sk(listener)->inet_num;
	req->__req_common.skc_state = TCP_NEW_SYN_RECV;
	req->__req_common.skc_net = &init_net;
	req->__req_common.skc_family = AF_INET;
	tcp_rsk(req)->tfo_listener = false;
	tcp_rsk(req)->acked = 0;
	tcp_rsk(req)->ir_mark = 0;
	tcp_rsk(req)->ir_iif = 0;
	tcp_rsk(req)->opt = nullptr;
	tcp_rsk(req)->synack_dst = nullptr;
	return req;
}

// A listener on L1:port with a wait queue of its own (no socket file is attached).
static struct sock *tx_listener(struct ktest *t, unsigned short port, int backlog)
{
	struct sock *sk = ctab_sock(t, { .laddr = L1 });

	if (!sk)
		return nullptr;
	struct socket_wq *wq = (struct socket_wq *)kzalloc(sizeof(*wq), GFP_KERNEL);
	KTEST_EXPECT(t, wq != nullptr);
	if (!wq)
		return sk;
	init_waitqueue_head(&wq->wait);
	sk->sk_wq = wq;
	inet_sk(sk)->inet_num = port;
	KTEST_EXPECT_EQ(t, inet_csk_listen_start(sk, backlog), 0);
	sk->sk_max_ack_backlog = (u32)backlog;
	return sk;
}

static void tx_listener_close(struct sock *sk)
{
	struct socket_wq *wq = sk->sk_wq;

	lock_sock(sk);
	inet_csk_listen_stop(sk);
	release_sock(sk);
	ctab_release(sk);
	kfree(wq);
}

// Listening: the SYN table size follows the backlog, the port is taken and the sock is found
// by the listener lookup; a second listener on the same address and port gets -EADDRINUSE and
// stays closed and unhashed.
static void listen_start(struct ktest *t)
{
	static const struct {
		int backlog;
		int max_syn_backlog;
		u32 entries;
	} sizes[] = { { 0, 256, 16 }, { 128, 256, 256 }, { 1000, 256, 512 }, { 5, 4, 16 } };

	KTEST_ASSERT(t, rq_up(t));
	int saved = sysctl_max_syn_backlog;
	for (const auto &c : sizes) {
		sysctl_max_syn_backlog = c.max_syn_backlog;
		struct sock *sk = tx_listener(t, 9000, c.backlog);
		sysctl_max_syn_backlog = saved;
		KTEST_ASSERT(t, sk && sk->sk_state == TCP_LISTEN);
		struct listen_sock *lopt = inet_csk(sk)->icsk_accept_queue.listen_opt;
		KTEST_ASSERT(t, lopt);
		KTEST_EXPECT_MSG(t, lopt->nr_table_entries == c.entries,
				 "backlog %d, max %d: %u entries, want %u", c.backlog,
				 c.max_syn_backlog, lopt->nr_table_entries, c.entries);
		KTEST_EXPECT_EQ(t, inet_sk(sk)->inet_sport, htons(9000));
		KTEST_EXPECT(t, inet_csk(sk)->icsk_bind_hash != nullptr);
		struct sock *found = __inet_lookup_listener(&init_net, &ctab_t->hinfo, R1, htons(1),
							    L1, 9000, 0);
		KTEST_EXPECT(t, found == sk);
		if (found)
			sock_put(found);
		tx_listener_close(sk);
	}
	sysctl_max_syn_backlog = saved;

	struct sock *a = tx_listener(t, 9001, 8);
	struct sock *b = ctab_sock(t, { .laddr = L1 });
	KTEST_ASSERT(t, a && b);
	inet_sk(b)->inet_num = 9001;
	KTEST_EXPECT_EQ(t, inet_csk_listen_start(b, 8), -EADDRINUSE);
	KTEST_EXPECT_EQ(t, b->sk_state, TCP_CLOSE);
	KTEST_EXPECT(t, sk_unhashed(b) && !inet_csk(b)->icsk_bind_hash);
	KTEST_EXPECT(t, inet_csk(b)->icsk_accept_queue.listen_opt == nullptr);
	ctab_release(b);
	tx_listener_close(a);
	rq_down(t);
}

static void tx_close_listener_timer(unsigned long data)
{
	struct sock *sk = (struct sock *)data;

	sk->sk_state = TCP_CLOSE;
	wake_up_interruptible_all(sk_sleep(sk));
}

// Accept: children in arrival order; -EAGAIN without waiting or when the wait times out;
// -EINVAL on a sock that does not listen or stops listening during the wait.
static void accept(struct ktest *t)
{
	KTEST_ASSERT(t, rq_up(t));
	struct sock *sk = tx_listener(t, 9002, 8);
	KTEST_ASSERT(t, sk && sk->sk_wq);
	int err = 0;

	KTEST_EXPECT(t, inet_csk_accept(sk, O_NONBLOCK, &err) == nullptr);
	KTEST_EXPECT_EQ(t, err, -EAGAIN);

	sk->sk_rcvtimeo = 3;
	unsigned long start = jiffies;
	err = 0;
	KTEST_EXPECT(t, inet_csk_accept(sk, 0, &err) == nullptr);
	KTEST_EXPECT_EQ(t, err, -EAGAIN);
	KTEST_EXPECT_GE(t, (long)(jiffies - start), 3);

	struct sock *child[2];
	for (int i = 0; i < 2; i++) {
		struct request_sock *req = rq_new(t, sk, R1, (u16)(1000 + i));
		child[i] = ctab_sock(t, { .laddr = L1, .raddr = R1 });
		KTEST_ASSERT(t, req && child[i]);
		atomic_set(&req->rsk_refcnt, 1);
		lock_sock(sk);
		reqsk_queue_add(&inet_csk(sk)->icsk_accept_queue, req, sk, child[i]);
		release_sock(sk);
	}
	KTEST_EXPECT_EQ(t, sk->sk_ack_backlog, 2);
	for (int i = 0; i < 2; i++) {
		err = 0;
		struct sock *got = inet_csk_accept(sk, O_NONBLOCK, &err);
		KTEST_EXPECT_MSG(t, got == child[i], "accept %d: %p, want %p (err %d)", i, got,
				 child[i], err);
		KTEST_EXPECT_EQ(t, rq.freed, i + 1);
	}
	KTEST_EXPECT_EQ(t, sk->sk_ack_backlog, 0);
	for (int i = 0; i < 2; i++)
		ctab_release(child[i]);

	// Closed while a blocking accept waits.
	struct timer_list closer;
	setup_timer(&closer, tx_close_listener_timer, (unsigned long)sk);
	sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT;
	mod_timer(&closer, jiffies + 5);
	err = 0;
	KTEST_EXPECT(t, inet_csk_accept(sk, 0, &err) == nullptr);
	KTEST_EXPECT_EQ(t, err, -EINVAL);
	del_timer_sync(&closer);

	// Not listening at all.
	err = 0;
	KTEST_EXPECT(t, inet_csk_accept(sk, O_NONBLOCK, &err) == nullptr);
	KTEST_EXPECT_EQ(t, err, -EINVAL);

	sk->sk_state = TCP_LISTEN;
	tx_listener_close(sk);
	rq_down(t);
}

// A task that owns a sock's lock for a while and then lets go.
struct tx_holder {
	struct sock *sk;
	struct completion held;
};

static int tx_hold_thread(void *data)
{
	struct tx_holder *h = (struct tx_holder *)data;

	lock_sock(h->sk);
	complete(&h->held);
	msleep(20);
	release_sock(h->sk);
	ktest_sleep_until_stopped();
	return 0;
}

// The inet layer's accept of a queued connection grafts the child to the new socket and leaves
// both socks' locks free and bottom halves as it found them, also where another task owns the
// listener or the child at the accept, which then waits for that owner.
static void inet_accept_grafts_child(struct ktest *t)
{
	static const struct {
		const char *name;
		bool listener_owned;
		bool child_owned;
	} cases[] = {
		{ "nothing owned", false, false },
		{ "listener owned", true, false },
		{ "child owned", false, true },
	};

	KTEST_ASSERT(t, rq_up(t));
	for (const auto &c : cases) {
		struct sock *sk = tx_listener(t, 9003, 8);
		KTEST_ASSERT(t, sk && sk->sk_wq);
		struct request_sock *req = rq_new(t, sk, R1, 1000);
		struct sock *child = ctab_sock(t, { .laddr = L1, .raddr = R1 });
		struct socket *lsock = sock_alloc(), *newsock = sock_alloc();
		KTEST_ASSERT(t, req && child && lsock && newsock);
		lsock->sk = sk;
		atomic_set(&req->rsk_refcnt, 1);
		lock_sock(sk);
		reqsk_queue_add(&inet_csk(sk)->icsk_accept_queue, req, sk, child);
		release_sock(sk);

		struct tx_holder h;
		struct task_struct *k = nullptr;
		if (c.listener_owned || c.child_owned) {
			h.sk = c.listener_owned ? sk : child;
			init_completion(&h.held);
			k = kthread_run(tx_hold_thread, &h, "tx-hold");
			KTEST_ASSERT(t, !IS_ERR(k));
			wait_for_completion(&h.held);
		}
		const int freed = rq.freed, pc = preempt_count();
		const int err = inet_accept(lsock, newsock, O_NONBLOCK);

		KTEST_EXPECT_MSG(t, err == 0, "%s: accept %d", c.name, err);
		KTEST_EXPECT_MSG(t, preempt_count() == pc, "%s: preempt count %d, was %d", c.name,
				 preempt_count(), pc);
		KTEST_EXPECT_MSG(t, newsock->sk == child && child->sk_socket == newsock &&
					    child->sk_wq == newsock->wq,
				 "%s: child not grafted", c.name);
		KTEST_EXPECT_EQ(t, newsock->state, SS_CONNECTED);
		KTEST_EXPECT_EQ(t, rq.freed, freed + 1);
		KTEST_EXPECT_EQ(t, sk->sk_ack_backlog, 0);
		struct sock *const locked[] = { sk, child };
		for (struct sock *s : locked)
			KTEST_EXPECT_MSG(t, !sock_owned_by_user(s) && !spin_is_locked(&s->sk_lock.slock),
					 "%s: the %s's lock is left held", c.name,
					 s == sk ? "listener" : "child");
		if (k)
			kthread_stop(k);

		newsock->sk = nullptr;
		child->sk_socket = nullptr;
		child->sk_wq = nullptr;
		sock_release(newsock);
		lsock->sk = nullptr;
		sock_release(lsock);
		ctab_release(child);
		tx_listener_close(sk);
	}
	rq_down(t);
}

// Stopping a listener disconnects, orphans and destroys the children nobody accepted.
static void listen_stop_children(struct ktest *t)
{
	KTEST_ASSERT(t, rq_up(t));
	struct sock *sk = tx_listener(t, 9003, 8);
	KTEST_ASSERT(t, sk);
	for (int i = 0; i < 2; i++) {
		struct request_sock *req = rq_new(t, sk, R1, (u16)(2000 + i));
		struct sock *child = ctab_sock(t, { .laddr = L1, .raddr = R1 });
		KTEST_ASSERT(t, req && child);
		child->sk_state = TCP_ESTABLISHED;
		atomic_set(&req->rsk_refcnt, 1);
		lock_sock(sk);
		reqsk_queue_add(&inet_csk(sk)->icsk_accept_queue, req, sk, child);
		release_sock(sk);
	}
	tx_listener_close(sk);
	KTEST_EXPECT_EQ(t, ctab_calls.disconnected, 2);
	KTEST_EXPECT_EQ(t, ctab_calls.destroyed, 2);
	KTEST_EXPECT_EQ(t, rq.freed, 2);
	rq_down(t);
}

// The request timer: SYN-ACKs resent with doubling time-outs from 1 s until the retries are
// used up, then the request goes. With TCP_DEFER_ACCEPT an acked request is resent only near
// the end of the deferral and lives until the larger of the two limits.
static void request_timer(struct ktest *t)
{
	static const struct {
		const char *what;
		u8 syn_retries;
		u8 defer;
		bool acked;
		int old_fill; // other requests that already timed out, filling the table
		int rtx;
		unsigned long rtx_at[3]; // seconds after the request was added
		unsigned long gone_at;
	} cases[] = {
		{ "two retries", 2, 0, false, 0, 2, { 1, 3 }, 7 },
		{ "deferred accept, acked", 2, 3, true, 0, 1, { 7 }, 15 },
		{ "deferred accept, not acked", 2, 3, false, 0, 2, { 1, 3 }, 7 },
		// Half of the 16 chains' worth of requests, none young: the default 5 retries
		// shrink to 2.
		{ "half-full table of old requests", 0, 0, false, 7, 2, { 1, 3 }, 7 },
	};

	KTEST_ASSERT(t, rq_up(t));
	for (const auto &c : cases) {
		rq = {};
		struct sock *sk = tx_listener(t, 9004, 8);
		KTEST_ASSERT(t, sk);
		inet_csk(sk)->icsk_syn_retries = c.syn_retries;
		inet_csk(sk)->icsk_accept_queue.rskq_defer_accept = c.defer;
		struct request_sock *req = rq_new(t, sk, R1, 3000);
		KTEST_ASSERT(t, req);
		tcp_rsk(req)->acked = c.acked;

		struct listen_sock *lopt = inet_csk(sk)->icsk_accept_queue.listen_opt;
		lock_sock(sk);
		for (int i = 0; i < c.old_fill; i++) {
			struct request_sock *filler = rq_new(t, sk, R1, (u16)(3100 + i));

			if (filler)
				inet_csk_reqsk_queue_hash_add(sk, filler, 100 * HZ);
		}
		// Counted as having timed out once already.
		atomic_add(c.old_fill, &lopt->young_dec);
		unsigned long start = jiffies;
		inet_csk_reqsk_queue_hash_add(sk, req, HZ);
		release_sock(sk);
		KTEST_EXPECT_EQ(t, reqsk_queue_len(&inet_csk(sk)->icsk_accept_queue), c.old_fill + 1);

		schedule_timeout_uninterruptible((long)(c.gone_at * HZ + HZ / 2));
		KTEST_EXPECT_MSG(t, rq.rtx == c.rtx, "%s: %d resends, want %d", c.what, rq.rtx,
				 c.rtx);
		for (int i = 0; i < c.rtx && i < rq.rtx; i++) {
			long off = (long)(rq.rtx_at[i] - start) - (long)(c.rtx_at[i] * HZ);
			KTEST_EXPECT_MSG(t, off >= 0 && off <= 4, "%s: resend %d at %ld ticks", c.what,
					 i, (long)(rq.rtx_at[i] - start));
		}
		KTEST_EXPECT_EQ(t, rq.freed, 1);
		KTEST_EXPECT_EQ(t, rq.timeouts, c.rtx + 1 + (c.defer && c.acked ? 2 : 0));
		long last = rq.timeouts ? (long)(rq.timeout_at[rq.timeouts - 1] - start) : -1;
		KTEST_EXPECT_MSG(t, last >= (long)(c.gone_at * HZ) && last <= (long)(c.gone_at * HZ) + 4,
				 "%s: removed at %ld ticks", c.what, last);
		KTEST_EXPECT_EQ(t, reqsk_queue_len(&inet_csk(sk)->icsk_accept_queue), c.old_fill);
		KTEST_EXPECT_EQ(t, reqsk_queue_len_young(&inet_csk(sk)->icsk_accept_queue), 0);
		tx_listener_close(sk);
		KTEST_EXPECT_EQ(t, rq.freed, c.old_fill + 1);
	}
	rq_down(t);
}

// A request is found by its peer and local address, with a reference; a drop unlinks it, stops
// its timer and frees it once the finder lets go.
static void search_and_drop(struct ktest *t)
{
	KTEST_ASSERT(t, rq_up(t));
	struct sock *sk = tx_listener(t, 9005, 8);
	KTEST_ASSERT(t, sk);
	struct request_sock *req = rq_new(t, sk, R1, 4000);
	KTEST_ASSERT(t, req);
	lock_sock(sk);
	inet_csk_reqsk_queue_hash_add(sk, req, 10 * HZ);
	release_sock(sk);

	static const struct {
		u16 rport;
		__be32 raddr;
		__be32 laddr;
		bool found;
	} cases[] = {
		{ 4000, R1, L1, true },
		{ 4001, R1, L1, false },
		{ 4000, CTAB_IP4(192, 168, 1, 9), L1, false },
		{ 4000, R1, CTAB_IP4(10, 0, 0, 9), false },
	};
	for (const auto &c : cases) {
		struct request_sock *got = inet_csk_search_req(sk, htons(c.rport), c.raddr, c.laddr);

		KTEST_EXPECT_EQ(t, got == req, c.found);
		if (got) {
			KTEST_EXPECT_EQ(t, atomic_read(&got->rsk_refcnt), 3);
			reqsk_put(got);
		}
	}
	// A second request outlives the first one's drop: the count the search trusts falls by
	// one, not to nothing.
	struct request_sock *other = rq_new(t, sk, R1, 4002);
	KTEST_ASSERT(t, other);
	lock_sock(sk);
	inet_csk_reqsk_queue_hash_add(sk, other, 10 * HZ);
	release_sock(sk);
	struct request_sock *held = inet_csk_search_req(sk, htons(4000), R1, L1);
	KTEST_ASSERT(t, held == req);
	inet_csk_reqsk_queue_drop(sk, req);
	KTEST_EXPECT(t, !timer_pending(&req->rsk_timer));
	KTEST_EXPECT_EQ(t, reqsk_queue_len(&inet_csk(sk)->icsk_accept_queue), 1);
	KTEST_EXPECT(t, inet_csk_search_req(sk, htons(4000), R1, L1) == nullptr);
	struct request_sock *still = inet_csk_search_req(sk, htons(4002), R1, L1);
	KTEST_EXPECT(t, still == other);
	if (still)
		reqsk_put(still);
	inet_csk_reqsk_queue_drop(sk, other);
	KTEST_EXPECT_EQ(t, reqsk_queue_len(&inet_csk(sk)->icsk_accept_queue), 0);
	KTEST_EXPECT(t, inet_csk_search_req(sk, htons(4002), R1, L1) == nullptr);
	KTEST_EXPECT_EQ(t, rq.freed, 1);
	reqsk_put(held);
	KTEST_EXPECT_EQ(t, rq.freed, 2);
	tx_listener_close(sk);
	rq_down(t);
}

// Requests are found by their own pairs whichever was added last and whichever left the table
// since, the last one's included; each lies on the chain of its peer's address and port.
static void search_after_adds_and_drops(struct ktest *t)
{
	KTEST_ASSERT(t, rq_up(t));
	struct sock *sk = tx_listener(t, 9010, 8);
	KTEST_ASSERT(t, sk);
	const struct listen_sock *lopt = inet_csk(sk)->icsk_accept_queue.listen_opt;
	const __be32 r2 = CTAB_IP4(192, 168, 1, 2);
	static constexpr int N = 4;
	// Pairs that differ from one another in the address or in the port only.
	const struct {
		__be32 raddr;
		u16 rport;
	} pairs[N] = { { R1, 4100 }, { R1, 4101 }, { r2, 4100 }, { r2, 4101 } };
	struct request_sock *reqs[N] = {};
	bool in[N] = {};

	// Each step adds or drops one request, then every pair is looked for.
	static const struct {
		const char *what;
		int add, drop;
	} steps[] = {
		{ "first added", 0, -1 },   { "second added", 1, -1 }, { "third added", 2, -1 },
		{ "last dropped", -1, 2 },  { "fourth added", 3, -1 }, { "oldest dropped", -1, 0 },
		{ "third again", 2, -1 },   { "middle dropped", -1, 3 }, { "last dropped again", -1, 2 },
		{ "first again", 0, -1 },
	};
	for (const auto &st : steps) {
		if (st.add >= 0) {
			reqs[st.add] = rq_new(t, sk, pairs[st.add].raddr, pairs[st.add].rport);
			KTEST_ASSERT(t, reqs[st.add]);
			lock_sock(sk);
			inet_csk_reqsk_queue_hash_add(sk, reqs[st.add], 10 * HZ);
			release_sock(sk);
			in[st.add] = true;
			KTEST_EXPECT_MSG(t, reqs[st.add]->rsk_hash ==
						    (jhash_2words((u32)pairs[st.add].raddr,
								  (u32)htons(pairs[st.add].rport),
								  lopt->hash_rnd) &
						     (lopt->nr_table_entries - 1)),
					 "%s: chain", st.what);
		} else {
			inet_csk_reqsk_queue_drop(sk, reqs[st.drop]);
			in[st.drop] = false;
		}
		for (int i = 0; i < N; i++) {
			struct request_sock *got =
				inet_csk_search_req(sk, htons(pairs[i].rport), pairs[i].raddr, L1);

			KTEST_EXPECT_MSG(t, got == (in[i] ? reqs[i] : nullptr), "%s: pair %d found %p",
					 st.what, i, got);
			if (got)
				reqsk_put(got);
		}
	}
	for (int i = 0; i < N; i++)
		if (in[i])
			inet_csk_reqsk_queue_drop(sk, reqs[i]);
	tx_listener_close(sk);
	rq_down(t);
}

static u64 rq_outnoroutes(void)
{
	return snmp_fold_field64(init_net.mib.ip_statistics, IPSTATS_MIB_OUTNOROUTES,
				 offsetof(struct ipstats_mib, syncp));
}

// A request from 127.0.0.1:rport to the listener's loopback address, holding one reference.
static struct request_sock *rq_loopback(struct ktest *t, struct sock *listener, u16 rport)
{
	struct request_sock *req = rq_new(t, listener, IPSK_LO, rport);

	if (req) {
		atomic_set(&req->rsk_refcnt, 1);
		req->__req_common.skc_rcv_saddr = IPSK_LO;
	}
	return req;
}

// The reply to a SYN is routed back to its sender, between the request's addresses and ports;
// a sender that nothing routes to gets no route, and the miss is counted.
static void route_req(struct ktest *t)
{
	lo_guard lo;

	KTEST_ASSERT(t, rq_up(t));
	struct sock *sk = tx_listener(t, 9007, 8);
	KTEST_ASSERT(t, sk);
	struct request_sock *req = rq_loopback(t, sk, 6000);
	KTEST_ASSERT(t, req);

	struct flowi4 fl4 = {};
	struct dst_entry *dst = inet_csk_route_req(sk, &fl4, req);
	KTEST_EXPECT(t, dst != nullptr);
	KTEST_EXPECT(t, fl4.daddr == IPSK_LO && fl4.saddr == IPSK_LO);
	KTEST_EXPECT(t, fl4.fl4_dport == htons(6000) && fl4.fl4_sport == htons(9007));
	if (dst)
		dst_release(dst);

	// The reply leaves by the device the request names, whatever stale bytes the rest of its
	// memory holds (request slabs hand out dirty objects).
	req->__req_common.skc_bound_dev_if = 0x7ffff;
	dst = inet_csk_route_req(sk, &fl4, req);
	KTEST_EXPECT(t, dst != nullptr);
	if (dst)
		dst_release(dst);
	tcp_rsk(req)->ir_iif = init_net.loopback_dev->ifindex;
	dst = inet_csk_route_req(sk, &fl4, req);
	KTEST_EXPECT(t, dst && dst->dev == init_net.loopback_dev);
	if (dst)
		dst_release(dst);
	tcp_rsk(req)->ir_iif = 0;

	u64 before = rq_outnoroutes();
	// A TEST-NET address: nothing in the test image routes it.
	req->__req_common.skc_daddr = CTAB_IP4(192, 0, 2, 77);
	KTEST_EXPECT(t, inet_csk_route_req(sk, &fl4, req) == nullptr);
	KTEST_EXPECT_EQ(t, rq_outnoroutes(), before + 1);

	reqsk_put(req);
	tx_listener_close(sk);
	rq_down(t);
}

// The child of a request as the listener's softirq makes it: bottom halves stay off, with the
// child's lock held, when it is made; on failure they are on again.
static struct sock *clone_in_softirq(struct sock *sk, struct request_sock *req)
{
	local_bh_disable();
	struct sock *child = inet_csk_clone_lock(sk, req, GFP_ATOMIC);
	if (!child)
		local_bh_enable();
	return child;
}

// The child of a request takes the route its SYN-ACK found, with the very flow a new lookup
// would build; once the listener asks for another flow, or the routes changed, it looks again.
static void child_route_from_synack(struct ktest *t)
{
	lo_guard lo;

	KTEST_ASSERT(t, rq_up(t));
	struct sock *sk = tx_listener(t, 9008, 8);
	KTEST_ASSERT(t, sk);
	struct request_sock *req = rq_loopback(t, sk, 6001);
	KTEST_ASSERT(t, req);

	struct flowi4 fl4 = {}, again = {};
	struct dst_entry *synack = inet_csk_route_req(sk, &fl4, req);
	KTEST_ASSERT(t, synack);
	inet_csk_keep_synack_route(sk, req, synack, &fl4);
	dst_release(synack); // the SYN-ACK's own reference; the request keeps one
	struct dst_entry *dst = inet_csk_route_req(sk, &again, req);
	KTEST_EXPECT(t, dst != nullptr);
	KTEST_EXPECT(t, !memcmp(&again, &fl4, sizeof(fl4)));
	if (dst)
		dst_release(dst);

	struct sock *child = clone_in_softirq(sk, req);
	KTEST_ASSERT(t, child);
	bh_unlock_sock(child);
	local_bh_enable();

	static const struct {
		const char *what;
		u8 tos;
		bool flush, kept;
	} cases[] = {
		{ "same flow, valid route", 0, false, true },
		{ "listener's TOS changed", 0x10, false, false },
		{ "routes flushed", 0, true, false },
	};
	struct flowi4 *child_fl4 = &inet_sk(child)->cork.fl.u.ip4;

	for (const auto &c : cases) {
		inet_sk(sk)->tos = c.tos;
		if (c.flush)
			rt_cache_flush(&init_net);
		memset(child_fl4, 0xa5, sizeof(*child_fl4));
		int refs = atomic_read(&synack->__refcnt);

		dst = inet_csk_route_child_sock(sk, child, req);
		KTEST_EXPECT_MSG(t, dst != nullptr, "%s: no route", c.what);
		if (!dst)
			continue;
		if (c.flush)
			KTEST_EXPECT_MSG(t, dst != synack, "%s: the stale route", c.what);
		KTEST_EXPECT_MSG(t, child_fl4->daddr == IPSK_LO && child_fl4->saddr == IPSK_LO &&
					    child_fl4->fl4_dport == htons(6001) &&
					    child_fl4->fl4_sport == htons(9008),
				 "%s: flow addresses", c.what);
		KTEST_EXPECT_MSG(t, (child_fl4->flowi4_tos & 0x1c) == c.tos, "%s: flow TOS %#x",
				 c.what, child_fl4->flowi4_tos);
		if (c.kept) {
			KTEST_EXPECT_MSG(t, dst == synack, "%s: a new route", c.what);
			KTEST_EXPECT_MSG(t, !memcmp(child_fl4, &fl4, sizeof(fl4)), "%s: flow",
					 c.what);
			KTEST_EXPECT_MSG(t, atomic_read(&synack->__refcnt) == refs + 1,
					 "%s: references %d", c.what, atomic_read(&synack->__refcnt));
		}
		dst_release(dst);
	}
	inet_sk(sk)->tos = 0;

	sock_put(child); // the clone's second reference
	ctab_release(child);
	dst_release(tcp_rsk(req)->synack_dst); // the test's destructor leaves it
	tcp_rsk(req)->synack_dst = nullptr;
	reqsk_put(req);
	tx_listener_close(sk);
	rq_down(t);
}

// The listener's SYN-ACK routes to this host: a request that differs from the last one in its
// port only takes the same route and the flow a full lookup would leave, with its own ports;
// a change in any other part of the flow (the request's mark, interface or addresses, the
// listener's TOS, local-route or transparent settings) or flushed routes look up anew; the
// listener's close gives the route back.
static void synack_route_reused(struct ktest *t)
{
	lo_guard lo;

	KTEST_ASSERT(t, rq_up(t));
	struct sock *sk = tx_listener(t, 9009, 8);
	KTEST_ASSERT(t, sk);
	struct request_sock *first = rq_loopback(t, sk, 6010);
	KTEST_ASSERT(t, first);
	struct flowi4 fl4 = {}, full = {};
	struct dst_entry *kept = inet_csk_route_synack(sk, &fl4, first);
	KTEST_ASSERT(t, kept);
	const int refs = atomic_read(&kept->__refcnt);
	dst_release(kept);
	reqsk_put(first);

	const __be32 lo2 = htonl(0x7f000002); // another address of the loopback's net
	const struct {
		const char *what;
		u16 rport;
		u8 tos;
		bool flush;
		int kept; // 1: the last route, 0: another, -1: either (the flow shows a reuse)
		u32 mark = 0;
		int iif = 0;
		__be32 raddr = 0, laddr = 0;
		bool localroute = false, transparent = false;
	} cases[] = {
		{ "another port", 6011, 0, false, 1 },
		{ "listener's TOS changed", 6012, 0x10, false, -1 },
		{ "routes flushed", 6013, 0, true, 0 },
		{ "after the new lookup", 6014, 0, false, 1 },
		{ "request's mark", 6015, 0, false, -1, 77 },
		{ "back to no mark", 6016, 0, false, -1 },
		{ "request's interface", 6017, 0, false, -1, 0, 1 },
		{ "back to no interface", 6018, 0, false, -1 },
		{ "another peer address", 6019, 0, false, -1, 0, 0, lo2 },
		{ "another local address", 6020, 0, false, -1, 0, 0, 0, lo2 },
		{ "back to the first addresses", 6021, 0, false, -1 },
		{ "listener's local route", 6022, 0, false, -1, 0, 0, 0, 0, true },
		{ "back to no local route", 6023, 0, false, -1 },
		{ "listener transparent", 6024, 0, false, -1, 0, 0, 0, 0, false, true },
		{ "back to the first listener", 6025, 0, false, -1 },
		{ "the same flow again", 6026, 0, false, 1 },
	};
	for (const auto &c : cases) {
		struct request_sock *req = rq_loopback(t, sk, c.rport);

		KTEST_ASSERT(t, req);
		tcp_rsk(req)->ir_mark = c.mark;
		tcp_rsk(req)->ir_iif = c.iif;
		if (c.raddr)
			req->__req_common.skc_daddr = c.raddr;
		if (c.laddr)
			req->__req_common.skc_rcv_saddr = c.laddr;
		inet_sk(sk)->tos = c.tos;
		sock_valbool_flag(sk, SOCK_LOCALROUTE, c.localroute);
		inet_sk(sk)->transparent = c.transparent;
		if (c.flush)
			rt_cache_flush(&init_net);
		struct dst_entry *before = inet_csk(sk)->icsk_accept_queue.listen_opt->synack_dst;
		memset(&fl4, 0xa5, sizeof(fl4));
		struct dst_entry *dst = inet_csk_route_synack(sk, &fl4, req);
		struct dst_entry *ref = inet_csk_route_req(sk, &full, req);

		KTEST_EXPECT_MSG(t, dst && ref, "%s: no route", c.what);
		if (dst && ref) {
			KTEST_EXPECT_MSG(t, c.kept < 0 || (dst == before) == (c.kept == 1),
					 "%s: route kept %d", c.what, dst == before);
			KTEST_EXPECT_MSG(t, dst_check(dst, 0) == dst, "%s: stale route", c.what);
			KTEST_EXPECT_MSG(t, !memcmp(&fl4, &full, sizeof(fl4)), "%s: flow", c.what);
			KTEST_EXPECT_MSG(t, fl4.fl4_dport == htons(c.rport) &&
						    fl4.fl4_sport == htons(9009),
					 "%s: ports", c.what);
		}
		dst_release(dst);
		dst_release(ref);
		reqsk_put(req);
	}
	inet_sk(sk)->tos = 0;
	sock_valbool_flag(sk, SOCK_LOCALROUTE, false);
	inet_sk(sk)->transparent = 0;

	// The kept route holds one reference, and the close gives it back.
	kept = inet_csk(sk)->icsk_accept_queue.listen_opt->synack_dst;
	KTEST_ASSERT(t, kept);
	dst_hold(kept);
	const int held = atomic_read(&kept->__refcnt);
	tx_listener_close(sk);
	KTEST_EXPECT_EQ(t, atomic_read(&kept->__refcnt), held - 1);
	KTEST_EXPECT_GE(t, refs, 2);
	dst_release(kept);
	rq_down(t);
}

// A child takes its identity from the request, not from the listener it was cloned from.
static void clone_child(struct ktest *t)
{
	KTEST_ASSERT(t, rq_up(t));
	struct sock *sk = tx_listener(t, 9006, 8);
	KTEST_ASSERT(t, sk);
	inet_csk(sk)->icsk_retransmits = 3;
	struct request_sock *req = rq_new(t, sk, R1, 5000);
	KTEST_ASSERT(t, req);
	tcp_rsk(req)->ir_mark = 77;

	atomic_set(&req->rsk_refcnt, 1);
	// Children are made in softirq context, with the listener's lock held.
	struct sock *child = clone_in_softirq(sk, req);
	KTEST_ASSERT(t, child);
	KTEST_EXPECT_EQ(t, child->sk_state, TCP_SYN_RECV);
	KTEST_EXPECT(t, inet_csk(child)->icsk_bind_hash == nullptr);
	KTEST_EXPECT_EQ(t, inet_sk(child)->inet_dport, htons(5000));
	KTEST_EXPECT_EQ(t, inet_sk(child)->inet_num, 9006);
	KTEST_EXPECT_EQ(t, inet_sk(child)->inet_sport, htons(9006));
	KTEST_EXPECT_EQ(t, child->sk_mark, 77u);
	KTEST_EXPECT_EQ(t, inet_csk(child)->icsk_retransmits, 0);
	// Its accept queue is not the listener's copy but empty, every field of it: the memory
	// it sits in is left over from an earlier sock.
	struct request_sock_queue *q = &inet_csk(child)->icsk_accept_queue;
	KTEST_EXPECT(t, q->listen_opt == nullptr && q->fastopenq == nullptr);
	KTEST_EXPECT(t, q->rskq_accept_head == nullptr && q->rskq_accept_tail == nullptr);
	KTEST_EXPECT_EQ(t, q->rskq_defer_accept, 0);
	KTEST_EXPECT(t, !spin_is_locked(&q->syn_wait_lock));

	// The child joins the listener's port.
	KTEST_EXPECT_EQ(t, __inet_inherit_port(sk, child), 0);
	KTEST_EXPECT(t, inet_csk(child)->icsk_bind_hash == inet_csk(sk)->icsk_bind_hash);
	KTEST_EXPECT_EQ(t, inet_csk(sk)->icsk_bind_hash->num_owners, 2);

	bh_unlock_sock(child);
	local_bh_enable();
	sock_put(child); // the clone's second reference
	ctab_release(child);
	reqsk_put(req);
	tx_listener_close(sk);
	rq_down(t);
}

// A child carries the listener's settings: its options, buffer sizes and timeouts, the inet
// part's tunables and all of the protocol's part, to the object's last byte.
static void clone_copies_settings(struct ktest *t)
{
	KTEST_ASSERT(t, rq_up(t));
	struct sock *sk = tx_listener(t, 9007, 8);
	KTEST_ASSERT(t, sk);
	struct tcp_sock *tp = tcp_sk(sk);
	sk->sk_rcvbuf = 123456;
	sk->sk_sndbuf = 234567;
	sk->sk_rcvtimeo = 1234;
	sk->sk_sndtimeo = 2345;
	sk->sk_lingertime = 3456;
	sk->sk_rcvlowat = 7;
	inet_sk(sk)->tos = 0x28;
	inet_sk(sk)->uc_ttl = 17;
	inet_csk(sk)->icsk_user_timeout = 4567;
	tp->nonagle = 1;
	tp->keepalive_time = 5678;
	tp->window_clamp = 40000;
	tp->snd_cwnd_clamp = 0x5a5a1234; // the object's last field
	struct request_sock *req = rq_new(t, sk, R1, 5001);
	KTEST_ASSERT(t, req);

	atomic_set(&req->rsk_refcnt, 1);
	struct sock *child = clone_in_softirq(sk, req);
	KTEST_ASSERT(t, child);
	KTEST_EXPECT_EQ(t, child->sk_rcvbuf, 123456);
	KTEST_EXPECT_EQ(t, child->sk_sndbuf, 234567);
	KTEST_EXPECT_EQ(t, child->sk_rcvtimeo, 1234L);
	KTEST_EXPECT_EQ(t, child->sk_sndtimeo, 2345L);
	KTEST_EXPECT_EQ(t, child->sk_lingertime, 3456UL);
	KTEST_EXPECT_EQ(t, child->sk_rcvlowat, 7);
	KTEST_EXPECT(t, child->sk_destruct == sk->sk_destruct);
	KTEST_EXPECT(t, child->sk_data_ready == sk->sk_data_ready);
	KTEST_EXPECT_EQ(t, inet_sk(child)->tos, 0x28);
	KTEST_EXPECT_EQ(t, inet_sk(child)->uc_ttl, 17);
	KTEST_EXPECT_EQ(t, inet_csk(child)->icsk_user_timeout, 4567u);
	KTEST_EXPECT(t, inet_csk(child)->icsk_ca_ops == inet_csk(sk)->icsk_ca_ops);
	const size_t tcp_from = sizeof(struct inet_connection_sock);
	KTEST_EXPECT_EQ(t, memcmp((const char *)child + tcp_from, (const char *)sk + tcp_from,
				  sizeof(struct tcp_sock) - tcp_from),
			0);
	KTEST_EXPECT_EQ(t, tcp_sk(child)->snd_cwnd_clamp, 0x5a5a1234u);

	bh_unlock_sock(child);
	local_bh_enable();
	sock_put(child);
	ctab_release(child);
	reqsk_put(req);
	tx_listener_close(sk);
	rq_down(t);
}

// A reused object's clear for TCP: every field is zero, first and last bytes of each run of
// them, and the forward link of the chain node is the old one, which a lock-free lookup may be
// following. IPv4's clear leaves the cork, which its connect writes, the sock's last run, which
// sk_alloc and sock_init_data write, and TCP's runs that its set-up writes or that are read only
// once written, at the start and end of TCP's part.
static void clear_keeps_chain_link(struct ktest *t)
{
	static const struct {
		const char *what;
		void (*clear)(struct sock *sk, int size);
		bool cork_kept;
	} clears[] = {
		{ "the general clear", inet_csk_clear_sk, false },
		{ "IPv4's clear", tcp_prot.clear_sk, true },
	};
	const int size = (int)tcp_prot.obj_size;
	struct sock *sk = (struct sock *)kmalloc((size_t)size, GFP_KERNEL);
	KTEST_ASSERT(t, sk);
	KTEST_ASSERT(t, tcp_prot.clear_sk == inet_csk_clear_sk4);

	for (const auto &c : clears) {
		memset(sk, 0xa5, (size_t)size);
		c.clear(sk, size);

		struct inet_connection_sock *icsk = inet_csk(sk);
		struct tcp_sock *tp = tcp_sk(sk);
		struct inet_sock *inet = &icsk->icsk_inet;
		struct request_sock_queue *q = &icsk->icsk_accept_queue;
		const char *cork = (const char *)&inet->cork;
		const char *inet_end = (const char *)inet + sizeof(struct inet_sock);
		const sock_clear_field fields[] = {
			{ "the first bytes", sk, 4 },
			{ "the chain node's back link", &sk->sk_node.pprev, sizeof(void *) },
			{ "the inet part's last bytes before the cork", cork - 4, 4 },
			{ "the accept queue's head and tail", q, 2 * sizeof(void *) },
			{ "the deferred accept", &q->rskq_defer_accept, 1 },
			{ "the listen table and fast-open queue", &q->listen_opt,
			  2 * sizeof(void *) },
			{ "the queue's lock", &q->syn_wait_lock, sizeof(q->syn_wait_lock) },
			{ "the bind bucket", &icsk->icsk_bind_hash, sizeof(void *) },
			{ "the first field after the timers", &icsk->icsk_rto,
			  sizeof(icsk->icsk_rto) },
			{ "the keepalive timer", &sk->sk_timer, sizeof(struct timer_list) },
			{ "the last field before the sock's kept run", &sk->sk_cgrp, sizeof(void *) },
			{ "the inet part's first bytes", (const char *)sk + sizeof(*sk), 4 },
			{ "the connection sock's last bytes", (const char *)tp - 4 + sizeof(*icsk), 4 },
			{ "the first field after TCP's first kept run", &tp->fastopen_rsk,
			  sizeof(void *) },
			{ "the last field before TCP's last kept run", &tp->mtu_info,
			  sizeof(tp->mtu_info) },
			{ "the metrics entry", &tp->tcpm_start, sizeof(void *) },
		};
		sock_clear_expect_zero(t, fields);
		KTEST_EXPECT_MSG(t, (unsigned long)sk->sk_node.next == 0xa5a5a5a5UL, "%s", c.what);
		size_t kept = 0;
		for (const char *b = cork; b < inet_end; b++)
			kept += (u8)*b == 0xa5;
		KTEST_EXPECT_MSG(t, kept == (c.cork_kept ? sizeof(inet->cork) : 0),
				 "%s: %zu bytes of the cork kept", c.what, kept);
		const struct {
			const char *from, *to;
		} kept_runs[] = {
			{ (const char *)&sk->sk_ll_usec, (const char *)sk + sizeof(*sk) },
			{ (const char *)tp->duplicate_sack, (const char *)&tp->fastopen_rsk },
			{ (const char *)&tp->mtu_probe, (const char *)sk + size },
		};
		// Each run whole: kept by IPv4's clear, zero from the general one.
		for (const auto &r : kept_runs) {
			size_t len = (size_t)(r.to - r.from), as_wanted = 0;

			for (const char *b = r.from; b < r.to; b++)
				as_wanted += (u8)*b == (c.cork_kept ? 0xa5 : 0);
			KTEST_EXPECT_MSG(t, as_wanted == len, "%s: %zu of %zu bytes of the run at %zu",
					 c.what, as_wanted, len, (size_t)(r.from - (const char *)sk));
		}
	}
	kfree(sk);
}

// The clear of IPv4's size and of any other (IPv6's sock is larger) must leave the same bytes:
// the same fields zero, the same ones kept, and nothing written past the size it is given.
static void clear_any_size_alike(struct ktest *t)
{
	constexpr size_t size = sizeof(struct tcp_sock);
	constexpr size_t extra = 16;
	char *known = (char *)kmalloc(size + extra, GFP_KERNEL);
	char *other = (char *)kmalloc(size + extra, GFP_KERNEL);
	KTEST_ASSERT(t, known && other);
	memset(known, 0xa5, size + extra);
	memset(other, 0xa5, size + extra);
	inet_csk_clear_sk((struct sock *)known, (int)size);
	inet_csk_clear_sk((struct sock *)other, (int)(size + extra));

	size_t differ = size;
	for (size_t i = 0; i < size; i++) {
		if (known[i] != other[i]) {
			differ = i;
			break;
		}
	}
	KTEST_EXPECT_EQ(t, differ, size);
	size_t kept = 0, zero = 0;
	for (size_t i = size; i < size + extra; i++) {
		kept += (u8)known[i] == 0xa5;
		zero += other[i] == 0;
	}
	KTEST_EXPECT_EQ(t, kept, extra);
	KTEST_EXPECT_EQ(t, zero, extra);
	// The kept chain link shows the comparison covers a real clear, not two untouched buffers.
	KTEST_EXPECT(t, (unsigned long)((struct sock *)known)->sk_node.next == 0xa5a5a5a5UL);
	KTEST_EXPECT(t, tcp_sk((struct sock *)known)->snd_una == 0);
	kfree(known);
	kfree(other);
}

KTEST_SUITE(inet_connection_sock, KTEST_CASE(listen_start), KTEST_CASE(accept),
	    KTEST_CASE(inet_accept_grafts_child),
	    KTEST_CASE(listen_stop_children), KTEST_CASE(request_timer),
	    KTEST_CASE(search_and_drop), KTEST_CASE(search_after_adds_and_drops),
	    KTEST_CASE(route_req), KTEST_CASE(child_route_from_synack),
	    KTEST_CASE(synack_route_reused), KTEST_CASE(clone_child), KTEST_CASE(clone_copies_settings),
	    KTEST_CASE(clear_keeps_chain_link), KTEST_CASE(clear_any_size_alike));
