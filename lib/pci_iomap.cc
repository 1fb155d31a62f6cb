// A PCI base address register as an I/O cookie: a port cookie for an I/O BAR, an uncached
// mapping for a memory BAR.
#include <norvo/pci.h>
#include <norvo/io.h>
#include <norvo/ioport.h>
#include <norvo/pci_iomap.h>

void __iomem *pci_iomap_range(struct pci_dev *dev, int bar, unsigned long offset,
			      unsigned long maxlen)
{
	resource_size_t start = pci_resource_start(dev, bar);
	resource_size_t len = pci_resource_len(dev, bar);
	unsigned long flags = pci_resource_flags(dev, bar);

	if (len <= offset || !start)
		return NULL;
	len -= offset;
	start += offset;
	if (maxlen && len > maxlen)
		len = maxlen;
	if (flags & RES_FLAG_IO)
		return ioport_map(start, (unsigned int)len);
	if (flags & RES_FLAG_MEM)
		return ioremap_nocache(start, (unsigned long)len);
	// An unassigned or unknown kind of BAR.
	return NULL;
}

void __iomem *pci_iomap(struct pci_dev *dev, int bar, unsigned long maxlen)
{
	return pci_iomap_range(dev, bar, 0, maxlen);
}
