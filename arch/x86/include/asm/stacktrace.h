// The stack walker's interface: a table of three callbacks that every trace in the system uses.
#pragma once
#include <norvo/types.h>
#include <asm/percpu.h>

struct thread_info;
struct task_struct;
struct pt_regs;
struct stack_trace;

struct stacktrace_ops {
	void (*address)(void *data, unsigned long address, int reliable);
	int (*stack)(void *data, const char *name);
	unsigned long (*walk_stack)(struct thread_info *tinfo, unsigned long *stack,
				    unsigned long bp, const struct stacktrace_ops *ops, void *data,
				    unsigned long *end, int *graph);
};

// The layout a frame-pointer chain has on the kernel stack.
struct stack_frame {
	struct stack_frame *next_frame;
	unsigned long return_address;
};

struct stack_frame_user {
	const void __user *next_fp;
	unsigned long ret_addr;
};

extern "C" {
extern const struct stacktrace_ops print_trace_ops, save_stack_ops;
void dump_trace(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
		unsigned long bp, const struct stacktrace_ops *ops, void *data);
unsigned long print_context_stack(struct thread_info *tinfo, unsigned long *stack, unsigned long bp,
				  const struct stacktrace_ops *ops, void *data, unsigned long *end,
				  int *graph);
unsigned long print_context_stack_bp(struct thread_info *tinfo, unsigned long *stack,
				     unsigned long bp, const struct stacktrace_ops *ops, void *data,
				     unsigned long *end, int *graph);
void save_stack_trace(struct stack_trace *trace);
void save_stack_trace_regs(struct pt_regs *regs, struct stack_trace *trace);
void save_stack_trace_user(struct stack_trace *trace);
// The per-CPU interrupt stacks (8 KB each); word 0 holds the stack pointer that was left.
DECLARE_PER_CPU(unsigned long *, hardirq_stack);
DECLARE_PER_CPU(unsigned long *, softirq_stack);
}
