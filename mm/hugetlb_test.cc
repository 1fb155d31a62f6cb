// The huge-page pool: sizing it up and down with pages in use, surplus pages under the overcommit
// limit, the reservation maps' range arithmetic, the limits and minimum of a mount's sub-pool,
// a private mapping's reservations through its faults, and the files that show the pool. Each
// case puts the pool back as it found it (a boot may have pre-allocated pages).
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/ktest_file.h>
#include <norvo/hugetlb.h>
#include <norvo/mm.h>
#include <norvo/err.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/kernel.h>
#include <norvo/page-flags.h>
#include "user_mm_fixture.h"
#include <norvo/task_work.h>
#include <norvo/fs.h>
#include <norvo/mman.h>
#include <norvo/syscalls.h>

#define HP (&default_hstate)

struct pool_state {
	unsigned long max, nr, free, resv, surplus, overcommit;
};

static struct pool_state pool_save(void)
{
	struct pool_state s = { HP->max_huge_pages, HP->nr_huge_pages,      HP->free_huge_pages,
				HP->resv_huge_pages, HP->surplus_huge_pages, HP->nr_overcommit_huge_pages };
	return s;
}

static void pool_restore(struct ktest *t, const struct pool_state &s)
{
	HP->nr_overcommit_huge_pages = s.overcommit;
	HP->max_huge_pages = set_max_huge_pages(HP, s.max);
	KTEST_EXPECT_EQ(t, HP->nr_huge_pages, s.nr);
	KTEST_EXPECT_EQ(t, HP->free_huge_pages, s.free);
	KTEST_EXPECT_EQ(t, HP->resv_huge_pages, s.resv);
	KTEST_EXPECT_EQ(t, HP->surplus_huge_pages, 0UL);
}

// The pool with exactly `n` free, unreserved persistent pages and no overcommit; false (the
// case cannot run) when memory does not give that many.
static bool pool_set(struct ktest *t, unsigned long n)
{
	HP->nr_overcommit_huge_pages = 0;
	HP->max_huge_pages = set_max_huge_pages(HP, n);
	if (HP->max_huge_pages != n || HP->free_huge_pages != n || HP->resv_huge_pages) {
		ktest_fail(t, __FILE__, __LINE__, "pool of %lu: %lu pages, %lu free, %lu reserved",
			   n, HP->max_huge_pages, HP->free_huge_pages, HP->resv_huge_pages);
		return false;
	}
	return true;
}

// ---- the reservation map ----------------------------------------------------------------------------

enum region_op { CHG, ADD, TRUNC, COUNT };

static const struct {
	enum region_op op;
	long f, t;
	long want;
} region_steps[] = {
	{ CHG, 0, 4, 4 },    { ADD, 0, 4, 0 },     { CHG, 2, 6, 2 },   { ADD, 2, 6, 0 },
	{ COUNT, 0, 10, 6 }, { CHG, 8, 10, 2 },    { ADD, 8, 10, 0 },  { COUNT, 5, 9, 2 },
	// [5, 9) lacks 6 and 7 only; the add joins both regions into one.
	{ CHG, 5, 9, 2 },    { CHG, 5, 9, 2 },     { ADD, 5, 9, 0 },   { COUNT, 0, 100, 10 },
	{ CHG, 0, 10, 0 },   { CHG, 12, 13, 1 },   { ADD, 12, 13, 0 }, { COUNT, 11, 13, 1 },
	// Cut inside [0, 10): 3 of it and the whole of [12, 13) go.
	{ TRUNC, 7, 0, 4 },  { COUNT, 0, 100, 7 }, { CHG, 6, 8, 1 },   { TRUNC, 100, 0, 0 },
	{ TRUNC, 0, 0, 7 },  { COUNT, 0, 100, 0 },
};

