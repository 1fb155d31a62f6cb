// The fake configuration space (pci_fixture.h) and the checks that it behaves like hardware:
// absent functions read as all ones, BARs keep their flag bits and only their address bits
// change.
#include <norvo/ktest.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include "pci_fixture.h"

// Linear search of the twelve slots, comparing the whole bus number and devfn. Slots not yet taken
// are skipped by their present flag, because a zeroed slot would otherwise match bus 0, devfn 0.
// NULL is an ordinary answer here: fake_read turns it into all ones and fake_write into a dropped
// write.
static struct fake_fn *fake_find(struct fake_pci *fp, unsigned int bus, unsigned int devfn)
{
	for (auto &fn : fp->fn)
		if (fn.present && fn.bus == bus && fn.devfn == devfn)
			return &fn;
	return NULL;
}

// The upper bits of where pick the dword and its low two bits the byte lane: with 0x56781234 in
// dword 0, where 2 and size 2 shift by 16 and give 0x5678. There is no bounds check, so the caller
// keeps where below 4096 and the access inside one dword.
u32 fake_pci_get(struct fake_fn *fn, int where, int size)
{
	u32 v = fn->cfg[where >> 2] >> (8 * (where & 3));

	// Size 4 is kept apart because shifting a 32-bit one by 32 is undefined.
	return size == 4 ? v : v & ((1u << (8 * size)) - 1);
}

// Ignores wmask, which is how a test plants values in registers that a config write cannot change,
// such as the capability pointer. Only the addressed bytes are replaced: where 0x41 with size 1
// gives the mask 0x0000ff00.
void fake_pci_set(struct fake_fn *fn, int where, int size, u32 val)
{
	u32 mask = size == 4 ? ~0u : ((1u << (8 * size)) - 1) << (8 * (where & 3));

	fn->cfg[where >> 2] = (fn->cfg[where >> 2] & ~mask) | ((val << (8 * (where & 3))) & mask);
}

static int fake_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	struct fake_pci *fp = (struct fake_pci *)bus->sysdata;
	struct fake_fn *fn = fake_find(fp, bus->number, devfn);

	// Counted before the hook and the lookup, so probes of empty slots show up in the total, while
	// fn->reads counts just the reads served from the function's own registers.
	fp->reads++;
	if (fp->read_hook && fp->read_hook(fp, (u8)bus->number, (u8)devfn, where, size, val))
		return 0;
	// The all-ones answer is cut to the access size, so a 16-bit read of an absent function gives
	// 0xffff. The same answer serves offsets past the 4096 bytes that cfg holds. The access still
	// returns 0, so a scan tells an empty slot by the value and not by an error.
	if (!fn || where >= 4096) {
		*val = size == 4 ? ~0u : (1u << (8 * size)) - 1;
		return 0;
	}
	fn->reads++;
	*val = fake_pci_get(fn, where, size);
	return 0;
}

static int fake_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	struct fake_pci *fp = (struct fake_pci *)bus->sysdata;
	struct fake_fn *fn = fake_find(fp, bus->number, devfn);

	fp->writes++;
	if (fp->write_hook && fp->write_hook(fp, (u8)bus->number, (u8)devfn, where, size, val))
		return 0;
	// Dropped without an error, and this check also keeps an offset of 4096 or more from indexing
	// past cfg and wmask.
	if (!fn || where >= 4096)
		return 0;
	fn->writes++;
	// The function's own hook replaces storage altogether; a hook that wants the value kept has to
	// call fake_pci_store or fake_pci_set itself.
	if (fn->write_hook)
		fn->write_hook(fn, where, size, val);
	else
		fake_pci_store(fn, where, size, val);
	return 0;
}

