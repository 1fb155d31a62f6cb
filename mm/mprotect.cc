// Protection changes of existing mappings: the VMA flags (merging and splitting as needed) and
// the page-table entries that follow them. Everything runs under mmap_sem held for writing.
#include <norvo/mm.h>
#include <norvo/mman.h>
#include <norvo/sched.h>
#include <norvo/syscalls.h>
#include <norvo/errno.h>

int mprotect_fixup(struct vm_area_struct *vma, struct vm_area_struct **pprev,
		   unsigned long start, unsigned long end, unsigned long newflags)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long oldflags = vma->vm_flags;
	long nrpages = (long)((end - start) >> PAGE_SHIFT);
	unsigned long charged = 0;
	unsigned long pgoff;
	int error;
	int dirty_accountable;

	if (newflags == oldflags) {
		*pprev = vma;
		return 0;
	}

	// Making private memory writable charges it once; taking the write away keeps the charge.
	if (newflags & VMF_WRITE) {
		if (!(oldflags & (VMF_ACCOUNT | VMF_WRITE | VMF_HUGETLB | VMF_SHARED | VMF_NO_RESERVE))) {
			charged = (unsigned long)nrpages;
			if (security_vm_enough_memory_mm(mm, (long)charged))
				return -ENOMEM;
			newflags |= VMF_ACCOUNT;
		}
	}

	pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
	*pprev = vma_merge(mm, *pprev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff,
			   NULL);
	if (*pprev) {
		vma = *pprev;
		goto success;
	}
	*pprev = vma;
	if (start != vma->vm_start) {
		error = split_vma(mm, vma, start, 1);
		if (error)
			goto fail;
	}
	if (end != vma->vm_end) {
		error = split_vma(mm, vma, end, 0);
		if (error)
			goto fail;
	}

success:
	vma->vm_flags = newflags;
	dirty_accountable = vma_wants_writenotify(vma);
	vma_set_page_prot(vma);
	change_protection(vma, start, end, vma->vm_page_prot, dirty_accountable);
	vm_stat_account(mm, oldflags, vma->vm_file, -nrpages);
	vm_stat_account(mm, newflags, vma->vm_file, nrpages);
	return 0;

fail:
	vm_unacct_memory((long)charged);
	return error;
}

// The trust boundary: start, len and prot come from user space.
SYSCALL_DEFINE3(mprotect, unsigned long, start, size_t, len, unsigned long, prot)
{
	unsigned long vm_flags, nstart, end, tmp, reqprot;
	struct vm_area_struct *vma, *prev;
	int error = -EINVAL;
	const int grows = prot & (PROT_GROWS_DOWN | PROT_GROWS_UP);

	prot &= ~(unsigned long)(PROT_GROWS_DOWN | PROT_GROWS_UP);
	if (grows == (PROT_GROWS_DOWN | PROT_GROWS_UP))
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (!len)
		return 0;
	len = PAGE_ALIGN(len);
	end = start + len;
	if (end <= start)
		return -ENOMEM;
	if (prot & ~(unsigned long)(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_ATOMIC_OPS))
		return -EINVAL;

	reqprot = prot;
	if ((prot & PROT_READ) && (current->personality & 0x0400000))
		prot |= PROT_EXEC;
	vm_flags = prot & (PROT_READ | PROT_WRITE | PROT_EXEC);

	down_write(&current->mm->mmap_sem);
	vma = find_vma(current->mm, start);
	error = -ENOMEM;
	if (!vma)
		goto out;
	prev = vma->vm_prev;
	if (grows & PROT_GROWS_DOWN) {
		if (vma->vm_start >= end)
			goto out;
		start = vma->vm_start;
		error = -EINVAL;
		if (!(vma->vm_flags & VMF_GROWS_DOWN))
			goto out;
	} else {
		if (vma->vm_start > start)
			goto out;
		if (grows & PROT_GROWS_UP) {
			error = -EINVAL;
			goto out;
		}
	}
	if (start > vma->vm_start)
		prev = vma;
	(void)reqprot;

	for (nstart = start;;) {
		unsigned long newflags;

		newflags = vm_flags | (vma->vm_flags & ~(VMF_READ | VMF_WRITE | VMF_EXEC));
		// Each access bit needs its may bit, four places up.
		if ((newflags & ~(newflags >> 4)) & (VMF_READ | VMF_WRITE | VMF_EXEC)) {
			error = -EACCES;
			goto out;
		}
		tmp = vma->vm_end;
		if (tmp > end)
			tmp = end;
		error = mprotect_fixup(vma, &prev, nstart, tmp, newflags);
		if (error)
			goto out;
		nstart = tmp;
		if (nstart < prev->vm_end)
			nstart = prev->vm_end;
		if (nstart >= end)
			goto out;
		vma = prev->vm_next;
		if (!vma || vma->vm_start != nstart) {
			error = -ENOMEM;
			goto out;
		}
	}
out:
	up_write(&current->mm->mmap_sem);
	return error;
}
