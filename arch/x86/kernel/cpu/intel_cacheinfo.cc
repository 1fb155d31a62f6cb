// Cache geometry from CPUID: the sizes CPU identification reports (CPUID 4 leaves, else CPUID 2
// descriptors), and the per-leaf records of the device model's cache directories, synthesised
// on AMD parts without a deterministic cache leaf.
//
// num_cache_leaves is found once, from the boot CPU, before any other CPU starts. The leaf
// records are filled on the CPU they describe, through a synchronous cross-CPU call.
#include "cacheinfo.h"
#include "cpu.h"
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/smp.h>
#include <norvo/cpumask.h>
#include <norvo/bitops.h>
#include <norvo/capability.h>
#include <norvo/device.h>
#include <norvo/kstrtox.h>
#include <norvo/pci.h>
#include <norvo/sysfs.h>
#include <asm/smp_ops.h>
#include <asm/cpufeature.h>
#include <asm/amd_nb.h>
#include <asm/msr.h>

enum {
	LVL_1_INST = 1,
	LVL_1_DATA = 2,
	LVL_2 = 3,
	LVL_3 = 4,
	LVL_TRACE = 5,
};

// CPUID 2 descriptors: descriptor, level, size in KB (thousands of micro-operations for the
// trace cache). Ends with descriptor 0.
const struct _cache_table cache_table[] = {
	{ 0x06, LVL_1_INST, 8 },	{ 0x08, LVL_1_INST, 16 },	{ 0x09, LVL_1_INST, 32 },
	{ 0x0a, LVL_1_DATA, 8 },	{ 0x0c, LVL_1_DATA, 16 },	{ 0x0d, LVL_1_DATA, 16 },
	{ 0x0e, LVL_1_DATA, 24 },	{ 0x21, LVL_2, 256 },		{ 0x22, LVL_3, 512 },
	{ 0x23, LVL_3, 1024 },		{ 0x25, LVL_3, 2048 },		{ 0x29, LVL_3, 4096 },
	{ 0x2c, LVL_1_DATA, 32 },	{ 0x30, LVL_1_INST, 32 },	{ 0x39, LVL_2, 128 },
	{ 0x3a, LVL_2, 192 },		{ 0x3b, LVL_2, 128 },		{ 0x3c, LVL_2, 256 },
	{ 0x3d, LVL_2, 384 },		{ 0x3e, LVL_2, 512 },		{ 0x3f, LVL_2, 256 },
	{ 0x41, LVL_2, 128 },		{ 0x42, LVL_2, 256 },		{ 0x43, LVL_2, 512 },
	{ 0x44, LVL_2, 1024 },		{ 0x45, LVL_2, 2048 },		{ 0x46, LVL_3, 4096 },
	{ 0x47, LVL_3, 8192 },		{ 0x48, LVL_2, 3072 },		{ 0x49, LVL_3, 4096 },
	{ 0x4a, LVL_3, 6144 },		{ 0x4b, LVL_3, 8192 },		{ 0x4c, LVL_3, 12288 },
	{ 0x4d, LVL_3, 16384 },		{ 0x4e, LVL_2, 6144 },		{ 0x60, LVL_1_DATA, 16 },
	{ 0x66, LVL_1_DATA, 8 },	{ 0x67, LVL_1_DATA, 16 },	{ 0x68, LVL_1_DATA, 32 },
	{ 0x70, LVL_TRACE, 12 },	{ 0x71, LVL_TRACE, 16 },	{ 0x72, LVL_TRACE, 32 },
	{ 0x73, LVL_TRACE, 64 },	{ 0x78, LVL_2, 1024 },		{ 0x79, LVL_2, 128 },
	{ 0x7a, LVL_2, 256 },		{ 0x7b, LVL_2, 512 },		{ 0x7c, LVL_2, 1024 },
	{ 0x7d, LVL_2, 2048 },		{ 0x7f, LVL_2, 512 },		{ 0x80, LVL_2, 512 },
	{ 0x82, LVL_2, 256 },		{ 0x83, LVL_2, 512 },		{ 0x84, LVL_2, 1024 },
	{ 0x85, LVL_2, 2048 },		{ 0x86, LVL_2, 512 },		{ 0x87, LVL_2, 1024 },
	{ 0xd0, LVL_3, 512 },		{ 0xd1, LVL_3, 1024 },		{ 0xd2, LVL_3, 2048 },
	{ 0xd6, LVL_3, 1024 },		{ 0xd7, LVL_3, 2048 },		{ 0xd8, LVL_3, 4096 },
	{ 0xdc, LVL_3, 2048 },		{ 0xdd, LVL_3, 4096 },		{ 0xde, LVL_3, 8192 },
	{ 0xe2, LVL_3, 2048 },		{ 0xe3, LVL_3, 4096 },		{ 0xe4, LVL_3, 8192 },
	{ 0xea, LVL_3, 12288 },		{ 0xeb, LVL_3, 18432 },		{ 0xec, LVL_3, 24576 },
	{ 0x00, 0, 0 },
};
static_assert(ARRAY_SIZE(cache_table) == 73, "72 descriptors and the end mark");

