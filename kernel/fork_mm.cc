// The address-space life cycle: creation (mm_alloc), the copy made at fork (dup_mm), sharing,
// borrowing by kernel threads (use_mm), and release (mmput drops the users and tears the
// mappings down; mmdrop drops the record).
//
// mm_users and mm_count are atomic; tsk->mm changes only under the task lock. dup_mmap holds
// both mmap_sems for writing, the old one first.
#include <norvo/memcontrol.h>
#include <norvo/aio.h>
#include <asm/mmu_context.h>
#include <norvo/sched.h>
#include <norvo/mm.h>
#include <norvo/ksm.h>
#include <norvo/rmap.h>
#include <norvo/swap.h>
#include <norvo/fs.h>
#include <norvo/vmacache.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/bug.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/oom.h>
#include <norvo/ptrace.h>
#include <norvo/err.h>
#include <norvo/fs.h>
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include <asm/processor.h>
#include <asm/ldt.h>
#include <norvo/mmu_notifier.h>
#include <norvo/huge_mm.h>
#include <norvo/hugetlb.h>
#include <asm/elf.h>
#include <asm/ptrace.h>

struct kmem_cache *vm_area_cachep;
struct kmem_cache *mm_cachep;

// The mapping records' caches and the commit counter exist before the first address space.
static int __init mm_records_init(void)
{
	mm_cachep = kmem_cache_create("mm_struct", sizeof(struct mm_struct), 64, SLAB_PANIC, NULL);
	vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(struct vm_area_struct), 0,
					   SLAB_PANIC, NULL);
	anon_vma_init();
	mmap_init();
	return 0;
}
pure_initcall(mm_records_init);

#define MMF_DUMP_FILTER_MASK 0x1FFUL
#define MMF_INIT_DEFAULT 0xCCUL

static struct mm_struct *mm_init(struct mm_struct *mm, struct task_struct *p)
{
	mm->mmap = NULL;
	mm->mm_rb = RB_ROOT;
	mm->vmacache_seqnum = 0;
	atomic_set(&mm->mm_users, 1);
	atomic_set(&mm->mm_count, 1);
	// The two locks are set up by their initialisers' stores in line: every fork and exec
	// comes here, and the calls of their set-up functions cost as much again.
	mm->mmap_sem = (struct rw_semaphore)__RWSEM_INITIALIZER(mm->mmap_sem);
	INIT_LIST_HEAD(&mm->mmlist);
	mm->core_state = NULL;
	atomic_set(&mm->nr_ptes, 0);
	atomic_set(&mm->nr_pmds, 0);
	mm->map_count = 0;
	mm->locked_vm = 0;
	mm->pinned_vm = 0;
	mm->rss_stat = {};
	spin_lock_init(&mm->page_table_lock);
	spin_lock_init(&mm->ioctx_lock);
	cpumask_clear(&mm->cpu_vm_mask_var);
	mm->ioctx_table = NULL;
	mm->owner = p;
	mm->mmu_notifier_mm = NULL;
	mm->tlb_flush_pending = false;
	mm->pmd_huge_pte = NULL;
	// A new address space starts without a local descriptor table; fork copies the parent's.
	mm->context.lock = (struct mutex)__MUTEX_INITIALIZER(mm->context.lock);
	mm->context.ldt = NULL;
	if (const struct mm_struct *creator = current->mm) {
		mm->flags = creator->flags & MMF_DUMP_FILTER_MASK;
		mm->def_flags = creator->def_flags & VMF_NO_HUGEPAGE;
	} else {
		mm->flags = MMF_INIT_DEFAULT;
		mm->def_flags = 0;
	}
	mm->pgd = pgd_alloc(mm);
	if (!mm->pgd) {
		kmem_cache_free(mm_cachep, mm);
		return NULL;
	}
	return mm;
}

struct mm_struct *mm_alloc(void)
{
	struct mm_struct *mm = (struct mm_struct *)kmem_cache_alloc(mm_cachep, GFP_KERNEL);

	if (!mm)
		return NULL;
	// Every exec comes here: cleared inline, where memset is a call.
	__builtin_memset(mm, 0, sizeof(*mm));
	return mm_init(mm, current);
}

