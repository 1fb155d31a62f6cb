// cfq's scheduling: groups ordered by a virtual disk time charged in proportion to their
// weights, inside the served group a workload (class and type) for a workload slice, inside
// that the queue with the earliest key; a queue's time slice, idling after a synchronous queue
// empties when its process is likely to send a nearby request soon, preemption, and processes
// on neighbouring sectors sharing one queue.
//
// Everything runs under the queue lock; the idle timer and the kick work take it themselves.
#include "cfq.h"

// ---- service trees ----------------------------------------------------------------------------

static struct cfq_queue *cfq_rb_first(struct cfq_rb_root *root)
{
	// left caches the leftmost node, so picking the next queue needs no walk down the tree. Null
	// means "not known", and the cache is refilled here on demand; that is why cfq_rb_erase may
	// simply drop it.
	if (!root->count)
		return nullptr;
	if (!root->left)
		root->left = rb_first(&root->rb);
	return root->left ? rb_entry(root->left, struct cfq_queue, rb_node) : nullptr;
}

static struct cfq_group *cfq_rb_first_group(struct cfq_rb_root *root)
{
	// Same lazy refill as for queues. No count test is needed, since rb_first gives null for an
	// empty tree and that null is passed on.
	if (!root->left)
		root->left = rb_first(&root->rb);
	return root->left ? rb_entry(root->left, struct cfq_group, rb_node) : nullptr;
}

// Serves group and queue trees alike, as it touches only the node. RB_CLEAR_NODE is essential: the
// rest of the code asks RB_EMPTY_NODE whether a group or queue is on a tree, and a stale node
// would look as if it still were.
static void cfq_rb_erase(struct rb_node *n, struct cfq_rb_root *root)
{
	if (root->left == n)
		root->left = nullptr;
	rb_erase(n, &root->rb);
	RB_CLEAR_NODE(n);
	--root->count;
}

static void __cfq_group_service_tree_add(struct cfq_rb_root *st, struct cfq_group *cfqg)
{
	struct rb_node **node = &st->rb.rb_node;
	struct rb_node *parent = nullptr;
	s64 key = cfqg_key(st, cfqg);
	// left stays true while the walk has not turned right, in which case the new node is the
	// leftmost and is cached at once. Equal keys go right, so a group added later is served after
	// those already there.
	bool left = true;

	while (*node) {
		struct cfq_group *__cfqg;

		parent = *node;
		__cfqg = rb_entry(parent, struct cfq_group, rb_node);
		if (key < cfqg_key(st, __cfqg)) {
			node = &parent->rb_left;
		} else {
			node = &parent->rb_right;
			left = false;
		}
	}
	if (left)
		st->left = &cfqg->rb_node;
	rb_link_node(&cfqg->rb_node, parent, node);
	rb_insert_color(&cfqg->rb_node, &st->rb);
	st->count++;
}

// Activation: the group's share of the device is its weight's fraction at every level up to the
// root, among the siblings active there.
static void cfq_group_service_tree_add(struct cfq_rb_root *st, struct cfq_group *cfqg)
{
	// Fixed-point fraction that starts at one and shrinks level by level. If the leaf weight is
	// 500 of 1000 active in the group, and the group weighs 200 of 800 under the root, the result
	// is 1/2 * 1/4, an eighth of the device.
	unsigned int vfr = 1U << CFQ_SERVICE_SHIFT;
	struct cfq_group *pos = cfqg, *parent;
	bool propagate;

	BUG_ON(!RB_EMPTY_NODE(&cfqg->rb_node));
	// A changed weight waits in new_leaf_weight until the group is activated again.
	// cfq_group_service_tree_del subtracts leaf_weight as it finds it, so a change in between
	// would leave children_weight wrong.
	if (cfqg->new_leaf_weight) {
		cfqg->leaf_weight = cfqg->new_leaf_weight;
		cfqg->new_leaf_weight = 0;
	}
	__cfq_group_service_tree_add(st, cfqg);

	// nr_active counts the group's own activity plus its active children. Only the step from 0 to
	// 1 makes this level newly active and must be passed on to the parent.
	propagate = !pos->nr_active++;
	pos->children_weight += pos->leaf_weight;
	vfr = vfr * pos->leaf_weight / pos->children_weight;

	while ((parent = cfqg_parent(pos))) {
		// Above a level that was already active the counts and weights are in place, so only the
		// multiplication goes on. The walk still runs to the root because vfr needs the share at
		// each level.
		if (propagate) {
			if (pos->new_weight) {
				pos->weight = pos->new_weight;
				pos->new_weight = 0;
			}
			propagate = !parent->nr_active++;
			parent->children_weight += pos->weight;
		}
		vfr = vfr * pos->weight / parent->children_weight;
		pos = parent;
	}
	// Integer division can bring a tiny share down to 0, the value that cfq_group_service_tree_del
	// leaves on a level with nothing active, hence the floor of 1.
	cfqg->vfraction = max(vfr, 1U);
}

// Takes back what the add put in: first the leaf weight, then, for as long as a level has nothing
// active left, that level's weight in its parent. A level with active children stops the climb,
// and its ancestors go on counting it.
static void cfq_group_service_tree_del(struct cfq_rb_root *st, struct cfq_group *cfqg)
{
	struct cfq_group *pos = cfqg;

	pos->nr_active--;
	pos->children_weight -= pos->leaf_weight;
	while (!pos->nr_active) {
		struct cfq_group *parent = cfqg_parent(pos);

		// With nothing active here, each weight added to this level should have been taken back; a
		// remainder means an add and a del did not match.
		WARN_ON_ONCE(pos->children_weight);
		pos->vfraction = 0;
		if (!parent)
			break;
		parent->children_weight -= pos->weight;
		parent->nr_active--;
		pos = parent;
	}
	if (!RB_EMPTY_NODE(&cfqg->rb_node))
		cfq_rb_erase(&cfqg->rb_node, st);
}

// Runs when a queue that was on no service tree enters one. nr_cfqq counts such queues, and the
// group joins the group tree with the first of them.
static void cfq_group_notify_queue_add(struct cfq_data *cfqd, struct cfq_group *cfqg)
{
	struct cfq_rb_root *st = &cfqd->grp_service_tree;
	struct rb_node *n;

	cfqg->nr_cfqq++;
	if (!RB_EMPTY_NODE(&cfqg->rb_node))
		return;
	// A group that comes back starts behind every busy one.
	n = rb_last(&st->rb);
	// n has the largest key, so a group returning from a pause gets no credit for the time it was
	// away. With an empty tree there is nobody to stand behind, and min_vdisktime is the starting
	// point.
	if (n) {
		struct cfq_group *__cfqg = rb_entry(n, struct cfq_group, rb_node);

		cfqg->vdisktime = __cfqg->vdisktime + CFQ_IDLE_DELAY;
	} else {
		cfqg->vdisktime = st->min_vdisktime;
	}
	cfq_group_service_tree_add(st, cfqg);
}

// The group leaves its tree together with its last queue. Clearing saved_wl_slice makes
// cfq_choose_cfqg pick a fresh workload when the group returns, instead of resuming one from
// before the pause.
static void cfq_group_notify_queue_del(struct cfq_data *cfqd, struct cfq_group *cfqg)
{
	struct cfq_rb_root *st = &cfqd->grp_service_tree;

	BUG_ON(cfqg->nr_cfqq < 1);
	cfqg->nr_cfqq--;
	if (cfqg->nr_cfqq)
		return;
	cfq_log_cfqg(cfqd, cfqg, "del_from_rr group");
	cfq_group_service_tree_del(st, cfqg);
	cfqg->saved_wl_slice = 0;
}

static unsigned long cfq_cfqq_slice_usage(struct cfq_queue *cfqq)
{
	unsigned long slice_used;

	// A slice that never started still took the device while its first request was sought.
	if (!cfqq->slice_start || cfqq->slice_start == jiffies) {
		slice_used = max_t(unsigned long, jiffies - cfqq->dispatch_start, 1);
	} else {
		// The group is not charged for an overrun: a slice of 10 ticks that started 14 ticks ago
		// counts as 10. The queue itself can still pay for it through slice_resid.
		slice_used = jiffies - cfqq->slice_start;
		if (slice_used > cfqq->allocated_slice)
			slice_used = cfqq->allocated_slice;
	}
	return slice_used;
}

