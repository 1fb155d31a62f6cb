// The two chips without a controller: no_irq_chip for lines nobody set up (an interrupt on one is
// reported), and dummy_irq_chip for lines whose controller needs no operations.
#include "internals.h"
#include <asm/hw_irq.h>

static void noop(struct irq_data *) {}

static unsigned int noop_ret(struct irq_data *)
{
	return 0;
}

// Acknowledging an interrupt of a line without controller: it should not have happened.
static void ack_bad(struct irq_data *data)
{
	print_irq_desc(data->irq, irq_data_to_desc(data));
	ack_bad_irq(data->irq);
}

struct irq_chip no_irq_chip = {
	.name = "none",
	.irq_startup = noop_ret,
	.irq_shutdown = noop,
	.irq_enable = noop,
	.irq_disable = noop,
	.irq_ack = ack_bad,
	.flags = 0,
};

struct irq_chip dummy_irq_chip = {
	.name = "dummy",
	.irq_startup = noop_ret,
	.irq_shutdown = noop,
	.irq_enable = noop,
	.irq_disable = noop,
	.irq_ack = noop,
	.irq_mask = noop,
	.irq_unmask = noop,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};
