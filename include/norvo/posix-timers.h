// POSIX clocks and per-process timers: the clock table (one operation table per clock id), the
// timer record shared by high-resolution, CPU-time and alarm timers, and the interval timers.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/spinlock.h>
#include <norvo/hrtimer.h>
#include <norvo/rcupdate.h>
#include <norvo/time.h>
#include <norvo/kernel_stat.h>

struct task_struct;
struct signal_struct;
struct sigqueue;
struct siginfo;
struct pid;
struct timex;
struct restart_block;

typedef int timer_t;

// Absolute time for timer_settime and clock_nanosleep.
#define TIMER_ABSTIME 0x01

struct itimerspec {
	struct timespec it_interval;
	struct timespec it_value;
};
static_assert(sizeof(struct itimerspec) == 16, "itimerspec is 16 bytes in user space");

struct itimerval {
	struct timeval it_interval;
	struct timeval it_value;
};
static_assert(sizeof(struct itimerval) == 16, "itimerval is 16 bytes in user space");

#define ITIMER_REAL 0
#define ITIMER_VIRTUAL 1
#define ITIMER_PROF 2

// How a timer tells its process.
#define SIGEV_SIGNAL 0
#define SIGEV_NONE 1
#define SIGEV_THREAD 2
#define SIGEV_THREAD_ID 4

#define SIGEV_MAX_SIZE 64
struct sigevent {
	sigval_t sigev_value;
	int sigev_signo;
	int sigev_notify;
	union {
		int _pad[(SIGEV_MAX_SIZE - 12) / sizeof(int)];
		int _tid;
	} _sigev_un;
};
#define sigev_notify_thread_id _sigev_un._tid
static_assert(sizeof(struct sigevent) == 64, "sigevent is 64 bytes in user space");
static_assert(__builtin_offsetof(struct sigevent, _sigev_un) == 12);

// The members of task_cputime when it holds the earliest expiries.
#define virt_exp utime
#define prof_exp stime
#define sched_exp sum_exec_runtime

// CPU-time clock ids: ((~pid) << 3) | per-thread (4) | which; pid 0 is the caller.
#define CPUCLOCK_PID(clock) ((pid_t) ~((clock) >> 3))
#define CPUCLOCK_PERTHREAD(clock) (((clock) & (clockid_t)CPUCLOCK_PERTHREAD_MASK) != 0)
#define CPUCLOCK_PERTHREAD_MASK 4
#define CPUCLOCK_WHICH(clock) ((clock) & (clockid_t)CPUCLOCK_CLOCK_MASK)
#define CPUCLOCK_CLOCK_MASK 3
#define CPUCLOCK_PROF 0
#define CPUCLOCK_VIRT 1
#define CPUCLOCK_SCHED 2
#define CPUCLOCK_MAX 3
#define CLOCKFD CPUCLOCK_MAX
#define CLOCKFD_MASK (CPUCLOCK_PERTHREAD_MASK | CPUCLOCK_CLOCK_MASK)

#define MAKE_PROCESS_CPUCLOCK(pid, clock) ((~(clockid_t)(pid) << 3) | (clockid_t)(clock))
#define MAKE_THREAD_CPUCLOCK(tid, clock) MAKE_PROCESS_CPUCLOCK((tid), (clock) | CPUCLOCK_PERTHREAD_MASK)

// A timer on a CPU-time clock.
struct cpu_timer_list {
	struct list_head entry;
	u64 expires, incr;
	struct task_struct *task;
	int firing;
};

// it_requeue_pending bit 0: a signal is queued and the timer waits for its delivery to re-arm.
#define REQUEUE_PENDING 1

struct k_itimer {
	struct list_head list;
	struct hlist_node t_hash;
	spinlock_t it_lock;
	clockid_t it_clock;
	timer_t it_id;
	int it_overrun;
	int it_overrun_last;
	int it_requeue_pending;
	int it_sigev_notify;
	struct signal_struct *it_signal;
	union {
		struct pid *it_pid;
		struct task_struct *it_process;
	};
	struct sigqueue *sigq;
	union {
		struct {
			struct hrtimer timer;
			ktime_t interval;
		} real;
		struct cpu_timer_list cpu;
		struct {
			struct alarm *alarmtimer;
			ktime_t interval;
		} alarm;
		struct rcu_head rcu;
	} it;
};

