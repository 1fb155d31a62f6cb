// Requesting and freeing lines on fake controllers: the argument checks, start-up and shut-down,
// the sharing rules and their messages, oneshot bits, nested disable/enable, and the per-CPU-device
// variants.
#include "irq_fixture.h"
#include <norvo/percpu.h>
#include <norvo/sched.h>
#include <norvo/device.h>
#include <norvo/devres.h>
#include <norvo/slab.h>

// Refused requests, in the order the checks come.
static void request_refusals(struct ktest *t)
{
	struct test_line l;
	struct test_dev dev = {};
	int no_desc;

	KTEST_ASSERT(t, test_line_init(&l, handle_level_irq, FAKE_BASIC));
	no_desc = irq_alloc_desc(-1);
	KTEST_ASSERT(t, no_desc > 0);
	irq_free_desc((unsigned int)no_desc);
	const struct {
		unsigned int irq;
		irq_handler_t handler, thread_fn;
		unsigned long flags;
		void *dev_id;
		int ret;
	} cases[] = {
		// Sharing needs a cookie, checked before the line is even looked up.
		{ (unsigned int)no_desc, test_handler, NULL, IRQREQ_SHARED, NULL, -EINVAL },
		{ l.irq, test_handler, NULL, IRQREQ_COND_SUSPEND, &dev, -EINVAL },
		{ l.irq, test_handler, NULL, IRQREQ_SHARED | IRQREQ_NO_SUSPEND | IRQREQ_COND_SUSPEND,
		  &dev, -EINVAL },
		{ (unsigned int)no_desc, test_handler, NULL, 0, &dev, -EINVAL },
		{ l.irq, NULL, NULL, 0, &dev, -EINVAL },
	};
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, request_threaded_irq(c.irq, c.handler, c.thread_fn, c.flags, "dev",
							c.dev_id),
				c.ret);
	KTEST_EXPECT(t, l.desc->action == NULL);

	irq_set_status_flags(l.irq, IRQ_NOREQUEST);
	KTEST_EXPECT_EQ(t, request_irq(l.irq, test_handler, 0, "dev", &dev), -EINVAL);
	irq_clear_status_flags(l.irq, IRQ_NOREQUEST);

	// A per-CPU-device line is requested through its own interface only.
	KTEST_ASSERT(t, irq_set_percpu_devid(l.irq) == 0);
	struct ktest_log w;
	ktest_log_start(&w);
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, request_irq(l.irq, test_handler, 0, "dev", &dev), -EINVAL);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, ktest_log_count(&w, "WARNING: "), 1);
	test_line_release(&l);

	// A line nobody set up a controller for cannot be requested.
	int bare = irq_alloc_desc(-1);
	KTEST_ASSERT(t, bare > 0);
	KTEST_EXPECT_EQ(t, request_irq((unsigned int)bare, test_handler, 0, "dev", &dev), -ENOSYS);
	irq_free_desc((unsigned int)bare);
}

