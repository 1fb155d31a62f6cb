// The file system calls as a program sees them: opening with each flag, reads and writes at the
// boundaries, descriptor duplication, directory listings, status records, directory changes
// with their errors, rights as an unprivileged user, mounts, binds and pivot_root, and a bad
// pointer in every call that takes one.
//
// Each case works in a directory of its own under /tmp-vfs and removes what it made.
#include "utest.h"
#include "files.h"

// ---- system-call stubs this program needs beyond the runtime's ----

namespace {

enum : long {
	NR_pread64 = 180, NR_pwrite64 = 181, NR_dup3 = 330, NR_fstatat64 = 300, NR_statfs64 = 268,
	NR_pivot_root = 217, NR_umount2 = 52, NR_sendfile64 = 239, NR_fchmod = 94,
	NR_fchown32 = 207, NR_chown32 = 212, NR_utimensat = 320, NR_preadv = 333,
};

enum : int {
	O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100, O_EXCL = 0200, O_TRUNC = 01000,
	O_APPEND = 02000, O_DIRECTORY = 0200000, O_NOFOLLOW = 0400000, O_CLOEXEC = 02000000,
	O_PATH = 010000000,
};

enum : int {
	EPERM = 1, ENOENT = 2, EBADF = 9, EACCES = 13, EFAULT = 14, EBUSY = 16, EEXIST = 17,
	EXDEV = 18, ENOTDIR = 20, EISDIR = 21, EINVAL = 22, ENAMETOOLONG = 36, ENOTEMPTY = 39,
	ELOOP = 40,
};

enum : int { F_GETFD = 1, FD_CLOEXEC = 1, AT_FDCWD = -100, AT_EMPTY_PATH = 0x1000 };
enum : unsigned long { MS_RDONLY = 1, MS_BIND = 4096, MS_REC = 16384, MNT_DETACH = 2 };

struct iovec {
	void *iov_base;
	size_t iov_len;
};

long mkdir_(const char *p, int mode = 0755) { return sys(__NR_mkdir, p, mode); }
long rmdir_(const char *p) { return sys(__NR_rmdir, p); }
long unlink_(const char *p) { return sys(__NR_unlink, p); }
long rename_(const char *a, const char *b) { return sys(__NR_rename, a, b); }
long link_(const char *a, const char *b) { return sys(__NR_link, a, b); }
long symlink_(const char *a, const char *b) { return sys(__NR_symlink, a, b); }
long lseek_(int fd, long off, int whence) { return sys(__NR_lseek, fd, off, whence); }
long pread_(int fd, void *b, size_t n, long long pos)
{
	return sys(NR_pread64, fd, b, n, (unsigned long)pos, (unsigned long)(pos >> 32));
}
long pwrite_(int fd, const void *b, size_t n, long long pos)
{
	return sys(NR_pwrite64, fd, b, n, (unsigned long)pos, (unsigned long)(pos >> 32));
}
long mount_(const char *dev, const char *dir, const char *type, unsigned long flags,
	    const void *data = nullptr)
{
	return sys(__NR_mount, dev, dir, type, flags, data);
}
long umount_(const char *dir, int flags = 0) { return sys(NR_umount2, dir, flags); }

} // namespace

// ---- helpers ----

static long size_of(const char *path)
{
	struct stat64 st;
	long err = stat_(path, &st);
	return err ? err : (long)st.st_size;
}


// ---- cases ----

