// name_to_handle_at and open_by_handle_at: file handles for user space. A handle bypasses every
// directory's permissions on the way to the file, so opening one needs CAP_DAC_READ_SEARCH.
#include "internal.h"
#include <norvo/exportfs.h>
#include <norvo/fs.h>
#include <norvo/fs_struct.h>
#include <norvo/file.h>
#include <norvo/fdtable.h>
#include <norvo/namei.h>
#include <norvo/mount.h>
#include <norvo/dcache.h>
#include <norvo/fcntl.h>
#include <norvo/slab.h>
#include <norvo/uaccess.h>
#include <norvo/syscalls.h>
#include <norvo/capability.h>
#include <norvo/sched.h>
#include <norvo/errno.h>
#include <norvo/err.h>

// Both calls copy this header in first and size their buffers as header plus body, so its size is
// part of the layout user space sees.
static_assert(sizeof(struct file_handle) == 8, "the user record's header");

static long do_sys_name_to_handle(const struct path *path, struct file_handle __user *ufh,
				  int __user *mnt_id)
{
	const struct export_operations *op =
		(const struct export_operations *)path->dentry->d_sb->s_export_op;
	struct file_handle f_handle;
	struct file_handle *handle;
	int handle_dwords, handle_bytes;
	long retval = 0;

	if (!op || !op->fh_to_dentry)
		return -EOPNOTSUPP;
	if (copy_from_user(&f_handle, ufh, sizeof(struct file_handle)))
		return -EFAULT;
	// The size comes from user space, so it is bounded before it sizes the allocation. Zero passes
	// here, and lets a caller ask for the size.
	if (f_handle.handle_bytes > MAX_HANDLE_SZ)
		return -EINVAL;
	handle = (struct file_handle *)kmalloc(sizeof(struct file_handle) + f_handle.handle_bytes,
					       GFP_KERNEL);
	if (!handle)
		return -ENOMEM;

	// The encoder counts in 32-bit words, in and out: 30 bytes offer it 7 words, and if it then
	// reports 8, handle_bytes becomes 32 and the call ends in -EOVERFLOW.
	handle_dwords = (int)(f_handle.handle_bytes >> 2);
	handle->handle_type = exportfs_encode_fh(path->dentry, (struct fid *)handle->f_handle,
						 &handle_dwords, 0);
	handle->handle_bytes = (u32)handle_dwords * sizeof(u32);
	handle_bytes = (int)handle->handle_bytes;
	if (handle->handle_bytes > f_handle.handle_bytes || handle->handle_type == FILEID_INVALID ||
	    handle->handle_type == -ENOSPC) {
		// The caller learns the size it needs; no part of the body is copied.
		handle_bytes = 0;
		retval = -EOVERFLOW;
	}
	// Runs after an overflow too, as the header carries the needed size back; a fault here
	// replaces -EOVERFLOW.
	if (copy_to_user(mnt_id, &real_mount(path->mnt)->mnt_id, sizeof(*mnt_id)) ||
	    copy_to_user(ufh, handle, sizeof(struct file_handle) + (size_t)handle_bytes))
		retval = -EFAULT;
	kfree(handle);
	return retval;
}

SYSCALL_DEFINE5(name_to_handle_at, int, dfd, const char __user *, name,
		struct file_handle __user *, handle, int __user *, mnt_id, int, flag)
{
	struct path path;
	unsigned int lookup_flags;
	long err;

	if ((flag & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) != 0)
		return -EINVAL;
	// Without AT_SYMLINK_FOLLOW a final symlink is not followed: the handle names the link itself.
	lookup_flags = (flag & AT_SYMLINK_FOLLOW) ? (unsigned)LOOKUP_FOLLOW : 0u;
	if (flag & AT_EMPTY_PATH)
		lookup_flags |= (unsigned)LOOKUP_EMPTY;
	err = user_path_at(dfd, name, lookup_flags, &path);
	if (!err) {
		err = do_sys_name_to_handle(&path, handle, mnt_id);
		path_put(&path);
	}
	return err;
}

