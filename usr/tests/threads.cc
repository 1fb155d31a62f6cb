// What a thread library relies on: the thread-id words of clone (stored by the new thread,
// cleared and woken when it lets go of the memory), a vfork parent released by the child's exec,
// and the CPU affinity calls behind nproc.
#include "utest.h"

enum : unsigned long {
	CLONE_VM = 0x100, CLONE_FS = 0x200, CLONE_FILES = 0x400, CLONE_SIGHAND = 0x800,
	CLONE_THREAD = 0x10000, CLONE_SYSVSEM = 0x40000, CLONE_CHILD_CLEARTID = 0x200000,
	CLONE_CHILD_SETTID = 0x1000000,
};
enum : int { SIGCHLD = 17, FUTEX_WAIT = 0, CLOCK_MONOTONIC = 1 };
enum : long { NR_sched_setaffinity = 241, NR_sched_getaffinity = 242 };

static unsigned long stack_words[4096] __attribute__((aligned(16)));
static volatile uint32_t ctid;
static volatile uint32_t seen_tid, own_tid;

static int thread_body(void *)
{
	own_tid = (uint32_t)sys(__NR_gettid);
	seen_tid = ctid;
	return 0;
}

// The new thread finds its own id in the word (stored before it runs a single instruction of its
// own), and the word is zeroed with a wake-up when it exits: the join a thread library does.
UTEST(thread_exit_clears_and_wakes_its_tid_word)
{
	const unsigned long flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
				    CLONE_SYSVSEM | CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID;
	ctid = 0xffffffffU;
	seen_tid = 0;
	long tid = spawn_tid_thread(flags, stack_words + 4096, thread_body, nullptr, &ctid);
	UASSERT(tid > 0);
	// Join: wait while the word is non-zero, bounded so that a missing wake-up fails, not hangs.
	long long start = monotonic_ms();
	uint32_t v;
	while ((v = ctid) != 0 && monotonic_ms() - start < 5000) {
		struct ktimespec ts = { 0, 100 * 1000 * 1000 };
		futex(&ctid, FUTEX_WAIT, v, &ts);
	}
	UEXPECT_EQ(ctid, 0u);
	UEXPECT_EQ(own_tid, (uint32_t)tid);
	UEXPECT_EQ(seen_tid, (uint32_t)tid);
}

// A fork child asked to store its id finds it in its own copy of the word; the parent's copy is
// untouched.
UTEST(fork_child_stores_its_own_id)
{
	static volatile uint32_t word;
	word = 0;
	pid_t pid = (pid_t)sys(__NR_clone, (unsigned long)SIGCHLD | CLONE_CHILD_SETTID, 0, 0, 0, &word);
	if (pid == 0)
		_exit(word == (uint32_t)getpid() ? 0 : 1);
	UASSERT(pid > 0);
	int status = 0;
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT(WIFEXITED(status));
	UEXPECT_EQ(WEXITSTATUS(status), 0);
	UEXPECT_EQ(word, 0u);
}

// vfork, and execve in the child without a call: the child must not return through (nor push
// onto) the frames it shares with its parent. A child whose exec fails exits with 127.
static pid_t vfork_exec(const char *path, char *const argv[], char *const envp[])
{
	long ret;

	asm volatile("pushl %%ebx\n\t"
		     "movl $190, %%eax\n\t"
		     "int $0x80\n\t"
		     "test %%eax, %%eax\n\t"
		     "jnz 1f\n\t"
		     "movl %%esi, %%ebx\n\t"
		     "movl $11, %%eax\n\t"
		     "int $0x80\n\t"
		     "movl $127, %%ebx\n\t"
		     "movl $252, %%eax\n\t"
		     "int $0x80\n"
		     "1:\tpopl %%ebx"
		     : "=a"(ret)
		     : "S"(path), "c"(argv), "d"(envp)
		     : "memory");
	return (pid_t)ret;
}

