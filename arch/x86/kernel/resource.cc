// Device memory is never placed over firmware areas: the ROM window below 4 GiB, and every range
// the firmware's memory map names, whatever its type (RAM, reserved, ACPI tables).
#include <norvo/ioport.h>
#include <asm/e820.h>

#define BIOS_ROM_BASE 0xffe00000ULL
#define BIOS_ROM_END 0xffffffffULL

// Keeps the larger of the two parts of the window outside [start, end].
static void arch_resource_clip(struct resource *res, resource_size_t start, resource_size_t end)
{
	resource_size_t low = 0, high = 0;

	if (res->end < start || res->start > end)
		return;
	if (res->start < start)
		low = start - res->start;
	if (res->end > end)
		high = res->end - end;
	if (low > high)
		res->end = start - 1;
	else
		res->start = end + 1;
}

void arch_remove_reservations(struct resource *avail)
{
	if (!(avail->flags & RES_FLAG_MEM))
		return;
	arch_resource_clip(avail, BIOS_ROM_BASE, BIOS_ROM_END);
	for (u32 i = 0; i < e820.nr_map; i++) {
		const struct e820entry *entry = &e820.map[i];

		arch_resource_clip(avail, entry->addr, entry->addr + entry->size - 1);
	}
}
