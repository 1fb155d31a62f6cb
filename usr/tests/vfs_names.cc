// Names and files on tmpfs as a program sees them: how far symbolic links are followed, creating
// through a dangling link, unnamed files (O_TMPFILE) and how they get a name, exchanging two
// names, the file-size limit on every way a file grows, and read-ahead hints.
//
// Every case works in a fresh tmpfs at /tmp-names.
#include "utest.h"
#include "files.h"

namespace {

enum : long {
	NR_linkat = 303, NR_renameat2 = 353, NR_fallocate = 324, NR_ftruncate64 = 194,
	NR_readahead = 225,
};

constexpr int O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100, O_EXCL = 0200,
	      O_DIRECTORY = 0200000, O_NOFOLLOW = 0400000, __O_TMPFILE = 020000000,
	      O_TMPFILE = __O_TMPFILE | O_DIRECTORY;
constexpr int AT_FDCWD = -100, AT_SYMLINK_FOLLOW = 0x400, AT_EMPTY_PATH = 0x1000;
constexpr unsigned RENAME_NOREPLACE = 1, RENAME_EXCHANGE = 2;
constexpr int RLIMIT_FSIZE = 1, SIGXFSZ = 25, SIG_BLOCK = 0;
constexpr long EBADF = 9, ENOENT = 2, EEXIST = 17, ENOTDIR = 20, EISDIR = 21, EINVAL = 22, EFBIG = 27,
	       ELOOP = 40, EOPNOTSUPP = 95;
constexpr unsigned S_IFMT = 0170000, S_IFDIR = 0040000, S_IFREG = 0100000;

const char dir[] = "/tmp-names";

long symlink_(const char *target, const char *name) { return sys(__NR_symlink, target, name); }
long mkdir_(const char *p) { return sys(__NR_mkdir, p, 0755); }
long linkat_(int odfd, const char *o, int ndfd, const char *n, int flags)
{
	return sys(NR_linkat, odfd, o, ndfd, n, flags);
}
long renameat2_(const char *a, const char *b, unsigned flags)
{
	return sys(NR_renameat2, AT_FDCWD, a, AT_FDCWD, b, flags);
}
unsigned mode_of(const char *p)
{
	struct stat64 st;
	return stat_(p, &st) ? 0 : st.st_mode & S_IFMT;
}
long nlink_of(const char *p)
{
	struct stat64 st;
	long err = stat_(p, &st);
	return err ? err : (long)st.st_nlink;
}
bool has_text(const char *p, const char *want)
{
	char buf[64];
	return read_file(p, buf, sizeof(buf)) >= 0 && !strcmp(buf, want);
}

// A chain of n links, dir/c1 -> c2 -> ... -> cn -> file; returns "dir/c1".
const char *make_chain(int n)
{
	char name[48], target[48];

	put_file("/tmp-names/file", "end");
	for (int i = 1; i <= n; i++) {
		snprintf(name, sizeof(name), "/tmp-names/c%d", i);
		if (i == n)
			snprintf(target, sizeof(target), "file");
		else
			snprintf(target, sizeof(target), "c%d", i + 1);
		symlink_(target, name);
	}
	return "/tmp-names/c1";
}

void drop_chain(int n)
{
	char name[48];

	for (int i = 1; i <= n; i++) {
		snprintf(name, sizeof(name), "/tmp-names/c%d", i);
		sys(__NR_unlink, name);
	}
}

} // namespace

// A walk follows 40 links in all; only links inside a path (not a chain at its end) nest, 8 deep.
UTEST(symlink_limits)
{
	UASSERT(mount_scratch(dir));
	struct stat64 st;

	const char *c = make_chain(40);
	UEXPECT_EQ(stat_(c, &st), 0);
	long fd = open_(c, O_RDONLY);
	UEXPECT(fd >= 0);
	close((int)fd);
	drop_chain(40);
	c = make_chain(41);
	UEXPECT_EQ(stat_(c, &st), -ELOOP);
	UEXPECT_EQ(open_(c, O_RDONLY), -ELOOP);
	drop_chain(41);

	// n1 -> "n2/." -> ... n8 -> "d": reaching d/f through n1 nests 8 links; through n0, 9.
	UASSERT(mkdir_("/tmp-names/d") == 0);
	put_file("/tmp-names/d/f", "in d");
	char name[48], target[48];
	for (int i = 0; i <= 8; i++) {
		snprintf(name, sizeof(name), "/tmp-names/n%d", i);
		if (i == 8)
			snprintf(target, sizeof(target), "d");
		else
			snprintf(target, sizeof(target), "n%d/.", i + 1);
		UASSERT(symlink_(target, name) == 0);
	}
	UEXPECT(has_text("/tmp-names/n1/f", "in d"));
	UEXPECT_EQ(stat_("/tmp-names/n0/f", &st), -ELOOP);
	UEXPECT_EQ(open_("/tmp-names/n0/f", O_RDONLY), -ELOOP);
	// A link to itself stops at the total.
	UASSERT(symlink_("self", "/tmp-names/self") == 0);
	UEXPECT_EQ(open_("/tmp-names/self", O_RDONLY), -ELOOP);
	unmount_scratch(dir, true);
}

