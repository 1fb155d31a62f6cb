// General PCI quirks for chipsets, bridges and legacy resources: chipsets that cannot do some
// transfers, legacy south-bridge I/O ranges firmware keeps out of the BARs (claimed so that
// nothing else is placed there), and bridges that decode differently from what they claim.
#include <norvo/kernel.h>
#include <norvo/pci.h>
#include <norvo/ioport.h>
#include <asm/dma.h>
#include "pci.h"

unsigned int pci_pci_problems;


#define PCIPCI_FAIL 0x01
#define PCIPCI_TRITON 0x02
#define PCIPCI_NATOMA 0x04
#define PCIPCI_VIAETBF 0x08
#define PCIPCI_VSFX 0x10
#define PCIPCI_ALIMAGIK 0x20
#define PCIAGP_FAIL 0x40

// ---- transfer limitations and bus behaviour --------------------------------------------------------

static void quirk_passive_release(struct pci_dev *dev)
{
	struct pci_dev *d = NULL;
	unsigned char dlc = 0;

	// Passive release keeps PIIX3 from deadlocking against the host bridge's retries.
	while ((d = pci_get_device(0x8086, 0x7000, d))) {
		pci_read_config_byte(d, 0x82, &dlc);
		if (!(dlc & 1 << 1)) {
			dev_info(&d->dev, "PIIX3: Enabling Passive Release\n");
			dlc |= 1 << 1;
			pci_write_config_byte(d, 0x82, dlc);
		}
	}
	(void)dev;
}

static void quirk_isa_dma_hangs(struct pci_dev *dev)
{
	if (!isa_dma_bridge_buggy) {
		isa_dma_bridge_buggy = 1;
		dev_info(&dev->dev, "Activating ISA DMA hang workarounds\n");
	}
}

static void quirk_nopcipci(struct pci_dev *dev)
{
	if ((pci_pci_problems & PCIPCI_FAIL) == 0) {
		dev_info(&dev->dev, "Disabling direct PCI/PCI transfers\n");
		pci_pci_problems |= PCIPCI_FAIL;
	}
}

static void quirk_nopciamd(struct pci_dev *dev)
{
	u8 rev = 0;

	pci_read_config_byte(dev, 0x08, &rev);
	if (rev == 0x13) {
		dev_info(&dev->dev, "Chipset erratum: Disabling direct PCI/AGP transfers\n");
		pci_pci_problems |= PCIAGP_FAIL;
	}
}

static void pci_limit_transfers(struct pci_dev *dev, unsigned int bits)
{
	if ((pci_pci_problems & bits) == 0) {
		dev_info(&dev->dev, "Limiting direct PCI/PCI transfers\n");
		pci_pci_problems |= bits;
	}
}

static void quirk_triton(struct pci_dev *dev)
{
	pci_limit_transfers(dev, PCIPCI_TRITON);
}
static void quirk_natoma(struct pci_dev *dev)
{
	pci_limit_transfers(dev, PCIPCI_NATOMA);
}
static void quirk_viaetbf(struct pci_dev *dev)
{
	pci_limit_transfers(dev, PCIPCI_VIAETBF);
}
static void quirk_vsfx(struct pci_dev *dev)
{
	pci_limit_transfers(dev, PCIPCI_VSFX);
}
static void quirk_alimagik(struct pci_dev *dev)
{
	if ((pci_pci_problems & PCIPCI_ALIMAGIK) == 0) {
		dev_info(&dev->dev, "Limiting direct PCI/PCI transfers\n");
		pci_pci_problems |= PCIPCI_ALIMAGIK | PCIPCI_TRITON;
	}
}

static void quirk_vialatency(struct pci_dev *dev)
{
	struct pci_dev *p;
	u8 busarb = 0;

	p = pci_get_device(0x1106, 0x0686, NULL);
	if (p != NULL) {
		if (p->revision < 0x40 || p->revision > 0x42)
			goto exit;
	} else {
		p = pci_get_device(0x1106, 0x8231, NULL);
		if (p == NULL)
			goto exit;
		if (p->revision < 0x10 || p->revision > 0x12)
			goto exit;
	}
	pci_read_config_byte(dev, 0x76, &busarb);
	busarb &= ~(1 << 5);
	busarb |= (1 << 4);
	pci_write_config_byte(dev, 0x76, busarb);
	dev_info(&dev->dev, "Applying VIA southbridge workaround\n");
exit:
	pci_dev_put(p);
}

