// The interrupt, MSI, power and DMA-alias quirks against the fake configuration space: the flags
// each listed device gets (and the neighbours that must not get them), the boot-interrupt
// registers and their switch-off, the V-Link interrupt lines, and the HyperTransport MSI mapping
// decisions.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/string.h>
#include <asm/io_apic.h>
#include "pci_fixture.h"
#include "pci.h"

// Runs the final pass on every function of the fake, as the start-up does.
static void fake_final_pass(struct fake_pci *fp)
{
	// The scan may leave a function without a pci_dev, so the null check matters as much as the
	// present flag. A function without one gets no fixups.
	for (auto &fn : fp->fn) {
		if (!fn.present)
			continue;
		struct pci_dev *dev = fake_pci_dev(fp, fn.bus, fn.devfn);
		if (dev)
			pci_fixup_device(pci_fixup_final, dev);
	}
}

// Builds a new fake machine for each row, runs the final pass over the whole of it, then compares
// every quirk-controlled field of the one device under test. Rows often come in pairs that differ
// in one property, such as function number, subsystem, revision or device ID, so a quirk that
// matches too widely fails on the second row.
static void quirk_device_flags(struct ktest *t)
{
	static const struct {
		u16 vendor, device;
		u32 class_;
		u8 revision;
		u8 devfn;
		// Written as it lies in configuration space at 0x2c: 0x02bb9005 is subsystem vendor 0x9005
		// in the low half and subsystem device 0x02bb in the high half.
		u32 subsys;        // subsystem device << 16 | vendor
		u16 want_flags;
		// A full devfn, not a function number: PCI_DEVFN(3, 1) is 3 << 3 | 1 = 0x19, and 0x08 is
		// slot 1 function 0. With -1 the alias field itself is not compared, and only want_flags
		// shows that no alias was set.
		int want_alias;    // -1: none
		bool want_broken_intx;
		bool want_d3_delay_removed;
		// The PCIe encoding of the maximum payload, 128 << n bytes, so 1 means 256 bytes and 0 the
		// 128-byte minimum.
		int want_mpss;
	} cases[] = {
		{ 0x1b4b, 0x9123, 0x010601, 0, PCI_DEVFN(3, 0), 0, 0x10, PCI_DEVFN(3, 1), false, false, 0 },
		{ 0x1b4b, 0x9123, 0x010601, 0, PCI_DEVFN(3, 1), 0, 0, -1, false, false, 0 },
		{ 0x197b, 0x2392, 0x010601, 0, PCI_DEVFN(3, 0), 0, 0x10, PCI_DEVFN(3, 1), false, false, 0 },
		{ 0x1180, 0xe832, 0x0c0010, 0, PCI_DEVFN(3, 2), 0, 0x10, PCI_DEVFN(3, 0), false, false, 0 },
		{ 0x1180, 0xe832, 0x0c0010, 0, PCI_DEVFN(3, 0), 0, 0, -1, false, false, 0 },
		{ 0x9005, 0x0285, 0x010400, 0, PCI_DEVFN(3, 0), 0x02bb9005, 0x10, 0x08, false, false, 0 },
		{ 0x9005, 0x0285, 0x010400, 0, PCI_DEVFN(3, 0), 0x02bc9005, 0, -1, false, false, 0 },
		{ 0x168c, 0x0030, 0x028000, 0, PCI_DEVFN(3, 0), 0, 0x40, -1, false, false, 0 },
		{ 0x168c, 0x0032, 0x028000, 0, PCI_DEVFN(3, 0), 0, 0, -1, false, false, 0 },
		// ATA controllers of the four vendors lose their state in D3; another vendor's not.
		{ 0x1166, 0x0240, 0x01018a, 0, PCI_DEVFN(3, 0), 0, 0x02, -1, false, false, 0 },
		{ 0x1106, 0x0571, 0x01018a, 0, PCI_DEVFN(3, 0), 0, 0x02, -1, false, false, 0 },
		{ 0x1106, 0x0591, 0x010400, 0, PCI_DEVFN(3, 0), 0, 0, -1, false, false, 0 },
		{ 0x8086, 0x7010, 0x010180, 0, PCI_DEVFN(3, 0), 0, 0, -1, false, false, 0 },
		// A display controller of ATI's on a root bus keeps its power-state reset.
		{ 0x1002, 0x6779, 0x030000, 0, PCI_DEVFN(3, 0), 0, 0, -1, false, false, 0 },
		{ 0x14e4, 0x166a, 0x020000, 0, PCI_DEVFN(3, 0), 0, 0x01, -1, false, false, 0 },
		{ 0x1969, 0x2062, 0x020000, 0, PCI_DEVFN(3, 0), 0, 0x01, -1, false, false, 0 },
		{ 0x1969, 0x1090, 0x020000, 0x17, PCI_DEVFN(3, 0), 0, 0x01, -1, false, false, 0 },
		{ 0x1969, 0x1090, 0x020000, 0x18, PCI_DEVFN(3, 0), 0, 0, -1, false, false, 0 },
		{ 0x10ec, 0x8169, 0x020000, 0, PCI_DEVFN(3, 0), 0, 0, -1, true, false, 0 },
		{ 0x10ec, 0x8168, 0x020000, 0, PCI_DEVFN(3, 0), 0, 0, -1, false, false, 0 },
		{ 0x15b3, 0x1003, 0x028000, 0, PCI_DEVFN(3, 0), 0, 0, -1, true, false, 0 },
		{ 0x8086, 0x8c31, 0x088000, 0, PCI_DEVFN(3, 0), 0, 0, -1, false, true, 0 },
		{ 0x8086, 0x8c32, 0x088000, 0, PCI_DEVFN(3, 0), 0, 0, -1, false, false, 0 },
		{ 0x1924, 0x6703, 0x020000, 0, PCI_DEVFN(3, 0), 0, 0, -1, false, false, 1 },
	};

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();
		KTEST_ASSERT(t, fp);
		// The other functions of a slot are there too, for the aliases to point at.
		for (int f = 0; f <= (int)PCI_FUNC(c.devfn); f++) {
			// Subtracting the function gives the slot's base: for PCI_DEVFN(3, 2) = 0x1a the loop
			// adds 0x18, 0x19 and 0x1a. The header type 0x80 marks the device as multifunction,
			// without which a scan has no reason to look past function 0.
			struct fake_fn *fn = fake_pci_add(fp, 0, (u8)(c.devfn - PCI_FUNC(c.devfn) + f),
							  c.vendor, c.device, c.class_, 0x80);
			// The lowest byte of the class/revision register is the revision, so this one-byte
			// write leaves the class given above intact.
			fake_pci_set(fn, PCI_CLASS_REVISION, 1, c.revision);
			fake_pci_set(fn, 0x2c, 4, c.subsys);
		}
		KTEST_ASSERT(t, fake_pci_scan(fp));
		struct pci_dev *dev = fake_pci_dev(fp, 0, c.devfn);
		KTEST_ASSERT(t, dev);
		// Has to be nonzero before the final pass, because a removed delay is recognised below by
		// its having become 0.
		dev->d3_delay = 10;
		fake_final_pass(fp);
		KTEST_EXPECT_MSG(t, dev->dev_flags == c.want_flags, "%04x:%04x fn %u: flags %#x",
				 c.vendor, c.device, PCI_FUNC(c.devfn), dev->dev_flags);
		// Rows that expect an alias also expect 0x10 in want_flags, so the flag and the devfn it
		// refers to are checked together.
		if (c.want_alias >= 0)
			KTEST_EXPECT_MSG(t, dev->dma_alias_devfn == c.want_alias,
					 "%04x:%04x: alias %#x", c.vendor, c.device,
					 dev->dma_alias_devfn);
		KTEST_EXPECT_MSG(t, dev->broken_intx_masking == c.want_broken_intx,
				 "%04x:%04x: broken INTx masking %u", c.vendor, c.device,
				 dev->broken_intx_masking);
		KTEST_EXPECT_MSG(t, (dev->d3_delay == 0) == c.want_d3_delay_removed,
				 "%04x:%04x: d3_delay %u", c.vendor, c.device, dev->d3_delay);
		KTEST_EXPECT_MSG(t, dev->pcie_mpss == c.want_mpss, "%04x:%04x: mpss %u", c.vendor,
				 c.device, dev->pcie_mpss);
		fake_pci_free(fp);
	}
}

