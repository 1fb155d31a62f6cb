// Event polling as a program sees it: creation and control with their refusals, level, edge and
// one-shot reports over pipes, eventfd and timerfd, hang-up, nested instances with the loop,
// depth and wake-up path limits, close and dup of watched files, the descriptor-information
// lines, partial transfers on a fault, the signal mask of epoll_pwait, and wake-ups from another
// process (on another CPU when there is one).
#include "utest.h"
#include "files.h"

#define EPERM 1
#define ENOENT 2
#define EINTR 4
#define EBADF 9
#define EFAULT 14
#define EEXIST 17
#define EINVAL 22
#define ELOOP 40
#define ENOSPC 28
#define O_WRONLY 1
#define O_RDONLY 0
#define O_NONBLOCK 0x800
#define O_CLOEXEC 0x80000
#define F_GETFD 1
#define SIGUSR1 10
#define SIG_BLOCK 0
#define SIG_SETMASK 2

enum : long {
	NR_epoll_create = 254, NR_epoll_ctl = 255, NR_epoll_wait = 256, NR_epoll_pwait = 319,
	NR_epoll_create1 = 329, NR_eventfd2 = 328, NR_timerfd_create = 322,
	NR_timerfd_settime = 325,
};

enum : unsigned {
	EPOLLIN = 0x1, EPOLLOUT = 0x4, EPOLLERR = 0x8, EPOLLHUP = 0x10,
	EPOLLWAKEUP = 1u << 29, EPOLLONESHOT = 1u << 30, EPOLLET = 1u << 31,
};
enum { EPOLL_CTL_ADD = 1, EPOLL_CTL_DEL = 2, EPOLL_CTL_MOD = 3 };

struct epoll_event {
	uint32_t events;
	uint64_t data;
} __attribute__((packed));
static_assert(sizeof(struct epoll_event) == 12);

static int epoll_create1(int flags) { return (int)sys(NR_epoll_create1, flags); }
static int epoll_ctl(int ep, int op, int fd, uint32_t events, uint64_t data = 0)
{
	struct epoll_event ev = { events, data };
	return (int)sys(NR_epoll_ctl, ep, op, fd, &ev);
}
static int epoll_wait(int ep, struct epoll_event *evs, int max, int timeout)
{
	return (int)sys(NR_epoll_wait, ep, evs, max, timeout);
}
static int pipe2(int fds[2], int flags) { return (int)sys(__NR_pipe2, fds, flags); }
static int eventfd2(unsigned v, int flags) { return (int)sys(NR_eventfd2, v, flags); }
static void write_u64(int fd, uint64_t v) { (void)write(fd, &v, 8); }

// /proc, mounted when missing, with the descriptor-information files this program reads.
static bool mount_proc_fdinfo(void)
{
	if (!mount_proc())
		return false;
	long fd = sys(__NR_open, "/proc/self/fdinfo", O_RDONLY, 0);
	if (fd < 0)
		return false;
	close((int)fd);
	return true;
}

// The descriptor-information file of fd, or an empty string.
static void fdinfo(int fd, char *buf, size_t size)
{
	char path[48];
	long n, got = 0;

	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
	buf[0] = 0;
	long f = sys(__NR_open, path, O_RDONLY, 0);
	if (f < 0)
		return;
	while (got < (long)size - 1 && (n = read((int)f, buf + got, size - 1 - (size_t)got)) > 0)
		got += n;
	buf[got > 0 ? got : 0] = 0;
	close((int)f);
}

UTEST(create_flags_and_size)
{
	UEXPECT_EQ(sys(NR_epoll_create, 0), -EINVAL);
	UEXPECT_EQ(sys(NR_epoll_create, -1), -EINVAL);
	UEXPECT_EQ(epoll_create1(O_NONBLOCK), -EINVAL);
	UEXPECT_EQ(epoll_create1(1), -EINVAL);

	int a = (int)sys(NR_epoll_create, 1);
	int b = epoll_create1(O_CLOEXEC);
	UASSERT(a >= 0 && b >= 0);
	UEXPECT_EQ(sys(__NR_fcntl, a, F_GETFD), 0);
	UEXPECT_EQ(sys(__NR_fcntl, b, F_GETFD), 1);
	char link[64], path[32];
	UASSERT(mount_proc_fdinfo());
	snprintf(path, sizeof(path), "/proc/self/fd/%d", b);
	long n = sys(__NR_readlink, path, link, sizeof(link) - 1);
	UASSERT(n > 0);
	link[n] = 0;
	UEXPECT(!strcmp(link, "anon_inode:[eventpoll]"));
	close(a);
	close(b);
}

