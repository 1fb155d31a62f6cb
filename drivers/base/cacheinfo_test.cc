// The CPU cache directories through /sys: every online CPU's index directories hold the levels,
// types and sizes its CPUID reports; the attribute files appear and read as each leaf's fields
// say; a CPU taken offline loses its directory and gets it back when it returns.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/cacheinfo.h>
#include <norvo/device.h>
#include <norvo/cpu.h>
#include <norvo/cpumask.h>
#include <norvo/string.h>
#include <norvo/stat.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/syscalls.h>
#include <asm/processor.h>
#include <asm/smp_ops.h>
#include <asm/cpufeature.h>
#include "cacheinfo_internal.h"

#define MNT "/kt-ci"

static char buf[256];

// The vendor number CPU identification gives AMD parts.
static constexpr u8 VENDOR_AMD = 2;

static long read_file(const char *path)
{
	return ktest_read_file(path, buf, sizeof(buf));
}

struct expected_leaf {
	unsigned int level;
	const char *type;
	unsigned int size_kb;
};

// What this CPU's CPUID says of its caches, read here without the decoder under test: the
// deterministic leaves where the vendor has them, else AMD's extended leaves.
static unsigned int expected_leaves(struct expected_leaf *out, unsigned int max)
{
	static const char *const types[] = { NULL, "Data", "Instruction", "Unified" };
	unsigned int eax, ebx, ecx, edx, n = 0;
	const struct cpuinfo_x86 *c = &boot_cpu_data;

	if (c->x86_vendor != VENDOR_AMD || cpu_has(c, X86_FEATURE_TOPOEXT)) {
		unsigned int op = c->x86_vendor == VENDOR_AMD ? 0x8000001d : 4;

		if (c->x86_vendor != VENDOR_AMD && c->cpuid_level < 4)
			return 0;
		for (; n < max; n++) {
			cpuid_count(op, n, &eax, &ebx, &ecx, &edx);
			if (!(eax & 0x1f))
				break;
			out[n].level = (eax >> 5) & 7;
			out[n].type = types[(eax & 0x1f) < 4 ? eax & 0x1f : 0];
			out[n].size_kb = (ecx + 1) * ((ebx & 0xfff) + 1) * (((ebx >> 12) & 0x3ff) + 1) *
					 ((ebx >> 22) + 1) / 1024;
		}
		return n;
	}
	cpuid(0x80000005, &eax, &ebx, &ecx, &edx);
	out[0] = { 1, "Data", ecx >> 24 };
	out[1] = { 1, "Instruction", edx >> 24 };
	cpuid(0x80000006, &eax, &ebx, &ecx, &edx);
	// The L2 size is the identified one, corrected for the K7 errata.
	out[2] = { 2, "Unified", (unsigned int)c->x86_cache_size };
	if (!(edx & 0xf000))
		return 3;
	out[3] = { 3, "Unified", (edx >> 18) * 512 };
	if (cpu_has(c, X86_FEATURE_AMD_DCM))
		out[3].size_kb /= 2;
	return 4;
}

static void directories_match_cpuid(struct ktest *t)
{
	struct expected_leaf want[8];
	unsigned int n = expected_leaves(want, ARRAY_SIZE(want));
	char path[96], text[32];
	int cpu;

	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	KTEST_ASSERT(t, n > 0);
	for_each_online_cpu(cpu) {
		KTEST_EXPECT_EQ(t, get_cpu_cacheinfo((unsigned int)cpu)->num_leaves, n);
		for (unsigned int i = 0; i < n; i++) {
			snprintf(path, sizeof(path), MNT "/devices/system/cpu/cpu%d/cache/index%u/level",
				 cpu, i);
			KTEST_EXPECT_GT(t, read_file(path), 0);
			snprintf(text, sizeof(text), "%u\n", want[i].level);
			KTEST_EXPECT_STREQ(t, buf, text);
			snprintf(path, sizeof(path), MNT "/devices/system/cpu/cpu%d/cache/index%u/type",
				 cpu, i);
			KTEST_EXPECT_GT(t, read_file(path), 0);
			snprintf(text, sizeof(text), "%s\n", want[i].type);
			KTEST_EXPECT_STREQ(t, buf, text);
			snprintf(path, sizeof(path), MNT "/devices/system/cpu/cpu%d/cache/index%u/size",
				 cpu, i);
			KTEST_EXPECT_GT(t, read_file(path), 0);
			snprintf(text, sizeof(text), "%uK\n", want[i].size_kb);
			KTEST_EXPECT_STREQ(t, buf, text);
			// Each CPU is a socket of its own in these runs: it shares no cache.
			snprintf(path, sizeof(path),
				 MNT "/devices/system/cpu/cpu%d/cache/index%u/shared_cpu_list", cpu, i);
			KTEST_EXPECT_GT(t, read_file(path), 0);
			snprintf(text, sizeof(text), "%d\n", cpu);
			KTEST_EXPECT_STREQ(t, buf, text);
		}
		snprintf(path, sizeof(path), MNT "/devices/system/cpu/cpu%d/cache/index%u", cpu, n);
		KTEST_EXPECT_EQ(t, ktest_mode_of(path), 0u);
	}
}

