// Signals: generation and queueing (a request to send becomes pending state and a woken thread),
// dequeueing, and the reports to the parent. Delivery and job control (the blocked mask,
// get_signal, group stop) are in signal_delivery.cc, the system calls in signal_syscalls.cc.
//
// sighand->siglock (interrupts off) protects the pending sets and queues of every thread that
// shares the table, blocked and real_blocked, jobctl, the group's stop and exit state,
// curr_target and the handler table. tasklist_lock (read) is taken only after siglock has been
// dropped, for reports to parents and for walks over processes; a parent's siglock may be taken
// inside tasklist_lock. The handler table of another task is reached through
// __lock_task_sighand: exec may replace it and release frees it (after an RCU grace period).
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
#include <norvo/audit.h>

static struct kmem_cache *sigqueue_cachep;
int print_fatal_signals;

static int print_fatal_signals_setup(char *str)
{
	int v = 0;

	if (str && kstrtoint(str, 0, &v) == 0)
		print_fatal_signals = v;
	return 1;
}
__setup("print-fatal-signals=", print_fatal_signals_setup);

void signals_init(void)
{
	sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(struct sigqueue), 4, SLAB_PANIC, NULL);
}

static inline struct k_sigaction *sig_action(struct task_struct *t, int sig)
{
	return &t->sighand->action[sig - 1];
}

static inline __sighandler_t sig_handler(struct task_struct *t, int sig)
{
	return sig_action(t, sig)->sa.sa_handler;
}

// Fatal for the task: the default action is neither stop nor ignore (every real-time signal).
static inline bool sig_fatal(struct task_struct *t, int sig)
{
	return !sig_kernel_ignore(sig) && !sig_kernel_stop(sig) && sig_handler(t, sig) == SIG_DFL;
}

// ---- Queue entries ----

static void print_dropped_signal(int sig)
{
	static DEFINE_RATELIMIT_STATE(ratelimit_state, 5 * HZ, 10);

	if (!print_fatal_signals)
		return;
	if (!__ratelimit(&ratelimit_state))
		return;
	printk(KERN_INFO "%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", current->comm,
	       current->pid, sig);
}

// The user's count goes up before the limit test and down again on refusal, so that racing
// senders cannot all slip under the limit.
static struct sigqueue *__sigqueue_alloc(int sig, struct task_struct *t, gfp_t flags,
					 int override_rlimit)
{
	struct sigqueue *q = NULL;
	struct user_struct *user;

	rcu_read_lock();
	user = get_uid(__task_cred(t)->user);
	atomic_inc(&user->sigpending);
	rcu_read_unlock();

	if (override_rlimit ||
	    (unsigned long)atomic_read(&user->sigpending) <= task_rlimit(t, RLIMIT_SIGPENDING))
		q = (struct sigqueue *)kmem_cache_alloc(sigqueue_cachep, flags);
	else
		print_dropped_signal(sig);

	if (unlikely(!q)) {
		atomic_dec(&user->sigpending);
		free_uid(user);
	} else {
		INIT_LIST_HEAD(&q->list);
		q->flags = 0;
		q->user = user;
	}
	return q;
}

static void __sigqueue_free(struct sigqueue *q)
{
	if (q->flags & SIGQ_PREALLOC)
		return;
	atomic_dec(&q->user->sigpending);
	free_uid(q->user);
	kmem_cache_free(sigqueue_cachep, q);
}

void flush_sigqueue(struct sigpending *queue)
{
	struct sigqueue *q;

	sigemptyset(&queue->signal);
	while (!list_empty(&queue->list)) {
		q = list_first_entry(&queue->list, struct sigqueue, list);
		list_del_init(&q->list);
		__sigqueue_free(q);
	}
}

void __flush_signals(struct task_struct *t)
{
	clear_tsk_thread_flag(t, THREAD_SIGNAL_PENDING);
	flush_sigqueue(&t->pending);
	flush_sigqueue(&t->signal->shared_pending);
}

