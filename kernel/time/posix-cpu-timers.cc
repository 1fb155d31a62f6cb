// Clocks and timers on CPU time: a thread's or a process's profiling (user + system ticks),
// virtual (user ticks) and scheduler (run time in ns) clocks, the POSIX timers and sleeps on them,
// and the tick-driven check that fires them and enforces the CPU-time limits.
//
// Timer lists and cached expiries are under the target's sighand->siglock. The tick moves due
// timers to a private firing list under that lock and fires them afterwards under each timer's
// it_lock, so signal delivery never nests inside the siglock; a timer set or deleted while on a
// firing list is marked and the caller retries.
//
// Process clocks sum every thread. While process timers exist the group keeps running totals
// (cputimer), charged by the scheduler and the tick, so that the tick need not walk the threads.
#include <trace/events/timer.h>
#include <norvo/posix-timers.h>
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/signal.h>
#include <norvo/pid.h>
#include <norvo/printk.h>
#include <norvo/random.h>
#include <norvo/irqflags.h>
#include <norvo/jiffies.h>
#include <norvo/kernel_stat.h>
#include <norvo/uaccess.h>
#include <asm/uaccess.h>

// ns in one tick, for the rounding error of the interval timers.
static u32 onecputick;

notrace void posix_cpu_timers_init(struct task_struct *tsk)
{
	tsk->cputime_expires.prof_exp = 0;
	tsk->cputime_expires.virt_exp = 0;
	tsk->cputime_expires.sched_exp = 0;
	INIT_LIST_HEAD(&tsk->cpu_timers[0]);
	INIT_LIST_HEAD(&tsk->cpu_timers[1]);
	INIT_LIST_HEAD(&tsk->cpu_timers[2]);
}

// A new process starts with its CPU limit armed (the limit is inherited, its use is not).
void posix_cpu_timers_init_group(struct signal_struct *sig)
{
	unsigned long cpu_limit = READ_ONCE(sig->rlim[RLIMIT_CPU].rlim_cur);

	raw_spin_lock_init(&sig->cputimer.lock);
	if (cpu_limit != RLIM_INFINITY) {
		sig->cputime_expires.prof_exp = rlimit_cpu_ticks(cpu_limit);
		sig->cputimer.running = 1;
	}
	INIT_LIST_HEAD(&sig->cpu_timers[0]);
	INIT_LIST_HEAD(&sig->cpu_timers[1]);
	INIT_LIST_HEAD(&sig->cpu_timers[2]);
}

// ---- group totals ----

void account_group_user_time(struct task_struct *tsk, cputime_t cputime)
{
	struct thread_group_cputimer *cputimer;

	if (unlikely(!tsk->signal))
		return;
	cputimer = &tsk->signal->cputimer;
	if (!READ_ONCE(cputimer->running))
		return;
	raw_spin_lock(&cputimer->lock);
	cputimer->cputime.utime += cputime;
	raw_spin_unlock(&cputimer->lock);
}

void account_group_system_time(struct task_struct *tsk, cputime_t cputime)
{
	struct thread_group_cputimer *cputimer;

	if (unlikely(!tsk->signal))
		return;
	cputimer = &tsk->signal->cputimer;
	if (!READ_ONCE(cputimer->running))
		return;
	raw_spin_lock(&cputimer->lock);
	cputimer->cputime.stime += cputime;
	raw_spin_unlock(&cputimer->lock);
}

void account_group_exec_runtime(struct task_struct *tsk, unsigned long long ns)
{
	struct signal_struct *sig = tsk->signal;
	struct thread_group_cputimer *cputimer;

	// An exiting task may run its last slice after its signal record went.
	if (unlikely(!sig))
		return;
	cputimer = &sig->cputimer;
	if (!READ_ONCE(cputimer->running))
		return;
	raw_spin_lock(&cputimer->lock);
	cputimer->cputime.sum_exec_runtime += ns;
	raw_spin_unlock(&cputimer->lock);
}

// The group's totals: the dead threads' plus each live thread's, the running slice included.
void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times)
{
	struct signal_struct *sig = tsk->signal;
	struct task_struct *t;

	times->utime = sig->utime;
	times->stime = sig->stime;
	times->sum_exec_runtime = sig->sum_sched_runtime;

	rcu_read_lock();
	t = tsk;
	do {
		times->utime += t->utime;
		times->stime += t->stime;
		times->sum_exec_runtime += task_sched_runtime(t);
	} while_each_thread(tsk, t);
	rcu_read_unlock();
}

static void update_gt_cputime(struct task_cputime *a, struct task_cputime *b)
{
	if (b->utime > a->utime)
		a->utime = b->utime;
	if (b->stime > a->stime)
		a->stime = b->stime;
	if (b->sum_exec_runtime > a->sum_exec_runtime)
		a->sum_exec_runtime = b->sum_exec_runtime;
}

