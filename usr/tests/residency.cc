// Memory a process keeps resident: locking it (mlock, mlockall, locked mappings, locked shared
// memory segments) within RLIMIT_MEMLOCK when it lacks CAP_IPC_LOCK, and the peak resident size
// that getrusage, wait4 and /proc/PID/status report for it and for its children.
#include "utest.h"
#include "files.h"

// ---- system calls this program needs beyond the runtime's ----
namespace {
enum { NR_mlockall = 152, NR_munlockall = 153, NR_ipc = 117 };
enum { SHMGET = 23, SHMCTL = 24 };
constexpr int RLIMIT_MEMLOCK = 8, RUSAGE_SELF = 0, RUSAGE_CHILDREN = -1;
constexpr int MCL_CURRENT = 1, MCL_FUTURE = 2;
constexpr int PROT_RW = 3, MAP_PRIVATE_ANON = 0x22, MAP_LOCKED = 0x2000, MREMAP_MAYMOVE = 1;
constexpr int IPC_PRIVATE = 0, IPC_CREAT = 01000, IPC_RMID = 0, SHM_LOCK = 11, SHM_UNLOCK = 12;
constexpr long EPERM = 1, EAGAIN = 11, ENOMEM = 12;
constexpr unsigned long PAGE = 4096;

struct rusage {
	long ru_utime[2], ru_stime[2];
	long ru_maxrss;
	long rest[13];
};
static_assert(sizeof(rusage) == 72);

long map_anon(unsigned long len, int flags = 0)
{
	return sys(__NR_mmap2, 0, len, PROT_RW, MAP_PRIVATE_ANON | flags, -1, 0);
}
bool mapped(long a) { return a > 0 || a < -4095; }
long shmget(unsigned long size) { return sys(NR_ipc, SHMGET, IPC_PRIVATE, size, IPC_CREAT | 0600, nullptr, 0); }
long shmctl(long id, int cmd) { return sys(NR_ipc, SHMCTL, id, cmd | 0x100 /* IPC_64 */, 0, nullptr, 0); }

// A "Key:\t  N kB" line of /proc/self/status, or -1.
long status_kb(const char *key)
{
	static char buf[2048];

	if (!mount_proc() || read_file("/proc/self/status", buf, sizeof(buf)) <= 0)
		return -1;
	const char *p = strstr(buf, key);
	if (!p)
		return -1;
	p += strlen(key);
	while (*p == '\t' || *p == ' ')
		p++;
	long v = 0;
	while (*p >= '0' && *p <= '9')
		v = v * 10 + (*p++ - '0');
	return v;
}

long maxrss(int who)
{
	struct rusage ru = {};

	return sys(__NR_getrusage, who, &ru) ? -1 : ru.ru_maxrss;
}

// Each failed check counts one and names itself: the parent sees only the count.
int fails;
void check(const char *what, long got, long want)
{
	if (got != want) {
		fails++;
		printf("residency: %s: %ld, want %ld\n", what, got, want);
	}
}

// Sets the memory-lock limit, then gives up root and with it CAP_IPC_LOCK.
bool limit_and_drop(unsigned long bytes)
{
	struct rt_rlimit r = { bytes, bytes };

	return sys(__NR_setrlimit, RLIMIT_MEMLOCK, &r) == 0 && sys(__NR_setgid32, 1000) == 0 &&
	       sys(__NR_setuid32, 1000) == 0;
}
} // namespace
// ---- end of the system-call block ----

// With a limit of 0 nothing may be locked, and the refusal comes before any look at the range.
static int lock_with_no_allowance(void)
{
	long a = map_anon(3 * PAGE);

	if (!mapped(a) || !limit_and_drop(0))
		return 100;
	// The user's own segment: only the allowance stands in the way.
	long seg = shmget(PAGE);
	if (seg < 0)
		return 101;
	check("mlock", sys(__NR_mlock, a, PAGE), -EPERM);
	check("mlock of nothing mapped", sys(__NR_mlock, 0x1000, PAGE), -EPERM);
	check("mlock of a wrapping range", sys(__NR_mlock, a, ~0UL - PAGE), -EPERM);
	check("mlockall current", sys(NR_mlockall, MCL_CURRENT), -EPERM);
	check("mlockall future", sys(NR_mlockall, MCL_FUTURE), -EPERM);
	check("locked mapping", map_anon(PAGE, MAP_LOCKED), -EPERM);
	check("SHM_LOCK", shmctl(seg, SHM_LOCK), -EPERM);
	check("munlock needs no allowance", sys(__NR_munlock, a, PAGE), 0);
	check("munlockall needs no allowance", sys(NR_munlockall), 0);
	check("VmLck", status_kb("VmLck:"), 0);
	shmctl(seg, IPC_RMID);
	return fails;
}

