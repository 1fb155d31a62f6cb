// The "cfq" scheduler: a queue of synchronous requests per process and shared asynchronous queues
// per priority, served one at a time in time slices (cfq-sched.cc), inside groups weighted
// against each other (cfq-cgroup.cc). This file holds the instance, its tunables, how a request
// finds its queue, and how requests enter, merge inside and leave a queue.
//
// Everything runs under the queue lock: cfq_set_request takes it itself. Times are jiffies.
#include "cfq.h"

// Module-wide defaults; registration raises the three that may be 0 to one jiffy.
static const int cfq_quantum = 8;
// Indexed by rq_is_sync: [0] is asynchronous, a quarter of a second, and [1] synchronous, an
// eighth.
static const int cfq_fifo_expire[2] = { HZ / 4, HZ / 8 };
// In KiB; cfq_choose_req doubles it into 512-byte sectors, so 16384 becomes 32768.
static const int cfq_back_max = 16 * 1024;
// A sector behind the head costs as much as this many sectors ahead of it.
static const int cfq_back_penalty = 2;
static const int cfq_slice_sync = HZ / 10;
static int cfq_slice_async = HZ / 25;
static const int cfq_slice_async_rq = 2;
// With HZ at 100 this division gives 0, which is the case cfq_init raises to 1.
static int cfq_slice_idle = HZ / 125;
static int cfq_group_idle = HZ / 125;
static const int cfq_target_latency = HZ * 3 / 10;

// Source of all queues except the fallback oom_cfqq, which is embedded in struct cfq_data and must
// never be freed to this pool.
struct kmem_cache *cfq_pool;

// ---- choosing between requests ----------------------------------------------------------------

#define CFQ_RQ1_WRAP 0x01
// Set for a request that lies too far behind the head to be reached by a short backward seek.
#define CFQ_RQ2_WRAP 0x02

// Picks the better of two requests for a head at last. Either may be null, and null comes back
// only if both are. Synchronous beats asynchronous, then REQ_PRIO beats plain, and only between
// equals does distance decide.
static struct request *cfq_choose_req(struct cfq_data *cfqd, struct request *rq1,
				      struct request *rq2, sector_t last)
{
	sector_t s1, s2, d1 = 0, d2 = 0;
	unsigned long back_max;
	unsigned int wrap = 0;

	if (rq1 == nullptr || rq1 == rq2)
		return rq2;
	if (rq2 == nullptr)
		return rq1;

	if (rq_is_sync(rq1) != rq_is_sync(rq2))
		return rq_is_sync(rq1) ? rq1 : rq2;
	// The XOR leaves REQ_PRIO set only if exactly one of the two has it.
	if ((rq1->cmd_flags ^ rq2->cmd_flags) & REQ_PRIO)
		return (rq1->cmd_flags & REQ_PRIO) ? rq1 : rq2;

	s1 = blk_rq_pos(rq1);
	s2 = blk_rq_pos(rq2);
	back_max = cfqd->cfq_back_max * 2;

	// d1 is a cost, not a plain distance. With last at 1000 and a penalty of 2, a request at 1100
	// costs 100 and one at 960 costs 40 * 2 = 80, so the one behind wins. Adding back_max to s1,
	// rather than taking it from last, avoids an underflow near sector 0.
	if (s1 >= last)
		d1 = s1 - last;
	else if (s1 + back_max >= last)
		d1 = (last - s1) * cfqd->cfq_back_penalty;
	else
		wrap |= CFQ_RQ1_WRAP;

	if (s2 >= last)
		d2 = s2 - last;
	else if (s2 + back_max >= last)
		d2 = (last - s2) * cfqd->cfq_back_penalty;
	else
		wrap |= CFQ_RQ2_WRAP;

	// Both requests in reach: the lower cost wins, and on a tie the higher sector, which is the
	// one ahead.
	switch (wrap) {
	case 0:
		if (d1 < d2)
			return rq1;
		if (d2 < d1)
			return rq2;
		return s1 >= s2 ? rq1 : rq2;
	case CFQ_RQ2_WRAP:
		return rq1;
	case CFQ_RQ1_WRAP:
		return rq2;
	// Both are far behind. The lower sector is taken, so that one long seek back is followed by a
	// forward sweep over the other.
	default:
		return s1 <= s2 ? rq1 : rq2;
	}
}

// Chooses the successor of last from its two neighbours in sector order. last must still be on the
// sort tree, so callers ask before they remove it.
struct request *cfq_find_next_rq(struct cfq_data *cfqd, struct cfq_queue *cfqq,
					struct request *last)
{
	struct rb_node *rbnext = rb_next(&last->rb_node);
	struct rb_node *rbprev = rb_prev(&last->rb_node);
	struct request *next = nullptr, *prev = nullptr;

	BUG_ON(RB_EMPTY_NODE(&last->rb_node));
	if (rbprev)
		prev = rb_entry_rq(rbprev);
	if (rbnext) {
		next = rb_entry_rq(rbnext);
	} else {
		// last has the highest sector, so the search wraps to the lowest. If last is alone there
		// is no candidate and the result is null.
		rbnext = rb_first(&cfqq->sort_list);
		if (rbnext && rbnext != &last->rb_node)
			next = rb_entry_rq(rbnext);
	}
	return cfq_choose_req(cfqd, next, prev, blk_rq_pos(last));
}

// ---- adding and removing requests -------------------------------------------------------------

static void cfq_del_rq_rb(struct request *rq)
{
	struct cfq_queue *cfqq = RQ_CFQQ(rq);
	const int sync = rq_is_sync(rq);

	// queued mirrors the sort tree for each direction, so a request being removed must have been
	// counted.
	BUG_ON(!cfqq->queued[sync]);
	cfqq->queued[sync]--;
	elv_rb_del(&cfqq->sort_list, rq);
	if (cfq_cfqq_on_rr(cfqq) && RB_EMPTY_ROOT(&cfqq->sort_list)) {
		// An emptied queue stays on its service tree until its slice ends; it only leaves
		// the priority tree, which needs a next request.
		if (cfqq->p_root) {
			rb_erase(&cfqq->p_node, cfqq->p_root);
			// A null p_root is what marks the queue as being on no priority tree, so it has to
			// follow the erase.
			cfqq->p_root = nullptr;
		}
	}
}

