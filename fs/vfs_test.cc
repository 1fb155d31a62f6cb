// The file system calls on the RAM file systems, driven through their kernel entry points with
// kernel buffers standing in for user memory: opening with each flag, reading and writing at the
// boundaries, directory changes with their errors, the path walk through "..", links and mounts,
// listings and status records, truncation, descriptor duplication, permission refusals under an
// unprivileged identity, and a create/delete run that must give back every object.
//
// Each case works in a directory of its own under the root and removes it at the end.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/fs.h>
#include <norvo/dcache.h>
#include <norvo/namei.h>
#include <norvo/mount.h>
#include <norvo/fdtable.h>
#include <norvo/fs_struct.h>
#include <norvo/pagemap.h>
#include <norvo/highmem.h>
#include <norvo/dirent.h>
#include <norvo/statfs.h>
#include <norvo/syscalls.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/uaccess.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>

// Kernel strings handed to the calls as user memory.
#define U(s) ktest_user_str(s)
template <typename T> static T __user *UP(T *p)
{
	return ktest_user_ptr(p);
}

static long open_(const char *path, int flags, umode_t mode = 0644)
{
	return sys_open(U(path), flags, mode);
}

static long write_str(unsigned fd, const char *s)
{
	return sys_write(fd, U(s), strlen(s));
}

static void make_file(struct ktest *t, const char *path, const char *content)
{
	long fd = open_(path, O_CREAT | O_WRONLY | O_TRUNC);
	KTEST_EXPECT_GE(t, fd, 0);
	if (fd < 0)
		return;
	KTEST_EXPECT_EQ(t, write_str((unsigned)fd, content), (long)strlen(content));
	KTEST_EXPECT_EQ(t, sys_close((unsigned)fd), 0);
}

static loff_t file_size(const char *path)
{
	static struct stat64 st;
	long err = sys_stat64(U(path), UP(&st));
	return err ? err : st.st_size;
}

// Removes a tree the cases built (files, links and directories, no deeper than a few levels).
static void remove_tree(const char *path)
{
	static char names[64][64];
	static char sub[256];
	static char buf[2048];
	int n = 0;
	long fd = open_(path, O_RDONLY | O_DIRECTORY);

	if (fd < 0) {
		sys_unlink(U(path));
		return;
	}
	for (;;) {
		long len = sys_getdents64((unsigned)fd, UP((struct norvo_dirent64 *)buf), sizeof(buf));
		if (len <= 0)
			break;
		for (long off = 0; off < len;) {
			struct norvo_dirent64 *d = (struct norvo_dirent64 *)(buf + off);
			if (strcmp(d->d_name, ".") && strcmp(d->d_name, "..") && n < 64)
				strlcpy(names[n++], d->d_name, sizeof(names[0]));
			off += d->d_reclen;
		}
	}
	sys_close((unsigned)fd);
	// Deeper levels reuse the name table: collect first, then descend one name at a time.
	for (int i = n - 1; i >= 0; i--) {
		static char child[256];
		snprintf(child, sizeof(child), "%s/%s", path, names[i]);
		if (sys_unlink(U(child)) == -EISDIR) {
			strlcpy(sub, child, sizeof(sub));
			n = i;
			remove_tree(sub);
		}
	}
	sys_rmdir(U(path));
}

// ---- opening ----

struct open_case {
	const char *path;
	int flags;
	long want; // 0: a descriptor
};

static void open_flags_and_errors(struct ktest *t)
{
	static char longname[300];
	static const struct open_case cases[] = {
		{ "/of/f", O_RDONLY, 0 },
		{ "/of/f", O_RDWR | O_APPEND, 0 },
		{ "/of/nope", O_RDONLY, -ENOENT },
		{ "/of/nodir/x", O_RDONLY | O_CREAT, -ENOENT },
		{ "/of/f", O_CREAT | O_EXCL | O_WRONLY, -EEXIST },
		{ "/of/d", O_WRONLY, -EISDIR },
		{ "/of/d", O_RDONLY | O_CREAT, -EISDIR },
		{ "/of/d/", O_RDONLY | O_CREAT, -EISDIR },
		{ "/of/d", O_RDONLY | O_DIRECTORY, 0 },
		{ "/of/f", O_RDONLY | O_DIRECTORY, -ENOTDIR },
		{ "/of/f/", O_RDONLY, -ENOTDIR },
		{ "/of/f/x", O_RDONLY, -ENOTDIR },
		{ "/of/l", O_RDONLY, 0 },
		{ "/of/l", O_RDONLY | O_NOFOLLOW, -ELOOP },
		{ "/of/l", O_PATH | O_NOFOLLOW, 0 },
		{ "/of/dl", O_RDONLY, -ENOENT },
		{ "/of/loop", O_RDONLY, -ELOOP },
		{ "/of/new", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0 },
		{ "", O_RDONLY, -ENOENT },
		{ "/", O_RDONLY, 0 },
		{ "//", O_RDONLY | O_DIRECTORY, 0 },
		{ "/", O_RDONLY | O_CREAT, -EISDIR },
	};

	sys_mkdir(U("/of"), 0755);
	make_file(t, "/of/f", "content");
	KTEST_ASSERT(t, sys_mkdir(U("/of/d"), 0755) == 0);
	KTEST_ASSERT(t, sys_symlink(U("f"), U("/of/l")) == 0);
	KTEST_ASSERT(t, sys_symlink(U("nope"), U("/of/dl")) == 0);
	KTEST_ASSERT(t, sys_symlink(U("loop"), U("/of/loop")) == 0);

	for (const struct open_case &c : cases) {
		long fd = open_(c.path, c.flags);
		if (c.want == 0 ? fd < 0 : fd != c.want)
			ktest_fail(t, __FILE__, __LINE__, "open(\"%s\", %#x) = %ld, want %ld", c.path,
				   c.flags, fd, c.want);
		t->checks++;
		if (fd >= 0) {
			KTEST_EXPECT_EQ(t, get_close_on_exec((unsigned)fd), !!(c.flags & O_CLOEXEC));
			sys_close((unsigned)fd);
		}
	}

	// A component of 256 bytes is too long; a path of 4096 too.
	memset(longname, 'a', sizeof(longname) - 1);
	memcpy(longname, "/of/", 4);
	longname[4 + 256] = 0;
	KTEST_EXPECT_EQ(t, open_(longname, O_RDONLY | O_CREAT), -ENAMETOOLONG);

	// O_TRUNC empties an existing file; the content is gone.
	long fd = open_("/of/f", O_WRONLY | O_TRUNC);
	KTEST_EXPECT_GE(t, fd, 0);
	sys_close((unsigned)fd);
	KTEST_EXPECT_EQ(t, file_size("/of/f"), 0);

	remove_tree("/of");
	KTEST_EXPECT_EQ(t, file_size("/of"), -ENOENT);
}

// ---- reading, writing and seeking ----

static void read_write_seek_boundaries(struct ktest *t)
{
	static char buf[64];
	static loff_t result;
	long fd;

	sys_mkdir(U("/rw"), 0755);
	fd = open_("/rw/f", O_CREAT | O_RDWR);
	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, write_str((unsigned)fd, "hello world"), 11);
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 6, SEEK_SET), 6);
	memset(buf, 0, sizeof(buf));
	KTEST_EXPECT_EQ(t, sys_read((unsigned)fd, UP(buf), sizeof(buf)), 5);
	KTEST_EXPECT_STREQ(t, buf, "world");
	// At the end a read returns 0.
	KTEST_EXPECT_EQ(t, sys_read((unsigned)fd, UP(buf), sizeof(buf)), 0);
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, -5, SEEK_END), 6);
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, -1, SEEK_CUR), 5);
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, -6, SEEK_CUR), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0, 5), -EINVAL);
	// SEEK_DATA and SEEK_HOLE on a file without holes: data at the offset, the hole at the end.
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 3, SEEK_DATA), 3);
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 3, SEEK_HOLE), 11);
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 11, SEEK_DATA), -ENXIO);
	// _llseek: a position past 2 GiB is fine; one whose sum wraps is refused.
	KTEST_EXPECT_EQ(t, sys_llseek((unsigned)fd, 1, 0, UP(&result), SEEK_SET), 0);
	KTEST_EXPECT_EQ(t, result, 1LL << 32);
	KTEST_EXPECT_EQ(t, sys_llseek((unsigned)fd, 0x7fffffff, 0xffffffff, UP(&result), SEEK_END),
			-EINVAL);
	// The plain lseek cannot report that position.
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0, SEEK_CUR), -EOVERFLOW);

	// Positional I/O: past the end leaves a hole of zeros; the position does not move.
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0, SEEK_SET), 0);
	KTEST_EXPECT_EQ(t, sys_pwrite64((unsigned)fd, U("xyz"), 3, 8192, 0), 3);
	KTEST_EXPECT_EQ(t, file_size("/rw/f"), 8195);
	memset(buf, 0x55, sizeof(buf));
	KTEST_EXPECT_EQ(t, sys_pread64((unsigned)fd, UP(buf), 4, 8190, 0), 4);
	KTEST_EXPECT_MEMEQ(t, buf, "\0\0xy", 4);
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0, SEEK_CUR), 0);
	// A count negative as a signed 32-bit value is refused whatever the range check of the
	// buffer says (here it would wrap: -EFAULT first); a position sum that wraps is refused.
	KTEST_EXPECT_EQ(t, sys_pread64((unsigned)fd, UP(buf), 0x80000000u, 0, 0), -EFAULT);
	struct file *f = fget((unsigned)fd);
	static const struct { loff_t pos; size_t count; int want; } verify[] = {
		{ 0, 0x80000000u, -EINVAL },             // 2 GiB: negative as a signed count
		{ 0, 0xC0000000u, -EINVAL },             // 3 GiB
		{ 0, 0x7ffff000u, 0x7ffff000 },          // the largest transfer
		{ 0, 0x7fffffffu, RW_COUNT_LIMIT },      // cut to the largest transfer
		{ 0x7ffffffffffffff0LL, 16, -EINVAL },   // position sum wraps
		{ 0x7ffffffffffffff0LL, 15, 15 },
		// Either side of the position past which a sum can wrap.
		{ 0x7ffffffeffffffffLL, 0x7fffffffu, RW_COUNT_LIMIT },
		{ 0x7fffffff00000000LL, 0x7fffffffu, RW_COUNT_LIMIT },
		{ 0x7fffffff80000000LL, 0x7fffffffu, RW_COUNT_LIMIT },
		{ 0x7fffffff80000001LL, 0x7fffffffu, -EINVAL },
		{ (loff_t)0x8000000000000000ULL, 1, -EINVAL },
		{ -1, 1, -EINVAL },
	};
	for (const auto &v : verify) {
		loff_t pos = v.pos;
		int got = rw_verify_area(READ, f, &pos, v.count);
		if (got != v.want)
			ktest_fail(t, __FILE__, __LINE__, "rw_verify_area(%lld, %#zx) = %d, want %d",
				   v.pos, v.count, got, v.want);
		t->checks++;
	}
	fput(f);
	KTEST_EXPECT_EQ(t, sys_pread64((unsigned)fd, UP(buf), 16, 0xfffffff8u, 0x7fffffff), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_pwrite64((unsigned)fd, U("a"), 1, 0, 0x80000000u), -EINVAL);
	sys_close((unsigned)fd);

	// O_APPEND writes at the end whatever the position.
	fd = open_("/rw/f", O_WRONLY | O_APPEND);
	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, write_str((unsigned)fd, "!"), 1);
	KTEST_EXPECT_EQ(t, file_size("/rw/f"), 8196);
	// Reading a write-only file is refused.
	KTEST_EXPECT_EQ(t, sys_read((unsigned)fd, UP(buf), 1), -EBADF);
	sys_close((unsigned)fd);
	KTEST_EXPECT_EQ(t, sys_read((unsigned)fd, UP(buf), 1), -EBADF);
	// Reading a directory.
	fd = open_("/rw", O_RDONLY);
	KTEST_EXPECT_EQ(t, sys_read((unsigned)fd, UP(buf), 1), -EISDIR);
	sys_close((unsigned)fd);
	remove_tree("/rw");
}