void thread_group_cputimer(struct task_struct *tsk, struct task_cputime *times)
{
	struct thread_group_cputimer *cputimer = &tsk->signal->cputimer;
	struct task_cputime sum;
	unsigned long flags;

	if (!READ_ONCE(cputimer->running)) {
		// Start from the exact totals; the totals never go backwards.
		thread_group_cputime(tsk, &sum);
		raw_spin_lock_irqsave(&cputimer->lock, flags);
		cputimer->running = 1;
		update_gt_cputime(&cputimer->cputime, &sum);
	} else {
		raw_spin_lock_irqsave(&cputimer->lock, flags);
	}
	*times = cputimer->cputime;
	raw_spin_unlock_irqrestore(&cputimer->lock, flags);
}

// ---- clocks ----

static inline unsigned long long prof_ticks(struct task_struct *p)
{
	return (unsigned long long)p->utime + p->stime;
}

static inline unsigned long long virt_ticks(struct task_struct *p)
{
	return p->utime;
}

static int check_clock(const clockid_t which_clock)
{
	int error = 0;
	struct task_struct *p;
	const pid_t pid = CPUCLOCK_PID(which_clock);

	if (CPUCLOCK_WHICH(which_clock) >= CPUCLOCK_MAX)
		return -EINVAL;
	if (pid == 0)
		return 0;

	rcu_read_lock();
	p = find_task_by_vpid(pid);
	if (!p || !(CPUCLOCK_PERTHREAD(which_clock) ? same_thread_group(p, current) :
						      thread_group_leader(p)))
		error = -EINVAL;
	rcu_read_unlock();
	return error;
}

static void sample_to_timespec(const clockid_t which_clock, unsigned long long expires,
			       struct timespec *tp)
{
	if (CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED)
		*tp = ns_to_timespec((s64)expires);
	else
		jiffies_to_timespec((unsigned long)expires, tp);
}

static int posix_cpu_clock_getres(const clockid_t which_clock, struct timespec *tp)
{
	int error = check_clock(which_clock);

	if (!error) {
		tp->tv_sec = 0;
		tp->tv_nsec = CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED ? 1 : (long)TICK_NSEC;
	}
	return error;
}

static int posix_cpu_clock_set(const clockid_t which_clock, const struct timespec *)
{
	int error = check_clock(which_clock);

	if (error == 0)
		error = -EPERM;
	return error;
}

static int cpu_clock_sample(const clockid_t which_clock, struct task_struct *p,
			    unsigned long long *sample)
{
	switch (CPUCLOCK_WHICH(which_clock)) {
	default:
		return -EINVAL;
	case CPUCLOCK_PROF:
		*sample = prof_ticks(p);
		break;
	case CPUCLOCK_VIRT:
		*sample = virt_ticks(p);
		break;
	case CPUCLOCK_SCHED:
		*sample = task_sched_runtime(p);
		break;
	}
	return 0;
}

static int cpu_clock_sample_group(const clockid_t which_clock, struct task_struct *p,
				  unsigned long long *sample)
{
	struct task_cputime cputime;

	switch (CPUCLOCK_WHICH(which_clock)) {
	default:
		return -EINVAL;
	case CPUCLOCK_PROF:
		thread_group_cputime(p, &cputime);
		*sample = (unsigned long long)cputime.utime + cputime.stime;
		break;
	case CPUCLOCK_VIRT:
		thread_group_cputime(p, &cputime);
		*sample = cputime.utime;
		break;
	case CPUCLOCK_SCHED:
		thread_group_cputime(p, &cputime);
		*sample = cputime.sum_exec_runtime;
		break;
	}
	return 0;
}

static int posix_cpu_clock_get_task(struct task_struct *tsk, const clockid_t which_clock,
				    struct timespec *tp)
{
	int err = -EINVAL;
	unsigned long long rtn;

	if (CPUCLOCK_PERTHREAD(which_clock)) {
		if (same_thread_group(tsk, current))
			err = cpu_clock_sample(which_clock, tsk, &rtn);
	} else {
		if (tsk == current || thread_group_leader(tsk))
			err = cpu_clock_sample_group(which_clock, tsk, &rtn);
	}
	if (!err)
		sample_to_timespec(which_clock, rtn, tp);
	return err;
}

static int posix_cpu_clock_get(const clockid_t which_clock, struct timespec *tp)
{
	const pid_t pid = CPUCLOCK_PID(which_clock);
	int err = -EINVAL;

	if (pid == 0) {
		err = posix_cpu_clock_get_task(current, which_clock, tp);
	} else {
		struct task_struct *p;

		rcu_read_lock();
		p = find_task_by_vpid(pid);
		if (p)
			err = posix_cpu_clock_get_task(p, which_clock, tp);
		rcu_read_unlock();
	}
	return err;
}

// ---- timers ----

