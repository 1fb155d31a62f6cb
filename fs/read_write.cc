// Read, write and seek: the checks every transfer passes, the adapter from plain reads and writes
// to a file system's iterator operations, and the generic seek routines.
//
// Position sums are checked with overflow builtins: the kernel builds without strict overflow,
// and a wrapped sum must never pass a range check.
#include <norvo/filelock.h>
#include <norvo/fsnotify.h>
#include <norvo/fs.h>
#include <norvo/fdtable.h>
#include <norvo/uio.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/uaccess.h>
#include <norvo/syscalls.h>
#include <norvo/slab.h>
#include <norvo/net.h>
#include <net/sock_rw.h>
#include "internal.h"
#include <asm/word_set.h>

// fsnotify_access and fsnotify_modify with the test that nearly always ends them made first: no
// mark on any object. The file's own opt-out comes after it, and the event itself decides the rest.
// The count is tested in place, in one instruction: read as the atomic it is, into a register
// and tested there, it took two at every read and write.
static __always_inline void rw_notify(struct file *file, u32 mask)
{
	if (unlikely(word_set_once(&fsnotify_live_marks.counter)) && !(file->f_mode & FM_NONOTIFY))
		fsnotify_file_event(file, mask);
}

// The checks themselves, inline in the read and write paths: as a call, saving and reloading the
// 64-bit position cost as much as the tests.
static __always_inline int do_rw_verify_area(int read_write, struct file *file, const loff_t *ppos,
					     size_t count)
{
	struct inode *inode = file_inode(file);
	loff_t pos, end;

	if (unlikely((ssize_t)count < 0))
		return -EINVAL;
	pos = *ppos;
	if (unlikely(pos < 0)) {
		if (!(file->f_mode & FM_UNSIGNED_OFFSET))
			return -EINVAL;
		if ((u64)count >= (u64)-pos)
			return -EOVERFLOW;
	} else if (__builtin_add_overflow(pos, (loff_t)count, &end)) {
		if (!(file->f_mode & FM_UNSIGNED_OFFSET))
			return -EINVAL;
	}
	if (unlikely(inode && inode->i_flctx) && mandatory_lock(inode)) {
		int retval = locks_mandatory_area(read_write == READ ? FLOCK_VERIFY_READ
								     : FLOCK_VERIFY_WRITE,
						  inode, file, pos, count);
		if (retval < 0)
			return retval;
	}
	return count > RW_COUNT_LIMIT ? RW_COUNT_LIMIT : (int)count;
}

int rw_verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count)
{
	return do_rw_verify_area(read_write, file, ppos, count);
}

static __always_inline ssize_t do_sync_read(struct file *filp, char __user *buf, size_t len,
					    loff_t *ppos)
{
	struct iovec iov = { .iov_base = buf, .iov_len = len };
	struct kiocb kiocb = { .ki_filp = filp, .ki_pos = *ppos, .ki_complete = nullptr,
			       .private_ = nullptr,
			       .ki_flags = (filp->f_flags & O_DIRECT) ? KIOCB_DIRECT : 0 };
	struct iov_iter iter;
	ssize_t ret;

	iov_iter_init(&iter, READ, &iov, 1, len);
	ret = filp->f_op->read_iter(&kiocb, &iter);
	*ppos = kiocb.ki_pos;
	return ret;
}

ssize_t new_sync_read(struct file *filp, char __user *buf, size_t len, loff_t *ppos)
{
	return do_sync_read(filp, buf, len, ppos);
}

// Out of read and write themselves: the I/O control block and the cursor would cost their frame
// and its spills on every call of a file with a plain operation.
static noinline ssize_t sync_read_out(struct file *filp, char __user *buf, size_t len,
				      loff_t *ppos)
{
	return do_sync_read(filp, buf, len, ppos);
}

static __always_inline ssize_t do_sync_write(struct file *filp, const char __user *buf, size_t len,
					     loff_t *ppos)
{
	struct iovec iov = { .iov_base = (void __user *)buf, .iov_len = len };
	struct kiocb kiocb = { .ki_filp = filp, .ki_pos = *ppos, .ki_complete = nullptr,
			       .private_ = nullptr,
			       .ki_flags = ((filp->f_flags & O_APPEND) ? KIOCB_APPEND : 0) |
					   ((filp->f_flags & O_DIRECT) ? KIOCB_DIRECT : 0) };
	struct iov_iter iter;
	ssize_t ret;

	iov_iter_init(&iter, WRITE, &iov, 1, len);
	ret = filp->f_op->write_iter(&kiocb, &iter);
	if (ret > 0)
		*ppos = kiocb.ki_pos;
	return ret;
}

