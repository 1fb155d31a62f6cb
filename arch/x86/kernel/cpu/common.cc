// CPU identification and per-CPU descriptor loading. Every CPU is identified once into its
// cpuinfo_x86; boot_cpu_data ends up with the features common to all CPUs and the bugs of any.
// The boot CPU's GDT template and TSS live here too; cpu_init loads them on the CPU itself.
//
// Capability bits change with locked bit operations only: CPUs come up one at a time, but the
// option masks may be touched by the boot CPU meanwhile.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <asm/smp.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/delay.h>
#include <asm/segment.h>
#include <asm/processor.h>
#include <asm/mce.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/traps.h>
#include <asm/thread_info.h>
#include <asm/irqflags.h>
#include <asm/fpu/internal.h>
#include <norvo/bug.h>
#include <norvo/kstrtox.h>
#include "cpu.h"
#include <asm/mtrr.h>
#include <asm/microcode.h>

#define GDT_ENTRY_INIT(a, b) { a, b }

// Descriptor words are low word first; the meaning of each entry is fixed by the entry code.
// Per CPU: the per-CPU and stack-protector bases differ between the copies.
DEFINE_PER_CPU_PAGE_ALIGNED(struct desc_struct[GDT_ENTRIES], gdt_page) = {
	{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},		/* 0-11: null, TLS, unused */
	GDT_ENTRY_INIT(0x0000ffff, 0x00cf9a00),			/* 12: kernel code */
	GDT_ENTRY_INIT(0x0000ffff, 0x00cf9200),			/* 13: kernel data */
	GDT_ENTRY_INIT(0x0000ffff, 0x00cffa00),			/* 14: user code */
	GDT_ENTRY_INIT(0x0000ffff, 0x00cff200),			/* 15: user data */
	{},							/* 16: TSS */
	{},							/* 17: LDT */
	GDT_ENTRY_INIT(0x0000ffff, 0x00409a00),			/* 18: PnP BIOS 32-bit code */
	GDT_ENTRY_INIT(0x0000ffff, 0x00009a00),			/* 19: PnP BIOS 16-bit code */
	GDT_ENTRY_INIT(0x0000ffff, 0x00009200),			/* 20: PnP BIOS 16-bit data */
	GDT_ENTRY_INIT(0x00000000, 0x00009200),			/* 21: PnP BIOS 16-bit data */
	GDT_ENTRY_INIT(0x00000000, 0x00009200),			/* 22: PnP BIOS 16-bit data */
	GDT_ENTRY_INIT(0x0000ffff, 0x00409a00),			/* 23: 32-bit code */
	GDT_ENTRY_INIT(0x0000ffff, 0x00009a00),			/* 24: 16-bit code */
	GDT_ENTRY_INIT(0x0000ffff, 0x00409200),			/* 25: 32-bit data */
	GDT_ENTRY_INIT(0x0000ffff, 0x00cf9200),			/* 26: espfix stack */
	GDT_ENTRY_INIT(0x0000ffff, 0x00cf9200),			/* 27: per-CPU data */
	GDT_ENTRY_INIT(0x00000018, 0x00409000),			/* 28: stack protector */
	{}, {},							/* 29-30 */
	{},							/* 31: double-fault TSS */
};
static_assert(sizeof(gdt_page) == 32 * 8);

DEFINE_PER_CPU(struct stack_canary, stack_canary);

struct cpuinfo_x86 new_cpu_data;
struct cpuinfo_x86 boot_cpu_data;
// CR4 to load at entry: physical address extension from the first instruction on.
unsigned long mmu_cr4_features = 0x20;

// A user thread gets no port unless it asks (a set bit refuses the port), and ring 0 always has
// a valid stack segment: the TSS starts that way, before cpu_init ever runs.
static constexpr struct tss_struct make_init_tss()
{
	struct tss_struct t = {};
	t.x86_tss.ss0 = __KERNEL_DS;
	t.x86_tss.ss1 = __KERNEL_CS;
	t.x86_tss.io_bitmap_base = INVALID_IO_BITMAP_OFFSET;
	for (unsigned long &w : t.io_bitmap)
		w = ~0ul;
	return t;
}
constinit DEFINE_PER_CPU_SHARED_ALIGNED(struct tss_struct, cpu_tss) = make_init_tss();

u32 cpu_caps_cleared[NCAPINTS];
u32 cpu_caps_set[NCAPINTS];
const struct cpu_dev *cpu_devs[X86_VENDOR_NUM];
const struct cpu_dev *this_cpu;
int cachesize_override = -1;
int disable_x86_serial_nr = 1;
int show_msr;
int smp_num_siblings = 1;
u16 tlb_lli_4k, tlb_lli_2m, tlb_lli_4m;
u16 tlb_lld_4k, tlb_lld_2m, tlb_lld_4m, tlb_lld_1g;

// The CPUs that ran cpu_init, and those their starter released; one word serves 32 CPUs.
unsigned long cpu_initialized_mask[1];
unsigned long cpu_callout_mask[1] = { 1 };

