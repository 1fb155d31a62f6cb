// The register-level hand-offs of USB host controllers, with memory of the suite's own as the
// controller's registers (which never change by themselves: firmware that never lets go, a
// controller that never halts) and the fake configuration space for the EHCI legacy capability.
// Checked: what is written, the waits' lengths, the warnings, and an xHCI capability list that
// leaves the BAR.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/jiffies.h>
#include <asm/io.h>
#include "pci-quirks.h"
#include "../../pci/pci_fixture.h"

#define REGS_SIZE 0x1000

static u32 reg(u8 *regs, int off)
{
	u32 v;

	memcpy(&v, regs + off, 4);
	return v;
}

static void set_reg(u8 *regs, int off, u32 v)
{
	memcpy(regs + off, &v, 4);
}

static struct fake_pci *usb_fake(u32 class_, struct fake_fn **fn, struct pci_dev **dev)
{
	struct fake_pci *fp = fake_pci_new();

	if (!fp)
		return NULL;
	*fn = fake_pci_add(fp, 0, PCI_DEVFN(4, 0), 0x1b36, 0x0100, class_, 0);
	if (!fake_pci_scan(fp)) {
		fake_pci_free(fp);
		return NULL;
	}
	*dev = fake_pci_dev(fp, 0, PCI_DEVFN(4, 0));
	return fp;
}

static void xhci_capabilities_past_bar(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 first;       // first capability, in dwords from the base
		u32 second_next; // the next field of the capability at 0x40 (in dwords)
		unsigned long len;
		bool fails;
	} cases[] = {
		{ "first past the end", 0x400, 0, 0x1000, true },
		{ "the last dword inside", 0x3ff, 0, 0x1000, false },
		{ "a next pointer past the end", 0x10, 0xff, 0x400, true },
		{ "a next pointer to the last dword", 0x10, 0xef, 0x400, false },
		{ "a list that ends", 0x10, 0, 0x400, false },
	};
	struct ktest_log log;

	for (const auto &c : cases) {
		struct fake_fn *fn;
		struct pci_dev *dev;
		struct fake_pci *fp = usb_fake(PCI_CLASS_SERIAL_USB_XHCI, &fn, &dev);
		u8 *regs = (u8 *)kzalloc(REGS_SIZE, GFP_KERNEL);

		KTEST_ASSERT(t, fp && dev && regs);
		set_reg(regs, 0, 0x20);                          // operational registers at 0x20
		set_reg(regs, 0x10, c.first << 16);
		set_reg(regs, 0x40, 2 | c.second_next << 8);     // a capability other than legacy
		set_reg(regs, 0x20, 0x0000ffff);                 // command
		set_reg(regs, 0x24, 0x00000001);                 // status: halted
		ktest_log_start(&log);
		quirk_usb_handoff_xhci_regs(dev, (u8 __iomem *)regs, c.len);
		KTEST_EXPECT_MSG(t, ktest_log_count_from(&log, "xHCI controller failing to respond") ==
				 (c.fails ? 1 : 0), "%s", c.what);
		// A failing controller is left alone; one that answers is stopped.
		KTEST_EXPECT_MSG(t, reg(regs, 0x20) == (c.fails ? 0xffffu : 0xfbf2u), "%s: cmd %#x",
				 c.what, reg(regs, 0x20));
		KTEST_EXPECT_EQ(t, ktest_log_count(&log, "xHCI HW"), 0);
		kfree(regs);
		fake_pci_free(fp);
	}
}

