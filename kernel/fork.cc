// Creating tasks: copy_process builds a new task from the calling one, sharing or copying each
// resource as the clone flags ask; do_fork starts it, and kernel_thread makes a kernel thread that
// begins in a given function.
//
// tasklist_lock protects the task list, the parent/child links, nr_threads and total_forks. A new
// task is invisible (on no list, attached to no pid) until copy_process links it under that lock,
// and not runnable until do_fork calls wake_up_new_task.
#include <norvo/freezer.h>
#include <norvo/sched_trace.h>
#include <norvo/sched.h>
#include <norvo/iocontext.h>
#include <norvo/tty.h>
#include <norvo/completion.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/posix-timers.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/vmstat.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/random.h>
#include <norvo/bug.h>
#include <norvo/sched/clock.h>
#include <norvo/sched/signal.h>
#include <norvo/sched/autogroup.h>
#include <norvo/signal.h>
#include <norvo/cred.h>
#include <norvo/pid.h>
#include <norvo/pid_namespace.h>
#include <norvo/nsproxy.h>
#include <norvo/user_namespace.h>
#include <norvo/tsacct.h>
#include <norvo/taskstats.h>
#include <norvo/security.h>
#include <norvo/syscalls.h>
#include <norvo/uaccess.h>
#include <norvo/jiffies.h>
#include <norvo/rculist.h>
#include <norvo/fdtable.h>
#include <norvo/fs_struct.h>
#include <norvo/cpu.h>
#include <norvo/ptrace.h>
#include <norvo/seccomp.h>
#include <norvo/futex.h>
#include <norvo/signalfd.h>
#include <norvo/sem.h>
#include <norvo/shm.h>
#include <norvo/cn_proc.h>
#include <norvo/cgroup.h>
#include <asm/processor.h>
#include <norvo/audit.h>
#include <norvo/tty_audit.h>

// Protects the task list and the process tree: readers walk, creation and release write.
DEFINE_RWLOCK(tasklist_lock);

int nr_threads;
int max_threads;
unsigned long total_forks;
// The task that adopts orphans: process 1 once it exists.
struct task_struct *child_reaper = &init_task;

static struct kmem_cache *task_struct_cachep;
static struct kmem_cache *sighand_cachep;
static struct kmem_cache *signal_cachep;
struct kmem_cache *files_cachep;
struct kmem_cache *fs_cachep;

// The largest thread count that memory can carry: one thread per eight stacks' worth of RAM.
static void set_max_threads(unsigned int max_threads_suggested)
{
	u64 threads = (u64)totalram_pages * PAGE_SIZE / (8 * THREAD_SIZE);

	if (threads > max_threads_suggested)
		threads = max_threads_suggested;
	max_threads = (int)clamp_t(u64, threads, 20, 0x3fffffff);
}

void __init fork_init(void)
{
	task_struct_cachep = kmem_cache_create("task_struct", sizeof(struct task_struct), 16,
					       SLAB_PANIC, NULL);
	arch_task_cache_init();
	set_max_threads(0x3fffffff);

	// Every process inherits these through the boot task's limits.
	init_task.signal->rlim[RLIMIT_NPROC].rlim_cur = (unsigned long)max_threads / 2;
	init_task.signal->rlim[RLIMIT_NPROC].rlim_max = (unsigned long)max_threads / 2;
	init_task.signal->rlim[RLIMIT_SIGPENDING] = init_task.signal->rlim[RLIMIT_NPROC];
	proc_caches_init();
}

// A handler table may be looked at under RCU after its last put (signal delivery finds it
// through the task), so its memory is reused only after a grace period; the lock stays valid.
static void sighand_ctor(void *data)
{
	struct sighand_struct *sighand = (struct sighand_struct *)data;

	spin_lock_init(&sighand->siglock);
	init_waitqueue_head(&sighand->signalfd_wqh);
	sighand->actions_used = _NSIG;
}

void __init proc_caches_init(void)
{
	sighand_cachep = kmem_cache_create("sighand_cache", sizeof(struct sighand_struct), 0,
					   SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_DESTROY_BY_RCU,
					   sighand_ctor);
	signal_cachep = kmem_cache_create("signal_cache", sizeof(struct signal_struct), 0,
					  SLAB_HWCACHE_ALIGN | SLAB_PANIC, NULL);
	files_cachep = kmem_cache_create("files_cache", sizeof(struct files_struct), 0,
					 SLAB_HWCACHE_ALIGN | SLAB_PANIC, NULL);
	fs_cachep = kmem_cache_create("fs_cache", sizeof(struct fs_struct), 0,
				      SLAB_HWCACHE_ALIGN | SLAB_PANIC, NULL);
}

