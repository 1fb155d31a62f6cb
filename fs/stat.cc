// Status queries: attributes of a file from its getattr (or the inode), converted to the user's
// stat records, and the reading of symbolic links.
#include "internal.h"
#include <norvo/namei.h>
#include <norvo/fdtable.h>
#include <norvo/statfs.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/uaccess.h>
#include <norvo/syscalls.h>
#include <norvo/uidgid.h>
#include <norvo/printk.h>
#include <norvo/sched.h>
#include <norvo/atomic.h>

int vfs_getattr(const struct path *path, struct kstat *stat)
{
	struct inode *inode = path->dentry->d_inode;

	if (inode->i_op->getattr)
		return inode->i_op->getattr(path->mnt, path->dentry, stat);
	generic_fillattr(inode, stat);
	return 0;
}

int vfs_fstat(unsigned int fd, struct kstat *stat)
{
	struct fd f = fdget_raw(fd);
	int error = -EBADF;

	if (f.file) {
		error = vfs_getattr(&f.file->f_path, stat);
		fdput(f);
	}
	return error;
}

int vfs_fstatat(int dfd, const char __user *filename, struct kstat *stat, int flag)
{
	unsigned int lookup_flags = 0;

	if ((flag & ~(AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH)) != 0)
		return -EINVAL;
	if (!(flag & AT_SYMLINK_NOFOLLOW))
		lookup_flags |= LOOKUP_FOLLOW;
	if (flag & AT_EMPTY_PATH)
		lookup_flags |= LOOKUP_EMPTY;
	return user_path_getattr(dfd, filename, lookup_flags, stat);
}

int vfs_stat(const char __user *name, struct kstat *stat)
{
	return vfs_fstatat(AT_FDCWD, name, stat, 0);
}

int vfs_lstat(const char __user *name, struct kstat *stat)
{
	return vfs_fstatat(AT_FDCWD, name, stat, AT_SYMLINK_NOFOLLOW);
}

// Ids above 16 bits show as the overflow id.
#define OVERFLOW_ID 65534
static u16 high2lowid(u32 id)
{
	return id > 0xffff ? (u16)OVERFLOW_ID : (u16)id;
}

