// Signals: generation and queueing (a request to send becomes pending state and a woken thread),
// delivery and job control (get_signal, group stop and continue, the reports to the parent), and
// the signal system calls.
//
// sighand->siglock (interrupts off) protects the pending sets and queues of every thread that
// shares the table, blocked and real_blocked, jobctl, the group's stop and exit state,
// curr_target and the handler table. tasklist_lock (read) is taken only after siglock has been
// dropped, for reports to parents and for walks over processes; a parent's siglock may be taken
// inside tasklist_lock. The handler table of another task is reached through
// __lock_task_sighand: exec may replace it and release frees it (after an RCU grace period).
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

extern "C" void show_regs(struct pt_regs *regs);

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

static inline bool sig_handler_ignored(__sighandler_t handler, int sig)
{
	return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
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

static inline bool has_pending_signals(const sigset_t *signal, const sigset_t *blocked)
{
	return ((signal->sig[0] & ~blocked->sig[0]) | (signal->sig[1] & ~blocked->sig[1])) != 0;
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
	if (!recalc_sigpending_tsk(current))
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
	return 0;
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
static int kill_something_info(int sig, struct siginfo *info, pid_t pid)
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

static void __set_task_blocked(struct task_struct *tsk, const sigset_t *newset)
{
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
		schedule();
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
		schedule();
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

// ---- System calls ----

long do_no_restart_syscall(struct restart_block *)
{
	return -EINTR;
}

SYSCALL_DEFINE0(restart_syscall)
{
	struct restart_block *restart = &current->restart_block;

	return restart->fn(restart);
}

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
	if (from->si_code < 0)
		return __copy_to_user(to, from, sizeof(struct siginfo)) ? -EFAULT : 0;

	err |= put_user(from->si_signo, &to->si_signo);
	err |= put_user(from->si_errno, &to->si_errno);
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

int do_sigtimedwait(const sigset_t *which, struct siginfo *info, const struct timespec *ts)
{
	struct task_struct *tsk = current;
	s64 timeout = S64_MAX;
	sigset_t mask = *which;
	int sig;

	if (ts) {
		if (ts->tv_sec < 0 || (unsigned long)ts->tv_nsec >= NSEC_PER_SEC)
			return -EINVAL;
		timeout = (s64)ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
	}

	// The awaited signals are unblocked for the sleep: the others stay blocked.
	sigdelsetmask(&mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
	signotset(&mask);

	spin_lock_irq(&tsk->sighand->siglock);
	sig = dequeue_signal(tsk, &mask, info);
	if (!sig && timeout) {
		int slept;

		tsk->real_blocked = tsk->blocked;
		sigandsets(&tsk->blocked, &tsk->blocked, &mask);
		recalc_sigpending();
		spin_unlock_irq(&tsk->sighand->siglock);

		__set_current_state(TASK_INTERRUPTIBLE);
		slept = schedule_hrtimeout_range(ts ? &timeout : NULL, tsk->timer_slack_ns, HRTIMER_MODE_REL);
		if (!slept)
			timeout = 0;

		spin_lock_irq(&tsk->sighand->siglock);
		__set_task_blocked(tsk, &tsk->real_blocked);
		sigemptyset(&tsk->real_blocked);
		sig = dequeue_signal(tsk, &mask, info);
	}
	spin_unlock_irq(&tsk->sighand->siglock);

	if (sig)
		return sig;
	return timeout ? -EINTR : -EAGAIN;
}

int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact)
{
	struct task_struct *p = current, *t;
	struct k_sigaction *k;
	sigset_t mask;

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
		if (p->sighand->actions_used < sig)
			p->sighand->actions_used = (u8)sig;
		// Setting a pending signal to be ignored discards it, blocked or not.
		if (sig_handler_ignored(k->sa.sa_handler, sig)) {
			sigemptyset(&mask);
			sigaddset(&mask, sig);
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

int do_sigaltstack(const stack_t __user *uss, stack_t __user *uoss, unsigned long sp)
{
	stack_t oss;
	int error;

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
		error = __get_user(ss_sp, (const unsigned long __user *)&uss->ss_sp) | __get_user(ss_flags, &uss->ss_flags) |
			__get_user(ss_size, &uss->ss_size);
		if (error)
			goto out;

		error = -EPERM;
		if (on_sig_stack(sp))
			goto out;
		error = -EINVAL;
		if (ss_flags != SS_DISABLE && ss_flags != SS_ONSTACK && ss_flags != 0)
			goto out;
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

	do_sigpending(&s, sizeof(s));
	return put_user(s.sig[0], set) ? -EFAULT : 0;
}

SYSCALL_DEFINE2(rt_sigpending, sigset_t __user *, uset, size_t, sigsetsize)
{
	sigset_t set;
	int err = do_sigpending(&set, sigsetsize);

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

	siginitset(&newset, (unsigned long)newmask);
	set_current_blocked(&newset);
	return old;
}

SYSCALL_DEFINE0(pause)
{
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
	if (pid <= 0)
		return -EINVAL;
	return do_tkill(0, pid, sig);
}

SYSCALL_DEFINE3(tgkill, pid_t, tgid, pid_t, pid, int, sig)
{
	if (pid <= 0 || tgid <= 0)
		return -EINVAL;
	return do_tkill(tgid, pid, sig);
}

// A queued record may not pose as kill or tkill from the kernel or another sender, except to
// the caller itself.
static bool siginfo_impersonates(const struct siginfo *info, pid_t pid)
{
	return (info->si_code >= 0 || info->si_code == SI_TKILL) && pid != task_pid_vnr(current);
}

SYSCALL_DEFINE3(rt_sigqueueinfo, pid_t, pid, int, sig, struct siginfo __user *, uinfo)
{
	struct siginfo info;

	if (copy_from_user(&info, uinfo, sizeof(info)))
		return -EFAULT;
	if (siginfo_impersonates(&info, pid))
		return -EPERM;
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
