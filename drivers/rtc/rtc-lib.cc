// Conversions between a clock's calendar fields and seconds or nanoseconds since 1970, and the
// calendar questions behind them. No state and no locks: any context may call them.
#include <norvo/rtc.h>
#include <norvo/time.h>
#include <norvo/math64.h>
#include <norvo/errno.h>

static const unsigned char rtc_days_in_month[] = { 31, 28, 31, 30, 31, 30,
						   31, 31, 30, 31, 30, 31 };

// Days before the first of each month; the second row is a leap year's.
static const unsigned short rtc_ydays[2][13] = {
	{ 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365 },
	{ 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366 },
};

static inline bool is_leap_year(unsigned int year)
{
	return (!(year % 4) && (year % 100)) || !(year % 400);
}

// Leap years from 1 to year inclusive.
static inline unsigned int leaps_thru_end_of(unsigned int year)
{
	return year / 4 - year / 100 + year / 400;
}

int rtc_month_days(unsigned int month, unsigned int year)
{
	return rtc_days_in_month[month] + (is_leap_year(year) && month == 1);
}

int rtc_year_days(unsigned int day, unsigned int month, unsigned int year)
{
	return rtc_ydays[is_leap_year(year)][month] + day - 1;
}

int rtc_valid_tm(struct rtc_time *tm)
{
	// The unsigned compares refuse negative fields too.
	if (tm->tm_year < 70 || (unsigned int)tm->tm_mon >= 12 || tm->tm_mday < 1 ||
	    tm->tm_mday > rtc_month_days(tm->tm_mon, tm->tm_year + 1900) ||
	    (unsigned int)tm->tm_hour >= 24 || (unsigned int)tm->tm_min >= 60 ||
	    (unsigned int)tm->tm_sec >= 60)
		return -EINVAL;
	return 0;
}

time64_t rtc_tm_to_time64(struct rtc_time *tm)
{
	return mktime64(tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min,
			tm->tm_sec);
}

void rtc_time64_to_tm(time64_t time, struct rtc_time *tm)
{
	unsigned int month, year, secs;
	int days;

	// Times from 1970 on: both quotients fit their types.
	days = (int)div_u64((u64)time, 86400);
	secs = (unsigned int)((u64)time - (u64)days * 86400);

	tm->tm_wday = (days + 4) % 7;

	year = 1970 + days / 365;
	days -= (year - 1970) * 365 + leaps_thru_end_of(year - 1) - leaps_thru_end_of(1970 - 1);
	if (days < 0) {
		year -= 1;
		days += 365 + is_leap_year(year);
	}
	tm->tm_year = year - 1900;
	tm->tm_yday = days + 1;

	for (month = 0; month < 11; month++) {
		int newdays = days - rtc_month_days(month, year);

		if (newdays < 0)
			break;
		days = newdays;
	}
	tm->tm_mon = month;
	tm->tm_mday = days + 1;

	tm->tm_hour = secs / 3600;
	secs -= tm->tm_hour * 3600;
	tm->tm_min = secs / 60;
	tm->tm_sec = secs - tm->tm_min * 60;
	tm->tm_isdst = 0;
}

// Beyond this many seconds the nanosecond count would pass the largest 64-bit time.
#define RTC_KTIME_MAX_SEC 9223372036LL

ktime_t rtc_tm_to_ktime(struct rtc_time tm)
{
	time64_t secs = rtc_tm_to_time64(&tm);

	if (secs >= RTC_KTIME_MAX_SEC)
		return KTIME_MAX;
	return ktime_set(secs, 0);
}

struct rtc_time rtc_ktime_to_tm(ktime_t kt)
{
	struct timespec64 ts = ktime_to_timespec64(kt);
	struct rtc_time ret;

	// A clock counts whole seconds: a part of one is not yet reached.
	if (ts.tv_nsec)
		ts.tv_sec++;
	rtc_time64_to_tm(ts.tv_sec, &ret);
	return ret;
}