// The quirk for 8086:2605 raises a system-wide delay as well as marking its own device, so the
// order of the two passes matters. The device that must not match goes first, while the global
// still holds 10. Run second, it would see 120 and prove nothing.
static void quirk_intel_pm_limits(struct ktest *t)
{
	// This global outlives the fake, so it is put back at the end for whatever runs next.
	unsigned int saved = pci_pm_d3_delay;
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, fp);
	fake_pci_add(fp, 0, PCI_DEVFN(1, 0), 0x8086, 0x2605, 0x060400, 0);
	fake_pci_add(fp, 0, PCI_DEVFN(2, 0), 0x8086, 0x260c, 0x060400, 0);
	KTEST_ASSERT(t, fake_pci_scan(fp));
	// Set after the scan and below 120, so that the later value can only come from the final pass
	// on the matching bridge.
	pci_pm_d3_delay = 10;
	struct pci_dev *in = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
	struct pci_dev *out = fake_pci_dev(fp, 0, PCI_DEVFN(2, 0));
	KTEST_ASSERT(t, in && out);
	pci_fixup_device(pci_fixup_final, out);
	KTEST_EXPECT_EQ(t, pci_pm_d3_delay, 10u);
	KTEST_EXPECT_EQ(t, out->no_d1d2, 0u);
	pci_fixup_device(pci_fixup_final, in);
	KTEST_EXPECT_EQ(t, pci_pm_d3_delay, 120u);
	KTEST_EXPECT_EQ(t, in->no_d1d2, 1u);
	pci_pm_d3_delay = saved;
	fake_pci_free(fp);
}

