// Device-specific reset methods and ACS answers: rows the core consults by vendor and device
// when the standard mechanisms are missing or wrong for a function.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/pci.h>
#include <norvo/delay.h>
#include <norvo/jiffies.h>
#include <norvo/acpi.h>
#include <asm/io.h>
#include "pci.h"

#define PCI_VENDOR_ID_INTEL 0x8086
#define PCI_VENDOR_ID_CHELSIO 0x1425
#define PCI_VENDOR_ID_ATI 0x1002
#define PCI_VENDOR_ID_AMD 0x1022
#define PCI_VENDOR_ID_SOLARFLARE 0x1924
#define PCI_VENDOR_ID_NETXEN 0x19a2 // NetXen / QLogic
#define PCI_VENDOR_ID_EMULEX 0x10df
// Matches any vendor or device in the tables below. It cannot clash with a real ID, since 0xffff
// is what a read from an absent function returns.
#define ANY 0xffff

// ---- reset methods ------------------------------------------------------------------------------

static int reset_intel_82599_sfp_virtfn(struct pci_dev *dev, int probe)
{
	// Its FLR bit works though the capability register does not say so.
	if (probe)
		return 0;
	// Outstanding transactions are given a chance to finish first, but a device that never drains
	// is reset all the same, as a stuck device may be the very reason for the reset.
	if (!pci_wait_for_pending_transaction(dev))
		dev_err(&dev->dev, "transaction is not cleared; proceeding with reset anyway\n");
	pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, 0, PCI_EXP_DEVCTL_BCR_FLR);
	// PCI Express gives a function 100 ms to finish a function-level reset, and it must not be
	// accessed before then.
	msleep(100);
	return 0;
}

#define SOUTH_CHICKEN2 0xc2004
#define PCH_PP_STATUS 0xc7200
#define PCH_PP_CONTROL 0xc7204
#define MSG_CTL 0x45010
#define NSDE_PWR_STATE 0xd0100
#define IGD_OPERATION_TIMEOUT 10000 // ms

// Resets the graphics function through its own registers in BAR 0: panel power goes off, the
// status register is polled until the panel is down, and only then is the reset written. It
// sleeps, so it needs process context.
static int reset_ivb_igd(struct pci_dev *dev, int probe)
{
	void __iomem *mmio_base;
	unsigned long timeout;
	u32 val;

	if (probe)
		return 0;
	mmio_base = pci_ioremap_bar(dev, 0);
	if (!mmio_base)
		return -ENOMEM;
	writel(0x00000002, (u8 __iomem *)mmio_base + MSG_CTL);
	// Panel power off first: the display engine cannot be reset with the panel lit.
	writel(0x00000005, (u8 __iomem *)mmio_base + SOUTH_CHICKEN2);
	// Clears bit 0 alone and keeps the other control bits as they were read.
	val = readl((u8 __iomem *)mmio_base + PCH_PP_CONTROL) & 0xfffffffe;
	writel(val, (u8 __iomem *)mmio_base + PCH_PP_CONTROL);
	// An absolute deadline in jiffies, compared with time_before so that a wrap of the counter
	// does no harm. The do loop reads the status at least once, then about every 10 ms.
	timeout = jiffies + msecs_to_jiffies(IGD_OPERATION_TIMEOUT);
	do {
		val = readl((u8 __iomem *)mmio_base + PCH_PP_STATUS);
		// Bits 31, 29 and 28 must all be clear before the panel counts as off.
		if ((val & 0xb0000000) == 0)
			goto reset_complete;
		msleep(10);
	} while (time_before(jiffies, timeout));
	// A timeout is not treated as failure: control falls through to the label, the reset is still
	// written and the caller gets 0.
	dev_warn(&dev->dev, "timeout during reset\n");

reset_complete:
	writel(0x00000002, (u8 __iomem *)mmio_base + NSDE_PWR_STATE);
	iounmap(mmio_base);
	return 0;
}

static int reset_intel_generic_dev(struct pci_dev *dev, int probe)
{
	int pos;

	// Only the whole class word 0x000c03 (a serial-bus controller numbered as such) qualifies.
	if (dev->class_ != 0x000c03)
		return -ENOTTY;
	pos = pci_find_capability(dev, PCI_CAP_ID_VNDR);
	if (!pos)
		return -ENOTTY;
	if (probe)
		return 0;
	// The trigger sits four bytes into the vendor-specific capability, which is why a device
	// without that capability is turned down above, even for a probe.
	pci_write_config_byte(dev, pos + 0x4, 1);
	msleep(100);
	return 0;
}

