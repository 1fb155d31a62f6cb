// Delay-loop calibration: loops_per_jiffy, the number of delay-loop iterations in one tick, for
// each CPU at start-up, reported once as BogoMIPS.
//
// The sources, best first: a value this CPU already has, "lpj=", the timer frequency (lpj_fine),
// another CPU's value, a measurement against the architecture's fast counter, and a converging
// measurement against the tick. Both measurements watch jiffies move: they need the tick running
// on this CPU, i.e. interrupts on. Runs on the CPU being calibrated, before it takes work.
#include <norvo/delay.h>
#include <norvo/jiffies.h>
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/kstrtox.h>
#include <norvo/smp.h>
#include <norvo/irqflags.h>
#include <asm/percpu.h>
#include <asm/timex.h>
#include <asm/tsc.h>
#include "calibrate.h"

unsigned long lpj_fine;
unsigned long preset_lpj;

static DEFINE_PER_CPU(unsigned long, cpu_loops_per_jiffy);

static int __init lpj_setup(char *str)
{
	unsigned long v;

	if (!kstrtoul(str, 0, &v))
		preset_lpj = v;
	return 1;
}
__setup("lpj=", lpj_setup);

// With interrupts off on this CPU no tick can move jiffies, and a wait for the next tick would
// never end.
static bool calibrate_tick_can_run(void)
{
	return !irqs_disabled();
}

// Two ticks per measurement, five measurements.
#define DELAY_CALIBRATION_TICKS ((HZ < 100) ? 1 : (HZ / 100))
#define MAX_DIRECT_CALIBRATION_RETRIES 5

// The fast counter's rate per tick, from measurements that bracket each tick edge by the samples
// just before and after it. 0 when there is no counter or no stable estimate.
unsigned long calibrate_delay_direct(void)
{
	unsigned long pre_start, start, post_start;
	unsigned long pre_end, end, post_end;
	unsigned long start_jiffies;
	unsigned long timer_rate_min, timer_rate_max;
	unsigned long good_timer_sum = 0;
	unsigned long good_timer_count = 0;
	unsigned long measured_times[MAX_DIRECT_CALIBRATION_RETRIES];
	int max = -1, min = -1;
	int i;

	if (read_current_timer(&pre_start) < 0 || !calibrate_tick_can_run())
		return 0;

	for (i = 0; i < MAX_DIRECT_CALIBRATION_RETRIES; i++) {
		pre_start = 0;
		read_current_timer(&start);
		start_jiffies = jiffies;
		while (time_before_eq(jiffies, start_jiffies + 1)) {
			pre_start = start;
			read_current_timer(&start);
		}
		read_current_timer(&post_start);

		pre_end = 0;
		end = post_start;
		while (time_before_eq(jiffies, start_jiffies + 1 + DELAY_CALIBRATION_TICKS)) {
			pre_end = end;
			read_current_timer(&end);
		}
		read_current_timer(&post_end);

		timer_rate_max = (post_end - pre_start) / DELAY_CALIBRATION_TICKS;
		timer_rate_min = (pre_end - post_start) / DELAY_CALIBRATION_TICKS;

		if (start >= post_end)
			printk(KERN_NOTICE "calibrate_delay_direct() ignoring timer_rate as we had a TSC wrap around start=%lu >=post_end=%lu\n",
			       start, post_end);
		// The bounds within 12.5% of each other make a good measurement.
		if (start < post_end && pre_start != 0 && pre_end != 0 &&
		    (timer_rate_max - timer_rate_min) < (timer_rate_max >> 3)) {
			good_timer_count++;
			good_timer_sum += timer_rate_max;
			measured_times[i] = timer_rate_max;
			if (max < 0 || timer_rate_max > measured_times[max])
				max = i;
			if (min < 0 || timer_rate_max < measured_times[min])
				min = i;
		} else {
			measured_times[i] = 0;
		}
	}

	// Drop the value farthest from the mean until the rest agree within 12.5%.
	while (good_timer_count > 1) {
		unsigned long estimate = good_timer_sum / good_timer_count;
		unsigned long maxdiff = estimate >> 3;

		if ((measured_times[max] - measured_times[min]) < maxdiff)
			return estimate;

		good_timer_sum = 0;
		good_timer_count = 0;
		if ((measured_times[max] - estimate) < (estimate - measured_times[min])) {
			printk(KERN_NOTICE "calibrate_delay_direct() dropping min bogoMips estimate %d = %lu\n",
			       min, measured_times[min]);
			measured_times[min] = 0;
			min = max;
		} else {
			printk(KERN_NOTICE "calibrate_delay_direct() dropping max bogoMips estimate %d = %lu\n",
			       max, measured_times[max]);
			measured_times[max] = 0;
			max = min;
		}

		for (i = 0; i < MAX_DIRECT_CALIBRATION_RETRIES; i++) {
			if (measured_times[i] == 0)
				continue;
			good_timer_count++;
			good_timer_sum += measured_times[i];
			if (measured_times[i] < measured_times[min])
				min = i;
			if (measured_times[i] > measured_times[max])
				max = i;
		}
	}

	printk(KERN_NOTICE "calibrate_delay_direct() failed to get a good estimate for loops_per_jiffy.\n"
			   "Probably due to long platform interrupts. Consider using \"lpj=\" boot option.\n");
	return 0;
}

