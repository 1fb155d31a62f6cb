// Tests of kernel mappings of page frames: low frames through the direct mapping, high frames
// through the persistent window and the atomic slots. The high-frame cases need high memory
// (a boot test runs them with 1 GiB); without it they check only that none exists.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/highmem.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/vmstat.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/err.h>
#include <asm/pgtable.h>
#include "../kernel/sched/thread_fixture.h"

static void low_frames_use_the_direct_mapping(struct ktest *t)
{
	struct page *p = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, p);
	void *direct = __va(page_to_pfn(p) << PAGE_SHIFT);
	KTEST_EXPECT_EQ(t, (unsigned long)page_address(p), (unsigned long)direct);
	KTEST_EXPECT_EQ(t, (unsigned long)kmap(p), (unsigned long)direct);
	KTEST_EXPECT_EQ(t, (unsigned long)kmap_to_page(direct), (unsigned long)p);
	kunmap(p);
	unsigned long *a = (unsigned long *)kmap_atomic(p);
	KTEST_EXPECT_EQ(t, (unsigned long)a, (unsigned long)direct);
	a[0] = 0x10f00d;
	kunmap_atomic(a);
	KTEST_EXPECT_EQ(t, *(unsigned long *)direct, 0x10f00dUL);
	__free_page(p);
}

// Takes a high frame, or says (and checks) that the machine has none.
static struct page *high_frame(struct ktest *t)
{
	ktest_high_zone_turn(1);
	struct page *p = alloc_page(GFP_HIGHUSER);

	if (p && PageHighMem(p))
		return p;
	if (p)
		__free_page(p);
	KTEST_EXPECT_EQ(t, totalhigh_pages, 0);
	printk(KERN_INFO "ktest: no high memory, high-frame checks skipped\n");
	return NULL;
}

static void persistent_map_is_counted_and_lazy(struct ktest *t)
{
	struct page *p = high_frame(t);
	if (!p)
		return;

	KTEST_EXPECT(t, !page_address(p));
	unsigned long *a = (unsigned long *)kmap(p);
	KTEST_ASSERT(t, a);
	KTEST_EXPECT_GE(t, (unsigned long)a, PKMAP_BASE);
	KTEST_EXPECT_LT(t, (unsigned long)a, PKMAP_BASE + LAST_PKMAP * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, (unsigned long)page_address(p), (unsigned long)a);
	KTEST_EXPECT_EQ(t, (unsigned long)kmap_to_page(a), (unsigned long)p);

	// The window and an atomic slot reach the same frame.
	a[0] = 0x600dcafe;
	unsigned long *b = (unsigned long *)kmap_atomic(p);
	KTEST_EXPECT_NE(t, (unsigned long)b, (unsigned long)a);
	KTEST_EXPECT_EQ(t, b[0], 0x600dcafe);
	b[1] = 0xfeedf00d;
	// A low frame's atomic mapping, nested in the slot's, takes no slot: its unmap leaves the
	// high frame's slot in place.
	struct page *low = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, low);
	void *l = kmap_atomic(low);
	KTEST_EXPECT_EQ(t, (unsigned long)l, (unsigned long)lowmem_page_address(low));
	kunmap_atomic(l);
	__free_page(low);
	KTEST_EXPECT_EQ(t, (unsigned long)kmap_atomic_to_page(b), (unsigned long)p);
	KTEST_EXPECT_EQ(t, b[0], 0x600dcafe);
	kunmap_atomic(b);
	KTEST_EXPECT_EQ(t, a[1], 0xfeedf00d);

	// A second use shares the mapping; the last unmap leaves it in place until a sweep.
	KTEST_EXPECT_EQ(t, (unsigned long)kmap(p), (unsigned long)a);
	kunmap(p);
	kunmap(p);
	KTEST_EXPECT_EQ(t, (unsigned long)page_address(p), (unsigned long)a);
	kmap_flush_unused();
	KTEST_EXPECT(t, !page_address(p));
	__free_page(p);
}

// More frames than the window has slots, each mapped and unmapped in turn: the search wraps
// around and sweeps, and every frame still reads back through a reused slot what was written.
static void window_wraps_and_reuses_slots(struct ktest *t)
{
	const unsigned int n = LAST_PKMAP + LAST_PKMAP / 2;
	static struct page *frames[LAST_PKMAP + LAST_PKMAP / 2];
	unsigned int got = 0, wrong = 0;

	struct page *first = high_frame(t);
	if (!first)
		return;
	frames[got++] = first;
	ktest_high_zone_turn(n);
	while (got < n) {
		struct page *p = alloc_page(GFP_HIGHUSER);
		if (!p || !PageHighMem(p)) {
			if (p)
				__free_page(p);
			break;
		}
		frames[got++] = p;
	}
	KTEST_EXPECT_EQ(t, got, n);
	for (unsigned int i = 0; i < got; i++) {
		unsigned long *v = (unsigned long *)kmap(frames[i]);
		v[0] = page_to_pfn(frames[i]);
		v[PAGE_SIZE / sizeof(long) - 1] = ~page_to_pfn(frames[i]);
		kunmap(frames[i]);
	}
	for (unsigned int i = 0; i < got; i++) {
		unsigned long *v = (unsigned long *)kmap(frames[i]);
		wrong += v[0] != page_to_pfn(frames[i]) ||
			 v[PAGE_SIZE / sizeof(long) - 1] != ~page_to_pfn(frames[i]);
		kunmap(frames[i]);
	}
	KTEST_EXPECT_EQ(t, wrong, 0);
	kmap_flush_unused();
	for (unsigned int i = 0; i < got; i++)
		__free_page(frames[i]);
}

