// Delivery: the blocked mask (whose changes hand shared signals to threads that can take
// them), the stops of traced tasks, group stop, get_signal (what a dequeued signal does: stop,
// trap to the tracer, run a handler, or end the process) and a thread's last look at its
// signals as it exits.
//
// Locking as in signal.cc: siglock (interrupts off) around the pending sets, the mask, jobctl
// and the group's stop state; tasklist_lock (read) only after siglock is dropped.
#include <norvo/freezer.h>
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/rculist.h>
#include <norvo/bug.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/signal.h>
#include <norvo/slab.h>
#include <norvo/errno.h>
#include <norvo/cred.h>
#include <norvo/pid.h>
#include <norvo/pid_namespace.h>
#include <norvo/user_namespace.h>
#include <norvo/capability.h>
#include <norvo/ratelimit.h>
#include <norvo/printk.h>
#include <norvo/rcupdate.h>
#include <norvo/syscalls.h>
#include <norvo/uaccess.h>
#include <norvo/task_work.h>
#include <norvo/jiffies.h>
#include <norvo/wait.h>
#include <norvo/posix-timers.h>
#include <asm/uaccess.h>
#include <asm/traps.h>
#include <asm/ptrace.h>
#include <norvo/coredump.h>
#include <asm/sigframe.h>
#include <norvo/kstrtox.h>
#include <norvo/cn_proc.h>
#include <norvo/lockdep.h>
#include "signal_internal.h"

extern "C" void show_regs(struct pt_regs *regs);

// ---- Blocked mask ----

// Signals that become blocked for t are handed to another thread that can take them.
static void retarget_shared_pending(struct task_struct *tsk, sigset_t *which)
{
	sigset_t retarget;
	struct task_struct *t;

	sigandsets(&retarget, &tsk->signal->shared_pending.signal, which);
	if (sigisemptyset(&retarget))
		return;
	t = tsk;
	while_each_thread(tsk, t) {
		if (t->flags & PF_EXITING)
			continue;
		if (!has_pending_signals(&retarget, &t->blocked))
			continue;
		// This thread takes the signals it does not block.
		sigandsets(&retarget, &retarget, &t->blocked);
		if (!signal_pending(t))
			signal_wake_up(t, false);
		if (sigisemptyset(&retarget))
			break;
	}
}

void __set_task_blocked(struct task_struct *tsk, const sigset_t *newset)
{
	lockdep_assert_held(&tsk->sighand->siglock);
	if (signal_pending(tsk) && !thread_group_empty(tsk)) {
		sigset_t newblocked;

		sigandnsets(&newblocked, newset, &current->blocked);
		retarget_shared_pending(tsk, &newblocked);
	}
	tsk->blocked = *newset;
	recalc_sigpending();
}

void __set_current_blocked(const sigset_t *newset)
{
	struct task_struct *tsk = current;

	spin_lock_irq(&tsk->sighand->siglock);
	__set_task_blocked(tsk, newset);
	spin_unlock_irq(&tsk->sighand->siglock);
}

void set_current_blocked(sigset_t *newset)
{
	sigdelsetmask(newset, sigmask(SIGKILL) | sigmask(SIGSTOP));
	__set_current_blocked(newset);
}

int sigprocmask(int how, sigset_t *set, sigset_t *oldset)
{
	struct task_struct *tsk = current;
	sigset_t newset;

	if (oldset)
		*oldset = tsk->blocked;
	switch (how) {
	case SIG_BLOCK:
		sigorsets(&newset, &tsk->blocked, set);
		break;
	case SIG_UNBLOCK:
		sigandnsets(&newset, &tsk->blocked, set);
		break;
	case SIG_SETMASK:
		newset = *set;
		break;
	default:
		return -EINVAL;
	}
	__set_current_blocked(&newset);
	return 0;
}

void block_all_signals(int (*notifier)(void *priv), void *priv, sigset_t *mask)
{
	unsigned long flags;

	spin_lock_irqsave(&current->sighand->siglock, flags);
	current->notifier_mask = mask;
	current->notifier_data = priv;
	current->notifier = notifier;
	spin_unlock_irqrestore(&current->sighand->siglock, flags);
}

