// Tests of page-directory allocation: the shape of a new address space's top level in both the
// shared and the unshared kernel middle-directory set-ups, and that freeing gives everything back.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/vmstat.h>
#include <norvo/string.h>
#include <asm/pgtable.h>
#include <asm/pgalloc.h>
#include <asm/fixmap.h>
#include "../../../mm/user_mm_fixture.h"

// With this CPU's pending counter changes: the global value lags behind once start-up has set
// the counters' per-CPU thresholds.
static unsigned long free_pages_now(void)
{
	return ktest_free_pages();
}

static bool page_is_zero(const void *p)
{
	const unsigned long *w = (const unsigned long *)p;
	for (unsigned int i = 0; i < PAGE_SIZE / sizeof(*w); i++)
		if (w[i])
			return false;
	return true;
}

static bool on_pgd_list(pgd_t *pgd)
{
	struct page *page;
	list_for_each_entry(page, &pgd_list, lru)
		if (page == virt_to_page(pgd))
			return true;
	return false;
}

// User entries point to private, empty middle directories with only the present bit; the
// kernel entry is shared with swapper_pg_dir (shared) or points to a private copy of the
// kernel's middle directory (unshared).
static void pgd_alloc_shapes(struct ktest *t)
{
	static const struct {
		int shared;
		int pmds;
	} cases[] = { { 1, 3 }, { 0, 4 } };
	int saved_shared = shared_kernel_pmd;

	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		struct mm_struct mm;

		memset(&mm, 0, sizeof(mm));
		spin_lock_init(&mm.page_table_lock);
		shared_kernel_pmd = cases[i].shared;
		// A first pair gives the directory cache its slab, which it keeps.
		pgd_t *pgd = pgd_alloc(&mm);
		if (pgd)
			pgd_free(&mm, pgd);
		unsigned long before = free_pages_now();
		pgd = pgd_alloc(&mm);
		if (!pgd)
			shared_kernel_pmd = saved_shared;
		KTEST_ASSERT(t, pgd);
		KTEST_EXPECT_EQ(t, (unsigned long)mm.pgd, (unsigned long)pgd);
		KTEST_EXPECT_EQ(t, atomic_read(&mm.nr_pmds), cases[i].pmds);
		KTEST_EXPECT_EQ(t, (unsigned long)pgd % 32, 0);

		for (unsigned int u = 0; u < KERNEL_PGD_BOUNDARY; u++) {
			u64 e = pgd_val(pgd[u]);
			KTEST_EXPECT_EQ(t, e & PTE_FLAGS_MASK, _PAGE_PRESENT);
			KTEST_EXPECT(t, page_is_zero(__va((unsigned long)(e & PTE_PFN_MASK))));
			for (unsigned int v = 0; v < u; v++)
				KTEST_EXPECT_NE(t, e & PTE_PFN_MASK, pgd_val(pgd[v]) & PTE_PFN_MASK);
		}
		u64 k = pgd_val(pgd[KERNEL_PGD_BOUNDARY]);
		u64 swapper_k = pgd_val(swapper_pgd[KERNEL_PGD_BOUNDARY]);
		if (cases[i].shared) {
			KTEST_EXPECT_EQ(t, k, swapper_k);
			KTEST_EXPECT(t, !on_pgd_list(pgd));
		} else {
			KTEST_EXPECT_EQ(t, k & PTE_FLAGS_MASK, _PAGE_PRESENT);
			KTEST_EXPECT_NE(t, k & PTE_PFN_MASK, swapper_k & PTE_PFN_MASK);
			KTEST_EXPECT_EQ(t, memcmp(__va((unsigned long)(k & PTE_PFN_MASK)),
						  __va((unsigned long)(swapper_k & PTE_PFN_MASK)), PAGE_SIZE),
					0);
			KTEST_EXPECT(t, on_pgd_list(pgd));
			KTEST_EXPECT_EQ(t, (unsigned long)pgd_page_get_mm(virt_to_page(pgd)),
					(unsigned long)&mm);
		}

		pgd_free(&mm, pgd);
		shared_kernel_pmd = saved_shared;
		KTEST_EXPECT_EQ(t, atomic_read(&mm.nr_pmds), 0);
		KTEST_EXPECT(t, !on_pgd_list(pgd));
		// The freed middle directories may wait for reuse as tables: whichever the table
		// allocator hands out next reads as zero.
		struct page *next[PTRS_PER_PGD + 1];
		for (struct page *&page : next) {
			page = pgtable_page_alloc(PGALLOC_GFP);
			KTEST_ASSERT(t, page);
			KTEST_EXPECT(t, page_is_zero(lowmem_page_address(page)));
		}
		for (struct page *page : next)
			pgtable_page_free(page);
		KTEST_EXPECT_EQ(t, free_pages_now(), before);
	}
}

