// The firmware's memory map as the kernel's e820 entries: free of the loader's own state (a map
// in, entries out), so that the host test (memmap_test.cc) runs the very same code.
//
// What the kernel may use once boot services are gone is RAM, write-back memory only; ACPI
// tables, ACPI NVS and unusable memory keep their own types; everything else (runtime code and
// data, memory-mapped I/O, the firmware's reserved ranges) is reserved. Adjacent ranges of one
// type become one entry.
#pragma once
#include <stddef.h>
#include <stdint.h>

// One descriptor as the firmware lays it out; the firmware's own descriptor size is the step
// between them (it may be larger than this).
struct fw_memory_desc {
	uint32_t type;
	uint32_t pad;
	uint64_t phys_addr;
	uint64_t virt_addr;
	uint64_t num_pages;
	uint64_t attribute;
};
static_assert(sizeof(fw_memory_desc) == 40);

struct memmap_e820 {
	uint64_t addr, size;
	uint32_t type;
} __attribute__((packed));
static_assert(sizeof(memmap_e820) == 20);

#define MEMMAP_E820_RAM 1
#define MEMMAP_E820_RESERVED 2
#define MEMMAP_E820_ACPI 3
#define MEMMAP_E820_NVS 4
#define MEMMAP_E820_UNUSABLE 5
#define MEMMAP_ATTR_WB 0x8ull

static inline uint32_t memmap_e820_type(const fw_memory_desc *md)
{
	switch (md->type) {
	case 1: // loader code
	case 2: // loader data
	case 3: // boot-services code
	case 4: // boot-services data
	case 7: // conventional memory
		return (md->attribute & MEMMAP_ATTR_WB) ? MEMMAP_E820_RAM : MEMMAP_E820_RESERVED;
	case 8:
		return MEMMAP_E820_UNUSABLE;
	case 9:
		return MEMMAP_E820_ACPI;
	case 10:
		return MEMMAP_E820_NVS;
	default:
		return MEMMAP_E820_RESERVED;
	}
}

// Fills out[0..max) from the map; the number of entries, or -1 when they do not fit. A
// descriptor size below the record's is no map at all (-1).
static inline int memmap_to_e820(const uint8_t *map, uint32_t map_size, uint32_t desc_size,
				 memmap_e820 *out, uint32_t max)
{
	uint32_t n = 0;

	if (desc_size < sizeof(fw_memory_desc))
		return -1;
	for (uint32_t off = 0; off <= map_size && map_size - off >= desc_size; off += desc_size) {
		const fw_memory_desc *md = (const fw_memory_desc *)(map + off);
		uint64_t len = md->num_pages << 12;
		uint32_t type = memmap_e820_type(md);

		if (!len)
			continue;
		if (n && out[n - 1].type == type && out[n - 1].addr + out[n - 1].size == md->phys_addr) {
			out[n - 1].size += len;
			continue;
		}
		if (n == max)
			return -1;
		out[n].addr = md->phys_addr;
		out[n].size = len;
		out[n].type = type;
		n++;
	}
	return (int)n;
}
