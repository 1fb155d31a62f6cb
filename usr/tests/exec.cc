// execve from user space: the new image's argument, environment and auxiliary vector, the
// registers, thread state and signal actions it starts with, "#!" scripts with and without an
// argument and nested, close-on-exec, and the errors of the call.
//
// The program re-executes itself in a child with "--child MODE ..." as its arguments; the child
// checks what it was given and exits with 0 when all is as expected, else with the number of the
// first check that failed.
#include "utest.h"

enum : unsigned long {
	AT_NULL = 0, AT_PAGESZ = 6, AT_ENTRY = 9, AT_UID = 11, AT_EUID = 12, AT_PLATFORM = 15,
	AT_HWCAP = 16, AT_CLKTCK = 17, AT_SECURE = 23, AT_RANDOM = 25, AT_EXECFN = 31,
	AT_SYSINFO = 32, AT_SYSINFO_EHDR = 33,
};

static const char self[] = "/tests/exec";

static unsigned long *auxv_of(char **envp)
{
	while (*envp)
		envp++;
	return (unsigned long *)(envp + 1);
}

static bool aux(char **envp, unsigned long type, unsigned long *value)
{
	for (unsigned long *a = auxv_of(envp); a[0] != AT_NULL; a += 2) {
		if (a[0] == type) {
			*value = a[1];
			return true;
		}
	}
	return false;
}

static int open_(const char *path, int flags, int mode = 0)
{
	return (int)sys(__NR_open, path, flags, mode);
}

static int write_file(const char *path, const char *text, int mode)
{
	sys(__NR_unlink, path);
	int fd = open_(path, 0101 | 01000, mode); // O_WRONLY | O_CREAT | O_TRUNC
	if (fd < 0)
		return fd;
	long n = write(fd, text, strlen(text));
	close(fd);
	sys(__NR_chmod, path, mode);
	return n < 0 ? (int)n : 0;
}

// Runs path with argv and envp in a child; returns the wait status, or the exec error as a
// negative number when the exec itself failed.
static int run(const char *path, char *const argv[], char *const envp[])
{
	int pipefd[2];
	if (sys(__NR_pipe, pipefd) < 0)
		pipefd[0] = pipefd[1] = -1;
	pid_t pid = fork();
	if (pid == 0) {
		if (pipefd[0] >= 0)
			close(pipefd[0]);
		int err = execve(path, argv, envp);
		if (pipefd[1] >= 0)
			write(pipefd[1], &err, sizeof(err));
		_exit(127);
	}
	if (pipefd[1] >= 0)
		close(pipefd[1]);
	int err = 0;
	if (pipefd[0] >= 0) {
		if (read(pipefd[0], &err, sizeof(err)) != sizeof(err))
			err = 0;
		close(pipefd[0]);
	}
	int status = -1;
	wait4(pid, &status, 0, nullptr);
	return err < 0 ? err : status;
}

// ---- the child side ----

static int child_vectors(int argc, char **argv, char **envp)
{
	unsigned long v;

	if (argc != 5 || strcmp(argv[3], "x y") || strcmp(argv[4], ""))
		return 1;
	if (!envp[0] || strcmp(envp[0], "A=1") || !envp[1] || strcmp(envp[1], "B=two") || envp[2])
		return 2;
	if (!aux(envp, AT_PAGESZ, &v) || v != 4096)
		return 3;
	if (!aux(envp, AT_CLKTCK, &v) || v != 100)
		return 4;
	if (!aux(envp, AT_EXECFN, &v) || strcmp((const char *)v, self))
		return 5;
	if (!aux(envp, AT_RANDOM, &v) || v <= (unsigned long)auxv_of(envp))
		return 6;
	if (!aux(envp, AT_PLATFORM, &v) || strncmp((const char *)v, "i", 1))
		return 7;
	if (!aux(envp, AT_SYSINFO_EHDR, &v) || memcmp((const void *)v, "\177ELF", 4))
		return 8;
	unsigned long gate;
	if (!aux(envp, AT_SYSINFO, &gate) || gate != v + 0xcc0)
		return 9;
	if (!aux(envp, AT_ENTRY, &v) || !aux(envp, AT_UID, &v) || !aux(envp, AT_SECURE, &v) || v)
		return 10;
	if (((unsigned long)argv - 4) % 16)
		return 11;
	return 0;
}

// Strings of these lengths, each with a pattern of its own, start and end at different offsets of
// the new stack's pages, several span whole pages, and consecutive strings (and the last of the
// environment and the first argument) share pages.
static const unsigned long page_lengths[] = { 1, 4095, 4096, 4097, 9000, 2, 12289, 3 };
constexpr unsigned NPAGE_STRINGS = sizeof(page_lengths) / sizeof(page_lengths[0]);

static char page_char(unsigned k, unsigned long i)
{
	return (char)('a' + (k * 7 + i) % 26);
}

static bool page_string_ok(const char *s, unsigned k)
{
	unsigned long len = page_lengths[k % NPAGE_STRINGS];

	for (unsigned long i = 0; i < len; i++)
		if (s[i] != page_char(k, i))
			return false;
	return s[len] == '\0';
}

