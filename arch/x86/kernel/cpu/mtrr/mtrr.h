// The MTRR layer's own interface between its core and its drivers.
#pragma once
#include <norvo/types.h>
#include <asm/mtrr.h>

#define MTRR_CHANGE_MASK_FIXED 0x01
#define MTRR_CHANGE_MASK_VARIABLE 0x02
#define MTRR_CHANGE_MASK_DEFTYPE 0x04

#define MSR_MTRRcap 0x000000fe
#define MSR_MTRRdefType 0x000002ff
#define MSR_MTRRfix64K_00000 0x00000250
#define MSR_MTRRfix16K_80000 0x00000258
#define MSR_MTRRfix16K_A0000 0x00000259
#define MSR_MTRRfix4K_C0000 0x00000268
#define MTRRphysBase_MSR(reg) (0x200 + 2 * (reg))
#define MTRRphysMask_MSR(reg) (0x200 + 2 * (reg) + 1)
#define MSR_K8_SYSCFG 0xc0010010
#define MSR_K8_TOP_MEM2 0xc001001d
#define MSR_K6_UWCCR 0xc0000085
#define MSR_IDT_MCR0 0x110

#define K8_MTRRFIXRANGE_DRAM_ENABLE 0x00040000
#define K8_MTRRFIXRANGE_DRAM_MODIFY 0x00080000
#define K8_MTRR_RDMEM_WRMEM_MASK 0x18181818

#define MTRR_DEF_TYPE_E 0x800
#define MTRR_DEF_TYPE_FE 0x400

struct mtrr_ops {
	u32 vendor;
	u32 use_intel_if;
	void (*set)(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type);
	void (*set_all)(void);
	void (*get)(unsigned int reg, unsigned long *base, unsigned long *size, mtrr_type *type);
	int (*get_free_region)(unsigned long base, unsigned long size, int replace_reg);
	int (*validate_add_page)(unsigned long base, unsigned long size, unsigned int type);
	int (*have_wrcomb)(void);
};

struct set_mtrr_context {
	unsigned long flags;
	unsigned long cr4val;
	u32 deftype_lo;
	u32 deftype_hi;
	u32 ccr3;
};

// The state a type lookup reads: the saved registers, and the AMD top of memory above 4 GiB.
struct mtrr_lookup_state {
	const struct mtrr_state_type *state;
	unsigned int num_var_ranges;
	u64 tom2;
	int set;
};

extern "C" {
extern const struct mtrr_ops *mtrr_if;
extern const struct mtrr_ops generic_mtrr_ops;
extern const struct mtrr_ops amd_mtrr_ops;
extern const struct mtrr_ops cyrix_mtrr_ops;
extern const struct mtrr_ops centaur_mtrr_ops;

extern unsigned int num_var_ranges;
extern unsigned int mtrr_usage_table[MTRR_MAX_VAR_RANGES];
extern u64 size_or_mask, size_and_mask;
extern unsigned int mtrr_phys_bits;
extern u64 mtrr_tom2;
extern struct mtrr_state_type mtrr_state;
extern int mtrr_state_set;
extern int changed_by_mtrr_cleanup;
extern unsigned long smp_changes_mask;

void set_mtrr_ops(const struct mtrr_ops *ops);
int generic_get_free_region(unsigned long base, unsigned long size, int replace_reg);
int generic_validate_add_page(unsigned long base, unsigned long size, unsigned int type);
int positive_have_wrcomb(void);
void fill_mtrr_var_range(unsigned int index, u32 base_lo, u32 base_hi, u32 mask_lo, u32 mask_hi);
bool get_mtrr_state(void);
void mtrr_state_warn(void);
const char *mtrr_attrib_to_str(int x);
void mtrr_wrmsr(unsigned int msr, unsigned int a, unsigned int b);
int mtrr_cleanup(unsigned address_bits);
void amd_init_mtrr(void);
void cyrix_init_mtrr(void);
void centaur_init_mtrr(void);

void set_mtrr_prepare_save(struct set_mtrr_context *ctxt);
void set_mtrr_cache_disable(struct set_mtrr_context *ctxt);
void set_mtrr_done(struct set_mtrr_context *ctxt);

// The lookup on a given state (the boot state, or a test's fixture).
u8 mtrr_type_lookup_in(const struct mtrr_lookup_state *ls, u64 start, u64 end);
// The register words of one variable range, as the generic driver writes them.
void generic_mtrr_words(unsigned long base, unsigned long size, mtrr_type type,
			struct mtrr_var_range *vr);
// The size in pages of a variable range's mask, fixing a firmware mask narrower than the
// physical width (*fixed set then).
unsigned long generic_mask_to_size(u32 mask_lo, u32 mask_hi, bool *fixed);
}

struct range;

// One variable range as the drivers report it, in pages.
struct mtrr_range_state {
	unsigned long base_pfn;
	unsigned long size_pfn;
	mtrr_type type;
};

extern "C" {
// The page ranges that write-back ranges cover (minus uncachable ones, plus [4 GiB, tom2)),
// sorted, in range[0 .. result); -1 when the ranges are not plain write-back and uncachable
// ones, so that nothing may be trimmed.
int mtrr_covered_ranges(const struct mtrr_range_state *rs, unsigned int n, u64 tom2,
			struct range *range, int az);
}