// Intel 5000-series memory controllers lose read completion coalescing, unless payload tuning
// is off; the PXH bridges and some MCH ports lose MSI.
static void quirk_mc_errata_and_msi_off(struct ktest *t)
{
	// The expected register change is the loss of bit 10 alone: 0x0c01 & ~0x0400 = 0x0801, and
	// 0x0401 becomes 0x0001. The neighbouring bits are set in the input to show that they survive.
	static const struct {
		u16 device;
		// With 0 the same 0x25c0 device keeps its register value. With 1 or 2 the bit is cleared.
		int bus_config;
		u16 before, after;
		bool no_msi;
		const char *msg;
	} cases[] = {
		{ 0x25c0, 1, 0x0c01, 0x0801, false, NULL },
		{ 0x65f9, 2, 0x0401, 0x0001, false, NULL },
		{ 0x25c0, 0, 0x0c01, 0x0c01, false, NULL },
		{ 0x25c1, 1, 0x0c01, 0x0c01, false, NULL },
		{ 0x0320, 1, 0x0c01, 0x0c01, true, "PXH quirk detected; SHPC device MSI disabled" },
		{ 0x3592, 1, 0x0c01, 0x0c01, true, NULL },
		{ 0x0322, 1, 0x0c01, 0x0c01, false, NULL },
	};
	int saved = pcie_bus_config;
	struct ktest_log log;

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();
		KTEST_ASSERT(t, fp);
		struct fake_fn *fn = fake_pci_add(fp, 0, PCI_DEVFN(2, 0), 0x8086, c.device, 0x060000, 0);
		fake_pci_set(fn, 0x48, 2, c.before);
		// The setting is in force only during the scan, so the register change has to happen there
		// and not in the final pass below.
		pcie_bus_config = c.bus_config;
		// Started before the scan and read after the final pass, so the message counts whichever
		// of the two passes prints it.
		ktest_log_start(&log);
		bool scanned = fake_pci_scan(fp) != NULL;
		// Restored before the assertion, so a failed scan cannot leave the row's setting behind.
		pcie_bus_config = saved;
		KTEST_ASSERT(t, scanned);
		struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(2, 0));
		KTEST_ASSERT(t, dev);
		pci_fixup_device(pci_fixup_final, dev);
		KTEST_EXPECT_MSG(t, fake_pci_get(fn, 0x48, 2) == c.after, "8086:%04x: %#x", c.device,
				 fake_pci_get(fn, 0x48, 2));
		KTEST_EXPECT_MSG(t, dev->no_msi == c.no_msi, "8086:%04x: no_msi %u", c.device,
				 dev->no_msi);
		// A row with no message does not check that the log is empty. Its result rests on the
		// register and no_msi.
		if (c.msg)
			KTEST_EXPECT_EQ(t, ktest_log_count(&log, c.msg), 1);
		fake_pci_free(fp);
	}
}

