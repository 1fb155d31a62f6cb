// POSIX message queues from a program: opening and its errors, the limits of a plain user,
// priority order, blocking and non-blocking transfer between processes, notification by signal,
// attributes, and the queue files of a mounted mqueue file system.
#include "utest.h"
#include "files.h"

// ---- system calls this program needs beyond the runtime's ----
namespace {
enum {
	NR_mq_open = 277,
	NR_mq_unlink = 278,
	NR_mq_timedsend = 279,
	NR_mq_timedreceive = 280,
	NR_mq_notify = 281,
	NR_mq_getsetattr = 282,
	NR_prlimit64 = 340,
};
constexpr int O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100, O_EXCL = 0200,
	      O_NONBLOCK = 04000;
constexpr long EPERM = 1, ENOENT = 2, EBADF = 9, EAGAIN = 11, EACCES = 13, EFAULT = 14,
	       EBUSY = 16, EEXIST = 17, EINVAL = 22, EMFILE = 24, ENOSPC = 28, EMSGSIZE = 90,
	       EOVERFLOW = 75, ETIMEDOUT = 110;
constexpr int SIGUSR1 = 10, SIGEV_SIGNAL = 0, SIGEV_NONE = 1, SI_MESGQ = -3;
constexpr unsigned long CLONE_NEWIPC = 0x08000000;
constexpr int RLIMIT_MSGQUEUE = 12;

struct mq_attr {
	long mq_flags, mq_maxmsg, mq_msgsize, mq_curmsgs, reserved[4];
};
struct sigevent {
	int value;
	int signo;
	int notify;
	int pad[13];
};
struct rlimit64 {
	unsigned long long cur, max;
};

long mq_open(const char *name, int oflag, int mode = 0600, const mq_attr *attr = nullptr)
{
	return sys(NR_mq_open, name, oflag, mode, attr);
}
long mq_unlink(const char *name) { return sys(NR_mq_unlink, name); }
long mq_send(long fd, const char *msg, unsigned long len, unsigned prio, const ktimespec *ts = nullptr)
{
	return sys(NR_mq_timedsend, fd, msg, len, prio, ts);
}
long mq_receive(long fd, char *msg, unsigned long len, unsigned *prio, const ktimespec *ts = nullptr)
{
	return sys(NR_mq_timedreceive, fd, msg, len, prio, ts);
}
long mq_notify(long fd, const sigevent *ev) { return sys(NR_mq_notify, fd, ev); }
long mq_getsetattr(long fd, const mq_attr *in, mq_attr *out) { return sys(NR_mq_getsetattr, fd, in, out); }
long open(const char *path, int flags) { return sys(__NR_open, path, flags, 0); }
} // namespace
// ---- end of the system-call block ----

