// The block I/O controller: policies registered by schedulers and the throttler, the pairs of
// control group and request queue (blkcg_gq) made on demand from the top of the hierarchy down,
// and the helpers that policies' control files share (printing, recursive sums, parsing).
#include "blk.h"
#include <norvo/blk-cgroup.h>
#include <norvo/slab.h>
#include <norvo/genhd.h>
#include <norvo/delay.h>
#include <norvo/mutex.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/device.h>
#include <norvo/iocontext.h>
#include <norvo/signal.h>
#include <norvo/rculist.h>
#include <norvo/lockdep.h>
#include <norvo/module.h>

// Keeps one group per control group and queue pair, reachable from the control group's radix tree
// and list and from the queue's list. A policy registers to get a slot number and is then
// activated on a queue, which gives the queue's groups a data block in that slot. Lookups may run
// under RCU alone, while creating and destroying need the queue lock, with the control group's
// lock nested inside it. Destroying unlinks a group at once, but its memory lasts until the last
// reference is gone and an RCU grace period has passed.
DEFINE_MUTEX(blkcg_pol_mutex);

// Static, so blkcg_css_alloc hands out this object for the root and blkcg_css_free must not free
// it. Its weights are twice those given to other control groups.
struct blkcg blkcg_root = {
	.cfq_weight = 2 * CFQ_WEIGHT_DEFAULT,
	.cfq_leaf_weight = 2 * CFQ_WEIGHT_DEFAULT,
};
EXPORT_SYMBOL_GPL(blkcg_root);

// Indexed by plid; a null entry is a free slot. Registering and unregistering write it under
// blkcg_pol_mutex, while the group paths read it without that mutex.
static struct blkcg_policy *blkcg_policy[BLKCG_MAX_POLS];

bool blkcg_policy_enabled(struct request_queue *q, const struct blkcg_policy *pol)
{
	// A null policy counts as disabled, so loops over the slots can pass table entries without
	// testing them first.
	return pol && test_bit(pol->plid, q->blkcg_pols);
}

// ---- groups -----------------------------------------------------------------------------------

static void blkg_free(struct blkcg_gq *blkg)
{
	if (!blkg)
		return;
	// Slots without data are null, which kfree ignores, so this also cleans up a group that
	// blkg_alloc left half built.
	for (int i = 0; i < BLKCG_MAX_POLS; i++)
		kfree(blkg->pd[i]);
	blk_exit_rl(&blkg->rl);
	kfree(blkg);
}

static struct blkcg_gq *blkg_alloc(struct blkcg *blkcg, struct request_queue *q, gfp_t gfp)
{
	struct blkcg_gq *blkg = (struct blkcg_gq *)kzalloc(sizeof(*blkg), gfp);

	if (!blkg)
		return nullptr;
	blkg->q = q;
	INIT_LIST_HEAD(&blkg->q_node);
	blkg->blkcg = blkcg;
	// This first reference stands for the group being linked; blkg_destroy drops it.
	atomic_set(&blkg->refcnt, 1);

	// The root group's requests come from the queue's own list.
	if (blkcg != &blkcg_root) {
		if (blk_init_rl(&blkg->rl, q, gfp))
			goto err_free;
		blkg->rl.blkg = blkg;
	}
	for (int i = 0; i < BLKCG_MAX_POLS; i++) {
		struct blkcg_policy *pol = blkcg_policy[i];
		struct blkg_policy_data *pd;

		// Only policies already active on the queue get a block here. One activated later adds its
		// own to the existing groups in blkcg_activate_policy.
		if (!blkcg_policy_enabled(q, pol))
			continue;
		pd = (struct blkg_policy_data *)kzalloc(pol->pd_size, gfp);
		if (!pd)
			goto err_free;
		blkg->pd[i] = pd;
		pd->blkg = blkg;
		pd->plid = i;
	}
	return blkg;

err_free:
	blkg_free(blkg);
	return nullptr;
}

static struct blkcg_gq *__blkg_lookup(struct blkcg *blkcg, struct request_queue *q,
				      bool update_hint)
{
	struct blkcg_gq *blkg = rcu_dereference(blkcg->blkg_hint);

	// The hint is shared by all queues of this control group, so it may name a group of another
	// queue and counts only if the queue matches.
	if (blkg && blkg->q == q)
		return blkg;
	blkg = (struct blkcg_gq *)radix_tree_lookup(&blkcg->blkg_tree, (unsigned long)q->id);
	if (blkg && blkg->q == q) {
		// Writing the hint needs the queue lock, so callers that hold only RCU must pass false.
		if (update_hint) {
			lockdep_assert_held(q->queue_lock);
			rcu_assign_pointer(blkcg->blkg_hint, blkg);
		}
		return blkg;
	}
	return nullptr;
}

