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
	ktest_tick();
	before = sched_clock_cpu(cpu);
	KTEST_EXPECT_EQ(t, before, ticks_since_boot_ns());
	KTEST_EXPECT_EQ(t, sched_clock_cpu(cpu), before);
	ktest_tick_n(3);
	after = local_clock();
	KTEST_EXPECT_EQ(t, after - before, 3 * TICK_NSEC);
	KTEST_EXPECT_EQ(t, cpu_clock(cpu), after);
	KTEST_EXPECT_EQ(t, running_clock(), after);
}

// Declared stable, the raw clock is used directly; declared unstable again, the per-CPU clock.
static void stability_switches_modes(struct ktest *t)
{
	set_sched_clock_stable();
	KTEST_EXPECT(t, sched_clock_stable());
	KTEST_EXPECT_EQ(t, local_clock(), sched_clock());
	clear_sched_clock_stable();
	KTEST_EXPECT(t, !sched_clock_stable());
	ktest_tick();
	KTEST_EXPECT_EQ(t, local_clock(), ticks_since_boot_ns());
}

KTEST_SUITE(sched_clock, KTEST_CASE(clock_follows_the_tick), KTEST_CASE(stability_switches_modes));
