// Program execution: execve and execveat, the exec request that carries one execution from the
// opened file to the committed credentials, the registry of executable formats, and the services
// the format loaders call back into.
//
// The new address space is built beside the old one: the argument and environment strings go onto
// a one-area stack at the top of user space, faulted in page by page through the new space. Until
// flush_old_exec installs it, every failure leaves the caller as it was; after it, a failing
// loader leaves a half-built image and the task is killed with SIGSEGV.
#include <norvo/memcontrol.h>
#include <norvo/sched_trace.h>
#include <norvo/fsnotify.h>
#include <norvo/binfmts.h>
#include <norvo/security.h>
#include <asm/mmu_context.h>
#include <norvo/ptrace.h>
#include <norvo/futex.h>
#include <norvo/fs.h>
#include <norvo/fs_struct.h>
#include <norvo/fdtable.h>
#include <norvo/namei.h>
#include <norvo/mount.h>
#include <norvo/mm.h>
#include <norvo/personality.h>
#include <norvo/random.h>
#include <norvo/mman.h>
#include <norvo/highmem.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/pid.h>
#include <norvo/rculist.h>
#include <norvo/posix-timers.h>
#include <norvo/signal.h>
#include <norvo/cred.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/uaccess.h>
#include <norvo/syscalls.h>
#include <norvo/spinlock.h>
#include <norvo/rwlock.h>
#include <norvo/vmacache.h>
#include <norvo/resource.h>
#include <norvo/swap.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/bug.h>
#include <norvo/printk.h>
#include <norvo/kernel.h>
#include <norvo/prctl.h>
#include <norvo/cn_proc.h>
#include <asm/uaccess.h>
#include <asm/processor.h>
#include <asm/tlbflush.h>
#include <asm/elf.h>
#include <asm/user_string.h>
#include <norvo/audit.h>


int suid_dumpable = 0;

static LIST_HEAD(formats);
static DEFINE_RWLOCK(binfmt_lock);

#define PF_RANDOMIZE 0x00400000
// The task flags an exec clears: randomise, forked-but-not-exec'd, kernel thread, no-freeze and
// no-affinity-changes.
#define PF_EXEC_CLEAR (PF_RANDOMIZE | PF_FORKNOEXEC | PF_KTHREAD | PF_NOFREEZE | PF_NO_SETAFFINITY)

// The random-read and sequential-read hints mark the stack as still being set up.
#define VMF_STACK_INCOMPLETE_SETUP (VMF_RAND_READ | VMF_SEQ_READ)
#define ARG_MAX_BYTES (32UL * PAGE_SIZE)

void __register_binfmt(struct norvo_binfmt *fmt, int insert)
{
	BUG_ON(!fmt);
	if (WARN_ON(!fmt->load_binary))
		return;
	write_lock(&binfmt_lock);
	if (insert)
		list_add(&fmt->lh, &formats);
	else
		list_add_tail(&fmt->lh, &formats);
	write_unlock(&binfmt_lock);
}

void unregister_binfmt(struct norvo_binfmt *fmt)
{
	write_lock(&binfmt_lock);
	list_del(&fmt->lh);
	write_unlock(&binfmt_lock);
}

void set_binfmt(struct norvo_binfmt *fmt)
{
	current->mm->binfmt = fmt;
}

// ---- reading the file ----------------------------------------------------------------------------

ssize_t kernel_read(struct file *file, loff_t offset, char *addr, unsigned long count)
{
	mm_segment_t old_fs = get_fs();
	loff_t pos = offset;
	ssize_t result;

	set_fs(KERNEL_DS);
	result = vfs_read(file, (char __user *)addr, count, &pos);
	set_fs(old_fs);
	return result;
}

ssize_t read_code(struct file *file, unsigned long addr, loff_t pos, size_t len)
{
	return vfs_read(file, (char __user *)addr, len, &pos);
}

// ---- dumpability and the task name --------------------------------------------------------------

void set_dumpable(struct mm_struct *mm, int value)
{
	unsigned long old, nv;

	if (WARN_ON((unsigned)value > SUID_DUMP_ROOT))
		return;
	do {
		old = READ_ONCE(mm->flags);
		nv = (old & ~MMF_DUMPABLE_MASK) | (unsigned long)value;
	} while (cmpxchg(&mm->flags, old, nv) != old);
}

int get_dumpable(struct mm_struct *mm)
{
	return (int)(READ_ONCE(mm->flags) & MMF_DUMPABLE_MASK);
}

void __set_task_comm(struct task_struct *tsk, const char *buf, bool)
{
	size_t i;

	task_lock(tsk);
	// strlcpy's result in one pass (it measures the whole name, then copies): at most 15
	// characters and the NUL; the bytes after it stay as they were.
	for (i = 0; i < sizeof(tsk->comm) - 1 && buf[i]; i++)
		tsk->comm[i] = buf[i];
	tsk->comm[i] = '\0';
	task_unlock(tsk);
}

// ---- opening ------------------------------------------------------------------------------------

static struct file *do_open_execat(int fd, struct filename *name, int flags)
{
	struct open_flags open_exec_flags = {
		.open_flag = O_LARGEFILE | FMODE_EXEC,
		.mode = 0,
		.acc_mode = MAY_EXEC | MAY_OPEN,
		.intent = LOOKUP_OPEN,
		.lookup_flags = LOOKUP_FOLLOW,
	};
	struct file *file;
	int err;

