// Signals as a program sees them: handlers with and without SA_SIGINFO, masks and the pending
// set, real-time queueing order, sigtimedwait and sigsuspend, the alternate stack, stop and
// continue of a child with the parent's wait statuses, and the SIGCHLD rules.
#include "utest.h"

#define SIGHUP 1
#define SIGUSR1 10
#define SIGSEGV 11
#define SIGUSR2 12
#define SIGCHLD 17
#define SIGCONT 18
#define SIGSTOP 19
#define SIGRTMIN 32
#define WNOHANG 1
#define WUNTRACED 2
#define WCONTINUED 8

static volatile int hits;
static volatile int last_sig;
static volatile int last_code;
static volatile int last_value;
static volatile unsigned long handler_sp;
static volatile unsigned long blocked_in_handler;

static void count_handler(int sig)
{
	ksigset_t cur;

	hits = hits + 1;
	last_sig = sig;
	rt_sigprocmask(0, nullptr, &cur);
	blocked_in_handler = cur.sig[0];
	handler_sp = (unsigned long)__builtin_frame_address(0);
}

static void info_handler(int sig, struct ksiginfo *info, void *)
{
	hits = hits + 1;
	last_sig = sig;
	last_code = info->si_code;
	last_value = info->f.status_or_value;
}

static pid_t gettid(void) { return (pid_t)sys(__NR_gettid); }

static void reset(void)
{
	hits = 0;
	last_sig = 0;
	ksigset_t none = {};
	rt_sigprocmask(2, &none, nullptr);
}

UTEST(handler_runs_with_its_signal_blocked)
{
	reset();
	UEXPECT_EQ(rt_sigaction(SIGUSR1, count_handler, 0), 0);
	UEXPECT_EQ(kill(getpid(), SIGUSR1), 0);
	UEXPECT_EQ(hits, 1);
	UEXPECT_EQ(last_sig, SIGUSR1);
	UEXPECT(blocked_in_handler & (1UL << (SIGUSR1 - 1)));
	// After the handler the mask is the old one again.
	ksigset_t cur;
	UEXPECT_EQ(rt_sigprocmask(0, nullptr, &cur), 0);
	UEXPECT_EQ(cur.sig[0], 0);
	// SA_NODEFER leaves it unblocked; SA_RESETHAND makes the next one take the default.
	UEXPECT_EQ(rt_sigaction(SIGUSR1, count_handler, KSA_NODEFER | KSA_RESETHAND), 0);
	UEXPECT_EQ(kill(getpid(), SIGUSR1), 0);
	UEXPECT_EQ(blocked_in_handler & (1UL << (SIGUSR1 - 1)), 0);
	struct ksigaction old;
	UEXPECT_EQ(rt_sigaction(SIGUSR1, KSIG_IGN, 0, nullptr, &old), 0);
	UEXPECT(old.handler == KSIG_DFL);
}

// A C library may leave the restorer to the kernel (no SA_RESTORER): the handler must return
// through the vDSO, never through code written onto the non-executable stack. Both frame kinds.
UTEST(handler_without_restorer_returns)
{
	const unsigned long kinds[] = { 0, KSA_SIGINFO };

	for (unsigned long flags : kinds) {
		reset();
		struct ksigaction act = { count_handler, flags, nullptr, {} };
		UEXPECT_EQ(sys(__NR_rt_sigaction, SIGUSR2, &act, nullptr, 8), 0);
		UEXPECT_EQ(kill(getpid(), SIGUSR2), 0);
		UEXPECT_EQ(hits, 1);
		UEXPECT_EQ(kill(getpid(), SIGUSR2), 0);
		UEXPECT_EQ(hits, 2);
		ksigset_t cur;
		UEXPECT_EQ(rt_sigprocmask(0, nullptr, &cur), 0);
		UEXPECT_EQ(cur.sig[0], 0);
	}
	UEXPECT_EQ(rt_sigaction(SIGUSR2, KSIG_DFL, 0), 0);
}