// The first action starts the line (unless it must stay off); the last one leaving shuts it
// down, and the controller's resources follow the same life.
static void request_first_starts_last_shuts_down(struct ktest *t)
{
	struct test_line l;
	struct test_dev a = { .ret = IRQ_HANDLED }, b = { .ret = IRQ_HANDLED };

	KTEST_ASSERT(t, test_line_init(&l, handle_level_irq,
				       FAKE_BASIC | FAKE_STARTUP | FAKE_SHUTDOWN | FAKE_RESOURCES));
	KTEST_EXPECT_EQ(t, l.desc->depth, 1);
	KTEST_ASSERT(t, request_irq(l.irq, test_handler, IRQREQ_SHARED, "a", &a) == 0);
	KTEST_ASSERT(t, request_irq(l.irq, test_handler, IRQREQ_SHARED, "b", &b) == 0);
	KTEST_EXPECT_STREQ(t, l.fc.log, "request_resources startup");
	KTEST_EXPECT_EQ(t, l.desc->depth, 0);
	KTEST_EXPECT_EQ(t, l.desc->nr_actions, 2);
	KTEST_EXPECT(t, !irqd_test(&l, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED));
	test_fire(&l);
	KTEST_EXPECT_EQ(t, a.calls + b.calls, 2);

	fake_clear(&l.fc);
	free_irq(l.irq, &a);
	KTEST_EXPECT_STREQ(t, l.fc.log, "");
	free_irq(l.irq, &b);
	KTEST_EXPECT_STREQ(t, l.fc.log, "shutdown release_resources");
	KTEST_EXPECT_EQ(t, l.desc->depth, 1);
	KTEST_EXPECT(t, irqd_test(&l, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED));
	test_line_release(&l);

	// IRQ_NOAUTOEN: installed but left disabled until enabled.
	KTEST_ASSERT(t, test_line_init(&l, handle_level_irq, FAKE_BASIC | FAKE_STARTUP));
	irq_set_status_flags(l.irq, IRQ_NOAUTOEN);
	KTEST_ASSERT(t, request_irq(l.irq, test_handler, 0, "a", &a) == 0);
	KTEST_EXPECT_STREQ(t, l.fc.log, "");
	KTEST_EXPECT_EQ(t, l.desc->depth, 1);
	enable_irq(l.irq);
	KTEST_EXPECT_STREQ(t, l.fc.log, "unmask");
	KTEST_EXPECT_EQ(t, l.desc->depth, 0);
	test_line_release(&l);

	// The controller's refusal of its resources ends the request with its error and a report.
	KTEST_ASSERT(t, test_line_init(&l, handle_level_irq, FAKE_BASIC | FAKE_RESOURCES));
	l.fc.resources_ret = -EBUSY;
	struct ktest_log w;
	char msg[80];
	ktest_log_start(&w);
	KTEST_EXPECT_EQ(t, request_irq(l.irq, test_handler, 0, "a", &a), -EBUSY);
	snprintf(msg, sizeof(msg), "genirq: Failed to request resources for a (irq %u) on irqchip fake",
		 l.irq);
	KTEST_EXPECT_EQ(t, ktest_log_count(&w, msg), 1);
	KTEST_EXPECT(t, l.desc->action == NULL);
	test_line_release(&l);
}

// Sharers must agree: both ask for sharing, with the same trigger, oneshot and per-CPU flags.
static void request_sharing_rules(struct ktest *t)
{
	struct test_line l;
	struct test_dev a = {}, b = {};
	struct ktest_log w;
	char msg[80];

	KTEST_ASSERT(t, test_line_init(&l, handle_level_irq, FAKE_BASIC));
	KTEST_ASSERT(t, request_irq(l.irq, test_handler, IRQREQ_SHARED | IRQ_TYPE_EDGE_RISING, "a",
				    &a) == 0);
	const struct {
		unsigned long flags;
		int messages;
	} cases[] = {
		{ 0, 1 },
		{ IRQREQ_SHARED | IRQ_TYPE_LEVEL_HIGH, 1 },
		{ IRQREQ_SHARED | IRQ_TYPE_EDGE_RISING | IRQREQ_ONESHOT, 1 },
		{ IRQREQ_SHARED | IRQ_TYPE_EDGE_RISING | IRQREQ_PERCPU, 1 },
		// A prober expects refusals: no message.
		{ IRQREQ_SHARED | IRQ_TYPE_LEVEL_HIGH | IRQREQ_PROBE_SHARED, 0 },
	};
	snprintf(msg, sizeof(msg), "genirq: Flags mismatch irq %u. ", l.irq);
	for (const auto &c : cases) {
		ktest_log_start(&w);
		KTEST_EXPECT_EQ(t, request_irq(l.irq, test_handler, c.flags, "b", &b), -EBUSY);
		KTEST_EXPECT_EQ(t, ktest_log_count(&w, msg), c.messages);
	}
	ktest_log_start(&w);
	request_irq(l.irq, test_handler, IRQ_TYPE_LEVEL_HIGH, "b", &b);
	snprintf(msg, sizeof(msg), "genirq: Flags mismatch irq %u. 00000004 (b) vs. 00000081 (a)",
		 l.irq);
	KTEST_EXPECT_EQ(t, ktest_log_count(&w, msg), 1);

	// Agreeing flags: joins, and the line keeps the trigger it has (the chip could not set one,
	// so the request's differs and is reported).
	ktest_log_start(&w);
	KTEST_EXPECT_EQ(t, request_irq(l.irq, test_handler, IRQREQ_SHARED | IRQ_TYPE_EDGE_RISING,
				       "b", &b),
			0);
	snprintf(msg, sizeof(msg), "genirq: irq %u uses trigger mode 0; requested 1", l.irq);
	KTEST_EXPECT_EQ(t, ktest_log_count(&w, msg), 1);
	KTEST_EXPECT_EQ(t, l.desc->nr_actions, 2);
	KTEST_EXPECT(t, can_request_irq(l.irq, IRQREQ_SHARED));
	KTEST_EXPECT(t, !can_request_irq(l.irq, 0));
	test_line_release(&l);
}

