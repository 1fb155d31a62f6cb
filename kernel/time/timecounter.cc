// The cycle-counter accumulator of device clocks. See <norvo/timecounter.h>.
#include <norvo/timecounter.h>

void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_tstamp)
{
	tc->cc = cc;
	tc->cycle_last = cc->read(cc);
	tc->nsec = start_tstamp;
	tc->mask = (1ULL << cc->shift) - 1;
	tc->frac = 0;
}

// Nanoseconds since the last read; moves the read point to now.
static u64 timecounter_read_delta(struct timecounter *tc)
{
	cycle_t cycle_now = tc->cc->read(tc->cc);
	cycle_t cycle_delta = (cycle_now - tc->cycle_last) & tc->cc->mask;
	u64 ns_offset = cyclecounter_cyc2ns(tc->cc, cycle_delta, tc->mask, &tc->frac);

	tc->cycle_last = cycle_now;
	return ns_offset;
}

u64 timecounter_read(struct timecounter *tc)
{
	tc->nsec += timecounter_read_delta(tc);
	return tc->nsec;
}

// A stamp before the last read: go back by the cycles in between. The fraction carried by the
// accumulator belongs to the later point, so it is taken off rather than added.
static u64 cc_cyc2ns_backwards(const struct cyclecounter *cc, cycle_t cycles, u64 frac)
{
	u64 ns = (u64)cycles;

	ns = ((ns * cc->mult) - frac) >> cc->shift;
	return ns;
}

u64 timecounter_cyc2time(struct timecounter *tc, cycle_t cycle_tstamp)
{
	u64 delta = (cycle_tstamp - tc->cycle_last) & tc->cc->mask;
	u64 nsec = tc->nsec, frac = tc->frac;

	// More than half the counter's range ahead means the stamp is older than the last read.
	if (delta > tc->cc->mask / 2) {
		delta = (tc->cycle_last - cycle_tstamp) & tc->cc->mask;
		nsec -= cc_cyc2ns_backwards(tc->cc, delta, frac);
	} else {
		nsec += cyclecounter_cyc2ns(tc->cc, delta, tc->mask, &frac);
	}
	return nsec;
}
