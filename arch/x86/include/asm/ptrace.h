// The register frame that every kernel entry saves on the thread's stack (entry_32.S builds it).
// The layout is also the user_regs_struct that debuggers and core dumps see, so it never changes.
#pragma once

#define PT_BX 0
#define PT_CX 4
#define PT_DX 8
#define PT_SI 12
#define PT_DI 16
#define PT_BP 20
#define PT_AX 24
#define PT_DS 28
#define PT_ES 32
#define PT_FS 36
#define PT_GS 40
#define PT_ORIG_AX 44
#define PT_IP 48
#define PT_CS 52
#define PT_FLAGS 56
#define PT_SP 60
#define PT_SS 64
#define PT_REGS_SIZE 68

#define SEGMENT_RPL_MASK 0x3
#define USER_RPL 0x3
#define X86_VM_MASK 0x00020000

#ifndef __ASSEMBLER__
#include <norvo/types.h>

struct pt_regs {
	unsigned long bx;
	unsigned long cx;
	unsigned long dx;
	unsigned long si;
	unsigned long di;
	unsigned long bp;
	unsigned long ax;
	unsigned long ds;
	unsigned long es;
	unsigned long fs;
	unsigned long gs;
	unsigned long orig_ax;
	unsigned long ip;
	unsigned long cs;
	unsigned long flags;
	unsigned long sp;
	unsigned long ss;
};
static_assert(sizeof(struct pt_regs) == PT_REGS_SIZE);
static_assert(__builtin_offsetof(struct pt_regs, ax) == PT_AX);
static_assert(__builtin_offsetof(struct pt_regs, gs) == PT_GS);
static_assert(__builtin_offsetof(struct pt_regs, orig_ax) == PT_ORIG_AX);
static_assert(__builtin_offsetof(struct pt_regs, ip) == PT_IP);
static_assert(__builtin_offsetof(struct pt_regs, ss) == PT_SS);

static inline int user_mode(const struct pt_regs *regs)
{
	return (regs->cs & SEGMENT_RPL_MASK) == USER_RPL || (regs->flags & X86_VM_MASK);
}

// A frame taken in kernel mode has no sp/ss words: the interrupted stack continued right where
// the sp slot would be.
static inline unsigned long kernel_stack_pointer(struct pt_regs *regs)
{
	return (unsigned long)&regs->sp;
}

static inline unsigned long instruction_pointer(const struct pt_regs *regs) { return regs->ip; }
#endif
