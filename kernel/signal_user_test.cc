// Signals seen from user mode: handlers with and without SA_SIGINFO and the frames they get,
// sigreturn bringing every register (and the FPU state) back, restart of interrupted calls,
// stop and continue with the parent's wait statuses, faults turned into SIGSEGV, the alternate
// stack, and sigsuspend's temporary mask. Each case runs a routine of the blob below in a child
// process and reads what it left in its data page.
#include "uprog_fixture.h"
#include <norvo/signal.h>
#include <norvo/sched/signal.h>
#include <asm/fpu/signal.h>
#include <asm/fpu/internal.h>

extern "C" const char usig_start[], usig_end[], u_regs[], u_siginfo[], u_restart[], u_pause[],
	u_segv[], u_segv_default[], u_fpu[], u_alt[], u_suspend[], h_plain[], u_restart_wait4[];

// Results: each routine writes its own area of the data page (offsets below); the first bytes
// are scratch for the structures the routines pass to system calls.
asm(R"(
	.pushsection .rodata.usig, "a"
	.set UCODE, 0x08048000
	.set UDATA, 0x08050000
	.set UALT, 0x08080000
.macro SYS nr
	movl $\nr, %eax
	int $0x80
.endm
.macro ADDR reg, label
	movl $(UCODE + (\label - usig_start)), \reg
.endm
/* rt_sigaction(sig, {label, flags, 0, 0}, NULL, 8) */
.macro SIGACT sig, label, flags
	ADDR %eax, \label
	movl %eax, UDATA
	movl $\flags, UDATA+4
	movl $0, UDATA+8
	movl $0, UDATA+12
	movl $0, UDATA+16
	movl $\sig, %ebx
	movl $UDATA, %ecx
	xorl %edx, %edx
	movl $8, %esi
	SYS 174
.endm
.macro KILLSELF sig
	SYS 20
	movl %eax, %ebx
	movl $\sig, %ecx
	SYS 37
.endm
.macro EXIT code
	movl $\code, %ebx
	SYS 1
.endm

	.globl usig_start, usig_end, u_regs, u_siginfo, u_restart, u_pause, u_segv
	.globl u_segv_default, u_fpu, u_alt, u_suspend, h_plain, u_restart_wait4
usig_start:

/* A plain handler: registers and flags come back after it clobbered them. */
u_regs:
	SIGACT 10, h_plain, 0
	movl %eax, UDATA+0x100
	SYS 20
	movl %eax, %edi
	movl %edi, %ebx
	movl $10, %ecx
	movl $0x77777777, %edx
	movl $0x5eed5eed, %esi
	movl $0x0badcafe, %ebp
	movl $37, %eax
	int $0x80
	movl %eax, UDATA+0x104
	movl %ebx, UDATA+0x108
	movl %ecx, UDATA+0x10c
	movl %edx, UDATA+0x110
	movl %esi, UDATA+0x114
	movl %ebp, UDATA+0x118
	movl %edi, UDATA+0x11c
	pushfl
	popl %eax
	movl %eax, UDATA+0x120
	movl %esp, UDATA+0x124
	EXIT 0
h_plain:
	movl %eax, UDATA+0x140
	movl %edx, UDATA+0x144
	movl %ecx, UDATA+0x148
	movl %esp, UDATA+0x14c
	movl (%esp), %eax
	movl %eax, UDATA+0x150
	movl 4(%esp), %eax
	movl %eax, UDATA+0x154
	xorl %ebx, %ebx
	xorl %ecx, %ecx
	movl $UDATA+0x158, %edx
	movl $8, %esi
	SYS 175
	incl UDATA+0x160
	movl $-1, %esi
	movl $-1, %edi
	movl $-1, %ebp
	movl $-1, %edx
	std
	ret

/* An SA_SIGINFO handler gets the queued record and the context. */
u_siginfo:
	SIGACT 12, h_info, 4
	SYS 20
	movl %eax, %edi
	movl $0, UDATA+0x40
	movl $0, UDATA+0x44
	movl $-1, UDATA+0x48
	movl $4321, UDATA+0x4c
	movl $0, UDATA+0x50
	movl $0x1234abcd, UDATA+0x54
	movl %edi, %ebx
	movl $12, %ecx
	movl $UDATA+0x40, %edx
	SYS 178
	movl %eax, UDATA+0x200
	EXIT 0
h_info:
	movl %eax, UDATA+0x210
	movl %edx, UDATA+0x214
	movl %ecx, UDATA+0x218
	movl %esp, UDATA+0x21c
	movl 0(%edx), %eax
	movl %eax, UDATA+0x220
	movl 8(%edx), %eax
	movl %eax, UDATA+0x224
	movl 12(%edx), %eax
	movl %eax, UDATA+0x228
	movl 20(%edx), %eax
	movl %eax, UDATA+0x22c
	movl 0(%ecx), %eax
	movl %eax, UDATA+0x230
	movl 12(%ecx), %eax
	movl %eax, UDATA+0x234
	movl 108(%ecx), %eax
	movl %eax, UDATA+0x238
	ret

/* wait4 for a child, interrupted by SIGUSR1 with the flags in UDATA+0x300; the handler records
   the interrupted ip and eax and kills the child, so that a restarted wait4 ends. */
u_restart:
	ADDR %eax, h_count
	movl %eax, UDATA
	movl UDATA+0x300, %eax
	movl %eax, UDATA+4
	movl $0, UDATA+8
	movl $0, UDATA+12
	movl $0, UDATA+16
	movl $10, %ebx
	movl $UDATA, %ecx
	xorl %edx, %edx
	movl $8, %esi
	SYS 174
	SYS 2
	testl %eax, %eax
	jz 2f
	movl %eax, UDATA+0x304
	movl $1, UDATA+0x30c
	movl %eax, %ebx
	movl $UDATA+0x308, %ecx
	xorl %edx, %edx
	xorl %esi, %esi
	movl $114, %eax
u_restart_wait4:
	int $0x80
	movl %eax, UDATA+0x310
	movl UDATA+0x304, %ebx
	movl $UDATA+0x318, %ecx
	xorl %edx, %edx
	xorl %esi, %esi
	SYS 114
	movl %eax, UDATA+0x31c
	EXIT 0
2:	SYS 29
	jmp 2b
h_count:
	incl UDATA+0x314
	movl 64(%esp), %eax
	movl %eax, UDATA+0x320
	movl 52(%esp), %eax
	movl %eax, UDATA+0x324
	movl UDATA+0x304, %ebx
	movl $9, %ecx
	SYS 37
	ret

/* pause: restarted when no handler ran, -EINTR after one. */
u_pause:
	SIGACT 10, h_count2, 0
	movl $1, UDATA+0x400
	SYS 29
	movl %eax, UDATA+0x404
	EXIT 0
h_count2:
	incl UDATA+0x408
	ret

/* A write to an unmapped address: the handler sees the fault, or the default action kills. */
u_segv:
	SIGACT 11, h_segv, 4
u_segv_default:
	movl $1, 0x10
	EXIT 1
h_segv:
	movl 0(%edx), %eax
	movl %eax, UDATA+0x500
	movl 8(%edx), %eax
	movl %eax, UDATA+0x504
	movl 12(%edx), %eax
	movl %eax, UDATA+0x508
	movl 68(%ecx), %eax
	movl %eax, UDATA+0x50c
	movl 104(%ecx), %eax
	movl %eax, UDATA+0x510
	EXIT 42

/* The FPU: the handler starts clean and its use does not leak into the interrupted code. */
u_fpu:
	SIGACT 10, h_fpu, 0
	fninit
	movw $0x027f, UDATA+0x600
	fldcw UDATA+0x600
	fldpi
	KILLSELF 10
	fstpl UDATA+0x608
	fnstcw UDATA+0x610
	EXIT 0
h_fpu:
	fnstcw UDATA+0x614
	fninit
	fld1
	fld1
	faddp
	fstpl UDATA+0x618
	ret

/* The alternate stack: limits, the frame on it, and no change while on it. */
u_alt:
	movl $UALT, UDATA+0x20
	movl $0, UDATA+0x24
	movl $2047, UDATA+0x28
	movl $UDATA+0x20, %ebx
	xorl %ecx, %ecx
	SYS 186
	movl %eax, UDATA+0x71c
	movl $0x2000, UDATA+0x28
	movl $UDATA+0x20, %ebx
	xorl %ecx, %ecx
	SYS 186
	movl %eax, UDATA+0x700
	SIGACT 10, h_alt, 0x08000000
	KILLSELF 10
	movl %esp, UDATA+0x704
	xorl %ebx, %ebx
	movl $UDATA+0x30, %ecx
	SYS 186
	movl UDATA+0x34, %eax
	movl %eax, UDATA+0x708
	EXIT 0
h_alt:
	movl %esp, UDATA+0x710
	xorl %ebx, %ebx
	movl $UDATA+0x30, %ecx
	SYS 186
	movl UDATA+0x34, %eax
	movl %eax, UDATA+0x714
	movl $UDATA+0x20, %ebx
	xorl %ecx, %ecx
	SYS 186
	movl %eax, UDATA+0x718
	ret

/* A blocked signal stays pending until sigsuspend opens the mask for one handler run. */
u_suspend:
	SIGACT 10, h_count3, 0
	movl $0x200, UDATA+0x50
	movl $0, UDATA+0x54
	xorl %ebx, %ebx
	movl $UDATA+0x50, %ecx
	xorl %edx, %edx
	movl $8, %esi
	SYS 175
	KILLSELF 10
	movl $UDATA+0x58, %ebx
	movl $8, %ecx
	SYS 176
	movl UDATA+0x804, %eax
	movl %eax, UDATA+0x808
	movl $0, UDATA+0x60
	movl $0, UDATA+0x64
	movl $UDATA+0x60, %ebx
	movl $8, %ecx
	SYS 179
	movl %eax, UDATA+0x800
	xorl %ebx, %ebx
	xorl %ecx, %ecx
	movl $UDATA+0x68, %edx
	movl $8, %esi
	SYS 175
	EXIT 0
h_count3:
	incl UDATA+0x804
	ret

usig_end:
	.popsection
)");

