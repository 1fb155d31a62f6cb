// Event counters. Every change of a counter happens under its wait queue's lock with interrupts
// off, so eventfd_signal may run in interrupt handlers; poll reads the counter without the lock.
#include <norvo/eventfd.h>
#include <norvo/anon_inodes.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/fdtable.h>
#include <norvo/kref.h>
#include <norvo/poll.h>
#include <norvo/sched.h>
#include <norvo/seq_file.h>
#include <norvo/slab.h>
#include <norvo/syscalls.h>
#include <norvo/uaccess.h>
#include <norvo/err.h>
#include <norvo/errno.h>

// Keeps a 64-bit counter behind a file descriptor: writes and eventfd_signal add to it, reads take
// from it, and poll shows which of the two could go ahead. Readers and writers sleep on one wait
// queue, whose lock also guards the count, so a change and its wake-up form one step. The context
// is reference counted: the open file owns one reference through private_data, and kernel users
// take their own with the lookup functions and give it back with eventfd_ctx_put, so the context
// can outlive the descriptor.
struct eventfd_ctx {
	struct kref kref;
	wait_queue_head_t wqh;
	// Writes keep it at most ULLONG_MAX - 1; kernel signalling may reach ULLONG_MAX, which
	// poll reports as an error.
	u64 count;
	unsigned int flags;
};

// Adds without sleeping or failing: n is cut to the room left, and the amount really added is
// returned. With count at ULLONG_MAX - 3 and n = 5, 3 is added and returned.
u64 eventfd_signal(struct eventfd_ctx *ctx, u64 n)
{
	unsigned long flags;

	spin_lock_irqsave(&ctx->wqh.lock, flags);
	if (ULLONG_MAX - ctx->count < n)
		n = ULLONG_MAX - ctx->count;
	ctx->count += n;
	// The queue lock is already held, so the wake-up must be the locked variant; the ordinary one
	// would take the same lock again and deadlock.
	if (waitqueue_active(&ctx->wqh))
		__wake_up_locked_key(&ctx->wqh, TASK_NORMAL, (void *)POLLIN);
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	return n;
}

static void eventfd_free(struct kref *kref)
{
	kfree(container_of(kref, struct eventfd_ctx, kref));
}

struct eventfd_ctx *eventfd_ctx_get(struct eventfd_ctx *ctx)
{
	kref_get(&ctx->kref);
	return ctx;
}

void eventfd_ctx_put(struct eventfd_ctx *ctx)
{
	kref_put(&ctx->kref, eventfd_free);
}

static int eventfd_release(struct inode *, struct file *file)
{
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;

	wake_up_poll(&ctx->wqh, POLLHUP);
	eventfd_ctx_put(ctx);
	return 0;
}

static unsigned int eventfd_poll(struct file *file, poll_table *wait)
{
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
	unsigned int events = 0;
	u64 count;

	// Queued before the count is read, so that a change after the read still finds this waiter to
	// wake.
	poll_wait(file, &ctx->wqh, wait);
	count = READ_ONCE(ctx->count);
	if (count > 0)
		events |= POLLIN;
	if (count == ULLONG_MAX)
		events |= POLLERR;
	// Writable means that at least 1 more fits: at ULLONG_MAX - 2 a write of 1 is accepted, at
	// ULLONG_MAX - 1 it is not.
	if (ULLONG_MAX - 1 > count)
		events |= POLLOUT;
	return events;
}

// The caller holds the queue lock and has made sure the count is above 0: semaphore mode subtracts
// 1 without testing, and from 0 that would wrap.
static void eventfd_ctx_do_read(struct eventfd_ctx *ctx, u64 *cnt)
{
	*cnt = (ctx->flags & EFD_SEMAPHORE) ? 1 : ctx->count;
	ctx->count -= *cnt;
}

// Unhooks a kernel waiter and takes from the count under one lock hold, so no signal can fall
// between the two. The entry is removed even when the count was 0 and -EAGAIN is returned.
int eventfd_ctx_remove_wait_queue(struct eventfd_ctx *ctx, wait_queue_t *wait, u64 *cnt)
{
	unsigned long flags;

	spin_lock_irqsave(&ctx->wqh.lock, flags);
	*cnt = (ctx->flags & EFD_SEMAPHORE) ? (ctx->count ? 1 : 0) : ctx->count;
	ctx->count -= *cnt;
	__remove_wait_queue(&ctx->wqh, wait);
	if (*cnt != 0 && waitqueue_active(&ctx->wqh))
		__wake_up_locked_key(&ctx->wqh, TASK_NORMAL, (void *)POLLOUT);
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	return *cnt != 0 ? 0 : -EAGAIN;
}

// Sleeps under the queue's lock (dropped while asleep) until ready() holds; -ERESTARTSYS on a
// signal.
template <typename Ready>
static int eventfd_wait_locked(struct eventfd_ctx *ctx, Ready ready)
{
	DECLARE_WAITQUEUE(wait, current);
	int res = 0;

	__add_wait_queue(&ctx->wqh, &wait);
	for (;;) {
		// The state is set before the test, so a wake-up between the unlock and schedule() makes
		// the task runnable again and is not lost.
		set_current_state(TASK_INTERRUPTIBLE);
		if (ready())
			break;
		if (signal_pending(current)) {
			res = -ERESTARTSYS;
			break;
		}
		spin_unlock_irq(&ctx->wqh.lock);
		schedule();
		spin_lock_irq(&ctx->wqh.lock);
	}
	__remove_wait_queue(&ctx->wqh, &wait);
	__set_current_state(TASK_RUNNING);
	return res;
}

