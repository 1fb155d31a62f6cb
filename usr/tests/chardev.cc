// The memory devices, /dev/kmsg, syslog, select, poll and eventfd as a program sees them: device
// nodes made with mknod, a child that drops its privilege and meets the permission checks, a
// sleeper woken by another process, and a signal with a handler ending a wait.
#include "utest.h"

#define EPERM 1
#define EINTR 4
#define EAGAIN 11
#define ENOSPC 28
#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2
#define O_NONBLOCK 04000
#define S_IFCHR 0020000
#define SEEK_END 2
#define POLLIN 0x1
#define POLLOUT 0x4
#define POLLNVAL 0x20
#define SIGUSR1 10
#define SA_SIGINFO 4
#define NR_select 142
#define NR_syslog 103
#define NR_eventfd2 328

struct upollfd {
	int fd;
	short events;
	short revents;
};

struct utimeval {
	long tv_sec;
	long tv_usec;
};

static unsigned int dev(unsigned int major, unsigned int minor)
{
	return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

// Opens a fresh node for (major, minor); the node goes at once, the descriptor stays.
static int open_dev(unsigned int major, unsigned int minor, int flags)
{
	static const char path[] = "/chardev-node";
	int fd;

	sys(__NR_unlink, path);
	if (sys(__NR_mknod, path, S_IFCHR | 0666, dev(major, minor)))
		return -1000;
	fd = (int)sys(__NR_open, path, flags, 0);
	sys(__NR_unlink, path);
	return fd;
}

#define CHECK(cond) (fails += !(cond))

static const char *strchr_(const char *s, char c)
{
	while (*s && *s != c)
		s++;
	return s;
}

UTEST(null_zero_full)
{
	char buf[300];
	int null = open_dev(1, 3, O_RDWR), zero = open_dev(1, 5, O_RDWR), full = open_dev(1, 7, O_RDWR);

	UASSERT(null >= 0 && zero >= 0 && full >= 0);
	UEXPECT_EQ(read(null, buf, sizeof(buf)), 0);
	UEXPECT_EQ(write(null, buf, 123), 123);
	memset(buf, 1, sizeof(buf));
	UEXPECT_EQ(read(zero, buf, sizeof(buf)), (long)sizeof(buf));
	UEXPECT_EQ(buf[0] | buf[150] | buf[299], 0);
	memset(buf, 1, sizeof(buf));
	UEXPECT_EQ(read(full, buf, sizeof(buf)), (long)sizeof(buf));
	UEXPECT_EQ(buf[299], 0);
	UEXPECT_EQ(write(full, buf, 1), -ENOSPC);
	UEXPECT_EQ(sys(__NR_lseek, null, 77, 0), 0);
	UEXPECT_EQ(open_dev(1, 2, O_RDONLY), -6); // ENXIO
	close(null);
	close(zero);
	close(full);
}

UTEST(permission_checks_for_a_user)
{
	// The nodes are made while privileged; the child opens them after dropping privilege.
	static const char mem[] = "/chardev-mem";

	sys(__NR_unlink, mem);
	UEXPECT_EQ(sys(__NR_mknod, mem, S_IFCHR | 0666, dev(1, 1)), 0);
	UEXPECT_EQ(in_child(+[]() -> int {
			   int fails = 0;

			   CHECK(sys(__NR_setuid32, 1000) == 0);
			   CHECK(sys(__NR_open, "/chardev-mem", O_RDONLY, 0) == -EPERM);
			   CHECK(sys(NR_syslog, 10, 0, 0) > 0);
			   CHECK(sys(NR_syslog, 9, 0, 0) == -EPERM);
			   CHECK(sys(NR_syslog, 5, 0, 0) == -EPERM);
			   return fails;
		   }),
		   0);
	sys(__NR_unlink, mem);
}

UTEST(kmsg_line_comes_back)
{
	static char line[1024];
	int fd = open_dev(1, 11, O_RDWR | O_NONBLOCK);
	long n;
	bool found = false;

	UASSERT(fd >= 0);
	UEXPECT_EQ(sys(__NR_lseek, fd, 0, SEEK_END), 0);
	UEXPECT_EQ(write(fd, "<14>utest kmsg line\n", 20), 20);
	while ((n = read(fd, line, sizeof(line) - 1)) > 0) {
		line[n] = 0;
		if (strncmp(line, "14,", 3) == 0 && strcmp(strchr_(line, ';'), ";utest kmsg line\n") == 0)
			found = true;
	}
	UEXPECT(found);
	UEXPECT_EQ(n, -EAGAIN);
	close(fd);
}

UTEST(poll_and_select_see_pipes_and_eventfd)
{
	int p[2];
	int efd = (int)sys(NR_eventfd2, 0, O_NONBLOCK);
	unsigned long long v = 2;

	UASSERT(efd >= 0);
	UASSERT(sys(__NR_pipe2, p, 0) == 0);
	struct upollfd fds[4] = { { p[0], POLLIN, 0 }, { p[1], POLLOUT, 0 }, { efd, POLLIN, 0 },
				  { 999, POLLIN, 0 } };
	UEXPECT_EQ(sys(__NR_poll, fds, 4, 0), 2);
	UEXPECT_EQ(fds[0].revents, 0);
	UEXPECT_EQ(fds[1].revents, POLLOUT);
	UEXPECT_EQ(fds[2].revents, 0);
	UEXPECT_EQ(fds[3].revents, POLLNVAL);

	UEXPECT_EQ(write(efd, &v, 8), 8);
	unsigned long in[2] = {};
	int n = (efd > p[0] ? efd : p[0]) + 1;
	in[efd / 32] |= 1UL << (efd % 32);
	in[p[0] / 32] |= 1UL << (p[0] % 32);
	struct utimeval zero = { 0, 0 };
	UEXPECT_EQ(sys(NR_select, n, in, 0, 0, &zero), 1);
	UEXPECT_EQ((in[efd / 32] >> (efd % 32)) & 1, 1);
	v = 0;
	UEXPECT_EQ(read(efd, &v, 8), 8);
	UEXPECT_EQ(v, 2);
	UEXPECT_EQ(read(efd, &v, 8), -EAGAIN);

	// Another process writes while this one sleeps in poll.
	pid_t pid = fork();
	if (pid == 0) {
		struct { long s, ns; } d = { 0, 30000000 };
		sys(__NR_nanosleep, &d, 0);
		_exit(write(p[1], "x", 1) == 1 ? 0 : 1);
	}
	fds[0].revents = 0;
	UEXPECT_EQ(sys(__NR_poll, fds, 1, 5000), 1);
	UEXPECT_EQ(fds[0].revents, POLLIN);
	int status;
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	close(p[0]);
	close(p[1]);
	close(efd);
}

static volatile int usr1_hits;

static void on_usr1(int)
{
	usr1_hits = usr1_hits + 1;
}

UTEST(handled_signal_ends_the_wait)
{
	int p[2];
	volatile int *done = (volatile int *)mmap_shared_anon(4096);
	pid_t parent = getpid();

	UASSERT(sys(__NR_pipe2, p, 0) == 0);
	UEXPECT_EQ(rt_sigaction(SIGUSR1, on_usr1, SA_SIGINFO), 0);
	pid_t pid = fork();
	if (pid == 0) {
		// Keep signalling until the parent's wait has ended.
		while (!*done) {
			kill(parent, SIGUSR1);
			struct { long s, ns; } d = { 0, 5000000 };
			sys(__NR_nanosleep, &d, 0);
		}
		_exit(0);
	}
	struct upollfd fd = { p[0], POLLIN, 0 };
	long r;
	// A signal that arrives before the poll only runs the handler; the next one ends the wait.
	r = sys(__NR_poll, &fd, 1, -1);
	UEXPECT_EQ(r, -EINTR);
	unsigned long in[1] = { 1UL << p[0] };
	UEXPECT_EQ(sys(NR_select, p[0] + 1, in, 0, 0, 0), -EINTR);
	*done = 1;
	int status;
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT(usr1_hits > 0);
	close(p[0]);
	close(p[1]);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
