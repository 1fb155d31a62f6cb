// Alarm timers: forwarding by whole intervals, expiry with and without restart, cancelling, the
// choice of the machine's clock, and the suspend check that refuses an alarm due within 2 s and
// programs the clock for a later one.
#include <norvo/ktest.h>
#include <norvo/alarmtimer.h>
#include <norvo/rtc.h>
#include <norvo/platform_device.h>
#include <norvo/timekeeping.h>
#include <norvo/delay.h>
#include <norvo/atomic.h>
#include <norvo/string.h>
#include <norvo/errno.h>

// Checks alarm timers from pure arithmetic up to the machine's clock. The forwarding case uses
// alarms that are never started, while the firing case starts real ones and sleeps until their
// callback has run. Both cases that start alarms wrap them in a counted_alarm, whose callback
// counts expiries and decides on restarts. The suspend case calls the driver's suspend callback
// directly and judges the result by which timers are then queued on the clock.
static void forward_by_whole_intervals(struct ktest *t)
{
	static const struct {
		s64 expires, now, interval;
		u64 overruns;
		s64 new_expires;
	} cases[] = {
		{ 1000, 1000 + 3 * 100, 100, 4, 1400 }, // exactly on the third interval
		{ 1000, 999, 100, 0, 1000 },		// not yet due
		{ 1000, 1000, 100, 1, 1100 },
		{ 1000, 1099, 100, 1, 1100 },
		{ 1000, 1100, 100, 2, 1200 },
		{ 1000, 1250, 100, 3, 1300 },
		{ 0, 999999999999LL, 7, 142857142858ULL, 1000000000006LL },
	};

	for (const auto &c : cases) {
		struct alarm a;

		alarm_init(&a, ALARM_BOOTTIME, NULL);
		a.node.expires = c.expires;
		// Once due, the count is (now - expires) / interval + 1, so the new expiry lies past now:
		// for 1250 that is 250 / 100 + 1 = 3, giving 1300.
		KTEST_EXPECT_EQ(t, alarm_forward(&a, c.now, c.interval), c.overruns);
		KTEST_EXPECT_EQ(t, a.node.expires, c.new_expires);
	}
}

struct counted_alarm {
	struct alarm alarm;
	atomic_t fired;
	int restarts;
};

static enum alarmtimer_restart count_and_maybe_restart(struct alarm *a, ktime_t)
{
	struct counted_alarm *c = container_of(a, struct counted_alarm, alarm);

	atomic_inc(&c->fired);
	// The test is on the value before the decrement, so restarts = 2 gives three expiries: 2 and 1
	// restart, 0 stops.
	if (c->restarts-- <= 0)
		return ALARMTIMER_NORESTART;
	// The expiry must move past now before the restart, or the alarm would be queued again already
	// due.
	alarm_forward_now(a, ktime_set(0, 10 * NSEC_PER_MSEC));
	return ALARMTIMER_RESTART;
}

static void fire_restart_and_cancel(struct ktest *t)
{
	static const enum alarmtimer_type types[] = { ALARM_REALTIME, ALARM_BOOTTIME };

	for (enum alarmtimer_type type : types) {
		struct counted_alarm c;

		alarm_init(&c.alarm, type, count_and_maybe_restart);
		atomic_set(&c.fired, 0);
		c.restarts = 2;
		KTEST_EXPECT_EQ(t, c.alarm.state, ALARMTIMER_STATE_INACTIVE);
		alarm_start_relative(&c.alarm, ktime_set(0, 20 * NSEC_PER_MSEC));
		KTEST_EXPECT_EQ(t, c.alarm.state, ALARMTIMER_STATE_ENQUEUED);
		KTEST_EXPECT_GT(t, alarm_expires_remaining(&c.alarm), 0);
		// Expiries are due at about 20, 30 and 40 ms; the rest is slack for a slow machine.
		msleep(300);
		KTEST_EXPECT_EQ(t, atomic_read(&c.fired), 3);
		KTEST_EXPECT_EQ(t, c.alarm.state, ALARMTIMER_STATE_INACTIVE);

		// Cancelled before it is due: it never fires.
		c.restarts = 0;
		alarm_start_relative(&c.alarm, ktime_set(0, 50 * NSEC_PER_MSEC));
		KTEST_EXPECT_EQ(t, alarm_cancel(&c.alarm), 1);
		KTEST_EXPECT_EQ(t, c.alarm.state, ALARMTIMER_STATE_INACTIVE);
		// Sleeps beyond the 50 ms expiry, so a cancel that left the alarm queued would show up as
		// a fourth count.
		msleep(100);
		KTEST_EXPECT_EQ(t, atomic_read(&c.fired), 3);
		KTEST_EXPECT_EQ(t, alarm_cancel(&c.alarm), 0);
	}
}

