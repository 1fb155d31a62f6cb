// Pinning user pages: the walk that finds (faulting in where needed) the pages behind a user
// range, the fast variant for the current address space, the population of locked or prefaulted
// ranges, and copies to and from another task's memory.
#include <norvo/mm.h>
#include <norvo/sched.h>
#include <norvo/highmem.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/oom.h>
#include <norvo/hugetlb.h>
#include <asm/pgtable.h>

static int check_vma_flags(struct vm_area_struct *vma, unsigned long gup_flags)
{
	unsigned long vm_flags = vma->vm_flags;

	if (vm_flags & (VMF_IO | VMF_PFN_MAP))
		return -EFAULT;
	if (gup_flags & FOLL_WRITE) {
		if (!(vm_flags & VMF_WRITE)) {
			if (!(gup_flags & FOLL_FORCE))
				return -EFAULT;
			// A forced write to a read-only private mapping breaks copy-on-write.
			if (!(vm_flags & VMF_MAY_WRITE))
				return -EFAULT;
		}
	} else if (!(vm_flags & VMF_READ)) {
		if (!(gup_flags & FOLL_FORCE))
			return -EFAULT;
		if (!(vm_flags & VMF_MAY_READ))
			return -EFAULT;
	}
	return 0;
}

static int faultin_page(struct vm_area_struct *vma, unsigned long address, unsigned int *flags)
{
	unsigned int fault_flags = 0;
	int ret;

	if (*flags & FOLL_WRITE)
		fault_flags |= FF_WRITE;
	ret = handle_mm_fault(vma->vm_mm, vma, address, fault_flags);
	if (ret & FR_ERROR) {
		if (ret & FR_OOM)
			return -ENOMEM;
		if (ret & (FR_HWPOISON | FR_HWPOISON_LARGE))
			return (*flags & FOLL_HWPOISON) ? -EHWPOISON : -EFAULT;
		if (ret & (FR_SIGBUS | FR_SIGSEGV))
			return -EFAULT;
		return -EFAULT;
	}
	if (current) {
		if (ret & FR_MAJOR)
			current->maj_flt++;
		else
			current->min_flt++;
	}
	// A copy-on-write broken for a forced write on a read-only mapping leaves the entry
	// read-only: take the page without asking for write again.
	if ((ret & FR_WRITE) && !(vma->vm_flags & VMF_WRITE))
		*flags &= ~FOLL_WRITE;
	return 0;
}

long __get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
		      unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
		      struct vm_area_struct **vmas, int *nonblocking)
{
	long i = 0;
	struct vm_area_struct *vma = NULL;

	(void)tsk;
	(void)nonblocking;
	if (!nr_pages)
		return 0;
	if (pages)
		gup_flags |= FOLL_GET;

	do {
		struct page *page;
		unsigned int foll_flags = gup_flags;

		if (!vma || start >= vma->vm_end) {
			vma = find_extend_vma(mm, start);
			if (!vma || check_vma_flags(vma, gup_flags))
				return i ? i : -EFAULT;
			// Huge-page entries are the huge-page code's to walk and fault.
			if (is_vm_hugetlb_page(vma)) {
				i = follow_hugetlb_page(mm, vma, pages, vmas, &start, &nr_pages, i,
							gup_flags);
				continue;
			}
		}
retry:
		// A task the OOM killer chose stops pinning and lets go of its memory.
		if (unlikely(test_tsk_thread_flag(current, THREAD_MEMDIE)))
			return i ? i : -ENOMEM;
		cond_resched();
		page = follow_page_mask(vma, start, foll_flags);
		if (!page) {
			int ret = faultin_page(vma, start, &foll_flags);

			if (ret)
				return i ? i : ret;
			goto retry;
		}
		if (pages)
			pages[i] = page;
		if (vmas)
			vmas[i] = vma;
		i++;
		start += PAGE_SIZE;
		nr_pages--;
	} while (nr_pages);
	return i;
}