// A child whose arguments came out mangled falls through to the suite runner, which exits with
// 0: success here has a code of its own.
constexpr int PAGES_OK = 77;

// Short strings, several to a word: empty ones in a row, and lengths that end the strings at
// every byte of a word whatever the alignment of the first. The arguments take the first half.
static const unsigned long short_lengths[] = { 0, 0, 1, 2, 3, 4, 0, 5, 6, 7, 8, 0, 0, 0, 3, 2, 1, 0 };
constexpr unsigned NSHORT = sizeof(short_lengths) / sizeof(short_lengths[0]);
constexpr unsigned NSHORT_ARGS = NSHORT / 2;

static bool short_string_ok(const char *s, unsigned k)
{
	for (unsigned long i = 0; i < short_lengths[k]; i++)
		if (s[i] != page_char(k, i))
			return false;
	return s[short_lengths[k]] == '\0';
}

// argv[3...]: short strings 0 to NSHORT_ARGS - 1; the environment: the rest. They must lie end to
// end, as the new stack holds them.
static int child_short(int argc, char **argv, char **envp)
{
	const char *next = argv[3];

	if (argc != 3 + (int)NSHORT_ARGS)
		return 1;
	for (unsigned k = 0; k < NSHORT; k++) {
		const char *s = k < NSHORT_ARGS ? argv[3 + k] : envp[k - NSHORT_ARGS];

		if (!s || s != next || !short_string_ok(s, k))
			return 2;
		next = s + short_lengths[k] + 1;
	}
	return envp[NSHORT - NSHORT_ARGS] ? 3 : PAGES_OK;
}

// argv[3...]: strings 0 to NPAGE_STRINGS - 1; the environment: the next NPAGE_STRINGS.
static int child_pages(int argc, char **argv, char **envp)
{
	if (argc != 3 + (int)NPAGE_STRINGS)
		return 1;
	for (unsigned k = 0; k < NPAGE_STRINGS; k++)
		if (!page_string_ok(argv[3 + k], k))
			return 10 + (int)k;
	for (unsigned k = 0; k < NPAGE_STRINGS; k++)
		if (!envp[k] || !page_string_ok(envp[k], NPAGE_STRINGS + k))
			return 30 + (int)k;
	return envp[NPAGE_STRINGS] ? 2 : PAGES_OK;
}

static int child_script(int argc, char **argv, const char *want_arg, const char *script)
{
	// argv: self, [arg,] script, caller's argv[1]...
	int i = 1;
	if (want_arg && (argc <= i || strcmp(argv[i++], want_arg)))
		return 1;
	if (argc <= i || strcmp(argv[i++], script))
		return 2;
	if (argc <= i || strcmp(argv[i], "tail"))
		return 3;
	return 0;
}

static unsigned long number(const char *p)
{
	unsigned long v = 0;
	while (*p >= '0' && *p <= '9')
		v = v * 10 + (unsigned long)(*p++ - '0');
	return v;
}

// argv[3..7]: the effective uid, word 0 of the permitted and effective sets, AT_SECURE and the
// secure bits the new image must see.
static int child_ids(int argc, char **argv, char **envp)
{
	struct {
		unsigned version;
		int pid;
	} hdr = { 0x20080522, 0 };
	struct {
		unsigned effective, permitted, inheritable;
	} data[2];
	unsigned long secure;

	if (argc != 8)
		return 1;
	if ((unsigned long)sys(__NR_geteuid32) != number(argv[3]))
		return 2;
	if (sys(184 /* capget */, &hdr, data))
		return 3;
	if (data[0].permitted != number(argv[4]))
		return 4;
	if (data[0].effective != number(argv[5]))
		return 5;
	if (!aux(envp, AT_SECURE, &secure) || secure != number(argv[6]))
		return 6;
	if ((unsigned long)sys(__NR_prctl, 27 /* PR_GET_SECUREBITS */, 0, 0, 0, 0) != number(argv[7]))
		return 7;
	return 0;
}

// What the new image must find for the actions the old one set (see
// handlers_are_reset_by_exec): a caught signal back at its default and an ignored one still
// ignored, both without flags, restorer or mask, as is a signal nobody touched.
static const struct {
	int sig;
	void (*want)(int);
} handler_checks[] = {
	{ 10 /* SIGUSR1, caught */, KSIG_DFL },
	{ 12 /* SIGUSR2, ignored */, KSIG_IGN },
	{ 15 /* SIGTERM, caught, then default again */, KSIG_DFL },
	{ 17 /* SIGCHLD, untouched */, KSIG_DFL },
};

static void unused_handler(int) {}

// 1 + the index of the first check whose action is not as it must be.
static int child_handlers(void)
{
	for (unsigned i = 0; i < sizeof(handler_checks) / sizeof(handler_checks[0]); i++) {
		struct ksigaction old = {};

		if (sys(__NR_rt_sigaction, handler_checks[i].sig, nullptr, &old, 8) != 0 ||
		    old.handler != handler_checks[i].want || old.flags || old.restorer ||
		    old.mask.sig[0] || old.mask.sig[1])
			return 1 + (int)i;
	}
	return 0;
}

