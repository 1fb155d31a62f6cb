// mremap: shrinking, growing in place, or moving a mapping with its page-table entries. Runs
// under mmap_sem held for writing; the grown part of a locked mapping is faulted in afterwards.
#include <norvo/mm.h>
#include <norvo/ksm.h>
#include <norvo/mman.h>
#include <norvo/sched.h>
#include <norvo/syscalls.h>
#include <norvo/errno.h>
#include <norvo/err.h>

static unsigned long move_vma(struct vm_area_struct *vma, unsigned long old_addr,
			      unsigned long old_len, unsigned long new_len, unsigned long new_addr,
			      bool *locked)
{
	struct mm_struct *mm = vma->vm_mm;
	struct vm_area_struct *new_vma;
	unsigned long vm_flags = vma->vm_flags;
	unsigned long new_pgoff, moved_len, excess = 0, hiwater_vm;
	int split = 0;
	bool need_rmap_locks;

	if (mm->map_count >= sysctl_max_map_count - 3)
		return -ENOMEM;
	// Merged pages are found again by the address they were merged at: the moved range gets
	// its own copies first. Only the advice's unsharing is wanted; the area stays mergeable.
	{
		unsigned long flags = vma->vm_flags;
		int err = ksm_madvise(vma, old_addr, old_addr + old_len, MEMADV_UNMERGEABLE, &flags);

		if (err)
			return (unsigned long)err;
	}

	new_pgoff = vma->vm_pgoff + ((old_addr - vma->vm_start) >> PAGE_SHIFT);
	new_vma = copy_vma(&vma, new_addr, new_len, new_pgoff, &need_rmap_locks);
	if (!new_vma)
		return -ENOMEM;

	moved_len = move_page_tables(vma, old_addr, new_vma, new_addr, old_len, need_rmap_locks);
	if (moved_len < old_len) {
		// Put back what moved and drop the new range instead of the old one.
		move_page_tables(new_vma, new_addr, vma, old_addr, moved_len, true);
		vma = new_vma;
		old_len = new_len;
		old_addr = new_addr;
		new_addr = -ENOMEM;
	}

	// The charge moves with the pages: the old range must not give it back.
	if (vm_flags & VMF_ACCOUNT) {
		vma->vm_flags &= ~VMF_ACCOUNT;
		excess = vma->vm_end - vma->vm_start - old_len;
		if (old_addr > vma->vm_start && old_addr + old_len < vma->vm_end)
			split = 1;
	}

	hiwater_vm = mm->hiwater_vm;
	vm_stat_account(mm, vma->vm_flags, vma->vm_file, (long)(new_len >> PAGE_SHIFT));
	if (do_munmap(mm, old_addr, old_len) < 0) {
		vm_unacct_memory((long)(excess >> PAGE_SHIFT));
		excess = 0;
	}
	mm->hiwater_vm = hiwater_vm;

	if (excess) {
		vma->vm_flags |= VMF_ACCOUNT;
		if (split)
			vma->vm_next->vm_flags |= VMF_ACCOUNT;
	}
	if (vm_flags & VMF_LOCKED) {
		mm->locked_vm += new_len >> PAGE_SHIFT;
		*locked = true;
	}
	return new_addr;
}

static struct vm_area_struct *vma_to_resize(unsigned long addr, unsigned long old_len,
					    unsigned long new_len, unsigned long *p)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma = find_vma(mm, addr);

	if (!vma || vma->vm_start > addr)
		return (struct vm_area_struct *)ERR_PTR(-EFAULT);
	if (vma->vm_flags & VMF_HUGETLB)
		return (struct vm_area_struct *)ERR_PTR(-EINVAL);
	if (old_len > vma->vm_end - addr)
		return (struct vm_area_struct *)ERR_PTR(-EFAULT);

	if (new_len > old_len) {
		unsigned long pgoff;

		if (vma->vm_flags & (VMF_DONT_EXPAND | VMF_PFN_MAP))
			return (struct vm_area_struct *)ERR_PTR(-EFAULT);
		pgoff = (addr - vma->vm_start) >> PAGE_SHIFT;
		pgoff += vma->vm_pgoff;
		if (pgoff + (new_len >> PAGE_SHIFT) < pgoff)
			return (struct vm_area_struct *)ERR_PTR(-EINVAL);
	}
	if ((vma->vm_flags & VMF_LOCKED) &&
	    mlock_limit_exceeded(mm->locked_vm + ((new_len - old_len) >> PAGE_SHIFT)))
		return (struct vm_area_struct *)ERR_PTR(-EAGAIN);
	if (!may_expand_vm(mm, (new_len - old_len) >> PAGE_SHIFT))
		return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
	if (vma->vm_flags & VMF_ACCOUNT) {
		unsigned long charged = (new_len - old_len) >> PAGE_SHIFT;
		if (security_vm_enough_memory_mm(mm, (long)charged))
			return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
		*p = charged;
	}
	return vma;
}

