// Memory locking: locked VMAs carry VMF_LOCKED, their pages are marked mlocked (PG_mlocked,
// counted in NR_MLOCK) and kept on the unevictable list, and locked_vm stays within the
// memory-lock limit. mlock/munlock change flags and counts under mmap_sem held for writing; the
// pages are faulted in after it is released.
#include <norvo/mm.h>
#include <norvo/mman.h>
#include <norvo/swap.h>
#include <norvo/sched.h>
#include <norvo/syscalls.h>
#include <norvo/errno.h>
#include <norvo/vmstat.h>
#include <norvo/highmem.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/resource.h>
#include <norvo/sched/signal.h>
#include <norvo/spinlock.h>

// Protects every user's locked_shm.
static DEFINE_SPINLOCK(shmlock_user_lock);

void mlock_vma_page(struct page *page)
{
	// The test-and-set lets a single caller account for the page. A second call on a marked page
	// changes no count and moves nothing, so NR_MLOCK rises by one per page however many mappings
	// lock it.
	if (!TestSetPageMlocked(page)) {
		mod_zone_page_state(page_zone(page), NR_MLOCK, 1);
		count_vm_event(UNEVICTABLE_PGMLOCKED);
		lru_move_page(page, true);
	}
}

unsigned int munlock_vma_page(struct page *page)
{
	if (TestClearPageMlocked(page)) {
		mod_zone_page_state(page_zone(page), NR_MLOCK, -1);
		count_vm_event(UNEVICTABLE_PGMUNLOCKED);
		lru_move_page(page, false);
	}
	return 0;
}

void clear_page_mlock(struct page *page)
{
	// Uses the same test-and-clear as munlock_vma_page, so whichever runs first takes the page out
	// of NR_MLOCK and the other finds nothing to do. The two differ in the event they count.
	if (!TestClearPageMlocked(page))
		return;
	mod_zone_page_state(page_zone(page), NR_MLOCK, -1);
	count_vm_event(UNEVICTABLE_PGCLEARED);
	lru_move_page(page, false);
}

void munlock_vma_pages_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	vma->vm_flags &= ~VMF_LOCKED;
	for (; start < end; start += PAGE_SIZE) {
		struct page *page = follow_page_mask(vma, start, FOLL_GET | FOLL_DUMP);

		if (page) {
			munlock_vma_page(page);
			put_page(page);
		}
		// The range can be a whole VMA of many pages, so the loop offers to yield after each one.
		cond_resched();
	}
}

// Applies newflags to [start, end), which must lie inside vma, by merging with a neighbour or
// splitting vma to fit. On return *prev is the VMA that now covers the range, or vma itself when
// nothing changed or a split failed. Callers must continue from *prev, because a merge can free
// vma.
int mlock_fixup(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
		unsigned long end, unsigned long newflags)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long pgoff;
	long nr_pages;
	int ret = 0;
	int lock = !!(newflags & VMF_LOCKED);

	if (newflags == vma->vm_flags || (vma->vm_flags & VMF_SPECIAL) ||
	    (vma->vm_flags & VMF_HUGETLB))
		goto out;

	// The offset in pages that start corresponds to: with vm_pgoff 5 and start three pages into
	// the VMA it is 8. A merge needs it to tell whether the neighbours' offsets run on.
	pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
	*prev = vma_merge(mm, *prev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff, NULL);
	if (*prev) {
		vma = *prev;
		goto success;
	}
	// Here the new VMA takes the part below start, and in the next split the part above end, so
	// vma keeps meaning exactly the range to change.
	if (start != vma->vm_start) {
		ret = split_vma(mm, vma, start, 1);
		if (ret)
			goto out;
	}
	if (end != vma->vm_end) {
		ret = split_vma(mm, vma, end, 0);
		if (ret)
			goto out;
	}

success:
	nr_pages = (long)((end - start) >> PAGE_SHIFT);
	if (!lock)
		nr_pages = -nr_pages;
	mm->locked_vm += nr_pages;

	// The pages are marked when the caller faults them in; unlocking unmarks them now.
	if (lock)
		vma->vm_flags = newflags;
	else
		munlock_vma_pages_range(vma, start, end);
out:
	*prev = vma;
	return ret;
}

static int do_mlock(unsigned long start, size_t len, int on)
{
	unsigned long nstart, end, tmp;
	struct vm_area_struct *vma, *prev;
	int error;

	end = start + len;
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;
	vma = find_vma(current->mm, start);
	if (!vma || vma->vm_start > start)
		return -ENOMEM;

	// prev must be the VMA just below the range. When start falls inside vma, that is the part of
	// vma that stays below start after the split.
	prev = vma->vm_prev;
	if (start > vma->vm_start)
		prev = vma;

	for (nstart = start;;) {
		unsigned long newflags = vma->vm_flags & ~VMF_LOCKED;

		if (on)
			newflags |= VMF_LOCKED;
		tmp = vma->vm_end;
		if (tmp > end)
			tmp = end;
		error = mlock_fixup(vma, &prev, nstart, tmp, newflags);
		if (error)
			break;
		nstart = tmp;
		// A merge can reach past tmp into a following VMA that already has these flags, so the
		// walk resumes at the merged end.
		if (nstart < prev->vm_end)
			nstart = prev->vm_end;
		if (nstart >= end)
			break;
		vma = prev->vm_next;
		// A hole in the range ends the walk with -ENOMEM; the VMAs before it keep their new flags.
		if (!vma || vma->vm_start != nstart) {
			error = -ENOMEM;
			break;
		}
	}
	return error;
}

