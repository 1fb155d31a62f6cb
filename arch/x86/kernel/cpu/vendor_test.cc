// The vendor drivers' decisions that follow from a processor description alone: which driver a
// vendor string selects, the legacy names and cache-size corrections, TLB counts from the
// descriptor and extended leaves, the AMD errata ranges and K6/K7 rules, WinChip and Cyrix
// naming. Fixtures are plain cpuinfo_x86 records; nothing here touches an MSR or a port.
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/elf.h>
#include "cpu.h"

// Runs tables of processor descriptions through the vendor drivers' decision functions and
// compares the results with expected values. Tests that need a processor record build a fresh one
// here for each row, so capability bits and names set by one row cannot reach the next. Some
// results land in kernel globals instead: the matching test puts this_cpu back, and the TLB tests
// save, clear and restore the counts around their calls. Driver lookups walk the registered
// cpu_devs list. A record starts zeroed, with CPUID level 1, one core and a cache size of -1,
// which stands for unknown.
static struct cpuinfo_x86 fixture(u8 family, u8 model, u8 stepping)
{
	struct cpuinfo_x86 c = {};
	c.x86 = family;
	c.x86_model = model;
	c.x86_mask = stepping;
	c.cpuid_level = 1;
	c.x86_cache_size = -1;
	c.x86_max_cores = 1;
	return c;
}

// Stops at the first empty slot, so the registered drivers must sit in cpu_devs without gaps.
// Returns NULL for a vendor that has no registered driver.
static const struct cpu_dev *dev_by_vendor(int vendor)
{
	for (int i = 0; i < X86_VENDOR_NUM && cpu_devs[i]; i++)
		if (cpu_devs[i]->c_x86_vendor == vendor)
			return cpu_devs[i];
	return NULL;
}

// Pins the position of each driver in cpu_devs, not just its presence. The position follows the
// number given at registration: Transmeta registers with 6 and UMC with 7, and they are expected
// as the sixth and seventh entries.
static void registration_order(struct ktest *t)
{
	static const struct {
		const char *name;
		int vendor;
	} order[] = {
		{ "Intel", X86_VENDOR_INTEL },	       { "AMD", X86_VENDOR_AMD },
		{ "NSC", X86_VENDOR_NSC },	       { "Cyrix", X86_VENDOR_CYRIX },
		{ "Centaur", X86_VENDOR_CENTAUR },     { "Transmeta", X86_VENDOR_TRANSMETA },
		{ "UMC", X86_VENDOR_UMC },
	};
	for (size_t i = 0; i < ARRAY_SIZE(order); i++) {
		// Must stop the test on an empty slot, since the next two checks dereference it.
		KTEST_ASSERT(t, cpu_devs[i] != NULL);
		KTEST_EXPECT_STREQ(t, cpu_devs[i]->c_vendor, order[i].name);
		KTEST_EXPECT_EQ(t, cpu_devs[i]->c_x86_vendor, order[i].vendor);
	}
	// The slot after the last expected driver has to be empty, so adding a driver means extending
	// the table above.
	KTEST_EXPECT(t, cpu_devs[ARRAY_SIZE(order)] == NULL);
}

// The whole vendor string must match one of a driver's names; near misses get the default.
static void vendor_matching(struct ktest *t)
{
	static const struct {
		const char *id;
		int vendor;
	} cases[] = {
		{ "GenuineIntel", X86_VENDOR_INTEL },
		{ "AuthenticAMD", X86_VENDOR_AMD },
		{ "Geode by NSC", X86_VENDOR_NSC },
		{ "CyrixInstead", X86_VENDOR_CYRIX },
		{ "CentaurHauls", X86_VENDOR_CENTAUR },
		{ "GenuineTMx86", X86_VENDOR_TRANSMETA },
		{ "TransmetaCPU", X86_VENDOR_TRANSMETA },	/* the second name */
		{ "UMC UMC UMC", X86_VENDOR_UMC },
		{ "GenuineIntex", X86_VENDOR_UNKNOWN },
		{ "AuthenticAM", X86_VENDOR_UNKNOWN },		/* a prefix is not a match */
		{ "genuineintel", X86_VENDOR_UNKNOWN },
	};
	// get_cpu_vendor also repoints the global this_cpu, which the running system uses, so the real
	// driver is kept here and put back after the loop.
	const struct cpu_dev *saved = this_cpu;
	for (const auto &k : cases) {
		struct cpuinfo_x86 c = fixture(6, 0, 0);
		strcpy(c.x86_vendor_id, k.id);
		get_cpu_vendor(&c);
		KTEST_EXPECT_EQ(t, c.x86_vendor, k.vendor);
		// The default driver is not one of the registered entries, so dev_by_vendor cannot find it
		// and it is recognised by its name instead.
		if (k.vendor != X86_VENDOR_UNKNOWN)
			KTEST_EXPECT(t, this_cpu == dev_by_vendor(k.vendor));
		else
			KTEST_EXPECT_STREQ(t, this_cpu->c_vendor, "Unknown");
	}
	this_cpu = saved;
}

