// Tests of memory pools: the reserve under allocation failure, the order in which the allocator
// and the reserve are tried and with which flags, resizing, failed creation, and the ready-made
// element functions. Each case ends with every frame and slab object back where it started.
#include <norvo/ktest.h>
#include <norvo/kernel.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/slab.h>
#include <norvo/hardirq.h>
#include <norvo/mempool.h>
#include <norvo/ktest_mem.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include "../kernel/sched/thread_fixture.h"
#include <norvo/err.h>

// An element source that fails on demand and counts what it sees.
struct source {
	int fail = 0;		// calls to fail from now on; -1: all of them
	int budget = -1;	// then successes left before every call fails; -1: no limit
	int allocs = 0, frees = 0, live = 0;
	gfp_t gfp[8] = {};	// flags of the first allocation calls since the last reset
};

static void source_reset_calls(struct source *s)
{
	s->allocs = 0;
	s->frees = 0;
}

static void *source_alloc(gfp_t gfp, void *data)
{
	struct source *s = (struct source *)data;

	if (s->allocs < (int)ARRAY_SIZE(s->gfp))
		s->gfp[s->allocs] = gfp;
	s->allocs++;
	if (s->fail) {
		if (s->fail > 0)
			s->fail--;
		return NULL;
	}
	if (s->budget == 0)
		return NULL;
	void *e = kmalloc(32, gfp);
	if (e) {
		s->live++;
		if (s->budget > 0)
			s->budget--;
	}
	return e;
}

static void source_free(void *element, void *data)
{
	struct source *s = (struct source *)data;

	s->frees++;
	s->live--;
	kfree(element);
}

// A pool of 4 whose allocator fails hands out exactly its 4 reserved elements; then a caller
// that may not sleep gets null, frees refill the reserve before anything goes back underneath,
// and the allocator is always asked first.
static void reserve_under_allocation_failure(struct ktest *t)
{
	struct source s = {};
	void *e[6];
	KTEST_MEM_SNAPSHOT(u);

	ktest_mem_take(&u, KTEST_MEM_VMALLOC_TABLES);
	mempool_t *pool = mempool_create(4, source_alloc, source_free, &s);
	KTEST_ASSERT(t, pool);
	KTEST_EXPECT_EQ(t, pool->curr_nr, 4);
	KTEST_EXPECT_EQ(t, s.live, 4);

	// A working allocator serves the request; the reserve stays whole.
	source_reset_calls(&s);
	e[0] = mempool_alloc(pool, GFP_KERNEL);
	KTEST_EXPECT(t, e[0] != NULL);
	KTEST_EXPECT_EQ(t, s.allocs, 1);
	KTEST_EXPECT_EQ(t, pool->curr_nr, 4);
	// The first try neither sleeps nor starts I/O nor digs into the emergency reserves.
	KTEST_EXPECT_EQ(t, s.gfp[0], (GFP_KERNEL & ~(__GFP_WAIT | __GFP_IO)) | __GFP_NOMEMALLOC |
					   __GFP_NORETRY | __GFP_NOWARN);
	mempool_free(e[0], pool);
	KTEST_EXPECT_EQ(t, s.frees, 1);

	s.fail = -1;
	for (int i = 0; i < 4; i++) {
		source_reset_calls(&s);
		e[i] = mempool_alloc(pool, i & 1 ? GFP_ATOMIC : GFP_KERNEL);
		KTEST_EXPECT(t, e[i] != NULL);
		KTEST_EXPECT_EQ(t, s.allocs, 1);
		KTEST_EXPECT_EQ(t, pool->curr_nr, 3 - i);
	}
	// Reserve empty: the allocator is tried once more with the full flags, then nothing.
	source_reset_calls(&s);
	KTEST_EXPECT(t, mempool_alloc(pool, GFP_ATOMIC | __GFP_IO) == NULL);
	KTEST_EXPECT_EQ(t, s.allocs, 2);
	KTEST_EXPECT_EQ(t, s.gfp[0], GFP_ATOMIC | __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN);
	KTEST_EXPECT_EQ(t, s.gfp[1], GFP_ATOMIC | __GFP_IO | __GFP_NOMEMALLOC | __GFP_NORETRY |
					   __GFP_NOWARN);
	source_reset_calls(&s);
	KTEST_EXPECT(t, mempool_alloc(pool, GFP_ATOMIC) == NULL);
	KTEST_EXPECT_EQ(t, s.allocs, 1);

	// A free refills the reserve, from interrupt context too, and the next caller gets it.
	irq_enter();
	mempool_free(e[3], pool);
	irq_exit();
	KTEST_EXPECT_EQ(t, pool->curr_nr, 1);
	KTEST_EXPECT_EQ(t, s.frees, 0);
	irq_enter();
	e[3] = mempool_alloc(pool, GFP_ATOMIC);
	irq_exit();
	KTEST_EXPECT(t, e[3] != NULL);

	// Frees beyond the reserve's size go back underneath.
	s.fail = 0;
	e[4] = mempool_alloc(pool, GFP_KERNEL);
	e[5] = mempool_alloc(pool, GFP_KERNEL);
	KTEST_ASSERT(t, e[4] && e[5]);
	source_reset_calls(&s);
	for (void *x : e)
		mempool_free(x, pool);
	KTEST_EXPECT_EQ(t, pool->curr_nr, 4);
	KTEST_EXPECT_EQ(t, s.frees, 2);
	mempool_free(NULL, pool);
	KTEST_EXPECT_EQ(t, pool->curr_nr, 4);

	mempool_destroy(pool);
	KTEST_EXPECT_EQ(t, s.live, 0);
	KTEST_EXPECT_MEM_RESTORED(t, &u);
}

