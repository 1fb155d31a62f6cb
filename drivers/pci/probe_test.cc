// Enumeration against a fake configuration space: BAR and ROM sizing (sizes, flags, 64-bit
// pairs, values outside the host bridge's windows, registers that cannot be sized), header
// checks, the configuration-space size, which functions of a slot are probed, and bridges
// keeping the bus numbers firmware gave them or getting new ones.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include "pci_fixture.h"

static void bar_sizing(struct ktest *t)
{
	static const struct {
		const char *what;
		u64 size;
		u32 flags;
		u64 addr;
		unsigned long want_flags; // type, prefetch, 64-bit, unset (0: no resource)
		u64 want_start, want_end;
	} cases[] = {
		{ "16-byte I/O", 0x10, 0x1, 0x2000, RES_FLAG_IO, 0x2000, 0x200f },
		{ "4 KB prefetchable", 0x1000, 0x8, 0x80010000, RES_FLAG_MEM | RES_FLAG_PREFETCH,
		  0x80010000, 0x80010fff },
		{ "1 MB 64-bit", 0x100000, 0x4, 0x80100000, RES_FLAG_MEM | RES_FLAG_MEM_64, 0x80100000,
		  0x801fffff },
		// Outside every window of the host bridge (the bus address lies in no window's bus
		// range, and the CPU address it would be is another window's): keeps its size,
		// loses its address.
		{ "outside the windows", 0x1000, 0x0, 0xa0000000, RES_FLAG_MEM | RES_FLAG_UNSET, 0,
		  0xfff },
		// The same address the other way round: bus 0x20001000 is CPU 0xa0001000.
		{ "behind an offset window", 0x1000, 0x0, 0x20001000, RES_FLAG_MEM, 0xa0001000,
		  0xa0001fff },
		{ "unimplemented", 0, 0, 0, 0, 0, 0 },
	};
	const unsigned long kind = RES_FLAG_TYPE_MASK | RES_FLAG_PREFETCH | RES_FLAG_MEM_64 |
				   RES_FLAG_UNSET;

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();
		KTEST_ASSERT(t, fp);
		fp->mem2_offset = 0x80000000;
		struct fake_fn *fn = fake_pci_add(fp, 0, PCI_DEVFN(1, 0), 0x1234, 0x0001, 0xff0000, 0);
		if (c.size)
			fake_pci_bar(fn, 2, c.size, c.flags, c.addr);
		// What the register held before sizing must be back afterwards.
		u32 before = fn->cfg[4 + 2];
		KTEST_ASSERT(t, fake_pci_scan(fp));
		struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, dev);
		struct resource *r = &dev->resource[2];
		KTEST_EXPECT_MSG(t, (r->flags & kind) == c.want_flags, "%s: flags %#lx", c.what, r->flags);
		if (c.want_flags) {
			KTEST_EXPECT_MSG(t, r->start == c.want_start && r->end == c.want_end,
					 "%s: %#llx-%#llx", c.what, (unsigned long long)r->start,
					 (unsigned long long)r->end);
		}
		KTEST_EXPECT_MSG(t, fn->cfg[4 + 2] == before, "%s: BAR left %#x", c.what, fn->cfg[6]);
		// The upper half of a 64-bit BAR is no BAR of its own.
		if (c.flags == 0x4)
			KTEST_EXPECT_MSG(t, dev->resource[3].flags == 0, "%s: slot 3 %#lx", c.what,
					 dev->resource[3].flags);
		fake_pci_free(fp);
	}
}

static void rom_and_bad_bar(struct ktest *t)
{
	struct fake_pci *fp = fake_pci_new();
	struct ktest_log log;

	KTEST_ASSERT(t, fp);
	struct fake_fn *a = fake_pci_add(fp, 0, PCI_DEVFN(1, 0), 0x1234, 0x0002, 0x030000, 0);
	fake_pci_rom(a, 0x30, 0x10000, 0x80020000);
	struct fake_fn *b = fake_pci_add(fp, 0, PCI_DEVFN(2, 0), 0x1234, 0x0003, 0xff0000, 0);
	// A register whose address bits read back as written but do not reach to the top: no
	// decoder can be that size.
	b->cfg[4] = 0x00f00000;
	b->wmask[4] = 0x00f00000;
	ktest_log_start(&log);
	KTEST_ASSERT(t, fake_pci_scan(fp));
	struct pci_dev *da = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
	struct pci_dev *db = fake_pci_dev(fp, 0, PCI_DEVFN(2, 0));
	KTEST_ASSERT(t, da && db);
	struct resource *rom = &da->resource[PCI_ROM_RESOURCE];
	KTEST_EXPECT_EQ(t, rom->start, 0x80020000ull);
	KTEST_EXPECT_EQ(t, rom->end, 0x8002ffffull);
	KTEST_EXPECT_EQ(t, rom->flags & (RES_FLAG_MEM | RES_FLAG_READONLY | RES_FLAG_PREFETCH),
			RES_FLAG_MEM | RES_FLAG_READONLY | RES_FLAG_PREFETCH);
	KTEST_EXPECT_EQ(t, da->rom_base_reg, 0x30);
	KTEST_EXPECT_EQ(t, db->resource[0].flags, 0ul);
	KTEST_EXPECT_EQ(t, db->resource[PCI_ROM_RESOURCE].flags, 0ul);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "[Firmware Bug]: reg 0x10: invalid BAR (can't size)"), 1);
	fake_pci_free(fp);
}

