// Signal descriptors as a program sees them: creation and mask changes with their refusals,
// records for each class of signal, reads of several records, poll and epoll readiness, the
// descriptor read in another process, a blocked reader woken by a mask change, and the
// descriptor-information line.
#include "utest.h"

#define EAGAIN 11
#define EBADF 9
#define EINVAL 22
#define O_RDONLY 0
#define O_NONBLOCK 0x800
#define O_CLOEXEC 0x80000
#define SIGKILL 9
#define SIGUSR1 10
#define SIGUSR2 12
#define SIGCHLD 17
#define SIGSTOP 19
#define SIGRTMIN 32
#define SIG_BLOCK 0
#define SIG_SETMASK 2
#define SI_USER 0
#define SI_QUEUE (-1)
#define CLD_EXITED 1
#define F_GETFL 3

enum : long {
	NR_signalfd = 321, NR_signalfd4 = 327, NR_epoll_create1 = 329, NR_epoll_ctl = 255,
	NR_epoll_wait = 256, NR_clone = 120,
};

struct signalfd_siginfo {
	uint32_t ssi_signo;
	int32_t ssi_errno;
	int32_t ssi_code;
	uint32_t ssi_pid;
	uint32_t ssi_uid;
	int32_t ssi_fd;
	uint32_t ssi_tid;
	uint32_t ssi_band;
	uint32_t ssi_overrun;
	uint32_t ssi_trapno;
	int32_t ssi_status;
	int32_t ssi_int;
	uint64_t ssi_ptr;
	uint64_t ssi_utime;
	uint64_t ssi_stime;
	uint64_t ssi_addr;
	uint16_t ssi_addr_lsb;
	uint8_t pad[46];
} __attribute__((packed));
static_assert(sizeof(struct signalfd_siginfo) == 128);

static int signalfd4(int fd, const ksigset_t *mask, int flags, size_t size = 8)
{
	return (int)sys(NR_signalfd4, fd, mask, size, flags);
}

static ksigset_t set_of(int a, int b = 0)
{
	ksigset_t s = {};
	ksigaddset(&s, a);
	if (b)
		ksigaddset(&s, b);
	return s;
}

static void block(int a, int b = 0)
{
	ksigset_t s = set_of(a, b);
	rt_sigprocmask(SIG_BLOCK, &s, nullptr);
}

static void unblock_all(void)
{
	ksigset_t none = {};
	rt_sigprocmask(SIG_SETMASK, &none, nullptr);
}

UTEST(create_refusals)
{
	ksigset_t m = set_of(SIGUSR1);
	int p[2];
	UASSERT(sys(__NR_pipe2, p, 0) == 0);

	struct {
		const char *what;
		int fd;
		const void *mask;
		size_t size;
		int flags;
		int err;
	} cases[] = {
		{ "unknown flag", -1, &m, 8, 1, -EINVAL },
		{ "size 4", -1, &m, 4, 0, -EINVAL },
		{ "size 16", -1, &m, 16, 0, -EINVAL },
		{ "mask not readable", -1, (void *)16, 8, 0, -EINVAL },
		{ "descriptor not open", 999, &m, 8, 0, -EBADF },
		{ "descriptor not a signalfd", p[0], &m, 8, 0, -EINVAL },
	};
	for (auto &c : cases) {
		long r = sys(NR_signalfd4, c.fd, c.mask, c.size, c.flags);
		if (r != c.err)
			utest_fail(t, __FILE__, __LINE__, "%s: %ld, not %d", c.what, r, c.err);
	}
	int fd = signalfd4(-1, &m, O_NONBLOCK | O_CLOEXEC);
	UASSERT(fd >= 0);
	UEXPECT_EQ(sys(__NR_fcntl, fd, F_GETFL) & (O_NONBLOCK | 3), O_NONBLOCK | 2);
	// signalfd is signalfd4 without flags.
	int fd2 = (int)sys(NR_signalfd, -1, &m, 8);
	UASSERT(fd2 >= 0);
	UEXPECT_EQ(sys(__NR_fcntl, fd2, F_GETFL) & O_NONBLOCK, 0);
	// A short buffer is refused before anything is dequeued.
	char small[127];
	UEXPECT_EQ(read(fd, small, sizeof(small)), -EINVAL);
	UEXPECT_EQ(read(fd, small, 0), -EINVAL);
	struct signalfd_siginfo si;
	UEXPECT_EQ(read(fd, &si, sizeof(si)), -EAGAIN);
	close(fd);
	close(fd2);
	close(p[0]);
	close(p[1]);
}

