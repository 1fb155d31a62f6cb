// Tests of the best rational approximation: the last convergent within both limits.
#include <norvo/ktest.h>
#include <norvo/rational.h>

static void approximations(struct ktest *t)
{
	static const struct {
		unsigned long n, d, max_n, max_d, best_n, best_d;
	} cases[] = {
		{ 314159, 100000, 1000, 1000, 355, 113 },
		{ 31415926, 10000000, 100, 100, 22, 7 },
		{ 1, 3, 10, 10, 1, 3 },
		{ 6, 4, 10, 10, 3, 2 },			// exact, in lowest terms
		{ 0, 5, 10, 10, 0, 1 },
		{ 1000000, 1, 2000000, 100, 1000000, 1 },
		{ 3, 7, 2, 100, 1, 2 },			// limited by the numerator
		{ 3, 7, 100, 2, 1, 2 },			// limited by the denominator
		{ 4294967295UL, 4294967294UL, 4294967295UL, 4294967295UL, 4294967295UL, 4294967294UL },
		{ 4294967295UL, 4294967294UL, 1000, 1000, 1, 1 },
		{ 1, 1000000, 100, 100, 0, 1 },
		{ 2, 3, 0, 10, 0, 1 },
		{ 5, 0, 10, 10, 1, 0 },			// no denominator: the first convergent, 1/0
	};

	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		unsigned long bn = 12345, bd = 12345;
		rational_best_approximation(cases[i].n, cases[i].d, cases[i].max_n, cases[i].max_d, &bn, &bd);
		KTEST_EXPECT_EQ(t, bn, cases[i].best_n);
		KTEST_EXPECT_EQ(t, bd, cases[i].best_d);
	}
}

KTEST_SUITE(rational, KTEST_CASE(approximations));