	if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
		return (struct file *)ERR_PTR(-EINVAL);
	if (flags & AT_SYMLINK_NOFOLLOW)
		open_exec_flags.lookup_flags &= ~LOOKUP_FOLLOW;
	if (flags & AT_EMPTY_PATH)
		open_exec_flags.lookup_flags |= LOOKUP_EMPTY;

	file = do_filp_open(fd, name, &open_exec_flags);
	if (IS_ERR(file))
		return file;

	err = -EACCES;
	if (!S_ISREG(file_inode(file)->i_mode))
		goto exit;
	if (file->f_path.mnt->mnt_flags & MNT_NOEXEC)
		goto exit;
	err = deny_write_access(file);
	if (err)
		goto exit;
	if (name->name[0] != '\0')
		fsnotify_open(file);
	return file;

exit:
	fput(file);
	return (struct file *)ERR_PTR(err);
}

struct file *open_exec(const char *name)
{
	struct filename *filename = getname_kernel(name);
	struct file *f;

	if (IS_ERR(filename))
		return (struct file *)ERR_CAST(filename);
	f = do_open_execat(AT_FDCWD, filename, 0);
	putname(filename);
	return f;
}

void would_dump(struct norvo_binprm *bprm, struct file *file)
{
	if (inode_permission(file_inode(file), MAY_READ) < 0)
		bprm->interp_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
}

// ---- the new stack and the strings on it -------------------------------------------------------

// Charges the stack area's pages to the caller, so that memory-pressure decisions see them while
// the new space is not yet anyone's.
static void acct_arg_size(struct norvo_binprm *bprm, unsigned long pages)
{
	struct mm_struct *mm = current->mm;
	long diff = (long)(pages - bprm->vma_pages);

	if (!mm || !diff)
		return;
	bprm->vma_pages = pages;
	add_mm_counter(mm, MM_ANONPAGES, diff);
}

static struct page *get_arg_page(struct norvo_binprm *bprm, unsigned long pos, int write)
{
	struct page *page;
	long ret;

	ret = get_user_pages(current, bprm->mm, pos, 1, write, 1, &page, NULL);
	if (ret <= 0)
		return NULL;
	if (write) {
		unsigned long size = bprm->vma->vm_end - bprm->vma->vm_start;

		acct_arg_size(bprm, size / PAGE_SIZE);
		// The strings may take at most a quarter of the stack limit, so that the program keeps
		// room to run; small totals are always allowed.
		if (size > ARG_MAX_BYTES && size > rlimit(RLIMIT_STACK) / 4) {
			put_page(page);
			return NULL;
		}
	}
	return page;
}

// Where the arguments' area ends. A random stack top is drawn now, as the ELF loader would draw
// it (its page, then the offset arch_align_stack takes, the result rounded up to a page), so that
// the stack is built in place: moving it later costs its area two adjustments, the move of its
// entries and, mostly, a new page table with the old one freed.
static unsigned long bprm_stack_top(struct norvo_binprm *bprm)
{
	if ((current->personality & ADDR_NO_RANDOMIZE) || !randomize_va_space)
		return STACK_TOP;
	unsigned long top = STACK_TOP - (((unsigned long)prandom_u32() & STACK_RND_MASK) << PAGE_SHIFT);

	bprm->stack_top = PAGE_ALIGN(arch_align_stack(top));
	return bprm->stack_top;
}

static int __bprm_mm_init(struct norvo_binprm *bprm)
{
	struct mm_struct *mm = bprm->mm;
	struct vm_area_struct *vma;
	int err;

	vma = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
	if (!vma)
		return -ENOMEM;
	// Cleared in line: the zeroing allocation's memset is a call with a frame.
	*vma = {};
	bprm->vma = vma;

	down_write(&mm->mmap_sem);
	vma->vm_mm = mm;
	vma->vm_end = bprm_stack_top(bprm);
	vma->vm_start = vma->vm_end - PAGE_SIZE;
	vma->vm_flags = VMF_READ | VMF_WRITE | VMF_MAY_READ | VMF_MAY_WRITE | VMF_MAY_EXEC |
			VMF_GROWS_DOWN | VMF_ACCOUNT | VMF_STACK_INCOMPLETE_SETUP;
	if (current->personality & READ_IMPLIES_EXEC)
		vma->vm_flags |= VMF_EXEC;
	vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
	INIT_LIST_HEAD(&vma->anon_vma_chain);
	err = insert_vm_struct(mm, vma);
	if (err) {
		up_write(&mm->mmap_sem);
		bprm->vma = NULL;
		kmem_cache_free(vm_area_cachep, vma);
		return err;
	}
	mm->stack_vm = mm->total_vm = 1;
	up_write(&mm->mmap_sem);
	bprm->p = vma->vm_end - sizeof(void *);
	return 0;
}

static int bprm_mm_init(struct norvo_binprm *bprm)
{
	struct mm_struct *mm = mm_alloc();
	int err;

	if (!mm)
		return -ENOMEM;
	bprm->mm = mm;
	err = __bprm_mm_init(bprm);
	if (err) {
		bprm->mm = NULL;
		mmput(mm);
	}
	return err;
}

