// Bridge windows sized from what lies below them and placed with it: a memory window of at least
// 1 MB aligned to 1 MB, I/O windows of the bridge's granularity, the BARs inside the windows and
// the windows written into the bridge; decoding refused for a BAR without an address; the
// alignment rules of BAR placement.
#include <norvo/ktest.h>
#include <norvo/slab.h>
#include "pci_fixture.h"

static void window_sizes(struct ktest *t)
{
	static const struct {
		const char *what;
		bool io_1k;
		int nbars;
		u64 size;
		u32 flags;
		int slot;       // bridge window slot
		u64 want_size;
		u64 want_align; // window start alignment
	} cases[] = {
		{ "64 KB memory BAR", false, 1, 0x10000, 0x0, PCI_BRIDGE_RESOURCES + 1, 0x100000,
		  0x100000 },
		{ "two 16-byte I/O BARs, 4 KB granularity", false, 2, 0x10, 0x1, PCI_BRIDGE_RESOURCES,
		  0x1000, 0x1000 },
		{ "two 16-byte I/O BARs, 1 KB granularity", true, 2, 0x10, 0x1, PCI_BRIDGE_RESOURCES,
		  0x400, 0x400 },
	};

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();
		KTEST_ASSERT(t, fp);
		struct fake_fn *bf = fake_pci_add_bridge(fp, 0, PCI_DEVFN(1, 0), 1, 1, false);
		struct fake_fn *fns[2] = {};
		for (int i = 0; i < c.nbars; i++) {
			fns[i] = fake_pci_add(fp, 1, PCI_DEVFN(i, 0), 0x1234, (u16)(0x30 + i), 0xff0000, 0);
			fake_pci_bar(fns[i], 0, c.size, c.flags, 0);
		}
		struct pci_bus *root = fake_pci_scan(fp);
		KTEST_ASSERT(t, root);
		struct pci_dev *bridge = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, bridge && bridge->subordinate);
		bridge->io_window_1k = c.io_1k;
		pci_bus_size_bridges(root);
		struct resource *w = &bridge->resource[c.slot];
		KTEST_EXPECT_MSG(t, resource_size(w) == c.want_size, "%s: window %pR", c.what, w);
		pci_bus_assign_resources(root);
		KTEST_EXPECT_MSG(t, w->parent && !(w->start & (c.want_align - 1)), "%s: placed %pR",
				 c.what, w);
		for (int i = 0; i < c.nbars; i++) {
			struct pci_dev *d = fake_pci_dev(fp, 1, PCI_DEVFN(i, 0));
			KTEST_ASSERT(t, d);
			struct resource *r = &d->resource[0];
			KTEST_EXPECT_MSG(t, r->parent == w && r->start >= w->start && r->end <= w->end,
					 "%s: BAR %pR in %pR", c.what, r, w);
			// The BAR register holds the address it was given.
			u32 reg = fake_pci_get(fns[i], PCI_BASE_ADDRESS_0, 4) & ~0xfu;
			KTEST_EXPECT_MSG(t, reg == ((u32)r->start & ~0xfu), "%s: BAR reg %#x", c.what, reg);
		}
		// The bridge decodes the window it was given.
		if (c.flags & 1) {
			u16 io = (u16)fake_pci_get(bf, PCI_IO_BASE, 2);
			KTEST_EXPECT_EQ(t, (u64)((io & 0xf0) << 8), w->start & 0xf000);
		} else {
			u32 mem = fake_pci_get(bf, PCI_MEMORY_BASE, 4);
			KTEST_EXPECT_EQ(t, (u64)((mem & 0xfff0) << 16), w->start);
			KTEST_EXPECT_EQ(t, (u64)((mem & 0xfff00000) | 0xfffff), w->end);
		}
		fake_pci_free(fp);
	}
}

static void enable_needs_addresses(struct ktest *t)
{
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, fp);
	struct fake_fn *fn = fake_pci_add(fp, 0, PCI_DEVFN(1, 0), 0x1234, 0x0040, 0xff0000, 0);
	fake_pci_bar(fn, 0, 0x1000, 0, 0x80000000);
	fake_pci_bar(fn, 1, 0x100, 1, 0x2000);
	KTEST_ASSERT(t, fake_pci_scan(fp));
	struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
	KTEST_ASSERT(t, dev);
	u32 writes = fn->writes;
	// Never claimed: no window holds it, so decoding stays off.
	KTEST_EXPECT_EQ(t, pci_enable_resources(dev, 0x3), -EINVAL);
	dev->resource[1].flags |= RES_FLAG_UNSET;
	KTEST_EXPECT_EQ(t, pci_enable_resources(dev, 0x2), -EINVAL);
	KTEST_EXPECT_EQ(t, fn->writes, writes);
	dev->resource[1].flags &= ~RES_FLAG_UNSET;
	KTEST_EXPECT_EQ(t, pci_claim_resource(dev, 0), 0);
	KTEST_EXPECT_EQ(t, pci_claim_resource(dev, 1), 0);
	KTEST_EXPECT_EQ(t, pci_enable_resources(dev, 0x3), 0);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, PCI_COMMAND, 2) & 3u, 3u);
	fake_pci_free(fp);
}

static void placement_alignment(struct ktest *t)
{
	static const struct {
		unsigned long flags;
		u64 start;
		u64 want;
	} cases[] = {
		{ RES_FLAG_IO, 0x1100, 0x1400 },   // ISA aliases the upper three quarters
		{ RES_FLAG_IO, 0x1000, 0x1000 },
		{ RES_FLAG_IO, 0x10c0, 0x10c0 },
		{ RES_FLAG_MEM, 0xa0000, 0x100000 }, // the first megabyte stays for legacy devices
		{ RES_FLAG_MEM, 0x200000, 0x200000 },
	};
	struct pci_bus bus = {};
	struct pci_dev dev = {};

	dev.bus = &bus;
	for (const auto &c : cases) {
		struct resource r = { .start = c.start, .end = c.start + 0xff, .flags = c.flags };
		KTEST_EXPECT_MSG(t, pcibios_align_resource(&dev, &r, 0x100, 0x100) == c.want,
				 "%#llx -> %#llx", (unsigned long long)c.start,
				 (unsigned long long)pcibios_align_resource(&dev, &r, 0x100, 0x100));
	}
}

KTEST_SUITE(pci_setup_bus, KTEST_CASE(window_sizes), KTEST_CASE(enable_needs_addresses),
	    KTEST_CASE(placement_alignment));