void flush_signals(struct task_struct *t)
{
	unsigned long flags;

	spin_lock_irqsave(&t->sighand->siglock, flags);
	__flush_signals(t);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

int flush_sigqueue_mask(sigset_t *mask, struct sigpending *s)
{
	struct sigqueue *q, *n;
	sigset_t m;

	sigandsets(&m, mask, &s->signal);
	if (sigisemptyset(&m))
		return 0;
	sigandnsets(&s->signal, &s->signal, mask);
	list_for_each_entry_safe(q, n, &s->list, list) {
		if (sigismember(mask, q->info.si_signo)) {
			list_del_init(&q->list);
			__sigqueue_free(q);
		}
	}
	return 1;
}

// Timer signals are removed; a bit stays for every signal that keeps an entry and for every one
// that had none at all.
static noinline void __flush_itimer_entries(struct sigpending *pending)
{
	sigset_t signal, retain;
	struct sigqueue *q, *n;

	signal = pending->signal;
	sigemptyset(&retain);
	list_for_each_entry_safe(q, n, &pending->list, list) {
		int sig = q->info.si_signo;

		if (likely(q->info.si_code != SI_TIMER)) {
			sigaddset(&retain, sig);
		} else {
			sigdelset(&signal, sig);
			list_del_init(&q->list);
			__sigqueue_free(q);
		}
	}
	sigorsets(&pending->signal, &signal, &retain);
}

// Without entries nothing is removed and every bit stays: the usual exec, tested in line.
static __always_inline void __flush_itimer_signals(struct sigpending *pending)
{
	if (unlikely(!list_empty(&pending->list)))
		__flush_itimer_entries(pending);
}

void flush_itimer_signals(void)
{
	struct task_struct *tsk = current;
	unsigned long flags;

	spin_lock_irqsave(&tsk->sighand->siglock, flags);
	__flush_itimer_signals(&tsk->pending);
	__flush_itimer_signals(&tsk->signal->shared_pending);
	spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
}

// A kernel thread takes no signals: its children are reaped as they exit.
void ignore_signals(struct task_struct *t)
{
	for (int i = 0; i < _NSIG; ++i)
		t->sighand->action[i].sa.sa_handler = SIG_IGN;
	t->sighand->actions_used = _NSIG;
	flush_signals(t);
}

static __always_inline void flush_sigaction_rest(struct k_sigaction *ka)
{
	ka->sa.sa_flags = 0;
	ka->sa.sa_restorer = NULL;
	sigemptyset(&ka->sa.sa_mask);
}

// Every exec runs this over all the actions: a table that no handler, flag or mask has been
// stored in since the last flush is left as it is (most programs install none before they exec
// another); otherwise the choice between the two loops is made once, and the loops step four
// actions at a time (the count is a multiple of four), so that the stores are not outnumbered by
// the loop's own test and step.
static_assert(_NSIG % 4 == 0);

void flush_signal_handlers(struct task_struct *t, int force_default)
{
	struct sighand_struct *sighand = t->sighand;
	struct k_sigaction *ka = &sighand->action[0], *end = ka + _NSIG;

	if (force_default) {
#pragma GCC unroll 4
		for (; ka != end; ka++) {
			ka->sa.sa_handler = SIG_DFL;
			flush_sigaction_rest(ka);
		}
		sighand->actions_flushed = true;
		sighand->actions_used = 0;
		return;
	}
	if (sighand->actions_flushed)
		return;
#pragma GCC unroll 4
	for (; ka != end; ka++) {
		if (ka->sa.sa_handler != SIG_IGN)
			ka->sa.sa_handler = SIG_DFL;
		flush_sigaction_rest(ka);
	}
	sighand->actions_flushed = true;
	// Only the ignored actions are left non-zero: the bound comes down to the last of them.
	unsigned int used = sighand->actions_used;

	while (used && sighand->action[used - 1].sa.sa_handler == SIG_DFL)
		used--;
	sighand->actions_used = (u8)used;
}

int unhandled_signal(struct task_struct *tsk, int sig)
{
	__sighandler_t handler = sig_handler(tsk, sig);

	if (is_global_init(tsk))
		return 1;
	if (handler != SIG_IGN && handler != SIG_DFL)
		return 0;
	return !tsk->ptrace;
}

// ---- Waking ----

void signal_wake_up_state(struct task_struct *t, unsigned int state)
{
	set_tsk_thread_flag(t, THREAD_SIGNAL_PENDING);
	if (!wake_up_state(t, state | TASK_INTERRUPTIBLE))
		kick_process(t);
}

int recalc_sigpending_tsk(struct task_struct *t)
{
	if ((t->jobctl & JOB_PENDING_MASK) || has_pending_signals(&t->pending.signal, &t->blocked) ||
	    has_pending_signals(&t->signal->shared_pending.signal, &t->blocked)) {
		set_tsk_thread_flag(t, THREAD_SIGNAL_PENDING);
		return 1;
	}
	// Only the thread itself clears its flag: a sender may have set it for a signal whose bit
	// this thread cannot see yet.
	return 0;
}

void recalc_sigpending_and_wake(struct task_struct *t)
{
	if (recalc_sigpending_tsk(t))
		signal_wake_up(t, false);
}

void recalc_sigpending(void)
{
	// A task asked to freeze keeps the indication until it reaches the refrigerator.
	if (!recalc_sigpending_tsk(current) && !freezing(current))
		clear_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
}

// ---- Job-control bits ----

bool task_set_jobctl_pending(struct task_struct *task, unsigned long mask)
{
	BUG_ON(mask & ~(JOB_STOP_SIGMASK | JOB_STOP_DEQUEUED | JOB_STOP_PENDING | JOB_STOP_CONSUME |
			JOB_TRAP_MASK | JOB_TRAPPING));
	BUG_ON((mask & JOB_TRAPPING) && !(mask & JOB_PENDING_MASK));

	if (unlikely((signal_pending(task) && __fatal_signal_pending(task)) ||
		     (task->flags & PF_EXITING)))
		return false;
	if (mask & JOB_STOP_SIGMASK)
		task->jobctl &= ~JOB_STOP_SIGMASK;
	task->jobctl |= mask;
	return true;
}

void task_clear_jobctl_trapping(struct task_struct *task)
{
	if (unlikely(task->jobctl & JOB_TRAPPING)) {
		task->jobctl &= ~JOB_TRAPPING;
		// An attacher waiting on the bit must see the traced state the clear stands for.
		smp_mb();
		wake_up_bit(&task->jobctl, 21);
	}
}

void task_clear_jobctl_pending(struct task_struct *task, unsigned long mask)
{
	BUG_ON(mask & ~JOB_PENDING_MASK);
	if (mask & JOB_STOP_PENDING)
		mask |= JOB_STOP_CONSUME | JOB_STOP_DEQUEUED;
	task->jobctl &= ~mask;
	if (!(task->jobctl & JOB_PENDING_MASK))
		task_clear_jobctl_trapping(task);
}

bool task_participate_group_stop(struct task_struct *task)
{
	struct signal_struct *sig = task->signal;
	bool consume = task->jobctl & JOB_STOP_CONSUME;

	WARN_ON_ONCE(!(task->jobctl & JOB_STOP_PENDING));
	task_clear_jobctl_pending(task, JOB_STOP_PENDING);
	if (!consume)
		return false;
	if (!WARN_ON_ONCE(sig->group_stop_count == 0))
		sig->group_stop_count--;
	if (!sig->group_stop_count && !(sig->flags & GRP_STOPPED)) {
		sig->flags = GRP_STOPPED;
		return true;
	}
	return false;
}

void ptrace_trap_notify(struct task_struct *t)
{
	WARN_ON_ONCE(!(t->ptrace & PTF_SEIZED));
	assert_spin_locked(&t->sighand->siglock);
	task_set_jobctl_pending(t, JOB_TRAP_NOTIFY);
	signal_wake_up_state(t, (t->jobctl & JOB_LISTENING) ? __TASK_TRACED : 0);
}

// ---- Generation ----

static __always_inline bool sig_task_ignored(struct task_struct *t, int sig, bool force)
{
	__sighandler_t handler = sig_handler(t, sig);

	if (unlikely((t->signal->flags & GRP_UNKILLABLE) && handler == SIG_DFL && !force))
		return true;
	return sig_handler_ignored(handler, sig);
}

static __always_inline bool __sig_ignored(struct task_struct *t, int sig, bool force)
{
	// A blocked signal is never ignored: the handler may change before it is unblocked.
	if (sigismember(&t->blocked, sig) || sigismember(&t->real_blocked, sig))
		return false;
	if (!sig_task_ignored(t, sig, force))
		return false;
	// A tracer sees every signal.
	return !t->ptrace;
}

static bool sig_ignored(struct task_struct *t, int sig, bool force)
{
	return __sig_ignored(t, sig, force);
}

// Stop and continue signals cancel each other; returns whether sig is still to be delivered.
static bool prepare_signal(int sig, struct task_struct *p, bool force)
{
	struct signal_struct *signal = p->signal;
	struct task_struct *t;
	sigset_t flush;

	if (signal->flags & (GRP_EXITING | GRP_COREDUMP)) {
		if (signal->flags & GRP_COREDUMP)
			return sig == SIGKILL;
		// The group is dying: only the ignore test remains.
	} else if (sig_kernel_stop(sig)) {
		siginitset(&flush, sigmask(SIGCONT));
		flush_sigqueue_mask(&flush, &signal->shared_pending);
		t = p;
		do {
			flush_sigqueue_mask(&flush, &t->pending);
		} while_each_thread(p, t);
	} else if (sig == SIGCONT) {
		unsigned int why;

		siginitset(&flush, SIG_KERNEL_STOP_MASK);
		flush_sigqueue_mask(&flush, &signal->shared_pending);
		t = p;
		do {
			flush_sigqueue_mask(&flush, &t->pending);
			task_clear_jobctl_pending(t, JOB_STOP_PENDING);
			if (likely(!(t->ptrace & PTF_SEIZED)))
				wake_up_state(t, __TASK_STOPPED);
			else
				ptrace_trap_notify(t);
		} while_each_thread(p, t);

		why = 0;
		if (signal->flags & GRP_STOPPED)
			why |= GRP_CLD_CONTINUED;
		else if (signal->group_stop_count)
			why |= GRP_CLD_STOPPED;
		if (why) {
			// The stop was finished (or is reported as finished); the continue is owed.
			signal->flags = why | GRP_CONTINUED;
			signal->group_stop_count = 0;
			signal->group_exit_code = 0;
		}
	}
	return !sig_ignored(p, sig, force);
}

static bool wants_signal(int sig, struct task_struct *p)
{
	if (sigismember(&p->blocked, sig))
		return false;
	if (p->flags & PF_EXITING)
		return false;
	if (sig == SIGKILL)
		return true;
	if (p->state & (__TASK_STOPPED | __TASK_TRACED))
		return false;
	return task_curr(p) || !signal_pending(p);
}

static void complete_signal(int sig, struct task_struct *p, int group)
{
	struct signal_struct *signal = p->signal;
	struct task_struct *t;

	if (wants_signal(sig, p)) {
		t = p;
	} else if (!group || thread_group_empty(p)) {
		// Waits in the queue until a thread unblocks it.
		return;
	} else {
		t = signal->curr_target;
		while (!wants_signal(sig, t)) {
			t = next_thread(t);
			if (t == signal->curr_target)
				return;
		}
		signal->curr_target = t;
	}

	if (sig_fatal(p, sig) && !(signal->flags & (GRP_UNKILLABLE | GRP_EXITING)) &&
	    !sigismember(&t->real_blocked, sig) && (sig == SIGKILL || !t->ptrace)) {
		if (!sig_kernel_coredump(sig)) {
			// The whole group dies now: every thread gets SIGKILL.
			signal->flags = GRP_EXITING;
			signal->group_exit_code = sig;
			signal->group_stop_count = 0;
			t = p;
			do {
				task_clear_jobctl_pending(t, JOB_PENDING_MASK);
				sigaddset(&t->pending.signal, SIGKILL);
				signal_wake_up(t, true);
			} while_each_thread(p, t);
			return;
		}
	}
	signal_wake_up(t, sig == SIGKILL);
}

static inline bool legacy_queue(struct sigpending *signals, int sig)
{
	return sig < SIGRTMIN && sigismember(&signals->signal, sig);
}

// A record from user space sent across user namespaces carries the sender's uid as the
// target's namespace maps it.
static void userns_fixup_signal_uid(struct siginfo *info, struct task_struct *t)
{
	if (SI_FROMKERNEL(info))
		return;
	rcu_read_lock();
	if (current_user_ns() != __task_cred(t)->user_ns)
		info->si_uid = from_kuid_munged(__task_cred(t)->user_ns,
						make_kuid(current_user_ns(), info->si_uid));
	rcu_read_unlock();
}

int __send_signal(int sig, struct siginfo *info, struct task_struct *t, int group,
		  int from_ancestor_ns)
{
	struct sigpending *pending;
	struct sigqueue *q;
	int override_rlimit;

	assert_spin_locked(&t->sighand->siglock);

	if (!prepare_signal(sig, t, from_ancestor_ns || info == SEND_PRIV || info == SEND_FORCED))
		return 0;

	pending = group ? &t->signal->shared_pending : &t->pending;
	if (legacy_queue(pending, sig))
		return 0;
	if (info == SEND_FORCED)
		goto out_set;

	// A standard signal may go over the limit when the kernel or kill sent it; a real-time
	// one never does.
	if (sig < SIGRTMIN)
		override_rlimit = is_si_special(info) || info->si_code >= 0;
	else
		override_rlimit = 0;

	q = __sigqueue_alloc(sig, t, GFP_ATOMIC, override_rlimit);
	if (q) {
		list_add_tail(&q->list, &pending->list);
		if (info == SEND_NOINFO) {
			memset(&q->info, 0, sizeof(q->info));
			q->info.si_signo = sig;
			q->info.si_errno = 0;
			q->info.si_code = SI_USER;
			q->info.si_pid = task_tgid_nr_ns(current, task_active_pid_ns(t));
			q->info.si_uid = from_kuid_munged(current_user_ns(), current_uid());
		} else if (info == SEND_PRIV) {
			memset(&q->info, 0, sizeof(q->info));
			q->info.si_signo = sig;
			q->info.si_errno = 0;
			q->info.si_code = SI_KERNEL;
			q->info.si_pid = 0;
			q->info.si_uid = 0;
		} else {
			if (info->si_code < 0)
				memcpy(&q->info, info, sizeof(q->info));
			else
				memcpy(&q->info, info, SI_COPY_SIZE);
			if (from_ancestor_ns)
				q->info.si_pid = 0;
		}
		if (!is_si_special(info))
			userns_fixup_signal_uid(&q->info, t);
	} else if (!is_si_special(info)) {
		if (sig >= SIGRTMIN && info->si_code != SI_USER)
			return -EAGAIN;
		// Delivered without its record.
	}

out_set:
	if (waitqueue_active(&t->sighand->signalfd_wqh))
		wake_up_interruptible_poll(&t->sighand->signalfd_wqh, 1 /* POLLIN */);
	sigaddset(&pending->signal, sig);
	complete_signal(sig, t, group);
	return 0;
}

int send_signal(int sig, struct siginfo *info, struct task_struct *t, int group)
{
	int from_ancestor_ns = 0;

	// A sender that has no number in the target's namespace lives in an ancestor one.
	if (si_fromuser(info)) {
		rcu_read_lock();
		from_ancestor_ns = !__task_pid_nr_ns(current, PIDTYPE_PID, task_active_pid_ns(t));
		rcu_read_unlock();
	}
	return __send_signal(sig, info, t, group, from_ancestor_ns);
}

int __group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
	return send_signal(sig, info, p, 1);
}

struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
	struct sighand_struct *sighand;

	for (;;) {
		local_irq_save(*flags);
		rcu_read_lock();
		sighand = rcu_dereference(tsk->sighand);
		if (unlikely(sighand == NULL)) {
			rcu_read_unlock();
			local_irq_restore(*flags);
			break;
		}
		spin_lock(&sighand->siglock);
		if (likely(sighand == tsk->sighand)) {
			rcu_read_unlock();
			break;
		}
		spin_unlock(&sighand->siglock);
		rcu_read_unlock();
		local_irq_restore(*flags);
	}
	return sighand;
}

int do_send_sig_info(int sig, struct siginfo *info, struct task_struct *p, bool group)
{
	unsigned long flags;
	int ret = -ESRCH;

	if (lock_task_sighand(p, &flags)) {
		ret = send_signal(sig, info, p, group);
		unlock_task_sighand(p, &flags);
	}
	return ret;
}

int send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
	if (!valid_signal(sig))
		return -EINVAL;
	return do_send_sig_info(sig, info, p, false);
}

int send_sig(int sig, struct task_struct *p, int priv)
{
	return send_sig_info(sig, priv ? SEND_PRIV : SEND_NOINFO, p);
}

static bool kill_ok_by_cred(struct task_struct *t)
{
	const struct cred *cred = current_cred();
	const struct cred *tcred = __task_cred(t);

	if (uid_eq(cred->euid, tcred->suid) || uid_eq(cred->euid, tcred->uid) ||
	    uid_eq(cred->uid, tcred->suid) || uid_eq(cred->uid, tcred->uid))
		return true;
	return ns_capable(tcred->user_ns, CAP_KILL);
}

