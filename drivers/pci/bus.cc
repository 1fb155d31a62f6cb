// Bus windows and addresses: the window lists of host bridges and buses, CPU/bus address
// translation through the host bridge, allocation inside a bus's windows, adding a bus's
// functions to the driver model, and the depth-first walk. Lists under `pci_bus_sem`.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/pci.h>
#include <norvo/slab.h>
#include "pci.h"

// Host bridge windows each carry an offset, CPU address minus bus address, which the two
// translation functions look up and clipping relies on in turn. A bus has its own windows, in
// fixed slots plus a list, and allocation runs from pci_bus_alloc_resource, which picks the bus
// address range to try, through every matching window clipped to that range, down to
// allocate_resource. The functions that add a window return nothing: when memory runs out they log
// it and the window is left out. Adding devices and walking buses both recurse through each
// device's subordinate bus.
void pci_add_resource_offset(struct list_head *resources, struct resource *res,
			     resource_size_t offset)
{
	struct resource_entry *entry = resource_list_create_entry(res, 0);

	if (!entry) {
		printk(KERN_ERR "PCI: can't add host bridge window %pR\n", res);
		return;
	}
	entry->offset = offset;
	list_add_tail(&entry->node, resources);
}

void pci_add_resource(struct list_head *resources, struct resource *res)
{
	pci_add_resource_offset(resources, res, 0);
}

void pci_free_resource_list(struct list_head *resources)
{
	resource_list_free(resources);
}

void pci_bus_add_resource(struct pci_bus *bus, struct resource *res, unsigned int flags)
{
	struct pci_bus_resource *bus_res =
		(struct pci_bus_resource *)kzalloc(sizeof(*bus_res), GFP_KERNEL);

	if (!bus_res) {
		dev_err(&bus->dev, "can't add %pR resource\n", res);
		return;
	}
	bus_res->res = res;
	bus_res->flags = flags;
	list_add_tail(&bus_res->list, &bus->resources);
}

// Numbers the fixed slots first and the list after them, so n = PCI_BRIDGE_RESOURCE_NUM + 1 is the
// second list entry. NULL can mean an empty slot as well as an index past the end, so a loop must
// not stop at the first NULL.
struct resource *pci_bus_resource_n(const struct pci_bus *bus, int n)
{
	struct pci_bus_resource *bus_res;

	if (n < PCI_BRIDGE_RESOURCE_NUM)
		return bus->resource[n];
	n -= PCI_BRIDGE_RESOURCE_NUM;
	list_for_each_entry(bus_res, &bus->resources, list) {
		if (n-- == 0)
			return bus_res->res;
	}
	return NULL;
}

// Frees the list nodes only; the resources they point to are left to their owners. The safe
// iterator is needed because each node is freed inside the loop.
void pci_bus_remove_resources(struct pci_bus *bus)
{
	struct pci_bus_resource *bus_res, *tmp;

	for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++)
		bus->resource[i] = NULL;
	list_for_each_entry_safe(bus_res, tmp, &bus->resources, list) {
		list_del(&bus_res->list);
		kfree(bus_res);
	}
}

// ---- translation ------------------------------------------------------------------------------

static bool resource_contains(const struct resource *r1, const struct resource *r2)
{
	if (resource_type(r1) != resource_type(r2))
		return false;
	// An unset resource has no assigned address yet, so comparing its range would mean nothing.
	if (r1->flags & RES_FLAG_UNSET || r2->flags & RES_FLAG_UNSET)
		return false;
	return r1->start <= r2->start && r1->end >= r2->end;
}

// Subtracts the offset of the first host window that holds the whole resource: with offset
// 0x10000000, CPU address 0x90000000 becomes bus address 0x80000000. If no window holds it, the
// offset stays 0 and the addresses pass through unchanged.
void pcibios_resource_to_bus(struct pci_bus *bus, struct pci_bus_region *region,
			     struct resource *res)
{
	struct pci_host_bridge *bridge = pci_find_host_bridge(bus);
	struct resource_entry *window;
	resource_size_t offset = 0;

	list_for_each_entry(window, &bridge->windows, node) {
		if (resource_contains(window->res, res)) {
			offset = window->offset;
			break;
		}
	}
	region->start = res->start - offset;
	region->end = res->end - offset;
}

