// The alarm clocks (wall clock and boot time that also wake the machine from suspend). They need
// a real-time-clock device able to wake the system; until one has been chosen (rtcdev) every
// POSIX call on them fails: -EINVAL for the clock reads, -ENOTSUPP for timers and sleeps.
#include <norvo/posix-timers.h>
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/spinlock.h>

struct rtc_device;

// The wake-capable real-time clock, chosen once for the system's life.
static struct rtc_device *rtcdev;
static DEFINE_SPINLOCK(rtcdev_lock);

struct rtc_device *alarmtimer_get_rtcdev(void)
{
	unsigned long flags;
	struct rtc_device *ret;

	spin_lock_irqsave(&rtcdev_lock, flags);
	ret = rtcdev;
	spin_unlock_irqrestore(&rtcdev_lock, flags);
	return ret;
}

// Until a device can be chosen (rtcdev stays null) these are the whole of the alarm clocks.
static int alarm_clock_getres(const clockid_t, struct timespec *)
{
	return -EINVAL;
}

static int alarm_clock_get(clockid_t, struct timespec *)
{
	return -EINVAL;
}

// Checked before the caller's privilege: without the device nothing else matters.
static int alarm_timer_create(struct k_itimer *)
{
	return -ENOTSUPP;
}

static int alarm_timer_set(struct k_itimer *, int, struct itimerspec *, struct itimerspec *)
{
	return -ENOTSUPP;
}

static void alarm_timer_get(struct k_itimer *, struct itimerspec *cur_setting)
{
	memset(cur_setting, 0, sizeof(*cur_setting));
}

static int alarm_timer_del(struct k_itimer *)
{
	return -ENOTSUPP;
}

static int alarm_timer_nsleep(const clockid_t, int, struct timespec *, struct timespec __user *)
{
	return -ENOTSUPP;
}

static int __init alarmtimer_init(void)
{
	struct k_clock alarm_clock = {
		.clock_getres = alarm_clock_getres,
		.clock_get = alarm_clock_get,
		.timer_create = alarm_timer_create,
		.nsleep = alarm_timer_nsleep,
		.timer_set = alarm_timer_set,
		.timer_del = alarm_timer_del,
		.timer_get = alarm_timer_get,
	};

	posix_timers_register_clock(CLOCK_REALTIME_ALARM, &alarm_clock);
	posix_timers_register_clock(CLOCK_BOOTTIME_ALARM, &alarm_clock);
	return 0;
}
device_initcall(alarmtimer_init);