ssize_t new_sync_write(struct file *filp, const char __user *buf, size_t len, loff_t *ppos)
{
	return do_sync_write(filp, buf, len, ppos);
}

static noinline ssize_t sync_write_out(struct file *filp, const char __user *buf, size_t len,
				       loff_t *ppos)
{
	return do_sync_write(filp, buf, len, ppos);
}

// The dispatch to the file's operation, inline in vfs_read and vfs_write as well.
static __always_inline ssize_t do_vfs_read(struct file *file, char __user *buf, size_t count,
					   loff_t *pos)
{
	if (file->f_op->read)
		return file->f_op->read(file, buf, count, pos);
	if (file->f_op->read_iter)
		return do_sync_read(file, buf, count, pos);
	return -EINVAL;
}

ssize_t __vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	return do_vfs_read(file, buf, count, pos);
}

// The user range test in 32-bit arithmetic: the same answer as access_ok(), whose 64-bit sum
// costs the read and write paths twice the instructions in spills.
static __always_inline bool rw_buf_ok(const void __user *buf, size_t count)
{
	unsigned long limit = user_addr_max();

	return count <= limit && (unsigned long)buf <= limit - count;
}

// The checked transfer, inline in read and write themselves as well: a call would cost as much
// as the checks.
static __always_inline ssize_t do_vfs_read_checked(struct file *file, char __user *buf,
						   size_t count, loff_t *pos)
{
	ssize_t ret;

	if (!(file->f_mode & FM_READ))
		return -EBADF;
	if (!(file->f_mode & FM_CAN_READ))
		return -EINVAL;
	if (unlikely(!rw_buf_ok(buf, count)))
		return -EFAULT;
	ret = do_rw_verify_area(READ, file, pos, count);
	if (ret < 0)
		return ret;
	ret = do_vfs_read(file, buf, (size_t)ret, pos);
	if (ret > 0) {
		rw_notify(file, FSN_ACCESS);
		current->ioac.rchar += (u64)ret;
	}
	current->ioac.syscr++;
	return ret;
}

ssize_t vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	return do_vfs_read_checked(file, buf, count, pos);
}

static __always_inline ssize_t do_vfs_write(struct file *file, const char __user *p,
					    size_t count, loff_t *pos)
{
	if (file->f_op->write)
		return file->f_op->write(file, p, count, pos);
	if (file->f_op->write_iter)
		return do_sync_write(file, p, count, pos);
	return -EINVAL;
}

ssize_t __vfs_write(struct file *file, const char __user *p, size_t count, loff_t *pos)
{
	return do_vfs_write(file, p, count, pos);
}

static __always_inline ssize_t do_vfs_write_checked(struct file *file, const char __user *buf,
						    size_t count, loff_t *pos)
{
	ssize_t ret;

	if (!(file->f_mode & FM_WRITE))
		return -EBADF;
	if (!(file->f_mode & FM_CAN_WRITE))
		return -EINVAL;
	if (unlikely(!rw_buf_ok(buf, count)))
		return -EFAULT;
	ret = do_rw_verify_area(WRITE, file, pos, count);
	if (ret < 0)
		return ret;
	file_start_write(file);
	ret = do_vfs_write(file, buf, (size_t)ret, pos);
	if (ret > 0) {
		rw_notify(file, FSN_MODIFY);
		current->ioac.wchar += (u64)ret;
	}
	current->ioac.syscw++;
	file_end_write(file);
	return ret;
}

ssize_t vfs_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
	return do_vfs_write_checked(file, buf, count, pos);
}

// ---- seeking ----

loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize)
{
	if (offset < 0 && !(file->f_mode & FM_UNSIGNED_OFFSET))
		return -EINVAL;
	if (offset > maxsize)
		return -EINVAL;
	if (offset != file->f_pos) {
		file->f_pos = offset;
		file->f_version = 0;
	}
	return offset;
}

loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize,
				loff_t eof)
{
	loff_t pos;

	switch (whence) {
	case SEEK_END:
		if (__builtin_add_overflow(offset, eof, &offset))
			return -EINVAL;
		break;
	case SEEK_CUR:
		if (offset == 0)
			return file->f_pos;
		spin_lock(&file->f_lock);
		if (__builtin_add_overflow(file->f_pos, offset, &pos))
			offset = -EINVAL;
		else
			offset = vfs_setpos(file, pos, maxsize);
		spin_unlock(&file->f_lock);
		return offset;
	case SEEK_DATA:
		if (offset < 0 || offset >= eof)
			return -ENXIO;
		break;
	case SEEK_HOLE:
		if (offset < 0 || offset >= eof)
			return -ENXIO;
		offset = eof;
		break;
	}
	return vfs_setpos(file, offset, maxsize);
}

