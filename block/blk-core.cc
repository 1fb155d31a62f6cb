// Request queues: allocation, state and teardown; the request lists that request-based queues
// allocate from.
//
// The queue lock (queue_lock, interrupts off) protects the flag word (all but QF_DYING, which
// blk_set_queue_dying sets unlocked), request lists and counters, the dispatch list and the
// scheduler. sysfs_lock orders teardown against scheduler switches. A request list's waiters
// sleep with the queue lock dropped, exclusive, so that each free wakes one.
#include "blk.h"
#include <norvo/blk-mq.h>
#include <trace/events/block.h>
#include <norvo/iocontext.h>
#include <norvo/blk-cgroup.h>
#include <norvo/genhd.h>
#include <norvo/slab.h>
#include <norvo/sched.h>
#include <norvo/idr.h>
#include <norvo/delay.h>
#include <norvo/pm_runtime.h>
#include <norvo/timer.h>
#include <norvo/timekeeping.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/panic.h>

// A driver normally builds a queue with blk_init_queue, which allocates a bare queue in bypass
// mode and then adds the flush queue, root request list, request function and scheduler. Requests
// come out of get_request, which charges them to per-class counters (sync and async) and sleeps
// when a class is full. They go back through __blk_put_request, which lowers the counters and
// wakes sleepers. __blk_drain_queue polls those same counters, so a path that takes or frees a
// request must keep them exact. Teardown in blk_cleanup_queue has a fixed order: dying, drained,
// dead, timer and work cancelled, reference dropped. Multi-queue queues (mq_ops set) branch off to
// the blk_mq functions.
DEFINE_IDA(blk_queue_ida);
struct kmem_cache *request_cachep;
struct kmem_cache *blk_requestq_cachep;
struct workqueue_struct *kblockd_workqueue;

// ---- kblockd ----------------------------------------------------------------------------------

bool kblockd_schedule_work(struct work_struct *work)
{
	return queue_work(kblockd_workqueue, work);
}
EXPORT_SYMBOL(kblockd_schedule_work);

bool kblockd_schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work(kblockd_workqueue, dwork, delay);
}
EXPORT_SYMBOL(kblockd_schedule_delayed_work);

bool kblockd_schedule_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(cpu, kblockd_workqueue, dwork, delay);
}
EXPORT_SYMBOL(kblockd_schedule_delayed_work_on);

// ---- running the queue ------------------------------------------------------------------------

void __blk_run_queue_uncond(struct request_queue *q)
{
	// Tests dead, not dying: a dying queue must still run request_fn so that its remaining
	// requests can drain.
	if (unlikely(blk_queue_dead(q)))
		return;
	// request_fn may drop the lock; draining waits for request_fn_active to reach 0.
	q->request_fn_active++;
	q->request_fn(q);
	q->request_fn_active--;
}
EXPORT_SYMBOL(__blk_run_queue_uncond);

// Queue lock held. Unlike the _uncond variant it respects QF_STOPPED, so a stopped queue stays
// idle until blk_start_queue.
void __blk_run_queue(struct request_queue *q)
{
	if (unlikely(blk_queue_stopped(q)))
		return;
	__blk_run_queue_uncond(q);
}
EXPORT_SYMBOL(__blk_run_queue);

void blk_run_queue(struct request_queue *q)
{
	unsigned long flags;

	spin_lock_irqsave(q->queue_lock, flags);
	__blk_run_queue(q);
	spin_unlock_irqrestore(q->queue_lock, flags);
}
EXPORT_SYMBOL(blk_run_queue);

// Hands the run to kblockd, where blk_delay_work takes the queue lock itself. The zero delay also
// pulls forward a run that blk_delay_queue had set for later.
void blk_run_queue_async(struct request_queue *q)
{
	if (likely(!blk_queue_stopped(q) && !blk_queue_dead(q)))
		mod_delayed_work_on(WORK_CPU_UNBOUND, kblockd_workqueue, &q->delay_work, 0);
}
EXPORT_SYMBOL(blk_run_queue_async);

static void blk_delay_work(struct work_struct *work)
{
	struct request_queue *q = container_of(work, struct request_queue, delay_work.work);

	spin_lock_irq(q->queue_lock);
	__blk_run_queue(q);
	spin_unlock_irq(q->queue_lock);
}

// If a run is already pending, queue_delayed_work leaves its earlier timing alone, so a second
// call with another delay changes nothing.
void blk_delay_queue(struct request_queue *q, unsigned long msecs)
{
	if (likely(!blk_queue_dead(q)))
		queue_delayed_work(kblockd_workqueue, &q->delay_work, msecs_to_jiffies(msecs));
}
EXPORT_SYMBOL(blk_delay_queue);

void blk_stop_queue(struct request_queue *q)
{
	// The non-waiting cancel is needed because blk_delay_work takes the queue lock, which the
	// caller holds for the flag change; waiting here could deadlock. A work item that has already
	// started finds QF_STOPPED once it gets the lock and does nothing.
	cancel_delayed_work(&q->delay_work);
	queue_flag_set(QF_STOPPED, q);
}
EXPORT_SYMBOL(blk_stop_queue);

