// Repairs for known-bad option lists and firmware reports, applied when a device is added and
// before any driver sees it.
#include <norvo/pnp.h>
#include <norvo/pci.h>
#include <norvo/bitops.h>
#include <norvo/printk.h>
#include "base.h"

static void quirk_cmi8330_resources(struct pnp_dev *dev)
{
	struct pnp_option *option;
	struct pnp_irq *irq;
	struct pnp_dma *dma;

	list_for_each_entry(option, &dev->options, list) {
		if (!pnp_option_is_dependent(option))
			continue;
		if (option->type == RES_FLAG_IRQ) {
			irq = &option->u.irq;
			bitmap_zero(irq->map, 256);
			__set_bit(5, irq->map);
			__set_bit(7, irq->map);
			__set_bit(10, irq->map);
			dev_info(&dev->dev, "set possible IRQs in option set %d to 5, 7, 10\n",
				 pnp_option_set(option));
		} else if (option->type == PNP_RES_DMA) {
			dma = &option->u.dma;
			if ((dma->flags & IORESOURCE_DMA_TYPE_MASK) == 0 && dma->map != 0x0A) {
				dev_info(&dev->dev,
					 "changing possible DMA channel mask in option set %d from %#02x to 0x0A (1, 3)\n",
					 pnp_option_set(option), dma->map);
				dma->map = 0x0A;
			}
		}
	}
}

static void quirk_sb16audio_resources(struct pnp_dev *dev)
{
	struct pnp_option *option;
	unsigned int prev_option_flags = ~0, n = 0;
	struct pnp_port *port;

	// The third port of each dependent run is the OPL3 synthesiser, whose range firmware
	// reports too small.
	list_for_each_entry(option, &dev->options, list) {
		if (prev_option_flags != option->flags) {
			prev_option_flags = option->flags;
			n = 0;
		}
		if (pnp_option_is_dependent(option) && option->type == RES_FLAG_IO) {
			n++;
			port = &option->u.port;
			if (n == 3 && port->min == port->max) {
				port->max += 0x70;
				dev_info(&dev->dev,
					 "increased option port range from %#llx-%#llx to %#llx-%#llx\n",
					 (unsigned long long)port->min,
					 (unsigned long long)port->max - 0x70,
					 (unsigned long long)port->min,
					 (unsigned long long)port->max);
			}
		}
	}
}

static void quirk_ad1815_mpu_resources(struct pnp_dev *dev)
{
	struct pnp_option *option;
	struct pnp_irq *irq = NULL;
	unsigned int independent_irqs = 0;

	list_for_each_entry(option, &dev->options, list) {
		if (option->type == RES_FLAG_IRQ && !pnp_option_is_dependent(option)) {
			independent_irqs++;
			irq = &option->u.irq;
		}
	}
	if (independent_irqs != 1)
		return;
	irq->flags |= IORESOURCE_IRQ_OPTIONAL;
	dev_info(&dev->dev, "made independent IRQ optional\n");
}

static void quirk_system_pci_resources(struct pnp_dev *dev)
{
	struct pci_dev *pdev = NULL;
	struct resource *res, *r;
	int i, j;

	// Firmware sometimes reports a motherboard range that cuts through a PCI BAR; reserving it
	// would keep the PCI driver from its own registers.
	for_each_pci_dev(pdev) {
		for (i = 0; i < PCI_NUM_RESOURCES; i++) {
			unsigned long type;

			r = &pdev->resource[i];
			type = resource_type(r);
			if ((type != RES_FLAG_IO && type != RES_FLAG_MEM) || r->flags & RES_FLAG_UNSET)
				continue;
			if (r->end == r->start && r->start == 0)
				continue;
			for (j = 0; (res = pnp_get_resource(dev, type, j)); j++) {
				if (res->start == 0 && res->end == 0)
					continue;
				if (res->start > r->end || res->end < r->start)
					continue;
				if (res->start <= r->start && res->end >= r->end)
					continue;
				dev_warn(&dev->dev, "disabling %pR because it overlaps %s BAR %d %pR\n",
					 res, pci_name(pdev), i, r);
				res->flags |= PNP_RES_DISABLED;
			}
		}
	}
}

struct pnp_fixup {
	char id[PNP_ID_LEN];
	void (*quirk_function)(struct pnp_dev *dev);
};

static const struct pnp_fixup pnp_fixups[] = {
	{ "@X@0001", quirk_cmi8330_resources },
	{ "CTL0001", quirk_sb16audio_resources },
	{ "CTL0031", quirk_sb16audio_resources },
	{ "CTL0041", quirk_sb16audio_resources },
	{ "CTL0042", quirk_sb16audio_resources },
	{ "CTL0043", quirk_sb16audio_resources },
	{ "CTL0044", quirk_sb16audio_resources },
	{ "CTL0045", quirk_sb16audio_resources },
	{ "ADS7151", quirk_ad1815_mpu_resources },
	{ "PNP0c01", quirk_system_pci_resources },
	{ "PNP0c02", quirk_system_pci_resources },
	{ "", NULL },
};

void pnp_fixup_device(struct pnp_dev *dev)
{
	for (const struct pnp_fixup *f = pnp_fixups; f->id[0]; f++) {
		if (compare_pnp_id(dev->id, f->id))
			f->quirk_function(dev);
	}
}