UTEST(ctl_refusals)
{
	int ep = epoll_create1(0), other = epoll_create1(0), p[2];
	UASSERT(ep >= 0 && other >= 0 && pipe2(p, 0) == 0);
	long file = sys(__NR_open, "/init", O_RDONLY, 0);
	UASSERT(file >= 0);

	struct {
		const char *what;
		int epfd, op, fd;
		bool null_event;
		int err;
	} cases[] = {
		{ "epfd not open", 999, EPOLL_CTL_ADD, p[0], false, -EBADF },
		{ "fd not open", ep, EPOLL_CTL_ADD, 999, false, -EBADF },
		{ "epfd not an instance", p[1], EPOLL_CTL_ADD, p[0], false, -EINVAL },
		{ "instance watching itself", ep, EPOLL_CTL_ADD, ep, false, -EINVAL },
		{ "target without poll", ep, EPOLL_CTL_ADD, (int)file, false, -EPERM },
		{ "event not readable", ep, EPOLL_CTL_ADD, p[0], true, -EFAULT },
		{ "unknown operation", ep, 4, p[0], false, -EINVAL },
		{ "delete of a missing item", ep, EPOLL_CTL_DEL, p[0], false, -ENOENT },
		{ "modify of a missing item", ep, EPOLL_CTL_MOD, p[0], false, -ENOENT },
	};
	for (auto &c : cases) {
		struct epoll_event ev = { EPOLLIN, 0 };
		long r = sys(NR_epoll_ctl, c.epfd, c.op, c.fd, c.null_event ? nullptr : &ev);
		if (r != c.err)
			utest_fail(t, __FILE__, __LINE__, "%s: %ld, not %d", c.what, r, c.err);
	}
	// A deletion needs no event at all.
	UEXPECT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], EPOLLIN), 0);
	UEXPECT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], EPOLLIN), -EEXIST);
	UEXPECT_EQ(sys(NR_epoll_ctl, ep, EPOLL_CTL_DEL, p[0], nullptr), 0);
	UEXPECT_EQ(sys(NR_epoll_ctl, ep, EPOLL_CTL_DEL, p[0], nullptr), -ENOENT);
	close((int)file);
	close(p[0]);
	close(p[1]);
	close(ep);
	close(other);
}

UTEST(wait_refusals)
{
	int ep = epoll_create1(0), p[2];
	struct epoll_event ev[2];
	UASSERT(ep >= 0 && pipe2(p, 0) == 0);

	struct {
		const char *what;
		int epfd;
		void *events;
		int max;
		int err;
	} cases[] = {
		{ "no room", ep, ev, 0, -EINVAL },
		{ "negative room", ep, ev, -1, -EINVAL },
		{ "room past 2 GiB", ep, ev, 178956971, -EINVAL },
		{ "kernel record area", ep, (void *)0xc0000000, 1, -EFAULT },
		{ "epfd not open", 999, ev, 1, -EBADF },
		{ "epfd not an instance", p[0], ev, 1, -EINVAL },
	};
	for (auto &c : cases) {
		long r = sys(NR_epoll_wait, c.epfd, c.events, c.max, 0);
		if (r != c.err)
			utest_fail(t, __FILE__, __LINE__, "%s: %ld, not %d", c.what, r, c.err);
	}
	// Timeout 0 returns at once; a short timeout expires with nothing.
	UEXPECT_EQ(epoll_wait(ep, ev, 2, 0), 0);
	UEXPECT_EQ(epoll_wait(ep, ev, 2, 20), 0);
	close(p[0]);
	close(p[1]);
	close(ep);
}

