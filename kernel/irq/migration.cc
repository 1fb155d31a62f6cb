// Deferred re-targeting: lines whose controller can only be re-routed while the line is masked
// record the new routing (pending_mask) and move when their next interrupt is acknowledged.
// Called by controller code with desc->lock held, in interrupt context.
#include "internals.h"
#include <norvo/bug.h>

void irq_move_masked_irq(struct irq_data *idata)
{
	struct irq_desc *desc = irq_data_to_desc(idata);
	struct irq_chip *chip = desc->irq_data.chip;

	if (likely(!irqd_is_setaffinity_pending(&desc->irq_data)))
		return;
	if (unlikely(!irqd_can_balance(&desc->irq_data))) {
		WARN_ON(1);
		return;
	}
	irqd_clear(&desc->irq_data, IRQD_SETAFFINITY_PENDING);
	if (unlikely(cpumask_empty(&desc->pending_mask)) || !chip->irq_set_affinity)
		return;
	BUG_ON(!raw_spin_is_locked(&desc->lock));
	// A routing without an online CPU would lose the line: keep the old one.
	if (cpumask_any_and(&desc->pending_mask, cpu_online_mask) < nr_cpu_ids)
		irq_do_set_affinity(&desc->irq_data, &desc->pending_mask, false);
	cpumask_clear(&desc->pending_mask);
}

void irq_move_irq(struct irq_data *idata)
{
	bool masked;

	if (likely(!irqd_is_setaffinity_pending(idata)))
		return;
	if (unlikely(irqd_irq_disabled(idata)))
		return;
	// Re-targeting an unmasked line could lose an interrupt in flight.
	masked = irqd_irq_masked(idata);
	if (!masked)
		idata->chip->irq_mask(idata);
	irq_move_masked_irq(idata);
	if (!masked)
		idata->chip->irq_unmask(idata);
}
