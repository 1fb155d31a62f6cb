// Copies between the caller's buffers and another process's memory: the target's pages are
// pinned a batch at a time and copied through the kernel's view of each page, so the target
// need not be stopped and its protections are those of an ordinary access (nothing is forced).
#include <norvo/mm.h>
#include <norvo/sched.h>
#include <norvo/ptrace.h>
#include <norvo/pagemap.h>
#include <norvo/writeback.h>
#include <norvo/slab.h>
#include <norvo/uio.h>
#include <norvo/fs.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/rcupdate.h>
#include <norvo/syscalls.h>

// Serves two system calls that move data directly between address spaces, one reading from the
// target and one writing to it. Both enter process_vm_rw, which checks the two vectors and wraps
// the local one in an iov_iter. process_vm_rw_core then finds the target and walks the remote
// vector, handing each element to process_vm_rw_single_vec for pinning and process_vm_rw_pages for
// copying. The iterator is the shared state: each copy advances it, and what it has left decides
// both when the loops stop and how many bytes are reported.
#define PVM_MAX_KMALLOC_PAGES (PAGE_SIZE * 2)
#define PVM_MAX_PP_ARRAY_COUNT 16

static int process_vm_rw_pages(struct page **pages, unsigned long offset, size_t len,
			       struct iov_iter *iter, int vm_write)
{
	while (len && iov_iter_count(iter)) {
		struct page *page = *pages++;
		size_t copy = PAGE_SIZE - offset;
		size_t copied;

		if (copy > len)
			copy = len;
		if (vm_write) {
			copied = copy_page_from_iter(page, offset, copy, iter);
			// The copy bypasses the target's own mapping, so the page is marked dirty here, while
			// still pinned, or reclaim could drop the new data.
			set_page_dirty_lock(page);
		} else {
			copied = copy_page_to_iter(page, offset, copy, iter);
		}
		len -= copied;
		// A short copy is a fault only if local space remains; otherwise the local vector simply
		// ran out and the loop ends with 0.
		if (copied < copy && iov_iter_count(iter))
			return -EFAULT;
		offset = 0;
	}
	return 0;
}

static int process_vm_rw_single_vec(unsigned long addr, unsigned long len, struct iov_iter *iter,
				    struct page **process_pages, struct mm_struct *mm,
				    struct task_struct *task, int vm_write)
{
	unsigned long pa = addr & PAGE_MASK;
	unsigned long start_offset = addr - pa;
	unsigned long nr_pages;
	unsigned long max_pages_per_loop = PVM_MAX_KMALLOC_PAGES / sizeof(struct page *);
	int rc = 0;

	if (len == 0)
		return 0;
	// Counts pages touched, not len / PAGE_SIZE: with 4 KiB pages, addr 0x1ff0 and len 0x20 give 2
	// - 1 + 1 = 2, copied as 16 bytes from each page.
	nr_pages = (addr + len - 1) / PAGE_SIZE - addr / PAGE_SIZE + 1;

	while (!rc && nr_pages && iov_iter_count(iter)) {
		unsigned long pages = min(nr_pages, max_pages_per_loop);
		long pinned = get_user_pages_unlocked(task, mm, pa, pages, vm_write, 0,
						      process_pages);
		size_t bytes;

		// Fewer pages than asked may be pinned; those are copied first, and the next pass retries
		// from the first one left out.
		if (pinned <= 0)
			return -EFAULT;
		bytes = (size_t)pinned * PAGE_SIZE - start_offset;
		if (bytes > len)
			bytes = len;
		rc = process_vm_rw_pages(process_pages, start_offset, bytes, iter, vm_write);
		// Subtracts the full batch even after a short copy, since then either rc or the empty
		// iterator ends the loop.
		len -= bytes;
		start_offset = 0;
		nr_pages -= (unsigned long)pinned;
		pa += (unsigned long)pinned * PAGE_SIZE;
		// Runs after a failed copy too, so no pin outlives its batch.
		while (pinned)
			put_page(process_pages[--pinned]);
	}
	return rc;
}

