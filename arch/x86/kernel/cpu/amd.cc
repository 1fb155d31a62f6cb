// AMD processors, K5 to the current families: capability corrections, errata work-arounds per
// family, core and node topology, and the TLB sizes from the extended leaves.
//
// The hooks run on the CPU being identified, with interrupts off during bring-up. cpu_llc_id is
// written by its own CPU only; the TLB counts by the boot CPU only.
#include <asm/extable.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/panic.h>
#include <norvo/errno.h>
#include <norvo/smp.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/percpu.h>
#include <asm/setup.h>
#include <asm/page.h>
#include <norvo/random.h>
#include <asm/elf.h>
#include "cpu.h"

static constexpr u32 MSR_IA32_UCODE_REV = 0x0000008b;
static constexpr u32 MSR_K6_WHCR = 0xc0000082;
static constexpr u32 MSR_K7_HWCR = 0xc0010015;
static constexpr u32 MSR_K7_CLK_CTL = 0xc001001b;
static constexpr u32 MSR_MC4_MASK = 0xc0010048;
static constexpr u32 MSR_AMD64_OSVW_ID_LENGTH = 0xc0010140;
static constexpr u32 MSR_AMD64_OSVW_STATUS = 0xc0010141;
static constexpr u32 MSR_AMD64_LS_CFG = 0xc0011020;
static constexpr u32 MSR_F15H_IC_CFG = 0xc0011021;
static constexpr u32 MSR_AMD64_BU_CFG2 = 0xc001102a;
static constexpr u32 MSR_F10H_DECFG_K8 = 0xc0011005;	/* CPUID-extended-features enable */
static constexpr u32 MSR_FAM10H_NODE_ID = 0xc001100c;
static constexpr u32 MSR_K8_CPUID_FEATURES = 0xc001100d;
static constexpr u32 MSR_F16H_DR1_ADDR_MASK = 0xc0011019;
static constexpr u32 MSR_F16H_DR0_ADDR_MASK = 0xc0011027;

// The code the K8 wants in EDI before it opens its hidden MSRs.
static constexpr u32 K8_MSR_PASSWORD = 0x9c5a203a;

// The Elan's configuration base register, and the key that moves it out of the way.
static constexpr u16 ELAN_CBAR = 0xfffc;
static constexpr u32 ELAN_CBAR_ENB = 0x80000000;
static constexpr u32 ELAN_CBAR_KEY = 0x000000cb;

// The last-level cache, or the node, each CPU belongs to: its northbridge number.
DEFINE_PER_CPU(u16, cpu_llc_id) = 0xffff;

u16 amd_get_nb_id(int cpu)
{
	return per_cpu(cpu_llc_id, cpu);
}

// Errata ranges: family << 24 | first (model << 4 | stepping) << 12 | last (model << 4 | stepping).
#define AMD_MODEL_RANGE(f, m_start, s_start, m_end, s_end)                                  \
	(((f) << 24) | ((m_start) << 16) | ((s_start) << 12) | ((m_end) << 4) | (s_end))
#define AMD_MODEL_RANGE_FAMILY(range) (((range) >> 24) & 0xff)
#define AMD_MODEL_RANGE_START(range) (((range) >> 12) & 0xfff)
#define AMD_MODEL_RANGE_END(range) ((range) & 0xfff)

const int amd_erratum_400[] = { 1, AMD_MODEL_RANGE(0xf, 0x41, 0x2, 0xff, 0xf),
				AMD_MODEL_RANGE(0x10, 0x2, 0x1, 0xff, 0xf), 0 };
const int amd_erratum_383[] = { 3, AMD_MODEL_RANGE(0x10, 0, 0, 0xff, 0xf), 0 };

// The processor's own OS-visible workaround registers answer first where they know the erratum;
// otherwise the model table does.
bool cpu_has_amd_erratum(const struct cpuinfo_x86 *cpu, const int *erratum)
{
	int osvw_id = *erratum++;

	if (osvw_id >= 0 && osvw_id < 65536 && cpu_has(cpu, X86_FEATURE_OSVW)) {
		u64 osvw_len = native_read_msr(MSR_AMD64_OSVW_ID_LENGTH);
		if ((u64)osvw_id < osvw_len) {
			u64 bits = native_read_msr(MSR_AMD64_OSVW_STATUS + (osvw_id >> 6));
			return (bits >> (osvw_id & 0x3f)) & 1;
		}
	}

	u32 ms = (cpu->x86_model << 4) | cpu->x86_mask;
	for (int range; (range = *erratum++) != 0;) {
		if (cpu->x86 == AMD_MODEL_RANGE_FAMILY(range) &&
		    ms >= (u32)AMD_MODEL_RANGE_START(range) && ms <= (u32)AMD_MODEL_RANGE_END(range))
			return true;
	}
	return false;
}