// Reads the nr-th pointer of a user array of string pointers: the checked load, with the range
// test and the access in line rather than a call of the out-of-line routine per element.
static __always_inline int get_user_arg_ptr(const char __user *const __user *argv, int nr,
					    const char __user **str)
{
	const char __user *const __user *ptr = argv + nr;

	// access_ok's test in 32 bits: every address limit is at least a word.
	if ((unsigned long)ptr > user_addr_max() - sizeof(*ptr))
		return -EFAULT;
	return __get_user(*str, ptr) ? -EFAULT : 0;
}

static int count(const char __user *const __user *argv, int max)
{
	int i = 0;

	if (!argv)
		return 0;
	for (;;) {
		const char __user *p;

		if (get_user_arg_ptr(argv, i, &p))
			return -EFAULT;
		if (!p)
			break;
		if (i >= max)
			return -E2BIG;
		++i;
		if (fatal_signal_pending(current))
			return -ERESTARTNOHAND;
		cond_resched();
	}
	return i;
}

// The page of the new stack that the string copy last wrote to, kept mapped so that the next
// piece landing on it (the next string, or the next array's) needs no second lookup.
struct arg_page {
	struct page *page;
	char *kaddr;
	unsigned long pos;
};

static void put_arg_page_cursor(struct arg_page *ap)
{
	if (ap->page) {
		kunmap(ap->page);
		put_page(ap->page);
		ap->page = NULL;
	}
}

// Copies strings from the caller's memory onto the new stack, last first, each piece ending at
// bprm->p. The pointer array needs no range check: count() read every element of a user array
// through the checked load under the same limit, and the arrays of copy_strings_kernel are
// kernel memory under the kernel limit. The measure (strnlen_user's body, in line: one call less
// a string) reads only below the limit as well, so a string it measured lies wholly below it:
// the pieces are copied without a second check either.
static int __copy_strings(int argc, const char __user *const __user *argv,
			  struct norvo_binprm *bprm, struct arg_page *ap)
{
	while (argc-- > 0) {
		const char __user *str;
		long len;
		unsigned long pos;

		if (__get_user(str, argv + argc) || !str)
			return -EFAULT;

		len = user_strnlen(str, (long)MAX_ARG_STRLEN);
		if (!len)
			return -EFAULT;
		if (len > (long)MAX_ARG_STRLEN)
			return -E2BIG;

		pos = bprm->p;
		str += len;
		bprm->p -= (unsigned long)len;

		while (len > 0) {
			unsigned long offset, bytes_to_copy;

			if (fatal_signal_pending(current))
				return -ERESTARTNOHAND;
			cond_resched();

			offset = pos % PAGE_SIZE;
			if (offset == 0)
				offset = PAGE_SIZE;
			bytes_to_copy = offset;
			if (bytes_to_copy > (unsigned long)len)
				bytes_to_copy = (unsigned long)len;
			offset -= bytes_to_copy;
			pos -= bytes_to_copy;
			str -= bytes_to_copy;
			len -= (long)bytes_to_copy;

			if (!ap->page || ap->pos != (pos & PAGE_MASK)) {
				struct page *page = get_arg_page(bprm, pos, 1);

				if (!page)
					return -E2BIG;
				put_arg_page_cursor(ap);
				ap->page = page;
				ap->kaddr = (char *)kmap(page);
				ap->pos = pos & PAGE_MASK;
			}
			// A fault ends the exec: what the page holds past it does not matter.
			if (__copy_from_user_inline(ap->kaddr + offset, str, bytes_to_copy))
				return -EFAULT;
		}
	}
	return 0;
}

static int copy_strings(int argc, const char __user *const __user *argv,
			struct norvo_binprm *bprm)
{
	struct arg_page ap = {};
	int ret = __copy_strings(argc, argv, bprm, &ap);

	put_arg_page_cursor(&ap);
	return ret;
}

int copy_strings_kernel(int argc, const char *const *argv, struct norvo_binprm *bprm)
{
	mm_segment_t oldfs = get_fs();
	int r;

	set_fs(KERNEL_DS);
	r = copy_strings(argc, (const char __user *const __user *)argv, bprm);
	set_fs(oldfs);
	return r;
}

// The file name, the environment and the arguments, in that order from the top of the stack,
// through one cursor: they usually share a page.
static int copy_exec_strings(struct norvo_binprm *bprm, const char __user *const __user *argv,
			     const char __user *const __user *envp)
{
	struct arg_page ap = {};
	mm_segment_t oldfs = get_fs();
	int ret;

	set_fs(KERNEL_DS);
	ret = __copy_strings(1, (const char __user *const __user *)&bprm->filename, bprm, &ap);
	set_fs(oldfs);
	if (ret < 0)
		goto out;
	bprm->exec = bprm->p;
	ret = __copy_strings(bprm->envc, envp, bprm, &ap);
	if (ret < 0)
		goto out;
	ret = __copy_strings(bprm->argc, argv, bprm, &ap);
out:
	put_arg_page_cursor(&ap);
	return ret;
}