static ssize_t process_vm_rw_core(pid_t pid, struct iov_iter *iter, const struct iovec *rvec,
				  unsigned long riovcnt, int vm_write)
{
	struct page *pp_stack[PVM_MAX_PP_ARRAY_COUNT];
	struct page **process_pages = pp_stack;
	struct mm_struct *mm;
	struct task_struct *task;
	unsigned long nr_pages = 0;
	size_t total_len = iov_iter_count(iter);
	ssize_t rc = 0;

	// The largest page span of any remote element sizes the array of pinned pages.
	for (unsigned long i = 0; i < riovcnt; i++) {
		unsigned long base = (unsigned long)rvec[i].iov_base;
		unsigned long len = rvec[i].iov_len;

		if (len > 0) {
			// May count one page too many when the range ends on a page boundary, but never too
			// few, so a batch always fits the array.
			unsigned long span = (base + len) / PAGE_SIZE - base / PAGE_SIZE + 1;

			if (span > nr_pages)
				nr_pages = span;
		}
	}
	if (nr_pages == 0)
		return 0;
	if (nr_pages > PVM_MAX_PP_ARRAY_COUNT) {
		process_pages = (struct page **)kmalloc(
			min(PVM_MAX_KMALLOC_PAGES, sizeof(struct page *) * nr_pages), GFP_KERNEL);
		if (!process_pages)
			return -ENOMEM;
	}

	rcu_read_lock();
	task = find_task_by_vpid(pid);
	// The reference must be taken before rcu_read_unlock, after which the task could be freed.
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	if (!task) {
		rc = -ESRCH;
		goto free_proc_pages;
	}

	mm = mm_access(task, PTMODE_ATTACH);
	if (!mm || IS_ERR(mm)) {
		rc = !mm ? -ESRCH : PTR_ERR(mm);
		// A process the caller may not trace is refused as a permission matter.
		if (rc == -EACCES)
			rc = -EPERM;
		goto put_task_struct;
	}

	for (unsigned long i = 0; i < riovcnt && iov_iter_count(iter) && !rc; i++)
		rc = process_vm_rw_single_vec((unsigned long)rvec[i].iov_base, rvec[i].iov_len, iter,
					      process_pages, mm, task, vm_write);

	// Bytes copied count even when a later element failed.
	total_len -= iov_iter_count(iter);
	// An error is returned only when nothing was copied.
	if (total_len)
		rc = (ssize_t)total_len;

	mmput(mm);
put_task_struct:
	put_task_struct(task);
free_proc_pages:
	if (process_pages != pp_stack)
		kfree(process_pages);
	return rc;
}

static ssize_t process_vm_rw(pid_t pid, const struct iovec __user *lvec, unsigned long liovcnt,
			     const struct iovec __user *rvec, unsigned long riovcnt,
			     unsigned long flags, int vm_write)
{
	struct iovec iovstack_l[UIO_FASTIOV];
	struct iovec iovstack_r[UIO_FASTIOV];
	struct iovec *iov_l = iovstack_l;
	struct iovec *iov_r = iovstack_r;
	struct iov_iter iter;
	ssize_t rc;
	int dir = vm_write ? WRITE : READ;

	if (flags != 0)
		return -EINVAL;

	rc = rw_copy_check_uvector(dir, lvec, liovcnt, UIO_FASTIOV, iovstack_l, &iov_l);
	// A local vector of zero total length returns 0 here, before the pid is looked up.
	if (rc <= 0)
		goto free_iovecs;
	iov_iter_init(&iter, dir, iov_l, liovcnt, (size_t)rc);

	// The remote addresses belong to the other process: checked as addresses only.
	rc = rw_copy_check_uvector(CHECK_IOVEC_ONLY, rvec, riovcnt, UIO_FASTIOV, iovstack_r,
				   &iov_r);
	if (rc <= 0)
		goto free_iovecs;

	rc = process_vm_rw_core(pid, &iter, iov_r, riovcnt, vm_write);

free_iovecs:
	if (iov_r != iovstack_r)
		kfree(iov_r);
	if (iov_l != iovstack_l)
		kfree(iov_l);
	return rc;
}

SYSCALL_DEFINE6(process_vm_readv, pid_t, pid, const struct iovec __user *, lvec, unsigned long,
		liovcnt, const struct iovec __user *, rvec, unsigned long, riovcnt, unsigned long,
		flags)
{
	return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, 0);
}

SYSCALL_DEFINE6(process_vm_writev, pid_t, pid, const struct iovec __user *, lvec, unsigned long,
		liovcnt, const struct iovec __user *, rvec, unsigned long, riovcnt, unsigned long,
		flags)
{
	return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, 1);
}
