// The architecture half of tracing: the register sets and their access rules, the
// architecture's ptrace requests, the debug-register view of the user area and the hooks the
// system-call entry and exit paths call for traced, filtered or stepped threads.
//
// Every register-set operation runs in the tracer while the tracee sits frozen in a traced stop
// (kernel/ptrace.cc guarantees it) or in the thread itself: the saved frame and the FPU image are
// not changing underneath. The single-step helpers are in step.cc.
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <norvo/sched.h>
#include <norvo/signal.h>
#include <norvo/ptrace.h>
#include <norvo/regset.h>
#include <norvo/seccomp.h>
#include <norvo/string.h>
#include <norvo/uaccess.h>
#include <asm/uaccess.h>
#include <asm/ptrace.h>
#include <asm/processor.h>
#include <asm/segment.h>
#include <asm/ldt.h>
#include <asm/fpu/types.h>
#include <asm/fpu/signal.h>
#include <asm/fpu/internal.h>
#include <asm/fpu/xstate.h>
#include <asm/cpufeature.h>
#include "ptrace_internal.h"
#include <norvo/audit.h>
#include <trace/events/syscalls.h>

// The user area of the peek/poke requests.
#define USER_REGS_SIZE 68
#define USER_DEBUGREG 252
#define USER_SIZE 284

// The flag bits a debugger may change: CF PF AF ZF SF TF DF OF RF AC.
#define FLAG_MASK 0x00050DD5UL
static_assert(FLAG_MASK == (0x1 | 0x4 | 0x10 | 0x40 | 0x80 | 0x100 | 0x400 | 0x800 | 0x10000 |
			    0x40000));

// The audit architecture value of i386.
#define AUDIT_ARCH_I386 0x40000003U

#define TRAP_BRKPT 1

static inline unsigned long *pt_regs_word(struct pt_regs *regs, unsigned long offset)
{
	return (unsigned long *)((char *)regs + offset);
}

// ---- General registers ----

static bool is_segment_offset(unsigned long offset)
{
	switch (offset) {
	case PT_DS:
	case PT_ES:
	case PT_FS:
	case PT_GS:
	case PT_CS:
	case PT_SS:
		return true;
	}
	return false;
}

static unsigned long getreg(struct task_struct *task, unsigned long offset)
{
	struct pt_regs *regs = task_pt_regs(task);
	unsigned long value = *pt_regs_word(regs, offset);

	if (is_segment_offset(offset))
		return value & 0xffff;
	// The debugger never sees a trap flag it set itself.
	if (offset == PT_FLAGS && test_tsk_thread_flag(task, THREAD_FORCED_TF))
		value &= ~X86_EFLAGS_TF;
	return value;
}

static int putreg(struct task_struct *task, unsigned long offset, unsigned long value)
{
	struct pt_regs *regs = task_pt_regs(task);

	if (is_segment_offset(offset)) {
		value &= 0xffff;
		// Only user selectors, and never a null code or stack selector.
		if (value && (value & SEGMENT_RPL_MASK) != USER_RPL)
			return -EIO;
		if (!value && (offset == PT_CS || offset == PT_SS))
			return -EIO;
		*pt_regs_word(regs, offset) = value;
		// The return must reload the segments: only iret does.
		set_tsk_thread_flag(task, THREAD_NOTIFY_RESUME);
		return 0;
	}
	if (offset == PT_FLAGS) {
		if (value & X86_EFLAGS_TF)
			clear_tsk_thread_flag(task, THREAD_FORCED_TF);
		else if (test_tsk_thread_flag(task, THREAD_FORCED_TF))
			value |= X86_EFLAGS_TF;
		regs->flags = (regs->flags & ~FLAG_MASK) | (value & FLAG_MASK);
		return 0;
	}
	*pt_regs_word(regs, offset) = value;
	return 0;
}

static int genregs_get(struct task_struct *target, const struct user_regset *, unsigned int pos,
		       unsigned int count, void *kbuf, void __user *ubuf)
{
	for (; count >= 4; pos += 4, count -= 4) {
		unsigned long v = getreg(target, pos);

		if (kbuf) {
			memcpy(kbuf, &v, 4);
			kbuf = (char *)kbuf + 4;
		} else {
			if (put_user(v, (unsigned long __user *)ubuf))
				return -EFAULT;
			ubuf = (char __user *)ubuf + 4;
		}
	}
	return 0;
}

