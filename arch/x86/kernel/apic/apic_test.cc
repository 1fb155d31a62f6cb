// The APIC side: vector allocation (classes, subsets, moves, exhaustion, the clean-up interrupt),
// the routing entries of the IO-APIC lines and their lookups, the registration refusals, the
// drivers' destinations and senders, and the APIC's own spurious and error interrupts.
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/smp.h>
#include <norvo/kmsg_dump.h>
#include <norvo/irqdesc.h>
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/irqflags.h>
#include <asm/desc.h>
#include <norvo/tick.h>
#include <norvo/clockchips.h>

static int log_lines_with(struct kmsg_dumper *reader, const char *text)
{
	char line[256];
	size_t len;
	int n = 0;

	while (kmsg_dump_get_line(reader, false, line, sizeof(line), &len)) {
		line[len < sizeof(line) ? len : sizeof(line) - 1] = '\0';
		if (strstr(line, text))
			n++;
	}
	return n;
}

static void log_skip(struct kmsg_dumper *reader)
{
	memset(reader, 0, sizeof(*reader));
	reader->active = true;
	kmsg_dump_rewind(reader);
	log_lines_with(reader, "");
}

// Consecutive allocations land in different priority classes (vector / 16), never in the class
// of the legacy vectors, and never on a system vector.
static void vectors_spread_over_classes(struct ktest *t)
{
	unsigned int irqs[12];
	bool classes[16] = {};

	for (unsigned int &irq : irqs) {
		irq = irq_alloc_hwirqs(1, -1);
		KTEST_ASSERT(t, irq > 0);
	}
	for (unsigned int irq : irqs) {
		unsigned int vector = irq_cfg(irq)->vector;

		KTEST_EXPECT(t, !classes[vector / 16]);
		classes[vector / 16] = true;
		KTEST_EXPECT_GE(t, vector, FIRST_EXTERNAL_VECTOR + 1);
		KTEST_EXPECT_LT(t, vector, (unsigned int)first_system_vector);
		KTEST_EXPECT(t, !test_used_vector(vector));
		KTEST_EXPECT_EQ(t, per_cpu(vector_irq, 0)[vector], (int)irq);
	}
	KTEST_EXPECT(t, !classes[ISA_IRQ_VECTOR(0) / 16]);
	for (unsigned int irq : irqs) {
		unsigned int vector = irq_cfg(irq)->vector;

		irq_free_hwirqs(irq, 1);
		KTEST_EXPECT_EQ(t, per_cpu(vector_irq, 0)[vector], VECTOR_UNUSED);
	}
}

// Moving within the CPUs that hold the vector keeps it; a second change while a move is in
// progress is refused.
static void vectors_subset_and_busy(struct ktest *t)
{
	unsigned int irq = irq_alloc_hwirqs(1, -1);
	struct irq_cfg *cfg;
	struct cpumask wide;
	u8 vector;

	KTEST_ASSERT(t, irq > 0);
	cfg = irq_cfg(irq);
	vector = cfg->vector;
	// A domain of CPUs 0-7 narrowed to CPU 0 by a per-CPU driver: the vector stays, CPUs 1-7
	// give it up, and the move is in progress while one of them is online to clean up.
	void (*flat)(int, struct cpumask *, const struct cpumask *) = apic->vector_allocation_domain;
	apic->vector_allocation_domain = default_vector_allocation_domain;
	cpumask_clear(&wide);
	cpumask_bits(&wide)[0] = 0xff;
	cpumask_copy(&cfg->domain, &wide);
	KTEST_EXPECT_EQ(t, assign_irq_vector((int)irq, cfg, cpumask_of(0)), 0);
	apic->vector_allocation_domain = flat;
	KTEST_EXPECT_EQ(t, cfg->vector, vector);
	KTEST_EXPECT(t, cpumask_equal(&cfg->domain, cpumask_of(0)));
	KTEST_EXPECT_EQ(t, cpumask_bits(&cfg->old_domain)[0], 0xfeUL);
	KTEST_EXPECT_EQ(t, (bool)cfg->move_in_progress,
			cpumask_intersects(&cfg->old_domain, cpu_online_mask));

	cfg->move_in_progress = 1;
	KTEST_EXPECT_EQ(t, assign_irq_vector((int)irq, cfg, cpu_online_mask), -EBUSY);
	cfg->move_in_progress = 0;
	irq_free_hwirqs(irq, 1);
}