UTEST(open_flags)
{
	UASSERT(mkdir_("/tmp-vfs") == 0 || mkdir_("/tmp-vfs") == -EEXIST);
	UASSERT(mkdir_("/tmp-vfs/of") == 0);
	put_file("/tmp-vfs/of/f", "content");
	UEXPECT_EQ(symlink_("f", "/tmp-vfs/of/l"), 0);
	long fd = open_("/tmp-vfs/of/new", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC);
	UEXPECT(fd >= 0);
	UEXPECT_EQ(sys(__NR_fcntl64, fd, F_GETFD), FD_CLOEXEC);
	close((int)fd);
	fd = open_("/tmp-vfs/of/f", O_WRONLY | O_APPEND);
	UEXPECT_EQ(write((int)fd, "+", 1), 1);
	close((int)fd);
	UEXPECT_EQ(size_of("/tmp-vfs/of/f"), 8);
	fd = open_("/tmp-vfs/of/l", O_PATH | O_NOFOLLOW);
	char c;
	UEXPECT_EQ(read((int)fd, &c, 1), -EBADF);
	close((int)fd);
	UEXPECT_TABLE(t,
	      { "O_CREAT|O_EXCL on a file", open_("/tmp-vfs/of/f", O_CREAT | O_EXCL | O_WRONLY), -EEXIST },
	      { "O_DIRECTORY on a file", open_("/tmp-vfs/of/f", O_DIRECTORY), -ENOTDIR },
	      { "O_NOFOLLOW on a link", open_("/tmp-vfs/of/l", O_NOFOLLOW), -ELOOP },
	      { "write on a directory", open_("/tmp-vfs/of", O_WRONLY), -EISDIR },
	      { "missing", open_("/tmp-vfs/of/none", O_RDONLY), -ENOENT });
	fd = open_("/tmp-vfs/of/f", O_RDWR | O_TRUNC);
	UEXPECT(fd >= 0);
	close((int)fd);
	UEXPECT_EQ(size_of("/tmp-vfs/of/f"), 0);
	unlink_("/tmp-vfs/of/f");
	unlink_("/tmp-vfs/of/l");
	unlink_("/tmp-vfs/of/new");
	UEXPECT_EQ(rmdir_("/tmp-vfs/of"), 0);
}

UTEST(read_write_boundaries)
{
	char buf[16];
	mkdir_("/tmp-vfs");
	long fd = open_("/tmp-vfs/rw", O_CREAT | O_RDWR | O_TRUNC);
	UASSERT(fd >= 0);
	UEXPECT_EQ(pwrite_((int)fd, "abc", 3, 4096), 3);
	UEXPECT_EQ(lseek_((int)fd, 0, 2), 4099);
	UEXPECT_EQ(read((int)fd, buf, sizeof(buf)), 0);
	UEXPECT_EQ(pread_((int)fd, buf, 2, 4095), 2);
	UEXPECT(buf[0] == 0 && buf[1] == 'a');
	UEXPECT_EQ(pread_((int)fd, buf, 2, -1), -EINVAL);
	UEXPECT_EQ(lseek_((int)fd, 0, 5), -EINVAL);
	UEXPECT_EQ(lseek_((int)fd, -1, 0), -EINVAL);
	long long res = 0;
	UEXPECT_EQ(sys(__NR__llseek, fd, 1, 0, &res, 0), 0);
	UEXPECT(res == 0x100000000LL);
	UEXPECT_EQ(read((int)fd, buf, sizeof(buf)), 0);
	struct iovec iov[2] = { { buf, 1 }, { buf + 1, 2 } };
	UEXPECT_EQ(sys(NR_preadv, fd, iov, 2, 4096, 0), 3);
	UEXPECT(!memcmp(buf, "abc", 3));
	close((int)fd);
	unlink_("/tmp-vfs/rw");
}

