// Task work: callbacks a task runs itself in process context before it next returns to user mode
// or while it exits.
#pragma once
#include <norvo/mm_types.h>
#include <norvo/sched.h>

typedef void (*task_work_func_t)(struct callback_head *);

static inline void init_task_work(struct callback_head *twork, task_work_func_t func)
{
	twork->func = func;
}

extern "C" {
int task_work_add(struct task_struct *task, struct callback_head *work, bool notify);
struct callback_head *task_work_cancel(struct task_struct *task, task_work_func_t func);
void task_work_run(void);
}

static inline void exit_task_work(struct task_struct *)
{
	task_work_run();
}
