// The scheduling calls as a program sees them: policies and priorities with their refusals, the
// privilege rules (real-time priority limit, nice limit, other users' processes, reset-on-fork),
// the sized attribute record, round-robin intervals and nice().
//
// Every change of policy is made in a child, so that the runner keeps its own.
#include "utest.h"
#include "files.h"

#define EPERM 1
#define ESRCH 3
#define EFAULT 14
#define EINVAL 22
#define E2BIG 7
#define O_RDONLY 0
#define O_WRONLY 1
#define RLIMIT_NICE 13
#define RLIMIT_RTPRIO 14
#define RLIMIT_RTTIME 15
#define SIGXCPU 24

enum : long {
	NR_nice = 34, NR_sched_setparam = 154, NR_sched_getparam = 155,
	NR_sched_setscheduler = 156, NR_sched_getscheduler = 157, NR_sched_get_priority_max = 159,
	NR_sched_get_priority_min = 160, NR_sched_rr_get_interval = 161, NR_sched_setattr = 351,
	NR_sched_getattr = 352, NR_umount2 = 52,
};

enum : int { NORMAL = 0, FIFO = 1, RR = 2, BATCH = 3, IDLE = 5, DEADLINE = 6 };
#define RESET_ON_FORK 0x40000000

struct kattr {
	uint32_t size, policy;
	uint64_t flags;
	int32_t nice;
	uint32_t priority;
	uint64_t runtime, deadline, period;
};
static_assert(sizeof(struct kattr) == 48);

struct krlimit {
	unsigned long cur, max;
};

static void *const BAD = (void *)0xc0000000;
static const pid_t NO_PID = 0x3ffffff0;

static long setsched(pid_t pid, int policy, int prio)
{
	int p = prio;
	return sys(NR_sched_setscheduler, pid, policy, &p);
}

static int getprio(pid_t pid)
{
	int p = -1;
	long r = sys(NR_sched_getparam, pid, &p);
	return r ? (int)r : p;
}

static int nice_of(pid_t pid)
{
	struct kattr a = {};
	sys(NR_sched_getattr, pid, &a, sizeof(a), 0);
	return a.nice;
}

static long setattr(struct kattr a)
{
	return sys(NR_sched_setattr, 0, &a, 0);
}

static long set_rlimit(int res, unsigned long v)
{
	struct krlimit r = { v, v };
	return sys(__NR_setrlimit, res, &r);
}