static void quirk_amd_ordering(struct pci_dev *dev)
{
	u32 pcic = 0;

	pci_read_config_dword(dev, 0x4c, &pcic);
	if ((pcic & 6) != 6) {
		pcic |= 6;
		dev_warn(&dev->dev, "BIOS failed to enable PCI standards compliance; fixing this error\n");
		pci_write_config_dword(dev, 0x4c, pcic);
		pci_read_config_dword(dev, 0x84, &pcic);
		pcic |= (1 << 23);
		pci_write_config_dword(dev, 0x84, pcic);
	}
}

static void quirk_mediagx_master(struct pci_dev *dev)
{
	u8 reg = 0;

	pci_read_config_byte(dev, 0x41, &reg);
	if (reg & 2) {
		reg &= ~2;
		dev_info(&dev->dev, "Fixup for MediaGX/Geode Slave Disconnect Boundary (0x41=0x%02x)\n",
			 reg);
		pci_write_config_byte(dev, 0x41, reg);
	}
}

static void quirk_disable_pxb(struct pci_dev *pdev)
{
	u16 config = 0;

	if (pdev->revision != 0x04)
		return;
	pci_read_config_word(pdev, 0x40, &config);
	if (config & (1 << 6)) {
		config &= ~(1 << 6);
		pci_write_config_word(pdev, 0x40, config);
		dev_info(&pdev->dev, "C0 revision 450NX. Disabling PCI restreaming\n");
	}
}

static void quirk_xio2000a(struct pci_dev *dev)
{
	struct pci_dev *pdev;
	u16 command = 0;

	dev_warn(&dev->dev, "TI XIO2000a quirk detected; secondary bus fast back-to-back transfers "
			    "disabled\n");
	if (!dev->subordinate)
		return;
	list_for_each_entry(pdev, &dev->subordinate->devices, bus_list) {
		pci_read_config_word(pdev, PCI_COMMAND, &command);
		if (command & (1 << 9))
			pci_write_config_word(pdev, PCI_COMMAND, (u16)(command & ~(1 << 9)));
	}
}

static void quirk_via_cx700_pci_parking_caching(struct pci_dev *dev)
{
	struct pci_dev *p = NULL;
	int count = 0;
	u8 b = 0;

	while ((p = pci_get_device(0x1106, 0x3104, p)) != NULL)
		count++;
	if (count < 2)
		return;
	pci_read_config_byte(dev, 0x76, &b);
	if (b & 0x40) {
		dev_info(&dev->dev, "Disabling VIA CX700 PCI parking\n");
		pci_write_config_byte(dev, 0x76, b ^ 0x40);
	}
	pci_read_config_byte(dev, 0x72, &b);
	if (b != 0) {
		dev_info(&dev->dev, "Disabling VIA CX700 PCI caching\n");
		pci_write_config_byte(dev, 0x72, 0x0);
		pci_write_config_byte(dev, 0x75, 0x1);
		pci_write_config_byte(dev, 0x77, 0x0);
	}
}

static void quirk_transparent_bridge(struct pci_dev *dev)
{
	dev->transparent = 1;
}

static void quirk_hotplug_bridge(struct pci_dev *dev)
{
	dev->is_hotplug_bridge = 1;
}

static void quirk_p64h2_1k_io(struct pci_dev *dev)
{
	u16 en1k = 0;

	pci_read_config_word(dev, 0x40, &en1k);
	if (en1k & 0x200) {
		dev_info(&dev->dev, "Enable I/O Space to 1KB granularity\n");
		dev->io_window_1k = 1;
	}
}

static void quirk_mmio_always_on(struct pci_dev *dev)
{
	dev->mmio_always_on = 1;
}

static void quirk_mellanox_tavor(struct pci_dev *dev)
{
	dev->broken_parity_status = 1;
}

static void quirk_cardbus_legacy(struct pci_dev *dev)
{
	pci_write_config_dword(dev, 0x44, 0);
}

// ---- legacy south-bridge I/O ------------------------------------------------------------------------