static void cfq_group_served(struct cfq_data *cfqd, struct cfq_group *cfqg,
			     struct cfq_queue *cfqq)
{
	struct cfq_rb_root *st = &cfqd->grp_service_tree;
	unsigned long used_sl, charge;
	int nr_sync = cfqg->nr_cfqq - cfqg_busy_async_queues(cfqg) -
		      (int)cfqg->service_tree_idle.count;
	unsigned int vfr;

	BUG_ON(nr_sync < 0);
	// used_sl goes to the log and the statistics, charge to the group's virtual time. They differ
	// in two cases: iops mode charges requests dispatched instead of ticks, and an asynchronous
	// queue in a group with no busy synchronous queue outside the idle class pays its whole
	// allocated slice.
	used_sl = charge = cfq_cfqq_slice_usage(cfqq);
	if (iops_mode(cfqd))
		charge = cfqq->slice_dispatch;
	else if (!cfq_cfqq_sync(cfqq) && !nr_sync)
		charge = cfqq->allocated_slice;

	// Read before the removal, which zeroes vfraction when nothing else is active in the group.
	// The group has to be off the tree while vdisktime changes, because its place there depends on
	// it. Adding it back also recomputes the share and takes up pending weights.
	vfr = cfqg->vfraction;
	cfq_group_service_tree_del(st, cfqg);
	cfqg->vdisktime += cfqg_scale_charge(charge, vfr);
	cfq_group_service_tree_add(st, cfqg);

	// Workload time left over is stored with its type and class, so cfq_choose_cfqg can resume it
	// at the group's next turn.
	if (time_after(cfqd->workload_expires, jiffies)) {
		cfqg->saved_wl_slice = cfqd->workload_expires - jiffies;
		cfqg->saved_wl_type = cfqd->serving_wl_type;
		cfqg->saved_wl_class = cfqd->serving_wl_class;
	} else {
		cfqg->saved_wl_slice = 0;
	}
	cfq_log_cfqg(cfqd, cfqg, "served: vt=%llu min_vt=%llu", cfqg->vdisktime,
		     st->min_vdisktime);
	cfq_log_cfqq(cfqd, cfqq, "sl_used=%u disp=%u charge=%u iops=%u sect=%lu",
		     (unsigned int)used_sl, cfqq->slice_dispatch, (unsigned int)charge,
		     iops_mode(cfqd), cfqq->nr_sectors);
	blkg_stat_add(&cfqg->stats.time, used_sl);
}

// How far behind the present a queue is placed: nr_cfqq - 1 times the gap between the slice of a
// synchronous priority 0 queue and its own. With nr_cfqq 5, a top slice of 180 and an own slice of
// 100, that is 4 * 80 = 320 ticks. A queue just joining is not in nr_cfqq yet, as the group is
// told after the key is computed.
static unsigned long cfq_slice_offset(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	return (unsigned long)((cfqq->cfqg->nr_cfqq - 1) *
			       (cfq_prio_slice(cfqd, 1, 0) -
				cfq_prio_slice(cfqd, cfq_cfqq_sync(cfqq), cfqq->ioprio)));
}

// Works out the key, files the queue in the tree for its present class and type, and tells the
// group if the queue was on no tree before. Queues with earlier keys are served first. add_front
// is for preemption, where the queue is already on a tree.
static void cfq_service_tree_add(struct cfq_data *cfqd, struct cfq_queue *cfqq, bool add_front)
{
	struct rb_node **p, *parent;
	struct cfq_queue *__cfqq;
	unsigned long rb_key;
	struct cfq_rb_root *st;
	bool left;
	bool new_cfqq = true;

	st = st_for(cfqq->cfqg, cfqq_class(cfqq), cfqq_type(cfqq));
	if (cfq_class_idle(cfqq)) {
		rb_key = CFQ_IDLE_DELAY;
		parent = rb_last(&st->rb);
		// An idle-class queue goes CFQ_IDLE_DELAY behind the last one in its tree. If it is last
		// itself, or the tree is empty, it is placed relative to now, so that it is not pushed
		// back by its own old key.
		if (parent && parent != &cfqq->rb_node) {
			__cfqq = rb_entry(parent, struct cfq_queue, rb_node);
			rb_key += __cfqq->rb_key;
		} else {
			rb_key += jiffies;
		}
	} else if (!add_front) {
		// A queue that overran its last slice (negative residue) goes further back.
		rb_key = cfq_slice_offset(cfqd, cfqq) + jiffies;
		// Time left over works the other way: a residue of 20 ticks moves the key 20 earlier, one
		// of -5 moves it 5 later. It is used once and then cleared.
		rb_key -= (unsigned long)cfqq->slice_resid;
		cfqq->slice_resid = 0;
	} else {
		// One second ahead of the first queue in the tree, or of now if the tree is empty. The
		// negative start relies on unsigned wrap-around, which is harmless since keys are compared
		// with time_before.
		rb_key = (unsigned long)-HZ;
		__cfqq = cfq_rb_first(st);
		rb_key += __cfqq ? __cfqq->rb_key : jiffies;
	}

	if (!RB_EMPTY_NODE(&cfqq->rb_node)) {
		new_cfqq = false;
		// Same key and same tree means the place is already right. Otherwise the queue is erased
		// through cfqq->service_tree, not st, because the two differ once its class or type has
		// changed.
		if (rb_key == cfqq->rb_key && cfqq->service_tree == st)
			return;
		cfq_rb_erase(&cfqq->rb_node, cfqq->service_tree);
		cfqq->service_tree = nullptr;
	}

	left = true;
	parent = nullptr;
	cfqq->service_tree = st;
	p = &st->rb.rb_node;
	while (*p) {
		parent = *p;
		__cfqq = rb_entry(parent, struct cfq_queue, rb_node);
		// time_before goes by the signed difference, so the order survives a wrap of the
		// jiffies-based keys. Equal keys go right, behind those already waiting.
		if (time_before(rb_key, __cfqq->rb_key)) {
			p = &parent->rb_left;
		} else {
			p = &parent->rb_right;
			left = false;
		}
	}
	if (left)
		st->left = &cfqq->rb_node;
	cfqq->rb_key = rb_key;
	rb_link_node(&cfqq->rb_node, parent, p);
	rb_insert_color(&cfqq->rb_node, &st->rb);
	st->count++;
	// The group counts a queue once, on its first entry. If a mere move raised nr_cfqq too, the
	// single decrement in cfq_del_cfqq_rr would leave a group on its tree with no queues.
	if (add_front || !new_cfqq)
		return;
	cfq_group_notify_queue_add(cfqd, cfqq->cfqg);
}

// ---- priority trees (cooperating queues) ------------------------------------------------------

static struct cfq_queue *cfq_prio_tree_lookup(struct rb_root *root, sector_t sector,
					      struct rb_node **ret_parent,
					      struct rb_node ***rb_link)
{
	// The tree is ordered by the start sector of each queue's next request. A hit returns that
	// queue. A miss returns null and leaves in ret_parent the last node visited, which is a direct
	// neighbour of the sector, and in rb_link the slot where a new node belongs.
	struct rb_node **p = &root->rb_node, *parent = nullptr;
	struct cfq_queue *cfqq = nullptr;

	while (*p) {
		parent = *p;
		cfqq = rb_entry(parent, struct cfq_queue, p_node);
		if (sector > blk_rq_pos(cfqq->next_rq))
			p = &(*p)->rb_right;
		else if (sector < blk_rq_pos(cfqq->next_rq))
			p = &(*p)->rb_left;
		else
			break;
		// Cleared on each step, so that running off the tree returns null and not the last node
		// seen.
		cfqq = nullptr;
	}
	*ret_parent = parent;
	if (rb_link)
		*rb_link = p;
	return cfqq;
}