// Grows the stack by depth frames of about 4 KiB each, touching every one.
static int __attribute__((noinline)) grow_stack(int depth)
{
	volatile char frame[4000];

	frame[0] = (char)depth;
	frame[sizeof(frame) - 1] = (char)depth;
	if (depth == 0)
		return 0;
	return grow_stack(depth - 1) + frame[0] - (char)depth;
}

// Where the new image's first anonymous mapping lands: 1 below the legacy base (the bottom-up
// layout from a third of the space), 2 below the stack gap (top-down).
static int child_layout(void)
{
	long a = sys(__NR_mmap2, 0, 4096, 3, 0x22 /* MAP_PRIVATE | MAP_ANONYMOUS */, -1, 0);
	if (a < 0 && a > -4096)
		return 99;
	unsigned long addr = (unsigned long)a;
	return addr >= 0x40000000UL && addr < 0x80000000UL ? 1 : addr >= 0x80000000UL ? 2 : 3;
}

// Where the new image's stack, first anonymous mapping and heap start, written to descriptor 5.
static int child_where(void)
{
	unsigned long where[3];
	long a = sys(__NR_mmap2, 0, 4096, 3, 0x22 /* MAP_PRIVATE | MAP_ANONYMOUS */, -1, 0);

	where[0] = (unsigned long)&a;
	where[1] = (unsigned long)a;
	where[2] = (unsigned long)sys(__NR_brk, 0);
	return write(5, where, sizeof(where)) == (long)sizeof(where) ? 0 : 1;
}

static int child_main(int argc, char **argv, char **envp)
{
	const char *mode = argv[2];

	if (!strcmp(mode, "where"))
		return child_where();

	if (!strcmp(mode, "layout"))
		return child_layout();
	if (!strcmp(mode, "stack-16m"))
		return grow_stack(4096);

	if (!strcmp(mode, "ids"))
		return child_ids(argc, argv, envp);

	if (!strcmp(mode, "vectors"))
		return child_vectors(argc, argv, envp);
	if (!strcmp(mode, "pages"))
		return child_pages(argc, argv, envp);
	if (!strcmp(mode, "short"))
		return child_short(argc, argv, envp);
	if (!strcmp(mode, "handlers"))
		return child_handlers();
	if (!strcmp(mode, "fd-closed"))
		return sys(__NR_fcntl, 3, 1 /* F_GETFD */) == -9 /* EBADF */ ? 0 : 1;
	if (!strcmp(mode, "fd-open"))
		return sys(__NR_fcntl, 4, 1) >= 0 ? 0 : 1;
	return 99;
}

// ---- the cases ----

UTEST(argv_envp_and_auxv_reach_the_new_image)
{
	char *const argv[] = { (char *)self, (char *)"--child", (char *)"vectors", (char *)"x y",
			       (char *)"", nullptr };
	char *const envp[] = { (char *)"A=1", (char *)"B=two", nullptr };
	int status = run(self, argv, envp);
	UEXPECT(WIFEXITED(status));
	UEXPECT_EQ(WEXITSTATUS(status), 0);
}

UTEST(strings_spanning_stack_pages_arrive_whole)
{
	static char text[2 * NPAGE_STRINGS][12290];
	char *argv[3 + NPAGE_STRINGS + 1] = { (char *)self, (char *)"--child", (char *)"pages" };
	char *envp[NPAGE_STRINGS + 1] = {};

	for (unsigned k = 0; k < 2 * NPAGE_STRINGS; k++) {
		unsigned long len = page_lengths[k % NPAGE_STRINGS];

		for (unsigned long i = 0; i < len; i++)
			text[k][i] = page_char(k, i);
		text[k][len] = '\0';
		if (k < NPAGE_STRINGS)
			argv[3 + k] = text[k];
		else
			envp[k - NPAGE_STRINGS] = text[k];
	}
	int status = run(self, argv, envp);
	UEXPECT(WIFEXITED(status));
	UEXPECT_EQ(WEXITSTATUS(status), PAGES_OK);
}

UTEST(short_and_empty_strings_sharing_words_arrive_whole)
{
	static char text[NSHORT][16];
	char *argv[3 + NSHORT_ARGS + 1] = { (char *)self, (char *)"--child", (char *)"short" };
	char *envp[NSHORT - NSHORT_ARGS + 1] = {};

	for (unsigned k = 0; k < NSHORT; k++) {
		for (unsigned long i = 0; i < short_lengths[k]; i++)
			text[k][i] = page_char(k, i);
		text[k][short_lengths[k]] = '\0';
		if (k < NSHORT_ARGS)
			argv[3 + k] = text[k];
		else
			envp[k - NSHORT_ARGS] = text[k];
	}
	int status = run(self, argv, envp);
	UEXPECT(WIFEXITED(status));
	UEXPECT_EQ(WEXITSTATUS(status), PAGES_OK);
}

