// Event counters through their descriptors and the kernel interface: reads that take all or one,
// the counter's ceiling for writers and for kernel signalling, the poll bits at each level, a
// reader woken by a signaller, and the refusals.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_mem.h>
#include <norvo/eventfd.h>
#include <norvo/poll.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/fdtable.h>
#include <norvo/kthread.h>
#include <norvo/delay.h>
#include <norvo/completion.h>
#include <norvo/syscalls.h>
#include <norvo/err.h>
#include <norvo/errno.h>

// Drives the counters through the real system calls, with small wrappers that pass kernel
// variables as user buffers and return the call's raw result, 8 or a negative error. Each case
// opens its own descriptors and closes them at the end. Where the kernel interface is tested too,
// the case takes a context reference from the descriptor, so that signals and reads meet on the
// same counter.
static long rd64(long fd, u64 *v)
{
	return sys_read((unsigned)fd, ktest_user_ptr((char *)v), sizeof(*v));
}

static long wr64(long fd, u64 v)
{
	return sys_write((unsigned)fd, ktest_user_ptr((const char *)&v), sizeof(v));
}

// Asks for the present bits without queueing, which is what the NULL table means; fd must be open.
static unsigned int poll_bits(long fd)
{
	struct file *f = fget((unsigned)fd);
	unsigned int mask = f->f_op->poll(f, NULL);

	fput(f);
	return mask;
}

static void reads_take_all_or_one(struct ktest *t)
{
	long fd = sys_eventfd(3);
	long sem = sys_eventfd2(3, EFD_SEMAPHORE | EFD_NONBLOCK);
	u64 v = 0;

	KTEST_ASSERT(t, fd >= 0 && sem >= 0);
	KTEST_EXPECT_EQ(t, rd64(fd, &v), 8);
	KTEST_EXPECT_EQ(t, v, 3ull);
	for (int i = 0; i < 3; i++) {
		// Cleared each round, so that the 1 has to come from this read.
		v = 0;
		KTEST_EXPECT_EQ(t, rd64(sem, &v), 8);
		KTEST_EXPECT_EQ(t, v, 1ull);
	}
	// Three reads took the 3 units; EFD_NONBLOCK turns the wait of a fourth into an error.
	KTEST_EXPECT_EQ(t, rd64(sem, &v), -EAGAIN);
	char small[4];
	KTEST_EXPECT_EQ(t, sys_read((unsigned)sem, ktest_user_ptr(small), 4), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_write((unsigned)sem, ktest_user_ptr(small), 4), -EINVAL);
	ktest_close_now(fd);
	ktest_close_now(sem);
}

static void counter_ceiling(struct ktest *t)
{
	long fd = sys_eventfd2(0, EFD_NONBLOCK);
	struct eventfd_ctx *ctx;
	u64 v;

	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, poll_bits(fd), (unsigned)POLLOUT);
	// Writing 0 changes nothing and is allowed.
	KTEST_EXPECT_EQ(t, wr64(fd, 0), 8);
	KTEST_EXPECT_EQ(t, poll_bits(fd), (unsigned)POLLOUT);
	KTEST_EXPECT_EQ(t, wr64(fd, ULLONG_MAX), -EINVAL);
	KTEST_EXPECT_EQ(t, wr64(fd, ULLONG_MAX - 1), 8);
	KTEST_EXPECT_EQ(t, poll_bits(fd), (unsigned)POLLIN);
	// One unit of room is left, and a write needs more room than it adds, so even 1 is refused.
	KTEST_EXPECT_EQ(t, wr64(fd, 1), -EAGAIN);

	// Kernel signalling may take the counter one further, and no more.
	ctx = eventfd_ctx_fdget((int)fd);
	KTEST_ASSERT(t, !IS_ERR(ctx));
	KTEST_EXPECT_EQ(t, eventfd_signal(ctx, 1000), 1ull);
	KTEST_EXPECT_EQ(t, eventfd_signal(ctx, 1), 0ull);
	KTEST_EXPECT_EQ(t, poll_bits(fd), (unsigned)(POLLIN | POLLERR));
	KTEST_EXPECT_EQ(t, rd64(fd, &v), 8);
	KTEST_EXPECT_EQ(t, v, ULLONG_MAX);
	KTEST_EXPECT_EQ(t, poll_bits(fd), (unsigned)POLLOUT);
	eventfd_ctx_put(ctx);
	ktest_close_now(fd);
}