// The sort key is the sector of next_rq, so a queue must be filed again when that request changes.
// p_root is non-null exactly while the queue is in a tree; idle-class queues and those without a
// next request stay out.
void cfq_prio_tree_add(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	struct rb_node **p, *parent;
	struct cfq_queue *__cfqq;

	if (cfqq->p_root) {
		rb_erase(&cfqq->p_node, cfqq->p_root);
		cfqq->p_root = nullptr;
	}
	if (cfq_class_idle(cfqq) || !cfqq->next_rq)
		return;
	cfqq->p_root = &cfqd->prio_trees[cfqq->org_ioprio];
	__cfqq = cfq_prio_tree_lookup(cfqq->p_root, blk_rq_pos(cfqq->next_rq), &parent, &p);
	// One queue per sector. If another queue already waits at the same one, this queue stays out
	// with p_root null, and a search for that position finds the other.
	if (!__cfqq) {
		rb_link_node(&cfqq->p_node, parent, p);
		rb_insert_color(&cfqq->p_node, cfqq->p_root);
	} else {
		cfqq->p_root = nullptr;
	}
}

static void cfq_resort_rr_list(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	// A queue not on the round robin is left alone, which lets __cfq_slice_expired call this even
	// after it has removed the queue.
	if (cfq_cfqq_on_rr(cfqq)) {
		cfq_service_tree_add(cfqd, cfqq, false);
		cfq_prio_tree_add(cfqd, cfqq);
	}
}

void cfq_add_cfqq_rr(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	cfq_log_cfqq(cfqd, cfqq, "add_to_rr");
	BUG_ON(cfq_cfqq_on_rr(cfqq));
	// Must be set before the re-sort, which ignores unmarked queues. The re-sort then files the
	// queue in its trees and, through cfq_service_tree_add, brings in its group.
	cfq_mark_cfqq_on_rr(cfqq);
	cfqd->busy_queues++;
	if (cfq_cfqq_sync(cfqq))
		cfqd->busy_sync_queues++;
	cfq_resort_rr_list(cfqd, cfqq);
}

// Reverses cfq_add_cfqq_rr: off the service tree, off the priority tree, then out of the group's
// count, which takes the group off its tree too if this was its last queue.
void cfq_del_cfqq_rr(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	cfq_log_cfqq(cfqd, cfqq, "del_from_rr");
	BUG_ON(!cfq_cfqq_on_rr(cfqq));
	cfq_clear_cfqq_on_rr(cfqq);

	if (!RB_EMPTY_NODE(&cfqq->rb_node)) {
		cfq_rb_erase(&cfqq->rb_node, cfqq->service_tree);
		cfqq->service_tree = nullptr;
	}
	if (cfqq->p_root) {
		rb_erase(&cfqq->p_node, cfqq->p_root);
		cfqq->p_root = nullptr;
	}
	cfq_group_notify_queue_del(cfqd, cfqq->cfqg);
	BUG_ON(!cfqd->busy_queues);
	cfqd->busy_queues--;
	if (cfq_cfqq_sync(cfqq))
		cfqd->busy_sync_queues--;
}

// ---- activation, slices and expiry ------------------------------------------------------------

static inline void cfq_del_timer(struct cfq_data *cfqd, struct cfq_queue *)
{
	del_timer(&cfqd->idle_slice_timer);
}

// Starts a turn, or with a null queue records that nothing is being served. slice_start 0 together
// with slice_new means the time slice has not begun; cfq_completed_request sets it up at the first
// completion. Until then cfq_cfqq_slice_usage goes by dispatch_start.
static void __cfq_set_active_queue(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	if (cfqq) {
		cfq_log_cfqq(cfqd, cfqq, "set_active wl_class:%d wl_type:%d",
			     cfqd->serving_wl_class, cfqd->serving_wl_type);
		cfqq->slice_start = 0;
		cfqq->dispatch_start = jiffies;
		cfqq->allocated_slice = 0;
		cfqq->slice_end = 0;
		cfqq->slice_dispatch = 0;
		cfqq->nr_sectors = 0;
		cfq_clear_cfqq_wait_request(cfqq);
		cfq_clear_cfqq_must_dispatch(cfqq);
		cfq_clear_cfqq_must_alloc_slice(cfqq);
		cfq_clear_cfqq_fifo_expire(cfqq);
		cfq_mark_cfqq_slice_new(cfqq);
		cfq_del_timer(cfqd, cfqq);
	}
	cfqd->active_queue = cfqq;
}

void __cfq_slice_expired(struct cfq_data *cfqd, struct cfq_queue *cfqq, bool timed_out)
{
	cfq_log_cfqq(cfqd, cfqq, "slice expired t=%d", timed_out);
	if (cfq_cfqq_wait_request(cfqq))
		cfq_del_timer(cfqd, cfqq);
	cfq_clear_cfqq_wait_request(cfqq);
	cfq_clear_cfqq_wait_busy(cfqq);

	// A shared queue that turned seeky is split at its processes' next requests.
	if (cfq_cfqq_coop(cfqq) && CFQQ_SEEKY(cfqq))
		cfq_mark_cfqq_split_coop(cfqq);

	if (timed_out) {
		// The residue shifts the queue's next key. A slice that never began is owed in full;
		// otherwise it is the time to slice_end, so 8 ticks left give 8 and an overrun of 3 gives
		// -3.
		if (cfq_cfqq_slice_new(cfqq))
			cfqq->slice_resid = (long)cfq_scaled_cfqq_slice(cfqd, cfqq);
		else
			cfqq->slice_resid = (long)(cfqq->slice_end - jiffies);
		cfq_log_cfqq(cfqd, cfqq, "resid=%ld", cfqq->slice_resid);
	}
	// The group is charged before the queue may leave the round robin. Afterwards the group could
	// already be off its tree, and cfq_group_served would put it back without any queue in it.
	cfq_group_served(cfqd, cfqq->cfqg, cfqq);

	// An empty queue stays on the round robin during its turn, because cfq_should_idle needs its
	// service tree. Now that the turn is over it can go; one with requests is re-sorted with the
	// new residue.
	if (cfq_cfqq_on_rr(cfqq) && RB_EMPTY_ROOT(&cfqq->sort_list))
		cfq_del_cfqq_rr(cfqd, cfqq);
	cfq_resort_rr_list(cfqd, cfqq);

	if (cfqq == cfqd->active_queue)
		cfqd->active_queue = nullptr;
	// Drops the reference that cfq_dispatch_request took with the first request of the turn.
	if (cfqd->active_cic) {
		put_io_context(cfqd->active_cic->icq.ioc);
		cfqd->active_cic = nullptr;
	}
}

static inline void cfq_slice_expired(struct cfq_data *cfqd, bool timed_out)
{
	struct cfq_queue *cfqq = cfqd->active_queue;

	if (cfqq)
		__cfq_slice_expired(cfqd, cfqq, timed_out);
}

// Leaves the dispatch to cfq_kick_queue on a kblockd worker, which takes the queue lock itself, so
// this may be called with the lock held.
void cfq_schedule_dispatch(struct cfq_data *cfqd)
{
	if (cfqd->busy_queues) {
		cfq_log(cfqd, "schedule dispatch");
		kblockd_schedule_work(&cfqd->unplug_work);
	}
}

// ---- think time and seeks ---------------------------------------------------------------------

static inline bool sample_valid(unsigned long samples)
{
	return samples > CFQ_TTIME_VALID_SAMPLES;
}

static void __cfq_update_io_thinktime(struct cfq_ttime *ttime, unsigned long slice_idle)
{
	unsigned long elapsed = jiffies - ttime->last_end_request;

	// A long pause counts as at most two idle periods, so that a single break does not dominate
	// the mean.
	elapsed = min(elapsed, 2UL * slice_idle);
	// Decaying averages, 7/8 history and 1/8 new value, scaled by 256. From zero, two gaps of 4
	// ticks give samples 32 then 60, totals 128 then 240 and means 8 then 6; further gaps of 4
	// bring the mean to 4. After any update samples is at least 32, so the division cannot be by
	// zero.
	ttime->ttime_samples = (7 * ttime->ttime_samples + 256) / 8;
	ttime->ttime_total = (7 * ttime->ttime_total + 256 * elapsed) / 8;
	ttime->ttime_mean = (ttime->ttime_total + 128) / ttime->ttime_samples;
}

static void cfq_update_io_thinktime(struct cfq_data *cfqd, struct cfq_queue *cfqq,
				    struct cfq_io_cq *cic)
{
	// Think time is kept for the process, the service tree and the group. Asynchronous queues
	// count for the group alone. A synchronous queue must already be on a service tree here, since
	// service_tree is followed.
	if (cfq_cfqq_sync(cfqq)) {
		__cfq_update_io_thinktime(&cic->ttime, cfqd->cfq_slice_idle);
		__cfq_update_io_thinktime(&cfqq->service_tree->ttime, cfqd->cfq_slice_idle);
	}
	__cfq_update_io_thinktime(&cfqq->cfqg->ttime, cfqd->cfq_group_idle);
}

