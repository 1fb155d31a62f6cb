// Busy-wait delays for code that may not sleep: udelay, ndelay (asm/delay.h) and mdelay.
#pragma once
#include <norvo/types.h>
#include <asm/delay.h>

extern "C" {
// Loops of the delay routine per timer tick, as last calibrated; CPU identification copies it
// into each CPU's cpuinfo_x86, which is what the delays read.
extern unsigned long loops_per_jiffy;
}

// Milliseconds one at a time, so that no count can overflow whatever the wait.
#define mdelay(n)                                    \
	({                                           \
		unsigned long __ms = (n);            \
		while (__ms--)                       \
			udelay(1000);                \
	})

extern "C" {
// Sleeps of at least the given time, for code that may sleep: msleep uninterruptibly,
// msleep_interruptible until a signal (answering the milliseconds left), usleep_range anywhere in
// [min, max] microseconds so that wake-ups can be merged.
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
void usleep_range(unsigned long min, unsigned long max);
}
