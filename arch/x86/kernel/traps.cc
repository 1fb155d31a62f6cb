// Processor exceptions: the IDT's exception gates and the C handlers behind the entry stubs.
// A trap from user mode becomes a signal for the thread; one from kernel code is either fixed up
// through the exception table or reported as an oops. The die-notifier chain sees each trap first.
//
// Handlers run with interrupts as the gate left them (off) and turn them on only when the
// interrupted context had them on, so a trap in an interrupts-off region stays interrupts-off.
#include <norvo/kernel.h>
#include <norvo/ftrace.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <asm/segment.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/kdebug.h>
#include <asm/extable.h>
#include <asm/irqflags.h>
#include <asm/irq_vectors.h>
#include <asm/thread_info.h>
#include <asm/fpu/internal.h>
#include <asm/setup.h>
#include <norvo/bug.h>
#include <norvo/preempt.h>
#include <norvo/kdebug.h>
#include <norvo/sched.h>
#include "traps_internal.h"

#define SIGILL 4
#define SIGTRAP 5
#define SIGBUS 7
#define SIGFPE 8
#define SIGSEGV 11

#define ILL_ILLOPN 2
#define ILL_BADSTK 8
#define FPE_INTDIV 1
#define FPE_FLTDIV 3
#define FPE_FLTOVF 4
#define FPE_FLTUND 5
#define FPE_FLTRES 6
#define FPE_FLTINV 7
#define BUS_ADRALN 1
#define TRAP_BRKPT 1
#define TRAP_TRACE 2
#define TRAP_HWBKPT 4

// The fault record of the running thread. Until threads carry their own, the boot thread's lives
// here.
static struct thread_fault_record boot_fault_record;

struct thread_fault_record *current_fault_record(void)
{
	return &boot_fault_record;
}

static void unexpected_machine_check(struct pt_regs *, long)
{
	printk(KERN_ERR "mce: CPU#%d: Unexpected int18 (Machine Check)\n", (int)raw_smp_processor_id());
}
void (*machine_check_vector)(struct pt_regs *, long) = unexpected_machine_check;

static inline void conditional_sti(struct pt_regs *regs)
{
	if (regs->flags & X86_EFLAGS_IF)
		local_irq_enable();
}

static inline void conditional_cli(struct pt_regs *regs)
{
	if (regs->flags & X86_EFLAGS_IF)
		local_irq_disable();
}

int ist_enter(struct pt_regs *regs)
{
	(void)regs;
	preempt_count_add(HARDIRQ_OFFSET);
	return 0;
}

void ist_exit(struct pt_regs *regs, int prev_state)
{
	(void)regs;
	(void)prev_state;
	preempt_count_sub(HARDIRQ_OFFSET);
}

void ist_begin_non_atomic(struct pt_regs *regs)
{
	BUG_ON(!user_mode(regs));
	BUG_ON(this_cpu_kernel_stack() - kernel_stack_pointer(regs) >= THREAD_SIZE);
	preempt_count_sub(HARDIRQ_OFFSET);
}

void ist_end_non_atomic(void)
{
	preempt_count_add(HARDIRQ_OFFSET);
}

static void record_fault(int trapnr, long error_code)
{
	struct thread_fault_record *r = current_fault_record();
	r->error_code = error_code;
	r->trap_nr = trapnr;
}

// The common tail: a signal for user mode, a fix-up or an oops for kernel mode.
static void do_trap_info(int trapnr, int signr, const char *str, struct pt_regs *regs,
			 long error_code, int code, unsigned long addr, bool with_info)
{
	if (!user_mode(regs)) {
		if (fixup_exception(regs))
			return;
		record_fault(trapnr, error_code);
		die(str, regs, error_code);
		return;
	}
	record_fault(trapnr, error_code);
	force_trap_signal(signr, code, addr, with_info);
}

void do_trap(int trapnr, int signr, const char *str, struct pt_regs *regs, long error_code,
	     siginfo_t *info)
{
	(void)info;
	do_trap_info(trapnr, signr, str, regs, error_code, 0, 0, false);
}