#define WUNTRACED 0x00000002
#define WCONTINUED 0x00000008


static bool urun_begin(struct ktest *t, struct uprog *u)
{
	u->mm = NULL;
	if (!uprog_begin(u, usig_start, usig_end)) {
		ktest_fail(t, __FILE__, __LINE__, "user address space not set up");
		uprog_end(u);
		return false;
	}
	return true;
}

// Runs a routine to its end and answers its wait status.
static int run_to_end(struct ktest *t, const char *entry)
{
	int status = -1;
	pid_t pid = uprog_spawn(usig_start, entry);

	if (pid <= 0) {
		ktest_fail(t, __FILE__, __LINE__, "spawn: %d", pid);
		return -1;
	}
	if (uprog_wait(pid, &status, 0) != pid)
		ktest_fail(t, __FILE__, __LINE__, "wait for %d failed", pid);
	return status;
}

static void handler_frame_and_sigreturn(struct ktest *t)
{
	struct uprog u;

	if (!urun_begin(t, &u))
		return;
	KTEST_EXPECT_EQ(t, run_to_end(t, u_regs), 0);
	KTEST_EXPECT_EQ(t, uget(0x100), 0u);
	KTEST_EXPECT_EQ(t, uget(0x160), 1u);

	// The handler's start: signal in eax, edx = ecx = 0, (esp + 4) 16-byte aligned, returning
	// into the frame's own code (no vDSO), with the signal blocked while it runs.
	u32 sp = uget(0x14c);
	KTEST_EXPECT_EQ(t, uget(0x140), 10u);
	KTEST_EXPECT_EQ(t, uget(0x144), 0u);
	KTEST_EXPECT_EQ(t, uget(0x148), 0u);
	KTEST_EXPECT_EQ(t, (sp + 4) % 16, 0u);
	KTEST_EXPECT_LE(t, sp + sizeof(struct sigframe), USTACK_TOP);
	KTEST_EXPECT_EQ(t, uget(0x150), sp + __builtin_offsetof(struct sigframe, retcode));
	KTEST_EXPECT_EQ(t, uget(0x154), 10u);
	KTEST_EXPECT_EQ(t, uget(0x158), 1u << (SIGUSR1 - 1));

	// The frame as written: the interrupted state, the old mask and no FP area (no FPU use),
	// unless eager switching gave the program an FPU state at its start.
	unsigned long sc = sp + __builtin_offsetof(struct sigframe, sc);
	struct sigcontext ctx;
	KTEST_ASSERT(t, copy_from_user(&ctx, (const void __user *)sc, sizeof(ctx)) == 0);
	KTEST_EXPECT_EQ(t, ctx.ax, 0u);
	KTEST_EXPECT_EQ(t, ctx.si, 0x5eed5eedu);
	KTEST_EXPECT_EQ(t, ctx.sp, USTACK_TOP);
	KTEST_EXPECT_EQ(t, ctx.sp_at_signal, USTACK_TOP);
	KTEST_EXPECT_EQ(t, ctx.cs, __USER_CS);
	KTEST_EXPECT_EQ(t, ctx.ss, __USER_DS);
	KTEST_EXPECT_EQ(t, ctx.oldmask, 0u);
	KTEST_EXPECT_EQ(t, ctx.fpstate != 0, use_eager_fpu());
	KTEST_EXPECT(t, ctx.ip > UCODE && ctx.ip < UCODE + 2 * PAGE_SIZE);

	// After sigreturn: the call's result and every register, the direction flag clear again.
	KTEST_EXPECT_EQ(t, uget(0x104), 0u);
	KTEST_EXPECT_EQ(t, uget(0x10c), 10u);
	KTEST_EXPECT_EQ(t, uget(0x110), 0x77777777u);
	KTEST_EXPECT_EQ(t, uget(0x114), 0x5eed5eedu);
	KTEST_EXPECT_EQ(t, uget(0x118), 0x0badcafeu);
	KTEST_EXPECT_EQ(t, uget(0x108), uget(0x11c));
	KTEST_EXPECT_EQ(t, uget(0x120) & 0x400u, 0u);
	KTEST_EXPECT(t, uget(0x120) & X86_EFLAGS_IF);
	KTEST_EXPECT_EQ(t, uget(0x124), USTACK_TOP);
	uprog_end(&u);
}