static void check_mm(struct mm_struct *mm)
{
	for (int i = 0; i < NR_MM_COUNTERS; i++) {
		long x = atomic_long_read(&mm->rss_stat.count[i]);

		if (unlikely(x))
			printk(KERN_ALERT "BUG: Bad rss-counter state mm:%p idx:%d val:%ld\n", mm, i, x);
	}
	if (atomic_read(&mm->nr_ptes))
		printk(KERN_ALERT "BUG: non-zero nr_ptes on freeing mm: %ld\n",
		       (long)atomic_read(&mm->nr_ptes));
	if (atomic_read(&mm->nr_pmds))
		printk(KERN_ALERT "BUG: non-zero nr_pmds on freeing mm: %ld\n",
		       (long)atomic_read(&mm->nr_pmds));
}

void __mmdrop(struct mm_struct *mm)
{
	BUG_ON(mm == &init_mm);
	mmu_notifier_mm_destroy(mm);
	destroy_context(mm);
	pgd_free(mm, mm->pgd);
	check_mm(mm);
	kmem_cache_free(mm_cachep, mm);
}

void mmput(struct mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->mm_users)) {
		exit_aio(mm);
		ksm_exit(mm);
		khugepaged_exit(mm);
		exit_mmap(mm);
		if (mm->exe_file) {
			fput(mm->exe_file);
			mm->exe_file = NULL;
		}
		mm_del_from_swap_list(mm);
		mmdrop(mm);
	}
}

struct mm_struct *get_task_mm(struct task_struct *task)
{
	struct mm_struct *mm;

	task_lock(task);
	mm = task->mm;
	if (mm) {
		if (task->flags & PF_KTHREAD)
			mm = NULL;
		else
			atomic_inc(&mm->mm_users);
	}
	task_unlock(task);
	return mm;
}

// Another process's address space for reading or writing its memory: exec cannot swap it
// meanwhile (cred_guard_mutex), and the caller must be allowed to trace the owner in `mode`
// unless the space is its own. NULL when the task has none.
struct mm_struct *mm_access(struct task_struct *task, unsigned int mode)
{
	struct mm_struct *mm;
	int err = mutex_lock_killable(&task->signal->cred_guard_mutex);

	if (err)
		return (struct mm_struct *)ERR_PTR(err);
	mm = get_task_mm(task);
	if (mm && mm != current->mm && !ptrace_may_access(task, mode)) {
		mmput(mm);
		mm = (struct mm_struct *)ERR_PTR(-EACCES);
	}
	mutex_unlock(&task->signal->cred_guard_mutex);
	return mm;
}

// The parent's entries lose write permission where the child will copy on write: its observers
// hear of the whole VMA around the copy (the huge-page copy tells them itself).
static noinline int copy_page_range_notified(struct mm_struct *mm, struct mm_struct *oldmm,
					     struct vm_area_struct *vma)
{
	int ret;

	if ((vma->vm_flags & (VMF_SHARED | VMF_MAY_WRITE | VMF_HUGETLB)) != VMF_MAY_WRITE)
		return copy_page_range(mm, oldmm, vma);
	mmu_notifier_invalidate_range_start(oldmm, vma->vm_start, vma->vm_end);
	ret = copy_page_range(mm, oldmm, vma);
	mmu_notifier_invalidate_range_end(oldmm, vma->vm_start, vma->vm_end);
	return ret;
}