// Finds the driver's table entry for the family and indexes its names directly by model, so the
// model must lie within model_names. The table has to end with an entry of family 0. NULL means
// either that the family has no entry or that the model's slot is empty: for UMC family 4, model 0
// gives NULL and model 1 gives U5D.
static const char *legacy_name(const struct cpu_dev *dev, int family, int model)
{
	for (const struct legacy_cpu_model_info *info = dev->legacy_models; info->family; info++)
		if (info->family == family)
			return info->model_names[model];
	return NULL;
}

static void legacy_model_names(struct ktest *t)
{
	// A NULL name expects no legacy name. Such rows sit between named models to catch a table
	// shifted by one slot, and Intel family 7 covers a family with no entry at all.
	static const struct {
		int vendor, family, model;
		const char *name;
	} cases[] = {
		{ X86_VENDOR_INTEL, 4, 0, "486 DX-25/33" },
		{ X86_VENDOR_INTEL, 4, 6, NULL },
		{ X86_VENDOR_INTEL, 4, 9, "486 DX/4-WB" },
		{ X86_VENDOR_INTEL, 5, 4, "Pentium MMX" },
		{ X86_VENDOR_INTEL, 5, 5, NULL },
		{ X86_VENDOR_INTEL, 5, 9, "Quark SoC X1000" },
		{ X86_VENDOR_INTEL, 6, 2, NULL },
		{ X86_VENDOR_INTEL, 6, 4, "Pentium II (Deschutes)" },
		{ X86_VENDOR_INTEL, 6, 5, "Pentium II (Deschutes)" },
		{ X86_VENDOR_INTEL, 6, 9, NULL },
		{ X86_VENDOR_INTEL, 6, 11, "Pentium III (Tualatin)" },
		{ X86_VENDOR_INTEL, 6, 12, NULL },
		{ X86_VENDOR_INTEL, 15, 0, "Pentium 4 (Unknown)" },
		{ X86_VENDOR_INTEL, 15, 3, NULL },
		{ X86_VENDOR_INTEL, 15, 5, "Pentium 4 (Foster)" },
		{ X86_VENDOR_INTEL, 7, 0, NULL },
		{ X86_VENDOR_AMD, 4, 3, "486 DX/2" },
		{ X86_VENDOR_AMD, 4, 4, NULL },
		{ X86_VENDOR_AMD, 4, 14, "Am5x86-WT" },
		{ X86_VENDOR_AMD, 4, 15, "Am5x86-WB" },
		{ X86_VENDOR_AMD, 5, 0, NULL },
		{ X86_VENDOR_UMC, 4, 0, NULL },
		{ X86_VENDOR_UMC, 4, 1, "U5D" },
		{ X86_VENDOR_UMC, 4, 2, "U5S" },
		{ X86_VENDOR_CYRIX, 4, 1, NULL },
	};
	for (const auto &k : cases) {
		const struct cpu_dev *dev = dev_by_vendor(k.vendor);
		KTEST_ASSERT(t, dev != NULL);
		const char *name = legacy_name(dev, k.family, k.model);
		// When either side is NULL the pointers are compared, which passes only if both are NULL.
		// The string comparison is thus left with two real strings.
		if (!k.name || !name)
			KTEST_EXPECT(t, name == k.name);
		else
			KTEST_EXPECT_STREQ(t, name, k.name);
	}
}