// Polls for a thread's progress, giving the CPU away so that a thread on this CPU can run.
template <typename F>
static bool yield_until_true(F cond)
{
	for (unsigned long i = 0; i < 2000000; i++) {
		if (cond())
			return true;
		if (!(i % 16))
			yield();
		cpu_relax();
	}
	return false;
}

// A threaded handler runs in its own thread, "irq/<line>-<name>"; a oneshot line stays masked
// from the interrupt until that thread is done, and freeing the line stops the thread.
static void request_threaded_oneshot(struct ktest *t)
{
	struct test_line l;
	static struct test_dev dev;
	struct task_struct *thread;
	char comm[TASK_COMM_LEN];

	dev = (struct test_dev){ .ret = IRQ_HANDLED };
	KTEST_ASSERT(t, test_line_init(&l, handle_fasteoi_irq, FAKE_BASIC));
	// No primary handler: the default one only wakes the thread, which needs oneshot.
	KTEST_EXPECT_EQ(t, request_threaded_irq(l.irq, NULL, test_thread_fn, 0, "tdev", &dev),
			-EINVAL);
	KTEST_ASSERT(t, request_threaded_irq(l.irq, NULL, test_thread_fn, IRQREQ_ONESHOT, "tdev",
					     &dev) == 0);
	thread = l.desc->action->thread;
	KTEST_ASSERT(t, thread);
	snprintf(comm, sizeof(comm), "irq/%u-tdev", l.irq);
	KTEST_EXPECT_STREQ(t, thread->comm, comm);

	for (unsigned int n = 1; n <= 3; n++) {
		fake_clear(&l.fc);
		test_fire(&l);
		// Masked and ended by the interrupt; unmasked only by the thread once it ran.
		KTEST_EXPECT(t, yield_until_true([n] { return READ_ONCE(dev.thread_calls) == n; }));
		synchronize_irq(l.irq);
		KTEST_EXPECT_EQ(t, dev.irq, (int)l.irq);
		KTEST_EXPECT_STREQ(t, l.fc.log, "mask eoi unmask");
		KTEST_EXPECT(t, !irqd_test(&l, IRQD_IRQ_MASKED));
		KTEST_EXPECT_EQ(t, atomic_read(&l.desc->threads_active), 0);
	}
	get_task_struct(thread);
	free_irq(l.irq, &dev);
	// The stop returns once the thread has left its function; on another CPU it may still be
	// on its way out of the exit path.
	KTEST_EXPECT(t, yield_until_true([thread] { return READ_ONCE(thread->exit_state) == EXIT_DEAD; }));
	put_task_struct(thread);
	test_line_release(&l);
}

// Each oneshot action owns one bit of the line's thread mask: the 33rd has none left.
static void request_oneshot_bits(struct ktest *t)
{
	struct test_line l;
	static struct test_dev devs[33];

	KTEST_ASSERT(t, test_line_init(&l, handle_fasteoi_irq, FAKE_BASIC));
	for (int i = 0; i < 32; i++)
		KTEST_EXPECT_EQ(t, request_irq(l.irq, test_handler, IRQREQ_SHARED | IRQREQ_ONESHOT,
					       "oneshot", &devs[i]),
				0);
	KTEST_EXPECT_EQ(t, request_irq(l.irq, test_handler, IRQREQ_SHARED | IRQREQ_ONESHOT,
				       "oneshot", &devs[32]),
			-EBUSY);
	unsigned long all = 0;
	for (struct irqaction *a = l.desc->action; a; a = a->next) {
		KTEST_EXPECT_EQ(t, all & a->thread_mask, 0);
		all |= a->thread_mask;
	}
	KTEST_EXPECT_EQ(t, all, ~0UL);
	test_line_release(&l);

	// A controller that keeps its lines masked until EOI needs no oneshot masking.
	KTEST_ASSERT(t, test_line_init(&l, handle_fasteoi_irq, FAKE_BASIC, IRQCHIP_ONESHOT_SAFE));
	KTEST_ASSERT(t, request_irq(l.irq, test_handler, IRQREQ_ONESHOT, "safe", &devs[0]) == 0);
	KTEST_EXPECT(t, !(l.desc->action->flags & IRQREQ_ONESHOT));
	KTEST_EXPECT(t, !(l.desc->istate & IRQS_ONESHOT));
	test_line_release(&l);
}

