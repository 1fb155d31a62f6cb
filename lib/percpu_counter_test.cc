// Per-CPU counters: the batch rule of the add, exact sums against a model, set, the compare that
// avoids the lock when the plain read decides, positive reads, the CPU-death fold, and
// initialisation that gives back what it took.
#include <norvo/ktest.h>
#include <norvo/percpu_counter.h>
#include <norvo/cpumask.h>
#include <norvo/ktest_mem.h>

static s32 local_delta(struct percpu_counter *fbc)
{
	return *this_cpu_ptr(fbc->counters);
}

struct add_step {
	s64 amount;
	s32 batch;
	s64 count;  // shared count afterwards
	s32 delta;  // this CPU's delta afterwards
};

static void add_folds_at_batch(struct ktest *t)
{
	static const struct add_step steps[] = {
		{ 31, 32, 0, 31 },    // below the batch: only the delta moves
		{ 1, 32, 32, 0 },     // reaching it folds the whole delta
		{ -31, 32, 32, -31 },
		{ -1, 32, 0, 0 },     // -batch folds too
		{ 5, 4, 5, 0 },       // a smaller batch given by the caller
		{ 3, 4, 5, 3 },
		{ 1LL << 40, 32, 5 + (1LL << 40) + 3, 0 }, // far beyond 32 bits: folded exactly
		{ -(1LL << 40), 32, 8, 0 },
		{ 0x7ffffff0, 0x7fffffff, 8, 0x7ffffff0 },
		{ 0x20, 0x7fffffff, 8 + 0x80000010LL, 0 }, // a new delta beyond 32 bits folds exactly
		{ -0x7ffffff0, 0x7fffffff, 8 + 0x80000010LL, -0x7ffffff0 },
		{ -0x20, 0x7fffffff, 8, 0 },
	};
	struct percpu_counter fbc;

	KTEST_ASSERT(t, percpu_counter_init(&fbc, 0, GFP_KERNEL) == 0);
	for (unsigned int i = 0; i < ARRAY_SIZE(steps); i++) {
		__percpu_counter_add(&fbc, steps[i].amount, steps[i].batch);
		if (percpu_counter_read(&fbc) != steps[i].count || local_delta(&fbc) != steps[i].delta)
			ktest_fail(t, __FILE__, __LINE__, "step %u: count %lld delta %d", i,
				   percpu_counter_read(&fbc), local_delta(&fbc));
	}
	percpu_counter_destroy(&fbc);
}

// A pseudo-random walk of adds with assorted batches: the sum equals the model after every step
// and the plain read stays within batch × online CPUs of it.
static void sum_is_exact(struct ktest *t)
{
	struct percpu_counter fbc;
	u32 seed = 0x1234567;
	s64 model = -7;
	int wrong_sum = 0, wrong_read = 0;

	KTEST_ASSERT(t, percpu_counter_init(&fbc, -7, GFP_KERNEL) == 0);
	for (int i = 0; i < 5000; i++) {
		seed = seed * 1103515245 + 12345;
		s64 amount = (s64)(s32)(seed >> 4) % 100;
		s32 batch = 1 + (seed >> 24) % 64;

		__percpu_counter_add(&fbc, amount, batch);
		model += amount;
		wrong_sum += percpu_counter_sum(&fbc) != model;
		wrong_read += abs(percpu_counter_read(&fbc) - model) >= (s64)batch * num_online_cpus();
	}
	KTEST_EXPECT_EQ(t, wrong_sum, 0);
	KTEST_EXPECT_EQ(t, wrong_read, 0);
	KTEST_EXPECT_EQ(t, __percpu_counter_sum(&fbc), model);
	percpu_counter_destroy(&fbc);
}