static void cfq_add_rq_rb(struct request *rq)
{
	struct cfq_queue *cfqq = RQ_CFQQ(rq);
	struct cfq_data *cfqd = cfqq->cfqd;
	struct request *prev;

	cfqq->queued[rq_is_sync(rq)]++;
	elv_rb_add(&cfqq->sort_list, rq);
	// The first request of an idle queue puts it on a service tree; later ones find it there.
	if (!cfq_cfqq_on_rr(cfqq))
		cfq_add_cfqq_rr(cfqd, cfqq);

	// next_rq is already the best of the earlier requests, so one comparison with the newcomer is
	// enough. The queue is filed again in the priority tree only if the choice changed.
	prev = cfqq->next_rq;
	cfqq->next_rq = cfq_choose_req(cfqd, cfqq->next_rq, rq, cfqd->last_position);
	if (prev != cfqq->next_rq)
		cfq_prio_tree_add(cfqd, cfqq);
	BUG_ON(!cfqq->next_rq);
}

static void cfq_reposition_rq_rb(struct cfq_queue *cfqq, struct request *rq)
{
	// A front merge has moved the request's start sector, which is its sort key, so it must be
	// taken out and inserted again. cfq_del_rq_rb is not used because it would also take a briefly
	// emptied queue off its priority tree.
	elv_rb_del(&cfqq->sort_list, rq);
	// Balances the increment in cfq_add_rq_rb. The instance-wide rq_queued is left alone, as the
	// request never leaves the scheduler.
	cfqq->queued[rq_is_sync(rq)]--;
	cfqg_stats_update_io_remove(RQ_CFQG(rq), rq->cmd_flags);
	cfq_add_rq_rb(rq);
	cfqg_stats_update_io_add(RQ_CFQG(rq), rq->cmd_flags);
}

void cfq_remove_request(struct request *rq)
{
	struct cfq_queue *cfqq = RQ_CFQQ(rq);

	// Must precede the removal: the replacement is found through the request's neighbours on the
	// tree.
	if (cfqq->next_rq == rq)
		cfqq->next_rq = cfq_find_next_rq(cfqq->cfqd, cfqq, rq);
	list_del_init(&rq->queuelist);
	cfq_del_rq_rb(rq);

	cfqq->cfqd->rq_queued--;
	cfqg_stats_update_io_remove(RQ_CFQG(rq), rq->cmd_flags);
	// Keeps the count of waiting REQ_PRIO requests in step with the queue.
	if (rq->cmd_flags & REQ_PRIO) {
		WARN_ON(!cfqq->prio_pending);
		cfqq->prio_pending--;
	}
}

static int cfq_merge(struct request_queue *q, struct request **req, struct bio *bio)
{
	struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
	struct cfq_io_cq *cic = cfq_cic_lookup(cfqd, current->io_context);
	struct cfq_queue *cfqq;
	struct request *__rq;

	if (!cic)
		return ELEVATOR_NO_MERGE;
	// Only the current task's own queue is searched, for the direction the bio belongs to.
	cfqq = cic_to_cfqq(cic, cfq_bio_sync(bio));
	if (!cfqq)
		return ELEVATOR_NO_MERGE;
	// Looks for a request that starts where the bio ends: a bio of 8 sectors at 100 ends at 108
	// and can go in front of a request at 108. Back merges are not looked for here.
	__rq = elv_rb_find(&cfqq->sort_list, bio_end_sector(bio));
	if (__rq && elv_rq_merge_ok(__rq, bio)) {
		*req = __rq;
		return ELEVATOR_FRONT_MERGE;
	}
	return ELEVATOR_NO_MERGE;
}

static void cfq_merged_request(struct request_queue *, struct request *req, int type)
{
	// A back merge only lengthens the request and leaves its start, and so its place in the tree,
	// as it was.
	if (type == ELEVATOR_FRONT_MERGE)
		cfq_reposition_rq_rb(RQ_CFQQ(req), req);
}

static void cfq_bio_merged(struct request_queue *, struct request *req, struct bio *bio)
{
	cfqg_stats_update_io_merged(RQ_CFQG(req), bio->bi_rw);
}

static void cfq_merged_requests(struct request_queue *q, struct request *rq,
				struct request *next)
{
	struct cfq_queue *cfqq = RQ_CFQQ(rq);
	struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;

	// rq absorbs next and must not wait longer than next would have. If next expires earlier, rq
	// takes over its place in the fifo and its deadline, which keeps the fifo in order of expiry.
	// This works only while both are in the same queue's fifo.
	if (!list_empty(&rq->queuelist) && !list_empty(&next->queuelist) &&
	    time_before(next->fifo_time, rq->fifo_time) && cfqq == RQ_CFQQ(next)) {
		list_move(&rq->queuelist, &next->queuelist);
		rq->fifo_time = next->fifo_time;
	}
	// Done before the removal, so that cfq_remove_request does not go looking for a replacement of
	// its own.
	if (cfqq->next_rq == next)
		cfqq->next_rq = rq;
	cfq_remove_request(next);
	cfqg_stats_update_io_merged(RQ_CFQG(rq), next->cmd_flags);

	// next may have come from a different queue, and that is the one which may now be empty. next
	// still holds its reference, so the queue is alive here.
	cfqq = RQ_CFQQ(next);
	// An emptied queue that is not being served has nothing to wait for on its tree.
	if (cfq_cfqq_on_rr(cfqq) && RB_EMPTY_ROOT(&cfqq->sort_list) &&
	    cfqq != cfqd->active_queue)
		cfq_del_cfqq_rr(cfqd, cfqq);
}