// O_CREAT through a dangling link creates the link's target (as "> link" in a shell does).
UTEST(create_through_dangling_link)
{
	UASSERT(mount_scratch(dir));
	UASSERT(mkdir_("/tmp-names/sub") == 0);
	UASSERT(symlink_("target", "/tmp-names/dl") == 0);
	UASSERT(symlink_("/tmp-names/sub/abs", "/tmp-names/dabs") == 0);
	UASSERT(symlink_("dl", "/tmp-names/dl2") == 0);
	UASSERT(symlink_("nodir/x", "/tmp-names/dnodir") == 0);
	UASSERT(symlink_("slash/", "/tmp-names/dslash") == 0);

	UEXPECT_TABLE(t,
	      { "O_EXCL on a dangling link", open_("/tmp-names/dl", O_CREAT | O_EXCL | O_WRONLY),
		-EEXIST },
	      { "O_NOFOLLOW", open_("/tmp-names/dl", O_CREAT | O_NOFOLLOW | O_WRONLY), -ELOOP },
	      { "target's directory missing", open_("/tmp-names/dnodir", O_CREAT | O_WRONLY),
		-ENOENT },
	      { "target with a slash", open_("/tmp-names/dslash", O_CREAT | O_WRONLY), -EISDIR },
	      { "without O_CREAT", open_("/tmp-names/dl", O_WRONLY), -ENOENT });
	UEXPECT_EQ(mode_of("/tmp-names/target"), 0u);

	long fd = open_("/tmp-names/dl2", O_CREAT | O_WRONLY);
	UEXPECT(fd >= 0);
	UEXPECT_EQ(write((int)fd, "via", 3), 3);
	close((int)fd);
	UEXPECT(has_text("/tmp-names/target", "via"));
	fd = open_("/tmp-names/dabs", O_CREAT | O_WRONLY);
	UEXPECT(fd >= 0);
	close((int)fd);
	UEXPECT_EQ(mode_of("/tmp-names/sub/abs"), S_IFREG);
	// The link now leads somewhere: O_CREAT opens what is there, O_EXCL still refuses.
	fd = open_("/tmp-names/dl", O_CREAT | O_RDONLY);
	UEXPECT(fd >= 0);
	close((int)fd);
	UEXPECT_EQ(open_("/tmp-names/dl", O_CREAT | O_EXCL | O_WRONLY), -EEXIST);
	unmount_scratch(dir, true);
}

