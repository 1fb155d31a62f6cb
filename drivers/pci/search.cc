// Lookups over all PCI functions and buses. Every function returned carries a new reference;
// the iterators drop the one on the function they continue from. The bus and device lists are
// read under `pci_bus_sem`, which may sleep: none of this is for interrupt context.
#include <norvo/kernel.h>
#include <norvo/pci.h>
#include <norvo/hardirq.h>
#include "pci.h"

// Finds functions and buses, and reports the requester IDs under which a function's DMA can
// appear. The ID, class and presence lookups all come down to a pci_device_id handed to
// pci_get_dev_by_id, which lets the driver core walk the bus type's devices; the slot lookup walks
// a single bus's list instead. Bus lookups step through the root buses and search down each tree.
// To iterate, a caller passes the last result back as from until NULL is returned.
int pci_for_each_dma_alias(struct pci_dev *pdev, int (*fn)(struct pci_dev *, u16, void *),
			   void *data)
{
	struct pci_bus *bus;
	int ret;

	// An ID is the bus number in the high byte and devfn in the low one: bus 3, devfn 0x10 gives
	// 0x0310. A non-zero return from fn ends the walk and becomes the result.
	ret = fn(pdev, (u16)(pdev->bus->number << 8 | pdev->devfn), data);
	if (ret)
		return ret;
	if (pdev->dev_flags & PCI_DEV_FLAGS_DMA_ALIAS_DEVFN) {
		ret = fn(pdev, (u16)(pdev->bus->number << 8 | pdev->dma_alias_devfn), data);
		if (ret)
			return ret;
	}
	for (bus = pdev->bus; !pci_is_root_bus(bus); bus = bus->parent) {
		struct pci_dev *tmp;

		if (!bus->self)
			continue;
		tmp = bus->self;
		if (pci_is_pcie(tmp)) {
			switch (pci_pcie_type(tmp)) {
			// These ports forward requests with the ID unchanged, so they add no alias.
			case PCI_EXP_TYPE_ROOT_PORT:
			case PCI_EXP_TYPE_UPSTREAM:
			case PCI_EXP_TYPE_DOWNSTREAM:
				continue;
			// Requests from the conventional side take on the secondary bus number with devfn 0:
			// secondary bus 5 gives 0x0500.
			case PCI_EXP_TYPE_PCI_BRIDGE:
				ret = fn(tmp, (u16)(tmp->subordinate->number << 8 | 0), data);
				break;
			case PCI_EXP_TYPE_PCIE_BRIDGE:
				ret = fn(tmp, (u16)(tmp->bus->number << 8 | tmp->devfn), data);
				break;
			}
		} else {
			if (tmp->dev_flags & PCI_DEV_FLAG_PCIE_BRIDGE_ALIAS)
				ret = fn(tmp, (u16)(tmp->subordinate->number << 8 | 0), data);
			else
				ret = fn(tmp, (u16)(tmp->bus->number << 8 | tmp->devfn), data);
		}
		if (ret)
			return ret;
	}
	return ret;
}

static struct pci_bus *pci_do_find_bus(struct pci_bus *bus, unsigned char busnr)
{
	struct pci_bus *child, *tmp;

	if (bus->number == busnr)
		return bus;
	list_for_each_entry(tmp, &bus->children, node) {
		child = pci_do_find_bus(tmp, busnr);
		if (child)
			return child;
	}
	return NULL;
}

struct pci_bus *pci_find_bus(int domain, int busnr)
{
	struct pci_bus *bus = NULL, *tmp_bus;

	while ((bus = pci_find_next_bus(bus)) != NULL) {
		if (pci_domain_nr(bus) != domain)
			continue;
		tmp_bus = pci_do_find_bus(bus, (unsigned char)busnr);
		if (tmp_bus)
			return tmp_bus;
	}
	return NULL;
}

// A non-NULL from must be a root bus: only then is its node linked in pci_root_buses, whose head
// marks the end of the walk.
struct pci_bus *pci_find_next_bus(const struct pci_bus *from)
{
	struct list_head *n;
	struct pci_bus *b = NULL;

	WARN_ON(in_interrupt());
	down_read(&pci_bus_sem);
	n = from ? from->node.next : pci_root_buses.next;
	if (n != &pci_root_buses)
		b = list_entry(n, struct pci_bus, node);
	up_read(&pci_bus_sem);
	return b;
}

struct pci_dev *pci_get_slot(struct pci_bus *bus, unsigned int devfn)
{
	struct pci_dev *dev;

	WARN_ON(in_interrupt());
	down_read(&pci_bus_sem);
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (dev->devfn == devfn)
			goto out;
	}
	dev = NULL;
out:
	// Taken while the semaphore is still held, so the function cannot be unlinked and freed in
	// between.
	pci_dev_get(dev);
	up_read(&pci_bus_sem);
	return dev;
}

struct pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn)
{
	struct pci_dev *dev = NULL;

	// Each round drops the reference on the function just rejected, so the caller ends up owning
	// just the match.
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != NULL) {
		if (pci_domain_nr(dev->bus) == domain && (dev->bus->number == bus && dev->devfn == devfn))
			return dev;
	}
	return NULL;
}

static int match_pci_dev_by_id(struct device *dev, void *data)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	const struct pci_device_id *id = (const struct pci_device_id *)data;

	return pci_match_one_device(id, pdev) ? 1 : 0;
}

static struct pci_dev *pci_get_dev_by_id(const struct pci_device_id *id, struct pci_dev *from)
{
	struct device *dev;
	struct device *dev_start = NULL;
	struct pci_dev *pdev = NULL;

	WARN_ON(in_interrupt());
	if (from)
		dev_start = &from->dev;
	dev = bus_find_device(&pci_bus_type, dev_start, (void *)id, match_pci_dev_by_id);
	if (dev)
		pdev = to_pci_dev(dev);
	// Dropped only after the search, which starts from this device.
	pci_dev_put(from);
	return pdev;
}

struct pci_dev *pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor,
			       unsigned int ss_device, struct pci_dev *from)
{
	struct pci_device_id id = {
		.vendor = vendor,
		.device = device,
		.subvendor = ss_vendor,
		.subdevice = ss_device,
	};

	return pci_get_dev_by_id(&id, from);
}

struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from)
{
	return pci_get_subsys(vendor, device, PCI_ANY_ID, PCI_ANY_ID, from);
}

// The mask covers all bits, so the programming interface must match too: 0x010601 does not find
// 0x010600.
struct pci_dev *pci_get_class(unsigned int class_, struct pci_dev *from)
{
	struct pci_device_id id = {
		.vendor = PCI_ANY_ID,
		.device = PCI_ANY_ID,
		.subvendor = PCI_ANY_ID,
		.subdevice = PCI_ANY_ID,
		.class_ = class_,
		.class_mask = PCI_ANY_ID,
	};

	return pci_get_dev_by_id(&id, from);
}

int pci_dev_present(const struct pci_device_id *ids)
{
	struct pci_dev *found;

	WARN_ON(in_interrupt());
	while (ids->vendor || ids->subvendor || ids->class_mask) {
		found = pci_get_dev_by_id(ids, NULL);
		if (found) {
			pci_dev_put(found);
			return 1;
		}
		ids++;
	}
	return 0;
}