static void header_checks(struct ktest *t)
{
	struct fake_pci *fp = fake_pci_new();
	struct ktest_log log;

	KTEST_ASSERT(t, fp);
	// A normal header that calls itself a PCI bridge is believed in neither.
	fake_pci_add(fp, 0, PCI_DEVFN(1, 0), 0x1234, 0x0004, 0x060400, 0);
	fake_pci_add(fp, 0, PCI_DEVFN(2, 0), 0x1234, 0x0005, 0xff0000, 0x7f);
	// A PCI Express function whose extended space mirrors its header has 256 bytes only.
	struct fake_fn *c = fake_pci_add(fp, 0, PCI_DEVFN(3, 0), 0x1234, 0x0006, 0xff0000, 0);
	fake_pci_cap(c, 0x40, PCI_CAP_ID_EXP, 0x0092);
	for (int i = 64; i < 1024; i++)
		c->cfg[i] = c->cfg[i % 64];
	struct fake_fn *d = fake_pci_add(fp, 0, PCI_DEVFN(4, 0), 0x1234, 0x0007, 0xff0000, 0);
	fake_pci_cap(d, 0x40, PCI_CAP_ID_EXP, 0x0092);
	for (int i = 64; i < 1024; i++)
		d->cfg[i] = 0;
	ktest_log_start(&log);
	KTEST_ASSERT(t, fake_pci_scan(fp));
	struct pci_dev *da = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
	KTEST_ASSERT(t, da);
	KTEST_EXPECT_EQ(t, da->class_, 0u);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "ignoring class 0x060400 (doesn't match header type 00)"), 1);
	KTEST_EXPECT(t, fake_pci_dev(fp, 0, PCI_DEVFN(2, 0)) == NULL);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "unknown header type 7f, ignoring device"), 1);
	struct pci_dev *dc = fake_pci_dev(fp, 0, PCI_DEVFN(3, 0));
	struct pci_dev *dd = fake_pci_dev(fp, 0, PCI_DEVFN(4, 0));
	KTEST_ASSERT(t, dc && dd);
	KTEST_EXPECT_EQ(t, dc->cfg_size, 256);
	KTEST_EXPECT_EQ(t, dd->cfg_size, 4096);
	KTEST_EXPECT_EQ(t, dd->pcie_cap, 0x40);
	KTEST_EXPECT_EQ(t, pci_pcie_type(dd), PCI_EXP_TYPE_RC_END);
	fake_pci_free(fp);
}

static void slot_functions(struct ktest *t)
{
	static const struct {
		const char *what;
		u8 hdr_type;
		u8 fns;          // bit per function present
		u8 want;         // bit per function found
		u8 probed;       // bit per function whose ID was read
	} cases[] = {
		{ "single function", 0x00, 0x03, 0x01, 0x01 },
		{ "multi-function with a gap at 2", 0x80, 0xfb, 0xfb, 0xff },
	};

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();
		KTEST_ASSERT(t, fp);
		for (int f = 0; f < 8; f++)
			if (c.fns & (1 << f))
				fake_pci_add(fp, 0, PCI_DEVFN(5, f), 0x1234, (u16)(0x10 + f), 0xff0000,
					     c.hdr_type);
		KTEST_ASSERT(t, fake_pci_scan(fp));
		u8 found = 0;
		for (int f = 0; f < 8; f++)
			if (fake_pci_dev(fp, 0, PCI_DEVFN(5, f)))
				found |= (u8)(1 << f);
		KTEST_EXPECT_MSG(t, found == c.want, "%s: found %#x", c.what, found);
		// Present functions count their own reads; an absent one shows in the total only.
		u8 probed = 0;
		for (const auto &fn : fp->fn)
			if (fn.present && PCI_SLOT(fn.devfn) == 5 && fn.reads)
				probed |= (u8)(1 << PCI_FUNC(fn.devfn));
		KTEST_EXPECT_MSG(t, (probed & c.fns) == (c.probed & c.fns), "%s: probed %#x", c.what,
				 probed);
		fake_pci_free(fp);
	}
}

static void bridge_bus_numbers(struct ktest *t)
{
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, fp);
	// Firmware numbered the first bridge [bus 02-05]; the second was left at [bus 00-00].
	struct fake_fn *b1 = fake_pci_add_bridge(fp, 0, PCI_DEVFN(1, 0), 2, 5, false);
	struct fake_fn *b2 = fake_pci_add_bridge(fp, 0, PCI_DEVFN(2, 0), 0, 0, false);
	KTEST_ASSERT(t, b1 && b2);
	fake_pci_add(fp, 2, PCI_DEVFN(0, 0), 0x1234, 0x0020, 0xff0000, 0);
	struct pci_bus *root = fake_pci_scan(fp);
	KTEST_ASSERT(t, root);
	KTEST_EXPECT(t, pci_find_bus(FAKE_PCI_DOMAIN, 2) != NULL);
	KTEST_EXPECT(t, fake_pci_dev(fp, 2, PCI_DEVFN(0, 0)) != NULL);
	KTEST_EXPECT_EQ(t, fake_pci_get(b1, PCI_PRIMARY_BUS, 4) & 0xffffff, 0x050200u);
	// Pass 1 gives the second bridge the next free number and closes its range behind it.
	KTEST_EXPECT_EQ(t, fake_pci_get(b2, PCI_PRIMARY_BUS, 4) & 0xffffff, 0x060600u);
	KTEST_EXPECT(t, pci_find_bus(FAKE_PCI_DOMAIN, 6) != NULL);
	// A bus number of this domain is not found in another.
	KTEST_EXPECT(t, pci_find_bus(FAKE_PCI_DOMAIN + 1, 6) == NULL);
	fake_pci_free(fp);
}

KTEST_SUITE(pci_probe, KTEST_CASE(bar_sizing), KTEST_CASE(rom_and_bad_bar),
	    KTEST_CASE(header_checks), KTEST_CASE(slot_functions), KTEST_CASE(bridge_bus_numbers));
