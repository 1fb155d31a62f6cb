// The lock-debugging switch. It only ever goes from on to off; the first to switch it off makes
// the console verbose so that the report that follows is seen.
#include <norvo/debug_locks.h>
#include <norvo/printk.h>

int debug_locks = 1;
int debug_locks_silent;

int debug_locks_off(void)
{
	if (__atomic_exchange_n(&debug_locks, 0, __ATOMIC_SEQ_CST) && !debug_locks_silent) {
		return 1;
	}
	return 0;
}
