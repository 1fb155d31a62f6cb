// Cyrix address range registers: eight ranges reached through the configuration registers at
// ports 0x22/0x23, visible only while CCR3 has MAPEN set. ARR7 counts in 256 KiB units and is
// the only one for ranges above 32 MiB.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/irqflags.h>
#include <asm/cpufeature.h>
#include <asm/io.h>
#include <asm/processor.h>
#include "../cpu.h"
#include "mtrr.h"

// Translates between page-based ranges and the Cyrix base, size-code and type bytes. Each register
// access is an index write followed by a data access, so interrupts stay off around every
// sequence, and CCR3 is put back afterwards. Setting a range brackets its writes with prepare_set
// and post_set, which share saved control values; choosing a free one reads the registers through
// cyrix_get_arr, where size 0 means unused.
#define CX86_CCR3 0xc3
#define CX86_ARR_BASE 0xc4
#define CX86_RCR_BASE 0xdc

static inline u8 getCx86(u8 reg)
{
	outb(reg, 0x22);
	return inb(0x23);
}

static inline void setCx86(u8 reg, u8 data)
{
	outb(reg, 0x22);
	outb(data, 0x23);
}

static void cyrix_get_arr(unsigned int reg, unsigned long *base, unsigned long *size,
			  mtrr_type *type)
{
	unsigned char arr, ccr3, rcr, shift;
	unsigned long flags;

	arr = (unsigned char)(CX86_ARR_BASE + (reg << 1) + reg);	// avoid multiplication by 3

	local_irq_save(flags);
	ccr3 = getCx86(CX86_CCR3);
	// The range registers can be reached only from here until the saved CCR3 is written back.
	setCx86(CX86_CCR3, (ccr3 & 0x0f) | 0x10);	// MAPEN
	((unsigned char *)base)[3] = getCx86(arr);
	((unsigned char *)base)[2] = getCx86((u8)(arr + 1));
	((unsigned char *)base)[1] = getCx86((u8)(arr + 2));
	rcr = getCx86((u8)(CX86_RCR_BASE + reg));
	setCx86(CX86_CCR3, ccr3);
	local_irq_restore(flags);

	// The size code shares a byte with base bits 12-15; the shift by PAGE_SHIFT then drops it from
	// the base. Code 9 gives 0x100 pages in register 0, code 1 gives 0x40 pages in register 7.
	shift = ((unsigned char *)base)[1] & 0x0f;
	*base >>= PAGE_SHIFT;

	// Size code 0 is empty; else 4 KiB (256 KiB for ARR7) times 2^(code - 1).
	if (shift)
		*size = (reg < 7 ? 0x1UL : 0x40UL) << (shift - 1);
	else
		*size = 0;

	// The type codes depend on the register: 8 is write-back in registers 0-6 but write-combining
	// in register 7, and 9 is the reverse.
	if (reg < 7) {
		switch (rcr) {
		case 1:
			*type = MTRR_TYPE_UNCACHABLE;
			break;
		case 8:
			*type = MTRR_TYPE_WRBACK;
			break;
		case 9:
			*type = MTRR_TYPE_WRCOMB;
			break;
		case 24:
		default:
			*type = MTRR_TYPE_WRTHROUGH;
			break;
		}
	} else {
		switch (rcr) {
		case 0:
			*type = MTRR_TYPE_UNCACHABLE;
			break;
		case 8:
			*type = MTRR_TYPE_WRCOMB;
			break;
		case 9:
			*type = MTRR_TYPE_WRBACK;
			break;
		case 25:
		default:
			*type = MTRR_TYPE_WRTHROUGH;
			break;
		}
	}
}

