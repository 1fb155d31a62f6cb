// Load averages through calc_global_load on sequences of windows, the per-CPU fold from the
// tick, and the run queue's cpu_load history with missed-tick decay.
#include <norvo/ktest.h>
#include <norvo/sched/loadavg.h>
#include <norvo/string.h>
#include "sched.h"
#include "../time/tick_fixture.h"

// Saves the global load-average state and restores it, so that a case can set the task count
// and open windows at will without moving jiffies.
namespace {
class loadavg_fixture {
	// The real tick would step the load average in the middle of a case: only the case does.
	struct ktest_tick_held held_;

public:
	loadavg_fixture()
	{
		memcpy(avenrun_, avenrun, sizeof(avenrun_));
		tasks_ = atomic_read(&calc_load_tasks);
		update_ = calc_load_update;
		idx_ = calc_load_idx;
		idle_[0] = atomic_read(&calc_load_idle[0]);
		idle_[1] = atomic_read(&calc_load_idle[1]);
		atomic_set(&calc_load_idle[0], 0);
		atomic_set(&calc_load_idle[1], 0);
	}
	~loadavg_fixture()
	{
		memcpy(avenrun, avenrun_, sizeof(avenrun_));
		atomic_set(&calc_load_tasks, tasks_);
		calc_load_update = update_;
		calc_load_idx = idx_;
		atomic_set(&calc_load_idle[0], idle_[0]);
		atomic_set(&calc_load_idle[1], idle_[1]);
	}
	loadavg_fixture(const loadavg_fixture &) = delete;
	loadavg_fixture &operator=(const loadavg_fixture &) = delete;

	void set(unsigned long load, int tasks)
	{
		avenrun[0] = avenrun[1] = avenrun[2] = load;
		atomic_set(&calc_load_tasks, tasks);
	}

	// One window: its sampling point (ten ticks after it opened) is now.
	void window()
	{
		calc_load_update = jiffies - 10;
		calc_global_load(1);
	}

private:
	unsigned long avenrun_[3];
	int tasks_;
	unsigned long update_;
	int idx_;
	int idle_[2];
};
}  // namespace

static bool all_equal(const unsigned long want[3])
{
	return avenrun[0] == want[0] && avenrun[1] == want[1] && avenrun[2] == want[2];
}

// Three tasks from an idle start: the first windows by the formula, and after that exactly 3.00
// in every average (rounding to nearest stalls at 6138, 6114 and 6051).
static void steady_load_converges_exactly(struct ktest *t)
{
	loadavg_fixture f;
	const unsigned long first[][3] = {
		{ 492, 102, 33 }, { 945, 203, 66 }, { 1362, 302, 99 }, { 1745, 399, 132 }, { 2098, 495, 165 },
	};
	const unsigned long three[3] = { 3 * FIXED_1, 3 * FIXED_1, 3 * FIXED_1 };
	int n;

	f.set(0, 3);
	for (auto &w : first) {
		f.window();
		KTEST_EXPECT_EQ(t, avenrun[0], w[0]);
		KTEST_EXPECT_EQ(t, avenrun[1], w[1]);
		KTEST_EXPECT_EQ(t, avenrun[2], w[2]);
	}
	for (n = 5; n < 2000 && !all_equal(three); n++)
		f.window();
	KTEST_EXPECT_EQ(t, n, 760);
	KTEST_EXPECT_EQ(t, avenrun[2], 3 * FIXED_1);
	f.window();
	KTEST_EXPECT(t, all_equal(three));
}

