// The tick counter and the conversions between ticks and other time units.
//
// jiffies_64 counts timer ticks (HZ per second); jiffies is its low word, readable without a lock.
// Both start at INITIAL_JIFFIES, five minutes before the low word wraps, so that code which
// compares tick values without the time_* forms fails in every run, not after 200 days. A full
// 64-bit read goes through get_jiffies_64().
#pragma once
#include <norvo/types.h>
#include <norvo/kernel.h>
#include <norvo/config.h>
#include <norvo/time.h>

// User-visible clock ticks (times(), /proc): 100 per second.
#define USER_HZ 100
#define USER_TICK_NSEC (NSEC_PER_SEC / USER_HZ)
// The length of one tick: 4 ms.
#define TICK_NSEC (NSEC_PER_SEC / HZ)
#define TICK_USEC (USEC_PER_SEC / HZ)

#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))

// The largest time-out in ticks, and the most whole seconds that still convert below it.
#define MAX_JIFFY_OFFSET ((LONG_MAX >> 1) - 1)
#define MAX_SEC_IN_JIFFIES ((long)((u64)MAX_JIFFY_OFFSET * TICK_NSEC / NSEC_PER_SEC))

extern "C" {
extern u64 jiffies_64;
extern volatile unsigned long jiffies;

// A consistent 64-bit tick count: never the low word after a carry with the high word before it.
u64 get_jiffies_64(void);

unsigned int jiffies_to_msecs(const unsigned long j);
unsigned int jiffies_to_usecs(const unsigned long j);
unsigned long msecs_to_jiffies(const unsigned int m);
unsigned long usecs_to_jiffies(const unsigned int u);
u64 nsecs_to_jiffies64(u64 n);
unsigned long nsecs_to_jiffies(u64 n);
unsigned long timespec_to_jiffies(const struct timespec *value);
void jiffies_to_timespec(const unsigned long jiffies, struct timespec *value);
unsigned long timeval_to_jiffies(const struct timeval *value);
void jiffies_to_timeval(const unsigned long jiffies, struct timeval *value);
long jiffies_to_clock_t(unsigned long x);
u64 jiffies_64_to_clock_t(u64 x);
unsigned long clock_t_to_jiffies(unsigned long x);
u64 nsec_to_clock_t(u64 x);
}

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
// a lies in [b, c].
#define time_in_range(a, b, c) (time_after_eq(a, b) && time_before_eq(a, c))

#define time_after64(a, b) ((s64)((b) - (a)) < 0)
#define time_before64(a, b) time_after64(b, a)
#define time_after_eq64(a, b) ((s64)((a) - (b)) >= 0)
#define time_before_eq64(a, b) time_after_eq64(b, a)

#define time_is_before_jiffies(a) time_after(jiffies, a)
#define time_is_after_jiffies(a) time_before(jiffies, a)
#define time_is_before_eq_jiffies(a) time_after_eq(jiffies, a)
#define time_is_after_eq_jiffies(a) time_before_eq(jiffies, a)