// The K8's hidden MSRs take the access code in EDI; a missing MSR faults into the fix-up.
static int rdmsrl_amd_safe(u32 msr, u64 *p)
{
	int err;
	u32 lo, hi;

	if (boot_cpu_data.x86 != 0xf)
		pr_warn_once("%s should only be used on K8!\n", "rdmsrl_amd_safe");
	asm volatile("2: rdmsr ; xor %[err], %[err]\n"
		     "1:\n\t"
		     ".pushsection .fixup, \"ax\"\n\t"
		     "3: mov %[fault], %[err] ; jmp 1b\n\t"
		     ".popsection\n\t"
		     _ASM_EXTABLE(2b, 3b)
		     : [err] "=r"(err), "=a"(lo), "=d"(hi)
		     : "c"(msr), "D"(K8_MSR_PASSWORD), [fault] "i"(-EIO));
	*p = err ? 0 : ((u64)hi << 32 | lo);
	return err;
}

static int wrmsrl_amd_safe(u32 msr, u64 val)
{
	int err;

	if (boot_cpu_data.x86 != 0xf)
		pr_warn_once("%s should only be used on K8!\n", "wrmsrl_amd_safe");
	asm volatile("2: wrmsr ; xor %[err], %[err]\n"
		     "1:\n\t"
		     ".pushsection .fixup, \"ax\"\n\t"
		     "3: mov %[fault], %[err] ; jmp 1b\n\t"
		     ".popsection\n\t"
		     _ASM_EXTABLE(2b, 3b)
		     : [err] "=a"(err)
		     : "c"(msr), "0"((u32)val), "d"((u32)(val >> 32)), "D"(K8_MSR_PASSWORD),
		       [fault] "i"(-EIO)
		     : "memory");
	return err;
}

// The body of the K6 timing loop: a call that does nothing, which stepping-B parts run slowly.
extern "C" void vide(void);
void vide(void)
{
}

static void init_amd_k5(struct cpuinfo_x86 *c)
{
	// The Elan maps its frequency registers at the configuration base; moving the base away
	// keeps the alias off the I/O range drivers use.
	if (c->x86_model == 9 || c->x86_model == 10) {
		if (inl(ELAN_CBAR) & ELAN_CBAR_ENB)
			outl(ELAN_CBAR_KEY, ELAN_CBAR);
	}
}

// Write allocation needs the memory size below which it may allocate, in one of two register
// layouts. Returns which layout applies and, when the register has no limit yet, the new value.
// The memory size is capped in place to what the layout can express.
int amd_k6_whcr(const struct cpuinfo_x86 *c, unsigned int *mbytes, u32 *whcr)
{
	if (c->x86 != 5)
		return K6_WHCR_NONE;
	if (c->x86_model < 6)
		return K6_WHCR_NONE;
	if (c->x86_model < 8 || (c->x86_model == 8 && c->x86_mask < 8)) {
		// The old layout reaches only the low 508 MB.
		if (*mbytes > 508)
			*mbytes = 508;
		if ((*whcr & 0x0000ffff) == 0)
			*whcr = 1 | ((*mbytes / 4) << 1);
		return K6_WHCR_OLD;
	}
	if (c->x86_model == 8 || c->x86_model == 9 || c->x86_model == 13) {
		if (*mbytes > 4092)
			*mbytes = 4092;
		if ((*whcr & 0xffff0000) == 0)
			*whcr = ((*mbytes >> 2) << 22) | (1 << 16);
		return K6_WHCR_NEW;
	}
	return K6_WHCR_NONE;
}