// ---- directory changes ----

struct dirop_case {
	const char *what;
	long (*op)(void);
	long want;
};

#define DIROP(name, expr)                   \
	static long name(void) { return expr; }
DIROP(mkdir_existing, sys_mkdir(U("/dx/d"), 0755))
DIROP(mkdir_missing_parent, sys_mkdir(U("/dx/none/d"), 0755))
DIROP(mkdir_under_file, sys_mkdir(U("/dx/f/d"), 0755))
DIROP(rmdir_nonempty, sys_rmdir(U("/dx/d")))
DIROP(rmdir_file, sys_rmdir(U("/dx/f")))
DIROP(rmdir_dot, sys_rmdir(U("/dx/d/.")))
DIROP(rmdir_mountpoint, sys_rmdir(U("/dx/m")))
DIROP(unlink_dir, sys_unlink(U("/dx/d")))
DIROP(unlink_missing, sys_unlink(U("/dx/none")))
DIROP(rename_into_self, sys_rename(U("/dx/d"), U("/dx/d/sub/x")))
DIROP(rename_over_nonempty, sys_rename(U("/dx/e"), U("/dx/d")))
DIROP(rename_file_over_dir, sys_rename(U("/dx/f"), U("/dx/e")))
DIROP(rename_dir_over_file, sys_rename(U("/dx/e"), U("/dx/f")))
DIROP(rename_across_mounts, sys_rename(U("/dx/f"), U("/dx/m/f")))
DIROP(rename_noreplace, sys_renameat2(AT_FDCWD, U("/dx/f"), AT_FDCWD, U("/dx/g"),
				      RENAME_NOREPLACE))
DIROP(rename_missing, sys_rename(U("/dx/none"), U("/dx/x")))
DIROP(link_dir, sys_link(U("/dx/d"), U("/dx/dlink")))
DIROP(link_existing, sys_link(U("/dx/f"), U("/dx/g")))
DIROP(link_across_mounts, sys_link(U("/dx/f"), U("/dx/m/f")))
DIROP(symlink_existing, sys_symlink(U("x"), U("/dx/f")))
DIROP(mknod_dir_type, sys_mknod(U("/dx/n"), S_IFDIR | 0644, 0))
DIROP(walk_loop, sys_mkdir(U("/dx/loop/x"), 0755))
DIROP(walk_through_file, sys_unlink(U("/dx/f/x")))
DIROP(unlink_slash_file, sys_unlink(U("/dx/f/")))

static void directory_changes_and_errors(struct ktest *t)
{
	static const struct dirop_case cases[] = {
		{ "mkdir over an existing name", mkdir_existing, -EEXIST },
		{ "mkdir below a missing directory", mkdir_missing_parent, -ENOENT },
		{ "mkdir below a file", mkdir_under_file, -ENOTDIR },
		{ "rmdir of a non-empty directory", rmdir_nonempty, -ENOTEMPTY },
		{ "rmdir of a file", rmdir_file, -ENOTDIR },
		{ "rmdir of \".\"", rmdir_dot, -EINVAL },
		{ "rmdir of a mount point", rmdir_mountpoint, -EBUSY },
		{ "unlink of a directory", unlink_dir, -EISDIR },
		{ "unlink of a missing name", unlink_missing, -ENOENT },
		{ "rename into its own subtree", rename_into_self, -EINVAL },
		{ "rename over a non-empty directory", rename_over_nonempty, -ENOTEMPTY },
		{ "rename of a file over a directory", rename_file_over_dir, -EISDIR },
		{ "rename of a directory over a file", rename_dir_over_file, -ENOTDIR },
		{ "rename across mounts", rename_across_mounts, -EXDEV },
		{ "rename without replacing", rename_noreplace, -EEXIST },
		{ "rename of a missing name", rename_missing, -ENOENT },
		{ "link to a directory", link_dir, -EPERM },
		{ "link over an existing name", link_existing, -EEXIST },
		{ "link across mounts", link_across_mounts, -EXDEV },
		{ "symlink over an existing name", symlink_existing, -EEXIST },
		{ "mknod of a directory", mknod_dir_type, -EPERM },
		{ "walk through a symlink loop", walk_loop, -ELOOP },
		{ "walk through a file", walk_through_file, -ENOTDIR },
		{ "unlink of a file named with a slash", unlink_slash_file, -ENOTDIR },
	};

	KTEST_ASSERT(t, sys_mkdir(U("/dx"), 0755) == 0);
	KTEST_ASSERT(t, sys_mkdir(U("/dx/d"), 0755) == 0);
	KTEST_ASSERT(t, sys_mkdir(U("/dx/d/sub"), 0755) == 0);
	KTEST_ASSERT(t, sys_mkdir(U("/dx/e"), 0755) == 0);
	KTEST_ASSERT(t, sys_mkdir(U("/dx/m"), 0755) == 0);
	KTEST_ASSERT(t, sys_symlink(U("loop"), U("/dx/loop")) == 0);
	make_file(t, "/dx/f", "f");
	make_file(t, "/dx/g", "g");
	KTEST_ASSERT(t, sys_mount(UP((char *)"none"), UP((char *)"/dx/m"), UP((char *)"ramfs"), 0,
				  nullptr) == 0);

	for (const struct dirop_case &c : cases) {
		long got = c.op();
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, want %ld", c.what, got, c.want);
		t->checks++;
	}

	KTEST_EXPECT_EQ(t, sys_umount(UP((char *)"/dx/m"), 0), 0);
	// Now it is an ordinary empty directory.
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/dx/m")), 0);
	remove_tree("/dx");
}

