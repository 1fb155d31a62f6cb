// The RTC core against a clock whose time the test sets: registration and identities, the
// completion of an alarm read from a chip that holds only part of it, the timer queue and the
// hardware alarm it keeps programmed for its head (also when the programming fails), interrupt
// reports, the periodic interrupt and kernel tasks, and a driver gone under an opener.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/rtc.h>
#include <norvo/device.h>
#include <norvo/workqueue.h>
#include <norvo/delay.h>
#include <norvo/bitops.h>
#include <norvo/atomic.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/errno.h>

// ---- a clock under the test's control ----

struct fake_rtc {
	time64_t now;
	struct rtc_wkalrm hw; // what read_alarm answers
	struct rtc_wkalrm programmed; // the last set_alarm
	int set_alarm_calls;
	int set_alarm_fail; // set_alarm calls still to fail with -EIO
	int aie_calls;
	int aie_last;
};

static struct fake_rtc fake;

static int fake_read_time(struct device *, struct rtc_time *tm)
{
	rtc_time64_to_tm(fake.now, tm);
	return 0;
}

static int fake_set_time(struct device *, struct rtc_time *tm)
{
	fake.now = rtc_tm_to_time64(tm);
	return 0;
}

static int fake_read_alarm(struct device *, struct rtc_wkalrm *alrm)
{
	*alrm = fake.hw;
	return 0;
}

static int fake_set_alarm(struct device *, struct rtc_wkalrm *alrm)
{
	fake.set_alarm_calls++;
	if (fake.set_alarm_fail) {
		fake.set_alarm_fail--;
		return -EIO;
	}
	fake.programmed = *alrm;
	return 0;
}

static int fake_alarm_irq_enable(struct device *, unsigned int enabled)
{
	fake.aie_calls++;
	fake.aie_last = (int)enabled;
	return 0;
}

static const struct rtc_class_ops fake_ops = {
	.read_time = fake_read_time,
	.set_time = fake_set_time,
	.read_alarm = fake_read_alarm,
	.set_alarm = fake_set_alarm,
	.alarm_irq_enable = fake_alarm_irq_enable,
};

// 2015-12-15 10:00:00
#define FAKE_START 1450173600LL

struct fake_clock {
	struct device *parent;
	struct rtc_device *rtc;
};

// The hardware alarm starts out matching any time, disabled.
static bool fake_clock_up(struct ktest *t, struct fake_clock *c)
{
	memset(&fake, 0, sizeof(fake));
	fake.now = FAKE_START;
	memset(&fake.hw.time, 0xff, sizeof(fake.hw.time));
	c->parent = root_device_register("rtc_fake");
	KTEST_EXPECT(t, !IS_ERR(c->parent));
	if (IS_ERR(c->parent))
		return false;
	c->rtc = rtc_device_register("rtc_fake", c->parent, &fake_ops, NULL);
	KTEST_EXPECT(t, !IS_ERR(c->rtc));
	if (IS_ERR(c->rtc)) {
		root_device_unregister(c->parent);
		return false;
	}
	return true;
}

static void fake_clock_down(struct fake_clock *c)
{
	flush_work(&c->rtc->irqwork);
	rtc_device_unregister(c->rtc);
	root_device_unregister(c->parent);
}

static unsigned long take_irq_data(struct rtc_device *rtc)
{
	unsigned long data;

	spin_lock_irq(&rtc->irq_lock);
	data = rtc->irq_data;
	rtc->irq_data = 0;
	spin_unlock_irq(&rtc->irq_lock);
	return data;
}

// Lets the clock's time pass and runs what the chip's interrupt would run.
static void fake_advance(struct rtc_device *rtc, time64_t secs)
{
	fake.now += secs;
	rtc_update_irq(rtc, 1, RTC_IRQF | RTC_AF);
	flush_work(&rtc->irqwork);
}

// ---- cases ----