static void do_error_trap(struct pt_regs *regs, long error_code, const char *str, int trapnr,
			  int signr)
{
	if (notify_die(DIE_TRAP, str, regs, error_code, trapnr, signr) == NOTIFY_STOP)
		return;
	conditional_sti(regs);

	switch (trapnr) {
	case X86_TRAP_DE:
		do_trap_info(trapnr, signr, str, regs, error_code, FPE_INTDIV, regs->ip, true);
		break;
	case X86_TRAP_UD:
		do_trap_info(trapnr, signr, str, regs, error_code, ILL_ILLOPN, regs->ip, true);
		break;
	case X86_TRAP_AC:
		do_trap_info(trapnr, signr, str, regs, error_code, BUS_ADRALN, 0, true);
		break;
	default:
		do_trap_info(trapnr, signr, str, regs, error_code, 0, 0, false);
		break;
	}
}

#define DO_ERROR(trapnr, signr, str, name)                               \
	void do_##name(struct pt_regs *regs, long error_code)            \
	{                                                                \
		do_error_trap(regs, error_code, str, trapnr, signr);     \
	}

DO_ERROR(X86_TRAP_DE, SIGFPE, "divide error", divide_error)
DO_ERROR(X86_TRAP_OF, SIGSEGV, "overflow", overflow)
DO_ERROR(X86_TRAP_UD, SIGILL, "invalid opcode", invalid_op)
DO_ERROR(X86_TRAP_OLD_MF, SIGFPE, "coprocessor segment overrun", coprocessor_segment_overrun)
DO_ERROR(X86_TRAP_TS, SIGSEGV, "invalid TSS", invalid_TSS)
DO_ERROR(X86_TRAP_NP, SIGBUS, "segment not present", segment_not_present)
DO_ERROR(X86_TRAP_SS, SIGBUS, "stack segment", stack_segment)
DO_ERROR(X86_TRAP_AC, SIGBUS, "alignment check", alignment_check)

void do_bounds(struct pt_regs *regs, long error_code)
{
	if (notify_die(DIE_TRAP, "bounds", regs, error_code, X86_TRAP_BR, SIGSEGV) == NOTIFY_STOP)
		return;
	conditional_sti(regs);
	if (!user_mode(regs))
		die("bounds", regs, error_code);
	do_trap_info(X86_TRAP_BR, SIGSEGV, "bounds", regs, error_code, 0, 0, false);
}

void do_general_protection(struct pt_regs *regs, long error_code)
{
	conditional_sti(regs);
	if (!user_mode(regs)) {
		if (fixup_exception(regs))
			return;
		record_fault(X86_TRAP_GP, error_code);
		if (notify_die(DIE_GPF, "general protection fault", regs, error_code, X86_TRAP_GP,
			       SIGSEGV) != NOTIFY_STOP)
			die("general protection fault", regs, error_code);
		return;
	}
	record_fault(X86_TRAP_GP, error_code);
	force_trap_signal(SIGSEGV, 0, 0, false);
}

void do_int3(struct pt_regs *regs, long error_code)
{
	if (ftrace_int3_handler(regs) || poke_int3_handler(regs))
		return;
	int prev_state = ist_enter(regs);
	if (notify_die(DIE_INT3, "int3", regs, error_code, X86_TRAP_BP, SIGTRAP) != NOTIFY_STOP) {
		preempt_disable();
		conditional_sti(regs);
		do_trap(X86_TRAP_BP, SIGTRAP, "int3", regs, error_code, NULL);
		conditional_cli(regs);
		preempt_enable();
	}
	ist_exit(regs, prev_state);
}

static unsigned long read_dr6(void)
{
	unsigned long v;
	asm volatile("mov %%db6, %0" : "=r"(v));
	return v;
}

static void write_dr6(unsigned long v)
{
	asm volatile("mov %0, %%db6" : : "r"(v));
}