static unsigned long mremap_to(unsigned long addr, unsigned long old_len, unsigned long new_addr,
			       unsigned long new_len, bool *locked)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;
	unsigned long ret = -EINVAL;
	unsigned long charged = 0;
	unsigned long map_flags;

	if (new_addr & ~PAGE_MASK)
		goto out;
	if (new_len > TASK_SIZE || new_addr > TASK_SIZE - new_len)
		goto out;
	if (addr + old_len > new_addr && new_addr + new_len > addr)
		goto out;

	ret = do_munmap(mm, new_addr, new_len);
	if (ret)
		goto out;
	if (old_len >= new_len) {
		ret = do_munmap(mm, addr + new_len, old_len - new_len);
		if (ret && old_len != new_len)
			goto out;
		old_len = new_len;
	}

	vma = vma_to_resize(addr, old_len, new_len, &charged);
	if (IS_ERR(vma)) {
		ret = PTR_ERR(vma);
		goto out;
	}
	map_flags = MAP_FIXED;
	if (vma->vm_flags & VMF_MAY_SHARE)
		map_flags |= MAP_SHARED;
	ret = get_unmapped_area(vma->vm_file, new_addr, new_len,
				vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT), map_flags);
	if (ret & ~PAGE_MASK)
		goto out1;
	ret = move_vma(vma, addr, old_len, new_len, new_addr, locked);
	if (!(ret & ~PAGE_MASK))
		goto out;
out1:
	vm_unacct_memory((long)charged);
out:
	return ret;
}

static int vma_expandable(struct vm_area_struct *vma, unsigned long delta)
{
	unsigned long end = vma->vm_end + delta;

	if (end < vma->vm_end)
		return 0;
	if (vma->vm_next && vma->vm_next->vm_start < end)
		return 0;
	if (get_unmapped_area(NULL, vma->vm_start, end - vma->vm_start, 0, MAP_FIXED) & ~PAGE_MASK)
		return 0;
	return 1;
}

// The trust boundary: every argument comes from user space.
SYSCALL_DEFINE5(mremap, unsigned long, addr, unsigned long, old_len, unsigned long, new_len,
		unsigned long, flags, unsigned long, new_addr)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;
	unsigned long ret = -EINVAL;
	unsigned long charged = 0;
	bool locked = false;

	if (flags & ~(REMAP_MAY_MOVE | REMAP_FIXED_ADDR))
		return ret;
	if ((flags & REMAP_FIXED_ADDR) && !(flags & REMAP_MAY_MOVE))
		return ret;
	if (addr & ~PAGE_MASK)
		return ret;

	old_len = PAGE_ALIGN(old_len);
	new_len = PAGE_ALIGN(new_len);
	if (!new_len)
		return ret;

	down_write(&mm->mmap_sem);

	// An old length of 0 duplicates a shared mapping; on a private one it would only drop the
	// mapping's charge, so it is refused.
	if (!old_len) {
		vma = find_vma(mm, addr);
		if (!vma || vma->vm_start > addr || !(vma->vm_flags & VMF_MAY_SHARE)) {
			ret = -EINVAL;
			goto out;
		}
	}

	if (flags & REMAP_FIXED_ADDR) {
		ret = mremap_to(addr, old_len, new_addr, new_len, &locked);
		goto out;
	}

	if (old_len >= new_len) {
		ret = do_munmap(mm, addr + new_len, old_len - new_len);
		if (ret && old_len != new_len)
			goto out;
		ret = addr;
		goto out;
	}

	vma = vma_to_resize(addr, old_len, new_len, &charged);
	if (IS_ERR(vma)) {
		ret = PTR_ERR(vma);
		goto out;
	}

	if (old_len == vma->vm_end - addr) {
		if (vma_expandable(vma, new_len - old_len)) {
			long pages = (long)((new_len - old_len) >> PAGE_SHIFT);

			if (vma_adjust(vma, vma->vm_start, addr + new_len, vma->vm_pgoff, NULL)) {
				ret = -ENOMEM;
				goto out;
			}
			vm_stat_account(mm, vma->vm_flags, vma->vm_file, pages);
			if (vma->vm_flags & VMF_LOCKED) {
				mm->locked_vm += (unsigned long)pages;
				locked = true;
				new_addr = addr;
			}
			ret = addr;
			goto out;
		}
	}

	ret = -ENOMEM;
	if (flags & REMAP_MAY_MOVE) {
		unsigned long map_flags = 0;

		if (vma->vm_flags & VMF_MAY_SHARE)
			map_flags |= MAP_SHARED;
		new_addr = get_unmapped_area(vma->vm_file, 0, new_len,
					     vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT),
					     map_flags);
		if (new_addr & ~PAGE_MASK) {
			ret = new_addr;
			goto out;
		}
		ret = move_vma(vma, addr, old_len, new_len, new_addr, &locked);
	}
out:
	if (ret & ~PAGE_MASK) {
		vm_unacct_memory((long)charged);
		locked = false;
	}
	up_write(&mm->mmap_sem);
	if (locked && new_len > old_len)
		__mm_populate(ret + old_len, new_len - old_len, 1);
	return (long)ret;
}
