// A child just forked is always there to be waited for: several processes at once fork and wait
// in a loop (the children exit at once, after a yield, or after a chroot, as a stress tool's
// chroot workers do), and a thread forks a child and exits while the main thread waits for that
// child. A wait for the new child never reports "no child" (ECHILD), and returns its status.
//
// The thread case is the sharper one: the thread writes the child's number after the fork, into
// a page that fork made copy-on-write, so the write moves the process to a new page. The main
// thread, spinning on another CPU, must see that new page at once: a CPU left with the old
// translation reads a page that is no longer the process's (the child's, or whoever gets it
// after the child), and waits for a number that names no child of its.
//
// Named to run after the suites that expect a machine at rest (its workers spin on every CPU and
// raise the load average for a while).
#include "utest.h"

enum : unsigned long {
	CLONE_VM = 0x100, CLONE_FS = 0x200, CLONE_FILES = 0x400, CLONE_SIGHAND = 0x800,
	CLONE_THREAD = 0x10000, CLONE_SYSVSEM = 0x40000, CLONE_CHILD_CLEARTID = 0x200000,
	CLONE_CHILD_SETTID = 0x1000000,
};
enum : int { FUTEX_WAIT = 0 };
enum : long { NR_sched_getaffinity = 242 };

constexpr int MAX_WORKERS = 8;
constexpr int ROUNDS = 600;

// The CPUs this process may run on.
static int cpus(void)
{
	unsigned long mask[8] = {};
	long n = sys(NR_sched_getaffinity, 0, sizeof(mask), mask);
	int count = 0;
	for (long i = 0; i < n / (long)sizeof(long); i++)
		for (unsigned long m = mask[i]; m; m &= m - 1)
			count++;
	return count > 0 ? count : 1;
}

// Runs body in `workers` processes at once; each exits with its count of lost children. The sum.
static int in_workers(int workers, int (*body)(int worker))
{
	pid_t pids[MAX_WORKERS];
	int lost = 0;

	if (workers > MAX_WORKERS)
		workers = MAX_WORKERS;
	for (int w = 0; w < workers; w++) {
		pids[w] = fork();
		if (pids[w] == 0)
			_exit(body(w));
		if (pids[w] < 0)
			return -1000;
	}
	for (int w = 0; w < workers; w++) {
		int status = -1;
		pid_t got = wait4(pids[w], &status, 0, nullptr);
		if (got != pids[w]) {
			printf("wait_new_child: lost worker %d: wait4 returned %d\n", pids[w], got);
			lost++;
		} else if (!WIFEXITED(status) || WEXITSTATUS(status)) {
			lost += WIFEXITED(status) ? WEXITSTATUS(status) : 1;
		}
	}
	return lost;
}

// Waits for the child and checks what it reports; 1 when the child was lost.
static int reap(int worker, int round, pid_t pid, int code)
{
	int status = -1;
	pid_t got = wait4(pid, &status, 0, nullptr);
	if (got == pid && WIFEXITED(status) && WEXITSTATUS(status) == code)
		return 0;
	printf("wait_new_child: worker %d round %d: wait4(%d) returned %d, status 0x%x\n", worker, round, pid,
	       got, status);
	return 1;
}

static int fork_and_wait(int worker)
{
	int lost = 0;

	for (int round = 0; round < ROUNDS / 2 && lost < 10; round++) {
		int code = round & 0x7f;
		pid_t pid = fork();
		if (pid == 0) {
			if (round % 3 == 1)
				sched_yield();
			else if (round % 3 == 2 && sys(__NR_chroot, "/") != 0)
				_exit(0xff);
			_exit(code);
		}
		if (pid < 0)
			return 100;
		lost += reap(worker, round, pid, code);
	}
	return lost;
}

UTEST(wait_finds_each_new_child)
{
	// One process per CPU.
	UEXPECT_EQ(in_workers(cpus(), fork_and_wait), 0);
}

// ---- a thread's children outlive it ----

static unsigned long thread_stack[2048] __attribute__((aligned(16)));
static volatile uint32_t thread_ctid;
static volatile pid_t thread_child;

// Forks a child and exits at once: its children pass to the main thread.
static int fork_then_exit(void *arg)
{
	int code = (int)(long)arg;
	pid_t pid = fork();
	if (pid == 0) {
		if (code % 2)
			sched_yield();
		_exit(code);
	}
	thread_child = pid;
	return 0;
}

// GUEST_CLOCK=counted in the environment: the run counts instructions, its CPUs taking turns on
// one host thread.
static bool counted(void)
{
	for (char **e = environ; *e; e++)
		if (!strcmp(*e, "GUEST_CLOCK=counted"))
			return true;
	return false;
}

static int thread_forks_and_exits(int worker)
{
	const unsigned long flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
				    CLONE_SYSVSEM | CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID;
	// Alone on one CPU the thread cannot run while this one spins: yield at once. With every
	// worker spinning on a CPU of its own, the forking thread mostly runs once its waiter
	// yields. On CPUs of their own a long spin lets the two meet (4,096 pauses: about half the
	// rounds see the child while spinning); taking turns, a pause ends the spinner's turn and
	// costs an exit from the emulator's loop, and a short spin meets more often (64 pauses: 40 of
	// each worker's 600 rounds, against 5 at 4,096, in a third less host time).
	const int spin = cpus() == 1 ? 1 : counted() ? 64 : 4096;
	int lost = 0;

	for (int round = 0; round < ROUNDS && lost < 10; round++) {
		int code = round & 0x7f;
		thread_child = 0;
		thread_ctid = 0xffffffffu;
		long tid = spawn_tid_thread(flags, thread_stack + 2048, fork_then_exit, (void *)(long)code,
					    &thread_ctid);
		if (tid <= 0)
			return 100;
		// Wait for the child while the thread that forked it may be on its way out. Spin a
		// while first: at one CPU per thread both run at once, as in a threaded program. The
		// spin pauses, as a spinning program should: an emulator running the CPUs in turns
		// moves on to the next CPU only at a pause or a halt.
		pid_t pid;
		for (int spins = 0; (pid = thread_child) == 0; spins++) {
			asm volatile("pause");
			if (spins % spin == spin - 1)
				sched_yield();
		}
		if (pid < 0)
			return 100;
		lost += reap(worker, round, pid, code);
		// The stack is used again: join the thread first.
		uint32_t v;
		while ((v = thread_ctid) != 0)
			futex(&thread_ctid, FUTEX_WAIT, v);
	}
	return lost;
}

UTEST(wait_finds_the_child_of_a_thread_that_exited)
{
	UEXPECT_EQ(in_workers(cpus(), thread_forks_and_exits), 0);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
