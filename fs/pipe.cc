// Pipes and FIFOs. A pipe is a ring of page-sized buffers: writers append, topping up the last
// page when the data fits so that small writes do not each cost a page, and readers consume from
// the front. Anonymous pipes live on an internal pseudo file system; a FIFO is a special inode of
// any file system whose pipe is made at its first open.
//
// The pipe's mutex guards the ring and the counters; sleepers drop it in pipe_wait. Wake-ups owed
// for data moved are paid once per call, after the mutex is released, except the one owed before
// a sleep, which must reach the partner first or both would wait.
#include <norvo/pipe_fs_i.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/fdtable.h>
#include <norvo/dcache.h>
#include <norvo/mount.h>
#include <norvo/poll.h>
#include <norvo/uio.h>
#include <norvo/slab.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/highmem.h>
#include <norvo/pagemap.h>
#include <norvo/sched.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/uaccess.h>
#include <norvo/fcntl.h>
#include <norvo/log2.h>
#include <norvo/sysctl.h>
#include <norvo/timekeeping.h>
#include <norvo/syscalls.h>
#include <norvo/signal_types.h>
#include <norvo/sched/signal.h>
#include <norvo/init.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/printk.h>
#include <norvo/audit.h>
#include "internal.h"

#define PIPE_FS_MAGIC 0x50495045
#define FIONREAD 0x541B

// The capacity unprivileged callers may set, and its floor.
unsigned int pipe_max_size = 1048576;
unsigned int pipe_min_size = PAGE_SIZE;

static struct vfsmount *pipe_mnt;

static void pipe_lock_nested(struct pipe_inode_info *pipe)
{
	// The splice engine's private pipe has no files and no other users.
	if (pipe->files)
		mutex_lock(&pipe->mutex);
}

void pipe_lock(struct pipe_inode_info *pipe)
{
	pipe_lock_nested(pipe);
}

void pipe_unlock(struct pipe_inode_info *pipe)
{
	if (pipe->files)
		mutex_unlock(&pipe->mutex);
}

// Two pipes are always locked in address order, so that two splices between the same pair in
// opposite directions cannot deadlock.
void pipe_double_lock(struct pipe_inode_info *pipe1, struct pipe_inode_info *pipe2)
{
	BUG_ON(pipe1 == pipe2);
	if (pipe1 < pipe2) {
		pipe_lock_nested(pipe1);
		pipe_lock_nested(pipe2);
	} else {
		pipe_lock_nested(pipe2);
		pipe_lock_nested(pipe1);
	}
}

// A pipe read or written through a file has at least that file counted in files: its transfers
// take the mutex without the test for the splice engine's private pipe.
static __always_inline void pipe_file_lock(struct pipe_inode_info *pipe)
{
	mutex_lock(&pipe->mutex);
}

static __always_inline void pipe_file_unlock(struct pipe_inode_info *pipe)
{
	mutex_unlock(&pipe->mutex);
}

// Sleeps until woken, the pipe's lock dropped meanwhile; through_file: the lock is the mutex
// without the test. A transfer through a file sleeps at nearly every switch of a pipe pair: its
// queueing and dequeueing are made in line there.
template <bool through_file>
static __always_inline void __pipe_wait(struct pipe_inode_info *pipe)
{
	DEFINE_WAIT(wait);

	if constexpr (through_file)
		prepare_to_wait_inline(&pipe->wait, &wait, TASK_INTERRUPTIBLE);
	else
		prepare_to_wait(&pipe->wait, &wait, TASK_INTERRUPTIBLE);
	if constexpr (through_file)
		pipe_file_unlock(pipe);
	else
		pipe_unlock(pipe);
	schedule();
	if constexpr (through_file)
		finish_wait_inline(&pipe->wait, &wait);
	else
		finish_wait(&pipe->wait, &wait);
	if constexpr (through_file)
		pipe_file_lock(pipe);
	else
		pipe_lock(pipe);
}

void pipe_wait(struct pipe_inode_info *pipe)
{
	__pipe_wait<false>(pipe);
}

// A writer's sleep on a full ring, and a reader's through the cursor (read(2)'s is in line). Its one
// address-taken local is the wait entry the queue links: no buffer to guard.
static __no_stack_protector void pipe_file_wait(struct pipe_inode_info *pipe)
{
	__pipe_wait<true>(pipe);
}

// ---- buffer operations --------------------------------------------------------------------------

int generic_pipe_buf_confirm(struct pipe_inode_info *, struct pipe_buffer *)
{
	return 0;
}

void generic_pipe_buf_get(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	get_page(buf->page);
}

void generic_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	put_page(buf->page);
}

// The page may be taken over only when the buffer holds its only reference.
int generic_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	struct page *page = buf->page;

	if (page_count(page) == 1) {
		lock_page(page);
		return 0;
	}
	return 1;
}

