// The TSC: the model-specific-register table, the PIT/reference agreement window, the PM-timer
// reference, the refinement's 1% window, disturbed reference reads, and the scale behind
// sched_clock.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/string.h>
#include <norvo/irqflags.h>
#include <norvo/sched/clock.h>
#include <norvo/acpi_pmtmr.h>
#include <asm/tsc.h>
#include <asm/i8253.h>
#include "tsc_internal.h"

static void msr_frequency_table(struct ktest *t)
{
	struct ktest_log r;

	KTEST_EXPECT(t, tsc_msr_freq_desc(6, 0x99) == NULL);
	KTEST_EXPECT(t, tsc_msr_freq_desc(15, 0x27) == NULL);
	const struct freq_desc *penwell = tsc_msr_freq_desc(6, 0x27);
	const struct freq_desc *bay_trail = tsc_msr_freq_desc(6, 0x37);
	KTEST_ASSERT(t, penwell && bay_trail);
	KTEST_EXPECT_EQ(t, penwell->msr_plat, 0);
	KTEST_EXPECT_EQ(t, bay_trail->msr_plat, 1);

	ktest_log_start(&r);
	KTEST_EXPECT_EQ(t, tsc_msr_khz(penwell, 10, 5), 998400);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&r, "Maximum core-clock to bus-clock ratio: 0xa"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&r, "Resolved frequency ID: 5, frequency: 99840 KHz"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&r, "TSC runs at 998400 KHz"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&r, "lapic_timer_frequency = 399360"), 1);
	// A code that selects a 0 entry, or no ratio: the PIT path has to do.
	KTEST_EXPECT_EQ(t, tsc_msr_khz(penwell, 10, 0), 0);
	KTEST_EXPECT_EQ(t, tsc_msr_khz(bay_trail, 0, 1), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&r, "Fast TSC calibration using MSR failed"), 2);
	KTEST_EXPECT_EQ(t, tsc_msr_khz(bay_trail, 16, 3), 16 * 166400);
}

static void agreement_windows(struct ktest *t)
{
	static const struct {
		unsigned long pit, ref;
		bool match;
	} pit_ref[] = {
		{ 90, 100, true }, { 110, 100, true }, { 89, 100, false }, { 111, 100, false },
		{ 2096000, 2095000, true }, { 1000000, 2000000, false },
	};
	for (const auto &c : pit_ref)
		KTEST_EXPECT_EQ(t, tsc_pit_matches_ref(c.pit, c.ref), c.match);

	static const struct {
		unsigned long boot, refined;
		bool ok;
	} refine[] = {
		{ 2000000, 2020000, true }, { 2000000, 1980000, true }, { 2000000, 2020001, false },
		{ 2000000, 2030000, false }, { 2000000, 1970000, false },
	};
	for (const auto &c : refine)
		KTEST_EXPECT_EQ(t, tsc_refined_khz_ok(c.boot, c.refined), c.ok);
}

// One second of a 2 GHz TSC against the PM timer, with and without its wrap.
static void pm_timer_reference(struct ktest *t)
{
	const u64 tsc_delta = 2000000000ULL * 1000000;

	KTEST_EXPECT_EQ(t, calc_pmtimer_ref(tsc_delta, 1000, 1000 + PMTMR_TICKS_PER_SEC), 2000000);
	KTEST_EXPECT_EQ(t, calc_pmtimer_ref(tsc_delta, 0xff0000, (0xff0000 + PMTMR_TICKS_PER_SEC) & ACPI_PM_MASK),
			2000000);
	KTEST_EXPECT_EQ(t, calc_pmtimer_ref(tsc_delta, 0, 0), ULONG_MAX);
}

// The refinement adopts a result within 1% of the boot value and keeps the boot value otherwise.
static void refinement(struct ktest *t)
{
	unsigned long khz = tsc_khz;
	int unstable = check_tsc_unstable();
	struct ktest_log r;

	tsc_unstable = 0;
	tsc_khz = 2000000;
	ktest_log_start(&r);
	// 1.5% away: discarded.
	tsc_refine_calibration(0, 2030000000ULL, 0, PMTMR_TICKS_PER_SEC);
	KTEST_EXPECT_EQ(t, tsc_khz, 2000000);
	// 0.5%: adopted.
	tsc_refine_calibration(0, 2010000000ULL, 0, PMTMR_TICKS_PER_SEC);
	KTEST_EXPECT_EQ(t, tsc_khz, 2010000);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&r, "tsc: Refined TSC clocksource calibration: 2010.000 MHz"), 1);
	// A disturbed read or no reference: nothing.
	tsc_refine_calibration(0, ULLONG_MAX, 0, PMTMR_TICKS_PER_SEC);
	tsc_refine_calibration(0, 2000000000ULL, 7, 7);
	KTEST_EXPECT_EQ(t, tsc_khz, 2010000);
	tsc_khz = khz;
	tsc_unstable = unstable;
}

