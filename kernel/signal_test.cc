// Signal generation and queueing: what a send leaves pending (one entry for a standard signal,
// one per send of a real-time one, in order, within the pending-signal limit), which signals are
// ignored on the spot, stop and continue cancelling each other, the order signals are taken in,
// and the mended edges of kill. The target is a child kernel thread that blocks what the case
// says and stays in the kernel, so nothing it gets is ever delivered: the case reads its pending
// state, and the child takes signals off its own queue when told.
#include <norvo/ktest.h>
#include <norvo/sched.h>
#include <norvo/signal.h>
#include <norvo/completion.h>
#include <norvo/rcupdate.h>
#include <norvo/pid.h>
#include <norvo/errno.h>
#include <norvo/syscalls.h>
#include <norvo/cred.h>
#include <norvo/ktest_mem.h>

struct target {
	struct completion ready, go;
	sigset_t block;
	// Filled by the child once told: the signals it dequeued, in order.
	int taken[16];
	int ntaken;
	// Whether the child first drops its timer signals, as an exec does.
	bool flush_timers;
	struct task_struct *task;
};

static int target_fn(void *arg)
{
	struct target *tg = (struct target *)arg;
	struct siginfo info;
	sigset_t none;
	int sig;

	// The test's own handlers are inherited: the child runs them all at their default.
	flush_signal_handlers(current, 1);
	spin_lock_irq(&current->sighand->siglock);
	current->blocked = tg->block;
	spin_unlock_irq(&current->sighand->siglock);
	complete(&tg->ready);
	wait_for_completion(&tg->go);

	if (tg->flush_timers)
		flush_itimer_signals();
	sigemptyset(&none);
	spin_lock_irq(&current->sighand->siglock);
	while (tg->ntaken < 16 && (sig = dequeue_signal(current, &none, &info)) != 0)
		tg->taken[tg->ntaken++] = sig;
	spin_unlock_irq(&current->sighand->siglock);
	do_exit(0);
}

static pid_t target_start(struct target *tg, unsigned long block0, unsigned long block1)
{
	pid_t pid;

	init_completion(&tg->ready);
	init_completion(&tg->go);
	tg->block.sig[0] = block0;
	tg->block.sig[1] = block1;
	tg->ntaken = 0;
	tg->flush_timers = false;
	pid = kernel_thread(target_fn, tg, SIGCHLD);
	if (pid > 0) {
		wait_for_completion(&tg->ready);
		rcu_read_lock();
		tg->task = find_task_by_vpid(pid);
		get_task_struct(tg->task);
		rcu_read_unlock();
	}
	return pid;
}

static void target_finish(struct target *tg, pid_t pid)
{
	complete(&tg->go);
	kernel_wait4(pid, NULL, 0, NULL);
	put_task_struct(tg->task);
}

// Entries queued for sig in the target's private and shared queues.
static int queued(struct task_struct *p, int sig, int *values = NULL, int max = 0)
{
	struct sigqueue *q;
	int n = 0;

	spin_lock_irq(&p->sighand->siglock);
	list_for_each_entry(q, &p->pending.list, list) {
		if (q->info.si_signo == sig) {
			if (n < max)
				values[n] = q->info.si_int;
			n++;
		}
	}
	list_for_each_entry(q, &p->signal->shared_pending.list, list) {
		if (q->info.si_signo == sig) {
			if (n < max)
				values[n] = q->info.si_int;
			n++;
		}
	}
	spin_unlock_irq(&p->sighand->siglock);
	return n;
}

static bool is_pending(struct task_struct *p, int sig)
{
	bool r;

	spin_lock_irq(&p->sighand->siglock);
	r = sigismember(&p->pending.signal, sig) || sigismember(&p->signal->shared_pending.signal, sig);
	spin_unlock_irq(&p->sighand->siglock);
	return r;
}

static struct siginfo queue_record(int sig, int value)
{
	struct siginfo info;

	memset(&info, 0, sizeof(info));
	info.si_signo = sig;
	info.si_code = SI_QUEUE;
	info.si_pid = task_tgid_vnr(current);
	info.si_int = value;
	return info;
}