static bool region_contains(const struct pci_bus_region *r1, const struct pci_bus_region *r2)
{
	return r1->start <= r2->start && r1->end >= r2->end;
}

// The reverse of pcibios_resource_to_bus. The caller must set the type in res->flags first, since
// it selects the windows compared; only start and end are written here.
void pcibios_bus_to_resource(struct pci_bus *bus, struct resource *res,
			     struct pci_bus_region *region)
{
	struct pci_host_bridge *bridge = pci_find_host_bridge(bus);
	struct resource_entry *window;
	resource_size_t offset = 0;

	list_for_each_entry(window, &bridge->windows, node) {
		struct pci_bus_region bus_region;

		if (resource_type(res) != resource_type(window->res))
			continue;
		// Windows are stored as CPU addresses, so each is moved to bus addresses before the
		// comparison with the region.
		bus_region.start = window->res->start - window->offset;
		bus_region.end = window->res->end - window->offset;
		if (region_contains(&bus_region, region)) {
			offset = window->offset;
			break;
		}
	}
	res->start = region->start + offset;
	res->end = region->end + offset;
}

// ---- allocation inside windows ----------------------------------------------------------------

static const struct pci_bus_region pci_32_bit = { 0, 0xffffffffull };
static const struct pci_bus_region pci_64_bit = { 0, ~0ull };
static const struct pci_bus_region pci_high = { 0x100000000ull, ~0ull };

// The part of a bus window that lies inside a region of bus addresses.
static void pci_clip_resource_to_region(struct pci_bus *bus, struct resource *res,
					const struct pci_bus_region *region)
{
	struct pci_bus_region r;

	// The limits are bus addresses while the window is in CPU addresses, so the overlap is taken
	// on the bus side and translated back.
	pcibios_resource_to_bus(bus, &r, res);
	if (r.start < region->start)
		r.start = region->start;
	if (r.end > region->end)
		r.end = region->end;
	if (r.end < r.start)
		res->end = res->start - 1;
	else
		pcibios_bus_to_resource(bus, res, &r);
}

static int pci_bus_alloc_from_region(struct pci_bus *bus, struct resource *res,
				     resource_size_t size, resource_size_t align,
				     resource_size_t min, unsigned long type_mask,
				     resource_size_t (*alignf)(void *, const struct resource *,
							       resource_size_t, resource_size_t),
				     void *alignf_data, const struct pci_bus_region *region)
{
	int i;
	struct resource *r, avail;
	resource_size_t max;

	// The resource type must match whatever mask the caller passes; the caller can only add
	// further flags that have to agree.
	type_mask |= RES_FLAG_TYPE_MASK;
	pci_bus_for_each_resource(bus, r, i) {
		resource_size_t min_used = min;

		if (!r)
			continue;
		if ((res->flags ^ r->flags) & type_mask)
			continue;
		// Prefetchable windows take only prefetchable BARs.
		if ((r->flags & RES_FLAG_PREFETCH) && !(res->flags & RES_FLAG_PREFETCH))
			continue;
		// Clipping works on a copy, because the bus's own window must keep its full range.
		avail = *r;
		pci_clip_resource_to_region(bus, &avail, region);
		// The caller's minimum counts only for a window starting at 0. With min 0x1000, a window
		// at 0x80000000 is searched from 0x80000000.
		if (avail.start)
			min_used = avail.start;
		max = avail.end;
		if (avail.end < avail.start)
			continue;
		// The space is claimed from the real window r, with the clipped copy giving only the
		// search limits. A failure here moves on to the next window.
		if (!allocate_resource(r, res, size, min_used, max, align, alignf, alignf_data))
			return 0;
	}
	return -ENOMEM;
}

