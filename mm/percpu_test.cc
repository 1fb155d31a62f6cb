// Tests of dynamic per-CPU allocation: every possible CPU's instance starts zeroed, alignment is
// kept, freed areas are reused, and impossible requests fail.
#include <norvo/ktest.h>
#include <norvo/percpu.h>
#include <norvo/cpumask.h>
#include <norvo/string.h>
#include <asm/percpu.h>

static unsigned long nonzero_bytes(void __percpu *p, size_t size)
{
	unsigned long nonzero = 0;
	int cpu;

	for_each_possible_cpu(cpu) {
		const unsigned char *b = (const unsigned char *)per_cpu_ptr(p, cpu);
		for (size_t i = 0; i < size; i++)
			nonzero += b[i] != 0;
	}
	return nonzero;
}

static void fill(void __percpu *p, size_t size)
{
	int cpu;

	for_each_possible_cpu(cpu)
		memset(per_cpu_ptr(p, cpu), 0xa5 + cpu, size);
}

// The area a free gives back is the one the same request gets next; it comes back zeroed on
// every CPU, not only on the one that frees or allocates.
static void reused_area_is_zeroed_everywhere(struct ktest *t)
{
	static const size_t sizes[] = { 4, 64, 1000, 4096 };

	for (unsigned int i = 0; i < ARRAY_SIZE(sizes); i++) {
		void __percpu *p = __alloc_percpu(sizes[i], 8);
		KTEST_ASSERT(t, p);
		KTEST_EXPECT_EQ(t, nonzero_bytes(p, sizes[i]), 0);
		fill(p, sizes[i]);
		free_percpu(p);
		void __percpu *q = __alloc_percpu(sizes[i], 8);
		KTEST_ASSERT(t, q);
		KTEST_EXPECT_EQ(t, (unsigned long)q, (unsigned long)p);
		KTEST_EXPECT_EQ(t, nonzero_bytes(q, sizes[i]), 0);
		free_percpu(q);
	}
}

// Instances of different CPUs and different allocations never overlap.
static void instances_are_separate(struct ktest *t)
{
	int __percpu *a = alloc_percpu(int);
	int __percpu *b = alloc_percpu(int);
	int cpu;
	unsigned long wrong = 0;

	KTEST_ASSERT(t, a && b);
	KTEST_EXPECT_NE(t, (unsigned long)a, (unsigned long)b);
	for_each_possible_cpu(cpu) {
		*per_cpu_ptr(a, cpu) = cpu + 1;
		*per_cpu_ptr(b, cpu) = -(cpu + 1);
	}
	for_each_possible_cpu(cpu)
		wrong += *per_cpu_ptr(a, cpu) != cpu + 1 || *per_cpu_ptr(b, cpu) != -(cpu + 1);
	KTEST_EXPECT_EQ(t, wrong, 0);
	free_percpu(a);
	free_percpu(b);
}

static void alignment_table(struct ktest *t)
{
	static const struct {
		size_t size, align, want_align;
	} cases[] = {
		{ 3, 1, 2 }, { 1, 1, 2 }, { 6, 4, 4 }, { 8, 8, 8 }, { 24, 16, 16 }, { 64, 64, 64 },
		{ 100, 256, 256 }, { 16, 4096, 4096 },
	};
	void __percpu *odd = __alloc_percpu(3, 1);	// leaves the next free offset unaligned

	KTEST_ASSERT(t, odd);
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		void __percpu *p = __alloc_percpu(cases[i].size, cases[i].align);
		KTEST_ASSERT(t, p);
		KTEST_EXPECT_EQ(t, (unsigned long)p % cases[i].want_align, 0);
		KTEST_EXPECT_EQ(t, (unsigned long)per_cpu_ptr(p, 0) % cases[i].want_align, 0);
		KTEST_EXPECT_EQ(t, nonzero_bytes(p, cases[i].size), 0);
		free_percpu(p);
	}
	free_percpu(odd);
}

static void impossible_requests_fail(struct ktest *t)
{
	static const struct {
		size_t size, align;
	} cases[] = { { 0, 4 }, { 32770, 4 }, { 8, 8192 } };

	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		KTEST_FAULT_BEGIN(t);
		KTEST_EXPECT(t, !__alloc_percpu(cases[i].size, cases[i].align));
		KTEST_FAULT_END(t);
	}
	// More than the first chunk has free: no second chunk can be made, and nothing is lost.
	void __percpu *p = __alloc_percpu(64, 8);
	KTEST_ASSERT(t, p);
	free_percpu(p);
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT(t, !__alloc_percpu(PCPU_MIN_UNIT_SIZE, 4));
	KTEST_FAULT_END(t);
	void __percpu *q = __alloc_percpu(64, 8);
	KTEST_EXPECT_EQ(t, (unsigned long)q, (unsigned long)p);
	free_percpu(q);
	free_percpu(NULL);
}

KTEST_SUITE(percpu, KTEST_CASE(reused_area_is_zeroed_everywhere), KTEST_CASE(instances_are_separate),
	    KTEST_CASE(alignment_table), KTEST_CASE(impossible_requests_fail));