int check_kill_permission(int sig, struct siginfo *info, struct task_struct *t)
{
	struct pid *sid;

	if (!valid_signal(sig))
		return -EINVAL;
	if (!si_fromuser(info))
		return 0;
	if (!same_thread_group(current, t) && !kill_ok_by_cred(t)) {
		if (sig != SIGCONT)
			return -EPERM;
		sid = task_session(t);
		// A session member may continue its jobs whoever owns them.
		if (sid && sid != task_session(current))
			return -EPERM;
	}
	return audit_signal_info(sig, t);
}

int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
	int ret;

	rcu_read_lock();
	ret = check_kill_permission(sig, info, p);
	rcu_read_unlock();
	if (!ret && sig)
		ret = do_send_sig_info(sig, info, p, true);
	return ret;
}

int __kill_pgrp_info(int sig, struct siginfo *info, struct pid *pgrp)
{
	struct task_struct *p = NULL;
	int retval = -ESRCH, success = 0;

	if (!pgrp)
		return -ESRCH;
	do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
		int err = group_send_sig_info(sig, info, p);

		success |= !err;
		retval = err;
	} while_each_pid_task(pgrp, PIDTYPE_PGID, p);
	return success ? 0 : retval;
}

int kill_pgrp(struct pid *pgrp, int sig, int priv)
{
	int ret;

	read_lock(&tasklist_lock);
	ret = __kill_pgrp_info(sig, priv ? SEND_PRIV : SEND_NOINFO, pgrp);
	read_unlock(&tasklist_lock);
	return ret;
}