void unblock_all_signals(void)
{
	unsigned long flags;

	spin_lock_irqsave(&current->sighand->siglock, flags);
	current->notifier = NULL;
	current->notifier_data = NULL;
	recalc_sigpending();
	spin_unlock_irqrestore(&current->sighand->siglock, flags);
}

// ---- Traced stops ----

static bool may_ptrace_stop(void)
{
	return current->ptrace != 0;
}

static void ptrace_stop(int exit_code, int why, int clear_code, struct siginfo *info)
{
	bool gstop_done = false;

	set_tsk_thread_flag(current, THREAD_NOTIFY_RESUME);
	set_current_state(TASK_TRACED);
	current->last_siginfo = info;
	current->exit_code = exit_code;

	if (why == CLD_STOPPED && (current->jobctl & JOB_STOP_PENDING))
		gstop_done = task_participate_group_stop(current);
	task_clear_jobctl_pending(current, JOB_TRAP_STOP);
	if (info && info->si_code >> 8 == 128)
		task_clear_jobctl_pending(current, JOB_TRAP_NOTIFY);
	task_clear_jobctl_trapping(current);

	spin_unlock_irq(&current->sighand->siglock);
	read_lock(&tasklist_lock);
	if (may_ptrace_stop()) {
		do_notify_parent_cldstop(current, true, why);
		if (gstop_done && current->parent->signal != current->real_parent->signal)
			do_notify_parent_cldstop(current, false, why);
		read_unlock(&tasklist_lock);
		// A stopped task runs no user code until continued: the freezer counts it as
		// frozen, and it freezes on the way out if still asked to.
		freezer_do_not_count();
		schedule();
		freezer_count();
	} else {
		if (gstop_done)
			do_notify_parent_cldstop(current, false, why);
		__set_current_state(TASK_RUNNING);
		if (clear_code)
			current->exit_code = 0;
		read_unlock(&tasklist_lock);
	}

	spin_lock_irq(&current->sighand->siglock);
	current->last_siginfo = NULL;
	current->jobctl &= ~JOB_LISTENING;
	recalc_sigpending_tsk(current);
}

static void ptrace_do_notify(int signr, int exit_code, int why)
{
	struct siginfo info;

	memset(&info, 0, sizeof(info));
	info.si_signo = signr;
	info.si_code = exit_code;
	info.si_pid = task_pid_vnr(current);
	info.si_uid = from_kuid_munged(current_user_ns(), current_uid());
	ptrace_stop(exit_code, why, 1, &info);
}

void ptrace_notify(int exit_code)
{
	BUG_ON((exit_code & (0x7f | ~0xffff)) != SIGTRAP);
	if (unlikely(current->task_works))
		task_work_run();
	spin_lock_irq(&current->sighand->siglock);
	ptrace_do_notify(SIGTRAP, exit_code, CLD_TRAPPED);
	spin_unlock_irq(&current->sighand->siglock);
}

// ---- Group stop ----

// siglock held; true when the thread stopped, with siglock dropped.
static bool do_signal_stop(int signr)
{
	struct signal_struct *sig = current->signal;

	lockdep_assert_held(&current->sighand->siglock);
	if (!(current->jobctl & JOB_STOP_PENDING)) {
		unsigned long gstop = JOB_STOP_PENDING | JOB_STOP_CONSUME;
		struct task_struct *t;

		WARN_ON_ONCE(signr & ~JOB_STOP_SIGMASK);
		if (!(current->jobctl & JOB_STOP_DEQUEUED) ||
		    unlikely((sig->flags & GRP_EXITING) || sig->group_exit_task))
			return false;
		if (!(sig->flags & GRP_STOPPED))
			sig->group_exit_code = signr;
		sig->group_stop_count = 0;
		if (task_set_jobctl_pending(current, signr | gstop))
			sig->group_stop_count++;
		t = current;
		while_each_thread(current, t) {
			if (!(t->state & __TASK_STOPPED) && task_set_jobctl_pending(t, signr | gstop)) {
				sig->group_stop_count++;
				if (likely(!(t->ptrace & PTF_SEIZED)))
					signal_wake_up(t, false);
				else
					ptrace_trap_notify(t);
			}
		}
	}

	if (likely(!current->ptrace)) {
		int notify = 0;

		if (task_participate_group_stop(current))
			notify = CLD_STOPPED;
		__set_current_state(TASK_STOPPED);
		spin_unlock_irq(&current->sighand->siglock);
		if (notify) {
			read_lock(&tasklist_lock);
			do_notify_parent_cldstop(current, false, notify);
			read_unlock(&tasklist_lock);
		}
		freezer_do_not_count();
		schedule();
		freezer_count();
		return true;
	}
	task_set_jobctl_pending(current, JOB_TRAP_STOP);
	return false;
}

