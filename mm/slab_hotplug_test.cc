// The slab's side of CPUs going and coming: a CPU that dies leaves its stack's objects to the
// slabs, the free limit shrinks by a batch, and every cache's free slabs go back; a CPU that comes
// back allocates and frees through its stack again.
#include <norvo/ktest.h>
#include <norvo/kernel.h>
#include <norvo/cpu.h>
#include <norvo/cpumask.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/workqueue.h>
#include "slab.h"

enum { HOT_OBJS = 40, BIG_OBJS = 24 };

static struct kmem_cache *small_cache, *big_cache;
static void *small_objs[HOT_OBJS], *big_objs[BIG_OBJS];

// Allocates and frees on the CPU it runs on: the objects end on that CPU's stack.
static long churn_here(void *)
{
	for (void *&o : small_objs)
		if (!(o = kmem_cache_alloc(small_cache, GFP_KERNEL)))
			return -ENOMEM;
	for (void *o : small_objs)
		kmem_cache_free(small_cache, o);
	return (long)this_cpu_ptr(small_cache->cpu_cache)->avail;
}

static void dead_cpu_gives_back(struct ktest *t)
{
	struct kmem_cache_node *n, *bn;
	unsigned int free_limit;
	int victim = -1, i;

	if (num_online_cpus() < 2) {
		// The last CPU cannot go: nothing is asked of the caches.
		KTEST_EXPECT_NE(t, cpu_down((unsigned int)cpumask_first(cpu_online_mask)), 0);
		return;
	}
	for_each_online_cpu(i)
		if (i != 0)
			victim = i;
	small_cache = kmem_cache_create("hotplug_small", 64, 0, CACHEF_NOLEAKTRACE, NULL);
	big_cache = kmem_cache_create("hotplug_big", 8192, 0, CACHEF_NOLEAKTRACE, NULL);
	KTEST_ASSERT(t, small_cache && big_cache);
	n = small_cache->node[0];
	bn = big_cache->node[0];

	KTEST_ASSERT(t, work_on_cpu(victim, churn_here, NULL) > 0);
	// A cache of large objects keeps only a few on a stack: the rest go back to free slabs.
	for (void *&o : big_objs)
		KTEST_ASSERT(t, (o = kmem_cache_alloc(big_cache, GFP_KERNEL)));
	for (void *o : big_objs)
		kmem_cache_free(big_cache, o);
	KTEST_ASSERT(t, !list_empty(&bn->slabs_free));
	KTEST_ASSERT(t, per_cpu_ptr(small_cache->cpu_cache, victim)->avail > 0);
	free_limit = n->free_limit;

	KTEST_ASSERT(t, cpu_down((unsigned int)victim) == 0);
	KTEST_EXPECT_EQ(t, per_cpu_ptr(small_cache->cpu_cache, victim)->avail, 0u);
	KTEST_EXPECT_EQ(t, n->free_limit, free_limit - small_cache->batchcount);
	// Every object was on the dead CPU's stack: once there, all slabs are free, and all go.
	KTEST_EXPECT(t, list_empty(&n->slabs_full) && list_empty(&n->slabs_partial));
	KTEST_EXPECT(t, list_empty(&n->slabs_free));
	KTEST_EXPECT_EQ(t, n->free_objects, 0ul);
	KTEST_EXPECT(t, list_empty(&bn->slabs_free));

	KTEST_ASSERT(t, cpu_up((unsigned int)victim) == 0);
	KTEST_EXPECT_EQ(t, work_on_cpu(victim, churn_here, NULL), (long)small_cache->batchcount);
	kmem_cache_destroy(small_cache);
	kmem_cache_destroy(big_cache);
}

KTEST_SUITE(slab_hotplug, KTEST_CASE(dead_cpu_gives_back));
