// The two system-call roads as a program sees them: the parent's id through both, in and out of a
// pid namespace; six-argument calls through the vDSO gate, whose last argument travels on the user
// stack (as the handler, a filter, a restarted call and a fault see it); and the return to a
// 16-bit stack segment of the local descriptor table, which must keep the high half of esp.
#include "filter.h"
#include "utest.h"

enum : int { EFAULT = 14, EAGAIN = 11 };
enum : int { FUTEX_WAKE = 1, FUTEX_CMP_REQUEUE = 4, FUTEX_WAIT_BITSET = 9, FUTEX_WAKE_BITSET = 10 };
enum : long { NR_memfd_create = 356, NR_seccomp = 354, NR_pwrite64 = 181, NR_unshare = 310 };
enum : int { PR_SET_NO_NEW_PRIVS = 38, SIGUSR1 = 10, SIGSEGV = 11, CLONE_NEWPID = 0x20000000 };
enum : unsigned long { AT_SYSINFO = 32 };

extern "C" unsigned long gate_addr;
unsigned long gate_addr;

// gate_call(nr, a1..a6): the call through the vDSO gate, the sixth argument in ebp as the C library
// passes it.
extern "C" __attribute__((regparm(0))) long gate_call(long nr, long a1, long a2, long a3, long a4,
						      long a5, long a6);
// The number and six arguments of a regparm(0) call, after the four registers saved on entry.
#define LOAD_ARGS                \
	"	movl 20(%esp), %eax\n" \
	"	movl 24(%esp), %ebx\n" \
	"	movl 28(%esp), %ecx\n" \
	"	movl 32(%esp), %edx\n" \
	"	movl 36(%esp), %esi\n" \
	"	movl 40(%esp), %edi\n" \
	"	movl 44(%esp), %ebp\n"
asm(".text\n"
    ".globl gate_call\n"
    "gate_call:\n"
    "	pushl %ebp\n"
    "	pushl %edi\n"
    "	pushl %esi\n"
    "	pushl %ebx\n"
    LOAD_ARGS
    "	call *gate_addr\n"
    "	popl %ebx\n"
    "	popl %esi\n"
    "	popl %edi\n"
    "	popl %ebp\n"
    "	ret\n");

// raw_sysenter(nr, a1..a5, sp): sysenter without the gate, with sp as the user stack pointer the
// kernel sees. The return lands in the gate's epilogue on that stack: when it is unreadable the
// epilogue faults, and the SIGSEGV handler resumes at raw_sysenter_resume with the call's eax.
extern "C" __attribute__((regparm(0))) long raw_sysenter(long nr, long a1, long a2, long a3,
							 long a4, long a5, unsigned long sp);
extern "C" char raw_sysenter_resume[];
extern "C" unsigned long raw_saved_esp;
unsigned long raw_saved_esp;
asm(".text\n"
    ".globl raw_sysenter, raw_sysenter_resume\n"
    "raw_sysenter:\n"
    "	pushl %ebp\n"
    "	pushl %edi\n"
    "	pushl %esi\n"
    "	pushl %ebx\n"
    "	movl %esp, raw_saved_esp\n"
    LOAD_ARGS
    "	sysenter\n"
    "raw_sysenter_resume:\n"
    "	movl raw_saved_esp, %esp\n"
    "	popl %ebx\n"
    "	popl %esi\n"
    "	popl %edi\n"
    "	popl %ebp\n"
    "	ret\n");

// stack16_int80(selector, esp): getpid through int 0x80 with ss:esp = selector:esp; the esp found
// after the return. The call's result lands in stack16_ax.
extern "C" __attribute__((regparm(0))) unsigned long stack16_int80(unsigned long selector,
								   unsigned long esp);
extern "C" long stack16_ax;
long stack16_ax;
asm(".data\n"
    "stack16_saved:\n"
    "	.long 0\n"
    "	.word 0\n"
    ".text\n"
    ".globl stack16_int80\n"
    "stack16_int80:\n"
    "	pushl %ebp\n"
    "	pushl %ebx\n"
    "	movl 12(%esp), %eax\n"
    "	movl 16(%esp), %ebx\n"
    "	movl %esp, stack16_saved\n"
    "	movw %ss, stack16_saved + 4\n"
    "	movl %eax, %ss\n"
    "	movl %ebx, %esp\n"
    "	movl $20, %eax\n"
    "	int $0x80\n"
    "	movl %esp, %ebx\n"
    "	lss stack16_saved, %esp\n"
    "	movl %eax, stack16_ax\n"
    "	movl %ebx, %eax\n"
    "	popl %ebx\n"
    "	popl %ebp\n"
    "	ret\n");

