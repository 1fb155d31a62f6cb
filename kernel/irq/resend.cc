// Replaying an edge that arrived while its line was disabled: the controller re-raises it when
// the line is enabled again. Level lines need no replay (the line is still asserted). There is no
// software replay: a controller that cannot retrigger loses the edge. desc->lock held.
#include "internals.h"

void check_irq_resend(struct irq_desc *desc, unsigned int)
{
	if (irq_settings_test(desc, IRQ_LEVEL)) {
		desc->istate &= ~IRQS_PENDING;
		return;
	}
	if (desc->istate & IRQS_REPLAY)
		return;
	if (desc->istate & IRQS_PENDING) {
		desc->istate &= ~IRQS_PENDING;
		desc->istate |= IRQS_REPLAY;
		if (desc->irq_data.chip->irq_retrigger)
			desc->irq_data.chip->irq_retrigger(&desc->irq_data);
	}
}
