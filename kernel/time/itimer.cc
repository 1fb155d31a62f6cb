// The three interval timers of a process: real (SIGALRM, on a high-resolution timer), virtual
// (SIGVTALRM, user CPU time) and profiling (SIGPROF, user + system CPU time), and alarm().
//
// All three change under the process's siglock. The real timer's expiry function sends its signal
// without re-arming: delivery re-arms a periodic real timer, so a process that leaves SIGALRM
// pending costs nothing more.
#include <trace/events/timer.h>
#include <norvo/posix-timers.h>
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/signal.h>
#include <norvo/printk.h>
#include <norvo/syscalls.h>
#include <norvo/uaccess.h>
#include <norvo/jiffies.h>
#include <asm/uaccess.h>

// ITIMER_VIRTUAL and ITIMER_PROF index signal_struct.it the other way round.
static inline unsigned int cpu_itimer_index(int which)
{
	return which == ITIMER_PROF ? CPUCLOCK_PROF : CPUCLOCK_VIRT;
}

// A due timer whose function has not run yet still reads as pending: never 0 while active.
static struct timeval itimer_get_remtime(struct hrtimer *timer)
{
	ktime_t rem = hrtimer_get_remaining(timer);

	if (hrtimer_active(timer)) {
		if (rem <= 0)
			rem = NSEC_PER_USEC;
	} else {
		rem = 0;
	}
	return ktime_to_timeval(rem);
}

static void get_cpu_itimer(struct task_struct *tsk, unsigned int clock_id,
			   struct itimerval *const value)
{
	cputime_t cval, cinterval;
	struct cpu_itimer *it = &tsk->signal->it[clock_id];

	spin_lock_irq(&tsk->sighand->siglock);
	cval = it->expires;
	cinterval = it->incr;
	if (cval) {
		struct task_cputime cputime;
		cputime_t t;

		thread_group_cputimer(tsk, &cputime);
		if (clock_id == CPUCLOCK_PROF)
			t = cputime.utime + cputime.stime;
		else
			t = cputime.utime;
		if (cval < t)
			// About to fire.
			cval = cputime_one_jiffy;
		else
			cval = cval - t;
	}
	spin_unlock_irq(&tsk->sighand->siglock);

	jiffies_to_timeval(cputime_to_jiffies(cval), &value->it_value);
	jiffies_to_timeval(cputime_to_jiffies(cinterval), &value->it_interval);
}

