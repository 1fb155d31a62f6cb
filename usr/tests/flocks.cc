// File locks between processes: record locks and their conflicts, waits, deadlock detection and
// interruption; open-file-description locks against classic ones; flock; release on close and
// exit; /proc/locks; the refusals of bad records; and leases broken by a conflicting open.
#include "utest.h"

namespace {
enum { NR_flock = 143, NR_pread64 = 180, NR_pwrite64 = 181, NR_ftruncate64 = 194 };
constexpr int O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100, O_NONBLOCK = 04000;
constexpr unsigned F_GETLK = 5, F_SETLK = 6, F_SETLKW = 7, F_GETLK64 = 12, F_SETLK64 = 13,
		   F_SETLKW64 = 14, F_OFD_GETLK = 36, F_OFD_SETLK = 37, F_OFD_SETLKW = 38,
		   F_SETLEASE = 1024, F_GETLEASE = 1025;
constexpr short F_RDLCK = 0, F_WRLCK = 1, F_UNLCK = 2;
constexpr int SEEK_SET = 0, SEEK_CUR = 1, SEEK_END = 2;
constexpr int LOCK_SH = 1, LOCK_EX = 2, LOCK_NB = 4, LOCK_UN = 8;
constexpr long EBADF = 9, EAGAIN = 11, EACCES = 13, EINTR = 4, EINVAL = 22, EDEADLK = 35, EOVERFLOW = 75;
constexpr int SIGUSR1 = 10;
constexpr int SIGIO = 29;

struct flock32 {
	short l_type, l_whence;
	long l_start, l_len;
	int l_pid;
};
struct flock64 {
	short l_type, l_whence;
	long long l_start, l_len;
	int l_pid;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(flock32) == 16 && sizeof(flock64) == 24);

long open_(const char *p, int flags, int mode = 0644) { return sys(__NR_open, p, flags, mode); }
long fcntl64(long fd, unsigned cmd, void *arg) { return sys(__NR_fcntl64, fd, cmd, arg); }
long fcntl32(long fd, unsigned cmd, void *arg) { return sys(__NR_fcntl, fd, cmd, arg); }
long fcntl_arg(long fd, unsigned cmd, long arg) { return sys(__NR_fcntl64, fd, cmd, arg); }
long flock_(long fd, int op) { return sys(NR_flock, fd, op); }

long lk(long fd, unsigned cmd, short type, long long start, long long len, short whence = SEEK_SET)
{
	struct flock64 l = { type, whence, start, len, 0 };
	return fcntl64(fd, cmd, &l);
}

// The whole of /proc/locks (mounting /proc when nobody has yet).
long read_locks(char *buf, long size)
{
	long fd = open_("/proc/locks", O_RDONLY);

	if (fd == -2) {
		sys(__NR_mkdir, "/proc", 0555);
		sys(__NR_mount, "proc", "/proc", "proc", 0, nullptr);
		fd = open_("/proc/locks", O_RDONLY);
	}
	long n = 0, r;

	if (fd < 0)
		return fd;
	while (n < size - 1 && (r = read((int)fd, buf + n, (size_t)(size - 1 - n))) > 0)
		n += r;
	buf[n] = 0;
	close((int)fd);
	return n;
}

// Waits until some process is blocked on a lock (a " ->" line in /proc/locks).
bool wait_for_waiter()
{
	static char buf[4096];
	for (int i = 0; i < 500; i++) {
		if (read_locks(buf, sizeof(buf)) > 0 && strstr(buf, " ->"))
			return true;
		sleep_ms(10);
	}
	return false;
}

const char *const DIR = "/tmp-locks";

long fresh_file(const char *name, int flags = O_RDWR)
{
	static bool mounted;
	char path[64];

	if (!mounted) {
		sys(__NR_mkdir, DIR, 0777);
		mounted = sys(__NR_mount, "none", DIR, "tmpfs", 0, "mode=0777") == 0;
	}
	snprintf(path, sizeof(path), "%s/%s", DIR, name);
	sys(__NR_unlink, path);
	return open_(path, flags | O_CREAT, 0666);
}

int reap(pid_t pid)
{
	int status = -1;
	if (wait4(pid, &status, 0, nullptr) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

void on_usr1(int) {}

static volatile int sigio_count;
void on_sigio(int) { sigio_count = sigio_count + 1; }
} // namespace

// A write lock of one process: another sees it with F_GETLK, is refused with F_SETLK, waits
// with F_SETLKW until it goes, and reads locks nothing that does not overlap.
UTEST(record_lock_conflicts_between_processes)
{
	long fd = fresh_file("conflict");
	int go[2];

	UASSERT(fd >= 0 && sys(__NR_pipe, go) == 0);
	UEXPECT_EQ(lk(fd, F_SETLK64, F_WRLCK, 0, 10), 0);
	pid_t me = getpid();
	pid_t pid = fork();
	if (pid == 0) {
		int bad = 0;
		struct flock64 l = { F_RDLCK, SEEK_SET, 5, 100, 0 };
		bad |= fcntl64(fd, F_GETLK64, &l) != 0;
		bad |= (l.l_type != F_WRLCK || l.l_start != 0 || l.l_len != 10 || l.l_pid != me) << 1;
		bad |= (lk(fd, F_SETLK64, F_RDLCK, 9, 1) != -EAGAIN) << 2;
		bad |= (lk(fd, F_SETLK64, F_WRLCK, 10, 5) != 0) << 3;
		char c = 1;
		write(go[1], &c, 1);
		// Blocks until the parent unlocks.
		bad |= (lk(fd, F_SETLKW64, F_WRLCK, 0, 1) != 0) << 4;
		_exit(bad);
	}
	UASSERT(pid > 0);
	char c;
	UEXPECT_EQ(read(go[0], &c, 1), 1);
	UEXPECT(wait_for_waiter());
	// The child's lock on 10-14 stands in the parent's way.
	UEXPECT_EQ(lk(fd, F_SETLK64, F_WRLCK, 12, 1), -EAGAIN);
	UEXPECT_EQ(lk(fd, F_SETLK64, F_UNLCK, 0, 0), 0);
	UEXPECT_EQ(reap(pid), 0);
	// The child's exit released all its locks.
	UEXPECT_EQ(lk(fd, F_SETLK64, F_WRLCK, 0, 0), 0);
	close((int)fd);
	close(go[0]);
	close(go[1]);
}

// Two processes each hold a lock and wait for the other's: the second waiter is told.
UTEST(deadlock_between_two_processes)
{
	long fd = fresh_file("deadlock");

	UASSERT(fd >= 0);
	UEXPECT_EQ(lk(fd, F_SETLK64, F_WRLCK, 0, 1), 0);
	pid_t pid = fork();
	if (pid == 0) {
		int bad = lk(fd, F_SETLK64, F_WRLCK, 1, 1) != 0;
		bad |= (lk(fd, F_SETLKW64, F_WRLCK, 0, 1) != 0) << 1; // waits for the parent
		_exit(bad);
	}
	UASSERT(pid > 0);
	UEXPECT(wait_for_waiter());
	UEXPECT_EQ(lk(fd, F_SETLKW64, F_WRLCK, 1, 1), -EDEADLK);
	UEXPECT_EQ(lk(fd, F_SETLK64, F_UNLCK, 0, 1), 0);
	UEXPECT_EQ(reap(pid), 0);
	close((int)fd);
}

// A blocked F_SETLKW ends with EINTR when a signal with a handler (no restart) arrives.
UTEST(blocked_wait_interrupted_by_signal)
{
	long fd = fresh_file("interrupt");

	UASSERT(fd >= 0);
	UEXPECT_EQ(lk(fd, F_SETLK64, F_WRLCK, 0, 0), 0);
	pid_t pid = fork();
	if (pid == 0) {
		rt_sigaction(SIGUSR1, on_usr1, 0);
		_exit(lk(fd, F_SETLKW64, F_WRLCK, 0, 0) == -EINTR ? 0 : 1);
	}
	UASSERT(pid > 0);
	UEXPECT(wait_for_waiter());
	UEXPECT_EQ(kill(pid, SIGUSR1), 0);
	UEXPECT_EQ(reap(pid), 0);
	// The interrupted request left nothing behind.
	static char buf[4096];
	UEXPECT(read_locks(buf, sizeof(buf)) > 0);
	UEXPECT(!strstr(buf, " ->"));
	close((int)fd);
}

// OFD locks belong to the open file: two opens in one process conflict, a close of another
// descriptor keeps them; classic locks belong to the process and go with any close.
UTEST(ofd_and_classic_locks)
{
	long a = fresh_file("ofd");
	char path[64];
	snprintf(path, sizeof(path), "%s/ofd", DIR);
	long b = open_(path, O_RDWR);

	UASSERT(a >= 0 && b >= 0);
	UEXPECT_EQ(lk(a, F_OFD_SETLK, F_WRLCK, 0, 10), 0);
	UEXPECT_EQ(lk(b, F_OFD_SETLK, F_WRLCK, 5, 1), -EAGAIN);
	struct flock64 l = { F_WRLCK, SEEK_SET, 0, 0, 0 };
	UEXPECT_EQ(fcntl64(b, F_OFD_GETLK, &l), 0);
	UEXPECT_EQ(l.l_type, F_WRLCK);
	UEXPECT_EQ(l.l_pid, -1);
	UEXPECT_EQ(l.l_len, 10);
	// l_pid must be 0 for the OFD commands.
	struct flock64 p = { F_WRLCK, SEEK_SET, 100, 1, 1 };
	UEXPECT_EQ(fcntl64(b, F_OFD_SETLK, &p), -EINVAL);
	UEXPECT_EQ(fcntl64(b, F_OFD_GETLK, &p), -EINVAL);
	// A classic lock of this process conflicts with the OFD lock too.
	UEXPECT_EQ(lk(b, F_SETLK64, F_RDLCK, 0, 1), -EAGAIN);
	UEXPECT_EQ(lk(b, F_SETLK64, F_RDLCK, 20, 1), 0);
	// Closing a duplicate drops this process's classic locks, not the OFD lock.
	long d = sys(__NR_dup, b);
	UEXPECT(d >= 0);
	close((int)d);
	l = { F_WRLCK, SEEK_SET, 20, 1, 0 };
	UEXPECT_EQ(fcntl64(a, F_OFD_GETLK, &l), 0);
	UEXPECT_EQ(l.l_type, F_UNLCK);
	UEXPECT_EQ(lk(b, F_OFD_SETLK, F_WRLCK, 5, 1), -EAGAIN);
	// Another process waits on the OFD lock with F_OFD_SETLKW until the last close of its file.
	pid_t pid = fork();
	if (pid == 0) {
		close((int)a);
		_exit(lk(b, F_OFD_SETLKW, F_WRLCK, 0, 1) == 0 ? 0 : 1);
	}
	UASSERT(pid > 0);
	UEXPECT(wait_for_waiter());
	close((int)a);
	UEXPECT_EQ(reap(pid), 0);
	close((int)b);
}

// flock: shared then exclusive through one open file converts; another open file of the same
// inode is refused or waits; a file open for neither reading nor writing may only unlock.
UTEST(flock_between_open_files)
{
	long a = fresh_file("flock");
	char path[64];
	snprintf(path, sizeof(path), "%s/flock", DIR);
	long b = open_(path, O_RDONLY);

	UASSERT(a >= 0 && b >= 0);
	UEXPECT_EQ(flock_(a, LOCK_SH), 0);
	UEXPECT_EQ(flock_(b, LOCK_SH | LOCK_NB), 0);
	UEXPECT_EQ(flock_(a, LOCK_EX | LOCK_NB), -EAGAIN);
	UEXPECT_EQ(flock_(b, LOCK_UN), 0);
	UEXPECT_EQ(flock_(a, LOCK_EX | LOCK_NB), 0);
	UEXPECT_EQ(flock_(b, LOCK_EX | LOCK_NB), -EAGAIN);
	UEXPECT_EQ(flock_(b, 0), -EINVAL);
	UEXPECT_EQ(flock_(b, LOCK_SH | LOCK_EX), -EINVAL);
	UEXPECT_EQ(flock_(-1, LOCK_SH), -EBADF);
	// The lock goes with the last close of its file, also when a child holds a copy.
	pid_t pid = fork();
	if (pid == 0) {
		close((int)a);
		_exit(flock_(b, LOCK_EX) == 0 ? 0 : 1); // waits for the parent's close
	}
	UASSERT(pid > 0);
	UEXPECT(wait_for_waiter());
	close((int)a);
	UEXPECT_EQ(reap(pid), 0);
	close((int)b);
}

// The refusals of bad records, and the ranges negative lengths and offsets give.
UTEST(record_errors_and_ranges)
{
	long fd = fresh_file("errors");
	long ro;
	char path[64];
	snprintf(path, sizeof(path), "%s/errors", DIR);
	ro = open_(path, O_RDONLY);

	UASSERT(fd >= 0 && ro >= 0);
	UEXPECT_EQ(sys(NR_pwrite64, fd, "0123456789", 10, 0, 0), 10);
	static const struct {
		const char *name;
		short type, whence;
		long long start, len;
		long want;
	} cases[] = {
		{ "unknown whence", F_WRLCK, 5, 0, 1, -EINVAL },
		{ "unknown type", 7, SEEK_SET, 0, 1, -EINVAL },
		{ "negative length below 0", F_WRLCK, SEEK_SET, 3, -5, -EINVAL },
		{ "negative start", F_WRLCK, SEEK_SET, -1, 1, -EINVAL },
		{ "start beyond the largest offset", F_WRLCK, SEEK_END, 0x7fffffffffffffffLL, 1, -EOVERFLOW },
		{ "end beyond the largest offset", F_WRLCK, SEEK_SET, 2, 0x7fffffffffffffffLL, -EOVERFLOW },
		{ "most negative length", F_WRLCK, SEEK_SET, 10, -0x7fffffffffffffffLL - 1, -EINVAL },
		{ "negative length from the end", F_WRLCK, SEEK_END, 0, -5, 0 },
	};
	for (const auto &c : cases) {
		long r = lk(fd, F_SETLK64, c.type, c.start, c.len, c.whence);
		if (r != c.want)
			utest_fail(t, __FILE__, __LINE__, "%s: %ld, not %ld", c.name, r, c.want);
	}
	// The last case locked 5-9: another process sees exactly that range.
	pid_t pid = fork();
	if (pid == 0) {
		struct flock64 l = { F_WRLCK, SEEK_SET, 0, 0, 0 };
		int bad = fcntl64(fd, F_GETLK64, &l) != 0;
		bad |= (l.l_start != 5 || l.l_len != 5) << 1;
		_exit(bad);
	}
	UEXPECT_EQ(reap(pid), 0);
	UEXPECT_EQ(lk(fd, F_SETLK64, F_UNLCK, 0, 0), 0);

	// Locks need the matching access mode; F_GETLK needs a lock type.
	UEXPECT_EQ(lk(ro, F_SETLK64, F_WRLCK, 0, 1), -EBADF);
	UEXPECT_EQ(lk(ro, F_SETLK64, F_RDLCK, 0, 1), 0);
	UEXPECT_EQ(lk(ro, F_GETLK64, F_UNLCK, 0, 1), -EINVAL);
	UEXPECT_EQ(lk(fd, F_SETLK64, F_RDLCK, 0, 0), 0);
	UEXPECT_EQ(fcntl64(fd, F_SETLK64, (void *)0xc0000000), -14);

	// SEEK_CUR counts from the file position.
	UEXPECT_EQ(sys(__NR_lseek, fd, 4, SEEK_SET), 4);
	UEXPECT_EQ(lk(fd, F_SETLK64, F_WRLCK, 2, 1, SEEK_CUR), 0);

	// A lock beyond 2 GiB cannot be described by the 32-bit record; its own form says where.
	UEXPECT_EQ(lk(fd, F_SETLK64, F_WRLCK, 0x100000000LL, 0), 0);
	pid = fork();
	if (pid == 0) {
		// Read requests: only the write locks stand in their way.
		struct flock32 s = { F_RDLCK, SEEK_SET, 0x7ffffff0, 0, 0 };
		int bad = fcntl32(fd, F_GETLK, &s) != -EOVERFLOW;
		struct flock64 l = { F_RDLCK, SEEK_SET, 0x7ffffff0, 0, 0 };
		bad |= (fcntl64(fd, F_GETLK64, &l) != 0 || l.l_start != 0x100000000LL || l.l_len != 0) << 1;
		// And a narrow lock seen through the narrow record.
		struct flock32 n = { F_RDLCK, SEEK_SET, 6, 1, 0 };
		bad |= (fcntl32(fd, F_GETLK, &n) != 0 || n.l_type != F_WRLCK || n.l_start != 6 ||
			n.l_len != 1) << 2;
		_exit(bad);
	}
	UEXPECT_EQ(reap(pid), 0);
	close((int)ro);
	close((int)fd);
}

// /proc/locks names each held lock with its owner's pid, and waiters under it.
UTEST(proc_locks_lines)
{
	long fd = fresh_file("proc");
	static char buf[4096];
	char want[64];

	UASSERT(fd >= 0);
	UEXPECT_EQ(lk(fd, F_SETLK64, F_WRLCK, 0, 10), 0);
	UEXPECT_EQ(flock_(fd, LOCK_SH), 0);
	UEXPECT(read_locks(buf, sizeof(buf)) > 0);
	snprintf(want, sizeof(want), "POSIX  ADVISORY  WRITE %d ", getpid());
	UEXPECT(strstr(buf, want));
	UEXPECT(strstr(buf, " 0 9\n"));
	snprintf(want, sizeof(want), "FLOCK  ADVISORY  READ  %d ", getpid());
	UEXPECT(strstr(buf, want));
	UEXPECT(strstr(buf, " 0 EOF\n"));
	// The descriptor's own view lists both, numbered from 1.
	char fdinfo[64];
	snprintf(fdinfo, sizeof(fdinfo), "/proc/self/fdinfo/%ld", fd);
	long fi = open_(fdinfo, O_RDONLY);
	UEXPECT(fi >= 0);
	static char info[1024];
	long n = read((int)fi, info, sizeof(info) - 1);
	UEXPECT(n > 0);
	info[n > 0 ? n : 0] = 0;
	close((int)fi);
	UEXPECT(strstr(info, "lock:\t1: FLOCK  ADVISORY  READ "));
	UEXPECT(strstr(info, "lock:\t2: POSIX  ADVISORY  WRITE "));
	close((int)fd);
	UEXPECT(read_locks(buf, sizeof(buf)) >= 0);
	UEXPECT(!strstr(buf, want));
}

// Leases: refused while the file is open for writing; a conflicting open breaks them after
// the break time, or at once when the holder gives up; a non-blocking open is refused.
UTEST(leases_broken_by_open)
{
	long w = fresh_file("lease");
	char path[64];
	snprintf(path, sizeof(path), "%s/lease", DIR);

	UASSERT(w >= 0);
	long r = open_(path, O_RDONLY);
	UASSERT(r >= 0);
	UEXPECT_EQ(fcntl_arg(r, F_SETLEASE, F_RDLCK), -EAGAIN); // open for writing elsewhere
	UEXPECT_EQ(fcntl_arg(r, F_SETLEASE, F_UNLCK), -EAGAIN); // no lease to give up
	close((int)w);
	UEXPECT_EQ(fcntl_arg(r, F_SETLEASE, F_RDLCK), 0);
	UEXPECT_EQ(fcntl_arg(r, F_GETLEASE, 0), F_RDLCK);
	UEXPECT_EQ(fcntl_arg(r, F_SETLEASE, 7), -EINVAL);

	static char buf[64];
	read_locks(buf, sizeof(buf)); // mounts /proc
	long bt = open_("/proc/sys/fs/lease-break-time", O_RDWR);
	UASSERT(bt >= 0);
	UEXPECT_EQ(write((int)bt, "1\n", 2), 2);
	// The holder is told of each break by SIGIO.
	sigio_count = 0;
	UASSERT(rt_sigaction(SIGIO, on_sigio, KSA_RESTART) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		int bad = open_(path, O_WRONLY | O_NONBLOCK) != -EAGAIN;
		// Waits for the break time (1 s) and gets the file.
		long f = open_(path, O_WRONLY);
		bad |= (f < 0) << 1;
		// Closed here: files left to exit are released after the parent may have reaped us.
		close((int)f);
		_exit(bad);
	}
	UEXPECT_EQ(reap(pid), 0);
	UEXPECT_EQ(fcntl_arg(r, F_GETLEASE, 0), F_UNLCK); // removed when the time ran out
	UEXPECT(sigio_count >= 1);

	// A holder that gives the lease up lets the opener through at once.
	UEXPECT_EQ(write((int)bt, "45\n", 3), 3);
	UEXPECT_EQ(fcntl_arg(r, F_SETLEASE, F_RDLCK), 0);
	pid = fork();
	if (pid == 0) {
		long f = open_(path, O_RDWR);
		close((int)f);
		_exit(f >= 0 ? 0 : 1);
	}
	UEXPECT(wait_for_waiter());
	UEXPECT_EQ(fcntl_arg(r, F_GETLEASE, 0), F_UNLCK); // being broken for a writer
	UEXPECT_EQ(fcntl_arg(r, F_SETLEASE, F_UNLCK), 0);
	UEXPECT_EQ(reap(pid), 0);
	UEXPECT(sigio_count >= 2);
	close((int)bt);
	close((int)r);
}

// Write leases: refused on a file open twice; a reader's open downgrades them; with leases
// disabled a held lease may still change; only the owner may take one, on regular files.
UTEST(write_leases_and_settings)
{
	// A broken lease signals its taker, whose default for SIGIO is to die.
	UASSERT(rt_sigaction(SIGIO, on_sigio, KSA_RESTART) == 0);
	long w = fresh_file("wlease");
	char path[64];
	snprintf(path, sizeof(path), "%s/wlease", DIR);
	static char buf[64];
	read_locks(buf, sizeof(buf)); // mounts /proc

	UASSERT(w >= 0);
	// Held through a read-only open: a read lease allows no writer, the holder included.
	close((int)w);
	w = open_(path, O_RDONLY);
	UASSERT(w >= 0);
	long other = open_(path, O_RDONLY);
	UEXPECT_EQ(fcntl_arg(w, F_SETLEASE, F_WRLCK), -EAGAIN);
	close((int)other);
	UEXPECT_EQ(fcntl_arg(w, F_SETLEASE, F_WRLCK), 0);
	UEXPECT_EQ(fcntl_arg(w, F_GETLEASE, 0), F_WRLCK);
	pid_t pid = fork();
	if (pid == 0)
		_exit(open_(path, O_RDONLY | O_NONBLOCK) == -EAGAIN ? 0 : 1);
	UEXPECT_EQ(reap(pid), 0);
	UEXPECT_EQ(fcntl_arg(w, F_GETLEASE, 0), F_RDLCK); // downgrade pending
	UEXPECT_EQ(fcntl_arg(w, F_SETLEASE, F_RDLCK), 0);
	pid = fork();
	if (pid == 0) {
		long r = open_(path, O_RDONLY | O_NONBLOCK);
		close((int)r);
		_exit(r >= 0 ? 0 : 1);
	}
	UEXPECT_EQ(reap(pid), 0);

	long en = open_("/proc/sys/fs/leases-enable", O_RDWR);
	UASSERT(en >= 0);
	UEXPECT_EQ(write((int)en, "0\n", 2), 2);
	UEXPECT_EQ(fcntl_arg(w, F_SETLEASE, F_RDLCK), 0); // a change of a held lease
	UEXPECT_EQ(fcntl_arg(w, F_SETLEASE, F_UNLCK), 0);
	UEXPECT_EQ(fcntl_arg(w, F_SETLEASE, F_RDLCK), -EINVAL);
	UEXPECT_EQ(write((int)en, "1\n", 2), 2);
	close((int)en);
	close((int)w);

	pid = fork();
	if (pid == 0) {
		long r = open_(path, O_RDONLY);
		if (sys(__NR_setresuid32, 1000, 1000, 1000))
			_exit(99);
		int bad = fcntl_arg(r, F_SETLEASE, F_RDLCK) != -EACCES;
		close((int)r);
		_exit(bad);
	}
	UEXPECT_EQ(reap(pid), 0);
	long d = open_(DIR, O_RDONLY);
	UEXPECT_EQ(fcntl_arg(d, F_SETLEASE, F_RDLCK), -EINVAL);
	close((int)d);
}

// A break time too large for the tick counter must not wrap into one already past: the
// truncating process keeps waiting until the holder gives the lease up.
UTEST(huge_lease_break_time_waits)
{
	// A broken lease signals its taker, whose default for SIGIO is to die.
	UASSERT(rt_sigaction(SIGIO, on_sigio, KSA_RESTART) == 0);
	long w = fresh_file("hlease");
	char path[64];
	snprintf(path, sizeof(path), "%s/hlease", DIR);
	static char buf[64];
	read_locks(buf, sizeof(buf));

	UASSERT(w >= 0);
	close((int)w);
	long r = open_(path, O_RDONLY);
	UASSERT(r >= 0);
	long bt = open_("/proc/sys/fs/lease-break-time", O_RDWR);
	UASSERT(bt >= 0);
	UEXPECT_EQ(write((int)bt, "2147483647\n", 11), 11);
	UEXPECT_EQ(fcntl_arg(r, F_SETLEASE, F_RDLCK), 0);
	pid_t pid = fork();
	if (pid == 0)
		_exit(sys(__NR_truncate, path, 5) == 0 ? 0 : 1);
	UEXPECT(wait_for_waiter());
	sleep_ms(300);
	int status;
	UEXPECT_EQ(wait4(pid, &status, 1 /* WNOHANG */, nullptr), 0);
	UEXPECT_EQ(fcntl_arg(r, F_SETLEASE, F_UNLCK), 0);
	UEXPECT_EQ(reap(pid), 0);
	UEXPECT_EQ(write((int)bt, "45\n", 3), 3);
	close((int)bt);
	close((int)r);
}

// Mandatory locks (a mount that allows them, set-group-id without group execute): reads and
// writes of a locked range wait or fail, others pass.
UTEST(mandatory_locks)
{
	static char buf[4096];
	read_locks(buf, sizeof(buf));
	sys(__NR_mkdir, "/tmp-mand", 0777);
	UASSERT(sys(__NR_mount, "none", "/tmp-mand", "tmpfs", 64 /* MS_MANDLOCK */, nullptr) == 0);
	long fd = open_("/tmp-mand/f", O_RDWR | O_CREAT, 0644);
	UASSERT(fd >= 0);
	UEXPECT_EQ(write((int)fd, "0123456789abcdefghij", 20), 20);
	UEXPECT_EQ(sys(__NR_chmod, "/tmp-mand/f", 02644), 0);
	UEXPECT_EQ(lk(fd, F_SETLK64, F_WRLCK, 0, 10), 0);
	UEXPECT_EQ(lk(fd, F_SETLK64, F_WRLCK, 0x100000010LL, 1), 0);
	// The holder itself is not in its own way.
	UEXPECT_EQ(sys(NR_pwrite64, fd, "X", 1, 0, 0), 1);
	pid_t pid = fork();
	if (pid == 0) {
		long nb = open_("/tmp-mand/f", O_RDWR | O_NONBLOCK);
		char c[4];
		int bad = sys(__NR_read, nb, c, 4) != -EAGAIN;
		bad |= (sys(NR_pwrite64, nb, "y", 1, 5, 0) != -EAGAIN) << 1;
		bad |= (sys(__NR_ftruncate, nb, 3) != -EAGAIN) << 2;
		bad |= (sys(NR_pread64, nb, c, 4, 12, 0) != 4) << 3; // beyond the lock
		// Growing to 8 GiB covers the lock at 4 GiB + 16: the range must not be cut to 32 bits.
		bad |= (sys(NR_ftruncate64, nb, 0, 2) != -EAGAIN) << 5;
		// A blocking read waits for the lock to go.
		long b = open_("/tmp-mand/f", O_RDONLY);
		bad |= (sys(__NR_read, b, c, 4) != 4 || c[0] != 'X') << 4;
		close((int)nb);
		close((int)b);
		_exit(bad);
	}
	UEXPECT(wait_for_waiter());
	UEXPECT(read_locks(buf, sizeof(buf)) > 0);
	UEXPECT(strstr(buf, "ACCESS MANDATORY"));
	UEXPECT_EQ(lk(fd, F_SETLK64, F_UNLCK, 0, 0), 0);
	UEXPECT_EQ(reap(pid), 0);
	close((int)fd);
	UEXPECT_EQ(sys(__NR_unlink, "/tmp-mand/f"), 0);

	// A FIFO there is held to the lock as well, at its position 0: with data queued by the
	// holder, another opener's read and write are refused, and the data stays for the holder.
	UASSERT(sys(__NR_mknod, "/tmp-mand/p", 010644 /* S_IFIFO */, 0) == 0);
	UEXPECT_EQ(sys(__NR_chmod, "/tmp-mand/p", 02644), 0);
	long fifo = open_("/tmp-mand/p", O_RDWR | O_NONBLOCK);
	UASSERT(fifo >= 0);
	UEXPECT_EQ(lk(fifo, F_SETLK64, F_WRLCK, 0, 10), 0);
	UEXPECT_EQ(write((int)fifo, "fifo", 4), 4);
	pid = fork();
	if (pid == 0) {
		long nb = open_("/tmp-mand/p", O_RDWR | O_NONBLOCK);
		char c[4];
		int bad = nb < 0;
		bad |= (sys(__NR_read, nb, c, 4) != -EAGAIN) << 1;
		bad |= (sys(__NR_write, nb, "y", 1) != -EAGAIN) << 2;
		close((int)nb);
		_exit(bad);
	}
	UEXPECT_EQ(reap(pid), 0);
	char got[8];
	UEXPECT_EQ(sys(__NR_read, fifo, got, sizeof(got)), 4);
	UEXPECT(!memcmp(got, "fifo", 4));
	close((int)fifo);
	UEXPECT_EQ(sys(__NR_unlink, "/tmp-mand/p"), 0);
	UEXPECT_EQ(sys(52, "/tmp-mand", 0), 0);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
