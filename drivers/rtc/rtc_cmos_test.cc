// The CMOS clock on QEMU's chip: the two-digit year's range, the alarm with its "any" fields,
// real alarm and update interrupts through IRQ 8, the battery-backed memory's bounds and the
// registers it must not touch, the alarm-disable quirk, and the NTP write-back's rounding.
// Each case that changes the chip's time puts it back, moved on by the time the case took.
#include <norvo/ktest.h>
#include <norvo/rtc.h>
#include <norvo/jiffies.h>
#include <norvo/delay.h>
#include <norvo/workqueue.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <asm/mc146818rtc.h>
#include "rtc-cmos.h"

struct chip_time {
	time64_t rtc;
	unsigned long jiffies;
};

static bool chip_up(struct ktest *t, struct cmos_rtc_test_view *v, struct chip_time *saved)
{
	struct rtc_time tm;

	cmos_rtc_test_view(v);
	KTEST_EXPECT(t, v->rtc != NULL);
	if (!v->rtc)
		return false;
	KTEST_EXPECT_STREQ(t, dev_name(&v->rtc->dev), "rtc0");
	KTEST_EXPECT_EQ(t, v->irq, 8);
	if (saved) {
		KTEST_EXPECT_EQ(t, rtc_read_time(v->rtc, &tm), 0);
		saved->rtc = rtc_tm_to_time64(&tm);
		saved->jiffies = jiffies;
	}
	return true;
}

static void chip_restore(struct cmos_rtc_test_view *v, struct chip_time *saved)
{
	struct rtc_time tm;

	rtc_time64_to_tm(saved->rtc + (jiffies - saved->jiffies) / HZ, &tm);
	rtc_set_time(v->rtc, &tm);
	flush_work(&v->rtc->irqwork);
}

// Waits up to ms for an interrupt report with all of the kinds in mask.
static unsigned long wait_report(struct rtc_device *rtc, unsigned long mask, unsigned int ms)
{
	unsigned long data = 0;

	for (unsigned int waited = 0; waited < ms; waited += 10) {
		spin_lock_irq(&rtc->irq_lock);
		data |= rtc->irq_data;
		rtc->irq_data = 0;
		spin_unlock_irq(&rtc->irq_lock);
		if ((data & mask) == mask)
			break;
		msleep(10);
	}
	return data;
}

static void year_range_of_two_digits(struct ktest *t)
{
	static const struct {
		int year;
		int ret;
		unsigned char reg; // the chip's year register after the write
	} cases[] = {
		{ 2069, 0, 0x69 }, { 1970, 0, 0x70 }, { 1999, 0, 0x99 },
		{ 2000, 0, 0x00 }, { 2070, -EINVAL, 0 }, { 2200, -EINVAL, 0 },
	};
	struct cmos_rtc_test_view v;
	struct chip_time saved;

	if (!chip_up(t, &v, &saved))
		return;
	for (const auto &c : cases) {
		struct rtc_time tm = {}, back;

		tm.tm_year = c.year - 1900;
		tm.tm_mon = 11;
		tm.tm_mday = 31;
		tm.tm_hour = 23;
		tm.tm_min = 59;
		tm.tm_sec = 30;
		KTEST_EXPECT_EQ(t, rtc_set_time(v.rtc, &tm), c.ret);
		if (c.ret)
			continue;
		KTEST_EXPECT_EQ(t, CMOS_READ(RTC_YEAR), c.reg);
		KTEST_EXPECT_EQ(t, rtc_read_time(v.rtc, &back), 0);
		KTEST_EXPECT_EQ(t, back.tm_year, tm.tm_year);
		KTEST_EXPECT_EQ(t, back.tm_mon, 11);
		KTEST_EXPECT_EQ(t, back.tm_mday, 31);
		KTEST_EXPECT_EQ(t, back.tm_hour, 23);
		KTEST_EXPECT_EQ(t, back.tm_min, 59);
	}
	chip_restore(&v, &saved);
}