static void siginfo_handler_gets_record_and_context(struct ktest *t)
{
	struct uprog u;

	if (!urun_begin(t, &u))
		return;
	KTEST_EXPECT_EQ(t, run_to_end(t, u_siginfo), 0);
	u32 sp = uget(0x21c);
	KTEST_EXPECT_EQ(t, uget(0x200), 0u);
	KTEST_EXPECT_EQ(t, uget(0x210), 12u);
	KTEST_EXPECT_EQ(t, uget(0x214), sp + 16);
	KTEST_EXPECT_EQ(t, uget(0x218), sp + 144);
	KTEST_EXPECT_EQ(t, (sp + 4) % 16, 0u);
	KTEST_EXPECT_EQ(t, uget(0x220), 12u);
	KTEST_EXPECT_EQ(t, uget(0x224), (u32)SI_QUEUE);
	KTEST_EXPECT_EQ(t, uget(0x228), 4321u);
	KTEST_EXPECT_EQ(t, uget(0x22c), 0x1234abcdu);
	// uc_flags: the FP area carries extended state on processors with XSAVE.
	KTEST_EXPECT_EQ(t, uget(0x230), fpu_has_xsave() ? 1u : 0u);
	KTEST_EXPECT_EQ(t, uget(0x234), (u32)SS_DISABLE);
	KTEST_EXPECT_EQ(t, uget(0x238), 0u);
	uprog_end(&u);
}

