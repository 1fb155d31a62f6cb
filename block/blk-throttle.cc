// Throttling: per (control group, disk) caps on read and write bytes and I/Os per second. A bio
// within its group's budget goes on at once; one over it is parked in its group and moved up the
// hierarchy by the groups' pending timers, level by level, and issued from "kthrotld". Budgets
// are kept in slices of throtl_slice jiffies that are extended, trimmed and renewed.
//
// All group and service-queue state is under the queue lock; statistics are per CPU.
#include <norvo/blktrace_api.h>
#include "blk.h"
#include <norvo/blk-cgroup.h>
#include <norvo/bio.h>
#include <norvo/slab.h>
#include <norvo/jiffies.h>
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/rbtree.h>
#include <norvo/timer.h>
#include <norvo/workqueue.h>
#include <norvo/percpu.h>
#include <norvo/math64.h>
#include <norvo/export.h>
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <norvo/rculist.h>
#include <norvo/lockdep.h>

// Six of these eight go to reads and two to writes; throtl_dispatch_tg does the split.
static const int throtl_grp_quantum = 8; // bios per group and round
static const int throtl_quantum = 32; // bios per round
// A tenth of a second: with HZ at 1000 a slice is 100 jiffies. Elapsed time is rounded up to whole
// slices when a budget is worked out, so a group may spend a slice's allowance at the slice's
// start.
static const unsigned long throtl_slice = HZ / 10;

static struct workqueue_struct *kthrotld_workqueue;
static bool throtl_registered;
extern struct blkcg_policy blkcg_policy_throtl;

// One level of the hierarchy. Bios wait in queued until the owner of this level may pass them on,
// while pending_tree holds the child groups that have bios waiting, sorted by disptime. The timer
// belongs to the parent side: it fires when the earliest child is due and moves that child's bios
// into this level.
struct throtl_service_queue {
	// Null marks the top level, embedded in throtl_data; sq_to_tg and sq_to_td rely on this to
	// tell which structure surrounds the queue.
	struct throtl_service_queue *parent_sq;
	struct list_head queued[2];
	unsigned int nr_queued[2];
	struct rb_root pending_tree;
	// Cached leftmost node of pending_tree. Null means not known rather than empty, and
	// throtl_rb_first then looks it up again.
	struct rb_node *first_pending;
	unsigned int nr_pending;
	unsigned long first_pending_disptime;
	struct timer_list pending_timer;
};

enum tg_state_flags {
	// Set exactly while the group is linked in its parent's pending_tree, so that enqueueing or
	// dequeueing twice does nothing.
	THROTL_TG_PENDING = 1 << 0,
	// Set when a bio arrives in a direction that had none queued. The group's disptime does not
	// take that bio into account yet, so tg_update_disptime must run; it clears the flag.
	THROTL_TG_WAS_EMPTY = 1 << 1,
};

struct throtl_grp;

// Bios from one source inside a service queue. Sources are kept apart so that throtl_pop_queued
// can give them turns, and a child that floods its parent cannot shut out the others. While node
// is linked, the qnode holds one reference on the blkg of tg, however many bios it carries.
struct throtl_qnode {
	struct list_head node;
	struct bio_list bios;
	struct throtl_grp *tg;
};

struct tg_stats_cpu {
	struct blkg_rwstat service_bytes;
	struct blkg_rwstat serviced;
};

struct throtl_data;

struct throtl_grp {
	// Has to stay the first member: the limit files' offsets are taken from throtl_grp, but
	// tg_prfill_conf_u64 and tg_prfill_conf_uint add them to the address of pd.
	struct blkg_policy_data pd;
	struct rb_node rb_node;
	struct throtl_data *td;
	struct throtl_service_queue service_queue;
	// Bios submitted by this group itself, parked in its own service queue.
	struct throtl_qnode qnode_on_self[2];
	// Bios that passed this group's limits, parked one level up. They are separate from
	// qnode_on_self because both kinds may be linked at the same time, on different lists.
	struct throtl_qnode qnode_on_parent[2];
	// Jiffy at which the first queued bio may move on, and the sort key in the parent's tree.
	// Change it only while the group is off the tree.
	unsigned long disptime;
	unsigned int flags;
	// True if this group or an ancestor has a limit in that direction. It is cached so that
	// blk_throtl_bio can pass unlimited I/O without the queue lock.
	bool has_rules[2];
	// All bits set means no limit, here and in iops.
	u64 bps[2];
	unsigned int iops[2];
	// Bytes charged since slice_start, less what throtl_trim_slice has given back. Together with
	// slice_start it decides how much budget is left.
	u64 bytes_disp[2];
	unsigned int io_disp[2];
	unsigned long slice_start[2];
	unsigned long slice_end[2];
	struct tg_stats_cpu __percpu *stats_cpu;
	struct list_head stats_alloc_node;
};

struct throtl_data {
	struct throtl_service_queue service_queue;
	struct request_queue *queue;
	// Bios parked at any group level below the top: blk_throtl_bio adds one when it parks a bio,
	// and tg_dispatch_one_bio takes it off when the bio reaches the top queue. Moves between
	// groups leave it alone.
	unsigned int nr_queued[2];
	unsigned int nr_undestroyed_grps;
	struct work_struct dispatch_work;
};

// Per-CPU statistics cannot be allocated on the I/O path: new groups wait on this list for a
// work item that allocates them.
static DEFINE_SPINLOCK(tg_stats_alloc_lock);
static LIST_HEAD(tg_stats_alloc_list);
static void tg_stats_alloc_fn(struct work_struct *);
static DECLARE_DELAYED_WORK(tg_stats_alloc_work, tg_stats_alloc_fn);

static void throtl_pending_timer_fn(unsigned long arg);

static inline struct throtl_grp *pd_to_tg(struct blkg_policy_data *pd)
{
	// Null passes through, so a lookup that found no group can be converted without a check first.
	return pd ? container_of(pd, struct throtl_grp, pd) : nullptr;
}

static inline struct throtl_grp *blkg_to_tg(struct blkcg_gq *blkg)
{
	return pd_to_tg(blkg_to_pd(blkg, &blkcg_policy_throtl));
}

static inline struct blkcg_gq *tg_to_blkg(struct throtl_grp *tg)
{
	return pd_to_blkg(&tg->pd);
}

static inline struct throtl_grp *td_root_tg(struct throtl_data *td)
{
	return blkg_to_tg(td->queue->root_blkg);
}

static struct throtl_grp *sq_to_tg(struct throtl_service_queue *sq)
{
	// Only groups have a parent queue, so a null result means the top level as well as a null
	// argument.
	if (sq && sq->parent_sq)
		return container_of(sq, struct throtl_grp, service_queue);
	return nullptr;
}

static struct throtl_data *sq_to_td(struct throtl_service_queue *sq)
{
	struct throtl_grp *tg = sq_to_tg(sq);

	if (tg)
		return tg->td;
	return container_of(sq, struct throtl_data, service_queue);
}

