// FPU start-up on each CPU, the image layouts' initial values and conversions, which thread's
// state the registers hold, and kernel use of the unit.
//
// Lazy switching: CR0.TS set means "the registers do not hold the running thread's state", and
// its next FPU instruction traps to load its image; a thread that kept using the unit is loaded
// at the switch instead. Eager switching never sets CR0.TS: every thread with a state is loaded
// when it is switched in. Either way a thread owns the registers (has_fpu) only on the CPU it
// runs on, and ownership changes only there with preemption or interrupts off. in_kernel_fpu
// keeps interrupt-time users off a CPU whose registers are being loaded or are in use by the
// kernel.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/fpu/internal.h>
#include <asm/fpu/switch.h>
#include <asm/fpu/signal.h>
#include <asm/fpu/xstate.h>
#include <norvo/sched.h>
#include <asm/traps.h>
#include <asm/hw_irq.h>
#include <asm/ptrace.h>
#include <norvo/bug.h>
#include <norvo/preempt.h>
#include <norvo/signal.h>
#include <asm/extable.h>

unsigned int xstate_size;
unsigned int mxcsr_feature_mask = 0xffffffffu;
int eagerfpu;
DEFINE_PER_CPU(u8, in_kernel_fpu);
DEFINE_PER_CPU(struct task_struct *, fpu_owner_task);
struct static_key fpu_eager_xsave = STATIC_KEY_INIT_FALSE;
static struct i387_fxsave_struct fx_scratch;

// ---- Saving and loading the registers ----

// The state saved for a thread that goes on owning the registers: nothing of them changes.
static __always_inline void fpu_save_keep(union thread_xstate *st)
{
	if (has_xsave())
		xsave_state(&st->xsave);
	else if (has_fxsr())
		asm volatile("fxsave %0" : "=m"(st->fxsave));
	else
		asm volatile("fnsave %0\n\tfwait\n\tfrstor %0" : "+m"(st->fsave));
}

static __always_inline void zero_span(union thread_xstate *st, struct xstate_span s)
{
	void *p = (u8 *)st + s.start;
	unsigned int n = (unsigned int)(s.end - s.start) / 4;

	// A few spans: a string store each, without a call.
	asm volatile("rep stosl" : "+D"(p), "+c"(n) : "a"(0) : "memory");
}

// The save into a fork child's image, which comes from the allocator holding anything: the
// image comes out as if cleared whole and saved, with most of the registers' words stored once.
static __always_inline void save_fresh(union thread_xstate *st)
{
	if (!has_fxsr()) {
		memset(st, 0, xstate_size);
		fpu_save_keep(st);
		return;
	}
	const struct xstate_span *s = xstate_fresh_clear, *end = s + xstate_nr_fresh_clear;

	// There is a span at least: the x87 area's.
	do
		zero_span(st, *s);
	while (++s < end);
	fpu_save_keep(st);
	// An FXSAVE image has no header (and the mask is empty then).
	if (!xstate_fresh_comp_mask)
		return;
	unsigned int idle = xstate_fresh_comp_mask & ~(unsigned int)st->xsave.xsave_hdr.xstate_bv;
	while (idle) {
		zero_span(st, xstate_fresh_comp[__builtin_ctz(idle)]);
		idle &= idle - 1;
	}
}

void fpu_save_fresh(union thread_xstate *st)
{
	save_fresh(st);
}

// ---- Ownership ----

static inline void __thread_fpu_end(struct task_struct *tsk)
{
	tsk->thread.fpu.has_fpu = 0;
	if (!use_eager_fpu())
		stts();
}

static void __drop_fpu(struct task_struct *tsk)
{
	tsk->thread.fpu_counter = 0;
	if (tsk->thread.fpu.has_fpu) {
		// An exception still pending from the thread's last instruction is of no interest.
		asm volatile("1: fwait\n"
			     "2:\n" _ASM_EXTABLE(1b, 2b));
		__thread_fpu_end(tsk);
	}
	tsk->flags &= ~PF_USED_MATH;
}

notrace void drop_fpu(struct task_struct *tsk)
{
	preempt_disable();
	__drop_fpu(tsk);
	preempt_enable();
}

