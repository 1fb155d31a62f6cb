// Autoprobing of legacy lines: start every line without handler, let the device raise its
// interrupt, and see which line fired (flow handlers clear IRQS_WAITING of a line that fires).
//
// probing_active is held from probe_irq_on to the matching probe_irq_off or probe_irq_mask; each
// line's state changes under its descriptor lock.
#include "internals.h"
#include <norvo/semaphore.h>
#include <norvo/delay.h>

static DEFINE_SEMAPHORE(probing_active);

// The waits let long-pending interrupts fire and mask themselves (20 ms), then let the probed
// device answer (100 ms). They sleep: the lines fire meanwhile all the same, and a driver that
// probes at start-up must not hold its CPU for the tenth of a second.
static void probe_wait(unsigned int ms)
{
	msleep(ms);
}

static bool irq_can_probe(struct irq_desc *desc)
{
	return !desc->action && !irq_settings_test(desc, IRQ_NOPROBE);
}

unsigned long probe_irq_on(void)
{
	struct irq_desc *desc;
	unsigned long mask = 0;
	unsigned int i;

	down(&probing_active);
	for_each_irq_desc_reverse(i, desc) {
		raw_spin_lock_irq(&desc->lock);
		if (irq_can_probe(desc)) {
			if (desc->irq_data.chip->irq_set_type)
				desc->irq_data.chip->irq_set_type(&desc->irq_data, IRQ_TYPE_PROBE);
			irq_startup(desc, false);
		}
		raw_spin_unlock_irq(&desc->lock);
	}
	probe_wait(20);

	for_each_irq_desc_reverse(i, desc) {
		raw_spin_lock_irq(&desc->lock);
		if (irq_can_probe(desc)) {
			desc->istate |= IRQS_AUTODETECT | IRQS_WAITING;
			if (irq_startup(desc, false))
				desc->istate |= IRQS_PENDING;
		}
		raw_spin_unlock_irq(&desc->lock);
	}
	probe_wait(100);

	// A line that fired before the device was asked to is spurious: leave it out.
	for_each_irq_desc(i, desc) {
		raw_spin_lock_irq(&desc->lock);
		if (desc->istate & IRQS_AUTODETECT) {
			if (!(desc->istate & IRQS_WAITING)) {
				desc->istate &= ~IRQS_AUTODETECT;
				irq_shutdown(desc);
			} else if (i < 32) {
				mask |= 1UL << i;
			}
		}
		raw_spin_unlock_irq(&desc->lock);
	}
	return mask;
}

unsigned int probe_irq_mask(unsigned long val)
{
	unsigned int mask = 0;
	struct irq_desc *desc;
	unsigned int i;

	for_each_irq_desc(i, desc) {
		raw_spin_lock_irq(&desc->lock);
		if (desc->istate & IRQS_AUTODETECT) {
			if (i < 16 && !(desc->istate & IRQS_WAITING))
				mask |= 1u << i;
			desc->istate &= ~IRQS_AUTODETECT;
			irq_shutdown(desc);
		}
		raw_spin_unlock_irq(&desc->lock);
	}
	up(&probing_active);
	return mask & (unsigned int)val;
}

int probe_irq_off(unsigned long)
{
	int irq_found = 0, nr_of_irqs = 0;
	struct irq_desc *desc;
	unsigned int i;

	for_each_irq_desc(i, desc) {
		raw_spin_lock_irq(&desc->lock);
		if (desc->istate & IRQS_AUTODETECT) {
			if (!(desc->istate & IRQS_WAITING)) {
				if (!nr_of_irqs)
					irq_found = (int)i;
				nr_of_irqs++;
			}
			desc->istate &= ~IRQS_AUTODETECT;
			irq_shutdown(desc);
		}
		raw_spin_unlock_irq(&desc->lock);
	}
	up(&probing_active);
	// Several lines fired: the device is not known for sure.
	if (nr_of_irqs > 1)
		irq_found = -irq_found;
	return irq_found;
}
