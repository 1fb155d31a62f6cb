// Events of the die-notifier chain, which lets debuggers and probes claim a trap first.
#pragma once

enum die_val {
	DIE_OOPS = 1,
	DIE_INT3 = 2,
	DIE_DEBUG = 3,
	DIE_PANIC = 4,
	DIE_NMI = 5,
	DIE_DIE = 6,
	DIE_KERNELDEBUG = 7,
	DIE_TRAP = 8,
	DIE_GPF = 9,
	DIE_CALL = 10,
	DIE_PAGE_FAULT = 11,
	DIE_NMIUNKNOWN = 12,
};

struct pt_regs;
struct task_struct;
struct stacktrace_ops;

extern "C" {
unsigned long oops_begin(void);
void oops_end(unsigned long flags, struct pt_regs *regs, int signr);
int __die(const char *str, struct pt_regs *regs, long err);
void die(const char *str, struct pt_regs *regs, long err);
void show_regs(struct pt_regs *regs);
void __show_regs(struct pt_regs *regs, int all);
void show_trace(struct task_struct *t, struct pt_regs *regs, unsigned long *sp, unsigned long bp);
void show_trace_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
			unsigned long bp, const char *log_lvl);
void show_stack_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *sp,
			unsigned long bp, const char *log_lvl);
void show_stack(struct task_struct *task, unsigned long *sp);
void printk_address(unsigned long address);
int is_valid_bugaddr(unsigned long addr);
extern int kstack_depth_to_print;
extern unsigned int code_bytes;
extern int die_counter;
extern int die_owner;
extern unsigned int die_nest_count;
}