// Bridges whose subordinate bus must not use MSI, or PCI-X's maximum read byte count.
static void quirk_bus_flags(struct ktest *t)
{
	// The revision rows sit on both sides of a limit: 1022:7450 loses the read byte count up to
	// 0x12 and keeps it at 0x13, while MSI is off in both. For 1166:0132 the deciding factor is
	// whether its own HyperTransport mapping is enabled.
	static const struct {
		u16 vendor, device;
		u8 revision;
		bool ht_mapping_enabled;
		u16 want;
	} cases[] = {
		{ 0x1022, 0x7450, 0x12, false, PCI_BUS_FLAGS_NO_MSI | PCI_BUS_FLAGS_NO_MMRBC },
		{ 0x1022, 0x7450, 0x13, false, PCI_BUS_FLAGS_NO_MSI },
		{ 0x1002, 0x5a3f, 0x00, false, PCI_BUS_FLAGS_NO_MSI },
		{ 0x1166, 0x0132, 0x00, false, PCI_BUS_FLAGS_NO_MSI },
		{ 0x1166, 0x0132, 0x00, true, 0 },
		{ 0x1022, 0x7451, 0x00, false, 0 },
	};

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();
		KTEST_ASSERT(t, fp);
		struct fake_fn *br = fake_pci_add_bridge(fp, 0, PCI_DEVFN(4, 0), 1, 1, false);
		KTEST_ASSERT(t, br);
		// The bridge helper takes no vendor or device, so the ID dword is overwritten before the
		// scan reads it: device in the high half, vendor in the low half.
		fake_pci_set(br, 0, 4, (u32)c.device << 16 | c.vendor);
		fake_pci_set(br, PCI_CLASS_REVISION, 1, c.revision);
		// An HT MSI mapping capability, enabled or not.
		fake_pci_cap(br, 0x50, 0x08, (u16)(0xa800 | c.ht_mapping_enabled));
		KTEST_ASSERT(t, fake_pci_scan(fp));
		struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(4, 0));
		// The flags under test live on the bus behind the bridge, so the scan must have created it
		// before the fixups run.
		KTEST_ASSERT(t, dev && dev->subordinate);
		pci_fixup_device(pci_fixup_final, dev);
		KTEST_EXPECT_MSG(t, dev->subordinate->bus_flags == c.want, "%04x:%04x rev %#x: %#x",
				 c.vendor, c.device, c.revision, dev->subordinate->bus_flags);
		// The bridge's own bus must stay clean, or devices beside the bridge would lose MSI too.
		KTEST_EXPECT_EQ(t, dev->bus->bus_flags, 0u);
		fake_pci_free(fp);
	}

	// The AMD 780's APC bridge at slot 1, found through the host bridge at slot 0.
	static const u16 apcs[] = { 0x9602, 0x9603 };

	// 0x9603 is the neighbour that must not match: it stands in the same slot behind the same host
	// bridge and still ends with no flags.
	for (u16 apc : apcs) {
		struct fake_pci *fp = fake_pci_new();
		KTEST_ASSERT(t, fp);
		fake_pci_add(fp, 0, PCI_DEVFN(0, 0), 0x1022, 0x9601, 0x060000, 0);
		struct fake_fn *br = fake_pci_add_bridge(fp, 0, PCI_DEVFN(1, 0), 1, 1, false);
		fake_pci_set(br, 0, 4, (u32)apc << 16 | 0x1022);
		KTEST_ASSERT(t, fake_pci_scan(fp));
		// The whole machine gets the final pass here, because the quirk is reached from the host
		// bridge in slot 0 and not from the bridge whose bus it changes.
		fake_final_pass(fp);
		struct pci_dev *d = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, d && d->subordinate);
		KTEST_EXPECT_EQ(t, d->subordinate->bus_flags, apc == 0x9602 ? PCI_BUS_FLAGS_NO_MSI : 0);
		fake_pci_free(fp);
	}
}

