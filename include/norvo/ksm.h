// Same-page merging: identical private anonymous pages of areas advised mergeable are mapped
// as one write-protected page; a write breaks the sharing through the ordinary copy-on-write.
// A merged page's mapping word is its stable node's address + 3 (see PageKsm).
#pragma once
#include <norvo/mm_types.h>
#include <norvo/bitops.h>

// The address space has a slot on the scanner's list.
#define MMFL_VM_MERGEABLE 16

// Values of ksm_run.
#define KSM_MODE_STOP 0
#define KSM_MODE_MERGE 1
#define KSM_MODE_UNMERGE 2

extern "C" {
int ksm_madvise(struct vm_area_struct *vma, unsigned long start, unsigned long end, int advice,
		unsigned long *vm_flags);
int __ksm_enter(struct mm_struct *mm);
void __ksm_exit(struct mm_struct *mm);
struct page *ksm_might_need_to_copy(struct page *page, struct vm_area_struct *vma,
				    unsigned long address);
void ksm_migrate_page(struct page *newpage, struct page *oldpage);

// For the tests: a batch of the scan run by the caller, serialised with ksmd and with run writes.
void ksm_scan_batch(unsigned int pages);
}

// A child of a registered address space is registered too, so that its copies of the merged
// pages stay known to the scanner.
static inline int ksm_fork(struct mm_struct *mm, struct mm_struct *oldmm)
{
	if (test_bit(MMFL_VM_MERGEABLE, &oldmm->flags))
		return __ksm_enter(mm);
	return 0;
}

static inline void ksm_exit(struct mm_struct *mm)
{
	if (test_bit(MMFL_VM_MERGEABLE, &mm->flags))
		__ksm_exit(mm);
}