// A missing operation is one the clock does not support. timer_set and timer_del answer
// TIMER_RETRY while the timer's expiry function runs on another CPU.
struct k_clock {
	int (*clock_getres)(const clockid_t which_clock, struct timespec *tp);
	int (*clock_set)(const clockid_t which_clock, const struct timespec *tp);
	int (*clock_get)(const clockid_t which_clock, struct timespec *tp);
	int (*clock_adj)(const clockid_t which_clock, struct timex *tx);
	int (*timer_create)(struct k_itimer *timer);
	int (*nsleep)(const clockid_t which_clock, int flags, struct timespec *rqtp,
		      struct timespec __user *rmtp);
	long (*nsleep_restart)(struct restart_block *restart_block);
	int (*timer_set)(struct k_itimer *timr, int flags, struct itimerspec *new_setting,
			 struct itimerspec *old_setting);
	int (*timer_del)(struct k_itimer *timr);
	void (*timer_get)(struct k_itimer *timr, struct itimerspec *cur_setting);
};

#define TIMER_RETRY 1

// The user records in and out of ktime_t (the 32-bit seconds of user space).
static inline ktime_t timespec_to_ktime(struct timespec ts)
{
	return ktime_set(ts.tv_sec, (unsigned long)ts.tv_nsec);
}
static inline ktime_t timeval_to_ktime(struct timeval tv)
{
	return ktime_set(tv.tv_sec, (unsigned long)tv.tv_usec * NSEC_PER_USEC);
}
static inline struct timespec ktime_to_timespec(ktime_t kt)
{
	return ns_to_timespec(kt);
}
static inline struct timeval ktime_to_timeval(ktime_t kt)
{
	return ns_to_timeval(kt);
}
static inline void hrtimer_restart(struct hrtimer *timer)
{
	hrtimer_start_expires(timer, HRTIMER_MODE_ABS);
}

extern "C" {
extern struct k_clock clock_posix_cpu;
extern struct k_clock clock_posix_dynamic;

void posix_timers_register_clock(const clockid_t clock_id, struct k_clock *new_clock);
struct k_clock *clockid_to_kclock(const clockid_t id);
int posix_timer_event(struct k_itimer *timr, int si_private);
void do_schedule_next_timer(struct siginfo *info);
void exit_itimers(struct signal_struct *sig);
long clock_nanosleep_restart(struct restart_block *restart_block);

// CPU-time timers.
void posix_cpu_timer_schedule(struct k_itimer *timer);
void run_posix_cpu_timers(struct task_struct *task);
void posix_cpu_timers_init(struct task_struct *task);
void posix_cpu_timers_init_group(struct signal_struct *sig);
void posix_cpu_timers_exit(struct task_struct *task);
void posix_cpu_timers_exit_group(struct task_struct *task);
void set_process_cpu_timer(struct task_struct *task, unsigned int clock_idx, cputime_t *newval,
			   cputime_t *oldval);
void update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new);
void thread_group_cputimer(struct task_struct *tsk, struct task_cputime *times);
void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times);
// The tick's and the scheduler's charges to the running totals of the thread group's CPU timer.
void account_group_user_time(struct task_struct *tsk, cputime_t cputime);
void account_group_system_time(struct task_struct *tsk, cputime_t cputime);
void account_group_exec_runtime(struct task_struct *tsk, unsigned long long ns);

// The wake-capable real-time clock chosen for the alarm clocks, or none.
struct rtc_device *alarmtimer_get_rtcdev(void);

// Interval timers.
enum hrtimer_restart it_real_fn(struct hrtimer *timer);
int do_getitimer(int which, struct itimerval *value);
int do_setitimer(int which, struct itimerval *value, struct itimerval *ovalue);
unsigned int alarm_setitimer(unsigned int seconds);
}