ssize_t eventfd_ctx_read(struct eventfd_ctx *ctx, int no_wait, u64 *cnt)
{
	ssize_t res = 0;

	spin_lock_irq(&ctx->wqh.lock);
	*cnt = 0;
	if (ctx->count == 0) {
		if (no_wait)
			res = -EAGAIN;
		else
			res = eventfd_wait_locked(ctx, [ctx] { return ctx->count > 0; });
	}
	if (res == 0) {
		eventfd_ctx_do_read(ctx, cnt);
		if (waitqueue_active(&ctx->wqh))
			__wake_up_locked_key(&ctx->wqh, TASK_NORMAL, (void *)POLLOUT);
	}
	spin_unlock_irq(&ctx->wqh.lock);
	return res;
}

static ssize_t eventfd_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
	ssize_t res;
	u64 cnt;

	if (count < sizeof(cnt))
		return -EINVAL;
	res = eventfd_ctx_read(ctx, file->f_flags & O_NONBLOCK, &cnt);
	if (res < 0)
		return res;
	return put_user(cnt, (u64 __user *)buf) ? -EFAULT : (ssize_t)sizeof(cnt);
}

static ssize_t eventfd_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
	ssize_t res = 0;
	u64 ucnt;

	if (count < sizeof(ucnt))
		return -EINVAL;
	if (copy_from_user(&ucnt, buf, sizeof(ucnt)))
		return -EFAULT;
	// ULLONG_MAX does not fit even on an empty counter, so a blocking writer would wait for room
	// that can never appear.
	if (ucnt == ULLONG_MAX)
		return -EINVAL;
	spin_lock_irq(&ctx->wqh.lock);
	if (ULLONG_MAX - ctx->count <= ucnt) {
		if (file->f_flags & O_NONBLOCK)
			res = -EAGAIN;
		else
			res = eventfd_wait_locked(ctx, [ctx, ucnt] { return ULLONG_MAX - ctx->count > ucnt; });
	}
	if (res == 0) {
		ctx->count += ucnt;
		if (waitqueue_active(&ctx->wqh))
			__wake_up_locked_key(&ctx->wqh, TASK_NORMAL, (void *)POLLIN);
		res = sizeof(ucnt);
	}
	spin_unlock_irq(&ctx->wqh.lock);
	return res;
}

static void eventfd_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)f->private_data;
	u64 count;

	spin_lock_irq(&ctx->wqh.lock);
	count = ctx->count;
	spin_unlock_irq(&ctx->wqh.lock);
	seq_printf(m, "eventfd-count: %16llx\n", (unsigned long long)count);
}

static const struct file_operations eventfd_fops = {
	.llseek = noop_llseek,
	.read = eventfd_read,
	.write = eventfd_write,
	.poll = eventfd_poll,
	.release = eventfd_release,
	.show_fdinfo = eventfd_show_fdinfo,
};

struct file *eventfd_fget(int fd)
{
	struct file *file = fget((unsigned int)fd);

	if (!file)
		return (struct file *)ERR_PTR(-EBADF);
	if (file->f_op != &eventfd_fops) {
		fput(file);
		return (struct file *)ERR_PTR(-EINVAL);
	}
	return file;
}

struct eventfd_ctx *eventfd_ctx_fileget(struct file *file)
{
	// Only files with these operations hold an eventfd_ctx in private_data, so the test must come
	// before the cast.
	if (file->f_op != &eventfd_fops)
		return (struct eventfd_ctx *)ERR_PTR(-EINVAL);
	return eventfd_ctx_get((struct eventfd_ctx *)file->private_data);
}

struct eventfd_ctx *eventfd_ctx_fdget(int fd)
{
	struct fd f = fdget((unsigned int)fd);
	struct eventfd_ctx *ctx;

	if (!f.file)
		return (struct eventfd_ctx *)ERR_PTR(-EBADF);
	ctx = eventfd_ctx_fileget(f.file);
	fdput(f);
	return ctx;
}

struct file *eventfd_file_create(unsigned int count, int flags)
{
	struct file *file;
	struct eventfd_ctx *ctx;

	if (flags & ~EFD_FLAGS_SET)
		return (struct file *)ERR_PTR(-EINVAL);
	ctx = (struct eventfd_ctx *)kmalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return (struct file *)ERR_PTR(-ENOMEM);
	kref_init(&ctx->kref);
	init_waitqueue_head(&ctx->wqh);
	ctx->count = count;
	ctx->flags = flags;
	file = anon_inode_getfile("[eventfd]", &eventfd_fops, ctx,
				  O_RDWR | (flags & EFD_SHARED_FCNTL_FLAGS));
	// No file took over the context, so its sole reference is still here and it is freed directly.
	if (IS_ERR(file))
		eventfd_free(&ctx->kref);
	return file;
}

SYSCALL_DEFINE2(eventfd2, unsigned int, count, int, flags)
{
	int fd, error;
	struct file *file;

	if (flags & ~EFD_FLAGS_SET)
		return -EINVAL;
	// The descriptor is reserved first because that step can fail and be undone; fd_install comes
	// last, as other threads can use the file from then on.
	error = get_unused_fd_flags(flags & EFD_SHARED_FCNTL_FLAGS);
	if (error < 0)
		return error;
	fd = error;
	file = eventfd_file_create(count, flags);
	if (IS_ERR(file)) {
		put_unused_fd(fd);
		return PTR_ERR(file);
	}
	fd_install(fd, file);
	return fd;
}

SYSCALL_DEFINE1(eventfd, unsigned int, count)
{
	return sys_eventfd2(count, 0);
}
