// local_clock and sched_clock_cpu: the nanosecond time stamps of log records and the scheduler.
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

// The per-CPU scheduler clock. Until the clock data of each CPU is kept in step with global time,
// the raw clock serves every CPU, as it does once the platform declares it stable.
extern "C" u64 sched_clock_cpu(int)
{
	return sched_clock();
}
