// The state a thread group shares: its signal record (limits, exit and stop state, the children's
// wait queue, usage totals) and its table of signal handlers.
#pragma once
#include <norvo/sched.h>
#include <norvo/wait.h>
#include <norvo/resource.h>
#include <norvo/signal_types.h>

// signal_struct.flags
#define SIGNAL_STOP_STOPPED 0x00000001
#define SIGNAL_STOP_CONTINUED 0x00000002
#define SIGNAL_GROUP_EXIT 0x00000004
#define SIGNAL_UNKILLABLE 0x00000040

struct signal_struct {
	atomic_t sigcnt;
	atomic_t live;
	int nr_threads;
	struct list_head thread_head;

	// Where the group's waiters for children sleep.
	wait_queue_head_t wait_chldexit;

	struct task_struct *curr_target;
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

	// Totals of the dead threads, and of the reaped children.
	cputime_t utime, stime, cutime, cstime;
	cputime_t gtime, cgtime;
	struct cputime prev_cputime;
	unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
	unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
	unsigned long inblock, oublock, cinblock, coublock;
	unsigned long maxrss, cmaxrss;
	unsigned long long sum_sched_runtime;

	struct rlimit rlim[RLIM_NLIMITS];
	// The process CPU-time limit in ticks, armed from RLIMIT_CPU's soft limit (0: none set).
	cputime_t rlim_cpu_expires;

	int oom_score_adj;
	int oom_score_adj_min;
};

struct sighand_struct {
	atomic_t count;
	struct k_sigaction action[_NSIG];
	spinlock_t siglock;
	wait_queue_head_t signalfd_wqh;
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
