// Cache descriptors decoded from fixed CPUID tables: CPUID 2 descriptor sums, CPUID 4 leaves with
// their sizes and last-level cache ID, AMD's leaves synthesised from the extended leaves, and the
// leaf records the device model shows.
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <asm/cpufeature.h>
#include "cacheinfo.h"
#include "cpu.h"

struct fake_cpuid {
	unsigned int leaf, subleaf;
	u32 eax, ebx, ecx, edx;
};

// The table the fake CPUID answers from; a leaf it lacks reads as zeros.
static const struct fake_cpuid *fake_table;
static unsigned int fake_entries;

static void fake_cpuid_fn(unsigned int leaf, unsigned int subleaf, struct cacheinfo_cpuid_regs *r)
{
	*r = {};
	for (unsigned int i = 0; i < fake_entries; i++)
		if (fake_table[i].leaf == leaf && fake_table[i].subleaf == subleaf) {
			*r = { fake_table[i].eax, fake_table[i].ebx, fake_table[i].ecx, fake_table[i].edx };
			return;
		}
}

#define USE_TABLE(tbl) (fake_table = (tbl), fake_entries = ARRAY_SIZE(tbl))

static struct cpuinfo_x86 cpu(u8 vendor, u8 family, int level)
{
	struct cpuinfo_x86 c = {};

	c.x86_vendor = vendor;
	c.x86 = family;
	c.cpuid_level = level;
	c.extended_cpuid_level = 0x80000008;
	c.x86_cache_size = -1;
	c.x86_max_cores = 1;
	return c;
}

static void descriptor_sums(struct ktest *t)
{
	static const struct {
		u32 eax, ebx, ecx, edx;
		unsigned int l1i, l1d, l2, l3;
		int cache_size;
	} cases[] = {
		{ 0x00432c01, 0, 0, 0, 0, 32, 512, 0, 512 },
		{ 0x000c0a01, 0, 0, 0, 0, 24, 0, 0, 24 },     // two L1d descriptors add up
		{ 0x7d2c3001, 0xd6, 0, 0, 32, 32, 2048, 1024, 1024 },
		{ 0x00067001, 0, 0, 0, 8, 0, 0, 0, 8 },       // the trace cache counts nowhere
		{ 0x00000001, 0x80000043, 0x2c, 0, 0, 32, 0, 0, 32 }, // EBX bit 31: no descriptors
		{ 0x0000ff01, 0, 0, 0x49, 0, 0, 0, 4096, 4096 },      // 0xff is none of ours
	};

	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		const struct fake_cpuid tbl[] = { { 2, 0, cases[i].eax, cases[i].ebx, cases[i].ecx,
						    cases[i].edx } };
		struct cpuinfo_x86 c = cpu(X86_VENDOR_INTEL, 6, 2);
		struct intel_cache_sizes s;
		unsigned int l2;

		USE_TABLE(tbl);
		l2 = cacheinfo_intel_sizes(&c, fake_cpuid_fn, 0, &s);
		KTEST_EXPECT_MSG(t, s.l1i == cases[i].l1i && s.l1d == cases[i].l1d && l2 == cases[i].l2 &&
				       s.l3 == cases[i].l3 && c.x86_cache_size == cases[i].cache_size,
			    "case %u: %u %u %u %u size %d", i, s.l1i, s.l1d, l2, s.l3, c.x86_cache_size);
		KTEST_EXPECT_EQ(t, s.llc_id, 0xffff);
	}
}

// A leaf-4 layout: type, level, threads sharing - 1; line, partitions, ways, sets (as counts).
static constexpr u32 L4_EAX(u32 type, u32 level, u32 threads)
{
	return type | level << 5 | 1u << 8 | (threads - 1) << 14;
}
static constexpr u32 L4_EBX(u32 line, u32 parts, u32 ways)
{
	return (line - 1) | (parts - 1) << 12 | (ways - 1) << 22;
}

