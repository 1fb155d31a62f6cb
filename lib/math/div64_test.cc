// Tests of the 64-bit divisions: tables of reference values (limits, divisors above 2^32,
// negative operands), and a sweep of generated operands judged against a plain shift-and-subtract
// reference that uses no division at all.
#include <norvo/ktest.h>
#include <norvo/math64.h>
#include <norvo/kernel.h>

// Bit-by-bit long division: slow, obviously right, and independent of the code under test.
static u64 ref_divmod(u64 n, u64 d, u64 *rem)
{
	// Brings down one bit of n per round, highest first. For a non-zero d, r is below d after each
	// round, so one subtraction is enough. For 7 / 2 the last three rounds leave r = 1, 1, 1 and
	// set bits 1 and 0 of q: quotient 3, remainder 1.
	u64 q = 0, r = 0;

	for (int i = 63; i >= 0; i--) {
		bool carry = r >> 63;
		r = (r << 1) | ((n >> i) & 1);
		if (carry || r >= d) {
			r -= d;
			q |= 1ULL << i;
		}
	}
	*rem = r;
	return q;
}

// Operands of every magnitude: a generated value cut to a generated number of bits.
static u64 next_operand(u64 *state)
{
	*state = *state * 6364136223846793005ULL + 1442695040888963407ULL;
	// Folds the high bits into the low ones, which repeat after short periods in a generator
	// modulo 2^64.
	u64 v = *state ^ (*state >> 29);
	// The top six bits choose the length, so small operands turn up as often as large ones. The
	// result can still be 0, which a caller must not divide by.
	unsigned bits = (unsigned)(*state >> 58) + 1;	// 1..64
	// A full 64 bits is a case of its own because shifting a 64-bit value by 64 is undefined.
	return bits >= 64 ? v : v & ((1ULL << bits) - 1);
}

// The quotient column is 64 bits wide because a high word not below the base gives a quotient of
// 2^32 or more. With 0xffffffff00000000 / 0xffffffff, __div64_32 settles it all in its first step:
// high becomes 1, res 2^32 and rem 0.
static const struct {
	u64 n;
	u32 base;
	u64 q;
	u32 r;
} by32[] = {
	{ 0x0ULL, 0x1, 0x0ULL, 0x0 },
	{ 0x1ULL, 0x1, 0x1ULL, 0x0 },
	{ 0xffffffffffffffffULL, 0x1, 0xffffffffffffffffULL, 0x0 },
	{ 0xffffffffffffffffULL, 0xffffffff, 0x100000001ULL, 0x0 },
	{ 0xffffffffffffffffULL, 0x2, 0x7fffffffffffffffULL, 0x1 },
	{ 0x8000000000000005ULL, 10, 922337203685477581ULL, 3 },
	{ 0x100000000ULL, 0x3, 0x55555555ULL, 0x1 },
	{ 0xffffffff00000000ULL, 0xffffffff, 0x100000000ULL, 0x0 },
	{ 0x5ffffffffULL, 0x7, 0xdb6db6dbULL, 0x2 },
	{ 12345678901234567890ULL, 1000000000, 12345678901ULL, 234567890 },
	{ 0xffffffffffffffffULL, 0xa, 0x1999999999999999ULL, 0x5 },
	{ 0x123456789abcdef0ULL, 0x80000000, 0x2468acf1ULL, 0x1abcdef0 },
	{ 999, 1000, 0, 999 },
	{ 0xfffffffe00000001ULL, 0xffffffff, 0xffffffffULL, 0x0 },
};

// The three 64-by-32 forms: the division-free one, do_div and div_u64_rem.
static void divide_by_32_bits(struct ktest *t)
{
	for (size_t i = 0; i < ARRAY_SIZE(by32); i++) {
		u64 n = by32[i].n;
		// The quotient replaces the dividend in n and the remainder is returned, so n has to be
		// loaded again before the next form.
		u32 r = __div64_32(&n, by32[i].base);
		KTEST_EXPECT_EQ(t, n, by32[i].q);
		KTEST_EXPECT_EQ(t, r, by32[i].r);

		n = by32[i].n;
		r = do_div(n, by32[i].base);
		KTEST_EXPECT_EQ(t, n, by32[i].q);
		KTEST_EXPECT_EQ(t, r, by32[i].r);

		KTEST_EXPECT_EQ(t, div_u64_rem(by32[i].n, by32[i].base, &r), by32[i].q);
		KTEST_EXPECT_EQ(t, r, by32[i].r);
		KTEST_EXPECT_EQ(t, div_u64(by32[i].n, by32[i].base), by32[i].q);
	}
}

