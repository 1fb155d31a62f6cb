// The AMD K6's two range registers, both in one MSR: uncachable or write-combining only, at
// least 128 KiB, a power of two aligned to its size.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include "../cpu.h"
#include "mtrr.h"

static void amd_get_mtrr(unsigned int reg, unsigned long *base, unsigned long *size,
			 mtrr_type *type)
{
	u32 low, high;

	rdmsr(MSR_K6_UWCCR, low, high);
	if (reg == 1)
		low = high;
	*base = (low & 0xFFFE0000) >> PAGE_SHIFT;
	*type = 0;
	if (low & 1)
		*type = MTRR_TYPE_UNCACHABLE;
	if (low & 2)
		*type = MTRR_TYPE_WRCOMB;
	if (!(low & 3)) {
		*size = 0;
		return;
	}
	// Bits 2-16 hold the inverted size mask in 128 KiB units.
	*size = (unsigned long)((~low & 0x1FFFC) + 4) << (15 - PAGE_SHIFT);
}

static void amd_set_mtrr(unsigned int reg, unsigned long base, unsigned long size,
			 mtrr_type type)
{
	u32 regs[2];

	rdmsr(MSR_K6_UWCCR, regs[0], regs[1]);
	if (size == 0)
		regs[reg] = 0;
	else
		regs[reg] = (u32)(((-size >> (15 - PAGE_SHIFT)) & 0x0001FFFC) | (base << PAGE_SHIFT) |
				  (unsigned long)(type + 1));
	// The K6 must not hold lines of the old types when they change.
	asm volatile("wbinvd" ::: "memory");
	wrmsr(MSR_K6_UWCCR, regs[0], regs[1]);
}

static int amd_validate_add_page(unsigned long base, unsigned long size, unsigned int type)
{
	if (type > MTRR_TYPE_WRCOMB || size < (1 << (17 - PAGE_SHIFT)) || (size & ~(size - 1)) - size ||
	    (base & (size - 1)))
		return -EINVAL;
	return 0;
}

const struct mtrr_ops amd_mtrr_ops = {
	.vendor = X86_VENDOR_AMD,
	.use_intel_if = 0,
	.set = amd_set_mtrr,
	.set_all = NULL,
	.get = amd_get_mtrr,
	.get_free_region = generic_get_free_region,
	.validate_add_page = amd_validate_add_page,
	.have_wrcomb = positive_have_wrcomb,
};

void __init amd_init_mtrr(void)
{
	set_mtrr_ops(&amd_mtrr_ops);
}
