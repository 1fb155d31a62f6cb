// Tests of the boot memory lists and the boot allocator. The list rules run on private lists; the
// search and trim rules run with the global lists swapped for small fixtures, so the boot memory
// itself is never touched by them. These run before the hand-over to the page allocator; one case
// after it checks what the hand-over left behind.
#include <norvo/ktest.h>
#include <norvo/memblock.h>
#include <norvo/bootmem.h>
#include <norvo/errno.h>
#include <norvo/mm.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <asm/e820.h>
#include <asm/setup.h>
#include <asm/sections.h>

struct range_want {
	phys_addr_t base, size;
	unsigned long flags;
};

static void expect_regions(struct ktest *t, const struct memblock_type *type,
			   const struct range_want *want, unsigned long n)
{
	phys_addr_t total = 0;

	KTEST_EXPECT_EQ(t, type->cnt, n ? n : 1);
	for (unsigned long i = 0; i < n && i < type->cnt; i++) {
		KTEST_EXPECT_EQ(t, type->regions[i].base, want[i].base);
		KTEST_EXPECT_EQ(t, type->regions[i].size, want[i].size);
		KTEST_EXPECT_EQ(t, type->regions[i].flags, want[i].flags);
		total += want[i].size;
	}
	if (!n)
		KTEST_EXPECT_EQ(t, type->regions[0].size, 0);
	KTEST_EXPECT_EQ(t, type->total_size, total);
}

// A private list on a small static array; it never grows (the cases stay below its capacity).
static struct memblock_region fixture_regions[8];

static void fixture_reset(struct memblock_type *type)
{
	memset(fixture_regions, 0, sizeof(fixture_regions));
	fixture_regions[0].nid = MAX_NUMNODES;
	type->cnt = 1;
	type->max = ARRAY_SIZE(fixture_regions);
	type->total_size = 0;
	type->regions = fixture_regions;
}

static void add_and_merge_table(struct ktest *t)
{
	struct add_step {
		phys_addr_t base, size;
		int nid;
		unsigned long flags;
	};
	static const struct {
		struct add_step add[3];
		unsigned int nadd;
		struct range_want want[3];
		unsigned int nwant;
	} cases[] = {
		// Overlapping ranges become one.
		{ { { 0x1000, 0x2000, 0, 0 }, { 0x2000, 0x3000, 0, 0 } }, 2, { { 0x1000, 0x4000, 0 } }, 1 },
		// A range wholly inside a region changes nothing.
		{ { { 0x1000, 0x4000, 0, 0 }, { 0x2000, 0x1000, 0, 0 } }, 2, { { 0x1000, 0x4000, 0 } }, 1 },
		// Touching ranges merge; disjoint ones are kept apart and sorted.
		{ { { 0x2000, 0x1000, 0, 0 }, { 0x1000, 0x1000, 0, 0 } }, 2, { { 0x1000, 0x2000, 0 } }, 1 },
		{ { { 0x5000, 0x1000, 0, 0 }, { 0x1000, 0x1000, 0, 0 } },
		  2,
		  { { 0x1000, 0x1000, 0 }, { 0x5000, 0x1000, 0 } },
		  2 },
		// A range bridging two regions fills the gap and the three merge.
		{ { { 0x1000, 0x1000, 0, 0 }, { 0x3000, 0x1000, 0, 0 }, { 0x1800, 0x2000, 0, 0 } },
		  3,
		  { { 0x1000, 0x3000, 0 } },
		  1 },
		// Covered parts keep the existing region's flags; only the gaps get the new ones.
		{ { { 0x1000, 0x2000, 0, MEMBLOCK_HOTPLUG }, { 0x0, 0x4000, 0, 0 } },
		  2,
		  { { 0x0, 0x1000, 0 }, { 0x1000, 0x2000, MEMBLOCK_HOTPLUG }, { 0x3000, 0x1000, 0 } },
		  3 },
		// Neighbours on different nodes are not merged.
		{ { { 0x1000, 0x1000, 0, 0 }, { 0x2000, 0x1000, MAX_NUMNODES, 0 } },
		  2,
		  { { 0x1000, 0x1000, 0 }, { 0x2000, 0x1000, 0 } },
		  2 },
		// Size 0 adds nothing; the list stays empty.
		{ { { 0x1000, 0, 0, 0 } }, 1, {}, 0 },
		// A range running past the top of the address space is cut at the top.
		{ { { PHYS_ADDR_MAX - 0xfff, 0x2000, 0, 0 } }, 1, { { PHYS_ADDR_MAX - 0xfff, 0xfff, 0 } }, 1 },
	};
	struct memblock_type type;

	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		fixture_reset(&type);
		for (unsigned int s = 0; s < cases[i].nadd; s++) {
			const struct add_step *a = &cases[i].add[s];
			KTEST_EXPECT_EQ(t, memblock_add_range(&type, a->base, a->size, a->nid, a->flags), 0);
		}
		expect_regions(t, &type, cases[i].want, cases[i].nwant);
	}
}

