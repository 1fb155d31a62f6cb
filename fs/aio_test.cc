// Asynchronous I/O with a file that completes later: a fixture whose reads queue the request
// and finish it from a timer in hard-interrupt context, with or without a cancel function. The
// suite checks completions from interrupt context reaching a waiter, io_cancel, and io_destroy
// returning only after the requests of the context are done.
#include <norvo/ktest.h>
#include <norvo/aio.h>
#include <norvo/anon_inodes.h>
#include <norvo/file.h>
#include <norvo/fdtable.h>
#include <norvo/fs.h>
#include <norvo/hrtimer.h>
#include <norvo/syscalls.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include "../mm/user_mm_fixture.h"

// The fixture's one request in flight.
static struct {
	struct hrtimer timer;
	struct kiocb *req;
	long res;
	bool cancellable;
	int completed;
} later;

static enum hrtimer_restart later_fire(struct hrtimer *)
{
	struct kiocb *req = later.req;

	later.req = NULL;
	WRITE_ONCE(later.completed, later.completed + 1);
	req->ki_complete(req, later.res, 7);
	return HRTIMER_NORESTART;
}

// Called under the context's lock: the completion follows from the timer, never from here.
static int later_cancel(struct kiocb *)
{
	later.res = -ECANCELED;
	hrtimer_start(&later.timer, ktime_set(0, 1000), HRTIMER_MODE_REL);
	return 0;
}

static ssize_t later_read_iter(struct kiocb *req, struct iov_iter *)
{
	later.req = req;
	if (later.cancellable)
		kiocb_set_cancel_fn(req, later_cancel);
	hrtimer_start(&later.timer, ktime_set(later.cancellable ? 30 : 0, 50000000),
		      HRTIMER_MODE_REL);
	return -EIOCBQUEUED;
}

static const struct file_operations later_fops = {
	.read_iter = later_read_iter,
};

// User memory of the fixture: the handle, one control block, its pointer and two events.
#define AT 0x40000000UL
struct fixture_area {
	aio_context_t handle;
	struct iocb cb;
	struct iocb __user *cbp;
	struct io_event ev[2];
	char buf[16];
};
#define AREA ((struct fixture_area __user *)AT)