static int cfq_allow_merge(struct request_queue *q, struct request *rq, struct bio *bio)
{
	struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
	struct cfq_io_cq *cic;
	struct cfq_queue *cfqq;

	// A synchronous bio in an asynchronous request would have to wait for that request's turn.
	if (cfq_bio_sync(bio) && !rq_is_sync(rq))
		return false;
	cic = cfq_cic_lookup(cfqd, current->io_context);
	if (!cic)
		return false;
	cfqq = cic_to_cfqq(cic, cfq_bio_sync(bio));
	// A bio may only join a request in the queue its own task uses. Tasks whose queues were merged
	// share one and so can merge with each other.
	return cfqq == RQ_CFQQ(rq);
}

// ---- priorities -------------------------------------------------------------------------------

static inline unsigned short task_nice_ioprio(struct task_struct *task)
{
	// Maps nice -20..19 onto levels 0..7: -20 gives 0, 0 gives 20 / 5 = 4, and 19 gives 39 / 5 =
	// 7.
	return (unsigned short)((task_nice(task) + 20) / 5);
}

static inline unsigned short task_nice_ioclass(struct task_struct *task)
{
	// Without an I/O class of its own a task gets the one that matches its CPU scheduling policy.
	if (task->policy == SCHED_IDLE)
		return IOPRIO_CLASS_IDLE;
	if (task->policy == SCHED_FIFO || task->policy == SCHED_RR)
		return IOPRIO_CLASS_RT;
	return IOPRIO_CLASS_BE;
}

static void cfq_init_prio_data(struct cfq_queue *cfqq, struct cfq_io_cq *cic)
{
	struct task_struct *tsk = current;
	int ioprio_class;

	// Priority is worked out lazily: a change only sets the flag, and the next allocation,
	// insertion or cfq_may_queue call does the work, with the nice value of the task then running.
	if (!cfq_cfqq_prio_changed(cfqq))
		return;
	ioprio_class = IOPRIO_PRIO_CLASS(cic->ioprio);
	switch (ioprio_class) {
	// An unknown class is logged and then treated as if none had been set.
	default:
		printk(KERN_ERR "cfq: bad prio %x\n", ioprio_class);
		[[fallthrough]];
	case IOPRIO_CLASS_NONE:
		cfqq->ioprio = task_nice_ioprio(tsk);
		cfqq->ioprio_class = task_nice_ioclass(tsk);
		break;
	case IOPRIO_CLASS_RT:
	case IOPRIO_CLASS_BE:
		cfqq->ioprio = (unsigned short)IOPRIO_PRIO_DATA(cic->ioprio);
		cfqq->ioprio_class = (unsigned short)ioprio_class;
		break;
	case IOPRIO_CLASS_IDLE:
		cfqq->ioprio_class = IOPRIO_CLASS_IDLE;
		cfqq->ioprio = 7;
		// Waiting for more requests from an idle-class queue would hold up the others, so its idle
		// window is taken away.
		cfq_clear_cfqq_idle_window(cfqq);
		break;
	}
	cfqq->org_ioprio = cfqq->ioprio;
	cfq_clear_cfqq_prio_changed(cfqq);
}

// ---- queues and their references --------------------------------------------------------------

void cfq_put_queue(struct cfq_queue *cfqq)
{
	// Drops one reference and frees the queue with the last. References are held by the io
	// contexts' records, by each request, by a shared asynchronous slot and by queues that point
	// here through new_cfqq.
	struct cfq_data *cfqd = cfqq->cfqd;
	struct cfq_group *cfqg;

	BUG_ON(cfqq->ref <= 0);
	cfqq->ref--;
	if (cfqq->ref)
		return;
	cfq_log_cfqq(cfqd, cfqq, "put_queue");
	BUG_ON(rb_first(&cfqq->sort_list));
	BUG_ON(cfqq->allocated[READ] + cfqq->allocated[WRITE]);
	// Read now, because the group is released only after the queue's memory is gone.
	cfqg = cfqq->cfqg;
	// A queue in service must give up its slice before it is freed, or active_queue would point at
	// freed memory. The dispatch is scheduled so that the device goes on with another queue.
	if (unlikely(cfqd->active_queue == cfqq)) {
		__cfq_slice_expired(cfqd, cfqq, false);
		cfq_schedule_dispatch(cfqd);
	}
	BUG_ON(cfq_cfqq_on_rr(cfqq));
	kmem_cache_free(cfq_pool, cfqq);
	cfqg_put(cfqg);
}

static void cfq_put_cooperator(struct cfq_queue *cfqq)
{
	struct cfq_queue *__cfqq, *next;

	// Follows the chain of queues this one was to merge with and drops one reference on each.
	__cfqq = cfqq->new_cfqq;
	while (__cfqq) {
		if (__cfqq == cfqq) {
			WARN(1, "cfqq->new_cfqq loop detected\n");
			break;
		}
		// Fetched before the put, which may free the queue it is read from.
		next = __cfqq->new_cfqq;
		cfq_put_queue(__cfqq);
		__cfqq = next;
	}
}

static void cfq_exit_cfqq(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	if (unlikely(cfqq == cfqd->active_queue)) {
		__cfq_slice_expired(cfqd, cfqq, false);
		cfq_schedule_dispatch(cfqd);
	}
	// The chain starts in this queue, so it is released while the queue is still certain to exist.
	cfq_put_cooperator(cfqq);
	cfq_put_queue(cfqq);
}

static void cfq_init_icq(struct io_cq *icq)
{
	icq_to_cic(icq)->ttime.last_end_request = jiffies;
}

static void cfq_exit_icq(struct io_cq *icq)
{
	struct cfq_io_cq *cic = icq_to_cic(icq);
	struct cfq_data *cfqd = cic_to_cfqd(cic);

	// The record holds one reference for each filled slot. Requests still in flight hold their
	// own, so a queue may outlive the record.
	if (cic->cfqq[BLK_RW_ASYNC]) {
		cfq_exit_cfqq(cfqd, cic->cfqq[BLK_RW_ASYNC]);
		cic->cfqq[BLK_RW_ASYNC] = nullptr;
	}
	if (cic->cfqq[BLK_RW_SYNC]) {
		cfq_exit_cfqq(cfqd, cic->cfqq[BLK_RW_SYNC]);
		cic->cfqq[BLK_RW_SYNC] = nullptr;
	}
}

