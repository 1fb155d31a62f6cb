// Event polling inside the kernel: the watch limit and its accounting per user, the release of
// items when their file goes (with waiters blocked on the instance), a producer in hard-interrupt
// context waking a waiter, events that arrive while a transfer runs, and nested instances woken
// through each other.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_mem.h>
#include <norvo/eventpoll.h>
#include <norvo/eventfd.h>
#include <norvo/cred.h>
#include <norvo/delay.h>
#include <norvo/fdtable.h>
#include <norvo/file.h>
#include <norvo/fs.h>
#include <norvo/hrtimer.h>
#include <norvo/kthread.h>
#include <norvo/mm.h>
#include <norvo/poll.h>
#include <norvo/anon_inodes.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/completion.h>
#include <norvo/sched.h>
#include <norvo/syscalls.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <asm/processor.h>

static long ctl(long ep, int op, long fd, u32 events, u64 data)
{
	struct epoll_event ev = { events, data };

	return sys_epoll_ctl((int)ep, op, (int)fd, ktest_user_ptr(&ev));
}

static long wait_events(long ep, struct epoll_event *evs, int max, int timeout)
{
	return sys_epoll_wait((int)ep, ktest_user_ptr(evs), max, timeout);
}

static long watches(void)
{
	return atomic_long_read(&current_user()->epoll_watches);
}

static void default_watch_limit(struct ktest *t)
{
	// 4% of low memory over 108 bytes per watch.
	unsigned long low = totalram_pages - totalhigh_pages;

	KTEST_EXPECT_EQ(t, max_user_watches, (long)((low / 25) * 4096 / 108));
	KTEST_EXPECT_GT(t, max_user_watches, 0L);
}

static void watch_accounting_and_limit(struct ktest *t)
{
	long base = watches(), saved = max_user_watches;
	long ep = sys_epoll_create1(0), e[3];

	KTEST_ASSERT(t, ep >= 0);
	for (long &fd : e) {
		fd = sys_eventfd2(0, 0);
		KTEST_ASSERT(t, fd >= 0);
	}
	max_user_watches = base + 2;
	KTEST_EXPECT_EQ(t, ctl(ep, EP_OP_ADD, e[0], POLLIN, 0), 0L);
	KTEST_EXPECT_EQ(t, ctl(ep, EP_OP_ADD, e[1], POLLIN, 0), 0L);
	KTEST_EXPECT_EQ(t, ctl(ep, EP_OP_ADD, e[2], POLLIN, 0), -ENOSPC);
	KTEST_EXPECT_EQ(t, watches(), base + 2);
	max_user_watches = saved;
	KTEST_EXPECT_EQ(t, ctl(ep, EP_OP_ADD, e[2], POLLIN, 0), 0L);
	KTEST_EXPECT_EQ(t, ctl(ep, EP_OP_DEL, e[0], 0, 0), 0L);
	KTEST_EXPECT_EQ(t, watches(), base + 2);
	// Closing a watched file removes its item; closing the instance removes the rest.
	ktest_close_now(e[1]);
	KTEST_EXPECT_EQ(t, watches(), base + 1);
	ktest_close_now(ep);
	KTEST_EXPECT_EQ(t, watches(), base);
	ktest_close_now(e[0]);
	ktest_close_now(e[2]);
}

// ---- a producer in hard-interrupt context ----

static struct {
	struct hrtimer timer;
	struct eventfd_ctx *ctx;
	int fired;
} irq_producer;

static enum hrtimer_restart irq_producer_fire(struct hrtimer *)
{
	WRITE_ONCE(irq_producer.fired, irq_producer.fired + 1);
	eventfd_signal(irq_producer.ctx, 1);
	return HRTIMER_NORESTART;
}

