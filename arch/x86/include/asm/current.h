// The running task: the per-CPU current_task, rewritten by the context switch.
#pragma once
#include <norvo/compiler.h>

struct task_struct;

extern "C" {
// Per-CPU (defined with the context switch).
extern struct task_struct *current_task;
}

static __always_inline struct task_struct *get_current(void)
{
	struct task_struct *t;
	asm("movl %%fs:%1, %0" : "=r"(t) : "m"(current_task));
	return t;
}

#define current get_current()
