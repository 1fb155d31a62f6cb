// The x86 chipset fixups: old host bridges whose secondary buses must be found by hand, north
// bridges with memory-write and latency bugs, legacy interrupt and class corrections, and the
// primary video adapter whose ROM is read from the firmware's shadow copy.
#include <norvo/kernel.h>
#include <norvo/pci.h>
#include <asm/pci_x86.h>
#include <asm/io.h>
#include <norvo/ioport.h>
#include <norvo/dmi.h>
#include <asm/hpet.h>

static void pci_fixup_i450nx(struct pci_dev *d)
{
	int pxb, reg;
	u8 busno = 0, suba = 0, subb = 0;

	dev_warn(&d->dev, "Searching for i450NX host bridges\n");
	reg = 0xd0;
	for (pxb = 0; pxb < 2; pxb++) {
		pci_read_config_byte(d, reg++, &busno);
		pci_read_config_byte(d, reg++, &suba);
		pci_read_config_byte(d, reg++, &subb);
		dev_dbg(&d->dev, "i450NX PXB %d: %02x/%02x/%02x\n", pxb, busno, suba, subb);
		if (busno)
			pcibios_scan_root(busno);
		if (suba < subb)
			pcibios_scan_root(suba + 1);
	}
	pcibios_last_bus = -1;
}

static void pci_fixup_i450gx(struct pci_dev *d)
{
	u8 busno = 0;

	pci_read_config_byte(d, 0x4a, &busno);
	dev_info(&d->dev, "i440KX/GX host bridge; secondary bus %02x\n", busno);
	pcibios_scan_root(busno);
	pcibios_last_bus = -1;
}

static void pci_fixup_umc_ide(struct pci_dev *d)
{
	dev_warn(&d->dev, "Fixing base address flags\n");
	for (int i = 0; i < 4; i++)
		d->resource[i].flags |= PCI_BASE_ADDRESS_SPACE_IO;
}

static void pci_fixup_latency(struct pci_dev *d)
{
	dev_dbg(&d->dev, "Setting max latency to 32\n");
	pcibios_max_latency = 32;
}

static void pci_fixup_piix4_acpi(struct pci_dev *d)
{
	// The PIIX4 ACPI function reports no interrupt, but its SCI is wired to 9.
	d->irq = 9;
}

static void pci_fixup_via_northbridge_bug(struct pci_dev *d)
{
	u8 v = 0;
	int where = 0x55;
	int mask = 0x1f;

	if (d->device == 0x3099) {
		pci_write_config_byte(d, PCI_LATENCY_TIMER, 0);
		where = 0x95;
	} else if (d->device == 0x0305 && (d->revision == 0x81 || d->revision == 0x84)) {
		mask = 0x3f;
	}
	pci_read_config_byte(d, where, &v);
	if (v & ~mask) {
		dev_warn(&d->dev, "Disabling VIA memory write queue (PCI ID %04x, rev %02x): "
				  "[%02x] %02x & %02x -> %02x\n",
			 d->device, d->revision, where, v, mask, v & mask);
		v &= (u8)mask;
		pci_write_config_byte(d, where, v);
	}
}

static void pci_fixup_transparent_bridge(struct pci_dev *dev)
{
	if ((dev->device & 0xff00) == 0x2400)
		dev->transparent = 1;
}

static void pci_fixup_nforce2(struct pci_dev *dev)
{
	u32 val = 0;

	pci_read_config_dword(dev, 0x6c, &val);
	if ((val & 0x00ff0000) != 0x00010000) {
		dev_warn(&dev->dev, "nForce2 C1 Halt Disconnect fixup\n");
		pci_write_config_dword(dev, 0x6c, (val & 0xff00ffff) | 0x00010000);
	}
}

static void pci_early_fixup_cyrix_5530(struct pci_dev *dev)
{
	u8 r = 0;

	pci_read_config_byte(dev, 0x42, &r);
	r &= 0xfd;
	pci_write_config_byte(dev, 0x42, r);
}