static int posix_cpu_timer_create(struct k_itimer *new_timer)
{
	int ret = 0;
	const pid_t pid = CPUCLOCK_PID(new_timer->it_clock);
	struct task_struct *p;

	if (CPUCLOCK_WHICH(new_timer->it_clock) >= CPUCLOCK_MAX)
		return -EINVAL;

	INIT_LIST_HEAD(&new_timer->it.cpu.entry);

	rcu_read_lock();
	if (CPUCLOCK_PERTHREAD(new_timer->it_clock)) {
		if (pid == 0) {
			p = current;
		} else {
			p = find_task_by_vpid(pid);
			if (p && !same_thread_group(p, current))
				p = NULL;
		}
	} else {
		if (pid == 0) {
			p = current->group_leader;
		} else {
			p = find_task_by_vpid(pid);
			if (p && !thread_group_leader(p))
				p = NULL;
		}
	}
	new_timer->it.cpu.task = p;
	if (p)
		get_task_struct(p);
	else
		ret = -EINVAL;
	rcu_read_unlock();
	return ret;
}

// Takes every timer off the lists of a thread or group that goes away; the timers stay
// allocated, disarmed by their owners' later calls.
static noinline void cleanup_timer_list(struct list_head *head)
{
	struct cpu_timer_list *timer, *next;

	list_for_each_entry_safe(timer, next, head, entry)
		list_del_init(&timer->entry);
}

// Most tasks and groups never armed a CPU timer: three loads and compares say so.
static __always_inline void cleanup_timers(struct list_head *head)
{
	for (int i = 0; i < 3; i++)
		if (unlikely(!list_empty(&head[i])))
			cleanup_timer_list(&head[i]);
}

void posix_cpu_timers_exit(struct task_struct *tsk)
{
	add_device_randomness((const void *)&tsk->se.sum_exec_runtime,
			      sizeof(unsigned long long));
	cleanup_timers(tsk->cpu_timers);
}

void posix_cpu_timers_exit_group(struct task_struct *tsk)
{
	cleanup_timers(tsk->signal->cpu_timers);
}

static inline int expires_gt(cputime_t expires, cputime_t new_exp)
{
	return expires == 0 || expires > new_exp;
}

// Moves the timer to the first period boundary after now, counting the skipped periods.
static void bump_cpu_timer(struct k_itimer *timer, unsigned long long now)
{
	int i;
	unsigned long long delta, incr;

	if (timer->it.cpu.incr == 0)
		return;
	if (now < timer->it.cpu.expires)
		return;

	incr = timer->it.cpu.incr;
	delta = now + incr - timer->it.cpu.expires;

	// Doubling the period keeps the loop logarithmic in the number of periods.
	for (i = 0; incr < delta - incr; i++)
		incr = incr << 1;
	for (; i >= 0; incr >>= 1, i--) {
		if (delta < incr)
			continue;
		timer->it.cpu.expires += incr;
		timer->it_overrun += 1 << i;
		delta -= incr;
	}
}

// Caller holds the target's siglock.
static void arm_timer(struct k_itimer *timer)
{
	struct task_struct *p = timer->it.cpu.task;
	struct list_head *head, *listpos;
	struct task_cputime *cputime_expires;
	struct cpu_timer_list *const nt = &timer->it.cpu;
	struct cpu_timer_list *next;

	if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
		head = p->cpu_timers;
		cputime_expires = &p->cputime_expires;
	} else {
		head = p->signal->cpu_timers;
		cputime_expires = &p->signal->cputime_expires;
	}
	head += CPUCLOCK_WHICH(timer->it_clock);

	listpos = head;
	list_for_each_entry(next, head, entry) {
		if (nt->expires < next->expires)
			break;
		listpos = &next->entry;
	}
	list_add(&nt->entry, listpos);

	if (listpos == head) {
		unsigned long long exp = nt->expires;

		// The new earliest expiry lowers the tick's fast-path threshold.
		switch (CPUCLOCK_WHICH(timer->it_clock)) {
		case CPUCLOCK_PROF:
			if (expires_gt(cputime_expires->prof_exp, (cputime_t)exp))
				cputime_expires->prof_exp = (cputime_t)exp;
			break;
		case CPUCLOCK_VIRT:
			if (expires_gt(cputime_expires->virt_exp, (cputime_t)exp))
				cputime_expires->virt_exp = (cputime_t)exp;
			break;
		case CPUCLOCK_SCHED:
			if (cputime_expires->sched_exp == 0 || cputime_expires->sched_exp > exp)
				cputime_expires->sched_exp = exp;
			break;
		}
	}
}

