// Spurious and unhandled interrupts: the window of 100,000 interrupts and its limit, the 100 ms
// gap, bogus handler results, threaded verdicts, lock-up detection switched off, and the search
// of other shared lines for misrouted interrupts.
#include "irq_fixture.h"
#include <norvo/jiffies.h>
#include <norvo/timer.h>
#include <norvo/delay.h>
#include "../time/tick_fixture.h"

// Fires the line n times; the first `unhandled` of them are not handled.
static void fire_window(struct test_line *l, struct test_dev *dev, unsigned int n,
			unsigned int unhandled)
{
	unsigned long flags = arch_local_irq_save();

	for (unsigned int i = 0; i < n; i++) {
		dev->ret = i < unhandled ? IRQ_NONE : IRQ_HANDLED;
		generic_handle_irq(l->irq);
	}
	arch_local_irq_restore(flags);
}

// The poller's timer keeps running once armed; a case that armed it stops it, so that its polls
// do not meet the next case's lines or its own poll gate.
static void stop_poller(void)
{
	del_timer_sync(&poll_spurious_irq_timer);
}

// A window with more than 99,900 unhandled interrupts disables the line with a report; one with
// 99,900 leaves it enabled, and the counters start again either way.
static void spurious_window_limit(struct ktest *t)
{
	static const struct {
		unsigned int unhandled;
		bool disabled;
	} cases[] = {
		{ 99900, false },
		{ 99901, true },
	};

	for (const auto &c : cases) {
		struct test_line l;
		struct test_dev dev = {};
		struct ktest_log w;
		char msg[48], nobody[80];

		KTEST_ASSERT(t, test_line_init(&l, handle_simple_irq, FAKE_BASIC | FAKE_DISABLE));
		KTEST_ASSERT(t, request_irq(l.irq, test_handler, 0, "stuck", &dev) == 0);
		ktest_log_start(&w);
		fire_window(&l, &dev, 100000, c.unhandled);
		snprintf(msg, sizeof(msg), "Disabling IRQ #%u", l.irq);
		snprintf(nobody, sizeof(nobody),
			 "irq %u: nobody cared (try booting with the \"irqpoll\" option)", l.irq);
		const char *const texts[] = { msg, nobody, "handlers:", ">] test_handler" };
		int counts[4];
		ktest_log_counts(&w, texts, counts, 4);
		for (int count : counts)
			KTEST_EXPECT_EQ(t, count, c.disabled ? 1 : 0);
		KTEST_EXPECT_EQ(t, !!(l.desc->istate & IRQS_SPURIOUS_DISABLED), c.disabled);
		KTEST_EXPECT_EQ(t, irqd_test(&l, IRQD_IRQ_DISABLED), c.disabled);
		KTEST_EXPECT_EQ(t, l.desc->depth, c.disabled ? 1 : 0);
		KTEST_EXPECT_EQ(t, l.desc->irq_count, 0);
		KTEST_EXPECT_EQ(t, l.desc->irqs_unhandled, 0);
		KTEST_EXPECT_EQ(t, timer_pending(&poll_spurious_irq_timer), c.disabled);
		stop_poller();
		test_line_release(&l);
	}
}

// Unhandled interrupts more than 100 ms apart do not accumulate.
static void spurious_gap_restarts_count(struct ktest *t)
{
	struct test_line l;
	struct test_dev dev = { .ret = IRQ_NONE };
	// The gaps are made by hand: the real tick must not add to them.
	struct ktest_tick_held held;

	KTEST_ASSERT(t, test_line_init(&l, handle_simple_irq, FAKE_BASIC));
	KTEST_ASSERT(t, request_irq(l.irq, test_handler, 0, "slow", &dev) == 0);
	for (int i = 0; i < 3; i++) {
		jiffies_64 += HZ / 10 + 1;
		test_fire(&l);
		KTEST_EXPECT_EQ(t, l.desc->irqs_unhandled, 1);
	}
	// Within the gap they add up.
	jiffies_64 += HZ / 10;
	test_fire(&l);
	KTEST_EXPECT_EQ(t, l.desc->irqs_unhandled, 2);
	KTEST_EXPECT_EQ(t, l.desc->irq_count, 4);
	KTEST_EXPECT_EQ(t, l.desc->last_unhandled, jiffies);
	test_line_release(&l);
}

// A result beyond the three known bits is reported, at most 100 times in the system's life, and
// does not count in the window.
static void spurious_bogus_result(struct ktest *t)
{
	struct test_line l;
	struct test_dev dev = { .ret = (irqreturn_t)7 };
	struct ktest_log w;
	char msg[48];

	KTEST_ASSERT(t, test_line_init(&l, handle_simple_irq, FAKE_BASIC));
	KTEST_ASSERT(t, request_irq(l.irq, test_handler, 0, "bogus", &dev) == 0);
	int reports = 0;
	snprintf(msg, sizeof(msg), "irq event %u: bogus return value 7", l.irq);
	ktest_log_start(&w);
	// Counted after each interrupt: a hundred reports with their stack dumps outgrow the log.
	for (int i = 0; i < 101; i++) {
		test_fire(&l);
		reports += ktest_log_count(&w, msg);
	}
	KTEST_EXPECT_EQ(t, reports, 100);
	KTEST_EXPECT_EQ(t, l.desc->irq_count, 0);
	KTEST_EXPECT_EQ(t, l.desc->irqs_unhandled, 0);
	test_line_release(&l);
}

