// Observers of an address space: what the memory code announces to them for each kind of change
// (recorded by the observer module the test image carries), their registration and record,
// release at teardown and at unregistering, and the combined answers of the accessed-state
// queries.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/ktest_module.h>
#include <norvo/mmu_notifier.h>
#include <norvo/mm.h>
#include <norvo/mman.h>
#include <norvo/rmap.h>
#include <norvo/err.h>
#include <norvo/sched.h>
#include <norvo/syscalls.h>
#include <asm/pgtable.h>
#include "user_mm_fixture.h"
#include "../kernel/testmod/testmod_mmu_notifier.h"

KTEST_MODULE_IMAGE(testmod_mmu_notifier);

// ---- notifiers of the suite's own -----------------------------------------------------------------

struct counting_notifier {
	struct mmu_notifier mn;
	unsigned int releases;
	unsigned int callbacks; // every other slot
	int young;              // answer of both accessed-state queries
};

static void cn_release(struct mmu_notifier *mn, struct mm_struct *)
{
	container_of(mn, struct counting_notifier, mn)->releases++;
}

static int cn_young(struct mmu_notifier *mn, struct mm_struct *, unsigned long, unsigned long)
{
	struct counting_notifier *c = container_of(mn, struct counting_notifier, mn);

	c->callbacks++;
	return c->young;
}

static int cn_test_young(struct mmu_notifier *mn, struct mm_struct *, unsigned long)
{
	struct counting_notifier *c = container_of(mn, struct counting_notifier, mn);

	c->callbacks++;
	return c->young;
}

static void cn_range(struct mmu_notifier *mn, struct mm_struct *, unsigned long, unsigned long)
{
	container_of(mn, struct counting_notifier, mn)->callbacks++;
}

static const struct mmu_notifier_ops counting_ops = {
	.release = cn_release,
	.clear_flush_young = cn_young,
	.test_young = cn_test_young,
	.invalidate_range_start = cn_range,
	.invalidate_range_end = cn_range,
};

// Every slot empty: dispatching to it must skip it.
static const struct mmu_notifier_ops empty_ops = {};

#define MN_BASE 0x20000000UL

