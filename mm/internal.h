// Declarations shared by the files of the memory manager and nobody else.
#pragma once
#include <norvo/mm.h>
#include <norvo/vmstat.h>
#include <norvo/ratelimit.h>
#include <norvo/swap.h>
#include <norvo/gfp.h>
#include <norvo/percpu.h>
#include <norvo/page-flags.h>
#include <norvo/preempt.h>
#include <norvo/sched.h>
#include <norvo/memcontrol.h>
#include <norvo/err.h>
#include <norvo/highmem.h>
#include <asm/pgtable.h>

// Internal allocation flags of one allocation.
#define ALLOC_WMARK_MIN WMARK_MIN
#define ALLOC_WMARK_LOW WMARK_LOW
#define ALLOC_WMARK_HIGH WMARK_HIGH
#define ALLOC_NO_WATERMARKS 0x04
#define ALLOC_WMARK_MASK (ALLOC_NO_WATERMARKS - 1)
#define ALLOC_HARDER 0x10
#define ALLOC_HIGH 0x20
#define ALLOC_CPUSET 0x40
#define ALLOC_FAIR 0x100
static_assert(ALLOC_HIGH == ___GFP_HIGH);

// What an allocation made for another one keeps of its flags: how hard it may try, and where
// it may come from.
#define GFP_RECLAIM_MASK (__GFP_WAIT | __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_NOWARN | \
			  __GFP_REPEAT | __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC | \
			  __GFP_NOMEMALLOC)
#define GFP_CONSTRAINT_MASK (__GFP_HARDWALL | __GFP_THISNODE)
static_assert(GFP_RECLAIM_MASK == 0x13EF0 && GFP_CONSTRAINT_MASK == 0x60000);

struct alloc_context {
	struct zonelist *zonelist;
	void *nodemask;
	struct zone *preferred_zone;
	// The entry of preferred_zone in zonelist: where every walk of the request starts.
	struct zoneref *preferred_zoneref;
	int classzone_idx;
	int migratetype;
	enum zone_type high_zoneidx;
};

extern "C" {
DECLARE_PER_CPU(struct per_cpu_pageset, boot_pageset);
extern spinlock_t managed_page_count_lock;
extern unsigned long dma_reserve;
extern int movable_zone;
// The limit of the allocation-failure report (warn_alloc_failed).
extern struct ratelimit_state nopage_rs;

// The last reference to a single (not compound) page is gone: a page user mappings held leaves
// its LRU list with it, and is freed.
static inline void __put_single_page(struct page *page)
{
	__page_cache_release(page);
	mem_cgroup_uncharge(page);
	free_hot_cold_page(page, false);
}

// A new user page's charge to the faulting address space's group: the group, none, or an error
// pointer; committed once the page is mapped or cancelled when it is not used. With the
// controller off each step is one patched jump, and no local's address is taken (that would cost
// the fault path the stack-protector check).
static __always_inline struct mem_cgroup *memcg_charge_user_page(struct page *page,
								 struct mm_struct *mm)
{
	if (static_key_false(&memcg_enabled_key))
		return mem_cgroup_charge_page(page, mm, GFP_KERNEL);
	return nullptr;
}

// A page-cache page's charge to the current task's group. The cache's only compound pages are
// those of the huge-page pool, which has limits of its own and is never charged.
static __always_inline struct mem_cgroup *memcg_charge_cache_page(struct page *page, gfp_t gfp)
{
	if (static_key_false(&memcg_enabled_key) && !PageCompound(page))
		return mem_cgroup_charge_page(page, current->mm, gfp);
	return nullptr;
}

static __always_inline void memcg_commit_user_page(struct page *page, struct mem_cgroup *memcg)
{
	if (static_key_false(&memcg_enabled_key))
		mem_cgroup_commit_charge(page, memcg, false);
}

// The same for a page that may be on an LRU list already (a swap-cache page).
static __always_inline void memcg_commit_lru_page(struct page *page, struct mem_cgroup *memcg)
{
	if (static_key_false(&memcg_enabled_key))
		mem_cgroup_commit_charge(page, memcg, true);
}

static __always_inline void memcg_cancel_user_page(struct page *page, struct mem_cgroup *memcg)
{
	if (static_key_false(&memcg_enabled_key))
		mem_cgroup_cancel_charge(page, memcg);
}

// A resident-page count of mm changes by val: in the running task's cache when mm is its
// own, folded into mm later; directly otherwise.
static __always_inline void add_mm_counter_fast(struct mm_struct *mm, int member, int val)
{
	struct task_struct *task = current;

	if (likely(task->mm == mm))
		task->rss_stat.count[member] += val;
	else
		add_mm_counter(mm, member, val);
}

// page_add_file_rmap, in line where a loop maps many pages (the plain per-CPU count update:
// see there).
static __always_inline void __page_add_file_rmap(struct page *page)
{
	if (atomic_inc_and_test(&page->_mapcount))
		__mod_zone_page_state(page_zone(page), NR_FILE_MAPPED, 1);
}

// The entry of a page-cache page that the fault-around maps read-only where it found it, with
// the page's map count (the mapping keeps the caller's reference). prot is the VMA's protection
// as pfn_pte would apply it, found once for the run: under mmap_sem it does not change. The
// caller adds the pages it mapped to the file-page count, once for its whole run.
static __always_inline void set_pte_file(struct page *page, pte_t *pte, pgprotval_t prot)
{
	pte_t entry = __pte(((pteval_t)page_to_pfn(page) << PAGE_SHIFT) | prot);

	__page_add_file_rmap(page);
	set_pte(pte, entry);
}

// The rest of page_remove_rmap once the caller's decrement of _mapcount went negative: the
// page's last mapping is gone.
void page_remove_rmap_counted(struct page *page);

// page_remove_rmap in line: a page mapped elsewhere too only loses a count.
static __always_inline void __page_remove_rmap(struct page *page)
{
	if (atomic_add_negative(-1, &page->_mapcount))
		page_remove_rmap_counted(page);
}

// page_move_anon_rmap in line: the page, now this VMA's alone, goes to its own anon_vma.
static __always_inline void __page_move_anon_rmap(struct page *page, struct vm_area_struct *vma)
{
	page->mapping = (struct address_space *)((unsigned long)vma->anon_vma + PAGE_MAPPING_ANON);
}

static inline unsigned int page_order(struct page *page) { return page_private(page); }
static inline void set_page_order(struct page *page, unsigned int order)
{
	set_page_private(page, order);
	__SetPageBuddy(page);
}
static inline void rmv_page_order(struct page *page)
{
	__ClearPageBuddy(page);
	set_page_private(page, 0);
}

bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
			 int classzone_idx, int alloc_flags, long free_pages);
