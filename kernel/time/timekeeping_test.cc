// The timekeeping core on fake clocks driven by hand: accumulation per tick and after idle, NTP
// steering, leap seconds, setting the clock, switching clocks, suspend and the sleep histogram;
// and the wall clock read from the CMOS clock at start-up.
#include <norvo/ktest.h>
#include <norvo/timekeeping.h>
#include <norvo/timex.h>
#include <norvo/notifier.h>
#include <norvo/moduleparam.h>
#include <norvo/ktest_log.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include "time_fixture.h"

static struct timespec64 wall_now(void)
{
	struct timespec64 ts;

	getnstimeofday64(&ts);
	return ts;
}

static s64 wall_ns(void)
{
	struct timespec64 ts = wall_now();

	return timespec64_to_ns(&ts);
}

// 10 MHz, 32 bits: 40,000 cycles to a tick, converted without rounding loss.
static bool enter_on_fake(struct tk_fixture *f, struct fake_clock *fc)
{
	tk_fixture_enter(f);
	fake_clock_init(fc, "fake-tk", 10000000, CLOCKSOURCE_MASK(32));
	return tk_fixture_use_clock(fc) == 0;
}

static void accumulation_per_tick_and_after_idle(struct ktest *t)
{
	struct tk_fixture f;
	struct fake_clock fc;
	s64 w0, m0;

	KTEST_ASSERT(t, enter_on_fake(&f, &fc));
	struct timekeeper *tk = &tk_core.timekeeper;
	KTEST_EXPECT_EQ(t, tk->cycle_interval, 40000);
	KTEST_EXPECT_EQ(t, tk->xtime_remainder, 0);
	cycle_t last = tk->tkr_mono.cycle_last;
	w0 = wall_ns();
	m0 = ktime_get();

	// Just short of a tick: nothing to do.
	fc.cycles += 39999;
	update_wall_time();
	KTEST_EXPECT_EQ(t, tk->tkr_mono.cycle_last, last);
	KTEST_EXPECT_EQ(t, wall_ns() - w0, 3999900);

	// A thousand ticks of idle, then one update: all of it, exactly.
	fc.cycles += 1000 * 40000 - 39999;
	update_wall_time();
	KTEST_EXPECT_EQ(t, tk->tkr_mono.cycle_last, last + 1000 * 40000);
	KTEST_EXPECT_EQ(t, wall_ns() - w0, 4000000000LL);
	KTEST_EXPECT_EQ(t, ktime_get() - m0, 4000000000LL);
	KTEST_EXPECT_EQ(t, tk->ntp_error, 0);
	KTEST_EXPECT_EQ(t, tk->tkr_mono.mult, fc.cs.mult);
	// Raw time followed.
	struct timespec64 raw;
	getrawmonotonic64(&raw);
	KTEST_EXPECT_EQ(t, ktime_get_raw(), timespec64_to_ns(&raw));
	// The shadow matches the live timekeeper outside an update.
	KTEST_EXPECT_EQ(t, memcmp(&shadow_timekeeper, tk, sizeof(*tk)), 0);
	tk_fixture_leave(&f);
}

// A 3 MHz clock whose multiplier cannot be exact: the NTP steering keeps the error per tick
// bounded over many ticks, and wall time tracks the cycles within a microsecond.
static void steering_keeps_the_error_bounded(struct ktest *t)
{
	struct tk_fixture f;
	struct fake_clock fc;
	s64 w0, worst = 0;

	tk_fixture_enter(&f);
	fake_clock_init(&fc, "fake-3mhz", 3000000, CLOCKSOURCE_MASK(32));
	KTEST_ASSERT(t, tk_fixture_use_clock(&fc) == 0);
	struct timekeeper *tk = &tk_core.timekeeper;
	KTEST_EXPECT_EQ(t, tk->cycle_interval, 12000);
	KTEST_EXPECT_NE(t, tk->xtime_remainder, 0);
	w0 = wall_ns();
	for (int i = 1; i <= 2500; i++) {
		fc.cycles += 12000;
		update_wall_time();
		s64 err = (wall_ns() - w0) - (s64)i * 4000000;
		worst = max(worst, abs(err));
	}
	KTEST_EXPECT_LE(t, worst, 1000);
	KTEST_EXPECT_LE(t, abs(tk->ntp_error >> tk->ntp_error_shift), 1000);
	tk_fixture_leave(&f);
}

