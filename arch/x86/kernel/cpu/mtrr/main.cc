// The processor-independent MTRR layer: it picks the driver for the processor's kind of range
// registers, counts the users of each variable register so that several can share one range,
// adds and removes ranges under the overlap and type rules, and changes the registers of every
// CPU at once in a stop-machine rendezvous (interrupts off everywhere), so that no CPU ever runs
// with a different view of memory types than the others. CPUs that come up later replay the boot
// CPU's saved state.
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/cpu.h>
#include <norvo/cpumask.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/irqflags.h>
#include <norvo/mutex.h>
#include <norvo/panic.h>
#include <norvo/printk.h>
#include <norvo/smp.h>
#include <norvo/stop_machine.h>
#include <norvo/syscore_ops.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/mtrr.h>
#include <asm/pat.h>
#include <asm/processor.h>
#include "../cpu.h"
#include "mtrr.h"

#define MTRR_TO_PHYS_WC_OFFSET 1000

unsigned int num_var_ranges;
unsigned int mtrr_usage_table[MTRR_MAX_VAR_RANGES];
static DEFINE_MUTEX(mtrr_mutex);

u64 size_or_mask, size_and_mask;
// The physical address width the range registers take.
unsigned int mtrr_phys_bits = 32;
static bool mtrr_aps_delayed_init;

static const struct mtrr_ops *mtrr_ops[X86_VENDOR_NUM];
const struct mtrr_ops *mtrr_if;
int changed_by_mtrr_cleanup;

static const char *const mtrr_strings[MTRR_NUM_TYPES] = {
	"uncachable",		// 0
	"write-combining",	// 1
	"?",			// 2
	"?",			// 3
	"write-through",	// 4
	"write-protect",	// 5
	"write-back",		// 6
};

const char *mtrr_attrib_to_str(int x)
{
	return (x <= 6) ? mtrr_strings[x] : "?";
}

void set_mtrr_ops(const struct mtrr_ops *ops)
{
	if (ops->vendor && ops->vendor < X86_VENDOR_NUM)
		mtrr_ops[ops->vendor] = ops;
}

// STAND-IN: two host bridges (ServerWorks LE before revision 6, Intel 450NX) corrupt data with
// write-combining; they are recognised through the PCI device list, which is not built yet, so
// the driver alone decides.
static int have_wrcomb(void)
{
	return mtrr_if->have_wrcomb ? mtrr_if->have_wrcomb() : 0;
}

static void init_table(void)
{
	// Ranges the firmware set count one user each: nothing may remove them by accident.
	for (unsigned i = 0; i < num_var_ranges; i++)
		mtrr_usage_table[i] = 1;
}

struct set_mtrr_data {
	unsigned long smp_base;
	unsigned long smp_size;
	unsigned int smp_reg;
	mtrr_type smp_type;
};

static int mtrr_rendezvous_handler(void *info)
{
	struct set_mtrr_data *data = (struct set_mtrr_data *)info;

	if (data->smp_reg != ~0U) {
		mtrr_if->set(data->smp_reg, data->smp_base, data->smp_size, data->smp_type);
	} else if (mtrr_aps_delayed_init || !cpu_online(smp_processor_id())) {
		mtrr_if->set_all();
	}
	return 0;
}

static inline int types_compatible(mtrr_type type1, mtrr_type type2)
{
	return type1 == MTRR_TYPE_UNCACHABLE || type2 == MTRR_TYPE_UNCACHABLE ||
	       (type1 == MTRR_TYPE_WRTHROUGH && type2 == MTRR_TYPE_WRBACK) ||
	       (type1 == MTRR_TYPE_WRBACK && type2 == MTRR_TYPE_WRTHROUGH);
}

static void set_mtrr(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type)
{
	struct set_mtrr_data data = { .smp_base = base, .smp_size = size, .smp_reg = reg,
				      .smp_type = type };

	stop_machine(mtrr_rendezvous_handler, &data, cpu_online_mask);
}

