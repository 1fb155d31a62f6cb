// Delay-loop calibration against a running tick (the global tick device with a test handler
// advancing jiffies), and the rule that a calibrated CPU keeps its value silently.
#include <norvo/ktest.h>
#include <norvo/delay.h>
#include <norvo/jiffies.h>
#include <norvo/clockchips.h>
#include <norvo/ktest_log.h>
#include <norvo/string.h>
#include <norvo/irqflags.h>
#include <norvo/timekeeping.h>
#include <asm/i8253.h>
#include "calibrate.h"
#include "../kernel/time/tick_fixture.h"

// What the periodic tick will do on the time-keeping CPU.
static void test_tick(struct clock_event_device *)
{
	xtime_update(1);
}

static void measurements_against_a_tick(struct ktest *t)
{
	struct ktest_global_tick tick;
	struct clock_event_device *ce = global_clock_event;
	void (*handler)(struct clock_event_device *) = ce->event_handler;
	unsigned long converged, direct, start, flags;
	// A local timer ticking this CPU would move jiffies too: it is held while the test ticks.
	struct clock_event_device *own = tick_get_device((int)smp_processor_id())->evtdev;
	bool hold = own && own != ce;

	if (hold)
		ktest_tick_hold();
	// Interrupts off: no tick can run, and neither measurement waits for one.
	local_irq_save(flags);
	KTEST_EXPECT_EQ(t, calibrate_delay_direct(), 0);
	KTEST_EXPECT_EQ(t, calibrate_delay_converge(), loops_per_jiffy);

	ce->event_handler = test_tick;
	ktest_global_tick_take(&tick);
	start = jiffies;
	local_irq_enable();
	converged = calibrate_delay_converge();
	direct = calibrate_delay_direct();
	local_irq_disable();
	ce->event_handler = handler;
	ktest_global_tick_give_back(&tick);

	local_irq_restore(flags);
	if (hold)
		ktest_tick_release();

	KTEST_EXPECT(t, time_after(jiffies, start + 2));
	KTEST_EXPECT_GT(t, converged, 0);
	// With TSC delays, a loop is a TSC cycle: both measurements find the timer frequency's
	// value, within what a loaded emulator's scheduling can take from a tick.
	// A loaded host may take the CPU away for much of a tick while the loop counts: the lower
	// bounds are loose, and the direct measurement may give up (0) when its ticks disagree.
	if (lpj_fine) {
		KTEST_EXPECT_GE(t, converged, lpj_fine / 16);
		KTEST_EXPECT_LE(t, converged, lpj_fine * 2);
		if (direct) {
			KTEST_EXPECT_GE(t, direct, lpj_fine / 16);
			KTEST_EXPECT_LE(t, direct, lpj_fine * 2);
		}
	}
}

static void calibrated_cpu_keeps_its_value(struct ktest *t)
{
	unsigned long lpj = loops_per_jiffy, preset = preset_lpj;
	struct ktest_log d;

	ktest_log_start(&d);
	preset_lpj = 4000000;
	calibrate_delay();
	KTEST_EXPECT_EQ(t, loops_per_jiffy, lpj);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&d, ""), 0);
	preset_lpj = preset;
}

KTEST_SUITE(calibrate, KTEST_CASE(measurements_against_a_tick),
	    KTEST_CASE(calibrated_cpu_keeps_its_value));
