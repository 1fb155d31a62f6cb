// Descriptors: allocation and release of blocks of numbers at the edges of the number space, the
// locked lookup's per-CPU-device check, the derived state bits and the per-CPU counts.
#include "irq_fixture.h"

// The refusals of __irq_alloc_descs and what they leave.
static void desc_alloc_refusals(struct ktest *t)
{
	int saved_nr_irqs = nr_irqs;
	const struct {
		int irq;
		unsigned int from, cnt;
		int ret;
	} cases[] = {
		{ -1, 0, 0, -EINVAL },
		{ 5, 6, 1, -EINVAL },
		// Legacy line 0 is always in use.
		{ 0, 0, 1, -EEXIST },
		// Runs that would end beyond the number space, also by wrapping around.
		{ IRQ_BITMAP_BITS - 1, 0, 2, -ENOMEM },
		{ IRQ_BITMAP_BITS, IRQ_BITMAP_BITS, 1, -ENOMEM },
		{ -1, 16, 0xffffffffu, -ENOMEM },
		{ -1, 16, IRQ_BITMAP_BITS, -ENOMEM },
		{ 0x7fffffff, 0, 2, -ENOMEM },
	};

	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, __irq_alloc_descs(c.irq, c.from, c.cnt, -1, NULL), c.ret);
		KTEST_EXPECT_EQ(t, nr_irqs, saved_nr_irqs);
	}
}

// A fixed block beyond nr_irqs raises it to the block's end; releasing the block frees the numbers
// (nr_irqs never shrinks). Blocks that do not lie within nr_irqs are not released.
static void desc_alloc_beyond_nr_irqs(struct ktest *t)
{
	int saved_nr_irqs = nr_irqs;
	unsigned int at = IRQ_BITMAP_BITS - 3;

	KTEST_ASSERT(t, __irq_alloc_descs((int)at, at, 3, -1, NULL) == (int)at);
	KTEST_EXPECT_EQ(t, nr_irqs, IRQ_BITMAP_BITS);
	KTEST_EXPECT(t, irq_to_desc(at + 2) != NULL);
	KTEST_EXPECT_EQ(t, irq_get_next_irq(at), at);
	KTEST_EXPECT(t, irq_to_desc(at + 3) == NULL);

	// Reaching beyond nr_irqs, or wrapping around: nothing happens.
	irq_free_descs(at, 4);
	irq_free_descs(at, 0xffffffffu);
	KTEST_EXPECT(t, irq_to_desc(at) != NULL);
	irq_free_descs(at, 3);
	KTEST_EXPECT(t, irq_to_desc(at) == NULL);
	KTEST_EXPECT_EQ(t, irq_get_next_irq(at), (unsigned int)nr_irqs);
	KTEST_EXPECT_EQ(t, __irq_alloc_descs((int)at, at, 3, -1, NULL), (int)at);
	irq_free_descs(at, 3);
	// Other cases expect the usual number space.
	nr_irqs = saved_nr_irqs;
}

// Lookups of numbers outside the map find nothing and touch nothing.
static void desc_lookup_out_of_range(struct ktest *t)
{
	const unsigned int numbers[] = { IRQ_BITMAP_BITS, IRQ_BITMAP_BITS + 1, 0x40000000u,
					 0xffffffffu };

	for (unsigned int irq : numbers) {
		unsigned long flags;

		KTEST_EXPECT(t, irq_to_desc(irq) == NULL);
		KTEST_EXPECT_EQ(t, generic_handle_irq(irq), -EINVAL);
		KTEST_EXPECT(t, irq_get_desc_lock(irq, &flags, 0) == NULL);
		KTEST_EXPECT_EQ(t, kstat_irqs(irq), 0);
		KTEST_EXPECT_EQ(t, irq_set_chip(irq, &dummy_irq_chip), -EINVAL);
		KTEST_EXPECT_EQ(t, irq_set_percpu_devid(irq), -EINVAL);
		KTEST_EXPECT(t, irq_get_irq_data(irq) == NULL);
	}
	// A CPU number beyond the possible ones has no counter to read.
	KTEST_EXPECT_EQ(t, kstat_irqs_cpu(0, nr_cpu_ids), 0);
	KTEST_EXPECT_EQ(t, kstat_irqs_cpu(0, -1), 0);
}

// A new descriptor's starting state.
static void desc_defaults(struct ktest *t)
{
	int irq = irq_alloc_desc(-1);
	struct irq_desc *desc;

	KTEST_ASSERT(t, irq > 0);
	desc = irq_to_desc((unsigned int)irq);
	KTEST_EXPECT_EQ(t, desc->irq_data.irq, irq);
	KTEST_EXPECT(t, desc->irq_data.chip == &no_irq_chip);
	KTEST_EXPECT(t, desc->handle_irq == handle_bad_irq);
	KTEST_EXPECT_EQ(t, desc->depth, 1);
	KTEST_EXPECT_EQ(t, desc->irq_data.state_use_accessors, IRQD_IRQ_DISABLED);
	KTEST_EXPECT_EQ(t, desc->status_use_accessors, 0);
	KTEST_EXPECT(t, cpumask_equal(&desc->irq_data.affinity, &irq_default_affinity));
	KTEST_EXPECT(t, cpumask_empty(&desc->pending_mask));
	KTEST_EXPECT_EQ(t, kstat_irqs((unsigned int)irq), 0);
	irq_free_desc((unsigned int)irq);
}