// Two pending signals, room for three records: two records, no blocking; the signals are
// consumed.
UTEST(read_several_records)
{
	ksigset_t m = set_of(SIGUSR1, SIGUSR2), pend;
	int fd = signalfd4(-1, &m, 0);
	UASSERT(fd >= 0);
	block(SIGUSR1, SIGUSR2);
	UASSERT(kill(getpid(), SIGUSR1) == 0);
	UASSERT(kill(getpid(), SIGUSR2) == 0);
	struct signalfd_siginfo si[3];
	memset(si, 0xa5, sizeof(si));
	UEXPECT_EQ(read(fd, si, sizeof(si)), 256);
	UEXPECT_EQ(si[0].ssi_signo, SIGUSR1);
	UEXPECT_EQ(si[1].ssi_signo, SIGUSR2);
	for (int i = 0; i < 2; i++) {
		UEXPECT_EQ(si[i].ssi_code, SI_USER);
		UEXPECT_EQ(si[i].ssi_pid, getpid());
		UEXPECT_EQ(si[i].ssi_uid, 0);
		UEXPECT_EQ(si[i].ssi_int, 0);
		UEXPECT_EQ(si[i].ssi_ptr, 0);
		UEXPECT_EQ(si[i].ssi_status, 0);
	}
	UEXPECT_EQ(si[2].ssi_signo, 0xa5a5a5a5u);
	UASSERT(rt_sigpending(&pend) == 0);
	UEXPECT(!ksigismember(&pend, SIGUSR1) && !ksigismember(&pend, SIGUSR2));
	close(fd);
	unblock_all();
}

// Queued real-time signals carry pid, uid, int and pointer; a child's exit carries pid, uid,
// status and times.
UTEST(records_by_class)
{
	ksigset_t m = set_of(SIGRTMIN + 2, SIGCHLD);
	int fd = signalfd4(-1, &m, 0);
	UASSERT(fd >= 0);
	block(SIGRTMIN + 2, SIGCHLD);

	struct ksiginfo qi = {};
	qi.si_signo = SIGRTMIN + 2;
	qi.si_code = SI_QUEUE;
	int *words = (int *)&qi;
	words[3] = getpid();	// pid
	words[4] = 0;		// uid
	words[5] = -12345;	// value
	UASSERT(rt_sigqueueinfo(getpid(), SIGRTMIN + 2, &qi) == 0);
	struct signalfd_siginfo si;
	UEXPECT_EQ(read(fd, &si, sizeof(si)), 128);
	UEXPECT_EQ(si.ssi_signo, SIGRTMIN + 2);
	UEXPECT_EQ(si.ssi_code, SI_QUEUE);
	UEXPECT_EQ(si.ssi_pid, getpid());
	UEXPECT_EQ(si.ssi_int, -12345);
	// The pointer is the same word, sign-extended.
	UEXPECT_EQ(si.ssi_ptr, (uint64_t)(int64_t)-12345);

	pid_t pid = fork();
	if (pid == 0)
		_exit(42);
	UEXPECT_EQ(read(fd, &si, sizeof(si)), 128);
	UEXPECT_EQ(si.ssi_signo, SIGCHLD);
	UEXPECT_EQ(si.ssi_code, CLD_EXITED);
	UEXPECT_EQ(si.ssi_pid, pid);
	UEXPECT_EQ(si.ssi_uid, 0);
	UEXPECT_EQ(si.ssi_status, 42);
	UEXPECT(si.ssi_utime < 1000 && si.ssi_stime < 1000);
	int status;
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	close(fd);
	unblock_all();
}

