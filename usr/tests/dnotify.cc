// Directory notification from a program: fcntl(F_NOTIFY) requests on a tmpfs directory and the
// signals they bring — plain SIGIO by default, a queued real-time signal with the descriptor and
// band once one is set — one-shot and multishot entries, accumulation, removal, and refusals.
#include "utest.h"
#include "files.h"

// ---- system calls this program needs beyond the runtime's ----
namespace {
enum { NR_umount2 = 52 };
constexpr int O_RDONLY = 0, O_WRONLY = 1, O_CREAT = 0100, O_DIRECTORY = 0200000;
constexpr unsigned F_SETOWN = 8, F_GETOWN = 9, F_SETSIG = 10, F_GETSIG = 11, F_NOTIFY = 1026;
constexpr unsigned long DN_ACCESS = 0x1, DN_MODIFY = 0x2, DN_CREATE = 0x4, DN_DELETE = 0x8,
			DN_RENAME = 0x10, DN_ATTRIB = 0x20, DN_MULTISHOT = 0x80000000;
constexpr long EAGAIN = 11, EINVAL = 22, ENOTDIR = 20;
constexpr int SIGIO = 29, SIGRT = 40;
constexpr int POLL_MSG = 3;

long open(const char *p, int flags, int mode = 0) { return sys(__NR_open, p, flags, mode); }
} // namespace
// ---- end of the system-call block ----

#define DIR "/tmp-dnotify"

static void touch(const char *path)
{
	close((int)open(path, O_CREAT | O_WRONLY, 0644));
}

static ksigset_t watched(void)
{
	ksigset_t set = {};

	ksigaddset(&set, SIGIO);
	ksigaddset(&set, SIGRT);
	return set;
}

// The next pending signal of the two (0 when none), with its information.
static int take_signal(struct ksiginfo *info)
{
	ksigset_t set = watched();
	struct ktimespec zero = { 0, 0 };
	int sig = rt_sigtimedwait(&set, info, &zero);

	return sig == -EAGAIN ? 0 : sig;
}

static long setup(void)
{
	ksigset_t set = watched();

	rt_sigprocmask(0, &set, nullptr);
	if (!mount_scratch(DIR))
		return -1;
	return open(DIR, O_RDONLY | O_DIRECTORY);
}

static void teardown(long fd)
{
	struct ksiginfo info;

	close((int)fd);
	while (take_signal(&info))
		;
	unmount_scratch(DIR);
}

// Each request kind is woken by its operations and not by the others'; a one-shot entry fires
// once with plain SIGIO.
UTEST(request_kinds_and_one_shot)
{
	long fd = setup();
	UASSERT(fd >= 0);
	touch(DIR "/old");
	long data = open(DIR "/data", O_CREAT | O_WRONLY, 0644);
	UEXPECT_EQ(write((int)data, "d", 1), 1);
	close((int)data);
	struct ksiginfo info;
	while (take_signal(&info))
		;
	static const struct {
		unsigned long arg;
		int op; // 0 create, 1 write, 2 chmod, 3 unlink+recreate, 4 rename, 5 read
		bool fires;
	} cases[] = {
		{ DN_CREATE, 0, true },	 { DN_CREATE, 2, false }, { DN_MODIFY, 1, true },
		{ DN_MODIFY, 5, false }, { DN_ATTRIB, 2, true },  { DN_DELETE, 3, true },
		{ DN_RENAME, 4, true },	 { DN_DELETE, 4, true },  { DN_CREATE, 4, true },
		{ DN_ACCESS, 5, true },	 { DN_ACCESS, 0, false },
	};
	int i = 0;
	for (const auto &c : cases) {
		char name[32], c1 = 'x';

		UEXPECT_EQ(fcntl(fd, F_NOTIFY, c.arg), 0);
		switch (c.op) {
		case 0:
			snprintf(name, sizeof(name), DIR "/new%d", i);
			touch(name);
			break;
		case 1: {
			long f = open(DIR "/old", O_WRONLY);
			write((int)f, "x", 1);
			close((int)f);
			break;
		}
		case 2:
			sys(__NR_chmod, DIR "/old", 0600 + i);
			break;
		case 3:
			sys(__NR_unlink, DIR "/old");
			touch(DIR "/old");
			break;
		case 4:
			sys(__NR_rename, DIR "/old", DIR "/old2");
			sys(__NR_rename, DIR "/old2", DIR "/old");
			break;
		case 5: {
			long f = open(DIR "/data", O_RDONLY);
			UEXPECT_EQ(read((int)f, &c1, 1), 1);
			close((int)f);
			break;
		}
		}
		int sig = take_signal(&info);
		if ((sig == SIGIO) != c.fires)
			utest_fail(t, __FILE__, __LINE__, "case %d: arg %lx op %d gave signal %d", i,
				   c.arg, c.op, sig);
		// One-shot: whatever fired is gone; a leftover entry is removed for the next case.
		UEXPECT_EQ(take_signal(&info), 0);
		fcntl(fd, F_NOTIFY, 0);
		i++;
	}
	// Fired once, then nothing.
	UEXPECT_EQ(fcntl(fd, F_NOTIFY, DN_CREATE), 0);
	touch(DIR "/a1");
	touch(DIR "/a2");
	UEXPECT_EQ(take_signal(&info), SIGIO);
	UEXPECT_EQ(take_signal(&info), 0);
	teardown(fd);
}

