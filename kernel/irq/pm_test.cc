// Affinity, migration, wake-up and system suspend of lines, on fake controllers.
#include "irq_fixture.h"
#include <norvo/suspend.h>

// Routing of a line that can only move while masked is recorded and applied at its next
// interrupt; one that can move at once is applied or refused by the chip right away.
static void affinity_deferred_and_immediate(struct ktest *t)
{
	struct test_line l;
	struct test_dev dev = {};
	struct cpumask all;
	unsigned long flags;

	cpumask_setall(&all);
	KTEST_ASSERT(t, test_line_init(&l, handle_level_irq, FAKE_BASIC | FAKE_SET_AFFINITY));
	KTEST_ASSERT(t, request_irq(l.irq, test_handler, 0, "dev", &dev) == 0);
	fake_clear(&l.fc);
	cpumask_copy(&l.desc->irq_data.affinity, &all);
	KTEST_EXPECT(t, irq_can_set_affinity(l.irq));
	KTEST_EXPECT_EQ(t, irq_set_affinity(l.irq, cpumask_of(0)), 0);
	KTEST_EXPECT_STREQ(t, l.fc.log, "");
	KTEST_EXPECT(t, irqd_is_setaffinity_pending(&l.desc->irq_data));
	KTEST_EXPECT(t, cpumask_equal(&l.desc->pending_mask, cpumask_of(0)));
	KTEST_EXPECT(t, cpumask_equal(&l.desc->irq_data.affinity, &all));

	// The controller's acknowledge code moves the line, masked.
	raw_spin_lock_irqsave(&l.desc->lock, flags);
	irq_move_irq(&l.desc->irq_data);
	raw_spin_unlock_irqrestore(&l.desc->lock, flags);
	KTEST_EXPECT_STREQ(t, l.fc.log, "mask set_affinity unmask");
	KTEST_EXPECT(t, cpumask_equal(&l.desc->irq_data.affinity, cpumask_of(0)));
	KTEST_EXPECT(t, cpumask_empty(&l.desc->pending_mask));
	KTEST_EXPECT(t, !irqd_is_setaffinity_pending(&l.desc->irq_data));

	// A pending routing without an online CPU is dropped; the line keeps its routing.
	fake_clear(&l.fc);
	KTEST_EXPECT_EQ(t, irq_set_affinity(l.irq, cpumask_of(NR_CPUS - 1)), 0);
	raw_spin_lock_irqsave(&l.desc->lock, flags);
	irq_move_masked_irq(&l.desc->irq_data);
	raw_spin_unlock_irqrestore(&l.desc->lock, flags);
	KTEST_EXPECT_STREQ(t, l.fc.log, "");
	KTEST_EXPECT(t, cpumask_empty(&l.desc->pending_mask));
	KTEST_EXPECT(t, cpumask_equal(&l.desc->irq_data.affinity, cpumask_of(0)));

	// Movable in process context: at once; a refusal is returned and changes nothing.
	irq_set_status_flags(l.irq, IRQ_MOVE_PCNTXT);
	cpumask_copy(&l.desc->irq_data.affinity, &all);
	irqd_clear(&l.desc->irq_data, IRQD_AFFINITY_SET);
	l.fc.set_affinity_ret = -ENOSPC;
	KTEST_EXPECT_EQ(t, irq_set_affinity(l.irq, cpumask_of(0)), -ENOSPC);
	KTEST_EXPECT(t, cpumask_equal(&l.desc->irq_data.affinity, &all));
	KTEST_EXPECT(t, !irqd_affinity_was_set(&l.desc->irq_data));
	l.fc.set_affinity_ret = IRQ_SET_MASK_OK_NOCOPY;
	KTEST_EXPECT_EQ(t, irq_set_affinity(l.irq, cpumask_of(0)), 0);
	KTEST_EXPECT(t, cpumask_equal(&l.desc->irq_data.affinity, &all));
	l.fc.set_affinity_ret = IRQ_SET_MASK_OK;
	KTEST_EXPECT_EQ(t, irq_set_affinity(l.irq, cpumask_of(0)), 0);
	KTEST_EXPECT(t, cpumask_equal(&l.desc->irq_data.affinity, cpumask_of(0)));
	KTEST_EXPECT(t, irqd_affinity_was_set(&l.desc->irq_data));
	test_line_release(&l);
}