int mtrr_add_page(unsigned long base, unsigned long size, unsigned int type, bool increment)
{
	unsigned long lbase, lsize;
	int i, replace, error;
	mtrr_type ltype;

	if (!mtrr_if)
		return -ENXIO;

	error = mtrr_if->validate_add_page(base, size, type);
	if (error)
		return error;

	if (type >= MTRR_NUM_TYPES) {
		printk(KERN_WARNING "mtrr: type: %u invalid\n", type);
		return -EINVAL;
	}
	if (type == MTRR_TYPE_WRCOMB && !have_wrcomb()) {
		printk(KERN_WARNING "mtrr: your processor doesn't support write-combining\n");
		return -ENOSYS;
	}
	if (!size) {
		printk(KERN_WARNING "mtrr: zero sized request\n");
		return -EINVAL;
	}
	// Page numbers are 32 bits: a width of 44 bits or more holds every one.
	if (mtrr_phys_bits - PAGE_SHIFT < 32 &&
	    ((base | (base + size - 1)) >> (mtrr_phys_bits - PAGE_SHIFT))) {
		printk(KERN_WARNING "mtrr: base or size exceeds the MTRR width\n");
		return -EINVAL;
	}

	error = -EINVAL;
	replace = -1;

	get_online_cpus();
	mutex_lock(&mtrr_mutex);
	for (i = 0; i < (int)num_var_ranges; ++i) {
		mtrr_if->get((unsigned)i, &lbase, &lsize, &ltype);
		if (!lsize || base > lbase + lsize - 1 || base + size - 1 < lbase)
			continue;
		// The new range reaches beyond the old one: allowed only when it encloses it.
		if (base < lbase || base + size - 1 > lbase + lsize - 1) {
			if (base <= lbase && base + size - 1 >= lbase + lsize - 1) {
				if (type == ltype) {
					replace = replace == -1 ? i : -2;
					continue;
				} else if (types_compatible((mtrr_type)type, ltype)) {
					continue;
				}
			}
			printk(KERN_WARNING "mtrr: 0x%lx000,0x%lx000 overlaps existing 0x%lx000,0x%lx000\n",
			       base, size, lbase, lsize);
			goto out;
		}
		// Within the old range: the same type shares it, a compatible one gets its own.
		if (ltype != type) {
			if (types_compatible((mtrr_type)type, ltype))
				continue;
			printk(KERN_WARNING "mtrr: type mismatch for %lx000,%lx000 old: %s new: %s\n",
			       base, size, mtrr_attrib_to_str(ltype), mtrr_attrib_to_str((int)type));
			goto out;
		}
		if (increment)
			++mtrr_usage_table[i];
		error = i;
		goto out;
	}

	i = mtrr_if->get_free_region(base, size, replace);
	if (i >= 0) {
		set_mtrr((unsigned)i, base, size, (mtrr_type)type);
		if (replace < 0) {
			mtrr_usage_table[i] = 1;
		} else {
			mtrr_usage_table[i] = mtrr_usage_table[replace];
			if (increment)
				mtrr_usage_table[i]++;
			if (i != replace) {
				set_mtrr((unsigned)replace, 0, 0, 0);
				mtrr_usage_table[replace] = 0;
			}
		}
	} else {
		printk(KERN_INFO "mtrr: no more MTRRs available\n");
	}
	error = i;
out:
	mutex_unlock(&mtrr_mutex);
	put_online_cpus();
	return error;
}

static int mtrr_check(unsigned long base, unsigned long size)
{
	if ((base & (PAGE_SIZE - 1)) || (size & (PAGE_SIZE - 1))) {
		printk(KERN_WARNING "mtrr: size and base must be multiples of 4 kiB\n");
		pr_debug("mtrr: size: 0x%lx  base: 0x%lx\n", size, base);
		dump_stack();
		return -1;
	}
	return 0;
}

int mtrr_add(unsigned long base, unsigned long size, unsigned int type, bool increment)
{
	if (mtrr_check(base, size))
		return -EINVAL;
	return mtrr_add_page(base >> PAGE_SHIFT, size >> PAGE_SHIFT, type, increment);
}

int mtrr_del_page(int reg, unsigned long base, unsigned long size)
{
	int i, max;
	mtrr_type ltype;
	unsigned long lbase, lsize;
	int error = -EINVAL;

	if (!mtrr_if)
		return -ENXIO;

	max = (int)num_var_ranges;
	get_online_cpus();
	mutex_lock(&mtrr_mutex);
	if (reg < 0) {
		for (i = 0; i < max; ++i) {
			mtrr_if->get((unsigned)i, &lbase, &lsize, &ltype);
			if (lbase == base && lsize == size) {
				reg = i;
				break;
			}
		}
		if (reg < 0) {
			pr_debug("mtrr: no MTRR for %lx000,%lx000 found\n", base, size);
			goto out;
		}
	}
	if (reg >= max) {
		printk(KERN_WARNING "mtrr: register: %d too big\n", reg);
		goto out;
	}
	mtrr_if->get((unsigned)reg, &lbase, &lsize, &ltype);
	if (lsize < 1) {
		printk(KERN_WARNING "mtrr: MTRR %d not used\n", reg);
		goto out;
	}
	if (mtrr_usage_table[reg] < 1) {
		printk(KERN_WARNING "mtrr: reg: %d has count=0\n", reg);
		goto out;
	}
	if (--mtrr_usage_table[reg] < 1)
		set_mtrr((unsigned)reg, 0, 0, 0);
	error = reg;
out:
	mutex_unlock(&mtrr_mutex);
	put_online_cpus();
	return error;
}