static void pci_siemens_interrupt_controller(struct pci_dev *dev)
{
	dev->resource[0].flags |= RES_FLAG_PCI_FIXED;
}

static void pci_fixup_ncr53c810(struct pci_dev *dev)
{
	if (!dev->class_) {
		dev_warn(&dev->dev, "Fixing NCR 53C810 class code\n");
		dev->class_ = 0x010000;
	}
}

// The SB600 shows the HPET's registers as its BAR 1: moving the BAR would move the timer the
// kernel already runs on.
static void sb600_hpet_quirk(struct pci_dev *dev)
{
	struct resource *r = &dev->resource[1];

	if ((r->flags & RES_FLAG_MEM) && r->start == hpet_address) {
		r->flags |= RES_FLAG_PCI_FIXED;
		dev_info(&dev->dev, "reg 0x14 contains HPET; making it immovable\n");
	}
}

static void sb600_disable_hpet_bar(struct pci_dev *dev)
{
	u8 val = 0;

	pci_read_config_byte(dev, 0x08, &val);
	if (val < 0x2f) {
		outb(0x55, 0xcd6);
		val = inb(0xcd7);
		outb(0x55, 0xcd6);
		outb(val | 0x80, 0xcd7);
	}
}

// VGA is routed to the adapter when every bridge above it forwards VGA cycles; the one that
// decodes then is the one the firmware started with, and its ROM is the firmware's copy.
static void pci_fixup_video(struct pci_dev *pdev)
{
	struct pci_dev *bridge;
	struct pci_bus *bus;
	u16 config = 0;

	bus = pdev->bus;
	while (bus) {
		bridge = bus->self;
		if (bridge && (pci_is_bridge(bridge))) {
			pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &config);
			if (!(config & PCI_BRIDGE_CTL_VGA))
				return;
		}
		bus = bus->parent;
	}
	pci_read_config_word(pdev, PCI_COMMAND, &config);
	if (config & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)) {
		pdev->resource[PCI_ROM_RESOURCE].flags |= RES_FLAG_ROM_SHADOW;
		dev_printk(KERN_DEBUG, &pdev->dev, "Video device with shadowed ROM\n");
	}
}

// ---- the ASPM trap of the E7520/E7320 root ports ------------------------------------------------
// The root ports 8086:3595-359a hang when software changes a device's ASPM control below them:
// configuration writes to that field on their buses are cut out.

static u8 quirk_aspm_offset[192];

static inline unsigned int aspm_index(u16 device, unsigned int devfn)
{
	return ((unsigned int)(device - 0x3595) << 3) + (devfn & 7);
}

static int quirk_pcie_aspm_read(struct pci_bus *bus, unsigned int devfn, int where, int size,
				u32 *value)
{
	return raw_pci_read((unsigned int)pci_domain_nr(bus), bus->number, devfn, where, size, value);
}

static int quirk_pcie_aspm_write(struct pci_bus *bus, unsigned int devfn, int where, int size,
				 u32 value)
{
	u8 offset = quirk_aspm_offset[aspm_index(bus->self->device, devfn)];

	if (offset && where == offset)
		value &= ~3u;
	return raw_pci_write((unsigned int)pci_domain_nr(bus), bus->number, devfn, where, size, value);
}

static struct pci_ops quirk_pcie_aspm_ops = {
	.map_bus = NULL,
	.read = quirk_pcie_aspm_read,
	.write = quirk_pcie_aspm_write,
};

static void pcie_rootport_aspm_quirk(struct pci_dev *pdev)
{
	struct pci_bus *pbus = pdev->subordinate;
	struct pci_dev *dev;

	if (!pbus)
		return;
	if (list_empty(&pbus->devices)) {
		// Nothing below any more: the bus gets its parent's operations back.
		for (unsigned int i = 0; i < 8; i++)
			quirk_aspm_offset[aspm_index(pdev->device, i)] = 0;
		pci_bus_set_ops(pbus, pbus->parent->ops);
	} else {
		list_for_each_entry(dev, &pbus->devices, bus_list)
			quirk_aspm_offset[aspm_index(pdev->device, dev->devfn)] =
				(u8)(dev->pcie_cap + PCI_EXP_LNKCTL);
		pci_bus_set_ops(pbus, &quirk_pcie_aspm_ops);
		dev_info(&pbus->dev, "writes to ASPM control bits will be ignored\n");
	}
}