// Fields out of range are written as "any" (0xff) and read back as -1; the enable follows B.
static void alarm_any_fields(struct ktest *t)
{
	struct cmos_rtc_test_view v;
	struct rtc_wkalrm alrm = {}, back;
	struct device *dev;

	if (!chip_up(t, &v, NULL))
		return;
	dev = v.dev;
	alrm.time.tm_hour = 25;
	alrm.time.tm_min = 7;
	alrm.time.tm_sec = -1;
	alrm.enabled = 0;
	mutex_lock(&v.rtc->ops_lock);
	KTEST_EXPECT_EQ(t, v.rtc->ops->set_alarm(dev, &alrm), 0);
	KTEST_EXPECT_EQ(t, CMOS_READ(RTC_HOURS_ALARM), 0xff);
	KTEST_EXPECT_EQ(t, CMOS_READ(RTC_MINUTES_ALARM), 0x07);
	KTEST_EXPECT_EQ(t, CMOS_READ(RTC_SECONDS_ALARM), 0xff);
	KTEST_EXPECT_EQ(t, v.rtc->ops->read_alarm(dev, &back), 0);
	KTEST_EXPECT_EQ(t, back.time.tm_hour, -1);
	KTEST_EXPECT_EQ(t, back.time.tm_min, 7);
	KTEST_EXPECT_EQ(t, back.time.tm_sec, -1);
	KTEST_EXPECT_EQ(t, back.time.tm_mday, -1);
	KTEST_EXPECT_EQ(t, back.time.tm_mon, -1);
	KTEST_EXPECT_EQ(t, back.time.tm_year, -1);
	KTEST_EXPECT_EQ(t, back.enabled, 0);
	KTEST_EXPECT_EQ(t, CMOS_READ(RTC_CONTROL) & RTC_AIE, 0);

	// The quirk keeps the enable bit as it is.
	*v.alarm_disable_quirk = true;
	KTEST_EXPECT_EQ(t, v.rtc->ops->alarm_irq_enable(dev, 1), 0);
	KTEST_EXPECT_EQ(t, CMOS_READ(RTC_CONTROL) & RTC_AIE, 0);
	*v.alarm_disable_quirk = false;
	mutex_unlock(&v.rtc->ops_lock);
}

// The chip's alarm interrupt arrives on IRQ 8, reaches the core as an alarm report, and clears
// the enable so that the same time tomorrow does not interrupt again.
static void alarm_interrupt_is_one_shot(struct ktest *t)
{
	struct cmos_rtc_test_view v;
	struct rtc_wkalrm alrm = {};
	struct rtc_time now;
	unsigned long data;

	if (!chip_up(t, &v, NULL))
		return;
	KTEST_ASSERT(t, rtc_read_time(v.rtc, &now) == 0);
	rtc_time64_to_tm(rtc_tm_to_time64(&now) + 2, &alrm.time);
	alrm.enabled = 1;
	wait_report(v.rtc, 0, 0);
	KTEST_EXPECT_EQ(t, rtc_set_alarm(v.rtc, &alrm), 0);
	KTEST_EXPECT(t, CMOS_READ(RTC_CONTROL) & RTC_AIE);
	data = wait_report(v.rtc, RTC_IRQF | RTC_AF, 5000);
	KTEST_EXPECT_EQ(t, data & 0xff, (unsigned long)(RTC_IRQF | RTC_AF));
	KTEST_EXPECT_EQ(t, data >> 8, 1ul);
	KTEST_EXPECT_EQ(t, CMOS_READ(RTC_CONTROL) & RTC_AIE, 0);
	KTEST_EXPECT_EQ(t, v.rtc->aie_timer.enabled, 0);
}

// Update interrupts come once a second, from the chip's alarm programmed a second ahead each time.
static void update_interrupts_every_second(struct ktest *t)
{
	struct cmos_rtc_test_view v;
	unsigned long data;

	if (!chip_up(t, &v, NULL))
		return;
	wait_report(v.rtc, 0, 0);
	KTEST_EXPECT_EQ(t, rtc_update_irq_enable(v.rtc, 1), 0);
	data = wait_report(v.rtc, RTC_IRQF | RTC_UF, 3000);
	KTEST_EXPECT_EQ(t, data & 0xff, (unsigned long)(RTC_IRQF | RTC_UF));
	data = wait_report(v.rtc, RTC_IRQF | RTC_UF, 3000);
	KTEST_EXPECT_EQ(t, data & 0xff, (unsigned long)(RTC_IRQF | RTC_UF));
	KTEST_EXPECT_EQ(t, data >> 8, 1ul);
	KTEST_EXPECT_EQ(t, rtc_update_irq_enable(v.rtc, 0), 0);
	msleep(1500);
	KTEST_EXPECT_EQ(t, wait_report(v.rtc, 0, 0), 0ul);
	KTEST_EXPECT_EQ(t, CMOS_READ(RTC_CONTROL) & RTC_AIE, 0);
}

