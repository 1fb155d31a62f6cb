// Memory type range registers: the types, the records of /proc/mtrr's requests and the kernel's
// interface for adding and removing ranges.
#pragma once
#include <norvo/types.h>

#define MTRR_TYPE_UNCACHABLE 0
#define MTRR_TYPE_WRCOMB 1
#define MTRR_TYPE_WRTHROUGH 4
#define MTRR_TYPE_WRPROT 5
#define MTRR_TYPE_WRBACK 6
#define MTRR_NUM_TYPES 7
// The answer of a lookup when no range registers are in force.
#define MTRR_TYPE_INVALID 0xff

#define MTRR_MAX_VAR_RANGES 256
#define MTRR_NUM_FIXED_RANGES 88

struct mtrr_sentry {
	u32 base;
	u32 size;
	u32 type;
};
struct mtrr_gentry {
	u32 regnum;
	u32 base;
	u32 size;
	u32 type;
};
static_assert(sizeof(struct mtrr_sentry) == 12 && sizeof(struct mtrr_gentry) == 16);

#define MTRR_IOCTL_BASE 'M'
#define MTRRIOC_ADD_ENTRY 0x400C4D00u
#define MTRRIOC_SET_ENTRY 0x400C4D01u
#define MTRRIOC_DEL_ENTRY 0x400C4D02u
#define MTRRIOC_GET_ENTRY 0xC0104D03u
#define MTRRIOC_KILL_ENTRY 0x400C4D04u
#define MTRRIOC_ADD_PAGE_ENTRY 0x400C4D05u
#define MTRRIOC_SET_PAGE_ENTRY 0x400C4D06u
#define MTRRIOC_DEL_PAGE_ENTRY 0x400C4D07u
#define MTRRIOC_GET_PAGE_ENTRY 0xC0104D08u
#define MTRRIOC_KILL_PAGE_ENTRY 0x400C4D09u

struct mtrr_var_range {
	u32 base_lo;
	u32 base_hi;
	u32 mask_lo;
	u32 mask_hi;
};

typedef u8 mtrr_type;

struct mtrr_state_type {
	struct mtrr_var_range var_ranges[MTRR_MAX_VAR_RANGES];
	mtrr_type fixed_ranges[MTRR_NUM_FIXED_RANGES];
	unsigned char enabled;
	unsigned char have_fixed;
	mtrr_type def_type;
};

extern "C" {
int mtrr_add(unsigned long base, unsigned long size, unsigned int type, bool increment);
int mtrr_add_page(unsigned long base, unsigned long size, unsigned int type, bool increment);
int mtrr_del(int reg, unsigned long base, unsigned long size);
int mtrr_del_page(int reg, unsigned long base, unsigned long size);
int arch_phys_wc_add(unsigned long base, unsigned long size);
void arch_phys_wc_del(int handle);
int phys_wc_to_mtrr_index(int handle);

u8 mtrr_type_lookup(u64 addr, u64 end);
void mtrr_save_fixed_ranges(void *info);
void mtrr_bp_init(void);
void mtrr_ap_init(void);
void set_mtrr_aps_delayed_init(void);
void mtrr_aps_init(void);
void mtrr_bp_restore(void);
void mtrr_save_state(void);
int mtrr_trim_uncached_memory(unsigned long end_pfn);
void mtrr_centaur_report_mcr(int mcr, u32 lo, u32 hi);
}
