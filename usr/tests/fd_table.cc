// The descriptor table as a program sees it: the close-on-exec bit that every call creating a
// descriptor sets from its flag, and a table that grows with the open-files limit up to the
// fs.nr_open ceiling.
//
// The program re-executes itself with "--child closed|open FD..." to look at its descriptors
// after an exec.
#include "utest.h"
#include "files.h"

namespace {

enum : long {
	NR_epoll_create1 = 329, NR_eventfd2 = 328, NR_signalfd4 = 327, NR_timerfd_create = 322,
	NR_inotify_init1 = 332, NR_memfd_create = 356, NR_dup3 = 330, NR_fanotify_init = 338,
};

constexpr int O_RDONLY = 0, O_RDWR = 2, O_CREAT = 0100, O_NONBLOCK = 04000,
	      O_CLOEXEC = 02000000;
constexpr int F_DUPFD = 0, F_GETFD = 1, F_GETFL = 3, F_DUPFD_CLOEXEC = 1030, FD_CLOEXEC = 1;
constexpr int AT_FDCWD = -100, RLIMIT_NOFILE = 7;
constexpr long EBADF = 9, EINVAL = 22, EMFILE = 24, EPERM = 1;

const char self[] = "/tests/fd_table";
const char dir[] = "/tmp-fdt";

struct rlimit {
	unsigned long cur, max;
};

long fcntl_(long fd, int cmd, long arg = 0) { return sys(__NR_fcntl64, fd, cmd, arg); }
long getfd(long fd) { return fcntl_(fd, F_GETFD); }

long set_nofile(unsigned long n)
{
	struct rlimit r = { n, n };

	return sys(__NR_setrlimit, RLIMIT_NOFILE, &r);
}

long nofile(void)
{
	struct rlimit r = {};
	long err = sys(__NR_ugetrlimit, RLIMIT_NOFILE, &r);

	return err ? err : (long)r.cur;
}

// Runs this program again as "--child mode fds..." and returns its exit status.
int exec_child(const char *mode, const long *fds, int n)
{
	char text[32][12];
	char *argv[36] = { (char *)self, (char *)"--child", (char *)mode };
	int argc = 3;

	for (int i = 0; i < n && i < 32; i++) {
		snprintf(text[i], sizeof(text[i]), "%ld", fds[i]);
		argv[argc++] = text[i];
	}
	argv[argc] = nullptr;
	pid_t pid = fork();
	if (pid == 0) {
		execve(self, argv, nullptr);
		_exit(120);
	}
	return wait_status(pid);
}

long number(const char *s)
{
	long v = 0;

	while (*s >= '0' && *s <= '9')
		v = v * 10 + (*s++ - '0');
	return v;
}

// Exits 0 when every descriptor named is closed ("closed") or open ("open"), else with 1 + the
// index of the first that is not.
int child_main(int argc, char **argv)
{
	bool want_open = !strcmp(argv[2], "open");

	for (int i = 3; i < argc; i++) {
		long r = getfd(number(argv[i]));
		if (want_open ? r < 0 : r != -EBADF)
			return i - 2;
	}
	return 0;
}

} // namespace