long get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
		    unsigned long nr_pages, int write, int force, struct page **pages,
		    struct vm_area_struct **vmas)
{
	unsigned int flags = FOLL_TOUCH;

	if (write)
		flags |= FOLL_WRITE;
	if (force)
		flags |= FOLL_FORCE;
	return __get_user_pages(tsk, mm, start, nr_pages, flags, pages, vmas, NULL);
}

// The same for a caller that does not hold mmap_sem.
long get_user_pages_unlocked(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
			     unsigned long nr_pages, int write, int force, struct page **pages)
{
	long ret;

	down_read(&mm->mmap_sem);
	ret = get_user_pages(tsk, mm, start, nr_pages, write, force, pages, NULL);
	up_read(&mm->mmap_sem);
	return ret;
}

// The pages of a huge entry from `addr` to the end of its huge page (at most `max`): one
// reference on the head for the whole run. 0 when the entry does not allow the access.
static int gup_huge_pmd(pmd_t pmd, unsigned long addr, int max, int write, struct page **pages)
{
	unsigned long need = _PAGE_PRESENT | _PAGE_USER | (write ? _PAGE_RW : 0);
	struct page *head, *page;
	int nr = 0;

	if ((pmd_val(pmd) & need) != need || pmd_pfn(pmd) > highest_memmap_pfn)
		return 0;
	head = pfn_to_page(pmd_pfn(pmd));
	page = head + ((addr & ~PMD_MASK) >> PAGE_SHIFT);
	// Every reference to a tail is its head's (put_page gives it back there): the tails'
	// own counts are left alone.
	do {
		pages[nr++] = page++;
		addr += PAGE_SIZE;
	} while (nr < max && (addr & ~PMD_MASK));
	atomic_add(nr, &head->_count);
	SetPageReferenced(head);
	return nr;
}

// The lockless walk of the current address space: takes only pages whose entries allow the
// access, with interrupts off so that the tables cannot be freed under it.
int __get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages)
{
	struct mm_struct *mm = current->mm;
	unsigned long addr = start & PAGE_MASK, len = (unsigned long)nr_pages << PAGE_SHIFT;
	unsigned long flags;
	int nr = 0;

	if (!mm || len > TASK_SIZE || addr > TASK_SIZE - len)
		return 0;
	local_irq_save(flags);
	for (; nr < nr_pages; nr++, addr += PAGE_SIZE) {
		pmd_t *pmd = mm_find_pmd(mm, addr);
		pte_t *ptep, pte;
		struct page *page;

		if (!pmd || pmd_none(*pmd))
			break;
		// A not-present huge entry (a page on the move, or poisoned) is no table either:
		// the huge-page check refuses it, and the slow walk says why.
		if (pmd_huge(*pmd)) {
			// A huge page being split takes no new pins: they would not reach its
			// small pages.
			if (pmd_val(*pmd) & _PAGE_SPLITTING)
				break;
			int got = gup_huge_pmd(*pmd, addr, nr_pages - nr, write, pages + nr);

			if (!got)
				break;
			nr += got - 1;
			addr += (unsigned long)(got - 1) << PAGE_SHIFT;
			continue;
		}
		ptep = (pte_t *)kmap_atomic(pfn_to_page(pmd_pfn(*pmd))) + pte_index(addr);
		pte = *ptep;
		kunmap_atomic(ptep);
		if (!pte_present(pte) || pte_special(pte) || !(pte_val(pte) & _PAGE_USER) ||
		    (write && !pte_write(pte)) || pte_pfn(pte) > highest_memmap_pfn)
			break;
		page = pfn_to_page(pte_pfn(pte));
		get_page(page);
		pages[nr] = page;
	}
	local_irq_restore(flags);
	return nr;
}