static void xhci_firmware_keeps_it(struct ktest *t)
{
	struct fake_fn *fn;
	struct pci_dev *dev;
	struct fake_pci *fp = usb_fake(PCI_CLASS_SERIAL_USB_XHCI, &fn, &dev);
	u8 *regs = (u8 *)kzalloc(REGS_SIZE, GFP_KERNEL);
	struct ktest_log log;

	KTEST_ASSERT(t, fp && dev && regs);
	set_reg(regs, 0, 0x20);
	set_reg(regs, 0x10, 0x100u << 16);               // legacy support at 0x400
	set_reg(regs, 0x400, 0x00010001);                 // BIOS-owned
	set_reg(regs, 0x404, 0xffffffff);                 // every SMI on, every event pending
	set_reg(regs, 0x20, 0x0000ffff);
	set_reg(regs, 0x24, 1u << 11);                    // never ready, never halts
	ktest_log_start(&log);
	u64 start = get_jiffies_64();
	quirk_usb_handoff_xhci_regs(dev, (u8 __iomem *)regs, REGS_SIZE);
	u64 took = get_jiffies_64() - start;

	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "xHCI BIOS handoff failed (BIOS bug ?) 00010001"), 1);
	// Taken by force: the firmware's bit cleared, SMIs off and their events acknowledged.
	KTEST_EXPECT_EQ(t, reg(regs, 0x400), 0x00000001u);
	KTEST_EXPECT_EQ(t, reg(regs, 0x404), 0xe00e1feeu);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "xHCI HW not ready after 5 sec (HC bug?) status = 0x800"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "xHCI HW did not halt within 16000 usec status = 0x800"), 1);
	KTEST_EXPECT_EQ(t, reg(regs, 0x20), 0xfbf2u);
	// 5 ms, 5 ms and 16 ms of bounded waits, no more.
	KTEST_EXPECT_MSG(t, took <= (u64)msecs_to_jiffies(40), "%llu ticks", took);
	kfree(regs);
	fake_pci_free(fp);
}

// The EHCI legacy capability lives in configuration space at 0x68; a firmware that answers
// clears its semaphore when the OS sets its own.
static struct fake_fn *ehci_fn;
static bool ehci_firmware_answers;
static struct pci_ops ehci_ops;

static int ehci_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	int ret = fake_pci_ops.write(bus, devfn, where, size, val);

	if (ehci_firmware_answers && ehci_fn && ehci_fn->devfn == devfn && where == 0x68 + 3 &&
	    size == 1 && val == 1)
		fake_pci_set(ehci_fn, 0x68 + 2, 1, 0);
	return ret;
}

static void ehci_handoff(struct ktest *t)
{
	static const struct {
		bool bios_owned, answers;
		bool want_warning;
		u32 want_legsup;
		u32 want_configflag;
		unsigned int min_ms, max_ms;
	} cases[] = {
		{ true, false, true, 0x01000001, 0, 1000, 1030 }, // never released: 1 s, then forced
		{ true, true, false, 0x01000001, 0, 10, 30 },
		{ false, false, false, 0x00000001, 1, 0, 10 },    // not the firmware's: ports kept
	};
	struct ktest_log log;

	for (const auto &c : cases) {
		struct fake_fn *fn;
		struct pci_dev *dev;
		struct fake_pci *fp = usb_fake(PCI_CLASS_SERIAL_USB_EHCI, &fn, &dev);
		u8 *regs = (u8 *)kzalloc(REGS_SIZE, GFP_KERNEL);

		KTEST_ASSERT(t, fp && dev && regs);
		ehci_fn = fn;
		ehci_firmware_answers = c.answers;
		ehci_ops = fake_pci_ops;
		ehci_ops.write = ehci_write;
		pci_bus_set_ops(dev->bus, &ehci_ops);
		fake_pci_set(fn, 0x68, 4, 0x00000001 | (c.bios_owned ? 1u << 16 : 0));
		fake_pci_set(fn, 0x6c, 4, 0xffffffff);        // SMI enables
		regs[0] = 0x20;                               // operational registers at 0x20
		set_reg(regs, 0x08, 0x68u << 8);              // the capability list at 0x68
		set_reg(regs, 0x20, 0x00080001);              // running
		set_reg(regs, 0x28, 0x3f);                    // interrupts on
		set_reg(regs, 0x60, 1);                       // ports routed here
		ktest_log_start(&log);
		unsigned long start = jiffies;
		quirk_usb_disable_ehci_regs(dev, (u8 __iomem *)regs);
		unsigned int ms = jiffies_to_msecs(jiffies - start);

		// The value shows the OS's semaphore set, the firmware's not cleared.
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "EHCI: BIOS handoff failed (BIOS bug?) 01010001"),
				c.want_warning ? 1 : 0);
		KTEST_EXPECT_MSG(t, fake_pci_get(fn, 0x68, 4) == c.want_legsup, "legsup %#x",
				 fake_pci_get(fn, 0x68, 4));
		KTEST_EXPECT_EQ(t, fake_pci_get(fn, 0x6c, 4), 0u);
		KTEST_EXPECT_EQ(t, reg(regs, 0x60), c.want_configflag);
		KTEST_EXPECT_MSG(t, ms >= c.min_ms && ms <= c.max_ms, "took %u ms", ms);
		// Stopped and quiet, whoever owned it.
		KTEST_EXPECT_EQ(t, reg(regs, 0x20), 0x00080000u);
		KTEST_EXPECT_EQ(t, reg(regs, 0x28), 0u);
		KTEST_EXPECT_EQ(t, ktest_log_count(&log, "unrecognized capability"), 0);
		pci_bus_set_ops(dev->bus, &fake_pci_ops);
		ehci_fn = NULL;
		kfree(regs);
		fake_pci_free(fp);
	}
}