static void quirk_io_region(struct pci_dev *dev, int port, unsigned int size, int nr,
			    const char *name)
{
	u16 region = 0;
	struct pci_bus_region bus_region;
	struct resource *res = dev->resource + nr;

	pci_read_config_word(dev, port, &region);
	region &= (u16)~(size - 1);
	if (!region)
		return;
	res->name = pci_name(dev);
	res->flags = RES_FLAG_IO;
	bus_region.start = region;
	bus_region.end = region + size - 1;
	pcibios_bus_to_resource(dev->bus, res, &bus_region);
	if (!pci_claim_resource(dev, nr))
		dev_info(&dev->dev, "quirk: %pR claimed by %s\n", res, name);
}

static void piix4_io_quirk(struct pci_dev *dev, const char *name, unsigned int port,
			   unsigned int enable)
{
	u32 devres = 0;
	u32 mask, size, base;

	pci_read_config_dword(dev, (int)port, &devres);
	if ((devres & enable) != enable)
		return;
	mask = (devres >> 16) & 15;
	base = devres & 0xffff;
	size = 16;
	for (;;) {
		unsigned int bit = size >> 1;
		if ((bit & mask) == bit)
			break;
		size = bit;
	}
	// The decode is a base and a mask; show it as the range it covers.
	base &= -size;
	dev_info(&dev->dev, "%s PIO at %04x-%04x\n", name, base, base + size - 1);
}

static void piix4_mem_quirk(struct pci_dev *dev, const char *name, unsigned int port,
			    unsigned int enable)
{
	u32 devres = 0;
	u32 mask, size, base;

	pci_read_config_dword(dev, (int)port, &devres);
	if ((devres & enable) != enable)
		return;
	base = devres & 0xffff0000;
	mask = (devres & 0x3f) << 16;
	size = 128 << 16;
	for (;;) {
		unsigned int bit = size >> 1;
		if ((bit & mask) == bit)
			break;
		size = bit;
	}
	base &= -size;
	dev_info(&dev->dev, "%s MMIO at %04x-%04x\n", name, base, base + size - 1);
}

static void quirk_piix4_acpi(struct pci_dev *dev)
{
	u32 res_a = 0;

	quirk_io_region(dev, 0x40, 64, PCI_BRIDGE_RESOURCES, "PIIX4 ACPI");
	quirk_io_region(dev, 0x90, 16, PCI_BRIDGE_RESOURCES + 1, "PIIX4 SMB");
	pci_read_config_dword(dev, 0x5c, &res_a);
	piix4_io_quirk(dev, "PIIX4 devres B", 0x60, 3 << 21);
	piix4_io_quirk(dev, "PIIX4 devres C", 0x64, 3 << 21);
	if (res_a & (1 << 29)) {
		piix4_io_quirk(dev, "PIIX4 devres E", 0x68, 1 << 20);
		piix4_mem_quirk(dev, "PIIX4 devres F", 0x6c, 1 << 7);
	}
	if (res_a & (1 << 30)) {
		piix4_io_quirk(dev, "PIIX4 devres G", 0x70, 1 << 20);
		piix4_mem_quirk(dev, "PIIX4 devres H", 0x74, 1 << 7);
	}
	piix4_io_quirk(dev, "PIIX4 devres I", 0x78, 1 << 20);
	piix4_io_quirk(dev, "PIIX4 devres J", 0x7c, 1 << 20);
}

static void quirk_ich4_lpc_acpi(struct pci_dev *dev)
{
	u8 enable = 0;

	pci_read_config_byte(dev, 0x44, &enable);
	if (enable & 0x10)
		quirk_io_region(dev, 0x40, 128, PCI_BRIDGE_RESOURCES, "ICH4 ACPI/GPIO/TCO");
	pci_read_config_byte(dev, 0x5c, &enable);
	if (enable & 0x10)
		quirk_io_region(dev, 0x58, 64, PCI_BRIDGE_RESOURCES + 1, "ICH4 GPIO");
}

static void ich6_lpc_acpi_gpio(struct pci_dev *dev)
{
	u8 enable = 0;

	pci_read_config_byte(dev, 0x44, &enable);
	if (enable & 0x80)
		quirk_io_region(dev, 0x40, 128, PCI_BRIDGE_RESOURCES, "ICH6 ACPI/GPIO/TCO");
	pci_read_config_byte(dev, 0x4c, &enable);
	if (enable & 0x10)
		quirk_io_region(dev, 0x48, 64, PCI_BRIDGE_RESOURCES + 1, "ICH6 GPIO");
}

