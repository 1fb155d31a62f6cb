// Time conversions on tables: ticks and time units, timespec normalisation, calendar dates in both
// directions, the device time counter, and the time-of-day setter with the time zone.
#include <norvo/ktest.h>
#include <norvo/time.h>
#include <norvo/jiffies.h>
#include <norvo/timecounter.h>
#include <norvo/timekeeping.h>
#include <norvo/errno.h>
#include "time_fixture.h"

// Compares conversions with exact results row by row, then drives two stateful pieces step by
// step. The expected numbers are tied to a 4 ms tick (250 per second), a 10 ms user tick and a
// 32-bit long, so another configuration needs other tables. Rows within a conversion table are
// independent of each other. The time counter and settimeofday cases are ordered: steps build on
// the state left by earlier ones, and the latter works on the global clock and zone between
// fixture enter and leave.
static void tick_conversions(struct ktest *t)
{
	// Milliseconds round up: 5 ms takes 2 ticks. The largest input still computed is 0x7fffffff,
	// (0x7fffffff + 3) / 4 = 0x20000000; from 0x80000000, negative as an int, the result is pinned
	// to 0x3ffffffe.
	static const struct {
		unsigned int m;
		unsigned long want;
	} ms[] = {
		{ 0, 0 }, { 1, 1 }, { 4, 1 }, { 5, 2 }, { 1000, 250 },
		{ 0x7fffffff, 0x20000000 }, { 0x80000000, 0x3ffffffe }, { 0xffffffff, 0x3ffffffe },
	};
	// The last two rows straddle the saturation point. 0x3ffffffe ticks of 4000 us, kept to 32
	// bits, come to 4294959296; that input still converts, rounded up, and one more saturates.
	static const struct {
		unsigned int u;
		unsigned long want;
	} us[] = {
		{ 0, 0 }, { 1, 1 }, { 4000, 1 }, { 4001, 2 }, { 4294959296u, 1073740 },
		{ 4294959297u, 0x3ffffffe },
	};
	// User ticks round down: 3 ticks are 12 ms, which holds one whole 10 ms unit.
	static const struct {
		unsigned long j;
		unsigned int msecs, usecs;
		long clock_t;
	} js[] = {
		{ 0, 0, 0, 0 },
		{ 1, 4, 4000, 0 },
		{ 3, 12, 12000, 1 },
		{ 5, 20, 20000, 2 },
		{ 250, 1000, 1000000, 100 },
		// Milliseconds and microseconds are 32-bit products; user ticks are not.
		{ 0x40000000, 0, 0, 429496729 },
		{ 0xffffffff, 0xfffffffc, 0xfffff060, 1717986918 },
	};

	for (const auto &c : ms)
		KTEST_EXPECT_EQ(t, msecs_to_jiffies(c.m), c.want);
	for (const auto &c : us)
		KTEST_EXPECT_EQ(t, usecs_to_jiffies(c.u), c.want);
	for (const auto &c : js) {
		KTEST_EXPECT_EQ(t, jiffies_to_msecs(c.j), c.msecs);
		KTEST_EXPECT_EQ(t, jiffies_to_usecs(c.j), c.usecs);
		KTEST_EXPECT_EQ(t, jiffies_to_clock_t(c.j), c.clock_t);
	}

	// Nanoseconds round down, unlike the milliseconds and microseconds above: one short of 4000000
	// is still 0 ticks.
	KTEST_EXPECT_EQ(t, nsecs_to_jiffies64(3999999), 0);
	KTEST_EXPECT_EQ(t, nsecs_to_jiffies64(4000000), 1);
	KTEST_EXPECT_EQ(t, nsecs_to_jiffies64(1000000000000000000ULL), 250000000000ULL);
	// The 32-bit form keeps the low word only.
	KTEST_EXPECT_EQ(t, nsecs_to_jiffies((4000000ULL << 32) + 8000000), 2);
	KTEST_EXPECT_EQ(t, jiffies_64_to_clock_t(250000000000ULL), 100000000000ULL);
	KTEST_EXPECT_EQ(t, nsec_to_clock_t(9999999), 0);
	KTEST_EXPECT_EQ(t, nsec_to_clock_t(10000000), 1);

	// One user tick is 2.5 ticks, cut to 2.
	KTEST_EXPECT_EQ(t, clock_t_to_jiffies(1), 2);
	KTEST_EXPECT_EQ(t, clock_t_to_jiffies(100), 250);
	KTEST_EXPECT_EQ(t, clock_t_to_jiffies(1717986899), 4294967247ul);
	// Saturates although 1717986900 * 2.5 = 4294967250 would still fit: the limit matches
	// 4294967295 / 250 = 17179869, cut first and then multiplied by 100.
	KTEST_EXPECT_EQ(t, clock_t_to_jiffies(1717986900), 0xfffffffful);
}

