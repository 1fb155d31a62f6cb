// The memory map the firmware handed over at boot, kept untouched and published under
// /sys/firmware/memmap for a loader of a second kernel.
#pragma once
#include <norvo/types.h>

extern "C" {
// end is exclusive; type is not copied and must outlive the entry.
int firmware_map_add_early(u64 start, u64 end, const char *type);
int firmware_map_add_hotplug(u64 start, u64 end, const char *type);
int firmware_map_remove(u64 start, u64 end, const char *type);
}
