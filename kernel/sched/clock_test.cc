// The scheduler clock under a test tick: re-anchored to global (monotonic) time at each tick, constant
// between ticks while the raw clock is, and switched between unstable and stable modes.
#include <norvo/ktest.h>
#include <norvo/workqueue.h>
#include <norvo/sched/clock.h>
#include <norvo/jiffies.h>
#include <norvo/smp.h>
#include <norvo/timekeeping.h>
#include <norvo/math64.h>
#include <asm/processor.h>
#include <asm/tsc.h>
#include <asm/sched_clock.h>
#include <norvo/irqflags.h>
#include <asm/cpufeature.h>
#include "../time/tick_fixture.h"
#include "sched.h"

// Spins until the monotonic clock passes t.
static void wait_until(ktime_t t)
{
	while (ktime_get() < t)
		cpu_relax();
}

// local_clock_us is local_clock's value in microseconds, low 32 bits, whichever way the clock
// is read in the mode it is in: taken between two reads of local_clock, it lies between theirs.
static void expect_us_between_reads(struct ktest *t)
{
	unsigned long flags;
	u64 before, after;
	u32 us;

	local_irq_save(flags);
	before = local_clock();
	us = local_clock_us();
	after = local_clock();
	local_irq_restore(flags);
	KTEST_EXPECT_GE(t, (s32)(us - (u32)div_u64(before, NSEC_PER_USEC)), 0);
	KTEST_EXPECT_LE(t, (s32)(us - (u32)div_u64(after, NSEC_PER_USEC)), 0);
}

// Puts the clock in unstable mode for a case and gives it back the mode it had: a synchronised
// TSC leaves it stable from boot.
namespace {
struct unstable_clock {
	bool was_stable;

	unstable_clock() : was_stable(sched_clock_stable())
	{
		if (was_stable) {
			clear_sched_clock_stable();
			// The key changes in the system work queue.
			flush_scheduled_work();
		}
	}
	~unstable_clock()
	{
		if (was_stable)
			set_sched_clock_stable();
	}
	unstable_clock(const unstable_clock &) = delete;
	unstable_clock &operator=(const unstable_clock &) = delete;
};
} // namespace

// Unstable mode: after a tick the clock reads the global time of that tick, and it never goes
// backwards; reading it from the CPU's own data and through local_clock agree. A clock that was
// stable before goes on from the stable clock's value, a fixed offset ahead of global time: then
// the two readings are checked against each other, which the offset does not move.
static void clock_follows_the_tick(struct ktest *t)
{
	int cpu = (int)smp_processor_id();
	u64 before, after;
	ktime_t g0, g1, g2;

	unstable_clock mode;

	KTEST_ASSERT(t, sched_clock_running);
	KTEST_ASSERT(t, !sched_clock_stable());
	// The raw clock may run between ticks (the time-stamp counter does): the CPU's clock then
	// reads up to a tick past the global time of its last tick, and never goes back.
	g0 = ktime_get();
	ktest_tick();
	before = sched_clock_cpu(cpu);
	g1 = ktime_get();
	if (!mode.was_stable) {
		KTEST_EXPECT_GE(t, before, (u64)g0);
		KTEST_EXPECT_LE(t, before, (u64)g1 + TICK_NSEC);
	}
	KTEST_EXPECT_GE(t, sched_clock_cpu(cpu), before);
	// Three ticks' worth of time later, the next tick anchors the clock there.
	wait_until(g1 + 3 * TICK_NSEC);
	ktest_tick();
	after = local_clock();
	g2 = ktime_get();
	if (!mode.was_stable) {
		KTEST_EXPECT_GE(t, after, (u64)g1 + 3 * TICK_NSEC);
		KTEST_EXPECT_LE(t, after, (u64)g2 + TICK_NSEC);
	}
	KTEST_EXPECT_GE(t, after - before, 2 * TICK_NSEC);
	KTEST_EXPECT_LE(t, after - before, (u64)(g2 - g0) + TICK_NSEC);
	KTEST_EXPECT_GE(t, cpu_clock(cpu), after);
	KTEST_EXPECT_GE(t, running_clock(), after);
}