// A consumed page becomes the pipe's spare when nobody else holds it: the next write then needs
// no allocation.
static void anon_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	struct page *page = buf->page;

	if (page_count(page) == 1 && !pipe->tmp_page)
		pipe->tmp_page = page;
	else
		put_page(page);
}

static const struct pipe_buf_operations anon_pipe_buf_ops = {
	.can_merge = 1,
	.confirm = generic_pipe_buf_confirm,
	.release = anon_pipe_buf_release,
	.steal = generic_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

static const struct pipe_buf_operations packet_pipe_buf_ops = {
	.can_merge = 0,
	.confirm = generic_pipe_buf_confirm,
	.release = anon_pipe_buf_release,
	.steal = generic_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

// A low-memory page is copied through its direct address: it needs no mapping slot, and so no
// probing of the user buffer ahead of a copy that must not fault; this copy may fault and sleep.
static __always_inline size_t pipe_copy_to(struct page *page, size_t offset, size_t bytes,
					   struct iov_iter *i)
{
	if (!PageHighMem(page))
		return copy_to_iter((char *)lowmem_page_address(page) + offset, bytes, i);
	return copy_page_to_iter(page, offset, bytes, i);
}

static __always_inline size_t pipe_copy_from(struct page *page, size_t offset, size_t bytes,
					     struct iov_iter *i)
{
	if (!PageHighMem(page))
		return copy_from_iter((char *)lowmem_page_address(page) + offset, bytes, i);
	return copy_page_from_iter(page, offset, bytes, i);
}

static __always_inline size_t pipe_xfer_left(const struct iov_iter *i)
{
	return iov_iter_count(i);
}

// The one user buffer of read(2) and write(2), moved straight to and from the page: building a
// cursor for it in the system call and walking it here cost as much as the copy of a few bytes.
// The copies behave as the cursor's: a request beyond what is left is cut to it, a fault leaves
// the buffer behind what was moved, a short copy from the user clears the rest of the piece.
struct pipe_user_buf {
	char __user *base;
	size_t left;
};

static __always_inline size_t pipe_xfer_left(const struct pipe_user_buf *b)
{
	return b->left;
}

// A high-memory page goes through the cursor's copy, which maps it; the buffer is its one segment.
template <int dir>
static noinline size_t pipe_user_buf_highmem(struct page *page, size_t offset, size_t bytes,
					     struct pipe_user_buf *b)
{
	struct iovec iov = { .iov_base = b->base, .iov_len = b->left };
	struct iov_iter iter;

	iov_iter_init(&iter, dir, &iov, 1, b->left);
	return dir == READ ? copy_page_to_iter(page, offset, bytes, &iter)
			   : copy_page_from_iter(page, offset, bytes, &iter);
}

static __always_inline size_t pipe_copy_to(struct page *page, size_t offset, size_t bytes,
					   struct pipe_user_buf *b)
{
	size_t done;

	if (bytes > b->left)
		bytes = b->left;
	if (!PageHighMem(page))
		done = bytes - __copy_to_user_small(b->base,
						     (char *)lowmem_page_address(page) + offset, bytes);
	else
		done = pipe_user_buf_highmem<READ>(page, offset, bytes, b);
	b->base += done;
	b->left -= done;
	return done;
}

static __always_inline size_t pipe_copy_from(struct page *page, size_t offset, size_t bytes,
					     struct pipe_user_buf *b)
{
	size_t done;

	if (bytes > b->left)
		bytes = b->left;
	if (!PageHighMem(page))
		done = bytes - __copy_from_user_small((char *)lowmem_page_address(page) + offset,
						       b->base, bytes);
	else
		done = pipe_user_buf_highmem<WRITE>(page, offset, bytes, b);
	b->base += done;
	b->left -= done;
	return done;
}

// The pipe's own buffers need no confirmation and give their page back to the pipe: tested
// directly, the transfer makes no indirect call for either.
static __always_inline int pipe_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	if (buf->ops->confirm == generic_pipe_buf_confirm)
		return 0;
	return buf->ops->confirm(pipe, buf);
}

static __always_inline void pipe_buf_release(struct pipe_inode_info *pipe,
					     const struct pipe_buf_operations *ops,
					     struct pipe_buffer *buf)
{
	if (ops->release == anon_pipe_buf_release)
		anon_pipe_buf_release(pipe, buf);
	else
		ops->release(pipe, buf);
}

static bool is_packetized(struct file *file)
{
	return (file->f_flags & O_DIRECT) != 0;
}

// ---- reading and writing ------------------------------------------------------------------------

// Most transfers have nobody to wake: the queue's lock is taken only when somebody is queued.
// A reader or writer queues itself in pipe_wait while it still holds the mutex, after testing
// the ring under it; a poller queues itself and then issues a full barrier before it reads the
// ring (pipe_poll). The barrier in wq_has_sleeper pairs with that one, and with the one
// set_current_state makes after the queueing in pipe_wait: a waker that finds the queue empty has
// changed the ring before any sleeper could read it. Who asked for signals registered under the
// mutex too; kill_fasync's own test reads the same pointer.
static void wake_readers(struct pipe_inode_info *pipe)
{
	if (wq_has_sleeper(&pipe->wait))
		wake_up_interruptible_sync_poll(&pipe->wait, POLLIN | POLLRDNORM);
	if (READ_ONCE(pipe->fasync_readers))
		kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
}

static void wake_writers(struct pipe_inode_info *pipe)
{
	if (wq_has_sleeper(&pipe->wait))
		wake_up_interruptible_sync_poll(&pipe->wait, POLLOUT | POLLWRNORM);
	if (READ_ONCE(pipe->fasync_writers))
		kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
}

#define PIPE_TIMES_UNKNOWN 1U

// Whether the times were found equal to the clock's at the clock's present count. The count comes
// round again after 2^31 updates of the clock (99 days of ticks), when the seconds no longer match.
static __always_inline bool pipe_times_known(const struct pipe_clock_mark *mark)
{
	return READ_ONCE(tk_coarse.seq.sequence) == mark->seq &&
	       READ_ONCE(tk_coarse.now.tv_sec) == mark->sec;
}

// Compares the access time, or the modification and change times, with the clock as the file
// system keeps it, and marks the clock's count and seconds when they match. Under i_lock, so that
// pipe_times_forget, which runs after times of a caller's own are stored, either comes after this
// mark or lets this comparison see them.
static noinline bool pipe_times_check(struct file *filp, struct pipe_clock_mark *mark, bool modify)
{
	struct inode *inode = file_inode(filp);
	const struct timespec *a = modify ? &inode->i_mtime : &inode->i_atime;
	const struct timespec *b = modify ? &inode->i_ctime : nullptr;
	struct timespec now, fs_now;
	unsigned int seq;
	bool same;

	spin_lock(&inode->i_lock);
	do {
		seq = read_seqcount_begin(&tk_coarse.seq);
		now = tk_coarse.now;
	} while (read_seqcount_retry(&tk_coarse.seq, seq));
	fs_now = now;
	if (unlikely(inode->i_sb->s_time_gran != 1))
		fs_now = timespec_trunc(now, inode->i_sb->s_time_gran);
	same = timespec_equal(a, &fs_now) && (!b || timespec_equal(b, &fs_now));
	if (same) {
		// The seconds first: a reader that sees the new count sees them too.
		WRITE_ONCE(mark->sec, now.tv_sec);
		smp_wmb();
		WRITE_ONCE(mark->seq, seq);
	}
	spin_unlock(&inode->i_lock);
	return same;
}

// The file times move with the clock's tick: within one, a reader finds the access time current
// and a writer the modification and change times, and updating them would change nothing.
static __always_inline bool pipe_atime_current(struct pipe_inode_info *pipe, struct file *filp)
{
	return likely(pipe_times_known(&pipe->atime_mark)) ||
	       pipe_times_check(filp, &pipe->atime_mark, false);
}

static __always_inline bool pipe_times_current(struct pipe_inode_info *pipe, struct file *filp)
{
	return likely(pipe_times_known(&pipe->mctime_mark)) ||
	       pipe_times_check(filp, &pipe->mctime_mark, true);
}

// Times set to values of a caller's own (utimensat and kin) are no longer the clock's.
void pipe_times_forget(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	struct pipe_inode_info *pipe = (struct pipe_inode_info *)inode->i_pipe;

	if (pipe) {
		WRITE_ONCE(pipe->atime_mark.seq, PIPE_TIMES_UNKNOWN);
		WRITE_ONCE(pipe->mctime_mark.seq, PIPE_TIMES_UNKNOWN);
	}
	spin_unlock(&inode->i_lock);
}

template <typename Xfer>
static __always_inline ssize_t do_pipe_read(struct file *filp, Xfer *to)
{
	size_t total_len = pipe_xfer_left(to);
	struct pipe_inode_info *pipe = (struct pipe_inode_info *)filp->private_data;
	bool do_wakeup = false;
	ssize_t ret = 0;

	if (unlikely(total_len == 0))
		return 0;

	pipe_file_lock(pipe);
	for (;;) {
		int bufs = (int)pipe->nrbufs;

		if (bufs) {
			unsigned int curbuf = pipe->curbuf;
			struct pipe_buffer *buf = pipe->bufs + curbuf;
			size_t chars = buf->len;
			size_t written;
			int error;

			if (chars > total_len)
				chars = total_len;
			error = pipe_buf_confirm(pipe, buf);
			if (error) {
				if (!ret)
					ret = error;
				break;
			}
			written = pipe_copy_to(buf->page, buf->offset, chars, to);
			if (unlikely(written < chars)) {
				if (!ret)
					ret = -EFAULT;
				break;
			}
			ret += chars;
			buf->offset += chars;
			buf->len -= chars;
			// A packet is read as a unit: what the reader did not take is dropped.
			if (buf->flags & PBUF_PACKET) {
				total_len = chars;
				buf->len = 0;
			}
			if (!buf->len) {
				const struct pipe_buf_operations *ops = buf->ops;

				buf->ops = NULL;
				pipe_buf_release(pipe, ops, buf);
				curbuf = (curbuf + 1) & (pipe->buffers - 1);
				pipe->curbuf = curbuf;
				pipe->nrbufs = --bufs;
				do_wakeup = true;
			}
			total_len -= chars;
			if (!total_len)
				break;
		}
		if (bufs)
			continue;
		if (!pipe->writers)
			break;
		// A writer asleep in pipe_write may still complete this request: wait for it
		// even when something was read.
		if (!pipe->waiting_writers) {
			if (ret)
				break;
			if (filp->f_flags & O_NONBLOCK) {
				ret = -EAGAIN;
				break;
			}
		}
		if (signal_pending(current)) {
			if (!ret)
				ret = -ERESTARTSYS;
			break;
		}
		if (do_wakeup)
			wake_writers(pipe);
		// In line for read(2): nearly every switch of a pipe pair begins with a reader's sleep
		// here. The cursor's reads (readv, splice's) keep the call.
		if constexpr (__is_same(Xfer, struct pipe_user_buf))
			__pipe_wait<true>(pipe);
		else
			pipe_file_wait(pipe);
	}
	pipe_file_unlock(pipe);

	if (do_wakeup)
		wake_writers(pipe);
	if (ret > 0 && !pipe_atime_current(pipe, filp))
		file_accessed(filp);
	return ret;
}

template <typename Xfer>
static __always_inline ssize_t do_pipe_write(struct file *filp, Xfer *from)
{
	struct pipe_inode_info *pipe = (struct pipe_inode_info *)filp->private_data;
	size_t total_len = pipe_xfer_left(from);
	bool do_wakeup = false;
	ssize_t ret = 0;
	size_t chars;

	if (unlikely(total_len == 0))
		return 0;

	pipe_file_lock(pipe);
	if (!pipe->readers) {
		send_sig(SIGPIPE, current, 0);
		ret = -EPIPE;
		goto out;
	}

	// The remainder beyond whole pages tops up the last buffer when it fits there.
	chars = total_len & (PAGE_SIZE - 1);
	if (pipe->nrbufs && chars != 0) {
		int lastbuf = (pipe->curbuf + pipe->nrbufs - 1) & (pipe->buffers - 1);
		struct pipe_buffer *buf = pipe->bufs + lastbuf;
		size_t offset = buf->offset + buf->len;

		if (buf->ops->can_merge && offset + chars <= PAGE_SIZE) {
			ret = pipe_buf_confirm(pipe, buf);
			if (ret)
				goto out;
			ret = pipe_copy_from(buf->page, offset, chars, from);
			if (unlikely((size_t)ret < chars)) {
				ret = -EFAULT;
				goto out;
			}
			do_wakeup = true;
			buf->len += ret;
			if (!pipe_xfer_left(from))
				goto out;
		}
	}

	// The readers were counted above under the mutex, which their count changes under: only a
	// sleep, which drops it, makes the loop count them again.
	for (;;) {
		int bufs = (int)pipe->nrbufs;

		if (bufs < (int)pipe->buffers) {
			int newbuf = (pipe->curbuf + bufs) & (pipe->buffers - 1);
			struct pipe_buffer *buf = pipe->bufs + newbuf;
			struct page *page = pipe->tmp_page;
			size_t copied;

			if (!page) {
				page = alloc_page(GFP_HIGHUSER);
				if (unlikely(!page)) {
					ret = ret ? ret : -ENOMEM;
					break;
				}
				pipe->tmp_page = page;
			}
			do_wakeup = true;
			copied = pipe_copy_from(page, 0, PAGE_SIZE, from);
			if (unlikely(copied < PAGE_SIZE && pipe_xfer_left(from))) {
				if (!ret)
					ret = -EFAULT;
				break;
			}
			ret += copied;

			buf->page = page;
			buf->ops = &anon_pipe_buf_ops;
			buf->offset = 0;
			buf->len = (unsigned int)copied;
			buf->flags = 0;
			if (is_packetized(filp)) {
				buf->ops = &packet_pipe_buf_ops;
				buf->flags = PBUF_PACKET;
			}
			pipe->nrbufs = ++bufs;
			pipe->tmp_page = NULL;

			if (!pipe_xfer_left(from))
				break;
		}
		if (bufs < (int)pipe->buffers)
			continue;
		if (filp->f_flags & O_NONBLOCK) {
			if (!ret)
				ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			if (!ret)
				ret = -ERESTARTSYS;
			break;
		}
		if (do_wakeup) {
			wake_readers(pipe);
			do_wakeup = false;
		}
		pipe->waiting_writers++;
		pipe_file_wait(pipe);
		pipe->waiting_writers--;
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
	}
out:
	pipe_file_unlock(pipe);
	if (do_wakeup)
		wake_readers(pipe);
	if (ret > 0 && !pipe_times_current(pipe, filp) &&
	    sb_start_write_trylock(file_inode(filp)->i_sb)) {
		int err = file_update_time(filp);

		if (err)
			ret = err;
		sb_end_write(file_inode(filp)->i_sb);
	}
	return ret;
}

static ssize_t pipe_read(struct kiocb *iocb, struct iov_iter *to)
{
	return do_pipe_read(iocb->ki_filp, to);
}

static ssize_t pipe_write(struct kiocb *iocb, struct iov_iter *from)
{
	return do_pipe_write(iocb->ki_filp, from);
}

// A transfer of one user buffer: no position, and the same transfer as through the cursor.
// read(2) and write(2) call these directly; the plain operations below are the file layer's
// other callers'. The read's one address-taken local is the wait entry its sleep links (the
// buffer's record is held in registers): no buffer to guard.
__no_stack_protector ssize_t pipe_read_plain(struct file *filp, char __user *buf, size_t count)
{
	struct pipe_user_buf to = { .base = buf, .left = count };

	return do_pipe_read(filp, &to);
}

ssize_t pipe_write_plain(struct file *filp, const char __user *buf, size_t count)
{
	struct pipe_user_buf from = { .base = (char __user *)buf, .left = count };

	return do_pipe_write(filp, &from);
}

ssize_t pipe_read_user(struct file *filp, char __user *buf, size_t count, loff_t *)
{
	return pipe_read_plain(filp, buf, count);
}

ssize_t pipe_write_user(struct file *filp, const char __user *buf, size_t count, loff_t *)
{
	return pipe_write_plain(filp, buf, count);
}

static long pipe_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	struct pipe_inode_info *pipe = (struct pipe_inode_info *)filp->private_data;
	int count, buf, nrbufs;

	switch (cmd) {
	case FIONREAD:
		pipe_lock(pipe);
		count = 0;
		buf = (int)pipe->curbuf;
		nrbufs = (int)pipe->nrbufs;
		while (--nrbufs >= 0) {
			count += (int)pipe->bufs[buf].len;
			buf = (buf + 1) & (int)(pipe->buffers - 1);
		}
		pipe_unlock(pipe);
		return put_user(count, (int __user *)arg);
	default:
		return -ENOIOCTLCMD;
	}
}

