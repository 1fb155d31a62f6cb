// Intel processors: capability corrections, errata work-arounds, core counts, the TLB sizes from
// the CPUID 2 descriptors and the names of family-6 parts that carry no brand string.
//
// The hooks run on the CPU being identified, with interrupts off during bring-up. The TLB
// counts are written by the boot CPU only; forcepae and movsl_mask are set before other CPUs run.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/panic.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include "cpu.h"

static constexpr u32 MSR_IA32_UCODE_REV = 0x0000008b;
static constexpr u32 MSR_IA32_ENERGY_PERF_BIAS = 0x000001b0;
static constexpr u32 MSR_IA32_VMX_PROCBASED_CTLS = 0x00000482;
static constexpr u32 MSR_IA32_VMX_PROCBASED_CTLS2 = 0x0000048b;

// Bits of the misc-enable MSR.
static constexpr u8 MISC_ENABLE_FAST_STRING_BIT = 0;
static constexpr u8 MISC_ENABLE_PREFETCH_DISABLE_BIT = 9;
static constexpr u8 MISC_ENABLE_BTS_UNAVAIL_BIT = 11;
static constexpr u8 MISC_ENABLE_PEBS_UNAVAIL_BIT = 12;
static constexpr u8 MISC_ENABLE_LIMIT_CPUID_BIT = 22;

// Processor-based VM-execution controls and their secondary set.
static constexpr u32 VMX_PROC_CTLS_TPR_SHADOW = 1u << 21;
static constexpr u32 VMX_PROC_CTLS_VNMI = 1u << 22;
static constexpr u32 VMX_PROC_CTLS_2ND_CTLS = 1u << 31;
static constexpr u32 VMX_PROC_CTLS2_VIRT_APIC = 1u << 0;
static constexpr u32 VMX_PROC_CTLS2_EPT = 1u << 1;
static constexpr u32 VMX_PROC_CTLS2_VPID = 1u << 5;

static constexpr u64 ENERGY_PERF_BIAS_PERFORMANCE = 0;
static constexpr u64 ENERGY_PERF_BIAS_NORMAL = 6;

int forcepae;
struct movsl_mask movsl_mask;

static int __init forcepae_setup(char *)
{
	forcepae = 1;
	return 1;
}
__setup("forcepae", forcepae_setup);

static bool intel_has_misc_enable_controls(const struct cpuinfo_x86 *c)
{
	return c->x86 > 6 || (c->x86 == 6 && c->x86_model >= 0xd);
}

static void early_init_intel(struct cpuinfo_x86 *c)
{
	// Firmware may cap the basic leaves at 2 for old operating systems; lift the cap and read
	// the capabilities again so that the leaves above 2 count.
	if (intel_has_misc_enable_controls(c)) {
		if (msr_clear_bit(MSR_IA32_MISC_ENABLE, MISC_ENABLE_LIMIT_CPUID_BIT) > 0) {
			c->cpuid_level = (int)cpuid_eax(0);
			get_cpu_cap(c);
		}
	}

	if ((c->x86 == 0xf && c->x86_model >= 0x03) || (c->x86 == 0x6 && c->x86_model >= 0x0e))
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);

	// The revision register is only filled in by a CPUID 1 after it was cleared.
	if (c->x86 >= 6 && !cpu_has(c, X86_FEATURE_IA64)) {
		u32 lo, hi;
		wrmsr(MSR_IA32_UCODE_REV, 0, 0);
		sync_core();
		rdmsr(MSR_IA32_UCODE_REV, lo, hi);
		(void)lo;
		c->microcode = hi;
	}

	// Early Atom steppings corrupt memory with large pages unless their microcode is recent.
	if (c->x86 == 6 && c->x86_model == 0x1c && c->x86_mask <= 2 && c->microcode < 0x20e) {
		pr_warn("Atom PSE erratum detected, BIOS microcode update recommended\n");
		clear_cpu_cap(c, X86_FEATURE_PSE);
	}

	// The Pentium 4 prefetches pairs of 64-byte lines: align to the pair.
	if (c->x86 == 15 && c->x86_cache_alignment == 64)
		c->x86_cache_alignment = 128;

	// These Pentium 4 steppings report 40 physical address bits but decode only 36.
	if (c->x86 == 0xf && c->x86_model == 0x3 && (c->x86_mask == 0x3 || c->x86_mask == 0x4))
		c->x86_phys_bits = 36;

	// An invariant TSC ticks at one rate in every power state. The scheduler clock is declared
	// stable here once the scheduler clock exists.
	if (c->x86_power & (1 << 8)) {
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
	}

	if (c->x86 == 6 && (c->x86_model == 0x27 || c->x86_model == 0x35))
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC_S3);

	// PAT is broken on the older family-6 parts.
	if (c->x86 == 6 && c->x86_model < 15)
		clear_cpu_cap(c, X86_FEATURE_PAT);

	// Firmware may turn fast string operations off; then REP MOVS is no faster than a loop.
	if (intel_has_misc_enable_controls(c)) {
		u64 misc_enable = native_read_msr(MSR_IA32_MISC_ENABLE);
		if (!(misc_enable & (1ull << MISC_ENABLE_FAST_STRING_BIT))) {
			pr_info("Disabled fast string operations\n");
			setup_clear_cpu_cap(X86_FEATURE_REP_GOOD);
			setup_clear_cpu_cap(X86_FEATURE_ERMS);
		}
	}

	// Quark's global pages do not survive a CR3 write as the kernel expects.
	if (c->x86 == 5 && c->x86_model == 9) {
		pr_info("Disabling PGE capability bit\n");
		setup_clear_cpu_cap(X86_FEATURE_PGE);
	}
}