// Renames over an existing target and across directories keep the moved data and drop the target.
static void rename_over_target_and_across(struct ktest *t)
{
	static char buf[16];
	static struct stat64 st;
	long fd;

	KTEST_ASSERT(t, sys_mkdir(U("/rn"), 0755) == 0);
	KTEST_ASSERT(t, sys_mkdir(U("/rn/a"), 0755) == 0);
	KTEST_ASSERT(t, sys_mkdir(U("/rn/b"), 0755) == 0);
	make_file(t, "/rn/a/src", "source");
	make_file(t, "/rn/b/dst", "target");

	KTEST_EXPECT_EQ(t, sys_rename(U("/rn/a/src"), U("/rn/b/dst")), 0);
	KTEST_EXPECT_EQ(t, file_size("/rn/a/src"), -ENOENT);
	fd = open_("/rn/b/dst", O_RDONLY);
	KTEST_ASSERT(t, fd >= 0);
	memset(buf, 0, sizeof(buf));
	KTEST_EXPECT_EQ(t, sys_read((unsigned)fd, UP(buf), sizeof(buf)), 6);
	KTEST_EXPECT_STREQ(t, buf, "source");
	sys_close((unsigned)fd);

	// A directory moves with its contents; the link counts of both parents follow.
	KTEST_ASSERT(t, sys_mkdir(U("/rn/a/sub"), 0755) == 0);
	make_file(t, "/rn/a/sub/inner", "x");
	KTEST_EXPECT_EQ(t, sys_stat64(U("/rn/a"), UP(&st)), 0);
	KTEST_EXPECT_EQ(t, st.st_nlink, 3u);
	KTEST_EXPECT_EQ(t, sys_rename(U("/rn/a/sub"), U("/rn/b/moved")), 0);
	KTEST_EXPECT_EQ(t, file_size("/rn/b/moved/inner"), 1);
	KTEST_EXPECT_EQ(t, sys_stat64(U("/rn/a"), UP(&st)), 0);
	KTEST_EXPECT_EQ(t, st.st_nlink, 2u);
	KTEST_EXPECT_EQ(t, sys_stat64(U("/rn/b"), UP(&st)), 0);
	KTEST_EXPECT_EQ(t, st.st_nlink, 3u);
	// ".." of the moved directory is its new parent.
	KTEST_EXPECT_EQ(t, file_size("/rn/b/moved/../dst"), 6);
	// A directory over an empty directory replaces it.
	KTEST_ASSERT(t, sys_mkdir(U("/rn/a/empty"), 0755) == 0);
	KTEST_EXPECT_EQ(t, sys_rename(U("/rn/b/moved"), U("/rn/a/empty")), 0);
	KTEST_EXPECT_EQ(t, file_size("/rn/a/empty/inner"), 1);
	// A hard link keeps the data after the first name goes.
	KTEST_EXPECT_EQ(t, sys_link(U("/rn/b/dst"), U("/rn/a/hard")), 0);
	KTEST_EXPECT_EQ(t, sys_stat64(U("/rn/a/hard"), UP(&st)), 0);
	KTEST_EXPECT_EQ(t, st.st_nlink, 2u);
	KTEST_EXPECT_EQ(t, sys_unlink(U("/rn/b/dst")), 0);
	KTEST_EXPECT_EQ(t, file_size("/rn/a/hard"), 6);
	remove_tree("/rn");
}

// ---- the path walk ----

struct walk_case {
	const char *path;
	loff_t want; // size of the file reached, or an error
};

static void path_walk_dots_links_mounts(struct ktest *t)
{
	static char cwd_file[] = "x/../x/deep";
	static const struct walk_case cases[] = {
		{ "/pw/x/deep", 4 },
		{ "/pw/x/./deep", 4 },
		{ "/pw//x///deep", 4 },
		{ "/pw/x/../x/deep", 4 },
		{ "/../../pw/x/deep", 4 },           // ".." at the root stays there
		{ "/pw/rel/deep", 4 },               // relative link to a directory
		{ "/pw/abs/deep", 4 },               // absolute link
		{ "/pw/chain", 4 },                  // a link to a link to the file
		{ "/pw/m/inmount", 2 },              // across a mount point
		{ "/pw/m/../x/deep", 4 },            // ".." out of a mount's root
		{ "/pw/m/up/x/deep", 4 },            // a link inside the mount leading out of it
		{ "/pw/x/deep/..", -ENOTDIR },
		{ "/pw/dangling", -ENOENT },
	};

	KTEST_ASSERT(t, sys_mkdir(U("/pw"), 0755) == 0);
	KTEST_ASSERT(t, sys_mkdir(U("/pw/x"), 0755) == 0);
	KTEST_ASSERT(t, sys_mkdir(U("/pw/m"), 0755) == 0);
	make_file(t, "/pw/x/deep", "deep");
	make_file(t, "/pw/m/hidden", "under the mount");
	KTEST_ASSERT(t, sys_symlink(U("x"), U("/pw/rel")) == 0);
	KTEST_ASSERT(t, sys_symlink(U("/pw/x"), U("/pw/abs")) == 0);
	KTEST_ASSERT(t, sys_symlink(U("rel/deep"), U("/pw/link1")) == 0);
	KTEST_ASSERT(t, sys_symlink(U("link1"), U("/pw/chain")) == 0);
	KTEST_ASSERT(t, sys_symlink(U("nothing"), U("/pw/dangling")) == 0);
	KTEST_ASSERT(t, sys_mount(UP((char *)"none"), UP((char *)"/pw/m"), UP((char *)"tmpfs"), 0,
				  UP((char *)"mode=0700")) == 0);
	make_file(t, "/pw/m/inmount", "in");
	KTEST_EXPECT_EQ(t, sys_symlink(U(".."), U("/pw/m/up")), 0);
	// The mount hides what was there before.
	KTEST_EXPECT_EQ(t, file_size("/pw/m/hidden"), -ENOENT);

	for (const struct walk_case &c : cases) {
		loff_t got = file_size(c.path);
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: %lld, want %lld", c.path, got, c.want);
		t->checks++;
	}

	// Relative walks start at the working directory.
	struct path old_pwd;
	get_fs_pwd(current->fs, &old_pwd);
	KTEST_EXPECT_EQ(t, sys_chdir(U("/pw")), 0);
	KTEST_EXPECT_EQ(t, file_size(cwd_file), 4);
	KTEST_EXPECT_EQ(t, sys_chdir(U("/pw/x/deep")), -ENOTDIR);
	set_fs_pwd(current->fs, &old_pwd);
	path_put(&old_pwd);

	// The mount options reach the new root, and the mount is busy while a file is open in it.
	static struct stat64 st;
	KTEST_EXPECT_EQ(t, sys_stat64(U("/pw/m"), UP(&st)), 0);
	KTEST_EXPECT_EQ(t, st.st_mode & 07777, 0700u);
	long fd = open_("/pw/m/inmount", O_RDONLY);
	KTEST_EXPECT_EQ(t, sys_umount(UP((char *)"/pw/m"), 0), -EBUSY);
	sys_close((unsigned)fd);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, sys_umount(UP((char *)"/pw/m"), 0), 0);
	KTEST_EXPECT_EQ(t, file_size("/pw/m/hidden"), 15);
	KTEST_EXPECT_EQ(t, sys_umount(UP((char *)"/pw/x"), 0), -EINVAL);
	remove_tree("/pw");
}

// ---- symbolic-link bodies ----

// The body is stored without its NUL: the size and readlink give the target's length.
static void symlink_body_length(struct ktest *t)
{
	static char buf[32];
	static struct stat64 st;

	KTEST_ASSERT(t, sys_mkdir(U("/sl"), 0755) == 0);
	KTEST_ASSERT(t, sys_symlink(U("target-of-13"), U("/sl/l")) == 0);
	KTEST_EXPECT_EQ(t, sys_lstat64(U("/sl/l"), UP(&st)), 0);
	KTEST_EXPECT_EQ(t, st.st_size, 12);
	KTEST_EXPECT_EQ(t, st.st_mode & S_IFMT, (u32)S_IFLNK);
	memset(buf, 'z', sizeof(buf));
	KTEST_EXPECT_EQ(t, sys_readlink(U("/sl/l"), UP(buf), sizeof(buf)), 12);
	KTEST_EXPECT_MEMEQ(t, buf, "target-of-13z", 13);
	// A short buffer gets the start of the body.
	KTEST_EXPECT_EQ(t, sys_readlink(U("/sl/l"), UP(buf), 4), 4);
	KTEST_EXPECT_EQ(t, sys_readlink(U("/sl"), UP(buf), 4), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_readlink(U("/sl/l"), UP(buf), 0), -EINVAL);
	remove_tree("/sl");
}

// ---- listings and status ----