static void do_jobctl_trap(void)
{
	struct signal_struct *signal = current->signal;
	int signr = current->jobctl & JOB_STOP_SIGMASK;

	if (current->ptrace & PTF_SEIZED) {
		if (!signal->group_stop_count && !(signal->flags & GRP_STOPPED))
			signr = SIGTRAP;
		WARN_ON_ONCE(!signr);
		ptrace_do_notify(signr, signr | (128 << 8), CLD_STOPPED);
	} else {
		WARN_ON_ONCE(!signr);
		ptrace_stop(signr, CLD_STOPPED, 0, NULL);
		current->exit_code = 0;
	}
}

static int ptrace_signal(int signr, struct siginfo *info)
{
	current->jobctl |= JOB_STOP_DEQUEUED;
	ptrace_stop(signr, CLD_TRAPPED, 0, info);

	signr = current->exit_code;
	if (signr == 0)
		return signr;
	current->exit_code = 0;
	if (signr != info->si_signo) {
		// The tracer chose another signal: it is shown as sent by the tracer.
		memset(info, 0, sizeof(*info));
		info->si_signo = signr;
		info->si_errno = 0;
		info->si_code = SI_USER;
		rcu_read_lock();
		info->si_pid = task_pid_vnr(current->parent);
		info->si_uid = from_kuid_munged(current_user_ns(), task_uid(current->parent));
		rcu_read_unlock();
	}
	if (sigismember(&current->blocked, signr)) {
		send_signal(signr, info, current, 0);
		signr = 0;
	}
	return signr;
}

static void print_fatal_signal(int signr)
{
	struct pt_regs *regs = current_pt_regs();

	printk(KERN_INFO "potentially unexpected fatal signal %d.\n", signr);
	printk(KERN_INFO "code at %08lx: ", regs->ip);
	for (int i = 0; i < 16; i++) {
		unsigned char insn;

		if (get_user(insn, (unsigned char __user *)(regs->ip + i)))
			break;
		printk(KERN_CONT "%02x ", insn);
	}
	printk(KERN_CONT "\n");
	show_regs(regs);
}

