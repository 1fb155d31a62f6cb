// The boot-time memory test ("memtest=") and the checks that memory set-up makes of itself.
//
// The test runs before the page allocator receives any memory: every free range of the boot
// memory lists is filled with a pattern through the direct mapping and read back, and the words
// that come back different are reserved, so that their frames are never handed out.
#include <norvo/memtest.h>
#include <norvo/memblock.h>
#include <norvo/mm.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/cmdline.h>
#include <norvo/bug.h>
#include <asm/page.h>
#include <norvo/cpumask.h>

int memtest_pattern __initdata;
int mminit_loglevel;
int vm_committed_as_batch = 32;

// The last entry is "NORVOrlz" as it lies in memory.
static const u64 patterns[] __initconst = {
	0x0000000000000000ULL, 0xffffffffffffffffULL, 0x5555555555555555ULL, 0xaaaaaaaaaaaaaaaaULL,
	0x1111111111111111ULL, 0x2222222222222222ULL, 0x4444444444444444ULL, 0x8888888888888888ULL,
	0x3333333333333333ULL, 0x6666666666666666ULL, 0x9999999999999999ULL, 0xccccccccccccccccULL,
	0x7777777777777777ULL, 0xbbbbbbbbbbbbbbbbULL, 0xddddddddddddddddULL, 0xeeeeeeeeeeeeeeeeULL,
	0x7a6c724f56524f4eULL,
};

static int __init parse_memtest(char *arg)
{
	memtest_pattern = arg ? (int)simple_strtoul(arg, NULL, 0) : (int)ARRAY_SIZE(patterns);
	return 0;
}
early_param("memtest", parse_memtest);

// The words are reached through the direct mapping, so [start, end) must lie below its end.
static volatile u64 *word_at(phys_addr_t addr)
{
	return (volatile u64 *)__va(addr);
}

void memtest_fill(u64 pattern, phys_addr_t start, phys_addr_t end)
{
	phys_addr_t s = ALIGN(start, sizeof(u64));

	if (s >= end)
		return;
	for (phys_addr_t n = (end - s) / sizeof(u64); n; n--, s += sizeof(u64))
		*word_at(s) = pattern;
}

void memtest_check(u64 pattern, phys_addr_t start, phys_addr_t end,
		   void (*report)(u64 pattern, phys_addr_t bad_start, phys_addr_t bad_end))
{
	phys_addr_t s = ALIGN(start, sizeof(u64));
	phys_addr_t start_bad = 0, last_bad = 0;

	if (s >= end)
		return;
	for (phys_addr_t n = (end - s) / sizeof(u64); n; n--, s += sizeof(u64)) {
		if (*word_at(s) == pattern)
			continue;
		if (start_bad && s == last_bad + sizeof(u64)) {
			last_bad = s;
			continue;
		}
		if (start_bad)
			report(pattern, start_bad, last_bad + sizeof(u64));
		start_bad = last_bad = s;
	}
	if (start_bad)
		report(pattern, start_bad, last_bad + sizeof(u64));
}

static void __init reserve_bad_mem(u64 pattern, phys_addr_t start_bad, phys_addr_t end_bad)
{
	WARN_ONCE(1, "Bad RAM detected. Use memtest86+ to perform a thorough test\n"
		     "and the memmap= parameter to reserve the bad areas.");
	pr_info("  %016llx bad mem addr %010llx - %010llx reserved\n", (unsigned long long)pattern,
		(unsigned long long)start_bad, (unsigned long long)end_bad);
	memblock_reserve(start_bad, end_bad - start_bad);
}

static void __init do_one_pass(u64 pattern, phys_addr_t start, phys_addr_t end)
{
	phys_addr_t this_start, this_end;
	u64 i;

	for_each_free_mem_range(i, NUMA_NO_NODE, &this_start, &this_end, NULL) {
		this_start = clamp(this_start, start, end);
		this_end = clamp(this_end, start, end);
		if (this_start >= this_end)
			continue;
		// Printed byte-reversed, so that the digits read as the bytes lie in memory.
		pr_info("  %010llx - %010llx pattern %016llx\n", (unsigned long long)this_start,
			(unsigned long long)this_end,
			(unsigned long long)__builtin_bswap64(pattern));
		memtest_fill(pattern, this_start, this_end);
		memtest_check(pattern, this_start, this_end, reserve_bad_mem);
	}
}