// The Pentium Pro before stepping 8 may corrupt memory near 64 MB; the memory map code keeps
// clear of it.
bool intel_ppro_ram_bug(const struct cpuinfo_x86 *c)
{
	return c->x86_vendor == X86_VENDOR_INTEL && c->x86 == 6 && c->x86_model == 1 &&
	       c->x86_mask < 8;
}

int ppro_with_ram_bug(void)
{
	if (intel_ppro_ram_bug(&boot_cpu_data)) {
		pr_info("Pentium Pro with Errata#50 detected. Taking evasive action.\n");
		return 1;
	}
	return 0;
}

static void intel_workarounds(struct cpuinfo_x86 *c)
{
	// SEP is unreliable on the Pentium Pro and the first Pentium II steppings.
	if ((c->x86 << 8) + (c->x86_model << 4) + c->x86_mask <= 0x632)
		clear_cpu_cap(c, X86_FEATURE_SEP);

	if (forcepae) {
		pr_warn("PAE forced!\n");
		set_cpu_cap(c, X86_FEATURE_PAE);
		add_taint(TAINT_CPU_OUT_OF_SPEC, LOCKDEP_NOW_UNRELIABLE);
	}

	// Hardware prefetching of the C0 stepping Xeon corrupts data (erratum 037).
	if (c->x86 == 15 && c->x86_model == 1 && c->x86_mask == 1) {
		if (msr_set_bit(MSR_IA32_MISC_ENABLE, MISC_ENABLE_PREFETCH_DISABLE_BIT) > 0) {
			pr_info("CPU: C0 stepping P4 Xeon detected.\n");
			pr_info("CPU: Disabling hardware prefetching (Errata 037)\n");
		}
	}

	// The P54C's local APIC may lose an interrupt acknowledge (erratum 11AP).
	if (boot_cpu_has(X86_FEATURE_APIC) && c->x86 == 5 && c->x86_model == 2 &&
	    (c->x86_mask <= 5 || c->x86_mask == 11))
		set_cpu_bug(c, X86_BUG_11AP);

	// Bulk user copies on these parts are fastest with 8-byte alignment.
	if (c->x86 == 6 || c->x86 == 15)
		movsl_mask.mask = 7;

	if (c->cpu_index != 0 && c->x86 == 5 && c->x86_mask >= 1 && c->x86_mask <= 4 &&
	    c->x86_model <= 3)
		pr_warn_once("WARNING: SMP operation may be unreliablewith B stepping processors.\n");
}

static int intel_num_cpu_cores(struct cpuinfo_x86 *c)
{
	unsigned int eax, ebx, ecx, edx;

	if (c->cpuid_level < 4)
		return 1;
	cpuid_count(4, 0, &eax, &ebx, &ecx, &edx);
	if (eax & 0x1f)
		return (int)(eax >> 26) + 1;
	return 1;
}

