// Tests of the vmalloc space: areas of every size class with their guard pages, the variants,
// failure reports, bad frees, deferred frees, vmap and vm_map_ram, lazy unmapping and the purge,
// reserved areas, copying across areas, the "/proc/vmallocinfo" records and the per-CPU areas.
// Each case ends with every frame and slab object back where it started.
#include <norvo/ktest.h>
#include <norvo/workqueue.h>
#include <norvo/radix-tree.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/slab.h>
#include <norvo/highmem.h>
#include <norvo/hardirq.h>
#include <norvo/seq_buf.h>
#include <norvo/ratelimit.h>
#include <norvo/cpumask.h>
#include <norvo/vmalloc.h>
#include <norvo/uaccess.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include "internal.h"
#include <norvo/ktest_mem.h>
#include <norvo/ktest_log.h>

// ---- fixtures ----------------------------------------------------------------------------------

// Loads and stores that fault come back as -EFAULT through the exception table.
static int probe_store(void *addr, u8 v)
{
	mm_segment_t old = get_fs();
	int err;

	set_fs(KERNEL_DS);
	err = put_user(v, (__force u8 __user *)addr);
	set_fs(old);
	return err;
}

static int probe_load(const void *addr, u8 *v)
{
	mm_segment_t old = get_fs();
	int err;

	set_fs(KERNEL_DS);
	err = get_user(*v, (__force const u8 __user *)addr);
	set_fs(old);
	return err;
}

// The leak check: lazily freed ranges hold their descriptors until a purge, so both snapshots
// are taken with everything purged. The block tree's nodes come from this CPU's radix-tree
// preloads, which are topped up for each snapshot, and the system work queue has its workers
// (a deferred free may need one) before the first.
static void settle_vmalloc(void)
{
	vm_unmap_aliases();
	if (!radix_tree_preload(GFP_KERNEL))
		radix_tree_preload_end();
}

static void settle_work_fn(struct work_struct *)
{
}
static DECLARE_WORK(settle_work, settle_work_fn);

static void usage_begin(struct ktest_mem *u)
{
	schedule_work(&settle_work);
	flush_work(&settle_work);
	settle_vmalloc();
	ktest_mem_take(u, KTEST_MEM_VMALLOC_TABLES);
}

static void usage_end(struct ktest *t, const struct ktest_mem *u)
{
	settle_vmalloc();
	KTEST_EXPECT_MEM_RESTORED(t, u);
}

static pte_t *kernel_pte(unsigned long addr)
{
	pmd_t *pmd = pmd_offset(pud_offset(pgd_offset_k(addr), addr), addr);

	if (pmd_none(*pmd) || pmd_large(*pmd))
		return NULL;
	return pte_offset_kernel(pmd, addr);
}

// The frame behind each page of [p, p + pages) holds the tag written through p.
static unsigned long wrong_frames(char *p, unsigned long pages, u32 tag)
{
	unsigned long wrong = 0;

	for (unsigned long i = 0; i < pages; i++)
		*(u32 *)(p + i * PAGE_SIZE) = tag + i;
	for (unsigned long i = 0; i < pages; i++) {
		struct page *pg = vmalloc_to_page(p + i * PAGE_SIZE);

		if (!pg) {
			wrong++;
			continue;
		}
		u32 *k = (u32 *)kmap_atomic(pg);
		wrong += *k != tag + i;
		kunmap_atomic(k);
	}
	return wrong;
}

// ---- vmalloc and vfree -------------------------------------------------------------------------

// Every size class of the page array (a kmalloc class up to 4096 bytes, a vmalloc area above),
// partial pages, and areas crossing page-table boundaries: each maps every page of its own,
// reserves one guard page that faults, and frees everything.
static void size_classes_with_guard_pages(struct ktest *t)
{
	static const unsigned long sizes[] = {
		1,		 100,		     PAGE_SIZE - 1,	    PAGE_SIZE,
		PAGE_SIZE + 1,	 3 * PAGE_SIZE,	     8 * PAGE_SIZE + 1,	    64 * 1024,
		1024 * 1024,	 2 * 1024 * 1024 + PAGE_SIZE,	1024 * PAGE_SIZE,	1025 * PAGE_SIZE,
	};
	KTEST_MEM_SNAPSHOT(u);

	usage_begin(&u);
	for (unsigned long size : sizes) {
		const unsigned long pages = PAGE_ALIGN(size) >> PAGE_SHIFT;
		const bool vpages = pages * sizeof(struct page *) > PAGE_SIZE;
		char *p = (char *)vmalloc(size);
		u8 v;

		KTEST_ASSERT(t, p);
		KTEST_EXPECT(t, is_vmalloc_addr(p));
		KTEST_EXPECT_EQ(t, offset_in_page(p), 0);

		struct vm_struct *area = find_vm_area(p);
		KTEST_ASSERT(t, area);
		KTEST_EXPECT_EQ(t, (unsigned long)area->addr, (unsigned long)p);
		KTEST_EXPECT_EQ(t, area->size, (pages + 1) * PAGE_SIZE);
		KTEST_EXPECT_EQ(t, area->nr_pages, pages);
		KTEST_EXPECT_EQ(t, area->flags, VMAREA_ALLOC | (vpages ? VMAREA_VPAGES : 0));
		if (vpages)
			KTEST_EXPECT(t, is_vmalloc_addr(area->pages));

		KTEST_EXPECT_EQ(t, wrong_frames(p, pages, 0x5a000000), 0);
		KTEST_EXPECT_EQ(t, probe_store(p + pages * PAGE_SIZE - 1, 0x11), 0);
		KTEST_EXPECT_EQ(t, probe_store(p + pages * PAGE_SIZE, 0x22), -EFAULT);
		KTEST_EXPECT_EQ(t, probe_load(p + pages * PAGE_SIZE + PAGE_SIZE - 1, &v), -EFAULT);
		KTEST_EXPECT_EQ(t, probe_load(p + pages * PAGE_SIZE - 1, &v), 0);
		KTEST_EXPECT_EQ(t, v, 0x11);
		vfree(p);
	}
	usage_end(t, &u);
}

