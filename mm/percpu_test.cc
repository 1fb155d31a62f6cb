// Tests of dynamic per-CPU allocation: every possible CPU's instance starts zeroed, alignment is
// kept, freed areas are reused, and impossible requests fail.
#include <norvo/ktest.h>
#include <norvo/workqueue.h>
#include <norvo/percpu.h>
#include <norvo/cpumask.h>
#include <norvo/string.h>
#include <norvo/mm.h>
#include <norvo/bootmem.h>
#include <norvo/vmalloc.h>
#include <norvo/highmem.h>
#include <asm/percpu.h>
#include <norvo/ktest_mem.h>
#include <norvo/ktest_log.h>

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

// Chunks after the first are congruent vmalloc areas, one per group, reserved by
// pcpu_get_vm_areas; the first chunk is embedded or a start-up area.
static bool in_new_chunk(void __percpu *p)
{
	const struct vm_struct *vm = find_vm_area(per_cpu_ptr(p, 0));

	return vm && vm->caller == (const void *)pcpu_get_vm_areas;
}

// Whether the vmalloc space has room for another chunk (a tiny "vmalloc=" leaves none).
static bool room_for_a_chunk(void)
{
	struct vmalloc_info vi;

	get_vmalloc_info(&vi);
	return vi.largest_chunk >= (unsigned long)pcpu_nr_units * pcpu_unit_size + pcpu_atom_size;
}