// The new image starts with every general register 0 (a static C library registers a non-zero
// edx with atexit), whether the exec came through int $0x80 or through the vDSO's fast gate,
// whose return path would hand over the entry and the stack in edx and ecx.
static char **g_envp;

static int exec_through_gate(unsigned long gate, const char *path, char *const argv[], char *const envp[])
{
	long ret;

	asm volatile("pushl %%ebx\n\t"
		     "movl %%esi, %%ebx\n\t"
		     "call *%%edi\n\t"
		     "popl %%ebx"
		     : "=a"(ret)
		     : "a"(11L), "S"(path), "c"(argv), "d"(envp), "D"(gate)
		     : "memory");
	return (int)ret;
}

UTEST(new_image_starts_with_clear_registers)
{
	char *const argv[] = { (char *)self, (char *)"--entry-regs", nullptr };
	char *const envp[] = { (char *)"A=1", nullptr };
	unsigned long gate = 0;

	int status = run(self, argv, envp);
	UEXPECT(WIFEXITED(status));
	UEXPECT_EQ(WEXITSTATUS(status), 0);

	UASSERT(aux(g_envp, AT_SYSINFO, &gate));
	pid_t pid = fork();
	if (pid == 0) {
		exec_through_gate(gate, self, argv, envp);
		_exit(127);
	}
	UASSERT(pid > 0);
	status = -1;
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT(WIFEXITED(status));
	UEXPECT_EQ(WEXITSTATUS(status), 0);
}

static unsigned short fpu_control_word(void)
{
	unsigned short cw;

	asm volatile("fnstcw %0" : "=m"(cw));
	return cw;
}

static volatile int onstack_hits;
static void onstack_handler(int) { onstack_hits = onstack_hits + 1; }

// In the new image: 1 when the FPU control word is not the initial one, 2 when the TLS slot the
// old image filled still describes a segment, 3 when an alternate signal stack is still set,
// 4 when a handler installed with SA_ONSTACK did not run (it dies on the old image's stack
// when that one is kept).
static int fresh_thread_state(unsigned int entry)
{
	struct rt_user_desc d;
	struct kstack ss;

	if (fpu_control_word() != 0x37f)
		return 1;
	memset(&d, 0, sizeof(d));
	d.entry_number = entry;
	if (sys(__NR_get_thread_area, &d) != 0 || d.base_addr || d.limit || !d.seg_not_present)
		return 2;
	if (sigaltstack(nullptr, &ss) != 0 || ss.ss_flags != 2 /* SS_DISABLE */ || ss.ss_sp ||
	    ss.ss_size)
		return 3;
	if (rt_sigaction(10 /* SIGUSR1 */, onstack_handler, KSA_ONSTACK) != 0 ||
	    kill(getpid(), 10) != 0 || onstack_hits != 1)
		return 4;
	return 0;
}

// The old image's FPU state, TLS slots and alternate signal stack do not survive into the new
// one.
UTEST(new_image_drops_old_thread_state)
{
	static unsigned int tls_word = 0x5eed;
	pid_t pid = fork();

	if (pid == 0) {
		struct rt_user_desc d;
		unsigned short cw = 0x27f;
		char entry[2] = { 0, 0 };
		// Mapped, not static: the new image (this same program) must not find memory there.
		long alt = sys(__NR_mmap2, 0, 65536, 3, 0x22 /* MAP_PRIVATE | MAP_ANONYMOUS */, -1, 0);
		struct kstack ss = { (void *)alt, 0, 65536 };

		if ((alt < 0 && alt > -4096) || sigaltstack(&ss, nullptr) != 0)
			_exit(102);

		memset(&d, 0, sizeof(d));
		d.entry_number = 0xffffffffu;
		d.base_addr = (unsigned int)(uintptr_t)&tls_word;
		d.limit = 0xfff;
		d.seg_32bit = 1;
		d.useable = 1;
		if (sys(__NR_set_thread_area, &d) != 0 || d.entry_number < 6 || d.entry_number > 8)
			_exit(100);
		asm volatile("fldcw %0" : : "m"(cw));
		if (fpu_control_word() != 0x27f)
			_exit(101);
		entry[0] = (char)('0' + d.entry_number);
		char *const argv[] = { (char *)self, (char *)"--fresh-thread", entry, nullptr };
		execve(self, argv, g_envp);
		_exit(127);
	}
	UASSERT(pid > 0);
	int status = -1;
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT(WIFEXITED(status));
	UEXPECT_EQ(WEXITSTATUS(status), 0);
}