// An unnamed file gets a name through linkat, by descriptor or through /proc/self/fd, unless it
// was opened O_EXCL; wrong flags are refused before any file system is asked.
UTEST(unnamed_files)
{
	UASSERT(mount_scratch(dir));
	UASSERT(mount_proc());
	put_file("/tmp-names/plain", "");

	UEXPECT_TABLE(t,
	      { "read-only", open_(dir, O_TMPFILE | O_RDONLY), -EINVAL },
	      { "read-only where none can be made", open_("/proc", O_TMPFILE | O_RDONLY), -EINVAL },
	      { "without O_DIRECTORY", open_(dir, __O_TMPFILE | O_RDWR), -EINVAL },
	      { "with O_CREAT", open_(dir, O_TMPFILE | O_CREAT | O_RDWR), -EINVAL },
	      { "on a file", open_("/tmp-names/plain", O_TMPFILE | O_RDWR), -ENOTDIR },
	      { "file system without them", open_("/proc", O_TMPFILE | O_RDWR), -EOPNOTSUPP });

	long fd = open_(dir, O_TMPFILE | O_RDWR, 0600);
	UASSERT(fd >= 0);
	struct stat64 st;
	UEXPECT_EQ(fstat_((int)fd, &st), 0);
	UEXPECT_EQ(st.st_nlink, 0u);
	UEXPECT_EQ(st.st_mode & S_IFMT, S_IFREG);
	UEXPECT_EQ(write((int)fd, "unnamed", 7), 7);
	UEXPECT_EQ(linkat_((int)fd, "", AT_FDCWD, "/tmp-names/named", AT_EMPTY_PATH), 0);
	UEXPECT(has_text("/tmp-names/named", "unnamed"));
	UEXPECT_EQ(nlink_of("/tmp-names/named"), 1);
	close((int)fd);

	fd = open_(dir, O_TMPFILE | O_WRONLY, 0600);
	UASSERT(fd >= 0);
	char proc[40];
	snprintf(proc, sizeof(proc), "/proc/self/fd/%ld", fd);
	UEXPECT_EQ(linkat_(AT_FDCWD, proc, AT_FDCWD, "/tmp-names/via-proc", AT_SYMLINK_FOLLOW), 0);
	UEXPECT_EQ(mode_of("/tmp-names/via-proc"), S_IFREG);
	close((int)fd);

	fd = open_(dir, O_TMPFILE | O_RDWR | O_EXCL, 0600);
	UASSERT(fd >= 0);
	snprintf(proc, sizeof(proc), "/proc/self/fd/%ld", fd);
	UEXPECT_EQ(linkat_((int)fd, "", AT_FDCWD, "/tmp-names/never", AT_EMPTY_PATH), -ENOENT);
	UEXPECT_EQ(linkat_(AT_FDCWD, proc, AT_FDCWD, "/tmp-names/never", AT_SYMLINK_FOLLOW),
		   -ENOENT);
	UEXPECT_EQ(mode_of("/tmp-names/never"), 0u);
	close((int)fd);
	unmount_scratch(dir, true);
}

// RENAME_EXCHANGE swaps two existing names, whatever they are.
UTEST(exchange_names)
{
	UASSERT(mount_scratch(dir));
	put_file("/tmp-names/a", "A");
	put_file("/tmp-names/b", "B");
	UASSERT(mkdir_("/tmp-names/d") == 0);
	UASSERT(mkdir_("/tmp-names/d/sub") == 0);
	UASSERT(mkdir_("/tmp-names/e") == 0);
	put_file("/tmp-names/d/inside", "in d");

	UEXPECT_EQ(renameat2_("/tmp-names/a", "/tmp-names/b", RENAME_EXCHANGE), 0);
	UEXPECT(has_text("/tmp-names/a", "B"));
	UEXPECT(has_text("/tmp-names/b", "A"));

	// A directory and a file, between two parents: the link counts follow the directory.
	UEXPECT_EQ(nlink_of("/tmp-names/e"), 2);
	UEXPECT_EQ(renameat2_("/tmp-names/d", "/tmp-names/e/../a", RENAME_EXCHANGE), 0);
	UEXPECT_EQ(mode_of("/tmp-names/a"), S_IFDIR);
	UEXPECT(has_text("/tmp-names/a/inside", "in d"));
	UEXPECT(has_text("/tmp-names/d", "B"));
	UEXPECT_EQ(renameat2_("/tmp-names/a", "/tmp-names/e/x", 0), 0);
	UEXPECT_EQ(renameat2_("/tmp-names/e/x", "/tmp-names/d", RENAME_EXCHANGE), 0);
	UEXPECT_EQ(mode_of("/tmp-names/d"), S_IFDIR);
	UEXPECT(has_text("/tmp-names/e/x", "B"));
	UEXPECT_EQ(nlink_of("/tmp-names/e"), 2);
	UEXPECT_EQ(nlink_of("/tmp-names/d"), 3);

	UEXPECT_TABLE(t,
	      { "missing target", renameat2_("/tmp-names/b", "/tmp-names/none", RENAME_EXCHANGE),
		-ENOENT },
	      { "missing source", renameat2_("/tmp-names/none", "/tmp-names/b", RENAME_EXCHANGE),
		-ENOENT },
	      { "with no-replace",
		renameat2_("/tmp-names/b", "/tmp-names/d", RENAME_EXCHANGE | RENAME_NOREPLACE),
		-EINVAL },
	      { "with an ancestor", renameat2_("/tmp-names/d/sub", "/tmp-names/d", RENAME_EXCHANGE),
		-EINVAL },
	      { "with a descendant",
		renameat2_("/tmp-names/d", "/tmp-names/d/sub", RENAME_EXCHANGE), -EINVAL },
	      { "file with a slash", renameat2_("/tmp-names/d", "/tmp-names/b/", RENAME_EXCHANGE),
		-ENOTDIR });
	UEXPECT(has_text("/tmp-names/b", "A"));
	unmount_scratch(dir, true);
}

