// exec from a process with several threads: from the leader, from another thread, and from a
// thread whose leader has already exited. The new image (this program again, started with
// "image" as its first argument) checks that it has the process's pid and parent and that it is
// alone; the parent's wait4 sees the same child end; the threads that were killed let go of their
// thread-id words as threads always do.
#include "utest.h"

namespace {
enum : unsigned long {
	CLONE_VM = 0x100, CLONE_FS = 0x200, CLONE_FILES = 0x400, CLONE_SIGHAND = 0x800,
	CLONE_THREAD = 0x10000, CLONE_SYSVSEM = 0x40000, CLONE_CHILD_CLEARTID = 0x200000,
	CLONE_CHILD_SETTID = 0x1000000,
};
constexpr unsigned long THREAD_FLAGS = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND |
				       CLONE_THREAD | CLONE_SYSVSEM;
constexpr int O_RDONLY = 0, O_DIRECTORY = 0200000;
constexpr long ENOENT = 2;
constexpr int NTHREADS = 3;
constexpr int STACK_WORDS = 2048;
} // namespace

static const char *self_path;

// Shared with the parent (mapped before the fork): the thread-id words of the child's threads,
// which their exit clears.
struct shared {
	volatile uint32_t tid[NTHREADS + 1];
};
static struct shared *sh;

static unsigned long stacks[NTHREADS + 1][STACK_WORDS] __attribute__((aligned(16)));

static int mount_proc(void)
{
	int fd = (int)sys(__NR_open, "/proc/self/task", O_RDONLY | O_DIRECTORY, 0);

	if (fd < 0) {
		sys(__NR_mkdir, "/proc", 0555);
		sys(__NR_mount, "proc", "/proc", "proc", 0, nullptr);
		fd = (int)sys(__NR_open, "/proc/self/task", O_RDONLY | O_DIRECTORY, 0);
	}
	return fd;
}

// The number of threads /proc/self/task lists, or -1.
static int count_tasks(void)
{
	static char buf[1024];
	int fd = mount_proc(), n = 0;
	long got;

	if (fd < 0)
		return -1;
	while ((got = sys(__NR_getdents64, fd, buf, sizeof(buf))) > 0) {
		for (long off = 0; off < got;) {
			unsigned short reclen = *(unsigned short *)(buf + off + 16);
			const char *name = buf + off + 19;
			if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0)
				n++;
			off += reclen;
		}
	}
	close(fd);
	return got < 0 ? -1 : n;
}

static int parse_int(const char *s)
{
	int v = 0;

	while (*s >= '0' && *s <= '9')
		v = v * 10 + (*s++ - '0');
	return v;
}

// The new image: argv = { path, "image", pid, ppid }. Exits with a bit per failed check.
static int image_main(char **argv)
{
	int pid = parse_int(argv[2]), ppid = parse_int(argv[3]), bad = 0;

	if (getpid() != pid)
		bad |= 1;
	if ((int)sys(__NR_gettid) != pid)
		bad |= 2;
	if (getppid() != ppid)
		bad |= 4;
	if (count_tasks() != 1)
		bad |= 8;
	if (bad)
		printf("exec_threads image: pid %d (want %d) tid %ld ppid %d (want %d) tasks %d\n",
		       getpid(), pid, sys(__NR_gettid), getppid(), ppid, count_tasks());
	return bad;
}

[[noreturn]] static int sleeper(void *)
{
	for (;;)
		sys(__NR_pause);
}

// Runs exec of this program as "image", expecting the pid and parent given.
static int exec_image(int pid, int ppid)
{
	char a[16], b[16];
	snprintf(a, sizeof(a), "%d", pid);
	snprintf(b, sizeof(b), "%d", ppid);
	char *argv[] = { (char *)self_path, (char *)"image", a, b, nullptr };
	char *envp[] = { nullptr };

	return execve(self_path, argv, envp);
}

static int exec_from_thread(void *)
{
	exec_image(getpid(), getppid());
	return 100; // the exec failed
}

// The state letter of the leader in /proc, or 0.
static char leader_state(void)
{
	char path[48], buf[256];
	snprintf(path, sizeof(path), "/proc/%d/task/%d/stat", getpid(), getpid());
	int fd = (int)sys(__NR_open, path, O_RDONLY, 0);
	long n;

	if (fd < 0)
		return 0;
	n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return 0;
	buf[n] = 0;
	for (long i = n - 1; i > 0; i--)
		if (buf[i] == ')')
			return buf[i + 2];
	return 0;
}

