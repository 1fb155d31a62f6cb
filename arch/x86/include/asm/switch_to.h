// The register half of a context switch.
//
// switch_to(prev, next, last) saves prev's flags and frame pointer on prev's stack, its stack
// pointer and resume address in prev->thread, loads next's stack, installs next's stack-protector
// canary in the canary segment and jumps to __switch_to with next's resume address as its return
// address. A thread that was switched out resumes at label 1 with its own stack; a new thread
// resumes at ret_from_fork or ret_from_kernel_thread. Either way eax holds the task that ran
// before it on this CPU, which the caller receives as `last`. Every other register is clobbered.
#pragma once
#include <asm/segment.h>

struct task_struct;

extern "C" {
struct task_struct *__switch_to(struct task_struct *prev_p, struct task_struct *next_p);
}

#define switch_to(prev, next, last)                                                         \
	do {                                                                                \
		unsigned long ebx, ecx, edx, esi, edi;                                      \
		asm volatile("pushfl\n\t"                                                   \
			     "pushl %%ebp\n\t"                                              \
			     "movl %%esp, %[prev_sp]\n\t"                                   \
			     "movl %[next_sp], %%esp\n\t"                                   \
			     "movl $1f, %[prev_ip]\n\t"                                     \
			     "pushl %[next_ip]\n\t"                                         \
			     "movl %c[task_canary](%[next]), %%ebx\n\t"                     \
			     "movl %%ebx, %%gs:20\n\t"                                      \
			     "jmp __switch_to\n"                                            \
			     "1:\t"                                                         \
			     "popl %%ebp\n\t"                                               \
			     "popfl\n"                                                      \
			     : [prev_sp] "=m"(prev->thread.sp), [prev_ip] "=m"(prev->thread.ip),  \
			       "=a"(last), "=b"(ebx), "=c"(ecx), "=d"(edx), "=S"(esi), "=D"(edi) \
			     : [next_sp] "m"(next->thread.sp), [next_ip] "m"(next->thread.ip),    \
			       [task_canary] "i"(__builtin_offsetof(struct task_struct, stack_canary)), \
			       [prev] "a"(prev), [next] "d"(next)                                  \
			     : "memory");                                                   \
	} while (0)
