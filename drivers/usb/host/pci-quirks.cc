// Firmware may drive USB controllers itself through system-management interrupts, and keeps
// doing so until the OS asks for them: every host controller is taken over in the final fixup
// pass, its firmware interrupts forced off and the controller halted, so that neither side
// disturbs the other once a driver (or none) owns it. The AMD helpers serve the controller
// drivers, which are modules: one probe result shared by all of them, counted.
#include <norvo/kernel.h>
#include <norvo/pci.h>
#include <norvo/delay.h>
#include <norvo/jiffies.h>
#include <norvo/dmi.h>
#include <norvo/spinlock.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <asm/io.h>
#include "pci-quirks.h"

// The south bridges' index and data windows want the I/O delay after every access.
static inline void outl_p(u32 v, u16 port)
{
	outl(v, port);
	native_io_delay();
}
static inline u32 inl_p(u16 port)
{
	u32 v = inl(port);
	native_io_delay();
	return v;
}

// UHCI registers (I/O space) and its legacy-support word in configuration space.
#define UHCI_USBLEGSUP 0xc0
#define UHCI_USBLEGSUP_RWC 0x8f00 // the status bits, cleared by writing them
#define UHCI_USBLEGSUP_RO 0x5040
#define UHCI_USBCMD 0
#define UHCI_USBINTR 4
#define UHCI_USBCMD_RUN 0x0001
#define UHCI_USBCMD_HCRESET 0x0002
#define UHCI_USBCMD_EGSM 0x0008
#define UHCI_USBCMD_CONFIGURE 0x0040
#define UHCI_USBINTR_RESUME 0x0002

#define OHCI_CONTROL 0x04
#define OHCI_CMDSTATUS 0x08
#define OHCI_INTRSTATUS 0x0c
#define OHCI_INTRENABLE 0x10
#define OHCI_INTRDISABLE 0x14
#define OHCI_FMINTERVAL 0x34
#define OHCI_HCFS (3u << 6)
#define OHCI_HCR (1u << 0)
#define OHCI_OCR (1u << 3)
#define OHCI_CTRL_RWC (1u << 9)
#define OHCI_CTRL_IR (1u << 8)
#define OHCI_INTR_OC (1u << 30)

#define EHCI_HCC_PARAMS 0x08
#define EHCI_USBCMD 0
#define EHCI_USBCMD_RUN (1u << 0)
#define EHCI_USBSTS 4
#define EHCI_USBSTS_HALTED (1u << 12)
#define EHCI_USBINTR 8
#define EHCI_CONFIGFLAG 0x40
#define EHCI_USBLEGSUP 0
#define EHCI_USBLEGSUP_BIOS (1u << 16)
#define EHCI_USBLEGSUP_OS (1u << 24)
#define EHCI_USBLEGCTLSTS 4

#define XHCI_HCC_PARAMS_OFFSET 0x10
#define XHCI_HCC_EXT_CAPS(p) (((p) >> 16) & 0xffff)
#define XHCI_EXT_CAPS_ID(p) ((p) & 0xff)
#define XHCI_EXT_CAPS_NEXT(p) (((p) >> 8) & 0xff)
#define XHCI_EXT_CAPS_LEGACY 1
#define XHCI_HC_BIOS_OWNED (1u << 16)
#define XHCI_HC_OS_OWNED (1u << 24)
#define XHCI_LEGACY_CONTROL_OFFSET 0x04
#define XHCI_LEGACY_DISABLE_SMI ((0x7u << 1) + (0xffu << 5) + (0x7u << 17))
#define XHCI_LEGACY_SMI_EVENTS (0x7u << 29)
#define XHCI_USBCMD 0
#define XHCI_USBSTS 4
#define XHCI_STS_CNR (1u << 11)
#define XHCI_STS_HALT (1u << 0)
#define XHCI_CMD_RUN (1u << 0)
#define XHCI_IRQS ((1u << 2) | (1u << 3) | (1u << 10))
#define XHCI_MAX_HALT_USEC (16 * 1000)

#define USB_INTEL_XUSB2PR 0xd0
#define USB_INTEL_USB2PRM 0xd4
#define USB_INTEL_USB3_PSSEN 0xd8
#define USB_INTEL_USB3PRM 0xdc

// ---- AMD chipsets -------------------------------------------------------------------------

