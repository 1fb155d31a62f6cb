// CPU-mask helpers over a 32-CPU mask.
#include <norvo/ktest.h>
#include <norvo/cpumask.h>

// The cases use CPU numbers up to 31: every one of them must be valid while they run.
struct all_cpu_ids {
	int saved = nr_cpu_ids;
	all_cpu_ids() { nr_cpu_ids = NR_CPUS; }
	~all_cpu_ids() { nr_cpu_ids = saved; }
};

static struct cpumask mask_of(unsigned long bits)
{
	struct cpumask m;
	m.bits[0] = bits;
	return m;
}

static void cpumask_next_and_any_but(struct ktest *t)
{
	struct all_cpu_ids ids;
	struct cpumask a = mask_of(0x8000ff0f), b = mask_of(0x80ff0f01);
	int cpu, order = 0, n = 0;

	KTEST_EXPECT_EQ(t, cpumask_next_and(-1, &a, &b), 0);
	KTEST_EXPECT_EQ(t, cpumask_next_and(0, &a, &b), 8);
	KTEST_EXPECT_EQ(t, cpumask_next_and(11, &a, &b), 31);
	KTEST_EXPECT_GE(t, cpumask_next_and(31, &a, &b), nr_cpu_ids);
	for_each_cpu_and(cpu, &a, &b) {
		order += cpu;
		n++;
	}
	KTEST_EXPECT_EQ(t, n, 6);
	KTEST_EXPECT_EQ(t, order, 0 + 8 + 9 + 10 + 11 + 31);

	KTEST_EXPECT_EQ(t, cpumask_any_but(&a, 0), 1);
	KTEST_EXPECT_EQ(t, cpumask_any_but(&a, 5), 0);
	struct cpumask one = mask_of(1UL << 31);
	KTEST_EXPECT_GE(t, cpumask_any_but(&one, 31), nr_cpu_ids);
	KTEST_EXPECT_EQ(t, cpumask_any_but(&one, 0), 31);
	struct cpumask none = mask_of(0);
	KTEST_EXPECT_GE(t, cpumask_any_but(&none, 3), nr_cpu_ids);
}

static void cpumask_single_cpu_masks(struct ktest *t)
{
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		const struct cpumask *m = cpumask_of(cpu);
		KTEST_EXPECT_EQ(t, m->bits[0], 1UL << cpu);
		KTEST_EXPECT_EQ(t, cpumask_weight(m), 1u);
	}
}

// The i-th online CPU, i taken modulo the number online; the node's CPUs come first.
static void cpumask_local_spread_online(struct ktest *t)
{
	struct all_cpu_ids ids;
	unsigned long saved = cpu_online_bits[0], flags;

	// A CPU that finds itself offline in its idle loop takes itself down: none may idle while
	// the mask is faked (the suite runs on one CPU, this one).
	local_irq_save(flags);
	cpu_online_bits[0] = (1UL << 1) | (1UL << 3) | (1UL << 5) | (1UL << 7);
	KTEST_EXPECT_EQ(t, cpumask_local_spread(5, NUMA_NO_NODE), 3u);
	KTEST_EXPECT_EQ(t, cpumask_local_spread(0, NUMA_NO_NODE), 1u);
	KTEST_EXPECT_EQ(t, cpumask_local_spread(3, 0), 7u);
	KTEST_EXPECT_EQ(t, cpumask_local_spread(8, 0), 1u);
	unsigned int online = num_online_cpus();
	cpu_online_bits[0] = saved;
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, online, 4u);
}

KTEST_SUITE(cpumask, KTEST_CASE(cpumask_next_and_any_but), KTEST_CASE(cpumask_single_cpu_masks),
	    KTEST_CASE(cpumask_local_spread_online));
