// madvise: usage advice for a range. Flag advice changes VMA flags (splitting and merging under
// mmap_sem held for writing); DONT_NEED drops the pages under mmap_sem held for reading.
#include <norvo/mm.h>
#include <norvo/ksm.h>
#include <norvo/pagemap.h>
#include <norvo/shmem_fs.h>
#include <norvo/mman.h>
#include <norvo/sched.h>
#include <norvo/syscalls.h>
#include <norvo/errno.h>
#include <norvo/swap.h>
#include <norvo/swapops.h>
#include <norvo/highmem.h>
#include <norvo/memory-failure.h>
#include <norvo/capability.h>
#include <norvo/printk.h>
#include "internal.h"
#include <norvo/huge_mm.h>

// Applies usage advice to the mapped parts of a user range, one VMA at a time. The system call
// checks its arguments, takes mmap_sem for reading or writing as the advice needs, and hands each
// overlap to madvise_vma, which picks the handler. The walk and the handlers share prev: a merge
// can replace the VMA passed in, so the handler stores the one now covering the piece and the walk
// goes on from there. Page poisoning branches off before the validity check and before mmap_sem is
// taken.
static int madvise_need_mmap_write(int behavior)
{
	switch (behavior) {
	case MEMADV_REMOVE:
	case MEMADV_WILL_NEED:
	case MEMADV_DONT_NEED:
		return 0;
	default:
		return 1;
	}
}

// Advice not listed here must be refused up front: in madvise_behavior an unknown value would
// change no flag and so report success.
static bool madvise_behavior_valid(int behavior)
{
	switch (behavior) {
	case MEMADV_NORMAL:
	case MEMADV_RANDOM:
	case MEMADV_SEQUENTIAL:
	case MEMADV_WILL_NEED:
	case MEMADV_DONT_NEED:
	case MEMADV_REMOVE:
	case MEMADV_DONT_FORK:
	case MEMADV_DO_FORK:
	case MEMADV_MERGEABLE:
	case MEMADV_UNMERGEABLE:
	case MEMADV_HUGEPAGE:
	case MEMADV_NO_HUGEPAGE:
	case MEMADV_DONT_DUMP:
	case MEMADV_DO_DUMP:
		return true;
	default:
		return false;
	}
}

// Needs mmap_sem held for writing, since the VMA may be merged or split. New flags are worked out
// first, so a refused request leaves the VMA untouched.
static long madvise_behavior(struct vm_area_struct *vma, struct vm_area_struct **prev,
			     unsigned long start, unsigned long end, int behavior)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long new_flags = vma->vm_flags;
	unsigned long pgoff;
	int error = 0;

	switch (behavior) {
	case MEMADV_NORMAL:
		new_flags &= ~(VMF_RAND_READ | VMF_SEQ_READ);
		break;
	case MEMADV_SEQUENTIAL:
		new_flags = (new_flags & ~VMF_RAND_READ) | VMF_SEQ_READ;
		break;
	case MEMADV_RANDOM:
		new_flags = (new_flags & ~VMF_SEQ_READ) | VMF_RAND_READ;
		break;
	case MEMADV_DONT_FORK:
		new_flags |= VMF_DONT_COPY;
		break;
	case MEMADV_DO_FORK:
		if (vma->vm_flags & VMF_IO)
			return -EINVAL;
		new_flags &= ~VMF_DONT_COPY;
		break;
	case MEMADV_DONT_DUMP:
		new_flags |= VMF_DONT_DUMP;
		break;
	case MEMADV_DO_DUMP:
		if (new_flags & VMF_SPECIAL)
			return -EINVAL;
		new_flags &= ~VMF_DONT_DUMP;
		break;
	case MEMADV_MERGEABLE:
	case MEMADV_UNMERGEABLE:
		error = ksm_madvise(vma, start, end, behavior, &new_flags);
		if (error)
			return error;
		break;
	case MEMADV_HUGEPAGE:
	case MEMADV_NO_HUGEPAGE:
		error = hugepage_madvise(vma, &new_flags, behavior);
		if (error)
			return error;
		break;
	}

	// Nothing to change, so the VMA is neither split nor merged.
	if (new_flags == vma->vm_flags) {
		*prev = vma;
		return 0;
	}
	// Page offset of start within the mapped object, which a merge needs to tell whether
	// neighbours are contiguous: with 4 KB pages, vm_start 0x10000, vm_pgoff 5 and start 0x12000
	// give 7.
	pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
	*prev = vma_merge(mm, *prev, start, end, new_flags, vma->anon_vma, vma->vm_file, pgoff, NULL);
	if (*prev) {
		vma = *prev;
		goto success;
	}
	*prev = vma;
	// The splits trim vma to exactly the advised piece: for 0x1000-0x9000 and advice on
	// 0x3000-0x5000, the first leaves vma at 0x3000-0x9000, the second at 0x3000-0x5000. If the
	// second fails, the first stays, with the old flags on both halves.
	if (start != vma->vm_start) {
		error = split_vma(mm, vma, start, 1);
		if (error)
			return error;
	}
	if (end != vma->vm_end) {
		error = split_vma(mm, vma, end, 0);
		if (error)
			return error;
	}
