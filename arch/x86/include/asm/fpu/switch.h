// The FPU's part of the context switch and the save and load steps it shares with the trap and
// kernel-use paths. Inline in the switch itself: between two threads that own the unit every
// switch saves one image and loads another, and the calls, the image decision handed back
// through memory and the stack check it brought cost as much as the steps.
//
// Everything here runs with interrupts or preemption off, on the CPU whose registers it reads.
#pragma once
#include <asm/fpu/internal.h>
#include <asm/fpu/xstate.h>
#include <asm/extable.h>
#include <asm/percpu.h>
#include <norvo/sched.h>

extern "C" {
// Replaces a thread's state that could not be loaded (lazy: dropped; eager: the initial image).
void __fpu_reset_state(struct task_struct *tsk);
}

// On once the boot processor's unit is set up for eager switching with XSAVE, the mode of nearly
// every processor that has the instruction; neither changes after that. The switch then takes
// its own copy of the steps with both known, one patched jump in place of the loads and tests of
// the two feature bits at each step.
extern struct static_key fpu_eager_xsave;

static inline bool has_fxsr(void)
{
	return boot_cpu_has(X86_FEATURE_FXSR);
}

static inline bool has_xsave(void)
{
	return boot_cpu_has(X86_FEATURE_XSAVE);
}

// Returns 1 when the registers still hold the state just saved, 0 when saving disturbed them
// (FNSAVE reinitialises the unit; a pending exception is cleared so that it cannot fire in
// whatever runs next).
template <bool eager_xsave = false>
static __always_inline int fpu_save_init(struct fpu *fpu)
{
	union thread_xstate *st = fpu->state;

	if (eager_xsave || has_xsave()) {
		xsave_state(&st->xsave);
		// x87 in its initial state: nothing can be pending, and XSAVEOPT left the status
		// word in the image as it was. The bit is in the low word: tested alone, the 64-bit
		// test's high half costs no instructions.
		if (!((u32)st->xsave.xsave_hdr.xstate_bv & XSTATE_FP))
			return 1;
	} else if (has_fxsr()) {
		asm volatile("fxsave %0" : "=m"(st->fxsave));
	} else {
		asm volatile("fnsave %0\n\tfwait" : "=m"(st->fsave));
		return 0;
	}
	if (st->fxsave.swd & X87_FSW_ES) {
		asm volatile("fnclex");
		return 0;
	}
	return 1;
}

// A corrupt image makes the restoring instruction fault: the fix-up answers -1. The fix-up is a
// jump to the answer, so that a restore that does not fault sets and tests no result.
template <bool eager_xsave = false>
static __always_inline int restore_fpu_checking(struct fpu *fpu)
{
	union thread_xstate *st = fpu->state;

	// These processors leave the last instruction and operand pointers of the previous owner
	// in place when the image has no pending exception: an integer load replaces them.
	if (boot_cpu_has_bug(X86_BUG_FXSAVE_LEAK))
		asm volatile("fnclex\n\temms\n\tfildl %0" : : "m"(fpu->has_fpu));
	if (eager_xsave || has_xsave())
		asm goto("1: xrstor %0\n" _ASM_EXTABLE(1b, %l[fault])
			 : : "m"(st->xsave), "a"(-1), "d"(-1) : "memory" : fault);
	else if (has_fxsr())
		asm goto("1: fxrstor %0\n" _ASM_EXTABLE(1b, %l[fault])
			 : : "m"(st->fxsave) : "memory" : fault);
	else
		asm goto("1: frstor %0\n" _ASM_EXTABLE(1b, %l[fault])
			 : : "m"(st->fsave) : "memory" : fault);
	return 0;
fault:
	return -1;
}

template <bool eager_xsave = false>
static __always_inline void __thread_fpu_begin(struct task_struct *tsk)
{
	if (!eager_xsave && !use_eager_fpu())
		clts();
	tsk->thread.fpu.has_fpu = 1;
	this_cpu_write(fpu_owner_task, tsk);
}

// The registers still hold next's state: it was the last to own them on this CPU and its image
// has not changed since.
static __always_inline bool fpu_lazy_restore(struct task_struct *next, int cpu)
{
	return next == this_cpu_read(fpu_owner_task) && (unsigned int)cpu == next->thread.fpu.last_cpu;
}

// The CPU's number is read where each step takes it: held from the top, it took a stack slot
// across the save in every switch.
template <bool eager_xsave>
static __always_inline struct fpu_switch_t __switch_fpu_prepare(struct task_struct *old, struct task_struct *next)
{
	struct fpu_switch_t fpu;

	// A thread that used the unit in each of its last slices would only trap at once.
	// The flag is read in place: a call for one bit costs as much again as the test.
	fpu.preload = (next->flags & PF_USED_MATH) &&
		      (eager_xsave || use_eager_fpu() || next->thread.fpu_counter > 5);
	if (old->thread.fpu.has_fpu) {
		old->thread.fpu.last_cpu =
			fpu_save_init<eager_xsave>(&old->thread.fpu) ? raw_smp_processor_id() : ~0U;
		// The registers still hold old's state: fpu_owner_task keeps pointing at it.
		old->thread.fpu.has_fpu = 0;
		if (fpu.preload) {
			// The count of slices with the unit only steers lazy switching.
			if (!eager_xsave)
				next->thread.fpu_counter++;
			next->thread.fpu.has_fpu = 1;
			this_cpu_write(fpu_owner_task, next);
			__builtin_prefetch(next->thread.fpu.state);
		} else if (!eager_xsave && !use_eager_fpu()) {
			stts();
		}
	} else {
		if (!eager_xsave)
			old->thread.fpu_counter = 0;
		old->thread.fpu.last_cpu = ~0U;
		if (fpu.preload) {
			if (!eager_xsave)
				next->thread.fpu_counter++;
			if (fpu_lazy_restore(next, (int)raw_smp_processor_id()))
				fpu.preload = false;
			else
				__builtin_prefetch(next->thread.fpu.state);
			__thread_fpu_begin<eager_xsave>(next);
		}
	}
	return fpu;
}

static __always_inline struct fpu_switch_t switch_fpu_prepare(struct task_struct *old, struct task_struct *next)
{
	if (static_key_false(&fpu_eager_xsave))
		return __switch_fpu_prepare<true>(old, next);
	return __switch_fpu_prepare<false>(old, next);
}

static __always_inline void switch_fpu_finish(struct task_struct *next, struct fpu_switch_t fpu)
{
	if (static_key_false(&fpu_eager_xsave)) {
		if (fpu.preload && restore_fpu_checking<true>(&next->thread.fpu))
			__fpu_reset_state(next);
		return;
	}
	if (fpu.preload && restore_fpu_checking(&next->thread.fpu))
		__fpu_reset_state(next);
}

// switch_fpu_prepare's and switch_fpu_finish's steps in the switch, the load right after the
// save: one test of the mode serves both, where each of the two had its patched jump.
static __always_inline void switch_fpu(struct task_struct *old, struct task_struct *next)
{
	if (static_key_false(&fpu_eager_xsave)) {
		struct fpu_switch_t fpu = __switch_fpu_prepare<true>(old, next);

		if (fpu.preload && restore_fpu_checking<true>(&next->thread.fpu))
			__fpu_reset_state(next);
		return;
	}
	struct fpu_switch_t fpu = __switch_fpu_prepare<false>(old, next);

	if (fpu.preload && restore_fpu_checking(&next->thread.fpu))
		__fpu_reset_state(next);
}
