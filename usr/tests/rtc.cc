// The machine's clock as programs see it: /dev/rtc0 (found through /sys/class/rtc/rtc0/dev) with
// its requests and their privileges, interrupt reports through read and select, the sysfs files,
// /proc/driver/rtc, and the alarm clocks through clock_gettime, timers and clock_nanosleep.
#include "utest.h"
#include "files.h"

// sys() hands back the kernel's raw result, a negative error number on failure, so the cases
// compare against -EINVAL and the like.
#define EPERM 1
#define EINTR 4
#define EAGAIN 11
#define EFAULT 14
#define EBUSY 16
#define EINVAL 22
#define ENOTTY 25
#define EACCES 13
#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2
#define O_NONBLOCK 04000
#define S_IFCHR 0020000
#define SIGUSR1 10
#define SIG_BLOCK 0
#define SIG_SETMASK 2
#define SIGEV_SIGNAL 0

enum : long {
	NR_select = 142, NR_timer_create = 259, NR_timer_settime = 260, NR_timer_gettime = 261,
	NR_timer_getoverrun = 262, NR_timer_delete = 263, NR_clock_getres = 266,
};
enum : int { CLOCK_REALTIME = 0, CLOCK_MONOTONIC = 1, CLOCK_BOOTTIME = 7,
	     CLOCK_REALTIME_ALARM = 8, CLOCK_BOOTTIME_ALARM = 9 };

// The requests of /dev/rtcN.
enum : unsigned long {
	// The data-carrying requests hold the size of their argument in the upper half: 0x24 is the 36
	// bytes of rtc_time, 0x28 the 40 bytes of rtc_wkalrm. The static_asserts below keep the
	// structures in step with these numbers.
	RTC_AIE_ON = 0x7001, RTC_AIE_OFF = 0x7002, RTC_UIE_ON = 0x7003, RTC_UIE_OFF = 0x7004,
	RTC_PIE_ON = 0x7005, RTC_PIE_OFF = 0x7006, RTC_ALM_SET = 0x40247007,
	RTC_ALM_READ = 0x80247008, RTC_RD_TIME = 0x80247009, RTC_SET_TIME = 0x4024700a,
	RTC_IRQP_READ = 0x8004700b, RTC_IRQP_SET = 0x4004700c, RTC_EPOCH_SET = 0x4004700e,
	RTC_WKALM_SET = 0x4028700f, RTC_WKALM_RD = 0x80287010,
};

// tm_mon counts from 0 and tm_year from 1900, so March 2024 is tm_mon 2 and tm_year 124.
struct rtc_time {
	int tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday, tm_yday, tm_isdst;
};
static_assert(sizeof(struct rtc_time) == 36);

// Two bytes of padding follow the flags, which puts time at offset 4 and makes the total 40.
struct rtc_wkalrm {
	unsigned char enabled, pending;
	struct rtc_time time;
};
static_assert(sizeof(struct rtc_wkalrm) == 40);

struct ksigevent {
	int value, signo, notify, tid;
	int pad[12];
};
// The period comes first and the first expiry second. A zero value disarms the timer whatever the
// interval says.
struct kitimerspec {
	struct ktimespec interval, value;
};
struct ktimeval {
	long tv_sec, tv_usec;
};

// 64 bits wide because nanoseconds since 1970 do not fit a 32-bit long.
static const long long NS = 1000000000LL;

// The clock's reading as a single number, so that two readings can be subtracted; -1 when the
// clock cannot be read. 1 s and 5 ns give 1000000005.
static long long now_ns(int clock)
{
	struct ktimespec ts;

	if (sys(__NR_clock_gettime, clock, &ts))
		return -1;
	return (long long)ts.tv_sec * NS + ts.tv_nsec;
}

// ---- calendar arithmetic (the runtime has no library for it) ----

static bool leap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Seconds since 1970 for a broken-down time, from the date and time fields alone; weekday and day
// of year are not looked at. tm_mon indexes a table and must be 0 to 11. For 2024-03-01 00:00:00
// the years give 19723 days, the months before March 59 and the leap day 1: 19783 days, or
// 1709251200 s.
static long long tm_secs(const struct rtc_time &tm)
{
	static const int before[12] = { 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334 };
	long y = tm.tm_year + 1900;
	long long days = 0;

	for (long k = 1970; k < y; k++)
		days += leap(k) ? 366 : 365;
	// The leap day counts only from March on, and tm_mday starts at 1, hence the final
	// subtraction.
	days += before[tm.tm_mon] + (tm.tm_mon > 1 && leap(y)) + tm.tm_mday - 1;
	return ((days * 24 + tm.tm_hour) * 60 + tm.tm_min) * 60 + tm.tm_sec;
}