// The test init mounts nothing: /proc is this program's to mount.
UTEST(open_errors)
{
	mq_attr zero = { 0, 0, 64, 0, {} }, many = { 0, 11, 64, 0, {} }, ok = { 0, 4, 64, 0, {} };
	mq_attr huge = { 0, 65536, 16777216, 0, {} }, neg = { 0, 4, -64, 0, {} };
	long fd = mq_open("mq-open", O_CREAT | O_EXCL | O_RDWR, 0600, &ok);

	UASSERT(fd >= 0);
	struct {
		const char *what;
		long got, want;
	} cases[] = {
		{ "access mode 3", mq_open("mq-open", 3), -EINVAL },
		{ "missing, no create", mq_open("mq-none", O_RDONLY), -ENOENT },
		{ "exists, create exclusive", mq_open("mq-open", O_CREAT | O_EXCL | O_RDWR), -EEXIST },
		{ "name with a slash", mq_open("mq/x", O_CREAT | O_RDWR), -EACCES },
		{ "name ..", mq_open("..", O_RDONLY), -EACCES },
		{ "empty name", mq_open("", O_CREAT | O_RDWR), -ENOENT },
		{ "0 messages", mq_open("mq-zero", O_CREAT | O_RDWR, 0600, &zero), -EINVAL },
		// Within the hard limits, but 65536 x 16 MiB does not fit in 32 bits.
		{ "size product wraps", mq_open("mq-huge", O_CREAT | O_RDWR, 0600, &huge), -EOVERFLOW },
		{ "negative size", mq_open("mq-neg", O_CREAT | O_RDWR, 0600, &neg), -EINVAL },
		{ "bad attribute pointer", mq_open("mq-x", O_CREAT | O_RDWR, 0600, (mq_attr *)0x10), -EFAULT },
		{ "bad name pointer", mq_open((const char *)0x10, O_RDONLY), -EFAULT },
		{ "unlink missing", mq_unlink("mq-none"), -ENOENT },
		{ "send to a non-queue", mq_send(0, "x", 1, 0), -EBADF },
		{ "send to a closed descriptor", mq_send(999, "x", 1, 0), -EBADF },
	};
	for (auto &c : cases)
		if (c.got != c.want)
			utest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld", c.what, c.got, c.want);
	// Root may go beyond msg_max.
	long big = mq_open("mq-big", O_CREAT | O_EXCL | O_RDWR, 0600, &many);
	UEXPECT(big >= 0);
	close((int)big);
	UEXPECT_EQ(mq_unlink("mq-big"), 0);
	// The queue lives on while a descriptor is open.
	UEXPECT_EQ(mq_unlink("mq-open"), 0);
	UEXPECT_EQ(mq_send(fd, "still", 5, 1), 0);
	char buf[64];
	UEXPECT_EQ(mq_receive(fd, buf, sizeof(buf), nullptr), 5);
	close((int)fd);
}

UTEST(send_receive_errors_and_order)
{
	mq_attr attr = { 0, 8, 32, 0, {} };
	long fd = mq_open("mq-order", O_CREAT | O_EXCL | O_RDWR, 0600, &attr);
	char buf[64];
	unsigned prio = 99;

	UASSERT(fd >= 0);
	UEXPECT_EQ(mq_send(fd, "x", 1, 32768), -EINVAL);
	UEXPECT_EQ(mq_send(fd, buf, 33, 0), -EMSGSIZE);
	// The length is unsigned: a "negative" one is too long, not short.
	UEXPECT_EQ(mq_send(fd, buf, 0xffffffffUL, 0), -EMSGSIZE);
	UEXPECT_EQ(mq_send(fd, "1", 1, 1), 0);
	UEXPECT_EQ(mq_send(fd, "5a", 2, 5), 0);
	UEXPECT_EQ(mq_send(fd, "5b", 2, 5), 0);
	UEXPECT_EQ(mq_send(fd, "3", 1, 3), 0);
	// The buffer must hold the queue's largest message, whatever is queued.
	UEXPECT_EQ(mq_receive(fd, buf, 31, nullptr), -EMSGSIZE);
	static const struct {
		const char *text;
		unsigned prio;
	} order[] = { { "5a", 5 }, { "5b", 5 }, { "3", 3 }, { "1", 1 } };
	for (auto &o : order) {
		memset(buf, 0, sizeof(buf));
		long n = mq_receive(fd, buf, sizeof(buf), &prio);
		UEXPECT_EQ(n, (long)strlen(o.text));
		UEXPECT_EQ(strcmp(buf, o.text), 0);
		UEXPECT_EQ(prio, o.prio);
	}
	struct ktimespec past = { 0, 0 }, bad = { 0, 1000000000 };
	UEXPECT_EQ(mq_receive(fd, buf, sizeof(buf), nullptr, &past), -ETIMEDOUT);
	UEXPECT_EQ(mq_receive(fd, buf, sizeof(buf), nullptr, &bad), -EINVAL);
	// The time-out is checked before anything else, the descriptor too.
	UEXPECT_EQ(mq_send(999, "x", 1, 0, &bad), -EINVAL);
	close((int)fd);
	UEXPECT_EQ(mq_unlink("mq-order"), 0);
}

