// The state a thread group shares: its signal record (limits, exit and stop state, the children's
// wait queue, usage totals) and its table of signal handlers.
#pragma once
#include <norvo/sched.h>
#include <norvo/wait.h>
#include <norvo/resource.h>
#include <norvo/signal_types.h>
#include <norvo/mutex.h>
#include <norvo/acct.h>
#include <norvo/hrtimer.h>

// signal_struct.flags: the group's stop and exit state, and the stop or continue report owed to
// the parent.
#define GRP_STOPPED 0x00000001
#define GRP_CONTINUED 0x00000002
#define GRP_EXITING 0x00000004
#define GRP_COREDUMP 0x00000008
#define GRP_CLD_STOPPED 0x00000010
#define GRP_CLD_CONTINUED 0x00000020
#define GRP_UNKILLABLE 0x00000040
#define GRP_CLD_MASK (GRP_CLD_STOPPED | GRP_CLD_CONTINUED)
// The process layer's names for the same bits.
#define SIGNAL_STOP_STOPPED GRP_STOPPED
#define SIGNAL_STOP_CONTINUED GRP_CONTINUED
#define SIGNAL_GROUP_EXIT GRP_EXITING
#define SIGNAL_UNKILLABLE GRP_UNKILLABLE

// A CPU-time interval timer: absolute expiry and reload in ticks, and the nanoseconds lost to
// rounding the reload to ticks, paid back a tick at a time.
struct cpu_itimer {
	cputime_t expires;
	cputime_t incr;
	u32 error;
	u32 incr_error;
};

struct thread_group_cputimer {
	struct task_cputime cputime;
	int running;
	raw_spinlock_t lock;
};

struct taskstats;

struct signal_struct {
	atomic_t sigcnt;
	atomic_t live;
	int nr_threads;
	struct list_head thread_head;

	// Where the group's waiters for children sleep.
	wait_queue_head_t wait_chldexit;

	struct task_struct *curr_target;
	// Signals aimed at the process as a whole.
	struct sigpending shared_pending;
	int group_exit_code;
	// Threads an exec or a group exit still waits for, and the waiting task.
	int notify_count;
	struct task_struct *group_exit_task;
	int group_stop_count;
	unsigned int flags;

	// The group adopts the orphans of its descendants (prctl), or has such an ancestor.
	unsigned int is_child_subreaper : 1;
	unsigned int has_child_subreaper : 1;

	struct pid *leader_pid;
	// The group leader leads its session.
	int leader;
	struct tty_struct *tty;
	// The foreground group of the terminal the session lost at hang-up.
	struct pid *tty_old_pgrp;
	// The session's automatic scheduling group, under sighand->siglock.
	struct autogroup *autogroup;
	// Terminal input auditing of the process, and whether echo-off input is kept too (siglock).
	// (Bytes: with the buffer below they keep the record the size it had without it.)
	unsigned char audit_tty;
	unsigned char audit_tty_log_passwd;
	struct tty_audit_buf *tty_audit_buf; // what its reads took from terminals, not yet recorded

	// Totals of the dead threads, and of the reaped children.
	cputime_t utime, stime, cutime, cstime;
	cputime_t gtime, cgtime;
	struct cputime prev_cputime;
	unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
	unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
	unsigned long inblock, oublock, cinblock, coublock;
	unsigned long maxrss, cmaxrss;
	unsigned long long sum_sched_runtime;
	struct task_io_accounting ioac;

	struct rlimit rlim[RLIM_NLIMITS];

	int oom_score_adj;
	int oom_score_adj_min;
	unsigned int oom_flags; // OOMF_*; cleared at fork

	// Accounting totals of the group's exited threads.
	struct pacct_struct pacct;
	// The task-statistics record of the group's exited threads, once a thread of a group with
	// others has exited (under sighand->siglock).
	struct taskstats *stats;

	// Held while the group's credentials may change (exec) or are relied on across a call that
	// inspects the group (kcmp).
	struct mutex cred_guard_mutex;

	// POSIX timers (kernel/time/posix-timers.cc), under sighand->siglock, and the next id to try.
	struct list_head posix_timers;
	int posix_timer_id;

	// The real interval timer (SIGALRM) and its reload; 0 is a one-shot.
	struct hrtimer real_timer;
	ktime_t it_real_incr;
	// The profiling (0) and virtual (1) interval timers, in ticks.
	struct cpu_itimer it[2];

	// Running CPU-time totals of the whole group while process CPU timers need them.
	struct thread_group_cputimer cputimer;
	// Process CPU timers: the earliest expiry of each kind and the lists, as for a thread.
	struct task_cputime cputime_expires;
	struct list_head cpu_timers[3];
};

struct sighand_struct {
	atomic_t count;
	struct k_sigaction action[_NSIG];
	spinlock_t siglock;
	wait_queue_head_t signalfd_wqh;
	// (siglock; read bare by an exec, whose table is its own) Every action is as an exec's flush
	// leaves it: default or ignored, no flags, restorer or mask. False says nothing, so that a
	// table made any other way is flushed. Whatever stores a handler other than SIG_DFL or
	// SIG_IGN, or any flags, restorer or mask, clears it; a copy of the actions carries it.
	bool actions_flushed;
	// (siglock) Every action from this index up is all zero (SIG_DFL, no flags, restorer or
	// mask): a fork copies only the actions below it. Whatever stores a non-zero action raises
	// it past the slot first. It holds for a free table as well, so that a fork clears only what
	// the table's last owner left above its parent's bound; memory that no fork has filled says
	// _NSIG.
	u8 actions_used;
};

extern "C" {
extern struct signal_struct init_signals;
extern struct sighand_struct init_sighand;

// The least of signal delivery the process layer needs: a thread tells its parent it exited
// (returns whether the parent does not want the zombie), and kernel threads ignore every signal.
bool do_notify_parent(struct task_struct *tsk, int sig);
void __wake_up_parent(struct task_struct *p, struct task_struct *parent);
void ignore_signals(struct task_struct *t);
void flush_signal_handlers(struct task_struct *t, int force_default);
int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
int force_sigsegv(int sig, struct task_struct *p);
int send_sig(int sig, struct task_struct *p, int priv);
}

static inline unsigned long task_rlimit(const struct task_struct *tsk, unsigned int limit)
{
	return READ_ONCE(tsk->signal->rlim[limit].rlim_cur);
}
static inline unsigned long rlimit(unsigned int limit)
{
	return task_rlimit(current, limit);
}
static inline int get_nr_threads(struct task_struct *tsk)
{
	return tsk->signal->nr_threads;
}