struct blkcg_gq *blkg_lookup(struct blkcg *blkcg, struct request_queue *q)
{
	// A bypassing queue reports no group even if one exists. Code here that must work during
	// bypass, such as activation, calls __blkg_lookup instead.
	if (unlikely(blk_queue_bypass(q)))
		return nullptr;
	return __blkg_lookup(blkcg, q, false);
}
EXPORT_SYMBOL_GPL(blkg_lookup);

static void __blkg_release_rcu(struct rcu_head *rcu)
{
	// Undoes blkg_create after the grace period. The exit callbacks run while the control group
	// and parent are still referenced, and the group itself goes last because its fields are read
	// until then. Dropping the parent may queue the parent's own release in turn.
	struct blkcg_gq *blkg = container_of(rcu, struct blkcg_gq, callback_head);

	for (int i = 0; i < BLKCG_MAX_POLS; i++) {
		struct blkcg_policy *pol = blkcg_policy[i];

		if (blkg->pd[i] && pol && pol->pd_exit_fn)
			pol->pd_exit_fn(blkg);
	}
	css_put(&blkg->blkcg->css);
	if (blkg->parent)
		blkg_put(blkg->parent);
	blkg_free(blkg);
}

void blkg_put(struct blkcg_gq *blkg)
{
	WARN_ON_ONCE(atomic_read(&blkg->refcnt) <= 0);
	// The free is deferred because an RCU reader may have found the group just before it was
	// unlinked and still be using it.
	if (atomic_dec_and_test(&blkg->refcnt))
		call_rcu(&blkg->callback_head, __blkg_release_rcu);
}
EXPORT_SYMBOL_GPL(blkg_put);

// RCU read side and the queue lock held; consumes new_blkg.
static struct blkcg_gq *blkg_create(struct blkcg *blkcg, struct request_queue *q,
				    struct blkcg_gq *new_blkg)
{
	struct blkcg_gq *blkg;
	int ret;

	// This reference pins the control group until __blkg_release_rcu. A control group already
	// going offline gets no new groups, or blkcg_css_offline might miss one.
	if (!css_tryget_online(&blkcg->css)) {
		ret = -EINVAL;
		goto err_free_blkg;
	}
	if (!new_blkg) {
		// The queue lock is held, so the allocation must not sleep and can fail under memory
		// pressure.
		new_blkg = blkg_alloc(blkcg, q, GFP_NOWAIT);
		if (unlikely(!new_blkg)) {
			ret = -ENOMEM;
			goto err_put_css;
		}
	}
	blkg = new_blkg;

	// The parent's group must exist already, which blkg_lookup_create ensures by working
	// downwards. The reference taken here keeps every ancestor alive as long as the child.
	if (blkcg_parent(blkcg)) {
		blkg->parent = __blkg_lookup(blkcg_parent(blkcg), q, false);
		if (WARN_ON_ONCE(!blkg->parent)) {
			ret = -EINVAL;
			goto err_put_css;
		}
		blkg_get(blkg->parent);
	}

	// Policy data is set up before the insertion below, so a lockless lookup cannot find a group
	// whose data is uninitialised.
	for (int i = 0; i < BLKCG_MAX_POLS; i++) {
		struct blkcg_policy *pol = blkcg_policy[i];

		if (blkg->pd[i] && pol->pd_init_fn)
			pol->pd_init_fn(blkg);
	}

	spin_lock(&blkcg->lock);
	// The key is the queue's id, so a control group has at most one group per queue and a
	// duplicate makes the insertion fail.
	ret = radix_tree_insert(&blkcg->blkg_tree, (unsigned long)q->id, blkg);
	if (likely(!ret)) {
		hlist_add_head_rcu(&blkg->blkcg_node, &blkcg->blkg_list);
		list_add(&blkg->q_node, &q->blkg_list);
		for (int i = 0; i < BLKCG_MAX_POLS; i++) {
			struct blkcg_policy *pol = blkcg_policy[i];

			if (blkg->pd[i] && pol->pd_online_fn)
				pol->pd_online_fn(blkg);
		}
	}
	blkg->online = true;
	spin_unlock(&blkcg->lock);