// A bit changes when it lies both in the addressed bytes and in wmask. For a 4 KiB memory BAR
// holding 0x80001008, wmask is 0xfffff000, so writing all ones leaves 0xfffff008: the flag bits
// survive and the size can be read from the lowest address bit that took.
void fake_pci_store(struct fake_fn *fn, int where, int size, u32 val)
{
	u32 lane = size == 4 ? ~0u : ((1u << (8 * size)) - 1) << (8 * (where & 3));
	u32 mask = lane & fn->wmask[where >> 2];
	u32 shifted = size == 4 ? val : val << (8 * (where & 3));
	fn->cfg[where >> 2] = (fn->cfg[where >> 2] & ~mask) | (shifted & mask);
}

struct pci_ops fake_pci_ops = {
	.map_bus = NULL,
	.read = fake_read,
	.write = fake_write,
};

struct fake_pci *fake_pci_new(void)
{
	// Zeroing matters beyond the counters: it leaves every function slot free, both hooks unset,
	// root NULL so that fake_pci_free skips the bus removal, and mem2_offset 0 so that
	// fake_pci_scan adds no second window.
	struct fake_pci *fp = (struct fake_pci *)kzalloc(sizeof(*fp), GFP_KERNEL);

	if (!fp)
		return NULL;
	fp->sd.domain = FAKE_PCI_DOMAIN;
	fp->io = (struct resource){ .start = 0x1000, .end = 0xffff, .name = "fake io",
				    .flags = RES_FLAG_IO };
	fp->mem = (struct resource){ .start = 0x80000000, .end = 0x8fffffff, .name = "fake mem",
				     .flags = RES_FLAG_MEM };
	fp->busn = (struct resource){ .start = 0, .end = 0xff, .name = "fake busn",
				      .flags = RES_FLAG_BUS };
	return fp;
}

void fake_pci_free(struct fake_pci *fp)
{
	if (!fp)
		return;
	// The bus goes before the memory because its sysdata, its window resources and the registers
	// behind its config accesses are all embedded in fp. root is NULL when no scan was made or
	// when the scan failed.
	if (fp->root) {
		pci_stop_root_bus(fp->root);
		pci_remove_root_bus(fp->root);
	}
	kfree(fp);
}

// Takes the first free slot and returns NULL when all twelve are in use. A duplicate bus and devfn
// is not refused, but fake_find would keep returning the earlier entry. It has to run before
// fake_pci_scan for the enumeration to see the function.
struct fake_fn *fake_pci_add(struct fake_pci *fp, u8 bus, u8 devfn, u16 vendor, u16 device,
			     u32 class_, u8 hdr_type)
{
	for (auto &fn : fp->fn) {
		if (fn.present)
			continue;
		fn.present = true;
		fn.bus = bus;
		fn.devfn = devfn;
		// Registers start out fully writable and the lines below take that away one by one, so
		// capability bodies, the command register and the interrupt line stay writable without
		// further setup.
		for (auto &w : fn.wmask)
			w = ~0u;
		fn.cfg[0] = (u32)vendor | (u32)device << 16;
		fn.wmask[0] = 0;
		// The class sits above the revision byte, which is set to 1: class 0x020000 becomes
		// 0x02000001.
		fn.cfg[2] = class_ << 8 | 0x01;
		fn.wmask[2] = 0;
		fn.cfg[3] = (u32)hdr_type << 16;
		// In this dword the cache line size and latency timer accept writes, while the header type
		// in bits 16-23 is fixed.
		fn.wmask[3] = 0x0000ffff;
		// BARs, the ROM register and the capability pointer exist only where a test puts them.
		for (int i = 4; i <= 9; i++)
			fn.wmask[i] = 0;
		fn.wmask[0x30 >> 2] = 0;
		fn.wmask[0x34 >> 2] = 0;
		fn.wmask[0x2c >> 2] = 0;
		// No extended space: it reads as nothing.
		for (int i = 64; i < 1024; i++) {
			fn.cfg[i] = 0xffffffffu;
			fn.wmask[i] = 0;
		}
		return &fn;
	}
	return NULL;
}

