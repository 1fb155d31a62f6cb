// The boot loader's PCI ROM records: a function takes the image of the record naming it only
// when the image lies inside the record, other functions' records are passed over, and a chain
// that loops back on itself ends.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/pci.h>
#include <asm/pci_x86.h>
#include <asm/bootparam.h>
#include <asm/setup.h>
#include <asm/page.h>

// The record as the loader lays it out: the chain header, then the function and the image.
struct rom_record {
	u64 next;
	u32 type, len;
	u16 vendor, devid;
	u64 pcilen;
	u32 segment, bus, device, function;
	u8 data[32];
} __packed;

static void setup_rom_records(struct ktest *t)
{
	static const struct {
		const char *what;
		u16 devid;
		u32 len;
		u64 pcilen;
		bool taken;
		bool warned;
	} cases[] = {
		{ "image inside its record", 0x1111, 28 + 16, 16, true, false },
		{ "image one byte longer than its record", 0x1111, 28 + 16, 17, false, true },
		{ "record shorter than its fields", 0x1111, 10, 0, false, true },
		{ "another function's record", 0x2222, 28 + 16, 16, false, false },
	};
	struct pci_sysdata sd = {};
	struct pci_bus bus = {};
	struct pci_dev dev = {};
	u64 saved = boot_params.hdr.setup_data;
	struct rom_record *rec = (struct rom_record *)kzalloc(sizeof(*rec), GFP_KERNEL);
	struct ktest_log log;

	KTEST_ASSERT(t, rec);
	bus.sysdata = &sd;
	bus.number = 2;
	dev.bus = &bus;
	dev.devfn = PCI_DEVFN(3, 1);
	dev.vendor = 0x1af4;
	dev.device = 0x1111;
	dev_set_name(&dev.dev, "ktest-rom");
	for (const auto &c : cases) {
		memset(rec, 0, sizeof(*rec));
		rec->type = SETUP_PCI;
		rec->len = c.len;
		rec->vendor = 0x1af4;
		rec->devid = c.devid;
		rec->pcilen = c.pcilen;
		rec->bus = 2;
		rec->device = 3;
		rec->function = 1;
		dev.rom = 0;
		dev.romlen = 0;
		boot_params.hdr.setup_data = __pa(rec);
		ktest_log_start(&log);
		KTEST_EXPECT_EQ(t, pcibios_add_device(&dev), 0);
		KTEST_EXPECT_MSG(t, (dev.rom == __pa(rec) + 44 && dev.romlen == c.pcilen) == c.taken,
				 "%s: rom %#llx len %zu", c.what, (unsigned long long)dev.rom, dev.romlen);
		KTEST_EXPECT_MSG(t, (dev.rom != 0) == c.taken, "%s: rom set", c.what);
		KTEST_EXPECT_MSG(t, (ktest_log_count(&log, "does not fit its record") == 1) == c.warned,
				 "%s: warning", c.what);
	}
	// A chain that points back at itself.
	rec->next = __pa(rec);
	rec->devid = 0x2222;
	boot_params.hdr.setup_data = __pa(rec);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, pcibios_add_device(&dev), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "setup_data: chain longer than"), 1);
	boot_params.hdr.setup_data = saved;
	kfree(dev.dev.kobj.name);
	kfree(rec);
}

KTEST_SUITE(pci_setup_rom, KTEST_CASE(setup_rom_records));