static unsigned int pipe_poll(struct file *filp, poll_table *wait)
{
	struct pipe_inode_info *pipe = (struct pipe_inode_info *)filp->private_data;
	unsigned int mask = 0;
	int nrbufs;

	poll_wait(filp, &pipe->wait, wait);
	// The poller's entry is on the queue before the ring is read: pairs with the barrier in the
	// wakers' wq_has_sleeper, which may skip the wake-up when they find the queue empty.
	smp_mb();

	// Read without the mutex: poll reports a moment's state, and a change wakes the poller.
	nrbufs = (int)READ_ONCE(pipe->nrbufs);
	if (filp->f_mode & FM_READ) {
		mask = nrbufs > 0 ? POLLIN | POLLRDNORM : 0;
		// No hang-up before a first writer: a non-blocking FIFO reader records the writer
		// count it opened against.
		if (!pipe->writers && filp->f_version != pipe->w_counter)
			mask |= POLLHUP;
	}
	if (filp->f_mode & FM_WRITE) {
		mask |= nrbufs < (int)pipe->buffers ? POLLOUT | POLLWRNORM : 0;
		if (!pipe->readers)
			mask |= POLLERR;
	}
	return mask;
}

static void put_pipe_info(struct inode *inode, struct pipe_inode_info *pipe)
{
	bool kill = false;

	spin_lock(&inode->i_lock);
	if (!--pipe->files) {
		inode->i_pipe = NULL;
		kill = true;
	}
	spin_unlock(&inode->i_lock);
	if (kill)
		free_pipe_info(pipe);
}

