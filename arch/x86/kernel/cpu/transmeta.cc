// Transmeta processors: the vendor leaves (capability word 2, processor and Code Morphing
// Software revisions) and the capability bits the firmware hides.
//
// The hooks run on the CPU being identified, with interrupts off during bring-up.
#include <norvo/mm.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include "cpu.h"

// Masks the CPUID 1 EDX bits the processor reports.
static constexpr u32 MSR_TMTA_CPUID_MASK = 0x80860004;

static void early_init_transmeta(struct cpuinfo_x86 *c)
{
	u32 xlvl = cpuid_eax(0x80860000);

	if ((xlvl & 0xffff0000) == 0x80860000 && xlvl >= 0x80860001)
		c->x86_capability[2] = cpuid_edx(0x80860001);
}

static void init_transmeta(struct cpuinfo_x86 *c)
{
	unsigned int max, dummy, cpu_rev = 0, cpu_freq = 0, cpu_flags, new_cpu_rev, cms_rev1,
						   cms_rev2;

	early_init_transmeta(c);
	cpu_detect_cache_sizes(c);

	max = cpuid_eax(0x80860000);
	if (max >= 0x80860001) {
		cpuid(0x80860001, &dummy, &cpu_rev, &cpu_freq, &cpu_flags);
		if (cpu_rev != 0x02000000)
			pr_info("CPU: Processor revision %u.%u.%u.%u, %u MHz\n", (cpu_rev >> 24) & 0xff,
				(cpu_rev >> 16) & 0xff, (cpu_rev >> 8) & 0xff, cpu_rev & 0xff,
				cpu_freq);
	}
	if (max >= 0x80860002) {
		cpuid(0x80860002, &new_cpu_rev, &cms_rev1, &cms_rev2, &dummy);
		// Revision 2.0.0.0 means the real revision is in the newer leaf.
		if (cpu_rev == 0x02000000)
			pr_info("CPU: Processor revision %08X, %u MHz\n", new_cpu_rev, cpu_freq);
		pr_info("CPU: Code Morphing Software revision %u.%u.%u-%u-%u\n",
			(cms_rev1 >> 24) & 0xff, (cms_rev1 >> 16) & 0xff, (cms_rev1 >> 8) & 0xff,
			cms_rev1 & 0xff, cms_rev2);
	}
	if (max >= 0x80860006) {
		unsigned int info[17] = {};
		for (unsigned int i = 0; i < 4; i++)
			cpuid(0x80860003 + i, &info[4 * i], &info[4 * i + 1], &info[4 * i + 2],
			      &info[4 * i + 3]);
		pr_info("CPU: %s\n", (const char *)info);
	}

	// The firmware masks capability bits: read CPUID 1 with the mask opened, then put it back.
	u32 cap_mask, uk;
	rdmsr(MSR_TMTA_CPUID_MASK, cap_mask, uk);
	wrmsr(MSR_TMTA_CPUID_MASK, ~0u, uk);
	c->x86_capability[0] = cpuid_edx(0x00000001);
	wrmsr(MSR_TMTA_CPUID_MASK, cap_mask, uk);

	set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
	// Code Morphing translates the pages it has seen: layouts that move on every exec defeat
	// its translation cache.
	randomize_va_space = 0;
}

static const struct cpu_dev transmeta_cpu_dev = {
	.c_vendor = "Transmeta",
	.c_ident = { "GenuineTMx86", "TransmetaCPU" },
	.c_early_init = early_init_transmeta,
	.c_bsp_init = NULL,
	.c_init = init_transmeta,
	.c_identify = NULL,
	.c_detect_tlb = NULL,
	.c_x86_vendor = X86_VENDOR_TRANSMETA,
	.legacy_cache_size = NULL,
	.legacy_models = {},
};

cpu_dev_register(transmeta_cpu_dev, 6);
