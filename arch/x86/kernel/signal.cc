// Signal frames and the return-to-user work: system-call restart, the frame a handler starts
// with on the user (or alternate) stack, and sigreturn, which undoes it.
//
// Everything here runs in the thread itself on its way to or from user mode; the frame is
// untrusted user memory, read and written only through the fault-tolerant accessors, and
// what comes back from it can never raise the privilege level or change the privileged flags.
#include <norvo/user-return-notifier.h>
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/sched.h>
#include <norvo/signal.h>
#include <norvo/errno.h>
#include <norvo/printk.h>
#include <norvo/ratelimit.h>
#include <norvo/syscalls.h>
#include <norvo/task_work.h>
#include <norvo/uaccess.h>
#include <norvo/mm_types.h>
#include <asm/vdso.h>
#include <asm/uaccess.h>
#include <asm/ptrace.h>
#include <asm/processor.h>
#include <asm/segment.h>
#include <asm/sigframe.h>
#include <asm/traps.h>
#include <asm/fpu/signal.h>

// The flag bits a frame may change: carry, parity, adjust, zero, sign, trap, direction,
// overflow, resume, alignment check.
static constexpr unsigned long FIX_EFLAGS = 0x50dd5;
// Cleared for the handler: direction, trap and resume.
static constexpr unsigned long HANDLER_CLEAR_EFLAGS = 0x10500;

// pop eax; mov eax, __NR_sigreturn; int 0x80
static constexpr u8 sigreturn_code[8] = { 0x58, 0xb8, 0x77, 0x00, 0x00, 0x00, 0xcd, 0x80 };
// mov eax, __NR_rt_sigreturn; int 0x80
static constexpr u8 rt_sigreturn_code[8] = { 0xb8, 0xad, 0x00, 0x00, 0x00, 0xcd, 0x80, 0x00 };

int show_unhandled_signals = 1;

// ---- The register context ----

static int setup_sigcontext(struct sigcontext __user *sc, void __user *fpstate,
			    struct pt_regs *regs, unsigned long mask)
{
	struct thread_fault_record *rec = current_fault_record();
	int err = 0;

	err |= put_user((u32)(u16)regs->gs, (u32 __user *)&sc->gs);
	err |= put_user((u32)(u16)regs->fs, (u32 __user *)&sc->fs);
	err |= put_user((u32)(u16)regs->es, (u32 __user *)&sc->es);
	err |= put_user((u32)(u16)regs->ds, (u32 __user *)&sc->ds);
	err |= put_user((u32)regs->di, &sc->di);
	err |= put_user((u32)regs->si, &sc->si);
	err |= put_user((u32)regs->bp, &sc->bp);
	err |= put_user((u32)regs->sp, &sc->sp);
	err |= put_user((u32)regs->bx, &sc->bx);
	err |= put_user((u32)regs->dx, &sc->dx);
	err |= put_user((u32)regs->cx, &sc->cx);
	err |= put_user((u32)regs->ax, &sc->ax);
	err |= put_user((u32)rec->trap_nr, &sc->trapno);
	err |= put_user((u32)rec->error_code, &sc->err);
	err |= put_user((u32)regs->ip, &sc->ip);
	err |= put_user((u32)(u16)regs->cs, (u32 __user *)&sc->cs);
	err |= put_user((u32)regs->flags, &sc->flags);
	err |= put_user((u32)regs->sp, &sc->sp_at_signal);
	err |= put_user((u32)(u16)regs->ss, (u32 __user *)&sc->ss);
	err |= put_user((u32)(unsigned long)fpstate, &sc->fpstate);
	err |= put_user((u32)mask, &sc->oldmask);
	err |= put_user((u32)rec->cr2, &sc->cr2);
	return err ? -EFAULT : 0;
}