static void default_init(struct cpuinfo_x86 *c)
{
	if (c->cpuid_level == -1) {
		if (c->x86 == 4)
			strcpy(c->x86_model_id, "486");
		else if (c->x86 == 3)
			strcpy(c->x86_model_id, "386");
	}
}

static const struct cpu_dev default_cpu = {
	.c_vendor = "Unknown",
	.c_init = default_init,
	.c_x86_vendor = X86_VENDOR_UNKNOWN,
};

// The flat APIC driver's package id: the APIC id shifted past the bits that number threads and
// cores. The APIC drivers replace this once they exist.
static int phys_pkg_id(int cpuid_apic, int index_msb)
{
	return cpuid_apic >> index_msb;
}

static int get_count_order(unsigned int n)
{
	int k = 0;
	while ((1u << k) < n)
		k++;
	return k;
}

static bool flag_is_changeable_p(u32 flag)
{
	u32 f1, f2;
	asm volatile("pushfl\n\t"
		     "pushfl\n\t"
		     "popl %0\n\t"
		     "movl %0, %1\n\t"
		     "xorl %2, %0\n\t"
		     "pushl %0\n\t"
		     "popfl\n\t"
		     "pushfl\n\t"
		     "popl %0\n\t"
		     "popfl\n\t"
		     : "=&r"(f1), "=&r"(f2)
		     : "ir"(flag));
	return ((f1 ^ f2) & flag) != 0;
}

int have_cpuid_p(void)
{
	return flag_is_changeable_p(X86_EFLAGS_ID);
}

static void identify_cpu_without_cpuid(struct cpuinfo_x86 *c)
{
	c->x86 = flag_is_changeable_p(X86_EFLAGS_AC) ? 4 : 3;
	for (int i = 0; i < X86_VENDOR_NUM && cpu_devs[i]; i++) {
		if (cpu_devs[i]->c_identify) {
			c->x86_vendor_id[0] = 0;
			cpu_devs[i]->c_identify(c);
			if (c->x86_vendor_id[0]) {
				get_cpu_vendor(c);
				break;
			}
		}
	}
}

void cpu_detect(struct cpuinfo_x86 *c)
{
	unsigned int a, b, cx, d;

	cpuid(0, &a, &b, &cx, &d);
	c->cpuid_level = (int)a;
	memcpy(c->x86_vendor_id, &b, 4);
	memcpy(c->x86_vendor_id + 4, &d, 4);
	memcpy(c->x86_vendor_id + 8, &cx, 4);
	c->x86_vendor_id[12] = 0;

	c->x86 = 4;
	if (c->cpuid_level >= 1) {
		cpuid(1, &a, &b, &cx, &d);
		c->x86 = (a >> 8) & 0xf;
		c->x86_model = (a >> 4) & 0xf;
		c->x86_mask = a & 0xf;
		if (c->x86 == 0xf)
			c->x86 += (a >> 20) & 0xff;
		if (c->x86 >= 6)
			c->x86_model += ((a >> 16) & 0xf) << 4;
		if (d & (1u << 19)) {
			c->x86_clflush_size = ((b >> 8) & 0xff) * 8;
			c->x86_cache_alignment = c->x86_clflush_size;
		}
	}
}

void get_cpu_vendor(struct cpuinfo_x86 *c)
{
	static bool printed;
	const char *v = c->x86_vendor_id;

	for (int i = 0; i < X86_VENDOR_NUM; i++) {
		if (!cpu_devs[i])
			break;
		if (!strcmp(v, cpu_devs[i]->c_ident[0]) ||
		    (cpu_devs[i]->c_ident[1] && !strcmp(v, cpu_devs[i]->c_ident[1]))) {
			this_cpu = cpu_devs[i];
			c->x86_vendor = (u8)this_cpu->c_x86_vendor;
			return;
		}
	}
	if (!printed) {
		printed = true;
		pr_err("CPU: vendor_id '%s' unknown, using generic init.\n"
		       "CPU: Your system may be unstable.\n", v);
	}
	c->x86_vendor = X86_VENDOR_UNKNOWN;
	this_cpu = &default_cpu;
}

