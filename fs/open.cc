// Opening and closing: the open request built from the flags, the open sequence on a new file,
// the lowest free descriptor, and the calls that change a path's attributes or the task's
// directories.
#include <norvo/export.h>
#include <norvo/fsnotify.h>
#include "internal.h"
#include "file_table_internal.h"
#include <norvo/pagemap.h>
#include <norvo/namei.h>
#include <norvo/fdtable.h>
#include <norvo/filelock.h>
#include <norvo/fs_struct.h>
#include <norvo/sched.h>
#include <norvo/tty.h>
#include <norvo/slab.h>
#include <norvo/errno.h>
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <norvo/err.h>
#include <norvo/uaccess.h>
#include <norvo/syscalls.h>

#define ACC_MODE(x) ("\004\002\006\006"[(x) & O_ACCMODE])

int build_open_flags(int flags, umode_t mode, struct open_flags *op)
{
	int lookup_flags = 0;
	int acc_mode;

	flags &= VALID_OPEN_FLAGS;
	if (flags & (O_CREAT | __O_TMPFILE))
		op->mode = (mode & S_IALLUGO) | S_IFREG;
	else
		op->mode = 0;
	// O_CLOEXEC belongs to the descriptor (the caller passes it to the allocation), not the file.
	flags &= ~(FMODE_EXEC | FM_NONOTIFY | O_CLOEXEC);
	// O_SYNC carries O_DSYNC with it.
	if (flags & __O_SYNC)
		flags |= O_DSYNC;
	if (flags & __O_TMPFILE) {
		// An unnamed file is only good for writing into, in a directory named as one.
		if ((flags & (__O_TMPFILE | O_DIRECTORY | O_CREAT)) != O_TMPFILE)
			return -EINVAL;
		acc_mode = MAY_OPEN | ACC_MODE(flags);
		if (!(acc_mode & MAY_WRITE))
			return -EINVAL;
	} else if (flags & O_PATH) {
		flags &= O_DIRECTORY | O_NOFOLLOW | O_PATH;
		acc_mode = 0;
	} else {
		acc_mode = MAY_OPEN | ACC_MODE(flags);
	}
	op->open_flag = flags;
	if (flags & O_TRUNC)
		acc_mode |= MAY_WRITE;
	if (flags & O_APPEND)
		acc_mode |= MAY_APPEND;
	op->acc_mode = acc_mode;
	op->intent = (flags & O_PATH) ? 0 : (int)LOOKUP_OPEN;
	if (flags & O_CREAT) {
		op->intent |= LOOKUP_CREATE;
		if (flags & O_EXCL)
			op->intent |= LOOKUP_EXCL;
	}
	if (flags & O_DIRECTORY)
		lookup_flags |= LOOKUP_DIRECTORY;
	if (!(flags & O_NOFOLLOW))
		lookup_flags |= LOOKUP_FOLLOW;
	op->lookup_flags = lookup_flags;
	return 0;
}

static const struct file_operations empty_fops = {};

// The open sequence on a file that has its flags: mode bits, write access, operations, then the
// file system's open.
static int do_dentry_open(struct file *f, struct inode *inode,
			  int (*open)(struct inode *, struct file *))
{
	static const struct file_operations empty = {};
	int error;

	f->f_mode = (fmode_t)(((f->f_flags + 1) & O_ACCMODE) | FM_SEEK | FM_PREAD | FM_PWRITE);
	path_get(&f->f_path);
	f->f_inode = inode;
	f->f_mapping = inode->i_mapping;

	if (unlikely(f->f_flags & O_PATH)) {
		f->f_mode = FM_PATH;
		f->f_op = &empty;
		return 0;
	}
	if (f->f_mode & FM_WRITE && !S_ISCHR(inode->i_mode) && !S_ISBLK(inode->i_mode)) {
		error = get_write_access(inode);
		if (unlikely(error))
			goto cleanup_file;
		error = mnt_want_write(f->f_path.mnt);
		if (unlikely(error)) {
			put_write_access(inode);
			goto cleanup_file;
		}
		f->f_mode |= FM_WRITER;
	}
	if (S_ISREG(inode->i_mode))
		f->f_mode |= FM_ATOMIC_POS;
	f->f_op = inode->i_fop;
	// A device, FIFO or socket whose driver is not there cannot be opened.
	if (!f->f_op || (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode) &&
			 !S_ISLNK(inode->i_mode) && !f->f_op->open && !f->f_op->read &&
			 !f->f_op->read_iter && !f->f_op->write && !f->f_op->write_iter)) {
		error = -ENXIO;
		f->f_op = &empty_fops;
		goto cleanup_all;
	}
	if (!open)
		open = f->f_op->open;
	if (open) {
		error = open(inode, f);
		if (error)
			goto cleanup_all;
	}
	if ((f->f_mode & FM_READ) && (f->f_op->read || f->f_op->read_iter))
		f->f_mode |= FM_CAN_READ;
	if ((f->f_mode & FM_WRITE) && (f->f_op->write || f->f_op->write_iter))
		f->f_mode |= FM_CAN_WRITE;
	f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
	file_ra_state_init(&f->f_ra, f->f_mapping->host->i_mapping);
	return 0;