// The CPU limit in seconds as ticks: formed in 64 bits and clamped to the largest CPU time, so
// that a large limit is never cut to a small one.
cputime_t rlimit_cpu_ticks(unsigned long secs)
{
	u64 ticks = (u64)secs * HZ;

	return ticks > (cputime_t)~0UL ? (cputime_t)~0UL : (cputime_t)ticks;
}

// ---- Task records and stacks ----

static void account_kernel_stack(void *stack, int account)
{
	struct zone *zone = page_zone(virt_to_page(stack));

	mod_zone_page_state(zone, NR_KERNEL_STACK, account);
}

void free_task(struct task_struct *tsk)
{
	__delayacct_tsk_free(tsk);
	put_seccomp_filter(tsk);
	account_kernel_stack(tsk->stack, -1);
	free_pages((unsigned long)tsk->stack, THREAD_SIZE_ORDER);
	arch_release_task_struct(tsk);
	kmem_cache_free(task_struct_cachep, tsk);
}

void __put_task_struct(struct task_struct *tsk)
{
	WARN_ON(!tsk->exit_state);
	WARN_ON(atomic_read(&tsk->usage));
	WARN_ON(tsk == current);
	exit_creds(tsk);
	put_signal_struct(tsk->signal);
	free_task(tsk);
}

static inline void set_task_stack_end_magic(struct task_struct *tsk)
{
	*end_of_stack(tsk) = STACK_END_MAGIC;
}

// A canary no other stack shares: the pseudo-random generator mixed with the time-stamp
// counter, which differs between any two forks.
static unsigned long fresh_canary(void)
{
	u64 tsc = rdtsc();

	return prandom_u32() ^ (u32)tsc ^ (u32)(tsc >> 32) * 0x9e370001U;
}

static struct task_struct *dup_task_struct(struct task_struct *orig)
{
	struct task_struct *tsk;
	struct thread_info *ti;
	void *stack;

	tsk = (struct task_struct *)kmem_cache_alloc(task_struct_cachep, GFP_KERNEL);
	if (!tsk)
		return NULL;
	stack = (void *)__get_free_pages(GFP_KERNEL, THREAD_SIZE_ORDER);
	if (!stack)
		goto free_tsk;
	if (arch_dup_task_struct(tsk, orig))
		goto free_stack;

	tsk->stack = stack;
	ti = task_thread_info(tsk);
	*ti = *task_thread_info(orig);
	ti->task = tsk;
	// Nobody else can see the new thread yet: its flags need no atomic updates.
	ti->flags &= ~((1U << THREAD_NEED_RESCHED) | (1U << THREAD_USER_RETURN_NOTIFY));
	set_task_stack_end_magic(tsk);
	tsk->stack_canary = fresh_canary();
	atomic_set(&tsk->usage, 2);
	tsk->btrace_seq = 0;
	account_kernel_stack(stack, 1);
	return tsk;

free_stack:
	free_pages((unsigned long)stack, THREAD_SIZE_ORDER);
free_tsk:
	kmem_cache_free(task_struct_cachep, tsk);
	return NULL;
}

// ---- Shared state ----

static int copy_sighand(unsigned long clone_flags, struct task_struct *tsk)
{
	struct sighand_struct *sig;
	unsigned int used;

	if (clone_flags & CLONE_SIGHAND) {
		atomic_inc(&current->sighand->count);
		return 0;
	}
	sig = (struct sighand_struct *)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);
	rcu_assign_pointer(tsk->sighand, sig);
	if (!sig)
		return -ENOMEM;
	atomic_set(&sig->count, 1);
	spin_lock_irq(&current->sighand->siglock);
	// Only the actions below the caller's bound can differ from zero.
	used = current->sighand->actions_used;
	if (used)
		memcpy(sig->action, current->sighand->action, used * sizeof(sig->action[0]));
	sig->actions_flushed = current->sighand->actions_flushed;
	spin_unlock_irq(&current->sighand->siglock);
	// What the table's last owner left above the new bound; nobody else sees the table yet.
	if (unlikely(sig->actions_used > used))
		memset(&sig->action[used], 0, (sig->actions_used - used) * sizeof(sig->action[0]));
	sig->actions_used = (u8)used;
	return 0;
}

