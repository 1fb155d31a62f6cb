// Calendar conversions: month lengths and days of the year around leap rules, validation of
// every field's range, seconds since 1970 both ways over the whole span a clock can hold, and the
// rounding of nanosecond times up to the next second.
#include <norvo/ktest.h>
#include <norvo/rtc.h>
#include <norvo/errno.h>

// Checks the calendar helpers against tables of known dates, then against each other over a long
// run of days. Rows are written with full years and months from 1, and tm_of turns them into the
// kernel's form. Expectations are reported through t, and the cases share no state, so their order
// does not matter.
static struct rtc_time tm_of(int year, int mon, int mday, int hour, int min, int sec)
{
	struct rtc_time tm = {};

	// Nothing is range-checked here, so bad dates reach the validator intact: month 13 becomes
	// tm_mon 12 and month 0 becomes -1.
	tm.tm_year = year - 1900;
	tm.tm_mon = mon - 1;
	tm.tm_mday = mday;
	tm.tm_hour = hour;
	tm.tm_min = min;
	tm.tm_sec = sec;
	return tm;
}

static void month_and_year_days(struct ktest *t)
{
	// Months count from 0 but years are full, so { 1, 2100, 28 } is February 2100: divisible by
	// 100 but not by 400, hence no leap day.
	static const struct {
		unsigned int month, year;
		int days;
	} months[] = {
		{ 1, 2100, 28 }, { 1, 2000, 29 }, { 1, 2016, 29 }, { 1, 1900, 28 },
		{ 1, 2019, 28 }, { 0, 2019, 31 }, { 3, 2019, 30 }, { 11, 2019, 31 },
	};
	// Days go in from 1 and come out from 0: 1 March 2000 is 31 + 29 = 60, and 59 in 2100.
	static const struct {
		unsigned int day, month, year;
		int yday;
	} ydays[] = {
		{ 1, 0, 1970, 0 },   { 1, 0, 2000, 0 },	    { 1, 0, 2100, 0 },	{ 31, 11, 2016, 365 },
		{ 31, 11, 2015, 364 }, { 1, 2, 2000, 60 }, { 1, 2, 2100, 59 }, { 29, 1, 2000, 59 },
	};

	for (const auto &c : months)
		KTEST_EXPECT_EQ(t, rtc_month_days(c.month, c.year), c.days);
	for (const auto &c : ydays)
		KTEST_EXPECT_EQ(t, rtc_year_days(c.day, c.month, c.year), c.yday);
}

static void validation(struct ktest *t)
{
	// 1969-12-31 has each field within its own range and is refused only for lying before 1970.
	static const struct {
		struct rtc_time tm;
		int want;
	} cases[] = {
		{ tm_of(1970, 1, 1, 0, 0, 0), 0 },
		{ tm_of(2000, 2, 29, 23, 59, 59), 0 },
		{ tm_of(2069, 12, 31, 23, 59, 59), 0 },
		{ tm_of(1900, 2, 29, 0, 0, 0), -EINVAL },
		{ tm_of(2100, 2, 29, 0, 0, 0), -EINVAL },
		{ tm_of(1969, 12, 31, 23, 59, 59), -EINVAL },
		{ tm_of(2015, 4, 31, 0, 0, 0), -EINVAL },
		{ tm_of(2015, 1, 0, 0, 0, 0), -EINVAL },
		{ tm_of(2015, 1, 1, 0, 60, 0), -EINVAL },
		{ tm_of(2015, 1, 1, 0, 0, 60), -EINVAL },
		{ tm_of(2015, 1, 1, 24, 0, 0), -EINVAL },
		{ tm_of(2015, 1, 1, -1, 0, 0), -EINVAL },
		{ tm_of(2015, 1, 1, 0, -1, 0), -EINVAL },
		{ tm_of(2015, 1, 1, 0, 0, -1), -EINVAL },
		{ tm_of(2015, 13, 1, 0, 0, 0), -EINVAL },
		{ tm_of(2015, 0, 1, 0, 0, 0), -EINVAL },
	};

	for (const auto &c : cases) {
		struct rtc_time tm = c.tm;

		KTEST_EXPECT_EQ(t, rtc_valid_tm(&tm), c.want);
	}
}