// Called with the queue lock held and interrupts off. The flag has to be cleared first, or
// __blk_run_queue would return at once.
void blk_start_queue(struct request_queue *q)
{
	WARN_ON(!irqs_disabled());
	queue_flag_clear(QF_STOPPED, q);
	__blk_run_queue(q);
}
EXPORT_SYMBOL(blk_start_queue);

// Waits for a running timeout handler and running work to finish, so the caller must be able to
// sleep and must not hold the queue lock, which blk_delay_work needs. It does not stop anyone from
// arming them again afterwards.
void blk_sync_queue(struct request_queue *q)
{
	del_timer_sync(&q->timeout);
	if (q->mq_ops) {
		struct blk_mq_hw_ctx *hctx;
		unsigned int i;

		queue_for_each_hw_ctx (q, hctx, i) {
			cancel_delayed_work_sync(&hctx->run_work);
			cancel_delayed_work_sync(&hctx->delay_work);
		}
	} else {
		cancel_delayed_work_sync(&q->delay_work);
	}
}
EXPORT_SYMBOL(blk_sync_queue);

int blk_lld_busy(struct request_queue *q)
{
	if (q->lld_busy_fn)
		return q->lld_busy_fn(q);
	return 0;
}
EXPORT_SYMBOL(blk_lld_busy);

struct backing_dev_info *blk_get_backing_dev_info(struct block_device *bdev)
{
	struct request_queue *q = bdev_get_queue(bdev);

	return q ? &q->backing_dev_info : nullptr;
}
EXPORT_SYMBOL(blk_get_backing_dev_info);

// ---- request lists of control groups ----------------------------------------------------------

// The request list of the bio's control group (a reference held on its group), the queue's own
// for the root group or when the group cannot be had. Queue lock held.
static struct request_list *blk_get_rl(struct request_queue *q, struct bio *bio)
{
	struct blkcg *blkcg;
	struct blkcg_gq *blkg;

	// The RCU section keeps the control group and its blkg alive until blkg_get has pinned the
	// blkg; past that point the reference alone protects the returned list.
	rcu_read_lock();
	blkcg = bio_blkcg(bio);
	if (blkcg == &blkcg_root || !q->root_blkg)
		goto root_rl;
	blkg = blkg_lookup_create(blkcg, q);
	if (IS_ERR(blkg))
		goto root_rl;
	blkg_get(blkg);
	rcu_read_unlock();
	return &blkg->rl;
root_rl:
	rcu_read_unlock();
	return &q->root_rl;
}

static void blk_put_rl(struct request_list *rl)
{
	// The root list is embedded in the queue and blk_get_rl takes no reference for it, so none may
	// be dropped here.
	if (rl->blkg && rl != &rl->q->root_rl)
		blkg_put(rl->blkg);
}

// ---- bypass, dying, draining ------------------------------------------------------------------

static void blk_wake_request_lists(struct request_queue *q, bool all)
{
	// The root list, then each control group's.
	for (struct request_list *rl = &q->root_rl; rl; rl = __blk_queue_next_rl(rl, q)) {
		// A list without a pool never finished blk_init_rl, so nobody can be sleeping on it.
		if (!rl->rq_pool)
			continue;
		for (int i = 0; i < 2; i++) {
			// Sleepers are exclusive, so wake_up releases one per class while wake_up_all releases
			// them all.
			if (all)
				wake_up_all(&rl->wait[i]);
			else
				wake_up(&rl->wait[i]);
		}
	}
}

// Called with the queue lock held through spin_lock_irq, from a context that may sleep, since the
// lock is dropped between polls. Without drain_all it waits only for requests carrying scheduler
// data and for running request_fn calls. With it, the dispatch list, every allocated or in-flight
// request and the pending flushes must be gone too.
void __blk_drain_queue(struct request_queue *q, bool drain_all)
{
	for (;;) {
		bool drain = false;

		// Each round pushes work forward again, because requests can be queued or requeued while
		// the lock is dropped for the sleep.
		if (q->elevator)
			elv_drain_elevator(q);
		blkcg_drain_queue(q);
		if (!list_empty(&q->queue_head) && q->request_fn)
			__blk_run_queue(q);

		// drain is a bool, so any nonzero counter makes it true, whatever its low bits; a count of
		// 256 still counts as busy.
		drain |= q->nr_rqs_elvpriv;
		drain |= q->request_fn_active;
		if (drain_all) {
			struct blk_flush_queue *fq = q->fq;

			drain |= !list_empty(&q->queue_head);
			for (int i = 0; i < 2; i++) {
				drain |= q->nr_rqs[i];
				drain |= q->in_flight[i];
				if (fq)
					drain |= !list_empty(&fq->flush_queue[i]);
			}
		}
		if (!drain)
			break;
		spin_unlock_irq(q->queue_lock);
		msleep(10);
		spin_lock_irq(q->queue_lock);
	}
	// Waiters woken now find the queue dying and give up.
	if (q->request_fn)
		blk_wake_request_lists(q, true);
}