static void cpu_timer_fire(struct k_itimer *timer)
{
	if ((timer->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
		timer->it.cpu.expires = 0;
	} else if (unlikely(timer->sigq == NULL)) {
		// A sleep's private timer: wake the sleeper.
		wake_up_process(timer->it_process);
		timer->it.cpu.expires = 0;
	} else if (timer->it.cpu.incr == 0) {
		posix_timer_event(timer, 0);
		timer->it.cpu.expires = 0;
	} else if (posix_timer_event(timer, ++timer->it_requeue_pending)) {
		// Ignored: re-arm now, nobody will take the signal.
		posix_cpu_timer_schedule(timer);
	}
}

// The group sample for a process timer (starting the group totals), caller holds the siglock.
static int cpu_timer_sample_group(const clockid_t which_clock, struct task_struct *p,
				  unsigned long long *sample)
{
	struct task_cputime cputime;

	thread_group_cputimer(p, &cputime);
	switch (CPUCLOCK_WHICH(which_clock)) {
	default:
		return -EINVAL;
	case CPUCLOCK_PROF:
		*sample = (unsigned long long)cputime.utime + cputime.stime;
		break;
	case CPUCLOCK_VIRT:
		*sample = cputime.utime;
		break;
	case CPUCLOCK_SCHED:
		*sample = cputime.sum_exec_runtime;
		break;
	}
	return 0;
}

static int posix_cpu_timer_set(struct k_itimer *timer, int timer_flags, struct itimerspec *new_spec,
			       struct itimerspec *old)
{
	unsigned long flags;
	struct sighand_struct *sighand;
	struct task_struct *p = timer->it.cpu.task;
	unsigned long long old_expires, new_expires, old_incr, val;
	int ret;

	if (CPUCLOCK_WHICH(timer->it_clock) == CPUCLOCK_SCHED)
		new_expires = (unsigned long long)timespec_to_ns(&new_spec->it_value);
	else
		new_expires = timespec_to_jiffies(&new_spec->it_value);

	sighand = lock_task_sighand(p, &flags);
	if (unlikely(sighand == NULL))
		return -ESRCH;

	old_incr = timer->it.cpu.incr;
	old_expires = timer->it.cpu.expires;
	if (unlikely(timer->it.cpu.firing)) {
		timer->it.cpu.firing = -1;
		ret = TIMER_RETRY;
	} else {
		list_del_init(&timer->it.cpu.entry);
		ret = 0;
	}

	if (CPUCLOCK_PERTHREAD(timer->it_clock))
		cpu_clock_sample(timer->it_clock, p, &val);
	else
		cpu_timer_sample_group(timer->it_clock, p, &val);

	if (old) {
		if (old_expires == 0) {
			old->it_value.tv_sec = 0;
			old->it_value.tv_nsec = 0;
		} else {
			bump_cpu_timer(timer, val);
			if (val < timer->it.cpu.expires) {
				old_expires = timer->it.cpu.expires - val;
				sample_to_timespec(timer->it_clock, old_expires, &old->it_value);
			} else {
				old->it_value.tv_nsec = 1;
				old->it_value.tv_sec = 0;
			}
		}
	}

	if (unlikely(ret)) {
		unlock_task_sighand(p, &flags);
		goto out;
	}

	if (new_expires != 0 && !(timer_flags & TIMER_ABSTIME))
		new_expires += val;

	timer->it.cpu.expires = new_expires;
	if (new_expires != 0 && val < new_expires)
		arm_timer(timer);

	unlock_task_sighand(p, &flags);

	if (CPUCLOCK_WHICH(timer->it_clock) == CPUCLOCK_SCHED)
		timer->it.cpu.incr = (unsigned long long)timespec_to_ns(&new_spec->it_interval);
	else
		timer->it.cpu.incr = timespec_to_jiffies(&new_spec->it_interval);

	timer->it_requeue_pending = (timer->it_requeue_pending + 2) & ~REQUEUE_PENDING;
	timer->it_overrun_last = 0;
	timer->it_overrun = -1;

	if (new_expires != 0 && !(val < new_expires)) {
		// Already due: fire now rather than at the next tick.
		cpu_timer_fire(timer);
	}
	ret = 0;
out:
	if (old)
		sample_to_timespec(timer->it_clock, old_incr, &old->it_interval);
	return ret;
}

static void posix_cpu_timer_get(struct k_itimer *timer, struct itimerspec *itp)
{
	unsigned long long now;
	struct task_struct *p = timer->it.cpu.task;

	sample_to_timespec(timer->it_clock, timer->it.cpu.incr, &itp->it_interval);

	if (timer->it.cpu.expires == 0) {
		itp->it_value.tv_sec = itp->it_value.tv_nsec = 0;
		return;
	}

	if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
		cpu_clock_sample(timer->it_clock, p, &now);
	} else {
		struct sighand_struct *sighand;
		unsigned long flags;

		sighand = lock_task_sighand(p, &flags);
		if (unlikely(sighand == NULL)) {
			// The process was reaped: the timer is gone with it.
			timer->it.cpu.expires = 0;
			sample_to_timespec(timer->it_clock, timer->it.cpu.expires, &itp->it_value);
			return;
		}
		cpu_timer_sample_group(timer->it_clock, p, &now);
		unlock_task_sighand(p, &flags);
	}

	if (now < timer->it.cpu.expires) {
		sample_to_timespec(timer->it_clock, timer->it.cpu.expires - now, &itp->it_value);
	} else {
		// Due, and the tick has not fired it yet.
		itp->it_value.tv_nsec = 1;
		itp->it_value.tv_sec = 0;
	}
}

