// Address windows of root buses scanned without firmware help: those the chipset's registers
// gave at start-up (bus_numa.h), or else all of I/O and memory space.
#include <norvo/kernel.h>
#include <norvo/pci.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <asm/pci_x86.h>
#include "bus_numa.h"

LIST_HEAD(pci_root_infos);

static struct pci_root_info *x86_find_pci_root_info(int bus)
{
	struct pci_root_info *info;

	list_for_each_entry(info, &pci_root_infos, list)
		if (info->busn.start == (resource_size_t)bus)
			return info;
	return NULL;
}

int x86_pci_root_bus_node(int bus)
{
	struct pci_root_info *info = x86_find_pci_root_info(bus);

	return info ? info->node : -1;
}

void x86_pci_root_bus_resources(int bus, struct list_head *resources)
{
	struct pci_root_info *info = x86_find_pci_root_info(bus);
	struct resource_entry *window;
	struct pci_root_res *root_res;
	bool has_busn = false;

	if (!info) {
		printk(KERN_DEBUG "PCI: root bus %02x: using default resources\n", bus);
		pci_add_resource(resources, &ioport_resource);
		pci_add_resource(resources, &iomem_resource);
		return;
	}
	printk(KERN_DEBUG "PCI: root bus %02x: hardware-probed resources\n", bus);
	// A caller that knew the bus numbers already keeps its own.
	list_for_each_entry(window, resources, node)
		if (window->res->flags & RES_FLAG_BUS) {
			has_busn = true;
			break;
		}
	if (!has_busn)
		pci_add_resource(resources, &info->busn);
	list_for_each_entry(root_res, &info->resources, list) {
		struct resource *res = &root_res->res;

		pci_add_resource(resources, res);
		insert_resource(res->flags & RES_FLAG_IO ? &ioport_resource : &iomem_resource, res);
	}
}

struct pci_root_info *alloc_pci_root_info(int bus_min, int bus_max, int node, int link)
{
	struct pci_root_info *info = (struct pci_root_info *)kzalloc(sizeof(*info), GFP_KERNEL);

	if (!info)
		return NULL;
	snprintf(info->name, sizeof(info->name), "PCI Bus #%02x", bus_min);
	INIT_LIST_HEAD(&info->resources);
	info->busn.name = info->name;
	info->busn.start = (resource_size_t)bus_min;
	info->busn.end = (resource_size_t)bus_max;
	info->busn.flags = RES_FLAG_BUS;
	info->node = node;
	info->link = link;
	list_add_tail(&info->list, &pci_root_infos);
	return info;
}

void update_res(struct pci_root_info *info, resource_size_t start, resource_size_t end,
		unsigned long flags, int merge)
{
	struct pci_root_res *root_res;
	struct resource *res;

	if (start > end || start == ~(resource_size_t)0)
		return;
	if (merge) {
		list_for_each_entry(root_res, &info->resources, list) {
			res = &root_res->res;
			if (res->flags != flags)
				continue;
			resource_size_t common_start = max(res->start, start);
			resource_size_t common_end = min(res->end, end);
			// Overlapping or touching: one window covers both.
			if (common_start > common_end + 1)
				continue;
			res->start = min(res->start, start);
			res->end = max(res->end, end);
			return;
		}
	}
	root_res = (struct pci_root_res *)kzalloc(sizeof(*root_res), GFP_KERNEL);
	if (!root_res)
		return;
	res = &root_res->res;
	res->name = info->name;
	res->flags = flags;
	res->start = start;
	res->end = end;
	list_add_tail(&root_res->list, &info->resources);
}
