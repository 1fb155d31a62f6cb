// Managed requests: a line requested for a device is freed with the device's resources, so that a
// driver that unbinds (or whose probe fails half-way) leaves no handler behind on the line.
#include "internals.h"
#include <norvo/interrupt.h>
#include <norvo/devres.h>
#include <norvo/export.h>
#include <norvo/bug.h>
#include <norvo/errno.h>

struct irq_devres {
	unsigned int irq;
	void *dev_id;
};

static void devm_irq_release(struct device *, void *res)
{
	struct irq_devres *this_ = (struct irq_devres *)res;

	free_irq(this_->irq, this_->dev_id);
}

static int devm_irq_match(struct device *, void *res, void *data)
{
	struct irq_devres *this_ = (struct irq_devres *)res, *match = (struct irq_devres *)data;

	return this_->irq == match->irq && this_->dev_id == match->dev_id;
}

int devm_request_threaded_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
			      irq_handler_t thread_fn, unsigned long irqflags, const char *devname,
			      void *dev_id)
{
	struct irq_devres *dr;
	int rc;

	dr = (struct irq_devres *)devres_alloc(devm_irq_release, sizeof(*dr), GFP_KERNEL);
	if (!dr)
		return -ENOMEM;
	rc = request_threaded_irq(irq, handler, thread_fn, irqflags, devname, dev_id);
	if (rc) {
		devres_free(dr);
		return rc;
	}
	dr->irq = irq;
	dr->dev_id = dev_id;
	devres_add(dev, dr);
	return 0;
}
EXPORT_SYMBOL(devm_request_threaded_irq);

int devm_request_any_context_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
				 unsigned long irqflags, const char *devname, void *dev_id)
{
	struct irq_devres *dr;
	int rc;

	dr = (struct irq_devres *)devres_alloc(devm_irq_release, sizeof(*dr), GFP_KERNEL);
	if (!dr)
		return -ENOMEM;
	rc = request_any_context_irq(irq, handler, irqflags, devname, dev_id);
	if (rc < 0) {
		devres_free(dr);
		return rc;
	}
	dr->irq = irq;
	dr->dev_id = dev_id;
	devres_add(dev, dr);
	return rc;
}
EXPORT_SYMBOL(devm_request_any_context_irq);

void devm_free_irq(struct device *dev, unsigned int irq, void *dev_id)
{
	struct irq_devres match_data = { irq, dev_id };

	// The record goes first: a line freed under a record that stays would be freed again when
	// the device's resources are released.
	WARN_ON(devres_destroy(dev, devm_irq_release, devm_irq_match, &match_data));
	free_irq(irq, dev_id);
}
EXPORT_SYMBOL(devm_free_irq);