static void interrupt_producer_wakes_waiter(struct ktest *t)
{
	long ep = sys_epoll_create1(0), efd = sys_eventfd2(0, 0);
	struct epoll_event ev[2] = {};

	KTEST_ASSERT(t, ep >= 0 && efd >= 0);
	irq_producer.ctx = eventfd_ctx_fdget((int)efd);
	KTEST_ASSERT(t, !IS_ERR(irq_producer.ctx));
	KTEST_ASSERT(t, ctl(ep, EP_OP_ADD, efd, POLLIN | EP_FLAG_EDGE, 0x77) == 0);
	hrtimer_init(&irq_producer.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	irq_producer.timer.function = irq_producer_fire;
	for (int round = 0; round < 20; round++) {
		int fired = READ_ONCE(irq_producer.fired);

		hrtimer_start(&irq_producer.timer, ktime_set(0, 2000000 + round * 100000),
			      HRTIMER_MODE_REL);
		long n = wait_events(ep, ev, 2, 5000);
		KTEST_EXPECT_EQ(t, n, 1L);
		KTEST_EXPECT_EQ(t, READ_ONCE(irq_producer.fired), fired + 1);
		KTEST_EXPECT_EQ(t, ev[0].data, 0x77ull);
		if (n != 1)
			break;
	}
	hrtimer_cancel(&irq_producer.timer);
	eventfd_ctx_put(irq_producer.ctx);
	ktest_close_now(efd);
	ktest_close_now(ep);
}

// ---- closing a watched file under a blocked waiter ----

static struct {
	struct file *file;
} late_closer;

static int late_close(void *)
{
	msleep(50);
	fput(late_closer.file);
	return 0;
}

// The last reference of a watched file goes while a task waits on the instance: the item goes
// with it and the waiter times out normally.
static void close_under_blocked_waiter(struct ktest *t)
{
	long ep = sys_epoll_create1(0), efd = sys_eventfd2(0, 0);
	long base = watches();
	struct epoll_event ev;

	KTEST_ASSERT(t, ep >= 0 && efd >= 0);
	KTEST_ASSERT(t, ctl(ep, EP_OP_ADD, efd, POLLIN, 1) == 0);
	KTEST_EXPECT_EQ(t, watches(), base + 1);
	late_closer.file = fget((unsigned)efd);
	KTEST_ASSERT(t, late_closer.file);
	ktest_close_now(efd);
	KTEST_EXPECT_EQ(t, watches(), base + 1);
	kthread_run(late_close, nullptr, "ep-closer");
	KTEST_EXPECT_EQ(t, wait_events(ep, &ev, 1, 300), 0L);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, watches(), base);
	ktest_close_now(ep);
}

// ---- events during a transfer ----

static struct {
	struct eventfd_ctx *ctx[2];
	int stop;
} busy;

// Relaxes each time round as a spin does: in the emulator's counted runs a CPU busy without a
// pause keeps the CPUs after it in the round from running.
static int busy_signaller(void *)
{
	while (!READ_ONCE(busy.stop)) {
		eventfd_signal(busy.ctx[0], 1);
		eventfd_signal(busy.ctx[1], 1);
		cond_resched();
		cpu_relax();
	}
	return 0;
}

// Items signalled while a waiter transfers are chained aside and put back on the ready list;
// none is lost and none is reported twice in one transfer.
static void events_during_transfer(struct ktest *t)
{
	long ep = sys_epoll_create1(0), e0 = sys_eventfd2(0, 0), e1 = sys_eventfd2(0, 0);
	struct epoll_event ev[4];
	struct task_struct *thr;

	KTEST_ASSERT(t, ep >= 0 && e0 >= 0 && e1 >= 0);
	KTEST_ASSERT(t, ctl(ep, EP_OP_ADD, e0, POLLIN | EP_FLAG_EDGE, 0) == 0);
	KTEST_ASSERT(t, ctl(ep, EP_OP_ADD, e1, POLLIN | EP_FLAG_EDGE, 1) == 0);
	busy.ctx[0] = eventfd_ctx_fdget((int)e0);
	busy.ctx[1] = eventfd_ctx_fdget((int)e1);
	busy.stop = 0;
	thr = kthread_run(busy_signaller, nullptr, "ep-busy");
	KTEST_ASSERT(t, !IS_ERR(thr));
	int bad = 0;
	for (int i = 0; i < 2000; i++) {
		long n = wait_events(ep, ev, 4, 1000);
		if (n < 1 || n > 2 || (n == 2 && ev[0].data == ev[1].data))
			bad++;
	}
	WRITE_ONCE(busy.stop, 1);
	msleep(20);
	KTEST_EXPECT_EQ(t, bad, 0);
	// Once the signaller stops, each item is reported at most once more, then never.
	u64 v;
	sys_read((unsigned)e0, ktest_user_ptr((char *)&v), 8);
	sys_read((unsigned)e1, ktest_user_ptr((char *)&v), 8);
	wait_events(ep, ev, 4, 0);
	KTEST_EXPECT_EQ(t, wait_events(ep, ev, 4, 0), 0L);
	eventfd_ctx_put(busy.ctx[0]);
	eventfd_ctx_put(busy.ctx[1]);
	ktest_close_now(e0);
	ktest_close_now(e1);
	ktest_close_now(ep);
}