static const struct cpuid_bit cpuid_bits[] = {
	{ X86_FEATURE_DTHERM, CR_EAX, 0, 0x00000006, 0 },
	{ X86_FEATURE_IDA, CR_EAX, 1, 0x00000006, 0 },
	{ X86_FEATURE_ARAT, CR_EAX, 2, 0x00000006, 0 },
	{ X86_FEATURE_PLN, CR_EAX, 4, 0x00000006, 0 },
	{ X86_FEATURE_PTS, CR_EAX, 6, 0x00000006, 0 },
	{ X86_FEATURE_HWP, CR_EAX, 7, 0x00000006, 0 },
	{ X86_FEATURE_HWP_NOITFY, CR_EAX, 8, 0x00000006, 0 },
	{ X86_FEATURE_HWP_ACT_WINDOW, CR_EAX, 9, 0x00000006, 0 },
	{ X86_FEATURE_HWP_EPP, CR_EAX, 10, 0x00000006, 0 },
	{ X86_FEATURE_HWP_PKG_REQ, CR_EAX, 11, 0x00000006, 0 },
	{ X86_FEATURE_INTEL_PT, CR_EBX, 25, 0x00000007, 0 },
	{ X86_FEATURE_APERFMPERF, CR_ECX, 0, 0x00000006, 0 },
	{ X86_FEATURE_EPB, CR_ECX, 3, 0x00000006, 0 },
	{ X86_FEATURE_HW_PSTATE, CR_EDX, 7, 0x80000007, 0 },
	{ X86_FEATURE_CPB, CR_EDX, 9, 0x80000007, 0 },
	{ X86_FEATURE_PROC_FEEDBACK, CR_EDX, 11, 0x80000007, 0 },
	{ X86_FEATURE_NPT, CR_EDX, 0, 0x8000000a, 0 },
	{ X86_FEATURE_LBRV, CR_EDX, 1, 0x8000000a, 0 },
	{ X86_FEATURE_SVM_LOCK, CR_EDX, 2, 0x8000000a, 0 },
	{ X86_FEATURE_NRIP_SAVE, CR_EDX, 3, 0x8000000a, 0 },
	{ X86_FEATURE_TSC_SCALE, CR_EDX, 4, 0x8000000a, 0 },
	{ X86_FEATURE_VMCB_CLEAN, CR_EDX, 5, 0x8000000a, 0 },
	{ X86_FEATURE_FLUSHBYASID, CR_EDX, 6, 0x8000000a, 0 },
	{ X86_FEATURE_DECODEASSISTS, CR_EDX, 7, 0x8000000a, 0 },
	{ X86_FEATURE_PAUSEFILTER, CR_EDX, 10, 0x8000000a, 0 },
	{ X86_FEATURE_PFTHRESHOLD, CR_EDX, 12, 0x8000000a, 0 },
	{ 0, 0, 0, 0, 0 },
};

void init_scattered_cpuid_features(struct cpuinfo_x86 *c)
{
	for (const struct cpuid_bit *cb = cpuid_bits; cb->feature; cb++) {
		// The leaf must exist in its own range (basic, extended, ...) before it is read.
		u32 max_level = cpuid_eax(cb->level & 0xffff0000);
		if (max_level < cb->level || max_level > (cb->level | 0xffff))
			continue;
		unsigned int regs[4];
		cpuid_count(cb->level, cb->sub_leaf, &regs[CR_EAX], &regs[CR_EBX], &regs[CR_ECX],
			    &regs[CR_EDX]);
		if (regs[cb->reg] & (1u << cb->bit))
			set_cpu_cap(c, cb->feature);
	}
}

void get_cpu_cap(struct cpuinfo_x86 *c)
{
	unsigned int a, b, cx, d;

	if (c->cpuid_level >= 0x00000001) {
		cpuid(0x00000001, &a, &b, &cx, &d);
		c->x86_capability[0] = d;
		c->x86_capability[4] = cx;
	}
	if (c->cpuid_level >= 0x00000007) {
		cpuid_count(0x00000007, 0, &a, &b, &cx, &d);
		c->x86_capability[9] = b;
	}
	if (c->cpuid_level >= 0x0000000d) {
		cpuid_count(0x0000000d, 1, &a, &b, &cx, &d);
		c->x86_capability[10] = a;
	}
	if (c->cpuid_level >= 0x0000000f) {
		cpuid_count(0x0000000f, 0, &a, &b, &cx, &d);
		c->x86_capability[11] = d;
		if (cpu_has(c, X86_FEATURE_CQM_LLC)) {
			c->x86_cache_max_rmid = (int)b;
			cpuid_count(0x0000000f, 1, &a, &b, &cx, &d);
			c->x86_capability[12] = d;
			if (cpu_has(c, X86_FEATURE_CQM_OCCUP_LLC)) {
				c->x86_cache_max_rmid = (int)cx;
				c->x86_cache_occ_scale = (int)b;
			}
		} else {
			c->x86_cache_max_rmid = -1;
			c->x86_cache_occ_scale = -1;
		}
	}

	u32 xlvl = cpuid_eax(0x80000000);
	c->extended_cpuid_level = xlvl;
	if ((xlvl & 0xffff0000) == 0x80000000 && xlvl >= 0x80000001) {
		cpuid(0x80000001, &a, &b, &cx, &d);
		c->x86_capability[1] = d;
		c->x86_capability[6] = cx;
	}
	if (c->extended_cpuid_level >= 0x80000008) {
		u32 eax = cpuid_eax(0x80000008);
		c->x86_virt_bits = (eax >> 8) & 0xff;
		c->x86_phys_bits = eax & 0xff;
	} else {
		// PAE reaches 36 physical bits even where the processor does not say so.
		c->x86_phys_bits = 36;
	}
	if (c->extended_cpuid_level >= 0x80000007)
		c->x86_power = (int)cpuid_edx(0x80000007);

	init_scattered_cpuid_features(c);
}