static void ich6_lpc_generic_decode(struct pci_dev *dev, unsigned int reg, const char *name,
				    int dynsize)
{
	u32 val = 0;
	u32 size, base;

	pci_read_config_dword(dev, (int)reg, &val);
	if (!(val & 1))
		return;
	base = val & 0xfffc;
	if (dynsize) {
		size = 16;
	} else {
		size = 128;
	}
	base &= ~(size - 1);
	dev_info(&dev->dev, "%s PIO at %04x-%04x\n", name, base, base + size - 1);
}

static void quirk_ich6_lpc(struct pci_dev *dev)
{
	ich6_lpc_acpi_gpio(dev);
	ich6_lpc_generic_decode(dev, 0x84, "LPC Generic IO decode 1", 0);
	ich6_lpc_generic_decode(dev, 0x88, "LPC Generic IO decode 2", 1);
}

static void ich7_lpc_generic_decode(struct pci_dev *dev, unsigned int reg, const char *name)
{
	u32 val = 0;
	u32 mask, base;

	pci_read_config_dword(dev, (int)reg, &val);
	if (!(val & 1))
		return;
	base = val & 0xfffc;
	mask = (val >> 16) & 0xfc;
	mask |= 3;
	dev_info(&dev->dev, "%s PIO at %04x (mask %04x)\n", name, base, mask);
}

static void quirk_ich7_lpc(struct pci_dev *dev)
{
	ich6_lpc_acpi_gpio(dev);
	ich7_lpc_generic_decode(dev, 0x84, "ICH7 LPC Generic IO decode 1");
	ich7_lpc_generic_decode(dev, 0x88, "ICH7 LPC Generic IO decode 2");
	ich7_lpc_generic_decode(dev, 0x8c, "ICH7 LPC Generic IO decode 3");
	ich7_lpc_generic_decode(dev, 0x90, "ICH7 LPC Generic IO decode 4");
}

static void quirk_vt82c586_acpi(struct pci_dev *dev)
{
	if (dev->revision & 0x10)
		quirk_io_region(dev, 0x48, 256, PCI_BRIDGE_RESOURCES, "vt82c586 ACPI");
}

static void quirk_vt82c686_acpi(struct pci_dev *dev)
{
	quirk_vt82c586_acpi(dev);
	quirk_io_region(dev, 0x70, 128, PCI_BRIDGE_RESOURCES + 1, "vt82c686 HW-mon");
	quirk_io_region(dev, 0x90, 16, PCI_BRIDGE_RESOURCES + 2, "vt82c686 SMB");
}

static void quirk_vt8235_acpi(struct pci_dev *dev)
{
	quirk_io_region(dev, 0x88, 128, PCI_BRIDGE_RESOURCES, "vt8235 PM");
	quirk_io_region(dev, 0xd0, 16, PCI_BRIDGE_RESOURCES + 1, "vt8235 SMB");
}

static void quirk_ali7101_acpi(struct pci_dev *dev)
{
	quirk_io_region(dev, 0xe0, 64, PCI_BRIDGE_RESOURCES, "ali7101 ACPI");
	quirk_io_region(dev, 0xe2, 32, PCI_BRIDGE_RESOURCES + 1, "ali7101 SMB");
}

static void quirk_io(struct pci_dev *dev, int pos, unsigned int size, const char *name)
{
	u32 region = 0;
	struct pci_bus_region bus_region;
	struct resource *res = dev->resource + pos;

	pci_read_config_dword(dev, PCI_BASE_ADDRESS_0 + (pos << 2), &region);
	if (!region)
		return;
	res->name = pci_name(dev);
	res->flags = region & ~0xfffcu;
	res->flags |= RES_FLAG_IO | RES_FLAG_SIZEALIGN | RES_FLAG_PCI_FIXED;
	region &= ~(size - 1);
	bus_region.start = region;
	bus_region.end = region + size - 1;
	pcibios_bus_to_resource(dev->bus, res, &bus_region);
	dev_info(&dev->dev, "[Firmware Bug]: %s quirk: reg 0x%x: %pR\n", name,
		 PCI_BASE_ADDRESS_0 + (pos << 2), res);
}