static int genregs_set(struct task_struct *target, const struct user_regset *, unsigned int pos,
		       unsigned int count, const void *kbuf, const void __user *ubuf)
{
	for (; count >= 4; pos += 4, count -= 4) {
		unsigned long v;
		int ret;

		if (kbuf) {
			memcpy(&v, kbuf, 4);
			kbuf = (const char *)kbuf + 4;
		} else {
			if (get_user(v, (const unsigned long __user *)ubuf))
				return -EFAULT;
			ubuf = (const char __user *)ubuf + 4;
		}
		ret = putreg(target, pos, v);
		if (ret)
			return ret;
	}
	return 0;
}

// ---- FPU images ----

// The thread's saved image, made valid (a fresh one for a thread that never used the unit).
static union thread_xstate *fpu_image(struct task_struct *target)
{
	if (init_fpu(target))
		return NULL;
	return target->thread.fpu.state;
}

static bool fpu_has_fxsr(void)
{
	return boot_cpu_has(X86_FEATURE_FXSR);
}

// Components XSAVEOPT skipped still hold older contents in the image.
static void fpu_sanitize(struct task_struct *target)
{
	if (boot_cpu_has(X86_FEATURE_XSAVE) && boot_cpu_has(X86_FEATURE_XSAVEOPT))
		__sanitize_i387_state(target);
}

// A component marked untouched in the header is loaded in its initial state, whatever was written.
static void fpu_mark_written(union thread_xstate *st, u64 components)
{
	if (boot_cpu_has(X86_FEATURE_XSAVE))
		st->xsave.xsave_hdr.xstate_bv |= components;
}

static int copy_out(void *kbuf, void __user *ubuf, unsigned int pos, unsigned int count,
		    const void *image, unsigned int size)
{
	if (pos >= size)
		return 0;
	count = min(count, size - pos);
	if (kbuf) {
		memcpy(kbuf, (const char *)image + pos, count);
		return 0;
	}
	return copy_to_user(ubuf, (const char *)image + pos, count) ? -EFAULT : 0;
}

static int copy_in(void *image, unsigned int size, unsigned int pos, unsigned int count,
		   const void *kbuf, const void __user *ubuf)
{
	if (pos >= size)
		return 0;
	count = min(count, size - pos);
	if (kbuf) {
		memcpy((char *)image + pos, kbuf, count);
		return 0;
	}
	return copy_from_user((char *)image + pos, ubuf, count) ? -EFAULT : 0;
}

static int fpregs_active(struct task_struct *target, const struct user_regset *regset)
{
	return fpu_used_math(target) ? (int)regset->n : 0;
}

static int xfpregs_active(struct task_struct *target, const struct user_regset *regset)
{
	return fpu_has_fxsr() && fpu_used_math(target) ? (int)regset->n : 0;
}

static int fpregs_get(struct task_struct *target, const struct user_regset *, unsigned int pos,
		      unsigned int count, void *kbuf, void __user *ubuf)
{
	union thread_xstate *st = fpu_image(target);
	struct user_i387_ia32_struct env;

	if (!st)
		return -ENOMEM;
	if (!fpu_has_fxsr())
		return copy_out(kbuf, ubuf, pos, count, &st->fsave, sizeof(env));
	fpu_sanitize(target);
	fxsave_to_user_i387(&env, &st->fxsave);
	return copy_out(kbuf, ubuf, pos, count, &env, sizeof(env));
}

static int fpregs_set(struct task_struct *target, const struct user_regset *, unsigned int pos,
		      unsigned int count, const void *kbuf, const void __user *ubuf)
{
	union thread_xstate *st = fpu_image(target);
	struct user_i387_ia32_struct env;
	int ret;

	if (!st)
		return -ENOMEM;
	if (!fpu_has_fxsr())
		return copy_in(&st->fsave, sizeof(env), pos, count, kbuf, ubuf);
	fpu_sanitize(target);
	fxsave_to_user_i387(&env, &st->fxsave);
	ret = copy_in(&env, sizeof(env), pos, count, kbuf, ubuf);
	if (!ret)
		user_i387_to_fxsave(&st->fxsave, &env);
	fpu_mark_written(st, XSTATE_FP);
	return ret;
}

static int xfpregs_get(struct task_struct *target, const struct user_regset *, unsigned int pos,
		       unsigned int count, void *kbuf, void __user *ubuf)
{
	union thread_xstate *st;

	if (!fpu_has_fxsr())
		return -ENODEV;
	st = fpu_image(target);
	if (!st)
		return -ENOMEM;
	fpu_sanitize(target);
	return copy_out(kbuf, ubuf, pos, count, &st->fxsave, sizeof(st->fxsave));
}