loff_t generic_file_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file->f_mapping->host;

	return generic_file_llseek_size(file, offset, whence, inode->i_sb->s_maxbytes,
					i_size_read(inode));
}

loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size)
{
	switch (whence) {
	case SEEK_SET:
	case SEEK_CUR:
	case SEEK_END:
		return generic_file_llseek_size(file, offset, whence, size, size);
	default:
		return -EINVAL;
	}
}

loff_t noop_llseek(struct file *file, loff_t, int)
{
	return file->f_pos;
}

loff_t no_llseek(struct file *, loff_t, int)
{
	return -ESPIPE;
}

loff_t default_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file_inode(file);
	loff_t retval;

	inode_lock(inode);
	switch (whence) {
	case SEEK_END:
		if (__builtin_add_overflow(offset, i_size_read(inode), &offset)) {
			retval = -EINVAL;
			goto out;
		}
		break;
	case SEEK_CUR:
		if (offset == 0) {
			retval = file->f_pos;
			goto out;
		}
		if (__builtin_add_overflow(offset, file->f_pos, &offset)) {
			retval = -EINVAL;
			goto out;
		}
		break;
	case SEEK_DATA:
	case SEEK_HOLE:
		if (offset >= inode->i_size) {
			retval = -ENXIO;
			goto out;
		}
		if (whence == SEEK_HOLE)
			offset = inode->i_size;
		break;
	}
	retval = -EINVAL;
	if (offset >= 0 || (file->f_mode & FM_UNSIGNED_OFFSET)) {
		if (offset != file->f_pos) {
			file->f_pos = offset;
			file->f_version = 0;
		}
		retval = offset;
	}
out:
	inode_unlock(inode);
	return retval;
}

loff_t vfs_llseek(struct file *file, loff_t offset, int whence)
{
	loff_t (*fn)(struct file *, loff_t, int) = no_llseek;

	if ((file->f_mode & FM_SEEK) && file->f_op->llseek)
		fn = file->f_op->llseek;
	return fn(file, offset, whence);
}

SYSCALL_DEFINE3(lseek, unsigned int, fd, long, offset, unsigned int, whence)
{
	long retval;
	struct fd f = fdget_pos(fd);

	if (!f.file)
		return -EBADF;
	retval = -EINVAL;
	if (whence <= SEEK_MAX) {
		loff_t res = vfs_llseek(f.file, offset, (int)whence);
		retval = (long)res;
		if (res != (loff_t)retval)
			retval = -EOVERFLOW;
	}
	fdput_pos(f);
	return retval;
}

SYSCALL_DEFINE5(llseek, unsigned int, fd, unsigned long, offset_high, unsigned long, offset_low,
		loff_t __user *, result, unsigned int, whence)
{
	int retval;
	struct fd f = fdget_pos(fd);
	loff_t offset;

	if (!f.file)
		return -EBADF;
	retval = -EINVAL;
	if (whence > SEEK_MAX)
		goto out_putf;
	offset = vfs_llseek(f.file, (loff_t)(((u64)offset_high << 32) | offset_low), (int)whence);
	retval = (int)offset;
	if (offset >= 0) {
		retval = -EFAULT;
		if (!copy_to_user(result, &offset, sizeof(offset)))
			retval = 0;
	}
out_putf:
	fdput_pos(f);
	return retval;
}

// What the inline lookup leaves (a shared table or position, a bad descriptor) comes here, out of
// line: read and write themselves then carry no handle to put.
static noinline ssize_t read_locked_fd(unsigned int fd, char __user *buf, size_t count)
{
	struct fd f = __to_fd(__fdget_pos(fd));
	ssize_t ret = -EBADF;

	if (f.file) {
		loff_t pos = f.file->f_pos;
		ret = do_vfs_read_checked(f.file, buf, count, &pos);
		if (ret >= 0)
			f.file->f_pos = pos;
		fdput_pos(f);
	}
	return ret;
}

static noinline ssize_t write_locked_fd(unsigned int fd, const char __user *buf, size_t count)
{
	struct fd f = __to_fd(__fdget_pos(fd));
	ssize_t ret = -EBADF;

	if (f.file) {
		loff_t pos = f.file->f_pos;
		ret = do_vfs_write_checked(f.file, buf, count, &pos);
		if (ret >= 0)
			f.file->f_pos = pos;
		fdput_pos(f);
	}
	return ret;
}

