// Stopping and removing functions and buses: drivers are released and files taken away first
// (stop), then the objects are unlinked and dropped (remove). Runtime callers hold
// `pci_rescan_remove_lock`; the lists change under `pci_bus_sem`.
#include <norvo/kernel.h>
#include <norvo/pci.h>
#include "pci.h"

// Teardown makes two passes over a subtree: the first unbinds drivers while every object is still
// linked, the second unlinks buses and functions, returns their address ranges and drops
// references. Both recurse through dev->subordinate, so a bridge outlives what lies below it. For
// a root bus the passes are separate calls, stop before remove, and the host bridge's driver is
// released at the end of the first.
static void pci_free_resources(struct pci_dev *dev)
{
	for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
		struct resource *res = dev->resource + i;
		if (res->parent)
			release_resource(res);
	}
}

static void pci_stop_dev(struct pci_dev *dev)
{
	// Clearing is_added makes a second stop of the same function skip this block.
	if (dev->is_added) {
		pci_proc_detach_device(dev);
		pci_remove_sysfs_dev_files(dev);
		device_release_driver(&dev->dev);
		dev->is_added = 0;
	}
	// A function directly on a root bus has no bridge above it, so there is no upstream link end
	// to update.
	if (dev->bus->self)
		pcie_aspm_exit_link_state(dev);
}

static void pci_destroy_dev(struct pci_dev *dev)
{
	if (!dev->dev.kobj.parent)
		return;
	device_del(&dev->dev);
	down_write(&pci_bus_sem);
	list_del(&dev->bus_list);
	up_write(&pci_bus_sem);
	pci_cleanup_rom(dev);
	pci_free_resources(dev);
	// May drop the last reference, so nothing may touch dev afterwards.
	put_device(&dev->dev);
}

void pci_remove_bus(struct pci_bus *bus)
{
	pci_proc_detach_bus(bus);
	down_write(&pci_bus_sem);
	list_del(&bus->node);
	pci_bus_release_busn_res(bus);
	up_write(&pci_bus_sem);
	pcibios_remove_bus(bus);
	device_unregister(&bus->dev);
}

static void pci_stop_bus_device(struct pci_dev *dev)
{
	struct pci_bus *bus = dev->subordinate;
	struct pci_dev *child, *tmp;

	// Children go before their bridge, and in reverse order of discovery.
	if (bus) {
		list_for_each_entry_safe_reverse(child, tmp, &bus->devices, bus_list)
			pci_stop_bus_device(child);
	}
	pci_stop_dev(dev);
}

static void pci_remove_bus_device(struct pci_dev *dev)
{
	struct pci_bus *bus = dev->subordinate;
	struct pci_dev *child, *tmp;

	if (bus) {
		// The recursion unlinks child from this very list and may free it, hence the _safe walk.
		list_for_each_entry_safe(child, tmp, &bus->devices, bus_list)
			pci_remove_bus_device(child);
		pci_remove_bus(bus);
		dev->subordinate = NULL;
	}
	pci_destroy_dev(dev);
}

void pci_stop_and_remove_bus_device(struct pci_dev *dev)
{
	pci_stop_bus_device(dev);
	pci_remove_bus_device(dev);
}

void pci_stop_and_remove_bus_device_locked(struct pci_dev *dev)
{
	pci_lock_rescan_remove();
	pci_stop_and_remove_bus_device(dev);
	pci_unlock_rescan_remove();
}

void pci_stop_root_bus(struct pci_bus *bus)
{
	struct pci_dev *child, *tmp;
	struct pci_host_bridge *host_bridge;

	if (!pci_is_root_bus(bus))
		return;
	host_bridge = to_pci_host_bridge(bus->bridge);
	list_for_each_entry_safe_reverse(child, tmp, &bus->devices, bus_list)
		pci_stop_bus_device(child);
	device_release_driver(&host_bridge->dev);
}

void pci_remove_root_bus(struct pci_bus *bus)
{
	struct pci_dev *child, *tmp;
	struct pci_host_bridge *host_bridge;

	if (!pci_is_root_bus(bus))
		return;
	host_bridge = to_pci_host_bridge(bus->bridge);
	list_for_each_entry_safe(child, tmp, &bus->devices, bus_list)
		pci_remove_bus_device(child);
	pci_remove_bus(bus);
	// Cleared first, since unregistering may free host_bridge.
	host_bridge->bus = NULL;
	device_unregister(&host_bridge->dev);
}