static int xfpregs_set(struct task_struct *target, const struct user_regset *, unsigned int pos,
		       unsigned int count, const void *kbuf, const void __user *ubuf)
{
	union thread_xstate *st;
	int ret;

	if (!fpu_has_fxsr())
		return -ENODEV;
	st = fpu_image(target);
	if (!st)
		return -ENOMEM;
	fpu_sanitize(target);
	ret = copy_in(&st->fxsave, sizeof(st->fxsave), pos, count, kbuf, ubuf);
	// A control word the processor refuses would fault at the next restore.
	st->fxsave.mxcsr &= mxcsr_feature_mask;
	fpu_mark_written(st, XSTATE_FP | XSTATE_SSE);
	return ret;
}

static int xstateregs_get(struct task_struct *target, const struct user_regset *,
			  unsigned int pos, unsigned int count, void *kbuf, void __user *ubuf)
{
	union thread_xstate *st;

	if (!boot_cpu_has(X86_FEATURE_XSAVE))
		return -ENODEV;
	st = fpu_image(target);
	if (!st)
		return -ENOMEM;
	// The software bytes tell the reader which components the image holds.
	memcpy(st->fxsave.sw_reserved, xstate_fx_sw_bytes, sizeof(xstate_fx_sw_bytes));
	return copy_out(kbuf, ubuf, pos, count, st, xstate_size);
}

static int xstateregs_set(struct task_struct *target, const struct user_regset *,
			  unsigned int pos, unsigned int count, const void *kbuf,
			  const void __user *ubuf)
{
	union thread_xstate *st;
	int ret;

	if (!boot_cpu_has(X86_FEATURE_XSAVE))
		return -ENODEV;
	st = fpu_image(target);
	if (!st)
		return -ENOMEM;
	ret = copy_in(st, xstate_size, pos, count, kbuf, ubuf);
	// Whatever was written, the next restore must not fault: reserved MXCSR bits, components
	// that are not enabled and a header in any but the standard form never reach XRSTOR.
	st->fxsave.mxcsr &= mxcsr_feature_mask;
	st->xsave.xsave_hdr.xstate_bv &= pcntxt_mask;
	st->xsave.xsave_hdr.xcomp_bv = 0;
	memset(st->xsave.xsave_hdr.reserved, 0, sizeof(st->xsave.xsave_hdr.reserved));
	return ret;
}

// ---- TLS descriptors ----

static int regset_tls_active(struct task_struct *target, const struct user_regset *)
{
	int n = GDT_ENTRY_TLS_ENTRIES;

	while (n > 0 && !target->thread.tls_array[n - 1].a && !target->thread.tls_array[n - 1].b)
		n--;
	return n;
}

static int regset_tls_get(struct task_struct *target, const struct user_regset *regset,
			  unsigned int pos, unsigned int count, void *kbuf, void __user *ubuf)
{
	// Descriptors are converted straight into user memory.
	if (kbuf)
		return -EOPNOTSUPP;
	for (unsigned int i = pos / regset->size; count >= regset->size; i++, count -= regset->size) {
		int ret = do_get_thread_area(target, (int)(regset->bias + i),
					     (struct user_desc __user *)ubuf);

		if (ret)
			return ret;
		ubuf = (char __user *)ubuf + regset->size;
	}
	return 0;
}

static int regset_tls_set(struct task_struct *target, const struct user_regset *regset,
			  unsigned int pos, unsigned int count, const void *kbuf,
			  const void __user *ubuf)
{
	if (kbuf)
		return -EOPNOTSUPP;
	for (unsigned int i = pos / regset->size; count >= regset->size; i++, count -= regset->size) {
		int ret = do_set_thread_area(target, (int)(regset->bias + i),
					     (struct user_desc __user *)ubuf, 0);

		if (ret)
			return ret;
		ubuf = (const char __user *)ubuf + regset->size;
	}
	return 0;
}

// ---- I/O permissions ----

static int ioperm_active(struct task_struct *target, const struct user_regset *regset)
{
	return (int)(target->thread.io_bitmap_max / regset->size);
}

