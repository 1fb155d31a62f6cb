// Current resources and resource options of PnP devices, the checks that decide whether a
// resource is free, and the boot-time reservation tables.
#include <norvo/pnp.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/cmdline.h>
#include <norvo/interrupt.h>
#include <norvo/bitops.h>
#include <norvo/pci.h>
#include <asm/dma.h>
#include <asm/pci_x86.h>
#include "base.h"

int pnp_reserve_irq[16] = { -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1 };
int pnp_reserve_dma[8] = { -1, -1, -1, -1, -1, -1, -1, -1 };
int pnp_reserve_io[16] = { -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1 };
int pnp_reserve_mem[16] = { -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1 };

static int __init pnp_setup_table(char *str, int *table, int n)
{
	for (int i = 0; i < n; i++)
		if (get_option(&str, &table[i]) != 2)
			break;
	return 1;
}
static int __init pnp_setup_reserve_irq(char *str) { return pnp_setup_table(str, pnp_reserve_irq, 16); }
static int __init pnp_setup_reserve_dma(char *str) { return pnp_setup_table(str, pnp_reserve_dma, 8); }
static int __init pnp_setup_reserve_io(char *str) { return pnp_setup_table(str, pnp_reserve_io, 16); }
static int __init pnp_setup_reserve_mem(char *str) { return pnp_setup_table(str, pnp_reserve_mem, 16); }
__setup("pnp_reserve_irq=", pnp_setup_reserve_irq);
__setup("pnp_reserve_dma=", pnp_setup_reserve_dma);
__setup("pnp_reserve_io=", pnp_setup_reserve_io);
__setup("pnp_reserve_mem=", pnp_setup_reserve_mem);

// ---- options ----

static struct pnp_option *pnp_build_option(struct pnp_dev *dev, unsigned long type,
					   unsigned int option_flags)
{
	struct pnp_option *option = (struct pnp_option *)pnp_alloc(sizeof(*option));

	if (!option)
		return NULL;
	option->flags = option_flags;
	option->type = type;
	list_add_tail(&option->list, &dev->options);
	return option;
}

unsigned int pnp_new_dependent_set(struct pnp_dev *dev, int priority)
{
	unsigned int flags;

	if (priority > PNP_RES_PRIORITY_FUNCTIONAL) {
		dev_warn(&dev->dev, "invalid dependent option priority %d clipped to %d", priority,
			 PNP_RES_PRIORITY_INVALID);
		priority = PNP_RES_PRIORITY_INVALID;
	}
	flags = PNP_OPTION_DEPENDENT |
		((dev->num_dependent_sets & PNP_OPTION_SET_MASK) << PNP_OPTION_SET_SHIFT) |
		(priority & PNP_OPTION_PRIORITY_MASK);
	dev->num_dependent_sets++;
	return flags;
}

int pnp_register_irq_resource(struct pnp_dev *dev, unsigned int option_flags,
			      const unsigned long *map, unsigned char flags)
{
	struct pnp_option *option = pnp_build_option(dev, RES_FLAG_IRQ, option_flags);

	if (!option)
		return -ENOMEM;
	bitmap_copy(option->u.irq.map, map, 256);
	option->u.irq.flags = flags;
	for (int i = 0; i < 16; i++)
		if (test_bit(i, option->u.irq.map))
			pcibios_penalize_isa_irq(i, 0);
	return 0;
}

int pnp_register_dma_resource(struct pnp_dev *dev, unsigned int option_flags, unsigned char map,
			      unsigned char flags)
{
	struct pnp_option *option = pnp_build_option(dev, PNP_RES_DMA, option_flags);

	if (!option)
		return -ENOMEM;
	option->u.dma.map = map;
	option->u.dma.flags = flags;
	return 0;
}

int pnp_register_port_resource(struct pnp_dev *dev, unsigned int option_flags,
			       resource_size_t min, resource_size_t max, resource_size_t align,
			       resource_size_t size, unsigned char flags)
{
	struct pnp_option *option = pnp_build_option(dev, RES_FLAG_IO, option_flags);

	if (!option)
		return -ENOMEM;
	option->u.port.min = min;
	option->u.port.max = max;
	option->u.port.align = align;
	option->u.port.size = size;
	option->u.port.flags = flags;
	return 0;
}

