// Chipset quirks of the x86 platform: south bridges whose HPET the firmware left off (found or
// switched on through the chipset's own registers, and switched on again at resume), and two
// chipsets whose interrupt or memory-controller defaults must be corrected.
//
// The HPET quirks run in the header pass of the boot scan, before the HPET's late set-up reads
// force_hpet_address; the first chipset that yields an address wins. Resume runs on the boot CPU
// with the other CPUs stopped.
#include <norvo/kernel.h>
#include <norvo/pci.h>
#include <norvo/irq.h>
#include <norvo/bug.h>
#include <norvo/printk.h>
#include <asm/hpet.h>
#include <asm/io.h>
#include <asm/iommu.h>
#include "quirks_internal.h"

// The HPET's window is at 0xfed00000 plus one of four 4 KB steps the chipset selects.
#define HPET_BASE 0xfed00000ul

struct pci_dev *cached_dev;
void __iomem *rcba_base;

// A block already known (from the firmware's table or an earlier chipset) is left as it is.
static bool hpet_known(void)
{
	return hpet_address || force_hpet_address;
}

// ---- ICH6 and later: the HPET configuration register in the root complex block ---------------

#define ICH_RCBA_REG 0xf0
#define ICH_RCBA_MASK 0xffffc000u // 16 KB aligned
#define ICH_RCBA_SIZE 0x4000
#define ICH_HPTC 0x3404
#define ICH_HPTC_ENABLE 0x80u
#define ICH_HPTC_SELECT 0x3u

static unsigned long ich_hpet_base(u32 hptc)
{
	return HPET_BASE | (unsigned long)(hptc & ICH_HPTC_SELECT) << 12;
}