unsigned short num_cache_leaves;

// AMD's association codes of the extended leaves, as ways; 0xffff is fully associative.
static const unsigned short assocs[16] = { 0, 1, 2, 0, 4, 0, 8, 0, 16, 0, 32, 48, 64, 96, 128,
					   0xffff };
static constexpr unsigned short ASSOC_FULL = 0xffff;
// Synthesised leaves 0-3: L1 data, L1 instruction, L2, L3.
static const unsigned char levels[4] = { 1, 1, 2, 3 };
static const unsigned char types[4] = { CPUID4_CACHE_DATA, CPUID4_CACHE_INST,
					CPUID4_CACHE_UNIFIED, CPUID4_CACHE_UNIFIED };
static const enum cache_type cache_type_map[4] = {
	CACHE_TYPE_NOCACHE, // CPUID4_CACHE_NULL
	CACHE_TYPE_DATA,    // CPUID4_CACHE_DATA
	CACHE_TYPE_INST,    // CPUID4_CACHE_INST
	CACHE_TYPE_UNIFIED, // CPUID4_CACHE_UNIFIED
};

static void native_cacheinfo_cpuid(unsigned int leaf, unsigned int subleaf,
				   struct cacheinfo_cpuid_regs *r)
{
	cpuid_count(leaf, subleaf, &r->eax, &r->ebx, &r->ecx, &r->edx);
}

static bool cacheinfo_is_amd(const struct cpuinfo_x86 *c)
{
	return c->x86_vendor == X86_VENDOR_AMD;
}

// ---- AMD's synthesised leaves ------------------------------------------------------------------

// The leaf fields, each kept to its width in the CPUID 4 layout.
static u32 leaf_eax(unsigned int type, unsigned int level, bool self_init, bool full,
		    unsigned int threads, unsigned int cores)
{
	return (type & 0x1f) | (level & 7) << 5 | (u32)self_init << 8 | (u32)full << 9 |
	       (threads & 0xfff) << 14 | (cores & 0x3f) << 26;
}

static u32 leaf_ebx(unsigned int line, unsigned int parts, unsigned int ways)
{
	return (line & 0xfff) | (parts & 0x3ff) << 12 | (ways & 0x3ff) << 22;
}

static void amd_cpuid4(const struct cpuinfo_x86 *c, cacheinfo_cpuid_t cpuid, int leaf,
		       struct _cpuid4_info_regs *out)
{
	struct cacheinfo_cpuid_regs l1, l23;
	unsigned int line_size, lines_per_tag, assoc, size_in_kb, ways_field;
	u32 reg;

	out->eax = out->ebx = out->ecx = 0;
	cpuid(0x80000005, 0, &l1);
	cpuid(0x80000006, 0, &l23);

	switch (leaf) {
	case 0:
	case 1:
		reg = leaf == 0 ? l1.ecx : l1.edx;
		if (!reg)
			return;
		assoc = (reg >> 16) & 0xff;
		// Below 16 the field is a code of the table; above it counts ways itself, 0xff
		// meaning fully associative.
		if (assoc < 16)
			assoc = assocs[assoc];
		else if (assoc == 0xff)
			assoc = ASSOC_FULL;
		line_size = reg & 0xff;
		lines_per_tag = (reg >> 8) & 0xff;
		size_in_kb = reg >> 24;
		break;
	case 2:
		reg = l23.ecx;
		if (!reg)
			return;
		assoc = assocs[(reg >> 12) & 0xf];
		line_size = reg & 0xff;
		lines_per_tag = (reg >> 8) & 0xf;
		// The identified size carries the K7 errata corrections.
		size_in_kb = c->x86_cache_size > 0 ? (unsigned int)c->x86_cache_size : reg >> 16;
		break;
	case 3:
		reg = l23.edx;
		if (!reg)
			return;
		assoc = assocs[(reg >> 12) & 0xf];
		line_size = reg & 0xff;
		lines_per_tag = (reg >> 8) & 0xf;
		size_in_kb = (reg >> 18) * 512;
		if (cpu_has(c, X86_FEATURE_AMD_DCM)) {
			size_in_kb >>= 1;
			assoc >>= 1;
		}
		break;
	default:
		return;
	}
	// A leaf without a line size cannot be described; it stays absent.
	if (!line_size)
		return;

