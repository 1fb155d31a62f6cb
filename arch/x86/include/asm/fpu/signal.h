// A thread's FPU state as the signal code sees it: whether the thread has used the unit, the
// floating-point area a signal frame carries, and the reset a handler starts with.
#pragma once
#include <norvo/types.h>

struct task_struct;

// The legacy FNSAVE-format header in front of the FXSAVE image of a frame's area.
#define FP_LEGACY_HEADER_SIZE 112

extern "C" {
bool fpu_used_math(struct task_struct *tsk);
bool fpu_has_xsave(void);
// Places the area below sp and answers the new stack pointer (the area's start).
unsigned long fpu_alloc_mathframe(unsigned long sp, void __user **fpstate);
// The area's total size: the header, the image and, with XSAVE, the trailing magic word.
unsigned int fpu_sig_area_size(void);
// The FXSAVE image of an area that starts at buf (the area itself without FXSR).
void __user *fpu_frame_fx(void __user *buf);
int save_xstate_sig(void __user *buf, void __user *buf_fx, int size);
int __restore_xstate_sig(void __user *buf, void __user *buf_fx, int size);
int restore_xstate_sig(void __user *buf);
// Lazy switching drops the state; eager switching loads the initial image in its place.
void fpu_reset_state(struct task_struct *tsk);
int alloc_thread_xstate(struct task_struct *tsk);
}