	if (!ret) {
		// The root group has no request list of its own, so the queue's root_rl is pointed at it
		// instead.
		if (blkcg == &blkcg_root) {
			q->root_blkg = blkg;
			q->root_rl.blkg = blkg;
		}
		return blkg;
	}
	// The css and parent references go with the group's normal release.
	blkg_put(blkg);
	return (struct blkcg_gq *)ERR_PTR(ret);

err_put_css:
	css_put(&blkcg->css);
err_free_blkg:
	blkg_free(new_blkg);
	return (struct blkcg_gq *)ERR_PTR(ret);
}

struct blkcg_gq *blkg_lookup_create(struct blkcg *blkcg, struct request_queue *q)
{
	struct blkcg_gq *blkg;

	lockdep_assert_held(q->queue_lock);
	// A dying queue is a final error, while -EBUSY means a passing bypass; blkg_conf_prep restarts
	// the write on the latter.
	if (unlikely(blk_queue_bypass(q)))
		return (struct blkcg_gq *)ERR_PTR(blk_queue_dying(q) ? -EINVAL : -EBUSY);

	blkg = __blkg_lookup(blkcg, q, true);
	if (blkg)
		return blkg;

	// Ancestors first: each new group needs its parent's.
	for (;;) {
		struct blkcg *pos = blkcg;
		struct blkcg *parent = blkcg_parent(blkcg);

		// Climbs to the highest ancestor that still lacks a group. With root, A and B nested and
		// only root having a group, the first round creates A's and the second creates B's, where
		// pos equals blkcg and the loop returns.
		while (parent && !__blkg_lookup(parent, q, false)) {
			pos = parent;
			parent = blkcg_parent(parent);
		}
		blkg = blkg_create(pos, q, nullptr);
		if (pos == blkcg || IS_ERR(blkg))
			return blkg;
	}
}
EXPORT_SYMBOL_GPL(blkg_lookup_create);

// Queue lock and the blkcg's lock held.
static void blkg_destroy(struct blkcg_gq *blkg)
{
	struct blkcg *blkcg = blkg->blkcg;

	WARN_ON_ONCE(list_empty(&blkg->q_node));
	WARN_ON_ONCE(hlist_unhashed(&blkg->blkcg_node));

	// Offline callbacks run while the group is still linked and its data is in place; the exit
	// callbacks follow only at release.
	for (int i = 0; i < BLKCG_MAX_POLS; i++) {
		struct blkcg_policy *pol = blkcg_policy[i];

		if (blkg->pd[i] && pol->pd_offline_fn)
			pol->pd_offline_fn(blkg);
	}
	blkg->online = false;

	radix_tree_delete(&blkcg->blkg_tree, (unsigned long)blkg->q->id);
	list_del_init(&blkg->q_node);
	hlist_del_init_rcu(&blkg->blkcg_node);

	// __blkg_lookup tries the hint before the tree, so a hint left behind would keep returning
	// this dead group.
	if (rcu_access_pointer(blkcg->blkg_hint) == blkg)
		rcu_assign_pointer(blkcg->blkg_hint, nullptr);

	if (blkg->blkcg == &blkcg_root) {
		blkg->q->root_blkg = nullptr;
		blkg->q->root_rl.blkg = nullptr;
	}
	// Drops the reference from blkg_alloc. Other holders may keep the memory alive, but new
	// lookups no longer find it.
	blkg_put(blkg);
}

static void blkg_destroy_all(struct request_queue *q)
{
	struct blkcg_gq *blkg, *n;

	lockdep_assert_held(q->queue_lock);
	// The safe form is needed because blkg_destroy takes the current entry off this list.
	list_for_each_entry_safe(blkg, n, &q->blkg_list, q_node) {
		struct blkcg *blkcg = blkg->blkcg;

		spin_lock(&blkcg->lock);
		blkg_destroy(blkg);
		spin_unlock(&blkcg->lock);
	}
}

struct request_list *__blk_queue_next_rl(struct request_list *rl, struct request_queue *q)
{
	struct list_head *ent;