void do_debug(struct pt_regs *regs, long error_code)
{
	struct thread_fault_record *rec = current_fault_record();
	int prev_state = ist_enter(regs);
	unsigned long dr6 = read_dr6() & 0xf00f;
	bool user_icebp = !dr6 && user_mode(regs);
	int si_code;

	write_dr6(0);
	__atomic_fetch_and(&current_thread_info()->flags, ~(1u << THREAD_BLOCK_STEP),
			   __ATOMIC_SEQ_CST);
	rec->debugreg6 = dr6;

	if (notify_die(DIE_DEBUG, "debug", regs, (long)&dr6, error_code, SIGTRAP) == NOTIFY_STOP)
		goto exit;

	preempt_disable();
	conditional_sti(regs);

	// A user single-step that ran into a system call: report it on the way back out.
	if ((dr6 & 0x4000) && !user_mode(regs)) {
		__atomic_fetch_or(&current_thread_info()->flags, 1u << THREAD_SINGLE_STEP,
				  __ATOMIC_SEQ_CST);
		rec->debugreg6 &= ~0x4000ul;
		regs->flags &= ~X86_EFLAGS_TF;
	}
	// What a tracer reads as DR6: the cause of this thread's last trap.
	current->thread.debugreg6 = rec->debugreg6;
	if (rec->debugreg6 & 0x4000)
		si_code = TRAP_TRACE;
	else if (rec->debugreg6 & 0xf)
		si_code = TRAP_HWBKPT;
	else
		si_code = TRAP_BRKPT;
	if ((rec->debugreg6 & 0x400f) || user_icebp)
		force_trap_signal(SIGTRAP, si_code, regs->ip, true);
	conditional_cli(regs);
	preempt_enable();
exit:
	ist_exit(regs, prev_state);
}

// The exception's code from the saved image: the first unmasked exception bit decides.
int math_error_code(unsigned short err)
{
	if (err & 0x001)
		return FPE_FLTINV;
	if (err & 0x004)
		return FPE_FLTDIV;
	if (err & 0x008)
		return FPE_FLTOVF;
	if (err & 0x012)
		return FPE_FLTUND;
	if (err & 0x020)
		return FPE_FLTRES;
	return 0;
}

void math_error(struct pt_regs *regs, int error_code, int trapnr)
{
	const char *str = trapnr == X86_TRAP_MF ? "fpu exception" : "simd exception";

	if (notify_die(DIE_TRAP, str, regs, error_code, trapnr, SIGFPE) == NOTIFY_STOP)
		return;
	conditional_sti(regs);

	// For user mode the thread's image would be saved first and the code taken from its status
	// and control words; no thread runs in user mode before the process layer exists.
	do_trap_info(trapnr, SIGFPE, str, regs, error_code, 0, regs->ip, true);
}

void do_coprocessor_error(struct pt_regs *regs, long error_code)
{
	math_error(regs, (int)error_code, X86_TRAP_MF);
}

void do_simd_coprocessor_error(struct pt_regs *regs, long error_code)
{
	math_error(regs, (int)error_code, X86_TRAP_XF);
}

void do_spurious_interrupt_bug(struct pt_regs *regs, long)
{
	conditional_sti(regs);
}

void do_device_not_available(struct pt_regs *regs, long)
{
	BUG_ON(boot_cpu_has(X86_FEATURE_EAGER_FPU));
	math_state_restore();
	conditional_sti(regs);
}

void do_iret_error(struct pt_regs *regs, long error_code)
{
	local_irq_enable();
	if (notify_die(DIE_TRAP, "iret exception", regs, error_code, X86_TRAP_IRET, SIGILL) !=
	    NOTIFY_STOP)
		do_trap_info(X86_TRAP_IRET, SIGILL, "iret exception", regs, error_code, ILL_BADSTK,
			     0, true);
}

// The double-fault task: a hardware task with its own stack, so that a fault while the kernel
// stack is unusable can still print. gs must be the stack-protector segment: every protected
// function on this road, printk included, reads its canary through gs.
static unsigned long doublefault_stack[1024];

struct x86_hw_tss doublefault_tss = {
	.sp0 = 0,
	.ss0 = __KERNEL_DS,
	.__cr3 = 0,
	.ip = 0,
	.flags = 0x82,
	.es = __USER_DS,
	.cs = __KERNEL_CS,
	.ss = __KERNEL_DS,
	.ds = __USER_DS,
	.fs = __KERNEL_PERCPU,
	.gs = __KERNEL_STACK_CANARY,
	.io_bitmap_base = INVALID_IO_BITMAP_OFFSET,
};

static bool ptr_ok(unsigned long ptr)
{
	return ptr > PAGE_OFFSET && ptr < (unsigned long)__va((unsigned long)max_pfn_mapped << 12);
}

