// High-resolution timers.
#include <norvo/hrtimer.h>

// No high-resolution timer exists yet, so none can be on a clock that jumped.
// STAND-IN: the high-resolution timer code moves the expiry offsets of every CPU's realtime and TAI bases and reprograms the timers
void clock_was_set(void) {}
// STAND-IN: the high-resolution timer code defers clock_was_set to a work item
void clock_was_set_delayed(void) {}
// STAND-IN: the high-resolution timer code retriggers this CPU's timers and calls clock_was_set_delayed
void hrtimers_resume(void) {}
