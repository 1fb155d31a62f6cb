// POSIX clocks and timers: the clock table and its system calls, per-process timers identified by
// small integers, and the high-resolution clocks' timer and sleep operations.
//
// A timer is found by (thread group, id) in a global hash; lookups run under RCU and the timer is
// freed a grace period after its deletion. it_lock serialises everything done to one timer,
// including its expiry function, which is why setting or deleting a timer whose expiry function
// runs elsewhere drops the lock and tries again rather than waiting under it.
//
// A periodic timer is not re-armed when it fires but when its signal is taken (or at once when the
// signal is ignored): a process that leaves the signal pending costs no further interrupts, and
// the expiries it missed are counted as overruns.
#include <norvo/posix-timers.h>
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/signal.h>
#include <norvo/pid.h>
#include <norvo/rculist.h>
#include <norvo/printk.h>
#include <norvo/syscalls.h>
#include <norvo/uaccess.h>
#include <norvo/timekeeping.h>
#include <norvo/timex.h>
#include <norvo/jiffies.h>
#include <asm/uaccess.h>

// Clock system calls turn a clock id into a struct k_clock with clockid_to_kclock and do their
// work through its hooks, where a missing optional hook means an error for the caller. A timer is
// created hidden, becomes visible once its owner is recorded, and is armed by the clock's
// timer_set. For the high-resolution clocks, posix_timer_fn then sends the signal and
// do_schedule_next_timer re-arms a periodic timer when that signal is taken. The sequence number
// it_requeue_pending ties the two halves together, so a signal from an older setting cannot
// restart a timer.
static struct kmem_cache *posix_timers_cache;

#define TIMER_HASH_BITS 9
static struct hlist_head posix_timers_hashtable[1 << TIMER_HASH_BITS];
// Guards changes to the hash chains, and in posix_timer_add also the choice of the next id, so
// that two threads of one group cannot take the same one.
static DEFINE_SPINLOCK(hash_lock);

// Indexed by clock id. A slot whose clock_getres is null counts as unregistered, which is why
// registration insists on that hook.
static struct k_clock posix_clocks[MAX_CLOCKS];

// Mixes the owner with the id, so that equal ids of different groups tend to land in different
// chains. The 32-bit product wraps and its top 9 bits are kept (a shift by 23), giving an index
// from 0 to 511.
static unsigned int hash(struct signal_struct *sig, unsigned int nr)
{
	return (((u32)(unsigned long)sig ^ nr) * 0x9E370001U) >> (32 - TIMER_HASH_BITS);
}

// The caller must hold either the RCU read lock or hash_lock while the chain is walked. Ids are
// unique only within a group, so both owner and id have to match.
static struct k_itimer *__posix_timers_find(struct hlist_head *head, struct signal_struct *sig,
					    timer_t id)
{
	struct k_itimer *timer;

	hlist_for_each_entry_rcu(timer, head, t_hash) {
		if (timer->it_signal == sig && timer->it_id == id)
			return timer;
	}
	return NULL;
}

// Must run under rcu_read_lock, and the result is only a candidate: it may be deleted before the
// caller gets its lock, so __lock_timer checks the owner again.
static struct k_itimer *posix_timer_by_id(timer_t id)
{
	struct signal_struct *sig = current->signal;

	return __posix_timers_find(&posix_timers_hashtable[hash(sig, id)], sig, id);
}

// Ids are handed out in increasing order per thread group and reused only after wrapping, so a
// stale id rarely names a new timer.
static int posix_timer_add(struct k_itimer *timer)
{
	struct signal_struct *sig = current->signal;
	int first_free_id = sig->posix_timer_id;
	struct hlist_head *head;
	int ret = -ENOENT;

	// Each pass tries one id under hash_lock and drops the lock before the next, so a long run of
	// taken ids does not hold the lock throughout.
	do {
		spin_lock(&hash_lock);
		head = &posix_timers_hashtable[hash(sig, sig->posix_timer_id)];
		if (!__posix_timers_find(head, sig, sig->posix_timer_id)) {
			// it_signal stays null until the timer is complete: lookups skip it.
			timer->it_id = sig->posix_timer_id;
			hlist_add_head_rcu(&timer->t_hash, head);
			ret = sig->posix_timer_id;
		}
		// The counter moves on whether or not the id was free. It goes back to 0 instead of below
		// it, because a negative return means an error here and __lock_timer refuses negative ids.
		if (++sig->posix_timer_id < 0)
			sig->posix_timer_id = 0;
		// The counter has come back to where this call began without finding a free id, so the
		// search ends with -EAGAIN instead of looping forever.
		if (sig->posix_timer_id == first_free_id && ret == -ENOENT)
			ret = -EAGAIN;
		spin_unlock(&hash_lock);
	} while (ret == -ENOENT);
	return ret;
}

