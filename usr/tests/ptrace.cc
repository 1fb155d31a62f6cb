// Process tracing as a debugger sees it: a tracer and its tracee are real processes; the tracer
// reads and writes the tracee's memory and registers, steps it, stops it at system calls and
// events, and reads the wait statuses those stops give.
#include "utest.h"

enum : long { __NR_ptrace = 26 };

enum : long {
	PT_TRACEME = 0, PT_PEEKDATA = 2, PT_PEEKUSR = 3, PT_POKEDATA = 5, PT_POKEUSR = 6,
	PT_CONT = 7, PT_KILL = 8, PT_SINGLESTEP = 9, PT_GETREGS = 12, PT_SETREGS = 13,
	PT_GETFPXREGS = 18, PT_ATTACH = 16, PT_DETACH = 17, PT_SYSCALL = 24,
	PT_SETOPTIONS = 0x4200, PT_GETEVENTMSG = 0x4201, PT_GETSIGINFO = 0x4202,
	PT_GETREGSET = 0x4204, PT_SETREGSET = 0x4205, PT_SEIZE = 0x4206, PT_INTERRUPT = 0x4207, PT_PEEKSIGINFO = 0x4209,
	PT_GETSIGMASK = 0x420a, PT_SETSIGMASK = 0x420b,
};
enum : unsigned long { OPT_SYSGOOD = 1, OPT_FORK = 2, OPT_EXEC = 0x10, OPT_EXIT = 0x40 };
enum : int { SIGKILL = 9, SIGTRAP = 5, SIGSTOP = 19, SIGRTMIN_ = 34, EV_FORK = 1, EV_EXEC = 4,
	     EV_EXIT = 6, EV_STOP = 128 };
enum : int { WALL = 0x40000000, WNOHANG_ = 1 };

// Byte offsets of the general registers in the user area.
enum : unsigned long { R_BX = 0, R_AX = 24, R_DS = 28, R_ORIG_AX = 44, R_IP = 48, R_CS = 52,
		       R_FLAGS = 56, R_DR6 = 252 + 6 * 4 };

struct user_regs {
	unsigned long bx, cx, dx, si, di, bp, ax, ds, es, fs, gs, orig_ax, ip, cs, flags, sp, ss;
};

static long ptrace(long req, pid_t pid, unsigned long addr, unsigned long data)
{
	return sys(__NR_ptrace, req, pid, addr, data);
}

static long peekuser(pid_t pid, unsigned long off)
{
	unsigned long v = 0xdeadbeef;
	long r = ptrace(PT_PEEKUSR, pid, off, (unsigned long)&v);

	return r ? r : (long)v;
}

// The status of the next stop or exit of pid (any kind of child).
static int wait_for(pid_t pid)
{
	int status = 0;

	if (wait4(pid, &status, WALL, nullptr) != pid)
		return -1;
	return status;
}

static bool stopped_with(int status, int sig) { return (status & 0xff) == 0x7f && ((status >> 8) & 0xff) == sig; }
static int event_of(int status) { return status >> 16; }

// The child side of the simple cases: traced by its parent, stopped until the tracer is ready.
static pid_t traced_child(void)
{
	pid_t pid = fork();

	if (pid == 0) {
		if (ptrace(PT_TRACEME, 0, 0, 0))
			_exit(100);
		kill(getpid(), SIGSTOP);
	}
	return pid;
}

static volatile unsigned long secret = 0x1234;