// The test image's checks of table pages: the kernel's own tables (its middle directory, a
// last-level table it points at), a reserved page, a page with an entry and a page that waits
// already are refused where they would wait or be handed out; a clean page passes both.
static void table_page_checks(struct ktest *t)
{
	const u64 k = pgd_val(swapper_pgd[KERNEL_PGD_BOUNDARY]);
	const pmd_t *kpmd = (const pmd_t *)__va((unsigned long)(k & PTE_PFN_MASK));
	struct page *kernel_pte = NULL;
	for (unsigned int i = 0; i < PTRS_PER_PMD && !kernel_pte; i++)
		if ((pmd_val(kpmd[i]) & (_PAGE_PRESENT | _PAGE_PSE)) == _PAGE_PRESENT)
			kernel_pte = pfn_to_page((unsigned long)((pmd_val(kpmd[i]) & PTE_PFN_MASK) >> PAGE_SHIFT));
	KTEST_ASSERT(t, kernel_pte);
	struct page *clean = alloc_page(PGALLOC_GFP);
	struct page *dirty = alloc_page(PGALLOC_GFP);
	struct page *waiting = alloc_page(PGALLOC_GFP);
	KTEST_ASSERT(t, clean && dirty && waiting);
	((u64 *)lowmem_page_address(dirty))[17] = 0x1000 | _PAGE_TABLE;

	const struct {
		struct page *page;
		const char *handout_waited, *handout_fresh, *waiting;
	} cases[] = {
		{ virt_to_page(kpmd), "is a live kernel table", "is a live kernel table",
		  "is a reserved page" },
		{ kernel_pte, "is a live kernel table", "is a live kernel table",
		  PageReserved(kernel_pte) ? "is a reserved page" : "is a live kernel table" },
		{ virt_to_page(empty_zero_page), NULL, NULL, "is a reserved page" },
		{ dirty, "has entries", NULL, "has entries" },
		{ waiting, NULL, NULL, "is waiting already" },
		{ clean, NULL, NULL, NULL },
	};
	// Nothing else takes a waiting page while this one-CPU case neither sleeps nor yields.
	pgtable_page_free(waiting);
	for (const auto &c : cases) {
		const char *got = pgtable_handout_fault(c.page, true);
		KTEST_EXPECT_STREQ(t, got ? got : "(none)", c.handout_waited ? c.handout_waited : "(none)");
		got = pgtable_handout_fault(c.page, false);
		KTEST_EXPECT_STREQ(t, got ? got : "(none)", c.handout_fresh ? c.handout_fresh : "(none)");
		got = pgtable_waiting_fault(c.page);
		KTEST_EXPECT_STREQ(t, got ? got : "(none)", c.waiting ? c.waiting : "(none)");
	}
	KTEST_EXPECT(t, pgtable_page_alloc(PGALLOC_GFP) == waiting);
	__free_page(waiting);
	__free_page(dirty);
	__free_page(clean);
}