static const struct fake_cpuid intel_leaves[] = {
	{ 4, 0, L4_EAX(1, 1, 2), L4_EBX(64, 1, 8), 63, 0 },	  // L1d 32K
	{ 4, 1, L4_EAX(2, 1, 2), L4_EBX(64, 1, 8), 63, 0 },	  // L1i 32K
	{ 4, 2, L4_EAX(3, 2, 2), L4_EBX(64, 1, 4), 1023, 0 },	  // L2 256K
	{ 4, 3, L4_EAX(3, 3, 16), L4_EBX(64, 1, 16), 8191, 0 }, // L3 8M
	{ 2, 0, 0x00432c01, 0, 0, 0 }, // descriptors that the leaves must override
};

static void leaf4_sizes_and_llc(struct ktest *t)
{
	struct cpuinfo_x86 c = cpu(X86_VENDOR_INTEL, 6, 0xd);
	struct intel_cache_sizes s;

	c.apicid = 0x13;
	USE_TABLE(intel_leaves);
	KTEST_EXPECT_EQ(t, cacheinfo_count_leaves(&c, fake_cpuid_fn), 4u);
	KTEST_EXPECT_EQ(t, cacheinfo_intel_sizes(&c, fake_cpuid_fn, 4, &s), 256u);
	KTEST_EXPECT_EQ(t, s.l1d, 32u);
	KTEST_EXPECT_EQ(t, s.l1i, 32u);
	KTEST_EXPECT_EQ(t, s.l3, 8192u);
	KTEST_EXPECT_EQ(t, c.x86_cache_size, 8192);
	// Sixteen threads share the L3: the ID drops the low four APIC ID bits.
	KTEST_EXPECT_EQ(t, s.llc_id, 0x10);

	// Family 15 walks the descriptors only for the trace cache: their L3 counts nowhere.
	static const struct fake_cpuid p4[] = {
		{ 4, 0, L4_EAX(1, 1, 2), L4_EBX(64, 1, 8), 31, 0 },    // L1d 16K
		{ 4, 1, L4_EAX(3, 2, 2), L4_EBX(64, 1, 8), 1023, 0 },  // L2 512K
		{ 2, 0, 0x00297001, 0, 0, 0 },			        // trace, L3 4M
	};
	struct cpuinfo_x86 p = cpu(X86_VENDOR_INTEL, 15, 5);
	USE_TABLE(p4);
	KTEST_EXPECT_EQ(t, cacheinfo_intel_sizes(&p, fake_cpuid_fn, 2, &s), 512u);
	KTEST_EXPECT_EQ(t, s.l3, 0u);
	KTEST_EXPECT_EQ(t, p.x86_cache_size, 512);
	// The same descriptors without leaves do count.
	KTEST_EXPECT_EQ(t, cacheinfo_intel_sizes(&p, fake_cpuid_fn, 0, &s), 0u);
	KTEST_EXPECT_EQ(t, p.x86_cache_size, 4096);
	USE_TABLE(intel_leaves);

	// An L3 entry is the record the cache directory shows.
	struct _cpuid4_info_regs leaf;
	struct cacheinfo ci = {};
	KTEST_ASSERT(t, cacheinfo_lookup_leaf(&c, fake_cpuid_fn, 3, &leaf) == 0);
	KTEST_EXPECT_EQ(t, leaf.size, 8ul << 20);
	cacheinfo_fill_leaf(&ci, &leaf);
	KTEST_EXPECT_EQ(t, ci.type, CACHE_TYPE_UNIFIED);
	KTEST_EXPECT_EQ(t, ci.level, 3u);
	KTEST_EXPECT_EQ(t, ci.ways_of_associativity, 16u);
	KTEST_EXPECT_EQ(t, ci.number_of_sets, 8192u);
	KTEST_EXPECT_EQ(t, ci.coherency_line_size, 64u);
	KTEST_EXPECT_EQ(t, ci.physical_line_partition, 1u);
	KTEST_EXPECT_EQ(t, ci.size, 8u << 20);
	KTEST_ASSERT(t, cacheinfo_lookup_leaf(&c, fake_cpuid_fn, 1, &leaf) == 0);
	cacheinfo_fill_leaf(&ci, &leaf);
	KTEST_EXPECT_EQ(t, ci.type, CACHE_TYPE_INST);
	KTEST_EXPECT_EQ(t, cacheinfo_lookup_leaf(&c, fake_cpuid_fn, 4, &leaf), -EIO);
}

