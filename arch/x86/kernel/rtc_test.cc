// The CMOS clock on QEMU's RTC: writing and reading the time, the two-digit year, the write
// limits; and the I/O delay choices.
#include <norvo/ktest.h>
#include <norvo/time.h>
#include <norvo/timekeeping.h>
#include <norvo/ktest_log.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <asm/mc146818rtc.h>
#include <asm/time.h>
#include <asm/io.h>
#include "io_delay.h"

static void cmos_clock_write_and_read(struct ktest *t)
{
	struct ktest_log d;
	struct timespec ts, now;

	ktest_log_start(&d);

	// 2069 is the last year two digits can hold: written as 69.
	ts = { (time_t)mktime64(2069, 6, 15, 12, 34, 56), 0 };
	KTEST_EXPECT_EQ(t, mach_set_rtc_mmss(&ts), 0);
	KTEST_EXPECT_EQ(t, CMOS_READ(RTC_YEAR), 0x69);
	KTEST_EXPECT_EQ(t, CMOS_READ(RTC_MONTH), 0x06);
	mach_get_cmos_time(&now);
	KTEST_EXPECT_GE(t, (u32)now.tv_sec, (u32)ts.tv_sec);
	KTEST_EXPECT_LE(t, (u32)now.tv_sec, (u32)ts.tv_sec + 2);
	KTEST_EXPECT_EQ(t, now.tv_nsec, 0);
	KTEST_EXPECT_EQ(t, cmos_lock, 0);

	ts = { (time_t)mktime64(2070, 1, 1, 0, 0, 0), 0 };
	KTEST_EXPECT_EQ(t, mach_set_rtc_mmss(&ts), -EINVAL);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&d, "mach_set_rtc_mmss: RTC write failed with error -22"), 1);
	KTEST_EXPECT_EQ(t, CMOS_READ(RTC_YEAR), 0x69);

	// Without a century register, 99 is 2099.
	unsigned char control = CMOS_READ(RTC_CONTROL);
	CMOS_WRITE(control | RTC_SET, RTC_CONTROL);
	CMOS_WRITE(0x99, RTC_YEAR);
	CMOS_WRITE(0x12, RTC_MONTH);
	CMOS_WRITE(0x31, RTC_DAY_OF_MONTH);
	CMOS_WRITE(0x10, RTC_HOURS);
	CMOS_WRITE(0x00, RTC_MINUTES);
	CMOS_WRITE(0x00, RTC_SECONDS);
	CMOS_WRITE(control, RTC_CONTROL);
	mach_get_cmos_time(&now);
	KTEST_EXPECT_GE(t, (u32)now.tv_sec, (u32)mktime64(2099, 12, 31, 10, 0, 0));
	KTEST_EXPECT_LE(t, (u32)now.tv_sec, (u32)mktime64(2099, 12, 31, 10, 0, 2));

	// Back to the wall clock, which came from it.
	ts = { (time_t)ktime_get_real_seconds(), 0 };
	KTEST_EXPECT_EQ(t, update_persistent_clock(ts), 0);
	read_persistent_clock(&now);
	KTEST_EXPECT_LE(t, (u32)(now.tv_sec - ts.tv_sec), 2);
}

static void io_delay_choices(struct ktest *t)
{
	char s[16];

	// The board table applies while no option chose.
	KTEST_EXPECT(t, !io_delay_apply_board("Quanta", "30A0"));
	KTEST_EXPECT(t, io_delay_apply_board("Quanta", "30B9"));
	KTEST_EXPECT_EQ(t, io_delay_type, IO_DELAY_TYPE_0XED);
	native_io_delay();
	io_delay_type = IO_DELAY_TYPE_0X80;

	static const struct {
		const char *value;
		int ret, type;
	} params[] = {
		{ "0xed", 0, IO_DELAY_TYPE_0XED }, { "none", 0, IO_DELAY_TYPE_NONE },
		{ "0x80", 0, IO_DELAY_TYPE_0X80 }, { "bogus", -EINVAL, IO_DELAY_TYPE_0X80 },
		{ "udelay", 0, IO_DELAY_TYPE_UDELAY },
	};
	for (const auto &c : params) {
		strlcpy(s, c.value, sizeof(s));
		KTEST_EXPECT_EQ(t, io_delay_param(s), c.ret);
		KTEST_EXPECT_EQ(t, io_delay_type, c.type);
		native_io_delay();
	}
	KTEST_EXPECT_EQ(t, io_delay_param(NULL), -EINVAL);
	// The option wins over the table.
	KTEST_EXPECT(t, !io_delay_apply_board("Quanta", "30B7"));
	KTEST_EXPECT_EQ(t, io_delay_type, IO_DELAY_TYPE_UDELAY);
	io_delay_type = IO_DELAY_TYPE_0X80;
}

KTEST_SUITE(cmos_clock, KTEST_CASE(cmos_clock_write_and_read), KTEST_CASE(io_delay_choices));
