// PCI BARs as I/O cookies, and their managed forms: a per-device table of the six standard
// BARs' cookies, kept as a device resource and unmapped when the driver detaches.
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>

struct pci_dev;

#define PCIM_IOMAP_MAX 6 // the standard BARs 0-5

extern "C" {
// NULL for a BAR that is unassigned, neither I/O nor memory, or not longer than offset; maxlen
// 0 maps the whole rest.
void __iomem *pci_iomap_range(struct pci_dev *dev, int bar, unsigned long offset,
			      unsigned long maxlen);
void __iomem *pci_iomap(struct pci_dev *dev, int bar, unsigned long maxlen);
void pci_iounmap(struct pci_dev *dev, void __iomem *addr);

// The device's table, made on first use; NULL only when it cannot be allocated.
void __iomem *const *pcim_iomap_table(struct pci_dev *pdev);
void __iomem *pcim_iomap(struct pci_dev *pdev, int bar, unsigned long maxlen);
void pcim_iounmap(struct pci_dev *pdev, void __iomem *addr);
// Requests and maps every BAR in mask; on failure nothing of mask stays requested or mapped.
int pcim_iomap_regions(struct pci_dev *pdev, int mask, const char *name);
int pcim_iomap_regions_request_all(struct pci_dev *pdev, int mask, const char *name);
void pcim_iounmap_regions(struct pci_dev *pdev, int mask);
}
