// Chips that do nothing: for lines without a controller and for the empty legacy PIC.
#include <norvo/kernel.h>
#include <norvo/irq.h>
#include <norvo/interrupt.h>

static void noop(struct irq_data *) {}

static unsigned int noop_ret(struct irq_data *)
{
	return 0;
}

struct irq_chip no_irq_chip = {
	.name = "none",
	.irq_startup = noop_ret,
	.irq_shutdown = noop,
	.irq_enable = noop,
	.irq_disable = noop,
	.irq_ack = noop,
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
};

irqreturn_t no_action(int, void *)
{
	return IRQ_NONE;
}