static int ref_reads;

static u32 quick_ref(void)
{
	ref_reads++;
	return 42;
}

// Longer than an SMI threshold's worth of cycles between the two TSC reads.
static u32 disturbed_ref(void)
{
	u64 start = get_cycles();

	ref_reads++;
	while (get_cycles() - start < 60000)
		cpu_relax();
	return 43;
}

static void reference_reads(struct ktest *t)
{
	u64 ref = 0, tsc;
	unsigned long flags;

	local_irq_save(flags);
	// A retry or two when the emulator was slow between the reads; an SMI-length gap every
	// time is the other case.
	ref_reads = 0;
	tsc = tsc_read_refs(&ref, quick_ref);
	KTEST_EXPECT_NE(t, tsc, ULLONG_MAX);
	KTEST_EXPECT_EQ(t, ref, 42);
	KTEST_EXPECT_LE(t, ref_reads, 5);
	ref_reads = 0;
	tsc = tsc_read_refs(&ref, disturbed_ref);
	KTEST_EXPECT_EQ(t, tsc, ULLONG_MAX);
	KTEST_EXPECT_EQ(t, ref_reads, 5);
	local_irq_restore(flags);
}

// A PIT pass measures the TSC over the count; a CPU stopped anywhere in it, right after the start
// included, gives no value rather than a frequency too small by as much as the stop.
static void pit_pass_disturbances(struct ktest *t)
{
	const u32 latch = PIT_TICK_RATE / 100;
	unsigned long flags, khz, stalled_start, few_reads;
	u64 start, end;

	local_irq_save(flags);
	khz = pit_pass_finish(pit_pass_begin(latch), 10, 1000);
	// A fifth of the pass with the CPU held, just after the count starts.
	start = pit_pass_begin(latch);
	end = get_cycles() + (u64)tsc_khz * 2;
	while (get_cycles() < end)
		cpu_relax();
	stalled_start = pit_pass_finish(start, 10, 1000);
	local_irq_restore(flags);

	KTEST_EXPECT_NE(t, khz, ULONG_MAX);
	KTEST_EXPECT(t, tsc_pit_matches_ref(khz, tsc_khz));
	KTEST_EXPECT_EQ(t, stalled_start, ULONG_MAX);
	// Too few reads for the minimum: no value either.
	local_irq_save(flags);
	few_reads = pit_pass_finish(pit_pass_begin(latch), 10, 1 << 30);
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, few_reads, ULONG_MAX);
}

// A new scale keeps the clock continuous; the multiplier is 2^10 ns per cycle at 1 GHz.
static void scale_changes_are_continuous(struct ktest *t)
{
	unsigned long flags;
	u64 before, after, tsc;

	local_irq_save(flags);
	set_cyc2ns_scale(1000000, 0);
	tsc = get_cycles();
	KTEST_EXPECT_EQ(t, cycles_2_ns(tsc + 1000000000) - cycles_2_ns(tsc), 1000000000);
	before = cycles_2_ns(get_cycles());
	set_cyc2ns_scale(2000000, 0);
	after = cycles_2_ns(get_cycles());
	KTEST_EXPECT_GE(t, after, before);
	KTEST_EXPECT_LT(t, after - before, 10000000);
	tsc = get_cycles();
	KTEST_EXPECT_EQ(t, cycles_2_ns(tsc + 2000000000ULL) - cycles_2_ns(tsc), 1000000000);
	// Not every rate is exact: 3 GHz is 341/1024 ns a cycle.
	set_cyc2ns_scale(3000000, 0);
	tsc = get_cycles();
	KTEST_EXPECT_GE(t, cycles_2_ns(tsc + 3000000000ULL) - cycles_2_ns(tsc), 999023437);
	KTEST_EXPECT_LE(t, cycles_2_ns(tsc + 3000000000ULL) - cycles_2_ns(tsc), 999023438);
	// Back to the calibrated scale (none if the calibration failed).
	set_cyc2ns_scale(cpu_khz ? cpu_khz : 1000000, 0);
	struct cyc2ns_data *d = cyc2ns_read_begin();
	KTEST_EXPECT_EQ(t, d->cyc2ns_shift, 10);
	KTEST_EXPECT_EQ(t, d->__count, 1);
	cyc2ns_read_end(d);
	KTEST_EXPECT_EQ(t, d->__count, 0);
	local_irq_restore(flags);

	u64 s1 = sched_clock(), s2 = sched_clock();
	KTEST_EXPECT_GE(t, s2, s1);
	KTEST_EXPECT_EQ(t, recalibrate_cpu_khz(), -19);
}

KTEST_SUITE(tsc, KTEST_CASE(msr_frequency_table), KTEST_CASE(agreement_windows),
	    KTEST_CASE(pm_timer_reference), KTEST_CASE(refinement), KTEST_CASE(reference_reads),
	    KTEST_CASE(pit_pass_disturbances), KTEST_CASE(scale_changes_are_continuous));