// Family-6 Celerons and mobile parts share model numbers with their full-cache siblings: the
// second-level cache size tells them apart. Returns 1 when the name was replaced.
int intel_l2_model_name(struct cpuinfo_x86 *c, unsigned int l2)
{
	const char *p = NULL;

	if (c->x86 != 6)
		return 0;
	switch (c->x86_model) {
	case 5:
		if (l2 == 0)
			p = "Celeron (Covington)";
		else if (l2 == 256)
			p = "Mobile Pentium II (Dixon)";
		break;
	case 6:
		if (l2 == 128)
			p = "Celeron (Mendocino)";
		else if (c->x86_mask == 0 || c->x86_mask == 5)
			p = "Celeron-A";
		break;
	case 8:
		if (l2 == 128)
			p = "Celeron (Coppermine)";
		break;
	}
	if (!p)
		return 0;
	strcpy(c->x86_model_id, p);
	return 1;
}

static void detect_vmx_virtcap(struct cpuinfo_x86 *c)
{
	u32 lo, hi, msr_ctl, msr_ctl2;

	clear_cpu_cap(c, X86_FEATURE_TPR_SHADOW);
	clear_cpu_cap(c, X86_FEATURE_VNMI);
	clear_cpu_cap(c, X86_FEATURE_FLEXPRIORITY);
	clear_cpu_cap(c, X86_FEATURE_EPT);
	clear_cpu_cap(c, X86_FEATURE_VPID);

	// The high half holds the controls that may be 1: a control is usable when either says so.
	rdmsr(MSR_IA32_VMX_PROCBASED_CTLS, lo, hi);
	msr_ctl = hi | lo;
	if (msr_ctl & VMX_PROC_CTLS_TPR_SHADOW)
		set_cpu_cap(c, X86_FEATURE_TPR_SHADOW);
	if (msr_ctl & VMX_PROC_CTLS_VNMI)
		set_cpu_cap(c, X86_FEATURE_VNMI);
	if (msr_ctl & VMX_PROC_CTLS_2ND_CTLS) {
		rdmsr(MSR_IA32_VMX_PROCBASED_CTLS2, lo, hi);
		msr_ctl2 = hi | lo;
		if ((msr_ctl2 & VMX_PROC_CTLS2_VIRT_APIC) && (msr_ctl & VMX_PROC_CTLS_TPR_SHADOW))
			set_cpu_cap(c, X86_FEATURE_FLEXPRIORITY);
		if (msr_ctl2 & VMX_PROC_CTLS2_EPT)
			set_cpu_cap(c, X86_FEATURE_EPT);
		if (msr_ctl2 & VMX_PROC_CTLS2_VPID)
			set_cpu_cap(c, X86_FEATURE_VPID);
	}
}

// Firmware that leaves the energy bias at "performance" wastes power for nothing measurable.
static void intel_set_energy_perf_bias(void)
{
	static bool warned;
	u64 epb = native_read_msr(MSR_IA32_ENERGY_PERF_BIAS);

	if ((epb & 0xf) != ENERGY_PERF_BIAS_PERFORMANCE)
		return;
	if (!warned) {
		warned = true;
		pr_warn("ENERGY_PERF_BIAS: Set to 'normal', was 'performance'\n");
		pr_warn("ENERGY_PERF_BIAS: View and update with x86_energy_perf_policy(8)\n");
	}
	epb = (epb & ~0xfull) | ENERGY_PERF_BIAS_NORMAL;
	wrmsrl(MSR_IA32_ENERGY_PERF_BIAS, epb);
}