// In children: count and report each failed check.
#define CHECK(cond)                                                                            \
	do {                                                                                   \
		if (!(cond)) {                                                                 \
			fails++;                                                               \
			printf("sched_calls: %s:%d: failed %s\n", __FILE__, __LINE__, #cond);   \
		}                                                                              \
	} while (0)

// ---- Ranges and refusals ----

UTEST(priority_ranges)
{
	static const struct {
		int policy, max, min;
	} cases[] = {
		{ NORMAL, 0, 0 }, { FIFO, 99, 1 },	{ RR, 99, 1 },	      { BATCH, 0, 0 },
		{ IDLE, 0, 0 },	  { DEADLINE, 0, 0 },	{ 4, -EINVAL, -EINVAL }, { -1, -EINVAL, -EINVAL },
		{ 7, -EINVAL, -EINVAL },
	};
	for (const auto &c : cases) {
		UEXPECT_EQ(sys(NR_sched_get_priority_max, c.policy), c.max);
		UEXPECT_EQ(sys(NR_sched_get_priority_min, c.policy), c.min);
	}
}

UTEST(refusals)
{
	int p = 0;
	struct kattr a = {};

	static const struct {
		int policy, prio;
	} invalid[] = { { FIFO, 0 }, { RR, 100 }, { NORMAL, 1 }, { 4, 0 }, { -1, 0 }, { 7, 0 } };
	for (const auto &c : invalid)
		UEXPECT_EQ(setsched(0, c.policy, c.prio), -EINVAL);
	UEXPECT_EQ(setsched(-1, NORMAL, 0), -EINVAL);
	UEXPECT_EQ(sys(NR_sched_setscheduler, 0, NORMAL, nullptr), -EINVAL);
	UEXPECT_EQ(sys(NR_sched_setscheduler, 0, NORMAL, BAD), -EFAULT);
	UEXPECT_EQ(setsched(NO_PID, NORMAL, 0), -ESRCH);
	UEXPECT_EQ(sys(NR_sched_setparam, 0, nullptr), -EINVAL);
	UEXPECT_EQ(sys(NR_sched_setparam, NO_PID, &p), -ESRCH);

	UEXPECT_EQ(sys(NR_sched_getscheduler, -1), -EINVAL);
	UEXPECT_EQ(sys(NR_sched_getscheduler, NO_PID), -ESRCH);
	UEXPECT_EQ(sys(NR_sched_getscheduler, 0), NORMAL);
	UEXPECT_EQ(sys(NR_sched_getparam, 0, nullptr), -EINVAL);
	UEXPECT_EQ(sys(NR_sched_getparam, -1, &p), -EINVAL);
	UEXPECT_EQ(sys(NR_sched_getparam, NO_PID, &p), -ESRCH);
	UEXPECT_EQ(sys(NR_sched_getparam, 0, BAD), -EFAULT);
	UEXPECT_EQ(getprio(0), 0);

	UEXPECT_EQ(sys(NR_sched_rr_get_interval, -1, &a), -EINVAL);
	UEXPECT_EQ(sys(NR_sched_rr_get_interval, NO_PID, &a), -ESRCH);
	UEXPECT_EQ(sys(NR_sched_rr_get_interval, 0, BAD), -EFAULT);

	UEXPECT_EQ(sys(NR_sched_setattr, 0, nullptr, 0), -EINVAL);
	UEXPECT_EQ(sys(NR_sched_setattr, -1, &a, 0), -EINVAL);
	UEXPECT_EQ(sys(NR_sched_setattr, 0, &a, 1), -EINVAL);
	UEXPECT_EQ(sys(NR_sched_setattr, 0, BAD, 0), -EFAULT);
	UEXPECT_EQ(sys(NR_sched_setattr, NO_PID, &a, 0), -ESRCH);
	a.policy = (uint32_t)-1;
	UEXPECT_EQ(sys(NR_sched_setattr, 0, &a, 0), -EINVAL);

	// Flags other than reset-on-fork, and deadline parameters out of order.
	static const struct kattr bad_attrs[] = {
		{ 48, NORMAL, 2, 0, 0, 0, 0, 0 },
		{ 48, DEADLINE, 0, 0, 0, 1000, 2000000, 0 },		// runtime below 1024 ns
		{ 48, DEADLINE, 0, 0, 0, 2000000, 1000000, 0 },	// deadline below runtime
		{ 48, DEADLINE, 0, 0, 0, 1000000, 2000000, 1500000 },	// period below deadline
		{ 48, DEADLINE, 0, 0, 0, 1000000, 0, 0 },		// no deadline
		{ 48, DEADLINE, 0, 0, 0, 1000000, 1ULL << 63, 0 },	// too large
		{ 48, DEADLINE, 0, 0, 1, 1000000, 2000000, 0 },	// a priority
	};
	for (const auto &c : bad_attrs)
		UEXPECT_EQ(setattr(c), -EINVAL);

	UEXPECT_EQ(sys(NR_sched_getattr, 0, nullptr, 48, 0), -EINVAL);
	UEXPECT_EQ(sys(NR_sched_getattr, -1, &a, 48, 0), -EINVAL);
	UEXPECT_EQ(sys(NR_sched_getattr, 0, &a, 47, 0), -EINVAL);
	UEXPECT_EQ(sys(NR_sched_getattr, 0, &a, 4097, 0), -EINVAL);
	UEXPECT_EQ(sys(NR_sched_getattr, 0, &a, 48, 1), -EINVAL);
	UEXPECT_EQ(sys(NR_sched_getattr, NO_PID, &a, 48, 0), -ESRCH);
	UEXPECT_EQ(sys(NR_sched_getattr, 0, BAD, 48, 0), -EFAULT);
}

// ---- Policies as root ----

UTEST(root_takes_real_time_and_back)
{
	UEXPECT_EQ(in_child(+[]() -> int {
			   int fails = 0;
			   struct kattr a;
			   struct ktimespec ts = { -1, -1 };

			   CHECK(setsched(0, FIFO, 10) == 0);
			   CHECK(sys(NR_sched_getscheduler, 0) == FIFO);
			   CHECK(getprio(0) == 10);
			   memset(&a, 0xff, sizeof(a));
			   CHECK(sys(NR_sched_getattr, 0, &a, sizeof(a), 0) == 0);
			   CHECK(a.size == 48 && a.policy == FIFO && a.priority == 10 && a.flags == 0);
			   CHECK(a.nice == 0 && a.runtime == 0);
			   // FIFO has no slice.
			   CHECK(sys(NR_sched_rr_get_interval, 0, &ts) == 0);
			   CHECK(ts.tv_sec == 0 && ts.tv_nsec == 0);
			   // setparam keeps the policy.
			   int p = 20;
			   CHECK(sys(NR_sched_setparam, 0, &p) == 0);
			   CHECK(sys(NR_sched_getscheduler, 0) == FIFO && getprio(0) == 20);
			   CHECK(setsched(0, RR, 5) == 0);
			   CHECK(sys(NR_sched_rr_get_interval, 0, &ts) == 0);
			   CHECK(ts.tv_sec == 0 && ts.tv_nsec == 100000000);
			   CHECK(sched_yield() == 0);
			   // Back to normal with the nice value it had.
			   CHECK(setattr({ 48, NORMAL, 0, 3, 0, 0, 0, 0 }) == 0);
			   CHECK(sys(NR_sched_getscheduler, 0) == NORMAL && getprio(0) == 0);
			   CHECK(nice_of(0) == 3);
			   CHECK(setsched(0, BATCH, 0) == 0 && nice_of(0) == 3);
			   CHECK(setsched(0, IDLE, 0) == 0 && sys(NR_sched_getscheduler, 0) == IDLE);
			   return fails;
		   }),
		   0);
}

// The record may come in any size: 0 means this version's 48; a longer one is taken when the
// bytes this version does not know are zero; a refused size is answered with 48.
UTEST(attr_record_sizes)
{
	UEXPECT_EQ(in_child(+[]() -> int {
			   int fails = 0;
			   struct {
				   struct kattr a;
				   unsigned char tail[16];
			   } big = {};

			   big.a = { 0, NORMAL, 0, 5, 0, 0, 0, 0 };
			   CHECK(sys(NR_sched_setattr, 0, &big, 0) == 0 && nice_of(0) == 5);
			   big.a.size = 56;
			   big.a.nice = 6;
			   CHECK(sys(NR_sched_setattr, 0, &big, 0) == 0 && nice_of(0) == 6);
			   big.tail[7] = 1;
			   CHECK(sys(NR_sched_setattr, 0, &big, 0) == -E2BIG && big.a.size == 48);
			   static const uint32_t refused[] = { 4097, 20, 47 };
			   for (uint32_t size : refused) {
				   big.a.size = size;
				   CHECK(sys(NR_sched_setattr, 0, &big, 0) == -E2BIG);
				   CHECK(big.a.size == 48);
			   }
			   // Nice is clamped, not refused.
			   CHECK(setattr({ 48, NORMAL, 0, -100, 0, 0, 0, 0 }) == 0 && nice_of(0) == -20);
			   CHECK(setattr({ 48, NORMAL, 0, 100, 0, 0, 0, 0 }) == 0 && nice_of(0) == 19);

			   // Only 48 bytes are written, whatever the size given.
			   memset(&big, 0xaa, sizeof(big));
			   CHECK(sys(NR_sched_getattr, 0, &big, sizeof(big), 0) == 0);
			   CHECK(big.a.size == 48 && big.a.nice == 19 && big.tail[0] == 0xaa &&
				 big.tail[15] == 0xaa);
			   return fails;
		   }),
		   0);
}

// ---- Privilege ----

// Without a real-time priority limit an unprivileged process cannot take a real-time policy;
// with one it may rise to the limit, and may always fall.
UTEST(unprivileged_real_time_follows_rlimit)
{
	UEXPECT_EQ(in_child(+[]() -> int {
			   int fails = 0;

			   CHECK(set_rlimit(RLIMIT_RTPRIO, 0) == 0);
			   CHECK(sys(__NR_setuid32, 1000) == 0);
			   CHECK(setsched(0, FIFO, 1) == -EPERM);
			   CHECK(setsched(0, RR, 1) == -EPERM);
			   CHECK(setattr({ 48, DEADLINE, 0, 0, 0, 1000000, 2000000, 0 }) == -EPERM);
			   CHECK(setattr({ 48, NORMAL, 0, -1, 0, 0, 0, 0 }) == -EPERM);
			   // Process 1 belongs to root.
			   CHECK(setsched(1, NORMAL, 0) == -EPERM);
			   CHECK(sys(NR_sched_getscheduler, 1) == NORMAL);
			   return fails;
		   }),
		   0);
	UEXPECT_EQ(in_child(+[]() -> int {
			   int fails = 0;

			   CHECK(set_rlimit(RLIMIT_RTPRIO, 10) == 0);
			   CHECK(sys(__NR_setuid32, 1000) == 0);
			   CHECK(setsched(0, FIFO, 11) == -EPERM);
			   CHECK(setsched(0, FIFO, 10) == 0 && getprio(0) == 10);
			   CHECK(setsched(0, FIFO, 3) == 0);
			   CHECK(setsched(0, FIFO, 10) == 0);
			   // With the limit gone it may still fall, but neither rise nor change policy.
			   CHECK(set_rlimit(RLIMIT_RTPRIO, 0) == 0);
			   CHECK(setsched(0, FIFO, 5) == 0);
			   CHECK(setsched(0, FIFO, 8) == -EPERM);
			   CHECK(setsched(0, RR, 5) == -EPERM);
			   CHECK(setsched(0, NORMAL, 0) == 0);
			   return fails;
		   }),
		   0);
}

// nice() clamps its increment and the result; lowering needs the nice limit (20 - nice) or the
// capability.
UTEST(nice_and_its_limit)
{
	UEXPECT_EQ(in_child(+[]() -> int {
			   int fails = 0;

			   CHECK(sys(NR_nice, -5) == 0 && nice_of(0) == -5);
			   CHECK(sys(NR_nice, 100) == 0 && nice_of(0) == 19);
			   CHECK(sys(NR_nice, -100) == 0 && nice_of(0) == -20);
			   CHECK(sys(NR_nice, 20) == 0 && nice_of(0) == 0);
			   CHECK(set_rlimit(RLIMIT_NICE, 20) == 0);
			   CHECK(sys(__NR_setuid32, 1000) == 0);
			   // A limit of 20 allows nice 0, not -1.
			   CHECK(sys(NR_nice, -1) == -EPERM && nice_of(0) == 0);
			   CHECK(sys(NR_nice, 2) == 0 && nice_of(0) == 2);
			   CHECK(sys(NR_nice, -2) == 0 && nice_of(0) == 0);
			   // Leaving the idle policy counts as lowering: allowed at the limit.
			   CHECK(setsched(0, IDLE, 0) == 0);
			   CHECK(setsched(0, NORMAL, 0) == 0);
			   CHECK(set_rlimit(RLIMIT_NICE, 0) == 0);
			   CHECK(setsched(0, IDLE, 0) == 0);
			   CHECK(setsched(0, NORMAL, 0) == -EPERM);
			   return fails;
		   }),
		   0);
}

// A child of a reset-on-fork process starts as a normal task at nice 0 at most, without the
// flag; an unprivileged process cannot clear the flag.
UTEST(reset_on_fork_seen_in_child)
{
	UEXPECT_EQ(in_child(+[]() -> int {
			   int fails = 0;

			   CHECK(setsched(0, FIFO | RESET_ON_FORK, 10) == 0);
			   CHECK(sys(NR_sched_getscheduler, 0) == (FIFO | RESET_ON_FORK));
			   struct kattr a = {};
			   CHECK(sys(NR_sched_getattr, 0, &a, 48, 0) == 0 && a.flags == 1);
			   CHECK(in_child(+[]() -> int {
					 return sys(NR_sched_getscheduler, 0) == NORMAL && getprio(0) == 0
							? 0
							: 1;
				 }) == 0);
			   // setparam keeps the flag along with the policy.
			   int p = 12;
			   CHECK(sys(NR_sched_setparam, 0, &p) == 0);
			   CHECK(sys(NR_sched_getscheduler, 0) == (FIFO | RESET_ON_FORK));

			   CHECK(setattr({ 48, NORMAL, 1, -5, 0, 0, 0, 0 }) == 0);
			   CHECK(in_child(+[]() -> int { return nice_of(0) == 0 ? 0 : 1; }) == 0);
			   CHECK(nice_of(0) == -5);
			   CHECK(sys(__NR_setuid32, 1000) == 0);
			   CHECK(setattr({ 48, NORMAL, 0, -5, 0, 0, 0, 0 }) == -EPERM);
			   CHECK(setattr({ 48, NORMAL, 1, -5, 0, 0, 0, 0 }) == 0);
			   return fails;
		   }),
		   0);
}

// A real-time task that runs past its soft real-time CPU limit (in microseconds) without
// sleeping is sent SIGXCPU, whose default action ends it.
UTEST(rt_time_limit_sends_sigxcpu)
{
	UEXPECT_EQ(in_child(+[]() -> int {
			   struct krlimit r = { 40000, 10000000 };
			   struct ktimespec ts;

			   if (sys(__NR_setrlimit, RLIMIT_RTTIME, &r) || setsched(0, FIFO, 1))
				   return 1;
			   sys(__NR_clock_gettime, 1, &ts);
			   long end = ts.tv_sec + 3;
			   do
				   sys(__NR_clock_gettime, 1, &ts);
			   while (ts.tv_sec < end);
			   return 2;
		   }),
		   100 + SIGXCPU);
}

// The slice as the sysctl sets it, in milliseconds both ways.
UTEST(rr_interval_follows_timeslice_sysctl)
{
	static const char path[] = "/proc/sys/kernel/sched_rr_timeslice_ms";
	char buf[16];

	UASSERT(mount_proc());
	read_file(path, buf, sizeof(buf));
	UEXPECT(!strcmp(buf, "100\n"));
	UEXPECT_EQ(write_file(path, "10\n"), 3);
	read_file(path, buf, sizeof(buf));
	// 10 ms rounds up to 3 ticks of 4 ms.
	UEXPECT(!strcmp(buf, "12\n"));
	UEXPECT_EQ(in_child(+[]() -> int {
			   int fails = 0;
			   struct ktimespec ts = {};

			   CHECK(setsched(0, RR, 1) == 0);
			   CHECK(sys(NR_sched_rr_get_interval, 0, &ts) == 0);
			   CHECK(ts.tv_sec == 0 && ts.tv_nsec == 12000000);
			   return fails;
		   }),
		   0);
	UEXPECT_EQ(write_file(path, "0\n"), 2);
	read_file(path, buf, sizeof(buf));
	UEXPECT(!strcmp(buf, "100\n"));
}

// The feature switch board of the debug file system, as a mounted instance shows it: each name
// once, "NO_" before those that are off; a write flips one bit and a name it does not know is
// refused without touching any.
UTEST(feature_file_of_debugfs)
{
	static const char path[] = "/sys/kernel/debug/sched_features";
	static const char *const names[] = {
		"GENTLE_FAIR_SLEEPERS", "START_DEBIT",	     "NEXT_BUDDY",	 "LAST_BUDDY",
		"CACHE_HOT_BUDDY",	"WAKEUP_PREEMPTION", "ARCH_CAPACITY",	 "HRTICK",
		"DOUBLE_TICK",		"LB_BIAS",	     "NONTASK_CAPACITY", "TTWU_QUEUE",
		"RT_PUSH_IPI",		"FORCE_SD_OVERLAP",  "RT_RUNTIME_SHARE", "LB_MIN",
	};
	char before[512], after[512], want[512];
	size_t len = 0;

	sys(__NR_mkdir, "/sys", 0555);
	long sysfs = sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, nullptr);
	UASSERT(sys(__NR_mount, "none", "/sys/kernel/debug", "debugfs", 0, nullptr) == 0);
	UASSERT(read_file(path, before, sizeof(before)) > 0);
	// The text is the names in bit order: rebuilt from what each name says of its own bit, it
	// must match to the byte.
	for (const char *name : names) {
		char on[40], off[40];
		snprintf(on, sizeof(on), " %s ", name);
		snprintf(off, sizeof(off), " NO_%s ", name);
		char line[520];
		snprintf(line, sizeof(line), " %s", before);
		bool is_on = strstr(line, on), is_off = strstr(line, off);
		UEXPECT(is_on != is_off);
		len += (size_t)snprintf(want + len, sizeof(want) - len, "%s%s ", is_off ? "NO_" : "",
					name);
	}
	snprintf(want + len, sizeof(want) - len, "\n");
	UEXPECT(!strcmp(before, want));

	// TTWU_QUEUE is on by default; switching it off and on again leaves the text as it was.
	UEXPECT(strstr(before, " TTWU_QUEUE "));
	UEXPECT_EQ(write_file(path, "NO_TTWU_QUEUE\n"), 14);
	read_file(path, after, sizeof(after));
	UEXPECT(strstr(after, " NO_TTWU_QUEUE "));
	UEXPECT(!strstr(after, " TTWU_QUEUE "));
	// Only the first 63 bytes count, blanks around the name are dropped, and the whole write is
	// consumed.
	char padded[80];
	snprintf(padded, sizeof(padded), "  TTWU_QUEUE%60sFOO", "");
	UEXPECT_EQ(write_file(path, padded), 75);
	read_file(path, after, sizeof(after));
	UEXPECT(!strcmp(after, before));

	static const char *const refused[] = { "FOO", "NO_", "ttwu_queue", "NO_NO_TTWU_QUEUE" };
	for (const char *text : refused)
		UEXPECT_EQ(write_file(path, text), -EINVAL);
	long fd = sys(__NR_open, path, O_WRONLY, 0);
	UEXPECT(fd >= 0);
	UEXPECT_EQ(write((int)fd, BAD, 8), -EFAULT);
	close((int)fd);
	read_file(path, after, sizeof(after));
	UEXPECT(!strcmp(after, before));
	sys(NR_umount2, "/sys/kernel/debug", 0);
	if (sysfs == 0)
		sys(NR_umount2, "/sys", 0);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