static int posix_cpu_timer_del(struct k_itimer *timer)
{
	int ret = 0;
	unsigned long flags;
	struct sighand_struct *sighand;
	struct task_struct *p = timer->it.cpu.task;

	sighand = lock_task_sighand(p, &flags);
	if (unlikely(sighand == NULL)) {
		// Reaped: the exit took the timer off its list.
		WARN_ON_ONCE(!list_empty(&timer->it.cpu.entry));
	} else {
		if (timer->it.cpu.firing)
			ret = TIMER_RETRY;
		else
			list_del(&timer->it.cpu.entry);
		unlock_task_sighand(p, &flags);
	}
	if (!ret)
		put_task_struct(p);
	return ret;
}

void posix_cpu_timer_schedule(struct k_itimer *timer)
{
	struct sighand_struct *sighand;
	unsigned long flags;
	struct task_struct *p = timer->it.cpu.task;
	unsigned long long now;

	if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
		cpu_clock_sample(timer->it_clock, p, &now);
		bump_cpu_timer(timer, now);
		if (unlikely(p->exit_state))
			goto out;
		sighand = lock_task_sighand(p, &flags);
		if (!sighand)
			goto out;
	} else {
		sighand = lock_task_sighand(p, &flags);
		if (unlikely(sighand == NULL)) {
			timer->it.cpu.expires = 0;
			goto out;
		} else if (unlikely(p->exit_state) && thread_group_empty(p)) {
			unlock_task_sighand(p, &flags);
			goto out;
		}
		cpu_timer_sample_group(timer->it_clock, p, &now);
		bump_cpu_timer(timer, now);
	}
	arm_timer(timer);
	unlock_task_sighand(p, &flags);
out:
	timer->it_overrun_last = timer->it_overrun;
	timer->it_overrun = -1;
	++timer->it_requeue_pending;
}

// ---- the tick ----

// At most this many timers of one list fire per tick; the rest wait for the next.
#define MAX_FIRING 20

static unsigned long long check_timers_list(struct list_head *timers, struct list_head *firing,
					    unsigned long long curr)
{
	int maxfire = MAX_FIRING;

	while (!list_empty(timers)) {
		struct cpu_timer_list *t = list_first_entry(timers, struct cpu_timer_list, entry);

		if (!--maxfire || curr < t->expires)
			return t->expires;
		t->firing = 1;
		list_move_tail(&t->entry, firing);
	}
	return 0;
}

static void check_thread_timers(struct task_struct *tsk, struct list_head *firing)
{
	struct list_head *timers = tsk->cpu_timers;
	struct signal_struct *const sig = tsk->signal;
	struct task_cputime *tsk_expires = &tsk->cputime_expires;
	unsigned long long expires;
	unsigned long soft;

	expires = check_timers_list(timers, firing, prof_ticks(tsk));
	tsk_expires->prof_exp = (cputime_t)expires;
	expires = check_timers_list(++timers, firing, virt_ticks(tsk));
	tsk_expires->virt_exp = (cputime_t)expires;
	tsk_expires->sched_exp = check_timers_list(++timers, firing, tsk->se.sum_exec_runtime);

	// The real-time watchdog: a real-time thread that ran too long without sleeping.
	soft = READ_ONCE(sig->rlim[RLIMIT_RTTIME].rlim_cur);
	if (soft != RLIM_INFINITY) {
		unsigned long hard = READ_ONCE(sig->rlim[RLIMIT_RTTIME].rlim_max);

		if (hard != RLIM_INFINITY &&
		    tsk->rt.timeout > DIV_ROUND_UP(hard, USEC_PER_SEC / HZ)) {
			__group_send_sig_info(SIGKILL, SEND_PRIV, tsk);
			return;
		}
		if (tsk->rt.timeout > DIV_ROUND_UP(soft, USEC_PER_SEC / HZ)) {
			if (soft < hard) {
				soft += USEC_PER_SEC;
				sig->rlim[RLIMIT_RTTIME].rlim_cur = soft;
			}
			printk(KERN_INFO "RT Watchdog Timeout: %s[%d]\n", tsk->comm,
			       task_pid_vnr(tsk));
			__group_send_sig_info(SIGXCPU, SEND_PRIV, tsk);
		}
	}
}

