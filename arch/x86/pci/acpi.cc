// Root buses of ACPI host bridges: each gets its bus range and the address windows the
// firmware's _CRS gives it (unless _CRS is not to be trusted), and the ECAM region of its bus
// range; a bus the legacy scan found first is adopted. Start-up also moves interrupt routing to
// _PRT when ACPI handles interrupts.
//
// Runs in the host-bridge handler's context (process context, acpi_scan_lock held).
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/dmi.h>
#include <norvo/pci.h>
#include <norvo/pci-acpi.h>
#include <acpi/acpi_bus.h>
#include <asm/pci_x86.h>

// One pci_root_info follows each bridge through pci_acpi_scan_root, from allocation until the
// finished host bridge's release callback, or a failure path, frees it. Windows are parsed onto a
// private list, clipped and merged, claimed in the global resource trees, and only then joined to
// the bus range given to pci_create_root_bus. The ECAM region is registered before the bus is
// created, so the child scan can use it. pci_acpi_crs_quirks settles whether the parsed windows
// count and has to run before the first root is scanned.
#define RES_FLAG_DISABLED 0x10000000UL

// The new bus gets a pointer to sd, and the windows' names point at name, so this must outlive
// both.
struct pci_root_info {
	struct acpi_device *bridge;
	// "PCI Bus 0000:00" is 15 characters, which with the terminator fills the array exactly.
	char name[16];
	struct pci_sysdata sd;
	// Set only when this bridge's own insert succeeded, so teardown leaves alone a region that was
	// already there.
	bool mcfg_added;
	u16 segment;
	u8 start_bus;
	u8 end_bus;
};

static bool pci_use_crs = true;
static bool pci_ignore_seg;

void __init pci_acpi_crs_quirks(void)
{
	int year;

	// Firmware older than 2008 described its windows too poorly to be used, unless the
	// machine has memory above 4 GiB that only _CRS can place windows around.
	if (dmi_get_date(DMI_BIOS_DATE, &year, NULL, NULL) && year < 2008 &&
	    iomem_resource.end <= 0xffffffff)
		pci_use_crs = false;
	// Command-line choices come after the date test and override it; if both flags are set,
	// ignoring _CRS wins.
	if (pci_probe & PCI_ROOT_NO_CRS)
		pci_use_crs = false;
	else if (pci_probe & PCI_USE__CRS)
		pci_use_crs = true;
	printk(KERN_INFO "PCI: %s host bridge windows from ACPI; if necessary, use \"pci=%s\" and "
			 "report a bug\n",
	       pci_use_crs ? "Using" : "Ignoring", pci_use_crs ? "nocrs" : "use_crs");
}

// Segment 0 is still reachable through the legacy configuration ports, so it loses only extended
// space and the result is success. Another segment has no such fallback and fails.
static int check_segment(u16 seg, struct device *dev, const char *estr)
{
	if (seg) {
		dev_err(dev, "%s can't access PCI configuration space under this host bridge.\n",
			estr);
		return -EIO;
	}
	dev_warn(dev, "%s can't access extended PCI configuration space under this bridge.\n",
		 estr);
	return 0;
}

static int setup_mcfg_map(struct pci_root_info *info, u16 seg, u8 start, u8 end, u64 addr)
{
	struct device *dev = &info->bridge->dev;
	int result;

	// Another extended accessor is already in charge, so no region is added and mcfg_added stays
	// false.
	if (raw_pci_ext_ops && raw_pci_ext_ops != &pci_mmcfg)
		return 0;
	if (!(pci_probe & PCI_PROBE_MMCONF))
		return check_segment(seg, dev, "MMCONFIG is disabled,");
	result = pci_mmconfig_insert(dev, seg, start, end, addr);
	if (result == 0) {
		if (!raw_pci_ext_ops)
			raw_pci_ext_ops = &pci_mmcfg;
		// An -EEXIST result also ends in success, but without this flag.
		info->mcfg_added = true;
	} else if (result != -EEXIST) {
		return check_segment(seg, dev, "fail to add MMCONFIG information,");
	}
	return 0;
}

static void teardown_mcfg_map(struct pci_root_info *info)
{
	if (info->mcfg_added) {
		pci_mmconfig_delete(info->segment, info->start_bus, info->end_bus);
		info->mcfg_added = false;
	}
}

static int pci_acpi_filter_window(struct acpi_resource *ares, void *)
{
	return acpi_dev_filter_resource_type(ares, RES_FLAG_IO | RES_FLAG_MEM);
}

