// The architecture's side of a thread on 32-bit x86: each CPU's running thread (its task, stack
// top and preemption word), the new thread's first frame, and the context switch.
//
// The switch's thread steps (asm/switch_to.h) run with interrupts off and touch only this CPU's
// TSS, GDT and per-CPU words.
#include <norvo/sched.h>
#include <norvo/export.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/errno.h>
#include <asm/ldt.h>
#include <asm/percpu.h>
#include <asm/ptrace.h>
#include <asm/processor.h>
#include <asm/segment.h>
#include <asm/desc.h>
#include <asm/switch_to.h>
#include <asm/elf.h>
#include <asm/fpu/signal.h>
#include <asm/fpu/internal.h>
#include <asm/fpu/switch.h>

extern "C" {
DEFINE_PER_CPU(struct task_struct *, current_task) = &init_task;
EXPORT_SYMBOL(current_task);
DEFINE_PER_CPU(int, __preempt_count) = (int)INIT_PREEMPT_COUNT;
EXPORT_SYMBOL(__preempt_count);
DEFINE_PER_CPU(bool, gdt_tls_used);

asmlinkage void ret_from_fork(void);
asmlinkage void ret_from_kernel_thread(void);
}

// The frame a new thread starts from: 68 bytes ending 8 bytes below the top of its stack.
static inline struct pt_regs *task_pt_regs(struct task_struct *p)
{
	return (struct pt_regs *)((unsigned long)task_stack_page(p) + THREAD_SIZE -
				  TOP_OF_KERNEL_STACK_PADDING) - 1;
}
static_assert(THREAD_SIZE - TOP_OF_KERNEL_STACK_PADDING - sizeof(struct pt_regs) == 8116);

// The paravirtual kernel privilege level: 0 on bare hardware.
static constexpr unsigned long kernel_rpl = 0;

int copy_thread(unsigned long clone_flags, unsigned long sp, unsigned long arg,
		struct task_struct *p)
{
	struct pt_regs *childregs = task_pt_regs(p);

	p->thread.sp = (unsigned long)childregs;
	p->thread.sp0 = (unsigned long)task_stack_page(p) + THREAD_SIZE - TOP_OF_KERNEL_STACK_PADDING;
	for (struct perf_event *&bp : p->thread.ptrace_bps)
		bp = NULL;

	if (unlikely(p->flags & PF_KTHREAD)) {
		// ret_from_kernel_thread calls bx(bp).
		memset(childregs, 0, sizeof(struct pt_regs));
		p->thread.ip = (unsigned long)ret_from_kernel_thread;
		childregs->gs = __KERNEL_STACK_CANARY;
		childregs->ds = __USER_DS;
		childregs->es = __USER_DS;
		childregs->fs = __KERNEL_PERCPU;
		childregs->bx = sp;
		childregs->bp = arg;
		childregs->orig_ax = (unsigned long)-1;
		childregs->cs = __KERNEL_CS | kernel_rpl;
		childregs->flags = X86_EFLAGS_IF | 0x2;
		p->thread.io_bitmap_ptr = NULL;
		p->thread.io_bitmap_max = 0;
		clear_tsk_thread_flag(p, THREAD_IO_BITMAP);
		return 0;
	}

	// A user thread: a copy of the parent's frame that returns 0 from the system call, with its
	// own copy of the parent's port permissions.
	*childregs = *task_pt_regs(current);
	childregs->ax = 0;
	if (sp)
		childregs->sp = sp;
	p->thread.ip = (unsigned long)ret_from_fork;
	p->thread.io_bitmap_ptr = NULL;
	if (unlikely(test_tsk_thread_flag(current, THREAD_IO_BITMAP))) {
		p->thread.io_bitmap_ptr = (unsigned long *)kmalloc(IO_BITMAP_BYTES, GFP_KERNEL);
		if (p->thread.io_bitmap_ptr)
			memcpy(p->thread.io_bitmap_ptr, current->thread.io_bitmap_ptr, IO_BITMAP_BYTES);
		else {
			p->thread.io_bitmap_max = 0;
			clear_tsk_thread_flag(p, THREAD_IO_BITMAP);
			return -ENOMEM;
		}
	} else {
		p->thread.io_bitmap_max = 0;
		clear_tsk_thread_flag(p, THREAD_IO_BITMAP);
	}
	// The thread-local storage descriptor given to clone.
	if (clone_flags & CLONE_SETTLS)
		return do_set_thread_area(p, -1, (struct user_desc __user *)childregs->si, 0);
	return 0;
}

// A thread whose sysenter selector differs from the TSS's: rare, and this CPU's TSS by its
// address serves.
noinline void __native_load_ss1(struct thread_struct *thread)
{
	this_cpu_ptr(&cpu_tss)->x86_tss.ss1 = (unsigned short)thread->sysenter_cs;
	wrmsr(MSR_IA32_SYSENTER_CS, thread->sysenter_cs, 0);
}

// The return address of the frame the switch left: where the switched-out thread goes on once
// its switch returns; 0 when the saved pointers lie outside its stack.
unsigned long thread_saved_pc(struct task_struct *tsk)
{
	unsigned long stack_page = (unsigned long)task_stack_page(tsk);
	unsigned long sp = tsk->thread.sp, bp;

	if (!stack_page || sp < stack_page || sp > THREAD_SIZE - sizeof(long) + stack_page)
		return 0;
	// The switch pushed flags, then the frame pointer: sp points at the saved frame pointer.
	bp = *(unsigned long *)sp;
	if (bp < stack_page || bp > THREAD_SIZE - 2 * sizeof(long) + stack_page)
		return 0;
	return *(unsigned long *)(bp + 4);
}

// Where a sleeping task waits: the first return address on its frame chain outside the
// scheduler's own functions.
unsigned long get_wchan(struct task_struct *p)
{
	unsigned long bp, sp, ip, stack_page;
	int count = 0;

	if (!p || p == current || p->state == TASK_RUNNING)
		return 0;
	stack_page = (unsigned long)task_stack_page(p);
	sp = p->thread.sp;
	if (!stack_page || sp < stack_page || sp > THREAD_SIZE - sizeof(long) + stack_page)
		return 0;
	// The switch pushed flags, then the frame pointer: sp points at the saved frame pointer.
	bp = *(unsigned long *)sp;
	do {
		if (bp < stack_page || bp > THREAD_SIZE - 2 * sizeof(long) + stack_page)
			return 0;
		ip = *(unsigned long *)(bp + 4);
		if (!in_sched_functions(ip))
			return ip;
		bp = *(unsigned long *)bp;
	} while (count++ < 16);
	return 0;
}

notrace struct pt_regs *current_user_regs(void)
{
	return task_pt_regs(current);
}

// The general registers are the loader's to set (it clears them); the rest of the frame is the
// new program's first user state.
void start_thread(struct pt_regs *regs, unsigned long new_ip, unsigned long new_sp)
{
	regs->gs = 0;
	regs->fs = 0;
	regs->ds = __USER_DS;
	regs->es = __USER_DS;
	regs->ss = __USER_DS;
	regs->cs = __USER_CS;
	regs->ip = new_ip;
	regs->sp = new_sp;
	regs->flags = X86_EFLAGS_IF;
	// Back through iret, never sysexit, which would take the entry and stack from edx and ecx.
	set_tsk_thread_flag(current, THREAD_NOTIFY_RESUME);
}
