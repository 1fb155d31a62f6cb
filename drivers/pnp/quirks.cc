// Repairs for known-bad option lists and firmware reports, applied when a device is added and
// before any driver sees it.
#include <norvo/pnp.h>
#include <norvo/pci.h>
#include <norvo/bitops.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <asm/amd_nb.h>
#include "base.h"

static void quirk_awe32_add_ports(struct pnp_dev *dev, struct pnp_option *option,
				  unsigned int offset)
{
	struct pnp_option *new_option;

	new_option = (struct pnp_option *)kmalloc(sizeof(*new_option), GFP_KERNEL);
	if (!new_option) {
		dev_err(&dev->dev, "couldn't add ioport region to option set %d\n",
			pnp_option_set(option));
		return;
	}
	*new_option = *option;
	new_option->u.port.min += offset;
	new_option->u.port.max += offset;
	list_add(&new_option->list, &option->list);
	dev_info(&dev->dev, "added ioport region %#llx-%#llx to set %d\n",
		 (unsigned long long)new_option->u.port.min,
		 (unsigned long long)new_option->u.port.max, pnp_option_set(option));
}

// The wavetable's other two port ranges sit 0x400 and 0x800 above the one the card lists.
static void quirk_awe32_resources(struct pnp_dev *dev)
{
	struct pnp_option *option;
	unsigned int set = ~0;

	list_for_each_entry(option, &dev->options, list) {
		if (pnp_option_is_dependent(option) && pnp_option_set(option) != set) {
			set = pnp_option_set(option);
			// The 0x800 copy goes in first so that the 0x400 one ends up right behind
			// the original.
			quirk_awe32_add_ports(dev, option, 0x800);
			quirk_awe32_add_ports(dev, option, 0x400);
		}
	}
}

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

static struct pnp_option *pnp_clone_dependent_set(struct pnp_dev *dev, unsigned int set)
{
	struct pnp_option *tail = NULL, *first_new_option = NULL;
	struct pnp_option *option, *new_option;
	unsigned int flags;

	list_for_each_entry(option, &dev->options, list) {
		if (pnp_option_is_dependent(option))
			tail = option;
	}
	if (!tail) {
		dev_err(&dev->dev, "no dependent option sets\n");
		return NULL;
	}

	flags = pnp_new_dependent_set(dev, PNP_RES_PRIORITY_FUNCTIONAL);
	list_for_each_entry(option, &dev->options, list) {
		if (pnp_option_is_dependent(option) && pnp_option_set(option) == set) {
			new_option = (struct pnp_option *)kmalloc(sizeof(*new_option), GFP_KERNEL);
			if (!new_option) {
				dev_err(&dev->dev, "couldn't clone dependent set %d\n", set);
				return NULL;
			}
			*new_option = *option;
			new_option->flags = flags;
			if (!first_new_option)
				first_new_option = new_option;
			list_add(&new_option->list, &tail->list);
			tail = new_option;
		}
	}
	return first_new_option;
}

