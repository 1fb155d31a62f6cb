// Tests of the base-2 logarithms and power-of-two rounding, on 32- and 64-bit values.
#include <norvo/ktest.h>
#include <norvo/log2.h>

// Usable where a constant is required.
static_assert(ilog2(4096u) == 12);
static_assert(roundup_pow_of_two(33u) == 64u);

static void logarithms(struct ktest *t)
{
	// log rounds down and order rounds up: 5 lies between 4 and 8, so they are 2 and 3. They agree
	// on exact powers. For 0 the expected values are -1 and 0.
	static const struct {
		u64 v;
		int log, order;
	} cases[] = {
		{ 0, -1, 0 },
		{ 1, 0, 0 },
		{ 2, 1, 1 },
		{ 3, 1, 2 },
		{ 4, 2, 2 },
		{ 5, 2, 3 },
		{ 4095, 11, 12 },
		{ 4096, 12, 12 },
		{ 4097, 12, 13 },
		{ 0x80000000ULL, 31, 31 },
		{ 0xffffffffULL, 31, 32 },
		{ 0x100000000ULL, 32, 32 },
		{ 0x100000001ULL, 32, 33 },
		{ 0x8000000000000000ULL, 63, 63 },
		{ 0xffffffffffffffffULL, 63, 64 },
	};

	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		// Volatile keeps the compiler from folding the calls into constants, so the run-time path
		// is tested; the assertions above cover the constant one.
		volatile u64 v = cases[i].v;
		KTEST_EXPECT_EQ(t, ilog2((u64)v), cases[i].log);
		KTEST_EXPECT_EQ(t, order_base_2((u64)v), cases[i].order);
		// A larger value would lose its high word in the casts: 0x100000000 would become 0.
		if (v <= 0xffffffffULL) {
			KTEST_EXPECT_EQ(t, ilog2((u32)v), cases[i].log);
			KTEST_EXPECT_EQ(t, ilog2((unsigned long)v), cases[i].log);
			KTEST_EXPECT_EQ(t, order_base_2((u32)v), cases[i].order);
		}
	}
}

// 0 is no power of two, yet rounds up to 1 and down to 0. The last row is the largest power a u64
// can hold.
static void powers_of_two(struct ktest *t)
{
	static const struct {
		u64 v, up, down;
		bool pow2;
	} cases[] = {
		{ 0, 1, 0, false },
		{ 1, 1, 1, true },
		{ 2, 2, 2, true },
		{ 3, 4, 2, false },
		{ 5, 8, 4, false },
		{ 4096, 4096, 4096, true },
		{ 4097, 8192, 4096, false },
		{ 0x7fffffffULL, 0x80000000ULL, 0x40000000ULL, false },
		{ 0x80000000ULL, 0x80000000ULL, 0x80000000ULL, true },
		{ 0x80000001ULL, 0x100000000ULL, 0x80000000ULL, false },
		{ 0x100000001ULL, 0x200000000ULL, 0x100000000ULL, false },
		{ 0x8000000000000000ULL, 0x8000000000000000ULL, 0x8000000000000000ULL, true },
	};

	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		volatile u64 v = cases[i].v;
		KTEST_EXPECT_EQ(t, roundup_pow_of_two((u64)v), cases[i].up);
		KTEST_EXPECT_EQ(t, rounddown_pow_of_two((u64)v), cases[i].down);
		KTEST_EXPECT_EQ(t, is_power_of_2((u64)v), cases[i].pow2);
		// Tests the rounded-up value, not v: 0x80000001 fits in 32 bits, but its next power, 2^32,
		// does not.
		if (cases[i].up <= 0x80000000ULL) {
			KTEST_EXPECT_EQ(t, roundup_pow_of_two((u32)v), cases[i].up);
			KTEST_EXPECT_EQ(t, rounddown_pow_of_two((u32)v), cases[i].down);
			KTEST_EXPECT_EQ(t, is_power_of_2((u32)v), cases[i].pow2);
		}
	}
}

KTEST_SUITE(log2,
	    KTEST_CASE(logarithms),
	    KTEST_CASE(powers_of_two));