int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages)
{
	struct mm_struct *mm = current->mm;
	int nr, ret;

	start &= PAGE_MASK;
	nr = __get_user_pages_fast(start, nr_pages, write, pages);
	if (nr == nr_pages)
		return nr;
	down_read(&mm->mmap_sem);
	ret = (int)get_user_pages(current, mm, start + ((unsigned long)nr << PAGE_SHIFT),
				  (unsigned long)(nr_pages - nr), write, 0, pages + nr, NULL);
	up_read(&mm->mmap_sem);
	if (ret < 0)
		return nr ? nr : ret;
	return nr + ret;
}

long populate_vma_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			     int *nonblocking)
{
	unsigned int gup_flags = FOLL_TOUCH | FOLL_MLOCK;

	// Private writable memory is written now so that the copy exists before it is needed.
	if ((vma->vm_flags & (VMF_WRITE | VMF_SHARED)) == VMF_WRITE)
		gup_flags |= FOLL_WRITE;
	if (vma->vm_flags & (VMF_READ | VMF_WRITE | VMF_EXEC))
		gup_flags |= FOLL_FORCE;
	return __get_user_pages(current, vma->vm_mm, start, (end - start) >> PAGE_SHIFT, gup_flags,
				NULL, NULL, nonblocking);
}

int __mm_populate(unsigned long start, unsigned long len, int ignore_errors)
{
	struct mm_struct *mm = current->mm;
	unsigned long end = start + len, nstart, nend;
	struct vm_area_struct *vma = NULL;
	long ret = 0;

	down_read(&mm->mmap_sem);
	for (nstart = start; nstart < end; nstart = nend) {
		vma = find_vma(mm, nstart);
		if (!vma || vma->vm_start >= end)
			break;
		nend = min(end, vma->vm_end);
		if (vma->vm_flags & (VMF_IO | VMF_PFN_MAP))
			continue;
		if (nstart < vma->vm_start)
			nstart = vma->vm_start;
		ret = populate_vma_page_range(vma, nstart, nend, NULL);
		if (ret < 0) {
			if (ignore_errors) {
				ret = 0;
				continue;
			}
			break;
		}
		nend = nstart + ((unsigned long)ret << PAGE_SHIFT);
		ret = 0;
	}
	up_read(&mm->mmap_sem);
	return (int)ret;
}

int __access_remote_vm(struct task_struct *tsk, struct mm_struct *mm, unsigned long addr,
		       void *buf, int len, int write)
{
	void *old_buf = buf;

	down_read(&mm->mmap_sem);
	while (len) {
		int bytes, offset;
		struct vm_area_struct *vma;
		struct page *page = NULL;
		long ret = get_user_pages(tsk, mm, addr, 1, write, 1, &page, &vma);
		void *maddr;

		// Memory without page descriptors is reached through the mapping's own access.
		if (ret <= 0) {
			vma = find_vma(mm, addr);
			if (!vma || vma->vm_start > addr)
				break;
			if (vma->vm_ops && vma->vm_ops->access)
				ret = vma->vm_ops->access(vma, addr, buf, len, write);
			if (ret <= 0)
				break;
			bytes = (int)ret;
		} else {
			bytes = len;
			offset = (int)(addr & (PAGE_SIZE - 1));
			if (bytes > (int)PAGE_SIZE - offset)
				bytes = (int)PAGE_SIZE - offset;
			maddr = kmap(page);
			if (write) {
				memcpy((char *)maddr + offset, buf, (size_t)bytes);
				SetPageDirty(page);
			} else {
				memcpy(buf, (char *)maddr + offset, (size_t)bytes);
			}
			kunmap(page);
			put_page(page);
		}
		len -= bytes;
		buf = (char *)buf + bytes;
		addr += (unsigned long)bytes;
	}
	up_read(&mm->mmap_sem);
	return (int)((char *)buf - (char *)old_buf);
}

int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, int write)
{
	struct mm_struct *mm;
	int ret;

	mm = get_task_mm(tsk);
	if (!mm)
		return 0;
	ret = __access_remote_vm(tsk, mm, addr, buf, len, write);
	mmput(mm);
	return ret;
}