static void cfq_update_io_seektime(struct cfq_data *cfqd, struct cfq_queue *cfqq,
				   struct request *rq)
{
	sector_t sdist = 0;
	sector_t n_sec = blk_rq_sectors(rq);

	if (cfqq->last_request_pos) {
		if (cfqq->last_request_pos < blk_rq_pos(rq))
			sdist = blk_rq_pos(rq) - cfqq->last_request_pos;
		else
			sdist = cfqq->last_request_pos - blk_rq_pos(rq);
	}
	// A shift register with one bit per request, the newest lowest. A rotating device sets the bit
	// for a long jump from the end of the previous request, a non-rotating one for a small
	// request, since distance costs it little. Without an earlier position the distance counts as
	// 0.
	cfqq->seek_history <<= 1;
	if (blk_queue_nonrot(cfqd->queue))
		cfqq->seek_history |= (n_sec < CFQQ_SECT_THR_NONROT);
	else
		cfqq->seek_history |= (sdist > CFQQ_SEEK_THR);
}

static bool cfq_think_time_big(struct cfq_ttime *ttime, unsigned long limit)
{
	// Too few samples count as "not big", so waiting gets a chance until measurements speak
	// against it.
	return sample_valid(ttime->ttime_samples) && ttime->ttime_mean > limit;
}

// ---- idling -----------------------------------------------------------------------------------

static bool cfq_should_idle(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	enum wl_class_t wl_class = cfqq_class(cfqq);
	struct cfq_rb_root *st = cfqq->service_tree;

	// The queue has to be on a service tree, so this must be asked before an expiry takes an empty
	// queue off.
	BUG_ON(!st);
	BUG_ON(!st->count);
	if (!cfqd->cfq_slice_idle)
		return false;
	if (wl_class == IDLE_WORKLOAD)
		return false;
	if (cfq_cfqq_idle_window(cfqq) && !(blk_queue_nonrot(cfqd->queue) && cfqd->hw_tag))
		return true;
	// The last synchronous queue on its tree is worth waiting for even without an idle window,
	// because without it the workload would have nothing left to serve. count includes the queue
	// itself.
	if (st->count == 1 && cfq_cfqq_sync(cfqq) &&
	    !cfq_think_time_big(&st->ttime, cfqd->cfq_slice_idle))
		return true;
	cfq_log_cfqq(cfqd, cfqq, "Not idling. st->count:%d", st->count);
	return false;
}

static void cfq_arm_slice_timer(struct cfq_data *cfqd)
{
	struct cfq_queue *cfqq = cfqd->active_queue;
	struct cfq_io_cq *cic;
	unsigned long sl, group_idle = 0;

	// A device that queues commands itself and seeks for free gains nothing from idling.
	if (blk_queue_nonrot(cfqd->queue) && cfqd->hw_tag)
		return;
	WARN_ON(!RB_EMPTY_ROOT(&cfqq->sort_list));
	WARN_ON(cfq_cfqq_slice_new(cfqq));

	// Waiting for this queue may not pay, yet waiting on behalf of the group still can. A non-zero
	// group_idle marks that second case for the tests below.
	if (!cfq_should_idle(cfqd, cfqq)) {
		if (cfqd->cfq_group_idle)
			group_idle = cfqd->cfq_group_idle;
		else
			return;
	}
	// Requests still out will bring a completion, which is the time to think about the timer
	// again.
	if (cfqq->dispatched)
		return;
	cic = cfqd->active_cic;
	if (!cic || !atomic_read(&cic->icq.ioc->active_ref))
		return;
	// With 4 ticks of slice left and a mean think time of 6, the next request would come too late,
	// and waiting would only waste the device.
	if (sample_valid(cic->ttime.ttime_samples) &&
	    (cfqq->slice_end - jiffies < cic->ttime.ttime_mean)) {
		cfq_log_cfqq(cfqd, cfqq, "Not idling. think_time:%lu", cic->ttime.ttime_mean);
		return;
	}
	// Another busy queue already keeps the group on its tree, so there is no turn to protect.
	if (group_idle && cfqq->cfqg->nr_cfqq > 1)
		return;

	// Tells cfq_rq_enqueued that the device is being held for this queue's next request.
	cfq_mark_cfqq_wait_request(cfqq);
	sl = group_idle ? cfqd->cfq_group_idle : cfqd->cfq_slice_idle;
	mod_timer(&cfqd->idle_slice_timer, jiffies + sl);
	cfq_log_cfqq(cfqd, cfqq, "arm_idle: %lu group_idle: %d", sl, group_idle ? 1 : 0);
}

// ---- cooperating queues -----------------------------------------------------------------------

static inline sector_t cfq_dist_from_last(struct cfq_data *cfqd, struct request *rq)
{
	// sector_t is unsigned, so the smaller position has to be subtracted from the larger.
	if (blk_rq_pos(rq) >= cfqd->last_position)
		return blk_rq_pos(rq) - cfqd->last_position;
	return cfqd->last_position - blk_rq_pos(rq);
}

static inline bool cfq_rq_close(struct cfq_data *cfqd, struct request *rq)
{
	return cfq_dist_from_last(cfqd, rq) <= CFQQ_CLOSE_THR;
}

static struct cfq_queue *cfqq_close(struct cfq_data *cfqd, struct cfq_queue *cur_cfqq)
{
	struct rb_root *root = &cfqd->prio_trees[cur_cfqq->org_ioprio];
	struct rb_node *parent, *node;
	struct cfq_queue *__cfqq;
	sector_t sector = cfqd->last_position;

	if (RB_EMPTY_ROOT(root))
		return nullptr;
	__cfqq = cfq_prio_tree_lookup(root, sector, &parent, nullptr);
	if (__cfqq)
		return __cfqq;
	// The tree is not empty, so parent is set, and it lies directly before or after last_position.
	// With next requests at 100, 200 and 300 and the position at 210, the search ends at 200 or
	// 300 and the step below tries the other, so no nearer queue is missed.
	__cfqq = rb_entry(parent, struct cfq_queue, p_node);
	if (cfq_rq_close(cfqd, __cfqq->next_rq))
		return __cfqq;
	if (blk_rq_pos(__cfqq->next_rq) < sector)
		node = rb_next(&__cfqq->p_node);
	else
		node = rb_prev(&__cfqq->p_node);
	if (!node)
		return nullptr;
	__cfqq = rb_entry(node, struct cfq_queue, p_node);
	if (cfq_rq_close(cfqd, __cfqq->next_rq))
		return __cfqq;
	return nullptr;
}

// Partners must both be synchronous, not seeky, in the same group, and either both or neither
// real-time. A queue alone in its group is turned away before the search, as no partner could
// qualify.
static struct cfq_queue *cfq_close_cooperator(struct cfq_data *cfqd, struct cfq_queue *cur_cfqq)
{
	struct cfq_queue *cfqq;

	if (cfq_class_idle(cur_cfqq))
		return nullptr;
	if (!cfq_cfqq_sync(cur_cfqq))
		return nullptr;
	if (CFQQ_SEEKY(cur_cfqq))
		return nullptr;
	if (cur_cfqq->cfqg->nr_cfqq == 1)
		return nullptr;
	cfqq = cfqq_close(cfqd, cur_cfqq);
	if (!cfqq)
		return nullptr;
	if (cur_cfqq->cfqg != cfqq->cfqg)
		return nullptr;
	if (!cfq_cfqq_sync(cfqq))
		return nullptr;
	if (CFQQ_SEEKY(cfqq))
		return nullptr;
	if (cfq_class_rt(cfqq) != cfq_class_rt(cur_cfqq))
		return nullptr;
	return cfqq;
}

int cfqq_process_refs(struct cfq_queue *cfqq)
{
	// Allocated requests hold references of their own, and what is left belongs to processes. With
	// ref 5, two reads and one write allocated, 2 remain.
	int process_refs = cfqq->ref - cfqq->allocated[READ] - cfqq->allocated[WRITE];

	BUG_ON(process_refs < 0);
	return process_refs;
}