static ssize_t nvram_io(struct cmos_rtc_test_view *v, bool write, char *buf, loff_t off,
			size_t count)
{
	struct bin_attribute *a = v->nvram;

	return write ? a->write(NULL, &v->dev->kobj, a, buf, off, count)
		     : a->read(NULL, &v->dev->kobj, a, buf, off, count);
}

static void nvram_bounds_and_reserved_registers(struct ktest *t)
{
	struct cmos_rtc_test_view v;
	char saved[10], pattern[10], back[10];
	// A register inside the memory stands for the firmware's century register (away from
	// 0x32 and 0x37, which QEMU's chip keeps as its own century bytes).
	const u8 century = 0x40;
	u8 old_century, reg;

	if (!chip_up(t, &v, NULL))
		return;
	// The platform device names the two ports of one bank; the firmware's clock, bound
	// through PnP, names eight, so both banks are memory.
	const int size = v.dev->bus && !strcmp(v.dev->bus->name, "pnp") ? 242 : 114;
	KTEST_EXPECT_EQ(t, v.nvram->size, (unsigned int)size);
	KTEST_EXPECT_EQ(t, nvram_io(&v, false, back, size, 1), 0);
	KTEST_EXPECT_EQ(t, nvram_io(&v, false, back, 1000, 1), 0);
	KTEST_EXPECT_EQ(t, nvram_io(&v, true, back, size, 1), -EFBIG);
	KTEST_EXPECT_EQ(t, nvram_io(&v, false, back, -1, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, nvram_io(&v, true, back, -1, 1), -EINVAL);
	// Cut at the end.
	KTEST_EXPECT_EQ(t, nvram_io(&v, false, back, size - 4, 10), 4);

	KTEST_ASSERT(t, nvram_io(&v, false, saved, century - RTC_NVRAM_START, 10) == 10);
	for (int i = 0; i < 10; i++)
		pattern[i] = (char)(saved[i] ^ 0x5a);
	reg = CMOS_READ(century);
	old_century = *v.century;
	*v.century = century;
	KTEST_EXPECT_EQ(t, nvram_io(&v, true, pattern, century - RTC_NVRAM_START, 10), 10);
	*v.century = old_century;
	KTEST_EXPECT_EQ(t, CMOS_READ(century), reg);
	KTEST_EXPECT_EQ(t, nvram_io(&v, false, back, century - RTC_NVRAM_START, 10), 10);
	KTEST_EXPECT_EQ(t, back[0], (char)reg);
	KTEST_EXPECT_MEMEQ(t, back + 1, pattern + 1, 9);
	KTEST_EXPECT_EQ(t, nvram_io(&v, true, saved, century - RTC_NVRAM_START, 10), 10);
}

// The clock gets the nearest whole second.
static void ntp_write_back_rounds(struct ktest *t)
{
	struct cmos_rtc_test_view v;
	struct chip_time saved;
	struct timespec64 ts;
	struct rtc_time tm = {};

	if (!chip_up(t, &v, &saved))
		return;
	tm.tm_year = 2015 - 1900;
	tm.tm_mon = 5;
	tm.tm_mday = 1;
	tm.tm_hour = 12;
	ts.tv_sec = rtc_tm_to_time64(&tm);
	ts.tv_nsec = 500000000;
	KTEST_EXPECT_EQ(t, rtc_set_ntp_time(ts), 0);
	KTEST_EXPECT_EQ(t, rtc_read_time(v.rtc, &tm), 0);
	KTEST_EXPECT_EQ(t, tm.tm_hour, 12);
	KTEST_EXPECT_EQ(t, tm.tm_min, 0);
	// The chip may have counted one more second meanwhile.
	KTEST_EXPECT_GE(t, tm.tm_sec, 1);
	KTEST_EXPECT_LE(t, tm.tm_sec, 2);

	ts.tv_nsec = 499999999;
	KTEST_EXPECT_EQ(t, rtc_set_ntp_time(ts), 0);
	KTEST_EXPECT_EQ(t, rtc_read_time(v.rtc, &tm), 0);
	KTEST_EXPECT_LE(t, tm.tm_sec, 1);
	chip_restore(&v, &saved);
}

KTEST_SUITE(rtc_cmos, KTEST_CASE(year_range_of_two_digits), KTEST_CASE(alarm_any_fields),
	    KTEST_CASE(alarm_interrupt_is_one_shot), KTEST_CASE(update_interrupts_every_second),
	    KTEST_CASE(nvram_bounds_and_reserved_registers), KTEST_CASE(ntp_write_back_rounds));