typedef void *(*valloc_fn)(unsigned long size);

static void *vmalloc_node_any(unsigned long size) { return vmalloc_node(size, NUMA_NO_NODE); }
static void *vzalloc_node_any(unsigned long size) { return vzalloc_node(size, NUMA_NO_NODE); }
static void *vmalloc_nowarn_zero(unsigned long size)
{
	return __vmalloc(size, GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN, PAGE_KERNEL);
}

// The variants: which zero their memory, which may be mapped to user space, which stay out of
// high memory, which are executable.
static void variants_table(struct ktest *t)
{
	static const struct {
		const char *name;
		valloc_fn fn;
		bool zeroed, usermap, lowmem_only, exec;
	} cases[] = {
		{ "vmalloc", vmalloc, false, false, false, false },
		{ "vzalloc", vzalloc, true, false, false, false },
		{ "vmalloc_user", vmalloc_user, true, true, false, false },
		{ "vmalloc_node", vmalloc_node_any, false, false, false, false },
		{ "vzalloc_node", vzalloc_node_any, true, false, false, false },
		{ "vmalloc_exec", vmalloc_exec, false, false, false, true },
		{ "vmalloc_32", vmalloc_32, false, false, true, false },
		{ "vmalloc_32_user", vmalloc_32_user, true, true, true, false },
		{ "__vmalloc", vmalloc_nowarn_zero, true, false, true, false },
	};
	const unsigned long pages = 16;
	KTEST_MEM_SNAPSHOT(u);

	usage_begin(&u);
	for (const auto &c : cases) {
		// Dirty frames go back to the page lists first, so that an allocation that forgot to
		// zero would show it.
		char *dirty = (char *)vmalloc(pages * PAGE_SIZE);
		KTEST_ASSERT(t, dirty);
		memset(dirty, 0xa5, pages * PAGE_SIZE);
		vfree(dirty);

		char *p = (char *)c.fn(pages * PAGE_SIZE);
		KTEST_ASSERT(t, p);
		struct vm_struct *area = find_vm_area(p);
		KTEST_ASSERT(t, area);
		unsigned long nonzero = 0, high = 0, nx = 0;
		for (unsigned long i = 0; i < pages * PAGE_SIZE; i++)
			nonzero += p[i] != 0;
		for (unsigned long i = 0; i < pages; i++) {
			high += PageHighMem(area->pages[i]);
			nx += !!(pte_val(*kernel_pte((unsigned long)p + i * PAGE_SIZE)) & _PAGE_NX);
		}
		if (c.zeroed)
			KTEST_EXPECT_EQ(t, nonzero, 0);
		KTEST_EXPECT_EQ(t, !!(area->flags & VMAREA_USERMAP), c.usermap);
		if (c.lowmem_only)
			KTEST_EXPECT_EQ(t, high, 0);
		KTEST_EXPECT_EQ(t, nx, c.exec || !(__supported_pte_mask & _PAGE_NX) ? 0 : pages);
		if (t->failed)
			printk("ktest:     failed for %s\n", c.name);
		vfree(p);
	}
	usage_end(t, &u);
}

// Requests that cannot be met report once (unless told not to) and leave nothing behind.
static void failures_report_and_free_everything(struct ktest *t)
{
	const unsigned long too_many = (totalram_pages + 1) * PAGE_SIZE;
	// More than the DMA zone holds: the frames run out part-way.
	const unsigned long dma_size = 20 * 1024 * 1024;
	struct ratelimit_state saved = nopage_rs;
	struct ktest_log log;
	char want[96];
	KTEST_MEM_SNAPSHOT(u);

	usage_begin(&u);
	ktest_log_start(&log);
	ratelimit_state_init(&nopage_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT(t, !vmalloc(0));
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "vmalloc: allocation failure: 0 bytes"), 1);

	KTEST_EXPECT(t, !vmalloc(too_many));
	snprintf(want, sizeof(want), "vmalloc: allocation failure: %lu bytes", too_many);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, want), 1);

	KTEST_EXPECT(t, !__vmalloc(0, GFP_KERNEL | __GFP_NOWARN, PAGE_KERNEL));
	KTEST_EXPECT(t, !__vmalloc(too_many, GFP_KERNEL | __GFP_NOWARN, PAGE_KERNEL));
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "vmalloc: allocation failure"), 0);

	if (dma_size / PAGE_SIZE <= totalram_pages) {
		KTEST_EXPECT(t, !__vmalloc(dma_size, GFP_KERNEL | GFP_DMA, PAGE_KERNEL));
		snprintf(want, sizeof(want), " of %ld bytes", (long)(dma_size + PAGE_SIZE));
		KTEST_EXPECT_EQ(t, ktest_log_count(&log, want), 1);
	}
	KTEST_FAULT_END(t);

	nopage_rs = saved;
	usage_end(t, &u);
}

