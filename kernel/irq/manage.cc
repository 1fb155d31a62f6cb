// Installing and removing actions on a line. The first action of a line starts it (unmasked);
// removing the last one shuts it down. Every change to a descriptor is made under its lock, with
// interrupts off.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/irqdesc.h>
#include <norvo/lockdep.h>

static void irq_startup(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	lockdep_assert_held(&desc->lock);
	desc->depth = 0;
	if (chip->irq_startup)
		chip->irq_startup(&desc->irq_data);
	if (chip->irq_enable)
		chip->irq_enable(&desc->irq_data);
	else if (chip->irq_unmask)
		chip->irq_unmask(&desc->irq_data);
	desc->masked = false;
}

static void irq_shutdown(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	lockdep_assert_held(&desc->lock);
	desc->depth = 1;
	if (chip->irq_shutdown)
		chip->irq_shutdown(&desc->irq_data);
	else if (chip->irq_disable)
		chip->irq_disable(&desc->irq_data);
	else if (chip->irq_mask)
		chip->irq_mask(&desc->irq_data);
	desc->masked = true;
}

int setup_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc || !act || !act->handler)
		return -EINVAL;
	if (desc->status_use_accessors & IRQ_NOREQUEST)
		return -EINVAL;
	raw_spin_lock_irqsave_guard g(&desc->lock);
	struct irqaction **p = &desc->action;
	bool shared = *p != NULL;
	if (shared && !((*p)->flags & act->flags & IRQF_SHARED))
		return -EBUSY;
	while (*p)
		p = &(*p)->next;
	act->irq = irq;
	act->next = NULL;
	*p = act;
	if (!shared)
		irq_startup(desc);
	return 0;
}

void remove_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;
	raw_spin_lock_irqsave_guard g(&desc->lock);
	for (struct irqaction **p = &desc->action; *p; p = &(*p)->next) {
		if (*p == act) {
			*p = act->next;
			break;
		}
	}
	if (!desc->action)
		irq_shutdown(desc);
}

void disable_irq_nosync(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;
	raw_spin_lock_irqsave_guard g(&desc->lock);
	if (!desc->depth++) {
		if (desc->irq_data.chip->irq_disable)
			desc->irq_data.chip->irq_disable(&desc->irq_data);
		desc->masked = true;
	}
}

void disable_irq(unsigned int irq)
{
	disable_irq_nosync(irq);
}

void enable_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;
	raw_spin_lock_irqsave_guard g(&desc->lock);
	if (desc->depth && !--desc->depth) {
		if (desc->irq_data.chip->irq_enable)
			desc->irq_data.chip->irq_enable(&desc->irq_data);
		else if (desc->irq_data.chip->irq_unmask)
			desc->irq_data.chip->irq_unmask(&desc->irq_data);
		desc->masked = false;
	}
}