// Passes a reported cache size to a vendor's correction hook and checks what comes back. Most
// corrections depend on the exact model or stepping, so rows just outside the affected range
// expect the size unchanged: AMD family 6 model 4 turns 64 into 256 at steppings 0 and 1 but keeps
// 64 at stepping 2. The C3 rows undo a factor of 256: 64 << 8 is 16384 and comes back as 64.
static void legacy_cache_sizes(struct ktest *t)
{
	static const struct {
		unsigned int (*fn)(struct cpuinfo_x86 *, unsigned int);
		u8 family, model, stepping;
		unsigned int in, out;
	} cases[] = {
		{ intel_size_cache, 6, 11, 1, 0, 256 },		/* Tualatin reporting nothing */
		{ intel_size_cache, 6, 11, 1, 512, 512 },
		{ intel_size_cache, 6, 10, 0, 0, 0 },
		{ intel_size_cache, 5, 9, 0, 0, 16 },		/* Quark */
		{ intel_size_cache, 5, 9, 0, 256, 16 },
		{ amd_size_cache, 6, 3, 0, 1, 64 },		/* erratum T13 */
		{ amd_size_cache, 6, 3, 1, 1, 1 },
		{ amd_size_cache, 6, 4, 0, 64, 256 },
		{ amd_size_cache, 6, 4, 1, 64, 256 },
		{ amd_size_cache, 6, 4, 2, 64, 64 },
		{ amd_size_cache, 15, 4, 0, 64, 64 },
		{ centaur_size_cache, 6, 7, 0, 64 << 8, 64 },	/* C3 counting in the wrong unit */
		{ centaur_size_cache, 6, 8, 3, 256 << 8, 256 },
		{ centaur_size_cache, 6, 9, 1, 65, 64 },	/* Nehemiah stepping 1 */
		{ centaur_size_cache, 6, 9, 1, 64, 64 },
		{ centaur_size_cache, 6, 9, 2, 65, 65 },
	};
	for (const auto &k : cases) {
		struct cpuinfo_x86 c = fixture(k.family, k.model, k.stepping);
		KTEST_EXPECT_EQ(t, k.fn(&c, k.in), k.out);
	}
}

// A copy of the global TLB entry counts, lli for instruction and lld for data, by page size.
// tlb_save_and_clear fills it by position, so the field order must match its initializer.
struct tlb_counts {
	u16 lli_4k, lli_2m, lli_4m, lld_4k, lld_2m, lld_4m, lld_1g;
};

// Clearing matters as much as saving: intel_tlb_scan only raises a count, so a larger value left
// from the real processor would hide what the fixtures produce. Pair each call with tlb_restore.
static struct tlb_counts tlb_save_and_clear(void)
{
	struct tlb_counts s = { tlb_lli_4k, tlb_lli_2m, tlb_lli_4m, tlb_lld_4k,
				tlb_lld_2m, tlb_lld_4m, tlb_lld_1g };
	tlb_lli_4k = tlb_lli_2m = tlb_lli_4m = 0;
	tlb_lld_4k = tlb_lld_2m = tlb_lld_4m = tlb_lld_1g = 0;
	return s;
}

static void tlb_restore(const struct tlb_counts &s)
{
	tlb_lli_4k = s.lli_4k;
	tlb_lli_2m = s.lli_2m;
	tlb_lli_4m = s.lli_4m;
	tlb_lld_4k = s.lld_4k;
	tlb_lld_2m = s.lld_2m;
	tlb_lld_4m = s.lld_4m;
	tlb_lld_1g = s.lld_1g;
}

// Descriptors that describe one TLB twice, in one result or in two, give the larger count.
static void intel_tlb_descriptors(struct ktest *t)
{
	struct tlb_counts saved = tlb_save_and_clear();

	// AL = 1 is the repeat count and must not be read as descriptor 0x01 (32 iTLB 4K entries).
	// 0xb0: iTLB 4K 128; 0x03: dTLB 4K 64; 0x5a: dTLB 2M/4M 32; 0x63: dTLB 1G 4.
	const unsigned int first[4] = { 0x03b00001, 0x0000005a, 0, 0x00000063 };
	// Each register holds four descriptor bytes, lowest first, in the order EAX, EBX, ECX, EDX.
	// EAX 0x03b00001 thus carries the repeat count 0x01, an empty byte, 0xb0 and 0x03.
	intel_tlb_scan(first);
	KTEST_EXPECT_EQ(t, tlb_lli_4k, 128);
	KTEST_EXPECT_EQ(t, tlb_lld_4k, 64);
	KTEST_EXPECT_EQ(t, tlb_lld_2m, 32);
	KTEST_EXPECT_EQ(t, tlb_lld_4m, 32);
	KTEST_EXPECT_EQ(t, tlb_lld_1g, 4);

	// Again, plus a smaller iTLB 4K (0x01: 32) and a larger dTLB 4K (0xb4: 256): maxima only.
	const unsigned int second[4] = { 0x03b00101, 0x00b4b45a, 0x00000001, 0 };
	// The counts are not cleared between scans, so this one works on the results of the first.
	// Here 0x01 also appears in the second byte of EAX and in ECX, where it is a real descriptor:
	// its 32 must not lower the 128, while 0xb4 raises the data count from 64 to 256.
	intel_tlb_scan(second);
	KTEST_EXPECT_EQ(t, tlb_lli_4k, 128);
	KTEST_EXPECT_EQ(t, tlb_lld_4k, 256);
	KTEST_EXPECT_EQ(t, tlb_lld_2m, 32);

	// A register with bit 31 set carries no descriptors: not EDX either.
	const unsigned int invalid[4] = { 0x00000001, 0x80c1c1c1, 0x800000ca, 0x80000052 };
	// The invalid EBX is filled with 0xc1, which the next scan shows raising counts to 1024.
	// Counts that stay at 128 and 256 therefore prove that the register was skipped.
	intel_tlb_scan(invalid);
	KTEST_EXPECT_EQ(t, tlb_lli_4k, 128);
	KTEST_EXPECT_EQ(t, tlb_lld_4k, 256);
	KTEST_EXPECT_EQ(t, tlb_lli_2m, 0);

	// The shared second-level TLB (0xc1) raises both sides for all page sizes.
	const unsigned int stlb[4] = { 0x00000001, 0x000000c1, 0, 0 };
	intel_tlb_scan(stlb);
	KTEST_EXPECT_EQ(t, tlb_lli_4k, 1024);
	KTEST_EXPECT_EQ(t, tlb_lld_4k, 1024);
	KTEST_EXPECT_EQ(t, tlb_lli_2m, 1024);
	KTEST_EXPECT_EQ(t, tlb_lld_4m, 1024);
	// The 4 comes from the first scan: 0xc1 leaves the 1G data count alone.
	KTEST_EXPECT_EQ(t, tlb_lld_1g, 4);

	tlb_restore(saved);
}