static void init_intel(struct cpuinfo_x86 *c)
{
	unsigned int l2;

	early_init_intel(c);
	intel_workarounds(c);

	detect_extended_topology(c);
	if (!cpu_has(c, X86_FEATURE_XTOPOLOGY)) {
		c->x86_max_cores = (u16)intel_num_cpu_cores(c);
		detect_ht(c);
	}

	l2 = init_intel_cacheinfo(c);
	// Neither leaves nor descriptors: the extended leaves give the size.
	if (l2 == 0) {
		cpu_detect_cache_sizes(c);
		l2 = (unsigned int)c->x86_cache_size;
	}

	if (c->cpuid_level >= 0xa) {
		unsigned int eax = cpuid_eax(0xa);
		if ((eax & 0xff) && ((eax >> 8) & 0xff) > 1)
			set_cpu_cap(c, X86_FEATURE_ARCH_PERFMON);
	}

	if (boot_cpu_has(X86_FEATURE_XMM2))
		set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);
	if (boot_cpu_has(X86_FEATURE_DTS)) {
		u64 misc_enable = native_read_msr(MSR_IA32_MISC_ENABLE);
		if (!(misc_enable & (1ull << MISC_ENABLE_BTS_UNAVAIL_BIT)))
			set_cpu_cap(c, X86_FEATURE_BTS);
		if (!(misc_enable & (1ull << MISC_ENABLE_PEBS_UNAVAIL_BIT)))
			set_cpu_cap(c, X86_FEATURE_PEBS);
	}

	// These parts can miss a MONITOR wake-up unless the line is flushed first.
	if (c->x86 == 6 && boot_cpu_has(X86_FEATURE_CLFLUSH) &&
	    (c->x86_model == 0x1d || c->x86_model == 0x2e || c->x86_model == 0x2f))
		set_cpu_bug(c, X86_BUG_CLFLUSH_MONITOR);

	intel_l2_model_name(c, l2);
	if (c->x86 == 6)
		set_cpu_cap(c, X86_FEATURE_P3);
	if (c->x86 == 15)
		set_cpu_cap(c, X86_FEATURE_P4);

	if (cpu_has(c, X86_FEATURE_VMX))
		detect_vmx_virtcap(c);
	if (cpu_has(c, X86_FEATURE_EPB))
		intel_set_energy_perf_bias();
}

// Kinds of TLB a CPUID 2 descriptor describes.
enum intel_tlb_type : char {
	TLB_INST_4K = 0x01,
	TLB_INST_4M = 0x02,
	TLB_INST_2M_4M = 0x03,
	TLB_INST_ALL = 0x05,
	TLB_DATA_4K = 0x11,
	TLB_DATA_4M = 0x12,
	TLB_DATA_2M_4M = 0x13,
	TLB_DATA_4K_4M = 0x14,
	TLB_DATA_1G = 0x16,
	TLB_DATA0_4K = 0x21,
	TLB_DATA0_4M = 0x22,
	TLB_DATA0_2M_4M = 0x23,
	STLB_4K = 0x41,
	STLB_4K_2M = 0x42,
};

struct _tlb_table {
	u8 descriptor;
	char tlb_type;
	unsigned int entries;
	char info[128];
};

