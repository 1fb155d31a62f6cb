// What program loading asks of the architecture: the start of a new image's first thread, the
// placement of its stack and break, and the extra pages (the vDSO) every program gets.
#pragma once
#include <norvo/types.h>

#define ELF_CLASS 1
#define ELF_DATA 1
#define ELF_ARCH 3
#define ELF_EXEC_PAGESIZE 4096
// ET_DYN programs without a fixed address go to two thirds of the user space.
#define ELF_ET_DYN_BASE 0x80000000UL
#define ELF_PLATFORM_CLKTCK 100

struct pt_regs;
struct mm_struct;
struct norvo_binprm;

// The alignment of mappings that some processors want for their instruction cache (AMD family
// 0x15 shares it between the cores of a compute unit): filled by their set-up, for 32-bit and
// 64-bit tasks; flags -1 until then.
enum align_flags {
	ALIGN_VA_32 = 1 << 0,
	ALIGN_VA_64 = 1 << 1,
};
struct va_alignment {
	int flags;
	unsigned long mask;
	unsigned long bits;
};

// The pages below the top of the address space that the stack's top is drawn from.
#define STACK_RND_MASK 0x7ffUL

extern "C" {
extern struct va_alignment va_align;
void start_thread(struct pt_regs *regs, unsigned long new_ip, unsigned long new_sp);
void flush_thread(void);
unsigned long arch_align_stack(unsigned long sp);
unsigned long arch_randomize_brk(struct mm_struct *mm);
unsigned long arch_mmap_rnd(void);
int arch_setup_additional_pages(struct norvo_binprm *bprm, int uses_interp);
// The frame the current thread's user registers were saved in at kernel entry.
struct pt_regs *current_user_regs(void);
}
