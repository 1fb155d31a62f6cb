// The time-stamp counter: measuring its frequency at boot (model-specific registers on some Atom
// SoCs, else the PIT, checked against the PM timer), the per-CPU cycles-to-nanoseconds scale
// behind sched_clock, the "tsc" clock source, and the rules that declare the TSC unstable.
//
// Each CPU's scale is double-buffered (struct cyc2ns): the writer, on that CPU with interrupts
// off, fills the slot readers are not using and publishes it with a write barrier; a reader
// interrupted by the writer keeps a consistent slot. Everything else is written once at start-up.
#define pr_fmt(fmt) "tsc: " fmt

#include <norvo/clocksource.h>
#include <norvo/jiffies.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/math64.h>
#include <norvo/percpu.h>
#include <norvo/preempt.h>
#include <norvo/smp.h>
#include <norvo/cpumask.h>
#include <norvo/delay.h>
#include <norvo/acpi_pmtmr.h>
#include <norvo/sched/clock.h>
#include <asm/tsc.h>
#include <asm/sched_clock.h>
#include <asm/i8253.h>
#include <asm/io.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/smp_ops.h>
#include <asm/x86_init.h>
#include <asm/percpu.h>
#include "tsc_internal.h"
#include "cpu/cpu.h"

unsigned long cpu_khz;
unsigned long tsc_khz;
int tsc_unstable;
int tsc_disabled = -1;
int tsc_clocksource_reliable;

bool tsc_sched_clock;
struct static_key tsc_sched_clock_key = STATIC_KEY_INIT_FALSE;

// tsc_init decides before code can be patched; the key takes the decision over once it can.
static int __init tsc_sched_clock_key_init(void)
{
	if (READ_ONCE(tsc_sched_clock))
		sched_clock_tsc_key_enable();
	return 0;
}
early_initcall(tsc_sched_clock_key_init);

static notrace cycle_t read_tsc(struct clocksource *)
{
	return (cycle_t)get_cycles();
}

static void tsc_cs_mark_unstable(struct clocksource *cs);

static struct clocksource clocksource_tsc = {
	.read = read_tsc,
	.mask = CLOCKSOURCE_MASK(64),
	.archdata = { .vclock_mode = VCLOCK_TSC },
	.name = "tsc",
	.rating = 300,
	.flags = CS_CONTINUOUS | CS_MUST_VERIFY,
	.mark_unstable = tsc_cs_mark_unstable,
};

// ---- cycles to nanoseconds -----------------------------------------------------------------

DEFINE_PER_CPU(struct cyc2ns, cyc2ns);

struct cyc2ns_data *cyc2ns_read_begin(void)
{
	return __cyc2ns_read_begin();
}

void cyc2ns_read_end(struct cyc2ns_data *head)
{
	__cyc2ns_read_end(head);
}

static struct cyc2ns_data *cyc2ns_write_begin(int cpu)
{
	struct cyc2ns *c2n = &per_cpu(cyc2ns, cpu);
	struct cyc2ns_data *data = c2n->data;

	if (data == c2n->head)
		data++;
	// A reader may still be inside the slot we are about to fill.
	while (READ_ONCE(c2n->tail) == data)
		cpu_relax();
	return data;
}

static void cyc2ns_write_end(int cpu, struct cyc2ns_data *data)
{
	struct cyc2ns *c2n = &per_cpu(cyc2ns, cpu);

	// The slot's contents before the pointer to it; pairs with the reader's dependent load.
	smp_wmb();
	WRITE_ONCE(c2n->head, data);
}

static void cyc2ns_data_init(struct cyc2ns_data *data)
{
	data->cyc2ns_mul = 0;
	data->cyc2ns_shift = CYC2NS_SCALE_FACTOR;
	data->cyc2ns_offset = 0;
	data->__count = 0;
}

static void cyc2ns_init(int cpu)
{
	struct cyc2ns *c2n = &per_cpu(cyc2ns, cpu);

	cyc2ns_data_init(&c2n->data[0]);
	cyc2ns_data_init(&c2n->data[1]);
	c2n->head = c2n->data;
	c2n->tail = c2n->data;
}