static int pipe_release(struct inode *inode, struct file *file)
{
	struct pipe_inode_info *pipe = (struct pipe_inode_info *)file->private_data;

	pipe_lock(pipe);
	if (file->f_mode & FM_READ)
		pipe->readers--;
	if (file->f_mode & FM_WRITE)
		pipe->writers--;
	if (pipe->readers || pipe->writers) {
		wake_up_interruptible_sync_poll(&pipe->wait, POLLIN | POLLOUT | POLLRDNORM |
								     POLLWRNORM | POLLERR | POLLHUP);
		kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
		kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
	}
	pipe_unlock(pipe);
	put_pipe_info(inode, pipe);
	return 0;
}

static int pipe_fasync(int fd, struct file *filp, int on)
{
	struct pipe_inode_info *pipe = (struct pipe_inode_info *)filp->private_data;
	int retval = 0;

	pipe_lock(pipe);
	if (filp->f_mode & FM_READ)
		retval = fasync_helper(fd, filp, on, &pipe->fasync_readers);
	if ((filp->f_mode & FM_WRITE) && retval >= 0) {
		retval = fasync_helper(fd, filp, on, &pipe->fasync_writers);
		if (retval < 0 && (filp->f_mode & FM_READ))
			fasync_helper(-1, filp, 0, &pipe->fasync_readers);
	}
	pipe_unlock(pipe);
	return retval;
}

