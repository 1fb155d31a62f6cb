// ___ratelimit: admits at most `burst` events per window of `interval` jiffies and reports how
// many were suppressed once the next window opens.
//
// The state's lock is only tried: a caller that finds it busy (another CPU deciding at the same
// moment, or an interrupt of the holder) is suppressed without being counted, so this never spins
// and is safe from any context.
#include <norvo/ratelimit.h>
#include <norvo/printk.h>

int ___ratelimit(struct ratelimit_state *rs, const char *func)
{
	unsigned long flags;
	int ret;

	if (!rs->interval)
		return 1;

	if (!raw_spin_trylock_irqsave(&rs->lock, flags))
		return 0;

	if (!rs->begin)
		rs->begin = jiffies;

	if (time_is_before_jiffies(rs->begin + rs->interval)) {
		if (rs->missed)
			printk(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
		rs->begin = 0;
		rs->printed = 0;
		rs->missed = 0;
	}
	if (rs->burst && rs->burst > rs->printed) {
		rs->printed++;
		ret = 1;
	} else {
		rs->missed++;
		ret = 0;
	}
	raw_spin_unlock_irqrestore(&rs->lock, flags);
	return ret;
}
