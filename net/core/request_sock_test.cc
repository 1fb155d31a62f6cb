// Listener request queues: the table size rule and where the table comes from, the accept
// queue's order, the full and young counts, teardown of a table with pending requests and their
// timers, and the removal of Fast Open requests with and without a reset.
#include <norvo/ktest.h>
#include <net/request_sock.h>
#include <norvo/tcp.h>
#include <net/tcp_states.h>
#include <net/net_namespace.h>
#include <norvo/vmalloc.h>
#include <norvo/jiffies.h>
#include <norvo/slab.h>
#include "net_testkit.h"

static int destructed;

static void count_destructor(struct request_sock *)
{
	destructed++;
}

static struct request_sock_ops test_rsk_ops = {
	.family = AF_INET,
	.obj_size = sizeof(struct tcp_request_sock),
	.destructor = count_destructor,
};

struct reqsk_fixture {
	struct sock *listener;
	struct request_sock_queue *queue;
};

static bool reqsk_up(struct ktest *t, struct reqsk_fixture *f)
{
	destructed = 0;
	test_rsk_ops.slab = kmem_cache_create("reqsk_test", sizeof(struct tcp_request_sock), 0, 0,
					      nullptr);
	KTEST_EXPECT(t, test_rsk_ops.slab != nullptr);
	if (!test_rsk_ops.slab)
		return false;
	f->listener = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &netkit_tcp_proto);
	KTEST_EXPECT(t, f->listener != nullptr);
	if (!f->listener)
		return false;
	sock_init_data(nullptr, f->listener);
	f->listener->sk_state = TCP_LISTEN;
	f->queue = &inet_csk(f->listener)->icsk_accept_queue;
	return true;
}

static void reqsk_down(struct ktest *t, struct reqsk_fixture *f)
{
	// Every request gave its listener reference back.
	KTEST_EXPECT_EQ(t, atomic_read(&f->listener->sk_refcnt), 1);
	f->listener->sk_state = TCP_CLOSE;
	sock_put(f->listener);
	kmem_cache_destroy(test_rsk_ops.slab);
	test_rsk_ops.slab = nullptr;
}

static struct sock *new_child(void)
{
	struct sock *sk = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &netkit_tcp_proto);

	if (sk)
		sock_init_data(nullptr, sk);
	return sk;
}

static void never_fires(unsigned long)
{
}

// Table size: the power of two above the request, clamped to [8, sysctl_max_syn_backlog];
// tables above 32 KB come from vmalloc.
static void table_size(struct ktest *t)
{
	static const struct {
		unsigned int entries;
		int backlog;
		u32 size;
		bool vmalloc;
	} cases[] = {
		{ 0, 256, 16, false },     { 5, 256, 16, false },     { 8, 256, 16, false },
		{ 15, 256, 16, false },    { 16, 256, 32, false },    { 100, 256, 128, false },
		{ 256, 256, 512, false },  { 100000, 256, 512, false }, { 1000, 1024, 1024, false },
		{ 5000, 4096, 8192, true }, { 4096, 4096, 8192, true },
	};
	int saved = sysctl_max_syn_backlog;

	// TCP's start-up sizes the backlog from its connection table: never below 128.
	KTEST_EXPECT_GE(t, saved, 128);
	for (const auto &c : cases) {
		struct request_sock_queue queue = {};

		sysctl_max_syn_backlog = c.backlog;
		queue.rskq_accept_head = (struct request_sock *)1;
		int ret = reqsk_queue_alloc(&queue, c.entries);
		sysctl_max_syn_backlog = saved;
		KTEST_ASSERT(t, ret == 0);
		struct listen_sock *lopt = queue.listen_opt;
		KTEST_EXPECT_MSG(t, lopt->nr_table_entries == c.size && 1u << lopt->max_qlen_log == c.size,
				 "%u entries, backlog %d: table %u (log %u), expected %u", c.entries,
				 c.backlog, lopt->nr_table_entries, lopt->max_qlen_log, c.size);
		KTEST_EXPECT_MSG(t, is_vmalloc_addr(lopt) == c.vmalloc, "%u entries: vmalloc %d",
				 c.entries, is_vmalloc_addr(lopt));
		KTEST_EXPECT(t, queue.rskq_accept_head == nullptr);
		bool zero = listen_sock_qlen(lopt) == 0 && lopt->young_inc == 0;
		for (u32 i = 0; i < lopt->nr_table_entries; i++)
			zero = zero && !lopt->syn_table[i];
		KTEST_EXPECT(t, zero);
		__reqsk_queue_destroy(&queue);
	}
}

