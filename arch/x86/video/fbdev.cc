// Which framebuffer is the primary one: the framebuffer console takes it over first, and it keeps
// the firmware's boot picture until then.
#include <norvo/fb.h>
#include <norvo/device.h>
#include <norvo/export.h>
#include <norvo/pci.h>

int fb_is_primary_device(struct fb_info *info)
{
	struct device *device = info->device;
	struct pci_dev *pci_dev;

	if (!device || device->bus != &pci_bus_type)
		return 0;
	pci_dev = to_pci_dev(device);
	// STAND-IN: there is no VGA arbiter yet to name the default VGA device; until there is, the
	// adapter whose ROM the firmware shadowed (the one it booted with) is the primary one.
	return (pci_dev->resource[PCI_ROM_RESOURCE].flags & RES_FLAG_ROM_SHADOW) ? 1 : 0;
}
EXPORT_SYMBOL(fb_is_primary_device);