static void timespec_and_timeval_to_ticks(struct ktest *t)
{
	// Any started tick counts as a whole one, so 1 ns gives 1 and 1.999999999 s gives 500. The
	// saturated value is 4294967 * 250 = 1073741750.
	static const struct {
		long sec, nsec;
		unsigned long want;
	} cases[] = {
		{ 0, 0, 0 },
		{ 0, 1, 1 },
		{ 1, 0, 250 },
		{ 0, 4000000, 1 },
		{ 0, 4000001, 2 },
		{ 1, 999999999, 500 },
		{ 4294966, 0, 1073741500 },
		// From MAX_SEC_IN_JIFFIES on, and for negative seconds (huge as unsigned): saturated.
		{ 4294967, 0, 1073741750 },
		{ -1, 0, 1073741750 },
	};
	struct timespec ts;
	struct timeval tv;

	for (const auto &c : cases) {
		ts.tv_sec = c.sec;
		ts.tv_nsec = c.nsec;
		KTEST_EXPECT_EQ(t, timespec_to_jiffies(&ts), c.want);
	}
	tv.tv_sec = 2;
	tv.tv_usec = 500000;
	KTEST_EXPECT_EQ(t, timeval_to_jiffies(&tv), 625);
	tv.tv_sec = 0;
	tv.tv_usec = 1;
	KTEST_EXPECT_EQ(t, timeval_to_jiffies(&tv), 1);

	jiffies_to_timespec(1, &ts);
	KTEST_EXPECT_EQ(t, ts.tv_sec, 0);
	KTEST_EXPECT_EQ(t, ts.tv_nsec, 4000000);
	// 4294967295 ticks are 17179869 whole seconds and 45 ticks, and 45 * 4 ms = 180 ms.
	jiffies_to_timespec(0xffffffff, &ts);
	KTEST_EXPECT_EQ(t, ts.tv_sec, 17179869);
	KTEST_EXPECT_EQ(t, ts.tv_nsec, 180000000);
	jiffies_to_timeval(251, &tv);
	KTEST_EXPECT_EQ(t, tv.tv_sec, 1);
	KTEST_EXPECT_EQ(t, tv.tv_usec, 4000);
}

static void nanoseconds_to_timespec(struct ktest *t)
{
	// Seconds round toward minus infinity so that the nanoseconds stay within 0 to 999999999: -1
	// ns is second -1 plus 999999999.
	static const struct {
		s64 ns;
		time64_t sec;
		long nsec;
	} cases[] = {
		{ 0, 0, 0 },
		{ 1, 0, 1 },
		{ -1, -1, 999999999 },
		{ 1000000000, 1, 0 },
		{ -1000000000, -1, 0 },
		{ -1000000001, -2, 999999999 },
		{ 1234567890123LL, 1234, 567890123 },
		{ S64_MAX, 9223372036LL, 854775807 },
	};

	for (const auto &c : cases) {
		struct timespec64 ts = ns_to_timespec64(c.ns);
		struct timeval tv = ns_to_timeval(c.ns);

		KTEST_EXPECT_EQ(t, ts.tv_sec, c.sec);
		KTEST_EXPECT_EQ(t, ts.tv_nsec, c.nsec);
		// time_t is narrower than time64_t here, so the S64_MAX row expects the seconds cut to
		// their low word.
		KTEST_EXPECT_EQ(t, tv.tv_sec, (time_t)c.sec);
		KTEST_EXPECT_EQ(t, tv.tv_usec, c.nsec / 1000);
	}
}

