// STAND-IN: switching MSI off in one function belongs to the enable layer, which defines it
// itself; until then the quirks that call it only report.
#include <norvo/pci.h>

void pci_msi_off(struct pci_dev *)
{
}