// Prepares the function, resets it and puts its configuration back. Command and MSI-X state are
// changed only for the reset itself, so the caller finds the command register as it was.
static int reset_chelsio_generic_dev(struct pci_dev *dev, int probe)
{
	u16 old_command = 0;
	u16 msix_flags = 0;

	// Only the T4 family's functions.
	if ((dev->device & 0xf000) != 0x4000)
		return -ENOTTY;
	if (probe)
		return 0;
	// The reset needs the function able to master, and with MSI-X enabled but masked, or it
	// leaves pending interrupt messages behind.
	pci_read_config_word(dev, PCI_COMMAND, &old_command);
	// Comes before the state is saved, so the saved copy has bus mastering on and the restore
	// below brings it back that way. The last write then returns the caller's original command
	// value.
	pci_write_config_word(dev, PCI_COMMAND, (u16)(old_command | PCI_COMMAND_MASTER));
	pci_save_state(dev);
	// If the driver already has MSI-X enabled, its setting is left alone. Otherwise the vectors
	// are enabled and masked together in one write, so none can fire.
	if (dev->msix_cap && !dev->msix_enabled) {
		pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &msix_flags);
		pci_write_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS,
				      (u16)(msix_flags | PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL));
	}
	if (!pci_wait_for_pending_transaction(dev))
		dev_err(&dev->dev, "transaction is not cleared; proceeding with reset anyway\n");
	pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, 0, PCI_EXP_DEVCTL_BCR_FLR);
	msleep(100);
	pci_restore_state(dev);
	// Must follow pci_restore_state, which would otherwise leave the bus master bit set even if it
	// was clear on entry.
	pci_write_config_word(dev, PCI_COMMAND, old_command);
	return 0;
}

struct pci_dev_reset_method {
	u16 vendor;
	u16 device;
	// With probe nonzero it only tells whether the method applies and must not touch the device: 0
	// for yes, -ENOTTY for no. With probe 0 it performs the reset.
	int (*reset)(struct pci_dev *dev, int probe);
};

// The first matching row wins, so exact device IDs must stand before the ANY row of their vendor.
// The last row ends the walk by its null function pointer.
static const struct pci_dev_reset_method pci_dev_reset_methods[] = {
	{ PCI_VENDOR_ID_INTEL, 0x10ed, reset_intel_82599_sfp_virtfn },
	{ PCI_VENDOR_ID_INTEL, 0x0156, reset_ivb_igd },
	{ PCI_VENDOR_ID_INTEL, 0x0166, reset_ivb_igd },
	{ PCI_VENDOR_ID_INTEL, ANY, reset_intel_generic_dev },
	{ PCI_VENDOR_ID_CHELSIO, ANY, reset_chelsio_generic_dev },
	{ 0 }
};

// Hands the call to the first matching row and returns its result as it is, even -ENOTTY: later
// rows are not tried. 8086:0166 therefore reaches reset_ivb_igd and never the generic Intel
// method.
int pci_dev_specific_reset(struct pci_dev *dev, int probe)
{
	for (const struct pci_dev_reset_method *i = pci_dev_reset_methods; i->reset; i++) {
		if ((i->vendor == dev->vendor || i->vendor == ANY) &&
		    (i->device == dev->device || i->device == ANY))
			return i->reset(dev, probe);
	}
	return -ENOTTY;
}

// ---- ACS answers --------------------------------------------------------------------------------

static int pci_quirk_amd_sb_acs(struct pci_dev *dev, u16 acs_flags)
{
	struct acpi_table_header *header = NULL;

	// The answer holds only for functions of a multifunction device directly on a root bus.
	// Elsewhere the negative result lets the table walk go on.
	if (!dev->multifunction || !pci_is_root_bus(dev->bus))
		return -ENODEV;
	// Without an IOMMU table nothing isolates the functions.
	if (ACPI_FAILURE(acpi_get_table("IVRS", 0, &header)) || !header)
		return -ENODEV;
	// Request and completion redirect are in effect; egress control and direct translated
	// P2P are not.
	acs_flags &= (u16)~(PCI_ACS_RR | PCI_ACS_CR);
	// Yields 1 only if nothing beyond the two redirects was asked for: RR | CR leaves 0 and gives
	// 1, while RR | SV leaves SV and gives 0.
	return acs_flags & ~(PCI_ACS_RR | PCI_ACS_CR) ? 0 : 1;
}

