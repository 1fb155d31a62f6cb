// Alarm timers: the alarm bases on the wall clock and boot time, the POSIX alarm clocks
// (CLOCK_REALTIME_ALARM, CLOCK_BOOTTIME_ALARM) with their timers and sleeps, and the suspend hook
// that programs the earliest alarm into the chosen real-time clock.
//
// Each base's queue is under its lock (interrupts saved); an alarm's callback runs without it.
// rtcdev is chosen once, under rtcdev_lock, from the clocks of the RTC class that can set alarms
// and wake the system; until one is chosen every POSIX call on the alarm clocks fails (-EINVAL
// for the clock reads, -ENOTSUPP for timers and sleeps), while in-kernel alarms still run as
// plain timers. freezer_delta is under freezer_delta_lock.
#include <norvo/alarmtimer.h>
#include <norvo/freezer.h>
#include <norvo/posix-timers.h>
#include <norvo/rtc.h>
#include <norvo/platform_device.h>
#include <norvo/pm_wakeup.h>
#include <norvo/timekeeping.h>
#include <norvo/capability.h>
#include <norvo/signal.h>
#include <norvo/sched.h>
#include <norvo/uaccess.h>
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/spinlock.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <asm/processor.h>

static struct alarm_base {
	spinlock_t lock;
	struct timerqueue_head timerqueue;
	ktime_t (*gettime)(void);
	clockid_t base_clockid;
} alarm_bases[ALARM_NUMTYPE];

static ktime_t freezer_delta;
static DEFINE_SPINLOCK(freezer_delta_lock);

static struct wakeup_source *ws;

// The wake-capable real-time clock, chosen once for the system's life, and the timer of the RTC
// layer that wakes the system from suspend through it.
static struct rtc_device *rtcdev;
static DEFINE_SPINLOCK(rtcdev_lock);
static struct rtc_timer rtctimer;

struct rtc_device *alarmtimer_get_rtcdev(void)
{
	unsigned long flags;
	struct rtc_device *ret;

	spin_lock_irqsave(&rtcdev_lock, flags);
	ret = rtcdev;
	spin_unlock_irqrestore(&rtcdev_lock, flags);
	return ret;
}

static int alarmtimer_rtc_add_device(struct device *dev, struct class_interface *)
{
	unsigned long flags;
	struct rtc_device *rtc = to_rtc_device(dev);

	if (rtcdev)
		return -EBUSY;
	if (!rtc->ops || !rtc->ops->set_alarm)
		return -1;
	if (!device_may_wakeup(rtc->dev.parent))
		return -1;

	spin_lock_irqsave(&rtcdev_lock, flags);
	if (!rtcdev) {
		rtcdev = rtc;
		// The choice holds for the system's life: so does the reference.
		get_device(dev);
	}
	spin_unlock_irqrestore(&rtcdev_lock, flags);
	return 0;
}

static struct class_interface alarmtimer_rtc_interface = {
	.node = LIST_HEAD_INIT(alarmtimer_rtc_interface.node),
	.class_ = NULL,
	.add_dev = alarmtimer_rtc_add_device,
	.remove_dev = NULL,
};

static int alarmtimer_rtc_interface_setup(void)
{
	alarmtimer_rtc_interface.class_ = rtc_class;
	return class_interface_register(&alarmtimer_rtc_interface);
}

static void alarmtimer_rtc_interface_remove(void)
{
	class_interface_unregister(&alarmtimer_rtc_interface);
}

// ---- the bases ----

// Under the base lock.
static void alarmtimer_enqueue(struct alarm_base *base, struct alarm *alarm)
{
	if (alarm->state & ALARMTIMER_STATE_ENQUEUED)
		timerqueue_del(&base->timerqueue, &alarm->node);
	timerqueue_add(&base->timerqueue, &alarm->node);
	alarm->state |= ALARMTIMER_STATE_ENQUEUED;
}

// Under the base lock.
static void alarmtimer_dequeue(struct alarm_base *base, struct alarm *alarm)
{
	if (!(alarm->state & ALARMTIMER_STATE_ENQUEUED))
		return;
	timerqueue_del(&base->timerqueue, &alarm->node);
	alarm->state &= ~ALARMTIMER_STATE_ENQUEUED;
}

static enum hrtimer_restart alarmtimer_fired(struct hrtimer *timer)
{
	struct alarm *alarm = container_of(timer, struct alarm, timer);
	struct alarm_base *base = &alarm_bases[alarm->type];
	unsigned long flags;
	int ret = HRTIMER_NORESTART;
	int restart = ALARMTIMER_NORESTART;