// A wait4 interrupted by a handler: restarted with SA_RESTART (the handler saw the call about to
// run again: its number in eax, ip on the int 0x80), -EINTR without.
static void restart_follows_sa_restart(struct ktest *t)
{
	static const struct {
		u32 flags;
		bool restarted;
	} cases[] = {
		{ SA_RESTART, true },
		{ 0, false },
	};

	for (const auto &c : cases) {
		struct uprog u;
		int status;

		if (!urun_begin(t, &u))
			return;
		uput(0x300, c.flags);
		pid_t pid = uprog_spawn(usig_start, u_restart);
		KTEST_ASSERT(t, pid > 0);
		bool asleep = uprog_wait_sleeping(pid, 0x30c);
		KTEST_EXPECT(t, asleep);
		pid_t child = (pid_t)uget(0x304);
		KTEST_EXPECT_EQ(t, kill_proc_info(asleep ? SIGUSR1 : SIGKILL, SEND_PRIV, pid), 0);
		KTEST_EXPECT_EQ(t, uprog_wait(pid, &status, 0), pid);
		KTEST_EXPECT_EQ(t, status, 0);
		KTEST_EXPECT_EQ(t, uget(0x314), 1u);
		// Restarted: back on the int 0x80; else just after it.
		KTEST_EXPECT_EQ(t, uget(0x320),
				UCODE + (u32)(u_restart_wait4 - usig_start) + (c.restarted ? 0 : 2));
		if (c.restarted) {
			KTEST_EXPECT_EQ(t, uget(0x324), 114u);
			KTEST_EXPECT_EQ(t, (pid_t)uget(0x310), child);
			KTEST_EXPECT_EQ(t, uget(0x308), (u32)SIGKILL);
		} else {
			KTEST_EXPECT_EQ(t, (int)uget(0x324), -EINTR);
			KTEST_EXPECT_EQ(t, (int)uget(0x310), -EINTR);
			KTEST_EXPECT_EQ(t, (pid_t)uget(0x31c), child);
			KTEST_EXPECT_EQ(t, uget(0x318), (u32)SIGKILL);
		}
		uprog_end(&u);
	}
}