static void getdents_and_stat(struct ktest *t)
{
	static char buf[512];
	static struct stat64 st;
	static struct statfs64 sfs;
	static const char *const names[] = { "alpha", "beta", "a-name-longer-than-the-inline-room-of-a-dentry" };
	bool seen[ARRAY_SIZE(names)] = {};
	int dots = 0;

	KTEST_ASSERT(t, sys_mkdir(U("/gd"), 0750) == 0);
	for (const char *n : names) {
		static char p[128];
		snprintf(p, sizeof(p), "/gd/%s", n);
		make_file(t, p, n);
	}
	long fd = open_("/gd", O_RDONLY | O_DIRECTORY);
	KTEST_ASSERT(t, fd >= 0);
	// Too small for the first record.
	KTEST_EXPECT_EQ(t, sys_getdents64((unsigned)fd, UP((struct norvo_dirent64 *)buf), 8), -EINVAL);
	long len = sys_getdents64((unsigned)fd, UP((struct norvo_dirent64 *)buf), sizeof(buf));
	KTEST_EXPECT_GT(t, len, 0);
	for (long off = 0; off < len;) {
		struct norvo_dirent64 *d = (struct norvo_dirent64 *)(buf + off);
		KTEST_EXPECT_EQ(t, d->d_reclen % 8, 0);
		KTEST_EXPECT_EQ(t, d->d_reclen, (unsigned)ALIGN(19 + strlen(d->d_name) + 1, 8));
		if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, "..")) {
			KTEST_EXPECT_EQ(t, d->d_type, DT_DIR);
			dots++;
		}
		for (unsigned i = 0; i < ARRAY_SIZE(names); i++)
			if (!strcmp(d->d_name, names[i])) {
				KTEST_EXPECT_EQ(t, d->d_type, DT_REG);
				seen[i] = true;
			}
		off += d->d_reclen;
	}
	KTEST_EXPECT_EQ(t, dots, 2);
	for (bool s : seen)
		KTEST_EXPECT(t, s);
	// The end of the listing.
	KTEST_EXPECT_EQ(t, sys_getdents64((unsigned)fd, UP((struct norvo_dirent64 *)buf), sizeof(buf)), 0);

	KTEST_EXPECT_EQ(t, sys_fstat64((unsigned)fd, UP(&st)), 0);
	KTEST_EXPECT_EQ(t, st.st_mode, (u32)(S_IFDIR | 0750));
	KTEST_EXPECT_EQ(t, st.st_nlink, 2u);
	sys_close((unsigned)fd);
	KTEST_EXPECT_EQ(t, sys_getdents64((unsigned)fd, UP((struct norvo_dirent64 *)buf), sizeof(buf)), -EBADF);

	KTEST_EXPECT_EQ(t, sys_stat64(U("/gd/beta"), UP(&st)), 0);
	KTEST_EXPECT_EQ(t, st.st_size, 4);
	KTEST_EXPECT_EQ(t, st.st_mode, (u32)(S_IFREG | 0644));
	KTEST_EXPECT_EQ(t, st.st_uid, 0u);
	KTEST_EXPECT_EQ(t, st.st_blocks, 8u);
	KTEST_EXPECT_EQ(t, st.st_ino, (u64)st.__st_ino);
	// fstatat64 with an empty path asks about the descriptor itself.
	fd = open_("/gd/alpha", O_RDONLY);
	static struct stat64 st2;
	KTEST_EXPECT_EQ(t, sys_fstatat64((int)fd, U(""), UP(&st2), AT_EMPTY_PATH), 0);
	KTEST_EXPECT_EQ(t, st2.st_size, 5);
	KTEST_EXPECT_EQ(t, sys_fstatat64((int)fd, U(""), UP(&st2), 0), -ENOENT);
	KTEST_EXPECT_EQ(t, sys_fstatat64((int)fd, U("x"), UP(&st2), 0), -ENOTDIR);
	KTEST_EXPECT_EQ(t, sys_fstatat64(AT_FDCWD, U("/gd/alpha"), UP(&st2), 0x1), -EINVAL);
	sys_close((unsigned)fd);

	KTEST_EXPECT_EQ(t, sys_statfs64(U("/gd"), sizeof(sfs), UP(&sfs)), 0);
	KTEST_EXPECT_EQ(t, sfs.f_type, 0x01021994u);
	KTEST_EXPECT_EQ(t, sfs.f_bsize, 4096u);
	KTEST_EXPECT_EQ(t, sfs.f_namelen, 255u);
	KTEST_EXPECT(t, sfs.f_flags & ST_VALID);
	KTEST_EXPECT_EQ(t, sys_statfs64(U("/gd"), 80, UP(&sfs)), -EINVAL);
	remove_tree("/gd");
}

// ---- truncation ----

static void truncate_zeroes_and_frees(struct ktest *t)
{
	KTEST_BIG(char, buf, 5000);
	KTEST_BIG(char, zeros, 4900);
	struct path path;
	long fd;

	KTEST_ASSERT(t, sys_mkdir(U("/tr"), 0755) == 0);
	fd = open_("/tr/f", O_CREAT | O_RDWR);
	KTEST_ASSERT(t, fd >= 0);
	memset(buf, 'x', sizeof(buf));
	KTEST_EXPECT_EQ(t, sys_write((unsigned)fd, UP(buf), sizeof(buf)), (long)sizeof(buf));
	KTEST_ASSERT(t, kern_path("/tr/f", 0, &path) == 0);
	KTEST_EXPECT_EQ(t, path.dentry->d_inode->i_mapping->nrpages, 2u);
	// Down to 100 bytes: the second page goes, the rest of the first is zeroed.
	KTEST_EXPECT_EQ(t, sys_ftruncate((unsigned)fd, 100), 0);
	KTEST_EXPECT_EQ(t, path.dentry->d_inode->i_mapping->nrpages, 1u);
	KTEST_EXPECT_EQ(t, sys_ftruncate((unsigned)fd, 5000), 0);
	memset(buf, 0x55, sizeof(buf));
	KTEST_EXPECT_EQ(t, sys_pread64((unsigned)fd, UP(buf), sizeof(buf), 0, 0), 5000);
	KTEST_EXPECT_EQ(t, buf[99], 'x');
	KTEST_EXPECT_MEMEQ(t, buf + 100, zeros, sizeof(zeros));
	KTEST_EXPECT_EQ(t, sys_truncate(U("/tr/f"), 0), 0);
	KTEST_EXPECT_EQ(t, path.dentry->d_inode->i_mapping->nrpages, 0u);
	KTEST_EXPECT_EQ(t, sys_ftruncate((unsigned)fd, (unsigned long)-1), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_truncate(U("/tr"), 0), -EISDIR);
	sys_close((unsigned)fd);
	// A read-only descriptor cannot truncate.
	fd = open_("/tr/f", O_RDONLY);
	KTEST_EXPECT_EQ(t, sys_ftruncate((unsigned)fd, 10), -EINVAL);
	sys_close((unsigned)fd);
	path_put(&path);
	remove_tree("/tr");
}

// A copy that stops short inside an up-to-date page leaves the rest of that page's data alone.
static void short_copy_keeps_uptodate_data(struct ktest *t)
{
	struct path path;
	struct page *page;
	void *fsdata = nullptr;
	static char buf[16];
	long fd;

	KTEST_ASSERT(t, sys_mkdir(U("/sc"), 0755) == 0);
	make_file(t, "/sc/f", "0123456789abcdef");
	KTEST_ASSERT(t, kern_path("/sc/f", 0, &path) == 0);
	struct address_space *mapping = path.dentry->d_inode->i_mapping;
	inode_lock(mapping->host);
	KTEST_ASSERT(t, simple_write_begin(nullptr, mapping, 4, 8, 0, &page, &fsdata) == 0);
	KTEST_EXPECT(t, PageUptodate(page));
	char *kaddr = (char *)kmap(page);
	memcpy(kaddr + 4, "XY", 2);
	kunmap(page);
	// Two of eight bytes copied.
	KTEST_EXPECT_EQ(t, simple_write_end(nullptr, mapping, 4, 8, 2, page, fsdata), 2);
	inode_unlock(mapping->host);
	fd = open_("/sc/f", O_RDONLY);
	KTEST_EXPECT_EQ(t, sys_read((unsigned)fd, UP(buf), sizeof(buf)), 16);
	KTEST_EXPECT_MEMEQ(t, buf, "0123XY6789abcdef", 16);
	sys_close((unsigned)fd);
	path_put(&path);
	remove_tree("/sc");
}

// ---- descriptors ----

static void dup_and_descriptor_limits(struct ktest *t)
{
	KTEST_BIG(long, fds, RLIMIT_NOFILE_DEFAULT);
	int n = 0;
	long fd, fd2;

	KTEST_ASSERT(t, sys_mkdir(U("/du"), 0755) == 0);
	fd = open_("/du/f", O_CREAT | O_RDWR);
	KTEST_ASSERT(t, fd >= 0);
	fd2 = sys_dup((unsigned)fd);
	KTEST_EXPECT_GT(t, fd2, fd);
	// The duplicate shares the position.
	KTEST_EXPECT_EQ(t, write_str((unsigned)fd, "abc"), 3);
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd2, 0, SEEK_CUR), 3);
	KTEST_EXPECT_EQ(t, sys_dup2((unsigned)fd, 100), 100);
	KTEST_EXPECT_EQ(t, sys_lseek(100, 0, SEEK_CUR), 3);
	KTEST_EXPECT_EQ(t, sys_dup2((unsigned)fd, (unsigned)fd), fd);
	KTEST_EXPECT_EQ(t, sys_dup3((unsigned)fd, (unsigned)fd, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_dup3((unsigned)fd, 101, O_CLOEXEC), 101);
	KTEST_EXPECT(t, get_close_on_exec(101));
	KTEST_EXPECT_EQ(t, sys_dup3((unsigned)fd, 102, O_APPEND), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_dup2((unsigned)fd, RLIMIT_NOFILE_DEFAULT), -EBADF);
	KTEST_EXPECT_EQ(t, sys_dup2(999, 5), -EBADF);
	KTEST_EXPECT_EQ(t, sys_close(100), 0);
	KTEST_EXPECT_EQ(t, sys_close(101), 0);
	KTEST_EXPECT_EQ(t, sys_close(100), -EBADF);
	// Fill the table: the next open gives -EMFILE; a freed number is handed out again first.
	for (;;) {
		long d = sys_dup((unsigned)fd);
		if (d < 0) {
			KTEST_EXPECT_EQ(t, d, -EMFILE);
			break;
		}
		fds[n++] = d;
	}
	KTEST_EXPECT_EQ(t, open_("/du/f", O_RDONLY), -EMFILE);
	KTEST_ASSERT(t, n > 10);
	sys_close((unsigned)fds[5]);
	KTEST_EXPECT_EQ(t, sys_dup((unsigned)fd), fds[5]);
	for (int i = 0; i < n; i++)
		sys_close((unsigned)fds[i]);
	sys_close((unsigned)fd2);
	sys_close((unsigned)fd);
	remove_tree("/du");
}

