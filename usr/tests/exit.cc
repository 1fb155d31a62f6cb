// The end of a process as its parent sees it: by the time the parent's wait for it returns, the
// child's descriptors are closed, so what it wrote last is there and its pipe reads as ended.
#include "utest.h"

namespace {
constexpr int O_NONBLOCK = 04000;
constexpr long EAGAIN = 11;
constexpr long EBADF = 9;
constexpr unsigned F_GETFD = 1, F_SETFD = 2, FD_CLOEXEC = 1;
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

// A write end moved to a descriptor at or past a word boundary of the descriptor bitmap (and
// past the initial table) is inherited with its close-on-exec flag, nothing above it is, and
// the child's exit closes it: the parent then reads the child's byte and end of file.
UTEST(high_descriptors_are_inherited_and_closed_at_exit)
{
	static const struct {
		int fd;
		unsigned cloexec;
	} cases[] = {{31, 0}, {32, FD_CLOEXEC}, {63, FD_CLOEXEC}, {64, 0}, {200, FD_CLOEXEC}};

	for (const auto &c : cases) {
		int fds[2];
		UASSERT(sys(__NR_pipe2, fds, O_NONBLOCK) == 0);
		UASSERT(sys(__NR_dup2, fds[1], c.fd) == c.fd);
		close(fds[1]);
		UASSERT(fcntl(c.fd, F_SETFD, c.cloexec) == 0);
		pid_t pid = fork();
		if (pid == 0) {
			if (fcntl(c.fd, F_GETFD) != (long)c.cloexec)
				_exit(2);
			if (fcntl(c.fd + 1, F_GETFD) != -EBADF)
				_exit(3);
			_exit(write(c.fd, "x", 1) == 1 ? 0 : 1);
		}
		UASSERT(pid > 0);
		close(c.fd);
		int status = -1;
		UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
		UEXPECT_EQ(status, 0);
		char ch = 0;
		UEXPECT_EQ(read(fds[0], &ch, 1), 1L);
		UEXPECT_EQ(read(fds[0], &ch, 1), 0L);
		close(fds[0]);
	}
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