// Lines that cannot be re-targeted, and the routing a line gets when requested.
static void affinity_at_request(struct ktest *t)
{
	struct test_line l;
	struct test_dev dev = {};

	KTEST_ASSERT(t, test_line_init(&l, handle_level_irq, FAKE_BASIC));
	KTEST_EXPECT(t, !irq_can_set_affinity(l.irq));
	KTEST_EXPECT_EQ(t, irq_set_affinity(l.irq, cpumask_of(0)), -EINVAL);
	test_line_release(&l);
	KTEST_EXPECT(t, !irq_can_set_affinity(l.irq));

	KTEST_ASSERT(t, test_line_init(&l, handle_level_irq, FAKE_BASIC | FAKE_SET_AFFINITY));
	irq_set_status_flags(l.irq, IRQ_PER_CPU);
	KTEST_EXPECT(t, !irq_can_set_affinity(l.irq));
	irq_clear_status_flags(l.irq, IRQ_PER_CPU);
	KTEST_ASSERT(t, request_irq(l.irq, test_handler, 0, "dev", &dev) == 0);
	KTEST_EXPECT(t, strstr(l.fc.log, "set_affinity") != NULL);
	struct cpumask expect;
	cpumask_and(&expect, cpu_online_mask, &irq_default_affinity);
	KTEST_EXPECT(t, cpumask_equal(&l.desc->irq_data.affinity, &expect));

	// A hint is recorded and applied; a line must not be freed with one left.
	KTEST_EXPECT_EQ(t, irq_set_affinity_hint(l.irq, cpumask_of(0)), 0);
	KTEST_EXPECT(t, l.desc->affinity_hint == cpumask_of(0));
	KTEST_EXPECT(t, cpumask_equal(&l.desc->pending_mask, cpumask_of(0)));
	KTEST_EXPECT_EQ(t, irq_set_affinity_hint(l.irq, NULL), 0);
	test_line_release(&l);
}

// Wake-up enables nest; the chip hears the first and last; an unbalanced disable is reported.
static void wake_depth(struct ktest *t)
{
	struct test_line l;
	struct ktest_log w;
	char msg[48];

	KTEST_ASSERT(t, test_line_init(&l, handle_level_irq, FAKE_BASIC | FAKE_SET_WAKE));
	KTEST_EXPECT_EQ(t, enable_irq_wake(l.irq), 0);
	KTEST_EXPECT_EQ(t, enable_irq_wake(l.irq), 0);
	KTEST_EXPECT_EQ(t, disable_irq_wake(l.irq), 0);
	KTEST_EXPECT_EQ(t, l.desc->wake_depth, 1);
	KTEST_EXPECT(t, irqd_is_wakeup_set(&l.desc->irq_data));
	KTEST_EXPECT_STREQ(t, l.fc.log, "wake_on");
	ktest_log_start(&w);
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, disable_irq_wake(l.irq), 0);
	KTEST_EXPECT_EQ(t, disable_irq_wake(l.irq), 0);
	KTEST_FAULT_END(t);
	snprintf(msg, sizeof(msg), "Unbalanced IRQ %u wake disable", l.irq);
	KTEST_EXPECT_EQ(t, ktest_log_count(&w, msg), 1);
	KTEST_EXPECT_STREQ(t, l.fc.log, "wake_on wake_off");
	KTEST_EXPECT(t, !irqd_is_wakeup_set(&l.desc->irq_data));

	// A chip that refuses leaves the depth where it was.
	l.fc.set_wake_ret = -EIO;
	KTEST_EXPECT_EQ(t, enable_irq_wake(l.irq), -EIO);
	KTEST_EXPECT_EQ(t, l.desc->wake_depth, 0);
	test_line_release(&l);

	KTEST_ASSERT(t, test_line_init(&l, handle_level_irq, FAKE_BASIC));
	KTEST_EXPECT_EQ(t, enable_irq_wake(l.irq), -ENXIO);
	KTEST_EXPECT_EQ(t, l.desc->wake_depth, 0);
	l.fc.chip.flags = IRQCHIP_SKIP_SET_WAKE;
	KTEST_EXPECT_EQ(t, enable_irq_wake(l.irq), 0);
	KTEST_EXPECT_EQ(t, l.desc->wake_depth, 1);
	test_line_release(&l);
}

