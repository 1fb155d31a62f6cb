// Page-directory and page-table pages of an address space.
#pragma once
#include <norvo/mm_types.h>
#include <norvo/gfp.h>
#include <asm/pgtable.h>

// Kernel allocation, may retry, zeroed, not tracked.
#define PGALLOC_GFP (GFP_KERNEL | __GFP_NOTRACK | __GFP_REPEAT | __GFP_ZERO)
static_assert(PGALLOC_GFP == 0x2084D0);

// Directories pre-allocated with every address space: the 3 user middle directories when the
// kernel's is shared.
#define PREALLOCATED_PMDS USER_PTRS_PER_PGD

struct mmu_gather;

extern "C" {
extern gfp_t __userpte_alloc_gfp;
extern spinlock_t pgd_lock;
extern struct list_head pgd_list;
extern int shared_kernel_pmd;

pgd_t *pgd_alloc(struct mm_struct *mm);
void pgd_free(struct mm_struct *mm, pgd_t *pgd);
pte_t *pte_alloc_one_kernel(struct mm_struct *mm, unsigned long address);
struct page *pte_alloc_one(struct mm_struct *mm, unsigned long address);
void pud_populate(struct mm_struct *mm, pud_t *pudp, pmd_t *pmd);
struct mm_struct *pgd_page_get_mm(struct page *page);
void pgd_cache_init(void);
struct page *pgtable_page_alloc(gfp_t gfp);
void pgtable_page_free(struct page *page);
void pgtable_zero_pages_drain(void);
// The test image's checks of table pages, NULL when page passes: one about to become a table of
// an address space (waited: taken from the zeroed pages that wait for reuse), and one about to
// wait for reuse (the caller holds their lock or knows nobody else takes it).
const char *pgtable_handout_fault(const struct page *page, bool waited);
const char *pgtable_waiting_fault(const struct page *page);
}

static inline void pmd_populate_kernel(struct mm_struct *mm, pmd_t *pmd, pte_t *pte)
{
	(void)mm;
	set_pmd(pmd, __pmd(__pa(pte) | _PAGE_TABLE));
}
static inline void pte_free_kernel(struct mm_struct *mm, pte_t *pte)
{
	(void)mm;
	free_page((unsigned long)pte);
}