// Two observers share one record per address space; the record of the second registration is
// freed, and the record itself at the final free (no memory is left behind). A fork's copy has
// no observer. The observers answer the accessed-state queries combined: the OR of all for
// clear_flush_young, the first non-zero for test_young; an observer without slots is skipped.
static void two_observers_share_one_record(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	static const struct {
		int a, b;
		int clear, test;
	} answers[] = {
		{ 0, 0, 0, 0 }, { 1, 0, 1, 1 }, { 0, 1, 1, 1 }, { 1, 1, 1, 1 }, { 0, 2, 2, 2 },
	};
	struct counting_notifier a = {}, b = {};
	struct mmu_notifier empty = {};
	struct mmu_notifier_mm *record;
	struct mm_struct *mm, *child;
	int count;

	a.mn.ops = b.mn.ops = &counting_ops;
	empty.ops = &empty_ops;
	ktest_mem_take(&before);
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	KTEST_EXPECT(t, !mm->mmu_notifier_mm);
	count = atomic_read(&mm->mm_count);
	KTEST_EXPECT_EQ(t, mmu_notifier_register(&a.mn, mm), 0);
	record = mm->mmu_notifier_mm;
	KTEST_EXPECT(t, record != NULL);
	KTEST_EXPECT_EQ(t, mmu_notifier_register(&b.mn, mm), 0);
	KTEST_EXPECT_EQ(t, mmu_notifier_register(&empty, mm), 0);
	KTEST_EXPECT(t, mm->mmu_notifier_mm == record);
	// One reference per observer.
	KTEST_EXPECT_EQ(t, atomic_read(&mm->mm_count), count + 3);

	for (auto &r : answers) {
		a.young = r.a;
		b.young = r.b;
		a.callbacks = b.callbacks = 0;
		KTEST_EXPECT_EQ(t, mmu_notifier_clear_flush_young(mm, MN_BASE, MN_BASE + PAGE_SIZE),
				r.clear);
		// Every observer is asked to clear its state.
		KTEST_EXPECT_EQ(t, a.callbacks, 1U);
		KTEST_EXPECT_EQ(t, b.callbacks, 1U);
		KTEST_EXPECT_EQ(t, mmu_notifier_test_young(mm, MN_BASE), r.test);
	}

	KTEST_ASSERT(t, anon_mmap(MN_BASE, PAGE_SIZE, RW, PRIV) == (long)MN_BASE);
	KTEST_EXPECT_EQ(t, put_user_u32(MN_BASE, 7), 0);
	child = dup_mm(current);
	KTEST_ASSERT(t, child);
	KTEST_EXPECT(t, !child->mmu_notifier_mm);
	mmput(child);

	user_mm_leave(mm);
	KTEST_EXPECT_EQ(t, a.releases, 1U);
	KTEST_EXPECT_EQ(t, b.releases, 1U);
	mmu_notifier_unregister(&a.mn, mm);
	mmu_notifier_unregister(&empty, mm);
	KTEST_EXPECT_EQ(t, a.releases, 1U);
	mmu_notifier_unregister(&b.mn, mm); // the final free
	KTEST_EXPECT_EQ(t, b.releases, 1U);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

static unsigned int queued_ran;

static void queued_callback(struct rcu_head *)
{
	queued_ran++;
}

// Unregistering a live observer tells it once and no later change reaches it; one removed
// without release is not told, and a callback it queues has run once the domain is synchronised.
// An observer whose address space went first was released by the teardown and is not told again.
static void release_once_each_way(struct ktest *t)
{
	struct counting_notifier live = {}, quiet = {}, late = {};
	struct rcu_head head;
	struct mm_struct *mm = user_mm_enter();

	KTEST_ASSERT(t, mm);
	live.mn.ops = quiet.mn.ops = late.mn.ops = &counting_ops;
	KTEST_ASSERT(t, anon_mmap(MN_BASE, 4 * PAGE_SIZE, RW, PRIV) == (long)MN_BASE);
	KTEST_EXPECT_EQ(t, mmu_notifier_register(&live.mn, mm), 0);
	KTEST_EXPECT_EQ(t, mmu_notifier_register(&quiet.mn, mm), 0);
	KTEST_EXPECT_EQ(t, mmu_notifier_register(&late.mn, mm), 0);

	mmu_notifier_unregister(&live.mn, mm);
	KTEST_EXPECT_EQ(t, live.releases, 1U);
	KTEST_EXPECT(t, hlist_unhashed(&live.mn.hlist));

	mmu_notifier_unregister_no_release(&quiet.mn, mm);
	queued_ran = 0;
	mmu_notifier_call_srcu(&head, queued_callback);
	mmu_notifier_synchronize();
	KTEST_EXPECT_EQ(t, queued_ran, 1U);
	KTEST_EXPECT_EQ(t, quiet.releases, 0U);

	live.callbacks = quiet.callbacks = late.callbacks = 0;
	KTEST_EXPECT_EQ(t, sys_munmap(MN_BASE, PAGE_SIZE), 0L);
	KTEST_EXPECT_EQ(t, live.callbacks, 0U);
	KTEST_EXPECT_EQ(t, quiet.callbacks, 0U);
	KTEST_EXPECT_EQ(t, late.callbacks, 2U); // the start and the end

	user_mm_leave(mm);
	KTEST_EXPECT_EQ(t, late.releases, 1U);
	KTEST_EXPECT(t, hlist_unhashed(&late.mn.hlist));
	mmu_notifier_unregister(&late.mn, mm);
	KTEST_EXPECT_EQ(t, late.releases, 1U);
	KTEST_EXPECT_EQ(t, live.releases + quiet.releases, 1U);
}

// A signal pending at registration: -EINTR, no record made, nothing held (a second try after the
// signal goes succeeds, which takes every lock again).
static void registration_interrupted_by_signal(struct ktest *t)
{
	struct counting_notifier c = {};
	struct mm_struct *mm = user_mm_enter();
	int count;

	KTEST_ASSERT(t, mm);
	count = atomic_read(&mm->mm_count);
	c.mn.ops = &counting_ops;
	KTEST_ASSERT(t, anon_mmap(MN_BASE, PAGE_SIZE, RW, PRIV) == (long)MN_BASE);
	set_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
	KTEST_EXPECT_EQ(t, mmu_notifier_register(&c.mn, mm), -EINTR);
	clear_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
	KTEST_EXPECT(t, !mm->mmu_notifier_mm);
	KTEST_EXPECT_EQ(t, atomic_read(&mm->mm_count), count);
	KTEST_EXPECT_EQ(t, mmu_notifier_register(&c.mn, mm), 0);
	user_mm_leave(mm);
	mmu_notifier_unregister(&c.mn, mm);
	KTEST_EXPECT_EQ(t, c.releases, 1U);
}

// ---- what the memory code announces -----------------------------------------------------------

typedef void mmn_observer_set_young_t(struct mmn_observer *o, int young);

struct observer_calls {
	mmn_observer_attach_t *attach;
	mmn_observer_events_t *events;
	mmn_observer_detach_t *detach;
	mmn_observer_set_young_t *set_young;
};

static bool observer_calls_get(struct ktest *t, struct observer_calls *c)
{
	KTEST_EXPECT_EQ(t, ktest_module_load(KTEST_MODULE(testmod_mmu_notifier)), 0);
	c->attach = ktest_module_symbol<mmn_observer_attach_t>("mmn_observer_attach");
	c->events = ktest_module_symbol<mmn_observer_events_t>("mmn_observer_events");
	c->detach = ktest_module_symbol<mmn_observer_detach_t>("mmn_observer_detach");
	c->set_young = ktest_module_symbol<mmn_observer_set_young_t>("mmn_observer_set_young");
	return c->attach && c->events && c->detach && c->set_young;
}

#define P(n) (MN_BASE + (n) * PAGE_SIZE)

struct change_case {
	const char *name;
	// Run with the observer attached, on 8 pages at MN_BASE, each written once, page 3 only
	// read (the shared zero page). The child of a fork is given back by the case.
	void (*run)(struct ktest *t);
	unsigned long start, end; // the bracketed range
	// Must be seen inside the bracket (0: nothing asked), at `at`.
	u8 inside;
	unsigned long at;
	unsigned int brackets;
};

static void run_mprotect(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, sys_mprotect(P(1), 2 * PAGE_SIZE, PROT_READ), 0L);
}