static void quirk_add_irq_optional_dependent_sets(struct pnp_dev *dev)
{
	struct pnp_option *new_option;
	unsigned int num_sets, i, set;
	struct pnp_irq *irq;

	num_sets = dev->num_dependent_sets;
	for (i = 0; i < num_sets; i++) {
		new_option = pnp_clone_dependent_set(dev, i);
		if (!new_option)
			return;
		set = pnp_option_set(new_option);
		while (new_option && pnp_option_set(new_option) == set) {
			if (new_option->type == RES_FLAG_IRQ) {
				irq = &new_option->u.irq;
				irq->flags |= IORESOURCE_IRQ_OPTIONAL;
			}
			if (new_option->list.next == &dev->options)
				break;
			new_option = list_entry(new_option->list.next, struct pnp_option, list);
			if (!pnp_option_is_dependent(new_option))
				break;
		}
		dev_info(&dev->dev, "added dependent option set %d (same as set %d except IRQ optional)\n",
			 set, i);
	}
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

static void quirk_amd_mmconfig_area(struct pnp_dev *dev)
{
	struct resource *res, *mmconfig, mmconfig_res;
	resource_size_t start, end;
	struct pnp_resource *pnp_res;

	mmconfig = amd_get_mmconfig_range(&mmconfig_res);
	if (!mmconfig)
		return;
	// The first resource of any type that overlaps the area without being exactly it.
	list_for_each_entry(pnp_res, &dev->resources, list) {
		res = &pnp_res->res;
		if (res->end < mmconfig->start || res->start > mmconfig->end ||
		    (res->start == mmconfig->start && res->end == mmconfig->end))
			continue;
		dev_info(&dev->dev,
			 "[Firmware Bug]: %pR covers only part of AMD MMCONFIG area %pR; adding more reservations\n",
			 res, mmconfig);
		start = res->start, end = res->end;
		if (mmconfig->start < start)
			pnp_add_mem_resource(dev, mmconfig->start, start - 1, 0);
		if (mmconfig->end > end)
			pnp_add_mem_resource(dev, end + 1, mmconfig->end, 0);
		break;
	}
}

static void quirk_intel_mch(struct pnp_dev *dev)
{
	struct pci_dev *host;
	u32 addr_lo, addr_hi;
	struct pci_bus_region region;
	struct resource mch;
	struct pnp_resource *pnp_res;
	struct resource *res;

	host = pci_get_device(0x8086, 0x0154, NULL);
	if (!host)
		host = pci_get_device(0x8086, 0x0c00, NULL);
	if (!host)
		return;

	pci_read_config_dword(host, 0x48, &addr_lo);
	pci_read_config_dword(host, 0x4c, &addr_hi);
	region.start = ((u64)addr_hi << 32) | (addr_lo & ~0x7fffu);
	region.end = region.start + 32 * 1024 - 1;

	memset(&mch, 0, sizeof(mch));
	mch.flags = RES_FLAG_MEM;
	pcibios_bus_to_resource(host->bus, &mch, &region);

	list_for_each_entry(pnp_res, &dev->resources, list) {
		res = &pnp_res->res;
		if (res->end < mch.start || res->start > mch.end)
			continue;
		if (res->start == mch.start && res->end == mch.end)
			break;
		dev_info(&dev->dev,
			 "[Firmware Bug]: PNP resource %pR covers only part of %s Intel MCH; extending to %pR\n",
			 res, pci_name(host), &mch);
		res->start = mch.start;
		res->end = mch.end;
		break;
	}
	pci_dev_put(host);
}

struct pnp_fixup {
	char id[PNP_ID_LEN];
	void (*quirk_function)(struct pnp_dev *dev);
};

static const struct pnp_fixup pnp_fixups[] = {
	{ "CTL0021", quirk_awe32_resources },
	{ "CTL0022", quirk_awe32_resources },
	{ "CTL0023", quirk_awe32_resources },
	{ "@X@0001", quirk_cmi8330_resources },
	{ "CTL0001", quirk_sb16audio_resources },
	{ "CTL0031", quirk_sb16audio_resources },
	{ "CTL0041", quirk_sb16audio_resources },
	{ "CTL0042", quirk_sb16audio_resources },
	{ "CTL0043", quirk_sb16audio_resources },
	{ "CTL0044", quirk_sb16audio_resources },
	{ "CTL0045", quirk_sb16audio_resources },
	{ "ADS7151", quirk_ad1815_mpu_resources },
	{ "ADS7181", quirk_add_irq_optional_dependent_sets },
	{ "AZT0002", quirk_add_irq_optional_dependent_sets },
	{ "PNP0c01", quirk_system_pci_resources },
	{ "PNP0c02", quirk_system_pci_resources },
	{ "PNP0c01", quirk_amd_mmconfig_area },
	{ "PNP0c02", quirk_intel_mch },
	{ "", NULL },
};

void pnp_fixup_device(struct pnp_dev *dev)
{
	for (const struct pnp_fixup *f = pnp_fixups; f->id[0]; f++) {
		if (compare_pnp_id(dev->id, f->id))
			f->quirk_function(dev);
	}
}
