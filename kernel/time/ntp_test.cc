// The NTP discipline through do_adjtimex: validation, the read-back record, offsets and their
// clamping, status changes, frequency and time-constant limits, the TAI offset, the adjtime slew,
// and the per-second bookkeeping. Timekeeping runs on a stopped fake clock inside the fixture.
#include <norvo/ktest.h>
#include <norvo/timex.h>
#include <norvo/timekeeping.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include "time_fixture.h"

struct ntp_fixture {
	struct tk_fixture tk;
	struct fake_clock fc;
};

static bool ntp_enter(struct ntp_fixture *f)
{
	tk_fixture_enter(&f->tk);
	fake_clock_init(&f->fc, "fake-ntp", 10000000, CLOCKSOURCE_MASK(32));
	// The switch resets the loop, as every clock change does.
	return tk_fixture_use_clock(&f->fc) == 0;
}

static int adjtimex_call(struct timex *txc, unsigned int modes)
{
	txc->modes = modes;
	return tk_adjtimex(txc);
}

static void validation(struct ktest *t)
{
	struct ntp_fixture f;
	struct timex txc;

	KTEST_ASSERT(t, ntp_enter(&f));
	static const struct {
		unsigned int modes;
		long tick;
		int want;
	} cases[] = {
		{ TXMODE_ADJTIME, 0, -EINVAL },
		{ TXMODE_ADJTIME | TXMODE_NANO, 0, -EINVAL },
		{ TXMODE_TICK, 8999, -EINVAL },
		{ TXMODE_TICK, 9000, NTPSTATE_ERROR },
		{ TXMODE_TICK, 11000, NTPSTATE_ERROR },
		{ TXMODE_TICK, 11001, -EINVAL },
		{ 0, 0, NTPSTATE_ERROR },
	};
	for (const auto &c : cases) {
		memset(&txc, 0, sizeof(txc));
		txc.tick = c.tick;
		KTEST_EXPECT_EQ(t, adjtimex_call(&txc, c.modes), c.want);
	}
	// The accepted 11,000 us tick is in force.
	KTEST_EXPECT_EQ(t, tick_usec, 11000);
	memset(&txc, 0, sizeof(txc));
	txc.tick = 9000;
	adjtimex_call(&txc, TXMODE_TICK);
	KTEST_EXPECT_EQ(t, tick_nsec, 3600000);
	tk_fixture_leave(&f.tk);
}

// A plain read: the state (unsynchronised), the constants, and the time in microseconds; the
// reserved words come back as they went in.
static void read_only(struct ktest *t)
{
	struct ntp_fixture f;
	struct timespec64 now;
	struct timex txc;

	KTEST_ASSERT(t, ntp_enter(&f));
	memset(&txc, 0x5a, sizeof(txc));
	KTEST_EXPECT_EQ(t, adjtimex_call(&txc, 0), NTPSTATE_ERROR);
	getnstimeofday64(&now);
	KTEST_EXPECT_EQ(t, txc.status, TXSTA_UNSYNC);
	KTEST_EXPECT_EQ(t, txc.precision, 1);
	KTEST_EXPECT_EQ(t, txc.tolerance, 32768000);
	KTEST_EXPECT_EQ(t, txc.tick, 10000);
	KTEST_EXPECT_EQ(t, txc.maxerror, 16000000);
	KTEST_EXPECT_EQ(t, txc.esterror, 16000000);
	KTEST_EXPECT_EQ(t, txc.constant, 2);
	KTEST_EXPECT_EQ(t, txc.freq, 0);
	KTEST_EXPECT_EQ(t, txc.offset, 0);
	KTEST_EXPECT_EQ(t, txc.ppsfreq | txc.jitter | txc.shift | txc.stabil | txc.jitcnt |
				   txc.calcnt | txc.errcnt | txc.stbcnt, 0);
	KTEST_EXPECT_EQ(t, txc.time.tv_sec, (time_t)now.tv_sec);
	KTEST_EXPECT_EQ(t, txc.time.tv_usec, now.tv_nsec / 1000);
	KTEST_EXPECT_EQ(t, txc.reserved[0], 0x5a5a5a5a);
	KTEST_EXPECT_EQ(t, txc.reserved[10], 0x5a5a5a5a);
	tk_fixture_leave(&f.tk);
}