// A range that cannot be found even after a purge gives the address-space warning and null.
static void address_space_exhaustion(struct ktest *t)
{
	struct ktest_log log;
	KTEST_MEM_SNAPSHOT(u);

	usage_begin(&u);
	char *p = (char *)vmalloc(PAGE_SIZE);
	KTEST_ASSERT(t, p);
	ktest_log_start(&log);
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT(t, !__get_vm_area(PAGE_SIZE, VMAREA_ALLOC, (unsigned long)p,
				       (unsigned long)p + 2 * PAGE_SIZE));
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "vmap allocation for size 8192 failed: use vmalloc=<size> "
					   "to increase size."), 1);
	vfree(p);
	usage_end(t, &u);
}

// Frees of addresses that are no area's start warn and change nothing; null is no area.
static void bad_frees_warn_and_change_nothing(struct ktest *t)
{
	struct ktest_log log;
	KTEST_MEM_SNAPSHOT(u);

	usage_begin(&u);
	char *p = (char *)vmalloc(2 * PAGE_SIZE);
	char *gone = (char *)vmalloc(PAGE_SIZE);
	KTEST_ASSERT(t, p && gone);
	vfree(gone);
	vm_unmap_aliases();
	memset(p, 0x3c, 2 * PAGE_SIZE);

	ktest_log_start(&log);
	KTEST_FAULT_BEGIN(t);
	vfree(p + 16);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "Trying to vfree() bad address ("), 1);
	vfree(gone);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "Trying to vfree() nonexistent vm area ("), 1);
	// Inside an area but not its start: the area stays.
	vfree(p + PAGE_SIZE);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "Trying to vfree() nonexistent vm area ("), 1);
	KTEST_FAULT_END(t);
	vfree(NULL);
	vunmap(NULL);

	KTEST_EXPECT(t, find_vm_area(p) != NULL);
	unsigned long changed = 0;
	for (unsigned long i = 0; i < 2 * PAGE_SIZE; i++)
		changed += (u8)p[i] != 0x3c;
	KTEST_EXPECT_EQ(t, changed, 0);
	vfree(p);
	usage_end(t, &u);
}

// vfree in interrupt context only queues the area; the system work queue's worker frees it once
// this CPU lets it run.
static void vfree_in_interrupt_is_deferred(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(u);
	char *p[3];

	usage_begin(&u);
	for (char *&q : p) {
		q = (char *)vmalloc(3 * PAGE_SIZE);
		KTEST_ASSERT(t, q);
	}
	irq_enter();
	for (char *q : p)
		vfree(q);
	irq_exit();
	for (char *q : p)
		KTEST_EXPECT(t, find_vm_area(q) != NULL);

	flush_scheduled_work();
	for (char *q : p)
		KTEST_EXPECT(t, find_vm_area(q) == NULL);
	usage_end(t, &u);
}

// ---- vmap and vm_map_ram -----------------------------------------------------------------------

// Frames for the mapping tests: alternately low and (where there is any) high memory.
static unsigned int alloc_mixed_pages(struct page **pages, unsigned int n)
{
	unsigned int high = 0;

	ktest_high_zone_turn(n);

	for (unsigned int i = 0; i < n; i++) {
		gfp_t gfp = i & 1 ? GFP_HIGHUSER : GFP_KERNEL;

		pages[i] = alloc_page(gfp);
		// The zones take turns under the fairness batches: ask again for a high frame.
		for (int tries = 0; (i & 1) && totalhigh_pages && pages[i] && !PageHighMem(pages[i]) &&
				    tries < 64; tries++) {
			struct page *again = alloc_page(gfp);
			__free_page(pages[i]);
			pages[i] = again;
		}
		if (!pages[i])
			return i;
		high += PageHighMem(pages[i]);
	}
	return high;
}

static void tag_pages(struct page **pages, unsigned int n, u32 tag)
{
	for (unsigned int i = 0; i < n; i++) {
		u32 *k = (u32 *)kmap_atomic(pages[i]);
		k[0] = tag + i;
		k[PAGE_SIZE / 4 - 1] = ~(tag + i);
		kunmap_atomic(k);
	}
}

static unsigned long untagged_pages(struct page **pages, unsigned int n, u32 tag)
{
	unsigned long wrong = 0;

	for (unsigned int i = 0; i < n; i++) {
		u32 *k = (u32 *)kmap_atomic(pages[i]);
		wrong += k[0] != tag + i || k[PAGE_SIZE / 4 - 1] != ~(tag + i);
		kunmap_atomic(k);
	}
	return wrong;
}