// disable and enable nest; an enable too many is reported and changes nothing.
static void request_nested_disable_enable(struct ktest *t)
{
	struct test_line l;
	struct test_dev a = {};
	struct ktest_log w;
	char msg[40];

	KTEST_ASSERT(t, test_line_init(&l, handle_level_irq, FAKE_BASIC | FAKE_DISABLE));
	KTEST_ASSERT(t, request_irq(l.irq, test_handler, 0, "a", &a) == 0);
	fake_clear(&l.fc);
	disable_irq(l.irq);
	disable_irq(l.irq);
	enable_irq(l.irq);
	KTEST_EXPECT_EQ(t, l.desc->depth, 1);
	KTEST_EXPECT(t, irqd_test(&l, IRQD_IRQ_DISABLED));
	KTEST_EXPECT_STREQ(t, l.fc.log, "disable");
	enable_irq(l.irq);
	KTEST_EXPECT_EQ(t, l.desc->depth, 0);
	KTEST_EXPECT(t, !irqd_test(&l, IRQD_IRQ_DISABLED));
	KTEST_EXPECT_STREQ(t, l.fc.log, "disable unmask");

	ktest_log_start(&w);
	KTEST_FAULT_BEGIN(t);
	enable_irq(l.irq);
	KTEST_FAULT_END(t);
	snprintf(msg, sizeof(msg), "Unbalanced enable for IRQ %u", l.irq);
	KTEST_EXPECT_EQ(t, ktest_log_count(&w, msg), 1);
	KTEST_EXPECT_EQ(t, l.desc->depth, 0);

	KTEST_EXPECT_EQ(t, disable_irq_nosync(l.irq + 100000), -EINVAL);
	KTEST_EXPECT(t, disable_hardirq(l.irq));
	enable_irq(l.irq);
	test_line_release(&l);
}

// Freeing with a cookie that no action carries changes nothing and is reported.
static void request_free_unknown_cookie(struct ktest *t)
{
	struct test_line l;
	struct test_dev a = {}, other = {};
	struct ktest_log w;
	char msg[48];

	KTEST_ASSERT(t, test_line_init(&l, handle_level_irq, FAKE_BASIC));
	KTEST_ASSERT(t, request_irq(l.irq, test_handler, IRQREQ_SHARED, "a", &a) == 0);
	ktest_log_start(&w);
	KTEST_FAULT_BEGIN(t);
	free_irq(l.irq, &other);
	KTEST_FAULT_END(t);
	snprintf(msg, sizeof(msg), "Trying to free already-free IRQ %u", l.irq);
	KTEST_EXPECT_EQ(t, ktest_log_count(&w, msg), 1);
	KTEST_EXPECT(t, l.desc->action && l.desc->action->dev_id == &a);
	KTEST_EXPECT_EQ(t, l.desc->depth, 0);
	test_line_release(&l);
}

// A line the spurious detector disabled gets another chance when a second handler joins.
static void request_second_handler_reenables_spurious_line(struct ktest *t)
{
	struct test_line l;
	struct test_dev a = {}, b = {};

	KTEST_ASSERT(t, test_line_init(&l, handle_level_irq, FAKE_BASIC));
	KTEST_ASSERT(t, request_irq(l.irq, test_handler, IRQREQ_SHARED, "a", &a) == 0);
	// As note_interrupt leaves it.
	unsigned long flags;
	raw_spin_lock_irqsave(&l.desc->lock, flags);
	l.desc->istate |= IRQS_SPURIOUS_DISABLED;
	l.desc->depth++;
	irq_disable(l.desc);
	l.desc->irq_count = 7;
	raw_spin_unlock_irqrestore(&l.desc->lock, flags);

	KTEST_ASSERT(t, request_irq(l.irq, test_handler, IRQREQ_SHARED, "b", &b) == 0);
	KTEST_EXPECT(t, !(l.desc->istate & IRQS_SPURIOUS_DISABLED));
	KTEST_EXPECT_EQ(t, l.desc->depth, 0);
	KTEST_EXPECT(t, !irqd_test(&l, IRQD_IRQ_DISABLED));
	KTEST_EXPECT_EQ(t, l.desc->irq_count, 0);
	test_line_release(&l);
}

