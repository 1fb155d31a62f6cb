// Test helper: a snapshot of the objects in use in every object cache and of the free pages, to
// show that a sequence of operations gave back everything it took. Per-CPU object stacks and page
// lists are drained first, so only memory really in use is counted.
#pragma once
#include <norvo/ktest.h>
#include <norvo/slab.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/vmstat.h>
#include "../mm/slab.h"

#define KTEST_LEAK_CACHES 128

struct ktest_leak_snapshot {
	const struct kmem_cache *cache[KTEST_LEAK_CACHES];
	unsigned long active[KTEST_LEAK_CACHES];
	unsigned int caches;
	unsigned long free_pages;
};

static inline void ktest_leak_snapshot(struct ktest_leak_snapshot *s)
{
	struct kmem_cache *c;

	s->caches = 0;
	list_for_each_entry(c, &slab_caches, list)
		kmem_cache_shrink(c);
	drain_local_pages(NULL);
	list_for_each_entry(c, &slab_caches, list) {
		struct kmem_cache_node *n = c->node[0];
		unsigned long active = 0;
		struct page *page;

		if (s->caches == KTEST_LEAK_CACHES)
			break;
		if (n) {
			list_for_each_entry(page, &n->slabs_full, lru)
				active += page->active;
			list_for_each_entry(page, &n->slabs_partial, lru)
				active += page->active;
		}
		s->cache[s->caches] = c;
		s->active[s->caches++] = active;
	}
	s->free_pages = 0;
	for (int z = 0; z < MAX_NR_ZONES; z++)
		s->free_pages += zone_page_state_snapshot(&contig_page_data.node_zones[z], NR_FREE_PAGES);
}

// Reports every cache whose count of objects in use differs from the earlier snapshot, and a
// change in free pages. Caches created in between must be empty.
static inline void ktest_expect_no_leak(struct ktest *t, const struct ktest_leak_snapshot *before,
					const char *file, int line)
{
	static struct ktest_leak_snapshot after;

	ktest_leak_snapshot(&after);
	t->checks++;
	for (unsigned int i = 0; i < after.caches; i++) {
		unsigned long was = 0;
		for (unsigned int j = 0; j < before->caches; j++)
			if (before->cache[j] == after.cache[i])
				was = before->active[j];
		if (after.active[i] != was)
			ktest_fail(t, file, line, "cache %s: %lu objects in use, %lu before",
				   after.cache[i]->name, after.active[i], was);
	}
	if (after.free_pages != before->free_pages)
		ktest_fail(t, file, line, "%lu free pages, %lu before", after.free_pages,
			   before->free_pages);
}

#define KTEST_EXPECT_NO_LEAK(t, before) ktest_expect_no_leak((t), (before), __FILE__, __LINE__)