// ---- files ----

static unsigned long parse_ul(const char *s)
{
	// Stops at the first character that is not a digit, so a trailing newline or colon is
	// harmless; text with no leading digit gives 0.
	unsigned long v = 0;

	while (*s >= '0' && *s <= '9')
		v = v * 10 + (unsigned long)(*s++ - '0');
	return v;
}

// Packs a device number the way mknod takes it: the low 8 bits of the minor at the bottom, the
// major from bit 8, the rest of the minor from bit 20. Major 254, minor 0 gives 0xfe00; minor
// 0x123 adds 0x100023 instead.
static unsigned int devnum(unsigned int major, unsigned int minor)
{
	return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

// One path for the whole program: open_rtc makes the node as root, the unprivileged children then
// open it by name, and main removes it at the end.
static const char node[] = "/rtc-node";

// A node for rtc0 made from its sysfs "dev" file ("major:minor").
static bool make_node(void)
{
	char buf[32];
	const char *p = buf;
	unsigned long major, minor;

	if (read_file("/sys/class/rtc/rtc0/dev", buf, sizeof(buf)) <= 0)
		return false;
	major = parse_ul(p);
	while (*p && *p != ':')
		p++;
	if (*p != ':')
		return false;
	minor = parse_ul(p + 1);
	// mknod fails on a name that exists, so a node from an earlier call goes first. There may be
	// none, which is why the result is ignored.
	sys(__NR_unlink, node);
	return sys(__NR_mknod, node, S_IFCHR | 0666, devnum((unsigned)major, (unsigned)minor)) == 0;
}

// Makes the node afresh on every call, so it needs root. A node that cannot be made gives -1000,
// which fails the callers' fd >= 0 test and can be told from an error of open itself.
static int open_rtc(int flags = O_RDONLY)
{
	if (!make_node())
		return -1000;
	return (int)sys(__NR_open, node, flags, 0);
}

// For code run inside in_child: it needs a local variable named fails in scope, and goes on after
// a failure. The child returns the count, and the parent expects 0.
#define CHECK(cond)                                                                            \
	do {                                                                                   \
		if (!(cond)) {                                                                 \
			fails++;                                                               \
			printf("rtc: %s:%d: failed %s\n", __FILE__, __LINE__, #cond);           \
		}                                                                              \
	} while (0)

// Waits for the descriptor to become readable; 1 when it did, 0 on time-out.
static long select_read(int fd, long usec)
{
	// One bit for each descriptor, 32 to a word: descriptor 35 is bit 3 of set[1].
	unsigned long set[32] = {};
	// Built anew for each call, since Linux writes the time left back into it. 1500000 us becomes
	// 1 s and 500000 us.
	struct ktimeval tv = { usec / 1000000, usec % 1000000 };

	set[fd / 32] |= 1UL << (fd % 32);
	return sys(NR_select, fd + 1, set, nullptr, nullptr, &tv);
}

// ---- cases ----

UTEST(time_agrees_across_interfaces)
{
	struct rtc_time tm;
	char buf[64];
	int fd = open_rtc();

	UASSERT(fd >= 0);
	UEXPECT_EQ(sys(__NR_ioctl, fd, RTC_RD_TIME, &tm), 0);
	UEXPECT(tm.tm_year >= 70 && tm.tm_year < 170 && tm.tm_mon >= 0 && tm.tm_mon < 12);
	UEXPECT(tm.tm_mday >= 1 && tm.tm_mday <= 31 && tm.tm_hour < 24 && tm.tm_min < 60);
	// An address in the kernel's part of a 32-bit address space, which a program may not have
	// written for it.
	UEXPECT_EQ(sys(__NR_ioctl, fd, RTC_RD_TIME, (void *)0xc0000000), -EFAULT);
	UEXPECT_EQ(sys(__NR_ioctl, fd, 0x7099, 0), -ENOTTY);

	UASSERT(read_file("/sys/class/rtc/rtc0/since_epoch", buf, sizeof(buf)) > 0);
	// The sysfs file is read after the ioctl, so its time can be equal or later but not earlier;
	// two seconds allow for the reads themselves.
	long long diff = (long long)parse_ul(buf) - tm_secs(tm);
	UEXPECT(diff >= 0 && diff <= 2);

	char want[64];
	UASSERT(read_file("/sys/class/rtc/rtc0/date", buf, sizeof(buf)) > 0);
	snprintf(want, sizeof(want), "%04d-%02d-%02d\n", tm.tm_year + 1900, tm.tm_mon + 1,
		 tm.tm_mday);
	// Unless midnight passed in between.
	UEXPECT(strcmp(buf, want) == 0 || (tm.tm_hour == 23 && tm.tm_min == 59));
	// Eight characters of hh:mm:ss and a newline. Only the separators are checked, as the clock
	// has moved on since tm was read.
	UASSERT(read_file("/sys/class/rtc/rtc0/time", buf, sizeof(buf)) == 9);
	UEXPECT(buf[2] == ':' && buf[5] == ':' && buf[8] == '\n');
	UEXPECT_EQ(read_file("/sys/class/rtc/rtc0/name", buf, sizeof(buf)), 9);
	UEXPECT_EQ(strcmp(buf, "rtc_cmos\n"), 0);
	UEXPECT_EQ(read_file("/sys/class/rtc/rtc0/hctosys", buf, sizeof(buf)), 2);
	UEXPECT(strcmp(buf, "0\n") == 0 || strcmp(buf, "1\n") == 0);
	close(fd);
}

// The rows run in order against one setting, which must be 64 at the start: a refused write must
// leave what the row before set. An accepted write returns the length of its text, and hexadecimal
// and octal are understood (0x80 and 0200 are both 128). The row "64" puts back the value that
// periodic_interrupt_privilege and proc_driver_rtc_format rely on.
UTEST(max_user_freq_limits)
{
	static const char path[] = "/sys/class/rtc/rtc0/max_user_freq";
	static const struct {
		const char *text;
		long ret;
		const char *after;
	} cases[] = {
		{ "0", -EINVAL, "64\n" },   { "4096", -EINVAL, "64\n" }, { "0x80", 4, "128\n" },
		{ "0200", 4, "128\n" },	    { "4095\n", 5, "4095\n" },	 { "1", 1, "1\n" },
		{ "64", 2, "64\n" },
		// 2^32 + 64 would wrap to a number in range.
		{ "4294967360", -EINVAL, "64\n" },
	};
	char buf[16];

	for (const auto &c : cases) {
		UEXPECT_EQ(write_file(path, c.text), c.ret);
		UEXPECT(read_file(path, buf, sizeof(buf)) > 0);
		UEXPECT_EQ(strcmp(buf, c.after), 0);
	}
}

// A hwclock-style set: the time read, written back; refused without the privilege to set time.
UTEST(set_time_needs_privilege)
{
	int fd = open_rtc();
	struct rtc_time tm, back;

	UASSERT(fd >= 0);
	UASSERT(sys(__NR_ioctl, fd, RTC_RD_TIME, &tm) == 0);
	// The clock takes one opener at a time, so the child's open would get EBUSY if this stayed
	// open.
	close(fd);

	UEXPECT_EQ(in_child(+[]() -> int {
			   int fails = 0, fd;
			   struct rtc_time tm;

			   // Dropped in the child only; the parent needs root again for the second half.
			   CHECK(sys(__NR_setuid32, 1000) == 0);
			   fd = (int)sys(__NR_open, node, O_RDONLY, 0);
			   CHECK(fd >= 0);
			   CHECK(sys(__NR_ioctl, fd, RTC_RD_TIME, &tm) == 0);
			   CHECK(sys(__NR_ioctl, fd, RTC_SET_TIME, &tm) == -EACCES);
			   // Privilege is looked at before support: the same request made by root below gets
			   // ENOTTY.
			   CHECK(sys(__NR_ioctl, fd, RTC_EPOCH_SET, 1900) == -EACCES);
			   close(fd);
			   return fails;
		   }),
		   0);

	fd = open_rtc();
	UASSERT(fd >= 0);
	// Read again just before the set, so that the time the child took is not lost from the clock.
	UASSERT(sys(__NR_ioctl, fd, RTC_RD_TIME, &tm) == 0);
	UEXPECT_EQ(sys(__NR_ioctl, fd, RTC_SET_TIME, &tm), 0);
	UEXPECT_EQ(sys(__NR_ioctl, fd, RTC_RD_TIME, &back), 0);
	long long moved = tm_secs(back) - tm_secs(tm);
	UEXPECT(moved >= 0 && moved <= 1);
	// The clock has no epoch of its own to set.
	UEXPECT_EQ(sys(__NR_ioctl, fd, RTC_EPOCH_SET, 1900), -ENOTTY);
	struct rtc_time bad = tm;
	// Months run from 0 to 11, so 12 is the first one out of range.
	bad.tm_mon = 12;
	UEXPECT_EQ(sys(__NR_ioctl, fd, RTC_SET_TIME, &bad), -EINVAL);
	UEXPECT_EQ(sys(__NR_ioctl, fd, RTC_SET_TIME, (void *)0xc0000000), -EFAULT);
	close(fd);
}

UTEST(one_opener_at_a_time)
{
	int a = open_rtc(), b;

	UASSERT(a >= 0);
	UEXPECT_EQ(sys(__NR_open, node, O_RDONLY, 0), -EBUSY);
	close(a);
	// Opens the existing node directly: only the close may make the difference between this open
	// and the refused one.
	b = (int)sys(__NR_open, node, O_RDONLY, 0);
	UEXPECT(b >= 0);
	close(b);
}

// Update interrupts, once a second, reach read and select; closing switches them off.
UTEST(update_interrupts_through_read_and_select)
{
	int fd = open_rtc(O_RDONLY);
	unsigned int data = 0;
	char small[3];

	UASSERT(fd >= 0);
	// A report is an unsigned int, and a shorter buffer is refused at once. No interrupt is
	// switched on yet, so a read that waited instead would hang here.
	UEXPECT_EQ(read(fd, small, 3), -EINVAL);
	UEXPECT_EQ(sys(__NR_ioctl, fd, RTC_UIE_ON, 0), 0);
	UEXPECT_EQ(select_read(fd, 3000000), 1);
	UEXPECT_EQ(read(fd, &data, 4), 4);
	// The low byte tells the kind of interrupt, and the bits above it count how many came since
	// the last read. The count may exceed 1 here if the program was held up.
	UEXPECT_EQ(data & 0xff, 0x90u);
	UEXPECT(data >> 8 >= 1);
	// The read before took the count back to zero, so this one waits for the next update and
	// reports exactly one: 1 << 8 | 0x90.
	UEXPECT_EQ(read(fd, &data, 4), 4);
	UEXPECT_EQ(data, 0x190u);
	UEXPECT_EQ(sys(__NR_ioctl, fd, RTC_UIE_OFF, 0), 0);
	close(fd);

	// Left on at close, switched off by it.
	fd = open_rtc(O_RDONLY | O_NONBLOCK);
	UASSERT(fd >= 0);
	UEXPECT_EQ(sys(__NR_ioctl, fd, RTC_UIE_ON, 0), 0);
	close(fd);
	fd = open_rtc(O_RDONLY | O_NONBLOCK);
	UASSERT(fd >= 0);
	// Longer than the one second between updates, so interrupts still on would show as readable.
	UEXPECT_EQ(select_read(fd, 1500000), 0);
	UEXPECT_EQ(read(fd, &data, 4), -EAGAIN);
	close(fd);
}

// An alarm given as a time of day that has passed is for tomorrow; an armed alarm interrupts
// once and stays armed across a close.
UTEST(alarm_set_read_and_fire)
{
	int fd = open_rtc();
	struct rtc_time now, tm;
	struct rtc_wkalrm alrm = {};
	unsigned int data = 0;

	UASSERT(fd >= 0);
	UASSERT(sys(__NR_ioctl, fd, RTC_RD_TIME, &now) == 0);
	tm = now;
	// An hour ago: at 14:30 the alarm is set for 13:30 and must come out as 13:30 tomorrow.
	// Shortly after midnight an hour ago would be yesterday's 23:xx, a time of day still to come
	// today.
	long long then = tm_secs(now) - 3600;
	if (now.tm_hour == 0)
		then = tm_secs(now) - 60; // stay on the same day
	tm.tm_hour = (int)(then / 3600 % 24);
	tm.tm_min = (int)(then / 60 % 60);
	tm.tm_sec = (int)(then % 60);
	UEXPECT_EQ(sys(__NR_ioctl, fd, RTC_ALM_SET, &tm), 0);
	UEXPECT_EQ(sys(__NR_ioctl, fd, RTC_WKALM_RD, &alrm), 0);
	// RTC_ALM_SET stores the time without arming the alarm; RTC_WKALM_SET below does both.
	UEXPECT_EQ(alrm.enabled, 0);
	UEXPECT_EQ(tm_secs(alrm.time), then + 86400);
	UEXPECT_EQ(sys(__NR_ioctl, fd, RTC_ALM_READ, &tm), 0);
	UEXPECT_EQ(tm_secs(tm), then + 86400);

	UASSERT(sys(__NR_ioctl, fd, RTC_RD_TIME, &now) == 0);
	// Two seconds leave room to close, open again and see the alarm still armed before it fires.
	long long at = tm_secs(now) + 2;
	alrm.enabled = 1;
	alrm.time.tm_year = 0;
	UEXPECT_EQ(sys(__NR_ioctl, fd, RTC_WKALM_SET, &alrm), -EINVAL);
	// The date comes from now and the time of day from at. At 23:59:59 that gives 00:00:01 on the
	// old date, almost a day early, which the comparison below catches.
	alrm.time = now;
	alrm.time.tm_sec = (int)(at % 60);
	alrm.time.tm_min = (int)(at / 60 % 60);
	alrm.time.tm_hour = (int)(at / 3600 % 24);
	if (tm_secs(alrm.time) != at)
		alrm.time.tm_mday++; // crossed midnight; month ends are not worth a case here
	UEXPECT_EQ(sys(__NR_ioctl, fd, RTC_WKALM_SET, &alrm), 0);
	close(fd);

	fd = open_rtc();
	UASSERT(fd >= 0);
	// Cleared so that the enabled flag seen next can only have come from the kernel.
	memset(&alrm, 0, sizeof(alrm));
	UEXPECT_EQ(sys(__NR_ioctl, fd, RTC_WKALM_RD, &alrm), 0);
	UEXPECT_EQ(alrm.enabled, 1);
	UEXPECT_EQ(select_read(fd, 5000000), 1);
	UEXPECT_EQ(read(fd, &data, 4), 4);
	// One alarm interrupt: count 1 above the alarm's own low byte 0xa0.
	UEXPECT_EQ(data, 0x1a0u);
	UEXPECT_EQ(sys(__NR_ioctl, fd, RTC_WKALM_RD, &alrm), 0);
	UEXPECT_EQ(alrm.enabled, 0);
	UEXPECT_EQ(sys(__NR_ioctl, fd, RTC_AIE_OFF, 0), 0);
	close(fd);
}

// The chip runs its periodic rate at 1024 Hz, above what a user may switch on.
UTEST(periodic_interrupt_privilege)
{
	static const char max[] = "/sys/class/rtc/rtc0/max_user_freq";
	int fd = open_rtc();
	unsigned long freq = 0;

	UASSERT(fd >= 0);
	UEXPECT_EQ(sys(__NR_ioctl, fd, RTC_IRQP_READ, &freq), 0);
	UEXPECT_EQ(freq, 1024ul);
	// Root is refused too: these are errors of range, not of privilege.
	UEXPECT_EQ(sys(__NR_ioctl, fd, RTC_IRQP_SET, 8193), -EINVAL);
	UEXPECT_EQ(sys(__NR_ioctl, fd, RTC_IRQP_SET, 0), -EINVAL);
	close(fd);

	UEXPECT_EQ(in_child(+[]() -> int {
			   int fails = 0, fd;
			   unsigned int data = 0;

			   CHECK(sys(__NR_setuid32, 1000) == 0);
			   fd = (int)sys(__NR_open, node, O_RDONLY, 0);
			   CHECK(fd >= 0);
			   // The rate is still 1024 Hz, above the user limit of 64. Once the child has lowered
			   // it to 64, the limit itself being allowed, the same request succeeds.
			   CHECK(sys(__NR_ioctl, fd, RTC_PIE_ON, 0) == -EACCES);
			   CHECK(sys(__NR_ioctl, fd, RTC_IRQP_SET, 128) == -EACCES);
			   CHECK(sys(__NR_ioctl, fd, RTC_IRQP_SET, 64) == 0);
			   CHECK(sys(__NR_ioctl, fd, RTC_PIE_ON, 0) == 0);
			   CHECK(read(fd, &data, 4) == 4);
			   CHECK((data & 0xff) == 0xc0);
			   CHECK(sys(__NR_ioctl, fd, RTC_PIE_OFF, 0) == 0);
			   close(fd);
			   return fails;
		   }),
		   0);
	// With the limit doubled, 128 passes and 129 is the first rate refused, so the refusal above
	// came from this setting and not from a fixed number.
	UEXPECT_EQ(write_file(max, "128"), 3);
	UEXPECT_EQ(in_child(+[]() -> int {
			   int fails = 0, fd;

			   CHECK(sys(__NR_setuid32, 1000) == 0);
			   fd = (int)sys(__NR_open, node, O_RDONLY, 0);
			   CHECK(fd >= 0);
			   CHECK(sys(__NR_ioctl, fd, RTC_IRQP_SET, 128) == 0);
			   CHECK(sys(__NR_ioctl, fd, RTC_IRQP_SET, 129) == -EACCES);
			   close(fd);
			   return fails;
		   }),
		   0);
	// Other cases expect the limit at 64 and the rate at 1024 Hz, and the children have changed
	// the rate, so both are put back.
	UEXPECT_EQ(write_file(max, "64"), 2);
	fd = open_rtc();
	UASSERT(fd >= 0);
	UEXPECT_EQ(sys(__NR_ioctl, fd, RTC_IRQP_SET, 1024), 0);
	close(fd);
}

// Whether the line at p starts with label. It moves p to the next line either way, so one wrong
// line fails one check and the rest still match up. A label that ends in a newline must match the
// whole line.
static bool line_is(const char *&p, const char *label)
{
	size_t n = strlen(label);
	bool ok = strncmp(p, label, n) == 0;

	while (*p && *p != '\n')
		p++;
	// Steps over a newline but not over the terminating zero, so calls past the end of the text
	// stay put and fail.
	if (*p)
		p++;
	return ok;
}

UTEST(proc_driver_rtc_format)
{
	static char buf[1024];
	// Labels in order; where the value is fixed on this machine it is part of the label.
	static const char *const lines[] = {
		"rtc_time\t: ",
		"rtc_date\t: ",
		"alrm_time\t: ",
		"alrm_date\t: ",
		"alarm_IRQ\t: no\n",
		"alrm_pending\t: no\n",
		"update IRQ enabled\t: no\n",
		"periodic IRQ enabled\t: no\n",
		"periodic IRQ frequency\t: 1024\n",
		"max user IRQ frequency\t: 64\n",
		"24hr\t\t: yes\n",
		"periodic_IRQ\t: no\n",
		"update_IRQ\t: no\n",
		"HPET_emulated\t: yes\n", // the firmware's HPET took over the clock's interrupt line
		"BCD\t\t: yes\n",
		"DST_enable\t: no\n",
		"periodic_freq\t: 1024\n",
		"batt_status\t: okay\n",
	};
	const char *p = buf;

	UASSERT(read_file("/proc/driver/rtc", buf, sizeof(buf)) > 0);
	for (const char *l : lines)
		UEXPECT(line_is(p, l));
	// Nothing may follow the last expected line.
	UEXPECT_EQ(*p, 0);
	// "rtc_time\t: hh:mm:ss"
	UEXPECT(buf[13] == ':' && buf[16] == ':');
}

// A plain "+N" counts from now and needs the alarm to be off; "+=N" counts from the alarm already
// set and needs one. Writing "0" disarms, and the file reads as empty while no alarm is set.
UTEST(wakealarm_set_extend_and_clear)
{
	static const char path[] = "/sys/class/rtc/rtc0/wakealarm";
	char buf[32];
	unsigned long now, at;

	UASSERT(read_file("/sys/class/rtc/rtc0/since_epoch", buf, sizeof(buf)) > 0);
	now = parse_ul(buf);
	UEXPECT_EQ(write_file(path, "0"), 1);
	UEXPECT_EQ(read_file(path, buf, sizeof(buf)), 0);
	UEXPECT_EQ(write_file(path, "+=60"), -EINVAL);
	// Beyond 32 bits of seconds: refused, not wrapped into the past (which would disarm).
	UEXPECT_EQ(write_file(path, "+4294967295"), -EINVAL);
	UEXPECT_EQ(write_file(path, "4294967296"), -EINVAL);

	UEXPECT_EQ(write_file(path, "+60"), 3);
	UASSERT(read_file(path, buf, sizeof(buf)) > 0);
	at = parse_ul(buf);
	// now was read before the write, so the alarm may lie up to two seconds later than now + 60.
	UEXPECT(at >= now + 60 && at <= now + 62);
	UEXPECT_EQ(write_file(path, "+60"), -EBUSY);
	UEXPECT_EQ(write_file(path, "+=60"), 4);
	UASSERT(read_file(path, buf, sizeof(buf)) > 0);
	// Exactly 60 more than the old alarm, however much time has passed in between.
	UEXPECT_EQ(parse_ul(buf), at + 60);
	UEXPECT_EQ(write_file(path, "+=4294967295"), -EINVAL);
	// A refused extension must leave the alarm where it was.
	UASSERT(read_file(path, buf, sizeof(buf)) > 0);
	UEXPECT_EQ(parse_ul(buf), at + 60);
	UEXPECT_EQ(write_file(path, "0"), 1);
	UEXPECT_EQ(read_file(path, buf, sizeof(buf)), 0);
}

// ---- the alarm clocks ----

UTEST(alarm_clocks_read_and_sleep)
{
	struct ktimespec ts;
	long long real = now_ns(CLOCK_REALTIME), boot = now_ns(CLOCK_BOOTTIME);
	// Read after the plain clocks, so each alarm clock must be at or a little past its
	// counterpart.
	long long ralarm = now_ns(CLOCK_REALTIME_ALARM), balarm = now_ns(CLOCK_BOOTTIME_ALARM);

	UEXPECT(ralarm >= real && ralarm - real < NS);
	UEXPECT(balarm >= boot && balarm - boot < NS);
	UEXPECT_EQ(sys(NR_clock_getres, CLOCK_BOOTTIME_ALARM, &ts), 0);
	UEXPECT(ts.tv_sec == 0 && ts.tv_nsec > 0);

	struct ktimespec nap = { 0, 100000000 }, rem = { -1, -1 };
	long long start = now_ns(CLOCK_MONOTONIC);
	UEXPECT_EQ(sys(__NR_clock_nanosleep, CLOCK_BOOTTIME_ALARM, 0, &nap, &rem), 0);
	UEXPECT(now_ns(CLOCK_MONOTONIC) - start >= 100000000);
	UEXPECT_EQ(sys(__NR_clock_nanosleep, CLOCK_BOOTTIME_ALARM, 2, &nap, nullptr), -EINVAL);

	struct ktimespec abs = { (long)((now_ns(CLOCK_REALTIME_ALARM) + 50000000) / NS),
				 (long)((now_ns(CLOCK_REALTIME_ALARM) + 50000000) % NS) };
	// Flag 1 is TIMER_ABSTIME: the sleep ends when the clock reaches abs, not after that length of
	// time.
	UEXPECT_EQ(sys(__NR_clock_nanosleep, CLOCK_REALTIME_ALARM, 1, &abs, nullptr), 0);
	UEXPECT(now_ns(CLOCK_REALTIME) >= (long long)abs.tv_sec * NS + abs.tv_nsec);

	UEXPECT_EQ(in_child(+[]() -> int {
			   int fails = 0, id = -1;
			   struct ktimespec nap = { 0, 1000000 };

			   // Giving up root also gives up the capability that sleeping on, or making a timer
			   // of, an alarm clock requires.
			   CHECK(sys(__NR_setuid32, 1000) == 0);
			   CHECK(sys(__NR_clock_nanosleep, CLOCK_REALTIME_ALARM, 0, &nap, nullptr) ==
				 -EPERM);
			   CHECK(sys(NR_timer_create, CLOCK_BOOTTIME_ALARM, nullptr, &id) == -EPERM);
			   // Reading the clocks needs no privilege.
			   CHECK(now_ns(CLOCK_BOOTTIME_ALARM) > 0);
			   return fails;
		   }),
		   0);
}

UTEST(alarm_timer_signals_and_settings)
{
	struct ksigevent ev = {};
	struct kitimerspec its = {}, cur;
	struct ksiginfo info;
	ksigset_t s = {};
	struct ktimespec wait = { 2, 0 };
	int id = -1;

	ksigaddset(&s, SIGUSR1);
	// Blocked before the timer exists: SIGUSR1 would otherwise end the process. Blocked, it stays
	// pending until rt_sigtimedwait takes it.
	rt_sigprocmask(SIG_BLOCK, &s, nullptr);
	ev.notify = SIGEV_SIGNAL;
	ev.signo = SIGUSR1;
	// An arbitrary mark that must come back with the signal, in info.pad[2].
	ev.value = 77;
	UASSERT(sys(NR_timer_create, CLOCK_REALTIME_ALARM, &ev, &id) == 0);

	its.value = { 0, 100000000 };
	UEXPECT_EQ(sys(NR_timer_settime, id, 2, &its, nullptr), -EINVAL);
	// A zero value leaves it disarmed.
	its.value = { 0, 0 };
	// A period alone does not start the timer; the first expiry is what arms it.
	its.interval = { 0, 50000000 };
	UEXPECT_EQ(sys(NR_timer_settime, id, 0, &its, nullptr), 0);
	UEXPECT_EQ(sys(NR_timer_gettime, id, &cur), 0);
	UEXPECT(cur.value.tv_sec == 0 && cur.value.tv_nsec == 0);

	// A period too short to handle is stretched to 100 us.
	its.value = { 100, 0 };
	// The first expiry is 100 s away, so this tiny period is read back without ever running.
	its.interval = { 0, 1 };
	UEXPECT_EQ(sys(NR_timer_settime, id, 0, &its, nullptr), 0);
	UEXPECT_EQ(sys(NR_timer_gettime, id, &cur), 0);
	UEXPECT(cur.interval.tv_sec == 0 && cur.interval.tv_nsec == 100000);

	// Periodic: every expiry while the signal waits counts as an overrun.
	its.value = { 0, 100000000 };
	its.interval = { 0, 100000000 };
	UEXPECT_EQ(sys(NR_timer_settime, id, 0, &its, nullptr), 0);
	UEXPECT_EQ(sys(NR_timer_gettime, id, &cur), 0);
	UEXPECT(cur.value.tv_sec == 0 && cur.value.tv_nsec > 0 && cur.value.tv_nsec <= 100000000);
	UEXPECT(cur.interval.tv_nsec == 100000000);
	UEXPECT_EQ(rt_sigtimedwait(&s, &info, &wait), SIGUSR1);
	UEXPECT_EQ(info.si_code, -2); // SI_TIMER
	// About four periods of 100 ms pass: the first expiry queues the signal and the others, about
	// three, become its overrun.
	struct ktimespec nap = { 0, 450000000 };
	long long napped = now_ns(CLOCK_REALTIME);
	sys(__NR_nanosleep, &nap, nullptr);
	UEXPECT_EQ(rt_sigtimedwait(&s, &info, &wait), SIGUSR1);
	napped = now_ns(CLOCK_REALTIME) - napped;
	// The timer's record: id, overrun, value. The overrun counts the periods the sleep took
	// beyond the first expiry (a loaded host can stretch the sleep).
	long most = (long)(napped / 100000000) + 1;
	// A sleep of 450 ms gives most = 5, so the ceiling stays 6; one stretched to 900 ms raises it
	// to 10.
	UEXPECT(info.pad[1] >= 2 && info.pad[1] <= (most > 6 ? most : 6));
	UEXPECT_EQ(info.pad[2], 77);

	// A deleted timer sends nothing more. One expiry may have been queued before the delete (a
	// stalled CPU can let the next period pass first); it stays pending, and is the last.
	UEXPECT_EQ(sys(NR_timer_delete, id), 0);
	// Three periods long, so a timer still running would be caught.
	struct ktimespec none = { 0, 300000000 };
	long got = rt_sigtimedwait(&s, &info, &none);
	if (got == SIGUSR1)
		got = rt_sigtimedwait(&s, &info, &none);
	UEXPECT_EQ(got, -EAGAIN);
	ksigset_t empty = {};
	// Unblocked only after any leftover signal has been taken, since a pending one would be
	// delivered here.
	rt_sigprocmask(SIG_SETMASK, &empty, nullptr);
}

int main(int argc, char **argv, char **)
{
	// Another program may have mounted them already.
	sys(__NR_mkdir, "/sys", 0755);
	sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, nullptr);
	sys(__NR_mkdir, "/proc", 0555);
	sys(__NR_mount, "proc", "/proc", "proc", 0, nullptr);

	// The result is kept so that the node can be removed after the last case and still decide the
	// exit status.
	int failed = utest_main(argc, argv);

	sys(__NR_unlink, node);
	return failed;
}