static void quirk_cs5536_vsa(struct pci_dev *dev)
{
	static const char *name = "CS5536 ISA bridge";

	if (pci_resource_len(dev, 0) != 8) {
		quirk_io(dev, 0, 8, name);
		quirk_io(dev, 1, 256, name);
		quirk_io(dev, 2, 64, name);
		dev_info(&dev->dev, "%s bug detected (incorrect header); workaround applied\n", name);
	}
}

static void quirk_ati_exploding_mce(struct pci_dev *dev)
{
	dev_info(&dev->dev, "ATI Northbridge, reserving I/O ports 0x3b0 to 0x3bb\n");
	request_region(0x3b0, 0x0c, "RadeonIGP");
	request_region(0x3d3, 0x01, "RadeonIGP");
}

static void quirk_via_acpi(struct pci_dev *d)
{
	u8 irq = 0;

	pci_read_config_byte(d, 0x42, &irq);
	irq &= 0xf;
	if (irq && (irq != 2))
		d->irq = irq;
}

// ---- tables -----------------------------------------------------------------------------------------

#define ROW(v, d, hook) { (u16)(v), (u16)(d), PCI_ANY_ID, 0, hook }
#define ROW_CLASS(v, d, cls, shift, hook) { (u16)(v), (u16)(d), cls, shift, hook }

static const struct pci_fixup quirks_early[] = {
	ROW_CLASS(PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_BRIDGE_HOST, 8, quirk_mmio_always_on),
};

static const struct pci_fixup quirks_header[] = {
	ROW(0x8086, 0x124b, quirk_transparent_bridge),
	ROW(0x1179, 0x0605, quirk_transparent_bridge),
	ROW(0x3388, 0x0020, quirk_hotplug_bridge),
	ROW(0x8086, 0x1460, quirk_p64h2_1k_io),
	ROW(0x8086, 0x7113, quirk_piix4_acpi),
	ROW(0x8086, 0x719b, quirk_piix4_acpi),
	ROW(0x8086, 0x2410, quirk_ich4_lpc_acpi),
	ROW(0x8086, 0x2420, quirk_ich4_lpc_acpi),
	ROW(0x8086, 0x2440, quirk_ich4_lpc_acpi),
	ROW(0x8086, 0x244c, quirk_ich4_lpc_acpi),
	ROW(0x8086, 0x2480, quirk_ich4_lpc_acpi),
	ROW(0x8086, 0x248c, quirk_ich4_lpc_acpi),
	ROW(0x8086, 0x24c0, quirk_ich4_lpc_acpi),
	ROW(0x8086, 0x24cc, quirk_ich4_lpc_acpi),
	ROW(0x8086, 0x24d0, quirk_ich4_lpc_acpi),
	ROW(0x8086, 0x25a1, quirk_ich4_lpc_acpi),
	ROW(0x8086, 0x2640, quirk_ich6_lpc),
	ROW(0x8086, 0x2641, quirk_ich6_lpc),
	ROW(0x8086, 0x27b8, quirk_ich7_lpc),
	ROW(0x8086, 0x27b9, quirk_ich7_lpc),
	ROW(0x8086, 0x27bd, quirk_ich7_lpc),
	ROW(0x8086, 0x2810, quirk_ich7_lpc),
	ROW(0x8086, 0x2812, quirk_ich7_lpc),
	ROW(0x8086, 0x2814, quirk_ich7_lpc),
	ROW(0x8086, 0x2811, quirk_ich7_lpc),
	ROW(0x8086, 0x2815, quirk_ich7_lpc),
	ROW(0x8086, 0x2912, quirk_ich7_lpc),
	ROW(0x8086, 0x2914, quirk_ich7_lpc),
	ROW(0x8086, 0x2916, quirk_ich7_lpc),
	ROW(0x8086, 0x2918, quirk_ich7_lpc),
	ROW(0x8086, 0x3a16, quirk_ich7_lpc),
	ROW(0x1106, 0x3040, quirk_vt82c586_acpi),
	ROW(0x1106, 0x3057, quirk_vt82c686_acpi),
	ROW(0x1106, 0x3177, quirk_vt8235_acpi),
	ROW(0x10b9, 0x7101, quirk_ali7101_acpi),
	ROW(0x1022, 0x2090, quirk_cs5536_vsa),
	ROW(0x1106, 0x3040, quirk_via_acpi),
	ROW(0x1106, 0x3057, quirk_via_acpi),
};

