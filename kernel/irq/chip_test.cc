// Flow handlers and chip wrappers on fake controllers: the order of mask, ack, unmask and eoi
// calls, pending marks and replay, lazy disabling, trigger programming and the reports of lines
// and handlers that misbehave.
#include "irq_fixture.h"
#include <norvo/percpu.h>

// One interrupt on a requested line: the chip calls in order, and the line ends unmasked.
static void flow_chip_call_order(struct ktest *t)
{
	static const struct {
		irq_flow_handler_t flow;
		unsigned int slots;
		unsigned long flags;
		const char *calls;
	} cases[] = {
		{ handle_level_irq, FAKE_BASIC, 0, "mask ack unmask" },
		{ handle_level_irq, FAKE_BASIC | FAKE_MASK_ACK, 0, "mask_ack unmask" },
		{ handle_edge_irq, FAKE_BASIC, 0, "ack" },
		{ handle_fasteoi_irq, FAKE_BASIC, 0, "eoi" },
		{ handle_simple_irq, FAKE_BASIC, 0, "" },
	};

	for (const auto &c : cases) {
		struct test_line l;
		struct test_dev dev = { .ret = IRQ_HANDLED };

		KTEST_ASSERT(t, test_line_init(&l, c.flow, c.slots, c.flags));
		KTEST_ASSERT(t, request_irq(l.irq, test_handler, 0, "dev", &dev) == 0);
		fake_clear(&l.fc);
		test_fire(&l);
		KTEST_EXPECT_STREQ(t, l.fc.log, c.calls);
		KTEST_EXPECT_EQ(t, dev.calls, 1);
		KTEST_EXPECT_EQ(t, dev.irq, l.irq);
		KTEST_EXPECT_EQ(t, kstat_irqs(l.irq), 1);
		KTEST_EXPECT(t, !irqd_test(&l, IRQD_IRQ_MASKED | IRQD_IRQ_INPROGRESS));
		test_line_release(&l);
	}
}

// Without an action (or while disabled) every flow marks the line pending; level and edge lines
// are left masked, fast-EOI lines masked and ended.
static void flow_unhandled_marks_pending(struct ktest *t)
{
	static const struct {
		irq_flow_handler_t flow;
		unsigned long flags;
		const char *calls;
		bool masked;
	} cases[] = {
		{ handle_level_irq, 0, "mask ack", true },
		{ handle_edge_irq, 0, "mask ack", true },
		{ handle_fasteoi_irq, 0, "mask eoi", true },
		// A chip that wants EOI only for handled interrupts gets none.
		{ handle_fasteoi_irq, IRQCHIP_EOI_IF_HANDLED, "mask", true },
		{ handle_simple_irq, 0, "", false },
	};

	for (const auto &c : cases) {
		struct test_line l;

		KTEST_ASSERT(t, test_line_init(&l, c.flow, FAKE_BASIC, c.flags));
		test_fire(&l);
		KTEST_EXPECT_STREQ(t, l.fc.log, c.calls);
		KTEST_EXPECT(t, l.desc->istate & IRQS_PENDING);
		KTEST_EXPECT_EQ(t, irqd_test(&l, IRQD_IRQ_MASKED), c.masked);
		test_line_release(&l);
	}
}

// A level line that fired unhandled is not replayed when it is enabled (it is still asserted if
// the device still wants service); an edge is, through the controller, once.
static void flow_replay_only_edges(struct ktest *t)
{
	struct test_line l;
	struct test_dev dev = { .ret = IRQ_HANDLED };

	KTEST_ASSERT(t, test_line_init(&l, handle_level_irq, FAKE_BASIC | FAKE_RETRIGGER));
	irq_set_status_flags(l.irq, IRQ_LEVEL);
	test_fire(&l);
	KTEST_ASSERT(t, request_irq(l.irq, test_handler, 0, "dev", &dev) == 0);
	KTEST_EXPECT_STREQ(t, l.fc.log, "mask ack unmask");
	KTEST_EXPECT(t, !(l.desc->istate & (IRQS_PENDING | IRQS_REPLAY)));
	test_line_release(&l);

	KTEST_ASSERT(t, test_line_init(&l, handle_edge_irq, FAKE_BASIC | FAKE_RETRIGGER));
	test_fire(&l);
	KTEST_ASSERT(t, request_irq(l.irq, test_handler, 0, "dev", &dev) == 0);
	KTEST_EXPECT_STREQ(t, l.fc.log, "mask ack unmask retrigger");
	KTEST_EXPECT(t, l.desc->istate & IRQS_REPLAY);
	// The replayed edge arrives and is handled; a later enable has nothing to replay.
	fake_clear(&l.fc);
	test_fire(&l);
	disable_irq_nosync(l.irq);
	enable_irq(l.irq);
	KTEST_EXPECT_STREQ(t, l.fc.log, "ack unmask");
	KTEST_EXPECT(t, !(l.desc->istate & IRQS_REPLAY));
	test_line_release(&l);
}

