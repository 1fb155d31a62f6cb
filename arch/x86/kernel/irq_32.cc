// Interrupt stacks: device interrupts taken in kernel mode run on a per-CPU 8 KB stack, so a deep
// kernel path never carries a handler on top. Word 0 of each interrupt stack holds the stack
// pointer that was left, for the stack walker.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/irqdesc.h>
#include <norvo/interrupt.h>
#include <asm/ptrace.h>
#include <asm/hw_irq.h>
#include <asm/page.h>
#include <asm/stacktrace.h>
#include <norvo/gfp.h>

// The boot CPU's stacks are static: they are needed before the page allocator exists.
static unsigned long boot_hardirq_stack[THREAD_SIZE / sizeof(long)] __aligned(THREAD_SIZE);
static unsigned long boot_softirq_stack[THREAD_SIZE / sizeof(long)] __aligned(THREAD_SIZE);
DEFINE_PER_CPU(unsigned long *, hardirq_stack);
DEFINE_PER_CPU(unsigned long *, softirq_stack);

static unsigned long current_stack_base(void)
{
	unsigned long sp;
	asm volatile("movl %%esp, %0" : "=r"(sp));
	return sp & ~(THREAD_SIZE - 1);
}

// Run fn(irq, desc) on the interrupt stack at base, leaving the old stack pointer in word 0.
static void call_on_stack(unsigned long *base, irq_flow_handler_t fn, unsigned int irq,
			  struct irq_desc *desc)
{
	unsigned long *top = (unsigned long *)((char *)base + THREAD_SIZE);
	unsigned long old_sp;
	asm volatile("movl %%esp, %0" : "=r"(old_sp));
	base[0] = old_sp;
	asm volatile("xchgl %%ebx, %%esp\n\t"
		     "call *%%edi\n\t"
		     "movl %%ebx, %%esp"
		     : "+a"(irq), "+d"(desc), "+b"(top)
		     : "D"(fn)
		     : "memory", "cc", "ecx");
}

bool handle_irq(unsigned int irq, struct pt_regs *regs)
{
	struct irq_desc *desc = irq_to_desc(irq);
	unsigned long *stack = __this_cpu_read(hardirq_stack);

	if (!desc)
		return false;
	if (user_mode(regs) || !stack || current_stack_base() == (unsigned long)stack)
		desc->handle_irq(irq, desc);
	else
		call_on_stack(stack, desc->handle_irq, irq, desc);
	return true;
}

// A further CPU's stacks come from the page allocator, like thread stacks; a CPU left without
// them handles interrupts on the interrupted stack.
static unsigned long *alloc_irq_stack(void)
{
	return (unsigned long *)__get_free_pages(GFP_KERNEL | __GFP_NOTRACK, THREAD_SIZE_ORDER);
}

// Pending softirqs run on the softirq stack, so that a deep thread stack does not carry them.
notrace void do_softirq_own_stack(void)
{
	unsigned long *base = __this_cpu_read(softirq_stack);
	unsigned long *top, old_sp;

	if (!base || current_stack_base() == (unsigned long)base) {
		__do_softirq();
		return;
	}
	top = (unsigned long *)((char *)base + THREAD_SIZE);
	asm volatile("movl %%esp, %0" : "=r"(old_sp));
	base[0] = old_sp;
	asm volatile("xchgl %%ebx, %%esp\n\t"
		     "call __do_softirq\n\t"
		     "movl %%ebx, %%esp"
		     : "+b"(top)
		     : : "memory", "cc", "eax", "ecx", "edx");
}

void irq_ctx_init(int cpu)
{
	unsigned long *hard, *soft;

	if (per_cpu(hardirq_stack, cpu))
		return;
	if (cpu == 0) {
		hard = boot_hardirq_stack;
		soft = boot_softirq_stack;
	} else {
		hard = alloc_irq_stack();
		soft = alloc_irq_stack();
		if (!hard || !soft) {
			free_pages((unsigned long)hard, THREAD_SIZE_ORDER);
			free_pages((unsigned long)soft, THREAD_SIZE_ORDER);
			return;
		}
	}
	per_cpu(hardirq_stack, cpu) = hard;
	per_cpu(softirq_stack, cpu) = soft;
	printk(KERN_DEBUG "CPU %u irqstacks, hard=%p soft=%p\n", cpu, hard, soft);
}