// The locked lookup answers per-CPU-device and ordinary lines only as asked.
static void desc_locked_lookup_check(struct ktest *t)
{
	struct test_line l;
	unsigned long flags;
	struct irq_desc *d;

	KTEST_ASSERT(t, test_line_init(&l, handle_level_irq, FAKE_BASIC));
	KTEST_EXPECT(t, irq_get_desc_lock(l.irq, &flags, IRQ_GET_DESC_CHECK_PERCPU) == NULL);
	d = irq_get_desc_lock(l.irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
	KTEST_ASSERT(t, d == l.desc);
	irq_put_desc_unlock(d, flags);

	KTEST_ASSERT(t, irq_set_percpu_devid(l.irq) == 0);
	KTEST_EXPECT_EQ(t, l.desc->status_use_accessors & 0x3ff00, 0x31600);
	KTEST_EXPECT(t, irq_get_desc_lock(l.irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL) == NULL);
	d = irq_get_desc_lock(l.irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
	KTEST_ASSERT(t, d == l.desc);
	irq_put_desc_unlock(d, flags);
	d = irq_get_desc_lock(l.irq, &flags, 0);
	KTEST_ASSERT(t, d == l.desc);
	irq_put_desc_unlock(d, flags);
	test_line_release(&l);
}

// Settings change only within the modifiable bits, and the state bits follow them.
static void desc_modify_status(struct ktest *t)
{
	struct test_line l;

	KTEST_ASSERT(t, test_line_init(&l, handle_level_irq, FAKE_BASIC));
	irq_modify_status(l.irq, 0,
			  IRQ_LEVEL | IRQ_NO_BALANCING | IRQ_PER_CPU | IRQ_MOVE_PCNTXT |
				  IRQ_TYPE_LEVEL_LOW | 0x80000000u);
	KTEST_EXPECT_EQ(t, l.desc->status_use_accessors,
			IRQ_LEVEL | IRQ_NO_BALANCING | IRQ_PER_CPU | IRQ_MOVE_PCNTXT |
				IRQ_TYPE_LEVEL_LOW);
	KTEST_EXPECT(t, irqd_test(&l, IRQD_LEVEL) && irqd_test(&l, IRQD_NO_BALANCING) &&
				irqd_test(&l, IRQD_PER_CPU) && irqd_test(&l, IRQD_MOVE_PCNTXT));
	KTEST_EXPECT_EQ(t, irqd_get_trigger_type(&l.desc->irq_data), IRQ_TYPE_LEVEL_LOW);
	KTEST_EXPECT(t, !irqd_can_balance(&l.desc->irq_data));

	irq_modify_status(l.irq, IRQ_LEVEL | IRQ_NO_BALANCING | IRQ_PER_CPU | IRQ_MOVE_PCNTXT |
					 IRQ_TYPE_SENSE_MASK,
			  0);
	KTEST_EXPECT_EQ(t, l.desc->status_use_accessors, 0);
	KTEST_EXPECT(t, !irqd_test(&l, IRQD_LEVEL | IRQD_NO_BALANCING | IRQD_PER_CPU |
					       IRQD_MOVE_PCNTXT | IRQD_TRIGGER_MASK));
	// The state bits outside the derived ones are left alone.
	KTEST_EXPECT(t, irqd_test(&l, IRQD_IRQ_DISABLED));
	test_line_release(&l);
}

// Counts per CPU, summed over the possible CPUs.
static void desc_counts(struct ktest *t)
{
	struct test_line l;
	struct test_dev dev = { .ret = IRQ_HANDLED };
	int cpu = (int)smp_processor_id();

	KTEST_ASSERT(t, test_line_init(&l, handle_simple_irq, FAKE_BASIC));
	KTEST_ASSERT(t, request_irq(l.irq, test_handler, 0, "dev", &dev) == 0);
	test_fire(&l);
	test_fire(&l);
	kstat_incr_irq_this_cpu(l.irq);
	KTEST_EXPECT_EQ(t, kstat_irqs_cpu(l.irq, cpu), 3);
	KTEST_EXPECT_EQ(t, kstat_irqs(l.irq), 3);
	KTEST_EXPECT_EQ(t, kstat_irqs_usr(l.irq), 3);
	test_line_release(&l);
}

// A block with per-line architecture set-up: vectors are assigned, the lines become requestable,
// and everything is undone on release. A block larger than the vectors there are fails whole.
static void desc_hwirqs(struct ktest *t)
{
	unsigned int irq = irq_alloc_hwirqs(2, -1);

	KTEST_ASSERT(t, irq > 0);
	for (unsigned int i = irq; i < irq + 2; i++) {
		KTEST_EXPECT(t, irq_to_desc(i) != NULL);
		KTEST_EXPECT(t, !irq_settings_test(irq_to_desc(i), IRQ_NOREQUEST));
		KTEST_EXPECT(t, irq_get_chip_data(i) != NULL);
	}
	irq_free_hwirqs(irq, 2);
	KTEST_EXPECT(t, irq_to_desc(irq) == NULL);

	// Far more lines than device vectors on this CPU: the set-up of one fails, and every
	// number of the block is free again afterwards.
	int saved_nr_irqs = nr_irqs;
	KTEST_EXPECT_EQ(t, irq_alloc_hwirqs(300, -1), 0);
	KTEST_EXPECT_EQ(t, irq_get_next_irq(irq), (unsigned int)nr_irqs);
	nr_irqs = saved_nr_irqs;
	// The vectors were given back: a small block works again.
	irq = irq_alloc_hwirqs(1, -1);
	KTEST_EXPECT(t, irq > 0);
	irq_free_hwirqs(irq, 1);
}

KTEST_SUITE(irq_desc, KTEST_CASE(desc_alloc_refusals), KTEST_CASE(desc_alloc_beyond_nr_irqs),
	    KTEST_CASE(desc_lookup_out_of_range), KTEST_CASE(desc_defaults),
	    KTEST_CASE(desc_locked_lookup_check), KTEST_CASE(desc_modify_status),
	    KTEST_CASE(desc_counts), KTEST_CASE(desc_hwirqs));