static int restore_sigcontext(struct pt_regs *regs, struct sigcontext __user *sc)
{
	struct sigcontext ctx;
	int err;

	// A restart through the block belongs to the interrupted call, not to the handler's.
	current->restart_block.fn = do_no_restart_syscall;

	if (__copy_from_user(&ctx, sc, sizeof(ctx)))
		return -EFAULT;
	regs->gs = ctx.gs;
	regs->fs = ctx.fs;
	regs->es = ctx.es;
	regs->ds = ctx.ds;
	regs->di = ctx.di;
	regs->si = ctx.si;
	regs->bp = ctx.bp;
	regs->sp = ctx.sp;
	regs->bx = ctx.bx;
	regs->dx = ctx.dx;
	regs->cx = ctx.cx;
	regs->ip = ctx.ip;
	regs->ax = ctx.ax;
	// Only ever back to user privilege.
	regs->cs = ctx.cs | USER_RPL;
	regs->ss = ctx.ss | USER_RPL;
	regs->flags = (regs->flags & ~FIX_EFLAGS) | (ctx.flags & FIX_EFLAGS);
	regs->orig_ax = (unsigned long)-1;

	err = restore_xstate_sig((void __user *)(unsigned long)ctx.fpstate);
	// Segment registers changed: the return must go through iret.
	set_tsk_thread_flag(current, THREAD_NOTIFY_RESUME);
	return err;
}

// ---- Placing a frame ----

static void __user *get_sigframe(struct k_sigaction *ka, struct pt_regs *regs, size_t frame_size,
				 void __user **fpstate)
{
	unsigned long sp = regs->sp;
	bool onsigstack = on_sig_stack(sp);

	if (!onsigstack) {
		if ((ka->sa.sa_flags & SA_ONSTACK) && current->sas_ss_size) {
			sp = current->sas_ss_sp + current->sas_ss_size;
		} else if ((regs->ss & 0xffff) != __USER_DS && !(ka->sa.sa_flags & SA_RESTORER) &&
			   ka->sa.sa_restorer) {
			// The old way of switching stacks: a 16-bit stack segment and the stack in sa_restorer.
			sp = (unsigned long)ka->sa.sa_restorer;
		}
	}

	*fpstate = NULL;
	if (fpu_used_math(current)) {
		sp = fpu_alloc_mathframe(sp, fpstate);
	}

	sp = ((sp - frame_size + 4) & ~15UL) - 4;

	// Falling off the alternate stack would overwrite whatever lies below it.
	if (onsigstack && !on_sig_stack(sp))
		return (void __user *)-1L;
	if (*fpstate && save_xstate_sig(*fpstate, fpu_frame_fx(*fpstate), (int)fpu_sig_area_size()))
		return (void __user *)-1L;
	return (void __user *)sp;
}

// The handler returns through the vDSO when the process has one: a C library that leaves the
// restorer to the kernel (the i386 ones do) would otherwise return into the frame's own code on
// a stack that is not executable. Without a vDSO the frame's code is all there is.
static unsigned long frame_restorer(struct k_sigaction *ka, void __user *retcode, bool rt)
{
	void *vdso = current->mm ? current->mm->context.vdso : NULL;

	if (ka->sa.sa_flags & SA_RESTORER)
		return (unsigned long)ka->sa.sa_restorer;
	if (vdso && selected_vdso32)
		return (unsigned long)vdso + (unsigned long)(rt ? selected_vdso32->sym___kernel_rt_sigreturn
							     : selected_vdso32->sym___kernel_sigreturn);
	return (unsigned long)retcode;
}