// Notes in the queue's block trace while one runs: a group's after "throtl" and its path, the
// top level's after "throtl" alone.
#define throtl_log(sq, fmt, ...)                                                             \
	do {                                                                                 \
		struct throtl_grp *tg__ = sq_to_tg(sq);                                      \
		struct throtl_data *td__ = sq_to_td(sq);                                     \
                                                                                             \
		if (likely(!td__->queue->blk_trace))                                          \
			break;                                                                 \
		if (tg__) {                                                                   \
			char path__[128];                                                      \
                                                                                             \
			if (!blkg_path(tg_to_blkg(tg__), path__, (int)sizeof(path__)))        \
				strcpy(path__, "<unavailable>");                               \
			blk_add_trace_msg(td__->queue, "throtl %s " fmt, path__,              \
					  ##__VA_ARGS__);                                    \
		} else {                                                                     \
			blk_add_trace_msg(td__->queue, "throtl " fmt, ##__VA_ARGS__);        \
		}                                                                            \
	} while (0)

static void tg_stats_init(struct tg_stats_cpu *tg_stats)
{
	seqcount_init(&tg_stats->service_bytes.syncp);
	seqcount_init(&tg_stats->serviced.syncp);
}

static void tg_stats_alloc_fn(struct work_struct *)
{
	// Static so that an allocation not handed out is kept for the next run. A work item does not
	// run concurrently with itself, so no lock is needed for it.
	static struct tg_stats_cpu __percpu *stats_cpu; // the spare
	struct delayed_work *dwork = &tg_stats_alloc_work;
	bool empty = false;

alloc_stats:
	if (!stats_cpu) {
		int cpu;

		// Done before taking the spinlock, because a per-CPU allocation may sleep.
		stats_cpu = alloc_percpu(struct tg_stats_cpu);
		if (!stats_cpu) {
			// Try again in 10 ms.
			schedule_delayed_work(dwork, msecs_to_jiffies(10));
			return;
		}
		for_each_possible_cpu(cpu)
			tg_stats_init(per_cpu_ptr(stats_cpu, cpu));
	}

	spin_lock_irq(&tg_stats_alloc_lock);
	if (!list_empty(&tg_stats_alloc_list)) {
		struct throtl_grp *tg = list_first_entry(&tg_stats_alloc_list, struct throtl_grp,
							 stats_alloc_node);

		// The group receives the ready statistics and the spare takes the group's old pointer,
		// null for a group not served before, which makes the next turn allocate again.
		swap(tg->stats_cpu, stats_cpu);
		list_del_init(&tg->stats_alloc_node);
	}
	// Sampled under the lock, since groups can be added as soon as it is released. One group is
	// served per turn because the next allocation must happen unlocked.
	empty = list_empty(&tg_stats_alloc_list);
	spin_unlock_irq(&tg_stats_alloc_lock);
	if (!empty)
		goto alloc_stats;
}

// ---- qnodes and service queues ----------------------------------------------------------------

static inline struct bio *bio_list_peek(struct bio_list *bl)
{
	return bl->head;
}

static void throtl_qnode_init(struct throtl_qnode *qn, struct throtl_grp *tg)
{
	INIT_LIST_HEAD(&qn->node);
	bio_list_init(&qn->bios);
	qn->tg = tg;
}

// The reference is taken when the qnode goes onto the list, not per bio, and keeps the source
// group alive while its bios wait. The matching drop is in throtl_pop_queued or in its caller.
static void throtl_qnode_add_bio(struct bio *bio, struct throtl_qnode *qn,
				 struct list_head *queued)
{
	bio_list_add(&qn->bios, bio);
	if (list_empty(&qn->node)) {
		list_add_tail(&qn->node, queued);
		blkg_get(tg_to_blkg(qn->tg));
	}
}

// Returns the bio that throtl_pop_queued would take next, without removing it. The two must pick
// the same one, because tg_may_dispatch judges the peeked bio and tg_dispatch_one_bio then pops.
static struct bio *throtl_peek_queued(struct list_head *queued)
{
	struct throtl_qnode *qn;
	struct bio *bio;

	if (list_empty(queued))
		return nullptr;
	qn = list_first_entry(queued, struct throtl_qnode, node);
	bio = bio_list_peek(&qn->bios);
	WARN_ON_ONCE(!bio);
	return bio;
}

// Pops round-robin across the qnodes: each child and the group itself take turns.
static struct bio *throtl_pop_queued(struct list_head *queued, struct throtl_grp **tg_to_put)
{
	struct throtl_qnode *qn;
	struct bio *bio;

	if (list_empty(queued))
		return nullptr;
	qn = list_first_entry(queued, struct throtl_qnode, node);
	bio = bio_list_pop(&qn->bios);
	WARN_ON_ONCE(!bio);
	// An emptied qnode leaves the list and gives up its reference. With tg_to_put the caller takes
	// over that reference and must drop it; otherwise *tg_to_put is not written, so the caller has
	// to preset it to null.
	if (bio_list_empty(&qn->bios)) {
		list_del_init(&qn->node);
		if (tg_to_put)
			*tg_to_put = qn->tg;
		else
			blkg_put(tg_to_blkg(qn->tg));
	} else {
		// To the back of the list, so the next source gets its turn. With qnodes A (a1, a2) and B
		// (b1), the order is a1, b1, a2.
		list_move_tail(&qn->node, queued);
	}
	return bio;
}

static void throtl_service_queue_init(struct throtl_service_queue *sq,
				      struct throtl_service_queue *parent_sq)
{
	INIT_LIST_HEAD(&sq->queued[0]);
	INIT_LIST_HEAD(&sq->queued[1]);
	sq->pending_tree = RB_ROOT;
	sq->parent_sq = parent_sq;
	// The timer is only set up here; throtl_schedule_pending_timer arms it once a child is
	// pending.
	setup_timer(&sq->pending_timer, throtl_pending_timer_fn, (unsigned long)sq);
}

static void throtl_service_queue_exit(struct throtl_service_queue *sq)
{
	del_timer_sync(&sq->pending_timer);
}

// ---- the policy's group callbacks -------------------------------------------------------------

static void throtl_pd_init(struct blkcg_gq *blkg)
{
	struct throtl_grp *tg = blkg_to_tg(blkg);
	struct throtl_data *td = blkg->q->td;
	struct throtl_service_queue *parent_sq;
	unsigned long flags;

	// Limits apply to whole subtrees only on the unified hierarchy; the legacy one is flat.
	parent_sq = &td->service_queue;
	// Without this the parent stays the top level, so a bio meets one group's limits and no more.
	if (cgroup_on_dfl(blkg->blkcg->css.cgroup) && blkg->parent)
		parent_sq = &blkg_to_tg(blkg->parent)->service_queue;

	throtl_service_queue_init(&tg->service_queue, parent_sq);
	for (int rw = READ; rw <= WRITE; rw++) {
		throtl_qnode_init(&tg->qnode_on_self[rw], tg);
		throtl_qnode_init(&tg->qnode_on_parent[rw], tg);
	}
	RB_CLEAR_NODE(&tg->rb_node);
	tg->td = td;
	// Groups start out unlimited, and has_rules stays false unless an ancestor has a limit.
	tg->bps[READ] = (u64)-1;
	tg->bps[WRITE] = (u64)-1;
	tg->iops[READ] = (unsigned int)-1;
	tg->iops[WRITE] = (unsigned int)-1;

	// The group can take I/O before its statistics arrive; throtl_update_dispatch_stats skips it
	// until then.
	spin_lock_irqsave(&tg_stats_alloc_lock, flags);
	list_add(&tg->stats_alloc_node, &tg_stats_alloc_list);
	schedule_delayed_work(&tg_stats_alloc_work, 0);
	spin_unlock_irqrestore(&tg_stats_alloc_lock, flags);
}

// Reads the parent's cached flag instead of walking up to the top, so parents must be updated
// before their children. A limit on either bytes or I/Os is enough.
static void tg_update_has_rules(struct throtl_grp *tg)
{
	struct throtl_grp *parent_tg = sq_to_tg(tg->service_queue.parent_sq);

	for (int rw = READ; rw <= WRITE; rw++)
		tg->has_rules[rw] = (parent_tg && parent_tg->has_rules[rw]) ||
				    tg->bps[rw] != (u64)-1 || tg->iops[rw] != (unsigned int)-1;
}

// A new group must not escape its ancestors' limits.
static void throtl_pd_online(struct blkcg_gq *blkg)
{
	tg_update_has_rules(blkg_to_tg(blkg));
}

static void throtl_pd_exit(struct blkcg_gq *blkg)
{
	struct throtl_grp *tg = blkg_to_tg(blkg);
	unsigned long flags;

	spin_lock_irqsave(&tg_stats_alloc_lock, flags);
	// Must come before the free: it keeps tg_stats_alloc_fn from handing statistics to a group
	// that is going away. For a group already served the node was reinitialised, so removing it
	// again is harmless.
	list_del_init(&tg->stats_alloc_node);
	spin_unlock_irqrestore(&tg_stats_alloc_lock, flags);
	free_percpu(tg->stats_cpu);
	tg->stats_cpu = nullptr;
	throtl_service_queue_exit(&tg->service_queue);
}

static void throtl_pd_reset_stats(struct blkcg_gq *blkg)
{
	struct throtl_grp *tg = blkg_to_tg(blkg);
	int cpu;

	if (!tg->stats_cpu)
		return;
	for_each_possible_cpu(cpu) {
		struct tg_stats_cpu *sc = per_cpu_ptr(tg->stats_cpu, cpu);

		blkg_rwstat_reset(&sc->service_bytes);
		blkg_rwstat_reset(&sc->serviced);
	}
}

// Finds an existing group without creating one, which lets blk_throtl_bio try it under RCU alone.
// Null means that this group and disk have no pairing yet.
static struct throtl_grp *throtl_lookup_tg(struct throtl_data *td, struct blkcg *blkcg)
{
	if (blkcg == &blkcg_root)
		return td_root_tg(td);
	return blkg_to_tg(blkg_lookup(blkcg, td->queue));
}

// Like throtl_lookup_tg but creates the missing pairing, so it is called with the queue lock held.
// A null result means the queue is dying and the bio should go on unthrottled.
static struct throtl_grp *throtl_lookup_create_tg(struct throtl_data *td, struct blkcg *blkcg)
{
	struct request_queue *q = td->queue;
	struct throtl_grp *tg;

	if (blkcg == &blkcg_root) {
		tg = td_root_tg(td);
	} else {
		struct blkcg_gq *blkg = blkg_lookup_create(blkcg, q);

		if (IS_ERR(blkg)) {
			// A dying queue lets the bio through; otherwise the root group takes it.
			if (blk_queue_dying(q))
				return nullptr;
			tg = td_root_tg(td);
		} else {
			tg = blkg_to_tg(blkg);
		}
	}
	return tg;
}

// ---- the pending trees ------------------------------------------------------------------------

static struct throtl_grp *throtl_rb_first(struct throtl_service_queue *parent_sq)
{
	if (!parent_sq->first_pending)
		parent_sq->first_pending = rb_first(&parent_sq->pending_tree);
	if (parent_sq->first_pending)
		return rb_entry(parent_sq->first_pending, struct throtl_grp, rb_node);
	return nullptr;
}

static void rb_erase_init(struct rb_node *n, struct rb_root *root)
{
	rb_erase(n, root);
	RB_CLEAR_NODE(n);
}

static void throtl_rb_erase(struct rb_node *n, struct throtl_service_queue *parent_sq)
{
	// The cache must not point at a removed node; the next throtl_rb_first finds the new leftmost
	// one.
	if (parent_sq->first_pending == n)
		parent_sq->first_pending = nullptr;
	rb_erase_init(n, &parent_sq->pending_tree);
	--parent_sq->nr_pending;
}

// Leaves first_pending_disptime unchanged when the tree is empty, so check nr_pending before
// relying on the value.
static void update_min_dispatch_time(struct throtl_service_queue *parent_sq)
{
	struct throtl_grp *tg = throtl_rb_first(parent_sq);

	if (tg)
		parent_sq->first_pending_disptime = tg->disptime;
}

static void tg_service_queue_add(struct throtl_grp *tg)
{
	struct throtl_service_queue *parent_sq = tg->service_queue.parent_sq;
	struct rb_node **node = &parent_sq->pending_tree.rb_node;
	struct rb_node *parent = nullptr;
	unsigned long key = tg->disptime;
	bool left = true;

	while (*node) {
		struct throtl_grp *__tg;

		parent = *node;
		__tg = rb_entry(parent, struct throtl_grp, rb_node);
		// The comparison copes with jiffies wrapping. Equal times go to the right, so groups due
		// at the same jiffy are served in the order they were added.
		if (time_before(key, __tg->disptime)) {
			node = &parent->rb_left;
		} else {
			node = &parent->rb_right;
			left = false;
		}
	}
	// No step to the right was taken, so this is the earliest child and the cache can be set
	// directly.
	if (left)
		parent_sq->first_pending = &tg->rb_node;
	rb_link_node(&tg->rb_node, parent, node);
	rb_insert_color(&tg->rb_node, &parent_sq->pending_tree);
}

static void __throtl_enqueue_tg(struct throtl_grp *tg)
{
	tg_service_queue_add(tg);
	tg->flags |= THROTL_TG_PENDING;
	tg->service_queue.parent_sq->nr_pending++;
}

static void throtl_enqueue_tg(struct throtl_grp *tg)
{
	if (!(tg->flags & THROTL_TG_PENDING))
		__throtl_enqueue_tg(tg);
}

static void __throtl_dequeue_tg(struct throtl_grp *tg)
{
	throtl_rb_erase(&tg->rb_node, tg->service_queue.parent_sq);
	tg->flags &= ~THROTL_TG_PENDING;
}

static void throtl_dequeue_tg(struct throtl_grp *tg)
{
	if (tg->flags & THROTL_TG_PENDING)
		__throtl_dequeue_tg(tg);
}

static void throtl_schedule_pending_timer(struct throtl_service_queue *sq, unsigned long expires)
{
	mod_timer(&sq->pending_timer, expires);
	throtl_log(sq, "schedule timer. delay=%lu jiffies=%lu", expires - jiffies, jiffies);
}

// True when the caller should dispatch now: a child is pending and its time has come. With no
// child pending there is nothing to dispatch, and the answer is no: a caller that looped on it
// would never stop.
static bool throtl_schedule_next_dispatch(struct throtl_service_queue *sq, bool force)
{
	if (!sq->nr_pending)
		return false;
	update_min_dispatch_time(sq);
	// With force the timer is armed even for a time already reached, and it then fires at the next
	// chance. The submission and configuration paths use this to leave dispatching to the timer
	// instead of doing it themselves.
	if (force || time_after(sq->first_pending_disptime, jiffies)) {
		throtl_schedule_pending_timer(sq, sq->first_pending_disptime);
		return false;
	}
	return true;
}

// ---- slices -----------------------------------------------------------------------------------

static inline void throtl_start_new_slice_with_credit(struct throtl_grp *tg, int rw,
						      unsigned long start)
{
	tg->bytes_disp[rw] = 0;
	tg->io_disp[rw] = 0;
	// What was not spent since start stays available.
	if (time_after_eq(start, tg->slice_start[rw]))
		tg->slice_start[rw] = start;
	tg->slice_end[rw] = jiffies + throtl_slice;
	throtl_log(&tg->service_queue, "[%c] new slice with credit start=%lu end=%lu jiffies=%lu",
		   rw == READ ? 'R' : 'W', tg->slice_start[rw], tg->slice_end[rw], jiffies);
}

// Drops all history: neither unused budget nor excess from the old slice is carried over.
static inline void throtl_start_new_slice(struct throtl_grp *tg, int rw)
{
	tg->bytes_disp[rw] = 0;
	tg->io_disp[rw] = 0;
	tg->slice_start[rw] = jiffies;
	tg->slice_end[rw] = jiffies + throtl_slice;
	throtl_log(&tg->service_queue, "[%c] new slice start=%lu end=%lu jiffies=%lu",
		   rw == READ ? 'R' : 'W', tg->slice_start[rw], tg->slice_end[rw], jiffies);
}

// Rounds up to a multiple of throtl_slice. With a slice of 100 jiffies, an end of 1334 becomes
// 1400.
static inline void throtl_set_slice_end(struct throtl_grp *tg, int rw, unsigned long jiffy_end)
{
	tg->slice_end[rw] = roundup(jiffy_end, throtl_slice);
}

static inline void throtl_extend_slice(struct throtl_grp *tg, int rw, unsigned long jiffy_end)
{
	tg->slice_end[rw] = roundup(jiffy_end, throtl_slice);
	throtl_log(&tg->service_queue, "[%c] extend slice start=%lu end=%lu jiffies=%lu",
		   rw == READ ? 'R' : 'W', tg->slice_start[rw], tg->slice_end[rw], jiffies);
}

// Used means that the present lies outside the slice; both end points still belong to it.
static bool throtl_slice_used(struct throtl_grp *tg, int rw)
{
	if (time_in_range(jiffies, tg->slice_start[rw], tg->slice_end[rw]))
		return false;
	return true;
}

// Runs after a charge, so that a slice kept alive by steady I/O does not pile up old history. The
// end is also pulled back to about one slice from now: a long wait may have pushed it far out, and
// a group that goes idle would otherwise keep its old slice, and the credit in it, for that long.
static inline void throtl_trim_slice(struct throtl_grp *tg, int rw)
{
	unsigned long nr_slices, time_elapsed, io_trim;
	u64 bytes_trim, tmp;

	BUG_ON(time_before(tg->slice_end[rw], tg->slice_start[rw]));
	// An expired slice is left as it is; tg_may_dispatch starts a new one for the next bio.
	if (throtl_slice_used(tg, rw))
		return;
	// Full slices already past give their budget back; the current one runs on.
	throtl_set_slice_end(tg, rw, jiffies + throtl_slice);
	time_elapsed = jiffies - tg->slice_start[rw];
	nr_slices = time_elapsed / throtl_slice;
	if (!nr_slices)
		return;
	// Example with HZ 1000, a slice of 100 and 1000000 bytes per second: 250 jiffies after the
	// start, two slices are past and 200000 bytes are given back. A count of 230000 becomes 30000
	// and the start moves on by 200, leaving 50 jiffies elapsed.
	tmp = tg->bps[rw] * throtl_slice * nr_slices;
	bytes_trim = div_u64(tmp, HZ);
	io_trim = (unsigned long)div_u64((u64)tg->iops[rw] * throtl_slice * nr_slices, HZ);
	// With a very low limit the past slices may round down to nothing. The start then stays put,
	// so the elapsed time keeps adding up until it is worth something.
	if (!bytes_trim && !io_trim)
		return;
	if (tg->bytes_disp[rw] >= bytes_trim)
		tg->bytes_disp[rw] -= bytes_trim;
	else
		tg->bytes_disp[rw] = 0;
	if (tg->io_disp[rw] >= io_trim)
		tg->io_disp[rw] -= (unsigned int)io_trim;
	else
		tg->io_disp[rw] = 0;
	// Moves by exactly the time whose budget was removed, so that counters and elapsed time still
	// match.
	tg->slice_start[rw] += nr_slices * throtl_slice;
	throtl_log(&tg->service_queue,
		   "[%c] trim slice nr=%lu bytes=%llu io=%lu start=%lu end=%lu jiffies=%lu",
		   rw == READ ? 'R' : 'W', nr_slices, bytes_trim, io_trim, tg->slice_start[rw],
		   tg->slice_end[rw], jiffies);
}

// Example with HZ 1000, 50 I/Os per second and 30 jiffies elapsed: time rounds up to 100, so 5
// I/Os are allowed. With 5 already charged, the sixth needs 6 * 1000 / 50 + 1 = 121 jiffies from
// the slice start, a wait of 91. Nothing is charged here.
static bool tg_with_in_iops_limit(struct throtl_grp *tg, struct bio *bio, unsigned long *wait)
{
	bool rw = bio_data_dir(bio);
	unsigned int io_allowed;
	unsigned long jiffy_elapsed, jiffy_wait, jiffy_elapsed_rnd;
	u64 tmp;

	jiffy_elapsed = jiffy_elapsed_rnd = jiffies - tg->slice_start[rw];
	// At the very start of a slice the elapsed time is zero, which rounding up would leave at zero
	// and so allow nothing. One full slice is assumed instead.
	if (!jiffy_elapsed)
		jiffy_elapsed_rnd = throtl_slice;
	jiffy_elapsed_rnd = roundup(jiffy_elapsed_rnd, throtl_slice);

	tmp = div_u64((u64)tg->iops[rw] * jiffy_elapsed_rnd, HZ);
	// Capped, since a high limit over a long slice can exceed what the 32-bit counter holds.
	io_allowed = tmp > UINT_MAX ? UINT_MAX : (unsigned int)tmp;
	if (tg->io_disp[rw] + 1 <= io_allowed) {
		if (wait)
			*wait = 0;
		return true;
	}
	jiffy_wait = ((tg->io_disp[rw] + 1) * HZ) / tg->iops[rw] + 1;
	if (jiffy_wait > jiffy_elapsed)
		jiffy_wait = jiffy_wait - jiffy_elapsed;
	else
		jiffy_wait = 1;
	if (wait)
		*wait = jiffy_wait;
	return false;
}

// Example with HZ 1000, 1000000 bytes per second and 30 jiffies elapsed: time rounds up to 100, so
// 100000 bytes are allowed. With 90000 charged, a 20000 byte bio is 10000 over, worth 10 jiffies.
// Adding the 70 left in the rounded slice gives a wait of 80.
static bool tg_with_in_bps_limit(struct throtl_grp *tg, struct bio *bio, unsigned long *wait)
{
	bool rw = bio_data_dir(bio);
	u64 bytes_allowed, extra_bytes, tmp;
	unsigned long jiffy_elapsed, jiffy_wait, jiffy_elapsed_rnd;

	jiffy_elapsed = jiffy_elapsed_rnd = jiffies - tg->slice_start[rw];
	if (!jiffy_elapsed)
		jiffy_elapsed_rnd = throtl_slice;
	jiffy_elapsed_rnd = roundup(jiffy_elapsed_rnd, throtl_slice);

	tmp = tg->bps[rw] * jiffy_elapsed_rnd;
	bytes_allowed = div_u64(tmp, HZ);
	if (tg->bytes_disp[rw] + bio->bi_iter.bi_size <= bytes_allowed) {
		if (wait)
			*wait = 0;
		return true;
	}
	extra_bytes = tg->bytes_disp[rw] + bio->bi_iter.bi_size - bytes_allowed;
	jiffy_wait = (unsigned long)div64_u64(extra_bytes * HZ, tg->bps[rw]);
	// A tiny excess at a high rate divides to zero, yet the bio has to wait at least one jiffy.
	if (!jiffy_wait)
		jiffy_wait = 1;
	// The rest of the rounded slice is waited for too.
	jiffy_wait = jiffy_wait + (jiffy_elapsed_rnd - jiffy_elapsed);
	if (wait)
		*wait = jiffy_wait;
	return false;
}

// Decides whether the bio fits the group's budget now and, if wait is given, reports the jiffies
// until it should. It charges nothing, leaving that to throtl_charge_bio, but it may renew or
// extend the slice, so it is more than a query.
static bool tg_may_dispatch(struct throtl_grp *tg, struct bio *bio, unsigned long *wait)
{
	bool rw = bio_data_dir(bio);
	unsigned long bps_wait = 0, iops_wait = 0, max_wait;

	// Order within a direction is kept: while bios are queued, only the one next in line may be
	// asked about.
	BUG_ON(tg->service_queue.nr_queued[rw] &&
	       bio != throtl_peek_queued(&tg->service_queue.queued[rw]));

	if (tg->bps[rw] == (u64)-1 && tg->iops[rw] == (unsigned int)-1) {
		if (wait)
			*wait = 0;
		return true;
	}
	// A group returning from idle starts with a fresh budget. A live slice is kept at least one
	// slice length ahead, so that it does not expire while I/O continues.
	if (throtl_slice_used(tg, rw))
		throtl_start_new_slice(tg, rw);
	else if (time_before(tg->slice_end[rw], jiffies + throtl_slice))
		throtl_extend_slice(tg, rw, jiffies + throtl_slice);

	// A bio over the byte limit does not reach the I/O check, so iops_wait stays 0 and the byte
	// wait is used. Both limits are tested again before the bio is moved.
	if (tg_with_in_bps_limit(tg, bio, &bps_wait) && tg_with_in_iops_limit(tg, bio, &iops_wait)) {
		if (wait)
			*wait = 0;
		return true;
	}
	max_wait = max(bps_wait, iops_wait);
	if (wait)
		*wait = max_wait;
	// The slice must outlast the wait, or it would be renewed first and the waiting time lost. At
	// 10000 bytes per second and HZ 1000, a 100000 byte bio needs 10000 jiffies, far more than one
	// slice; without the extension it would start over each time.
	if (time_before(tg->slice_end[rw], jiffies + max_wait))
		throtl_extend_slice(tg, rw, jiffies + max_wait);
	return false;
}

static void throtl_update_dispatch_stats(struct blkcg_gq *blkg, u64 bytes, u64 rw)
{
	struct throtl_grp *tg = blkg_to_tg(blkg);
	struct tg_stats_cpu *stats_cpu;
	unsigned long flags;

	// Groups whose statistics are still being allocated are not counted.
	if (unlikely(!tg->stats_cpu))
		return;
	// With interrupts off the task stays on this CPU and no interrupt handler here can update the
	// same counters halfway through. The queue lock is not needed, and blk_throtl_bio does call
	// this without it.
	local_irq_save(flags);
	stats_cpu = this_cpu_ptr(tg->stats_cpu);
	blkg_rwstat_add(&stats_cpu->serviced, rw, 1);
	blkg_rwstat_add(&stats_cpu->service_bytes, rw, bytes);
	local_irq_restore(flags);
}

// Called once per level that the bio passes, so a bio uses up budget in its own group and in each
// ancestor. REQ_THROTTLED set here also makes blk_throtl_bio let the bio through when it is
// submitted again.
static void throtl_charge_bio(struct throtl_grp *tg, struct bio *bio)
{
	bool rw = bio_data_dir(bio);

	tg->bytes_disp[rw] += bio->bi_iter.bi_size;
	tg->io_disp[rw]++;
	// Counted once, in the first group that charges it.
	if (!(bio->bi_rw & REQ_THROTTLED)) {
		bio->bi_rw |= REQ_THROTTLED;
		throtl_update_dispatch_stats(tg_to_blkg(tg), bio->bi_iter.bi_size, bio->bi_rw);
	}
}

static void throtl_add_bio_tg(struct bio *bio, struct throtl_qnode *qn, struct throtl_grp *tg)
{
	struct throtl_service_queue *sq = &tg->service_queue;
	bool rw = bio_data_dir(bio);

	// A null qn stands for a bio from the group itself. Bios coming up from a child arrive with
	// that child's qnode_on_parent.
	if (!qn)
		qn = &tg->qnode_on_self[rw];
	// Tested per direction: the first write counts as new even if reads are queued, because it may
	// be allowed sooner than they are.
	if (!sq->nr_queued[rw])
		tg->flags |= THROTL_TG_WAS_EMPTY;
	throtl_qnode_add_bio(bio, qn, &sq->queued[rw]);
	sq->nr_queued[rw]++;
	// The group may enter the tree with an outdated disptime here; the WAS_EMPTY flag tells the
	// caller to follow up with tg_update_disptime.
	throtl_enqueue_tg(tg);
}

// Recomputes when the group is due from the bios at the head of both directions, taking the
// shorter wait. Call it with at least one bio queued: an empty direction counts as the longest
// possible wait, and with both empty the sum would wrap.
static void tg_update_disptime(struct throtl_grp *tg)
{
	struct throtl_service_queue *sq = &tg->service_queue;
	unsigned long read_wait = -1UL, write_wait = -1UL, min_wait, disptime;
	struct bio *bio;

	bio = throtl_peek_queued(&sq->queued[READ]);
	if (bio)
		tg_may_dispatch(tg, bio, &read_wait);
	bio = throtl_peek_queued(&sq->queued[WRITE]);
	if (bio)
		tg_may_dispatch(tg, bio, &write_wait);
	min_wait = min(read_wait, write_wait);
	disptime = jiffies + min_wait;

	// The group is taken out before its key changes and put back after, since altering disptime in
	// place would break the tree's order.
	throtl_dequeue_tg(tg);
	tg->disptime = disptime;
	throtl_enqueue_tg(tg);
	tg->flags &= ~THROTL_TG_WAS_EMPTY;
}

// The bio has already waited in the child, so the parent's new slice is dated back to the start of
// the child's. Starting at the present would make it wait for the same time again at the next
// level. A parent slice still running is left alone.
static void start_parent_slice_with_credit(struct throtl_grp *child_tg,
					   struct throtl_grp *parent_tg, bool rw)
{
	if (throtl_slice_used(parent_tg, rw))
		throtl_start_new_slice_with_credit(parent_tg, rw, child_tg->slice_start[rw]);
}

// Moves the next bio one level up without checking limits: the caller has either asked
// tg_may_dispatch or, when draining, ignores them on purpose. The charge goes to the group the bio
// leaves, not to the one it enters.
static void tg_dispatch_one_bio(struct throtl_grp *tg, bool rw)
{
	struct throtl_service_queue *sq = &tg->service_queue;
	struct throtl_service_queue *parent_sq = sq->parent_sq;
	struct throtl_grp *parent_tg = sq_to_tg(parent_sq);
	struct throtl_grp *tg_to_put = nullptr;
	struct bio *bio;

	// The qnode's reference on its group is dropped only after the bio moved on.
	bio = throtl_pop_queued(&sq->queued[rw], &tg_to_put);
	sq->nr_queued[rw]--;
	throtl_charge_bio(tg, bio);

	if (parent_tg) {
		throtl_add_bio_tg(bio, &tg->qnode_on_parent[rw], parent_tg);
		start_parent_slice_with_credit(tg, parent_tg, rw);
	} else {
		// The parent is the top level, which has no limits: the bio waits there until it is issued
		// by the work item or by blk_throtl_drain.
		throtl_qnode_add_bio(bio, &tg->qnode_on_parent[rw], &parent_sq->queued[rw]);
		BUG_ON(tg->td->nr_queued[rw] <= 0);
		tg->td->nr_queued[rw]--;
	}
	throtl_trim_slice(tg, rw);
	if (tg_to_put)
		blkg_put(tg_to_blkg(tg_to_put));
}

// Moves up to 6 reads and then up to 2 writes. A share not used by one direction is not given to
// the other, so the group may return fewer than 8 with bios still queued.
static int throtl_dispatch_tg(struct throtl_grp *tg)
{
	struct throtl_service_queue *sq = &tg->service_queue;
	unsigned int nr_reads = 0, nr_writes = 0;
	unsigned int max_nr_reads = (unsigned int)throtl_grp_quantum * 3 / 4;
	unsigned int max_nr_writes = (unsigned int)throtl_grp_quantum - max_nr_reads;
	struct bio *bio;

	while ((bio = throtl_peek_queued(&sq->queued[READ])) && tg_may_dispatch(tg, bio, nullptr)) {
		tg_dispatch_one_bio(tg, bio_data_dir(bio));
		nr_reads++;
		if (nr_reads >= max_nr_reads)
			break;
	}
	while ((bio = throtl_peek_queued(&sq->queued[WRITE])) &&
	       tg_may_dispatch(tg, bio, nullptr)) {
		tg_dispatch_one_bio(tg, bio_data_dir(bio));
		nr_writes++;
		if (nr_writes >= max_nr_writes)
			break;
	}
	return (int)(nr_reads + nr_writes);
}

// Serves due children in order of disptime and returns the number of bios moved. The round's limit
// is tested after a whole group, so it can be exceeded: 31 bios followed by a full group make 39.
static int throtl_select_dispatch(struct throtl_service_queue *parent_sq)
{
	unsigned int nr_disp = 0;

	while (1) {
		struct throtl_grp *tg = throtl_rb_first(parent_sq);
		struct throtl_service_queue *sq;

		if (!tg)
			break;
		// The tree is sorted, so if the first child is not due, none of the others is.
		if (time_before(jiffies, tg->disptime))
			break;
		sq = &tg->service_queue;
		throtl_dequeue_tg(tg);
		nr_disp += (unsigned int)throtl_dispatch_tg(tg);
		// A group still holding bios goes back into the tree with a new time, possibly due at
		// once. An emptied one stays out until its next bio.
		if (sq->nr_queued[0] || sq->nr_queued[1])
			tg_update_disptime(tg);
		if (nr_disp >= (unsigned int)throtl_quantum)
			break;
	}
	return (int)nr_disp;
}

// Moves due bios from the children into this level, then climbs for as long as the next level is
// due as well. In this way a bio whose ancestors have budget left can reach the top in one timer
// run.
static void throtl_pending_timer_fn(unsigned long arg)
{
	struct throtl_service_queue *sq = (struct throtl_service_queue *)arg;
	struct throtl_grp *tg = sq_to_tg(sq);
	struct throtl_data *td = sq_to_td(sq);
	struct request_queue *q = td->queue;
	struct throtl_service_queue *parent_sq;
	bool dispatched;
	int ret;

	spin_lock_irq(q->queue_lock);
again:
	parent_sq = sq->parent_sq;
	dispatched = false;
	while (true) {
		throtl_log(sq, "dispatch nr_queued=%u read=%u write=%u",
			   sq->nr_queued[READ] + sq->nr_queued[WRITE], sq->nr_queued[READ],
			   sq->nr_queued[WRITE]);
		ret = throtl_select_dispatch(sq);
		if (ret) {
			throtl_log(sq, "bios disp=%u", ret);
			dispatched = true;
		}
		// False means that the timer is armed for the next child or that no child is left, so this
		// level is finished. True means that more bios are already due.
		if (!throtl_schedule_next_dispatch(sq, false))
			break;
		// A round is bounded; let others at the lock between rounds.
		spin_unlock_irq(q->queue_lock);
		cpu_relax();
		spin_lock_irq(q->queue_lock);
	}
	// Nothing new has arrived at this level, so there is nothing to announce further up.
	if (!dispatched)
		goto out_unlock;

	if (parent_sq) {
		// If the group already had bios queued in that direction, it has a valid disptime and its
		// parent's timer covers it. Otherwise the new arrivals decide when it is due.
		if (tg->flags & THROTL_TG_WAS_EMPTY) {
			tg_update_disptime(tg);
			if (!throtl_schedule_next_dispatch(parent_sq, false)) {
				// The parent's own timer takes over.
				goto out_unlock;
			}
			sq = parent_sq;
			tg = sq_to_tg(sq);
			goto again;
		}
	} else {
		// The bios have reached the top; submitting them is left to a workqueue because a timer
		// callback must not sleep.
		queue_work(kthrotld_workqueue, &td->dispatch_work);
	}
out_unlock:
	spin_unlock_irq(q->queue_lock);
}

static void blk_throtl_dispatch_work_fn(struct work_struct *work)
{
	struct throtl_data *td = container_of(work, struct throtl_data, dispatch_work);
	struct throtl_service_queue *td_sq = &td->service_queue;
	struct request_queue *q = td->queue;
	struct bio_list bio_list_on_stack;
	struct bio *bio;
	struct blk_plug plug;

	spin_lock_irq(q->queue_lock);
	bio_list_init(&bio_list_on_stack);
	// Everything is first moved to a private list, so that the queue lock is not held during
	// submission. Reads go ahead of writes. Passing null makes throtl_pop_queued drop the qnode
	// references itself.
	for (int rw = READ; rw <= WRITE; rw++)
		while ((bio = throtl_pop_queued(&td_sq->queued[rw], nullptr)))
			bio_list_add(&bio_list_on_stack, bio);
	spin_unlock_irq(q->queue_lock);

	if (!bio_list_empty(&bio_list_on_stack)) {
		// Plugging lets the block layer gather the batch and merge neighbouring requests before
		// they reach the driver.
		blk_start_plug(&plug);
		while ((bio = bio_list_pop(&bio_list_on_stack)))
			generic_make_request(bio);
		blk_finish_plug(&plug);
	}
}

// ---- control files ----------------------------------------------------------------------------

static inline struct cftype *seq_cft(struct seq_file *sf)
{
	return (struct cftype *)((struct kernfs_open_file *)sf->private_)->kn->priv;
}

static inline struct cftype *of_cft(struct kernfs_open_file *of)
{
	return (struct cftype *)of->kn->priv;
}

// The offset selects one of the counters in tg_stats_cpu; the per-CPU values are added up at read
// time. A group still without statistics shows zeros.
static u64 tg_prfill_cpu_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	struct throtl_grp *tg = pd_to_tg(pd);
	struct blkg_rwstat rwstat = {}, tmp;
	int cpu;

	if (tg->stats_cpu) {
		for_each_possible_cpu(cpu) {
			struct tg_stats_cpu *sc = per_cpu_ptr(tg->stats_cpu, cpu);

			tmp = blkg_rwstat_read((struct blkg_rwstat *)((char *)sc + off));
			for (int i = 0; i < BLKG_RWSTAT_NR; i++)
				rwstat.cnt[i] += tmp.cnt[i];
		}
	}
	return __blkg_prfill_rwstat(sf, pd, &rwstat);
}

static int tg_print_cpu_rwstat(struct seq_file *sf, void *)
{
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), tg_prfill_cpu_rwstat,
			  &blkcg_policy_throtl, seq_cft(sf)->private_, true);
	return 0;
}