// Static actions (early users) install and remove like requested ones.
static void request_static_action(struct ktest *t)
{
	struct test_line l;
	struct test_dev a = { .ret = IRQ_HANDLED };
	struct irqaction act = { .handler = test_handler, .dev_id = &a, .name = "static" };

	KTEST_ASSERT(t, test_line_init(&l, handle_edge_irq, FAKE_BASIC));
	KTEST_ASSERT(t, setup_irq(l.irq, &act) == 0);
	KTEST_EXPECT_EQ(t, act.irq, l.irq);
	test_fire(&l);
	KTEST_EXPECT_EQ(t, a.calls, 1);
	remove_irq(l.irq, &act);
	KTEST_EXPECT(t, l.desc->action == NULL);
	KTEST_EXPECT_EQ(t, request_any_context_irq(l.irq, test_handler, 0, "any", &a),
			IRQC_IS_HARDIRQ);
	test_line_release(&l);
}

// Per-CPU-device lines: refusals, and a handler freed while some CPU still has the line enabled
// is kept.
static void request_percpu_devid(struct ktest *t)
{
	struct test_line l;
	struct test_dev __percpu *pdev = alloc_percpu(struct test_dev);
	struct ktest_log w;
	char msg[48];

	KTEST_ASSERT(t, pdev);
	KTEST_ASSERT(t, test_line_init(&l, handle_percpu_devid_irq, FAKE_BASIC));
	// Not a per-CPU-device line yet.
	KTEST_EXPECT_EQ(t, request_percpu_irq(l.irq, test_handler, "pcpu", pdev), -EINVAL);
	KTEST_ASSERT(t, irq_set_percpu_devid(l.irq) == 0);
	KTEST_EXPECT_EQ(t, irq_set_percpu_devid(l.irq), -EINVAL);
	KTEST_EXPECT_EQ(t, request_percpu_irq(l.irq, test_handler, "pcpu", NULL), -EINVAL);
	KTEST_ASSERT(t, request_percpu_irq(l.irq, test_handler, "pcpu", pdev) == 0);
	KTEST_EXPECT_EQ(t, l.desc->action->flags, IRQREQ_PERCPU | IRQREQ_NO_SUSPEND);
	enable_percpu_irq(l.irq, IRQ_TYPE_NONE);

	ktest_log_start(&w);
	KTEST_FAULT_BEGIN(t);
	free_percpu_irq(l.irq, pdev);
	KTEST_FAULT_END(t);
	snprintf(msg, sizeof(msg), "percpu IRQ %u still enabled on CPU%u!", l.irq,
		 smp_processor_id());
	KTEST_EXPECT_EQ(t, ktest_log_count(&w, msg), 1);
	KTEST_EXPECT(t, l.desc->action != NULL);

	// A type the chip cannot take keeps the line off.
	disable_percpu_irq(l.irq);
	fake_chip_init(&l.fc, "fake", FAKE_BASIC | FAKE_SET_TYPE);
	l.fc.set_type_ret = -EINVAL;
	ktest_log_start(&w);
	KTEST_FAULT_BEGIN(t);
	enable_percpu_irq(l.irq, IRQ_TYPE_LEVEL_HIGH);
	KTEST_FAULT_END(t);
	snprintf(msg, sizeof(msg), "failed to set type for IRQ%u", l.irq);
	KTEST_EXPECT_EQ(t, ktest_log_count(&w, msg), 1);
	KTEST_EXPECT(t, cpumask_empty(l.desc->percpu_enabled));

	free_percpu_irq(l.irq, pdev);
	KTEST_EXPECT(t, l.desc->action == NULL);
	irq_free_desc(l.irq);
	free_percpu(pdev);
}

