// The context switch on 32-bit x86: the thread state a switch loads, and the register half.
//
// switch_to(prev, next, last) first moves this CPU over to next while still on prev's stack, with
// interrupts off: the FPU images, the TLS descriptors, the preemption word, the extra thread
// state, the TSS's ring-0 stack, the stack-top word and current_task. It then saves prev's flags
// and frame pointer on prev's stack and its stack pointer and resume address in prev->thread,
// loads next's stack, installs next's stack-protector canary in the canary segment and jumps to
// next's resume address. A thread that was switched out resumes at label 1 with its own stack; a
// new thread resumes at ret_from_fork or ret_from_kernel_thread. Either way eax holds the task
// that ran before it on this CPU, which the caller receives as `last`. Every other register is
// clobbered.
//
// The steps before the stack change are in line in the switch: run as a function of their own
// on next's stack, they saved and restored four registers that the register half clobbers
// anyway. Nothing between current_task's store and the stack change looks at either.
#pragma once
#include <asm/segment.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <asm/fpu/switch.h>
#include <norvo/preempt.h>
#include <norvo/sched.h>

extern "C" {
void __switch_to_xtra(struct task_struct *prev_p, struct task_struct *next_p,
		      struct tss_struct *tss);
// A thread whose sysenter selector differs from the TSS's.
void __native_load_ss1(struct thread_struct *thread);
}

// Thread flags that need work at a switch: of the thread leaving, and of the thread arriving.
static constexpr u32 _THREAD_WORK_CTXSW_PREV = 0x2410800;
static constexpr u32 _THREAD_WORK_CTXSW_NEXT = 0x2410000;

// The native load of the ring-0 stack: ss1 and the sysenter selector follow sysenter_cs. This
// CPU's TSS is reached through the per-CPU segment, each field in one instruction, where its
// address took two more at every switch.
// The fields are packed, which the per-CPU accessors' references cannot bind: the moves are
// written out.
static __always_inline void native_load_sp0(struct thread_struct *thread)
{
	unsigned long ss1;

	asm volatile("movl %1, %%fs:%0" : "=m"(cpu_tss.x86_tss.sp0) : "r"(thread->sp0) : "memory");
	asm volatile("movzwl %%fs:%1, %0" : "=r"(ss1) : "m"(cpu_tss.x86_tss.ss1));
	if (unlikely(ss1 != thread->sysenter_cs))
		__native_load_ss1(thread);
}

// This CPU's GDT through the per-CPU base, as the TSS is reached above: the lookup by CPU number
// took a second load at every switch.
static __always_inline void load_TLS(struct thread_struct *t)
{
	struct desc_struct *gdt = *this_cpu_ptr(&gdt_page);

	for (unsigned int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++)
		gdt[GDT_ENTRY_TLS_MIN + i] = t->tls_array[i];
}

// The thread state of next loaded on this CPU, prev's saved.
static __always_inline void __switch_to(struct task_struct *prev_p, struct task_struct *next_p)
{
	struct thread_struct *next = &next_p->thread;

	// A switch that loads no image makes no call. The load comes at once: nothing below touches
	// the unit, and held to the end the decision took a stack slot across every step between.
	switch_fpu(prev_p, next_p);
	// Nearly every thread has no TLS descriptor: between two of them the empty slots stay as
	// they are, without the copy.
	if (next->tls_used || this_cpu_read(gdt_tls_used)) {
		load_TLS(next);
		this_cpu_write(gdt_tls_used, next->tls_used);
	}

	// Held here: the count's store clobbers memory, and the flags' test would load them again.
	struct thread_info *prev_ti = task_thread_info(prev_p), *next_ti = task_thread_info(next_p);

	prev_ti->saved_preempt_count = raw_preempt_word();
	preempt_count_set(next_ti->saved_preempt_count);

	if (unlikely((prev_ti->flags & _THREAD_WORK_CTXSW_PREV) ||
		     (next_ti->flags & _THREAD_WORK_CTXSW_NEXT)))
		__switch_to_xtra(prev_p, next_p, this_cpu_ptr(&cpu_tss));

	native_load_sp0(next);
	// cpu_current_top_of_stack is this same word (entry_32.S).
	asm volatile("movl %1, %%fs:%0"
		     : "=m"(kernel_stack)
		     : "r"((unsigned long)task_stack_page(next_p) + THREAD_SIZE)
		     : "memory");
	asm volatile("movl %1, %%fs:%0" : "=m"(current_task) : "r"(next_p) : "memory");
}

// ebx is written before the jump, whose operand must not be addressed through it.
#define switch_to(prev, next, last)                                                         \
	do {                                                                                \
		unsigned long ebx, ecx, edx, esi, edi;                                      \
		struct task_struct *__prev = (prev), *__next = (next);                      \
		/* Fresh values for the allocator: the switch's own copies stay on the */   \
		/* stack, and each step here loaded them again. */                          \
		asm("" : "+r"(__prev), "+r"(__next));                                       \
		__switch_to(__prev, __next);                                                \
		asm volatile("pushfl\n\t"                                                   \
			     "pushl %%ebp\n\t"                                              \
			     "movl %%esp, %[prev_sp]\n\t"                                   \
			     "movl %[next_sp], %%esp\n\t"                                   \
			     "movl $1f, %[prev_ip]\n\t"                                     \
			     "movl %c[task_canary](%[next]), %%ebx\n\t"                     \
			     "movl %%ebx, %%gs:20\n\t"                                      \
			     "jmp *%[next_ip]\n"                                            \
			     "1:\t"                                                         \
			     "popl %%ebp\n\t"                                               \
			     "popfl\n"                                                      \
			     : [prev_sp] "=m"(__prev->thread.sp), [prev_ip] "=m"(__prev->thread.ip), \
			       "=a"(last), "=&b"(ebx), "=c"(ecx), "=d"(edx), "=S"(esi), "=D"(edi) \
			     : [next_sp] "m"(__next->thread.sp), [next_ip] "m"(__next->thread.ip), \
			       [task_canary] "i"(__builtin_offsetof(struct task_struct, stack_canary)), \
			       [prev] "a"(__prev), [next] "d"(__next)                              \
			     : "memory");                                                   \
	} while (0)