success:
	vma->vm_flags = new_flags;
	return 0;
}

// The mapping itself stays; only its pages go, and a later access faults them in again.
static long madvise_dontneed(struct vm_area_struct *vma, struct vm_area_struct **prev,
			     unsigned long start, unsigned long end)
{
	*prev = vma;
	if (vma->vm_flags & (VMF_LOCKED | VMF_HUGETLB | VMF_PFN_MAP))
		return -EINVAL;
	zap_page_range(vma, start, end - start, NULL);
	return 0;
}

// The swapped-out pages of an anonymous piece are read into the swap cache ahead of use; the
// faults that come later find them there.
static void swapin_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	struct mm_struct *mm = vma->vm_mm;

	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
		pte_t pte;

		if (!read_user_pte(mm, addr, &pte)) {
			// No entry could be read, so the rest of this PMD region is skipped. One page is taken
			// off because the loop adds it back: with 2 MB regions, 0x212000 becomes 0x3ff000 and
			// the next round starts at 0x400000.
			addr = ((addr + PMD_SIZE) & PMD_MASK) - PAGE_SIZE;
			// The region was the last of the address space; the loop's increment would wrap to 0
			// and start over.
			if (addr + PAGE_SIZE == 0)
				break;
			continue;
		}
		// Migration entries and types from MAX_SWAPFILES up share the swap format but name no slot
		// in a swap area.
		if (is_swap_pte(pte) && !is_migration_pte(pte) &&
		    swp_type(pte_to_swp_entry(pte)) < MAX_SWAPFILES) {
			struct page *page = read_swap_cache_async(pte_to_swp_entry(pte),
								  GFP_HIGHUSER_MOVABLE, vma, addr);

			// Only the reference from the lookup is dropped; the swap cache keeps its own.
			if (page)
				put_page(page);
		}
		cond_resched();
	}
}