// A page array, high frames included, appears in order behind one guard-ended range; vunmap
// leaves the frames and their contents to their owner.
static void vmap_page_arrays(struct ktest *t)
{
	enum { N = 8 };
	struct page *pages[N];
	KTEST_MEM_SNAPSHOT(u);
	u8 v;

	usage_begin(&u);
	unsigned int high = alloc_mixed_pages(pages, N);
	for (struct page *p : pages)
		KTEST_ASSERT(t, p);
	if (!totalhigh_pages)
		KTEST_EXPECT_EQ(t, high, 0);
	else
		KTEST_EXPECT_EQ(t, high, N / 2);
	tag_pages(pages, N, 0x7000);

	u32 *v32 = (u32 *)vmap(pages, N, VMAREA_MAP, PAGE_KERNEL);
	KTEST_ASSERT(t, v32);
	struct vm_struct *area = find_vm_area(v32);
	KTEST_ASSERT(t, area);
	KTEST_EXPECT_EQ(t, area->flags, VMAREA_MAP);
	KTEST_EXPECT_EQ(t, area->size, (N + 1) * PAGE_SIZE);
	unsigned long wrong = 0;
	for (unsigned int i = 0; i < N; i++) {
		wrong += v32[i * PAGE_SIZE / 4] != 0x7000 + i;
		wrong += vmalloc_to_page(v32 + i * PAGE_SIZE / 4) != pages[i];
		v32[i * PAGE_SIZE / 4] = 0x9000 + i;
		v32[(i + 1) * PAGE_SIZE / 4 - 1] = ~(0x9000 + i);
	}
	KTEST_EXPECT_EQ(t, wrong, 0);
	KTEST_EXPECT_EQ(t, probe_load((char *)v32 + N * PAGE_SIZE, &v), -EFAULT);
	vunmap(v32);
	KTEST_EXPECT_EQ(t, untagged_pages(pages, N, 0x9000), 0);
	for (struct page *p : pages)
		KTEST_EXPECT_EQ(t, page_count(p), 1);

	KTEST_EXPECT(t, !vmap(pages, totalram_pages + 1, VMAREA_MAP, PAGE_KERNEL));

	// A hole in the array is a caller's bug: warned about, and nothing stays mapped.
	struct page *holed[3] = { pages[0], NULL, pages[2] };
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT(t, !vmap(holed, 3, VMAREA_MAP, PAGE_KERNEL));
	KTEST_FAULT_END(t);

	for (struct page *p : pages)
		__free_page(p);
	usage_end(t, &u);
}

// Requests of up to 32 pages take a power of two of a CPU's 64-page block, from its bottom up:
// sixteen 3-page requests fill one block and the seventeenth starts another. Larger requests
// get ordinary ranges. Nothing of them appears among the areas.
static void vm_map_ram_blocks(struct ktest *t)
{
	enum { PER_BLOCK = 16 };
	const unsigned long block = 64 * PAGE_SIZE;
	struct page *pages[33];
	char *m[PER_BLOCK + 1];
	KTEST_MEM_SNAPSHOT(u);

	usage_begin(&u);
	alloc_mixed_pages(pages, 33);
	for (struct page *p : pages)
		KTEST_ASSERT(t, p);
	tag_pages(pages, 33, 0x100);

	for (unsigned int i = 0; i < ARRAY_SIZE(m); i++) {
		m[i] = (char *)vm_map_ram(pages, 3, NUMA_NO_NODE, PAGE_KERNEL);
		KTEST_ASSERT(t, m[i]);
		KTEST_EXPECT(t, find_vm_area(m[i]) == NULL);
	}
	KTEST_EXPECT_EQ(t, (unsigned long)m[0] & (block - 1), 0);
	for (unsigned int i = 1; i < PER_BLOCK; i++)
		KTEST_EXPECT_EQ(t, (unsigned long)(m[i] - m[0]), i * 4 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, (unsigned long)m[PER_BLOCK] & (block - 1), 0);
	KTEST_EXPECT_NE(t, (unsigned long)m[PER_BLOCK], (unsigned long)m[0]);

	unsigned long wrong = 0;
	for (char *q : m)
		for (unsigned int i = 0; i < 3; i++)
			wrong += *(u32 *)(q + i * PAGE_SIZE) != 0x100 + i;
	KTEST_EXPECT_EQ(t, wrong, 0);
	for (char *q : m)
		vm_unmap_ram(q, 3);

	char *big = (char *)vm_map_ram(pages, 33, NUMA_NO_NODE, PAGE_KERNEL);
	KTEST_ASSERT(t, big);
	KTEST_EXPECT(t, find_vm_area(big) == NULL);
	wrong = 0;
	for (unsigned int i = 0; i < 33; i++)
		wrong += *(u32 *)(big + i * PAGE_SIZE) != 0x100 + i;
	KTEST_EXPECT_EQ(t, wrong, 0);
	vm_unmap_ram(big, 33);

	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT(t, !vm_map_ram(pages, 0, NUMA_NO_NODE, PAGE_KERNEL));
	KTEST_FAULT_END(t);

	for (struct page *p : pages)
		__free_page(p);
	usage_end(t, &u);
}

// ---- lazy unmapping and the purge --------------------------------------------------------------