static int dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm)
{
	struct vm_area_struct *mpnt, *tmp, *prev, **pprev;
	int retval = 0;
	unsigned long charged = 0, largest = 0;

	down_write(&oldmm->mmap_sem);
	down_write_nested(&mm->mmap_sem, SINGLE_DEPTH_NESTING);

	mm->total_vm = oldmm->total_vm;
	mm->shared_vm = oldmm->shared_vm;
	mm->exec_vm = oldmm->exec_vm;
	mm->stack_vm = oldmm->stack_vm;

	// Observers register, and huge-page VMAs appear, only under the parent's mmap_sem, held
	// here for writing: both answers hold for the whole copy.
	const bool notify = mm_has_notifiers(oldmm), huge = test_bit(MMF_HUGETLB_MAPPED, &oldmm->flags);

	pprev = &mm->mmap;
	prev = NULL;
	retval = khugepaged_fork(mm, oldmm);
	if (retval)
		goto out;
	for (mpnt = oldmm->mmap; mpnt; mpnt = mpnt->vm_next) {
		if (mpnt->vm_flags & VMF_DONT_COPY) {
			vm_stat_account(mm, mpnt->vm_flags, mpnt->vm_file, -(long)vma_pages(mpnt));
			continue;
		}
		tmp = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
		if (!tmp)
			goto fail_nomem;
		// An assignment is one inline string copy; the kernel's memcpy is a call.
		*tmp = *mpnt;
		INIT_LIST_HEAD(&tmp->anon_vma_chain);
		tmp->vm_mm = mm;
		// A VMA without anonymous pages has no anon_vma to fork: no call.
		if (mpnt->anon_vma && anon_vma_fork(tmp, mpnt))
			goto fail_nomem_anon_vma_fork;
		tmp->vm_flags &= ~VMF_LOCKED;
		// The child owns none of its parent's huge-page reservations.
		if (unlikely(huge) && (tmp->vm_flags & VMF_HUGETLB)) {
			reset_vma_resv_huge_pages(tmp);
			set_bit(MMF_HUGETLB_MAPPED, &mm->flags);
		}
		// The list is linked as the copies are made: the previous copy is already in place.
		tmp->vm_next = NULL;
		tmp->vm_prev = prev;
		if (tmp->vm_file) {
			struct address_space *mapping = tmp->vm_file->f_mapping;

			// The child's VMA follows its parent's in the file's tree, so that a reverse
			// walk meets the parent first.
			get_file(tmp->vm_file);
			if (tmp->vm_flags & VMF_DENY_WRITE)
				atomic_dec(&file_inode(tmp->vm_file)->i_writecount);
			i_mmap_lock_write(mapping);
			if (tmp->vm_flags & VMF_SHARED)
				atomic_inc(&mapping->i_mmap_writable);
			vma_interval_tree_insert_after(tmp, mpnt, &mapping->i_mmap);
			i_mmap_unlock_write(mapping);
		}

		*pprev = tmp;
		pprev = &tmp->vm_next;
		prev = tmp;
		mm->map_count++;
		// Charged with the others after the loop, or on the way out should the copy stop
		// early: its teardown gives back what the copied accountable areas hold.
		if (tmp->vm_flags & VMF_ACCOUNT) {
			unsigned long len = vma_pages(tmp);

			charged += len;
			if (largest < len)
				largest = len;
		}

		// Most VMAs of a program have nothing to copy: no call for them.
		if (vma_copies_page_tables(mpnt))
			retval = unlikely(notify) ? copy_page_range_notified(mm, oldmm, mpnt)
						  : copy_page_range(mm, oldmm, mpnt);
		if (tmp->vm_ops && tmp->vm_ops->open)
			tmp->vm_ops->open(tmp);
		if (retval)
			goto out;
	}
	// The commit charge of all accountable copies at once: one check, whose answer is the
	// one the areas' checks in turn would give.
	if (charged && security_vm_enough_memory_fork(oldmm, (long)charged, (long)largest)) {
		charged = 0;
		retval = -ENOMEM;
		goto out;
	}
	charged = 0;
	// The child's copies of merged pages stay known to the scanner, which cannot reach the
	// child before its mmap_sem is released.
	retval = ksm_fork(mm, oldmm);
out:
	// A copy that stopped early: what its accountable areas hold is charged, as its
	// teardown gives it back.
	if (charged)
		vm_acct_memory((long)charged);
	// The copies arrive in address order: their tree is built once, for what was copied
	// (map_count of them, prev the last).
	vma_rb_build(mm, prev);
	up_write(&mm->mmap_sem);
	// The parent's private writable entries became read-only.
	flush_tlb_mm(oldmm);
	up_write(&oldmm->mmap_sem);
	return retval;

fail_nomem_anon_vma_fork:
	kmem_cache_free(vm_area_cachep, tmp);
fail_nomem:
	retval = -ENOMEM;
	goto out;
}