cleanup_all:
	if (f->f_mode & FM_WRITER) {
		put_write_access(inode);
		mnt_drop_write(f->f_path.mnt);
	}
cleanup_file:
	path_put(&f->f_path);
	f->f_path.mnt = nullptr;
	f->f_path.dentry = nullptr;
	f->f_inode = nullptr;
	return error;
}

int vfs_open(const struct path *path, struct file *file, const struct cred *)
{
	file->f_path = *path;
	return do_dentry_open(file, path->dentry->d_inode, nullptr);
}

// For a file system's atomic_open: the file's mount was set by the path walk, the dentry is
// the one the file system created or found.
int finish_open(struct file *file, struct dentry *dentry, int (*open)(struct inode *, struct file *),
		int *opened)
{
	int error;

	// Opening twice would take every reference twice.
	BUG_ON(*opened & FILE_OPENED);
	file->f_path.dentry = dentry;
	error = do_dentry_open(file, dentry->d_inode, open);
	if (!error)
		*opened |= FILE_OPENED;
	return error;
}
EXPORT_SYMBOL(finish_open);

// For an atomic_open that did not open: the dentry (or none) the caller should go on with,
// whose reference passes to the caller.
int finish_no_open(struct file *file, struct dentry *dentry)
{
	file->f_path.dentry = dentry;
	return 1;
}
EXPORT_SYMBOL(finish_no_open);

struct file *dentry_open(const struct path *path, int flags, const struct cred *cred)
{
	struct file *f = get_empty_filp();
	int error;

	if (IS_ERR(f))
		return f;
	f->f_flags = flags;
	error = vfs_open(path, f, cred);
	if (error) {
		put_filp(f);
		return (struct file *)ERR_PTR(error);
	}
	return f;
}

struct file *filp_open(const char *filename, int flags, umode_t mode)
{
	struct filename *name = getname_kernel(filename);
	struct open_flags op;
	struct file *file;
	int err;

	if (IS_ERR(name))
		return (struct file *)ERR_CAST(name);
	err = build_open_flags(flags, mode, &op);
	file = err ? (struct file *)ERR_PTR(err) : do_filp_open(AT_FDCWD, name, &op);
	putname(name);
	return file;
}

struct file *file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *filename,
			    int flags, umode_t mode)
{
	struct open_flags op;
	int err = build_open_flags(flags, mode, &op);

	if (err)
		return (struct file *)ERR_PTR(err);
	// What is opened from a root already exists: there is no directory to create it in.
	if (flags & O_CREAT)
		return (struct file *)ERR_PTR(-EINVAL);
	return do_file_open_root(dentry, mnt, filename, &op);
}

