// The architecture's timer start-up and its battery-backed wall clock.
#pragma once
#include <norvo/time.h>

extern "C" {
void time_init(void);
// The platform's timer_init hook: HPET if it can be enabled, else the PIT; then irq 0.
void hpet_time_init(void);
void setup_default_timer_irq(void);

// The CMOS clock behind x86_platform.get_wallclock / set_wallclock.
void mach_get_cmos_time(struct timespec *now);
int mach_set_rtc_mmss(const struct timespec *now);
}
