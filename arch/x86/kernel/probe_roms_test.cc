// The legacy ROM scan over a fixture of the area from 0xC0000 to 1 MB: where the video ROM ends
// and the adapter scan begins, the bounds the extension and system ROMs set, the slot limit, and
// the lookup of a function's option ROM by its IDs.
#include <norvo/ktest.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/ioport.h>
#include <norvo/vmalloc.h>
#include <norvo/pci.h>
#include <asm/probe_roms.h>

#define AREA_START 0xc0000UL
#define AREA_SIZE 0x40000UL

// From vmalloc space for the length of a case: the smallest machine has no 256 KB to spare for
// the whole run.
static u8 *rom_area_buf;

static bool rom_area_get(void)
{
	rom_area_buf = (u8 *)vmalloc(AREA_SIZE);
	return rom_area_buf != NULL;
}

static void rom_area_put(void)
{
	vfree(rom_area_buf);
	rom_area_buf = NULL;
}

struct rom_fixture {
	struct resource root;
	struct resource video, adapter[ROM_ADAPTER_SLOTS], extension, system;
	struct rom_nodes nodes;
	struct rom_area area;
};

static void rom_fixture_init(struct rom_fixture *f)
{
	const unsigned long flags = RES_FLAG_BUSY | RES_FLAG_READONLY | RES_FLAG_MEM;

	memset(f, 0, sizeof(*f));
	memset(rom_area_buf, 0, AREA_SIZE);
	f->root = { .start = 0, .end = 0xfffff, .name = "low memory", .flags = RES_FLAG_MEM };
	f->video = { .start = 0xc0000, .end = 0xc7fff, .name = "Video ROM", .flags = flags };
	for (auto &r : f->adapter)
		r = { .start = 0, .end = 0, .name = "Adapter ROM", .flags = flags };
	f->adapter[0].start = 0xc8000;
	f->extension = { .start = 0xe0000, .end = 0xeffff, .name = "Extension ROM", .flags = flags };
	f->system = { .start = 0xf0000, .end = 0xfffff, .name = "System ROM", .flags = flags };
	f->nodes = { &f->video, f->adapter, &f->extension, &f->system };
	f->area = { rom_area_buf - AREA_START, &f->nodes, &f->root };
}

static void rom_fixture_release(struct rom_fixture *f)
{
	struct resource *nodes[] = { &f->video, &f->extension, &f->system };

	for (struct resource *r : nodes)
		if (r->parent)
			release_resource(r);
	for (auto &r : f->adapter)
		if (r.parent)
			release_resource(&r);
}

// An image of `units` 512-byte blocks at phys (a bare header for 0), its last byte making the
// sum 0 unless `bad`. Below the extension ROM's place only that part is written, its sum taking
// what lies beyond as it is: an image may reach into a present extension ROM without changing it.
static void put_rom(unsigned long phys, u8 units, bool bad)
{
	const unsigned long bytes = units ? units * 512UL : 512;
	const unsigned long limit = phys < 0xe0000 ? 0xe0000 : AREA_START + AREA_SIZE;
	const unsigned long written = min(bytes, limit - phys);
	u8 *p = rom_area_buf + (phys - AREA_START);
	u8 sum = 0;

	p[0] = 0x55;
	p[1] = 0xaa;
	p[2] = units;
	for (unsigned long i = 3; i < written - 1; i++)
		p[i] = (u8)(i * 7 + phys);
	p[written - 1] = 0;
	for (unsigned long i = 0; i < bytes; i++)
		sum = (u8)(sum + p[i]);
	p[written - 1] = (u8)(-sum + (bad ? 1 : 0));
}

struct rom_place {
	unsigned long phys;
	u8 units; // 0 ends the list
	bool bad;
};

