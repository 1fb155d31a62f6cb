// Each thread's x87, SSE and (where enabled) AVX registers across context switches: several
// processes hold distinct values in all of them while they yield to each other and are preempted,
// on one CPU and spread over all; a forked child starts with its parent's registers.
#include "utest.h"

enum : long { NR_sched_setaffinity = 241, NR_sched_getaffinity = 242 };

static bool avx_enabled(void)
{
	unsigned int a, b, c, d;

	asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(1), "c"(0));
	if (!((c >> 27) & 1)) /* OSXSAVE */
		return false;
	unsigned int lo, hi;
	asm volatile(".byte 0x0f,0x01,0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
	return (lo & 6) == 6;
}

// Everything one worker keeps in its registers. The x87 stack holds eight integers, loaded and
// stored exactly; the upper YMM halves only count with AVX.
struct regs {
	unsigned short cw;
	unsigned int mxcsr;
	int st[8];
	unsigned int ymm[8][8];
};

static void fill(struct regs *r, unsigned int seed)
{
	memset(r, 0, sizeof(*r));
	// Distinct precision and rounding per worker, all exceptions masked.
	r->cw = (unsigned short)(0x007f | ((seed & 1) ? 0x200u : 0x300u) | ((seed & 6) << 9));
	r->mxcsr = 0x1f80 | ((seed & 3) << 13);
	for (int i = 0; i < 8; i++) {
		r->st[i] = (int)(seed * 1000003u + (unsigned int)i * 7919u);
		for (int j = 0; j < 8; j++)
			r->ymm[i][j] = seed * 0x01000193u ^ (unsigned int)(i * 8 + j) * 0x9e3779b9u;
	}
}

// The compiler emits no x87 or SSE code of its own here (no floating point in C, an i686 target
// without SSE), so nothing between these two touches the registers but the kernel.
static void load_regs(const struct regs *r, bool avx)
{
	asm volatile("fninit\n\tfldcw %0\n\tldmxcsr %1" : : "m"(r->cw), "m"(r->mxcsr));
	asm volatile("fildl 0(%0)\n\tfildl 4(%0)\n\tfildl 8(%0)\n\tfildl 12(%0)\n\t"
		     "fildl 16(%0)\n\tfildl 20(%0)\n\tfildl 24(%0)\n\tfildl 28(%0)"
		     : : "r"(r->st) : "memory");
	if (avx)
		asm volatile("vmovdqu 0(%0), %%ymm0\n\tvmovdqu 32(%0), %%ymm1\n\t"
			     "vmovdqu 64(%0), %%ymm2\n\tvmovdqu 96(%0), %%ymm3\n\t"
			     "vmovdqu 128(%0), %%ymm4\n\tvmovdqu 160(%0), %%ymm5\n\t"
			     "vmovdqu 192(%0), %%ymm6\n\tvmovdqu 224(%0), %%ymm7"
			     : : "r"(r->ymm) : "memory");
	else
		asm volatile("movdqu 0(%0), %%xmm0\n\tmovdqu 32(%0), %%xmm1\n\t"
			     "movdqu 64(%0), %%xmm2\n\tmovdqu 96(%0), %%xmm3\n\t"
			     "movdqu 128(%0), %%xmm4\n\tmovdqu 160(%0), %%xmm5\n\t"
			     "movdqu 192(%0), %%xmm6\n\tmovdqu 224(%0), %%xmm7"
			     : : "r"(r->ymm) : "memory");
}

static void store_regs(struct regs *r, bool avx)
{
	memset(r, 0, sizeof(*r));
	if (avx)
		asm volatile("vmovdqu %%ymm0, 0(%0)\n\tvmovdqu %%ymm1, 32(%0)\n\t"
			     "vmovdqu %%ymm2, 64(%0)\n\tvmovdqu %%ymm3, 96(%0)\n\t"
			     "vmovdqu %%ymm4, 128(%0)\n\tvmovdqu %%ymm5, 160(%0)\n\t"
			     "vmovdqu %%ymm6, 192(%0)\n\tvmovdqu %%ymm7, 224(%0)\n\tvzeroupper"
			     : : "r"(r->ymm) : "memory");
	else
		asm volatile("movdqu %%xmm0, 0(%0)\n\tmovdqu %%xmm1, 32(%0)\n\t"
			     "movdqu %%xmm2, 64(%0)\n\tmovdqu %%xmm3, 96(%0)\n\t"
			     "movdqu %%xmm4, 128(%0)\n\tmovdqu %%xmm5, 160(%0)\n\t"
			     "movdqu %%xmm6, 192(%0)\n\tmovdqu %%xmm7, 224(%0)"
			     : : "r"(r->ymm) : "memory");
	// The last one loaded is on top.
	asm volatile("fnstcw %0\n\tstmxcsr %1" : "=m"(r->cw), "=m"(r->mxcsr));
	asm volatile("fistpl 28(%0)\n\tfistpl 24(%0)\n\tfistpl 20(%0)\n\tfistpl 16(%0)\n\t"
		     "fistpl 12(%0)\n\tfistpl 8(%0)\n\tfistpl 4(%0)\n\tfistpl 0(%0)\n\tfninit"
		     : : "r"(r->st) : "memory");
}