// The controller's line state, through the chip or -EINVAL without its slots.
static void request_irqchip_state(struct ktest *t)
{
	struct test_line l;
	bool state = true;

	KTEST_ASSERT(t, test_line_init(&l, handle_level_irq, FAKE_BASIC));
	KTEST_EXPECT_EQ(t, irq_get_irqchip_state(l.irq, IRQCHIP_STATE_PENDING, &state), -EINVAL);
	KTEST_EXPECT_EQ(t, irq_set_irqchip_state(l.irq, IRQCHIP_STATE_PENDING, true), -EINVAL);
	test_line_release(&l);

	KTEST_ASSERT(t, test_line_init(&l, handle_level_irq, FAKE_BASIC | FAKE_CHIPSTATE));
	KTEST_EXPECT_EQ(t, irq_set_irqchip_state(l.irq, IRQCHIP_STATE_PENDING, true), 0);
	state = false;
	KTEST_EXPECT_EQ(t, irq_get_irqchip_state(l.irq, IRQCHIP_STATE_PENDING, &state), 0);
	KTEST_EXPECT(t, state);
	test_line_release(&l);
}

static void devm_dev_release(struct device *dev)
{
	kfree(dev);
}

static irqreturn_t nested_thread(int, void *)
{
	return IRQ_HANDLED;
}

// Managed requests: the line is freed with the device's resources or by devm_free_irq (and then
// not again), a refused request leaves no record behind, and on a nested-thread line the
// any-context request answers that it is nested.
static void request_managed(struct ktest *t)
{
	struct device *dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);
	struct test_line l, n;
	struct test_dev a = {}, b = {};

	KTEST_ASSERT(t, dev);
	device_initialize(dev);
	dev_set_name(dev, "kt-devm-irq");
	dev->release = devm_dev_release;
	KTEST_ASSERT(t, test_line_init(&l, handle_level_irq, FAKE_BASIC));
	KTEST_ASSERT(t, test_line_init(&n, handle_level_irq, FAKE_BASIC));
	irq_set_nested_thread(n.irq, true);

	// Released with the device.
	KTEST_EXPECT_EQ(t, devm_request_irq(dev, l.irq, test_handler, IRQREQ_SHARED, "a", &a), 0);
	KTEST_EXPECT_EQ(t, devm_request_irq(dev, l.irq, test_handler, IRQREQ_SHARED, "b", &b), 0);
	KTEST_EXPECT_EQ(t, devm_request_any_context_irq(dev, n.irq, nested_thread, 0, "n", &a),
			IRQC_IS_NESTED);
	KTEST_EXPECT(t, n.desc->action && n.desc->action->thread_fn == nested_thread);
	KTEST_EXPECT_EQ(t, devres_release_all(dev), 3);
	KTEST_EXPECT(t, l.desc->action == NULL);
	KTEST_EXPECT(t, n.desc->action == NULL);
	KTEST_EXPECT(t, irqd_test(&l, IRQD_IRQ_DISABLED));

	// Freed by hand: once, and the record goes with it.
	KTEST_EXPECT_EQ(t, devm_request_irq(dev, l.irq, test_handler, IRQREQ_SHARED, "a", &a), 0);
	KTEST_EXPECT_EQ(t, devm_request_irq(dev, l.irq, test_handler, IRQREQ_SHARED, "b", &b), 0);
	devm_free_irq(dev, l.irq, &a);
	KTEST_EXPECT(t, l.desc->action && l.desc->action->dev_id == &b && !l.desc->action->next);
	KTEST_EXPECT_EQ(t, devres_release_all(dev), 1);
	KTEST_EXPECT(t, l.desc->action == NULL);

	// Refused: no record, nothing to release.
	KTEST_EXPECT_EQ(t, devm_request_irq(dev, l.irq, test_handler, IRQREQ_SHARED, "x", NULL),
			-EINVAL);
	KTEST_EXPECT_EQ(t, devm_request_any_context_irq(dev, l.irq, NULL, 0, "y", &a), -EINVAL);
	KTEST_EXPECT_EQ(t, devres_release_all(dev), 0);

	test_line_release(&l);
	test_line_release(&n);
	put_device(dev);
}

KTEST_SUITE(irq_request, KTEST_CASE(request_refusals),
	    KTEST_CASE(request_first_starts_last_shuts_down), KTEST_CASE(request_sharing_rules),
	    KTEST_CASE(request_oneshot_bits), KTEST_CASE(request_threaded_oneshot),
	    KTEST_CASE(request_nested_disable_enable),
	    KTEST_CASE(request_free_unknown_cookie),
	    KTEST_CASE(request_second_handler_reenables_spurious_line),
	    KTEST_CASE(request_static_action), KTEST_CASE(request_percpu_devid),
	    KTEST_CASE(request_irqchip_state), KTEST_CASE(request_managed));