// What the common call passes without doubt: both mode bits, a user range, a count within the
// transfer limit (so neither a negative int nor one to cut), a position that cannot wrap with it
// (below 2^63 - 2^32: the count is below 2^31), no locks on the inode (rw_plain_at). Anything else, errors
// included, goes the full way, which decides it exactly as before (and cuts a longer count);
// keeping those branches out of read and write themselves leaves their registers to the values
// the common call needs. A file in a descriptor table always has its inode: the open gave it the
// inode of its path, and only the last put, which the table's reference holds off, clears it.
// The descriptor's lookup tests no mode: those that take the full way as well (a path-only file,
// a position to lock) are tested here with the two the call needs, in one mask and compare.
// The position test, in_place: its high word alone decides, compared in place. A pipe's read
// takes that form: the whole position loaded for the test was kept, a word in a register and a
// word on the stack, across the pipe's and the socket's transfers, which never read it. The
// general ways of read and write keep the load, whose registers they reuse for the position's
// copy: the compare in place cost write's a spill, and read's the buffer's address its register
// on every way, pipes' and sockets' included.
template <bool in_place>
static __always_inline bool rw_pos_plain(const struct file *file)
{
	bool above;

	if (!in_place)
		return (u64)file->f_pos < 0x7fffffff00000000ULL;
	asm("cmpl $0x7ffffffe, %1" : "=@cca"(above) : "m"(((const u32 *)&file->f_pos)[1]));
	return !above;
}

// The lock test is left to the caller: a socket's inode is sockfs's, a pseudo file system that
// cannot be mounted from user space and so never carries the mandatory-lock flag, and the full
// way's lock check is then never more than a test of the flag. Sockets skip it; every other file
// (a FIFO on a file system mounted with it among them) makes it.
static __always_inline bool rw_plain_ok(const struct file *file, const void __user *buf,
					size_t count, fmode_t need)
{
	return (file->f_mode & (need | FM_PATH | FM_ATOMIC_POS)) == need && rw_buf_ok(buf, count) &&
	       count <= RW_COUNT_LIMIT;
}

// The position's test and the lock test of every file but a socket. A socket's position is
// tested for 0 alone, which answers the other test too; one that is set goes the full way, to
// the socket's refusal or the position's, as the full way's checks have it.
template <bool pos_in_place>
static __always_inline bool rw_plain_at(const struct file *file)
{
	return rw_pos_plain<pos_in_place>(file) && !file_inode(file)->i_flctx;
}

// A positive count added to a 64-bit counter: the high word takes the carry alone, where the
// compiler formed a zero or sign word in a register for it.
static __always_inline void rw_count_add(u64 *counter, ssize_t ret)
{
	u32 *word = (u32 *)counter;

	asm("addl %2, %0\n\tadcl $0, %1" : "+m"(word[0]), "+m"(word[1]) : "r"((size_t)ret) : "cc");
}

// The accounting of a plain read or write that has been made. The task is read once: the
// compiler cannot tell the counters' stores from the per-CPU word and would read it again. The
// read's counters come before its event, which reads none of them, so that the task is not kept
// across the event's call, in a saved register and a stack slot; the write's frame has the
// register to spare, and taken first there its counters cost a move more.
static __always_inline void read_counted(struct file *file, ssize_t ret)
{
	struct task_struct *tsk = current;

	tsk->ioac.syscr++;
	if (ret > 0) {
		rw_count_add(&tsk->ioac.rchar, ret);
		rw_notify(file, FSN_ACCESS);
	}
}

static __always_inline void write_counted(struct file *file, ssize_t ret)
{
	struct task_struct *tsk = current;

	if (ret > 0) {
		rw_notify(file, FSN_MODIFY);
		rw_count_add(&tsk->ioac.wchar, ret);
	}
	tsk->ioac.syscw++;
}