	// Steps through a queue's request lists, beginning with root_rl and ending with null. If the
	// queue's list holds B, A and root in that order, the calls give root_rl, B's list and A's
	// list; then root is skipped, the head is reached and null is returned. The skip therefore has
	// to come before the end test.
	if (rl == &q->root_rl) {
		ent = &q->blkg_list;
		if (list_empty(ent))
			return nullptr;
	} else {
		ent = &container_of(rl, struct blkcg_gq, rl)->q_node;
	}
	// The root group's requests come from root_rl, which was visited first.
	ent = ent->next;
	if (q->root_blkg && ent == &q->root_blkg->q_node)
		ent = ent->next;
	if (ent == &q->blkg_list)
		return nullptr;
	return &container_of(ent, struct blkcg_gq, q_node)->rl;
}

// ---- policies ---------------------------------------------------------------------------------

int blkcg_activate_policy(struct request_queue *q, const struct blkcg_policy *pol)
{
	LIST_HEAD(pds);
	struct blkcg_gq *blkg, *new_blkg;
	struct blkg_policy_data *pd, *n;
	int cnt = 0, ret;
	bool preloaded;

	if (blkcg_policy_enabled(q, pol))
		return 0;

	// Allocated before any lock is taken, since GFP_KERNEL may sleep. It is freed again if the
	// root group turns out to exist.
	new_blkg = blkg_alloc(&blkcg_root, q, GFP_KERNEL);
	if (!new_blkg)
		return -ENOMEM;
	blk_queue_bypass_start(q);
	// Sets tree nodes aside so that the insertion under the spinlock need not allocate. Preemption
	// stays off until radix_tree_preload_end, so nothing in between may sleep; if preloading
	// fails, the insertion is still tried.
	preloaded = !radix_tree_preload(GFP_KERNEL);

	spin_lock_irq(q->queue_lock);
	rcu_read_lock();
	blkg = __blkg_lookup(&blkcg_root, q, false);
	if (blkg)
		blkg_free(new_blkg);
	else
		blkg = blkg_create(&blkcg_root, q, new_blkg);
	rcu_read_unlock();
	if (preloaded)
		radix_tree_preload_end();
	if (IS_ERR(blkg)) {
		ret = (int)PTR_ERR(blkg);
		spin_unlock_irq(q->queue_lock);
		goto out_bypass_end;
	}
	// Blocks are counted under the lock but allocated outside it, where sleeping is allowed: three
	// groups on the list mean three blocks waiting on pds.
	list_for_each_entry(blkg, &q->blkg_list, q_node)
		cnt++;
	spin_unlock_irq(q->queue_lock);

	while (cnt--) {
		pd = (struct blkg_policy_data *)kzalloc(pol->pd_size, GFP_KERNEL);
		if (!pd) {
			ret = -ENOMEM;
			goto out_free;
		}
		list_add_tail(&pd->alloc_node, &pds);
	}

	// Bypassing: no group can appear meanwhile.
	ret = 0;
	spin_lock_irq(q->queue_lock);
	list_for_each_entry(blkg, &q->blkg_list, q_node) {
		if (WARN_ON(list_empty(&pds))) {
			ret = -ENOMEM;
			break;
		}
		pd = list_first_entry(&pds, struct blkg_policy_data, alloc_node);
		list_del_init(&pd->alloc_node);

		spin_lock(&blkg->blkcg->lock);
		blkg->pd[pol->plid] = pd;
		pd->blkg = blkg;
		pd->plid = pol->plid;
		// Called without a null test, so a policy that is activated must supply pd_init_fn. The
		// queue lock and the control group's lock are held, so the callback must not sleep.
		pol->pd_init_fn(blkg);
		spin_unlock(&blkg->blkcg->lock);
	}
	// The bit is set last, once each group has its block. Code that sees the policy enabled under
	// the queue lock, such as blkcg_print_blkgs, uses the block without a null check.
	if (!ret)
		__set_bit(pol->plid, q->blkcg_pols);
	spin_unlock_irq(q->queue_lock);
out_free:
	// Empty after a full success; otherwise this frees the blocks that were not handed to a group.
	list_for_each_entry_safe(pd, n, &pds, alloc_node)
		kfree(pd);
out_bypass_end:
	blk_queue_bypass_end(q);
	return ret;
}
EXPORT_SYMBOL_GPL(blkcg_activate_policy);

