// Root buses found without firmware help: bus 0, and peer buses that answer on bus numbers the
// firmware named. Then interrupt routing and the late start-up step.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/pci.h>
#include <norvo/pci-acpi.h>
#include <asm/pci_x86.h>

int __init pci_legacy_init(void)
{
	if (!raw_pci_ops && !raw_pci_ext_ops) {
		printk(KERN_INFO "PCI: System does not support PCI\n");
		return 0;
	}
	printk(KERN_INFO "PCI: Probing PCI hardware\n");
	pcibios_scan_root(0);
	return 0;
}

void pcibios_scan_specific_bus(int busn)
{
	u32 l = 0;

	if (pci_find_bus(0, busn))
		return;
	for (unsigned int devfn = 0; devfn < 256; devfn += 8) {
		if (!raw_pci_read(0, (unsigned int)busn, devfn, PCI_VENDOR_ID, 2, &l) && l != 0x0000 &&
		    l != 0xffff) {
			printk(KERN_INFO "PCI: Discovered peer bus %02x\n", busn);
			pcibios_scan_root(busn);
			return;
		}
	}
}

static int __init pci_subsys_init(void)
{
	// With ACPI routing interrupts the host bridges have built their buses and _PRT routes
	// them; otherwise the legacy scan finds the buses and $PIR or the MP table routes them.
	bool acpi_routes = pci_acpi_init() == 0;

	if (!acpi_routes)
		pci_legacy_init();
	if (pcibios_last_bus > 0 && pcibios_last_bus < 256) {
		for (int bus = 0; bus <= pcibios_last_bus; bus++)
			pcibios_scan_specific_bus(bus);
	}
	if (!acpi_routes)
		pcibios_irq_init();
	pcibios_init();
	return 0;
}
// After acpi_init, whose host bridges build the buses the firmware describes.
subsys_initcall_sync(pci_subsys_init);