enum amd_chipset_gen {
	NOT_AMD_CHIPSET = 0,
	AMD_CHIPSET_SB600,
	AMD_CHIPSET_SB700,
	AMD_CHIPSET_SB800,
	AMD_CHIPSET_HUDSON2,
	AMD_CHIPSET_BOLTON,
	AMD_CHIPSET_YANGTZE,
	AMD_CHIPSET_UNKNOWN,
};

struct amd_chipset_type {
	enum amd_chipset_gen gen;
	u8 rev;
};

struct amd_chipset_info {
	struct pci_dev *nb_dev;
	struct pci_dev *smbus_dev;
	int nb_type;
	struct amd_chipset_type sb_type;
	int isoc_reqs;
	int probe_count;
	int probe_result;
};

static struct amd_chipset_info amd_chipset;
static DEFINE_SPINLOCK(amd_lock);

static bool amd_chipset_sb_type_init(struct amd_chipset_info *pinfo)
{
	u8 rev;

	pinfo->sb_type.gen = AMD_CHIPSET_UNKNOWN;
	pinfo->smbus_dev = pci_get_device(0x1002, 0x4385, NULL);
	if (pinfo->smbus_dev) {
		rev = pinfo->smbus_dev->revision;
		if (rev >= 0x10 && rev <= 0x1f)
			pinfo->sb_type.gen = AMD_CHIPSET_SB600;
		else if (rev >= 0x30 && rev <= 0x3f)
			pinfo->sb_type.gen = AMD_CHIPSET_SB700;
		else if (rev >= 0x40 && rev <= 0x4f)
			pinfo->sb_type.gen = AMD_CHIPSET_SB800;
	} else {
		pinfo->smbus_dev = pci_get_device(0x1022, 0x780b, NULL);
		if (!pinfo->smbus_dev) {
			pinfo->sb_type.gen = NOT_AMD_CHIPSET;
			return false;
		}
		rev = pinfo->smbus_dev->revision;
		if (rev >= 0x11 && rev <= 0x14)
			pinfo->sb_type.gen = AMD_CHIPSET_HUDSON2;
		else if (rev >= 0x15 && rev <= 0x18)
			pinfo->sb_type.gen = AMD_CHIPSET_BOLTON;
		else if (rev >= 0x39 && rev <= 0x3a)
			pinfo->sb_type.gen = AMD_CHIPSET_YANGTZE;
	}
	pinfo->sb_type.rev = rev;
	return true;
}

int usb_amd_find_chipset_info(void)
{
	unsigned long flags;
	struct amd_chipset_info info;
	int ret;

	spin_lock_irqsave(&amd_lock, flags);
	if (amd_chipset.probe_count > 0) {
		amd_chipset.probe_count++;
		spin_unlock_irqrestore(&amd_lock, flags);
		return amd_chipset.probe_result;
	}
	memset(&info, 0, sizeof(info));
	spin_unlock_irqrestore(&amd_lock, flags);

	if (!amd_chipset_sb_type_init(&info)) {
		ret = 0;
		goto commit;
	}
	// Only the south bridges whose USB PLL can stop under isochronous load need the work-around.
	if (info.sb_type.gen == AMD_CHIPSET_UNKNOWN || info.sb_type.gen == AMD_CHIPSET_SB600 ||
	    info.sb_type.gen == AMD_CHIPSET_YANGTZE ||
	    (info.sb_type.gen == AMD_CHIPSET_SB700 && info.sb_type.rev > 0x3b)) {
		if (info.smbus_dev) {
			pci_dev_put(info.smbus_dev);
			info.smbus_dev = NULL;
		}
		ret = 0;
		goto commit;
	}
	info.nb_type = 1;
	info.nb_dev = pci_get_device(0x1022, 0x9601, NULL);
	if (!info.nb_dev) {
		info.nb_type = 2;
		info.nb_dev = pci_get_device(0x1022, 0x1510, NULL);
		if (!info.nb_dev) {
			info.nb_type = 3;
			info.nb_dev = pci_get_device(0x1022, 0x9600, NULL);
		}
	}
	ret = info.probe_result = 1;
	printk(KERN_DEBUG "QUIRK: Enable AMD PLL fix\n");

commit:
	spin_lock_irqsave(&amd_lock, flags);
	if (amd_chipset.probe_count > 0) {
		// Another user probed meanwhile and committed first: take its answer.
		amd_chipset.probe_count++;
		ret = amd_chipset.probe_result;
		spin_unlock_irqrestore(&amd_lock, flags);
		if (info.nb_dev)
			pci_dev_put(info.nb_dev);
		if (info.smbus_dev)
			pci_dev_put(info.smbus_dev);
	} else {
		info.probe_count++;
		amd_chipset = info;
		spin_unlock_irqrestore(&amd_lock, flags);
	}
	return ret;
}