// The writable mask follows from the size: 0x1000 gives 0xfffff000, so the usual sizing write of
// all ones reads back the size. The size must be a power of two, and idx can be at most 4 for a
// 64-bit BAR, since its upper half uses the next register.
void fake_pci_bar(struct fake_fn *fn, int idx, u64 size, u32 flags, u64 addr)
{
	int reg = 4 + idx;
	u32 low_mask = (flags & 1) ? 3u : 0xfu;

	fn->cfg[reg] = ((u32)addr & ~low_mask) | (flags & low_mask);
	fn->wmask[reg] = (u32)~(size - 1) & ~low_mask;
	// Memory (bit 0 clear) with the 64-bit type. Up to 4 GiB the upper half is writable
	// throughout; with 8 GiB its mask becomes 0xfffffffe.
	if ((flags & 7) == 4) {
		fn->cfg[reg + 1] = (u32)(addr >> 32);
		fn->wmask[reg + 1] = (u32)(~(size - 1) >> 32);
	}
}

void fake_pci_rom(struct fake_fn *fn, int off, u32 size, u32 addr)
{
	fn->cfg[off >> 2] = addr & PCI_ROM_ADDRESS_MASK;
	// The enable bit is writable but starts clear, because the address mask above strips it from
	// addr.
	fn->wmask[off >> 2] = (~(size - 1) & PCI_ROM_ADDRESS_MASK) | PCI_ROM_ADDRESS_ENABLE;
}

struct fake_fn *fake_pci_add_bridge(struct fake_pci *fp, u8 bus, u8 devfn, u8 secondary,
				    u8 subordinate, bool pref64)
{
	// Header type 1 makes the enumeration read dwords 6 and up as bridge registers, so the masks
	// fake_pci_add set for BARs have to be replaced below.
	struct fake_fn *fn = fake_pci_add(fp, bus, devfn, 0x1b36, 0x0001, 0x060400, 1);

	if (!fn)
		return NULL;
	// Dwords 6-9 are bus numbers and windows here, not BARs: writable.
	fn->cfg[0x18 >> 2] = (u32)bus | (u32)secondary << 8 | (u32)subordinate << 16;
	fn->wmask[0x18 >> 2] = ~0u;
	// Windows closed (base above limit), 16-bit I/O, prefetchable window 32- or 64-bit.
	fn->cfg[0x1c >> 2] = 0x000000f0;
	// The low nibble of I/O base and limit stays 0 and read-only, which announces 16-bit I/O
	// decoding; the secondary status in the upper half is read-only too.
	fn->wmask[0x1c >> 2] = 0x0000f0f0;
	// Base 0xfff0 in the low half and limit 0 in the high half: the window would start at
	// 0xfff00000 and end at 0x000fffff, which means closed.
	fn->cfg[0x20 >> 2] = 0x0000fff0;
	fn->wmask[0x20 >> 2] = 0xfff0fff0;
	fn->cfg[0x24 >> 2] = 0x0000fff0 | (pref64 ? 0x00010001 : 0);
	fn->wmask[0x24 >> 2] = 0xfff0fff0;
	// The upper base and limit dwords take writes just for a 64-bit window. The second one shares
	// its offset with an ordinary function's subsystem ids, which fake_pci_add made read-only.
	fn->wmask[0x28 >> 2] = pref64 ? ~0u : 0;
	fn->wmask[0x2c >> 2] = pref64 ? ~0u : 0;
	fn->wmask[0x30 >> 2] = 0;
	fn->wmask[0x38 >> 2] = 0;
	return fn;
}