// Calls nest by depth. A new queue starts at 1, so a start before registration makes it 2, and
// bypass ends only when both have been matched by blk_queue_bypass_end.
void blk_queue_bypass_start(struct request_queue *q)
{
	spin_lock_irq(q->queue_lock);
	q->bypass_depth++;
	queue_flag_set(QF_BYPASS, q);
	spin_unlock_irq(q->queue_lock);

	if (blk_queue_init_done(q)) {
		spin_lock_irq(q->queue_lock);
		// The flag went up under the lock, so from then on __get_request gives no request
		// scheduler data. Requests that got it earlier are counted in nr_rqs_elvpriv, which this
		// drain waits on.
		__blk_drain_queue(q, false);
		spin_unlock_irq(q->queue_lock);
		synchronize_sched();
	}
}
EXPORT_SYMBOL(blk_queue_bypass_start);

void blk_queue_bypass_end(struct request_queue *q)
{
	spin_lock_irq(q->queue_lock);
	if (!--q->bypass_depth)
		queue_flag_clear(QF_BYPASS, q);
	WARN_ON_ONCE(q->bypass_depth < 0);
	spin_unlock_irq(q->queue_lock);
}
EXPORT_SYMBOL(blk_queue_bypass_end);

// Takes the queue lock itself, so the caller must not hold it. One sleeper per class is woken
// here; blk_cleanup_queue wakes the rest when its drain ends.
void blk_set_queue_dying(struct request_queue *q)
{
	set_bit(QF_DYING, &q->queue_flags);
	if (q->mq_ops) {
		blk_mq_wake_waiters(q);
		return;
	}
	spin_lock_irq(q->queue_lock);
	blk_wake_request_lists(q, false);
	spin_unlock_irq(q->queue_lock);
}
EXPORT_SYMBOL(blk_set_queue_dying);

// ---- allocation and teardown ------------------------------------------------------------------

static void blk_rq_timed_out_timer_fn(unsigned long data)
{
	blk_rq_timed_out_timer(data);
}

struct request_queue *blk_alloc_queue_node(gfp_t gfp_mask, int node_id)
{
	struct request_queue *q;
	int err;

	(void)node_id;
	q = (struct request_queue *)kmem_cache_zalloc(blk_requestq_cachep, gfp_mask);
	if (!q)
		return nullptr;
	// An end of 0 means no upper limit; a negative result is an error code, and then there is no
	// id to give back.
	q->id = ida_simple_get(&blk_queue_ida, 0, 0, gfp_mask);
	if (q->id < 0)
		goto fail_q;

	q->backing_dev_info.ra_pages = 32; // 128 KiB of read-ahead
	q->backing_dev_info.state = 0;
	q->backing_dev_info.capabilities = 0;
	q->backing_dev_info.name = "block";
	q->node = node_id;
	err = bdi_init(&q->backing_dev_info);
	if (err)
		goto fail_id;

	setup_timer(&q->timeout, blk_rq_timed_out_timer_fn, (unsigned long)q);
	INIT_LIST_HEAD(&q->queue_head);
	INIT_LIST_HEAD(&q->timeout_list);
	INIT_LIST_HEAD(&q->icq_list);
	INIT_LIST_HEAD(&q->blkg_list);
	INIT_LIST_HEAD(&q->tag_busy_list);
	INIT_LIST_HEAD(&q->requeue_list);
	INIT_LIST_HEAD(&q->all_q_node);
	INIT_LIST_HEAD(&q->tag_set_list);
	spin_lock_init(&q->requeue_lock);
	INIT_DELAYED_WORK(&q->delay_work, blk_delay_work);
	kobject_init(&q->kobj, &blk_queue_ktype);
	mutex_init(&q->sysfs_lock);
	spin_lock_init(&q->__queue_lock);
	// The queue starts on its embedded lock. blk_init_allocated_queue may switch to a driver's
	// lock, and blk_cleanup_queue switches back.
	q->queue_lock = &q->__queue_lock;

	// Bypass until the queue is registered with its disk: set-up and a teardown before
	// registration need not pay for draining.
	q->bypass_depth = 1;
	queue_flag_set(QF_BYPASS, q);
	init_waitqueue_head(&q->mq_freeze_wq);
	if (blkcg_init_queue(q))
		goto fail_bdi;
	return q;

// The labels undo the steps in reverse, each falling through to the earlier ones.
fail_bdi:
	bdi_destroy(&q->backing_dev_info);
fail_id:
	ida_simple_remove(&blk_queue_ida, q->id);
fail_q:
	kmem_cache_free(blk_requestq_cachep, q);
	return nullptr;
}
EXPORT_SYMBOL(blk_alloc_queue_node);

struct request_queue *blk_alloc_queue(gfp_t gfp_mask)
{
	return blk_alloc_queue_node(gfp_mask, -1);
}
EXPORT_SYMBOL(blk_alloc_queue);