// System suspend: ordinary lines are disabled (and masked on chips that ask), no-suspend lines
// stay enabled, wake-up lines are armed; an interrupt on an armed line reports a wake-up and is
// kept for resume, which replays it. Forced resume re-enables a line a driver left enabled and
// leaves one it had disabled at its depth.
static void suspend_and_resume(struct ktest *t)
{
	struct test_line plain, waker, nosusp, forced, forced_off;
	struct test_dev d1 = { .ret = IRQ_HANDLED }, d2 = d1, d3 = d1, d4 = d1, d5 = d1;

	KTEST_ASSERT(t, test_line_init(&plain, handle_edge_irq, FAKE_BASIC, IRQCHIP_MASK_ON_SUSPEND));
	KTEST_ASSERT(t, test_line_init(&waker, handle_edge_irq,
				       FAKE_BASIC | FAKE_SET_WAKE | FAKE_RETRIGGER));
	KTEST_ASSERT(t, test_line_init(&nosusp, handle_edge_irq, FAKE_BASIC));
	KTEST_ASSERT(t, test_line_init(&forced, handle_edge_irq, FAKE_BASIC));
	KTEST_ASSERT(t, test_line_init(&forced_off, handle_edge_irq, FAKE_BASIC));
	KTEST_ASSERT(t, request_irq(plain.irq, test_handler, 0, "plain", &d1) == 0);
	KTEST_ASSERT(t, request_irq(waker.irq, test_handler, 0, "waker", &d2) == 0);
	KTEST_ASSERT(t, request_irq(nosusp.irq, test_handler, IRQREQ_NO_SUSPEND, "nosusp", &d3) == 0);
	KTEST_ASSERT(t, request_irq(forced.irq, test_handler, IRQREQ_NO_SUSPEND | IRQREQ_FORCE_RESUME,
				    "forced", &d4) == 0);
	KTEST_ASSERT(t, request_irq(forced_off.irq, test_handler,
				    IRQREQ_NO_SUSPEND | IRQREQ_FORCE_RESUME, "forced", &d5) == 0);
	KTEST_ASSERT(t, enable_irq_wake(waker.irq) == 0);
	disable_irq(forced_off.irq);
	struct fake_chip *chips[] = { &plain.fc, &waker.fc, &nosusp.fc, &forced.fc, &forced_off.fc };
	for (struct fake_chip *fc : chips)
		fake_clear(fc);

	pm_abort_suspend = false;
	suspend_device_irqs();
	KTEST_EXPECT(t, plain.desc->istate & IRQS_SUSPENDED);
	KTEST_EXPECT_EQ(t, plain.desc->depth, 1);
	KTEST_EXPECT_STREQ(t, plain.fc.log, "mask");
	KTEST_EXPECT(t, irqd_is_wakeup_armed(&waker.desc->irq_data));
	KTEST_EXPECT(t, !irqd_irq_disabled(&waker.desc->irq_data));
	KTEST_EXPECT_EQ(t, nosusp.desc->depth, 0);
	KTEST_EXPECT_EQ(t, forced.desc->depth, 0);

	test_fire(&waker);
	KTEST_EXPECT_EQ(t, d2.calls, 0);
	KTEST_EXPECT(t, pm_abort_suspend);
	KTEST_EXPECT(t, irqd_irq_disabled(&waker.desc->irq_data));
	KTEST_EXPECT(t, waker.desc->istate & IRQS_PENDING);
	test_fire(&nosusp);
	KTEST_EXPECT_EQ(t, d3.calls, 1);

	resume_device_irqs();
	KTEST_EXPECT_EQ(t, plain.desc->depth, 0);
	KTEST_EXPECT(t, !(plain.desc->istate & IRQS_SUSPENDED));
	KTEST_EXPECT_STREQ(t, plain.fc.log, "mask unmask");
	KTEST_EXPECT_EQ(t, waker.desc->depth, 0);
	KTEST_EXPECT_STREQ(t, waker.fc.log, "mask ack unmask retrigger");
	KTEST_EXPECT(t, !irqd_is_wakeup_armed(&waker.desc->irq_data));
	KTEST_EXPECT_STREQ(t, nosusp.fc.log, "ack");
	KTEST_EXPECT_EQ(t, forced.desc->depth, 0);
	KTEST_EXPECT_STREQ(t, forced.fc.log, "unmask");
	KTEST_EXPECT_EQ(t, forced_off.desc->depth, 1);
	KTEST_EXPECT(t, irqd_irq_disabled(&forced_off.desc->irq_data));

	enable_irq(forced_off.irq);
	disable_irq_wake(waker.irq);
	struct test_line *lines[] = { &plain, &waker, &nosusp, &forced, &forced_off };
	for (struct test_line *l : lines)
		test_line_release(l);
	pm_abort_suspend = false;
}

KTEST_SUITE(irq_pm, KTEST_CASE(affinity_deferred_and_immediate), KTEST_CASE(affinity_at_request),
	    KTEST_CASE(wake_depth), KTEST_CASE(suspend_and_resume));
