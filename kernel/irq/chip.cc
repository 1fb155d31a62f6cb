// Binding chips and flow handlers to lines, and the level and edge flow handlers. Flow handlers
// run with interrupts off and take the descriptor lock around the chip operations.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/irqdesc.h>
#include <norvo/lockdep.h>
#include <asm/hw_irq.h>

int irq_set_chip(unsigned int irq, struct irq_chip *chip)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -22;
	desc->irq_data.chip = chip ? chip : &no_irq_chip;
	return 0;
}

int irq_set_chip_data(unsigned int irq, void *data)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -22;
	desc->irq_data.chip_data = data;
	return 0;
}

int irq_set_handler_data(unsigned int irq, void *data)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -22;
	desc->irq_data.handler_data = data;
	return 0;
}

struct irq_data *irq_get_irq_data(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc ? &desc->irq_data : NULL;
}

void irq_set_chip_and_handler_name(unsigned int irq, struct irq_chip *chip,
				   irq_flow_handler_t handle, const char *name)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;
	raw_spin_lock_irqsave_guard g(&desc->lock);
	desc->irq_data.chip = chip ? chip : &no_irq_chip;
	desc->handle_irq = handle ? handle : handle_bad_irq;
	desc->name = name;
}

void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;
	raw_spin_lock_irqsave_guard g(&desc->lock);
	desc->status_use_accessors = (desc->status_use_accessors & ~clr) | set;
}

static void mask_ack_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	lockdep_assert_held(&desc->lock);
	if (chip->irq_mask_ack) {
		chip->irq_mask_ack(&desc->irq_data);
	} else {
		if (chip->irq_mask)
			chip->irq_mask(&desc->irq_data);
		if (chip->irq_ack)
			chip->irq_ack(&desc->irq_data);
	}
	desc->masked = true;
}

static void unmask_irq(struct irq_desc *desc)
{
	if (desc->irq_data.chip->irq_unmask) {
		desc->irq_data.chip->irq_unmask(&desc->irq_data);
		desc->masked = false;
	}
}

// Called with the descriptor's lock held, which it drops while the actions run.
irqreturn_t handle_irq_event(struct irq_desc *desc)
{
	unsigned int retval = IRQ_NONE;
	lockdep_assert_held(&desc->lock);
	desc->inprogress = true;
	raw_spin_unlock(&desc->lock);
	for (struct irqaction *a = desc->action; a; a = a->next)
		retval |= a->handler((int)desc->irq_data.irq, a->dev_id);
	raw_spin_lock(&desc->lock);
	desc->inprogress = false;
	if (retval == IRQ_NONE)
		desc->irqs_unhandled++;
	return (irqreturn_t)retval;
}

// Level: mask and acknowledge first, run the actions, unmask if still wanted.
void handle_level_irq(unsigned int, struct irq_desc *desc)
{
	raw_spin_lock(&desc->lock);
	mask_ack_irq(desc);
	kstat_incr_irqs_this_cpu(desc);
	if (desc->action && !desc->depth) {
		handle_irq_event(desc);
		if (!desc->depth)
			unmask_irq(desc);
	}
	raw_spin_unlock(&desc->lock);
}

// Edge: acknowledge and run; an edge without actions or while disabled is masked.
void handle_edge_irq(unsigned int, struct irq_desc *desc)
{
	raw_spin_lock(&desc->lock);
	if (!desc->action || desc->depth) {
		mask_ack_irq(desc);
		raw_spin_unlock(&desc->lock);
		return;
	}
	kstat_incr_irqs_this_cpu(desc);
	if (desc->irq_data.chip->irq_ack)
		desc->irq_data.chip->irq_ack(&desc->irq_data);
	handle_irq_event(desc);
	raw_spin_unlock(&desc->lock);
}

void handle_bad_irq(unsigned int irq, struct irq_desc *desc)
{
	kstat_incr_irqs_this_cpu(desc);
	ack_bad_irq(irq);
}
