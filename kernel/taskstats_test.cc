// The delay-accounting part of a task-statistics record: every total adds the task's figure,
// every count its count, and a total that would wrap reads 0 (the CPU totals compared as signed)
// while its count keeps growing.
#include <norvo/ktest.h>
#include <norvo/taskstats.h>
#include <norvo/tsacct.h>
#include <norvo/sched.h>
#include <norvo/string.h>

static struct task_struct fake;
static struct task_delay_info delays;

static void prepare_fake(void)
{
	memset(&fake, 0, sizeof(fake));
	memset(&delays, 0, sizeof(delays));
	spin_lock_init(&delays.lock);
	fake.delays = &delays;
}

static void delay_totals_add_up(struct ktest *t)
{
	struct taskstats st;

	prepare_fake();
	memset(&st, 0, sizeof(st));
	fake.sched_info.pcount = 3;
	fake.sched_info.run_delay = 500;
	fake.se.sum_exec_runtime = 7000;
	fake.utime = 2;
	fake.stime = 1;
	delays.blkio_delay = 40;
	delays.blkio_count = 2;
	delays.swapin_delay = 30;
	delays.swapin_count = 1;
	delays.freepages_delay = 20;
	delays.freepages_count = 5;
	__delayacct_add_tsk(&st, &fake);
	__delayacct_add_tsk(&st, &fake);
	KTEST_EXPECT_EQ(t, st.cpu_count, 6);
	KTEST_EXPECT_EQ(t, st.cpu_delay_total, 1000);
	KTEST_EXPECT_EQ(t, st.cpu_run_virtual_total, 14000);
	// Three ticks of 4 ms, twice.
	KTEST_EXPECT_EQ(t, st.cpu_run_real_total, 24000000);
	KTEST_EXPECT_EQ(t, st.blkio_delay_total, 80);
	KTEST_EXPECT_EQ(t, st.blkio_count, 4);
	KTEST_EXPECT_EQ(t, st.swapin_delay_total, 60);
	KTEST_EXPECT_EQ(t, st.swapin_count, 2);
	KTEST_EXPECT_EQ(t, st.freepages_delay_total, 40);
	KTEST_EXPECT_EQ(t, st.freepages_count, 10);
}

static void wrapping_total_reads_zero(struct ktest *t)
{
	struct taskstats st;

	prepare_fake();
	memset(&st, 0, sizeof(st));
	fake.sched_info.pcount = 1;
	fake.sched_info.run_delay = 10;
	delays.blkio_delay = 10;
	delays.blkio_count = 1;
	delays.swapin_delay = 10;
	delays.swapin_count = 1;
	st.blkio_delay_total = ~0ULL - 5;		// unsigned: wraps past 2^64
	st.swapin_delay_total = ~0ULL - 50;		// does not wrap
	st.cpu_delay_total = (u64)S64_MAX - 5;		// signed: wraps past 2^63
	st.blkio_count = 7;
	__delayacct_add_tsk(&st, &fake);
	KTEST_EXPECT_EQ(t, st.blkio_delay_total, 0);
	KTEST_EXPECT_EQ(t, st.blkio_count, 8);
	KTEST_EXPECT(t, st.swapin_delay_total == ~0ULL - 40);
	KTEST_EXPECT_EQ(t, st.cpu_delay_total, 0);
	KTEST_EXPECT_EQ(t, st.cpu_count, 1);
}

KTEST_SUITE(taskstats_delays, KTEST_CASE(delay_totals_add_up), KTEST_CASE(wrapping_total_reads_zero));