// Reservation maps against a hand-worked sequence: a change counts only the missing pages of
// its range (asking twice changes nothing), an add merges what it overlaps, a truncation cuts
// a region it falls inside and answers what it dropped. Nothing is left allocated after the map.
static void region_arithmetic(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct resv_map *map;

	ktest_mem_take(&before);
	map = resv_map_alloc();
	KTEST_ASSERT(t, map);
	for (unsigned int i = 0; i < ARRAY_SIZE(region_steps); i++) {
		long f = region_steps[i].f, to = region_steps[i].t, got = 0;

		switch (region_steps[i].op) {
		case CHG:
			got = region_chg(map, f, to);
			break;
		case ADD:
			got = region_add(map, f, to);
			break;
		case TRUNC:
			got = region_truncate(map, f);
			break;
		case COUNT:
			got = region_count(map, f, to);
			break;
		}
		if (got != region_steps[i].want)
			ktest_fail(t, __FILE__, __LINE__, "step %u: %ld, not %ld", i, got,
				   region_steps[i].want);
	}
	kref_put(&map->refs, resv_map_release);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// ---- sizing and surplus -------------------------------------------------------------------------

// Growing and shrinking the persistent pool; shrinking below the pages in use turns the rest of
// the difference into surplus pages that leave as they are freed. Reservations beyond the free
// pages gather surplus pages up to the overcommit limit (and are refused beyond it), and their
// release gives the surplus back to the page allocator.
static void pool_sizes_and_surplus(struct ktest *t)
{
	struct pool_state saved = pool_save();
	struct vm_area_struct vma = {};
	unsigned long free_before;
	struct page *page;

	if (!pool_set(t, 0))
		goto out;
	free_before = ktest_free_pages();
	KTEST_EXPECT_EQ(t, set_max_huge_pages(HP, 3), 3UL);
	KTEST_EXPECT_EQ(t, HP->nr_huge_pages, 3UL);
	KTEST_EXPECT_EQ(t, HP->free_huge_pages, 3UL);
	KTEST_EXPECT_EQ(t, hugetlb_total_pages(), 3 * 512UL);

	// One page in use, then the pool asked to empty.
	vma.vm_start = 0x40000000;
	vma.vm_end = vma.vm_start + 2 * huge_page_size(HP);
	vma.vm_flags = VMF_HUGETLB | VMF_READ | VMF_WRITE | VMF_NO_RESERVE;
	page = alloc_huge_page(&vma, vma.vm_start, 0);
	KTEST_ASSERT(t, !IS_ERR(page));
	KTEST_EXPECT(t, PageHuge(page) && PageHeadHuge(page) && page_huge_active(page));
	KTEST_EXPECT(t, PageHuge(page + 7) && !PageHeadHuge(page + 7));
	KTEST_EXPECT_EQ(t, HP->free_huge_pages, 2UL);
	KTEST_EXPECT_EQ(t, set_max_huge_pages(HP, 0), 0UL);
	KTEST_EXPECT_EQ(t, HP->nr_huge_pages, 1UL);
	KTEST_EXPECT_EQ(t, HP->surplus_huge_pages, 1UL);
	put_page(page);
	KTEST_EXPECT_EQ(t, HP->nr_huge_pages, 0UL);
	KTEST_EXPECT_EQ(t, HP->surplus_huge_pages, 0UL);
	KTEST_EXPECT(t, ktest_free_pages() + 8 >= free_before);

	// Surplus: two allowed, so a third reservation is refused whole.
	HP->nr_overcommit_huge_pages = 2;
	KTEST_EXPECT_EQ(t, hugetlb_acct_memory(HP, 3), -ENOMEM);
	KTEST_EXPECT_EQ(t, HP->nr_huge_pages, 0UL);
	KTEST_EXPECT_EQ(t, HP->resv_huge_pages, 0UL);
	KTEST_EXPECT_EQ(t, hugetlb_acct_memory(HP, 2), 0);
	KTEST_EXPECT_EQ(t, HP->nr_huge_pages, 2UL);
	KTEST_EXPECT_EQ(t, HP->surplus_huge_pages, 2UL);
	KTEST_EXPECT_EQ(t, HP->free_huge_pages, 2UL);
	KTEST_EXPECT_EQ(t, HP->resv_huge_pages, 2UL);
	// A page for a mapping without reserves cannot take a reserved page, nor go past the limit.
	page = alloc_huge_page(&vma, vma.vm_start, 0);
	KTEST_EXPECT_EQ(t, PTR_ERR(page), (long)-ENOSPC);
	// Growing the persistent pool first turns the surplus pages persistent.
	KTEST_EXPECT_EQ(t, set_max_huge_pages(HP, 1), 1UL);
	KTEST_EXPECT_EQ(t, HP->surplus_huge_pages, 1UL);
	KTEST_EXPECT_EQ(t, HP->nr_huge_pages, 2UL);
	KTEST_EXPECT_EQ(t, hugetlb_acct_memory(HP, -2), 0);
	KTEST_EXPECT_EQ(t, HP->resv_huge_pages, 0UL);
	KTEST_EXPECT_EQ(t, HP->surplus_huge_pages, 0UL);
	KTEST_EXPECT_EQ(t, HP->nr_huge_pages, 1UL);
	KTEST_EXPECT_EQ(t, set_max_huge_pages(HP, 0), 0UL);
	KTEST_EXPECT(t, ktest_free_pages() + 8 >= free_before);
out:
	pool_restore(t, saved);
}

// ---- sub-pools -----------------------------------------------------------------------------------

// A mount's maximum refuses pages beyond it; its minimum is reserved globally at creation (and
// refused when the pool cannot hold it), serves the mount's first pages without global
// reservations, is refilled first when pages come back, and is released with the sub-pool.
static void subpool_limits_and_minimum(struct ktest *t)
{
	struct pool_state saved = pool_save();
	struct hugepage_subpool *spool;

	if (!pool_set(t, 2))
		goto out;
	spool = hugepage_new_subpool(HP, 3, -1);
	KTEST_ASSERT(t, spool);
	KTEST_EXPECT_EQ(t, hugepage_subpool_get_pages(spool, 2), 2L);
	KTEST_EXPECT_EQ(t, hugepage_subpool_get_pages(spool, 2), (long)-ENOMEM);
	KTEST_EXPECT_EQ(t, hugepage_subpool_get_pages(spool, 1), 1L);
	KTEST_EXPECT_EQ(t, spool->used_hpages, 3L);
	KTEST_EXPECT_EQ(t, hugepage_subpool_put_pages(spool, 3), 3L);
	hugepage_put_subpool(spool);

	KTEST_EXPECT(t, !hugepage_new_subpool(HP, -1, 3));
	KTEST_EXPECT_EQ(t, HP->resv_huge_pages, 0UL);
	spool = hugepage_new_subpool(HP, -1, 2);
	KTEST_ASSERT(t, spool);
	KTEST_EXPECT_EQ(t, HP->resv_huge_pages, 2UL);
	KTEST_EXPECT_EQ(t, hugepage_subpool_get_pages(spool, 1), 0L);
	KTEST_EXPECT_EQ(t, hugepage_subpool_get_pages(spool, 2), 1L);
	KTEST_EXPECT_EQ(t, spool->rsv_hpages, 0L);
	KTEST_EXPECT_EQ(t, hugepage_subpool_put_pages(spool, 3), 1L);
	KTEST_EXPECT_EQ(t, spool->rsv_hpages, 2L);
	hugepage_put_subpool(spool);
	KTEST_EXPECT_EQ(t, HP->resv_huge_pages, 0UL);
out:
	pool_restore(t, saved);
}

// ---- a private mapping's reservations -----------------------------------------------------------

static const struct {
	const char *name;
	unsigned long flags;
	int ret;             // of the reservation of 2 pages from a pool of 2
	unsigned long resv;  // reserved after it
} reserve_cases[] = {
	{ "writable", VMF_HUGETLB | VMF_READ | VMF_WRITE | VMF_MAY_WRITE, 0, 2 },
	// A private mapping reserves its whole size even read-only: it may be made writable.
	{ "read-only", VMF_HUGETLB | VMF_READ | VMF_MAY_READ, 0, 2 },
	{ "no reserve", VMF_HUGETLB | VMF_READ | VMF_WRITE | VMF_NO_RESERVE, 0, 0 },
};

// Creating a private mapping reserves its pages (or fails at once when the pool cannot hold
// them); its faults use the reservations up; a fork's copy owns none, so once the pool is spent
// its faults fail; closing the mapping releases what it did not use.
static void private_mapping_reservations(struct ktest *t)
{
	struct pool_state saved = pool_save();
	struct vm_area_struct vma, child;
	struct page *a, *b, *c;

	if (!pool_set(t, 2))
		goto out;
	for (auto &r : reserve_cases) {
		memset(&vma, 0, sizeof(vma));
		vma.vm_start = 0x40000000;
		vma.vm_end = vma.vm_start + 3 * huge_page_size(HP);
		vma.vm_flags = r.flags;
		// Three pages from a pool of two: refused at creation, nothing left behind.
		KTEST_EXPECT_EQ(t, hugetlb_reserve_pages(NULL, 0, 3, &vma, vma.vm_flags),
				(r.flags & VMF_NO_RESERVE) ? 0 : -ENOMEM);
		KTEST_EXPECT(t, !vma.vm_private_data);
		KTEST_EXPECT_EQ(t, HP->resv_huge_pages, 0UL);

		vma.vm_end = vma.vm_start + 2 * huge_page_size(HP);
		KTEST_EXPECT_EQ(t, hugetlb_reserve_pages(NULL, 0, 2, &vma, vma.vm_flags), r.ret);
		KTEST_EXPECT_EQ(t, HP->resv_huge_pages, r.resv);
		KTEST_EXPECT_EQ(t, HP->free_huge_pages, 2UL);
		KTEST_EXPECT_EQ(t, (unsigned long)vma.vm_private_data & RESV_FLAG_MASK,
				r.resv ? RESV_FLAG_OWNER : 0UL);

		a = alloc_huge_page(&vma, vma.vm_start, 0);
		KTEST_ASSERT(t, !IS_ERR(a));
		KTEST_EXPECT_EQ(t, (bool)PagePrivate(a), r.resv != 0);
		KTEST_EXPECT_EQ(t, HP->resv_huge_pages, r.resv ? r.resv - 1 : 0UL);
		// As the fault does once the page is mapped: the reservation is spent.
		ClearPagePrivate(a);

		// The child of a fork: the same range, no reservation of its own.
		child = vma;
		reset_vma_resv_huge_pages(&child);
		KTEST_EXPECT(t, !child.vm_private_data);
		if (r.resv) {
			// The last free page is the parent's reservation.
			c = alloc_huge_page(&child, child.vm_start, 0);
			KTEST_EXPECT_EQ(t, PTR_ERR(c), (long)-ENOSPC);
		}
		b = alloc_huge_page(&vma, vma.vm_start + huge_page_size(HP), 0);
		KTEST_ASSERT(t, !IS_ERR(b));
		ClearPagePrivate(b);
		KTEST_EXPECT_EQ(t, HP->resv_huge_pages, 0UL);
		KTEST_EXPECT_EQ(t, HP->free_huge_pages, 0UL);
		c = alloc_huge_page(&child, child.vm_start, 0);
		KTEST_EXPECT_EQ(t, PTR_ERR(c), (long)-ENOSPC);

		put_page(a);
		put_page(b);
		KTEST_EXPECT_EQ(t, HP->free_huge_pages, 2UL);
		KTEST_EXPECT_EQ(t, HP->resv_huge_pages, 0UL);
		hugetlb_vm_op_close(&vma);
		KTEST_EXPECT_EQ(t, HP->resv_huge_pages, 0UL);
	}

	// Closing releases the reservations left unused; a used one stays spent after its page is
	// freed, and the pages serve others again.
	memset(&vma, 0, sizeof(vma));
	vma.vm_start = 0x40000000;
	vma.vm_end = vma.vm_start + 2 * huge_page_size(HP);
	vma.vm_flags = reserve_cases[0].flags;
	KTEST_EXPECT_EQ(t, hugetlb_reserve_pages(NULL, 0, 2, &vma, vma.vm_flags), 0);
	a = alloc_huge_page(&vma, vma.vm_start, 0);
	KTEST_ASSERT(t, !IS_ERR(a));
	KTEST_EXPECT_EQ(t, HP->resv_huge_pages, 1UL);
	ClearPagePrivate(a);
	put_page(a);
	KTEST_EXPECT_EQ(t, HP->resv_huge_pages, 1UL);
	hugetlb_vm_op_close(&vma);
	KTEST_EXPECT_EQ(t, HP->resv_huge_pages, 0UL);
	a = alloc_huge_page(&child, child.vm_start, 0);
	KTEST_ASSERT(t, !IS_ERR(a));
	KTEST_EXPECT(t, !PagePrivate(a));
	KTEST_EXPECT_EQ(t, HP->free_huge_pages, 1UL);
	put_page(a);
	KTEST_EXPECT_EQ(t, HP->resv_huge_pages, 0UL);
out:
	pool_restore(t, saved);
}

// ---- for migration and memory failure -----------------------------------------------------------

// An active page is isolated once (with a reference, its active mark gone) and put back; a free
// poisoned page leaves the free list, a page in use does not; a migration target is an
// unreserved free page, and there is none when every free page is reserved.
static void migration_housekeeping(struct ktest *t)
{
	struct pool_state saved = pool_save();
	struct vm_area_struct vma = {};
	LIST_HEAD(isolated);
	struct page *page, *free;

	if (!pool_set(t, 2))
		goto out;
	vma.vm_start = 0x40000000;
	vma.vm_end = vma.vm_start + huge_page_size(HP);
	vma.vm_flags = VMF_HUGETLB | VMF_READ | VMF_WRITE | VMF_NO_RESERVE;
	page = alloc_huge_page(&vma, vma.vm_start, 0);
	KTEST_ASSERT(t, !IS_ERR(page));
	KTEST_EXPECT(t, isolate_huge_page(page, &isolated));
	KTEST_EXPECT(t, !page_huge_active(page));
	KTEST_EXPECT_EQ(t, page_count(page), 2);
	KTEST_EXPECT(t, isolated.next == &page->lru);
	KTEST_EXPECT(t, !isolate_huge_page(page, &isolated));
	putback_active_hugepage(page);
	KTEST_EXPECT(t, page_huge_active(page) && list_empty(&isolated));
	KTEST_EXPECT_EQ(t, page_count(page), 1);
	KTEST_EXPECT_EQ(t, dequeue_hwpoisoned_huge_page(page), -EBUSY);

	free = list_first_entry(&HP->hugepage_freelists[0], struct page, lru);
	KTEST_EXPECT_EQ(t, dequeue_hwpoisoned_huge_page(free), 0);
	KTEST_EXPECT_EQ(t, HP->free_huge_pages, 0UL);
	KTEST_EXPECT_EQ(t, page_count(free), 1);
	put_page(free); // back, for the pool's restoration
	put_page(page);
	KTEST_EXPECT_EQ(t, HP->free_huge_pages, 2UL);

	page = alloc_huge_page_node(HP, 0);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT_EQ(t, HP->free_huge_pages, 1UL);
	put_page(page);
	KTEST_EXPECT_EQ(t, hugetlb_acct_memory(HP, 2), 0);
	KTEST_EXPECT(t, !alloc_huge_page_node(HP, 0));
	KTEST_EXPECT_EQ(t, hugetlb_acct_memory(HP, -2), 0);
out:
	pool_restore(t, saved);
}

// ---- mappings and faults --------------------------------------------------------------------------

// Runs `addr`'s read in `mm` as its own thread would (the test thread enters it).
static u32 read_in(struct mm_struct *from, struct mm_struct *mm, unsigned long addr)
{
	u32 v;

	unuse_mm(from);
	use_mm(mm);
	v = get_user_u32(addr);
	unuse_mm(mm);
	use_mm(from);
	return v;
}

static const struct {
	unsigned long pool;
	u32 child_sees; // after the parent's write following the fork
} cow_cases[] = {
	// A free page for the parent's copy: the child keeps the page it shared.
	{ 2, 5 },
	// None: the parent takes the page from the child, whose next touch of it fails.
	{ 1, 0xdeadbeef },
};

// Pinning two base pages inside a huge page, by the walk and by the lockless walk: the same
// consecutive sub-pages of one pool page, each pin a reference of the head.
static void pin_both_ways(struct ktest *t, struct mm_struct *mm, unsigned long a)
{
	struct page *slow[2] = {}, *fast[2] = {}, *head;
	int count;

	KTEST_EXPECT_EQ(t, get_user_pages_unlocked(current, mm, a + 3 * PAGE_SIZE, 2, 1, 0, slow),
			2L);
	KTEST_EXPECT_EQ(t, get_user_pages_fast(a + 3 * PAGE_SIZE, 2, 1, fast), 2);
	if (!slow[0] || !slow[1] || !fast[0] || !fast[1])
		return;
	head = compound_head(slow[0]);
	KTEST_EXPECT(t, PageHeadHuge(head) && slow[0] == head + 3 && slow[1] == head + 4);
	KTEST_EXPECT(t, fast[0] == slow[0] && fast[1] == slow[1]);
	KTEST_EXPECT(t, follow_page_mask(find_vma(mm, a), a + 4 * PAGE_SIZE, 0) == head + 4);
	count = page_count(head);
	for (unsigned int i = 0; i < 2; i++) {
		put_page(slow[i]);
		put_page(fast[i]);
	}
	KTEST_EXPECT_EQ(t, page_count(head), count - 4);
}

// An anonymous huge-page mapping: placed on a huge-page boundary, one page reserved at mmap and
// taken at the first touch (zeroed), fork shares it read-only and the parent's write copies it
// (or, with the pool empty, takes it from the child); unmapping gives every page back. A shared
// mapping's page is the same in parent and child after a fork.
static void huge_mappings_fault_and_fork(struct ktest *t)
{
	struct pool_state saved = pool_save();

	for (auto &c : cow_cases) {
		struct mm_struct *mm, *child;
		long a;

		if (!pool_set(t, c.pool))
			break;
		mm = user_mm_enter();
		KTEST_ASSERT(t, mm);
		// A small mapping first, so that the next free area does not start on a boundary.
		KTEST_EXPECT(t, !IS_ERR_VALUE((unsigned long)anon_mmap(0, PAGE_SIZE, RW, MAP_PRIVATE)));
		a = anon_mmap(0, HPAGE_SIZE, RW, MAP_PRIVATE | MAP_HUGE_PAGES);
		if (IS_ERR_VALUE((unsigned long)a) || (a & (HPAGE_SIZE - 1))) {
			ktest_fail(t, __FILE__, __LINE__, "mmap: %lx", (unsigned long)a);
			user_mm_leave(mm);
			break;
		}
		KTEST_EXPECT_EQ(t, HP->resv_huge_pages, 1UL);
		KTEST_EXPECT_EQ(t, HP->free_huge_pages, c.pool);
		KTEST_EXPECT_EQ(t, get_user_u32(a + HPAGE_SIZE - 4), 0U);
		KTEST_EXPECT_EQ(t, HP->resv_huge_pages, 0UL);
		KTEST_EXPECT_EQ(t, HP->free_huge_pages, c.pool - 1);
		KTEST_EXPECT_EQ(t, put_user_u32(a, 5), 0);
		KTEST_EXPECT_EQ(t, get_user_u32(a), 5U);
		pin_both_ways(t, mm, (unsigned long)a);

		child = dup_mm(current);
		KTEST_ASSERT(t, child);
		KTEST_EXPECT_EQ(t, read_in(mm, child, a), 5U);
		KTEST_EXPECT_EQ(t, put_user_u32(a, 6), 0);
		KTEST_EXPECT_EQ(t, get_user_u32(a), 6U);
		KTEST_EXPECT_EQ(t, read_in(mm, child, a), c.child_sees);
		mmput(child);
		KTEST_EXPECT_EQ(t, HP->free_huge_pages, c.pool - 1);
		KTEST_EXPECT_EQ(t, sys_munmap((unsigned long)a, HPAGE_SIZE), 0L);
		KTEST_EXPECT_EQ(t, HP->free_huge_pages, c.pool);
		KTEST_EXPECT_EQ(t, HP->resv_huge_pages, 0UL);
		user_mm_leave(mm);
	}

	if (pool_set(t, 1)) {
		struct mm_struct *mm = user_mm_enter(), *child;
		long a;

		KTEST_ASSERT(t, mm);
		// More than the pool holds: refused at mmap, not at the fault.
		KTEST_EXPECT_EQ(t, anon_mmap(0, 2 * HPAGE_SIZE, RW, MAP_SHARED | MAP_HUGE_PAGES),
				(long)-ENOMEM);
		a = anon_mmap(0, HPAGE_SIZE, RW, MAP_SHARED | MAP_HUGE_PAGES);
		if (IS_ERR_VALUE((unsigned long)a)) {
			ktest_fail(t, __FILE__, __LINE__, "mmap: %ld", a);
			user_mm_leave(mm);
			goto out;
		}
		// A dump's walk reads a never-touched page of a file without one as a hole, and
		// takes no pool page for it.
		{
			struct page *p = NULL;

			KTEST_EXPECT_EQ(t, __get_user_pages(current, mm, (unsigned long)a, 1,
							    FOLL_DUMP | FOLL_GET, &p, NULL, NULL),
					(long)-EFAULT);
			KTEST_EXPECT_EQ(t, HP->free_huge_pages, 1UL);
		}
		KTEST_EXPECT_EQ(t, put_user_u32(a + 4096, 9), 0);
		child = dup_mm(current);
		KTEST_ASSERT(t, child);
		KTEST_EXPECT_EQ(t, put_user_u32(a + 4096, 10), 0);
		KTEST_EXPECT_EQ(t, read_in(mm, child, a + 4096), 10U);
		KTEST_EXPECT_EQ(t, HP->free_huge_pages, 0UL);
		mmput(child);
		// Protection changes whole huge entries; a part of one cannot be changed.
		KTEST_EXPECT_EQ(t, sys_mprotect((unsigned long)a, HPAGE_SIZE, PROT_READ), 0L);
		KTEST_EXPECT_EQ(t, put_user_u32(a + 4096, 11), -EFAULT);
		KTEST_EXPECT_EQ(t, get_user_u32(a + 4096), 10U);
		KTEST_EXPECT_EQ(t, sys_mprotect((unsigned long)a, 4096, PROT_READ | PROT_WRITE),
				(long)-EINVAL);
		KTEST_EXPECT_EQ(t, sys_mprotect((unsigned long)a, HPAGE_SIZE, PROT_READ | PROT_WRITE),
				0L);
		KTEST_EXPECT_EQ(t, put_user_u32(a + 4096, 11), 0);
		KTEST_EXPECT_EQ(t, get_user_u32(a + 4096), 11U);
		// A length that is not whole huge pages cannot split the mapping.
		KTEST_EXPECT_EQ(t, sys_munmap((unsigned long)a, 4096), (long)-EINVAL);
		user_mm_leave(mm);
		// The file's last reference goes, and with its eviction the cached page.
		flush_delayed_fput();
		task_work_run();
		KTEST_EXPECT_EQ(t, HP->free_huge_pages, 1UL);
	}
out:
	pool_restore(t, saved);
}

// ---- files ---------------------------------------------------------------------------------------

#define SYS "/kt-hugetlb-sys"
#define PROC "/kt-hugetlb-proc"
#define HSTATE_DIR SYS "/kernel/mm/hugepages/hugepages-2048kB/"

// The pool's files: sysfs per size (modes, values, writes and their errors), the sysctls (the
// persistent size set last against the sysfs count with surplus pages) and the meminfo lines.
static void pool_files(struct ktest *t)
{
	static const struct {
		const char *path;
		u32 mode;
	} modes[] = {
		{ HSTATE_DIR "nr_hugepages", 0644 },     { HSTATE_DIR "nr_overcommit_hugepages", 0644 },
		{ HSTATE_DIR "free_hugepages", 0444 },   { HSTATE_DIR "resv_hugepages", 0444 },
		{ HSTATE_DIR "surplus_hugepages", 0444 }, { PROC "/sys/vm/nr_hugepages", 0644 },
		{ PROC "/sys/vm/nr_overcommit_hugepages", 0644 },
		{ PROC "/sys/vm/hugetlb_shm_group", 0644 },
		{ PROC "/sys/vm/hugepages_treat_as_movable", 0644 },
	};
	struct pool_state saved = pool_save();
	char *buf = (char *)kmalloc(4096, GFP_KERNEL);
	long n;

	KTEST_ASSERT(t, buf);
	KTEST_ASSERT(t, ktest_sysfs_at(t, SYS));
	KTEST_ASSERT(t, ktest_procfs_at(t, PROC));
	for (auto &m : modes)
		KTEST_EXPECT_EQ(t, ktest_mode_of(m.path) & 07777, m.mode);
	if (!pool_set(t, 0))
		goto out;
	KTEST_EXPECT_EQ(t, ktest_write_file(HSTATE_DIR "nr_hugepages", "2\n", 2), 2L);
	KTEST_EXPECT_EQ(t, ktest_write_file(HSTATE_DIR "nr_hugepages", "x", 1), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, ktest_write_file(HSTATE_DIR "nr_overcommit_hugepages", "1", 1), 1L);
	KTEST_EXPECT_EQ(t, hugetlb_acct_memory(HP, 3), 0); // one surplus page
	n = ktest_read_file(HSTATE_DIR "nr_hugepages", buf, 4095);
	KTEST_EXPECT(t, n == 2 && !memcmp(buf, "3\n", 2));
	n = ktest_read_file(PROC "/sys/vm/nr_hugepages", buf, 4095);
	KTEST_EXPECT(t, n == 2 && !memcmp(buf, "2\n", 2));
	n = ktest_read_file(HSTATE_DIR "surplus_hugepages", buf, 4095);
	KTEST_EXPECT(t, n == 2 && !memcmp(buf, "1\n", 2));
	n = ktest_read_file(HSTATE_DIR "resv_hugepages", buf, 4095);
	KTEST_EXPECT(t, n == 2 && !memcmp(buf, "3\n", 2));
	n = ktest_read_file(PROC "/meminfo", buf, 4095);
	KTEST_ASSERT(t, n > 0);
	buf[n] = 0;
	KTEST_EXPECT(t, strstr(buf, "\nHugePages_Total:       3\nHugePages_Free:        3\n"
				    "HugePages_Rsvd:        3\nHugePages_Surp:        1\n"
				    "Hugepagesize:       2048 kB\n") != NULL);
	KTEST_EXPECT_EQ(t, hugetlb_acct_memory(HP, -3), 0);
	KTEST_EXPECT_EQ(t, HP->nr_huge_pages, 2UL);
	KTEST_EXPECT_EQ(t, ktest_write_file(PROC "/sys/vm/nr_hugepages", "1\n", 2), 2L);
	KTEST_EXPECT_EQ(t, HP->max_huge_pages, 1UL);
	KTEST_EXPECT_EQ(t, HP->nr_huge_pages, 1UL);
	KTEST_EXPECT_EQ(t, ktest_write_file(PROC "/sys/vm/nr_overcommit_hugepages", "5\n", 2), 2L);
	KTEST_EXPECT_EQ(t, HP->nr_overcommit_huge_pages, 5UL);
out:
	kfree(buf);
	pool_restore(t, saved);
}

KTEST_SUITE(hugetlb, KTEST_CASE(region_arithmetic), KTEST_CASE(pool_sizes_and_surplus),
	    KTEST_CASE(subpool_limits_and_minimum), KTEST_CASE(private_mapping_reservations),
	    KTEST_CASE(migration_housekeeping), KTEST_CASE(huge_mappings_fault_and_fork),
	    KTEST_CASE(pool_files));
