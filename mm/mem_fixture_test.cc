// The memory snapshot of the in-kernel tests (see ktest_mem.h). It reads the slab lists and the
// kernel page tables without their locks: the suites run alone on the boot CPU.
#include <norvo/ktest_mem.h>
#include <norvo/smp.h>
#include <norvo/spinlock.h>
#include <norvo/fs.h>
#include <norvo/radix-tree.h>
#include <norvo/rcupdate.h>
#include <norvo/gfp.h>
#include <norvo/kernel.h>
#include <norvo/list.h>
#include <norvo/mm.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/vmalloc.h>
#include <norvo/vmstat.h>
#include <norvo/swap.h>
#include <net/inetpeer.h>
#include <net/dst.h>
#include <norvo/skbuff.h>
#include <asm/pgtable.h>
#include <asm/pgalloc.h>
#include "slab.h"

static_assert(NR_VM_ZONE_STAT_ITEMS <= 64, "the skip mask of expect_same has a bit per item");

// Early suites run with interrupts off and only this CPU up: there is nobody else to ask. The LRU
// vectors go first: a page whose last holder is a vector (a tmpfs page of a file removed since)
// is freed by the drain.
static void drain_page_lists(void)
{
	// This CPU's own in place: work queued on it could start a worker of its own, which the
	// snapshot would count.
	lru_add_drain();
	if (irqs_disabled()) {
		drain_local_pages(NULL);
	} else {
		lru_add_drain_all();
		drain_all_pages(NULL);
	}
}

// Every CPU's difference of the free-page count folded into the zones: a CPU that folds its own
// while a snapshot sums them is seen neither in its difference nor yet in the zone's count, and
// the snapshot comes out short by what it folded. Folded here first, the CPUs' periodic folds
// find nothing of it to move while the snapshot reads. The count changes only with interrupts
// off, so a fold from the call interrupt cannot cut into an update.
static void fold_free_pages_here(void *)
{
	struct zone *zone;

	for_each_populated_zone(zone) {
		struct per_cpu_pageset *p = this_cpu_ptr(zone->pageset);
		int v = p->vm_stat_diff[NR_FREE_PAGES];

		if (v) {
			p->vm_stat_diff[NR_FREE_PAGES] = 0;
			zone_page_state_add(v, zone, NR_FREE_PAGES);
		}
	}
}

static void fold_zone_counters(void)
{
	if (irqs_disabled())
		fold_free_pages_here(nullptr);
	else
		on_each_cpu(fold_free_pages_here, nullptr, 1);
}

unsigned long ktest_free_pages(void)
{
	struct zone *zone;
	unsigned long n = 0;

	pgtable_zero_pages_drain();
	tlb_spare_batch_drain();
	drain_page_lists();
	for_each_zone(zone)
		n += zone_page_state_snapshot(zone, NR_FREE_PAGES);
	return n;
}

void ktest_high_zone_turn(unsigned long pages)
{
	struct zone *zone = &contig_page_data.node_zones[ZONE_HIGHMEM];

	if (!populated_zone(zone))
		return;
	// This CPU's pending batch changes are folded in first: folded later, they would spend part
	// of the turn. A batch already overspent is raised to the turn, not merely added to.
	refresh_cpu_vm_stats();
	long have = atomic_read(&zone->vm_stat[NR_ALLOC_BATCH]);
	if (have < (long)pages)
		atomic_add((int)((long)pages - have), &zone->vm_stat[NR_ALLOC_BATCH]);
	zone_clear_flag(zone, ZONE_FAIR_DEPLETED);
}

// Page tables below the middle-level entries of the vmalloc space and of the direct mapping: a
// large direct entry is split into one when part of it changes attributes (a module's read-only
// and non-executable pages have aliases there), and it stays split.
static unsigned long count_vmalloc_tables(void)
{
	unsigned long n = 0;

	for (unsigned long addr = PAGE_OFFSET; addr < VMALLOC_LIMIT; addr += PMD_SIZE) {
		pgd_t *pgd = pgd_offset_k(addr);

		if (pgd_present(*pgd)) {
			pmd_t pmd = *pmd_offset(pud_offset(pgd, addr), addr);

			if (!pmd_none(pmd) && !pmd_large(pmd))
				n++;
		}
		if (addr + PMD_SIZE < addr)
			break;
	}
	return n;
}