void pageset_init(struct per_cpu_pageset *p);
void pageset_set_batch(struct per_cpu_pageset *p, unsigned long batch);
void drain_pages(unsigned int cpu);
void drain_pages_zone(unsigned int cpu, struct zone *zone);
void zone_pcp_reset(struct zone *zone);
void setup_zone_migrate_reserve(struct zone *zone);
int bad_page_reports_shown(void);
}

// ---- bodies the anonymous fault takes inline ----------------------------------------------------
// Every written anonymous fault maps a new page: the calls around these few stores would cost a
// fair part of what they do.

// The per-CPU vector of pages on their way to an LRU list (mm/swap.cc owns it).
DECLARE_PER_CPU(struct pagevec, lru_add_pvec);
extern "C" void __pagevec_lru_add(struct pagevec *pvec);

// lru_cache_add: the vector holds a reference of its own until the page is listed, on the list
// its flags name then.
static __always_inline void __lru_cache_queue(struct page *page)
{
	struct pagevec *pvec;

	get_page(page);
	preempt_disable();
	pvec = this_cpu_ptr(&lru_add_pvec);
	if (!pagevec_space(pvec))
		__pagevec_lru_add(pvec);
	pagevec_add(pvec, page);
	preempt_enable();
}

// A page in use now (a new anonymous page) enters the active list.
static __always_inline void __lru_cache_add(struct page *page)
{
	SetPageActive(page);
	__lru_cache_queue(page);
}

// page_add_new_anon_rmap: a new page is mapped once, by this VMA alone, so it belongs to the
// VMA's own anon_vma and not to the family's root.
static __always_inline void __page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma,
						     unsigned long address)
{
	struct anon_vma *anon_vma = vma->anon_vma;

	BUG_ON(!anon_vma);
	// Nobody else knows the page yet: the flag needs no atomic step.
	__SetPageSwapBacked(page);
	atomic_set(&page->_mapcount, 0);
	zone_stat_diff_add(page_zone(page), NR_ANON_PAGES, 1);
	if (PageAnon(page))
		return;
	page->mapping = (struct address_space *)((unsigned long)anon_vma + PAGE_MAPPING_ANON);
	page->index = linear_page_index(vma, address);
}

// The page-table entry at addr, read under its table's lock; false (and *pte untouched) when no
// table of small pages covers addr.
static inline bool read_user_pte(struct mm_struct *mm, unsigned long addr, pte_t *pte)
{
	pmd_t *pmd = mm_find_pmd(mm, addr);
	struct page *table;
	pte_t *ptes;

	if (!pmd || pmd_none(*pmd) || pmd_large(*pmd))
		return false;
	table = pfn_to_page(pmd_pfn(*pmd));
	spin_lock(&table->ptl);
	ptes = (pte_t *)kmap_atomic(table);
	*pte = ptes[pte_index(addr)];
	kunmap_atomic(ptes);
	spin_unlock(&table->ptl);
	return true;
}