static void accessed_and_splitting_bits(struct ktest *t)
{
	// The 2 MiB flushes name an address space; this one is loaded on no CPU.
	static struct mm_struct mm;
	static struct vm_area_struct vma;
	pte_t pte = __pte(0x1000 | _PAGE_PRESENT | _PAGE_ACCESSED | _PAGE_NX);
	vma.vm_mm = &mm;
	pmd_t pmd = __pmd(0x200000 | _PAGE_PRESENT | _PAGE_PSE | _PAGE_ACCESSED | _PAGE_NX);

	KTEST_EXPECT_EQ(t, ptep_test_and_clear_young(NULL, 0, &pte), 1);
	KTEST_EXPECT_EQ(t, pte_val(pte), 0x1000 | _PAGE_PRESENT | _PAGE_NX);
	KTEST_EXPECT_EQ(t, ptep_clear_flush_young(NULL, 0, &pte), 0);
	KTEST_EXPECT_EQ(t, pmdp_clear_flush_young(&vma, 0, &pmd), 1);
	KTEST_EXPECT_EQ(t, pmdp_test_and_clear_young(NULL, 0, &pmd), 0);
	KTEST_EXPECT_EQ(t, pmd_val(pmd), 0x200000 | _PAGE_PRESENT | _PAGE_PSE | _PAGE_NX);

	// A changed entry is stored only with dirty set; the result says whether it differs.
	pte_t wider = __pte(pte_val(pte) | _PAGE_RW | _PAGE_DIRTY);
	KTEST_EXPECT_EQ(t, ptep_set_access_flags(NULL, 0, &pte, wider, 0), 1);
	KTEST_EXPECT_EQ(t, pte_val(pte), 0x1000 | _PAGE_PRESENT | _PAGE_NX);
	KTEST_EXPECT_EQ(t, ptep_set_access_flags(NULL, 0, &pte, wider, 1), 1);
	KTEST_EXPECT_EQ(t, pte_val(pte), pte_val(wider));
	KTEST_EXPECT_EQ(t, ptep_set_access_flags(NULL, 0, &pte, wider, 1), 0);
	pmd_t wide_pmd = __pmd(pmd_val(pmd) | _PAGE_RW);
	KTEST_EXPECT_EQ(t, pmdp_set_access_flags(NULL, 0, &pmd, wide_pmd, 1), 1);
	KTEST_EXPECT_EQ(t, pmd_val(pmd), pmd_val(wide_pmd));

	pmdp_splitting_flush(&vma, 0, &pmd);
	KTEST_EXPECT_EQ(t, pmd_val(pmd), pmd_val(wide_pmd) | _PAGE_SPLITTING);
	pmdp_splitting_flush(&vma, 0, &pmd);
	KTEST_EXPECT_EQ(t, pmd_val(pmd), pmd_val(wide_pmd) | _PAGE_SPLITTING);
}

// Huge I/O entries: the large-page form keeps every protection bit (no-execute included), moves
// the PAT bit, and only large entries are cleared.
static void huge_io_entries(struct ktest *t)
{
	pmd_t pmd = __pmd(0);
	pud_t pud = (pud_t){ __pgd(0) };
	pgprotval_t io = __PAGE_KERNEL_IO & __supported_pte_mask;

	KTEST_EXPECT_EQ(t, pmd_set_huge(&pmd, 0xfe000000, PAGE_KERNEL_IO), 1);
	KTEST_EXPECT_EQ(t, pmd_val(pmd), 0xfe000000 | io | _PAGE_PSE);
	KTEST_EXPECT_EQ(t, pmd_val(pmd) & _PAGE_NX, __supported_pte_mask & _PAGE_NX);
	KTEST_EXPECT_EQ(t, pmd_set_huge(&pmd, 0xfe000000, __pgprot(__PAGE_KERNEL | _PAGE_PAT)), 1);
	KTEST_EXPECT_EQ(t, pmd_val(pmd) & (_PAGE_PAT | _PAGE_PAT_LARGE | _PAGE_PSE),
			_PAGE_PAT_LARGE | _PAGE_PSE);
	KTEST_EXPECT_EQ(t, pmd_clear_huge(&pmd), 1);
	KTEST_EXPECT_EQ(t, pmd_val(pmd), 0);
	pmd = __pmd(0x5000 | _PAGE_TABLE);
	KTEST_EXPECT_EQ(t, pmd_clear_huge(&pmd), 0);
	KTEST_EXPECT_EQ(t, pmd_val(pmd), 0x5000 | _PAGE_TABLE);

	// A top-level PAE entry holds only present and an address: no 1 GiB entry is ever made.
	KTEST_EXPECT_EQ(t, pud_set_huge(&pud, 0x40000000, PAGE_KERNEL_IO), 0);
	KTEST_EXPECT_EQ(t, pud_val(pud), 0);
	pud = (pud_t){ __pgd(0x40000000 | _PAGE_PSE | _PAGE_PRESENT) };
	KTEST_EXPECT_EQ(t, pud_clear_huge(&pud), 1);
	KTEST_EXPECT_EQ(t, pud_val(pud), 0);
}

