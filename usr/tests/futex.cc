// Futexes as a program sees them: the value check, wake counts, requeue, wake-op on a word, the
// argument checks, and which memory a shared futex may live in.
#include "utest.h"

#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define FUTEX_CMP_REQUEUE 4
#define FUTEX_WAKE_OP 5
#define FUTEX_WAIT_BITSET 9
#define FUTEX_PRIVATE 128
#define FUTEX_CLOCK_REALTIME 256

static volatile uint32_t word __attribute__((aligned(4)));
static volatile uint32_t word2 __attribute__((aligned(4)));

UTEST(wait_checks_the_value)
{
	word = 5;
	UEXPECT_EQ(futex(&word, FUTEX_WAIT | FUTEX_PRIVATE, 4), -11);
	UEXPECT_EQ(futex((volatile uint32_t *)((char *)&word + 1), FUTEX_WAIT | FUTEX_PRIVATE, 5), -22);
	UEXPECT_EQ(futex(&word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE, 5, nullptr, nullptr, 0), -22);
	struct ktimespec bad = { 0, -1 };
	UEXPECT_EQ(futex(&word, FUTEX_WAIT | FUTEX_PRIVATE, 5, &bad), -22);
	UEXPECT_EQ(futex(&word, FUTEX_WAKE | FUTEX_PRIVATE, 1), 0);
}

UTEST(requeue_and_wake_op)
{
	word = 1;
	word2 = 0;
	// Nobody waits: nothing is woken or moved, a stale compare value is refused.
	UEXPECT_EQ(futex(&word, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE, 1, (void *)10, &word2, 1), 0);
	UEXPECT_EQ(futex(&word, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE, 1, (void *)10, &word2, 2), -11);
	UEXPECT_EQ(futex(&word, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE, (uint32_t)-1, (void *)10, &word2, 1), -22);
	// Add 1 to the second word, compare its old value with 0.
	UEXPECT_EQ(futex(&word, FUTEX_WAKE_OP | FUTEX_PRIVATE, 1, (void *)1, &word2, (1u << 28) | (1u << 12)), 0);
	UEXPECT_EQ(word2, 1u);
	UEXPECT_EQ(futex(&word, FUTEX_WAKE_OP | FUTEX_PRIVATE, 1, (void *)(long)-1, &word2, 0), -22);
}

// A relative timeout is a span to wait, not a time since start-up (which has long passed 200 ms
// when this runs): the wait is ended by the wake, not by the timeout.
UTEST(timed_wait_waits_for_its_timeout)
{
	volatile uint32_t *shared = (volatile uint32_t *)mmap_shared_anon(4096);
	UASSERT((long)shared > 0 || (long)shared < -4095);
	shared[0] = 0; // the futex word
	shared[1] = 0; // the waiter is back
	pid_t pid = fork();
	if (pid == 0) {
		while (!shared[1]) {
			futex(&shared[0], FUTEX_WAKE, 1);
			sched_yield();
		}
		_exit(0);
	}
	UASSERT(pid > 0);
	struct ktimespec ts = { 0, 200 * 1000 * 1000 };
	long r = futex(&shared[0], FUTEX_WAIT, 0, &ts);
	shared[1] = 1;
	UEXPECT_EQ(r, 0);
	int status;
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
}

// A bitset wait's deadline is absolute, on the wall clock when asked (as condition variables
// timed against it do): it ends near that time, not hours or years from now, and a deadline
// already past ends it at once.
UTEST(bitset_wait_deadline_on_either_clock)
{
	static const struct {
		const char *what;
		int clock_flag, clock;
		long ahead_ms;
	} cases[] = {
		{ "wall clock, 100 ms ahead", FUTEX_CLOCK_REALTIME, 0, 100 },
		{ "wall clock, passed", FUTEX_CLOCK_REALTIME, 0, -1000 },
		{ "monotonic, 100 ms ahead", 0, 1, 100 },
		{ "monotonic, passed", 0, 1, -1000 },
	};
	for (const auto &c : cases) {
		struct ktimespec start, end, deadline;
		UASSERT(sys(__NR_clock_gettime, 1, &start) == 0);
		UASSERT(sys(__NR_clock_gettime, c.clock, &deadline) == 0);
		// ahead_ms is a whole number of seconds or under one.
		deadline.tv_sec += c.ahead_ms / 1000;
		deadline.tv_nsec += (c.ahead_ms % 1000) * 1000000;
		if (deadline.tv_nsec >= 1000000000)
			deadline.tv_sec++, deadline.tv_nsec -= 1000000000;
		word = 0;
		long r = futex(&word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE | c.clock_flag, 0, &deadline,
			       nullptr, ~0u);
		UASSERT(sys(__NR_clock_gettime, 1, &end) == 0);
		long took_ms = (end.tv_sec - start.tv_sec) * 1000 +
			       (end.tv_nsec - start.tv_nsec) / 1000000;
		if (r != -110 /* ETIMEDOUT */)
			utest_fail(t, __FILE__, __LINE__, "%s: %ld", c.what, r);
		if (took_ms < (c.ahead_ms > 0 ? c.ahead_ms - 5 : 0) || took_ms > c.ahead_ms + 3000)
			utest_fail(t, __FILE__, __LINE__, "%s: took %ld ms", c.what, took_ms);
	}
}