int remove_arg_zero(struct norvo_binprm *bprm)
{
	unsigned long offset;
	char *kaddr;
	struct page *page;

	if (!bprm->argc)
		return 0;
	do {
		offset = bprm->p & ~PAGE_MASK;
		page = get_arg_page(bprm, bprm->p, 0);
		if (!page)
			return -EFAULT;
		kaddr = (char *)kmap_atomic(page);
		for (; offset < PAGE_SIZE && kaddr[offset]; offset++, bprm->p++)
			;
		kunmap_atomic(kaddr);
		put_page(page);
	} while (offset == PAGE_SIZE);
	bprm->p++;
	bprm->argc--;
	return 0;
}

int bprm_change_interp(const char *interp, struct norvo_binprm *bprm)
{
	if (bprm->interp != bprm->filename)
		kfree(bprm->interp);
	bprm->interp = kstrdup(interp, GFP_KERNEL);
	if (!bprm->interp) {
		bprm->interp = bprm->filename;
		return -ENOMEM;
	}
	return 0;
}

// ---- credentials --------------------------------------------------------------------------------

static void bprm_fill_uid(struct norvo_binprm *bprm)
{
	struct inode *inode;
	umode_t mode;
	kuid_t uid;
	kgid_t gid;

	bprm->cred->euid = current_euid();
	bprm->cred->egid = current_egid();

	// No-new-privileges promises that no exec raises the identity.
	if ((bprm->file->f_path.mnt->mnt_flags & MNT_NOSUID) ||
	    test_bit(PFA_NO_NEW_PRIVS, &current->atomic_flags))
		return;
	inode = file_inode(bprm->file);
	mode = READ_ONCE(inode->i_mode);
	if (!(mode & (S_ISUID | S_ISGID)))
		return;

	inode_lock(inode);
	mode = inode->i_mode;
	uid = inode->i_uid;
	gid = inode->i_gid;
	inode_unlock(inode);

	if (!kuid_has_mapping(bprm->cred->user_ns, uid) ||
	    !kgid_has_mapping(bprm->cred->user_ns, gid))
		return;
	if (mode & S_ISUID) {
		bprm->per_clear |= PER_CLEAR_ON_SETID;
		bprm->cred->euid = uid;
	}
	// Set-group-id without group execute marks mandatory locking, not a new identity.
	if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
		bprm->per_clear |= PER_CLEAR_ON_SETID;
		bprm->cred->egid = gid;
	}
}

int prepare_binprm(struct norvo_binprm *bprm)
{
	int retval;

	bprm_fill_uid(bprm);
	retval = security_bprm_set_creds(bprm);
	if (retval)
		return retval;
	bprm->cred_prepared = 1;
	// The formats look at the whole header: what a short read leaves unfilled must read as
	// zeros. A full read, the usual case, needs no clearing.
	retval = (int)kernel_read(bprm->file, 0, bprm->buf, BINPRM_BUF_SIZE);
	if (retval < BINPRM_BUF_SIZE)
		memset(bprm->buf + max(retval, 0), 0, BINPRM_BUF_SIZE - max(retval, 0));
	return retval;
}

// The thread group's credential guard is held from here until the new credentials are committed:
// a tracer attaching, a seccomp filter being synchronised or kcmp comparing takes the same lock,
// so none of them sees (or acts on) a half-exec'd group, nor keeps a hold made under the old
// credentials on a now set-id image.
static int prepare_bprm_creds(struct norvo_binprm *bprm)
{
	if (mutex_lock_interruptible(&current->signal->cred_guard_mutex))
		return -ERESTARTNOINTR;
	bprm->cred = prepare_exec_creds();
	if (likely(bprm->cred))
		return 0;
	mutex_unlock(&current->signal->cred_guard_mutex);
	return -ENOMEM;
}

void install_exec_creds(struct norvo_binprm *bprm)
{
	commit_creds(bprm->cred);
	bprm->cred = NULL;
	mutex_unlock(&current->signal->cred_guard_mutex);
}

static void check_unsafe_exec(struct norvo_binprm *bprm)
{
	struct task_struct *p = current, *t;
	int n_fs;

	// A tracer that holds CAP_SYS_PTRACE over the task could take the raised identity anyway.
	if (p->ptrace)
		bprm->unsafe |= (p->ptrace & PTF_TRACER_CAP) ? LSM_UNSAFE_PTRACE_CAP
							      : LSM_UNSAFE_PTRACE;
	if (test_bit(PFA_NO_NEW_PRIVS, &p->atomic_flags))
		bprm->unsafe |= LSM_UNSAFE_NO_NEW_PRIVS;

	n_fs = 1;
	spin_lock(&p->fs->lock);
	rcu_read_lock();
	for (t = next_thread(p); t != p; t = next_thread(t))
		if (t->fs == p->fs)
			n_fs++;
	rcu_read_unlock();
	if (p->fs->users > n_fs)
		bprm->unsafe |= LSM_UNSAFE_SHARE;
	else
		p->fs->in_exec = 1;
	spin_unlock(&p->fs->lock);
}

// ---- the point of no return ---------------------------------------------------------------------

// Waits, killable, with the handler lock dropped; false when a fatal signal came instead.
static bool de_thread_wait(struct task_struct *tsk, spinlock_t *lock)
{
	__set_current_state(TASK_KILLABLE);
	spin_unlock_irq(lock);
	schedule();
	if (unlikely(__fatal_signal_pending(tsk)))
		return false;
	spin_lock_irq(lock);
	return true;
}