// With every vector below the system vectors taken, allocation fails with -ENOSPC; freeing one
// makes room again.
static void vectors_exhausted(struct ktest *t)
{
	static unsigned int irqs[NR_VECTORS];
	int n = 0, err;

	for (;;) {
		int irq = irq_alloc_desc(-1);

		KTEST_ASSERT(t, irq > 0);
		err = arch_setup_hwirq((unsigned int)irq, -1);
		if (err) {
			irq_free_desc((unsigned int)irq);
			break;
		}
		irqs[n++] = (unsigned int)irq;
		KTEST_ASSERT(t, n < NR_VECTORS);
	}
	KTEST_EXPECT_EQ(t, err, -ENOSPC);
	KTEST_EXPECT_GT(t, n, 100);
	// (Not the vector of the last allocation: the search ends where it started, there.)
	arch_teardown_hwirq(irqs[0]);
	KTEST_EXPECT_EQ(t, arch_setup_hwirq(irqs[0], -1), 0);
	while (n-- > 0) {
		arch_teardown_hwirq(irqs[n]);
		irq_free_desc(irqs[n]);
	}
}

static void test_ack_apic(struct irq_data *)
{
	ack_APIC_irq();
}

static void test_noop(struct irq_data *) {}

// A line delivered by the local APIC alone: acknowledging it ends the interrupt there.
static struct irq_chip test_apic_chip = {
	.name = "ktest-apic",
	.irq_ack = test_ack_apic,
	.irq_mask = test_noop,
	.irq_unmask = test_noop,
};

// A stale vector of a moved line is freed by the clean-up interrupt, unless it is still pending
// on this CPU: then it stays reserved and the clean-up is sent again.
static void vectors_cleanup_interrupt(struct ktest *t)
{
	const int stale = 0xeb;
	unsigned int irq = irq_alloc_hwirqs(1, -1);

	KTEST_ASSERT(t, irq > 0);
	KTEST_ASSERT(t, per_cpu(vector_irq, 0)[stale] == VECTOR_UNUSED);
	irq_set_chip_and_handler(irq, &test_apic_chip, handle_edge_irq);

	per_cpu(vector_irq, 0)[stale] = (int)irq;
	local_irq_enable();
	apic->send_IPI_self(IRQ_MOVE_CLEANUP_VECTOR);
	for (unsigned long spin = 0;
	     READ_ONCE(per_cpu(vector_irq, 0)[stale]) != VECTOR_UNUSED && spin < 10000000ul; spin++)
		cpu_relax();
	local_irq_disable();
	KTEST_EXPECT_EQ(t, per_cpu(vector_irq, 0)[stale], VECTOR_UNUSED);

	// Pending: the entry stays, and a new clean-up request is on its way.
	per_cpu(vector_irq, 0)[stale] = (int)irq;
	apic->send_IPI_self(stale);
	smp_irq_move_cleanup_interrupt();
	KTEST_EXPECT_EQ(t, per_cpu(vector_irq, 0)[stale], (int)irq);
	local_irq_enable();
	for (unsigned long spin = 0;
	     READ_ONCE(per_cpu(vector_irq, 0)[stale]) != VECTOR_UNUSED && spin < 10000000ul; spin++)
		cpu_relax();
	local_irq_disable();
	KTEST_EXPECT_EQ(t, per_cpu(vector_irq, 0)[stale], VECTOR_UNUSED);
	// The pending interrupt was delivered to its line (no handler: kept pending) before the
	// entry went.
	KTEST_EXPECT(t, irq_to_desc(irq)->core_internal_state__do_not_mess_with_it & IRQS_PENDING);
	irq_set_chip_and_handler(irq, NULL, NULL);
	irq_free_hwirqs(irq, 1);
}