static void normalising_and_saturating(struct ktest *t)
{
	static const struct {
		time64_t sec;
		s64 nsec;
		time64_t want_sec;
		long want_nsec;
	} norm[] = {
		{ 1, 2500000000LL, 3, 500000000 },
		{ 0, -1, -1, 999999999 },
		{ 5, -3000000000LL, 2, 0 },
		{ 7, 999999999, 7, 999999999 },
		{ 0, -9000000000000000000LL, -9000000000LL, 0 },
	};
	struct timespec64 ts64;
	struct timespec a, b, r;

	for (const auto &c : norm) {
		set_normalized_timespec64(&ts64, c.sec, c.nsec);
		KTEST_EXPECT_EQ(t, ts64.tv_sec, c.want_sec);
		KTEST_EXPECT_EQ(t, ts64.tv_nsec, c.want_nsec);
	}

	a = { 1, 600000000 };
	b = { 2, 500000000 };
	r = timespec_add_safe(a, b);
	KTEST_EXPECT_EQ(t, r.tv_sec, 4);
	KTEST_EXPECT_EQ(t, r.tv_nsec, 100000000);
	a = { 0x7ffffff0, 5 };
	b = { 0x20, 0 };
	r = timespec_add_safe(a, b);
	KTEST_EXPECT_EQ(t, r.tv_sec, TIME_T_MAX);
	// The carry of the nanoseconds is what overflows here.
	a = { 0x7fffffff, 999999999 };
	b = { 0, 1 };
	r = timespec_add_safe(a, b);
	KTEST_EXPECT_EQ(t, r.tv_sec, TIME_T_MAX);

	// A granularity up to one tick, 4000000 ns, leaves the value alone; 4000001 is the first that
	// cuts, to 30 * 4000001 = 120000030.
	static const struct {
		unsigned gran;
		long want;
	} trunc[] = {
		{ 1, 123456789 }, { 1000, 123456789 }, { 4000000, 123456789 },
		{ 10000000, 120000000 }, { 1000000000, 0 }, { 4000001, 123456789 - 123456789 % 4000001 },
	};
	for (const auto &c : trunc) {
		r = timespec_trunc({ 5, 123456789 }, c.gran);
		KTEST_EXPECT_EQ(t, r.tv_sec, 5);
		KTEST_EXPECT_EQ(t, r.tv_nsec, c.want);
	}
}

static void calendar_to_seconds(struct ktest *t)
{
	// Months count from 1 and years are full, unlike the struct tm fields in the next case. A
	// result of -1 is a real time, the second before the epoch, not an error.
	static const struct {
		unsigned int y, mon, d, h, min, s;
		time64_t want;
	} cases[] = {
		{ 1970, 1, 1, 0, 0, 0, 0 },
		{ 2000, 3, 1, 0, 0, 0, 951868800 },
		{ 2000, 2, 29, 12, 0, 0, 951825600 },
		{ 1969, 12, 31, 23, 59, 59, -1 },
		{ 1900, 1, 1, 0, 0, 0, -2208988800LL },
		{ 2038, 1, 19, 3, 14, 8, 2147483648LL },
		{ 2100, 3, 1, 0, 0, 0, 4107542400LL },
		{ 2106, 2, 7, 6, 28, 16, 4294967296LL },
		// A leap second's 60 is the next day's first second.
		{ 2016, 12, 31, 23, 59, 60, 1483228800 },
	};

	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, mktime64(c.y, c.mon, c.d, c.h, c.min, c.s), c.want);
}