static u64 tg_prfill_conf_u64(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	u64 v = *(u64 *)((char *)pd + off);

	// Unlimited groups print nothing, so the file lists just the disks that have a limit.
	if (v == (u64)-1)
		return 0;
	return __blkg_prfill_u64(sf, pd, v);
}

static u64 tg_prfill_conf_uint(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	unsigned int v = *(unsigned int *)((char *)pd + off);

	if (v == (unsigned int)-1)
		return 0;
	return __blkg_prfill_u64(sf, pd, v);
}

static int tg_print_conf_u64(struct seq_file *sf, void *)
{
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), tg_prfill_conf_u64, &blkcg_policy_throtl,
			  seq_cft(sf)->private_, false);
	return 0;
}

static int tg_print_conf_uint(struct seq_file *sf, void *)
{
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), tg_prfill_conf_uint,
			  &blkcg_policy_throtl, seq_cft(sf)->private_, false);
	return 0;
}

// Sets one limit for one group and disk. The field is found by the offset in the file's private_,
// and is_u64 must match its width: bytes are 64 bits wide, I/Os are an unsigned int.
static ssize_t tg_set_conf(struct kernfs_open_file *of, char *buf, size_t nbytes, bool is_u64)
{
	struct blkcg *blkcg = css_to_blkcg(of_css(of));
	struct blkg_conf_ctx ctx;
	struct throtl_grp *tg;
	struct throtl_service_queue *sq;
	struct blkcg_gq *blkg;
	struct cgroup_subsys_state *pos_css;
	int ret;

	ret = blkg_conf_prep(blkcg, &blkcg_policy_throtl, buf, &ctx);
	if (ret)
		return ret;
	tg = blkg_to_tg(ctx.blkg);
	sq = &tg->service_queue;
	// Writing 0 removes the limit, because all bits set is the mark for unlimited.
	if (!ctx.v)
		ctx.v = (u64)-1;
	if (is_u64)
		*(u64 *)((char *)tg + of_cft(of)->private_) = ctx.v;
	else
		*(unsigned int *)((char *)tg + of_cft(of)->private_) = (unsigned int)ctx.v;

	throtl_log(&tg->service_queue, "limit change rbps=%llu wbps=%llu riops=%u wiops=%u",
		   tg->bps[READ], tg->bps[WRITE], tg->iops[READ], tg->iops[WRITE]);

	// Descendants inherit the rules, top first.
	for (pos_css = css_next_descendant_pre(nullptr, &ctx.blkg->blkcg->css); pos_css;
	     pos_css = css_next_descendant_pre(pos_css, &ctx.blkg->blkcg->css)) {
		blkg = blkg_lookup(css_to_blkcg(pos_css), ctx.blkg->q);
		if (pos_css == &ctx.blkg->blkcg->css)
			blkg = ctx.blkg;
		// Not every descendant has a group on this disk; one created later gets its flags from
		// throtl_pd_online.
		if (blkg && blkg_to_tg(blkg))
			tg_update_has_rules(blkg_to_tg(blkg));
	}

	// What was done under the old limit is not charged at the new rate.
	throtl_start_new_slice(tg, READ);
	throtl_start_new_slice(tg, WRITE);
	// Waiting bios were timed by the old limit. Recomputing and forcing the timer lets a raised
	// limit take effect now instead of after the old wait.
	if (tg->flags & THROTL_TG_PENDING) {
		tg_update_disptime(tg);
		throtl_schedule_next_dispatch(sq->parent_sq, true);
	}
	blkg_conf_finish(&ctx);
	return (ssize_t)nbytes;
}