static void run_munmap(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, sys_munmap(P(5), 2 * PAGE_SIZE), 0L);
}

static void run_dontneed(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, sys_madvise(P(2), 3 * PAGE_SIZE, MEMADV_DONT_NEED), 0L);
	KTEST_EXPECT_EQ(t, get_user_u32(P(2)), 0U);
}

static void run_zero_page_cow(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, put_user_u32(P(3) + 8, 5), 0);
}

static void run_mremap(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, sys_mremap(P(6), 2 * PAGE_SIZE, 2 * PAGE_SIZE,
				      REMAP_MAY_MOVE | REMAP_FIXED_ADDR, P(20)),
			(long)P(20));
	KTEST_EXPECT_EQ(t, get_user_u32(P(20)), 6U);
}

static void run_fork(struct ktest *t)
{
	struct mm_struct *child = dup_mm(current);

	KTEST_ASSERT(t, child);
	mmput(child);
}

static const struct change_case change_cases[] = {
	{ "mprotect", run_mprotect, P(1), P(3), MMN_RANGE, P(1), 1 },
	{ "munmap", run_munmap, P(5), P(7), MMN_RANGE, P(5), 1 },
	{ "MADV_DONTNEED", run_dontneed, P(2), P(5), MMN_RANGE, P(2), 1 },
	{ "copy of the zero page", run_zero_page_cow, P(3), P(4), MMN_CHANGE_PTE, P(3) + 8, 1 },
	// The move, then the unmapping of the old range.
	{ "mremap", run_mremap, P(6), P(8), MMN_RANGE, P(6), 2 },
	{ "fork", run_fork, P(0), P(8), 0, 0, 1 },
};

