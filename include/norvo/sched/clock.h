// The scheduler's nanosecond clocks.
#pragma once
#include <norvo/types.h>

extern "C" {
// Nanoseconds since boot from the finest clock the architecture has calibrated (the raw clock).
u64 sched_clock(void);
// sched_clock as seen from the calling CPU; callable with interrupts off and from any context.
u64 local_clock(void);
// local_clock / 1000, truncated to 32 bits.
u32 local_clock_us(void);
// The scheduler clock of a CPU: monotonic per CPU, within a tick of global time (shifted by
// whatever a change of stability carried over, so that the clock stays continuous); 0 until
// sched_clock_init.
u64 sched_clock_cpu(int cpu);
u64 cpu_clock(int cpu);
// local_clock, for the lockup detector.
u64 running_clock(void);

// Re-anchors this CPU's clock to global time: from the tick and on leaving tickless idle.
void sched_clock_tick(void);
void sched_clock_idle_sleep_event(void);
void sched_clock_idle_wakeup_event(u64 delta_ns);
// The platform says whether the raw clock is synchronised across CPUs (then it is used as is,
// plus the offset a change at run time carried over).
void set_sched_clock_stable(void);
void clear_sched_clock_stable(void);
int sched_clock_stable(void);
// Once at start-up, after timekeeping and before the delay-loop calibration.
void sched_clock_init(void);
extern int sched_clock_running;
// Ticks since boot, read so that a carry into the high word is never torn.
u64 jiffies_since_boot(void);
}