static const struct cpuid_dependent_feature cpuid_dependent_features[] = {
	{ X86_FEATURE_MONITOR, 0x00000005 },
	{ X86_FEATURE_DCA, 0x00000009 },
	{ X86_FEATURE_XSAVE, 0x0000000d },
	{ 0, 0 },
};

void filter_cpuid_features(struct cpuinfo_x86 *c, bool warn)
{
	for (const struct cpuid_dependent_feature *df = cpuid_dependent_features; df->feature; df++) {
		if (!cpu_has(c, df->feature))
			continue;
		// Extended leaves are judged by the extended level, the others by the basic one.
		if (!((s32)df->level < 0 ? df->level > c->extended_cpuid_level
					 : (s32)df->level > c->cpuid_level))
			continue;
		clear_cpu_cap(c, df->feature);
		if (warn)
			pr_warn("CPU: CPU feature %s disabled, no CPUID level 0x%x\n",
				x86_cap_flags[df->feature], df->level);
	}
}

static void get_model_name(struct cpuinfo_x86 *c)
{
	unsigned int *v = (unsigned int *)c->x86_model_id;

	if (c->extended_cpuid_level < 0x80000004)
		return;
	cpuid(0x80000002, &v[0], &v[1], &v[2], &v[3]);
	cpuid(0x80000003, &v[4], &v[5], &v[6], &v[7]);
	cpuid(0x80000004, &v[8], &v[9], &v[10], &v[11]);
	c->x86_model_id[48] = 0;

	// Intel pads the brand string at the front; move it left and clear the freed tail.
	char *p = c->x86_model_id, *q = p;
	while (*q == ' ')
		q++;
	if (q != p) {
		while (*q)
			*p++ = *q++;
		while (p <= c->x86_model_id + 48)
			*p++ = 0;
	}
}

static const char *table_lookup_model(struct cpuinfo_x86 *c)
{
	if (c->x86_model >= 16 || !this_cpu)
		return NULL;
	for (const struct legacy_cpu_model_info *info = this_cpu->legacy_models; info->family;
	     info++) {
		if (info->family == c->x86)
			return info->model_names[c->x86_model];
	}
	return NULL;
}

static void generic_identify(struct cpuinfo_x86 *c)
{
	c->extended_cpuid_level = 0;
	if (!have_cpuid_p())
		identify_cpu_without_cpuid(c);
	// A Cyrix hook may just have switched CPUID on.
	if (!have_cpuid_p())
		return;

	cpu_detect(c);
	get_cpu_vendor(c);
	get_cpu_cap(c);

	if (c->cpuid_level >= 0x00000001) {
		c->initial_apicid = (cpuid_ebx(1) >> 24) & 0xff;
		c->apicid = (u16)phys_pkg_id(c->initial_apicid, 0);
		c->phys_proc_id = c->initial_apicid;
	}
	get_model_name(c);
	// The kernel's own NOP choice decides whether long NOPs are used, not the CPU's claim.
	clear_cpu_cap(c, X86_FEATURE_NOPL);
}

void x86_init_rdrand(struct cpuinfo_x86 *c)
{
	if (!cpu_has(c, X86_FEATURE_RDRAND))
		return;
	for (int i = 0; i < 16384; i++) {
		bool ok = false;
		for (int retry = 0; retry < 10 && !ok; retry++) {
			unsigned long v;
			asm volatile(".byte 0x0f, 0xc7, 0xf0\n\t" /* rdrand %eax */
				     "setc %1"
				     : "=a"(v), "=qm"(ok));
			(void)v;
		}
		if (!ok) {
			clear_cpu_cap(c, X86_FEATURE_RDRAND);
			return;
		}
	}
}

static void squash_the_stupid_serial_number(struct cpuinfo_x86 *c)
{
	u32 lo, hi;

	if (!cpu_has(c, X86_FEATURE_PN) || !disable_x86_serial_nr)
		return;
	rdmsr(MSR_IA32_BBL_CR_CTL, lo, hi);
	lo |= 0x200000;
	wrmsr(MSR_IA32_BBL_CR_CTL, lo, hi);
	pr_notice("CPU serial number disabled.\n");
	clear_cpu_cap(c, X86_FEATURE_PN);
	c->cpuid_level = (int)cpuid_eax(0);
}

static void apply_forced_caps(struct cpuinfo_x86 *c)
{
	for (int i = 0; i < NCAPINTS; i++) {
		c->x86_capability[i] &= ~cpu_caps_cleared[i];
		c->x86_capability[i] |= cpu_caps_set[i];
	}
}