// The kill and stop signals are never accepted, so a mask of them alone accepts nothing.
UTEST(kill_and_stop_never_accepted)
{
	ksigset_t m = set_of(SIGKILL, SIGSTOP);
	int fd = signalfd4(-1, &m, O_NONBLOCK);
	char info[256];
	UASSERT(fd >= 0);
	sys(__NR_mkdir, "/proc", 0555);
	sys(__NR_mount, "proc", "/proc", "proc", 0, nullptr);
	char path[48];
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
	long f = sys(__NR_open, path, O_RDONLY, 0);
	UASSERT(f >= 0);
	long n = read((int)f, info, sizeof(info) - 1);
	close((int)f);
	UASSERT(n > 0);
	info[n] = 0;
	bool found = false;
	for (const char *s = info; *s; s++)
		found |= !strncmp(s, "sigmask:\t0000000000000000\n", 26);
	UEXPECT(found);

	// The accepted set is shown highest signal first: USR1 (10) and USR2 (12).
	ksigset_t m2 = set_of(SIGUSR1, SIGUSR2);
	UEXPECT_EQ(signalfd4(fd, &m2, 0), fd);
	f = sys(__NR_open, path, O_RDONLY, 0);
	n = read((int)f, info, sizeof(info) - 1);
	close((int)f);
	info[n > 0 ? n : 0] = 0;
	found = false;
	for (const char *s = info; *s; s++)
		found |= !strncmp(s, "sigmask:\t0000000000000a00\n", 26);
	UEXPECT(found);
	close(fd);
}

struct pollfd_ {
	int fd;
	short events, revents;
};

UTEST(poll_and_epoll_readiness)
{
	ksigset_t m = set_of(SIGUSR1);
	int fd = signalfd4(-1, &m, O_NONBLOCK);
	int ep = (int)sys(NR_epoll_create1, 0);
	UASSERT(fd >= 0 && ep >= 0);
	block(SIGUSR1, SIGUSR2);
	struct {
		uint32_t events;
		uint64_t data;
	} __attribute__((packed)) ev = { 1, 5 }, out[2];
	UASSERT(sys(NR_epoll_ctl, ep, 1, fd, &ev) == 0);
	struct pollfd_ pfd = { fd, 1, 0 };
	UEXPECT_EQ(sys(__NR_poll, &pfd, 1, 0), 0);
	UEXPECT_EQ(sys(NR_epoll_wait, ep, out, 2, 0), 0);
	// A signal outside the mask does not make it ready.
	UASSERT(kill(getpid(), SIGUSR2) == 0);
	UEXPECT_EQ(sys(__NR_poll, &pfd, 1, 0), 0);
	UEXPECT_EQ(sys(NR_epoll_wait, ep, out, 2, 0), 0);
	UASSERT(kill(getpid(), SIGUSR1) == 0);
	UEXPECT_EQ(sys(__NR_poll, &pfd, 1, 0), 1);
	UEXPECT_EQ(pfd.revents, 1);
	UEXPECT_EQ(sys(NR_epoll_wait, ep, out, 2, 0), 1);
	UEXPECT_EQ(out[0].data, 5);
	struct signalfd_siginfo si;
	UEXPECT_EQ(read(fd, &si, sizeof(si)), 128);
	UEXPECT_EQ(sys(__NR_poll, &pfd, 1, 0), 0);
	UEXPECT_EQ(sys(NR_epoll_wait, ep, out, 2, 0), 0);
	// Drop the SIGUSR2 still pending.
	ksigset_t m2 = set_of(SIGUSR2);
	int fd2 = signalfd4(-1, &m2, O_NONBLOCK);
	UEXPECT_EQ(read(fd2, &si, sizeof(si)), 128);
	close(fd2);
	close(ep);
	close(fd);
	unblock_all();
}