static int pci_quirk_mf_endpoint_acs(struct pci_dev *, u16 acs_flags)
{
	// These functions cannot talk to one another within the device.
	acs_flags &= (u16)~(PCI_ACS_SV | PCI_ACS_TB | PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_UF |
			    PCI_ACS_DT);
	// Whatever remains is a control that this isolation does not stand in for, and a single such
	// bit makes the answer 0. A request for RR | CR leaves nothing and gives 1.
	return acs_flags ? 0 : 1;
}

static const u16 pci_quirk_intel_pch_acs_ids[] = {
	// Ibex Peak
	0x3b42, 0x3b43, 0x3b44, 0x3b45, 0x3b46, 0x3b47, 0x3b48, 0x3b49,
	0x3b4a, 0x3b4b, 0x3b4c, 0x3b4d, 0x3b4e, 0x3b4f, 0x3b50, 0x3b51,
	// Cougar Point
	0x1c10, 0x1c11, 0x1c12, 0x1c13, 0x1c14, 0x1c15, 0x1c16, 0x1c17,
	0x1c18, 0x1c19, 0x1c1a, 0x1c1b, 0x1c1c, 0x1c1d, 0x1c1e, 0x1c1f,
	// Panther Point
	0x1e10, 0x1e11, 0x1e12, 0x1e13, 0x1e14, 0x1e15, 0x1e16, 0x1e17,
	0x1e18, 0x1e19, 0x1e1a, 0x1e1b, 0x1e1c, 0x1e1d, 0x1e1e, 0x1e1f,
	// Lynx Point
	0x8c10, 0x8c11, 0x8c12, 0x8c13, 0x8c14, 0x8c15, 0x8c16, 0x8c17,
	0x8c18, 0x8c19, 0x8c1a, 0x8c1b, 0x8c1c, 0x8c1d, 0x8c1e, 0x8c1f,
	// Lynx Point-LP
	0x9c10, 0x9c11, 0x9c12, 0x9c13, 0x9c14, 0x9c15, 0x9c16, 0x9c17,
	0x9c18, 0x9c19, 0x9c1a, 0x9c1b,
	// Wildcat Point
	0x9c90, 0x9c91, 0x9c92, 0x9c93, 0x9c94, 0x9c95, 0x9c96, 0x9c97,
	0x9c98, 0x9c99, 0x9c9a, 0x9c9b,
	// Patsburg
	0x1d10, 0x1d12, 0x1d14, 0x1d16, 0x1d18, 0x1d1a, 0x1d1c, 0x1d1e,
	// Wellsburg
	0x8d10, 0x8d11, 0x8d12, 0x8d13, 0x8d14, 0x8d15, 0x8d16, 0x8d17,
	0x8d18, 0x8d19, 0x8d1a, 0x8d1b, 0x8d1c, 0x8d1d, 0x8d1e,
};

// Used for both the answer and the enabling, so the two cover the same ports. The port type is
// tested as well as the ID, since the table rows that lead here match every Intel device.
static bool pci_quirk_intel_pch_acs_match(struct pci_dev *dev)
{
	if (!pci_is_pcie(dev) || pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT)
		return false;
	for (u16 id : pci_quirk_intel_pch_acs_ids)
		if (id == dev->device)
			return true;
	return false;
}

#define INTEL_PCH_ACS_FLAGS (PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_UF)

static int pci_quirk_intel_pch_acs(struct pci_dev *dev, u16 acs_flags)
{
	u16 flags;

	if (!pci_quirk_intel_pch_acs_match(dev))
		return -ENOTTY;
	// The port offers these controls only once the enabling step has set the flag on this device.
	// Until then any nonzero request is answered 0.
	flags = dev->dev_flags & PCI_DEV_FLAGS_ACS_ENABLED_QUIRK ? INTEL_PCH_ACS_FLAGS : 0;
	// With the flag set, SV | RR leaves nothing and gives 1, while adding TB leaves that bit over
	// and gives 0. An empty request gives 1 either way.
	return acs_flags & ~flags ? 0 : 1;
}