static int ioperm_get(struct task_struct *target, const struct user_regset *, unsigned int pos,
		      unsigned int count, void *kbuf, void __user *ubuf)
{
	if (!target->thread.io_bitmap_ptr)
		return -ENXIO;
	return copy_out(kbuf, ubuf, pos, count, target->thread.io_bitmap_ptr, 8192);
}

// ---- The view ----

enum x86_regset {
	REGSET_GENERAL = 0,
	REGSET_FP = 1,
	REGSET_XFP = 2,
	REGSET_XSTATE = 3,
	REGSET_TLS = 4,
	REGSET_IOPERM32 = 5,
};

// The XSTATE set's entry count is fixed at start-up, once the image size is known.
static struct user_regset x86_32_regsets[] = {
	/* REGSET_GENERAL */ { genregs_get, genregs_set, NULL, NULL, 17, 4, 4, 0, 1 },
	/* REGSET_FP */ { fpregs_get, fpregs_set, fpregs_active, NULL, 27, 4, 4, 0, 2 },
	/* REGSET_XFP */ { xfpregs_get, xfpregs_set, xfpregs_active, NULL, 128, 4, 4, 0, 0x46E62B7F },
	/* REGSET_XSTATE */ { xstateregs_get, xstateregs_set, fpregs_active, NULL, 0, 8, 8, 0, 0x202 },
	/* REGSET_TLS */ { regset_tls_get, regset_tls_set, regset_tls_active, NULL,
			   GDT_ENTRY_TLS_ENTRIES, 16, 16, GDT_ENTRY_TLS_MIN, 0x200 },
	/* REGSET_IOPERM32 */ { ioperm_get, NULL, ioperm_active, NULL, 2048, 4, 4, 0, 0x201 },
};

static const struct user_regset_view user_x86_32_view = {
	.name = "i386",
	.regsets = x86_32_regsets,
	.n = 6,
	.e_flags = 0,
	.e_machine = 3,
	.ei_osabi = 0,
};

const struct user_regset_view *task_user_regset_view(struct task_struct *)
{
	return &user_x86_32_view;
}

void update_regset_xstate_info(unsigned int size, u64)
{
	x86_32_regsets[REGSET_XSTATE].n = size / 8;
}

// ---- Register names ----

struct pt_regs_offset {
	const char *name;
	int offset;
};

static constexpr struct pt_regs_offset regoffset_table[] = {
	{ "bx", PT_BX }, { "cx", PT_CX }, { "dx", PT_DX }, { "si", PT_SI }, { "di", PT_DI },
	{ "bp", PT_BP }, { "ax", PT_AX }, { "ds", PT_DS }, { "es", PT_ES }, { "fs", PT_FS },
	{ "gs", PT_GS }, { "orig_ax", PT_ORIG_AX }, { "ip", PT_IP }, { "cs", PT_CS },
	{ "flags", PT_FLAGS }, { "sp", PT_SP }, { "ss", PT_SS }, { NULL, 0 },
};

int regs_query_register_offset(const char *name)
{
	for (const struct pt_regs_offset *r = regoffset_table; r->name; r++)
		if (!strcmp(r->name, name))
			return r->offset;
	return -EINVAL;
}

const char *regs_query_register_name(unsigned int offset)
{
	for (const struct pt_regs_offset *r = regoffset_table; r->name; r++)
		if ((unsigned int)r->offset == offset)
			return r->name;
	return NULL;
}

// ---- Debug registers ----
//
// STAND-IN: addresses and DR7 stand for hardware breakpoints of the performance events'
// breakpoint service; without it no slot ever holds one, so address slots read 0 and a write that would create a
// breakpoint fails as a refused registration does.

static unsigned long ptrace_get_debugreg(struct task_struct *tsk, unsigned int n)
{
	if (n == 6)
		return tsk->thread.debugreg6;
	if (n == 7)
		return tsk->thread.ptrace_dr7;
	return 0;
}

static int ptrace_set_debugreg(struct task_struct *tsk, unsigned int n, unsigned long val)
{
	switch (n) {
	case 6:
		tsk->thread.debugreg6 = val;
		return 0;
	case 7:
		// Bits 10-15 are reserved; a DR7 that enables no slot creates nothing.
		if (val & 0xff)
			return -ENODEV;
		tsk->thread.ptrace_dr7 = val;
		return 0;
	case 4:
	case 5:
		return -EIO;
	}
	return -ENODEV;
}

// ---- Requests ----

