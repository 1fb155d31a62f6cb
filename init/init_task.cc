// The boot task's stack: 8 KB, 8 KB-aligned, the first thing in the data section.
#include <norvo/types.h>
#include <asm/page.h>

extern "C" {
extern unsigned long init_thread_union[THREAD_SIZE / sizeof(unsigned long)];
}
unsigned long init_thread_union[THREAD_SIZE / sizeof(unsigned long)]
	__attribute__((section(".data..init_task"), aligned(THREAD_SIZE)));
