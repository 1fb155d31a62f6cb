// The Centaur WinChip's memory configuration registers: eight write-combining ranges, whose
// values are kept here since the processor's set-up reports them.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include "../cpu.h"
#include "mtrr.h"

// Describes write-combining ranges as base and mask words, written to the processor but never read
// back from it. Set-up code reports initial values through mtrr_centaur_report_mcr,
// centaur_set_mcr updates copy and register together, and centaur_get_mcr answers from the copy
// alone. A range set up without being reported would therefore look free.
static struct {
	u32 high;
	u32 low;
} centaur_mcr[8];

// Stores without a bounds check: mcr must be 0 to 7.
void mtrr_centaur_report_mcr(int mcr, u32 lo, u32 hi)
{
	centaur_mcr[mcr].low = lo;
	centaur_mcr[mcr].high = hi;
}

static void centaur_get_mcr(unsigned int reg, unsigned long *base, unsigned long *size,
			    mtrr_type *type)
{
	*base = centaur_mcr[reg].high >> PAGE_SHIFT;
	*size = -(centaur_mcr[reg].low & 0xfffff000) >> PAGE_SHIFT;
	*type = (centaur_mcr[reg].low & 31) == 31 ? MTRR_TYPE_WRBACK : MTRR_TYPE_WRCOMB;
}

static void centaur_set_mcr(unsigned int reg, unsigned long base, unsigned long size,
			    mtrr_type type)
{
	u32 low, high;

	(void)type;
	if (size == 0) {
		high = low = 0;
	} else {
		high = (u32)(base << PAGE_SHIFT);
		// The negated size is the address mask: 0x100 pages (1 MiB) give 0xfff0001f, and
		// centaur_get_mcr negates 0xfff00000 back to 0x100 pages.
		low = (u32)(-size << PAGE_SHIFT) | 0x1f;
	}
	centaur_mcr[reg].high = high;
	centaur_mcr[reg].low = low;
	wrmsr(MSR_IDT_MCR0 + reg, low, high);
}

static int centaur_validate_add_page(unsigned long base, unsigned long size, unsigned int type)
{
	(void)base;
	(void)size;
	if (type != MTRR_TYPE_WRCOMB) {
		printk(KERN_WARNING "mtrr: only write-combining%s supported\n", " is");
		return -EINVAL;
	}
	return 0;
}

const struct mtrr_ops centaur_mtrr_ops = {
	.vendor = X86_VENDOR_CENTAUR,
	.use_intel_if = 0,
	.set = centaur_set_mcr,
	.set_all = NULL,
	.get = centaur_get_mcr,
	.get_free_region = generic_get_free_region,	// over the cached values
	.validate_add_page = centaur_validate_add_page,
	.have_wrcomb = positive_have_wrcomb,
};

void __init centaur_init_mtrr(void)
{
	set_mtrr_ops(&centaur_mtrr_ops);
}