// Each change of entries is bracketed by starts and ends of exactly its range, never nested, with the
// flushes inside the bracket reported as range invalidations and a copy-on-write's new entry
// announced; every event lies within the range and none comes outside the bracket but flushes
// of the gather. Building an entry where none was (a first touch) is not a change.
static void changes_are_bracketed(struct ktest *t)
{
	static struct mmn_event ev[MMN_OBSERVER_EVENTS];
	struct observer_calls calls;

	KTEST_ASSERT(t, observer_calls_get(t, &calls));
	for (const struct change_case &c : change_cases) {
		struct mm_struct *mm = user_mm_enter();
		struct mmn_observer *o;
		unsigned int n, starts = 0, ends = 0, inside = 0, outside = 0;
		bool open = false;

		KTEST_ASSERT(t, mm);
		KTEST_ASSERT(t, anon_mmap(MN_BASE, 8 * PAGE_SIZE, RW, PRIV) == (long)MN_BASE);
		for (unsigned int i = 0; i < 8; i++)
			if (i == 3)
				KTEST_EXPECT_EQ(t, get_user_u32(P(i)), 0U);
			else
				KTEST_EXPECT_EQ(t, put_user_u32(P(i), i), 0);
		o = calls.attach(mm);
		KTEST_ASSERT(t, !IS_ERR(o));
		// First touches of more pages: nothing to tell.
		KTEST_EXPECT_EQ(t, calls.events(o, ev, MMN_OBSERVER_EVENTS), 0U);
		c.run(t);
		n = calls.events(o, ev, MMN_OBSERVER_EVENTS);
		KTEST_EXPECT(t, n > 0 && n <= MMN_OBSERVER_EVENTS);
		if (n > MMN_OBSERVER_EVENTS)
			n = MMN_OBSERVER_EVENTS;
		for (unsigned int i = 0; i < n; i++) {
			const struct mmn_event &e = ev[i];

			switch (e.kind) {
			case MMN_RANGE_START:
				KTEST_EXPECT(t, !open);
				open = true;
				starts++;
				KTEST_EXPECT_EQ(t, e.start, c.start);
				KTEST_EXPECT_EQ(t, e.end, c.end);
				break;
			case MMN_RANGE_END:
				KTEST_EXPECT(t, open);
				open = false;
				ends++;
				KTEST_EXPECT_EQ(t, e.start, c.start);
				KTEST_EXPECT_EQ(t, e.end, c.end);
				break;
			case MMN_RANGE:
				KTEST_EXPECT(t, e.start >= c.start && e.end <= c.end && e.start < e.end);
				if (open && c.inside == MMN_RANGE)
					inside++;
				if (!open)
					outside++;
				break;
			case MMN_CHANGE_PTE:
				KTEST_EXPECT(t, open);
				KTEST_EXPECT_EQ(t, e.start, c.at);
				if (c.inside == MMN_CHANGE_PTE)
					inside++;
				break;
			default:
				ktest_fail(t, __FILE__, __LINE__, "%s: event %u of kind %u", c.name, i,
					   e.kind);
			}
		}
		if (starts != c.brackets || ends != c.brackets || (c.inside && !inside))
			ktest_fail(t, __FILE__, __LINE__, "%s: %u starts, %u ends, %u inside", c.name,
				   starts, ends, inside);
		KTEST_EXPECT(t, !open);
		// Only the gather's flush after the bracket of an unmapping.
		KTEST_EXPECT(t, outside <= 1);
		calls.detach(o);
		user_mm_leave(mm);
	}
}

static int pte_read(pte_t *pte, pgtable_t, unsigned long, void *data)
{
	*(pte_t *)data = *pte;
	return 0;
}

// Reclaim's test of a page asks the observers too: a page whose own entry is old but which a
// secondary mapping used is referenced, and the question covers exactly that page.
static void reclaim_asks_and_tells(struct ktest *t)
{
	static struct mmn_event ev[MMN_OBSERVER_EVENTS];
	static const struct {
		int secondary;
		int referenced; // by a second ask, the entry old by then
	} cases[] = { { 0, 0 }, { 1, 1 } };
	struct observer_calls calls;

	KTEST_ASSERT(t, observer_calls_get(t, &calls));
	for (auto &c : cases) {
		struct mm_struct *mm = user_mm_enter();
		struct mmn_observer *o;
		struct page *page;
		unsigned long flags;
		unsigned int n;
		pte_t pte = __pte(0);

		KTEST_ASSERT(t, mm);
		KTEST_ASSERT(t, anon_mmap(MN_BASE, PAGE_SIZE, RW, PRIV) == (long)MN_BASE);
		KTEST_EXPECT_EQ(t, put_user_u32(MN_BASE, 1), 0);
		KTEST_ASSERT(t, !apply_to_page_range(mm, MN_BASE, PAGE_SIZE, pte_read, &pte));
		KTEST_ASSERT(t, pte_present(pte));
		page = pfn_to_page(pte_pfn(pte));
		o = calls.attach(mm);
		KTEST_ASSERT(t, !IS_ERR(o));
		calls.set_young(o, c.secondary);
		// The entry was young from the touch.
		KTEST_EXPECT_EQ(t, page_referenced(page, 0, NULL, &flags), 1);
		KTEST_EXPECT_EQ(t, page_referenced(page, 0, NULL, &flags), c.referenced);
		n = calls.events(o, ev, MMN_OBSERVER_EVENTS);
		KTEST_EXPECT_EQ(t, n, 2U);
		for (unsigned int i = 0; i < n && i < 2; i++) {
			KTEST_EXPECT_EQ(t, ev[i].kind, (u8)MMN_CLEAR_FLUSH_YOUNG);
			KTEST_EXPECT_EQ(t, ev[i].start, MN_BASE);
			KTEST_EXPECT_EQ(t, ev[i].end, MN_BASE + PAGE_SIZE);
		}
		calls.detach(o);
		user_mm_leave(mm);
	}
}

KTEST_SUITE(mmu_notifier, KTEST_CASE(two_observers_share_one_record),
	    KTEST_CASE(release_once_each_way), KTEST_CASE(registration_interrupted_by_signal),
	    KTEST_CASE(changes_are_bracketed), KTEST_CASE(reclaim_asks_and_tells));