bool usb_hcd_amd_remote_wakeup_quirk(struct pci_dev *pdev)
{
	usb_amd_find_chipset_info();
	if (amd_chipset.sb_type.gen == AMD_CHIPSET_YANGTZE) {
		dev_dbg(&pdev->dev, "QUIRK: Enable AMD remote wakeup fix\n");
		return true;
	}
	return false;
}

bool usb_amd_hang_symptom_quirk(void)
{
	u8 rev;

	usb_amd_find_chipset_info();
	rev = amd_chipset.sb_type.rev;
	return amd_chipset.sb_type.gen == AMD_CHIPSET_SB600 ||
	       (amd_chipset.sb_type.gen == AMD_CHIPSET_SB700 && (rev == 0x3a || rev == 0x3b));
}

bool usb_amd_prefetch_quirk(void)
{
	usb_amd_find_chipset_info();
	return amd_chipset.sb_type.gen == AMD_CHIPSET_SB800;
}

// Stopping the PLL saves power but lets isochronous transfers underrun on these chipsets: it is
// kept running while any user asks for that, and only the first and last request reach the
// hardware.
static void usb_amd_quirk_pll(int disable)
{
	u32 addr, addr_low, addr_high, val;
	u32 bit = disable ? 0 : 1;
	unsigned long flags;

	spin_lock_irqsave(&amd_lock, flags);
	if (disable) {
		amd_chipset.isoc_reqs++;
		if (amd_chipset.isoc_reqs > 1) {
			spin_unlock_irqrestore(&amd_lock, flags);
			return;
		}
	} else {
		amd_chipset.isoc_reqs--;
		if (amd_chipset.isoc_reqs > 0) {
			spin_unlock_irqrestore(&amd_lock, flags);
			return;
		}
	}

	if (amd_chipset.sb_type.gen == AMD_CHIPSET_SB800 ||
	    amd_chipset.sb_type.gen == AMD_CHIPSET_HUDSON2 ||
	    amd_chipset.sb_type.gen == AMD_CHIPSET_BOLTON) {
		outb_p(0xe0, 0xcd6);
		addr_low = inb_p(0xcd7);
		outb_p(0xe1, 0xcd6);
		addr_high = inb_p(0xcd7);
		addr = addr_high << 8 | addr_low;
		outl_p(0x30, addr);
		outl_p(0x40, addr + 4);
		outl_p(0x34, addr);
		val = inl_p(addr + 4);
	} else if (amd_chipset.sb_type.gen == AMD_CHIPSET_SB700 &&
		   amd_chipset.sb_type.rev <= 0x3b) {
		pci_read_config_dword(amd_chipset.smbus_dev, 0xf0, &addr);
		outl(0x30, addr);
		outl(0x40, addr + 4);
		outl(0x34, addr);
		val = inl(addr + 4);
	} else {
		spin_unlock_irqrestore(&amd_lock, flags);
		return;
	}

	if (disable) {
		val &= ~0x08u;
		val |= (1u << 4) | (1u << 9);
	} else {
		val |= 0x08u;
		val &= ~((1u << 4) | (1u << 9));
	}
	outl_p(val, addr + 4);

	if (amd_chipset.nb_dev) {
		struct pci_dev *nb = amd_chipset.nb_dev;

		if (amd_chipset.nb_type == 1 || amd_chipset.nb_type == 3) {
			pci_write_config_dword(nb, 0xe0, 0x10040);
			pci_read_config_dword(nb, 0xe4, &val);
			val &= ~(0x1u | 0x8u | 0x10u | 0x200u | 0x1000u);
			val |= bit | (bit << 3) | (bit << 12);
			val |= ((!bit) << 4) | ((!bit) << 9);
			pci_write_config_dword(nb, 0xe4, val);

			pci_write_config_dword(nb, 0xe0, 0x10002);
			pci_read_config_dword(nb, 0xe4, &val);
			if (disable)
				val &= ~(1u << 8);
			else
				val |= 1u << 8;
			pci_write_config_dword(nb, 0xe4, val);
		} else if (amd_chipset.nb_type == 2) {
			static const u32 indexes[] = { 0x01100012u, 0x01100013u };

			for (u32 index : indexes) {
				pci_write_config_dword(nb, 0xe0, index);
				pci_read_config_dword(nb, 0xe4, &val);
				if (disable)
					val &= ~0x1f80u;
				else
					val |= 0x1f80u;
				pci_write_config_dword(nb, 0xe4, val);
			}
		}
	}
	spin_unlock_irqrestore(&amd_lock, flags);
}

