// Tests of page-directory allocation: the shape of a new address space's top level in both the
// shared and the unshared kernel middle-directory set-ups, and that freeing gives everything back.
#include <norvo/ktest.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/vmstat.h>
#include <norvo/string.h>
#include <asm/pgtable.h>
#include <asm/pgalloc.h>

static unsigned long free_pages_now(void)
{
	drain_local_pages(NULL);
	return global_page_state(NR_FREE_PAGES);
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
		KTEST_EXPECT_EQ(t, free_pages_now(), before);
	}
}

KTEST_SUITE(pgtable, KTEST_CASE(pgd_alloc_shapes));