// On failure the queue itself is not freed: the caller still owns it and must run
// blk_cleanup_queue, as blk_init_queue_node does. A null lock keeps the embedded one.
struct request_queue *blk_init_allocated_queue(struct request_queue *q, request_fn_proc *rfn,
					       spinlock_t *lock)
{
	if (!q)
		return nullptr;
	q->fq = blk_alloc_flush_queue(q, -1, 0);
	if (!q->fq)
		return nullptr;
	if (blk_init_rl(&q->root_rl, q, GFP_KERNEL))
		goto fail;

	q->request_fn = rfn;
	q->prep_rq_fn = nullptr;
	q->unprep_rq_fn = nullptr;
	q->queue_flags |= QUEUE_FLAG_DEFAULT_RQ;
	if (lock)
		q->queue_lock = lock;

	blk_queue_make_request(q, blk_queue_bio);
	q->sg_reserved_size = 2147483647;

	mutex_lock(&q->sysfs_lock);
	if (elevator_init(q, nullptr)) {
		mutex_unlock(&q->sysfs_lock);
		goto fail;
	}
	mutex_unlock(&q->sysfs_lock);
	return q;

fail:
	blk_free_flush_queue(q->fq);
	// The caller's cleanup ends in blk_queue_release_fields, which frees q->fq; a stale pointer
	// here would be freed twice. The root list's pool stays in place for that release as well.
	q->fq = nullptr;
	return nullptr;
}
EXPORT_SYMBOL(blk_init_allocated_queue);

struct request_queue *blk_init_queue_node(request_fn_proc *rfn, spinlock_t *lock, int node_id)
{
	struct request_queue *uninit_q, *q;

	uninit_q = blk_alloc_queue_node(GFP_KERNEL, node_id);
	if (!uninit_q)
		return nullptr;
	q = blk_init_allocated_queue(uninit_q, rfn, lock);
	// The half-built queue already owns an id, a backing device and a reference, so it takes the
	// full teardown path and not a plain free.
	if (!q)
		blk_cleanup_queue(uninit_q);
	return q;
}
EXPORT_SYMBOL(blk_init_queue_node);

struct request_queue *blk_init_queue(request_fn_proc *rfn, spinlock_t *lock)
{
	return blk_init_queue_node(rfn, lock, -1);
}
EXPORT_SYMBOL(blk_init_queue);

// Returns false once teardown has begun, and the caller then holds no new reference. The check
// reads q, so the caller must already know that the queue still exists. Each success needs one
// blk_put_queue.
bool blk_get_queue(struct request_queue *q)
{
	if (likely(!blk_queue_dying(q))) {
		kobject_get(&q->kobj);
		return true;
	}
	return false;
}
EXPORT_SYMBOL(blk_get_queue);

// May drop the last reference, so q must not be touched afterwards unless the caller holds another
// one.
void blk_put_queue(struct request_queue *q)
{
	kobject_put(&q->kobj);
}
EXPORT_SYMBOL(blk_put_queue);

// What the queue's release frees once the last reference is gone.
void blk_queue_release_fields(struct request_queue *q)
{
	blk_sync_queue(q);
	blk_trace_shutdown(q);
	if (q->elevator) {
		spin_lock_irq(q->queue_lock);
		ioc_clear_queue(q);
		spin_unlock_irq(q->queue_lock);
		elevator_exit(q->elevator);
		q->elevator = nullptr;
	}
	blkcg_exit_queue(q);
	__blk_queue_free_tags(q);
	blk_exit_rl(&q->root_rl);
	blk_free_flush_queue(q->fq);
	q->fq = nullptr;
	ida_simple_remove(&blk_queue_ida, q->id);
	kmem_cache_free(blk_requestq_cachep, q);
}

void blk_cleanup_queue(struct request_queue *q)
{
	// Kept in a local because q->queue_lock is changed further down; the final unlock must act on
	// the same lock that was taken.
	spinlock_t *lock = q->queue_lock;

	mutex_lock(&q->sysfs_lock);
	blk_set_queue_dying(q);
	spin_lock_irq(lock);
	q->bypass_depth++;
	queue_flag_set(QF_BYPASS, q);
	queue_flag_set(QF_NOMERGES, q);
	queue_flag_set(QF_NOXMERGES, q);
	queue_flag_set(QF_DYING, q);
	spin_unlock_irq(lock);
	mutex_unlock(&q->sysfs_lock);

	// A multi-queue queue drains by freezing: every request holds a usage reference.
	if (q->mq_ops) {
		blk_mq_freeze_queue(q);
		spin_lock_irq(lock);
	} else {
		spin_lock_irq(lock);
		__blk_drain_queue(q, true);
	}
	// Dead may be set only after the drain: __blk_run_queue_uncond refuses a dead queue, so
	// setting it earlier would leave requests on the dispatch list and the drain would never end.
	queue_flag_set(QF_DEAD, q);
	spin_unlock_irq(lock);

	// With QF_DEAD set, blk_run_queue_async and blk_delay_queue no longer queue delay_work, so
	// this cancel is not undone by them.
	blk_sync_queue(q);
	if (q->mq_ops)
		blk_mq_free_queue(q);

	// The driver's lock may go away with the driver.
	spin_lock_irq(lock);
	if (q->queue_lock != &q->__queue_lock)
		q->queue_lock = &q->__queue_lock;
	spin_unlock_irq(lock);

	bdi_destroy(&q->backing_dev_info);
	blk_put_queue(q);
}
EXPORT_SYMBOL(blk_cleanup_queue);

// ---- runtime power management -----------------------------------------------------------------