// The queue entry that hook_waiter adds. The poll callback has no parameter for it, so it must be
// set before poll is called.
static wait_queue_t *hooked;

static void hook_waiter(struct file *, wait_queue_head_t *wqh, poll_table *)
{
	add_wait_queue(wqh, hooked);
}

static void lookups_and_flags(struct ktest *t)
{
	int p[2];
	long fd = sys_eventfd2(0, EFD_SEMAPHORE);
	struct eventfd_ctx *ctx;
	// A start value that no check expects, so the 0 looked for below has to be written by the
	// call.
	u64 cnt = 99;
	DECLARE_WAITQUEUE(wait, current);

	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, sys_eventfd2(0, 0x4), -EINVAL);
	KTEST_ASSERT(t, sys_pipe2(ktest_user_ptr(p), 0) == 0);
	KTEST_EXPECT_EQ(t, PTR_ERR(eventfd_fget(p[0])), -EINVAL);
	KTEST_EXPECT_EQ(t, PTR_ERR(eventfd_ctx_fdget(p[0])), -EINVAL);
	KTEST_EXPECT_EQ(t, PTR_ERR(eventfd_fget(1000)), -EBADF);
	KTEST_EXPECT_EQ(t, PTR_ERR(eventfd_ctx_fdget(1000)), -EBADF);
	ktest_close_now(p[0]);
	ktest_close_now(p[1]);

	// A kernel waiter removed from a zero semaphore counter takes nothing; from a non-zero
	// one it takes one unit.
	ctx = eventfd_ctx_fdget((int)fd);
	KTEST_ASSERT(t, !IS_ERR(ctx));
	struct file *f = fget((unsigned)fd);
	poll_table pt;

	init_poll_funcptr(&pt, hook_waiter);
	hooked = &wait;
	f->f_op->poll(f, &pt);
	// Returns -EAGAIN but still unhooks the entry, which is why the same one can be queued again
	// below.
	KTEST_EXPECT_EQ(t, eventfd_ctx_remove_wait_queue(ctx, &wait, &cnt), -EAGAIN);
	KTEST_EXPECT_EQ(t, cnt, 0ull);
	eventfd_signal(ctx, 2);
	f->f_op->poll(f, &pt);
	KTEST_EXPECT_EQ(t, eventfd_ctx_remove_wait_queue(ctx, &wait, &cnt), 0);
	KTEST_EXPECT_EQ(t, cnt, 1ull);
	// Of the 2 signalled, the removal took 1 and this read takes the other; the descriptor is a
	// blocking one, so with nothing left the read would hang.
	KTEST_EXPECT_EQ(t, rd64(fd, &cnt), 8);
	KTEST_EXPECT_EQ(t, cnt, 1ull);
	fput(f);
	eventfd_ctx_put(ctx);
	ktest_close_now(fd);
}

static struct {
	struct eventfd_ctx *ctx;
} signaller;

static int late_signal(void *)
{
	// Gives the reader time to fall asleep. If the reader comes later than the signal, it finds
	// the 5 already counted and the checks still hold.
	msleep(20);
	eventfd_signal(signaller.ctx, 5);
	return 0;
}

static void reader_woken_by_signal(struct ktest *t)
{
	long fd = sys_eventfd2(0, 0);
	u64 v = 0;

	KTEST_ASSERT(t, fd >= 0);
	signaller.ctx = eventfd_ctx_fdget((int)fd);
	KTEST_ASSERT(t, !IS_ERR(signaller.ctx));
	kthread_run(late_signal, nullptr, "efd-signal");
	KTEST_EXPECT_EQ(t, rd64(fd, &v), 8);
	KTEST_EXPECT_EQ(t, v, 5ull);
	eventfd_ctx_put(signaller.ctx);
	ktest_close_now(fd);
}

KTEST_SUITE(eventfd,
	    KTEST_CASE(reads_take_all_or_one),
	    KTEST_CASE(counter_ceiling),
	    KTEST_CASE(lookups_and_flags),
	    KTEST_CASE(reader_woken_by_signal));