// Every top-level entry of a new directory carries present and the address; bits 5 to 11 are
// ignored by the processor in a pointer-table entry (an emulator may set accessed there), every
// other bit is reserved and would fault.
static void pae_top_level_bits(struct ktest *t)
{
	struct mm_struct *mm = mm_alloc();
	const u64 ignored = 0xfe0;

	KTEST_ASSERT(t, mm);
	for (int i = 0; i < PTRS_PER_PGD; i++)
		KTEST_EXPECT_EQ(t, (pgd_val(mm->pgd[i]) & ~(PTE_PFN_MASK | ignored)) | ((u64)i << 32),
				_PAGE_PRESENT | ((u64)i << 32));
	mmput(mm);
}

static pte_t *kernel_pte(unsigned long addr)
{
	pmd_t *pmd = pmd_offset(pud_offset(pgd_offset_k(addr), addr), addr);
	return pte_offset_kernel(pmd, addr);
}

// The last fixed slot maps a frame where the slot's address says; clearing unmaps it.
static void fixmap_last_slot(struct ktest *t)
{
	struct page *p = alloc_page(GFP_KERNEL);
	unsigned long *direct, *fixed;

	KTEST_ASSERT(t, p);
	direct = (unsigned long *)page_address(p);
	direct[0] = 0x0ddba11;
	fixed = (unsigned long *)__fix_to_virt(FIX_WP_TEST);
	KTEST_EXPECT_EQ(t, (unsigned long)fixed, __FIXADDR_TOP - 1536 * PAGE_SIZE);
	native_set_fixmap(FIX_WP_TEST, page_to_pfn(p) << PAGE_SHIFT, PAGE_KERNEL);
	KTEST_EXPECT_EQ(t, pte_val(*kernel_pte((unsigned long)fixed)),
			(page_to_pfn(p) << PAGE_SHIFT) | (__PAGE_KERNEL & __supported_pte_mask));
	KTEST_EXPECT_EQ(t, fixed[0], 0x0ddba11);
	fixed[1] = 0xc0ffee;
	KTEST_EXPECT_EQ(t, direct[1], 0xc0ffee);
	__native_set_fixmap(FIX_WP_TEST, __pte(0));
	KTEST_EXPECT_EQ(t, pte_val(*kernel_pte((unsigned long)fixed)), 0);
	__free_page(p);
}