// ---- pipe records -------------------------------------------------------------------------------

struct pipe_inode_info *alloc_pipe_info(void)
{
	struct pipe_inode_info *pipe =
		(struct pipe_inode_info *)kzalloc(sizeof(struct pipe_inode_info), GFP_KERNEL);

	if (!pipe)
		return NULL;
	pipe->bufs = (struct pipe_buffer *)kcalloc(PIPE_DEF_BUFFERS, sizeof(struct pipe_buffer),
						     GFP_KERNEL);
	if (!pipe->bufs) {
		kfree(pipe);
		return NULL;
	}
	init_waitqueue_head(&pipe->wait);
	pipe->r_counter = pipe->w_counter = 1;
	pipe->buffers = PIPE_DEF_BUFFERS;
	pipe->atime_mark.seq = pipe->mctime_mark.seq = PIPE_TIMES_UNKNOWN;
	mutex_init(&pipe->mutex);
	return pipe;
}

void free_pipe_info(struct pipe_inode_info *pipe)
{
	for (unsigned int i = 0; i < pipe->buffers; i++) {
		struct pipe_buffer *buf = pipe->bufs + i;

		if (buf->ops)
			buf->ops->release(pipe, buf);
	}
	if (pipe->tmp_page)
		__free_page(pipe->tmp_page);
	kfree(pipe->bufs);
	kfree(pipe);
}