// As above, once the leader is a zombie (within a bounded wait), so that the exec finds it gone.
static int exec_after_leader(void *)
{
	long long deadline = monotonic_ms() + 10000;

	while (leader_state() != 'Z' && monotonic_ms() < deadline)
		sched_yield();
	return exec_from_thread(nullptr);
}

// Starts fn on a thread of slot's stack, its id word in the shared page; returns its id.
static long spawn(int slot, int (*fn)(void *))
{
	return spawn_tid_thread(THREAD_FLAGS | CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID,
				&stacks[slot][STACK_WORDS - 4], fn, nullptr, &sh->tid[slot]);
}

// Waits (ten seconds at most) until the thread of slot has stored its id.
static bool started(int slot)
{
	long long deadline = monotonic_ms() + 10000;

	while (!sh->tid[slot] && monotonic_ms() < deadline)
		sched_yield();
	return sh->tid[slot] != 0;
}

// What the child process of each case does, and how: the leader execs with its threads asleep;
// a thread execs while the leader sleeps; a thread execs after the leader has exited.
enum how { FROM_LEADER, FROM_THREAD, FROM_THREAD_LEADER_GONE };

static void child(enum how how)
{
	for (int i = 0; i < NTHREADS; i++)
		if (spawn(i, sleeper) <= 0 || !started(i))
			_exit(101);
	switch (how) {
	case FROM_LEADER:
		exec_image(getpid(), getppid());
		_exit(100);
	case FROM_THREAD:
		if (spawn(NTHREADS, exec_from_thread) <= 0)
			_exit(101);
		for (;;)
			sys(__NR_pause);
	case FROM_THREAD_LEADER_GONE:
		if (spawn(NTHREADS, exec_after_leader) <= 0)
			_exit(101);
		sys(__NR_exit, 0); // this thread only
	}
	_exit(102);
}

static void run_case(struct utest *t, enum how how)
{
	int status = -1;

	memset((void *)sh, 0, sizeof(*sh));
	pid_t pid = fork();
	if (pid == 0)
		child(how);
	UASSERT(pid > 0);
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT(WIFEXITED(status));
	UEXPECT_EQ(WEXITSTATUS(status), 0);
	// The image's own exit reported the process, once: nothing else is left to wait for.
	UEXPECT(wait4(-1, &status, 0x1 /* WNOHANG */, nullptr) < 0);
	// Every killed thread cleared its id word; the thread that exec'd lives on in the image
	// (its word was in the old image, where nothing clears it).
	for (int i = 0; i < NTHREADS; i++)
		UEXPECT_EQ(sh->tid[i], 0);
}

UTEST(exec_from_the_leader_of_several_threads) { run_case(t, FROM_LEADER); }
UTEST(exec_from_a_thread_takes_the_leaders_pid) { run_case(t, FROM_THREAD); }
UTEST(exec_from_a_thread_after_the_leader_exited) { run_case(t, FROM_THREAD_LEADER_GONE); }

// An exec that fails before the point of no return leaves the threads as they were.
static volatile int failed_exec_result;

static int failing_exec(void *)
{
	char *argv[] = { (char *)"/no/such/program", nullptr };
	char *envp[] = { nullptr };

	failed_exec_result = execve("/no/such/program", argv, envp) == -ENOENT ? 1 : 2;
	return 0;
}

UTEST(failed_exec_leaves_the_threads_alone)
{
	int status = -1;

	memset((void *)sh, 0, sizeof(*sh));
	pid_t pid = fork();
	if (pid == 0) {
		if (spawn(0, sleeper) <= 0 || !started(0) || spawn(1, failing_exec) <= 0)
			_exit(101);
		// The failing thread sees the error and ends by itself (its id word, stored before
		// it ran, is cleared then); the sleeper stays.
		long long deadline = monotonic_ms() + 10000;
		while (!failed_exec_result && monotonic_ms() < deadline)
			sched_yield();
		if (failed_exec_result != 1)
			_exit(103);
		// The word is cleared early in the thread's exit; the task goes a little later.
		while ((sh->tid[1] || count_tasks() != 2) && monotonic_ms() < deadline)
			sched_yield();
		_exit(sh->tid[1] == 0 && sh->tid[0] != 0 && count_tasks() == 2 ? 0 : 104);
	}
	UASSERT(pid > 0);
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT(WIFEXITED(status));
	UEXPECT_EQ(WEXITSTATUS(status), 0);
}

int main(int argc, char **argv, char **)
{
	if (argc == 4 && strcmp(argv[1], "image") == 0)
		return image_main(argv);
	self_path = argv[0];
	sh = (struct shared *)mmap_shared_anon(4096);
	if ((long)sh < 0 && (long)sh > -4096)
		return 1;
	return utest_main(argc, argv);
}