// Only prepares a merge: it links one queue to the other through new_cfqq and takes references
// ahead of time. No process changes queue here.
static void cfq_setup_merge(struct cfq_queue *cfqq, struct cfq_queue *new_cfqq)
{
	int process_refs, new_process_refs;
	struct cfq_queue *__cfqq;

	if (!cfqq_process_refs(new_cfqq))
		return;
	// Follows earlier merges to the end of the chain, so that processes go straight to the final
	// queue. Meeting cfqq on the way means a link would close a loop.
	while ((__cfqq = new_cfqq->new_cfqq)) {
		if (__cfqq == cfqq)
			return;
		new_cfqq = __cfqq;
	}
	process_refs = cfqq_process_refs(cfqq);
	new_process_refs = cfqq_process_refs(new_cfqq);
	if (process_refs == 0 || new_process_refs == 0)
		return;
	// The queue with fewer processes moves: fewer switches.
	if (new_process_refs >= process_refs) {
		cfqq->new_cfqq = new_cfqq;
		// One reference for each process that is going to move, so the target cannot vanish before
		// they arrive.
		new_cfqq->ref += process_refs;
	} else {
		new_cfqq->new_cfqq = cfqq;
		cfqq->ref += new_process_refs;
	}
}

// ---- selection and dispatch -------------------------------------------------------------------

static enum wl_type_t cfq_choose_wl_type(struct cfq_group *cfqg, enum wl_class_t wl_class)
{
	struct cfq_queue *queue;
	bool key_valid = false;
	unsigned long lowest_key = 0;
	enum wl_type_t cur_best = SYNC_NOIDLE_WORKLOAD;

	// The type whose first queue has the earliest key wins. key_valid is needed because any key is
	// possible, 0 included, so no value could stand for "none yet".
	for (int i = 0; i <= SYNC_WORKLOAD; ++i) {
		queue = cfq_rb_first(st_for(cfqg, wl_class, (enum wl_type_t)i));
		if (queue && (!key_valid || time_before(queue->rb_key, lowest_key))) {
			lowest_key = queue->rb_key;
			cur_best = (enum wl_type_t)i;
			key_valid = true;
		}
	}
	return cur_best;
}

static void choose_wl_class_and_type(struct cfq_data *cfqd, struct cfq_group *cfqg)
{
	unsigned int slice;
	unsigned int count;
	struct cfq_rb_root *st;
	unsigned int group_slice;
	enum wl_class_t original_class = cfqd->serving_wl_class;

	// Strict precedence: real-time, then best-effort. The idle class is served when neither is
	// busy, and for one tick at a time, so that newly arrived work of the other classes is noticed
	// soon.
	if (cfq_group_busy_queues_wl(RT_WORKLOAD, cfqg))
		cfqd->serving_wl_class = RT_WORKLOAD;
	else if (cfq_group_busy_queues_wl(BE_WORKLOAD, cfqg))
		cfqd->serving_wl_class = BE_WORKLOAD;
	else {
		cfqd->serving_wl_class = IDLE_WORKLOAD;
		cfqd->workload_expires = jiffies + 1;
		return;
	}

	// The running workload goes on while its class is unchanged, its tree has queues and its time
	// is not over. cfq_choose_cfqg defeats this test on purpose by setting an expiry in the past.
	if (original_class == cfqd->serving_wl_class) {
		count = st_for(cfqg, cfqd->serving_wl_class, cfqd->serving_wl_type)->count;
		if (count && !time_after(jiffies, cfqd->workload_expires))
			return;
	}

	cfqd->serving_wl_type = cfq_choose_wl_type(cfqg, cfqd->serving_wl_class);
	st = st_for(cfqg, cfqd->serving_wl_class, cfqd->serving_wl_type);
	count = st->count;

	group_slice = cfq_group_slice(cfqd, cfqg);
	// The group's slice is shared by queue count: 300 ticks with 2 of 6 busy queues give 100.
	// Dividing by the larger of the running average and the present count keeps a brief dip in
	// busy queues from lengthening the slice.
	slice = group_slice * count /
		max_t(unsigned int, cfqg->busy_queues_avg[cfqd->serving_wl_class],
		      (unsigned int)cfq_group_busy_queues_wl(cfqd->serving_wl_class, cfqg));

	if (cfqd->serving_wl_type == ASYNC_WORKLOAD) {
		unsigned int tmp;

		// Asynchronous work is capped at its queues' part of the target latency over the whole
		// device, then scaled by the ratio of asynchronous to synchronous slice. With a target of
		// 300, one asynchronous queue among 3 busy and slices of 40 and 100, a cap of 100 becomes
		// 40.
		tmp = cfqd->cfq_target_latency * (unsigned int)cfqg_busy_async_queues(cfqg);
		tmp = tmp / cfqd->busy_queues;
		slice = min(slice, tmp);
		slice = slice * cfqd->cfq_slice[0] / cfqd->cfq_slice[1];
	} else {
		// Leaves room for two idle periods, so that a single wait does not use up the workload's
		// turn.
		slice = max(slice, 2 * cfqd->cfq_slice_idle);
	}
	slice = max_t(unsigned int, slice, CFQ_MIN_TT);
	cfq_log(cfqd, "workload slice:%d", slice);
	cfqd->workload_expires = jiffies + slice;
}

static struct cfq_group *cfq_get_next_cfqg(struct cfq_data *cfqd)
{
	struct cfq_rb_root *st = &cfqd->grp_service_tree;
	struct cfq_group *cfqg;

	if (RB_EMPTY_ROOT(&st->rb))
		return nullptr;
	// The group stays on the tree while it is served; it moves when cfq_group_served charges it.
	cfqg = cfq_rb_first_group(st);
	update_min_vdisktime(st);
	return cfqg;
}

static void cfq_choose_cfqg(struct cfq_data *cfqd)
{
	struct cfq_group *cfqg = cfq_get_next_cfqg(cfqd);

	cfqd->serving_group = cfqg;
	if (!cfqg)
		return;
	if (cfqg->saved_wl_slice) {
		cfqd->workload_expires = jiffies + cfqg->saved_wl_slice;
		cfqd->serving_wl_type = cfqg->saved_wl_type;
		cfqd->serving_wl_class = cfqg->saved_wl_class;
	} else {
		cfqd->workload_expires = jiffies - 1;
	}
	choose_wl_class_and_type(cfqd, cfqg);
}

static struct cfq_queue *cfq_get_next_queue(struct cfq_data *cfqd)
{
	struct cfq_rb_root *st = st_for(cfqd->serving_group, cfqd->serving_wl_class,
					cfqd->serving_wl_type);

	if (!cfqd->rq_queued)
		return nullptr;
	if (!st || !st->count)
		return nullptr;
	return cfq_rb_first(st);
}

static struct cfq_queue *cfq_set_active_queue(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	// A queue handed in, such as a cooperator, is served at once regardless of its place in the
	// tree.
	if (!cfqq)
		cfqq = cfq_get_next_queue(cfqd);
	__cfq_set_active_queue(cfqd, cfqq);
	return cfqq;
}

// Returns the queue to dispatch from, or null. Null with active_queue still set means the device
// is deliberately held, even though other queues may have requests waiting.
static struct cfq_queue *cfq_select_queue(struct cfq_data *cfqd)
{
	struct cfq_queue *cfqq, *new_cfqq = nullptr;

	cfqq = cfqd->active_queue;
	if (!cfqq)
		goto new_queue;
	if (!cfqd->rq_queued)
		return nullptr;
	// wait_busy kept an empty queue active so that its group would not drop off the tree. Now that
	// requests have come, the extension has done its job and the turn ends normally.
	if (cfq_cfqq_wait_busy(cfqq) && !RB_EMPTY_ROOT(&cfqq->sort_list))
		goto expire;

	// must_dispatch marks a request that cfq_rq_enqueued held back during an idle wait; it still
	// goes out after the slice has run out.
	if (cfq_slice_used(cfqq) && !cfq_cfqq_must_dispatch(cfqq)) {
		// The group's last queue keeps the device while it still has requests out, so the
		// group does not lose its turn.
		if (cfqq->cfqg->nr_cfqq == 1 && RB_EMPTY_ROOT(&cfqq->sort_list) &&
		    cfqq->dispatched && cfq_should_idle(cfqd, cfqq)) {
			cfqq = nullptr;
			goto keep_queue;
		}
		goto check_group_idle;
	}
	if (!RB_EMPTY_ROOT(&cfqq->sort_list))
		goto keep_queue;