// Where a run of fields, each of {size, alignment}, laid out from `off` ends.
template <size_t N>
static constexpr size_t mm_run_end(size_t off, const size_t (&fields)[N][2])
{
	for (size_t i = 0; i < N; i++)
		off = ((off + fields[i][1] - 1) & ~(fields[i][1] - 1)) + fields[i][0];
	return off;
}

// The runs of the address-space record that dup_mm does not copy hold exactly these fields: a
// field added inside either must be set by mm_init or dup_mmap, or the copy extended.
#define MM_FIELD(f)                                                                              \
	{ sizeof(((struct mm_struct *)nullptr)->f), alignof(decltype(((struct mm_struct *)nullptr)->f)) }
static_assert(mm_run_end(0, { MM_FIELD(mmap), MM_FIELD(mm_rb), MM_FIELD(vmacache_seqnum) }) ==
	      offsetof(struct mm_struct, get_unmapped_area));
static_assert(mm_run_end(offsetof(struct mm_struct, pgd),
			 { MM_FIELD(pgd), MM_FIELD(mm_users), MM_FIELD(mm_count), MM_FIELD(nr_ptes),
			   MM_FIELD(nr_pmds), MM_FIELD(map_count), MM_FIELD(page_table_lock),
			   MM_FIELD(mmap_sem), MM_FIELD(mmlist), MM_FIELD(hiwater_rss),
			   MM_FIELD(hiwater_vm), MM_FIELD(total_vm), MM_FIELD(locked_vm),
			   MM_FIELD(pinned_vm), MM_FIELD(shared_vm), MM_FIELD(exec_vm),
			   MM_FIELD(stack_vm), MM_FIELD(def_flags) }) ==
	      offsetof(struct mm_struct, start_code));
#undef MM_FIELD

struct mm_struct *dup_mm(struct task_struct *tsk)
{
	struct mm_struct *mm, *oldmm = current->mm;
	int err;

	mm = (struct mm_struct *)kmem_cache_alloc(mm_cachep, GFP_KERNEL);
	if (!mm)
		return NULL;
	// The parent's placement and bounds, and everything from the program's layout on; the two
	// runs left out (the VMA tree's heads, and the tables, counters, locks and sizes) are set
	// whole by mm_init, dup_mmap and the end of this function, before anything reads them.
	// Inline string copies: the kernel's memcpy is a call.
	__builtin_memcpy(&mm->get_unmapped_area, &oldmm->get_unmapped_area,
			 offsetof(struct mm_struct, pgd) -
				 offsetof(struct mm_struct, get_unmapped_area));
	{
		// The second run as words: copied as such, without the head and tail a copy of
		// bytes of unknown alignment takes.
		constexpr size_t off = offsetof(struct mm_struct, start_code);
		struct words {
			unsigned long w[(sizeof(struct mm_struct) - off) / sizeof(unsigned long)];
		};
		static_assert(off % alignof(unsigned long) == 0 &&
			      (sizeof(struct mm_struct) - off) % sizeof(unsigned long) == 0);

		*(struct words *)&mm->start_code = *(const struct words *)&oldmm->start_code;
	}
	if (!mm_init(mm, tsk))
		return NULL;
	// The copy runs the same program: it shares the executable and the format that dumps it.
	// The reference comes first, as the failure path's mmput drops it.
	if (mm->exe_file)
		get_file(mm->exe_file);
	err = init_new_context(tsk, mm);
	if (err)
		goto free_pt;
	err = dup_mmap(mm, oldmm);
	if (err)
		goto free_pt;
	mm->hiwater_rss = get_mm_rss(mm);
	mm->hiwater_vm = mm->total_vm;
	return mm;

free_pt:
	mmput(mm);
	return NULL;
}