// Eager switching: the running thread (tsk) gets the initial state in its registers.
static void restore_init_xstate(struct task_struct *tsk)
{
	if (!tsk->thread.fpu.has_fpu) {
		if (fpu_used_math(tsk))
			__thread_fpu_begin(tsk);
		else
			// No thread's state is left in the registers once they are overwritten.
			this_cpu_write(fpu_owner_task, NULL);
	}
	if (has_xsave())
		xrstor_all(init_xstate_buf);
	else if (has_fxsr())
		asm volatile("fxrstor %0" : : "m"(init_xstate_buf->i387));
	else
		asm volatile("fninit");
}

void __fpu_reset_state(struct task_struct *tsk)
{
	if (!use_eager_fpu())
		__drop_fpu(tsk);
	else
		restore_init_xstate(tsk);
}

void fpu_reset_state(struct task_struct *tsk)
{
	preempt_disable();
	__fpu_reset_state(tsk);
	preempt_enable();
}

void unlazy_fpu(struct task_struct *tsk)
{
	preempt_disable();
	if (tsk->thread.fpu.has_fpu) {
		if (use_eager_fpu()) {
			fpu_save_keep(tsk->thread.fpu.state);
		} else {
			fpu_save_init(&tsk->thread.fpu);
			__thread_fpu_end(tsk);
		}
	}
	preempt_enable();
}

int init_fpu(struct task_struct *tsk)
{
	if (fpu_used_math(tsk)) {
		if (tsk == current)
			unlazy_fpu(tsk);
		// The image may be changed now: the registers that held it must be loaded again.
		tsk->thread.fpu.last_cpu = ~0U;
		return 0;
	}
	int ret = alloc_thread_xstate(tsk);
	if (ret)
		return ret;
	WARN_ON((unsigned long)tsk->thread.fpu.state & 15);
	fpu_finit(&tsk->thread.fpu);
	tsk->flags |= PF_USED_MATH;
	return 0;
}

void fpu_copy(struct task_struct *dst, struct task_struct *src)
{
	if (use_eager_fpu()) {
		preempt_disable();
		if (src->thread.fpu.has_fpu) {
			// XSAVEOPT writes only the components in use: the rest must read as zero. The
			// image copy below overwrites every byte, so only this path clears.
			save_fresh(dst->thread.fpu.state);
			preempt_enable();
			return;
		}
		preempt_enable();
	} else {
		unlazy_fpu(src);
	}
	memcpy(dst->thread.fpu.state, src->thread.fpu.state, xstate_size);
}

// First use (lazy), or a load the signal code wants at once (eager). The trap comes with
// interrupts off; the allocation of a first image may sleep.
void math_state_restore(void)
{
	struct task_struct *tsk = current;

	if (!fpu_used_math(tsk)) {
		local_irq_enable();
		if (init_fpu(tsk)) {
			// No memory for the image: the thread group cannot go on.
			force_sig(SIGKILL, tsk);
			local_irq_disable();
			return;
		}
		local_irq_disable();
	}
	// Interrupt-time users must not find the registers half loaded.
	kernel_fpu_disable();
	__thread_fpu_begin(tsk);
	if (restore_fpu_checking(&tsk->thread.fpu)) {
		__fpu_reset_state(tsk);
		force_sig(SIGSEGV, tsk);
	} else {
		tsk->thread.fpu_counter++;
	}
	kernel_fpu_enable();
}

void fpu_detect(struct cpuinfo_x86 *c)
{
	u16 fsw = 0xffff, fcw = 0xffff;

	write_cr0(read_cr0() & ~(X86_CR0_TS | X86_CR0_EM));
	asm volatile("fninit\n\t"
		     "fnstsw %0\n\t"
		     "fnstcw %1"
		     : "+m"(fsw), "+m"(fcw));
	if (fsw == 0 && (fcw & 0x103f) == 0x003f)
		set_cpu_cap(c, X86_FEATURE_FPU);
	else
		clear_cpu_cap(c, X86_FEATURE_FPU);
}