void usb_amd_quirk_pll_disable(void)
{
	usb_amd_quirk_pll(1);
}

void usb_amd_quirk_pll_enable(void)
{
	usb_amd_quirk_pll(0);
}

void usb_amd_dev_put(void)
{
	struct pci_dev *nb, *smbus;
	unsigned long flags;

	spin_lock_irqsave(&amd_lock, flags);
	amd_chipset.probe_count--;
	if (amd_chipset.probe_count > 0) {
		spin_unlock_irqrestore(&amd_lock, flags);
		return;
	}
	// The references go after the lock: dropping one may end up in the device core.
	nb = amd_chipset.nb_dev;
	smbus = amd_chipset.smbus_dev;
	memset(&amd_chipset, 0, sizeof(amd_chipset));
	spin_unlock_irqrestore(&amd_lock, flags);

	if (nb)
		pci_dev_put(nb);
	if (smbus)
		pci_dev_put(smbus);
}

void sb800_prefetch(struct device *dev, int on)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	u16 misc;

	if (pci_read_config_word(pdev, 0x50, &misc))
		return;
	if (on)
		pci_write_config_word(pdev, 0x50, misc | 0x0300);
	else
		pci_write_config_word(pdev, 0x50, misc & 0xfcff);
}

// ---- UHCI ---------------------------------------------------------------------------------

void uhci_reset_hc(struct pci_dev *pdev, unsigned long base)
{
	// Legacy routing and SMI off; the status bits are written back to clear them.
	pci_write_config_word(pdev, UHCI_USBLEGSUP, UHCI_USBLEGSUP_RWC);

	outw(UHCI_USBCMD_HCRESET, base + UHCI_USBCMD);
	mb();
	udelay(5);
	if (inw(base + UHCI_USBCMD) & UHCI_USBCMD_HCRESET)
		dev_warn(&pdev->dev, "HCRESET not completed yet!\n");

	// A reset leaves the interrupt enables as they were on some chips.
	outw(0, base + UHCI_USBINTR);
	outw(0, base + UHCI_USBCMD);
}

int uhci_check_and_reset_hc(struct pci_dev *pdev, unsigned long base)
{
	u16 legsup;
	unsigned int cmd, intr;

	// A controller left configured and suspended, with no firmware routing, can be kept as it
	// is: resetting it would lose the devices' state for nothing.
	pci_read_config_word(pdev, UHCI_USBLEGSUP, &legsup);
	if (legsup & ~(UHCI_USBLEGSUP_RO | UHCI_USBLEGSUP_RWC)) {
		dev_dbg(&pdev->dev, "%s: legsup = 0x%04x\n", "uhci_check_and_reset_hc", legsup);
		goto reset_needed;
	}
	cmd = inw(base + UHCI_USBCMD);
	if ((cmd & UHCI_USBCMD_RUN) || !(cmd & UHCI_USBCMD_CONFIGURE) ||
	    !(cmd & UHCI_USBCMD_EGSM)) {
		dev_dbg(&pdev->dev, "%s: cmd = 0x%04x\n", "uhci_check_and_reset_hc", cmd);
		goto reset_needed;
	}
	intr = inw(base + UHCI_USBINTR);
	if (intr & ~UHCI_USBINTR_RESUME) {
		dev_dbg(&pdev->dev, "%s: intr = 0x%04x\n", "uhci_check_and_reset_hc", intr);
		goto reset_needed;
	}
	return 0;

reset_needed:
	dev_dbg(&pdev->dev, "Performing full reset\n");
	uhci_reset_hc(pdev, base);
	return 1;
}