// Checks how the counts are cut out of the raw leaf registers. In leaf 6 the low 12 bits are the
// instruction side and bits 16-27 the data side: EBX 0x02000200 gives 512 and 512, EAX 0x02040180
// gives 0x180 = 384 and 0x204 = 516 for 2M pages. A 4M count is half the 2M count, as 384 gives
// 192. Leaf 5 packs the same pair into bytes 0 and 2, so 0xff20ff10 gives 16 and 32.
static void amd_tlb_leaves(struct ktest *t)
{
	static const struct {
		u8 family, model;
		unsigned int l5_eax, l6_eax, l6_ebx;
		u16 lli_4k, lld_4k, lli_2m, lli_4m, lld_2m, lld_4m;
	} cases[] = {
		// Leaf 6 has it all, 12 bits wide.
		{ 0x10, 2, 0xff20ff10, 0x02040180, 0x02000200, 512, 512, 384, 192, 516, 258 },
		// Zero 2M counts in leaf 6 fall back to leaf 5's 8-bit fields.
		{ 0x10, 2, 0xff20ff10, 0, 0x02000200, 512, 512, 16, 8, 32, 16 },
		// Family 15 takes its 2M counts from leaf 5 with an 8-bit mask.
		{ 0x0f, 6, 0x0408ff08, 0x02040180, 0x00400400, 1024, 64, 8, 4, 8, 4 },
		// Early family 0x15 reports no 2M instruction TLB anywhere.
		{ 0x15, 0x10, 0xff40ff18, 0x02040000, 0x02000200, 512, 512, 1024, 512, 516, 258 },
		{ 0x15, 0x20, 0xff40ff18, 0x02040000, 0x02000200, 512, 512, 24, 12, 516, 258 },
	};
	// One clearing is enough for the whole table because amd_tlb_counts overwrites the counts
	// instead of keeping maxima: the second row expects 16 where the first left 384.
	struct tlb_counts saved = tlb_save_and_clear();
	for (const auto &k : cases) {
		struct cpuinfo_x86 c = fixture(k.family, k.model, 0);
		amd_tlb_counts(&c, k.l5_eax, k.l6_eax, k.l6_ebx);
		KTEST_EXPECT_EQ(t, tlb_lli_4k, k.lli_4k);
		KTEST_EXPECT_EQ(t, tlb_lld_4k, k.lld_4k);
		KTEST_EXPECT_EQ(t, tlb_lli_2m, k.lli_2m);
		KTEST_EXPECT_EQ(t, tlb_lli_4m, k.lli_4m);
		KTEST_EXPECT_EQ(t, tlb_lld_2m, k.lld_2m);
		KTEST_EXPECT_EQ(t, tlb_lld_4m, k.lld_4m);
	}
	tlb_restore(saved);
}