// A line whose handler only wakes its thread is judged one interrupt late, by whether the thread
// handled anything in between: a thread that never does makes every interrupt from the second on
// unhandled.
static void spurious_threaded_verdict(struct ktest *t)
{
	struct test_line l;
	struct test_dev dev = { .ret = IRQ_WAKE_THREAD };

	KTEST_ASSERT(t, test_line_init(&l, handle_simple_irq, FAKE_BASIC));
	KTEST_ASSERT(t, request_irq(l.irq, test_handler, 0, "waker", &dev) == 0);
	test_fire(&l);
	KTEST_EXPECT_EQ(t, l.desc->irq_count, 0);
	KTEST_EXPECT_EQ(t, l.desc->irqs_unhandled, 0);
	test_fire(&l);
	test_fire(&l);
	KTEST_EXPECT_EQ(t, l.desc->irq_count, 2);
	KTEST_EXPECT_EQ(t, l.desc->irqs_unhandled, 2);
	// The thread handled one in between: the next counts as handled.
	atomic_inc(&l.desc->threads_handled);
	test_fire(&l);
	KTEST_EXPECT_EQ(t, l.desc->irqs_unhandled, 2);
	KTEST_EXPECT_EQ(t, l.desc->irq_count, 3);
	// Handled by a primary handler and waking a thread: handled now, nothing deferred.
	dev.ret = (irqreturn_t)(IRQ_HANDLED | IRQ_WAKE_THREAD);
	test_fire(&l);
	KTEST_EXPECT_EQ(t, l.desc->threads_handled_last & SPURIOUS_DEFERRED, 0);
	KTEST_EXPECT_EQ(t, l.desc->irq_count, 4);
	pr_info("ktest: threaded verdicts done\n");
	test_line_release(&l);
}

// With lock-up detection off nothing is counted and no line is disabled.
static void spurious_noirqdebug(struct ktest *t)
{
	struct test_line l;
	struct test_dev dev = {};

	KTEST_ASSERT(t, test_line_init(&l, handle_simple_irq, FAKE_BASIC | FAKE_DISABLE));
	KTEST_ASSERT(t, request_irq(l.irq, test_handler, 0, "stuck", &dev) == 0);
	noirqdebug = true;
	fire_window(&l, &dev, 100000, 100000);
	noirqdebug = false;
	KTEST_EXPECT_EQ(t, l.desc->irq_count, 0);
	KTEST_EXPECT_EQ(t, l.desc->irqs_unhandled, 0);
	KTEST_EXPECT(t, !irqd_test(&l, IRQD_IRQ_DISABLED));
	test_line_release(&l);
}

// The misrouted poll is global: with irqfixup set, a real interrupt on another CPU that nobody
// handled polls the case's lines as well. Only the polls made for the case's own interrupts, on
// its CPU while it fires them, are counted.
static int polled_fire_cpu = -1;

static void count_own_poll(struct test_dev *dev)
{
	if (smp_processor_id() == (unsigned int)READ_ONCE(polled_fire_cpu))
		(*(unsigned int *)dev->arg)++;
}

static void fire_counting_polls(struct test_line *l)
{
	preempt_disable();
	WRITE_ONCE(polled_fire_cpu, (int)smp_processor_id());
	test_fire(l);
	WRITE_ONCE(polled_fire_cpu, -1);
	preempt_enable();
}