static bool find_gate(void)
{
	char **p = environ;

	while (*p)
		p++;
	for (unsigned long *a = (unsigned long *)(p + 1); a[0]; a += 2)
		if (a[0] == AT_SYSINFO)
			gate_addr = a[1];
	return gate_addr != 0;
}

// The parent's id as both roads give it, or -1000 when they disagree.
static long ppid_both_roads(void)
{
	long int80 = getppid();
	long gate = gate_call(__NR_getppid, 0, 0, 0, 0, 0, 0);

	return int80 == gate ? int80 : -1000;
}

static int exit_code_of(pid_t pid)
{
	int status = -1;

	if (pid < 0 || wait4(pid, &status, 0, nullptr) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + (status & 0x7f);
}

// In a pid namespace of its own, its first process's parent lies outside it (0), and that
// process is the parent (1) of the next.
static int namespace_child(void)
{
	if (sys(NR_unshare, CLONE_NEWPID) != 0)
		return 10;
	pid_t first = fork();
	if (first == 0) {
		if (getpid() != 1 || ppid_both_roads() != 0)
			_exit(1);
		pid_t second = fork();
		if (second == 0)
			_exit(ppid_both_roads() == 1 ? 0 : 2);
		_exit(exit_code_of(second));
	}
	return exit_code_of(first);
}

UTEST(getppid_answers_in_the_callers_pid_namespace)
{
	UASSERT(find_gate());
	UEXPECT_EQ(ppid_both_roads(), getppid());
	pid_t self = getpid();
	pid_t pid = fork();
	if (pid == 0)
		_exit(ppid_both_roads() == self ? 0 : 1);
	UEXPECT_EQ(exit_code_of(pid), 0);

	// The namespace's creator keeps its own view: its parent is this process.
	pid = fork();
	if (pid == 0) {
		int r = namespace_child();
		_exit(r ? r : ppid_both_roads() == self ? 0 : 30);
	}
	UEXPECT_EQ(exit_code_of(pid), 0);
}

// ---- The sixth argument ----

static const uint32_t MARK = 0x5eed;

// A filter that fails futex calls whose sixth argument is MARK with error 77: it sees the
// argument only if the entry fetched it from the gate's stack.
static bool install_mark_filter(void)
{
	static const struct sock_filter f[] = {
		{ 0x20, 0, 0, 0 },			// A = nr
		{ 0x15, 0, 3, __NR_futex },		// futex?
		{ 0x20, 0, 0, 16 + 5 * 8 },		// A = low word of args[5]
		{ 0x15, 0, 1, MARK },			// the mark?
		{ 0x06, 0, 0, 0x50000 | 77 },		// fail with 77
		{ 0x06, 0, 0, 0x7fff0000 },		// allow
	};
	struct sock_fprog prog = { 6, f };

	return sys(__NR_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
	       sys(NR_seccomp, 1, 0, &prog) == 0;
}

// Each road a six-argument call can take behind the gate: the plain one, and the one of a thread
// with entry work (here a filter), which fetches the argument before the filter runs.
struct gate_road {
	const char *name;
	bool filtered;
};
static const gate_road roads[] = { { "plain", false }, { "filtered", true } };

// Runs body in a child on each road (a fresh process, since a road may install a filter); a
// non-zero exit code is the number of what went wrong there.
static void on_each_road(struct utest *t, int (*body)(bool filtered))
{
	for (const gate_road &r : roads) {
		pid_t pid = fork();
		if (pid == 0)
			_exit(body(r.filtered));
		int code = exit_code_of(pid);
		if (code != 0)
			utest_fail(t, __FILE__, __LINE__, "%s road: code %d", r.name, code);
	}
}

static volatile uint32_t word, word2;

static int sixth_argument_arrives(bool filtered)
{
	static const char text[] = "second page";
	int fails = 0;

	if (filtered && !install_mark_filter())
		return 100;
	// FUTEX_CMP_REQUEUE compares the word with its sixth argument.
	word = MARK;
	long same = gate_call(__NR_futex, (long)&word, FUTEX_CMP_REQUEUE, 0, 0, (long)&word2, MARK);
	fails += same != (filtered ? -77 : 0);
	fails += gate_call(__NR_futex, (long)&word, FUTEX_CMP_REQUEUE, 0, 0, (long)&word2,
			   MARK + 1) != -EAGAIN;

	// mmap2's page offset is its sixth argument.
	int fd = (int)sys(NR_memfd_create, "gate", 0);
	if (fd < 0 || sys(__NR_ftruncate, fd, 8192) != 0)
		return 101;
	if (sys(NR_pwrite64, fd, text, sizeof(text), 4096, 0) != (long)sizeof(text))
		return 102;
	long map = gate_call(__NR_mmap2, 0, 4096, 1 /* PROT_READ */, 1 /* MAP_SHARED */, fd, 1);
	if (map < 0 && map > -4096)
		return 103;
	fails += memcmp((const void *)map, text, sizeof(text)) != 0;
	munmap(map, 4096);
	close(fd);
	return fails;
}

UTEST(sixth_argument_comes_from_the_gate_stack)
{
	UASSERT(find_gate());
	on_each_road(t, sixth_argument_arrives);
}

static volatile unsigned long fault_ip;

static void resume_after_fault(int, struct ksiginfo *, void *ucp)
{
	unsigned long *sc = (unsigned long *)((unsigned char *)ucp + 20);

	fault_ip = sc[14];
	sc[14] = (unsigned long)raw_sysenter_resume;
}

static int unreadable_stack_fails(bool filtered)
{
	static char alt[16384];
	struct kstack ss = { alt, 0, sizeof(alt) };

	if (filtered && !install_mark_filter())
		return 100;
	long page = sys(__NR_mmap2, 0, 4096, 0 /* PROT_NONE */, 0x22 /* MAP_PRIVATE | MAP_ANON */,
			-1, 0);
	if ((page < 0 && page > -4096) || sigaltstack(&ss, nullptr) != 0 ||
	    rt_sigaction(SIGSEGV, (void (*)(int))(void *)resume_after_fault,
			 KSA_SIGINFO | KSA_ONSTACK) != 0)
		return 101;
	word = MARK;
	long ret = raw_sysenter(__NR_futex, (long)&word, FUTEX_CMP_REQUEUE, 0, 0, (long)&word2,
				(unsigned long)page + 64);
	int fails = ret != -EFAULT;
	// The fault came from the gate's epilogue, popping from the unreadable stack.
	fails += (fault_ip & ~0xfffUL) != (gate_addr & ~0xfffUL);
	return fails;
}

UTEST(unreadable_gate_stack_fails_a_six_argument_call)
{
	UASSERT(find_gate());
	on_each_road(t, unreadable_stack_fails);
}

// A wait interrupted by a handler restarts through int 0x80 in the gate with the registers of
// the frame: its sixth argument (the bit set) must be there, not the gate's stack pointer.
static volatile uint32_t *shared;
static void count_signal(int) { shared[1] = shared[1] + 1; }

// Whether the child reaches the given state letter of /proc/PID/stat ('S' asleep, 'Z' ended and
// not reaped yet) within ten seconds.
static bool child_in_state(pid_t pid, char state)
{
	char path[64];
	bool gone = false;

	snprintf(path, sizeof(path), "/proc/%d/stat", pid);
	bool reached = yield_until([&] {
		char buf[256];
		int fd = (int)sys(__NR_open, path, 0);
		if (fd < 0) {
			gone = true;
			return true;
		}
		long n = read(fd, buf, sizeof(buf) - 1);
		close(fd);
		if (n <= 0)
			return false;
		buf[n] = 0;
		const char *p = buf;
		while (*p && *p != ')')
			p++;
		return p[0] == ')' && p[1] == ' ' && p[2] == state;
	});
	return reached && !gone;
}

// The waits below read /proc: mounted here when the image has not.
static void mount_proc(void)
{
	int probe = (int)sys(__NR_open, "/proc/self/stat", 0);
	if (probe < 0) {
		sys(__NR_mkdir, "/proc", 0555);
		sys(__NR_mount, "proc", "/proc", "proc", 0, nullptr);
	} else {
		close(probe);
	}
}

static bool child_sleeps(pid_t pid) { return child_in_state(pid, 'S'); }

UTEST(restarted_six_argument_call_keeps_its_sixth_argument)
{
	UASSERT(find_gate());
	mount_proc();
	shared = (volatile uint32_t *)mmap_shared_anon(4096);
	UASSERT(shared);
	shared[0] = 0;
	shared[1] = 0;
	pid_t pid = fork();
	if (pid == 0) {
		if (rt_sigaction(SIGUSR1, count_signal, KSA_RESTART) != 0)
			_exit(100);
		long r = gate_call(__NR_futex, (long)&shared[0], FUTEX_WAIT_BITSET, 0, 0, 0, 1);
		_exit(r == 0 && shared[1] == 1 ? 0 : 1);
	}
	UASSERT(pid > 0);
	UASSERT(child_sleeps(pid));
	UEXPECT_EQ(kill(pid, SIGUSR1), 0);
	yield_until([] { return shared[1] != 0; });
	UEXPECT_EQ(shared[1], 1);
	UEXPECT(child_sleeps(pid));
	// Only a waiter whose bit set holds bit 0 takes this wake-up.
	long woken = 0;
	yield_until([&] {
		woken = futex(&shared[0], FUTEX_WAKE_BITSET, 1, nullptr, nullptr, 1);
		return woken != 0;
	});
	UEXPECT_EQ(woken, 1);
	if (woken != 1)
		kill(pid, 9);
	UEXPECT_EQ(exit_code_of(pid), 0);
	munmap((long)shared, 4096);
}

// A handler's argument slots are the saved user registers: a wait interrupted by a handler
// restarts with what the slots hold then, on either road. A handler that stored its fourth
// argument there (as a tail call does) would restart as a wait for any child of the group.
// shared: [0] go for the first child, [1] handler runs, [2] go for the second child, [3] the
// second child's pid.
static int restarted_wait_waiter(bool gate)
{
	if (rt_sigaction(SIGUSR1, count_signal, KSA_RESTART) != 0)
		return 100;
	pid_t awaited = fork();
	if (awaited == 0) {
		while (!shared[2])
			sched_yield();
		_exit(3);
	}
	pid_t other = fork();
	if (other == 0) {
		while (!shared[0])
			sched_yield();
		_exit(7);
	}
	if (awaited < 0 || other < 0)
		return 101;
	shared[3] = (uint32_t)other;
	int status = -1;
	long r = gate ? gate_call(__NR_wait4, awaited, (long)&status, 0, 0, 0, 0)
		      : wait4(awaited, &status, 0, nullptr);
	if (r != awaited)
		return r == other ? 10 : 11;
	if (status != 3 << 8)
		return 12;
	return shared[1] == 1 ? 0 : 13;
}

UTEST(restarted_wait_keeps_its_arguments)
{
	UASSERT(find_gate());
	mount_proc();
	shared = (volatile uint32_t *)mmap_shared_anon(4096);
	UASSERT(shared);
	static const struct {
		const char *name;
		bool gate;
	} roads[] = { { "int 0x80", false }, { "gate", true } };
	for (const auto &road : roads) {
		for (int i = 0; i < 4; i++)
			shared[i] = 0;
		pid_t pid = fork();
		if (pid == 0)
			_exit(restarted_wait_waiter(road.gate));
		UASSERT(pid > 0);
		UEXPECT(child_sleeps(pid));
		UEXPECT_EQ(kill(pid, SIGUSR1), 0);
		yield_until([] { return shared[1] != 0; });
		UEXPECT_EQ(shared[1], 1);
		UEXPECT(child_sleeps(pid));
		// The other child ends first: the restarted wait must not take it.
		shared[0] = 1;
		UEXPECT(shared[3] != 0 && child_in_state((pid_t)shared[3], 'Z'));
		shared[2] = 1;
		int code = exit_code_of(pid);
		if (code != 0)
			utest_fail(t, __FILE__, __LINE__, "%s: code %d", road.name, code);
	}
	munmap((long)shared, 4096);
}

// ---- 16-bit stack segments ----

static const unsigned long HIGH_ESP = 0xabcd0100;
static char stack16[4096];

static int int80_on_16bit_stack(void)
{
	unsigned long esp = stack16_int80(0 * 8 + 4 + 3, HIGH_ESP);
	int fails = esp != HIGH_ESP;

	fails += stack16_ax != getpid();
	return fails;
}

// The return checks the stack segment only on a CPU whose local table has entries: after the
// table is written, after switches to and from a process without one, and in a child that
// inherited it, a 16-bit stack segment must get the user's own high half of esp back.
static int sixteen_bit_stack_child(void)
{
	int to[2], from[2];
	char c = 0;
	int fails = 0;

	if (sys(__NR_pipe, to) != 0 || sys(__NR_pipe, from) != 0)
		return 100;
	pid_t plain = fork();
	if (plain == 0) {
		close(to[1]);
		close(from[0]);
		while (read(to[0], &c, 1) == 1)
			write(from[1], &c, 1);
		_exit(0);
	}
	close(to[0]);
	close(from[1]);

	struct rt_user_desc d;
	memset(&d, 0, sizeof(d));
	d.base_addr = (unsigned int)(uintptr_t)stack16;
	d.limit = sizeof(stack16) - 1;
	d.seg_32bit = 0;
	if (sys(__NR_modify_ldt, 0x11, &d, sizeof(d)) != 0)
		return 101;
	fails += int80_on_16bit_stack();

	for (int i = 0; i < 3; i++)
		if (write(to[1], &c, 1) != 1 || read(from[0], &c, 1) != 1)
			return 102;
	fails += int80_on_16bit_stack();

	pid_t child = fork();
	if (child == 0)
		_exit(int80_on_16bit_stack());
	fails += exit_code_of(child);
	close(to[1]);
	fails += exit_code_of(plain);
	return fails;
}

UTEST(return_to_16bit_stack_keeps_the_high_half_of_esp)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(sixteen_bit_stack_child());
	UEXPECT_EQ(exit_code_of(pid), 0);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
