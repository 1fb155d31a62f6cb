// Observers of user address spaces. Registration holds every reverse-map lock of the address
// space, so no change of its entries is half done while an observer joins: an observer never
// sees the end of an invalidation whose start it missed. Walks of an observer list run inside
// one sleepable-RCU domain, as callbacks may block; removal waits for the walks in progress.
#include <norvo/mmu_notifier.h>
#include <norvo/mm.h>
#include <norvo/rculist.h>
#include <norvo/slab.h>
#include <norvo/sched.h>
#include <norvo/module.h>
#include <norvo/init.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <norvo/poison.h>

static struct srcu_struct srcu;
static bool srcu_ready;

void mmu_notifier_call_srcu(struct rcu_head *rcu, void (*func)(struct rcu_head *rcu))
{
	call_srcu(&srcu, rcu, func);
}
EXPORT_SYMBOL(mmu_notifier_call_srcu);

void mmu_notifier_synchronize(void)
{
	// Waits for the grace period, then for the callbacks queued before it.
	srcu_barrier(&srcu);
}
EXPORT_SYMBOL(mmu_notifier_synchronize);

// The last user is gone and the pages are about to be freed: every observer drops its
// secondary entries first.
void __mmu_notifier_release(struct mm_struct *mm)
{
	struct mmu_notifier_mm *mnm = mm->mmu_notifier_mm;
	struct mmu_notifier *mn;
	int id;

	id = srcu_read_lock(&srcu);
	hlist_for_each_entry_rcu(mn, &mnm->list, hlist)
		if (mn->ops->release)
			mn->ops->release(mn, mm);
	spin_lock(&mnm->lock);
	while (!hlist_empty(&mnm->list)) {
		mn = hlist_entry(mnm->list.first, struct mmu_notifier, hlist);
		// Unhashed: a later unregister calls no second release.
		hlist_del_init_rcu(&mn->hlist);
	}
	spin_unlock(&mnm->lock);
	srcu_read_unlock(&srcu, id);
	// A concurrent unregister's release has run once this returns.
	synchronize_srcu(&srcu);
}

int __mmu_notifier_clear_flush_young(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	struct mmu_notifier *mn;
	int young = 0, id;

	id = srcu_read_lock(&srcu);
	hlist_for_each_entry_rcu(mn, &mm->mmu_notifier_mm->list, hlist)
		if (mn->ops->clear_flush_young)
			young |= mn->ops->clear_flush_young(mn, mm, start, end);
	srcu_read_unlock(&srcu, id);
	return young;
}

int __mmu_notifier_test_young(struct mm_struct *mm, unsigned long address)
{
	struct mmu_notifier *mn;
	int young = 0, id;

	id = srcu_read_lock(&srcu);
	hlist_for_each_entry_rcu(mn, &mm->mmu_notifier_mm->list, hlist) {
		if (mn->ops->test_young) {
			young = mn->ops->test_young(mn, mm, address);
			if (young)
				break;
		}
	}
	srcu_read_unlock(&srcu, id);
	return young;
}

void __mmu_notifier_change_pte(struct mm_struct *mm, unsigned long address, pte_t pte)
{
	struct mmu_notifier *mn;
	int id;

	id = srcu_read_lock(&srcu);
	hlist_for_each_entry_rcu(mn, &mm->mmu_notifier_mm->list, hlist)
		if (mn->ops->change_pte)
			mn->ops->change_pte(mn, mm, address, pte);
	srcu_read_unlock(&srcu, id);
}

void __mmu_notifier_invalidate_page(struct mm_struct *mm, unsigned long address)
{
	struct mmu_notifier *mn;
	int id;

	id = srcu_read_lock(&srcu);
	hlist_for_each_entry_rcu(mn, &mm->mmu_notifier_mm->list, hlist)
		if (mn->ops->invalidate_page)
			mn->ops->invalidate_page(mn, mm, address);
	srcu_read_unlock(&srcu, id);
}

void __mmu_notifier_invalidate_range_start(struct mm_struct *mm, unsigned long start,
					   unsigned long end)
{
	struct mmu_notifier *mn;
	int id;

	id = srcu_read_lock(&srcu);
	hlist_for_each_entry_rcu(mn, &mm->mmu_notifier_mm->list, hlist)
		if (mn->ops->invalidate_range_start)
			mn->ops->invalidate_range_start(mn, mm, start, end);
	srcu_read_unlock(&srcu, id);
}
EXPORT_SYMBOL(__mmu_notifier_invalidate_range_start);

