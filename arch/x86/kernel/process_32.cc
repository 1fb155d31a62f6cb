// The running thread of each CPU: its task, its stack top and its preemption word.
#include <norvo/sched.h>
#include <asm/percpu.h>

extern "C" {
DEFINE_PER_CPU(struct task_struct *, current_task) = &init_task;
DEFINE_PER_CPU(int, __preempt_count) = INIT_PREEMPT_COUNT;
DEFINE_PER_CPU(unsigned long, cpu_current_top_of_stack) =
	(unsigned long)&init_thread_union + THREAD_SIZE;
}
