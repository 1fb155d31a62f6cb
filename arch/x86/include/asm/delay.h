// Calibrated busy-wait delays. A delay is counted in loops of the active delay routine; the
// calibration says how many loops one timer tick lasts on each CPU (cpuinfo_x86.loops_per_jiffy).
#pragma once
#include <norvo/types.h>

extern "C" {
// The active delay routine: delay_loop from start-up, delay_tsc once use_tsc_delay() was called.
extern void (*delay_fn)(unsigned long loops);

void delay_loop(unsigned long loops);
void delay_tsc(unsigned long loops);
void use_tsc_delay(void);

void __delay(unsigned long loops);
// xloops is the wait in units of 2^-32 s (microseconds * 0x10C7, nanoseconds * 5).
void __const_udelay(unsigned long xloops);
void __udelay(unsigned long usecs);
void __ndelay(unsigned long nsecs);
}

// Per-unit multipliers of __const_udelay: 2^32 / 10^6 and 2^32 / 10^9, rounded up so that a
// delay is never shorter than asked.
#define UDELAY_MULT 0x10C7UL
#define NDELAY_MULT 5UL

// Short constant waits fold the multiplication at compile time; anything else (long waits, which
// the out-of-line routines split into pieces, and run-time values) goes out of line.
#define UDELAY_CONST_MAX 20000
#define udelay(n)                                                                 \
	((__builtin_constant_p(n) && (n) <= UDELAY_CONST_MAX) ?                    \
		 __const_udelay((unsigned long)(n) * UDELAY_MULT) : __udelay(n))
#define ndelay(n)                                                                 \
	((__builtin_constant_p(n) && (n) <= UDELAY_CONST_MAX) ?                    \
		 __const_udelay((unsigned long)(n) * NDELAY_MULT) : __ndelay(n))