// Extended-leaf registers: L1 as size KB, ways, lines per tag, line; L2 and L3 with a 4-bit
// association code.
static constexpr u32 AMD_L1(u32 kb, u32 assoc, u32 line)
{
	return kb << 24 | assoc << 16 | 1u << 8 | line;
}
static constexpr u32 AMD_L2(u32 kb, u32 code, u32 line)
{
	return kb << 16 | code << 12 | 1u << 8 | line;
}
static constexpr u32 AMD_L3(u32 units, u32 code, u32 line)
{
	return units << 18 | code << 12 | 1u << 8 | line;
}

static void amd_synthesised_leaves(struct ktest *t)
{
	static const struct {
		u32 l1d, l1i, l2, l3;
		bool dcm;
		int index;
		int ret;
		unsigned int type, level, ways_field, sets;
		bool full;
	} cases[] = {
		// L1d 64K 2-way: assocs[2] = 2 ways; sets 64K / 64 / 2.
		{ AMD_L1(64, 2, 64), AMD_L1(32, 8, 64), AMD_L2(512, 8, 64), AMD_L3(32, 8, 64), false,
		  0, 0, CPUID4_CACHE_DATA, 1, 1, 511, false },
		// L1i field 8: below 16 it is a code too, 16 ways.
		{ AMD_L1(64, 2, 64), AMD_L1(32, 8, 64), AMD_L2(512, 8, 64), AMD_L3(32, 8, 64), false,
		  1, 0, CPUID4_CACHE_INST, 1, 15, 31, false },
		// L2 16-way (code 8); the size comes from the identified 512K.
		{ AMD_L1(64, 2, 64), AMD_L1(32, 8, 64), AMD_L2(1024, 8, 64), AMD_L3(32, 8, 64), false,
		  2, 0, CPUID4_CACHE_UNIFIED, 2, 15, 511, false },
		// L3 16M in 512K units; on a dual-node part half the size and the ways.
		{ AMD_L1(64, 2, 64), AMD_L1(32, 8, 64), AMD_L2(512, 8, 64), AMD_L3(32, 8, 64), false,
		  3, 0, CPUID4_CACHE_UNIFIED, 3, 15, 16383, false },
		{ AMD_L1(64, 2, 64), AMD_L1(32, 8, 64), AMD_L2(512, 8, 64), AMD_L3(32, 8, 64), true,
		  3, 0, CPUID4_CACHE_UNIFIED, 3, 7, 16383, false },
		// Fully associative L2 (code 15): the ways field keeps its width.
		{ AMD_L1(64, 2, 64), AMD_L1(32, 8, 64), AMD_L2(512, 15, 64), 0, false,
		  2, 0, CPUID4_CACHE_UNIFIED, 2, 0x3fe, 7, true },
		// An L1 way count of 32 is taken as it is.
		{ AMD_L1(64, 32, 64), AMD_L1(32, 8, 64), AMD_L2(512, 8, 64), 0, false,
		  0, 0, CPUID4_CACHE_DATA, 1, 31, 31, false },
		// No L3 register, and no line size: absent leaves.
		{ AMD_L1(64, 2, 64), AMD_L1(32, 8, 64), AMD_L2(512, 8, 64), 0, false,
		  3, -EIO, 0, 0, 0, 0, false },
		{ AMD_L1(64, 2, 0), AMD_L1(32, 8, 64), AMD_L2(512, 8, 64), 0, false,
		  0, -EIO, 0, 0, 0, 0, false },
	};

	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		const struct fake_cpuid tbl[] = {
			{ 0x80000005, 0, 0, 0, cases[i].l1d, cases[i].l1i },
			{ 0x80000006, 0, 0, 0, cases[i].l2, cases[i].l3 },
		};
		struct cpuinfo_x86 c = cpu(X86_VENDOR_AMD, 0x10, 0xd);
		struct _cpuid4_info_regs leaf;
		int ret;

		c.x86_cache_size = 512;
		c.x86_max_cores = 4;
		if (cases[i].dcm)
			set_cpu_cap(&c, X86_FEATURE_AMD_DCM);
		USE_TABLE(tbl);
		ret = cacheinfo_lookup_leaf(&c, fake_cpuid_fn, cases[i].index, &leaf);
		KTEST_EXPECT_MSG(t, ret == cases[i].ret, "case %u: %d", i, ret);
		if (ret || cases[i].ret)
			continue;
		KTEST_EXPECT_MSG(t, cpuid4_type(leaf.eax) == cases[i].type &&
				       cpuid4_level(leaf.eax) == cases[i].level &&
				       cpuid4_ways(leaf.ebx) == cases[i].ways_field &&
				       leaf.ecx == cases[i].sets &&
				       !!(leaf.eax & (1u << 9)) == cases[i].full &&
				       cpuid4_line_size(leaf.ebx) == 63 &&
				       cpuid4_cores_on_die(leaf.eax) == 3 &&
				       cpuid4_threads_sharing(leaf.eax) == 0,
			    "case %u: eax %#x ebx %#x ecx %u", i, leaf.eax, leaf.ebx, leaf.ecx);
	}
}