int kill_pid_info(int sig, struct siginfo *info, struct pid *pid)
{
	struct task_struct *p;
	int error;

	for (;;) {
		error = -ESRCH;
		rcu_read_lock();
		p = pid_task(pid, PIDTYPE_PID);
		if (p)
			error = group_send_sig_info(sig, info, p);
		rcu_read_unlock();
		// The task was being replaced by an exec in another thread: look again.
		if (likely(!p || error != -ESRCH))
			return error;
	}
}

int kill_pid(struct pid *pid, int sig, int priv)
{
	return kill_pid_info(sig, priv ? SEND_PRIV : SEND_NOINFO, pid);
}

int kill_proc_info(int sig, struct siginfo *info, pid_t pid)
{
	int error;

	rcu_read_lock();
	error = kill_pid_info(sig, info, find_vpid(pid));
	rcu_read_unlock();
	return error;
}

int kill_pid_info_as_cred(int sig, struct siginfo *info, struct pid *pid, const struct cred *cred,
			  u32)
{
	struct task_struct *p;
	unsigned long flags;
	int ret = -EINVAL;

	if (!valid_signal(sig))
		return ret;
	rcu_read_lock();
	p = pid_task(pid, PIDTYPE_PID);
	if (!p) {
		ret = -ESRCH;
		goto out_unlock;
	}
	if (si_fromuser(info)) {
		const struct cred *pcred = __task_cred(p);

		if (!uid_eq(cred->euid, pcred->suid) && !uid_eq(cred->euid, pcred->uid) &&
		    !uid_eq(cred->uid, pcred->suid) && !uid_eq(cred->uid, pcred->uid)) {
			ret = -EPERM;
			goto out_unlock;
		}
	}
	ret = 0;
	if (sig) {
		if (lock_task_sighand(p, &flags)) {
			ret = __send_signal(sig, info, p, 1, 0);
			unlock_task_sighand(p, &flags);
		} else {
			ret = -ESRCH;
		}
	}
out_unlock:
	rcu_read_unlock();
	return ret;
}