static void fire_once_more(struct test_dev *dev)
{
	struct test_line *l = (struct test_line *)dev->arg;

	if (dev->calls == 1)
		generic_handle_irq(l->irq);
}

// An edge that arrives while the chain runs (as from another CPU) is masked and marked pending
// there; the running CPU unmasks the line and runs the chain once more.
static void flow_edge_during_chain_runs_again(struct ktest *t)
{
	struct test_line l;
	struct test_dev dev = { .ret = IRQ_HANDLED, .during = fire_once_more, .arg = &l };

	KTEST_ASSERT(t, test_line_init(&l, handle_edge_irq, FAKE_BASIC));
	KTEST_ASSERT(t, request_irq(l.irq, test_handler, 0, "dev", &dev) == 0);
	fake_clear(&l.fc);
	test_fire(&l);
	KTEST_EXPECT_EQ(t, dev.calls, 2);
	KTEST_EXPECT_STREQ(t, l.fc.log, "ack mask ack unmask");
	KTEST_EXPECT(t, !(l.desc->istate & IRQS_PENDING));
	KTEST_EXPECT(t, !irqd_test(&l, IRQD_IRQ_MASKED));
	test_line_release(&l);
}

// A oneshot fast-EOI line is masked while its chain runs; with no thread pending it is ended and
// unmasked at once.
static void flow_fasteoi_oneshot(struct ktest *t)
{
	struct test_line l;
	struct test_dev dev = { .ret = IRQ_HANDLED };

	KTEST_ASSERT(t, test_line_init(&l, handle_fasteoi_irq, FAKE_BASIC));
	KTEST_ASSERT(t, request_irq(l.irq, test_handler, IRQREQ_ONESHOT, "dev", &dev) == 0);
	KTEST_EXPECT(t, l.desc->istate & IRQS_ONESHOT);
	fake_clear(&l.fc);
	test_fire(&l);
	KTEST_EXPECT_STREQ(t, l.fc.log, "mask eoi unmask");
	KTEST_EXPECT(t, !irqd_test(&l, IRQD_IRQ_MASKED));
	test_line_release(&l);
}

// Per-CPU lines take no lock: acknowledge, chain, end. Per-CPU-device lines hand each CPU its
// own instance of the cookie.
static void flow_percpu(struct ktest *t)
{
	struct test_line l;
	struct test_dev dev = { .ret = IRQ_HANDLED };

	KTEST_ASSERT(t, test_line_init(&l, handle_percpu_irq, FAKE_BASIC));
	KTEST_ASSERT(t, request_irq(l.irq, test_handler, IRQREQ_PERCPU, "dev", &dev) == 0);
	KTEST_EXPECT(t, irqd_test(&l, IRQD_PER_CPU));
	fake_clear(&l.fc);
	test_fire(&l);
	KTEST_EXPECT_STREQ(t, l.fc.log, "ack eoi");
	KTEST_EXPECT_EQ(t, dev.calls, 1);
	test_line_release(&l);

	struct test_dev __percpu *pdev = alloc_percpu(struct test_dev);
	KTEST_ASSERT(t, pdev);
	KTEST_ASSERT(t, test_line_init(&l, handle_percpu_devid_irq, FAKE_BASIC));
	KTEST_ASSERT(t, irq_set_percpu_devid(l.irq) == 0);
	this_cpu_ptr(pdev)->ret = IRQ_HANDLED;
	KTEST_ASSERT(t, request_percpu_irq(l.irq, test_handler, "percpu", pdev) == 0);
	// Per-CPU-device lines start disabled; each CPU enables its own.
	KTEST_EXPECT_EQ(t, l.desc->depth, 1);
	enable_percpu_irq(l.irq, IRQ_TYPE_NONE);
	KTEST_EXPECT(t, cpumask_test_cpu((int)smp_processor_id(), l.desc->percpu_enabled));
	fake_clear(&l.fc);
	test_fire(&l);
	KTEST_EXPECT_STREQ(t, l.fc.log, "ack eoi");
	KTEST_EXPECT_EQ(t, this_cpu_ptr(pdev)->calls, 1);
	disable_percpu_irq(l.irq);
	free_percpu_irq(l.irq, pdev);
	KTEST_EXPECT(t, l.desc->action == NULL);
	irq_free_desc(l.irq);
	free_percpu(pdev);
}