// Level-triggered items report until drained; edge-triggered ones once per new event.
UTEST(level_and_edge_triggered)
{
	int ep = epoll_create1(0), lt[2], et[2];
	struct epoll_event ev[4];
	char buf[8];
	UASSERT(ep >= 0 && pipe2(lt, O_NONBLOCK) == 0 && pipe2(et, O_NONBLOCK) == 0);
	UASSERT(epoll_ctl(ep, EPOLL_CTL_ADD, lt[0], EPOLLIN, 1) == 0);
	UASSERT(epoll_ctl(ep, EPOLL_CTL_ADD, et[0], EPOLLIN | EPOLLET, 2) == 0);

	UEXPECT_EQ(write(lt[1], "ab", 2), 2);
	UEXPECT_EQ(write(et[1], "ab", 2), 2);
	for (int round = 0; round < 3; round++) {
		int n = epoll_wait(ep, ev, 4, 0);
		int want = round == 0 ? 2 : 1;
		if (n != want) {
			utest_fail(t, __FILE__, __LINE__, "round %d: %d events, not %d", round, n, want);
			continue;
		}
		bool saw_lt = false;
		for (int i = 0; i < n; i++) {
			UEXPECT_EQ(ev[i].events, EPOLLIN);
			saw_lt |= ev[i].data == 1;
		}
		UEXPECT(saw_lt);
	}
	// A new write is a new edge.
	UEXPECT_EQ(write(et[1], "c", 1), 1);
	UEXPECT_EQ(epoll_wait(ep, ev, 4, 0), 2);
	// Drained, the level-triggered item stops.
	UEXPECT_EQ(read(lt[0], buf, sizeof(buf)), 2);
	UEXPECT_EQ(epoll_wait(ep, ev, 4, 0), 0);
	close(lt[0]);
	close(lt[1]);
	close(et[0]);
	close(et[1]);
	close(ep);
}

UTEST(one_shot_until_modified)
{
	int ep = epoll_create1(0), efd = eventfd2(1, 0);
	struct epoll_event ev[2];
	char info[256], line[80];
	UASSERT(ep >= 0 && efd >= 0 && mount_proc_fdinfo());
	UASSERT(epoll_ctl(ep, EPOLL_CTL_ADD, efd, EPOLLIN | EPOLLONESHOT, 7) == 0);
	UEXPECT_EQ(epoll_wait(ep, ev, 2, 0), 1);
	UEXPECT_EQ(ev[0].data, 7);
	UEXPECT_EQ(epoll_wait(ep, ev, 2, 0), 0);
	write_u64(efd, 1);
	UEXPECT_EQ(epoll_wait(ep, ev, 2, 0), 0);
	// Fired: only the private bit is left.
	fdinfo(ep, info, sizeof(info));
	snprintf(line, sizeof(line), "tfd: %8d events: %8x data: %16llx\n", efd, EPOLLONESHOT, 7ULL);
	UEXPECT(strstr(info, line));

	UEXPECT_EQ(epoll_ctl(ep, EPOLL_CTL_MOD, efd, EPOLLIN | EPOLLONESHOT, 8), 0);
	fdinfo(ep, info, sizeof(info));
	snprintf(line, sizeof(line), "tfd: %8d events: %8x data: %16llx\n", efd,
		 EPOLLIN | EPOLLONESHOT | EPOLLERR | EPOLLHUP, 8ULL);
	UEXPECT(strstr(info, line));
	UEXPECT_EQ(epoll_wait(ep, ev, 2, 0), 1);
	UEXPECT_EQ(ev[0].data, 8);
	UEXPECT_EQ(epoll_wait(ep, ev, 2, 0), 0);
	close(efd);
	close(ep);
}