SYSCALL_DEFINE3(read, unsigned int, fd, char __user *, buf, size_t, count)
{
	struct file *file = __fdget_unshared(fd, 0);
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	loff_t pos;
	ssize_t ret;

	if (unlikely(!file) || unlikely(!rw_plain_ok(file, buf, count, FM_READ | FM_CAN_READ)))
		return read_locked_fd(fd, buf, count);
	// A pipe's transfer takes no position: it is called without the copy of one in and out, and
	// without the fourth, stacked argument of the plain operation.
	if (file->f_op->read == pipe_read_user) {
		if (unlikely(!rw_plain_at<true>(file)))
			return read_locked_fd(fd, buf, count);
		ret = pipe_read_plain(file, buf, count);
		read_counted(file, ret);
		return ret;
	}
	// Nor a socket's, whose position stays where it is.
	if (file->f_op == &socket_file_ops) {
		if (unlikely(sock_file_pos_set(file)))
			return read_locked_fd(fd, buf, count);
		ret = sock_read_buf(file, buf, count);
		read_counted(file, ret);
		return ret;
	}
	// The inode's test first, as in write: the position loaded for its own test is then the
	// copy's at once.
	if (unlikely(file_inode(file)->i_flctx) || unlikely(!rw_pos_plain<false>(file)))
		return read_locked_fd(fd, buf, count);
	pos = file->f_pos;
	// The operation is read again (it does not change), as write's is: the pipe's test then
	// compares it where it lies, where its load into a register kept for this call cost every
	// pipe's and socket's read a move.
	read = READ_ONCE(file->f_op->read);
	if (likely(read))
		ret = read(file, buf, count, &pos);
	else if (file->f_op->read_iter)
		ret = sync_read_out(file, buf, count, &pos);
	else
		ret = -EINVAL;
	read_counted(file, ret);
	if (ret >= 0)
		file->f_pos = pos;
	return ret;
}

// A regular file's write goes the full way, which takes the freeze protection of its file system:
// nearly every one does anyway, its position being locked (FM_ATOMIC_POS); the others, pipes,
// sockets and devices, need none.
SYSCALL_DEFINE3(write, unsigned int, fd, const char __user *, buf, size_t, count)
{
	struct file *file = __fdget_unshared(fd, 0);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
	loff_t pos;
	ssize_t ret;

	if (unlikely(!file) || unlikely(!rw_plain_ok(file, buf, count, FM_WRITE | FM_CAN_WRITE)))
		return write_locked_fd(fd, buf, count);
	write = file->f_op->write;
	// Neither a pipe's inode (a FIFO's or pipefs's) nor a socket's is a regular file's.
	if (write == pipe_write_user) {
		if (unlikely(!rw_plain_at<false>(file)))
			return write_locked_fd(fd, buf, count);
		ret = pipe_write_plain(file, buf, count);
		write_counted(file, ret);
		return ret;
	}
	if (file->f_op == &socket_file_ops) {
		if (unlikely(sock_file_pos_set(file)))
			return write_locked_fd(fd, buf, count);
		ret = sock_write_buf(file, buf, count);
		write_counted(file, ret);
		return ret;
	}
	// The inode's tests first: the position loaded for its own test is then the copy's at once.
	if (unlikely(file_inode(file)->i_flctx) || unlikely(S_ISREG(file_inode(file)->i_mode)) ||
	    unlikely(!rw_pos_plain<false>(file)))
		return write_locked_fd(fd, buf, count);
	pos = file->f_pos;
	// The operation is read again (it does not change): kept from the pipe's test, it took a
	// stack slot that the pipe's and the socket's transfers filled for nothing.
	write = READ_ONCE(file->f_op->write);
	if (likely(write))
		ret = write(file, buf, count, &pos);
	else if (file->f_op->write_iter)
		ret = sync_write_out(file, buf, count, &pos);
	else
		ret = -EINVAL;
	write_counted(file, ret);
	if (ret >= 0)
		file->f_pos = pos;
	return ret;
}

SYSCALL_DEFINE5(pread64, unsigned int, fd, char __user *, buf, size_t, count, unsigned long, lo,
		unsigned long, hi)
{
	struct fd f;
	ssize_t ret = -EBADF;
	loff_t pos = (loff_t)(((u64)hi << 32) | lo);

	if (pos < 0)
		return -EINVAL;
	f = fdget(fd);
	if (f.file) {
		ret = -ESPIPE;
		if (f.file->f_mode & FM_PREAD)
			ret = vfs_read(f.file, buf, count, &pos);
		fdput(f);
	}
	return ret;
}

SYSCALL_DEFINE5(pwrite64, unsigned int, fd, const char __user *, buf, size_t, count,
		unsigned long, lo, unsigned long, hi)
{
	struct fd f;
	ssize_t ret = -EBADF;
	loff_t pos = (loff_t)(((u64)hi << 32) | lo);

	if (pos < 0)
		return -EINVAL;
	f = fdget(fd);
	if (f.file) {
		ret = -ESPIPE;
		if (f.file->f_mode & FM_PWRITE)
			ret = vfs_write(f.file, buf, count, &pos);
		fdput(f);
	}
	return ret;
}

// ---- vectored transfers ----

