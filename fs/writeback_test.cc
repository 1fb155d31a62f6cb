// Inode write-back: where __mark_inode_dirty puts an inode on a device that writes back (b_dirty
// or b_dirty_time, and nowhere for an inode under write-back, unhashed, or of the no-op device),
// a sync pass over an instance leaving its inodes clean and off the lists, and eviction taking a
// dirty inode off its list.
#include <norvo/ktest.h>
#include <norvo/writeback.h>
#include <norvo/backing-dev.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/mount.h>
#include <norvo/namei.h>
#include <norvo/dcache.h>
#include <norvo/jiffies.h>
#include <norvo/errno.h>
#include <norvo/uaccess.h>

extern "C" {
asmlinkage long sys_mkdir(const char __user *, umode_t);
asmlinkage long sys_rmdir(const char __user *);
asmlinkage long sys_mount(char __user *, char __user *, char __user *, unsigned long,
			  void __user *);
asmlinkage long sys_umount(char __user *, int);
}

#define TOP "/wb_t"
#define I_DIRTY_ALL_TEST (I_DIRTY | I_DIRTY_TIME)

static struct backing_dev_info test_bdi;

static char __user *U(const char *s)
{
	return (__force char __user *)s;
}

// A private ramfs whose instance stands on a device that writes back.
static struct super_block *setup(struct ktest *t)
{
	static bool bdi_ready;
	struct path path;

	if (!bdi_ready) {
		if (bdi_setup_and_register(&test_bdi, "wbtest")) {
			KTEST_EXPECT(t, false);
			return NULL;
		}
		bdi_ready = true;
	}
	KTEST_EXPECT_EQ(t, sys_mkdir(U(TOP), 0755), 0);
	if (sys_mount(U("none"), U(TOP), U("ramfs"), 0, nullptr)) {
		KTEST_EXPECT(t, false);
		return NULL;
	}
	if (kern_path(TOP, 0, &path)) {
		KTEST_EXPECT(t, false);
		return NULL;
	}
	struct super_block *sb = path.dentry->d_sb;
	path_put(&path);
	sb->s_bdi = &test_bdi;
	return sb;
}

static void teardown(struct ktest *t, struct super_block *sb)
{
	sb->s_bdi = NULL;
	KTEST_EXPECT_EQ(t, sys_umount(U(TOP), MNT_DETACH), 0);
	KTEST_EXPECT_EQ(t, sys_rmdir(U(TOP)), 0);
}

static struct inode *test_inode(struct super_block *sb, bool hashed)
{
	struct inode *inode = new_inode(sb);

	if (!inode)
		return NULL;
	inode->i_ino = get_next_ino();
	inode->i_mode = S_IFREG | 0644;
	inode->i_mapping->backing_dev_info = &test_bdi;
	if (hashed)
		__insert_inode_hash(inode, inode->i_ino);
	return inode;
}

static bool on_list(struct inode *inode, struct list_head *head)
{
	struct inode *i;

	list_for_each_entry(i, head, i_wb_list)
		if (i == inode)
			return true;
	return false;
}