	spin_lock_irqsave(&base->lock, flags);
	alarmtimer_dequeue(base, alarm);
	spin_unlock_irqrestore(&base->lock, flags);

	if (alarm->function)
		restart = alarm->function(alarm, base->gettime());

	spin_lock_irqsave(&base->lock, flags);
	if (restart != ALARMTIMER_NORESTART) {
		hrtimer_set_expires(&alarm->timer, alarm->node.expires);
		alarmtimer_enqueue(base, alarm);
		ret = HRTIMER_RESTART;
	}
	spin_unlock_irqrestore(&base->lock, flags);
	return (enum hrtimer_restart)ret;
}

ktime_t alarm_expires_remaining(const struct alarm *alarm)
{
	struct alarm_base *base = &alarm_bases[alarm->type];

	return ktime_sub(alarm->node.expires, base->gettime());
}

void alarm_init(struct alarm *alarm, enum alarmtimer_type type,
		enum alarmtimer_restart (*function)(struct alarm *, ktime_t))
{
	timerqueue_init(&alarm->node);
	hrtimer_init(&alarm->timer, alarm_bases[type].base_clockid, HRTIMER_MODE_ABS);
	alarm->timer.function = alarmtimer_fired;
	alarm->function = function;
	alarm->type = type;
	alarm->state = ALARMTIMER_STATE_INACTIVE;
}

int alarm_start(struct alarm *alarm, ktime_t start)
{
	struct alarm_base *base = &alarm_bases[alarm->type];
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&base->lock, flags);
	alarm->node.expires = start;
	alarmtimer_enqueue(base, alarm);
	ret = hrtimer_start(&alarm->timer, alarm->node.expires, HRTIMER_MODE_ABS);
	spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

int alarm_start_relative(struct alarm *alarm, ktime_t start)
{
	struct alarm_base *base = &alarm_bases[alarm->type];

	start = ktime_add(start, base->gettime());
	return alarm_start(alarm, start);
}

void alarm_restart(struct alarm *alarm)
{
	struct alarm_base *base = &alarm_bases[alarm->type];
	unsigned long flags;

	spin_lock_irqsave(&base->lock, flags);
	hrtimer_set_expires(&alarm->timer, alarm->node.expires);
	hrtimer_restart(&alarm->timer);
	alarmtimer_enqueue(base, alarm);
	spin_unlock_irqrestore(&base->lock, flags);
}

int alarm_try_to_cancel(struct alarm *alarm)
{
	struct alarm_base *base = &alarm_bases[alarm->type];
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&base->lock, flags);
	ret = hrtimer_try_to_cancel(&alarm->timer);
	if (ret >= 0)
		alarmtimer_dequeue(base, alarm);
	spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

int alarm_cancel(struct alarm *alarm)
{
	for (;;) {
		int ret = alarm_try_to_cancel(alarm);

		if (ret >= 0)
			return ret;
		cpu_relax();
	}
}

u64 alarm_forward(struct alarm *alarm, ktime_t now, ktime_t interval)
{
	u64 overrun = 1;
	ktime_t delta;

	delta = ktime_sub(now, alarm->node.expires);
	if (delta < 0)
		return 0;

	if (unlikely(delta >= interval)) {
		s64 incr = ktime_to_ns(interval);

		overrun = (u64)ktime_divns(delta, incr);
		alarm->node.expires = ktime_add_ns(alarm->node.expires, incr * (s64)overrun);
		if (alarm->node.expires > now)
			return overrun;
		// Rounding of the division: one more period is needed.
		overrun++;
	}
	alarm->node.expires = ktime_add(alarm->node.expires, interval);
	return overrun;
}

u64 alarm_forward_now(struct alarm *alarm, ktime_t interval)
{
	struct alarm_base *base = &alarm_bases[alarm->type];

	return alarm_forward(alarm, base->gettime(), interval);
}

// ---- suspend ----

// The task freezer interrupts a sleep for a suspend, and this makes the suspend path wake the
// system for it.
static void alarmtimer_freezerset(ktime_t absexp, enum alarmtimer_type type)
{
	ktime_t delta;
	unsigned long flags;
	struct alarm_base *base = &alarm_bases[type];

	delta = ktime_sub(absexp, base->gettime());
	spin_lock_irqsave(&freezer_delta_lock, flags);
	if (!freezer_delta || delta < freezer_delta)
		freezer_delta = delta;
	spin_unlock_irqrestore(&freezer_delta_lock, flags);
}

// An alarm due too soon to be worth a suspend keeps the system up.
#define ALARM_SUSPEND_MIN_NS (2 * NSEC_PER_SEC)