// Error and hang-up are reported even when not asked for.
UTEST(hang_up_always_reported)
{
	int ep = epoll_create1(0), p[2], q[2];
	struct epoll_event ev[2];
	UASSERT(ep >= 0 && pipe2(p, 0) == 0 && pipe2(q, 0) == 0);
	UASSERT(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], 0, 1) == 0);
	UASSERT(epoll_ctl(ep, EPOLL_CTL_ADD, q[1], EPOLLOUT, 2) == 0);
	UEXPECT_EQ(epoll_wait(ep, ev, 2, 0), 1);
	UEXPECT_EQ(ev[0].data, 2);
	close(p[1]);
	close(q[0]);
	UEXPECT_EQ(epoll_wait(ep, ev, 2, 0), 2);
	for (int i = 0; i < 2; i++)
		UEXPECT_EQ(ev[i].events, ev[i].data == 1 ? EPOLLHUP : (EPOLLOUT | EPOLLERR));
	close(p[0]);
	close(q[1]);
	close(ep);
}

UTEST(fdinfo_lines_in_tree_order)
{
	int ep = epoll_create1(0), p[2];
	char info[512], line[80];
	UASSERT(ep >= 0 && pipe2(p, 0) == 0 && mount_proc_fdinfo());
	int d = (int)sys(__NR_dup, p[0]);
	UASSERT(d > p[0]);
	// The same file under two numbers: two items, the lower number first.
	UASSERT(epoll_ctl(ep, EPOLL_CTL_ADD, d, EPOLLIN | EPOLLET, 0x123456789abcULL) == 0);
	UASSERT(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], EPOLLIN, 0xffffffffffffffffULL) == 0);
	fdinfo(ep, info, sizeof(info));
	char want[200];
	snprintf(want, sizeof(want), "tfd: %8d events: %8x data: %16llx\n", p[0], 0x19u,
		 0xffffffffffffffffULL);
	snprintf(line, sizeof(line), "tfd: %8d events: %8x data: %16llx\n", d, 0x80000019u,
		 0x123456789abcULL);
	strcpy(want + strlen(want), line);
	UEXPECT(strstr(info, want));
	close(d);
	close(p[0]);
	close(p[1]);
	close(ep);
}

// Closing the last descriptor of a file ends its item; a dup keeps it, reported under the
// number it was added with.
UTEST(close_and_dup_of_watched_file)
{
	int ep = epoll_create1(0), p[2], q[2];
	struct epoll_event ev[2];
	char info[256];
	UASSERT(ep >= 0 && pipe2(p, 0) == 0 && pipe2(q, 0) == 0 && mount_proc_fdinfo());
	UASSERT(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], EPOLLIN, 100) == 0);
	UASSERT(epoll_ctl(ep, EPOLL_CTL_ADD, q[0], EPOLLIN, 200) == 0);
	int kept = (int)sys(__NR_dup, q[0]);
	UASSERT(kept >= 0);
	int qnum = q[0];
	close(p[0]);
	close(q[0]);
	UEXPECT_EQ(write(q[1], "x", 1), 1);
	UEXPECT_EQ(epoll_wait(ep, ev, 2, 0), 1);
	UEXPECT_EQ(ev[0].data, 200);
	fdinfo(ep, info, sizeof(info));
	char line[80];
	snprintf(line, sizeof(line), "tfd: %8d events:", qnum);
	UEXPECT(strstr(info, line));
	// Only one item is left.
	int lines = 0;
	for (const char *s = info; *s; s++)
		lines += !strncmp(s, "tfd:", 4);
	UEXPECT_EQ(lines, 1);
	close(kept);
	close(p[1]);
	close(q[1]);
	close(ep);
}

