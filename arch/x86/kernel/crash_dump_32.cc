// Reading page frames of the kernel that crashed: any frame, high memory included, through an
// atomic mapping; user buffers go through a bounce page, since copying to user memory may sleep.
#include <norvo/crash_dump.h>
#include <norvo/highmem.h>
#include <norvo/gfp.h>
#include <norvo/string.h>
#include <norvo/uaccess.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <asm/highmem.h>
#include <asm/page.h>

static void *kdump_buf_page;

ssize_t copy_oldmem_page(unsigned long pfn, char *buf, size_t csize, unsigned long offset,
			 int userbuf)
{
	void *vaddr;

	if (!csize)
		return 0;
	vaddr = kmap_atomic_pfn(pfn);
	if (!userbuf) {
		memcpy(buf, (char *)vaddr + offset, csize);
		kunmap_atomic(vaddr);
		return (ssize_t)csize;
	}
	if (!kdump_buf_page) {
		kunmap_atomic(vaddr);
		pr_warn("Kdump: Kdump buffer page not allocated\n");
		return -EFAULT;
	}
	memcpy(kdump_buf_page, vaddr, PAGE_SIZE);
	kunmap_atomic(vaddr);
	if (copy_to_user((char __user *)buf, (char *)kdump_buf_page + offset, csize))
		return -EFAULT;
	return (ssize_t)csize;
}

static int __init kdump_buf_page_init(void)
{
	kdump_buf_page = (void *)get_zeroed_page(GFP_KERNEL);
	if (!kdump_buf_page) {
		pr_warn("Kdump: Failed to allocate kdump buffer page\n");
		return -ENOMEM;
	}
	return 0;
}
arch_initcall(kdump_buf_page_init);
