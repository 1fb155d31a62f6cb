// Private to the CPU identification code: the vendor-driver table and the steps vendor code calls.
#pragma once
#include <asm/processor.h>

struct legacy_cpu_model_info {
	int family;
	const char *model_names[16];
};

struct cpu_dev {
	const char *c_vendor;
	const char *c_ident[2];
	void (*c_early_init)(struct cpuinfo_x86 *);
	void (*c_bsp_init)(struct cpuinfo_x86 *);
	void (*c_init)(struct cpuinfo_x86 *);
	void (*c_identify)(struct cpuinfo_x86 *);
	void (*c_detect_tlb)(struct cpuinfo_x86 *);
	int c_x86_vendor;
	unsigned int (*legacy_cache_size)(struct cpuinfo_x86 *, unsigned int);
	struct legacy_cpu_model_info legacy_models[5];
};

// A vendor driver registers by placing a pointer in the link section. The search order (Intel 1,
// AMD 2, NSC 3, Cyrix 4, Centaur 5, Transmeta 6, UMC 7) is each driver's rank, not the order its
// file happens to link in: the linker sorts the section by name.
#define cpu_dev_register(cpu_devX, rank)                                                \
	static const struct cpu_dev *const __cpu_dev_##cpu_devX __used                   \
		__section(".x86_cpu_dev.init." #rank) __aligned(sizeof(void *)) = &cpu_devX

// The CPUID-level requirement of a feature, and a feature bit scattered in some other leaf.
struct cpuid_dependent_feature {
	u32 feature;
	u32 level;
};
struct cpuid_bit {
	u16 feature;
	u8 reg;
	u8 bit;
	u32 level;
	u32 sub_leaf;
};
enum cpuid_regs { CR_EAX = 0, CR_ECX, CR_EDX, CR_EBX };

extern "C" {
extern const struct cpu_dev *const __x86_cpu_dev_start[], *const __x86_cpu_dev_end[];
extern const struct cpu_dev *cpu_devs[X86_VENDOR_NUM];
extern const struct cpu_dev *this_cpu;
extern int cachesize_override;
extern int disable_x86_serial_nr;
extern int show_msr;
extern int smp_num_siblings;
extern u16 tlb_lli_4k, tlb_lli_2m, tlb_lli_4m;
extern u16 tlb_lld_4k, tlb_lld_2m, tlb_lld_4m, tlb_lld_1g;

void cpu_detect_cache_sizes(struct cpuinfo_x86 *c);
// The cache geometry from CPUID 4/2 (intel_cacheinfo.cc): returns the L2 size in KB.
unsigned int init_intel_cacheinfo(struct cpuinfo_x86 *c);
void init_amd_cacheinfo(struct cpuinfo_x86 *c);
void detect_ht(struct cpuinfo_x86 *c);
void detect_extended_topology(struct cpuinfo_x86 *c);
void get_cpu_cap(struct cpuinfo_x86 *c);
void cpu_detect(struct cpuinfo_x86 *c);
void get_cpu_vendor(struct cpuinfo_x86 *c);
void filter_cpuid_features(struct cpuinfo_x86 *c, bool warn);
void init_scattered_cpuid_features(struct cpuinfo_x86 *c);
void x86_init_rdrand(struct cpuinfo_x86 *c);
int have_cpuid_p(void);

// Vendor set-up pieces that the vendor tests reach directly.
extern u8 Cx86_dir0_msb;
extern char Cx86_cb[];
unsigned int intel_size_cache(struct cpuinfo_x86 *c, unsigned int size);
unsigned int amd_size_cache(struct cpuinfo_x86 *c, unsigned int size);
unsigned int centaur_size_cache(struct cpuinfo_x86 *c, unsigned int size);
void intel_tlb_scan(const unsigned int regs[4]);
void amd_tlb_counts(const struct cpuinfo_x86 *c, unsigned int l5_eax, unsigned int l6_eax,
		    unsigned int l6_ebx);
int intel_l2_model_name(struct cpuinfo_x86 *c, unsigned int l2);
bool intel_ppro_ram_bug(const struct cpuinfo_x86 *c);
bool amd_k7_smp_certified(const struct cpuinfo_x86 *c);
int amd_k6_whcr(const struct cpuinfo_x86 *c, unsigned int *mbytes, u32 *whcr);
// The mapping alignment from CPUID 0x80000005 EDX (the L1 instruction cache's size in KB and
// associativity); false, and nothing set, for a cache the leaf does not describe.
bool amd_va_align_from_l1(u32 edx, struct va_alignment *va);
void amd_split_nodes(struct cpuinfo_x86 *c, unsigned int nodes, unsigned int node_id,
		     unsigned int cores_per_cu, u16 *llc_id);
const char *winchip_setup(struct cpuinfo_x86 *c, u32 *fcr_set, u32 *fcr_clr);
unsigned int cyrix_decode(struct cpuinfo_x86 *c, u8 dir0, u8 dir1);
}

// What K6 write allocation needs: nothing, the old register format, or the new one.
enum { K6_WHCR_NONE = 0, K6_WHCR_OLD = 1, K6_WHCR_NEW = 2 };

// Hardware steps that the Cyrix naming asks for, carried out after the name is decided.
enum cyrix_action : unsigned int {
	CYRIX_ENABLE_CXMMX = 1,	/* CCR7 bit 0: MMX extensions on M II and GXm */
	CYRIX_GEODE = 2,	/* configure a Geode GX1/GXm */
	CYRIX_KEEP_NAME = 4,	/* GXm: the model string is left alone */
	CYRIX_MEDIAGX_DMA = 8,	/* MediaGX/GXm: work around its virtual DMA */
};
