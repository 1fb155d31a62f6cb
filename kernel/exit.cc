// Ending tasks: do_exit tears the calling thread down, hands its children to a new parent, tells
// its parent and leaves a zombie for the parent to reap or a dead record to release at once; the
// wait calls collect exit statuses and reap.
//
// A task record lives until both of its references are gone: the one dropped a grace period after
// the task is released (release_task) and the one dropped after its final switch
// (finish_task_switch). tasklist_lock (written) guards the tree during exit and release; the wait
// search reads under it, and the compare-and-exchange on exit_state picks the one reaper.
#include <norvo/sched_trace.h>
#include <norvo/sched.h>
#include <norvo/iocontext.h>
#include <norvo/task_work.h>
#include <norvo/tty.h>
#include <norvo/sched/signal.h>
#include <norvo/sched/autogroup.h>
#include <norvo/posix-timers.h>
#include <norvo/signal.h>
#include <norvo/fdtable.h>
#include <norvo/fs_struct.h>
#include <norvo/completion.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <norvo/bug.h>
#include <norvo/cred.h>
#include <norvo/pid.h>
#include <norvo/pid_namespace.h>
#include <norvo/acct.h>
#include <norvo/tsacct.h>
#include <norvo/taskstats.h>
#include <norvo/nsproxy.h>
#include <norvo/security.h>
#include <norvo/syscalls.h>
#include <norvo/errno.h>
#include <norvo/wait.h>
#include <norvo/rculist.h>
#include <norvo/proc_fs.h>
#include <norvo/user_namespace.h>
#include <norvo/mm.h>
#include <norvo/ptrace.h>
#include <norvo/futex.h>
#include <norvo/splice.h>
#include <norvo/slab.h>
#include <norvo/cn_proc.h>
#include <norvo/cgroup.h>
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <norvo/audit.h>
#include <norvo/tty_audit.h>

// Wait options (user ABI).
#define WNOHANG 0x00000001
#define WUNTRACED 0x00000002
#define WSTOPPED WUNTRACED
#define WEXITED 0x00000004
#define WCONTINUED 0x00000008
#define WNOWAIT 0x01000000
#define __WNOTHREAD 0x20000000
#define __WALL 0x40000000
#define __WCLONE 0x80000000

#define P_ALL 0
#define P_PID 1
#define P_PGID 2

// ---- Release ----

static void __unhash_process(struct task_struct *p, bool group_dead)
{
	nr_threads--;
	detach_task_pids(p, group_dead);
	if (group_dead) {
		// Walkers of the task list hold tasklist_lock, so the entry may be emptied at once.
		list_del_init(&p->tasks);
		list_del_init(&p->sibling);
	}
	list_del_rcu(&p->thread_group);
	list_del_rcu(&p->thread_node);
}

// Most exiting tasks have nothing queued: then only the pending set is cleared, with no call.
static inline void exit_flush_sigqueue(struct sigpending *queue)
{
	if (likely(list_empty(&queue->list)))
		sigemptyset(&queue->signal);
	else
		flush_sigqueue(queue);
}

// Caller holds tasklist_lock for writing. The thread's counters go into the group's totals.
static void __exit_signal(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	bool group_dead = thread_group_leader(tsk);
	struct sighand_struct *sighand = tsk->sighand;
	struct tty_struct *tty = NULL;

	spin_lock(&sighand->siglock);
	if (!group_dead) {
		if (sig->notify_count > 0 && !--sig->notify_count)
			wake_up_process(sig->group_exit_task);
		if (tsk == sig->curr_target)
			sig->curr_target = next_thread(tsk);
	} else {
		tty = sig->tty;
		sig->tty = NULL;
	}
	sig->utime += tsk->utime;
	sig->stime += tsk->stime;
	sig->gtime += tsk->gtime;
	sig->min_flt += tsk->min_flt;
	sig->maj_flt += tsk->maj_flt;
	sig->nvcsw += tsk->nvcsw;
	sig->nivcsw += tsk->nivcsw;
	sig->sum_sched_runtime += tsk->se.sum_exec_runtime;
	task_io_accounting_add(&sig->ioac, &tsk->ioac);
	// The CPU timers of a thread (and of a group) that goes lose their target.
	// A group without timers on its clocks (nearly every one) has nothing to clean up: no call.
	posix_cpu_timers_exit(tsk);
	if (group_dead && !(list_empty(&sig->cpu_timers[0]) && list_empty(&sig->cpu_timers[1]) &&
			    list_empty(&sig->cpu_timers[2])))
		posix_cpu_timers_exit_group(tsk);
	sig->nr_threads--;
	__unhash_process(tsk, group_dead);
	// Signals nobody will take any more.
	exit_flush_sigqueue(&tsk->pending);
	if (group_dead)
		exit_flush_sigqueue(&sig->shared_pending);
	tsk->sighand = NULL;
	spin_unlock(&sighand->siglock);

	__cleanup_sighand(sighand);
	tty_kref_put(tty);
	clear_tsk_thread_flag(tsk, THREAD_SIGNAL_PENDING);
}