int pci_bus_alloc_resource(struct pci_bus *bus, struct resource *res, resource_size_t size,
			   resource_size_t align, resource_size_t min, unsigned long type_mask,
			   resource_size_t (*alignf)(void *, const struct resource *,
						     resource_size_t, resource_size_t),
			   void *alignf_data)
{
	// A 64-bit BAR is tried above 4 GiB first, which spares the low space for resources that can't
	// go higher, and then anywhere. Everything else stays within 32 bits.
	if (res->flags & RES_FLAG_MEM_64) {
		if (!pci_bus_alloc_from_region(bus, res, size, align, min, type_mask, alignf,
					       alignf_data, &pci_high))
			return 0;
		return pci_bus_alloc_from_region(bus, res, size, align, min, type_mask, alignf,
						 alignf_data, &pci_64_bit);
	}
	return pci_bus_alloc_from_region(bus, res, size, align, min, type_mask, alignf, alignf_data,
					 &pci_32_bit);
}

// Shrinks a device resource to its overlap with the first window of its type that it touches:
// 0x1000-0x2fff against 0x2000-0x4fff becomes 0x2000-0x2fff. True means the range changed; false
// covers both a resource that already fits and one that overlaps no window.
bool pci_bus_clip_resource(struct pci_dev *dev, int idx)
{
	struct pci_bus *bus = dev->bus;
	struct resource *res = &dev->resource[idx];
	struct resource orig_res = *res;
	struct resource *r;
	int i;

	pci_bus_for_each_resource(bus, r, i) {
		resource_size_t start, end;

		if (!r)
			continue;
		if (resource_type(res) != resource_type(r))
			continue;
		start = max(r->start, res->start);
		end = min(r->end, res->end);
		if (start > end)
			continue;
		if (res->start == start && res->end == end)
			return false;
		res->start = start;
		res->end = end;
		res->flags &= ~RES_FLAG_UNSET;
		orig_res.flags &= ~RES_FLAG_UNSET;
		dev_printk(KERN_DEBUG, &dev->dev, "%pR clipped to %pR\n", &orig_res, res);
		return true;
	}
	return false;
}

// ---- adding to the driver model -----------------------------------------------------------------

void pci_bus_add_device(struct pci_dev *dev)
{
	int retval;

	// Final fixups come before device_attach, so a driver bound there finds them already applied.
	pci_fixup_device(pci_fixup_final, dev);
	pci_create_sysfs_dev_files(dev);
	pci_proc_attach_device(dev);
	dev->match_driver = true;
	retval = device_attach(&dev->dev);
	WARN_ON(retval < 0);
	// Set even if attaching failed, so a later pci_bus_add_devices does not add the device again.
	dev->is_added = 1;
}

void pci_bus_add_devices(const struct pci_bus *bus)
{
	struct pci_dev *dev;
	struct pci_bus *child;

	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (dev->is_added)
			continue;
		pci_bus_add_device(dev);
	}
	// A second pass, so every device on this bus is added before any below it. It also descends
	// from devices added earlier, which picks up new ones beneath them.
	list_for_each_entry(dev, &bus->devices, bus_list) {
		child = dev->subordinate;
		if (child)
			pci_bus_add_devices(child);
	}
}

// Calls cb on a bridge before the devices behind it. A nonzero result ends the walk at every
// level.
static int __pci_walk_bus(struct pci_bus *top, int (*cb)(struct pci_dev *, void *), void *userdata)
{
	struct pci_dev *dev;
	int ret = 0;

	list_for_each_entry(dev, &top->devices, bus_list) {
		ret = cb(dev, userdata);
		if (ret)
			break;
		if (dev->subordinate) {
			ret = __pci_walk_bus(dev->subordinate, cb, userdata);
			if (ret)
				break;
		}
	}
	return ret;
}

// The callback runs with pci_bus_sem held for reading, so it must not take it for writing. Its
// nonzero result only stops the walk and is not passed on to the caller.
void pci_walk_bus(struct pci_bus *top, int (*cb)(struct pci_dev *, void *), void *userdata)
{
	down_read(&pci_bus_sem);
	__pci_walk_bus(top, cb, userdata);
	up_read(&pci_bus_sem);
}

// Takes a reference that pci_bus_put drops; both accept NULL.
struct pci_bus *pci_bus_get(struct pci_bus *bus)
{
	if (bus)
		get_device(&bus->dev);
	return bus;
}

void pci_bus_put(struct pci_bus *bus)
{
	if (bus)
		put_device(&bus->dev);
}