// Every call that makes a descriptor and takes a close-on-exec flag: the bit reads back through
// F_GETFD, the descriptor goes at exec, and the same call without the flag leaves it clear.
UTEST(close_on_exec_from_every_creating_call)
{
	UASSERT(mount_scratch(dir));
	put_file("/tmp-fdt/f", "x");

	struct make {
		const char *what;
		long (*call)(int cloexec);
	};
	static const make makers[] = {
		{ "open existing", [](int c) { return sys(__NR_open, "/tmp-fdt/f", O_RDONLY | c); } },
		{ "open creating",
		  [](int c) { return sys(__NR_open, "/tmp-fdt/n", O_RDWR | O_CREAT | c, 0600); } },
		{ "openat", [](int c) { return sys(__NR_openat, AT_FDCWD, "/tmp-fdt/f", O_RDONLY | c); } },
		{ "openat relative",
		  [](int c) {
			  long d = sys(__NR_open, "/tmp-fdt", O_RDONLY);
			  long fd = sys(__NR_openat, d, "f", O_RDONLY | c);
			  close((int)d);
			  return fd;
		  } },
		{ "pipe2 read end",
		  [](int c) {
			  int p[2];
			  long err = sys(__NR_pipe2, p, c);
			  if (err)
				  return err;
			  close(p[1]);
			  return (long)p[0];
		  } },
		{ "pipe2 write end",
		  [](int c) {
			  int p[2];
			  long err = sys(__NR_pipe2, p, c);
			  if (err)
				  return err;
			  close(p[0]);
			  return (long)p[1];
		  } },
		{ "epoll_create1", [](int c) { return sys(NR_epoll_create1, c); } },
		{ "eventfd2", [](int c) { return sys(NR_eventfd2, 0, c); } },
		{ "signalfd4",
		  [](int c) {
			  unsigned long mask[2] = { 1ul << 9, 0 }; // SIGUSR1
			  return sys(NR_signalfd4, -1, mask, 8, c);
		  } },
		{ "timerfd_create", [](int c) { return sys(NR_timerfd_create, 1, c); } },
		{ "inotify_init1", [](int c) { return sys(NR_inotify_init1, c); } },
		{ "memfd_create", [](int c) { return sys(NR_memfd_create, "m", c ? 1 : 0); } },
		{ "fanotify_init", [](int c) { return sys(NR_fanotify_init, c ? 1 : 0, O_RDONLY); } },
		{ "dup3", [](int c) { return sys(NR_dup3, 0, c ? 60 : 61, c); } },
		{ "F_DUPFD_CLOEXEC",
		  [](int c) { return fcntl_(0, c ? F_DUPFD_CLOEXEC : F_DUPFD, 70); } },
	};
	long with[sizeof(makers) / sizeof(makers[0])], without[sizeof(makers) / sizeof(makers[0])];
	int n = 0;

	for (const make &m : makers) {
		long a = m.call(O_CLOEXEC), b = m.call(0);
		if (a < 0 || b < 0) {
			utest_fail(t, __FILE__, __LINE__, "%s: %ld / %ld", m.what, a, b);
			continue;
		}
		if (getfd(a) != FD_CLOEXEC || getfd(b) != 0)
			utest_fail(t, __FILE__, __LINE__, "%s: F_GETFD %ld with the flag, %ld without",
				   m.what, getfd(a), getfd(b));
		// The flag is the descriptor's, not the open file's.
		if (fcntl_(a, F_GETFL) & O_CLOEXEC)
			utest_fail(t, __FILE__, __LINE__, "%s: F_GETFL shows O_CLOEXEC", m.what);
		with[n] = a;
		without[n] = b;
		n++;
	}
	UEXPECT_EQ(exec_child("closed", with, n), 0);
	UEXPECT_EQ(exec_child("open", without, n), 0);
	for (int i = 0; i < n; i++) {
		close((int)with[i]);
		close((int)without[i]);
	}
	unmount_scratch(dir, true);
}

// Raised limits: thousands of descriptors past the first 1024, and numbers beyond it for dup2.
UTEST(table_grows_with_the_limit)
{
	int r = in_child([] {
		int p[2];
		long last = -1;

		// As "ulimit -n 4096": 1,500 pipes, 3,000 descriptors.
		if (set_nofile(4096) || nofile() != 4096)
			return 1;
		for (int i = 0; i < 1500; i++) {
			if (sys(__NR_pipe, p))
				return 2;
			last = p[1];
		}
		if (last < 3000)
			return 3;
		// At 4200 the table fills to the last number, and then refuses.
		if (set_nofile(4200) || nofile() != 4200)
			return 4;
		long err;
		while ((err = sys(__NR_pipe, p)) == 0)
			last = p[1];
		if (err != -EMFILE || last < 4198)
			return 5;
		for (long fd = 3; fd <= last; fd++)
			close((int)fd);
		if (sys(__NR_dup2, 1, 1100) != 1100 || getfd(1100) != 0)
			return 6;
		if (sys(__NR_dup2, 1, 4199) != 4199 || sys(__NR_dup2, 1, 4200) != -EBADF)
			return 7;
		if (fcntl_(1, F_DUPFD, 4199) != -EMFILE || fcntl_(1, F_DUPFD, 4200) != -EINVAL)
			return 8;
		// A child gets a copy of the grown table.
		pid_t pid = fork();
		if (pid == 0)
			_exit(getfd(4199) == 0 && getfd(1100) == 0 ? 0 : 1);
		if (wait_status(pid))
			return 9;
		return 0;
	});
	UEXPECT_EQ(r, 0);
}

