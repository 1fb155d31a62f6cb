// Tests of the integer square root: reference values at the squares and their neighbours, and a
// sweep that checks r * r <= x < (r + 1) * (r + 1) in 64 bits.
#include <norvo/ktest.h>
#include <norvo/int_sqrt.h>

static void reference_values(struct ktest *t)
{
	static const struct {
		unsigned long x, r;
	} cases[] = {
		{ 0, 0 }, { 1, 1 }, { 2, 1 }, { 3, 1 }, { 4, 2 }, { 15, 3 }, { 16, 4 }, { 17, 4 },
		{ 24, 4 }, { 25, 5 }, { 26, 5 }, { 1000000000, 31622 }, { 1UL << 30, 32768 },
		{ (1UL << 30) - 1, 32767 }, { 1UL << 31, 46340 }, { 4294836224UL, 65534 },
		{ 4294836225UL, 65535 }, { 4294967295UL, 65535 },
	};

	for (size_t i = 0; i < ARRAY_SIZE(cases); i++)
		KTEST_EXPECT_EQ(t, int_sqrt(cases[i].x), cases[i].r);
}

static void floor_property(struct ktest *t)
{
	u32 state = 1;
	int failures = 0;

	for (int i = 0; i < 4000 && failures < 5; i++) {
		state = state * 1664525u + 1013904223u;
		unsigned long x = state >> (i % 32);
		unsigned long long r = int_sqrt(x);
		t->checks++;
		if (r * r > x || (r + 1) * (r + 1) <= x) {
			ktest_fail(t, __FILE__, __LINE__, "int_sqrt(%lu) = %llu", x, r);
			failures++;
		}
	}
}

KTEST_SUITE(int_sqrt,
	    KTEST_CASE(reference_values),
	    KTEST_CASE(floor_property));