UTEST(masks_and_pending_set)
{
	reset();
	ksigset_t set = {}, pending = {}, all;
	ksigaddset(&set, SIGUSR2);
	UEXPECT_EQ(rt_sigaction(SIGUSR2, count_handler, 0), 0);
	UEXPECT_EQ(rt_sigprocmask(0, &set, nullptr), 0);
	UEXPECT_EQ(kill(getpid(), SIGUSR2), 0);
	UEXPECT_EQ(hits, 0);
	UEXPECT_EQ(rt_sigpending(&pending), 0);
	UEXPECT(ksigismember(&pending, SIGUSR2));
	UEXPECT_EQ(rt_sigpending(&pending, 9), -22);
	// SIGKILL and SIGSTOP are silently left unblocked; a bad how changes nothing.
	all.sig[0] = all.sig[1] = ~0UL;
	UEXPECT_EQ(rt_sigprocmask(2, &all, nullptr), 0);
	UEXPECT_EQ(rt_sigprocmask(0, nullptr, &all), 0);
	UEXPECT_EQ(all.sig[0] & 0x00040100UL, 0);
	UEXPECT_EQ(rt_sigprocmask(3, &set, nullptr), -22);
	UEXPECT_EQ(rt_sigprocmask(2, &set, nullptr), 0);
	// Unblocking delivers it.
	UEXPECT_EQ(rt_sigprocmask(1, &set, nullptr), 0);
	UEXPECT_EQ(hits, 1);
}

UTEST(siginfo_and_realtime_order)
{
	reset();
	ksigset_t set = {};
	ksigaddset(&set, SIGRTMIN + 1);
	UEXPECT_EQ(rt_sigaction(SIGRTMIN + 1, (void (*)(int))(void *)info_handler, KSA_SIGINFO), 0);
	UEXPECT_EQ(rt_sigprocmask(0, &set, nullptr), 0);
	for (int v = 1; v <= 3; v++) {
		struct ksiginfo info = {};
		info.si_code = -1;
		info.f.pid = getpid();
		info.f.status_or_value = v;
		UEXPECT_EQ(rt_sigqueueinfo(getpid(), SIGRTMIN + 1, &info), 0);
	}
	// Taken in the order sent.
	struct ksiginfo got;
	struct ktimespec zero = { 0, 0 };
	for (int v = 1; v <= 2; v++) {
		UEXPECT_EQ(rt_sigtimedwait(&set, &got, &zero), SIGRTMIN + 1);
		UEXPECT_EQ(got.f.status_or_value, v);
		UEXPECT_EQ(got.si_code, -1);
	}
	UEXPECT_EQ(rt_sigprocmask(1, &set, nullptr), 0);
	UEXPECT_EQ(hits, 1);
	UEXPECT_EQ(last_value, 3);
	// Nothing left: a zero time-out polls; a bad one is refused.
	UEXPECT_EQ(rt_sigprocmask(0, &set, nullptr), 0);
	UEXPECT_EQ(rt_sigtimedwait(&set, &got, &zero), -11);
	struct ktimespec bad = { 0, 1000000000 };
	UEXPECT_EQ(rt_sigtimedwait(&set, &got, &bad), -22);
	// A record posing as kill from the kernel may only go to the caller itself.
	struct ksiginfo fake = {};
	fake.si_code = 0;
	UEXPECT_EQ(rt_sigqueueinfo(getppid(), SIGRTMIN + 1, &fake), -1);
	UEXPECT_EQ(rt_sigprocmask(1, &set, nullptr), 0);
}

UTEST(sigsuspend_and_altstack)
{
	static char alt[8192] __attribute__((aligned(16)));
	reset();
	ksigset_t set = {}, none = {}, cur;
	ksigaddset(&set, SIGUSR1);
	struct kstack ss = { alt, 0, 2047 }, old;
	UEXPECT_EQ(sigaltstack(&ss, nullptr), -12);
	ss.ss_size = sizeof(alt);
	UEXPECT_EQ(sigaltstack(&ss, nullptr), 0);
	UEXPECT_EQ(rt_sigaction(SIGUSR1, count_handler, KSA_ONSTACK), 0);
	UEXPECT_EQ(rt_sigprocmask(0, &set, nullptr), 0);
	UEXPECT_EQ(kill(getpid(), SIGUSR1), 0);
	UEXPECT_EQ(hits, 0);
	UEXPECT_EQ(rt_sigsuspend(&none), -4);
	UEXPECT_EQ(hits, 1);
	UEXPECT(handler_sp > (unsigned long)alt && handler_sp <= (unsigned long)alt + sizeof(alt));
	UEXPECT_EQ(rt_sigprocmask(0, nullptr, &cur), 0);
	UEXPECT(ksigismember(&cur, SIGUSR1));
	ss.ss_flags = 2;
	UEXPECT_EQ(sigaltstack(&ss, &old), 0);
	UEXPECT_EQ(old.ss_flags, 0);
	UEXPECT_EQ(rt_sigprocmask(2, &none, nullptr), 0);
}

