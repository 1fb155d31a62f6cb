// Anonymous files: the open mode and flags they get from the caller's flags, the one inode they
// share, the name shown for them and the caller's operations behind them.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/anon_inodes.h>
#include <norvo/dcache.h>
#include <norvo/fdtable.h>
#include <norvo/file.h>
#include <norvo/fs.h>
#include <norvo/fcntl.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/syscalls.h>
#include <norvo/sched.h>

static ssize_t anon_test_read(struct file *file, char __user *, size_t count, loff_t *)
{
	// The private data comes back as given: the read answers with it.
	return (ssize_t)(uintptr_t)file->private_data + (ssize_t)count;
}

static const struct file_operations anon_test_fops = {
	.read = anon_test_read,
};

static void modes_and_flags(struct ktest *t)
{
	static const struct {
		int flags;
		fmode_t mode;
		unsigned int f_flags;
		bool cloexec;
	} cases[] = {
		{ O_RDONLY, FM_READ, O_RDONLY, false },
		{ O_WRONLY, FM_WRITE, O_WRONLY, false },
		{ O_RDWR | O_NONBLOCK, FM_READ | FM_WRITE, O_RDWR | O_NONBLOCK, false },
		// Creation-time and close-on-exec bits do not stay in the file's flags.
		{ O_RDWR | O_CLOEXEC | O_CREAT | O_APPEND, FM_READ | FM_WRITE, O_RDWR, true },
	};

	for (const auto &c : cases) {
		int fd = anon_inode_getfd("[anontest]", &anon_test_fops, (void *)100, c.flags);
		struct file *f;

		KTEST_ASSERT(t, fd >= 0);
		f = fget((unsigned)fd);
		KTEST_ASSERT(t, f != NULL);
		KTEST_EXPECT_EQ(t, f->f_mode & (FM_READ | FM_WRITE), c.mode);
		KTEST_EXPECT_EQ(t, f->f_flags, c.f_flags);
		KTEST_EXPECT_EQ(t, get_close_on_exec((unsigned)fd), c.cloexec);
		KTEST_EXPECT(t, f->private_data == (void *)100);
		KTEST_EXPECT(t, f->f_mapping == file_inode(f)->i_mapping);
		fput(f);
		ktest_close_now(fd);
	}
}

static void shared_inode_and_name(struct ktest *t)
{
	struct file *a = anon_inode_getfile("[one]", &anon_test_fops, NULL, O_RDWR);
	struct file *b = anon_inode_getfile("[two]", &anon_test_fops, NULL, O_RDONLY);
	char buf[64];
	char *p;

	KTEST_ASSERT(t, !IS_ERR(a));
	KTEST_ASSERT(t, !IS_ERR(b));
	KTEST_EXPECT(t, file_inode(a) == file_inode(b));
	KTEST_EXPECT(t, a->f_path.dentry != b->f_path.dentry);
	p = d_path(&a->f_path, buf, sizeof(buf));
	KTEST_ASSERT(t, !IS_ERR(p));
	KTEST_EXPECT_STREQ(t, p, "anon_inode:[one]");
	p = d_path(&b->f_path, buf, sizeof(buf));
	KTEST_ASSERT(t, !IS_ERR(p));
	KTEST_EXPECT_STREQ(t, p, "anon_inode:[two]");
	fput(a);
	fput(b);
	flush_delayed_fput();
}

// The file's operations are the caller's: a read goes to them with the private data.
static void operations_are_callers(struct ktest *t)
{
	int fd = anon_inode_getfd("[anontest]", &anon_test_fops, (void *)7, O_RDONLY);

	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, sys_read((unsigned)fd, NULL, 3), 10);
	ktest_close_now(fd);
}

KTEST_SUITE(anon_inodes, KTEST_CASE(modes_and_flags), KTEST_CASE(shared_inode_and_name),
	    KTEST_CASE(operations_are_callers));
