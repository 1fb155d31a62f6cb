// Forcing cached data and metadata out: sync, syncfs, fsync, fdatasync and sync_file_range, and
// the obsolete bdflush.
// The writing itself is inode write-back's and the file systems' sync_fs and fsync operations.
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/fdtable.h>
#include <norvo/dcache.h>
#include <norvo/writeback.h>
#include <norvo/syscalls.h>
#include <norvo/sched.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <norvo/capability.h>
#include <norvo/printk.h>
#include <norvo/atomic.h>

#define SYNC_RANGE_WAIT_BEFORE 1
#define SYNC_RANGE_WRITE 2
#define SYNC_RANGE_WAIT_AFTER 4
#define VALID_SYNC_RANGE_FLAGS (SYNC_RANGE_WAIT_BEFORE | SYNC_RANGE_WRITE | SYNC_RANGE_WAIT_AFTER)

// Two passes: the first starts everything, the second waits for it, so that the devices of
// one instance work in parallel rather than in turn. No super block here has a device of its own.
int sync_filesystem(struct super_block *sb)
{
	WARN_ON(!rwsem_is_locked(&sb->s_umount));
	if (sb->s_flags & MS_RDONLY)
		return 0;
	writeback_inodes_sb(sb, WB_REASON_SYNC);
	if (sb->s_op->sync_fs)
		sb->s_op->sync_fs(sb, 0);

	sync_inodes_sb(sb);
	if (sb->s_op->sync_fs)
		sb->s_op->sync_fs(sb, 1);
	return 0;
}

static void sync_inodes_one_sb(struct super_block *sb, void *)
{
	if (!(sb->s_flags & MS_RDONLY))
		sync_inodes_sb(sb);
}

static void sync_fs_one_sb(struct super_block *sb, void *arg)
{
	if (!(sb->s_flags & MS_RDONLY) && sb->s_op->sync_fs)
		sb->s_op->sync_fs(sb, *(int *)arg);
}

// Errors are not reported: they stay recorded in each mapping for a later fsync.
SYSCALL_DEFINE0(sync)
{
	int nowait = 0, wait = 1;

	wakeup_flusher_threads(0, WB_REASON_SYNC);
	iterate_supers(sync_inodes_one_sb, NULL);
	iterate_supers(sync_fs_one_sb, &nowait);
	iterate_supers(sync_fs_one_sb, &wait);
	return 0;
}

SYSCALL_DEFINE1(syncfs, int, fd)
{
	struct fd f = fdget((unsigned int)fd);
	struct super_block *sb;
	int ret;

	if (!f.file)
		return -EBADF;
	sb = f.file->f_path.dentry->d_sb;
	down_read(&sb->s_umount);
	ret = sync_filesystem(sb);
	up_read(&sb->s_umount);
	fdput(f);
	return ret;
}

// Lazily kept timestamps are metadata that fsync must write, and fdatasync need not.
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct inode *inode = file->f_mapping->host;

	if (!file->f_op->fsync)
		return -EINVAL;
	if (!datasync && (inode->i_state & I_DIRTY_TIME)) {
		spin_lock(&inode->i_lock);
		inode->i_state &= ~(unsigned long)I_DIRTY_TIME;
		spin_unlock(&inode->i_lock);
		__mark_inode_dirty(inode, I_DIRTY_SYNC);
	}
	return file->f_op->fsync(file, start, end, datasync);
}

int vfs_fsync(struct file *file, int datasync)
{
	return vfs_fsync_range(file, 0, LLONG_MAX, datasync);
}

static int do_fsync(unsigned int fd, int datasync)
{
	struct fd f = fdget(fd);
	int ret;

	if (!f.file)
		return -EBADF;
	ret = vfs_fsync(f.file, datasync);
	fdput(f);
	return ret;
}

SYSCALL_DEFINE1(fsync, unsigned int, fd)
{
	return do_fsync(fd, 0);
}

SYSCALL_DEFINE1(fdatasync, unsigned int, fd)
{
	return do_fsync(fd, 1);
}

// Offsets are 64-bit and checked before they are added: a sum past the largest position is
// refused, never wrapped. Pages past what a 32-bit index reaches cannot exist.
static long do_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags)
{
	const loff_t index_limit = (loff_t)1 << (32 + PAGE_SHIFT);
	struct address_space *mapping;
	loff_t endbyte;
	struct fd f;
	umode_t i_mode;
	int ret;

	if (flags & ~VALID_SYNC_RANGE_FLAGS)
		return -EINVAL;
	if (offset < 0 || nbytes < 0 || __builtin_add_overflow(offset, nbytes, &endbyte))
		return -EINVAL;
	if (offset >= index_limit)
		return 0;
	if (endbyte >= index_limit)
		nbytes = 0;
	if (nbytes == 0)
		endbyte = LLONG_MAX;
	else
		endbyte--; // inclusive

	f = fdget((unsigned int)fd);
	if (!f.file)
		return -EBADF;
	i_mode = file_inode(f.file)->i_mode;
	ret = -ESPIPE;
	if (!S_ISREG(i_mode) && !S_ISBLK(i_mode) && !S_ISDIR(i_mode) && !S_ISLNK(i_mode))
		goto out_put;
	mapping = f.file->f_mapping;
	ret = -EINVAL;
	if (!mapping)
		goto out_put;

	ret = 0;
	if (flags & SYNC_RANGE_WAIT_BEFORE) {
		ret = filemap_fdatawait_range(mapping, offset, endbyte);
		if (ret < 0)
			goto out_put;
	}
	if (flags & SYNC_RANGE_WRITE) {
		ret = __filemap_fdatawrite_range(mapping, offset, endbyte, WB_SYNC_ALL);
		if (ret < 0)
			goto out_put;
	}
	if (flags & SYNC_RANGE_WAIT_AFTER)
		ret = filemap_fdatawait_range(mapping, offset, endbyte);
out_put:
	fdput(f);
	return ret;
}

// The 64-bit arguments arrive split in two, low half first.
SYSCALL_DEFINE6(sync_file_range, int, fd, unsigned long, off_lo, unsigned long, off_hi,
		unsigned long, nb_lo, unsigned long, nb_hi, unsigned int, flags)
{
	return do_sync_file_range(fd, (loff_t)(((u64)off_hi << 32) | off_lo),
				  (loff_t)(((u64)nb_hi << 32) | nb_lo), flags);
}

// The old buffer-flushing daemon's call: nothing is left for it to tune. Old start-up scripts that
// still run the daemon are told once or so, and a daemon asking to run (func 1) just ends.
SYSCALL_DEFINE2(bdflush, int, func, long, data)
{
	static atomic_t msg_count = ATOMIC_INIT(5);

	(void)data;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (atomic_dec_if_positive(&msg_count) >= 0) {
		printk(KERN_INFO "warning: process `%s' used the obsolete bdflush system call\n",
		       current->comm);
		printk(KERN_INFO "Fix your initscripts?\n");
	}
	if (func == 1)
		do_exit(0);
	return 0;
}