long do_sys_open(int dfd, const char __user *filename, int flags, umode_t mode)
{
	struct open_flags op;
	int fd = build_open_flags(flags, mode, &op);
	struct filename *tmp;

	if (fd)
		return fd;
	tmp = getname(filename);
	if (IS_ERR(tmp))
		return PTR_ERR(tmp);
	fd = get_unused_fd_flags(flags);
	if (fd >= 0) {
		struct file *f = do_filp_open(dfd, tmp, &op);
		if (IS_ERR(f)) {
			put_unused_fd(fd);
			fd = (int)PTR_ERR(f);
		} else {
			fsnotify_open(f);
			fd_install(fd, f);
		}
	}
	putname(tmp);
	return fd;
}

// On this 32-bit system a plain open of a file over 2 GiB is refused unless it asks for large
// files; the check lives in the generic write path, so open passes the flag as given.
SYSCALL_DEFINE3(open, const char __user *, filename, int, flags, umode_t, mode)
{
	return do_sys_open(AT_FDCWD, filename, flags, mode);
}

SYSCALL_DEFINE4(openat, int, dfd, const char __user *, filename, int, flags, umode_t, mode)
{
	return do_sys_open(dfd, filename, flags, mode);
}

SYSCALL_DEFINE2(creat, const char __user *, pathname, umode_t, mode)
{
	return sys_open(pathname, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

// The end of filp_close for path-only files and those released at their last close, out of
// line so that the usual close pays one test for both.
static noinline int filp_close_rare(struct file *filp, void *id, int retval)
{
	if (!(filp->f_mode & FM_PATH) && READ_ONCE(file_inode(filp)->i_flctx))
		locks_remove_posix(filp, id);
	// Every caller closes with nothing held, in process context.
	if (filp->f_mode & FM_RELEASE_AT_CLOSE)
		__fput_sync(filp);
	else
		fput(filp);
	return retval;
}

// The flush and the directory watches' removal, the first steps of every close; the inode is
// read after the flush, as the rest of the close reads it.
static __always_inline int filp_close_flush(struct file *filp, void *id, struct inode **inodep)
{
	struct inode *inode;
	int retval = 0;

	if (filp->f_op && filp->f_op->flush)
		retval = filp->f_op->flush(filp, id);
	// Directory watches are on directories only: the callee's first test is made here, so
	// that the usual close makes no call.
	inode = file_inode(filp);
	if (unlikely(inode && S_ISDIR(inode->i_mode)))
		dnotify_flush(filp, id);
	*inodep = inode;
	return retval;
}

// A path-only file's close, out of line with the rest.
static noinline int filp_close_path(struct file *filp, void *id)
{
	struct inode *inode;
	int retval = filp_close_flush(filp, id, &inode);

	return filp_close_rare(filp, id, retval);
}

// In line in close(2), where every descriptor's close comes.
static __always_inline int __filp_close(struct file *filp, void *id)
{
	struct inode *inode;
	int retval;

	if (!atomic_read(&filp->f_count)) {
		printk(KERN_ERR "VFS: Close: file count is 0\n");
		return 0;
	}
	if (unlikely(filp->f_mode & (FM_PATH | FM_RELEASE_AT_CLOSE))) {
		// The mode is read again so that the usual close tests it in place rather than in
		// a register.
		if (!(READ_ONCE(filp->f_mode) & FM_RELEASE_AT_CLOSE))
			return filp_close_path(filp, id);
		// A socket's own file, the one kind made with FM_RELEASE_AT_CLOSE: socket_file_ops
		// has no flush, its inode is a socket's (no directory to notify of it) and the file
		// is not path-only. With no lock context to clear it is released here, in this
		// frame, where the rare path's frame would test the lock context again and
		// __fput_sync's would be one more.
		if (unlikely(READ_ONCE(file_inode(filp)->i_flctx)))
			return filp_close_rare(filp, id, 0);
		if (atomic_dec_and_test(&filp->f_count))
			__fput_inline<true>(filp);
		return 0;
	}
	retval = filp_close_flush(filp, id, &inode);
	// POSIX locks need the inode's lock context: the callee's first test is made here.
	if (unlikely(READ_ONCE(inode->i_flctx)))
		locks_remove_posix(filp, id);
	fput(filp);
	return retval;
}

int filp_close(struct file *filp, void *id)
{
	return __filp_close(filp, id);
}

// A flush interrupted by a signal cannot be restarted: the descriptor is gone.
static noinline __cold int close_flush_error(int retval)
{
	if (retval == -ERESTARTSYS || retval == -ERESTARTNOINTR || retval == -ERESTARTNOHAND ||
	    retval == -ERESTART_RESTARTBLOCK)
		return -EINTR;
	return retval;
}

SYSCALL_DEFINE1(close, unsigned int, fd)
{
	struct files_struct *files = current->files;
	struct file *file = close_fd_take_file(files, fd);
	int retval;

	if (!file)
		return -EBADF;
	retval = __filp_close(file, files);

	// Nearly every close has no flush to fail: its 0 is told by one test.
	if (unlikely(retval))
		retval = close_flush_error(retval);
	return retval;
}

int nonseekable_open(struct inode *, struct file *filp)
{
	filp->f_mode &= ~(FM_SEEK | FM_PREAD | FM_PWRITE);
	return 0;
}

int generic_file_open(struct inode *inode, struct file *filp)
{
	if (!(filp->f_flags & O_LARGEFILE) && i_size_read(inode) > (loff_t)MAX_NON_LFS)
		return -EOVERFLOW;
	return 0;
}

// ---- truncation ----

int do_truncate(struct dentry *dentry, loff_t length, unsigned int time_attrs, struct file *filp)
{
	struct iattr newattrs;
	int ret;

	if (length < 0)
		return -EINVAL;
	newattrs.ia_size = length;
	newattrs.ia_valid = ATTR_SIZE | time_attrs;
	if (filp) {
		newattrs.ia_file = filp;
		newattrs.ia_valid |= ATTR_FILE;
	}
	ret = should_remove_suid(dentry);
	if (ret)
		newattrs.ia_valid |= (unsigned)ret | ATTR_FORCE;
	inode_lock(dentry->d_inode);
	ret = notify_change(dentry, &newattrs, nullptr);
	inode_unlock(dentry->d_inode);
	return ret;
}

long vfs_truncate(const struct path *path, loff_t length)
{
	struct inode *inode = path->dentry->d_inode;
	long error;

	if (S_ISDIR(inode->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode->i_mode))
		return -EINVAL;
	error = mnt_want_write(path->mnt);
	if (error)
		return error;
	error = inode_permission(inode, MAY_WRITE);
	if (error)
		goto mnt_drop_write_and_out;
	error = -EPERM;
	if (IS_APPEND(inode))
		goto mnt_drop_write_and_out;
	error = get_write_access(inode);
	if (error)
		goto mnt_drop_write_and_out;
	error = locks_verify_truncate(inode, nullptr, length);
	if (!error)
		error = break_lease(inode, O_WRONLY);
	if (!error)
		error = do_truncate(path->dentry, length, 0, nullptr);
	put_write_access(inode);
mnt_drop_write_and_out:
	mnt_drop_write(path->mnt);
	return error;
}

static long do_sys_truncate(const char __user *pathname, loff_t length)
{
	struct path path;
	long error;

	if (length < 0)
		return -EINVAL;
	error = user_path_at(AT_FDCWD, pathname, LOOKUP_FOLLOW, &path);
	if (!error) {
		error = vfs_truncate(&path, length);
		path_put(&path);
	}
	return error;
}

SYSCALL_DEFINE2(truncate, const char __user *, path, long, length)
{
	return do_sys_truncate(path, length);
}

static long do_sys_ftruncate(unsigned int fd, loff_t length, int small)
{
	struct inode *inode;
	struct dentry *dentry;
	struct fd f;
	long error;

	if (length < 0)
		return -EINVAL;
	f = fdget(fd);
	if (!f.file)
		return -EBADF;
	error = -EINVAL;
	if (small && !(f.file->f_flags & O_LARGEFILE) && length > (loff_t)MAX_NON_LFS)
		goto out_putf;
	dentry = f.file->f_path.dentry;
	inode = dentry->d_inode;
	if (!S_ISREG(inode->i_mode) || !(f.file->f_mode & FM_WRITE))
		goto out_putf;
	error = -EPERM;
	if (IS_APPEND(file_inode(f.file)))
		goto out_putf;
	sb_start_write(inode->i_sb);
	error = locks_verify_truncate(inode, f.file, length);
	if (!error)
		error = do_truncate(dentry, length, ATTR_MTIME | ATTR_CTIME, f.file);
	sb_end_write(inode->i_sb);
out_putf:
	fdput(f);
	return error;
}

SYSCALL_DEFINE2(ftruncate, unsigned int, fd, unsigned long, length)
{
	return do_sys_ftruncate(fd, (loff_t)length, 1);
}

SYSCALL_DEFINE3(truncate64, const char __user *, path, unsigned long, lo, unsigned long, hi)
{
	return do_sys_truncate(path, (loff_t)(((u64)hi << 32) | lo));
}

SYSCALL_DEFINE3(ftruncate64, unsigned int, fd, unsigned long, lo, unsigned long, hi)
{
	return do_sys_ftruncate(fd, (loff_t)(((u64)hi << 32) | lo), 0);
}

// ---- space allocation ----

#define FALLOC_FL_KEEP_SIZE 0x01
#define FALLOC_FL_PUNCH_HOLE 0x02
#define FALLOC_FL_COLLAPSE_RANGE 0x08
#define FALLOC_FL_ZERO_RANGE 0x10
#define FALLOC_FL_INSERT_RANGE 0x20
#define FALLOC_FL_SUPPORTED                                                                   \
	(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_COLLAPSE_RANGE |               \
	 FALLOC_FL_ZERO_RANGE | FALLOC_FL_INSERT_RANGE)

int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	struct inode *inode = file_inode(file);
	loff_t end;
	long ret;

	if (offset < 0 || len <= 0)
		return -EINVAL;
	if (mode & ~FALLOC_FL_SUPPORTED)
		return -EOPNOTSUPP;
	if ((mode & FALLOC_FL_PUNCH_HOLE) && (mode & FALLOC_FL_ZERO_RANGE))
		return -EOPNOTSUPP;
	if ((mode & FALLOC_FL_PUNCH_HOLE) && !(mode & FALLOC_FL_KEEP_SIZE))
		return -EOPNOTSUPP;
	if ((mode & FALLOC_FL_COLLAPSE_RANGE) && (mode & ~FALLOC_FL_COLLAPSE_RANGE))
		return -EINVAL;
	if ((mode & FALLOC_FL_INSERT_RANGE) && (mode & ~FALLOC_FL_INSERT_RANGE))
		return -EINVAL;
	if (!(file->f_mode & FM_WRITE))
		return -EBADF;
	if ((mode & ~FALLOC_FL_KEEP_SIZE) && IS_APPEND(inode))
		return -EPERM;
	if (IS_IMMUTABLE(inode))
		return -EPERM;
	if (inode->i_flags & S_SWAPFILE)
		return -ETXTBSY;
	if (S_ISFIFO(inode->i_mode))
		return -ESPIPE;
	if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode))
		return -ENODEV;
	// The end is checked without relying on a signed sum that may wrap.
	if (__builtin_add_overflow(offset, len, &end) || end > inode->i_sb->s_maxbytes)
		return -EFBIG;
	if (!file->f_op->fallocate)
		return -EOPNOTSUPP;
	sb_start_write(inode->i_sb);
	ret = file->f_op->fallocate(file, mode, offset, len);
	if (ret == 0)
		fsnotify_modify(file);
	sb_end_write(inode->i_sb);
	return (int)ret;
}