int pnp_register_mem_resource(struct pnp_dev *dev, unsigned int option_flags,
			      resource_size_t min, resource_size_t max, resource_size_t align,
			      resource_size_t size, unsigned char flags)
{
	struct pnp_option *option = pnp_build_option(dev, RES_FLAG_MEM, option_flags);

	if (!option)
		return -ENOMEM;
	option->u.mem.min = min;
	option->u.mem.max = max;
	option->u.mem.align = align;
	option->u.mem.size = size;
	option->u.mem.flags = flags;
	return 0;
}

void pnp_free_options(struct pnp_dev *dev)
{
	struct pnp_option *option, *tmp;

	list_for_each_entry_safe(option, tmp, &dev->options, list) {
		list_del(&option->list);
		kfree(option);
	}
}

const char *pnp_option_priority_name(struct pnp_option *option)
{
	switch (pnp_option_priority(option)) {
	case PNP_RES_PRIORITY_PREFERRED:
		return "preferred";
	case PNP_RES_PRIORITY_ACCEPTABLE:
		return "acceptable";
	case PNP_RES_PRIORITY_FUNCTIONAL:
		return "functional";
	}
	return "invalid";
}

int pnp_possible_config(struct pnp_dev *dev, int type, resource_size_t start,
			resource_size_t size)
{
	struct pnp_option *option;

	list_for_each_entry(option, &dev->options, list) {
		if (option->type != (unsigned long)type)
			continue;
		switch (option->type) {
		case RES_FLAG_IO:
			if (option->u.port.min == start && option->u.port.size == size)
				return 1;
			break;
		case RES_FLAG_MEM:
			if (option->u.mem.min == start && option->u.mem.size == size)
				return 1;
			break;
		case RES_FLAG_IRQ:
			if (start < 256 && test_bit(start, option->u.irq.map))
				return 1;
			break;
		case PNP_RES_DMA:
			if (start < 8 && (option->u.dma.map & (1 << start)))
				return 1;
			break;
		}
	}
	return 0;
}
EXPORT_SYMBOL(pnp_possible_config);

// ---- current resources ----

static struct pnp_resource *pnp_new_resource(struct pnp_dev *dev)
{
	struct pnp_resource *pnp_res = (struct pnp_resource *)kzalloc(sizeof(*pnp_res), GFP_KERNEL);

	if (!pnp_res)
		return NULL;
	list_add_tail(&pnp_res->list, &dev->resources);
	return pnp_res;
}

static struct pnp_resource *pnp_add_one(struct pnp_dev *dev, resource_size_t start,
					resource_size_t end, unsigned long flags)
{
	struct pnp_resource *pnp_res = pnp_new_resource(dev);

	if (!pnp_res)
		return NULL;
	pnp_res->res.start = start;
	pnp_res->res.end = end;
	pnp_res->res.flags = flags;
	pnp_res->res.name = dev->name;
	dev_dbg(&dev->dev, "%pR\n", &pnp_res->res);
	return pnp_res;
}

struct pnp_resource *pnp_add_irq_resource(struct pnp_dev *dev, int irq, int flags)
{
	struct pnp_resource *r = pnp_add_one(dev, irq, irq, RES_FLAG_IRQ | flags);

	if (!r)
		dev_err(&dev->dev, "can't add resource for IRQ %d\n", irq);
	return r;
}

struct pnp_resource *pnp_add_dma_resource(struct pnp_dev *dev, int dma, int flags)
{
	struct pnp_resource *r = pnp_add_one(dev, dma, dma, PNP_RES_DMA | flags);

	if (!r)
		dev_err(&dev->dev, "can't add resource for DMA %d\n", dma);
	return r;
}

struct pnp_resource *pnp_add_io_resource(struct pnp_dev *dev, resource_size_t start,
					 resource_size_t end, int flags)
{
	struct pnp_resource *r = pnp_add_one(dev, start, end, RES_FLAG_IO | (unsigned int)flags);

	if (!r)
		dev_err(&dev->dev, "can't add resource for IO %#llx-%#llx\n",
			(unsigned long long)start, (unsigned long long)end);
	return r;
}