// Unstable mode, read through local_clock: with no tick to re-anchor it (interrupts off), the
// clock stays within a tick of its last anchor however far the raw clock runs. A local_clock
// still reading the raw clock straight, as it may in stable mode, runs on with it.
static void local_clock_holds_between_ticks(struct ktest *t)
{
	unsigned long flags;
	u64 c0, c1;

	unstable_clock mode;

	KTEST_ASSERT(t, !sched_clock_stable());
	local_irq_save(flags);
	c0 = local_clock();
	wait_until(ktime_get() + 3 * TICK_NSEC);
	c1 = local_clock();
	local_irq_restore(flags);
	KTEST_EXPECT_GE(t, c1, c0);
	KTEST_EXPECT_LE(t, c1 - c0, TICK_NSEC);
	expect_us_between_reads(t);
}

// This CPU's run-queue clock, brought up to date as the scheduler does.
static u64 rq_clock_now(void)
{
	struct rq *rq = this_rq();
	unsigned long flags;
	u64 clock;

	raw_spin_lock_irqsave(&rq->lock, flags);
	update_rq_clock(rq);
	clock = rq_clock(rq);
	raw_spin_unlock_irqrestore(&rq->lock, flags);
	return clock;
}

// Declared stable, the clock runs with the raw clock; declared unstable again, it is re-anchored
// at each tick. Neither change may step it: the raw clock runs ahead of global time by about as
// long as the boot took, and a step back holds the run-queue clocks (which never go back) still
// until the clock has caught up, a step forward charges the running task for time it never ran.
static void stability_switches_modes(struct ktest *t)
{
	unstable_clock mode;
	ktime_t g0, g1;
	u64 before, s0, s1, r0, r1, after, later;

	g0 = ktime_get();
	r0 = sched_clock();
	before = local_clock();
	set_sched_clock_stable();
	KTEST_EXPECT(t, sched_clock_stable());
	s0 = local_clock();
	r1 = sched_clock();
	g1 = ktime_get();
	// The latest value any CPU handed out is at most a tick past this CPU's, whose tick may
	// have come a tick before another's; meanwhile the clock ran with global time, then with
	// the raw clock (which a loaded host's lost ticks leave running faster).
	KTEST_EXPECT_GE(t, s0, before);
	KTEST_EXPECT_LE(t, s0 - before, max((u64)(g1 - g0), r1 - r0) + 2 * TICK_NSEC);
	// Every reader adds the offset the change left: the readers in line leave it out only while
	// its key is off, which it may be only while the offset is still zero.
	KTEST_EXPECT(t, !__sched_clock_offset || static_key_enabled(&__sched_clock_offset_key));
	{
		u64 off = __sched_clock_offset, lc, rc;
		unsigned long flags;

		local_irq_save(flags);
		r0 = sched_clock();
		lc = local_clock();
		rc = sched_clock_cpu_inline(this_rq());
		r1 = sched_clock();
		local_irq_restore(flags);
		KTEST_EXPECT_GE(t, lc - off, r0);
		KTEST_EXPECT_LE(t, lc - off, r1);
		KTEST_EXPECT_GE(t, rc - off, r0);
		KTEST_EXPECT_LE(t, rc - off, r1);
	}
	expect_us_between_reads(t);
	// From here the stable clock moves with the raw clock, whatever global time does.
	u64 rp = sched_clock();
	s0 = local_clock();
	r0 = sched_clock();
	while (sched_clock() - r0 < 3 * TICK_NSEC)
		cpu_relax();
	s1 = local_clock();
	r1 = sched_clock();
	KTEST_EXPECT_GE(t, s1 - s0, 3 * TICK_NSEC);
	KTEST_EXPECT_LE(t, s1 - s0, r1 - rp);

	clear_sched_clock_stable();
	// The key changes in the system work queue.
	flush_scheduled_work();
	KTEST_EXPECT(t, !sched_clock_stable());
	after = local_clock();
	KTEST_EXPECT_GE(t, after, s1);
	// And the clock goes on: three ticks' worth of global time later, the next tick has moved
	// it and the run-queue clock on by more than two ticks.
	preempt_disable();
	u64 rq0 = rq_clock_now();
	g0 = ktime_get();
	wait_until(g0 + 3 * TICK_NSEC);
	ktest_tick();
	later = local_clock();
	u64 rq1 = rq_clock_now();
	preempt_enable();
	KTEST_EXPECT_GE(t, later - after, 2 * TICK_NSEC);
	KTEST_EXPECT_GE(t, rq1 - rq0, 2 * TICK_NSEC);
}