// Free pages and objects in use, summed: what moves while deferred frees are still running.
static unsigned long memory_signature(void)
{
	struct kmem_cache *s;
	unsigned long sig = 0;

	for (int z = 0; z < MAX_NR_ZONES; z++)
		sig += zone_page_state_snapshot(&contig_page_data.node_zones[z], NR_FREE_PAGES);
	list_for_each_entry(s, &slab_caches, list) {
		struct kmem_cache_node *n = s->node[0];
		struct page *page;

		if (!n)
			continue;
		list_for_each_entry(page, &n->slabs_full, lru)
			sig += page->active;
		list_for_each_entry(page, &n->slabs_partial, lru)
			sig += page->active;
	}
	return sig;
}

// Objects whose free waits for a grace period are freed as far as their users know, and such a
// free may queue another (a task's record, then its credentials, then its user record): wait for
// grace periods until nothing moves any more. Freed vmalloc areas wait to be unmapped in batches;
// they are settled too. Work items are otherwise left alone: running one early changes what
// the suites after it see. Files a kernel thread released wait on a list for the same kind of
// worker; that list is run here, in the caller's own context. Tree nodes preloaded for this
// CPU's next insertion are given back like the other per-CPU stocks. The one work item run
// here are the peer store's and the route entries' collectors: a route table flushed by an
// earlier suite detaches a tree of peers that the collector frees a minute later, so without it
// a snapshot pair that happens to straddle that minute (how long the console kept the guest
// waiting decides it) would see the nodes go; and a device taken down (a case that brought
// loopback up for its run) leaves its routes to the entries' collector, which frees them within
// the next case's snapshot pair.
static void settle_deferred_frees(void)
{
	unsigned long last = 0;

	if (!rcu_scheduler_active)
		return;
	for (int i = 0; i < 8; i++) {
		struct kmem_cache *s;

		flush_delayed_fput();
		inetpeer_gc_flush();
		flush_delayed_work(&dst_gc_work);
		skb_spares_drain();
		rcu_barrier();
		vm_unmap_aliases();
		// Shrinking an RCU cache gives its empty slabs' frames back only after a grace
		// period: the next round's barrier waits for them.
		list_for_each_entry(s, &slab_caches, list)
			kmem_cache_shrink(s);
		radix_tree_preloads_drain();
		drain_page_lists();
		unsigned long sig = memory_signature();
		if (i && sig == last)
			break;
		last = sig;
	}
}

// Room for the snapshots of one case, its helpers' and nested runs' included; a case that needs
// more stops the run rather than share one between two places.
#define KTEST_MEM_CASE_SNAPSHOTS 16
KTEST_BIG_STATIC(struct ktest_mem, ktest_mem_slots, KTEST_MEM_CASE_SNAPSHOTS);
static DEFINE_SPINLOCK(ktest_mem_slots_lock);
static unsigned long ktest_mem_slots_generation;
static unsigned int ktest_mem_slots_used;

struct ktest_mem *ktest_mem_site_slot(struct ktest_mem_site *site)
{
	unsigned long flags;

	spin_lock_irqsave(&ktest_mem_slots_lock, flags);
	if (ktest_mem_slots_generation != ktest_case_generation) {
		ktest_mem_slots_generation = ktest_case_generation;
		ktest_mem_slots_used = 0;
	}
	if (site->generation != ktest_case_generation) {
		if (ktest_mem_slots_used == KTEST_MEM_CASE_SNAPSHOTS)
			panic("ktest: a case takes more than %d memory snapshots",
			      KTEST_MEM_CASE_SNAPSHOTS);
		site->slot = &ktest_mem_slots[ktest_mem_slots_used++];
		site->generation = ktest_case_generation;
	}
	spin_unlock_irqrestore(&ktest_mem_slots_lock, flags);
	return site->slot;
}

