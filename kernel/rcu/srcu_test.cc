// Sleepable RCU: grace periods of one domain against readers that sleep, callbacks in order and
// the barrier, and the counters that tell a domain's readers apart.
#include <norvo/ktest.h>
#include <norvo/srcu.h>
#include <norvo/jiffies.h>
#include <norvo/sched.h>
#include <norvo/completion.h>
#include "../locking/locking_test.h"

static struct srcu_struct ktest_srcu;

// An idle domain with no readers finishes a grace period in the caller, flipping the index once.
static void idle_domain_completes_synchronously(struct ktest *t)
{
	KTEST_ASSERT(t, init_srcu_struct(&ktest_srcu) == 0);
	for (unsigned long i = 0; i < 3; i++) {
		KTEST_EXPECT_EQ(t, srcu_batches_completed(&ktest_srcu), i);
		synchronize_srcu(&ktest_srcu);
		KTEST_EXPECT(t, !ktest_srcu.running);
	}
	synchronize_srcu_expedited(&ktest_srcu);
	KTEST_EXPECT_EQ(t, srcu_batches_completed(&ktest_srcu), 4ul);
	cleanup_srcu_struct(&ktest_srcu);
	KTEST_EXPECT(t, ktest_srcu.per_cpu_ref == NULL);
}

// The index new readers take follows the low bit of completed; the unlock drops the count of the
// index its lock took, even after a flip.
static void readers_count_on_their_index(struct ktest *t)
{
	KTEST_ASSERT(t, init_srcu_struct(&ktest_srcu) == 0);
	int a = srcu_read_lock(&ktest_srcu);
	KTEST_EXPECT_EQ(t, a, 0);
	ktest_srcu.completed++; // as a flip would
	int b = srcu_read_lock(&ktest_srcu);
	KTEST_EXPECT_EQ(t, b, 1);
	struct srcu_struct_array *arr = this_cpu_ptr(ktest_srcu.per_cpu_ref);
	KTEST_EXPECT_EQ(t, arr->c[0], 1ul);
	KTEST_EXPECT_EQ(t, arr->c[1], 1ul);
	srcu_read_unlock(&ktest_srcu, a);
	KTEST_EXPECT_EQ(t, arr->c[0], 0ul);
	KTEST_EXPECT_EQ(t, arr->seq[0], 1ul);
	srcu_read_unlock(&ktest_srcu, b);
	KTEST_EXPECT_EQ(t, arr->c[1], 0ul);
	cleanup_srcu_struct(&ktest_srcu);
}

struct span_state {
	struct completion started;
	unsigned long returned_at; // 0 until synchronize_srcu returned
};

static int srcu_updater(void *arg)
{
	struct span_state *s = (struct span_state *)arg;

	complete(&s->started);
	synchronize_srcu(&ktest_srcu);
	WRITE_ONCE(s->returned_at, jiffies | 1);
	return 0;
}

// A reader that sleeps inside its section holds the grace period across the sleep; the wait is
// left to the work item, which retries every jiffy until the reader leaves.
static void reader_spans_grace_period(struct ktest *t)
{
	struct span_state s = {};
	struct ktest_thread updater;

	KTEST_ASSERT(t, init_srcu_struct(&ktest_srcu) == 0);
	init_completion(&s.started);
	int idx = srcu_read_lock(&ktest_srcu);
	KTEST_ASSERT(t, ktest_thread_start(&updater, srcu_updater, &s, 0));
	wait_for_completion(&s.started);
	// Sleep inside the section while the work item polls.
	schedule_timeout_uninterruptible(10);
	KTEST_EXPECT_EQ(t, READ_ONCE(s.returned_at), 0ul);
	KTEST_EXPECT(t, ktest_srcu.running);
	unsigned long left = jiffies;
	srcu_read_unlock(&ktest_srcu, idx);
	ktest_thread_join(&updater);
	KTEST_EXPECT(t, time_after_eq(s.returned_at, left));
	// Two flips at most: one for the reader's index, one for the other.
	KTEST_EXPECT(t, srcu_batches_completed(&ktest_srcu) >= 1 &&
			srcu_batches_completed(&ktest_srcu) <= 2);
	// The work item hands the domain back once idle.
	srcu_barrier(&ktest_srcu);
	cleanup_srcu_struct(&ktest_srcu);
	KTEST_EXPECT(t, ktest_srcu.per_cpu_ref == NULL);
}