// The light lookup takes a reference only when another task could close the descriptor (the
// table is shared), and the position lock only when another holder of the file could move the
// position. Path-only files are refused by the plain lookup alone.
static void light_lookup_takes_what_is_needed(struct ktest *t)
{
	struct files_struct *displaced;
	static const struct {
		bool shared_table, dup;
		unsigned int flags, pos_flags;
	} cases[] = {
		{ false, false, 0, 0 },
		{ false, true, 0, FDPUT_POS_UNLOCK },
		{ true, false, FDPUT_FPUT, FDPUT_FPUT | FDPUT_POS_UNLOCK },
		{ true, true, FDPUT_FPUT, FDPUT_FPUT | FDPUT_POS_UNLOCK },
	};

	KTEST_ASSERT(t, unshare_files(&displaced) == 0);
	struct files_struct *files = current->files;
	KTEST_ASSERT(t, atomic_read(&files->count) == 1);
	long fd = open_("/ll", O_CREAT | O_RDWR);
	long pfd = open_("/ll", O_PATH);
	KTEST_ASSERT(t, fd >= 0 && pfd >= 0);
	for (const auto &c : cases) {
		long d = c.dup ? sys_dup((unsigned)fd) : -1;
		int refs = 1 + c.dup;

		if (c.shared_table)
			atomic_inc(&files->count);
		struct fd f = fdget((unsigned)fd);
		KTEST_ASSERT(t, f.file);
		KTEST_EXPECT_EQ(t, f.flags, c.flags);
		KTEST_EXPECT_EQ(t, atomic_read(&f.file->f_count), refs + c.shared_table);
		fdput(f);
		KTEST_EXPECT_EQ(t, atomic_read(&f.file->f_count), refs);

		f = fdget_pos((unsigned)fd);
		KTEST_ASSERT(t, f.file);
		KTEST_EXPECT_EQ(t, f.flags, c.pos_flags);
		KTEST_EXPECT_EQ(t, (bool)mutex_is_locked(&f.file->f_pos_lock), !!(c.pos_flags & FDPUT_POS_UNLOCK));
		fdput_pos(f);
		KTEST_EXPECT(t, !mutex_is_locked(&f.file->f_pos_lock));
		KTEST_EXPECT_EQ(t, atomic_read(&f.file->f_count), refs);

		// Refusals: a path-only file, an empty slot, a number beyond the table.
		KTEST_EXPECT(t, !fdget((unsigned)pfd).file);
		f = fdget_raw((unsigned)pfd);
		KTEST_EXPECT(t, f.file != nullptr);
		if (f.file)
			fdput(f);
		KTEST_EXPECT(t, !fdget(NR_OPEN_DEFAULT - 1).file);
		KTEST_EXPECT(t, !fdget(NR_OPEN_MAX + 5).file);
		KTEST_EXPECT(t, !fdget_pos((unsigned)pfd).file);
		KTEST_EXPECT(t, !fdget_pos(NR_OPEN_DEFAULT - 1).file);
		KTEST_EXPECT(t, !fdget_pos(NR_OPEN_MAX + 5).file);
		if (c.shared_table)
			atomic_dec(&files->count);
		if (d >= 0)
			sys_close((unsigned)d);
	}
	sys_close((unsigned)pfd);
	sys_close((unsigned)fd);
	sys_unlink(U("/ll"));
	if (displaced)
		reset_files_struct(displaced);
}

// ---- permissions under an unprivileged identity ----

static void unprivileged_access_refused(struct ktest *t)
{
	static struct cred user;
	const struct cred *old;

	KTEST_ASSERT(t, sys_mkdir(U("/pm"), 0755) == 0);
	KTEST_ASSERT(t, sys_mkdir(U("/pm/open"), 0777) == 0);
	make_file(t, "/pm/secret", "s");
	KTEST_ASSERT(t, sys_mkdir(U("/pm/closed"), 0700) == 0);
	make_file(t, "/pm/closed/f", "f");
	// Creation applies the umask: the modes under test are set directly.
	struct path p;
	KTEST_ASSERT(t, kern_path("/pm/secret", 0, &p) == 0);
	p.dentry->d_inode->i_mode = S_IFREG | 0600;
	path_put(&p);
	KTEST_ASSERT(t, kern_path("/pm/open", 0, &p) == 0);
	p.dentry->d_inode->i_mode = S_IFDIR | 0777;
	path_put(&p);

	user = *current_cred();
	user.uid = user.euid = user.fsuid = KUIDT_INIT(1000);
	user.gid = user.egid = user.fsgid = KGIDT_INIT(1000);
	user.cap_effective = CAP_EMPTY_SET;
	old = override_creds(&user);
	KTEST_EXPECT_EQ(t, open_("/pm/secret", O_RDONLY), -EACCES);
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/pm/new"), 0755), -EACCES);
	KTEST_EXPECT_EQ(t, sys_unlink(U("/pm/secret")), -EACCES);
	KTEST_EXPECT_EQ(t, file_size("/pm/closed/f"), -EACCES);
	KTEST_EXPECT_EQ(t, sys_access(U("/pm/secret"), R_OK), -EACCES);
	KTEST_EXPECT_EQ(t, sys_mount(UP((char *)"none"), UP((char *)"/pm/open"),
				     UP((char *)"ramfs"), 0, nullptr), -EPERM);
	// In a directory open to all, the user creates and owns.
	long fd = open_("/pm/open/mine", O_CREAT | O_WRONLY, 0600);
	KTEST_EXPECT_GE(t, fd, 0);
	sys_close((unsigned)fd);
	static struct stat64 st;
	KTEST_EXPECT_EQ(t, sys_stat64(U("/pm/open/mine"), UP(&st)), 0);
	KTEST_EXPECT_EQ(t, st.st_uid, 1000u);
	revert_creds(old);
	KTEST_EXPECT_EQ(t, sys_access(U("/pm/secret"), R_OK), 0);
	remove_tree("/pm");
}


// ---- attribute changes ----

static void chmod_chown_utimes_rights(struct ktest *t)
{
	static struct cred user;
	static struct stat64 st;
	static struct timespec times[2];
	const struct cred *old;
	long fd;

	KTEST_ASSERT(t, sys_mkdir(U("/at"), 0755) == 0);
	make_file(t, "/at/root", "r");
	make_file(t, "/at/mine", "m");
	KTEST_EXPECT_EQ(t, sys_chmod(U("/at/root"), 06755), 0);
	KTEST_EXPECT_EQ(t, sys_stat64(U("/at/root"), UP(&st)), 0);
	KTEST_EXPECT_EQ(t, st.st_mode, (u32)(S_IFREG | 06755));
	KTEST_EXPECT_EQ(t, sys_chown32(U("/at/mine"), 1000, 1000), 0);
	// A change of owner clears the set-id bits of a regular file.
	KTEST_EXPECT_EQ(t, sys_chown32(U("/at/root"), (uid_t)-1, 5), 0);
	KTEST_EXPECT_EQ(t, sys_stat64(U("/at/root"), UP(&st)), 0);
	KTEST_EXPECT_EQ(t, st.st_gid, 5u);
	KTEST_EXPECT_EQ(t, st.st_uid, 0u);
	KTEST_EXPECT_EQ(t, st.st_mode & 07777, 0755u);

	user = *current_cred();
	user.uid = user.euid = user.fsuid = KUIDT_INIT(1000);
	user.gid = user.egid = user.fsgid = KGIDT_INIT(1000);
	user.cap_effective = CAP_EMPTY_SET;
	old = override_creds(&user);
	KTEST_EXPECT_EQ(t, sys_chmod(U("/at/root"), 0777), -EPERM);
	KTEST_EXPECT_EQ(t, sys_chown32(U("/at/mine"), 0, (gid_t)-1), -EPERM);
	KTEST_EXPECT_EQ(t, sys_chown32(U("/at/root"), 1000, (gid_t)-1), -EPERM);
	// The owner may change the mode, and the group to one of its own.
	KTEST_EXPECT_EQ(t, sys_chmod(U("/at/mine"), 0600), 0);
	KTEST_EXPECT_EQ(t, sys_chown32(U("/at/mine"), (uid_t)-1, 1000), 0);
	KTEST_EXPECT_EQ(t, sys_chown32(U("/at/mine"), (uid_t)-1, 0), -EPERM);
	// Explicit times need ownership; "now" needs only write access, which 0755 withholds.
	times[0] = { 100, 0 };
	times[1] = { 200, 0 };
	KTEST_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, U("/at/root"), UP(times), 0), -EPERM);
	KTEST_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, U("/at/root"), nullptr, 0), -EACCES);
	KTEST_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, U("/at/mine"), UP(times), 0), 0);
	revert_creds(old);
	KTEST_EXPECT_EQ(t, sys_stat64(U("/at/mine"), UP(&st)), 0);
	KTEST_EXPECT_EQ(t, st.st_mode & 07777, 0600u);
	KTEST_EXPECT_EQ(t, st.st_atime, 100u);
	KTEST_EXPECT_EQ(t, st.st_mtime, 200u);
	// Out-of-range nanoseconds are refused; UTIME_OMIT leaves a time alone.
	times[0] = { 5, 1000000000 };
	KTEST_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, U("/at/mine"), UP(times), 0), -EINVAL);
	times[0] = { 7, (1l << 30) - 2 };
	times[1] = { 300, 0 };
	KTEST_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, U("/at/mine"), UP(times), 0), 0);
	KTEST_EXPECT_EQ(t, sys_stat64(U("/at/mine"), UP(&st)), 0);
	KTEST_EXPECT_EQ(t, st.st_atime, 100u);
	KTEST_EXPECT_EQ(t, st.st_mtime, 300u);
	fd = open_("/at/mine", O_RDONLY);
	KTEST_EXPECT_EQ(t, sys_fchmod((unsigned)fd, 0644), 0);
	KTEST_EXPECT_EQ(t, sys_fchown32((unsigned)fd, 7, 7), 0);
	sys_close((unsigned)fd);
	KTEST_EXPECT_EQ(t, sys_stat64(U("/at/mine"), UP(&st)), 0);
	KTEST_EXPECT_EQ(t, st.st_uid, 7u);
	KTEST_EXPECT_EQ(t, st.st_mode & 07777, 0644u);
	remove_tree("/at");
}

