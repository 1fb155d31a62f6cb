// Time conversions (ticks, milliseconds, microseconds, nanoseconds, timespec, timeval, user clock
// ticks), timespec normalisation, calendar dates to seconds, and the time-of-day setter with the
// system time zone.
//
// The conversions are pure and exact integer arithmetic; out-of-range inputs saturate rather than
// fail. sys_tz is written without a lock (one 8-byte record; a reader may see half an update);
// the first-zone flag is a plain static cleared by the first caller that sets a zone.
#include <asm/vdso.h>
#include <norvo/export.h>
#include <norvo/time.h>
#include <norvo/jiffies.h>
#include <norvo/timekeeping.h>
#include <norvo/math64.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>
#include <norvo/security.h>
#include <norvo/syscalls.h>
#include <norvo/uaccess.h>
#include <asm/uaccess.h>

struct timezone sys_tz;
int persistent_clock_is_local;

// ---- ticks and time units ------------------------------------------------------------------

unsigned int jiffies_to_msecs(const unsigned long j)
{
	return (MSEC_PER_SEC / HZ) * j;
}

notrace unsigned int jiffies_to_usecs(const unsigned long j)
{
	return (USEC_PER_SEC / HZ) * j;
}

// Rounds up: a wait of m milliseconds never becomes shorter. A negative m (as a signed value)
// is a caller's "forever".
notrace unsigned long msecs_to_jiffies(const unsigned int m)
{
	if ((int)m < 0)
		return MAX_JIFFY_OFFSET;
	return (m + (MSEC_PER_SEC / HZ) - 1) / (MSEC_PER_SEC / HZ);
}
EXPORT_SYMBOL(msecs_to_jiffies);

// The limit is the 32-bit microsecond count of MAX_JIFFY_OFFSET ticks (wrapped: 4,294,959,296);
// anything above it would also overflow the rounding sum below.
notrace unsigned long usecs_to_jiffies(const unsigned int u)
{
	if (u > jiffies_to_usecs(MAX_JIFFY_OFFSET))
		return MAX_JIFFY_OFFSET;
	return (u + TICK_USEC - 1) / TICK_USEC;
}

u64 nsecs_to_jiffies64(u64 n)
{
	return div_u64(n, TICK_NSEC);
}

unsigned long nsecs_to_jiffies(u64 n)
{
	return (unsigned long)nsecs_to_jiffies64(n);
}

// timespec and timeval to ticks in fixed point: seconds * HZ << SEC_JIFFIE_SC, plus the
// nanoseconds rounded up to whole ticks and scaled by 2^-NSEC_JIFFIE_SC / TICK_NSEC, then the
// common scale shifted out. The scales are the largest that keep both products within 64 bits.
#define SEC_JIFFIE_SC 24
#define NSEC_JIFFIE_SC (SEC_JIFFIE_SC + 29)
#define SEC_CONVERSION ((u64)HZ << SEC_JIFFIE_SC)
// 2^53 / 4,000,000, rounded up.
#define NSEC_CONVERSION 2251799814ULL
static_assert(NSEC_CONVERSION == ((1ULL << NSEC_JIFFIE_SC) + TICK_NSEC - 1) / TICK_NSEC,
	      "the nanosecond factor is 2^53 / TICK_NSEC rounded up");

static unsigned long __timespec_to_jiffies(unsigned long sec, long nsec)
{
	// Negative seconds compare as huge: they saturate too.
	if (sec >= (unsigned long)MAX_SEC_IN_JIFFIES) {
		sec = MAX_SEC_IN_JIFFIES;
		nsec = 0;
	}
	return (unsigned long)(((u64)sec * SEC_CONVERSION +
				(((u64)nsec + TICK_NSEC - 1) * NSEC_CONVERSION >>
				 (NSEC_JIFFIE_SC - SEC_JIFFIE_SC))) >>
			       SEC_JIFFIE_SC);
}

unsigned long timespec_to_jiffies(const struct timespec *value)
{
	return __timespec_to_jiffies(value->tv_sec, value->tv_nsec);
}

void jiffies_to_timespec(const unsigned long jiffies, struct timespec *value)
{
	u32 rem;

	value->tv_sec = (time_t)div_u64_rem((u64)jiffies * TICK_NSEC, NSEC_PER_SEC, &rem);
	value->tv_nsec = rem;
}

unsigned long timeval_to_jiffies(const struct timeval *value)
{
	return __timespec_to_jiffies(value->tv_sec, value->tv_usec * NSEC_PER_USEC);
}