static long fixture_start(struct ktest *t, bool cancellable, aio_context_t *h)
{
	struct fixture_area a = {};
	long fd;

	later.res = 42;
	later.cancellable = cancellable;
	later.completed = 0;
	hrtimer_init(&later.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	later.timer.function = later_fire;
	if (anon_mmap(AT, PAGE_SIZE, RW, PRIV) != (long)AT)
		return -ENOMEM;
	fd = anon_inode_getfd("[aio-later]", &later_fops, NULL, O_RDWR);
	if (fd < 0)
		return fd;
	a.cb.aio_lio_opcode = IOCB_CMD_PREAD;
	a.cb.aio_fildes = (u32)fd;
	a.cb.aio_buf = (unsigned long)AREA->buf;
	a.cb.aio_nbytes = sizeof(a.buf);
	a.cb.aio_data = 0x5151;
	a.cbp = &AREA->cb;
	KTEST_EXPECT_EQ(t, copy_to_user(AREA, &a, sizeof(a)), 0ul);
	KTEST_EXPECT_EQ(t, sys_io_setup(4, &AREA->handle), 0L);
	KTEST_EXPECT_EQ(t, get_user(*h, &AREA->handle), 0);
	return fd;
}

static void interrupt_completion_wakes_waiter(struct ktest *t)
{
	struct mm_struct *mm = user_mm_enter();
	struct io_event ev;
	aio_context_t h = 0;

	KTEST_ASSERT(t, mm);
	long fd = fixture_start(t, false, &h);
	KTEST_ASSERT(t, fd >= 0 && h);
	KTEST_EXPECT_EQ(t, sys_io_submit(h, 1, &AREA->cbp), 1L);
	KTEST_EXPECT_EQ(t, READ_ONCE(later.completed), 0);
	KTEST_EXPECT_EQ(t, sys_io_getevents(h, 1, 2, AREA->ev, NULL), 1L);
	KTEST_EXPECT_EQ(t, READ_ONCE(later.completed), 1);
	KTEST_EXPECT_EQ(t, copy_from_user(&ev, &AREA->ev[0], sizeof(ev)), 0ul);
	KTEST_EXPECT_EQ(t, ev.data, 0x5151ull);
	KTEST_EXPECT_EQ(t, ev.obj, (u64)(unsigned long)&AREA->cb);
	KTEST_EXPECT_EQ(t, ev.res, 42ll);
	KTEST_EXPECT_EQ(t, ev.res2, 7ll);
	KTEST_EXPECT_EQ(t, sys_io_destroy(h), 0L);
	sys_close((unsigned)fd);
	user_mm_leave(mm);
	flush_delayed_fput();
}

static void cancel_of_a_queued_request(struct ktest *t)
{
	struct mm_struct *mm = user_mm_enter();
	struct io_event ev;
	aio_context_t h = 0;

	KTEST_ASSERT(t, mm);
	long fd = fixture_start(t, true, &h);
	KTEST_ASSERT(t, fd >= 0 && h);
	KTEST_EXPECT_EQ(t, sys_io_submit(h, 1, &AREA->cbp), 1L);
	KTEST_EXPECT_EQ(t, sys_io_cancel(h, &AREA->cb, &AREA->ev[1]), -EINPROGRESS);
	// Cancelled once: a second cancel finds nothing to cancel.
	long again = sys_io_cancel(h, &AREA->cb, &AREA->ev[1]);
	KTEST_EXPECT_EQ(t, again, -EINVAL);
	KTEST_EXPECT_EQ(t, sys_io_getevents(h, 1, 1, AREA->ev, NULL), 1L);
	KTEST_EXPECT_EQ(t, copy_from_user(&ev, &AREA->ev[0], sizeof(ev)), 0ul);
	KTEST_EXPECT_EQ(t, ev.res, (s64)-ECANCELED);
	KTEST_EXPECT_EQ(t, sys_io_destroy(h), 0L);
	sys_close((unsigned)fd);
	user_mm_leave(mm);
	flush_delayed_fput();
}

// A request without a cancel function keeps io_destroy waiting until it completes.
static void destroy_waits_for_requests(struct ktest *t)
{
	struct mm_struct *mm = user_mm_enter();
	aio_context_t h = 0;

	KTEST_ASSERT(t, mm);
	long fd = fixture_start(t, false, &h);
	KTEST_ASSERT(t, fd >= 0 && h);
	KTEST_EXPECT_EQ(t, sys_io_submit(h, 1, &AREA->cbp), 1L);
	KTEST_EXPECT_EQ(t, sys_io_destroy(h), 0L);
	KTEST_EXPECT_EQ(t, READ_ONCE(later.completed), 1);
	KTEST_EXPECT_EQ(t, sys_io_destroy(h), -EINVAL);
	sys_close((unsigned)fd);
	user_mm_leave(mm);
	flush_delayed_fput();
}

// The last user of an address space takes its contexts with it, in-flight requests cancelled.
static void address_space_end_cancels(struct ktest *t)
{
	struct mm_struct *mm = user_mm_enter();
	unsigned long before = aio_nr;
	aio_context_t h = 0;

	KTEST_ASSERT(t, mm);
	long fd = fixture_start(t, true, &h);
	KTEST_ASSERT(t, fd >= 0 && h);
	KTEST_EXPECT_GT(t, aio_nr, before);
	KTEST_EXPECT_EQ(t, sys_io_submit(h, 1, &AREA->cbp), 1L);
	sys_close((unsigned)fd);
	user_mm_leave(mm);
	KTEST_EXPECT_EQ(t, READ_ONCE(later.completed), 1);
	KTEST_EXPECT_EQ(t, aio_nr, before);
	flush_delayed_fput();
}

KTEST_SUITE(aio,
	    KTEST_CASE(interrupt_completion_wakes_waiter),
	    KTEST_CASE(cancel_of_a_queued_request),
	    KTEST_CASE(destroy_waits_for_requests),
	    KTEST_CASE(address_space_end_cancels));