// The inode's list after a mark, and its state bits.
static void mark_dirty_lists(struct ktest *t)
{
	struct super_block *sb = setup(t);

	if (!sb)
		return;
	struct bdi_writeback *wb = &test_bdi.wb;
	struct inode *a = test_inode(sb, true), *b = test_inode(sb, true);
	struct inode *loose = test_inode(sb, false), *busy = test_inode(sb, true);
	KTEST_ASSERT(t, a && b && loose && busy);

	// Clean to dirty: head of b_dirty, dirtied now; the same bits again change nothing.
	__mark_inode_dirty(a, I_DIRTY_SYNC);
	KTEST_EXPECT(t, wb->b_dirty.next == &a->i_wb_list);
	KTEST_EXPECT(t, !time_after(a->dirtied_when, jiffies));
	const unsigned long stamp = jiffies - 1000;
	a->dirtied_when = stamp;
	__mark_inode_dirty(a, I_DIRTY_SYNC);
	__mark_inode_dirty(a, I_DIRTY_TIME);
	KTEST_EXPECT_EQ(t, a->dirtied_when, stamp);
	KTEST_EXPECT_EQ(t, a->i_state & I_DIRTY_ALL_TEST, (unsigned long)I_DIRTY_SYNC);

	// Timestamps only: b_dirty_time; then inode-dirty moves it to the head of b_dirty.
	__mark_inode_dirty(b, I_DIRTY_TIME);
	KTEST_EXPECT(t, on_list(b, &wb->b_dirty_time));
	KTEST_EXPECT_EQ(t, b->i_state & I_DIRTY_ALL_TEST, (unsigned long)I_DIRTY_TIME);
	__mark_inode_dirty(b, I_DIRTY_DATASYNC);
	KTEST_EXPECT(t, wb->b_dirty.next == &b->i_wb_list);
	KTEST_EXPECT_EQ(t, b->i_state & I_DIRTY_ALL_TEST, (unsigned long)I_DIRTY_DATASYNC);

	// Unhashed, or under write-back: marked only.
	__mark_inode_dirty(loose, I_DIRTY);
	KTEST_EXPECT(t, list_empty(&loose->i_wb_list));
	KTEST_EXPECT_EQ(t, loose->i_state & I_DIRTY, (unsigned long)I_DIRTY);
	busy->i_state |= I_SYNC;
	__mark_inode_dirty(busy, I_DIRTY_PAGES);
	KTEST_EXPECT(t, list_empty(&busy->i_wb_list));
	busy->i_state &= ~(unsigned long)I_SYNC;

	// A sync pass writes both listed inodes and leaves them clean and off the lists.
	down_read(&sb->s_umount);
	sync_inodes_sb(sb);
	up_read(&sb->s_umount);
	struct inode *written[] = { a, b };
	for (struct inode *i : written) {
		KTEST_EXPECT_EQ(t, i->i_state & I_DIRTY_ALL_TEST, 0ul);
		KTEST_EXPECT(t, list_empty(&i->i_wb_list));
	}

	// Eviction of a dirty inode takes it off the device's list.
	__mark_inode_dirty(a, I_DIRTY_SYNC);
	KTEST_EXPECT(t, on_list(a, &wb->b_dirty));
	clear_nlink(a);
	iput(a);
	KTEST_EXPECT(t, list_empty(&wb->b_dirty));
	struct inode *rest[] = { b, loose, busy };
	for (struct inode *i : rest) {
		clear_nlink(i);
		iput(i);
	}
	teardown(t, sb);
}

// The no-op device does no dirty write-back: its inodes are marked and never listed, and a sync
// pass leaves them as they are.
static void noop_device_only_marks(struct ktest *t)
{
	struct super_block *sb = setup(t);

	if (!sb)
		return;
	sb->s_bdi = NULL;
	struct inode *inode = new_inode(sb);
	KTEST_ASSERT(t, inode);
	inode->i_ino = get_next_ino();
	inode->i_mode = S_IFREG | 0644;
	__insert_inode_hash(inode, inode->i_ino);
	__mark_inode_dirty(inode, I_DIRTY_SYNC);
	KTEST_EXPECT(t, list_empty(&inode->i_wb_list));
	down_read(&sb->s_umount);
	sync_inodes_sb(sb);
	up_read(&sb->s_umount);
	KTEST_EXPECT_EQ(t, inode->i_state & I_DIRTY_SYNC, (unsigned long)I_DIRTY_SYNC);
	// write_inode_now on such a device writes no pages but clears the inode's own dirt.
	KTEST_EXPECT_EQ(t, write_inode_now(inode, 1), 0);
	KTEST_EXPECT_EQ(t, inode->i_state & I_DIRTY_SYNC, 0ul);
	clear_nlink(inode);
	iput(inode);
	teardown(t, sb);
}

KTEST_SUITE(writeback, KTEST_CASE(mark_dirty_lists), KTEST_CASE(noop_device_only_marks));