// ---- the pipe file system -----------------------------------------------------------------------

static char *pipefs_dname(struct dentry *dentry, char *buffer, int buflen)
{
	return dynamic_dname(dentry, buffer, buflen, "pipe:[%lu]", dentry->d_inode->i_ino);
}

static const struct dentry_operations pipefs_dentry_operations = {
	.d_dname = pipefs_dname,
};

static void pipefs_destroy_inode(struct inode *inode)
{
	free_inode_nonrcu(inode);
}

static const struct super_operations pipefs_ops = {
	.destroy_inode = pipefs_destroy_inode,
	.statfs = simple_statfs,
};

static struct inode *get_pipe_inode(void)
{
	struct inode *inode = new_inode_pseudo(pipe_mnt->mnt_sb);
	struct pipe_inode_info *pipe;

	if (!inode)
		return NULL;
	inode->i_ino = get_next_ino();
	pipe = alloc_pipe_info();
	if (!pipe) {
		iput(inode);
		return NULL;
	}
	inode->i_pipe = pipe;
	pipe->files = 2;
	pipe->readers = pipe->writers = 1;
	inode->i_fop = &pipefifo_fops;

	// Dirty from the start in every sense, so that it is never queued for write-back: there is
	// nowhere to write it.
	inode->i_state = I_DIRTY;
	inode->i_mode = S_IFIFO | S_IRUSR | S_IWUSR;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
	return inode;
}

int create_pipe_files(struct file **res, int flags)
{
	struct inode *inode = get_pipe_inode();
	static const struct qstr empty = QSTR_INIT("", 0);
	struct path path;
	struct file *f;
	int err;

	if (!inode)
		return -ENFILE;

	err = -ENOMEM;
	path.dentry = d_alloc_pseudo(pipe_mnt->mnt_sb, &empty);
	if (!path.dentry)
		goto err_inode;
	path.mnt = mntget(pipe_mnt);
	d_instantiate(path.dentry, inode);

	f = alloc_file(&path, FM_WRITE, &pipefifo_fops);
	if (IS_ERR(f)) {
		err = -ENFILE;
		goto err_dentry;
	}
	f->f_flags = O_WRONLY | (flags & (O_NONBLOCK | O_DIRECT));
	f->private_data = inode->i_pipe;

	res[0] = alloc_file(&path, FM_READ, &pipefifo_fops);
	if (IS_ERR(res[0])) {
		// Neither file was opened: the pipe and the path go back by hand.
		put_filp(f);
		err = -ENFILE;
		goto err_dentry;
	}
	path_get(&path);
	res[0]->private_data = inode->i_pipe;
	res[0]->f_flags = O_RDONLY | (flags & O_NONBLOCK);
	res[1] = f;
	return 0;

err_dentry:
	free_pipe_info((struct pipe_inode_info *)inode->i_pipe);
	inode->i_pipe = NULL;
	path_put(&path);
	return err;

err_inode:
	free_pipe_info((struct pipe_inode_info *)inode->i_pipe);
	inode->i_pipe = NULL;
	iput(inode);
	return err;
}