static void twinhead_reserve_killing_zone(struct pci_dev *dev)
{
	if (dev->subsystem_vendor == 0x14ff && dev->subsystem_device == 0xa003) {
		dev_info(&dev->dev, "Reserving memory on Twinhead H12Y\n");
		request_mem_region(0xffb00000, 0x100000, "twinhead");
	}
}

// ---- laptops whose firmware breaks a device ---------------------------------------------------
// These tables are read whenever a function is added, hot-plugged ones too: not start-up data.

static const struct dmi_system_id toshiba_ohci1394_dmi_table[] = {
	{
		.ident = "Toshiba PS5 based laptop",
		.matches = {
			DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"),
			DMI_MATCH(DMI_PRODUCT_VERSION, "PS5"),
		},
	},
	{
		.ident = "Toshiba PSM4 based laptop",
		.matches = {
			DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"),
			DMI_MATCH(DMI_PRODUCT_VERSION, "PSM4"),
		},
	},
	{
		.ident = "Toshiba A40 based laptop",
		.matches = {
			DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"),
			DMI_MATCH(DMI_PRODUCT_VERSION, "PSA40U"),
		},
	},
	{}
};

// The firmware of these Toshibas powers the FireWire controller down and loses its
// configuration: the cache-line size is saved before and written back, with the BARs, once the
// function is enabled.
static u16 toshiba_line_size;

static void pci_pre_fixup_toshiba_ohci1394(struct pci_dev *dev)
{
	if (!dmi_check_system(toshiba_ohci1394_dmi_table))
		return;
	dev->current_state = 4; // D3cold: the firmware cut its power
	pci_read_config_word(dev, PCI_CACHE_LINE_SIZE, &toshiba_line_size);
}

static void pci_post_fixup_toshiba_ohci1394(struct pci_dev *dev)
{
	u8 line = 0;

	if (!dmi_check_system(toshiba_ohci1394_dmi_table))
		return;
	pci_write_config_word(dev, PCI_CACHE_LINE_SIZE, toshiba_line_size);
	pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &line);
	dev->irq = line;
	pci_write_config_dword(dev, PCI_BASE_ADDRESS_0, (u32)pci_resource_start(dev, 0));
	pci_write_config_dword(dev, PCI_BASE_ADDRESS_0 + 4, (u32)pci_resource_start(dev, 1));
}

static const struct dmi_system_id msi_k8t_dmi_table[] = {
	{
		.ident = "MSI-K8T-Neo2Fir",
		.matches = {
			DMI_MATCH(DMI_SYS_VENDOR, "MSI"),
			DMI_MATCH(DMI_PRODUCT_NAME, "MS-6702E"),
		},
	},
	{}
};

// The board's firmware hides the on-board sound function behind bit 6 of the south bridge's
// register 0x50.
static void pci_fixup_msi_k8t_onboard_sound(struct pci_dev *dev)
{
	u8 val = 0;

	if (!dmi_check_system(msi_k8t_dmi_table))
		return;
	pci_read_config_byte(dev, 0x50, &val);
	if (!(val & 0x40))
		return;
	pci_write_config_byte(dev, 0x50, (u8)(val & ~0x40));
	pci_read_config_byte(dev, 0x50, &val);
	if (val & 0x40)
		dev_info(&dev->dev, "Detected MSI K8T Neo2-FIR; can't enable onboard soundcard!\n");
	else
		dev_info(&dev->dev, "Detected MSI K8T Neo2-FIR; enabled onboard soundcard\n");
}