static inline int io_type_enabled(struct pci_dev *pdev, unsigned int mask)
{
	u16 cmd = 0;

	return !pci_read_config_word(pdev, PCI_COMMAND, &cmd) && (cmd & mask);
}

#define pio_enabled(dev) io_type_enabled(dev, PCI_COMMAND_IO)
#define mmio_enabled(dev) io_type_enabled(dev, PCI_COMMAND_MEMORY)

static void quirk_usb_handoff_uhci(struct pci_dev *pdev)
{
	unsigned long base = 0;

	if (!pio_enabled(pdev))
		return;
	for (int i = 0; i < PCI_ROM_RESOURCE; i++) {
		if (pci_resource_flags(pdev, i) & RES_FLAG_IO) {
			base = (unsigned long)pci_resource_start(pdev, i);
			break;
		}
	}
	if (base)
		uhci_check_and_reset_hc(pdev, base);
}

static int mmio_resource_enabled(struct pci_dev *pdev, int idx)
{
	return pci_resource_start(pdev, idx) && mmio_enabled(pdev);
}

static void __iomem *map_bar0(struct pci_dev *pdev, unsigned long *len)
{
	*len = (unsigned long)pci_resource_len(pdev, 0);
	if (!*len)
		return NULL;
	return ioremap_nocache(pci_resource_start(pdev, 0), *len);
}

// ---- OHCI ---------------------------------------------------------------------------------

void quirk_usb_handoff_ohci_regs(struct pci_dev *pdev, u8 __iomem *base)
{
	u32 control, fminterval = 0;
	bool no_fminterval = pdev->vendor == 0x10b9 && pdev->device == 0x5237;
	int cnt;

	control = readl(base + OHCI_CONTROL);
	if (control & OHCI_CTRL_IR) {
		// The firmware owns it: ask through an ownership change and give it half a second,
		// by the clock (a 10 ms sleep lasts whole ticks, longer than asked).
		unsigned long deadline = jiffies + msecs_to_jiffies(500);
		bool released;

		writel(OHCI_INTR_OC, base + OHCI_INTRENABLE);
		writel(OHCI_OCR, base + OHCI_CMDSTATUS);
		while (!(released = !(readl(base + OHCI_CONTROL) & OHCI_CTRL_IR)) &&
		       time_before(jiffies, deadline))
			msleep(10);
		if (!released)
			dev_warn(&pdev->dev, "OHCI: BIOS handoff failed (BIOS bug?) %08x\n",
				 readl(base + OHCI_CONTROL));
	}

	writel(0xffffffff, base + OHCI_INTRDISABLE);

	// Not in reset: put the bus into reset, keeping only the remote-wakeup wiring, and let it
	// settle.
	if (control & OHCI_HCFS) {
		writel(control & OHCI_CTRL_RWC, base + OHCI_CONTROL);
		readl(base + OHCI_CONTROL);
		msleep(50);
	}

	// The reset clears the frame interval, which the firmware may have tuned; ALi's M5237 hangs
	// on any access to it.
	if (!no_fminterval)
		fminterval = readl(base + OHCI_FMINTERVAL);
	writel(OHCI_HCR, base + OHCI_CMDSTATUS);
	for (cnt = 30; cnt > 0; cnt--) {
		if ((readl(base + OHCI_CMDSTATUS) & OHCI_HCR) == 0)
			break;
		udelay(1);
	}
	if (!no_fminterval)
		writel(fminterval, base + OHCI_FMINTERVAL);
}

static void quirk_usb_handoff_ohci(struct pci_dev *pdev)
{
	void __iomem *base;
	unsigned long len;

	if (!mmio_resource_enabled(pdev, 0))
		return;
	base = map_bar0(pdev, &len);
	if (!base)
		return;
	quirk_usb_handoff_ohci_regs(pdev, (u8 __iomem *)base);
	iounmap(base);
}

// ---- EHCI ---------------------------------------------------------------------------------