static inline void unlock_timer(struct k_itimer *timr, unsigned long flags)
{
	spin_unlock_irqrestore(&timr->it_lock, flags);
}

// ---- the high-resolution clocks ----

static int posix_clock_realtime_get(clockid_t, struct timespec *tp)
{
	struct timespec64 ts;

	getnstimeofday64(&ts);
	*tp = timespec64_to_timespec(ts);
	return 0;
}

static int posix_clock_realtime_set(const clockid_t, const struct timespec *tp)
{
	// The null second argument is the time zone, which this call leaves alone.
	return do_sys_settimeofday(tp, NULL);
}

static int posix_clock_realtime_adj(const clockid_t, struct timex *t)
{
	return do_adjtimex(t);
}

static int posix_ktime_get_ts(clockid_t, struct timespec *tp)
{
	struct timespec64 ts;

	ktime_get_ts64(&ts);
	*tp = timespec64_to_timespec(ts);
	return 0;
}

static int posix_get_monotonic_raw(clockid_t, struct timespec *tp)
{
	struct timespec64 ts;

	getrawmonotonic64(&ts);
	*tp = timespec64_to_timespec(ts);
	return 0;
}

// The coarse clocks return the time stored at the last timekeeping update without reading the
// hardware counter. That is cheaper but only as fine as a tick, which posix_get_coarse_res reports
// as their resolution.
static int posix_get_realtime_coarse(clockid_t, struct timespec *tp)
{
	*tp = current_kernel_time();
	return 0;
}

static int posix_get_monotonic_coarse(clockid_t, struct timespec *tp)
{
	*tp = timespec64_to_timespec(get_monotonic_coarse64());
	return 0;
}

static int posix_get_coarse_res(const clockid_t, struct timespec *tp)
{
	*tp = ktime_to_timespec(KTIME_LOW_RES);
	return 0;
}

// Unlike the monotonic clock, this one also counts the time the system spent suspended.
static int posix_get_boottime(const clockid_t, struct timespec *tp)
{
	*tp = ktime_to_timespec(ktime_get_boottime());
	return 0;
}

static int posix_get_tai(clockid_t, struct timespec *tp)
{
	*tp = ktime_to_timespec(ktime_get_clocktai());
	return 0;
}

// Sends the timer's preallocated signal: 0 when queued (or counted as an overrun of the one still
// queued), non-zero when it was not queued (ignored, or the target is gone).
int posix_timer_event(struct k_itimer *timr, int si_private)
{
	struct task_struct *task;
	int shared, ret = -1;

	// The sequence number travels with the signal: delivery re-arms the timer only if no
	// timer_settime came in between.
	timr->sigq->info.si_sys_private = si_private;

	// The timer holds a reference to the pid, not to the task, so the task may exit at any time.
	// The RCU read lock keeps the looked-up task valid until the signal has been sent.
	rcu_read_lock();
	task = pid_task(timr->it_pid, PIDTYPE_PID);
	if (task) {
		// Without SIGEV_THREAD_ID the signal goes to the process as a whole and any of its threads
		// may take it; with it, only the chosen thread gets it.
		shared = !(timr->it_sigev_notify & SIGEV_THREAD_ID);
		ret = send_sigqueue(timr->sigq, task, shared);
	}
	rcu_read_unlock();
	// Only a positive result reads as ignored. If the task is gone, ret stays -1 and the function
	// returns 0, so posix_timer_fn does not re-arm a timer that has nobody left to signal.
	return ret > 0;
}

// Runs with it_lock held when the signal of a periodic timer is taken. A one-shot timer has
// interval 0 and is left as it is.
static void schedule_next_timer(struct k_itimer *timr)
{
	struct hrtimer *timer = &timr->it.real.timer;

	if (timr->it.real.interval == 0)
		return;
	// it_overrun starts at -1 because hrtimer_forward also counts the step to the next expiry,
	// which is not a miss. With an expiry at 100, an interval of 10 and the signal taken at 135,
	// the timer moves to 140 and the call returns 4; the overrun is 3, for 110, 120 and 130.
	timr->it_overrun += (int)hrtimer_forward(timer, timer->base->get_time(),
						 timr->it.real.interval);
	// The finished count is kept for timer_getoverrun and for the signal being delivered, while
	// the running count starts again for the next one.
	timr->it_overrun_last = timr->it_overrun;
	timr->it_overrun = -1;
	// The expiry raised the number to mark a signal as pending; this second step clears that mark.
	++timr->it_requeue_pending;
	hrtimer_restart(timer);
}

