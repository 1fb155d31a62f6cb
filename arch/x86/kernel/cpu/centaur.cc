// Centaur (IDT WinChip) and VIA processors: the WinChip feature-control register, the C3's
// padlock units, and the capability bits these parts do not report.
//
// The hooks run on the CPU being identified, with interrupts off during bring-up.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include "cpu.h"

static constexpr u32 MSR_IDT_FCR1 = 0x00000107;
static constexpr u32 MSR_VIA_FCR = 0x00001107;
static constexpr u32 MSR_VIA_RNG = 0x0000110b;

// WinChip feature-control bits.
static constexpr u32 ECX8 = 1u << 1;		/* CMPXCHG8B */
static constexpr u32 DSMC = 1u << 7;		/* self-modifying-code detection off */
static constexpr u32 EDCTLB = 1u << 8;		/* data-cache TLB lock */
static constexpr u32 EMMX = 1u << 9;		/* MMX */
static constexpr u32 DPDC = 1u << 11;		/* page-directory cache off */
static constexpr u32 EBRPRED = 1u << 12;	/* branch prediction */
static constexpr u32 ERETSTK = 1u << 16;	/* return stack */
static constexpr u32 E2MMX = 1u << 19;		/* MMX extensions */
static constexpr u32 EAMD3D = 1u << 20;		/* 3DNow! */

// Leaf 0xC0000001 EDX: present and enabled bits of the padlock units.
static constexpr u32 RNG_PRESENT = 1u << 2;
static constexpr u32 RNG_ENABLED = 1u << 3;
static constexpr u32 RNG_ENABLE = 1u << 6;	/* in MSR_VIA_RNG */
static constexpr u32 ACE_PRESENT = 1u << 6;
static constexpr u32 ACE_ENABLED = 1u << 7;
static constexpr u32 ACE_FCR = 1u << 28;	/* in MSR_VIA_FCR */

static void early_init_centaur(struct cpuinfo_x86 *c)
{
	switch (c->x86) {
	case 5:
		// WinChips have memory configuration registers instead of MTRRs.
		set_cpu_cap(c, X86_FEATURE_CENTAUR_MCR);
		break;
	case 6:
		if (c->x86_model >= 0xf)
			set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		break;
	}
}

// The WinChip's name and the feature-control bits to set and clear; fixes the capability bits
// the parts get wrong. The name goes into the model string.
const char *winchip_setup(struct cpuinfo_x86 *c, u32 *fcr_set, u32 *fcr_clr)
{
	const char *name;

	*fcr_set = 0;
	*fcr_clr = 0;
	switch (c->x86_model) {
	case 4:
		name = "C6";
		*fcr_set = ECX8 | DSMC | EDCTLB | EMMX | ERETSTK;
		*fcr_clr = DPDC;
		// The C6's TSC is unreliable.
		pr_notice("Disabling bugged TSC.\n");
		clear_cpu_cap(c, X86_FEATURE_TSC);
		break;
	case 8:
		if (c->x86_mask >= 10)
			name = "2B";
		else if (c->x86_mask >= 7)
			name = "2A";
		else
			name = "2";
		*fcr_set = ECX8 | DSMC | EDCTLB | EMMX | EBRPRED | EAMD3D | ERETSTK | E2MMX;
		*fcr_clr = DPDC;
		break;
	case 9:
		name = "3";
		*fcr_set = ECX8 | DSMC | EDCTLB | EMMX | EBRPRED | EAMD3D | ERETSTK | E2MMX;
		*fcr_clr = DPDC;
		break;
	default:
		name = "??";
		break;
	}
	set_cpu_cap(c, X86_FEATURE_CENTAUR_MCR);
	// CMPXCHG8B works once enabled, but CPUID does not say so.
	set_cpu_cap(c, X86_FEATURE_CX8);
	if (c->x86_model >= 8)
		set_cpu_cap(c, X86_FEATURE_3DNOW);
	sprintf(c->x86_model_id, "WinChip %s", name);
	return name;
}

