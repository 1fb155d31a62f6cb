// local_clock: the nanosecond time stamp of log records and scheduler statistics, built on the
// platform's sched_clock.
#include <norvo/sched/clock.h>

u64 local_clock(void)
{
	return sched_clock();
}