// With a real-time signal set, each event queues it with the descriptor, the message reason
// and its band; a multishot entry stays armed.
UTEST(realtime_signal_multishot)
{
	long fd = setup();
	UASSERT(fd >= 0);
	UEXPECT_EQ(fcntl(fd, F_SETSIG, SIGRT), 0);
	UEXPECT_EQ(fcntl(fd, F_GETSIG), SIGRT);
	UEXPECT_EQ(fcntl(fd, F_SETSIG, 65), -EINVAL);
	UEXPECT_EQ(fcntl(fd, F_NOTIFY, DN_CREATE | DN_MULTISHOT), 0);
	touch(DIR "/b1");
	touch(DIR "/b2");
	for (int i = 0; i < 2; i++) {
		struct ksiginfo info = {};

		UEXPECT_EQ(take_signal(&info), SIGRT);
		UEXPECT_EQ(info.si_code, POLL_MSG);
		UEXPECT_EQ(info.pad[0], 0x441); // POLLIN | POLLRDNORM | POLLMSG
		UEXPECT_EQ(info.pad[1], fd);
	}
	// The multishot bit alone removes the entry.
	UEXPECT_EQ(fcntl(fd, F_NOTIFY, DN_MULTISHOT), 0);
	touch(DIR "/b3");
	struct ksiginfo info;
	UEXPECT_EQ(take_signal(&info), 0);
	teardown(fd);
}

// Requests through two descriptors of one open file accumulate in one entry, which reports the
// later descriptor; a rename within the directory wakes rename, delete and create requests.
UTEST(requests_accumulate)
{
	long fd = setup();
	UASSERT(fd >= 0);
	long fd2 = sys(__NR_dup, fd);
	UASSERT(fd2 >= 0);
	UEXPECT_EQ(fcntl(fd, F_SETSIG, SIGRT), 0);
	UEXPECT_EQ(fcntl(fd, F_NOTIFY, DN_CREATE | DN_MULTISHOT), 0);
	UEXPECT_EQ(fcntl(fd2, F_NOTIFY, DN_DELETE | DN_MULTISHOT), 0);
	struct ksiginfo info = {};
	touch(DIR "/c");
	UEXPECT_EQ(take_signal(&info), SIGRT);
	UEXPECT_EQ(info.pad[1], fd2);
	UEXPECT_EQ(sys(__NR_unlink, DIR "/c"), 0);
	UEXPECT_EQ(take_signal(&info), SIGRT);
	UEXPECT_EQ(take_signal(&info), 0);
	close((int)fd2);
	teardown(fd);
}

// A child closing its copy of the descriptor leaves the parent's entry; the entry is the
// parent's, and so is the signal.
UTEST(other_process_close_keeps_entry)
{
	long fd = setup();
	UASSERT(fd >= 0);
	UEXPECT_EQ(fcntl(fd, F_NOTIFY, DN_CREATE | DN_MULTISHOT), 0);
	pid_t child = fork();
	if (child == 0) {
		close((int)fd);
		exit(0);
	}
	int status = -1;
	UEXPECT_EQ(wait4(child, &status, 0, nullptr), child);
	touch(DIR "/d");
	struct ksiginfo info;
	UEXPECT_EQ(take_signal(&info), SIGIO);
	teardown(fd);
}

// The owner that receives the signals: a process, a group as a negative id, nobody for an id
// that names no one, however large.
UTEST(signal_owner)
{
	long fd = setup();
	UASSERT(fd >= 0);
	static const struct {
		long arg, want;
	} cases[] = {
		{ 0, 0 },	   { -1234567, 0 },	{ 0x7fffffff, 0 },
		{ (long)0x80000000UL, 0 }, { -0x7fffffff, 0 },
	};
	UEXPECT_EQ(fcntl(fd, F_SETOWN, (unsigned long)getpid()), 0);
	UEXPECT_EQ(fcntl(fd, F_GETOWN), getpid());
	UEXPECT_EQ(fcntl(fd, F_SETOWN, (unsigned long)-getpid()), 0);
	UEXPECT_EQ(fcntl(fd, F_GETOWN), -getpid());
	for (const auto &c : cases) {
		UEXPECT_EQ(fcntl(fd, F_SETOWN, (unsigned long)c.arg), 0);
		UEXPECT_EQ(fcntl(fd, F_GETOWN), c.want);
	}
	teardown(fd);
}

UTEST(refusals)
{
	long fd = setup();
	UASSERT(fd >= 0);
	touch(DIR "/file");
	long f = open(DIR "/file", O_RDONLY);
	UEXPECT_EQ(fcntl(f, F_NOTIFY, DN_CREATE), -ENOTDIR);
	// A request for nothing is accepted on anything: it only removes.
	UEXPECT_EQ(fcntl(f, F_NOTIFY, 0), 0);
	close((int)f);

	long sw = open("/proc/sys/fs/dir-notify-enable", O_WRONLY);
	if (sw < 0) {
		sys(__NR_mkdir, "/proc", 0555);
		sys(__NR_mount, "proc", "/proc", "proc", 0, nullptr);
		sw = open("/proc/sys/fs/dir-notify-enable", O_WRONLY);
	}
	UASSERT(sw >= 0);
	UEXPECT_EQ(write((int)sw, "0\n", 2), 2);
	UEXPECT_EQ(fcntl(fd, F_NOTIFY, DN_CREATE), -EINVAL);
	UEXPECT_EQ(write((int)sw, "1\n", 2), 2);
	close((int)sw);
	UEXPECT_EQ(fcntl(fd, F_NOTIFY, DN_CREATE), 0);
	teardown(fd);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
