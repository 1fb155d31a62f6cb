// A nanosecond clock built on a device's free-running cycle counter (network cards, PTP
// hardware): it accumulates elapsed time at every read, and converts a device time stamp taken
// near the last read into nanoseconds.
//
// The counter must be read at least once per half wrap of its mask; the caller serialises all
// operations on one timecounter.
#pragma once
#include <norvo/types.h>
#include <norvo/clocksource.h>

struct cyclecounter {
	cycle_t (*read)(const struct cyclecounter *cc);
	u64 mask;
	u32 mult;
	u32 shift;
};

struct timecounter {
	const struct cyclecounter *cc;
	cycle_t cycle_last;
	u64 nsec;
	// 2^shift - 1: the fractional part of a nanosecond kept in frac.
	u64 mask;
	u64 frac;
};

extern "C" {
void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_tstamp);
u64 timecounter_read(struct timecounter *tc);
u64 timecounter_cyc2time(struct timecounter *tc, cycle_t cycle_tstamp);
}

// cycles * mult + *frac in nanoseconds; the bits shifted out stay in *frac for the next call.
static inline u64 cyclecounter_cyc2ns(const struct cyclecounter *cc, cycle_t cycles, u64 mask,
				      u64 *frac)
{
	u64 ns = (u64)cycles;

	ns = (ns * cc->mult) + *frac;
	*frac = ns & mask;
	return ns >> cc->shift;
}

// Shifts the time counter by delta nanoseconds (a clock step).
static inline void timecounter_adjtime(struct timecounter *tc, s64 delta)
{
	tc->nsec += delta;
}
