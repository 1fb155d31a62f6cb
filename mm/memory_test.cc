// User memory through faults: the zero page and anonymous pages, shared anonymous mappings,
// copy-on-write after fork seen from both sides, the entries a fork copies, stack growth and its
// guard, page-table freeing under a low ceiling, the VMA cache across a sequence wrap, pinning
// and remote access, walking a range's entries; and a process that fills memory meeting the OOM
// killer.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/ktest_log.h>
#include <norvo/mm.h>
#include <norvo/mman.h>
#include <norvo/vmacache.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/highmem.h>
#include <norvo/oom.h>
#include <norvo/sched.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <asm/pgtable.h>
#include <asm/pgalloc.h>
#include <norvo/vmalloc.h>
#include <norvo/syscalls.h>
#include "user_mm_fixture.h"

static long anon_rss(struct mm_struct *mm)
{
	return (long)get_mm_counter(mm, MM_ANONPAGES) + current->rss_stat.count[MM_ANONPAGES];
}

// A read maps the shared zero page (no anonymous page); the first write makes a zeroed page.
static void zero_page_then_anonymous_page(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	const unsigned long a = 0x10000000;
	struct mm_struct *mm;

	ktest_mem_take(&before);
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(a, 2 * PAGE_SIZE, RW, PRIV) == (long)a);
	KTEST_EXPECT_EQ(t, get_user_u32(a + 8), 0);
	KTEST_EXPECT_EQ(t, anon_rss(mm), 0);
	KTEST_EXPECT(t, !find_vma(mm, a)->anon_vma);
	KTEST_EXPECT_EQ(t, put_user_u32(a + 8, 42), 0);
	KTEST_EXPECT_EQ(t, get_user_u32(a + 8), 42);
	KTEST_EXPECT_EQ(t, get_user_u32(a + PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, anon_rss(mm), 1);
	KTEST_EXPECT(t, find_vma(mm, a)->anon_vma);
	// Nothing mapped: the access fails cleanly.
	KTEST_EXPECT_EQ(t, get_user_u32(a + 2 * PAGE_SIZE), 0xdeadbeef);
	KTEST_EXPECT_EQ(t, put_user_u32(0x1000, 1), -EFAULT);
	user_mm_leave(mm);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

static u32 remote_read(struct mm_struct *mm, unsigned long addr)
{
	u32 v = 0xdeadbeef;

	if (__access_remote_vm(current, mm, addr, &v, sizeof(v), 0) != sizeof(v))
		return 0xdeadbeef;
	return v;
}

// After fork a private page is read-only on both sides and the first write on either makes
// that side's own copy; a shared page stays one page for both.
static void fork_copy_on_write_both_sides(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	const unsigned long priv = 0x10000000, shared = 0x20000000;
	struct mm_struct *parent, *child;
	u32 v = 3;

	ktest_mem_take(&before);
	parent = user_mm_enter();
	KTEST_ASSERT(t, parent);
	KTEST_ASSERT(t, anon_mmap(priv, 2 * PAGE_SIZE, RW, PRIV) == (long)priv);
	KTEST_ASSERT(t, anon_mmap(shared, 2 * PAGE_SIZE, RW, MAP_SHARED | MAP_FIXED) == (long)shared);
	KTEST_EXPECT_EQ(t, put_user_u32(priv, 1), 0);
	KTEST_EXPECT_EQ(t, put_user_u32(shared, 1), 0);

	child = dup_mm(current);
	KTEST_ASSERT(t, child);
	KTEST_EXPECT_EQ(t, child->map_count, 2);
	KTEST_EXPECT_EQ(t, remote_read(child, priv), 1);

	// Parent writes: the child keeps the old private value and sees the shared one.
	KTEST_EXPECT_EQ(t, put_user_u32(priv, 2), 0);
	KTEST_EXPECT_EQ(t, put_user_u32(shared, 2), 0);
	KTEST_EXPECT_EQ(t, remote_read(child, priv), 1);
	KTEST_EXPECT_EQ(t, remote_read(child, shared), 2);
	// A remote write into the child breaks its copy, not the parent's.
	KTEST_EXPECT_EQ(t, __access_remote_vm(current, child, priv, &v, sizeof(v), 1), 4);
	KTEST_EXPECT_EQ(t, get_user_u32(priv), 2);

	// Run in the child: its own values, and its shared write reaches the parent.
	unuse_mm(parent);
	use_mm(child);
	KTEST_EXPECT_EQ(t, get_user_u32(priv), 3);
	KTEST_EXPECT_EQ(t, put_user_u32(priv + PAGE_SIZE, 5), 0);
	KTEST_EXPECT_EQ(t, put_user_u32(shared + PAGE_SIZE, 6), 0);
	unuse_mm(child);
	use_mm(parent);
	KTEST_EXPECT_EQ(t, get_user_u32(priv + PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, get_user_u32(shared + PAGE_SIZE), 6);
	mmput(child);
	KTEST_EXPECT_EQ(t, get_user_u32(shared + PAGE_SIZE), 6);
	user_mm_leave(parent);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// A write below a stack grows it (and a fault on its lowest page adds the guard page); a stack
// never grows into an unrelated mapping, nor beyond the stack limit.
static void stack_growth_and_guard(struct ktest *t)
{
	const unsigned long top = 0x30000000, bottom = top - 16 * PAGE_SIZE;
	struct mm_struct *mm = user_mm_enter();
	struct vm_area_struct *stack;

	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(bottom, top - bottom, RW, PRIV | MAP_GROWS_DOWN) == (long)bottom);
	stack = find_vma(mm, bottom);
	KTEST_EXPECT(t, stack->vm_flags & VMF_GROWS_DOWN);

	KTEST_EXPECT_EQ(t, put_user_u32(bottom - PAGE_SIZE, 9), 0);
	KTEST_EXPECT_EQ(t, get_user_u32(bottom - PAGE_SIZE), 9);
	// Grown to the written page, and one more below it as the guard.
	KTEST_EXPECT_EQ(t, stack->vm_start, bottom - 2 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, mm->stack_vm, 18);

	// Beyond the 8 MiB limit: refused.
	KTEST_EXPECT_EQ(t, put_user_u32(top - (9UL << 20), 1), -EFAULT);
	// An unrelated mapping right below the guard page: no growth into it.
	KTEST_EXPECT_EQ(t, anon_mmap(bottom - 4 * PAGE_SIZE, PAGE_SIZE, RW, PRIV),
			(long)(bottom - 4 * PAGE_SIZE));
	KTEST_EXPECT_EQ(t, put_user_u32(bottom - 3 * PAGE_SIZE, 1), -EFAULT);
	KTEST_EXPECT_EQ(t, stack->vm_start, bottom - 2 * PAGE_SIZE);
	// Its neighbour now ends at the stack's first page: a fault there is refused too.
	KTEST_EXPECT_EQ(t, sys_munmap(bottom - 4 * PAGE_SIZE, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, anon_mmap(bottom - 3 * PAGE_SIZE, PAGE_SIZE, RW, PRIV),
			(long)(bottom - 3 * PAGE_SIZE));
	KTEST_EXPECT_EQ(t, put_user_u32(bottom - 2 * PAGE_SIZE, 1), -EFAULT);
	user_mm_leave(mm);
}

// Unmapping a VMA frees page tables only up to the next mapping: a ceiling below 2 MiB (or below
// 1 GiB for the middle table) is a real ceiling, not "none", and the neighbour's table stays.
static void page_tables_kept_under_a_low_ceiling(struct ktest *t)
{
	static const struct {
		unsigned long victim, neighbour;
	} cases[] = {
		{ 0x00100000, 0x001ff000 },  // one last-level table, ceiling rounds to 0 at 2 MiB
		{ 0x00100000, 0x3ff00000 },  // one middle table, ceiling rounds to 0 at 1 GiB
		{ 0x00100000, 0x00400000 },  // separate tables: the victim's goes
	};
	KTEST_MEM_SNAPSHOT(before);

	ktest_mem_take(&before);
	for (const auto &c : cases) {
		struct mm_struct *mm = user_mm_enter();

		KTEST_ASSERT(t, mm);
		KTEST_ASSERT(t, anon_mmap(c.victim, PAGE_SIZE, RW, PRIV) == (long)c.victim);
		KTEST_ASSERT(t, anon_mmap(c.neighbour, PAGE_SIZE, PROT_READ | PROT_WRITE | PROT_EXEC,
					  PRIV) == (long)c.neighbour);
		KTEST_EXPECT_EQ(t, put_user_u32(c.victim, 1), 0);
		KTEST_EXPECT_EQ(t, put_user_u32(c.neighbour, 0x77), 0);
		KTEST_EXPECT_EQ(t, sys_munmap(c.victim, PAGE_SIZE), 0);
		KTEST_EXPECT_EQ(t, get_user_u32(c.neighbour), 0x77);
		KTEST_EXPECT_EQ(t, anon_rss(mm), 1);
		KTEST_EXPECT_EQ(t, atomic_read(&mm->nr_ptes), 1);
		user_mm_leave(mm);
	}
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// An unmapped range that straddles a 1 GiB boundary frees the last-level tables on both sides,
// each middle table walked only within its own span; a range ending unaligned inside a table
// frees that table too.
static void page_tables_freed_across_middle_tables(struct ktest *t)
{
	static const struct {
		unsigned long start, pages;
	} cases[] = {
		{ 0x40000000 - PAGE_SIZE, 2 },                     // one entry each side
		{ 0x40000000 - 0x200000 - PAGE_SIZE, 0x202 },      // three tables, end unaligned
		{ 0x10000000, 0x401 },                             // three tables in one middle table
	};
	KTEST_MEM_SNAPSHOT(before);

	ktest_mem_take(&before);
	for (const auto &c : cases) {
		struct mm_struct *mm = user_mm_enter();
		unsigned long end = c.start + c.pages * PAGE_SIZE;

		KTEST_ASSERT(t, mm);
		KTEST_ASSERT(t, anon_mmap(c.start, c.pages * PAGE_SIZE, RW, PRIV) == (long)c.start);
		for (unsigned long a = c.start; a < end; a = (a + 0x200000) & ~0x1fffffUL)
			KTEST_EXPECT_EQ(t, put_user_u32(a, 1), 0);
		KTEST_EXPECT_EQ(t, put_user_u32(end - PAGE_SIZE, 1), 0);
		KTEST_EXPECT_EQ(t, sys_munmap(c.start, c.pages * PAGE_SIZE), 0);
		KTEST_EXPECT_EQ(t, atomic_read(&mm->nr_ptes), 0);
		KTEST_EXPECT_EQ(t, anon_rss(mm), 0);
		user_mm_leave(mm);
	}
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// The entries of [addr, addr + n pages) of an address space, read through the table walker.
struct pte_snapshot {
	unsigned int n;
	pte_t pte[48];
};

static int pte_snapshot_record(pte_t *pte, pgtable_t table, unsigned long addr, void *data)
{
	struct pte_snapshot *snap = (struct pte_snapshot *)data;

	(void)table;
	(void)addr;
	if (snap->n < ARRAY_SIZE(snap->pte))
		snap->pte[snap->n] = *pte;
	snap->n++;
	return 0;
}

static struct pte_snapshot pte_snapshot_take(struct mm_struct *mm, unsigned long addr,
					     unsigned int n)
{
	struct pte_snapshot snap = {};

	apply_to_page_range(mm, addr, n * PAGE_SIZE, pte_snapshot_record, &snap);
	return snap;
}

// A fork copies the present entries of a private writable mapping that crosses a table
// boundary, with runs of never-written pages of every length from one to eight between them
// (one crossing the boundary, one ending the mapping): both sides end read-only on the same
// frames, the child's entries old, each page mapped twice and counted once in the child, and no
// entry is made for a page never written. Tearing the child down (more pages than the gather's
// first batch holds) leaves every page to the parent alone.
//
// With a reschedule asked for by another CPU whose interrupt has yet to arrive (the thread's flag
// set, the preemption word not yet), the copy stops its table every 32 units of progress, finds
// no reschedule to take and goes on after the entries it did: the copy is still whole.
static void fork_copy_across_tables(struct ktest *t, bool resched_due)
{
	KTEST_MEM_SNAPSHOT(before);
	static struct pte_snapshot mine, theirs;
	// Written pages; the boundary falls at page 20, inside the run of 18..23.
	static const unsigned int written[] = { 0, 2, 3, 9, 14, 15, 16, 17, 24, 27, 30, 33, 39 };
	const unsigned int n = 41;
	const unsigned long a = 0x10200000 - 20 * PAGE_SIZE;
	struct mm_struct *parent, *child;
	bool used[n] = {};

	for (unsigned int w : written)
		used[w] = true;
	ktest_mem_take(&before);
	parent = user_mm_enter();
	KTEST_ASSERT(t, parent);
	KTEST_ASSERT(t, anon_mmap(a, n * PAGE_SIZE, RW, PRIV) == (long)a);
	for (unsigned int w : written)
		KTEST_EXPECT_EQ(t, put_user_u32(a + w * PAGE_SIZE, w + 1), 0);

	if (resched_due)
		set_tsk_need_resched(current);
	child = dup_mm(current);
	if (resched_due) {
		// Now the interrupt: the request is taken.
		set_preempt_need_resched();
		cond_resched();
		KTEST_EXPECT(t, !test_tsk_need_resched(current));
	}
	KTEST_ASSERT(t, child);
	mine = pte_snapshot_take(parent, a, n);
	theirs = pte_snapshot_take(child, a, n);
	KTEST_ASSERT(t, mine.n == n && theirs.n == n);
	for (unsigned int i = 0; i < n; i++) {
		pte_t p = mine.pte[i], c = theirs.pte[i];

		if (!used[i]) {
			KTEST_EXPECT(t, pte_none(p) && pte_none(c));
			continue;
		}
		KTEST_EXPECT(t, pte_present(p) && pte_present(c));
		KTEST_EXPECT(t, !pte_write(p) && !pte_write(c));
		KTEST_EXPECT(t, !pte_young(c));
		KTEST_EXPECT_EQ(t, pte_pfn(c), pte_pfn(p));
		KTEST_EXPECT_EQ(t, page_mapcount(pfn_to_page(pte_pfn(p))), 2);
	}
	KTEST_EXPECT_EQ(t, get_mm_counter(child, MM_ANONPAGES), (long)ARRAY_SIZE(written));
	KTEST_EXPECT_EQ(t, get_mm_counter(child, MM_FILEPAGES), 0);

	mmput(child);
	for (unsigned int w : written) {
		KTEST_EXPECT_EQ(t, page_mapcount(pfn_to_page(pte_pfn(mine.pte[w]))), 1);
		KTEST_EXPECT_EQ(t, get_user_u32(a + w * PAGE_SIZE), w + 1);
	}
	// The last mapping of a page writes to it in place.
	KTEST_EXPECT_EQ(t, put_user_u32(a, 0x55), 0);
	KTEST_EXPECT_EQ(t, pte_pfn(pte_snapshot_take(parent, a, 1).pte[0]), pte_pfn(mine.pte[0]));
	user_mm_leave(parent);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

static void fork_copies_entries_across_tables(struct ktest *t)
{
	fork_copy_across_tables(t, false);
	fork_copy_across_tables(t, true);
}

// An exit tears down every mapping of the child, however they share tables: several mappings
// in one table with gaps between them, one crossing a table boundary, one spanning blocks that
// have no table at all, one that shares its table with the end of the last, one ending exactly
// where its table does. Once the child is gone its counts are zero, no table is left, and each
// page is the parent's alone again.
static void exit_tears_down_mappings_sharing_tables(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	static const struct {
		unsigned long start, pages;
		unsigned int written[4], nr_written;
	} maps[] = {
		{ 0x10000000, 3, { 0, 2 }, 2 },
		{ 0x10005000, 4, { 0, 1, 2, 3 }, 4 },
		{ 0x10200000 - 2 * PAGE_SIZE, 4, { 0, 1, 2, 3 }, 4 },
		{ 0x10400000 - PAGE_SIZE, 0x402, { 0, 0x401 }, 2 },
		{ 0x10803000, 2, { 1 }, 1 },
		{ 0x10a00000 - 2 * PAGE_SIZE, 2, { 0, 1 }, 2 },
		{ 0x10a01000, 1, { 0 }, 1 },
		{ 0x20000000, 1, {}, 0 },
	};
	struct mm_struct *parent, *child;
	long written = 0;

	ktest_mem_take(&before);
	parent = user_mm_enter();
	KTEST_ASSERT(t, parent);
	for (const auto &m : maps) {
		KTEST_ASSERT(t, anon_mmap(m.start, m.pages * PAGE_SIZE, RW, PRIV) == (long)m.start);
		for (unsigned int j = 0; j < m.nr_written; j++) {
			unsigned long a = m.start + m.written[j] * PAGE_SIZE;

			KTEST_EXPECT_EQ(t, put_user_u32(a, (u32)a), 0);
			written++;
		}
	}
	KTEST_EXPECT_EQ(t, parent->map_count, (int)ARRAY_SIZE(maps));

	child = dup_mm(current);
	KTEST_ASSERT(t, child);
	KTEST_EXPECT_EQ(t, get_mm_counter(child, MM_ANONPAGES), written);
	KTEST_EXPECT_EQ(t, atomic_read(&child->nr_ptes), 4);
	// The record outlives the teardown, so that its counts can be read after it.
	atomic_inc(&child->mm_count);
	mmput(child);
	KTEST_EXPECT_EQ(t, get_mm_counter(child, MM_ANONPAGES), 0L);
	KTEST_EXPECT_EQ(t, atomic_read(&child->nr_ptes), 0);
	KTEST_EXPECT(t, !child->mmap);
	mmdrop(child);

	for (const auto &m : maps) {
		for (unsigned int j = 0; j < m.nr_written; j++) {
			unsigned long a = m.start + m.written[j] * PAGE_SIZE;
			struct pte_snapshot snap = pte_snapshot_take(parent, a, 1);

			KTEST_ASSERT(t, snap.n == 1 && pte_present(snap.pte[0]));
			KTEST_EXPECT_EQ(t, page_mapcount(pfn_to_page(pte_pfn(snap.pte[0]))), 1);
			KTEST_EXPECT_EQ(t, get_user_u32(a), (u32)a);
		}
	}
	user_mm_leave(parent);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// An exit whose pages fill the gather's batches: past the embedded one into the extra batch
// pages, and past the most extra batches a gather may take, where it is flushed and refilled in
// the middle of a table. Every page goes back to being the parent's alone, the counts reach
// zero and nothing is left allocated. A size the machine has no room for is left out.
static void exit_tears_down_across_gather_batches(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	static const unsigned long sizes[] = { MMU_GATHER_BUNDLE + MAX_GATHER_BATCH + 64,
					       MMU_GATHER_BUNDLE +
							     MAX_GATHER_BATCH_COUNT * MAX_GATHER_BATCH +
							     200 };
	constexpr unsigned long base = 0x10000000;
	unsigned int tried = 0;

	for (unsigned long pages : sizes) {
		struct mm_struct *parent, *child;
		unsigned long unwritten = 0;

		// The pages, their tables and the child's, with room to spare.
		if (ktest_free_pages() < pages + pages / 64 + 512) {
			pr_info("exit_tears_down_across_gather_batches: %lu pages need more memory\n",
				pages);
			continue;
		}
		tried++;
		ktest_mem_take(&before);
		parent = user_mm_enter();
		KTEST_ASSERT(t, parent);
		if (anon_mmap(base, pages * PAGE_SIZE, RW, PRIV) != (long)base) {
			KTEST_EXPECT_MSG(t, false, "a mapping of %lu pages", pages);
			user_mm_leave(parent);
			continue;
		}
		for (unsigned long i = 0; i < pages; i++)
			unwritten += put_user_u32(base + i * PAGE_SIZE, (u32)i) != 0;
		KTEST_EXPECT_EQ(t, unwritten, 0ul);
		// The copy shares the parent's pages: it needs only its tables, but the commit
		// charge's guess would count the pages again and refuse a copy the machine has
		// room for.
		const int overcommit = sysctl_overcommit_memory;

		sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
		child = dup_mm(current);
		sysctl_overcommit_memory = overcommit;
		if (!child) {
			KTEST_EXPECT_MSG(t, false, "a copy of %lu pages", pages);
			user_mm_leave(parent);
			continue;
		}
		KTEST_EXPECT_EQ(t, get_mm_counter(child, MM_ANONPAGES), (long)pages);
		atomic_inc(&child->mm_count);
		mmput(child);
		KTEST_EXPECT_EQ(t, get_mm_counter(child, MM_ANONPAGES), 0L);
		KTEST_EXPECT_EQ(t, atomic_read(&child->nr_ptes), 0);
		mmdrop(child);
		unsigned long shared = 0, wrong = 0;

		for (unsigned long i = 0; i < pages; i++) {
			const unsigned long a = base + i * PAGE_SIZE;
			struct pte_snapshot snap = pte_snapshot_take(parent, a, 1);

			if (snap.n != 1 || !pte_present(snap.pte[0]) ||
			    page_mapcount(pfn_to_page(pte_pfn(snap.pte[0]))) != 1)
				shared++;
			if (get_user_u32(a) != (u32)i)
				wrong++;
		}
		KTEST_EXPECT_MSG(t, !shared && !wrong, "%lu pages: %lu still shared, %lu changed",
				 pages, shared, wrong);
		user_mm_leave(parent);
		KTEST_EXPECT_MEM_RESTORED(t, &before);
	}
	// The smallest size fits every machine the suite boots.
	KTEST_EXPECT(t, tried > 0);
}

// The tables of a torn-down address space are reused without being cleared again: whatever the
// child had mapped (entries in several last-level tables and in every user middle directory,
// pages full of data), each page the table allocator hands out afterwards reads as zero.
static void torn_down_tables_come_back_zeroed(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	static const unsigned long addrs[] = { 0x10200000 - PAGE_SIZE, 0x10200000, 0x50000000,
					       0x90000000 };
	static struct page *pages[40];
	struct mm_struct *parent, *child;

	ktest_mem_take(&before);
	parent = user_mm_enter();
	KTEST_ASSERT(t, parent);
	for (unsigned long a : addrs) {
		KTEST_ASSERT(t, anon_mmap(a, PAGE_SIZE, RW, PRIV) == (long)a);
		KTEST_EXPECT_EQ(t, put_user_u32(a, 0xdeadbeef), 0);
	}
	child = dup_mm(current);
	KTEST_ASSERT(t, child);
	mmput(child);

	for (struct page *&page : pages) {
		const u32 *words;
		unsigned int nonzero = 0;

		page = pgtable_page_alloc(PGALLOC_GFP);
		KTEST_ASSERT(t, page);
		words = (const u32 *)lowmem_page_address(page);
		for (unsigned int i = 0; i < PAGE_SIZE / sizeof(u32); i++)
			nonzero += words[i] != 0;
		KTEST_EXPECT_EQ(t, nonzero, 0u);
	}
	for (struct page *page : pages)
		pgtable_page_free(page);
	user_mm_leave(parent);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// When the address space's sequence number wraps to the task's own, the task's slots are
// cleared: a VMA freed 2^32 invalidations ago must not be found again.
static void vmacache_wrap_clears_slots(struct ktest *t)
{
	const unsigned long a = 0x10000000;
	unsigned int saved_flags = current->flags;
	struct mm_struct *mm = user_mm_enter();

	KTEST_ASSERT(t, mm);
	// The cache serves processes, not kernel threads: the test thread stands as one.
	current->flags &= ~PF_KTHREAD;
	KTEST_ASSERT(t, anon_mmap(a, PAGE_SIZE, RW, PRIV) == (long)a);
	mm->vmacache_seqnum = 0;
	current->vmacache_seqnum = 0;
	vmacache_flush(current);
	KTEST_EXPECT(t, find_vma(mm, a));
	KTEST_EXPECT(t, current->vmacache[VMACACHE_HASH(a)]);
	// As if every other invalidation had happened: the unmap's bump wraps to 0.
	mm->vmacache_seqnum = 0xffffffff;
	KTEST_EXPECT_EQ(t, sys_munmap(a, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, mm->vmacache_seqnum, 0);
	KTEST_EXPECT(t, !current->vmacache[VMACACHE_HASH(a)]);
	KTEST_EXPECT(t, !find_vma(mm, a));
	current->flags = saved_flags;
	user_mm_leave(mm);
}

// Pinning finds (faulting in) the pages behind a range; the fast walk takes the present ones.
static void pinning_and_remote_access(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	const unsigned long a = 0x10000000;
	struct page *pages[4];
	struct mm_struct *mm;
	char buf[16];

	ktest_mem_take(&before);
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(a, 4 * PAGE_SIZE, RW, PRIV) == (long)a);
	KTEST_EXPECT_EQ(t, put_user_u32(a, 0x11), 0);
	KTEST_EXPECT_EQ(t, __get_user_pages_fast(a, 4, 1, pages), 1);
	put_page(pages[0]);
	KTEST_EXPECT_EQ(t, get_user_pages_fast(a, 4, 1, pages), 4);
	for (int i = 0; i < 4; i++) {
		u32 *p = (u32 *)kmap(pages[i]);

		KTEST_EXPECT_EQ(t, p[0], i == 0 ? 0x11U : 0U);
		p[1] = 0x100 + i;
		kunmap(pages[i]);
		put_page(pages[i]);
	}
	KTEST_EXPECT_EQ(t, get_user_u32(a + 3 * PAGE_SIZE + 4), 0x103);
	// Remote access crosses page boundaries and stops at a hole.
	memset(buf, 'x', sizeof(buf));
	KTEST_EXPECT_EQ(t, __access_remote_vm(current, mm, a + 4 * PAGE_SIZE - 8, buf, 16, 1), 8);
	KTEST_EXPECT_EQ(t, __access_remote_vm(current, mm, a + PAGE_SIZE - 8, buf, 16, 1), 16);
	KTEST_EXPECT_EQ(t, get_user_u32(a + PAGE_SIZE), 0x78787878);
	// Read-only mapping: a write pin fails.
	KTEST_EXPECT_EQ(t, sys_mprotect(a, PAGE_SIZE, PROT_READ), 0);
	KTEST_EXPECT_EQ(t, get_user_pages(current, mm, a, 1, 1, 0, pages, NULL), -EFAULT);
	user_mm_leave(mm);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// Memory the kernel places itself: a special mapping serves its page array (a missing page is a
// bus error), a driver inserts a page or maps raw frames, and only raw-frame VMAs may be zapped
// by drivers.
static void special_and_raw_mappings(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	static struct page *pages[4];
	static const struct vm_special_mapping sm = { .name = "[test]", .pages = pages };
	const unsigned long s = 0x10000000, raw = 0x20000000;
	struct vm_area_struct *vma;
	struct mm_struct *mm;
	u32 *k;

	ktest_mem_take(&before);
	for (int i = 0; i < 3; i++) {
		pages[i] = alloc_page(GFP_KERNEL | __GFP_ZERO);
		KTEST_ASSERT(t, pages[i]);
		((u32 *)page_address(pages[i]))[0] = 0xa0 + i;
	}
	pages[3] = NULL;
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);

	vma = _install_special_mapping(mm, s, 4 * PAGE_SIZE, VMF_READ | VMF_MAY_READ, &sm);
	KTEST_ASSERT(t, !IS_ERR(vma));
	KTEST_EXPECT_EQ(t, get_user_u32(s + 2 * PAGE_SIZE), 0xa2);
	KTEST_EXPECT_EQ(t, get_user_u32(s + 3 * PAGE_SIZE), 0xdeadbeef);   // bus error
	KTEST_EXPECT_EQ(t, put_user_u32(s, 1), -EFAULT);                   // read-only
	KTEST_EXPECT(t, vma->vm_flags & VMF_DONT_EXPAND);
	KTEST_EXPECT_EQ(t, zap_vma_ptes(vma, s, PAGE_SIZE), -1);

	KTEST_ASSERT(t, anon_mmap(raw, 2 * PAGE_SIZE, RW, MAP_SHARED | MAP_FIXED) == (long)raw);
	vma = find_vma(mm, raw);
	KTEST_EXPECT_EQ(t, vm_insert_page(vma, raw, pages[1]), 0);
	KTEST_EXPECT_EQ(t, vm_insert_page(vma, raw, pages[1]), -EBUSY);
	KTEST_EXPECT_EQ(t, get_user_u32(raw), 0xa1);
	KTEST_EXPECT_EQ(t, sys_munmap(raw, 2 * PAGE_SIZE), 0);

	KTEST_ASSERT(t, anon_mmap(raw, 2 * PAGE_SIZE, RW, MAP_SHARED | MAP_FIXED) == (long)raw);
	vma = find_vma(mm, raw);
	KTEST_EXPECT_EQ(t, remap_pfn_range(vma, raw, page_to_pfn(pages[0]), PAGE_SIZE,
					   vma->vm_page_prot), 0);
	KTEST_EXPECT(t, vma->vm_flags & VMF_PFN_MAP);
	KTEST_EXPECT_EQ(t, put_user_u32(raw + 4, 0x55), 0);
	k = (u32 *)page_address(pages[0]);
	KTEST_EXPECT_EQ(t, k[1], 0x55);
	KTEST_EXPECT_EQ(t, zap_vma_ptes(vma, raw, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, sys_munmap(raw, 2 * PAGE_SIZE), 0);
	user_mm_leave(mm);
	for (int i = 0; i < 3; i++)
		__free_page(pages[i]);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// Drivers place raw frames one at a time: a second insert at the same place is refused, and
// so is an address outside the VMA; only raw VMAs tell which frame an entry holds.
static void raw_frame_insertion(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	const unsigned long raw = 0x20000000, anon = 0x30000000;
	struct vm_area_struct *vma;
	struct page *page;
	unsigned long pfn = 0;
	struct mm_struct *mm;

	ktest_mem_take(&before);
	page = alloc_pages(GFP_KERNEL | __GFP_ZERO, 1);
	KTEST_ASSERT(t, page);
	((u32 *)page_address(page))[0] = 0xf0;
	((u32 *)page_address(page + 1))[0] = 0xf1;
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);

	static const struct {
		const char *what;
		unsigned long flag;
		int (*insert)(struct vm_area_struct *, unsigned long, unsigned long);
	} kinds[] = {
		{ "vm_insert_pfn", VMF_PFN_MAP, vm_insert_pfn },
		{ "vm_insert_mixed", VMF_MIXED_MAP, vm_insert_mixed },
	};
	for (const auto &k : kinds) {
		KTEST_ASSERT(t, anon_mmap(raw, 2 * PAGE_SIZE, RW, MAP_SHARED | MAP_FIXED) == (long)raw);
		vma = find_vma(mm, raw);
		KTEST_ASSERT(t, vma);
		vma->vm_flags |= k.flag;
		KTEST_EXPECT_MSG(t, k.insert(vma, raw + PAGE_SIZE, page_to_pfn(page + 1)) == 0, "%s",
				 k.what);
		KTEST_EXPECT_MSG(t, k.insert(vma, raw + PAGE_SIZE, page_to_pfn(page)) == -EBUSY,
				 "%s: twice", k.what);
		KTEST_EXPECT_MSG(t, k.insert(vma, raw + 2 * PAGE_SIZE, page_to_pfn(page)) == -EFAULT,
				 "%s: past the end", k.what);
		KTEST_EXPECT_MSG(t, k.insert(vma, raw - PAGE_SIZE, page_to_pfn(page)) == -EFAULT,
				 "%s: before the start", k.what);
		KTEST_EXPECT_MSG(t, get_user_u32(raw + PAGE_SIZE) == 0xf1, "%s: read", k.what);
		KTEST_EXPECT_EQ(t, put_user_u32(raw + PAGE_SIZE + 4, 0x77), 0);
		KTEST_EXPECT_EQ(t, ((u32 *)page_address(page + 1))[1], 0x77U);
		if (k.flag == VMF_PFN_MAP) {
			KTEST_EXPECT_EQ(t, follow_pfn(vma, raw + PAGE_SIZE + 8, &pfn), 0);
			KTEST_EXPECT_EQ(t, pfn, page_to_pfn(page + 1));
			// Nothing inserted there.
			KTEST_EXPECT_EQ(t, follow_pfn(vma, raw, &pfn), -EINVAL);
		} else {
			// A mixed VMA may hold pages with descriptors: it does not answer.
			KTEST_EXPECT_EQ(t, follow_pfn(vma, raw + PAGE_SIZE, &pfn), -EINVAL);
		}
		KTEST_EXPECT_EQ(t, sys_munmap(raw, 2 * PAGE_SIZE), 0);
	}
	// An ordinary mapping never answers, even with a page present.
	KTEST_ASSERT(t, anon_mmap(anon, PAGE_SIZE, RW, PRIV) == (long)anon);
	KTEST_EXPECT_EQ(t, put_user_u32(anon, 1), 0);
	KTEST_EXPECT_EQ(t, follow_pfn(find_vma(mm, anon), anon, &pfn), -EINVAL);
	user_mm_leave(mm);
	KTEST_EXPECT_EQ(t, page_count(page), 1);
	__free_pages(page, 1);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// A physical range over a whole VMA, entered vm_pgoff pages in: the VMA must end inside the
// range (an unaligned start counts its whole first page), and a range that wraps is refused.
static void iomap_over_a_vma(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	const unsigned long raw = 0x20000000;
	struct page *page;
	struct mm_struct *mm;

	ktest_mem_take(&before);
	page = alloc_pages(GFP_KERNEL | __GFP_ZERO, 2);
	KTEST_ASSERT(t, page);
	for (int i = 0; i < 4; i++)
		((u32 *)page_address(page + i))[0] = 0xc0 + (u32)i;
	const phys_addr_t phys = (phys_addr_t)page_to_pfn(page) << PAGE_SHIFT;
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);

	static const struct {
		const char *what;
		phys_addr_t off; // from phys; ~0: a start near the top of the address space
		unsigned long len;
		unsigned long pgoff, vma_pages;
		int err;
		u32 first; // the value at the VMA's start
	} cases[] = {
		{ "two pages over two", 0, 2 * PAGE_SIZE, 0, 2, 0, 0xc0 },
		{ "unaligned start", 100, 2 * PAGE_SIZE - 100, 0, 2, 0, 0xc0 },
		{ "entered one page in", 0, 3 * PAGE_SIZE, 1, 2, 0, 0xc1 },
		{ "VMA larger than the range", 0, 2 * PAGE_SIZE, 0, 3, -EINVAL, 0 },
		{ "VMA larger than what is left", 0, 3 * PAGE_SIZE, 2, 2, -EINVAL, 0 },
		{ "offset beyond the range", 0, 2 * PAGE_SIZE, 3, 1, -EINVAL, 0 },
		{ "the range wraps", ~(phys_addr_t)0, 2 * PAGE_SIZE, 0, 1, -EINVAL, 0 },
	};
	for (const auto &c : cases) {
		const unsigned long len = c.vma_pages * PAGE_SIZE;
		const phys_addr_t start = c.off == ~(phys_addr_t)0 ? ~(phys_addr_t)0 - 100
								: phys + c.off;

		KTEST_ASSERT(t, anon_mmap(raw, len, RW, MAP_SHARED | MAP_FIXED) == (long)raw);
		struct vm_area_struct *vma = find_vma(mm, raw);
		KTEST_ASSERT(t, vma);
		vma->vm_pgoff = c.pgoff;
		int err = vm_iomap_memory(vma, start, c.len);

		KTEST_EXPECT_MSG(t, err == c.err, "%s: %d", c.what, err);
		if (!err) {
			unsigned long pfn = 0;

			KTEST_EXPECT_MSG(t, get_user_u32(raw) == c.first, "%s: first page", c.what);
			KTEST_EXPECT_MSG(t, get_user_u32(raw + len - PAGE_SIZE) ==
						    c.first + c.vma_pages - 1,
					 "%s: last page", c.what);
			KTEST_EXPECT_EQ(t, follow_pfn(vma, raw, &pfn), 0);
			KTEST_EXPECT_EQ(t, pfn, page_to_pfn(page) + c.pgoff);
			KTEST_EXPECT(t, vma->vm_flags & VMF_PFN_MAP);
		} else {
			KTEST_EXPECT_MSG(t, !(vma->vm_flags & VMF_PFN_MAP), "%s: flags changed", c.what);
		}
		KTEST_EXPECT_EQ(t, sys_munmap(raw, len), 0);
	}
	user_mm_leave(mm);
	__free_pages(page, 2);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

struct apply_log {
	unsigned int calls, stop_at;
	unsigned long addr[8];
	pte_t pte[8];
	pgtable_t table[8];
};

static int apply_record(pte_t *pte, pgtable_t table, unsigned long addr, void *data)
{
	struct apply_log *log = (struct apply_log *)data;
	unsigned int i = log->calls++;

	if (i < 8) {
		log->addr[i] = addr;
		log->pte[i] = *pte;
		log->table[i] = table;
	}
	return log->calls == log->stop_at ? 7 : 0;
}

// The callback sees every entry of the range in order, across a middle-level boundary, with the
// table page each lives in; tables are made for a range never touched; the first non-zero
// answer ends the walk and is returned.
static void apply_walks_every_entry(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	const unsigned long a = 0x10200000 - 2 * PAGE_SIZE, b = 0x10600000;
	struct page *pages[4];
	struct apply_log log = {};
	struct mm_struct *mm;

	ktest_mem_take(&before);
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(a, 4 * PAGE_SIZE, RW, PRIV) == (long)a);
	KTEST_ASSERT(t, anon_mmap(b, 2 * PAGE_SIZE, RW, PRIV) == (long)b);
	KTEST_ASSERT(t, get_user_pages_fast(a, 4, 1, pages) == 4);

	KTEST_EXPECT_EQ(t, apply_to_page_range(mm, a, 4 * PAGE_SIZE, apply_record, &log), 0);
	KTEST_EXPECT_EQ(t, log.calls, 4U);
	for (unsigned int i = 0; i < 4; i++) {
		KTEST_EXPECT_EQ(t, log.addr[i], a + i * PAGE_SIZE);
		KTEST_EXPECT(t, pte_present(log.pte[i]));
		KTEST_EXPECT_EQ(t, pte_pfn(log.pte[i]), page_to_pfn(pages[i]));
	}
	KTEST_EXPECT(t, log.table[0] == log.table[1] && log.table[1] != log.table[2]);
	KTEST_EXPECT(t, log.table[2] == log.table[3]);

	log = {};
	log.stop_at = 3;
	KTEST_EXPECT_EQ(t, apply_to_page_range(mm, a, 4 * PAGE_SIZE, apply_record, &log), 7);
	KTEST_EXPECT_EQ(t, log.calls, 3U);

	// An unaligned start and length cover every page they touch.
	log = {};
	KTEST_EXPECT_EQ(t, apply_to_page_range(mm, b + 8, PAGE_SIZE, apply_record, &log), 0);
	KTEST_EXPECT_EQ(t, log.calls, 2U);
	KTEST_EXPECT(t, pte_none(log.pte[0]) && pte_none(log.pte[1]));
	KTEST_EXPECT_EQ(t, log.addr[1], b + PAGE_SIZE);
	// The table made for the walk is the one a later fault fills.
	KTEST_EXPECT_EQ(t, put_user_u32(b, 5), 0);
	log = {};
	KTEST_EXPECT_EQ(t, apply_to_page_range(mm, b, PAGE_SIZE, apply_record, &log), 0);
	KTEST_EXPECT(t, pte_present(log.pte[0]));

	for (unsigned int i = 0; i < 4; i++)
		put_page(pages[i]);
	user_mm_leave(mm);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// A driver hands a process pages of a user-mappable vmalloc area: they are shared with the
// kernel and the mapping cannot grow; a plain area, an unaligned address or a range reaching the
// guard page is refused.
static void vmalloc_area_mapped_into_process(struct ktest *t)
{
	const unsigned long u = 0x30000000;
	u32 *k = (u32 *)vmalloc_user(3 * PAGE_SIZE);
	u32 *plain = (u32 *)vmalloc(2 * PAGE_SIZE);
	struct vm_area_struct *vma;
	struct mm_struct *mm;

	KTEST_ASSERT(t, k && plain);
	for (int i = 0; i < 3; i++)
		k[i * PAGE_SIZE / 4] = 0xb0 + i;
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(u, 2 * PAGE_SIZE, RW, MAP_SHARED | MAP_FIXED) == (long)u);
	vma = find_vma(mm, u);

	const struct {
		unsigned long uaddr;
		void *kaddr;
		unsigned long size;
	} refused[] = {
		{ u, plain, PAGE_SIZE },
		{ u, (char *)k + 4, PAGE_SIZE },
		{ u + 4, k, PAGE_SIZE },
		{ u, (char *)k + 2 * PAGE_SIZE, 2 * PAGE_SIZE },
		{ u, (char *)k + 3 * PAGE_SIZE, PAGE_SIZE },
	};
	for (const auto &r : refused)
		KTEST_EXPECT_EQ(t, remap_vmalloc_range_partial(vma, r.uaddr, r.kaddr, r.size), -EINVAL);
	KTEST_EXPECT_EQ(t, remap_vmalloc_range(vma, k, 2), -EINVAL);
	KTEST_EXPECT(t, !(vma->vm_flags & VMF_DONT_EXPAND));

	KTEST_EXPECT_EQ(t, remap_vmalloc_range(vma, k, 1), 0);
	KTEST_EXPECT_EQ(t, get_user_u32(u), 0xb1);
	KTEST_EXPECT_EQ(t, get_user_u32(u + PAGE_SIZE), 0xb2);
	KTEST_EXPECT_EQ(t, put_user_u32(u + 4, 0x66), 0);
	KTEST_EXPECT_EQ(t, k[PAGE_SIZE / 4 + 1], 0x66);
	KTEST_EXPECT_EQ(t, vma->vm_flags & (VMF_DONT_EXPAND | VMF_DONT_DUMP),
			VMF_DONT_EXPAND | VMF_DONT_DUMP);
	KTEST_EXPECT_EQ(t, sys_munmap(u, 2 * PAGE_SIZE), 0);
	user_mm_leave(mm);
	vfree(k);
	vfree(plain);
}

KTEST_SUITE(user_faults, KTEST_CASE(zero_page_then_anonymous_page), KTEST_CASE(special_and_raw_mappings),
	    KTEST_CASE(fork_copy_on_write_both_sides), KTEST_CASE(fork_copies_entries_across_tables),
	    KTEST_CASE(exit_tears_down_mappings_sharing_tables),
	    KTEST_CASE(exit_tears_down_across_gather_batches),
	    KTEST_CASE(torn_down_tables_come_back_zeroed), KTEST_CASE(stack_growth_and_guard),
	    KTEST_CASE(page_tables_kept_under_a_low_ceiling),
	    KTEST_CASE(page_tables_freed_across_middle_tables), KTEST_CASE(vmacache_wrap_clears_slots),
	    KTEST_CASE(pinning_and_remote_access), KTEST_CASE(apply_walks_every_entry),
	    KTEST_CASE(raw_frame_insertion), KTEST_CASE(iomap_over_a_vma),
	    KTEST_CASE(vmalloc_area_mapped_into_process));

// ---- the OOM killer ------------------------------------------------------------------------------

struct hog {
	struct completion done;
	unsigned long touched;
	long addr;
	bool killed;
	int pid;
};

// A process filling memory until the OOM killer picks it: it stands as a user process (no
// kernel-thread mark) for the time it runs.
static int oom_hog(void *arg)
{
	struct hog *h = (struct hog *)arg;
	unsigned long len = min((totalram_pages + 4096) << PAGE_SHIFT, 0xA0000000UL);
	struct mm_struct *mm;
	long addr;

	current->flags &= ~PF_KTHREAD;
	set_task_comm(current, "oomhog");
	h->pid = current->pid;
	mm = user_mm_enter();
	if (mm) {
		addr = anon_mmap(0, len, RW, MAP_PRIVATE | MAP_NO_RESERVE);
		h->addr = addr;
		for (unsigned long p = (unsigned long)addr; !IS_ERR_VALUE(addr) && p < (unsigned long)addr + len;
		     p += PAGE_SIZE) {
			if (test_tsk_thread_flag(current, THREAD_MEMDIE) || put_user_u32(p, 1))
				break;
			h->touched++;
		}
		h->killed = test_tsk_thread_flag(current, THREAD_MEMDIE);
		user_mm_leave(mm);
	}
	unmark_oom_victim();
	current->flags |= PF_KTHREAD;
	complete(&h->done);
	return 0;
}

static void filler_is_killed_and_rest_runs(struct ktest *t)
{
	static struct hog h;
	struct ktest_log log;
	struct task_struct *task;
	unsigned long free_before = ktest_free_pages();
	char want[64];
	struct page *page;
	gfp_t saved_mask;

	init_completion(&h.done);
	h.touched = 0;
	h.killed = false;
	ktest_log_start(&log);
	// Start-up has not opened blocking allocations yet (they stay masked to the boot set);
	// reclaim and the OOM killer act only for allocations that may block.
	saved_mask = gfp_allowed_mask;
	gfp_allowed_mask = __GFP_BITS_MASK;
	KTEST_FAULT_BEGIN(t);
	task = kthread_run(oom_hog, &h, "oomhog");
	KTEST_ASSERT(t, !IS_ERR(task));
	wait_for_completion(&h.done);
	KTEST_FAULT_END(t);
	gfp_allowed_mask = saved_mask;

	KTEST_EXPECT(t, h.killed);
	KTEST_EXPECT(t, h.touched > 0);
	// Whoever allocates when memory runs out invokes the killer: usually the hog, but a thread
	// created in the background meanwhile (its stack) may hit the wall first. The victim is the
	// hog either way.
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, " invoked oom-killer: gfp_mask=0x"), 1);
	snprintf(want, sizeof(want), "Out of memory: Kill process %d (oomhog) score ", h.pid);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), 1);
	snprintf(want, sizeof(want), "Killed process %d (oomhog) total-vm:", h.pid);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&oom_victims), 0);

	// The rest keeps running: memory comes back and can be used again.
	KTEST_EXPECT(t, ktest_free_pages() + 256 >= free_before);
	page = alloc_page(GFP_KERNEL);
	KTEST_EXPECT(t, page);
	if (page)
		__free_page(page);
}

// The origin mark (swapoff's) makes the killer take its task before scoring anyone, but only
// while the task has memory to give back. Judged in a thread that stands as a user process.
struct origin_probe {
	struct completion done;
	enum oom_scan_t got[3];
	bool cleared;
};

static const struct {
	bool mm, origin;
	enum oom_scan_t want;
} origin_cases[] = {
	{ true, false, OOM_SCAN_OK },
	{ true, true, OOM_SCAN_SELECT },
	{ false, true, OOM_SCAN_CONTINUE },
};

static int origin_prober(void *arg)
{
	struct origin_probe *o = (struct origin_probe *)arg;

	current->flags &= ~PF_KTHREAD;
	o->cleared = true;
	for (unsigned int i = 0; i < ARRAY_SIZE(origin_cases); i++) {
		struct mm_struct *mm = origin_cases[i].mm ? user_mm_enter() : NULL;

		if (origin_cases[i].origin)
			set_current_oom_origin();
		o->got[i] = oom_scan_process_thread(current, false);
		clear_current_oom_origin();
		o->cleared &= !oom_task_origin(current);
		if (mm)
			user_mm_leave(mm);
	}
	current->flags |= PF_KTHREAD;
	complete(&o->done);
	return 0;
}

static void origin_mark_is_taken_first(struct ktest *t)
{
	static struct origin_probe o;

	init_completion(&o.done);
	struct task_struct *task = kthread_run(origin_prober, &o, "oomorigin");

	KTEST_ASSERT(t, !IS_ERR(task));
	wait_for_completion(&o.done);
	for (unsigned int i = 0; i < ARRAY_SIZE(origin_cases); i++)
		KTEST_EXPECT_MSG(t, o.got[i] == origin_cases[i].want, "case %u: %d", i, (int)o.got[i]);
	KTEST_EXPECT(t, o.cleared);
}

KTEST_SUITE(oom_killer, KTEST_CASE(filler_is_killed_and_rest_runs),
	    KTEST_CASE(origin_mark_is_taken_first));