// A thread that execs takes the group over: the other threads are killed and waited for, and a
// thread other than the leader takes the leader's identity (pid, process group and session, its
// place among its parent's children), so that the process stays the same process to everyone
// outside. The handler table is then made private, since the new image's handlers are its own.
static int de_thread(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	struct sighand_struct *oldsighand = tsk->sighand;
	spinlock_t *lock = &oldsighand->siglock;

	if (thread_group_empty(tsk))
		goto no_thread_group;

	spin_lock_irq(lock);
	if ((sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task) {
		// Someone else is already taking the group down.
		spin_unlock_irq(lock);
		return -EAGAIN;
	}
	sig->group_exit_task = tsk;
	sig->notify_count = zap_other_threads(tsk);
	// A leader that goes becomes a zombie, never released by itself: it is waited for below.
	if (!thread_group_leader(tsk))
		sig->notify_count--;
	while (sig->notify_count) {
		if (!de_thread_wait(tsk, lock))
			goto killed;
	}
	spin_unlock_irq(lock);

	if (!thread_group_leader(tsk)) {
		struct task_struct *leader = tsk->group_leader;

		for (;;) {
			write_lock_irq(&tasklist_lock);
			// The leader's exit wakes us from exit_notify.
			sig->notify_count = -1;
			if (likely(leader->exit_state))
				break;
			__set_current_state(TASK_KILLABLE);
			write_unlock_irq(&tasklist_lock);
			schedule();
			if (unlikely(__fatal_signal_pending(tsk)))
				goto killed;
		}

		tsk->start_time = leader->start_time;
		tsk->real_start_time = leader->real_start_time;

		// The old leader keeps the pid linked as well until it is released below; that
		// release unlinks it without freeing the number this task now carries.
		tsk->pid = leader->pid;
		change_pid(tsk, PIDTYPE_PID, task_pid(leader));
		transfer_pid(leader, tsk, PIDTYPE_PGID);
		transfer_pid(leader, tsk, PIDTYPE_SID);

		list_replace_rcu(&leader->tasks, &tsk->tasks);
		list_replace_init(&leader->sibling, &tsk->sibling);

		tsk->group_leader = tsk;
		leader->group_leader = tsk;
		tsk->exit_signal = SIGCHLD;
		leader->exit_signal = -1;

		BUG_ON(leader->exit_state != EXIT_ZOMBIE);
		leader->exit_state = EXIT_DEAD;
		// A tracer waiting for the old leader learns that it is gone.
		if (unlikely(leader->ptrace))
			__wake_up_parent(leader, leader->parent);
		write_unlock_irq(&tasklist_lock);

		release_task(leader);
	}

	sig->group_exit_task = NULL;
	sig->notify_count = 0;

no_thread_group:
	tsk->exit_signal = SIGCHLD;
	// POSIX timers do not survive an exec (interval timers do), nor do their queued signals.
	exit_itimers(sig);
	flush_itimer_signals();

	if (atomic_read(&oldsighand->count) != 1) {
		// Shared with another process (CLONE_SIGHAND without CLONE_THREAD): copy it.
		struct sighand_struct *newsighand = alloc_sighand();

		if (!newsighand)
			return -ENOMEM;
		atomic_set(&newsighand->count, 1);
		memcpy(newsighand->action, oldsighand->action, sizeof(newsighand->action));
		// The sharer may change an action meanwhile: the mark is read after the actions
		// (pairs with the smp_wmb in do_sigaction), so that a copy seen changed is flushed.
		smp_rmb();
		newsighand->actions_flushed = READ_ONCE(oldsighand->actions_flushed);

		write_lock_irq(&tasklist_lock);
		spin_lock(&oldsighand->siglock);
		rcu_assign_pointer(tsk->sighand, newsighand);
		spin_unlock(&oldsighand->siglock);
		write_unlock_irq(&tasklist_lock);

		__cleanup_sighand(oldsighand);
	}
	BUG_ON(!thread_group_leader(tsk));
	return 0;

killed:
	// Under the task-list lock: exit_notify and __exit_signal read the marks under it.
	read_lock(&tasklist_lock);
	sig->group_exit_task = NULL;
	sig->notify_count = 0;
	read_unlock(&tasklist_lock);
	return -EAGAIN;
}

static int exec_mmap(struct mm_struct *mm)
{
	struct task_struct *tsk = current;
	struct mm_struct *old_mm = tsk->mm;
	struct mm_struct *active_mm;

	if (old_mm) {
		// Locks the thread holds in the old image are handed on while it is still mapped.
		if (unlikely(tsk->robust_list))
			exit_robust_list(tsk);
		if (unlikely(!list_empty(&tsk->pi_state_list)))
			exit_pi_state_list(tsk);
		// The vfork parent goes on, and the thread-id word is cleared, in the old image.
		mm_release(tsk, old_mm);
		sync_mm_rss(old_mm);
		down_read(&old_mm->mmap_sem);
		if (unlikely(old_mm->core_state)) {
			up_read(&old_mm->mmap_sem);
			return -EINTR;
		}
	}
	task_lock(tsk);
	active_mm = tsk->active_mm;
	tsk->mm = mm;
	tsk->active_mm = mm;
	// Through the address-space switch, so that this CPU joins the new tables' CPU mask and
	// hears of their shootdowns.
	activate_mm(active_mm, mm);
	tsk->vmacache_seqnum = 0;
	vmacache_flush(tsk);
	task_unlock(tsk);
	if (old_mm) {
		up_read(&old_mm->mmap_sem);
		setmax_mm_hiwater_rss(&tsk->signal->maxrss, old_mm);
		mm_update_next_owner(old_mm);
		mmput(old_mm);
		return 0;
	}
	// A kernel thread gives back the address space it had borrowed.
	if (active_mm != &init_mm)
		mmdrop(active_mm);
	return 0;
}

int flush_old_exec(struct norvo_binprm *bprm)
{
	int retval;

	retval = de_thread(current);
	if (retval)
		return retval;

	if (bprm->mm->exe_file)
		fput(bprm->mm->exe_file);
	bprm->mm->exe_file = get_file(bprm->file);

	acct_arg_size(bprm, 0);
	retval = exec_mmap(bprm->mm);
	if (retval)
		return retval;

	bprm->mm = NULL;
	set_fs(USER_DS);
	current->flags &= ~PF_EXEC_CLEAR;
	flush_thread();
	current->personality &= ~bprm->per_clear;
	return 0;
}

static const char *kbasename(const char *path)
{
	const char *tail = strrchr(path, '/');

	return tail ? tail + 1 : path;
}

void setup_new_exec(struct norvo_binprm *bprm)
{
	arch_pick_mmap_layout(current->mm);
	// The old image's alternate stack lies in memory that no longer exists: a handler the new
	// image installs with SA_ONSTACK would otherwise run on a wild stack.
	current->sas_ss_sp = current->sas_ss_size = 0;

	if (uid_eq(current_euid(), current_uid()) && gid_eq(current_egid(), current_gid()))
		set_dumpable(current->mm, SUID_DUMP_USER);
	else
		set_dumpable(current->mm, suid_dumpable);

	__set_task_comm(current, kbasename(bprm->filename), true);
	current->mm->task_size = TASK_SIZE;

	if (!uid_eq(bprm->cred->uid, current_euid()) || !gid_eq(bprm->cred->gid, current_egid())) {
		current->pdeath_signal = 0;
	} else {
		would_dump(bprm, bprm->file);
		if (bprm->interp_flags & BINPRM_FLAGS_ENFORCE_NONDUMP)
			set_dumpable(current->mm, suid_dumpable);
	}

	current->self_exec_id++;
	flush_signal_handlers(current, 0);
	do_close_on_exec(current->files);
}

// Moves the stack area and its page tables down by `shift` bytes.
static int shift_arg_pages(struct vm_area_struct *vma, unsigned long shift)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long old_start = vma->vm_start, old_end = vma->vm_end;
	unsigned long length = old_end - old_start;
	unsigned long new_start = old_start - shift, new_end = old_end - shift;
	struct mmu_gather tlb;

	BUG_ON(new_start > new_end);
	// Nothing may lie in the way down: the area must be the first to end above new_start,
	// which the sorted list tells from the area before it without a search of the tree.
	if (vma->vm_prev && vma->vm_prev->vm_end > new_start)
		return -EFAULT;
	if (vma_adjust(vma, new_start, old_end, vma->vm_pgoff, NULL))
		return -ENOMEM;
	if (length != move_page_tables(vma, old_start, vma, new_start, length, false))
		return -ENOMEM;

	lru_add_drain();
	tlb_gather_mmu(&tlb, mm, old_start, old_end);
	if (new_end > old_start)
		free_pgd_range(&tlb, new_end, old_end, new_end,
			       vma->vm_next ? vma->vm_next->vm_start : 0);
	else
		free_pgd_range(&tlb, old_start, old_end, new_end,
			       vma->vm_next ? vma->vm_next->vm_start : 0);
	tlb_finish_mmu(&tlb, old_start, old_end);

	vma_adjust(vma, new_start, new_end, vma->vm_pgoff, NULL);
	return 0;
}