static void remove_splits_and_empties(struct ktest *t)
{
	struct memblock_type type;
	static const struct range_want split[] = { { 0x1000, 0x1000, 0 }, { 0x3000, 0x2000, 0 } };

	fixture_reset(&type);
	memblock_add_range(&type, 0x1000, 0x4000, 0, 0);
	KTEST_EXPECT_EQ(t, memblock_remove_range(&type, 0x2000, 0x1000), 0);
	expect_regions(t, &type, split, ARRAY_SIZE(split));
	// Removing everything leaves the empty list (one region of size 0), which takes a new
	// range as its first region.
	KTEST_EXPECT_EQ(t, memblock_remove_range(&type, 0, 0x10000), 0);
	expect_regions(t, &type, NULL, 0);
	memblock_add_range(&type, 0x7000, 0x1000, 0, 0);
	static const struct range_want again[] = { { 0x7000, 0x1000, 0 } };
	expect_regions(t, &type, again, 1);
}

// A full list cannot grow until resizing is allowed; then it doubles, keeps every region, and
// its new array is itself reserved boot memory.
static void full_list_doubles_only_when_allowed(struct ktest *t)
{
	const unsigned long n = INIT_MEMBLOCK_REGIONS;
	const phys_addr_t bytes = PAGE_ALIGN(n * sizeof(struct memblock_region));
	int can_resize = memblock_can_resize;
	struct memblock_type type;

	// The array comes from boot memory: doubling releases the old array's reservation, which
	// for a static array would release part of the kernel image.
	type.regions = (struct memblock_region *)memblock_virt_alloc(bytes, PAGE_SIZE);
	type.cnt = 1;
	type.max = n;
	type.total_size = 0;
	type.regions[0].nid = MAX_NUMNODES;
	for (unsigned long i = 0; i < n; i++)
		memblock_add_range(&type, 0x100000 + i * 0x2000, 0x1000, 0, 0);
	KTEST_ASSERT(t, type.cnt == n);

	memblock_can_resize = 0;
	KTEST_EXPECT_EQ(t, memblock_add_range(&type, 0x10000000, 0x1000, 0, 0), -ENOMEM);
	KTEST_EXPECT_EQ(t, type.cnt, n);
	KTEST_EXPECT_EQ(t, type.max, n);

	memblock_can_resize = 1;
	KTEST_EXPECT_EQ(t, memblock_add_range(&type, 0x10000000, 0x1000, 0, 0), 0);
	memblock_can_resize = can_resize;
	KTEST_EXPECT_EQ(t, type.cnt, n + 1);
	KTEST_EXPECT_EQ(t, type.max, 2 * n);
	KTEST_EXPECT_EQ(t, type.total_size, (n + 1) * 0x1000);
	unsigned long sorted = 1;
	for (unsigned long i = 0; i < n; i++)
		sorted &= type.regions[i].base == 0x100000 + i * 0x2000;
	KTEST_EXPECT(t, sorted);
	KTEST_EXPECT_EQ(t, type.regions[n].base, 0x10000000);
	KTEST_EXPECT(t, memblock_is_region_reserved(__pa(type.regions), 2 * bytes));

	memblock_free(__pa(type.regions), 2 * bytes);
}

// The search and trim rules work on the global lists; these cases swap in fixtures.
static struct memblock_region swap_memory[8], swap_reserved[8];

struct memblock_swap {
	struct memblock saved;
	int can_resize;
};