// Runs each row twice, with the quirks allowed and then with noioapicquirk set. In the second
// round the register must keep its old value, the message must be missing and no rerouting may be
// recorded.
static void quirk_boot_interrupts(struct ktest *t)
{
	static const struct {
		u16 vendor, device;
		u8 revision;
		int reg, size;
		// Each chip has its own way to switch off: 0x25ac sets bit 14 (0x0001 to 0x4001), 0x7450
		// clears bit 0 (0xff to 0xfe) and 0x746b zeroes the whole word. 0x746b with the word
		// already 0 only reports that, and 0x0370 changes no register.
		u32 before, after;
		const char *msg;
	} cases[] = {
		{ 0x8086, 0x25ac, 0, 0x40, 2, 0x0001, 0x4001, "disabled boot interrupts on device [8086:25ac]" },
		{ 0x1022, 0x7450, 0x14, 0x40, 4, 0x000000ff, 0x000000fe, "disabled boot interrupts on device [1022:7450]" },
		{ 0x1022, 0x7458, 0x12, 0x40, 4, 0x000000ff, 0x000000ff, NULL },
		{ 0x1022, 0x746b, 0, 0x56, 2, 0x1234, 0x0000, "disabled boot interrupts on device [1022:746b]" },
		{ 0x1022, 0x746b, 0, 0x56, 2, 0x0000, 0x0000, "boot interrupts on device [1022:746b] already disabled" },
		{ 0x8086, 0x0370, 0, 0x40, 2, 0x0000, 0x0000, "rerouting interrupts for [8086:0370]" },
	};
	int saved = noioapicquirk;
	struct ktest_log log;

	for (int off = 0; off < 2; off++) {
		for (const auto &c : cases) {
			struct fake_pci *fp = fake_pci_new();
			KTEST_ASSERT(t, fp);
			struct fake_fn *fn = fake_pci_add(fp, 0, PCI_DEVFN(5, 0), c.vendor, c.device,
							  0x060000, 0);
			fake_pci_set(fn, PCI_CLASS_REVISION, 1, c.revision);
			fake_pci_set(fn, c.reg, c.size, c.before);
			KTEST_ASSERT(t, fake_pci_scan(fp));
			struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(5, 0));
			KTEST_ASSERT(t, dev);
			// Set just around the final pass and restored at once, so no failed expectation can
			// leave the switch changed.
			noioapicquirk = off;
			ktest_log_start(&log);
			pci_fixup_device(pci_fixup_final, dev);
			noioapicquirk = saved;
			// With the switch on, the starting value is the expected one. Rows where before equals
			// after then rely on the message count to tell the two rounds apart.
			u32 want = off ? c.before : c.after;
			KTEST_EXPECT_MSG(t, fake_pci_get(fn, c.reg, c.size) == want,
					 "%04x:%04x noioapicquirk=%d: %#x", c.vendor, c.device, off,
					 fake_pci_get(fn, c.reg, c.size));
			if (c.msg)
				KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, c.msg), off ? 0 : 1);
			// Only 8086:0370 reroutes instead of switching off, so its effect shows in this field
			// and not in configuration space.
			KTEST_EXPECT_EQ(t, dev->irq_reroute_variant,
					!off && c.device == 0x0370 ? 1u : 0u);
			// The resume pass does the same again.
			if (!off && c.device == 0x25ac) {
				// Putting the old value back stands for a device that lost its setting during
				// suspend. Otherwise the register would already hold 0x4001 and the resume pass
				// would prove nothing.
				fake_pci_set(fn, c.reg, c.size, c.before);
				pci_fixup_device(pci_fixup_resume, dev);
				KTEST_EXPECT_EQ(t, fake_pci_get(fn, c.reg, c.size), c.after);
			}
			fake_pci_free(fp);
		}
	}
}

