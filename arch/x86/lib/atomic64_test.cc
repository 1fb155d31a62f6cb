// 64-bit atomics: each operation's result and stored value across the 32-bit halves, and counts
// that every CPU changes at once come out exact.
#include <norvo/ktest.h>
#include <norvo/kernel.h>
#include <norvo/smp.h>
#include <norvo/cpumask.h>
#include <asm/atomic64_32.h>

// Runs each operation on a known start value and compares both what it returns and what it leaves
// in the counter, so a right result with a wrong store still fails. The table-driven cases work on
// a local variable and write its counter field directly, which keeps a fault in one operation out
// of the next check. One case calls the cmpxchg8b add routine by hand to watch the registers, and
// the last lets all CPUs work on shared_count and compares the total.
static void read_set_xchg(struct ktest *t)
{
	atomic64_t v = ATOMIC64_INIT(0x123456789abcdef0LL);

	KTEST_EXPECT_EQ(t, atomic64_read(&v), 0x123456789abcdef0LL);
	atomic64_set(&v, -2);
	KTEST_EXPECT_EQ(t, v.counter, -2LL);
	KTEST_EXPECT_EQ(t, atomic64_xchg(&v, 0x100000001LL), -2LL);
	KTEST_EXPECT_EQ(t, atomic64_read(&v), 0x100000001LL);
}

static void arithmetic_carries_between_halves(struct ktest *t)
{
	// The first row carries, 0xffffffff + 1 = 0x100000000, and the second borrows on the way back.
	// The last adds past the signed maximum and wraps negative, hence the cast.
	static const struct {
		s64 start, operand, add, sub;
	} cases[] = {
		{ 0xffffffffLL, 1, 0x100000000LL, 0xfffffffeLL },
		{ 0x100000000LL, 1, 0x100000001LL, 0xffffffffLL },
		{ 0, 1, 1, -1 },
		{ -1, 1, 0, -2 },
		{ 0x7fffffff00000000LL, 0x1ffffffffLL, (s64)0x80000000ffffffffULL, 0x7ffffffd00000001LL },
	};
	atomic64_t v;

	for (const auto &c : cases) {
		v.counter = c.start;
		KTEST_EXPECT_EQ(t, atomic64_add_return(c.operand, &v), c.add);
		KTEST_EXPECT_EQ(t, v.counter, c.add);
		v.counter = c.start;
		KTEST_EXPECT_EQ(t, atomic64_sub_return(c.operand, &v), c.sub);
		KTEST_EXPECT_EQ(t, v.counter, c.sub);
		// Increment and decrement step by 1, so a row's expected values fit them only when its
		// operand is 1.
		if (c.operand != 1)
			continue;
		v.counter = c.start;
		KTEST_EXPECT_EQ(t, atomic64_inc_return(&v), c.add);
		KTEST_EXPECT_EQ(t, v.counter, c.add);
		v.counter = c.start;
		KTEST_EXPECT_EQ(t, atomic64_dec_return(&v), c.sub);
		KTEST_EXPECT_EQ(t, v.counter, c.sub);
	}
}