static int alarmtimer_suspend(struct device *)
{
	ktime_t min, now;
	unsigned long flags;
	struct rtc_device *rtc;
	struct rtc_time tm;
	int i, ret;

	spin_lock_irqsave(&freezer_delta_lock, flags);
	min = freezer_delta;
	freezer_delta = 0;
	spin_unlock_irqrestore(&freezer_delta_lock, flags);

	rtc = alarmtimer_get_rtcdev();
	if (!rtc)
		return 0;

	for (i = 0; i < ALARM_NUMTYPE; i++) {
		struct alarm_base *base = &alarm_bases[i];
		struct timerqueue_node *next;
		ktime_t delta;

		spin_lock_irqsave(&base->lock, flags);
		next = timerqueue_getnext(&base->timerqueue);
		spin_unlock_irqrestore(&base->lock, flags);
		if (!next)
			continue;
		delta = ktime_sub(next->expires, base->gettime());
		if (!min || delta < min)
			min = delta;
	}
	if (min == 0)
		return 0;

	if (ktime_to_ns(min) < ALARM_SUSPEND_MIN_NS) {
		__pm_wakeup_event(ws, 2 * MSEC_PER_SEC);
		return -EBUSY;
	}

	rtc_timer_cancel(rtc, &rtctimer);
	rtc_read_time(rtc, &tm);
	now = rtc_tm_to_ktime(tm);
	now = ktime_add(now, min);

	ret = rtc_timer_start(rtc, &rtctimer, now, 0);
	if (ret < 0)
		__pm_wakeup_event(ws, MSEC_PER_SEC);
	return ret;
}

// The platform bus calls a driver's sleep operations, never the device-driver's own old hook.
static const struct dev_pm_ops alarmtimer_pm_ops = {
	.suspend = alarmtimer_suspend,
};

// ---- the POSIX alarm clocks ----

static enum alarmtimer_type clock2alarm(clockid_t clockid)
{
	if (clockid == CLOCK_REALTIME_ALARM)
		return ALARM_REALTIME;
	if (clockid == CLOCK_BOOTTIME_ALARM)
		return ALARM_BOOTTIME;
	return (enum alarmtimer_type)-1;
}

// A POSIX timer's alarm is allocated with it and freed by its deletion; its data is the timer.
// (Held in the record itself, it would grow every timer record past the size of the slab cache
// it shares.)
static inline struct alarm *timer_alarm(struct k_itimer *timr)
{
	return timr->it.alarm.alarmtimer;
}

// Runs from the alarm's timer; the timer record's it_lock keeps timer_settime and timer_delete out.
static enum alarmtimer_restart alarm_handle_timer(struct alarm *alarm, ktime_t now)
{
	unsigned long flags;
	struct k_itimer *ptr = (struct k_itimer *)alarm->data;
	enum alarmtimer_restart result = ALARMTIMER_NORESTART;

	spin_lock_irqsave(&ptr->it_lock, flags);
	if ((ptr->it_sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_NONE) {
		if (posix_timer_event(ptr, 0) != 0)
			ptr->it_overrun++;
	}

	// A periodic alarm moves on by itself, whatever became of its signal.
	if (ptr->it.alarm.interval) {
		ptr->it_overrun += (int)alarm_forward(alarm, now, ptr->it.alarm.interval);
		result = ALARMTIMER_RESTART;
	}
	spin_unlock_irqrestore(&ptr->it_lock, flags);
	return result;
}

static int alarm_clock_getres(const clockid_t which_clock, struct timespec *tp)
{
	if (!alarmtimer_get_rtcdev())
		return -EINVAL;
	return hrtimer_get_res(alarm_bases[clock2alarm(which_clock)].base_clockid, tp);
}

static int alarm_clock_get(clockid_t which_clock, struct timespec *tp)
{
	struct alarm_base *base = &alarm_bases[clock2alarm(which_clock)];

	if (!alarmtimer_get_rtcdev())
		return -EINVAL;
	*tp = ktime_to_timespec(base->gettime());
	return 0;
}

// Without the device nothing else matters: that answer comes before the caller's privilege.
static int alarm_timer_create(struct k_itimer *new_timer)
{
	enum alarmtimer_type type;
	struct alarm *alarm;

	if (!alarmtimer_get_rtcdev())
		return -ENOTSUPP;
	if (!capable(CAP_WAKE_ALARM))
		return -EPERM;

	type = clock2alarm(new_timer->it_clock);
	alarm = (struct alarm *)kmalloc(sizeof(*alarm), GFP_KERNEL);
	if (!alarm)
		return -EAGAIN;
	alarm_init(alarm, type, alarm_handle_timer);
	alarm->data = new_timer;
	new_timer->it.alarm.alarmtimer = alarm;
	new_timer->it.alarm.interval = 0;
	return 0;
}

static void alarm_timer_get(struct k_itimer *timr, struct itimerspec *cur_setting)
{
	struct alarm *alarm = timer_alarm(timr);
	ktime_t relative_expiry_time = alarm_expires_remaining(alarm);

	memset(cur_setting, 0, sizeof(*cur_setting));
	if (relative_expiry_time > 0 && (alarm->state & ALARMTIMER_STATE_ENQUEUED))
		cur_setting->it_value = ktime_to_timespec(relative_expiry_time);
	cur_setting->it_interval = ktime_to_timespec(timr->it.alarm.interval);
}

static int alarm_timer_del(struct k_itimer *timr)
{
	if (!rtcdev)
		return -ENOTSUPP;
	if (alarm_try_to_cancel(timer_alarm(timr)) < 0)
		return TIMER_RETRY;
	// Cancelled and not running: nothing reaches the alarm any more.
	kfree(timer_alarm(timr));
	timr->it.alarm.alarmtimer = NULL;
	return 0;
}

#define ALARM_MIN_INTERVAL_NS (100 * NSEC_PER_USEC)

static int alarm_timer_set(struct k_itimer *timr, int flags, struct itimerspec *new_setting,
			   struct itimerspec *old_setting)
{
	ktime_t exp;