// Expects zeroed memory, as both callers provide: fields not set here, sort_list among them, start
// from zero. The count starts at 0 and the callers add the references they need.
static void cfq_init_cfqq(struct cfq_data *cfqd, struct cfq_queue *cfqq, pid_t pid, bool is_sync)
{
	RB_CLEAR_NODE(&cfqq->rb_node);
	RB_CLEAR_NODE(&cfqq->p_node);
	INIT_LIST_HEAD(&cfqq->fifo);
	cfqq->ref = 0;
	cfqq->cfqd = cfqd;
	// Makes the first cfq_init_prio_data compute the priority.
	cfq_mark_cfqq_prio_changed(cfqq);
	if (is_sync) {
		if (!cfq_class_idle(cfqq))
			cfq_mark_cfqq_idle_window(cfqq);
		cfq_mark_cfqq_sync(cfqq);
	}
	cfqq->pid = pid;
}

static void cfq_link_cfqq_cfqg(struct cfq_queue *cfqq, struct cfq_group *cfqg)
{
	// Writeback is not tied to the task that dirtied the pages: asynchronous queues are the
	// root group's.
	if (!cfq_cfqq_sync(cfqq))
		cfqg = cfqq->cfqd->root_group;
	// The queue holds its own reference on the group, which cfq_put_queue gives back. The sync
	// flag tested above must be set by then, so cfq_init_cfqq has to run first.
	cfqq->cfqg = cfqg;
	cfqg_get(cfqg);
}

// RCU read side and the queue lock held.
static struct cfq_group *cfq_lookup_create_cfqg(struct cfq_data *cfqd, struct blkcg *blkcg)
{
	struct request_queue *q = cfqd->queue;
	struct blkcg_gq *blkg;

	// The root group exists for as long as the instance and needs no lookup.
	if (blkcg == &blkcg_root)
		return cfqd->root_group;
	blkg = blkg_lookup_create(blkcg, q);
	// A group that cannot be created gives null, and the caller then falls back to oom_cfqq.
	if (IS_ERR(blkg))
		return nullptr;
	return blkg_to_cfqg(blkg);
}

// Returns the record's queue, a new one, or oom_cfqq if there is no memory or no group, but never
// null. Entered and left with the queue lock held, though the lock is dropped in between if gfp
// allows waiting.
static struct cfq_queue *cfq_find_alloc_queue(struct cfq_data *cfqd, bool is_sync,
					      struct cfq_io_cq *cic, struct bio *bio, gfp_t gfp)
{
	struct cfq_queue *cfqq, *new_cfqq = nullptr;
	struct cfq_group *cfqg;

// Group and queue are both looked up afresh after the lock was dropped, since either may have
// changed in the meantime.
retry:
	rcu_read_lock();
	cfqg = cfq_lookup_create_cfqg(cfqd, bio_blkcg(bio));
	if (!cfqg) {
		cfqq = &cfqd->oom_cfqq;
		goto out;
	}
	cfqq = cic_to_cfqq(cic, is_sync);
	// Holding the fallback queue counts as having none, so each call tries again for a real one.
	if (!cfqq || cfqq == &cfqd->oom_cfqq) {
		cfqq = nullptr;
		if (new_cfqq) {
			cfqq = new_cfqq;
			new_cfqq = nullptr;
		} else if (gfp & __GFP_WAIT) {
			rcu_read_unlock();
			spin_unlock_irq(cfqd->queue->queue_lock);
			new_cfqq = (struct cfq_queue *)kmem_cache_zalloc(cfq_pool, gfp);
			spin_lock_irq(cfqd->queue->queue_lock);
			if (new_cfqq)
				goto retry;
			// Returns directly instead of going to out, because the RCU read side has already been
			// left and there is no spare queue to free.
			return &cfqd->oom_cfqq;
		} else {
			cfqq = (struct cfq_queue *)kmem_cache_zalloc(cfq_pool, gfp);
		}
		if (cfqq) {
			// The order matters: cfq_init_cfqq sets the flag without which cfq_init_prio_data does
			// nothing, and the sync flag by which cfq_link_cfqq_cfqg chooses the group.
			cfq_init_cfqq(cfqd, cfqq, current->pid, is_sync);
			cfq_init_prio_data(cfqq, cic);
			cfq_link_cfqq_cfqg(cfqq, cfqg);
			cfq_log_cfqq(cfqd, cfqq, "alloced");
		} else {
			cfqq = &cfqd->oom_cfqq;
		}
	}
out:
	// A queue was allocated with the lock dropped, but the second lookup did not need it.
	if (new_cfqq)
		kmem_cache_free(cfq_pool, new_cfqq);
	rcu_read_unlock();
	return cfqq;
}

static struct cfq_queue **cfq_async_queue_prio(struct cfq_data *cfqd, int ioprio_class,
					       int ioprio)
{
	// Real-time and best-effort each have a slot per level, and the idle class has a single one.
	// No class at all means best-effort at IOPRIO_NORM. The level is used as an index unchecked,
	// so the caller has to bound it.
	switch (ioprio_class) {
	case IOPRIO_CLASS_RT:
		return &cfqd->async_cfqq[0][ioprio];
	case IOPRIO_CLASS_NONE:
		ioprio = IOPRIO_NORM;
		[[fallthrough]];
	case IOPRIO_CLASS_BE:
		return &cfqd->async_cfqq[1][ioprio];
	case IOPRIO_CLASS_IDLE:
		return &cfqd->async_idle_cfqq;
	default:
		BUG();
	}
}