// Without the OSVW registers the model ranges decide, bounds included.
static void amd_errata_ranges(struct ktest *t)
{
	// Erratum 400 starts at model 0x41 stepping 2 in family 0x0f and at model 2 stepping 1 in
	// family 0x10, so the rows one stepping lower expect false. Erratum 383 covers family 0x10
	// from model 0 stepping 0. The family 0x12 row repeats a model and stepping that match in
	// family 0x0f, to show that the family counts too.
	static const struct {
		u8 family, model, stepping;
		bool e400, e383;
	} cases[] = {
		{ 0x0f, 0x41, 1, false, false },
		{ 0x0f, 0x41, 2, true, false },
		{ 0x0f, 0xff, 0xf, true, false },
		{ 0x10, 0x02, 0, false, true },
		{ 0x10, 0x02, 1, true, true },
		{ 0x10, 0x00, 0, false, true },
		{ 0x10, 0xff, 0xf, true, true },
		{ 0x11, 0x03, 1, false, false },
		{ 0x12, 0x41, 2, false, false },
	};
	for (const auto &k : cases) {
		struct cpuinfo_x86 c = fixture(k.family, k.model, k.stepping);
		KTEST_EXPECT_EQ(t, cpu_has_amd_erratum(&c, amd_erratum_400), k.e400);
		KTEST_EXPECT_EQ(t, cpu_has_amd_erratum(&c, amd_erratum_383), k.e383);
	}
}

// Checks the register format chosen for a K6 model and stepping, and the limit encoded in it. Both
// formats count memory in units of 4 MB, so 128 MB becomes 32. The old one places it from bit 1
// and tops out at 127 * 4 = 508 MB; the new one places it from bit 22 and tops out at 1023 * 4 =
// 4092 MB.
static void amd_k6_write_allocation(struct ktest *t)
{
	static const struct {
		u8 model, stepping;
		unsigned int mbytes;
		u32 whcr_in;
		int kind;
		unsigned int mbytes_out;
		u32 whcr_out;
	} cases[] = {
		{ 6, 0, 128, 0, K6_WHCR_OLD, 128, 1 | (32 << 1) },
		{ 8, 7, 128, 0, K6_WHCR_OLD, 128, 1 | (32 << 1) },	/* last old-format stepping */
		{ 8, 8, 128, 0, K6_WHCR_NEW, 128, (32u << 22) | (1 << 16) },
		{ 9, 0, 128, 0, K6_WHCR_NEW, 128, (32u << 22) | (1 << 16) },
		{ 13, 0, 128, 0, K6_WHCR_NEW, 128, (32u << 22) | (1 << 16) },
		{ 7, 0, 1024, 0, K6_WHCR_OLD, 508, 1 | (127 << 1) },	/* old format stops at 508 MB */
		{ 9, 0, 8192, 0, K6_WHCR_NEW, 4092, (1023u << 22) | (1 << 16) },
		// A limit firmware already set is kept.
		{ 7, 0, 128, 0x0000ff03, K6_WHCR_OLD, 128, 0x0000ff03 },
		{ 9, 0, 128, 0x00410000, K6_WHCR_NEW, 128, 0x00410000 },
		{ 10, 0, 128, 0, K6_WHCR_NONE, 128, 0 },		/* Geode LX */
		{ 5, 0, 128, 0, K6_WHCR_NONE, 128, 0 },
	};
	for (const auto &k : cases) {
		struct cpuinfo_x86 c = fixture(5, k.model, k.stepping);
		// amd_k6_whcr changes the memory size and the register value in place, so it gets copies;
		// the size comes back lowered when it exceeds what the format can hold.
		unsigned int mbytes = k.mbytes;
		u32 whcr = k.whcr_in;
		KTEST_EXPECT_EQ(t, amd_k6_whcr(&c, &mbytes, &whcr), k.kind);
		KTEST_EXPECT_EQ(t, mbytes, k.mbytes_out);
		KTEST_EXPECT_EQ(t, whcr, k.whcr_out);
	}
}

// Model 6 up to stepping 1 and model 7 stepping 0 pass without the MP capability. Later steppings
// of those models, and model 8, pass only with it. Model 4 is refused even when the capability is
// set.
static void amd_k7_smp_rules(struct ktest *t)
{
	static const struct {
		u8 model, stepping;
		bool mp, ok;
	} cases[] = {
		{ 6, 0, false, true },	{ 6, 1, false, true },	{ 6, 2, false, false },
		{ 6, 2, true, true },	{ 7, 0, false, true },	{ 7, 1, false, false },
		{ 7, 1, true, true },	{ 8, 0, false, false }, { 8, 0, true, true },
		{ 4, 2, true, false },
	};
	for (const auto &k : cases) {
		struct cpuinfo_x86 c = fixture(6, k.model, k.stepping);
		if (k.mp)
			set_cpu_cap(&c, X86_FEATURE_MP);
		KTEST_EXPECT_EQ(t, amd_k7_smp_certified(&c), k.ok);
	}
}

