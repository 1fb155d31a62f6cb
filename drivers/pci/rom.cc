// Expansion ROMs: switching ROM decoding on and off, mapping a ROM (or the firmware's shadow of
// the primary video ROM) and measuring the chain of images it holds. The image headers come
// from the device: every offset read from them is checked against the mapped size first.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/pci.h>
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include <norvo/io.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/pgtable_types.h>
#include "pci.h"

int pci_enable_rom(struct pci_dev *pdev)
{
	struct resource *res = pdev->resource + PCI_ROM_RESOURCE;
	struct pci_bus_region region;
	u32 rom_addr = 0;

	if (!res->flags)
		return -1;
	pcibios_resource_to_bus(pdev->bus, &region, res);
	pci_read_config_dword(pdev, pdev->rom_base_reg, &rom_addr);
	rom_addr &= ~PCI_ROM_ADDRESS_MASK;
	rom_addr |= (u32)region.start | PCI_ROM_ADDRESS_ENABLE;
	pci_write_config_dword(pdev, pdev->rom_base_reg, rom_addr);
	return 0;
}

void pci_disable_rom(struct pci_dev *pdev)
{
	u32 rom_addr = 0;

	pci_read_config_dword(pdev, pdev->rom_base_reg, &rom_addr);
	rom_addr &= ~(u32)PCI_ROM_ADDRESS_ENABLE;
	pci_write_config_dword(pdev, pdev->rom_base_reg, rom_addr);
}

size_t pci_get_rom_size(struct pci_dev *pdev, void __iomem *rom, size_t size)
{
	const u8 __iomem *image = (const u8 __iomem *)rom;
	const u8 __iomem *end = image + size;
	int last_image;
	unsigned int length;

	do {
		// Each image needs its header, and its data structure within the ROM.
		if (image + 0x1a > end)
			break;
		if (readb(image) != 0x55) {
			dev_err(&pdev->dev, "Invalid ROM contents\n");
			break;
		}
		if (readb(image + 1) != 0xaa)
			break;
		const u8 __iomem *pds = image + readw(image + 24);
		if (pds + 0x16 > end)
			break;
		if (readb(pds) != 'P' || readb(pds + 1) != 'C' || readb(pds + 2) != 'I' ||
		    readb(pds + 3) != 'R')
			break;
		last_image = readb(pds + 21) & 0x80;
		length = readw(pds + 16);
		image += length * 512;
	} while (length && !last_image && image < end);
	size_t walked = (size_t)(image - (const u8 __iomem *)rom);
	return min(walked, size);
}

void __iomem *pci_platform_rom(struct pci_dev *pdev, size_t *size)
{
	if (pdev->rom && pdev->romlen) {
		*size = pdev->romlen;
		return (void __iomem *)__va((unsigned long)pdev->rom);
	}
	return NULL;
}

void __iomem *pci_map_rom(struct pci_dev *pdev, size_t *size)
{
	struct resource *res = &pdev->resource[PCI_ROM_RESOURCE];
	u64 start;
	void __iomem *rom;

	// The firmware's copy of the primary video ROM, not the card's own register.
	if (res->flags & RES_FLAG_ROM_SHADOW) {
		*size = 0x20000;
		start = 0xc0000;
	} else {
		if (res->flags & (RES_FLAG_ROM_COPY | RES_FLAG_ROM_BIOS_COPY)) {
			*size = (size_t)pci_resource_len(pdev, PCI_ROM_RESOURCE);
			return (void __iomem *)(unsigned long)pci_resource_start(pdev, PCI_ROM_RESOURCE);
		}
		if (res->parent == NULL && pci_assign_resource(pdev, PCI_ROM_RESOURCE))
			return NULL;
		start = pci_resource_start(pdev, PCI_ROM_RESOURCE);
		*size = (size_t)pci_resource_len(pdev, PCI_ROM_RESOURCE);
		if (*size == 0)
			return NULL;
		if (pci_enable_rom(pdev))
			return NULL;
	}
	rom = ioremap_nocache(start, *size);
	if (!rom) {
		if (!(res->flags & (RES_FLAG_ROM_ENABLE | RES_FLAG_ROM_SHADOW | RES_FLAG_ROM_COPY)))
			pci_disable_rom(pdev);
		return NULL;
	}
	*size = pci_get_rom_size(pdev, rom, *size);
	return rom;
}

void pci_unmap_rom(struct pci_dev *pdev, void __iomem *rom)
{
	struct resource *res = &pdev->resource[PCI_ROM_RESOURCE];

	if (res->flags & (RES_FLAG_ROM_COPY | RES_FLAG_ROM_BIOS_COPY))
		return;
	iounmap(rom);
	if (!(res->flags & (RES_FLAG_ROM_ENABLE | RES_FLAG_ROM_SHADOW)))
		pci_disable_rom(pdev);
}

void pci_cleanup_rom(struct pci_dev *pdev)
{
	struct resource *res = &pdev->resource[PCI_ROM_RESOURCE];

	if (res->flags & RES_FLAG_ROM_COPY) {
		kfree((void *)(unsigned long)res->start);
		res->flags |= RES_FLAG_UNSET;
		res->flags &= ~RES_FLAG_ROM_COPY;
		res->start = 0;
		res->end = 0;
	}
}
