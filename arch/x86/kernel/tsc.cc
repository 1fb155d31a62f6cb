// The time-stamp counter: its calibration, the clock source built on it, and sched_clock.
#include <norvo/kernel.h>
#include <norvo/jiffies.h>
#include <norvo/sched/clock.h>

// Ticks since boot only: it advances once the timer tick runs.
// STAND-IN: the TSC code returns nanoseconds from the calibrated time-stamp counter once it is enabled, else from jiffies
u64 sched_clock(void)
{
	return jiffies_since_boot() * TICK_NSEC;
}