static void machine_clock_is_chosen(struct ktest *t)
{
	struct rtc_device *rtc = alarmtimer_get_rtcdev();

	KTEST_ASSERT(t, rtc != NULL);
	KTEST_EXPECT_STREQ(t, dev_name(&rtc->dev), "rtc0");
}

static int alarmtimer_suspend_now(struct device *dev)
{
	return dev->driver->pm->suspend(dev);
}

// The timers on rtc0's queue other than the clock's own, earliest first.
static struct rtc_timer *foreign_rtc_timer(struct rtc_device *rtc)
{
	struct timerqueue_node *n;

	mutex_lock(&rtc->ops_lock);
	for (n = timerqueue_getnext(&rtc->timerqueue); n; n = timerqueue_iterate_next(n)) {
		struct rtc_timer *timer = container_of(n, struct rtc_timer, node);

		if (timer != &rtc->aie_timer && timer != &rtc->uie_rtctimer)
			break;
	}
	mutex_unlock(&rtc->ops_lock);
	// The loop ends with n NULL when only the clock's own timers are queued, and container_of must
	// not be applied to that.
	return n ? container_of(n, struct rtc_timer, node) : NULL;
}

static void suspend_programs_the_clock(struct ktest *t)
{
	struct rtc_device *rtc = alarmtimer_get_rtcdev();
	struct device *dev = bus_find_device_by_name(&platform_bus_type, NULL, "alarmtimer");
	struct rtc_timer *wake;
	struct counted_alarm c;
	struct rtc_time tm;
	time64_t before;

	KTEST_ASSERT(t, rtc != NULL);
	KTEST_ASSERT(t, dev != NULL && dev->driver != NULL);
	// The later checks take any foreign timer as the suspend callback's work, so none may be
	// queued beforehand.
	KTEST_EXPECT(t, foreign_rtc_timer(rtc) == NULL);

	// Nothing queued: nothing to wake for.
	KTEST_EXPECT_EQ(t, alarmtimer_suspend_now(dev), 0);
	KTEST_EXPECT(t, foreign_rtc_timer(rtc) == NULL);

	alarm_init(&c.alarm, ALARM_REALTIME, count_and_maybe_restart);
	atomic_set(&c.fired, 0);
	c.restarts = 0;
	alarm_start_relative(&c.alarm, ktime_set(1, 0));
	KTEST_EXPECT_EQ(t, alarmtimer_suspend_now(dev), -EBUSY);
	KTEST_EXPECT(t, foreign_rtc_timer(rtc) == NULL);
	// Takes the 1 s alarm off before the same object is started again for 10 s.
	alarm_cancel(&c.alarm);

	KTEST_ASSERT(t, rtc_read_time(rtc, &tm) == 0);
	before = rtc_tm_to_time64(&tm);
	alarm_start_relative(&c.alarm, ktime_set(10, 0));
	KTEST_EXPECT_EQ(t, alarmtimer_suspend_now(dev), 0);
	wake = foreign_rtc_timer(rtc);
	KTEST_EXPECT(t, wake != NULL);
	if (wake) {
		time64_t at = ktime_divns(wake->node.expires, NSEC_PER_SEC);

		// Both times are cut to whole seconds, hence one second of tolerance either side of before
		// + 10.
		KTEST_EXPECT_GE(t, at, before + 9);
		KTEST_EXPECT_LE(t, at, before + 11);
		rtc_timer_cancel(rtc, wake);
	}
	// The alarm lives on this stack frame and must be off the queue before the function returns.
	alarm_cancel(&c.alarm);
	put_device(dev);
}

KTEST_SUITE(alarmtimer, KTEST_CASE(forward_by_whole_intervals),
	    KTEST_CASE(fire_restart_and_cancel), KTEST_CASE(machine_clock_is_chosen),
	    KTEST_CASE(suspend_programs_the_clock));