static struct k_itimer *__lock_timer(timer_t timer_id, unsigned long *flags);

// Called as a signal is taken, in the context of the thread taking it, since the lookup uses
// current's group. A timer deleted in the meantime is not found, and the signal is left unchanged.
void do_schedule_next_timer(struct siginfo *info)
{
	struct k_itimer *timr;
	unsigned long flags;

	timr = __lock_timer(info->si_tid, &flags);
	// The number carried by the signal must still be the current one. A timer_settime in between
	// has changed it, and then the new setting must be neither restarted nor charged with the old
	// overruns.
	if (timr && timr->it_requeue_pending == info->si_sys_private) {
		// Negative clock ids do not belong to the high-resolution clocks, so their timers are
		// re-armed by the CPU clock code.
		if (timr->it_clock < 0)
			posix_cpu_timer_schedule(timr);
		else
			schedule_next_timer(timr);
		info->si_overrun += timr->it_overrun_last;
	}
	if (timr)
		unlock_timer(timr, flags);
}

// The hrtimer callback. It sends the signal and normally leaves the timer stopped; it asks for a
// restart only when the timer is periodic and its signal was ignored.
static enum hrtimer_restart posix_timer_fn(struct hrtimer *timer)
{
	struct k_itimer *timr = container_of(timer, struct k_itimer, it.real.timer);
	enum hrtimer_restart ret = HRTIMER_NORESTART;
	unsigned long flags;
	int si_private = 0;

	spin_lock_irqsave(&timr->it_lock, flags);
	// A periodic timer gets a new sequence number, which marks it as waiting for delivery and goes
	// out with the signal. A one-shot timer sends 0, as there is nothing to re-arm.
	if (timr->it.real.interval != 0)
		si_private = ++timr->it_requeue_pending;

	if (posix_timer_event(timr, si_private)) {
		// Ignored: nobody will take the signal to re-arm the timer, so it re-arms itself.
		if (timr->it.real.interval != 0) {
			ktime_t now = hrtimer_cb_get_time(timer);

			// A fast timer whose signal is ignored would otherwise keep a CPU in its
			// interrupt: it fires at most once a tick (its overruns say how often it
			// should have).
			if (timr->it.real.interval < (ktime_t)TICK_NSEC)
				now = now + TICK_NSEC;
			// With an interval of 1 ms and a tick of 4 ms, a timer that fires at 100 ms is
			// forwarded past 104 to 105 ms, and the 5 periods are added to the overrun count.
			timr->it_overrun +=
				(int)hrtimer_forward(timer, now, timr->it.real.interval);
			ret = HRTIMER_RESTART;
			// No signal is pending after all, so the number takes its second step here, just as it
			// does in schedule_next_timer.
			++timr->it_requeue_pending;
		}
	}
	unlock_timer(timr, flags);
	return ret;
}

// Gives the timer a clock base, so that timer_gettime works before the first timer_settime. The
// expiry function is not set until common_timer_set.
static int common_timer_create(struct k_itimer *new_timer)
{
	hrtimer_init(&new_timer->it.real.timer, new_timer->it_clock, HRTIMER_MODE_ABS);
	return 0;
}