// The body of kill: pid > 0 one process, 0 the caller's group, -1 everybody it may signal,
// below -1 the process group -pid.
int kill_something_info(int sig, struct siginfo *info, pid_t pid)
{
	int ret;

	if (pid > 0) {
		rcu_read_lock();
		ret = kill_pid_info(sig, info, find_vpid(pid));
		rcu_read_unlock();
		return ret;
	}
	// -INT_MIN does not exist: no group can have that number.
	if (pid == INT_MIN)
		return -ESRCH;

	read_lock(&tasklist_lock);
	if (pid != -1) {
		ret = __kill_pgrp_info(sig, info, pid ? find_vpid(-pid) : task_pgrp(current));
	} else {
		int tried = 0, delivered = 0, other_err = 0;
		struct task_struct *p;

		for_each_process(p) {
			if (task_pid_vnr(p) > 1 && !same_thread_group(p, current)) {
				int err = group_send_sig_info(sig, info, p);

				++tried;
				if (!err)
					++delivered;
				else if (err != -EPERM)
					other_err = err;
			}
		}
		// Success only when some process took it; refused everywhere is -EPERM.
		if (!tried)
			ret = -ESRCH;
		else if (delivered)
			ret = 0;
		else
			ret = other_err ? other_err : -EPERM;
	}
	read_unlock(&tasklist_lock);
	return ret;
}

int do_send_specific(pid_t tgid, pid_t pid, int sig, struct siginfo *info)
{
	struct task_struct *p;
	int error = -ESRCH;

	rcu_read_lock();
	p = find_task_by_vpid(pid);
	if (p && (tgid <= 0 || task_tgid_vnr(p) == tgid)) {
		error = check_kill_permission(sig, info, p);
		// The thread died after it was found: nobody is left to tell.
		if (!error && sig) {
			error = do_send_sig_info(sig, info, p, false);
			if (unlikely(error == -ESRCH))
				error = 0;
		}
	}
	rcu_read_unlock();
	return error;
}

int do_tkill(pid_t tgid, pid_t pid, int sig)
{
	struct siginfo info;

	memset(&info, 0, sizeof(info));
	info.si_signo = sig;
	info.si_errno = 0;
	info.si_code = SI_TKILL;
	info.si_pid = task_tgid_vnr(current);
	info.si_uid = from_kuid_munged(current_user_ns(), current_uid());
	return do_send_specific(tgid, pid, sig, &info);
}

// Faults and traps must reach the thread: a blocked or ignored signal is unblocked and its
// action reset to the default.
int force_sig_info(int sig, struct siginfo *info, struct task_struct *t)
{
	unsigned long flags;
	int ret, blocked, ignored;
	struct k_sigaction *action;

	spin_lock_irqsave(&t->sighand->siglock, flags);
	action = sig_action(t, sig);
	ignored = action->sa.sa_handler == SIG_IGN;
	blocked = sigismember(&t->blocked, sig);
	if (blocked || ignored) {
		action->sa.sa_handler = SIG_DFL;
		if (blocked) {
			sigdelset(&t->blocked, sig);
			recalc_sigpending_and_wake(t);
		}
	}
	if (action->sa.sa_handler == SIG_DFL)
		t->signal->flags &= ~GRP_UNKILLABLE;
	ret = send_signal(sig, info, t, 0);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
	return ret;
}

void force_sig(int sig, struct task_struct *t)
{
	force_sig_info(sig, SEND_PRIV, t);
}

// A fault while delivering SIGSEGV must kill, not loop.
int force_sigsegv(int sig, struct task_struct *t)
{
	if (sig == SIGSEGV) {
		unsigned long flags;

		spin_lock_irqsave(&t->sighand->siglock, flags);
		t->sighand->action[sig - 1].sa.sa_handler = SIG_DFL;
		spin_unlock_irqrestore(&t->sighand->siglock, flags);
	}
	force_sig(SIGSEGV, t);
	return 0;
}

void force_trap_signal(int signr, int code, unsigned long addr, bool with_info)
{
	struct siginfo info;

	if (!with_info) {
		force_sig(signr, current);
		return;
	}
	memset(&info, 0, sizeof(info));
	info.si_signo = signr;
	info.si_errno = 0;
	// Trap codes come without their class.
	if (code > 0 && !(code & __SI_MASK))
		code |= __SI_FAULT;
	info.si_code = code;
	info.si_addr = (void __user *)addr;
	force_sig_info(signr, &info, current);
}

int zap_other_threads(struct task_struct *p)
{
	struct task_struct *t = p;
	int count = 0;

	p->signal->group_stop_count = 0;
	while_each_thread(p, t) {
		task_clear_jobctl_pending(t, JOB_PENDING_MASK);
		count++;
		if (t->exit_state)
			continue;
		sigaddset(&t->pending.signal, SIGKILL);
		signal_wake_up(t, true);
	}
	return count;
}

void kernel_sigaction(int sig, __sighandler_t action)
{
	spin_lock_irq(&current->sighand->siglock);
	if (action != SIG_DFL && action != SIG_IGN)
		current->sighand->actions_flushed = false;
	current->sighand->action[sig - 1].sa.sa_handler = action;
	if (current->sighand->actions_used < sig)
		current->sighand->actions_used = (u8)sig;
	if (action == SIG_IGN) {
		sigset_t mask;

		sigemptyset(&mask);
		sigaddset(&mask, sig);
		flush_sigqueue_mask(&mask, &current->signal->shared_pending);
		flush_sigqueue_mask(&mask, &current->pending);
		recalc_sigpending();
	}
	spin_unlock_irq(&current->sighand->siglock);
}