static void init_amd_k6(struct cpuinfo_x86 *c)
{
	if (c->x86_model < 6) {
		// The model-0 K5 has a reserved bit where the APIC bit is, and does have PGE.
		if (c->x86_model == 0) {
			clear_cpu_cap(c, X86_FEATURE_APIC);
			set_cpu_cap(c, X86_FEATURE_PGE);
		}
		return;
	}

	if (c->x86_model == 6 && c->x86_mask == 1) {
		const int K6_BUG_LOOP = 1000000;
		void (*volatile f_vide)(void) = vide;

		pr_info("AMD K6 stepping B detected - ");
		u64 d = rdtsc();
		for (int n = K6_BUG_LOOP; n; n--)
			f_vide();
		u64 d2 = rdtsc();
		if (d2 - d > 20ull * K6_BUG_LOOP)
			pr_cont("system stability may be impaired when more than 32 MB are used.\n");
		else
			pr_cont("probably OK (after B9730xxxx).\n");
	}

	u32 l, h;
	rdmsr(MSR_K6_WHCR, l, h);
	u32 old = l;
	unsigned int mbytes = (unsigned int)(max_pfn >> (20 - PAGE_SHIFT));
	int kind = amd_k6_whcr(c, &mbytes, &l);
	if (kind == K6_WHCR_NONE || l == old)
		return;
	unsigned long flags;
	local_irq_save(flags);
	// The caches must not hold lines allocated under the old limit.
	asm volatile("wbinvd" : : : "memory");
	wrmsr(MSR_K6_WHCR, l, h);
	local_irq_restore(flags);
	if (kind == K6_WHCR_OLD)
		pr_info("Enabling old style K6 write allocation for %d Mb\n", (int)mbytes);
	else
		pr_info("Enabling new style K6 write allocation for %d Mb\n", (int)mbytes);
}

// Athlons not certified for multiprocessing may still be run in pairs, but the result is
// unsupported: those that are certified are the early steppings and parts that say "mp".
bool amd_k7_smp_certified(const struct cpuinfo_x86 *c)
{
	if (c->x86_model == 6 && (c->x86_mask == 0 || c->x86_mask == 1))
		return true;
	if (c->x86_model == 7 && c->x86_mask == 0)
		return true;
	if ((c->x86_model == 6 && c->x86_mask >= 2) || (c->x86_model == 7 && c->x86_mask >= 1) ||
	    c->x86_model > 7)
		return cpu_has(c, X86_FEATURE_MP);
	return false;
}

static void init_amd_k7(struct cpuinfo_x86 *c)
{
	// Firmware of some boards hides SSE on these Athlons.
	if (c->x86_model >= 6 && c->x86_model <= 10 && !cpu_has(c, X86_FEATURE_XMM)) {
		pr_info("Enabling disabled K7/SSE Support.\n");
		msr_clear_bit(MSR_K7_HWCR, 15);
		set_cpu_cap(c, X86_FEATURE_XMM);
	}

	// A wrong clock-control value makes these parts hang when they leave the halt state.
	if ((c->x86_model == 8 && c->x86_mask >= 1) || c->x86_model > 8) {
		u32 l, h;
		rdmsr(MSR_K7_CLK_CTL, l, h);
		if ((l & 0xfff00000) != 0x20000000) {
			pr_info("CPU: CLK_CTL MSR was %x. Reprogramming to %x\n", l,
				(l & 0x000fffff) | 0x20000000);
			wrmsr(MSR_K7_CLK_CTL, (l & 0x000fffff) | 0x20000000, h);
		}
	}

	set_cpu_cap(c, X86_FEATURE_K7);

	if (c->cpu_index == 0 || amd_k7_smp_certified(c))
		return;
	pr_warn_once("WARNING: This combination of AMD processors is not suitable for SMP.\n");
	add_taint(TAINT_CPU_OUT_OF_SPEC, LOCKDEP_NOW_UNRELIABLE);
}

static void init_amd_k8(struct cpuinfo_x86 *c)
{
	u32 level = cpuid_eax(1);
	u64 value;

	if ((level >= 0x0f48 && level < 0x0f50) || level >= 0x0f58)
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);

	// Early K8s advertise LAHF/SAHF in long mode without having it: hide it from CPUID too.
	if (c->x86_model < 0x14 && cpu_has(c, X86_FEATURE_LAHF_LM)) {
		clear_cpu_cap(c, X86_FEATURE_LAHF_LM);
		if (!rdmsrl_amd_safe(MSR_K8_CPUID_FEATURES, &value)) {
			value &= ~(1ull << 32);
			wrmsrl_amd_safe(MSR_K8_CPUID_FEATURES, value);
		}
	}

	if (!c->x86_model_id[0])
		strcpy(c->x86_model_id, "Hammer");

	// Turns the TLB flush filter off: it can keep stale entries across a CR3 write.
	msr_set_bit(MSR_K7_HWCR, 6);
}

