// The root-bus ranges an AMD north bridge routes, read from a fixture of its registers: bus
// ranges per node and link, I/O and memory windows with the rest going to the default link,
// RAM below TOM and between 4 GB and TOM2 kept out, and the ECAM window cut out of a window
// that ends in it or encloses it.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/pci.h>
#include <asm/pci_x86.h>
#include "bus_numa.h"
#include "amd_bus.h"

// Function 0 and 1 of the bridge at 00:18, dword-indexed; every other location reads as absent.
static u32 fx_f0[64], fx_f1[64];
static u64 fx_syscfg, fx_tom2;

static u32 fx_read(u8 bus, u8 slot, u8 func, u8 offset)
{
	if (bus != 0 || slot != 0x18 || func > 1)
		return 0xffffffff;
	return (func ? fx_f1 : fx_f0)[offset >> 2];
}

static int fx_read_msr(u32 msr, u64 *val)
{
	switch (msr) {
	case 0xc001001a: // TOM: 128 MB of RAM below 4 GB
		*val = 0x08000000;
		return 0;
	case 0xc0010010:
		*val = fx_syscfg;
		return 0;
	case 0xc001001d:
		*val = fx_tom2;
		return 0;
	}
	return -5;
}

// A bus range (config map register i), an I/O window and a memory window routed to node/link.
static void fx_bus_range(int i, u8 min, u8 max, int node, int link)
{
	fx_f1[(0xe0 >> 2) + i] = 3 | node << 4 | link << 8 | min << 16 | (u32)max << 24;
}

static void fx_io(int i, u32 start, u32 end, int node, int link)
{
	fx_f1[(0xc0 >> 2) + 2 * i] = (start & 0xfff000) | 3;
	fx_f1[(0xc4 >> 2) + 2 * i] = (end & 0xfff000) | node | link << 4;
}

static void fx_mmio(int i, u64 start, u64 end, int node, int link)
{
	fx_f1[(0x80 >> 2) + 2 * i] = (u32)(start >> 8 & 0xffffff00) | 3;
	fx_f1[(0x84 >> 2) + 2 * i] = (u32)(end >> 8 & 0xffffff00) | node | link << 4;
}

static struct pci_root_info *fx_info(u8 bus)
{
	struct pci_root_info *info;

	list_for_each_entry(info, &pci_root_infos, list)
		if (info->busn.start == bus)
			return info;
	return NULL;
}

struct window {
	unsigned long flags;
	u64 start, end;
};

// Whether info's windows are exactly the n given, in any order.
static bool fx_windows_are(struct pci_root_info *info, const struct window *want, int n)
{
	struct pci_root_res *r;
	int count = 0;

	list_for_each_entry(r, &info->resources, list) {
		bool found = false;

		for (int i = 0; i < n; i++)
			found |= r->res.flags == want[i].flags && r->res.start == want[i].start &&
				 r->res.end == want[i].end;
		if (!found) {
			printk(KERN_INFO "unexpected window %pR\n", &r->res);
			return false;
		}
		count++;
	}
	return count == n;
}

static void fx_free_infos(void)
{
	struct pci_root_info *info, *ni;
	struct pci_root_res *r, *nr;

	list_for_each_entry_safe(info, ni, &pci_root_infos, list) {
		list_for_each_entry_safe(r, nr, &info->resources, list)
			kfree(r);
		list_del(&info->list);
		kfree(info);
	}
}