// ---- Timer entries ----

struct sigqueue *sigqueue_alloc(void)
{
	struct sigqueue *q = __sigqueue_alloc(-1, current, GFP_KERNEL, 0);

	if (q)
		q->flags |= SIGQ_PREALLOC;
	return q;
}

void sigqueue_free(struct sigqueue *q)
{
	spinlock_t *lock = &current->sighand->siglock;
	unsigned long flags;

	BUG_ON(!(q->flags & SIGQ_PREALLOC));
	spin_lock_irqsave(lock, flags);
	q->flags &= ~SIGQ_PREALLOC;
	// Still queued: freed when it is taken off the queue.
	if (!list_empty(&q->list))
		q = NULL;
	spin_unlock_irqrestore(lock, flags);
	if (q)
		__sigqueue_free(q);
}

int send_sigqueue(struct sigqueue *q, struct task_struct *t, int group)
{
	int sig = q->info.si_signo;
	struct sigpending *pending;
	unsigned long flags;
	int ret = -1;

	BUG_ON(!(q->flags & SIGQ_PREALLOC));
	rcu_read_lock();
	if (!lock_task_sighand(t, &flags))
		goto ret;
	ret = 1;
	if (!prepare_signal(sig, t, false))
		goto out;
	ret = 0;
	if (unlikely(!list_empty(&q->list))) {
		// The last expiry's signal is still queued: count the overrun instead.
		BUG_ON(q->info.si_code != SI_TIMER);
		q->info.si_overrun++;
		goto out;
	}
	q->info.si_overrun = 0;
	if (waitqueue_active(&t->sighand->signalfd_wqh))
		wake_up_interruptible_poll(&t->sighand->signalfd_wqh, 1 /* POLLIN */);
	pending = group ? &t->signal->shared_pending : &t->pending;
	list_add_tail(&q->list, &pending->list);
	sigaddset(&pending->signal, sig);
	complete_signal(sig, t, group);
out:
	unlock_task_sighand(t, &flags);
ret:
	rcu_read_unlock();
	return ret;
}

// ---- Dequeueing ----

static int next_signal(struct sigpending *pending, sigset_t *mask)
{
	unsigned long x = pending->signal.sig[0] & ~mask->sig[0];

	if (x) {
		// Synchronous signals (faults) go first: their handler must see the faulting state.
		if (x & SYNCHRONOUS_MASK)
			x &= SYNCHRONOUS_MASK;
		return __builtin_ctzl(x) + 1;
	}
	x = pending->signal.sig[1] & ~mask->sig[1];
	if (x)
		return __builtin_ctzl(x) + 1 + _NSIG_BPW;
	return 0;
}

static void collect_signal(int sig, struct sigpending *list, struct siginfo *info)
{
	struct sigqueue *q, *first = NULL;

	list_for_each_entry(q, &list->list, list) {
		if (q->info.si_signo == sig) {
			if (first)
				goto still_pending;
			first = q;
		}
	}
	sigdelset(&list->signal, sig);
	if (first) {
still_pending:
		list_del_init(&first->list);
		if (first->info.si_code < 0)
			memcpy(info, &first->info, sizeof(*info));
		else
			memcpy(info, &first->info, SI_COPY_SIZE);
		__sigqueue_free(first);
	} else {
		// Sent without a record, or its record was lost.
		memset(info, 0, sizeof(*info));
		info->si_signo = sig;
		info->si_errno = 0;
		info->si_code = SI_USER;
		info->si_pid = 0;
		info->si_uid = 0;
	}
}

static int __dequeue_signal(struct sigpending *pending, sigset_t *mask, struct siginfo *info)
{
	int sig = next_signal(pending, mask);

	if (!sig)
		return 0;
	if (current->notifier && sigismember(current->notifier_mask, sig)) {
		if (!(current->notifier)(current->notifier_data)) {
			clear_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
			return 0;
		}
	}
	collect_signal(sig, pending, info);
	return sig;
}

int dequeue_signal(struct task_struct *tsk, sigset_t *mask, struct siginfo *info)
{
	int signr;

	signr = __dequeue_signal(&tsk->pending, mask, info);
	if (!signr) {
		signr = __dequeue_signal(&tsk->signal->shared_pending, mask, info);
		// A periodic real interval timer is re-armed when its signal is taken, so that a
		// process leaving SIGALRM pending gets no further expiries.
		if (unlikely(signr == SIGALRM)) {
			struct hrtimer *tmr = &tsk->signal->real_timer;

			if (!hrtimer_is_queued(tmr) && tsk->signal->it_real_incr != 0) {
				hrtimer_forward(tmr, tmr->base->get_time(), tsk->signal->it_real_incr);
				hrtimer_restart(tmr);
			}
		}
	}
	recalc_sigpending();
	if (!signr)
		return 0;
	if (unlikely(sig_kernel_stop(signr)))
		current->jobctl |= JOB_STOP_DEQUEUED;
	if (info->si_code == SI_TIMER && info->si_sys_private) {
		// The timer is re-armed outside the siglock: its own lock nests outside it.
		spin_unlock(&tsk->sighand->siglock);
		do_schedule_next_timer(info);
		spin_lock(&tsk->sighand->siglock);
	}
	return signr;
}