// The calls of file_size_limit, one per step, on a file under a limit of 8192 bytes.
long size_step(int i, long fd)
{
	switch (i) {
	case 0:
		return sys(NR_fallocate, fd, 0, 0, 0, 8192, 0);
	case 1:
		return sys(NR_fallocate, fd, 0, 4096, 0, 8192, 0);
	case 2:
		return sys(NR_fallocate, fd, 1 /* FALLOC_FL_KEEP_SIZE */, 0, 0, 16384, 0);
	case 3:
		return sys(NR_ftruncate64, fd, 8193, 0);
	case 4:
		return sys(NR_ftruncate64, fd, 100, 0);
	case 5:
		// Trimmed to end at the limit.
		return sys(__NR_lseek, fd, 8190, 0) == 8190 ? write((int)fd, "wxyz", 4) : -1;
	case 6:
		return sys(__NR_lseek, fd, 8192, 0) == 8192 ? write((int)fd, "x", 1) : -1;
	}
	return -1;
}

// Past RLIMIT_FSIZE, write, ftruncate and fallocate all fail with EFBIG and raise SIGXFSZ.
UTEST(file_size_limit)
{
	UASSERT(mount_scratch(dir));
	int r = in_child([] {
		static const long want[] = { 0, -EFBIG, -EFBIG, -EFBIG, 0, 2, -EFBIG };
		unsigned long lim[2] = { 8192, 8192 };
		ksigset_t block = {};
		long fd = open_("/tmp-names/big", O_CREAT | O_RDWR);

		ksigaddset(&block, SIGXFSZ);
		rt_sigprocmask(SIG_BLOCK, &block, nullptr);
		if (fd < 0 || sys(__NR_setrlimit, RLIMIT_FSIZE, lim))
			return 1;
		for (int i = 0; i < (int)(sizeof(want) / sizeof(want[0])); i++) {
			ksigset_t pending = {};

			if (size_step(i, fd) != want[i])
				return 10 + i;
			rt_sigpending(&pending);
			if (ksigismember(&pending, SIGXFSZ) != (want[i] < 0))
				return 20 + i;
			// Take the signal before the next step.
			if (want[i] < 0) {
				struct ksiginfo info;
				struct ktimespec zero = {};
				rt_sigtimedwait(&block, &info, &zero);
			}
		}
		return 0;
	});
	UEXPECT_EQ(r, 0);
	unmount_scratch(dir, true);
}

// readahead(2) is a hint: on a file whose pages are all in memory it does nothing and succeeds.
UTEST(readahead_hint)
{
	UASSERT(mount_scratch(dir));
	long fd = open_("/tmp-names/ra", O_CREAT | O_RDWR);
	UASSERT(fd >= 0);
	UEXPECT_EQ(sys(NR_ftruncate64, fd, 1 << 20, 0), 0);
	long wo = open_("/tmp-names/ra", O_WRONLY);
	int p[2];
	UASSERT(sys(__NR_pipe, p) == 0);
	UEXPECT_TABLE(t,
	      { "tmpfs file", sys(NR_readahead, fd, 0x41a000, 0, 4096), 0 },
	      { "past the end", sys(NR_readahead, fd, 0, 1, 4096), 0 },
	      { "write-only", sys(NR_readahead, wo, 0, 0, 4096), -EBADF },
	      { "pipe", sys(NR_readahead, p[0], 0, 0, 4096), -EINVAL },
	      { "negative offset", sys(NR_readahead, fd, 0, 0x80000000, 4096), -EINVAL });
	close((int)fd);
	close((int)wo);
	close(p[0]);
	close(p[1]);
	unmount_scratch(dir, true);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}