static ssize_t tg_set_conf_u64(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	return tg_set_conf(of, buf, nbytes, true);
}

static ssize_t tg_set_conf_uint(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	return tg_set_conf(of, buf, nbytes, false);
}

// For the limit files private_ is an offset into throtl_grp, for the two statistics files an
// offset into tg_stats_cpu. The handlers cast blindly on that basis, so an entry's show and write
// functions have to match the type of its field.
static struct cftype throtl_files[] = {
	{
		.name = "throttle.read_bps_device",
		.private_ = (int)offsetof(struct throtl_grp, bps[READ]),
		.seq_show = tg_print_conf_u64,
		.write = tg_set_conf_u64,
	},
	{
		.name = "throttle.write_bps_device",
		.private_ = (int)offsetof(struct throtl_grp, bps[WRITE]),
		.seq_show = tg_print_conf_u64,
		.write = tg_set_conf_u64,
	},
	{
		.name = "throttle.read_iops_device",
		.private_ = (int)offsetof(struct throtl_grp, iops[READ]),
		.seq_show = tg_print_conf_uint,
		.write = tg_set_conf_uint,
	},
	{
		.name = "throttle.write_iops_device",
		.private_ = (int)offsetof(struct throtl_grp, iops[WRITE]),
		.seq_show = tg_print_conf_uint,
		.write = tg_set_conf_uint,
	},
	{
		.name = "throttle.io_service_bytes",
		.private_ = (int)offsetof(struct tg_stats_cpu, service_bytes),
		.seq_show = tg_print_cpu_rwstat,
	},
	{
		.name = "throttle.io_serviced",
		.private_ = (int)offsetof(struct tg_stats_cpu, serviced),
		.seq_show = tg_print_cpu_rwstat,
	},
	{} // terminator
};

