// STAND-IN: the MSI layer is built beside this code; until it is, no function has MSI or MSI-X
// enabled, so there is nothing to restore or turn off.
#include <norvo/pci.h>

void pci_restore_msi_state(struct pci_dev *)
{
}

void pci_disable_msi(struct pci_dev *)
{
}

void pci_disable_msix(struct pci_dev *)
{
}