void blkcg_deactivate_policy(struct request_queue *q, const struct blkcg_policy *pol)
{
	struct blkcg_gq *blkg;

	if (!blkcg_policy_enabled(q, pol))
		return;

	blk_queue_bypass_start(q);
	spin_lock_irq(q->queue_lock);
	__clear_bit(pol->plid, q->blkcg_pols);
	// With no policy left the groups serve no purpose, so all are destroyed and the loop below
	// finds an empty list. Otherwise the groups stay and lose only this policy's block.
	if (bitmap_empty(q->blkcg_pols, BLKCG_MAX_POLS))
		blkg_destroy_all(q);

	list_for_each_entry(blkg, &q->blkg_list, q_node) {
		spin_lock(&blkg->blkcg->lock);
		if (pol->pd_offline_fn)
			pol->pd_offline_fn(blkg);
		if (pol->pd_exit_fn)
			pol->pd_exit_fn(blkg);
		kfree(blkg->pd[pol->plid]);
		// The null slot keeps the later offline, exit and free steps from touching this policy's
		// data again.
		blkg->pd[pol->plid] = nullptr;
		spin_unlock(&blkg->blkcg->lock);
	}
	spin_unlock_irq(q->queue_lock);
	blk_queue_bypass_end(q);
}
EXPORT_SYMBOL_GPL(blkcg_deactivate_policy);

int blkcg_policy_register(struct blkcg_policy *pol)
{
	int i, ret;

	// The block is used through struct blkg_policy_data, so a policy's own structure must be at
	// least that large and begin with it.
	if (WARN_ON(pol->pd_size < sizeof(struct blkg_policy_data)))
		return -EINVAL;

	mutex_lock(&blkcg_pol_mutex);
	ret = -ENOSPC;
	for (i = 0; i < BLKCG_MAX_POLS; i++)
		if (!blkcg_policy[i])
			break;
	if (i >= BLKCG_MAX_POLS)
		goto out_unlock;
	pol->plid = i;
	blkcg_policy[i] = pol;
	// A failure to add the control files only warns; the policy stays registered and 0 is
	// returned.
	if (pol->cftypes)
		WARN_ON(cgroup_add_legacy_cftypes(&blkio_cgrp_subsys, pol->cftypes));
	ret = 0;
out_unlock:
	mutex_unlock(&blkcg_pol_mutex);
	return ret;
}
EXPORT_SYMBOL_GPL(blkcg_policy_register);

void blkcg_policy_unregister(struct blkcg_policy *pol)
{
	mutex_lock(&blkcg_pol_mutex);
	// A policy that does not own its slot is left alone, so a mistaken call cannot clear another
	// policy's entry.
	if (WARN_ON(blkcg_policy[pol->plid] != pol))
		goto out_unlock;
	if (pol->cftypes)
		cgroup_rm_cftypes(pol->cftypes);
	blkcg_policy[pol->plid] = nullptr;
out_unlock:
	mutex_unlock(&blkcg_pol_mutex);
}
EXPORT_SYMBOL_GPL(blkcg_policy_unregister);

// ---- queue hooks ------------------------------------------------------------------------------

int blkcg_init_queue(struct request_queue *q)
{
	return blk_throtl_init(q);
}

void blkcg_drain_queue(struct request_queue *q)
{
	lockdep_assert_held(q->queue_lock);
	// Before the policies are up there is nothing parked to drain.
	if (!q->root_blkg)
		return;
	blk_throtl_drain(q);
}

void blkcg_exit_queue(struct request_queue *q)
{
	spin_lock_irq(q->queue_lock);
	// Groups are destroyed first, so the policies' offline callbacks run before the throttler's
	// state is torn down.
	blkg_destroy_all(q);
	spin_unlock_irq(q->queue_lock);
	blk_throtl_exit(q);
}

// ---- control files ----------------------------------------------------------------------------

const char *blkg_dev_name(struct blkcg_gq *blkg)
{
	if (blkg->q->backing_dev_info.dev)
		return dev_name(blkg->q->backing_dev_info.dev);
	return nullptr;
}
EXPORT_SYMBOL_GPL(blkg_dev_name);