// The request made by a truncating open reaches the file system with its "open" bit.
static unsigned int seen_ia_valid;

static int recording_setattr(struct dentry *dentry, struct iattr *attr)
{
	seen_ia_valid = attr->ia_valid;
	return simple_setattr(dentry, attr);
}

static const struct inode_operations recording_iops = {
	.setattr = recording_setattr,
	.getattr = simple_getattr,
};

static void open_truncation_keeps_open_bit(struct ktest *t)
{
	struct path path;
	const struct inode_operations *saved;

	KTEST_ASSERT(t, sys_mkdir(U("/ot"), 0755) == 0);
	make_file(t, "/ot/f", "data");
	KTEST_ASSERT(t, kern_path("/ot/f", 0, &path) == 0);
	saved = path.dentry->d_inode->i_op;
	path.dentry->d_inode->i_op = &recording_iops;
	seen_ia_valid = 0;
	long fd = open_("/ot/f", O_WRONLY | O_TRUNC);
	KTEST_EXPECT_GE(t, fd, 0);
	sys_close((unsigned)fd);
	KTEST_EXPECT(t, seen_ia_valid & ATTR_OPEN);
	KTEST_EXPECT(t, seen_ia_valid & ATTR_SIZE);
	KTEST_EXPECT_EQ(t, file_size("/ot/f"), 0);
	path.dentry->d_inode->i_op = saved;
	path_put(&path);
	remove_tree("/ot");
}

// ---- fcntl and ioctl ----

static void fcntl_and_ioctl(struct ktest *t)
{
	static int avail;
	long fd, d;
	struct path path;

	KTEST_ASSERT(t, sys_mkdir(U("/fc"), 0755) == 0);
	make_file(t, "/fc/f", "0123456789");
	fd = open_("/fc/f", O_RDWR);
	KTEST_ASSERT(t, fd >= 0);
	d = sys_fcntl64((unsigned)fd, F_DUPFD, 50);
	KTEST_EXPECT_EQ(t, d, 50);
	KTEST_EXPECT_EQ(t, sys_fcntl64((unsigned)d, F_GETFD, 0), 0);
	KTEST_EXPECT_EQ(t, sys_fcntl64((unsigned)d, F_SETFD, FD_CLOEXEC), 0);
	KTEST_EXPECT_EQ(t, sys_fcntl64((unsigned)d, F_GETFD, 0), FD_CLOEXEC);
	sys_close((unsigned)d);
	KTEST_EXPECT_EQ(t, sys_fcntl64((unsigned)fd, F_DUPFD_CLOEXEC, 0) >= 0, true);
	KTEST_EXPECT_EQ(t, sys_fcntl64((unsigned)fd, F_GETFL, 0) & (O_ACCMODE | O_APPEND), O_RDWR);
	KTEST_EXPECT_EQ(t, sys_fcntl64((unsigned)fd, F_SETFL, O_APPEND | O_WRONLY), 0);
	// The access mode stays as opened.
	KTEST_EXPECT_EQ(t, sys_fcntl64((unsigned)fd, F_GETFL, 0) & (O_ACCMODE | O_APPEND),
			O_RDWR | O_APPEND);
	KTEST_EXPECT_EQ(t, sys_fcntl64((unsigned)fd, 9999, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_fcntl64(900, F_GETFD, 0), -EBADF);

	// FIONREAD: bytes from the position to the end, 0 past the end, at most INT_MAX.
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 4, SEEK_SET), 4);
	KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fd, 0x541B, (unsigned long)&avail), 0);
	KTEST_EXPECT_EQ(t, avail, 6);
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 100, SEEK_SET), 100);
	KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fd, 0x541B, (unsigned long)&avail), 0);
	KTEST_EXPECT_EQ(t, avail, 0);
	KTEST_ASSERT(t, kern_path("/fc/f", 0, &path) == 0);
	inode_lock(path.dentry->d_inode);
	i_size_write(path.dentry->d_inode, 0x1ffffffffLL);
	inode_unlock(path.dentry->d_inode);
	KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fd, 0x541B, (unsigned long)&avail), 0);
	KTEST_EXPECT_EQ(t, avail, INT_MAX);
	inode_lock(path.dentry->d_inode);
	i_size_write(path.dentry->d_inode, 10);
	inode_unlock(path.dentry->d_inode);
	path_put(&path);
	KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fd, 0x5451, 0), 0); // FIOCLEX
	KTEST_EXPECT(t, get_close_on_exec((unsigned)fd));
	KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fd, 0x1234, 0), -ENOTTY);
	sys_close((unsigned)fd);
	remove_tree("/fc");
}


// ---- path names ----

static void getcwd_and_d_path(struct ktest *t)
{
	static char buf[128];
	static char page[64];
	struct path old_pwd, p;
	char *s;

	KTEST_ASSERT(t, sys_mkdir(U("/cw"), 0755) == 0);
	KTEST_ASSERT(t, sys_mkdir(U("/cw/sub"), 0755) == 0);
	KTEST_ASSERT(t, sys_mkdir(U("/cw/m"), 0755) == 0);
	KTEST_ASSERT(t, sys_mount(UP((char *)"none"), UP((char *)"/cw/m"), UP((char *)"ramfs"), 0,
				  nullptr) == 0);
	KTEST_ASSERT(t, sys_mkdir(U("/cw/m/inner"), 0755) == 0);
	get_fs_pwd(current->fs, &old_pwd);

	KTEST_EXPECT_EQ(t, sys_chdir(U("/cw/sub")), 0);
	KTEST_EXPECT_EQ(t, sys_getcwd(UP(buf), sizeof(buf)), 8);
	KTEST_EXPECT_STREQ(t, buf, "/cw/sub");
	// Too small a buffer, by one byte.
	KTEST_EXPECT_EQ(t, sys_getcwd(UP(buf), 7), -ERANGE);
	// Across a mount point.
	KTEST_EXPECT_EQ(t, sys_chdir(U("/cw/m/inner")), 0);
	KTEST_EXPECT_EQ(t, sys_getcwd(UP(buf), sizeof(buf)), 12);
	KTEST_EXPECT_STREQ(t, buf, "/cw/m/inner");
	// A renamed working directory has its new name.
	KTEST_EXPECT_EQ(t, sys_chdir(U("/cw/sub")), 0);
	KTEST_EXPECT_EQ(t, sys_rename(U("/cw/sub"), U("/cw/renamed")), 0);
	KTEST_EXPECT_EQ(t, sys_getcwd(UP(buf), sizeof(buf)), 12);
	KTEST_EXPECT_STREQ(t, buf, "/cw/renamed");
	// A removed one has none.
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/cw/renamed")), 0);
	KTEST_EXPECT_EQ(t, sys_getcwd(UP(buf), sizeof(buf)), -ENOENT);
	set_fs_pwd(current->fs, &old_pwd);
	path_put(&old_pwd);

	// d_path of a file in the mount, and of the root.
	make_file(t, "/cw/m/inner/file", "x");
	KTEST_ASSERT(t, kern_path("/cw/m/inner/file", 0, &p) == 0);
	s = d_path(&p, page, sizeof(page));
	KTEST_EXPECT(t, !IS_ERR(s));
	if (!IS_ERR(s))
		KTEST_EXPECT_STREQ(t, s, "/cw/m/inner/file");
	KTEST_EXPECT_EQ(t, PTR_ERR(d_path(&p, page, 10)), -ENAMETOOLONG);
	path_put(&p);
	KTEST_ASSERT(t, kern_path("/", 0, &p) == 0);
	s = d_path(&p, page, sizeof(page));
	KTEST_EXPECT(t, !IS_ERR(s) && !strcmp(s, "/"));
	path_put(&p);
	sys_unlink(U("/cw/m/inner/file"));
	sys_rmdir(U("/cw/m/inner"));
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, sys_umount(UP((char *)"/cw/m"), 0), 0);
	remove_tree("/cw");
}


// ---- vectored I/O ----

static void readv_writev_segments(struct ktest *t)
{
	static char a[4], b[8], c[16];
	static struct iovec iov[3];
	static struct iovec many[UIO_MAXIOV + 1];
	long fd;

	KTEST_ASSERT(t, sys_mkdir(U("/vv"), 0755) == 0);
	fd = open_("/vv/f", O_CREAT | O_RDWR);
	KTEST_ASSERT(t, fd >= 0);
	iov[0] = { UP((void *)"abc"), 3 };
	iov[1] = { nullptr, 0 };
	iov[2] = { UP((void *)"defghij"), 7 };
	KTEST_EXPECT_EQ(t, sys_writev((unsigned long)fd, UP(iov), 3), 10);
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0, SEEK_SET), 0);
	iov[0] = { UP((void *)a), 2 };
	iov[1] = { UP((void *)b), 5 };
	iov[2] = { UP((void *)c), 16 };
	KTEST_EXPECT_EQ(t, sys_readv((unsigned long)fd, UP(iov), 3), 10);
	KTEST_EXPECT_MEMEQ(t, a, "ab", 2);
	KTEST_EXPECT_MEMEQ(t, b, "cdefg", 5);
	KTEST_EXPECT_MEMEQ(t, c, "hij", 3);
	// A negative segment length and too many segments are refused.
	iov[1].iov_len = 0x80000000u;
	KTEST_EXPECT_EQ(t, sys_readv((unsigned long)fd, UP(iov), 3), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_readv((unsigned long)fd, UP(many), UIO_MAXIOV + 1), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_readv((unsigned long)fd, UP(iov), 0), 0);
	sys_close((unsigned)fd);
	remove_tree("/vv");
}