// After vm_unmap_aliases no translation survives of anything unmapped before: neither of a
// freed area nor of pages handed back to a vm_map_ram block, a full block (on no CPU's queue)
// included.
static void unmapped_aliases_fault_after_flush(struct ktest *t)
{
	enum { PER_BLOCK = 16 };
	struct page *pages[3];
	char *m[PER_BLOCK];
	KTEST_MEM_SNAPSHOT(u);
	u8 v;

	usage_begin(&u);
	for (struct page *&p : pages) {
		p = alloc_page(GFP_KERNEL);
		KTEST_ASSERT(t, p);
	}
	tag_pages(pages, 3, 0x42);
	for (char *&q : m) {
		q = (char *)vm_map_ram(pages, 3, NUMA_NO_NODE, PAGE_KERNEL);
		KTEST_ASSERT(t, q);
		KTEST_EXPECT_EQ(t, probe_load(q, &v), 0);
	}
	char *area = (char *)vmalloc(PAGE_SIZE);
	KTEST_ASSERT(t, area);
	KTEST_EXPECT_EQ(t, probe_store(area, 1), 0);

	vm_unmap_ram(m[5], 3);
	vfree(area);
	vm_unmap_aliases();
	KTEST_EXPECT_EQ(t, probe_load(m[5], &v), -EFAULT);
	KTEST_EXPECT_EQ(t, probe_load(area, &v), -EFAULT);
	KTEST_EXPECT_EQ(t, probe_load(m[6], &v), 0);

	for (unsigned int i = 0; i < PER_BLOCK; i++)
		if (i != 5)
			vm_unmap_ram(m[i], 3);
	for (struct page *p : pages)
		__free_page(p);
	usage_end(t, &u);
}

// Freed ranges stay reserved, so that no stale translation can reach a new owner, until more
// than lazy_max_pages() have piled up: then one purge releases them all and the space is used
// again from below. set_iounmap_nonlazy purges the next free at once and leaves the count as
// it was.
static void lazy_ranges_purge_at_the_limit(struct ktest *t)
{
	// 32 MiB per step of the bit length of the number of online CPUs.
	static const struct {
		unsigned int cpus;
		unsigned long pages;
	} limits[] = { { 1, 8192 }, { 2, 16384 }, { 3, 16384 }, { 4, 24576 }, { 7, 24576 }, { 8, 32768 },
		       { 32, 49152 } };
	unsigned long limit = 0;
	KTEST_MEM_SNAPSHOT(u);

	for (const auto &l : limits)
		if (l.cpus <= num_online_cpus())
			limit = l.pages;
	// Each vmalloc(1) takes two pages of space: its page and its guard.
	if ((VMALLOC_LIMIT - VMALLOC_BASE) / PAGE_SIZE < 2 * limit + 1024) {
		printk("ktest:     vmalloc space too small for the lazy limit, skipped\n");
		return;
	}

	usage_begin(&u);
	// set_iounmap_nonlazy makes the next free purge at once, and only the next.
	char *q = (char *)vmalloc(PAGE_SIZE);
	KTEST_ASSERT(t, q);
	KTEST_EXPECT_EQ(t, probe_store(q, 7), 0);
	set_iounmap_nonlazy();
	vfree(q);
	u8 v;
	KTEST_EXPECT_EQ(t, probe_load(q, &v), -EFAULT);

	unsigned long prev = 0, reused_at = 0;
	for (unsigned long n = 1; n <= limit; n++) {
		char *p = (char *)vmalloc(1);
		KTEST_ASSERT(t, p);
		if ((unsigned long)p <= prev) {
			reused_at = n;
			vfree(p);
			break;
		}
		prev = (unsigned long)p;
		vfree(p);
	}
	// The free that makes 2 * k pages exceed the limit purges; allocation k + 1 reuses.
	KTEST_EXPECT_EQ(t, reused_at, limit / 2 + 2);
	usage_end(t, &u);
}

// ---- reserved areas ----------------------------------------------------------------------------

