// Clocks and timers as a program sees them: the clock table and its refusals, POSIX timers with
// signal and no notification, overruns, sleeps (relative, absolute, interrupted and restarted),
// interval timers and alarm(), CPU-time clocks, timers and limits, and the time-of-day calls with
// their privilege.
#include "utest.h"

#define EPERM 1
#define EINTR 4
#define EFAULT 14
#define EINVAL 22
#define EOPNOTSUPP 95
#define SIGKILL 9
#define SIGUSR1 10
#define SIGALRM 14
#define SIGXCPU 24
#define SIGPROF 27
#define SI_TIMER (-2)
#define SIG_BLOCK 0
#define SIG_SETMASK 2
#define RLIMIT_CPU 0

enum : long {
	NR_alarm = 27, NR_settimeofday = 79, NR_setitimer = 104, NR_getitimer = 105,
	NR_adjtimex = 124, NR_timer_create = 259, NR_timer_settime = 260, NR_timer_gettime = 261,
	NR_timer_getoverrun = 262, NR_timer_delete = 263, NR_clock_settime = 264,
	NR_clock_getres = 266, NR_stime = 25,
};

enum : int {
	CLOCK_REALTIME = 0, CLOCK_MONOTONIC = 1, CLOCK_PROCESS_CPUTIME_ID = 2,
	CLOCK_THREAD_CPUTIME_ID = 3, CLOCK_MONOTONIC_RAW = 4, CLOCK_REALTIME_COARSE = 5,
	CLOCK_MONOTONIC_COARSE = 6, CLOCK_BOOTTIME = 7, CLOCK_REALTIME_ALARM = 8,
	CLOCK_BOOTTIME_ALARM = 9, CLOCK_TAI = 11,
};
#define TIMER_ABSTIME 1
#define SIGEV_SIGNAL 0
#define SIGEV_NONE 1
#define SIGEV_THREAD_ID 4
#define ITIMER_REAL 0
#define ITIMER_PROF 2

// CPU-time clock ids: ((~pid) << 3) | per-thread 4 | which (2: run time in ns).
static int process_cpuclock(pid_t pid) { return (int)((~(unsigned)pid) << 3) | 2; }
static int thread_cpuclock(pid_t tid) { return (int)((~(unsigned)tid) << 3) | 4 | 2; }

struct ksigevent {
	int value;
	int signo;
	int notify;
	int tid;
	int pad[12];
};
static_assert(sizeof(struct ksigevent) == 64);

struct kitimerspec {
	struct ktimespec interval, value;
};
struct ktimeval {
	long tv_sec, tv_usec;
};
struct kitimerval {
	struct ktimeval interval, value;
};

static const long long NS = 1000000000LL;

static long long now_ns(int clock = CLOCK_MONOTONIC)
{
	struct ktimespec ts;

	if (sys(__NR_clock_gettime, clock, &ts))
		return -1;
	return (long long)ts.tv_sec * NS + ts.tv_nsec;
}

static long long ts_ns(const struct ktimespec &ts) { return (long long)ts.tv_sec * NS + ts.tv_nsec; }

// Non-negative times only: the runtime has unsigned 64-bit division.
static long secs_of(long long ns) { return (long)((unsigned long long)ns / (unsigned long long)NS); }
static struct ktimespec ns_ts(long long ns)
{
	return { secs_of(ns), (long)((unsigned long long)ns % (unsigned long long)NS) };
}