static void delayed_put_task_struct(struct rcu_head *rhp)
{
	struct task_struct *tsk = container_of(rhp, struct task_struct, rcu);

	trace_sched_process_free(tsk);
	put_task_struct(tsk);
}

void release_task(struct task_struct *p)
{
	struct task_struct *leader;
	bool zap_leader;

repeat:
	atomic_dec(&__task_cred(p)->user->processes);
	// Its /proc entries go now: unused, they would stay cached until reclaim, as nothing
	// looks up a dead process's number again.
	proc_flush_task(p);
	write_lock_irq(&tasklist_lock);
	if (unlikely(p->ptrace))
		__ptrace_unlink(p);
	__exit_signal(p);

	// The last thread of a zombie leader reports the leader's exit, which waited for it.
	zap_leader = false;
	leader = p->group_leader;
	if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
		zap_leader = do_notify_parent(leader, leader->exit_signal);
		if (zap_leader)
			leader->exit_state = EXIT_DEAD;
	}
	write_unlock_irq(&tasklist_lock);

	release_thread(p);
	call_rcu(&p->rcu, delayed_put_task_struct);

	p = leader;
	if (unlikely(zap_leader))
		goto repeat;
}

// ---- Orphaned process groups ----

// Whether no member of pgrp (but `ignored`) has a parent in another group of the same session:
// then nobody is left to continue a stopped job.
static bool will_become_orphaned_pgrp(struct pid *pgrp, struct task_struct *ignored)
{
	struct task_struct *p;

	do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
		if ((p == ignored) || (p->exit_state && thread_group_empty(p)) ||
		    is_global_init(p->real_parent))
			continue;
		if (task_pgrp(p->real_parent) != pgrp &&
		    task_session(p->real_parent) == task_session(p))
			return false;
	} while_each_pid_task(pgrp, PIDTYPE_PGID, p);
	return true;
}

bool is_current_pgrp_orphaned(void)
{
	bool retval;

	read_lock(&tasklist_lock);
	retval = will_become_orphaned_pgrp(task_pgrp(current), NULL);
	read_unlock(&tasklist_lock);
	return retval;
}

static bool has_stopped_jobs(struct pid *pgrp)
{
	struct task_struct *p;

	do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
		if (p->signal->flags & SIGNAL_STOP_STOPPED)
			return true;
	} while_each_pid_task(pgrp, PIDTYPE_PGID, p);
	return false;
}

// A process group orphaned by this exit or re-parenting, with a stopped member, is sent SIGHUP
// and then SIGCONT, since no job control is left to continue it.
static void kill_orphaned_pgrp(struct task_struct *tsk, struct task_struct *parent)
{
	struct pid *pgrp = task_pgrp(tsk);
	struct task_struct *ignored_task = tsk;
	struct task_struct *p;

	if (!parent)
		parent = tsk->real_parent;
	else
		ignored_task = NULL;

	if (task_pgrp(parent) != pgrp && task_session(parent) == task_session(tsk) &&
	    will_become_orphaned_pgrp(pgrp, ignored_task) && has_stopped_jobs(pgrp)) {
		do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
			group_send_sig_info(SIGHUP, NULL, p);
			group_send_sig_info(SIGCONT, NULL, p);
		} while_each_pid_task(pgrp, PIDTYPE_PGID, p);
	}
}

// ---- Exit ----

// A kthread's vfork_done is its stopper's completion, signalled here; a vfork parent is released
// by mm_release, whether there is an address space or not.
static void complete_vfork_done(struct task_struct *tsk)
{
	struct completion *vfork;

	task_lock(tsk);
	vfork = tsk->vfork_done;
	if (likely(vfork)) {
		tsk->vfork_done = NULL;
		complete(vfork);
	}
	task_unlock(tsk);
}

static void exit_mm(struct task_struct *tsk)
{
	if (tsk->mm)
		mm_release(tsk, tsk->mm);
	if (tsk->vfork_done)
		complete_vfork_done(tsk);
	exit_mm_release(tsk);
}

static struct task_struct *find_alive_thread(struct task_struct *p)
{
	struct task_struct *t = p;

	do {
		if (!(t->flags & PF_EXITING))
			return t;
	} while_each_thread(p, t);
	return NULL;
}

// Caller holds tasklist_lock for writing. The namespace's reaper; when the exiting task is it, a
// living thread of its group takes over. The initial namespace cannot lose its init.
static struct task_struct *find_child_reaper(struct task_struct *father)
{
	struct pid_namespace *pid_ns = task_active_pid_ns(father);
	struct task_struct *reaper = pid_ns->child_reaper;

