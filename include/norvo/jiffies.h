// The tick counter and conversions between ticks and milliseconds.
//
// jiffies_64 counts timer ticks (HZ per second) from boot; jiffies is its low word, readable
// without a lock. Compare tick values only with the time_* forms, which stay right across the
// 32-bit wrap.
#pragma once
#include <norvo/types.h>
#include <norvo/kernel.h>
#include <norvo/config.h>

#define MSEC_PER_SEC 1000L
#define USEC_PER_SEC 1000000L
#define NSEC_PER_SEC 1000000000L
#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define MAX_JIFFY_OFFSET ((LONG_MAX >> 1) - 1)
// The length of one tick: 4 ms.
#define TICK_NSEC (NSEC_PER_SEC / HZ)
#define TICK_USEC (USEC_PER_SEC / HZ)

// Five minutes before the low word wraps, so that code which compares tick values without the
// time_* forms fails in every run, not after 200 days.
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))

extern "C" {
extern u64 jiffies_64;
extern volatile unsigned long jiffies;
}

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
// a lies in [b, c].
#define time_in_range(a, b, c) (time_after_eq(a, b) && time_before_eq(a, c))

#define time_is_before_jiffies(a) time_after(jiffies, a)
#define time_is_after_jiffies(a) time_before(jiffies, a)
#define time_is_before_eq_jiffies(a) time_after_eq(jiffies, a)
#define time_is_after_eq_jiffies(a) time_before_eq(jiffies, a)

// Rounds up: a wait of m milliseconds never becomes shorter.
static __always_inline unsigned long msecs_to_jiffies(const unsigned int m)
{
	if ((int)m < 0)
		return MAX_JIFFY_OFFSET;
	return (m + (MSEC_PER_SEC / HZ) - 1) / (MSEC_PER_SEC / HZ);
}

static __always_inline unsigned int jiffies_to_msecs(const unsigned long j)
{
	return (MSEC_PER_SEC / HZ) * j;
}

static __always_inline unsigned int jiffies_to_usecs(const unsigned long j)
{
	return (USEC_PER_SEC / HZ) * j;
}

// Truncates: whole ticks only.
static __always_inline unsigned long nsecs_to_jiffies(u64 n)
{
	return (unsigned long)(n / TICK_NSEC);
}