u64 cycles_2_ns(u64 cyc)
{
	return __cycles_2_ns(cyc);
}

// The scheduler clock is told around the change, as around an idle period: the per-CPU clock
// re-anchors to the new scale.
void set_cyc2ns_scale(unsigned long khz, int cpu)
{
	unsigned long long tsc_now, ns_now;
	struct cyc2ns_data *data;
	unsigned long flags;

	local_irq_save(flags);
	sched_clock_idle_sleep_event();
	if (!khz)
		goto done;

	data = cyc2ns_write_begin(cpu);

	// Continuous across the change: the new offset makes now read the same in both scales.
	tsc_now = rdtsc();
	ns_now = cycles_2_ns(tsc_now);

	data->cyc2ns_mul = (u32)div_u64(((u64)NSEC_PER_MSEC << CYC2NS_SCALE_FACTOR) + khz / 2, khz);
	data->cyc2ns_shift = CYC2NS_SCALE_FACTOR;
	data->cyc2ns_offset = ns_now - mul_u64_u32_shr(tsc_now, data->cyc2ns_mul,
						       CYC2NS_SCALE_FACTOR);

	cyc2ns_write_end(cpu, data);
done:
	sched_clock_idle_wakeup_event(0);
	local_irq_restore(flags);
}

// Until the TSC is known usable, ticks since start-up (0 while no tick runs). Out of line, so
// that the compiler keeps the TSC read in one body with its caller's frame instead of splitting
// it into a second function behind a wrapper.
u64 sched_clock_ticks(void)
{
	return jiffies_since_boot() * TICK_NSEC;
}

// The clock the ring buffer stamps every record with: without the hook, so that a record written
// under the function tracer does not pass through the tracer's entry a second time to read it.
notrace u64 native_sched_clock(void)
{
	return __native_sched_clock();
}

// A paravirtualised guest's own clock replaces the native one here once guests are supported.
notrace u64 sched_clock(void)
{
	return __native_sched_clock();
}

// ---- boot options --------------------------------------------------------------------------

static int __init notsc_setup(char *)
{
	pr_warn("Kernel compiled with CONFIG_X86_TSC, cannot disable TSC completely\n");
	tsc_disabled = 1;
	return 1;
}
__setup("notsc", notsc_setup);

// "noirqtime" would keep interrupt time out of task accounting, which this kernel does not
// account separately: the value is accepted for its own sake.
static int __init tsc_setup(char *str)
{
	if (!strcmp(str, "reliable"))
		tsc_clocksource_reliable = 1;
	return 1;
}
__setup("tsc=", tsc_setup);

// ---- calibration ---------------------------------------------------------------------------

// Intel Atom SoCs whose TSC runs at bus clock times the maximum ratio, and their bus clocks in
// kHz by the frequency code of MSR 0xCD.
static const struct freq_desc freq_desc_tables[] = {
	{ 6, 0x27, 0, { 0, 0, 0, 0, 0, 99840, 0, 83200 } },
	{ 6, 0x35, 0, { 0, 133200, 0, 0, 0, 99840, 0, 83200 } },
	{ 6, 0x4a, 1, { 0, 99840, 133200, 0, 0, 0, 0, 0 } },
	{ 6, 0x37, 1, { 83200, 99840, 133200, 166400, 0, 0, 0, 0 } },
	{ 6, 0x5a, 1, { 83200, 99840, 133200, 99840, 0, 0, 0, 0 } },
};

#define MSR_FSB_FREQ 0xcd
#define MSR_PLATFORM_INFO 0xce
#define MSR_IA32_PERF_STATUS 0x198

const struct freq_desc *tsc_msr_freq_desc(u8 family, u8 model)
{
	for (const struct freq_desc &d : freq_desc_tables)
		if (d.x86_family == family && d.x86_model == model)
			return &d;
	return NULL;
}