void blkcg_print_blkgs(struct seq_file *sf, struct blkcg *blkcg,
		       u64 (*prfill)(struct seq_file *, struct blkg_policy_data *, int),
		       const struct blkcg_policy *pol, int data, bool show_total)
{
	struct blkcg_gq *blkg;
	u64 total = 0;

	// RCU protects the walk of the list, and each queue's lock protects the enabled bit and the
	// block, which activation and deactivation change under it. The value that prfill returns is
	// what goes into the total.
	rcu_read_lock();
	hlist_for_each_entry_rcu(blkg, &blkcg->blkg_list, blkcg_node) {
		spin_lock_irq(blkg->q->queue_lock);
		if (blkcg_policy_enabled(blkg->q, pol))
			total += prfill(sf, blkg->pd[pol->plid], data);
		spin_unlock_irq(blkg->q->queue_lock);
	}
	rcu_read_unlock();
	if (show_total)
		seq_printf(sf, "Total %llu\n", (unsigned long long)total);
}
EXPORT_SYMBOL_GPL(blkcg_print_blkgs);

u64 __blkg_prfill_u64(struct seq_file *sf, struct blkg_policy_data *pd, u64 v)
{
	const char *dname = blkg_dev_name(pd->blkg);

	// A queue with no device yet has no name to print, so it gives no line and adds nothing to the
	// total.
	if (!dname)
		return 0;
	seq_printf(sf, "%s %llu\n", dname, (unsigned long long)v);
	return v;
}
EXPORT_SYMBOL_GPL(__blkg_prfill_u64);

u64 __blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd,
			 const struct blkg_rwstat *rwstat)
{
	static const char *const rwstr[] = { "Read", "Write", "Sync", "Async" };
	const char *dname = blkg_dev_name(pd->blkg);
	u64 v;

	if (!dname)
		return 0;
	for (int i = 0; i < BLKG_RWSTAT_NR; i++)
		seq_printf(sf, "%s %s %llu\n", dname, rwstr[i], (unsigned long long)rwstat->cnt[i]);
	// Read and write already cover all I/O, and sync and async divide the same I/O another way.
	// With 3 reads and 5 writes, of which 6 are sync and 2 async, the total is 8, not 16.
	v = rwstat->cnt[BLKG_RWSTAT_READ] + rwstat->cnt[BLKG_RWSTAT_WRITE];
	seq_printf(sf, "%s Total %llu\n", dname, (unsigned long long)v);
	return v;
}
EXPORT_SYMBOL_GPL(__blkg_prfill_rwstat);

u64 blkg_prfill_stat(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	// The offset counts bytes from the start of the policy's block, which lets one printer serve
	// any blkg_stat field.
	return __blkg_prfill_u64(sf, pd, blkg_stat_read((struct blkg_stat *)((char *)pd + off)));
}
EXPORT_SYMBOL_GPL(blkg_prfill_stat);

u64 blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	struct blkg_rwstat rwstat = blkg_rwstat_read((struct blkg_rwstat *)((char *)pd + off));

	return __blkg_prfill_rwstat(sf, pd, &rwstat);
}
EXPORT_SYMBOL_GPL(blkg_prfill_rwstat);

u64 blkg_stat_recursive_sum(struct blkg_policy_data *pd, int off)
{
	struct blkcg_policy *pol = blkcg_policy[pd->plid];
	struct blkcg_gq *blkg = pd->blkg;
	struct cgroup_subsys_state *pos_css;
	u64 sum = 0;

	lockdep_assert_held(blkg->q->queue_lock);
	rcu_read_lock();
	// The walk starts with the group's own control group, so its own count is included: 10 here
	// and 5 in one child give 15. Descendants with no online group on this queue are skipped, but
	// the walk still goes on below them.
	for (pos_css = css_next_descendant_pre(nullptr, &blkg->blkcg->css); pos_css;
	     pos_css = css_next_descendant_pre(pos_css, &blkg->blkcg->css)) {
		struct blkcg_gq *pos = __blkg_lookup(css_to_blkcg(pos_css), blkg->q, false);
		struct blkg_policy_data *ppd;

		if (!pos || !pos->online)
			continue;
		ppd = blkg_to_pd(pos, pol);
		if (ppd)
			sum += blkg_stat_read((struct blkg_stat *)((char *)ppd + off));
	}
	rcu_read_unlock();
	return sum;
}
EXPORT_SYMBOL_GPL(blkg_stat_recursive_sum);

struct blkg_rwstat blkg_rwstat_recursive_sum(struct blkg_policy_data *pd, int off)
{
	struct blkcg_policy *pol = blkcg_policy[pd->plid];
	struct blkcg_gq *blkg = pd->blkg;
	struct cgroup_subsys_state *pos_css;
	struct blkg_rwstat sum = {};