static void identify_cpu(struct cpuinfo_x86 *c)
{
	c->x86_cache_size = -1;
	c->loops_per_jiffy = loops_per_jiffy;
	c->x86_vendor = X86_VENDOR_UNKNOWN;
	c->x86_model = c->x86_mask = 0;
	c->x86_vendor_id[0] = 0;
	c->x86_model_id[0] = 0;
	c->x86_max_cores = 1;
	c->x86_coreid_bits = 0;
	c->cpuid_level = -1;
	c->x86_clflush_size = 32;
	c->x86_phys_bits = 32;
	c->x86_virt_bits = 32;
	c->x86_cache_alignment = c->x86_clflush_size;
	memset(c->x86_capability, 0, sizeof(c->x86_capability));

	generic_identify(c);

	if (this_cpu && this_cpu->c_identify)
		this_cpu->c_identify(c);
	apply_forced_caps(c);
	if (this_cpu && this_cpu->c_init)
		this_cpu->c_init(c);

	squash_the_stupid_serial_number(c);

	if (cpu_has(c, X86_FEATURE_SMEP))
		cr4_set_bits(X86_CR4_SMEP);
	// With SMAP about to be on, a stray AC flag would silently open user memory to the kernel.
	BUG_ON(arch_local_save_flags() & X86_EFLAGS_AC);
	if (cpu_has(c, X86_FEATURE_SMAP))
		cr4_set_bits(X86_CR4_SMAP);

	filter_cpuid_features(c, true);

	if (!c->x86_model_id[0]) {
		const char *p = table_lookup_model(c);
		if (p)
			strcpy(c->x86_model_id, p);
		else
			sprintf(c->x86_model_id, "%02x/%02x", c->x86, c->x86_model);
	}

	x86_init_rdrand(c);
	mcheck_cpu_init(c);
	select_idle_routine(c);

	if (c != &boot_cpu_data && c->x86_cache_max_rmid < boot_cpu_data.x86_cache_max_rmid)
		boot_cpu_data.x86_cache_max_rmid = c->x86_cache_max_rmid;

	apply_forced_caps(c);

	if (c != &boot_cpu_data) {
		for (int i = 0; i < NCAPINTS; i++)
			__atomic_fetch_and(&boot_cpu_data.x86_capability[i], c->x86_capability[i],
					   __ATOMIC_SEQ_CST);
		c->x86_capability[NCAPINTS] |= boot_cpu_data.x86_capability[NCAPINTS];
	}
}

void __init early_cpu_init(void)
{
	struct cpuinfo_x86 *c = &boot_cpu_data;
	int count = 0;

	for (const struct cpu_dev *const *cdev = __x86_cpu_dev_start;
	     cdev < __x86_cpu_dev_end && count < X86_VENDOR_NUM; cdev++)
		cpu_devs[count++] = *cdev;

	c->x86_clflush_size = 32;
	c->x86_phys_bits = 32;
	c->x86_virt_bits = 32;
	c->x86_cache_alignment = c->x86_clflush_size;
	memset(c->x86_capability, 0, sizeof(c->x86_capability));
	c->extended_cpuid_level = 0;

	if (!have_cpuid_p())
		identify_cpu_without_cpuid(c);
	if (have_cpuid_p()) {
		cpu_detect(c);
		get_cpu_vendor(c);
		get_cpu_cap(c);
		fpu_detect(c);
		if (this_cpu->c_early_init)
			this_cpu->c_early_init(c);
		c->cpu_index = 0;
		filter_cpuid_features(c, false);
		if (this_cpu->c_bsp_init)
			this_cpu->c_bsp_init(c);
	}
	setup_force_cpu_cap(X86_FEATURE_ALWAYS);
}

void enable_sep_cpu(void)
{
	struct tss_struct *tss = this_cpu_ptr(&cpu_tss);

	if (!boot_cpu_has(X86_FEATURE_SEP))
		return;
	tss->x86_tss.ss1 = __KERNEL_CS;
	wrmsr(MSR_IA32_SYSENTER_CS, tss->x86_tss.ss1, 0);
	wrmsr(MSR_IA32_SYSENTER_ESP, (unsigned long)&tss->SYSENTER_stack[SYSENTER_STACK_WORDS], 0);
	wrmsr(MSR_IA32_SYSENTER_EIP, (unsigned long)ia32_sysenter_target, 0);
}

void identify_boot_cpu(void)
{
	identify_cpu(&boot_cpu_data);
	enable_sep_cpu();
	if (this_cpu && this_cpu->c_detect_tlb)
		this_cpu->c_detect_tlb(&boot_cpu_data);
	pr_info("Last level iTLB entries: 4KB %d, 2MB %d, 4MB %d\n", tlb_lli_4k, tlb_lli_2m,
		tlb_lli_4m);
	pr_info("Last level dTLB entries: 4KB %d, 2MB %d, 4MB %d, 1GB %d\n", tlb_lld_4k, tlb_lld_2m,
		tlb_lld_4m, tlb_lld_1g);
}