// Runs with it_lock held and fills in the interval and the time left. Everything is zeroed first,
// so a disarmed or expired one-shot timer reads as all zeros.
static void common_timer_get(struct k_itimer *timr, struct itimerspec *cur_setting)
{
	struct hrtimer *timer = &timr->it.real.timer;
	ktime_t now, remaining, iv;

	memset(cur_setting, 0, sizeof(*cur_setting));
	iv = timr->it.real.interval;
	// A one-shot timer that is not queued has nothing left to report, unless it is SIGEV_NONE:
	// that kind is never queued, so its state has to be worked out from the expiry below.
	if (iv)
		cur_setting->it_interval = ktime_to_timespec(iv);
	else if (!hrtimer_active(timer) && (timr->it_sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_NONE)
		return;

	now = timer->base->get_time();
	// A signal waits for delivery (or nothing is ever delivered): bring the expiry past now,
	// counting the periods that went by.
	if (iv && ((timr->it_requeue_pending & REQUEUE_PENDING) ||
		   (timr->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE))
		timr->it_overrun += (int)hrtimer_forward(timer, now, iv);

	remaining = hrtimer_get_expires(timer) - now;
	if (remaining <= 0) {
		// Due but not yet handled reads as pending; without notification it has expired.
		if ((timr->it_sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_NONE)
			cur_setting->it_value.tv_nsec = 1;
	} else {
		cur_setting->it_value = ktime_to_timespec(remaining);
	}
}

// Runs with it_lock held. The order matters: the old setting is read before the interval is
// cleared, and nothing of the new setting is stored until the old timer is certainly stopped.
static int common_timer_set(struct k_itimer *timr, int flags, struct itimerspec *new_setting,
			    struct itimerspec *old_setting)
{
	struct hrtimer *timer = &timr->it.real.timer;
	enum hrtimer_mode mode;

	if (old_setting)
		common_timer_get(timr, old_setting);

	// The expiry function may be running elsewhere, waiting for it_lock. Once the caller drops the
	// lock, that function finds interval 0 and does not restart the timer, so a later try can
	// cancel it.
	timr->it.real.interval = 0;
	if (hrtimer_try_to_cancel(timer) < 0)
		return TIMER_RETRY;

	// A signal of the old setting still queued must not re-arm the new one.
	timr->it_requeue_pending = (timr->it_requeue_pending + 2) & ~REQUEUE_PENDING;
	timr->it_overrun_last = 0;

	// A zero it_value disarms the timer, whatever interval came with it. The interval stays 0 from
	// above.
	if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec)
		return 0;

	mode = flags & TIMER_ABSTIME ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
	// The timer is initialised anew because the mode can differ from one setting to the next. This
	// clears the callback too, so it is set again right after.
	hrtimer_init(&timr->it.real.timer, timr->it_clock, mode);
	timr->it.real.timer.function = posix_timer_fn;
	hrtimer_set_expires(timer, timespec_to_ktime(new_setting->it_value));
	timr->it.real.interval = timespec_to_ktime(new_setting->it_interval);

	// The stored expiry must be absolute for common_timer_get to compare it with the clock. A
	// relative 5 s set when the clock shows 100 s is stored as 105 s, and a read at 102 s gives 3
	// s left.
	if ((timr->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
		// Never started: timer_gettime reads the expiry against the clock.
		if (mode == HRTIMER_MODE_REL)
			hrtimer_add_expires_ns(timer, (u64)timer->base->get_time());
		return 0;
	}
	hrtimer_start_expires(timer, mode);
	return 0;
}

// Clears the interval first for the same reason as common_timer_set: a callback now waiting for
// the lock must not re-arm the timer.
static int common_timer_del(struct k_itimer *timer)
{
	timer->it.real.interval = 0;
	if (hrtimer_try_to_cancel(&timer->it.real.timer) < 0)
		return TIMER_RETRY;
	return 0;
}

static int common_nsleep(const clockid_t which_clock, int flags, struct timespec *tsave,
			 struct timespec __user *rmtp)
{
	return (int)hrtimer_nanosleep(tsave, rmtp,
				      flags & TIMER_ABSTIME ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL,
				      which_clock);
}

// ---- the clock table ----

void posix_timers_register_clock(const clockid_t clock_id, struct k_clock *new_clock)
{
	// The unsigned cast turns a negative id into a large number, so one comparison rejects both
	// ends of the range.
	if ((unsigned)clock_id >= MAX_CLOCKS) {
		printk(KERN_WARNING "POSIX clock register failed for clock_id %d\n", clock_id);
		return;
	}
	if (!new_clock->clock_get) {
		printk(KERN_WARNING "POSIX clock id %d lacks clock_get()\n", clock_id);
		return;
	}
	if (!new_clock->clock_getres) {
		printk(KERN_WARNING "POSIX clock id %d lacks clock_getres()\n", clock_id);
		return;
	}
	posix_clocks[clock_id] = *new_clock;
}

// Returns null for an id that is out of range or was never registered. Negative ids are not table
// indexes: their low bits choose between clocks backed by a file descriptor and CPU-time clocks.
struct k_clock *clockid_to_kclock(const clockid_t id)
{
	if (id < 0)
		return (id & CLOCKFD_MASK) == CLOCKFD ? &clock_posix_dynamic : &clock_posix_cpu;
	if (id >= MAX_CLOCKS || !posix_clocks[id].clock_getres)
		return NULL;
	return &posix_clocks[id];
}

// Hooks left out are null, and the system calls turn that into an error. CLOCK_MONOTONIC, for
// example, has no clock_set, so clock_settime gives -EINVAL, and the raw and coarse clocks can
// neither sleep nor carry timers.
static int __init init_posix_timers(void)
{
	struct k_clock clock_realtime = {
		.clock_getres = hrtimer_get_res,
		.clock_set = posix_clock_realtime_set,
		.clock_get = posix_clock_realtime_get,
		.clock_adj = posix_clock_realtime_adj,
		.timer_create = common_timer_create,
		.nsleep = common_nsleep,
		.nsleep_restart = hrtimer_nanosleep_restart,
		.timer_set = common_timer_set,
		.timer_del = common_timer_del,
		.timer_get = common_timer_get,
	};
	struct k_clock clock_monotonic = {
		.clock_getres = hrtimer_get_res,
		.clock_get = posix_ktime_get_ts,
		.timer_create = common_timer_create,
		.nsleep = common_nsleep,
		.nsleep_restart = hrtimer_nanosleep_restart,
		.timer_set = common_timer_set,
		.timer_del = common_timer_del,
		.timer_get = common_timer_get,
	};
	struct k_clock clock_monotonic_raw = {
		.clock_getres = hrtimer_get_res,
		.clock_get = posix_get_monotonic_raw,
	};
	struct k_clock clock_realtime_coarse = {
		.clock_getres = posix_get_coarse_res,
		.clock_get = posix_get_realtime_coarse,
	};
	struct k_clock clock_monotonic_coarse = {
		.clock_getres = posix_get_coarse_res,
		.clock_get = posix_get_monotonic_coarse,
	};
	struct k_clock clock_tai = {
		.clock_getres = hrtimer_get_res,
		.clock_get = posix_get_tai,
		.timer_create = common_timer_create,
		.nsleep = common_nsleep,
		.nsleep_restart = hrtimer_nanosleep_restart,
		.timer_set = common_timer_set,
		.timer_del = common_timer_del,
		.timer_get = common_timer_get,
	};
	struct k_clock clock_boottime = {
		.clock_getres = hrtimer_get_res,
		.clock_get = posix_get_boottime,
		.timer_create = common_timer_create,
		.nsleep = common_nsleep,
		.nsleep_restart = hrtimer_nanosleep_restart,
		.timer_set = common_timer_set,
		.timer_del = common_timer_del,
		.timer_get = common_timer_get,
	};

	posix_timers_register_clock(CLOCK_REALTIME, &clock_realtime);
	posix_timers_register_clock(CLOCK_MONOTONIC, &clock_monotonic);
	posix_timers_register_clock(CLOCK_MONOTONIC_RAW, &clock_monotonic_raw);
	posix_timers_register_clock(CLOCK_REALTIME_COARSE, &clock_realtime_coarse);
	posix_timers_register_clock(CLOCK_MONOTONIC_COARSE, &clock_monotonic_coarse);
	posix_timers_register_clock(CLOCK_BOOTTIME, &clock_boottime);
	posix_timers_register_clock(CLOCK_TAI, &clock_tai);

	posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(struct k_itimer), 0,
					       SLAB_PANIC, NULL);
	return 0;
}
device_initcall(init_posix_timers);

// ---- timer life cycle ----

static struct k_itimer *alloc_posix_timer(void)
{
	struct k_itimer *tmr;

	tmr = (struct k_itimer *)kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL);
	if (!tmr)
		return tmr;
	tmr->sigq = sigqueue_alloc();
	if (!tmr->sigq) {
		kmem_cache_free(posix_timers_cache, tmr);
		return NULL;
	}
	memset(&tmr->sigq->info, 0, sizeof(struct siginfo));
	return tmr;
}

static void k_itimer_rcu_free(struct rcu_head *head)
{
	struct k_itimer *tmr = container_of(head, struct k_itimer, it.rcu);

	kmem_cache_free(posix_timers_cache, tmr);
}

#define IT_ID_SET 1
#define IT_ID_NOT_SET 0
// Frees a timer that no longer runs or never did. it_id_set tells whether posix_timer_add had put
// it in the hash. The memory itself waits for a grace period, because a lookup may still be
// looking at the timer or about to take its lock.
static void release_posix_timer(struct k_itimer *tmr, int it_id_set)
{
	if (it_id_set) {
		unsigned long flags;

		spin_lock_irqsave(&hash_lock, flags);
		hlist_del_rcu(&tmr->t_hash);
		spin_unlock_irqrestore(&hash_lock, flags);
	}
	put_pid(tmr->it_pid);
	sigqueue_free(tmr->sigq);
	call_rcu(&tmr->it.rcu, k_itimer_rcu_free);
}

// The target of a timer's signal: the caller's process, or with SIGEV_THREAD_ID one of its
// threads.
static struct pid *good_sigevent(struct sigevent *event)
{
	struct task_struct *rtn = current->group_leader;

	// A thread target must exist, belong to the caller's own group and be combined with
	// SIGEV_SIGNAL.
	if ((event->sigev_notify & SIGEV_THREAD_ID) &&
	    (!(rtn = find_task_by_vpid(event->sigev_notify_thread_id)) ||
	     !same_thread_group(rtn, current) ||
	     (event->sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_SIGNAL))
		return NULL;
	// The signal number matters only if something is to be sent, so SIGEV_NONE skips the range
	// check.
	if (((event->sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_NONE) &&
	    ((event->sigev_signo <= 0) || (event->sigev_signo > SIGRTMAX)))
		return NULL;
	return task_pid(rtn);
}

// The timer enters the hash early to reserve its id, but lookups ignore it until it_signal is set
// at the end. Any failure before that can therefore release it without stopping or locking
// anything.
SYSCALL_DEFINE3(timer_create, const clockid_t, which_clock, struct sigevent __user *,
		timer_event_spec, timer_t __user *, created_timer_id)
{
	struct k_clock *kc = clockid_to_kclock(which_clock);
	struct k_itimer *new_timer;
	int error, new_timer_id;
	struct sigevent event;
	int it_id_set = IT_ID_NOT_SET;

	if (!kc)
		return -EINVAL;
	if (!kc->timer_create)
		return -EOPNOTSUPP;

	new_timer = alloc_posix_timer();
	if (unlikely(!new_timer))
		return -EAGAIN;

	spin_lock_init(&new_timer->it_lock);
	new_timer_id = posix_timer_add(new_timer);
	if (new_timer_id < 0) {
		error = new_timer_id;
		goto out;
	}
	it_id_set = IT_ID_SET;
	new_timer->it_id = (timer_t)new_timer_id;
	new_timer->it_clock = which_clock;
	new_timer->it_overrun = -1;

	if (timer_event_spec) {
		if (copy_from_user(&event, timer_event_spec, sizeof(event))) {
			error = -EFAULT;
			goto out;
		}
		// The RCU read lock covers the search for the task and lasts until a reference to its pid
		// is taken; the timer then keeps that reference until it is released.
		rcu_read_lock();
		new_timer->it_pid = get_pid(good_sigevent(&event));
		rcu_read_unlock();
		if (!new_timer->it_pid) {
			error = -EINVAL;
			goto out;
		}
	} else {
		// Without an event the process gets SIGALRM carrying the timer's id. The whole union is
		// cleared first, since sival_int may fill only part of it.
		memset(&event.sigev_value, 0, sizeof(event.sigev_value));
		event.sigev_notify = SIGEV_SIGNAL;
		event.sigev_signo = SIGALRM;
		event.sigev_value.sival_int = new_timer->it_id;
		new_timer->it_pid = get_pid(task_tgid(current));
	}

	new_timer->it_sigev_notify = event.sigev_notify;
	new_timer->sigq->info.si_signo = event.sigev_signo;
	new_timer->sigq->info.si_value = event.sigev_value;
	new_timer->sigq->info.si_tid = new_timer->it_id;
	new_timer->sigq->info.si_code = SI_TIMER;

	// The id is handed out before the clock's own create hook runs, so a bad pointer leaves
	// nothing of the clock's to undo. Another thread that reads the id this early gets -EINVAL for
	// it.
	if (copy_to_user(created_timer_id, &new_timer_id, sizeof(new_timer_id))) {
		error = -EFAULT;
		goto out;
	}

	error = kc->timer_create(new_timer);
	if (error)
		goto out;

	// Setting the owner makes the timer visible to lookups, so it comes after all the other
	// fields. siglock protects the group's list of timers.
	spin_lock_irq(&current->sighand->siglock);
	new_timer->it_signal = current->signal;
	list_add(&new_timer->list, &current->signal->posix_timers);
	spin_unlock_irq(&current->sighand->siglock);
	return 0;
out:
	release_posix_timer(new_timer, it_id_set);
	return error;
}

// The caller's timer with that id, locked; NULL when there is none.
static struct k_itimer *__lock_timer(timer_t timer_id, unsigned long *flags)
{
	struct k_itimer *timr;

	if ((int)timer_id < 0)
		return NULL;
	// RCU keeps the timer's memory valid between finding it and locking it.
	rcu_read_lock();
	timr = posix_timer_by_id(timer_id);
	if (timr) {
		spin_lock_irqsave(&timr->it_lock, *flags);
		// Deletion clears it_signal under it_lock, so a timer that still has its owner here cannot
		// be deleted until the caller unlocks it, and RCU is no longer needed.
		if (timr->it_signal == current->signal) {
			rcu_read_unlock();
			return timr;
		}
		spin_unlock_irqrestore(&timr->it_lock, *flags);
	}
	rcu_read_unlock();
	return NULL;
}

static inline struct k_itimer *lock_timer(timer_t timer_id, unsigned long *flags)
{
	return __lock_timer(timer_id, flags);
}

SYSCALL_DEFINE2(timer_gettime, timer_t, timer_id, struct itimerspec __user *, setting)
{
	struct itimerspec cur_setting;
	struct k_itimer *timr;
	struct k_clock *kc;
	unsigned long flags;
	int ret = 0;

	timr = lock_timer(timer_id, &flags);
	if (!timr)
		return -EINVAL;
	kc = clockid_to_kclock(timr->it_clock);
	if (WARN_ON_ONCE(!kc || !kc->timer_get))
		ret = -EINVAL;
	else
		kc->timer_get(timr, &cur_setting);
	// The setting goes to the caller only after the unlock, because copying to user memory can
	// fault and sleep, which is not allowed under a spinlock.
	unlock_timer(timr, flags);

	if (!ret && copy_to_user(setting, &cur_setting, sizeof(cur_setting)))
		return -EFAULT;
	return ret;
}

SYSCALL_DEFINE1(timer_getoverrun, timer_t, timer_id)
{
	struct k_itimer *timr;
	unsigned long flags;
	int overrun;

	timr = lock_timer(timer_id, &flags);
	if (!timr)
		return -EINVAL;
	// This is the count belonging to the last delivered signal. Expiries since then are in
	// it_overrun and show up after the next delivery.
	overrun = timr->it_overrun_last;
	unlock_timer(timr, flags);
	return overrun;
}

static bool itimerspec_valid(const struct itimerspec *its)
{
	return timespec_valid(&its->it_interval) && timespec_valid(&its->it_value);
}

SYSCALL_DEFINE4(timer_settime, timer_t, timer_id, int, flags, const struct itimerspec __user *,
		new_setting, struct itimerspec __user *, old_setting)
{
	struct itimerspec new_spec, old_spec;
	struct itimerspec *rtn = old_setting ? &old_spec : NULL;
	struct k_itimer *timr;
	struct k_clock *kc;
	unsigned long flag;
	int error = 0;

	if (!new_setting)
		return -EINVAL;
	if (copy_from_user(&new_spec, new_setting, sizeof(new_spec)))
		return -EFAULT;
	if (!itimerspec_valid(&new_spec))
		return -EINVAL;
// Every retry looks the timer up again, because another thread may delete it while the lock is
// dropped.
retry:
	timr = lock_timer(timer_id, &flag);
	if (!timr)
		return -EINVAL;
	kc = clockid_to_kclock(timr->it_clock);
	if (WARN_ON_ONCE(!kc || !kc->timer_set))
		error = -EINVAL;
	else
		error = kc->timer_set(timr, flags, &new_spec, rtn);
	unlock_timer(timr, flag);
	if (error == TIMER_RETRY) {
		// The old value was taken on the first pass.
		rtn = NULL;
		// Reading the old setting again would be wrong too, since the first pass has already
		// cleared the interval.
		goto retry;
	}
	// The new setting is already in force here, so a failed copy returns -EFAULT without undoing
	// it.
	if (old_setting && !error && copy_to_user(old_setting, &old_spec, sizeof(old_spec)))
		error = -EFAULT;
	return error;
}

static inline int timer_delete_hook(struct k_itimer *timer)
{
	struct k_clock *kc = clockid_to_kclock(timer->it_clock);

	if (WARN_ON_ONCE(!kc || !kc->timer_del))
		return -EINVAL;
	return kc->timer_del(timer);
}

SYSCALL_DEFINE1(timer_delete, timer_t, timer_id)
{
	struct k_itimer *timer;
	unsigned long flags;

retry_delete:
	timer = lock_timer(timer_id, &flags);
	if (!timer)
		return -EINVAL;
	// Only TIMER_RETRY holds up the deletion; with any other result of the hook it goes ahead.
	if (timer_delete_hook(timer) == TIMER_RETRY) {
		unlock_timer(timer, flags);
		goto retry_delete;
	}

	// siglock is taken inside it_lock. The plain variant is enough, as lock_timer has already
	// disabled interrupts.
	spin_lock(&current->sighand->siglock);
	list_del(&timer->list);
	spin_unlock(&current->sighand->siglock);
	// Lookups that raced with us see no owner and give up.
	timer->it_signal = NULL;

	unlock_timer(timer, flags);
	// With the owner cleared under the lock, a second timer_delete of the same id gets -EINVAL, so
	// the timer is released only once.
	release_posix_timer(timer, IT_ID_SET);
	return 0;
}

// Called at group exit (the last thread) and at exec: nobody else can reach the list.
static void itimer_delete(struct k_itimer *timer)
{
	unsigned long flags;

// The retry needs no new lookup, as the caller took the timer straight from the list. Unlocking in
// between lets a running expiry function finish.
retry_delete:
	spin_lock_irqsave(&timer->it_lock, flags);
	if (timer_delete_hook(timer) == TIMER_RETRY) {
		unlock_timer(timer, flags);
		goto retry_delete;
	}
	list_del(&timer->list);
	timer->it_signal = NULL;
	unlock_timer(timer, flags);
	release_posix_timer(timer, IT_ID_SET);
}

static noinline void exit_itimers_all(struct signal_struct *sig)
{
	struct k_itimer *tmr;

	// itimer_delete unlinks the timer it is given, so taking the first entry each time ends with
	// an empty list.
	while (!list_empty(&sig->posix_timers)) {
		tmr = list_entry(sig->posix_timers.next, struct k_itimer, list);
		itimer_delete(tmr);
	}
}

// Most groups never made a timer: the exit finds the list empty without saving registers.
void exit_itimers(struct signal_struct *sig)
{
	if (!list_empty(&sig->posix_timers))
		exit_itimers_all(sig);
}

// ---- the clock calls ----

SYSCALL_DEFINE2(clock_settime, const clockid_t, which_clock, const struct timespec __user *, tp)
{
	struct k_clock *kc = clockid_to_kclock(which_clock);
	struct timespec new_tp;

	if (!kc || !kc->clock_set)
		return -EINVAL;
	if (copy_from_user(&new_tp, tp, sizeof(*tp)))
		return -EFAULT;
	return kc->clock_set(which_clock, &new_tp);
}

SYSCALL_DEFINE2(clock_gettime, const clockid_t, which_clock, struct timespec __user *, tp)
{
	struct k_clock *kc = clockid_to_kclock(which_clock);
	struct timespec kernel_tp;
	int error;

	if (!kc)
		return -EINVAL;
	// clock_get needs no check of its own, because the clock table accepts no clock without it.
	error = kc->clock_get(which_clock, &kernel_tp);
	if (!error && copy_to_user(tp, &kernel_tp, sizeof(kernel_tp)))
		error = -EFAULT;
	return error;
}

SYSCALL_DEFINE2(clock_adjtime, const clockid_t, which_clock, struct timex __user *, utx)
{
	struct k_clock *kc = clockid_to_kclock(which_clock);
	struct timex ktx;
	int err;

	if (!kc)
		return -EINVAL;
	if (!kc->clock_adj)
		return -EOPNOTSUPP;
	if (copy_from_user(&ktx, utx, sizeof(ktx)))
		return -EFAULT;
	err = kc->clock_adj(which_clock, &ktx);
	// A result above 0 is a clock state and not an error, so the updated structure is copied back
	// for every non-negative value.
	if (err >= 0 && copy_to_user(utx, &ktx, sizeof(ktx)))
		return -EFAULT;
	return err;
}

SYSCALL_DEFINE2(clock_getres, const clockid_t, which_clock, struct timespec __user *, tp)
{
	struct k_clock *kc = clockid_to_kclock(which_clock);
	struct timespec rtn_tp;
	int error;

	if (!kc)
		return -EINVAL;
	error = kc->clock_getres(which_clock, &rtn_tp);
	// A null tp is allowed: the call then only tells whether the clock exists.
	if (!error && tp && copy_to_user(tp, &rtn_tp, sizeof(rtn_tp)))
		error = -EFAULT;
	return error;
}

SYSCALL_DEFINE4(clock_nanosleep, const clockid_t, which_clock, int, flags,
		const struct timespec __user *, rqtp, struct timespec __user *, rmtp)
{
	struct k_clock *kc = clockid_to_kclock(which_clock);
	struct timespec t;

	if (!kc)
		return -EINVAL;
	if (!kc->nsleep)
		return -EOPNOTSUPP;
	if (copy_from_user(&t, rqtp, sizeof(struct timespec)))
		return -EFAULT;
	if (!timespec_valid(&t))
		return -EINVAL;
	return kc->nsleep(which_clock, flags, &t, rmtp);
}

// Continues an interrupted sleep. The clock id comes from the restart block, as the arguments of
// the first call are not passed again.
long clock_nanosleep_restart(struct restart_block *restart_block)
{
	clockid_t which_clock = restart_block->nanosleep.clockid;
	struct k_clock *kc = clockid_to_kclock(which_clock);

	if (WARN_ON_ONCE(!kc || !kc->nsleep_restart))
		return -EINVAL;
	return kc->nsleep_restart(restart_block);
}