static void registration_names_clocks_in_order(struct ktest *t)
{
	struct fake_clock a, b;
	struct ktest_log log;
	char want[64];
	int id;

	ktest_log_start(&log);
	if (!fake_clock_up(t, &a))
		return;
	id = a.rtc->id;
	KTEST_EXPECT_GT(t, id, 0); // rtc0 is the machine's own clock
	KTEST_EXPECT_STREQ(t, a.rtc->name, "rtc_fake");
	snprintf(want, sizeof(want), "rtc core: registered rtc_fake as rtc%d", id);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), 1);
	KTEST_EXPECT_EQ(t, a.rtc->irq_freq, 1);
	KTEST_EXPECT_EQ(t, a.rtc->max_user_freq, 64);

	// The number of a clock that went is the next one handed out.
	b.parent = a.parent;
	b.rtc = rtc_device_register("second_clock_with_a_long_name", b.parent, &fake_ops, NULL);
	KTEST_ASSERT(t, !IS_ERR(b.rtc));
	KTEST_EXPECT_EQ(t, b.rtc->id, id + 1);
	KTEST_EXPECT_STREQ(t, b.rtc->name, "second_clock_with_a");
	rtc_device_unregister(a.rtc);
	a.rtc = rtc_device_register("rtc_fake", a.parent, &fake_ops, NULL);
	KTEST_ASSERT(t, !IS_ERR(a.rtc));
	KTEST_EXPECT_EQ(t, a.rtc->id, id);

	snprintf(want, sizeof(want), "rtc%d", id + 1);
	struct rtc_device *opened = rtc_class_open(want);
	KTEST_EXPECT(t, opened == b.rtc);
	if (opened)
		rtc_class_close(opened);
	KTEST_EXPECT(t, rtc_class_open("rtc99") == NULL);

	rtc_device_unregister(b.rtc);
	fake_clock_down(&a);
}

// A clock whose driver went answers -ENODEV to whoever still holds it.
static void unregistered_clock_answers_enodev(struct ktest *t)
{
	struct fake_clock c;
	struct rtc_wkalrm alrm = {};
	struct rtc_time tm;

	if (!fake_clock_up(t, &c))
		return;
	get_device(&c.rtc->dev);
	rtc_device_unregister(c.rtc);
	KTEST_EXPECT_EQ(t, rtc_read_time(c.rtc, &tm), -ENODEV);
	rtc_time64_to_tm(FAKE_START, &tm);
	KTEST_EXPECT_EQ(t, rtc_set_time(c.rtc, &tm), -ENODEV);
	KTEST_EXPECT_EQ(t, rtc_read_alarm(c.rtc, &alrm), -ENODEV);
	KTEST_EXPECT_EQ(t, rtc_alarm_irq_enable(c.rtc, 1), -ENODEV);
	flush_work(&c.rtc->irqwork);
	put_device(&c.rtc->dev);
	root_device_unregister(c.parent);
}

