// Timer descriptors through their system calls: one-shot and periodic expirations counted by
// read, the time left and the period reported, disarming, the tick-setting request, and the
// refusals of bad clocks, flags, values and descriptors.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_mem.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/poll.h>
#include <norvo/delay.h>
#include <norvo/syscalls.h>
#include <norvo/time.h>
#include <norvo/posix-timers.h>
#include <norvo/fcntl.h>
#include <norvo/errno.h>
#include <norvo/timekeeping.h>

// Each case opens its own timer descriptor, arms it through a helper that turns milliseconds into
// an itimerspec, and judges the timer by the 8-byte count that a read returns. A read hands over
// the expirations since the last one and resets the count, so the order of sleeps, polls and reads
// matters. Cases that expect -EAGAIN open the descriptor non-blocking; the others let the read
// wait. Timing checks are bounds, not exact values, since a sleep may overrun.
static long settime(long fd, int flags, long interval_ms, long value_ms, itimerspec *old)
{
	static itimerspec t;

	t.it_interval = { interval_ms / 1000, (interval_ms % 1000) * 1000000 };
	t.it_value = { value_ms / 1000, (value_ms % 1000) * 1000000 };
	return sys_timerfd_settime((int)fd, flags, ktest_user_ptr(&t),
				   old ? ktest_user_ptr(old) : nullptr);
}

static long rd64(long fd, u64 *v)
{
	return sys_read((unsigned)fd, ktest_user_ptr((char *)v), sizeof(*v));
}

static void one_shot_expires_once(struct ktest *t)
{
	long fd = sys_timerfd_create(CLOCK_MONOTONIC, 0);
	u64 v = 0;
	itimerspec cur;

	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, settime(fd, 0, 0, 20, nullptr), 0);
	// Asked before the read, while the timer still runs: the time left must be above zero and at
	// most the 20 ms set, which is 20000000 ns.
	KTEST_EXPECT_EQ(t, sys_timerfd_gettime((int)fd, ktest_user_ptr(&cur)), 0);
	KTEST_EXPECT_EQ(t, cur.it_value.tv_sec, 0);
	KTEST_EXPECT_GT(t, cur.it_value.tv_nsec, 0);
	KTEST_EXPECT_LE(t, cur.it_value.tv_nsec, 20000000);
	// A blocking read waits for the expiry.
	KTEST_EXPECT_EQ(t, rd64(fd, &v), 8);
	KTEST_EXPECT_EQ(t, v, 1ull);
	KTEST_EXPECT_EQ(t, sys_timerfd_gettime((int)fd, ktest_user_ptr(&cur)), 0);
	// The OR is zero only if both fields are, so an expired one-shot timer reports no time left.
	KTEST_EXPECT_EQ(t, cur.it_value.tv_sec | cur.it_value.tv_nsec, 0);
	ktest_close_now(fd);
}

static void periodic_counts_missed_periods(struct ktest *t)
{
	// Non-blocking, because the first read comes before the timer is armed and would otherwise
	// wait for an expiry that never comes.
	long fd = sys_timerfd_create(CLOCK_MONOTONIC, O_NONBLOCK);
	struct file *f;
	itimerspec old;
	u64 v = 0;

	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, rd64(fd, &v), -EAGAIN);
	KTEST_EXPECT_EQ(t, settime(fd, 0, 10, 10, nullptr), 0);
	// Expiries fall at 10, 20, 30, 40, 50 and 60 ms, so six are due; the check below asks for five
	// and leaves one to spare.
	msleep(65);
	// The poll must come before the read, which empties the count. fget takes a reference that
	// fput gives back.
	f = fget((unsigned)fd);
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), (unsigned)POLLIN);
	fput(f);
	// Every period that passed is counted, though the timer fired only once meanwhile.
	KTEST_EXPECT_EQ(t, rd64(fd, &v), 8);
	KTEST_EXPECT_GE(t, v, 5ull);
	// Disarming reports the period and the time to the next expiry, and drops what was not read.
	KTEST_EXPECT_EQ(t, settime(fd, 0, 0, 0, &old), 0);
	KTEST_EXPECT_EQ(t, old.it_interval.tv_nsec, 10000000);
	KTEST_EXPECT_LE(t, old.it_value.tv_nsec, 10000000);
	// More than two of the old periods: a timer still running would give the read a count instead
	// of -EAGAIN.
	msleep(25);
	KTEST_EXPECT_EQ(t, rd64(fd, &v), -EAGAIN);
	ktest_close_now(fd);
}

static void set_ticks_request(struct ktest *t)
{
	// This timer is never armed, so the count read back can come only from the request.
	long fd = sys_timerfd_create(CLOCK_REALTIME, O_NONBLOCK);
	u64 v = 7;

	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fd, 0x40085400, (unsigned long)&v), 0);
	// Cleared so that the 7 checked below must have been stored by the read.
	v = 0;
	KTEST_EXPECT_EQ(t, rd64(fd, &v), 8);
	KTEST_EXPECT_EQ(t, v, 7ull);
	KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fd, 0x40085400, (unsigned long)&v), 0);
	v = 0;
	// A count of zero is refused, even with the 7 from the request before still unread.
	KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fd, 0x40085400, (unsigned long)&v), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fd, 0x5401, 0), -ENOTTY);
	ktest_close_now(fd);
}

