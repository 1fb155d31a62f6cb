// The floating-point area of signal frames. The area is untrusted user memory: it is checked and
// copied into the thread's image with every control field masked before the registers can ever
// load it.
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
#include <asm/fpu/xstate.h>
#include <norvo/signal.h>

static inline bool has_fxsr(void)
{
	return boot_cpu_has(X86_FEATURE_FXSR);
}

static inline bool has_xsave(void)
{
	return boot_cpu_has(X86_FEATURE_XSAVE);
}

notrace bool fpu_used_math(struct task_struct *tsk)
{
	return tsk->flags & PF_USED_MATH;
}

bool fpu_has_xsave(void)
{
	return has_xsave();
}

unsigned int fpu_sig_area_size(void)
{
	if (has_xsave())
		return FP_LEGACY_HEADER_SIZE + xstate_size + FP_XSTATE_MAGIC2_SIZE;
	return has_fxsr() ? FP_LEGACY_HEADER_SIZE + sizeof(struct i387_fxsave_struct)
			  : sizeof(struct i387_fsave_struct);
}

void __user *fpu_frame_fx(void __user *buf)
{
	return has_fxsr() ? (u8 __user *)buf + FP_LEGACY_HEADER_SIZE : buf;
}

unsigned long fpu_alloc_mathframe(unsigned long sp, void __user **fpstate)
{
	unsigned long buf;

	if (has_fxsr()) {
		unsigned long s = xstate_size + (has_xsave() ? FP_XSTATE_MAGIC2_SIZE : 0);
		unsigned long fx = (sp - s) & ~63UL;
		buf = fx - FP_LEGACY_HEADER_SIZE;
	} else {
		buf = (sp - sizeof(struct i387_fsave_struct)) & ~63UL;
	}
	*fpstate = (void __user *)buf;
	return buf;
}

// The legacy header in front of the image: what a program that knows nothing of FXSAVE reads.
static int save_fsave_header(struct task_struct *tsk, void __user *buf)
{
	union thread_xstate *st = tsk->thread.fpu.state;
	u8 __user *hdr = (u8 __user *)buf;

	if (has_fxsr()) {
		struct user_i387_ia32_struct env;

		fxsave_to_user_i387(&env, &st->fxsave);
		if (__copy_to_user(hdr, &env, sizeof(env)) ||
		    put_user(st->fxsave.swd, (u16 __user *)(hdr + 108)) ||
		    put_user((u16)0, (u16 __user *)(hdr + 110)))
			return -1;
	} else {
		u32 swd;

		// The status word is repeated where FXSR frames keep it.
		if (__get_user(swd, (u32 __user *)(hdr + 4)) ||
		    put_user(swd, (u32 __user *)(hdr + 108)))
			return -1;
	}
	return 0;
}

// The record that tells a reader how much of the area is extended state, and the word after
// the image that shows the area was not cut short.
static int save_xstate_epilog(void __user *buf_fx)
{
	u8 __user *fx = (u8 __user *)buf_fx;
	static const struct _fpx_sw_bytes no_sw_bytes = {};
	const struct _fpx_sw_bytes *sw = has_xsave() ? &fx_sw_reserved : &no_sw_bytes;

	if (__copy_to_user(fx + __builtin_offsetof(struct i387_fxsave_struct, sw_reserved), sw,
			   sizeof(*sw)))
		return -1;
	if (!has_xsave())
		return 0;

	u32 __user *bv = (u32 __user *)(fx + sizeof(struct i387_fxsave_struct));
	u32 low;
	if (put_user(FP_XSTATE_MAGIC2, (u32 __user *)(fx + xstate_size)) || __get_user(low, bv))
		return -1;
	// A program that rewrites the legacy parts must see them loaded back at sigreturn.
	low |= XSTATE_FPSSE;
	if (put_user(low, bv))
		return -1;
	return 0;
}

