// Dynamic queue limits: growth when the queue starved, shrinking by the lowest slack once the
// hold time has passed, the clamp to the configured bounds, and the reset state.
#include <norvo/ktest.h>
#include <norvo/dynamic_queue_limits.h>
#include <norvo/jiffies.h>
#include "../kernel/time/tick_fixture.h"

static void starved_queue_grows(struct ktest *t)
{
	struct dql dql = {}; // dql_init leaves adj_limit alone: a new queue starts from zeroed memory

	dql_init(&dql, 10);
	KTEST_EXPECT_EQ(t, dql.limit, 0);
	KTEST_EXPECT_EQ(t, dql.max_limit, 0x70000000u);
	KTEST_EXPECT_EQ(t, dql.lowest_slack, UINT_MAX);

	dql_queued(&dql, 1500);
	KTEST_EXPECT_EQ(t, dql_avail(&dql), -1500);
	dql_completed(&dql, 1500);
	KTEST_EXPECT_EQ(t, dql.limit, 1500);
	KTEST_EXPECT_EQ(t, dql.adj_limit, 3000);
	KTEST_EXPECT_EQ(t, dql.prev_ovlimit, 0);	// the limit changed: the excess is spent
	KTEST_EXPECT_EQ(t, dql.num_completed, 1500);
	KTEST_EXPECT_EQ(t, dql_avail(&dql), 1500);

	// Over the limit again and drained: grows by what completed beyond the last batch.
	dql_queued(&dql, 2000);
	dql_completed(&dql, 2000);
	KTEST_EXPECT_EQ(t, dql.limit, 3500);
	KTEST_EXPECT_EQ(t, dql.adj_limit, 3500 + 3500);
}

// A busy queue: nothing starves, the slack of each completion is recorded, and the limit drops
// by the lowest slack at the first completion after the hold time.
static void busy_queue_shrinks_by_lowest_slack(struct ktest *t)
{
	// The window is measured in jiffies: only the test moves them.
	struct ktest_tick_held held;

	struct dql dql = {}; // dql_init leaves adj_limit alone: a new queue starts from zeroed memory

	dql_init(&dql, 10);
	dql_queued(&dql, 5000);
	dql_completed(&dql, 5000);
	KTEST_ASSERT(t, dql.limit == 5000);

	dql_queued(&dql, 3000);
	dql_completed(&dql, 1000);	// the previous batch was fully done: no slack measured
	KTEST_EXPECT_EQ(t, dql.lowest_slack, UINT_MAX);
	KTEST_EXPECT_EQ(t, dql.limit, 5000);

	dql_queued(&dql, 1000);
	dql_completed(&dql, 1000);	// slack 5000 - 2 * 1000
	KTEST_EXPECT_EQ(t, dql.lowest_slack, 3000);
	KTEST_EXPECT_EQ(t, dql.limit, 5000);

	dql_queued(&dql, 1000);
	dql_completed(&dql, 1500);	// slack 5000 - 3000: the lower one counts
	KTEST_EXPECT_EQ(t, dql.lowest_slack, 2000);
	KTEST_EXPECT_EQ(t, dql.limit, 5000);

	// The hold time has passed (the window started hold_time + 1 ticks ago).
	dql.slack_start_time = jiffies - dql.slack_hold_time - 1;
	dql_queued(&dql, 1000);
	dql_completed(&dql, 500);	// slack 5000 - 1000 = 4000: the lowest stays 2000
	KTEST_EXPECT_EQ(t, dql.limit, 3000);
	KTEST_EXPECT_EQ(t, dql.adj_limit, 3000 + dql.num_completed);
	KTEST_EXPECT_EQ(t, dql.lowest_slack, UINT_MAX);
	KTEST_EXPECT_EQ(t, dql.slack_start_time, jiffies);
}

static void limit_clamped_and_reset(struct ktest *t)
{
	struct dql dql = {}; // dql_init leaves adj_limit alone: a new queue starts from zeroed memory

	dql_init(&dql, 10);
	dql.max_limit = 1000;
	dql.min_limit = 100;
	dql_queued(&dql, 1500);
	dql_completed(&dql, 1500);
	KTEST_EXPECT_EQ(t, dql.limit, 1000);
	KTEST_EXPECT_EQ(t, dql.adj_limit, 2500);

	dql_reset(&dql);
	KTEST_EXPECT_EQ(t, dql.limit, 100);
	KTEST_EXPECT_EQ(t, dql.num_queued, 0);
	KTEST_EXPECT_EQ(t, dql.num_completed, 0);
	KTEST_EXPECT_EQ(t, dql.adj_limit, 2500);	// left as it was
	KTEST_EXPECT_EQ(t, dql.lowest_slack, UINT_MAX);
}

// The counters run freely through 2^32.
static void counters_wrap(struct ktest *t)
{
	struct dql dql = {}; // dql_init leaves adj_limit alone: a new queue starts from zeroed memory

	dql_init(&dql, 10);
	dql.num_queued = dql.num_completed = dql.prev_num_queued = 0xfffffc00u;
	dql.adj_limit = 0xfffffc00u;
	dql_queued(&dql, 2048);
	dql_completed(&dql, 2048);
	KTEST_EXPECT_EQ(t, dql.num_completed, 0x400u);
	KTEST_EXPECT_EQ(t, dql.limit, 2048);
	KTEST_EXPECT_EQ(t, dql.adj_limit, 0xc00u);
}

KTEST_SUITE(dynamic_queue_limits, KTEST_CASE(starved_queue_grows),
	    KTEST_CASE(busy_queue_shrinks_by_lowest_slack), KTEST_CASE(limit_clamped_and_reset),
	    KTEST_CASE(counters_wrap));

// Completing more than is outstanding is a broken caller: a fatal check. Run only when named.
static void dql_overcompleted(struct ktest *t)
{
	struct dql dql = {}; // dql_init leaves adj_limit alone: a new queue starts from zeroed memory

	dql_init(&dql, 10);
	dql_queued(&dql, 10);
	KTEST_EXPECT_EQ(t, dql.num_queued, 10);
	printk("ktest: completing 11 of 10 queued\n");
	dql_completed(&dql, 11);
}

KTEST_SUITE(crash_dql, KTEST_CASE(dql_overcompleted));