// How many registers differ; the control words count as one each.
static int compare(const struct regs *want, const struct regs *got, bool avx)
{
	int bad = (want->cw != got->cw) + (want->mxcsr != got->mxcsr);
	for (int i = 0; i < 8; i++) {
		bad += want->st[i] != got->st[i];
		bad += memcmp(want->ymm[i], got->ymm[i], (avx ? 8 : 4) * sizeof(unsigned int)) != 0;
	}
	return bad;
}

static void spin(unsigned int n)
{
	for (unsigned int i = 0; i < n; i++)
		asm volatile("" : : "r"(i));
}

// A worker: its values in every register, then yields and busy stretches, each followed by an
// FPU instruction that changes nothing compared (so that it uses the unit in every slice, which
// lazy switching answers by loading it at the switch), then the check. The exit status is the
// number of registers that changed.
static int worker(unsigned int seed, bool avx, int rounds)
{
	struct regs want, got;

	fill(&want, seed);
	int bad = 0;
	for (int r = 0; r < rounds && !bad; r++) {
		load_regs(&want, avx);
		for (int i = 0; i < 20; i++) {
			sched_yield();
			asm volatile("fnop");
			spin(20000);
			asm volatile("fnop");
		}
		store_regs(&got, avx);
		bad = compare(&want, &got, avx);
	}
	return bad > 125 ? 125 : bad;
}

static int run_workers(int n, unsigned long cpumask, int rounds, struct utest *t)
{
	bool avx = avx_enabled();
	pid_t pids[16];
	int failed = 0;

	for (int i = 0; i < n; i++) {
		pids[i] = fork();
		if (pids[i] == 0) {
			if (cpumask && sys(NR_sched_setaffinity, 0, sizeof(cpumask), &cpumask) != 0)
				sys(__NR_exit, 126);
			sys(__NR_exit, worker(0x100u + (unsigned int)i, avx, rounds));
		}
		UEXPECT(pids[i] > 0);
		if (pids[i] < 0)
			return 1;
	}
	for (int i = 0; i < n; i++) {
		int status = -1;
		UEXPECT_EQ(wait4(pids[i], &status, 0, nullptr), pids[i]);
		UEXPECT(WIFEXITED(status));
		UEXPECT_EQ(WEXITSTATUS(status), 0);
		failed += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
	}
	return failed;
}

static int online_cpus(void)
{
	unsigned long mask = 0;
	int n = 0;

	if (sys(NR_sched_getaffinity, 0, sizeof(mask), &mask) <= 0)
		return 1;
	for (; mask; mask &= mask - 1)
		n++;
	return n;
}

// Only one CPU: every switch hands the registers from one worker to the other.
UTEST(two_workers_on_one_cpu)
{
	run_workers(2, 1, 5, t);
}

// More workers than CPUs, free to move: a worker comes back on a CPU whose registers another one
// has used meanwhile, or on another CPU than it left.
UTEST(workers_spread_over_all_cpus)
{
	int n = 2 * online_cpus();
	run_workers(n > 16 ? 16 : n, 0, 5, t);
}

static bool move_to(unsigned long cpumask)
{
	if (sys(NR_sched_setaffinity, 0, sizeof(cpumask), &cpumask) != 0)
		return false;
	sched_yield();
	return true;
}

// A thread's registers are left on CPU 0 untouched by anyone else while it goes to CPU 1 and
// changes them there: back on CPU 0 it must get the newer values, not the ones still in place.
UTEST(back_on_a_cpu_that_still_holds_an_older_state)
{
	if (online_cpus() < 2)
		return;
	bool avx = avx_enabled();
	pid_t pid = fork();
	if (pid == 0) {
		struct regs older, newer, got;
		int bad = 0;

		fill(&older, 21);
		fill(&newer, 42);
		for (int round = 0; round < 20 && !bad; round++) {
			if (!move_to(1))
				sys(__NR_exit, 126);
			load_regs(&older, avx);
			if (!move_to(2))
				sys(__NR_exit, 126);
			load_regs(&newer, avx);
			if (!move_to(1))
				sys(__NR_exit, 126);
			store_regs(&got, avx);
			bad = compare(&newer, &got, avx);
		}
		sys(__NR_exit, bad);
	}
	UASSERT(pid > 0);
	int status = -1;
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT(WIFEXITED(status));
	UEXPECT_EQ(WEXITSTATUS(status), 0);
}

// The child starts with the parent's registers as they were at the fork; the parent keeps them.
UTEST(fork_copies_the_registers)
{
	bool avx = avx_enabled();
	struct regs want, got;

	fill(&want, 7);
	load_regs(&want, avx);
	pid_t pid = fork();
	if (pid == 0) {
		store_regs(&got, avx);
		sys(__NR_exit, compare(&want, &got, avx));
	}
	store_regs(&got, avx);
	UEXPECT_EQ(compare(&want, &got, avx), 0);
	UASSERT(pid > 0);
	int status = -1;
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT(WIFEXITED(status));
	UEXPECT_EQ(WEXITSTATUS(status), 0);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
