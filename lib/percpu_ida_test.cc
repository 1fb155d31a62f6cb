// Tag pools: the order tags come out in, exhaustion without waiting and with a sleeping waiter, refills from the global stack
// in batches, the return of a batch when a CPU's stack fills, the free-tag walk and counts, and
// the parameter checks at initialisation.
#include <norvo/ktest.h>
#include <norvo/percpu_ida.h>
#include <norvo/errno.h>
#include <norvo/ktest_mem.h>
#include <norvo/ktest_log.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include "../kernel/sched/thread_fixture.h"
#include <norvo/err.h>
#include <norvo/sched.h>

// 4 tags with batch 32: all four move to this CPU at once and come out from the top, 3 to 0.
static void small_pool_hands_out_top_down(struct ktest *t)
{
	struct percpu_ida pool;
	int got[5];

	KTEST_ASSERT(t, percpu_ida_init(&pool, 4) == 0);
	for (int &g : got)
		g = percpu_ida_alloc(&pool, 0);
	KTEST_EXPECT_EQ(t, got[0], 3);
	KTEST_EXPECT_EQ(t, got[1], 2);
	KTEST_EXPECT_EQ(t, got[2], 1);
	KTEST_EXPECT_EQ(t, got[3], 0);
	KTEST_EXPECT_EQ(t, got[4], -ENOSPC);

	percpu_ida_free(&pool, 2);
	KTEST_EXPECT(t, cpumask_test_cpu(smp_processor_id(), &pool.cpus_have_tags));
	KTEST_EXPECT_EQ(t, percpu_ida_alloc(&pool, 0), 2);
	percpu_ida_destroy(&pool);
}

// With every tag handed out, a task that may sleep waits on the pool's queue until a free, on
// whichever CPU, gives one back; it takes that tag, stealing it when it is on another CPU's stack.
struct tag_waiter {
	struct percpu_ida *pool;
	int tag;
	struct completion done;
};

static int tag_waiter_fn(void *data)
{
	struct tag_waiter *w = (struct tag_waiter *)data;

	w->tag = percpu_ida_alloc(w->pool, TASK_UNINTERRUPTIBLE);
	complete(&w->done);
	return 0;
}

static void exhausted_pool_sleeps_until_a_free(struct ktest *t)
{
	static struct percpu_ida pool;
	static struct tag_waiter w;
	int got[4];

	KTEST_ASSERT(t, percpu_ida_init(&pool, 4) == 0);
	for (int &g : got)
		KTEST_ASSERT(t, (g = percpu_ida_alloc(&pool, 0)) >= 0);
	w.pool = &pool;
	w.tag = -1;
	init_completion(&w.done);
	struct task_struct *k = kthread_create(tag_waiter_fn, &w, "ktest_ida");
	KTEST_ASSERT(t, !IS_ERR(k));
	kthread_bind(k, smp_processor_id());
	run_until_sleep(k);
	// It may first have slept briefly elsewhere (a lock that background work held): it gets
	// turns until it waits for a tag.
	for (int i = 0; i < 1000 && !waitqueue_active(&pool.wait); i++)
		schedule_timeout_uninterruptible(1);
	KTEST_ASSERT(t, waitqueue_active(&pool.wait));
	KTEST_EXPECT_EQ(t, k->state, TASK_UNINTERRUPTIBLE);
	KTEST_EXPECT(t, !completion_done(&w.done));

	percpu_ida_free(&pool, got[1]);
	wait_for_completion(&w.done);
	KTEST_EXPECT_EQ(t, w.tag, got[1]);
	KTEST_EXPECT(t, !waitqueue_active(&pool.wait));
	percpu_ida_destroy(&pool);
}

struct visit {
	unsigned char seen[100];
	int calls;
	int stop_after;
};

static int visit_tag(unsigned int tag, void *data)
{
	struct visit *v = (struct visit *)data;

	v->seen[tag]++;
	v->calls++;
	return v->calls == v->stop_after ? 7 : 0;
}