int setup_arg_pages(struct norvo_binprm *bprm, unsigned long stack_top, int executable_stack)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma = bprm->vma, *prev = NULL;
	unsigned long stack_shift, stack_base, stack_expand, rlim_stack, vm_flags;
	int ret = 0;

	if (bprm->stack_top) {
		stack_top = bprm->stack_top;
	} else {
		stack_top = arch_align_stack(stack_top);
		stack_top = PAGE_ALIGN(stack_top);
	}
	if (unlikely(stack_top < mmap_min_addr) ||
	    unlikely(vma->vm_end - vma->vm_start >= stack_top - mmap_min_addr))
		return -ENOMEM;

	stack_shift = vma->vm_end - stack_top;
	bprm->p -= stack_shift;
	mm->arg_start = bprm->p;
	if (bprm->loader)
		bprm->loader -= stack_shift;
	bprm->exec -= stack_shift;

	down_write(&mm->mmap_sem);
	vm_flags = VMF_READ | VMF_WRITE | VMF_MAY_READ | VMF_MAY_WRITE | VMF_MAY_EXEC |
		   VMF_GROWS_DOWN | VMF_ACCOUNT;
	if (current->personality & READ_IMPLIES_EXEC)
		vm_flags |= VMF_EXEC;
	if (unlikely(executable_stack == EXSTACK_ENABLE_X))
		vm_flags |= VMF_EXEC;
	else if (executable_stack == EXSTACK_DISABLE_X)
		vm_flags &= ~VMF_EXEC;
	vm_flags |= mm->def_flags;
	vm_flags |= VMF_STACK_INCOMPLETE_SETUP;

	// Usually the flags are those the area was built with, and there is nothing to change.
	if (vm_flags != vma->vm_flags) {
		ret = mprotect_fixup(vma, &prev, vma->vm_start, vma->vm_end, vm_flags);
		if (ret)
			goto out_unlock;
		BUG_ON(prev != vma);
	}

	if (stack_shift) {
		ret = shift_arg_pages(vma, stack_shift);
		if (ret)
			goto out_unlock;
	}

	vma->vm_flags &= ~VMF_STACK_INCOMPLETE_SETUP;

	stack_expand = ARG_MAX_BYTES;
	stack_base = vma->vm_start - stack_expand;
	rlim_stack = rlimit(RLIMIT_STACK) & PAGE_MASK;
	if (vma->vm_end - vma->vm_start + stack_expand > rlim_stack)
		stack_base = vma->vm_end - rlim_stack;
	mm->start_stack = bprm->p;
	ret = expand_stack(vma, stack_base);
	if (ret)
		ret = -EFAULT;