void jiffies_to_timeval(const unsigned long jiffies, struct timeval *value)
{
	u32 rem;

	value->tv_sec = (time_t)div_u64_rem((u64)jiffies * TICK_NSEC, NSEC_PER_SEC, &rem);
	value->tv_usec = rem / NSEC_PER_USEC;
}

// Ticks to user clock ticks: x * TICK_NSEC / USER_TICK_NSEC, rounded down. Both lengths share the
// factor 2,000,000, so x * 2 / 5 is the same number without a product that could leave 64 bits.
#define TICK_USER_GCD 2000000
static_assert(TICK_NSEC % TICK_USER_GCD == 0 && USER_TICK_NSEC % TICK_USER_GCD == 0,
	      "both tick lengths are multiples of the common factor");

long jiffies_to_clock_t(unsigned long x)
{
	return (long)div_u64((u64)x * (TICK_NSEC / TICK_USER_GCD), USER_TICK_NSEC / TICK_USER_GCD);
}

u64 jiffies_64_to_clock_t(u64 x)
{
	return div_u64(x * (TICK_NSEC / TICK_USER_GCD), USER_TICK_NSEC / TICK_USER_GCD);
}

unsigned long clock_t_to_jiffies(unsigned long x)
{
	if (x >= ~0UL / HZ * USER_HZ)
		return ~0UL;
	return (unsigned long)div_u64((u64)x * HZ, USER_HZ);
}

u64 nsec_to_clock_t(u64 x)
{
	return div_u64(x, USER_TICK_NSEC);
}

// ---- timespec ------------------------------------------------------------------------------

// Whole seconds of nsec moved into sec, leaving nsec in 0..NSEC_PER_SEC-1: what the loops of
// "subtract a second while >= 1 s, add one while negative" end with, in one division.
static void normalize_ns(s64 *sec, s64 *nsec)
{
	s32 rem;
	s64 q = div_s64_rem(*nsec, NSEC_PER_SEC, &rem);

	if (rem < 0) {
		q--;
		rem += NSEC_PER_SEC;
	}
	*sec += q;
	*nsec = rem;
}

void set_normalized_timespec(struct timespec *ts, time_t sec, s64 nsec)
{
	s64 s = sec;

	normalize_ns(&s, &nsec);
	// The seconds wrap like the 32-bit additions they stand for.
	ts->tv_sec = (time_t)(u32)(u64)s;
	ts->tv_nsec = (long)nsec;
}

void set_normalized_timespec64(struct timespec64 *ts, time64_t sec, s64 nsec)
{
	normalize_ns(&sec, &nsec);
	ts->tv_sec = sec;
	ts->tv_nsec = (long)nsec;
}

struct timespec64 ns_to_timespec64(const s64 nsec)
{
	struct timespec64 ts = { 0, 0 };
	s32 rem;

	if (!nsec)
		return ts;
	ts.tv_sec = div_s64_rem(nsec, NSEC_PER_SEC, &rem);
	if (unlikely(rem < 0)) {
		ts.tv_sec--;
		rem += NSEC_PER_SEC;
	}
	ts.tv_nsec = rem;
	return ts;
}

struct timespec ns_to_timespec(const s64 nsec)
{
	struct timespec64 ts = ns_to_timespec64(nsec);

	return timespec64_to_timespec(ts);
}

struct timeval ns_to_timeval(const s64 nsec)
{
	struct timespec ts = ns_to_timespec(nsec);
	struct timeval tv = { .tv_sec = ts.tv_sec, .tv_usec = ts.tv_nsec / NSEC_PER_USEC };

	return tv;
}

struct timespec timespec_add_safe(const struct timespec lhs, const struct timespec rhs)
{
	struct timespec res;

	// The 32-bit sum wraps on overflow, which is what the comparison below looks for.
	set_normalized_timespec(&res, (time_t)((u32)lhs.tv_sec + (u32)rhs.tv_sec),
				(s64)lhs.tv_nsec + rhs.tv_nsec);
	if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec)
		res.tv_sec = TIME_T_MAX;
	return res;
}

struct timespec timespec_trunc(struct timespec t, unsigned gran)
{
	// Anything at or below the tick's resolution is as fine as the kernel's clock reads anyway.
	if (gran <= jiffies_to_usecs(1) * NSEC_PER_USEC) {
		// unchanged
	} else if (gran == NSEC_PER_SEC) {
		t.tv_nsec = 0;
	} else {
		t.tv_nsec -= t.tv_nsec % gran;
	}
	return t;
}

