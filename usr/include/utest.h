// The user-space test harness. A test program is a set of cases:
//
//	UTEST(getpid_is_stable) { UEXPECT_EQ(getpid(), getpid()); }
//	int main(int argc, char **argv) { return utest_main(argc, argv); }
//
// Each case is announced and judged on the console with the same markers as the in-kernel suites
// ("utest: [RUN ] prog.case", "[ OK ]", "[FAIL]"), and the program exits with the number of failed
// cases (at most 127), which is how the test init counts it.
#pragma once
#include "rt.h"

struct utest {
	const char *prog;
	const char *name;
	int failed;
};

struct utest_case {
	const char *name;
	void (*run)(struct utest *t);
};

// The linker gathers the cases of a program in the section of this name and provides its bounds.
#define UTEST(cname)                                                                           \
	static void utest_fn_##cname(struct utest *t);                                         \
	static const struct utest_case utest_case_##cname                                      \
		__attribute__((used, section("utest_cases"), aligned(4))) = { #cname,          \
									       utest_fn_##cname }; \
	static void utest_fn_##cname([[maybe_unused]] struct utest *t)

extern "C" {
void utest_fail(struct utest *t, const char *file, int line, const char *fmt, ...)
	__attribute__((format(printf, 4, 5)));
// Runs every case of the program, or only those named in argv[1..].
int utest_main(int argc, char **argv);
}

#define UEXPECT(cond)                                                                          \
	do {                                                                                   \
		if (!(cond))                                                                   \
			utest_fail(t, __FILE__, __LINE__, "expected %s", #cond);               \
	} while (0)

// Both sides are evaluated once and shown as signed 64-bit numbers: system calls return longs,
// ids and counts fit.
#define UEXPECT_EQ(a, b)                                                                       \
	do {                                                                                   \
		long long _a = (long long)(a), _b = (long long)(b);                            \
		if (_a != _b)                                                                  \
			utest_fail(t, __FILE__, __LINE__, "expected %s == %s (%lld vs %lld)",  \
				   #a, #b, _a, _b);                                            \
	} while (0)

#define UASSERT(cond)                                                                          \
	do {                                                                                   \
		if (!(cond)) {                                                                 \
			utest_fail(t, __FILE__, __LINE__, "required %s", #cond);               \
			return;                                                                \
		}                                                                              \
	} while (0)

// Runs body in a child process and says how it ended: its exit status, 100 + the number of the
// signal that killed it, or -1 when it could not be started or waited for.
static inline int in_child(int (*body)(void))
{
	pid_t pid = fork();
	int status = -1;

	if (pid == 0)
		_exit(body());
	if (pid < 0 || wait4(pid, &status, 0, nullptr) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// How a child the caller started ended: its exit status, or 128 + the number of the signal that
// killed it (as a shell shows it).
static inline int wait_status(pid_t pid)
{
	int status = -1;

	wait4(pid, &status, 0, nullptr);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A child's report of the call it was made for: the error number of a failure as its exit
// status, 0 for a success.
static inline void child_exit_with(long v) { _exit(v < 0 ? (int)-v : 0); }

static inline void sleep_ms(long ms)
{
	struct ktimespec ts = { ms / 1000, (ms % 1000) * 1000000 };

	sys(__NR_nanosleep, &ts, nullptr);
}

static inline long long monotonic_ms(void)
{
	struct ktimespec ts = { 0, 0 };

	sys(__NR_clock_gettime, 1 /* CLOCK_MONOTONIC */, &ts);
	return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Yields until ready() holds or ms milliseconds have passed, and says whether it held. A wait on
// another task is bounded in time, not in turns: under true parallelism the host may stall the
// CPU the other task runs on for longer than any count of turns takes.
template <typename F> static inline bool yield_until(F ready, long ms = 10000)
{
	long long end = monotonic_ms() + ms;

	while (!ready()) {
		if (monotonic_ms() >= end)
			return ready();
		sched_yield();
	}
	return true;
}

// A table of calls and the results they must give, each with a name for the failure message:
//	UEXPECT_TABLE(t, { "empty path", stat_("", &st), -ENOENT }, { ... });
struct err_case {
	const char *what;
	long got, want;
};

static inline void check_table(struct utest *t, const char *file, int line,
			       const struct err_case *c, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (c[i].got != c[i].want)
			utest_fail(t, file, line, "%s: %ld, want %ld", c[i].what, c[i].got,
				   c[i].want);
}

#define UEXPECT_TABLE(t, ...)                                                                  \
	do {                                                                                   \
		const struct err_case cases_[] = { __VA_ARGS__ };                              \
		check_table(t, __FILE__, __LINE__, cases_, sizeof(cases_) / sizeof(cases_[0])); \
	} while (0)