// An idle system decays to exactly 0.00 (rounding to nearest stalls at 6, 30 and 93).
static void idle_load_decays_to_zero(struct ktest *t)
{
	loadavg_fixture f;
	const unsigned long first[][3] = { { 5652, 6042, 6111 }, { 5199, 5941, 6078 }, { 4782, 5842, 6045 } };
	const unsigned long zero[3] = { 0, 0, 0 };
	int n;

	f.set(3 * FIXED_1, 0);
	for (auto &w : first) {
		f.window();
		KTEST_EXPECT_EQ(t, avenrun[0], w[0]);
		KTEST_EXPECT_EQ(t, avenrun[1], w[1]);
		KTEST_EXPECT_EQ(t, avenrun[2], w[2]);
	}
	for (n = 3; n < 2000 && !all_equal(zero); n++)
		f.window();
	KTEST_EXPECT_EQ(t, n, 760);
	// A negative count (folds still in flight) counts as idle.
	atomic_set(&calc_load_tasks, -2);
	f.window();
	KTEST_EXPECT(t, all_equal(zero));
}

// Fifteen hundred tasks: the products exceed 32 bits, the averages do not go wrong.
static void many_tasks_do_not_overflow(struct ktest *t)
{
	loadavg_fixture f;
	const unsigned long steady = 1500UL * FIXED_1;

	f.set(0, 1500);
	f.window();
	KTEST_EXPECT_EQ(t, avenrun[0], 246000);
	KTEST_EXPECT_EQ(t, avenrun[1], 51000);
	KTEST_EXPECT_EQ(t, avenrun[2], 16500);
	f.set(steady, 1500);
	f.window();
	KTEST_EXPECT_EQ(t, avenrun[0], steady);
	KTEST_EXPECT_EQ(t, avenrun[1], steady);
	KTEST_EXPECT_EQ(t, avenrun[2], steady);
}

// Nothing before the sampling point; after a minute with every CPU tickless, one ordinary step and
// then the twelve missed windows in one step, and the window moved past now.
static void missed_windows_caught_up_in_one_step(struct ktest *t)
{
	// Only the test moves jiffies.
	struct ktest_tick_held held;

	loadavg_fixture f;
	int idx = calc_load_idx;

	f.set(3 * FIXED_1, 0);
	calc_load_update = jiffies - 9;
	calc_global_load(1);
	KTEST_EXPECT_EQ(t, avenrun[0], 3 * FIXED_1);
	KTEST_EXPECT_EQ(t, calc_load_idx, idx);

	calc_load_update = jiffies - 10 - 12 * LOAD_FREQ;
	calc_global_load(1);
	KTEST_EXPECT_EQ(t, avenrun[0], 2072);
	KTEST_EXPECT_EQ(t, avenrun[1], 4947);
	KTEST_EXPECT_EQ(t, avenrun[2], 5726);
	KTEST_EXPECT_EQ(t, calc_load_update, jiffies - 10 + LOAD_FREQ);
	KTEST_EXPECT_EQ(t, calc_load_idx, idx + 1);
}

// A CPU going idle after the window opened folds into the next window's slot; the sampling takes
// the current slot's fold.
static void idle_fold_goes_to_the_right_window(struct ktest *t)
{
	loadavg_fixture f;
	struct rq *rq = this_rq();
	long saved_active = rq->calc_load_active;
	int cur;

	f.set(0, 0);
	calc_load_update = jiffies + 100;
	cur = calc_load_idx & 1;
	rq->calc_load_active = rq->nr_running + (long)rq->nr_uninterruptible - 2;
	calc_load_enter_idle();
	KTEST_EXPECT_EQ(t, atomic_read(&calc_load_idle[cur]), 2);

	calc_load_update = jiffies;
	rq->calc_load_active -= 3;
	calc_load_enter_idle();
	KTEST_EXPECT_EQ(t, atomic_read(&calc_load_idle[cur ^ 1]), 3);

	calc_load_update = jiffies - 10;
	calc_global_load(1);
	KTEST_EXPECT_EQ(t, atomic_read(&calc_load_tasks), 2);
	KTEST_EXPECT_EQ(t, atomic_read(&calc_load_idle[cur]), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&calc_load_idle[cur ^ 1]), 3);
	rq->calc_load_active = saved_active;
}