// Returns 0, -1 after a fault, or -EACCES for an area outside the address limit.
int save_xstate_sig(void __user *buf, void __user *buf_fx, int size)
{
	struct task_struct *tsk = current;
	bool ia32_fxstate = buf != buf_fx;

	if (!access_ok(VERIFY_WRITE, buf, size))
		return -EACCES;
	// The image is written through the thread's copy, which the registers are saved into first
	// (eager switching keeps them: the handler's reset replaces them anyway).
	unlazy_fpu(tsk);
	if (has_xsave() && boot_cpu_has(X86_FEATURE_XSAVEOPT))
		__sanitize_i387_state(tsk);
	if (__copy_to_user(buf_fx, tsk->thread.fpu.state, xstate_size))
		return -1;
	if ((ia32_fxstate || !has_fxsr()) && save_fsave_header(tsk, buf))
		return -1;
	if (has_fxsr() && save_xstate_epilog(buf_fx))
		return -1;
	return 0;
}

// What a frame supplies is never loaded as it stands: MXCSR reserved bits, header reserved words
// and components that are not enabled (or not claimed by the frame) would fault or leak.
static void sanitize_restored_xstate(union thread_xstate *st, const struct user_i387_ia32_struct *env,
				     u64 xstate_bv, bool fx_only)
{
	if (has_xsave()) {
		struct xsave_hdr_struct *hdr = &st->xsave.xsave_hdr;

		memset(hdr->reserved, 0, sizeof(hdr->reserved));
		// The standard form is the only one loaded; any other value faults the load.
		hdr->xcomp_bv = 0;
		if (fx_only)
			hdr->xstate_bv = XSTATE_FPSSE;
		else
			hdr->xstate_bv &= pcntxt_mask & xstate_bv;
	}
	if (has_fxsr()) {
		st->fxsave.mxcsr &= mxcsr_feature_mask;
		user_i387_to_fxsave(&st->fxsave, env);
	}
}

int __restore_xstate_sig(void __user *buf, void __user *buf_fx, int size)
{
	struct task_struct *tsk = current;
	bool ia32_fxstate = buf != buf_fx;
	unsigned int state_size = xstate_size;
	u64 xstate_bv = 0;
	bool fx_only = false;
	union thread_xstate *st;

	if (!buf) {
		fpu_reset_state(tsk);
		return 0;
	}
	if ((unsigned long)buf + size < (unsigned long)buf || !access_ok(VERIFY_READ, buf, size))
		return -EACCES;
	if (!fpu_used_math(tsk) && init_fpu(tsk))
		return -1;
	if (has_xsave()) {
		struct _fpx_sw_bytes sw;

		if (check_for_xstate((const struct i387_fxsave_struct __user *)buf_fx, &sw)) {
			state_size = sw.xstate_size;
			xstate_bv = sw.xstate_bv;
		} else {
			// Not an extended frame: FP/SSE only, the rest comes back in its initial state.
			state_size = sizeof(struct i387_fxsave_struct);
			fx_only = true;
		}
	}

	// The image is being rewritten: a switch in the middle must neither save nor load it.
	drop_fpu(tsk);
	st = tsk->thread.fpu.state;
	int err = 0;
	if (ia32_fxstate) {
		struct user_i387_ia32_struct env;

		if (__copy_from_user(st, buf_fx, state_size) ||
		    __copy_from_user(&env, buf, sizeof(env))) {
			fpu_finit(&tsk->thread.fpu);
			err = -1;
		} else {
			sanitize_restored_xstate(st, &env, xstate_bv, fx_only);
		}
	} else if (__copy_from_user(&st->fsave, buf, sizeof(st->fsave))) {
		fpu_finit(&tsk->thread.fpu);
		err = -1;
	}
	tsk->flags |= PF_USED_MATH;
	// Eager switching never traps to load: the registers take the image now.
	if (use_eager_fpu()) {
		preempt_disable();
		math_state_restore();
		preempt_enable();
	}
	return err;
}

int restore_xstate_sig(void __user *buf)
{
	return __restore_xstate_sig(buf, buf ? fpu_frame_fx(buf) : NULL, (int)fpu_sig_area_size());
}