static void standard_coalesce_realtime_queue(struct ktest *t)
{
	struct target tg;
	pid_t pid = target_start(&tg, ~0UL, ~0UL);
	int values[4] = {};

	KTEST_ASSERT(t, pid > 0);
	for (int i = 1; i <= 2; i++) {
		struct siginfo a = queue_record(SIGUSR1, i), b = queue_record(SIGRTMIN + 1, 10 * i);

		KTEST_EXPECT_EQ(t, kill_proc_info(SIGUSR1, &a, pid), 0);
		KTEST_EXPECT_EQ(t, kill_proc_info(SIGRTMIN + 1, &b, pid), 0);
	}
	KTEST_EXPECT_EQ(t, queued(tg.task, SIGUSR1, values, 4), 1);
	KTEST_EXPECT_EQ(t, values[0], 1);
	KTEST_EXPECT_EQ(t, queued(tg.task, SIGRTMIN + 1, values, 4), 2);
	KTEST_EXPECT_EQ(t, values[0], 10);
	KTEST_EXPECT_EQ(t, values[1], 20);
	target_finish(&tg, pid);
}

// Over the pending-signal limit a queued real-time record fails; the same signal sent by kill
// still arrives, without a record.
static void realtime_limit(struct ktest *t)
{
	struct target tg;
	pid_t pid = target_start(&tg, ~0UL, ~0UL);
	const int sig = SIGRTMIN + 2;

	KTEST_ASSERT(t, pid > 0);
	unsigned long used = (unsigned long)atomic_read(&__task_cred(tg.task)->user->sigpending);
	tg.task->signal->rlim[RLIMIT_SIGPENDING].rlim_cur = used + 2;

	struct siginfo a = queue_record(sig, 1);
	KTEST_EXPECT_EQ(t, kill_proc_info(sig, &a, pid), 0);
	KTEST_EXPECT_EQ(t, kill_proc_info(sig, &a, pid), 0);
	KTEST_EXPECT_EQ(t, kill_proc_info(sig, &a, pid), -EAGAIN);
	KTEST_EXPECT_EQ(t, queued(tg.task, sig), 2);

	// A standard signal may go over the limit; a kill-style real-time one loses its record.
	KTEST_EXPECT_EQ(t, kill_proc_info(SIGUSR2, SEND_NOINFO, pid), 0);
	KTEST_EXPECT_EQ(t, queued(tg.task, SIGUSR2), 1);
	KTEST_EXPECT_EQ(t, kill_proc_info(sig + 1, SEND_NOINFO, pid), 0);
	KTEST_EXPECT(t, is_pending(tg.task, sig + 1));
	KTEST_EXPECT_EQ(t, queued(tg.task, sig + 1), 0);
	target_finish(&tg, pid);
}

// Ignored on the spot: SIG_IGN, or the default of a default-ignore signal, unless blocked.
static void ignored_signals_are_not_queued(struct ktest *t)
{
	static const struct {
		int sig;
		bool blocked;
		bool pending;
	} cases[] = {
		{ SIGCHLD, false, false },
		{ SIGWINCH, false, false },
		{ SIGCHLD, true, true },
		{ SIGUSR1, true, true },
	};

	for (const auto &c : cases) {
		struct target tg;
		pid_t pid = target_start(&tg, c.blocked ? sigmask(c.sig) : 0, 0);

		KTEST_ASSERT(t, pid > 0);
		KTEST_EXPECT_EQ(t, kill_proc_info(c.sig, SEND_PRIV, pid), 0);
		KTEST_EXPECT_EQ(t, is_pending(tg.task, c.sig), c.pending);
		target_finish(&tg, pid);
	}
}

static void stop_and_continue_cancel(struct ktest *t)
{
	struct target tg;
	pid_t pid = target_start(&tg, ~0UL, ~0UL);

	KTEST_ASSERT(t, pid > 0);
	KTEST_EXPECT_EQ(t, kill_proc_info(SIGTSTP, SEND_PRIV, pid), 0);
	KTEST_EXPECT_EQ(t, kill_proc_info(SIGTTIN, SEND_PRIV, pid), 0);
	KTEST_EXPECT(t, is_pending(tg.task, SIGTSTP));
	KTEST_EXPECT_EQ(t, kill_proc_info(SIGCONT, SEND_PRIV, pid), 0);
	KTEST_EXPECT(t, !is_pending(tg.task, SIGTSTP));
	KTEST_EXPECT(t, !is_pending(tg.task, SIGTTIN));
	KTEST_EXPECT(t, is_pending(tg.task, SIGCONT));
	KTEST_EXPECT_EQ(t, kill_proc_info(SIGSTOP, SEND_PRIV, pid), 0);
	KTEST_EXPECT(t, !is_pending(tg.task, SIGCONT));
	KTEST_EXPECT_EQ(t, queued(tg.task, SIGCONT), 0);
	KTEST_EXPECT(t, is_pending(tg.task, SIGSTOP));
	target_finish(&tg, pid);
}