void blk_pm_runtime_init(struct request_queue *q, struct device *dev)
{
	q->dev = dev;
	q->rpm_status = RPM_ACTIVE;
	// A negative delay keeps runtime autosuspend from happening until a nonnegative one is set.
	pm_runtime_set_autosuspend_delay(q->dev, -1);
	pm_runtime_use_autosuspend(q->dev);
}
EXPORT_SYMBOL(blk_pm_runtime_init);

// Checking nr_pending and moving to RPM_SUSPENDING happen under one hold of the lock, so no
// request can slip in between. On -EBUSY the status is unchanged and the idle period starts
// afresh.
int blk_pre_runtime_suspend(struct request_queue *q)
{
	int ret = 0;

	spin_lock_irq(q->queue_lock);
	if (q->nr_pending) {
		ret = -EBUSY;
		pm_runtime_mark_last_busy(q->dev);
	} else {
		q->rpm_status = RPM_SUSPENDING;
	}
	spin_unlock_irq(q->queue_lock);
	return ret;
}
EXPORT_SYMBOL(blk_pre_runtime_suspend);

// err is the result of the device's suspend; if it failed, the device counts as active again.
void blk_post_runtime_suspend(struct request_queue *q, int err)
{
	spin_lock_irq(q->queue_lock);
	if (!err) {
		q->rpm_status = RPM_SUSPENDED;
	} else {
		q->rpm_status = RPM_ACTIVE;
		pm_runtime_mark_last_busy(q->dev);
	}
	spin_unlock_irq(q->queue_lock);
}
EXPORT_SYMBOL(blk_post_runtime_suspend);

void blk_pre_runtime_resume(struct request_queue *q)
{
	spin_lock_irq(q->queue_lock);
	q->rpm_status = RPM_RESUMING;
	spin_unlock_irq(q->queue_lock);
}
EXPORT_SYMBOL(blk_pre_runtime_resume);

void blk_post_runtime_resume(struct request_queue *q, int err)
{
	spin_lock_irq(q->queue_lock);
	if (!err) {
		// The status changes before the queue runs, so request_fn already sees an active device
		// when it handles what piled up during the suspend.
		q->rpm_status = RPM_ACTIVE;
		__blk_run_queue(q);
		pm_runtime_mark_last_busy(q->dev);
		pm_request_autosuspend(q->dev);
	} else {
		q->rpm_status = RPM_SUSPENDED;
	}
	spin_unlock_irq(q->queue_lock);
}
EXPORT_SYMBOL(blk_post_runtime_resume);

// ---- request lists ----------------------------------------------------------------------------

static void *alloc_request_struct(gfp_t gfp_mask, void *data)
{
	(void)data;
	return kmem_cache_alloc(request_cachep, gfp_mask);
}

static void free_request_struct(void *element, void *data)
{
	(void)data;
	kmem_cache_free(request_cachep, element);
}

int blk_init_rl(struct request_list *rl, struct request_queue *q, gfp_t gfp_mask)
{
	// A second call on a list that has its pool succeeds without resetting counts or wait queues
	// that may be in use.
	if (unlikely(rl->rq_pool))
		return 0;
	rl->q = q;
	rl->count[BLK_RW_SYNC] = rl->count[BLK_RW_ASYNC] = 0;
	rl->starved[BLK_RW_SYNC] = rl->starved[BLK_RW_ASYNC] = 0;
	init_waitqueue_head(&rl->wait[BLK_RW_SYNC]);
	init_waitqueue_head(&rl->wait[BLK_RW_ASYNC]);
	// The mempool holds back BLKDEV_MIN_RQ requests, so I/O can go on when the slab cache has no
	// memory to give.
	rl->rq_pool = mempool_create_node(BLKDEV_MIN_RQ, alloc_request_struct, free_request_struct,
					  nullptr, gfp_mask, q->node);
	if (!rl->rq_pool)
		return -ENOMEM;
	return 0;
}

void blk_exit_rl(struct request_list *rl)
{
	if (rl->rq_pool)
		mempool_destroy(rl->rq_pool);
	// Clearing the pointer makes a repeated exit harmless and lets blk_init_rl set the list up
	// again.
	rl->rq_pool = nullptr;
}

// Wipes the whole request, including rl and cmd_flags, so callers must fill those in afterwards,
// as __get_request does.
void blk_rq_init(struct request_queue *q, struct request *rq)
{
	memset(rq, 0, sizeof(*rq));
	// A zeroed list head does not count as empty, since list_empty expects it to point to itself;
	// __blk_put_request checks queuelist that way.
	INIT_LIST_HEAD(&rq->queuelist);
	INIT_LIST_HEAD(&rq->timeout_list);
	// Zero would mean CPU 0, and likewise sector 0 and tag 0 below, so "none" is -1.
	rq->cpu = -1;
	rq->q = q;
	rq->__sector = (sector_t)-1;
	INIT_HLIST_NODE(&rq->hash);
	RB_CLEAR_NODE(&rq->rb_node);
	rq->cmd = rq->__cmd;
	rq->cmd_len = BLK_MAX_CDB;
	rq->tag = -1;
	rq->start_time = jiffies;
	rq->start_time_ns = ktime_get_ns();
	rq->part = nullptr;
}
EXPORT_SYMBOL(blk_rq_init);