struct pnp_resource *pnp_add_mem_resource(struct pnp_dev *dev, resource_size_t start,
					  resource_size_t end, int flags)
{
	struct pnp_resource *r = pnp_add_one(dev, start, end, RES_FLAG_MEM | (unsigned int)flags);

	if (!r)
		dev_err(&dev->dev, "can't add resource for MEM %#llx-%#llx\n",
			(unsigned long long)start, (unsigned long long)end);
	return r;
}

struct pnp_resource *pnp_add_bus_resource(struct pnp_dev *dev, resource_size_t start,
					  resource_size_t end)
{
	struct pnp_resource *r = pnp_add_one(dev, start, end, PNP_RES_BUS);

	if (!r)
		dev_err(&dev->dev, "can't add resource for BUS %#llx-%#llx\n",
			(unsigned long long)start, (unsigned long long)end);
	return r;
}

struct pnp_resource *pnp_add_resource(struct pnp_dev *dev, struct resource *res)
{
	struct pnp_resource *pnp_res = pnp_new_resource(dev);

	if (!pnp_res) {
		dev_err(&dev->dev, "can't add resource %pR\n", res);
		return NULL;
	}
	pnp_res->res = *res;
	pnp_res->res.name = dev->name;
	pnp_res->res.parent = pnp_res->res.sibling = pnp_res->res.child = NULL;
	dev_dbg(&dev->dev, "%pR\n", res);
	return pnp_res;
}

void pnp_free_resources(struct pnp_dev *dev)
{
	struct pnp_resource *pnp_res, *tmp;

	list_for_each_entry_safe(pnp_res, tmp, &dev->resources, list) {
		list_del(&pnp_res->list);
		kfree(pnp_res);
	}
}

void pnp_init_resources(struct pnp_dev *dev)
{
	pnp_free_resources(dev);
}

struct resource *pnp_get_resource(struct pnp_dev *dev, unsigned long type, unsigned int num)
{
	struct pnp_resource *pnp_res;

	list_for_each_entry(pnp_res, &dev->resources, list) {
		if (resource_type(&pnp_res->res) == type && num-- == 0)
			return &pnp_res->res;
	}
	return NULL;
}
EXPORT_SYMBOL(pnp_get_resource);

// ---- checks ----

static bool ranged_conflict(resource_size_t a0, resource_size_t a1, resource_size_t b0,
			    resource_size_t b1)
{
	return a0 <= b1 && b0 <= a1;
}

// A reservation pair is computed in 32-bit arithmetic and widened with its sign, so a free
// pair (-1, -1) lies above every real range.
static bool reserved_pair_conflict(const int *table, resource_size_t start, resource_size_t end)
{
	for (int i = 0; i < 8; i++) {
		int base = table[2 * i], len = table[2 * i + 1];
		long long lo = base, hi = (int)((unsigned int)base + (unsigned int)len - 1);

		if (base == -1 && len == -1)
			continue;
		if ((long long)start <= hi && lo <= (long long)end)
			return true;
	}
	return false;
}

static int pnp_check_range(struct pnp_dev *dev, struct resource *res, unsigned long type,
			   struct resource *tree, const int *reserve)
{
	struct pnp_dev *tdev;
	struct pnp_resource *pnp_res;
	resource_size_t start = res->start, end = res->end;

	if (res->flags & PNP_RES_DISABLED)
		return 1;

	// An active device may hold the range itself.
	if (!dev->active) {
		struct resource *got = __request_region(tree, start, end - start + 1, "pnp", 0);

		if (!got)
			return 0;
		__release_region(tree, start, end - start + 1);
	}

	if (reserved_pair_conflict(reserve, start, end))
		return 0;

	list_for_each_entry(pnp_res, &dev->resources, list) {
		struct resource *tres = &pnp_res->res;

		if (tres != res && resource_type(tres) == type &&
		    ranged_conflict(start, end, tres->start, tres->end))
			return 0;
	}

	pnp_for_each_dev(tdev) {
		if (tdev == dev)
			continue;
		list_for_each_entry(pnp_res, &tdev->resources, list) {
			struct resource *tres = &pnp_res->res;

			if (resource_type(tres) != type ||
			    (tres->flags & (PNP_RES_DISABLED | PNP_RES_WINDOW)))
				continue;
			if (ranged_conflict(start, end, tres->start, tres->end))
				return 0;
		}
	}
	return 1;
}

