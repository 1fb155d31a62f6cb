// The length of an expansion ROM's chain of images: the last-image bit, a zero length, a header
// that is not a ROM's, and data structures that would lie outside the ROM.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/pci.h>

// An image at off: signature, the data structure at off + 0x40, its length in 512-byte units.
static void rom_image(u8 *rom, unsigned int off, u16 units, bool last, u16 pds = 0x40)
{
	rom[off] = 0x55;
	rom[off + 1] = 0xaa;
	rom[off + 0x18] = (u8)pds;
	rom[off + 0x19] = (u8)(pds >> 8);
	memcpy(rom + off + pds, "PCIR", 4);
	rom[off + pds + 0x10] = (u8)units;
	rom[off + pds + 0x11] = (u8)(units >> 8);
	rom[off + pds + 0x15] = last ? 0x80 : 0;
}

static void rom_sizes(struct ktest *t)
{
	static const struct {
		const char *what;
		size_t bar;
		size_t want;
		bool invalid;
	} cases[] = {
		{ "64 KB last image in a 128 KB BAR", 0x20000, 0x10000, false },
		{ "no signature", 0x1000, 0, true },
		{ "length 0", 0x1000, 0, false },
		{ "two images", 0x1000, 0x400, false },
		{ "data structure past the end", 0x1000, 0, false },
		{ "chain running past the BAR", 0x1000, 0x1000, false },
	};
	struct pci_bus bus = {};
	struct pci_dev dev = {};
	u8 *rom = (u8 *)kzalloc(0x1000, GFP_KERNEL);
	struct ktest_log log;

	KTEST_ASSERT(t, rom);
	dev.bus = &bus;
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		memset(rom, 0, 0x1000);
		switch (i) {
		case 0:
			rom_image(rom, 0, 128, true);
			break;
		case 2:
			rom_image(rom, 0, 0, false);
			break;
		case 3:
			rom_image(rom, 0, 1, false);
			rom_image(rom, 0x200, 1, true);
			break;
		case 4:
			rom_image(rom, 0, 1, true, 0x40);
			rom[0x18] = 0xf0;
			rom[0x19] = 0x0f;
			break;
		case 5:
			rom_image(rom, 0, 4, false);
			rom_image(rom, 0x800, 8, false);
			break;
		}
		ktest_log_start(&log);
		size_t got = pci_get_rom_size(&dev, (void __iomem *)rom, cases[i].bar);
		KTEST_EXPECT_MSG(t, got == cases[i].want, "%s: %zu", cases[i].what, got);
		KTEST_EXPECT_MSG(t, (ktest_log_count(&log, "Invalid ROM contents") == 1) == cases[i].invalid,
				 "%s: message", cases[i].what);
	}
	kfree(rom);
}

KTEST_SUITE(pci_rom, KTEST_CASE(rom_sizes));
