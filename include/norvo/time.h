// The user-visible time records (32-bit seconds), the system time zone, calendar conversion in
// both directions, and the time-of-day setter behind settimeofday.
//
// timespec and timeval are what user space sees: 8 bytes each. Inside the kernel time is kept in
// timespec64 (time64.h); the conversions between them truncate the seconds to 32 bits.
#pragma once
#include <norvo/types.h>
#include <norvo/time64.h>

typedef long time_t;
typedef long suseconds_t;
typedef int clockid_t;

// The clocks user space names.
#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_THREAD_CPUTIME_ID 3
#define CLOCK_MONOTONIC_RAW 4
#define CLOCK_REALTIME_COARSE 5
#define CLOCK_MONOTONIC_COARSE 6
#define CLOCK_BOOTTIME 7
#define CLOCK_REALTIME_ALARM 8
#define CLOCK_BOOTTIME_ALARM 9
#define CLOCK_TAI 11
#define MAX_CLOCKS 16

struct timespec {
	time_t tv_sec;
	long tv_nsec;
};

struct timeval {
	time_t tv_sec;
	suseconds_t tv_usec;
};

struct timezone {
	int tz_minuteswest;
	int tz_dsttime;
};

static_assert(sizeof(struct timespec) == 8, "timespec is 8 bytes in user space");
static_assert(sizeof(struct timeval) == 8, "timeval is 8 bytes in user space");
static_assert(sizeof(struct timezone) == 8, "timezone is 8 bytes in user space");

// Broken-down time.
struct tm {
	int tm_sec;  // 0..60 (60 only in a leap second)
	int tm_min;  // 0..59
	int tm_hour; // 0..23
	int tm_mday; // 1..31
	int tm_mon;  // 0..11
	long tm_year; // years since 1900
	int tm_wday; // 0..6, 0 = Sunday
	int tm_yday; // 0..365
};

// The largest time_t: where a saturating sum of seconds stops.
#define TIME_T_MAX (time_t)((1UL << ((sizeof(time_t) << 3) - 1)) - 1)

extern "C" {
extern struct timezone sys_tz;
// Set once the first time-zone setting has shifted the clock: the battery clock keeps local time.
extern int persistent_clock_is_local;

void set_normalized_timespec(struct timespec *ts, time_t sec, s64 nsec);
struct timespec ns_to_timespec(const s64 nsec);
struct timeval ns_to_timeval(const s64 nsec);
// Normalised a + b; the seconds saturate at TIME_T_MAX instead of wrapping.
struct timespec timespec_add_safe(const struct timespec lhs, const struct timespec rhs);
// t rounded down to a multiple of gran nanoseconds (a file system's time granularity).
struct timespec timespec_trunc(struct timespec t, unsigned gran);

// Seconds since 1970-01-01 00:00:00 UTC of a Gregorian date; mon is 1..12. Dates before 1970
// give negative results.
time64_t mktime64(const unsigned int year, const unsigned int mon, const unsigned int day,
		  const unsigned int hour, const unsigned int min, const unsigned int sec);
// Broken-down time of totalsecs + offset seconds since the epoch.
void time_to_tm(time64_t totalsecs, int offset, struct tm *result);

// The architecture's late timer set-up, run by start-up once interrupts can be handled.
extern void (*late_time_init)(void);

// The common time-of-day setter: an optional new time and an optional new time zone, both
// already copied from the caller. 0 or a negative error.
int do_sys_settimeofday(const struct timespec *tv, const struct timezone *tz);
}

static inline int timespec_equal(const struct timespec *a, const struct timespec *b)
{
	return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

static inline int timespec_compare(const struct timespec *lhs, const struct timespec *rhs)
{
	if (lhs->tv_sec < rhs->tv_sec)
		return -1;
	if (lhs->tv_sec > rhs->tv_sec)
		return 1;
	return lhs->tv_nsec - rhs->tv_nsec;
}

static inline struct timespec timespec_sub(struct timespec lhs, struct timespec rhs)
{
	struct timespec ts;

	set_normalized_timespec(&ts, lhs.tv_sec - rhs.tv_sec, (s64)lhs.tv_nsec - rhs.tv_nsec);
	return ts;
}

static inline bool timespec_valid(const struct timespec *ts)
{
	if (ts->tv_sec < 0)
		return false;
	if ((unsigned long)ts->tv_nsec >= NSEC_PER_SEC)
		return false;
	return true;
}

static inline s64 timespec_to_ns(const struct timespec *ts)
{
	return (s64)ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}

static inline s64 timeval_to_ns(const struct timeval *tv)
{
	return (s64)tv->tv_sec * NSEC_PER_SEC + tv->tv_usec * NSEC_PER_USEC;
}

static inline struct timespec64 timespec_to_timespec64(const struct timespec ts)
{
	struct timespec64 ret = { .tv_sec = ts.tv_sec, .tv_nsec = ts.tv_nsec };

	return ret;
}

// The seconds are cut to 32 bits: callers that hand the result to user space accept that.
static inline struct timespec timespec64_to_timespec(const struct timespec64 ts64)
{
	struct timespec ret = { .tv_sec = (time_t)ts64.tv_sec, .tv_nsec = ts64.tv_nsec };

	return ret;
}