// The child resumes at the caller's instruction and stack, so its first faults come there: the
// VMAs holding them wait in its cache, in the slots the two addresses hash to (its slots are
// empty and current for mm, both sequence numbers being 0). Text lies low and the stack high:
// the one is looked for from the first VMA up, the other from the last (the tree's rightmost,
// just built) down.
static void vmacache_seed_child(struct task_struct *tsk, struct mm_struct *mm)
{
	const struct pt_regs *regs = current_user_regs();
	const unsigned long ip = instruction_pointer(regs), sp = regs->sp;
	struct vm_area_struct *at_ip = NULL, *at_sp = NULL, *vma;
	struct rb_node *last = rb_last(&mm->mm_rb);

	for (vma = mm->mmap; vma && vma->vm_start <= ip; vma = vma->vm_next) {
		if (ip < vma->vm_end) {
			at_ip = vma;
			break;
		}
	}
	for (vma = last ? rb_entry(last, struct vm_area_struct, vm_rb) : NULL;
	     vma && vma->vm_end > sp; vma = vma->vm_prev) {
		if (sp >= vma->vm_start) {
			at_sp = vma;
			break;
		}
	}
	if (at_ip)
		tsk->vmacache[VMACACHE_HASH(ip)] = at_ip;
	// Two mappings hashing to one slot leave the higher one there, as a walk up the list would.
	if (at_sp && !(at_ip && VMACACHE_HASH(ip) == VMACACHE_HASH(sp) &&
		       at_ip->vm_start > at_sp->vm_start))
		tsk->vmacache[VMACACHE_HASH(sp)] = at_sp;
}

int copy_mm(unsigned long clone_flags, struct task_struct *tsk)
{
	struct mm_struct *mm, *oldmm;

	tsk->min_flt = tsk->maj_flt = 0;
	tsk->nvcsw = tsk->nivcsw = 0;
	tsk->mm = NULL;
	tsk->active_mm = NULL;

	// A kernel thread has no address space of its own.
	oldmm = current->mm;
	if (!oldmm)
		return 0;
	vmacache_flush(tsk);
	tsk->vmacache_seqnum = 0;
	tsk->rss_stat = {};

	if (clone_flags & CLONE_VM) {
		atomic_inc(&oldmm->mm_users);
		mm = oldmm;
	} else {
		mm = dup_mm(tsk);
		if (!mm)
			return -ENOMEM;
		vmacache_seed_child(tsk, mm);
	}
	tsk->mm = mm;
	tsk->active_mm = mm;
	return 0;
}

// ---- borrowing and letting go --------------------------------------------------------------------

void use_mm(struct mm_struct *mm)
{
	struct task_struct *tsk = current;

	struct mm_struct *active_mm;

	task_lock(tsk);
	active_mm = tsk->active_mm;
	if (active_mm != mm) {
		atomic_inc(&mm->mm_count);
		tsk->active_mm = mm;
	}
	tsk->mm = mm;
	switch_mm(active_mm, mm, tsk);
	task_unlock(tsk);
	// The tables this kernel thread had borrowed from the task before it.
	if (active_mm != mm && active_mm != &init_mm)
		mmdrop(active_mm);
}

// The CPU leaves the borrowed tables at once: no CPU keeps translations of an address space that
// no task of it runs on, so its tables can go as soon as its users are gone.
void unuse_mm(struct mm_struct *mm)
{
	struct task_struct *tsk = current;

	task_lock(tsk);
	sync_mm_rss(mm);
	tsk->mm = NULL;
	tsk->active_mm = &init_mm;
	switch_mm(mm, &init_mm, tsk);
	task_unlock(tsk);
	mmdrop(mm);
}

// Whether the thread has resident-page changes not yet folded into its address space.
static inline bool task_rss_pending(const struct task_struct *tsk)
{
	int pending = 0;

	for (int i = 0; i < NR_MM_COUNTERS; i++)
		pending |= tsk->rss_stat.count[i];
	return pending != 0;
}

// The address-space step of exit: the thread lets go of its memory. do_exit folded the thread's
// counts in a moment ago: only a fault since (clearing clear_child_tid, a robust-list walk) can
// have left any.
void exit_mm_release(struct task_struct *tsk)
{
	struct mm_struct *mm = tsk->mm;

	if (!mm)
		return;
	if (unlikely(task_rss_pending(tsk)))
		sync_mm_rss(mm);
	task_lock(tsk);
	tsk->mm = NULL;
	tsk->active_mm = &init_mm;
	switch_mm(mm, &init_mm, tsk);
	task_unlock(tsk);
	mm_update_next_owner(mm);
	mmput(mm);
	if (test_tsk_thread_flag(current, THREAD_MEMDIE))
		unmark_oom_victim();
}
