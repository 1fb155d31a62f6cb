// The legacy ROM area's nodes in the memory tree, and the shadowed option ROM of a PCI function.
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>

struct resource;
struct pci_dev;

#define ROM_ADAPTER_SLOTS 6

// The nodes a scan fills: the video ROM, the adapter slots (the first one's start bounds the
// video scan), the extension and the system ROM.
struct rom_nodes {
	struct resource *video;
	struct resource *adapter; // ROM_ADAPTER_SLOTS of them
	struct resource *extension;
	struct resource *system;
};

// What a scan reads and where it files what it finds: physical address p is read at base + p.
struct rom_area {
	const u8 *base;
	struct rom_nodes *nodes;
	struct resource *root;
};

extern "C" {
void probe_roms(void);
// The scan probe_roms runs over the first megabyte, open to fixtures with an area of their own.
void probe_roms_area(const struct rom_area *a);
// The adapter node whose image names the function (or an ID of its driver's table), or none.
struct resource *find_oprom_in(const struct rom_area *a, struct pci_dev *pdev);

void __iomem *pci_map_biosrom(struct pci_dev *pdev);
void pci_unmap_biosrom(void __iomem *image);
size_t pci_biosrom_size(struct pci_dev *pdev);
}