// Routing a line: a mask without an online CPU is refused; otherwise the vector stays and the
// flat driver's destination is the mask's logical bits.
static void vectors_set_affinity(struct ktest *t)
{
	unsigned int irq = irq_alloc_hwirqs(1, -1);
	struct irq_data *data;
	unsigned int dest = 0;

	KTEST_ASSERT(t, irq > 0);
	data = irq_get_irq_data(irq);
	KTEST_EXPECT_EQ(t, apic_set_affinity(data, cpumask_of(NR_CPUS - 1), &dest), -EINVAL);
	KTEST_EXPECT_EQ(t, apic_set_affinity(data, cpumask_of(0), &dest), 0);
	if (apic == &apic_default)
		KTEST_EXPECT_EQ(t, dest, 1);
	else
		KTEST_EXPECT_EQ(t, dest, read_apic_id());
	KTEST_EXPECT(t, cpumask_equal(&data->affinity, cpumask_of(0)));
	irq_free_hwirqs(irq, 1);
}

// The legacy lines on the IO-APIC: the timer's pin carries its vector, unmasked, edge, to the
// driver's destination; PCI pins are level, active low, on lines of their own.
static void ioapic_routing_entries(struct ktest *t)
{
	if (!nr_ioapics || skip_ioapic_setup || irq_get_chip(0) != &ioapic_chip)
		return;
	struct IO_APIC_route_entry e = ioapic_read_entry(0, 2);
	KTEST_EXPECT_EQ(t, e.vector, ISA_IRQ_VECTOR(0));
	KTEST_EXPECT_EQ(t, e.trigger, IOAPIC_EDGE);
	KTEST_EXPECT_EQ(t, e.polarity, IOAPIC_POL_HIGH);
	KTEST_EXPECT_EQ(t, e.dest_mode, apic->irq_dest_mode);
	KTEST_EXPECT_EQ(t, e.delivery_mode, apic->irq_delivery_mode);
	KTEST_EXPECT_EQ(t, e.mask, irqd_irq_masked(irq_get_irq_data(0)));

	// QEMU's table: PCI slot 1 pin A on pin 9, level (by bus) and active high. Beside the
	// MADT the table names no PCI routes: _PRT gives them.
	int irq = IO_APIC_get_PCI_irq_vector(0, 1, 0);
	if (acpi_lapic && acpi_ioapic) {
		KTEST_EXPECT_EQ(t, irq, -1);
	} else {
		KTEST_ASSERT(t, irq > 0);
		struct irq_data *d = irq_get_irq_data((unsigned int)irq);
		KTEST_EXPECT_EQ(t, d->hwirq, 9);
		KTEST_EXPECT(t, d->chip == &ioapic_chip);
		KTEST_EXPECT(t, irq_to_desc((unsigned int)irq)->handle_irq == handle_fasteoi_irq);
		e = ioapic_read_entry(0, 9);
		KTEST_EXPECT_EQ(t, e.trigger, IOAPIC_LEVEL);
		KTEST_EXPECT_EQ(t, e.polarity, IOAPIC_POL_HIGH);
		KTEST_EXPECT_EQ(t, e.vector, irq_cfg((unsigned int)irq)->vector);
	}
	// No such slot, or a bus that is not PCI.
	KTEST_EXPECT_EQ(t, IO_APIC_get_PCI_irq_vector(0, 30, 0), -1);
	KTEST_EXPECT_EQ(t, IO_APIC_get_PCI_irq_vector(1, 1, 0), -1);

	// Pin attributes compare as 0/1; a different setting of a set pin is refused.
	KTEST_EXPECT_EQ(t, mp_set_gsi_attr(9, 2, 0, -1), 0);
	KTEST_EXPECT_EQ(t, mp_set_gsi_attr(9, 1, 1, -1), -EBUSY);
	struct kmsg_dumper r;
	log_skip(&r);
	KTEST_EXPECT_EQ(t, mp_set_gsi_attr(100, 1, 1, -1), -ENODEV);
	KTEST_EXPECT_EQ(t, log_lines_with(&r, "ERROR: Unable to locate IOAPIC for GSI 100"), 1);
	KTEST_EXPECT_EQ(t, arch_dynirq_lower_bound(0), gsi_top);
}