static void north_bridge_ranges(struct ktest *t)
{
	static struct resource mmconf = { .start = 0xe0000000, .end = 0xefffffff, .name = "mmconf",
					  .flags = RES_FLAG_MEM };
	static const struct window node1[] = {
		{ RES_FLAG_IO, 0x1000, 0x1fff },
		{ RES_FLAG_MEM, 0xc0000000, 0xc7ffffff },
	};
	// The default link's own window, split around ECAM, and all that nobody else took: no RAM,
	// no ECAM, nothing of the HyperTransport area.
	static const struct window node0[] = {
		{ RES_FLAG_IO, 0x0000, 0x0fff },
		{ RES_FLAG_IO, 0x2000, 0xffff },
		{ RES_FLAG_MEM, 0x08000000, 0xbfffffff },
		{ RES_FLAG_MEM, 0xc8000000, 0xdfffffff },
		{ RES_FLAG_MEM, 0xf0000000, 0xffffffff },
		{ RES_FLAG_MEM, 0x120000000ull, 0xfcffffffffull },
	};
	struct amd_bus_access a = { fx_read, fx_read_msr, 0x10, &mmconf };
	LIST_HEAD(saved);
	struct ktest_log log;

	list_splice_init(&pci_root_infos, &saved);
	memset(fx_f0, 0, sizeof(fx_f0));
	memset(fx_f1, 0, sizeof(fx_f1));
	fx_f0[0] = 0x12001022;
	fx_bus_range(0, 0x00, 0x3f, 0, 0);
	fx_bus_range(1, 0x40, 0x7f, 1, 2);
	fx_io(0, 0x1000, 0x1fff, 1, 2);
	fx_io(1, 0x3000, 0x3fff, 3, 0); // to a node and link no bus range names
	fx_mmio(0, 0xc0000000, 0xc7ffffff, 1, 2);
	fx_mmio(1, 0xd8000000, 0xf7ffffff, 0, 0);
	fx_syscfg = 1u << 21;
	fx_tom2 = 0x120000000ull;

	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, amd_bus_read_ranges(&a), 0);
	struct pci_root_info *i0 = fx_info(0x00), *i1 = fx_info(0x40);
	KTEST_ASSERT(t, i0 && i1);
	KTEST_EXPECT_EQ(t, i0->busn.end, 0x3full);
	KTEST_EXPECT_EQ(t, i1->busn.end, 0x7full);
	KTEST_EXPECT(t, i1->node == 1 && i1->link == 2);
	KTEST_EXPECT_EQ(t, x86_pci_root_bus_node(0x40), 1);
	KTEST_EXPECT(t, fx_windows_are(i1, node1, ARRAY_SIZE(node1)));
	KTEST_EXPECT(t, fx_windows_are(i0, node0, ARRAY_SIZE(node0)));
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "TOM2: 0000000120000000 aka 4608M"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "node 0 link 0: mmio [d8000000, f7ffffff] ==> [d8000000, dfffffff] and [f0000000, f7ffffff]"), 1);
	fx_free_infos();

	// From family 12h on only the bus ranges are read.
	a.family = 0x12;
	KTEST_EXPECT_EQ(t, amd_bus_read_ranges(&a), 0);
	i0 = fx_info(0x00);
	KTEST_ASSERT(t, i0 && fx_info(0x40));
	KTEST_EXPECT(t, list_empty(&i0->resources));
	fx_free_infos();

	// Another vendor's bridge at the place: nothing.
	fx_f0[0] = 0x12008086;
	KTEST_EXPECT_EQ(t, amd_bus_read_ranges(&a), 0);
	KTEST_EXPECT(t, list_empty(&pci_root_infos));
	list_splice_init(&saved, &pci_root_infos);
}

static void window_merging(struct ktest *t)
{
	static const struct {
		u64 start, end;
		int merge;
		int windows; // after this one
		u64 first_start, first_end;
	} steps[] = {
		{ 0x1000, 0x1fff, 1, 1, 0x1000, 0x1fff },
		{ 0x2000, 0x2fff, 1, 1, 0x1000, 0x2fff }, // touching: widened
		{ 0x3001, 0x3fff, 1, 2, 0x1000, 0x2fff }, // a gap of one: apart
		{ 0x1800, 0x27ff, 0, 3, 0x1000, 0x2fff }, // not merged when asked not to
		{ 0x5000, 0x4fff, 1, 3, 0x1000, 0x2fff }, // empty: nothing
	};
	LIST_HEAD(saved);

	list_splice_init(&pci_root_infos, &saved);
	struct pci_root_info *info = alloc_pci_root_info(0, 0xff, 0, 0);
	KTEST_ASSERT(t, info);
	for (const auto &s : steps) {
		update_res(info, s.start, s.end, RES_FLAG_MEM, s.merge);
		int n = 0;
		struct pci_root_res *r;
		list_for_each_entry(r, &info->resources, list)
			n++;
		r = list_first_entry(&info->resources, struct pci_root_res, list);
		KTEST_EXPECT_MSG(t, n == s.windows && r->res.start == s.first_start &&
				 r->res.end == s.first_end, "[%llx-%llx]: %d windows, first %pR",
				 s.start, s.end, n, &r->res);
	}
	fx_free_infos();
	list_splice_init(&saved, &pci_root_infos);
}

KTEST_SUITE(pci_amd_bus, KTEST_CASE(north_bridge_ranges), KTEST_CASE(window_merging));