// Divisors below 2^32 go straight to the 32-bit division, the others through the estimate. For
// 0xffffffffffffffff / 0x100000001 the shift is 2 and the estimate 0xffffffff. Lowered by one, it
// leaves a remainder equal to the divisor, so the correction restores it. For 0xffffffff00000000 /
// 0x1ffffffff the estimate 0x80000000 is one too large, and lowering it is already the answer.
static void divide_by_64_bits(struct ktest *t)
{
	static const struct {
		u64 n, d, q, r;
	} cases[] = {
		{ 0xffffffffffffffffULL, 0x100000001ULL, 0xffffffffULL, 0x0ULL },
		{ 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0x1ULL, 0x0ULL },
		{ 0x5ULL, 0x100000000ULL, 0x0ULL, 0x5ULL },
		{ 0xffffffffffffffffULL, 0x8000000000000000ULL, 0x1ULL, 0x7fffffffffffffffULL },
		{ 0xfffffffffffffffeULL, 0x8000000000000001ULL, 0x1ULL, 0x7ffffffffffffffdULL },
		{ 0xfffffffffffffffeULL, 0x100000001ULL, 0xfffffffeULL, 0x100000000ULL },
		{ 0x8000000000000000ULL, 0x80000001ULL, 0xfffffffeULL, 0x2ULL },
		{ 12345678901234567890ULL, 9876543210ULL, 0x4a817c74ULL, 0x1b05150caULL },
		{ 0xfedcba9876543210ULL, 0x123456789ULL, 0xe0000000ULL, 0x96543210ULL },
		{ 0xffffffff00000000ULL, 0x1ffffffffULL, 0x7fffffffULL, 0x17fffffffULL },
		{ 0x8000000000000000ULL, 0x3ULL, 0x2aaaaaaaaaaaaaaaULL, 0x2ULL },
		{ 10000000000000000000ULL, 10000000000ULL, 1000000000ULL, 0 },
		{ 0xffffffffffffffffULL, 0xffffffffULL, 0x100000001ULL, 0x0ULL },
	};

	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		// No row expects this remainder, so one that is never stored fails the check.
		u64 r = ~0ULL;
		KTEST_EXPECT_EQ(t, div64_u64_rem(cases[i].n, cases[i].d, &r), cases[i].q);
		KTEST_EXPECT_EQ(t, r, cases[i].r);
		KTEST_EXPECT_EQ(t, div64_u64(cases[i].n, cases[i].d), cases[i].q);
	}
}

// Generated operands of all sizes against the reference; the 64-bit divisors exercise the
// estimate-and-correct path on both sides of its correction.
static void sweep_against_reference(struct ktest *t)
{
	// A fixed seed gives the same operands on each run, so a failure can be repeated.
	u64 state = 0x5eed;
	int failures = 0;

	// Stops early so that a broken division does not flood the log. One round can add two
	// failures, so at most six are reported.
	for (int i = 0; i < 3000 && failures < 5; i++) {
		u64 n = next_operand(&state), d = next_operand(&state);
		u64 rq, rr, q, r;

		// A short generated length often gives 0, and neither the reference nor the division has
		// an answer for that.
		if (!d)
			continue;
		rq = ref_divmod(n, d, &rr);
		q = div64_u64_rem(n, d, &r);
		// These comparisons do not go through the KTEST_EXPECT macros, so the check is counted by
		// hand.
		t->checks++;
		if (q != rq || r != rr) {
			ktest_fail(t, __FILE__, __LINE__, "div64_u64_rem(%llx, %llx) = %llx rem %llx, want %llx rem %llx",
				   n, d, q, r, rq, rr);
			failures++;
		}
		// The low word can be 0 though d is not, as with 0x100000000; 1 then stands in for it.
		u32 d32 = (u32)d ? (u32)d : 1;
		rq = ref_divmod(n, d32, &rr);
		// Both forms overwrite their dividend, so each gets its own copy and n stays intact for
		// the failure message.
		u64 m = n;
		u32 r32 = __div64_32(&m, d32);
		u64 k = n;
		u32 k32 = do_div(k, d32);
		t->checks++;
		if (m != rq || r32 != rr || k != rq || k32 != rr) {
			ktest_fail(t, __FILE__, __LINE__, "%llx / %x: __div64_32 %llx rem %x, do_div %llx rem %x, want %llx rem %llx",
				   n, d32, m, r32, k, k32, rq, rr);
			failures++;
		}
	}
}