static void init_winchip(struct cpuinfo_x86 *c)
{
	u32 fcr_set, fcr_clr, lo, hi, newlo;

	winchip_setup(c, &fcr_set, &fcr_clr);
	rdmsr(MSR_IDT_FCR1, lo, hi);
	newlo = (lo | fcr_set) & ~fcr_clr;
	if (newlo != lo) {
		pr_info("Centaur FCR was 0x%X now 0x%X\n", lo, newlo);
		wrmsr(MSR_IDT_FCR1, newlo, hi);
	} else {
		pr_info("Centaur FCR is 0x%X\n", lo);
	}

	if (cpuid_eax(0x80000000) >= 0x80000005) {
		unsigned int aa, bb, cc, dd;
		cpuid(0x80000005, &aa, &bb, &cc, &dd);
		c->x86_cache_size = (int)((cc >> 24) + (dd >> 24));
	}
}

static void init_c3(struct cpuinfo_x86 *c)
{
	u32 lo, hi;

	if (cpuid_eax(0xc0000000) > 0xc0000000) {
		u32 tmp = cpuid_edx(0xc0000001);

		// Firmware may leave the crypto unit and the random-number generator switched off.
		if ((tmp & (ACE_PRESENT | ACE_ENABLED)) == ACE_PRESENT) {
			rdmsr(MSR_VIA_FCR, lo, hi);
			wrmsr(MSR_VIA_FCR, lo | ACE_FCR, hi);
			pr_info("CPU: Enabled ACE h/w crypto\n");
		}
		if ((tmp & (RNG_PRESENT | RNG_ENABLED)) == RNG_PRESENT) {
			rdmsr(MSR_VIA_RNG, lo, hi);
			wrmsr(MSR_VIA_RNG, lo | RNG_ENABLE, hi);
			pr_info("CPU: Enabled h/w RNG\n");
		}
		c->x86_capability[5] = cpuid_edx(0xc0000001);
	}

	// CMPXCHG8B and the rest of the C3's hidden features are off until enabled here.
	if (c->x86_model >= 6 && c->x86_model <= 13) {
		rdmsr(MSR_VIA_FCR, lo, hi);
		wrmsr(MSR_VIA_FCR, lo | (1u << 1) | (1u << 7), hi);
		set_cpu_cap(c, X86_FEATURE_CX8);
	}
	if (c->x86_model >= 6 && c->x86_model <= 8)
		set_cpu_cap(c, X86_FEATURE_3DNOW);
	if (c->x86_model >= 0xf) {
		c->x86_cache_alignment = c->x86_clflush_size * 2;
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);
	}
	cpu_detect_cache_sizes(c);
}

static void init_centaur(struct cpuinfo_x86 *c)
{
	// Bit 31 of word 0 means 3DNow! here, not pending-break enable.
	clear_cpu_cap(c, 0 * 32 + 31);
	early_init_centaur(c);
	switch (c->x86) {
	case 5:
		init_winchip(c);
		break;
	case 6:
		init_c3(c);
		break;
	}
}

// The C3's L2 size reads in the wrong unit on two models; one Nehemiah stepping adds 1 KB.
unsigned int centaur_size_cache(struct cpuinfo_x86 *c, unsigned int size)
{
	if (c->x86 == 6 && (c->x86_model == 7 || c->x86_model == 8))
		size >>= 8;
	if (c->x86 == 6 && c->x86_model == 9 && c->x86_mask == 1 && size == 65)
		size -= 1;
	return size;
}

static const struct cpu_dev centaur_cpu_dev = {
	.c_vendor = "Centaur",
	.c_ident = { "CentaurHauls", NULL },
	.c_early_init = early_init_centaur,
	.c_bsp_init = NULL,
	.c_init = init_centaur,
	.c_identify = NULL,
	.c_detect_tlb = NULL,
	.c_x86_vendor = X86_VENDOR_CENTAUR,
	.legacy_cache_size = centaur_size_cache,
	.legacy_models = {},
};

cpu_dev_register(centaur_cpu_dev, 5);
