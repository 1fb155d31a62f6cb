// The physical memory map: built from the firmware's list (or the old memory-size fields), reduced
// to a sorted list without overlaps, edited by "mem=" and "memmap=", printed, and entered into the
// memory resource tree.
//
// `e820` is the live map, `e820_saved` the firmware's view kept for the firmware memory map and a
// next kernel. Both are written only during start-up on the boot CPU; after finish_e820_parsing
// the live map is only retyped and read.
#include <norvo/firmware-map.h>
#include <norvo/kernel.h>
#include <norvo/export.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/bug.h>
#include <norvo/panic.h>
#include <norvo/ioport.h>
#include <norvo/cmdline.h>
#include <norvo/memblock.h>
#include <norvo/pfn.h>
#include <norvo/suspend.h>
#include <asm/e820.h>
#include <asm/setup.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>

struct e820map e820;
struct e820map e820_saved;

// The start of the address window handed to PCI devices (the largest gap below 4 GB), set by
// e820_setup_gap.
unsigned long pci_mem_start;
// The end of RAM before "memmap=exactmap" threw the firmware's map away, for crash dumps.
unsigned long saved_max_pfn;

// Set once "mem=" or "memmap=" has changed the map: it is sanitised and shown again at the end.
static int userdef __initdata;

int e820_any_mapped(u64 start, u64 end, unsigned type)
{
	for (u32 i = 0; i < e820.nr_map; i++) {
		const struct e820entry *ei = &e820.map[i];
		if (type && ei->type != type)
			continue;
		if (ei->addr >= end || ei->addr + ei->size <= start)
			continue;
		return 1;
	}
	return 0;
}