// The alarm clocks run the same way on alarm timers: periods counted, the time left reported,
// an absolute expiry on the alarm wall clock, and disarming.
static void alarm_clocks(struct ktest *t)
{
	long fd = sys_timerfd_create(CLOCK_BOOTTIME_ALARM, O_NONBLOCK);
	itimerspec cur, old;
	u64 v = 0;

	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, settime(fd, 0, 10, 10, nullptr), 0);
	KTEST_EXPECT_EQ(t, sys_timerfd_gettime((int)fd, ktest_user_ptr(&cur)), 0);
	KTEST_EXPECT_EQ(t, cur.it_interval.tv_nsec, 10000000);
	KTEST_EXPECT_GT(t, cur.it_value.tv_nsec, 0);
	msleep(65);
	KTEST_EXPECT_EQ(t, rd64(fd, &v), 8);
	KTEST_EXPECT_GE(t, v, 5ull);
	KTEST_EXPECT_EQ(t, settime(fd, 0, 0, 0, &old), 0);
	KTEST_EXPECT_EQ(t, old.it_interval.tv_nsec, 10000000);
	KTEST_EXPECT_EQ(t, sys_timerfd_gettime((int)fd, ktest_user_ptr(&cur)), 0);
	// Disarming clears the period as well as the time left; one nonzero field would make the OR
	// nonzero.
	KTEST_EXPECT_EQ(t, cur.it_value.tv_sec | cur.it_value.tv_nsec | cur.it_interval.tv_nsec, 0);
	msleep(25);
	KTEST_EXPECT_EQ(t, rd64(fd, &v), -EAGAIN);
	ktest_close_now(fd);

	static itimerspec at;
	struct timespec64 now;

	fd = sys_timerfd_create(CLOCK_REALTIME_ALARM, 0);
	KTEST_ASSERT(t, fd >= 0);
	getnstimeofday64(&now);
	at.it_interval = { 0, 0 };
	// The start of the next whole second: at 100.7 s this gives 101.0 s, a wait of 0.3 s. The wait
	// is never longer than a second.
	at.it_value = { (time_t)now.tv_sec + 1, 0 };
	KTEST_EXPECT_EQ(t, sys_timerfd_settime((int)fd, 1, ktest_user_ptr(&at), nullptr), 0);
	KTEST_EXPECT_EQ(t, rd64(fd, &v), 8);
	KTEST_EXPECT_EQ(t, v, 1ull);
	getnstimeofday64(&now);
	KTEST_EXPECT_GE(t, now.tv_sec, (time64_t)at.it_value.tv_sec);
	ktest_close_now(fd);
}

static void refusals(struct ktest *t)
{
	static const struct {
		int clockid, flags;
	} bad_create[] = {
		{ 2, 0 },               // process CPU time
		{ 42, 0 },
		{ CLOCK_MONOTONIC, 1 },
	};
	long fd = sys_timerfd_create(CLOCK_BOOTTIME, O_CLOEXEC);
	int p[2];
	// One nanosecond count past the largest valid 999999999. The settime helper cannot build it,
	// as its remainder stays below 1000 ms, so the call is made directly.
	itimerspec bad = { { 0, 0 }, { 0, 1000000000 } };

	for (const auto &c : bad_create)
		KTEST_EXPECT_EQ(t, sys_timerfd_create(c.clockid, c.flags), -EINVAL);
	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, settime(fd, 4, 0, 10, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_timerfd_settime((int)fd, 0, ktest_user_ptr(&bad), nullptr), -EINVAL);
	KTEST_ASSERT(t, sys_pipe2(ktest_user_ptr(p), 0) == 0);
	// A pipe end is an open descriptor of the wrong kind, hence -EINVAL; 999 is not open at all,
	// hence -EBADF.
	KTEST_EXPECT_EQ(t, settime(p[0], 0, 0, 10, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, settime(999, 0, 0, 10, nullptr), -EBADF);
	char small[4];
	// The descriptor blocks and no arming above succeeded, so the short buffer must be refused
	// before any waiting, or this read would hang.
	KTEST_EXPECT_EQ(t, sys_read((unsigned)fd, ktest_user_ptr(small), 4), -EINVAL);
	ktest_close_now(p[0]);
	ktest_close_now(p[1]);
	ktest_close_now(fd);
}

KTEST_SUITE(timerfd, KTEST_CASE(alarm_clocks),
	    KTEST_CASE(one_shot_expires_once),
	    KTEST_CASE(periodic_counts_missed_periods),
	    KTEST_CASE(set_ticks_request),
	    KTEST_CASE(refusals));