static int __do_pipe_flags(int *fd, struct file **files, int flags)
{
	int error;
	int fdw, fdr;

	if (flags & ~(O_CLOEXEC | O_NONBLOCK | O_DIRECT))
		return -EINVAL;
	error = create_pipe_files(files, flags);
	if (error)
		return error;
	error = get_unused_fd_flags(flags);
	if (error < 0)
		goto err_read_pipe;
	fdr = error;
	error = get_unused_fd_flags(flags);
	if (error < 0)
		goto err_fdr;
	fdw = error;
	fd[0] = fdr;
	fd[1] = fdw;
	return 0;

err_fdr:
	put_unused_fd(fdr);
err_read_pipe:
	fput(files[0]);
	fput(files[1]);
	return error;
}

int do_pipe_flags(int *fd, int flags)
{
	struct file *files[2];
	int error = __do_pipe_flags(fd, files, flags);

	if (!error) {
		fd_install(fd[0], files[0]);
		fd_install(fd[1], files[1]);
	}
	return error;
}

// The descriptors are installed only once the caller's array has them: a fault leaves the
// table as it was.
SYSCALL_DEFINE2(pipe2, int __user *, fildes, int, flags)
{
	struct file *files[2];
	int fd[2];
	int error = __do_pipe_flags(fd, files, flags);

	if (!error) {
		if (unlikely(copy_to_user(fildes, fd, sizeof(fd)))) {
			fput(files[0]);
			fput(files[1]);
			put_unused_fd(fd[0]);
			put_unused_fd(fd[1]);
			error = -EFAULT;
		} else {
			audit_fd_pair(fd[0], fd[1]);
			fd_install(fd[0], files[0]);
			fd_install(fd[1], files[1]);
		}
	}
	return error;
}

SYSCALL_DEFINE1(pipe, int __user *, fildes)
{
	return sys_pipe2(fildes, 0);
}

// ---- FIFOs --------------------------------------------------------------------------------------

static int wait_for_partner(struct pipe_inode_info *pipe, unsigned int *cnt)
{
	unsigned int cur = *cnt;

	while (cur == *cnt) {
		pipe_wait(pipe);
		if (signal_pending(current))
			break;
	}
	return cur == *cnt ? -ERESTARTSYS : 0;
}

static void wake_up_partner(struct pipe_inode_info *pipe)
{
	wake_up_interruptible(&pipe->wait);
}

static int fifo_open(struct inode *inode, struct file *filp)
{
	struct pipe_inode_info *pipe;
	bool is_pipe = inode->i_sb->s_magic == PIPE_FS_MAGIC;
	int ret;

	filp->f_version = 0;

	spin_lock(&inode->i_lock);
	if (inode->i_pipe) {
		pipe = (struct pipe_inode_info *)inode->i_pipe;
		pipe->files++;
		spin_unlock(&inode->i_lock);
	} else {
		spin_unlock(&inode->i_lock);
		pipe = alloc_pipe_info();
		if (!pipe)
			return -ENOMEM;
		pipe->files = 1;
		spin_lock(&inode->i_lock);
		if (unlikely(inode->i_pipe)) {
			((struct pipe_inode_info *)inode->i_pipe)->files++;
			spin_unlock(&inode->i_lock);
			free_pipe_info(pipe);
			pipe = (struct pipe_inode_info *)inode->i_pipe;
		} else {
			inode->i_pipe = pipe;
			spin_unlock(&inode->i_lock);
		}
	}
	filp->private_data = pipe;

	mutex_lock(&pipe->mutex);
	// No seeking and no positioned I/O on a pipe. The other bits stay: FM_WRITER is what
	// the last close gives back (the mount's and the inode's write access).
	filp->f_mode &= ~(FM_SEEK | FM_PREAD | FM_PWRITE);

	switch (filp->f_mode & (FM_READ | FM_WRITE)) {
	case FM_READ:
		pipe->r_counter++;
		if (pipe->readers++ == 0)
			wake_up_partner(pipe);
		if (!is_pipe && !pipe->writers) {
			if (filp->f_flags & O_NONBLOCK) {
				// No hang-up is reported before a first writer has opened.
				filp->f_version = pipe->w_counter;
			} else {
				if (wait_for_partner(pipe, &pipe->w_counter))
					goto err_rd;
			}
		}
		break;
	case FM_WRITE:
		ret = -ENXIO;
		if (!is_pipe && (filp->f_flags & O_NONBLOCK) && !pipe->readers)
			goto err;
		pipe->w_counter++;
		if (!pipe->writers++)
			wake_up_partner(pipe);
		if (!is_pipe && !pipe->readers) {
			if (wait_for_partner(pipe, &pipe->r_counter))
				goto err_wr;
		}
		break;
	case FM_READ | FM_WRITE:
		// Read and write at once never waits: the opener is its own partner.
		pipe->readers++;
		pipe->writers++;
		pipe->r_counter++;
		pipe->w_counter++;
		if (pipe->readers == 1 || pipe->writers == 1)
			wake_up_partner(pipe);
		break;
	default:
		ret = -EINVAL;
		goto err;
	}
	mutex_unlock(&pipe->mutex);
	return 0;

err_rd:
	if (!--pipe->readers)
		wake_up_interruptible(&pipe->wait);
	ret = -ERESTARTSYS;
	goto err;
err_wr:
	if (!--pipe->writers)
		wake_up_interruptible(&pipe->wait);
	ret = -ERESTARTSYS;
	goto err;
err:
	mutex_unlock(&pipe->mutex);
	put_pipe_info(inode, pipe);
	return ret;
}

