// Oops reports and the stack walker's callbacks. A report runs from oops_begin to oops_end with
// interrupts off, under die_lock, which one CPU holds at a time and may take again for an oops
// inside its own report (die_owner, die_nest_count). The walker scans stacks word by word and
// hands every kernel-text address to a stacktrace_ops table: one prints, two save.
#include <norvo/kexec.h>
#include <norvo/uaccess.h>
#include <norvo/sched.h>
#include <norvo/module.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/kallsyms.h>
#include <norvo/errno.h>
#include <norvo/kstrtox.h>
#include <asm/ptrace.h>
#include <asm/kdebug.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/spinlock.h>
#include <asm/thread_info.h>
#include <asm/stacktrace.h>
#include "ptrace_internal.h"
#include <norvo/bug.h>
#include <norvo/preempt.h>
#include <norvo/kdebug.h>
#include <norvo/panic.h>
#include "traps_internal.h"

extern "C" void __noreturn do_exit(long code);

int kstack_depth_to_print = 3 * 8;
unsigned int code_bytes = 64;

// The report lock is an architecture lock, never a lock-debugging kind: reports must work when the
// lock debugging itself is what failed.
static arch_spinlock_t die_lock = __ARCH_SPIN_LOCK_UNLOCKED;
int die_owner = -1;
unsigned int die_nest_count;
int die_counter;


void printk_address(unsigned long address)
{
	printk(" [<%p>] %pS\n", (void *)address, (void *)address);
}

static void print_trace_address(void *data, unsigned long addr, int reliable)
{
	printk("%s [<%p>] %s%pB\n", (const char *)data, (void *)addr, reliable ? "" : "? ",
	       (void *)addr);
}

static int print_trace_stack(void *data, const char *name)
{
	printk("%s <%s> ", (const char *)data, name);
	return 0;
}

const struct stacktrace_ops print_trace_ops = {
	.address = print_trace_address,
	.stack = print_trace_stack,
	.walk_stack = print_context_stack,
};

static bool valid_stack_ptr(struct thread_info *tinfo, void *p, unsigned int size, void *end)
{
	void *t = tinfo;
	if (end)
		return p >= (char *)end - THREAD_SIZE && p < end;
	return p > t && (char *)p < (char *)t + THREAD_SIZE - size;
}

unsigned long print_context_stack(struct thread_info *tinfo, unsigned long *stack, unsigned long bp,
				  const struct stacktrace_ops *ops, void *data, unsigned long *end,
				  int *graph)
{
	struct stack_frame *frame = (struct stack_frame *)bp;
	(void)graph;

	while (valid_stack_ptr(tinfo, stack, sizeof(*stack), end)) {
		unsigned long addr = *stack;
		if (__kernel_text_address(addr)) {
			if ((unsigned long)stack == bp + sizeof(long)) {
				ops->address(data, addr, 1);
				frame = frame->next_frame;
				bp = (unsigned long)frame;
			} else {
				ops->address(data, addr, 0);
			}
		}
		stack++;
	}
	return bp;
}

unsigned long print_context_stack_bp(struct thread_info *tinfo, unsigned long *stack,
				     unsigned long bp, const struct stacktrace_ops *ops, void *data,
				     unsigned long *end, int *graph)
{
	struct stack_frame *frame = (struct stack_frame *)bp;
	unsigned long *ret_addr = &frame->return_address;
	(void)stack;
	(void)graph;

	while (valid_stack_ptr(tinfo, ret_addr, sizeof(*ret_addr), end)) {
		unsigned long addr = *ret_addr;
		if (!__kernel_text_address(addr))
			break;
		ops->address(data, addr, 1);
		frame = frame->next_frame;
		ret_addr = &frame->return_address;
	}
	return (unsigned long)frame;
}

void show_trace_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
			unsigned long bp, const char *log_lvl)
{
	printk("%sCall Trace:\n", log_lvl);
	dump_trace(task, regs, stack, bp, &print_trace_ops, (void *)log_lvl);
}

void show_trace(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
		unsigned long bp)
{
	show_trace_log_lvl(task, regs, stack, bp, "");
}

void show_stack(struct task_struct *task, unsigned long *sp)
{
	unsigned long dummy;
	// Start at this frame, so that the dumping code below it is not shown.
	if (!sp && !task)
		sp = &dummy;
	show_stack_log_lvl(task, NULL, sp, 0, "");
}

unsigned long oops_begin(void)
{
	int cpu = (int)raw_smp_processor_id();
	unsigned long flags;

	oops_enter();
	flags = arch_local_irq_save();
	if (!arch_spin_trylock(&die_lock)) {
		// A nested oops on the CPU that holds the lock goes on without it.
		if (cpu != READ_ONCE(die_owner))
			arch_spin_lock(&die_lock);
	}
	die_nest_count++;
	die_owner = cpu;
	console_verbose();
	bust_spinlocks(1);
	return flags;
}