// Whether [start, end) is covered by entries of the type without holes; relies on a sorted map.
// Drivers over memory the command line reserved ask it after start-up too.
int e820_all_mapped(u64 start, u64 end, unsigned type)
{
	for (u32 i = 0; i < e820.nr_map; i++) {
		const struct e820entry *ei = &e820.map[i];
		if (type && ei->type != type)
			continue;
		if (ei->addr >= end || ei->addr + ei->size <= start)
			continue;
		if (ei->addr <= start)
			start = ei->addr + ei->size;
		if (start >= end)
			return 1;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(e820_all_mapped);

void __init __e820_add_region(struct e820map *e820x, u64 start, u64 size, int type)
{
	u32 x = e820x->nr_map;

	if (x >= ARRAY_SIZE(e820x->map)) {
		printk(KERN_ERR "e820: too many entries; ignoring [mem %#010llx-%#010llx]\n",
		       (unsigned long long)start, (unsigned long long)(start + size - 1));
		return;
	}
	e820x->map[x].addr = start;
	e820x->map[x].size = size;
	e820x->map[x].type = type;
	e820x->nr_map++;
}

void __init e820_add_region(u64 start, u64 size, int type)
{
	__e820_add_region(&e820, start, size, type);
}

void __init e820_print_type(u32 type)
{
	switch (type) {
	case E820_RAM:
	case E820_RESERVED_KERN:
		printk(KERN_CONT "usable");
		break;
	case E820_RESERVED:
		printk(KERN_CONT "reserved");
		break;
	case E820_ACPI:
		printk(KERN_CONT "ACPI data");
		break;
	case E820_NVS:
		printk(KERN_CONT "ACPI NVS");
		break;
	case E820_UNUSABLE:
		printk(KERN_CONT "unusable");
		break;
	case E820_PRAM:
		printk(KERN_CONT "persistent (type %u)", type);
		break;
	default:
		printk(KERN_CONT "type %u", type);
		break;
	}
}

void __init e820_print_map(const char *who)
{
	for (u32 i = 0; i < e820.nr_map; i++) {
		printk(KERN_INFO "%s: [mem %#018Lx-%#018Lx] ", who, (unsigned long long)e820.map[i].addr,
		       (unsigned long long)(e820.map[i].addr + e820.map[i].size - 1));
		e820_print_type(e820.map[i].type);
		printk(KERN_CONT "\n");
	}
}

// Sanitising works on the boundaries of the entries: every start and end is a change point, and
// between two points the type is the largest of the entries covering that stretch.
struct change_member {
	u64 addr;
	const struct e820entry *entry;
	bool is_start;
};

static struct change_member change_point_list[2 * E820_X_MAX] __initdata;
static struct change_member *change_point[2 * E820_X_MAX] __initdata;
static const struct e820entry *overlap_list[E820_X_MAX] __initdata;
static struct e820entry new_bios[E820_X_MAX] __initdata;

// Sorted by address; at equal addresses a start comes before an end, so that touching entries
// of one type merge instead of leaving an empty gap between them.
static bool change_point_before(const struct change_member *a, const struct change_member *b)
{
	if (a->addr != b->addr)
		return a->addr < b->addr;
	return a->is_start && !b->is_start;
}

int __init sanitize_e820_map(struct e820entry *biosmap, int max_nr_map, u32 *pnr_map)
{
	int old_nr = *pnr_map, chg_nr = 0, overlap_entries = 0, new_nr = 0;
	u32 last_type = 0;
	u64 last_addr = 0;

	if (old_nr < 2)
		return -1;
	BUG_ON(old_nr > max_nr_map);
	for (int i = 0; i < old_nr; i++)
		if (biosmap[i].addr + biosmap[i].size < biosmap[i].addr)
			return -1;

	for (int i = 0; i < old_nr; i++) {
		if (!biosmap[i].size)
			continue;
		change_point_list[chg_nr] = { biosmap[i].addr, &biosmap[i], true };
		change_point[chg_nr] = &change_point_list[chg_nr];
		chg_nr++;
		change_point_list[chg_nr] = { biosmap[i].addr + biosmap[i].size, &biosmap[i], false };
		change_point[chg_nr] = &change_point_list[chg_nr];
		chg_nr++;
	}

	// At most 2 * 131 points: an insertion sort is plenty.
	for (int i = 1; i < chg_nr; i++) {
		struct change_member *p = change_point[i];
		int j = i;
		for (; j > 0 && change_point_before(p, change_point[j - 1]); j--)
			change_point[j] = change_point[j - 1];
		change_point[j] = p;
	}

	for (int c = 0; c < chg_nr; c++) {
		const struct change_member *cp = change_point[c];
		u32 current_type = 0;

		if (cp->is_start) {
			overlap_list[overlap_entries++] = cp->entry;
		} else {
			for (int i = 0; i < overlap_entries; i++) {
				if (overlap_list[i] == cp->entry) {
					overlap_list[i] = overlap_list[--overlap_entries];
					break;
				}
			}
		}
		for (int i = 0; i < overlap_entries; i++)
			if (overlap_list[i]->type > current_type)
				current_type = overlap_list[i]->type;

		// Persistent memory ranges are devices of their own: never merged.
		if (current_type == last_type && current_type != E820_PRAM)
			continue;
		if (last_type != 0) {
			new_bios[new_nr].size = cp->addr - last_addr;
			if (new_bios[new_nr].size != 0 && ++new_nr >= max_nr_map)
				break;
		}
		if (current_type != 0) {
			new_bios[new_nr].addr = cp->addr;
			new_bios[new_nr].type = current_type;
			last_addr = cp->addr;
		}
		last_type = current_type;
	}

	memcpy(biosmap, new_bios, new_nr * sizeof(struct e820entry));
	*pnr_map = new_nr;
	return 0;
}

static int __init __append_e820_map(const struct e820entry *biosmap, int nr_map)
{
	for (int i = 0; i < nr_map; i++) {
		u64 start = biosmap[i].addr, size = biosmap[i].size;
		if (start + size < start && size)
			return -1;
		e820_add_region(start, size, biosmap[i].type);
	}
	return 0;
}

// A firmware list of fewer than two entries is not trusted: the old memory-size fields are.
static int __init append_e820_map(const struct e820entry *biosmap, int nr_map)
{
	if (nr_map < 2)
		return -1;
	return __append_e820_map(biosmap, nr_map);
}

u64 __init __e820_update_range(struct e820map *e820x, u64 start, u64 size, unsigned old_type,
			       unsigned new_type)
{
	u64 real_updated_size = 0;

	BUG_ON(old_type == new_type);
	if (size > ~0ULL - start)
		size = ~0ULL - start;
	u64 end = start + size;

	printk(KERN_DEBUG "e820: update [mem %#010Lx-%#010Lx] ", (unsigned long long)start,
	       (unsigned long long)(end - 1));
	e820_print_type(old_type);
	printk(KERN_CONT " ==> ");
	e820_print_type(new_type);
	printk(KERN_CONT "\n");

	// Entries appended below carry new_type or lie outside the range: the walk may see them.
	for (u32 i = 0; i < e820x->nr_map; i++) {
		struct e820entry *ei = &e820x->map[i];
		u64 ei_end = ei->addr + ei->size;

		if (ei->type != old_type)
			continue;
		if (ei->addr >= start && ei_end <= end) {
			ei->type = new_type;
			real_updated_size += ei->size;
			continue;
		}
		if (ei->addr < start && ei_end > end) {
			__e820_add_region(e820x, start, size, new_type);
			__e820_add_region(e820x, end, ei_end - end, ei->type);
			ei->size = start - ei->addr;
			real_updated_size += size;
			continue;
		}
		u64 final_start = max(start, ei->addr);
		u64 final_end = min(end, ei_end);
		if (final_start >= final_end)
			continue;
		__e820_add_region(e820x, final_start, final_end - final_start, new_type);
		real_updated_size += final_end - final_start;
		ei->size -= final_end - final_start;
		if (ei->addr < final_start) // the overlap was the entry's tail
			continue;
		ei->addr = final_end;
	}
	return real_updated_size;
}

u64 __init e820_update_range(u64 start, u64 size, unsigned old_type, unsigned new_type)
{
	return __e820_update_range(&e820, start, size, old_type, new_type);
}

// A hibernation image must neither save nor overwrite what is not RAM of ours: the holes between
// the map's entries (whole pages around them) and the entries of other types (the pages inside).
void __init e820_mark_nosave_regions(unsigned long limit_pfn)
{
	unsigned long pfn = 0;

	for (u32 i = 0; i < e820.nr_map; i++) {
		const struct e820entry *ei = &e820.map[i];

		if (pfn < PFN_UP(ei->addr))
			register_nosave_region(pfn, (unsigned long)PFN_UP(ei->addr));
		pfn = (unsigned long)PFN_DOWN(ei->addr + ei->size);
		if (ei->type != E820_RAM && ei->type != E820_RESERVED_KERN &&
		    PFN_UP(ei->addr) < pfn)
			register_nosave_region((unsigned long)PFN_UP(ei->addr), pfn);
		if (pfn >= limit_pfn)
			break;
	}
}

// Early memory that a later rewrite of a firmware table lives in: the firmware's own view of the
// map (which the firmware memory map in sysfs and a kexec'd kernel see) calls it reserved.
u64 __init early_reserve_e820(u64 size, u64 align)
{
	u64 addr = __memblock_alloc_base(size, align, MEMBLOCK_ALLOC_ACCESSIBLE);

	if (addr) {
		__e820_update_range(&e820_saved, addr, size, E820_RAM, E820_RESERVED);
		printk(KERN_INFO "e820: update e820_saved for early_reserve_e820\n");
		sanitize_e820_map(e820_saved.map, ARRAY_SIZE(e820_saved.map), &e820_saved.nr_map);
	}
	return addr;
}

u64 __init e820_remove_range(u64 start, u64 size, unsigned old_type, int checktype)
{
	u64 real_removed_size = 0;

	if (size > ~0ULL - start)
		size = ~0ULL - start;
	u64 end = start + size;

	printk(KERN_DEBUG "e820: remove [mem %#010Lx-%#010Lx] ", (unsigned long long)start,
	       (unsigned long long)(end - 1));
	if (checktype)
		e820_print_type(old_type);
	printk(KERN_CONT "\n");

	for (u32 i = 0; i < e820.nr_map; i++) {
		struct e820entry *ei = &e820.map[i];
		u64 ei_end = ei->addr + ei->size;

		if (checktype && ei->type != old_type)
			continue;
		if (ei->addr >= start && ei_end <= end) {
			real_removed_size += ei->size;
			memset(ei, 0, sizeof(*ei)); // gone at the next sanitise
			continue;
		}
		if (ei->addr < start && ei_end > end) {
			e820_add_region(end, ei_end - end, ei->type);
			ei->size = start - ei->addr;
			real_removed_size += size;
			continue;
		}
		u64 final_start = max(start, ei->addr);
		u64 final_end = min(end, ei_end);
		if (final_start >= final_end)
			continue;
		real_removed_size += final_end - final_start;
		ei->size -= final_end - final_start;
		if (ei->addr < final_start)
			continue;
		ei->addr = final_end;
	}
	return real_removed_size;
}

// Over RAM and persistent memory below limit_pfn: the first page frame past the last of them.
static unsigned long __init e820_end_pfn(unsigned long limit_pfn)
{
	unsigned long last_pfn = 0;

	for (u32 i = 0; i < e820.nr_map; i++) {
		const struct e820entry *ei = &e820.map[i];
		if (ei->type != E820_RAM && ei->type != E820_PRAM)
			continue;
		// Page frames are computed wide: an entry far above 4 GB must not wrap below the limit.
		u64 start_pfn = ei->addr >> PAGE_SHIFT;
		u64 end_pfn = (ei->addr + ei->size) >> PAGE_SHIFT;
		if (start_pfn >= limit_pfn)
			continue;
		if (end_pfn > limit_pfn) {
			last_pfn = limit_pfn;
			break;
		}
		if (end_pfn > last_pfn)
			last_pfn = (unsigned long)end_pfn;
	}
	if (last_pfn > MAX_ARCH_PFN)
		last_pfn = MAX_ARCH_PFN;
	printk(KERN_INFO "e820: last_pfn = %#lx max_arch_pfn = %#lx\n", last_pfn,
	       (unsigned long)MAX_ARCH_PFN);
	return last_pfn;
}

unsigned long __init e820_end_of_ram_pfn(void)
{
	return e820_end_pfn(MAX_ARCH_PFN);
}

unsigned long __init e820_end_of_low_ram_pfn(void)
{
	return e820_end_pfn(1UL << (32 - PAGE_SHIFT));
}

#define MAX_GAP_END 0x100000000ULL

int __init e820_search_gap(unsigned long *gapstart, unsigned long *gapsize,
			   unsigned long start_addr, unsigned long long end_addr)
{
	unsigned long long last = end_addr && end_addr < MAX_GAP_END ? end_addr : MAX_GAP_END;
	int found = 0;

	for (int i = e820.nr_map - 1; i >= 0; i--) {
		unsigned long long start = e820.map[i].addr;
		unsigned long long end = start + e820.map[i].size;

		if (end < start_addr)
			continue;
		if (last > end) {
			unsigned long gap = last - end;
			if (gap >= *gapsize) {
				*gapsize = gap;
				*gapstart = end;
				found = 1;
			}
		}
		if (start < last)
			last = start;
	}
	return found;
}

void __init e820_setup_gap(void)
{
	unsigned long gapstart = 0x10000000, gapsize = 0x400000;

	e820_search_gap(&gapstart, &gapsize, 0, MAX_GAP_END);
	pci_mem_start = gapstart;
	printk(KERN_INFO "e820: [mem %#010lx-%#010lx] available for PCI devices\n", gapstart,
	       gapstart + gapsize - 1);
}

void __init parse_e820_ext(u64 phys_addr, u32 data_len)
{
	struct setup_data *sdata = setup_data_map(phys_addr, data_len);

	if (!sdata)
		return;
	__append_e820_map((const struct e820entry *)sdata->data, sdata->len / sizeof(struct e820entry));
	sanitize_e820_map(e820.map, ARRAY_SIZE(e820.map), &e820.nr_map);
	printk(KERN_INFO "e820: extended physical RAM map:\n");
	e820_print_map("extended");
}

const char *__init default_machine_specific_memory_setup(void)
{
	const char *who = "BIOS-e820";
	u32 new_nr = boot_params.e820_entries;

	// The count is a byte from the loader; the list it counts has room for E820MAX entries.
	if (new_nr > E820MAX)
		new_nr = E820MAX;
	sanitize_e820_map(boot_params.e820_map, ARRAY_SIZE(boot_params.e820_map), &new_nr);
	boot_params.e820_entries = new_nr;
	if (append_e820_map(boot_params.e820_map, boot_params.e820_entries) < 0) {
		u64 mem_size;

		if (boot_params.alt_mem_k < boot_params.screen_info.ext_mem_k) {
			mem_size = boot_params.screen_info.ext_mem_k;
			who = "BIOS-88";
		} else {
			mem_size = boot_params.alt_mem_k;
			who = "BIOS-e801";
		}
		e820.nr_map = 0;
		e820_add_region(0, LOWMEMSIZE(), E820_RAM);
		e820_add_region(HIGH_MEMORY, mem_size << 10, E820_RAM);
	}
	return who;
}

void __init setup_memory_map(void)
{
	const char *who = x86_init.resources.memory_setup();

	memcpy(&e820_saved, &e820, sizeof(struct e820map));
	printk(KERN_INFO "e820: BIOS-provided physical RAM map:\n");
	e820_print_map(who);
}

static int __init parse_memopt(char *p)
{
	if (!p)
		return -EINVAL;
	if (!strcmp(p, "nopentium")) {
		setup_clear_cpu_cap(X86_FEATURE_PSE);
		return 0;
	}
	u64 mem_size = memparse(p, &p);
	// "mem=" with a value that is no size must not remove all of memory.
	if (mem_size == 0)
		return -EINVAL;
	userdef = 1;
	e820_remove_range(mem_size, ~0ULL - mem_size, E820_RAM, 1);
	return 0;
}
early_param("mem", parse_memopt);

// One piece is read whole before the map changes: a piece with anything but a separator and a
// start address after its size, or with a separator and no address, is skipped untouched.
static int __init parse_memmap_one(char *p)
{
	char *oldp = p;
	u64 start_at, mem_size;
	u32 type;

	if (!strcmp(p, "exactmap")) {
		saved_max_pfn = e820_end_of_ram_pfn();
		e820.nr_map = 0;
		userdef = 1;
		return 0;
	}
	mem_size = memparse(p, &p);
	if (p == oldp)
		return -EINVAL;
	switch (*p) {
	case '\0':
		// A size alone is "mem=": a zero size would remove all of memory.
		if (mem_size == 0)
			return -EINVAL;
		userdef = 1;
		e820_remove_range(mem_size, ~0ULL - mem_size, E820_RAM, 1);
		return 0;
	case '@':
		type = E820_RAM;
		break;
	case '#':
		type = E820_ACPI;
		break;
	case '$':
		type = E820_RESERVED;
		break;
	case '!':
		type = E820_PRAM;
		break;
	default:
		return -EINVAL;
	}
	oldp = ++p;
	start_at = memparse(p, &p);
	if (p == oldp || *p != '\0')
		return -EINVAL;
	userdef = 1;
	e820_add_region(start_at, mem_size, type);
	return 0;
}

// Each comma-separated piece stands alone: a bad one is skipped, the option itself never fails.
static int __init parse_memmap_opt(char *str)
{
	while (str) {
		char *k = strchr(str, ',');
		if (k)
			*k++ = '\0';
		parse_memmap_one(str);
		str = k;
	}
	return 0;
}
early_param("memmap", parse_memmap_opt);

void __init finish_e820_parsing(void)
{
	if (!userdef)
		return;
	if (sanitize_e820_map(e820.map, ARRAY_SIZE(e820.map), &e820.nr_map) < 0) {
		early_printk("Invalid user supplied memory map\n");
		panic("Invalid user supplied memory map");
	}
	printk(KERN_INFO "e820: user-defined physical RAM map:\n");
	e820_print_map("user");
}

static const char *__init e820_type_to_string(u32 type)
{
	switch (type) {
	case E820_RESERVED_KERN:
	case E820_RAM:
		return "System RAM";
	case E820_ACPI:
		return "ACPI Tables";
	case E820_NVS:
		return "ACPI Non-volatile Storage";
	case E820_UNUSABLE:
		return "Unusable memory";
	case E820_PRAM:
		return "Persistent RAM";
	default:
		return "reserved";
	}
}

// One record per entry of the live map, from boot memory (they live as long as the tree).
static struct resource e820_res[E820_X_MAX];
static u32 e820_res_nr;

// Reserved ranges and persistent memory above 1 MB may overlap the windows that PCI devices
// decode: they wait for the late pass, after the PCI survey has placed the windows.
static bool __init do_mark_busy(u32 type, const struct resource *res)
{
	if (res->start < (1ULL << 20))
		return true;
	return type != E820_RESERVED && type != E820_PRAM;
}

void __init e820_reserve_resources(void)
{
	e820_res_nr = e820.nr_map;
	for (u32 i = 0; i < e820_res_nr; i++) {
		struct resource *res = &e820_res[i];
		res->name = e820_type_to_string(e820.map[i].type);
		res->start = e820.map[i].addr;
		res->end = e820.map[i].addr + e820.map[i].size - 1;
		res->flags = RES_FLAG_MEM;
		if (do_mark_busy(e820.map[i].type, res)) {
			res->flags |= RES_FLAG_BUSY;
			insert_resource(&iomem_resource, res);
		}
	}
	for (u32 i = 0; i < e820_saved.nr_map; i++) {
		const struct e820entry *entry = &e820_saved.map[i];
		firmware_map_add_early(entry->addr, entry->addr + entry->size,
				       e820_type_to_string(entry->type));
	}
}

// The alignment up to which the tail after a RAM entry is held back as "RAM buffer": devices are
// not placed right against RAM whose end the firmware may have reported slightly short.
static u64 __init ram_alignment(u64 pos)
{
	u64 mb = pos >> 20;

	if (!mb)
		return 64 * 1024;
	if (mb < 16)
		return 1024 * 1024;
	return 64 * 1024 * 1024;
}

void __init e820_reserve_resources_late(void)
{
	for (u32 i = 0; i < e820_res_nr; i++) {
		struct resource *res = &e820_res[i];
		if (!res->parent && res->end)
			insert_resource_expand_to_fit(&iomem_resource, res);
	}
	for (u32 i = 0; i < e820.nr_map; i++) {
		const struct e820entry *entry = &e820.map[i];
		if (entry->type != E820_RAM)
			continue;
		u64 start = entry->addr + entry->size;
		u64 end = round_up(start, ram_alignment(start)) - 1;
		if (start >= end)
			continue;
		printk(KERN_DEBUG "e820: reserve RAM buffer [mem %#010llx-%#010llx]\n",
		       (unsigned long long)start, (unsigned long long)end);
		reserve_region_with_split(&iomem_resource, start, end, "RAM buffer");
	}
}

// Seeds the boot allocator with the RAM of the map. Everything the kernel must not overwrite is
// reserved by now, so the allocator's tables may grow from here on.
void __init memblock_x86_fill(void)
{
	memblock_allow_resize();
	for (u32 i = 0; i < e820.nr_map; i++) {
		const struct e820entry *ei = &e820.map[i];

		if (ei->type != E820_RAM && ei->type != E820_RESERVED_KERN)
			continue;
		memblock_add(ei->addr, ei->size);
	}
	memblock_trim_memory(PAGE_SIZE);
	if (memblock_debug)
		__memblock_dump_all();
}

// The DMA zone needs no early reservation on this architecture.
void __init memblock_find_dma_reserve(void)
{
}