static void init_amd_gh(struct cpuinfo_x86 *c)
{
	// GART table-walk errors are reported as machine checks for nothing the kernel did wrong.
	msr_set_bit(MSR_MC4_MASK, 10);
	// Firmware may leave write-combining-plus disabled through this bit.
	msr_clear_bit(MSR_AMD64_BU_CFG2, 24);
	if (cpu_has_amd_erratum(c, amd_erratum_383))
		set_cpu_bug(c, X86_BUG_AMD_TLB_MMATCH);
}

static void init_amd_bd(struct cpuinfo_x86 *c)
{
	u64 value;

	// Firmware may hide the topology extensions these parts have.
	if (c->x86_model >= 0x10 && c->x86_model <= 0x1f && !cpu_has(c, X86_FEATURE_TOPOEXT)) {
		if (msr_set_bit(MSR_F10H_DECFG_K8, 54) > 0) {
			value = native_read_msr(MSR_F10H_DECFG_K8);
			if (value & (1ull << 54)) {
				set_cpu_cap(c, X86_FEATURE_TOPOEXT);
				pr_info("[Firmware Info]: CPU: Re-enabling disabled Topology Extensions Support.\n");
			}
		}
	}

	// The instruction cache's way predictor aliases across address spaces unless these are set.
	if (c->x86_model >= 0x02 && c->x86_model < 0x20) {
		if (!rdmsrl_safe(MSR_F15H_IC_CFG, &value) && !(value & 0x1e)) {
			value |= 0x1e;
			wrmsr_safe(MSR_F15H_IC_CFG, (u32)value, (u32)(value >> 32));
		}
	}
}

static void early_init_amd(struct cpuinfo_x86 *c)
{
	if (c->extended_cpuid_level >= 0x80000008) {
		unsigned int ecx = cpuid_ecx(0x80000008);
		unsigned int bits = (ecx >> 12) & 0xf;

		c->x86_max_cores = (u16)((ecx & 0xff) + 1);
		// Older parts leave the width to be derived from the core count.
		if (bits == 0) {
			while ((1u << bits) < c->x86_max_cores)
				bits++;
		}
		c->x86_coreid_bits = (u8)bits;
	}

	// An invariant TSC ticks at one rate in every power state. The scheduler clock is declared
	// stable here once the scheduler clock exists.
	if (c->x86_power & (1 << 8)) {
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
	}

	if (c->x86 == 5) {
		if (c->x86_model == 13 || c->x86_model == 9 ||
		    (c->x86_model == 8 && c->x86_mask >= 8))
			set_cpu_cap(c, X86_FEATURE_K6_MTRR);
	}

	set_cpu_cap(c, X86_FEATURE_VMMCALL);

	// Jaguar's store-to-load forwarding needs this chicken bit for correctness.
	if (c->x86 == 0x16 && c->x86_model <= 0xf)
		msr_set_bit(MSR_AMD64_LS_CFG, 15);
}

static void bsp_init_amd(struct cpuinfo_x86 *c)
{
	if (cpu_has(c, X86_FEATURE_CONSTANT_TSC) &&
	    (c->x86 > 0x10 || (c->x86 == 0x10 && c->x86_model >= 0x2))) {
		u64 val = native_read_msr(MSR_K7_HWCR);
		if (!(val & (1ull << 24)))
			pr_warn("[Firmware Bug]: TSC doesn't count with P0 frequency!\n");
	}
	if (c->x86 == 0x15 && amd_va_align_from_l1(cpuid_edx(0x80000005), &va_align))
		va_align.bits = get_random_int() & va_align.mask;
}

// The instruction cache is indexed by the address bits below its way size: mappings of one
// file that agree in those bits share its lines.
bool amd_va_align_from_l1(u32 edx, struct va_alignment *va)
{
	unsigned long upperbit, assoc = (edx >> 16) & 0xff;

	// A hypervisor may report an associativity of 0: no way size to align to.
	if (!assoc)
		return false;
	upperbit = ((unsigned long)(edx >> 24) << 10) / assoc;
	va->mask = (upperbit - 1) & PAGE_MASK;
	va->flags = ALIGN_VA_32 | ALIGN_VA_64;
	return true;
}