// A fault in the middle of the record area keeps the records written before it; the item that
// could not be written is reported next time. The second record lies wholly past the mapped
// page, or straddles its end with its first word or its first two in it.
UTEST(fault_mid_transfer)
{
	char *page = (char *)mmap_shared_anon(8192);
	UASSERT((long)page > 0 || (long)page < -4096);
	UASSERT(sys(__NR_munmap, page + 4096, 4096) == 0);
	static constexpr size_t IN_PAGE[] = { 0, 4, 8 };
	for (size_t in_page : IN_PAGE) {
		int ep = epoll_create1(0), a = eventfd2(1, 0), b = eventfd2(1, 0);
		UASSERT(ep >= 0 && a >= 0 && b >= 0);
		UASSERT(epoll_ctl(ep, EPOLL_CTL_ADD, a, EPOLLIN | EPOLLET, 1) == 0);
		UASSERT(epoll_ctl(ep, EPOLL_CTL_ADD, b, EPOLLIN | EPOLLET, 2) == 0);
		auto *ev = (struct epoll_event *)(page + 4096 - sizeof(struct epoll_event) - in_page);
		UEXPECT_EQ(epoll_wait(ep, ev, 2, 0), 1);
		UEXPECT_EQ(ev[0].events, (uint32_t)EPOLLIN);
		uint64_t first = ev[0].data;
		UEXPECT(first == 1 || first == 2);
		struct epoll_event again[2];
		UEXPECT_EQ(epoll_wait(ep, again, 2, 0), 1);
		UEXPECT_EQ(again[0].data, 3 - first);
		// Nothing writable at all is a fault.
		write_u64(a, 1);
		UEXPECT_EQ(epoll_wait(ep, (struct epoll_event *)(page + 4096), 1, 0), -EFAULT);
		close(a);
		close(b);
		close(ep);
	}
	sys(__NR_munmap, page, 4096);
}

// Instances nest: the outer one reports the inner one readable.
UTEST(nested_instances_and_poll)
{
	int inner = epoll_create1(0), outer = epoll_create1(0), p[2];
	struct epoll_event ev[2];
	UASSERT(inner >= 0 && outer >= 0 && pipe2(p, 0) == 0);
	UASSERT(epoll_ctl(inner, EPOLL_CTL_ADD, p[0], EPOLLIN, 1) == 0);
	UASSERT(epoll_ctl(outer, EPOLL_CTL_ADD, inner, EPOLLIN, 2) == 0);
	UEXPECT_EQ(epoll_wait(outer, ev, 2, 0), 0);
	struct pollfd_ {
		int fd;
		short events, revents;
	} pfd = { inner, 1, 0 };
	UEXPECT_EQ(sys(__NR_poll, &pfd, 1, 0), 0);

	UEXPECT_EQ(write(p[1], "x", 1), 1);
	UEXPECT_EQ(epoll_wait(outer, ev, 2, 1000), 1);
	UEXPECT_EQ(ev[0].data, 2);
	UEXPECT_EQ(ev[0].events, EPOLLIN);
	UEXPECT_EQ(sys(__NR_poll, &pfd, 1, 0), 1);
	UEXPECT_EQ(pfd.revents, 1);
	close(p[0]);
	close(p[1]);
	close(outer);
	close(inner);
}

UTEST(loops_refused)
{
	int a = epoll_create1(0), b = epoll_create1(0), c = epoll_create1(0);
	UASSERT(a >= 0 && b >= 0 && c >= 0);
	UEXPECT_EQ(epoll_ctl(a, EPOLL_CTL_ADD, b, EPOLLIN), 0);
	UEXPECT_EQ(epoll_ctl(b, EPOLL_CTL_ADD, a, EPOLLIN), -ELOOP);
	UEXPECT_EQ(epoll_ctl(b, EPOLL_CTL_ADD, c, EPOLLIN), 0);
	UEXPECT_EQ(epoll_ctl(c, EPOLL_CTL_ADD, a, EPOLLIN), -ELOOP);
	close(a);
	close(b);
	close(c);
}

// E watching T, T watching T2, ... : five levels below E are allowed, six are not.
UTEST(nesting_depth_limit)
{
	for (int depth = 5; depth <= 6; depth++) {
		int e = epoll_create1(0), chain[6];
		for (int i = 0; i < depth; i++)
			chain[i] = epoll_create1(0);
		for (int i = depth - 2; i >= 0; i--)
			UEXPECT_EQ(epoll_ctl(chain[i], EPOLL_CTL_ADD, chain[i + 1], EPOLLIN), 0);
		UEXPECT_EQ(epoll_ctl(e, EPOLL_CTL_ADD, chain[0], EPOLLIN), depth == 5 ? 0 : -ELOOP);
		for (int i = 0; i < depth; i++)
			close(chain[i]);
		close(e);
	}
}

