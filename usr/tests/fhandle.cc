// File handles from a program: sizes asked and given, the round trip through open_by_handle_at
// for files and directories, the capability it needs, stale handles and the refusals.
#include "utest.h"

namespace {
enum { NR_name_to_handle_at = 341, NR_open_by_handle_at = 342, NR_stat64 = 195, NR_umount2 = 52 };
constexpr int O_RDONLY = 0, O_RDWR = 2, O_CREAT = 0100, O_DIRECTORY = 0200000;
constexpr int AT_FDCWD = -100, AT_SYMLINK_FOLLOW = 0x400, AT_EMPTY_PATH = 0x1000;
constexpr long EPERM = 1, EBADF = 9, EFAULT = 14, EINVAL = 22, ESTALE = 116, EOVERFLOW = 75,
	       EOPNOTSUPP = 95;

struct handle {
	unsigned bytes;
	int type;
	unsigned char f[128];
};

long to_handle(int dfd, const char *name, handle *h, int *mnt, int flags = 0)
{
	return sys(NR_name_to_handle_at, dfd, name, h, mnt, flags);
}
long by_handle(int mfd, const void *h, int flags) { return sys(NR_open_by_handle_at, mfd, h, flags); }
long open_(const char *p, int flags, int mode = 0644) { return sys(__NR_open, p, flags, mode); }

struct stat64_ {
	unsigned long long dev;
	unsigned pad, ino, mode, nlink, uid, gid;
	unsigned long long rdev;
	unsigned rest[20];
};

const char *const DIR = "/tmp-fh";

void setup()
{
	static bool done;
	if (!done) {
		sys(__NR_mkdir, DIR, 0777);
		done = sys(__NR_mount, "none", DIR, "tmpfs", 0, "mode=0777") == 0;
	}
}
} // namespace

// Capacity 0 learns the size; capacity 8 gets the generic form: inode number and generation.
UTEST(sizes_and_the_generic_form)
{
	setup();
	long fd = open_("/tmp-fh/a", O_RDWR | O_CREAT);
	UASSERT(fd >= 0);
	handle h = {};
	int mnt = -1;

	h.bytes = 0;
	UEXPECT_EQ(to_handle(AT_FDCWD, "/tmp-fh/a", &h, &mnt), -EOVERFLOW);
	UEXPECT_EQ(h.bytes, 8u);
	UEXPECT(mnt > 0);
	int mnt0 = mnt;
	h.bytes = 8;
	UEXPECT_EQ(to_handle(AT_FDCWD, "/tmp-fh/a", &h, &mnt), 0);
	UEXPECT_EQ(h.type, 1);
	UEXPECT_EQ(h.bytes, 8u);
	UEXPECT_EQ(mnt, mnt0);
	stat64_ st;
	UEXPECT_EQ(sys(NR_stat64, "/tmp-fh/a", &st), 0);
	unsigned ino;
	memcpy(&ino, h.f, 4);
	UEXPECT_EQ(ino, st.ino);
	// The same through the descriptor itself.
	handle h2 = {};
	h2.bytes = 128;
	UEXPECT_EQ(to_handle((int)fd, "", &h2, &mnt, AT_EMPTY_PATH), 0);
	UEXPECT_EQ(h2.bytes, 8u);
	UEXPECT_EQ(memcmp(h.f, h2.f, 8), 0);

	static const struct {
		const char *what;
		unsigned bytes;
		int flags;
		long want;
	} refusals[] = {
		{ "capacity above 128", 129, 0, -EINVAL },
		{ "capacity wrapping", 0xfffffff8u, 0, -EINVAL },
		{ "unknown flag", 8, 0x1, -EINVAL },
	};
	for (const auto &r : refusals) {
		handle x = {};
		x.bytes = r.bytes;
		long got = to_handle(AT_FDCWD, "/tmp-fh/a", &x, &mnt, r.flags);
		if (got != r.want)
			utest_fail(t, __FILE__, __LINE__, "%s: %ld, not %ld", r.what, got, r.want);
	}
	UEXPECT_EQ(to_handle(AT_FDCWD, "/tmp-fh/a", (handle *)0xc0000000, &mnt), -EFAULT);
	h.bytes = 8;
	UEXPECT_EQ(to_handle(AT_FDCWD, "/tmp-fh/a", &h, (int *)0xc0000000), -EFAULT);

	// A file system without export operations gives no handles.
	sys(__NR_mkdir, "/tmp-fh-ramfs", 0777);
	UASSERT(sys(__NR_mount, "none", "/tmp-fh-ramfs", "ramfs", 0, nullptr) == 0);
	h.bytes = 128;
	UEXPECT_EQ(to_handle(AT_FDCWD, "/tmp-fh-ramfs", &h, &mnt), -EOPNOTSUPP);
	UEXPECT_EQ(sys(NR_umount2, "/tmp-fh-ramfs", 0), 0);
	close((int)fd);
}