static int gtod_calls, gtod_was_set;

static int count_gtod(struct notifier_block *, unsigned long was_set, void *)
{
	gtod_calls++;
	gtod_was_set += was_set;
	return 0;
}

static void advance_one_second(struct fake_clock *fc)
{
	fc->cycles += 10000000;
	update_wall_time();
}

// An inserted leap second: 23:59:59 comes twice, monotonic time does not notice, TAI moves by
// one, and the publish after the tick says the clock was set.
static void leap_second_insertion(struct ktest *t)
{
	struct tk_fixture f;
	struct fake_clock fc;
	struct notifier_block nb = { .notifier_call = count_gtod };
	struct ktest_log log;
	struct timespec64 ts = { 1483228798, 0 };
	struct timex txc;
	s64 m0;

	KTEST_ASSERT(t, enter_on_fake(&f, &fc));
	KTEST_ASSERT(t, tk_settimeofday(&ts) == 0);
	memset(&txc, 0, sizeof(txc));
	txc.status = TXSTA_PLL | TXSTA_INS;
	KTEST_EXPECT_EQ(t, tk_adjtimex((txc.modes = TXMODE_STATUS | TXMODE_MAXERROR, &txc)), NTPSTATE_OK);
	s32 tai = timekeeping_get_tai_offset();
	m0 = ktime_get();
	pvclock_gtod_register_notifier(&nb);
	gtod_calls = gtod_was_set = 0;
	ktest_log_start(&log);

	advance_one_second(&fc);
	KTEST_EXPECT_EQ(t, wall_now().tv_sec, 1483228799);
	KTEST_EXPECT_EQ(t, time_state, NTPSTATE_INS);
	KTEST_EXPECT_EQ(t, gtod_was_set, 0);

	advance_one_second(&fc);
	KTEST_EXPECT_EQ(t, wall_now().tv_sec, 1483228799);
	KTEST_EXPECT_EQ(t, time_state, NTPSTATE_OOP);
	KTEST_EXPECT_EQ(t, timekeeping_get_tai_offset(), tai + 1);
	KTEST_EXPECT_EQ(t, ktime_get() - m0, 2LL * NSEC_PER_SEC);
	KTEST_EXPECT_EQ(t, gtod_was_set, 1);
	KTEST_EXPECT_EQ(t, tk_adjtimex((txc.modes = 0, &txc)), NTPSTATE_OOP);

	advance_one_second(&fc);
	KTEST_EXPECT_EQ(t, wall_now().tv_sec, 1483228800);
	KTEST_EXPECT_EQ(t, time_state, NTPSTATE_WAIT);
	// The daemon clears the request: back to normal at the next second.
	txc.status = TXSTA_PLL;
	tk_adjtimex((txc.modes = TXMODE_STATUS, &txc));
	advance_one_second(&fc);
	KTEST_EXPECT_EQ(t, time_state, NTPSTATE_OK);
	KTEST_EXPECT_EQ(t, ktime_get() - m0, 4LL * NSEC_PER_SEC);

	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "Clock: inserting leap second 23:59:60 UTC"), 1);
	pvclock_gtod_unregister_notifier(&nb);
	tk_fixture_leave(&f);
}

