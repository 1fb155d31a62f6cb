// The boot task's stack: 8 KB, 8 KB-aligned, the first thing in the data section.
#include <norvo/types.h>
#include <asm/page.h>
#include <asm/thread_info.h>

extern "C" {
extern unsigned long init_thread_union[THREAD_SIZE / sizeof(unsigned long)];
}
// The boot thread is a kernel thread: its user accessors may reach every address until it becomes
// a user process and takes the user limit.
unsigned long init_thread_union[THREAD_SIZE / sizeof(unsigned long)]
	__attribute__((section(".data..init_task"), aligned(THREAD_SIZE))) = {
		0, 0, 0, 0, 0, 0xFFFFFFFFUL, // task, flags, status, cpu, saved_preempt_count, addr_limit
	};
static_assert(TI_addr_limit == 5 * sizeof(unsigned long));
