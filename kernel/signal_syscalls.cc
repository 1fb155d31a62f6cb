// The signal system calls: kill and its relatives, the mask, pending and wait calls, actions and
// the alternate stack, and the entry points that take user-space signal sets.
//
// Locking as in signal.cc: siglock (interrupts off) around the handler table, the mask and the
// pending sets.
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
#include "signal_internal.h"

// ---- System calls ----

long do_no_restart_syscall(struct restart_block *)
{
	// Has the signature of a restart block's fn, so a restart_syscall that reaches it ends with
	// -EINTR and resumes nothing.
	return -EINTR;
}

// Continues an interrupted call by running the function stored in the task's own restart block;
// whatever that returns becomes this call's result.
SYSCALL_DEFINE0(restart_syscall)
{
	struct restart_block *restart = &current->restart_block;

	return restart->fn(restart);
}

// The answer is the union of the thread's own and the process-wide pending sets, cut down to the
// signals now blocked. A full sigset_t is written whatever sigsetsize says, so set must be a whole
// kernel buffer; the size only turns away callers asking for more than exists.
int do_sigpending(void *set, unsigned long sigsetsize)
{
	if (sigsetsize > sizeof(sigset_t))
		return -EINVAL;
	spin_lock_irq(&current->sighand->siglock);
	sigorsets((sigset_t *)set, &current->pending.signal, &current->signal->shared_pending.signal);
	spin_unlock_irq(&current->sighand->siglock);
	sigandsets((sigset_t *)set, &current->blocked, (sigset_t *)set);
	return 0;
}

// The class decides which fields user space gets; the rest of its area is left as it was.
int copy_siginfo_to_user(struct siginfo __user *to, const struct siginfo *from)
{
	int err = 0;

	if (!access_ok(VERIFY_WRITE, to, sizeof(struct siginfo)))
		return -EFAULT;
	// A negative code has no class to choose fields by, so the record goes out whole and must be
	// fully initialised by whoever built it.
	if (from->si_code < 0)
		return __copy_to_user(to, from, sizeof(struct siginfo)) ? -EFAULT : 0;

	err |= put_user(from->si_signo, &to->si_signo);
	err |= put_user(from->si_errno, &to->si_errno);
	// The class sits above the low 16 bits; the cast to short drops it and keeps the sign, so
	// __SI_CHLD | CLD_STOPPED reaches user space as plain CLD_STOPPED. The switch below still
	// reads the full code.
	err |= put_user((int)(short)from->si_code, &to->si_code);
	switch (from->si_code & __SI_MASK) {
	case __SI_KILL:
		err |= put_user(from->si_pid, &to->si_pid);
		err |= put_user(from->si_uid, &to->si_uid);
		break;
	case __SI_TIMER:
		err |= put_user(from->si_tid, &to->si_tid);
		err |= put_user(from->si_overrun, &to->si_overrun);
		err |= put_user((u32)(unsigned long)from->si_ptr, (u32 __user *)&to->si_ptr);
		break;
	case __SI_POLL:
		err |= put_user(from->si_band, &to->si_band);
		err |= put_user(from->si_fd, &to->si_fd);
		break;
	case __SI_FAULT:
		err |= put_user((u32)(unsigned long)from->si_addr, (u32 __user *)&to->si_addr);
		// These constants carry their class bits, so they are compared with the full si_code, not
		// with the shortened one stored above.
		if (from->si_signo == SIGBUS &&
		    (from->si_code == BUS_MCEERR_AR || from->si_code == BUS_MCEERR_AO))
			err |= put_user(from->si_addr_lsb, &to->si_addr_lsb);
		if (from->si_signo == SIGSEGV && from->si_code == SEGV_BNDERR) {
			err |= put_user((u32)(unsigned long)from->si_lower, (u32 __user *)&to->si_lower);
			err |= put_user((u32)(unsigned long)from->si_upper, (u32 __user *)&to->si_upper);
		}
		break;
	case __SI_CHLD:
		err |= put_user(from->si_pid, &to->si_pid);
		err |= put_user(from->si_uid, &to->si_uid);
		err |= put_user(from->si_status, &to->si_status);
		err |= put_user(from->si_utime, &to->si_utime);
		err |= put_user(from->si_stime, &to->si_stime);
		break;
	case __SI_RT:
	case __SI_MESGQ:
		err |= put_user(from->si_pid, &to->si_pid);
		err |= put_user(from->si_uid, &to->si_uid);
		err |= put_user((u32)(unsigned long)from->si_ptr, (u32 __user *)&to->si_ptr);
		break;
	case __SI_SYS:
		err |= put_user((u32)(unsigned long)from->si_call_addr, (u32 __user *)&to->si_call_addr);
		err |= put_user(from->si_syscall, &to->si_syscall);
		err |= put_user(from->si_arch, &to->si_arch);
		break;
	default:
		err |= put_user(from->si_pid, &to->si_pid);
		err |= put_user(from->si_uid, &to->si_uid);
		break;
	}
	return err ? -EFAULT : 0;
}