	out->eax = leaf_eax(types[leaf], levels[leaf], true, assoc == ASSOC_FULL, 0,
			    c->x86_max_cores ? c->x86_max_cores - 1u : 0);
	out->ebx = leaf_ebx(line_size - 1, lines_per_tag - 1, assoc - 1);
	ways_field = cpuid4_ways(out->ebx);
	out->ecx = size_in_kb * 1024 / line_size / (ways_field + 1) - 1;
}

// ---- the L3 features of AMD's northbridges -------------------------------------------------------

#define L3_SUBCACHE_REG 0x1c4 // misc function: bits set for subcache units that are off
#define L3_DISABLE_REG 0x1bc  // misc function: the index-disable slots, one dword each
#define L3_SLOT_USED 0xc0000000u
#define L3_SLOT_INDEX 0xfffu

void amd_calc_l3_indices(struct amd_northbridge *nb, unsigned int family)
{
	struct amd_l3_cache *l3 = &nb->l3_cache;
	unsigned int sc0, sc1, sc2, sc3, most;
	u32 val = 0;

	pci_read_config_dword(nb->misc, L3_SUBCACHE_REG, &val);
	// Each subcache is made of units of 1024 indices; a set bit is a unit switched off.
	l3->subcaches[0] = sc0 = !(val & BIT(0));
	l3->subcaches[1] = sc1 = !(val & BIT(4));
	if (family == 0x15) {
		l3->subcaches[0] = sc0 += !(val & BIT(1));
		l3->subcaches[1] = sc1 += !(val & BIT(5));
	}
	l3->subcaches[2] = sc2 = !(val & BIT(8)) + !(val & BIT(9));
	l3->subcaches[3] = sc3 = !(val & BIT(12)) + !(val & BIT(13));
	most = max(max(sc0, sc1), max(sc2, sc3));
	// A cache without a unit has no index to give up.
	l3->indices = most ? (most << 10) - 1 : 0;
}

// The node's northbridge for the L3 leaf, its geometry read the first time a leaf names it.
static void amd_init_l3_cache(const struct cpuinfo_x86 *c, struct _cpuid4_info_regs *leaf)
{
	struct amd_northbridge *nb = node_to_amd_nb(amd_get_nb_id((int)c->cpu_index));

	if (!nb)
		return;
	if (!nb->l3_cache.indices)
		amd_calc_l3_indices(nb, c->x86);
	leaf->nb = nb;
}

int amd_get_l3_disable_slot(struct amd_northbridge *nb, unsigned int slot)
{
	u32 reg = 0;

	pci_read_config_dword(nb->misc, L3_DISABLE_REG + slot * 4, &reg);
	if (reg & L3_SLOT_USED)
		return (int)(reg & L3_SLOT_INDEX);
	return -1;
}

// Every subcache gives up the index: first marked for disabling, then, with the node's caches
// written back so that no line of the index is left dirty, made final.
static void amd_l3_disable_index(struct amd_northbridge *nb, int cpu, unsigned int slot,
				 unsigned long index)
{
	for (unsigned int i = 0; i < 4; i++) {
		u32 reg = (u32)index | BIT(30) | i << 20;

		if (!nb->l3_cache.subcaches[i])
			continue;
		pci_write_config_dword(nb->misc, L3_DISABLE_REG + slot * 4, reg);
		wbinvd_on_cpu(cpu);
		reg |= BIT(31);
		pci_write_config_dword(nb->misc, L3_DISABLE_REG + slot * 4, reg);
	}
}