// Misrouted interrupts: an unhandled one ("irqfixup") makes the other shared lines run their
// chains, timer lines excepted; a line that handles it takes the unhandled mark back. With
// "irqpoll" the handled interrupts of a polling line poll too.
static void spurious_misrouted_poll(struct ktest *t)
{
	// Written for a CPU without a running tick.
	struct ktest_tick_held held;

	struct test_line src, other, timer;
	struct test_dev s = { .ret = IRQ_NONE }, o = { .ret = IRQ_HANDLED },
			tm = { .ret = IRQ_HANDLED };
	unsigned int o_polls = 0, tm_polls = 0;

	o.during = count_own_poll;
	o.arg = &o_polls;
	tm.during = count_own_poll;
	tm.arg = &tm_polls;

	KTEST_ASSERT(t, test_line_init(&src, handle_simple_irq, FAKE_BASIC));
	KTEST_ASSERT(t, test_line_init(&other, handle_simple_irq, FAKE_BASIC));
	KTEST_ASSERT(t, test_line_init(&timer, handle_simple_irq, FAKE_BASIC));
	KTEST_ASSERT(t, request_irq(src.irq, test_handler, IRQREQ_SHARED | IRQREQ_IRQPOLL, "src",
				    &s) == 0);
	KTEST_ASSERT(t, request_irq(other.irq, test_handler, IRQREQ_SHARED, "other", &o) == 0);
	KTEST_ASSERT(t, request_irq(timer.irq, test_handler, IRQREQ_SHARED | IRQREQ_TIMER,
				    "timer", &tm) == 0);

	irqfixup = 1;
	fire_counting_polls(&src);
	KTEST_EXPECT_EQ(t, o_polls, 1);
	KTEST_EXPECT_EQ(t, tm_polls, 0);
	KTEST_EXPECT_EQ(t, src.desc->irqs_unhandled, 0);
	KTEST_EXPECT_EQ(t, src.desc->irq_count, 1);
	// Handled interrupts poll only with "irqpoll".
	s.ret = IRQ_HANDLED;
	fire_counting_polls(&src);
	KTEST_EXPECT_EQ(t, o_polls, 1);
	irqfixup = 2;
	fire_counting_polls(&src);
	KTEST_EXPECT_EQ(t, o_polls, 2);
	KTEST_EXPECT_EQ(t, tm_polls, 0);
	irqfixup = 0;
	// A disabled line is not polled for others.
	disable_irq(other.irq);
	irqfixup = 1;
	s.ret = IRQ_NONE;
	fire_counting_polls(&src);
	irqfixup = 0;
	KTEST_EXPECT_EQ(t, o_polls, 2);
	KTEST_EXPECT_EQ(t, src.desc->irqs_unhandled, 1);
	enable_irq(other.irq);

	test_line_release(&src);
	test_line_release(&other);
	test_line_release(&timer);
}

// The poller runs the chains of lines the detector disabled, even though they are disabled.
static void spurious_poller_runs_disabled_lines(struct ktest *t)
{
	struct test_line l;
	struct test_dev dev = {};

	KTEST_ASSERT(t, test_line_init(&l, handle_simple_irq, FAKE_BASIC | FAKE_DISABLE));
	KTEST_ASSERT(t, request_irq(l.irq, test_handler, IRQREQ_SHARED, "stuck", &dev) == 0);
	fire_window(&l, &dev, 100000, 100000);
	KTEST_ASSERT(t, l.desc->istate & IRQS_SPURIOUS_DISABLED);
	stop_poller();
	unsigned int calls = dev.calls;
	unsigned long flags = arch_local_irq_save();
	poll_spurious_irqs(0);
	arch_local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, dev.calls, calls + 1);
	KTEST_EXPECT(t, irqd_test(&l, IRQD_IRQ_DISABLED));
	KTEST_EXPECT(t, !(l.desc->istate & IRQS_POLL_INPROGRESS));
	// A poll arms the timer for the next one.
	KTEST_EXPECT(t, timer_pending(&poll_spurious_irq_timer));
	stop_poller();
	test_line_release(&l);
}

// Disabling a line arms the timer, and from then on it polls the line every 100 ms by itself,
// the line staying disabled; a second action gives the line back and the polls leave it alone.
static void spurious_timer_polls_disabled_line(struct ktest *t)
{
	struct test_line l;
	struct test_dev dev = {}, dev2 = {};
	unsigned int calls;

	KTEST_ASSERT(t, test_line_init(&l, handle_simple_irq, FAKE_BASIC | FAKE_DISABLE));
	KTEST_ASSERT(t, request_irq(l.irq, test_handler, IRQREQ_SHARED, "stuck", &dev) == 0);
	KTEST_EXPECT(t, !timer_pending(&poll_spurious_irq_timer));
	fire_window(&l, &dev, 100000, 100000);
	KTEST_ASSERT(t, l.desc->istate & IRQS_SPURIOUS_DISABLED);
	KTEST_EXPECT(t, timer_pending(&poll_spurious_irq_timer));
	calls = dev.calls;
	// 350 ms: three periods at least.
	msleep(350);
	KTEST_EXPECT_GE(t, dev.calls - calls, 3U);
	KTEST_EXPECT(t, irqd_test(&l, IRQD_IRQ_DISABLED));
	KTEST_EXPECT(t, timer_pending(&poll_spurious_irq_timer));

	KTEST_ASSERT(t, request_irq(l.irq, test_handler, IRQREQ_SHARED, "second", &dev2) == 0);
	KTEST_EXPECT(t, !(l.desc->istate & IRQS_SPURIOUS_DISABLED));
	calls = dev.calls;
	msleep(250);
	KTEST_EXPECT_EQ(t, dev.calls, calls);
	stop_poller();
	free_irq(l.irq, &dev2);
	test_line_release(&l);
}

KTEST_SUITE(irq_spurious, KTEST_CASE(spurious_window_limit),
	    KTEST_CASE(spurious_gap_restarts_count), KTEST_CASE(spurious_bogus_result),
	    KTEST_CASE(spurious_threaded_verdict), KTEST_CASE(spurious_noirqdebug),
	    KTEST_CASE(spurious_misrouted_poll), KTEST_CASE(spurious_poller_runs_disabled_lines),
	    KTEST_CASE(spurious_timer_polls_disabled_line));
