// The 32-bit half of oops reports: walking the thread stack and the per-CPU interrupt stacks,
// the raw stack dump, the register dump and the code bytes around the faulting instruction.
// Nothing is read outside the stacks' bounds; code bytes are read with a fault fix-up.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/kallsyms.h>
#include <asm/ptrace.h>
#include <asm/kdebug.h>
#include <norvo/sched.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <asm/stacktrace.h>
#include <asm/extable.h>
#include <norvo/panic.h>
#include "traps_internal.h"

// The stack's top word ends the scan: ((p + 3) & 8188) is 0 exactly there.
static bool kstack_end(void *addr)
{
	// With 8 KB stacks a pointer at offset 8188 gives 8191 & 8188 = 8188, so that word is still
	// read; at offset 8192 the sum is 8195, the mask gives 0 and the scan ends.
	return !(((unsigned long)addr + sizeof(void *) - 1) & (THREAD_SIZE - sizeof(void *)));
}

static unsigned long *in_irq_stack(unsigned long *stack, unsigned long *irq_stack)
{
	// An interrupt stack pointer of this CPU may still be NULL; without this test, low addresses
	// would be taken for one.
	if (!irq_stack)
		return NULL;
	unsigned long *end = (unsigned long *)((char *)irq_stack + THREAD_SIZE);
	// The range is half-open: a pointer equal to `end` has left the stack, and the result doubles
	// as "found" and as the upper bound for the walker.
	if (stack >= irq_stack && stack < end)
		return end;
	return NULL;
}

void dump_trace(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
		unsigned long bp, const struct stacktrace_ops *ops, void *data)
{
	unsigned long dummy;
	int graph = 0;
	(void)regs;

	// The running thread's stack starts at this frame; a switched-out thread's where the switch
	// left it, with the frame pointer it pushed there.
	if (!stack) {
		// The address of a local is a valid position in the running stack; its value is not used.
		stack = &dummy;
		if (task && task != current) {
			stack = (unsigned long *)task->thread.sp;
			if (!bp)
				bp = *stack;
		}
	}

	// One round per stack. An interrupt can arrive on top of another interrupt's stack, so the
	// loop follows the links from stack to stack until it has walked one that is neither of this
	// CPU's interrupt stacks.
	for (;;) {
		unsigned long *end = in_irq_stack(stack, this_cpu_read(hardirq_stack));
		if (!end)
			end = in_irq_stack(stack, this_cpu_read(softirq_stack));
		// Rounding down finds the base of the stack: with 8 KB stacks, 0xc1235678 becomes
		// 0xc1234000. This holds because stacks are aligned to THREAD_SIZE.
		struct thread_info *context =
			(struct thread_info *)((unsigned long)stack & ~(THREAD_SIZE - 1));
		// The returned frame pointer carries over to the next stack, and `graph` keeps its count
		// across rounds.
		bp = ops->walk_stack(context, stack, bp, ops, data, end, &graph);
		if (!end)
			break;
		// `end` minus THREAD_SIZE is the base of the interrupt stack, whose lowest word holds the
		// stack pointer to go on from. Zero there ends the trace.
		stack = (unsigned long *)*((unsigned long *)((char *)end - THREAD_SIZE));
		if (!stack)
			break;
		if (ops->stack(data, "IRQ") < 0)
			break;
	}
}

void show_stack_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *sp,
			unsigned long bp, const char *log_lvl)
{
	unsigned long dummy;
	unsigned long *stack;

	if (!sp) {
		sp = &dummy;
		if (task && task != current)
			sp = (unsigned long *)task->thread.sp;
	}
	// `stack` advances through the dump while `sp` keeps the start, which the symbolic trace below
	// needs.
	stack = sp;
	for (int i = 0; i < kstack_depth_to_print; i++) {
		// Tested before the read, so the dump does not run on into memory above the stack.
		if (kstack_end(stack))
			break;
		// Eight words to a line: i = 0 prints the prefix alone, i = 8 first ends the previous
		// line.
		if ((i % 8) == 0) {
			if (i != 0)
				printk(KERN_CONT "\n");
			printk("%s %08lx", log_lvl, *stack++);
		} else {
			printk(KERN_CONT " %08lx", *stack++);
		}
	}
	printk(KERN_CONT "\n");
	show_trace_log_lvl(task, regs, sp, bp, log_lvl);
}

// One byte of kernel memory, or false when reading it faults.
static bool read_code_byte(unsigned long addr, unsigned char *byte)
{
	int err;
	unsigned char v = 0;
	// A good read falls through to the xorl and leaves err at 0. A fault at 1 resumes at 3, which
	// sets err to 1 and jumps to 2, past the xorl. The byte has meaning only when the result is
	// true.
	asm volatile("1: movb (%2), %1\n\t"
		     "xorl %0, %0\n"
		     "2:\n\t"
		     ".pushsection .fixup, \"ax\"\n"
		     "3: movl $1, %0\n\t"
		     "jmp 2b\n\t"
		     ".popsection\n"
		     _ASM_EXTABLE(1b, 3b)
		     : "=r"(err), "=q"(v)
		     : "r"(addr));
	*byte = v;
	return err == 0;
}