// An instance keeps watching a descriptor whose hook sits on a child's handler table: when the
// child is reaped, the table goes and the item lets go of it; the instance stays usable.
UTEST(hook_outlives_handler_table)
{
	ksigset_t m = set_of(SIGUSR1);
	for (int round = 0; round < 20; round++) {
		int fd = signalfd4(-1, &m, O_NONBLOCK);
		int ep = (int)sys(NR_epoll_create1, 0);
		UASSERT(fd >= 0 && ep >= 0);
		struct {
			uint32_t events;
			uint64_t data;
		} __attribute__((packed)) ev = { 1, 7 }, out[1];
		pid_t pid = fork();
		if (pid == 0)
			_exit(sys(NR_epoll_ctl, ep, 1, fd, &ev) ? 1 : 0);
		int status;
		UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
		UEXPECT_EQ(status, 0);
		// The table's going reports a hang-up; nothing is readable for this process.
		long n = sys(NR_epoll_wait, ep, out, 1, 0);
		UEXPECT(n == 0 || (n == 1 && out[0].data == 7));
		UEXPECT_EQ(sys(NR_epoll_ctl, ep, 2, fd, nullptr), 0);
		close(ep);
		close(fd);
	}
}

// The descriptor serves whoever reads it: a child reading the inherited descriptor gets its
// own signals, not its parent's.
UTEST(read_in_another_process)
{
	ksigset_t m = set_of(SIGUSR1);
	int fd = signalfd4(-1, &m, O_NONBLOCK);
	UASSERT(fd >= 0);
	block(SIGUSR1);
	UASSERT(kill(getpid(), SIGUSR1) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		struct signalfd_siginfo si;
		// Nothing pending for the child yet.
		if (read(fd, &si, sizeof(si)) != -EAGAIN)
			_exit(1);
		kill(getpid(), SIGUSR1);
		if (read(fd, &si, sizeof(si)) != 128 || si.ssi_pid != (uint32_t)getpid())
			_exit(2);
		_exit(0);
	}
	int status;
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	struct signalfd_siginfo si;
	UEXPECT_EQ(read(fd, &si, sizeof(si)), 128);
	UEXPECT_EQ(si.ssi_pid, getpid());
	close(fd);
	unblock_all();
}


// A thread blocked in read is woken by a mask change made by another thread of the process and
// then uses the new mask.
static int shared_fd;
static volatile int thread_result = -1000;
static char thread_stack[16384] __attribute__((aligned(16)));

static int reader_thread(void *)
{
	struct signalfd_siginfo si;
	long r = read(shared_fd, &si, sizeof(si));
	thread_result = r == 128 ? (int)si.ssi_signo : (int)r;
	return 0;
}

UTEST(mask_change_wakes_reader)
{
	ksigset_t m = set_of(SIGUSR1);
	shared_fd = signalfd4(-1, &m, 0);
	UASSERT(shared_fd >= 0);
	block(SIGUSR1, SIGUSR2);
	// SIGUSR2 is pending for the process but not accepted yet.
	UASSERT(kill(getpid(), SIGUSR2) == 0);
	// VM FS FILES SIGHAND THREAD
	int tid = spawn_thread(0x10f00, thread_stack + sizeof(thread_stack), reader_thread, nullptr);
	UASSERT(tid > 0);
	for (int i = 0; i < 50; i++)
		sched_yield();
	UEXPECT_EQ(thread_result, -1000);
	ksigset_t m2 = set_of(SIGUSR2);
	UEXPECT_EQ(signalfd4(shared_fd, &m2, 0), shared_fd);
	for (int i = 0; i < 100000 && thread_result == -1000; i++)
		sched_yield();
	UEXPECT_EQ(thread_result, SIGUSR2);
	close(shared_fd);
	unblock_all();
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
