// Times with 64-bit seconds: the kernel's own representation of wall-clock and monotonic time,
// and the unit constants every time computation uses.
//
// A timespec64 is normalised when 0 <= tv_nsec < NSEC_PER_SEC; the helpers here keep it so and
// expect it so unless they say otherwise.
#pragma once
#include <norvo/types.h>
#include <norvo/kernel.h>
#include <norvo/math64.h>

#define MSEC_PER_SEC 1000L
#define USEC_PER_MSEC 1000L
#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define USEC_PER_SEC 1000000L
#define NSEC_PER_SEC 1000000000L
#define FSEC_PER_SEC 1000000000000000LL

typedef s64 time64_t;

struct timespec64 {
	time64_t tv_sec;
	long tv_nsec;
};

// The largest ktime_t (nanoseconds in an s64) and the whole seconds it holds: a timespec64 with
// more seconds cannot be represented as a ktime_t.
#define KTIME_MAX ((s64)~((u64)1 << 63))
#define KTIME_SEC_MAX (KTIME_MAX / NSEC_PER_SEC)

extern "C" {
// Sets ts to sec + nsec seconds, carrying whole seconds of nsec (either sign) into sec.
void set_normalized_timespec64(struct timespec64 *ts, time64_t sec, s64 nsec);
// nsec split into seconds and a remainder in 0..NSEC_PER_SEC-1 (seconds rounded down).
struct timespec64 ns_to_timespec64(const s64 nsec);
}

static inline int timespec64_equal(const struct timespec64 *a, const struct timespec64 *b)
{
	return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

// Negative, zero or positive as lhs is before, equal to or after rhs.
static inline int timespec64_compare(const struct timespec64 *lhs, const struct timespec64 *rhs)
{
	if (lhs->tv_sec < rhs->tv_sec)
		return -1;
	if (lhs->tv_sec > rhs->tv_sec)
		return 1;
	return lhs->tv_nsec - rhs->tv_nsec;
}

static inline struct timespec64 timespec64_add(struct timespec64 lhs, struct timespec64 rhs)
{
	struct timespec64 ts;

	set_normalized_timespec64(&ts, lhs.tv_sec + rhs.tv_sec, (s64)lhs.tv_nsec + rhs.tv_nsec);
	return ts;
}

static inline struct timespec64 timespec64_sub(struct timespec64 lhs, struct timespec64 rhs)
{
	struct timespec64 ts;

	set_normalized_timespec64(&ts, lhs.tv_sec - rhs.tv_sec, (s64)lhs.tv_nsec - rhs.tv_nsec);
	return ts;
}

// Normalised and not before 1970.
static inline bool timespec64_valid(const struct timespec64 *ts)
{
	if (ts->tv_sec < 0)
		return false;
	if ((unsigned long)ts->tv_nsec >= NSEC_PER_SEC)
		return false;
	return true;
}

// Valid, and representable as a ktime_t: what a clock may be set to.
static inline bool timespec64_valid_strict(const struct timespec64 *ts)
{
	if (!timespec64_valid(ts))
		return false;
	if ((u64)ts->tv_sec >= (u64)KTIME_SEC_MAX)
		return false;
	return true;
}

static inline s64 timespec64_to_ns(const struct timespec64 *ts)
{
	return ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}

// Adds a non-negative number of nanoseconds; the quotient is small in every use (a tick's worth
// or a few seconds), so repeated subtraction beats a 64-bit division.
static __always_inline void timespec64_add_ns(struct timespec64 *a, u64 ns)
{
	u64 rem;

	a->tv_sec += iter_div_u64_rem(a->tv_nsec + ns, NSEC_PER_SEC, &rem);
	a->tv_nsec = (long)rem;
}
