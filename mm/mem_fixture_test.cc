// The memory snapshot of the in-kernel tests (see ktest_mem.h). It reads the slab lists without
// their locks: the suites run alone on the boot CPU.
#include <norvo/ktest_mem.h>
#include <norvo/gfp.h>
#include <norvo/kernel.h>
#include <norvo/list.h>
#include <norvo/string.h>
#include <norvo/vmstat.h>
#include "slab.h"

unsigned long ktest_free_pages(void)
{
	struct zone *zone;
	unsigned long n = 0;

	drain_local_pages(NULL);
	for_each_zone(zone)
		n += zone_page_state_snapshot(zone, NR_FREE_PAGES);
	return n;
}

void ktest_mem_take(struct ktest_mem *m)
{
	struct kmem_cache *s;
	unsigned int i = 0;

	memset(m, 0, sizeof(*m));
	list_for_each_entry(s, &slab_caches, list)
		kmem_cache_shrink(s);
	drain_local_pages(NULL);
	list_for_each_entry(s, &slab_caches, list) {
		struct kmem_cache_node *n = s->node[0];
		struct page *page;

		if (i < KTEST_MEM_MAX_CACHES && n) {
			list_for_each_entry(page, &n->slabs_full, lru) {
				m->slabs[i]++;
				m->active[i] += page->active;
			}
			list_for_each_entry(page, &n->slabs_partial, lru) {
				m->slabs[i]++;
				m->active[i] += page->active;
			}
			list_for_each_entry(page, &n->slabs_free, lru)
				m->slabs[i]++;
			m->free_objects[i] = n->free_objects;
		}
		i++;
	}
	m->caches = i;
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		struct zone *zone = &contig_page_data.node_zones[z];
		for (int o = 0; o < MAX_ORDER; o++)
			m->nr_free[z][o] = zone->free_area[o].nr_free;
		for (int item = 0; item < NR_VM_ZONE_STAT_ITEMS; item++)
			if (item != NR_ALLOC_BATCH)
				m->zone_stat[z][item] =
					zone_page_state_snapshot(zone, (enum zone_stat_item)item);
	}
	m->free_pages = global_page_state(NR_FREE_PAGES);
}

// The name of cache i in list order, for the report.
static const char *cache_name(unsigned int i)
{
	struct kmem_cache *s;

	list_for_each_entry(s, &slab_caches, list)
		if (!i--)
			return s->name;
	return "?";
}

static void expect_same(struct ktest *t, const char *file, int line, const char *what,
			const unsigned long *now, const unsigned long *before, unsigned int n,
			unsigned int row_len)
{
	t->checks++;
	for (unsigned int i = 0; i < n; i++) {
		if (now[i] == before[i])
			continue;
		if (row_len)
			ktest_fail(t, file, line, "%s [%u][%u]: %lu before, %lu after", what,
				   i / row_len, i % row_len, before[i], now[i]);
		else
			ktest_fail(t, file, line, "%s of cache %s: %lu before, %lu after", what,
				   cache_name(i), before[i], now[i]);
		return;
	}
}

void ktest_mem_expect_restored(struct ktest *t, const struct ktest_mem *before, const char *file,
			       int line)
{
	static struct ktest_mem now;
	unsigned int caches = min(before->caches, (unsigned int)KTEST_MEM_MAX_CACHES);

	ktest_mem_take(&now);
	t->checks++;
	if (now.free_pages != before->free_pages)
		ktest_fail(t, file, line, "free pages: %lu before, %lu after", before->free_pages,
			   now.free_pages);
	t->checks++;
	if (now.caches != before->caches)
		ktest_fail(t, file, line, "slab caches: %u before, %u after", before->caches,
			   now.caches);
	expect_same(t, file, line, "free blocks of zone and order", &now.nr_free[0][0],
		    &before->nr_free[0][0], MAX_NR_ZONES * MAX_ORDER, MAX_ORDER);
	expect_same(t, file, line, "counter of zone and item", &now.zone_stat[0][0],
		    &before->zone_stat[0][0], (unsigned int)MAX_NR_ZONES * NR_VM_ZONE_STAT_ITEMS,
		    NR_VM_ZONE_STAT_ITEMS);
	expect_same(t, file, line, "slabs", now.slabs, before->slabs, caches, 0);
	expect_same(t, file, line, "objects in use", now.active, before->active, caches, 0);
	expect_same(t, file, line, "free objects", now.free_objects, before->free_objects, caches, 0);
}
