// The slab reaper and caches whose slabs go back after a grace period: the periodic work gives
// back part of an unused per-CPU stack each pass (none while the stack is in use) and the node's
// free slabs; a slab of an RCU cache keeps its memory, and its type, until readers are done.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/mm.h>
#include <norvo/slab.h>
#include <norvo/rcupdate.h>
#include <norvo/workqueue.h>
#include "slab.h"
#include "../kernel/time/tick_fixture.h"

enum { REAP_OBJS = 60 };

// What the reaper gives back of an unused stack in one pass.
static unsigned int reap_step(const struct array_cache *ac)
{
	unsigned int tofree = (ac->limit + 4) / 5;

	return tofree > ac->avail ? (ac->avail + 1) / 2 : tofree;
}

static void reaper_gives_back_unused_objects(struct ktest *t)
{
	static void *objs[REAP_OBJS];
	const unsigned long bound = 3 * HZ;

	struct kmem_cache *c = kmem_cache_create("reap_test", 64, 0, CACHEF_NOLEAKTRACE, NULL);
	KTEST_ASSERT(t, c);
	struct array_cache *ac = this_cpu_ptr(c->cpu_cache);
	struct kmem_cache_node *n = c->node[0];
	for (void *&o : objs) {
		o = kmem_cache_alloc(c, GFP_KERNEL);
		KTEST_ASSERT(t, o);
	}
	for (void *o : objs)
		kmem_cache_free(c, o);
	unsigned int avail = ac->avail;
	KTEST_ASSERT(t, avail >= 8 && ac->touched);

	// The first pass only notes that the stack was used; then each pass takes a step.
	KTEST_EXPECT(t, ktest_tick_until(!ac->touched, bound));
	KTEST_EXPECT_EQ(t, ac->avail, avail);
	for (int pass = 0; pass < 3; pass++) {
		unsigned int want = avail - reap_step(ac);

		KTEST_EXPECT(t, ktest_tick_until(ac->avail != avail, bound));
		KTEST_EXPECT_EQ(t, ac->avail, want);
		avail = ac->avail;
	}

	// The node's free slabs go too, a fifth of the free limit per pass of its own (4 s).
	KTEST_EXPECT(t, ktest_tick_until(!ac->avail, 4 * bound));
	KTEST_EXPECT(t, ktest_tick_until(list_empty(&n->slabs_free), 8 * REAP_OBJS * HZ / 10));
	KTEST_EXPECT_EQ(t, n->free_objects, 0UL);
	kmem_cache_destroy(c);
}

struct rcu_case {
	unsigned long flags;
	bool kept_in_reader; // the slab's frames still a slab of the cache inside the reader
};

// An object freed inside a reader (of an unmerged cache): its slab, emptied and shrunk away,
// keeps its frames until the grace period for an RCU cache, and loses them at once otherwise.
static void rcu_slabs_outlive_readers(struct ktest *t)
{
	static const struct rcu_case cases[] = {
		{ SLAB_DESTROY_BY_RCU, true },
		{ 0, false },
	};
	KTEST_MEM_SNAPSHOT(before);

	ktest_mem_take(&before);
	for (const struct rcu_case &rc : cases) {
		struct kmem_cache *c = kmem_cache_create("rcu_test", 128, 0, rc.flags | CACHEF_NOLEAKTRACE, NULL);
		KTEST_ASSERT(t, c);
		u32 *o = (u32 *)kmem_cache_alloc(c, GFP_KERNEL);
		KTEST_ASSERT(t, o);
		for (int i = 0; i < 32; i++)
			o[i] = 0xc0de0000 + i;
		struct page *page = virt_to_head_page(o);

		rcu_read_lock();
		kmem_cache_free(c, o);
		kmem_cache_shrink(c);
		KTEST_EXPECT_EQ(t, (bool)PageSlab(page), rc.kept_in_reader);
		if (rc.kept_in_reader) {
			KTEST_EXPECT(t, page->slab_cache == c);
			unsigned int wrong = 0;
			for (int i = 0; i < 32; i++)
				wrong += o[i] != 0xc0de0000u + i;
			KTEST_EXPECT_EQ(t, wrong, 0U);
		}
		rcu_read_unlock();
		rcu_barrier();
		KTEST_EXPECT(t, !PageSlab(page));

		// Destroyed with a slab still waiting for its grace period: the cache outlives it.
		o = (u32 *)kmem_cache_alloc(c, GFP_KERNEL);
		KTEST_ASSERT(t, o);
		kmem_cache_free(c, o);
		kmem_cache_destroy(c);
	}
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

KTEST_SUITE(slab_reaper, KTEST_CASE(reaper_gives_back_unused_objects),
	    KTEST_CASE(rcu_slabs_outlive_readers));