// 100 tags, stacks of 8 moved in batches of 4: every tag exactly once until exhaustion; freeing
// them all leaves at most 8 on this CPU and the rest on the global stack.
static void batches_between_stacks(struct ktest *t)
{
	struct percpu_ida pool;
	struct visit v = {};
	bool distinct = true;
	int cpu = smp_processor_id();

	KTEST_ASSERT(t, __percpu_ida_init(&pool, 100, 8, 4) == 0);
	KTEST_EXPECT_EQ(t, percpu_ida_free_tags(&pool, nr_cpu_ids), 100U);
	KTEST_EXPECT_EQ(t, percpu_ida_alloc(&pool, 0), 99);
	// A batch of 4 moved: 99 handed out, 3 left here.
	KTEST_EXPECT_EQ(t, percpu_ida_free_tags(&pool, cpu), 3U);
	KTEST_EXPECT_EQ(t, percpu_ida_free_tags(&pool, nr_cpu_ids), 96U);
	v.seen[99] = 1;
	for (int i = 1; i < 100; i++) {
		int tag = percpu_ida_alloc(&pool, 0);
		if (tag < 0 || tag >= 100 || v.seen[tag]++)
			distinct = false;
	}
	KTEST_EXPECT(t, distinct);
	KTEST_EXPECT_EQ(t, percpu_ida_alloc(&pool, 0), -ENOSPC);

	// The eighth free fills this CPU's stack and sends a batch of 4 back.
	for (unsigned int tag = 0; tag < 100; tag++) {
		percpu_ida_free(&pool, tag);
		if (tag == 7) {
			KTEST_EXPECT_EQ(t, percpu_ida_free_tags(&pool, cpu), 4U);
			KTEST_EXPECT_EQ(t, percpu_ida_free_tags(&pool, nr_cpu_ids), 4U);
		}
	}
	KTEST_EXPECT_LT(t, percpu_ida_free_tags(&pool, cpu), 8U);
	KTEST_EXPECT_EQ(t, percpu_ida_free_tags(&pool, cpu) + percpu_ida_free_tags(&pool, nr_cpu_ids),
			100U);

	memset(&v, 0, sizeof(v));
	KTEST_EXPECT_EQ(t, percpu_ida_for_each_free(&pool, visit_tag, &v), 0);
	KTEST_EXPECT_EQ(t, v.calls, 100);
	KTEST_EXPECT(t, !memchr_inv(v.seen, 1, sizeof(v.seen)));

	// A non-zero result stops the walk and is returned.
	memset(&v, 0, sizeof(v));
	v.stop_after = 10;
	KTEST_EXPECT_EQ(t, percpu_ida_for_each_free(&pool, visit_tag, &v), 7);
	KTEST_EXPECT_EQ(t, v.calls, 10);
	percpu_ida_destroy(&pool);
}

// Sizes that cannot work are refused: more than 2^31 tags (with the message), a tag array whose
// byte size does not fit in 32 bits, and batches that a full stack could not give back.
static void init_refuses_bad_sizes(struct ktest *t)
{
	struct percpu_ida pool;
	struct ktest_log r;
	KTEST_MEM_SNAPSHOT(before);

	ktest_mem_take(&before);
	ktest_log_start(&r);
	KTEST_EXPECT_EQ(t, __percpu_ida_init(&pool, (1UL << 31) + 1, 48, 32), -EINVAL);
	KTEST_EXPECT_EQ(t, ktest_log_count(&r, "percpu_ida_init(): nr_tags too large"), 1);
	KTEST_EXPECT_EQ(t, __percpu_ida_init(&pool, 1UL << 31, 48, 32), -ENOMEM);
	KTEST_EXPECT_EQ(t, __percpu_ida_init(&pool, 1UL << 30, 48, 32), -ENOMEM);
	KTEST_EXPECT_EQ(t, __percpu_ida_init(&pool, 64, 48, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, __percpu_ida_init(&pool, 64, 8, 9), -EINVAL);
	KTEST_EXPECT_EQ(t, __percpu_ida_init(&pool, 64, 0x40000000UL, 32), -ENOMEM);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

static void destroy_gives_back(struct ktest *t)
{
	struct percpu_ida pool;
	KTEST_MEM_SNAPSHOT(before);

	KTEST_ASSERT(t, percpu_ida_init(&pool, 2000) == 0);
	percpu_ida_destroy(&pool);
	ktest_mem_take(&before);
	for (int round = 0; round < 20; round++) {
		KTEST_ASSERT(t, percpu_ida_init(&pool, 2000) == 0);
		for (int i = 0; i < 100; i++)
			percpu_ida_alloc(&pool, 0);
		percpu_ida_destroy(&pool);
	}
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

KTEST_SUITE(percpu_ida, KTEST_CASE(small_pool_hands_out_top_down),
	    KTEST_CASE(exhausted_pool_sleeps_until_a_free),
	    KTEST_CASE(batches_between_stacks), KTEST_CASE(init_refuses_bad_sizes),
	    KTEST_CASE(destroy_gives_back));