UTEST(blocking_between_processes)
{
	mq_attr attr = { 0, 1, 16, 0, {} };
	long fd = mq_open("mq-block", O_CREAT | O_EXCL | O_RDWR, 0600, &attr);
	char buf[16];

	UASSERT(fd >= 0);
	// A receiver blocked in a child gets the message sent by the parent.
	pid_t pid = fork();
	if (pid == 0) {
		unsigned prio = 0;
		long n = mq_receive(fd, buf, sizeof(buf), &prio);

		_exit(n == 4 && !memcmp(buf, "ping", 4) && prio == 7 ? 0 : 1);
	}
	sleep_ms(50);
	UEXPECT_EQ(mq_send(fd, "ping", 4, 7), 0);
	UEXPECT_EQ(wait_status(pid), 0);
	// A sender blocked on a full queue goes on when the parent takes a message.
	UEXPECT_EQ(mq_send(fd, "one", 3, 0), 0);
	pid = fork();
	if (pid == 0)
		child_exit_with(mq_send(fd, "two", 3, 0));
	sleep_ms(50);
	UEXPECT_EQ(mq_receive(fd, buf, sizeof(buf), nullptr), 3);
	UEXPECT_EQ(memcmp(buf, "one", 3), 0);
	UEXPECT_EQ(wait_status(pid), 0);
	UEXPECT_EQ(mq_receive(fd, buf, sizeof(buf), nullptr), 3);
	UEXPECT_EQ(memcmp(buf, "two", 3), 0);
	close((int)fd);
	mq_unlink("mq-block");
}

UTEST(attributes_and_nonblocking)
{
	long fd = mq_open("mq-attr", O_CREAT | O_EXCL | O_RDWR);
	mq_attr out, in = { O_NONBLOCK, 0, 0, 0, {} }, bad = { 1, 0, 0, 0, {} };
	char buf[8192];

	UASSERT(fd >= 0);
	UEXPECT_EQ(mq_getsetattr(fd, nullptr, &out), 0);
	UEXPECT_EQ(out.mq_flags, 0);
	UEXPECT_EQ(out.mq_maxmsg, 10);
	UEXPECT_EQ(out.mq_msgsize, 8192);
	UEXPECT_EQ(out.mq_curmsgs, 0);
	UEXPECT_EQ(mq_getsetattr(fd, &bad, nullptr), -EINVAL);
	struct {
		int fd;
		short events, revents;
	} pfd = { (int)fd, 0x45, 0 };
	// Empty: writable only. Then readable too, then full: readable only.
	UEXPECT_EQ(sys(__NR_poll, &pfd, 1, 0), 1);
	UEXPECT_EQ(pfd.revents, 0x4);
	UEXPECT_EQ(mq_getsetattr(fd, &in, nullptr), 0);
	UEXPECT_EQ(mq_receive(fd, buf, sizeof(buf), nullptr), -EAGAIN);
	for (int i = 0; i < 10; i++)
		UEXPECT_EQ(mq_send(fd, "m", 1, 0), 0);
	UEXPECT_EQ(mq_send(fd, "m", 1, 0), -EAGAIN);
	UEXPECT_EQ(sys(__NR_poll, &pfd, 1, 0), 1);
	UEXPECT_EQ(pfd.revents, 0x41);
	UEXPECT_EQ(mq_getsetattr(fd, nullptr, &out), 0);
	UEXPECT_EQ(out.mq_flags, O_NONBLOCK);
	UEXPECT_EQ(out.mq_curmsgs, 10);
	UEXPECT_EQ(mq_getsetattr(0, nullptr, &out), -EBADF);
	// A descriptor open for reading only cannot send.
	long ro = mq_open("mq-attr", O_RDONLY);
	UEXPECT(ro >= 0);
	UEXPECT_EQ(mq_send(ro, "m", 1, 0), -EBADF);
	close((int)ro);
	close((int)fd);
	mq_unlink("mq-attr");
}