	new_cfqq = cfq_close_cooperator(cfqd, cfqq);
	if (new_cfqq) {
		// The merge takes effect later, but the switch happens now: new_cfqq becomes active below
		// without a new choice of group.
		if (!cfqq->new_cfqq)
			cfq_setup_merge(cfqq, new_cfqq);
		goto expire;
	}

	if (timer_pending(&cfqd->idle_slice_timer)) {
		cfqq = nullptr;
		goto keep_queue;
	}
	// A seeky queue with more of its slice ahead than behind, say 60 ticks left after 20 used,
	// loses its idle window. cfq_should_idle can then still say yes only because the queue is the
	// last on its tree.
	if (CFQQ_SEEKY(cfqq) && cfq_cfqq_idle_window(cfqq) &&
	    (cfq_cfqq_slice_new(cfqq) ||
	     (long)(cfqq->slice_end - jiffies) > (long)(jiffies - cfqq->slice_start))) {
		cfq_clear_cfqq_deep(cfqq);
		cfq_clear_cfqq_idle_window(cfqq);
	}
	if (cfqq->dispatched && cfq_should_idle(cfqd, cfqq)) {
		cfqq = nullptr;
		goto keep_queue;
	}

check_group_idle:
	// Last reason to hold the device: the queue is alone in its group, the group has requests out,
	// and its think time suggests more will follow soon.
	if (cfqd->cfq_group_idle && cfqq->cfqg->nr_cfqq == 1 && cfqq->cfqg->dispatched &&
	    !cfq_think_time_big(&cfqq->cfqg->ttime, cfqd->cfq_group_idle)) {
		cfqq = nullptr;
		goto keep_queue;
	}

expire:
	cfq_slice_expired(cfqd, false);
new_queue:
	if (!new_cfqq)
		cfq_choose_cfqg(cfqd);
	cfqq = cfq_set_active_queue(cfqd, new_cfqq);
keep_queue:
	return cfqq;
}

static bool cfq_may_dispatch(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	unsigned int max_dispatch;

	// Asynchronous requests drain before a synchronous queue that may idle starts.
	if (cfq_should_idle(cfqd, cfqq) && cfqd->rq_in_flight[BLK_RW_ASYNC])
		return false;
	// Asynchronous requests wait until the synchronous ones already sent have come back.
	if (cfqd->rq_in_flight[BLK_RW_SYNC] && !cfq_cfqq_sync(cfqq))
		return false;

	// Up to half the quantum goes out without further checks. With a quantum of 8 that is 4;
	// beyond it, up to 8 if the slice has room, and no limit for the only busy queue or the only
	// busy synchronous one.
	max_dispatch = max_t(unsigned int, cfqd->cfq_quantum / 2, 1);
	if (cfq_class_idle(cfqq))
		max_dispatch = 1;

	if ((unsigned int)cfqq->dispatched >= max_dispatch) {
		bool promote_sync = false;

		if (cfq_class_idle(cfqq))
			return false;
		if (cfq_cfqq_sync(cfqq) && cfqd->busy_sync_queues == 1)
			promote_sync = true;
		// Each request out is assumed to take cfq_slice_idle ticks: 5 requests at 8 ticks need 40,
		// so with 30 ticks left nothing more is sent. A slice that has not begun has no end to
		// compare with and counts as full.
		if (cfqd->busy_queues > 1 && !promote_sync &&
		    (cfq_cfqq_slice_new(cfqq) ||
		     time_after(jiffies + cfqd->cfq_slice_idle * (unsigned long)cfqq->dispatched,
				cfqq->slice_end)))
			return false;
		if (cfqd->busy_queues == 1 || promote_sync)
			max_dispatch = UINT_MAX;
		else
			max_dispatch = cfqd->cfq_quantum;
	}

	// Asynchronous depth grows only while no synchronous request was late recently.
	if (!cfq_cfqq_sync(cfqq) && cfqd->cfq_latency) {
		// One request of depth for each whole synchronous slice since the last late request: 250
		// ticks at 100 per slice allow 2. At depth 0 a single request may still go when none is
		// out, so asynchronous work keeps trickling.
		unsigned long last_sync = jiffies - cfqd->last_delayed_sync;
		unsigned int depth = (unsigned int)(last_sync / cfqd->cfq_slice[1]);

		if (!depth && !cfqq->dispatched)
			depth = 1;
		if (depth < max_dispatch)
			max_dispatch = depth;
	}
	return (unsigned int)cfqq->dispatched < max_dispatch;
}

static struct request *cfq_check_fifo(struct cfq_queue *cfqq)
{
	struct request *rq;

	// The deadline is looked at once per turn: the flag set here is cleared when a queue becomes
	// active. Otherwise a queue with many overdue requests would be served in fifo order
	// throughout and lose its sector order.
	if (cfq_cfqq_fifo_expire(cfqq))
		return nullptr;
	cfq_mark_cfqq_fifo_expire(cfqq);
	if (list_empty(&cfqq->fifo))
		return nullptr;
	rq = rq_entry_fifo(cfqq->fifo.next);
	if (time_before(jiffies, rq->fifo_time))
		rq = nullptr;
	cfq_log_cfqq(cfqq->cfqd, cfqq, "fifo=%p", rq);
	return rq;
}

static void cfq_dispatch_insert(struct request_queue *q, struct request *rq)
{
	struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
	struct cfq_queue *cfqq = RQ_CFQQ(rq);

	cfq_log_cfqq(cfqd, cfqq, "dispatch_insert");
	// The successor is worked out from rq, so this has to come before rq is removed from the
	// queue.
	cfqq->next_rq = cfq_find_next_rq(cfqd, cfqq, rq);
	cfq_remove_request(rq);
	// The counts raised here for the queue, its group and the sync or async side are lowered again
	// in cfq_completed_request.
	cfqq->dispatched++;
	(RQ_CFQG(rq))->dispatched++;
	elv_dispatch_sort(q, rq);
	cfqd->rq_in_flight[cfq_cfqq_sync(cfqq)]++;
	cfqq->nr_sectors += blk_rq_sectors(rq);
	cfqg_stats_update_dispatch(cfqq->cfqg, blk_rq_bytes(rq), rq->cmd_flags);
}

static bool cfq_dispatch_request(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	struct request *rq;

	BUG_ON(RB_EMPTY_ROOT(&cfqq->sort_list));
	if (!cfq_may_dispatch(cfqd, cfqq))
		return false;
	rq = cfq_check_fifo(cfqq);
	if (!rq)
		rq = cfqq->next_rq;
	cfq_dispatch_insert(cfqd->queue, rq);

	// The first request of a turn decides whose think time cfq_arm_slice_timer goes by. The
	// reference keeps the io context alive until the slice expires.
	if (!cfqd->active_cic) {
		struct cfq_io_cq *cic = RQ_CIC(rq);

		get_io_context(cic->icq.ioc);
		cfqd->active_cic = cic;
	}
	return true;
}

// Drains the queue without regard to depth or slice; cfq_dispatch_insert moves next_rq on each
// round. The expiry then takes the empty queue off the round robin, without which the loop in
// cfq_forced_dispatch would keep finding it.
static int __cfq_forced_dispatch_cfqq(struct cfq_queue *cfqq)
{
	int dispatched = 0;

	while (cfqq->next_rq) {
		cfq_dispatch_insert(cfqq->cfqd->queue, cfqq->next_rq);
		dispatched++;
	}
	BUG_ON(!list_empty(&cfqq->fifo));
	__cfq_slice_expired(cfqq->cfqd, cfqq, false);
	return dispatched;
}

static struct cfq_queue *cfq_get_next_queue_forced(struct cfq_data *cfqd)
{
	struct cfq_group *cfqg;
	struct cfq_queue *cfqq;