void fake_pci_cap(struct fake_fn *fn, u8 pos, u8 id, u16 word2)
{
	// The old head has to be read before the pointer is overwritten, as it becomes the new entry's
	// link. Adding 0x40 and then 0x50 gives the chain 0x50, 0x40, 0; the first capability added
	// ends the list with 0.
	u8 next = (u8)fake_pci_get(fn, PCI_CAPABILITY_LIST, 1);

	fake_pci_set(fn, PCI_STATUS, 2, fake_pci_get(fn, PCI_STATUS, 2) | PCI_STATUS_CAP_LIST);
	fake_pci_set(fn, PCI_CAPABILITY_LIST, 1, pos);
	fake_pci_set(fn, pos, 1, id);
	fake_pci_set(fn, pos + 1, 1, next);
	fake_pci_set(fn, pos + 2, 2, word2);
}

struct pci_bus *fake_pci_scan(struct fake_pci *fp)
{
	LIST_HEAD(resources);

	pci_add_resource(&resources, &fp->io);
	pci_add_resource(&resources, &fp->mem);
	pci_add_resource(&resources, &fp->busn);
	if (fp->mem2_offset) {
		fp->mem2 = (struct resource){ .start = 0xa0000000, .end = 0xafffffff,
					      .name = "fake mem2", .flags = RES_FLAG_MEM };
		pci_add_resource_offset(&resources, &fp->mem2, fp->mem2_offset);
	}
	// The list holds pointers to resources inside fp, and &fp->sd becomes the sysdata that
	// fake_read and fake_write cast back to struct fake_pci, which works because sd is its first
	// member.
	fp->root = pci_scan_root_bus(NULL, 0, &fake_pci_ops, &fp->sd, &resources);
	// On failure the list entries still belong to this function and are freed here; root stays
	// NULL.
	if (!fp->root)
		pci_free_resource_list(&resources);
	return fp->root;
}

struct pci_dev *fake_pci_dev(struct fake_pci *fp, u8 bus, u8 devfn)
{
	struct pci_bus *b = pci_find_bus(FAKE_PCI_DOMAIN, bus);
	struct pci_dev *dev;

	(void)fp;
	if (!b)
		return NULL;
	dev = pci_get_slot(b, devfn);
	// The reference taken by the lookup is dropped at once, so the returned pointer is borrowed:
	// it is good while the fake bus exists and must not be used after fake_pci_free.
	pci_dev_put(dev);
	return dev;
}

// ---- the fixture's own checks ---------------------------------------------------------------------

static void fixture_behaves_like_hardware(struct ktest *t)
{
	struct fake_pci *fp = fake_pci_new();
	// A bare bus structure on the stack is enough, because the accessors use just its number (0
	// here) and sysdata. No scan takes place, so a plain kfree ends the test.
	struct pci_bus bus = {};
	u32 v = 0;

	KTEST_ASSERT(t, fp);
	bus.sysdata = fp;
	bus.ops = &fake_pci_ops;
	struct fake_fn *fn = fake_pci_add(fp, 0, PCI_DEVFN(1, 0), 0x1234, 0x5678, 0x020000, 0);
	fake_pci_bar(fn, 0, 0x1000, 0x8, 0x80001000);
	fake_read(&bus, PCI_DEVFN(2, 0), 0, 4, &v);
	KTEST_EXPECT_EQ(t, v, 0xffffffffu);
	// The sizing write: address bits 12-31 take the ones, and the low nibble keeps the prefetch
	// flag 8 given above.
	fake_write(&bus, PCI_DEVFN(1, 0), 0x10, 4, ~0u);
	fake_read(&bus, PCI_DEVFN(1, 0), 0x10, 4, &v);
	KTEST_EXPECT_EQ(t, v, 0xfffff008u);
	fake_write(&bus, PCI_DEVFN(1, 0), 0x00, 2, 0);
	fake_read(&bus, PCI_DEVFN(1, 0), 0x02, 2, &v);
	KTEST_EXPECT_EQ(t, v, 0x5678u);
	// Three reads were made, and the one to the absent device 2 is among them.
	KTEST_EXPECT_EQ(t, fp->reads, 3u);
	kfree(fp);
}

KTEST_SUITE(pci_fixture, KTEST_CASE(fixture_behaves_like_hardware));