UTEST(notification_by_signal)
{
	long fd = mq_open("mq-notify", O_CREAT | O_EXCL | O_RDWR);
	sigevent ev = { 1234, SIGUSR1, SIGEV_SIGNAL, {} };
	ksigset_t set = {}, old;
	struct ksiginfo info;
	struct ktimespec wait = { 2, 0 };
	char buf[8192];

	UASSERT(fd >= 0);
	ksigaddset(&set, SIGUSR1);
	UEXPECT_EQ(rt_sigprocmask(0 /* SIG_BLOCK */, &set, &old), 0);
	UEXPECT_EQ(mq_notify(fd, &ev), 0);
	// One registration per queue.
	pid_t pid = fork();
	if (pid == 0) {
		sigevent other = { 0, SIGUSR1, SIGEV_SIGNAL, {} };

		child_exit_with(mq_notify(fd, &other));
	}
	UEXPECT_EQ(wait_status(pid), EBUSY);
	UEXPECT_EQ(mq_send(fd, "a", 1, 0), 0);
	memset(&info, 0, sizeof(info));
	UEXPECT_EQ(rt_sigtimedwait(&set, &info, &wait), SIGUSR1);
	UEXPECT_EQ(info.si_code, SI_MESGQ);
	UEXPECT_EQ(info.f.pid, getpid());
	UEXPECT_EQ(info.f.uid, 0U);
	UEXPECT_EQ(info.f.status_or_value, 1234);
	// Only once: the registration is gone.
	UEXPECT_EQ(mq_receive(fd, buf, sizeof(buf), nullptr), 1);
	UEXPECT_EQ(mq_send(fd, "b", 1, 0), 0);
	struct ktimespec short_wait = { 0, 50000000 };
	UEXPECT_EQ(rt_sigtimedwait(&set, &info, &short_wait), -EAGAIN);
	UEXPECT_EQ(mq_receive(fd, buf, sizeof(buf), nullptr), 1);

	// A blocked receiver takes the message: no notification.
	UEXPECT_EQ(mq_notify(fd, &ev), 0);
	pid = fork();
	if (pid == 0)
		child_exit_with(mq_receive(fd, buf, sizeof(buf), nullptr) == 1 ? 0 : -1);
	sleep_ms(50);
	UEXPECT_EQ(mq_send(fd, "c", 1, 0), 0);
	UEXPECT_EQ(wait_status(pid), 0);
	UEXPECT_EQ(rt_sigtimedwait(&set, &info, &short_wait), -EAGAIN);
	// The owner removes its registration; another process may then register.
	UEXPECT_EQ(mq_notify(fd, nullptr), 0);
	pid = fork();
	if (pid == 0) {
		sigevent none = { 0, 0, SIGEV_NONE, {} };

		child_exit_with(mq_notify(fd, &none));
	}
	UEXPECT_EQ(wait_status(pid), 0);
	// The child's registration went with its descriptor's close at exit.
	UEXPECT_EQ(mq_notify(fd, &ev), 0);
	sigevent badsig = { 0, 65, SIGEV_SIGNAL, {} }, badkind = { 0, 0, 7, {} };
	UEXPECT_EQ(mq_notify(fd, &badsig), -EINVAL);
	UEXPECT_EQ(mq_notify(fd, &badkind), -EINVAL);
	UEXPECT_EQ(mq_notify(fd, nullptr), 0);
	rt_sigprocmask(2 /* SIG_SETMASK */, &old, nullptr);
	close((int)fd);
	mq_unlink("mq-notify");
}