// Copies in and checks a user vector: at most UIO_MAXIOV segments, each length non-negative as
// a signed value, the total cut to RW_COUNT_LIMIT. Returns the total or an error; *ret_pointer
// is fast_pointer or a heap copy the caller frees.
ssize_t rw_copy_check_uvector(int type, const struct iovec __user *uvector, unsigned long nr_segs,
			      unsigned long fast_segs, struct iovec *fast_pointer,
			      struct iovec **ret_pointer)
{
	struct iovec *iov = fast_pointer;
	ssize_t ret = 0;

	*ret_pointer = iov;
	if (nr_segs == 0)
		return 0;
	if (nr_segs > UIO_MAXIOV)
		return -EINVAL;
	if (nr_segs > fast_segs) {
		iov = (struct iovec *)kmalloc_array(nr_segs, sizeof(struct iovec), GFP_KERNEL);
		if (!iov)
			return -ENOMEM;
		*ret_pointer = iov;
	}
	if (copy_from_user(iov, uvector, nr_segs * sizeof(*uvector)))
		return -EFAULT;
	for (unsigned long seg = 0; seg < nr_segs; seg++) {
		void __user *buf = iov[seg].iov_base;
		ssize_t len = (ssize_t)iov[seg].iov_len;

		if (len < 0)
			return -EINVAL;
		if (type >= 0 && unlikely(!access_ok(type == READ ? VERIFY_WRITE : VERIFY_READ, buf,
						     len)))
			return -EFAULT;
		if (len > RW_COUNT_LIMIT - ret) {
			len = RW_COUNT_LIMIT - ret;
			iov[seg].iov_len = (size_t)len;
		}
		ret += len;
	}
	return ret;
}

// Files with only plain read or write: one call per segment, stopping at an error or a short
// transfer. An error after some bytes moved is lost to the byte count.
static ssize_t do_loop_readv_writev(struct file *file, const struct iovec *iov,
				    unsigned long nr_segs, size_t total, loff_t *ppos, int type)
{
	ssize_t ret = 0;

	for (unsigned long seg = 0; seg < nr_segs && total; seg++) {
		size_t len = min(iov[seg].iov_len, total);
		ssize_t nr;

		if (type == READ)
			nr = file->f_op->read(file, (char __user *)iov[seg].iov_base, len, ppos);
		else
			nr = file->f_op->write(file, (const char __user *)iov[seg].iov_base, len, ppos);
		if (nr < 0) {
			if (!ret)
				ret = nr;
			break;
		}
		ret += nr;
		total -= (size_t)nr;
		if ((size_t)nr != len)
			break;
	}
	return ret;
}

static ssize_t do_readv_writev(int type, struct file *file, const struct iovec __user *uvector,
			       unsigned long nr_segs, loff_t *pos)
{
	struct iovec iovstack[UIO_FASTIOV];
	struct iovec *iov = iovstack;
	struct iov_iter iter;
	struct kiocb kiocb = { .ki_filp = file, .ki_pos = *pos, .ki_complete = nullptr,
			       .private_ = nullptr,
			       .ki_flags = ((type == WRITE && (file->f_flags & O_APPEND)) ? KIOCB_APPEND : 0) |
					   ((file->f_flags & O_DIRECT) ? KIOCB_DIRECT : 0) };
	ssize_t ret;

	ret = rw_copy_check_uvector(type, uvector, nr_segs, UIO_FASTIOV, iovstack, &iov);
	if (ret <= 0)
		goto out;
	ret = rw_verify_area(type, file, pos, (size_t)ret);
	if (ret < 0)
		goto out;
	iov_iter_init(&iter, type, iov, nr_segs, (size_t)ret);
	if (type == READ) {
		if (file->f_op->read_iter) {
			ret = file->f_op->read_iter(&kiocb, &iter);
			*pos = kiocb.ki_pos;
		} else if (file->f_op->read) {
			ret = do_loop_readv_writev(file, iov, nr_segs, (size_t)ret, pos, READ);
		} else {
			ret = -EINVAL;
		}
	} else {
		file_start_write(file);
		if (file->f_op->write_iter) {
			ret = file->f_op->write_iter(&kiocb, &iter);
			if (ret > 0)
				*pos = kiocb.ki_pos;
		} else if (file->f_op->write) {
			ret = do_loop_readv_writev(file, iov, nr_segs, (size_t)ret, pos, WRITE);
		} else {
			ret = -EINVAL;
		}
		file_end_write(file);
	}
	if (ret > 0)
		(type == READ) ? fsnotify_access(file) : fsnotify_modify(file);
out:
	if (iov != iovstack)
		kfree(iov);
	return ret;
}