static inline void stop_process_timers(struct signal_struct *sig)
{
	struct thread_group_cputimer *cputimer = &sig->cputimer;
	unsigned long flags;

	raw_spin_lock_irqsave(&cputimer->lock, flags);
	cputimer->running = 0;
	raw_spin_unlock_irqrestore(&cputimer->lock, flags);
}

static void check_cpu_itimer(struct task_struct *tsk, struct cpu_itimer *it, cputime_t *expires,
			     cputime_t cur_time, int signo)
{
	if (!it->expires)
		return;

	if (cur_time >= it->expires) {
		if (it->incr) {
			it->expires += it->incr;
			it->error += it->incr_error;
			// The reload was rounded up to ticks: pay the error back a tick at a time.
			if (it->error >= onecputick) {
				it->expires -= cputime_one_jiffy;
				it->error -= onecputick;
			}
		} else {
			it->expires = 0;
		}
		trace_itimer_expire(signo == SIGPROF ? ITIMER_PROF : ITIMER_VIRTUAL,
				    pid_nr(tsk->signal->leader_pid), cur_time);
		__group_send_sig_info(signo, SEND_PRIV, tsk);
	}
	if (it->expires && (!*expires || it->expires < *expires))
		*expires = it->expires;
}

static void check_process_timers(struct task_struct *tsk, struct list_head *firing)
{
	struct signal_struct *const sig = tsk->signal;
	unsigned long long utime, ptime, virt_expires, prof_expires;
	unsigned long long sum_sched_runtime, sched_expires;
	struct list_head *timers = sig->cpu_timers;
	struct task_cputime cputime;
	unsigned long soft;

	if (!READ_ONCE(sig->cputimer.running))
		return;

	thread_group_cputimer(tsk, &cputime);
	utime = cputime.utime;
	ptime = utime + cputime.stime;
	sum_sched_runtime = cputime.sum_exec_runtime;

	prof_expires = check_timers_list(timers, firing, ptime);
	virt_expires = check_timers_list(++timers, firing, utime);
	sched_expires = check_timers_list(++timers, firing, sum_sched_runtime);

	cputime_t prof = (cputime_t)prof_expires, virt = (cputime_t)virt_expires;
	check_cpu_itimer(tsk, &sig->it[CPUCLOCK_PROF], &prof, (cputime_t)ptime, SIGPROF);
	check_cpu_itimer(tsk, &sig->it[CPUCLOCK_VIRT], &virt, (cputime_t)utime, SIGVTALRM);

	soft = READ_ONCE(sig->rlim[RLIMIT_CPU].rlim_cur);
	if (soft != RLIM_INFINITY) {
		unsigned long psecs = (unsigned long)(ptime / HZ);
		unsigned long hard = READ_ONCE(sig->rlim[RLIMIT_CPU].rlim_max);
		cputime_t x;

		if (psecs >= hard) {
			// At the hard limit the process dies; its expiries no longer matter.
			__group_send_sig_info(SIGKILL, SEND_PRIV, tsk);
			return;
		}
		if (psecs >= soft) {
			__group_send_sig_info(SIGXCPU, SEND_PRIV, tsk);
			if (soft < hard) {
				soft++;
				sig->rlim[RLIMIT_CPU].rlim_cur = soft;
			}
		}
		x = rlimit_cpu_ticks(soft);
		if (!prof || x < prof)
			prof = x;
	}

	sig->cputime_expires.prof_exp = prof;
	sig->cputime_expires.virt_exp = virt;
	sig->cputime_expires.sched_exp = sched_expires;
	if (!prof && !virt && !sched_expires)
		stop_process_timers(sig);
}

static inline int task_cputime_expired(const struct task_cputime *sample,
				       const struct task_cputime *expires)
{
	if (expires->utime && sample->utime >= expires->utime)
		return 1;
	if (expires->stime && sample->utime + sample->stime >= expires->stime)
		return 1;
	if (expires->sum_exec_runtime != 0 && sample->sum_exec_runtime >= expires->sum_exec_runtime)
		return 1;
	return 0;
}

static inline int fastpath_timer_check(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	struct task_cputime task_sample;

	if (tsk->cputime_expires.utime || tsk->cputime_expires.stime ||
	    tsk->cputime_expires.sum_exec_runtime) {
		task_sample.utime = tsk->utime;
		task_sample.stime = tsk->stime;
		task_sample.sum_exec_runtime = tsk->se.sum_exec_runtime;
		if (task_cputime_expired(&task_sample, &tsk->cputime_expires))
			return 1;
	}
	if (READ_ONCE(sig->cputimer.running)) {
		struct task_cputime group_sample;

		raw_spin_lock(&sig->cputimer.lock);
		group_sample = sig->cputimer.cputime;
		raw_spin_unlock(&sig->cputimer.lock);
		if (task_cputime_expired(&group_sample, &sig->cputime_expires))
			return 1;
	}
	return 0;
}