void oops_end(unsigned long flags, struct pt_regs *regs, int signr)
{
	if (regs && kexec_should_crash(current))
		crash_kexec(regs);
	bust_spinlocks(0);
	add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
	// The owner is given up together with the lock. Clearing it at the end of a nested report
	// while the outer one still holds the lock would make the next nested oops on this CPU wait
	// for a lock it holds itself.
	if (--die_nest_count == 0) {
		die_owner = -1;
		arch_spin_unlock(&die_lock);
	}
	arch_local_irq_restore(flags);
	oops_exit();

	if (!signr)
		return;
	if (in_interrupt())
		panic("Fatal exception in interrupt");
	if (panic_on_oops)
		panic("Fatal exception");
	do_exit(signr);
}

int __die(const char *str, struct pt_regs *regs, long err)
{
	unsigned short ss;
	unsigned long sp;
	char sym[KSYM_SYMBOL_LEN];

	printk(KERN_DEFAULT "%s: %04lx [#%d] ", str, err & 0xffff, ++die_counter);
	printk(KERN_CONT "SMP ");
	printk(KERN_CONT "\n");
	if (notify_die(DIE_OOPS, str, regs, err, (int)current_fault_record()->trap_nr, 11) ==
	    NOTIFY_STOP)
		return 1;

	print_modules();
	show_regs(regs);
	if (user_mode(regs)) {
		sp = regs->sp;
		ss = (unsigned short)(regs->ss & 0xffff);
	} else {
		sp = kernel_stack_pointer(regs);
		asm volatile("movw %%ss, %0" : "=r"(ss));
	}
	sprint_symbol(sym, regs->ip);
	printk(KERN_EMERG "EIP: [<%08lx>] %s SS:ESP %04x:%08lx\n", regs->ip, sym, ss, sp);
	return 0;
}

void die(const char *str, struct pt_regs *regs, long err)
{
	unsigned long flags = oops_begin();
	int sig = 11;

	if (!user_mode(regs))
		report_bug(regs->ip, regs);
	if (__die(str, regs, err))
		sig = 0;
	oops_end(flags, regs, sig);
}

static int __init kstack_setup(char *s)
{
	unsigned long v;
	if (!s)
		return -EINVAL;
	int ret = kstrtoul(s, 0, &v);
	if (ret)
		return ret;
	kstack_depth_to_print = (int)v;
	return 0;
}
early_param("kstack", kstack_setup);

static int __init code_bytes_setup(char *s)
{
	unsigned long v;
	if (!s)
		return -EINVAL;
	int ret = kstrtoul(s, 0, &v);
	if (ret)
		return ret;
	code_bytes = v > 8192 ? 8192 : (unsigned int)v;
	return 1;
}
__setup("code_bytes=", code_bytes_setup);

// Saving traces: reliability does not matter, the first skip addresses are dropped.
static void save_stack_address(void *data, unsigned long addr, int reliable)
{
	struct stack_trace *trace = (struct stack_trace *)data;
	(void)reliable;
	if (trace->skip > 0) {
		trace->skip--;
		return;
	}
	if (trace->nr_entries < trace->max_entries)
		trace->entries[trace->nr_entries++] = addr;
}

static int save_stack_stack(void *, const char *)
{
	return 0;
}

const struct stacktrace_ops save_stack_ops = {
	.address = save_stack_address,
	.stack = save_stack_stack,
	.walk_stack = print_context_stack,
};

static void save_trace_end(struct stack_trace *trace)
{
	if (trace->nr_entries < trace->max_entries)
		trace->entries[trace->nr_entries++] = ULONG_MAX;
}

void save_stack_trace(struct stack_trace *trace)
{
	dump_trace(NULL, NULL, NULL, 0, &save_stack_ops, trace);
	save_trace_end(trace);
}

void save_stack_trace_regs(struct pt_regs *regs, struct stack_trace *trace)
{
	dump_trace(NULL, regs, NULL, 0, &save_stack_ops, trace);
	save_trace_end(trace);
}

// Read with page faults off: this may run with locks held, in an interrupt, or from a tracer.
static int copy_stack_frame(const void __user *fp, struct stack_frame_user *frame)
{
	int ret;

	if ((unsigned long)fp + sizeof(*frame) > user_addr_max() ||
	    (unsigned long)fp + sizeof(*frame) < (unsigned long)fp)
		return 0;
	ret = 1;
	pagefault_disable();
	if (__copy_from_user_inatomic(frame, fp, sizeof(*frame)))
		ret = 0;
	pagefault_enable();
	return ret;
}

// The user stack by its frame pointers: the interrupted user instruction, then each frame's
// return address, as far as the chain can be read and climbs.
void save_stack_trace_user(struct stack_trace *trace)
{
	const struct pt_regs *const regs = task_pt_regs(current);
	const void __user *fp;

	if (!current->mm)
		return;
	fp = (const void __user *)regs->bp;
	if (trace->nr_entries < trace->max_entries)
		trace->entries[trace->nr_entries++] = regs->ip;
	while (trace->nr_entries < trace->max_entries) {
		struct stack_frame_user frame;

		frame.next_fp = NULL;
		frame.ret_addr = 0;
		if (!copy_stack_frame(fp, &frame))
			break;
		if ((unsigned long)fp < regs->sp)
			break;
		if (frame.ret_addr)
			trace->entries[trace->nr_entries++] = frame.ret_addr;
		if (fp == frame.next_fp)
			break;
		fp = frame.next_fp;
	}
	save_trace_end(trace);
}
