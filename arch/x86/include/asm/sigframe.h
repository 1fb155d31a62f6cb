// The signal frames a handler finds on its stack, and the register context inside them. These
// are an interface with user programs and debuggers: every offset is fixed.
#pragma once
#include <norvo/types.h>
#include <norvo/signal_types.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>

struct sigcontext {
	u16 gs, __gsh;
	u16 fs, __fsh;
	u16 es, __esh;
	u16 ds, __dsh;
	u32 di;
	u32 si;
	u32 bp;
	u32 sp;
	u32 bx;
	u32 dx;
	u32 cx;
	u32 ax;
	u32 trapno;
	u32 err;
	u32 ip;
	u16 cs, __csh;
	u32 flags;
	u32 sp_at_signal;
	u16 ss, __ssh;
	u32 fpstate;
	u32 oldmask;
	u32 cr2;
};
static_assert(sizeof(struct sigcontext) == 88);
static_assert(__builtin_offsetof(struct sigcontext, trapno) == 48);
static_assert(__builtin_offsetof(struct sigcontext, ip) == 56);
static_assert(__builtin_offsetof(struct sigcontext, flags) == 64);
static_assert(__builtin_offsetof(struct sigcontext, ss) == 72);
static_assert(__builtin_offsetof(struct sigcontext, fpstate) == 76);
static_assert(__builtin_offsetof(struct sigcontext, cr2) == 84);

struct ucontext {
	u32 uc_flags;
	u32 uc_link;
	stack_t uc_stack;
	struct sigcontext uc_mcontext;
	sigset_t uc_sigmask;
};
static_assert(sizeof(struct ucontext) == 116);
static_assert(__builtin_offsetof(struct ucontext, uc_mcontext) == 20);
static_assert(__builtin_offsetof(struct ucontext, uc_sigmask) == 108);

// uc_flags: the frame's FP area carries extended state.
#define UC_FP_XSTATE 0x1

// The legacy FP area reserved inside a non-SA_SIGINFO frame; the real area lies above it.
#define SIGFRAME_FPSTATE_UNUSED 624

struct sigframe {
	u32 pretcode;
	int sig;
	struct sigcontext sc;
	u8 fpstate_unused[SIGFRAME_FPSTATE_UNUSED];
	u32 extramask[_NSIG_WORDS - 1];
	u8 retcode[8];
};
static_assert(sizeof(struct sigframe) == 732);
static_assert(__builtin_offsetof(struct sigframe, sc) == 8);
static_assert(__builtin_offsetof(struct sigframe, extramask) == 720);
static_assert(__builtin_offsetof(struct sigframe, retcode) == 724);

struct rt_sigframe {
	u32 pretcode;
	int sig;
	u32 pinfo;
	u32 puc;
	struct siginfo info;
	struct ucontext uc;
	u8 retcode[8];
};
static_assert(sizeof(struct rt_sigframe) == 268);
static_assert(__builtin_offsetof(struct rt_sigframe, info) == 16);
static_assert(__builtin_offsetof(struct rt_sigframe, uc) == 144);
static_assert(__builtin_offsetof(struct rt_sigframe, retcode) == 260);

// The entry frame of the running thread: 68 bytes ending 8 bytes below the top of its stack.
static inline struct pt_regs *current_pt_regs(void)
{
	return (struct pt_regs *)((unsigned long)current_thread_info() + THREAD_SIZE -
				  TOP_OF_KERNEL_STACK_PADDING) - 1;
}
static inline unsigned long current_user_stack_pointer(void)
{
	return current_pt_regs()->sp;
}