// Stop and continue: the parent's wait statuses; pause restarted after the continue (no handler
// ran), and ended with -EINTR by a handled signal.
static void stop_continue_and_pause_restart(struct ktest *t)
{
	struct uprog u;
	int status;

	if (!urun_begin(t, &u))
		return;
	pid_t pid = uprog_spawn(usig_start, u_pause);
	KTEST_ASSERT(t, pid > 0);
	KTEST_EXPECT(t, uprog_wait_sleeping(pid, 0x400));

	KTEST_EXPECT_EQ(t, kill_proc_info(SIGSTOP, SEND_PRIV, pid), 0);
	KTEST_EXPECT_EQ(t, uprog_wait(pid, &status, WUNTRACED), pid);
	KTEST_EXPECT_EQ(t, status, (SIGSTOP << 8) | 0x7f);
	// Reported once.
	KTEST_EXPECT_EQ(t, uprog_wait(pid, &status, WUNTRACED | 1 /* WNOHANG */), 0);

	KTEST_EXPECT_EQ(t, kill_proc_info(SIGCONT, SEND_PRIV, pid), 0);
	KTEST_EXPECT_EQ(t, uprog_wait(pid, &status, WCONTINUED), pid);
	KTEST_EXPECT_EQ(t, status, 0xffff);

	// pause reported -ERESTARTNOHAND and is restarted after the stop, as no handler ran. The
	// handled signal is sent once the process sleeps in it again: one that comes while the
	// continued process is still on its way back to user mode, after the restart was set up,
	// runs its handler before the restarted pause, which then waits for the next signal.
	KTEST_EXPECT(t, uprog_wait_sleeping(pid, 0x400));
	KTEST_EXPECT_EQ(t, kill_proc_info(SIGUSR1, SEND_PRIV, pid), 0);
	KTEST_EXPECT_EQ(t, uprog_wait(pid, &status, 0), pid);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, (int)uget(0x404), -EINTR);
	KTEST_EXPECT_EQ(t, uget(0x408), 1u);
	uprog_end(&u);
}

