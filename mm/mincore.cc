// The residency query: one byte per page, 1 when the page is in memory. Anonymous memory never
// mapped reads 0; the zero page and every present entry read 1, and so does a swapped-out page
// whose data is in the swap cache (read ahead, or not yet dropped after its write) and a page
// under migration.
#include <norvo/mm.h>
#include <norvo/swap.h>
#include <norvo/swapops.h>
#include <norvo/pagemap.h>
#include <norvo/highmem.h>
#include "internal.h"
#include <norvo/sched.h>
#include <norvo/syscalls.h>
#include <norvo/errno.h>
#include <norvo/highmem.h>
#include <norvo/uaccess.h>
#include <asm/uaccess.h>

// A page with no present entry: its swap or migration entry tells.
static unsigned char mincore_swapped(struct vm_area_struct *vma, unsigned long addr)
{
	struct page *page;
	swp_entry_t entry;
	unsigned char in = 0;
	pte_t pte;

	if (!read_user_pte(vma->vm_mm, addr, &pte))
		return 0;
	if (!is_swap_pte(pte))
		return 0;
	if (is_migration_pte(pte))
		return 1;
	entry = pte_to_swp_entry(pte);
	if (swp_type(entry) >= MAX_SWAPFILES)
		return 0;
	page = find_get_page(swap_address_space(entry), entry.val);
	if (page) {
		in = PageUptodate(page) ? 1 : 0;
		put_page(page);
	}
	return in;
}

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

		vec[i] = page ? 1 : mincore_swapped(vma, addr + (i << PAGE_SHIFT));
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