// The stack may grow as far as the process's stack limit, not a fixed default, and an unlimited
// stack limit gives the next program the bottom-up layout: the mapping code reads the limit the
// process set.
UTEST(stack_limit_bounds_growth_and_picks_the_layout)
{
	static const struct {
		unsigned long limit;
		const char *mode;
		int want; // exit status, or 128 + signal
	} cases[] = {
		{ 8UL << 20, "stack-16m", 128 + 11 },   // 16 MiB of frames past 8 MiB: SIGSEGV
		{ 64UL << 20, "stack-16m", 0 },
		{ ~0UL, "stack-16m", 0 },
		{ 8UL << 20, "layout", 2 },
		{ ~0UL, "layout", 1 },
	};
	for (auto &c : cases) {
		pid_t pid = fork();
		UASSERT(pid >= 0);
		if (pid == 0) {
			unsigned long rl[2] = { c.limit, ~0UL };
			if (sys(__NR_setrlimit, 3 /* RLIMIT_STACK */, rl) != 0)
				_exit(98);
			char *const argv[] = { (char *)self, (char *)"--child", (char *)c.mode, nullptr };
			execve(self, argv, g_envp);
			_exit(127);
		}
		int got = wait_status(pid);
		if (got != c.want)
			utest_fail(t, __FILE__, __LINE__, "limit 0x%lx, %s: status %d, want %d", c.limit,
				   c.mode, got, c.want);
	}
}

// Every exec draws the stack, the mapping base and the heap anew; a process that asked for
// ADDR_NO_RANDOMIZE gets the same three each time.
UTEST(exec_draws_a_new_layout_unless_asked_not_to)
{
	const unsigned long no_randomize = 0x0040000;
	const int runs = 4;

	for (int fixed = 0; fixed < 2; fixed++) {
		unsigned long where[runs][3];
		int pipefd[2];

		UASSERT(sys(__NR_pipe, pipefd) == 0);
		for (int r = 0; r < runs; r++) {
			pid_t pid = fork();
			UASSERT(pid >= 0);
			if (pid == 0) {
				if (sys(__NR_dup2, pipefd[1], 5) != 5 ||
				    (fixed && sys(__NR_personality, no_randomize) < 0))
					_exit(98);
				char *const argv[] = { (char *)self, (char *)"--child", (char *)"where",
						       nullptr };
				execve(self, argv, g_envp);
				_exit(127);
			}
			UEXPECT_EQ(wait_status(pid), 0);
			UASSERT(read(pipefd[0], where[r], sizeof(where[r])) == (long)sizeof(where[r]));
		}
		close(pipefd[0]);
		close(pipefd[1]);
		for (int k = 0; k < 3; k++) {
			int differ = 0;
			for (int r = 1; r < runs; r++)
				differ += where[r][k] != where[0][k];
			// Four equal draws of even the narrowest of the three are a 1 in 2^24 chance.
			if (fixed ? differ != 0 : differ == 0)
				utest_fail(t, __FILE__, __LINE__, "%s: item %d at 0x%lx in %d of %d runs",
					   fixed ? "fixed" : "random", k, where[0][k], runs - differ, runs);
		}
	}
}

UTEST(scripts_with_and_without_argument_and_nested)
{
	static const struct {
		const char *path, *text;
	} cases[] = {
		{ "/tmp-exec-s1", "#!/tests/exec\n" },
		{ "/tmp-exec-s2", "#! /tests/exec   --script-arg  \n" },
	};
	for (auto &c : cases) {
		UASSERT(write_file(c.path, c.text, 0755) == 0);
		char *const argv[] = { (char *)c.path, (char *)"tail", nullptr };
		int status = run(c.path, argv, nullptr);
		UEXPECT(WIFEXITED(status));
		UEXPECT_EQ(WEXITSTATUS(status), 0);
		sys(__NR_unlink, c.path);
	}

	// Five scripts deep run; six fail with ELOOP.
	char name[32], text[64];
	for (int i = 1; i <= 6; i++) {
		snprintf(name, sizeof(name), "/tmp-exec-n%d", i);
		if (i == 1)
			snprintf(text, sizeof(text), "#!/tests/exec --nested\n");
		else
			snprintf(text, sizeof(text), "#!/tmp-exec-n%d\n", i - 1);
		UASSERT(write_file(name, text, 0755) == 0);
	}
	char *const argv5[] = { (char *)"/tmp-exec-n5", nullptr };
	int status = run("/tmp-exec-n5", argv5, nullptr);
	UEXPECT(WIFEXITED(status));
	UEXPECT_EQ(WEXITSTATUS(status), 0);
	char *const argv6[] = { (char *)"/tmp-exec-n6", nullptr };
	UEXPECT_EQ(run("/tmp-exec-n6", argv6, nullptr), -40 /* ELOOP */);
	for (int i = 1; i <= 6; i++) {
		snprintf(name, sizeof(name), "/tmp-exec-n%d", i);
		sys(__NR_unlink, name);
	}
}

// Sets the actions that child_handlers checks, with flags and masks of their own.
static bool set_checked_handlers(void)
{
	ksigset_t mask = {};

	ksigaddset(&mask, 12);
	return rt_sigaction(10, unused_handler, KSA_RESTART | KSA_NODEFER, &mask) == 0 &&
	       rt_sigaction(12, KSIG_IGN, KSA_RESTART, &mask) == 0 &&
	       rt_sigaction(15, unused_handler, KSA_SIGINFO) == 0 &&
	       rt_sigaction(15, KSIG_DFL, 0) == 0;
}

static void restore_checked_handlers(void)
{
	for (const auto &c : handler_checks)
		rt_sigaction(c.sig, KSIG_DFL, 0);
}