static void set_clears_deltas(struct ktest *t)
{
	struct percpu_counter fbc;
	int cpu, dirty = 0;

	KTEST_ASSERT(t, percpu_counter_init(&fbc, 100, GFP_KERNEL) == 0);
	percpu_counter_add(&fbc, 7);
	percpu_counter_set(&fbc, -3);
	for_each_possible_cpu(cpu)
		dirty += *per_cpu_ptr(fbc.counters, cpu) != 0;
	KTEST_EXPECT_EQ(t, dirty, 0);
	KTEST_EXPECT_EQ(t, percpu_counter_read(&fbc), -3);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&fbc), -3);
	KTEST_EXPECT_EQ(t, percpu_counter_read_positive(&fbc), 0);
	KTEST_EXPECT_EQ(t, percpu_counter_sum_positive(&fbc), 0);
	percpu_counter_add(&fbc, 5);
	KTEST_EXPECT_EQ(t, percpu_counter_sum_positive(&fbc), 2);
	percpu_counter_destroy(&fbc);
}

// Far from rhs the plain read decides without the lock: the test holds the lock meanwhile (a
// compare that took it would never return). Near rhs the exact sum decides.
static void compare_far_and_near(struct ktest *t)
{
	struct percpu_counter fbc;
	unsigned long flags;
	int far_above, far_below;

	KTEST_ASSERT(t, percpu_counter_init(&fbc, 1000, GFP_KERNEL) == 0);
	raw_spin_lock_irqsave(&fbc.lock, flags);
	far_above = __percpu_counter_compare(&fbc, 0, 32);
	far_below = __percpu_counter_compare(&fbc, 5000, 32);
	raw_spin_unlock_irqrestore(&fbc.lock, flags);
	KTEST_EXPECT_EQ(t, far_above, 1);
	KTEST_EXPECT_EQ(t, far_below, -1);

	__percpu_counter_add(&fbc, 20, 32); // count 1000, delta 20
	KTEST_EXPECT_EQ(t, percpu_counter_compare(&fbc, 1020), 0);
	KTEST_EXPECT_EQ(t, percpu_counter_compare(&fbc, 1019), 1);
	KTEST_EXPECT_EQ(t, percpu_counter_compare(&fbc, 1021), -1);
	percpu_counter_destroy(&fbc);
}

// A dead CPU's delta moves into the count; the sum does not change. (The boot CPU stands in for
// the dead one: only it exists.)
static void dead_cpu_delta_folded(struct ktest *t)
{
	struct percpu_counter a, b;

	KTEST_ASSERT(t, percpu_counter_init(&a, 10, GFP_KERNEL) == 0);
	KTEST_ASSERT(t, percpu_counter_init(&b, 0, GFP_KERNEL) == 0);
	__percpu_counter_add(&a, 9, 32);
	__percpu_counter_add(&b, -4, 32);
	percpu_counter_hotcpu_event(smp_processor_id(), true);
	KTEST_EXPECT_EQ(t, percpu_counter_read(&a), 19);
	KTEST_EXPECT_EQ(t, percpu_counter_read(&b), -4);
	KTEST_EXPECT_EQ(t, local_delta(&a), 0);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&b), -4);
	KTEST_EXPECT_EQ(t, percpu_counter_batch, max(32, 2 * (int)num_online_cpus()));
	percpu_counter_destroy(&a);
	percpu_counter_destroy(&b);
}

static void init_destroy_give_back(struct ktest *t)
{
	struct percpu_counter fbc[8], never = {};
	KTEST_MEM_SNAPSHOT(before);

	KTEST_ASSERT(t, percpu_counter_init(&fbc[0], 0, GFP_KERNEL) == 0);
	percpu_counter_destroy(&fbc[0]);
	ktest_mem_take(&before);
	for (int round = 0; round < 50; round++) {
		for (auto &f : fbc)
			KTEST_ASSERT(t, percpu_counter_init(&f, round, GFP_KERNEL) == 0);
		for (auto &f : fbc) {
			percpu_counter_add(&f, round);
			percpu_counter_destroy(&f);
		}
	}
	KTEST_EXPECT_MEM_RESTORED(t, &before);
	KTEST_EXPECT(t, !percpu_counter_initialized(&fbc[0]));
	percpu_counter_destroy(&fbc[0]); // a second destroy does nothing
	percpu_counter_destroy(&never);
}

KTEST_SUITE(percpu_counter, KTEST_CASE(add_folds_at_batch), KTEST_CASE(sum_is_exact),
	    KTEST_CASE(set_clears_deltas), KTEST_CASE(compare_far_and_near),
	    KTEST_CASE(dead_cpu_delta_folded), KTEST_CASE(init_destroy_give_back));