static void ohci_handoff(struct ktest *t)
{
	struct fake_fn *fn;
	struct pci_dev *dev;
	struct fake_pci *fp = usb_fake(PCI_CLASS_SERIAL_USB_OHCI, &fn, &dev);
	u8 *regs = (u8 *)kzalloc(REGS_SIZE, GFP_KERNEL);
	struct ktest_log log;

	KTEST_ASSERT(t, fp && dev && regs);
	set_reg(regs, 0x04, 0x00000380);                  // routed to SMI, operational, RWC
	set_reg(regs, 0x34, 0x27782edf);                  // the firmware's frame interval
	ktest_log_start(&log);
	unsigned long start = jiffies;
	quirk_usb_handoff_ohci_regs(dev, (u8 __iomem *)regs);
	unsigned int ms = jiffies_to_msecs(jiffies - start);

	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "OHCI: BIOS handoff failed (BIOS bug?) 00000380"), 1);
	KTEST_EXPECT_EQ(t, reg(regs, 0x10), 1u << 30);    // ownership change asked for
	KTEST_EXPECT_EQ(t, reg(regs, 0x14), 0xffffffffu); // every interrupt off
	KTEST_EXPECT_EQ(t, reg(regs, 0x04), 0x00000200u); // bus reset, wake-up wiring kept
	KTEST_EXPECT_EQ(t, reg(regs, 0x08), 0x00000001u); // controller reset
	KTEST_EXPECT_EQ(t, reg(regs, 0x34), 0x27782edfu);
	// Half a second for the firmware, 50 ms of bus reset.
	KTEST_EXPECT_MSG(t, ms >= 550 && ms <= 590, "took %u ms", ms);
	kfree(regs);
	fake_pci_free(fp);
}

// A controller whose BAR 0 is unset, or whose memory decoding is off, is enabled and disabled
// again with no register access beyond the command word.
static void handoff_without_registers(struct ktest *t)
{
	static const struct {
		u32 class_;
		bool bar;
		u16 command;
	} cases[] = {
		{ PCI_CLASS_SERIAL_USB_EHCI, false, 0x0002 },
		{ PCI_CLASS_SERIAL_USB_XHCI, true, 0x0000 },
		{ PCI_CLASS_SERIAL_USB_OHCI, true, 0x0000 },
		{ PCI_CLASS_SERIAL_USB_UHCI, true, 0x0000 },  // I/O decoding off
		{ 0x0c0380, true, 0x0002 },                   // not a host controller kind
	};

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();
		KTEST_ASSERT(t, fp);
		struct fake_fn *fn = fake_pci_add(fp, 0, PCI_DEVFN(4, 0), 0x1b36, 0x0100, c.class_, 0);
		if (c.bar)
			fake_pci_bar(fn, 0, 0x1000, c.class_ == PCI_CLASS_SERIAL_USB_UHCI ? 1 : 0,
				     c.class_ == PCI_CLASS_SERIAL_USB_UHCI ? 0x2000 : 0x80000000);
		KTEST_ASSERT(t, fake_pci_scan(fp));
		struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(4, 0));
		KTEST_ASSERT(t, dev);
		if (c.bar)
			KTEST_ASSERT(t, pci_claim_resource(dev, 0) == 0);
		fake_pci_set(fn, PCI_COMMAND, 2, c.command);
		// The enable would turn decoding on: the hand-off must judge what firmware left.
		fn->wmask[PCI_COMMAND >> 2] &= ~0xffffu;
		fake_pci_set(fn, 0xc0, 2, 0x2000);           // UHCI legacy support, not to be reset
		unsigned int reads = fn->reads;
		struct ktest_log log;
		ktest_log_start(&log);
		quirk_usb_early_handoff(dev);
		KTEST_EXPECT_EQ(t, ktest_log_count(&log, "Can't enable PCI device"), 0);
		KTEST_EXPECT_EQ(t, atomic_read(&dev->enable_cnt), 0);
		KTEST_EXPECT_EQ(t, fake_pci_get(fn, 0xc0, 2), 0x2000u);
		// Reads of the command word and interrupt pin only (enable, the decoding check, disable).
		KTEST_EXPECT_MSG(t, fn->reads - reads <= 5, "class %#x: %u reads", c.class_,
				 fn->reads - reads);
		fake_pci_free(fp);
	}
}