// Returns a queue with one reference taken for the caller. Asynchronous queues are shared by all
// tasks of the same class and level; synchronous ones come from the record or are new.
static struct cfq_queue *cfq_get_queue(struct cfq_data *cfqd, bool is_sync, struct cfq_io_cq *cic,
				       struct bio *bio, gfp_t gfp)
{
	int ioprio_class = IOPRIO_PRIO_CLASS(cic->ioprio);
	int ioprio = IOPRIO_PRIO_DATA(cic->ioprio);
	struct cfq_queue **async_cfqq = nullptr;
	struct cfq_queue *cfqq = nullptr;

	if (!is_sync) {
		if (!ioprio_valid(cic->ioprio)) {
			struct task_struct *tsk = current;

			ioprio = task_nice_ioprio(tsk);
			ioprio_class = task_nice_ioclass(tsk);
		}
		// Keeps the level inside the slot arrays.
		if (ioprio >= IOPRIO_BE_NR)
			ioprio = IOPRIO_BE_NR - 1;
		async_cfqq = cfq_async_queue_prio(cfqd, ioprio_class, ioprio);
		cfqq = *async_cfqq;
	}
	if (!cfqq)
		cfqq = cfq_find_alloc_queue(cfqd, is_sync, cic, bio, gfp);

	// The fallback queue never takes a shared slot: the next request retries the allocation.
	if (!is_sync && !*async_cfqq && cfqq != &cfqd->oom_cfqq) {
		// This reference belongs to the shared slot. A new asynchronous queue goes from 0 to 1
		// here and to 2 below, so it stays when its users have gone; a new synchronous one ends at
		// 1.
		cfqq->ref++;
		*async_cfqq = cfqq;
	}
	cfqq->ref++;
	return cfqq;
}

static void check_ioprio_changed(struct cfq_io_cq *cic, struct bio *bio)
{
	int ioprio = cic->icq.ioc->ioprio;
	struct cfq_data *cfqd = cic_to_cfqd(cic);
	struct cfq_queue *cfqq;

	if (likely(cic->ioprio == ioprio))
		return;
	// The new value first: the replacement queue is chosen by it. The record lets go of its
	// old queue before the lookup, which would otherwise hand that same queue back (and put it
	// into the new priority's shared slot).
	cic->ioprio = ioprio;
	cfqq = cic->cfqq[BLK_RW_ASYNC];
	if (cfqq) {
		cic->cfqq[BLK_RW_ASYNC] = nullptr;
		// GFP_ATOMIC because the queue lock must not be dropped in the middle of the exchange;
		// under memory pressure the result may be the fallback queue.
		cic->cfqq[BLK_RW_ASYNC] = cfq_get_queue(cfqd, BLK_RW_ASYNC, cic, bio, GFP_ATOMIC);
		cfq_put_queue(cfqq);
	}
	// A synchronous queue is not shared by priority, so it is kept and only told to compute its
	// priority again.
	cfqq = cic->cfqq[BLK_RW_SYNC];
	if (cfqq)
		cfq_mark_cfqq_prio_changed(cfqq);
}

static void check_blkcg_changed(struct cfq_io_cq *cic, struct bio *bio)
{
	struct cfq_data *cfqd = cic_to_cfqd(cic);
	struct cfq_queue *sync_cfqq;
	u64 serial_nr;

	// The read side keeps the control group alive while its number is read. A number is compared
	// rather than a pointer, since a freed group's address can be used again.
	rcu_read_lock();
	serial_nr = bio_blkcg(bio)->css.serial_nr;
	rcu_read_unlock();
	if (unlikely(!cfqd) || likely(cic->blkcg_serial_nr == serial_nr))
		return;
	// Only the synchronous queue is let go, as asynchronous queues stay with the root group.
	// Requests already in it keep it alive through their own references until they are done.
	sync_cfqq = cic_to_cfqq(cic, true);
	if (sync_cfqq) {
		cfq_log_cfqq(cfqd, sync_cfqq, "changed cgroup");
		cic_set_cfqq(cic, nullptr, true);
		cfq_put_queue(sync_cfqq);
	}
	cic->blkcg_serial_nr = serial_nr;
}

static struct cfq_queue *cfq_merge_cfqqs(struct cfq_data *cfqd, struct cfq_io_cq *cic,
					 struct cfq_queue *cfqq)
{
	cfq_log_cfqq(cfqd, cfqq, "merging with queue %p", cfqq->new_cfqq);
	// Moves the record to the queue it was paired with. Only the reference on the old queue is
	// dropped here; none is taken on the new one.
	cic_set_cfqq(cic, cfqq->new_cfqq, true);
	cfq_mark_cfqq_coop(cfqq->new_cfqq);
	cfq_put_queue(cfqq);
	return cic_to_cfqq(cic, true);
}

static struct cfq_queue *split_cfqq(struct cfq_io_cq *cic, struct cfq_queue *cfqq)
{
	// The last process using a shared queue keeps it as its own. Otherwise the record lets go and
	// null tells the caller to look for another queue.
	if (cfqq_process_refs(cfqq) == 1) {
		cfqq->pid = current->pid;
		cfq_clear_cfqq_coop(cfqq);
		cfq_clear_cfqq_split_coop(cfqq);
		return cfqq;
	}
	cic_set_cfqq(cic, nullptr, true);
	cfq_put_cooperator(cfqq);
	cfq_put_queue(cfqq);
	return nullptr;
}