void ktest_mem_take(struct ktest_mem *m, unsigned int flags)
{
	struct kmem_cache *s;
	struct zone *zone;

	memset(m, 0, sizeof(*m));
	m->flags = flags;
	settle_deferred_frees();
	list_for_each_entry(s, &slab_caches, list)
		kmem_cache_shrink(s);
	pgtable_zero_pages_drain();
	tlb_spare_batch_drain();
	// Every CPU's page lists, not only this one's: the shrink above empties the object stacks
	// of all CPUs, and the slabs a remote CPU frees land on that CPU's lists, as do the frames
	// its slab reaper gives back while a case runs.
	drain_page_lists();
	fold_zone_counters();
	list_for_each_entry(s, &slab_caches, list) {
		struct kmem_cache_node *n = s->node[0];
		struct ktest_mem_cache *c = &m->cache[m->caches++];
		struct page *page;

		if (m->caches > KTEST_MEM_MAX_CACHES)
			continue;
		c->cache = s;
		if (!n)
			continue;
		list_for_each_entry(page, &n->slabs_full, lru) {
			c->slabs++;
			c->active += page->active;
		}
		list_for_each_entry(page, &n->slabs_partial, lru) {
			c->slabs++;
			c->active += page->active;
		}
		list_for_each_entry(page, &n->slabs_free, lru)
			c->slabs++;
		c->free_objects = n->free_objects;
	}
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		zone = &contig_page_data.node_zones[z];
		for (int o = 0; o < MAX_ORDER; o++)
			m->nr_free[z][o] = zone->free_area[o].nr_free;
		// Pages scanned is reclaim's progress since the zone last freed a page, cleared by the
		// first free after a scan: a case that frees what it took would differ from a snapshot
		// taken after background reclaim had scanned.
		for (int item = 0; item < NR_VM_ZONE_STAT_ITEMS; item++)
			if (item != NR_ALLOC_BATCH && item != NR_PAGES_SCANNED)
				m->zone_stat[z][item] =
					zone_page_state_snapshot(zone, (enum zone_stat_item)item);
		// A page's place among the LRU lists (aged, or activated by a second use) is no memory
		// taken or given back: the lists count as one total.
		for (int lru = 1; lru < NR_LRU_LISTS; lru++) {
			m->zone_stat[z][NR_LRU_BASE] += m->zone_stat[z][NR_LRU_BASE + lru];
			m->zone_stat[z][NR_LRU_BASE + lru] = 0;
		}
		m->free_pages += m->zone_stat[z][NR_FREE_PAGES];
	}
	m->vmalloc_tables = count_vmalloc_tables();
}

// A snapshot with more caches than room for them would miss some: that fails the test.
static bool caches_fit(struct ktest *t, const char *file, int line, unsigned int caches)
{
	t->checks++;
	if (caches <= KTEST_MEM_MAX_CACHES)
		return true;
	ktest_fail(t, file, line, "%u slab caches, room for %u: raise KTEST_MEM_MAX_CACHES", caches,
		   KTEST_MEM_MAX_CACHES);
	return false;
}

unsigned long ktest_mem_objects(struct ktest *t, const struct ktest_mem *m, const char *name)
{
	unsigned long n = 0;

	if (!caches_fit(t, __FILE__, __LINE__, m->caches))
		return 0;
	for (unsigned int i = 0; i < m->caches; i++)
		if (!name || !strcmp(m->cache[i].cache->name, name))
			n += m->cache[i].active;
	return n;
}

// The cache of `before` that `c` of the new snapshot is, or NULL for a new one. The list keeps its
// order, so the same position is tried first.
static const struct ktest_mem_cache *find_cache(const struct ktest_mem *before, unsigned int i,
						const struct ktest_mem_cache *c)
{
	if (i < before->caches && before->cache[i].cache == c->cache)
		return &before->cache[i];
	for (unsigned int j = 0; j < before->caches; j++)
		if (before->cache[j].cache == c->cache)
			return &before->cache[j];
	return NULL;
}