	if (!rtcdev)
		return -ENOTSUPP;
	if (flags & ~TIMER_ABSTIME)
		return -EINVAL;

	if (old_setting)
		alarm_timer_get(timr, old_setting);

	// The callback is running on another CPU: the caller retries.
	if (alarm_try_to_cancel(timer_alarm(timr)) < 0)
		return TIMER_RETRY;

	// A period shorter than this would have the timer interrupt re-arm it for ever: every
	// expiry is handled in the interrupt, whether or not its signal is taken.
	timr->it.alarm.interval = timespec_to_ktime(new_setting->it_interval);
	if (timr->it.alarm.interval && timr->it.alarm.interval < ALARM_MIN_INTERVAL_NS)
		timr->it.alarm.interval = ALARM_MIN_INTERVAL_NS;
	// A zero value leaves the timer disarmed.
	if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec)
		return 0;

	exp = timespec_to_ktime(new_setting->it_value);
	if (flags != TIMER_ABSTIME) {
		ktime_t now = alarm_bases[timer_alarm(timr)->type].gettime();

		exp = ktime_add_safe(now, exp);
	}
	alarm_start(timer_alarm(timr), exp);
	return 0;
}

// ---- alarm sleeps ----

static enum alarmtimer_restart alarmtimer_nsleep_wakeup(struct alarm *alarm, ktime_t)
{
	struct task_struct *task = (struct task_struct *)alarm->data;

	alarm->data = NULL;
	if (task)
		wake_up_process(task);
	return ALARMTIMER_NORESTART;
}

// 1 when the alarm fired, 0 when a signal came first.
static int alarmtimer_do_nsleep(struct alarm *alarm, ktime_t absexp)
{
	alarm->data = (void *)current;
	do {
		set_current_state(TASK_INTERRUPTIBLE);
		alarm_start(alarm, absexp);
		if (likely(alarm->data))
			schedule();
		alarm_cancel(alarm);
	} while (alarm->data && !signal_pending(current));

	__set_current_state(TASK_RUNNING);
	if (alarm->data == NULL)
		return 1;
	// The freezer's wake-up for a suspend: the suspend must still wake the system for this sleep.
	if (freezing(current))
		alarmtimer_freezerset(absexp, alarm->type);
	return 0;
}

// The time left, written to user space: 0 when none is left (nothing written), 1 when written.
static int update_rmtp(ktime_t exp, enum alarmtimer_type type, struct timespec __user *rmtp)
{
	struct timespec rmt;
	ktime_t rem;

	rem = ktime_sub(exp, alarm_bases[type].gettime());
	if (rem <= 0)
		return 0;
	rmt = ktime_to_timespec(rem);
	if (copy_to_user(rmtp, &rmt, sizeof(*rmtp)))
		return -EFAULT;
	return 1;
}