ssize_t vfs_readv(struct file *file, const struct iovec __user *vec, unsigned long vlen,
		  loff_t *pos)
{
	if (!(file->f_mode & FM_READ))
		return -EBADF;
	if (!(file->f_mode & FM_CAN_READ))
		return -EINVAL;
	return do_readv_writev(READ, file, vec, vlen, pos);
}

ssize_t vfs_writev(struct file *file, const struct iovec __user *vec, unsigned long vlen,
		   loff_t *pos)
{
	if (!(file->f_mode & FM_WRITE))
		return -EBADF;
	if (!(file->f_mode & FM_CAN_WRITE))
		return -EINVAL;
	return do_readv_writev(WRITE, file, vec, vlen, pos);
}

SYSCALL_DEFINE3(readv, unsigned long, fd, const struct iovec __user *, vec, unsigned long, vlen)
{
	struct fd f = fdget_pos((unsigned)fd);
	ssize_t ret = -EBADF;

	if (f.file) {
		loff_t pos = f.file->f_pos;
		ret = vfs_readv(f.file, vec, vlen, &pos);
		if (ret >= 0)
			f.file->f_pos = pos;
		fdput_pos(f);
	}
	if (ret > 0)
		current->ioac.rchar += (u64)ret;
	current->ioac.syscr++;
	return ret;
}

SYSCALL_DEFINE3(writev, unsigned long, fd, const struct iovec __user *, vec, unsigned long, vlen)
{
	struct fd f = fdget_pos((unsigned)fd);
	ssize_t ret = -EBADF;

	if (f.file) {
		loff_t pos = f.file->f_pos;
		ret = vfs_writev(f.file, vec, vlen, &pos);
		if (ret >= 0)
			f.file->f_pos = pos;
		fdput_pos(f);
	}
	if (ret > 0)
		current->ioac.wchar += (u64)ret;
	current->ioac.syscw++;
	return ret;
}

// Positioned vector transfers: the position rules of pread64 and pwrite64.
static inline loff_t pos_from_hilo(unsigned long high, unsigned long low)
{
	return (loff_t)(((u64)high << 32) | low);
}

// Both calls refuse a negative position, and files that cannot be read or written at one.
static ssize_t positioned_vector(unsigned long fd, const struct iovec __user *vec,
				 unsigned long vlen, loff_t pos, bool write)
{
	struct fd f;
	ssize_t ret = -EBADF;

	if (pos < 0)
		return -EINVAL;
	f = fdget((unsigned)fd);
	if (f.file) {
		ret = -ESPIPE;
		if (f.file->f_mode & (write ? FM_PWRITE : FM_PREAD))
			ret = write ? vfs_writev(f.file, vec, vlen, &pos)
				    : vfs_readv(f.file, vec, vlen, &pos);
		fdput(f);
	}
	if (write) {
		if (ret > 0)
			current->ioac.wchar += (u64)ret;
		current->ioac.syscw++;
	} else {
		if (ret > 0)
			current->ioac.rchar += (u64)ret;
		current->ioac.syscr++;
	}
	return ret;
}

SYSCALL_DEFINE5(preadv, unsigned long, fd, const struct iovec __user *, vec, unsigned long, vlen,
		unsigned long, pos_l, unsigned long, pos_h)
{
	return positioned_vector(fd, vec, vlen, pos_from_hilo(pos_h, pos_l), false);
}

SYSCALL_DEFINE5(pwritev, unsigned long, fd, const struct iovec __user *, vec, unsigned long, vlen,
		unsigned long, pos_l, unsigned long, pos_h)
{
	return positioned_vector(fd, vec, vlen, pos_from_hilo(pos_h, pos_l), true);
}

// ---- in-kernel transfers ----

ssize_t vfs_iter_read(struct file *file, struct iov_iter *iter, loff_t *ppos)
{
	struct kiocb kiocb = { .ki_filp = file, .ki_pos = *ppos, .ki_complete = nullptr,
			       .private_ = nullptr, .ki_flags = 0 };
	ssize_t ret;

	if (!file->f_op->read_iter)
		return -EINVAL;
	iter->type |= READ;
	ret = file->f_op->read_iter(&kiocb, iter);
	if (ret > 0)
		*ppos = kiocb.ki_pos;
	return ret;
}