static void user_fault_becomes_sigsegv(struct ktest *t)
{
	struct uprog u;

	if (!urun_begin(t, &u))
		return;
	// With a handler: the record names the address and the unmapped-page code.
	KTEST_EXPECT_EQ(t, run_to_end(t, u_segv), 42 << 8);
	KTEST_EXPECT_EQ(t, uget(0x500), (u32)SIGSEGV);
	KTEST_EXPECT_EQ(t, uget(0x504), 1u); // SEGV_MAPERR
	KTEST_EXPECT_EQ(t, uget(0x508), 0x10u);
	KTEST_EXPECT_EQ(t, uget(0x50c), 14u);
	KTEST_EXPECT_EQ(t, uget(0x510), 0x10u);
	// Without: the default action kills the process, reported as killed by SIGSEGV.
	KTEST_EXPECT_EQ(t, run_to_end(t, u_segv_default), SIGSEGV);
	uprog_end(&u);
}

static void fpu_state_survives_handler(struct ktest *t)
{
	struct uprog u;
	u64 pi, two;

	if (!urun_begin(t, &u))
		return;
	KTEST_EXPECT_EQ(t, run_to_end(t, u_fpu), 0);
	KTEST_ASSERT(t, copy_from_user(&pi, (const void __user *)(UDATA + 0x608), 8) == 0);
	KTEST_ASSERT(t, copy_from_user(&two, (const void __user *)(UDATA + 0x618), 8) == 0);
	KTEST_EXPECT_EQ(t, pi, 0x400921fb54442d18ULL);
	KTEST_EXPECT_EQ(t, uget(0x610) & 0xffff, 0x027fu);
	// The handler started with the initial control word and computed on its own.
	KTEST_EXPECT_EQ(t, uget(0x614) & 0xffff, 0x037fu);
	KTEST_EXPECT_EQ(t, two, 0x4000000000000000ULL);
	uprog_end(&u);
}

static void alternate_stack(struct ktest *t)
{
	struct uprog u;

	if (!urun_begin(t, &u))
		return;
	KTEST_EXPECT_EQ(t, run_to_end(t, u_alt), 0);
	KTEST_EXPECT_EQ(t, (int)uget(0x71c), -ENOMEM);
	KTEST_EXPECT_EQ(t, uget(0x700), 0u);
	u32 sp = uget(0x710);
	KTEST_EXPECT(t, sp > UALT && sp < UALT + UALT_SIZE);
	KTEST_EXPECT_EQ(t, uget(0x714), (u32)SS_ONSTACK);
	KTEST_EXPECT_EQ(t, (int)uget(0x718), -EPERM);
	KTEST_EXPECT_EQ(t, uget(0x704), USTACK_TOP);
	KTEST_EXPECT_EQ(t, uget(0x708), 0u);
	uprog_end(&u);
}

static void sigsuspend_opens_mask_once(struct ktest *t)
{
	struct uprog u;

	if (!urun_begin(t, &u))
		return;
	KTEST_EXPECT_EQ(t, run_to_end(t, u_suspend), 0);
	KTEST_EXPECT_EQ(t, uget(0x58), 1u << (SIGUSR1 - 1));
	KTEST_EXPECT_EQ(t, uget(0x808), 0u);
	KTEST_EXPECT_EQ(t, (int)uget(0x800), -EINTR);
	KTEST_EXPECT_EQ(t, uget(0x804), 1u);
	KTEST_EXPECT_EQ(t, uget(0x68), 1u << (SIGUSR1 - 1));
	uprog_end(&u);
}

KTEST_SUITE(signal_user,
	KTEST_CASE(handler_frame_and_sigreturn),
	KTEST_CASE(siginfo_handler_gets_record_and_context),
	KTEST_CASE(restart_follows_sa_restart),
	KTEST_CASE(stop_continue_and_pause_restart),
	KTEST_CASE(user_fault_becomes_sigsegv),
	KTEST_CASE(fpu_state_survives_handler),
	KTEST_CASE(alternate_stack),
	KTEST_CASE(sigsuspend_opens_mask_once));