// Compares the slab caches of both snapshots; a cache of `before` that is gone cannot be named, a
// new one can.
static void expect_same_caches(struct ktest *t, const char *file, int line,
			       const struct ktest_mem *before, const struct ktest_mem *now)
{
	static const struct {
		const char *what;
		unsigned long ktest_mem_cache::*field;
	} counters[] = {
		{ "slabs", &ktest_mem_cache::slabs },
		{ "objects in use", &ktest_mem_cache::active },
		{ "free objects", &ktest_mem_cache::free_objects },
	};

	if (!caches_fit(t, file, line, max(before->caches, now->caches)))
		return;
	t->checks++;
	if (now->caches != before->caches)
		ktest_fail(t, file, line, "slab caches: %u before, %u after", before->caches,
			   now->caches);
	for (unsigned int i = 0; i < now->caches; i++) {
		const struct ktest_mem_cache *c = &now->cache[i];
		const struct ktest_mem_cache *was = find_cache(before, i, c);

		t->checks++;
		if (!was) {
			ktest_fail(t, file, line, "slab cache %s is new: %lu objects in use, %lu slabs",
				   c->cache->name, c->active, c->slabs);
			continue;
		}
		for (const auto &k : counters)
			if (c->*k.field != was->*k.field) {
				ktest_fail(t, file, line, "%s of cache %s: %lu before, %lu after",
					   k.what, c->cache->name, was->*k.field, c->*k.field);
				break;
			}
	}
}

static void expect_same(struct ktest *t, const char *file, int line, const char *what,
			const unsigned long *now, const unsigned long *before, unsigned int n,
			unsigned int row_len, u64 skip_columns)
{
	t->checks++;
	for (unsigned int i = 0; i < n; i++) {
		if (now[i] == before[i] || (skip_columns >> (i % row_len) & 1))
			continue;
		ktest_fail(t, file, line, "%s [%u][%u]: %lu before, %lu after", what, i / row_len,
			   i % row_len, before[i], now[i]);
		return;
	}
}

void ktest_mem_expect_restored(struct ktest *t, const struct ktest_mem *before, const char *file,
			       int line)
{
	KTEST_MEM_SNAPSHOT(now);
	unsigned long returned;
	u64 skip_stats = 0;

	ktest_mem_take(&now, before->flags);
	returned = now.free_pages;
	// Frames that became page tables of the vmalloc space count as returned; which blocks of
	// which zone they came from cannot be told apart from a leak, so then the totals stand for
	// the free lists and the free-page and page-table counters of the zones.
	if ((before->flags & KTEST_MEM_VMALLOC_TABLES) &&
	    now.vmalloc_tables != before->vmalloc_tables) {
		returned += now.vmalloc_tables - before->vmalloc_tables;
		skip_stats = 1ULL << NR_FREE_PAGES | 1ULL << NR_PAGETABLE;
	}
	t->checks++;
	if (returned != before->free_pages)
		ktest_fail(t, file, line, "free pages: %lu before, %lu after", before->free_pages,
			   returned);
	if (!skip_stats && !(before->flags & KTEST_MEM_OTHERS_MOVE))
		expect_same(t, file, line, "free blocks of zone and order", &now.nr_free[0][0],
			    &before->nr_free[0][0], MAX_NR_ZONES * MAX_ORDER, MAX_ORDER, 0);
	expect_same(t, file, line, "counter of zone and item", &now.zone_stat[0][0],
		    &before->zone_stat[0][0], (unsigned int)MAX_NR_ZONES * NR_VM_ZONE_STAT_ITEMS,
		    NR_VM_ZONE_STAT_ITEMS, skip_stats);
	expect_same_caches(t, file, line, before, &now);
}

// ---- the fixture's own cases -------------------------------------------------------------------
// A leak shown to a scratch context must fail it; the scratch failures are reported as expected.