// The enable pass copies dev->irq into the interrupt line register, but only for devices on bus 0
// whose slot lies within the V-Link range and whose interrupt is a legacy one, 1 to 15. Each row
// after the first two breaks exactly one of these conditions.
static void quirk_vlink_irq_lines(struct ktest *t)
{
	static const struct {
		u8 bus, slot;
		unsigned int irq;
		// The register starts at 0, so 0 here means that it was not written.
		u8 want_line;
	} cases[] = {
		{ 0, 16, 5, 5 },   // behind the V-Link (15 to 18 for the 8237)
		{ 0, 15, 11, 11 },
		{ 0, 19, 5, 0 },   // a later slot
		{ 0, 16, 0, 0 },   // no interrupt
		{ 0, 16, 16, 0 },  // not a legacy one
		{ 1, 16, 5, 0 },   // another bus
	};
	// Both limits are globals that the rows overwrite, so they are kept here and put back after
	// the loop.
	int lo = via_vlink_dev_lo, hi = via_vlink_dev_hi;
	struct ktest_log log;

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();
		KTEST_ASSERT(t, fp);
		fake_pci_add(fp, 0, PCI_DEVFN(17, 0), 0x1106, 0x3227, 0x060100, 0x80);
		// Bus 1 exists only behind a bridge, so that row needs one before its device can be found.
		if (c.bus)
			fake_pci_add_bridge(fp, 0, PCI_DEVFN(2, 0), 1, 1, false);
		struct fake_fn *fn = fake_pci_add(fp, c.bus, PCI_DEVFN(c.slot, 0), 0x1106, 0x3038,
						  0x0c0300, 0);
		fake_pci_set(fn, PCI_INTERRUPT_LINE, 1, 0);
		// Starts as unset so that the check after the scan proves that finding the 1106:3227
		// bridge filled it in. The upper limit is given by the test: slot 16 then lies within 15
		// to 18, and slot 19 just outside.
		via_vlink_dev_lo = -1;
		via_vlink_dev_hi = 18;
		KTEST_ASSERT(t, fake_pci_scan(fp));
		KTEST_EXPECT_EQ(t, via_vlink_dev_lo, 15);
		struct pci_dev *dev = fake_pci_dev(fp, c.bus, PCI_DEVFN(c.slot, 0));
		KTEST_ASSERT(t, dev);
		// Assigned by hand after the scan, since the row decides the interrupt and the fixup reads
		// it from the pci_dev.
		dev->irq = c.irq;
		ktest_log_start(&log);
		pci_fixup_device(pci_fixup_enable, dev);
		KTEST_EXPECT_MSG(t, fake_pci_get(fn, PCI_INTERRUPT_LINE, 1) == c.want_line,
				 "bus %u slot %u irq %u: line %u", c.bus, c.slot, c.irq,
				 fake_pci_get(fn, PCI_INTERRUPT_LINE, 1));
		// The message names the old value, which is 0 because the line register was cleared above.
		// Its count also shows that rejected rows were turned away and did not merely write a 0.
		KTEST_EXPECT_EQ(t, ktest_log_count(&log, "VIA VLink IRQ fixup, from 0 to"),
				c.want_line ? 1 : 0);
		fake_pci_free(fp);
	}
	via_vlink_dev_lo = lo;
	via_vlink_dev_hi = hi;
}

// ---- HyperTransport MSI mapping ----------------------------------------------------------------

// A HyperTransport capability at pos: a slave (type 0) or an MSI mapping (type 0xa8, enabled
// or not).
static void ht_slave(struct fake_fn *fn, u8 pos, bool end_of_chain)
{
	// Flags bit 10 clear: the link towards the host is link 1, its control at +8.
	fake_pci_cap(fn, pos, 0x08, 0x0000);
	// Bit 6 (0x40) of the link control word marks the end of the chain, which the leaf variant
	// takes into account.
	fake_pci_set(fn, pos + 8, 2, end_of_chain ? 0x40 : 0);
}

static void ht_mapping(struct fake_fn *fn, u8 pos, bool enabled)
{
	// The top five bits of the flags word give the capability type and bit 0 is the enable bit, so
	// an enabled mapping reads 0xa801 and a disabled one 0xa800.
	fake_pci_cap(fn, pos, 0x08, (u16)(0xa800 | enabled));
}

static bool ht_mapping_on(struct fake_fn *fn, u8 pos)
{
	// The flags word starts two bytes into the capability. It is little-endian, so the byte at pos
	// + 2 holds the enable bit.
	return fake_pci_get(fn, pos + 2, 1) & 1;
}