// A chip without irq_disable keeps the line unmasked when it is disabled; the next interrupt is
// masked by the flow handler and kept pending. A chip with it is masked at once.
static void flow_lazy_disable(struct ktest *t)
{
	struct test_line l;
	struct test_dev dev = { .ret = IRQ_HANDLED };

	KTEST_ASSERT(t, test_line_init(&l, handle_level_irq, FAKE_BASIC));
	KTEST_ASSERT(t, request_irq(l.irq, test_handler, 0, "dev", &dev) == 0);
	fake_clear(&l.fc);
	disable_irq(l.irq);
	KTEST_EXPECT_STREQ(t, l.fc.log, "");
	KTEST_EXPECT(t, irqd_test(&l, IRQD_IRQ_DISABLED));
	KTEST_EXPECT(t, !irqd_test(&l, IRQD_IRQ_MASKED));
	test_fire(&l);
	KTEST_EXPECT_STREQ(t, l.fc.log, "mask ack");
	KTEST_EXPECT_EQ(t, dev.calls, 0);
	KTEST_EXPECT(t, l.desc->istate & IRQS_PENDING);
	enable_irq(l.irq);
	KTEST_EXPECT_STREQ(t, l.fc.log, "mask ack unmask");
	test_line_release(&l);

	KTEST_ASSERT(t, test_line_init(&l, handle_level_irq, FAKE_BASIC | FAKE_DISABLE));
	KTEST_ASSERT(t, request_irq(l.irq, test_handler, 0, "dev", &dev) == 0);
	fake_clear(&l.fc);
	disable_irq(l.irq);
	KTEST_EXPECT_STREQ(t, l.fc.log, "disable");
	KTEST_EXPECT(t, irqd_test(&l, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED));
	enable_irq(l.irq);
	test_line_release(&l);
}

// Installing and removing flow handlers: none without a controller; removal masks the line;
// a chained handler starts the line and keeps drivers away from it.
static void flow_handler_installation(struct ktest *t)
{
	struct test_line l;
	int irq = irq_alloc_desc(-1);
	struct ktest_log w;

	KTEST_ASSERT(t, irq > 0);
	ktest_log_start(&w);
	KTEST_FAULT_BEGIN(t);
	irq_set_handler((unsigned int)irq, handle_level_irq);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, ktest_log_count(&w, "WARNING: "), 1);
	KTEST_EXPECT(t, irq_to_desc((unsigned int)irq)->handle_irq == handle_bad_irq);
	irq_free_desc((unsigned int)irq);

	KTEST_ASSERT(t, test_line_init(&l, handle_level_irq, FAKE_BASIC));
	irq_set_handler(l.irq, NULL);
	KTEST_EXPECT_STREQ(t, l.fc.log, "mask ack");
	KTEST_EXPECT(t, l.desc->handle_irq == handle_bad_irq);
	KTEST_EXPECT(t, irqd_test(&l, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED));
	KTEST_EXPECT_EQ(t, l.desc->depth, 1);

	fake_clear(&l.fc);
	irq_set_chained_handler(l.irq, handle_simple_irq);
	KTEST_EXPECT_STREQ(t, l.fc.log, "unmask");
	KTEST_EXPECT_EQ(t, l.desc->depth, 0);
	KTEST_EXPECT_EQ(t, l.desc->status_use_accessors & (IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD),
			IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD);
	KTEST_EXPECT_EQ(t, can_request_irq(l.irq, 0), 0);
	irq_set_handler(l.irq, NULL);
	test_line_release(&l);
}