void run_posix_cpu_timers(struct task_struct *tsk)
{
	LIST_HEAD(firing);
	struct k_itimer *timer, *next;
	unsigned long flags;

	WARN_ON_ONCE(!irqs_disabled());

	if (!tsk->signal || !fastpath_timer_check(tsk))
		return;
	if (!lock_task_sighand(tsk, &flags))
		return;
	check_thread_timers(tsk, &firing);
	check_process_timers(tsk, &firing);
	unlock_task_sighand(tsk, &flags);

	// Outside the siglock: firing sends signals. A timer reset or deleted meanwhile was marked
	// -1 and is dropped here.
	list_for_each_entry_safe(timer, next, &firing, it.cpu.entry) {
		int cpu_firing;

		spin_lock(&timer->it_lock);
		list_del_init(&timer->it.cpu.entry);
		cpu_firing = timer->it.cpu.firing;
		timer->it.cpu.firing = 0;
		if (likely(cpu_firing >= 0))
			cpu_timer_fire(timer);
		spin_unlock(&timer->it_lock);
	}
}

// The interval timers' half: caller holds the siglock. *oldval comes back as the time that was
// left, *newval goes in relative and comes back absolute.
void set_process_cpu_timer(struct task_struct *tsk, unsigned int clock_idx, cputime_t *newval,
			   cputime_t *oldval)
{
	unsigned long long now;

	if (WARN_ON_ONCE(clock_idx >= CPUCLOCK_SCHED))
		return;
	cpu_timer_sample_group(clock_idx, tsk, &now);

	if (oldval) {
		if (*oldval) {
			if (*oldval <= now)
				*oldval = cputime_one_jiffy;
			else
				*oldval -= (cputime_t)now;
		}
		if (!*newval)
			return;
		*newval += (cputime_t)now;
	}

	switch (clock_idx) {
	case CPUCLOCK_PROF:
		if (expires_gt(tsk->signal->cputime_expires.prof_exp, *newval))
			tsk->signal->cputime_expires.prof_exp = *newval;
		break;
	case CPUCLOCK_VIRT:
		if (expires_gt(tsk->signal->cputime_expires.virt_exp, *newval))
			tsk->signal->cputime_expires.virt_exp = *newval;
		break;
	}
}

void update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new)
{
	cputime_t cputime = rlimit_cpu_ticks(rlim_new);

	spin_lock_irq(&task->sighand->siglock);
	set_process_cpu_timer(task, CPUCLOCK_PROF, &cputime, NULL);
	spin_unlock_irq(&task->sighand->siglock);
}

// ---- sleeping on a CPU clock ----

static int do_cpu_nanosleep(const clockid_t which_clock, int flags, struct timespec *rqtp,
			    struct itimerspec *it)
{
	struct k_itimer timer;
	int error;

	memset(&timer, 0, sizeof(timer));
	spin_lock_init(&timer.it_lock);
	timer.it_clock = which_clock;
	timer.it_overrun = -1;
	error = posix_cpu_timer_create(&timer);
	timer.it_process = current;
	if (error)
		return error;

	static const struct itimerspec zero_it = {};

	memset(it, 0, sizeof(*it));
	it->it_value = *rqtp;

	spin_lock_irq(&timer.it_lock);
	error = posix_cpu_timer_set(&timer, flags, it, NULL);
	if (error) {
		spin_unlock_irq(&timer.it_lock);
		put_task_struct(timer.it.cpu.task);
		return error;
	}

	while (!signal_pending(current)) {
		if (timer.it.cpu.expires == 0) {
			// Fired: the timer is off its list already.
			posix_cpu_timer_del(&timer);
			spin_unlock_irq(&timer.it_lock);
			return 0;
		}
		__set_current_state(TASK_INTERRUPTIBLE);
		spin_unlock_irq(&timer.it_lock);
		schedule();
		spin_lock_irq(&timer.it_lock);
	}

	// Interrupted: the time left, then take the timer down (it may be firing elsewhere).
	sample_to_timespec(which_clock, timer.it.cpu.expires, rqtp);
	error = posix_cpu_timer_set(&timer, 0, (struct itimerspec *)&zero_it, it);
	if (!error)
		posix_cpu_timer_del(&timer);
	spin_unlock_irq(&timer.it_lock);

	while (error == TIMER_RETRY) {
		spin_lock_irq(&timer.it_lock);
		error = posix_cpu_timer_del(&timer);
		spin_unlock_irq(&timer.it_lock);
	}

	if ((it->it_value.tv_sec | it->it_value.tv_nsec) == 0)
		return 0;
	return -ERESTART_RESTARTBLOCK;
}

static long posix_cpu_nsleep_restart(struct restart_block *restart_block);