// A handler table for a task that stops sharing its own (exec); the caller fills in every
// action, so none is known to be zero.
struct sighand_struct *alloc_sighand(void)
{
	struct sighand_struct *sighand =
		(struct sighand_struct *)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);

	if (sighand)
		sighand->actions_used = _NSIG;
	return sighand;
}

void __cleanup_sighand(struct sighand_struct *sighand)
{
	if (atomic_dec_and_test(&sighand->count)) {
		// Only a table that a signalfd waits on has anyone to tell.
		if (unlikely(waitqueue_active(&sighand->signalfd_wqh)))
			signalfd_cleanup(sighand);
		kmem_cache_free(sighand_cachep, sighand);
	}
}

static int copy_signal(unsigned long clone_flags, struct task_struct *tsk)
{
	struct signal_struct *sig;

	if (clone_flags & CLONE_THREAD)
		return 0;
	sig = (struct signal_struct *)kmem_cache_alloc(signal_cachep, GFP_KERNEL);
	tsk->signal = sig;
	if (!sig)
		return -ENOMEM;
	// Everything starts at zero but the fields set below before anything reads them: the counts,
	// the thread list, the children's wait queue, the signal target and the shared queue that
	// lead the record, the limits, and the real timer and the CPU-timer lists, which their own
	// set-up writes whole. The clears are the compiler's inline string stores: memset is a call.
	static_assert(offsetof(struct signal_struct, group_exit_code) ==
		      sizeof(sig->sigcnt) + sizeof(sig->live) + sizeof(sig->nr_threads) +
			      sizeof(sig->thread_head) + sizeof(sig->wait_chldexit) +
			      sizeof(sig->curr_target) + sizeof(sig->shared_pending));
	__builtin_memset(&sig->group_exit_code, 0,
			 offsetof(struct signal_struct, rlim) -
				 offsetof(struct signal_struct, group_exit_code));
	__builtin_memset(&sig->rlim[RLIM_NLIMITS], 0,
			 offsetof(struct signal_struct, real_timer) -
				 offsetof(struct signal_struct, rlim[RLIM_NLIMITS]));
	__builtin_memset(&sig->it_real_incr, 0,
			 offsetof(struct signal_struct, cpu_timers) -
				 offsetof(struct signal_struct, it_real_incr));
	static_assert(offsetof(struct signal_struct, it_real_incr) ==
		      offsetof(struct signal_struct, real_timer) + sizeof(sig->real_timer));
	static_assert(sizeof(*sig) == offsetof(struct signal_struct, cpu_timers[3]));

	sig->nr_threads = 1;
	atomic_set(&sig->live, 1);
	atomic_set(&sig->sigcnt, 1);
	// The thread list holds the new task; its node is linked in place of the copied one.
	sig->thread_head.next = &tsk->thread_node;
	sig->thread_head.prev = &tsk->thread_node;
	tsk->thread_node.next = &sig->thread_head;
	tsk->thread_node.prev = &sig->thread_head;
	init_waitqueue_head(&sig->wait_chldexit);
	sig->curr_target = tsk;
	mutex_init(&sig->cred_guard_mutex);
	init_sigpending(&sig->shared_pending);
	sched_autogroup_fork(sig);
	tty_audit_fork(sig);

	task_lock(current->group_leader);
	__builtin_memcpy(sig->rlim, current->signal->rlim, sizeof(sig->rlim));
	task_unlock(current->group_leader);

	// Interval timers start off in the child; the CPU limit is armed from the copied limit.
	INIT_LIST_HEAD(&sig->posix_timers);
	hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	sig->real_timer.function = it_real_fn;
	posix_cpu_timers_init_group(sig);

	sig->oom_score_adj = current->signal->oom_score_adj;
	sig->oom_score_adj_min = current->signal->oom_score_adj_min;
	sig->has_child_subreaper = current->signal->has_child_subreaper ||
				   current->signal->is_child_subreaper;
	return 0;
}

static void free_signal_struct(struct signal_struct *sig)
{
	taskstats_tgid_free(sig);
	sched_autogroup_exit(sig);
	kmem_cache_free(signal_cachep, sig);
}

void put_signal_struct(struct signal_struct *sig)
{
	if (atomic_dec_and_test(&sig->sigcnt))
		free_signal_struct(sig);
}

// ---- copy_process ----

static struct task_struct *copy_process(unsigned long clone_flags, unsigned long stack_start,
					unsigned long stack_size, int __user *child_tidptr,
					struct pid *pid, int trace)
{
	struct task_struct *p;
	int retval;