static const struct _tlb_table intel_tlb_table[] = {
	{ 0x01, TLB_INST_4K, 32, " TLB_INST 4 KByte pages, 4-way set associative" },
	{ 0x02, TLB_INST_4M, 2, " TLB_INST 4 MByte pages, full associative" },
	{ 0x03, TLB_DATA_4K, 64, " TLB_DATA 4 KByte pages, 4-way set associative" },
	{ 0x04, TLB_DATA_4M, 8, " TLB_DATA 4 MByte pages, 4-way set associative" },
	{ 0x05, TLB_DATA_4M, 32, " TLB_DATA 4 MByte pages, 4-way set associative" },
	{ 0x0b, TLB_INST_4M, 4, " TLB_INST 4 MByte pages, 4-way set associative" },
	{ 0x4f, TLB_INST_4K, 32, " TLB_INST 4 KByte pages" },
	{ 0x50, TLB_INST_ALL, 64, " TLB_INST 4 KByte and 2-MByte or 4-MByte pages" },
	{ 0x51, TLB_INST_ALL, 128, " TLB_INST 4 KByte and 2-MByte or 4-MByte pages" },
	{ 0x52, TLB_INST_ALL, 256, " TLB_INST 4 KByte and 2-MByte or 4-MByte pages" },
	{ 0x55, TLB_INST_2M_4M, 7, " TLB_INST 2-MByte or 4-MByte pages, fully associative" },
	{ 0x56, TLB_DATA0_4M, 16, " TLB_DATA0 4 MByte pages, 4-way set associative" },
	{ 0x57, TLB_DATA0_4K, 16, " TLB_DATA0 4 KByte pages, 4-way associative" },
	{ 0x59, TLB_DATA0_4K, 16, " TLB_DATA0 4 KByte pages, fully associative" },
	{ 0x5a, TLB_DATA0_2M_4M, 32, " TLB_DATA0 2-MByte or 4 MByte pages, 4-way set associative" },
	{ 0x5b, TLB_DATA_4K_4M, 64, " TLB_DATA 4 KByte and 4 MByte pages" },
	{ 0x5c, TLB_DATA_4K_4M, 128, " TLB_DATA 4 KByte and 4 MByte pages" },
	{ 0x5d, TLB_DATA_4K_4M, 256, " TLB_DATA 4 KByte and 4 MByte pages" },
	{ 0x61, TLB_INST_4K, 48, " TLB_INST 4 KByte pages, full associative" },
	{ 0x63, TLB_DATA_1G, 4, " TLB_DATA 1 GByte pages, 4-way set associative" },
	{ 0x76, TLB_INST_2M_4M, 8, " TLB_INST 2-MByte or 4-MByte pages, fully associative" },
	{ 0xb0, TLB_INST_4K, 128, " TLB_INST 4 KByte pages, 4-way set associative" },
	{ 0xb1, TLB_INST_2M_4M, 4, " TLB_INST 2M pages, 4-way, 8 entries or 4M pages, 4-way entries" },
	{ 0xb2, TLB_INST_4K, 64, " TLB_INST 4KByte pages, 4-way set associative" },
	{ 0xb3, TLB_DATA_4K, 128, " TLB_DATA 4 KByte pages, 4-way set associative" },
	{ 0xb4, TLB_DATA_4K, 256, " TLB_DATA 4 KByte pages, 4-way associative" },
	{ 0xb5, TLB_INST_4K, 64, " TLB_INST 4 KByte pages, 8-way set associative" },
	{ 0xb6, TLB_INST_4K, 128, " TLB_INST 4 KByte pages, 8-way set associative" },
	{ 0xba, TLB_DATA_4K, 64, " TLB_DATA 4 KByte pages, 4-way associative" },
	{ 0xc0, TLB_DATA_4K_4M, 8, " TLB_DATA 4 KByte and 4 MByte pages, 4-way associative" },
	{ 0xc1, STLB_4K_2M, 1024, " STLB 4 KByte and 2 MByte pages, 8-way associative" },
	{ 0xc2, TLB_DATA_2M_4M, 16, " DTLB 2 MByte/4MByte pages, 4-way associative" },
	{ 0xca, STLB_4K, 512, " STLB 4 KByte pages, 4-way associative" },
	{ 0x00, 0, 0, "" },
};

// Several descriptors may describe the same TLB: each raises a count to at least its own.
static void tlb_raise(u16 *count, unsigned int entries)
{
	if (*count < entries)
		*count = (u16)entries;
}

static void intel_tlb_lookup(u8 desc)
{
	const struct _tlb_table *t;

	if (desc == 0)
		return;
	for (t = intel_tlb_table; t->descriptor; t++)
		if (t->descriptor == desc)
			break;
	if (!t->descriptor)
		return;

	switch (t->tlb_type) {
	case STLB_4K:
		tlb_raise(&tlb_lli_4k, t->entries);
		tlb_raise(&tlb_lld_4k, t->entries);
		break;
	case STLB_4K_2M:
		tlb_raise(&tlb_lli_4k, t->entries);
		tlb_raise(&tlb_lld_4k, t->entries);
		tlb_raise(&tlb_lli_2m, t->entries);
		tlb_raise(&tlb_lld_2m, t->entries);
		tlb_raise(&tlb_lli_4m, t->entries);
		tlb_raise(&tlb_lld_4m, t->entries);
		break;
	case TLB_INST_ALL:
		tlb_raise(&tlb_lli_4k, t->entries);
		tlb_raise(&tlb_lli_2m, t->entries);
		tlb_raise(&tlb_lli_4m, t->entries);
		break;
	case TLB_INST_4K:
		tlb_raise(&tlb_lli_4k, t->entries);
		break;
	case TLB_INST_4M:
		tlb_raise(&tlb_lli_4m, t->entries);
		break;
	case TLB_INST_2M_4M:
		tlb_raise(&tlb_lli_2m, t->entries);
		tlb_raise(&tlb_lli_4m, t->entries);
		break;
	case TLB_DATA_4K:
	case TLB_DATA0_4K:
		tlb_raise(&tlb_lld_4k, t->entries);
		break;
	case TLB_DATA_4M:
	case TLB_DATA0_4M:
		tlb_raise(&tlb_lld_4m, t->entries);
		break;
	case TLB_DATA_2M_4M:
	case TLB_DATA0_2M_4M:
		tlb_raise(&tlb_lld_2m, t->entries);
		tlb_raise(&tlb_lld_4m, t->entries);
		break;
	case TLB_DATA_4K_4M:
		tlb_raise(&tlb_lld_4k, t->entries);
		tlb_raise(&tlb_lld_4m, t->entries);
		break;
	case TLB_DATA_1G:
		tlb_raise(&tlb_lld_1g, t->entries);
		break;
	}
}