// Trigger programming keeps the level bits of settings and state in step with the type; a
// chip that refuses leaves them alone and is reported.
static void flow_trigger_type(struct ktest *t)
{
	struct test_line l;
	struct ktest_log w;
	char msg[80];

	KTEST_ASSERT(t, test_line_init(&l, handle_level_irq, FAKE_BASIC | FAKE_SET_TYPE));
	KTEST_EXPECT_EQ(t, irq_set_irq_type(l.irq, IRQ_TYPE_LEVEL_HIGH), 0);
	KTEST_EXPECT(t, irq_settings_test(l.desc, IRQ_LEVEL));
	KTEST_EXPECT(t, irqd_is_level_type(&l.desc->irq_data));
	KTEST_EXPECT_EQ(t, irqd_get_trigger_type(&l.desc->irq_data), IRQ_TYPE_LEVEL_HIGH);
	KTEST_EXPECT_EQ(t, irq_settings_get_trigger_mask(l.desc), IRQ_TYPE_LEVEL_HIGH);

	KTEST_EXPECT_EQ(t, irq_set_irq_type(l.irq, IRQ_TYPE_EDGE_RISING), 0);
	KTEST_EXPECT(t, !irq_settings_test(l.desc, IRQ_LEVEL));
	KTEST_EXPECT(t, !irqd_is_level_type(&l.desc->irq_data));
	KTEST_EXPECT_EQ(t, irqd_get_trigger_type(&l.desc->irq_data), IRQ_TYPE_EDGE_RISING);

	l.fc.set_type_ret = -EINVAL;
	ktest_log_start(&w);
	KTEST_EXPECT_EQ(t, irq_set_irq_type(l.irq, IRQ_TYPE_LEVEL_LOW), -EINVAL);
	snprintf(msg, sizeof(msg), "genirq: Setting trigger mode 8 for irq %u failed", l.irq);
	KTEST_EXPECT_EQ(t, ktest_log_count(&w, msg), 1);
	KTEST_EXPECT_EQ(t, irqd_get_trigger_type(&l.desc->irq_data), IRQ_TYPE_EDGE_RISING);
	KTEST_EXPECT(t, !irq_settings_test(l.desc, IRQ_LEVEL));
	test_line_release(&l);

	// A chip that must be masked while its type changes: masked around the change, and left
	// masked when the line is disabled.
	KTEST_ASSERT(t, test_line_init(&l, handle_level_irq, FAKE_BASIC | FAKE_SET_TYPE,
				       IRQCHIP_SET_TYPE_MASKED));
	struct test_dev dev = { .ret = IRQ_HANDLED };
	KTEST_ASSERT(t, request_irq(l.irq, test_handler, 0, "dev", &dev) == 0);
	fake_clear(&l.fc);
	KTEST_EXPECT_EQ(t, irq_set_irq_type(l.irq, IRQ_TYPE_LEVEL_HIGH), 0);
	KTEST_EXPECT_STREQ(t, l.fc.log, "mask set_type unmask");
	test_line_release(&l);

	// Without set_type there is nothing to program: success, nothing changes.
	KTEST_ASSERT(t, test_line_init(&l, handle_level_irq, FAKE_BASIC));
	KTEST_EXPECT_EQ(t, irq_set_irq_type(l.irq, IRQ_TYPE_LEVEL_HIGH), 0);
	KTEST_EXPECT_EQ(t, irqd_get_trigger_type(&l.desc->irq_data), IRQ_TYPE_NONE);
	test_line_release(&l);
}