static int cfq_set_request(struct request_queue *q, struct request *rq, struct bio *bio,
			   gfp_t gfp)
{
	struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
	struct cfq_io_cq *cic = icq_to_cic(rq->elv.icq);
	const int rw = rq_data_dir(rq);
	const bool is_sync = rq_is_sync(rq);
	struct cfq_queue *cfqq;

	// The two checks come before the lookup because they may replace or empty the record's slots.
	spin_lock_irq(q->queue_lock);
	check_ioprio_changed(cic, bio);
	check_blkcg_changed(cic, bio);
new_queue:
	cfqq = cic_to_cfqq(cic, is_sync);
	if (!cfqq || cfqq == &cfqd->oom_cfqq) {
		// The record's hold on the fallback queue ends here, and cfq_get_queue tries again for a
		// real one.
		if (cfqq)
			cfq_put_queue(cfqq);
		cfqq = cfq_get_queue(cfqd, is_sync, cic, bio, gfp);
		cic_set_cfqq(cic, cfqq, is_sync);
	} else {
		if (cfq_cfqq_coop(cfqq) && cfq_cfqq_split_coop(cfqq)) {
			cfq_log_cfqq(cfqd, cfqq, "breaking apart cfqq");
			cfqq = split_cfqq(cic, cfqq);
			// The slot is empty now, so the second pass goes through cfq_get_queue.
			if (!cfqq)
				goto new_queue;
		}
		if (cfqq->new_cfqq)
			cfqq = cfq_merge_cfqqs(cfqd, cic, cfqq);
	}
	// From here the request pins its queue and its group. Both pointers are kept in the request,
	// so cfq_put_request releases exactly what was taken here, even if the record has moved to
	// another queue by then.
	cfqq->allocated[rw]++;
	cfqq->ref++;
	cfqg_get(cfqq->cfqg);
	rq->elv.priv[0] = cfqq;
	rq->elv.priv[1] = cfqq->cfqg;
	spin_unlock_irq(q->queue_lock);
	return 0;
}

static void cfq_put_request(struct request *rq)
{
	struct cfq_queue *cfqq = RQ_CFQQ(rq);

	// A request that never got a queue has nothing to give back.
	if (cfqq) {
		const int rw = rq_data_dir(rq);

		BUG_ON(!cfqq->allocated[rw]);
		cfqq->allocated[rw]--;
		// The group is read through the request, so it is put before the pointers are cleared. The
		// queue comes last, as that put may free it.
		cfqg_put(RQ_CFQG(rq));
		rq->elv.priv[0] = nullptr;
		rq->elv.priv[1] = nullptr;
		cfq_put_queue(cfqq);
	}
}

static int cfq_may_queue(struct request_queue *q, int rw)
{
	struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
	struct cfq_io_cq *cic = cfq_cic_lookup(cfqd, current->io_context);
	struct cfq_queue *cfqq;

	if (!cic)
		return ELV_MQUEUE_MAY;
	// Reads count as synchronous, writes only with REQ_SYNC.
	cfqq = cic_to_cfqq(cic, !(rw & REQ_WRITE) || (rw & REQ_SYNC));
	if (cfqq) {
		cfq_init_prio_data(cfqq, cic);
		// An idling queue gets one request even when the list is full, or it would idle
		// for nothing.
		if (cfq_cfqq_wait_request(cfqq) && !cfq_cfqq_must_alloc_slice(cfqq)) {
			// Limits the exception to one request: with the flag set, the next call gets the
			// ordinary answer.
			cfq_mark_cfqq_must_alloc_slice(cfqq);
			return ELV_MQUEUE_MUST;
		}
	}
	return ELV_MQUEUE_MAY;
}

static void cfq_insert_request(struct request_queue *q, struct request *rq)
{
	struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
	struct cfq_queue *cfqq = RQ_CFQQ(rq);

	cfq_log_cfqq(cfqd, cfqq, "insert_request");
	// Priority is settled before the request can put the queue on a tree.
	cfq_init_prio_data(cfqq, RQ_CIC(rq));
	// With HZ at 1000 a synchronous request expires 125 jiffies from now and an asynchronous one
	// 250.
	rq->fifo_time = jiffies + cfqd->cfq_fifo_expire[rq_is_sync(rq)];
	list_add_tail(&rq->queuelist, &cfqq->fifo);
	cfq_add_rq_rb(rq);
	cfqg_stats_update_io_add(RQ_CFQG(rq), rq->cmd_flags);
	// Comes last, so the request is already in the tree, the fifo and the statistics when the
	// scheduler reacts to it.
	cfq_rq_enqueued(cfqd, cfqq, rq);
}

static void cfq_activate_request(struct request_queue *q, struct request *rq)
{
	struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;

	cfqd->rq_in_driver++;
	cfq_log_cfqq(cfqd, RQ_CFQQ(rq), "activate rq, drv=%d", cfqd->rq_in_driver);
	// The head is taken to be at the end of this request: 8 sectors from 1000 leave it at 1008.
	// cfq_add_rq_rb measures distances from there.
	cfqd->last_position = blk_rq_pos(rq) + blk_rq_sectors(rq);
}

static void cfq_deactivate_request(struct request_queue *q, struct request *rq)
{
	struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;

	WARN_ON(!cfqd->rq_in_driver);
	// Only the count is taken back; last_position stays where activation put it.
	cfqd->rq_in_driver--;
	cfq_log_cfqq(cfqd, RQ_CFQQ(rq), "deactivate rq, drv=%d", cfqd->rq_in_driver);
}

// ---- instances --------------------------------------------------------------------------------

static void cfq_exit_queue(struct elevator_queue *e)
{
	struct cfq_data *cfqd = (struct cfq_data *)e->elevator_data;
	struct request_queue *q = cfqd->queue;

	// The timer and the work are stopped with the lock released, since waiting under it for a
	// handler that wants it would deadlock. The second call catches anything started before the
	// lock was taken, so that nothing runs on the freed instance.
	cfq_shutdown_timer_wq(cfqd);
	spin_lock_irq(q->queue_lock);
	if (cfqd->active_queue)
		__cfq_slice_expired(cfqd, cfqd->active_queue, false);
	cfq_put_async_queues(cfqd);
	// The fallback queue's hold on the root group goes with the instance.
	cfqg_put(cfqd->oom_cfqq.cfqg);
	spin_unlock_irq(q->queue_lock);
	cfq_shutdown_timer_wq(cfqd);
	// Follows the release of the queues, whose references on their groups have to be dropped
	// first.
	blkcg_deactivate_policy(q, &blkcg_policy_cfq);
	kfree(cfqd);
}