static void conditional_operations(struct ktest *t)
{
	// The result is start - 1 even when nothing is stored: 0 gives -1 and stays 0, while 1 gives 0
	// and becomes 0.
	static const struct {
		s64 start, result, after;
	} dec_cases[] = {
		{ 0, -1, 0 },
		{ 1, 0, 0 },
		{ 0x100000000LL, 0xffffffffLL, 0xffffffffLL },
		{ -5, -6, -5 },
		{ 0x200000000LL, 0x1ffffffffLL, 0x1ffffffffLL },
	};
	static const struct {
		s64 start, a, u;
		int added;
		s64 after;
	} add_cases[] = {
		// All 64 bits are compared: the low half alone equalling u is no match.
		{ 0x100000000LL, 5, 0, 1, 0x100000005LL },
		{ 0, 5, 0, 0, 0 },
		{ 0x100000000LL, 5, 0x100000000LL, 0, 0x100000000LL },
		{ 7, -8, 0x100000007LL, 1, -1 },
		{ -1, 1, -1, 0, -1 },
	};
	// Only a start of 0 in all 64 bits is refused; 0x100000000 has a zero low half and still
	// counts up, and -1 may step to 0.
	static const struct {
		s64 start;
		int done;
		s64 after;
	} inc_cases[] = {
		{ 0, 0, 0 },
		{ 0xffffffffLL, 1, 0x100000000LL },
		{ 0x100000000LL, 1, 0x100000001LL },
		{ -1, 1, 0 },
	};
	atomic64_t v;

	for (const auto &c : dec_cases) {
		v.counter = c.start;
		KTEST_EXPECT_EQ(t, atomic64_dec_if_positive(&v), c.result);
		KTEST_EXPECT_EQ(t, v.counter, c.after);
	}
	for (const auto &c : add_cases) {
		v.counter = c.start;
		KTEST_EXPECT_EQ(t, atomic64_add_unless(&v, c.a, c.u), c.added);
		KTEST_EXPECT_EQ(t, v.counter, c.after);
	}
	for (const auto &c : inc_cases) {
		v.counter = c.start;
		KTEST_EXPECT_EQ(t, atomic64_inc_not_zero(&v), c.done);
		KTEST_EXPECT_EQ(t, v.counter, c.after);
	}
}

// Values the routines must keep: a call site holds no frame for them.
static void registers_survive(struct ktest *t)
{
	atomic64_t v = ATOMIC64_INIT(10);
	u32 b = 0xb0b0b0b0, s = 0x51515151, d = 0xd1d1d1d1;
	s64 r;

	atomic64_t *pv = &v;

	// The pointer is loaded before the push and the new ebp, since the operand may be addressed
	// through esp or ebp. The addend 3 goes in edx:eax, where the sum comes back. ebp cannot be
	// checked from outside, so a changed value clears ebx and the check of b below fails.
	asm volatile("movl %[v], %%ecx\n\t"
		     "push %%ebp\n\t"
		     "movl $0xe0e0e0e0, %%ebp\n\t"
		     "movl $3, %%eax\n\t"
		     "xorl %%edx, %%edx\n\t"
		     "call atomic64_add_return_cx8\n\t"
		     "cmpl $0xe0e0e0e0, %%ebp\n\t"
		     "je 1f\n\t"
		     "movl $0, %%ebx\n"
		     "1:\tpop %%ebp"
		     : "=&A"(r), "+b"(b), "+S"(s), "+D"(d)
		     : [v] "m"(pv)
		     : "ecx", "memory");
	KTEST_EXPECT_EQ(t, r, 13LL);
	KTEST_EXPECT_EQ(t, b, 0xb0b0b0b0u);
	KTEST_EXPECT_EQ(t, s, 0x51515151u);
	KTEST_EXPECT_EQ(t, d, 0xd1d1d1d1u);
}

static atomic64_t shared_count;
static constexpr int ROUNDS = 4000;

// A round nets 0x100000003 + 1 - 1 + 2 - 1 = 0x100000004. The count starts positive and no CPU's
// running total dips below zero, so add_unless never meets its 0 and always adds.
static void hammer(void *)
{
	for (int i = 0; i < ROUNDS; i++) {
		atomic64_add_return(0x100000003LL, &shared_count);
		atomic64_inc_return(&shared_count);
		atomic64_sub(1, &shared_count);
		atomic64_add_unless(&shared_count, 2, 0);
		atomic64_dec_return(&shared_count);
	}
}

// Every CPU adds at once, the low half carrying into the high one as it goes.
static void concurrent_counts_are_exact(struct ktest *t)
{
	s64 start = 0xffff0000LL;

	atomic64_set(&shared_count, start);
	// The last argument makes the call wait for every CPU, so the read below sees the finished
	// count.
	on_each_cpu(hammer, NULL, 1);
	KTEST_EXPECT_EQ(t, atomic64_read(&shared_count),
			start + (s64)num_online_cpus() * ROUNDS * (0x100000003LL + 1));
}

KTEST_SUITE(atomic64, KTEST_CASE(read_set_xchg), KTEST_CASE(arithmetic_carries_between_halves),
	    KTEST_CASE(conditional_operations), KTEST_CASE(registers_survive),
	    KTEST_CASE(concurrent_counts_are_exact));