int do_getitimer(int which, struct itimerval *value)
{
	struct task_struct *tsk = current;

	switch (which) {
	case ITIMER_REAL:
		spin_lock_irq(&tsk->sighand->siglock);
		value->it_value = itimer_get_remtime(&tsk->signal->real_timer);
		value->it_interval = ktime_to_timeval(tsk->signal->it_real_incr);
		spin_unlock_irq(&tsk->sighand->siglock);
		break;
	case ITIMER_VIRTUAL:
	case ITIMER_PROF:
		get_cpu_itimer(tsk, cpu_itimer_index(which), value);
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

SYSCALL_DEFINE2(getitimer, int, which, struct itimerval __user *, value)
{
	struct itimerval get_buffer;
	int error;

	if (!value)
		return -EFAULT;
	error = do_getitimer(which, &get_buffer);
	if (!error && copy_to_user(value, &get_buffer, sizeof(get_buffer)))
		error = -EFAULT;
	return error;
}

enum hrtimer_restart it_real_fn(struct hrtimer *timer)
{
	struct signal_struct *sig = container_of(timer, struct signal_struct, real_timer);

	trace_itimer_expire(ITIMER_REAL, pid_nr(sig->leader_pid), 0);
	kill_pid_info(SIGALRM, SEND_PRIV, sig->leader_pid);
	return HRTIMER_NORESTART;
}

// Nanoseconds lost by rounding ns up to whole ticks.
static inline u32 cputime_sub_ns(cputime_t ct, s64 real_ns)
{
	struct timespec ts;
	s64 cpu_ns;

	jiffies_to_timespec(cputime_to_jiffies(ct), &ts);
	cpu_ns = timespec_to_ns(&ts);
	return (cpu_ns <= real_ns) ? 0 : (u32)(cpu_ns - real_ns);
}

static void set_cpu_itimer(struct task_struct *tsk, unsigned int clock_id,
			   const struct itimerval *const value, struct itimerval *const ovalue)
{
	cputime_t cval, nval, cinterval, ninterval;
	s64 ns_ninterval, ns_nval;
	u32 error, incr_error;
	struct cpu_itimer *it = &tsk->signal->it[clock_id];

	nval = timeval_to_jiffies(&value->it_value);
	ns_nval = timeval_to_ns(&value->it_value);
	ninterval = timeval_to_jiffies(&value->it_interval);
	ns_ninterval = timeval_to_ns(&value->it_interval);
	trace_itimer_state(clock_id == CPUCLOCK_VIRT ? ITIMER_VIRTUAL : ITIMER_PROF,
			   value->it_value.tv_sec, value->it_value.tv_usec,
			   value->it_interval.tv_sec, value->it_interval.tv_usec, nval);

	error = cputime_sub_ns(nval, ns_nval);
	incr_error = cputime_sub_ns(ninterval, ns_ninterval);

	spin_lock_irq(&tsk->sighand->siglock);

	cval = it->expires;
	cinterval = it->incr;
	if (cval || nval) {
		// The tick in progress does not count.
		if (nval > 0)
			nval += cputime_one_jiffy;
		set_process_cpu_timer(tsk, clock_id, &nval, &cval);
	}
	it->expires = nval;
	it->incr = ninterval;
	it->error = error;
	it->incr_error = incr_error;

	spin_unlock_irq(&tsk->sighand->siglock);

	if (ovalue) {
		jiffies_to_timeval(cputime_to_jiffies(cval), &ovalue->it_value);
		jiffies_to_timeval(cputime_to_jiffies(cinterval), &ovalue->it_interval);
	}
}

static inline bool timeval_valid(const struct timeval *tv)
{
	return tv->tv_sec >= 0 && tv->tv_usec >= 0 && tv->tv_usec < (long)USEC_PER_SEC;
}

int do_setitimer(int which, struct itimerval *value, struct itimerval *ovalue)
{
	struct task_struct *tsk = current;
	struct hrtimer *timer;
	ktime_t expires;

	if (!timeval_valid(&value->it_value) || !timeval_valid(&value->it_interval))
		return -EINVAL;

	switch (which) {
	case ITIMER_REAL:
again:
		spin_lock_irq(&tsk->sighand->siglock);
		timer = &tsk->signal->real_timer;
		if (ovalue) {
			ovalue->it_value = itimer_get_remtime(timer);
			ovalue->it_interval = ktime_to_timeval(tsk->signal->it_real_incr);
		}
		// The expiry function takes the siglock: never wait for it while holding it.
		if (hrtimer_try_to_cancel(timer) < 0) {
			spin_unlock_irq(&tsk->sighand->siglock);
			cpu_relax();
			goto again;
		}
		expires = timeval_to_ktime(value->it_value);
		if (expires != 0) {
			tsk->signal->it_real_incr = timeval_to_ktime(value->it_interval);
			hrtimer_start(timer, expires, HRTIMER_MODE_REL);
		} else {
			tsk->signal->it_real_incr = 0;
		}
		trace_itimer_state(ITIMER_REAL, value->it_value.tv_sec, value->it_value.tv_usec,
				   value->it_interval.tv_sec, value->it_interval.tv_usec, 0);
		spin_unlock_irq(&tsk->sighand->siglock);
		break;
	case ITIMER_VIRTUAL:
	case ITIMER_PROF:
		set_cpu_itimer(tsk, cpu_itimer_index(which), value, ovalue);
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

// The old remaining seconds, rounded so that a pending alarm never reads 0.
unsigned int alarm_setitimer(unsigned int seconds)
{
	struct itimerval it_new, it_old;

	if (seconds > INT_MAX)
		seconds = INT_MAX;
	it_new.it_value.tv_sec = (time_t)seconds;
	it_new.it_value.tv_usec = 0;
	it_new.it_interval.tv_sec = it_new.it_interval.tv_usec = 0;

	do_setitimer(ITIMER_REAL, &it_new, &it_old);

	if ((!it_old.it_value.tv_sec && it_old.it_value.tv_usec) ||
	    it_old.it_value.tv_usec >= 500000)
		it_old.it_value.tv_sec++;
	return (unsigned int)it_old.it_value.tv_sec;
}

SYSCALL_DEFINE1(alarm, unsigned int, seconds)
{
	return alarm_setitimer(seconds);
}

SYSCALL_DEFINE3(setitimer, int, which, struct itimerval __user *, value,
		struct itimerval __user *, ovalue)
{
	struct itimerval set_buffer, get_buffer;
	int error;

	if (value) {
		if (copy_from_user(&set_buffer, value, sizeof(set_buffer)))
			return -EFAULT;
	} else {
		memset(&set_buffer, 0, sizeof(set_buffer));
		printk_once(KERN_WARNING "%s calls setitimer() with new_value NULL pointer."
					 " Misfeature support will be removed\n",
			    current->comm);
	}

	error = do_setitimer(which, &set_buffer, ovalue ? &get_buffer : NULL);
	if (error || !ovalue)
		return error;
	if (copy_to_user(ovalue, &get_buffer, sizeof(get_buffer)))
		return -EFAULT;
	return 0;
}

// The boot task's group is never forked from: its real timer is set up here.
static int __init itimer_init(void)
{
	hrtimer_init(&init_signals.real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	init_signals.real_timer.function = it_real_fn;
	return 0;
}
core_initcall(itimer_init);
