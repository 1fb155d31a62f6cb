// Sleeping with time-outs: under the real tick a sleep lasts at least its time-out and ends soon
// after it; under a test tick an early wake-up answers the time left, and the wrong and unlimited
// time-outs.
#include <norvo/ktest.h>
#include <norvo/timer.h>
#include <norvo/delay.h>
#include <norvo/jiffies.h>
#include <norvo/sched.h>
#include "timer-internal.h"
#include "tick_fixture.h"
#include <norvo/timekeeping.h>

// How late a wake-up may come on a loaded host: the tick that runs the expiry, and the
// scheduling that follows it.
#define LATE_TICKS 3
#define LATE_NS (50 * NSEC_PER_MSEC)

enum sleep_kind { SCHEDULE_TIMEOUT, SCHEDULE_TIMEOUT_INTERRUPTIBLE, MSLEEP, MSLEEP_INTERRUPTIBLE, USLEEP_RANGE };

struct sleeper {
	enum sleep_kind kind;
	long arg, arg2;
	long ret;
	unsigned long start, woke;
	ktime_t start_ns, woke_ns;
};

static int sleep_fn(void *data)
{
	struct sleeper *s = (struct sleeper *)data;

	s->start = jiffies;
	s->start_ns = ktime_get();
	switch (s->kind) {
	case SCHEDULE_TIMEOUT:
		s->ret = schedule_timeout_uninterruptible(s->arg);
		break;
	case SCHEDULE_TIMEOUT_INTERRUPTIBLE:
		s->ret = schedule_timeout_interruptible(s->arg);
		break;
	case MSLEEP:
		msleep((unsigned int)s->arg);
		break;
	case MSLEEP_INTERRUPTIBLE:
		s->ret = (long)msleep_interruptible((unsigned int)s->arg);
		break;
	case USLEEP_RANGE:
		usleep_range((unsigned long)s->arg, (unsigned long)s->arg2);
		break;
	}
	s->woke = jiffies;
	s->woke_ns = ktime_get();
	// The stand-in for a signal (see below) is this thread's own to clear.
	clear_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
	return 0;
}

// Starts the sleeper and lets it run until it sleeps, or, for a short sleep under the real tick,
// until it is already done.
static bool start_sleeper(struct ktest_thread *kt, struct sleeper *s)
{
	return ktest_thread_start_until_asleep(kt, sleep_fn, s, 0);
}

// Each sleep ends at its time-out, never earlier: jiffies time-outs at their tick, msleep one
// tick past the milliseconds rounded up, usleep_range within its range (the range's products in
// 64 bits, and no slack when the upper bound is below the lower), all on the real tick.
static void sleeps_last_at_least_their_timeout(struct ktest *t)
{
	const struct {
		enum sleep_kind kind;
		long arg, arg2;
		// Ticks for the jiffies sleeps; nanoseconds for usleep_range.
		s64 min, max;
	} cases[] = {
		{ SCHEDULE_TIMEOUT, 1, 0, 1, 1 },
		{ SCHEDULE_TIMEOUT, 7, 0, 7, 7 },
		{ SCHEDULE_TIMEOUT, 100, 0, 100, 100 },
		{ MSLEEP, 0, 0, 1, 1 },
		{ MSLEEP, 4, 0, 2, 2 },
		{ MSLEEP, 10, 0, 4, 4 },
		{ USLEEP_RANGE, 100, 200, 100000, 200000 },
		// Five seconds: 32-bit products would make it 0.7 s.
		{ USLEEP_RANGE, 5000000, 5000001, 5000000000LL, 5000001000LL },
		// The bounds swapped: no slack, where a negative range would allow four seconds more.
		{ USLEEP_RANGE, 1000, 10, 1000000, 1000000 },
	};

	for (auto &c : cases) {
		struct sleeper s = { c.kind, c.arg, c.arg2, -1, 0, 0, 0, 0 };
		struct ktest_thread kt;

		// The sleeper times itself: it only has to run, not to be seen asleep.
		KTEST_ASSERT(t, ktest_thread_start(&kt, sleep_fn, &s, 0));
		ktest_thread_join(&kt);
		if (c.kind == USLEEP_RANGE) {
			KTEST_EXPECT_GE(t, s.woke_ns - s.start_ns, c.min);
			KTEST_EXPECT_LE(t, s.woke_ns - s.start_ns,
					c.max + LATE_TICKS * (s64)TICK_NSEC + LATE_NS);
		} else {
			KTEST_EXPECT_GE(t, (s64)(s.woke - s.start), c.min);
			KTEST_EXPECT_LE(t, (s64)(s.woke - s.start), c.max + LATE_TICKS);
		}
		if (c.kind == SCHEDULE_TIMEOUT)
			KTEST_EXPECT_EQ(t, s.ret, 0);
	}
}