struct srcu_cb {
	struct rcu_head head;
	int id;
};

static int srcu_cb_order[24];
static int srcu_cb_count;
static bool srcu_cb_bh_off;

static void srcu_record_cb(struct rcu_head *head)
{
	struct srcu_cb *c = container_of(head, struct srcu_cb, head);

	srcu_cb_bh_off = srcu_cb_bh_off && in_softirq();
	srcu_cb_order[srcu_cb_count++] = c->id;
}

// Callbacks queued while a reader is inside wait for it, then run in queue order (ten per pass,
// with bottom halves disabled); the barrier returns only after all of them.
static void callbacks_wait_for_readers_and_run_in_order(struct ktest *t)
{
	struct srcu_cb cbs[24];

	KTEST_ASSERT(t, init_srcu_struct(&ktest_srcu) == 0);
	srcu_cb_count = 0;
	srcu_cb_bh_off = true;
	int idx = srcu_read_lock(&ktest_srcu);
	for (int i = 0; i < 24; i++) {
		cbs[i].id = i;
		call_srcu(&ktest_srcu, &cbs[i].head, srcu_record_cb);
	}
	schedule_timeout_uninterruptible(5);
	KTEST_EXPECT_EQ(t, srcu_cb_count, 0);
	srcu_read_unlock(&ktest_srcu, idx);
	srcu_barrier(&ktest_srcu);
	KTEST_ASSERT(t, srcu_cb_count == 24);
	for (int i = 0; i < 24; i++)
		KTEST_EXPECT_EQ(t, srcu_cb_order[i], i);
	KTEST_EXPECT(t, srcu_cb_bh_off);
	cleanup_srcu_struct(&ktest_srcu);
}

// Expediting the normal waits raises their tries but changes nothing else.
static void expedite_nests(struct ktest *t)
{
	KTEST_EXPECT(t, !rcu_gp_is_expedited());
	rcu_expedite_gp();
	rcu_expedite_gp();
	KTEST_EXPECT(t, rcu_gp_is_expedited());
	rcu_unexpedite_gp();
	KTEST_EXPECT(t, rcu_gp_is_expedited());
	KTEST_ASSERT(t, init_srcu_struct(&ktest_srcu) == 0);
	synchronize_srcu(&ktest_srcu);
	KTEST_EXPECT_EQ(t, srcu_batches_completed(&ktest_srcu), 1ul);
	cleanup_srcu_struct(&ktest_srcu);
	rcu_unexpedite_gp();
	KTEST_EXPECT(t, !rcu_gp_is_expedited());
}

// Stall-warning suppression: a SysRq dump never lifts a panic's.
static void sysrq_keeps_panic_suppression(struct ktest *t)
{
	int saved = rcu_cpu_stall_suppress;
	static const struct {
		int before, after_start, after_end;
	} cases[] = {
		{ 0, 2, 0 }, // SysRq alone: suppressed during the dump only
		{ 1, 1, 1 }, // after a panic: stays suppressed
	};

	for (const auto &c : cases) {
		rcu_cpu_stall_suppress = c.before;
		rcu_sysrq_start();
		KTEST_EXPECT_EQ(t, rcu_cpu_stall_suppress, c.after_start);
		rcu_sysrq_end();
		KTEST_EXPECT_EQ(t, rcu_cpu_stall_suppress, c.after_end);
	}
	rcu_cpu_stall_suppress = saved;
}

KTEST_SUITE(srcu, KTEST_CASE(idle_domain_completes_synchronously),
	    KTEST_CASE(readers_count_on_their_index), KTEST_CASE(reader_spans_grace_period),
	    KTEST_CASE(callbacks_wait_for_readers_and_run_in_order), KTEST_CASE(expedite_nests),
	    KTEST_CASE(sysrq_keeps_panic_suppression));