static bool skipped_without_room(void)
{
	if (room_for_a_chunk())
		return false;
	printk("ktest:     no room for another chunk in the vmalloc space, skipped\n");
	return true;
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
	// The largest request is more than the first chunk has free: a chunk in the vmalloc space
	// serves it, and the first chunk's free space is untouched. The probe is small: a first
	// chunk laid out page by page has little dynamic room, and the boot's caches use most of it.
	void __percpu *p = __alloc_percpu(16, 8);
	KTEST_ASSERT(t, p);
	free_percpu(p);
	if (room_for_a_chunk()) {
		void __percpu *big = __alloc_percpu(PCPU_MIN_UNIT_SIZE, 4);
		KTEST_ASSERT(t, big);
		KTEST_EXPECT(t, in_new_chunk(big));
		KTEST_EXPECT_EQ(t, nonzero_bytes(big, PCPU_MIN_UNIT_SIZE), 0);
		free_percpu(big);
	} else {
		KTEST_EXPECT(t, !__alloc_percpu(PCPU_MIN_UNIT_SIZE, 4));
	}
	void __percpu *q = __alloc_percpu(16, 8);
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

// ---- chunks beyond the first -------------------------------------------------------------------

// The areas of every chunk after the first.
static int chunk_areas(void)
{
	loff_t pos = 0;
	int n = 0;

	for (void *v = vmallocinfo_start(&pos); v; v = vmallocinfo_next(v, &pos)) {
		const struct vmap_area *va = (const struct vmap_area *)v;

		n += (va->flags & VA_HAS_VM) && va->vm->caller == (const void *)pcpu_get_vm_areas;
	}
	vmallocinfo_stop(NULL);
	return n;
}

// Frames that back chunks after the first: populated pages stay populated until the balance
// work destroys their chunk.
static unsigned long chunk_frames(void)
{
	loff_t pos = 0;
	unsigned long n = 0;

	for (void *v = vmallocinfo_start(&pos); v; v = vmallocinfo_next(v, &pos)) {
		const struct vmap_area *va = (const struct vmap_area *)v;

		if (!(va->flags & VA_HAS_VM) || va->vm->caller != (const void *)pcpu_get_vm_areas)
			continue;
		for (unsigned long off = 0; off < va->vm->size; off += PAGE_SIZE)
			n += vmalloc_to_page((char *)va->vm->addr + off) != NULL;
	}
	vmallocinfo_stop(NULL);
	return n;
}

enum { BIG_OBJS = 128, BIG_SIZE = 1024 };

// 128 KiB per CPU: more than two units hold, let alone the first chunk's dynamic part.
static int alloc_beyond_first_chunk(struct ktest *t, void __percpu **p)
{
	int in_new = 0;

	for (int i = 0; i < BIG_OBJS; i++) {
		p[i] = __alloc_percpu(BIG_SIZE, 8);
		if (!p[i]) {
			ktest_fail(t, __FILE__, __LINE__, "allocation %d failed", i);
			while (i--)
				free_percpu(p[i]);
			return -1;
		}
		in_new += in_new_chunk(p[i]);
	}
	return in_new;
}

// Each instance is zeroed, its own, and reached through the physical address reported for it,
// high frames included.
static unsigned long wrong_instances(void __percpu **p)
{
	unsigned long wrong = 0;
	int cpu;

	for (int i = 0; i < BIG_OBJS; i++) {
		wrong += nonzero_bytes(p[i], BIG_SIZE);
		for_each_possible_cpu(cpu)
			memset(per_cpu_ptr(p[i], cpu), i + 16 * cpu, BIG_SIZE);
	}
	for (int i = 0; i < BIG_OBJS; i++)
		for_each_possible_cpu(cpu) {
			const u8 *b = (const u8 *)per_cpu_ptr(p[i], cpu);
			phys_addr_t phys = per_cpu_ptr_to_phys((void *)(b + 100));
			u8 *k = (u8 *)kmap_atomic(pfn_to_page((unsigned long)(phys >> PAGE_SHIFT)));

			wrong += k[offset_in_page(phys)] != (u8)(i + 16 * cpu);
			kunmap_atomic(k);
			for (int j = 0; j < BIG_SIZE; j++)
				wrong += b[j] != (u8)(i + 16 * cpu);
		}
	return wrong;
}

// Requests beyond what the first chunk holds are served from chunks in the vmalloc space,
// populated as they are reached; freed, their space serves the next round. Every frame taken
// is free again or backs a chunk.
static void allocations_beyond_the_first_chunk(struct ktest *t)
{
	static void __percpu *p[BIG_OBJS];
	KTEST_MEM_SNAPSHOT(u);
	KTEST_MEM_SNAPSHOT(v);
	unsigned long frames;
	// Start-up allowed the background work; counted here is what the requests take alone.
	const bool async = pcpu_async_enabled;

	if (skipped_without_room())
		return;
	pcpu_async_enabled = false;
	flush_scheduled_work();

	int in_new = alloc_beyond_first_chunk(t, p);
	KTEST_ASSERT(t, in_new >= 0);
	KTEST_EXPECT_GT(t, in_new, 0);
	KTEST_EXPECT_EQ(t, wrong_instances(p), 0);
	for (int i = 0; i < BIG_OBJS; i += 2)
		free_percpu(p[i]);
	for (int i = 1; i < BIG_OBJS; i += 2)
		free_percpu(p[i]);

	ktest_mem_take(&u);
	frames = chunk_frames();
	in_new = alloc_beyond_first_chunk(t, p);
	KTEST_ASSERT(t, in_new >= 0);
	KTEST_EXPECT_GT(t, in_new, 0);
	KTEST_EXPECT_EQ(t, wrong_instances(p), 0);
	for (int i = BIG_OBJS - 1; i >= 0; i--)
		free_percpu(p[i]);
	ktest_mem_take(&v);
	KTEST_EXPECT_EQ(t, v.free_pages + v.vmalloc_tables + chunk_frames(),
			u.free_pages + u.vmalloc_tables + frames);
	KTEST_EXPECT_EQ(t, ktest_mem_objects(t, &v, NULL), ktest_mem_objects(t, &u, NULL));
	pcpu_async_enabled = async;
}

// With background work allowed: freeing the last object of a chunk while another chunk is
// wholly free has the balance work destroy all wholly free chunks but one. The first round
// leaves the chunks as the second must find them again.
static void surplus_free_chunks_are_destroyed(struct ktest *t)
{
	static void __percpu *p[BIG_OBJS];
	const bool async = pcpu_async_enabled;
	int settled = 0;

	if (skipped_without_room())
		return;

	pcpu_async_enabled = true;
	for (int round = 0; round < 2; round++) {
		KTEST_ASSERT(t, alloc_beyond_first_chunk(t, p) > 0);
		int full = chunk_areas();
		for (void __percpu *x : p)
			free_percpu(x);
		flush_scheduled_work();
		int left = chunk_areas();
		KTEST_EXPECT_LT(t, left, full);
		KTEST_EXPECT_GT(t, left, 0);
		if (round)
			KTEST_EXPECT_EQ(t, left, settled);
		settled = left;
	}
	pcpu_async_enabled = async;
}

// Atomic requests never populate: they take populated free space until none is left, then
// fail without a report; the balance work then populates pages ahead of them.
static void atomic_requests_take_populated_pages_only(struct ktest *t)
{
	static void __percpu *p[512];
	const bool async = pcpu_async_enabled;
	struct ktest_log log;
	int n = 0;

	if (skipped_without_room())
		return;

	pcpu_async_enabled = true;
	flush_scheduled_work();
	ktest_log_start(&log);
	while (n < (int)ARRAY_SIZE(p) && (p[n] = __alloc_percpu_gfp(PAGE_SIZE, 8, GFP_NOWAIT)))
		n++;
	KTEST_EXPECT_LT(t, n, (int)ARRAY_SIZE(p));
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "PERCPU: allocation failed"), 0);

	// The failure asked for the balance work: it populates pages, and an atomic request
	// succeeds again.
	flush_scheduled_work();
	void __percpu *more = __alloc_percpu_gfp(PAGE_SIZE, 8, GFP_NOWAIT);
	KTEST_EXPECT(t, more != NULL);
	if (more)
		KTEST_EXPECT_EQ(t, nonzero_bytes(more, PAGE_SIZE), 0);
	free_percpu(more);
	while (n)
		free_percpu(p[--n]);
	pcpu_async_enabled = async;
}

KTEST_SUITE(percpu, KTEST_CASE(reused_area_is_zeroed_everywhere), KTEST_CASE(instances_are_separate),
	    KTEST_CASE(alignment_table), KTEST_CASE(impossible_requests_fail),
	    KTEST_CASE(physical_addresses_table), KTEST_CASE(first_chunk_kind),
	    KTEST_CASE(allocations_beyond_the_first_chunk),
	    KTEST_CASE(surplus_free_chunks_are_destroyed),
	    KTEST_CASE(atomic_requests_take_populated_pages_only));