// read and write at the count limits, on a pipe with a few bytes queued: any count up to the
// largest int gives what is there (a count past the largest transfer is cut to it), a count that
// is a negative int is refused, one that runs past the user range is a fault (the buffer lies
// low, as a program's data does, so that only the last count runs past it). The descriptor's mode
// is looked at before either.
UTEST(read_write_counts)
{
	static char buf[16];
	static const struct {
		const char *name;
		bool write;
		unsigned long count;
		long want;
	} cases[] = {
		{ "read of the bytes queued", false, 3, 3 },
		{ "read of the largest transfer", false, 0x7ffff000ul, 3 },
		{ "read past the largest transfer", false, 0x7ffff001ul, 3 },
		{ "read of the largest int", false, 0x7ffffffful, 3 },
		{ "read of a negative int", false, 0x80000000ul, -EINVAL },
		{ "read past the user range", false, 0xfffffffful, -EFAULT },
		{ "write of a negative int", true, 0x80000000ul, -EINVAL },
		{ "write past the user range", true, 0xfffffffful, -EFAULT },
	};
	for (const auto &c : cases) {
		int p[2];
		UASSERT(sys(__NR_pipe, p) == 0);
		UEXPECT_EQ(write(p[1], "xyz", 3), 3);
		memset(buf, 0, sizeof(buf));
		long got = c.write ? write(p[1], buf, c.count) : read(p[0], buf, c.count);
		if (got != c.want)
			utest_fail(t, __FILE__, __LINE__, "%s: %ld, not %ld", c.name, got, c.want);
		if (c.want == 3 && memcmp(buf, "xyz", 3))
			utest_fail(t, __FILE__, __LINE__, "%s: other bytes", c.name);
		// The wrong end: the mode's error comes first, whatever the count.
		UEXPECT_EQ(c.write ? write(p[0], buf, c.count) : read(p[1], buf, c.count), -EBADF);
		close(p[0]);
		close(p[1]);
	}
}

UTEST(dup_family)
{
	long fd = open_("/", O_RDONLY | O_DIRECTORY);
	UASSERT(fd >= 0);
	UEXPECT_EQ(sys(__NR_dup2, fd, fd), fd);
	UEXPECT_EQ(sys(NR_dup3, fd, fd, 0), -EINVAL);
	UEXPECT_EQ(sys(NR_dup3, fd, 50, O_CLOEXEC), 50);
	UEXPECT_EQ(sys(__NR_fcntl64, 50, F_GETFD), FD_CLOEXEC);
	UEXPECT_EQ(sys(__NR_dup2, 999, 51), -EBADF);
	UEXPECT_EQ(sys(__NR_dup2, fd, 1 << 20), -EBADF);
	long d = sys(__NR_dup, fd);
	UEXPECT(d >= 0 && d != fd);
	close((int)d);
	close(50);
	close((int)fd);
}

UTEST(directory_changes_and_errors)
{
	static char longname[300];
	memset(longname, 'n', sizeof(longname) - 1);
	mkdir_("/tmp-vfs");
	UASSERT(mkdir_("/tmp-vfs/dc") == 0);
	mkdir_("/tmp-vfs/dc/full");
	put_file("/tmp-vfs/dc/full/x", "x");
	mkdir_("/tmp-vfs/dc/empty");
	put_file("/tmp-vfs/dc/f", "f");
	symlink_("loop", "/tmp-vfs/dc/loop");
	mkdir_("/tmp-vfs/dc/m");
	UEXPECT_EQ(mount_("none", "/tmp-vfs/dc/m", "tmpfs", 0), 0);
	char path[340];
	snprintf(path, sizeof(path), "/tmp-vfs/dc/%s", longname);
	UEXPECT_TABLE(t,
	      { "mkdir existing", mkdir_("/tmp-vfs/dc/full"), -EEXIST },
	      { "rmdir non-empty", rmdir_("/tmp-vfs/dc/full"), -ENOTEMPTY },
	      { "unlink directory", unlink_("/tmp-vfs/dc/full"), -EISDIR },
	      { "rmdir file", rmdir_("/tmp-vfs/dc/f"), -ENOTDIR },
	      { "rename over non-empty", rename_("/tmp-vfs/dc/empty", "/tmp-vfs/dc/full"), -ENOTEMPTY },
	      { "rename dir over file", rename_("/tmp-vfs/dc/empty", "/tmp-vfs/dc/f"), -ENOTDIR },
	      { "rename file over dir", rename_("/tmp-vfs/dc/f", "/tmp-vfs/dc/empty"), -EISDIR },
	      { "rename across mounts", rename_("/tmp-vfs/dc/f", "/tmp-vfs/dc/m/f"), -EXDEV },
	      { "link across mounts", link_("/tmp-vfs/dc/f", "/tmp-vfs/dc/m/f"), -EXDEV },
	      { "link directory", link_("/tmp-vfs/dc/full", "/tmp-vfs/dc/l2"), -EPERM },
	      { "loop", open_("/tmp-vfs/dc/loop", O_RDONLY), -ELOOP },
	      { "through a file", open_("/tmp-vfs/dc/f/x", O_RDONLY), -ENOTDIR },
	      { "long name", mkdir_(path), -ENAMETOOLONG },
	      { "missing parent", mkdir_("/tmp-vfs/dc/no/sub"), -ENOENT },
	      { "mknod fifo", sys(__NR_mknod, "/tmp-vfs/dc/fifo", 010644, 0), 0 });
	// Over an existing target and across directories.
	put_file("/tmp-vfs/dc/g", "gg");
	UEXPECT_EQ(rename_("/tmp-vfs/dc/g", "/tmp-vfs/dc/f"), 0);
	UEXPECT_EQ(size_of("/tmp-vfs/dc/f"), 2);
	UEXPECT_EQ(rename_("/tmp-vfs/dc/f", "/tmp-vfs/dc/empty/f"), 0);
	UEXPECT_EQ(size_of("/tmp-vfs/dc/empty/f"), 2);
	char target[16];
	UEXPECT_EQ(readlink_("/tmp-vfs/dc/loop", target, sizeof(target)), 4);
	UEXPECT_EQ(size_of("/tmp-vfs/dc/m/../empty/f"), 2);
	UEXPECT_EQ(umount_("/tmp-vfs/dc/m"), 0);
	unlink_("/tmp-vfs/dc/empty/f");
	unlink_("/tmp-vfs/dc/full/x");
	unlink_("/tmp-vfs/dc/loop");
	unlink_("/tmp-vfs/dc/fifo");
	rmdir_("/tmp-vfs/dc/full");
	rmdir_("/tmp-vfs/dc/empty");
	rmdir_("/tmp-vfs/dc/m");
	UEXPECT_EQ(rmdir_("/tmp-vfs/dc"), 0);
}

