// Rate limits: bursts within a window, the "callbacks suppressed" report, no limit, a busy state,
// and the timed limit of the kernel log.
#include <norvo/ktest.h>
#include <norvo/printk.h>
#include <norvo/ratelimit.h>
#include <norvo/jiffies.h>
#include "../kernel/printk/ring_fixture.h"
#include "../kernel/time/tick_fixture.h"

static int ktest_caller(struct ratelimit_state *rs)
{
	return ___ratelimit(rs, "ktest_caller");
}

// Ten calls pass in a window, the eleventh is suppressed; the first call of the next window
// reports the suppressed one and passes.
static void burst_then_report(struct ktest *t)
{
	static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	int passed = 0, eleventh, missed, next;
	char text[80];
	int level = -1;

	ratelimit_state_init(&rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	for (int i = 0; i < 10; i++)
		passed += ktest_caller(&rs);
	eleventh = ktest_caller(&rs);
	missed = rs.missed;

	// Let the window end: it began more than an interval ago.
	rs.begin = jiffies - rs.interval - 1;
	ring_fixture_enter(512, true);
	next = ktest_caller(&rs);
	live_last_record(text, sizeof(text), &level);
	ring_fixture_leave();

	KTEST_EXPECT_EQ(t, passed, 10);
	KTEST_EXPECT_EQ(t, eleventh, 0);
	KTEST_EXPECT_EQ(t, missed, 1);
	KTEST_EXPECT_EQ(t, next, 1);
	KTEST_EXPECT_STREQ(t, text, "ktest_caller: 1 callbacks suppressed");
	KTEST_EXPECT_EQ(t, level, 4);
	KTEST_EXPECT_EQ(t, rs.missed, 0);
	KTEST_EXPECT_EQ(t, rs.printed, 1);
}

static void no_limit_and_busy_state(struct ktest *t)
{
	static DEFINE_RATELIMIT_STATE(unlimited, 0, 1);
	static DEFINE_RATELIMIT_STATE(busy, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	int passed = 0, while_busy, missed_while_busy;

	for (int i = 0; i < 100; i++)
		passed += ktest_caller(&unlimited);

	// Someone else is deciding right now: suppressed, and not counted as missed.
	raw_spin_lock(&busy.lock);
	while_busy = ktest_caller(&busy);
	missed_while_busy = busy.missed;
	raw_spin_unlock(&busy.lock);

	KTEST_EXPECT_EQ(t, passed, 100);
	KTEST_EXPECT_EQ(t, while_busy, 0);
	KTEST_EXPECT_EQ(t, missed_while_busy, 0);
	KTEST_EXPECT_EQ(t, ktest_caller(&busy), 1);
}

static void timed_ratelimit(struct ktest *t)
{
	// jiffies must not move between the reads.
	struct ktest_tick_held held;

	static const struct {
		long ago;        // jiffies since the caller last printed; -1: never
		unsigned int ms; // the caller's interval
		bool want;
	} cases[] = {
		{ -1, 1000, true },
		{ 1, 100, false },
		{ 25, 100, false },
		{ 26, 100, true },
		{ 250, 1000, false },
		{ 251, 1000, true },
	};

	for (auto &c : cases) {
		unsigned long last = c.ago < 0 ? 0 : jiffies - c.ago;
		bool got = printk_timed_ratelimit(&last, c.ms);

		KTEST_EXPECT_EQ(t, got, c.want);
		KTEST_EXPECT_EQ(t, last, got ? jiffies : jiffies - c.ago);
	}
	// The kernel log's shared limit: ten messages per five seconds.
	KTEST_EXPECT_EQ(t, printk_ratelimit_state.interval, 1250);
	KTEST_EXPECT_EQ(t, printk_ratelimit_state.burst, 10);
}

KTEST_SUITE(ratelimit, KTEST_CASE(burst_then_report), KTEST_CASE(no_limit_and_busy_state),
	    KTEST_CASE(timed_ratelimit));
