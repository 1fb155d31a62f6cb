// The firmware's ROMs below 1 MB: the video BIOS, adapter option ROMs, the extension ROM and the
// system BIOS, published once in the memory tree at start-up; and the lookup of the adapter ROM
// the BIOS shadowed for a PCI function.
//
// The area holds whatever the firmware left there: every byte is read through a read that fails
// instead of faulting, and a failed read only skips that place. The nodes are filled during
// setup_arch, before other CPUs run, and are read-only afterwards.
#include <norvo/kernel.h>
#include <norvo/ioport.h>
#include <norvo/pci.h>
#include <norvo/uaccess.h>
#include <norvo/init.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/probe_roms.h>

#define ROM_NODE_FLAGS (RES_FLAG_BUSY | RES_FLAG_READONLY | RES_FLAG_MEM)
#define ROM_STEP 2048
#define ROM_SIGNATURE 0xaa55

static struct resource video_rom_resource = {
	.start = 0xc0000,
	.end = 0xc7fff,
	.name = "Video ROM",
	.flags = ROM_NODE_FLAGS,
};

// Slots past the first start at 0 until a ROM fills them; the first adapter slot's start bounds
// the video ROM scan.
static struct resource adapter_rom_resources[ROM_ADAPTER_SLOTS] = {
	{ .start = 0xc8000, .end = 0, .name = "Adapter ROM", .flags = ROM_NODE_FLAGS },
	{ .start = 0, .end = 0, .name = "Adapter ROM", .flags = ROM_NODE_FLAGS },
	{ .start = 0, .end = 0, .name = "Adapter ROM", .flags = ROM_NODE_FLAGS },
	{ .start = 0, .end = 0, .name = "Adapter ROM", .flags = ROM_NODE_FLAGS },
	{ .start = 0, .end = 0, .name = "Adapter ROM", .flags = ROM_NODE_FLAGS },
	{ .start = 0, .end = 0, .name = "Adapter ROM", .flags = ROM_NODE_FLAGS },
};

static struct resource extension_rom_resource = {
	.start = 0xe0000,
	.end = 0xeffff,
	.name = "Extension ROM",
	.flags = ROM_NODE_FLAGS,
};

static struct resource system_rom_resource = {
	.start = 0xf0000,
	.end = 0xfffff,
	.name = "System ROM",
	.flags = ROM_NODE_FLAGS,
};

static bool rom_read(const struct rom_area *a, unsigned long phys, void *dst, size_t len)
{
	return __probe_kernel_read(dst, a->base + phys, len) == 0;
}

static bool romsignature(const struct rom_area *a, unsigned long phys)
{
	u16 sig;

	return rom_read(a, phys, &sig, sizeof(sig)) && sig == ROM_SIGNATURE;
}

// The bytes of a valid image add up to 0 modulo 256.
static bool romchecksum(const struct rom_area *a, unsigned long phys, unsigned long length)
{
	u8 buf[256], sum = 0;

	while (length) {
		size_t n = min(length, (unsigned long)sizeof(buf));

		if (!rom_read(a, phys, buf, n))
			return false;
		for (size_t i = 0; i < n; i++)
			sum = (u8)(sum + buf[i]);
		phys += n;
		length -= n;
	}
	return sum == 0;
}

// The length byte of the image at phys, in bytes; false when it cannot be read.
static bool rom_length(const struct rom_area *a, unsigned long phys, unsigned long *length)
{
	u8 units;

	if (!rom_read(a, phys + 2, &units, 1))
		return false;
	*length = (unsigned long)units * 512;
	return true;
}

void probe_roms_area(const struct rom_area *a)
{
	struct rom_nodes *n = a->nodes;
	unsigned long start, length, upper;
	unsigned int i;

	for (start = (unsigned long)n->video->start; start < n->adapter[0].start; start += ROM_STEP) {
		if (!romsignature(a, start))
			continue;
		n->video->start = start;
		if (!rom_length(a, start, &length))
			continue;
		// A length of 0 or a bad checksum keeps the node's initial end.
		if (length && romchecksum(a, start, length))
			n->video->end = start + length - 1;
		request_resource(a->root, n->video);
		break;
	}

	start = max(round_up((unsigned long)n->video->end + 1, (unsigned long)ROM_STEP),
		    (unsigned long)n->adapter[0].start);

	request_resource(a->root, n->system);
	upper = (unsigned long)n->system->start;

	// The extension ROM's length byte is not trusted: the checksum covers the whole node.
	if (romsignature(a, (unsigned long)n->extension->start) &&
	    romchecksum(a, (unsigned long)n->extension->start, (unsigned long)resource_size(n->extension))) {
		request_resource(a->root, n->extension);
		upper = (unsigned long)n->extension->start;
	}

	for (i = 0; i < ROM_ADAPTER_SLOTS && start < upper; start += ROM_STEP) {
		if (!romsignature(a, start) || !rom_length(a, start, &length))
			continue;
		if (!length || start + length > upper || !romchecksum(a, start, length))
			continue;
		n->adapter[i].start = start;
		n->adapter[i].end = start + length - 1;
		request_resource(a->root, &n->adapter[i]);
		start = (unsigned long)n->adapter[i++].end & ~(unsigned long)(ROM_STEP - 1);
	}
}