struct blkcg_policy blkcg_policy_throtl = {
	.plid = 0,
	.pd_size = sizeof(struct throtl_grp),
	.cftypes = throtl_files,
	.pd_init_fn = throtl_pd_init,
	.pd_online_fn = throtl_pd_online,
	.pd_offline_fn = nullptr,
	.pd_exit_fn = throtl_pd_exit,
	.pd_reset_stats_fn = throtl_pd_reset_stats,
};

// ---- the block core's hooks -------------------------------------------------------------------

bool blk_throtl_bio(struct request_queue *q, struct bio *bio)
{
	struct throtl_data *td = q->td;
	struct throtl_qnode *qn = nullptr;
	struct throtl_grp *tg;
	struct throtl_service_queue *sq;
	bool rw = bio_data_dir(bio);
	struct blkcg *blkcg;
	bool throttled = false;

	// Released by this policy and submitted again: it was charged already.
	if (bio->bi_rw & REQ_THROTTLED)
		goto out;
	// Covers a queue without throttling data and one on which the policy is not active; the bio
	// passes unthrottled.
	if (!td || !q->root_blkg || !blkcg_policy_enabled(q, &blkcg_policy_throtl))
		goto out;

	rcu_read_lock();
	blkcg = bio_blkcg(bio);
	tg = throtl_lookup_tg(td, blkcg);
	// The common case without limits ends here with only RCU held. If no group exists yet, the
	// slower path below has to create one before its rules are known.
	if (tg && !tg->has_rules[rw]) {
		throtl_update_dispatch_stats(tg_to_blkg(tg), bio->bi_iter.bi_size, bio->bi_rw);
		goto out_unlock_rcu;
	}

	spin_lock_irq(q->queue_lock);
	// Looked up again because the first attempt may have found nothing, and creating a group needs
	// the queue lock.
	tg = throtl_lookup_create_tg(td, blkcg);
	if (unlikely(!tg))
		goto out_unlock;

	sq = &tg->service_queue;
	// Climbs from the bio's own group towards the top, charging each level that has budget, and
	// stops at the first that does not. Levels already passed are not charged again when the bio
	// is released later.
	while (true) {
		// Bios already waiting here in this direction go first; letting a newcomer try the limit
		// would allow it to overtake them.
		if (sq->nr_queued[rw])
			break;
		if (!tg_may_dispatch(tg, bio, nullptr))
			break;
		throtl_charge_bio(tg, bio);
		throtl_trim_slice(tg, rw);
		// Remembers which child the bio came through. If it is stopped at the parent, it is parked
		// there as that child's traffic; if its own group stops it, qn is still null.
		qn = &tg->qnode_on_parent[rw];
		sq = sq->parent_sq;
		tg = sq_to_tg(sq);
		// Past the last group: every level had budget, so false is returned and the caller issues
		// the bio itself.
		if (!tg)
			goto out_unlock;
	}

	throtl_log(sq, "[%c] bio. bdisp=%llu sz=%u bps=%llu iodisp=%u iops=%u queued=%d/%d",
		   rw == READ ? 'R' : 'W', tg->bytes_disp[rw], bio->bi_iter.bi_size, tg->bps[rw],
		   tg->io_disp[rw], tg->iops[rw], sq->nr_queued[READ], sq->nr_queued[WRITE]);

	// The bio will be issued from a worker thread, so the submitting task's I/O context and group
	// are recorded while that task is still current.
	bio_associate_current(bio);
	tg->td->nr_queued[rw]++;
	throtl_add_bio_tg(bio, qn, tg);
	throttled = true;

	// When bios of this direction were already waiting, the timer is set for them and this one
	// simply queues behind.
	if (tg->flags & THROTL_TG_WAS_EMPTY) {
		tg_update_disptime(tg);
		throtl_schedule_next_dispatch(tg->service_queue.parent_sq, true);
	}
out_unlock:
	spin_unlock_irq(q->queue_lock);
out_unlock_rcu:
	rcu_read_unlock();
out:
	// Several throttling layers may be stacked: each starts afresh.
	if (!throttled)
		bio->bi_rw &= ~REQ_THROTTLED;
	return throttled;
}

