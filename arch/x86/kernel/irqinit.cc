// Building the device half of the IDT at boot and binding the legacy interrupts 0-15 to the 8259
// pair. The system vectors of the local APIC join with the APIC code.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/irqdesc.h>
#include <norvo/interrupt.h>
#include <asm/desc.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/irq_vectors.h>
#include <asm/setup.h>
#include <norvo/bug.h>

static struct irqaction irq2 = {
	.handler = no_action,
	.flags = IRQF_NO_THREAD,
	.name = "cascade",
};

void __init init_ISA_irqs(void)
{
	struct irq_chip *chip = legacy_pic->chip;

	legacy_pic->init(0);
	for (int i = 0; i < nr_legacy_irqs(); i++)
		irq_set_chip_and_handler_name(i, chip, handle_level_irq, "XT");
}

void __init native_init_IRQ(void)
{
	x86_init.irqs.pre_vector_init();

	for (int i = FIRST_EXTERNAL_VECTOR; i < first_system_vector; i++) {
		if (test_used_vector(i))
			continue;
		set_intr_gate(i, irq_entries_start + 8 * (i - FIRST_EXTERNAL_VECTOR));
	}

	// Without an IO-APIC the slave 8259 reaches the master through interrupt 2.
	if (nr_legacy_irqs())
		setup_irq(2, &irq2);

	irq_ctx_init(0);
}

void __init init_IRQ(void)
{
	for (int i = 0; i < nr_legacy_irqs(); i++)
		per_cpu(vector_irq, 0)[ISA_IRQ_VECTOR(i)] = i;
	x86_init.irqs.intr_init();
}