	if ((clone_flags & CLONE_PARENT) && (current->signal->flags & SIGNAL_UNKILLABLE))
		return (struct task_struct *)ERR_PTR(-EINVAL);
	if ((clone_flags & CLONE_SIGHAND) && (clone_flags & (CLONE_NEWUSER | CLONE_NEWPID)))
		return (struct task_struct *)ERR_PTR(-EINVAL);
	if ((clone_flags & CLONE_SIGHAND) &&
	    task_active_pid_ns(current) != current->nsproxy->pid_ns_for_children)
		return (struct task_struct *)ERR_PTR(-EINVAL);

	retval = security_task_create(clone_flags);
	if (retval)
		return (struct task_struct *)ERR_PTR(retval);

	p = dup_task_struct(current);
	if (!p)
		return (struct task_struct *)ERR_PTR(-ENOMEM);
	// The copied pointer is the parent's record: the child gets its own before anything can
	// fail and free it.
	__delayacct_tsk_init(p);
	acct_clear_integrals(p);
	raw_spin_lock_init(&p->pi_lock);
	p->task_works = NULL;
	p->pi_waiters = RB_ROOT;
	p->pi_waiters_leftmost = NULL;
	p->pi_blocked_on = NULL;
	// The filter chain is shared under the parent's siglock below; until then an error path
	// must not drop a reference the child never took.
	p->seccomp.filter = NULL;
	p->robust_list = NULL;
	p->splice_pipe = NULL;
	INIT_LIST_HEAD(&p->pi_state_list);
	p->pi_state_cache = NULL;
	p->files = NULL;
	p->fs = NULL;
	// Nothing is pending for the new thread; it keeps the caller's blocked mask. The thread is
	// not visible yet: its flags are changed without atomic operations.
	task_thread_info(p)->flags &= ~(1U << THREAD_SIGNAL_PENDING);
	init_sigpending(&p->pending);
	sigemptyset(&p->real_blocked);
	p->last_siginfo = NULL;
	p->notifier = NULL;
	p->audit_context = NULL;
	// A thread sharing the caller's memory cannot share its alternate stack.
	if ((clone_flags & (CLONE_VM | CLONE_VFORK)) == CLONE_VM)
		p->sas_ss_sp = p->sas_ss_size = 0;

	retval = -EAGAIN;
	if (atomic_read(&p->real_cred->user->processes) >= (int)task_rlimit(p, RLIMIT_NPROC) &&
	    p->real_cred->user != &root_user && !capable(CAP_SYS_RESOURCE) &&
	    !capable(CAP_SYS_ADMIN))
		goto bad_fork_free;
	current->flags &= ~PF_NPROC_EXCEEDED;

	retval = copy_creds(p, clone_flags);
	if (retval < 0)
		goto bad_fork_free;

	retval = -EAGAIN;
	if (nr_threads >= max_threads)
		goto bad_fork_cleanup_count;

	p->flags &= ~(PF_SUPERPRIV | PF_WQ_WORKER);
	p->flags |= PF_FORKNOEXEC;
	INIT_LIST_HEAD(&p->children);
	INIT_LIST_HEAD(&p->sibling);
	p->vfork_done = NULL;
	spin_lock_init(&p->alloc_lock);
	p->utime = p->stime = p->gtime = 0;
	p->utimescaled = p->stimescaled = 0;
	p->prev_cputime.utime = p->prev_cputime.stime = 0;
	p->ioac = {};
	// The parent's submission loop and plug live on its stack; its I/O context is shared or
	// copied by copy_io below.
	p->bio_list = NULL;
	p->plug = NULL;
	p->io_context = NULL;
	posix_cpu_timers_init(p);
	p->default_timer_slack_ns = current->timer_slack_ns;
	p->start_time = local_clock();
	p->real_start_time = p->start_time;
	// The child starts in its parent's cpuset with the parent's CPUs and nodes, copied above.
	p->cpuset_mem_spread_rotor = NUMA_NO_NODE;
	p->cpuset_slab_spread_rotor = NUMA_NO_NODE;
	seqcount_init(&p->mems_allowed_seq);
	cgroup_fork(p);