// Machines whose firmware hangs when asked for these ICH controllers.
static const struct dmi_system_id ehci_dmi_nohandoff_table[] = {
	{
		// Pegatron Lucid tablet
		.matches = { DMI_MATCH(DMI_BOARD_NAME, "EXOPG06411"),
			     DMI_MATCH(DMI_BIOS_VERSION, "Lucid-CE-133") },
	},
	{
		// Pegatron Lucid tablet
		.matches = { DMI_MATCH(DMI_BOARD_NAME, "M11JB"),
			     DMI_MATCH(DMI_BIOS_VERSION, "Lucid-") },
	},
	{
		// Pegatron Lucid tablet
		.matches = { DMI_MATCH(DMI_BOARD_NAME, "Ordissimo"),
			     DMI_MATCH(DMI_BIOS_VERSION, "Lucid-") },
	},
	{
		// HASEE E200
		.matches = { DMI_MATCH(DMI_BOARD_VENDOR, "HASEE"), DMI_MATCH(DMI_BOARD_NAME, "E210"),
			     DMI_MATCH(DMI_BIOS_VERSION, "6.00") },
	},
	{}
};

static void ehci_bios_handoff(struct pci_dev *pdev, u8 __iomem *op_reg_base, u32 cap,
			      u8 offset)
{
	int try_handoff = 1, tried_handoff = 0;

	if (pdev->vendor == 0x8086 && (pdev->device == 0x283a || pdev->device == 0x27cc) &&
	    dmi_check_system(ehci_dmi_nohandoff_table))
		try_handoff = 0;

	if (try_handoff && (cap & EHCI_USBLEGSUP_BIOS)) {
		dev_dbg(&pdev->dev, "EHCI: BIOS handoff\n");
		// The OS-owned semaphore is the top byte of the capability.
		pci_write_config_byte(pdev, offset + 3, 1);
	}

	if (try_handoff) {
		// A second by the clock, polled every 10 ms.
		unsigned long deadline = jiffies + msecs_to_jiffies(1000);

		while ((cap & EHCI_USBLEGSUP_BIOS) && time_before(jiffies, deadline)) {
			tried_handoff = 1;
			msleep(10);
			pci_read_config_dword(pdev, offset, &cap);
		}
	}

	if (cap & EHCI_USBLEGSUP_BIOS) {
		// The firmware would not let go: take the controller by force.
		if (try_handoff)
			dev_warn(&pdev->dev, "EHCI: BIOS handoff failed (BIOS bug?) %08x\n", cap);
		pci_write_config_byte(pdev, offset + 2, 0);
	}

	// Whoever owns it, no more SMIs.
	pci_write_config_dword(pdev, offset + EHCI_USBLEGCTLSTS, 0);

	// Ports go back to the companion controllers until a driver takes them.
	if (tried_handoff)
		writel(0, op_reg_base + EHCI_CONFIGFLAG);
}

void quirk_usb_disable_ehci_regs(struct pci_dev *pdev, u8 __iomem *base)
{
	u8 __iomem *op_reg_base;
	u32 hcc_params, cap, val;
	u8 offset, cap_length;
	int count = 64; // at most 63 entries: a list that loops is the controller's fault

	cap_length = readb(base);
	op_reg_base = base + cap_length;

	// The extended capabilities live in configuration space, not in the BAR.
	hcc_params = readl(base + EHCI_HCC_PARAMS);
	offset = (hcc_params >> 8) & 0xff;
	while (offset && --count) {
		pci_read_config_dword(pdev, offset, &cap);
		switch (cap & 0xff) {
		case 1:
			ehci_bios_handoff(pdev, op_reg_base, cap, offset);
			break;
		case 0:
			// An ID of 0 ends the list: the walk would loop on garbage otherwise.
			cap = 0;
			[[fallthrough]];
		default:
			dev_warn(&pdev->dev, "EHCI: unrecognized capability %02x\n", cap & 0xff);
		}
		offset = (cap >> 8) & 0xff;
	}
	if (!count)
		dev_dbg(&pdev->dev, "EHCI: capability loop?\n");

	// Halt it, so that it does no DMA into memory the kernel now owns.
	val = readl(op_reg_base + EHCI_USBSTS);
	if ((val & EHCI_USBSTS_HALTED) == 0) {
		val = readl(op_reg_base + EHCI_USBCMD);
		val &= ~EHCI_USBCMD_RUN;
		writel(val, op_reg_base + EHCI_USBCMD);

		int wait_time = 2000;
		do {
			writel(0x3f, op_reg_base + EHCI_USBSTS);
			udelay(100);
			wait_time -= 100;
			val = readl(op_reg_base + EHCI_USBSTS);
			if (val == ~0u || (val & EHCI_USBSTS_HALTED))
				break;
		} while (wait_time > 0);
	}
	writel(0, op_reg_base + EHCI_USBINTR);
	writel(0x3f, op_reg_base + EHCI_USBSTS);
}