// The local APIC timer runs at the bus clock: its count per tick, so that the APIC code can skip
// its own calibration. It is handed over here once the APIC code exists.
unsigned long tsc_msr_khz(const struct freq_desc *desc, u32 ratio, u32 freq_id)
{
	u32 freq;

	printk(KERN_INFO "Maximum core-clock to bus-clock ratio: 0x%x\n", ratio);
	if (!ratio)
		goto fail;

	freq = desc->freqs[freq_id & 0x7];
	printk(KERN_INFO "Resolved frequency ID: %u, frequency: %u KHz\n", freq_id & 0x7, freq);
	if (!freq)
		goto fail;

	printk(KERN_INFO "TSC runs at %lu KHz\n", (unsigned long)freq * ratio);
	printk(KERN_INFO "lapic_timer_frequency = %d\n", (int)(freq * 1000 / HZ));
	return (unsigned long)freq * ratio;

fail:
	printk(KERN_WARNING "Fast TSC calibration using MSR failed\n");
	return 0;
}

unsigned long try_msr_calibrate_tsc(void)
{
	const struct freq_desc *desc = tsc_msr_freq_desc(boot_cpu_data.x86, boot_cpu_data.x86_model);
	u64 v;
	u32 ratio;

	if (!desc)
		return 0;

	if (desc->msr_plat) {
		if (rdmsrl_safe(MSR_PLATFORM_INFO, &v))
			return tsc_msr_khz(desc, 0, 0);
		ratio = (u32)(v >> 8) & 0x1f;
	} else {
		if (rdmsrl_safe(MSR_IA32_PERF_STATUS, &v))
			return tsc_msr_khz(desc, 0, 0);
		ratio = (u32)(v >> 40) & 0x1f;
	}
	if (ratio && rdmsrl_safe(MSR_FSB_FREQ, &v))
		return tsc_msr_khz(desc, 0, 0);
	return tsc_msr_khz(desc, ratio, (u32)v & 0x7);
}

// The MSB of PIT channel 2 (the LSB read first and ignored).
static inline int pit_verify_msb(unsigned char val)
{
	inb(PIT_CH2);
	return inb(PIT_CH2) == val;
}

// While the MSB still reads val: the TSC at the last such read, and the uncertainty of it.
static inline int pit_expect_msb(unsigned char val, u64 *tscp, unsigned long *deltap)
{
	int count;
	u64 tsc = 0, prev_tsc = 0;

	for (count = 0; count < 50000; count++) {
		if (!pit_verify_msb(val))
			break;
		prev_tsc = tsc;
		tsc = get_cycles();
	}
	*deltap = (unsigned long)(get_cycles() - prev_tsc);
	*tscp = tsc;
	return count > 5;
}

// 50 ms of PIT counts, in steps of the MSB (256 counts).
#define MAX_QUICK_PIT_MS 50
#define MAX_QUICK_PIT_ITERATIONS (MAX_QUICK_PIT_MS * PIT_TICK_RATE / 1000 / 256)

// Times MSB steps of the PIT with the TSC until the error is below 500 ppm.
static unsigned long quick_pit_calibrate(void)
{
	int i;
	u64 tsc, delta;
	unsigned long d1, d2;

	// Gate high, speaker off; channel 2 in mode 0 (one decrement per input cycle) from 0xffff.
	outb((inb(0x61) & ~0x02) | 0x01, 0x61);
	outb(0xb0, PIT_MODE);
	outb(0xff, PIT_CH2);
	outb(0xff, PIT_CH2);
	// The count starts at the next input edge; one read of it is delay enough.
	pit_verify_msb(0);

	if (pit_expect_msb(0xff, &tsc, &d1)) {
		for (i = 1; i <= (int)MAX_QUICK_PIT_ITERATIONS; i++) {
			if (!pit_expect_msb(0xff - i, &delta, &d2))
				break;
			delta -= tsc;
			if (d1 + d2 >= delta >> 11)
				continue;
			// Once more: every TSC read so far was in step with the PIT.
			if (!pit_verify_msb(0xfe - i))
				break;
			delta *= PIT_TICK_RATE;
			do_div(delta, i * 256 * 1000);
			pr_info("Fast TSC calibration using PIT\n");
			return (unsigned long)delta;
		}
	}
	pr_info("Fast TSC calibration failed\n");
	return 0;
}