// Every new descriptor takes the lowest free number at or above the call's minimum: after
// closes below the last one handed out, above a number dup2 filled, and for F_DUPFD's minimum
// above and below the lowest hole.
UTEST(lowest_free_number)
{
	enum op { DUP, CLOSE, DUPFD, DUP2 };
	struct step {
		op what;
		long arg;
		long want;
	};
	static const step steps[] = {
		{ DUP, 0, 3 },	    { DUP, 0, 4 },	{ DUP, 0, 5 },	    { DUP, 0, 6 },
		{ CLOSE, 4, 0 },    { CLOSE, 4, -EBADF },	// closed already
		{ CLOSE, 1 << 20, -EBADF },			// past the table
		{ DUP, 0, 4 },	    // the hole just made
		{ CLOSE, 3, 0 },    { CLOSE, 5, 0 },	{ DUP, 0, 3 },	    { DUP, 0, 5 },
		{ DUP, 0, 7 },	    // past 6, still open
		{ DUPFD, 4, 8 },    { DUPFD, 20, 20 },	{ DUP, 0, 9 },	    // 20 left no mark below
		{ DUPFD, 20, 21 },  { DUP2, 10, 10 },	{ DUP, 0, 11 },	    // past what dup2 filled
		{ CLOSE, 9, 0 },    { DUPFD, 12, 12 },	{ DUP, 0, 9 },	    { DUP, 0, 13 },
	};
	int r = in_child([] {
		for (int fd = 3; fd < 64; fd++)
			close(fd);
		for (unsigned i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
			const step &s = steps[i];
			long got = s.what == DUP	 ? sys(__NR_dup, 1)
				   : s.what == CLOSE ? sys(__NR_close, s.arg)
				   : s.what == DUPFD ? fcntl_(1, F_DUPFD, s.arg)
						     : sys(__NR_dup2, 1, s.arg);
			if (got != s.want)
				return (int)i + 1;
		}
		return 0;
	});
	// The number of the first step that went wrong.
	UEXPECT_EQ(r, 0);
}

// fs.nr_open bounds every table, whatever the process's limit.
UTEST(nr_open_is_the_ceiling)
{
	UASSERT(mount_proc());
	int r = in_child([] {
		char old[24] = {};
		if (read_file("/proc/sys/fs/nr_open", old, sizeof(old) - 1) <= 0)
			return 1;
		if (set_nofile(2000))
			return 2;
		if (write_file("/proc/sys/fs/nr_open", "1000\n") < 0)
			return 3;
		int step = 0;
		if (sys(__NR_dup2, 1, 999) != 999)
			step = 4;
		// Growth for 999 gave 1024 entries: numbers up to 1023 need no more.
		else if (sys(__NR_dup2, 1, 1023) != 1023)
			step = 5;
		else if (sys(__NR_dup2, 1, 1500) != -EBADF)
			step = 6;
		else if (set_nofile(1001) != -EPERM)
			step = 7;
		else if (write_file("/proc/sys/fs/nr_open", "31\n") != -EINVAL)
			step = 8;
		write_file("/proc/sys/fs/nr_open", old);
		return step;
	});
	UEXPECT_EQ(r, 0);
}

int main(int argc, char **argv, char **)
{
	if (argc >= 3 && !strcmp(argv[1], "--child"))
		return child_main(argc, argv);
	return utest_main(argc, argv);
}
