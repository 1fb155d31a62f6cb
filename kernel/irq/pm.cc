// Interrupt lines across system suspend and resume: which lines stay enabled (no-suspend, wake-up
// lines), which are disabled and replayed on resume, and the accounting of the actions' suspend
// flags. All changes under desc->lock with interrupts off.
#include "internals.h"
#include <norvo/bug.h>
#include <norvo/suspend.h>

// All actions of a line must agree on forced resume; no-suspend actions may only share with
// actions that accept a conditional suspend.
void irq_pm_install_action(struct irq_desc *desc, struct irqaction *action)
{
	desc->nr_actions++;
	if (action->flags & IRQREQ_FORCE_RESUME)
		desc->force_resume_depth++;
	WARN_ON_ONCE(desc->force_resume_depth &&
		     desc->force_resume_depth != desc->nr_actions);
	if (action->flags & IRQREQ_NO_SUSPEND)
		desc->no_suspend_depth++;
	else if (action->flags & IRQREQ_COND_SUSPEND)
		desc->cond_suspend_depth++;
	WARN_ON_ONCE(desc->no_suspend_depth &&
		     (desc->no_suspend_depth + desc->cond_suspend_depth) != desc->nr_actions);
}

void irq_pm_remove_action(struct irq_desc *desc, struct irqaction *action)
{
	desc->nr_actions--;
	if (action->flags & IRQREQ_FORCE_RESUME)
		desc->force_resume_depth--;
	if (action->flags & IRQREQ_NO_SUSPEND)
		desc->no_suspend_depth--;
	else if (action->flags & IRQREQ_COND_SUSPEND)
		desc->cond_suspend_depth--;
}

// An interrupt on an armed wake-up line during suspend: disable the line, keep the interrupt
// pending for resume, and tell the suspend core.
bool irq_pm_check_wakeup(struct irq_desc *desc)
{
	if (!irqd_is_wakeup_armed(&desc->irq_data))
		return false;
	irqd_clear(&desc->irq_data, IRQD_WAKEUP_ARMED);
	desc->istate |= IRQS_SUSPENDED | IRQS_PENDING;
	desc->depth++;
	irq_disable(desc);
	pm_system_wakeup();
	return true;
}

static bool suspend_device_irq(struct irq_desc *desc, unsigned int irq)
{
	if (!desc->action || desc->no_suspend_depth)
		return false;
	if (irqd_is_wakeup_set(&desc->irq_data)) {
		irqd_set(&desc->irq_data, IRQD_WAKEUP_ARMED);
		return true;
	}
	desc->istate |= IRQS_SUSPENDED;
	__disable_irq(desc, irq);
	if (desc->irq_data.chip->flags & IRQCHIP_MASK_ON_SUSPEND)
		mask_irq(desc);
	return true;
}

void suspend_device_irqs(void)
{
	struct irq_desc *desc;
	unsigned int irq;

	for_each_irq_desc(irq, desc) {
		unsigned long flags;
		bool sync;

		raw_spin_lock_irqsave(&desc->lock, flags);
		sync = suspend_device_irq(desc, irq);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		if (sync)
			synchronize_irq(irq);
	}
}

static void resume_irq(struct irq_desc *desc, unsigned int irq)
{
	irqd_clear(&desc->irq_data, IRQD_WAKEUP_ARMED);
	if (!(desc->istate & IRQS_SUSPENDED)) {
		if (!desc->force_resume_depth)
			return;
		// Forced resume of a line suspend left alone: one more disable, so that the enable
		// below restores the depth a driver had set.
		desc->depth++;
	}
	desc->istate &= ~IRQS_SUSPENDED;
	__enable_irq(desc, irq);
}

void resume_irqs(bool want_early)
{
	struct irq_desc *desc;
	unsigned int irq;

	for_each_irq_desc(irq, desc) {
		unsigned long flags;
		bool is_early = desc->action && (desc->action->flags & IRQREQ_EARLY_RESUME);

		if (!is_early && want_early)
			continue;
		raw_spin_lock_irqsave(&desc->lock, flags);
		resume_irq(desc, irq);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
	}
}

void irq_pm_syscore_resume(void)
{
	resume_irqs(true);
}

void resume_device_irqs(void)
{
	resume_irqs(false);
}