static void offsets_are_clamped(struct ktest *t)
{
	struct ntp_fixture f;
	struct timex txc;

	static const struct {
		long offset;
		s64 want_ns;
		long want_us;
	} cases[] = {
		{ 100, 100000, 100 },
		{ 600000, 500000000, 500000 },
		{ -600000, -500000000, -500000 },
		// In nanoseconds these exceed 32 bits: still clamped on the right side.
		{ 3000000, 500000000, 500000 },
		{ 2147484, 500000000, 500000 },
		{ -3000000, -500000000, -500000 },
	};

	KTEST_ASSERT(t, ntp_enter(&f));
	memset(&txc, 0, sizeof(txc));
	txc.status = TXSTA_PLL;
	adjtimex_call(&txc, TXMODE_STATUS);
	for (const auto &c : cases) {
		memset(&txc, 0, sizeof(txc));
		txc.offset = c.offset;
		adjtimex_call(&txc, TXMODE_OFFSET);
		KTEST_EXPECT_EQ(t, time_offset, div_s64(c.want_ns << 32, 250));
		KTEST_EXPECT_EQ(t, txc.offset, c.want_us);
	}
	// Without the PLL an offset is ignored.
	memset(&txc, 0, sizeof(txc));
	adjtimex_call(&txc, TXMODE_STATUS);
	txc.offset = 100;
	adjtimex_call(&txc, TXMODE_OFFSET);
	KTEST_EXPECT_EQ(t, time_offset, div_s64(-500000000LL << 32, 250));
	tk_fixture_leave(&f.tk);
}

// A step must be a valid offset before it is scaled.
static void set_offset(struct ktest *t)
{
	struct ntp_fixture f;
	struct timespec64 before, after;
	struct timex txc;

	static const struct {
		unsigned int modes;
		long usec;
	} bad[] = {
		{ TXMODE_SETOFFSET, 1000000 },
		// Times 1000 in 32 bits this would be 672,704 ns: a different, valid-looking step.
		{ TXMODE_SETOFFSET, 4294968 },
		{ TXMODE_SETOFFSET, -1 },
		{ TXMODE_SETOFFSET | TXMODE_NANO, 1000000000 },
		{ TXMODE_SETOFFSET | TXMODE_NANO, -1 },
	};

	KTEST_ASSERT(t, ntp_enter(&f));
	getnstimeofday64(&before);
	for (const auto &c : bad) {
		memset(&txc, 0, sizeof(txc));
		txc.time.tv_sec = 1;
		txc.time.tv_usec = c.usec;
		KTEST_EXPECT_EQ(t, adjtimex_call(&txc, c.modes), -EINVAL);
	}
	getnstimeofday64(&after);
	KTEST_EXPECT(t, timespec64_equal(&before, &after));

	memset(&txc, 0, sizeof(txc));
	txc.time.tv_sec = -1;
	txc.time.tv_usec = 500000;
	KTEST_EXPECT_EQ(t, adjtimex_call(&txc, TXMODE_SETOFFSET), NTPSTATE_ERROR);
	getnstimeofday64(&after);
	KTEST_EXPECT_EQ(t, timespec64_to_ns(&after) - timespec64_to_ns(&before), -500000000);
	memset(&txc, 0, sizeof(txc));
	txc.time.tv_usec = 999999999;
	adjtimex_call(&txc, TXMODE_SETOFFSET | TXMODE_NANO);
	getnstimeofday64(&before);
	KTEST_EXPECT_EQ(t, timespec64_to_ns(&before) - timespec64_to_ns(&after), 999999999);
	tk_fixture_leave(&f.tk);
}

static void status_frequency_and_constant(struct ktest *t)
{
	struct ntp_fixture f;
	struct timex txc;

	KTEST_ASSERT(t, ntp_enter(&f));
	memset(&txc, 0, sizeof(txc));
	txc.status = TXSTA_PLL | TXSTA_RONLY;
	adjtimex_call(&txc, TXMODE_STATUS | TXMODE_NANO);
	KTEST_EXPECT_EQ(t, time_status, TXSTA_PLL | TXSTA_NANO);
	// Turning the PLL off resets the state to exactly what the caller says, nano mode included.
	memset(&txc, 0, sizeof(txc));
	KTEST_EXPECT_EQ(t, adjtimex_call(&txc, TXMODE_STATUS), NTPSTATE_OK);
	KTEST_EXPECT_EQ(t, txc.status, 0);
	KTEST_EXPECT_EQ(t, time_state, NTPSTATE_OK);

	static const struct {
		long freq, want_freq;
		s64 want_time_freq;
	} freqs[] = {
		{ 65536, 65536, 65536LL * 65536000 },
		{ 600 << 16, 32768000, MAXFREQ_SCALED },
		{ -(600 << 16), -32768000, -MAXFREQ_SCALED },
	};
	for (const auto &c : freqs) {
		memset(&txc, 0, sizeof(txc));
		txc.freq = c.freq;
		adjtimex_call(&txc, TXMODE_FREQUENCY);
		KTEST_EXPECT_EQ(t, time_freq, c.want_time_freq);
		KTEST_EXPECT_EQ(t, txc.freq, c.want_freq);
	}

	static const struct {
		long constant;
		unsigned int nano;
		long want;
	} consts[] = {
		{ 3, 0, 7 }, { 3, TXMODE_NANO, 3 }, { 20, 0, 10 }, { -5, 0, 0 }, { LONG_MAX, 0, 10 },
	};
	for (const auto &c : consts) {
		memset(&txc, 0, sizeof(txc));
		txc.constant = c.constant;
		adjtimex_call(&txc, TXMODE_TIMECONST | c.nano);
		KTEST_EXPECT_EQ(t, txc.constant, c.want);
		memset(&txc, 0, sizeof(txc));
		adjtimex_call(&txc, TXMODE_MICRO);
	}

	// The TAI offset, also in the clock's offsets.
	memset(&txc, 0, sizeof(txc));
	txc.constant = 37;
	adjtimex_call(&txc, TXMODE_TAI);
	KTEST_EXPECT_EQ(t, txc.tai, 37);
	KTEST_EXPECT_EQ(t, timekeeping_get_tai_offset(), 37);
	KTEST_EXPECT_EQ(t, ktime_get_clocktai() - ktime_get_real(), 37LL * NSEC_PER_SEC);
	tk_fixture_leave(&f.tk);
}

