// Interrupt vector allocation.
#include <norvo/irqdesc.h>
#include <norvo/errno.h>
#include <asm/i8259.h>

int arch_probe_nr_irqs(void)
{
	return nr_legacy_irqs();
}

int arch_early_irq_init(void)
{
	return 0;
}

unsigned int arch_dynirq_lower_bound(unsigned int from)
{
	return from;
}

int arch_setup_hwirq(unsigned int, int)
{
	return -ENOSYS;
}

void arch_teardown_hwirq(unsigned int) {}