// ---- Shared waits name the page that holds the word ----
namespace {
constexpr int PROT_NONE = 0, PROT_READ = 1, PROT_RW = 3;
constexpr int MAP_SHARED = 1, MAP_PRIVATE = 2, MAP_ANON = 0x20;
constexpr long EFAULT = 14, EAGAIN = 11;
constexpr int NR_memfd_create = 356, NR_pwrite64 = 181;
}

// A read-only private anonymous page is this process's alone and nobody could ever write the
// word a waiter waits on: a shared wait (or wake) there is refused, where it used to sleep.
UTEST(shared_wait_on_read_only_private_memory)
{
	static const struct {
		const char *what;
		int flags, prot;
		bool touched;
		long wait, wake;
	} cases[] = {
		{ "private, read-only, never touched", MAP_PRIVATE, PROT_READ, false, -EFAULT, -EFAULT },
		{ "private, read-only after a write", MAP_PRIVATE, PROT_READ, true, -EFAULT, -EFAULT },
		{ "private, inaccessible", MAP_PRIVATE, PROT_NONE, true, -EFAULT, -EFAULT },
		{ "private, writable", MAP_PRIVATE, PROT_RW, true, -EAGAIN, 0 },
		{ "shared, read-only", MAP_SHARED, PROT_READ, true, -EAGAIN, 0 },
	};
	for (const auto &c : cases) {
		long a = sys(__NR_mmap2, 0, 4096, PROT_RW, c.flags | MAP_ANON, -1, 0);
		UASSERT(a > 0 || a < -4095);
		volatile uint32_t *w = (volatile uint32_t *)a;
		if (c.touched)
			*w = 1;
		UASSERT(sys(__NR_mprotect, a, 4096, c.prot) == 0);
		// Bounded, so that a wait that should have been refused cannot hang the suite.
		struct ktimespec ts = { 0, 20 * 1000 * 1000 };
		long r = futex(w, FUTEX_WAIT, 0, &ts);
		if (r != c.wait)
			utest_fail(t, __FILE__, __LINE__, "%s: wait %ld, want %ld", c.what, r, c.wait);
		r = futex(w, FUTEX_WAKE, 1);
		if (r != c.wake)
			utest_fail(t, __FILE__, __LINE__, "%s: wake %ld, want %ld", c.what, r, c.wake);
		sys(__NR_munmap, a, 4096);
	}
}

// A private file mapping that was never written maps the file's own page: two processes meet on
// it as on a shared mapping, even read-only.
UTEST(shared_wait_on_unwritten_private_file_page)
{
	static const char zeros[4096] = {};
	long fd = sys(NR_memfd_create, "futex", 0);
	UASSERT(fd >= 0);
	UASSERT(sys(NR_pwrite64, fd, zeros, sizeof(zeros), 0, 0) == (long)sizeof(zeros));
	long a = sys(__NR_mmap2, 0, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
	UASSERT(a > 0 || a < -4095);
	volatile uint32_t *w = (volatile uint32_t *)a;

	pid_t pid = fork();
	if (pid == 0) {
		struct ktimespec ts = { 2, 0 };
		child_exit_with(futex(w, FUTEX_WAIT, 0, &ts));
	}
	UASSERT(pid > 0);
	long woken = 0;
	for (int i = 0; i < 2000 && woken == 0; i++) {
		woken = futex(w, FUTEX_WAKE, 1);
		if (!woken)
			sleep_ms(1);
	}
	UEXPECT_EQ(woken, 1);
	UEXPECT_EQ(wait_status(pid), 0);
	sys(__NR_munmap, a, 4096);
	close((int)fd);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