static int posix_cpu_nsleep(const clockid_t which_clock, int flags, struct timespec *rqtp,
			    struct timespec __user *rmtp)
{
	struct restart_block *restart_block = &current->restart_block;
	struct itimerspec it;
	int error;

	// Sleeping on one's own thread clock would never end.
	if (CPUCLOCK_PERTHREAD(which_clock) &&
	    (CPUCLOCK_PID(which_clock) == 0 || CPUCLOCK_PID(which_clock) == task_pid_vnr(current)))
		return -EINVAL;

	error = do_cpu_nanosleep(which_clock, flags, rqtp, &it);
	if (error == -ERESTART_RESTARTBLOCK) {
		if (flags & TIMER_ABSTIME)
			return -ERESTARTNOHAND;
		if (rmtp && copy_to_user(rmtp, &it.it_value, sizeof(*rmtp)))
			return -EFAULT;
		restart_block->fn = posix_cpu_nsleep_restart;
		restart_block->nanosleep.clockid = which_clock;
		restart_block->nanosleep.rmtp = rmtp;
		restart_block->nanosleep.expires = (u64)timespec_to_ns(rqtp);
	}
	return error;
}

static long posix_cpu_nsleep_restart(struct restart_block *restart_block)
{
	clockid_t which_clock = restart_block->nanosleep.clockid;
	struct timespec t;
	struct itimerspec it;
	int error;

	t = ns_to_timespec((s64)restart_block->nanosleep.expires);
	error = do_cpu_nanosleep(which_clock, TIMER_ABSTIME, &t, &it);
	if (error == -ERESTART_RESTARTBLOCK) {
		struct timespec __user *rmtp = (struct timespec __user *)restart_block->nanosleep.rmtp;

		if (rmtp && copy_to_user(rmtp, &it.it_value, sizeof(*rmtp)))
			return -EFAULT;
		restart_block->nanosleep.expires = (u64)timespec_to_ns(&t);
	}
	return error;
}

#define PROCESS_CLOCK MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED)
#define THREAD_CLOCK MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED)

static int process_cpu_clock_getres(const clockid_t, struct timespec *tp)
{
	return posix_cpu_clock_getres(PROCESS_CLOCK, tp);
}
static int process_cpu_clock_get(const clockid_t, struct timespec *tp)
{
	return posix_cpu_clock_get(PROCESS_CLOCK, tp);
}
static int process_cpu_timer_create(struct k_itimer *timer)
{
	timer->it_clock = PROCESS_CLOCK;
	return posix_cpu_timer_create(timer);
}
static int process_cpu_nsleep(const clockid_t, int flags, struct timespec *rqtp,
			      struct timespec __user *rmtp)
{
	return posix_cpu_nsleep(PROCESS_CLOCK, flags, rqtp, rmtp);
}
static long process_cpu_nsleep_restart(struct restart_block *)
{
	return -EINVAL;
}
static int thread_cpu_clock_getres(const clockid_t, struct timespec *tp)
{
	return posix_cpu_clock_getres(THREAD_CLOCK, tp);
}
static int thread_cpu_clock_get(const clockid_t, struct timespec *tp)
{
	return posix_cpu_clock_get(THREAD_CLOCK, tp);
}
static int thread_cpu_timer_create(struct k_itimer *timer)
{
	timer->it_clock = THREAD_CLOCK;
	return posix_cpu_timer_create(timer);
}

struct k_clock clock_posix_cpu = {
	.clock_getres = posix_cpu_clock_getres,
	.clock_set = posix_cpu_clock_set,
	.clock_get = posix_cpu_clock_get,
	.timer_create = posix_cpu_timer_create,
	.nsleep = posix_cpu_nsleep,
	.nsleep_restart = posix_cpu_nsleep_restart,
	.timer_set = posix_cpu_timer_set,
	.timer_del = posix_cpu_timer_del,
	.timer_get = posix_cpu_timer_get,
};

static int __init init_posix_cpu_timers(void)
{
	struct k_clock process = {
		.clock_getres = process_cpu_clock_getres,
		.clock_get = process_cpu_clock_get,
		.timer_create = process_cpu_timer_create,
		.nsleep = process_cpu_nsleep,
		.nsleep_restart = process_cpu_nsleep_restart,
	};
	struct k_clock thread = {
		.clock_getres = thread_cpu_clock_getres,
		.clock_get = thread_cpu_clock_get,
		.timer_create = thread_cpu_timer_create,
	};
	struct timespec ts;

	posix_timers_register_clock(CLOCK_PROCESS_CPUTIME_ID, &process);
	posix_timers_register_clock(CLOCK_THREAD_CPUTIME_ID, &thread);

	jiffies_to_timespec(cputime_to_jiffies(cputime_one_jiffy), &ts);
	onecputick = (u32)ts.tv_nsec;
	WARN_ON(ts.tv_sec != 0);
	return 0;
}
device_initcall(init_posix_cpu_timers);