	if (likely(reaper != father))
		return reaper;
	reaper = find_alive_thread(father);
	if (reaper) {
		pid_ns->child_reaper = reaper;
		if (pid_ns == &init_pid_ns)
			child_reaper = reaper;
		return reaper;
	}
	write_unlock_irq(&tasklist_lock);
	if (unlikely(pid_ns == &init_pid_ns)) {
		int code = father->signal->group_exit_code ? father->signal->group_exit_code
							   : father->exit_code;
		panic("Attempted to kill init! exitcode=0x%08x\n", code);
	}
	// The init of a child namespace takes every other process of it along. The reaping stores
	// SIGCHLD's handler directly: a fork from a table shared with it must copy that action.
	spin_lock_irq(&father->sighand->siglock);
	if (father->sighand->actions_used < SIGCHLD)
		father->sighand->actions_used = SIGCHLD;
	spin_unlock_irq(&father->sighand->siglock);
	zap_pid_ns_processes(pid_ns);
	write_lock_irq(&tasklist_lock);
	return father;
}

// A living thread of the group; else the nearest sub-reaper ancestor with one; else the reaper.
static struct task_struct *find_new_reaper(struct task_struct *father,
					   struct task_struct *reaper)
{
	struct task_struct *thread, *p;

	thread = find_alive_thread(father);
	if (thread)
		return thread;
	if (father->signal->has_child_subreaper) {
		for (p = father->real_parent; p != reaper && p != &init_task; p = p->real_parent) {
			if (same_thread_group(p, reaper))
				break;
			if (!p->signal->is_child_subreaper)
				continue;
			thread = find_alive_thread(p);
			if (thread)
				return thread;
		}
	}
	return reaper;
}

static void reparent_leader(struct task_struct *father, struct task_struct *p,
			    struct list_head *dead)
{
	if (unlikely(p->exit_state == EXIT_DEAD))
		return;
	// The new parent is in another group: it learns of the child through SIGCHLD.
	p->exit_signal = SIGCHLD;
	if (!p->ptrace && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
		if (do_notify_parent(p, p->exit_signal)) {
			p->exit_state = EXIT_DEAD;
			list_add(&p->ptrace_entry, dead);
		}
	}
	kill_orphaned_pgrp(p, father);
}

static void forget_original_parent(struct task_struct *father, struct list_head *dead)
{
	struct task_struct *p, *t, *reaper;

	if (unlikely(!list_empty(&father->ptraced)))
		exit_ptrace(father, dead);

	reaper = find_child_reaper(father);
	if (list_empty(&father->children))
		return;

	reaper = find_new_reaper(father, reaper);
	list_for_each_entry(p, &father->children, sibling) {
		t = p;
		do {
			t->real_parent = reaper;
			BUG_ON((!t->ptrace) != (t->parent == father));
			if (likely(!t->ptrace))
				t->parent = t->real_parent;
			if (t->pdeath_signal)
				group_send_sig_info(t->pdeath_signal, NULL, t);
		} while_each_thread(p, t);
		if (!same_thread_group(reaper, father))
			reparent_leader(father, p, dead);
	}
	list_splice_tail_init(&father->children, &reaper->children);
}

static void exit_notify(struct task_struct *tsk, bool group_dead)
{
	bool autoreap;
	struct task_struct *p, *n;
	LIST_HEAD(dead);

	write_lock_irq(&tasklist_lock);
	forget_original_parent(tsk, &dead);
	if (group_dead)
		kill_orphaned_pgrp(tsk->group_leader, NULL);

	if (unlikely(tsk->ptrace)) {
		// The tracer reaps a traced thread, learning of it by SIGCHLD unless it is also the
		// parent of a lone leader, which reports with its own exit signal.
		int sig = thread_group_leader(tsk) && thread_group_empty(tsk) &&
					  same_thread_group(tsk->real_parent, tsk->parent)
				  ? tsk->exit_signal
				  : SIGCHLD;
		autoreap = do_notify_parent(tsk, sig);
	} else if (thread_group_leader(tsk)) {
		// A leader with threads left stays a zombie; the last thread's release reports it.
		autoreap = thread_group_empty(tsk) && do_notify_parent(tsk, tsk->exit_signal);
	} else {
		autoreap = true;
	}

	tsk->exit_state = autoreap ? EXIT_DEAD : EXIT_ZOMBIE;
	if (tsk->exit_state == EXIT_DEAD)
		list_add(&tsk->ptrace_entry, &dead);

	// An exec waits for the old leader.
	if (unlikely(tsk->signal->notify_count < 0))
		wake_up_process(tsk->signal->group_exit_task);
	write_unlock_irq(&tasklist_lock);

	list_for_each_entry_safe(p, n, &dead, ptrace_entry) {
		list_del_init(&p->ptrace_entry);
		release_task(p);
	}
}