const struct file_operations pipefifo_fops = {
	.llseek = no_llseek,
	.read = pipe_read_user,
	.write = pipe_write_user,
	.read_iter = pipe_read,
	.write_iter = pipe_write,
	.poll = pipe_poll,
	.unlocked_ioctl = pipe_ioctl,
	.open = fifo_open,
	.release = pipe_release,
	.fasync = pipe_fasync,
};

struct pipe_inode_info *get_pipe_info(struct file *file)
{
	return file->f_op == &pipefifo_fops ? (struct pipe_inode_info *)file->private_data : NULL;
}

// ---- capacity -----------------------------------------------------------------------------------

// Pages for a byte count, as a power of two; 0 when the byte size would not fit in 32 bits.
static unsigned int round_pipe_size(unsigned int size)
{
	unsigned int nr_pages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;

	if (!nr_pages)
		nr_pages = 1;
	if (nr_pages > (1u << 31))
		return 0;
	return roundup_pow_of_two(nr_pages);
}

static long pipe_set_size(struct pipe_inode_info *pipe, unsigned int nr_pages)
{
	struct pipe_buffer *bufs;

	if (nr_pages < pipe->nrbufs)
		return -EBUSY;
	bufs = (struct pipe_buffer *)kcalloc(nr_pages, sizeof(*bufs), GFP_KERNEL | __GFP_NOWARN);
	if (unlikely(!bufs))
		return -ENOMEM;
	// The occupied buffers go to the front of the new ring, in at most two pieces when they
	// wrap in the old one.
	if (pipe->nrbufs) {
		unsigned int head = pipe->buffers - pipe->curbuf;
		unsigned int tail = pipe->nrbufs;

		if (head > pipe->nrbufs)
			head = pipe->nrbufs;
		tail -= head;
		memcpy(bufs, pipe->bufs + pipe->curbuf, head * sizeof(struct pipe_buffer));
		if (tail)
			memcpy(bufs + head, pipe->bufs, tail * sizeof(struct pipe_buffer));
	}
	pipe->curbuf = 0;
	kfree(pipe->bufs);
	pipe->bufs = bufs;
	pipe->buffers = nr_pages;
	return (long)nr_pages * PAGE_SIZE;
}

long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct pipe_inode_info *pipe = get_pipe_info(file);
	long ret;

	if (!pipe)
		return -EBADF;
	pipe_lock(pipe);
	switch (cmd) {
	case F_SETPIPE_SZ: {
		unsigned int nr_pages = round_pipe_size((unsigned int)arg);
		// A page count of 2^20 or more wraps the byte size to 0.
		unsigned int size = nr_pages << PAGE_SHIFT;

		ret = -EINVAL;
		if (!nr_pages || !size)
			goto out;
		// The capability is asked first, even when the size needs none.
		if (!capable(CAP_SYS_RESOURCE) && size > pipe_max_size) {
			ret = -EPERM;
			goto out;
		}
		ret = pipe_set_size(pipe, nr_pages);
		break;
	}
	case F_GETPIPE_SZ:
		ret = (long)pipe->buffers * PAGE_SIZE;
		break;
	default:
		ret = -EINVAL;
		break;
	}
out:
	pipe_unlock(pipe);
	return ret;
}

// Writes store the limit rounded up to a power-of-two number of pages.
int pipe_proc_fn(struct ctl_table *table, int write, void __user *buf, size_t *lenp,
		 loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buf, lenp, ppos);

	if (ret < 0 || !write)
		return ret;
	pipe_max_size = round_pipe_size(pipe_max_size) << PAGE_SHIFT;
	return ret;
}

// ---- start-up -----------------------------------------------------------------------------------

static struct dentry *pipefs_mount(struct file_system_type *fs_type, int, const char *, void *)
{
	return mount_pseudo(fs_type, "pipe:", &pipefs_ops, &pipefs_dentry_operations,
			    PIPE_FS_MAGIC);
}

static struct file_system_type pipe_fs_type = {
	.name = "pipefs",
	.mount = pipefs_mount,
	.kill_sb = kill_anon_super,
};

static int __init init_pipe_fs(void)
{
	int err = register_filesystem(&pipe_fs_type);

	if (!err) {
		pipe_mnt = kern_mount(&pipe_fs_type);
		if (IS_ERR(pipe_mnt)) {
			err = (int)PTR_ERR(pipe_mnt);
			unregister_filesystem(&pipe_fs_type);
		}
	}
	return err;
}
fs_initcall(init_pipe_fs);