static int setup_frame(struct ksignal *ksig, sigset_t *set, struct pt_regs *regs)
{
	struct sigframe __user *frame;
	void __user *fpstate;
	int err = 0;

	frame = (struct sigframe __user *)get_sigframe(&ksig->ka, regs, sizeof(*frame), &fpstate);
	if (!access_ok(VERIFY_WRITE, frame, sizeof(*frame)))
		return -EFAULT;

	err |= put_user(ksig->sig, &frame->sig);
	err |= setup_sigcontext(&frame->sc, fpstate, regs, set->sig[0]);
	err |= put_user((u32)set->sig[1], &frame->extramask[0]);
	err |= put_user((u32)frame_restorer(&ksig->ka, frame->retcode, false), &frame->pretcode);
	err |= __copy_to_user(frame->retcode, sigreturn_code, sizeof(sigreturn_code)) ? -EFAULT : 0;
	if (err)
		return -EFAULT;

	regs->sp = (unsigned long)frame;
	regs->ip = (unsigned long)ksig->ka.sa.sa_handler;
	regs->ax = (unsigned long)ksig->sig;
	regs->dx = 0;
	regs->cx = 0;
	regs->ds = __USER_DS;
	regs->es = __USER_DS;
	regs->ss = __USER_DS;
	regs->cs = __USER_CS;
	return 0;
}

static int setup_rt_frame(struct ksignal *ksig, sigset_t *set, struct pt_regs *regs)
{
	struct rt_sigframe __user *frame;
	void __user *fpstate;
	int err = 0;

	frame = (struct rt_sigframe __user *)get_sigframe(&ksig->ka, regs, sizeof(*frame), &fpstate);
	if (!access_ok(VERIFY_WRITE, frame, sizeof(*frame)))
		return -EFAULT;

	err |= put_user(ksig->sig, &frame->sig);
	err |= put_user((u32)(unsigned long)&frame->info, &frame->pinfo);
	err |= put_user((u32)(unsigned long)&frame->uc, &frame->puc);
	err |= put_user((u32)(fpu_has_xsave() ? UC_FP_XSTATE : 0), &frame->uc.uc_flags);
	err |= put_user(0u, &frame->uc.uc_link);
	err |= __save_altstack(&frame->uc.uc_stack, regs->sp);
	err |= put_user((u32)frame_restorer(&ksig->ka, frame->retcode, true), &frame->pretcode);
	err |= __copy_to_user(frame->retcode, rt_sigreturn_code, sizeof(rt_sigreturn_code)) ? -EFAULT : 0;
	err |= copy_siginfo_to_user(&frame->info, &ksig->info);
	err |= setup_sigcontext(&frame->uc.uc_mcontext, fpstate, regs, set->sig[0]);
	err |= __copy_to_user(&frame->uc.uc_sigmask, set, sizeof(*set)) ? -EFAULT : 0;
	if (err)
		return -EFAULT;

	regs->sp = (unsigned long)frame;
	regs->ip = (unsigned long)ksig->ka.sa.sa_handler;
	regs->ax = (unsigned long)ksig->sig;
	regs->dx = (unsigned long)&frame->info;
	regs->cx = (unsigned long)&frame->uc;
	regs->ds = __USER_DS;
	regs->es = __USER_DS;
	regs->ss = __USER_DS;
	regs->cs = __USER_CS;
	return 0;
}

// ---- Delivery ----

static inline bool from_syscall(const struct pt_regs *regs)
{
	return (long)regs->orig_ax >= 0;
}

static void handle_signal(struct ksignal *ksig, struct pt_regs *regs)
{
	bool stepping;
	int failed;

	if (from_syscall(regs)) {
		switch ((long)regs->ax) {
		case -ERESTART_RESTARTBLOCK:
		case -ERESTARTNOHAND:
			regs->ax = (unsigned long)-EINTR;
			break;
		case -ERESTARTSYS:
			if (!(ksig->ka.sa.sa_flags & SA_RESTART)) {
				regs->ax = (unsigned long)-EINTR;
				break;
			}
			[[fallthrough]];
		case -ERESTARTNOINTR:
			regs->ax = regs->orig_ax;
			regs->ip -= 2;
			break;
		}
	}

	stepping = test_tsk_thread_flag(current, THREAD_SINGLE_STEP);
	if (stepping)
		clear_tsk_thread_flag(current, THREAD_SINGLE_STEP);

	if (ksig->ka.sa.sa_flags & SA_SIGINFO)
		failed = setup_rt_frame(ksig, sigmask_to_save(), regs) < 0;
	else
		failed = setup_frame(ksig, sigmask_to_save(), regs) < 0;
	if (!failed) {
		regs->flags &= ~HANDLER_CLEAR_EFLAGS;
		// The handler starts with a clean FPU.
		fpu_reset_state(current);
	}
	signal_setup_done(failed, ksig, stepping);
}