static void swap_in(struct memblock_swap *s, phys_addr_t limit)
{
	s->saved = memblock;
	s->can_resize = memblock_can_resize;
	memblock_can_resize = 0;
	memset(swap_memory, 0, sizeof(swap_memory));
	memset(swap_reserved, 0, sizeof(swap_reserved));
	memblock.memory = { 1, ARRAY_SIZE(swap_memory), 0, swap_memory };
	memblock.reserved = { 1, ARRAY_SIZE(swap_reserved), 0, swap_reserved };
	memblock.current_limit = limit;
}

static void swap_out(struct memblock_swap *s)
{
	memblock = s->saved;
	memblock_can_resize = s->can_resize;
}

static void find_searches_top_down_above_first_page(struct ktest *t)
{
	static const struct {
		phys_addr_t size, align, start, end;
		phys_addr_t want;
	} cases[] = {
		{ 0x1000, 0x1000, 0, 0x10000, 0xf000 },	// the highest free place
		{ 0x100, 0x1000, 0, 0x10000, 0xf000 },	// rounded down to the alignment
		{ 0x1000, 0x1000, 0, 0x9000, 0x7000 },	// below the reservation
		{ 0x2000, 0x1000, 0x9000, 0x10000, 0xe000 },
		{ 0x8000, 0x1000, 0, 0x10000, 0 },	// no gap is large enough
		{ 0x1000, 0x1000, 0, 0x2000, 0x1000 },	// never the first page
		{ 0x1000, 0x1000, 0, 0x1000, 0 },
		{ 0x7000, 0x1000, 0, 0, 0x1000 },	// end 0: the current limit
		{ 0x1000, 0x1000, 0, 0, 0x7000 },
	};
	struct memblock_swap s;
	phys_addr_t got[ARRAY_SIZE(cases)];
	phys_addr_t a1, a2;
	int r1, r2;

	swap_in(&s, 0x8000);
	memblock_add(0, 0x10000);
	memblock_reserve(0x8000, 0x1000);
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++)
		got[i] = memblock_find_in_range(cases[i].start, cases[i].end, cases[i].size,
						cases[i].align);
	// An allocation reserves what it found; the next one goes below it.
	a1 = memblock_alloc_range_nid(0x1000, 0x1000, 0, 0x10000, NUMA_NO_NODE);
	a2 = memblock_alloc_range_nid(0x1000, 0x1000, 0, 0x10000, NUMA_NO_NODE);
	r1 = memblock_is_reserved(a1);
	r2 = memblock_is_reserved(0xdfff);
	swap_out(&s);

	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++)
		KTEST_EXPECT_EQ(t, got[i], cases[i].want);
	KTEST_EXPECT_EQ(t, a1, 0xf000);
	KTEST_EXPECT_EQ(t, a2, 0xe000);
	KTEST_EXPECT(t, r1);
	KTEST_EXPECT(t, !r2);
}

static void trim_and_limit_cut_the_memory_list(struct ktest *t)
{
	struct memblock_swap s;
	struct memblock_type trimmed, limited_mem, limited_res;
	struct memblock_region trimmed_r[8], mem_r[8], res_r[8];

	swap_in(&s, MEMBLOCK_ALLOC_ANYWHERE);
	memblock_add(0x1100, 0x4e00);	// [0x1100, 0x5f00) keeps [0x2000, 0x5000)
	memblock_add(0x7100, 0x0800);	// no whole page: removed
	memblock_trim_memory(0x1000);
	trimmed = memblock.memory;
	memcpy(trimmed_r, swap_memory, sizeof(trimmed_r));
	swap_out(&s);

	swap_in(&s, MEMBLOCK_ALLOC_ANYWHERE);
	memblock_add(0x1000, 0x1000);
	memblock_add(0x3000, 0x3000);
	memblock_reserve(0x3800, 0x2000);
	// 8 KiB of memory end in the middle of the second range.
	memblock_enforce_memory_limit(0x2000);
	limited_mem = memblock.memory;
	limited_res = memblock.reserved;
	memcpy(mem_r, swap_memory, sizeof(mem_r));
	memcpy(res_r, swap_reserved, sizeof(res_r));
	swap_out(&s);

	static const struct range_want want_trim[] = { { 0x2000, 0x3000, 0 } };
	static const struct range_want want_mem[] = { { 0x1000, 0x1000, 0 }, { 0x3000, 0x1000, 0 } };
	static const struct range_want want_res[] = { { 0x3800, 0x800, 0 } };
	trimmed.regions = trimmed_r;
	limited_mem.regions = mem_r;
	limited_res.regions = res_r;
	expect_regions(t, &trimmed, want_trim, ARRAY_SIZE(want_trim));
	expect_regions(t, &limited_mem, want_mem, ARRAY_SIZE(want_mem));
	expect_regions(t, &limited_res, want_res, ARRAY_SIZE(want_res));
}

