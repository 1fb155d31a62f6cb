// Process trees: fork, vfork and clone children with their exit statuses read back by wait4 and
// waitid, zombies reaped once, orphans handed to process 1, and numbers not reused at once.
#include "utest.h"

#define SIGCHLD 17
#define WNOHANG 1
#define WEXITED 4
#define P_PID 1
#define P_ALL 0
#define CLD_EXITED 1

struct rt_siginfo {
	int si_signo, si_errno, si_code;
	int si_pid;
	unsigned int si_uid;
	int si_status;
	int pad[26];
};

// The status word as wait4 reports it, or -1 when the wait fails.
static int raw_wait_status(pid_t pid)
{
	int status = -1;

	if (wait4(pid, &status, 0, nullptr) != pid)
		return -1;
	return status;
}

UTEST(fork_children_report_their_exit_codes)
{
	static const int codes[] = { 0, 1, 42, 255 };
	pid_t pids[4];

	for (int i = 0; i < 4; i++) {
		pids[i] = fork();
		if (pids[i] == 0)
			_exit(codes[i]);
		UASSERT(pids[i] > 0);
	}
	// Reaped in the reverse order of creation: each status belongs to its own child.
	for (int i = 3; i >= 0; i--) {
		int status = raw_wait_status(pids[i]);
		UEXPECT(WIFEXITED(status));
		UEXPECT_EQ(WEXITSTATUS(status), codes[i]);
	}
	UEXPECT_EQ(wait4(-1, nullptr, 0, nullptr), -10 /* ECHILD */);
}

// vfork: the parent resumes only after the child has exited, and the child ran in its memory.
static pid_t vfork_mark_and_exit(volatile int *mark, int code)
{
	long ret;

	// The child must not return through the frames it shares with its parent: it marks and
	// exits without a call.
	asm volatile("int $0x80\n\t"
		     "test %%eax, %%eax\n\t"
		     "jnz 1f\n\t"
		     "movl $1, (%%ecx)\n\t"
		     "movl %%edx, %%ebx\n\t"
		     "movl $252, %%eax\n\t"
		     "int $0x80\n"
		     "1:"
		     : "=a"(ret)
		     : "a"(190L), "c"(mark), "d"(code)
		     : "memory", "ebx");
	return (pid_t)ret;
}

UTEST(vfork_child_runs_first_in_shared_memory)
{
	static volatile int mark;

	mark = 0;
	pid_t pid = vfork_mark_and_exit(&mark, 9);
	UASSERT(pid > 0);
	UEXPECT_EQ(mark, 1);
	int status = raw_wait_status(pid);
	UEXPECT(WIFEXITED(status));
	UEXPECT_EQ(WEXITSTATUS(status), 9);
}

// clone without a stack of its own is a fork; a tree three levels deep passes its sum upwards.
static int tree(int depth)
{
	if (depth == 0)
		return 1;
	int sum = 1;
	for (int i = 0; i < 2; i++) {
		pid_t pid = (pid_t)sys(__NR_clone, SIGCHLD, 0, 0, 0, 0);
		if (pid == 0)
			_exit(tree(depth - 1));
		if (pid < 0)
			return -100;
		int status = raw_wait_status(pid);
		if (!WIFEXITED(status))
			return -100;
		sum += WEXITSTATUS(status);
	}
	return sum;
}

UTEST(clone_tree_sums_its_nodes)
{
	UEXPECT_EQ(tree(3), 15);
}

UTEST(waitid_reports_the_exit)
{
	struct rt_siginfo info;

	pid_t pid = fork();
	if (pid == 0)
		_exit(5);
	UASSERT(pid > 0);
	memset(&info, 0, sizeof(info));
	UEXPECT_EQ(sys(__NR_waitid, P_PID, pid, &info, WEXITED, 0), 0);
	UEXPECT_EQ(info.si_signo, SIGCHLD);
	UEXPECT_EQ(info.si_code, CLD_EXITED);
	UEXPECT_EQ(info.si_pid, pid);
	UEXPECT_EQ(info.si_status, 5);
	// Reaped: nothing is left to wait for.
	UEXPECT_EQ(sys(__NR_waitid, P_PID, pid, &info, WEXITED, 0), -10);
	UEXPECT_EQ(sys(__NR_waitid, P_ALL, 0, &info, 0, 0), -22 /* EINVAL: no event asked */);
}

UTEST(wait_errors)
{
	int status;

	// The most negative pid names no process group.
	UEXPECT_EQ(wait4((pid_t)0x80000000, &status, 0, nullptr), -10);
	UEXPECT_EQ(wait4(-1, &status, 0x40000000 | 0x1000000, nullptr), -22);
	pid_t pid = fork();
	if (pid == 0)
		_exit(0);
	UASSERT(pid > 0);
	// A status that cannot be stored is a fault; the child was reaped all the same (its exit
	// was consumed before the store), so nothing is left to wait for.
	UEXPECT_EQ(wait4(pid, (int *)0xc0000000, 0, nullptr), -14 /* EFAULT */);
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), -10 /* ECHILD */);
}

UTEST(running_child_is_not_reaped_without_waiting)
{
	volatile int *flag = (volatile int *)mmap_shared_anon(4096);
	UASSERT((long)flag > 0 || (long)flag < -4095);
	*flag = 0;
	pid_t pid = fork();
	if (pid == 0) {
		while (!*flag)
			sched_yield();
		_exit(3);
	}
	UASSERT(pid > 0);
	UEXPECT_EQ(wait4(pid, nullptr, WNOHANG, nullptr), 0);
	*flag = 1;
	UEXPECT_EQ(WEXITSTATUS(raw_wait_status(pid)), 3);
}

// A grandchild whose parent exits is adopted by process 1.
UTEST(orphans_go_to_process_1)
{
	volatile int *shared = (volatile int *)mmap_shared_anon(4096);
	UASSERT((long)shared > 0 || (long)shared < -4095);
	shared[0] = 0;
	shared[1] = 0;
	pid_t child = fork();
	if (child == 0) {
		pid_t grandchild = fork();
		if (grandchild == 0) {
			while (!shared[0])
				sched_yield();
			for (int i = 0; i < 10000 && getppid() != 1; i++)
				sched_yield();
			shared[1] = getppid();
			_exit(0);
		}
		shared[0] = 1;
		_exit(0);
	}
	UASSERT(child > 0);
	UEXPECT_EQ(WEXITSTATUS(raw_wait_status(child)), 0);
	for (int i = 0; i < 100000 && !shared[1]; i++)
		sched_yield();
	UEXPECT_EQ(shared[1], 1);
}

// A number is not handed out again as soon as it is free: the next child gets a new one.
UTEST(numbers_are_not_reused_at_once)
{
	pid_t first = fork();
	if (first == 0)
		_exit(0);
	UASSERT(first > 0);
	UEXPECT_EQ(raw_wait_status(first), 0);
	UEXPECT_EQ(wait4(first, nullptr, 0, nullptr), -10);
	pid_t second = fork();
	if (second == 0)
		_exit(0);
	UASSERT(second > 0);
	UEXPECT(second != first);
	UEXPECT_EQ(raw_wait_status(second), 0);
	UEXPECT_EQ(sys(__NR_gettid), getpid());
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