static long alarm_timer_nsleep_restart(struct restart_block *restart)
{
	enum alarmtimer_type type = (enum alarmtimer_type)restart->nanosleep.clockid;
	ktime_t exp = (ktime_t)restart->nanosleep.expires;
	struct timespec __user *rmtp;
	struct alarm alarm;
	int ret = 0;

	alarm_init(&alarm, type, alarmtimer_nsleep_wakeup);
	if (alarmtimer_do_nsleep(&alarm, exp))
		goto out;

	rmtp = (struct timespec __user *)restart->nanosleep.rmtp;
	if (rmtp) {
		ret = update_rmtp(exp, type, rmtp);
		if (ret <= 0)
			goto out;
	}
	// Interrupted again: the restart block still holds what it needs.
	ret = -ERESTART_RESTARTBLOCK;
out:
	return ret;
}

static int alarm_timer_nsleep(const clockid_t which_clock, int flags, struct timespec *tsreq,
			      struct timespec __user *rmtp)
{
	enum alarmtimer_type type = clock2alarm(which_clock);
	struct restart_block *restart;
	struct alarm alarm;
	ktime_t exp;
	int ret = 0;

	if (!alarmtimer_get_rtcdev())
		return -ENOTSUPP;
	if (flags & ~TIMER_ABSTIME)
		return -EINVAL;
	if (!capable(CAP_WAKE_ALARM))
		return -EPERM;

	alarm_init(&alarm, type, alarmtimer_nsleep_wakeup);

	exp = timespec_to_ktime(*tsreq);
	if (flags != TIMER_ABSTIME) {
		ktime_t now = alarm_bases[type].gettime();

		exp = ktime_add_safe(now, exp);
	}

	if (alarmtimer_do_nsleep(&alarm, exp))
		goto out;

	if (flags == TIMER_ABSTIME) {
		ret = -ERESTARTNOHAND;
		goto out;
	}
	if (rmtp) {
		ret = update_rmtp(exp, type, rmtp);
		if (ret <= 0)
			goto out;
	}

	restart = &current->restart_block;
	restart->fn = alarm_timer_nsleep_restart;
	restart->nanosleep.clockid = type;
	restart->nanosleep.expires = (u64)exp;
	restart->nanosleep.rmtp = rmtp;
	ret = -ERESTART_RESTARTBLOCK;
out:
	return ret;
}

// ---- start-up ----

static struct platform_driver alarmtimer_driver = {
	.probe = NULL,
	.remove = NULL,
	.shutdown = NULL,
	.driver = {
		.name = "alarmtimer",
		.pm = &alarmtimer_pm_ops,
	},
};

static struct platform_device alarmtimer_device = {
	.name = "alarmtimer",
	.id = -1,
	.dev = {},
	.num_resources = 0,
	.resource = NULL,
};

static ktime_t alarm_base_real(void)
{
	return ktime_get_real();
}

static ktime_t alarm_base_boot(void)
{
	return ktime_get_boottime();
}

static int __init alarmtimer_init(void)
{
	int error;
	int i;
	struct k_clock alarm_clock = {
		.clock_getres = alarm_clock_getres,
		.clock_set = NULL,
		.clock_get = alarm_clock_get,
		.clock_adj = NULL,
		.timer_create = alarm_timer_create,
		.nsleep = alarm_timer_nsleep,
		.nsleep_restart = NULL,
		.timer_set = alarm_timer_set,
		.timer_del = alarm_timer_del,
		.timer_get = alarm_timer_get,
	};

	rtc_timer_init(&rtctimer, NULL, NULL);

	posix_timers_register_clock(CLOCK_REALTIME_ALARM, &alarm_clock);
	posix_timers_register_clock(CLOCK_BOOTTIME_ALARM, &alarm_clock);

	alarm_bases[ALARM_REALTIME].base_clockid = CLOCK_REALTIME;
	alarm_bases[ALARM_REALTIME].gettime = alarm_base_real;
	alarm_bases[ALARM_BOOTTIME].base_clockid = CLOCK_BOOTTIME;
	alarm_bases[ALARM_BOOTTIME].gettime = alarm_base_boot;
	for (i = 0; i < ALARM_NUMTYPE; i++) {
		timerqueue_init_head(&alarm_bases[i].timerqueue);
		spin_lock_init(&alarm_bases[i].lock);
	}

	error = alarmtimer_rtc_interface_setup();
	if (error)
		return error;
	error = platform_driver_register(&alarmtimer_driver);
	if (error)
		goto out_if;
	error = platform_device_register(&alarmtimer_device);
	if (error)
		goto out_drv;
	ws = wakeup_source_register("alarmtimer");
	return 0;

out_drv:
	platform_driver_unregister(&alarmtimer_driver);
out_if:
	alarmtimer_rtc_interface_remove();
	return error;
}
device_initcall(alarmtimer_init);