bool ich_hpet_enable_at(struct pci_dev *dev, void __iomem *rcba)
{
	u32 val = readl((u8 __iomem *)rcba + ICH_HPTC);

	if (val & ICH_HPTC_ENABLE) {
		force_hpet_address = ich_hpet_base(val);
		dev_printk(KERN_DEBUG, &dev->dev, "Force enabled HPET at 0x%lx\n",
			   force_hpet_address);
		return false;
	}
	writel(val | ICH_HPTC_ENABLE, (u8 __iomem *)rcba + ICH_HPTC);
	val = readl((u8 __iomem *)rcba + ICH_HPTC);
	if (!(val & ICH_HPTC_ENABLE)) {
		dev_printk(KERN_DEBUG, &dev->dev, "Failed to force enable HPET\n");
		return false;
	}
	force_hpet_address = ich_hpet_base(val);
	force_hpet_resume_type = ICH_FORCE_HPET_RESUME;
	dev_printk(KERN_DEBUG, &dev->dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
	return true;
}

static void ich_force_enable_hpet(struct pci_dev *dev)
{
	void __iomem *rcba;
	u32 base = 0;

	if (hpet_known())
		return;
	pci_read_config_dword(dev, ICH_RCBA_REG, &base);
	base &= ICH_RCBA_MASK;
	if (!base) {
		dev_printk(KERN_DEBUG, &dev->dev, "RCBA disabled; cannot force enable HPET\n");
		return;
	}
	rcba = ioremap_nocache(base, ICH_RCBA_SIZE);
	if (!rcba) {
		dev_printk(KERN_DEBUG, &dev->dev, "ioremap failed; cannot force enable HPET\n");
		return;
	}
	// Only a block this kernel switched on needs the window again, at resume.
	if (ich_hpet_enable_at(dev, rcba))
		rcba_base = rcba;
	else
		iounmap(rcba);
}

static void ich_force_hpet_resume(void)
{
	u32 val;

	if (!force_hpet_address || !rcba_base)
		return;
	val = readl((u8 __iomem *)rcba_base + ICH_HPTC);
	if (!(val & ICH_HPTC_ENABLE))
		writel(val | ICH_HPTC_ENABLE, (u8 __iomem *)rcba_base + ICH_HPTC);
	val = readl((u8 __iomem *)rcba_base + ICH_HPTC);
	if (val & ICH_HPTC_ENABLE)
		printk(KERN_DEBUG "Force enabled HPET at resume\n");
	else
		pr_warn("HPET: failed to force enable HPET at resume\n");
}

// ---- ICH4 and ICH5: the general control register ------------------------------------------------

#define OLD_ICH_GEN_CNTL 0xd0
#define OLD_ICH_HPET_FIELD(v) (((v) >> 15) & 0x7) // bit 2 of the field enables, bits 0-1 select
#define OLD_ICH_HPET_ENABLE 0x4u

static unsigned long old_ich_hpet_base(u32 gen_cntl)
{
	return HPET_BASE | (unsigned long)(OLD_ICH_HPET_FIELD(gen_cntl) & 0x3) << 12;
}

static u32 old_ich_enable(struct pci_dev *dev)
{
	u32 gen_cntl = 0;

	pci_read_config_dword(dev, OLD_ICH_GEN_CNTL, &gen_cntl);
	gen_cntl &= ~(0x7u << 15);
	gen_cntl |= OLD_ICH_HPET_ENABLE << 15;
	pci_write_config_dword(dev, OLD_ICH_GEN_CNTL, gen_cntl);
	pci_read_config_dword(dev, OLD_ICH_GEN_CNTL, &gen_cntl);
	return gen_cntl;
}

static void old_ich_force_enable_hpet(struct pci_dev *dev)
{
	u32 gen_cntl = 0;

	if (hpet_known())
		return;
	pci_read_config_dword(dev, OLD_ICH_GEN_CNTL, &gen_cntl);
	if (OLD_ICH_HPET_FIELD(gen_cntl) & OLD_ICH_HPET_ENABLE) {
		force_hpet_address = old_ich_hpet_base(gen_cntl);
		dev_printk(KERN_DEBUG, &dev->dev, "HPET at 0x%lx\n", force_hpet_address);
		return;
	}
	gen_cntl = old_ich_enable(dev);
	if (!(OLD_ICH_HPET_FIELD(gen_cntl) & OLD_ICH_HPET_ENABLE)) {
		dev_printk(KERN_DEBUG, &dev->dev, "Failed to force enable HPET\n");
		return;
	}
	force_hpet_address = old_ich_hpet_base(gen_cntl);
	dev_printk(KERN_DEBUG, &dev->dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
	cached_dev = dev;
	force_hpet_resume_type = OLD_ICH_FORCE_HPET_RESUME;
}

// Older parts whose HPET is known to misbehave with some firmware: only when asked.
static void old_ich_force_enable_hpet_user(struct pci_dev *dev)
{
	if (hpet_force_user)
		old_ich_force_enable_hpet(dev);
}

static void old_ich_force_hpet_resume(void)
{
	u32 gen_cntl;

	if (!force_hpet_address || !cached_dev)
		return;
	gen_cntl = old_ich_enable(cached_dev);
	if (OLD_ICH_HPET_FIELD(gen_cntl) == OLD_ICH_HPET_ENABLE)
		printk(KERN_DEBUG "Force enabled HPET at resume\n");
	else
		pr_warn("HPET: failed to force enable HPET at resume\n");
}

static void hpet_print_force_info(struct pci_dev *dev)
{
	dev_printk(KERN_DEBUG, &dev->dev,
		   "HPET not enabled in BIOS. You might try hpet=force boot option\n");
}

// ---- VIA VT8235 and VT8237 -----------------------------------------------------------------------

#define VT8237_HPET_REG 0x68
#define VT8237_HPET_ENABLE 0x80u
#define VT8237_HPET_ADDR_MASK ~0x3ffu

static u32 vt8237_enable(struct pci_dev *dev)
{
	u32 val = 0;

	pci_write_config_dword(dev, VT8237_HPET_REG, (u32)HPET_BASE | VT8237_HPET_ENABLE);
	pci_read_config_dword(dev, VT8237_HPET_REG, &val);
	return val;
}

static void vt8237_force_enable_hpet(struct pci_dev *dev)
{
	u32 val = 0;

	if (hpet_known())
		return;
	if (!hpet_force_user) {
		hpet_print_force_info(dev);
		return;
	}
	pci_read_config_dword(dev, VT8237_HPET_REG, &val);
	if (val & VT8237_HPET_ENABLE) {
		force_hpet_address = val & VT8237_HPET_ADDR_MASK;
		dev_printk(KERN_DEBUG, &dev->dev, "HPET at 0x%lx\n", force_hpet_address);
		return;
	}
	val = vt8237_enable(dev);
	if (!(val & VT8237_HPET_ENABLE)) {
		dev_printk(KERN_DEBUG, &dev->dev, "Failed to force enable HPET\n");
		return;
	}
	force_hpet_address = val & VT8237_HPET_ADDR_MASK;
	dev_printk(KERN_DEBUG, &dev->dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
	cached_dev = dev;
	force_hpet_resume_type = VT8237_FORCE_HPET_RESUME;
}

static void vt8237_force_hpet_resume(void)
{
	if (!force_hpet_address || !cached_dev)
		return;
	if (vt8237_enable(cached_dev) & VT8237_HPET_ENABLE)
		printk(KERN_DEBUG "Force enabled HPET at resume\n");
	else
		pr_warn("HPET: failed to force enable HPET at resume\n");
}

// ---- NVIDIA nForce and MCP ----------------------------------------------------------------------

#define NVIDIA_HPET_REG 0x44
#define NVIDIA_HPET_ENABLE 0x1u

static void nvidia_force_enable_hpet(struct pci_dev *dev)
{
	u32 val = 0;

	if (hpet_known())
		return;
	if (!hpet_force_user) {
		hpet_print_force_info(dev);
		return;
	}
	pci_write_config_dword(dev, NVIDIA_HPET_REG, (u32)HPET_BASE | NVIDIA_HPET_ENABLE);
	pci_read_config_dword(dev, NVIDIA_HPET_REG, &val);
	force_hpet_address = val & ~NVIDIA_HPET_ENABLE;
	dev_printk(KERN_DEBUG, &dev->dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
	cached_dev = dev;
	force_hpet_resume_type = NVIDIA_FORCE_HPET_RESUME;
}

static void nvidia_force_hpet_resume(void)
{
	if (!force_hpet_address || !cached_dev)
		return;
	pci_write_config_dword(cached_dev, NVIDIA_HPET_REG, (u32)HPET_BASE | NVIDIA_HPET_ENABLE);
	printk(KERN_DEBUG "Force enabled HPET at resume\n");
}

// ---- ATI SB400 ----------------------------------------------------------------------------------

#define ATI_HPET_BASE_REG 0x14
#define ATI_PM_INDEX 0xcd6
#define ATI_PM_DATA 0xcd7
#define ATI_PM_HPET 0x72
#define ATI_HPET_DECODE_REG 0x64
#define ATI_HPET_DECODE BIT(10)

// The revision register reads true only with the chip's own ID hidden (0xac bit 5 clear) and
// its revision register exposed (0x70 bit 8).
static u32 ati_ixp4x0_rev(struct pci_dev *dev)
{
	int err = 0;
	u32 d = 0;
	u8 b = 0;

	err = pci_read_config_byte(dev, 0xac, &b);
	b &= ~(u8)BIT(5);
	err |= pci_write_config_byte(dev, 0xac, b);
	err |= pci_read_config_dword(dev, 0x70, &d);
	d |= BIT(8);
	err |= pci_write_config_dword(dev, 0x70, d);
	err |= pci_read_config_dword(dev, 0x8, &d);
	d &= 0xff;
	dev_printk(KERN_DEBUG, &dev->dev, "SB4X0 revision 0x%x\n", d);
	WARN_ONCE(err, "Error while reading SB4X0 revision\n");
	return d;
}

static void ati_force_enable_hpet(struct pci_dev *dev)
{
	u32 d, val = 0;
	u8 b;

	if (hpet_known())
		return;
	if (!hpet_force_user) {
		hpet_print_force_info(dev);
		return;
	}
	// Earlier revisions have no usable HPET.
	if (ati_ixp4x0_rev(dev) < 0x82)
		return;
	pci_write_config_dword(dev, ATI_HPET_BASE_REG, (u32)HPET_BASE);
	pci_read_config_dword(dev, ATI_HPET_BASE_REG, &val);

	// The HPET's interrupt, in the power-management registers.
	outb(ATI_PM_HPET, ATI_PM_INDEX);
	b = inb(ATI_PM_DATA);
	outb(ATI_PM_HPET, ATI_PM_INDEX);
	outb(b | 0x1, ATI_PM_DATA);
	outb(ATI_PM_HPET, ATI_PM_INDEX);
	if (!(inb(ATI_PM_DATA) & 0x1))
		return;

	d = 0;
	pci_read_config_dword(dev, ATI_HPET_DECODE_REG, &d);
	pci_write_config_dword(dev, ATI_HPET_DECODE_REG, d | ATI_HPET_DECODE);
	pci_read_config_dword(dev, ATI_HPET_DECODE_REG, &d);
	if (!(d & ATI_HPET_DECODE))
		return;

	force_hpet_address = val;
	force_hpet_resume_type = ATI_FORCE_HPET_RESUME;
	dev_printk(KERN_DEBUG, &dev->dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
	cached_dev = dev;
}

static void ati_force_hpet_resume(void)
{
	if (!cached_dev)
		return;
	pci_write_config_dword(cached_dev, ATI_HPET_BASE_REG, (u32)HPET_BASE);
	printk(KERN_DEBUG "Force enabled HPET at resume\n");
}

// ---- others ------------------------------------------------------------------------------------

// Intel E6xx: the HPET is always there, at the default window, with nothing to restore.
static void e6xx_force_enable_hpet(struct pci_dev *dev)
{
	if (hpet_known())
		return;
	force_hpet_address = HPET_BASE;
	force_hpet_resume_type = NONE_FORCE_HPET_RESUME;
	dev_printk(KERN_DEBUG, &dev->dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
}

// The SB700/SB800 HPET loses message-signalled interrupts.
static void force_disable_hpet_msi(struct pci_dev *)
{
	hpet_msi_disable = true;
}

void force_hpet_resume(void)
{
	switch (force_hpet_resume_type) {
	case ICH_FORCE_HPET_RESUME:
		ich_force_hpet_resume();
		break;
	case OLD_ICH_FORCE_HPET_RESUME:
		old_ich_force_hpet_resume();
		break;
	case VT8237_FORCE_HPET_RESUME:
		vt8237_force_hpet_resume();
		break;
	case NVIDIA_FORCE_HPET_RESUME:
		nvidia_force_hpet_resume();
		break;
	case ATI_FORCE_HPET_RESUME:
		ati_force_hpet_resume();
		break;
	default:
		break;
	}
}

// Intel E7520/7320/7525 up to revision 9: with the xTPR update disabled (device 8's register 0x4c
// bit 13 clear) interrupts moved between CPUs are lost, so none may move.
static void quirk_intel_irqbalance(struct pci_dev *dev)
{
	u8 config = 0;
	u16 word = 0;

	if (dev->revision > 0x9)
		return;
	// Device 8 answers only while the host bridge shows it.
	pci_bus_read_config_byte(dev->bus, PCI_DEVFN(0, 0), 0xf4, &config);
	pci_bus_write_config_byte(dev->bus, PCI_DEVFN(0, 0), 0xf4, config | 0x2);
	pci_bus_read_config_word(dev->bus, PCI_DEVFN(8, 0), 0x4c, &word);
	if (!(word & BIT(13))) {
		dev_info(&dev->dev,
			 "Intel E7520/7320/7525 detected; disabling irq balancing and affinity\n");
		noirqdebug_setup((char *)"");
		no_irq_affinity = 1;
	}
	if (!(config & 0x2))
		pci_bus_write_config_byte(dev->bus, PCI_DEVFN(0, 0), 0xf4, config);
}

// AMD family 16h: the firmware may leave sequential and redirect scrubbing on, which hangs the
// memory controller; both are switched off.
static void amd_disable_seq_and_redirect_scrub(struct pci_dev *dev)
{
	u32 val = 0;

	pci_read_config_dword(dev, 0x58, &val);
	if (val & 0x1f)
		pci_write_config_dword(dev, 0x58, val & ~0x1fu);
	pci_read_config_dword(dev, 0x5c, &val);
	if (val & BIT(0))
		pci_write_config_dword(dev, 0x5c, val & ~(u32)BIT(0));
}

#define ROW(v, d, hook) { (u16)(v), (u16)(d), PCI_ANY_ID, 0, hook }

static const struct pci_fixup platform_header[] = {
	ROW(0x8086, 0x2640, ich_force_enable_hpet),
	ROW(0x8086, 0x2641, ich_force_enable_hpet),
	ROW(0x8086, 0x2670, ich_force_enable_hpet),
	ROW(0x8086, 0x27b8, ich_force_enable_hpet),
	ROW(0x8086, 0x27b9, ich_force_enable_hpet),
	ROW(0x8086, 0x27bd, ich_force_enable_hpet),
	ROW(0x8086, 0x2811, ich_force_enable_hpet),
	ROW(0x8086, 0x2815, ich_force_enable_hpet),
	ROW(0x8086, 0x2916, ich_force_enable_hpet),
	ROW(0x8086, 0x3a16, ich_force_enable_hpet),
	ROW(0x8086, 0x24d0, old_ich_force_enable_hpet),
	ROW(0x8086, 0x24dc, old_ich_force_enable_hpet),
	ROW(0x8086, 0x2480, old_ich_force_enable_hpet_user),
	ROW(0x8086, 0x248c, old_ich_force_enable_hpet_user),
	ROW(0x8086, 0x24c0, old_ich_force_enable_hpet_user),
	ROW(0x8086, 0x24cc, old_ich_force_enable_hpet_user),
	ROW(0x8086, 0x25a1, old_ich_force_enable_hpet_user),
	ROW(0x1106, 0x3177, vt8237_force_enable_hpet),
	ROW(0x1106, 0x3227, vt8237_force_enable_hpet),
	ROW(0x1106, 0x8324, vt8237_force_enable_hpet),
	ROW(0x10de, 0x0050, nvidia_force_enable_hpet),
	ROW(0x10de, 0x0051, nvidia_force_enable_hpet),
	ROW(0x10de, 0x0260, nvidia_force_enable_hpet),
	ROW(0x10de, 0x0360, nvidia_force_enable_hpet),
	ROW(0x10de, 0x0361, nvidia_force_enable_hpet),
	ROW(0x10de, 0x0362, nvidia_force_enable_hpet),
	ROW(0x10de, 0x0363, nvidia_force_enable_hpet),
	ROW(0x10de, 0x0364, nvidia_force_enable_hpet),
	ROW(0x10de, 0x0365, nvidia_force_enable_hpet),
	ROW(0x10de, 0x0366, nvidia_force_enable_hpet),
	ROW(0x10de, 0x0367, nvidia_force_enable_hpet),
	ROW(0x1002, 0x4372, ati_force_enable_hpet),
	ROW(0x8086, 0x8183, e6xx_force_enable_hpet),
	ROW(0x1002, 0x4385, force_disable_hpet_msi),
};

static const struct pci_fixup platform_final[] = {
	ROW(0x8086, 0x3590, quirk_intel_irqbalance),
	ROW(0x8086, 0x3592, quirk_intel_irqbalance),
	ROW(0x8086, 0x359e, quirk_intel_irqbalance),
	ROW(0x1022, 0x1533, amd_disable_seq_and_redirect_scrub),
	{ 0x1106, (u16)PCI_ANY_ID, PCI_CLASS_BRIDGE_PCI, 8, via_no_dac },
};

const struct pci_fixup_table x86_platform_fixups[8] = {
	{ NULL, 0 },                     // early
	PCI_FIXUP_TABLE(platform_header), // header
	PCI_FIXUP_TABLE(platform_final),  // final
	{ NULL, 0 },                     // enable
	{ NULL, 0 },                     // resume
	{ NULL, 0 },                     // suspend
	{ NULL, 0 },                     // resume_early
	{ NULL, 0 },                     // suspend_late
};