	if (!cfqd->rq_queued)
		return nullptr;
	cfqg = cfq_get_next_cfqg(cfqd);
	if (!cfqg)
		return nullptr;
	for (int i = 0; i < 2; i++)
		for (int j = 0; j < 3; j++)
			if ((cfqq = cfq_rb_first(&cfqg->service_trees[i][j])))
				return cfqq;
	return cfq_rb_first(&cfqg->service_tree_idle);
}

static int cfq_forced_dispatch(struct cfq_data *cfqd)
{
	struct cfq_queue *cfqq;
	int dispatched = 0;

	cfq_slice_expired(cfqd, false);
	while ((cfqq = cfq_get_next_queue_forced(cfqd))) {
		__cfq_set_active_queue(cfqd, cfqq);
		dispatched += __cfq_forced_dispatch_cfqq(cfqq);
	}
	BUG_ON(cfqd->busy_queues);
	cfq_log(cfqd, "forced_dispatch=%d", dispatched);
	return dispatched;
}

// Sends at most one request per normal call, or drains everything when forced, and returns the
// number sent. 0 does not mean there is no work: the scheduler may be idling or holding back
// depth.
int cfq_dispatch_requests(struct request_queue *q, int force)
{
	struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
	struct cfq_queue *cfqq;

	if (!cfqd->busy_queues)
		return 0;
	if (unlikely(force))
		return cfq_forced_dispatch(cfqd);

	cfqq = cfq_select_queue(cfqd);
	if (!cfqq)
		return 0;
	if (!cfq_dispatch_request(cfqd, cfqq))
		return 0;

	cfqq->slice_dispatch++;
	cfq_clear_cfqq_must_dispatch(cfqq);

	// An asynchronous queue gets a bounded number of requests per slice; an idle-class queue
	// one at a time.
	if (cfqd->busy_queues > 1 &&
	    ((!cfq_cfqq_sync(cfqq) &&
	      cfqq->slice_dispatch >= 2 * cfqd->cfq_slice_async_rq * (IOPRIO_BE_NR - cfqq->ioprio)) ||
	     cfq_class_idle(cfqq))) {
		// The asynchronous limit shrinks as the ioprio number grows: with cfq_slice_async_rq 2 and
		// 8 levels, a queue at ioprio 4 stops after 2 * 2 * (8 - 4) = 16 requests.
		cfqq->slice_end = jiffies + 1;
		cfq_slice_expired(cfqd, false);
	}
	cfq_log_cfqq(cfqd, cfqq, "dispatched a request");
	return 1;
}

// ---- enqueue bookkeeping and preemption -------------------------------------------------------

static void cfq_update_idle_window(struct cfq_data *cfqd, struct cfq_queue *cfqq,
				   struct cfq_io_cq *cic)
{
	int old_idle, enable_idle;

	if (!cfq_cfqq_sync(cfqq) || cfq_class_idle(cfqq))
		return;
	enable_idle = old_idle = cfq_cfqq_idle_window(cfqq);
	// A queue with four or more requests waiting is marked deep, which excuses seeky access below.
	// The mark stays until a failed wait or cfq_select_queue clears it.
	if (cfqq->queued[0] + cfqq->queued[1] >= 4)
		cfq_mark_cfqq_deep(cfqq);

	// First come the reasons that rule idling out, then the measured think time. With too few
	// samples the old setting stands.
	if (cfqq->next_rq && (cfqq->next_rq->cmd_flags & REQ_NOIDLE))
		enable_idle = 0;
	else if (!atomic_read(&cic->icq.ioc->active_ref) || !cfqd->cfq_slice_idle ||
		 (!cfq_cfqq_deep(cfqq) && CFQQ_SEEKY(cfqq)))
		enable_idle = 0;
	else if (sample_valid(cic->ttime.ttime_samples))
		enable_idle = cic->ttime.ttime_mean <= cfqd->cfq_slice_idle;

	if (old_idle != enable_idle) {
		cfq_log_cfqq(cfqd, cfqq, "idle=%d", enable_idle);
		if (enable_idle)
			cfq_mark_cfqq_idle_window(cfqq);
		else
			cfq_clear_cfqq_idle_window(cfqq);
	}
}

// Asked when a request arrives for a queue that is not active. The order of the tests matters:
// class precedence and synchronous over asynchronous apply across groups, while everything after
// the group test is limited to queues of the same group.
static bool cfq_should_preempt(struct cfq_data *cfqd, struct cfq_queue *new_cfqq,
			       struct request *rq)
{
	struct cfq_queue *cfqq = cfqd->active_queue;

	if (!cfqq)
		return false;
	if (cfq_class_idle(new_cfqq))
		return false;
	if (cfq_class_idle(cfqq))
		return true;
	if (cfq_class_rt(cfqq) && !cfq_class_rt(new_cfqq))
		return false;
	if (rq_is_sync(rq) && !cfq_cfqq_sync(cfqq))
		return true;
	if (new_cfqq->cfqg != cfqq->cfqg)
		return false;
	if (cfq_slice_used(cfqq))
		return true;
	// A count of 2 means there is one other queue on the newcomer's tree. The active queue has
	// nothing to send, so taking over costs it no work.
	if (cfqd->serving_wl_type == SYNC_NOIDLE_WORKLOAD &&
	    cfqq_type(new_cfqq) == SYNC_NOIDLE_WORKLOAD && new_cfqq->service_tree->count == 2 &&
	    RB_EMPTY_ROOT(&cfqq->sort_list))
		return true;
	if ((rq->cmd_flags & REQ_PRIO) && !cfqq->prio_pending)
		return true;
	if (cfq_class_rt(new_cfqq) && !cfq_class_rt(cfqq))
		return true;
	if (RB_EMPTY_ROOT(&cfqq->sort_list) && !cfq_should_idle(cfqd, cfqq))
		return true;
	// The device is idling for the active queue. A request close to the last position barely
	// disturbs that, so it may use the gap.
	if (!cfqd->active_cic || !cfq_cfqq_wait_request(cfqq))
		return false;
	return cfq_rq_close(cfqd, rq);
}

static void cfq_preempt_queue(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	// Read first, because the expiry clears active_queue.
	enum wl_type_t old_type = cfqq_type(cfqd->active_queue);

	cfq_log_cfqq(cfqd, cfqq, "preempt");
	// Passing true keeps the rest of the interrupted slice as residue, which brings the preempted
	// queue back earlier.
	cfq_slice_expired(cfqd, true);
	// The expiry has just saved the old workload in its group. If the newcomer is of another type,
	// resuming that workload would pass it over, so the saved slice is dropped.
	if (old_type != cfqq_type(cfqq))
		cfqq->cfqg->saved_wl_slice = 0;
	BUG_ON(!cfq_cfqq_on_rr(cfqq));
	cfq_service_tree_add(cfqd, cfqq, true);
	cfqq->slice_end = 0;
	cfq_mark_cfqq_slice_new(cfqq);
}

void cfq_rq_enqueued(struct cfq_data *cfqd, struct cfq_queue *cfqq, struct request *rq)
{
	struct cfq_io_cq *cic = RQ_CIC(rq);

	cfqd->rq_queued++;
	if (rq->cmd_flags & REQ_PRIO)
		cfqq->prio_pending++;

	cfq_update_io_thinktime(cfqd, cfqq, cic);
	// Compares rq with the end of the previous request, so last_request_pos may be updated only
	// afterwards. The idle window comes after both statistics because it depends on them.
	cfq_update_io_seektime(cfqd, cfqq, rq);
	cfq_update_idle_window(cfqd, cfqq, cic);
	cfqq->last_request_pos = blk_rq_pos(rq) + blk_rq_sectors(rq);

	if (cfqq == cfqd->active_queue) {
		if (cfq_cfqq_wait_request(cfqq)) {
			// The wait has paid off. A request larger than a page, or competition from other
			// queues, starts dispatch at once; a small one on its own is held back, as more may
			// follow and merge with it, until the queue is next run or the timer fires.
			if (blk_rq_bytes(rq) > PAGE_SIZE || cfqd->busy_queues > 1) {
				cfq_del_timer(cfqd, cfqq);
				cfq_clear_cfqq_wait_request(cfqq);
				__blk_run_queue(cfqd->queue);
			} else {
				cfq_mark_cfqq_must_dispatch(cfqq);
			}
		}
	} else if (cfq_should_preempt(cfqd, cfqq, rq)) {
		cfq_preempt_queue(cfqd, cfqq);
		__blk_run_queue(cfqd->queue);
	}
}