// 500 paths of the shape file, instance, unwatched instance are allowed from one file.
UTEST(wake_up_path_limit)
{
	static int outer[501];
	int inner = epoll_create1(0), p[2];
	char info[128];
	UASSERT(inner >= 0 && pipe2(p, 0) == 0 && mount_proc_fdinfo());
	UASSERT(epoll_ctl(inner, EPOLL_CTL_ADD, p[0], EPOLLIN) == 0);
	int ok = 0;
	for (int i = 0; i < 501; i++) {
		outer[i] = epoll_create1(0);
		UASSERT(outer[i] >= 0);
		long r = epoll_ctl(outer[i], EPOLL_CTL_ADD, inner, EPOLLIN);
		if (i < 500 && r == 0)
			ok++;
		if (i == 500)
			UEXPECT_EQ(r, -EINVAL);
	}
	UEXPECT_EQ(ok, 500);
	fdinfo(outer[500], info, sizeof(info));
	UEXPECT(!strstr(info, "tfd:"));
	UEXPECT_EQ(sys(NR_epoll_ctl, outer[500], EPOLL_CTL_DEL, inner, nullptr), -ENOENT);
	// Another path frees a place.
	close(outer[0]);
	UEXPECT_EQ(epoll_ctl(outer[500], EPOLL_CTL_ADD, inner, EPOLLIN), 0);
	for (int i = 1; i < 501; i++)
		close(outer[i]);
	close(inner);
	close(p[0]);
	close(p[1]);
}

UTEST(wakeup_flag_needs_capability)
{
	int ep = epoll_create1(0), efd = eventfd2(0, 0);
	char info[256], line[80];
	UASSERT(ep >= 0 && efd >= 0 && mount_proc_fdinfo());
	// Root keeps the flag.
	UASSERT(epoll_ctl(ep, EPOLL_CTL_ADD, efd, EPOLLIN | EPOLLWAKEUP, 1) == 0);
	fdinfo(ep, info, sizeof(info));
	snprintf(line, sizeof(line), "events: %8x", EPOLLIN | EPOLLWAKEUP | EPOLLERR | EPOLLHUP);
	UEXPECT(strstr(info, line));
	UASSERT(sys(NR_epoll_ctl, ep, EPOLL_CTL_DEL, efd, nullptr) == 0);

	// Without the capability the flag is dropped silently; the instance is shared with the child.
	pid_t pid = fork();
	if (pid == 0) {
		if (sys(__NR_setresuid32, 1000, 1000, 1000))
			_exit(2);
		_exit(epoll_ctl(ep, EPOLL_CTL_ADD, efd, EPOLLIN | EPOLLWAKEUP, 1) ? 3 : 0);
	}
	int status;
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT_EQ(status, 0);
	fdinfo(ep, info, sizeof(info));
	snprintf(line, sizeof(line), "events: %8x", EPOLLIN | EPOLLERR | EPOLLHUP);
	UEXPECT(strstr(info, line));
	close(efd);
	close(ep);
}

// The per-user watch limit is the sysctl's value, read and changed through /proc/sys.
UTEST(watch_limit_sysctl)
{
	const char *path = "/proc/sys/fs/epoll/max_user_watches";
	char saved[32] = {};
	UASSERT(mount_proc_fdinfo());
	long fd = sys(__NR_open, path, O_RDONLY, 0);
	UASSERT(fd >= 0);
	long n = read((int)fd, saved, sizeof(saved) - 1);
	close((int)fd);
	UASSERT(n > 1 && saved[0] >= '1' && saved[0] <= '9');

	int ep = epoll_create1(0), efd = eventfd2(0, 0);
	UASSERT(ep >= 0 && efd >= 0);
	UEXPECT_EQ(write_file(path, "0\n"), 2);
	UEXPECT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, efd, EPOLLIN), -ENOSPC);
	UEXPECT_EQ(write_file(path, saved), n);
	UEXPECT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, efd, EPOLLIN), 0);
	close(efd);
	close(ep);
}

