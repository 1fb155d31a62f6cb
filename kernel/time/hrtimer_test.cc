// High-resolution timers on the running kernel's clocks: expiry order, cancelling pending and
// running timers, restarting from the callback, relative and absolute modes on each clock base,
// forwarding, and timers on the realtime clock after the clock was set. Expiries are checked
// from below exactly and from above with slack: a loaded host delivers interrupts late.
#include <norvo/ktest.h>
#include <norvo/hrtimer.h>
#include <norvo/timekeeping.h>
#include <norvo/jiffies.h>
#include <norvo/sched.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/smp.h>
#include <norvo/cpu.h>
#include <norvo/cpumask.h>
#include <norvo/slab.h>
#include <asm/processor.h>

#define MS (1000 * 1000LL)
// How late a timer may run: in tick-driven mode up to two ticks, plus the host's delays.
#define LATE_NS (2 * TICK_NSEC + 50 * MS)

struct rec_timer {
	struct hrtimer timer;
	int id;
	ktime_t ran_at;		// the timer's own clock when the callback ran
	int runs;
	int restarts;		// how many more times to restart
	ktime_t interval;
	int cancel_self;	// what hrtimer_try_to_cancel answered from the callback
	int cpu;		// where the callback ran
	int *order, *norder;
};

static enum hrtimer_restart rec_fn(struct hrtimer *timer)
{
	struct rec_timer *r = container_of(timer, struct rec_timer, timer);

	r->ran_at = hrtimer_cb_get_time(timer);
	r->runs++;
	r->cpu = smp_processor_id();
	r->cancel_self = hrtimer_try_to_cancel(timer);
	if (r->order)
		r->order[(*r->norder)++] = r->id;
	if (r->restarts > 0) {
		r->restarts--;
		hrtimer_forward_now(timer, r->interval);
		return HRTIMER_RESTART;
	}
	return HRTIMER_NORESTART;
}

static void rec_init(struct rec_timer *r, clockid_t clock, enum hrtimer_mode mode, int id)
{
	memset(r, 0, sizeof(*r));
	hrtimer_init(&r->timer, clock, mode);
	r->timer.function = rec_fn;
	r->id = id;
}

// Waits, giving the CPU away, until cond holds or limit ns have passed.
#define wait_until(cond, limit)                                                  \
	({                                                                       \
		ktime_t __end = ktime_get() + (limit);                           \
		while (!(cond) && ktime_get() < __end)                           \
			schedule_timeout_uninterruptible(1);                     \
		(cond);                                                          \
	})

// Timers run in the order of their expiries, equal expiries in the order they were started,
// never before their expiry.
static void expiry_order(struct ktest *t)
{
	static const struct {
		int id;
		s64 ms;
	} starts[] = { { 1, 30 }, { 2, 10 }, { 3, 20 }, { 4, 20 }, { 5, 5 } };
	static const int want[] = { 5, 2, 3, 4, 1 };
	struct rec_timer r[ARRAY_SIZE(starts)];
	int order[ARRAY_SIZE(starts)], n = 0;
	ktime_t now = ktime_get();

	for (unsigned int i = 0; i < ARRAY_SIZE(starts); i++) {
		rec_init(&r[i], CLOCK_MONOTONIC, HRTIMER_MODE_ABS, starts[i].id);
		r[i].order = order;
		r[i].norder = &n;
		KTEST_EXPECT_EQ(t, hrtimer_start(&r[i].timer, now + starts[i].ms * MS,
						 HRTIMER_MODE_ABS), 0);
		KTEST_EXPECT(t, hrtimer_is_queued(&r[i].timer));
	}
	KTEST_EXPECT(t, wait_until(n == (int)ARRAY_SIZE(starts), 30 * MS + LATE_NS));
	for (unsigned int i = 0; i < ARRAY_SIZE(starts); i++) {
		KTEST_EXPECT_EQ(t, order[i], want[i]);
		KTEST_EXPECT_GE(t, r[i].ran_at, now + starts[i].ms * MS);
		KTEST_EXPECT_LE(t, r[i].ran_at, now + starts[i].ms * MS + LATE_NS);
		KTEST_EXPECT(t, !hrtimer_active(&r[i].timer));
	}
	for (unsigned int i = 0; i < ARRAY_SIZE(starts); i++)
		hrtimer_cancel(&r[i].timer);
}