// ---- completion -------------------------------------------------------------------------------

static void cfq_update_hw_tag(struct cfq_data *cfqd)
{
	struct cfq_queue *cfqq = cfqd->active_queue;

	// Tracks the greatest number of requests the driver has held at once, from which hw_tag is
	// judged. A verdict of 1 is final; a 0 is judged again on later samples.
	if (cfqd->rq_in_driver > cfqd->hw_tag_est_depth)
		cfqd->hw_tag_est_depth = cfqd->rq_in_driver;
	if (cfqd->hw_tag == 1)
		return;
	// With so few requests queued and out, the depth reached reflects the load and not the device.
	if (cfqd->rq_queued <= CFQ_HW_QUEUE_MIN && cfqd->rq_in_driver <= CFQ_HW_QUEUE_MIN)
		return;
	// A queue that cannot fill the device says nothing about its depth.
	if (cfqq && cfq_cfqq_idle_window(cfqq) &&
	    cfqq->dispatched + cfqq->queued[0] + cfqq->queued[1] < CFQ_HW_QUEUE_MIN &&
	    cfqd->rq_in_driver < CFQ_HW_QUEUE_MIN)
		return;
	if (cfqd->hw_tag_samples++ < CFQ_HW_TAG_SAMPLES)
		return;
	cfqd->hw_tag = cfqd->hw_tag_est_depth >= CFQ_HW_QUEUE_MIN ? 1 : 0;
}

// True if the active queue is empty, alone in its group, and its slice is over or will be before
// the next request is likely. Expiring it then would take the group off its tree and cost it its
// place.
static bool cfq_should_wait_busy(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	struct cfq_io_cq *cic = cfqd->active_cic;

	if (!RB_EMPTY_ROOT(&cfqq->sort_list))
		return false;
	if (cfqq->cfqg->nr_cfqq > 1)
		return false;
	if (cfq_think_time_big(&cfqq->cfqg->ttime, cfqd->cfq_group_idle))
		return false;
	if (cfq_slice_used(cfqq))
		return true;
	if (cic && sample_valid(cic->ttime.ttime_samples) &&
	    (cfqq->slice_end - jiffies < cic->ttime.ttime_mean))
		return true;
	if (cfqq->slice_end - jiffies == 1)
		return true;
	return false;
}

void cfq_completed_request(struct request_queue *, struct request *rq)
{
	struct cfq_queue *cfqq = RQ_CFQQ(rq);
	struct cfq_data *cfqd = cfqq->cfqd;
	const int sync = rq_is_sync(rq);
	unsigned long now = jiffies;

	cfq_log_cfqq(cfqd, cfqq, "complete rqnoidle %d", !!(rq->cmd_flags & REQ_NOIDLE));
	cfq_update_hw_tag(cfqd);

	WARN_ON(!cfqd->rq_in_driver);
	WARN_ON(!cfqq->dispatched);
	cfqd->rq_in_driver--;
	cfqq->dispatched--;
	(RQ_CFQG(rq))->dispatched--;
	cfqg_stats_update_completion(cfqq->cfqg, rq->start_time_ns, rq->io_start_time_ns,
				     rq->cmd_flags);
	cfqd->rq_in_flight[cfq_cfqq_sync(cfqq)]--;

	if (sync) {
		struct cfq_rb_root *st;

		// These stamps are the start of the next think time, measured when a request is enqueued.
		// A queue that has left the round robin has no service_tree, so its tree is looked up by
		// class and type.
		RQ_CIC(rq)->ttime.last_end_request = now;
		if (cfq_cfqq_on_rr(cfqq))
			st = cfqq->service_tree;
		else
			st = st_for(cfqq->cfqg, cfqq_class(cfqq), cfqq_type(cfqq));
		st->ttime.last_end_request = now;
		// Late means the request took the full synchronous fifo time or longer: started at 1000
		// with an expiry of 125, it is late from 1125 on. The stamp holds down asynchronous depth
		// in cfq_may_dispatch.
		if (!time_after(rq->start_time + cfqd->cfq_fifo_expire[1], now))
			cfqd->last_delayed_sync = now;
	}
	cfqq->cfqg->ttime.last_end_request = now;

	if (cfqd->active_queue == cfqq) {
		const bool cfqq_empty = RB_EMPTY_ROOT(&cfqq->sort_list);

		// The slice begins with the first completion, so the initial seek is not taken from it.
		// This must come before the checks below, which read slice_end.
		if (cfq_cfqq_slice_new(cfqq)) {
			cfq_set_prio_slice(cfqd, cfqq);
			cfq_clear_cfqq_slice_new(cfqq);
		}
		// Keep the group's turn for a moment when its last queue ran dry.
		if (cfq_should_wait_busy(cfqd, cfqq)) {
			unsigned long extend_sl = cfqd->cfq_slice_idle;

			if (!cfqd->cfq_slice_idle)
				extend_sl = cfqd->cfq_group_idle;
			cfqq->slice_end = jiffies + extend_sl;
			cfq_mark_cfqq_wait_busy(cfqq);
			cfq_log_cfqq(cfqd, cfqq, "will busy wait");
		}
		// If a close cooperator exists, no timer is armed, and cfq_select_queue makes the switch
		// at the next dispatch.
		if (cfq_slice_used(cfqq) || cfq_class_idle(cfqq))
			cfq_slice_expired(cfqd, true);
		else if (sync && cfqq_empty && !cfq_close_cooperator(cfqd, cfqq))
			cfq_arm_slice_timer(cfqd);
	}
	// Nothing is out any more, so no further completion would get dispatching going again.
	if (!cfqd->rq_in_driver)
		cfq_schedule_dispatch(cfqd);
}

// ---- timer and kick ---------------------------------------------------------------------------

void cfq_kick_queue(struct work_struct *work)
{
	struct cfq_data *cfqd = container_of(work, struct cfq_data, unplug_work);
	struct request_queue *q = cfqd->queue;

	spin_lock_irq(q->queue_lock);
	__blk_run_queue(cfqd->queue);
	spin_unlock_irq(q->queue_lock);
}

void cfq_idle_slice_timer(unsigned long data)
{
	struct cfq_data *cfqd = (struct cfq_data *)data;
	struct cfq_queue *cfqq;
	unsigned long flags;

	cfq_log(cfqd, "idle timer fired");
	spin_lock_irqsave(cfqd->queue->queue_lock, flags);
	// Read under the lock, as the queue that armed the timer may have been expired before the
	// handler got here.
	cfqq = cfqd->active_queue;
	if (cfqq) {
		if (cfq_cfqq_must_dispatch(cfqq))
			goto out_kick;
		if (cfq_slice_used(cfqq))
			goto expire;
		// Nothing is busy, so there is neither a queue to switch to nor anything to kick.
		if (!cfqd->busy_queues)
			goto out_cont;
		if (!RB_EMPTY_ROOT(&cfqq->sort_list))
			goto out_kick;
		// The wait ended without a request, so the deep mark no longer excuses seeky access when
		// the idle window is next judged.
		cfq_clear_cfqq_deep(cfqq);
expire:
		cfq_slice_expired(cfqd, false);
	}
out_kick:
	cfq_schedule_dispatch(cfqd);
out_cont:
	spin_unlock_irqrestore(cfqd->queue->queue_lock, flags);
}

void cfq_shutdown_timer_wq(struct cfq_data *cfqd)
{
	// The timer goes first because its handler can queue the work again. Both calls wait for a
	// running handler, and both handlers take the queue lock, so it must not be held here.
	del_timer_sync(&cfqd->idle_slice_timer);
	cancel_work_sync(&cfqd->unplug_work);
}

void cfq_put_async_queues(struct cfq_data *cfqd)
{
	// Drops one reference for each slot in use; empty slots are null and are skipped.
	for (int i = 0; i < IOPRIO_BE_NR; i++) {
		if (cfqd->async_cfqq[0][i])
			cfq_put_queue(cfqd->async_cfqq[0][i]);
		if (cfqd->async_cfqq[1][i])
			cfq_put_queue(cfqd->async_cfqq[1][i]);
	}
	if (cfqd->async_idle_cfqq)
		cfq_put_queue(cfqd->async_idle_cfqq);
}