// With 8 KiB two pages may be locked, in any of the ways, and never a third.
static int lock_within_two_pages(void)
{
	long a = map_anon(3 * PAGE);
	struct rt_rlimit r = { 2 * PAGE, 2 * PAGE };

	if (!mapped(a))
		return 100;
	// CAP_IPC_LOCK passes the limit.
	if (sys(__NR_setrlimit, RLIMIT_MEMLOCK, &r))
		return 101;
	check("privileged mlock over the limit", sys(__NR_mlock, a, 3 * PAGE), 0);
	check("privileged munlock", sys(__NR_munlock, a, 3 * PAGE), 0);
	if (!limit_and_drop(2 * PAGE))
		return 102;
	long big = shmget(3 * PAGE), two = shmget(2 * PAGE), one = shmget(PAGE);
	if (big < 0 || two < 0 || one < 0)
		return 103;

	check("mlock of 12 KiB", sys(__NR_mlock, a, 3 * PAGE), -ENOMEM);
	check("VmLck after the refusal", status_kb("VmLck:"), 0);
	check("mlock of 8 KiB", sys(__NR_mlock, a, 2 * PAGE), 0);
	check("VmLck", status_kb("VmLck:"), 8);
	check("mlock of a third page", sys(__NR_mlock, a + 2 * PAGE, PAGE), -ENOMEM);
	check("mremap growing a locked mapping", sys(__NR_mremap, a, 2 * PAGE, 4 * PAGE,
						     MREMAP_MAYMOVE, 0), -EAGAIN);
	check("munlock", sys(__NR_munlock, a, 2 * PAGE), 0);

	// The whole address space is far more than two pages.
	check("mlockall current", sys(NR_mlockall, MCL_CURRENT), -ENOMEM);
	check("mlockall future", sys(NR_mlockall, MCL_FUTURE), 0);
	check("mapping of 12 KiB while future mappings lock", map_anon(3 * PAGE), -EAGAIN);
	check("munlockall", sys(NR_munlockall), 0);

	check("locked mapping of 12 KiB", map_anon(3 * PAGE, MAP_LOCKED), -EAGAIN);
	long l = map_anon(2 * PAGE, MAP_LOCKED);
	check("locked mapping of 8 KiB", mapped(l), 1);
	check("VmLck of the locked mapping", status_kb("VmLck:"), 8);
	if (mapped(l))
		sys(__NR_munmap, l, 2 * PAGE);

	// Segments are charged to the user, together.
	check("SHM_LOCK of 12 KiB", shmctl(big, SHM_LOCK), -ENOMEM);
	check("SHM_LOCK of 8 KiB", shmctl(two, SHM_LOCK), 0);
	check("SHM_LOCK of one page more", shmctl(one, SHM_LOCK), -ENOMEM);
	check("SHM_UNLOCK", shmctl(two, SHM_UNLOCK), 0);
	check("SHM_LOCK after the unlock", shmctl(one, SHM_LOCK), 0);
	// Removal of a locked segment gives its charge back.
	check("removal", shmctl(one, IPC_RMID), 0);
	check("SHM_LOCK after the removal", shmctl(two, SHM_LOCK), 0);
	shmctl(big, IPC_RMID);
	shmctl(two, IPC_RMID);
	return fails;
}

UTEST(memory_lock_limit_without_privilege)
{
	UEXPECT_EQ(in_child(lock_with_no_allowance), 0);
	UEXPECT_EQ(in_child(lock_within_two_pages), 0);
}

// ---- peak resident size ----

static const unsigned long big_len = 12 << 20;
// What must show of the 12 MiB: a thread counts the last few pages it faulted in on its own
// before its address space's count has them.
static const long peak_kb = (12 << 10) - 512;

// Touches 12 MiB and lets it go again: the peak stays.
static int use_twelve_mib(void)
{
	long a = map_anon(big_len);

	if (!mapped(a))
		return 100;
	for (unsigned long off = 0; off < big_len; off += PAGE)
		((volatile char *)a)[off] = 1;
	// Resident now, so the address space's own count is the peak.
	if (maxrss(RUSAGE_SELF) < peak_kb)
		return 1;
	if (status_kb("VmHWM:") < peak_kb)
		return 2;
	if (sys(__NR_munmap, a, big_len))
		return 101;
	if (maxrss(RUSAGE_SELF) < peak_kb)
		return 3;
	if (status_kb("VmHWM:") < peak_kb)
		return 4;
	// Nothing of a child's goes into RUSAGE_CHILDREN before it is reaped.
	if (maxrss(RUSAGE_CHILDREN) >= peak_kb)
		return 5;
	return 0;
}

// The peak of a process is its own and, once it is reaped, its parent's children's maximum; a
// wait4 for it reports it too.
UTEST(peak_resident_size)
{
	pid_t pid = fork();

	if (pid == 0) {
		// A fresh parent, whose children's maximum starts at nothing.
		pid_t child = fork();
		if (child == 0)
			_exit(use_twelve_mib());
		if (child < 0)
			_exit(100);
		struct rusage ru = {};
		int status = -1;
		if (wait4(child, &status, 0, &ru) != child || !WIFEXITED(status))
			_exit(101);
		if (WEXITSTATUS(status))
			_exit(WEXITSTATUS(status));
		if (ru.ru_maxrss < peak_kb)
			_exit(10);
		if (maxrss(RUSAGE_CHILDREN) < peak_kb)
			_exit(11);
		// Not this process's own.
		if (maxrss(RUSAGE_SELF) >= peak_kb)
			_exit(12);
		_exit(0);
	}
	UASSERT(pid > 0);
	UEXPECT_EQ(wait_status(pid), 0);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