UTEST(queue_files)
{
	char text[128];

	sys(__NR_mkdir, "/dev/mqueue", 01777);
	UASSERT(sys(__NR_mount, "mqueue", "/dev/mqueue", "mqueue", 0, nullptr) == 0);
	long fd = mq_open("mq-file", O_CREAT | O_EXCL | O_RDWR);
	UASSERT(fd >= 0);
	long f = open("/dev/mqueue/mq-file", O_RDONLY);
	UASSERT(f >= 0);
	memset(text, 0, sizeof(text));
	UEXPECT_EQ(read((int)f, text, sizeof(text)), 60);
	UEXPECT_EQ(strcmp(text, "QSIZE:0          NOTIFY:0     SIGNO:0     NOTIFY_PID:0     \n"), 0);
	close((int)f);
	UEXPECT_EQ(mq_send(fd, "hello", 5, 0), 0);
	sigevent ev = { 0, SIGUSR1, SIGEV_SIGNAL, {} };
	UEXPECT_EQ(mq_notify(fd, &ev), 0);
	f = open("/dev/mqueue/mq-file", O_RDONLY);
	memset(text, 0, sizeof(text));
	UEXPECT(read((int)f, text, sizeof(text)) > 0);
	char want[80];
	snprintf(want, sizeof(want), "QSIZE:5          NOTIFY:0     SIGNO:10    NOTIFY_PID:%-6d\n", getpid());
	UEXPECT_EQ(strcmp(text, want), 0);
	close((int)f);
	UEXPECT_EQ(mq_notify(fd, nullptr), 0);
	close((int)fd);
	UEXPECT_EQ(sys(__NR_unlink, "/dev/mqueue/mq-file"), 0);
	UEXPECT_EQ(mq_open("mq-file", O_RDONLY), -ENOENT);
	UEXPECT_EQ(sys(52 /* umount2 */, "/dev/mqueue", 0), 0);
}

// A plain user in a fresh namespace: no attributes beyond the limits, at most queues_max queues,
// and no more memory than its message-queue resource limit.
UTEST(plain_user_limits)
{
	UASSERT(mount_proc());
	pid_t pid = fork();
	if (pid == 0) {
		mq_attr many = { 0, 11, 64, 0, {} }, big = { 0, 10, 8193, 0, {} };
		struct rlimit64 lim = { 100000, 100000 };
		int bad = 0;
		long fd;

		if (sys(__NR_unshare, CLONE_NEWIPC))
			_exit(100);
		long q = open("/proc/sys/fs/mqueue/queues_max", O_WRONLY);
		if (q < 0 || write((int)q, "3", 1) != 1)
			_exit(101);
		close((int)q);
		if (sys(__NR_setgid32, 1000) || sys(__NR_setuid32, 1000))
			_exit(102);
		bad |= (mq_open("u-many", O_CREAT | O_RDWR, 0600, &many) != -EINVAL) << 0;
		bad |= (mq_open("u-big", O_CREAT | O_RDWR, 0600, &big) != -EINVAL) << 1;
		for (int i = 0; i < 3; i++) {
			char name[8] = { 'u', '-', (char)('0' + i), 0 };
			fd = mq_open(name, O_CREAT | O_RDWR, 0600);
			bad |= (fd < 0) << (2 + i);
			close((int)fd);
		}
		bad |= (mq_open("u-3", O_CREAT | O_RDWR, 0600) != -ENOSPC) << 5;
		for (int i = 0; i < 3; i++) {
			char name[8] = { 'u', '-', (char)('0' + i), 0 };
			bad |= (mq_unlink(name) != 0) << (6 + i);
		}
		// A default queue is charged 82400 bytes: one fits in 100000, a second does not.
		if (sys(NR_prlimit64, 0, RLIMIT_MSGQUEUE, &lim, nullptr))
			_exit(103);
		long a = mq_open("u-a", O_CREAT | O_RDWR, 0600);
		bad |= (a < 0) << 9;
		bad |= (mq_open("u-b", O_CREAT | O_RDWR, 0600) != -EMFILE) << 10;
		if (bad)
			printf("plain user: failed checks 0x%x\n", bad);
		_exit(bad ? 1 : 0);
	}
	UEXPECT_EQ(wait_status(pid), 0);
}

int main(int argc, char **argv, char **) { return utest_main(argc, argv); }