static volatile int usr1_seen;
static void on_usr1(int) { usr1_seen = usr1_seen + 1; }

UTEST(pwait_signal_mask)
{
	int ep = epoll_create1(0);
	struct epoll_event ev[1];
	ksigset_t block = {}, none = {}, now;
	UASSERT(ep >= 0);
	ksigaddset(&block, SIGUSR1);
	UASSERT(rt_sigaction(SIGUSR1, on_usr1, 0) == 0);
	UASSERT(rt_sigprocmask(SIG_BLOCK, &block, nullptr) == 0);

	UEXPECT_EQ(sys(NR_epoll_pwait, ep, ev, 1, 0, &none, 4), -EINVAL);
	UEXPECT_EQ(sys(NR_epoll_pwait, ep, ev, 1, 0, (void *)8, 8), -EFAULT);
	// Pending but blocked: the call's mask lets it through and the wait is interrupted.
	usr1_seen = 0;
	UASSERT(kill(getpid(), SIGUSR1) == 0);
	UEXPECT_EQ(sys(NR_epoll_pwait, ep, ev, 1, 1000, &none, 8), -EINTR);
	UEXPECT_EQ(usr1_seen, 1);
	// The caller's mask is back after delivery.
	UASSERT(rt_sigprocmask(SIG_BLOCK, nullptr, &now) == 0);
	UEXPECT(ksigismember(&now, SIGUSR1));
	// Without a mask the blocked signal stays pending and the wait times out.
	UASSERT(kill(getpid(), SIGUSR1) == 0);
	UEXPECT_EQ(sys(NR_epoll_pwait, ep, ev, 1, 10, nullptr, 8), 0);
	UEXPECT_EQ(usr1_seen, 1);
	UEXPECT_EQ(rt_sigprocmask(SIG_SETMASK, &none, nullptr), 0);
	UEXPECT_EQ(usr1_seen, 2);
	close(ep);
}

UTEST(timerfd_wakes_waiter)
{
	int ep = epoll_create1(0), tfd = (int)sys(NR_timerfd_create, 1 /* monotonic */, 0);
	struct epoll_event ev[1];
	UASSERT(ep >= 0 && tfd >= 0);
	UASSERT(epoll_ctl(ep, EPOLL_CTL_ADD, tfd, EPOLLIN, 5) == 0);
	struct ktimespec its[2] = { { 0, 0 }, { 0, 20 * 1000 * 1000 } };
	UASSERT(sys(NR_timerfd_settime, tfd, 0, its, nullptr) == 0);
	UEXPECT_EQ(epoll_wait(ep, ev, 1, -1), 1);
	UEXPECT_EQ(ev[0].data, 5);
	close(tfd);
	close(ep);
}

// A producer in another process (on another CPU when there is one) wakes a waiter blocked without
// a time-out; a lost wake-up hangs the test.
UTEST(cross_process_producer)
{
	int ep = epoll_create1(0), efd = eventfd2(0, O_NONBLOCK), ack[2];
	struct epoll_event ev[1];
	const int rounds = 300;
	UASSERT(ep >= 0 && efd >= 0 && pipe2(ack, 0) == 0);
	UASSERT(epoll_ctl(ep, EPOLL_CTL_ADD, efd, EPOLLIN | EPOLLET, 9) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		char c;
		for (int i = 0; i < rounds; i++) {
			for (int spin = 0; spin < (i % 7) * 50; spin++)
				sched_yield();
			write_u64(efd, 1);
			if (read(ack[0], &c, 1) != 1)
				_exit(1);
		}
		_exit(0);
	}
	int got = 0;
	for (int i = 0; i < rounds; i++) {
		uint64_t v;
		if (epoll_wait(ep, ev, 1, -1) != 1 || ev[0].data != 9)
			break;
		if (read(efd, &v, 8) != 8 || v != 1)
			break;
		got++;
		(void)write(ack[1], "k", 1);
	}
	UEXPECT_EQ(got, rounds);
	int status;
	close(ack[1]);
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(ack[0]);
	close(efd);
	close(ep);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