// IO-APICs the tables name wrongly are refused and leave nothing mapped or counted.
static void ioapic_registration_refusals(struct ktest *t)
{
	struct ioapic_domain_cfg cfg = { .type = IOAPIC_DOMAIN_LEGACY,
					 .ops = &mp_ioapic_irqdomain_ops };
	int before = nr_ioapics;
	u32 top = gsi_top;
	struct kmsg_dumper r;

	if (!nr_ioapics)
		return;
	log_skip(&r);
	KTEST_EXPECT_EQ(t, mp_register_ioapic(9, 0, top, &cfg), -EINVAL);
	KTEST_EXPECT_EQ(t, log_lines_with(&r, "Bogus (zero) I/O APIC address found, skipping!"), 1);
	KTEST_EXPECT_EQ(t, mp_register_ioapic(9, mpc_ioapic_addr(0), top, &cfg), -EEXIST);
	KTEST_EXPECT_EQ(t, log_lines_with(&r, "conflicts with IOAPIC0"), 1);
	// Nothing answers at this address: refused as all ones, or (reading zeroes) as a one-pin
	// chip whose GSI lies inside IO-APIC 0's range.
	int ret = mp_register_ioapic(9, mpc_ioapic_addr(0) + 0x10000, 10, &cfg);
	KTEST_EXPECT(t, ret == -ENODEV || ret == -ENOSPC);
	KTEST_EXPECT_EQ(t, nr_ioapics, before);
	KTEST_EXPECT_EQ(t, gsi_top, top);
}

// The drivers' destinations and senders on this machine.
static void apic_driver_members(struct ktest *t)
{
	unsigned int dest = 0;
	struct cpumask none;

	cpumask_clear(&none);
	KTEST_EXPECT_EQ(t, flat_cpu_mask_to_apicid_and(&none, cpu_online_mask, &dest), -EINVAL);
	KTEST_EXPECT_EQ(t, default_cpu_mask_to_apicid_and(&none, cpu_online_mask, &dest), -EINVAL);
	KTEST_EXPECT_EQ(t, default_cpu_mask_to_apicid_and(cpumask_of(0), cpumask_of(0), &dest), 0);
	KTEST_EXPECT_EQ(t, dest, per_cpu(x86_cpu_to_apicid, 0));
	KTEST_EXPECT_EQ(t, read_apic_id(), boot_cpu_physical_apicid);
	KTEST_EXPECT_EQ(t, per_cpu(x86_cpu_to_apicid, 0), boot_cpu_physical_apicid);
	KTEST_EXPECT(t, apic->apic_id_registered());
	KTEST_EXPECT_EQ(t, default_x86_32_early_logical_apicid(3), 8);
	KTEST_EXPECT_EQ(t, safe_smp_processor_id(), 0);
	// The flat driver addresses this CPU by bit 0 of the logical ID.
	if (apic == &apic_default)
		KTEST_EXPECT_EQ(t, GET_APIC_LOGICAL_ID(apic_read(APIC_LDR)), 1u);
	KTEST_EXPECT_EQ(t, apic_read(APIC_SPIV) & 0x1ff, APIC_SPIV_APIC_ENABLED | SPURIOUS_APIC_VECTOR);
	KTEST_EXPECT_EQ(t, apic_read(APIC_LVTERR), ERROR_APIC_VECTOR);
	// The timer's entry carries its vector; it is unmasked only while it is this CPU's working
	// tick device.
	struct clock_event_device *tick = tick_get_device((int)smp_processor_id())->evtdev;
	bool timer_runs = tick && !strcmp(tick->name, "lapic") && !(tick->features & CE_FEAT_DUMMY);
	KTEST_EXPECT_EQ(t, apic_read(APIC_LVTT) & 0xff, (u32)LOCAL_TIMER_VECTOR);
	KTEST_EXPECT_EQ(t, !(apic_read(APIC_LVTT) & APIC_LVT_MASKED), timer_runs);
	// An extended LVT offset beyond the four is refused before any register is touched.
	KTEST_EXPECT_EQ(t, setup_APIC_eilvt(4, 0xf0, APIC_EILVT_MSG_FIX, 0), -EINVAL);
}

// The APIC's own interrupts: a spurious one is counted and reported, an error one counted.
static void apic_spurious_and_error(struct ktest *t)
{
	unsigned int spurious = this_cpu_ptr(&irq_stat)->irq_spurious_count;
	int errors = irq_err_count;
	struct kmsg_dumper r;
	char msg[80];

	log_skip(&r);
	asm volatile("int $0xff" ::: "memory");
	KTEST_EXPECT_EQ(t, this_cpu_ptr(&irq_stat)->irq_spurious_count, spurious + 1);
	snprintf(msg, sizeof(msg),
		 "spurious APIC interrupt through vector ff on CPU#%u, should never happen.",
		 smp_processor_id());
	KTEST_EXPECT_EQ(t, log_lines_with(&r, msg), 1);
	asm volatile("int $0xfe" ::: "memory");
	KTEST_EXPECT_EQ(t, irq_err_count, errors + 1);
}