static void per_second_bookkeeping(struct ktest *t)
{
	struct ntp_fixture f;
	struct timex txc;

	KTEST_ASSERT(t, ntp_enter(&f));
	// The maximum error grows by 500 us a second up to the limit, where the clock counts as
	// unsynchronised again; a huge setting cannot wrap around it.
	memset(&txc, 0, sizeof(txc));
	txc.maxerror = 15999500;
	adjtimex_call(&txc, TXMODE_MAXERROR | TXMODE_STATUS);
	second_overflow(1000);
	KTEST_EXPECT_EQ(t, time_maxerror, 16000000);
	KTEST_EXPECT_EQ(t, time_status & TXSTA_UNSYNC, 0);
	second_overflow(1001);
	KTEST_EXPECT_EQ(t, time_maxerror, 16000000);
	KTEST_EXPECT_EQ(t, time_status & TXSTA_UNSYNC, TXSTA_UNSYNC);
	memset(&txc, 0, sizeof(txc));
	txc.maxerror = LONG_MAX;
	adjtimex_call(&txc, TXMODE_MAXERROR | TXMODE_STATUS);
	second_overflow(1002);
	KTEST_EXPECT_EQ(t, time_maxerror, 16000000);
	KTEST_EXPECT_EQ(t, time_status & TXSTA_UNSYNC, TXSTA_UNSYNC);

	// The old slew: 500 us a second, the rest in the last second.
	memset(&txc, 0, sizeof(txc));
	txc.offset = 1200;
	KTEST_EXPECT_EQ(t, adjtimex_call(&txc, TXMODE_ADJTIME | TXMODE_OFFSET), NTPSTATE_ERROR);
	KTEST_EXPECT_EQ(t, txc.offset, 0);
	second_overflow(1003);
	KTEST_EXPECT_EQ(t, tick_length, tick_length_base + MAX_TICKADJ_SCALED);
	memset(&txc, 0, sizeof(txc));
	adjtimex_call(&txc, TXMODE_OFFSET_SS_READ);
	KTEST_EXPECT_EQ(t, txc.offset, 700);
	second_overflow(1004);
	second_overflow(1005);
	KTEST_EXPECT_EQ(t, tick_length, tick_length_base + ((s64)800 << 32));
	KTEST_EXPECT_EQ(t, time_adjust, 0);

	// The phase correction is slewed out in shares of 2^-(2 + constant) a second.
	memset(&txc, 0, sizeof(txc));
	txc.status = TXSTA_PLL;
	adjtimex_call(&txc, TXMODE_STATUS);
	txc.offset = 100000;
	adjtimex_call(&txc, TXMODE_OFFSET);
	s64 offset = time_offset;
	second_overflow(1006);
	KTEST_EXPECT_EQ(t, time_offset, offset - (offset >> 4));
	KTEST_EXPECT_EQ(t, tick_length, tick_length_base + (offset >> 4));
	tk_fixture_leave(&f.tk);
}

// The battery clock is written 2 ms before a half second, next about 11 minutes later; at once
// again after a failure or a missed window.
static void battery_clock_schedule(struct ktest *t)
{
	static const struct {
		long nsec;
		int fail;
		time64_t sec;
		long next_nsec;
	} cases[] = {
		{ 400000000, 0, 659, 98000000 },
		{ 600000000, 0, 659, 898000000 },
		{ 498000000, 0, 660, 0 },
		{ 100000000, -ENODEV, 659, 398000000 },
		{ 100000000, -EIO, 0, 398000000 },
		{ 100000000, 1, 0, 398000000 },
	};

	for (const auto &c : cases) {
		struct timespec64 next = ntp_sync_cmos_delay(c.nsec, c.fail);

		KTEST_EXPECT_EQ(t, next.tv_sec, c.sec);
		KTEST_EXPECT_EQ(t, next.tv_nsec, c.next_nsec);
	}
}

KTEST_SUITE(ntp, KTEST_CASE(validation), KTEST_CASE(read_only), KTEST_CASE(offsets_are_clamped),
	    KTEST_CASE(set_offset), KTEST_CASE(status_frequency_and_constant),
	    KTEST_CASE(per_second_bookkeeping), KTEST_CASE(battery_clock_schedule));
