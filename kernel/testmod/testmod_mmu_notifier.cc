// An observer of user address spaces, as a secondary translation would register one: it
// records every callback with its range, so that its suite can check what the core memory code
// announces and when. Nothing in the kernel registers an observer of its own; this one is loaded
// only by tests.
#include <norvo/init.h>
#include <norvo/modinfo.h>
#include <norvo/module.h>
#include <norvo/mmu_notifier.h>
#include <norvo/slab.h>
#include <norvo/spinlock.h>
#include <norvo/err.h>
#include "testmod_mmu_notifier.h"

// Hooks a notifier into one mm and logs the callbacks it gets in a fixed array inside the
// observer. Attaching registers the embedded mn with obs_ops; the callbacks then hand their kind
// and addresses to record, which finds the observer from mn. The caller drains the log with
// mmn_observer_events, sets the answer to the young queries with mmn_observer_set_young, and ends
// with mmn_observer_detach, which frees the observer. The lock covers n and ev, shared by
// callbacks and reader.
struct mmn_observer {
	struct mmu_notifier mn;
	struct mm_struct *mm;
	spinlock_t lock;
	unsigned int n;
	struct mmn_event ev[MMN_OBSERVER_EVENTS];
	// Answers of the accessed-state queries.
	int young;
};

static void record(struct mmu_notifier *mn, u8 kind, unsigned long start, unsigned long end)
{
	struct mmn_observer *o = container_of(mn, struct mmn_observer, mn);
	unsigned long flags;

	spin_lock_irqsave(&o->lock, flags);
	if (o->n < MMN_OBSERVER_EVENTS) {
		o->ev[o->n].kind = kind;
		o->ev[o->n].start = start;
		o->ev[o->n].end = end;
	}
	// Counts on past the end of ev so that losses show: after 40 callbacks ev holds the first 32
	// and n is 40.
	o->n++;
	spin_unlock_irqrestore(&o->lock, flags);
}

static void obs_release(struct mmu_notifier *mn, struct mm_struct *mm)
{
	(void)mm;
	record(mn, MMN_RELEASE, 0, 0);
}

static int obs_clear_flush_young(struct mmu_notifier *mn, struct mm_struct *mm,
				 unsigned long start, unsigned long end)
{
	(void)mm;
	record(mn, MMN_CLEAR_FLUSH_YOUNG, start, end);
	// Asking does not reset the answer: it starts at 0 from kzalloc and stays until
	// mmn_observer_set_young changes it.
	return container_of(mn, struct mmn_observer, mn)->young;
}

static int obs_test_young(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long address)
{
	(void)mm;
	record(mn, MMN_TEST_YOUNG, address, 0);
	return container_of(mn, struct mmn_observer, mn)->young;
}

static void obs_change_pte(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long address,
			   pte_t pte)
{
	(void)mm;
	(void)pte;
	record(mn, MMN_CHANGE_PTE, address, 0);
}

static void obs_invalidate_page(struct mmu_notifier *mn, struct mm_struct *mm,
				unsigned long address)
{
	(void)mm;
	record(mn, MMN_INVALIDATE_PAGE, address, 0);
}

static void obs_range_start(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long start,
			    unsigned long end)
{
	(void)mm;
	record(mn, MMN_RANGE_START, start, end);
}

static void obs_range_end(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long start,
			  unsigned long end)
{
	(void)mm;
	record(mn, MMN_RANGE_END, start, end);
}

static void obs_range(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long start,
		      unsigned long end)
{
	(void)mm;
	record(mn, MMN_RANGE, start, end);
}

static const struct mmu_notifier_ops obs_ops = {
	.release = obs_release,
	.clear_flush_young = obs_clear_flush_young,
	.test_young = obs_test_young,
	.change_pte = obs_change_pte,
	.invalidate_page = obs_invalidate_page,
	.invalidate_range_start = obs_range_start,
	.invalidate_range_end = obs_range_end,
	.invalidate_range = obs_range,
};

struct mmn_observer *mmn_observer_attach(struct mm_struct *mm)
{
	struct mmn_observer *o = (struct mmn_observer *)kzalloc(sizeof(*o), GFP_KERNEL);
	int err;

	if (!o)
		return (struct mmn_observer *)ERR_PTR(-ENOMEM);
	spin_lock_init(&o->lock);
	o->mn.ops = &obs_ops;
	o->mm = mm;
	// Callbacks can arrive as soon as this succeeds, so lock, ops and mm are set before it.
	err = mmu_notifier_register(&o->mn, mm);
	if (err) {
		kfree(o);
		return (struct mmn_observer *)ERR_PTR(err);
	}
	return o;
}
EXPORT_SYMBOL(mmn_observer_attach);

unsigned int mmn_observer_events(struct mmn_observer *o, struct mmn_event *ev, unsigned int max)
{
	unsigned long flags;
	unsigned int n;

	spin_lock_irqsave(&o->lock, flags);
	n = o->n;
	// With n 40 and max 64, 32 events are copied and 40 returned; with n 10 and max 8, the last
	// two are discarded by the reset below.
	for (unsigned int i = 0; i < n && i < max && i < MMN_OBSERVER_EVENTS; i++)
		ev[i] = o->ev[i];
	// Reset under the same lock hold as the copy, or an event recorded in between would vanish
	// uncounted.
	o->n = 0;
	spin_unlock_irqrestore(&o->lock, flags);
	return n;
}
EXPORT_SYMBOL(mmn_observer_events);

void mmn_observer_set_young(struct mmn_observer *o, int young)
{
	o->young = young;
}
EXPORT_SYMBOL(mmn_observer_set_young);

void mmn_observer_detach(struct mmn_observer *o)
{
	// The mm's notifier list links to mn inside o, so unregistering must come before the free.
	mmu_notifier_unregister(&o->mn, o->mm);
	kfree(o);
}
EXPORT_SYMBOL(mmn_observer_detach);

static int __init testmod_mmu_notifier_init(void)
{
	return 0;
}

// Detaches nothing: observers must be gone before unload, as obs_ops and its callbacks live in
// this module.
static void __exit testmod_mmu_notifier_exit(void)
{
}

module_init(testmod_mmu_notifier_init);
module_exit(testmod_mmu_notifier_exit);
MODULE_LICENSE("GPL");
MODULE_AUTHOR("Norvo developers");
MODULE_DESCRIPTION("records the MMU-notifier callbacks of the address spaces it observes");
