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

#define X86_VENDOR_INTEL 0
#define X86_VENDOR_CYRIX 1
#define X86_VENDOR_AMD 2
#define X86_VENDOR_UMC 3
#define X86_VENDOR_CENTAUR 5
#define X86_VENDOR_TRANSMETA 7
#define X86_VENDOR_NSC 8
#define X86_VENDOR_NUM 9
#define X86_VENDOR_UNKNOWN 0xff

// A vendor driver registers by placing a pointer in the link section; the image's order (Intel,
// AMD, NSC, Cyrix, Centaur, Transmeta, UMC) is the search order.
#define cpu_dev_register(cpu_devX)                                                      \
	static const struct cpu_dev *const __cpu_dev_##cpu_devX __used                   \
		__section(".x86_cpu_dev.init") __aligned(sizeof(void *)) = &cpu_devX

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
void detect_ht(struct cpuinfo_x86 *c);
void detect_extended_topology(struct cpuinfo_x86 *c);
void get_cpu_cap(struct cpuinfo_x86 *c);
void cpu_detect(struct cpuinfo_x86 *c);
void get_cpu_vendor(struct cpuinfo_x86 *c);
void filter_cpuid_features(struct cpuinfo_x86 *c, bool warn);
void init_scattered_cpuid_features(struct cpuinfo_x86 *c);
void x86_init_rdrand(struct cpuinfo_x86 *c);
int have_cpuid_p(void);
}