	lockdep_assert_held(blkg->q->queue_lock);
	rcu_read_lock();
	for (pos_css = css_next_descendant_pre(nullptr, &blkg->blkcg->css); pos_css;
	     pos_css = css_next_descendant_pre(pos_css, &blkg->blkcg->css)) {
		struct blkcg_gq *pos = __blkg_lookup(css_to_blkcg(pos_css), blkg->q, false);
		struct blkg_policy_data *ppd;
		struct blkg_rwstat tmp;

		if (!pos || !pos->online)
			continue;
		ppd = blkg_to_pd(pos, pol);
		if (!ppd)
			continue;
		tmp = blkg_rwstat_read((struct blkg_rwstat *)((char *)ppd + off));
		// Each counter is summed separately, so the caller can still print the split by kind.
		for (int i = 0; i < BLKG_RWSTAT_NR; i++)
			sum.cnt[i] += tmp.cnt[i];
	}
	rcu_read_unlock();
	return sum;
}
EXPORT_SYMBOL_GPL(blkg_rwstat_recursive_sum);

// get_gendisk took a module reference besides the disk's: both go back, or the driver could
// never be unloaded after a configuration write.
static void blkg_put_disk(struct gendisk *disk)
{
	// Read before put_disk, which may drop the last reference and free the disk.
	struct module *owner = disk->fops->owner;

	put_disk(disk);
	module_put(owner);
}

// The write is started again from the system call without the caller seeing it: the lock it
// waits on may be held by someone waiting for this file to go away.
static int blkcg_restart_write(void)
{
	// The pending flag sends the task through signal handling on its way out of the system call,
	// which is where -ERESTARTNOINTR is turned into a restart.
	set_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
	return -ERESTARTNOINTR;
}

int blkg_conf_prep(struct blkcg *blkcg, const struct blkcg_policy *pol, const char *input,
		   struct blkg_conf_ctx *ctx)
{
	struct gendisk *disk;
	struct blkcg_gq *blkg;
	unsigned int major, minor;
	unsigned long long v;
	int part, ret;

	// Input such as "8:16 1048576" gives major 8, minor 16 and value 1048576; fewer than three
	// fields is an error. On success this returns with RCU, the queue lock and the disk references
	// held, and the caller must hand them back through blkg_conf_finish without sleeping in
	// between. On failure nothing stays held.
	if (sscanf(input, "%u:%u %llu", &major, &minor, &v) != 3)
		return -EINVAL;
	// A device number packs 12 bits of major and 20 of minor, so major 4096 would not fit and is
	// refused before MKDEV.
	if (major >= (1U << 12) || minor >= (1U << 20))
		return -EINVAL;
	disk = get_gendisk(MKDEV(major, minor), &part);
	if (!disk)
		return -EINVAL;
	// A nonzero part means a partition; settings belong to the queue, which the whole disk shares.
	if (part) {
		blkg_put_disk(disk);
		return -EINVAL;
	}

	rcu_read_lock();
	spin_lock_irq(disk->queue->queue_lock);
	if (blkcg_policy_enabled(disk->queue, pol))
		blkg = blkg_lookup_create(blkcg, disk->queue);
	else
		blkg = (struct blkcg_gq *)ERR_PTR(-EINVAL);

	if (IS_ERR(blkg)) {
		ret = (int)PTR_ERR(blkg);
		spin_unlock_irq(disk->queue->queue_lock);
		rcu_read_unlock();
		blkg_put_disk(disk);
		// A queue switching schedulers bypasses for a moment: try again shortly.
		if (ret == -EBUSY) {
			// Sleeping is allowed only here, after the queue lock, RCU and the disk have been let
			// go.
			msleep(10);
			ret = blkcg_restart_write();
		}
		return ret;
	}
	ctx->disk = disk;
	ctx->blkg = blkg;
	ctx->v = v;
	return 0;
}
EXPORT_SYMBOL_GPL(blkg_conf_prep);

void blkg_conf_finish(struct blkg_conf_ctx *ctx)
{
	// The lock is reached through the disk, so the disk's reference must be the last to go.
	spin_unlock_irq(ctx->disk->queue->queue_lock);
	rcu_read_unlock();
	blkg_put_disk(ctx->disk);
}
EXPORT_SYMBOL_GPL(blkg_conf_finish);