// The binary refinement stops at 1/2^LPS_PREC of the value.
#define LPS_PREC 8

static void wait_for_tick_edge(void)
{
	unsigned long ticks = jiffies;

	while (ticks == jiffies)
		cpu_relax();
}

// Finds loops_per_jiffy by running delays against the tick: bands of doubling length up to the
// first tick edge, then a binary refinement. Without a running tick, the value stays as it is.
unsigned long calibrate_delay_converge(void)
{
	unsigned long lpj, lpj_base, ticks, loopadd, loopadd_base, chop_limit;
	int trials = 0, band = 0, trial_in_band = 0;

	if (!calibrate_tick_can_run())
		return loops_per_jiffy;

	lpj = (1 << 12);

	wait_for_tick_edge();
	ticks = jiffies;
	do {
		if (++trial_in_band == (1 << band)) {
			++band;
			trial_in_band = 0;
		}
		__delay(lpj * band);
		trials += band;
	} while (ticks == jiffies);

	// The last band overshot: step back to a clear underestimate; one band is the largest
	// likely undershoot.
	trials -= band;
	loopadd_base = lpj * band;
	lpj_base = lpj * trials;

	for (;;) {
		lpj = lpj_base;
		loopadd = loopadd_base;

		chop_limit = lpj >> LPS_PREC;
		while (loopadd > chop_limit) {
			lpj += loopadd;
			wait_for_tick_edge();
			ticks = jiffies;
			__delay(lpj);
			if (jiffies != ticks)
				lpj -= loopadd;
			loopadd >>= 1;
		}
		// Every step added: the start was far too low. Again, higher and wider.
		if (lpj + loopadd * 2 != lpj_base + loopadd_base * 2)
			break;
		lpj_base = lpj;
		loopadd_base <<= 2;
	}
	return lpj;
}

static void calibration_delay_done(void) {}

void calibrate_delay(void)
{
	static bool printed;
	unsigned long lpj;
	int this_cpu = smp_processor_id();

	if (per_cpu(cpu_loops_per_jiffy, this_cpu)) {
		lpj = per_cpu(cpu_loops_per_jiffy, this_cpu);
		if (!printed)
			pr_info("Calibrating delay loop (skipped) already calibrated this CPU");
	} else if (preset_lpj) {
		lpj = preset_lpj;
		if (!printed)
			pr_info("Calibrating delay loop (skipped) preset value.. ");
	} else if (!printed && lpj_fine) {
		lpj = lpj_fine;
		pr_info("Calibrating delay loop (skipped), value calculated using timer frequency.. ");
	} else if ((lpj = calibrate_delay_is_known())) {
		;
	} else if ((lpj = calibrate_delay_direct()) != 0) {
		if (!printed)
			pr_info("Calibrating delay using timer specific routine.. ");
	} else {
		if (!printed)
			pr_info("Calibrating delay loop... ");
		lpj = calibrate_delay_converge();
	}
	per_cpu(cpu_loops_per_jiffy, this_cpu) = lpj;
	if (!printed)
		pr_cont("%lu.%02lu BogoMIPS (lpj=%lu)\n", lpj / (500000 / HZ), (lpj / (5000 / HZ)) % 100,
			lpj);

	loops_per_jiffy = lpj;
	printed = true;

	calibration_delay_done();
}
