// Tests of the exponentially weighted moving average.
#include <norvo/ktest.h>
#include <norvo/average.h>

static void weighted_updates(struct ktest *t)
{
	// Each sample moves the average by 1/8 of the difference, kept with 10 fractional bits.
	static const struct {
		unsigned long sample, average;
	} steps[] = {
		{ 100, 100 },		// the first sample is taken as it is
		{ 200, 112 },		// 100 + 100/8 = 112.5
		{ 200, 123 },		// 112.5 + 87.5/8 = 123.4
		{ 0, 108 },
	};
	struct ewma avg;

	ewma_init(&avg, 1024, 8);
	KTEST_EXPECT_EQ(t, avg.factor, 10);
	KTEST_EXPECT_EQ(t, avg.weight, 3);
	KTEST_EXPECT_EQ(t, ewma_read(&avg), 0);
	for (size_t i = 0; i < ARRAY_SIZE(steps); i++) {
		KTEST_EXPECT(t, ewma_add(&avg, steps[i].sample) == &avg);
		KTEST_EXPECT_EQ(t, ewma_read(&avg), steps[i].average);
	}
	// Initialising again starts over.
	ewma_init(&avg, 1024, 8);
	ewma_add(&avg, 40);
	KTEST_EXPECT_EQ(t, ewma_read(&avg), 40);
}

static void bad_parameters_warn(struct ktest *t)
{
	struct ewma avg = { 77, 0, 0 };

	KTEST_FAULT_BEGIN(t);
	ewma_init(&avg, 1000, 8);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, avg.internal, 0);
	KTEST_EXPECT_EQ(t, avg.weight, 3);
}

KTEST_SUITE(ewma,
	    KTEST_CASE(weighted_updates),
	    KTEST_CASE(bad_parameters_warn));