// A pending timer cancelled never runs (1); an inactive one answers 0; a timer asking to cancel
// itself from its callback answers -1; restarting a queued timer reports that it was queued.
static void cancel_pending_and_running(struct ktest *t)
{
	struct rec_timer a, b;

	rec_init(&a, CLOCK_MONOTONIC, HRTIMER_MODE_REL, 1);
	KTEST_EXPECT_EQ(t, hrtimer_start(&a.timer, 20 * MS, HRTIMER_MODE_REL), 0);
	KTEST_EXPECT_EQ(t, hrtimer_start(&a.timer, 10 * MS, HRTIMER_MODE_REL), 1);
	KTEST_EXPECT_EQ(t, hrtimer_cancel(&a.timer), 1);
	KTEST_EXPECT_EQ(t, hrtimer_try_to_cancel(&a.timer), 0);
	KTEST_EXPECT_EQ(t, hrtimer_cancel(&a.timer), 0);

	rec_init(&b, CLOCK_MONOTONIC, HRTIMER_MODE_REL, 2);
	hrtimer_start(&b.timer, 1 * MS, HRTIMER_MODE_REL);
	KTEST_EXPECT(t, wait_until(b.runs == 1, 1 * MS + LATE_NS));
	KTEST_EXPECT_EQ(t, b.cancel_self, -1);
	KTEST_EXPECT(t, !hrtimer_active(&b.timer));

	// Long enough for the cancelled timer to have run had it stayed.
	wait_until(false, 30 * MS);
	KTEST_EXPECT_EQ(t, a.runs, 0);
}

// A callback that forwards and restarts runs again one interval later each time.
static void restart_from_callback(struct ktest *t)
{
	struct rec_timer r;
	ktime_t start;

	rec_init(&r, CLOCK_MONOTONIC, HRTIMER_MODE_REL, 1);
	r.restarts = 3;
	r.interval = 8 * MS;
	start = ktime_get();
	hrtimer_start(&r.timer, 8 * MS, HRTIMER_MODE_REL);
	KTEST_EXPECT(t, wait_until(r.runs == 4, 4 * 8 * MS + 4 * LATE_NS));
	KTEST_EXPECT_EQ(t, r.runs, 4);
	KTEST_EXPECT_GE(t, r.ran_at, start + 4 * 8 * MS);
	wait_until(false, 20 * MS);
	KTEST_EXPECT_EQ(t, r.runs, 4);
	KTEST_EXPECT(t, !hrtimer_active(&r.timer));
}

// Each clock in each mode: the timer sits on that clock's base (a relative realtime timer on the
// monotonic one) and runs once its clock reaches the expiry.
static void modes_on_each_clock(struct ktest *t)
{
	static const struct {
		clockid_t clock;
		enum hrtimer_mode mode;
		clockid_t base_clock;
		int index;
	} cases[] = {
		{ CLOCK_MONOTONIC, HRTIMER_MODE_ABS, CLOCK_MONOTONIC, HRTIMER_BASE_MONOTONIC },
		{ CLOCK_MONOTONIC, HRTIMER_MODE_REL, CLOCK_MONOTONIC, HRTIMER_BASE_MONOTONIC },
		{ CLOCK_REALTIME, HRTIMER_MODE_ABS, CLOCK_REALTIME, HRTIMER_BASE_REALTIME },
		{ CLOCK_REALTIME, HRTIMER_MODE_REL, CLOCK_MONOTONIC, HRTIMER_BASE_MONOTONIC },
		{ CLOCK_BOOTTIME, HRTIMER_MODE_ABS, CLOCK_BOOTTIME, HRTIMER_BASE_BOOTTIME },
		{ CLOCK_BOOTTIME, HRTIMER_MODE_REL_PINNED, CLOCK_BOOTTIME, HRTIMER_BASE_BOOTTIME },
		{ CLOCK_TAI, HRTIMER_MODE_ABS_PINNED, CLOCK_TAI, HRTIMER_BASE_TAI },
		// Clocks without a base of their own run on the monotonic one.
		{ CLOCK_MONOTONIC_RAW, HRTIMER_MODE_ABS, CLOCK_MONOTONIC, HRTIMER_BASE_MONOTONIC },
	};

	for (auto &c : cases) {
		struct rec_timer r;
		ktime_t expires;

		rec_init(&r, c.clock, c.mode, 1);
		KTEST_EXPECT_EQ(t, r.timer.base->clockid, c.base_clock);
		KTEST_EXPECT_EQ(t, r.timer.base->index, c.index);
		KTEST_EXPECT_EQ(t, r.timer.start_pid, -1);
		expires = (c.mode & HRTIMER_MODE_REL) ? 0 : r.timer.base->get_time();
		expires += 10 * MS;
		hrtimer_start(&r.timer, expires, c.mode);
		if (c.mode & HRTIMER_MODE_REL)
			expires = hrtimer_get_expires(&r.timer);
		KTEST_EXPECT_GT(t, hrtimer_get_remaining(&r.timer), 0);
		KTEST_EXPECT_LE(t, hrtimer_get_remaining(&r.timer), 10 * MS);
		KTEST_EXPECT(t, wait_until(r.runs == 1, 10 * MS + LATE_NS));
		KTEST_EXPECT_GE(t, r.ran_at, expires);
		KTEST_EXPECT_LE(t, r.ran_at, expires + LATE_NS);
		hrtimer_cancel(&r.timer);
	}
}

