// The residency query: one byte per page, 1 when the page is in memory. Anonymous memory never
// mapped reads 0; the zero page and every present entry read 1.
#include <norvo/mm.h>
#include <norvo/sched.h>
#include <norvo/syscalls.h>
#include <norvo/errno.h>
#include <norvo/highmem.h>
#include <norvo/uaccess.h>
#include <asm/uaccess.h>

static long do_mincore(unsigned long addr, unsigned long pages, unsigned char *vec)
{
	struct vm_area_struct *vma = find_vma(current->mm, addr);
	unsigned long end, nr;

	if (!vma || addr < vma->vm_start)
		return -ENOMEM;
	end = min(vma->vm_end, addr + (pages << PAGE_SHIFT));
	nr = (end - addr) >> PAGE_SHIFT;
	for (unsigned long i = 0; i < nr; i++) {
		struct page *page = follow_page_mask(vma, addr + (i << PAGE_SHIFT), 0);

		vec[i] = page ? 1 : 0;
	}
	return (long)nr;
}

// The trust boundary: start, len and vec come from user space and are checked here once.
SYSCALL_DEFINE3(mincore, unsigned long, start, size_t, len, unsigned char __user *, vec)
{
	long retval;
	unsigned long pages;
	unsigned char *tmp;

	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (!access_ok(VERIFY_READ, (void __user *)start, len))
		return -ENOMEM;
	pages = len >> PAGE_SHIFT;
	pages += (len & ~PAGE_MASK) != 0;
	if (!access_ok(VERIFY_WRITE, vec, pages))
		return -EFAULT;

	tmp = (unsigned char *)__get_free_page(GFP_USER);
	if (!tmp)
		return -EAGAIN;

	retval = 0;
	while (pages) {
		down_read(&current->mm->mmap_sem);
		retval = do_mincore(start, min(pages, PAGE_SIZE), tmp);
		up_read(&current->mm->mmap_sem);
		if (retval <= 0)
			break;
		if (copy_to_user(vec, tmp, (unsigned long)retval)) {
			retval = -EFAULT;
			break;
		}
		pages -= (unsigned long)retval;
		vec += retval;
		start += (unsigned long)retval << PAGE_SHIFT;
		retval = 0;
	}
	free_page((unsigned long)tmp);
	return retval;
}