// With the second argument 1, only the host bridge decides: if it has a HyperTransport slave
// capability the device's mapping is switched on, otherwise off. A mapping already in the wanted
// state, or missing altogether, must cause no configuration write.
static void ht_msi_mapping_all(struct ktest *t)
{
	static const struct {
		bool host_slave;
		bool mapping, enabled;
		bool want_enabled;
		const char *msg;
	} cases[] = {
		{ true, true, false, true, "Enabling HT MSI Mapping" },
		{ true, true, true, true, NULL },
		{ false, true, true, false, "Disabling HT MSI Mapping" },
		{ false, true, false, false, NULL },
		{ true, false, false, false, NULL },
	};
	struct ktest_log log;

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();
		KTEST_ASSERT(t, fp);
		struct fake_fn *host = fake_pci_add(fp, 0, PCI_DEVFN(0, 0), 0x10de, 0x005e, 0x060000, 0);
		if (c.host_slave)
			ht_slave(host, 0x44, false);
		struct fake_fn *fn = fake_pci_add(fp, 0, PCI_DEVFN(6, 0), 0x10b9, 0x1234, 0x060400, 0);
		// A mapping behind another HyperTransport capability, as chips list them.
		fake_pci_cap(fn, 0x60, 0x08, 0x8000);
		if (c.mapping)
			ht_mapping(fn, 0x50, c.enabled);
		KTEST_ASSERT(t, fake_pci_scan(fp));
		struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(6, 0));
		struct pci_dev *hb = fake_pci_dev(fp, 0, PCI_DEVFN(0, 0));
		KTEST_ASSERT(t, dev && hb);
		ktest_log_start(&log);
		// Taken after the scan, so the comparison below counts only what the quirk itself writes.
		unsigned int writes = fn->writes;
		__nv_msi_ht_cap_quirk_host(dev, 1, hb);
		// Without a mapping nothing was placed at 0x50, so the byte there means nothing and the
		// result counts as off.
		KTEST_EXPECT_MSG(t, (c.mapping && ht_mapping_on(fn, 0x50)) == c.want_enabled,
				 "host slave %d mapping %d enabled %d", c.host_slave, c.mapping,
				 c.enabled);
		// Rows without a message are the ones where nothing may change, and the write count
		// catches even a write of the same value.
		if (c.msg)
			KTEST_EXPECT_EQ(t, ktest_log_count(&log, c.msg), 1);
		else
			KTEST_EXPECT_EQ(t, fn->writes, writes);
		fake_pci_free(fp);
	}
}

// Passes a null host bridge to reach the early exits: it is reported for a device that has a
// mapping, and goes unnoticed when the device has none or when MSI is off.
static void ht_msi_mapping_errors(struct ktest *t)
{
	struct fake_pci *fp = fake_pci_new();
	struct ktest_log log;

	KTEST_ASSERT(t, fp);
	struct fake_fn *fn = fake_pci_add(fp, 0, PCI_DEVFN(6, 0), 0x10b9, 0x1234, 0x060400, 0);
	ht_mapping(fn, 0x50, false);
	struct fake_fn *plain = fake_pci_add(fp, 0, PCI_DEVFN(7, 0), 0x10b9, 0x1235, 0x060400, 0);
	KTEST_ASSERT(t, fake_pci_scan(fp));
	struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(6, 0));
	struct pci_dev *nomap = fake_pci_dev(fp, 0, PCI_DEVFN(7, 0));
	KTEST_ASSERT(t, dev && nomap);

	ktest_log_start(&log);
	__nv_msi_ht_cap_quirk_host(dev, 1, NULL);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "nv_msi_ht_cap_quirk didn't locate host bridge"), 1);
	// Without a mapping the host bridge is not even looked for.
	__nv_msi_ht_cap_quirk_host(nomap, 1, NULL);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "didn't locate host bridge"), 0);
	KTEST_EXPECT_EQ(t, plain->writes, 0u);
	// With MSI off system-wide nothing is done.
	int saved = pci_msi_enable;
	// The same device and null bridge produced the message above, so its absence now is due to
	// this switch alone. It is restored before the expectation.
	pci_msi_enable = 0;
	__nv_msi_ht_cap_quirk_host(dev, 1, NULL);
	pci_msi_enable = saved;
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "didn't locate host bridge"), 0);
	fake_pci_free(fp);
}

