// The cache-descriptor decoders shared by intel_cacheinfo.cc and its tests. Every decoder reads
// the processor through a CPUID function passed in, so that the tests can feed fixed tables.
#pragma once

#include <norvo/cacheinfo.h>
#include <asm/processor.h>
#include <asm/percpu.h>

struct amd_northbridge;

struct cacheinfo_cpuid_regs {
	u32 eax, ebx, ecx, edx;
};

typedef void (*cacheinfo_cpuid_t)(unsigned int leaf, unsigned int subleaf,
				  struct cacheinfo_cpuid_regs *r);

// One deterministic cache leaf as CPUID 4 (or AMD's 0x8000001D) gives it.
struct _cpuid4_info_regs {
	u32 eax, ebx, ecx;
	unsigned long size;
	struct amd_northbridge *nb;
};

// Leaf fields (CPUID 4 layout).
static inline unsigned int cpuid4_type(u32 eax) { return eax & 0x1f; }
static inline unsigned int cpuid4_level(u32 eax) { return (eax >> 5) & 0x7; }
static inline unsigned int cpuid4_threads_sharing(u32 eax) { return (eax >> 14) & 0xfff; }
static inline unsigned int cpuid4_cores_on_die(u32 eax) { return (eax >> 26) & 0x3f; }
static inline unsigned int cpuid4_line_size(u32 ebx) { return ebx & 0xfff; }
static inline unsigned int cpuid4_partitions(u32 ebx) { return (ebx >> 12) & 0x3ff; }
static inline unsigned int cpuid4_ways(u32 ebx) { return (ebx >> 22) & 0x3ff; }

enum cpuid4_cache_type {
	CPUID4_CACHE_NULL = 0,
	CPUID4_CACHE_DATA = 1,
	CPUID4_CACHE_INST = 2,
	CPUID4_CACHE_UNIFIED = 3,
};

struct _cache_table {
	u8 descriptor;
	char cache_type;
	short size;
};

// What the leaves and descriptors say about one CPU, sizes in KB.
struct intel_cache_sizes {
	unsigned int l1i, l1d, l2, l3;
	// The last-level cache's ID from the leaves; 0xffff when the leaves name none.
	u16 llc_id;
};

DECLARE_PER_CPU(u16, cpu_llc_id);

extern "C" {

extern const struct _cache_table cache_table[];
extern unsigned short num_cache_leaves;

// The number of deterministic leaves up to the first of type 0.
unsigned int cacheinfo_count_leaves(const struct cpuinfo_x86 *c, cacheinfo_cpuid_t cpuid);
// Leaf `index` of CPU c (AMD's synthesised from the extended leaves without "topoext");
// -EIO for a leaf of type 0.
int cacheinfo_lookup_leaf(const struct cpuinfo_x86 *c, cacheinfo_cpuid_t cpuid, int index,
			  struct _cpuid4_info_regs *leaf);
// The sizes from `leaves` deterministic leaves and the CPUID 2 descriptors; sets
// c->x86_cache_size and returns the L2 size.
unsigned int cacheinfo_intel_sizes(struct cpuinfo_x86 *c, cacheinfo_cpuid_t cpuid,
				   unsigned int leaves, struct intel_cache_sizes *out);
unsigned int cacheinfo_amd_num_leaves(const struct cpuinfo_x86 *c, cacheinfo_cpuid_t cpuid);
void cacheinfo_fill_leaf(struct cacheinfo *ci, const struct _cpuid4_info_regs *leaf);

// The L3's subcache units and the highest index that may be disabled, from nb's registers.
void amd_calc_l3_indices(struct amd_northbridge *nb, unsigned int family);
// The index disabled in slot 0 or 1 of nb, or -1 when the slot is free.
int amd_get_l3_disable_slot(struct amd_northbridge *nb, unsigned int slot);
// Disables index in slot, writing back the caches on cpu (one of the node's): -EEXIST for a
// slot in use or an index the other slot holds, -EINVAL for an index beyond the cache.
int amd_set_l3_disable_slot(struct amd_northbridge *nb, int cpu, unsigned int slot,
			    unsigned long index);

unsigned int init_intel_cacheinfo(struct cpuinfo_x86 *c);
void init_amd_cacheinfo(struct cpuinfo_x86 *c);

} // extern "C"