static const struct pci_fixup quirks_final[] = {
	ROW(0x1039, 0x5597, quirk_nopcipci),
	ROW(0x1039, 0x0496, quirk_nopcipci),
	ROW(0x8086, 0x122d, quirk_triton),
	ROW(0x8086, 0x7030, quirk_triton),
	ROW(0x8086, 0x1250, quirk_triton),
	ROW(0x8086, 0x7100, quirk_triton),
	ROW(0x8086, 0x1237, quirk_natoma),
	ROW(0x8086, 0x7180, quirk_natoma),
	ROW(0x8086, 0x7181, quirk_natoma),
	ROW(0x8086, 0x7190, quirk_natoma),
	ROW(0x8086, 0x7191, quirk_natoma),
	ROW(0x8086, 0x7192, quirk_natoma),
	ROW(0x1106, 0x0597, quirk_viaetbf),
	ROW(0x1106, 0x0576, quirk_vsfx),
	ROW(0x10b9, 0x1647, quirk_alimagik),
	ROW(0x10b9, 0x1651, quirk_alimagik),
	ROW(0x1022, 0x7454, quirk_nopciamd),
	ROW(0x1106, 0x0586, quirk_isa_dma_hangs),
	ROW(0x1106, 0x0596, quirk_isa_dma_hangs),
	ROW(0x8086, 0x7000, quirk_isa_dma_hangs),
	ROW(0x10b9, 0x1533, quirk_isa_dma_hangs),
	ROW(0x1033, 0x0001, quirk_isa_dma_hangs),
	ROW(0x1033, 0x002d, quirk_isa_dma_hangs),
	ROW(0x1033, 0x003b, quirk_isa_dma_hangs),
	ROW(0x8086, 0x1237, quirk_passive_release),
	ROW(0x1106, 0x0305, quirk_vialatency),
	ROW(0x1106, 0x8391, quirk_vialatency),
	ROW(0x1106, 0x3112, quirk_vialatency),
	ROW(0x1022, 0x700c, quirk_amd_ordering),
	ROW(0x1078, 0x0001, quirk_mediagx_master),
	ROW(0x8086, 0x84cb, quirk_disable_pxb),
	ROW(0x104c, 0x8231, quirk_xio2000a),
	ROW(0x1106, 0x324e, quirk_via_cx700_pci_parking_caching),
	ROW(0x15b3, 0x5a44, quirk_mellanox_tavor),
	ROW(0x15b3, 0x5a46, quirk_mellanox_tavor),
	ROW_CLASS(PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_BRIDGE_CARDBUS, 8, quirk_cardbus_legacy),
	ROW(0x1002, 0xcab0, quirk_ati_exploding_mce),
};

static const struct pci_fixup quirks_resume[] = {
	ROW(0x8086, 0x1237, quirk_passive_release),
	ROW(0x1106, 0x0305, quirk_vialatency),
	ROW(0x1106, 0x8391, quirk_vialatency),
	ROW(0x1106, 0x3112, quirk_vialatency),
	ROW(0x1078, 0x0001, quirk_mediagx_master),
};

static const struct pci_fixup quirks_resume_early[] = {
	ROW(0x1022, 0x700c, quirk_amd_ordering),
	ROW(0x8086, 0x84cb, quirk_disable_pxb),
	ROW_CLASS(PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_BRIDGE_CARDBUS, 8, quirk_cardbus_legacy),
};

const struct pci_fixup_table pci_quirk_fixups[8] = {
	PCI_FIXUP_TABLE(quirks_early),        // early
	PCI_FIXUP_TABLE(quirks_header),       // header
	PCI_FIXUP_TABLE(quirks_final),        // final
	{ NULL, 0 },                          // enable
	PCI_FIXUP_TABLE(quirks_resume),       // resume
	{ NULL, 0 },                          // suspend
	PCI_FIXUP_TABLE(quirks_resume_early), // resume_early
	{ NULL, 0 },                          // suspend_late
};