// Starts PIT channel 2 counting down `latch` in mode 0 and gives the TSC read just before the
// count's last byte starts it.
u64 pit_pass_begin(u32 latch)
{
	u64 tsc;

	outb((inb(0x61) & ~0x02) | 0x01, 0x61);
	outb(0xb0, PIT_MODE);
	outb(latch & 0xff, PIT_CH2);
	tsc = get_cycles();
	outb(latch >> 8, PIT_CH2);
	return tsc;
}

// The TSC from `start` until the count ends, over `ms` milliseconds; ULONG_MAX when the loop was
// disturbed (too few reads, or one step over ten times another: an SMI, or a host that stopped
// the CPU). The steps run from before the start to after the read that saw the end: a stop in
// the first would end the count early in TSC terms, one in the last would hide its end, and
// either gave a frequency too small by as much as the stop.
unsigned long pit_pass_finish(u64 start, unsigned long ms, int loopmin)
{
	u64 tsc, delta;
	unsigned long tscmin, tscmax;
	int pitcnt;
	bool ended;

	tsc = start;
	pitcnt = 0;
	tscmax = 0;
	tscmin = ULONG_MAX;
	do {
		ended = inb(0x61) & 0x20;
		delta = get_cycles() - tsc;
		tsc += delta;
		if ((unsigned long)delta < tscmin)
			tscmin = (unsigned int)delta;
		if ((unsigned long)delta > tscmax)
			tscmax = (unsigned int)delta;
		pitcnt++;
	} while (!ended);

	if (pitcnt < loopmin || tscmax > 10 * tscmin)
		return ULONG_MAX;

	delta = tsc - start;
	do_div(delta, ms);
	return (unsigned long)delta;
}

static unsigned long pit_calibrate_tsc(u32 latch, unsigned long ms, int loopmin)
{
	return pit_pass_finish(pit_pass_begin(latch), ms, loopmin);
}

// Two TSC reads around one reference reading, closer than an SMI could fit.
#define MAX_RETRIES 5
#define SMI_TRESHOLD 50000

u64 tsc_read_refs(u64 *p, u32 (*read_ref)(void))
{
	u64 t1, t2;
	int i;

	for (i = 0; i < MAX_RETRIES; i++) {
		t1 = get_cycles();
		*p = read_ref();
		t2 = get_cycles();
		if ((t2 - t1) < SMI_TRESHOLD)
			return t2;
	}
	return ULLONG_MAX;
}

// kHz from a TSC delta (already times 10^6) over the PM-timer ticks between pm1 and pm2.
unsigned long calc_pmtimer_ref(u64 deltatsc, u64 pm1, u64 pm2)
{
	u64 tmp;

	if (!pm1 && !pm2)
		return ULONG_MAX;
	if (pm2 < pm1)
		pm2 += (u64)ACPI_PM_OVRRUN;
	pm2 -= pm1;
	tmp = pm2 * 1000000000LL;
	do_div(tmp, PMTMR_TICKS_PER_SEC);
	if (!tmp)
		return ULONG_MAX;
	return (unsigned long)div64_u64(deltatsc, tmp);
}

// The PIT and the reference agree within 10%.
bool tsc_pit_matches_ref(unsigned long tsc_pit_min, unsigned long tsc_ref_min)
{
	u64 delta = (u64)tsc_pit_min * 100;

	do_div(delta, tsc_ref_min);
	return delta >= 90 && delta <= 110;
}

// PIT passes: latch, milliseconds, minimum reads; the longer one for virtual machines whose PIT
// failed twice.
#define CAL_MS 10
#define CAL_LATCH (PIT_TICK_RATE / (1000 / CAL_MS))
#define CAL_PIT_LOOPS 1000
#define CAL2_MS 50
#define CAL2_LATCH (PIT_TICK_RATE / (1000 / CAL2_MS))
#define CAL2_PIT_LOOPS 5000