int amd_set_l3_disable_slot(struct amd_northbridge *nb, int cpu, unsigned int slot,
			    unsigned long index)
{
	if (amd_get_l3_disable_slot(nb, slot) >= 0)
		return -EEXIST;
	if (index > nb->l3_cache.indices)
		return -EINVAL;
	// An index disabled twice would leave one slot to be freed behind the other's back.
	if ((int)index == amd_get_l3_disable_slot(nb, !slot))
		return -EEXIST;
	amd_l3_disable_index(nb, cpu, slot, index);
	return 0;
}

static struct cacheinfo *l3_leaf(struct device *dev)
{
	return (struct cacheinfo *)dev_get_drvdata(dev);
}

static ssize_t show_cache_disable(struct cacheinfo *leaf, char *buf, unsigned int slot)
{
	int index = amd_get_l3_disable_slot((struct amd_northbridge *)leaf->priv, slot);

	if (index >= 0)
		return sprintf(buf, "%d\n", index);
	return sprintf(buf, "FREE\n");
}

static ssize_t store_cache_disable(struct cacheinfo *leaf, const char *buf, size_t count,
				   unsigned int slot)
{
	unsigned long val = 0;
	int cpu, err;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (kstrtoul(buf, 10, &val) < 0)
		return -EINVAL;
	cpu = cpumask_first(&leaf->shared_cpu_map);
	err = amd_set_l3_disable_slot((struct amd_northbridge *)leaf->priv, cpu, slot, val);
	if (err) {
		if (err == -EEXIST)
			pr_warn("L3 slot %d in use/index already disabled!\n", slot);
		return err;
	}
	return (ssize_t)count;
}

#define CACHE_DISABLE_FILE(slot)                                                                  \
	static ssize_t cache_disable_##slot##_show(struct device *dev, struct device_attribute *,  \
						   char *buf)                                        \
	{                                                                                        \
		return show_cache_disable(l3_leaf(dev), buf, slot);                              \
	}                                                                                        \
	static ssize_t cache_disable_##slot##_store(struct device *dev, struct device_attribute *, \
						    const char *buf, size_t count)                  \
	{                                                                                        \
		return store_cache_disable(l3_leaf(dev), buf, count, slot);                      \
	}
CACHE_DISABLE_FILE(0)
CACHE_DISABLE_FILE(1)

static ssize_t subcaches_show(struct device *dev, struct device_attribute *, char *buf)
{
	int cpu = cpumask_first(&l3_leaf(dev)->shared_cpu_map);

	return sprintf(buf, "%x\n", amd_get_subcaches(cpu));
}

static ssize_t subcaches_store(struct device *dev, struct device_attribute *, const char *buf,
			       size_t count)
{
	int cpu = cpumask_first(&l3_leaf(dev)->shared_cpu_map);
	unsigned long val = 0;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (kstrtoul(buf, 16, &val) < 0)
		return -EINVAL;
	if (amd_set_subcaches(cpu, val))
		return -EINVAL;
	return (ssize_t)count;
}

static DEVICE_ATTR_RW(cache_disable_0);
static DEVICE_ATTR_RW(cache_disable_1);
static DEVICE_ATTR_RW(subcaches);

static umode_t cache_private_attrs_is_visible(struct kobject *kobj, struct attribute *attr, int)
{
	struct cacheinfo *leaf = l3_leaf(kobj_to_dev(kobj));

	if (!leaf->priv)
		return 0;
	if ((attr == &dev_attr_cache_disable_0.attr || attr == &dev_attr_cache_disable_1.attr) &&
	    amd_nb_has_feature(AMD_NB_L3_INDEX_DISABLE))
		return attr->mode;
	if (attr == &dev_attr_subcaches.attr && amd_nb_has_feature(AMD_NB_L3_PARTITIONING))
		return attr->mode;
	return 0;
}

// Every file is listed; the visibility check leaves those of the features the northbridges have.
static struct attribute *amd_l3_attrs[] = {
	&dev_attr_cache_disable_0.attr,
	&dev_attr_cache_disable_1.attr,
	&dev_attr_subcaches.attr,
	NULL,
};

static const struct attribute_group cache_private_group = {
	.is_visible = cache_private_attrs_is_visible,
	.attrs = amd_l3_attrs,
};

// ---- leaves -----------------------------------------------------------------------------------

