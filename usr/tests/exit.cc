// The end of a process as its parent sees it: by the time the parent's wait for it returns, the
// child's descriptors are closed, so what it wrote last is there and its pipe reads as ended.
#include "utest.h"

namespace {
constexpr int O_NONBLOCK = 04000;
constexpr long EAGAIN = 11;
}

// The child holds the only write end of a non-blocking pipe until it exits: after the wait the
// parent reads the child's last byte and then end of file, never "try again".
UTEST(files_are_closed_when_the_parent_is_told)
{
	for (int round = 0; round < 50; round++) {
		int fds[2];
		UASSERT(sys(__NR_pipe2, fds, O_NONBLOCK) == 0);
		pid_t pid = fork();
		if (pid == 0) {
			close(fds[0]);
			_exit(write(fds[1], "x", 1) == 1 ? 0 : 1);
		}
		UASSERT(pid > 0);
		close(fds[1]);
		int status = -1;
		UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
		UEXPECT_EQ(status, 0);
		char c = 0;
		UEXPECT_EQ(read(fds[0], &c, 1), 1L);
		UEXPECT_EQ(c, 'x');
		long last = read(fds[0], &c, 1);
		UEXPECT(last != -EAGAIN);
		UEXPECT_EQ(last, 0L);
		close(fds[0]);
	}
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