// Empties each pending child into its parent without asking tg_may_dispatch, though the bios are
// still charged. The loop ends because a drained child is off the tree and its bios go up, not
// back into it.
static void tg_drain_bios(struct throtl_service_queue *parent_sq)
{
	struct throtl_grp *tg;

	while ((tg = throtl_rb_first(parent_sq))) {
		struct throtl_service_queue *sq = &tg->service_queue;
		struct bio *bio;

		throtl_dequeue_tg(tg);
		while ((bio = throtl_peek_queued(&sq->queued[READ])))
			tg_dispatch_one_bio(tg, bio_data_dir(bio));
		while ((bio = throtl_peek_queued(&sq->queued[WRITE])))
			tg_dispatch_one_bio(tg, bio_data_dir(bio));
	}
}

// Called with the queue lock held and returns with it held, but drops it while issuing. Queue
// state that the caller read earlier may have changed by then.
void blk_throtl_drain(struct request_queue *q)
{
	struct throtl_data *td = q->td;
	struct blkcg_gq *blkg;
	struct bio *bio;
	bool moved;

	lockdep_assert_held(q->queue_lock);
	if (!td || !blkcg_policy_enabled(q, &blkcg_policy_throtl))
		return;
	// Each pass moves every parked bio at least one level up, whatever the limits, until all
	// sit at the top.
	do {
		moved = false;
		// The list is not in hierarchy order, so bios may land in a group that this pass has
		// already visited. Hence the repetition until a pass finds nothing pending.
		list_for_each_entry(blkg, &q->blkg_list, q_node) {
			struct throtl_grp *tg = blkg_to_tg(blkg);

			if (tg && tg->service_queue.nr_pending) {
				tg_drain_bios(&tg->service_queue);
				moved = true;
			}
		}
		if (td->service_queue.nr_pending) {
			tg_drain_bios(&td->service_queue);
			moved = true;
		}
	} while (moved);

	spin_unlock_irq(q->queue_lock);
	for (int rw = READ; rw <= WRITE; rw++)
		while ((bio = throtl_pop_queued(&td->service_queue.queued[rw], nullptr)))
			generic_make_request(bio);
	spin_lock_irq(q->queue_lock);
}

