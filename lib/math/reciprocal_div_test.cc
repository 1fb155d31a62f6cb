// Tests of division through precomputed reciprocals: exact against the divide instruction for
// divisors and dividends at the edges of every shift case.
#include <norvo/ktest.h>
#include <norvo/reciprocal_div.h>

static void exact_quotients(struct ktest *t)
{
	static const u32 divisors[] = {
		1, 2, 3, 5, 7, 10, 12, 100, 641, 1000, 4096, 4097, 65535, 65537, 0x7fffffff,
		0x80000000, 0x80000001, 0xfffffffe, 0xffffffff,
	};
	int failures = 0;

	for (size_t i = 0; i < ARRAY_SIZE(divisors) && failures < 5; i++) {
		u32 d = divisors[i];
		struct reciprocal_value R = reciprocal_value(d);
		u32 state = d;
		u32 dividends[16] = { 0, 1, d - 1, d, d + 1, 2 * d - 1, 2 * d, 0x7fffffff, 0x80000000,
				      0xfffffffe, 0xffffffff };

		for (size_t j = 11; j < ARRAY_SIZE(dividends); j++) {
			state = state * 1664525u + 1013904223u;
			dividends[j] = state;
		}
		for (size_t j = 0; j < ARRAY_SIZE(dividends); j++) {
			volatile u32 a = dividends[j];
			u32 want = a / d, got = reciprocal_divide(a, R);
			t->checks++;
			if (got != want) {
				ktest_fail(t, __FILE__, __LINE__, "%u / %u = %u, want %u", (u32)a, d, got, want);
				failures++;
			}
		}
	}
	KTEST_EXPECT_EQ(t, reciprocal_divide(4294967295u, reciprocal_value(7)), 613566756);
}

// There is no reciprocal of 0: a warning, and a record that leaves the dividend as it is rather
// than a trap.
static void reciprocal_of_zero(struct ktest *t)
{
	struct reciprocal_value R;

	KTEST_FAULT_BEGIN(t);
	R = reciprocal_value(0);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, R.m, 0);
	KTEST_EXPECT_EQ(t, reciprocal_divide(123456, R), 123456);
	KTEST_EXPECT_EQ(t, reciprocal_divide(0xffffffff, R), 0xffffffff);
}

KTEST_SUITE(reciprocal_div,
	    KTEST_CASE(exact_quotients),
	    KTEST_CASE(reciprocal_of_zero));