// Derives an address mask from the L1 description in EDX, where the top byte is the size in KB and
// the next byte the number of ways. For 0x40020140 that is 64 KB over 2 ways, or 0x8000 bytes per
// way; 0x8000 - 1 without the 12 page-offset bits leaves 0x7000. Zero ways, as in the last row,
// gives no alignment and must not be divided by.
static void amd_mapping_alignment(struct ktest *t)
{
	static const struct {
		u32 edx;
		bool set;
		unsigned long mask;
	} cases[] = {
		// 64 KB, 2 ways: 32 KB per way, so bits 12-14 of an address choose its lines.
		{ 0x40020140, true, 0x7000 },
		// 64 KB, 4 ways.
		{ 0x40040140, true, 0x3000 },
		// A way of one page leaves nothing to align.
		{ 0x20080140, true, 0 },
		{ 0x40000140, false, 0 },
	};
	for (const auto &k : cases) {
		// The flags start at -1 as a marker: when the function reports that it set nothing, the -1
		// must still be there.
		struct va_alignment va = { -1, 0, 0 };

		KTEST_EXPECT_EQ(t, amd_va_align_from_l1(k.edx, &va), k.set);
		KTEST_EXPECT_EQ(t, va.mask, k.mask);
		KTEST_EXPECT_EQ(t, va.flags, k.set ? (ALIGN_VA_32 | ALIGN_VA_64) : -1);
	}
}

// Checks how processor-wide core and unit numbers become numbers within a node. With 16 cores on 2
// nodes, a node has 8 cores and, at 2 cores per unit, 4 units: core 13 becomes 13 % 8 = 5 and unit
// 6 becomes 6 % 4 = 2. With 1 core on 2 nodes the division gives 0 cores per node, so both numbers
// stay as they were instead of being reduced modulo zero.
static void amd_node_topology(struct ktest *t)
{
	static const struct {
		u16 max_cores, core_id;
		u8 cu_id;
		unsigned int nodes, node_id, cores_per_cu;
		bool dcm;
		u16 llc, core_out;
		u8 cu_out;
	} cases[] = {
		{ 8, 5, 2, 1, 0, 2, false, 0x77, 5, 2 },	/* one node: nothing changes */
		{ 8, 5, 2, 2, 1, 2, true, 1, 1, 0 },		/* 4 cores, 2 units per node */
		{ 16, 13, 6, 2, 1, 2, true, 1, 5, 2 },
		{ 1, 3, 3, 2, 1, 1, true, 1, 3, 3 },		/* fewer cores than nodes */
	};
	for (const auto &k : cases) {
		struct cpuinfo_x86 c = fixture(0x15, 1, 0);
		c.x86_max_cores = k.max_cores;
		c.cpu_core_id = k.core_id;
		c.compute_unit_id = k.cu_id;
		// A value that matches no node number in the table, so the check can tell an untouched id
		// from one replaced by the node's.
		u16 llc = 0x77;
		amd_split_nodes(&c, k.nodes, k.node_id, k.cores_per_cu, &llc);
		KTEST_EXPECT_EQ(t, cpu_has(&c, X86_FEATURE_AMD_DCM), k.dcm);
		KTEST_EXPECT_EQ(t, llc, k.llc);
		KTEST_EXPECT_EQ(t, c.cpu_core_id, k.core_out);
		KTEST_EXPECT_EQ(t, c.compute_unit_id, k.cu_out);
	}
}