static void mxcsr_feature_mask_init(void)
{
	unsigned int mask = 0;

	if (boot_cpu_has(X86_FEATURE_FXSR)) {
		memset(&fx_scratch, 0, sizeof(fx_scratch));
		asm volatile("fxsave %0" : "+m"(fx_scratch));
		mask = fx_scratch.mxcsr_mask;
		// Processors that predate the field leave it 0: they accept all but DAZ.
		if (mask == 0)
			mask = 0x0000ffbf;
	}
	mxcsr_feature_mask &= mask;
}

void eager_fpu_init(void)
{
	WARN_ON(fpu_used_math(current));
	current_thread_info()->status = 0;
	if (eagerfpu == 1)
		setup_force_cpu_cap(X86_FEATURE_EAGER_FPU);
	if (!use_eager_fpu())
		stts();
	else if (!init_xstate_buf)
		setup_init_fpu_buf();
}

void fpu_init(void)
{
	unsigned long cr4_mask = 0;

	if (boot_cpu_has(X86_FEATURE_FXSR))
		cr4_mask |= X86_CR4_OSFXSR;
	if (boot_cpu_has(X86_FEATURE_XMM))
		cr4_mask |= X86_CR4_OSXMMEXCPT;
	if (cr4_mask)
		cr4_set_bits(cr4_mask);
	write_cr0(read_cr0() & ~(X86_CR0_TS | X86_CR0_EM));

	if (!xstate_size) {
		xstate_size = boot_cpu_has(X86_FEATURE_FXSR) ? sizeof(struct i387_fxsave_struct)
							    : sizeof(struct i387_fsave_struct);
		// The compacted XSAVE format is never used.
		setup_clear_cpu_cap(X86_FEATURE_XSAVES);
	}
	mxcsr_feature_mask_init();
	xsave_init();
	eager_fpu_init();
}

// The mode and the instruction set are the boot processor's, settled by its fpu_init; the others
// come up with them. Patched once code can be, after the trap setup that runs fpu_init; the
// switches made before take the general steps, which in this mode do the same.
static int __init fpu_switch_key_init(void)
{
	if (use_eager_fpu() && has_xsave())
		static_key_slow_inc(&fpu_eager_xsave);
	return 0;
}
early_initcall(fpu_switch_key_init);

void fpu_finit(struct fpu *fpu)
{
	memset(fpu->state, 0, xstate_size);
	if (boot_cpu_has(X86_FEATURE_FXSR)) {
		fpu->state->fxsave.cwd = 0x37f;
		fpu->state->fxsave.mxcsr = MXCSR_DEFAULT;
	} else {
		fpu->state->fsave.cwd = 0xffff037fu;
		fpu->state->fsave.swd = 0xffff0000u;
		fpu->state->fsave.twd = 0xffffffffu;
		fpu->state->fsave.fos = 0xffff0000u;
	}
}

static int eagerfpu_setup(char *s)
{
	if (!strcmp(s, "on"))
		eagerfpu = 1;
	else if (!strcmp(s, "off"))
		eagerfpu = 2;
	else if (!strcmp(s, "auto"))
		eagerfpu = 0;
	return 1;
}
__setup("eagerfpu=", eagerfpu_setup);

static int no_387(char *)
{
	setup_clear_cpu_cap(X86_FEATURE_FPU);
	return 1;
}
__setup("no387", no_387);

// Interrupt-context users may borrow the unit only when no thread's registers can be disturbed
// unnoticed: eager switching saves and reloads the interrupted owner's state around the use;
// lazy switching cannot once that owner has cleared CR0.TS.
bool irq_fpu_usable(void)
{
	if (!in_interrupt())
		return true;
	// An interrupt that came from user mode finds no kernel FPU use under way.
	struct pt_regs *regs = get_irq_regs();
	if (regs && user_mode(regs))
		return true;
	if (this_cpu_read(in_kernel_fpu))
		return false;
	if (use_eager_fpu())
		return true;
	return !current->thread.fpu.has_fpu && (read_cr0() & X86_CR0_TS) != 0;
}