struct pci_dev_acs_enabled {
	u16 vendor;
	u16 device;
	// Returns 1 if all the requested controls are in effect, 0 if not, and a negative error if the
	// row has no answer for this device.
	int (*acs_enabled)(struct pci_dev *dev, u16 acs_flags);
};

#define MF(dev) { PCI_VENDOR_ID_INTEL, dev, pci_quirk_mf_endpoint_acs }

// The Intel ANY row must come after the MF rows, or adapters would be offered to the root port
// check first. The last row's null pointer ends the walk.
static const struct pci_dev_acs_enabled pci_dev_acs_enabled[] = {
	{ PCI_VENDOR_ID_ATI, 0x4385, pci_quirk_amd_sb_acs },
	{ PCI_VENDOR_ID_ATI, 0x439c, pci_quirk_amd_sb_acs },
	{ PCI_VENDOR_ID_ATI, 0x4383, pci_quirk_amd_sb_acs },
	{ PCI_VENDOR_ID_ATI, 0x439d, pci_quirk_amd_sb_acs },
	{ PCI_VENDOR_ID_ATI, 0x4384, pci_quirk_amd_sb_acs },
	{ PCI_VENDOR_ID_ATI, 0x4399, pci_quirk_amd_sb_acs },
	{ PCI_VENDOR_ID_AMD, 0x780f, pci_quirk_amd_sb_acs },
	{ PCI_VENDOR_ID_AMD, 0x7809, pci_quirk_amd_sb_acs },
	{ PCI_VENDOR_ID_SOLARFLARE, 0x0903, pci_quirk_mf_endpoint_acs },
	{ PCI_VENDOR_ID_SOLARFLARE, 0x0923, pci_quirk_mf_endpoint_acs },
	// Intel's multi-function network adapters.
	MF(0x10c6), MF(0x10db), MF(0x10dd), MF(0x10e1), MF(0x10f1), MF(0x10f7), MF(0x10f8),
	MF(0x10f9), MF(0x10fa), MF(0x10fb), MF(0x10fc), MF(0x1507), MF(0x1514), MF(0x151c),
	MF(0x1529), MF(0x152a), MF(0x154d), MF(0x154f), MF(0x1551), MF(0x1558),
	MF(0x1509), MF(0x150e), MF(0x150f), MF(0x1510), MF(0x1511), MF(0x1516), MF(0x1527),
	MF(0x10c9), MF(0x10e6), MF(0x10e7), MF(0x10e8), MF(0x150a), MF(0x150d), MF(0x1518),
	MF(0x1526), MF(0x10a7), MF(0x10a9), MF(0x10d6), MF(0x1521), MF(0x1522), MF(0x1523),
	MF(0x1524), MF(0x105e), MF(0x105f), MF(0x1060), MF(0x10d9),
	{ PCI_VENDOR_ID_INTEL, ANY, pci_quirk_intel_pch_acs },
	{ PCI_VENDOR_ID_NETXEN, 0x0710, pci_quirk_mf_endpoint_acs },
	{ PCI_VENDOR_ID_EMULEX, 0x0720, pci_quirk_mf_endpoint_acs },
	{ 0 }
};

// Unlike the reset lookup, a negative result from a row does not end the walk. Only 0 or 1 counts
// as an answer, and -ENOTTY means that no row had one.
int pci_dev_specific_acs_enabled(struct pci_dev *dev, u16 acs_flags)
{
	for (const struct pci_dev_acs_enabled *i = pci_dev_acs_enabled; i->acs_enabled; i++) {
		if ((i->vendor == dev->vendor || i->vendor == ANY) &&
		    (i->device == dev->device || i->device == ANY)) {
			int ret = i->acs_enabled(dev, acs_flags);
			if (ret >= 0)
				return ret;
		}
	}
	return -ENOTTY;
}

// ---- enabling ACS -------------------------------------------------------------------------------

#define INTEL_LPC_RCBA_REG 0xf0
#define INTEL_LPC_RCBA_MASK 0xffffc000u
#define INTEL_LPC_RCBA_ENABLE 0x1
#define INTEL_BSPR_REG 0x1104
#define INTEL_BSPR_REG_BPNPD (1 << 8)
#define INTEL_BSPR_REG_BPPD (1 << 9)
#define INTEL_UPDCR_REG 0x1114
#define INTEL_UPDCR_REG_MASK 0x3f
#define INTEL_MPC_REG 0xd8
#define INTEL_MPC_REG_IRBNCE (1 << 26)

