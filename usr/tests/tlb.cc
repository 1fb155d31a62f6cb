// Translations held by other CPUs: a thread of the process keeps touching a page on a second CPU
// while the first thread changes the mapping under it (replacement, unmapping, protection, move,
// discard, a copy-on-write break). Once the call has returned, the thread's next access must
// see the change: the new page, or the fault. The old pages stay alive where they can (a memfd,
// a forked child), so that a stale translation shows as the old contents, not as chance.
// Each case runs in a child process, so that an expected fault ends only that child.
#include "utest.h"

namespace {
enum { NR_sched_setaffinity = 241, NR_sched_getaffinity = 242, NR_pwrite64 = 181,
       NR_memfd_create = 356 };
constexpr int PROT_NONE = 0, PROT_READ = 1, PROT_WRITE = 2;
constexpr int MAP_SHARED = 1, MAP_PRIVATE = 2, MAP_FIXED = 0x10, MAP_ANONYMOUS = 0x20;
constexpr int MREMAP_MAYMOVE = 1, MREMAP_FIXED = 2;
constexpr int MADV_DONTNEED = 4;
constexpr int SIGKILL = 9, SIGSEGV = 11, CLOCK_MONOTONIC = 1;
constexpr unsigned long CLONE_VM = 0x100, CLONE_FS = 0x200, CLONE_FILES = 0x400,
			CLONE_SIGHAND = 0x800, CLONE_THREAD = 0x10000;
constexpr long PAGE = 4096;

long mmap(long addr, unsigned long len, int prot, int flags, long fd, unsigned long off)
{
	return sys(__NR_mmap2, addr, len, prot, flags, fd, off / PAGE);
}
long mprotect(long addr, unsigned long len, int prot) { return sys(__NR_mprotect, addr, len, prot); }
long mremap(long old, unsigned long olen, unsigned long nlen, int flags, long naddr)
{
	return sys(__NR_mremap, old, olen, nlen, flags, naddr);
}
long madvise(long addr, unsigned long len, int advice) { return sys(__NR_madvise, addr, len, advice); }
long pin_to_cpu(unsigned cpu)
{
	unsigned long mask = 1ul << cpu;
	return sys(NR_sched_setaffinity, 0, sizeof(mask), &mask);
}
bool is_err(long v) { return v < 0 && v > -4096; }

long now_ms(void)
{
	struct ktimespec ts;
	sys(__NR_clock_gettime, CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
} // namespace

// How a case's child ends: the reader saw the change, went on with the old page, the set-up
// failed, or the reader stopped; a fault in the reader ends the child with SIGSEGV instead.
enum : int { SAW_CHANGE = 0, STALE = 1, SETUP = 2, STALLED = 3, FAULTED = 100 + SIGSEGV };

// The reader thread, on CPU 1, reads (or writes) *target for ever. Every access it makes from a
// little after the change returned is judged, and a stale one is recorded in memory shared with
// the test process: a later, unrelated flush on that CPU (a kernel thread run there) must not
// hide it, and neither must the fault that then ends the child.
struct reader_state {
	volatile unsigned long *volatile target;
	volatile unsigned long loops, seen;
	volatile unsigned long judge_from;	// the first access judged; ~0 until the change
	volatile unsigned long old_value;	// what a stale read finds
	volatile int writer;			// writes instead of reads
	volatile int must_fault;		// every judged access is stale
	volatile int pinned;
	volatile int stale;
};
static struct reader_state *st;
static unsigned long reader_stack[1024] __attribute__((aligned(16)));

static int reader(void *)
{
	st->pinned = pin_to_cpu(1) == 0 ? 1 : -1;
	for (;;) {
		unsigned long n = st->loops + 1, v = 0;

		if (st->writer)
			*st->target = n;
		else
			v = *st->target;
		if (n >= st->judge_from && (st->must_fault || v == st->old_value))
			st->stale = 1;
		st->seen = v;
		st->loops = n;
	}
}

// Waits until the reader has made n more accesses; false if it stops for many seconds.
static bool reader_advances(unsigned long n)
{
	unsigned long start = st->loops;
	long t0 = now_ms();

	while (st->loops - start < n)
		if (now_ms() - t0 > 20000)
			return false;
	return true;
}

// This thread on CPU 0, the reader on CPU 1 with the translation of addr in its TLB.
static bool start_reader(long addr, bool write, bool must_fault, unsigned long old_value)
{
	if (pin_to_cpu(0))
		return false;
	st->target = (volatile unsigned long *)addr;
	st->writer = write;
	st->must_fault = must_fault;
	st->old_value = old_value;
	long tid = spawn_thread(CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD,
				reader_stack + 1024, reader, nullptr);
	if (tid < 0 || !reader_advances(1000))
		return false;
	return st->pinned == 1 && (write || st->seen == old_value);
}

// The change has returned: accesses from a few on are judged. The margin covers accesses that
// were under way when the count was read, its stores not yet seen here. This CPU then sleeps a
// moment, so that an emulator running one CPU at a time turns to the reader right away.
static void judge_from_now(void)
{
	st->judge_from = st->loops + 64;
	sleep_ms(1);
}

// After a change to the contents: what the reader reads many accesses later.
static int reader_value_is(unsigned long want)
{
	judge_from_now();
	if (!reader_advances(1000))
		return STALLED;
	return st->seen == want ? SAW_CHANGE : STALE;
}

// After a change that takes the access away: the reader must fault, which ends this process.
static int reader_faults(void)
{
	judge_from_now();
	return reader_advances(1000) ? STALE : STALLED;
}

// A one-page memfd holding value: its page outlives every mapping of it.
static long memfd_page(unsigned long value)
{
	long fd = sys(NR_memfd_create, "tlb", 0);

	if (fd < 0 || sys(__NR_ftruncate, fd, PAGE) ||
	    sys(NR_pwrite64, fd, &value, sizeof(value), 0, 0) != (long)sizeof(value))
		return -1;
	return fd;
}

static long map_memfd(long addr, long fd, int prot)
{
	return mmap(addr, PAGE, prot, MAP_SHARED | (addr ? MAP_FIXED : 0), fd, 0);
}

// An anonymous private page holding value.
static long anon_page(unsigned long value)
{
	long a = mmap(0, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

	if (!is_err(a))
		*(volatile unsigned long *)a = value;
	return a;
}

// ---- the changes ----

static int map_fixed_replaces_page(void)
{
	long old_fd = memfd_page(1), new_fd = memfd_page(2);
	long a = old_fd < 0 ? -1 : map_memfd(0, old_fd, PROT_READ);

	if (new_fd < 0 || is_err(a) || !start_reader(a, false, false, 1))
		return SETUP;
	if (map_memfd(a, new_fd, PROT_READ) != a)
		return SETUP;
	return reader_value_is(2);
}

// Anonymous memory over whole page tables: the pages and the table go.
static int munmap_takes_page(void)
{
	const unsigned long len = 4ul << 20;
	long region = mmap(0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

	if (is_err(region))
		return SETUP;
	long a = region + (long)(len / 2);
	*(volatile unsigned long *)a = 1;
	if (!start_reader(a, false, true, 1))
		return SETUP;
	if (munmap(region, len))
		return SETUP;
	return reader_faults();
}

static int mprotect_none_takes_read(void)
{
	long fd = memfd_page(1);
	long a = fd < 0 ? -1 : map_memfd(0, fd, PROT_READ | PROT_WRITE);

	if (is_err(a) || !start_reader(a, false, true, 1))
		return SETUP;
	if (mprotect(a, PAGE, PROT_NONE))
		return SETUP;
	return reader_faults();
}

static int mprotect_read_only_takes_write(void)
{
	long fd = memfd_page(1);
	long a = fd < 0 ? -1 : map_memfd(0, fd, PROT_READ | PROT_WRITE);

	if (is_err(a) || !start_reader(a, true, true, 0))
		return SETUP;
	if (mprotect(a, PAGE, PROT_READ))
		return SETUP;
	return reader_faults();
}

static int mremap_moves_page_away(void)
{
	long a = anon_page(1);
	long b = mmap(0, PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

	if (is_err(a) || is_err(b) || !start_reader(a, false, true, 1))
		return SETUP;
	if (mremap(a, PAGE, PAGE, MREMAP_MAYMOVE | MREMAP_FIXED, b) != b)
		return SETUP;
	return reader_faults();
}

static int dontneed_discards_page(void)
{
	long a = anon_page(1);

	if (is_err(a) || !start_reader(a, false, false, 1))
		return SETUP;
	if (madvise(a, PAGE, MADV_DONTNEED))
		return SETUP;
	return reader_value_is(0);
}

// A forked child keeps the shared page; this process's write copies it, and the reader must
// follow to the copy rather than go on reading the child's page.
static int cow_break_moves_reader_to_copy(void)
{
	long a = anon_page(1);

	if (is_err(a) || !start_reader(a, false, false, 1))
		return SETUP;
	pid_t keeper = fork();
	if (keeper == 0) {
		for (;;)
			sys(__NR_pause);
	}
	if (keeper < 0 || !reader_advances(1000))
		return SETUP;
	*(volatile unsigned long *)a = 2;
	int r = reader_value_is(2);
	sys(__NR_kill, keeper, SIGKILL);
	wait4(keeper, nullptr, 0, nullptr);
	return r;
}

static int online_cpus(void)
{
	unsigned long mask[4] = {};
	int n = 0;

	if (sys(NR_sched_getaffinity, 0, sizeof(mask), mask) <= 0)
		return 0;
	for (unsigned long w : mask)
		for (; w; w &= w - 1)
			n++;
	return n;
}

UTEST(other_cpu_sees_each_change_once_the_call_returns)
{
	static const struct {
		const char *what;
		int (*body)(void);
		int want;
	} cases[] = {
		{ "mmap MAP_FIXED over a page", map_fixed_replaces_page, SAW_CHANGE },
		{ "munmap", munmap_takes_page, FAULTED },
		{ "mprotect PROT_NONE", mprotect_none_takes_read, FAULTED },
		{ "mprotect read-only, writer", mprotect_read_only_takes_write, FAULTED },
		{ "mremap moving the page", mremap_moves_page_away, FAULTED },
		{ "madvise MADV_DONTNEED", dontneed_discards_page, SAW_CHANGE },
		{ "copy-on-write after fork", cow_break_moves_reader_to_copy, SAW_CHANGE },
	};

	if (online_cpus() < 2) {
		printf("tlb: one CPU, no other CPU to hold a translation\n");
		return;
	}
	st = (struct reader_state *)mmap_shared_anon(PAGE);
	UASSERT(!is_err((long)st));
	for (const auto &c : cases) {
		memset(st, 0, sizeof(*st));
		st->judge_from = ~0ul;
		int got = in_child(c.body);
		if (got != c.want)
			utest_fail(t, __FILE__, __LINE__, "%s: child ended %d, want %d", c.what, got,
				   c.want);
		if (st->stale)
			utest_fail(t, __FILE__, __LINE__, "%s: the other CPU used the old mapping",
				   c.what);
	}
	munmap((long)st, PAGE);
}

int main(int argc, char **argv, char **) { return utest_main(argc, argv); }
