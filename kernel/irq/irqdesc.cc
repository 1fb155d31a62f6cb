// The interrupt descriptors: one per interrupt number, statically allocated for the 256 numbers
// this machine can route. A descriptor without a flow handler beyond handle_bad_irq is unused.
#include <norvo/kernel.h>
#include <norvo/irqdesc.h>
#include <asm/irq_vectors.h>

int nr_irqs = NR_IRQS;

static struct irq_desc irq_desc[NR_IRQS];
static bool irq_desc_ready;
// The descriptors' per-CPU counters: static like the descriptors themselves.
static DEFINE_PER_CPU(unsigned int[NR_IRQS], irq_desc_kstat);

// Descriptors start on the chip that does nothing and the handler that reports a stray.
static void init_descs(void)
{
	for (unsigned int i = 0; i < NR_IRQS; i++) {
		struct irq_desc *d = &irq_desc[i];
		d->irq_data.irq = i;
		d->irq_data.chip = &no_irq_chip;
		d->handle_irq = handle_bad_irq;
		d->depth = 1;
		d->masked = true;
		d->kstat_irqs = &irq_desc_kstat[i];
		raw_spin_lock_init(&d->lock);
	}
	irq_desc_ready = true;
}

struct irq_desc *irq_to_desc(unsigned int irq)
{
	if (!irq_desc_ready)
		init_descs();
	return irq < NR_IRQS ? &irq_desc[irq] : NULL;
}

unsigned int kstat_irqs_cpu(unsigned int irq, int cpu)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc ? READ_ONCE(*per_cpu_ptr(desc->kstat_irqs, cpu)) : 0;
}

unsigned int kstat_irqs(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	unsigned int sum = 0;
	int cpu;

	if (!desc)
		return 0;
	for_each_possible_cpu(cpu)
		sum += READ_ONCE(*per_cpu_ptr(desc->kstat_irqs, cpu));
	return sum;
}

int generic_handle_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -22;
	generic_handle_irq_desc(irq, desc);
	return 0;
}