	retval = sched_fork(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_count;
	retval = audit_alloc(p);
	if (retval)
		goto bad_fork_cleanup_count;

	INIT_LIST_HEAD(&p->sysvshm.shm_clist);
	p->sysvsem.undo_list = NULL;
	retval = copy_files(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_count;
	retval = copy_fs(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_count;
	retval = copy_sighand(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_count;
	retval = copy_signal(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_sighand;
	retval = copy_mm(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_signal;
	retval = copy_namespaces(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_mm;
	// After the namespaces: a shared undo list across IPC namespaces is refused there first.
	retval = copy_semundo(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_namespaces;
	retval = copy_io(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_semundo;
	retval = copy_thread(clone_flags, stack_start, stack_size, p);
	if (retval)
		goto bad_fork_cleanup_io;

	if (pid != &init_struct_pid) {
		pid = alloc_pid(p->nsproxy->pid_ns_for_children);
		if (IS_ERR(pid)) {
			retval = PTR_ERR(pid);
			goto bad_fork_cleanup_io;
		}
	}

	p->set_child_tid = (clone_flags & CLONE_CHILD_SETTID) ? child_tidptr : NULL;
	p->clear_child_tid = (clone_flags & CLONE_CHILD_CLEARTID) ? child_tidptr : NULL;
	task_thread_info(p)->flags &= ~((1U << THREAD_SYSCALL_TRACE) | (1U << THREAD_SYSCALL_EMU));
	// A stepped parent's trap flag is the tracer's, not the child's.
	user_disable_single_step(p);
	p->pid = pid_nr(pid);
	if (clone_flags & CLONE_THREAD) {
		p->exit_signal = -1;
		p->group_leader = current->group_leader;
		p->tgid = current->tgid;
	} else {
		p->exit_signal = (clone_flags & CLONE_PARENT) ? current->group_leader->exit_signal
							      : (int)(clone_flags & CSIGNAL);
		p->group_leader = p;
		p->tgid = p->pid;
	}
	p->pdeath_signal = 0;
	p->exit_state = 0;
	INIT_LIST_HEAD(&p->thread_group);
	INIT_LIST_HEAD(&p->tasks);

	write_lock_irq(&tasklist_lock);
	if (clone_flags & (CLONE_PARENT | CLONE_THREAD)) {
		p->real_parent = current->real_parent;
		p->parent_exec_id = current->parent_exec_id;
	} else {
		p->real_parent = current;
		p->parent_exec_id = current->self_exec_id;
	}

	spin_lock(&current->sighand->siglock);
	// A signal that arrived for the caller meanwhile is handled first, and the fork restarted, so
	// that a group-wide signal either reaches the child or sees the caller.
	if (signal_pending(current)) {
		spin_unlock(&current->sighand->siglock);
		write_unlock_irq(&tasklist_lock);
		retval = -ERESTARTNOINTR;
		goto bad_fork_free_pid;
	}

	copy_seccomp(p);

	if (likely(p->pid)) {
		ptrace_init_task(p, (clone_flags & CLONE_PTRACE) || trace);

		p->pids[PIDTYPE_PID].pid = pid;
		if (thread_group_leader(p)) {
			p->pids[PIDTYPE_PGID].pid = task_pgrp(current);
			p->pids[PIDTYPE_SID].pid = task_session(current);
			// The first process of a namespace adopts its orphans.
			if (pid->numbers[pid->level].nr == 1) {
				pid->numbers[pid->level].ns->child_reaper = p;
				if (pid->numbers[pid->level].ns == &init_pid_ns)
					child_reaper = p;
				p->signal->flags |= SIGNAL_UNKILLABLE;
			}
			p->signal->leader_pid = pid;
			p->signal->tty = tty_kref_get(current->signal->tty);
			list_add_tail(&p->sibling, &p->real_parent->children);
			list_add_tail_rcu(&p->tasks, &init_task.tasks);
			attach_leader_pids(p);
		} else {
			current->signal->nr_threads++;
			atomic_inc(&current->signal->live);
			atomic_inc(&current->signal->sigcnt);
			list_add_tail_rcu(&p->thread_group, &p->group_leader->thread_group);
			list_add_tail_rcu(&p->thread_node, &p->signal->thread_head);
			attach_pid(p, PIDTYPE_PID);
		}
		nr_threads++;
	}
	// The child's group follows its own signal structure, set up after the scheduler's fork
	// (an idle thread, with no pid, stays where it is). The group copied from the caller is
	// taken again here: a new session may have moved the caller since, freeing the old group,
	// and none can while the caller's signal lock is held.
	if (likely(p->pid))
		sched_fork_regroup(p);
	total_forks++;
	spin_unlock(&current->sighand->siglock);
	write_unlock_irq(&tasklist_lock);
	proc_fork_connector(p);
	cgroup_post_fork(p);
	return p;

bad_fork_free_pid:
	if (pid != &init_struct_pid)
		free_pid(pid);
bad_fork_cleanup_io:
	if (p->io_context)
		exit_io_context(p);
bad_fork_cleanup_semundo:
	exit_sem(p);
bad_fork_cleanup_namespaces:
	exit_task_namespaces(p);
bad_fork_cleanup_mm:
	if (p->mm)
		mmput(p->mm);
	p->mm = NULL;
bad_fork_cleanup_signal:
	if (!(clone_flags & CLONE_THREAD))
		free_signal_struct(p->signal);
bad_fork_cleanup_sighand:
	__cleanup_sighand(p->sighand);
bad_fork_cleanup_count:
	audit_free(p);
	atomic_dec(&p->cred->user->processes);
	exit_creds(p);
bad_fork_free:
	exit_fs(p);
	exit_files(p);
	free_task(p);
	return (struct task_struct *)ERR_PTR(retval);
}

// Inline in fork(), whose constant flags settle most of the tests at compile time.
static __always_inline long __do_fork(unsigned long clone_flags, unsigned long stack_start,
				      unsigned long stack_size, int __user *parent_tidptr,
				      int __user *child_tidptr)
{
	struct task_struct *p;
	struct completion vfork;
	struct pid *pid;
	bool hold_pid;
	int trace = 0;
	long nr;

	if ((clone_flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS))
		return -EINVAL;
	if ((clone_flags & (CLONE_NEWUSER | CLONE_FS)) == (CLONE_NEWUSER | CLONE_FS))
		return -EINVAL;
	if ((clone_flags & CLONE_NEWUSER) && !unprivileged_userns_clone && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND))
		return -EINVAL;
	if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM))
		return -EINVAL;

	// The tracer asked to follow this kind of child: it is traced from its first instruction.
	if (!(clone_flags & CLONE_UNTRACED)) {
		if (clone_flags & CLONE_VFORK)
			trace = PTEVT_VFORK;
		else if ((clone_flags & CSIGNAL) != SIGCHLD)
			trace = PTEVT_CLONE;
		else
			trace = PTEVT_FORK;
		if (likely(!ptrace_event_enabled(current, trace)))
			trace = 0;
	}

	p = copy_process(clone_flags, stack_start, stack_size, child_tidptr, NULL, trace);
	if (IS_ERR(p))
		return PTR_ERR(p);

	// The child cannot run, let alone exit and be reaped, before it is woken: a reference on
	// its pid is needed only where the pid is used after that.
	hold_pid = trace || (clone_flags & CLONE_VFORK);
	pid = hold_pid ? get_task_pid(p, PIDTYPE_PID) : task_pid(p);
	nr = pid_vnr(pid);
	if (clone_flags & CLONE_PARENT_SETTID)
		(void)put_user((int)nr, parent_tidptr);
	if (clone_flags & CLONE_VFORK) {
		p->vfork_done = &vfork;
		init_completion(&vfork);
		get_task_struct(p);
	}

	trace_sched_process_fork(current, p);
	wake_up_new_task(p);
	if (unlikely(trace))
		ptrace_event_pid(trace, pid);

	if (clone_flags & CLONE_VFORK) {
		int killed;

		// The parent cannot run before its child releases the memory: the freezer may
		// count it as frozen, and it freezes on its way out if asked.
		freezer_do_not_count();
		killed = wait_for_completion_killable(&vfork);
		freezer_count();
		if (killed) {
			// The child goes on alone; it must not complete what is no longer there.
			task_lock(p);
			p->vfork_done = NULL;
			task_unlock(p);
		} else {
			ptrace_event_pid(PTEVT_VFORK_DONE, pid);
		}
		put_task_struct(p);
	}
	if (hold_pid)
		put_pid(pid);
	return nr;
}

long do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
	     int __user *parent_tidptr, int __user *child_tidptr)
{
	return __do_fork(clone_flags, stack_start, stack_size, parent_tidptr, child_tidptr);
}

pid_t kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
	return (pid_t)do_fork(flags | CLONE_VM | CLONE_UNTRACED, (unsigned long)fn,
			      (unsigned long)arg, NULL, NULL);
}

struct task_struct *fork_idle(int cpu)
{
	struct task_struct *task = copy_process(CLONE_VM, 0, 0, NULL, &init_struct_pid, 0);

	if (!IS_ERR(task)) {
		for (int type = PIDTYPE_PID; type < PIDTYPE_MAX; type++) {
			INIT_HLIST_NODE(&task->pids[type].node);
			task->pids[type].pid = &init_struct_pid;
		}
		init_idle(task, cpu);
	}
	return task;
}

// While 0, creating a user namespace needs CAP_SYS_ADMIN.
int unprivileged_userns_clone;

SYSCALL_DEFINE0(fork)
{
	return __do_fork(SIGCHLD, 0, 0, NULL, NULL);
}

SYSCALL_DEFINE0(vfork)
{
	return do_fork(CLONE_VFORK | CLONE_VM | SIGCHLD, 0, 0, NULL, NULL);
}

SYSCALL_DEFINE5(clone, unsigned long, clone_flags, unsigned long, newsp,
		int __user *, parent_tidptr, unsigned long, tls, int __user *, child_tidptr)
{
	(void)tls;
	return do_fork(clone_flags, newsp, 0, parent_tidptr, child_tidptr);
}

// ---- unshare ----

#define UNSHARE_FLAGS                                                                            \
	(CLONE_THREAD | CLONE_FS | CLONE_NEWNS | CLONE_SIGHAND | CLONE_VM | CLONE_FILES |         \
	 CLONE_SYSVSEM | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWUSER | CLONE_NEWPID)
static_assert(UNSHARE_FLAGS == 0x7C070F00);

// The requests that unshare cannot carry out succeed only when there is nothing to unshare.
static int check_unshare_flags(unsigned long unshare_flags)
{
	if (unshare_flags & ~UNSHARE_FLAGS)
		return -EINVAL;
	if (unshare_flags & (CLONE_THREAD | CLONE_SIGHAND | CLONE_VM)) {
		if (!thread_group_empty(current))
			return -EINVAL;
	}
	if (unshare_flags & (CLONE_SIGHAND | CLONE_VM)) {
		if (atomic_read(&current->sighand->count) > 1)
			return -EINVAL;
	}
	if (unshare_flags & CLONE_VM) {
		if (!current_is_single_threaded())
			return -EINVAL;
	}
	return 0;
}

static int unshare_fs(unsigned long unshare_flags, struct fs_struct **new_fsp)
{
	struct fs_struct *fs = current->fs;

	if (!(unshare_flags & CLONE_FS) || !fs)
		return 0;
	if (fs->users == 1)
		return 0;
	*new_fsp = copy_fs_struct(fs);
	return *new_fsp ? 0 : -ENOMEM;
}

static int unshare_fd(unsigned long unshare_flags, struct files_struct **new_fdp)
{
	struct files_struct *fd = current->files;
	int error = 0;

	if ((unshare_flags & CLONE_FILES) && fd && atomic_read(&fd->count) > 1) {
		*new_fdp = dup_fd(fd, &error);
		if (!*new_fdp)
			return error;
	}
	return 0;
}

SYSCALL_DEFINE1(unshare, unsigned long, unshare_flags)
{
	struct fs_struct *fs, *new_fs = NULL;
	struct files_struct *fd, *new_fd = NULL;
	struct cred *new_cred = NULL;
	struct nsproxy *new_nsproxy = NULL;
	int err;

	if (unshare_flags & CLONE_NEWUSER)
		unshare_flags |= CLONE_THREAD | CLONE_FS;
	if (unshare_flags & CLONE_VM)
		unshare_flags |= CLONE_SIGHAND;
	if (unshare_flags & CLONE_SIGHAND)
		unshare_flags |= CLONE_THREAD;
	if (unshare_flags & CLONE_NEWNS)
		unshare_flags |= CLONE_FS;
	if ((unshare_flags & CLONE_NEWUSER) && !unprivileged_userns_clone &&
	    !capable(CAP_SYS_ADMIN))
		return -EPERM;

	err = check_unshare_flags(unshare_flags);
	if (err)
		goto bad_unshare_out;
	err = unshare_fs(unshare_flags, &new_fs);
	if (err)
		goto bad_unshare_out;
	err = unshare_fd(unshare_flags, &new_fd);
	if (err)
		goto bad_unshare_cleanup_fs;
	err = unshare_userns(unshare_flags, &new_cred);
	if (err)
		goto bad_unshare_cleanup_fd;
	err = unshare_nsproxy_namespaces(unshare_flags, &new_nsproxy, new_cred, new_fs);
	if (err)
		goto bad_unshare_cleanup_cred;

	if (new_fs || new_fd || new_cred || new_nsproxy ||
	    (unshare_flags & (CLONE_SYSVSEM | CLONE_NEWIPC))) {
		// Leaving the undo state is an exit as far as the semaphores are concerned: the
		// adjustments are applied now, in the namespace whose sets they belong to (after
		// the switch the identifiers would name nothing, and they would never be undone).
		if (unshare_flags & (CLONE_SYSVSEM | CLONE_NEWIPC))
			exit_sem(current);
		// The segments this task created stay behind in the old namespace as orphans.
		if (unshare_flags & CLONE_NEWIPC) {
			exit_shm(current);
			INIT_LIST_HEAD(&current->sysvshm.shm_clist);
		}
		if (new_nsproxy)
			switch_task_namespaces(current, new_nsproxy);
		task_lock(current);
		if (new_fs) {
			fs = current->fs;
			spin_lock(&fs->lock);
			current->fs = new_fs;
			new_fs = --fs->users ? NULL : fs;
			spin_unlock(&fs->lock);
		}
		if (new_fd) {
			fd = current->files;
			current->files = new_fd;
			new_fd = fd;
		}
		task_unlock(current);
		if (new_cred) {
			commit_creds(new_cred);
			new_cred = NULL;
		}
	}

bad_unshare_cleanup_cred:
	if (new_cred)
		put_cred(new_cred);
bad_unshare_cleanup_fd:
	if (new_fd)
		put_files_struct(new_fd);
bad_unshare_cleanup_fs:
	if (new_fs)
		free_fs_struct(new_fs);
bad_unshare_out:
	return err;
}

// A thread lets go of an address space (exit, or exec replacing it). A vfork parent waits for
// exactly this, and a thread library waits on the thread-id word the thread asked to have cleared:
// it is zeroed and its futex woken, but only when other users of the memory remain (nobody else
// can look at it otherwise, and a write there could fault for nothing).
void mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
	if (tsk->vfork_done && !(tsk->flags & PF_KTHREAD)) {
		struct completion *vfork;

		task_lock(tsk);
		vfork = tsk->vfork_done;
		tsk->vfork_done = NULL;
		task_unlock(tsk);
		if (vfork)
			complete(vfork);
	}
	if (tsk->clear_child_tid) {
		if (atomic_read(&mm->mm_users) > 1) {
			// A fault here (the word was unmapped) is the thread library's affair: nothing is
			// woken for a word that was never written.
			if (!put_user(0, tsk->clear_child_tid))
				do_futex((u32 __user *)tsk->clear_child_tid, FUTEX_WAKE, 1, NULL, NULL, 0, 0);
		}
		tsk->clear_child_tid = NULL;
	}
}

SYSCALL_DEFINE1(set_tid_address, int __user *, tidptr)
{
	current->clear_child_tid = tidptr;
	return task_pid_vnr(current);
}

bool current_is_single_threaded(void)
{
	struct mm_struct *mm = current->mm;

	if (atomic_read(&current->signal->live) != 1)
		return false;
	return !mm || atomic_read(&mm->mm_users) == 1;
}

// ---- Names ----

void set_task_comm(struct task_struct *tsk, const char *buf)
{
	task_lock(tsk);
	strlcpy(tsk->comm, buf, sizeof(tsk->comm));
	task_unlock(tsk);
}

char *get_task_comm(char *buf, struct task_struct *tsk)
{
	task_lock(tsk);
	strncpy(buf, tsk->comm, sizeof(tsk->comm));
	task_unlock(tsk);
	return buf;
}

// The private copy of a table another task shares.
static noinline int unshare_shared_files(struct task_struct *task,
					 struct files_struct **displaced)
{
	struct files_struct *copy;
	int error = 0;

	copy = dup_fd(task->files, &error);
	if (!copy)
		return error;
	*displaced = task->files;
	task_lock(task);
	task->files = copy;
	task_unlock(task);
	return 0;
}

// Exec and core dumps must not let another thread's descriptors change under them: the shared
// table comes back in *displaced for the caller to put back on failure or drop. Most execs find
// a table of their own, which needs no frame for the copy's error word.
int unshare_files(struct files_struct **displaced)
{
	struct task_struct *task = current;

	*displaced = NULL;
	if (!task->files || atomic_read(&task->files->count) == 1)
		return 0;
	return unshare_shared_files(task, displaced);
}