void __init early_memtest(phys_addr_t start, phys_addr_t end)
{
	if (!memtest_pattern)
		return;
	pr_info("early_memtest: # of tests: %d\n", memtest_pattern);
	for (unsigned int i = memtest_pattern - 1; i < (unsigned int)memtest_pattern; i--)
		do_one_pass(patterns[i % ARRAY_SIZE(patterns)], start, end);
}

// ---- start-up checks of memory set-up ------------------------------------------------------

static int __init set_mminit_loglevel(char *str)
{
	get_option(&str, &mminit_loglevel);
	return 0;
}
early_param("mminit_loglevel", set_mminit_loglevel);

#define mminit_dprintk(level, prefix, fmt, ...)                                          \
	do {                                                                             \
		if ((level) < mminit_loglevel)                                           \
			printk(KERN_DEBUG "mminit::" prefix " " fmt, ##__VA_ARGS__);     \
	} while (0)

enum { MMINIT_VERIFY = 1, MMINIT_TRACE = 2 };

// Not start-up only: the zone list may be rebuilt later (it prints only at boot levels anyway).
void mminit_verify_zonelist(void)
{
	struct pglist_data *pgdat = &contig_page_data;
	struct zonelist *zonelist = &pgdat->node_zonelists[0];

	if (mminit_loglevel < MMINIT_VERIFY)
		return;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		struct zoneref *z;
		struct zone *listed;

		if (!populated_zone(zone))
			continue;
		printk(KERN_DEBUG "mminit::zonelist %s %d:%s = ", "general", 0, zone->name);
		for_each_zone_zonelist(listed, z, zonelist, (enum zone_type)i)
			pr_cont("0:%s ", listed->name);
		pr_cont("\n");
	}
}

// The page-flags word of this system: the zone in its top two bits, no section, node or last-CPU
// fields, and the flags from bit 0.
void __init mminit_verify_pageflags_layout(void)
{
	const int width_zone = ZONES_SHIFT, zone_pgshift = ZONES_PGSHIFT;
	const int flags = __NR_PAGEFLAGS;

	mminit_dprintk(MMINIT_TRACE, "pageflags_layout_widths",
		       "Section %d Node %d Zone %d Lastcpupid %d Flags %d\n", 0, 0, width_zone, 0,
		       flags);
	mminit_dprintk(MMINIT_TRACE, "pageflags_layout_shifts",
		       "Section %d Node %d Zone %d Lastcpupid %d\n", 0, 0, ZONES_SHIFT, 0);
	mminit_dprintk(MMINIT_TRACE, "pageflags_layout_pgshifts",
		       "Section %lu Node %lu Zone %lu Lastcpupid %lu\n", 0UL, 0UL,
		       (unsigned long)zone_pgshift, 0UL);
	mminit_dprintk(MMINIT_TRACE, "pageflags_layout_nodezoneid", "Node/Zone ID: %lu -> %lu\n",
		       (unsigned long)BITS_PER_LONG, (unsigned long)zone_pgshift);
	mminit_dprintk(MMINIT_TRACE, "pageflags_layout_usage",
		       "location: %d -> %d layout %d -> %d unused %d -> %d page-flags\n",
		       BITS_PER_LONG, zone_pgshift, zone_pgshift, flags, flags, 0);
	BUG_ON(zone_pgshift < flags);
}

void __init mminit_verify_page_links(struct page *page, enum zone_type zone, int nid,
				     unsigned long pfn)
{
	BUG_ON(nid != 0);
	BUG_ON(page_zonenum(page) != zone);
	BUG_ON(page_to_pfn(page) != pfn);
}

// The committed-memory counter is read far more often than it is exact: each CPU may hold back
// a share of the RAM per CPU before it folds its count in.
int __init mm_compute_batch_init(void)
{
	unsigned long cpus = max(1U, num_present_cpus());
	unsigned long per_cpu = totalram_pages / cpus / 256;
	unsigned long batch = max(32UL, max(2 * cpus, per_cpu));

	vm_committed_as_batch = (int)min(batch, (unsigned long)INT_MAX);
	return 0;
}
device_initcall(mm_compute_batch_init);