// ---- Reports to the parent ----

void do_notify_parent_cldstop(struct task_struct *tsk, bool for_ptracer, int why)
{
	struct siginfo info;
	unsigned long flags;
	struct task_struct *parent;
	struct sighand_struct *sighand;

	if (for_ptracer) {
		parent = tsk->parent;
	} else {
		tsk = tsk->group_leader;
		parent = tsk->real_parent;
	}

	memset(&info, 0, sizeof(info));
	info.si_signo = SIGCHLD;
	info.si_errno = 0;
	rcu_read_lock();
	info.si_pid = __task_pid_nr_ns(tsk, PIDTYPE_PID, task_active_pid_ns(parent));
	info.si_uid = from_kuid_munged(__task_cred(parent)->user_ns, task_uid(tsk));
	rcu_read_unlock();
	info.si_utime = jiffies_to_clock_t(tsk->utime);
	info.si_stime = jiffies_to_clock_t(tsk->stime);
	info.si_code = __SI_CHLD | why;
	switch (why) {
	case CLD_CONTINUED:
		info.si_status = SIGCONT;
		break;
	case CLD_STOPPED:
		info.si_status = tsk->signal->group_exit_code & 0x7f;
		break;
	case CLD_TRAPPED:
		info.si_status = tsk->exit_code & 0x7f;
		break;
	default:
		BUG();
	}

	sighand = parent->sighand;
	spin_lock_irqsave(&sighand->siglock, flags);
	if (sighand->action[SIGCHLD - 1].sa.sa_handler != SIG_IGN &&
	    !(sighand->action[SIGCHLD - 1].sa.sa_flags & SA_NOCLDSTOP))
		__group_send_sig_info(SIGCHLD, &info, parent);
	__wake_up_parent(tsk, parent);
	spin_unlock_irqrestore(&sighand->siglock, flags);
}

// The exit record of tsk sent to its parent as sig; the parent's siglock is held. Out of line, so
// that the record's frame is set up only when a signal is sent.
static noinline void send_exit_record(struct task_struct *tsk, int sig)
{
	struct siginfo info;

	lockdep_assert_held(&tsk->parent->sighand->siglock);
	memset(&info, 0, sizeof(info));
	info.si_signo = sig;
	info.si_errno = 0;
	rcu_read_lock();
	info.si_pid = __task_pid_nr_ns(tsk, PIDTYPE_PID, task_active_pid_ns(tsk->parent));
	info.si_uid = from_kuid_munged(__task_cred(tsk->parent)->user_ns, task_uid(tsk));
	rcu_read_unlock();
	info.si_utime = jiffies_to_clock_t(tsk->utime + tsk->signal->utime);
	info.si_stime = jiffies_to_clock_t(tsk->stime + tsk->signal->stime);
	info.si_status = tsk->exit_code & 0x7f;
	if (tsk->exit_code & 0x80) {
		info.si_code = __SI_CHLD | CLD_DUMPED;
	} else if (tsk->exit_code & 0x7f) {
		info.si_code = __SI_CHLD | CLD_KILLED;
	} else {
		info.si_code = __SI_CHLD | CLD_EXITED;
		info.si_status = tsk->exit_code >> 8;
	}
	__group_send_sig_info(sig, &info, tsk->parent);
}

// Caller holds tasklist_lock for writing. Tells the parent that tsk exited; true when the parent does not
// want the zombie (SIGCHLD ignored, or SA_NOCLDWAIT), which is then released at once.
bool do_notify_parent(struct task_struct *tsk, int sig)
{
	unsigned long flags;
	struct sighand_struct *psig;
	bool autoreap = false;

	BUG_ON(sig == -1);
	BUG_ON(tsk->state & (__TASK_STOPPED | __TASK_TRACED));
	BUG_ON(!tsk->ptrace && (tsk->group_leader != tsk || !thread_group_empty(tsk)));

	// A parent that ran a new program since knows nothing of other exit signals.
	if (sig != SIGCHLD && tsk->parent_exec_id != tsk->parent->self_exec_id)
		sig = SIGCHLD;

	psig = tsk->parent->sighand;
	spin_lock_irqsave(&psig->siglock, flags);
	if (!tsk->ptrace && sig == SIGCHLD &&
	    (psig->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN ||
	     (psig->action[SIGCHLD - 1].sa.sa_flags & SA_NOCLDWAIT))) {
		autoreap = true;
		if (psig->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN)
			sig = 0;
	}
	// A SIGCHLD the parent ignores (its default action, unblocked and untraced, whatever the
	// sender) is dropped by the send before the record is looked at: no record is made for it.
	if (valid_signal(sig) && sig &&
	    !(sig == SIGCHLD && __sig_ignored(tsk->parent, SIGCHLD, false)))
		send_exit_record(tsk, sig);
	__wake_up_parent(tsk, tsk->parent);
	spin_unlock_irqrestore(&psig->siglock, flags);
	return autoreap;
}
