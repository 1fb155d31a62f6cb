// The block at the base of every 8 KB kernel stack, and the work flags the entry code tests on
// the way in and out. The running thread's stack top is the per-CPU kernel_stack, read through fs.
#pragma once
#include <asm/page.h>

#define THREAD_SYSCALL_TRACE 0
#define THREAD_NOTIFY_RESUME 1
#define THREAD_SIGNAL_PENDING 2
#define THREAD_NEED_RESCHED 3
#define THREAD_SINGLE_STEP 4
#define THREAD_SYSCALL_EMU 6
#define THREAD_SYSCALL_AUDIT 7
#define THREAD_SECCOMP 8
#define THREAD_USER_RETURN_NOTIFY 11
#define THREAD_UPROBE 12
#define THREAD_NO_TSC 16
#define THREAD_NOHZ 19
#define THREAD_MEMDIE 20
#define THREAD_POLLING 21
#define THREAD_IO_BITMAP 22
#define THREAD_FORCED_TF 24
#define THREAD_BLOCK_STEP 25
#define THREAD_LAZY_MMU 27
#define THREAD_SYSCALL_TRACEPOINT 28

#define _THREAD_NEED_RESCHED (1 << THREAD_NEED_RESCHED)
#define _THREAD_SYSCALL_AUDIT (1 << THREAD_SYSCALL_AUDIT)

// The groups the entry code folds every slow feature into (one test on entry, one on exit).
#define _THREAD_WORK_SYSCALL_ENTRY 0x100801d1
#define _THREAD_WORK_SYSCALL_ENTRY_NOAUDIT 0x10080151
#define _THREAD_ALLWORK_MASK 0x1008feff
#define _THREAD_ALLWORK_NOAUDIT 0x1008fe7f
#define _THREAD_WORK_SYSCALL_EXIT 0x10080091
#define _THREAD_WORK_MASK 0xfe2e

// Byte offsets used by assembly, checked against the structure below.
#define TI_task 0
#define TI_flags 4
#define TI_status 8
#define TI_cpu 12
#define TI_saved_preempt_count 16
#define TI_addr_limit 20
#define TI_sysenter_return 24
#define TI_uaccess_bits 28

#define TOP_OF_KERNEL_STACK_PADDING 8

#ifdef __ASSEMBLER__
/* The running thread's thread_info: one stack below the per-CPU stack top. */
#define GET_THREAD_INFO(reg)		\
	movl %fs:kernel_stack, reg;	\
	subl $THREAD_SIZE, reg
#else
#include <norvo/types.h>
#include <asm/percpu.h>

struct task_struct;

struct thread_info {
	struct task_struct *task;
	u32 flags;
	u32 status;
	u32 cpu;
	int saved_preempt_count;
	unsigned long addr_limit;
	void *sysenter_return;
	unsigned int sig_on_uaccess_error : 1;
	unsigned int uaccess_err : 1;
};
static_assert(__builtin_offsetof(struct thread_info, flags) == TI_flags);
static_assert(__builtin_offsetof(struct thread_info, addr_limit) == TI_addr_limit);
static_assert(__builtin_offsetof(struct thread_info, sysenter_return) == TI_sysenter_return);

extern "C" {
// One past the top of the running thread's stack; per-CPU, rewritten at every switch. The two
// names are one word (entry_32.S defines both); the entry code's GET_THREAD_INFO reads kernel_stack.
DECLARE_PER_CPU(unsigned long, kernel_stack);
DECLARE_PER_CPU(unsigned long, cpu_current_top_of_stack);
}

static __always_inline unsigned long this_cpu_kernel_stack(void)
{
	return this_cpu_read(kernel_stack);
}

static __always_inline struct thread_info *current_thread_info(void)
{
	return (struct thread_info *)(this_cpu_kernel_stack() - THREAD_SIZE);
}
#endif
