// local_clock and sched_clock_cpu: the nanosecond time stamps of log records and the scheduler,
// built on the platform's sched_clock.
#include <norvo/sched/clock.h>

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