// Timers of every CPU's wheel that lie in [lo, hi): other tasks' timers come and go meanwhile,
// so the test looks for the sleeper's own by where it lived.
static int timers_within(unsigned long lo, unsigned long hi)
{
	int n = 0;
	int cpu;

	for_each_online_cpu(cpu) {
		struct tvec_base *base = per_cpu(tvec_bases, cpu);
		struct list_head *lists[] = { base->tv1.vec, base->tv2.vec, base->tv3.vec,
					      base->tv4.vec, base->tv5.vec };
		int sizes[] = { TVR_SIZE, TVN_SIZE, TVN_SIZE, TVN_SIZE, TVN_SIZE };
		unsigned long flags;

		spin_lock_irqsave(&base->lock, flags);
		for (int v = 0; v < 5; v++) {
			for (int i = 0; i < sizes[v]; i++) {
				struct timer_list *tl;
				list_for_each_entry(tl, &lists[v][i], entry)
					n += (unsigned long)tl >= lo && (unsigned long)tl < hi;
			}
		}
		spin_unlock_irqrestore(&base->lock, flags);
	}
	return n;
}

// Woken before the time-out: schedule_timeout answers the ticks left, and its timer on the stack
// is gone (ticking past the expiry runs nothing on the dead frame).
static void early_wakeup_answers_time_left(struct ktest *t)
{
	struct sleeper s = { SCHEDULE_TIMEOUT_INTERRUPTIBLE, 100, 0, -1, 0, 0, 0, 0 };
	struct ktest_thread kt;
	unsigned long pending;

	struct ktest_tick_held held;

	KTEST_ASSERT(t, start_sleeper(&kt, &s));
	unsigned long stack = (unsigned long)task_stack_page(kt.task);
	pending = timers_within(stack, stack + THREAD_SIZE);
	ktest_tick_n(10);
	KTEST_EXPECT(t, ktest_task_asleep(kt.task));
	wake_up_process(kt.task);
	ktest_thread_join(&kt);
	KTEST_EXPECT_EQ(t, s.ret, 90);
	KTEST_EXPECT_EQ(t, pending, 1UL);
	KTEST_EXPECT_EQ(t, timers_within(stack, stack + THREAD_SIZE), 0);
	ktest_tick_n(100);
}

// An interruptible millisecond sleep ended by a signal answers the milliseconds left.
// STAND-IN: the pending flag and the interruptible wake-up are what a signal does to a sleeper.
static void msleep_interruptible_answers_time_left(struct ktest *t)
{
	struct sleeper s = { MSLEEP_INTERRUPTIBLE, 1000, 0, -1, 0, 0, 0, 0 };
	struct ktest_thread kt;

	struct ktest_tick_held held;

	KTEST_ASSERT(t, start_sleeper(&kt, &s));
	ktest_tick_n(10);
	set_tsk_thread_flag(kt.task, THREAD_SIGNAL_PENDING);
	wake_up_state(kt.task, TASK_INTERRUPTIBLE);
	ktest_thread_join(&kt);
	// 250 ticks plus one, 10 of them gone.
	KTEST_EXPECT_EQ(t, s.ret, (long)jiffies_to_msecs(241));
}

// An unlimited sleep lasts until a wake-up and answers the unlimited value.
static void unlimited_timeout_waits_for_wakeup(struct ktest *t)
{
	struct sleeper s = { SCHEDULE_TIMEOUT_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT, 0, -1, 0, 0, 0, 0 };
	struct ktest_thread kt;

	struct ktest_tick_held held;

	KTEST_ASSERT(t, start_sleeper(&kt, &s));
	ktest_tick_n(2000);
	yield();
	KTEST_EXPECT(t, ktest_task_asleep(kt.task));
	wake_up_process(kt.task);
	ktest_thread_join(&kt);
	KTEST_EXPECT_EQ(t, s.ret, MAX_SCHEDULE_TIMEOUT);
}

// A negative time-out is reported and answered with 0 at once, the task left running.
static void negative_timeout_is_refused(struct ktest *t)
{
	char line[120];
	long ret;

	set_current_state(TASK_INTERRUPTIBLE);
	KTEST_FAULT_BEGIN(t);
	ret = schedule_timeout(-1);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, ret, 0);
	KTEST_EXPECT_EQ(t, current->state, TASK_RUNNING);
	KTEST_ASSERT(t, ktest_last_log_line("schedule_timeout:", line, sizeof(line)));
	KTEST_EXPECT(t, strstr(line, "schedule_timeout: wrong timeout value ffffffff"));
}

KTEST_SUITE(sleep_timeout, KTEST_CASE(sleeps_last_at_least_their_timeout),
	    KTEST_CASE(early_wakeup_answers_time_left), KTEST_CASE(msleep_interruptible_answers_time_left),
	    KTEST_CASE(unlimited_timeout_waits_for_wakeup), KTEST_CASE(negative_timeout_is_refused));