// Waits until no other CPU holds the task's pi_lock: a wake-up in progress must finish first.
static void wait_pi_lock_free(struct task_struct *tsk)
{
	smp_mb();
	while (raw_spin_is_locked(&tsk->pi_lock))
		cpu_relax();
}

void __noreturn do_exit(long code)
{
	struct task_struct *tsk = current;
	bool group_dead;

	if (unlikely(in_interrupt()))
		panic("Aiee, killing interrupt handler!");
	if (unlikely(!tsk->pid))
		panic("Attempted to kill the idle task!");

	set_fs(USER_DS);

	// A fault during exit: the task cannot be torn down twice.
	if (unlikely(tsk->flags & PF_EXITING)) {
		printk(KERN_ALERT "Fixing recursive fault but reboot is needed!\n");
		tsk->flags |= PF_EXITPIDONE;
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule();
	}
	// Only a tracer can have asked to hear of the exit.
	if (unlikely(tsk->ptrace))
		ptrace_event(PTEVT_EXIT, (unsigned long)code);
	exit_signals(tsk);
	wait_pi_lock_free(tsk);

	int pc = preempt_count() & ~PREEMPT_ACTIVE;
	if (unlikely(pc))
		printk(KERN_INFO "note: %s[%d] exited with preempt_count %d\n", tsk->comm, tsk->pid, pc);

	// The resident pages this thread counted on its own join its address space's counts, which
	// the peak below and the other threads read.
	if (tsk->mm)
		sync_mm_rss(tsk->mm);
	group_dead = atomic_dec_and_test(&tsk->signal->live);
	if (group_dead) {
		// With the whole group in exit nobody can arm the interval timer any more, and an
		// inactive timer is neither queued nor in its handler: most processes never armed
		// it, and need not take its base lock to learn so.
		if (hrtimer_active(&tsk->signal->real_timer))
			hrtimer_cancel(&tsk->signal->real_timer);
		if (unlikely(!list_empty(&tsk->signal->posix_timers)))
			exit_itimers(tsk->signal);
		// The last thread's address space is about to go: its peak is what the parent's
		// wait will report for this process.
		if (tsk->mm)
			setmax_mm_hiwater_rss(&tsk->signal->maxrss, tsk->mm);
	}
	tsk->exit_code = (int)code;
	acct_update_integrals(tsk);
	acct_collect(code, group_dead);
	// Locks the thread held in user memory are handed on while that memory is still there.
	if (unlikely(tsk->robust_list))
		exit_robust_list(tsk);
	if (unlikely(!list_empty(&tsk->pi_state_list)))
		exit_pi_state_list(tsk);
	if (unlikely(tsk->pi_state_cache)) {
		kfree(tsk->pi_state_cache);
		tsk->pi_state_cache = NULL;
	}
	// A recorded call that never returns is written while the address space still shows it.
	audit_free(tsk);
	// The record's memory figures need the address space, which goes next.
	taskstats_exit(tsk, group_dead);
	exit_mm(tsk);
	trace_sched_process_exit(tsk);
	if (group_dead) {
		acct_process();
		tty_audit_exit();
	}
	// Undo lists, timers and the splice pipe are rare: their releases are called only for a
	// task that has one.
	if (unlikely(tsk->sysvsem.undo_list))
		exit_sem(tsk);
	exit_shm(tsk);
	exit_files(tsk);
	exit_fs(tsk);
	if (tsk->io_context)
		exit_io_context(tsk);
	if (unlikely(tsk->splice_pipe))
		free_task_splice_pipe(tsk);
	exit_task_namespaces(tsk);
	// The files closed above are released here, before the parent hears of the end: a pipe the
	// task wrote reads as ended and a mount it used is free once the wait returns.
	exit_task_work(tsk);
	exit_thread();
	sched_autogroup_exit_task(tsk);
	cgroup_exit(tsk);
	// A session leader's end hangs up its terminal for the rest of the session.
	if (group_dead && tsk->signal->leader)
		disassociate_ctty(1);
	proc_exit_connector(tsk);
	exit_notify(tsk, group_dead);

	tsk->flags |= PF_EXITPIDONE;
	wait_pi_lock_free(tsk);
	tsk->state = TASK_DEAD;
	tsk->flags |= PF_NOFREEZE;
	schedule();
	BUG();
	for (;;)
		cpu_relax();
}

void __noreturn complete_and_exit(struct completion *comp, long code)
{
	if (comp)
		complete(comp);
	do_exit(code);
}