// A plain read that gives at most 3 bytes a call, from a counter.
static ssize_t three_at_a_time(struct file *, char __user *buf, size_t len, loff_t *pos)
{
	size_t n = len < 3 ? len : 3;
	for (size_t i = 0; i < n; i++) {
		char c = (char)('a' + (*pos + (loff_t)i) % 26);
		if (copy_to_user(buf + i, &c, 1))
			return -EFAULT;
	}
	*pos += (loff_t)n;
	return (ssize_t)n;
}

static const struct file_operations three_fops = {
	.read = three_at_a_time,
};

// Positioned vectors keep the file position; a vector over a file with only a plain read goes
// segment by segment and stops at the first short one.
static void plain_read_write_table(struct ktest *t);

// Read and write on a pipe (a plain operation) and a file (an iterator operation) refuse, count
// and move the position alike, whichever way the call takes: each refusal leaves the task's
// counters and the position as they were, each transfer counts one call and its bytes. Once with
// the descriptor table the task's alone, once with it shared (the lookup that takes a reference).
static void plain_read_write_refusals_and_counts(struct ktest *t)
{
	struct files_struct *displaced;

	KTEST_ASSERT(t, unshare_files(&displaced) == 0);
	for (int shared = 0; shared < 2; shared++) {
		if (shared)
			atomic_inc(&current->files->count);
		plain_read_write_table(t);
		if (shared)
			atomic_dec(&current->files->count);
	}
	if (displaced)
		reset_files_struct(displaced);
}

static void plain_read_write_table(struct ktest *t)
{
	static char buf[16];
	static int p[2];
	char __user *bad = (char __user *)0xfffff000;
	long fd;

	KTEST_ASSERT(t, sys_mkdir(U("/prw"), 0755) == 0);
	make_file(t, "/prw/f", "abcdef");
	fd = open_("/prw/f", O_RDWR);
	KTEST_ASSERT(t, fd >= 0);
	KTEST_ASSERT(t, sys_pipe2(UP(p), 0) == 0);
	unsigned rd = (unsigned)p[0], wr = (unsigned)p[1], f = (unsigned)fd;

	enum { R, W };
	static const loff_t keep = -2; // the position as it is
	const struct {
		const char *what;
		int op;
		unsigned fd;
		char __user *buf;
		size_t count;
		loff_t pos;
		long want;
		long moved; // the bytes counted
	} cases[] = {
		{ "pipe write", W, wr, UP(buf), 3, keep, 3, 3 },
		{ "pipe read", R, rd, UP(buf), 16, keep, 3, 3 },
		{ "pipe read of nothing", R, rd, UP(buf), 0, keep, 0, 0 },
		{ "pipe read on the write end", R, wr, UP(buf), 1, keep, -EBADF, -1 },
		{ "pipe write on the read end", W, rd, UP(buf), 1, keep, -EBADF, -1 },
		{ "pipe write from a wrapping range", W, wr, bad, 0x2000, keep, -EFAULT, -1 },
		{ "pipe read into a wrapping range", R, rd, bad, 0x2000, keep, -EFAULT, -1 },
		{ "file read", R, f, UP(buf), 4, 0, 4, 4 },
		{ "file write", W, f, UP(buf), 2, keep, 2, 2 },
		{ "file read at the end", R, f, UP(buf), 4, keep, 0, 0 },
		{ "file read whose sum wraps", R, f, UP(buf), 16, 0x7ffffffffffffff8LL, -EINVAL, -1 },
		{ "file write whose sum wraps", W, f, UP(buf), 16, 0x7ffffffffffffff8LL, -EINVAL, -1 },
		{ "file read at a negative position", R, f, UP(buf), 1, -1, -EINVAL, -1 },
		{ "file read into a wrapping range", R, f, bad, 0x2000, 0, -EFAULT, -1 },
		{ "closed descriptor", R, 1000, UP(buf), 1, keep, -EBADF, -1 },
	};
	struct file *file = fget(f);
	KTEST_ASSERT(t, file);
	for (const auto &c : cases) {
		if (c.pos != keep)
			file->f_pos = c.pos;
		loff_t pos_before = file->f_pos;
		struct task_io_accounting before = current->ioac;
		long got = c.op == R ? sys_read(c.fd, c.buf, c.count) : sys_write(c.fd, c.buf, c.count);
		struct task_io_accounting after = current->ioac;
		u64 calls = c.op == R ? after.syscr - before.syscr : after.syscw - before.syscw;
		u64 bytes = c.op == R ? after.rchar - before.rchar : after.wchar - before.wchar;

		KTEST_EXPECT_MSG(t, got == c.want, "%s: %ld, want %ld", c.what, got, c.want);
		KTEST_EXPECT_MSG(t, c.moved < 0 ? calls == 0 && bytes == 0
						: calls == 1 && bytes == (u64)c.moved,
				 "%s: counted %llu calls, %llu bytes", c.what, calls, bytes);
		if (c.fd == f)
			KTEST_EXPECT_MSG(t, file->f_pos == (got > 0 ? pos_before + got : pos_before),
					 "%s: position %lld from %lld", c.what, file->f_pos,
					 pos_before);
	}
	fput(file);
	KTEST_EXPECT_EQ(t, file_size("/prw/f"), 6);
	sys_close(rd);
	sys_close(wr);
	sys_close(f);
	remove_tree("/prw");
}

static void positioned_vectors_and_plain_read_loop(struct ktest *t)
{
	static char a[8], b[8];
	static struct iovec iov[2];
	static struct file plain;
	alignas(struct inode) static char plain_inode_mem[sizeof(struct inode)];
	struct inode *plain_inode = (struct inode *)plain_inode_mem;
	long fd;

	KTEST_ASSERT(t, sys_mkdir(U("/pv"), 0755) == 0);
	fd = open_("/pv/f", O_CREAT | O_RDWR);
	KTEST_ASSERT(t, fd >= 0);
	iov[0] = { UP((void *)"0123"), 4 };
	iov[1] = { UP((void *)"4567"), 4 };
	KTEST_EXPECT_EQ(t, sys_pwritev((unsigned long)fd, UP(iov), 2, 2, 0), 8);
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0, SEEK_CUR), 0);
	KTEST_EXPECT_EQ(t, file_size("/pv/f"), 10);
	iov[0] = { UP((void *)a), 3 };
	iov[1] = { UP((void *)b), 8 };
	KTEST_EXPECT_EQ(t, sys_preadv((unsigned long)fd, UP(iov), 2, 3, 0), 7);
	KTEST_EXPECT_MEMEQ(t, a, "123", 3);
	KTEST_EXPECT_MEMEQ(t, b, "4567", 4);
	KTEST_EXPECT_EQ(t, sys_preadv((unsigned long)fd, UP(iov), 2, 0, 0x80000000ul), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_pwritev((unsigned long)fd, UP(iov), 2, 0, 0xfffffffful), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_preadv(9999, UP(iov), 2, 0, 0), -EBADF);
	sys_close((unsigned)fd);

	plain.f_op = &three_fops;
	// A bare file of no file system: nothing to notify about, and an inode of its own that
	// holds no locks.
	plain.f_mode = FM_READ | FM_CAN_READ | FM_NONOTIFY;
	plain_inode->i_mode = S_IFREG | 0444;
	plain.f_inode = plain_inode;
	loff_t pos = 0;
	iov[0] = { UP((void *)a), 3 };
	iov[1] = { UP((void *)b), 5 };
	memset(b, 0, sizeof(b));
	KTEST_EXPECT_EQ(t, vfs_readv(&plain, UP(iov), 2, &pos), 6);
	KTEST_EXPECT_EQ(t, pos, 6);
	KTEST_EXPECT_MEMEQ(t, a, "abc", 3);
	KTEST_EXPECT_MEMEQ(t, b, "def\0\0", 5);
	remove_tree("/pv");
}

// sendfile: with a position the input's own stays, without it the input's moves; a read-only
// output is refused; the 32-bit call stops at 2^31 - 1.
static void sendfile_positions_and_limits(struct ktest *t)
{
	static char buf[16];
	static long off32;
	static loff_t off64;
	long in, out, ro;

	KTEST_ASSERT(t, sys_mkdir(U("/sf"), 0755) == 0);
	make_file(t, "/sf/in", "0123456789");
	in = open_("/sf/in", O_RDONLY);
	out = open_("/sf/out", O_CREAT | O_RDWR);
	ro = open_("/sf/in", O_RDONLY);
	KTEST_ASSERT(t, in >= 0 && out >= 0 && ro >= 0);
	off32 = 2;
	KTEST_EXPECT_EQ(t, sys_sendfile((int)out, (int)in, UP(&off32), 5), 5);
	KTEST_EXPECT_EQ(t, off32, 7);
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned)in, 0, SEEK_CUR), 0);
	KTEST_EXPECT_EQ(t, sys_sendfile((int)out, (int)in, nullptr, 3), 3);
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned)in, 0, SEEK_CUR), 3);
	off64 = 8;
	KTEST_EXPECT_EQ(t, sys_sendfile64((int)out, (int)in, UP(&off64), 100), 2);
	KTEST_EXPECT_EQ(t, off64, 10);
	KTEST_EXPECT_EQ(t, sys_sendfile64((int)out, (int)in, UP(&off64), 100), 0);
	KTEST_EXPECT_EQ(t, sys_pread64((unsigned)out, UP(buf), sizeof(buf), 0, 0), 10);
	KTEST_EXPECT_MEMEQ(t, buf, "2345601289", 10);

	KTEST_EXPECT_EQ(t, sys_sendfile((int)ro, (int)in, nullptr, 1), -EBADF);
	KTEST_EXPECT_EQ(t, sys_sendfile((int)out, 9999, nullptr, 1), -EBADF);
	off32 = 0x7fffffff;
	KTEST_EXPECT_EQ(t, sys_sendfile((int)out, (int)in, UP(&off32), 1), -EOVERFLOW);
	off32 = -1;
	KTEST_EXPECT_EQ(t, sys_sendfile((int)out, (int)in, UP(&off32), 1), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_sendfile((int)out, (int)in, (long __user *)8, 1), -EFAULT);
	sys_close((unsigned)in);
	sys_close((unsigned)out);
	sys_close((unsigned)ro);
	remove_tree("/sf");
}