// A line without flow handler reports itself and is counted; a handler that asks for a thread it
// does not have is reported once; a handler that enables interrupts is reported and the chain
// goes on with interrupts off.
static void flow_misbehaviour_reports(struct ktest *t)
{
	struct test_line l;
	struct ktest_log w;
	char msg[40];

	KTEST_ASSERT(t, test_line_init(&l, handle_bad_irq, FAKE_BASIC));
	l.desc->handle_irq = handle_bad_irq;
	ktest_log_start(&w);
	test_fire(&l);
	snprintf(msg, sizeof(msg), "irq %u, desc: ", l.irq);
	static const char *const texts[] = { msg, "->handle_irq():  ", "->action(): " };
	int counts[3];
	ktest_log_counts(&w, texts, counts, 3);
	KTEST_EXPECT_EQ(t, counts[0], 1);
	KTEST_EXPECT_EQ(t, counts[1], 1);
	KTEST_EXPECT_EQ(t, counts[2], 1);
	KTEST_EXPECT_EQ(t, kstat_irqs(l.irq), 1);
	test_line_release(&l);

	struct test_dev dev = { .ret = IRQ_WAKE_THREAD };
	KTEST_ASSERT(t, test_line_init(&l, handle_simple_irq, FAKE_BASIC));
	KTEST_ASSERT(t, request_irq(l.irq, test_handler, 0, "nothread", &dev) == 0);
	ktest_log_start(&w);
	test_fire(&l);
	test_fire(&l);
	// The report has no line end: the next message completes its record.
	pr_info("ktest: two interrupts asked for a thread\n");
	snprintf(msg, sizeof(msg), "IRQ %u device nothread returned", l.irq);
	KTEST_EXPECT_EQ(t, ktest_log_count(&w, msg), 1);
	KTEST_EXPECT_EQ(t, dev.calls, 2);
	test_line_release(&l);
}

static void enable_interrupts(struct test_dev *)
{
	local_irq_enable();
}

static void note_irqs_off(struct test_dev *dev)
{
	*(bool *)dev->arg = irqs_disabled();
}

static void flow_handler_enabling_interrupts(struct ktest *t)
{
	struct test_line l;
	bool off = false;
	struct test_dev first = { .ret = IRQ_HANDLED, .during = enable_interrupts };
	struct test_dev second = { .ret = IRQ_HANDLED, .during = note_irqs_off, .arg = &off };
	struct ktest_log w;

	KTEST_ASSERT(t, test_line_init(&l, handle_simple_irq, FAKE_BASIC));
	KTEST_ASSERT(t, request_irq(l.irq, test_handler, IRQREQ_SHARED, "first", &first) == 0);
	KTEST_ASSERT(t, request_irq(l.irq, test_handler, IRQREQ_SHARED, "second", &second) == 0);
	// The caller's own state comes back, whatever the handler did.
	unsigned long flags;
	local_irq_save(flags);
	ktest_log_start(&w);
	KTEST_FAULT_BEGIN(t);
	test_fire(&l);
	KTEST_FAULT_END(t);
	bool still_off = irqs_disabled();
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, ktest_log_count(&w, "enabled interrupts"), 1);
	KTEST_EXPECT(t, off);
	KTEST_EXPECT(t, still_off);
	test_line_release(&l);
}

// Lines demultiplexed from a thread: the parent's thread runs the line's thread function directly.
static void flow_nested_thread(struct ktest *t)
{
	struct test_line l;
	struct test_dev dev = { .ret = IRQ_HANDLED };

	KTEST_ASSERT(t, test_line_init(&l, handle_simple_irq, FAKE_BASIC));
	irq_set_nested_thread(l.irq, true);
	KTEST_EXPECT_EQ(t, request_any_context_irq(l.irq, test_handler, 0, "nested", &dev),
			IRQC_IS_NESTED);
	handle_nested_irq(l.irq);
	KTEST_EXPECT_EQ(t, dev.thread_calls + dev.calls, 1);
	KTEST_EXPECT_EQ(t, kstat_irqs(l.irq), 1);
	KTEST_EXPECT(t, !irqd_test(&l, IRQD_IRQ_INPROGRESS));
	// Disabled: the interrupt waits.
	disable_irq(l.irq);
	handle_nested_irq(l.irq);
	KTEST_EXPECT_EQ(t, dev.thread_calls + dev.calls, 1);
	KTEST_EXPECT(t, l.desc->istate & IRQS_PENDING);
	enable_irq(l.irq);
	test_line_release(&l);
}

KTEST_SUITE(irq_flow, KTEST_CASE(flow_chip_call_order), KTEST_CASE(flow_unhandled_marks_pending),
	    KTEST_CASE(flow_replay_only_edges), KTEST_CASE(flow_edge_during_chain_runs_again),
	    KTEST_CASE(flow_fasteoi_oneshot), KTEST_CASE(flow_percpu), KTEST_CASE(flow_lazy_disable),
	    KTEST_CASE(flow_handler_installation), KTEST_CASE(flow_trigger_type),
	    KTEST_CASE(flow_misbehaviour_reports), KTEST_CASE(flow_handler_enabling_interrupts),
	    KTEST_CASE(flow_nested_thread));
