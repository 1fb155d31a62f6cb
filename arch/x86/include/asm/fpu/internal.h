// The FPU's per-CPU start-up and the rules for kernel code that borrows the unit.
#pragma once
#include <asm/fpu/types.h>
#include <asm/processor.h>

#define XSTATE_FP 0x1
#define XSTATE_SSE 0x2
#define MXCSR_DEFAULT 0x1f80

extern "C" {
extern unsigned int xstate_size;
extern unsigned int mxcsr_feature_mask;
extern int eagerfpu;
DECLARE_PER_CPU(u8, in_kernel_fpu);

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

// Conversions between the FXSAVE image and the 108-byte legacy view.
void fxsave_to_user_i387(struct user_i387_ia32_struct *env, const struct i387_fxsave_struct *fxsave);
void user_i387_to_fxsave(struct i387_fxsave_struct *fxsave, const struct user_i387_ia32_struct *env);
unsigned long twd_fxsr_to_i387(const struct i387_fxsave_struct *fxsave);
unsigned short twd_i387_to_fxsr(unsigned short twd);
}
