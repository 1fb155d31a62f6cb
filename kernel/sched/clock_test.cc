// The scheduler clock under a test tick: re-anchored to global time at each tick, constant
// between ticks while the raw clock is, and switched between unstable and stable modes.
#include <norvo/ktest.h>
#include <norvo/sched/clock.h>
#include <norvo/jiffies.h>
#include <norvo/smp.h>
#include "../time/tick_fixture.h"

static u64 ticks_since_boot_ns(void)
{
	return (jiffies_64 - INITIAL_JIFFIES) * TICK_NSEC;
}

// Unstable mode: after a tick the clock reads the global time of that tick, and it never goes
// backwards; reading it from the CPU's own data and through local_clock agree.
static void clock_follows_the_tick(struct ktest *t)
{
	int cpu = (int)smp_processor_id();
	u64 before, after;

	KTEST_ASSERT(t, sched_clock_running);
	KTEST_ASSERT(t, !sched_clock_stable());
	// The raw clock may run between ticks (the time-stamp counter does): the CPU's clock then
	// reads up to a tick past the global time of its last tick, and never goes back.
	ktest_tick();
	before = sched_clock_cpu(cpu);
	KTEST_EXPECT_GE(t, before, ticks_since_boot_ns());
	KTEST_EXPECT_LE(t, before, ticks_since_boot_ns() + TICK_NSEC);
	KTEST_EXPECT_GE(t, sched_clock_cpu(cpu), before);
	ktest_tick_n(3);
	after = local_clock();
	KTEST_EXPECT_GE(t, after, ticks_since_boot_ns());
	KTEST_EXPECT_LE(t, after, ticks_since_boot_ns() + TICK_NSEC);
	KTEST_EXPECT_GE(t, after - before, 2 * TICK_NSEC);
	KTEST_EXPECT_LE(t, after - before, 4 * TICK_NSEC);
	KTEST_EXPECT_GE(t, cpu_clock(cpu), after);
	KTEST_EXPECT_GE(t, running_clock(), after);
}

// Declared stable, the raw clock is used directly; declared unstable again, the per-CPU clock.
static void stability_switches_modes(struct ktest *t)
{
	set_sched_clock_stable();
	KTEST_EXPECT(t, sched_clock_stable());
	u64 local = local_clock(), raw = sched_clock();
	KTEST_EXPECT_LE(t, local, raw);
	KTEST_EXPECT_LE(t, raw - local, TICK_NSEC);
	clear_sched_clock_stable();
	KTEST_EXPECT(t, !sched_clock_stable());
	ktest_tick();
	local = local_clock();
	KTEST_EXPECT_GE(t, local, ticks_since_boot_ns());
	KTEST_EXPECT_LE(t, local, ticks_since_boot_ns() + TICK_NSEC);
}

KTEST_SUITE(sched_clock, KTEST_CASE(clock_follows_the_tick), KTEST_CASE(stability_switches_modes));