static void restored_run_passes(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct ktest scratch = {};

	ktest_mem_take(&before);
	KTEST_EXPECT_LE(t, before.caches, (unsigned int)KTEST_MEM_MAX_CACHES);
	KTEST_EXPECT_GT(t, ktest_mem_objects(t, &before, NULL), 0ul);
	void *obj = kmalloc(100, GFP_KERNEL);
	struct page *page = alloc_pages(GFP_KERNEL, 2);
	KTEST_ASSERT(t, obj && page);
	kfree(obj);
	__free_pages(page, 2);
	KTEST_EXPECT_MEM_RESTORED(&scratch, &before);
	KTEST_EXPECT_EQ(t, scratch.failed, 0);
	KTEST_EXPECT_GT(t, scratch.checks, 0);
}

static void counts_objects_by_cache(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(m);

	ktest_mem_take(&m);
	unsigned long n = ktest_mem_objects(t, &m, "kmalloc-128");
	void *obj = kmalloc(128, GFP_KERNEL);
	KTEST_ASSERT(t, obj);
	ktest_mem_take(&m);
	KTEST_EXPECT_EQ(t, ktest_mem_objects(t, &m, "kmalloc-128"), n + 1);
	kfree(obj);
}

// Each kind of leak fails the check; what was left is then given back.
static void leaks_fail_the_check(struct ktest *t)
{
	enum { OBJECT, PAGE, CACHE };
	static const int kinds[] = { OBJECT, PAGE, CACHE };
	KTEST_MEM_SNAPSHOT(before);

	for (int kind : kinds) {
		struct ktest scratch = {};
		struct kmem_cache *cache = NULL;
		struct page *page = NULL;
		void *obj = NULL;

		// A cache's per-CPU stacks may grow the per-CPU allocator's map of its chunk, which
		// stays grown: made and destroyed once first, the cache then finds the map as large as
		// it needs (at 1 GB the map grew inside the check).
		if (kind == CACHE)
			kmem_cache_destroy(kmem_cache_create("ktest_mem_scratch", 40, 0, 0, NULL));
		ktest_mem_take(&before);
		if (kind == OBJECT)
			obj = kmalloc(100, GFP_KERNEL);
		else if (kind == PAGE)
			page = alloc_page(GFP_KERNEL);
		else
			cache = kmem_cache_create("ktest_mem_scratch", 40, 0, 0, NULL);
		KTEST_ASSERT(t, obj || page || cache);
		KTEST_FAULT_BEGIN(t);
		KTEST_EXPECT_MEM_RESTORED(&scratch, &before);
		KTEST_FAULT_END(t);
		KTEST_EXPECT_GT(t, scratch.failed, 0);
		kfree(obj);
		if (page)
			__free_page(page);
		if (cache)
			kmem_cache_destroy(cache);
		KTEST_EXPECT_MEM_RESTORED(t, &before);
	}
}

// Page tables the vmalloc space made count as returned only with the option; a large area makes
// some unless an earlier run made them already.
static void vmalloc_tables_count_with_the_option(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(plain);
	KTEST_MEM_SNAPSHOT(with_tables);
	struct ktest scratch_plain = {}, scratch_tables = {};

	vm_unmap_aliases();
	ktest_mem_take(&plain);
	ktest_mem_take(&with_tables, KTEST_MEM_VMALLOC_TABLES);
	void *p = vmalloc(2 * PMD_SIZE);
	KTEST_ASSERT(t, p);
	vfree(p);
	vm_unmap_aliases();
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_MEM_RESTORED(&scratch_plain, &plain);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_MEM_RESTORED(&scratch_tables, &with_tables);
	KTEST_EXPECT_EQ(t, scratch_tables.failed, 0);
	KTEST_EXPECT_EQ(t, scratch_plain.failed != 0,
			with_tables.vmalloc_tables != count_vmalloc_tables());
}

KTEST_SUITE(ktest_mem, KTEST_CASE(restored_run_passes), KTEST_CASE(counts_objects_by_cache),
	    KTEST_CASE(leaks_fail_the_check), KTEST_CASE(vmalloc_tables_count_with_the_option));