UTEST(listing_and_status)
{
	static char buf[1024];
	struct stat64 st;
	struct statfs64 sfs;
	mkdir_("/tmp-vfs");
	UASSERT(mkdir_("/tmp-vfs/ls") == 0);
	put_file("/tmp-vfs/ls/a", "12345");
	UEXPECT_EQ(link_("/tmp-vfs/ls/a", "/tmp-vfs/ls/b"), 0);
	symlink_("a", "/tmp-vfs/ls/c");
	long fd = open_("/tmp-vfs/ls", O_RDONLY | O_DIRECTORY);
	UASSERT(fd >= 0);
	long n = sys(__NR_getdents64, fd, buf, sizeof(buf));
	UEXPECT(n > 0);
	int found = 0;
	for (long off = 0; off < n;) {
		unsigned short reclen = *(unsigned short *)(buf + off + 16);
		const char *name = buf + off + 19;
		found += !strcmp(name, "a") + !strcmp(name, "b") + !strcmp(name, "c") +
			 !strcmp(name, ".") + !strcmp(name, "..");
		off += reclen;
	}
	UEXPECT_EQ(found, 5);
	UEXPECT_EQ(sys(__NR_getdents64, fd, buf, sizeof(buf)), 0);
	// At the end there is nothing to fit: 0 whatever the size. From the start, a buffer too
	// small for the first entry is refused.
	UEXPECT_EQ(sys(__NR_getdents64, fd, buf, 8), 0);
	UEXPECT_EQ(lseek_((int)fd, 0, 0), 0);
	UEXPECT_EQ(sys(__NR_getdents64, fd, buf, 8), -EINVAL);
	close((int)fd);
	UEXPECT_EQ(stat_("/tmp-vfs/ls/c", &st), 0);
	UEXPECT_EQ(st.st_size, 5);
	UEXPECT_EQ(st.st_nlink, 2);
	UEXPECT_EQ(lstat_("/tmp-vfs/ls/c", &st), 0);
	UEXPECT_EQ(st.st_size, 1);
	UEXPECT_EQ(st.st_mode & 0170000, 0120000);
	fd = open_("/tmp-vfs/ls/a", O_RDONLY);
	UEXPECT_EQ(sys(NR_fstatat64, fd, "", &st, AT_EMPTY_PATH), 0);
	UEXPECT_EQ(st.st_size, 5);
	UEXPECT_EQ(fstat_((int)fd, &st), 0);
	UEXPECT_EQ(st.st_mode & 0777, 0644 & ~022);
	close((int)fd);
	UEXPECT_EQ(sys(NR_statfs64, "/tmp-vfs", sizeof(sfs), &sfs), 0);
	UEXPECT(sfs.f_bsize == 4096);
	unlink_("/tmp-vfs/ls/a");
	unlink_("/tmp-vfs/ls/b");
	unlink_("/tmp-vfs/ls/c");
	UEXPECT_EQ(rmdir_("/tmp-vfs/ls"), 0);
}