static void intel_names_and_errata(struct ktest *t)
{
	// The name depends on model, stepping and L2 size together. In the model 6 rows 128 selects
	// Mendocino, while steppings 0 and 5 give Celeron-A at 256 and at an unknown size
	// respectively; stepping 3 with 256 matches no rule.
	static const struct {
		u8 model, stepping;
		unsigned int l2;
		const char *name;
	} cases[] = {
		{ 5, 2, 0, "Celeron (Covington)" },
		{ 5, 2, 256, "Mobile Pentium II (Dixon)" },
		{ 5, 2, 512, "brand" },
		{ 6, 0, 128, "Celeron (Mendocino)" },
		{ 6, 0, 256, "Celeron-A" },
		{ 6, 5, ~0u, "Celeron-A" },	/* size unknown */
		{ 6, 3, 256, "brand" },
		{ 8, 3, 128, "Celeron (Coppermine)" },
		{ 8, 3, 256, "brand" },
		{ 7, 0, 128, "brand" },
	};
	for (const auto &k : cases) {
		struct cpuinfo_x86 c = fixture(6, k.model, k.stepping);
		// Stands for the name already in the record; a row that expects it back checks that no
		// rule replaced it.
		strcpy(c.x86_model_id, "brand");
		intel_l2_model_name(&c, k.l2);
		KTEST_EXPECT_STREQ(t, c.x86_model_id, k.name);
	}
	struct cpuinfo_x86 p4 = fixture(15, 6, 0);
	strcpy(p4.x86_model_id, "brand");
	// The renaming applies to family 6 only, so a size of 128, which does rename some models
	// there, must have no effect on family 15.
	KTEST_EXPECT_EQ(t, intel_l2_model_name(&p4, 128), 0);

	static const struct {
		u8 vendor, family, model, stepping;
		bool bug;
	} ppro[] = {
		{ X86_VENDOR_INTEL, 6, 1, 7, true },
		{ X86_VENDOR_INTEL, 6, 1, 8, false },
		{ X86_VENDOR_INTEL, 6, 3, 0, false },
		{ X86_VENDOR_AMD, 6, 1, 0, false },
	};
	for (const auto &k : ppro) {
		struct cpuinfo_x86 c = fixture(k.family, k.model, k.stepping);
		// fixture takes no vendor, and the check depends on it: the AMD row has an affected family
		// and model and must still report no bug.
		c.x86_vendor = k.vendor;
		KTEST_EXPECT_EQ(t, intel_ppro_ram_bug(&c), k.bug);
	}
}

// Checks the name, the bits to set and clear, and the capabilities chosen for each WinChip model.
// In model 8 the stepping picks the name: 6 is still a plain 2, 7 to 9 are 2A and 10 is 2B. The
// unknown model 5 gets empty masks and a placeholder name, yet still gains CX8 and the MCR
// capability.
static void winchip_names(struct ktest *t)
{
	static const struct {
		u8 model, stepping;
		const char *name;
		u32 set, clr;
		bool tsc, has_3dnow;
	} cases[] = {
		{ 4, 0, "WinChip C6", 0x10382, 0x800, false, false },
		{ 8, 6, "WinChip 2", 0x191382, 0x800, true, true },
		{ 8, 7, "WinChip 2A", 0x191382, 0x800, true, true },
		{ 8, 9, "WinChip 2A", 0x191382, 0x800, true, true },
		{ 8, 10, "WinChip 2B", 0x191382, 0x800, true, true },
		{ 9, 0, "WinChip 3", 0x191382, 0x800, true, true },
		{ 5, 0, "WinChip ??", 0, 0, true, false },
	};
	for (const auto &k : cases) {
		struct cpuinfo_x86 c = fixture(5, k.model, k.stepping);
		// Set beforehand so that its removal shows: model 4 must lose TSC, while the other models
		// keep it.
		set_cpu_cap(&c, X86_FEATURE_TSC);
		u32 set, clr;
		// Both masks go in uninitialized, so winchip_setup has to write them on every path,
		// including the unknown model.
		winchip_setup(&c, &set, &clr);
		KTEST_EXPECT_STREQ(t, c.x86_model_id, k.name);
		KTEST_EXPECT_EQ(t, set, k.set);
		KTEST_EXPECT_EQ(t, clr, k.clr);
		KTEST_EXPECT_EQ(t, cpu_has(&c, X86_FEATURE_TSC), k.tsc);
		KTEST_EXPECT_EQ(t, cpu_has(&c, X86_FEATURE_3DNOW), k.has_3dnow);
		KTEST_EXPECT(t, cpu_has(&c, X86_FEATURE_CX8));
		KTEST_EXPECT(t, cpu_has(&c, X86_FEATURE_CENTAUR_MCR));
	}
}

