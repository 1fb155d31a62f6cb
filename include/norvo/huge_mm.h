// Transparent huge pages: private anonymous memory mapped by 2 MiB middle-level entries, and the
// collapse thread that builds them from small pages. The generic page-table walkers call in here
// when they meet a huge entry; every test that decides whether one can exist is cheap and in line.
#pragma once
#include <norvo/mm_types.h>
#include <norvo/mm.h>
#include <norvo/bitops.h>

enum transparent_hugepage_flag {
	TRANSPARENT_HUGEPAGE_FLAG,
	TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG,
	TRANSPARENT_HUGEPAGE_DEFRAG_FLAG,
	TRANSPARENT_HUGEPAGE_DEFRAG_REQ_MADV_FLAG,
	TRANSPARENT_HUGEPAGE_DEFRAG_KHUGEPAGED_FLAG,
	TRANSPARENT_HUGEPAGE_USE_ZERO_PAGE_FLAG,
};

// The address space has a slot with the collapse thread.
#define MMFL_VM_HUGEPAGE 17
// A huge entry was ever set up in the address space: teardown and smaps look for them.
#define MMF_THP_MAPPED 25

#define HPAGE_PMD_ORDER 9
#define HPAGE_PMD_NR (1UL << HPAGE_PMD_ORDER)
#define HPAGE_PMD_SIZE (1UL << 21)
#define HPAGE_PMD_MASK (~(HPAGE_PMD_SIZE - 1))

struct mmu_gather;

extern "C" {
extern unsigned long transparent_hugepage_flags;
extern struct mutex khugepaged_mutex;

int do_huge_pmd_anonymous_page(struct mm_struct *mm, struct vm_area_struct *vma,
			       unsigned long address, pmd_t *pmd, unsigned int flags);
int do_huge_pmd_wp_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
			pmd_t *pmd, pmd_t orig_pmd);
void huge_pmd_set_accessed(struct mm_struct *mm, struct vm_area_struct *vma,
			   unsigned long address, pmd_t *pmd, pmd_t orig_pmd, int dirty);
int huge_pmd_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
		   pmd_t *pmd, unsigned int flags);
int copy_huge_pmd(struct mm_struct *dst_mm, struct mm_struct *src_mm, pmd_t *dst_pmd,
		  pmd_t *src_pmd, unsigned long addr, struct vm_area_struct *vma);
int zap_huge_pmd(struct mmu_gather *tlb, struct vm_area_struct *vma, pmd_t *pmd,
		 unsigned long addr);
void zap_huge_pmds_whole(struct mmu_gather *tlb, struct vm_area_struct *vma);
int move_huge_pmd(struct vm_area_struct *vma, struct vm_area_struct *new_vma,
		  unsigned long old_addr, unsigned long new_addr, unsigned long old_end,
		  pmd_t *old_pmd, pmd_t *new_pmd);
int change_huge_pmd(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr, pgprot_t newprot);
int __pmd_trans_huge_lock(pmd_t *pmd, struct vm_area_struct *vma, spinlock_t **ptl);
struct page *follow_trans_huge_pmd(struct vm_area_struct *vma, unsigned long addr, pmd_t *pmd,
				   unsigned int flags);
pmd_t *page_check_address_pmd(struct page *page, struct mm_struct *mm, unsigned long address,
			      bool splitting, spinlock_t **ptl);
int split_huge_page_to_list(struct page *page, struct list_head *list);
void __split_huge_page_pmd(struct vm_area_struct *vma, unsigned long address, pmd_t *pmd);
void split_huge_page_pmd_mm(struct mm_struct *mm, unsigned long address, pmd_t *pmd);
void split_huge_page_address(struct mm_struct *mm, unsigned long address);
void __vma_adjust_trans_huge(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			     long adjust_next);
int hugepage_madvise(struct vm_area_struct *vma, unsigned long *vm_flags, int advice);
struct page *get_huge_zero_page(void);
void put_huge_zero_page(void);
bool is_huge_zero_pmd(pmd_t pmd);
bool transparent_hugepage_enabled(struct vm_area_struct *vma);
gfp_t alloc_hugepage_gfpmask(bool defrag);
void prep_transhuge_page(struct page *page);
// The head of a transparent huge page (not a pool page, not a kernel allocation).
bool PageTransHuge(struct page *page);
int pmdp_clear_flush_young_notify(struct vm_area_struct *vma, unsigned long address, pmd_t *pmd);
void clear_refs_huge_pmd(struct vm_area_struct *vma, unsigned long addr, pmd_t *pmd);
void pgtable_trans_huge_deposit(struct mm_struct *mm, pmd_t *pmd, struct page *pgtable);
struct page *pgtable_trans_huge_withdraw(struct mm_struct *mm, pmd_t *pmd);
void huge_pmd_page_free_table(struct page *pgtable);
pmd_t pmdp_get_and_clear(pmd_t *pmdp);
// A new huge page's entry in vma (dirty, writable where the VMA is) and its reverse mapping,
// counted 512 pages in the zone.
pmd_t mk_huge_pmd_new(struct page *page, struct vm_area_struct *vma);
void thp_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long haddr);
// The huge entries of an address space's anonymous memory, for smaps: pages in 4 KiB units.
unsigned long vma_anon_huge_pages(struct vm_area_struct *vma);

