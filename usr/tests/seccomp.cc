// Secure computing as a confined program sees it: strict mode, filter programs and their
// actions, the checks on installing them. A mode cannot be left, so every case runs in a child.
#include "filter.h"
#include "utest.h"

// Puts forked children under seccomp and judges them by their raw wait status. A scenario function
// confines itself, makes the call under test and returns 0 or the number of the step that failed;
// in_nnp_child turns that into an exit code, while a killed child shows its signal instead. Most
// filters come from refuse_getppid, which singles out one harmless call so that the rest of the
// child keeps working.
enum : long { __NR_seccomp = 354 };
enum : int { PR_GET_SECCOMP = 21, PR_SET_NO_NEW_PRIVS = 38 };
// The action sits in the upper 16 bits and its data in the lower 16, so RET_ERRNO | 5 means "fail
// with error 5".
enum : unsigned { RET_KILL = 0, RET_TRAP = 0x30000, RET_ERRNO = 0x50000, RET_TRACE = 0x7ff00000,
		  RET_ALLOW = 0x7fff0000 };
enum : int { SIGSYS = 31, SIGKILL = 9 };

// Classic instructions used below.
#define LD_NR { 0x20, 0, 0, 0 }			   // A = seccomp_data.nr
#define LD_LEN { 0x80, 0, 0, 0 }		   // A = length of the record
// Skips count from the following instruction: in refuse_getppid, JEQ(64, 0, 1) falls into
// RET(action) for call 64 and steps over it for any other.
#define JEQ(k, t, f) { 0x15, t, f, (uint32_t)(k) } // if A == k skip t else skip f
#define RET(k) { 0x06, 0, 0, (uint32_t)(k) }

static long seccomp(unsigned op, unsigned flags, const void *args)
{
	return sys(__NR_seccomp, op, flags, args);
}

// len is passed apart from the array so that a test can claim a wrong length; a literal count must
// otherwise match the array.
static long install(const struct sock_filter *f, unsigned short len, unsigned flags = 0)
{
	struct sock_fprog prog = { len, f };

	return seccomp(1, flags, &prog);
}

// A filter that answers `action` for getppid (64) and allows everything else.
static long refuse_getppid(uint32_t action)
{
	const struct sock_filter f[] = { LD_NR, JEQ(64, 0, 1), RET(action), RET(RET_ALLOW) };

	return install(f, 4);
}

// Runs fn in a child with no-new-privileges set; its wait status.
static int in_nnp_child(int (*fn)(void))
{
	pid_t pid = fork();
	int status = 0;

	// The child must leave through _exit, or it would return into the runner and carry on with its
	// tests.
	if (pid == 0) {
		if (sys(__NR_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0))
			_exit(99);
		_exit(fn());
	}
	if (pid < 0 || wait4(pid, &status, 0, nullptr) != pid)
		return -1;
	return status;
}

// A wait status holds the exit code in bits 8 to 15, so exited(4) is 0x400; death by a signal puts
// the signal number in the low bits.
static int exited(int code) { return code << 8; }

// ---- Strict mode ----

static int strict_read_write_exit(void)
{
	int fds[2];
	char c = 0;

	// The pipe has to exist before strict mode starts, since pipe is not among the calls allowed
	// afterwards.
	if (sys(__NR_pipe, fds) || seccomp(0, 0, nullptr))
		return 1;
	if (write(fds[1], "x", 1) != 1 || read(fds[0], &c, 1) != 1 || c != 'x')
		return 2;
	// exit itself is allowed; exit_group is not.
	sys(__NR_exit, 4);
	return 3;
}

static int strict_other_call(void)
{
	if (seccomp(0, 0, nullptr))
		return 1;
	// The kill comes here, so exit code 5 appears only if strict mode let getpid through.
	getpid();
	sys(__NR_exit, 5);
	return 3;
}

static int strict_after_filter(void)
{
	if (refuse_getppid(RET_ERRNO | 5))
		return 1;
	return seccomp(0, 0, nullptr) == -22 ? 0 : 2;
}

UTEST(strict_mode)
{
	UEXPECT_EQ(in_nnp_child(strict_read_write_exit), exited(4));
	UEXPECT_EQ(in_nnp_child(strict_other_call), SIGKILL);
	UEXPECT_EQ(in_nnp_child(strict_after_filter), 0);
	// These two run in the runner itself: a refused call leaves its mode unchanged.
	UEXPECT_EQ(seccomp(0, 1, nullptr), -22);
	UEXPECT_EQ(seccomp(2, 0, nullptr), -22);
}

// ---- Filters ----

static int errno_action(void)
{
	if (sys(__NR_prctl, PR_GET_SECCOMP, 0, 0, 0, 0) != 0)
		return 1;
	if (refuse_getppid(RET_ERRNO | 5))
		return 2;
	if (sys(__NR_prctl, PR_GET_SECCOMP, 0, 0, 0, 0) != 2)
		return 3;
	// The filter's error comes back as the call's result; getpid shows that other calls still
	// pass.
	if (getppid() != -5 || getpid() <= 0)
		return 4;
	return 0;
}

static int errno_is_capped(void)
{
	// 5000 fits in the 16 data bits but exceeds the largest error number, 4095, which is what the
	// caller gets.
	if (refuse_getppid(RET_ERRNO | 5000))
		return 1;
	return getppid() == -4095 ? 0 : 2;
}

static int kill_action(void)
{
	if (refuse_getppid(RET_KILL))
		return 1;
	getppid();
	return 2;
}

static int trace_without_tracer(void)
{
	if (refuse_getppid(RET_TRACE))
		return 1;
	// With no tracer attached the call is skipped and fails with ENOSYS (38).
	return getppid() == -38 ? 0 : 2;
}