static void reserved_areas(struct ktest *t)
{
	static const struct {
		unsigned long size, align;
	} io_cases[] = {
		{ 1, PAGE_SIZE }, { PAGE_SIZE, 2 * PAGE_SIZE }, { 3 * PAGE_SIZE, 4 * PAGE_SIZE },
		{ 1024 * 1024, 2 * 1024 * 1024 }, { 3 * 1024 * 1024, 2 * 1024 * 1024 },
	};
	KTEST_MEM_SNAPSHOT(u);

	usage_begin(&u);
	// I/O areas are aligned to their size's bit length, between a page and 2 MiB.
	for (const auto &c : io_cases) {
		unsigned long size = c.size;
		struct vm_struct *a = get_vm_area(size, VMAREA_IOREMAP);
		KTEST_ASSERT(t, a);
		KTEST_EXPECT_EQ(t, (unsigned long)a->addr & (c.align - 1), 0);
		KTEST_EXPECT_EQ(t, a->size, PAGE_ALIGN(size) + PAGE_SIZE);
		KTEST_EXPECT_EQ(t, a->flags, VMAREA_IOREMAP);
		free_vm_area(a);
	}

	KTEST_EXPECT(t, !get_vm_area(0, VMAREA_ALLOC));
	KTEST_EXPECT(t, !get_vm_area(ULONG_MAX - 100, VMAREA_ALLOC));

	// An explicit range is kept to; removal hands back the descriptor once, sized to what was
	// mapped.
	struct vm_struct *outer = get_vm_area(16 * PAGE_SIZE, VMAREA_ALLOC);
	KTEST_ASSERT(t, outer);
	unsigned long lo = (unsigned long)outer->addr;
	free_vm_area(outer);
	vm_unmap_aliases();
	struct vm_struct *a = __get_vm_area(2 * PAGE_SIZE, VMAREA_MAP, lo + 4 * PAGE_SIZE,
					    lo + 8 * PAGE_SIZE);
	KTEST_ASSERT(t, a);
	KTEST_EXPECT_EQ(t, (unsigned long)a->addr, lo + 4 * PAGE_SIZE);
	KTEST_EXPECT(t, find_vm_area((char *)a->addr + PAGE_SIZE) == a);
	KTEST_EXPECT(t, remove_vm_area((char *)a->addr + PAGE_SIZE) == NULL);
	KTEST_EXPECT(t, remove_vm_area(a->addr) == a);
	KTEST_EXPECT_EQ(t, a->size, 2 * PAGE_SIZE);
	KTEST_EXPECT(t, remove_vm_area(a->addr) == NULL);
	KTEST_EXPECT(t, find_vm_area(a->addr) == NULL);
	kfree(a);

	struct vm_struct *ng = __get_vm_area(2 * PAGE_SIZE, VMAREA_MAP | VMAREA_NO_GUARD,
					     lo + 12 * PAGE_SIZE, lo + 14 * PAGE_SIZE);
	KTEST_ASSERT(t, ng);
	KTEST_EXPECT_EQ(t, ng->size, 2 * PAGE_SIZE);
	KTEST_EXPECT(t, remove_vm_area(ng->addr) == ng);
	KTEST_EXPECT_EQ(t, ng->size, 2 * PAGE_SIZE);
	kfree(ng);

	// alloc_vm_area builds the page tables and hands out each entry's address.
	pte_t *ptes[3];
	struct vm_struct *io = alloc_vm_area(3 * PAGE_SIZE, ptes);
	KTEST_ASSERT(t, io);
	KTEST_EXPECT_EQ(t, io->flags, VMAREA_IOREMAP);
	for (unsigned int i = 0; i < 3; i++) {
		unsigned long addr = (unsigned long)io->addr + i * PAGE_SIZE;
		KTEST_EXPECT_EQ(t, (unsigned long)ptes[i], (unsigned long)kernel_pte(addr));
		KTEST_EXPECT(t, pte_none(*ptes[i]));
	}
	free_vm_area(io);

	// map_vm_area fills a reserved area; mapping it twice is refused with a warning.
	struct page *pg[2] = { alloc_page(GFP_KERNEL), alloc_page(GFP_HIGHUSER) };
	KTEST_ASSERT(t, pg[0] && pg[1]);
	tag_pages(pg, 2, 0xab0);
	struct vm_struct *m = get_vm_area(2 * PAGE_SIZE, VMAREA_MAP);
	KTEST_ASSERT(t, m);
	KTEST_EXPECT_EQ(t, map_vm_area(m, PAGE_KERNEL, pg), 0);
	KTEST_EXPECT_EQ(t, *(u32 *)((char *)m->addr + PAGE_SIZE), 0xab1);
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, map_vm_area(m, PAGE_KERNEL, pg), -ENOMEM);
	KTEST_FAULT_END(t);
	unmap_kernel_range((unsigned long)m->addr, 2 * PAGE_SIZE);
	KTEST_EXPECT(t, vmalloc_to_page(m->addr) == NULL);
	KTEST_EXPECT_EQ(t, map_kernel_range_noflush((unsigned long)m->addr, 2 * PAGE_SIZE,
						    PAGE_KERNEL, pg), 2);
	KTEST_EXPECT(t, vmalloc_to_page((char *)m->addr + PAGE_SIZE) == pg[1]);
	free_vm_area(m);
	__free_page(pg[0]);
	__free_page(pg[1]);
	usage_end(t, &u);
}

// ---- copying across areas ----------------------------------------------------------------------