static void probe_pci_root_info(struct pci_root_info *info, struct acpi_device *device, int busnum,
				int domain, struct list_head *list)
{
	struct resource_entry *entry, *tmp;
	int ret;

	snprintf(info->name, sizeof(info->name), "PCI Bus %04x:%02x", domain, busnum);
	info->bridge = device;
	ret = acpi_dev_get_resources(device, list, pci_acpi_filter_window, NULL);
	// A parse failure is not fatal: the root goes on with whatever is on the list.
	if (ret < 0)
		dev_warn(&device->dev, "failed to parse _CRS method, error code %d\n", ret);
	else if (ret == 0)
		dev_dbg(&device->dev, "no IO and memory resources present in _CRS\n");
	list_for_each_entry_safe(entry, tmp, list, node) {
		struct resource *res = entry->res;

		// The configuration ports are the architecture's, never a window for devices.
		if ((res->flags & RES_FLAG_DISABLED) ||
		    ((res->flags & RES_FLAG_IO) && res->start == 0xcf8 && res->end == 0xcff)) {
			// The exact match drops only a window of precisely 0xcf8-0xcff; a larger one that
			// contains those ports stays.
			list_del(&entry->node);
			kfree(entry);
		} else {
			res->name = info->name;
		}
	}
}

// Clips windows to what the processor can address and folds overlapping ones together.
static void validate_resources(struct device *dev, struct list_head *crs_res, unsigned long type)
{
	LIST_HEAD(list);
	struct resource *res1, *res2, *root;
	struct resource_entry *tmp, *entry, *entry2;

	root = (type & RES_FLAG_MEM) ? &iomem_resource : &ioport_resource;
	// Entries go back to crs_res one at a time, so each is compared only with windows already
	// accepted. Those of the other type return unchanged.
	list_splice_init(crs_res, &list);
	list_for_each_entry_safe(entry, tmp, &list, node) {
		bool free = false;
		resource_size_t end;

		res1 = entry->res;
		if (!(res1->flags & type))
			goto next;
		// With a root ending at 0xffff, a window 0x1000-0x1ffff is cut to 0x1000-0xffff, while one
		// starting at 0x10000 is dropped.
		end = res1->end < root->end ? res1->end : root->end;
		if (end <= res1->start) {
			dev_info(dev, "host bridge window %pR (ignored, not CPU addressable)\n", res1);
			free = true;
			goto next;
		} else if (res1->end != end) {
			dev_info(dev, "host bridge window %pR ([%#llx-%#llx] ignored, not CPU "
				      "addressable)\n",
				 res1, (unsigned long long)end + 1, (unsigned long long)res1->end);
			res1->end = end;
		}
		list_for_each_entry(entry2, crs_res, node) {
			res2 = entry2->res;
			if (!(res2->flags & type))
				continue;
			// Both ends are inclusive: 0xa0000-0xbffff and 0xb0000-0xcffff become 0xa0000-0xcffff,
			// but windows that merely touch, such as 0xa0000-0xbffff and 0xc0000-0xcffff, stay
			// separate.
			if (res1->start <= res2->end && res2->start <= res1->end) {
				res2->start = res1->start < res2->start ? res1->start : res2->start;
				res2->end = res1->end > res2->end ? res1->end : res2->end;
				dev_info(dev, "host bridge window expanded to %pR; %pR ignored\n", res2,
					 res1);
				free = true;
				goto next;
			}
		}
next:
		list_del(&entry->node);
		if (free)
			kfree(entry);
		else
			list_add_tail(&entry->node, crs_res);
	}
}

static void add_resources(struct pci_root_info *info, struct list_head *resources,
			  struct list_head *crs_res)
{
	struct resource_entry *entry, *tmp;
	struct device *dev = &info->bridge->dev;

	validate_resources(dev, crs_res, RES_FLAG_MEM);
	validate_resources(dev, crs_res, RES_FLAG_IO);
	list_for_each_entry_safe(entry, tmp, crs_res, node) {
		struct resource *res = entry->res, *root, *conflict;

		root = (res->flags & RES_FLAG_MEM) ? &iomem_resource : &ioport_resource;
		// Success links the window into the tree and sets res->parent, which the release paths
		// later test to know what to undo.
		conflict = insert_resource_conflict(root, res);
		if (conflict) {
			dev_info(dev, "ignoring host bridge window %pR (conflicts with %s %pR)\n", res,
				 conflict->name, conflict);
			list_del(&entry->node);
			kfree(entry);
		}
	}
	list_splice_tail_init(crs_res, resources);
}

static void release_pci_root_info(struct pci_host_bridge *bridge)
{
	struct pci_root_info *info = (struct pci_root_info *)bridge->release_data;
	struct resource_entry *entry;

	// Windows leave the resource tree before info is freed, because their names live inside it.
	list_for_each_entry(entry, &bridge->windows, node) {
		struct resource *res = entry->res;

		if ((res->flags & (RES_FLAG_IO | RES_FLAG_MEM)) && res->parent)
			release_resource(res);
	}
	teardown_mcfg_map(info);
	kfree(info);
}