// A negative replace_reg matches no case and goes on to the search for an empty register.
static int cyrix_get_free_region(unsigned long base, unsigned long size, int replace_reg)
{
	unsigned long lbase, lsize;
	mtrr_type ltype;

	(void)base;
	switch (replace_reg) {
	case 7:
		// Below 0x40 pages (256 KiB) the range is smaller than one unit of register 7, so another
		// register is looked for.
		if (size < 0x40)
			break;
		return replace_reg;
	case 6:
	case 5:
	case 4:
	case 3:
	case 2:
	case 1:
	case 0:
		return replace_reg;
	}
	if (size > 0x2000) {
		cyrix_get_arr(7, &lbase, &lsize, &ltype);
		if (lsize == 0)
			return 7;
	} else {
		for (unsigned i = 0; i < 7; i++) {
			cyrix_get_arr(i, &lbase, &lsize, &ltype);
			if (lsize == 0)
				return (int)i;
		}
		// Register 7 comes last, which keeps it for large ranges while a smaller one is free.
		cyrix_get_arr(7, &lbase, &lsize, &ltype);
		if (lsize == 0 && size >= 0x40)
			return 7;
	}
	return -ENOSPC;
}

// Filled by prepare_set for post_set; the two must run as a pair with interrupts off.
static u32 cr4_saved, ccr3_saved;

static void prepare_set(void)
{
	if (boot_cpu_has(X86_FEATURE_PGE)) {
		cr4_saved = (u32)read_cr4();
		write_cr4(cr4_saved & ~X86_CR4_PGE);
	}
	write_cr0(read_cr0() | 0x40000000ul);
	asm volatile("wbinvd" ::: "memory");
	ccr3_saved = getCx86(CX86_CCR3);
	setCx86(CX86_CCR3, (u8)((ccr3_saved & 0x0f) | 0x10));
}

static void post_set(void)
{
	asm volatile("wbinvd" ::: "memory");
	setCx86(CX86_CCR3, (u8)ccr3_saved);
	write_cr0(read_cr0() & ~0x40000000ul);
	if (boot_cpu_has(X86_FEATURE_PGE))
		write_cr4(cr4_saved);
}

static void cyrix_set_arr(unsigned int reg, unsigned long base, unsigned long size,
			  mtrr_type type)
{
	unsigned char arr, arr_type, arr_size;
	unsigned long flags;

	arr = (unsigned char)(CX86_ARR_BASE + (reg << 1) + reg);

	if (reg >= 7)
		size >>= 6;
	// Fifteen bits at most, so that the code computed below fits the four bits it has. The code is
	// the bit length: 0x100 pages give 9, and size 0 gives 0, an empty range.
	size &= 0x7fff;
	for (arr_size = 0; size; arr_size++, size >>= 1)
		;

	if (reg < 7) {
		switch (type) {
		case MTRR_TYPE_UNCACHABLE:
			arr_type = 1;
			break;
		case MTRR_TYPE_WRCOMB:
			arr_type = 9;
			break;
		case MTRR_TYPE_WRTHROUGH:
			arr_type = 24;
			break;
		default:
			arr_type = 8;
			break;
		}
	} else {
		switch (type) {
		case MTRR_TYPE_UNCACHABLE:
			arr_type = 0;
			break;
		case MTRR_TYPE_WRCOMB:
			arr_type = 8;
			break;
		case MTRR_TYPE_WRTHROUGH:
			arr_type = 25;
			break;
		default:
			arr_type = 9;
			break;
		}
	}

	base <<= PAGE_SHIFT;
	local_irq_save(flags);
	prepare_set();
	setCx86(arr, ((unsigned char *)&base)[3]);
	setCx86((u8)(arr + 1), ((unsigned char *)&base)[2]);
	// The shifted base has zeros in bits 8-11, where the size code goes.
	setCx86((u8)(arr + 2), (u8)(((unsigned char *)&base)[1] | arr_size));
	setCx86((u8)(CX86_RCR_BASE + reg), arr_type);
	post_set();
	local_irq_restore(flags);
}

// Replays are asked only of the architectural driver: nothing to do here.
static void cyrix_set_all(void)
{
}

const struct mtrr_ops cyrix_mtrr_ops = {
	.vendor = X86_VENDOR_CYRIX,
	.use_intel_if = 0,
	.set = cyrix_set_arr,
	.set_all = cyrix_set_all,
	.get = cyrix_get_arr,
	.get_free_region = cyrix_get_free_region,
	.validate_add_page = generic_validate_add_page,
	.have_wrcomb = positive_have_wrcomb,
};

void __init cyrix_init_mtrr(void)
{
	set_mtrr_ops(&cyrix_mtrr_ops);
}