SYSCALL_DEFINE6(fallocate, int, fd, int, mode, unsigned long, offset_lo, unsigned long, offset_hi,
		unsigned long, len_lo, unsigned long, len_hi)
{
	struct fd f = fdget((unsigned)fd);
	int error = -EBADF;

	if (f.file) {
		error = vfs_fallocate(f.file, mode, (loff_t)(((u64)offset_hi << 32) | offset_lo),
				      (loff_t)(((u64)len_hi << 32) | len_lo));
		fdput(f);
	}
	return error;
}

// ---- working directory and root ----

SYSCALL_DEFINE1(chdir, const char __user *, filename)
{
	struct path path;
	int error = user_path_at(AT_FDCWD, filename, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &path);

	if (error)
		return error;
	error = inode_permission(path.dentry->d_inode, MAY_EXEC | MAY_CHDIR);
	if (!error)
		set_fs_pwd(current->fs, &path);
	path_put(&path);
	return error;
}

SYSCALL_DEFINE1(fchdir, unsigned int, fd)
{
	struct fd f = fdget_raw(fd);
	int error = -EBADF;

	if (!f.file)
		return error;
	error = -ENOTDIR;
	if (S_ISDIR(file_inode(f.file)->i_mode)) {
		error = inode_permission(file_inode(f.file), MAY_EXEC | MAY_CHDIR);
		if (!error)
			set_fs_pwd(current->fs, &f.file->f_path);
	}
	fdput(f);
	return error;
}

