// RAM that no write-back range covers is uncached: a firmware that left part of memory outside
// its ranges would make the kernel run from uncached memory there. Such RAM is taken out of the
// memory map instead.
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/range.h>
#include <norvo/string.h>
#include <asm/e820.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include "mtrr.h"

// Write-back ranges, each split at most once by every uncachable one inside it.
#define RANGE_NUM 64

static struct range range[RANGE_NUM];
static struct mtrr_range_state range_state[MTRR_MAX_VAR_RANGES];
static int disable_mtrr_trim;

static int __init disable_mtrr_trim_setup(char *)
{
	disable_mtrr_trim = 1;
	return 0;
}
early_param("disable_mtrr_trim", disable_mtrr_trim_setup);

int mtrr_covered_ranges(const struct mtrr_range_state *rs, unsigned int n, u64 tom2,
			struct range *out, int az)
{
	int num[MTRR_NUM_TYPES + 1] = {};
	int nr_range = 0;

	for (unsigned i = 0; i < n; i++) {
		int type = rs[i].type;

		if (type >= MTRR_NUM_TYPES)
			continue;
		if (!rs[i].size_pfn)
			type = MTRR_NUM_TYPES;
		num[type]++;
	}
	if (!num[MTRR_TYPE_WRBACK])
		return -1;
	// Any other type makes the coverage a matter of more than write-back minus uncachable.
	if (num[MTRR_TYPE_WRBACK] + num[MTRR_TYPE_UNCACHABLE] != (int)n - num[MTRR_NUM_TYPES])
		return -1;

	memset(out, 0, sizeof(*out) * (unsigned)az);
	if (tom2)
		nr_range = add_range(out, az, nr_range, 1ULL << (32 - PAGE_SHIFT), tom2 >> PAGE_SHIFT);
	for (unsigned i = 0; i < n; i++) {
		if (rs[i].type != MTRR_TYPE_WRBACK || !rs[i].size_pfn)
			continue;
		nr_range = add_range_with_merge(out, az, nr_range, rs[i].base_pfn,
						(u64)rs[i].base_pfn + rs[i].size_pfn);
	}
	for (unsigned i = 0; i < n; i++) {
		if (rs[i].type != MTRR_TYPE_UNCACHABLE || !rs[i].size_pfn)
			continue;
		subtract_range(out, az, rs[i].base_pfn, (u64)rs[i].base_pfn + rs[i].size_pfn);
	}
	return clean_sort_range(out, az);
}

static u64 __init real_trim_memory(unsigned long start_pfn, unsigned long limit_pfn)
{
	u64 trim_start = (u64)start_pfn << PAGE_SHIFT;
	u64 trim_size = ((u64)limit_pfn << PAGE_SHIFT) - trim_start;

	return e820_update_range(trim_start, trim_size, E820_RAM, E820_RESERVED);
}

int __init mtrr_trim_uncached_memory(unsigned long end_pfn)
{
	unsigned long base, size, highest_pfn = 0;
	u32 def;
	mtrr_type type;
	u64 total_trim_size;
	int nr_range;

	if (mtrr_if != &generic_mtrr_ops || disable_mtrr_trim)
		return 0;
	def = (u32)native_read_msr(MSR_MTRRdefType);
	if ((def & 0xff) != MTRR_TYPE_UNCACHABLE)
		return 0;

	memset(range_state, 0, sizeof(range_state));
	for (unsigned i = 0; i < num_var_ranges; i++) {
		mtrr_if->get(i, &base, &size, &type);
		range_state[i].base_pfn = base;
		range_state[i].size_pfn = size;
		range_state[i].type = type;
		if (type == MTRR_TYPE_WRBACK && highest_pfn < base + size)
			highest_pfn = base + size;
	}
	// An emulator often leaves every range empty and the default uncachable, and means none
	// of it.
	if (!highest_pfn) {
		printk(KERN_INFO "CPU MTRRs all blank - virtualized system.\n");
		return 0;
	}

	nr_range = mtrr_covered_ranges(range_state, num_var_ranges, mtrr_tom2, range, RANGE_NUM);
	if (nr_range <= 0)
		return 0;

	total_trim_size = 0;
	if (range[0].start)
		total_trim_size += real_trim_memory(0, (unsigned long)range[0].start);
	for (int i = 0; i < nr_range - 1; i++)
		if (range[i].end < range[i + 1].start)
			total_trim_size += real_trim_memory((unsigned long)range[i].end,
							    (unsigned long)range[i + 1].start);
	if (range[nr_range - 1].end < end_pfn)
		total_trim_size += real_trim_memory((unsigned long)range[nr_range - 1].end, end_pfn);

	if (total_trim_size) {
		printk(KERN_WARNING "WARNING: BIOS bug: CPU MTRRs don't cover all of memory, losing %lluMB of RAM.\n",
		       total_trim_size >> 20);
		if (!changed_by_mtrr_cleanup)
			WARN_ON(1);
		printk(KERN_INFO "update e820 for mtrr\n");
		sanitize_e820_map(e820.map, ARRAY_SIZE(e820.map), &e820.nr_map);
		return 1;
	}
	return 0;
}

// The rewriting of the variable ranges into an equivalent write-back set is not offered: the
// registers stay as the firmware left them.
int __init mtrr_cleanup(unsigned)
{
	return 0;
}