// The accept queue hands out requests in arrival order and counts them on the listener.
static void accept_queue(struct ktest *t)
{
	struct reqsk_fixture f;
	struct request_sock *req[3];
	struct sock *child[3];

	KTEST_ASSERT(t, reqsk_up(t, &f));
	KTEST_ASSERT(t, reqsk_queue_alloc(f.queue, 8) == 0);
	f.listener->sk_max_ack_backlog = 2;
	for (int i = 0; i < 3; i++) {
		req[i] = reqsk_alloc(&test_rsk_ops, f.listener);
		child[i] = new_child();
		KTEST_ASSERT(t, req[i] && child[i]);
		atomic_set(&req[i]->rsk_refcnt, 1);
		KTEST_EXPECT(t, !sk_acceptq_is_full(f.listener));
		reqsk_queue_add(f.queue, req[i], f.listener, child[i]);
	}
	KTEST_EXPECT(t, sk_acceptq_is_full(f.listener));
	KTEST_EXPECT_EQ(t, f.listener->sk_ack_backlog, 3);
	for (int i = 0; i < 3; i++) {
		KTEST_EXPECT(t, !reqsk_queue_empty(f.queue));
		struct request_sock *r = reqsk_queue_remove(f.queue);
		sk_acceptq_removed(f.listener);
		KTEST_EXPECT(t, r == req[i] && r->sk == child[i]);
		sock_put(child[i]);
		reqsk_put(r);
	}
	KTEST_EXPECT(t, reqsk_queue_empty(f.queue));
	KTEST_EXPECT(t, f.queue->rskq_accept_tail == nullptr);
	KTEST_EXPECT_EQ(t, f.listener->sk_ack_backlog, 0);
	KTEST_EXPECT_EQ(t, destructed, 3);
	reqsk_queue_destroy(f.queue);
	reqsk_down(t, &f);
}

// The table is full at its size; a request leaves the young count only if it never timed out.
static void full_and_young(struct ktest *t)
{
	struct reqsk_fixture f;
	struct request_sock req = {};

	KTEST_ASSERT(t, reqsk_up(t, &f));
	KTEST_ASSERT(t, reqsk_queue_alloc(f.queue, 8) == 0);
	for (int i = 0; i < 15; i++)
		reqsk_queue_added(f.queue);
	KTEST_EXPECT(t, !reqsk_queue_is_full(f.queue));
	reqsk_queue_added(f.queue);
	KTEST_EXPECT(t, reqsk_queue_is_full(f.queue));
	KTEST_EXPECT_EQ(t, reqsk_queue_len(f.queue), 16);

	req.num_timeout = 0;
	reqsk_queue_removed(f.queue, &req);
	KTEST_EXPECT(t, !reqsk_queue_is_full(f.queue));
	KTEST_EXPECT_EQ(t, reqsk_queue_len_young(f.queue), 15);
	req.num_timeout = 2;
	reqsk_queue_removed(f.queue, &req);
	KTEST_EXPECT_EQ(t, reqsk_queue_len(f.queue), 14);
	KTEST_EXPECT_EQ(t, reqsk_queue_len_young(f.queue), 15);

	// Nothing is in the chains: the table goes without a look at them.
	f.queue->listen_opt->qlen_inc = 0;
	atomic_set(&f.queue->listen_opt->qlen_dec, 0);
	__reqsk_queue_destroy(f.queue);
	reqsk_down(t, &f);
}