static int cfq_init_queue(struct request_queue *q, struct elevator_type *e)
{
	struct cfq_data *cfqd;
	struct elevator_queue *eq;
	int ret;

	eq = elevator_alloc(q, e);
	if (!eq)
		return -ENOMEM;
	cfqd = (struct cfq_data *)kzalloc(sizeof(*cfqd), GFP_KERNEL);
	if (!cfqd) {
		// The elevator queue is reference counted and is therefore released through its kobject,
		// not with kfree.
		kobject_put(&eq->kobj);
		return -ENOMEM;
	}
	eq->elevator_data = cfqd;
	cfqd->queue = q;
	cfqd->grp_service_tree = CFQ_RB_ROOT;
	// Creates the group data for this queue, so root_group can be looked up only afterwards.
	ret = blkcg_activate_policy(q, &blkcg_policy_cfq);
	if (ret)
		goto out_free;
	cfqd->root_group = blkg_to_cfqg(q->root_blkg);
	// Replaces the defaults that cfq_pd_init copied in, giving the root twice the usual weight.
	cfqd->root_group->weight = 2 * CFQ_WEIGHT_DEFAULT;
	cfqd->root_group->leaf_weight = 2 * CFQ_WEIGHT_DEFAULT;

	for (int i = 0; i < IOPRIO_BE_NR; i++)
		cfqd->prio_trees[i] = RB_ROOT;
	cfq_init_cfqq(cfqd, &cfqd->oom_cfqq, 1, false);
	// A permanent reference: the count of the embedded queue never falls to 0, so cfq_put_queue
	// never tries to free it to the pool.
	cfqd->oom_cfqq.ref++;
	spin_lock_irq(q->queue_lock);
	cfq_link_cfqq_cfqg(&cfqd->oom_cfqq, cfqd->root_group);
	spin_unlock_irq(q->queue_lock);

	setup_timer(&cfqd->idle_slice_timer, cfq_idle_slice_timer, (unsigned long)cfqd);
	INIT_WORK(&cfqd->unplug_work, cfq_kick_queue);

	cfqd->cfq_quantum = cfq_quantum;
	cfqd->cfq_fifo_expire[0] = cfq_fifo_expire[0];
	cfqd->cfq_fifo_expire[1] = cfq_fifo_expire[1];
	cfqd->cfq_back_max = cfq_back_max;
	cfqd->cfq_back_penalty = cfq_back_penalty;
	// Index 0 is asynchronous and 1 synchronous, as in cfq_fifo_expire.
	cfqd->cfq_slice[0] = (unsigned int)cfq_slice_async;
	cfqd->cfq_slice[1] = cfq_slice_sync;
	cfqd->cfq_target_latency = cfq_target_latency;
	cfqd->cfq_slice_async_rq = cfq_slice_async_rq;
	cfqd->cfq_slice_idle = (unsigned int)cfq_slice_idle;
	cfqd->cfq_group_idle = (unsigned int)cfq_group_idle;
	cfqd->cfq_latency = 1;
	cfqd->hw_tag = -1;
	// As if a synchronous request had been late long ago: asynchronous depth starts full.
	cfqd->last_delayed_sync = jiffies - HZ;

	// Published whole: a submitter that sees the instance finds its trees, groups and
	// tunables set.
	spin_lock_irq(q->queue_lock);
	q->elevator = eq;
	spin_unlock_irq(q->queue_lock);
	return 0;

out_free:
	kfree(cfqd);
	kobject_put(&eq->kobj);
	return ret;
}

// ---- tunables ---------------------------------------------------------------------------------

static ssize_t cfq_var_show(unsigned int var, char *page)
{
	return sprintf(page, "%u\n", var);
}

// Never refused: the digits up to the first other character, 0 without any.
static ssize_t cfq_var_store(unsigned int *var, const char *page, size_t count)
{
	*var = (unsigned int)simple_strtoul(page, nullptr, 10);
	// The whole write counts as consumed whatever it held. The store functions clamp the number
	// afterwards, so "abc" written to quantum reads as 0 and is stored as 1.
	return (ssize_t)count;
}

// With __CONV set, the value is kept in jiffies and shown in milliseconds: at HZ 250 the default
// slice_idle is 250 / 125 = 2 jiffies and reads as 8.
#define SHOW_FUNCTION(__FUNC, __VAR, __CONV)                                         \
	static ssize_t __FUNC(struct elevator_queue *e, char *page)                  \
	{                                                                            \
		struct cfq_data *cfqd = (struct cfq_data *)e->elevator_data;         \
		unsigned int __data = __VAR;                                         \
		if (__CONV)                                                          \
			__data = jiffies_to_msecs(__data);                           \
		return cfq_var_show(__data, page);                                   \
	}
SHOW_FUNCTION(cfq_quantum_show, cfqd->cfq_quantum, 0)
SHOW_FUNCTION(cfq_fifo_expire_sync_show, cfqd->cfq_fifo_expire[1], 1)
SHOW_FUNCTION(cfq_fifo_expire_async_show, cfqd->cfq_fifo_expire[0], 1)
SHOW_FUNCTION(cfq_back_seek_max_show, cfqd->cfq_back_max, 0)
SHOW_FUNCTION(cfq_back_seek_penalty_show, cfqd->cfq_back_penalty, 0)
SHOW_FUNCTION(cfq_slice_idle_show, cfqd->cfq_slice_idle, 1)
SHOW_FUNCTION(cfq_group_idle_show, cfqd->cfq_group_idle, 1)
SHOW_FUNCTION(cfq_slice_sync_show, cfqd->cfq_slice[1], 1)
SHOW_FUNCTION(cfq_slice_async_show, cfqd->cfq_slice[0], 1)
SHOW_FUNCTION(cfq_slice_async_rq_show, cfqd->cfq_slice_async_rq, 0)
SHOW_FUNCTION(cfq_low_latency_show, cfqd->cfq_latency, 0)
SHOW_FUNCTION(cfq_target_latency_show, cfqd->cfq_target_latency, 1)
#undef SHOW_FUNCTION