static long madvise_vma(struct vm_area_struct *vma, struct vm_area_struct **prev,
			unsigned long start, unsigned long end, int behavior)
{
	switch (behavior) {
	case MEMADV_REMOVE:
		*prev = NULL;
		if (vma->vm_flags & (VMF_LOCKED | VMF_HUGETLB))
			return -EINVAL;
		// Only a file mapping has a hole to punch.
		if (!vma->vm_file)
			return -EINVAL;
		if ((vma->vm_flags & (VMF_SHARED | VMF_WRITE)) != (VMF_SHARED | VMF_WRITE))
			return -EACCES;
		return -EINVAL;
	case MEMADV_WILL_NEED:
		*prev = vma;
		if (!vma->vm_file) {
			swapin_range(vma, start, min(end, vma->vm_end));
			lru_add_drain();
			return 0;
		}
		// A file other than shared memory is read ahead over the piece.
		if (!shmem_mapping(vma->vm_file->f_mapping)) {
			// File page indexes, last being exclusive: a piece from page 3 to page 8 of a VMA with
			// vm_pgoff 10 gives 13 and 18, so 5 pages.
			unsigned long first = ((start - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
			unsigned long last = ((min(end, vma->vm_end) - vma->vm_start) >> PAGE_SHIFT) +
					     vma->vm_pgoff;

			force_page_cache_readahead(vma->vm_file->f_mapping, vma->vm_file, first,
						   last - first);
			return 0;
		}
		lru_add_drain();
		return 0;
	case MEMADV_DONT_NEED:
		return madvise_dontneed(vma, prev, start, end);
	default:
		return madvise_behavior(vma, prev, start, end, behavior);
	}
}

// Error injection for tests, page by page. The range is not checked beyond what pinning each
// page checks: a page that cannot be pinned ends the call with its error.
static long madvise_hwpoison(int behavior, unsigned long start, unsigned long end)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	while (start < end) {
		struct page *p;
		int ret = get_user_pages_fast(start, 1, 0, &p);

		if (ret != 1)
			return ret;
		if (PageHWPoison(p)) {
			put_page(p);
			// Steps over the whole compound page, so an order-9 page of 4 KB frames advances start
			// by 2 MB.
			start += PAGE_SIZE << compound_order(compound_head(p));
			continue;
		}
		if (behavior == MEMADV_SOFT_OFFLINE) {
			pr_info("Soft offlining page %#lx at %#lx\n", page_to_pfn(p), start);
			// MFF_COUNT_INCREASED says the pin taken above already counts as the handler's
			// reference.
			ret = soft_offline_page(p, MFF_COUNT_INCREASED);
			if (ret)
				return ret;
		} else {
			pr_info("Injecting memory failure for page %#lx at %#lx\n", page_to_pfn(p),
				start);
			memory_failure(page_to_pfn(p), 0, MFF_COUNT_INCREASED);
		}
		start += PAGE_SIZE << compound_order(compound_head(p));
	}
	return 0;
}

// The trust boundary: start, len_in and behavior come from user space.
SYSCALL_DEFINE3(madvise, unsigned long, start, size_t, len_in, int, behavior)
{
	unsigned long end, tmp;
	struct vm_area_struct *vma, *prev;
	int unmapped_error = 0;
	int error = -EINVAL;
	int write;
	size_t len;

	if (behavior == MEMADV_HW_POISON || behavior == MEMADV_SOFT_OFFLINE)
		return madvise_hwpoison(behavior, start, start + len_in);
	if (!madvise_behavior_valid(behavior))
		return error;
	if (start & ~PAGE_MASK)
		return error;
	len = (len_in + ~PAGE_MASK) & PAGE_MASK;
	// Rounding up wrapped: a length within the last page of the size_t range becomes 0, which must
	// not pass for an empty request.
	if (len_in && !len)
		return error;
	end = start + len;
	if (end < start)
		return error;
	error = 0;
	if (end == start)
		return error;

	write = madvise_need_mmap_write(behavior);
	if (write)
		down_write(&current->mm->mmap_sem);
	else
		down_read(&current->mm->mmap_sem);

	vma = find_vma_prev(current->mm, start, &prev);
	// With start inside vma, the part of vma below start is what precedes the piece.
	if (vma && start > vma->vm_start)
		prev = vma;

	for (;;) {
		error = -ENOMEM;
		if (!vma)
			goto out;
		if (start < vma->vm_start) {
			// A hole does not stop the walk: the mapped parts after it still get the advice, and
			// -ENOMEM is reported at the end.
			unmapped_error = -ENOMEM;
			start = vma->vm_start;
			if (start >= end)
				goto out;
		}
		tmp = vma->vm_end;
		if (end < tmp)
			tmp = end;
		error = (int)madvise_vma(vma, &prev, start, tmp, behavior);
		if (error)
			goto out;
		start = tmp;
		// A merge may have carried prev past this piece, over addresses that already have the
		// wanted flags.
		if (prev && start < prev->vm_end)
			start = prev->vm_end;
		error = unmapped_error;
		if (start >= end)
			goto out;
		if (prev)
			vma = prev->vm_next;
		else
			vma = find_vma(current->mm, start);
	}
out:
	if (write)
		up_write(&current->mm->mmap_sem);
	else
		up_read(&current->mm->mmap_sem);
	return error;
}