// Makes sure that the chipset does not decode peer requests among its root ports. These registers
// are shared by the ports of the chipset, so for later ports the work is usually found done and
// nothing is written.
static int pci_quirk_enable_intel_lpc_acs(struct pci_dev *dev, struct pci_dev *)
{
	u32 rcba = 0, bspr, updcr;
	void __iomem *rcba_mem;

	// The LPC bridge may not be scanned yet: read its register through the bus.
	pci_bus_read_config_dword(dev->bus, PCI_DEVFN(31, 0), INTEL_LPC_RCBA_REG, &rcba);
	// rcba starts at 0, so a read that fails to fill it in also ends here and never maps a made-up
	// address.
	if (!(rcba & INTEL_LPC_RCBA_ENABLE))
		return -EINVAL;
	// The mask drops the enable bit and the rest of the low 14 bits: 0xfed1c001 becomes
	// 0xfed1c000. Two pages reach up to 0x2000, enough for the registers at 0x1104 and 0x1114.
	rcba_mem = ioremap_nocache(rcba & INTEL_LPC_RCBA_MASK, 2 * 4096);
	if (!rcba_mem)
		return -ENOMEM;
	bspr = readl((u8 __iomem *)rcba_mem + INTEL_BSPR_REG);
	bspr &= INTEL_BSPR_REG_BPNPD | INTEL_BSPR_REG_BPPD;
	// Only when both bits are set can the peer decode register be left alone. With just one of
	// them, its low six bits still have to be cleared.
	if (bspr != (INTEL_BSPR_REG_BPNPD | INTEL_BSPR_REG_BPPD)) {
		updcr = readl((u8 __iomem *)rcba_mem + INTEL_UPDCR_REG);
		if (updcr & INTEL_UPDCR_REG_MASK) {
			dev_info(&dev->dev, "Disabling UPDCR peer decodes\n");
			updcr &= ~INTEL_UPDCR_REG_MASK;
			writel(updcr, (u8 __iomem *)rcba_mem + INTEL_UPDCR_REG);
		}
	}
	iounmap(rcba_mem);
	return 0;
}

// Sets the flag that pci_quirk_intel_pch_acs reads, so it has to run before that function can
// answer 1 for any control.
static int pci_quirk_enable_intel_pch_acs(struct pci_dev *dev)
{
	u32 mpc = 0;

	if (!pci_quirk_intel_pch_acs_match(dev))
		return -ENOTTY;
	if (pci_quirk_enable_intel_lpc_acs(dev, NULL)) {
		dev_warn(&dev->dev, "Failed to enable Intel PCH ACS quirk\n");
		// Returns 0 although nothing was enabled: the device was recognised, so the walk should
		// stop. The flag stays clear, and the ACS answer for this port remains negative.
		return 0;
	}
	pci_read_config_dword(dev, INTEL_MPC_REG, &mpc);
	if (!(mpc & INTEL_MPC_REG_IRBNCE)) {
		dev_info(&dev->dev, "Enabling MPC IRBNCE\n");
		mpc |= INTEL_MPC_REG_IRBNCE;
		pci_write_config_dword(dev, INTEL_MPC_REG, mpc);
	}
	// Set only after both the chipset and the port registers have been dealt with, because from
	// here on the port is reported as isolating.
	dev->dev_flags |= PCI_DEV_FLAGS_ACS_ENABLED_QUIRK;
	dev_info(&dev->dev, "Intel PCH root port ACS workaround enabled\n");
	return 0;
}

struct pci_dev_enable_acs {
	u16 vendor;
	u16 device;
	// A negative result passes the device on to the next row, while 0 or more ends the walk.
	int (*enable_acs)(struct pci_dev *dev);
};

static const struct pci_dev_enable_acs pci_dev_enable_acs[] = {
	{ PCI_VENDOR_ID_INTEL, ANY, pci_quirk_enable_intel_pch_acs },
	{ 0 }
};

void pci_dev_specific_enable_acs(struct pci_dev *dev)
{
	for (const struct pci_dev_enable_acs *i = pci_dev_enable_acs; i->enable_acs; i++) {
		if ((i->vendor == dev->vendor || i->vendor == ANY) &&
		    (i->device == dev->device || i->device == ANY)) {
			// The caller gets no result: success shows only in what the row left on the device,
			// such as the flag in dev_flags.
			if (i->enable_acs(dev) >= 0)
				return;
		}
	}
}