int mtrr_del(int reg, unsigned long base, unsigned long size)
{
	if (mtrr_check(base, size))
		return -EINVAL;
	return mtrr_del_page(reg, base >> PAGE_SHIFT, size >> PAGE_SHIFT);
}

// ---- write-combining for drivers ----------------------------------------------------------------

int arch_phys_wc_add(unsigned long base, unsigned long size)
{
	int ret;

	if (pat_enabled)
		return 0;	// PAT gives write-combining through the page tables
	ret = mtrr_add(base, size, MTRR_TYPE_WRCOMB, true);
	if (ret < 0) {
		printk(KERN_WARNING "Failed to add WC MTRR for [%p-%p]; performance may suffer.",
		       (void *)base, (void *)(base + size - 1));
		return ret;
	}
	return ret + MTRR_TO_PHYS_WC_OFFSET;
}

void arch_phys_wc_del(int handle)
{
	if (handle >= 1) {
		WARN_ON(handle < MTRR_TO_PHYS_WC_OFFSET);
		mtrr_del(handle - MTRR_TO_PHYS_WC_OFFSET, 0, 0);
	}
}

int phys_wc_to_mtrr_index(int handle)
{
	if (handle < MTRR_TO_PHYS_WC_OFFSET)
		return -1;
	return handle - MTRR_TO_PHYS_WC_OFFSET;
}

// ---- suspend and resume of the older register designs -------------------------------------------

struct mtrr_value {
	mtrr_type ltype;
	unsigned long lbase;
	unsigned long lsize;
};

// The older designs have at most eight registers.
static struct mtrr_value mtrr_value[8];

static int mtrr_save(void)
{
	for (unsigned i = 0; i < num_var_ranges && i < ARRAY_SIZE(mtrr_value); i++)
		mtrr_if->get(i, &mtrr_value[i].lbase, &mtrr_value[i].lsize, &mtrr_value[i].ltype);
	return 0;
}

static void mtrr_restore(void)
{
	for (unsigned i = 0; i < num_var_ranges && i < ARRAY_SIZE(mtrr_value); i++)
		if (mtrr_value[i].lsize)
			set_mtrr(i, mtrr_value[i].lbase, mtrr_value[i].lsize, mtrr_value[i].ltype);
}

static struct syscore_ops mtrr_syscore_ops = {
	.node = {},
	.suspend = mtrr_save,
	.resume = mtrr_restore,
	.shutdown = NULL,
};

// ---- start-up -----------------------------------------------------------------------------------

static void __init init_ifs(void)
{
	amd_init_mtrr();
	cyrix_init_mtrr();
	centaur_init_mtrr();
}

static void __init mtrr_bp_init_driver(void);

void __init mtrr_bp_init(void)
{
	mtrr_bp_init_driver();
	// PAT is programmed only inside the architectural driver's update window. Without that
	// driver the register keeps its power-on meanings (index 1 is write-through), and a
	// "write-combining" mapping would silently be something else.
	if (pat_enabled && !boot_pat_state)
		pat_disable("MTRRs disabled, skipping PAT initialization too.");
}

