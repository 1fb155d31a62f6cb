// The x86 chipset fixups on fake configuration space: the SB600's BAR that is the HPET stays
// where the firmware put it.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/pci.h>
#include <asm/hpet.h>
#include "../../../drivers/pci/pci_fixture.h"

static void sb600_hpet_bar_is_fixed(struct ktest *t)
{
	static const struct {
		u32 bar1;       // BAR 1's address, memory
		bool io;        // BAR 1 is an I/O BAR instead
		bool fixed;
	} cases[] = {
		{ 0xfed00000, false, true },
		{ 0xfeb00000, false, false },
		{ 0xd000, true, false },
	};
	unsigned long saved = hpet_address;

	hpet_address = 0xfed00000;
	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();
		struct ktest_log log;

		KTEST_ASSERT(t, fp);
		struct fake_fn *fn = fake_pci_add(fp, 0, PCI_DEVFN(0x14, 0), 0x1002, 0x4385, 0x0c0500, 0);
		fake_pci_set(fn, 0x08, 1, 0x3a);	// a revision the early quirk leaves alone
		fake_pci_bar(fn, 1, c.io ? 16 : 1024, c.io ? 1 : 0, c.bar1);
		ktest_log_start(&log);
		KTEST_ASSERT(t, fake_pci_scan(fp));
		struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(0x14, 0));
		KTEST_ASSERT(t, dev);
		KTEST_EXPECT_EQ(t, !!(dev->resource[1].flags & RES_FLAG_PCI_FIXED), c.fixed);
		KTEST_EXPECT_EQ(t, ktest_log_count(&log, "reg 0x14 contains HPET; making it immovable"),
				c.fixed ? 1 : 0);
		fake_pci_free(fp);
	}
	hpet_address = saved;
}

KTEST_SUITE(x86_pci_fixup, KTEST_CASE(sb600_hpet_bar_is_fixed));