// Takes one signal of the set which off the queues, sleeping for it at most ts, or without limit
// when ts is NULL. Returns the signal number, -EAGAIN when the time ran out, or -EINTR when the
// sleep ended for another reason. A zero ts only polls.
int do_sigtimedwait(const sigset_t *which, struct siginfo *info, const struct timespec *ts)
{
	struct task_struct *tsk = current;
	s64 timeout = S64_MAX;
	sigset_t mask = *which;
	int sig;

	if (ts) {
		// As an unsigned number a negative tv_nsec becomes huge, so one comparison rejects both
		// ends of the range. A valid 1 s and 500000000 ns gives a timeout of 1500000000.
		if (ts->tv_sec < 0 || (unsigned long)ts->tv_nsec >= NSEC_PER_SEC)
			return -EINVAL;
		timeout = (s64)ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
	}

	// The awaited signals are unblocked for the sleep: the others stay blocked.
	sigdelsetmask(&mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
	// dequeue_signal takes the set of signals to leave alone, hence the inversion: waiting for
	// SIGUSR1 gives a mask of everything but SIGUSR1. SIGKILL and SIGSTOP were deleted first, so
	// they end up in the mask and are not collected here.
	signotset(&mask);

	spin_lock_irq(&tsk->sighand->siglock);
	sig = dequeue_signal(tsk, &mask, info);
	if (!sig && timeout) {
		int slept;

		tsk->real_blocked = tsk->blocked;
		// With SIGUSR1 and SIGTERM blocked and SIGUSR1 awaited, only SIGTERM stays blocked. The
		// failed dequeue and this change share one hold of siglock, so no signal can be queued
		// unnoticed between them.
		sigandsets(&tsk->blocked, &tsk->blocked, &mask);
		recalc_sigpending();
		spin_unlock_irq(&tsk->sighand->siglock);

		__set_current_state(TASK_INTERRUPTIBLE);
		slept = schedule_hrtimeout_range(ts ? &timeout : NULL, tsk->timer_slack_ns, HRTIMER_MODE_REL);
		// A return of 0 means the timer expired. Zeroing timeout records that for the choice of
		// error at the end.
		if (!slept)
			timeout = 0;

		spin_lock_irq(&tsk->sighand->siglock);
		// The old mask returns under the same hold of the lock as the second dequeue. That dequeue
		// also runs after an expiry, so a signal arriving at the last moment is still taken.
		__set_task_blocked(tsk, &tsk->real_blocked);
		sigemptyset(&tsk->real_blocked);
		sig = dequeue_signal(tsk, &mask, info);
	}
	spin_unlock_irq(&tsk->sighand->siglock);

	if (sig)
		return sig;
	return timeout ? -EINTR : -EAGAIN;
}

// Works on kernel copies only. A NULL act makes it a query, a NULL oact drops the old action, and
// act's mask is edited in place.
int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact)
{
	struct task_struct *p = current, *t;
	struct k_sigaction *k;
	sigset_t mask;

	// Must come before the table is indexed with sig - 1. SIGKILL and SIGSTOP are refused only
	// when act is given, so their actions can still be read.
	if (!valid_signal(sig) || sig < 1 || (act && sig_kernel_only(sig)))
		return -EINVAL;

	k = &p->sighand->action[sig - 1];
	spin_lock_irq(&p->sighand->siglock);
	if (oact)
		*oact = *k;
	if (act) {
		sigdelsetmask(&act->sa.sa_mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
		// Cleared before the store: an exec that copies a shared table without the lock
		// reads the mark after the actions (smp_rmb in de_thread).
		WRITE_ONCE(p->sighand->actions_flushed, false);
		smp_wmb();
		*k = *act;
		// A high-water mark: setting signal 10 and then 3 leaves it at 10.
		if (p->sighand->actions_used < sig)
			p->sighand->actions_used = (u8)sig;
		// Setting a pending signal to be ignored discards it, blocked or not.
		if (sig_handler_ignored(k->sa.sa_handler, sig)) {
			sigemptyset(&mask);
			sigaddset(&mask, sig);
			// The shared queue is emptied once, then each thread's private one; the loop starts
			// with p, so a single-threaded process is covered too.
			flush_sigqueue_mask(&mask, &p->signal->shared_pending);
			t = p;
			do {
				flush_sigqueue_mask(&mask, &t->pending);
			} while_each_thread(p, t);
		}
	}
	spin_unlock_irq(&p->sighand->siglock);
	return 0;
}

// Either pointer may be NULL. sp is the user stack pointer, which decides whether the task is now
// running on the alternate stack.
int do_sigaltstack(const stack_t __user *uss, stack_t __user *uoss, unsigned long sp)
{
	stack_t oss;
	int error;

	// Captured before any change, so uoss receives the previous setting even if it is the same
	// address as uss.
	oss.ss_sp = (void __user *)current->sas_ss_sp;
	oss.ss_size = current->sas_ss_size;
	oss.ss_flags = sas_ss_flags(sp);

	if (uss) {
		unsigned long ss_sp;
		size_t ss_size;
		int ss_flags;

		error = -EFAULT;
		if (!access_ok(VERIFY_READ, uss, sizeof(*uss)))
			goto out;
		// Each read gives 0 or -EFAULT, and OR-ing those keeps the exact value -EFAULT, which
		// restore_altstack compares against.
		error = __get_user(ss_sp, (const unsigned long __user *)&uss->ss_sp) | __get_user(ss_flags, &uss->ss_flags) |
			__get_user(ss_size, &uss->ss_size);
		if (error)
			goto out;

		error = -EPERM;
		// The stack can be neither moved nor disabled while sp lies on it.
		if (on_sig_stack(sp))
			goto out;
		error = -EINVAL;
		if (ss_flags != SS_DISABLE && ss_flags != SS_ONSTACK && ss_flags != 0)
			goto out;
		// Disabling stores size 0 and skips the minimum check, so a nonzero stored size is at
		// least MINSIGSTKSZ.
		if (ss_flags == SS_DISABLE) {
			ss_size = 0;
			ss_sp = 0;
		} else {
			error = -ENOMEM;
			if (ss_size < MINSIGSTKSZ)
				goto out;
		}
		current->sas_ss_sp = ss_sp;
		current->sas_ss_size = ss_size;
	}

	error = 0;
	if (uoss) {
		error = -EFAULT;
		if (!access_ok(VERIFY_WRITE, uoss, sizeof(*uoss)))
			goto out;
		error = put_user((unsigned long)oss.ss_sp, (unsigned long __user *)&uoss->ss_sp) | put_user(oss.ss_size, &uoss->ss_size) |
			put_user(oss.ss_flags, &uoss->ss_flags);
	}
out:
	return error;
}

int restore_altstack(const stack_t __user *uss)
{
	int err = do_sigaltstack(uss, NULL, current_user_stack_pointer());

	// Only a fault makes the frame bad; an unusable stack setting is simply not taken.
	return err == -EFAULT ? err : 0;
}

// Writes the current settings without changing them; the result is nonzero if any store faulted.
int __save_altstack(stack_t __user *uss, unsigned long sp)
{
	struct task_struct *t = current;

	return put_user(t->sas_ss_sp, (unsigned long __user *)&uss->ss_sp) |
	       put_user(sas_ss_flags(sp), &uss->ss_flags) | put_user(t->sas_ss_size, &uss->ss_size);
}

SYSCALL_DEFINE3(sigaltstack, const stack_t __user *, uss, stack_t __user *, uoss, int, unused)
{
	(void)unused;
	return do_sigaltstack(uss, uoss, current_user_stack_pointer());
}

SYSCALL_DEFINE1(sigpending, old_sigset_t __user *, set)
{
	sigset_t s;

	// The size is exact, so the only error do_sigpending can return is ruled out.
	do_sigpending(&s, sizeof(s));
	return put_user(s.sig[0], set) ? -EFAULT : 0;
}

SYSCALL_DEFINE2(rt_sigpending, sigset_t __user *, uset, size_t, sigsetsize)
{
	sigset_t set;
	int err = do_sigpending(&set, sigsetsize);

	// Smaller sizes are accepted and get just that many bytes: 4 yields signals 1 to 32.
	if (!err && copy_to_user(uset, &set, sigsetsize))
		err = -EFAULT;
	return err;
}

SYSCALL_DEFINE3(sigprocmask, int, how, old_sigset_t __user *, nset, old_sigset_t __user *, oset)
{
	old_sigset_t old_set, new_set;
	sigset_t new_blocked;

	old_set = current->blocked.sig[0];
	if (nset) {
		if (copy_from_user(&new_set, nset, sizeof(*nset)))
			return -EFAULT;
		// Starting from the current mask keeps the second word, which this one-word interface
		// cannot express: SIG_SETMASK with 0 unblocks signals 1 to 32 and leaves the higher ones
		// alone.
		new_blocked = current->blocked;
		switch (how) {
		case SIG_BLOCK:
			sigaddsetmask(&new_blocked, new_set);
			break;
		case SIG_UNBLOCK:
			sigdelsetmask(&new_blocked, new_set);
			break;
		case SIG_SETMASK:
			new_blocked.sig[0] = new_set;
			break;
		default:
			return -EINVAL;
		}
		// SIGKILL and SIGSTOP need no filtering above, because set_current_blocked drops them.
		set_current_blocked(&new_blocked);
	}
	if (oset && copy_to_user(oset, &old_set, sizeof(*oset)))
		return -EFAULT;
	return 0;
}

SYSCALL_DEFINE4(rt_sigprocmask, int, how, sigset_t __user *, nset, sigset_t __user *, oset,
		size_t, sigsetsize)
{
	sigset_t old_set, new_set;
	int error;

	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	old_set = current->blocked;
	if (nset) {
		if (copy_from_user(&new_set, nset, sizeof(sigset_t)))
			return -EFAULT;
		sigdelsetmask(&new_set, sigmask(SIGKILL) | sigmask(SIGSTOP));
		error = sigprocmask(how, &new_set, NULL);
		if (error)
			return error;
	}
	if (oset && copy_to_user(oset, &old_set, sizeof(sigset_t)))
		return -EFAULT;
	return 0;
}

SYSCALL_DEFINE4(rt_sigaction, int, sig, const struct sigaction __user *, act,
		struct sigaction __user *, oact, size_t, sigsetsize)
{
	struct k_sigaction new_sa, old_sa;
	int ret;

	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	if (act && copy_from_user(&new_sa.sa, act, sizeof(new_sa.sa)))
		return -EFAULT;
	// User memory is copied before and after this call, not inside it, since do_sigaction holds a
	// spinlock and a user access may sleep.
	ret = do_sigaction(sig, act ? &new_sa : NULL, oact ? &old_sa : NULL);
	if (!ret && oact && copy_to_user(oact, &old_sa.sa, sizeof(old_sa.sa)))
		return -EFAULT;
	return ret;
}

SYSCALL_DEFINE3(sigaction, int, sig, const struct old_sigaction __user *, act,
		struct old_sigaction __user *, oact)
{
	struct k_sigaction new_ka, old_ka;
	struct old_sigaction o;
	int ret;

	if (act) {
		if (copy_from_user(&o, act, sizeof(o)))
			return -EFAULT;
		new_ka.sa.sa_handler = o.sa_handler;
		new_ka.sa.sa_flags = o.sa_flags;
		new_ka.sa.sa_restorer = o.sa_restorer;
		// The old layout has one mask word; siginitset clears the other, so the handler's mask
		// never names signals above 32.
		siginitset(&new_ka.sa.sa_mask, o.sa_mask);
	}
	ret = do_sigaction(sig, act ? &new_ka : NULL, oact ? &old_ka : NULL);
	if (!ret && oact) {
		o.sa_handler = old_ka.sa.sa_handler;
		o.sa_mask = old_ka.sa.sa_mask.sig[0];
		o.sa_flags = old_ka.sa.sa_flags;
		o.sa_restorer = old_ka.sa.sa_restorer;
		if (copy_to_user(oact, &o, sizeof(o)))
			return -EFAULT;
	}
	return ret;
}

SYSCALL_DEFINE2(signal, int, sig, __sighandler_t, handler)
{
	struct k_sigaction new_sa, old_sa;
	int ret;

	new_sa.sa.sa_handler = handler;
	// One-shot behaviour: the action falls back to the default once the handler is entered, and
	// the signal is not blocked while it runs.
	new_sa.sa.sa_flags = SA_RESETHAND | SA_NODEFER;
	new_sa.sa.sa_restorer = NULL;
	sigemptyset(&new_sa.sa.sa_mask);
	ret = do_sigaction(sig, &new_sa, &old_sa);
	return ret ? ret : (unsigned long)old_sa.sa.sa_handler;
}

SYSCALL_DEFINE0(sgetmask)
{
	return current->blocked.sig[0];
}

SYSCALL_DEFINE1(ssetmask, int, newmask)
{
	int old = current->blocked.sig[0];
	sigset_t newset;

	// Unlike sigprocmask, this clears the second mask word, so signals above 32 become unblocked.
	siginitset(&newset, (unsigned long)newmask);
	set_current_blocked(&newset);
	return old;
}

SYSCALL_DEFINE0(pause)
{
	// A wake-up without a signal goes round again. One arriving between the test and the state
	// change is not missed, as schedule does not put an interruptible task with a pending signal
	// to sleep.
	while (!signal_pending(current)) {
		__set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
	return -ERESTARTNOHAND;
}

// Sleeps until a signal is pending: the return to user mode acts only on a pending signal, so a
// wake-up without one would hand the restart code to user space and keep the temporary mask.
static int sigsuspend(sigset_t *set)
{
	// Saved before the temporary mask replaces it; set_restore_sigmask then marks it to be put
	// back on the way to user mode.
	current->saved_sigmask = current->blocked;
	set_current_blocked(set);
	while (!signal_pending(current)) {
		__set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
	set_restore_sigmask();
	return -ERESTARTNOHAND;
}

SYSCALL_DEFINE3(sigsuspend, int, unused1, int, unused2, old_sigset_t, mask)
{
	sigset_t blocked;

	(void)unused1;
	(void)unused2;
	siginitset(&blocked, mask);
	return sigsuspend(&blocked);
}

SYSCALL_DEFINE2(rt_sigsuspend, sigset_t __user *, unewset, size_t, sigsetsize)
{
	sigset_t newset;

	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	if (copy_from_user(&newset, unewset, sizeof(newset)))
		return -EFAULT;
	return sigsuspend(&newset);
}

SYSCALL_DEFINE4(rt_sigtimedwait, const sigset_t __user *, uthese, struct siginfo __user *, uinfo,
		const struct timespec __user *, uts, size_t, sigsetsize)
{
	sigset_t these;
	struct timespec ts;
	struct siginfo info;
	int ret;

	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	if (copy_from_user(&these, uthese, sizeof(these)))
		return -EFAULT;
	if (uts && copy_from_user(&ts, uts, sizeof(ts)))
		return -EFAULT;
	ret = do_sigtimedwait(&these, &info, uts ? &ts : NULL);
	// The signal has already been dequeued here, so a failed copy reports -EFAULT in place of its
	// number and does not queue it again.
	if (ret > 0 && uinfo && copy_siginfo_to_user(uinfo, &info))
		ret = -EFAULT;
	return ret;
}

SYSCALL_DEFINE2(kill, pid_t, pid, int, sig)
{
	struct siginfo info;

	memset(&info, 0, sizeof(info));
	info.si_signo = sig;
	info.si_errno = 0;
	info.si_code = SI_USER;
	info.si_pid = task_tgid_vnr(current);
	info.si_uid = from_kuid_munged(current_user_ns(), current_uid());
	return kill_something_info(sig, &info, pid);
}

SYSCALL_DEFINE2(tkill, pid_t, pid, int, sig)
{
	// Zero and negative numbers, which kill accepts, name no single thread. With no thread group
	// given, 0 is passed in its place.
	if (pid <= 0)
		return -EINVAL;
	return do_tkill(0, pid, sig);
}

SYSCALL_DEFINE3(tgkill, pid_t, tgid, pid_t, pid, int, sig)
{
	// Refusing tgid 0 keeps callers from passing the value tkill uses for no group.
	if (pid <= 0 || tgid <= 0)
		return -EINVAL;
	return do_tkill(tgid, pid, sig);
}

// A queued record may not pose as kill or tkill from the kernel or another sender, except to
// the caller itself.
static bool siginfo_impersonates(const struct siginfo *info, pid_t pid)
{
	// For another target, SI_USER (0) and SI_TKILL are refused while SI_QUEUE (-1) passes.
	return (info->si_code >= 0 || info->si_code == SI_TKILL) && pid != task_pid_vnr(current);
}

SYSCALL_DEFINE3(rt_sigqueueinfo, pid_t, pid, int, sig, struct siginfo __user *, uinfo)
{
	struct siginfo info;

	if (copy_from_user(&info, uinfo, sizeof(info)))
		return -EFAULT;
	if (siginfo_impersonates(&info, pid))
		return -EPERM;
	// Overwrites the caller's si_signo, so the record always agrees with the signal sent.
	info.si_signo = sig;
	return kill_proc_info(sig, &info, pid);
}

SYSCALL_DEFINE4(rt_tgsigqueueinfo, pid_t, tgid, pid_t, pid, int, sig,
		struct siginfo __user *, uinfo)
{
	struct siginfo info;

	if (copy_from_user(&info, uinfo, sizeof(info)))
		return -EFAULT;
	if (pid <= 0 || tgid <= 0)
		return -EINVAL;
	if (siginfo_impersonates(&info, pid))
		return -EPERM;
	info.si_signo = sig;
	return do_send_specific(tgid, pid, sig, &info);
}