// The vfork parent goes on as soon as the child's exec has replaced the memory, not when the
// child exits: the child here runs this program again, which sleeps a second before exiting.
UTEST(vfork_parent_released_by_exec)
{
	static char self[] = "/tests/threads", arg[] = "sleep-a-second";
	char *argv[] = { self, arg, nullptr };
	long long start = monotonic_ms();
	pid_t pid = vfork_exec(self, argv, environ);
	long long resumed = monotonic_ms() - start;
	UASSERT(pid > 0);
	UEXPECT(resumed < 700);
	if (resumed >= 700)
		printf("utest: the vfork parent resumed after %lld ms\n", resumed);
	int status = 0;
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static int online_cpus(void)
{
	static char buf[4096];
	int fd = (int)sys(__NR_open, "/proc/stat", 0);
	if (fd < 0)
		return -1;
	long n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return -1;
	buf[n] = 0;
	// One "cpuN" line for each online CPU after the "cpu " line of the sums.
	int cpus = 0;
	for (const char *p = buf; *p; p++)
		if (p[0] == '\n' && !strncmp(p + 1, "cpu", 3) && p[4] >= '0' && p[4] <= '9')
			cpus++;
	return cpus;
}

static int bits(const unsigned long *mask, int words)
{
	int n = 0;
	for (int i = 0; i < words; i++)
		for (unsigned long w = mask[i]; w; w &= w - 1)
			n++;
	return n;
}

// nproc counts the CPUs the affinity mask allows: at first every online one.
UTEST(affinity_mask_reads_and_narrows)
{
	unsigned long mask[4] = {};
	sys(__NR_mkdir, "/proc", 0555);
	sys(__NR_mount, "proc", "/proc", "proc", 0, nullptr);
	int cpus = online_cpus();
	UASSERT(cpus > 0);
	long len = sys(NR_sched_getaffinity, 0, sizeof(mask), mask);
	UEXPECT(len >= 4 && len <= (long)sizeof(mask) && len % 4 == 0);
	UEXPECT_EQ(bits(mask, 4), cpus);
	UEXPECT(mask[0] & 1);

	unsigned long one[1] = { 1 };
	UEXPECT_EQ(sys(NR_sched_setaffinity, 0, sizeof(one), one), 0);
	unsigned long got[4] = {};
	UEXPECT(sys(NR_sched_getaffinity, getpid(), sizeof(got), got) > 0);
	UEXPECT_EQ(bits(got, 4), 1);
	UEXPECT_EQ(got[0], 1ul);
	// A fork child inherits the narrowed mask.
	pid_t pid = fork();
	if (pid == 0) {
		unsigned long c[4] = {};
		sys(NR_sched_getaffinity, 0, sizeof(c), c);
		_exit(c[0] == 1 && bits(c, 4) == 1 ? 0 : 1);
	}
	int status = 0;
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	UEXPECT_EQ(sys(NR_sched_setaffinity, 0, sizeof(mask), mask), 0);
	UEXPECT(sys(NR_sched_getaffinity, 0, sizeof(got), got) > 0);
	UEXPECT_EQ(bits(got, 4), cpus);
}

UTEST(affinity_errors)
{
	unsigned long mask[4] = {};
	unsigned long none[1] = { 0 };
	const struct {
		long nr;
		long pid, len;
		void *ptr;
		long err;
	} cases[] = {
		{ NR_sched_getaffinity, 0, 3, mask, -22 },		// not whole words
		{ NR_sched_getaffinity, 0, 0, mask, -22 },		// too short for any CPU
		{ NR_sched_getaffinity, -1, 16, mask, -3 },		// no such process
		{ NR_sched_getaffinity, 0x7ffffff0, 16, mask, -3 },
		{ NR_sched_getaffinity, 0, 16, (void *)4, -14 },	// bad buffer
		{ NR_sched_setaffinity, 0, 4, none, -22 },		// no CPU left
		{ NR_sched_setaffinity, -1, 4, mask, -3 },
		{ NR_sched_setaffinity, 0, 4, (void *)4, -14 },
	};
	for (auto &c : cases) {
		long r = sys(c.nr, c.pid, c.len, c.ptr);
		UEXPECT_EQ(r, c.err);
		if (r != c.err)
			printf("utest: call %ld pid %ld len %ld: %ld\n", c.nr, c.pid, c.len, r);
	}
}

int main(int argc, char **argv, char **)
{
	if (argc > 1 && !strcmp(argv[1], "sleep-a-second")) {
		struct ktimespec ts = { 1, 0 };
		sys(__NR_nanosleep, &ts, nullptr);
		return 0;
	}
	return utest_main(argc, argv);
}