// A length that rounds past the end of the address space is refused rather than wrapping to a
// small range that would report success.
static int mlock_range(unsigned long *start, size_t *len)
{
	unsigned long s = *start & PAGE_MASK;
	// The offset of start within its page is added before rounding. With 4 KiB pages, start 0x1ffc
	// and length 8 become 0x1000 and 0x2000, covering both pages touched.
	unsigned long l = PAGE_ALIGN(*len + (*start & ~PAGE_MASK));

	if (*len && (l < *len || !l || s + l < s))
		return -ENOMEM;
	*start = s;
	*len = l;
	return 0;
}

SYSCALL_DEFINE2(mlock, unsigned long, start, size_t, len)
{
	unsigned long locked;
	int error;

	if (!can_do_mlock())
		return -EPERM;
	lru_add_drain_all();
	error = mlock_range(&start, &len);
	if (error)
		return error;
	locked = len >> PAGE_SHIFT;

	down_write(&current->mm->mmap_sem);
	locked += current->mm->locked_vm;
	if (mlock_limit_exceeded(locked))
		error = -ENOMEM;
	else
		error = do_mlock(start, len, 1);
	up_write(&current->mm->mmap_sem);
	if (error)
		return error;

	error = __mm_populate(start, len, 0);
	// Populate's errors are translated for the system call. The -EFAULT case returns first, so its
	// -ENOMEM is not turned into -EAGAIN by the next test.
	if (error == -EFAULT)
		return -ENOMEM;
	if (error == -ENOMEM)
		return -EAGAIN;
	return error;
}

SYSCALL_DEFINE2(munlock, unsigned long, start, size_t, len)
{
	int ret = mlock_range(&start, &len);

	if (ret)
		return ret;
	down_write(&current->mm->mmap_sem);
	ret = do_mlock(start, len, 0);
	up_write(&current->mm->mmap_sem);
	return ret;
}

static int do_mlockall(int flags)
{
	struct vm_area_struct *vma, *prev = NULL;

	// def_flags is rewritten on each call, so MCL_CURRENT alone, or munlockall's 0, also ends an
	// earlier MCL_FUTURE.
	if (flags & MCL_FUTURE)
		current->mm->def_flags |= VMF_LOCKED;
	else
		current->mm->def_flags &= ~VMF_LOCKED;
	if (flags == MCL_FUTURE)
		return 0;

	for (vma = current->mm->mmap; vma; vma = prev->vm_next) {
		unsigned long newflags = vma->vm_flags & ~VMF_LOCKED;

		if (flags & MCL_CURRENT)
			newflags |= VMF_LOCKED;
		// The whole VMA is passed, so no split is needed and there is no split error to report.
		// The loop steps from prev because vma may have been merged away.
		mlock_fixup(vma, &prev, vma->vm_start, vma->vm_end, newflags);
		cond_resched();
	}
	return 0;
}

SYSCALL_DEFINE1(mlockall, int, flags)
{
	int ret;

	if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE)))
		return -EINVAL;
	if (!can_do_mlock())
		return -EPERM;
	if (flags & MCL_CURRENT)
		lru_add_drain_all();
	ret = -ENOMEM;
	down_write(&current->mm->mmap_sem);
	if (!(flags & MCL_CURRENT) || !mlock_limit_exceeded(current->mm->total_vm))
		ret = do_mlockall(flags);
	up_write(&current->mm->mmap_sem);
	if (!ret && (flags & MCL_CURRENT))
		__mm_populate(0, TASK_SIZE, 1);
	return ret;
}

SYSCALL_DEFINE0(munlockall)
{
	int ret;

	down_write(&current->mm->mmap_sem);
	ret = do_mlockall(0);
	up_write(&current->mm->mmap_sem);
	return ret;
}

// ---- Shared memory locked per user ----

int user_shm_lock(size_t size, struct user_struct *user)
{
	unsigned long lock_limit, locked;
	int allowed = 0;

	// Rounds up to whole pages: with 4 KiB pages, 5000 bytes count as 2. user_shm_unlock repeats
	// the sum, so it must get the same size.
	locked = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	lock_limit = rlimit(RLIMIT_MEMLOCK);
	// Infinity is tested before the shift to pages, which would change the value.
	if (lock_limit == RLIM_INFINITY)
		allowed = 1;
	lock_limit >>= PAGE_SHIFT;
	spin_lock(&shmlock_user_lock);
	if (!allowed && locked + user->locked_shm > lock_limit && !capable(CAP_IPC_LOCK))
		goto out;
	// The reference keeps the user alive while its locked_shm is charged; user_shm_unlock drops
	// it.
	get_uid(user);
	user->locked_shm += locked;
	allowed = 1;
out:
	spin_unlock(&shmlock_user_lock);
	return allowed;
}

void user_shm_unlock(size_t size, struct user_struct *user)
{
	spin_lock(&shmlock_user_lock);
	user->locked_shm -= (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	spin_unlock(&shmlock_user_lock);
	// Dropped after the last use of user, since this may be the reference that frees it.
	free_uid(user);
}