// The reference is the PM timer; the HPET main counter takes its place once the HPET driver
// exists (the HPET is preferred when enabled).
static u32 tsc_ref_read(void)
{
	return acpi_pm_read_early();
}

static const char tsc_ref_name[] = "PMTIMER";

unsigned long native_calibrate_tsc(void)
{
	u64 tsc1, tsc2, ref1, ref2;
	unsigned long tsc_pit_min = ULONG_MAX, tsc_ref_min = ULONG_MAX;
	unsigned long flags, latch, ms, fast_calibrate;
	int i, loopmin;

	local_irq_save(flags);
	fast_calibrate = try_msr_calibrate_tsc();
	local_irq_restore(flags);
	if (fast_calibrate)
		return fast_calibrate;

	local_irq_save(flags);
	fast_calibrate = quick_pit_calibrate();
	local_irq_restore(flags);
	if (fast_calibrate)
		return fast_calibrate;

	latch = CAL_LATCH;
	ms = CAL_MS;
	loopmin = CAL_PIT_LOOPS;

	for (i = 0; i < 3; i++) {
		unsigned long tsc_pit_khz;

		local_irq_save(flags);
		tsc1 = tsc_read_refs(&ref1, tsc_ref_read);
		tsc_pit_khz = pit_calibrate_tsc(latch, ms, loopmin);
		tsc2 = tsc_read_refs(&ref2, tsc_ref_read);
		local_irq_restore(flags);

		tsc_pit_min = min(tsc_pit_min, tsc_pit_khz);

		// No reference, or a reference read disturbed by an SMI: nothing to compare.
		if (ref1 == ref2)
			continue;
		if (tsc1 == ULLONG_MAX || tsc2 == ULLONG_MAX)
			continue;

		tsc2 = (tsc2 - tsc1) * 1000000LL;
		tsc2 = calc_pmtimer_ref(tsc2, ref1, ref2);
		tsc_ref_min = min(tsc_ref_min, (unsigned long)tsc2);

		// Within 10% of each other: the reference is the more precise.
		if (tsc_pit_matches_ref(tsc_pit_min, tsc_ref_min)) {
			pr_info("PIT calibration matches %s. %d loops\n", tsc_ref_name, i + 1);
			return tsc_ref_min;
		}

		// A PIT that failed twice is a virtual one: give it a longer pass.
		if (i == 1 && tsc_pit_min == ULONG_MAX) {
			latch = CAL2_LATCH;
			ms = CAL2_MS;
			loopmin = CAL2_PIT_LOOPS;
		}
	}

	if (tsc_pit_min == ULONG_MAX) {
		pr_warn("Unable to calibrate against PIT\n");
		if (!ref1 && !ref2) {
			pr_notice("No reference (HPET/PMTIMER) available\n");
			return 0;
		}
		if (tsc_ref_min == ULONG_MAX) {
			pr_warn("HPET/PMTIMER calibration failed\n");
			return 0;
		}
		pr_info("using %s reference calibration\n", tsc_ref_name);
		return tsc_ref_min;
	}

	if (!ref1 && !ref2) {
		pr_info("Using PIT calibration value\n");
		return tsc_pit_min;
	}
	if (tsc_ref_min == ULONG_MAX) {
		pr_warn("HPET/PMTIMER calibration failed. Using PIT calibration.\n");
		return tsc_pit_min;
	}

	// Some PM timers run at twice their rate: in doubt, the PIT.
	pr_warn("PIT calibration deviates from %s: %lu %lu\n", tsc_ref_name, tsc_pit_min,
		tsc_ref_min);
	pr_info("Using PIT calibration value\n");
	return tsc_pit_min;
}

int recalibrate_cpu_khz(void)
{
	return -ENODEV;
}

// ---- stability -----------------------------------------------------------------------------

int check_tsc_unstable(void)
{
	return tsc_unstable;
}

int check_tsc_disabled(void)
{
	return tsc_disabled;
}