// The tick folds this CPU's running and uninterruptible count once its window has opened.
static void tick_folds_this_cpu_once_per_window(struct ktest *t)
{
	// Only the test moves jiffies.
	struct ktest_tick_held held;

	loadavg_fixture f;
	struct rq *rq = this_rq();
	long saved_active = rq->calc_load_active;
	unsigned long saved_update = rq->calc_load_update;
	int before;

	calc_load_update = jiffies + 10 * LOAD_FREQ;
	rq->calc_load_active = 0;
	rq->calc_load_update = jiffies + 2;
	before = atomic_read(&calc_load_tasks);
	ktest_tick();
	KTEST_EXPECT_EQ(t, atomic_read(&calc_load_tasks), before);
	ktest_tick();
	KTEST_EXPECT_EQ(t, atomic_read(&calc_load_tasks) - before, rq->calc_load_active);
	// This CPU's share counts the caller. With other CPUs it is what runs here plus what went
	// to sleep uninterruptibly here, less what such sleepers' wake-ups elsewhere took away: it
	// may be anything.
	if (num_online_cpus() == 1)
		KTEST_EXPECT_GE(t, rq->calc_load_active, 1);
	KTEST_EXPECT_EQ(t, rq->calc_load_update, jiffies + LOAD_FREQ);

	rq->calc_load_active = saved_active;
	rq->calc_load_update = saved_update;
}

static void get_avenrun_offsets_and_shifts(struct ktest *t)
{
	loadavg_fixture f;
	unsigned long loads[3];

	avenrun[0] = 100;
	avenrun[1] = 200;
	avenrun[2] = 300;
	get_avenrun(loads, FIXED_1 / 200, 5);
	KTEST_EXPECT_EQ(t, loads[0], (100 + 10) << 5);
	KTEST_EXPECT_EQ(t, loads[1], (200 + 10) << 5);
	KTEST_EXPECT_EQ(t, loads[2], (300 + 10) << 5);
}

// ---- cpu_load ----

static struct rq fake_rq;

// cpu_load[1..4] after one update from a history of 1024 everywhere, by load and pending ticks.
static void cpu_load_history_and_missed_tick_decay(struct ktest *t)
{
	const struct {
		unsigned long start, load, pending;
		unsigned long want[4];
	} cases[] = {
		// Rising: rounded up, so that the history reaches the load.
		{ 0, 1024, 1, { 512, 256, 128, 64 } },
		{ 1024, 1024, 1, { 1024, 1024, 1024, 1024 } },
		{ 1024, 0, 1, { 512, 768, 896, 960 } },
		// Two ticks missed: index 1 shifted by 2, the others by the factors for 2.
		{ 1024, 0, 3, { 128, 432, 686, 840 } },
		// Idle for 200 ticks: everything decayed to 0.
		{ 1024, 0, 200, { 0, 0, 0, 0 } },
		// Seven missed: index 1 shifted by 7, the others by the factors for 1, 2 and 4.
		{ 1024, 0, 8, { 4, 101, 350, 602 } },
	};

	for (auto &c : cases) {
		memset(&fake_rq, 0, sizeof(fake_rq));
		for (unsigned long &l : fake_rq.cpu_load)
			l = c.start;
		__update_cpu_load(&fake_rq, c.load, c.pending);
		KTEST_EXPECT_EQ(t, fake_rq.cpu_load[0], c.load);
		for (int i = 0; i < 4; i++)
			KTEST_EXPECT_EQ(t, fake_rq.cpu_load[i + 1], c.want[i]);
		KTEST_EXPECT_EQ(t, fake_rq.nr_load_updates, 1);
	}
}

KTEST_SUITE(sched_loadavg, KTEST_CASE(steady_load_converges_exactly), KTEST_CASE(idle_load_decays_to_zero),
	    KTEST_CASE(many_tasks_do_not_overflow), KTEST_CASE(missed_windows_caught_up_in_one_step),
	    KTEST_CASE(idle_fold_goes_to_the_right_window),
	    KTEST_CASE(tick_folds_this_cpu_once_per_window), KTEST_CASE(get_avenrun_offsets_and_shifts),
	    KTEST_CASE(cpu_load_history_and_missed_tick_decay));