// Sets the on and off marks apart so the congested state does not flip with each request. For 128
// requests, on is 128 - 16 + 1 = 113 and off is 128 - 16 - 8 - 1 = 103. Tiny queues are clamped:
// with 4, on would be 5 and becomes 4, and off is 3; with 1, both are 1.
void blk_queue_congestion_threshold(struct request_queue *q)
{
	int nr;

	nr = q->nr_requests - (q->nr_requests / 8) + 1;
	if ((unsigned long)nr > q->nr_requests)
		nr = q->nr_requests;
	q->nr_congestion_on = nr;

	nr = q->nr_requests - (q->nr_requests / 8) - (q->nr_requests / 16) - 1;
	if (nr < 1)
		nr = 1;
	q->nr_congestion_off = nr;
}

// The full mark is one bit per class in rl->flags. It is sticky: set when a class reaches
// nr_requests and cleared once a free or a new limit makes room.
static inline bool blk_rl_full(struct request_list *rl, int sync)
{
	return rl->flags & (1u << sync);
}
static inline void blk_set_rl_full(struct request_list *rl, int sync)
{
	rl->flags |= 1u << sync;
}
static inline void blk_clear_rl_full(struct request_list *rl, int sync)
{
	rl->flags &= ~(1u << sync);
}

static void __freed_request(struct request_list *rl, int sync)
{
	struct request_queue *q = rl->q;

	// Only the root list drives the congestion state of the backing device; the lists of other
	// control groups leave it alone.
	if (rl == &q->root_rl && rl->count[sync] < (int)q->nr_congestion_off)
		clear_bdi_congested(&q->backing_dev_info, sync);
	// The count is already lowered here. With a limit of 128, a count of 127 wakes a sleeper and
	// clears the full mark, while 128, possible when batchers went past the limit, does neither.
	if (rl->count[sync] + 1 <= (int)q->nr_requests) {
		if (waitqueue_active(&rl->wait[sync]))
			wake_up(&rl->wait[sync]);
		blk_clear_rl_full(rl, sync);
	}
}

// Queue lock held. flags must be those the request was charged with, because they select the class
// and whether nr_rqs_elvpriv goes down.
static void freed_request(struct request_list *rl, u64 flags)
{
	struct request_queue *q = rl->q;
	// Reads count as sync, and so do writes marked REQ_SYNC; only other writes are async.
	// __get_request and get_request use the same rule, and the three must agree or the counters
	// drift.
	int sync = (!(flags & REQ_WRITE) || (flags & REQ_SYNC)) ? BLK_RW_SYNC : BLK_RW_ASYNC;

	q->nr_rqs[sync]--;
	rl->count[sync]--;
	if (flags & REQ_ELVPRIV)
		q->nr_rqs_elvpriv--;
	__freed_request(rl, sync);
	// A starved class had no requests outstanding, so no free of its own would ever wake its
	// sleepers; the other class does it for them.
	if (unlikely(rl->starved[sync ^ 1]))
		__freed_request(rl, sync ^ 1);
}

// Lowering the limit takes no request back; lists over it are marked full and shrink as requests
// are freed. Going from 128 to 64 puts the marks at 57 and 51, so a root count of 60 becomes
// congested but not full, and a count of 54 keeps its present state.
int blk_update_nr_requests(struct request_queue *q, unsigned int nr)
{
	struct request_list *rl = &q->root_rl;

	spin_lock_irq(q->queue_lock);
	q->nr_requests = nr;
	blk_queue_congestion_threshold(q);
	for (int sync = 0; sync < 2; sync++) {
		if (rl->count[sync] >= (int)q->nr_congestion_on)
			set_bdi_congested(&q->backing_dev_info, sync);
		else if (rl->count[sync] < (int)q->nr_congestion_off)
			clear_bdi_congested(&q->backing_dev_info, sync);
	}
	for (; rl; rl = __blk_queue_next_rl(rl, q)) {
		for (int sync = 0; sync < 2; sync++) {
			if (rl->count[sync] >= (int)q->nr_requests) {
				blk_set_rl_full(rl, sync);
			} else {
				blk_clear_rl_full(rl, sync);
				wake_up(&rl->wait[sync]);
			}
		}
	}
	spin_unlock_irq(q->queue_lock);
	return 0;
}