// The leaf variant: the nearest HyperTransport slave at or below the device's slot decides.
static void ht_msi_mapping_leaf(struct ktest *t)
{
	static const struct {
		const char *what;
		// 0 does not name the real slot: the slave goes to slot 0 + 3 = 3, between the host bridge
		// at 0 and the device at 6. The value 6 puts the slave capability on the device itself.
		int slave_slot;        // -1: none but the host bridge at slot 0
		bool slave_mapping_on; // the slave's own mapping
		bool end_of_chain;
		bool later_leaf;       // a device with a mapping at a later slot
		bool want_enabled;
	} cases[] = {
		{ "slave below, its mapping off", 0, false, false, false, true },
		{ "slave below, its mapping on", 0, true, false, false, false },
		{ "only the host bridge below, without a mapping", -1, false, false, false, true },
		{ "the device is the slave, end of chain with a leaf", 6, false, true, true, false },
		{ "the device is the slave, end of chain without a leaf", 6, false, true, false, true },
		{ "the device is the slave, not the end", 6, false, false, true, true },
	};

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();
		KTEST_ASSERT(t, fp);
		struct fake_fn *host = fake_pci_add(fp, 0, PCI_DEVFN(0, 0), 0x10de, 0x005e, 0x060000, 0);
		// The host bridge is a slave in every row but never has a mapping, so it is what the
		// search falls back on when nothing nearer is found.
		ht_slave(host, 0x44, false);
		struct fake_fn *fn = fake_pci_add(fp, 0, PCI_DEVFN(6, 0), 0x10de, 0x0369, 0x060400, 0);
		ht_mapping(fn, 0x50, false);
		// The slave capability joins the mapping on the same function, at 0x60 beside 0x50, so the
		// search ends at its own starting slot.
		if (c.slave_slot == 6)
			ht_slave(fn, 0x60, c.end_of_chain);
		else if (c.slave_slot >= 0) {
			struct fake_fn *s = fake_pci_add(fp, 0, PCI_DEVFN(c.slave_slot + 3, 0), 0x10de,
							 0x0360, 0x060100, 0);
			ht_slave(s, 0x60, false);
			ht_mapping(s, 0x50, c.slave_mapping_on);
		}
		if (c.later_leaf) {
			// Slot 9 lies above the device. A leaf there matters only when the device ends the
			// chain: then the device's mapping stays off, as the fourth row shows, while the sixth
			// row has the same leaf but no end of chain and is enabled.
			struct fake_fn *leaf = fake_pci_add(fp, 0, PCI_DEVFN(9, 0), 0x10de, 0x0370,
							    0x060400, 0);
			ht_mapping(leaf, 0x50, false);
		}
		KTEST_ASSERT(t, fake_pci_scan(fp));
		struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(6, 0));
		struct pci_dev *hb = fake_pci_dev(fp, 0, PCI_DEVFN(0, 0));
		KTEST_ASSERT(t, dev && hb);
		// The 0 selects the leaf variant. The mapping starts disabled in every row, so an expected
		// false means that it was left alone.
		__nv_msi_ht_cap_quirk_host(dev, 0, hb);
		KTEST_EXPECT_MSG(t, ht_mapping_on(fn, 0x50) == c.want_enabled, "%s", c.what);
		fake_pci_free(fp);
	}
}

// The test functions are static, so a case runs only if it is listed here.
KTEST_SUITE(pci_quirks_irq, KTEST_CASE(quirk_device_flags), KTEST_CASE(quirk_intel_pm_limits),
	    KTEST_CASE(quirk_mc_errata_and_msi_off),
	    KTEST_CASE(quirk_bus_flags), KTEST_CASE(quirk_boot_interrupts),
	    KTEST_CASE(quirk_vlink_irq_lines), KTEST_CASE(ht_msi_mapping_all),
	    KTEST_CASE(ht_msi_mapping_errors), KTEST_CASE(ht_msi_mapping_leaf));
