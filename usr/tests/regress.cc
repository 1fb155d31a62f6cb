// Calls that once brought the kernel down or left it inconsistent, each as the system-call fuzzer
// (usr/fuzz) first made it, reduced to what shows the fault.
#include "utest.h"

namespace {
constexpr long EINTR = 4;

// Runs fn in a child and returns how it ended: its exit status, or 128 + the signal that killed it.
int in_child(int (*fn)())
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(fn());
	int status = 0;
	if (wait4(pid, &status, 0, nullptr) != pid)
		return -1;
	return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}
} // namespace

// restart_syscall with no interrupted call to restart: every task starts with the restart that
// answers EINTR, inherited from the first task, instead of a null function pointer.
UTEST(restart_syscall_without_restart_is_eintr)
{
	UEXPECT_EQ(sys(__NR_restart_syscall), -EINTR);
	// A new process inherits it.
	UEXPECT_EQ(in_child([] { return sys(__NR_restart_syscall) == -EINTR ? 0 : 1; }), 0);
}

int main(int argc, char **argv, char **) { return utest_main(argc, argv); }
