// Address windows of root buses scanned without firmware help. No north-bridge ranges are read
// on this machine's chipsets, so a root bus decodes all of I/O and memory space.
#include <norvo/kernel.h>
#include <norvo/pci.h>
#include <asm/pci_x86.h>

int x86_pci_root_bus_node(int)
{
	return -1;
}

void x86_pci_root_bus_resources(int bus, struct list_head *resources)
{
	printk(KERN_DEBUG "PCI: root bus %02x: using default resources\n", bus);
	pci_add_resource(resources, &ioport_resource);
	pci_add_resource(resources, &iomem_resource);
}