UTEST(rights_as_an_unprivileged_user)
{
	mkdir_("/tmp-vfs");
	UASSERT(mkdir_("/tmp-vfs/up") == 0);
	put_file("/tmp-vfs/up/root-only", "secret");
	sys(__NR_chmod, "/tmp-vfs/up/root-only", 0600);
	sys(__NR_chmod, "/tmp-vfs/up", 0777);
	pid_t pid = fork();
	if (pid == 0) {
		int bad = 0;
		if (sys(__NR_setresuid32, 1000, 1000, 1000))
			_exit(100);
		bad += open_("/tmp-vfs/up/root-only", O_RDONLY) != -EACCES;
		bad += sys(__NR_chmod, "/tmp-vfs/up/root-only", 0666) != -EPERM;
		bad += sys(NR_chown32, "/tmp-vfs/up/root-only", 1000, 1000) != -EPERM;
		long fd = open_("/tmp-vfs/up/mine", O_CREAT | O_WRONLY, 0600);
		bad += fd < 0;
		bad += sys(NR_fchmod, fd, 0640) != 0;
		bad += sys(NR_fchown32, fd, 0, 0) != -EPERM;
		bad += sys(NR_utimensat, AT_FDCWD, "/tmp-vfs/up/root-only", (void *)nullptr, 0) != -EACCES;
		bad += mount_("none", "/tmp-vfs/up", "tmpfs", 0) != -EPERM;
		close((int)fd);
		_exit(bad);
	}
	int status = 0;
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT(WIFEXITED(status));
	UEXPECT_EQ(WEXITSTATUS(status), 0);
	unlink_("/tmp-vfs/up/mine");
	unlink_("/tmp-vfs/up/root-only");
	UEXPECT_EQ(rmdir_("/tmp-vfs/up"), 0);
}

UTEST(mounts_binds_and_pivot_root)
{
	mkdir_("/tmp-vfs");
	UASSERT(mkdir_("/tmp-vfs/mt") == 0);
	mkdir_("/tmp-vfs/mt/a");
	mkdir_("/tmp-vfs/mt/b");
	UEXPECT_EQ(mount_("none", "/tmp-vfs/mt/a", "tmpfs", 0, "mode=0700"), 0);
	put_file("/tmp-vfs/mt/a/f", "in a");
	UEXPECT_EQ(mount_("/tmp-vfs/mt/a", "/tmp-vfs/mt/b", nullptr, MS_BIND), 0);
	UEXPECT_EQ(size_of("/tmp-vfs/mt/b/f"), 4);
	UEXPECT_EQ(mount_("none", "/tmp-vfs/mt/b", "ramfs", 0), 0);
	UEXPECT_EQ(size_of("/tmp-vfs/mt/b/f"), -ENOENT);
	UEXPECT_EQ(umount_("/tmp-vfs/mt/b"), 0);
	UEXPECT_EQ(size_of("/tmp-vfs/mt/b/f"), 4);
	long fd = open_("/tmp-vfs/mt/a/f", O_RDONLY);
	UEXPECT_EQ(umount_("/tmp-vfs/mt/a"), -EBUSY);
	close((int)fd);
	// The initial root has no parent mount: it cannot be pivoted away.
	UEXPECT_EQ(sys(NR_pivot_root, "/tmp-vfs/mt/a", "/tmp-vfs/mt/a"), -EINVAL);
	UEXPECT_EQ(mount_("none", "/tmp-vfs/mt/none", "tmpfs", 0), -ENOENT);
	UEXPECT_EQ(mount_("none", "/tmp-vfs/mt/a", "nofs", 0), -19);
	UEXPECT_EQ(umount_("/tmp-vfs/mt/b", 0x100), -EINVAL);
	UEXPECT_EQ(umount_("/tmp-vfs/mt/b"), 0);
	UEXPECT_EQ(umount_("/tmp-vfs/mt/a", MNT_DETACH), 0);
	rmdir_("/tmp-vfs/mt/a");
	rmdir_("/tmp-vfs/mt/b");
	UEXPECT_EQ(rmdir_("/tmp-vfs/mt"), 0);
}