static void quirk_usb_disable_ehci(struct pci_dev *pdev)
{
	void __iomem *base;
	unsigned long len;

	if (!mmio_resource_enabled(pdev, 0))
		return;
	base = map_bar0(pdev, &len);
	if (!base)
		return;
	quirk_usb_disable_ehci_regs(pdev, (u8 __iomem *)base);
	iounmap(base);
}

// ---- xHCI ---------------------------------------------------------------------------------

// Polls a register until (value & mask) == done, in steps of delay_usec for at most wait_usec.
static int handshake(void __iomem *ptr, u32 mask, u32 done, int wait_usec, int delay_usec)
{
	u32 result;

	do {
		result = readl(ptr);
		if ((result & mask) == done)
			return 0;
		udelay(delay_usec);
		wait_usec -= delay_usec;
	} while (wait_usec > 0);
	return -ETIMEDOUT;
}

static bool usb_is_intel_switchable_ehci(void)
{
	struct pci_dev *d = NULL;

	while ((d = pci_get_class(PCI_CLASS_SERIAL_USB_EHCI, d)) != NULL) {
		if (d->vendor == 0x8086) {
			pci_dev_put(d);
			return true;
		}
	}
	return false;
}

void usb_enable_intel_xhci_ports(struct pci_dev *xhci_pdev)
{
	u32 ports_available;

	// Sony's VAIO firmware cannot take the ports back at suspend.
	if (xhci_pdev->subsystem_vendor == 0x104d && xhci_pdev->subsystem_device == 0x90a8)
		return;
	// Without an Intel EHCI controller there is nothing to switch the ports away from.
	if (!usb_is_intel_switchable_ehci())
		return;

	pci_read_config_dword(xhci_pdev, USB_INTEL_USB3PRM, &ports_available);
	dev_dbg(&xhci_pdev->dev, "Configurable ports to enable SuperSpeed: 0x%x\n",
		ports_available);
	pci_write_config_dword(xhci_pdev, USB_INTEL_USB3_PSSEN, ports_available);
	pci_read_config_dword(xhci_pdev, USB_INTEL_USB3_PSSEN, &ports_available);
	dev_dbg(&xhci_pdev->dev, "USB 3.0 ports that are now enabled under xHCI: 0x%x\n",
		ports_available);

	pci_read_config_dword(xhci_pdev, USB_INTEL_USB2PRM, &ports_available);
	dev_dbg(&xhci_pdev->dev, "Configurable USB 2.0 ports to hand over to xCHI: 0x%x\n",
		ports_available);
	pci_write_config_dword(xhci_pdev, USB_INTEL_XUSB2PR, ports_available);
	pci_read_config_dword(xhci_pdev, USB_INTEL_XUSB2PR, &ports_available);
	dev_dbg(&xhci_pdev->dev, "USB 2.0 ports that are now switched over to xHCI: 0x%x\n",
		ports_available);
}

void usb_disable_xhci_ports(struct pci_dev *xhci_pdev)
{
	pci_write_config_dword(xhci_pdev, USB_INTEL_USB3_PSSEN, 0x0);
	pci_write_config_dword(xhci_pdev, USB_INTEL_XUSB2PR, 0x0);
}