// The 16-bit record of the first system calls: anything that does not fit is refused rather than
// cut, except the devices, which have always been cut to their old encoding.
static int cp_old_stat(struct kstat *stat, struct __old_kernel_stat __user *statbuf)
{
	static atomic_t warncount = ATOMIC_INIT(5);
	struct __old_kernel_stat tmp;

	if (atomic_dec_if_positive(&warncount) >= 0) {
		printk(KERN_WARNING "VFS: Warning: %s using old stat() call. Recompile your binary.\n",
		       current->comm);
	}
	memset(&tmp, 0, sizeof(tmp));
	tmp.st_dev = old_encode_dev(stat->dev);
	tmp.st_ino = (u16)stat->ino;
	if (tmp.st_ino != stat->ino)
		return -EOVERFLOW;
	tmp.st_mode = stat->mode;
	tmp.st_nlink = (u16)stat->nlink;
	if (tmp.st_nlink != stat->nlink)
		return -EOVERFLOW;
	tmp.st_uid = high2lowuid(stat->uid);
	tmp.st_gid = high2lowgid(stat->gid);
	tmp.st_rdev = old_encode_dev(stat->rdev);
	if (stat->size > (loff_t)MAX_NON_LFS)
		return -EOVERFLOW;
	tmp.st_size = (u32)stat->size;
	tmp.st_atime = (u32)stat->atime.tv_sec;
	tmp.st_mtime = (u32)stat->mtime.tv_sec;
	tmp.st_ctime = (u32)stat->ctime.tv_sec;
	return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

SYSCALL_DEFINE2(stat, const char __user *, filename, struct __old_kernel_stat __user *, statbuf)
{
	struct kstat stat;
	int error = vfs_stat(filename, &stat);

	return error ? error : cp_old_stat(&stat, statbuf);
}

SYSCALL_DEFINE2(lstat, const char __user *, filename, struct __old_kernel_stat __user *, statbuf)
{
	struct kstat stat;
	int error = vfs_lstat(filename, &stat);

	return error ? error : cp_old_stat(&stat, statbuf);
}

SYSCALL_DEFINE2(fstat, unsigned int, fd, struct __old_kernel_stat __user *, statbuf)
{
	struct kstat stat;
	int error = vfs_fstat(fd, &stat);

	return error ? error : cp_old_stat(&stat, statbuf);
}

static int cp_new_stat(struct kstat *stat, struct stat __user *statbuf)
{
	struct stat tmp;

	if (!old_valid_dev(stat->dev) || !old_valid_dev(stat->rdev))
		return -EOVERFLOW;
	memset(&tmp, 0, sizeof(tmp));
	tmp.st_dev = old_encode_dev(stat->dev);
	tmp.st_ino = (u32)stat->ino;
	if (tmp.st_ino != stat->ino)
		return -EOVERFLOW;
	tmp.st_mode = stat->mode;
	tmp.st_nlink = (u16)stat->nlink;
	if (tmp.st_nlink != stat->nlink)
		return -EOVERFLOW;
	tmp.st_uid = high2lowid(stat->uid);
	tmp.st_gid = high2lowid(stat->gid);
	tmp.st_rdev = old_encode_dev(stat->rdev);
	if (stat->size > (loff_t)MAX_NON_LFS)
		return -EOVERFLOW;
	tmp.st_size = (u32)stat->size;
	tmp.st_atime = (u32)stat->atime.tv_sec;
	tmp.st_mtime = (u32)stat->mtime.tv_sec;
	tmp.st_ctime = (u32)stat->ctime.tv_sec;
	tmp.st_atime_nsec = (u32)stat->atime.tv_nsec;
	tmp.st_mtime_nsec = (u32)stat->mtime.tv_nsec;
	tmp.st_ctime_nsec = (u32)stat->ctime.tv_nsec;
	tmp.st_blocks = (u32)stat->blocks;
	tmp.st_blksize = (u32)stat->blksize;
	return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// Every byte of the record is set here, the padding too, one field at a time: no clearing pass
// first (an initialiser of the packed record has the compiler clear it).
static int cp_new_stat64(struct kstat *stat, struct stat64 __user *statbuf)
{
	struct stat64 tmp;

	tmp.st_dev = new_encode_dev(stat->dev);
	__builtin_memset(tmp.__pad0, 0, sizeof(tmp.__pad0));
	tmp.__st_ino = (u32)stat->ino;
	tmp.st_mode = stat->mode;
	tmp.st_nlink = stat->nlink;
	tmp.st_uid = stat->uid;
	tmp.st_gid = stat->gid;
	tmp.st_rdev = new_encode_dev(stat->rdev);
	__builtin_memset(tmp.__pad3, 0, sizeof(tmp.__pad3));
	tmp.st_size = stat->size;
	tmp.st_blksize = (u32)stat->blksize;
	tmp.st_blocks = stat->blocks;
	tmp.st_atime = (u32)stat->atime.tv_sec;
	tmp.st_atime_nsec = (u32)stat->atime.tv_nsec;
	tmp.st_mtime = (u32)stat->mtime.tv_sec;
	tmp.st_mtime_nsec = (u32)stat->mtime.tv_nsec;
	tmp.st_ctime = (u32)stat->ctime.tv_sec;
	tmp.st_ctime_nsec = (u32)stat->ctime.tv_nsec;
	tmp.st_ino = stat->ino;
	return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

SYSCALL_DEFINE2(newstat, const char __user *, filename, struct stat __user *, statbuf)
{
	struct kstat stat;
	int error = vfs_stat(filename, &stat);

	return error ? error : cp_new_stat(&stat, statbuf);
}

SYSCALL_DEFINE2(newlstat, const char __user *, filename, struct stat __user *, statbuf)
{
	struct kstat stat;
	int error = vfs_lstat(filename, &stat);

	return error ? error : cp_new_stat(&stat, statbuf);
}

SYSCALL_DEFINE2(newfstat, unsigned int, fd, struct stat __user *, statbuf)
{
	struct kstat stat;
	int error = vfs_fstat(fd, &stat);

	return error ? error : cp_new_stat(&stat, statbuf);
}

SYSCALL_DEFINE2(stat64, const char __user *, filename, struct stat64 __user *, statbuf)
{
	struct kstat stat;
	int error = vfs_stat(filename, &stat);

	return error ? error : cp_new_stat64(&stat, statbuf);
}

SYSCALL_DEFINE2(lstat64, const char __user *, filename, struct stat64 __user *, statbuf)
{
	struct kstat stat;
	int error = vfs_lstat(filename, &stat);

	return error ? error : cp_new_stat64(&stat, statbuf);
}

SYSCALL_DEFINE2(fstat64, unsigned long, fd, struct stat64 __user *, statbuf)
{
	struct kstat stat;
	int error = vfs_fstat((unsigned)fd, &stat);

	return error ? error : cp_new_stat64(&stat, statbuf);
}

SYSCALL_DEFINE4(fstatat64, int, dfd, const char __user *, filename, struct stat64 __user *,
		statbuf, int, flag)
{
	struct kstat stat;
	int error = vfs_fstatat(dfd, filename, &stat, flag);

	return error ? error : cp_new_stat64(&stat, statbuf);
}

SYSCALL_DEFINE4(readlinkat, int, dfd, const char __user *, pathname, char __user *, buf, int,
		bufsiz)
{
	struct path path;
	int error;
	int empty = 0;

	if (bufsiz <= 0)
		return -EINVAL;
	error = user_path_at_empty(dfd, pathname, LOOKUP_EMPTY, &path, &empty);
	if (!error) {
		struct inode *inode = path.dentry->d_inode;

		error = empty ? -ENOENT : -EINVAL;
		if (inode->i_op->readlink) {
			touch_atime(&path);
			error = inode->i_op->readlink(path.dentry, buf, bufsiz);
		}
		path_put(&path);
	}
	return error;
}

SYSCALL_DEFINE3(readlink, const char __user *, path, char __user *, buf, int, bufsiz)
{
	return sys_readlinkat(AT_FDCWD, path, buf, bufsiz);
}

// ---- file-system status ----

static int flags_by_mnt(int mnt_flags)
{
	int flags = 0;

	if (mnt_flags & MNT_READONLY)
		flags |= ST_RDONLY;
	if (mnt_flags & MNT_NOSUID)
		flags |= ST_NOSUID;
	if (mnt_flags & MNT_NODEV)
		flags |= ST_NODEV;
	if (mnt_flags & MNT_NOEXEC)
		flags |= ST_NOEXEC;
	if (mnt_flags & MNT_NOATIME)
		flags |= ST_NOATIME;
	if (mnt_flags & MNT_NODIRATIME)
		flags |= ST_NODIRATIME;
	if (mnt_flags & MNT_RELATIME)
		flags |= ST_RELATIME;
	return flags;
}

static int statfs_by_dentry(struct dentry *dentry, struct kstatfs *buf)
{
	int retval;

	if (!dentry->d_sb->s_op->statfs)
		return -ENOSYS;
	memset(buf, 0, sizeof(*buf));
	retval = dentry->d_sb->s_op->statfs(dentry, buf);
	if (retval == 0 && buf->f_frsize == 0)
		buf->f_frsize = buf->f_bsize;
	return retval;
}

int vfs_statfs(const struct path *path, struct kstatfs *buf)
{
	struct dentry *dentry = path->dentry;
	int retval = statfs_by_dentry(dentry, buf);

	if (!retval) {
		buf->f_flags = flags_by_mnt(path->mnt->mnt_flags) | ST_VALID;
		if (dentry->d_sb->s_flags & MS_SYNCHRONOUS)
			buf->f_flags |= ST_SYNCHRONOUS;
		if (dentry->d_sb->s_flags & MS_MANDLOCK)
			buf->f_flags |= ST_MANDLOCK;
	}
	return retval;
}

static int do_statfs_native(struct kstatfs *st, struct statfs __user *p)
{
	struct statfs buf;

	// Counts that do not fit the 32-bit record are refused rather than cut.
	if ((st->f_blocks | st->f_bfree | st->f_bavail | st->f_files | st->f_ffree) >> 32)
		return -EOVERFLOW;
	memset(&buf, 0, sizeof(buf));
	buf.f_type = (u32)st->f_type;
	buf.f_bsize = (u32)st->f_bsize;
	buf.f_blocks = (u32)st->f_blocks;
	buf.f_bfree = (u32)st->f_bfree;
	buf.f_bavail = (u32)st->f_bavail;
	buf.f_files = (u32)st->f_files;
	buf.f_ffree = (u32)st->f_ffree;
	buf.f_fsid = st->f_fsid;
	buf.f_namelen = (u32)st->f_namelen;
	buf.f_frsize = (u32)st->f_frsize;
	buf.f_flags = (u32)st->f_flags;
	return copy_to_user(p, &buf, sizeof(buf)) ? -EFAULT : 0;
}

static int do_statfs64(struct kstatfs *st, struct statfs64 __user *p)
{
	static_assert(sizeof(struct statfs64) == sizeof(struct kstatfs));
	return copy_to_user(p, st, sizeof(*st)) ? -EFAULT : 0;
}

static int user_statfs(const char __user *pathname, struct kstatfs *st)
{
	struct path path;
	int error = user_path_at(AT_FDCWD, pathname, LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, &path);

	if (!error) {
		error = vfs_statfs(&path, st);
		path_put(&path);
	}
	return error;
}

static int fd_statfs(int fd, struct kstatfs *st)
{
	struct fd f = fdget_raw(fd);
	int error = -EBADF;

	if (f.file) {
		error = vfs_statfs(&f.file->f_path, st);
		fdput(f);
	}
	return error;
}

SYSCALL_DEFINE2(statfs, const char __user *, pathname, struct statfs __user *, buf)
{
	struct kstatfs st;
	int error = user_statfs(pathname, &st);

	return error ? error : do_statfs_native(&st, buf);
}

SYSCALL_DEFINE3(statfs64, const char __user *, pathname, size_t, sz, struct statfs64 __user *,
		buf)
{
	struct kstatfs st;
	int error;

	if (sz != sizeof(*buf))
		return -EINVAL;
	error = user_statfs(pathname, &st);
	return error ? error : do_statfs64(&st, buf);
}

SYSCALL_DEFINE2(fstatfs, unsigned int, fd, struct statfs __user *, buf)
{
	struct kstatfs st;
	int error = fd_statfs((int)fd, &st);

	return error ? error : do_statfs_native(&st, buf);
}

SYSCALL_DEFINE3(fstatfs64, unsigned int, fd, size_t, sz, struct statfs64 __user *, buf)
{
	struct kstatfs st;
	int error;

	if (sz != sizeof(*buf))
		return -EINVAL;
	error = fd_statfs((int)fd, &st);
	return error ? error : do_statfs64(&st, buf);
}

// ---- the obsolete ustat ----

struct ustat {
	s32 f_tfree;
	u32 f_tinode;
	char f_fname[6];
	char f_fpack[6];
};
static_assert(sizeof(struct ustat) == 20);

static int vfs_ustat(dev_t dev, struct kstatfs *sbuf)
{
	struct super_block *s = user_get_super(dev);
	int err;

	if (!s)
		return -EINVAL;
	err = statfs_by_dentry(s->s_root, sbuf);
	drop_super(s);
	return err;
}

SYSCALL_DEFINE2(ustat, unsigned, dev, struct ustat __user *, ubuf)
{
	struct ustat tmp;
	struct kstatfs sbuf;
	int err = vfs_ustat(new_decode_dev(dev), &sbuf);

	if (err)
		return err;
	memset(&tmp, 0, sizeof(tmp));
	tmp.f_tfree = (s32)sbuf.f_bfree;
	tmp.f_tinode = (u32)sbuf.f_ffree;
	return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}