// Splits a package that holds several nodes: the node becomes the last-level-cache id, and the
// core and compute-unit numbers count within the node.
void amd_split_nodes(struct cpuinfo_x86 *c, unsigned int nodes, unsigned int node_id,
		     unsigned int cores_per_cu, u16 *llc_id)
{
	if (nodes <= 1)
		return;
	set_cpu_cap(c, X86_FEATURE_AMD_DCM);
	*llc_id = (u16)node_id;
	unsigned int cores_per_node = c->x86_max_cores / nodes;
	unsigned int cus_per_node = cores_per_cu ? cores_per_node / cores_per_cu : 0;
	// CPUID values that do not add up (fewer cores than nodes, as a hypervisor may report) leave
	// the numbers as they are rather than divide by zero.
	if (cores_per_node)
		c->cpu_core_id = (u16)(c->cpu_core_id % cores_per_node);
	if (cus_per_node)
		c->compute_unit_id = (u8)(c->compute_unit_id % cus_per_node);
}

static void amd_get_topology(struct cpuinfo_x86 *c, u16 *llc_id)
{
	unsigned int nodes, node_id, cores_per_cu = 1;

	if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
		unsigned int eax, ebx, ecx, edx;
		cpuid(0x8000001e, &eax, &ebx, &ecx, &edx);
		nodes = ((ecx >> 8) & 7) + 1;
		node_id = ecx & 7;
		smp_num_siblings = (int)((ebx >> 8) & 3) + 1;
		c->compute_unit_id = (u8)(ebx & 0xff);
		cores_per_cu = (unsigned int)smp_num_siblings;
	} else if (cpu_has(c, X86_FEATURE_NODEID_MSR)) {
		u64 value = native_read_msr(MSR_FAM10H_NODE_ID);
		nodes = (unsigned int)((value >> 3) & 7) + 1;
		node_id = (unsigned int)(value & 7);
	} else {
		return;
	}
	amd_split_nodes(c, nodes, node_id, cores_per_cu, llc_id);
}

static void init_amd(struct cpuinfo_x86 *c)
{
	int cpu = smp_processor_id();

	early_init_amd(c);

	// Bit 31 of word 0 means 3DNow! on some AMD parts, not pending-break enable.
	clear_cpu_cap(c, 0 * 32 + 31);
	if (c->x86 >= 0x10)
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);
	if (c->x86 < 6)
		clear_cpu_cap(c, X86_FEATURE_MCE);

	switch (c->x86) {
	case 4:
		init_amd_k5(c);
		break;
	case 5:
		init_amd_k6(c);
		break;
	case 6:
		init_amd_k7(c);
		break;
	case 0xf:
		init_amd_k8(c);
		break;
	case 0x10:
		init_amd_gh(c);
		break;
	case 0x15:
		init_amd_bd(c);
		break;
	}

	// FXSAVE leaves the last exception pointers of another task visible.
	if (c->x86 >= 6)
		set_cpu_bug(c, X86_BUG_FXSAVE_LEAK);

	cpu_detect_cache_sizes(c);
	init_amd_cacheinfo(c);

	if (c->extended_cpuid_level >= 0x80000008) {
		unsigned int bits = c->x86_coreid_bits;
		u16 llc_id;

		c->cpu_core_id = (u16)(c->initial_apicid & ((1u << bits) - 1));
		c->phys_proc_id = (u16)(c->initial_apicid >> bits);
		llc_id = c->phys_proc_id;
		amd_get_topology(c, &llc_id);
		per_cpu(cpu_llc_id, cpu) = llc_id;
	}

	detect_ht(c);

	if (c->x86 >= 0xf)
		set_cpu_cap(c, X86_FEATURE_K8);
	if (boot_cpu_has(X86_FEATURE_XMM2))
		set_cpu_cap(c, X86_FEATURE_MFENCE_RDTSC);
	// The APIC timer keeps running in deep C-states from family 0x12 on.
	if (c->x86 > 0x11)
		set_cpu_cap(c, X86_FEATURE_ARAT);
	if (cpu_has_amd_erratum(c, amd_erratum_400))
		set_cpu_bug(c, X86_BUG_AMD_APIC_C1E);

	c->microcode = (unsigned int)native_read_msr(MSR_IA32_UCODE_REV);

	// PREFETCHW exists wherever 3DNow! or long mode does, whatever the bit says.
	if (!cpu_has(c, X86_FEATURE_3DNOWPREFETCH) &&
	    (cpu_has(c, X86_FEATURE_3DNOW) || cpu_has(c, X86_FEATURE_LM)))
		set_cpu_cap(c, X86_FEATURE_3DNOWPREFETCH);

	// SYSRET leaves SS with stale attributes after an interrupt replaced it with a null selector.
	set_cpu_bug(c, X86_BUG_SYSRET_SS_ATTRS);
}