// The collapse thread.
int __khugepaged_enter(struct mm_struct *mm);
void __khugepaged_exit(struct mm_struct *mm);
int khugepaged_enter_vma_merge(struct vm_area_struct *vma, unsigned long vm_flags);
int start_stop_khugepaged(void);
int khugepaged_init(void);
extern const struct attribute_group khugepaged_attr_group;
// The 0/1 files of the policy word.
ssize_t thp_bit_show(char *buf, int bit);
ssize_t thp_bit_store(const char *buf, size_t count, int bit);
}

static inline bool pmd_trans_huge(pmd_t pmd) { return pmd_val(pmd) & _PAGE_PSE; }
static inline bool pmd_trans_splitting(pmd_t pmd) { return pmd_val(pmd) & _PAGE_SPLITTING; }

// Huge pages were ever enabled (the policy word is nonzero in its enable bits): the walkers'
// hooks test this first so that a kernel with them off pays one load.
static inline bool transparent_hugepage_on(void)
{
	return READ_ONCE(transparent_hugepage_flags) &
	       ((1UL << TRANSPARENT_HUGEPAGE_FLAG) | (1UL << TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG));
}

// A huge entry covers address in a VMA about to change its bounds: split it first.
static inline void vma_adjust_trans_huge(struct vm_area_struct *vma, unsigned long start,
					 unsigned long end, long adjust_next)
{
	if (likely(!test_bit(MMF_THP_MAPPED, &vma->vm_mm->flags)) || !vma->anon_vma || vma->vm_ops)
		return;
	__vma_adjust_trans_huge(vma, start, end, adjust_next);
}

// A VMA merged or grown: its address space may now have memory for the collapse thread. Only
// while huge pages are on at all (the load is all that merges pay otherwise).
static inline void khugepaged_vma_merged(struct vm_area_struct *vma, unsigned long vm_flags)
{
	if (unlikely(transparent_hugepage_on()) && !test_bit(MMFL_VM_HUGEPAGE, &vma->vm_mm->flags))
		khugepaged_enter_vma_merge(vma, vm_flags);
}

static inline void split_huge_page_pmd(struct vm_area_struct *vma, unsigned long address,
				       pmd_t *pmd)
{
	if (unlikely(pmd_trans_huge(*pmd)))
		__split_huge_page_pmd(vma, address, pmd);
}

static inline int split_huge_page(struct page *page) { return split_huge_page_to_list(page, NULL); }

static inline int khugepaged_enter(struct vm_area_struct *vma, unsigned long vm_flags)
{
	if (!test_bit(MMFL_VM_HUGEPAGE, &vma->vm_mm->flags) &&
	    ((transparent_hugepage_flags & (1UL << TRANSPARENT_HUGEPAGE_FLAG)) ||
	     ((transparent_hugepage_flags & (1UL << TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG)) &&
	      (vm_flags & VMF_HUGEPAGE))) &&
	    !(vm_flags & VMF_NO_HUGEPAGE))
		return __khugepaged_enter(vma->vm_mm);
	return 0;
}

// Fork: a child of a registered address space is registered too.
static inline int khugepaged_fork(struct mm_struct *mm, struct mm_struct *oldmm)
{
	if (test_bit(MMFL_VM_HUGEPAGE, &oldmm->flags))
		return __khugepaged_enter(mm);
	return 0;
}

static inline void khugepaged_exit(struct mm_struct *mm)
{
	if (test_bit(MMFL_VM_HUGEPAGE, &mm->flags))
		__khugepaged_exit(mm);
}