// On success the caller owns a reference on *mnt; on -EBADF nothing is taken.
static int get_vfsmount_from_fd(int fd, struct vfsmount **mnt)
{
	if (fd == AT_FDCWD) {
		struct fs_struct *fs = current->fs;

		// The lock keeps pwd from changing between the read of its mount and the reference taken
		// on it.
		spin_lock(&fs->lock);
		*mnt = mntget(fs->pwd.mnt);
		spin_unlock(&fs->lock);
		return 0;
	}
	// The raw lookup also accepts O_PATH descriptors, which fdget would refuse.
	struct fd f = fdget_raw((unsigned)fd);

	if (!f.file)
		return -EBADF;
	*mnt = mntget(f.file->f_path.mnt);
	fdput(f);
	return 0;
}

// Every alias will do: the opener holds the capability to reach any of them.
static int vfs_dentry_acceptable(void *, struct dentry *)
{
	return 1;
}

// Returns 0 with references on both the mount and the dentry, for the caller to drop with
// path_put; on an error it holds neither.
static int handle_to_path(int mountdirfd, struct file_handle __user *ufh, struct path *path)
{
	struct file_handle f_handle;
	struct file_handle *handle;
	int retval;

	if (!capable(CAP_DAC_READ_SEARCH))
		return -EPERM;
	if (copy_from_user(&f_handle, ufh, sizeof(struct file_handle)))
		return -EFAULT;
	if (f_handle.handle_bytes > MAX_HANDLE_SZ || f_handle.handle_bytes == 0)
		return -EINVAL;
	handle = (struct file_handle *)kmalloc(sizeof(struct file_handle) + f_handle.handle_bytes,
					       GFP_KERNEL);
	if (!handle)
		return -ENOMEM;
	*handle = f_handle;
	// Only the body is read now. The size stays the one checked above, even if user space has
	// changed its header since.
	if (copy_from_user(handle->f_handle, ufh->f_handle, f_handle.handle_bytes)) {
		retval = -EFAULT;
		goto out;
	}
	retval = get_vfsmount_from_fd(mountdirfd, &path->mnt);
	if (retval)
		goto out;
	path->dentry = exportfs_decode_fh(path->mnt, (struct fid *)handle->f_handle,
					  (int)(handle->handle_bytes >> 2), handle->handle_type,
					  vfs_dentry_acceptable, nullptr);
	// No dentry came back, so the mount reference is dropped alone.
	if (IS_ERR(path->dentry)) {
		retval = (int)PTR_ERR(path->dentry);
		mntput(path->mnt);
	}
out:
	kfree(handle);
	return retval;
}

static long do_handle_open(int mountdirfd, struct file_handle __user *ufh, int open_flag)
{
	struct path path;
	struct file *file;
	long retval;
	int fd;

	retval = handle_to_path(mountdirfd, ufh, &path);
	if (retval)
		return retval;
	// The number is reserved before the open, so a full table fails with no file to undo. Of
	// open_flag only O_CLOEXEC matters here.
	fd = get_unused_fd_flags((unsigned)open_flag);
	if (fd < 0) {
		path_put(&path);
		return fd;
	}
	file = file_open_root(path.dentry, path.mnt, "", open_flag, 0);
	if (IS_ERR(file)) {
		put_unused_fd((unsigned)fd);
		retval = PTR_ERR(file);
	} else {
		retval = fd;
		// Installing comes last: from here other threads sharing the table can use the descriptor,
		// and the table owns the file's reference.
		fd_install((unsigned)fd, file);
	}
	path_put(&path);
	return retval;
}

SYSCALL_DEFINE3(open_by_handle_at, int, mountdirfd, struct file_handle __user *, handle, int,
		flags)
{
	return do_handle_open(mountdirfd, handle, flags | O_LARGEFILE);
}
