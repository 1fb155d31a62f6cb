// Seconds since the epoch to broken-down Gregorian time, for any 64-bit count of seconds.
#include <norvo/time.h>
#include <norvo/math64.h>

#define SECS_PER_HOUR (60 * 60)
#define SECS_PER_DAY (SECS_PER_HOUR * 24)

// Day of the year on which each month starts, in common and in leap years.
static const unsigned short __mon_yday[2][13] = {
	{ 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365 },
	{ 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366 },
};

static inline int is_leap_year(s64 year)
{
	return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Division rounding toward minus infinity.
static s64 math_div(s64 a, s64 b)
{
	s64 q = div64_s64(a, b);

	return q - (q * b > a);
}

// Leap days from year 1 through the end of year y.
static s64 leaps_through(s64 y)
{
	return math_div(y, 4) - math_div(y, 100) + math_div(y, 400);
}

void time_to_tm(time64_t totalsecs, int offset, struct tm *result)
{
	s32 rem32;
	s64 days = div_s64_rem(totalsecs, SECS_PER_DAY, &rem32);
	s64 rem = (s64)rem32 + offset;
	s64 y;
	const unsigned short *ip;

	if (rem < 0) {
		s64 back = math_div(rem, SECS_PER_DAY);
		days += back;
		rem -= back * SECS_PER_DAY;
	} else if (rem >= SECS_PER_DAY) {
		days += rem / SECS_PER_DAY;
		rem %= SECS_PER_DAY;
	}

	result->tm_hour = (int)(rem / SECS_PER_HOUR);
	rem %= SECS_PER_HOUR;
	result->tm_min = (int)(rem / 60);
	result->tm_sec = (int)(rem % 60);

	// 1970-01-01 was a Thursday.
	s32 wday;
	div_s64_rem(4 + days, 7, &wday);
	result->tm_wday = wday < 0 ? wday + 7 : wday;

	// Guess the year from 365-day years, correct the day count by the leap days in between, and
	// repeat until the days fall within the guessed year.
	y = 1970;
	while (days < 0 || days >= (is_leap_year(y) ? 366 : 365)) {
		s64 yg = y + math_div(days, 365);

		days -= (yg - y) * 365 + leaps_through(yg - 1) - leaps_through(y - 1);
		y = yg;
	}

	result->tm_year = (long)(y - 1900);
	result->tm_yday = (int)days;

	ip = __mon_yday[is_leap_year(y)];
	int m;
	for (m = 11; days < ip[m]; m--)
		continue;
	result->tm_mon = m;
	result->tm_mday = (int)(days - ip[m] + 1);
}