// A request that reaches this CPU while it has interrupts off waits in the IRR, as an IPI the old
// kernel took with interrupts off waits for the new one after kexec: the drain at the APIC's
// set-up ends what is in service without waiting for it (nothing can take it before interrupts
// are on), and it is handled once they are.
static void apic_drain_leaves_waiting_request(struct ktest *t)
{
	const unsigned int vector = RESCHEDULE_VECTOR;
	const u32 irr = APIC_IRR + (vector / 32) * 0x10, bit = 1u << (vector % 32);
	unsigned int handled;
	unsigned long flags;
	struct kmsg_dumper r;

	log_skip(&r);
	local_irq_save(flags);
	// Other CPUs send this vector too whenever they wake a task here: only what arrives while
	// interrupts are off is this case's, and requests then merge into the one IRR bit.
	handled = this_cpu_ptr(&irq_stat)->irq_resched_count;
	apic->send_IPI_self((int)vector);
	for (unsigned long spin = 0; !(apic_read(irr) & bit) && spin < 10000000ul; spin++)
		cpu_relax();
	KTEST_ASSERT(t, apic_read(irr) & bit);
	lapic_drain_pending();
	KTEST_EXPECT(t, apic_read(irr) & bit);
	KTEST_EXPECT_EQ(t, this_cpu_ptr(&irq_stat)->irq_resched_count, handled);
	KTEST_EXPECT_EQ(t, log_lines_with(&r, "WARNING"), 0);
	local_irq_enable();
	for (unsigned long spin = 0;
	     READ_ONCE(this_cpu_ptr(&irq_stat)->irq_resched_count) == handled && spin < 10000000ul;
	     spin++)
		cpu_relax();
	local_irq_disable();
	KTEST_EXPECT_GE(t, this_cpu_ptr(&irq_stat)->irq_resched_count, handled + 1);
	KTEST_EXPECT(t, !(apic_read(irr) & bit));
	local_irq_restore(flags);
}

// A system sleep loses every route: what the sleep's suspend step saved, its resume step writes
// back, whatever the lines held in between.
static void ioapic_entries_survive_sleep(struct ktest *t)
{
	struct IO_APIC_route_entry before[64];
	struct mp_ioapic_gsi *gsi;
	unsigned long flags;
	int pins, same = 0;

	KTEST_ASSERT(t, nr_ioapics > 0);
	gsi = mp_ioapic_gsi_routing(0);
	pins = (int)(gsi->gsi_end - gsi->gsi_base + 1);
	KTEST_ASSERT(t, pins > 0 && pins <= 64);
	local_irq_save(flags);
	for (int pin = 0; pin < pins; pin++)
		before[pin] = ioapic_read_entry(0, pin);
	KTEST_EXPECT_EQ(t, save_ioapic_entries(), 0);
	for (int pin = 0; pin < pins; pin++) {
		struct IO_APIC_route_entry lost = {};

		lost.mask = 1;
		lost.vector = 0x5a;
		ioapic_write_entry(0, pin, lost);
	}
	ioapic_resume();
	for (int pin = 0; pin < pins; pin++) {
		struct IO_APIC_route_entry now = ioapic_read_entry(0, pin);

		// Remote IRR and delivery status are the chip's own, not the route.
		now.irr = before[pin].irr;
		now.delivery_status = before[pin].delivery_status;
		same += !memcmp(&now, &before[pin], sizeof(now));
	}
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, same, pins);
}

KTEST_SUITE(x86_apic, KTEST_CASE(vectors_spread_over_classes), KTEST_CASE(vectors_subset_and_busy),
	    KTEST_CASE(vectors_exhausted), KTEST_CASE(vectors_cleanup_interrupt),
	    KTEST_CASE(vectors_set_affinity), KTEST_CASE(ioapic_routing_entries),
	    KTEST_CASE(ioapic_registration_refusals), KTEST_CASE(apic_driver_members),
	    KTEST_CASE(apic_spurious_and_error),
	    KTEST_CASE(apic_drain_leaves_waiting_request), KTEST_CASE(ioapic_entries_survive_sleep));
