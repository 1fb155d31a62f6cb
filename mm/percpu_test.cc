// Tests of dynamic per-CPU allocation: every possible CPU's instance starts zeroed, alignment is
// kept, freed areas are reused, and impossible requests fail.
#include <norvo/ktest.h>
#include <norvo/percpu.h>
#include <norvo/cpumask.h>
#include <norvo/string.h>
#include <norvo/mm.h>
#include <norvo/bootmem.h>
#include <norvo/vmalloc.h>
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

// Each CPU's instance, static or dynamic, is reached again through the physical address the
// allocator reports for it, whether the first chunk is embedded in the direct mapping or mapped
// page by page.
static void physical_addresses_table(struct ktest *t)
{
	int __percpu *dyn = alloc_percpu(int);
	int __percpu *const cases[] = { &cpu_number, dyn };
	unsigned long wrong = 0;
	int cpu;

	KTEST_ASSERT(t, dyn);
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(dyn, cpu) = 0x5a00 + cpu;
	for (int __percpu *p : cases) {
		for_each_possible_cpu(cpu) {
			int *v = per_cpu_ptr(p, cpu);
			phys_addr_t phys = per_cpu_ptr_to_phys(v);
			KTEST_ASSERT(t, phys < ((phys_addr_t)max_low_pfn << PAGE_SHIFT));
			wrong += *(int *)phys_to_virt(phys) != *v;
			KTEST_EXPECT(t, is_kernel_percpu_address((unsigned long)v) == (p != dyn));
		}
	}
	KTEST_EXPECT_EQ(t, wrong, 0);
	free_percpu(dyn);
}

// "percpu_alloc=page" gives a first chunk of single pages in the vmalloc space; an embedded one
// lies in the direct mapping.
static void first_chunk_kind(struct ktest *t)
{
	const bool paged = is_vmalloc_addr(pcpu_base_addr);

	if (pcpu_chosen_fc == PCPU_FC_PAGE)
		KTEST_EXPECT(t, paged);
	if (!paged)
		KTEST_EXPECT_LT(t, __pa(pcpu_base_addr), (unsigned long)max_low_pfn << PAGE_SHIFT);
	printk("ktest:     first chunk %s @%p\n", paged ? "page-mapped" : "embedded", pcpu_base_addr);
}

KTEST_SUITE(percpu, KTEST_CASE(reused_area_is_zeroed_everywhere), KTEST_CASE(instances_are_separate),
	    KTEST_CASE(alignment_table), KTEST_CASE(impossible_requests_fail),
	    KTEST_CASE(physical_addresses_table), KTEST_CASE(first_chunk_kind));
