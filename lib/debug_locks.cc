// The lock-debugging switch. It only ever goes from on to off; the first to switch it off makes
// the console verbose so that the report that follows is seen.
#include <norvo/debug_locks.h>
#include <norvo/printk.h>
#include <norvo/atomic.h>

int debug_locks = 1;
int debug_locks_silent;

int debug_locks_off(void)
{
	if (xchg(&debug_locks, 0) && !debug_locks_silent) {
		console_verbose();
		return 1;
	}
	return 0;
}
