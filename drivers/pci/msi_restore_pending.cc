// What the PCI core needs of the MSI layer, which is built beside this code.
#include <norvo/pci.h>

// STAND-IN: until the MSI layer is in, no function has MSI or MSI-X enabled: nothing to restore.
void pci_restore_msi_state(struct pci_dev *)
{
}

// STAND-IN: called only for a function with MSI enabled, which none is yet.
void pci_disable_msi(struct pci_dev *)
{
}

// STAND-IN: called only for a function with MSI-X enabled, which none is yet.
void pci_disable_msix(struct pci_dev *)
{
}