static void seconds_to_calendar(struct ktest *t)
{
	// Years count from 1900, months and year days from 0, week days from Sunday. Day 59 is 29
	// February in 2000 but 1 March in 2100, which is not a leap year.
	static const struct {
		time64_t secs;
		int offset;
		long year;
		int mon, mday, hour, min, sec, wday, yday;
	} cases[] = {
		{ -1, 0, 69, 11, 31, 23, 59, 59, 3, 364 },
		{ 0, 0, 70, 0, 1, 0, 0, 0, 4, 0 },
		{ 0, -3600, 69, 11, 31, 23, 0, 0, 3, 364 },
		{ 86399, 1, 70, 0, 2, 0, 0, 0, 5, 1 },
		{ 951825600, 0, 100, 1, 29, 12, 0, 0, 2, 59 },
		{ -2208988800LL, 0, 0, 0, 1, 0, 0, 0, 1, 0 },
		{ 4107542400LL, 0, 200, 2, 1, 0, 0, 0, 1, 59 },
		{ 1483228799, 0, 116, 11, 31, 23, 59, 59, 6, 365 },
		{ 253402300799LL, 0, 8099, 11, 31, 23, 59, 59, 5, 364 },
		{ -62135596800LL, 0, -1899, 0, 1, 0, 0, 0, 1, 0 },
	};
	struct tm tm;

	for (const auto &c : cases) {
		// The offset is added to the second of the day before the date is worked out: 86399 + 1
		// fills the day and carries into 2 January, while 0 - 3600 borrows a day and gives 23:00.
		time_to_tm(c.secs, c.offset, &tm);
		KTEST_EXPECT_EQ(t, tm.tm_year, c.year);
		KTEST_EXPECT_EQ(t, tm.tm_mon, c.mon);
		KTEST_EXPECT_EQ(t, tm.tm_mday, c.mday);
		KTEST_EXPECT_EQ(t, tm.tm_hour, c.hour);
		KTEST_EXPECT_EQ(t, tm.tm_min, c.min);
		KTEST_EXPECT_EQ(t, tm.tm_sec, c.sec);
		KTEST_EXPECT_EQ(t, tm.tm_wday, c.wday);
		KTEST_EXPECT_EQ(t, tm.tm_yday, c.yday);
	}
}

// The cyclecounter is embedded so that its read callback can find the settable count beside it.
// The timecounter keeps a pointer to cc, so this object must outlive it.
struct test_counter {
	struct cyclecounter cc;
	u64 now;
};

static cycle_t test_counter_read(const struct cyclecounter *cc)
{
	return container_of(cc, struct test_counter, cc)->now;
}

// A 16-bit counter of 1.5 ns per cycle: the half nanoseconds carry from read to read.
static void time_counter_accumulates_and_converts(struct ktest *t)
{
	struct test_counter c = { .cc = { .read = test_counter_read, .mask = 0xffff, .mult = 3, .shift = 1 },
				  .now = 100 };
	struct timecounter tc;

	// Init reads the counter, so now must already hold the starting count, 100.
	timecounter_init(&tc, &c.cc, 1000);
	KTEST_EXPECT_EQ(t, tc.mask, 1);
	// 3 cycles * 3 = 9 half nanoseconds: 4 ns are added and 1 half stays in frac.
	c.now = 103;
	KTEST_EXPECT_EQ(t, timecounter_read(&tc), 1004);
	KTEST_EXPECT_EQ(t, tc.frac, 1);
	// 1 cycle * 3 plus the carried half makes 4 halves, so 2 ns are added and frac is empty again.
	c.now = 104;
	KTEST_EXPECT_EQ(t, timecounter_read(&tc), 1006);
	KTEST_EXPECT_EQ(t, tc.frac, 0);
	// Across the wrap of the counter.
	c.now = 0xfff0;
	timecounter_read(&tc);
	u64 at = tc.nsec;
	c.now = 0x10;
	// (0x10 - 0xfff0) & 0xffff = 32 cycles, and 32 * 3 / 2 = 48 ns; the mask is what makes the
	// wrapped difference come out right.
	KTEST_EXPECT_EQ(t, timecounter_read(&tc), at + 48);

	// Stamps of the device: two cycles ahead, four behind (more than half the range ahead).
	c.now = 0x11;
	// One more cycle leaves a half in frac, so both conversions below have to account for it.
	timecounter_read(&tc);
	KTEST_EXPECT_EQ(t, tc.frac, 1);
	KTEST_EXPECT_EQ(t, timecounter_cyc2time(&tc, 0x13), tc.nsec + ((2 * 3 + 1) >> 1));
	// The masked difference 0xfffc exceeds 0x7fff, so the stamp counts as 4 cycles back: (12 - 1)
	// >> 1 = 5 ns are subtracted.
	KTEST_EXPECT_EQ(t, timecounter_cyc2time(&tc, 0x0d), tc.nsec - ((4 * 3 - 1) >> 1));
	// Converting a stamp works on a copy of the fraction and must not move the read point.
	KTEST_EXPECT_EQ(t, tc.cycle_last, 0x11);
}