static void amd_leaf_count(struct ktest *t)
{
	static const struct fake_cpuid with_l3[] = { { 0x80000006, 0, 0, 0, AMD_L2(512, 8, 64),
						       AMD_L3(32, 8, 64) } };
	static const struct fake_cpuid without_l3[] = { { 0x80000006, 0, 0, 0, AMD_L2(512, 8, 64),
							  AMD_L3(32, 0, 64) } };
	static const struct fake_cpuid topoext[] = {
		{ 0x8000001d, 0, L4_EAX(1, 1, 2), L4_EBX(64, 1, 8), 63, 0 },
		{ 0x8000001d, 1, L4_EAX(2, 1, 2), L4_EBX(64, 1, 4), 255, 0 },
		{ 0x8000001d, 2, L4_EAX(3, 2, 2), L4_EBX(64, 1, 16), 2047, 0 },
	};
	struct cpuinfo_x86 c = cpu(X86_VENDOR_AMD, 0x15, 0xd);
	struct _cpuid4_info_regs leaf;

	USE_TABLE(with_l3);
	KTEST_EXPECT_EQ(t, cacheinfo_amd_num_leaves(&c, fake_cpuid_fn), 4u);
	USE_TABLE(without_l3);
	KTEST_EXPECT_EQ(t, cacheinfo_amd_num_leaves(&c, fake_cpuid_fn), 3u);
	c.extended_cpuid_level = 0x80000004;
	KTEST_EXPECT_EQ(t, cacheinfo_amd_num_leaves(&c, fake_cpuid_fn), 0u);
	// With "topoext" the leaves are read, not synthesised.
	set_cpu_cap(&c, X86_FEATURE_TOPOEXT);
	USE_TABLE(topoext);
	KTEST_EXPECT_EQ(t, cacheinfo_amd_num_leaves(&c, fake_cpuid_fn), 3u);
	KTEST_ASSERT(t, cacheinfo_lookup_leaf(&c, fake_cpuid_fn, 2, &leaf) == 0);
	KTEST_EXPECT_EQ(t, leaf.size, 2048ul * 64 * 16);
}

KTEST_SUITE(x86_cacheinfo, KTEST_CASE(descriptor_sums), KTEST_CASE(leaf4_sizes_and_llc),
	    KTEST_CASE(amd_synthesised_leaves), KTEST_CASE(amd_leaf_count));