static int ptrace_read_user(struct task_struct *child, unsigned long addr, unsigned long data)
{
	unsigned long tmp = 0;

	if ((addr & 3) || addr >= USER_SIZE)
		return -EIO;
	if (addr < USER_REGS_SIZE)
		tmp = getreg(child, addr);
	else if (addr >= USER_DEBUGREG)
		tmp = ptrace_get_debugreg(child, (unsigned int)(addr - USER_DEBUGREG) / 4);
	return put_user(tmp, (unsigned long __user *)data);
}

static int ptrace_write_user(struct task_struct *child, unsigned long addr, unsigned long data)
{
	if ((addr & 3) || addr >= USER_SIZE)
		return -EIO;
	if (addr < USER_REGS_SIZE)
		return putreg(child, addr, data);
	if (addr >= USER_DEBUGREG)
		return ptrace_set_debugreg(child, (unsigned int)(addr - USER_DEBUGREG) / 4, data);
	return -EIO;
}

long arch_ptrace(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
	const struct user_regset_view *view = &user_x86_32_view;
	void __user *datap = (void __user *)data;

	switch (request) {
	case PTREQ_PEEKUSR:
		return ptrace_read_user(child, addr, data);
	case PTREQ_POKEUSR:
		return ptrace_write_user(child, addr, data);
	case PTREQ_GETREGS:
		return copy_regset_to_user(child, view, REGSET_GENERAL, 0, USER_REGS_SIZE, datap);
	case PTREQ_SETREGS:
		return copy_regset_from_user(child, view, REGSET_GENERAL, 0, USER_REGS_SIZE, datap);
	case PTREQ_GETFPREGS:
		return copy_regset_to_user(child, view, REGSET_FP, 0,
					   sizeof(struct user_i387_ia32_struct), datap);
	case PTREQ_SETFPREGS:
		return copy_regset_from_user(child, view, REGSET_FP, 0,
					     sizeof(struct user_i387_ia32_struct), datap);
	case PTREQ_GETFPXREGS:
		return copy_regset_to_user(child, view, REGSET_XFP, 0,
					   sizeof(struct i387_fxsave_struct), datap) ? -EIO : 0;
	case PTREQ_SETFPXREGS:
		return copy_regset_from_user(child, view, REGSET_XFP, 0,
					     sizeof(struct i387_fxsave_struct), datap) ? -EIO : 0;
	case PTREQ_GET_THREAD_AREA:
		if ((long)addr < 0)
			return -EIO;
		return do_get_thread_area(child, (int)addr, (struct user_desc __user *)datap);
	case PTREQ_SET_THREAD_AREA:
		if ((long)addr < 0)
			return -EIO;
		return do_set_thread_area(child, (int)addr, (struct user_desc __user *)datap, 0);
	}
	return ptrace_request(child, request, addr, data);
}

void ptrace_disable(struct task_struct *child)
{
	user_disable_single_step(child);
	clear_tsk_thread_flag(child, THREAD_SYSCALL_EMU);
}

// ---- Traps for the tracer ----

static void fill_sigtrap_info(struct task_struct *tsk, struct pt_regs *regs, int error_code,
			      int si_code, struct siginfo *info)
{
	tsk->thread.trap_nr = 1;
	tsk->thread.error_code = (unsigned long)error_code;
	memset(info, 0, sizeof(*info));
	info->si_signo = SIGTRAP;
	info->si_code = si_code;
	info->si_addr = user_mode(regs) ? (void __user *)regs->ip : NULL;
}

void user_single_step_siginfo(struct task_struct *tsk, struct pt_regs *regs, struct siginfo *info)
{
	fill_sigtrap_info(tsk, regs, 0, TRAP_BRKPT, info);
}

void send_sigtrap(struct task_struct *tsk, struct pt_regs *regs, int error_code, int si_code)
{
	struct siginfo info;

	fill_sigtrap_info(tsk, regs, error_code, si_code, &info);
	force_sig_info(SIGTRAP, &info, tsk);
}

// ---- System-call entry and exit ----

// The thread's flag is read only while the point has a probe: audited calls, which come here
// without it, pay the point's patched no-op alone.
static __always_inline bool syscall_tracepoint_on(struct tracepoint *tp, u32 work)
{
	return static_key_false(&tp->key) && (work & (1u << THREAD_SYSCALL_TRACEPOINT));
}

// Out of line, so that the probes' loop takes none of the hooks' registers.
static noinline void syscall_enter_tracepoint(struct pt_regs *regs)
{
	trace_sys_enter(regs, (long)regs->orig_ax);
}

