// Autoprobing with interrupts that really arrive: two lines below 32 on a test controller that
// raises its line (a self-IPI on the line's vector) when it is started for a given time. A line
// that fires before the device is asked is left out; the one that fires after is found.
#include "irq_fixture.h"
#include <asm/apic.h>
#include <asm/hw_irq.h>

struct probe_line {
	unsigned int irq;
	int vector;
	unsigned int startups;
	// The start-up after which the line fires (0: never).
	unsigned int fire_on_startup;
};
static struct probe_line plines[2];

static struct probe_line *probe_of(struct irq_data *d)
{
	return d->irq == plines[0].irq ? &plines[0] : &plines[1];
}

static unsigned int probe_startup(struct irq_data *d)
{
	struct probe_line *p = probe_of(d);

	if (++p->startups == p->fire_on_startup)
		apic->send_IPI_self(p->vector);
	return 0;
}

// The test lines are delivered by the local APIC alone.
static void probe_ack(struct irq_data *)
{
	ack_APIC_irq();
}

static void probe_noop(struct irq_data *) {}

static struct irq_chip probe_chip = {
	.name = "ktest-probe",
	.irq_startup = probe_startup,
	.irq_shutdown = probe_noop,
	.irq_ack = probe_ack,
	.irq_mask = probe_noop,
	.irq_unmask = probe_noop,
};

static void fire(unsigned int irq)
{
	unsigned long flags = arch_local_irq_save();

	generic_handle_irq(irq);
	arch_local_irq_restore(flags);
}

// Drivers probe with interrupts on.
static unsigned long probe_on(void)
{
	unsigned long mask;

	local_irq_enable();
	mask = probe_irq_on();
	local_irq_disable();
	return mask;
}

// The end of a probe runs with interrupts on too; between the steps the tests keep them off.
static int probe_off(unsigned long mask)
{
	int irq;

	local_irq_enable();
	irq = probe_irq_off(mask);
	local_irq_disable();
	return irq;
}

static unsigned int probe_mask(unsigned long mask)
{
	unsigned int irqs;

	local_irq_enable();
	irqs = probe_irq_mask(mask);
	local_irq_disable();
	return irqs;
}

// The machine's own lines stay out of the probe: a timer still ticking on a line without a handler
// would otherwise be found too. Returns the lines below 32 that were marked.
static unsigned long keep_machine_lines_out(unsigned int base, unsigned int n)
{
	unsigned long marked = 0;

	for (unsigned int irq = 0; irq < 32; irq++) {
		struct irq_desc *desc = irq_to_desc(irq);

		if (!desc || (irq >= base && irq < base + n) || irq_settings_test(desc, IRQ_NOPROBE))
			continue;
		irq_set_noprobe(irq);
		marked |= 1UL << irq;
	}
	return marked;
}

static void let_machine_lines_back(unsigned long marked)
{
	for (unsigned int irq = 0; irq < 32; irq++)
		if (marked & (1UL << irq))
			irq_set_probe(irq);
}

static void probe_finds_the_line(struct ktest *t)
{
	static const int vectors[2] = { 0xea, 0xe9 };
	int base = irq_alloc_descs(-1, 0, 2, -1);
	unsigned int a, b;
	unsigned long mask, marked;

	KTEST_ASSERT(t, base > 0 && base + 1 < 32);
	marked = keep_machine_lines_out((unsigned int)base, 2);
	for (int i = 0; i < 2; i++) {
		KTEST_ASSERT(t, per_cpu(vector_irq, 0)[vectors[i]] == VECTOR_UNUSED);
		plines[i] = { .irq = (unsigned int)(base + i), .vector = vectors[i] };
		irq_set_chip_and_handler(plines[i].irq, &probe_chip, handle_level_irq);
		per_cpu(vector_irq, 0)[vectors[i]] = base + i;
	}
	a = plines[0].irq;
	b = plines[1].irq;

	// a fires during the first wait: long-pending, it is started again and stays a candidate.
	// b fires during the second: it fired before the device was asked, so it is spurious.
	plines[0].fire_on_startup = 1;
	plines[1].fire_on_startup = 2;
	mask = probe_on();
	KTEST_EXPECT(t, mask & (1UL << a));
	KTEST_EXPECT(t, !(mask & (1UL << b)));
	KTEST_EXPECT(t, !(irq_to_desc(b)->istate & IRQS_AUTODETECT));
	KTEST_EXPECT_EQ(t, irq_to_desc(b)->depth, 1);
	// The device raises a: the only line that fired.
	fire(a);
	KTEST_EXPECT_EQ(t, probe_off(mask), (int)a);
	KTEST_EXPECT(t, !(irq_to_desc(a)->istate & IRQS_AUTODETECT));
	KTEST_EXPECT_EQ(t, irq_to_desc(a)->depth, 1);

	// Two lines fire: the lower one, negated.
	plines[0].fire_on_startup = plines[1].fire_on_startup = 0;
	mask = probe_on();
	KTEST_EXPECT(t, (mask & (1UL << a)) && (mask & (1UL << b)));
	fire(b);
	fire(a);
	KTEST_EXPECT_EQ(t, probe_off(mask), -(int)a);

	// None fires: 0. The mask variant covers the ISA lines below 16 only.
	mask = probe_on();
	KTEST_EXPECT_EQ(t, probe_off(mask), 0);
	mask = probe_on();
	fire(a);
	KTEST_EXPECT_EQ(t, probe_mask(~0UL), 0);

	for (int i = 0; i < 2; i++)
		per_cpu(vector_irq, 0)[vectors[i]] = VECTOR_UNUSED;
	irq_free_descs((unsigned int)base, 2);
	let_machine_lines_back(marked);
}

// Lines with a handler or marked not to be probed are left alone.
static void probe_skips_requested_and_noprobe_lines(struct ktest *t)
{
	struct test_line req, noprobe;
	struct test_dev dev = {};
	unsigned long mask;

	KTEST_ASSERT(t, test_line_init(&req, handle_level_irq, FAKE_BASIC | FAKE_STARTUP));
	KTEST_ASSERT(t, test_line_init(&noprobe, handle_level_irq, FAKE_BASIC | FAKE_STARTUP));
	KTEST_ASSERT(t, request_irq(req.irq, test_handler, 0, "dev", &dev) == 0);
	irq_set_status_flags(noprobe.irq, IRQ_NOPROBE);
	fake_clear(&req.fc);
	unsigned long switches = current->nvcsw;
	mask = probe_on();
	// Both waits sleep: a probe leaves its CPU to others meanwhile.
	KTEST_EXPECT_GE(t, current->nvcsw - switches, 2ul);
	KTEST_EXPECT_STREQ(t, req.fc.log, "");
	KTEST_EXPECT_STREQ(t, noprobe.fc.log, "");
	KTEST_EXPECT(t, !(req.desc->istate & IRQS_AUTODETECT));
	KTEST_EXPECT(t, !(noprobe.desc->istate & IRQS_AUTODETECT));
	probe_off(mask);
	KTEST_EXPECT(t, irqs_disabled());
	test_line_release(&req);
	test_line_release(&noprobe);
}

KTEST_SUITE(irq_probe, KTEST_CASE(probe_finds_the_line),
	    KTEST_CASE(probe_skips_requested_and_noprobe_lines));