UTEST(stop_continue_and_wait_statuses)
{
	reset();
	pid_t pid = fork();
	if (pid == 0) {
		for (;;)
			pause();
	}
	UASSERT(pid > 0);
	int status = 0;
	UEXPECT_EQ(kill(pid, SIGSTOP), 0);
	UEXPECT_EQ(wait4(pid, &status, WUNTRACED, nullptr), pid);
	UEXPECT_EQ(status, (SIGSTOP << 8) | 0x7f);
	UEXPECT_EQ(kill(pid, SIGCONT), 0);
	UEXPECT_EQ(wait4(pid, &status, WCONTINUED, nullptr), pid);
	UEXPECT_EQ(status, 0xffff);
	UEXPECT_EQ(kill(pid, 9), 0);
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT(WIFSIGNALED(status));
	UEXPECT_EQ(WTERMSIG(status), 9);
}

UTEST(sigchld_rules)
{
	reset();
	int status;
	// Ignored: the child never becomes a zombie and no SIGCHLD comes.
	UEXPECT_EQ(rt_sigaction(SIGCHLD, KSIG_IGN, 0), 0);
	pid_t pid = fork();
	if (pid == 0)
		_exit(3);
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), -10);
	// With a handler and SA_NOCLDWAIT: SIGCHLD comes, the child is gone.
	UEXPECT_EQ(rt_sigaction(SIGCHLD, count_handler, KSA_NOCLDWAIT), 0);
	pid = fork();
	if (pid == 0)
		_exit(3);
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), -10);
	UEXPECT_EQ(hits, 1);
	UEXPECT_EQ(last_sig, SIGCHLD);
	UEXPECT_EQ(rt_sigaction(SIGCHLD, KSIG_DFL, 0), 0);
}

UTEST(send_errors)
{
	UEXPECT_EQ(kill((pid_t)0x80000000, SIGUSR1), -3);
	UEXPECT_EQ(kill(getpid(), 65), -22);
	UEXPECT_EQ(tgkill(0, gettid(), SIGUSR1), -22);
	UEXPECT_EQ(tgkill(getpid(), 0, SIGUSR1), -22);
	UEXPECT_EQ(rt_sigaction(9, KSIG_IGN, 0), -22);
	UEXPECT_EQ(rt_sigaction(19, count_handler, 0), -22);
	UEXPECT_EQ(kill(getpid(), 0), 0);
}

// A C library may leave the handler's return to the kernel (no restorer given): the handler then
// returns through the vDSO, with and without SA_SIGINFO, and the program goes on with its mask
// restored.
UTEST(handlers_without_restorer_return_through_the_vdso)
{
	static const struct {
		void (*handler)(int);
		unsigned long flags;
	} cases[] = {
		{ count_handler, 0 },
		{ (void (*)(int))(void *)info_handler, KSA_SIGINFO },
	};
	for (auto &c : cases) {
		struct ksigaction act = { c.handler, c.flags, nullptr, {} };
		ksigset_t cur;

		reset();
		UASSERT(sys(__NR_rt_sigaction, SIGUSR1, &act, nullptr, 8) == 0);
		UEXPECT_EQ(kill(getpid(), SIGUSR1), 0);
		UEXPECT_EQ(hits, 1);
		UEXPECT_EQ(last_sig, SIGUSR1);
		UEXPECT_EQ(kill(getpid(), SIGUSR1), 0);
		UEXPECT_EQ(hits, 2);
		rt_sigprocmask(0, nullptr, &cur);
		UEXPECT(!ksigismember(&cur, SIGUSR1));
	}
	UEXPECT_EQ(rt_sigaction(SIGUSR1, KSIG_DFL, 0), 0);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