static void bad_times_are_refused(struct ktest *t)
{
	struct fake_clock c;
	struct rtc_wkalrm alrm = {};
	struct rtc_time tm;

	if (!fake_clock_up(t, &c))
		return;
	rtc_time64_to_tm(FAKE_START, &tm);
	tm.tm_mday = 32;
	KTEST_EXPECT_EQ(t, rtc_set_time(c.rtc, &tm), -EINVAL);
	alrm.time = tm;
	KTEST_EXPECT_EQ(t, rtc_set_alarm(c.rtc, &alrm), -EINVAL);
	tm.tm_mday = 1;
	tm.tm_year = 69;
	KTEST_EXPECT_EQ(t, rtc_set_time(c.rtc, &tm), -EINVAL);
	KTEST_EXPECT_EQ(t, fake.now, FAKE_START);
	KTEST_EXPECT_EQ(t, rtc_irq_set_freq(c.rtc, NULL, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, rtc_irq_set_freq(c.rtc, NULL, 8193), -EINVAL);
	KTEST_EXPECT_EQ(t, rtc_irq_set_freq(c.rtc, NULL, -64), -EINVAL);
	KTEST_EXPECT_EQ(t, rtc_irq_set_freq(c.rtc, NULL, 8192), 0);
	KTEST_EXPECT_EQ(t, c.rtc->irq_freq, 8192);
	fake_clock_down(&c);
}

// The chip gives what it holds; the missing fields come from now, rolled over by the smallest
// missing unit when the alarm would otherwise lie in the past.
static void alarm_completion(struct ktest *t)
{
	static const struct {
		const char *name;
		int now[6];   // year, month 1-12, day, hour, minute, second
		int alarm[6]; // the same, -1 where the chip holds nothing
		int want[6];
	} cases[] = {
		{ "day rolls into the next year",
		  { 2015, 12, 31, 10, 0, 0 }, { -1, -1, -1, 5, 0, 0 }, { 2016, 1, 1, 5, 0, 0 } },
		{ "later today",
		  { 2015, 12, 15, 10, 0, 0 }, { -1, -1, -1, 11, 30, 0 }, { 2015, 12, 15, 11, 30, 0 } },
		{ "seconds from now",
		  { 2015, 12, 15, 10, 0, 17 }, { -1, -1, -1, 11, 30, -1 }, { 2015, 12, 15, 11, 30, 17 } },
		{ "month skips the shorter ones",
		  { 2015, 3, 31, 10, 0, 0 }, { -1, -1, 31, 5, 0, 0 }, { 2015, 5, 31, 5, 0, 0 } },
		{ "december's month rolls into january",
		  { 2015, 12, 20, 10, 0, 0 }, { -1, -1, 10, 5, 0, 0 }, { 2016, 1, 10, 5, 0, 0 } },
		{ "year waits for a leap day",
		  { 2015, 3, 1, 10, 0, 0 }, { -1, 2, 29, 5, 0, 0 }, { 2016, 2, 29, 5, 0, 0 } },
		{ "complete alarm as it is",
		  { 2015, 3, 1, 10, 0, 0 }, { 2014, 6, 1, 1, 2, 3 }, { 2014, 6, 1, 1, 2, 3 } },
	};
	struct fake_clock c;

	if (!fake_clock_up(t, &c))
		return;
	for (const auto &k : cases) {
		struct rtc_wkalrm alrm;
		struct rtc_time now = {};

		now.tm_year = k.now[0] - 1900;
		now.tm_mon = k.now[1] - 1;
		now.tm_mday = k.now[2];
		now.tm_hour = k.now[3];
		now.tm_min = k.now[4];
		now.tm_sec = k.now[5];
		fake.now = rtc_tm_to_time64(&now);
		memset(&fake.hw, 0, sizeof(fake.hw));
		fake.hw.time.tm_year = k.alarm[0] < 0 ? -1 : k.alarm[0] - 1900;
		fake.hw.time.tm_mon = k.alarm[1] < 0 ? -1 : k.alarm[1] - 1;
		fake.hw.time.tm_mday = k.alarm[2];
		fake.hw.time.tm_hour = k.alarm[3];
		fake.hw.time.tm_min = k.alarm[4];
		fake.hw.time.tm_sec = k.alarm[5];

		KTEST_EXPECT_EQ(t, __rtc_read_alarm(c.rtc, &alrm), 0);
		const int got[6] = { alrm.time.tm_year + 1900, alrm.time.tm_mon + 1,
				     alrm.time.tm_mday, alrm.time.tm_hour,
				     alrm.time.tm_min, alrm.time.tm_sec };
		if (memcmp(got, k.want, sizeof(got)))
			ktest_fail(t, __FILE__, __LINE__,
				   "%s: got %d-%d-%d %d:%d:%d", k.name, got[0], got[1], got[2],
				   got[3], got[4], got[5]);
	}
	fake_clock_down(&c);
}

// An alarm already due is queued and fires from the work item at once.
static void alarm_in_the_past_fires_at_once(struct ktest *t)
{
	struct fake_clock c;
	struct rtc_wkalrm alrm = {};

	if (!fake_clock_up(t, &c))
		return;
	alrm.enabled = 1;
	rtc_time64_to_tm(FAKE_START - 1, &alrm.time);
	KTEST_EXPECT_EQ(t, rtc_set_alarm(c.rtc, &alrm), 0);
	flush_work(&c.rtc->irqwork);
	KTEST_EXPECT_EQ(t, take_irq_data(c.rtc), (1ul << 8) | RTC_IRQF | RTC_AF);
	KTEST_EXPECT_EQ(t, c.rtc->aie_timer.enabled, 0);
	// Nothing is left to program: the chip's alarm interrupt goes off.
	KTEST_EXPECT_EQ(t, fake.aie_calls, 1);
	KTEST_EXPECT_EQ(t, fake.aie_last, 0);
	KTEST_EXPECT_EQ(t, fake.set_alarm_calls, 0);

	// A future alarm is programmed and read back as set, without firing.
	rtc_time64_to_tm(FAKE_START + 60, &alrm.time);
	KTEST_EXPECT_EQ(t, rtc_set_alarm(c.rtc, &alrm), 0);
	KTEST_EXPECT_EQ(t, fake.set_alarm_calls, 1);
	KTEST_EXPECT_EQ(t, rtc_tm_to_time64(&fake.programmed.time), FAKE_START + 60);
	memset(&alrm, 0, sizeof(alrm));
	KTEST_EXPECT_EQ(t, rtc_read_alarm(c.rtc, &alrm), 0);
	KTEST_EXPECT_EQ(t, alrm.enabled, 1);
	KTEST_EXPECT_EQ(t, rtc_tm_to_time64(&alrm.time), FAKE_START + 60);
	fake_advance(c.rtc, 59);
	KTEST_EXPECT_EQ(t, take_irq_data(c.rtc), 0ul);
	fake_advance(c.rtc, 1);
	KTEST_EXPECT_EQ(t, take_irq_data(c.rtc), (1ul << 8) | RTC_IRQF | RTC_AF);
	fake_clock_down(&c);
}

static int fired[3];

static void count_fired(void *p)
{
	fired[(int *)p - fired]++;
}

static void timer_queue_keeps_the_head_programmed(struct ktest *t)
{
	struct rtc_timer a, b, p;
	struct fake_clock c;

	if (!fake_clock_up(t, &c))
		return;
	memset(fired, 0, sizeof(fired));
	rtc_timer_init(&a, count_fired, &fired[0]);
	rtc_timer_init(&b, count_fired, &fired[1]);
	rtc_timer_init(&p, count_fired, &fired[2]);

	KTEST_EXPECT_EQ(t, rtc_timer_start(c.rtc, &a, ktime_set(FAKE_START + 100, 0), 0), 0);
	KTEST_EXPECT_EQ(t, rtc_tm_to_time64(&fake.programmed.time), FAKE_START + 100);
	// Part of a second is not yet reached: the chip gets the next whole one.
	KTEST_EXPECT_EQ(t, rtc_timer_start(c.rtc, &b, ktime_set(FAKE_START + 50, 1), 0), 0);
	KTEST_EXPECT_EQ(t, rtc_tm_to_time64(&fake.programmed.time), FAKE_START + 51);
	KTEST_EXPECT_EQ(t, rtc_timer_cancel(c.rtc, &b), 0);
	KTEST_EXPECT_EQ(t, b.enabled, 0);
	KTEST_EXPECT_EQ(t, rtc_tm_to_time64(&fake.programmed.time), FAKE_START + 100);

	// A periodic timer that fell behind fires for every period it missed, then is
	// programmed ahead of now.
	KTEST_EXPECT_EQ(t, rtc_timer_start(c.rtc, &p, ktime_set(FAKE_START + 10, 0),
					   ktime_set(10, 0)), 0);
	fake_advance(c.rtc, 35);
	KTEST_EXPECT_EQ(t, fired[2], 3);
	KTEST_EXPECT_EQ(t, p.enabled, 1);
	KTEST_EXPECT_EQ(t, rtc_tm_to_time64(&fake.programmed.time), FAKE_START + 40);

	fake_advance(c.rtc, 100);
	KTEST_EXPECT_EQ(t, fired[0], 1);
	KTEST_EXPECT_EQ(t, fired[1], 0);
	KTEST_EXPECT_EQ(t, fired[2], 13);
	KTEST_EXPECT_EQ(t, rtc_timer_cancel(c.rtc, &p), 0);
	KTEST_EXPECT_EQ(t, fake.aie_last, 0);
	fake_clock_down(&c);
}

// Four failed attempts drop the head, with a message; a failed enqueue answers its error.
static void failed_programming_drops_the_head(struct ktest *t)
{
	struct rtc_timer a, b;
	struct fake_clock c;
	struct ktest_log log;
	int calls;

	if (!fake_clock_up(t, &c))
		return;
	memset(fired, 0, sizeof(fired));
	rtc_timer_init(&a, count_fired, &fired[0]);
	rtc_timer_init(&b, count_fired, &fired[1]);

	fake.set_alarm_fail = 1;
	KTEST_EXPECT_EQ(t, rtc_timer_start(c.rtc, &a, ktime_set(FAKE_START + 10, 0), 0), -EIO);
	KTEST_EXPECT_EQ(t, a.enabled, 0);
	KTEST_EXPECT(t, timerqueue_getnext(&c.rtc->timerqueue) == NULL);

	KTEST_EXPECT_EQ(t, rtc_timer_start(c.rtc, &a, ktime_set(FAKE_START + 10, 0), 0), 0);
	KTEST_EXPECT_EQ(t, rtc_timer_start(c.rtc, &b, ktime_set(FAKE_START + 20, 0), 0), 0);
	ktest_log_start(&log);
	fake.set_alarm_fail = 4;
	calls = fake.set_alarm_calls;
	fake_advance(c.rtc, 10);
	KTEST_EXPECT_EQ(t, fired[0], 1);
	KTEST_EXPECT_EQ(t, fake.set_alarm_calls - calls, 4);
	KTEST_EXPECT_EQ(t, b.enabled, 0);
	KTEST_EXPECT_EQ(t, fired[1], 0);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "__rtc_set_alarm: err=-5"), 1);
	KTEST_EXPECT(t, timerqueue_getnext(&c.rtc->timerqueue) == NULL);
	fake_clock_down(&c);
}