#define STORE_FUNCTION(__FUNC, __PTR, MIN, MAX, __CONV)                                      \
	static ssize_t __FUNC(struct elevator_queue *e, const char *page, size_t count)      \
	{                                                                                    \
		struct cfq_data *cfqd = (struct cfq_data *)e->elevator_data;                 \
		unsigned int __data;                                                         \
		ssize_t ret = cfq_var_store(&__data, page, count);                           \
		__data = (unsigned int)clamp_t(u64, __data, (MIN), (MAX));                   \
		if (__CONV)                                                                  \
			*(__PTR) = (unsigned int)msecs_to_jiffies(__data);                   \
		else                                                                         \
			*(__PTR) = __data;                                                   \
		return ret;                                                                  \
	}
STORE_FUNCTION(cfq_quantum_store, &cfqd->cfq_quantum, 1, UINT_MAX, 0)
STORE_FUNCTION(cfq_fifo_expire_sync_store, &cfqd->cfq_fifo_expire[1], 1, UINT_MAX, 1)
STORE_FUNCTION(cfq_fifo_expire_async_store, &cfqd->cfq_fifo_expire[0], 1, UINT_MAX, 1)
STORE_FUNCTION(cfq_back_seek_max_store, &cfqd->cfq_back_max, 0, UINT_MAX, 0)
STORE_FUNCTION(cfq_back_seek_penalty_store, &cfqd->cfq_back_penalty, 1, UINT_MAX, 0)
STORE_FUNCTION(cfq_slice_idle_store, &cfqd->cfq_slice_idle, 0, UINT_MAX, 1)
STORE_FUNCTION(cfq_group_idle_store, &cfqd->cfq_group_idle, 0, UINT_MAX, 1)
STORE_FUNCTION(cfq_slice_sync_store, &cfqd->cfq_slice[1], 1, UINT_MAX, 1)
STORE_FUNCTION(cfq_slice_async_store, &cfqd->cfq_slice[0], 1, UINT_MAX, 1)
STORE_FUNCTION(cfq_slice_async_rq_store, &cfqd->cfq_slice_async_rq, 1, UINT_MAX, 0)
STORE_FUNCTION(cfq_low_latency_store, &cfqd->cfq_latency, 0, 1, 0)
STORE_FUNCTION(cfq_target_latency_store, &cfqd->cfq_target_latency, 1, UINT_MAX, 1)
#undef STORE_FUNCTION

#define CFQ_ATTR(n)                                                                     \
	{ .attr = { .name = #n, .mode = 0644 }, .show = cfq_##n##_show,                 \
	  .store = cfq_##n##_store }

static struct elv_fs_entry cfq_attrs[] = {
	CFQ_ATTR(quantum),
	CFQ_ATTR(fifo_expire_sync),
	CFQ_ATTR(fifo_expire_async),
	CFQ_ATTR(back_seek_max),
	CFQ_ATTR(back_seek_penalty),
	CFQ_ATTR(slice_sync),
	CFQ_ATTR(slice_async),
	CFQ_ATTR(slice_async_rq),
	CFQ_ATTR(slice_idle),
	CFQ_ATTR(group_idle),
	CFQ_ATTR(low_latency),
	CFQ_ATTR(target_latency),
	{ .attr = { .name = nullptr, .mode = 0 }, .show = nullptr, .store = nullptr },
};

// icq_size and icq_align make the block layer allocate a whole struct cfq_io_cq for each io
// context and queue, which is what icq_to_cic relies on. Neighbour lookups go to the generic
// helpers, which walk the same sector tree that elv_rb_add fills.
static struct elevator_type iosched_cfq = {
	.ops = {
		.elevator_merge_fn = cfq_merge,
		.elevator_merged_fn = cfq_merged_request,
		.elevator_merge_req_fn = cfq_merged_requests,
		.elevator_allow_merge_fn = cfq_allow_merge,
		.elevator_bio_merged_fn = cfq_bio_merged,
		.elevator_dispatch_fn = cfq_dispatch_requests,
		.elevator_add_req_fn = cfq_insert_request,
		.elevator_activate_req_fn = cfq_activate_request,
		.elevator_deactivate_req_fn = cfq_deactivate_request,
		.elevator_completed_req_fn = cfq_completed_request,
		.elevator_former_req_fn = elv_rb_former_request,
		.elevator_latter_req_fn = elv_rb_latter_request,
		.elevator_init_icq_fn = cfq_init_icq,
		.elevator_exit_icq_fn = cfq_exit_icq,
		.elevator_set_req_fn = cfq_set_request,
		.elevator_put_req_fn = cfq_put_request,
		.elevator_may_queue_fn = cfq_may_queue,
		.elevator_init_fn = cfq_init_queue,
		.elevator_exit_fn = cfq_exit_queue,
	},
	.icq_size = sizeof(struct cfq_io_cq),
	.icq_align = __alignof__(struct cfq_io_cq),
	.elevator_attrs = cfq_attrs,
	.elevator_name = "cfq",
	.elevator_owner = nullptr,
};

// Registers the scheduler last: once elv_register succeeds a queue may start using cfq, and that
// needs both the policy and the pool.
int __init cfq_init(void)
{
	int ret;

	// Only the defaults are raised. The slice_idle and group_idle files still accept 0 later.
	if (!cfq_slice_async)
		cfq_slice_async = 1;
	if (!cfq_slice_idle)
		cfq_slice_idle = 1;
	if (!cfq_group_idle)
		cfq_group_idle = 1;

	ret = blkcg_policy_register(&blkcg_policy_cfq);
	if (ret)
		return ret;
	ret = -ENOMEM;
	cfq_pool = kmem_cache_create("cfq_queue", sizeof(struct cfq_queue),
				     __alignof__(struct cfq_queue), 0, nullptr);
	if (!cfq_pool)
		goto err_pol_unreg;
	ret = elv_register(&iosched_cfq);
	if (ret)
		goto err_free_pool;
	return 0;

// The labels undo the steps in reverse order, each falling into the next.
err_free_pool:
	kmem_cache_destroy(cfq_pool);
err_pol_unreg:
	blkcg_policy_unregister(&blkcg_policy_cfq);
	return ret;
}