extern "C" void do_signal(struct pt_regs *regs)
{
	struct ksignal ksig;

	if (get_signal(&ksig)) {
		handle_signal(&ksig, regs);
		return;
	}

	// No handler ran: an interrupted call starts again.
	if (from_syscall(regs)) {
		switch ((long)regs->ax) {
		case -ERESTARTNOHAND:
		case -ERESTARTSYS:
		case -ERESTARTNOINTR:
			regs->ax = regs->orig_ax;
			regs->ip -= 2;
			break;
		case -ERESTART_RESTARTBLOCK:
			regs->ax = 0; // restart_syscall
			regs->ip -= 2;
			break;
		}
	}

	if (test_and_clear_restore_sigmask())
		set_current_blocked(&current->saved_sigmask);
}

extern "C" {
void do_notify_resume(struct pt_regs *regs, void *, u32 thread_info_flags)
{
	if (thread_info_flags & (1u << THREAD_SIGNAL_PENDING))
		do_signal(regs);
	if (thread_info_flags & (1u << THREAD_NOTIFY_RESUME)) {
		clear_tsk_thread_flag(current, THREAD_NOTIFY_RESUME);
		if (unlikely(current->task_works))
			task_work_run();
	}
	if (thread_info_flags & (1u << THREAD_USER_RETURN_NOTIFY))
		fire_user_return_notifiers();
}
}

// ---- sigreturn ----

static void signal_fault(struct pt_regs *regs, void __user *frame, const char *where)
{
	static DEFINE_RATELIMIT_STATE(signal_fault_rs, 5 * HZ, 10);
	struct task_struct *me = current;

	if (show_unhandled_signals && __ratelimit(&signal_fault_rs)) {
		printk("%s%s[%d] bad frame in %s frame:%p ip:%lx sp:%lx orax:%lx\n",
		       me->pid > 1 ? KERN_INFO : KERN_EMERG, me->comm, me->pid, where,
		       frame, regs->ip, regs->sp, regs->orig_ax);
	}
	force_sig(SIGSEGV, me);
}

SYSCALL_DEFINE0(sigreturn)
{
	struct pt_regs *regs = current_pt_regs();
	struct sigframe __user *frame = (struct sigframe __user *)(regs->sp - 8);
	sigset_t set;
	u32 lo, hi;

	if (!access_ok(VERIFY_READ, frame, sizeof(*frame)))
		goto badframe;
	if (__get_user(lo, &frame->sc.oldmask) || __get_user(hi, &frame->extramask[0]))
		goto badframe;
	set.sig[0] = lo;
	set.sig[1] = hi;
	set_current_blocked(&set);
	if (restore_sigcontext(regs, &frame->sc))
		goto badframe;
	return (long)regs->ax;

badframe:
	signal_fault(regs, frame, "sigreturn");
	return 0;
}

SYSCALL_DEFINE0(rt_sigreturn)
{
	struct pt_regs *regs = current_pt_regs();
	struct rt_sigframe __user *frame = (struct rt_sigframe __user *)(regs->sp - 4);
	sigset_t set;

	if (!access_ok(VERIFY_READ, frame, sizeof(*frame)))
		goto badframe;
	if (__copy_from_user(&set, &frame->uc.uc_sigmask, sizeof(set)))
		goto badframe;
	set_current_blocked(&set);
	if (restore_sigcontext(regs, &frame->uc.uc_mcontext))
		goto badframe;
	if (restore_altstack(&frame->uc.uc_stack))
		goto badframe;
	return (long)regs->ax;

badframe:
	signal_fault(regs, frame, "rt_sigreturn");
	return 0;
}