int pnp_check_port(struct pnp_dev *dev, struct resource *res)
{
	return pnp_check_range(dev, res, RES_FLAG_IO, &ioport_resource, pnp_reserve_io);
}

int pnp_check_mem(struct pnp_dev *dev, struct resource *res)
{
	return pnp_check_range(dev, res, RES_FLAG_MEM, &iomem_resource, pnp_reserve_mem);
}

static irqreturn_t pnp_test_handler(int, void *)
{
	return IRQ_HANDLED;
}

static bool pci_dev_uses_irq(struct pnp_dev *, struct pci_dev *pci, unsigned int irq)
{
	u32 class_code;
	u8 progif;

	if (pci->irq == irq)
		return true;
	class_code = pci->class_ >> 8;
	progif = pci->class_ & 0xff;
	// A channel in legacy mode decodes the fixed IDE interrupt whatever pci->irq says.
	if (class_code == 0x0101 && (progif & 5) != 5 && (irq == 14 || irq == 15))
		return true;
	return false;
}

static bool pci_uses_irq(struct pnp_dev *pnp, unsigned int irq)
{
	struct pci_dev *pci = NULL;

	for_each_pci_dev(pci) {
		if (pci_dev_uses_irq(pnp, pci, irq)) {
			pci_dev_put(pci);
			return true;
		}
	}
	return false;
}

int pnp_check_irq(struct pnp_dev *dev, struct resource *res)
{
	struct pnp_dev *tdev;
	struct pnp_resource *pnp_res;
	resource_size_t irq = res->start;

	if (res->flags & PNP_RES_DISABLED)
		return 1;
	if (irq > 15)
		return 0;
	for (int i = 0; i < 16; i++)
		if (pnp_reserve_irq[i] == (int)irq)
			return 0;

	list_for_each_entry(pnp_res, &dev->resources, list) {
		struct resource *tres = &pnp_res->res;

		if (tres != res && resource_type(tres) == RES_FLAG_IRQ && tres->start == irq)
			return 0;
	}

	if (pci_uses_irq(dev, irq))
		return 0;

	if (!dev->active) {
		if (request_irq(irq, pnp_test_handler, IRQF_PROBE_SHARED, "pnp", dev))
			return 0;
		free_irq(irq, dev);
	}

	pnp_for_each_dev(tdev) {
		if (tdev == dev)
			continue;
		list_for_each_entry(pnp_res, &tdev->resources, list) {
			struct resource *tres = &pnp_res->res;

			if (resource_type(tres) == RES_FLAG_IRQ && pnp_resource_enabled(tres) &&
			    tres->start == irq)
				return 0;
		}
	}
	return 1;
}

int pnp_check_dma(struct pnp_dev *dev, struct resource *res)
{
	struct pnp_dev *tdev;
	struct pnp_resource *pnp_res;
	resource_size_t dma = res->start;

	if (res->flags & PNP_RES_DISABLED)
		return 1;
	// Channel 4 cascades the two controllers.
	if (dma > 7 || dma == 4)
		return 0;
	for (int i = 0; i < 8; i++)
		if (pnp_reserve_dma[i] == (int)dma)
			return 0;

	list_for_each_entry(pnp_res, &dev->resources, list) {
		struct resource *tres = &pnp_res->res;

		if (tres != res && resource_type(tres) == PNP_RES_DMA && tres->start == dma)
			return 0;
	}

	if (!dev->active) {
		if (request_dma(dma, "pnp"))
			return 0;
		free_dma(dma);
	}

	pnp_for_each_dev(tdev) {
		if (tdev == dev)
			continue;
		list_for_each_entry(pnp_res, &tdev->resources, list) {
			struct resource *tres = &pnp_res->res;

			if (resource_type(tres) == PNP_RES_DMA && pnp_resource_enabled(tres) &&
			    tres->start == dma)
				return 0;
		}
	}
	return 1;
}

int pnp_range_reserved(resource_size_t start, resource_size_t end)
{
	struct pnp_dev *dev;
	struct pnp_resource *pnp_res;

	pnp_for_each_dev(dev) {
		list_for_each_entry(pnp_res, &dev->resources, list) {
			if (ranged_conflict(start, end, pnp_res->res.start, pnp_res->res.end))
				return 1;
		}
	}
	return 0;
}
EXPORT_SYMBOL(pnp_range_reserved);