void show_regs(struct pt_regs *regs)
{
	show_regs_print_info(KERN_EMERG);
	__show_regs(regs, !user_mode(regs));

	if (user_mode(regs)) {
		printk(KERN_CONT "\n");
		return;
	}

	// With code_bytes at 64 this is 43: 43 bytes before the instruction and 21 from it onwards. If
	// the bytes before it can't be read, 64 - 43 + 1 = 22 are tried from the instruction itself.
	unsigned int code_prologue = code_bytes * 43 / 64;
	unsigned int code_len = code_bytes;
	unsigned char c;
	unsigned long ip = regs->ip - code_prologue;

	printk(KERN_EMERG "Stack:\n");
	// A trap taken in kernel mode pushes no SP or SS, so the interrupted stack begins where
	// regs->sp would lie: its address is wanted, not its value.
	show_stack_log_lvl(NULL, regs, &regs->sp, 0, KERN_EMERG);
	printk(KERN_EMERG "Code:");
	if (ip < PAGE_OFFSET || !read_code_byte(ip, &c)) {
		// Nothing readable before the instruction: start at it.
		ip = regs->ip;
		code_len = code_len - code_prologue + 1;
	}
	for (unsigned int i = 0; i < code_len; i++, ip++) {
		// Checked per byte, as the dump may cross into an unmapped page; the PAGE_OFFSET test also
		// catches an address that wraps to 0.
		if (ip < PAGE_OFFSET || !read_code_byte(ip, &c)) {
			printk(KERN_CONT "  Bad EIP value.");
			break;
		}
		if (ip == regs->ip)
			printk(KERN_CONT " <%02x>", c);
		else
			printk(KERN_CONT " %02x", c);
	}
	printk(KERN_CONT "\n");
}

static unsigned long read_dr(int n)
{
	unsigned long v = 0;
	// The register number is encoded in the instruction, so it can't be passed as an operand.
	// Numbers not listed give 0.
	switch (n) {
	case 0: asm volatile("mov %%db0, %0" : "=r"(v)); break;
	case 1: asm volatile("mov %%db1, %0" : "=r"(v)); break;
	case 2: asm volatile("mov %%db2, %0" : "=r"(v)); break;
	case 3: asm volatile("mov %%db3, %0" : "=r"(v)); break;
	case 6: asm volatile("mov %%db6, %0" : "=r"(v)); break;
	case 7: asm volatile("mov %%db7, %0" : "=r"(v)); break;
	}
	return v;
}

void __show_regs(struct pt_regs *regs, int all)
{
	unsigned long sp;
	unsigned short ss, gs;
	char sym[KSYM_SYMBOL_LEN];

	// From user mode the CPU saved SP and SS in the frame. From kernel mode it did not, so SP is
	// worked out from the frame and SS and GS are read live.
	if (user_mode(regs)) {
		sp = regs->sp;
		ss = (unsigned short)(regs->ss & 0xffff);
		gs = (unsigned short)(regs->gs & 0xffff);
	} else {
		sp = kernel_stack_pointer(regs);
		asm volatile("movw %%ss, %0" : "=r"(ss));
		asm volatile("movw %%gs, %0" : "=r"(gs));
	}

	printk(KERN_DEFAULT "EIP: %04x:[<%08lx>] EFLAGS: %08lx CPU: %d\n",
	       (unsigned short)(regs->cs & 0xffff), regs->ip, regs->flags, (int)raw_smp_processor_id());
	sprint_symbol(sym, regs->ip);
	printk(KERN_DEFAULT "EIP is at %s\n", sym);
	printk(KERN_DEFAULT "EAX: %08lx EBX: %08lx ECX: %08lx EDX: %08lx\n", regs->ax, regs->bx,
	       regs->cx, regs->dx);
	printk(KERN_DEFAULT "ESI: %08lx EDI: %08lx EBP: %08lx ESP: %08lx\n", regs->si, regs->di,
	       regs->bp, sp);
	printk(KERN_DEFAULT " DS: %04x ES: %04x FS: %04x GS: %04x SS: %04x\n",
	       (unsigned short)(regs->ds & 0xffff), (unsigned short)(regs->es & 0xffff),
	       (unsigned short)(regs->fs & 0xffff), gs, ss);
	if (!all)
		return;

	// Control and debug registers are not part of `regs`: these are the values at the time of
	// printing.
	printk(KERN_DEFAULT "CR0: %08lx CR2: %08lx CR3: %08lx CR4: %08lx\n", read_cr0(), read_cr2(),
	       read_cr3(), read_cr4());

	unsigned long d0 = read_dr(0), d1 = read_dr(1), d2 = read_dr(2), d3 = read_dr(3);
	unsigned long d6 = read_dr(6), d7 = read_dr(7);
	// Registers at their reset values say nothing.
	if (!d0 && !d1 && !d2 && !d3 && d6 == 0xffff0ff0 && d7 == 0x400)
		return;
	printk(KERN_DEFAULT "DR0: %08lx DR1: %08lx DR2: %08lx DR3: %08lx\n", d0, d1, d2, d3);
	printk(KERN_DEFAULT "DR6: %08lx DR7: %08lx\n", d6, d7);
}

int is_valid_bugaddr(unsigned long ip)
{
	unsigned char b0, b1;
	if (ip < PAGE_OFFSET)
		return 0;
	// The second byte may lie on another page, so it gets its own guarded read, made after the
	// first has succeeded.
	if (!read_code_byte(ip, &b0) || !read_code_byte(ip + 1, &b1))
		return 0;
	return b0 == 0x0f && b1 == 0x0b;
}