// Equal actions: the newer filter's data; different actions: the lower one.
static int newest_of_equal_actions(void)
{
	if (refuse_getppid(RET_ERRNO | 5) || refuse_getppid(RET_ERRNO | 6))
		return 1;
	return getppid() == -6 ? 0 : 2;
}

static int lower_action_wins(void)
{
	// The kill filter goes in last, but it wins because its action value, 0, is the lowest, not
	// because it is newest.
	if (refuse_getppid(RET_ERRNO | 6) || refuse_getppid(RET_ERRNO | 5) ||
	    refuse_getppid(RET_KILL))
		return 1;
	getppid();
	return 2;
}

static int length_load_reads_64(void)
{
	// The two 64s differ: the first is getppid's number, the second the record's size in bytes.
	// Call 64 skips the allow, loads the length and returns error 7 if it is 64, otherwise 8.
	const struct sock_filter f[] = {
		LD_NR, JEQ(64, 1, 0), RET(RET_ALLOW), LD_LEN, JEQ(64, 0, 1), RET(RET_ERRNO | 7),
		RET(RET_ERRNO | 8),
	};

	if (install(f, 7))
		return 1;
	return getppid() == -7 ? 0 : 2;
}

// Written by the signal handler and read after getppid returns, hence volatile.
static volatile int trap_signo, trap_code, trap_syscall, trap_errno;
static volatile unsigned trap_arch;

static void on_sigsys(int sig, struct ksiginfo *info, void *)
{
	trap_signo = sig;
	trap_code = info->si_code;
	trap_errno = info->si_errno;
	// _call_addr, _syscall, _arch
	trap_syscall = info->pad[1];
	trap_arch = (unsigned)info->pad[2];
}

static int trap_action(void)
{
	if (rt_sigaction(SIGSYS, (void (*)(int))(void *)on_sigsys, KSA_SIGINFO))
		return 1;
	// The low 16 bits, 33 here, reach the handler as si_errno.
	if (refuse_getppid(RET_TRAP | 33))
		return 2;
	getppid();
	if (trap_signo != SIGSYS || trap_code != 1 || trap_syscall != 64 || trap_errno != 33 ||
	    trap_arch != 0x40000003u)
		return 3;
	return 0;
}

UTEST(filter_actions)
{
	static const struct {
		int (*fn)(void);
		int status;
	} cases[] = {
		{ errno_action, exited(0) },
		{ errno_is_capped, exited(0) },
		{ kill_action, SIGSYS },
		{ trace_without_tracer, exited(0) },
		{ newest_of_equal_actions, exited(0) },
		{ lower_action_wins, SIGSYS },
		{ length_load_reads_64, exited(0) },
		{ trap_action, exited(0) },
	};
	for (const auto &c : cases)
		UEXPECT_EQ(in_nnp_child(c.fn), c.status);
}

// ---- Refused programs ----

static int refused_programs(void)
{
	// One entry more than the 4096 a program may have; static keeps these 32 KiB off the stack.
	static struct sock_filter big[4097];
	const struct sock_filter odd_offset[] = { { 0x20, 0, 0, 62 }, RET(RET_ALLOW) };
	const struct sock_filter past_end[] = { { 0x20, 0, 0, 64 }, RET(RET_ALLOW) };
	const struct sock_filter byte_load[] = { { 0x30, 0, 0, 0 }, RET(RET_ALLOW) };
	const struct sock_filter no_return[] = { LD_NR };
	// Taken, this jump from instruction 0 would land on 0 + 1 + 5 = 6, beyond a program of two.
	const struct sock_filter jump_out[] = { JEQ(1, 5, 0), RET(RET_ALLOW) };
	const struct sock_filter ok[] = { RET(RET_ALLOW) };
	static const struct sock_filter *const progs[] = { odd_offset, past_end, byte_load };

	for (auto &i : big)
		i = RET(RET_ALLOW);
	if (install(big, 4097) != -22 || install(big, 0) != -22)
		return 1;
	for (const struct sock_filter *p : progs)
		if (install(p, 2) != -22)
			return 2;
	if (install(no_return, 1) != -22 || install(jump_out, 2) != -22)
		return 3;
	if (install(ok, 1, 2) != -22)
		return 4;
	if (seccomp(1, 0, (const void *)16) != -14)
		return 5;
	// Accepted programs come last, as an installed filter cannot be removed; 4096 entries is
	// exactly the limit.
	return install(ok, 1) == 0 && install(big, 4096) == 0 ? 0 : 6;
}

// Without no-new-privileges an unprivileged thread may not filter.
static int unprivileged_needs_no_new_privs(void)
{
	const struct sock_filter ok[] = { RET(RET_ALLOW) };
	// Forks by itself because in_nnp_child would already have set no-new-privileges. The user ID
	// must drop first, since root may filter without that flag.
	pid_t pid = fork();
	int status = 0;

	if (pid == 0) {
		if (sys(__NR_setresuid32, 1000, 1000, 1000))
			_exit(1);
		if (install(ok, 1) != -13)
			_exit(2);
		if (sys(__NR_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) || install(ok, 1))
			_exit(3);
		_exit(0);
	}
	wait4(pid, &status, 0, nullptr);
	// Adding 10 keeps a failure nonzero even when the child died by a signal; 12 means the first
	// install did not give EACCES (13).
	return status == 0 ? 0 : 10 + WEXITSTATUS(status);
}

UTEST(installing_is_checked)
{
	UEXPECT_EQ(in_nnp_child(refused_programs), exited(0));
	UEXPECT_EQ(unprivileged_needs_no_new_privs(), 0);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