static void setting_the_clock(struct ktest *t)
{
	struct tk_fixture f;
	struct fake_clock fc;
	struct timespec64 before, after;
	s64 m0;

	KTEST_ASSERT(t, enter_on_fake(&f, &fc));
	static const struct timespec64 bad[] = {
		{ 9223372036LL, 0 }, { -1, 0 }, { 0, 1000000000 }, { 0, -1 },
	};
	before = wall_now();
	for (const auto &ts : bad)
		KTEST_EXPECT_EQ(t, tk_settimeofday(&ts), -EINVAL);
	after = wall_now();
	KTEST_EXPECT(t, timespec64_equal(&before, &after));

	// Setting moves wall time, not monotonic time.
	m0 = ktime_get();
	struct timespec64 ts = { 9223372035LL, 999999999 };
	KTEST_EXPECT_EQ(t, tk_settimeofday(&ts), 0);
	after = wall_now();
	KTEST_EXPECT(t, timespec64_equal(&after, &ts));
	KTEST_EXPECT_EQ(t, ktime_get(), m0);

	ts = { 1000000, 0 };
	tk_settimeofday(&ts);
	struct timespec off = { 0, 1000000000 };
	KTEST_EXPECT_EQ(t, tk_inject_offset(&off), -EINVAL);
	KTEST_EXPECT_EQ(t, wall_now().tv_sec, 1000000);
	off = { -1, 0 };
	KTEST_EXPECT_EQ(t, tk_inject_offset(&off), 0);
	KTEST_EXPECT_EQ(t, wall_now().tv_sec, 999999);
	KTEST_EXPECT_EQ(t, ktime_get(), m0);
	// Before 1970 is not a valid result.
	off = { -1000000, 0 };
	KTEST_EXPECT_EQ(t, tk_inject_offset(&off), -EINVAL);
	KTEST_EXPECT_EQ(t, wall_now().tv_sec, 999999);

	// The readers agree with each other on a stopped clock.
	struct timespec64 mono, coarse;
	ktime_get_ts64(&mono);
	KTEST_EXPECT_EQ(t, timespec64_to_ns(&mono), ktime_get());
	coarse = get_monotonic_coarse64();
	KTEST_EXPECT_EQ(t, timespec64_to_ns(&coarse), ktime_get());
	KTEST_EXPECT_EQ(t, ktime_get_real(), wall_ns());
	KTEST_EXPECT_EQ(t, ktime_mono_to_any(ktime_get(), TK_OFFS_REAL), ktime_get_real());
	KTEST_EXPECT_EQ(t, ktime_get_mono_fast_ns(), (u64)ktime_get());
	KTEST_EXPECT_EQ(t, ktime_get_raw_fast_ns(), (u64)ktime_get_raw());
	KTEST_EXPECT_EQ(t, current_kernel_time().tv_sec, 999999);
	KTEST_EXPECT_EQ(t, get_seconds(), 999999);
	KTEST_EXPECT_EQ(t, ktime_get_real_seconds(), 999999);
	tk_fixture_leave(&f);
}

// Wall and monotonic time go on from where they were, whatever the new clock's factors.
static void switching_clocks_is_continuous(struct ktest *t)
{
	struct tk_fixture f;
	struct fake_clock a, b;
	s64 w0, m0;

	KTEST_ASSERT(t, enter_on_fake(&f, &a));
	fake_clock_init(&b, "fake-1ghz", 1000000000, CLOCKSOURCE_MASK(64));
	a.cycles += 12345;
	w0 = wall_ns();
	m0 = ktime_get();
	KTEST_ASSERT(t, tk_fixture_use_clock(&b) == 0);
	KTEST_EXPECT_NE(t, a.cs.shift, b.cs.shift);
	KTEST_EXPECT_EQ(t, wall_ns(), w0);
	KTEST_EXPECT_EQ(t, ktime_get(), m0);
	b.cycles += 1000;
	KTEST_EXPECT_EQ(t, wall_ns(), w0 + 1000);
	KTEST_ASSERT(t, tk_fixture_use_clock(&a) == 0);
	KTEST_EXPECT_EQ(t, ktime_get(), m0 + 1000);
	tk_fixture_leave(&f);
}