// Boot memory is seeded from the memory map: its RAM, trimmed to whole pages, and nothing else.
static void memory_list_matches_the_map(struct ktest *t)
{
	phys_addr_t ram = 0;
	unsigned long wrong = 0;

	for (u32 i = 0; i < e820.nr_map; i++) {
		const struct e820entry *e = &e820.map[i];
		phys_addr_t addr = e->addr, last = e->addr + e->size;
		phys_addr_t start = round_up(addr, PAGE_SIZE);
		phys_addr_t end = round_down(last, PAGE_SIZE);

		if (e->type == E820_RAM || e->type == E820_RESERVED_KERN) {
			if (end > start) {
				ram += end - start;
				wrong += !memblock_is_region_memory(start, end - start);
			}
		} else {
			wrong += memblock_is_memory(e->addr) != 0;
		}
	}
	KTEST_EXPECT_EQ(t, wrong, 0);
	KTEST_EXPECT_EQ(t, memblock_phys_mem_size(), ram);
	// The kernel image is reserved, and so is everything the allocator handed out so far.
	KTEST_EXPECT(t, memblock_is_region_reserved(__pa(_text), __bss_stop - _text));
}

// What the loader handed over stays reserved: the initial RAM disk and the setup_data records.
static void loader_data_is_reserved(struct ktest *t)
{
	// Where start-up left the RAM disk: in place, or moved below the end of the direct mapping.
	u64 image = initrd_start ? __pa(initrd_start) : 0;
	u64 size = initrd_end - initrd_start;
	unsigned long unreserved = 0;

	if (image && size)
		KTEST_EXPECT(t, memblock_is_region_reserved(image, size) &&
					!memblock_find_in_range(image, image + size, PAGE_SIZE, PAGE_SIZE));
	for (u64 pa = boot_params.hdr.setup_data; pa;) {
		const struct setup_data *d = (const struct setup_data *)__va((unsigned long)pa);
		unreserved += !memblock_is_reserved(pa) || !memblock_is_reserved(pa + sizeof(*d) + d->len - 1);
		pa = d->next;
	}
	KTEST_EXPECT_EQ(t, unreserved, 0);
}

// Left for the case after the hand-over: the array the reserved list grew into.
static struct memblock_region *grown_reserved_array;

// The live reserved list grows into boot memory; the hand-over must give that array back without
// leaving the list pointing into it.
static void reserved_list_grows_into_boot_memory(struct ktest *t)
{
	const phys_addr_t piece = 64, stride = 256;
	unsigned long before = memblock.reserved.cnt;
	phys_addr_t area, n = 0;

	KTEST_ASSERT(t, memblock.reserved.max == INIT_MEMBLOCK_REGIONS);
	area = memblock_find_in_range(0, MEMBLOCK_ALLOC_ACCESSIBLE, 256 * stride, PAGE_SIZE);
	KTEST_ASSERT(t, area);
	while (memblock.reserved.max == INIT_MEMBLOCK_REGIONS && n < 256)
		KTEST_ASSERT(t, memblock_reserve(area + n++ * stride, piece) == 0);
	KTEST_EXPECT_EQ(t, memblock.reserved.max, 2 * INIT_MEMBLOCK_REGIONS);
	KTEST_EXPECT_LE(t, n, INIT_MEMBLOCK_REGIONS);
	KTEST_EXPECT(t, memblock_is_region_reserved(__pa(memblock.reserved.regions),
						    2 * INIT_MEMBLOCK_REGIONS *
							    sizeof(struct memblock_region)));
	// Piece by piece: the grown array itself may lie in the area's upper part.
	unsigned long still_reserved = 0;
	for (phys_addr_t i = 0; i < n; i++)
		memblock_free(area + i * stride, piece);
	for (phys_addr_t i = 0; i < n; i++)
		still_reserved += memblock_is_reserved(area + i * stride) != 0;
	KTEST_EXPECT_EQ(t, still_reserved, 0);
	// Only the new array's own reservation may have been added.
	KTEST_EXPECT_LE(t, memblock.reserved.cnt, before + 1);
	grown_reserved_array = memblock.reserved.regions;
}