struct pci_bus *pci_acpi_scan_root(struct acpi_pci_root *root)
{
	struct acpi_device *device = root->device;
	struct pci_root_info *info;
	int domain = root->segment;
	int busnum = (int)root->secondary.start;
	LIST_HEAD(resources);
	LIST_HEAD(crs_res);
	struct pci_bus *bus;
	struct resource_entry *busn;

	if (pci_ignore_seg)
		domain = 0;
	if (domain) {
		printk(KERN_WARNING "pci_bus %04x:%02x: ignored (multiple domains not supported)\n",
		       domain, busnum);
		return NULL;
	}
	// Zeroed memory leaves mcfg_added false, so teardown does nothing if setup never added a
	// region.
	info = (struct pci_root_info *)kzalloc(sizeof(*info), GFP_KERNEL);
	if (!info) {
		printk(KERN_WARNING "pci_bus %04x:%02x: ignored (out of memory)\n", domain, busnum);
		return NULL;
	}
	info->sd.domain = domain;
	info->sd.node = 0;
	info->sd.companion = device;
	info->bridge = device;
	info->segment = (u16)domain;
	info->start_bus = (u8)busnum;
	info->end_bus = (u8)root->secondary.end;

	bus = pci_find_bus(domain, busnum);
	if (bus) {
		// The legacy scan found this bus first: it stays, and learns its companion.
		memcpy(bus->sysdata, &info->sd, sizeof(info->sd));
		if (bus->bridge && !ACPI_COMPANION(bus->bridge))
			ACPI_COMPANION_SET(bus->bridge, device);
		// sd was copied into the existing bus's sysdata, so nothing refers to info any more. This
		// path adds no windows and no ECAM region.
		kfree(info);
	} else {
		busn = resource_list_create_entry(&root->secondary, 0);
		if (!busn)
			goto fail;
		list_add_tail(&busn->node, &resources);
		probe_pci_root_info(info, device, busnum, domain, &crs_res);
		if (pci_use_crs) {
			add_resources(info, &resources, &crs_res);
		} else {
			struct resource_entry *entry, *tmp;

			// The ignored entries were never inserted in a resource tree, so unlinking and freeing
			// them is enough.
			list_for_each_entry_safe(entry, tmp, &crs_res, node) {
				dev_dbg(&device->dev, "host bridge window %pR (ignored)\n", entry->res);
				list_del(&entry->node);
				kfree(entry);
			}
			x86_pci_root_bus_resources(busnum, &resources);
		}
		if (setup_mcfg_map(info, info->segment, info->start_bus, info->end_bus,
				   root->mcfg_addr))
			goto fail_windows;
		bus = pci_create_root_bus(NULL, busnum, &pci_root_ops, &info->sd, &resources);
		if (!bus)
			goto fail_windows;
		pci_scan_child_bus(bus);
		// From here the host bridge owns info, and its release callback does the cleanup the
		// failure labels do before this point.
		pci_set_host_bridge_release(pci_find_host_bridge(bus), release_pci_root_info, info);
	}

	{
		struct pci_bus *child;

		list_for_each_entry(child, &bus->children, node)
			pcie_bus_configure_settings(child);
	}
	dev_dbg(&bus->dev, "on NUMA node %d\n", 0);
	return bus;

fail_windows:
	{
		struct resource_entry *entry;

		// Claimed windows must be released while the list still holds them; the next call frees
		// the entries.
		list_for_each_entry(entry, &resources, node)
			if ((entry->res->flags & (RES_FLAG_IO | RES_FLAG_MEM)) && entry->res->parent)
				release_resource(entry->res);
	}
	pci_free_resource_list(&resources);
	teardown_mcfg_map(info);
fail:
	kfree(info);
	return NULL;
}

int __init pci_acpi_init(void)
{
	struct pci_dev *dev = NULL;

	// Leaves the existing interrupt hooks in place.
	if (acpi_noirq)
		return -ENODEV;
	printk(KERN_INFO "PCI: Using ACPI for IRQ routing\n");
	acpi_irq_penalty_init();
	pcibios_enable_irq = acpi_pci_irq_enable;
	pcibios_disable_irq = acpi_pci_irq_disable;
	// Routes every device now instead of waiting for each to be enabled through the hook.
	if (pci_routeirq) {
		printk(KERN_INFO "PCI: Routing PCI interrupts for all devices because "
				 "\"pci=routeirq\" specified\n");
		for_each_pci_dev(dev)
			acpi_pci_irq_enable(dev);
	}
	return 0;
}
