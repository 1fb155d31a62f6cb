// Tests of the greatest common divisor and least common multiple.
#include <norvo/ktest.h>
#include <norvo/gcd.h>
#include <norvo/lcm.h>

static void gcd_values(struct ktest *t)
{
	static const struct {
		unsigned long a, b, g;
	} cases[] = {
		{ 12, 18, 6 },
		{ 18, 12, 6 },
		{ 0, 5, 5 },
		{ 5, 0, 5 },
		{ 0, 0, 0 },
		{ 7, 7, 7 },
		{ 1, ULONG_MAX, 1 },
		{ ULONG_MAX, ULONG_MAX - 1, 1 },
		{ ULONG_MAX, 65535, 65535 },
		{ 1UL << 31, 3UL << 20, 1UL << 20 },
		{ 1836311903, 1134903170, 1 },		// consecutive Fibonacci numbers: the longest run
		{ 3UL * 7 * 1024, 7UL * 11 * 16, 7 * 16 },
	};

	for (size_t i = 0; i < ARRAY_SIZE(cases); i++)
		KTEST_EXPECT_EQ(t, gcd(cases[i].a, cases[i].b), cases[i].g);
}

static void lcm_values(struct ktest *t)
{
	static const struct {
		unsigned long a, b, l, lnz;
	} cases[] = {
		{ 4, 6, 12, 12 },
		{ 6, 4, 12, 12 },
		{ 21, 6, 42, 42 },
		{ 65536, 65536, 65536, 65536 },
		{ 65536, 98304, 196608, 196608 },
		{ 0, 7, 0, 7 },
		{ 7, 0, 0, 7 },
		{ 0, 0, 0, 0 },
		{ 1, 1, 1, 1 },
		// The quotient is taken before the product, so a multiple that fits is found even when
		// a * b would not.
		{ 0x80000000UL, 0x40000000UL, 0x80000000UL, 0x80000000UL },
		{ 65537, 65535, 4294967295UL, 4294967295UL },
	};

	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		KTEST_EXPECT_EQ(t, lcm(cases[i].a, cases[i].b), cases[i].l);
		KTEST_EXPECT_EQ(t, lcm_not_zero(cases[i].a, cases[i].b), cases[i].lnz);
	}
}

KTEST_SUITE(gcd,
	    KTEST_CASE(gcd_values),
	    KTEST_CASE(lcm_values));