void doublefault_fn(void)
{
	struct desc_ptr gdt_desc = {};
	unsigned long gdt, tss;

	store_gdt(&gdt_desc);
	gdt = gdt_desc.address;
	printk(KERN_EMERG "PANIC: double fault, gdt at %08lx [%d bytes]\n", gdt, gdt_desc.size);
	if (ptr_ok(gdt)) {
		gdt += GDT_ENTRY_TSS << 3;
		tss = get_desc_base((struct desc_struct *)gdt);
		printk(KERN_EMERG "double fault, tss at %08lx\n", tss);
		if (ptr_ok(tss)) {
			struct x86_hw_tss *t = (struct x86_hw_tss *)tss;
			printk(KERN_EMERG "eip = %08lx, esp = %08lx\n", t->ip, t->sp);
			printk(KERN_EMERG "eax = %08lx, ebx = %08lx, ecx = %08lx, edx = %08lx\n",
			       t->ax, t->bx, t->cx, t->dx);
			printk(KERN_EMERG "esi = %08lx, edi = %08lx\n", t->si, t->di);
		}
	}
	for (;;)
		cpu_relax();
}

void df_debug(struct pt_regs *, long) {}

static void __init setup_doublefault_tss(void)
{
	unsigned long top = (unsigned long)&doublefault_stack[ARRAY_SIZE(doublefault_stack)];
	doublefault_tss.sp0 = top;
	doublefault_tss.sp = top;
	doublefault_tss.__cr3 = __pa(swapper_pg_dir);
	doublefault_tss.ip = (unsigned long)doublefault_fn;
}

void __init early_trap_init(void)
{
	set_intr_gate(X86_TRAP_DB, (const void *)debug);
	set_system_intr_gate(X86_TRAP_BP, (const void *)int3);
	set_intr_gate(X86_TRAP_PF, (const void *)page_fault);
	pack_gate(&trace_idt_table[X86_TRAP_PF], GATE_INTERRUPT, (unsigned long)trace_page_fault, 0,
		  0, __KERNEL_CS);
	load_idt(&idt_descr);
}

void __init early_trap_pf_init(void) {}

void __init trap_init(void)
{
	setup_doublefault_tss();

	set_intr_gate(X86_TRAP_DE, (const void *)divide_error);
	set_intr_gate(X86_TRAP_NMI, (const void *)nmi);
	set_system_intr_gate(X86_TRAP_OF, (const void *)overflow);
	set_intr_gate(X86_TRAP_BR, (const void *)bounds);
	set_intr_gate(X86_TRAP_UD, (const void *)invalid_op);
	set_intr_gate(X86_TRAP_NM, (const void *)device_not_available);
	set_task_gate(X86_TRAP_DF, GDT_ENTRY_DOUBLEFAULT_TSS);
	set_intr_gate(X86_TRAP_OLD_MF, (const void *)coprocessor_segment_overrun);
	set_intr_gate(X86_TRAP_TS, (const void *)invalid_TSS);
	set_intr_gate(X86_TRAP_NP, (const void *)segment_not_present);
	set_intr_gate(X86_TRAP_SS, (const void *)stack_segment);
	set_intr_gate(X86_TRAP_GP, (const void *)general_protection);
	set_intr_gate(X86_TRAP_SPURIOUS, (const void *)spurious_interrupt_bug);
	set_intr_gate(X86_TRAP_MF, (const void *)coprocessor_error);
	set_intr_gate(X86_TRAP_AC, (const void *)alignment_check);
	set_intr_gate(X86_TRAP_MC, (const void *)machine_check);
	set_intr_gate(X86_TRAP_XF, (const void *)simd_coprocessor_error);

	for (int i = 0; i < FIRST_EXTERNAL_VECTOR; i++)
		set_used_vector(i);
	set_system_trap_gate(IA32_SYSCALL_VECTOR, (const void *)system_call);
	set_used_vector(IA32_SYSCALL_VECTOR);

	cpu_init();

	set_intr_gate(X86_TRAP_DB, (const void *)debug);
	set_system_intr_gate(X86_TRAP_BP, (const void *)int3);

	x86_init.irqs.trap_init();
}