// A caller that may sleep and finds the reserve empty sleeps on the pool's queue, uninterruptibly,
// until a free refills the reserve; then it tries the allocator once more and takes that element.
struct pool_sleeper {
	mempool_t *pool;
	void *got;
	struct completion done;
};

static int pool_sleeper_fn(void *data)
{
	struct pool_sleeper *p = (struct pool_sleeper *)data;

	p->got = mempool_alloc(p->pool, GFP_KERNEL);
	complete(&p->done);
	return 0;
}

static void sleeping_caller_waits_for_a_free(struct ktest *t)
{
	struct source s = {};
	void *held[2];
	static struct pool_sleeper p;

	mempool_t *pool = mempool_create(2, source_alloc, source_free, &s);
	KTEST_ASSERT(t, pool);
	s.fail = -1;
	held[0] = mempool_alloc(pool, GFP_KERNEL);
	held[1] = mempool_alloc(pool, GFP_KERNEL);
	KTEST_ASSERT(t, held[0] && held[1]);

	source_reset_calls(&s);
	p.pool = pool;
	p.got = NULL;
	init_completion(&p.done);
	struct task_struct *k = kthread_create(pool_sleeper_fn, &p, "ktest_mempool");
	KTEST_ASSERT(t, !IS_ERR(k));
	kthread_bind(k, smp_processor_id());
	run_until_sleep(k);
	// The 5-second time-out is far: the sleeper is on the queue after its two tries. It may
	// first have slept briefly elsewhere (a lock that background work held): it gets turns until
	// it is there.
	for (int i = 0; i < 1000 && !waitqueue_active(&pool->wait); i++)
		schedule_timeout_uninterruptible(1);
	KTEST_ASSERT(t, waitqueue_active(&pool->wait));
	KTEST_EXPECT_EQ(t, k->state, TASK_UNINTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, s.allocs, 2);
	KTEST_EXPECT(t, !completion_done(&p.done));

	mempool_free(held[0], pool);
	wait_for_completion(&p.done);
	KTEST_EXPECT_EQ(t, p.got, held[0]);
	// After the wait the allocator is asked first again, with the caller's full flags.
	KTEST_EXPECT_EQ(t, s.allocs, 3);
	KTEST_EXPECT_EQ(t, s.gfp[2], GFP_KERNEL | __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN);
	KTEST_EXPECT(t, !waitqueue_active(&pool->wait));

	mempool_free(p.got, pool);
	mempool_free(held[1], pool);
	mempool_destroy(pool);
	// The thread's own memory goes back when it is reaped: only the elements are counted here.
	KTEST_EXPECT_EQ(t, s.live, 0);
}

