// Opening through a file system that creates and opens in one step (atomic_open): what the path
// walk hands it (flags, mode without the umask), and what becomes of each of its answers: opened
// by it (through finish_open, with the created mark), a dentry left for the walk to open
// (through finish_no_open, created or not), an error; and names the cache knows, which never
// reach it. The directory is one of the root RAM file system's, its operations given an
// atomic_open for the case. And what close(2) answers for each answer of the file's flush.
#include <norvo/ktest.h>
#include <norvo/fs.h>
#include <norvo/fs_struct.h>
#include <norvo/dcache.h>
#include <norvo/namei.h>
#include <norvo/syscalls.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/sched.h>
#include <norvo/uaccess.h>
#include <norvo/ktest_mem.h>
#include <norvo/anon_inodes.h>
#include <norvo/file.h>
#include <norvo/fdtable.h>

#define U(s) ktest_user_str(s)

enum ao_answer { AO_CREATE_OPEN, AO_CREATE_NO_OPEN, AO_NO_OPEN, AO_ERROR };

static struct {
	enum ao_answer answer;
	const struct inode_operations *orig;
	int calls;
	unsigned flags;
	umode_t mode;
} ao;

static int ao_atomic_open(struct inode *dir, struct dentry *dentry, struct file *file,
			  unsigned open_flag, umode_t mode, int *opened)
{
	int err;

	ao.calls++;
	ao.flags = open_flag;
	ao.mode = mode;
	switch (ao.answer) {
	case AO_CREATE_OPEN:
	case AO_CREATE_NO_OPEN:
		if (!(open_flag & O_CREAT))
			return finish_no_open(file, nullptr);
		// As a file system would: the name is looked up (and so hashed) before it is made.
		if (d_unhashed(dentry)) {
			struct dentry *found = ao.orig->lookup(dir, dentry, 0);

			if (IS_ERR(found))
				return (int)PTR_ERR(found);
			if (found) {
				dput(found);
				return -EEXIST;
			}
		}
		err = ao.orig->create(dir, dentry, mode, open_flag & O_EXCL);
		if (err)
			return err;
		*opened |= FILE_CREATED;
		if (ao.answer == AO_CREATE_OPEN)
			return finish_open(file, dentry, nullptr, opened);
		return finish_no_open(file, nullptr);
	case AO_NO_OPEN:
		return finish_no_open(file, nullptr);
	case AO_ERROR:
		return -EDQUOT;
	}
	return -EINVAL;
}

static long ao_size(const char *path)
{
	static struct stat64 st;
	long err = sys_stat64(U(path), ktest_user_ptr(&st));

	return err ? err : (long)st.st_size;
}