// With every slot of the window in use, kmap of another high frame sleeps uninterruptibly until a
// kunmap leaves a slot unused; the sleeper then sweeps, takes that slot and reaches its frame.
struct kmap_sleeper {
	struct page *page;
	unsigned long *addr;
	struct completion done;
};

static int kmap_sleeper_fn(void *data)
{
	struct kmap_sleeper *s = (struct kmap_sleeper *)data;

	s->addr = (unsigned long *)kmap(s->page);
	complete(&s->done);
	return 0;
}

static void full_window_sleeps_until_kunmap(struct ktest *t)
{
	static struct page *frames[LAST_PKMAP + 1];
	static struct kmap_sleeper s;
	unsigned int got = 0;

	struct page *first = high_frame(t);
	if (!first)
		return;
	frames[got++] = first;
	ktest_high_zone_turn(LAST_PKMAP);
	while (got < ARRAY_SIZE(frames)) {
		struct page *p = alloc_page(GFP_HIGHUSER);
		if (!p || !PageHighMem(p)) {
			if (p)
				__free_page(p);
			break;
		}
		frames[got++] = p;
	}
	KTEST_ASSERT(t, got == ARRAY_SIZE(frames));
	kmap_flush_unused();
	for (unsigned int i = 0; i < LAST_PKMAP; i++)
		*(unsigned long *)kmap(frames[i]) = i;

	s.page = frames[LAST_PKMAP];
	s.addr = NULL;
	init_completion(&s.done);
	struct task_struct *k = kthread_create(kmap_sleeper_fn, &s, "ktest_kmap");
	KTEST_ASSERT(t, !IS_ERR(k));
	kthread_bind(k, smp_processor_id());
	run_until_sleep(k);
	KTEST_EXPECT_EQ(t, k->state, TASK_UNINTERRUPTIBLE);
	KTEST_EXPECT(t, !completion_done(&s.done));
	KTEST_EXPECT(t, !page_address(s.page));

	unsigned long *freed = (unsigned long *)page_address(frames[7]);
	kunmap(frames[7]);
	wait_for_completion(&s.done);
	KTEST_EXPECT_EQ(t, (unsigned long)s.addr, (unsigned long)freed);
	KTEST_EXPECT(t, !page_address(frames[7]));
	s.addr[0] = 0x5eeded;
	unsigned long *atomic = (unsigned long *)kmap_atomic(s.page);
	KTEST_EXPECT_EQ(t, atomic[0], 0x5eededUL);
	kunmap_atomic(atomic);

	kunmap(s.page);
	unsigned int wrong = 0;
	for (unsigned int i = 0; i < LAST_PKMAP; i++) {
		if (i == 7)
			continue;
		wrong += *(unsigned long *)page_address(frames[i]) != i;
		kunmap(frames[i]);
	}
	KTEST_EXPECT_EQ(t, wrong, 0);
	kmap_flush_unused();
	for (struct page *p : frames)
		__free_page(p);
}

// This CPU's page lists given back and its counter changes folded in: the zones' counts lag
// behind by up to the per-CPU thresholds that start-up sets.
static unsigned long free_highpages_now(void)
{
	drain_local_pages(NULL);
	refresh_cpu_vm_stats();
	return nr_free_highpages();
}

static void free_high_pages_are_counted(struct ktest *t)
{
	unsigned long before = free_highpages_now();
	struct page *p = high_frame(t);
	if (!p) {
		KTEST_EXPECT_EQ(t, before, 0);
		return;
	}
	KTEST_EXPECT_LT(t, free_highpages_now(), before);
	__free_page(p);
	KTEST_EXPECT_EQ(t, free_highpages_now(), before);
}

// Every high frame given to the allocator at start-up is one the high zone manages: the zone's
// watermarks, fairness batch and /proc/zoneinfo's "managed" follow from that count.
static void high_zone_manages_its_frames(struct ktest *t)
{
	struct zone *zone = &contig_page_data.node_zones[ZONE_HIGHMEM];

	KTEST_EXPECT_EQ(t, zone->managed_pages, totalhigh_pages);
	if (totalhigh_pages)
		KTEST_EXPECT_GT(t, high_wmark_pages(zone), 0UL);
}

KTEST_SUITE(highmem, KTEST_CASE(high_zone_manages_its_frames), KTEST_CASE(low_frames_use_the_direct_mapping),
	    KTEST_CASE(persistent_map_is_counted_and_lazy), KTEST_CASE(window_wraps_and_reuses_slots),
	    KTEST_CASE(full_window_sleeps_until_kunmap), KTEST_CASE(free_high_pages_are_counted));