// Paths the walk resolves from the cache alone, and those it hands to its slower steps part way:
// siblings whose names differ only in their last byte (at every length modulo the word) or only
// in their first word, as a middle and as a last component; a mount, dots, doubled slashes and a
// link in the middle; and the errors met part way.
UTEST(walk_through_cached_names)
{
	UASSERT(mount_scratch(dir));
	constexpr long ENAMETOOLONG = 36;
	const char word[] = "abcdefghi";
	char names[3 * 9 + 2][16];
	int n = 0;

	UASSERT(mkdir_("/tmp-names/files") == 0);
	// "abc", then "abz" (its last byte changed), then from five bytes on "wbcde" (its first).
	for (int len = 1; len <= 9; len++) {
		for (int kind = 0; kind < (len >= 5 ? 3 : 2); kind++, n++) {
			memcpy(names[n], word, len);
			names[n][len] = 0;
			if (kind == 1)
				names[n][len - 1] = 'z';
			else if (kind == 2)
				names[n][0] = 'w';
		}
	}
	// Names of "abcde" and "abcdefgh"'s length and hash: the first word one more, the last nine
	// less ('\\' is 'e' - 9), so that only the bytes tell them apart.
	memcpy(names[n++], "bbcd\\", 6);
	memcpy(names[n++], "bbcd\\fgh", 9);
	char path[64];
	for (int i = 0; i < n; i++) {
		snprintf(path, sizeof(path), "/tmp-names/%s", names[i]);
		UASSERT(mkdir_(path) == 0);
		snprintf(path, sizeof(path), "/tmp-names/%s/f", names[i]);
		put_file(path, names[i]);
		snprintf(path, sizeof(path), "/tmp-names/files/%s", names[i]);
		put_file(path, names[i]);
	}
	for (int i = 0; i < n; i++) {
		snprintf(path, sizeof(path), "/tmp-names/%s/f", names[i]);
		if (!has_text(path, names[i]))
			utest_fail(t, __FILE__, __LINE__, "%s: another file", path);
		snprintf(path, sizeof(path), "/tmp-names/files/%s", names[i]);
		if (!has_text(path, names[i]))
			utest_fail(t, __FILE__, __LINE__, "%s: another file", path);
	}

	UASSERT(mount_scratch("/tmp-names/m"));
	UASSERT(mkdir_("/tmp-names/m/inner") == 0);
	put_file("/tmp-names/m/inner/f", "inner");
	UEXPECT(has_text("/tmp-names/m/inner/f", "inner"));
	UASSERT(symlink_("abc", "/tmp-names/to-abc") == 0);
	char long_name[sizeof(dir) + 256 + 8] = "/tmp-names/";
	memset(long_name + sizeof(dir), 'x', 256);
	memcpy(long_name + sizeof(dir) + 256, "/f", 3);
	struct stat64 st;
	UEXPECT_TABLE(t, { "dots", stat_("/tmp-names/./abc/../abc/f", &st), 0 },
		      { "doubled slashes", stat_("/tmp-names//abc///f", &st), 0 },
		      { "a link in the middle", stat_("/tmp-names/to-abc/f", &st), 0 },
		      { "a directory with a trailing slash", stat_("/tmp-names/abc/", &st), 0 },
		      { "a file with a trailing slash", stat_("/tmp-names/files/abc/", &st), -ENOTDIR },
		      { "a file in the middle", stat_("/tmp-names/files/abc/f", &st), -ENOTDIR },
		      { "a name missing in the middle", stat_("/tmp-names/abq/f", &st), -ENOENT },
		      { "a name missing at the end", stat_("/tmp-names/abc/g", &st), -ENOENT },
		      { "a component of 256 bytes", stat_(long_name, &st), -ENAMETOOLONG });
	unmount_scratch("/tmp-names/m");
	unmount_scratch(dir, true);
}

// stat by name reads the attributes where the walk ends, with or without references; fstat of
// the opened file reads them through the file. Both must give the same record, on tmpfs (no
// getattr of its own), through a mount, for a directory named with a trailing slash, and on
// /proc (a getattr of its own).
UTEST(stat_agrees_with_fstat)
{
	UASSERT(mount_scratch(dir));
	UASSERT(mkdir_("/tmp-names/d") == 0);
	put_file("/tmp-names/d/f", "some text");
	UASSERT(mount_scratch("/tmp-names/d/m"));
	put_file("/tmp-names/d/m/g", "more");
	UASSERT(mount_proc());
	const char *const paths[] = { "/tmp-names/d/f", "/tmp-names/d/", "/tmp-names/d/m/g",
				      "/proc/self/status", "/proc/self/" };
	for (const char *p : paths) {
		struct stat64 by_name, by_fd;
		long fd = open_(p, O_RDONLY);
		UASSERT(fd >= 0);
		long got = stat_(p, &by_name);
		UEXPECT_EQ(got, 0);
		UEXPECT_EQ(fstat_((int)fd, &by_fd), 0);
		close((int)fd);
		if (!got && memcmp(&by_name, &by_fd, sizeof(by_name)))
			utest_fail(t, __FILE__, __LINE__, "%s: stat and fstat differ", p);
	}
	unmount_scratch("/tmp-names/d/m");
	unmount_scratch(dir, true);
}