// Faults first, then the lowest standard signal, real-time signals last.
static void dequeue_order(struct ktest *t)
{
	static const int sent[] = { SIGRTMIN + 8, SIGUSR1, SIGHUP, SIGSEGV, SIGILL, SIGRTMIN };
	static const int expect[] = { SIGILL, SIGSEGV, SIGHUP, SIGUSR1, SIGRTMIN, SIGRTMIN + 8 };
	struct target tg;
	pid_t pid = target_start(&tg, ~0UL, ~0UL);

	KTEST_ASSERT(t, pid > 0);
	for (int sig : sent)
		KTEST_EXPECT_EQ(t, kill_proc_info(sig, SEND_PRIV, pid), 0);
	target_finish(&tg, pid);
	KTEST_ASSERT(t, tg.ntaken == (int)ARRAY_SIZE(expect));
	for (unsigned int i = 0; i < ARRAY_SIZE(expect); i++)
		KTEST_EXPECT_EQ(t, tg.taken[i], expect[i]);
}

// An exec drops the timers' entries from both queues, and with them the signals that have no
// other entry; every other entry and its signal stay, in the order they are taken.
static void exec_flush_drops_timer_entries(struct ktest *t)
{
	struct target tg;
	pid_t pid = target_start(&tg, ~0UL, ~0UL);
	struct siginfo timer_alrm = queue_record(SIGALRM, 1), timer_rt = queue_record(SIGRTMIN + 2, 2),
		       queued_rt = queue_record(SIGRTMIN + 2, 3), timer_usr2 = queue_record(SIGUSR2, 4),
		       queued_usr1 = queue_record(SIGUSR1, 5);

	KTEST_ASSERT(t, pid > 0);
	timer_alrm.si_code = timer_rt.si_code = timer_usr2.si_code = SI_TIMER;
	// The thread's own queue: a timer's SIGALRM, and a real-time signal with a timer's entry
	// and a queued one.
	KTEST_EXPECT_EQ(t, send_sig_info(SIGALRM, &timer_alrm, tg.task), 0);
	KTEST_EXPECT_EQ(t, send_sig_info(SIGRTMIN + 2, &timer_rt, tg.task), 0);
	KTEST_EXPECT_EQ(t, send_sig_info(SIGRTMIN + 2, &queued_rt, tg.task), 0);
	// The process's queue: a timer's SIGUSR2 and a queued SIGUSR1.
	KTEST_EXPECT_EQ(t, kill_proc_info(SIGUSR2, &timer_usr2, pid), 0);
	KTEST_EXPECT_EQ(t, kill_proc_info(SIGUSR1, &queued_usr1, pid), 0);
	KTEST_EXPECT_EQ(t, queued(tg.task, SIGRTMIN + 2), 2);
	tg.flush_timers = true;
	target_finish(&tg, pid);
	KTEST_ASSERT(t, tg.ntaken == 2);
	// The thread's own queue is taken first.
	KTEST_EXPECT_EQ(t, tg.taken[0], SIGRTMIN + 2);
	KTEST_EXPECT_EQ(t, tg.taken[1], SIGUSR1);
}

// A default-fatal signal the target does not block kills the group: SIGKILL is queued on it.
static void fatal_signal_starts_group_death(struct ktest *t)
{
	struct target tg;
	pid_t pid = target_start(&tg, 0, 0);

	KTEST_ASSERT(t, pid > 0);
	KTEST_EXPECT_EQ(t, kill_proc_info(SIGTERM, SEND_PRIV, pid), 0);
	spin_lock_irq(&tg.task->sighand->siglock);
	KTEST_EXPECT(t, tg.task->signal->flags & GRP_EXITING);
	KTEST_EXPECT_EQ(t, tg.task->signal->group_exit_code, SIGTERM);
	KTEST_EXPECT(t, sigismember(&tg.task->pending.signal, SIGKILL));
	spin_unlock_irq(&tg.task->sighand->siglock);
	KTEST_EXPECT(t, fatal_signal_pending(tg.task));
	target_finish(&tg, pid);
}