static void __init mtrr_bp_init_driver(void)
{
	u32 phys_addr = 32;

	init_ifs();

	if (boot_cpu_has(X86_FEATURE_MTRR)) {
		mtrr_if = &generic_mtrr_ops;
		size_or_mask = ~((1ULL << (36 - PAGE_SHIFT)) - 1);
		size_and_mask = 0x00f00000;
		phys_addr = 36;

		// The physical width, where CPUID says; some early Pentium 4s report 40 bits but
		// have 36.
		if (cpuid_eax(0x80000000) >= 0x80000008) {
			phys_addr = cpuid_eax(0x80000008) & 0xff;
			if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_data.x86 == 0xF &&
			    boot_cpu_data.x86_model == 0x3 &&
			    (boot_cpu_data.x86_mask == 0x3 || boot_cpu_data.x86_mask == 0x4))
				phys_addr = 36;
			size_or_mask = ~((1ULL << (phys_addr - PAGE_SHIFT)) - 1);
			size_and_mask = ~size_or_mask & 0xfffff00000ULL;
		} else if (boot_cpu_data.x86_vendor == X86_VENDOR_CENTAUR && boot_cpu_data.x86 == 6) {
			// Centaur's family 6 has 32 address bits and cannot be asked.
			size_or_mask = ~((1ULL << (32 - PAGE_SHIFT)) - 1);
			size_and_mask = 0;
			phys_addr = 32;
		}
	} else {
		switch (boot_cpu_data.x86_vendor) {
		case X86_VENDOR_AMD:
			if (boot_cpu_has(X86_FEATURE_K6_MTRR))
				mtrr_if = mtrr_ops[X86_VENDOR_AMD];
			break;
		case X86_VENDOR_CENTAUR:
			if (boot_cpu_has(X86_FEATURE_CENTAUR_MCR))
				mtrr_if = mtrr_ops[X86_VENDOR_CENTAUR];
			break;
		case X86_VENDOR_CYRIX:
			if (boot_cpu_has(X86_FEATURE_CYRIX_ARR))
				mtrr_if = mtrr_ops[X86_VENDOR_CYRIX];
			break;
		default:
			break;
		}
		if (mtrr_if) {
			size_or_mask = ~((1ULL << (32 - PAGE_SHIFT)) - 1);
			size_and_mask = 0;
		}
	}

	if (!mtrr_if)
		return;
	mtrr_phys_bits = phys_addr;

	if (mtrr_if == &generic_mtrr_ops) {
		u32 config;

		config = (u32)native_read_msr(MSR_MTRRcap);
		num_var_ranges = config & 0xff;
	} else if (mtrr_if == mtrr_ops[X86_VENDOR_AMD]) {
		num_var_ranges = 2;
	} else {
		num_var_ranges = 8;
	}
	if (num_var_ranges > MTRR_MAX_VAR_RANGES)
		num_var_ranges = MTRR_MAX_VAR_RANGES;
	init_table();

	if (mtrr_if->use_intel_if) {
		if (get_mtrr_state()) {
			changed_by_mtrr_cleanup = mtrr_cleanup(phys_addr);
			if (changed_by_mtrr_cleanup)
				mtrr_if->set_all();
		}
	}
}

// A CPU coming up replays the boot CPU's state on itself. It is not online yet and runs with
// interrupts off, so no other CPU sees it mid-change; the update window's lock keeps it from
// disabling caches over a sibling that is doing the same.
void mtrr_ap_init(void)
{
	struct set_mtrr_data data = { .smp_base = 0, .smp_size = 0, .smp_reg = ~0U, .smp_type = 0 };
	unsigned long flags;

	if (!mtrr_if || !mtrr_if->use_intel_if || mtrr_aps_delayed_init)
		return;
	local_irq_save(flags);
	mtrr_rendezvous_handler(&data);
	local_irq_restore(flags);
}

void mtrr_save_state(void)
{
	int first_cpu;

	get_online_cpus();
	first_cpu = (int)cpumask_first(cpu_online_mask);
	smp_call_function_single(first_cpu, mtrr_save_fixed_ranges, NULL, 1);
	put_online_cpus();
}

void set_mtrr_aps_delayed_init(void)
{
	if (!mtrr_if || !mtrr_if->use_intel_if)
		return;
	mtrr_aps_delayed_init = true;
}

void mtrr_aps_init(void)
{
	struct set_mtrr_data data = { .smp_base = 0, .smp_size = 0, .smp_reg = ~0U, .smp_type = 0 };

	if (!mtrr_if || !mtrr_if->use_intel_if)
		return;
	// Every CPU at once, each replaying the saved state on itself.
	stop_machine(mtrr_rendezvous_handler, &data, cpu_online_mask);
	mtrr_aps_delayed_init = false;
}

void mtrr_bp_restore(void)
{
	if (!mtrr_if || !mtrr_if->use_intel_if)
		return;
	mtrr_if->set_all();
}

static int __init mtrr_init_finalize(void)
{
	if (!mtrr_if)
		return 0;
	if (mtrr_if->use_intel_if) {
		if (!changed_by_mtrr_cleanup)
			mtrr_state_warn();
		return 0;
	}
	register_syscore_ops(&mtrr_syscore_ops);
	return 0;
}
subsys_initcall(mtrr_init_finalize);