void quirk_usb_handoff_xhci_regs(struct pci_dev *pdev, u8 __iomem *base, unsigned long len)
{
	u8 __iomem *op_reg_base;
	u32 val;
	int timeout;
	u32 ext_cap_offset;

	// A capability list the BAR cannot hold is a controller that is not answering (all ones
	// or garbage): nothing of it can be trusted.
	ext_cap_offset = XHCI_HCC_EXT_CAPS(readl(base + XHCI_HCC_PARAMS_OFFSET)) << 2;
	val = 0;
	while (ext_cap_offset) {
		if ((unsigned long)ext_cap_offset + sizeof(val) > len) {
			dev_warn(&pdev->dev, "xHCI controller failing to respond");
			return;
		}
		val = readl(base + ext_cap_offset);
		if (XHCI_EXT_CAPS_ID(val) == XHCI_EXT_CAPS_LEGACY)
			break;
		u32 next = XHCI_EXT_CAPS_NEXT(val) << 2;
		ext_cap_offset = next ? ext_cap_offset + next : 0;
	}

	if (ext_cap_offset && (val & XHCI_HC_BIOS_OWNED)) {
		writel(val | XHCI_HC_OS_OWNED, base + ext_cap_offset);
		timeout = handshake(base + ext_cap_offset, XHCI_HC_BIOS_OWNED, 0, 5000, 10);
		if (timeout) {
			dev_warn(&pdev->dev, "xHCI BIOS handoff failed (BIOS bug ?) %08x\n", val);
			writel(val & ~XHCI_HC_BIOS_OWNED, base + ext_cap_offset);
		}
	}
	if (ext_cap_offset) {
		// Every SMI enable off, the three event bits acknowledged.
		val = readl(base + ext_cap_offset + XHCI_LEGACY_CONTROL_OFFSET);
		val &= XHCI_LEGACY_DISABLE_SMI;
		val |= XHCI_LEGACY_SMI_EVENTS;
		writel(val, base + ext_cap_offset + XHCI_LEGACY_CONTROL_OFFSET);
	}

	if (pdev->vendor == 0x8086)
		usb_enable_intel_xhci_ports(pdev);

	op_reg_base = base + (readl(base) & 0xff);

	timeout = handshake(op_reg_base + XHCI_USBSTS, XHCI_STS_CNR, 0, 5000, 10);
	if (timeout) {
		val = readl(op_reg_base + XHCI_USBSTS);
		dev_warn(&pdev->dev, "xHCI HW not ready after 5 sec (HC bug?) status = 0x%x\n", val);
	}

	val = readl(op_reg_base + XHCI_USBCMD);
	val &= ~(XHCI_CMD_RUN | XHCI_IRQS);
	writel(val, op_reg_base + XHCI_USBCMD);

	timeout = handshake(op_reg_base + XHCI_USBSTS, XHCI_STS_HALT, 1, XHCI_MAX_HALT_USEC, 125);
	if (timeout) {
		val = readl(op_reg_base + XHCI_USBSTS);
		dev_warn(&pdev->dev, "xHCI HW did not halt within %d usec status = 0x%x\n",
			 XHCI_MAX_HALT_USEC, val);
	}
}

static void quirk_usb_handoff_xhci(struct pci_dev *pdev)
{
	void __iomem *base;
	unsigned long len;

	if (!mmio_resource_enabled(pdev, 0))
		return;
	base = map_bar0(pdev, &len);
	if (!base)
		return;
	quirk_usb_handoff_xhci_regs(pdev, (u8 __iomem *)base, len);
	iounmap(base);
}

// ---- the fixup row --------------------------------------------------------------------------

void quirk_usb_early_handoff(struct pci_dev *pdev)
{
	// Vendor 0x184e's controllers sit inside a system-on-chip whose firmware never drives
	// them: there is nothing to take over.
	if (pdev->vendor == 0x184e)
		return;
	if (pdev->class_ != PCI_CLASS_SERIAL_USB_UHCI && pdev->class_ != PCI_CLASS_SERIAL_USB_OHCI &&
	    pdev->class_ != PCI_CLASS_SERIAL_USB_EHCI && pdev->class_ != PCI_CLASS_SERIAL_USB_XHCI)
		return;

	if (pci_enable_device(pdev) < 0) {
		dev_warn(&pdev->dev, "Can't enable PCI device, BIOS handoff failed.\n");
		return;
	}
	if (pdev->class_ == PCI_CLASS_SERIAL_USB_UHCI)
		quirk_usb_handoff_uhci(pdev);
	else if (pdev->class_ == PCI_CLASS_SERIAL_USB_OHCI)
		quirk_usb_handoff_ohci(pdev);
	else if (pdev->class_ == PCI_CLASS_SERIAL_USB_EHCI)
		quirk_usb_disable_ehci(pdev);
	else
		quirk_usb_handoff_xhci(pdev);
	pci_disable_device(pdev);
}
