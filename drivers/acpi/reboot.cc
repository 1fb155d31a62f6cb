// Restart through the FADT's reset register. Everything about the register is the firmware's
// word: a PCI-space register is believed only when it names a real device, function and
// configuration register of bus 0.
#include "internal.h"
#include <norvo/acpi.h>
#include <norvo/pci.h>
#include <norvo/printk.h>

#define ACPI_FADT_RESET_REGISTER_REVISION 2

int acpi_reset_pci_target(u64 address, unsigned int *devfn, int *reg)
{
	u64 device = (address >> 32) & 0xFFFF, function = (address >> 16) & 0xFFFF;
	u64 offset = address & 0xFFFF;

	if (device > 31 || function > 7 || offset > 255)
		return -EINVAL;
	*devfn = PCI_DEVFN((unsigned int)device, (unsigned int)function);
	*reg = (int)offset;
	return 0;
}

void acpi_reboot(void)
{
	struct acpi_generic_address *rr = &acpi_gbl_FADT.reset_register;
	struct pci_bus *bus0;
	unsigned int devfn;
	int reg;

	if (acpi_disabled)
		return;
	if (acpi_gbl_FADT.header.revision < ACPI_FADT_RESET_REGISTER_REVISION ||
	    !(acpi_gbl_FADT.flags & ACPI_FADT_RESET_REGISTER))
		return;
	switch (rr->space_id) {
	case ACPI_ADR_SPACE_PCI_CONFIG:
		bus0 = pci_find_bus(0, 0);
		if (!bus0)
			return;
		if (acpi_reset_pci_target(rr->address, &devfn, &reg)) {
			pr_warn("ACPI: reset register names no PCI function of bus 0, skipped\n");
			return;
		}
		pr_debug("Resetting with ACPI PCI RESET_REG.\n");
		pci_bus_write_config_byte(bus0, devfn, reg, acpi_gbl_FADT.reset_value);
		break;
	case ACPI_ADR_SPACE_SYSTEM_MEMORY:
	case ACPI_ADR_SPACE_SYSTEM_IO:
		pr_debug("ACPI MEMORY or I/O RESET_REG.\n");
		acpi_reset();
		break;
	}
}