void identify_secondary_cpu(struct cpuinfo_x86 *c)
{
	BUG_ON(c == &boot_cpu_data);
	identify_cpu(c);
	enable_sep_cpu();
	mtrr_ap_init();
}

void cpu_detect_cache_sizes(struct cpuinfo_x86 *c)
{
	unsigned int n = c->extended_cpuid_level, dummy, ebx, ecx, edx, l2size;

	if (n >= 0x80000005) {
		cpuid(0x80000005, &dummy, &ebx, &ecx, &edx);
		c->x86_cache_size = (int)((ecx >> 24) + (edx >> 24));
	}
	if (n < 0x80000006)
		return;
	cpuid(0x80000006, &dummy, &ebx, &ecx, &edx);
	l2size = ecx >> 16;
	if (this_cpu && this_cpu->legacy_cache_size)
		l2size = this_cpu->legacy_cache_size(c, l2size);
	if (cachesize_override != -1)
		l2size = (unsigned int)cachesize_override;
	if (l2size)
		c->x86_cache_size = (int)l2size;
}

void detect_ht(struct cpuinfo_x86 *c)
{
	static bool printed;
	unsigned int eax, ebx, ecx, edx;

	if (!cpu_has(c, X86_FEATURE_HT))
		return;
	if (cpu_has(c, X86_FEATURE_CMP_LEGACY))
		goto out;
	if (cpu_has(c, X86_FEATURE_XTOPOLOGY))
		return;

	cpuid(1, &eax, &ebx, &ecx, &edx);
	smp_num_siblings = (ebx & 0xff0000) >> 16;
	if (smp_num_siblings == 1) {
		pr_info("CPU0: Hyper-Threading is disabled\n");
		goto out;
	}
	if (smp_num_siblings <= 1)
		goto out;
	{
		int index_msb = get_count_order(smp_num_siblings);
		c->phys_proc_id = (u16)phys_pkg_id(c->initial_apicid, index_msb);
		smp_num_siblings = smp_num_siblings / c->x86_max_cores;
		index_msb = get_count_order(smp_num_siblings);
		int core_bits = get_count_order(c->x86_max_cores);
		c->cpu_core_id = (u16)(phys_pkg_id(c->initial_apicid, index_msb) &
				       ((1 << core_bits) - 1));
	}
out:
	if (!printed && (c->x86_max_cores * smp_num_siblings) > 1) {
		pr_info("CPU: Physical Processor ID: %d\n", c->phys_proc_id);
		pr_info("CPU: Processor Core ID: %d\n", c->cpu_core_id);
		printed = true;
	}
}

#define LEAFB_SUBTYPE(ecx) (((ecx) >> 8) & 0xff)
#define SMT_TYPE 1
#define CORE_TYPE 2
#define BITS_SHIFT_NEXT_LEVEL(eax) ((eax) & 0x1f)
#define LEVEL_MAX_SIBLINGS(ebx) ((ebx) & 0xffff)

void detect_extended_topology(struct cpuinfo_x86 *c)
{
	static bool printed;
	unsigned int eax, ebx, ecx, edx, sub_index;
	unsigned int ht_mask_width, core_plus_mask_width, core_select_mask, core_level_siblings;

	if (c->cpuid_level < 0xb)
		return;
	cpuid_count(0xb, SMT_TYPE - 1, &eax, &ebx, &ecx, &edx);
	if (ebx == 0 || LEAFB_SUBTYPE(ecx) != SMT_TYPE)
		return;

	set_cpu_cap(c, X86_FEATURE_XTOPOLOGY);
	c->initial_apicid = (u16)edx;
	core_level_siblings = smp_num_siblings = (int)LEVEL_MAX_SIBLINGS(ebx);
	core_plus_mask_width = ht_mask_width = BITS_SHIFT_NEXT_LEVEL(eax);

	sub_index = 1;
	do {
		cpuid_count(0xb, sub_index, &eax, &ebx, &ecx, &edx);
		if (LEAFB_SUBTYPE(ecx) == CORE_TYPE) {
			core_level_siblings = LEVEL_MAX_SIBLINGS(ebx);
			core_plus_mask_width = BITS_SHIFT_NEXT_LEVEL(eax);
			break;
		}
		sub_index++;
	} while (LEAFB_SUBTYPE(ecx) != 0);

	// The core number is the APIC-id field between the SMT bits and the package bits. Shifting
	// the id down by the SMT width and then the masked value down once more, as a literal
	// reading of the formula would, numbers every core of a two-core package 0.
	core_select_mask = ~(~0u << core_plus_mask_width) >> ht_mask_width;
	c->cpu_core_id = (u16)(phys_pkg_id(c->initial_apicid, (int)ht_mask_width) & core_select_mask);
	c->phys_proc_id = (u16)phys_pkg_id(c->initial_apicid, (int)core_plus_mask_width);
	c->apicid = (u16)phys_pkg_id(c->initial_apicid, 0);
	c->x86_max_cores = (u16)(core_level_siblings / smp_num_siblings);

	if (!printed) {
		pr_info("CPU: Physical Processor ID: %d\n", c->phys_proc_id);
		if (c->x86_max_cores > 1)
			pr_info("CPU: Processor Core ID: %d\n", c->cpu_core_id);
		printed = true;
	}
}