static struct rom_nodes boot_rom_nodes = {
	.video = &video_rom_resource,
	.adapter = adapter_rom_resources,
	.extension = &extension_rom_resource,
	.system = &system_rom_resource,
};

void __init probe_roms(void)
{
	// ROM addresses are reached through the direct mapping of the first megabyte.
	const struct rom_area a = {
		.base = (const u8 *)__va(0),
		.nodes = &boot_rom_nodes,
		.root = &iomem_resource,
	};

	probe_roms_area(&a);
}

// ---- a PCI function's shadowed option ROM ---------------------------------------------------

// The device's own IDs, or those of an entry of its driver's table (up to the first with vendor
// 0): one option ROM often serves a family of devices.
static bool match_id(struct pci_dev *pdev, u16 vendor, u16 device)
{
	if (pdev->vendor == vendor && pdev->device == device)
		return true;
	if (pdev->driver && pdev->driver->id_table)
		for (const struct pci_device_id *id = pdev->driver->id_table; id->vendor; id++)
			if (id->vendor == vendor && id->device == device)
				return true;
	return false;
}

// The PCI data structure's offsets (from the image header; those past it from the structure).
enum {
	ROM_PCI_DATA_OFFSET = 0x18,
	ROM_PCI_VENDOR = 4,
	ROM_PCI_DEVICE = 6,
	ROM_PCI_DEVICE_LIST = 8,
	ROM_PCI_REVISION = 0xc,
};

static bool rom_word(const struct rom_area *a, unsigned long phys, u16 *v)
{
	return rom_read(a, phys, v, sizeof(*v));
}

static bool probe_list(const struct rom_area *a, struct pci_dev *pdev, u16 vendor,
		       unsigned long list)
{
	u16 device;

	for (; rom_word(a, list, &device) && device; list += 2)
		if (match_id(pdev, vendor, device))
			return true;
	return false;
}

struct resource *find_oprom_in(const struct rom_area *a, struct pci_dev *pdev)
{
	for (unsigned int i = 0; i < ROM_ADAPTER_SLOTS; i++) {
		struct resource *res = &a->nodes->adapter[i];
		u16 offset, vendor, device, list, rev;

		if (res->end == 0)
			break;
		unsigned long rom = (unsigned long)res->start;
		if (!rom_word(a, rom + ROM_PCI_DATA_OFFSET, &offset) ||
		    !rom_word(a, rom + offset + ROM_PCI_VENDOR, &vendor) ||
		    !rom_word(a, rom + offset + ROM_PCI_DEVICE, &device))
			continue;
		if (match_id(pdev, vendor, device))
			return res;
		// Structures from revision 3 on may list further devices the image serves.
		if (rom_word(a, rom + offset + ROM_PCI_DEVICE_LIST, &list) &&
		    rom_word(a, rom + offset + ROM_PCI_REVISION, &rev) && rev >= 3 && list &&
		    probe_list(a, pdev, vendor, rom + offset + list))
			return res;
	}
	return NULL;
}

static struct resource *find_oprom(struct pci_dev *pdev)
{
	const struct rom_area a = {
		.base = (const u8 *)__va(0),
		.nodes = &boot_rom_nodes,
		.root = &iomem_resource,
	};

	return find_oprom_in(&a, pdev);
}

void __iomem *pci_map_biosrom(struct pci_dev *pdev)
{
	struct resource *oprom = find_oprom(pdev);

	if (!oprom)
		return NULL;
	return ioremap_nocache(oprom->start, (unsigned long)resource_size(oprom));
}

void pci_unmap_biosrom(void __iomem *image)
{
	iounmap(image);
}

size_t pci_biosrom_size(struct pci_dev *pdev)
{
	struct resource *oprom = find_oprom(pdev);

	return oprom ? (size_t)resource_size(oprom) : 0;
}