ssize_t vfs_iter_write(struct file *file, struct iov_iter *iter, loff_t *ppos)
{
	struct kiocb kiocb = { .ki_filp = file, .ki_pos = *ppos, .ki_complete = nullptr,
			       .private_ = nullptr,
			       .ki_flags = (file->f_flags & O_APPEND) ? KIOCB_APPEND : 0 };
	ssize_t ret;

	if (!file->f_op->write_iter)
		return -EINVAL;
	iter->type |= WRITE;
	ret = file->f_op->write_iter(&kiocb, iter);
	if (ret > 0)
		*ppos = kiocb.ki_pos;
	return ret;
}

// A write from kernel memory: no range check against the user limit, no freeze protection.
ssize_t __kernel_write(struct file *file, const char *buf, size_t count, loff_t *pos)
{
	mm_segment_t old_fs;
	ssize_t ret;

	if (!(file->f_mode & FM_CAN_WRITE))
		return -EINVAL;
	old_fs = get_fs();
	set_fs(get_ds());
	if (count > RW_COUNT_LIMIT)
		count = RW_COUNT_LIMIT;
	ret = __vfs_write(file, (const char __user *)buf, count, pos);
	set_fs(old_fs);
	if (ret > 0)
		fsnotify_modify(file);
	return ret;
}

// ---- sendfile ----

static ssize_t do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max)
{
	struct fd in, out;
	struct inode *in_inode, *out_inode;
	loff_t pos, out_pos, end;
	ssize_t retval;
	int fl;

	retval = -EBADF;
	in = fdget((unsigned)in_fd);
	if (!in.file)
		goto out;
	if (!(in.file->f_mode & FM_READ))
		goto fput_in;
	retval = -ESPIPE;
	if (!ppos) {
		pos = in.file->f_pos;
	} else {
		pos = *ppos;
		if (!(in.file->f_mode & FM_PREAD))
			goto fput_in;
	}
	retval = rw_verify_area(READ, in.file, &pos, count);
	if (retval < 0)
		goto fput_in;
	count = (size_t)retval;

	retval = -EBADF;
	out = fdget((unsigned)out_fd);
	if (!out.file)
		goto fput_in;
	if (!(out.file->f_mode & FM_WRITE))
		goto fput_out;
	retval = -EINVAL;
	in_inode = file_inode(in.file);
	out_inode = file_inode(out.file);
	out_pos = out.file->f_pos;
	retval = rw_verify_area(WRITE, out.file, &out_pos, count);
	if (retval < 0)
		goto fput_out;
	count = (size_t)retval;

	if (!max)
		max = min(in_inode->i_sb->s_maxbytes, out_inode->i_sb->s_maxbytes);
	if (__builtin_add_overflow(pos, (loff_t)count, &end) || end > max) {
		retval = -EOVERFLOW;
		if (pos >= max)
			goto fput_out;
		count = (size_t)(max - pos);
	}

	fl = 0;
	if (S_ISREG(out_inode->i_mode))
		file_start_write(out.file);
	retval = do_splice_direct(in.file, &pos, out.file, &out_pos, count, fl);
	if (S_ISREG(out_inode->i_mode))
		file_end_write(out.file);
	if (retval > 0) {
		current->ioac.rchar += (u64)retval;
		current->ioac.wchar += (u64)retval;
		fsnotify_access(in.file);
		fsnotify_modify(out.file);
		out.file->f_pos = out_pos;
		if (ppos)
			*ppos = pos;
		else
			in.file->f_pos = pos;
	}
	current->ioac.syscr++;
	current->ioac.syscw++;
	if (pos > max)
		retval = -EOVERFLOW;
fput_out:
	fdput(out);
fput_in:
	fdput(in);
out:
	return retval;
}

SYSCALL_DEFINE4(sendfile, int, out_fd, int, in_fd, long __user *, offset, size_t, count)
{
	loff_t pos;
	long off;
	ssize_t ret;

	if (offset) {
		if (unlikely(get_user(off, offset)))
			return -EFAULT;
		pos = off;
		ret = do_sendfile(out_fd, in_fd, &pos, count, MAX_NON_LFS);
		if (unlikely(put_user((long)pos, offset)))
			return -EFAULT;
		return ret;
	}
	return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}

SYSCALL_DEFINE4(sendfile64, int, out_fd, int, in_fd, loff_t __user *, offset, size_t, count)
{
	loff_t pos;
	ssize_t ret;

	if (offset) {
		if (unlikely(copy_from_user(&pos, offset, sizeof(loff_t))))
			return -EFAULT;
		ret = do_sendfile(out_fd, in_fd, &pos, count, 0);
		if (unlikely(put_user(pos, offset)))
			return -EFAULT;
		return ret;
	}
	return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}