static bool msr_range_readable(unsigned int index, u64 *val)
{
	return rdmsrl_safe(index, val) == 0;
}

static void print_cpu_msr(void)
{
	static const unsigned int ranges[][2] = {
		{ 0x00000000, 0x00000418 },
		{ 0xc0000000, 0xc000040b },
		{ 0xc0010000, 0xc0010142 },
		{ 0xc0011000, 0xc001103b },
	};
	for (const auto &r : ranges) {
		for (unsigned int index = r[0]; index < r[1]; index++) {
			u64 val;
			if (msr_range_readable(index, &val))
				pr_info(" MSR%08x: %016llx\n", index, val);
		}
	}
}

void print_cpu_info(struct cpuinfo_x86 *c)
{
	const char *vendor = NULL;

	if (c->x86_vendor < X86_VENDOR_NUM) {
		for (int i = 0; i < X86_VENDOR_NUM && cpu_devs[i]; i++)
			if (cpu_devs[i]->c_x86_vendor == c->x86_vendor)
				vendor = cpu_devs[i]->c_vendor;
	} else if (c->cpuid_level >= 0) {
		vendor = c->x86_vendor_id;
	}

	if (vendor && !strstr(c->x86_model_id, vendor))
		pr_cont("%s ", vendor);

	// The brand string may carry blanks at both ends.
	const char *m = c->x86_model_id;
	while (*m == ' ')
		m++;
	size_t len = strlen(m);
	while (len && m[len - 1] == ' ')
		len--;
	if (len) {
		char name[64];
		memcpy(name, m, len);
		name[len] = 0;
		pr_cont("%s", name);
	} else {
		pr_cont("%d86", c->x86);
	}

	pr_cont(" (fam: %02x, model: %02x", c->x86, c->x86_model);
	if (c->x86_mask || c->cpuid_level >= 0)
		pr_cont(", stepping: %02x)\n", c->x86_mask);
	else
		pr_cont(")\n");

	if (c->cpu_index < show_msr)
		print_cpu_msr();
}

const struct x86_cpu_id *x86_match_cpu(const struct x86_cpu_id *match)
{
	const struct cpuinfo_x86 *c = &boot_cpu_data;

	for (const struct x86_cpu_id *m = match; m->vendor | m->family | m->model | m->feature; m++) {
		if (m->vendor != X86_VENDOR_ANY && c->x86_vendor != m->vendor)
			continue;
		if (m->family != X86_FAMILY_ANY && c->x86 != m->family)
			continue;
		if (m->model != X86_MODEL_ANY && c->x86_model != m->model)
			continue;
		if (m->feature != X86_FEATURE_ANY && !cpu_has(c, m->feature))
			continue;
		return m;
	}
	return NULL;
}

bool __static_cpu_has_safe(u16 bit)
{
	return boot_cpu_has(bit);
}

void setup_clear_cpu_cap(unsigned int bit)
{
	clear_cpu_cap(&boot_cpu_data, bit);
	__atomic_fetch_or(&cpu_caps_cleared[bit / 32], 1u << (bit % 32), __ATOMIC_SEQ_CST);
}

void setup_force_cpu_cap(unsigned int bit)
{
	set_cpu_cap(&boot_cpu_data, bit);
	__atomic_fetch_or(&cpu_caps_set[bit / 32], 1u << (bit % 32), __ATOMIC_SEQ_CST);
}

void load_percpu_segment(int cpu)
{
	(void)cpu;
	asm volatile("movl %0, %%fs" : : "r"(__KERNEL_PERCPU));
	asm volatile("movl %0, %%gs" : : "r"(__KERNEL_STACK_CANARY));
}

void switch_to_new_gdt(int cpu)
{
	struct desc_ptr gdt_descr;

	gdt_descr.address = (unsigned long)get_cpu_gdt_table(cpu);
	gdt_descr.size = GDT_SIZE - 1;
	load_gdt(&gdt_descr);
	load_percpu_segment(cpu);
}

static void set_tss_desc(int cpu, unsigned int entry, const void *addr)
{
	set_tssldt_descriptor(&get_cpu_gdt_table(cpu)[entry], (unsigned long)addr, DESC_TSS,
			      TSS_LIMIT);
}

static void clear_all_debug_regs(void)
{
	unsigned long zero = 0;
	asm volatile("mov %0, %%db0\n\t"
		     "mov %0, %%db1\n\t"
		     "mov %0, %%db2\n\t"
		     "mov %0, %%db3\n\t"
		     "mov %0, %%db6\n\t"
		     "mov %0, %%db7"
		     : : "r"(zero));
}