UTEST(peek_poke_and_registers_at_a_signal_stop)
{
	pid_t pid = traced_child();
	if (pid == 0)
		_exit((int)(secret & 0xff));
	UASSERT(pid > 0);

	int status = wait_for(pid);
	UEXPECT(stopped_with(status, SIGSTOP));

	struct ksiginfo si;
	UEXPECT_EQ(ptrace(PT_GETSIGINFO, pid, 0, (unsigned long)&si), 0);
	UEXPECT_EQ(si.si_signo, SIGSTOP);
	UEXPECT_EQ(si.f.pid, pid);

	unsigned long v = 0;
	UEXPECT_EQ(ptrace(PT_PEEKDATA, pid, (unsigned long)&secret, (unsigned long)&v), 0);
	UEXPECT_EQ(v, 0x1234ul);
	UEXPECT_EQ(ptrace(PT_POKEDATA, pid, (unsigned long)&secret, 0x5678), 0);
	// Nothing is mapped at page 0.
	UEXPECT_EQ(ptrace(PT_PEEKDATA, pid, 0, (unsigned long)&v), -5);

	// The stop came on the way out of kill(): its number is the saved call number.
	struct user_regs regs;
	UEXPECT_EQ(ptrace(PT_GETREGS, pid, 0, (unsigned long)&regs), 0);
	UEXPECT_EQ(regs.orig_ax, 37ul);
	UEXPECT_EQ(peekuser(pid, R_ORIG_AX), 37);
	UEXPECT_EQ(peekuser(pid, R_IP), (long)regs.ip);
	UEXPECT_EQ(peekuser(pid, R_CS), (long)regs.cs);
	UEXPECT_EQ(regs.cs & 3, 3ul);
	// The register set through GETREGSET has the same words.
	struct user_regs viaset;
	struct { void *base; size_t len; } iov = { &viaset, sizeof(viaset) };
	UEXPECT_EQ(ptrace(PT_GETREGSET, pid, 1, (unsigned long)&iov), 0);
	UEXPECT_EQ(iov.len, sizeof(viaset));
	UEXPECT_EQ(viaset.ip, regs.ip);
	UEXPECT_EQ(viaset.orig_ax, regs.orig_ax);
	iov.len = 6;
	UEXPECT_EQ(ptrace(PT_GETREGSET, pid, 1, (unsigned long)&iov), -22);
	UEXPECT_EQ(ptrace(PT_GETREGSET, pid, 0x999, (unsigned long)&iov), -22);
	// The FXSAVE image: the control word a fresh FPU has is 0x37f.
	unsigned char fx[512];
	UEXPECT_EQ(ptrace(PT_GETFPXREGS, pid, 0, (unsigned long)fx), 0);
	UEXPECT_EQ(fx[0] | (fx[1] << 8), 0x37f);

	// SETREGS writes back what GETREGS read.
	UEXPECT_EQ(ptrace(PT_SETREGS, pid, 0, (unsigned long)&regs), 0);

	UEXPECT_EQ(ptrace(PT_CONT, pid, 0, 65), -5);
	UEXPECT_EQ(ptrace(PT_CONT, pid, 0, 0), 0);
	status = wait_for(pid);
	UEXPECT(WIFEXITED(status));
	UEXPECT_EQ(WEXITSTATUS(status), 0x78);
}