static noinline void syscall_exit_tracepoint(struct pt_regs *regs)
{
	trace_sys_exit(regs, (long)regs->ax);
}

// Stops for the tracer at a call's entry or exit; true when the thread must not run the call.
static bool tracehook_report_syscall(struct pt_regs *)
{
	struct task_struct *tsk = current;

	if (!tsk->ptrace)
		return false;
	ptrace_notify(SIGTRAP | ((tsk->ptrace & PTF_TRACESYSGOOD) ? 0x80 : 0));
	// The tracer's signal is delivered as an ordinary one.
	if (tsk->exit_code) {
		send_sig_info(tsk->exit_code, SEND_NOINFO, tsk);
		tsk->exit_code = 0;
	}
	return fatal_signal_pending(tsk);
}

unsigned long syscall_trace_enter_phase1(struct pt_regs *regs, u32 arch)
{
	u32 work = current_thread_info()->flags & _THREAD_WORK_SYSCALL_ENTRY;

	BUG_ON(regs != task_pt_regs(current));
	work &= ~(1u << THREAD_NOHZ);

	if (work & (1u << THREAD_SECCOMP)) {
		struct seccomp_data sd;
		u32 ret;

		sd.nr = (int)regs->orig_ax;
		sd.arch = arch;
		sd.instruction_pointer = regs->ip;
		sd.args[0] = regs->bx;
		sd.args[1] = regs->cx;
		sd.args[2] = regs->dx;
		sd.args[3] = regs->si;
		sd.args[4] = regs->di;
		sd.args[5] = regs->bp;
		ret = seccomp_phase1(&sd);
		if (ret == SCF_PHASE1_SKIP) {
			regs->orig_ax = (unsigned long)-1;
			ret = SCF_PHASE1_RUN;
		}
		if (ret != SCF_PHASE1_RUN)
			return ret;
		work &= ~(1u << THREAD_SECCOMP);
	}
	if (!work)
		return 0;
	// Audit alone needs no second phase.
	if (work == (1u << THREAD_SYSCALL_AUDIT)) {
		audit_syscall_entry((int)regs->orig_ax, regs->bx, regs->cx, regs->dx, regs->si);
		return 0;
	}
	return 1;
}

long syscall_trace_enter_phase2(struct pt_regs *regs, u32, unsigned long phase1_result)
{
	u32 work = current_thread_info()->flags & _THREAD_WORK_SYSCALL_ENTRY;
	long ret = 0;

	BUG_ON(regs != task_pt_regs(current));
	// A stepped sysenter had its trap flag cleared by the debug trap.
	if (work & (1u << THREAD_SINGLE_STEP))
		regs->flags |= X86_EFLAGS_TF;

	if (phase1_result > 1 && seccomp_phase2((u32)phase1_result))
		return -1;

	if (work & (1u << THREAD_SYSCALL_EMU))
		ret = -1;
	if ((ret || (work & (1u << THREAD_SYSCALL_TRACE))) && tracehook_report_syscall(regs))
		ret = -1;
	if (syscall_tracepoint_on(&__tracepoint_sys_enter, work))
		syscall_enter_tracepoint(regs);
	audit_syscall_entry((int)regs->orig_ax, regs->bx, regs->cx, regs->dx, regs->si);
	return ret ? ret : (long)regs->orig_ax;
}

long syscall_trace_enter(struct pt_regs *regs)
{
	unsigned long phase1 = syscall_trace_enter_phase1(regs, AUDIT_ARCH_I386);

	if (phase1 == 0)
		return (long)regs->orig_ax;
	return syscall_trace_enter_phase2(regs, AUDIT_ARCH_I386, phase1);
}

void syscall_trace_leave(struct pt_regs *regs)
{
	u32 work = current_thread_info()->flags;
	bool step = (work & (1u << THREAD_SINGLE_STEP)) && !(work & (1u << THREAD_SYSCALL_EMU));

	audit_syscall_exit(regs);
	if (syscall_tracepoint_on(&__tracepoint_sys_exit, work))
		syscall_exit_tracepoint(regs);
	if (step) {
		struct siginfo info;

		user_single_step_siginfo(current, regs, &info);
		force_sig_info(SIGTRAP, &info, current);
		return;
	}
	if (work & (1u << THREAD_SYSCALL_TRACE))
		tracehook_report_syscall(regs);
}