// The code under test divides magnitudes and then sets the signs: -7 / 2 becomes 7 / 2 = 3 rest 1,
// then -3 rest -1. The quotient is negative when the signs differ, while the remainder follows the
// dividend alone. The rows with S64_MIN and S32_MIN need magnitudes that the signed types cannot
// hold.
static void signed_divisions(struct ktest *t)
{
	static const struct {
		s64 n;
		s32 d;
		s64 q;
		s32 r;
	} by32s[] = {
		{ -7, 2, -3, -1 },
		{ 7, -2, -3, 1 },
		{ -7, -2, 3, -1 },
		{ 7, 2, 3, 1 },
		{ -1, 3, 0, -1 },
		{ S64_MIN, S32_MIN, 4294967296LL, 0 },
		{ S64_MAX, -3, -3074457345618258602LL, 1 },
		{ S64_MIN, 7, -1317624576693539401LL, -1 },
		{ 123456789012345LL, -1000, -123456789012LL, 345 },
	};
	// No remainder column, as div64_s64 gives back only the quotient. The row dividing by -1
	// starts from S64_MIN + 1 because the negated S64_MIN does not fit in an s64.
	static const struct {
		s64 n, d, q;
	} by64s[] = {
		{ -7, 2, -3 },
		{ 7, -2, -3 },
		{ -7, -2, 3 },
		{ S64_MAX, 4294967297LL, 2147483647LL },
		{ S64_MIN, 4294967297LL, -2147483647LL },
		{ S64_MIN, -4294967296LL, 2147483648LL },
		{ S64_MIN, 1, S64_MIN },
		{ S64_MIN + 1, -1, S64_MAX },
		{ S64_MAX, S64_MIN, 0 },
		{ -5, 1099511627776LL, 0 },
		{ -3298534883329LL, -1099511627776LL, 3 },
	};

	for (size_t i = 0; i < ARRAY_SIZE(by32s); i++) {
		s32 r = 12345;
		KTEST_EXPECT_EQ(t, div_s64_rem(by32s[i].n, by32s[i].d, &r), by32s[i].q);
		KTEST_EXPECT_EQ(t, r, by32s[i].r);
		KTEST_EXPECT_EQ(t, div_s64(by32s[i].n, by32s[i].d), by32s[i].q);
	}
	for (size_t i = 0; i < ARRAY_SIZE(by64s); i++)
		KTEST_EXPECT_EQ(t, div64_s64(by64s[i].n, by64s[i].d), by64s[i].q);
}

// The loop subtracts once per unit of the quotient, so the quotients stay small, 1000 at most.
// 0x100000005 less 0x80000000 twice leaves 5, which takes a dividend wider than 32 bits through
// the loop.
static void iterative_division(struct ktest *t)
{
	static const struct {
		u64 n;
		u32 d;
		u32 q;
		u64 r;
	} cases[] = {
		{ 2999999999ULL, 1000000000, 2, 999999999 },
		{ 0, 5, 0, 0 },
		{ 4, 5, 0, 4 },
		{ 5, 5, 1, 0 },
		{ 0x100000005ULL, 0x80000000, 2, 5 },
		{ 1000, 1, 1000, 0 },
	};

	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		u64 r = ~0ULL;
		KTEST_EXPECT_EQ(t, iter_div_u64_rem(cases[i].n, cases[i].d, &r), cases[i].q);
		KTEST_EXPECT_EQ(t, r, cases[i].r);
	}
}

// Subtracting a zero divisor never ends: a warning and "nothing divided" instead of a hang.
static void iterative_division_by_zero(struct ktest *t)
{
	// Starts at a value other than the expected one, so the check below proves that the remainder
	// is written. The dividend is above 2^32, so a remainder cut to 32 bits would show as well.
	u64 r = 0;
	u32 q;

	KTEST_FAULT_BEGIN(t);
	q = iter_div_u64_rem(123456789012ULL, 0, &r);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, q, 0);
	KTEST_EXPECT_EQ(t, r, 123456789012ULL);
}

KTEST_SUITE(math64,
	    KTEST_CASE(divide_by_32_bits),
	    KTEST_CASE(divide_by_64_bits),
	    KTEST_CASE(sweep_against_reference),
	    KTEST_CASE(signed_divisions),
	    KTEST_CASE(iterative_division),
	    KTEST_CASE(iterative_division_by_zero));
