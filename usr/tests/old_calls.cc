// The old calls that programs built long ago still make: the 16-bit stat records, utime, ustat,
// the one-entry readdir, vhangup, bdflush, sysfs and the binary sysctl; and two calls for other
// address spaces and file offsets: process_vm_readv/writev and remap_file_pages.
//
// Each case works under /tmp-old and removes what it made.
#include "utest.h"
#include "files.h"

namespace {

enum : long {
	NR_oldstat = 18, NR_oldfstat = 28, NR_utime = 30, NR_ustat = 62, NR_oldlstat = 84,
	NR_readdir = 89, NR_vhangup = 111, NR_bdflush = 134, NR_sysfs = 135, NR_sysctl = 149,
	NR_ftruncate64 = 194, NR_chown32 = 212, NR_remap_file_pages = 257, NR_statfs64 = 268,
	NR_pread64 = 180, NR_process_vm_readv = 347, NR_process_vm_writev = 348,
};

enum : int {
	EPERM = 1, ENOENT = 2, ESRCH = 3, EIO = 5, EBADF = 9, EACCES = 13, EFAULT = 14,
	ENOTDIR = 20, EINVAL = 22, ENOSYS = 38, EOVERFLOW = 75,
};

enum : int {
	O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100, O_NOCTTY = 0400, O_TRUNC = 01000,
	O_LARGEFILE = 0100000, O_DIRECTORY = 0200000,
};

struct old_stat {
	unsigned short st_dev, st_ino, st_mode, st_nlink, st_uid, st_gid, st_rdev, pad;
	unsigned long st_size, st_atime, st_mtime, st_ctime;
};
static_assert(sizeof(struct old_stat) == 32);

struct ustat {
	int f_tfree;
	unsigned long f_tinode;
	char f_fname[6];
	char f_fpack[6];
};
static_assert(sizeof(struct ustat) == 20);

struct old_dirent {
	unsigned long d_ino;
	unsigned long d_offset;
	unsigned short d_namlen;
	char d_name[256];
};

struct sysctl_args {
	int *name;
	int nlen;
	void *oldval;
	size_t *oldlenp;
	void *newval;
	size_t newlen;
	unsigned long unused[4];
};
static_assert(sizeof(struct sysctl_args) == 40);

struct iovec {
	void *iov_base;
	size_t iov_len;
};

char *const bad = (char *)0xc0001000;

// Runs fn in a child as user 1000 and returns its exit status (0: every check held).
int as_user(int (*fn)(void))
{
	pid_t pid = fork();
	if (pid == 0) {
		if (sys(__NR_setresuid32, 1000, 1000, 1000))
			_exit(100);
		_exit(fn());
	}
	int status = -1;
	if (wait4(pid, &status, 0, nullptr) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}


void make_dir(const char *path)
{
	sys(__NR_mkdir, "/tmp-old", 0755);
	sys(__NR_mkdir, path, 0755);
}

} // namespace

// ---- status records ----

UTEST(old_stat_records)
{
	make_dir("/tmp-old/st");
	put_file("/tmp-old/st/f", "twelve bytes");
	sys(__NR_symlink, "f", "/tmp-old/st/l");
	struct old_stat os;
	struct stat64 st;

	UEXPECT_EQ(sys(NR_oldstat, "/tmp-old/st/f", &os), 0);
	UEXPECT_EQ(stat_("/tmp-old/st/f", &st), 0);
	UEXPECT_EQ(os.st_size, 12);
	UEXPECT_EQ(os.st_mode, st.st_mode);
	UEXPECT_EQ(os.st_nlink, 1);
	UEXPECT_EQ(os.st_ino, st.st_ino);
	UEXPECT_EQ(os.st_mtime, st.st_mtime);
	UEXPECT_EQ(os.pad, 0);
	// lstat sees the link itself, stat what it names.
	UEXPECT_EQ(sys(NR_oldlstat, "/tmp-old/st/l", &os), 0);
	UEXPECT_EQ(os.st_mode & 0170000, 0120000);
	UEXPECT_EQ(sys(NR_oldstat, "/tmp-old/st/l", &os), 0);
	UEXPECT_EQ(os.st_mode & 0170000, 0100000);

	// An owner beyond 16 bits shows as the overflow id; the 64-bit record keeps it.
	UEXPECT_EQ(sys(NR_chown32, "/tmp-old/st/f", 70000, 70001), 0);
	UEXPECT_EQ(sys(NR_oldstat, "/tmp-old/st/f", &os), 0);
	UEXPECT_EQ(os.st_uid, 65534);
	UEXPECT_EQ(os.st_gid, 65534);
	UEXPECT_EQ(stat_("/tmp-old/st/f", &st), 0);
	UEXPECT_EQ(st.st_uid, 70000);

	// A size that does not fit the 32-bit field is refused, never cut.
	long fd = open_("/tmp-old/st/big", O_CREAT | O_RDWR | O_LARGEFILE);
	UASSERT(fd >= 0);
	UEXPECT_EQ(sys(NR_ftruncate64, fd, 0, 3), 0); // 12 GiB, sparse
	UEXPECT_EQ(stat_("/tmp-old/st/big", &st), 0);
	UEXPECT_EQ(st.st_size, 3LL << 32);
	long rd = open_("/tmp-old/st/f", O_RDONLY);
	UEXPECT_TABLE(t,
	      { "stat of a big file", sys(NR_oldstat, "/tmp-old/st/big", &os), -EOVERFLOW },
	      { "fstat of a big file", sys(NR_oldfstat, fd, &os), -EOVERFLOW },
	      { "fstat", sys(NR_oldfstat, rd, &os), 0 },
	      { "fstat bad descriptor", sys(NR_oldfstat, 999, &os), -EBADF },
	      { "stat missing", sys(NR_oldstat, "/tmp-old/st/none", &os), -ENOENT },
	      { "stat bad path", sys(NR_oldstat, bad, &os), -EFAULT },
	      { "stat bad buffer", sys(NR_oldstat, "/tmp-old/st/f", bad), -EFAULT },
	      { "lstat bad buffer", sys(NR_oldlstat, "/tmp-old/st/l", bad), -EFAULT },
	      { "fstat bad buffer", sys(NR_oldfstat, rd, bad), -EFAULT });
	close((int)fd);
	close((int)rd);
	sys(__NR_unlink, "/tmp-old/st/big");
	sys(__NR_unlink, "/tmp-old/st/l");
	sys(__NR_unlink, "/tmp-old/st/f");
	UEXPECT_EQ(sys(__NR_rmdir, "/tmp-old/st"), 0);
}

static int utime_as_user(void)
{
	int bad_checks = 0;
	const int times[2] = { 5, 6 };
	// Explicit times need ownership; "now" needs write access.
	bad_checks += sys(NR_utime, "/tmp-old/ut/f", times) != -EPERM;
	bad_checks += sys(NR_utime, "/tmp-old/ut/f", nullptr) != -EACCES;
	bad_checks += sys(NR_utime, "/tmp-old/ut/open", nullptr) != 0;
	return bad_checks;
}

UTEST(utime_sets_or_touches)
{
	make_dir("/tmp-old/ut");
	put_file("/tmp-old/ut/f", "x");
	put_file("/tmp-old/ut/open", "x");
	sys(__NR_chmod, "/tmp-old/ut/open", 0666);
	struct stat64 st;
	const int times[2] = { 1000, 2000 };

	UEXPECT_EQ(sys(NR_utime, "/tmp-old/ut/f", times), 0);
	UEXPECT_EQ(stat_("/tmp-old/ut/f", &st), 0);
	UEXPECT_EQ(st.st_atime, 1000);
	UEXPECT_EQ(st.st_mtime, 2000);
	UEXPECT_EQ(st.st_mtime_nsec, 0);
	UEXPECT_EQ(sys(NR_utime, "/tmp-old/ut/f", nullptr), 0);
	UEXPECT_EQ(stat_("/tmp-old/ut/f", &st), 0);
	UEXPECT(st.st_mtime > 2000);
	UEXPECT_EQ(st.st_atime, st.st_mtime);
	UEXPECT_TABLE(t,
	      { "bad times", sys(NR_utime, "/tmp-old/ut/f", bad), -EFAULT },
	      { "bad path", sys(NR_utime, bad, times), -EFAULT },
	      { "missing", sys(NR_utime, "/tmp-old/ut/none", times), -ENOENT });
	UEXPECT_EQ(as_user(utime_as_user), 0);
	sys(__NR_unlink, "/tmp-old/ut/f");
	sys(__NR_unlink, "/tmp-old/ut/open");
	UEXPECT_EQ(sys(__NR_rmdir, "/tmp-old/ut"), 0);
}

// ustat finds the file system by its device number: a small tmpfs of its own shows its own
// free counts, and they follow what is written there.
UTEST(ustat_reports_the_device_free_counts)
{
	make_dir("/tmp-old/us");
	UASSERT(sys(__NR_mount, "none", "/tmp-old/us", "tmpfs", 0, "size=64k,nr_inodes=50") == 0);
	struct stat64 st;
	struct statfs64 sfs;
	struct ustat u;

	UEXPECT_EQ(stat_("/tmp-old/us", &st), 0);
	unsigned long dev = (unsigned long)st.st_dev;
	UEXPECT_EQ(sys(NR_statfs64, "/tmp-old/us", sizeof(sfs), &sfs), 0);
	memset(&u, 0x55, sizeof(u));
	UEXPECT_EQ(sys(NR_ustat, dev, &u), 0);
	UEXPECT_EQ(u.f_tfree, (long)sfs.f_bfree);
	UEXPECT_EQ(u.f_tinode, (long)sfs.f_ffree);
	UEXPECT_EQ(u.f_tfree, 16);
	UEXPECT(u.f_fname[0] == 0 && u.f_fpack[5] == 0);

	char page[4096];
	memset(page, 'p', sizeof(page));
	long fd = open_("/tmp-old/us/f", O_CREAT | O_WRONLY);
	UEXPECT_EQ(write((int)fd, page, sizeof(page)), 4096);
	close((int)fd);
	struct ustat after;
	UEXPECT_EQ(sys(NR_ustat, dev, &after), 0);
	UEXPECT_EQ(after.f_tfree, u.f_tfree - 1);
	UEXPECT_EQ(after.f_tinode, u.f_tinode - 1);
	UEXPECT_TABLE(t,
	      { "no such device", sys(NR_ustat, 0xfff00, &u), -EINVAL },
	      { "bad buffer", sys(NR_ustat, dev, bad), -EFAULT });
	sys(__NR_unlink, "/tmp-old/us/f");
	UEXPECT_EQ(sys(__NR_umount, "/tmp-old/us"), 0);
	UEXPECT_EQ(sys(NR_ustat, dev, &u), -EINVAL);
	UEXPECT_EQ(sys(__NR_rmdir, "/tmp-old/us"), 0);
}

// ---- directory reading, one entry a call ----

UTEST(readdir_returns_one_entry_per_call)
{
	make_dir("/tmp-old/rd");
	put_file("/tmp-old/rd/a", "");
	put_file("/tmp-old/rd/bb", "");
	long fd = open_("/tmp-old/rd", O_RDONLY | O_DIRECTORY);
	UASSERT(fd >= 0);
	struct old_dirent d;
	int seen = 0, calls = 0;
	unsigned long bb_offset = ~0ul;
	long r;

	while ((r = sys(NR_readdir, fd, &d, 1)) == 1 && calls < 10) {
		calls++;
		UEXPECT_EQ(d.d_namlen, strlen(d.d_name));
		if (!strcmp(d.d_name, "."))
			seen |= 1;
		else if (!strcmp(d.d_name, ".."))
			seen |= 2;
		else if (!strcmp(d.d_name, "a"))
			seen |= 4;
		else if (!strcmp(d.d_name, "bb"))
			seen |= 8, bb_offset = d.d_offset;
		else
			utest_fail(t, __FILE__, __LINE__, "unexpected entry %s", d.d_name);
	}
	UEXPECT_EQ(r, 0);
	UEXPECT_EQ(calls, 4);
	UEXPECT_EQ(seen, 15);
	// The offset given is the entry's own: seeking there reads the same entry again.
	UEXPECT_EQ(sys(__NR_lseek, fd, bb_offset, 0), (long)bb_offset);
	UEXPECT_EQ(sys(NR_readdir, fd, &d, 1), 1);
	UEXPECT(!strcmp(d.d_name, "bb"));

	long file = open_("/tmp-old/rd/a", O_RDONLY);
	UEXPECT_EQ(sys(__NR_lseek, fd, 0, 0), 0);
	UEXPECT_TABLE(t,
	      { "bad buffer", sys(NR_readdir, fd, bad, 1), -EFAULT },
	      { "a file", sys(NR_readdir, file, &d, 1), -ENOTDIR },
	      { "bad descriptor", sys(NR_readdir, 999, &d, 1), -EBADF });
	close((int)file);
	close((int)fd);
	sys(__NR_unlink, "/tmp-old/rd/a");
	sys(__NR_unlink, "/tmp-old/rd/bb");
	UEXPECT_EQ(sys(__NR_rmdir, "/tmp-old/rd"), 0);
}

// ---- privileged leftovers ----

static int privileged_calls_as_user(void)
{
	int bad_checks = 0;
	bad_checks += sys(NR_vhangup) != -EPERM;
	bad_checks += sys(NR_bdflush, 1, 0) != -EPERM;
	return bad_checks;
}

#define TIOCGPTN 0x80045430
#define TIOCSPTLCK 0x40045431

// A session leader hangs up its own terminal: the descriptor it held answers -EIO from then on.
UTEST(vhangup_hangs_up_the_controlling_terminal)
{
	struct stat64 dev, pts;
	UASSERT(stat_("/dev", &dev) == 0);
	sys(__NR_mkdir, "/dev/pts", 0755);
	if (stat_("/dev/pts", &pts) == 0 && pts.st_dev == dev.st_dev)
		sys(__NR_mount, "devpts", "/dev/pts", "devpts", 0, "ptmxmode=666");
	int master = (int)open_("/dev/ptmx", O_RDWR | O_NOCTTY);
	UASSERT(master >= 0);
	int n = -1, unlock = 0;
	UASSERT(sys(__NR_ioctl, master, TIOCGPTN, &n) == 0);
	UASSERT(sys(__NR_ioctl, master, TIOCSPTLCK, &unlock) == 0);

	pid_t pid = fork();
	if (pid == 0) {
		char path[32];
		snprintf(path, sizeof(path), "/dev/pts/%d", n);
		if (sys(__NR_setsid) < 0)
			_exit(10);
		int slave = (int)open_(path, O_RDWR); // becomes the session's terminal
		if (slave < 0)
			_exit(11);
		if (write(slave, "a", 1) != 1)
			_exit(12);
		// The hang-up signals the session's leader, the caller itself, as a login program
		// that ignores it before starting afresh on the line.
		if (rt_sigaction(1, KSIG_IGN, 0) != 0)
			_exit(15);
		if (sys(NR_vhangup) != 0)
			_exit(13);
		_exit(write(slave, "b", 1) == -EIO ? 0 : 14);
	}
	int status = -1;
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT(WIFEXITED(status));
	UEXPECT_EQ(WEXITSTATUS(status), 0);
	close(master);
	// A caller without a terminal has nothing to hang up.
	pid = fork();
	if (pid == 0)
		_exit(sys(__NR_setsid) >= 0 && sys(NR_vhangup) == 0 ? 0 : 1);
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT_EQ(status, 0);
	UEXPECT_EQ(as_user(privileged_calls_as_user), 0);
}

UTEST(bdflush_is_a_no_op_or_an_exit)
{
	UEXPECT_EQ(sys(NR_bdflush, 2, 0), 0);
	UEXPECT_EQ(sys(NR_bdflush, 0, 12345), 0);
	// func 1 is the daemon's request to run: it ends the caller with status 0.
	pid_t pid = fork();
	if (pid == 0) {
		sys(NR_bdflush, 1, 0);
		_exit(7);
	}
	int status = -1;
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT(WIFEXITED(status));
	UEXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- the registry of file-system types and the binary sysctl ----

// The registry by index and as /proc/filesystems: the same types in the same order.
UTEST(sysfs_lists_the_file_system_types_by_index)
{
	struct stat64 st;
	if (stat_("/proc/self", &st) != 0) {
		sys(__NR_mkdir, "/proc", 0555);
		UASSERT(sys(__NR_mount, "proc", "/proc", "proc", 0, nullptr) == 0);
	}
	static char list[2048];
	long fd = open_("/proc/filesystems", O_RDONLY);
	UASSERT(fd >= 0);
	long len = 0, got;
	while ((got = read((int)fd, list + len, sizeof(list) - 1 - (size_t)len)) > 0)
		len += got;
	close((int)fd);
	list[len] = 0;

	long n = sys(NR_sysfs, 3);
	UASSERT(n >= 2);
	bool tmpfs = false, ramfs = false;
	const char *line = list;
	for (long i = 0; i < n; i++) {
		char name[64], want[80];
		memset(name, 0x7f, sizeof(name));
		UEXPECT_EQ(sys(NR_sysfs, 2, i, name), 0);
		bool terminated = false;
		for (char ch : name)
			terminated |= ch == 0;
		UASSERT(terminated);
		UEXPECT_EQ(sys(NR_sysfs, 1, name), i);
		tmpfs |= !strcmp(name, "tmpfs");
		ramfs |= !strcmp(name, "ramfs");
		// No type here needs a block device.
		int wlen = snprintf(want, sizeof(want), "nodev\t%s\n", name);
		if (strncmp(line, want, (size_t)wlen) != 0) {
			utest_fail(t, __FILE__, __LINE__, "line %ld of /proc/filesystems is not %s", i,
				   name);
			break;
		}
		line += wlen;
	}
	UEXPECT_EQ(*line, 0);
	UEXPECT(tmpfs && ramfs);
	char name[64];
	UEXPECT_TABLE(t,
	      { "index past the end", sys(NR_sysfs, 2, n, name), -EINVAL },
	      { "unknown name", sys(NR_sysfs, 1, "nosuchfs"), -EINVAL },
	      { "a prefix of a name", sys(NR_sysfs, 1, "tmp"), -EINVAL },
	      { "option 0", sys(NR_sysfs, 0), -EINVAL },
	      { "option 4", sys(NR_sysfs, 4), -EINVAL },
	      { "bad name", sys(NR_sysfs, 1, bad), -EFAULT },
	      { "bad buffer", sys(NR_sysfs, 2, 0, bad), -EFAULT });
}

UTEST(binary_sysctl_is_refused_after_its_checks)
{
	int name[11] = { 1, 4 };
	char old[64];
	size_t oldlen = sizeof(old);
	struct sysctl_args a = { name, 2, old, &oldlen, nullptr, 0, {} };
	static const size_t readonly_len = 64;

	UEXPECT_EQ(sys(NR_sysctl, &a), -ENOSYS);
	UEXPECT_EQ(oldlen, sizeof(old));
	a.nlen = 11;
	UEXPECT_EQ(sys(NR_sysctl, &a), -ENOTDIR);
	a.nlen = -1;
	UEXPECT_EQ(sys(NR_sysctl, &a), -ENOTDIR);
	a.nlen = 10;
	UEXPECT_EQ(sys(NR_sysctl, &a), -ENOSYS);
	a.nlen = 2;
	a.name = (int *)bad;
	UEXPECT_EQ(sys(NR_sysctl, &a), -EFAULT);
	a.name = name;
	a.oldlenp = nullptr;
	UEXPECT_EQ(sys(NR_sysctl, &a), -EFAULT); // a buffer without its length
	// The length is written back: a read-only one faults.
	a.oldlenp = (size_t *)&readonly_len;
	UEXPECT_EQ(sys(NR_sysctl, &a), -EFAULT);
	a.oldval = nullptr;
	a.oldlenp = nullptr;
	UEXPECT_EQ(sys(NR_sysctl, &a), -ENOSYS);
	UEXPECT_EQ(sys(NR_sysctl, bad), -EFAULT);
}

// ---- other address spaces ----

static char shared_buf[64] = "parent's copy";

static int remote_access_as_user(void)
{
	char buf[8];
	struct iovec l = { buf, sizeof(buf) }, r = { shared_buf, sizeof(buf) };
	int bad_checks = 0;
	// The parent runs as root: it cannot be traced by this user.
	bad_checks += sys(NR_process_vm_readv, getppid(), &l, 1, &r, 1, 0) != -EPERM;
	bad_checks += sys(NR_process_vm_writev, getppid(), &l, 1, &r, 1, 0) != -EPERM;
	// Its own memory is always open to it.
	bad_checks += sys(NR_process_vm_readv, getpid(), &l, 1, &r, 1, 0) != 8;
	return bad_checks;
}

UTEST(process_vm_copies_between_processes)
{
	int up[2], down[2];
	UASSERT(sys(__NR_pipe, up) == 0 && sys(__NR_pipe, down) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		char c;
		strcpy(shared_buf, "the child's data");
		write(up[1], "r", 1);
		read(down[0], &c, 1);
		_exit(strcmp(shared_buf, "written by the parent") ? 1 : 0);
	}
	char c;
	UASSERT(read(up[0], &c, 1) == 1);
	char a[8], b[32];
	memset(b, 0, sizeof(b));
	struct iovec local[2] = { { a, 4 }, { b, 13 } };
	struct iovec remote[2] = { { shared_buf, 10 }, { shared_buf + 10, 7 } };
	// Two local and two remote pieces of different cuts: the bytes run through in order.
	UEXPECT_EQ(sys(NR_process_vm_readv, pid, local, 2, remote, 2, 0), 17);
	UEXPECT(!memcmp(a, "the ", 4));
	UEXPECT(!strcmp(b, "child's data"));
	UEXPECT(!strcmp(shared_buf, "parent's copy"));
	const char msg[] = "written by the parent";
	struct iovec out = { (void *)msg, sizeof(msg) };
	struct iovec there = { shared_buf, sizeof(msg) };
	UEXPECT_EQ(sys(NR_process_vm_writev, pid, &out, 1, &there, 1, 0), (long)sizeof(msg));
	write(down[1], "w", 1);
	int status = -1;
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT_EQ(status, 0);
	close(up[0]);
	close(up[1]);
	close(down[0]);
	close(down[1]);

	// The process is gone now.
	UEXPECT_TABLE(t,
	      { "no such process", sys(NR_process_vm_readv, pid, local, 1, remote, 1, 0), -ESRCH },
	      { "flags", sys(NR_process_vm_readv, getpid(), local, 1, remote, 1, 1), -EINVAL },
	      { "nothing to copy", sys(NR_process_vm_readv, pid, local, 0, remote, 1, 0), 0 });
	UEXPECT_EQ(as_user(remote_access_as_user), 0);
}

UTEST(process_vm_edges_of_the_remote_range)
{
	const long page = 4096;
	char *m = (char *)sys(__NR_mmap2, 0, 2 * page, 3, 0x22, -1, 0);
	UASSERT((unsigned long)m < 0xfffff000ul);
	UASSERT(sys(__NR_munmap, m + page, page) == 0);
	memset(m, 'e', page);
	char buf[16];
	struct iovec l = { buf, 10 }, r = { m + page - 5, 10 };
	// The copy stops where the mapping ends; what came before counts.
	UEXPECT_EQ(sys(NR_process_vm_readv, getpid(), &l, 1, &r, 1, 0), 5);
	r.iov_base = m + page;
	UEXPECT_EQ(sys(NR_process_vm_readv, getpid(), &l, 1, &r, 1, 0), -EFAULT);
	l.iov_base = bad;
	r.iov_base = m;
	UEXPECT_EQ(sys(NR_process_vm_readv, getpid(), &l, 1, &r, 1, 0), -EFAULT);
	UEXPECT_EQ(sys(NR_process_vm_readv, getpid(), bad, 1, &r, 1, 0), -EFAULT);
	UEXPECT_EQ(sys(NR_process_vm_readv, getpid(), &l, 1, bad, 1, 0), -EFAULT);
	sys(__NR_munmap, m, page);

	// Twenty pages and more at an odd offset: the pages are pinned in a batch larger than the
	// on-stack array.
	const long len = 20 * page + 50;
	char *src = (char *)sys(__NR_mmap2, 0, 22 * page, 3, 0x22, -1, 0);
	char *dst = (char *)sys(__NR_mmap2, 0, 22 * page, 3, 0x22, -1, 0);
	UASSERT((unsigned long)src < 0xfffff000ul && (unsigned long)dst < 0xfffff000ul);
	for (long i = 0; i < len; i++)
		src[100 + i] = (char)(i * 7 + i / 4096);
	struct iovec sl = { dst + 3, (size_t)len }, sr = { src + 100, (size_t)len };
	UEXPECT_EQ(sys(NR_process_vm_readv, getpid(), &sl, 1, &sr, 1, 0), len);
	UEXPECT(!memcmp(dst + 3, src + 100, (size_t)len));
	memset(src, 0, 22 * page);
	UEXPECT_EQ(sys(NR_process_vm_writev, getpid(), &sl, 1, &sr, 1, 0), len);
	UEXPECT(!memcmp(dst + 3, src + 100, (size_t)len));
	sys(__NR_munmap, src, 22 * page);
	sys(__NR_munmap, dst, 22 * page);
}

// ---- file offsets of a shared mapping ----

UTEST(remap_file_pages_moves_file_pages_under_a_mapping)
{
	const long page = 4096;
	make_dir("/tmp-old/rf");
	long fd = open_("/tmp-old/rf/f", O_CREAT | O_RDWR);
	UASSERT(fd >= 0);
	char buf[4096];
	for (int i = 0; i < 4; i++) {
		memset(buf, 'A' + i, sizeof(buf));
		write((int)fd, buf, sizeof(buf));
	}
	char *m = (char *)sys(__NR_mmap2, 0, 4 * page, 3, 1, fd, 0);
	UASSERT((unsigned long)m < 0xfffff000ul);
	UEXPECT_EQ(m[0], 'A');

	UEXPECT_EQ(sys(NR_remap_file_pages, m, page, 0, 3, 0), 0);
	UEXPECT_EQ(m[0], 'D');
	UEXPECT_EQ(m[page], 'B');
	UEXPECT_EQ(m[3 * page], 'D');
	// Writes through the moved page reach the file page it now shows.
	m[1] = 'x';
	UEXPECT_EQ(sys(NR_pread64, fd, buf, 2, 3 * page, 0), 2);
	UEXPECT_EQ(buf[1], 'x');
	// The offset it already has: nothing changes.
	UEXPECT_EQ(sys(NR_remap_file_pages, m + page, page, 0, 1, 0), 0);
	UEXPECT_EQ(m[page], 'B');
	char *p = (char *)sys(__NR_mmap2, 0, page, 3, 2, fd, 0);
	UASSERT((unsigned long)p < 0xfffff000ul);
	UEXPECT_TABLE(t,
	      { "a protection", sys(NR_remap_file_pages, m, page, 1, 2, 0), -EINVAL },
	      { "no whole page", sys(NR_remap_file_pages, m, page - 1, 0, 2, 0), -EINVAL },
	      { "past the mapping", sys(NR_remap_file_pages, m, 5 * page, 0, 2, 0), -EINVAL },
	      { "a private mapping", sys(NR_remap_file_pages, p, page, 0, 2, 0), -EINVAL },
	      { "wrapping range", sys(NR_remap_file_pages, 0xfffff000ul, 2 * page, 0, 0, 0), -EINVAL },
	      { "wrapping offset", sys(NR_remap_file_pages, m, 2 * page, 0, ~0ul, 0), -EINVAL });
	UEXPECT_EQ(m[0], 'D');
	UEXPECT_EQ(m[1], 'x');
	sys(__NR_munmap, p, page);
	sys(__NR_munmap, m, 4 * page);
	close((int)fd);
	sys(__NR_unlink, "/tmp-old/rf/f");
	UEXPECT_EQ(sys(__NR_rmdir, "/tmp-old/rf"), 0);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