SYSCALL_DEFINE1(chroot, const char __user *, filename)
{
	struct path path;
	int error = user_path_at(AT_FDCWD, filename, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &path);

	if (error)
		return error;
	error = inode_permission(path.dentry->d_inode, MAY_EXEC | MAY_CHDIR);
	if (!error && !capable(CAP_SYS_CHROOT))
		error = -EPERM;
	if (!error)
		set_fs_root(current->fs, &path);
	path_put(&path);
	return error;
}

// Hangs up the caller's controlling terminal, so that a new login starts on a line no earlier
// process can still read or write.
SYSCALL_DEFINE0(vhangup)
{
	if (!capable(CAP_SYS_TTY_CONFIG))
		return -EPERM;
	tty_vhangup_self();
	return 0;
}

// access() checks with the real ids, as the caller would be checked had it no set-id bits.
SYSCALL_DEFINE3(faccessat, int, dfd, const char __user *, filename, int, mode)
{
	const struct cred *old_cred;
	struct cred override;
	struct path path;
	struct inode *inode;
	int res;

	if (mode & ~(F_OK | X_OK | W_OK | R_OK))
		return -EINVAL;
	override = *current_cred();
	override.fsuid = override.uid;
	override.fsgid = override.gid;
	if (!uid_eq(override.uid, GLOBAL_ROOT_UID))
		override.cap_effective = CAP_EMPTY_SET;
	old_cred = override_creds(&override);
	res = user_path_at(dfd, filename, LOOKUP_FOLLOW, &path);
	if (res)
		goto out;
	inode = path.dentry->d_inode;
	if ((mode & MAY_EXEC) && S_ISREG(inode->i_mode)) {
		res = -EACCES;
		if (path.mnt->mnt_flags & MNT_NOEXEC)
			goto out_path_release;
	}
	res = inode_permission(inode, mode | MAY_ACCESS);
	if (!res && (mode & S_IWOTH) && __mnt_is_readonly(path.mnt))
		res = -EROFS;
out_path_release:
	path_put(&path);
out:
	revert_creds(old_cred);
	return res;
}

