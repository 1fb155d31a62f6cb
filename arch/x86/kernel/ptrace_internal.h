// Shared by the register-set code (ptrace.cc) and the single-step code (step.cc).
#pragma once
#include <norvo/sched.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>

// The entry frame of a thread: 68 bytes ending 8 bytes below the top of its kernel stack.
static inline struct pt_regs *task_pt_regs(struct task_struct *task)
{
	return (struct pt_regs *)((unsigned long)task->stack + THREAD_SIZE -
				  TOP_OF_KERNEL_STACK_PADDING) - 1;
}