static void atomic_open_answers(struct ktest *t)
{
	static const struct {
		const char *what;
		const char *path;
		int flags;
		enum ao_answer answer;
		long want; // 0: a descriptor
		int calls;
		unsigned seen_accmode;
		bool exists; // afterwards
	} cases[] = {
		{ "created and opened by it", "/ao/a", O_CREAT | O_WRONLY, AO_CREATE_OPEN, 0, 1,
		  O_WRONLY, true },
		{ "a name the cache knows", "/ao/a", O_CREAT | O_WRONLY, AO_ERROR, 0, 0, 0, true },
		{ "exclusive on a known name", "/ao/a", O_CREAT | O_EXCL | O_WRONLY, AO_CREATE_OPEN,
		  -EEXIST, 0, 0, true },
		{ "created, left for the walk to open", "/ao/b", O_CREAT | O_RDWR, AO_CREATE_NO_OPEN,
		  0, 1, O_RDWR, true },
		{ "neither created nor opened", "/ao/c", O_CREAT | O_WRONLY, AO_NO_OPEN, -ENOENT, 1,
		  O_WRONLY, false },
		{ "its error", "/ao/d", O_CREAT | O_WRONLY, AO_ERROR, -EDQUOT, 1, O_WRONLY, false },
		{ "access mode 3 asked as read-write", "/ao/e", O_CREAT | 3, AO_CREATE_OPEN, 0, 1,
		  O_RDWR, true },
		{ "exclusive create: no truncation asked", "/ao/f", O_CREAT | O_EXCL | O_TRUNC | O_RDWR,
		  AO_CREATE_OPEN, 0, 1, O_RDWR, true },
	};
	static char path[] = "/ao";
	struct path dirpath;

	sys_mkdir(U(path), 0755);
	KTEST_ASSERT(t, kern_path(path, LOOKUP_FOLLOW, &dirpath) == 0);
	struct inode *dir = dirpath.dentry->d_inode;
	static struct inode_operations ops;

	ao.orig = dir->i_op;
	ops = *dir->i_op;
	ops.atomic_open = ao_atomic_open;
	dir->i_op = &ops;
	const umode_t umask = current_umask();

	for (const auto &c : cases) {
		ao.answer = c.answer;
		ao.calls = 0;
		ao.flags = ~0u;
		long fd = sys_open(U(c.path), c.flags, 0640);

		if (c.want)
			KTEST_EXPECT_MSG(t, fd == c.want, "%s: %ld", c.what, fd);
		else
			KTEST_EXPECT_MSG(t, fd >= 0, "%s: %ld", c.what, fd);
		KTEST_EXPECT_MSG(t, ao.calls == c.calls, "%s: %d calls", c.what, ao.calls);
		if (c.calls) {
			KTEST_EXPECT_MSG(t, (ao.flags & O_ACCMODE) == c.seen_accmode,
					 "%s: access mode %#x", c.what, ao.flags & O_ACCMODE);
			KTEST_EXPECT_MSG(t, !((c.flags & O_EXCL) && (ao.flags & O_TRUNC)),
					 "%s: O_TRUNC passed on", c.what);
			KTEST_EXPECT_MSG(t, (ao.flags & O_CREAT) && ao.mode == (S_IFREG | (0640 & ~umask)),
					 "%s: flags %#x mode %o", c.what, ao.flags, ao.mode);
		}
		KTEST_EXPECT_MSG(t, (ao_size(c.path) >= 0) == c.exists, "%s: %s", c.what,
				 c.exists ? "missing" : "exists");
		if (fd >= 0) {
			// The file is open with the access asked for: a writable one takes data.
			if ((c.flags & O_ACCMODE) == O_WRONLY || (c.flags & O_ACCMODE) == O_RDWR) {
				KTEST_EXPECT_MSG(t, sys_write((unsigned)fd, U("abc"), 3) == 3,
						 "%s: write", c.what);
				KTEST_EXPECT_MSG(t, ao_size(c.path) >= 3, "%s: size", c.what);
			} else {
				KTEST_EXPECT_MSG(t, sys_write((unsigned)fd, U("abc"), 3) == -EBADF,
						 "%s: write", c.what);
			}
			sys_close((unsigned)fd);
		}
	}
	dir->i_op = ao.orig;
	path_put(&dirpath);
	for (const auto &c : cases)
		sys_unlink(U(c.path));
	KTEST_EXPECT_EQ(t, sys_rmdir(U(path)), 0);
}

// close(2) gives the flush's answer, but for the restart codes of a flush a signal broke off,
// which come back as EINTR, the descriptor being gone whatever the answer: no restart could find
// it again.
static struct {
	int answer, calls;
} fl;

static int fl_flush(struct file *, void *)
{
	fl.calls++;
	return fl.answer;
}

static const struct file_operations fl_fops = {
	.flush = fl_flush,
};

static void close_gives_flush_answer(struct ktest *t)
{
	static const struct {
		int answer, want;
	} cases[] = {
		{ 0, 0 },
		{ -EIO, -EIO },
		{ -EINTR, -EINTR },
		{ -ENOSPC, -ENOSPC },
		{ -ERESTARTSYS, -EINTR },
		{ -ERESTARTNOINTR, -EINTR },
		{ -ERESTARTNOHAND, -EINTR },
		{ -ERESTART_RESTARTBLOCK, -EINTR },
	};

	for (const auto &c : cases) {
		struct file *file = anon_inode_getfile("[ktest-flush]", &fl_fops, nullptr, O_RDWR);

		KTEST_ASSERT(t, !IS_ERR(file));
		int fd = get_unused_fd_flags(0);

		if (fd < 0)
			fput(file);
		KTEST_ASSERT(t, fd >= 0);
		fd_install((unsigned)fd, file);
		fl.answer = c.answer;
		fl.calls = 0;
		long ret = sys_close((unsigned)fd);

		KTEST_EXPECT_MSG(t, ret == c.want && fl.calls == 1, "flush %d: close %ld, %d flushes",
				 c.answer, ret, fl.calls);
		struct file *left = fget((unsigned)fd);

		KTEST_EXPECT_MSG(t, !left, "flush %d: descriptor still open", c.answer);
		if (left)
			fput(left);
		flush_delayed_fput();
	}
}

KTEST_SUITE(atomic_open, KTEST_CASE(atomic_open_answers));
KTEST_SUITE(close_answer, KTEST_CASE(close_gives_flush_answer));
