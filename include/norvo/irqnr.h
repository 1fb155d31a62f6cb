// Interrupt numbers: how many there may be, and the walk over those in use.
#pragma once
#include <norvo/types.h>
#include <asm/irq_vectors.h>

extern "C" {
// One more than the highest interrupt number that may be in use; only raised after start-up.
extern int nr_irqs;
// The first allocated number at or after offset; nr_irqs or more when none.
unsigned int irq_get_next_irq(unsigned int offset);
}

// Every allocated interrupt number, in increasing order.
#define for_each_active_irq(irq)                                           \
	for (irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs;        \
	     irq = irq_get_next_irq(irq + 1))

// Every number below nr_irqs that has a descriptor.
#define for_each_irq_desc(irq, desc)                                       \
	for (irq = 0, desc = irq_to_desc(irq); irq < (unsigned int)nr_irqs; \
	     irq++, desc = irq_to_desc(irq))                                \
		if (!desc)                                                  \
			;                                                   \
		else

#define for_each_irq_desc_reverse(irq, desc)                                  \
	for (irq = nr_irqs - 1, desc = irq_to_desc(irq); (int)irq >= 0;       \
	     irq--, desc = irq_to_desc(irq))                                  \
		if (!desc)                                                     \
			;                                                      \
		else

#define for_each_irq_nr(irq) for (irq = 0; irq < (unsigned int)nr_irqs; irq++)