#define CHECK(cond)                                                                            \
	do {                                                                                   \
		if (!(cond)) {                                                                 \
			fails++;                                                               \
			printf("timers: %s:%d: failed %s\n", __FILE__, __LINE__, #cond);        \
		}                                                                              \
	} while (0)

static void block(int sig)
{
	ksigset_t s = {};

	ksigaddset(&s, sig);
	rt_sigprocmask(SIG_BLOCK, &s, nullptr);
}

static void unblock_all(void)
{
	ksigset_t none = {};

	rt_sigprocmask(SIG_SETMASK, &none, nullptr);
}

static int wait_for(int sig, struct ksiginfo *info, long long timeout_ns)
{
	ksigset_t s = {};
	struct ktimespec ts = ns_ts(timeout_ns);

	ksigaddset(&s, sig);
	return rt_sigtimedwait(&s, info, &ts);
}

// ---- clocks ----

UTEST(clock_table_reads_and_refusals)
{
	static const int readable[] = { CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_PROCESS_CPUTIME_ID,
					CLOCK_THREAD_CPUTIME_ID, CLOCK_MONOTONIC_RAW,
					CLOCK_REALTIME_COARSE, CLOCK_MONOTONIC_COARSE,
					CLOCK_BOOTTIME, CLOCK_TAI };
	struct ktimespec ts;

	for (int c : readable) {
		UEXPECT_EQ(sys(__NR_clock_gettime, c, &ts), 0);
		UEXPECT(ts.tv_nsec >= 0 && ts.tv_nsec < NS);
		UEXPECT_EQ(sys(NR_clock_getres, c, &ts), 0);
		UEXPECT(ts.tv_sec == 0 && ts.tv_nsec > 0);
	}
	// Unregistered slots. The alarm clocks are the RTC's suite's (this machine has a
	// wake-capable clock device).
	static const int refused[] = { 10, 12, 15, 16, 1000 };
	for (int c : refused) {
		UEXPECT_EQ(sys(__NR_clock_gettime, c, &ts), -EINVAL);
		UEXPECT_EQ(sys(NR_clock_getres, c, &ts), -EINVAL);
	}
	UEXPECT_EQ(sys(NR_clock_getres, CLOCK_REALTIME_COARSE, &ts), 0);
	UEXPECT(ts.tv_sec == 0 && ts.tv_nsec == 4000000);
	UEXPECT_EQ(sys(NR_clock_getres, CLOCK_MONOTONIC, nullptr), 0);
	UEXPECT_EQ(sys(__NR_clock_gettime, CLOCK_MONOTONIC, (void *)0xc0000000), -EFAULT);

	// Only the wall clock can be set; CPU clocks answer EPERM.
	UEXPECT_EQ(sys(__NR_clock_gettime, CLOCK_MONOTONIC, &ts), 0);
	UEXPECT_EQ(sys(NR_clock_settime, CLOCK_MONOTONIC, &ts), -EINVAL);
	UEXPECT_EQ(sys(NR_clock_settime, CLOCK_PROCESS_CPUTIME_ID, &ts), -EINVAL);
	UEXPECT_EQ(sys(NR_clock_settime, process_cpuclock(0), &ts), -EPERM);

	// The coarse clocks lag their precise ones by at most a tick or so.
	long long fine = now_ns(CLOCK_MONOTONIC), coarse = now_ns(CLOCK_MONOTONIC_COARSE);
	UEXPECT(coarse <= now_ns(CLOCK_MONOTONIC) && fine - coarse < 20000000);
	long long mono = now_ns(), boot = now_ns(CLOCK_BOOTTIME);
	UEXPECT(boot >= mono);
}

UTEST(clock_nanosleep_checks_and_sleeps)
{
	struct ktimespec ts = { 0, 1000000 };

	UEXPECT_EQ(sys(__NR_clock_nanosleep, CLOCK_MONOTONIC_RAW, 0, &ts, nullptr), -EOPNOTSUPP);
	UEXPECT_EQ(sys(__NR_clock_nanosleep, 10, 0, &ts, nullptr), -EINVAL);
	UEXPECT_EQ(sys(__NR_clock_nanosleep, CLOCK_REALTIME_ALARM, 2, &ts, nullptr), -EINVAL);
	UEXPECT_EQ(sys(__NR_clock_nanosleep, CLOCK_MONOTONIC, 0, (void *)0xc0000000, nullptr),
		   -EFAULT);
	static const struct ktimespec bad[] = { { 0, -1 }, { 0, (long)NS }, { -1, 0 } };
	for (const auto &b : bad) {
		UEXPECT_EQ(sys(__NR_clock_nanosleep, CLOCK_MONOTONIC, 0, &b, nullptr), -EINVAL);
		UEXPECT_EQ(sys(__NR_nanosleep, &b, nullptr), -EINVAL);
	}

	// Relative and absolute: never shorter than asked.
	long long start = now_ns();
	ts = ns_ts(20000000);
	UEXPECT_EQ(sys(__NR_clock_nanosleep, CLOCK_MONOTONIC, 0, &ts, nullptr), 0);
	UEXPECT(now_ns() - start >= 20000000);
	long long target = now_ns() + 30000000;
	ts = ns_ts(target);
	UEXPECT_EQ(sys(__NR_clock_nanosleep, CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr), 0);
	UEXPECT(now_ns() >= target);
	// An absolute time in the past returns at once.
	ts = ns_ts(1);
	UEXPECT_EQ(sys(__NR_clock_nanosleep, CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr), 0);
	// Own thread CPU clock: the sleep could never end.
	ts = ns_ts(1000000);
	UEXPECT_EQ(sys(__NR_clock_nanosleep, thread_cpuclock(0), 0, &ts, nullptr), -EINVAL);
	UEXPECT_EQ(sys(__NR_clock_nanosleep, CLOCK_THREAD_CPUTIME_ID, 0, &ts, nullptr), -EOPNOTSUPP);
}

static volatile int alarms;
static void on_alarm(int) { alarms = alarms + 1; }

static int arm_real(long usec, long interval_usec = 0)
{
	struct kitimerval it = { { 0, interval_usec }, { usec / 1000000, usec % 1000000 } };

	return (int)sys(NR_setitimer, ITIMER_REAL, &it, nullptr);
}

UTEST(interrupted_sleep_reports_the_rest)
{
	struct ktimespec req = ns_ts(NS), rem = { -1, -1 };

	// A handler ends the sleep with EINTR and the time left, SA_RESTART or not.
	static const unsigned long flags[] = { 0, KSA_RESTART };
	for (unsigned long f : flags) {
		alarms = 0;
		UASSERT(rt_sigaction(SIGALRM, on_alarm, f) == 0);
		UEXPECT_EQ(arm_real(20000), 0);
		UEXPECT_EQ(sys(__NR_clock_nanosleep, CLOCK_MONOTONIC, 0, &req, &rem), -EINTR);
		UEXPECT_EQ(alarms, 1);
		UEXPECT(ts_ns(rem) > NS / 2 && ts_ns(rem) < NS);
		// An absolute sleep leaves rem alone.
		rem = { -1, -1 };
		struct ktimespec abs = ns_ts(now_ns() + NS);
		UEXPECT_EQ(arm_real(20000), 0);
		UEXPECT_EQ(sys(__NR_clock_nanosleep, CLOCK_MONOTONIC, TIMER_ABSTIME, &abs, &rem), -EINTR);
		UEXPECT_EQ(rem.tv_sec, -1);
	}
	rt_sigaction(SIGALRM, KSIG_DFL, 0);
}

// A stop and continue runs no handler: the sleeps resume and last their whole time.
static int sleep_through_stop(void)
{
	int fails = 0;
	long long start = now_ns();
	struct ktimespec req = ns_ts(200000000);

	CHECK(sys(__NR_clock_nanosleep, CLOCK_MONOTONIC, 0, &req, nullptr) == 0);
	CHECK(now_ns() - start >= 200000000);
	long long end = now_ns() + 200000000;
	req = ns_ts(end);
	CHECK(sys(__NR_clock_nanosleep, CLOCK_MONOTONIC, TIMER_ABSTIME, &req, nullptr) == 0);
	CHECK(now_ns() >= end);
	return fails;
}

UTEST(stopped_sleep_restarts)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(sleep_through_stop());
	UASSERT(pid > 0);
	struct ktimespec nap = ns_ts(50000000);
	for (int i = 0; i < 2; i++) {
		sys(__NR_nanosleep, &nap, nullptr);
		kill(pid, 19 /* SIGSTOP */);
		sys(__NR_nanosleep, &nap, nullptr);
		kill(pid, 18 /* SIGCONT */);
		sys(__NR_nanosleep, &nap, nullptr);
		sys(__NR_nanosleep, &nap, nullptr);
	}
	int status = -1;
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT(WIFEXITED(status));
	UEXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- POSIX timers ----

static int default_timer_in_fresh_process(void)
{
	int fails = 0, id = -1;
	struct ksiginfo info;

	CHECK(sys(NR_timer_create, CLOCK_MONOTONIC, nullptr, &id) == 0);
	CHECK(id == 0);
	block(SIGALRM);
	struct kitimerspec its = { { 0, 0 }, { 0, 5000000 } };
	CHECK(sys(NR_timer_settime, id, 0, &its, nullptr) == 0);
	CHECK(wait_for(SIGALRM, &info, 2 * NS) == SIGALRM);
	CHECK(info.si_code == SI_TIMER);
	CHECK(info.f.pid == 0 /* timer id */);
	CHECK(info.f.status_or_value == 0 /* value: the id */);
	// Ids go up: the next is 1 even after 0 is deleted.
	CHECK(sys(NR_timer_delete, id) == 0);
	CHECK(sys(NR_timer_create, CLOCK_MONOTONIC, nullptr, &id) == 0);
	CHECK(id == 1);
	return fails;
}

UTEST(timer_without_sigevent_sends_sigalrm_with_its_id)
{
	UEXPECT_EQ(in_child(default_timer_in_fresh_process), 0);
}

UTEST(timer_create_and_settime_refusals)
{
	struct ksigevent ev = {};
	int id;

	ev.notify = SIGEV_SIGNAL;
	ev.signo = 65;
	UEXPECT_EQ(sys(NR_timer_create, CLOCK_MONOTONIC, &ev, &id), -EINVAL);
	ev.signo = 0;
	UEXPECT_EQ(sys(NR_timer_create, CLOCK_MONOTONIC, &ev, &id), -EINVAL);
	ev.notify = SIGEV_NONE;
	UEXPECT_EQ(sys(NR_timer_create, CLOCK_MONOTONIC, &ev, &id), 0);
	UEXPECT_EQ(sys(NR_timer_delete, id), 0);
	UEXPECT_EQ(sys(NR_timer_delete, id), -EINVAL);

	// A thread of another process (here: process 1) is no target.
	ev.notify = SIGEV_SIGNAL | SIGEV_THREAD_ID;
	ev.signo = SIGUSR1;
	ev.tid = 1;
	UEXPECT_EQ(sys(NR_timer_create, CLOCK_MONOTONIC, &ev, &id), -EINVAL);
	ev.tid = (int)sys(__NR_gettid);
	UEXPECT_EQ(sys(NR_timer_create, CLOCK_MONOTONIC, &ev, &id), 0);
	UEXPECT_EQ(sys(NR_timer_delete, id), 0);

	UEXPECT_EQ(sys(NR_timer_create, 10, nullptr, &id), -EINVAL);
	UEXPECT_EQ(sys(NR_timer_create, CLOCK_MONOTONIC_RAW, nullptr, &id), -EOPNOTSUPP);
	UEXPECT_EQ(sys(NR_timer_create, CLOCK_REALTIME_ALARM, nullptr, &id), 0);
	UEXPECT_EQ(sys(NR_timer_delete, id), 0);
	UEXPECT_EQ(sys(NR_timer_create, CLOCK_MONOTONIC, (void *)0xc0000000, &id), -EFAULT);
	UEXPECT_EQ(sys(NR_timer_create, CLOCK_MONOTONIC, nullptr, (void *)0xc0000000), -EFAULT);

	UASSERT(sys(NR_timer_create, CLOCK_MONOTONIC, nullptr, &id) == 0);
	static const struct kitimerspec bad[] = {
		{ { 0, 0 }, { 0, (long)NS } }, { { 0, 0 }, { 0, -1 } }, { { 0, 0 }, { -1, 0 } },
		{ { 0, (long)NS }, { 1, 0 } }, { { 0, -5 }, { 1, 0 } },
	};
	for (const auto &b : bad)
		UEXPECT_EQ(sys(NR_timer_settime, id, 0, &b, nullptr), -EINVAL);
	UEXPECT_EQ(sys(NR_timer_settime, id, 0, nullptr, nullptr), -EINVAL);
	UEXPECT_EQ(sys(NR_timer_settime, id, 0, (void *)0xc0000000, nullptr), -EFAULT);
	struct kitimerspec its = {};
	UEXPECT_EQ(sys(NR_timer_settime, id + 100, 0, &its, nullptr), -EINVAL);
	UEXPECT_EQ(sys(NR_timer_settime, -1, 0, &its, nullptr), -EINVAL);
	UEXPECT_EQ(sys(NR_timer_gettime, id + 100, &its), -EINVAL);
	UEXPECT_EQ(sys(NR_timer_getoverrun, id + 100), -EINVAL);
	UEXPECT_EQ(sys(NR_timer_gettime, id, (void *)0xc0000000), -EFAULT);
	UEXPECT_EQ(sys(NR_timer_delete, id), 0);
}

UTEST(timer_without_notification_counts_down_to_zero)
{
	struct ksigevent ev = {};
	struct kitimerspec its = { { 0, 0 }, { 0, 30000000 } }, cur;
	int id;

	ev.notify = SIGEV_NONE;
	UASSERT(sys(NR_timer_create, CLOCK_MONOTONIC, &ev, &id) == 0);
	UEXPECT_EQ(sys(NR_timer_settime, id, 0, &its, nullptr), 0);
	UEXPECT_EQ(sys(NR_timer_gettime, id, &cur), 0);
	long long first = ts_ns(cur.value);
	UEXPECT(first > 0 && first <= 30000000);
	struct ktimespec nap = ns_ts(5000000);
	sys(__NR_nanosleep, &nap, nullptr);
	UEXPECT_EQ(sys(NR_timer_gettime, id, &cur), 0);
	UEXPECT(ts_ns(cur.value) < first);
	nap = ns_ts(40000000);
	sys(__NR_nanosleep, &nap, nullptr);
	UEXPECT_EQ(sys(NR_timer_gettime, id, &cur), 0);
	UEXPECT_EQ(ts_ns(cur.value), 0);
	// The old value comes back from a new setting.
	its.value = ns_ts(NS);
	its.interval = ns_ts(NS / 2);
	UEXPECT_EQ(sys(NR_timer_settime, id, 0, &its, nullptr), 0);
	UEXPECT_EQ(sys(NR_timer_settime, id, 0, &its, &cur), 0);
	UEXPECT(ts_ns(cur.value) > NS / 2 && ts_ns(cur.value) <= NS);
	UEXPECT_EQ(ts_ns(cur.interval), NS / 2);
	UEXPECT_EQ(sys(NR_timer_delete, id), 0);
}

UTEST(periodic_timer_counts_overruns_while_its_signal_waits)
{
	struct ksigevent ev = {};
	struct ksiginfo info;
	int id;

	block(SIGUSR1);
	ev.notify = SIGEV_SIGNAL;
	ev.signo = SIGUSR1;
	ev.value = 0x1234;
	UASSERT(sys(NR_timer_create, CLOCK_MONOTONIC, &ev, &id) == 0);
	struct kitimerspec its = { { 0, 2000000 }, { 0, 2000000 } };
	UEXPECT_EQ(sys(NR_timer_settime, id, 0, &its, nullptr), 0);
	struct ktimespec nap = ns_ts(60000000);
	sys(__NR_nanosleep, &nap, nullptr);
	UEXPECT_EQ(sys(NR_timer_getoverrun, id), 0);
	UEXPECT_EQ(wait_for(SIGUSR1, &info, 2 * NS), SIGUSR1);
	UEXPECT_EQ(info.si_code, SI_TIMER);
	UEXPECT_EQ(info.f.status_or_value, 0x1234);
	int overrun = (int)info.f.uid;
	// About 30 periods went by while the first signal waited.
	UEXPECT(overrun >= 10);
	UEXPECT_EQ(sys(NR_timer_getoverrun, id), overrun);
	// Re-armed at delivery: it fires again.
	UEXPECT_EQ(wait_for(SIGUSR1, &info, 2 * NS), SIGUSR1);

	// A new setting makes the signal queued under the old one stale: it re-arms nothing.
	nap = ns_ts(10000000);
	sys(__NR_nanosleep, &nap, nullptr);
	struct kitimerspec one = { { 0, 0 }, { 5, 0 } }, cur;
	UEXPECT_EQ(sys(NR_timer_settime, id, 0, &one, nullptr), 0);
	UEXPECT_EQ(wait_for(SIGUSR1, &info, 2 * NS), SIGUSR1);
	UEXPECT_EQ(sys(NR_timer_gettime, id, &cur), 0);
	UEXPECT(ts_ns(cur.value) > 4 * NS);
	UEXPECT_EQ(ts_ns(cur.interval), 0);
	UEXPECT_EQ(sys(NR_timer_delete, id), 0);
	unblock_all();
}

static int timers_are_not_inherited(void)
{
	int fails = 0, id;
	struct kitimerspec cur;

	CHECK(sys(NR_timer_create, CLOCK_MONOTONIC, nullptr, &id) == 0);
	pid_t pid = fork();
	if (pid == 0)
		_exit(sys(NR_timer_gettime, id, &cur) == -EINVAL ? 0 : 1);
	int status = -1;
	CHECK(wait4(pid, &status, 0, nullptr) == pid && WIFEXITED(status) &&
	      WEXITSTATUS(status) == 0);
	CHECK(sys(NR_timer_gettime, id, &cur) == 0);
	return fails;
}

UTEST(timers_belong_to_their_process)
{
	UEXPECT_EQ(in_child(timers_are_not_inherited), 0);
}

// ---- interval timers ----

UTEST(interval_timer_reads_back_and_alarm_cancels)
{
	struct kitimerval it = { { 0, 0 }, { 2, 0 } }, cur;

	UEXPECT_EQ(sys(NR_setitimer, ITIMER_REAL, &it, nullptr), 0);
	UEXPECT_EQ(sys(NR_getitimer, ITIMER_REAL, &cur), 0);
	long long left = (long long)cur.value.tv_sec * 1000000 + cur.value.tv_usec;
	UEXPECT(left > 1900000 && left <= 2000000);
	UEXPECT(cur.interval.tv_sec == 0 && cur.interval.tv_usec == 0);
	UEXPECT_EQ(sys(NR_alarm, 0), 2);
	UEXPECT_EQ(sys(NR_getitimer, ITIMER_REAL, &cur), 0);
	UEXPECT(cur.value.tv_sec == 0 && cur.value.tv_usec == 0);

	// A pending alarm never reads 0 seconds.
	it.value = { 0, 300000 };
	UEXPECT_EQ(sys(NR_setitimer, ITIMER_REAL, &it, nullptr), 0);
	UEXPECT_EQ(sys(NR_alarm, 0), 1);

	static const struct kitimerval bad[] = {
		{ { 0, 0 }, { 0, 1000000 } }, { { 0, 1000000 }, { 1, 0 } }, { { 0, 0 }, { -1, 0 } },
		{ { 0, -1 }, { 1, 0 } },
	};
	for (const auto &b : bad)
		UEXPECT_EQ(sys(NR_setitimer, ITIMER_REAL, &b, nullptr), -EINVAL);
	UEXPECT_EQ(sys(NR_setitimer, 3, &it, nullptr), -EINVAL);
	UEXPECT_EQ(sys(NR_getitimer, 3, &cur), -EINVAL);
	UEXPECT_EQ(sys(NR_getitimer, ITIMER_REAL, nullptr), -EFAULT);
	UEXPECT_EQ(sys(NR_setitimer, ITIMER_REAL, (void *)0xc0000000, nullptr), -EFAULT);
}

UTEST(periodic_real_timer_keeps_firing)
{
	alarms = 0;
	UASSERT(rt_sigaction(SIGALRM, on_alarm, KSA_RESTART) == 0);
	UEXPECT_EQ(arm_real(5000, 5000), 0);
	long long start = now_ns();
	while (alarms < 4 && now_ns() - start < 5 * NS)
		pause();
	UEXPECT(alarms >= 4);
	UEXPECT_EQ(arm_real(0), 0);
	rt_sigaction(SIGALRM, KSIG_DFL, 0);
}

// ---- CPU time ----

static void spin_ns(long long ns)
{
	long long end = now_ns() + ns;

	while (now_ns() < end)
		;
}

UTEST(cpu_clocks_advance_with_work)
{
	// Each pair of readings encloses the next, so that a host stall between two readings cannot
	// make one interval look longer than the one around it.
	long long w0 = now_ns();
	long long p0 = now_ns(CLOCK_PROCESS_CPUTIME_ID), t0 = now_ns(CLOCK_THREAD_CPUTIME_ID);
	spin_ns(100000000);
	long long t1 = now_ns(CLOCK_THREAD_CPUTIME_ID), p1 = now_ns(CLOCK_PROCESS_CPUTIME_ID);
	long long w1 = now_ns();
	// The loop ran nearly all the time, no CPU clock runs faster than the wall (but for the
	// scheduler clock's lead of up to a tick on a coarse wall clock), and the process's clock
	// takes in all of its only thread's.
	UEXPECT(t1 - t0 > 30000000);
	UEXPECT(t1 - t0 <= w1 - w0 + 8000000);
	UEXPECT(p1 - p0 >= t1 - t0);
	// The same clocks by number; the thread clock of another process is refused.
	struct ktimespec ts;
	UEXPECT_EQ(sys(__NR_clock_gettime, process_cpuclock(0), &ts), 0);
	UEXPECT_EQ(sys(__NR_clock_gettime, process_cpuclock(getpid()), &ts), 0);
	UEXPECT(ts_ns(ts) >= p1);
	UEXPECT_EQ(sys(__NR_clock_gettime, thread_cpuclock(1), &ts), -EINVAL);
	UEXPECT_EQ(sys(__NR_clock_gettime, (int)((~0u) << 3) | 3, &ts), -EINVAL);
	UEXPECT_EQ(sys(NR_clock_getres, process_cpuclock(0) & ~3, &ts), 0);
	UEXPECT(ts.tv_sec == 0 && ts.tv_nsec == 4000000);

	// A child's process clock is readable by its pid and starts near zero.
	pid_t pid = fork();
	if (pid == 0) {
		struct ktimespec nap = ns_ts(NS);
		sys(__NR_nanosleep, &nap, nullptr);
		_exit(0);
	}
	UASSERT(pid > 0);
	UEXPECT_EQ(sys(__NR_clock_gettime, process_cpuclock(pid), &ts), 0);
	UEXPECT(ts_ns(ts) < 50000000);
	kill(pid, SIGKILL);
	wait4(pid, nullptr, 0, nullptr);
	UEXPECT_EQ(sys(__NR_clock_gettime, process_cpuclock(pid), &ts), -EINVAL);
}

UTEST(cpu_timers_fire_on_cpu_time)
{
	struct ksigevent ev = {};
	struct ksiginfo info;
	int id;

	block(SIGUSR1);
	ev.notify = SIGEV_SIGNAL;
	ev.signo = SIGUSR1;
	ev.value = 77;
	UASSERT(sys(NR_timer_create, CLOCK_PROCESS_CPUTIME_ID, &ev, &id) == 0);
	struct kitimerspec its = { { 0, 0 }, { 0, 30000000 } }, cur;
	UEXPECT_EQ(sys(NR_timer_settime, id, 0, &its, nullptr), 0);
	UEXPECT_EQ(sys(NR_timer_gettime, id, &cur), 0);
	UEXPECT(ts_ns(cur.value) > 0 && ts_ns(cur.value) <= 30000000);
	// Sleeping costs no CPU time: nothing fires.
	struct ktimespec zero = {}, nap = ns_ts(60000000);
	sys(__NR_nanosleep, &nap, nullptr);
	UEXPECT_EQ(wait_for(SIGUSR1, &info, 0), -11 /* EAGAIN */);
	(void)zero;
	long long start = now_ns();
	ksigset_t pend = {};
	while (now_ns() - start < 3 * NS) {
		rt_sigpending(&pend);
		if (ksigismember(&pend, SIGUSR1))
			break;
	}
	UEXPECT_EQ(wait_for(SIGUSR1, &info, 0), SIGUSR1);
	UEXPECT_EQ(info.f.status_or_value, 77);
	UEXPECT_EQ(sys(NR_timer_gettime, id, &cur), 0);
	UEXPECT_EQ(ts_ns(cur.value), 0);
	UEXPECT_EQ(sys(NR_timer_delete, id), 0);
	unblock_all();

	// The profiling interval timer counts the same time: one signal 20 ms of CPU time on.
	block(SIGPROF);
	struct kitimerval prof = { { 0, 0 }, { 0, 20000 } }, left;
	long long cpu0 = now_ns(CLOCK_PROCESS_CPUTIME_ID);
	UEXPECT_EQ(sys(NR_setitimer, ITIMER_PROF, &prof, nullptr), 0);
	UEXPECT_EQ(sys(NR_getitimer, ITIMER_PROF, &left), 0);
	UEXPECT(left.value.tv_sec == 0 && left.value.tv_usec > 0 && left.value.tv_usec <= 24000);
	start = now_ns();
	long long fired_at = 0;
	while (!fired_at && now_ns() - start < 3 * NS) {
		rt_sigpending(&pend);
		if (ksigismember(&pend, SIGPROF))
			fired_at = now_ns(CLOCK_PROCESS_CPUTIME_ID);
	}
	UEXPECT(fired_at - cpu0 >= 16000000);
	UEXPECT_EQ(wait_for(SIGPROF, &info, 0), SIGPROF);
	UEXPECT_EQ(sys(NR_getitimer, ITIMER_PROF, &left), 0);
	UEXPECT(left.value.tv_sec == 0 && left.value.tv_usec == 0);
	unblock_all();
}

// The soft limit warns with SIGXCPU once the process used 1 s; at the hard limit (2 s) it dies.
// The warning is left blocked and pending, and the CPU time seen with it kept for the parent: on
// the profiling clock (user + system ticks), which is what the limit counts.
UTEST(cpu_limit_warns_then_kills)
{
	volatile long long *seen = (volatile long long *)mmap_shared_anon(4096);
	UASSERT((long)seen > 0 || (long)seen < -4095);
	seen[0] = 0;
	pid_t pid = fork();
	if (pid == 0) {
		struct rt_rlimit lim = { 1, 2 };
		block(SIGXCPU);
		if (sys(__NR_setrlimit, RLIMIT_CPU, &lim))
			_exit(1);
		ksigset_t pend = {};
		for (;;) {
			rt_sigpending(&pend);
			if (!seen[0] && ksigismember(&pend, SIGXCPU))
				seen[0] = now_ns(process_cpuclock(0) & ~3 /* profiling */);
		}
	}
	UASSERT(pid > 0);
	int status = 0;
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT_EQ(status, SIGKILL);
	UEXPECT(seen[0] >= NS);
	UEXPECT(seen[0] <= NS + 3 * 4000000);
}

// ---- time of day ----

UTEST(time_of_day_reads_agree)
{
	struct ktimeval tv;
	long stored = 0;

	UEXPECT_EQ(sys(__NR_gettimeofday, &tv, nullptr), 0);
	long secs = sys(__NR_time, nullptr);
	UEXPECT(secs >= tv.tv_sec && secs - tv.tv_sec <= 1);
	UEXPECT(tv.tv_usec >= 0 && tv.tv_usec < 1000000);
	UEXPECT(sys(__NR_time, &stored) >= secs && stored >= secs);
	UEXPECT_EQ(sys(__NR_time, (void *)0xc0000000), -EFAULT);
	UEXPECT_EQ(sys(__NR_gettimeofday, (void *)0xc0000000, nullptr), -EFAULT);
	int tz[2] = { -1, -1 };
	UEXPECT_EQ(sys(__NR_gettimeofday, nullptr, tz), 0);
	UEXPECT(tz[0] != -1);
}

UTEST(setting_the_clock_moves_every_wall_reader)
{
	struct ktimeval tv;

	UASSERT(sys(__NR_gettimeofday, &tv, nullptr) == 0);
	long long mono = now_ns();
	struct ktimeval ahead = { tv.tv_sec + 100000, tv.tv_usec };
	UEXPECT_EQ(sys(NR_settimeofday, &ahead, nullptr), 0);
	struct ktimeval got;
	UEXPECT_EQ(sys(__NR_gettimeofday, &got, nullptr), 0);
	UEXPECT(got.tv_sec >= ahead.tv_sec && got.tv_sec <= ahead.tv_sec + 2);
	UEXPECT(secs_of(now_ns(CLOCK_REALTIME)) >= ahead.tv_sec);
	UEXPECT(sys(__NR_time, nullptr) >= ahead.tv_sec);
	// Monotonic time does not jump.
	UEXPECT(now_ns() - mono < 2 * NS);
	// Back to where it was, through the other setter.
	struct ktimespec back = { tv.tv_sec + secs_of(now_ns() - mono), 0 };
	UEXPECT_EQ(sys(NR_clock_settime, CLOCK_REALTIME, &back), 0);
	UEXPECT(secs_of(now_ns(CLOCK_REALTIME)) - back.tv_sec <= 1);

	static const struct ktimeval bad[] = { { 0, 1000000 }, { 0, -1 }, { -1, 0 } };
	for (const auto &b : bad)
		UEXPECT_EQ(sys(NR_settimeofday, &b, nullptr), -EINVAL);
	UEXPECT_EQ(sys(NR_settimeofday, (void *)0xc0000000, nullptr), -EFAULT);
}

static int unprivileged_time_calls(void)
{
	int fails = 0;
	struct ktimeval tv;
	struct ktimespec ts;
	long t;
	int txc[32] = {};

	CHECK(sys(__NR_setuid32, 1000) == 0);
	CHECK(sys(__NR_gettimeofday, &tv, nullptr) == 0);
	CHECK(sys(NR_settimeofday, &tv, nullptr) == -EPERM);
	CHECK(sys(__NR_clock_gettime, CLOCK_REALTIME, &ts) == 0);
	CHECK(sys(NR_clock_settime, CLOCK_REALTIME, &ts) == -EPERM);
	t = sys(__NR_time, nullptr);
	CHECK(sys(NR_stime, &t) == -EPERM);
	int tz[2] = { 60, 0 };
	CHECK(sys(NR_settimeofday, nullptr, tz) == -EPERM);
	// Reading the clock's state needs nothing; changing it needs the privilege.
	CHECK(sys(NR_adjtimex, txc) == 5 /* unsynchronised */);
	CHECK(txc[7] == 1 /* precision */);
	txc[0] = 0x4000; // tick
	txc[11] = 10000;
	CHECK(sys(NR_adjtimex, txc) == -EPERM);
	CHECK(sys(NR_adjtimex, (void *)0xc0000000) == -EFAULT);
	return fails;
}

UTEST(setting_time_needs_the_privilege)
{
	UEXPECT_EQ(in_child(unprivileged_time_calls), 0);
	int txc[32] = {};
	txc[0] = 0x4000;
	txc[11] = 8999;
	UEXPECT_EQ(sys(NR_adjtimex, txc), -EINVAL);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
