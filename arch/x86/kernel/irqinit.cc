// Building the device and system half of the IDT at boot, and binding the legacy interrupts 0-15
// to the 8259 pair (the IO-APIC takes them over later, when the APIC is set up).
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/irqdesc.h>
#include <norvo/interrupt.h>
#include <asm/apic.h>
#include <asm/desc.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/irq_vectors.h>
#include <asm/setup.h>
#include <asm/smp_ops.h>
#include <asm/x86_init.h>
#include <asm/mce.h>
#include <norvo/bug.h>

static struct irqaction irq2 = {
	.handler = no_action,
	.flags = IRQREQ_NO_THREAD,
	.name = "cascade",
};

void __init init_ISA_irqs(void)
{
	struct irq_chip *chip = legacy_pic->chip;

	// Until the APIC is set up the 8259 reaches the boot CPU in virtual-wire mode.
	init_bsp_APIC();
	legacy_pic->init(0);
	for (int i = 0; i < nr_legacy_irqs(); i++)
		irq_set_chip_and_handler_name((unsigned int)i, chip, handle_level_irq, "XT");
}

// A system vector with its gate in both IDTs (the tracing twin where there is one).
static void __init alloc_system_gate(unsigned int vector, void (*stub)(void),
				     void (*trace_stub)(void))
{
	alloc_system_vector((int)vector);
	set_intr_gate(vector, (const void *)stub);
	if (trace_stub)
		set_trace_intr_gate(vector, (const void *)trace_stub);
}

static void __init apic_intr_init(void)
{
	// The move clean-up vector is the first device vector: used, but below the system range.
	set_used_vector(IRQ_MOVE_CLEANUP_VECTOR);
	set_intr_gate(IRQ_MOVE_CLEANUP_VECTOR, (const void *)irq_move_cleanup_interrupt);
	alloc_system_gate(LOCAL_TIMER_VECTOR, apic_timer_interrupt, trace_apic_timer_interrupt);
	alloc_system_gate(SPURIOUS_APIC_VECTOR, spurious_interrupt, trace_spurious_interrupt);
	alloc_system_gate(ERROR_APIC_VECTOR, error_interrupt, trace_error_interrupt);
	// The inter-processor interrupts.
	alloc_system_gate(RESCHEDULE_VECTOR, reschedule_interrupt, trace_reschedule_interrupt);
	alloc_system_gate(CALL_FUNCTION_VECTOR, call_function_interrupt,
			  trace_call_function_interrupt);
	alloc_system_gate(CALL_FUNCTION_SINGLE_VECTOR, call_function_single_interrupt,
			  trace_call_function_single_interrupt);
	alloc_system_gate(IRQ_WORK_VECTOR, irq_work_interrupt, trace_irq_work_interrupt);
	alloc_system_gate(REBOOT_VECTOR, reboot_interrupt, trace_reboot_interrupt);
	// The machine-check corrected-error and thermal interrupts.
	alloc_system_gate(THRESHOLD_APIC_VECTOR, threshold_interrupt, trace_threshold_interrupt);
	alloc_system_gate(THERMAL_APIC_VECTOR, thermal_interrupt, trace_thermal_interrupt);
}

void __init native_init_IRQ(void)
{
	int i;

	x86_init.irqs.pre_vector_init();
	apic_intr_init();

	for (i = FIRST_EXTERNAL_VECTOR; i < first_system_vector; i++) {
		if (test_used_vector((unsigned int)i))
			continue;
		set_intr_gate((unsigned int)i, irq_entries_start + 8 * (i - FIRST_EXTERNAL_VECTOR));
	}
	// System vectors nobody claimed end as spurious interrupts.
	for (i = first_system_vector; i < NR_VECTORS; i++) {
		if (test_used_vector((unsigned int)i))
			continue;
		set_intr_gate((unsigned int)i, (const void *)spurious_interrupt);
		set_trace_intr_gate((unsigned int)i, (const void *)trace_spurious_interrupt);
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