KTEST_EARLY_SUITE(memblock, KTEST_CASE(add_and_merge_table), KTEST_CASE(remove_splits_and_empties),
		  KTEST_CASE(full_list_doubles_only_when_allowed),
		  KTEST_CASE(find_searches_top_down_above_first_page),
		  KTEST_CASE(trim_and_limit_cut_the_memory_list), KTEST_CASE(memory_list_matches_the_map),
		  KTEST_CASE(loader_data_is_reserved),
		  KTEST_CASE(reserved_list_grows_into_boot_memory));

// After the hand-over the lists are back on their static arrays: the pages of a grown array
// belong to the page allocator now, and what the lists describe is still there.
static void handover_leaves_lists_off_freed_pages(struct ktest *t)
{

	KTEST_EXPECT_EQ(t, memblock.reserved.max, INIT_MEMBLOCK_REGIONS);
	KTEST_EXPECT_EQ(t, memblock.memory.max, INIT_MEMBLOCK_REGIONS);
	KTEST_EXPECT(t, memblock_is_reserved(__pa(_text)));
	KTEST_EXPECT(t, memblock_is_memory(__pa(_text)));
	if (grown_reserved_array) {
		KTEST_EXPECT_NE(t, (unsigned long)memblock.reserved.regions,
				(unsigned long)grown_reserved_array);
		KTEST_EXPECT(t, !PageReserved(virt_to_page(grown_reserved_array)));
	}
}

// A boot allocation after the hand-over is served by the slab allocator (with a one-time
// warning) and leaves the lists alone.
static void late_boot_allocation_uses_slab(struct ktest *t)
{
	unsigned long cnt = memblock.reserved.cnt;
	phys_addr_t total = memblock.reserved.total_size;
	unsigned char *p;

	KTEST_FAULT_BEGIN(t);
	p = (unsigned char *)__alloc_bootmem(100, SMP_CACHE_BYTES, 0);
	KTEST_FAULT_END(t);
	KTEST_ASSERT(t, p);
	KTEST_EXPECT_GE(t, ksize(p), 100);
	unsigned long nonzero = 0;
	for (int i = 0; i < 100; i++)
		nonzero += p[i] != 0;
	KTEST_EXPECT_EQ(t, nonzero, 0);
	KTEST_EXPECT_EQ(t, memblock.reserved.cnt, cnt);
	KTEST_EXPECT_EQ(t, memblock.reserved.total_size, total);
	kfree(p);
}

// The initial RAM disk survives the hand-over and the allocations after it: its pages never
// reach the page allocator. The boot test hands the kernel's own ELF image over as the disk.
static void initrd_survives_handover(struct ktest *t)
{
	unsigned long image = initrd_start ? __pa(initrd_start) : 0, size = initrd_end - initrd_start;

	if (!image || !size) {
		KTEST_EXPECT_EQ(t, boot_params.hdr.ramdisk_image | boot_params.hdr.ramdisk_size, 0);
		return;
	}
	unsigned long reserved = 0, frames = PAGE_ALIGN(size) >> PAGE_SHIFT;
	for (unsigned long i = 0; i < frames; i++)
		reserved += PageReserved(pfn_to_page((image >> PAGE_SHIFT) + i)) != 0;
	KTEST_EXPECT_EQ(t, reserved, frames);
	KTEST_EXPECT_EQ(t, memcmp(__va(image), "\x7f" "ELF", 4), 0);
}

KTEST_SUITE(bootmem_handover, KTEST_CASE(handover_leaves_lists_off_freed_pages),
	    KTEST_CASE(initrd_survives_handover),
	    KTEST_CASE(late_boot_allocation_uses_slab));