// The zone cases share one case: only the first zone ever set may shift the clock, so their
// order matters.
static void settimeofday_zone_and_time(struct ktest *t)
{
	struct tk_fixture f;
	struct fake_clock fc;
	struct timespec64 before, after;
	struct timespec ts;
	struct timezone tz;

	tk_fixture_enter(&f);
	fake_clock_init(&fc, "fake-tz", 10000000, CLOCKSOURCE_MASK(32));
	KTEST_ASSERT(t, tk_fixture_use_clock(&fc) == 0);

	static const struct {
		long sec, nsec;
	} bad_times[] = { { -1, 0 }, { 0, 1000000000 }, { 0, -1 } };
	for (const auto &c : bad_times) {
		ts.tv_sec = c.sec;
		ts.tv_nsec = c.nsec;
		KTEST_EXPECT_EQ(t, do_sys_settimeofday(&ts, NULL), -EINVAL);
	}

	// A zone whose seconds would not fit 32 bits is no zone: refused before anything changes
	// (and before it could count as the first zone).
	static const int bad_zones[] = { INT_MAX / 60 + 1, INT_MIN / 60 - 1, INT_MAX, INT_MIN };
	getnstimeofday64(&before);
	// 35791395 * 60 = 2147483700 is just past INT_MAX; the negative neighbour mirrors it.
	for (int w : bad_zones) {
		tz = { w, 0 };
		KTEST_EXPECT_EQ(t, do_sys_settimeofday(NULL, &tz), -EINVAL);
		KTEST_EXPECT_EQ(t, sys_tz.tz_minuteswest, f.sys_tz.tz_minuteswest);
	}
	getnstimeofday64(&after);
	// Exact equality needs a clock source that does not advance between the two reads.
	KTEST_EXPECT(t, timespec64_equal(&before, &after));
	KTEST_EXPECT_EQ(t, persistent_clock_is_local, 0);

	// The first zone without a time: the battery clock kept local time, one hour west of
	// UTC here, so the wall clock moves back an hour.
	tz = { -60, 0 };
	getnstimeofday64(&before);
	KTEST_EXPECT_EQ(t, do_sys_settimeofday(NULL, &tz), 0);
	getnstimeofday64(&after);
	KTEST_EXPECT_EQ(t, after.tv_sec - before.tv_sec, -3600);
	KTEST_EXPECT_EQ(t, after.tv_nsec, before.tv_nsec);
	KTEST_EXPECT_EQ(t, persistent_clock_is_local, 1);
	KTEST_EXPECT_EQ(t, sys_tz.tz_minuteswest, -60);

	// Only once.
	tz = { -60, 1 };
	KTEST_EXPECT_EQ(t, do_sys_settimeofday(NULL, &tz), 0);
	getnstimeofday64(&before);
	// Here after still holds the time following the first shift, so equality proves that the
	// second zone moved nothing.
	KTEST_EXPECT(t, timespec64_equal(&before, &after));
	KTEST_EXPECT_EQ(t, sys_tz.tz_dsttime, 1);

	// A real zone at the edge and a time together.
	tz = { 14 * 60, 0 };
	ts = { 1000000000, 5 };
	// With a time given, the clock takes exactly that time; the 840 minutes of the zone are not
	// applied to it.
	KTEST_EXPECT_EQ(t, do_sys_settimeofday(&ts, &tz), 0);
	getnstimeofday64(&after);
	KTEST_EXPECT_EQ(t, after.tv_sec, 1000000000);
	KTEST_EXPECT_EQ(t, after.tv_nsec, 5);

	tk_fixture_leave(&f);
}

// The cases are static, so a new one runs only once it is listed here.
KTEST_SUITE(time_conversions, KTEST_CASE(tick_conversions),
	    KTEST_CASE(timespec_and_timeval_to_ticks), KTEST_CASE(nanoseconds_to_timespec),
	    KTEST_CASE(normalising_and_saturating), KTEST_CASE(calendar_to_seconds),
	    KTEST_CASE(seconds_to_calendar), KTEST_CASE(time_counter_accumulates_and_converts),
	    KTEST_CASE(settimeofday_zone_and_time));