// ---- nested instances ----

static struct {
	struct eventfd_ctx *ctx;
} nested_producer;

static int nested_signal(void *)
{
	msleep(30);
	eventfd_signal(nested_producer.ctx, 1);
	return 0;
}

// A waiter on the outermost of three nested instances is woken through both inner ones.
static void nested_wakeup_chain(struct ktest *t)
{
	long ep[3], efd = sys_eventfd2(0, 0);
	struct epoll_event ev[1];

	for (long &e : ep) {
		e = sys_epoll_create1(0);
		KTEST_ASSERT(t, e >= 0);
	}
	KTEST_ASSERT(t, efd >= 0);
	KTEST_ASSERT(t, ctl(ep[2], EP_OP_ADD, efd, POLLIN, 2) == 0);
	KTEST_ASSERT(t, ctl(ep[1], EP_OP_ADD, ep[2], POLLIN, 1) == 0);
	KTEST_ASSERT(t, ctl(ep[0], EP_OP_ADD, ep[1], POLLIN, 0) == 0);
	nested_producer.ctx = eventfd_ctx_fdget((int)efd);
	kthread_run(nested_signal, nullptr, "ep-nested");
	KTEST_EXPECT_EQ(t, wait_events(ep[0], ev, 1, 5000), 1L);
	KTEST_EXPECT_EQ(t, ev[0].data, 0ull);
	KTEST_EXPECT_EQ(t, ev[0].events, (u32)POLLIN);
	eventfd_ctx_put(nested_producer.ctx);
	ktest_close_now(efd);
	// Closing the middle instance removes it from the outer one.
	ktest_close_now(ep[1]);
	KTEST_EXPECT_EQ(t, ctl(ep[0], EP_OP_DEL, ep[1], 0, 0), -EBADF);
	ktest_close_now(ep[0]);
	ktest_close_now(ep[2]);
}

// ---- a wait queue that goes away ----

static unsigned int fixture_poll(struct file *file, poll_table *wait)
{
	poll_wait(file, (wait_queue_head_t *)file->private_data, wait);
	return 0;
}

static const struct file_operations fixture_fops = {
	.poll = fixture_poll,
};

// A queue that announces its freeing (POLLHUP with the freeing bit) is never touched again: its
// memory, poisoned after the announcement, stays as it was through the item's removal.
static void freed_queue_left_alone(struct ktest *t)
{
	long ep = sys_epoll_create1(0);
	wait_queue_head_t *head = (wait_queue_head_t *)kmalloc(sizeof(*head), GFP_KERNEL);
	unsigned char *bytes = (unsigned char *)head;
	struct epoll_event ev[1];

	KTEST_ASSERT(t, ep >= 0 && head);
	init_waitqueue_head(head);
	long fd = anon_inode_getfd("[ep-fixture]", &fixture_fops, head, O_RDWR);
	KTEST_ASSERT(t, fd >= 0);
	KTEST_ASSERT(t, ctl(ep, EP_OP_ADD, fd, POLLIN, 3) == 0);
	KTEST_EXPECT(t, waitqueue_active(head));
	wake_up_poll(head, POLLHUP | 0x4000);
	memset(head, 0x6b, sizeof(*head));
	// The hang-up is reported; the fixture's poll then says nothing is ready.
	KTEST_EXPECT_EQ(t, wait_events(ep, ev, 1, 0), 0L);
	KTEST_EXPECT_EQ(t, ctl(ep, EP_OP_DEL, fd, 0, 0), 0L);
	bool untouched = true;
	for (size_t i = 0; i < sizeof(*head); i++)
		untouched &= bytes[i] == 0x6b;
	KTEST_EXPECT(t, untouched);
	ktest_close_now(fd);
	ktest_close_now(ep);
	kfree(head);
}

KTEST_SUITE(eventpoll,
	    KTEST_CASE(default_watch_limit),
	    KTEST_CASE(watch_accounting_and_limit),
	    KTEST_CASE(interrupt_producer_wakes_waiter),
	    KTEST_CASE(close_under_blocked_waiter),
	    KTEST_CASE(events_during_transfer),
	    KTEST_CASE(nested_wakeup_chain),
	    KTEST_CASE(freed_queue_left_alone));
