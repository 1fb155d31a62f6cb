// Sleeping with a time-out.
//
// The timer wheel arrives with the tick; until then no timer can expire, so a sleep with a
// finite time-out cannot be ended by time. Such a sleep gives the other runnable tasks a turn and
// then counts as timed out (a caller must handle a time-out anyway); only an unbounded sleep
// really sleeps.
#include <norvo/sched.h>
#include <norvo/printk.h>
#include <norvo/panic.h>

// STAND-IN: the timer code arms a timer that wakes the sleeper when the time-out expires and returns the jiffies left
long __sched schedule_timeout(long timeout)
{
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	if (timeout < 0) {
		printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", (unsigned long)timeout);
		dump_stack();
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	yield();
	return 0;
}

long __sched schedule_timeout_interruptible(long timeout)
{
	__set_current_state(TASK_INTERRUPTIBLE);
	return schedule_timeout(timeout);
}

long __sched schedule_timeout_killable(long timeout)
{
	__set_current_state(TASK_KILLABLE);
	return schedule_timeout(timeout);
}

long __sched schedule_timeout_uninterruptible(long timeout)
{
	__set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}
