// STAND-IN: switching MSI off for the whole system belongs to the MSI core, which defines this
// itself; until then the quirks that call it only report.
#include <norvo/pci.h>

void pci_no_msi(void)
{
}