// An SB700 south bridge (revision 0x30, its power-management window at an unused port) and the
// north bridge 1022:9601: one probe shared by every user, and the PLL reached only on the first
// request to keep it running and the last one to let it go.
static void amd_pll_requests_nest(struct ktest *t)
{
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, fp);
	struct fake_fn *sb = fake_pci_add(fp, 0, PCI_DEVFN(20, 0), 0x1002, 0x4385, 0x0c0500, 0);

	KTEST_ASSERT(t, sb);
	fake_pci_set(sb, PCI_CLASS_REVISION, 1, 0x3a);
	fake_pci_set(sb, 0xf0, 4, 0xfff0);
	struct fake_fn *nb = fake_pci_add(fp, 0, PCI_DEVFN(0, 0), 0x1022, 0x9601, 0x060000, 0);
	KTEST_ASSERT(t, fake_pci_scan(fp));
	pci_bus_add_devices(fp->root);

	struct pci_dev *sb_dev = fake_pci_dev(fp, 0, PCI_DEVFN(20, 0));
	KTEST_ASSERT(t, sb_dev);
	KTEST_EXPECT_EQ(t, usb_amd_find_chipset_info(), 1);
	// The later users take the stored answer, whatever the chip says now.
	sb_dev->revision = 0x40;
	KTEST_EXPECT_EQ(t, usb_amd_find_chipset_info(), 1);
	KTEST_EXPECT(t, usb_amd_hang_symptom_quirk());
	KTEST_EXPECT(t, !usb_amd_prefetch_quirk());

	static const struct {
		bool disable;
		bool reaches_nb;
	} steps[] = {
		{ true, true }, { true, false }, { false, false }, { false, true },
	};
	for (const auto &s : steps) {
		unsigned int writes = nb->writes;
		if (s.disable)
			usb_amd_quirk_pll_disable();
		else
			usb_amd_quirk_pll_enable();
		KTEST_EXPECT_EQ(t, nb->writes != writes, s.reaches_nb);
	}
	// Two users asked for the PLL to run, one let go: it still runs (bit 8 at 0x10002 clear,
	// the last value written to the data register after the enable of the last step).
	KTEST_EXPECT_EQ(t, fake_pci_get(nb, 0xe0, 4), 0x10002u);
	KTEST_EXPECT_EQ(t, fake_pci_get(nb, 0xe4, 4) & 0x100, 0x100u);

	// Four users counted (two probes, two quirk questions); after the last put the next user
	// probes anew and finds the SB800 the chip now is.
	for (int i = 0; i < 4; i++)
		usb_amd_dev_put();
	KTEST_EXPECT(t, usb_amd_prefetch_quirk());
	KTEST_EXPECT(t, !usb_amd_hang_symptom_quirk());
	usb_amd_dev_put();
	usb_amd_dev_put();
	fake_pci_free(fp);
}

KTEST_SUITE(usb_pci_quirks, KTEST_CASE(xhci_capabilities_past_bar),
	    KTEST_CASE(xhci_firmware_keeps_it), KTEST_CASE(ehci_handoff), KTEST_CASE(ohci_handoff),
	    KTEST_CASE(handoff_without_registers), KTEST_CASE(amd_pll_requests_nest));