// A handle opens its file again (a directory too), relative to any descriptor on the mount.
UTEST(round_trip)
{
	setup();
	long fd = open_("/tmp-fh/b", O_RDWR | O_CREAT);
	UASSERT(fd >= 0);
	UEXPECT_EQ(write((int)fd, "handled", 7), 7);
	close((int)fd);
	handle h = {};
	int mnt;
	h.bytes = 128;
	UEXPECT_EQ(to_handle(AT_FDCWD, "/tmp-fh/b", &h, &mnt), 0);
	long root = open_(DIR, O_RDONLY | O_DIRECTORY);
	UASSERT(root >= 0);
	long f = by_handle((int)root, &h, O_RDONLY);
	UASSERT(f >= 0);
	char buf[16] = {};
	UEXPECT_EQ(read((int)f, buf, sizeof(buf)), 7);
	UEXPECT_EQ(memcmp(buf, "handled", 7), 0);
	close((int)f);

	sys(__NR_mkdir, "/tmp-fh/d", 0755);
	handle hd = {};
	hd.bytes = 128;
	UEXPECT_EQ(to_handle(AT_FDCWD, "/tmp-fh/d", &hd, &mnt), 0);
	long d = by_handle((int)root, &hd, O_RDONLY | O_DIRECTORY);
	UEXPECT(d >= 0);
	// The opened directory is the same one: a name inside it resolves.
	long inside = sys(__NR_openat, d, "..", O_RDONLY | O_DIRECTORY, 0);
	UEXPECT(inside >= 0);
	close((int)inside);
	close((int)d);
	// Opening is not creating.
	UEXPECT(by_handle((int)root, &h, O_RDWR | O_CREAT) < 0);

	static const struct {
		const char *what;
		unsigned bytes;
		long want;
	} bad[] = {
		{ "empty handle", 0, -EINVAL },
		{ "handle above 128 bytes", 132, -EINVAL },
	};
	for (const auto &b : bad) {
		handle x = h;
		x.bytes = b.bytes;
		long got = by_handle((int)root, &x, O_RDONLY);
		if (got != b.want)
			utest_fail(t, __FILE__, __LINE__, "%s: %ld, not %ld", b.what, got, b.want);
	}
	UEXPECT_EQ(by_handle(999, &h, O_RDONLY), -EBADF);
	UEXPECT_EQ(by_handle((int)root, (void *)0xc0000000, O_RDONLY), -EFAULT);
	handle wrong = h;
	wrong.type = 0x51;
	UEXPECT_EQ(by_handle((int)root, &wrong, O_RDONLY), -ESTALE);

	// Once the file is gone, its handle is stale.
	UEXPECT_EQ(sys(__NR_unlink, "/tmp-fh/b"), 0);
	UEXPECT_EQ(by_handle((int)root, &h, O_RDONLY), -ESTALE);

	// Without CAP_DAC_READ_SEARCH nothing is read from the record.
	pid_t pid = fork();
	if (pid == 0) {
		if (sys(__NR_setresuid32, 1000, 1000, 1000))
			_exit(99);
		int bad = by_handle((int)root, (void *)0xc0000000, O_RDONLY) != -EPERM;
		bad |= (by_handle((int)root, &hd, O_RDONLY) != -EPERM) << 1;
		_exit(bad);
	}
	int status = -1;
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT_EQ(status, 0);
	close((int)root);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
