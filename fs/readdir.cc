// Directory reading: the listing of a directory through its iterate operation, packed into the
// records of getdents and getdents64, or one entry at a time for the old readdir. A record that
// does not fit ends the call; an empty result for a buffer too small for the first record is
// -EINVAL.
#include <norvo/fsnotify.h>
#include <norvo/fs.h>
#include <norvo/dirent.h>
#include <norvo/fdtable.h>
#include <norvo/errno.h>
#include <norvo/uaccess.h>
#include <norvo/syscalls.h>

// Copies the file position into the context, runs the file's iterate operation under the inode
// lock, and copies the position back whatever iterate returned, so the next call resumes where
// this one stopped. The actor in ctx receives the entries and reports through the structure that
// embeds ctx, which the system calls below read afterwards. A file with no iterate operation gives
// -ENOTDIR. A directory already removed gives -ENOENT, tested under the lock so that removal
// cannot slip in between test and listing.
int iterate_dir(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);
	int res = -ENOTDIR;

	if (!file->f_op->iterate)
		goto out;
	inode_lock(inode);
	res = -ENOENT;
	if (!IS_DEADDIR(inode)) {
		ctx->pos = file->f_pos;
		res = file->f_op->iterate(file, ctx);
		file->f_pos = ctx->pos;
		fsnotify_access(file);
		file_accessed(file);
	}
	inode_unlock(inode);
out:
	return res;
}

// The old readdir: one entry per call, at the entry's own position.
struct readdir_callback {
	struct dir_context ctx;
	struct old_norvo_dirent __user *dirent;
	// Zero while nothing is stored, 1 once the entry is written, or a negative error.
	int result;
};

static int fillonedir(struct dir_context *ctx, const char *name, int namlen, loff_t offset,
		      u64 ino, unsigned int d_type)
{
	struct readdir_callback *buf = container_of(ctx, struct readdir_callback, ctx);
	struct old_norvo_dirent __user *dirent;
	unsigned long d_ino = (unsigned long)ino;

	(void)d_type;
	// A second entry is refused without touching result, which ends the iteration and keeps the
	// outcome of the first.
	if (buf->result)
		return -EINVAL;
	// With a 32-bit long, inode number 0x100000001 would be cut to 1, so a number that changes in
	// the cast is reported instead.
	if (d_ino != ino) {
		buf->result = -EOVERFLOW;
		return -EOVERFLOW;
	}
	buf->result++;
	dirent = buf->dirent;
	if (!access_ok(VERIFY_WRITE, dirent,
		       (unsigned long)(__builtin_offsetof(struct old_norvo_dirent, d_name) + namlen)) ||
	    put_user(d_ino, &dirent->d_ino) || put_user((unsigned long)offset, &dirent->d_offset) ||
	    put_user((unsigned short)namlen, &dirent->d_namlen) ||
	    copy_to_user(dirent->d_name, name, (unsigned long)namlen) ||
	    put_user((char)0, dirent->d_name + namlen)) {
		buf->result = -EFAULT;
		return -EFAULT;
	}
	return 0;
}

SYSCALL_DEFINE3(old_readdir, unsigned int, fd, struct old_norvo_dirent __user *, dirent,
		unsigned int, count)
{
	int error;
	struct fd f = fdget_pos(fd);
	struct readdir_callback buf = { .ctx = { .actor = fillonedir, .pos = 0 }, .dirent = dirent,
					.result = 0 };

	(void)count;
	if (!f.file)
		return -EBADF;
	error = iterate_dir(f.file, &buf.ctx);
	// result outranks iterate_dir's value: 1 for an entry, or the actor's own error. It is zero at
	// the end of the directory, and then iterate_dir's value is returned.
	if (buf.result)
		error = buf.result;
	fdput_pos(f);
	return error;
}

struct getdents_callback64 {
	struct dir_context ctx;
	struct norvo_dirent64 __user *current_dir;
	// The last complete record. Its d_off is still open, because the position that follows it is
	// known only when the next entry or the end of the call arrives.
	struct norvo_dirent64 __user *previous;
	int count;
	int error;
};

