// local_clock: the nanosecond time stamp of log records and scheduler statistics.
//
// The default sched_clock counts ticks, so it advances only once the timer tick runs (until then
// it reads 0); the time-stamp-counter code overrides it with its calibrated clock.
#include <norvo/sched/clock.h>
#include <norvo/jiffies.h>

u64 __weak sched_clock(void)
{
	return (u64)jiffies * (NSEC_PER_SEC / HZ);
}

u64 local_clock(void)
{
	return sched_clock();
}