// The platform's declaration: a TSC that is in use and was not found unstable makes the clock
// stable (a raw read), and marking it unstable is what takes that back.
static void boot_mode_follows_the_tsc(struct ktest *t)
{
	KTEST_ASSERT(t, sched_clock_running);
	if (!boot_cpu_has(X86_FEATURE_TSC) || check_tsc_disabled())
		KTEST_EXPECT(t, !sched_clock_stable());
	else
		KTEST_EXPECT_EQ(t, (bool)sched_clock_stable(), !check_tsc_unstable());
	if (!sched_clock_stable())
		return;
	// Stable: every read is the raw clock moved by one fixed offset, so the difference of two
	// reads is the raw clock's.
	u64 r0 = sched_clock(), c0 = local_clock();
	while (sched_clock() - r0 < TICK_NSEC)
		cpu_relax();
	u64 c1 = local_clock(), r1 = sched_clock();
	KTEST_EXPECT_GE(t, c1 - c0, (u64)TICK_NSEC);
	KTEST_EXPECT_LE(t, c1 - c0, r1 - r0);
}

// Stable: a read is the raw clock's own value at that moment plus the offset a change of mode
// left, not only a clock that moves as the raw one does. First in the suite, before the case
// below changes modes: a clock with no offset to add takes a way of its own.
// local_clock, and the run queue's read with interrupts off, convert a counter below 2^32 by a
// form of their own, which only the first seconds after a reset reach: the reads are counted, so
// that a boot running this case alone (boot-sched-clock-short) shows that its reads went that
// way; later runs take the form for a wider counter.
static void stable_read_is_the_raw_clock(struct ktest *t)
{
	int short_reads = 0;

	if (!sched_clock_stable())
		return;
	for (int i = 0; i < 3; i++) {
		u64 off = static_key_enabled(&__sched_clock_offset_key) ? __sched_clock_offset : 0;
		unsigned long flags;
		u32 lo, hi0, hi1;

		asm volatile("rdtsc" : "=a"(lo), "=d"(hi0));
		u64 r0 = sched_clock(), c = local_clock(), r1 = sched_clock();
		local_irq_save(flags);
		u64 q = __native_sched_clock_irqs_off(), r2 = sched_clock();
		local_irq_restore(flags);
		asm volatile("rdtsc" : "=a"(lo), "=d"(hi1));

		KTEST_EXPECT_GE(t, c - off, r0);
		KTEST_EXPECT_LE(t, c - off, r1);
		KTEST_EXPECT_GE(t, q, r1);
		KTEST_EXPECT_LE(t, q, r2);
		if (!hi0 && !hi1 && !off)
			short_reads++;
		expect_us_between_reads(t);
	}
	printk("ktest: sched_clock: %d of 3 reads below 2^32\n", short_reads);
}

// local_clock_holds_between_ticks first: the first return to stable mode writes an offset, and
// from then on local_clock never reads the raw clock straight.
KTEST_SUITE(sched_clock, KTEST_CASE(stable_read_is_the_raw_clock),
	    KTEST_CASE(local_clock_holds_between_ticks), KTEST_CASE(clock_follows_the_tick),
	    KTEST_CASE(stability_switches_modes), KTEST_CASE(boot_mode_follows_the_tsc));