static void resize_shrinks_and_grows(struct ktest *t)
{
	struct source s = {};
	KTEST_MEM_SNAPSHOT(u);

	ktest_mem_take(&u, KTEST_MEM_VMALLOC_TABLES);
	mempool_t *pool = mempool_create(8, source_alloc, source_free, &s);
	KTEST_ASSERT(t, pool);

	// Shrinking from 8 to 2 releases 6 through the element function.
	source_reset_calls(&s);
	KTEST_EXPECT_EQ(t, mempool_resize(pool, 2), 0);
	KTEST_EXPECT_EQ(t, s.frees, 6);
	KTEST_EXPECT_EQ(t, pool->min_nr, 2);
	KTEST_EXPECT_EQ(t, pool->curr_nr, 2);

	// Growing fills the reserve.
	source_reset_calls(&s);
	KTEST_EXPECT_EQ(t, mempool_resize(pool, 5), 0);
	KTEST_EXPECT_EQ(t, s.allocs, 3);
	KTEST_EXPECT_EQ(t, s.gfp[0], GFP_KERNEL);
	KTEST_EXPECT_EQ(t, pool->curr_nr, 5);

	// Growing while the allocator fails still succeeds; frees make up the shortfall.
	void *e[5];
	for (void *&x : e) {
		x = mempool_alloc(pool, GFP_KERNEL);
		KTEST_ASSERT(t, x);
	}
	KTEST_EXPECT_EQ(t, pool->curr_nr, 5);
	s.fail = -1;
	KTEST_EXPECT_EQ(t, mempool_resize(pool, 9), 0);
	KTEST_EXPECT_EQ(t, pool->min_nr, 9);
	KTEST_EXPECT_EQ(t, pool->curr_nr, 5);
	source_reset_calls(&s);
	for (void *x : e)
		mempool_free(x, pool);
	KTEST_EXPECT_EQ(t, pool->curr_nr, 9);
	KTEST_EXPECT_EQ(t, s.frees, 1);

	// Shrinking below what is held keeps the held ones out of it.
	KTEST_EXPECT_EQ(t, mempool_resize(pool, 1), 0);
	KTEST_EXPECT_EQ(t, pool->curr_nr, 1);
	mempool_destroy(pool);
	KTEST_EXPECT_EQ(t, s.live, 0);
	KTEST_EXPECT_MEM_RESTORED(t, &u);
}

// A pool whose reserve cannot be filled is not made, and what was filled goes back.
static void failed_prefill_creates_nothing(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(u);

	ktest_mem_take(&u, KTEST_MEM_VMALLOC_TABLES);
	for (int budget = 0; budget < 4; budget++) {
		struct source s = {};

		s.budget = budget;
		KTEST_EXPECT(t, mempool_create(4, source_alloc, source_free, &s) == NULL);
		KTEST_EXPECT_EQ(t, s.allocs, budget + 1);
		KTEST_EXPECT_EQ(t, s.frees, budget);
		KTEST_EXPECT_EQ(t, s.live, 0);
	}
	KTEST_EXPECT_MEM_RESTORED(t, &u);
}

// The ready-made element functions over a slab cache, kmalloc and pages.
static void element_functions(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(u);

	ktest_mem_take(&u, KTEST_MEM_VMALLOC_TABLES);
	struct kmem_cache *cache = kmem_cache_create("mempool_test", 48, 0, 0, NULL);
	KTEST_ASSERT(t, cache);
	mempool_t *slab = mempool_create(3, mempool_alloc_slab, mempool_free_slab, cache);
	mempool_t *km = mempool_create(3, mempool_kmalloc, mempool_kfree, (void *)(size_t)100);
	mempool_t *pg = mempool_create(3, mempool_alloc_pages, mempool_free_pages, (void *)2UL);
	KTEST_ASSERT(t, slab && km && pg);

	void *a = mempool_alloc(slab, GFP_KERNEL);
	void *b = mempool_alloc(km, GFP_KERNEL);
	struct page *c = (struct page *)mempool_alloc(pg, GFP_KERNEL);
	KTEST_ASSERT(t, a && b && c);
	KTEST_EXPECT_GE(t, ksize(a), 48);
	KTEST_EXPECT_GE(t, ksize(b), 100);
	KTEST_EXPECT_EQ(t, page_to_pfn(c) & 3, 0);
	memset(a, 1, 48);
	memset(b, 2, 100);
	memset(page_address(c), 3, 4 * PAGE_SIZE);
	mempool_free(a, slab);
	mempool_free(b, km);
	mempool_free(c, pg);

	mempool_destroy(slab);
	mempool_destroy(km);
	mempool_destroy(pg);
	kmem_cache_destroy(cache);
	KTEST_EXPECT_MEM_RESTORED(t, &u);
}

KTEST_SUITE(mempool, KTEST_CASE(reserve_under_allocation_failure),
	    KTEST_CASE(sleeping_caller_waits_for_a_free), KTEST_CASE(resize_shrinks_and_grows),
	    KTEST_CASE(failed_prefill_creates_nothing), KTEST_CASE(element_functions));
