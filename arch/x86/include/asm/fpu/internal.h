// The FPU's per-CPU start-up and the rules for kernel code that borrows the unit.
#pragma once
#include <asm/fpu/types.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>

struct task_struct;

#define XSTATE_FP 0x1
#define XSTATE_SSE 0x2
#define MXCSR_DEFAULT 0x1f80
// The status word's exception-summary bit: an unmasked exception is pending.
#define X87_FSW_ES 0x0080

extern "C" {
extern unsigned int xstate_size;
extern unsigned int mxcsr_feature_mask;
extern int eagerfpu;
DECLARE_PER_CPU(u8, in_kernel_fpu);
// The thread whose state this CPU's registers hold (or last held, unchanged since it was saved).
DECLARE_PER_CPU(struct task_struct *, fpu_owner_task);

void fpu_detect(struct cpuinfo_x86 *c);
void fpu_init(void);
void eager_fpu_init(void);
void fpu_finit(struct fpu *fpu);
bool irq_fpu_usable(void);
void __kernel_fpu_begin(void);
void __kernel_fpu_end(void);
void kernel_fpu_begin(void);
void kernel_fpu_end(void);
void kernel_fpu_disable(void);
void kernel_fpu_enable(void);

// Thread ownership of the registers.
int init_fpu(struct task_struct *tsk);
void unlazy_fpu(struct task_struct *tsk);
void drop_fpu(struct task_struct *tsk);
// A new thread's copy of the source's state (the source is the running thread when it owns
// the registers).
void fpu_copy(struct task_struct *dst, struct task_struct *src);
// The live registers into an image just allocated, as into one cleared whole (eager switching).
void fpu_save_fresh(union thread_xstate *st);
void math_state_restore(void);

// Conversions between the FXSAVE image and the 108-byte legacy view.
void fxsave_to_user_i387(struct user_i387_ia32_struct *env, const struct i387_fxsave_struct *fxsave);
void user_i387_to_fxsave(struct i387_fxsave_struct *fxsave, const struct user_i387_ia32_struct *env);
unsigned long twd_fxsr_to_i387(const struct i387_fxsave_struct *fxsave);
unsigned short twd_i387_to_fxsr(unsigned short twd);
}

static inline bool use_eager_fpu(void)
{
	return boot_cpu_has(X86_FEATURE_EAGER_FPU);
}

// What the switch-out step decided about the thread coming in: whether its image is loaded
// once the stack switch is done.
struct fpu_switch_t {
	bool preload;
};