out_unlock:
	up_write(&mm->mmap_sem);
	return ret;
}

// ---- choosing a format ---------------------------------------------------------------------------

int search_binary_handler(struct norvo_binprm *bprm)
{
	struct norvo_binfmt *fmt;
	int retval;

	if (bprm->recursion_depth > BINPRM_MAX_RECURSION)
		return -ELOOP;

	retval = -ENOENT;
	// No module can supply a further format, so one walk of the list is all there is to try.
	read_lock(&binfmt_lock);
	list_for_each_entry(fmt, &formats, lh) {
		read_unlock(&binfmt_lock);
		bprm->recursion_depth++;
		retval = fmt->load_binary(bprm);
		read_lock(&binfmt_lock);
		bprm->recursion_depth--;
		if (retval >= 0 || retval != -ENOEXEC || bprm->mm == NULL || bprm->file == NULL) {
			read_unlock(&binfmt_lock);
			return retval;
		}
	}
	read_unlock(&binfmt_lock);
	return retval;
}

static int exec_binprm(struct norvo_binprm *bprm)
{
	pid_t old_vpid;
	int ret;

	// The tracer sees the pid the program had before (a thread's exec takes over the leader's).
	rcu_read_lock();
	old_vpid = __task_pid_nr_ns(current, PIDTYPE_PID, task_active_pid_ns(current->parent));
	rcu_read_unlock();
	pid_t old_pid = current->pid;
	ret = search_binary_handler(bprm);
	if (ret >= 0) {
		trace_sched_process_exec(current, old_pid, bprm);
		ptrace_event(PTEVT_EXEC, (unsigned long)old_vpid);
		proc_exec_connector(current);
	}
	return ret;
}

static void free_bprm(struct norvo_binprm *bprm)
{
	if (bprm->cred) {
		mutex_unlock(&current->signal->cred_guard_mutex);
		abort_creds(bprm->cred);
	}
	if (bprm->file) {
		allow_write_access(bprm->file);
		fput(bprm->file);
	}
	if (bprm->interp != bprm->filename)
		kfree(bprm->interp);
	kfree(bprm);
}