int blk_throtl_init(struct request_queue *q)
{
	struct throtl_data *td;
	int ret;

	td = (struct throtl_data *)kzalloc(sizeof(*td), GFP_KERNEL);
	if (!td)
		return -ENOMEM;
	INIT_WORK(&td->dispatch_work, blk_throtl_dispatch_work_fn);
	throtl_service_queue_init(&td->service_queue, nullptr);
	// Must be set before the policy is activated, because throtl_pd_init reads the queue's td to
	// attach a group to it.
	q->td = td;
	td->queue = q;

	// Queues made before the policy registered go without it.
	if (!throtl_registered)
		return 0;
	ret = blkcg_activate_policy(q, &blkcg_policy_throtl);
	if (ret) {
		// Cleared before the free, so that blk_throtl_bio sees a queue without throttling and
		// passes bios through.
		q->td = nullptr;
		kfree(td);
	}
	return ret;
}

void blk_throtl_exit(struct request_queue *q)
{
	BUG_ON(!q->td);
	cancel_work_sync(&q->td->dispatch_work);
	blkcg_deactivate_policy(q, &blkcg_policy_throtl);
	throtl_service_queue_exit(&q->td->service_queue);
	kfree(q->td);
	q->td = nullptr;
}

static int __init throtl_init(void)
{
	// WQ_MEM_RECLAIM guarantees a rescuer thread. Parked writes may be the very ones that free
	// memory, so issuing them must not depend on creating a new worker.
	kthrotld_workqueue = alloc_workqueue("kthrotld", WQ_MEM_RECLAIM, 0);
	if (!kthrotld_workqueue)
		panic("Failed to create kthrotld\n");
	if (blkcg_policy_register(&blkcg_policy_throtl))
		return -ENOSPC;
	// Set last, so that blk_throtl_init activates the policy only once both the workqueue and the
	// registration are in place.
	throtl_registered = true;
	return 0;
}
module_init(throtl_init);