#define ROW(v, d, hook) { (u16)(v), (u16)(d), PCI_ANY_ID, 0, hook }
#define ROW_CLASS(v, d, cls, shift, hook) { (u16)(v), (u16)(d), cls, shift, hook }

static const struct pci_fixup x86_early[] = {
	ROW(0x1078, 0x0100, pci_early_fixup_cyrix_5530),
	ROW(0x1002, 0x4385, sb600_disable_hpet_bar),
};

static const struct pci_fixup x86_header[] = {
	ROW(0x8086, 0x84ca, pci_fixup_i450nx),
	ROW(0x8086, 0x84c4, pci_fixup_i450gx),
	ROW(0x1060, 0x673a, pci_fixup_umc_ide),
	ROW(0x1039, 0x5597, pci_fixup_latency),
	ROW(0x1039, 0x5598, pci_fixup_latency),
	ROW(0x8086, 0x7113, pci_fixup_piix4_acpi),
	ROW(0x1106, 0x0305, pci_fixup_via_northbridge_bug),
	ROW(0x1106, 0x3102, pci_fixup_via_northbridge_bug),
	ROW(0x1106, 0x3112, pci_fixup_via_northbridge_bug),
	ROW(0x1106, 0x3099, pci_fixup_via_northbridge_bug),
	ROW_CLASS(0x8086, PCI_ANY_ID, PCI_CLASS_BRIDGE_PCI, 8, pci_fixup_transparent_bridge),
	ROW(0x10de, 0x01e0, pci_fixup_nforce2),
	ROW(0x110a, 0x0015, pci_siemens_interrupt_controller),
	ROW(0x1002, 0x4385, sb600_hpet_quirk),
	ROW(0x1000, 0x0001, pci_fixup_ncr53c810),
	ROW(0x8086, 0x27b9, twinhead_reserve_killing_zone),
	ROW(0x104c, 0x8032, pci_pre_fixup_toshiba_ohci1394),
	ROW(0x1106, 0x3227, pci_fixup_msi_k8t_onboard_sound),
};

static const struct pci_fixup x86_final[] = {
	ROW(0x8086, 0x3595, pcie_rootport_aspm_quirk),
	ROW(0x8086, 0x3596, pcie_rootport_aspm_quirk),
	ROW(0x8086, 0x3597, pcie_rootport_aspm_quirk),
	ROW(0x8086, 0x3598, pcie_rootport_aspm_quirk),
	ROW(0x8086, 0x3599, pcie_rootport_aspm_quirk),
	ROW(0x8086, 0x359a, pcie_rootport_aspm_quirk),
	ROW_CLASS(PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_DISPLAY_VGA, 8, pci_fixup_video),
};

static const struct pci_fixup x86_enable[] = {
	ROW(0x104c, 0x8032, pci_post_fixup_toshiba_ohci1394),
};

static const struct pci_fixup x86_resume[] = {
	ROW(0x1106, 0x0305, pci_fixup_via_northbridge_bug),
	ROW(0x1106, 0x3102, pci_fixup_via_northbridge_bug),
	ROW(0x1106, 0x3112, pci_fixup_via_northbridge_bug),
	ROW(0x1106, 0x3099, pci_fixup_via_northbridge_bug),
	ROW(0x10de, 0x01e0, pci_fixup_nforce2),
	ROW(0x1078, 0x0100, pci_early_fixup_cyrix_5530),
};

static const struct pci_fixup x86_resume_early[] = {
	ROW(0x1106, 0x3227, pci_fixup_msi_k8t_onboard_sound),
};

const struct pci_fixup_table pcibios_x86_fixups[8] = {
	PCI_FIXUP_TABLE(x86_early),  // early
	PCI_FIXUP_TABLE(x86_header), // header
	PCI_FIXUP_TABLE(x86_final),  // final
	PCI_FIXUP_TABLE(x86_enable), // enable
	PCI_FIXUP_TABLE(x86_resume), // resume
	{ NULL, 0 },                 // suspend
	PCI_FIXUP_TABLE(x86_resume_early), // resume_early
	{ NULL, 0 },                 // suspend_late
};