void __mmu_notifier_invalidate_range_end(struct mm_struct *mm, unsigned long start,
					 unsigned long end)
{
	struct mmu_notifier *mn;
	int id;

	id = srcu_read_lock(&srcu);
	hlist_for_each_entry_rcu(mn, &mm->mmu_notifier_mm->list, hlist) {
		// An observer that tracks only the flushes learns of a change no later than its end.
		if (mn->ops->invalidate_range)
			mn->ops->invalidate_range(mn, mm, start, end);
		if (mn->ops->invalidate_range_end)
			mn->ops->invalidate_range_end(mn, mm, start, end);
	}
	srcu_read_unlock(&srcu, id);
}
EXPORT_SYMBOL(__mmu_notifier_invalidate_range_end);

void __mmu_notifier_invalidate_range(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	struct mmu_notifier *mn;
	int id;

	id = srcu_read_lock(&srcu);
	hlist_for_each_entry_rcu(mn, &mm->mmu_notifier_mm->list, hlist)
		if (mn->ops->invalidate_range)
			mn->ops->invalidate_range(mn, mm, start, end);
	srcu_read_unlock(&srcu, id);
}
EXPORT_SYMBOL(__mmu_notifier_invalidate_range);

static int do_mmu_notifier_register(struct mmu_notifier *mn, struct mm_struct *mm,
				    bool take_mmap_sem)
{
	struct mmu_notifier_mm *mnm;
	int ret;

	BUG_ON(atomic_read(&mm->mm_users) <= 0);
	BUG_ON(!srcu_ready);

	mnm = (struct mmu_notifier_mm *)kmalloc(sizeof(*mnm), GFP_KERNEL);
	if (!mnm)
		return -ENOMEM;
	if (take_mmap_sem)
		down_write(&mm->mmap_sem);
	ret = mm_take_all_locks(mm);
	if (unlikely(ret))
		goto out;

	if (!mm_has_notifiers(mm)) {
		INIT_HLIST_HEAD(&mnm->list);
		spin_lock_init(&mnm->lock);
		mm->mmu_notifier_mm = mnm;
		mnm = NULL;
	}
	// Dropped at unregister: the record outlives the users while the observer holds it.
	atomic_inc(&mm->mm_count);

	spin_lock(&mm->mmu_notifier_mm->lock);
	hlist_add_head_rcu(&mn->hlist, &mm->mmu_notifier_mm->list);
	spin_unlock(&mm->mmu_notifier_mm->lock);

	mm_drop_all_locks(mm);
out:
	if (take_mmap_sem)
		up_write(&mm->mmap_sem);
	kfree(mnm);
	BUG_ON(atomic_read(&mm->mm_users) <= 0);
	return ret;
}

int mmu_notifier_register(struct mmu_notifier *mn, struct mm_struct *mm)
{
	return do_mmu_notifier_register(mn, mm, true);
}
EXPORT_SYMBOL(mmu_notifier_register);

int __mmu_notifier_register(struct mmu_notifier *mn, struct mm_struct *mm)
{
	return do_mmu_notifier_register(mn, mm, false);
}
EXPORT_SYMBOL(__mmu_notifier_register);

void __mmu_notifier_mm_destroy(struct mm_struct *mm)
{
	BUG_ON(!hlist_empty(&mm->mmu_notifier_mm->list));
	kfree(mm->mmu_notifier_mm);
	mm->mmu_notifier_mm = (struct mmu_notifier_mm *)LIST_POISON1;
}

void mmu_notifier_unregister(struct mmu_notifier *mn, struct mm_struct *mm)
{
	BUG_ON(atomic_read(&mm->mm_count) <= 0);

	if (!hlist_unhashed(&mn->hlist)) {
		// Still registered: the address space lives on, so the observer is told here.
		int id = srcu_read_lock(&srcu);

		if (mn->ops->release)
			mn->ops->release(mn, mm);
		srcu_read_unlock(&srcu, id);

		spin_lock(&mm->mmu_notifier_mm->lock);
		hlist_del_init_rcu(&mn->hlist);
		spin_unlock(&mm->mmu_notifier_mm->lock);
	}
	// No walk still holds mn once this returns; the teardown's release has finished too.
	synchronize_srcu(&srcu);

	BUG_ON(atomic_read(&mm->mm_count) <= 0);
	mmdrop(mm);
}
EXPORT_SYMBOL(mmu_notifier_unregister);

void mmu_notifier_unregister_no_release(struct mmu_notifier *mn, struct mm_struct *mm)
{
	spin_lock(&mm->mmu_notifier_mm->lock);
	hlist_del_init_rcu(&mn->hlist);
	spin_unlock(&mm->mmu_notifier_mm->lock);

	BUG_ON(atomic_read(&mm->mm_count) <= 0);
	mmdrop(mm);
}
EXPORT_SYMBOL(mmu_notifier_unregister_no_release);

static int __init mmu_notifier_init(void)
{
	int ret = init_srcu_struct(&srcu);

	srcu_ready = !ret;
	return ret;
}
subsys_initcall(mmu_notifier_init);