static int do_execveat_common(int fd, struct filename *filename,
			      const char __user *const __user *argv,
			      const char __user *const __user *envp, int flags)
{
	char *pathbuf = NULL;
	struct norvo_binprm *bprm;
	struct file *file;
	struct files_struct *displaced;
	bool past_no_return = false;
	int retval;

	if (IS_ERR(filename))
		return (int)PTR_ERR(filename);

	if ((current->flags & PF_NPROC_EXCEEDED) &&
	    (unsigned long)atomic_read(&current_user()->processes) > rlimit(RLIMIT_NPROC)) {
		retval = -EAGAIN;
		goto out_ret;
	}
	current->flags &= ~PF_NPROC_EXCEEDED;

	retval = unshare_files(&displaced);
	if (retval)
		goto out_ret;

	retval = -ENOMEM;
	bprm = (struct norvo_binprm *)kmalloc(sizeof(*bprm), GFP_KERNEL);
	if (!bprm)
		goto out_files;
	// The record starts zero-filled but for the header buffer, over half of it: prepare_binprm
	// fills that before any format reads it, and clears what a short read leaves.
	static_assert(offsetof(struct norvo_binprm, vma) == sizeof(bprm->buf));
	__builtin_memset(&bprm->vma, 0, sizeof(*bprm) - offsetof(struct norvo_binprm, vma));

	retval = prepare_bprm_creds(bprm);
	if (retval)
		goto out_free;

	check_unsafe_exec(bprm);
	current->in_execve = 1;

	file = do_open_execat(fd, filename, flags);
	retval = (int)PTR_ERR(file);
	if (IS_ERR(file))
		goto out_unmark;
	sched_exec();

	bprm->file = file;
	if (fd == AT_FDCWD || filename->name[0] == '/') {
		bprm->filename = filename->name;
	} else {
		if (filename->name[0] == '\0')
			pathbuf = kasprintf(GFP_TEMPORARY, "/dev/fd/%d", fd);
		else
			pathbuf = kasprintf(GFP_TEMPORARY, "/dev/fd/%d/%s", fd, filename->name);
		if (!pathbuf) {
			retval = -ENOMEM;
			goto out_unmark;
		}
		// A name built from a close-on-exec descriptor cannot be reached once the exec has
		// closed it; a script interpreter could not open it.
		if (get_close_on_exec((unsigned)fd))
			bprm->interp_flags |= BINPRM_FLAGS_PATH_INACCESSIBLE;
		bprm->filename = pathbuf;
	}
	bprm->interp = bprm->filename;

	retval = bprm_mm_init(bprm);
	if (retval)
		goto out_unmark;

	bprm->argc = count(argv, MAX_ARG_STRINGS);
	if ((retval = bprm->argc) < 0)
		goto out;
	bprm->envc = count(envp, MAX_ARG_STRINGS);
	if ((retval = bprm->envc) < 0)
		goto out;

	retval = prepare_binprm(bprm);
	if (retval < 0)
		goto out;

	retval = copy_exec_strings(bprm, argv, envp);
	if (retval < 0)
		goto out;

	audit_bprm(bprm);
	retval = exec_binprm(bprm);
	if (retval < 0)
		goto out;

	current->fs->in_exec = 0;
	current->in_execve = 0;
	free_bprm(bprm);
	kfree(pathbuf);
	putname(filename);
	if (displaced)
		put_files_struct(displaced);
	return retval;

out:
	if (bprm->mm) {
		acct_arg_size(bprm, 0);
		mmput(bprm->mm);
	} else {
		past_no_return = true;
	}

out_unmark:
	current->fs->in_exec = 0;
	current->in_execve = 0;

out_free:
	free_bprm(bprm);
	kfree(pathbuf);

out_files:
	if (displaced)
		reset_files_struct(displaced);
out_ret:
	putname(filename);
	// The old image is gone and the new one is half built: nothing is left to return to.
	if (past_no_return)
		force_sigsegv(SIGSEGV, current);
	return retval;
}

int do_execve(struct filename *filename, const char __user *const __user *argv,
	      const char __user *const __user *envp)
{
	return do_execveat_common(AT_FDCWD, filename, argv, envp, 0);
}

int do_execveat(int fd, struct filename *filename, const char __user *const __user *argv,
		const char __user *const __user *envp, int flags)
{
	return do_execveat_common(fd, filename, argv, envp, flags);
}

int kernel_execve(const char *filename, const char *const *argv, const char *const *envp)
{
	struct filename *name = getname_kernel(filename);
	mm_segment_t oldfs = get_fs();
	int ret;

	if (IS_ERR(name))
		return (int)PTR_ERR(name);
	// The arrays and strings are kernel memory; the loader switches the limit back to the user
	// one at the point of no return.
	set_fs(KERNEL_DS);
	ret = do_execve(name, (const char __user *const __user *)argv,
			(const char __user *const __user *)envp);
	if (ret < 0)
		set_fs(oldfs);
	return ret;
}

SYSCALL_DEFINE3(execve, const char __user *, filename, const char __user *const __user *, argv,
		const char __user *const __user *, envp)
{
	return do_execve(getname(filename), argv, envp);
}

SYSCALL_DEFINE5(execveat, int, fd, const char __user *, filename,
		const char __user *const __user *, argv, const char __user *const __user *, envp,
		int, flags)
{
	int lookup_flags = (flags & AT_EMPTY_PATH) ? (int)LOOKUP_EMPTY : 0;

	return do_execveat(fd, getname_flags(filename, lookup_flags, NULL), argv, envp, flags);
}

SYSCALL_DEFINE1(uselib, const char __user *, library)
{
	struct norvo_binfmt *fmt;
	struct filename *tmp = getname(library);
	struct file *file;
	int error;
	static const struct open_flags uselib_flags = {
		.open_flag = O_LARGEFILE | O_RDONLY | FMODE_EXEC,
		.mode = 0,
		.acc_mode = MAY_READ | MAY_EXEC | MAY_OPEN,
		.intent = LOOKUP_OPEN,
		.lookup_flags = LOOKUP_FOLLOW,
	};

	if (IS_ERR(tmp))
		return PTR_ERR(tmp);
	file = do_filp_open(AT_FDCWD, tmp, &uselib_flags);
	putname(tmp);
	if (IS_ERR(file))
		return PTR_ERR(file);

	error = -EINVAL;
	if (!S_ISREG(file_inode(file)->i_mode))
		goto exit;
	error = -EACCES;
	if (file->f_path.mnt->mnt_flags & MNT_NOEXEC)
		goto exit;

	error = -ENOEXEC;
	read_lock(&binfmt_lock);
	list_for_each_entry(fmt, &formats, lh) {
		if (!fmt->load_shlib)
			continue;
		read_unlock(&binfmt_lock);
		error = fmt->load_shlib(file);
		read_lock(&binfmt_lock);
		if (error != -ENOEXEC)
			break;
	}
	read_unlock(&binfmt_lock);
exit:
	fput(file);
	return error;
}