// The first marking wins; false when the TSC was unstable already.
static bool tsc_set_unstable(const char *reason)
{
	if (tsc_unstable)
		return false;
	tsc_unstable = 1;
	clear_sched_clock_stable();
	pr_info("Marking TSC unstable due to %s\n", reason);
	return true;
}

// The watchdog found the clocksource off. The scheduler clock must stop reading the TSC raw too:
// else CPU clocks and lockup time stamps run on the TSC while the wall clock runs on what
// replaced it, and on a stalled host (whose jiffies lose ticks) CPU time outruns the wall.
// Runs under the watchdog's lock: the clocksource's own marking is already in hand.
static void tsc_cs_mark_unstable(struct clocksource *)
{
	tsc_set_unstable("clocksource watchdog");
}

void mark_tsc_unstable(const char *reason)
{
	if (!tsc_set_unstable(reason))
		return;
	// A registered clock source goes through the watchdog's demotion; before registration
	// only its record changes.
	if (clocksource_tsc.mult) {
		clocksource_mark_unstable(&clocksource_tsc);
	} else {
		clocksource_tsc.flags |= CS_UNSTABLE;
		clocksource_tsc.rating = 0;
	}
}

int unsynchronized_tsc(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC) || tsc_unstable)
		return 1;
	if (boot_cpu_has(X86_FEATURE_CONSTANT_TSC))
		return 0;
	if (tsc_clocksource_reliable)
		return 0;
	// Intel systems keep their TSCs in step; others with several sockets may not.
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL && num_possible_cpus() > 1)
		return 1;
	return 0;
}

// The Geode LX says in MSR 0x1900 whether its TSC keeps running in every state.
#define MSR_GEODE_BUSCONT_CONF0 0x1900
#define RTSC_SUSP 0x100

static void __init check_system_tsc_reliable(void)
{
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_data.x86 == 5 &&
	    boot_cpu_data.x86_model == 10) {
		u64 v;

		if (!rdmsrl_safe(MSR_GEODE_BUSCONT_CONF0, &v) && (v & RTSC_SUSP))
			tsc_clocksource_reliable = 1;
	}
	if (boot_cpu_has(X86_FEATURE_TSC_RELIABLE))
		tsc_clocksource_reliable = 1;
}

// The loops_per_jiffy of another online CPU of the same package, or 0. A CPU being started is
// not online yet, and its package number is known from its identification, which comes first.
static unsigned long online_sibling_lpj(int cpu)
{
	int sibling;

	for_each_online_cpu(sibling) {
		if (sibling != cpu && cpu_data(sibling).phys_proc_id == cpu_data(cpu).phys_proc_id &&
		    cpu_data(sibling).loops_per_jiffy)
			return cpu_data(sibling).loops_per_jiffy;
	}
	return 0;
}

// With a constant TSC (or no TSC delay at all) every CPU of a package runs the delay loop at the
// same speed, so a sibling's calibration holds for this CPU too.
unsigned long calibrate_delay_is_known(void)
{
	if (!tsc_disabled && !boot_cpu_has(X86_FEATURE_CONSTANT_TSC))
		return 0;
	return online_sibling_lpj(smp_processor_id());
}

// ---- suspend -------------------------------------------------------------------------------

static unsigned long long cyc2ns_suspend;

void tsc_save_sched_clock_state(void)
{
	if (!sched_clock_stable())
		return;
	cyc2ns_suspend = sched_clock();
}

// The TSC may have restarted from 0: make sched_clock continue from where it stopped. Nothing
// else runs yet, so both slots of every CPU are written directly.
void tsc_restore_sched_clock_state(void)
{
	unsigned long long offset;
	unsigned long flags;
	int cpu;

	if (!sched_clock_stable())
		return;

	local_irq_save(flags);
	this_cpu_ptr(&cyc2ns)->data[0].cyc2ns_offset = 0;
	this_cpu_ptr(&cyc2ns)->data[1].cyc2ns_offset = 0;
	offset = cyc2ns_suspend - sched_clock();
	for_each_possible_cpu(cpu) {
		per_cpu(cyc2ns, cpu).data[0].cyc2ns_offset = offset;
		per_cpu(cyc2ns, cpu).data[1].cyc2ns_offset = offset;
	}
	local_irq_restore(flags);
}