static void seconds_both_ways(struct ktest *t)
{
	// Here yday counts from 1, unlike the result of rtc_year_days, and wday counts from Sunday as
	// 0. Rows after 2147483647 no longer fit a signed 32-bit count.
	static const struct {
		time64_t secs;
		int year, mon, mday, hour, min, sec, wday, yday;
	} cases[] = {
		{ 0, 1970, 1, 1, 0, 0, 0, 4, 1 },
		{ 951782400, 2000, 2, 29, 0, 0, 0, 2, 60 },
		{ 946684799, 1999, 12, 31, 23, 59, 59, 5, 365 },
		{ 978307199, 2000, 12, 31, 23, 59, 59, 0, 366 },
		{ 1450137600, 2015, 12, 15, 0, 0, 0, 2, 349 },
		{ 2147483647, 2038, 1, 19, 3, 14, 7, 2, 19 },
		{ 3155759999LL, 2069, 12, 31, 23, 59, 59, 2, 365 },
		{ 4107542400LL, 2100, 3, 1, 0, 0, 0, 1, 60 },
	};

	for (const auto &c : cases) {
		struct rtc_time tm;
		struct rtc_time want = tm_of(c.year, c.mon, c.mday, c.hour, c.min, c.sec);

		rtc_time64_to_tm(c.secs, &tm);
		KTEST_EXPECT_EQ(t, tm.tm_year, want.tm_year);
		KTEST_EXPECT_EQ(t, tm.tm_mon, want.tm_mon);
		KTEST_EXPECT_EQ(t, tm.tm_mday, want.tm_mday);
		KTEST_EXPECT_EQ(t, tm.tm_hour, want.tm_hour);
		KTEST_EXPECT_EQ(t, tm.tm_min, want.tm_min);
		KTEST_EXPECT_EQ(t, tm.tm_sec, want.tm_sec);
		KTEST_EXPECT_EQ(t, tm.tm_wday, c.wday);
		KTEST_EXPECT_EQ(t, tm.tm_yday, c.yday);
		KTEST_EXPECT_EQ(t, tm.tm_isdst, 0);
		KTEST_EXPECT_EQ(t, rtc_valid_tm(&tm), 0);
		KTEST_EXPECT_EQ(t, rtc_tm_to_time64(&tm), c.secs);
	}
}

// Every day of 1970 to 2105 goes out and back unchanged, and consecutive days are consecutive.
static void every_day_round_trips(struct ktest *t)
{
	struct rtc_time prev = {};
	// Failures are counted and reported once at the end, not once per day.
	int bad = 0;

	// The last day tested is 49709, which is 2106-02-06; the end of that day, 49710 * 86400 =
	// 4294944000, still fits 32 unsigned bits.
	for (time64_t day = 0; day < 49710; day++) {
		struct rtc_time tm;

		// 43210 is 12 * 3600 + 10, so each day must read 12:00:10.
		rtc_time64_to_tm(day * 86400 + 43210, &tm);
		if (rtc_valid_tm(&tm) || rtc_tm_to_time64(&tm) != day * 86400 + 43210 ||
		    tm.tm_hour != 12 || tm.tm_min != 0 || tm.tm_sec != 10)
			bad++;
		// Day 0 has no predecessor. Later days must add one to tm_mday or restart at 1 after the
		// previous month's last day, as 1 March 2000 does after the 29th.
		if (day && tm.tm_mday != prev.tm_mday + 1 &&
		    !(tm.tm_mday == 1 && prev.tm_mday == rtc_month_days(prev.tm_mon,
									  prev.tm_year + 1900)))
			bad++;
		prev = tm;
	}
	KTEST_EXPECT_EQ(t, bad, 0);
}

static void ktime_rounding_and_limits(struct ktest *t)
{
	struct rtc_time tm = rtc_ktime_to_tm(ktime_set(1, 1));

	KTEST_EXPECT_EQ(t, tm.tm_sec, 2);
	tm = rtc_ktime_to_tm(ktime_set(1, 0));
	KTEST_EXPECT_EQ(t, tm.tm_sec, 1);
	// Rounding up gives 60 seconds, which must carry into the minute.
	tm = rtc_ktime_to_tm(ktime_set(59, 999999999));
	KTEST_EXPECT_EQ(t, tm.tm_min, 1);
	KTEST_EXPECT_EQ(t, tm.tm_sec, 0);

	tm = tm_of(2015, 12, 15, 0, 0, 0);
	KTEST_EXPECT_EQ(t, rtc_tm_to_ktime(tm), ktime_set(1450137600, 0));
	// 2262-04-11 23:47:16 is the last second whose nanoseconds fit 63 bits.
	tm = tm_of(2262, 4, 11, 23, 47, 15);
	KTEST_EXPECT_EQ(t, rtc_tm_to_ktime(tm), ktime_set(9223372035LL, 0));
	// This is second 9223372036, where the result already saturates to KTIME_MAX although its
	// nanoseconds alone would fit.
	tm = tm_of(2262, 4, 11, 23, 47, 16);
	KTEST_EXPECT_EQ(t, rtc_tm_to_ktime(tm), KTIME_MAX);
	tm = tm_of(2300, 1, 1, 0, 0, 0);
	KTEST_EXPECT_EQ(t, rtc_tm_to_ktime(tm), KTIME_MAX);
}

KTEST_SUITE(rtc_lib, KTEST_CASE(month_and_year_days), KTEST_CASE(validation),
	    KTEST_CASE(seconds_both_ways), KTEST_CASE(every_day_round_trips),
	    KTEST_CASE(ktime_rounding_and_limits));