static void scan_layouts(struct ktest *t)
{
	static const struct {
		const char *what;
		struct rom_place roms[8];
		bool extension;
		unsigned long video_start, video_end;
		bool video_listed;
		unsigned long adapters[ROM_ADAPTER_SLOTS + 1][2]; // ends with { 0, 0 }
		bool extension_listed;
	} cases[] = {
		{ "32 KB video ROM, adapter right after", { { 0xc0000, 0x40, false }, { 0xc8000, 0x10, false } },
		  false, 0xc0000, 0xc7fff, true, { { 0xc8000, 0xc9fff } }, false },
		{ "bad video checksum keeps the initial end",
		  { { 0xc0000, 0x40, true }, { 0xc8000, 0x10, false } },
		  false, 0xc0000, 0xc7fff, true, { { 0xc8000, 0xc9fff } }, false },
		{ "48 KB video ROM moves the adapter scan to 0xcc000",
		  { { 0xc0000, 0x60, false }, { 0xcc000, 0x08, false } },
		  false, 0xc0000, 0xcbfff, true, { { 0xcc000, 0xccfff } }, false },
		{ "video ROM found past the first place", { { 0xc0800, 0x20, false } },
		  false, 0xc0800, 0xc47ff, true, { { 0, 0 } }, false },
		{ "no video ROM: none listed, adapters still scanned", { { 0xd0000, 0x04, false } },
		  false, 0xc0000, 0xc7fff, false, { { 0xd0000, 0xd07ff } }, false },
		{ "adapter past the extension ROM is dropped",
		  { { 0xc0000, 0x40, false }, { 0xdf800, 0x08, false } },
		  true, 0xc0000, 0xc7fff, true, { { 0, 0 } }, true },
		{ "the same adapter without an extension ROM is kept",
		  { { 0xc0000, 0x40, false }, { 0xdf800, 0x08, false } },
		  false, 0xc0000, 0xc7fff, true, { { 0xdf800, 0xe07ff } }, false },
		{ "bad adapter checksum and zero length skipped",
		  { { 0xc8000, 0x04, true }, { 0xc9000, 0x00, false }, { 0xca000, 0x04, false } },
		  false, 0xc0000, 0xc7fff, false, { { 0xca000, 0xca7ff } }, false },
		{ "at most six adapter ROMs",
		  { { 0xc8000, 4, false }, { 0xc9000, 4, false }, { 0xca000, 4, false },
		    { 0xcb000, 4, false }, { 0xcc000, 4, false }, { 0xcd000, 4, false },
		    { 0xce000, 4, false } },
		  false, 0xc0000, 0xc7fff, false,
		  { { 0xc8000, 0xc87ff }, { 0xc9000, 0xc97ff }, { 0xca000, 0xca7ff },
		    { 0xcb000, 0xcb7ff }, { 0xcc000, 0xcc7ff }, { 0xcd000, 0xcd7ff } }, false },
	};
	static struct rom_fixture f;

	KTEST_ASSERT(t, rom_area_get());
	for (const auto &c : cases) {
		rom_fixture_init(&f);
		// The 64 KB extension ROM's length byte is not read: a bare header, summed whole.
		if (c.extension)
			put_rom(0xe0000, 0x80, false);
		for (const struct rom_place *r = c.roms; r < c.roms + ARRAY_SIZE(c.roms) && r->phys; r++)
			put_rom(r->phys, r->units, r->bad);
		probe_roms_area(&f.area);

		KTEST_EXPECT_MSG(t, f.video.start == c.video_start && f.video.end == c.video_end,
				 "%s: video [%#lx-%#lx]", c.what, (unsigned long)f.video.start,
				 (unsigned long)f.video.end);
		KTEST_EXPECT_MSG(t, (f.video.parent != NULL) == c.video_listed, "%s: video listed",
				 c.what);
		KTEST_EXPECT_MSG(t, (f.extension.parent != NULL) == c.extension_listed,
				 "%s: extension listed", c.what);
		KTEST_EXPECT_MSG(t, f.system.parent == &f.root, "%s: system ROM listed", c.what);
		for (unsigned int i = 0; i < ROM_ADAPTER_SLOTS; i++) {
			const unsigned long *want = c.adapters[i];
			bool filled = f.adapter[i].end != 0;

			KTEST_EXPECT_MSG(t, filled == (want[1] != 0) && (!filled ||
					 (f.adapter[i].start == want[0] && f.adapter[i].end == want[1] &&
					  f.adapter[i].parent == &f.root)),
					 "%s: adapter %u [%#lx-%#lx]", c.what, i,
					 (unsigned long)f.adapter[i].start, (unsigned long)f.adapter[i].end);
			if (!want[1])
				break;
		}
		rom_fixture_release(&f);
	}
	rom_area_put();
}

// An image's PCI data structure: its IDs, and from revision 3 on a list of further devices.
static void put_pci_data(unsigned long phys, u16 vendor, u16 device, u16 rev,
			 const u16 *list, unsigned int n)
{
	u8 *p = rom_area_buf + (phys - AREA_START);
	const u16 pcir = 0x40, list_off = 0x20;

	memcpy(p + 0x18, &pcir, 2);
	memcpy(p + pcir + 4, &vendor, 2);
	memcpy(p + pcir + 6, &device, 2);
	memcpy(p + pcir + 0xc, &rev, 2);
	if (n) {
		memcpy(p + pcir + 8, &list_off, 2);
		memcpy(p + pcir + list_off, list, n * sizeof(*list));
	}
}

static void option_rom_lookup(struct ktest *t)
{
	static const u16 served[] = { 0x10d3, 0x10d4, 0 };
	static const struct {
		u16 vendor, device;
		int slot; // -1: none
	} cases[] = {
		{ 0x8086, 0x100e, 0 },
		{ 0x8086, 0x10d4, 1 },	// on the revision-3 image's list
		{ 0x8086, 0x10d5, -1 }, // on no list
		{ 0x1234, 0x1111, -1 }, // the video ROM is never an adapter node
	};
	static struct rom_fixture f;
	static struct pci_dev dev;

	KTEST_ASSERT(t, rom_area_get());
	rom_fixture_init(&f);
	put_rom(0xc0000, 0x40, false);
	put_rom(0xc8000, 0x08, false);
	put_rom(0xc9000, 0x08, false);
	probe_roms_area(&f.area);
	// Filled after the scan: the checksums do not matter to the lookup.
	put_pci_data(0xc0000, 0x1234, 0x1111, 0, NULL, 0);
	put_pci_data(0xc8000, 0x8086, 0x100e, 0, NULL, 0);
	put_pci_data(0xc9000, 0x8086, 0x10d3, 3, served, ARRAY_SIZE(served));

	for (const auto &c : cases) {
		memset(&dev, 0, sizeof(dev));
		dev.vendor = c.vendor;
		dev.device = c.device;
		struct resource *got = find_oprom_in(&f.area, &dev);
		KTEST_EXPECT_MSG(t, got == (c.slot < 0 ? NULL : &f.adapter[c.slot]), "%04x:%04x",
				 c.vendor, c.device);
	}
	// The list of a structure before revision 3 is not read.
	put_pci_data(0xc9000, 0x8086, 0x10d3, 2, served, ARRAY_SIZE(served));
	dev.device = 0x10d4;
	KTEST_EXPECT(t, find_oprom_in(&f.area, &dev) == NULL);
	rom_fixture_release(&f);
	rom_area_put();
}

KTEST_SUITE(probe_roms, KTEST_CASE(scan_layouts), KTEST_CASE(option_rom_lookup));