// Queue lock held on entry; released on success, held on failure.
static struct request *__get_request(struct request_list *rl, u64 rw_flags, struct bio *bio,
				     gfp_t gfp_mask)
{
	struct request_queue *q = rl->q;
	struct request *rq;
	// Both the scheduler type and the io context can be null; the code below tests for that before
	// using them.
	struct elevator_type *et = q->elevator ? q->elevator->type : nullptr;
	struct io_context *ioc = bio && bio->bi_ioc ? bio->bi_ioc : current->io_context;
	struct io_cq *icq = nullptr;
	const int sync = (!(rw_flags & REQ_WRITE) || (rw_flags & REQ_SYNC)) ? BLK_RW_SYNC
									   : BLK_RW_ASYNC;
	int may_queue;

	if (unlikely(blk_queue_dying(q)))
		return (struct request *)ERR_PTR(-ENODEV);

	// The scheduler can refuse a request, or with ELV_MQUEUE_MUST let it through a full class,
	// though not past the hard cap below.
	may_queue = elv_may_queue(q, (int)rw_flags);
	if (may_queue == ELV_MQUEUE_NO)
		goto rq_starved;

	// With a limit of 128, a count of 112 already sets congestion (113 >= 113). At 127 the class
	// fills up: the first task to get there marks it full and becomes a batcher, and later ones
	// fail unless they are batching or the scheduler insists.
	if (rl->count[sync] + 1 >= (int)q->nr_congestion_on) {
		if ((unsigned long)(rl->count[sync] + 1) >= q->nr_requests) {
			// The task that fills the class may finish its batch; everybody else waits.
			if (!blk_rl_full(rl, sync)) {
				ioc_set_batching(q, ioc);
				blk_set_rl_full(rl, sync);
			} else if (may_queue != ELV_MQUEUE_MUST && !ioc_batching(q, ioc)) {
				return (struct request *)ERR_PTR(-ENOMEM);
			}
		}
		if (rl == &q->root_rl)
			set_bdi_congested(&q->backing_dev_info, sync);
	}

	// The hard cap even for batchers: for 128 requests, a count of 192 is refused.
	if ((unsigned long)rl->count[sync] >= 3 * q->nr_requests / 2)
		return (struct request *)ERR_PTR(-ENOMEM);

	// Charged before the lock is dropped, so that concurrent callers see the slot as taken and a
	// drain waits for this request.
	q->nr_rqs[sync]++;
	rl->count[sync]++;
	rl->starved[sync] = 0;

	// Flush and FUA bios and requests on a bypassing queue carry no scheduler data. The bypass
	// flag is tested under the same lock hold that raises nr_rqs_elvpriv, so a drain cannot miss
	// the request.
	if ((!bio || !(bio->bi_rw & (REQ_FLUSH | REQ_FUA))) && !blk_queue_bypass(q)) {
		rw_flags |= REQ_ELVPRIV;
		q->nr_rqs_elvpriv++;
		if (et && et->icq_cache && ioc)
			icq = ioc_lookup_icq(ioc, q);
	}
	if (blk_queue_io_stat(q))
		rw_flags |= REQ_IO_STAT;
	// The allocations below may sleep, depending on gfp_mask, so they run without the lock; a
	// missing icq is also created only then.
	spin_unlock_irq(q->queue_lock);

	rq = (struct request *)mempool_alloc(rl->rq_pool, gfp_mask);
	if (!rq)
		goto fail_alloc;

	blk_rq_init(q, rq);
	rq->rl = rl;
	rq->cmd_flags = rw_flags | REQ_ALLOCED;

	if (rw_flags & REQ_ELVPRIV) {
		if (et && et->icq_cache && !icq) {
			if (ioc)
				icq = ioc_create_icq(ioc, q, gfp_mask);
			if (!icq)
				goto fail_elvpriv;
		}
		rq->elv.icq = icq;
		if (unlikely(elv_set_request(q, rq, bio, gfp_mask)))
			goto fail_elvpriv;
		// This reference is held for the life of the request; __blk_put_request drops it.
		if (icq)
			get_io_context(icq->ioc);
	}
out:
	if (ioc_batching(q, ioc))
		ioc->nr_batch_requests--;
	return rq;

fail_elvpriv:
	// The request still serves, only without the scheduler's data.
	printk_ratelimited(KERN_WARNING
			   "%s: dev %s: request aux data allocation failed, iosched may be disturbed\n",
			   "__get_request", q->backing_dev_info.name);
	// Clearing the flag keeps __blk_put_request from calling elv_put_request and from lowering
	// nr_rqs_elvpriv a second time; the count is corrected just below.
	rq->cmd_flags &= ~REQ_ELVPRIV;
	rq->elv.icq = nullptr;
	spin_lock_irq(q->queue_lock);
	q->nr_rqs_elvpriv--;
	spin_unlock_irq(q->queue_lock);
	goto out;

fail_alloc:
	spin_lock_irq(q->queue_lock);
	// Undoes all the charges, including nr_rqs_elvpriv, since rw_flags holds REQ_ELVPRIV if it was
	// set, and wakes a sleeper if there is room.
	freed_request(rl, rw_flags);
rq_starved:
	// With nothing of this class outstanding, only a free in the other class can wake a caller
	// that goes to sleep; the mark tells freed_request to do so.
	if (unlikely(rl->count[sync] == 0))
		rl->starved[sync] = 1;
	return (struct request *)ERR_PTR(-ENOMEM);
}