void __kernel_fpu_begin(void)
{
	struct task_struct *me = current;

	this_cpu_write(in_kernel_fpu, 1);
	if (me->thread.fpu.has_fpu) {
		// The owner keeps the registers: its state comes back at the end of the section.
		fpu_save_init(&me->thread.fpu);
	} else {
		this_cpu_write(fpu_owner_task, NULL);
		if (!use_eager_fpu())
			clts();
	}
}

void __kernel_fpu_end(void)
{
	struct task_struct *me = current;

	if (me->thread.fpu.has_fpu) {
		if (WARN_ON(restore_fpu_checking(&me->thread.fpu)))
			__fpu_reset_state(me);
	} else if (!use_eager_fpu()) {
		stts();
	}
	this_cpu_write(in_kernel_fpu, 0);
}

void kernel_fpu_begin(void)
{
	preempt_disable();
	WARN_ON_ONCE(!irq_fpu_usable());
	__kernel_fpu_begin();
}

void kernel_fpu_end(void)
{
	__kernel_fpu_end();
	preempt_enable();
}

void kernel_fpu_disable(void)
{
	WARN_ON(this_cpu_read(in_kernel_fpu));
	this_cpu_write(in_kernel_fpu, 1);
}

void kernel_fpu_enable(void)
{
	this_cpu_write(in_kernel_fpu, 0);
}

// The abridged tag word keeps one "not empty" bit per physical register; the full one needs the
// class of each register's contents, read from the stack slot that register occupies.
unsigned long twd_fxsr_to_i387(const struct i387_fxsave_struct *fxsave)
{
	const u8 *st = (const u8 *)fxsave->st_space;
	unsigned long ret = 0xffff0000u;
	unsigned int top = (fxsave->swd >> 11) & 7;

	for (unsigned int i = 0; i < 8; i++) {
		unsigned long tag;
		if (fxsave->twd & (1u << i)) {
			const u8 *reg = st + ((i - top) & 7) * 16;
			u64 sig;
			memcpy(&sig, reg, 8);
			u16 exp = (u16)((reg[8] | (reg[9] << 8)) & 0x7fff);
			if (exp == 0x7fff)
				tag = 2;
			else if (exp == 0)
				tag = sig ? 2 : 1;
			else
				tag = (sig >> 63) ? 0 : 2;
		} else {
			tag = 3;
		}
		ret |= tag << (2 * i);
	}
	return ret;
}

unsigned short twd_i387_to_fxsr(unsigned short twd)
{
	unsigned short ret = 0;
	for (int i = 0; i < 8; i++)
		if (((twd >> (2 * i)) & 3) != 3)
			ret |= 1u << i;
	return ret;
}

void fxsave_to_user_i387(struct user_i387_ia32_struct *env, const struct i387_fxsave_struct *fxsave)
{
	env->cwd = fxsave->cwd | 0xffff0000u;
	env->swd = fxsave->swd | 0xffff0000u;
	env->twd = twd_fxsr_to_i387(fxsave);
	env->fip = fxsave->fip;
	env->fcs = ((u32)fxsave->fop << 16) | (fxsave->fcs & 0xffff);
	env->foo = fxsave->foo;
	env->fos = fxsave->fos;
	u8 *to = (u8 *)env->st_space;
	const u8 *from = (const u8 *)fxsave->st_space;
	for (int i = 0; i < 8; i++)
		memcpy(to + i * 10, from + i * 16, 10);
}

void user_i387_to_fxsave(struct i387_fxsave_struct *fxsave, const struct user_i387_ia32_struct *env)
{
	fxsave->cwd = (u16)env->cwd;
	fxsave->swd = (u16)env->swd;
	fxsave->twd = twd_i387_to_fxsr((u16)env->twd);
	fxsave->fop = (u16)(env->fcs >> 16);
	fxsave->fip = env->fip;
	fxsave->fcs = env->fcs & 0xffff;
	fxsave->foo = env->foo;
	fxsave->fos = env->fos;
	u8 *to = (u8 *)fxsave->st_space;
	const u8 *from = (const u8 *)env->st_space;
	for (int i = 0; i < 8; i++)
		memcpy(to + i * 16, from + i * 10, 10);
}