static void suspend_with_a_nonstop_clock(struct ktest *t)
{
	struct tk_fixture f;
	struct fake_clock fc;
	s64 w0, m0, b0;

	KTEST_ASSERT(t, enter_on_fake(&f, &fc));
	fc.cs.flags |= CS_SUSPEND_NONSTOP;
	w0 = wall_ns();
	m0 = ktime_get();
	b0 = ktime_get_boottime();
	unsigned int bin7 = sleep_time_bin[7];

	KTEST_ASSERT(t, timekeeping_suspend() == 0);
	KTEST_EXPECT_EQ(t, timekeeping_suspended, 1);
	// Fast readers are frozen at the suspend.
	fake_clock_advance_ns(&fc, 100LL * NSEC_PER_SEC);
	KTEST_EXPECT_EQ(t, ktime_get_mono_fast_ns(), (u64)m0);
	timekeeping_resume();
	KTEST_EXPECT_EQ(t, timekeeping_suspended, 0);
	KTEST_EXPECT(t, timekeeping_rtc_skipresume());

	KTEST_EXPECT_EQ(t, ktime_get(), m0);
	KTEST_EXPECT_EQ(t, wall_ns(), w0 + 100LL * NSEC_PER_SEC);
	KTEST_EXPECT_EQ(t, ktime_get_boottime(), b0 + 100LL * NSEC_PER_SEC);
	// 100 s falls in bin 7: 64 to 128 s.
	KTEST_EXPECT_EQ(t, sleep_time_bin[7], bin7 + 1);
	tk_fixture_leave(&f);
}

// Sleep longer than the last bin covers is counted in the last bin; an invalid delta is refused
// with a warning.
static void sleep_histogram(struct ktest *t)
{
	struct tk_fixture f;
	struct fake_clock fc;
	char buf[256];
	struct seq_buf s;

	KTEST_ASSERT(t, enter_on_fake(&f, &fc));
	memset(sleep_time_bin, 0, sizeof(sleep_time_bin));
	static const time64_t sleeps[] = { 0, 1, 100, 1LL << 32 };
	for (time64_t secs : sleeps) {
		struct timespec64 d = { secs, 500 };
		tk_inject_sleeptime(&d);
	}
	struct timespec64 bad = { -1, 0 };
	s64 b0 = ktime_get_boottime();
	tk_inject_sleeptime(&bad);
	KTEST_EXPECT_EQ(t, ktime_get_boottime(), b0);

	KTEST_EXPECT_EQ(t, sleep_time_bin[0], 1);
	KTEST_EXPECT_EQ(t, sleep_time_bin[1], 1);
	KTEST_EXPECT_EQ(t, sleep_time_bin[7], 1);
	KTEST_EXPECT_EQ(t, sleep_time_bin[31], 1);

	seq_buf_init(&s, buf, sizeof(buf));
	tk_debug_show_sleep_time(&s);
	seq_buf_putc(&s, 0);
	KTEST_EXPECT_STREQ(t, buf,
			   "      time (secs)        count\n"
			   "------------------------------\n"
			   "         0 - 1             1\n"
			   "         1 - 2             1\n"
			   "        64 - 128           1\n"
			   "1073741824 - 2147483648    1\n");
	tk_fixture_leave(&f);
}

// The runner may pass the host's clock at boot ("ktest_host_epoch=", seconds since 1970): the
// wall clock read from the CMOS clock at start-up must be within a few seconds of it.
static unsigned long ktest_host_epoch;
core_param(ktest_host_epoch, ktest_host_epoch, ulong, 0444);

static void wall_clock_from_cmos(struct ktest *t)
{
	struct timespec64 boot;
	struct tm tm;

	getboottime64(&boot);
	time_to_tm(boot.tv_sec, 0, &tm);
	KTEST_EXPECT(t, persistent_clock_exists);
	KTEST_EXPECT_GE(t, tm.tm_year + 1900, 2024);
	KTEST_EXPECT_LT(t, tm.tm_year + 1900, 2100);
	if (ktest_host_epoch) {
		KTEST_EXPECT_GE(t, boot.tv_sec, (s64)ktest_host_epoch - 2);
		KTEST_EXPECT_LE(t, boot.tv_sec, (s64)ktest_host_epoch + 20);
		printk(KERN_INFO "ktest: wall clock at boot %lld, host %lu\n", boot.tv_sec,
		       ktest_host_epoch);
	}
}

KTEST_SUITE(timekeeping, KTEST_CASE(accumulation_per_tick_and_after_idle),
	    KTEST_CASE(steering_keeps_the_error_bounded), KTEST_CASE(leap_second_insertion),
	    KTEST_CASE(setting_the_clock), KTEST_CASE(switching_clocks_is_continuous),
	    KTEST_CASE(suspend_with_a_nonstop_clock), KTEST_CASE(sleep_histogram),
	    KTEST_CASE(wall_clock_from_cmos));
