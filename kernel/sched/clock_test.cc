// The scheduler clock under a test tick: re-anchored to global (monotonic) time at each tick, constant
// between ticks while the raw clock is, and switched between unstable and stable modes.
#include <norvo/ktest.h>
#include <norvo/workqueue.h>
#include <norvo/sched/clock.h>
#include <norvo/jiffies.h>
#include <norvo/smp.h>
#include <norvo/timekeeping.h>
#include <asm/processor.h>
#include "../time/tick_fixture.h"

// Spins until the monotonic clock passes t.
static void wait_until(ktime_t t)
{
	while (ktime_get() < t)
		cpu_relax();
}

// Unstable mode: after a tick the clock reads the global time of that tick, and it never goes
// backwards; reading it from the CPU's own data and through local_clock agree.
static void clock_follows_the_tick(struct ktest *t)
{
	int cpu = (int)smp_processor_id();
	u64 before, after;
	ktime_t g0, g1, g2;

	KTEST_ASSERT(t, sched_clock_running);
	KTEST_ASSERT(t, !sched_clock_stable());
	// The raw clock may run between ticks (the time-stamp counter does): the CPU's clock then
	// reads up to a tick past the global time of its last tick, and never goes back.
	g0 = ktime_get();
	ktest_tick();
	before = sched_clock_cpu(cpu);
	g1 = ktime_get();
	KTEST_EXPECT_GE(t, before, (u64)g0);
	KTEST_EXPECT_LE(t, before, (u64)g1 + TICK_NSEC);
	KTEST_EXPECT_GE(t, sched_clock_cpu(cpu), before);
	// Three ticks' worth of time later, the next tick anchors the clock there.
	wait_until(g1 + 3 * TICK_NSEC);
	ktest_tick();
	after = local_clock();
	g2 = ktime_get();
	KTEST_EXPECT_GE(t, after, (u64)g1 + 3 * TICK_NSEC);
	KTEST_EXPECT_LE(t, after, (u64)g2 + TICK_NSEC);
	KTEST_EXPECT_GE(t, after - before, 2 * TICK_NSEC);
	KTEST_EXPECT_GE(t, cpu_clock(cpu), after);
	KTEST_EXPECT_GE(t, running_clock(), after);
}

// Declared stable, the raw clock is used directly; declared unstable again, the per-CPU clock.
static void stability_switches_modes(struct ktest *t)
{
	ktime_t g0, g1;

	set_sched_clock_stable();
	KTEST_EXPECT(t, sched_clock_stable());
	u64 local = local_clock(), raw = sched_clock();
	KTEST_EXPECT_LE(t, local, raw);
	KTEST_EXPECT_LE(t, raw - local, TICK_NSEC);
	clear_sched_clock_stable();
	// The key changes in the system work queue.
	flush_scheduled_work();
	KTEST_EXPECT(t, !sched_clock_stable());
	g0 = ktime_get();
	ktest_tick();
	local = local_clock();
	g1 = ktime_get();
	KTEST_EXPECT_GE(t, local, (u64)g0);
	KTEST_EXPECT_LE(t, local, (u64)g1 + TICK_NSEC);
}

KTEST_SUITE(sched_clock, KTEST_CASE(clock_follows_the_tick), KTEST_CASE(stability_switches_modes));