// Called with the queue lock held. The list is chosen once, and its group reference passes to the
// request on success, to be dropped in __blk_put_request; on failure it is dropped here.
static struct request *get_request(struct request_queue *q, u64 rw_flags, struct bio *bio,
				   gfp_t gfp_mask)
{
	const int sync = (!(rw_flags & REQ_WRITE) || (rw_flags & REQ_SYNC)) ? BLK_RW_SYNC
									   : BLK_RW_ASYNC;
	DEFINE_WAIT(wait);
	struct request_list *rl = blk_get_rl(q, bio);
	struct request *rq;

	for (;;) {
		rq = __get_request(rl, rw_flags, bio, gfp_mask);
		if (!IS_ERR(rq)) {
			trace_block_getrq(q, bio, (int)(rw_flags & 1));
			return rq;
		}
		// The dying check matters after a wake-up during teardown: sleeping again could mean that
		// no free ever comes to end the wait.
		if (!(gfp_mask & __GFP_WAIT) || unlikely(blk_queue_dying(q))) {
			blk_put_rl(rl);
			return rq;
		}

		trace_block_sleeprq(q, bio, (int)(rw_flags & 1));

		// The task joins the wait queue before the lock is dropped; otherwise a request freed in
		// between would wake nobody and the sleep might not end.
		prepare_to_wait_exclusive(&rl->wait[sync], &wait, TASK_UNINTERRUPTIBLE);
		spin_unlock_irq(q->queue_lock);
		io_schedule();
		// A task that had to wait gets to finish a batch past the full mark.
		ioc_set_batching(q, current->io_context);
		spin_lock_irq(q->queue_lock);
		finish_wait(&rl->wait[sync], &wait);
	}
}

struct request *blk_get_request(struct request_queue *q, int rw, gfp_t gfp_mask)
{
	struct request *rq;

	BUG_ON(rw != READ && rw != WRITE);
	if (q->mq_ops)
		return blk_mq_alloc_request(q, rw, gfp_mask, false);
	WARN_ON_ONCE(irqs_disabled());
	// Done before taking the lock because it may allocate. It gives __get_request an io context
	// for batching and scheduler data.
	create_task_io_context(current, gfp_mask, q->node);

	spin_lock_irq(q->queue_lock);
	rq = get_request(q, (u64)rw, nullptr, gfp_mask);
	if (IS_ERR(rq))
		spin_unlock_irq(q->queue_lock);
	return rq;
}
EXPORT_SYMBOL(blk_get_request);

// Queue lock held, except that multi-queue requests go straight to blk_mq_free_request.
void __blk_put_request(struct request_queue *q, struct request *req)
{
	if (unlikely(!q))
		return;
	if (q->mq_ops) {
		blk_mq_free_request(req);
		return;
	}

	// Requests flagged REQ_PM are left out of nr_pending. When the last counted one goes, the idle
	// time before autosuspend starts from now.
	if (q->dev && !(req->cmd_flags & REQ_PM) && !--q->nr_pending)
		pm_runtime_mark_last_busy(q->dev);

	elv_completed_request(q, req);
	WARN_ON(req->bio != nullptr);

	if (req->cmd_flags & REQ_ALLOCED) {
		// Flags and list are saved because the request is gone after mempool_free, while
		// freed_request still needs them.
		u64 flags = req->cmd_flags;
		struct request_list *rl = req->rl;

		BUG_ON(!list_empty(&req->queuelist));
		BUG_ON(req->cmd_flags & REQ_HASHED);
		if (flags & REQ_ELVPRIV) {
			elv_put_request(q, req);
			if (req->elv.icq)
				put_io_context(req->elv.icq->ioc);
		}
		mempool_free(req, rl->rq_pool);
		freed_request(rl, flags);
		// Must come last: the list sits inside the control group's blkg, and this may drop the
		// reference that keeps it alive.
		blk_put_rl(rl);
	}
}
EXPORT_SYMBOL(__blk_put_request);

void blk_put_request(struct request *req)
{
	struct request_queue *q = req->q;
	unsigned long flags;

	if (q->mq_ops) {
		blk_mq_free_request(req);
		return;
	}
	// Saves the interrupt state, so it can also be called with interrupts already off.
	spin_lock_irqsave(q->queue_lock, flags);
	__blk_put_request(q, req);
	spin_unlock_irqrestore(q->queue_lock, flags);
}
EXPORT_SYMBOL(blk_put_request);

// Used by the submission path (blk-submit.cc) with the queue lock held.
struct request *blk_get_request_for_bio(struct request_queue *q, u64 rw_flags, struct bio *bio,
					 gfp_t gfp)
{
	// On success the queue lock has been released; on an error pointer it is still held, and the
	// caller must unlock it.
	return get_request(q, rw_flags, bio, gfp);
}

// ---- start-up ---------------------------------------------------------------------------------

int __init blk_dev_init(void)
{
	// WQ_MEM_RECLAIM guarantees a rescuer thread, so queue runs go ahead even when memory is short
	// and freeing it depends on block I/O.
	kblockd_workqueue = alloc_workqueue("kblockd", WQ_MEM_RECLAIM | WQ_HIGHPRI, 0);
	if (!kblockd_workqueue)
		panic("Failed to create kblockd\n");
	// SLAB_PANIC stops the boot if a cache cannot be created, so neither pointer needs a null
	// check.
	request_cachep = kmem_cache_create("blkdev_requests", sizeof(struct request), 0,
					   SLAB_PANIC, nullptr);
	blk_requestq_cachep = kmem_cache_create("blkdev_queue", sizeof(struct request_queue), 0,
						SLAB_PANIC, nullptr);
	return 0;
}
