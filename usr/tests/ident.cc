// Identity, limit and attribute calls as a process sees them: each privileged change made in a
// child, which then drops its privilege and meets -EPERM; bad values meet -EINVAL, bad pointers
// -EFAULT; the system's names; reboot refusing a wrong magic.
#include "utest.h"

#define EPERM 1
#define EFAULT 14
#define EACCES 13
#define EINVAL 22
#define RLIMIT_NOFILE 7
#define RLIM_INFINITY 0xffffffffUL
#define PRIO_PROCESS 0
#define PR_SET_NAME 15
#define PR_GET_NAME 16
#define CLONE_NEWUTS 0x04000000
#define BAD_POINTER 0xc0000000UL

// Each failed check counts one and names itself: the parent sees only the count.
#define CHECK(cond)                                                                            \
	do {                                                                                   \
		if (!(cond)) {                                                                 \
			fails++;                                                               \
			printf("ident: %s:%d: failed %s\n", __FILE__, __LINE__, #cond);        \
		}                                                                              \
	} while (0)

static int drop_to_user(void)
{
	int fails = 0;

	CHECK(sys(__NR_setgid32, 1000) == 0);
	CHECK(sys(__NR_setuid32, 1000) == 0);
	CHECK(sys(__NR_getuid32) == 1000 && sys(__NR_geteuid32) == 1000);
	CHECK(sys(__NR_getgid32) == 1000);
	// No way back, nor to any other id.
	CHECK(sys(__NR_setuid32, 0) == -EPERM);
	CHECK(sys(__NR_setgid32, 0) == -EPERM);
	CHECK(sys(__NR_setresuid32, 2000, -1, -1) == -EPERM);
	CHECK(sys(__NR_setreuid32, -1, 0) == -EPERM);
	// "No change" changes nothing and succeeds.
	CHECK(sys(__NR_setuid32, -1) == 0);
	CHECK(sys(__NR_setgid32, -1) == 0);
	CHECK(sys(__NR_getuid32) == 1000);
	gid_t groups[1] = { 5 };
	CHECK(sys(__NR_setgroups32, 1, groups) == -EPERM);
	CHECK(sys(__NR_sethostname, "x", 1) == -EPERM);
	// Raising a hard limit needs privilege; lowering it does not.
	struct rt_rlimit r;
	CHECK(sys(__NR_ugetrlimit, RLIMIT_NOFILE, &r) == 0);
	struct rt_rlimit lower = { r.rlim_cur / 2, r.rlim_max / 2 };
	CHECK(sys(__NR_setrlimit, RLIMIT_NOFILE, &lower) == 0);
	CHECK(sys(__NR_setrlimit, RLIMIT_NOFILE, &r) == -EPERM);
	// Its own process, but a lower nice value than it has: refused as beyond its limit, not as
	// someone else's process.
	CHECK(sys(__NR_setpriority, PRIO_PROCESS, 0, -5) == -EACCES);
	CHECK(sys(__NR_unshare, CLONE_NEWUTS) == -EPERM);
	return fails;
}

UTEST(privilege_is_dropped_for_good)
{
	UEXPECT_EQ(sys(__NR_getuid32), 0);
	UEXPECT_EQ(in_child(drop_to_user), 0);
}

static int groups_and_ids(void)
{
	int fails = 0;
	gid_t set[3] = { 10, 20, 30 }, got[3] = {};

	CHECK(sys(__NR_setgroups32, 3, set) == 0);
	CHECK(sys(__NR_getgroups32, 0, nullptr) == 3);
	CHECK(sys(__NR_getgroups32, 3, got) == 3 && got[0] == 10 && got[2] == 30);
	CHECK(sys(__NR_getgroups32, 2, got) == -EINVAL);
	CHECK(sys(__NR_getgroups32, 3, BAD_POINTER) == -EFAULT);
	CHECK(sys(__NR_setgroups32, 3, BAD_POINTER) == -EFAULT);
	CHECK(sys(__NR_setgroups32, 70000, set) == -EINVAL);
	CHECK(sys(__NR_setresuid32, 1, 2, 3) == 0);
	uid_t r = 0, e = 0, s = 0;
	CHECK(sys(__NR_getresuid32, &r, &e, &s) == 0 && r == 1 && e == 2 && s == 3);
	CHECK(sys(__NR_getresuid32, BAD_POINTER, &e, &s) == -EFAULT);
	return fails;
}

// A fixed mapping below the lowest mappable address needs CAP_SYS_RAWIO; at and above it needs
// nothing.
static int low_mappings(void)
{
	int fails = 0;
	const long low = 0x1000, min = 0x10000;
	// PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED.
	const int fixed = 0x32;

	long a = sys(__NR_mmap2, low, 4096, 1, fixed, -1, 0);
	CHECK(a == low);
	if (a == low)
		sys(__NR_munmap, low, 4096);
	CHECK(sys(__NR_setuid32, 1000) == 0);
	CHECK(sys(__NR_mmap2, low, 4096, 1, fixed, -1, 0) == -EPERM);
	CHECK(sys(__NR_mmap2, min - 4096, 4096, 1, fixed, -1, 0) == -EPERM);
	a = sys(__NR_mmap2, min, 4096, 1, fixed, -1, 0);
	CHECK(a == min);
	return fails;
}

UTEST(low_mappings_need_raw_io)
{
	UEXPECT_EQ(in_child(low_mappings), 0);
}

// Re-prioritising, re-scheduling or moving another task between CPUs needs every capability it
// holds (or CAP_SYS_NICE): a task of the same user that kept its capabilities through a saved
// root uid is out of reach of one that has none, while a peer without any is not.
// The target waits for the end of the hold pipe, so it keeps no write end of its own.
static pid_t parked_target(int saved_uid, int ready_fd, const int hold[2])
{
	pid_t pid = fork();
	if (pid == 0) {
		char c = 'r';
		close(hold[1]);
		if (sys(__NR_setresuid32, 1000, 1000, saved_uid))
			c = 'x';
		write(ready_fd, &c, 1);
		read(hold[0], &c, 1);
		_exit(0);
	}
	return pid;
}

static pid_t g_kept, g_peer;

static int reschedule_others(void)
{
	enum { NR_sched_setscheduler = 156, NR_sched_setaffinity = 241 };
	int fails = 0;
	const int param = 0;
	const unsigned long cpu0 = 1;

	CHECK(sys(__NR_setresuid32, 1000, 1000, 1000) == 0);
	static const struct {
		pid_t *target;
		long want;
	} cases[] = { { &g_kept, -EPERM }, { &g_peer, 0 } };
	for (const auto &c : cases) {
		pid_t pid = *c.target;
		CHECK(sys(__NR_setpriority, PRIO_PROCESS, pid, 5) == c.want);
		CHECK(sys(NR_sched_setscheduler, pid, 0 /* SCHED_OTHER */, &param) == c.want);
		CHECK(sys(NR_sched_setaffinity, pid, sizeof(cpu0), &cpu0) == c.want);
	}
	return fails;
}

UTEST(rescheduling_needs_the_targets_capabilities)
{
	int ready[2], hold[2];
	UASSERT(sys(__NR_pipe, ready) == 0 && sys(__NR_pipe, hold) == 0);
	g_kept = parked_target(0, ready[1], hold);
	g_peer = parked_target(1000, ready[1], hold);
	char c[2] = {};
	UEXPECT_EQ(read(ready[0], c, 1) + read(ready[0], c + 1, 1), 2);
	UEXPECT(c[0] == 'r' && c[1] == 'r');
	UEXPECT_EQ(in_child(reschedule_others), 0);
	close(hold[1]);
	UEXPECT_EQ(wait4(g_kept, nullptr, 0, nullptr), g_kept);
	UEXPECT_EQ(wait4(g_peer, nullptr, 0, nullptr), g_peer);
	close(hold[0]);
	close(ready[0]);
	close(ready[1]);
}

UTEST(groups_and_saved_ids)
{
	UEXPECT_EQ(in_child(groups_and_ids), 0);
}

UTEST(limits_and_priorities)
{
	struct rt_rlimit r;

	UEXPECT_EQ(sys(__NR_ugetrlimit, RLIMIT_NOFILE, &r), 0);
	UEXPECT_EQ(r.rlim_cur, 1024);
	UEXPECT_EQ(r.rlim_max, 4096);
	struct rt_rlimit inverted = { 10, 5 };
	UEXPECT_EQ(sys(__NR_setrlimit, RLIMIT_NOFILE, &inverted), -EINVAL);
	UEXPECT_EQ(sys(__NR_setrlimit, 99, &r), -EINVAL);
	UEXPECT_EQ(sys(__NR_ugetrlimit, RLIMIT_NOFILE, BAD_POINTER), -EFAULT);
	UEXPECT_EQ(sys(__NR_prlimit64, 0, RLIMIT_NOFILE, nullptr, BAD_POINTER), -EFAULT);
	// getpriority reports 20 - nice.
	UEXPECT_EQ(sys(__NR_getpriority, PRIO_PROCESS, 0), 20);
	UEXPECT_EQ(sys(__NR_getpriority, 7, 0), -EINVAL);
	UEXPECT_EQ(sys(__NR_umask, 022) >= 0, 1);
	UEXPECT_EQ(sys(__NR_umask, 077), 022);
	UEXPECT_EQ(sys(__NR_umask, 022), 077);
}

// The processor family as the CPU reports it (the extended family added for family 15).
static unsigned int cpu_family(void)
{
	unsigned int a = 1, b, c = 0, d;

	asm volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
	unsigned int family = (a >> 8) & 0xf;
	return family == 0xf ? family + ((a >> 20) & 0xff) : family;
}

UTEST(system_names)
{
	struct rt_utsname u;
	char machine[] = "i386";

	// The machine name's class digit is the processor family, 6 at most.
	machine[1] = (char)('0' + (cpu_family() > 6 ? 6 : cpu_family()));
	UEXPECT_EQ(sys(__NR_uname, &u), 0);
	UEXPECT_EQ(strcmp(u.sysname, "Norvo"), 0);
	UEXPECT_EQ(strcmp(u.machine, machine), 0);
	UEXPECT(strlen(u.release) > 0);
	UEXPECT_EQ(sys(__NR_uname, BAD_POINTER), -EFAULT);
	UEXPECT_EQ(sys(__NR_sethostname, "x", 65), -EINVAL);
}

// A new host-name namespace: the child's name is its own.
static int own_host_name(void)
{
	int fails = 0;
	struct rt_utsname u;

	CHECK(sys(__NR_unshare, CLONE_NEWUTS) == 0);
	CHECK(sys(__NR_sethostname, "inner", 5) == 0);
	CHECK(sys(__NR_uname, &u) == 0 && strcmp(u.nodename, "inner") == 0);
	return fails;
}

UTEST(host_name_namespace)
{
	struct rt_utsname before, after;

	UEXPECT_EQ(sys(__NR_uname, &before), 0);
	UEXPECT_EQ(in_child(own_host_name), 0);
	UEXPECT_EQ(sys(__NR_uname, &after), 0);
	UEXPECT_EQ(strcmp(before.nodename, after.nodename), 0);
}

UTEST(process_name)
{
	char name[16] = {};

	UEXPECT_EQ(sys(__NR_prctl, PR_SET_NAME, "a-long-process-name", 0, 0, 0), 0);
	UEXPECT_EQ(sys(__NR_prctl, PR_GET_NAME, name, 0, 0, 0), 0);
	UEXPECT_EQ(strcmp(name, "a-long-process-"), 0);
	UEXPECT_EQ(sys(__NR_prctl, PR_SET_NAME, BAD_POINTER, 0, 0, 0), -EFAULT);
	UEXPECT_EQ(sys(__NR_prctl, 1000, 0, 0, 0, 0), -EINVAL);
}

UTEST(reboot_refuses_a_wrong_magic)
{
	UEXPECT_EQ(sys(__NR_reboot, 0x12345678, 672274793, 0x01234567, 0), -EINVAL);
	UEXPECT_EQ(sys(__NR_reboot, 0xfee1dead, 1, 0x01234567, 0), -EINVAL);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