int get_signal(struct ksignal *ksig)
{
	struct sighand_struct *sighand = current->sighand;
	struct signal_struct *signal = current->signal;
	int signr;

	if (unlikely(current->task_works))
		task_work_run();
	// The freezer's fake signal brings a task here: a safe point to stop at.
	try_to_freeze();

relock:
	spin_lock_irq(&sighand->siglock);
	// The first thread back after a stop or a continue tells the parent.
	if (unlikely(signal->flags & GRP_CLD_MASK)) {
		int why = (signal->flags & GRP_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
		struct task_struct *leader;

		signal->flags &= ~GRP_CLD_MASK;
		spin_unlock_irq(&sighand->siglock);
		read_lock(&tasklist_lock);
		do_notify_parent_cldstop(current, false, why);
		leader = current->group_leader;
		if (leader->ptrace && leader->parent->signal != current->signal)
			do_notify_parent_cldstop(leader, true, why);
		read_unlock(&tasklist_lock);
		goto relock;
	}

	for (;;) {
		struct k_sigaction *ka;

		if (unlikely(current->jobctl & JOB_STOP_PENDING) && do_signal_stop(0))
			goto relock;
		if (unlikely(current->jobctl & JOB_TRAP_MASK)) {
			do_jobctl_trap();
			spin_unlock_irq(&sighand->siglock);
			goto relock;
		}

		signr = dequeue_signal(current, &current->blocked, &ksig->info);
		if (!signr)
			break;

		if (unlikely(current->ptrace) && signr != SIGKILL) {
			signr = ptrace_signal(signr, &ksig->info);
			if (!signr)
				continue;
		}

		ka = &sighand->action[signr - 1];
		if (ka->sa.sa_handler == SIG_IGN)
			continue;
		if (ka->sa.sa_handler != SIG_DFL) {
			ksig->ka = *ka;
			if (ka->sa.sa_flags & SA_RESETHAND)
				ka->sa.sa_handler = SIG_DFL;
			break;
		}

		// The default action.
		if (sig_kernel_ignore(signr))
			continue;
		// A namespace's init takes only what it cannot refuse.
		if (unlikely(signal->flags & GRP_UNKILLABLE) && !sig_kernel_only(signr))
			continue;

		if (sig_kernel_stop(signr)) {
			// Terminal stops do not stop an orphaned group: nobody could continue it.
			if (signr != SIGSTOP) {
				spin_unlock_irq(&sighand->siglock);
				if (is_current_pgrp_orphaned())
					goto relock;
				spin_lock_irq(&sighand->siglock);
			}
			if (likely(do_signal_stop(ksig->info.si_signo)))
				goto relock;
			continue;
		}

		spin_unlock_irq(&sighand->siglock);
		current->flags |= PF_SIGNALED;
		if (sig_kernel_coredump(signr)) {
			if (print_fatal_signals)
				print_fatal_signal(ksig->info.si_signo);
			// A dump that is written ends the group with this code plus the dumped bit
			// (the exit below then takes the group's code); a refused one changes nothing.
			spin_lock_irq(&sighand->siglock);
			if (!(signal->flags & SIGNAL_GROUP_EXIT))
				signal->group_exit_code = ksig->info.si_signo;
			spin_unlock_irq(&sighand->siglock);
			proc_coredump_connector(current);
			do_coredump(&ksig->info);
		}
		do_group_exit(ksig->info.si_signo);
	}
	spin_unlock_irq(&sighand->siglock);
	ksig->sig = signr;
	return signr > 0;
}

static void signal_delivered(struct ksignal *ksig, int stepping)
{
	sigset_t blocked;

	clear_restore_sigmask();
	sigorsets(&blocked, &current->blocked, &ksig->ka.sa.sa_mask);
	if (!(ksig->ka.sa.sa_flags & SA_NODEFER))
		sigaddset(&blocked, ksig->sig);
	set_current_blocked(&blocked);
	if (stepping)
		ptrace_notify(SIGTRAP);
}

void signal_setup_done(int failed, struct ksignal *ksig, int stepping)
{
	if (failed)
		force_sigsegv(ksig->sig, current);
	else
		signal_delivered(ksig, stepping);
}

void exit_signals(struct task_struct *tsk)
{
	int group_stop = 0;
	sigset_t unblocked;

	if (thread_group_empty(tsk) || (tsk->signal->flags & GRP_EXITING)) {
		tsk->flags |= PF_EXITING;
		return;
	}
	spin_lock_irq(&tsk->sighand->siglock);
	tsk->flags |= PF_EXITING;
	if (!signal_pending(tsk))
		goto out;
	unblocked = tsk->blocked;
	signotset(&unblocked);
	retarget_shared_pending(tsk, &unblocked);
	if (unlikely(tsk->jobctl & JOB_STOP_PENDING) && task_participate_group_stop(tsk))
		group_stop = CLD_STOPPED;
out:
	spin_unlock_irq(&tsk->sighand->siglock);
	if (unlikely(group_stop)) {
		read_lock(&tasklist_lock);
		do_notify_parent_cldstop(tsk, false, group_stop);
		read_unlock(&tasklist_lock);
	}
}
