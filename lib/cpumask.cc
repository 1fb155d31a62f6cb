// Out-of-line CPU-mask helpers. The masks themselves are changed by CPU bring-up and hot-plug
// with atomic bit operations; these helpers only read them.
#include <norvo/cpumask.h>

#include <norvo/bug.h>

// Row 1 + n is the mask holding only CPU n: cpumask_of() hands out views of this constant table
// instead of building masks on the stack.
static_assert(BITS_TO_LONGS(NR_CPUS) == 1, "one word per CPU mask");
#define MASK_DECLARE_1(x) { 1UL << (x) }
#define MASK_DECLARE_2(x) MASK_DECLARE_1(x), MASK_DECLARE_1(x + 1)
#define MASK_DECLARE_4(x) MASK_DECLARE_2(x), MASK_DECLARE_2(x + 2)
#define MASK_DECLARE_8(x) MASK_DECLARE_4(x), MASK_DECLARE_4(x + 4)

const unsigned long cpu_bit_bitmap[BITS_PER_LONG + 1][BITS_TO_LONGS(NR_CPUS)] = {
	{ 0 }, MASK_DECLARE_8(0), MASK_DECLARE_8(8), MASK_DECLARE_8(16), MASK_DECLARE_8(24),
};

int cpumask_next_and(int n, const struct cpumask *src1p, const struct cpumask *src2p)
{
	while ((n = cpumask_next(n, src1p)) < nr_cpu_ids)
		if (cpumask_test_cpu(n, src2p))
			break;
	return n;
}

int cpumask_any_but(const struct cpumask *mask, unsigned int cpu)
{
	int i;

	for_each_cpu(i, mask)
		if ((unsigned int)i != cpu)
			break;
	return i;
}

// Without NUMA every CPU is on node 0.
static inline const struct cpumask *cpumask_of_node(int node)
{
	(void)node;
	return cpu_online_mask;
}

unsigned int cpumask_local_spread(unsigned int i, int node)
{
	int cpu;
	unsigned int online = num_online_cpus();

	if (!online)
		BUG();
	i %= online;

	if (node == NUMA_NO_NODE) {
		for_each_cpu(cpu, cpu_online_mask)
			if (i-- == 0)
				return cpu;
	} else {
		// The node's own CPUs first, then the rest.
		for_each_cpu_and(cpu, cpumask_of_node(node), cpu_online_mask)
			if (i-- == 0)
				return cpu;
		for_each_cpu(cpu, cpu_online_mask) {
			if (cpumask_test_cpu(cpu, cpumask_of_node(node)))
				continue;
			if (i-- == 0)
				return cpu;
		}
	}
	BUG();
}
