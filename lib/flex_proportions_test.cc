// Floating proportions: the first fraction, shares of two kinds, halving at a new period (at once
// for the global count, lazily for a kind), long gaps, the bound of __fprop_inc_percpu_max, and
// new periods without events.
#include <norvo/ktest.h>
#include <norvo/flex_proportions.h>

// Folds the per-CPU deltas so that the plain reads the fractions use are exact.
static void fold(struct percpu_counter *c)
{
	percpu_counter_set(c, percpu_counter_sum(c));
}

static void fresh_fraction(struct ktest *t)
{
	struct fprop_global p;
	struct fprop_local_single a;
	struct fprop_local_percpu b;
	unsigned long num = 9, den = 9;

	KTEST_ASSERT(t, fprop_global_init(&p, GFP_KERNEL) == 0);
	KTEST_EXPECT_EQ(t, fprop_local_init_single(&a), 0);
	KTEST_ASSERT(t, fprop_local_init_percpu(&b, GFP_KERNEL) == 0);
	fprop_fraction_single(&p, &a, &num, &den);
	KTEST_EXPECT(t, num == 0 && den == 1);
	num = den = 9;
	fprop_fraction_percpu(&p, &b, &num, &den);
	KTEST_EXPECT(t, num == 0 && den == 1);
	// Nothing to age: a new period changes nothing.
	KTEST_EXPECT(t, !fprop_new_period(&p, 1));
	KTEST_EXPECT_EQ(t, p.period, 0U);
	fprop_local_destroy_percpu(&b);
	fprop_local_destroy_single(&a);
	fprop_global_destroy(&p);
}

// 100 events of A (single) and 300 of B (per-CPU): 100/401 and 300/401; after one period the
// global count is 200 and A reads 50 at its next use, B 150.
static void shares_and_halving(struct ktest *t)
{
	struct fprop_global p;
	struct fprop_local_single a;
	struct fprop_local_percpu b;
	unsigned long num, den;

	KTEST_ASSERT(t, fprop_global_init(&p, GFP_KERNEL) == 0);
	fprop_local_init_single(&a);
	KTEST_ASSERT(t, fprop_local_init_percpu(&b, GFP_KERNEL) == 0);
	for (int i = 0; i < 100; i++)
		fprop_inc_single(&p, &a);
	for (int i = 0; i < 300; i++)
		fprop_inc_percpu(&p, &b);
	fold(&p.events);
	fold(&b.events);

	fprop_fraction_single(&p, &a, &num, &den);
	KTEST_EXPECT(t, num == 100 && den == 401);
	fprop_fraction_percpu(&p, &b, &num, &den);
	KTEST_EXPECT(t, num == 300 && den == 401);

	KTEST_EXPECT(t, fprop_new_period(&p, 1));
	KTEST_EXPECT_EQ(t, p.period, 1U);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&p.events), 200);
	KTEST_EXPECT_EQ(t, a.events, 100UL); // lazily: untouched until used
	fprop_fraction_single(&p, &a, &num, &den);
	KTEST_EXPECT(t, num == 50 && den == 200);
	KTEST_EXPECT_EQ(t, a.period, 1U);
	fprop_fraction_percpu(&p, &b, &num, &den);
	KTEST_EXPECT(t, num == 150 && den == 200);

	// Three periods at once divide by 8; 32 or more clear a kind.
	KTEST_EXPECT(t, fprop_new_period(&p, 3));
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&p.events), 25);
	fprop_fraction_single(&p, &a, &num, &den);
	KTEST_EXPECT_EQ(t, num, 6UL);
	KTEST_EXPECT(t, fprop_new_period(&p, 64));
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&p.events), 0);
	fprop_inc_single(&p, &a);
	KTEST_EXPECT_EQ(t, a.events, 1UL);
	fold(&p.events);
	fprop_fraction_percpu(&p, &b, &num, &den);
	KTEST_EXPECT(t, num == 0 && den == 1);

	fprop_local_destroy_percpu(&b);
	fprop_global_destroy(&p);
}

// A kind above max_frac of the total is not counted; below it, it is; max_frac 1024 counts always.
static void inc_max_bound(struct ktest *t)
{
	struct fprop_global p;
	struct fprop_local_percpu a, b;
	unsigned long num, den;

	KTEST_ASSERT(t, fprop_global_init(&p, GFP_KERNEL) == 0);
	KTEST_ASSERT(t, fprop_local_init_percpu(&a, GFP_KERNEL) == 0);
	KTEST_ASSERT(t, fprop_local_init_percpu(&b, GFP_KERNEL) == 0);
	for (int i = 0; i < 60; i++)
		fprop_inc_percpu(&p, &a);
	for (int i = 0; i < 39; i++)
		fprop_inc_percpu(&p, &b);
	fold(&p.events); // 100 events
	fold(&a.events);
	fold(&b.events);

	__fprop_inc_percpu_max(&p, &a, 512); // 60 > 100 × 512 / 1024: not counted
	fold(&p.events);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&a.events), 60);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&p.events), 100);
	__fprop_inc_percpu_max(&p, &b, 512); // 39 <= 50: counted
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&b.events), 40);
	__fprop_inc_percpu_max(&p, &a, 1024);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&a.events), 61);
	fold(&p.events);
	fold(&a.events);
	fprop_fraction_percpu(&p, &a, &num, &den);
	KTEST_EXPECT(t, num == 61 && den == 102);

	fprop_local_destroy_percpu(&a);
	fprop_local_destroy_percpu(&b);
	fprop_global_destroy(&p);
}

KTEST_SUITE(flex_proportions, KTEST_CASE(fresh_fraction), KTEST_CASE(shares_and_halving),
	    KTEST_CASE(inc_max_bound));