// The cases run in this order on purpose: a name written into the clock suffix by one part
// (6x86L) must not leak into the next (6x86MX 2.5x).
static void cyrix_names(struct ktest *t)
{
	// Model and stepping usually come from dir1 as its high nibble plus one and its low nibble, so
	// 0x14 gives model 2 stepping 4. The 6x86L, 6x86MX and M II rows land one model higher, as
	// 0x22 gives 4. MediaGX follows the usual rule at CPUID level 2, but at level 1 the rows
	// expect model 1 for 0x20 and model 2 for 0x00.
	static const struct {
		u8 dir0, dir1;
		int cpuid_level;
		const char *name;
		u8 model, stepping;
		bool coma, arr;
		unsigned int actions;
		int cache;
	} cases[] = {
		{ 0x05, 0x10, 1, "Cx486DRx", 2, 0, false, false, 0, -1 },
		{ 0x1a, 0x00, 1, "Cx486DX", 1, 0, false, false, 0, -1 },
		{ 0x1f, 0x00, 1, "Cx486DX4", 1, 0, false, false, 0, -1 },
		{ 0x13, 0x00, 1, "Cx486S2e", 1, 0, false, false, 0, -1 },
		{ 0x29, 0x00, 1, "5x86 2x Core/Bus Clock", 1, 0, false, false, 0, -1 },
		{ 0x31, 0x22, 1, "6x86L 2x Core/Bus Clock", 4, 2, true, true, 0, -1 },
		{ 0x52, 0x05, 1, "6x86MX 2.5x Core/Bus Clock", 2, 5, true, true, 0, -1 },
		{ 0x35, 0x14, 1, "6x86 3x Core/Bus Clock", 2, 4, true, true, 0, -1 },
		{ 0x53, 0x08, 1, "M II 3x Core/Bus Clock", 2, 8, false, true, CYRIX_ENABLE_CXMMX, -1 },
		{ 0x44, 0x20, 1, "MediaGX 4x Core/Bus Clock", 1, 0, false, false, CYRIX_MEDIAGX_DMA, 16 },
		{ 0x45, 0x00, 1, "MediaGX 3x Core/Bus Clock", 2, 0, false, false, CYRIX_MEDIAGX_DMA, 16 },
		{ 0x44, 0x31, 2, "keep", 4, 1, false, false,
		  CYRIX_MEDIAGX_DMA | CYRIX_ENABLE_CXMMX | CYRIX_GEODE | CYRIX_KEEP_NAME, 16 },
		{ 0x44, 0x72, 2, "keep", 8, 2, false, false,
		  CYRIX_MEDIAGX_DMA | CYRIX_ENABLE_CXMMX | CYRIX_KEEP_NAME, 16 },
		{ 0xfd, 0x00, 1, "Cx486DLC", 1, 0, false, false, 0, -1 },
		{ 0xfe, 0x00, 1, "Cx486S", 1, 0, false, false, 0, -1 },
		{ 0xf0, 0x00, 1, "Unknown", 1, 0, false, false, 0, -1 },
		{ 0x80, 0x00, 1, "Unknown", 1, 0, false, false, 0, -1 },
	};
	for (const auto &k : cases) {
		struct cpuinfo_x86 c = fixture(5, 0, 0);
		// The same dir0 decodes differently by CPUID level: 0x44 gets a MediaGX name at level 1,
		// but at level 2 keeps the name it had and returns further action flags.
		c.cpuid_level = k.cpuid_level;
		// Gives the rows with CYRIX_KEEP_NAME a name to preserve; in the other rows it must be
		// overwritten.
		strcpy(c.x86_model_id, "keep");
		KTEST_EXPECT_EQ(t, cyrix_decode(&c, k.dir0, k.dir1), k.actions);
		KTEST_EXPECT_STREQ(t, c.x86_model_id, k.name);
		KTEST_EXPECT_EQ(t, c.x86_model, k.model);
		KTEST_EXPECT_EQ(t, c.x86_mask, k.stepping);
		KTEST_EXPECT_EQ(t, cpu_has(&c, X86_BUG_COMA), k.coma);
		KTEST_EXPECT_EQ(t, cpu_has(&c, X86_FEATURE_CYRIX_ARR), k.arr);
		// The MediaGX rows expect 16; -1 is the fixture's own value and shows that the decoder
		// left the size alone.
		KTEST_EXPECT_EQ(t, c.x86_cache_size, k.cache);
		// cyrix_decode also leaves the high nibble of dir0 in this global, so 0x31 must leave 3.
		KTEST_EXPECT_EQ(t, Cx86_dir0_msb, k.dir0 >> 4);
	}
}

KTEST_SUITE(cpu_vendor, KTEST_CASE(registration_order), KTEST_CASE(vendor_matching),
	    KTEST_CASE(legacy_model_names), KTEST_CASE(legacy_cache_sizes),
	    KTEST_CASE(intel_tlb_descriptors), KTEST_CASE(amd_tlb_leaves),
	    KTEST_CASE(amd_errata_ranges), KTEST_CASE(amd_k6_write_allocation),
	    KTEST_CASE(amd_k7_smp_rules), KTEST_CASE(amd_mapping_alignment),
	    KTEST_CASE(amd_node_topology),
	    KTEST_CASE(intel_names_and_errata), KTEST_CASE(winchip_names), KTEST_CASE(cyrix_names));
