// The boot CPU's state across the snapshot and the restore of a hibernation image: what the
// firmware or the kernel that restores the image leaves behind differently, written back in an
// order in which each step is legal (control registers before the tables they point at, the
// descriptor tables before the segment loads, the TSS descriptor cleared of its busy bit before
// the task register is loaded).
//
// Runs on the boot CPU with the other CPUs offline and interrupts off; saved_context belongs to
// that one caller.
#include <norvo/kernel.h>
#include <norvo/sched.h>
#include <norvo/smp.h>
#include <norvo/suspend.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/notifier.h>
#include <norvo/cpumask.h>
#include <norvo/printk.h>
#include <asm/desc.h>
#include <asm/fpu/internal.h>
#include <asm/fpu/xstate.h>
#include <asm/cpufeature.h>
#include <asm/ldt.h>
#include <asm/mtrr.h>
#include <asm/processor.h>
#include <asm/suspend_32.h>
#include <asm/x86_init.h>

struct saved_context saved_context;
unsigned long saved_context_esp, saved_context_ebp, saved_context_ebx;
unsigned long saved_context_esi, saved_context_edi, saved_context_eflags;

#define savesegment(seg, value) asm("mov %%" #seg ", %0" : "=r"(value) : : "memory")
#define loadsegment(seg, value) asm volatile("mov %0, %%" #seg : : "r"(value) : "memory")

// CR4 read so that a processor without it answers 0 instead of faulting.
static unsigned long read_cr4_safe(void)
{
	unsigned long cr4;

	asm volatile("1: mov %%cr4, %0\n"
		     "2:\n"
		     _ASM_EXTABLE(1b, 2b)
		     : "=r"(cr4)
		     : "0"(0UL));
	return cr4;
}

static void write_cr2(unsigned long v)
{
	asm volatile("mov %0, %%cr2" : : "r"(v) : "memory");
}

static void __save_processor_state(struct saved_context *ctxt)
{
	struct desc_ptr idt;
	u64 misc_enable;
	u16 sel;

	mtrr_save_fixed_ranges(NULL);
	kernel_fpu_begin();

	// The record is packed: its members are filled through locals.
	store_idt(&idt);
	ctxt->idt = idt;
	ctxt->gdt_desc.size = GDT_SIZE - 1;
	ctxt->gdt_desc.address = (unsigned long)get_cpu_gdt_table(smp_processor_id());
	ctxt->tr = native_store_tr();
	savesegment(es, sel);
	ctxt->es = sel;
	savesegment(fs, sel);
	ctxt->fs = sel;
	savesegment(gs, sel);
	ctxt->gs = sel;
	savesegment(ss, sel);
	ctxt->ss = sel;

	ctxt->cr0 = read_cr0();
	ctxt->cr2 = read_cr2();
	ctxt->cr3 = read_cr3();
	ctxt->cr4 = read_cr4_safe();

	ctxt->misc_enable_saved = !rdmsrl_safe(MSR_IA32_MISC_ENABLE, &misc_enable);
	ctxt->misc_enable = misc_enable;
	x86_platform.save_sched_clock_state();
}

void save_processor_state(void)
{
	__save_processor_state(&saved_context);
}

// The TSS descriptor is marked busy once its task register was loaded; loading it again would
// fault, so the descriptor is written afresh.
static void fix_processor_context(void)
{
	int cpu = smp_processor_id();
	struct tss_struct *t = &per_cpu(cpu_tss, cpu);

	set_tssldt_descriptor(&get_cpu_gdt_table(cpu)[GDT_ENTRY_TSS], (unsigned long)t, DESC_TSS,
			      TSS_LIMIT);
	load_TR_desc();
	load_mm_ldt(current->active_mm);
}

// Entered after an S3 wake-up with the data selector in %gs, and leaves with the saved one:
// the stack canary it would check at its return lies behind the other segment.
__attribute__((no_stack_protector)) static void
__restore_processor_state(struct saved_context *ctxt)
{
	if (ctxt->misc_enable_saved)
		wrmsrl(MSR_IA32_MISC_ENABLE, ctxt->misc_enable);

	if (ctxt->cr4)
		write_cr4(ctxt->cr4);
	write_cr3(ctxt->cr3);
	write_cr2(ctxt->cr2);
	write_cr0(ctxt->cr0);

	struct desc_ptr idt = ctxt->idt;

	load_idt(&idt);
	loadsegment(es, ctxt->es);
	loadsegment(fs, ctxt->fs);
	loadsegment(gs, ctxt->gs);
	loadsegment(ss, ctxt->ss);

	if (boot_cpu_has(X86_FEATURE_SEP))
		enable_sep_cpu();
	if (boot_cpu_has(X86_FEATURE_XSAVE))
		xsetbv(0, pcntxt_mask);

	fix_processor_context();

	kernel_fpu_end();
	x86_platform.restore_sched_clock_state();
	mtrr_bp_restore();
}

__attribute__((no_stack_protector)) void restore_processor_state(void)
{
	__restore_processor_state(&saved_context);
}

// Suspend and hibernation run their last steps on CPU 0: with it offline they cannot start.
static int bsp_pm_callback(struct notifier_block *, unsigned long action, void *)
{
	switch (action) {
	case PM_SUSPEND_PREPARE:
	case PM_HIBERNATION_PREPARE:
		if (cpumask_first(cpu_online_mask) != 0) {
			pr_warn("CPU0 is offline.\n");
			return notifier_from_errno(-ENODEV);
		}
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block bsp_pm_callback_nb = {
	.notifier_call = bsp_pm_callback,
	.next = NULL,
	.priority = -INT_MAX,
};

static int __init bsp_pm_check_init(void)
{
	register_pm_notifier(&bsp_pm_callback_nb);
	return 0;
}
core_initcall(bsp_pm_check_init);