// A directory whose address space is gone waits whole for the next one, which finds every user
// middle directory empty although the process it served had tables in all three (exit leaves
// them in the directory, and takes every table: a table left would keep the directory from
// waiting); a directory whose space still counts a table, or one with an entry missing, goes
// back to the allocator instead.
static void pgd_waits_whole(struct ktest *t)
{
	// Tables in each user gigabyte: one mapping across three 2 MiB blocks touched at both
	// ends, two mappings sharing a block (their protections keep them apart), single pages.
	static const struct {
		unsigned long addr, len, prot;
		unsigned long touch[2];
	} maps[] = {
		{ 0x10100000, 0x400000, RW, { 0x10100000, 0x104ff000 } },
		{ 0x10800000, PAGE_SIZE, RW, { 0x10800000, 0 } },
		{ 0x10801000, PAGE_SIZE, PROT_READ | PROT_WRITE | PROT_EXEC, { 0x10801000, 0 } },
		{ 0x50000000, PAGE_SIZE, RW, { 0x50000000, 0 } },
		{ 0x90000000, PAGE_SIZE, RW, { 0x90000000, 0 } },
	};
	const int tables = 6; // 0x10000000, 0x10200000, 0x10400000, 0x10800000, 0x50000000, 0x90000000
	int saved_shared = shared_kernel_pmd;

	KTEST_ASSERT(t, shared_kernel_pmd);
	struct mm_struct *mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	for (const auto &m : maps) {
		KTEST_ASSERT(t, anon_mmap(m.addr, m.len, m.prot, PRIV) == (long)m.addr);
		for (unsigned long a : m.touch)
			if (a)
				KTEST_EXPECT_EQ(t, put_user_u32(a, 0x5a5a5a5a), 0);
	}
	// The long mapping's middle block gets its table from a read.
	u32 v = 1;
	KTEST_EXPECT_EQ(t, get_user(v, (u32 __user *)0x10300000), 0);
	KTEST_EXPECT_EQ(t, v, 0U);
	KTEST_EXPECT_EQ(t, atomic_read(&mm->nr_ptes), tables);
	pgd_t *old = mm->pgd;
	user_mm_leave(mm);

	struct mm_struct *next = mm_alloc();
	KTEST_ASSERT(t, next);
	KTEST_EXPECT(t, next->pgd == old);
	KTEST_EXPECT_EQ(t, atomic_read(&next->nr_pmds), (int)PREALLOCATED_PMDS);
	for (unsigned int u = 0; u < KERNEL_PGD_BOUNDARY; u++) {
		u64 e = pgd_val(next->pgd[u]);
		KTEST_EXPECT_EQ(t, e & PTE_FLAGS_MASK, _PAGE_PRESENT);
		KTEST_EXPECT(t, page_is_zero(__va((unsigned long)(e & PTE_PFN_MASK))));
	}
	KTEST_EXPECT_EQ(t, pgd_val(next->pgd[KERNEL_PGD_BOUNDARY]),
			pgd_val(swapper_pgd[KERNEL_PGD_BOUNDARY]));

	// Were either to wait, the next directory handed out would be it (the last to wait is the
	// first taken) and show the entry or the gap.
	static const struct {
		const char *what;
		bool table_counted, drop_entry;
	} refused[] = {
		{ "a table still counted", true, false },
		{ "a middle directory missing", false, true },
	};
	for (const auto &c : refused) {
		struct mm_struct probe, again;

		memset(&probe, 0, sizeof(probe));
		memset(&again, 0, sizeof(again));
		KTEST_ASSERT(t, pgd_alloc(&probe));
		pgd_t *pgd = probe.pgd;
		pmd_t *dropped = NULL;
		if (c.table_counted) {
			pmd_t *pmd = (pmd_t *)__va((unsigned long)(pgd_val(pgd[0]) & PTE_PFN_MASK));
			pmd[5] = __pmd(0x1000 | _PAGE_TABLE);
			atomic_set(&probe.nr_ptes, 1);
		}
		if (c.drop_entry) {
			dropped = (pmd_t *)__va((unsigned long)(pgd_val(pgd[1]) & PTE_PFN_MASK));
			pgd[1] = __pgd(0);
			atomic_dec(&probe.nr_pmds);
		}
		pgd_free(&probe, pgd);
		if (dropped)
			free_page((unsigned long)dropped);
		KTEST_EXPECT_MSG(t, atomic_read(&probe.nr_pmds) == 0, "%s: %d middle directories left",
				 c.what, atomic_read(&probe.nr_pmds));
		KTEST_ASSERT(t, pgd_alloc(&again));
		for (unsigned int u = 0; u < KERNEL_PGD_BOUNDARY; u++) {
			u64 e = pgd_val(again.pgd[u]);
			KTEST_EXPECT_MSG(t, (e & PTE_FLAGS_MASK) == _PAGE_PRESENT &&
					 page_is_zero(__va((unsigned long)(e & PTE_PFN_MASK))),
					 "%s: user entry %u of the next directory is %llx", c.what, u,
					 (unsigned long long)e);
		}
		pgd_free(&again, again.pgd);
	}
	mmput(next);
	shared_kernel_pmd = saved_shared;
}

KTEST_SUITE(pgtable, KTEST_CASE(pgd_alloc_shapes), KTEST_CASE(pgd_waits_whole), KTEST_CASE(table_page_checks),
	    KTEST_CASE(accessed_and_splitting_bits),
	    KTEST_CASE(huge_io_entries), KTEST_CASE(fixmap_last_slot),
	    KTEST_CASE(pae_top_level_bits));