static int filldir64(struct dir_context *ctx, const char *name, int namlen, loff_t offset,
		     u64 ino, unsigned int d_type)
{
	struct getdents_callback64 *buf = container_of(ctx, struct getdents_callback64, ctx);
	struct norvo_dirent64 __user *dirent;
	// The length covers the name and its terminator, rounded up to 8. If d_name is at offset 19, a
	// 3-byte name needs 19 + 3 + 1 = 23 bytes and takes 24.
	int reclen = ALIGN(__builtin_offsetof(struct norvo_dirent64, d_name) + namlen + 1, 8);

	// Set before the size test, so a first record that does not fit leaves -EINVAL. After a stored
	// record the system call replaces it with a byte count.
	buf->error = -EINVAL;
	if (reclen > buf->count)
		return -EINVAL;
	dirent = buf->previous;
	// This entry's offset is where reading continues after the previous record, so it goes into
	// that record's d_off.
	if (dirent && put_user(offset, &dirent->d_off))
		goto efault;
	dirent = buf->current_dir;
	if (put_user(ino, &dirent->d_ino) || put_user((s64)0, &dirent->d_off) ||
	    put_user((unsigned short)reclen, &dirent->d_reclen) ||
	    put_user((unsigned char)d_type, &dirent->d_type) ||
	    copy_to_user(dirent->d_name, name, (unsigned long)namlen) ||
	    put_user((char)0, dirent->d_name + namlen))
		goto efault;
	// The cursor moves only after every field is written, so a fault part-way leaves the
	// half-written record out of the count.
	buf->previous = dirent;
	buf->current_dir = (struct norvo_dirent64 __user *)((char __user *)dirent + reclen);
	buf->count -= reclen;
	return 0;
efault:
	buf->error = -EFAULT;
	return -EFAULT;
}

SYSCALL_DEFINE3(getdents64, unsigned int, fd, struct norvo_dirent64 __user *, dirent,
		unsigned int, count)
{
	struct fd f;
	struct getdents_callback64 buf = { .ctx = { .actor = filldir64, .pos = 0 },
					   .current_dir = dirent, .previous = nullptr,
					   .count = (int)count, .error = 0 };
	int error;

	// The space left is kept as an int, so a count of 2^31 or more turns negative here and is
	// refused.
	if ((int)count < 0 || !access_ok(VERIFY_WRITE, dirent, count))
		return -EFAULT;
	f = fdget_pos(fd);
	if (!f.file)
		return -EBADF;
	error = iterate_dir(f.file, &buf.ctx);
	if (error >= 0)
		error = buf.error;
	// Once a record is stored, the byte count outranks a later error. With count 4096 and two
	// 24-byte records, 4048 is left and 48 is returned. The last d_off comes from the final
	// position.
	if (buf.previous) {
		loff_t d_off = buf.ctx.pos;
		if (put_user(d_off, &buf.previous->d_off))
			error = -EFAULT;
		else
			error = (int)count - buf.count;
	}
	fdput_pos(f);
	return error;
}

struct getdents_callback {
	struct dir_context ctx;
	struct norvo_dirent __user *current_dir;
	struct norvo_dirent __user *previous;
	int count;
	int error;
};

static int filldir(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
		   unsigned int d_type)
{
	struct getdents_callback *buf = container_of(ctx, struct getdents_callback, ctx);
	struct norvo_dirent __user *dirent;
	unsigned long d_ino = (unsigned long)ino;
	// The two extra bytes are the name's terminator and the type, which goes in the record's last
	// byte. If d_name is at offset 10, a 3-byte name needs 15 bytes, takes 16, and the type is at
	// byte 15.
	int reclen = ALIGN(__builtin_offsetof(struct norvo_dirent, d_name) + namlen + 2, 4);

	buf->error = -EINVAL;
	if (reclen > buf->count)
		return -EINVAL;
	if (d_ino != ino) {
		buf->error = -EOVERFLOW;
		return -EOVERFLOW;
	}
	dirent = buf->previous;
	if (dirent && put_user((unsigned long)offset, &dirent->d_off))
		goto efault;
	dirent = buf->current_dir;
	if (put_user(d_ino, &dirent->d_ino) ||
	    put_user((unsigned short)reclen, &dirent->d_reclen) ||
	    copy_to_user(dirent->d_name, name, (unsigned long)namlen) ||
	    put_user((char)0, dirent->d_name + namlen) ||
	    put_user((char)d_type, (char __user *)dirent + reclen - 1))
		goto efault;
	buf->previous = dirent;
	buf->current_dir = (struct norvo_dirent __user *)((char __user *)dirent + reclen);
	buf->count -= reclen;
	return 0;
efault:
	buf->error = -EFAULT;
	return -EFAULT;
}

SYSCALL_DEFINE3(getdents, unsigned int, fd, struct norvo_dirent __user *, dirent, unsigned int,
		count)
{
	struct fd f;
	struct getdents_callback buf = { .ctx = { .actor = filldir, .pos = 0 },
					 .current_dir = dirent, .previous = nullptr,
					 .count = (int)count, .error = 0 };
	int error;

	if ((int)count < 0 || !access_ok(VERIFY_WRITE, dirent, count))
		return -EFAULT;
	f = fdget_pos(fd);
	if (!f.file)
		return -EBADF;
	error = iterate_dir(f.file, &buf.ctx);
	if (error >= 0)
		error = buf.error;
	// As in getdents64, stored records turn an error into a byte count, and the last d_off is
	// filled in here.
	if (buf.previous) {
		if (put_user((unsigned long)buf.ctx.pos, &buf.previous->d_off))
			error = -EFAULT;
		else
			error = (int)count - buf.count;
	}
	fdput_pos(f);
	return error;
}
