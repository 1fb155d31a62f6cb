// A callback-driven walk over the page tables of a range: holes (no VMA or no table), middle
// entries and last-level entries. The caller holds mmap_sem; last-level tables are mapped for
// each step, not locked.
#include <norvo/mm.h>
#include <norvo/highmem.h>
#include <norvo/errno.h>
#include <asm/pgtable.h>

// Splits a range into stretches covered by a VMA and gaps, then descends through middle entries to
// last-level ones, calling whichever callbacks the mm_walk supplies. walk->vma names the current
// stretch, or is NULL in a gap, before any callback runs. walk_page_test decides whether a stretch
// is entered at all. A nonzero result from a callback during the descent ends the walk and is
// returned to the caller.
static int walk_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	struct page *table = pfn_to_page(pmd_pfn(*pmd));
	int err = 0;

	for (; addr < end; addr += PAGE_SIZE) {
		pte_t *pte = (pte_t *)kmap_atomic(table) + pte_index(addr);

		err = walk->pte_entry(pte, addr, addr + PAGE_SIZE, walk);
		kunmap_atomic(pte);
		if (err)
			break;
	}
	return err;
}

static int walk_pmd_range(unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	unsigned long next;
	int err = 0;

	for (; addr < end; addr = next) {
		pmd_t *pmd = mm_find_pmd(walk->mm, addr);

		next = (addr + PMD_SIZE) & PMD_MASK;
		// Comparing last bytes handles wrap-around: in the topmost entry next becomes 0, next - 1
		// is the largest unsigned long, and next is clamped to end.
		if (next - 1 >= end - 1)
			next = end;
		if (!pmd || pmd_none(*pmd)) {
			if (walk->pte_hole)
				err = walk->pte_hole(addr, next, walk);
			if (err)
				break;
			continue;
		}
		if (walk->pmd_entry)
			err = walk->pmd_entry(pmd, addr, next, walk);
		if (err)
			break;
		// *pmd is read again after pmd_entry, so a large entry which that callback has split is
		// walked here.
		if (!walk->pte_entry || pmd_large(*pmd))
			continue;
		err = walk_pte_range(pmd, addr, next, walk);
		if (err)
			break;
	}
	return err;
}

// Returns 0 to walk the stretch, a positive value to skip it without error, a negative one to
// abort.
static int walk_page_test(unsigned long start, unsigned long end, struct mm_walk *walk)
{
	struct vm_area_struct *vma = walk->vma;

	if (walk->test_walk)
		return walk->test_walk(start, end, walk);
	// Raw frame mappings have no tables worth reading: offered as a hole, then skipped.
	if (vma->vm_flags & VMF_PFN_MAP) {
		int err = 1;

		if (walk->pte_hole)
			err = walk->pte_hole(start, end, walk);
		return err ? err : 1;
	}
	return 0;
}

static int __walk_page_range(unsigned long start, unsigned long end, struct mm_walk *walk)
{
	if (walk->vma && (walk->vma->vm_flags & VMF_HUGETLB))
		return 0;
	if (!walk->pmd_entry && !walk->pte_entry) {
		if (!walk->vma && walk->pte_hole)
			return walk->pte_hole(start, end, walk);
		return 0;
	}
	return walk_pmd_range(start, end, walk);
}

int walk_page_range(unsigned long start, unsigned long end, struct mm_walk *walk)
{
	struct vm_area_struct *vma;
	unsigned long next;
	int err = 0;

	if (start >= end || !walk->mm)
		return -EINVAL;
	// find_vma gives the first VMA ending above start, so start may still lie in a gap below it.
	vma = find_vma(walk->mm, start);
	do {
		if (!vma) {
			walk->vma = NULL;
			next = end;
		} else if (start < vma->vm_start) {
			walk->vma = NULL;
			next = min(end, vma->vm_start);
		} else {
			walk->vma = vma;
			next = min(end, vma->vm_end);
			vma = vma->vm_next;
			err = walk_page_test(start, next, walk);
			if (err > 0) {
				err = 0;
				// In a do-while, continue still evaluates the condition, which moves start on to
				// next.
				continue;
			}
			if (err < 0)
				break;
		}
		if (walk->vma || walk->pte_hole)
			err = walk->vma ? __walk_page_range(start, next, walk)
					: walk->pte_hole(start, next, walk);
		if (err)
			break;
	} while (start = next, start < end);
	return err;
}

int walk_page_vma(struct vm_area_struct *vma, struct mm_walk *walk)
{
	int err;

	if (!walk->mm)
		return -EINVAL;
	walk->vma = vma;
	err = walk_page_test(vma->vm_start, vma->vm_end, walk);
	if (err > 0)
		return 0;
	if (err < 0)
		return err;
	return __walk_page_range(vma->vm_start, vma->vm_end, walk);
}
