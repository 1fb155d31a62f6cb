// The task freezer on kernel threads: a freezable thread stops in the refrigerator and runs on
// after the thaw, a thread that never called set_freezable is left alone, and a freezable thread
// that never reaches a freezing point makes the freeze fail (or a wake-up abort it) with the
// messages and error of the freezer, after which everything runs again.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/freezer.h>
#include <norvo/kthread.h>
#include <norvo/suspend.h>
#include <norvo/timer.h>
#include <norvo/jiffies.h>
#include <norvo/delay.h>
#include <norvo/errno.h>

struct kt_worker {
	struct task_struct *task;
	bool freezable;
	bool refuses;		// sleeps uninterruptibly, never at a freezing point
	unsigned long loops;	// read with READ_ONCE while the thread runs
};

static int kt_worker_fn(void *data)
{
	struct kt_worker *w = (struct kt_worker *)data;

	if (w->freezable)
		set_freezable();
	for (;;) {
		if (w->refuses) {
			if (kthread_should_stop())
				break;
			msleep(2);
		} else {
			if (kthread_freezable_should_stop(NULL))
				break;
			schedule_timeout_interruptible(1);
		}
		WRITE_ONCE(w->loops, w->loops + 1);
	}
	return 0;
}

static bool start(struct ktest *t, struct kt_worker *w, const char *name)
{
	w->loops = 0;
	w->task = kthread_run(kt_worker_fn, w, "%s", name);
	KTEST_EXPECT(t, !IS_ERR(w->task));
	if (IS_ERR(w->task))
		return false;
	// Running its loop, hence past set_freezable.
	while (READ_ONCE(w->loops) < 2)
		msleep(1);
	return true;
}

static void freezable_thread_stops_until_thaw(struct ktest *t)
{
	struct kt_worker fz = { NULL, true, false, 0 }, plain = { NULL, false, false, 0 };
	struct ktest_log log;
	unsigned long seen;
	int base = atomic_read(&system_freezing_cnt);

	if (!start(t, &fz, "kt_frz") || !start(t, &plain, "kt_plain"))
		return;
	ktest_log_start(&log);
	KTEST_ASSERT(t, freeze_processes() == 0);
	// User-space freezing leaves kernel threads alone, and counts once.
	KTEST_EXPECT(t, !frozen(fz.task));
	KTEST_EXPECT_EQ(t, atomic_read(&system_freezing_cnt), base + 1);
	KTEST_EXPECT_EQ(t, freeze_kernel_threads(), 0);
	KTEST_EXPECT(t, frozen(fz.task));
	KTEST_EXPECT(t, !frozen(plain.task));
	seen = READ_ONCE(fz.loops);
	msleep(20);
	KTEST_EXPECT_EQ(t, READ_ONCE(fz.loops), seen);
	seen = READ_ONCE(plain.loops);
	msleep(20);
	KTEST_EXPECT_GT(t, READ_ONCE(plain.loops), seen);
	thaw_processes();
	KTEST_EXPECT_EQ(t, atomic_read(&system_freezing_cnt), base);
	KTEST_EXPECT(t, !(current->flags & PF_SUSPEND_TASK));
	seen = READ_ONCE(fz.loops);
	msleep(20);
	KTEST_EXPECT_GT(t, READ_ONCE(fz.loops), seen);
	KTEST_EXPECT(t, !frozen(fz.task));
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "Freezing user space processes ... (elapsed "),
			1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "Freezing remaining freezable tasks ... (elapsed "),
			1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "Restarting tasks ... done."), 1);
	kthread_stop(fz.task);
	kthread_stop(plain.task);
}

// A thread asked to stop while frozen leaves the refrigerator without a thaw.
static void frozen_thread_can_stop(struct ktest *t)
{
	struct kt_worker fz = { NULL, true, false, 0 };

	if (!start(t, &fz, "kt_frz_stop"))
		return;
	KTEST_ASSERT(t, freeze_processes() == 0);
	KTEST_EXPECT_EQ(t, freeze_kernel_threads(), 0);
	KTEST_EXPECT(t, frozen(fz.task));
	KTEST_EXPECT_EQ(t, kthread_stop(fz.task), 0);
	thaw_processes();
}

static void wake_from_timer(unsigned long)
{
	pm_system_wakeup();
}

static void refusing_thread_fails_the_freeze(struct ktest *t)
{
	static const struct {
		bool wakeup;
		const char *verb;
		int dumps;	// the refusing task's stack is shown on a time-out only
	} cases[] = {
		{ false, "Freezing of tasks failed after ", 1 },
		{ true, "Freezing of tasks aborted after ", 0 },
	};
	unsigned int saved_timeout = freeze_timeout_msecs;
	struct kt_worker bad = { NULL, true, true, 0 }, good = { NULL, true, false, 0 };
	struct timer_list timer;

	if (!start(t, &bad, "kt_refuser") || !start(t, &good, "kt_good"))
		return;
	freeze_timeout_msecs = 200;
	for (const auto &c : cases) {
		struct ktest_log log;
		unsigned long seen;

		ktest_log_start(&log);
		KTEST_ASSERT(t, freeze_processes() == 0);
		if (c.wakeup) {
			setup_timer(&timer, wake_from_timer, 0);
			mod_timer(&timer, jiffies + msecs_to_jiffies(30));
		}
		KTEST_EXPECT_EQ(t, freeze_kernel_threads(), -EBUSY);
		if (c.wakeup)
			del_timer_sync(&timer);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, c.verb), 1);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "(1 tasks refusing to freeze, wq_busy=0):"),
				1);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "kt_refuser"), c.dumps);
		// The kernel threads were thawed already; user space stays frozen until the
		// caller thaws it.
		KTEST_EXPECT(t, !pm_nosig_freezing);
		KTEST_EXPECT(t, pm_freezing);
		seen = READ_ONCE(good.loops);
		msleep(20);
		KTEST_EXPECT_GT(t, READ_ONCE(good.loops), seen);
		thaw_processes();
		pm_wakeup_clear();
	}
	freeze_timeout_msecs = saved_timeout;
	kthread_stop(bad.task);
	kthread_stop(good.task);
}

KTEST_SUITE(freezer, KTEST_CASE(freezable_thread_stops_until_thaw), KTEST_CASE(frozen_thread_can_stop),
	    KTEST_CASE(refusing_thread_fails_the_freeze));