// Inside a reserved stretch [s, s + 16 pages): a 2-page vmalloc area at page 2, an I/O area at
// page 6 with a frame mapped, a 1-page vmalloc area at page 9; the rest holes and guard pages.
static void vread_vwrite_across_holes(struct ktest *t)
{
	KTEST_BIG(char, buf, 12 * PAGE_SIZE);
	KTEST_MEM_SNAPSHOT(u);

	usage_begin(&u);
	struct vm_struct *outer = get_vm_area(16 * PAGE_SIZE, VMAREA_IOREMAP);
	KTEST_ASSERT(t, outer);
	char *s = (char *)outer->addr;
	free_vm_area(outer);
	vm_unmap_aliases();

	char *a = (char *)__vmalloc_node_range(2 * PAGE_SIZE, 1, (unsigned long)s + 2 * PAGE_SIZE,
					       (unsigned long)s + 5 * PAGE_SIZE,
					       GFP_KERNEL | __GFP_HIGHMEM, PAGE_KERNEL, 0,
					       NUMA_NO_NODE, NULL);
	struct vm_struct *io = __get_vm_area(PAGE_SIZE, VMAREA_IOREMAP, (unsigned long)s + 6 * PAGE_SIZE,
					     (unsigned long)s + 8 * PAGE_SIZE);
	char *c = (char *)__vmalloc_node_range(PAGE_SIZE, 1, (unsigned long)s + 9 * PAGE_SIZE,
					       (unsigned long)s + 11 * PAGE_SIZE,
					       GFP_KERNEL | __GFP_HIGHMEM, PAGE_KERNEL, 0,
					       NUMA_NO_NODE, NULL);
	struct page *iopage = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, a && io && c && iopage);
	KTEST_EXPECT_EQ(t, (unsigned long)a, (unsigned long)s + 2 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, (unsigned long)io->addr, (unsigned long)s + 6 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, (unsigned long)c, (unsigned long)s + 9 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, map_vm_area(io, PAGE_KERNEL, &iopage), 0);
	memset(a, 'A', 2 * PAGE_SIZE);
	memset(io->addr, 'I', PAGE_SIZE);
	memset(c, 'C', PAGE_SIZE);

	// What each page of the stretch reads as, from page 1 on.
	static const char expect[] = "\0AA\0\0\0\0\0C\0\0";
	const unsigned long off = 100, count = 11 * PAGE_SIZE - off;
	memset(buf, 'x', sizeof(buf));
	KTEST_EXPECT_EQ(t, vread(buf, s + PAGE_SIZE + off, count), (long)count);
	unsigned long wrong = 0;
	for (unsigned long i = 0; i < count; i++)
		wrong += buf[i] != expect[(i + off) / PAGE_SIZE];
	KTEST_EXPECT_EQ(t, wrong, 0);
	KTEST_EXPECT_EQ(t, buf[count], 'x');

	// Nothing at or above the top of the address space: nothing read, the count clamped.
	KTEST_EXPECT_EQ(t, vread(buf, (char *)(ULONG_MAX - 99), 200), 0);

	memset(buf, 'W', sizeof(buf));
	KTEST_EXPECT_EQ(t, vwrite(buf, s + PAGE_SIZE + off, count), (long)count);
	wrong = 0;
	for (unsigned long i = 0; i < 2 * PAGE_SIZE; i++)
		wrong += a[i] != 'W';
	for (unsigned long i = 0; i < PAGE_SIZE; i++)
		wrong += c[i] != 'W' || ((char *)io->addr)[i] != 'I';
	KTEST_EXPECT_EQ(t, wrong, 0);
	// Only holes and guard pages: nothing written.
	KTEST_EXPECT_EQ(t, vwrite(buf, s + 4 * PAGE_SIZE, 2 * PAGE_SIZE), 0);

	vfree(a);
	vfree(c);
	free_vm_area(io);
	__free_page(iopage);
	usage_end(t, &u);
}

// ---- reports -----------------------------------------------------------------------------------

// Renders every record into buf; returns the number of records.
static int render_vmallocinfo(char *buf, size_t size)
{
	struct seq_buf s;
	loff_t pos = 0;
	int n = 0;

	seq_buf_init(&s, buf, size - 1);
	for (void *v = vmallocinfo_start(&pos); v; v = vmallocinfo_next(v, &pos)) {
		vmallocinfo_show(&s, v);
		n++;
	}
	vmallocinfo_stop(NULL);
	buf[seq_buf_used(&s)] = '\0';
	return n;
}

// The line that starts with the address of p, or null.
static const char *vmallocinfo_line(const char *text, const void *p, char *line, size_t size)
{
	char prefix[16];

	snprintf(prefix, sizeof(prefix), "0x%08lx-", (unsigned long)p);
	for (const char *l = text; *l;) {
		const char *nl = strchr(l, '\n');
		size_t len = nl ? (size_t)(nl - l + 1) : strlen(l);

		if (!strncmp(l, prefix, strlen(prefix))) {
			size_t n = min(len, size - 1);
			memcpy(line, l, n);
			line[n] = '\0';
			return line;
		}
		l += len;
	}
	return NULL;
}

static void vmallocinfo_format(struct ktest *t)
{
	KTEST_BIG(char, text, 32768);
	char want[192], line[192], caller[96];
	KTEST_MEM_SNAPSHOT(u);

	usage_begin(&u);
	struct page *pages[2] = { alloc_page(GFP_KERNEL), alloc_page(GFP_HIGHUSER) };
	void *one = vmalloc(1);
	void *user = vmalloc_user(3 * PAGE_SIZE);
	void *big = vmalloc(1025 * PAGE_SIZE);
	void *mapped = vmap(pages, 2, VMAREA_MAP, PAGE_KERNEL);
	struct vm_struct *io = get_vm_area(PAGE_SIZE, VMAREA_IOREMAP);
	void *ram = vm_map_ram(pages, 2, NUMA_NO_NODE, PAGE_KERNEL);
	KTEST_ASSERT(t, pages[0] && pages[1] && one && user && big && mapped && io && ram);
	io->phys_addr = 0xfee00000;

	const struct {
		const void *addr;
		long size;
		const char *tail;
	} cases[] = {
		{ one, 8192, " pages=1 vmalloc\n" },
		{ user, 16384, " pages=3 vmalloc user\n" },
		{ big, 1026 * 4096, " pages=1025 vmalloc vpages\n" },
		{ find_vm_area(big)->pages, 3 * 4096, " pages=2 vmalloc\n" },
		{ mapped, 12288, " vmap\n" },
		{ io->addr, 8192, " phys=fee00000 ioremap\n" },
	};
	int records = render_vmallocinfo(text, sizeof(text));
	KTEST_EXPECT_GT(t, records, (int)ARRAY_SIZE(cases));
	for (const auto &c : cases) {
		const struct vm_struct *vm = find_vm_area(c.addr);
		KTEST_ASSERT(t, vm && vm->caller);
		snprintf(caller, sizeof(caller), "%pS", vm->caller);
		KTEST_EXPECT_EQ(t, strncmp(caller, "vmallocinfo_format+0x", 21), 0);
		snprintf(want, sizeof(want), "0x%08lx-0x%08lx %7ld %s%s", (unsigned long)c.addr,
			 (unsigned long)c.addr + c.size, c.size, caller, c.tail);
		KTEST_EXPECT_STREQ(t, vmallocinfo_line(text, c.addr, line, sizeof(line)), want);
	}
	KTEST_EXPECT(t, !vmallocinfo_line(text, ram, line, sizeof(line)));
	// A literal line, for the column layout itself.
	snprintf(want, sizeof(want), "0x%08lx-0x%08lx    8192 ", (unsigned long)one,
		 (unsigned long)one + 8192);
	KTEST_EXPECT_EQ(t, strncmp(vmallocinfo_line(text, one, line, sizeof(line)), want, 30), 0);

	// Records come in address order.
	unsigned long prev = 0, unordered = 0;
	for (const char *l = text; l && *l; l = strchr(l, '\n'), l = l ? l + 1 : NULL) {
		unsigned long start = simple_strtoul(l + 2, NULL, 16);
		unordered += start <= prev;
		prev = start;
	}
	KTEST_EXPECT_EQ(t, unordered, 0);

	vm_unmap_ram(ram, 2);
	free_vm_area(io);
	vunmap(mapped);
	vfree(big);
	vfree(user);
	vfree(one);
	__free_page(pages[0]);
	__free_page(pages[1]);
	usage_end(t, &u);
}