// A pointer outside the program's memory: every call that takes one answers -EFAULT.
UTEST(bad_pointers_give_efault)
{
	char *const bad = (char *)0xc0001000;
	char *const unmapped = (char *)0x10;
	struct stat64 st;
	mkdir_("/tmp-vfs");
	put_file("/tmp-vfs/ef", "data");
	// readlink of a file that is no link is -EINVAL whatever the buffer: the buffer is checked
	// on a link.
	symlink_("ef", "/tmp-vfs/efl");
	long fd = open_("/tmp-vfs/ef", O_RDWR);
	long dfd = open_("/tmp-vfs", O_RDONLY | O_DIRECTORY);
	struct iovec iov = { bad, 4 };
	UEXPECT_TABLE(t,
	      { "open", open_(bad, O_RDONLY), -EFAULT },
	      { "open unmapped", open_(unmapped, O_RDONLY), -EFAULT },
	      { "stat path", stat_(bad, &st), -EFAULT },
	      { "stat buffer", stat_("/tmp-vfs/ef", (struct stat64 *)bad), -EFAULT },
	      { "fstat", fstat_((int)fd, (struct stat64 *)unmapped), -EFAULT },
	      { "read", read((int)fd, bad, 4), -EFAULT },
	      { "write", write((int)fd, unmapped, 4), -EFAULT },
	      { "pread", pread_((int)fd, bad, 4, 0), -EFAULT },
	      { "readv", sys(__NR_readv, fd, &iov, 1), -EFAULT },
	      { "readv vector", sys(__NR_readv, fd, bad, 1), -EFAULT },
	      { "getdents64", sys(__NR_getdents64, dfd, bad, 1024), -EFAULT },
	      { "mkdir", mkdir_(bad), -EFAULT },
	      { "rename", rename_("/tmp-vfs/ef", bad), -EFAULT },
	      { "symlink", symlink_(bad, "/tmp-vfs/sl"), -EFAULT },
	      { "readlink", readlink_("/tmp-vfs/efl", bad, 16), -EFAULT },
	      { "readlink of a file", readlink_("/tmp-vfs/ef", bad, 16), -EINVAL },
	      { "chmod", sys(__NR_chmod, bad, 0644), -EFAULT },
	      { "mount", mount_("none", bad, "tmpfs", 0), -EFAULT },
	      { "mount type", mount_("none", "/tmp-vfs", bad, 0), -EFAULT },
	      { "umount", umount_(bad), -EFAULT },
	      { "pivot_root", sys(NR_pivot_root, bad, "/"), -EFAULT },
	      { "getcwd", sys(__NR_getcwd, bad, 64), -EFAULT },
	      { "statfs64", sys(NR_statfs64, "/", sizeof(struct statfs64), bad), -EFAULT },
	      { "sendfile64", sys(NR_sendfile64, fd, fd, bad, 1), -EFAULT },
	      { "_llseek", sys(__NR__llseek, fd, 0, 0, bad, 0), -EFAULT });
	close((int)fd);
	close((int)dfd);
	unlink_("/tmp-vfs/efl");
	unlink_("/tmp-vfs/ef");
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