// The other threads are told to die by the signal code (a SIGKILL each); the group's code is the
// one they report.
void __noreturn do_group_exit(int exit_code)
{
	struct signal_struct *sig = current->signal;

	BUG_ON(exit_code & 0x80);
	// An exec taking the group over (group_exit_task) kills the others itself and must not be
	// killed by one of them: they just go.
	if ((sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task) {
		exit_code = sig->group_exit_code;
	} else if (!thread_group_empty(current)) {
		struct sighand_struct *const sighand = current->sighand;

		spin_lock_irq(&sighand->siglock);
		if ((sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task) {
			exit_code = sig->group_exit_code;
		} else {
			sig->group_exit_code = exit_code;
			sig->flags = SIGNAL_GROUP_EXIT;
			zap_other_threads(current);
		}
		spin_unlock_irq(&sighand->siglock);
	}
	do_exit(exit_code);
}

SYSCALL_DEFINE1(exit, int, error_code)
{
	do_exit((error_code & 0xff) << 8);
}

SYSCALL_DEFINE1(exit_group, int, error_code)
{
	do_group_exit((error_code & 0xff) << 8);
}

// ---- Wait ----

struct wait_opts {
	enum pid_type wo_type;
	int wo_flags;
	struct pid *wo_pid;
	struct siginfo __user *wo_info;
	int __user *wo_stat;
	struct rusage __user *wo_rusage;
	wait_queue_t child_wait;
	int notask_error;
};

static struct pid *task_pid_type(struct task_struct *task, enum pid_type type)
{
	if (type != PIDTYPE_PID)
		task = task->group_leader;
	return task->pids[type].pid;
}

static int eligible_pid(struct wait_opts *wo, struct task_struct *p)
{
	return wo->wo_type == PIDTYPE_MAX || task_pid_type(p, wo->wo_type) == wo->wo_pid;
}

static int eligible_child(struct wait_opts *wo, struct task_struct *p)
{
	if (!eligible_pid(wo, p))
		return 0;
	// A clone child (one that does not report with SIGCHLD) is seen only with __WCLONE, and
	// then only clone children are; __WALL sees both.
	if (((p->exit_signal != SIGCHLD) ^ !!(wo->wo_flags & __WCLONE)) &&
	    !(wo->wo_flags & __WALL))
		return 0;
	return 1;
}

// Out of line: the record on its stack would otherwise give every wait_consider_task call a
// large frame and a stack-protector check, though few callers ask for the usage.
static noinline int wait_copy_rusage(struct wait_opts *wo, struct task_struct *p)
{
	struct rusage r;

	getrusage(p, RUSAGE_BOTH, &r);
	return copy_to_user(wo->wo_rusage, &r, sizeof(r)) ? -EFAULT : 0;
}

static inline int wait_rusage(struct wait_opts *wo, struct task_struct *p)
{
	return wo->wo_rusage ? wait_copy_rusage(wo, p) : 0;
}

static int wait_noreap_copyout(struct wait_opts *wo, struct task_struct *p, pid_t pid, uid_t uid,
			       int why, int status)
{
	struct siginfo __user *infop;
	int retval = wait_rusage(wo, p);

	put_task_struct(p);
	infop = wo->wo_info;
	if (infop) {
		if (!retval)
			retval = put_user(SIGCHLD, &infop->si_signo);
		if (!retval)
			retval = put_user(0, &infop->si_errno);
		if (!retval)
			retval = put_user((short)why, &infop->si_code);
		if (!retval)
			retval = put_user(pid, &infop->si_pid);
		if (!retval)
			retval = put_user(uid, &infop->si_uid);
		if (!retval)
			retval = put_user(status, &infop->si_status);
	}
	if (!retval)
		retval = pid;
	return retval;
}

// dst gains a + b field by field: two calls of task_io_accounting_add would store every
// intermediate total to dst and load it again, as dst might alias the next source.
static inline void io_accounting_add_both(struct task_io_accounting *dst,
					  const struct task_io_accounting *a,
					  const struct task_io_accounting *b)
{
	dst->rchar += a->rchar + b->rchar;
	dst->wchar += a->wchar + b->wchar;
	dst->syscr += a->syscr + b->syscr;
	dst->syscw += a->syscw + b->syscw;
	dst->read_bytes += a->read_bytes + b->read_bytes;
	dst->write_bytes += a->write_bytes + b->write_bytes;
	dst->cancelled_write_bytes += a->cancelled_write_bytes + b->cancelled_write_bytes;
}

// Caller holds tasklist_lock for reading, which this drops when it reports a child.
static int wait_task_zombie(struct wait_opts *wo, struct task_struct *p)
{
	int state, retval, status;
	pid_t pid = task_pid_vnr(p);
	uid_t uid;
	struct siginfo __user *infop;

	if (!(wo->wo_flags & WEXITED))
		return 0;

	if (unlikely(wo->wo_flags & WNOWAIT)) {
		int exit_code = p->exit_code;
		int why;

		uid = from_kuid_munged(current_user_ns(), task_uid(p));
		get_task_struct(p);
		read_unlock(&tasklist_lock);
		if ((exit_code & 0x7f) == 0) {
			why = CLD_EXITED;
			status = exit_code >> 8;
		} else {
			why = (exit_code & 0x80) ? CLD_DUMPED : CLD_KILLED;
			status = exit_code & 0x7f;
		}
		return wait_noreap_copyout(wo, p, pid, uid, why, status);
	}

	// Only one waiter reaps. A tracer that is not the parent hands the leader on to its parent.
	state = (!same_thread_group(p->real_parent, p->parent) && thread_group_leader(p))
			? EXIT_TRACE
			: EXIT_DEAD;
	if (__sync_val_compare_and_swap(&p->exit_state, EXIT_ZOMBIE, state) != EXIT_ZOMBIE)
		return 0;
	read_unlock(&tasklist_lock);

	if (state == EXIT_DEAD && thread_group_leader(p)) {
		struct signal_struct *psig = current->signal;
		struct signal_struct *sig = p->signal;

		spin_lock_irq(&current->sighand->siglock);
		psig->cutime += p->utime + sig->utime + sig->cutime;
		psig->cstime += p->stime + sig->stime + sig->cstime;
		psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
		psig->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
		psig->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
		psig->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
		psig->cnivcsw += p->nivcsw + sig->nivcsw + sig->cnivcsw;
		psig->cinblock += sig->inblock + sig->cinblock;
		psig->coublock += sig->oublock + sig->coublock;
		psig->cmaxrss = max(psig->cmaxrss, max(sig->maxrss, sig->cmaxrss));
		io_accounting_add_both(&psig->ioac, &p->ioac, &sig->ioac);
		spin_unlock_irq(&current->sighand->siglock);
	}

	retval = wait_rusage(wo, p);
	status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
	if (!retval && wo->wo_stat)
		retval = put_user(status, wo->wo_stat);

	infop = wo->wo_info;
	if (!retval && infop)
		retval = put_user(SIGCHLD, &infop->si_signo);
	if (!retval && infop)
		retval = put_user(0, &infop->si_errno);
	if (!retval && infop) {
		int why;

		if ((status & 0x7f) == 0) {
			why = CLD_EXITED;
			status >>= 8;
		} else {
			why = (status & 0x80) ? CLD_DUMPED : CLD_KILLED;
			status &= 0x7f;
		}
		retval = put_user((short)why, &infop->si_code);
		if (!retval)
			retval = put_user(status, &infop->si_status);
	}
	if (!retval && infop)
		retval = put_user(pid, &infop->si_pid);
	// Only the record names the owner; the task is not released before it is filled in.
	if (!retval && infop) {
		uid = from_kuid_munged(current_user_ns(), task_uid(p));
		retval = put_user(uid, &infop->si_uid);
	}
	if (!retval)
		retval = pid;

	if (state == EXIT_TRACE) {
		write_lock_irq(&tasklist_lock);
		__ptrace_unlink(p);
		state = EXIT_ZOMBIE;
		if (do_notify_parent(p, p->exit_signal))
			state = EXIT_DEAD;
		p->exit_state = state;
		write_unlock_irq(&tasklist_lock);
	}
	if (state == EXIT_DEAD)
		release_task(p);
	return retval;
}

static int *task_stopped_code(struct task_struct *p, bool ptrace)
{
	if (ptrace) {
		if ((p->state & (__TASK_STOPPED | __TASK_TRACED)) && !(p->jobctl & 0x400000))
			return &p->exit_code;
	} else {
		if (p->signal->flags & SIGNAL_STOP_STOPPED)
			return &p->signal->group_exit_code;
	}
	return NULL;
}

static int wait_task_stopped(struct wait_opts *wo, int ptrace, struct task_struct *p)
{
	struct siginfo __user *infop;
	int retval, exit_code, *p_code, why;
	uid_t uid = 0;
	pid_t pid;

	if (!ptrace && !(wo->wo_flags & WUNTRACED))
		return 0;
	if (!task_stopped_code(p, ptrace))
		return 0;

	exit_code = 0;
	spin_lock_irq(&p->sighand->siglock);
	p_code = task_stopped_code(p, ptrace);
	if (unlikely(!p_code))
		goto unlock_sig;
	exit_code = *p_code;
	if (!exit_code)
		goto unlock_sig;
	if (!(wo->wo_flags & WNOWAIT))
		*p_code = 0;
	uid = from_kuid_munged(current_user_ns(), task_uid(p));
unlock_sig:
	spin_unlock_irq(&p->sighand->siglock);
	if (!exit_code)
		return 0;

	get_task_struct(p);
	pid = task_pid_vnr(p);
	why = ptrace ? CLD_TRAPPED : CLD_STOPPED;
	read_unlock(&tasklist_lock);

	if (unlikely(wo->wo_flags & WNOWAIT))
		return wait_noreap_copyout(wo, p, pid, uid, why, exit_code);

	retval = wait_rusage(wo, p);
	if (!retval && wo->wo_stat)
		retval = put_user((exit_code << 8) | 0x7f, wo->wo_stat);
	infop = wo->wo_info;
	if (!retval && infop)
		retval = put_user(SIGCHLD, &infop->si_signo);
	if (!retval && infop)
		retval = put_user(0, &infop->si_errno);
	if (!retval && infop)
		retval = put_user((short)why, &infop->si_code);
	if (!retval && infop)
		retval = put_user(exit_code, &infop->si_status);
	if (!retval && infop)
		retval = put_user(pid, &infop->si_pid);
	if (!retval && infop)
		retval = put_user(uid, &infop->si_uid);
	if (!retval)
		retval = pid;
	put_task_struct(p);
	return retval;
}

static int wait_task_continued(struct wait_opts *wo, struct task_struct *p)
{
	int retval;
	pid_t pid;
	uid_t uid;

	if (!(wo->wo_flags & WCONTINUED))
		return 0;
	if (!(p->signal->flags & SIGNAL_STOP_CONTINUED))
		return 0;

	spin_lock_irq(&p->sighand->siglock);
	if (!(p->signal->flags & SIGNAL_STOP_CONTINUED)) {
		spin_unlock_irq(&p->sighand->siglock);
		return 0;
	}
	if (!(wo->wo_flags & WNOWAIT))
		p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
	uid = from_kuid_munged(current_user_ns(), task_uid(p));
	spin_unlock_irq(&p->sighand->siglock);

	pid = task_pid_vnr(p);
	get_task_struct(p);
	read_unlock(&tasklist_lock);

	if (!wo->wo_info) {
		retval = wait_rusage(wo, p);
		put_task_struct(p);
		if (!retval && wo->wo_stat)
			retval = put_user(0xffff, wo->wo_stat);
		if (!retval)
			retval = pid;
	} else {
		retval = wait_noreap_copyout(wo, p, pid, uid, CLD_CONTINUED, SIGCONT);
		BUG_ON(retval == 0);
	}
	return retval;
}

// Caller holds tasklist_lock for reading. Non-zero: the result (the lock then dropped).
static int wait_consider_task(struct wait_opts *wo, int ptrace, struct task_struct *p)
{
	int exit_state = READ_ONCE(p->exit_state);
	int ret;

	if (unlikely(exit_state == EXIT_DEAD))
		return 0;
	ret = eligible_child(wo, p);
	if (!ret)
		return ret;
	ret = security_task_wait(p);
	if (unlikely(ret < 0)) {
		if (wo->notask_error)
			wo->notask_error = ret;
		return 0;
	}

	// A child traced by its own parent's group is waited for as a tracee.
	if (likely(!ptrace) && unlikely(p->ptrace) && same_thread_group(p->real_parent, p->parent))
		ptrace = 1;

	if (unlikely(exit_state == EXIT_TRACE)) {
		if (likely(!ptrace))
			wo->notask_error = 0;
		return 0;
	}

	if (exit_state == EXIT_ZOMBIE) {
		// A leader whose threads still run is reported once the last of them is gone.
		if (!(p->exit_signal >= 0 && !thread_group_empty(p))) {
			if (unlikely(ptrace) || likely(!p->ptrace))
				return wait_task_zombie(wo, p);
		}
		if (likely(!ptrace) || (wo->wo_flags & (WCONTINUED | WEXITED)))
			wo->notask_error = 0;
	} else {
		wo->notask_error = 0;
	}

	ret = wait_task_stopped(wo, ptrace, p);
	if (ret)
		return ret;
	return wait_task_continued(wo, p);
}

static int do_wait_thread(struct wait_opts *wo, struct task_struct *tsk)
{
	struct task_struct *p;

	list_for_each_entry(p, &tsk->children, sibling) {
		int ret = wait_consider_task(wo, 0, p);
		if (ret)
			return ret;
	}
	return 0;
}

static int ptrace_do_wait(struct wait_opts *wo, struct task_struct *tsk)
{
	struct task_struct *p;

	list_for_each_entry(p, &tsk->ptraced, ptrace_entry) {
		int ret = wait_consider_task(wo, 1, p);
		if (ret)
			return ret;
	}
	return 0;
}

static int child_wait_callback(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
	struct wait_opts *wo = container_of(wait, struct wait_opts, child_wait);
	struct task_struct *p = (struct task_struct *)key;

	if (!eligible_pid(wo, p))
		return 0;
	if ((wo->wo_flags & __WNOTHREAD) && wait->private_ != p->parent)
		return 0;
	return default_wake_function(wait, mode, sync, key);
}

void __wake_up_parent(struct task_struct *p, struct task_struct *parent)
{
	__wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, 1, p);
}

static long do_wait(struct wait_opts *wo)
{
	struct task_struct *tsk;
	int retval;

	trace_sched_process_wait(wo->wo_pid);
	init_waitqueue_func_entry(&wo->child_wait, child_wait_callback);
	wo->child_wait.private_ = current;
	add_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
repeat:
	wo->notask_error = -ECHILD;
	if ((wo->wo_type < PIDTYPE_MAX) &&
	    (!wo->wo_pid || hlist_empty(&wo->wo_pid->tasks[wo->wo_type])))
		goto notask;

	set_current_state(TASK_INTERRUPTIBLE);
	read_lock(&tasklist_lock);
	tsk = current;
	do {
		retval = do_wait_thread(wo, tsk);
		if (retval)
			goto end;
		retval = ptrace_do_wait(wo, tsk);
		if (retval)
			goto end;
		if (wo->wo_flags & __WNOTHREAD)
			break;
	} while_each_thread(current, tsk);
	read_unlock(&tasklist_lock);

notask:
	retval = wo->notask_error;
	if (!retval && !(wo->wo_flags & WNOHANG)) {
		retval = -ERESTARTSYS;
		if (!signal_pending(current)) {
			schedule();
			goto repeat;
		}
	}
end:
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
	return retval;
}

long kernel_wait4(pid_t upid, int __user *stat_addr, int options, struct rusage __user *ru)
{
	struct wait_opts wo;
	struct pid *pid = NULL;
	enum pid_type type;
	long ret;

	if (options & ~(WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
		return -EINVAL;

	if (upid == -1) {
		type = PIDTYPE_MAX;
	} else if (upid < 0) {
		// The most negative number names no process group: it has no positive twin.
		if (upid == INT_MIN)
			return -ECHILD;
		type = PIDTYPE_PGID;
		pid = find_get_pid(-upid);
	} else if (upid == 0) {
		type = PIDTYPE_PGID;
		pid = get_task_pid(current, PIDTYPE_PGID);
	} else {
		type = PIDTYPE_PID;
		pid = find_get_pid(upid);
	}

	wo.wo_type = type;
	wo.wo_pid = pid;
	wo.wo_flags = options | WEXITED;
	wo.wo_info = NULL;
	wo.wo_stat = stat_addr;
	wo.wo_rusage = ru;
	ret = do_wait(&wo);
	put_pid(pid);
	return ret;
}

SYSCALL_DEFINE4(wait4, pid_t, upid, int __user *, stat_addr, int, options,
		struct rusage __user *, ru)
{
	return kernel_wait4(upid, stat_addr, options, ru);
}

SYSCALL_DEFINE3(waitpid, pid_t, pid, int __user *, stat_addr, int, options)
{
	return kernel_wait4(pid, stat_addr, options, NULL);
}

SYSCALL_DEFINE5(waitid, int, which, pid_t, upid, struct siginfo __user *, infop, int, options,
		struct rusage __user *, ru)
{
	struct wait_opts wo;
	struct pid *pid = NULL;
	enum pid_type type;
	long ret;

	if (options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED))
		return -EINVAL;
	if (!(options & (WEXITED | WSTOPPED | WCONTINUED)))
		return -EINVAL;

	switch (which) {
	case P_ALL:
		type = PIDTYPE_MAX;
		break;
	case P_PID:
		type = PIDTYPE_PID;
		if (upid <= 0)
			return -EINVAL;
		break;
	case P_PGID:
		type = PIDTYPE_PGID;
		if (upid <= 0)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}

	if (type < PIDTYPE_MAX)
		pid = find_get_pid(upid);
	wo.wo_type = type;
	wo.wo_pid = pid;
	wo.wo_flags = options;
	wo.wo_info = infop;
	wo.wo_stat = NULL;
	wo.wo_rusage = ru;
	ret = do_wait(&wo);

	if (ret > 0) {
		ret = 0;
	} else if (infop) {
		// Nothing ready under WNOHANG: the record says so rather than keeping old contents.
		if (!ret)
			ret = put_user(0, &infop->si_signo);
		if (!ret)
			ret = put_user(0, &infop->si_errno);
		if (!ret)
			ret = put_user(0, &infop->si_code);
		if (!ret)
			ret = put_user(0, &infop->si_pid);
		if (!ret)
			ret = put_user(0, &infop->si_uid);
		if (!ret)
			ret = put_user(0, &infop->si_status);
	}
	put_pid(pid);
	return ret;
}