// A leaf shown through the index directory's groups, on a device of the test's own.
static void attribute_files(struct ktest *t)
{
	static const struct {
		enum cache_type type;
		unsigned int level, ways, size, attributes;
		const char *file, *text; // text NULL: the file is absent
	} cases[] = {
		{ CACHE_TYPE_DATA, 1, 8, 32768, 0, "size", "32K\n" },
		{ CACHE_TYPE_DATA, 1, 8, 32768, 0, "type", "Data\n" },
		{ CACHE_TYPE_UNIFIED, 2, 0, 65536, 0, "ways_of_associativity", "0\n" },
		{ CACHE_TYPE_UNIFIED, 2, 8, 0, 0, "ways_of_associativity", NULL },
		{ CACHE_TYPE_DATA, 1, 8, 32768, 0, "write_policy", NULL },
		{ CACHE_TYPE_DATA, 1, 8, 32768, 0, "allocation_policy", NULL },
		{ CACHE_TYPE_DATA, 1, 8, 32768, CACHE_WRITE_BACK | CACHE_READ_ALLOCATE |
		  CACHE_WRITE_ALLOCATE, "allocation_policy", "ReadWriteAllocate\n" },
		{ CACHE_TYPE_DATA, 1, 8, 32768, CACHE_WRITE_ALLOCATE, "allocation_policy",
		  "WriteAllocate\n" },
		{ CACHE_TYPE_DATA, 1, 8, 32768, CACHE_WRITE_BACK, "write_policy", "WriteBack\n" },
		{ CACHE_TYPE_DATA, 1, 8, 32768, CACHE_WRITE_THROUGH | CACHE_WRITE_BACK,
		  "write_policy", "WriteThrough\n" },
		{ CACHE_TYPE_NOCACHE, 0, 8, 32768, 0, "type", NULL },
		{ CACHE_TYPE_NOCACHE, 0, 8, 32768, 0, "level", NULL },
		{ CACHE_TYPE_DATA, 1, 8, 32768, 0, "shared_cpu_list", "0\n" },
		{ CACHE_TYPE_DATA, 1, 8, 32768, 0, "number_of_sets", "64\n" },
	};
	static struct cacheinfo leaf;
	char path[96];

	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	struct device *root = root_device_register("kt-cacheinfo");
	KTEST_ASSERT(t, !IS_ERR(root));
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		memset(&leaf, 0, sizeof(leaf));
		leaf.type = cases[i].type;
		leaf.level = cases[i].level;
		leaf.ways_of_associativity = cases[i].ways;
		leaf.size = cases[i].size;
		leaf.attributes = cases[i].attributes;
		leaf.coherency_line_size = 64;
		leaf.number_of_sets = 64;
		cpumask_set_cpu(0, &leaf.shared_cpu_map);
		struct device *dev = cpu_device_create(root, &leaf, cache_default_groups, "index0");
		KTEST_ASSERT(t, !IS_ERR(dev));
		snprintf(path, sizeof(path), MNT "/devices/kt-cacheinfo/index0/%s", cases[i].file);
		long n = read_file(path);
		KTEST_EXPECT_MSG(t, cases[i].text ? n > 0 && !strcmp(buf, cases[i].text) : n == -ENOENT,
			    "case %u: %s read %ld \"%s\"", i, cases[i].file, n, n > 0 ? buf : "");
		device_unregister(dev);
	}
	// A type the files have no word for reads as an error.
	memset(&leaf, 0, sizeof(leaf));
	leaf.type = CACHE_TYPE_SEPARATE;
	struct device *dev = cpu_device_create(root, &leaf, cache_default_groups, "index0");
	KTEST_ASSERT(t, !IS_ERR(dev));
	KTEST_EXPECT_EQ(t, read_file(MNT "/devices/kt-cacheinfo/index0/type"), -EINVAL);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/kt-cacheinfo/index0/shared_cpu_map"), 0u);
	device_unregister(dev);
	root_device_unregister(root);
}

static void offline_cpu_loses_directory(struct ktest *t)
{
	unsigned int victim = 1;

	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	// The boot CPU never goes offline; with it alone there is nothing more to show.
	KTEST_EXPECT_GT(t, ktest_mode_of(MNT "/devices/system/cpu/cpu0/cache/index0"), 0u);
	if (num_online_cpus() < 2 || !cpu_online(victim))
		return;
	KTEST_EXPECT_GT(t, ktest_mode_of(MNT "/devices/system/cpu/cpu1/cache/index0"), 0u);
	KTEST_ASSERT(t, cpu_down(victim) == 0);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/system/cpu/cpu1/cache"), 0u);
	KTEST_EXPECT(t, get_cpu_cacheinfo(victim)->info_list == NULL);
	KTEST_ASSERT(t, cpu_up(victim) == 0);
	KTEST_EXPECT_GT(t, ktest_mode_of(MNT "/devices/system/cpu/cpu1/cache/index0"), 0u);
	KTEST_EXPECT_GT(t, read_file(MNT "/devices/system/cpu/cpu1/cache/index0/shared_cpu_list"),
			0);
	KTEST_EXPECT_STREQ(t, buf, "1\n");
}

KTEST_SUITE(cacheinfo, KTEST_CASE(directories_match_cpuid), KTEST_CASE(attribute_files),
	    KTEST_CASE(offline_cpu_loses_directory));