struct falloc_case {
	int mode;
	long long offset, len;
	bool read_only;
	long want;
};

// fallocate's argument checks, in their order; the RAM file systems have no space to reserve.
static void fallocate_checks(struct ktest *t)
{
	static const struct falloc_case cases[] = {
		{ 0, -1, 10, false, -EINVAL },
		{ 0, 0, 0, false, -EINVAL },
		{ 0x40, 0, 10, false, -EOPNOTSUPP },
		{ 0x02 | 0x10 | 0x01, 0, 10, false, -EOPNOTSUPP },
		{ 0x02, 0, 10, false, -EOPNOTSUPP },
		{ 0x08 | 0x01, 0, 10, false, -EINVAL },
		{ 0x20 | 0x01, 0, 10, false, -EINVAL },
		{ 0, 0, 10, true, -EBADF },
		{ 0, 0x7fffffffffffff00LL, 0x200, false, -EFBIG },   // the sum wraps
		{ 0, 0x7fffffffffffff00LL, 0xff, false, -EOPNOTSUPP }, // ends at the size limit
		{ 0x01, 0, 10, false, -EOPNOTSUPP },
	};
	long rw, ro;

	KTEST_ASSERT(t, sys_mkdir(U("/fa"), 0755) == 0);
	KTEST_ASSERT(t, sys_mount(UP((char *)"none"), UP((char *)"/fa"), UP((char *)"ramfs"), 0,
				  nullptr) == 0);
	rw = open_("/fa/f", O_CREAT | O_RDWR);
	ro = open_("/fa/f", O_RDONLY);
	KTEST_ASSERT(t, rw >= 0 && ro >= 0);
	for (const struct falloc_case &c : cases) {
		long got = sys_fallocate((int)(c.read_only ? ro : rw), c.mode,
					 (unsigned long)c.offset, (unsigned long)(c.offset >> 32),
					 (unsigned long)c.len, (unsigned long)(c.len >> 32));
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "fallocate(%#x, %lld, %lld): %ld, want %ld",
				   c.mode, c.offset, c.len, got, c.want);
		t->checks++;
	}
	KTEST_EXPECT_EQ(t, sys_fallocate(9999, 0, 0, 0, 10, 0), -EBADF);
	sys_close((unsigned)rw);
	sys_close((unsigned)ro);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, sys_umount(UP((char *)"/fa"), 0), 0);
	remove_tree("/fa");
}

// ---- leaks ----

// Creating, writing and removing thousands of files leaves the caches and the page allocator
// where they started.
static void create_delete_leaves_nothing(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	static char name[32];
	long dentries, inodes;

	KTEST_ASSERT(t, sys_mkdir(U("/lk"), 0755) == 0);
	flush_delayed_fput();
	dentries = get_nr_dentry();
	inodes = get_nr_inodes();
	ktest_mem_take(&before);
	for (int i = 0; i < 3000; i++) {
		snprintf(name, sizeof(name), "/lk/f%d", i);
		long fd = open_(name, O_CREAT | O_WRONLY);
		if (fd < 0) {
			KTEST_EXPECT_GE(t, fd, 0);
			break;
		}
		write_str((unsigned)fd, name);
		sys_close((unsigned)fd);
		if (i % 3 == 0) {
			snprintf(name, sizeof(name), "/lk/d%d", i);
			sys_mkdir(U(name), 0755);
			sys_rmdir(U(name));
		}
		snprintf(name, sizeof(name), "/lk/f%d", i);
		KTEST_EXPECT_EQ(t, sys_unlink(U(name)), 0);
	}
	// A lookup of a missing name leaves nothing either.
	KTEST_EXPECT_EQ(t, file_size("/lk/none"), -ENOENT);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, get_nr_dentry(), dentries);
	KTEST_EXPECT_EQ(t, get_nr_inodes(), inodes);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
	remove_tree("/lk");
}

// Mounting and unmounting a file system with files in it gives back its super block, dentries,
// inodes and pages.
static void mount_umount_leaves_nothing(struct ktest *t)
{
	long dentries, inodes;

	KTEST_ASSERT(t, sys_mkdir(U("/mu"), 0755) == 0);
	flush_delayed_fput();
	dentries = get_nr_dentry();
	inodes = get_nr_inodes();
	for (int round = 0; round < 3; round++) {
		KTEST_ASSERT(t, sys_mount(UP((char *)"none"), UP((char *)"/mu"),
					  UP((char *)(round & 1 ? "ramfs" : "tmpfs")), 0, nullptr) == 0);
		sys_mkdir(U("/mu/d"), 0755);
		make_file(t, "/mu/d/f", "data");
		sys_symlink(U("d/f"), U("/mu/l"));
		flush_delayed_fput();
		KTEST_EXPECT_EQ(t, sys_umount(UP((char *)"/mu"), 0), 0);
	}
	KTEST_EXPECT_EQ(t, get_nr_dentry(), dentries);
	KTEST_EXPECT_EQ(t, get_nr_inodes(), inodes);
	KTEST_EXPECT_EQ(t, sys_mount(UP((char *)"none"), UP((char *)"/mu"), UP((char *)"nofs"), 0,
				     nullptr), -ENODEV);
	KTEST_EXPECT_EQ(t, sys_mount(UP((char *)"none"), UP((char *)"/nowhere"), UP((char *)"ramfs"),
				     0, nullptr), -ENOENT);
	remove_tree("/mu");
}

// ---- super blocks ----

static int fill_nothing(struct super_block *, void *, int)
{
	return -EINVAL;
}

static struct dentry *failing_mount(struct file_system_type *type, int flags, const char *,
				    void *data)
{
	return mount_nodev(type, flags, data, fill_nothing);
}

static struct file_system_type failing_fs = {
	.name = "vfstest_failing",
	.mount = failing_mount,
	.kill_sb = kill_anon_super,
};

// Freezing an instance that is not set up hands back the reference it took; the shrinker's count
// saturates instead of wrapping.
static void super_block_edges(struct ktest *t)
{
	struct path root;
	struct super_block *sb;

	KTEST_EXPECT_EQ(t, PTR_ERR(vfs_kern_mount(&failing_fs, 0, "x", nullptr)), -EINVAL);
	KTEST_ASSERT(t, kern_path("/", 0, &root) == 0);
	sb = root.mnt->mnt_sb;
	int active = atomic_read(&sb->s_active);
	sb->s_flags &= ~MS_BORN;
	KTEST_EXPECT_EQ(t, freeze_super(sb), 0);
	sb->s_flags |= MS_BORN;
	KTEST_EXPECT_EQ(t, atomic_read(&sb->s_active), active);

	long saved_d = sb->s_nr_dentry_unused, saved_i = sb->s_nr_inodes_unused;
	sb->s_nr_dentry_unused = LONG_MAX;
	sb->s_nr_inodes_unused = LONG_MAX;
	struct shrink_control sc = {};
	KTEST_EXPECT_EQ(t, (long)super_cache_count(&sb->s_shrink, &sc), LONG_MAX);
	sb->s_nr_dentry_unused = saved_d;
	sb->s_nr_inodes_unused = saved_i;
	path_put(&root);
}

KTEST_SUITE(vfs, KTEST_CASE(open_flags_and_errors), KTEST_CASE(read_write_seek_boundaries),
	    KTEST_CASE(plain_read_write_refusals_and_counts),
	    KTEST_CASE(directory_changes_and_errors), KTEST_CASE(rename_over_target_and_across),
	    KTEST_CASE(path_walk_dots_links_mounts), KTEST_CASE(symlink_body_length),
	    KTEST_CASE(getdents_and_stat), KTEST_CASE(truncate_zeroes_and_frees),
	    KTEST_CASE(short_copy_keeps_uptodate_data), KTEST_CASE(dup_and_descriptor_limits),
	    KTEST_CASE(light_lookup_takes_what_is_needed),
	    KTEST_CASE(unprivileged_access_refused),
	    KTEST_CASE(chmod_chown_utimes_rights), KTEST_CASE(open_truncation_keeps_open_bit),
	    KTEST_CASE(fcntl_and_ioctl), KTEST_CASE(getcwd_and_d_path),
	    KTEST_CASE(readv_writev_segments), KTEST_CASE(positioned_vectors_and_plain_read_loop),
	    KTEST_CASE(sendfile_positions_and_limits), KTEST_CASE(fallocate_checks), KTEST_CASE(create_delete_leaves_nothing),
	    KTEST_CASE(mount_umount_leaves_nothing), KTEST_CASE(super_block_edges));
