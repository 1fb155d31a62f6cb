// Single-stepping a traced thread: the trap flag in its saved frame, and the forced-TF flag that
// remembers the flag was the debugger's, not the program's, so that it is hidden from register
// reads and removed again when stepping ends.
//
// Called by the tracer with the tracee frozen in a traced stop; the flags of the tracee's
// thread_info are set atomically since the tracee's own interrupt paths also change them.
#include <norvo/sched.h>
#include <norvo/mm.h>
#include <norvo/mutex.h>
#include <norvo/ptrace.h>
#include <asm/processor.h>
#include <asm/desc.h>
#include <asm/ldt.h>
#include <norvo/irqflags.h>
#include "ptrace_internal.h"

#define SEGMENT_TI_MASK 0x4
#define MAX_INSN_SIZE 15

// The linear address of the frame's ip: an LDT code segment adds its base.
unsigned long convert_ip_to_linear(struct task_struct *child, struct pt_regs *regs)
{
	unsigned long addr = regs->ip, seg = regs->cs & 0xffff;
	struct mm_struct *mm = child->mm;

	if (!(seg & SEGMENT_TI_MASK))
		return addr;
	if (!mm)
		return 0xFFFFFFFFUL;

	mutex_lock(&mm->context.lock);
	seg >>= 3;
	if (unlikely(!mm->context.ldt || seg >= mm->context.ldt->size)) {
		addr = 0xFFFFFFFFUL;
	} else {
		const struct desc_struct *desc = &mm->context.ldt->entries[seg];

		// A 16-bit code segment uses only the low half of ip.
		if (!((desc->b >> 22) & 1))
			addr &= 0xffff;
		addr += get_desc_base(desc);
	}
	mutex_unlock(&mm->context.lock);
	return addr;
}

// Whether the next instruction sets the trap flag itself (popf or iret after prefixes): then the
// flag after the step is the program's.
static bool is_setting_trap_flag(struct task_struct *child, struct pt_regs *regs)
{
	unsigned char opcode[MAX_INSN_SIZE];
	unsigned long addr = convert_ip_to_linear(child, regs);
	int copied = access_process_vm(child, addr, opcode, sizeof(opcode), 0);

	for (int i = 0; i < copied; i++) {
		switch (opcode[i]) {
		case 0x9d: // popf
		case 0xcf: // iret
			return true;
		case 0x26: case 0x2e: case 0x36: case 0x3e: case 0x64: case 0x65:
		case 0x66: case 0x67: case 0xf0: case 0xf2: case 0xf3:
			continue;
		default:
			return false;
		}
	}
	return false;
}

#define MSR_IA32_DEBUGCTLMSR 0x1d9
#define DEBUGCTLMSR_BTF (1ULL << 1)

// The branch-trap bit of the debug-control register turns the trap flag into a trap per taken
// branch. Another task gets the bit at its next switch in (__switch_to_xtra follows the flag).
void set_task_blockstep(struct task_struct *task, bool on)
{
	unsigned long flags;
	u64 debugctl;

	local_irq_save(flags);
	debugctl = native_read_msr(MSR_IA32_DEBUGCTLMSR);
	if (on) {
		debugctl |= DEBUGCTLMSR_BTF;
		set_tsk_thread_flag(task, THREAD_BLOCK_STEP);
	} else {
		debugctl &= ~DEBUGCTLMSR_BTF;
		clear_tsk_thread_flag(task, THREAD_BLOCK_STEP);
	}
	if (task == current)
		wrmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
	local_irq_restore(flags);
}

static bool enable_single_step(struct task_struct *child)
{
	struct pt_regs *regs = task_pt_regs(child);
	unsigned long oflags;

	// A stepped sysenter lost its trap flag to the debug trap: put it back.
	if (unlikely(test_tsk_thread_flag(child, THREAD_SINGLE_STEP)))
		regs->flags |= X86_EFLAGS_TF;

	set_tsk_thread_flag(child, THREAD_SINGLE_STEP);
	oflags = regs->flags;
	regs->flags |= X86_EFLAGS_TF;

	if (is_setting_trap_flag(child, regs)) {
		clear_tsk_thread_flag(child, THREAD_FORCED_TF);
		return false;
	}
	if (oflags & X86_EFLAGS_TF)
		return test_tsk_thread_flag(child, THREAD_FORCED_TF);
	set_tsk_thread_flag(child, THREAD_FORCED_TF);
	return true;
}

static void enable_step(struct task_struct *child, bool block)
{
	if (enable_single_step(child) && block)
		set_task_blockstep(child, true);
	else if (test_tsk_thread_flag(child, THREAD_BLOCK_STEP))
		set_task_blockstep(child, false);
}

void user_enable_single_step(struct task_struct *child)
{
	enable_step(child, false);
}

void user_enable_block_step(struct task_struct *child)
{
	enable_step(child, true);
}

void user_disable_single_step(struct task_struct *child)
{
	if (test_tsk_thread_flag(child, THREAD_BLOCK_STEP))
		set_task_blockstep(child, false);
	clear_tsk_thread_flag(child, THREAD_SINGLE_STEP);
	if (test_and_clear_tsk_thread_flag(child, THREAD_FORCED_TF))
		task_pt_regs(child)->flags &= ~X86_EFLAGS_TF;
}
