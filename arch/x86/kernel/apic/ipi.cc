// Sending inter-processor interrupts: the two ways of programming the command register (one
// destination, or a shorthand) and the senders the APIC drivers share.
//
// The per-destination senders keep interrupts off across the whole loop, so that no interrupt
// handler's own send on this CPU falls between the two register writes of one destination; a
// shorthand send is a single write. Both go straight to the memory-mapped registers.
#include <norvo/kernel.h>
#include <norvo/smp.h>
#include <norvo/bug.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/irqflags.h>

static void __xapic_wait_icr_idle(void)
{
	while (native_apic_mem_read(APIC_ICR) & APIC_ICR_BUSY)
		cpu_relax();
}

void __default_send_IPI_shortcut(unsigned int shortcut, int vector, unsigned int dest)
{
	__xapic_wait_icr_idle();
	native_apic_mem_write(APIC_ICR, __prepare_ICR(shortcut, vector, dest));
}

void __default_send_IPI_dest_field(unsigned int mask, int vector, unsigned int dest)
{
	// An NMI must get out even when the command register stays busy.
	if (unlikely(vector == NMI_VECTOR))
		safe_apic_wait_icr_idle();
	else
		__xapic_wait_icr_idle();
	native_apic_mem_write(APIC_ICR2, SET_APIC_DEST_FIELD(mask));
	native_apic_mem_write(APIC_ICR, __prepare_ICR(0, vector, dest));
}

void default_send_IPI_mask_sequence_phys(const struct cpumask *mask, int vector)
{
	unsigned long flags = arch_local_irq_save();
	int cpu;

	for_each_cpu(cpu, mask)
		__default_send_IPI_dest_field(per_cpu(x86_cpu_to_apicid, cpu), vector,
					      APIC_DEST_PHYSICAL);
	arch_local_irq_restore(flags);
}

void default_send_IPI_mask_allbutself_phys(const struct cpumask *mask, int vector)
{
	unsigned int this_cpu = smp_processor_id();
	unsigned long flags = arch_local_irq_save();
	int cpu;

	for_each_cpu(cpu, mask) {
		if ((unsigned int)cpu == this_cpu)
			continue;
		__default_send_IPI_dest_field(per_cpu(x86_cpu_to_apicid, cpu), vector,
					      APIC_DEST_PHYSICAL);
	}
	arch_local_irq_restore(flags);
}

void default_send_IPI_mask_sequence_logical(const struct cpumask *mask, int vector)
{
	unsigned long flags = arch_local_irq_save();
	int cpu;

	for_each_cpu(cpu, mask)
		__default_send_IPI_dest_field((unsigned int)per_cpu(x86_cpu_to_logical_apicid, cpu),
					      vector, (unsigned int)apic->dest_logical);
	arch_local_irq_restore(flags);
}

void default_send_IPI_mask_allbutself_logical(const struct cpumask *mask, int vector)
{
	unsigned int this_cpu = smp_processor_id();
	unsigned long flags = arch_local_irq_save();
	int cpu;

	for_each_cpu(cpu, mask) {
		if ((unsigned int)cpu == this_cpu)
			continue;
		__default_send_IPI_dest_field((unsigned int)per_cpu(x86_cpu_to_logical_apicid, cpu),
					      vector, (unsigned int)apic->dest_logical);
	}
	arch_local_irq_restore(flags);
}

// Flat logical mode: bit n of the destination is CPU n, so one send reaches the whole mask.
void default_send_IPI_mask_logical(const struct cpumask *cpumask, int vector)
{
	unsigned long mask = cpumask_bits(cpumask)[0];
	unsigned long flags;

	if (!mask)
		return;
	flags = arch_local_irq_save();
	WARN_ON(mask & ~cpumask_bits(cpu_online_mask)[0]);
	__default_send_IPI_dest_field((unsigned int)mask, vector, (unsigned int)apic->dest_logical);
	arch_local_irq_restore(flags);
}

void default_send_IPI_allbutself(int vector)
{
	if (!(num_online_cpus() > 1))
		return;
	// A shorthand would also reach CPUs that are not online (being brought up or gone).
	if (no_broadcast || vector == NMI_VECTOR)
		apic->send_IPI_mask_allbutself(cpu_online_mask, vector);
	else
		__default_send_IPI_shortcut(APIC_DEST_ALLBUT, vector, (unsigned int)apic->dest_logical);
}

void default_send_IPI_all(int vector)
{
	if (no_broadcast || vector == NMI_VECTOR)
		apic->send_IPI_mask(cpu_online_mask, vector);
	else
		__default_send_IPI_shortcut(APIC_DEST_ALLINC, vector, (unsigned int)apic->dest_logical);
}

void default_send_IPI_self(int vector)
{
	__default_send_IPI_shortcut(APIC_DEST_SELF, vector, (unsigned int)apic->dest_logical);
}