// The actions are set by the exec'ing child itself after the fork, or by the parent before it,
// so that the fork's copy of the table must carry them (and what they mean for the exec) too.
// The parent's own table was left flushed by the exec that started this program.
UTEST(handlers_are_reset_by_exec)
{
	static const bool where[] = { false, true };
	char *const argv[] = { (char *)self, (char *)"--child", (char *)"handlers", nullptr };

	for (bool in_parent : where) {
		if (in_parent)
			UASSERT(set_checked_handlers());
		pid_t pid = fork();
		if (pid == 0) {
			if (!in_parent && !set_checked_handlers())
				_exit(100);
			execve(self, argv, g_envp);
			_exit(127);
		}
		if (in_parent)
			restore_checked_handlers();
		UASSERT(pid > 0);
		int status = -1;
		UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
		UEXPECT(WIFEXITED(status));
		if (WEXITSTATUS(status) != 0)
			utest_fail(t, __FILE__, __LINE__, "set in the %s: exit %d",
				   in_parent ? "parent" : "child", WEXITSTATUS(status));
	}
}

UTEST(close_on_exec_descriptors_are_closed)
{
	// Descriptor 3 close-on-exec, descriptor 4 not.
	pid_t pid = fork();
	if (pid == 0) {
		close(3);
		close(4);
		int a = open_(self, 02000000); // O_CLOEXEC
		int b = open_(self, 0);
		if (a != 3 || b != 4)
			_exit(50);
		char *const argv1[] = { (char *)self, (char *)"--child", (char *)"fd-closed", nullptr };
		pid_t p1 = fork();
		if (p1 == 0) {
			execve(self, argv1, nullptr);
			_exit(51);
		}
		int s1 = -1;
		wait4(p1, &s1, 0, nullptr);
		char *const argv2[] = { (char *)self, (char *)"--child", (char *)"fd-open", nullptr };
		pid_t p2 = fork();
		if (p2 == 0) {
			execve(self, argv2, nullptr);
			_exit(52);
		}
		int s2 = -1;
		wait4(p2, &s2, 0, nullptr);
		_exit(s1 == 0 && s2 == 0 ? 0 : 53);
	}
	int status = -1;
	wait4(pid, &status, 0, nullptr);
	UEXPECT(WIFEXITED(status));
	UEXPECT_EQ(WEXITSTATUS(status), 0);
}

UTEST(exec_errors)
{
	static char big[131073];
	char *const none[] = { (char *)"x", nullptr };

	UASSERT(write_file("/tmp-exec-text", "\x01\x02garbage that no format takes\n", 0755) == 0);
	UASSERT(write_file("/tmp-exec-noexec", "#!/tests/exec\n", 0644) == 0);
	UEXPECT_EQ(execve("/no/such/program", none, nullptr), -2 /* ENOENT */);
	UEXPECT_EQ(execve("/tmp-exec-noexec", none, nullptr), -13 /* EACCES */);
	UEXPECT_EQ(execve("/tests", none, nullptr), -13 /* EACCES */);
	UEXPECT_EQ(execve("/tmp-exec-text", none, nullptr), -8 /* ENOEXEC */);
	UEXPECT_EQ(execve((const char *)1, none, nullptr), -14 /* EFAULT */);
	UEXPECT_EQ(execve(self, (char *const *)0xc0000000u, nullptr), -14 /* EFAULT */);
	char *const bad[] = { (char *)self, (char *)4, nullptr };
	UEXPECT_EQ(execve(self, bad, nullptr), -14 /* EFAULT */);

	memset(big, 'a', sizeof(big) - 1);
	char *const toolong[] = { big, nullptr };
	UEXPECT_EQ(execve(self, toolong, nullptr), -7 /* E2BIG */);

	// A program open for writing cannot run.
	int fd = open_("/tmp-exec-text", 1);
	UEXPECT(fd >= 0);
	UEXPECT_EQ(execve("/tmp-exec-text", none, nullptr), -26 /* ETXTBSY */);
	close(fd);
	sys(__NR_unlink, "/tmp-exec-text");
	sys(__NR_unlink, "/tmp-exec-noexec");
}

enum exec_tracer { UNTRACED, ROOT_TRACER, USER_TRACER };

struct ids_case {
	int mode;
	const unsigned char *caps;
	int caps_size;
	bool nosuid, drop_time, no_new_privs;
	int securebits_before;
	exec_tracer tracer;
	const char *euid, *permitted, *effective, *secure, *securebits;
	int exit;
};

// In a child: becomes user 1000 the way the case asks (once the tracer, if any, is in place)
// and executes the copy; 100 + errno when the exec fails.
[[noreturn]] static void exec_as_user(const ids_case &c, char *const argv[], int go_fd)
{
	enum { PR_CAPBSET_DROP = 24, PR_SET_SECUREBITS = 28, PR_SET_NO_NEW_PRIVS = 38 };
	enum { CAP_SYS_TIME = 25 };
	char b;

	if (go_fd >= 0 && read(go_fd, &b, 1) != 1)
		_exit(94);
	if (c.drop_time && sys(__NR_prctl, PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0))
		_exit(96);
	if (c.no_new_privs && sys(__NR_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0))
		_exit(95);
	if (c.securebits_before &&
	    sys(__NR_prctl, PR_SET_SECUREBITS, c.securebits_before, 0, 0, 0))
		_exit(93);
	if (sys(__NR_setresuid32, 1000, 1000, 1000))
		_exit(98);
	int err = execve(argv[0], argv, nullptr);
	_exit(err < 0 && err > -100 ? 100 - err : 97);
}

