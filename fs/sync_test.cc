// Syncing and dropping caches: the argument checks of sync_file_range (flags first, then the
// range, then the descriptor), lazily kept timestamps that fsync writes and fdatasync leaves,
// syncfs on a read-only instance, and vm.drop_caches taking clean pages while dirty ones stay.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/writeback.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/fdtable.h>
#include <norvo/sysctl.h>
#include <norvo/mount.h>
#include <norvo/fcntl.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/uaccess.h>
#include <norvo/namei.h>
#include <norvo/dcache.h>
#include <norvo/pid_namespace.h>
#include <norvo/syscalls.h>

#define TOP "/sync_t"

#define U(s) ktest_user_str(s)

static bool setup_top(struct ktest *t, unsigned long flags = 0)
{
	KTEST_EXPECT_EQ(t, sys_mkdir(U(TOP), 0755), 0);
	long err = sys_mount(U("none"), U(TOP), U("ramfs"), flags, nullptr);
	KTEST_EXPECT_EQ(t, err, 0);
	return err == 0;
}

static void teardown_top(struct ktest *t)
{
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, sys_umount(U(TOP), MNT_DETACH), 0);
	KTEST_EXPECT_EQ(t, sys_rmdir(U(TOP)), 0);
	flush_delayed_fput();
}

static long sfr(int fd, long long off, long long nbytes, unsigned int flags)
{
	return sys_sync_file_range(fd, (unsigned long)off, (unsigned long)((u64)off >> 32),
				   (unsigned long)nbytes, (unsigned long)((u64)nbytes >> 32), flags);
}

// Each check comes before the descriptor is looked at, in this order.
static void sync_file_range_arguments(struct ktest *t)
{
	int fd[2];

	if (!setup_top(t))
		return;
	int f = (int)sys_open(U(TOP "/f"), O_RDWR | O_CREAT, 0644);
	KTEST_ASSERT(t, f >= 0);
	KTEST_EXPECT_EQ(t, sys_write((unsigned)f, U("0123456789"), 10), 10);
	KTEST_ASSERT(t, sys_pipe2(ktest_user_ptr(fd), 0) == 0);

	const long long big = 1LL << 44;
	static const struct {
		int which; // 0 the file, 1 a pipe, 2 a closed descriptor
		long long off, nbytes;
		unsigned int flags;
		long want;
	} cases[] = {
		{ 2, 0, 0, 8, -EINVAL },			  // unknown flag, bad descriptor
		{ 2, -1, 10, 2, -EINVAL },			  // negative offset
		{ 2, 10, -20, 2, -EINVAL },			  // range ending before it starts
		{ 2, LLONG_MAX - 5, 10, 2, -EINVAL },		  // the sum wraps
		{ 2, 1LL << 44, 10, 7, 0 },			  // beyond any page index
		{ 2, 0, 10, 2, -EBADF },
		{ 1, 0, 10, 2, -ESPIPE },
		{ 0, 0, 0, 0, 0 },				  // checks only
		{ 0, 0, 0, 2, 0 },				  // the whole file
		{ 0, 3, 4, 7, 0 },
		{ 0, 0, LLONG_MAX, 7, 0 },
		{ 0, 4096, big, 7, 0 },				  // end past the index range
	};
	for (const auto &c : cases) {
		int which = c.which == 0 ? f : c.which == 1 ? fd[0] : 999;

		KTEST_EXPECT_EQ(t, sfr(which, c.off, c.nbytes, c.flags), c.want);
	}
	sys_close((unsigned)fd[0]);
	sys_close((unsigned)fd[1]);
	sys_close((unsigned)f);
	teardown_top(t);
}

// fsync writes the inode when its only dirt is a lazily kept timestamp; fdatasync leaves it.
static void fsync_and_lazy_timestamps(struct ktest *t)
{
	if (!setup_top(t))
		return;
	int f = (int)sys_open(U(TOP "/g"), O_RDWR | O_CREAT, 0644);
	KTEST_ASSERT(t, f >= 0);
	struct file *file = fget((unsigned)f);
	struct inode *inode = file_inode(file);

	spin_lock(&inode->i_lock);
	inode->i_state = (inode->i_state & ~(unsigned long)I_DIRTY) | I_DIRTY_TIME;
	spin_unlock(&inode->i_lock);
	KTEST_EXPECT_EQ(t, sys_fdatasync((unsigned)f), 0);
	KTEST_EXPECT_EQ(t, inode->i_state & (I_DIRTY_TIME | I_DIRTY_SYNC),
			(unsigned long)I_DIRTY_TIME);
	KTEST_EXPECT_EQ(t, sys_fsync((unsigned)f), 0);
	KTEST_EXPECT_EQ(t, inode->i_state & (I_DIRTY_TIME | I_DIRTY_SYNC),
			(unsigned long)I_DIRTY_SYNC);
	// The instance stands on the no-op device: sync has nothing to write and leaves the mark.
	KTEST_EXPECT_EQ(t, sys_sync(), 0);
	KTEST_EXPECT_EQ(t, inode->i_state & (I_DIRTY_TIME | I_DIRTY_SYNC),
			(unsigned long)I_DIRTY_SYNC);

	KTEST_EXPECT_EQ(t, sys_fsync(999), -EBADF);
	KTEST_EXPECT_EQ(t, sys_syncfs(999), -EBADF);
	KTEST_EXPECT_EQ(t, sys_syncfs(f), 0);
	fput(file);
	sys_close((unsigned)f);
	teardown_top(t);
}