SYSCALL_DEFINE2(access, const char __user *, filename, int, mode)
{
	return sys_faccessat(AT_FDCWD, filename, mode);
}

// ---- modes and owners ----

int chmod_common(const struct path *path, umode_t mode)
{
	struct inode *inode = path->dentry->d_inode;
	struct iattr newattrs;
	int error;

	error = mnt_want_write(path->mnt);
	if (error)
		return error;
	inode_lock(inode);
	newattrs.ia_mode = (mode & S_IALLUGO) | (inode->i_mode & ~S_IALLUGO);
	newattrs.ia_valid = ATTR_MODE | ATTR_CTIME;
	error = notify_change(path->dentry, &newattrs, nullptr);
	inode_unlock(inode);
	mnt_drop_write(path->mnt);
	return error;
}

SYSCALL_DEFINE2(fchmod, unsigned int, fd, umode_t, mode)
{
	struct fd f = fdget(fd);
	int err = -EBADF;

	if (f.file) {
		err = chmod_common(&f.file->f_path, mode);
		fdput(f);
	}
	return err;
}

SYSCALL_DEFINE3(fchmodat, int, dfd, const char __user *, filename, umode_t, mode)
{
	struct path path;
	int error = user_path_at(dfd, filename, LOOKUP_FOLLOW, &path);

	if (!error) {
		error = chmod_common(&path, mode);
		path_put(&path);
	}
	return error;
}

