// High-resolution timers: what other subsystems must tell them.
#pragma once
#include <norvo/types.h>

extern "C" {
// Wall time jumped (it was set, or a leap second was applied): timers on the realtime and
// TAI clocks must be re-evaluated. The _delayed form is for interrupt context.
void clock_was_set(void);
void clock_was_set_delayed(void);
void hrtimers_resume(void);
}
