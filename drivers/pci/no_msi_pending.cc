// STAND-IN: switching MSI off for the whole system or in one function belongs to the MSI core,
// which defines these itself; until then the quirks that call them only report.
#include <norvo/pci.h>

void pci_no_msi(void)
{
}

void pci_msi_off(struct pci_dev *)
{
}