// The user area: offsets, selectors and the flags a debugger may change.
UTEST(user_area_rules)
{
	pid_t pid = traced_child();
	if (pid == 0)
		_exit(0);
	UASSERT(pid > 0);
	UEXPECT(stopped_with(wait_for(pid), SIGSTOP));

	static const struct {
		long req;
		unsigned long off, val;
		long want;
	} cases[] = {
		{ PT_PEEKUSR, 100, 0, 0 },	   // inside the area, not a register: reads 0
		{ PT_PEEKUSR, 284, 0, -5 },	   // past the end
		{ PT_PEEKUSR, 2, 0, -5 },	   // not a word boundary
		{ PT_POKEUSR, 100, 0, -5 },	   // not writable
		{ PT_POKEUSR, 284, 0, -5 },
		{ PT_POKEUSR, R_CS, 0, -5 },	   // null code selector
		{ PT_POKEUSR, R_DS, 0x10, -5 },	   // kernel privilege
		{ PT_POKEUSR, R_DS, 0, 0 },	   // null data selector is fine
		{ PT_POKEUSR, 252 + 4 * 4, 0, -5 }, // DR4 does not exist
	};
	for (const auto &c : cases) {
		long r = c.req == PT_PEEKUSR ? peekuser(pid, c.off) : ptrace(c.req, pid, c.off, c.val);
		UEXPECT_EQ(r, c.want);
	}
	UEXPECT_EQ(peekuser(pid, R_DS), 0);

	// Only CF PF AF ZF SF TF DF OF RF AC follow the write; IF stays.
	long flags = peekuser(pid, R_FLAGS);
	UEXPECT(flags & 0x200);
	UEXPECT_EQ(ptrace(PT_POKEUSR, pid, R_FLAGS, 0xffffffff), 0);
	UEXPECT_EQ((unsigned long)peekuser(pid, R_FLAGS), (unsigned long)flags | 0x50DD5ul);
	UEXPECT_EQ(ptrace(PT_POKEUSR, pid, R_FLAGS, (unsigned long)flags), 0);
	UEXPECT_EQ(peekuser(pid, R_FLAGS), flags);

	UEXPECT_EQ(ptrace(PT_KILL, pid, 0, 0), 0);
	int status = wait_for(pid);
	UEXPECT(WIFSIGNALED(status));
	UEXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// Marked system-call stops at entry and exit; a tracer that sets the number to -1 skips the call.
UTEST(syscall_stops_and_a_skipped_call)
{
	pid_t pid = traced_child();
	if (pid == 0) {
		long me = sys(20);	 // getpid, seen by the tracer
		long skipped = sys(64);	 // getppid, refused by the tracer
		_exit(me == getpid() && skipped == -38 ? 0 : 1);
	}
	UASSERT(pid > 0);
	UEXPECT(stopped_with(wait_for(pid), SIGSTOP));
	UEXPECT_EQ(ptrace(PT_SETOPTIONS, pid, 0, 0x100), -22);
	UEXPECT_EQ(ptrace(PT_SETOPTIONS, pid, 0, OPT_SYSGOOD), 0);

	// getpid: entry (number, -ENOSYS in ax), then exit (the result).
	UEXPECT_EQ(ptrace(PT_SYSCALL, pid, 0, 0), 0);
	int status = wait_for(pid);
	UEXPECT(stopped_with(status, SIGTRAP | 0x80));
	UEXPECT_EQ(peekuser(pid, R_ORIG_AX), 20);
	UEXPECT_EQ(peekuser(pid, R_AX), -38);
	UEXPECT_EQ(ptrace(PT_SYSCALL, pid, 0, 0), 0);
	UEXPECT(stopped_with(wait_for(pid), SIGTRAP | 0x80));
	UEXPECT_EQ(peekuser(pid, R_AX), pid);

	// getppid: refused at entry.
	UEXPECT_EQ(ptrace(PT_SYSCALL, pid, 0, 0), 0);
	UEXPECT(stopped_with(wait_for(pid), SIGTRAP | 0x80));
	UEXPECT_EQ(peekuser(pid, R_ORIG_AX), 64);
	UEXPECT_EQ(ptrace(PT_POKEUSR, pid, R_ORIG_AX, (unsigned long)-1), 0);
	UEXPECT_EQ(ptrace(PT_SYSCALL, pid, 0, 0), 0);
	UEXPECT(stopped_with(wait_for(pid), SIGTRAP | 0x80));
	UEXPECT_EQ(peekuser(pid, R_AX), -38);

	UEXPECT_EQ(ptrace(PT_CONT, pid, 0, 0), 0);
	status = wait_for(pid);
	UEXPECT(WIFEXITED(status));
	UEXPECT_EQ(WEXITSTATUS(status), 0);
}

// Five one-byte instructions, then exit(42): stepped one by one from step_start.
extern "C" char step_start[], step_end[];
asm(".pushsection .text\n"
    "step_start:\n"
    "	nop\n"
    "	nop\n"
    "	nop\n"
    "	nop\n"
    "	nop\n"
    "step_end:\n"
    "	movl $252, %eax\n"
    "	movl $42, %ebx\n"
    "	int $0x80\n"
    ".popsection\n");

UTEST(single_step_counts_instructions)
{
	pid_t pid = traced_child();
	if (pid == 0)
		_exit(1);
	UASSERT(pid > 0);
	UEXPECT(stopped_with(wait_for(pid), SIGSTOP));
	UEXPECT_EQ(ptrace(PT_POKEUSR, pid, R_IP, (unsigned long)step_start), 0);

	int steps = 0;
	while (steps < 20 && (unsigned long)peekuser(pid, R_IP) != (unsigned long)step_end) {
		UASSERT(ptrace(PT_SINGLESTEP, pid, 0, 0) == 0);
		int status = wait_for(pid);
		UASSERT(stopped_with(status, SIGTRAP));
		// The trap flag is the debugger's: never shown. DR6 names the single step.
		UEXPECT_EQ(peekuser(pid, R_FLAGS) & 0x100, 0);
		UEXPECT(peekuser(pid, R_DR6) & 0x4000);
		steps++;
	}
	UEXPECT_EQ(steps, 5);
	// Going on without stepping: no further trap, the program exits.
	UEXPECT_EQ(ptrace(PT_CONT, pid, 0, 0), 0);
	int status = wait_for(pid);
	UEXPECT(WIFEXITED(status));
	UEXPECT_EQ(WEXITSTATUS(status), 42);
}

// Attach to a running process, follow its fork and see its exit before it happens.
UTEST(attach_fork_and_exit_events)
{
	volatile int *go = (volatile int *)mmap_shared_anon(4096);
	UASSERT((long)go > 0 || (long)go < -4095);
	*go = 0;
	pid_t pid = fork();
	if (pid == 0) {
		while (!*go)
			sched_yield();
		pid_t g = fork();
		if (g == 0)
			_exit(5);
		_exit(7);
	}
	UASSERT(pid > 0);

	UEXPECT_EQ(ptrace(PT_ATTACH, getpid(), 0, 0), -1);
	UEXPECT_EQ(ptrace(PT_ATTACH, 0x3fffffff, 0, 0), -3);
	UEXPECT_EQ(ptrace(PT_CONT, pid, 0, 0), -3); // not traced yet
	UEXPECT_EQ(ptrace(PT_ATTACH, pid, 0, 0), 0);
	UEXPECT_EQ(ptrace(PT_ATTACH, pid, 0, 0), -1);
	UEXPECT(stopped_with(wait_for(pid), SIGSTOP));
	UEXPECT_EQ(ptrace(PT_SETOPTIONS, pid, 0, OPT_FORK | OPT_EXIT), 0);
	*go = 1;
	UEXPECT_EQ(ptrace(PT_CONT, pid, 0, 0), 0);

	int status = wait_for(pid);
	UEXPECT(stopped_with(status, SIGTRAP));
	UEXPECT_EQ(event_of(status), EV_FORK);
	unsigned long g = 0;
	UEXPECT_EQ(ptrace(PT_GETEVENTMSG, pid, 0, (unsigned long)&g), 0);
	UASSERT(g > 0);
	// The new child is traced from its start, with its parent's options, and stops first.
	UEXPECT(stopped_with(wait_for((pid_t)g), SIGSTOP));
	UEXPECT_EQ(ptrace(PT_CONT, (pid_t)g, 0, 0), 0);
	status = wait_for((pid_t)g);
	UEXPECT_EQ(event_of(status), EV_EXIT);
	UEXPECT_EQ(ptrace(PT_CONT, (pid_t)g, 0, 0), 0);
	status = wait_for((pid_t)g);
	UEXPECT(WIFEXITED(status));
	UEXPECT_EQ(WEXITSTATUS(status), 5);

	// The child learns of its own child's end by SIGCHLD, which passes through the tracer.
	UEXPECT_EQ(ptrace(PT_CONT, pid, 0, 0), 0);
	status = wait_for(pid);
	if (stopped_with(status, 17)) {
		UEXPECT_EQ(ptrace(PT_CONT, pid, 0, 17), 0);
		status = wait_for(pid);
	}
	UEXPECT(stopped_with(status, SIGTRAP));
	UEXPECT_EQ(event_of(status), EV_EXIT);
	unsigned long code = 0;
	UEXPECT_EQ(ptrace(PT_GETEVENTMSG, pid, 0, (unsigned long)&code), 0);
	UEXPECT_EQ(code, 7ul << 8);
	UEXPECT_EQ(ptrace(PT_CONT, pid, 0, 0), 0);
	status = wait_for(pid);
	UEXPECT(WIFEXITED(status));
	UEXPECT_EQ(WEXITSTATUS(status), 7);
}

// A seized process runs on until interrupted; detach lets it go on alone.
UTEST(seize_interrupt_and_detach)
{
	volatile int *go = (volatile int *)mmap_shared_anon(4096);
	UASSERT((long)go > 0 || (long)go < -4095);
	*go = 0;
	pid_t pid = fork();
	if (pid == 0) {
		while (!*go)
			sched_yield();
		_exit(9);
	}
	UASSERT(pid > 0);
	UEXPECT_EQ(ptrace(PT_SEIZE, pid, 1, 0), -5);
	UEXPECT_EQ(ptrace(PT_SEIZE, pid, 0, 0x100), -5);
	UEXPECT_EQ(ptrace(PT_SEIZE, pid, 0, 0), 0);
	int status = 0;
	UEXPECT_EQ(wait4(pid, &status, WNOHANG_ | WALL, nullptr), 0);
	UEXPECT_EQ(ptrace(PT_INTERRUPT, pid, 0, 0), 0);
	status = wait_for(pid);
	UEXPECT(stopped_with(status, SIGTRAP));
	UEXPECT_EQ(event_of(status), EV_STOP);
	UEXPECT_EQ(ptrace(PT_DETACH, pid, 0, 0), 0);
	UEXPECT_EQ(ptrace(PT_CONT, pid, 0, 0), -3);
	*go = 1;
	status = wait_for(pid);
	UEXPECT(WIFEXITED(status));
	UEXPECT_EQ(WEXITSTATUS(status), 9);
}

// The image the exec cases start: it only exits.
static const char exec_marker[] = "exec-child";

static void exec_self(void)
{
	static char self[] = "/tests/ptrace";
	static char arg1[sizeof(exec_marker)];
	char *argv[] = { self, arg1, nullptr };
	char *envp[] = { nullptr };

	for (size_t i = 0; i < sizeof(exec_marker); i++)
		arg1[i] = exec_marker[i];
	execve(self, argv, envp);
	_exit(12);
}

// An exec is an event stop for a tracer that asked, a plain SIGTRAP for one that did not.
UTEST(exec_stops)
{
	for (int with_option = 0; with_option < 2; with_option++) {
		pid_t pid = traced_child();
		if (pid == 0)
			exec_self();
		UASSERT(pid > 0);
		UEXPECT(stopped_with(wait_for(pid), SIGSTOP));
		if (with_option)
			UEXPECT_EQ(ptrace(PT_SETOPTIONS, pid, 0, OPT_EXEC), 0);
		UEXPECT_EQ(ptrace(PT_CONT, pid, 0, 0), 0);
		int status = wait_for(pid);
		UEXPECT(stopped_with(status, SIGTRAP));
		UEXPECT_EQ(event_of(status), with_option ? EV_EXEC : 0);
		if (with_option) {
			unsigned long msg = 0;
			UEXPECT_EQ(ptrace(PT_GETEVENTMSG, pid, 0, (unsigned long)&msg), 0);
			UEXPECT_EQ(msg, (unsigned long)pid);
		}
		UEXPECT_EQ(ptrace(PT_CONT, pid, 0, 0), 0);
		status = wait_for(pid);
		UEXPECT(WIFEXITED(status));
		UEXPECT_EQ(WEXITSTATUS(status), 11);
	}
}

// The tracee's blocked mask and the queue of its pending signals.
UTEST(signal_mask_and_queue)
{
	pid_t pid = fork();
	if (pid == 0) {
		ksigset_t set = {};
		ksigaddset(&set, SIGRTMIN_);
		rt_sigprocmask(0, &set, nullptr);
		if (ptrace(PT_TRACEME, 0, 0, 0))
			_exit(100);
		// Two for the thread, one for the process.
		tgkill(getpid(), getpid(), SIGRTMIN_);
		tgkill(getpid(), getpid(), SIGRTMIN_);
		kill(getpid(), SIGRTMIN_);
		kill(getpid(), SIGSTOP);
		_exit(0);
	}
	UASSERT(pid > 0);
	UEXPECT(stopped_with(wait_for(pid), SIGSTOP));

	ksigset_t mask = {};
	UEXPECT_EQ(ptrace(PT_GETSIGMASK, pid, 4, (unsigned long)&mask), -22);
	UEXPECT_EQ(ptrace(PT_GETSIGMASK, pid, 8, (unsigned long)&mask), 0);
	UEXPECT(ksigismember(&mask, SIGRTMIN_));
	// SIGKILL and SIGSTOP cannot be blocked, even by a tracer.
	ksigaddset(&mask, SIGKILL);
	ksigaddset(&mask, 10);
	UEXPECT_EQ(ptrace(PT_SETSIGMASK, pid, 8, (unsigned long)&mask), 0);
	ksigset_t back = {};
	UEXPECT_EQ(ptrace(PT_GETSIGMASK, pid, 8, (unsigned long)&back), 0);
	UEXPECT(ksigismember(&back, 10));
	UEXPECT(!ksigismember(&back, SIGKILL));

	struct {
		uint64_t off;
		uint32_t flags;
		int32_t nr;
	} args = { 0, 0, 5 };
	static struct ksiginfo queued[5];
	UEXPECT_EQ(ptrace(PT_PEEKSIGINFO, pid, (unsigned long)&args, (unsigned long)queued), 2);
	UEXPECT_EQ(queued[0].si_signo, SIGRTMIN_);
	UEXPECT_EQ(queued[1].si_signo, SIGRTMIN_);
	UEXPECT_EQ(queued[1].f.pid, pid);
	args.off = 1;
	UEXPECT_EQ(ptrace(PT_PEEKSIGINFO, pid, (unsigned long)&args, (unsigned long)queued), 1);
	args.off = 0;
	args.flags = 1; // the process's queue
	UEXPECT_EQ(ptrace(PT_PEEKSIGINFO, pid, (unsigned long)&args, (unsigned long)queued), 1);
	args.flags = 2;
	UEXPECT_EQ(ptrace(PT_PEEKSIGINFO, pid, (unsigned long)&args, (unsigned long)queued), -22);
	args.flags = 0;
	args.nr = -1;
	UEXPECT_EQ(ptrace(PT_PEEKSIGINFO, pid, (unsigned long)&args, (unsigned long)queued), -22);

	UEXPECT_EQ(ptrace(PT_KILL, pid, 0, 0), 0);
	UEXPECT_EQ(WTERMSIG(wait_for(pid)), SIGKILL);
}

// The whole extended image as one register set: the debugger reads the tracee's SSE register and
// the enabled components, and what it writes back is loaded, with the header made loadable.
UTEST(xstate_register_set)
{
	unsigned int r[4];
	asm volatile("cpuid" : "=a"(r[0]), "=b"(r[1]), "=c"(r[2]), "=d"(r[3]) : "a"(1), "c"(0));
	if (!((r[2] >> 27) & 1))
		return; /* no extended state enabled: the set has no entries */
	unsigned int lo, hi;
	asm volatile(".byte 0x0f,0x01,0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
	asm volatile("cpuid" : "=a"(r[0]), "=b"(r[1]), "=c"(r[2]), "=d"(r[3]) : "a"(0xd), "c"(0));
	unsigned int size_min = r[1], size_max = r[2];

	static const unsigned int before[4] = { 0x01020304, 0x05060708, 0x090a0b0c, 0x0d0e0f10 };
	static const unsigned int after[4] = { 0xcafe0001, 0xcafe0002, 0xcafe0003, 0xcafe0004 };
	pid_t pid = fork();
	if (pid == 0) {
		unsigned int got[4], scratch;
		if (ptrace(PT_TRACEME, 0, 0, 0))
			_exit(100);
		asm volatile("movdqu %[in], %%xmm0\n\t"
			     "int $0x80\n\t"
			     "movdqu %%xmm0, %[out]"
			     : "=a"(scratch), [out] "=m"(got)
			     : "0"(__NR_kill), "b"(getpid()), "c"(SIGSTOP), [in] "m"(before)
			     : "memory");
		for (int i = 0; i < 4; i++)
			if (got[i] != after[i])
				_exit(1 + i);
		_exit(0);
	}
	UASSERT(pid > 0);
	UEXPECT(stopped_with(wait_for(pid), SIGSTOP));

	static unsigned char img[8192] __attribute__((aligned(64)));
	UASSERT(size_max <= sizeof(img));
	struct { void *base; size_t len; } iov = { img, sizeof(img) };
	UEXPECT_EQ(ptrace(PT_GETREGSET, pid, 0x202, (unsigned long)&iov), 0);
	// The image covers what is enabled, within what the processor could need.
	size_t size = iov.len;
	UEXPECT(size >= size_min && size <= size_max && size % 8 == 0);
	unsigned int *w = (unsigned int *)img;
	// The software bytes name the enabled components.
	UEXPECT_EQ(w[464 / 4], lo);
	UEXPECT_EQ(w[468 / 4], hi);
	for (int i = 0; i < 4; i++)
		UEXPECT_EQ(w[160 / 4 + i], before[i]);

	for (int i = 0; i < 4; i++)
		w[160 / 4 + i] = after[i];
	// A header no processor would load: every component bit, nonzero reserved words.
	w[512 / 4] = 0xffffffff;
	w[516 / 4] = 0xffffffff;
	w[524 / 4] = 0x80000000;
	w[560 / 4] = 0x1;
	iov.len = size;
	UEXPECT_EQ(ptrace(PT_SETREGSET, pid, 0x202, (unsigned long)&iov), 0);
	UEXPECT_EQ(ptrace(PT_CONT, pid, 0, 0), 0);
	int status = wait_for(pid);
	UEXPECT(WIFEXITED(status));
	UEXPECT_EQ(WEXITSTATUS(status), 0);
}

int main(int argc, char **argv, char **)
{
	if (argc > 1) {
		const char *a = argv[1];
		size_t i = 0;

		while (i < sizeof(exec_marker) && a[i] == exec_marker[i])
			i++;
		if (i == sizeof(exec_marker))
			_exit(11);
	}
	return utest_main(argc, argv);
}