void cpu_init(void)
{
	int cpu = (int)raw_smp_processor_id();
	struct tss_struct *t = this_cpu_ptr(&cpu_tss);

	if (__atomic_fetch_or(&cpu_initialized_mask[0], 1ul << cpu, __ATOMIC_SEQ_CST) & (1ul << cpu))
		pr_warn("CPU#%d already initialized!\n", cpu);
	while (!(READ_ONCE(cpu_callout_mask[0]) & (1ul << cpu)))
		cpu_relax();

	pr_info("Initializing CPU#%d\n", cpu);
	show_ucode_info_early();

	if (boot_cpu_has(X86_FEATURE_VME) || boot_cpu_has(X86_FEATURE_TSC) ||
	    boot_cpu_has(X86_FEATURE_DE))
		cr4_clear_bits(X86_CR4_VME | X86_CR4_PVI | X86_CR4_TSD | X86_CR4_DE);

	load_current_idt();
	switch_to_new_gdt(cpu);

	// The initial task runs on the boot stack; its ring-0 stack top keeps the reserved words.
	t->x86_tss.sp0 = this_cpu_kernel_stack() - TOP_OF_KERNEL_STACK_PADDING;
	t->x86_tss.ss0 = __KERNEL_DS;
	set_tss_desc(cpu, GDT_ENTRY_TSS, t);
	load_TR_desc();
	load_LDT_null();

	t->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET;
	set_tss_desc(cpu, GDT_ENTRY_DOUBLEFAULT_TSS, &doublefault_tss);

	clear_all_debug_regs();
	fpu_init();
}

// Boot options that remove or keep features. Removing means clearing the bit now and for every
// CPU identified later.
static int __init setup_disablecpuid(char *arg)
{
	unsigned int bit;
	if (!*arg || kstrtouint(arg, 0, &bit) || bit >= NCAPINTS * 32)
		return 0;
	setup_clear_cpu_cap(bit);
	return 1;
}
__setup("clearcpuid=", setup_disablecpuid);

static int __init setup_noclflush(char *)
{
	setup_clear_cpu_cap(X86_FEATURE_CLFLUSH);
	setup_clear_cpu_cap(X86_FEATURE_CLFLUSHOPT);
	return 1;
}
__setup("noclflush", setup_noclflush);

static int __init setup_show_msr(char *arg)
{
	int num = (int)simple_strtol(arg, NULL, 0);
	if (num > 0)
		show_msr = num;
	return 1;
}
__setup("show_msr=", setup_show_msr);

static int __init setup_disable_smap(char *)
{
	setup_clear_cpu_cap(X86_FEATURE_SMAP);
	return 1;
}
__setup("nosmap", setup_disable_smap);

static int __init setup_disable_smep(char *)
{
	setup_clear_cpu_cap(X86_FEATURE_SMEP);
	return 1;
}
__setup("nosmep", setup_disable_smep);

static int __init x86_serial_nr_setup(char *)
{
	disable_x86_serial_nr = 0;
	return 1;
}
__setup("serialnumber", x86_serial_nr_setup);

static int __init x86_sep_setup(char *)
{
	setup_clear_cpu_cap(X86_FEATURE_SEP);
	return 1;
}
__setup("nosep", x86_sep_setup);

static int __init x86_fxsr_setup(char *)
{
	setup_clear_cpu_cap(X86_FEATURE_FXSR);
	setup_clear_cpu_cap(X86_FEATURE_XMM);
	return 1;
}
__setup("nofxsr", x86_fxsr_setup);

static int __init cachesize_setup(char *str)
{
	cachesize_override = (int)simple_strtol(str, NULL, 0);
	return 1;
}
__setup("cachesize=", cachesize_setup);

static int __init x86_xsaves_setup(char *)
{
	setup_clear_cpu_cap(X86_FEATURE_XSAVES);
	return 1;
}
__setup("noxsaves", x86_xsaves_setup);

static int __init x86_xsaveopt_setup(char *)
{
	setup_clear_cpu_cap(X86_FEATURE_XSAVEOPT);
	return 1;
}
__setup("noxsaveopt", x86_xsaveopt_setup);

static int __init x86_xsave_setup(char *s)
{
	if (*s)
		return 0;
	setup_clear_cpu_cap(X86_FEATURE_XSAVE);
	setup_clear_cpu_cap(X86_FEATURE_XSAVEOPT);
	setup_clear_cpu_cap(X86_FEATURE_XSAVES);
	setup_clear_cpu_cap(X86_FEATURE_AVX);
	setup_clear_cpu_cap(X86_FEATURE_AVX2);
	return 1;
}
__setup("noxsave", x86_xsave_setup);

static int __init x86_rdrand_setup(char *)
{
	setup_clear_cpu_cap(X86_FEATURE_RDRAND);
	setup_clear_cpu_cap(X86_FEATURE_RDSEED);
	return 1;
}
__setup("nordrand", x86_rdrand_setup);
