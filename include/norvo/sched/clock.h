// The scheduler's nanosecond clocks.
#pragma once
#include <norvo/types.h>

extern "C" {
// Nanoseconds since boot from the finest clock the architecture has calibrated.
u64 sched_clock(void);
// sched_clock as seen from the calling CPU; callable with interrupts off and from any context.
u64 local_clock(void);
}
