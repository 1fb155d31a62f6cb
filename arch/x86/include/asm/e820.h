// The physical memory map (e820): the firmware's list of address ranges and their types, kept as
// the live map `e820` and the firmware's view `e820_saved`.
#pragma once
#include <norvo/types.h>
#include <asm/bootparam.h>

#define E820_RAM 1
#define E820_RESERVED 2
#define E820_ACPI 3
#define E820_NVS 4
#define E820_UNUSABLE 5
#define E820_PRAM 12
// Set aside by the kernel itself (setup_data records and the like): RAM that stays reserved.
#define E820_RESERVED_KERN 128

// The largest physical address this architecture reaches: 36 bits with PAE.
#define MAX_ARCH_PFN (1ULL << (36 - 12))

// Memory below 1 MB that the old BIOS calls report as conventional, and where memory above it
// starts: the two ranges of the fallback map.
#define LOWMEMSIZE() (0x9f000)
#define HIGH_MEMORY (1024 * 1024)

// The legacy video and ROM area below 1 MB, which the BIOS keeps whatever the map says.
#define BIOS_BEGIN 0x000a0000
#define BIOS_END 0x00100000

struct e820map {
	u32 nr_map;
	struct e820entry map[E820_X_MAX];
};

extern "C" {
extern struct e820map e820;
extern struct e820map e820_saved;
extern unsigned long pci_mem_start;
extern unsigned long saved_max_pfn;

int sanitize_e820_map(struct e820entry *biosmap, int max_nr_map, u32 *pnr_map);
void __e820_add_region(struct e820map *e820x, u64 start, u64 size, int type);
void e820_add_region(u64 start, u64 size, int type);
u64 __e820_update_range(struct e820map *e820x, u64 start, u64 size, unsigned old_type,
			unsigned new_type);
u64 e820_update_range(u64 start, u64 size, unsigned old_type, unsigned new_type);
u64 early_reserve_e820(u64 size, u64 align);
void e820_mark_nosave_regions(unsigned long limit_pfn);
u64 e820_remove_range(u64 start, u64 size, unsigned old_type, int checktype);
void e820_print_type(u32 type);
void e820_print_map(const char *who);
const char *default_machine_specific_memory_setup(void);
void setup_memory_map(void);
void parse_e820_ext(u64 phys_addr, u32 data_len);
void finish_e820_parsing(void);
unsigned long e820_end_of_ram_pfn(void);
unsigned long e820_end_of_low_ram_pfn(void);
int e820_all_mapped(u64 start, u64 end, unsigned type);
int e820_any_mapped(u64 start, u64 end, unsigned type);
int e820_search_gap(unsigned long *gapstart, unsigned long *gapsize, unsigned long start_addr,
		    unsigned long long end_addr);
void e820_setup_gap(void);
void e820_reserve_resources(void);
void e820_reserve_resources_late(void);
void memblock_x86_fill(void);
void memblock_find_dma_reserve(void);

}