SYSCALL_DEFINE2(chmod, const char __user *, filename, umode_t, mode)
{
	return sys_fchmodat(AT_FDCWD, filename, mode);
}

// An id of -1 leaves that id as it is. A change of owner clears the set-id bits of a file that is
// not a directory.
int chown_common(const struct path *path, uid_t user, gid_t group)
{
	struct inode *inode = path->dentry->d_inode;
	struct iattr newattrs;
	int error;

	newattrs.ia_valid = ATTR_CTIME;
	// An id the caller's user namespace cannot map is never stored.
	if (user != (uid_t)-1) {
		newattrs.ia_uid = make_kuid(current_user_ns(), user);
		if (!uid_valid(newattrs.ia_uid))
			return -EINVAL;
		newattrs.ia_valid |= ATTR_UID;
	}
	if (group != (gid_t)-1) {
		newattrs.ia_gid = make_kgid(current_user_ns(), group);
		if (!gid_valid(newattrs.ia_gid))
			return -EINVAL;
		newattrs.ia_valid |= ATTR_GID;
	}
	if (!S_ISDIR(inode->i_mode))
		newattrs.ia_valid |= ATTR_KILL_SUID | ATTR_KILL_SGID | ATTR_KILL_PRIV;
	inode_lock(inode);
	error = notify_change(path->dentry, &newattrs, nullptr);
	inode_unlock(inode);
	return error;
}

SYSCALL_DEFINE5(fchownat, int, dfd, const char __user *, filename, uid_t, user, gid_t, group,
		int, flag)
{
	struct path path;
	int error;
	unsigned lookup_flags;

	if ((flag & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0)
		return -EINVAL;
	lookup_flags = (flag & AT_SYMLINK_NOFOLLOW) ? 0u : (unsigned)LOOKUP_FOLLOW;
	if (flag & AT_EMPTY_PATH)
		lookup_flags |= LOOKUP_EMPTY;
	error = user_path_at(dfd, filename, lookup_flags, &path);
	if (error)
		return error;
	error = mnt_want_write(path.mnt);
	if (!error) {
		error = chown_common(&path, user, group);
		mnt_drop_write(path.mnt);
	}
	path_put(&path);
	return error;
}

SYSCALL_DEFINE3(chown32, const char __user *, filename, uid_t, user, gid_t, group)
{
	return sys_fchownat(AT_FDCWD, filename, user, group, 0);
}

SYSCALL_DEFINE3(lchown32, const char __user *, filename, uid_t, user, gid_t, group)
{
	return sys_fchownat(AT_FDCWD, filename, user, group, AT_SYMLINK_NOFOLLOW);
}

SYSCALL_DEFINE3(fchown32, unsigned int, fd, uid_t, user, gid_t, group)
{
	struct fd f = fdget(fd);
	int error = -EBADF;

	if (!f.file)
		return error;
	error = mnt_want_write_file(f.file);
	if (!error) {
		error = chown_common(&f.file->f_path, user, group);
		mnt_drop_write_file(f.file);
	}
	fdput(f);
	return error;
}

// The 16-bit forms: -1 of 16 bits means "unchanged".
SYSCALL_DEFINE3(chown16, const char __user *, filename, unsigned int, user, unsigned int, group)
{
	return sys_fchownat(AT_FDCWD, filename, low2highuid((u16)user), low2highgid((u16)group), 0);
}

SYSCALL_DEFINE3(lchown16, const char __user *, filename, unsigned int, user, unsigned int, group)
{
	return sys_fchownat(AT_FDCWD, filename, low2highuid((u16)user), low2highgid((u16)group),
			    AT_SYMLINK_NOFOLLOW);
}

SYSCALL_DEFINE3(fchown16, unsigned int, fd, unsigned int, user, unsigned int, group)
{
	return sys_fchown32(fd, low2highuid((u16)user), low2highgid((u16)group));
}