int cacheinfo_lookup_leaf(const struct cpuinfo_x86 *c, cacheinfo_cpuid_t cpuid, int index,
			  struct _cpuid4_info_regs *leaf)
{
	struct cacheinfo_cpuid_regs r;

	leaf->nb = NULL;
	if (cacheinfo_is_amd(c)) {
		if (cpu_has(c, X86_FEATURE_TOPOEXT)) {
			cpuid(0x8000001d, (unsigned int)index, &r);
			leaf->eax = r.eax;
			leaf->ebx = r.ebx;
			leaf->ecx = r.ecx;
		} else {
			amd_cpuid4(c, cpuid, index, leaf);
		}
		if (index == 3)
			amd_init_l3_cache(c, leaf);
	} else {
		cpuid(4, (unsigned int)index, &r);
		leaf->eax = r.eax;
		leaf->ebx = r.ebx;
		leaf->ecx = r.ecx;
	}
	if (cpuid4_type(leaf->eax) == CPUID4_CACHE_NULL)
		return -EIO;
	leaf->size = (unsigned long)(leaf->ecx + 1) * (cpuid4_line_size(leaf->ebx) + 1) *
		     (cpuid4_partitions(leaf->ebx) + 1) * (cpuid4_ways(leaf->ebx) + 1);
	return 0;
}

unsigned int cacheinfo_count_leaves(const struct cpuinfo_x86 *c, cacheinfo_cpuid_t cpuid)
{
	unsigned int op = cacheinfo_is_amd(c) ? 0x8000001d : 4, i;
	struct cacheinfo_cpuid_regs r;

	// The sub-leaves run up to the first of type 0; the bound only guards against a
	// processor that never reports one.
	for (i = 0; i < 64; i++) {
		cpuid(op, i, &r);
		if (cpuid4_type(r.eax) == CPUID4_CACHE_NULL)
			break;
	}
	return i;
}

unsigned int cacheinfo_amd_num_leaves(const struct cpuinfo_x86 *c, cacheinfo_cpuid_t cpuid)
{
	struct cacheinfo_cpuid_regs r;

	if (cpu_has(c, X86_FEATURE_TOPOEXT))
		return cacheinfo_count_leaves(c, cpuid);
	if (c->extended_cpuid_level >= 0x80000006) {
		cpuid(0x80000006, 0, &r);
		return (r.edx & 0xf000) ? 4 : 3;
	}
	return 0;
}

void init_amd_cacheinfo(struct cpuinfo_x86 *c)
{
	num_cache_leaves = (unsigned short)cacheinfo_amd_num_leaves(c, native_cacheinfo_cpuid);
}

// ---- sizes for CPU identification ----------------------------------------------------------------