// The tracer is the exec'ing task's parent, seizes it before it becomes user 1000, and hands on
// its exit status.
[[noreturn]] static void traced_exec(const ids_case &c, char *const argv[])
{
	enum { NR_ptrace = 26, PT_CONT = 7, PT_SEIZE = 0x4206, WALL = 0x40000000 };
	int go[2];

	// Giving up root left the process undumpable, which would keep even its own user out.
	if (c.tracer == USER_TRACER && (sys(__NR_setresuid32, 1000, 1000, 1000) ||
					sys(__NR_prctl, 4 /* PR_SET_DUMPABLE */, 1, 0, 0, 0)))
		_exit(92);
	if (sys(__NR_pipe, go))
		_exit(91);
	pid_t pid = fork();
	if (pid == 0) {
		close(go[1]);
		exec_as_user(c, argv, go[0]);
	}
	close(go[0]);
	if (sys(NR_ptrace, PT_SEIZE, pid, 0, 0)) {
		kill(pid, 9);
		_exit(90);
	}
	write(go[1], "g", 1);
	for (;;) {
		int st;
		if (wait4(pid, &st, WALL, nullptr) != pid)
			_exit(89);
		if (WIFEXITED(st))
			_exit(WEXITSTATUS(st));
		if (WIFSIGNALED(st))
			_exit(88);
		sys(NR_ptrace, PT_CONT, pid, 0, 0);
	}
}

// A copy of this program run by user 1000 after dropping to it: set-user-id root, carrying file
// capabilities, both, under no-new-privileges or traced. The attribute is revision 2 with
// permitted CAP_SYS_TIME (bit 25), with or without the effective flag, or revision 1 with the
// same; the rest are malformed. The file may sit on a no-set-id mount. A case may first take
// CAP_SYS_TIME out of the bounding set or set secure bits before the change of uid. exit is the
// child's status: 0 when the new image saw what the case names, 100 + errno when the exec failed.
UTEST(set_user_id_root_and_file_capabilities)
{
	static const char *const dir = "/tmp-exec-caps";
	static char copy[64];
	static const unsigned char caps_plain[20] = { 0, 0, 0, 2, 0, 0, 0, 2 };
	static const unsigned char caps_eff[20] = { 1, 0, 0, 2, 0, 0, 0, 2 };
	static const unsigned char caps_rev1[12] = { 0, 0, 0, 1, 0, 0, 0, 2 };
	static const unsigned char caps_rev3[20] = { 0, 0, 0, 3, 0, 0, 0, 2 };
	static const char *const F = "4294967295"; // root's full set, word 0
	static const char *const T = "33554432";   // CAP_SYS_TIME
	static const ids_case cases[] = {
		{ 04755, nullptr, 0, false, false, false, 0, UNTRACED, "0", F, F, "1", "0", 0 },
		{ 0755, caps_plain, 20, false, false, false, 0, UNTRACED, "1000", T, "0", "1", "0", 0 },
		{ 0755, caps_eff, 20, false, false, false, 0, UNTRACED, "1000", T, T, "1", "0", 0 },
		{ 0755, caps_rev1, 12, false, false, false, 0, UNTRACED, "1000", T, "0", "1", "0", 0 },
		{ 0755, nullptr, 0, false, false, false, 0, UNTRACED, "1000", "0", "0", "0", "0", 0 },
		// Set-user-id root and file capabilities: only the file's capabilities.
		{ 04755, caps_eff, 20, false, false, false, 0, UNTRACED, "0", T, T, "1", "0", 0 },
		// No-new-privileges: neither the owner's identity nor the file's capabilities (the
		// file still asked for effective capabilities: the loader is told to beware).
		{ 04755, nullptr, 0, false, false, true, 0, UNTRACED, "1000", "0", "0", "0", "0", 0 },
		{ 0755, caps_eff, 20, false, false, true, 0, UNTRACED, "1000", "0", "0", "1", "0", 0 },
		// No root privilege: a set-user-id root program gets the identity only.
		{ 04755, nullptr, 0, false, false, false, 0x01, UNTRACED, "0", "0", "0", "1", "1", 0 },
		// On a no-set-id mount neither the owner nor the attribute counts.
		{ 04755, nullptr, 0, true, false, false, 0, UNTRACED, "1000", "0", "0", "0", "0", 0 },
		{ 0755, caps_eff, 20, true, false, false, 0, UNTRACED, "1000", "0", "0", "0", "0", 0 },
		// Kept capabilities are lost at an exec, and so is the keeping.
		{ 0755, nullptr, 0, false, false, false, 0x10, UNTRACED, "1000", "0", "0", "0", "0", 0 },
		// A tracer that may not take the raised identity itself keeps it from the traced.
		{ 04755, nullptr, 0, false, false, false, 0, USER_TRACER, "1000", "0", "0", "1", "0", 0 },
		{ 04755, nullptr, 0, false, false, false, 0, ROOT_TRACER, "0", F, F, "1", "0", 0 },
		// A capability the bounding set lacks: the effective flag makes that a failure.
		{ 0755, caps_plain, 20, false, true, false, 0, UNTRACED, "1000", "0", "0", "0", "0", 0 },
		{ 0755, caps_eff, 20, false, true, false, 0, UNTRACED, "", "", "", "", "", 100 + 1 },
		// Malformed: one byte short, a revision-1 size under revision 2, an unknown revision.
		{ 0755, caps_eff, 19, false, false, false, 0, UNTRACED, "", "", "", "", "", 100 + 22 },
		{ 0755, caps_eff, 12, false, false, false, 0, UNTRACED, "", "", "", "", "", 100 + 22 },
		{ 0755, caps_rev3, 20, false, false, false, 0, UNTRACED, "", "", "", "", "", 100 + 22 },
	};

	sys(__NR_mkdir, dir, 0755);
	snprintf(copy, sizeof(copy), "%s/prog", dir);
	for (const auto &c : cases) {
		UASSERT(sys(__NR_mount, "none", dir, "tmpfs", c.nosuid ? 2 /* MS_NOSUID */ : 0,
			    "mode=0755") == 0);
		int in = open_(self, 0), out = open_(copy, 0101, 0755); // O_WRONLY | O_CREAT
		UASSERT(in >= 0 && out >= 0);
		char buf[4096];
		long n;
		while ((n = read(in, buf, sizeof(buf))) > 0)
			UASSERT(write(out, buf, (size_t)n) == n);
		close(in);
		close(out);
		UASSERT(sys(__NR_chmod, copy, c.mode) == 0);
		if (c.caps)
			UASSERT(sys(226 /* setxattr */, copy, "security.capability", c.caps,
				    c.caps_size, 0) == 0);

		char *const argv[] = { copy, (char *)"--child", (char *)"ids", (char *)c.euid,
				       (char *)c.permitted, (char *)c.effective, (char *)c.secure,
				       (char *)c.securebits, nullptr };
		pid_t pid = fork();
		if (pid == 0) {
			if (c.tracer != UNTRACED)
				traced_exec(c, argv);
			exec_as_user(c, argv, -1);
		}
		int status = -1;
		UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
		if (!WIFEXITED(status) || WEXITSTATUS(status) != c.exit)
			utest_fail(t, __FILE__, __LINE__, "case %d: status %x, expected exit %d",
				   (int)(&c - cases), status, c.exit);
		UASSERT(sys(__NR_umount, dir) == 0);
	}
	sys(__NR_rmdir, dir);
}