// Two update interrupts read as one report: count 2, kinds "interrupt" and "update".
static void update_interrupts_accumulate(struct ktest *t)
{
	struct fake_clock c;

	if (!fake_clock_up(t, &c))
		return;
	KTEST_EXPECT_EQ(t, rtc_update_irq_enable(c.rtc, 1), 0);
	KTEST_EXPECT_EQ(t, c.rtc->uie_rtctimer.enabled, 1);
	KTEST_EXPECT_EQ(t, rtc_tm_to_time64(&fake.programmed.time), FAKE_START + 1);
	fake_advance(c.rtc, 2);
	KTEST_EXPECT_EQ(t, take_irq_data(c.rtc), 0x290ul);
	KTEST_EXPECT_EQ(t, rtc_update_irq_enable(c.rtc, 0), 0);
	KTEST_EXPECT_EQ(t, c.rtc->uie_rtctimer.enabled, 0);
	fake_advance(c.rtc, 2);
	KTEST_EXPECT_EQ(t, take_irq_data(c.rtc), 0ul);

	c.rtc->uie_unsupported = 1;
	KTEST_EXPECT_EQ(t, rtc_update_irq_enable(c.rtc, 1), -EINVAL);
	// Switching off what is off is no error.
	KTEST_EXPECT_EQ(t, rtc_update_irq_enable(c.rtc, 0), 0);
	fake_clock_down(&c);
}

