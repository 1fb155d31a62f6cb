// The architecture's timer constants and its fast free-running counter, for the delay-loop
// calibration.
#pragma once
#include <asm/i8253.h>

#define CLOCK_TICK_RATE PIT_TICK_RATE

#define ARCH_HAS_READ_CURRENT_TIMER

extern "C" {
// With TSC delays in use: stores the low 32 bits of the TSC and returns 0; otherwise -1.
int read_current_timer(unsigned long *timer_val);
}