static int blkcg_reset_stats(struct cgroup_subsys_state *css, struct cftype *, u64)
{
	struct blkcg *blkcg = css_to_blkcg(css);
	struct blkcg_gq *blkg;

	// Holding the mutex keeps policies from being unregistered while their callbacks run below.
	if (!mutex_trylock(&blkcg_pol_mutex))
		return blkcg_restart_write();
	spin_lock_irq(&blkcg->lock);
	hlist_for_each_entry(blkg, &blkcg->blkg_list, blkcg_node) {
		for (int i = 0; i < BLKCG_MAX_POLS; i++) {
			struct blkcg_policy *pol = blkcg_policy[i];

			if (blkcg_policy_enabled(blkg->q, pol) && pol->pd_reset_stats_fn)
				pol->pd_reset_stats_fn(blkg);
		}
	}
	spin_unlock_irq(&blkcg->lock);
	mutex_unlock(&blkcg_pol_mutex);
	return 0;
}

static struct cftype blkcg_files[] = {
	{
		.name = "reset_stats",
		.write_u64 = blkcg_reset_stats,
	},
	{} // terminator
};

// ---- the controller ---------------------------------------------------------------------------

static struct cgroup_subsys_state *blkcg_css_alloc(struct cgroup_subsys_state *parent_css)
{
	struct blkcg *blkcg;

	// No parent means the root, whose weights are set statically; the lock, tree and list are
	// still initialised below for both cases.
	if (!parent_css) {
		blkcg = &blkcg_root;
	} else {
		blkcg = (struct blkcg *)kzalloc(sizeof(*blkcg), GFP_KERNEL);
		if (!blkcg)
			return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
		blkcg->cfq_weight = CFQ_WEIGHT_DEFAULT;
		blkcg->cfq_leaf_weight = CFQ_WEIGHT_DEFAULT;
	}
	spin_lock_init(&blkcg->lock);
	INIT_RADIX_TREE(&blkcg->blkg_tree, GFP_NOWAIT);
	INIT_HLIST_HEAD(&blkcg->blkg_list);
	return &blkcg->css;
}

// The queue lock nests outside the blkcg lock: only try it, and back off while it is taken.
static void blkcg_css_offline(struct cgroup_subsys_state *css)
{
	struct blkcg *blkcg = css_to_blkcg(css);

	spin_lock_irq(&blkcg->lock);
	while (!hlist_empty(&blkcg->blkg_list)) {
		struct blkcg_gq *blkg = hlist_entry(blkcg->blkg_list.first, struct blkcg_gq,
						    blkcg_node);
		struct request_queue *q = blkg->q;

		// Interrupts are already off from taking the control group's lock, so the plain trylock is
		// enough.
		if (spin_trylock(q->queue_lock)) {
			blkg_destroy(blkg);
			spin_unlock(q->queue_lock);
		} else {
			// Letting go gives a queue lock holder that waits for this lock the chance to finish.
			// The list may change meanwhile, so each round reads its first entry afresh.
			spin_unlock_irq(&blkcg->lock);
			cpu_relax();
			spin_lock_irq(&blkcg->lock);
		}
	}
	spin_unlock_irq(&blkcg->lock);
}

static void blkcg_css_free(struct cgroup_subsys_state *css)
{
	struct blkcg *blkcg = css_to_blkcg(css);

	if (blkcg != &blkcg_root)
		kfree(blkcg);
}

// A task sharing its I/O context with others would drag their per-device queues along.
static int blkcg_can_attach(struct cgroup_subsys_state *, struct cgroup_taskset *tset)
{
	struct task_struct *task;
	int ret = 0;

	for (task = cgroup_taskset_first(tset); task; task = cgroup_taskset_next(tset)) {
		struct io_context *ioc;

		// The task lock keeps io_context from being changed or dropped while its count is read.
		task_lock(task);
		ioc = task->io_context;
		// A task with no context, or one it uses alone, may move; a count of 2 refuses. One
		// refusal fails the move for the whole set.
		if (ioc && atomic_read(&ioc->nr_tasks) > 1)
			ret = -EINVAL;
		task_unlock(task);
		if (ret)
			break;
	}
	return ret;
}

struct cgroup_subsys blkio_cgrp_subsys = {
	.css_alloc = blkcg_css_alloc,
	.css_offline = blkcg_css_offline,
	.css_free = blkcg_css_free,
	.can_attach = blkcg_can_attach,
	.legacy_cftypes = blkcg_files,
	.depends_on = 1 << memory_cgrp_id,
};
EXPORT_SYMBOL_GPL(blkio_cgrp_subsys);
