// STAND-IN: link power states belong to the PCI Express ASPM driver, not built: no link leaves
// L0, so there is nothing to disable yet.
#include <norvo/pci.h>

void pci_disable_link_state(struct pci_dev *, int)
{
}
