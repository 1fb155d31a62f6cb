// High-resolution timers and the sleeps built on them.
#include <norvo/kernel.h>
#include <norvo/sched.h>
#include <norvo/jiffies.h>
#include <norvo/timer.h>
#include <norvo/errno.h>

extern "C" {
// STAND-IN: the high-resolution layer sleeps on a timer of the monotonic clock with soft expiry *expires (relative) and hard expiry *expires + delta; until it exists the sleep lasts until the hard expiry, in whole jiffies rounded up, on the wheel, and answers 0 when the time ran out, else -EINTR
int schedule_hrtimeout_range(s64 *expires, u64 delta, int)
{
	u64 ns;
	long ticks;

	if (expires && !*expires) {
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	if (!expires) {
		schedule();
		return -EINTR;
	}
	ns = (u64)*expires + delta < (u64)*expires ? U64_MAX : (u64)*expires + delta;
	ticks = ns >= (u64)MAX_JIFFY_OFFSET * TICK_NSEC ? MAX_JIFFY_OFFSET
							: (long)((ns + TICK_NSEC - 1) / TICK_NSEC);
	// The current jiffy is partly over.
	return schedule_timeout(ticks + 1) ? -EINTR : 0;
}

}