// A read-only instance is not written: its dirty inode stays dirty.
static void syncfs_read_only(struct ktest *t)
{
	if (!setup_top(t, MS_RDONLY))
		return;
	int f = (int)sys_open(U(TOP), O_RDONLY | O_DIRECTORY, 0);
	KTEST_ASSERT(t, f >= 0);
	struct file *file = fget((unsigned)f);
	struct inode *inode = file_inode(file);

	__mark_inode_dirty(inode, I_DIRTY_SYNC);
	KTEST_EXPECT_EQ(t, sys_syncfs(f), 0);
	KTEST_EXPECT_EQ(t, sys_sync(), 0);
	KTEST_EXPECT(t, inode->i_state & I_DIRTY_SYNC);
	fput(file);
	sys_close((unsigned)f);
	teardown_top(t);
}

static int write_drop_caches(const char *val)
{
	char buf[8];
	size_t len = strlen(val);
	loff_t pos = 0;
	struct ctl_table tbl = { .procname = "drop_caches", .data = &sysctl_drop_caches,
				 .maxlen = sizeof(int), .mode = 0644,
				 .proc_handler = drop_caches_sysctl_handler };
	static int one = 1, four = 4;

	tbl.extra1 = &one;
	tbl.extra2 = &four;
	memcpy(buf, val, len);
	return drop_caches_sysctl_handler(&tbl, 1, ktest_user_ptr(buf), &len, &pos);
}

// Clean pages go, the dirty one stays, and a second pass finds nothing more; values outside
// 1 to 4 are refused by the range check.
static void drop_caches_clean_pages(struct ktest *t)
{
	KTEST_BIG(char, page, 4096);

	if (!setup_top(t))
		return;
	int f = (int)sys_open(U(TOP "/h"), O_RDWR | O_CREAT, 0644);
	KTEST_ASSERT(t, f >= 0);
	KTEST_EXPECT_EQ(t, sys_ftruncate((unsigned)f, 4 * 4096), 0);
	// Reading the holes brings in clean zero pages; writing makes the first one dirty.
	for (int i = 0; i < 4; i++)
		KTEST_EXPECT_EQ(t, sys_read((unsigned)f, ktest_user_ptr(page), sizeof(page)), 4096);
	struct file *file = fget((unsigned)f);
	struct address_space *mapping = file->f_mapping;
	KTEST_EXPECT_EQ(t, mapping->nrpages, 4ul);
	KTEST_EXPECT_EQ(t, kernel_write(file, "dirty", 5, 0), 5);

	static const char *const refused[] = { "0", "5", "-1" };
	for (const char *v : refused)
		KTEST_EXPECT_EQ(t, write_drop_caches(v), -EINVAL);
	KTEST_EXPECT_EQ(t, mapping->nrpages, 4ul);

	KTEST_EXPECT_EQ(t, write_drop_caches("3"), 0);
	KTEST_EXPECT_EQ(t, mapping->nrpages, 1ul);
	KTEST_EXPECT_EQ(t, write_drop_caches("1"), 0);
	KTEST_EXPECT_EQ(t, mapping->nrpages, 1ul);
	static char back[8];
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, vfs_read(file, ktest_user_ptr(back), 5, &pos), 5);
	KTEST_EXPECT_MEMEQ(t, back, "dirty", 5);
	fput(file);
	sys_close((unsigned)f);
	teardown_top(t);
}

// Entries looked up and let go stay cached, unused; dropping the slab caches frees them, and
// the inodes they held, through the super block's shrinker. The process directory of process 1
// in the initial namespace's /proc: nothing else holds it, and its files are made on lookup.
static void drop_caches_unused_dentries(struct ktest *t)
{
	struct vfsmount *mnt = init_pid_ns.proc_mnt;
	static const char *const files[] = { "1/status", "1/stat", "1/cmdline", "1/task" };
	struct qstr one = { .name = (const unsigned char *)"1" };
	struct path path;

	KTEST_ASSERT(t, mnt);
	struct super_block *sb = mnt->mnt_sb;
	one.len = 1;
	one.hash = full_name_hash(one.name, one.len);
	for (const char *f : files) {
		KTEST_ASSERT(t, vfs_path_lookup(mnt->mnt_root, mnt, f, 0, &path) == 0);
		path_put(&path);
	}
	struct dentry *d = d_hash_and_lookup(mnt->mnt_root, &one);
	KTEST_ASSERT(t, d);
	dput(d);
	KTEST_EXPECT(t, sb->s_nr_dentry_unused > 0);

	KTEST_EXPECT_EQ(t, write_drop_caches("2"), 0);
	d = d_hash_and_lookup(mnt->mnt_root, &one);
	KTEST_EXPECT(t, !d);
	dput(d);
	KTEST_EXPECT_EQ(t, sb->s_nr_dentry_unused, 0l);
	KTEST_EXPECT_EQ(t, sb->s_nr_inodes_unused, 0l);
}

KTEST_SUITE(sync, KTEST_CASE(sync_file_range_arguments), KTEST_CASE(fsync_and_lazy_timestamps),
	    KTEST_CASE(syncfs_read_only), KTEST_CASE(drop_caches_clean_pages),
	    KTEST_CASE(drop_caches_unused_dentries));