// ---- the clock source ----------------------------------------------------------------------

// Adopts a refined frequency only within 1% of the boot calibration.
bool tsc_refined_khz_ok(unsigned long boot_khz, unsigned long freq)
{
	unsigned long diff = boot_khz > freq ? boot_khz - freq : freq - boot_khz;

	return diff <= boot_khz / 100;
}

// STAND-IN: the refinement measures the TSC against the reference over a second after boot from
// a delayed work item; without that item the clock source registers at once with the boot
// calibration (tsc_refine_calibration applies the result of such a measurement).
void tsc_refine_calibration(u64 tsc_start, u64 tsc_stop, u64 ref_start, u64 ref_stop)
{
	unsigned long freq;
	u64 delta;

	if (tsc_unstable || tsc_start == ULLONG_MAX || tsc_stop == ULLONG_MAX ||
	    ref_start == ref_stop)
		return;

	delta = (tsc_stop - tsc_start) * 1000000LL;
	freq = calc_pmtimer_ref(delta, ref_start, ref_stop);
	if (freq == ULONG_MAX || !tsc_refined_khz_ok(tsc_khz, freq))
		return;

	tsc_khz = freq;
	pr_info("Refined TSC clocksource calibration: %lu.%03lu MHz\n", tsc_khz / 1000,
		tsc_khz % 1000);
}

static int __init init_tsc_clocksource(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC) || tsc_disabled > 0 || !tsc_khz)
		return 0;

	if (tsc_clocksource_reliable)
		clocksource_tsc.flags &= ~CS_MUST_VERIFY;
	// Already known to be unstable: registered for selection by name only.
	if (check_tsc_unstable()) {
		clocksource_tsc.rating = 0;
		clocksource_tsc.flags &= ~CS_CONTINUOUS;
	}
	if (boot_cpu_has(X86_FEATURE_NONSTOP_TSC_S3))
		clocksource_tsc.flags |= CS_SUSPEND_NONSTOP;

	clocksource_register_khz(&clocksource_tsc, tsc_khz);
	return 0;
}
device_initcall(init_tsc_clocksource);

// ---- start-up ------------------------------------------------------------------------------

void __init tsc_init(void)
{
	u64 lpj;
	int cpu;

	x86_init.timers.tsc_pre_init();

	if (!boot_cpu_has(X86_FEATURE_TSC)) {
		setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
		return;
	}

	// Readable (as 0 ns) whatever the calibration gives.
	for_each_possible_cpu(cpu)
		cyc2ns_init(cpu);

	tsc_khz = x86_platform.calibrate_tsc();
	cpu_khz = tsc_khz;

	if (!tsc_khz) {
		mark_tsc_unstable("could not calculate TSC khz");
		setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
		return;
	}

	pr_info("Detected %lu.%03lu MHz processor\n", cpu_khz / 1000, cpu_khz % 1000);

	// Other CPUs are assumed to run at the boot CPU's speed until told otherwise.
	for_each_possible_cpu(cpu)
		set_cyc2ns_scale(cpu_khz, cpu);

	if (tsc_disabled > 0)
		return;

	tsc_disabled = 0;
	WRITE_ONCE(tsc_sched_clock, true);

	// Loops of the TSC delay per tick; the product is taken in 64 bits.
	lpj = (u64)tsc_khz * 1000;
	do_div(lpj, HZ);
	lpj_fine = (unsigned long)lpj;

	use_tsc_delay();

	if (unsynchronized_tsc())
		mark_tsc_unstable("TSCs unsynchronized");
	else
		// In step on every CPU (or only one of them): the scheduler clock reads the TSC as it
		// is until the TSC is marked unstable, which takes the declaration back.
		set_sched_clock_stable();

	check_system_tsc_reliable();
}