// Teardown frees every pending request, stopping the timers that still hold a reference.
static void destroy_pending_requests(struct ktest *t)
{
	struct reqsk_fixture f;
	struct request_sock *req[3];

	KTEST_ASSERT(t, reqsk_up(t, &f));
	KTEST_ASSERT(t, reqsk_queue_alloc(f.queue, 8) == 0);
	struct listen_sock *lopt = f.queue->listen_opt;
	for (int i = 0; i < 3; i++) {
		req[i] = reqsk_alloc(&test_rsk_ops, f.listener);
		KTEST_ASSERT(t, req[i] != nullptr);
		setup_timer(&req[i]->rsk_timer, never_fires, 0);
		// What TCP's hashing does: the table's reference, and the timer's while armed.
		atomic_set(&req[i]->rsk_refcnt, 1);
		if (i != 1) {
			atomic_inc(&req[i]->rsk_refcnt);
			mod_timer(&req[i]->rsk_timer, jiffies + 100 * HZ);
		}
		// Two share a chain.
		u32 slot = i == 2 ? 3 : 5;
		req[i]->dl_next = lopt->syn_table[slot];
		lopt->syn_table[slot] = req[i];
		reqsk_queue_added(f.queue);
	}
	KTEST_EXPECT_EQ(t, atomic_read(&f.listener->sk_refcnt), 4);
	reqsk_queue_destroy(f.queue);
	KTEST_EXPECT(t, f.queue->listen_opt == nullptr);
	KTEST_EXPECT_EQ(t, destructed, 3);
	reqsk_down(t, &f);
}

// Fast Open removal: an unaccepted child keeps its request; otherwise the request goes, unless a
// peer's reset on a live listener keeps it counted for 60 seconds.
static void fastopen_remove(struct ktest *t)
{
	static const struct {
		bool accepted, reset;
		int listener_state;
		bool freed, kept;
	} cases[] = {
		{ false, false, TCP_LISTEN, false, false },
		{ false, true, TCP_LISTEN, false, false },
		{ true, false, TCP_LISTEN, true, false },
		{ true, true, TCP_CLOSE, true, false },
		{ true, true, TCP_LISTEN, false, true },
	};
	struct reqsk_fixture f;
	struct fastopen_queue fq = {};

	KTEST_ASSERT(t, reqsk_up(t, &f));
	spin_lock_init(&fq.lock);
	fq.max_qlen = 10;
	f.queue->fastopenq = &fq;
	for (const auto &c : cases) {
		struct request_sock *req = reqsk_alloc(&test_rsk_ops, f.listener);
		struct sock *child = new_child();

		KTEST_ASSERT(t, req && child);
		setup_timer(&req->rsk_timer, never_fires, 0);
		atomic_set(&req->rsk_refcnt, 1);
		tcp_rsk(req)->tfo_listener = true;
		req->sk = c.accepted ? nullptr : child;
		tcp_sk(child)->fastopen_rsk = req;
		fq.qlen = 1;
		fq.rskq_rst_head = fq.rskq_rst_tail = nullptr;
		f.listener->sk_state = (unsigned char)c.listener_state;
		destructed = 0;
		unsigned long now = jiffies;

		reqsk_fastopen_remove(child, req, c.reset);
		f.listener->sk_state = TCP_LISTEN;
		KTEST_EXPECT(t, tcp_sk(child)->fastopen_rsk == nullptr);
		KTEST_EXPECT_MSG(t, destructed == (c.freed ? 1 : 0) && fq.qlen == (c.kept ? 1 : 0),
				 "accepted %d reset %d state %d: freed %d qlen %d", c.accepted, c.reset,
				 c.listener_state, destructed, fq.qlen);
		KTEST_EXPECT_EQ(t, fq.rskq_rst_head == req, c.kept);
		if (!c.freed) {
			KTEST_EXPECT(t, !tcp_rsk(req)->tfo_listener);
			KTEST_EXPECT_EQ(t, atomic_read(&req->rsk_refcnt), 1);
		}
		if (c.kept) {
			KTEST_EXPECT(t, fq.rskq_rst_tail == req && req->dl_next == nullptr);
			long keep = (long)(req->rsk_timer.expires - now);
			KTEST_EXPECT_MSG(t, keep >= 15000 && keep <= 15001, "kept for %ld ticks", keep);
		}
		if (!c.freed)
			reqsk_put(req);
		sock_put(child);
	}
	reqsk_down(t, &f);
}

KTEST_SUITE(request_sock, KTEST_CASE(table_size), KTEST_CASE(accept_queue),
	    KTEST_CASE(full_and_young), KTEST_CASE(destroy_pending_requests),
	    KTEST_CASE(fastopen_remove));
