// msync: writes back the file pages behind shared mappings. Anonymous and private memory have
// nothing to write, so for them the call only checks the range.
#include <norvo/mm.h>
#include <norvo/mman.h>
#include <norvo/sched.h>
#include <norvo/syscalls.h>
#include <norvo/errno.h>
#include <norvo/fs.h>
#include <norvo/writeback.h>

// The trust boundary: start, len and flags come from user space.
SYSCALL_DEFINE3(msync, unsigned long, start, size_t, len, int, flags)
{
	unsigned long end;
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;
	int unmapped_error = 0;
	int error = -EINVAL;
	struct file *file;
	loff_t fstart, fend;

	if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC))
		goto out;
	if (start & ~PAGE_MASK)
		goto out;
	if ((flags & MS_ASYNC) && (flags & MS_SYNC))
		goto out;
	error = -ENOMEM;
	// A non-zero length that rounds up past the end of the address space is refused.
	end = PAGE_ALIGN(len);
	if (len && !end)
		goto out;
	end += start;
	if (end < start)
		goto out;
	error = 0;
	if (end == start)
		goto out;

	down_read(&mm->mmap_sem);
	vma = find_vma(mm, start);
	for (;;) {
		error = -ENOMEM;
		if (!vma)
			goto out_unlock;
		if (start < vma->vm_start) {
			start = vma->vm_start;
			if (start >= end)
				goto out_unlock;
			unmapped_error = -ENOMEM;
		}
		if ((flags & MS_INVALIDATE) && (vma->vm_flags & VMF_LOCKED)) {
			error = -EBUSY;
			goto out_unlock;
		}
		file = vma->vm_file;
		// The byte range of the file is computed in 64 bits: files may exceed 4 GiB.
		fstart = ((loff_t)vma->vm_pgoff << PAGE_SHIFT) + (loff_t)(start - vma->vm_start);
		fend = fstart + (loff_t)(min(end, vma->vm_end) - start) - 1;
		start = vma->vm_end;
		if ((flags & MS_SYNC) && file && (vma->vm_flags & VMF_SHARED)) {
			get_file(file);
			up_read(&mm->mmap_sem);
			error = vfs_fsync_range(file, fstart, fend, 1);
			fput(file);
			if (error || start >= end)
				goto out;
			down_read(&mm->mmap_sem);
			vma = find_vma(mm, start);
		} else {
			error = 0;
			if (start >= end)
				goto out_unlock;
			vma = vma->vm_next;
		}
	}
out_unlock:
	up_read(&mm->mmap_sem);
out:
	return error ? error : unmapped_error;
}
