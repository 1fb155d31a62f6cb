// Tests of the compiler's support routines through ordinary C++ operators on values the compiler
// cannot see through, so that it must call them: 64-bit / and % (alone and together, which gives
// the combined divide-and-remainder calls) and the 64-bit bit counts.
#include <norvo/ktest.h>
#include <norvo/kernel.h>

// Out of line so that each operator, and the pair, stays one library call.
static noinline void udivide(u64 n, u64 d, u64 *q, u64 *r)
{
	*q = n / d;
	*r = n % d;
}

static noinline void sdivide(s64 n, s64 d, s64 *q, s64 *r)
{
	*q = n / d;
	*r = n % d;
}

static void unsigned_operators(struct ktest *t)
{
	static const struct {
		u64 n, d, q, r;
	} cases[] = {
		{ 0, 7, 0, 0 },
		{ 0xffffffffffffffffULL, 1, 0xffffffffffffffffULL, 0 },
		{ 0xffffffffffffffffULL, 10, 0x1999999999999999ULL, 5 },
		{ 0x8000000000000005ULL, 10, 922337203685477581ULL, 3 },
		{ 0xffffffffffffffffULL, 0x100000001ULL, 0xffffffffULL, 0 },
		{ 0xfedcba9876543210ULL, 0x123456789ULL, 0xe0000000ULL, 0x96543210ULL },
		{ 12345678901234567890ULL, 9876543210ULL, 0x4a817c74ULL, 0x1b05150caULL },
		{ 5, 0x100000000ULL, 0, 5 },
		{ 0xffffffffffffffffULL, 0xffffffffffffffffULL, 1, 0 },
	};

	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		volatile u64 n = cases[i].n, d = cases[i].d;
		u64 q, r;

		KTEST_EXPECT_EQ(t, n / d, cases[i].q);
		KTEST_EXPECT_EQ(t, n % d, cases[i].r);
		udivide(n, d, &q, &r);
		KTEST_EXPECT_EQ(t, q, cases[i].q);
		KTEST_EXPECT_EQ(t, r, cases[i].r);
	}
}

// Truncation toward zero; the remainder has the dividend's sign.
static void signed_operators(struct ktest *t)
{
	static const struct {
		s64 n, d, q, r;
	} cases[] = {
		{ -7, 2, -3, -1 },
		{ 7, -2, -3, 1 },
		{ -7, -2, 3, -1 },
		{ 7, 2, 3, 1 },
		{ S64_MIN, 1, S64_MIN, 0 },
		{ S64_MIN, 4294967297LL, -2147483647LL, -2147483649LL },
		{ S64_MAX, -4294967296LL, -2147483647LL, 4294967295LL },
		{ S64_MIN, S64_MAX, -1, -1 },
		{ -1, S64_MIN, 0, -1 },
		{ -123456789012345LL, 1000, -123456789012LL, -345 },
	};

	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		volatile s64 n = cases[i].n, d = cases[i].d;
		s64 q, r;

		KTEST_EXPECT_EQ(t, n / d, cases[i].q);
		KTEST_EXPECT_EQ(t, n % d, cases[i].r);
		sdivide(n, d, &q, &r);
		KTEST_EXPECT_EQ(t, q, cases[i].q);
		KTEST_EXPECT_EQ(t, r, cases[i].r);
	}
}

static void bit_counts(struct ktest *t)
{
	static const struct {
		u64 v;
		int pop, ctz, ffs;	// ctz is meaningless for 0
	} cases[] = {
		{ 0, 0, -1, 0 },
		{ 1, 1, 0, 1 },
		{ 0x80000000ULL, 1, 31, 32 },
		{ 0x100000000ULL, 1, 32, 33 },
		{ 0x8000000000000000ULL, 1, 63, 64 },
		{ 0xffffffffffffffffULL, 64, 0, 1 },
		{ 0xf0f0000000000000ULL, 8, 52, 53 },
		{ 0x00000000fffffff0ULL, 28, 4, 5 },
		{ 0x123456789abcdef0ULL, 32, 4, 5 },
	};

	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		volatile u64 v = cases[i].v;
		volatile u32 low = (u32)cases[i].v;
		u64 x = v;

		KTEST_EXPECT_EQ(t, __builtin_popcountll(x), cases[i].pop);
		KTEST_EXPECT_EQ(t, __builtin_popcount(low) + __builtin_popcount((u32)(x >> 32)), cases[i].pop);
		KTEST_EXPECT_EQ(t, __builtin_ffsll(x), cases[i].ffs);
		if (x)
			KTEST_EXPECT_EQ(t, __builtin_ctzll(x), cases[i].ctz);
	}
}

KTEST_SUITE(libgcc,
	    KTEST_CASE(unsigned_operators),
	    KTEST_CASE(signed_operators),
	    KTEST_CASE(bit_counts));