// The erratum T13 parts report the wrong L2 size.
unsigned int amd_size_cache(struct cpuinfo_x86 *c, unsigned int size)
{
	if (c->x86 == 6) {
		if (c->x86_model == 3 && c->x86_mask == 0)
			size = 64;
		if (c->x86_model == 4 && (c->x86_mask == 0 || c->x86_mask == 1))
			size = 256;
	}
	return size;
}

// The last-level TLB counts from leaf 0x80000006 (EBX: 4K, EAX: 2M) with leaf 0x80000005 filling
// in what a part leaves 0. Family 15 keeps its 2M counts, 8 bits wide, in leaf 0x80000005.
void amd_tlb_counts(const struct cpuinfo_x86 *c, unsigned int l5_eax, unsigned int l6_eax,
		    unsigned int l6_ebx)
{
	unsigned int mask = 0xfff, eax = l6_eax;

	tlb_lld_4k = (u16)((l6_ebx >> 16) & mask);
	tlb_lli_4k = (u16)(l6_ebx & mask);

	if (c->x86 == 0xf) {
		eax = l5_eax;
		mask = 0xff;
	}

	if (!((eax >> 16) & mask))
		tlb_lld_2m = (u16)((l5_eax >> 16) & 0xff);
	else
		tlb_lld_2m = (u16)((eax >> 16) & mask);
	tlb_lld_4m = tlb_lld_2m >> 1;

	if (!(eax & mask)) {
		// Family 0x15's first models report their 2M instruction TLB nowhere.
		if (c->x86 == 0x15 && c->x86_model <= 0x1f)
			tlb_lli_2m = 1024;
		else
			tlb_lli_2m = (u16)(l5_eax & 0xff);
	} else {
		tlb_lli_2m = (u16)(eax & mask);
	}
	tlb_lli_4m = tlb_lli_2m >> 1;
}

static void cpu_detect_tlb_amd(struct cpuinfo_x86 *c)
{
	unsigned int eax, ebx, ecx, edx;

	if (c->x86 < 0xf || c->extended_cpuid_level < 0x80000006)
		return;
	cpuid(0x80000006, &eax, &ebx, &ecx, &edx);
	amd_tlb_counts(c, cpuid_eax(0x80000005), eax, ebx);
}

void set_dr_addr_mask(unsigned long mask, int dr)
{
	if (!boot_cpu_has(X86_FEATURE_BPEXT))
		return;
	switch (dr) {
	case 0:
		wrmsr(MSR_F16H_DR0_ADDR_MASK, mask, 0);
		break;
	case 1:
	case 2:
	case 3:
		wrmsr(MSR_F16H_DR1_ADDR_MASK + (dr - 1), mask, 0);
		break;
	default:
		break;
	}
}

static const struct cpu_dev amd_cpu_dev = {
	.c_vendor = "AMD",
	.c_ident = { "AuthenticAMD", NULL },
	.c_early_init = early_init_amd,
	.c_bsp_init = bsp_init_amd,
	.c_init = init_amd,
	.c_identify = NULL,
	.c_detect_tlb = cpu_detect_tlb_amd,
	.c_x86_vendor = X86_VENDOR_AMD,
	.legacy_cache_size = amd_size_cache,
	.legacy_models = {
		{ 4, { NULL, NULL, NULL, "486 DX/2", NULL, NULL, NULL, "486 DX/2-WB", "486 DX/4",
		       "486 DX/4-WB", NULL, NULL, NULL, NULL, "Am5x86-WT", "Am5x86-WB" } },
		{ 0, {} },
	},
};

cpu_dev_register(amd_cpu_dev, 2);