int main(int argc, char **argv, char **envp)
{
	g_envp = envp;
	// Exits with 1 + the number of the first register (eax, ebx, ecx, edx, esi, edi, ebp) that
	// was not 0 at entry, or with 8 + the number of the first of eflags, cs, ss, ds, es, fs and
	// gs that was not as a new program starts.
	if (argc == 2 && !strcmp(argv[1], "--entry-regs")) {
		static const unsigned long want[7] = { 0x202, 0x73, 0x7b, 0x7b, 0x7b, 0, 0 };

		for (int i = 0; i < 7; i++)
			if (__entry_regs[i])
				return 1 + i;
		// The emulator the tests run on can leave the reserved flag bits 3 and 5 set in the
		// processor for the rest of a boot (seen as 0x2aa in a process that had run for
		// minutes): they then show here too and say nothing about the new image. Every
		// defined flag is still checked.
		unsigned long now;
		asm volatile("pushfl\n\tpopl %0" : "=r"(now));
		const unsigned long reserved = now & 0x28;
		for (int i = 0; i < 7; i++)
			if (__entry_state[i] != (i == 0 ? want[i] | reserved : want[i])) {
				// The value seen goes to the log: the exit code only names the check.
				char line[64];
				int n = snprintf(line, sizeof(line), "entry state %d: 0x%lx, want 0x%lx\n", i,
						 __entry_state[i], want[i]);
				write(2, line, (size_t)n);
				return 8 + i;
			}
		return 0;
	}
	if (argc == 3 && !strcmp(argv[1], "--fresh-thread"))
		return fresh_thread_state((unsigned int)(argv[2][0] - '0'));
	if (argc >= 3 && !strcmp(argv[1], "--child"))
		return child_main(argc, argv, envp);
	if (argc >= 2 && !strcmp(argv[1], "/tmp-exec-s1"))
		return child_script(argc, argv, nullptr, "/tmp-exec-s1");
	if (argc >= 2 && !strcmp(argv[1], "--script-arg"))
		return child_script(argc, argv, "--script-arg", "/tmp-exec-s2");
	if (argc >= 2 && !strcmp(argv[1], "--nested"))
		return argc == 7 ? 0 : 1;
	return utest_main(argc, argv);
}
