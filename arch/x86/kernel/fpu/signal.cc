// Thread ownership of the FPU registers (lazy: CR0.TS set means the registers are not the
// running thread's, and its next FPU instruction traps to load its image) and the floating-point
// area of signal frames.
//
// has_fpu changes only on the owning thread's CPU with preemption or interrupts off: a thread
// owns the registers from math_state_restore until it is switched out, drops them or the kernel
// borrows the unit. The frame area is untrusted user memory: it is checked and copied into the
// image with every control field masked before the registers can ever load it.
#include <norvo/kernel.h>
#include <norvo/sched.h>
#include <norvo/preempt.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/uaccess.h>
#include <asm/uaccess.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/fpu/internal.h>
#include <asm/fpu/signal.h>
#include <norvo/signal.h>

static inline bool has_fxsr(void)
{
	return boot_cpu_has(X86_FEATURE_FXSR);
}

static void fpu_save_regs(union thread_xstate *st)
{
	if (has_fxsr()) {
		asm volatile("fxsave %0" : "=m"(st->fxsave));
		// Pending exceptions would fire in whatever runs next.
		asm volatile("fnclex");
	} else {
		asm volatile("fnsave %0; fwait" : "=m"(st->fsave));
	}
}

static void fpu_load_regs(union thread_xstate *st)
{
	if (has_fxsr())
		asm volatile("fxrstor %0" : : "m"(st->fxsave));
	else
		asm volatile("frstor %0" : : "m"(st->fsave));
}

bool fpu_used_math(struct task_struct *tsk)
{
	return tsk->flags & PF_USED_MATH;
}

// Extended state is not enabled: frames carry the FXSAVE (or FNSAVE) image only.
bool fpu_has_xsave(void)
{
	return false;
}

void fpu_unlazy_save(struct task_struct *tsk)
{
	unsigned long flags;

	local_irq_save(flags);
	if (tsk->thread.fpu.has_fpu) {
		fpu_save_regs(tsk->thread.fpu.state);
		tsk->thread.fpu.has_fpu = 0;
		stts();
	}
	local_irq_restore(flags);
}

void switch_fpu_prepare(struct task_struct *prev)
{
	if (prev->thread.fpu.has_fpu) {
		fpu_save_regs(prev->thread.fpu.state);
		prev->thread.fpu.has_fpu = 0;
		stts();
	}
}

void fpu_reset_state(struct task_struct *tsk)
{
	unsigned long flags;

	local_irq_save(flags);
	if (tsk->thread.fpu.has_fpu) {
		tsk->thread.fpu.has_fpu = 0;
		asm volatile("fnclex");
		stts();
	}
	tsk->flags &= ~PF_USED_MATH;
	local_irq_restore(flags);
}

// The #NM trap: the running thread touched the FPU while another's (or no) state was loaded.
void math_state_restore(void)
{
	struct task_struct *tsk = current;

	if (!fpu_used_math(tsk)) {
		local_irq_enable();
		if (alloc_thread_xstate(tsk)) {
			// No memory for the image: the thread cannot use the unit.
			force_sig(SIGKILL, tsk);
			local_irq_disable();
			return;
		}
		local_irq_disable();
		fpu_finit(&tsk->thread.fpu);
		tsk->flags |= PF_USED_MATH;
	}
	clts();
	fpu_load_regs(tsk->thread.fpu.state);
	tsk->thread.fpu.has_fpu = 1;
	tsk->thread.fpu_counter++;
}

unsigned int fpu_sig_area_size(void)
{
	return has_fxsr() ? FP_LEGACY_HEADER_SIZE + sizeof(struct i387_fxsave_struct)
			  : sizeof(struct i387_fsave_struct);
}

unsigned long fpu_alloc_mathframe(unsigned long sp, void __user **fpstate)
{
	unsigned long buf;

	if (has_fxsr()) {
		unsigned long fx = (sp - sizeof(struct i387_fxsave_struct)) & ~63UL;
		buf = fx - FP_LEGACY_HEADER_SIZE;
	} else {
		buf = (sp - sizeof(struct i387_fsave_struct)) & ~63UL;
	}
	*fpstate = (void __user *)buf;
	return buf;
}

// Returns 0, -1 after a fault, or -EACCES for an area outside the address limit.
int save_xstate_sig(void __user *buf)
{
	struct task_struct *tsk = current;
	union thread_xstate *st = tsk->thread.fpu.state;
	unsigned int size = fpu_sig_area_size();

	if (!access_ok(VERIFY_WRITE, buf, size))
		return -EACCES;
	fpu_unlazy_save(tsk);

	if (!has_fxsr()) {
		if (__copy_to_user(buf, &st->fsave, sizeof(st->fsave)))
			return -1;
		// The status word is repeated where FXSR frames keep it.
		if (put_user((u32)st->fsave.swd, (u32 __user *)((u8 __user *)buf + 108)))
			return -1;
		return 0;
	}

	u8 __user *hdr = (u8 __user *)buf;
	u8 __user *fx = hdr + FP_LEGACY_HEADER_SIZE;
	struct user_i387_ia32_struct env;
	static const u32 no_sw_bytes[12] = {};

	if (__copy_to_user(fx, &st->fxsave, sizeof(st->fxsave)))
		goto fault;
	fxsave_to_user_i387(&env, &st->fxsave);
	if (__copy_to_user(hdr, &env, sizeof(env)) ||
	    put_user(st->fxsave.swd, (u16 __user *)(hdr + 108)) ||
	    put_user((u16)0, (u16 __user *)(hdr + 110)))
		goto fault;
	// No extended-state record: software bytes are zero.
	if (__copy_to_user(fx + 464, no_sw_bytes, sizeof(no_sw_bytes)))
		goto fault;
	return 0;
fault:
	return -1;
}

int restore_xstate_sig(void __user *buf)
{
	struct task_struct *tsk = current;
	union thread_xstate *st;
	unsigned int size = fpu_sig_area_size();
	int err = 0;

	if (!buf) {
		fpu_reset_state(tsk);
		return 0;
	}
	if ((unsigned long)buf + size < (unsigned long)buf || !access_ok(VERIFY_READ, buf, size))
		return -EACCES;
	if (!fpu_used_math(tsk)) {
		if (alloc_thread_xstate(tsk))
			return -1;
	}
	// The image is being rewritten: a switch in the middle must neither save nor load it.
	fpu_reset_state(tsk);
	st = tsk->thread.fpu.state;

	if (has_fxsr()) {
		struct user_i387_ia32_struct env;

		if (__copy_from_user(&st->fxsave, (u8 __user *)buf + FP_LEGACY_HEADER_SIZE,
				     sizeof(st->fxsave)) ||
		    __copy_from_user(&env, buf, sizeof(env))) {
			err = -1;
		} else {
			// Reserved MXCSR bits would fault the load.
			st->fxsave.mxcsr &= mxcsr_feature_mask;
			user_i387_to_fxsave(&st->fxsave, &env);
		}
	} else if (__copy_from_user(&st->fsave, buf, sizeof(st->fsave))) {
		err = -1;
	}
	if (err)
		fpu_finit(&tsk->thread.fpu);
	tsk->flags |= PF_USED_MATH;
	return err;
}