// Forwarding past now in whole intervals, on a table.
static void forward_table(struct ktest *t)
{
	static const struct {
		s64 expires, now, interval;
		u64 overruns;
		s64 new_expires;
	} cases[] = {
		// now before the expiry: nothing moves.
		{ 100 * MS, 50 * MS, 10 * MS, 0, 100 * MS },
		// now at the expiry: one step.
		{ 100 * MS, 100 * MS, 10 * MS, 1, 110 * MS },
		// 2.5 intervals late: three steps, half an interval after now.
		{ 100 * MS, 125 * MS, 10 * MS, 3, 130 * MS },
		// Exactly two intervals late: three steps (the expiry must pass now).
		{ 100 * MS, 120 * MS, 10 * MS, 3, 130 * MS },
		// An interval wider than 32 bits of nanoseconds.
		{ 0, 25 * 1000 * MS, 10 * 1000 * MS, 3, 30 * 1000 * MS },
	};

	for (auto &c : cases) {
		struct hrtimer timer;

		hrtimer_init(&timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
		// Below any base's resolution an interval is raised to it; these are all above.
		hrtimer_set_expires(&timer, c.expires);
		KTEST_EXPECT_EQ(t, hrtimer_forward(&timer, c.now, c.interval), c.overruns);
		KTEST_EXPECT_EQ(t, hrtimer_get_expires(&timer), c.new_expires);
		KTEST_EXPECT_EQ(t, hrtimer_get_softexpires(&timer), c.new_expires);
	}

	// An interval below the resolution is raised to it.
	struct hrtimer timer;
	hrtimer_init(&timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hrtimer_set_expires(&timer, 0);
	KTEST_EXPECT_EQ(t, hrtimer_forward(&timer, 0, 0), 1U);
	KTEST_EXPECT_EQ(t, hrtimer_get_expires(&timer), timer.base->resolution);
	// The expiry saturates instead of wrapping.
	hrtimer_set_expires(&timer, KTIME_MAX - 5);
	hrtimer_forward(&timer, KTIME_MAX - 5, 10 * MS);
	KTEST_EXPECT_EQ(t, hrtimer_get_expires(&timer), KTIME_MAX);
}

// Sums that saturate, and the resolution reported for each clock.
static void add_safe_and_resolution(struct ktest *t)
{
	static const struct {
		s64 a, b, sum;
	} cases[] = {
		{ 1, 2, 3 },
		{ KTIME_MAX, 1, KTIME_MAX },
		{ KTIME_MAX - 1, 1, KTIME_MAX },
		{ KTIME_MAX / 2 + 1, KTIME_MAX / 2 + 1, KTIME_MAX },
	};
	struct timespec ts;

	for (auto &c : cases)
		KTEST_EXPECT_EQ(t, ktime_add_safe(c.a, c.b), c.sum);

	static const clockid_t clocks[] = { CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_TAI };
	for (clockid_t clock : clocks) {
		KTEST_EXPECT_EQ(t, hrtimer_get_res(clock, &ts), 0);
		KTEST_EXPECT_EQ(t, ts.tv_sec, 0);
		// One tick in tick-driven mode, 1 ns after the switch to high resolution.
		KTEST_EXPECT(t, ts.tv_nsec == (long)TICK_NSEC ||
					(hrtimer_is_hres_active() && ts.tv_nsec == 1));
	}
}

// Setting the clock forward past a realtime timer's expiry runs it; a monotonic timer stays.
static void clock_was_set_reevaluates(struct ktest *t)
{
	struct rec_timer real, mono;
	struct timespec64 now;
	ktime_t set_at;

	rec_init(&real, CLOCK_REALTIME, HRTIMER_MODE_ABS, 1);
	rec_init(&mono, CLOCK_MONOTONIC, HRTIMER_MODE_REL, 2);
	hrtimer_start(&real.timer, ktime_get_real() + 5000 * MS, HRTIMER_MODE_ABS);
	hrtimer_start(&mono.timer, 5000 * MS, HRTIMER_MODE_REL);

	getnstimeofday64(&now);
	set_at = ktime_get();
	now.tv_sec += 10;
	KTEST_ASSERT(t, do_settimeofday64(&now) == 0);
	KTEST_EXPECT(t, wait_until(real.runs == 1, LATE_NS));
	KTEST_EXPECT_EQ(t, mono.runs, 0);
	KTEST_EXPECT(t, hrtimer_is_queued(&mono.timer));

	// Back to the time it would be.
	getnstimeofday64(&now);
	now.tv_sec -= 10;
	do_settimeofday64(&now);
	hrtimer_cancel(&mono.timer);
	hrtimer_cancel(&real.timer);
	KTEST_EXPECT_LT(t, ktime_get() - set_at, 1000 * MS);
}

// The sleeps: none at all for a zero expiry, at least the time asked for otherwise.
static void schedule_hrtimeout_lasts(struct ktest *t)
{
	ktime_t zero = 0, rel = 12 * MS, start, abs;

	set_current_state(TASK_UNINTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, schedule_hrtimeout(&zero, HRTIMER_MODE_REL), 0);
	KTEST_EXPECT_EQ(t, current->state, TASK_RUNNING);

	start = ktime_get();
	set_current_state(TASK_UNINTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, schedule_hrtimeout_range(&rel, 2 * MS, HRTIMER_MODE_REL), 0);
	KTEST_EXPECT_GE(t, ktime_get() - start, 12 * MS);
	KTEST_EXPECT_LE(t, ktime_get() - start, 14 * MS + LATE_NS);

	abs = ktime_get() + 6 * MS;
	set_current_state(TASK_UNINTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, schedule_hrtimeout(&abs, HRTIMER_MODE_ABS), 0);
	KTEST_EXPECT_GE(t, ktime_get(), abs);

	// Already past: back at once, as having timed out.
	abs = ktime_get() - 1 * MS;
	set_current_state(TASK_UNINTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, schedule_hrtimeout(&abs, HRTIMER_MODE_ABS), 0);
}

static void start_real_pinned(void *arg)
{
	struct rec_timer *r = (struct rec_timer *)arg;

	hrtimer_start(&r->timer, ktime_get_real() + 5000 * MS, HRTIMER_MODE_ABS_PINNED);
}

// A clock change reaches every CPU's queues: each CPU takes the new offsets at once, and a
// realtime timer armed on each CPU runs there when the clock is set past it.
static void clock_change_reaches_every_cpu(struct ktest *t)
{
	struct rec_timer *recs;
	struct timespec64 now;
	ktime_t set_at;
	int cpu, ran = 0;

	recs = (struct rec_timer *)kcalloc(nr_cpu_ids, sizeof(*recs), GFP_KERNEL);
	KTEST_ASSERT(t, recs);
	get_online_cpus();
	for_each_online_cpu(cpu) {
		rec_init(&recs[cpu], CLOCK_REALTIME, HRTIMER_MODE_ABS, cpu);
		KTEST_EXPECT_EQ(t, smp_call_function_single(cpu, start_real_pinned, &recs[cpu], 1), 0);
	}
	getnstimeofday64(&now);
	set_at = ktime_get();
	now.tv_sec += 10;
	KTEST_ASSERT(t, do_settimeofday64(&now) == 0);
	// Each CPU in high-resolution mode has taken the new offset before the change returned
	// (in tick-driven mode the tick takes it).
	ktime_t offs_real = ktime_mono_to_any(0, TK_OFFS_REAL);
	for_each_online_cpu(cpu) {
		struct hrtimer_cpu_base *base = &per_cpu(hrtimer_bases, cpu);

		if (base->hres_active)
			KTEST_EXPECT_EQ(t, base->clock_base[HRTIMER_BASE_REALTIME].offset, offs_real);
	}
	for_each_online_cpu(cpu) {
		KTEST_EXPECT(t, wait_until(recs[cpu].runs == 1, LATE_NS));
		KTEST_EXPECT_EQ(t, recs[cpu].cpu, cpu);
		ran++;
	}
	KTEST_EXPECT_EQ(t, ran, (int)num_online_cpus());

	getnstimeofday64(&now);
	now.tv_sec -= 10;
	do_settimeofday64(&now);
	for_each_online_cpu(cpu)
		hrtimer_cancel(&recs[cpu].timer);
	put_online_cpus();
	kfree(recs);
	KTEST_EXPECT_LT(t, ktime_get() - set_at, 1000 * MS);
}

// Runs at every CPU count.
KTEST_SUITE(hrtimer_smp, KTEST_CASE(clock_change_reaches_every_cpu));

KTEST_SUITE(hrtimer, KTEST_CASE(expiry_order), KTEST_CASE(cancel_pending_and_running),
	    KTEST_CASE(restart_from_callback), KTEST_CASE(modes_on_each_clock),
	    KTEST_CASE(forward_table), KTEST_CASE(add_safe_and_resolution),
	    KTEST_CASE(clock_was_set_reevaluates), KTEST_CASE(schedule_hrtimeout_lasts));