// ---- calendar ------------------------------------------------------------------------------

// The year is counted from March, so that the leap day is the last day of the year and the
// months' day counts follow the 367/12 pattern. 719,499 is the day number of 1970-01-01 in that
// count. The divisions and partial sums are unsigned 32-bit; from the day count on everything is
// signed 64-bit, so dates before 1970 come out negative.
time64_t mktime64(const unsigned int year0, const unsigned int mon0, const unsigned int day,
		  const unsigned int hour, const unsigned int min, const unsigned int sec)
{
	unsigned int mon = mon0, year = year0;

	if (0 >= (int)(mon -= 2)) {
		mon += 12;
		year -= 1;
	}
	return ((((time64_t)(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) +
		  year * 365 - 719499) * 24 + hour) * 60 + min) * 60 + sec;
}

// ---- setting the time of day ---------------------------------------------------------------

// The first zone ever set may say that the battery clock keeps local time: the wall clock was read
// from it as if it were UTC and must move by the zone's offset once.
static int sys_tz_first_setting = 1;

// A zone whose offset in seconds does not fit 32 bits is no zone at all (real ones stay within a
// day); refusing it keeps the products below (here and in the battery-clock synchronisation)
// from wrapping into some other offset.
static bool tz_offset_valid(const struct timezone *tz)
{
	return tz->tz_minuteswest <= INT_MAX / 60 && tz->tz_minuteswest >= INT_MIN / 60;
}

static void warp_clock(void)
{
	struct timespec adjust;

	if (!sys_tz.tz_minuteswest)
		return;
	persistent_clock_is_local = 1;
	adjust.tv_sec = sys_tz.tz_minuteswest * 60;
	adjust.tv_nsec = 0;
	timekeeping_inject_offset(&adjust);
}

int do_sys_settimeofday(const struct timespec *tv, const struct timezone *tz)
{
	struct timespec64 ts64;
	int error;

	if (tv && !timespec_valid(tv))
		return -EINVAL;
	error = security_settime(tv, tz);
	if (error)
		return error;
	if (tz && !tz_offset_valid(tz))
		return -EINVAL;

	if (tz) {
		sys_tz = *tz;
		update_vsyscall_tz();
		if (sys_tz_first_setting) {
			sys_tz_first_setting = 0;
			if (!tv)
				warp_clock();
		}
	}
	if (tv) {
		ts64 = timespec_to_timespec64(*tv);
		return do_settimeofday64(&ts64);
	}
	return 0;
}

// ---- the time-of-day calls ----

// Large values are returned as they are: a time is never an error number.
SYSCALL_DEFINE1(time, time_t __user *, tloc)
{
	time_t i = (time_t)get_seconds();

	if (tloc && put_user(i, tloc))
		return -EFAULT;
	return i;
}

SYSCALL_DEFINE1(stime, time_t __user *, tptr)
{
	struct timespec tv;
	struct timespec64 ts64;
	int err;

	if (get_user(tv.tv_sec, tptr))
		return -EFAULT;
	tv.tv_nsec = 0;
	err = security_settime(&tv, NULL);
	if (err)
		return err;
	ts64 = timespec_to_timespec64(tv);
	do_settimeofday64(&ts64);
	return 0;
}

SYSCALL_DEFINE2(gettimeofday, struct timeval __user *, tv, struct timezone __user *, tz)
{
	if (tv) {
		struct timeval ktv;

		do_gettimeofday(&ktv);
		if (copy_to_user(tv, &ktv, sizeof(ktv)))
			return -EFAULT;
	}
	if (tz && copy_to_user(tz, &sys_tz, sizeof(sys_tz)))
		return -EFAULT;
	return 0;
}

SYSCALL_DEFINE2(settimeofday, struct timeval __user *, tv, struct timezone __user *, tz)
{
	struct timeval user_tv;
	struct timespec new_ts;
	struct timezone new_tz;

	if (tv) {
		if (copy_from_user(&user_tv, tv, sizeof(*tv)))
			return -EFAULT;
		if (user_tv.tv_sec < 0 || (unsigned long)user_tv.tv_usec >= USEC_PER_SEC)
			return -EINVAL;
		new_ts.tv_sec = user_tv.tv_sec;
		new_ts.tv_nsec = user_tv.tv_usec * NSEC_PER_USEC;
	}
	if (tz && copy_from_user(&new_tz, tz, sizeof(*tz)))
		return -EFAULT;
	return do_sys_settimeofday(tv ? &new_ts : NULL, tz ? &new_tz : NULL);
}