// One CPUID 2 result (EAX, EBX, ECX, EDX). A register with bit 31 set holds no descriptors;
// that holds for EDX as for the other three, whose reserved contents would otherwise be read
// as descriptor bytes.
void intel_tlb_scan(const unsigned int regs[4])
{
	for (int r = 0; r < 4; r++) {
		if (regs[r] & (1u << 31))
			continue;
		// The low byte of EAX is the repeat count, not a descriptor.
		for (int b = r == 0 ? 1 : 0; b < 4; b++)
			intel_tlb_lookup((u8)(regs[r] >> (8 * b)));
	}
}

static void intel_detect_tlb(struct cpuinfo_x86 *c)
{
	unsigned int regs[4];

	if (c->cpuid_level < 2)
		return;
	int n = (int)(cpuid_eax(2) & 0xff);
	for (int i = 0; i < n; i++) {
		cpuid(2, &regs[0], &regs[1], &regs[2], &regs[3]);
		intel_tlb_scan(regs);
	}
}

// The Tualatin comes with 256 or 512 KB and reports neither; Quark has a single 16 KB cache.
unsigned int intel_size_cache(struct cpuinfo_x86 *c, unsigned int size)
{
	if (c->x86 == 6 && c->x86_model == 11 && size == 0)
		size = 256;
	if (c->x86 == 5 && c->x86_model == 9)
		size = 16;
	return size;
}

static const struct cpu_dev intel_cpu_dev = {
	.c_vendor = "Intel",
	.c_ident = { "GenuineIntel", NULL },
	.c_early_init = early_init_intel,
	.c_bsp_init = NULL,
	.c_init = init_intel,
	.c_identify = NULL,
	.c_detect_tlb = intel_detect_tlb,
	.c_x86_vendor = X86_VENDOR_INTEL,
	.legacy_cache_size = intel_size_cache,
	.legacy_models = {
		{ 4, { "486 DX-25/33", "486 DX-50", "486 SX", "486 DX/2", "486 SL", "486 SX/2",
		       NULL, "486 DX/2-WB", "486 DX/4", "486 DX/4-WB" } },
		{ 5, { "Pentium 60/66 A-step", "Pentium 60/66", "Pentium 75 - 200",
		       "OverDrive PODP5V83", "Pentium MMX", NULL, NULL, "Mobile Pentium 75 - 200",
		       "Mobile Pentium MMX", "Quark SoC X1000" } },
		{ 6, { "Pentium Pro A-step", "Pentium Pro", NULL, "Pentium II (Klamath)",
		       "Pentium II (Deschutes)", "Pentium II (Deschutes)", "Mobile Pentium II",
		       "Pentium III (Katmai)", "Pentium III (Coppermine)", NULL,
		       "Pentium III (Cascades)", "Pentium III (Tualatin)" } },
		{ 15, { "Pentium 4 (Unknown)", "Pentium 4 (Willamette)", "Pentium 4 (Northwood)",
			NULL, "Pentium 4 (Foster)", "Pentium 4 (Foster)" } },
		{ 0, {} },
	},
};

cpu_dev_register(intel_cpu_dev, 1);