static void vmalloc_info_totals(struct ktest *t)
{
	struct vmalloc_info before, during, after;

	vm_unmap_aliases();
	get_vmalloc_info(&before);
	void *p = vmalloc(1);
	KTEST_ASSERT(t, p);
	get_vmalloc_info(&during);
	vfree(p);
	get_vmalloc_info(&after);

	KTEST_EXPECT_EQ(t, during.used, before.used + 8192);
	// A lazily freed range no longer counts.
	KTEST_EXPECT_EQ(t, after.used, before.used);
	KTEST_EXPECT_LE(t, before.largest_chunk, VMALLOC_LIMIT - VMALLOC_BASE - before.used);
	KTEST_EXPECT_GT(t, before.largest_chunk, 0);
}

// ---- per-CPU areas -----------------------------------------------------------------------------

// Ranges at fixed offsets from one base, aligned as asked, placed from the top of the space
// downwards.
static void pcpu_areas_are_congruent(struct ktest *t)
{
	const size_t align = 8 * PAGE_SIZE;
	const unsigned long offsets[] = { 0, 32 * PAGE_SIZE, 8 * PAGE_SIZE };
	const size_t sizes[] = { 8 * PAGE_SIZE, 16 * PAGE_SIZE, 8 * PAGE_SIZE };
	KTEST_MEM_SNAPSHOT(u);

	usage_begin(&u);
	struct vm_struct **vms = pcpu_get_vm_areas(offsets, sizes, 3, align);
	KTEST_ASSERT(t, vms);
	unsigned long base = (unsigned long)vms[0]->addr - offsets[0];
	KTEST_EXPECT_EQ(t, base & (align - 1), 0);
	for (int i = 0; i < 3; i++) {
		KTEST_EXPECT_EQ(t, (unsigned long)vms[i]->addr, base + offsets[i]);
		KTEST_EXPECT_EQ(t, vms[i]->size, sizes[i]);
		KTEST_EXPECT_EQ(t, vms[i]->flags, VMAREA_ALLOC);
		KTEST_EXPECT(t, vms[i]->caller == (const void *)pcpu_get_vm_areas);
		KTEST_EXPECT(t, find_vm_area(vms[i]->addr) == vms[i]);
	}

	// A second set fits into the first one's gaps or below it, with the same layout.
	struct vm_struct **more = pcpu_get_vm_areas(offsets, sizes, 3, align);
	KTEST_ASSERT(t, more);
	unsigned long base2 = (unsigned long)more[0]->addr;
	KTEST_EXPECT_LT(t, base2, base);
	KTEST_EXPECT_EQ(t, base2 & (align - 1), 0);
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_EQ(t, (unsigned long)more[i]->addr, base2 + offsets[i]);

	pcpu_free_vm_areas(more, 3);
	pcpu_free_vm_areas(vms, 3);
	usage_end(t, &u);
}

KTEST_SUITE(vmalloc, KTEST_CASE(size_classes_with_guard_pages), KTEST_CASE(variants_table),
	    KTEST_CASE(failures_report_and_free_everything), KTEST_CASE(address_space_exhaustion),
	    KTEST_CASE(bad_frees_warn_and_change_nothing), KTEST_CASE(vfree_in_interrupt_is_deferred),
	    KTEST_CASE(vmap_page_arrays), KTEST_CASE(vm_map_ram_blocks),
	    KTEST_CASE(unmapped_aliases_fault_after_flush), KTEST_CASE(lazy_ranges_purge_at_the_limit),
	    KTEST_CASE(reserved_areas), KTEST_CASE(vread_vwrite_across_holes),
	    KTEST_CASE(vmallocinfo_format), KTEST_CASE(vmalloc_info_totals),
	    KTEST_CASE(pcpu_areas_are_congruent));