static void kill_and_block_edges(struct ktest *t)
{
	sigset_t saved = current->blocked, all;

	// -INT_MIN does not exist: no group has that number.
	KTEST_EXPECT_EQ(t, sys_kill(INT_MIN, 0), -ESRCH);
	KTEST_EXPECT_EQ(t, sys_kill(INT_MIN, SIGUSR1), -ESRCH);
	KTEST_EXPECT_EQ(t, sys_kill(1, _NSIG + 1), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_tkill(0, SIGUSR1), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_tgkill(1, -1, SIGUSR1), -EINVAL);

	// SIGKILL and SIGSTOP cannot be blocked.
	sigfillset(&all);
	set_current_blocked(&all);
	KTEST_EXPECT(t, !sigismember(&current->blocked, SIGKILL));
	KTEST_EXPECT(t, !sigismember(&current->blocked, SIGSTOP));
	KTEST_EXPECT(t, sigismember(&current->blocked, SIGUSR1));
	KTEST_EXPECT(t, sigismember(&current->blocked, SIGRTMAX));
	__set_current_blocked(&saved);

	// No handler for them either.
	struct k_sigaction ka = {};
	ka.sa.sa_handler = SIG_IGN;
	KTEST_EXPECT_EQ(t, do_sigaction(SIGKILL, &ka, NULL), -EINVAL);
	KTEST_EXPECT_EQ(t, do_sigaction(SIGSTOP, &ka, NULL), -EINVAL);
	KTEST_EXPECT_EQ(t, do_sigaction(0, NULL, &ka), -EINVAL);
	KTEST_EXPECT_EQ(t, do_sigaction(_NSIG + 1, NULL, &ka), -EINVAL);
}

// The fields user space gets depend on the record's class; the class itself never shows.
static void siginfo_copy_by_class(struct ktest *t)
{
	struct siginfo from, to;

	memset(&from, 0, sizeof(from));
	from.si_signo = SIGCHLD;
	from.si_code = __SI_CHLD | CLD_STOPPED;
	from.si_pid = 77;
	from.si_status = SIGSTOP;
	from.si_utime = 5;
	memset(&to, 0xee, sizeof(to));
	KTEST_EXPECT_EQ(t, copy_siginfo_to_user(ktest_user_ptr(&to), &from), 0);
	KTEST_EXPECT_EQ(t, to.si_code, CLD_STOPPED);
	KTEST_EXPECT_EQ(t, to.si_pid, 77);
	KTEST_EXPECT_EQ(t, to.si_status, SIGSTOP);
	KTEST_EXPECT_EQ(t, to.si_utime, 5);
	// Beyond the class's fields the user area is left as it was.
	KTEST_EXPECT_EQ(t, to._sifields._pad[10], (int)0xeeeeeeee);

	memset(&from, 0, sizeof(from));
	from.si_signo = SIGSEGV;
	from.si_code = SEGV_MAPERR;
	from.si_addr = (void __user *)0x1234;
	from.si_uid = 0x5555;
	memset(&to, 0xee, sizeof(to));
	KTEST_EXPECT_EQ(t, copy_siginfo_to_user(ktest_user_ptr(&to), &from), 0);
	KTEST_EXPECT_EQ(t, to.si_code, 1);
	KTEST_EXPECT(t, to.si_addr == (void __user *)0x1234);
	KTEST_EXPECT_EQ(t, to.si_uid, 0xeeeeeeeeu);
}

KTEST_SUITE(signal_queue,
	KTEST_CASE(standard_coalesce_realtime_queue),
	KTEST_CASE(realtime_limit),
	KTEST_CASE(ignored_signals_are_not_queued),
	KTEST_CASE(stop_and_continue_cancel),
	KTEST_CASE(dequeue_order),
	KTEST_CASE(exec_flush_drops_timer_entries),
	KTEST_CASE(fatal_signal_starts_group_death),
	KTEST_CASE(kill_and_block_edges),
	KTEST_CASE(siginfo_copy_by_class));