unsigned int cacheinfo_intel_sizes(struct cpuinfo_x86 *c, cacheinfo_cpuid_t cpuid,
				   unsigned int leaves, struct intel_cache_sizes *out)
{
	unsigned int l1i = 0, l1d = 0, l2 = 0, l3 = 0;
	unsigned int new_l1i = 0, new_l1d = 0, new_l2 = 0, new_l3 = 0;
	u16 l2_id = 0, l3_id = 0;

	out->llc_id = 0xffff;
	if (c->cpuid_level >= 4) {
		for (unsigned int i = 0; i < leaves; i++) {
			struct _cpuid4_info_regs leaf;
			unsigned int kb, order;

			if (cacheinfo_lookup_leaf(c, cpuid, (int)i, &leaf) < 0)
				continue;
			kb = (unsigned int)(leaf.size / 1024);
			order = (unsigned int)get_count_order(cpuid4_threads_sharing(leaf.eax) + 1);
			switch (cpuid4_level(leaf.eax)) {
			case 1:
				if (cpuid4_type(leaf.eax) == CPUID4_CACHE_DATA)
					new_l1d = kb;
				else if (cpuid4_type(leaf.eax) == CPUID4_CACHE_INST)
					new_l1i = kb;
				break;
			case 2:
				new_l2 = kb;
				l2_id = (u16)(c->apicid & ~((1u << order) - 1));
				break;
			case 3:
				new_l3 = kb;
				l3_id = (u16)(c->apicid & ~((1u << order) - 1));
				break;
			}
		}
	}

	// The descriptors only where there are no leaves, and on family 15 for its trace cache,
	// which adds to no size.
	if ((leaves == 0 || c->x86 == 15) && c->cpuid_level >= 2) {
		struct cacheinfo_cpuid_regs r;
		bool only_trace = leaves != 0;
		unsigned int n;

		cpuid(2, 0, &r);
		n = r.eax & 0xff;
		for (unsigned int i = 0; i < n; i++) {
			u32 regs[4];
			const u8 *dp = (const u8 *)regs;

			cpuid(2, 0, &r);
			regs[0] = r.eax;
			regs[1] = r.ebx;
			regs[2] = r.ecx;
			regs[3] = r.edx;
			// A register with bit 31 set holds no descriptors.
			for (int j = 0; j < 3; j++)
				if (regs[j] & (1u << 31))
					regs[j] = 0;
			// Byte 0 is the iteration count, not a descriptor.
			for (int j = 1; j < 16; j++) {
				for (const struct _cache_table *e = cache_table; e->descriptor; e++) {
					if (e->descriptor != dp[j])
						continue;
					if (only_trace)
						break;
					switch (e->cache_type) {
					case LVL_1_INST:
						l1i += (unsigned int)e->size;
						break;
					case LVL_1_DATA:
						l1d += (unsigned int)e->size;
						break;
					case LVL_2:
						l2 += (unsigned int)e->size;
						break;
					case LVL_3:
						l3 += (unsigned int)e->size;
						break;
					}
					break;
				}
			}
		}
	}

	if (new_l1d)
		l1d = new_l1d;
	if (new_l1i)
		l1i = new_l1i;
	if (new_l2) {
		l2 = new_l2;
		out->llc_id = l2_id;
	}
	if (new_l3) {
		l3 = new_l3;
		out->llc_id = l3_id;
	}
	out->l1i = l1i;
	out->l1d = l1d;
	out->l2 = l2;
	out->l3 = l3;
	c->x86_cache_size = (int)(l3 ? l3 : (l2 ? l2 : l1i + l1d));
	return l2;
}

unsigned int init_intel_cacheinfo(struct cpuinfo_x86 *c)
{
	static bool counted;
	struct intel_cache_sizes sizes;
	unsigned int cpu = c->cpu_index, l2;

	if (c->cpuid_level >= 4 && !counted) {
		num_cache_leaves = (unsigned short)cacheinfo_count_leaves(c, native_cacheinfo_cpuid);
		counted = true;
	}
	l2 = cacheinfo_intel_sizes(c, native_cacheinfo_cpuid,
				   c->cpuid_level >= 4 ? num_cache_leaves : 0, &sizes);
	if (sizes.llc_id != 0xffff)
		per_cpu(cpu_llc_id, cpu) = sizes.llc_id;
	// Without leaves only threads of one core can share a cache: the package is the
	// best guess.
	if (per_cpu(cpu_llc_id, cpu) == 0xffff)
		per_cpu(cpu_llc_id, cpu) = c->phys_proc_id;
	return l2;
}

// ---- the device model's hooks ---------------------------------------------------------------------

void cacheinfo_fill_leaf(struct cacheinfo *ci, const struct _cpuid4_info_regs *leaf)
{
	unsigned int type = cpuid4_type(leaf->eax);

	ci->level = cpuid4_level(leaf->eax);
	ci->type = type < ARRAY_SIZE(cache_type_map) ? cache_type_map[type] : CACHE_TYPE_NOCACHE;
	ci->coherency_line_size = cpuid4_line_size(leaf->ebx) + 1;
	ci->ways_of_associativity = cpuid4_ways(leaf->ebx) + 1;
	ci->size = (unsigned int)leaf->size;
	ci->number_of_sets = leaf->ecx + 1;
	ci->physical_line_partition = cpuid4_partitions(leaf->ebx) + 1;
	ci->priv = leaf->nb;
}