static atomic_t task_calls;

static void count_task(void *)
{
	atomic_inc(&task_calls);
}

static void count_other(void *)
{
}

// One kernel task at a time, none while the device is open; the periodic interrupt belongs to
// the registered task.
static void kernel_task_and_periodic_interrupt(struct ktest *t)
{
	struct rtc_task task = { count_task, NULL }, other = { count_other, NULL };
	struct rtc_task empty = { NULL, NULL };
	struct fake_clock c;
	unsigned long data;

	if (!fake_clock_up(t, &c))
		return;
	atomic_set(&task_calls, 0);
	KTEST_EXPECT_EQ(t, rtc_irq_register(c.rtc, NULL), -EINVAL);
	KTEST_EXPECT_EQ(t, rtc_irq_register(c.rtc, &empty), -EINVAL);
	set_bit(RTC_DEV_BUSY, &c.rtc->flags);
	KTEST_EXPECT_EQ(t, rtc_irq_register(c.rtc, &task), -EBUSY);
	clear_bit(RTC_DEV_BUSY, &c.rtc->flags);
	KTEST_EXPECT_EQ(t, rtc_irq_register(c.rtc, &task), 0);
	KTEST_EXPECT_EQ(t, rtc_irq_register(c.rtc, &other), -EBUSY);

	KTEST_EXPECT_EQ(t, rtc_irq_set_state(c.rtc, NULL, 1), -EBUSY);
	KTEST_EXPECT_EQ(t, rtc_irq_set_state(c.rtc, &other, 1), -EACCES);
	KTEST_EXPECT_EQ(t, rtc_irq_set_freq(c.rtc, &other, 64), -EACCES);
	KTEST_EXPECT_EQ(t, rtc_irq_set_freq(c.rtc, &task, 64), 0);
	KTEST_EXPECT_EQ(t, rtc_irq_set_state(c.rtc, &task, 1), 0);
	msleep(200);
	KTEST_EXPECT_EQ(t, rtc_irq_set_state(c.rtc, &task, 0), 0);
	data = take_irq_data(c.rtc);
	// About 12 periods of 1/64 s went by; the report counts what the task saw.
	KTEST_EXPECT_EQ(t, data & 0xff, (unsigned long)(RTC_IRQF | RTC_PF));
	KTEST_EXPECT_GE(t, data >> 8, 5ul);
	KTEST_EXPECT_GE(t, atomic_read(&task_calls), 1);
	KTEST_EXPECT_LE(t, (unsigned long)atomic_read(&task_calls), data >> 8);
	KTEST_EXPECT_EQ(t, c.rtc->pie_enabled, 0);
	msleep(50);
	KTEST_EXPECT_EQ(t, take_irq_data(c.rtc), 0ul);

	rtc_irq_unregister(c.rtc, &other);
	KTEST_EXPECT(t, c.rtc->irq_task == &task);
	rtc_irq_unregister(c.rtc, &task);
	KTEST_EXPECT(t, c.rtc->irq_task == NULL);
	fake_clock_down(&c);
}

KTEST_SUITE(rtc_core, KTEST_CASE(registration_names_clocks_in_order),
	    KTEST_CASE(unregistered_clock_answers_enodev), KTEST_CASE(bad_times_are_refused),
	    KTEST_CASE(alarm_completion), KTEST_CASE(alarm_in_the_past_fires_at_once),
	    KTEST_CASE(timer_queue_keeps_the_head_programmed),
	    KTEST_CASE(failed_programming_drops_the_head),
	    KTEST_CASE(update_interrupts_accumulate),
	    KTEST_CASE(kernel_task_and_periodic_interrupt));