static bool cache_amd_cpumap_setup(unsigned int cpu, int index,
				   const struct _cpuid4_info_regs *base)
{
	const struct cpuinfo_x86 *c = &cpu_data(cpu);
	int i, sibling;

	if (cpu_has(c, X86_FEATURE_TOPOEXT)) {
		unsigned int nshared = cpuid4_threads_sharing(base->eax) + 1;
		unsigned int first = c->apicid - c->apicid % nshared, last = first + nshared - 1;

		for_each_online_cpu(i) {
			struct cpu_cacheinfo *ci = get_cpu_cacheinfo(i);
			unsigned int apicid = cpu_data(i).apicid;

			if (!ci->info_list || apicid < first || apicid > last)
				continue;
			for_each_online_cpu(sibling) {
				apicid = cpu_data(sibling).apicid;
				if (apicid >= first && apicid <= last)
					cpumask_set_cpu(sibling, &ci->info_list[index].shared_cpu_map);
			}
		}
		return true;
	}
	if (index == 3) {
		for_each_cpu(i, &per_cpu(cpu_llc_shared_map, cpu)) {
			struct cpu_cacheinfo *ci = get_cpu_cacheinfo(i);

			if (!ci->info_list)
				continue;
			for_each_cpu(sibling, &per_cpu(cpu_llc_shared_map, cpu))
				if (cpu_online(sibling))
					cpumask_set_cpu(sibling, &ci->info_list[index].shared_cpu_map);
		}
		return true;
	}
	return false;
}

static void cache_cpumap_setup(unsigned int cpu, int index, const struct _cpuid4_info_regs *base)
{
	struct cpu_cacheinfo *this_ci = get_cpu_cacheinfo(cpu);
	struct cacheinfo *this_leaf = &this_ci->info_list[index];
	const struct cpuinfo_x86 *c = &cpu_data(cpu);
	unsigned int nshared, order;
	int i;

	if (cacheinfo_is_amd(&boot_cpu_data) && cache_amd_cpumap_setup(cpu, index, base))
		return;

	cpumask_set_cpu(cpu, &this_leaf->shared_cpu_map);
	nshared = cpuid4_threads_sharing(base->eax) + 1;
	if (nshared == 1)
		return;
	order = (unsigned int)get_count_order(nshared);
	for_each_online_cpu(i) {
		struct cpu_cacheinfo *sib_ci = get_cpu_cacheinfo(i);

		if ((unsigned int)i == cpu || !sib_ci->info_list)
			continue;
		if (cpu_data(i).apicid >> order != c->apicid >> order)
			continue;
		cpumask_set_cpu(i, &this_leaf->shared_cpu_map);
		cpumask_set_cpu(cpu, &sib_ci->info_list[index].shared_cpu_map);
	}
}

struct cacheinfo_call {
	unsigned int cpu;
	int ret;
};

static void __init_cache_level(void *arg)
{
	struct cacheinfo_call *call = (struct cacheinfo_call *)arg;
	struct cpu_cacheinfo *ci = get_cpu_cacheinfo(call->cpu);

	if (!ci) {
		call->ret = -EINVAL;
		return;
	}
	if (!num_cache_leaves) {
		call->ret = -ENOENT;
		return;
	}
	ci->num_levels = 3;
	ci->num_leaves = num_cache_leaves;
	call->ret = 0;
}

static void __populate_cache_leaves(void *arg)
{
	struct cacheinfo_call *call = (struct cacheinfo_call *)arg;
	struct cpu_cacheinfo *ci = get_cpu_cacheinfo(call->cpu);
	const struct cpuinfo_x86 *c = &cpu_data(call->cpu);

	for (unsigned int idx = 0; idx < ci->num_leaves; idx++) {
		struct _cpuid4_info_regs leaf;
		int ret = cacheinfo_lookup_leaf(c, native_cacheinfo_cpuid, (int)idx, &leaf);

		if (ret) {
			call->ret = ret;
			return;
		}
		cacheinfo_fill_leaf(&ci->info_list[idx], &leaf);
		cache_cpumap_setup(call->cpu, (int)idx, &leaf);
	}
	call->ret = 0;
}

// Runs the worker on the CPU whose caches it reads: CPUID answers for the CPU executing it.
static int cacheinfo_call_on(unsigned int cpu, void (*fn)(void *))
{
	struct cacheinfo_call call = { cpu, 0 };
	int ret = smp_call_function_single((int)cpu, fn, &call, 1);

	return ret ? ret : call.ret;
}

int init_cache_level(unsigned int cpu)
{
	return cacheinfo_call_on(cpu, __init_cache_level);
}

int populate_cache_leaves(unsigned int cpu)
{
	return cacheinfo_call_on(cpu, __populate_cache_leaves);
}

const struct attribute_group *cache_get_priv_group(struct cacheinfo *this_leaf)
{
	// Only the L3 leaf carries a northbridge.
	if (!this_leaf->priv || this_leaf->level <= 2)
		return NULL;
	return &cache_private_group;
}
