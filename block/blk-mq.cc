// Multi-queue request queues: set-up and teardown over a driver's tag set, freezing, the request
// path from bio to the driver's queue_rq and back, requeueing, timeouts, and the remapping of
// software onto hardware contexts when CPUs come and go.
//
// Each CPU submits into its own software context; a run of a hardware context gathers the
// pending software contexts' requests and issues them. Requests and their tags are allocated
// once, with the tag set, so the I/O path never allocates request memory.
#include "blk-mq.h"
#include <norvo/genhd.h>
#include <norvo/blk-integrity.h>
#include <norvo/slab.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/cpu.h>
#include <norvo/smp.h>
#include <norvo/sched.h>
#include <norvo/jiffies.h>
#include <norvo/timer.h>
#include <norvo/delay.h>
#include <norvo/list_sort.h>
#include <norvo/crash_dump.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/bug.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/timekeeping.h>
#include <trace/events/block.h>

// Turns bios into tagged requests and brings them to the driver directly, through a software
// context's list or from a sorted plug. __blk_mq_run_hw_queue gathers the lists and calls
// queue_rq; what the driver refuses waits on hctx->dispatch or the requeue list. A request holds a
// reference on mq_usage_counter until __blk_mq_free_request, and freezing waits for those
// references. Completion and the timeout scan compete for REQ_ATOM_COMPLETE, and the winner
// handles the request. ctx->lock guards a software list, hctx->lock the dispatch list, and
// all_q_mutex the list of queues that hot-plug remaps.
static DEFINE_MUTEX(all_q_mutex);
// Queues join in blk_mq_init_allocated_queue and leave in blk_mq_free_queue.
static LIST_HEAD(all_q_list);

static void __blk_mq_run_hw_queue(struct blk_mq_hw_ctx *hctx);

// ---- pending software contexts ----------------------------------------------------------------

static bool blk_mq_hctx_has_pending(struct blk_mq_hw_ctx *hctx)
{
	for (unsigned int i = 0; i < hctx->ctx_map.size; i++)
		if (hctx->ctx_map.map[i].word)
			return true;
	return false;
}

// bits_per_word is a plain count here, 8 from blk_mq_alloc_ctxmap, and not a shift as in the tag
// bitmaps. An index_hw of 13 gives word 13 / 8 = 1 and, by CTX_TO_BIT, bit 13 & 7 = 5.
static struct blk_align_bitmap *get_bm(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx)
{
	return &hctx->ctx_map.map[ctx->index_hw / hctx->ctx_map.bits_per_word];
}

// The mask gives the remainder as long as bits_per_word is a power of two.
#define CTX_TO_BIT(hctx, ctx) ((ctx)->index_hw & ((hctx)->ctx_map.bits_per_word - 1))

// Called with ctx->lock held and after the list has changed, so a run that clears the bit and then
// takes the lock finds the request. Testing first spares a write to a shared cache line when the
// bit is already set.
static void blk_mq_hctx_mark_pending(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx)
{
	struct blk_align_bitmap *bm = get_bm(hctx, ctx);

	if (!test_bit((int)CTX_TO_BIT(hctx, ctx), &bm->word))
		set_bit((int)CTX_TO_BIT(hctx, ctx), &bm->word);
}

static void blk_mq_hctx_clear_pending(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx)
{
	struct blk_align_bitmap *bm = get_bm(hctx, ctx);

	clear_bit((int)CTX_TO_BIT(hctx, ctx), &bm->word);
}

// ---- freezing ---------------------------------------------------------------------------------

int blk_mq_queue_enter(struct request_queue *q, gfp_t gfp)
{
	for (;;) {
		int ret;

		// Fails from the moment blk_mq_freeze_queue_start kills the counter until the last
		// unfreeze revives it. A wake-up does not guarantee entry, since another freeze may have
		// begun, hence the loop.
		if (percpu_ref_tryget_live(&q->mq_usage_counter))
			return 0;
		if (!(gfp & __GFP_WAIT))
			return -EBUSY;
		// The sleep ends with the freeze, with a dying queue or with a signal; a dying queue is
		// reported as -ENODEV even if a signal came too.
		ret = wait_event_interruptible(q->mq_freeze_wq,
					       !READ_ONCE(q->mq_freeze_depth) || blk_queue_dying(q));
		if (blk_queue_dying(q))
			return -ENODEV;
		if (ret)
			return ret;
	}
}
EXPORT_SYMBOL(blk_mq_queue_enter);

void blk_mq_queue_exit(struct request_queue *q)
{
	percpu_ref_put(&q->mq_usage_counter);
}
EXPORT_SYMBOL(blk_mq_queue_exit);

// Runs when a killed counter drops to zero, which is what blk_mq_freeze_queue_wait sleeps for.
static void blk_mq_usage_counter_release(struct percpu_ref *ref)
{
	struct request_queue *q = container_of(ref, struct request_queue, mq_usage_counter);

	wake_up_all(&q->mq_freeze_wq);
}

void blk_mq_freeze_queue_start(struct request_queue *q)
{
	bool freeze;

	spin_lock_irq(q->queue_lock);
	// Freezes nest: going from 0 to 1 kills the counter, going from 1 to 2 changes nothing more,
	// and the last unfreeze revives it.
	freeze = !q->mq_freeze_depth++;
	spin_unlock_irq(q->queue_lock);
	if (freeze) {
		percpu_ref_kill(&q->mq_usage_counter);
		// Requests on software and dispatch lists hold references, so the contexts are run to let
		// the counter reach zero.
		blk_mq_run_hw_queues(q, false);
	}
}
EXPORT_SYMBOL(blk_mq_freeze_queue_start);

void blk_mq_freeze_queue_wait(struct request_queue *q)
{
	wait_event(q->mq_freeze_wq, percpu_ref_is_zero(&q->mq_usage_counter));
}
EXPORT_SYMBOL(blk_mq_freeze_queue_wait);

// On return no request holds a reference and new ones are kept out until blk_mq_unfreeze_queue. A
// caller that holds a reference itself would wait for its own.
void blk_mq_freeze_queue(struct request_queue *q)
{
	blk_mq_freeze_queue_start(q);
	blk_mq_freeze_queue_wait(q);
}
EXPORT_SYMBOL(blk_mq_freeze_queue);

void blk_mq_unfreeze_queue(struct request_queue *q)
{
	bool wake;

	spin_lock_irq(q->queue_lock);
	wake = !--q->mq_freeze_depth;
	WARN_ON_ONCE(q->mq_freeze_depth < 0);
	spin_unlock_irq(q->queue_lock);
	if (wake) {
		// The counter is live again before the wake-up, so that a sleeper retrying its tryget can
		// succeed.
		percpu_ref_reinit(&q->mq_usage_counter);
		wake_up_all(&q->mq_freeze_wq);
	}
}
EXPORT_SYMBOL(blk_mq_unfreeze_queue);

void blk_mq_wake_waiters(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;

	// blk_mq_map_swqueue sets the tags of a context without CPUs to NULL, so unmapped contexts are
	// left out.
	queue_for_each_hw_ctx (q, hctx, i)
		if (blk_mq_hw_queue_mapped(hctx))
			blk_mq_tag_wakeup_all(hctx->tags, true);
	// Sleepers in blk_mq_queue_enter see the queue dying.
	wake_up_all(&q->mq_freeze_wq);
}

bool blk_mq_can_queue(struct blk_mq_hw_ctx *hctx)
{
	return blk_mq_has_free_tags(hctx->tags);
}
EXPORT_SYMBOL(blk_mq_can_queue);

// ---- allocation -------------------------------------------------------------------------------

static void blk_mq_rq_ctx_init(struct request_queue *q, struct blk_mq_ctx *ctx, struct request *rq,
			       unsigned int rw_flags)
{
	if (blk_queue_io_stat(q))
		rw_flags |= REQ_IO_STAT;
	// Request memory is used again for one I/O after another, so what the last user left is reset
	// field by field.
	INIT_LIST_HEAD(&rq->queuelist);
	rq->q = q;
	rq->mq_ctx = ctx;
	// Added and not assigned, because __blk_mq_alloc_request may just have stored REQ_MQ_INFLIGHT
	// here.
	rq->cmd_flags |= rw_flags;
	rq->cpu = -1;
	INIT_HLIST_NODE(&rq->hash);
	RB_CLEAR_NODE(&rq->rb_node);
	rq->rq_disk = nullptr;
	rq->part = nullptr;
	rq->start_time = jiffies;
	rq->start_time_ns = ktime_get_ns();
	rq->io_start_time_ns = 0;
	rq->nr_phys_segments = 0;
	rq->nr_integrity_segments = 0;
	rq->special = nullptr;
	rq->errors = 0;
	rq->cmd = rq->__cmd;
	rq->extra_len = 0;
	rq->sense_len = 0;
	rq->resid_len = 0;
	rq->sense = nullptr;
	INIT_LIST_HEAD(&rq->timeout_list);
	rq->timeout = 0;
	rq->end_io = nullptr;
	rq->end_io_data = nullptr;
	rq->next_rq = nullptr;
	// atomic_flags stay: the timeout scan may be looking at them.
	ctx->rq_dispatched[rw_is_sync(rw_flags)]++;
}

static struct request *__blk_mq_alloc_request(struct blk_mq_alloc_data *data, int rw)
{
	struct request *rq;
	unsigned int tag;

	// May sleep and replace data->ctx and data->hctx, so the steps below read both from data.
	tag = blk_mq_get_tag(data);
	if (tag == BLK_MQ_TAG_FAIL)
		return nullptr;
	rq = data->hctx->tags->rqs[tag];
	if (blk_mq_tag_busy(data->hctx)) {
		// The flag records on the request that it was counted, so __blk_mq_free_request lowers
		// nr_active exactly when this raised it.
		rq->cmd_flags = REQ_MQ_INFLIGHT;
		atomic_inc(&data->hctx->nr_active);
	}
	rq->tag = (int)tag;
	blk_mq_rq_ctx_init(data->q, data->ctx, rq, (unsigned int)rw);
	return rq;
}

static void blk_mq_set_alloc_data(struct blk_mq_alloc_data *data, struct request_queue *q,
				  gfp_t gfp, bool reserved, struct blk_mq_ctx *ctx,
				  struct blk_mq_hw_ctx *hctx)
{
	data->q = q;
	data->gfp = gfp;
	data->reserved = reserved;
	data->ctx = ctx;
	data->hctx = hctx;
}

// Returns a request or an ERR_PTR, not NULL. The first try does not wait; if the caller may wait,
// the hardware context is run to move pending work along and the second try may sleep. On success
// the request keeps the queue reference, on failure it is dropped here.
struct request *blk_mq_alloc_request(struct request_queue *q, int rw, gfp_t gfp, bool reserved)
{
	struct blk_mq_ctx *ctx;
	struct blk_mq_hw_ctx *hctx;
	struct request *rq;
	struct blk_mq_alloc_data alloc_data;
	int ret;

	ret = blk_mq_queue_enter(q, gfp);
	if (ret)
		return (struct request *)ERR_PTR(ret);

	ctx = blk_mq_get_ctx(q);
	hctx = q->mq_ops->map_queue(q, (int)ctx->cpu);
	blk_mq_set_alloc_data(&alloc_data, q, gfp & ~__GFP_WAIT, reserved, ctx, hctx);
	rq = __blk_mq_alloc_request(&alloc_data, rw);
	if (!rq && (gfp & __GFP_WAIT)) {
		__blk_mq_run_hw_queue(hctx);
		blk_mq_put_ctx(ctx);

		ctx = blk_mq_get_ctx(q);
		hctx = q->mq_ops->map_queue(q, (int)ctx->cpu);
		blk_mq_set_alloc_data(&alloc_data, q, gfp, reserved, ctx, hctx);
		rq = __blk_mq_alloc_request(&alloc_data, rw);
		// The second try may have slept and changed software contexts, and the put below must
		// match the one held now.
		ctx = alloc_data.ctx;
	}
	blk_mq_put_ctx(ctx);
	if (!rq) {
		blk_mq_queue_exit(q);
		return (struct request *)ERR_PTR(-EWOULDBLOCK);
	}
	return rq;
}
EXPORT_SYMBOL(blk_mq_alloc_request);

// The order matters. The tag is read and the request reset before blk_mq_put_tag, because from
// then on another CPU may own the request; the queue reference goes last, because dropping it may
// let a freeze finish.
static void __blk_mq_free_request(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx,
				  struct request *rq)
{
	const unsigned int tag = (unsigned int)rq->tag;
	struct request_queue *q = rq->q;

	if (rq->cmd_flags & REQ_MQ_INFLIGHT)
		atomic_dec(&hctx->nr_active);
	rq->cmd_flags = 0;
	clear_bit(REQ_ATOM_STARTED, &rq->atomic_flags);
	blk_mq_put_tag(hctx, tag, &ctx->last_tag);
	blk_mq_queue_exit(q);
}

void blk_mq_free_hctx_request(struct blk_mq_hw_ctx *hctx, struct request *rq)
{
	struct blk_mq_ctx *ctx = rq->mq_ctx;

	// Counted before the free, which wipes the flags that rq_is_sync reads.
	ctx->rq_completed[rq_is_sync(rq)]++;
	__blk_mq_free_request(hctx, ctx, rq);
}
EXPORT_SYMBOL(blk_mq_free_hctx_request);

void blk_mq_free_request(struct request *rq)
{
	struct request_queue *q = rq->q;

	blk_mq_free_hctx_request(q->mq_ops->map_queue(q, (int)rq->mq_ctx->cpu), rq);
}
EXPORT_SYMBOL(blk_mq_free_request);

// ---- completion -------------------------------------------------------------------------------

void __blk_mq_end_request(struct request *rq, int error)
{
	blk_account_io_done(rq);
	// With an end_io callback the request is left to that callback and not freed here. Otherwise
	// the paired bidi request goes first, while rq->next_rq can still be read.
	if (rq->end_io) {
		rq->end_io(rq, error);
	} else {
		if (unlikely(blk_bidi_rq(rq)))
			blk_mq_free_request(rq->next_rq);
		blk_mq_free_request(rq);
	}
}
EXPORT_SYMBOL(__blk_mq_end_request);

void blk_mq_end_request(struct request *rq, int error)
{
	// blk_update_request returns true while bytes remain. It is given the full byte count, so a
	// remainder means the accounting is broken.
	if (blk_update_request(rq, error, blk_rq_bytes(rq)))
		BUG();
	__blk_mq_end_request(rq, error);
}
EXPORT_SYMBOL(blk_mq_end_request);

static void __blk_mq_complete_request_remote(void *data)
{
	struct request *rq = (struct request *)data;

	rq->q->softirq_done_fn(rq);
}

// Completion runs right here if QF_SAME_COMP is off, if this is the submitting CPU, if that CPU is
// offline, or if the two share a cache and QF_SAME_FORCE is off. Otherwise the submitting CPU is
// interrupted to run it.
static void blk_mq_ipi_complete_request(struct request *rq)
{
	struct blk_mq_ctx *ctx = rq->mq_ctx;
	bool shared = false;
	int cpu;

	if (!blk_queue_flag(rq->q, QF_SAME_COMP)) {
		rq->q->softirq_done_fn(rq);
		return;
	}
	// get_cpu stops the task from moving while the CPU number is compared and used.
	cpu = get_cpu();
	if (!blk_queue_flag(rq->q, QF_SAME_FORCE))
		shared = cpus_share_cache(cpu, (int)ctx->cpu);
	if (cpu != (int)ctx->cpu && !shared && cpu_online((int)ctx->cpu)) {
		// The call data sits inside the request, so nothing is allocated here; the request has to
		// stay until the remote function has run.
		rq->csd.func = __blk_mq_complete_request_remote;
		rq->csd.info = rq;
		rq->csd.flags = 0;
		smp_call_function_single_async((int)ctx->cpu, &rq->csd);
	} else {
		rq->q->softirq_done_fn(rq);
	}
	put_cpu();
}

// Both callers here have already taken REQ_ATOM_COMPLETE. Without a softirq_done_fn the request
// ends at once with rq->errors.
void __blk_mq_complete_request(struct request *rq)
{
	struct request_queue *q = rq->q;

	if (!q->softirq_done_fn)
		blk_mq_end_request(rq, rq->errors);
	else
		blk_mq_ipi_complete_request(rq);
}

void blk_mq_complete_request(struct request *rq)
{
	// A second completion, or one racing the timeout scan, finds the bit taken.
	if (!blk_rq_atom_complete_test_and_set(rq))
		__blk_mq_complete_request(rq);
}
EXPORT_SYMBOL(blk_mq_complete_request);

int blk_mq_request_started(struct request *rq)
{
	return test_bit(REQ_ATOM_STARTED, &rq->atomic_flags);
}
EXPORT_SYMBOL_GPL(blk_mq_request_started);

void blk_mq_start_request(struct request *rq)
{
	struct request_queue *q = rq->q;

	trace_block_rq_issue(q, rq);
	rq->resid_len = blk_rq_bytes(rq);
	if (unlikely(blk_bidi_rq(rq)))
		rq->next_rq->resid_len = blk_rq_bytes(rq->next_rq);
	blk_add_timer(rq);
	// The timeout scan must see the deadline before it sees the request started.
	smp_mb__before_atomic();
	set_bit(REQ_ATOM_STARTED, &rq->atomic_flags);
	// A timeout that raced an earlier requeue may have left this bit set; blk_mq_complete_request
	// would then ignore the real completion.
	if (test_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags))
		clear_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags);
	// One more segment for the drain buffer. __blk_mq_requeue_request takes it off again, so
	// repeated starts do not add up.
	if (q->dma_drain_size && blk_rq_bytes(rq))
		rq->nr_phys_segments++;
}
EXPORT_SYMBOL(blk_mq_start_request);

static void __blk_mq_requeue_request(struct request *rq)
{
	struct request_queue *q = rq->q;

	trace_block_rq_requeue(q, rq);
	// The started bit tells whether the drain segment was added, and clearing it in the same step
	// keeps the segment from being taken off twice.
	if (test_and_clear_bit(REQ_ATOM_STARTED, &rq->atomic_flags)) {
		if (q->dma_drain_size && blk_rq_bytes(rq))
			rq->nr_phys_segments--;
	}
}

// The request must be off other lists. Nothing is scheduled here: it waits until
// blk_mq_kick_requeue_list or another run of the requeue work.
void blk_mq_requeue_request(struct request *rq)
{
	__blk_mq_requeue_request(rq);
	BUG_ON(!list_empty(&rq->queuelist));
	blk_mq_add_to_requeue_list(rq, true);
}
EXPORT_SYMBOL(blk_mq_requeue_request);

static void __blk_mq_insert_request(struct blk_mq_hw_ctx *hctx, struct request *rq, bool at_head);

static void blk_mq_requeue_work(struct work_struct *work)
{
	struct request_queue *q = container_of(work, struct request_queue, requeue_work);
	LIST_HEAD(rq_list);
	struct request *rq, *next;
	unsigned long flags;

	// The list is taken over whole, so the inserts below do not hold requeue_lock while they take
	// software context locks.
	spin_lock_irqsave(&q->requeue_lock, flags);
	list_splice_init(&q->requeue_list, &rq_list);
	spin_unlock_irqrestore(&q->requeue_lock, flags);

	// Marked requests go to the head in a first pass, the rest to the tail in a second. Requeueing
	// A and then B at the head gives the list B, A; inserting B and then A at the head restores A,
	// B within one software context.
	list_for_each_entry_safe (rq, next, &rq_list, queuelist) {
		if (!(rq->cmd_flags & REQ_SOFTBARRIER))
			continue;
		// Cleared so that a later requeue of the same request passes the BUG_ON in
		// blk_mq_add_to_requeue_list.
		rq->cmd_flags &= ~REQ_SOFTBARRIER;
		list_del_init(&rq->queuelist);
		blk_mq_insert_request(rq, true, false, false);
	}
	while (!list_empty(&rq_list)) {
		rq = list_entry(rq_list.next, struct request, queuelist);
		list_del_init(&rq->queuelist);
		// Neither pass runs a context per request; the start at the end serves them together.
		blk_mq_insert_request(rq, false, false, false);
	}
	// Also restarts a context a driver stopped when it answered busy.
	blk_mq_start_hw_queues(q);
}

void blk_mq_add_to_requeue_list(struct request *rq, bool at_head)
{
	struct request_queue *q = rq->q;
	unsigned long flags;

	BUG_ON(rq->cmd_flags & REQ_SOFTBARRIER);
	spin_lock_irqsave(&q->requeue_lock, flags);
	if (at_head) {
		rq->cmd_flags |= REQ_SOFTBARRIER;
		list_add(&rq->queuelist, &q->requeue_list);
	} else {
		list_add_tail(&rq->queuelist, &q->requeue_list);
	}
	spin_unlock_irqrestore(&q->requeue_lock, flags);
}
EXPORT_SYMBOL(blk_mq_add_to_requeue_list);

// Waits for requeue work that is already running. Requests still on the requeue list stay there.
void blk_mq_cancel_requeue_work(struct request_queue *q)
{
	cancel_work_sync(&q->requeue_work);
}
EXPORT_SYMBOL_GPL(blk_mq_cancel_requeue_work);

void blk_mq_kick_requeue_list(struct request_queue *q)
{
	kblockd_schedule_work(&q->requeue_work);
}
EXPORT_SYMBOL(blk_mq_kick_requeue_list);

void blk_mq_abort_requeue_list(struct request_queue *q)
{
	unsigned long flags;
	LIST_HEAD(rq_list);

	spin_lock_irqsave(&q->requeue_lock, flags);
	list_splice_init(&q->requeue_list, &rq_list);
	spin_unlock_irqrestore(&q->requeue_lock, flags);

	// The requests are ended outside requeue_lock, so the lock is not held across completion
	// callbacks.
	while (!list_empty(&rq_list)) {
		struct request *rq = list_first_entry(&rq_list, struct request, queuelist);

		list_del_init(&rq->queuelist);
		rq->errors = -EIO;
		blk_mq_end_request(rq, rq->errors);
	}
}
EXPORT_SYMBOL(blk_mq_abort_requeue_list);

static inline bool is_flush_request(struct request *rq, struct blk_flush_queue *fq,
				    unsigned int tag)
{
	return (rq->cmd_flags & REQ_FLUSH_SEQ) && fq->flush_rq->tag == (int)tag;
}

// The slot's own request is the answer except while a flush runs under its tag; then the driver
// holds the context's flush_rq. An empty slot gives NULL.
struct request *blk_mq_tag_to_rq(struct blk_mq_tags *tags, unsigned int tag)
{
	struct request *rq = tags->rqs[tag];
	struct blk_mq_hw_ctx *hctx;

	// A tag just taken may not have its queue and context yet.
	if (!rq || !rq->q || !rq->mq_ctx || !rq->q->mq_ops)
		return rq;
	// The flush request shares its software context with the request whose tag it borrows.
	hctx = rq->q->mq_ops->map_queue(rq->q, (int)rq->mq_ctx->cpu);
	if (!hctx->fq || !is_flush_request(rq, hctx->fq, tag))
		return rq;
	return hctx->fq->flush_rq;
}
EXPORT_SYMBOL(blk_mq_tag_to_rq);

// ---- timeouts ---------------------------------------------------------------------------------

struct blk_mq_timeout_data {
	// The earliest deadline found so far, in jiffies. It means nothing while next_set is 0, so 0
	// itself remains a valid deadline.
	unsigned long next;
	unsigned int next_set;
};

void blk_mq_rq_timed_out(struct request *req, bool reserved)
{
	struct blk_mq_ops *ops = req->q->mq_ops;
	// A driver without a timeout callback gets the timer started anew.
	enum blk_eh_timer_return ret = BLK_EH_RESET_TIMER;

	// A completion that raced the scan cleared the started bit first.
	if (!test_bit(REQ_ATOM_STARTED, &req->atomic_flags))
		return;
	if (ops->timeout)
		ret = ops->timeout(req, reserved);
	switch (ret) {
	case BLK_EH_HANDLED:
		// The scan has already taken REQ_ATOM_COMPLETE, so blk_mq_complete_request would do
		// nothing; the inner function is called instead.
		__blk_mq_complete_request(req);
		break;
	case BLK_EH_RESET_TIMER:
		// The new deadline is set before the complete bit is given back, because from then on a
		// completion or the next scan may take the request.
		blk_add_timer(req);
		blk_clear_rq_complete(req);
		break;
	// The complete bit stays taken, so blk_mq_complete_request ignores the request until it is
	// started again.
	case BLK_EH_NOT_HANDLED:
		break;
	default:
		printk(KERN_ERR "block: bad eh return: %d\n", ret);
		break;
	}
}

// Either handles an expired request or folds its deadline into data: pending deadlines of 500, 300
// and 400 leave next at 300.
static void blk_mq_check_expired(struct blk_mq_hw_ctx *hctx, struct request *rq, void *priv,
				 bool reserved)
{
	struct blk_mq_timeout_data *data = (struct blk_mq_timeout_data *)priv;

	(void)hctx;
	if (!test_bit(REQ_ATOM_STARTED, &rq->atomic_flags)) {
		// Never reaching the driver of a dead queue: fail it.
		if (unlikely(blk_queue_dying(rq->q))) {
			rq->errors = -EIO;
			blk_mq_complete_request(rq);
		}
		return;
	}
	if (rq->cmd_flags & REQ_NO_TIMEOUT)
		return;
	// time_after_eq gives the right answer across a wrap of jiffies, which a plain comparison
	// would not.
	if (time_after_eq(jiffies, rq->deadline)) {
		// Taking the bit settles the race with a normal completion; whoever comes second leaves
		// the request alone.
		if (!blk_rq_atom_complete_test_and_set(rq))
			blk_mq_rq_timed_out(rq, reserved);
	} else if (!data->next_set || time_after(data->next, rq->deadline)) {
		data->next = rq->deadline;
		data->next_set = 1;
	}
}

static void blk_mq_rq_timer(unsigned long priv)
{
	struct request_queue *q = (struct request_queue *)priv;
	struct blk_mq_timeout_data data = { 0, 0 };
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;

	queue_for_each_hw_ctx (q, hctx, i) {
		// An unmapped context has no tags, and no requests to time out.
		if (!blk_mq_hw_queue_mapped(hctx))
			continue;
		blk_mq_tag_busy_iter(hctx, blk_mq_check_expired, &data);
	}
	// One timer serves the whole queue and is set for the earliest deadline left. Rounding up can
	// make the scan a little late and lets timers expire together.
	if (data.next_set) {
		data.next = blk_rq_timeout(round_jiffies_up(data.next));
		mod_timer(&q->timeout, data.next);
	} else {
		// Nothing in flight: an idle queue stops claiming its share of shared tags.
		queue_for_each_hw_ctx (q, hctx, i) {
			if (blk_mq_hw_queue_mapped(hctx))
				blk_mq_tag_idle(hctx);
		}
	}
}

// ---- running hardware contexts ----------------------------------------------------------------

static bool blk_mq_attempt_merge(struct request_queue *q, struct blk_mq_ctx *ctx, struct bio *bio)
{
	struct request *rq;
	// At most eight requests are looked at, newest first, because a sequential bio tends to
	// continue a recent one. The caller holds ctx->lock, which keeps the list still.
	int checked = 8;

	list_for_each_entry_reverse (rq, &ctx->rq_list, queuelist) {
		int el_ret;

		if (!checked--)
			break;
		if (!blk_rq_merge_ok(rq, bio))
			continue;
		el_ret = blk_try_merge(rq, bio);
		if (el_ret == ELEVATOR_BACK_MERGE) {
			if (bio_attempt_back_merge(q, rq, bio)) {
				ctx->rq_merged++;
				return true;
			}
			// A request that matches by position but refuses the bio ends the search; the bio then
			// gets a request of its own.
			break;
		} else if (el_ret == ELEVATOR_FRONT_MERGE) {
			if (bio_attempt_front_merge(q, rq, bio)) {
				ctx->rq_merged++;
				return true;
			}
			break;
		}
	}
	return false;
}

// Moves the requests of every pending software context to list.
static void flush_busy_ctxs(struct blk_mq_hw_ctx *hctx, struct list_head *list)
{
	for (unsigned int i = 0; i < hctx->ctx_map.size; i++) {
		struct blk_align_bitmap *bm = &hctx->ctx_map.map[i];
		unsigned int off = i * hctx->ctx_map.bits_per_word;

		if (!bm->word)
			continue;
		for (unsigned int bit = 0; bit < bm->depth; bit++) {
			struct blk_mq_ctx *ctx;

			// The bit is cleared before the lock is taken. A request added in between sets it
			// again, at the cost of one empty look later; clearing after the unlock could wipe the
			// mark of a request just added.
			if (!test_and_clear_bit((int)bit, &bm->word))
				continue;
			// Bit 5 of word 1 stands for ctxs[13], the inverse of get_bm and CTX_TO_BIT.
			ctx = hctx->ctxs[bit + off];
			spin_lock(&ctx->lock);
			list_splice_tail_init(&ctx->rq_list, list);
			spin_unlock(&ctx->lock);
		}
	}
}

// Index 0 counts runs that issued nothing. Beyond it the ranges double: 1 goes to index 1, 2 and 3
// to index 2, 4 to 7 to index 3.
static unsigned int queued_to_index(unsigned int queued)
{
	if (!queued)
		return 0;
	return min((unsigned int)BLK_MQ_MAX_DISPATCH_ORDER - 1, (unsigned int)ilog2(queued) + 1);
}

// Has to run on a CPU of the context, which the warning checks; blk_mq_run_hw_queue sees to that.
// The requests are moved to a local list first, so neither ctx->lock nor hctx->lock is held while
// the driver is called.
static void __blk_mq_run_hw_queue(struct blk_mq_hw_ctx *hctx)
{
	struct request_queue *q = hctx->queue;
	struct request *rq;
	LIST_HEAD(rq_list);
	LIST_HEAD(driver_list);
	struct list_head *dptr;
	unsigned int queued;
	int cpu = raw_smp_processor_id();

	WARN_ON(!cpumask_test_cpu(cpu, hctx->cpumask));
	if (unlikely(test_bit(BLK_MQ_S_STOPPED, &hctx->state)))
		return;
	hctx->run++;

	flush_busy_ctxs(hctx, &rq_list);
	// A look without the lock spares it when dispatch is empty, and the test is repeated under it.
	// Requests refused earlier are spliced in front of the new ones.
	if (!list_empty_careful(&hctx->dispatch)) {
		spin_lock(&hctx->lock);
		if (!list_empty(&hctx->dispatch))
			list_splice_init(&hctx->dispatch, &rq_list);
		spin_unlock(&hctx->lock);
	}

	dptr = nullptr;
	queued = 0;
	while (!list_empty(&rq_list)) {
		struct blk_mq_queue_data bd;
		int ret;

		rq = list_first_entry(&rq_list, struct request, queuelist);
		list_del_init(&rq->queuelist);
		bd.rq = rq;
		bd.list = dptr;
		// Tells the driver that nothing follows in this run, so that it can notify the device once
		// for several requests.
		bd.last = list_empty(&rq_list);

		ret = q->mq_ops->queue_rq(hctx, &bd);
		switch (ret) {
		case BLK_MQ_RQ_QUEUE_OK:
			queued++;
			break;
		case BLK_MQ_RQ_QUEUE_BUSY:
			// Back to the front, so the order is kept for the next run. __blk_mq_requeue_request
			// undoes blk_mq_start_request in case the driver had got that far.
			list_add(&rq->queuelist, &rq_list);
			__blk_mq_requeue_request(rq);
			break;
		default:
			printk(KERN_ERR "blk-mq: bad return on queue: %d\n", ret);
			[[fallthrough]];
		case BLK_MQ_RQ_QUEUE_ERROR:
			rq->errors = -EIO;
			blk_mq_end_request(rq, rq->errors);
			// After a failure with two or more to go, the driver gets a list to defer to.
			if (!dptr && rq_list.next != rq_list.prev)
				dptr = &driver_list;
			break;
		}
		if (ret == BLK_MQ_RQ_QUEUE_BUSY)
			break;
	}

	if (!queued)
		hctx->dispatched[0]++;
	else if (queued < (1 << (BLK_MQ_MAX_DISPATCH_ORDER - 1)))
		hctx->dispatched[queued_to_index(queued)]++;

	// What the driver refused goes first next time, ahead of anything queued meanwhile.
	if (!list_empty(&rq_list)) {
		spin_lock(&hctx->lock);
		list_splice(&rq_list, &hctx->dispatch);
		spin_unlock(&hctx->lock);
		// A driver that stopped the context may have restarted it before these requests reached
		// dispatch, and that restart would have missed them. If the context is still stopped, this
		// call returns without effect.
		blk_mq_run_hw_queue(hctx, true);
	}
}

// The CPU a context's work runs on: its CPUs in turn, BLK_MQ_CPU_WORK_BATCH runs each.
static int blk_mq_hctx_next_cpu(struct blk_mq_hw_ctx *hctx)
{
	// With a single hardware queue the work is tied to no CPU; blk_mq_run_work_fn moves it if it
	// lands outside the mask.
	if (hctx->queue->nr_hw_queues == 1)
		return WORK_CPU_UNBOUND;
	if (--hctx->next_cpu_batch <= 0) {
		int next_cpu = (int)cpumask_next(hctx->next_cpu, hctx->cpumask);

		// With CPUs 2 and 3 in the mask, the search after 3 finds none and the turn goes back to
		// 2.
		if (next_cpu >= nr_cpu_ids)
			next_cpu = (int)cpumask_first(hctx->cpumask);
		hctx->next_cpu = next_cpu;
		hctx->next_cpu_batch = BLK_MQ_CPU_WORK_BATCH;
	}
	return hctx->next_cpu;
}

// Runs the context on the spot when async is false and this CPU belongs to it, otherwise through
// kblockd. For a stopped or unmapped context nothing is remembered: its requests stay on their
// lists and need a later run.
void blk_mq_run_hw_queue(struct blk_mq_hw_ctx *hctx, bool async)
{
	if (unlikely(test_bit(BLK_MQ_S_STOPPED, &hctx->state) || !blk_mq_hw_queue_mapped(hctx)))
		return;
	if (!async) {
		// Preemption stays off from the mask test to the end of the run, so the task cannot leave
		// the CPU that was tested.
		int cpu = get_cpu();

		if (cpumask_test_cpu(cpu, hctx->cpumask)) {
			__blk_mq_run_hw_queue(hctx);
			put_cpu();
			return;
		}
		put_cpu();
	}
	kblockd_schedule_delayed_work_on(blk_mq_hctx_next_cpu(hctx), &hctx->run_work, 0);
}
EXPORT_SYMBOL(blk_mq_run_hw_queue);

void blk_mq_run_hw_queues(struct request_queue *q, bool async)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;

	queue_for_each_hw_ctx (q, hctx, i) {
		if ((!blk_mq_hctx_has_pending(hctx) && list_empty_careful(&hctx->dispatch)) ||
		    test_bit(BLK_MQ_S_STOPPED, &hctx->state))
			continue;
		blk_mq_run_hw_queue(hctx, async);
	}
}
EXPORT_SYMBOL(blk_mq_run_hw_queues);

// The cancels do not wait for work that is already running, so queue_rq may still be executing
// when this returns.
void blk_mq_stop_hw_queue(struct blk_mq_hw_ctx *hctx)
{
	cancel_delayed_work(&hctx->run_work);
	cancel_delayed_work(&hctx->delay_work);
	set_bit(BLK_MQ_S_STOPPED, &hctx->state);
}
EXPORT_SYMBOL(blk_mq_stop_hw_queue);

void blk_mq_stop_hw_queues(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;

	queue_for_each_hw_ctx (q, hctx, i)
		blk_mq_stop_hw_queue(hctx);
}
EXPORT_SYMBOL(blk_mq_stop_hw_queues);

void blk_mq_start_hw_queue(struct blk_mq_hw_ctx *hctx)
{
	// The bit goes first, since the run would otherwise return at once.
	clear_bit(BLK_MQ_S_STOPPED, &hctx->state);
	blk_mq_run_hw_queue(hctx, false);
}
EXPORT_SYMBOL(blk_mq_start_hw_queue);

void blk_mq_start_hw_queues(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;

	queue_for_each_hw_ctx (q, hctx, i)
		blk_mq_start_hw_queue(hctx);
}
EXPORT_SYMBOL(blk_mq_start_hw_queues);

// Contexts that are not stopped are left alone here, while blk_mq_start_hw_queues runs those too.
void blk_mq_start_stopped_hw_queues(struct request_queue *q, bool async)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;

	queue_for_each_hw_ctx (q, hctx, i) {
		if (!test_bit(BLK_MQ_S_STOPPED, &hctx->state))
			continue;
		clear_bit(BLK_MQ_S_STOPPED, &hctx->state);
		blk_mq_run_hw_queue(hctx, async);
	}
}
EXPORT_SYMBOL(blk_mq_start_stopped_hw_queues);

static void blk_mq_run_work_fn(struct work_struct *work)
{
	struct blk_mq_hw_ctx *hctx = container_of(work, struct blk_mq_hw_ctx, run_work.work);

	// Work queued for no particular CPU (one hardware queue) may land outside the mask.
	if (!cpumask_test_cpu(raw_smp_processor_id(), hctx->cpumask) &&
	    hctx->queue->nr_hw_queues == 1) {
		unsigned int cpu = cpumask_first(hctx->cpumask);

		// An empty mask yields a number of nr_cpu_ids or more; no CPU can then run the context and
		// the work is dropped.
		if (cpu < (unsigned int)nr_cpu_ids)
			kblockd_schedule_delayed_work_on((int)cpu, &hctx->run_work, 0);
		return;
	}
	__blk_mq_run_hw_queue(hctx);
}

static void blk_mq_delay_work_fn(struct work_struct *work)
{
	struct blk_mq_hw_ctx *hctx = container_of(work, struct blk_mq_hw_ctx, delay_work.work);

	// Acts only on a context that is still stopped. If something else restarted it during the
	// delay, the bit is clear and no second run is made.
	if (test_and_clear_bit(BLK_MQ_S_STOPPED, &hctx->state))
		__blk_mq_run_hw_queue(hctx);
}

// Meant for a context that has been stopped. The stop has to come before this call, because
// blk_mq_stop_hw_queue cancels delay_work.
void blk_mq_delay_queue(struct blk_mq_hw_ctx *hctx, unsigned long msecs)
{
	if (unlikely(!blk_mq_hw_queue_mapped(hctx)))
		return;
	kblockd_schedule_delayed_work_on(blk_mq_hctx_next_cpu(hctx), &hctx->delay_work,
					 msecs_to_jiffies((unsigned int)msecs));
}
EXPORT_SYMBOL(blk_mq_delay_queue);

// ---- insertion --------------------------------------------------------------------------------

static void __blk_mq_insert_request(struct blk_mq_hw_ctx *hctx, struct request *rq, bool at_head)
{
	// The caller holds ctx->lock, and hctx must be the context that ctx maps to, since the pending
	// bit is set in its map.
	struct blk_mq_ctx *ctx = rq->mq_ctx;

	trace_block_rq_insert(hctx->queue, rq);
	if (at_head)
		list_add(&rq->queuelist, &ctx->rq_list);
	else
		list_add_tail(&rq->queuelist, &ctx->rq_list);
	blk_mq_hctx_mark_pending(hctx, ctx);
}

void blk_mq_insert_request(struct request *rq, bool at_head, bool run_queue, bool async)
{
	struct request_queue *q = rq->q;
	struct blk_mq_hw_ctx *hctx;
	struct blk_mq_ctx *ctx = rq->mq_ctx, *current_ctx;

	current_ctx = blk_mq_get_ctx(q);
	// A context of an offline CPU is never run.
	if (!cpu_online((int)ctx->cpu))
		rq->mq_ctx = ctx = current_ctx;
	hctx = q->mq_ops->map_queue(q, (int)ctx->cpu);

	spin_lock(&ctx->lock);
	__blk_mq_insert_request(hctx, rq, at_head);
	spin_unlock(&ctx->lock);

	if (run_queue)
		blk_mq_run_hw_queue(hctx, async);
	// Puts the context that was obtained above, which need not be the one the request went to.
	blk_mq_put_ctx(current_ctx);
}
EXPORT_SYMBOL(blk_mq_insert_request);

// Empties list into one software context under a single hold of its lock and then runs the
// hardware context once, through kblockd when the caller is about to sleep.
static void blk_mq_insert_requests(struct request_queue *q, struct blk_mq_ctx *ctx,
				   struct list_head *list, int depth, bool from_schedule)
{
	struct blk_mq_hw_ctx *hctx;
	struct blk_mq_ctx *current_ctx;

	trace_block_unplug(q, (unsigned int)depth, !from_schedule);
	current_ctx = blk_mq_get_ctx(q);
	if (!cpu_online((int)ctx->cpu))
		ctx = current_ctx;
	hctx = q->mq_ops->map_queue(q, (int)ctx->cpu);

	spin_lock(&ctx->lock);
	while (!list_empty(list)) {
		struct request *rq = list_first_entry(list, struct request, queuelist);

		list_del_init(&rq->queuelist);
		// Matters when ctx was swapped for an offline CPU; in other cases it stores the value
		// already there.
		rq->mq_ctx = ctx;
		__blk_mq_insert_request(hctx, rq, false);
	}
	spin_unlock(&ctx->lock);

	blk_mq_run_hw_queue(hctx, from_schedule);
	blk_mq_put_ctx(current_ctx);
}

static int plug_ctx_cmp(void *priv, struct list_head *a, struct list_head *b)
{
	struct request *rqa = container_of(a, struct request, queuelist);
	struct request *rqb = container_of(b, struct request, queuelist);

	(void)priv;
	// Comparing addresses gives an arbitrary but consistent order, which is enough to bring the
	// requests of one software context together. Within it they are sorted by position on the
	// disk.
	if (rqa->mq_ctx != rqb->mq_ctx)
		return rqa->mq_ctx > rqb->mq_ctx ? 1 : -1;
	return blk_rq_pos(rqa) > blk_rq_pos(rqb) ? 1 : (blk_rq_pos(rqa) < blk_rq_pos(rqb) ? -1 : 0);
}

void blk_mq_flush_plug_list(struct blk_plug *plug, bool from_schedule)
{
	struct blk_mq_ctx *this_ctx;
	struct request_queue *this_q;
	struct request *rq;
	LIST_HEAD(list);
	LIST_HEAD(ctx_list);
	unsigned int depth;

	list_splice_init(&plug->mq_list, &list);
	list_sort(nullptr, &list, plug_ctx_cmp);

	this_q = nullptr;
	this_ctx = nullptr;
	depth = 0;
	while (!list_empty(&list)) {
		rq = list_entry_rq(list.next);
		list_del_init(&rq->queuelist);
		BUG_ON(!rq->q);
		// A change of context closes a group: contexts A, A, B give one insert of depth 2 and one
		// of depth 1. A software context belongs to one queue, so this_q changes with it, and the
		// insert leaves ctx_list empty for the next group.
		if (rq->mq_ctx != this_ctx) {
			if (this_ctx)
				blk_mq_insert_requests(this_q, this_ctx, &ctx_list, (int)depth,
						       from_schedule);
			this_ctx = rq->mq_ctx;
			this_q = rq->q;
			depth = 0;
		}
		depth++;
		list_add_tail(&rq->queuelist, &ctx_list);
	}
	// The last group has no successor to close it; with an empty plug there is none.
	if (this_ctx)
		blk_mq_insert_requests(this_q, this_ctx, &ctx_list, (int)depth, from_schedule);
}

// ---- submission -------------------------------------------------------------------------------

static void blk_mq_bio_to_request(struct request *rq, struct bio *bio)
{
	init_request_from_bio(rq, bio);
	if (blk_do_io_stat(rq))
		blk_account_io_start(rq, true);
}

static inline bool hctx_allow_merges(struct blk_mq_hw_ctx *hctx)
{
	return (hctx->flags & BLK_MQ_F_SHOULD_MERGE) && !blk_queue_nomerges(hctx->queue);
}

// Merges into, or queues on, the software context; true when merged (the request given back).
static inline bool blk_mq_merge_queue_io(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx,
					 struct request *rq, struct bio *bio)
{
	// When no merge will be tried, the request is filled before the lock is taken. Otherwise that
	// waits until the merge has failed, since a merged bio needs no request of its own.
	if (!hctx_allow_merges(hctx)) {
		blk_mq_bio_to_request(rq, bio);
		spin_lock(&ctx->lock);
insert_rq:
		__blk_mq_insert_request(hctx, rq, false);
		spin_unlock(&ctx->lock);
		return false;
	}
	struct request_queue *q = hctx->queue;

	spin_lock(&ctx->lock);
	if (!blk_mq_attempt_merge(q, ctx, bio)) {
		blk_mq_bio_to_request(rq, bio);
		goto insert_rq;
	}
	spin_unlock(&ctx->lock);
	// The bio now travels in another request, so the one allocated for it goes back with its tag
	// and its queue reference.
	__blk_mq_free_request(hctx, ctx, rq);
	return true;
}

// Brings back from blk_mq_map_request the contexts the request was really allocated for, which can
// differ from the first choice after a sleep.
struct blk_map_ctx {
	struct blk_mq_hw_ctx *hctx;
	struct blk_mq_ctx *ctx;
};

// On success the software context in data is held, and the caller releases it with blk_mq_put_ctx.
// On NULL the bio has already been ended with -EIO, so the caller just returns.
static struct request *blk_mq_map_request(struct request_queue *q, struct bio *bio,
					  struct blk_map_ctx *data)
{
	struct blk_mq_hw_ctx *hctx;
	struct blk_mq_ctx *ctx;
	struct request *rq;
	int rw = bio_data_dir(bio);
	struct blk_mq_alloc_data alloc_data;

	if (unlikely(blk_mq_queue_enter(q, GFP_KERNEL))) {
		bio_endio(bio, -EIO);
		return nullptr;
	}
	ctx = blk_mq_get_ctx(q);
	hctx = q->mq_ops->map_queue(q, (int)ctx->cpu);
	if (rw_is_sync((unsigned int)bio->bi_rw))
		rw |= REQ_SYNC;

	trace_block_getrq(q, bio, rw);
	// The first try does not sleep, so that pending work can be run before waiting for a tag.
	blk_mq_set_alloc_data(&alloc_data, q, GFP_ATOMIC, false, ctx, hctx);
	rq = __blk_mq_alloc_request(&alloc_data, rw);
	if (unlikely(!rq)) {
		__blk_mq_run_hw_queue(hctx);
		blk_mq_put_ctx(ctx);
		trace_block_sleeprq(q, bio, rw);

		ctx = blk_mq_get_ctx(q);
		hctx = q->mq_ops->map_queue(q, (int)ctx->cpu);
		blk_mq_set_alloc_data(&alloc_data, q, __GFP_WAIT | GFP_ATOMIC, false, ctx, hctx);
		// Allowed to wait, bt_get comes back with a tag, so rq is not tested again.
		rq = __blk_mq_alloc_request(&alloc_data, rw);
		ctx = alloc_data.ctx;
		hctx = alloc_data.hctx;
	}
	hctx->queued++;
	data->hctx = hctx;
	data->ctx = ctx;
	return rq;
}

// Takes the bio by address because bouncing may replace it. On false the bio has been ended and
// must not be used.
static bool blk_mq_bounce_and_check(struct request_queue *q, struct bio **bio)
{
	blk_queue_bounce(q, bio);
	if (bio_integrity_enabled(*bio) && bio_integrity_prep(*bio)) {
		bio_endio(*bio, -EIO);
		return false;
	}
	return true;
}

// Serves queues with several hardware contexts. Flush and FUA bios go through the flush code,
// synchronous ones straight to the driver unless it defers issue, and the rest to the software
// context, where they may be merged.
void blk_mq_make_request(struct request_queue *q, struct bio *bio)
{
	const int is_sync = rw_is_sync((unsigned int)bio->bi_rw);
	const int is_flush_fua = bio->bi_rw & (REQ_FLUSH | REQ_FUA);
	struct blk_map_ctx data;
	struct request *rq;

	if (!blk_mq_bounce_and_check(q, &bio))
		return;
	rq = blk_mq_map_request(q, bio, &data);
	if (unlikely(!rq))
		return;

	if (unlikely(is_flush_fua)) {
		blk_mq_bio_to_request(rq, bio);
		blk_insert_flush(rq);
		goto run_queue;
	}

	// Issued at once from the submitter: a synchronous bio waits for nothing else here.
	if (is_sync && !(data.hctx->flags & BLK_MQ_F_DEFER_ISSUE)) {
		// A batch of one: there is no list to defer to, and the request is marked as the last.
		struct blk_mq_queue_data bd = { rq, nullptr, true };
		int ret;

		blk_mq_bio_to_request(rq, bio);
		ret = q->mq_ops->queue_rq(data.hctx, &bd);
		if (ret == BLK_MQ_RQ_QUEUE_OK)
			goto done;
		// Undoes a start the driver may have made, before the request is failed or queued.
		__blk_mq_requeue_request(rq);
		if (ret == BLK_MQ_RQ_QUEUE_ERROR) {
			rq->errors = -EIO;
			blk_mq_end_request(rq, rq->errors);
			goto done;
		}
		// Busy: queued behind what the context holds, and the context run.
		spin_lock(&data.ctx->lock);
		__blk_mq_insert_request(data.hctx, rq, false);
		spin_unlock(&data.ctx->lock);
		goto run_queue;
	}

	if (!blk_mq_merge_queue_io(data.hctx, data.ctx, rq, bio)) {
run_queue:
		// Plain synchronous I/O runs the context on this CPU if it may; asynchronous and flush
		// bios leave that to kblockd.
		blk_mq_run_hw_queue(data.hctx, !is_sync || is_flush_fua);
	}
done:
	blk_mq_put_ctx(data.ctx);
}

// Serves queues with a single hardware context. There is no direct issue here; asynchronous bios
// gather on the task's plug and reach the software contexts together in blk_mq_flush_plug_list.
void blk_sq_make_request(struct request_queue *q, struct bio *bio)
{
	const int is_sync = rw_is_sync((unsigned int)bio->bi_rw);
	const int is_flush_fua = bio->bi_rw & (REQ_FLUSH | REQ_FUA);
	unsigned int use_plug, request_count = 0;
	struct blk_map_ctx data;
	struct request *rq;

	// Plugging only for asynchronous plain bios: the others want the device now.
	use_plug = !is_flush_fua && !is_sync;
	if (!blk_mq_bounce_and_check(q, &bio))
		return;
	// Tried before a request is allocated, so a bio that merges into a plugged request costs no
	// tag.
	if (use_plug && !blk_queue_nomerges(q) && blk_attempt_plug_merge(q, bio, &request_count))
		return;
	rq = blk_mq_map_request(q, bio, &data);
	if (unlikely(!rq))
		return;

	if (unlikely(is_flush_fua)) {
		blk_mq_bio_to_request(rq, bio);
		blk_insert_flush(rq);
		goto run_queue;
	}

	if (use_plug) {
		struct blk_plug *plug = current->plug;

		if (plug) {
			blk_mq_bio_to_request(rq, bio);
			if (list_empty(&plug->mq_list)) {
				trace_block_plug(q);
			} else if (request_count >= BLK_MAX_REQUEST_COUNT) {
				// A plug that is full is flushed before the new request joins, which then opens
				// the next batch.
				blk_flush_plug_list(plug, false);
				trace_block_plug(q);
			}
			list_add_tail(&rq->queuelist, &plug->mq_list);
			// The context can be let go while the request stays plugged, because rq->mq_ctx
			// remembers where it belongs.
			blk_mq_put_ctx(data.ctx);
			return;
		}
	}

	if (!blk_mq_merge_queue_io(data.hctx, data.ctx, rq, bio)) {
run_queue:
		blk_mq_run_hw_queue(data.hctx, !is_sync || is_flush_fua);
	}
	blk_mq_put_ctx(data.ctx);
}

// ---- the tag set's requests -------------------------------------------------------------------

struct blk_mq_hw_ctx *blk_mq_map_queue(struct request_queue *q, const int cpu)
{
	return q->queue_hw_ctx[q->mq_map[cpu]];
}
EXPORT_SYMBOL(blk_mq_map_queue);

// The driver's exit_request runs first, while the request memory still exists; the pages, the
// pointer array and the bitmaps follow.
static void blk_mq_free_rq_map(struct blk_mq_tag_set *set, struct blk_mq_tags *tags,
			       unsigned int hctx_idx)
{
	struct page *page;

	if (tags->rqs && set->ops->exit_request) {
		for (unsigned int i = 0; i < tags->nr_tags; i++) {
			// Empty where blk_mq_init_rq_map stopped early or the driver's init_request failed.
			if (!tags->rqs[i])
				continue;
			set->ops->exit_request(set->driver_data, tags->rqs[i], hctx_idx, i);
			tags->rqs[i] = nullptr;
		}
	}
	while (!list_empty(&tags->page_list)) {
		page = list_first_entry(&tags->page_list, struct page, lru);
		list_del_init(&page->lru);
		__free_pages(page, (unsigned int)page_private(page));
	}
	kfree(tags->rqs);
	blk_mq_free_tags(tags);
}

static size_t order_to_size(unsigned int order)
{
	return (size_t)PAGE_SIZE << order;
}

// Carves the requests for one hardware context out of chunks of at most 16 pages. On failure it
// releases what it had got and returns NULL.
static struct blk_mq_tags *blk_mq_init_rq_map(struct blk_mq_tag_set *set, unsigned int hctx_idx)
{
	struct blk_mq_tags *tags;
	unsigned int i, j, entries_per_page, max_order = 4;
	size_t rq_size, left;

	tags = blk_mq_init_tags(set->queue_depth, set->reserved_tags, set->numa_node,
				(int)BLK_MQ_FLAG_TO_ALLOC_POLICY(set->flags));
	if (!tags)
		return nullptr;
	INIT_LIST_HEAD(&tags->page_list);
	tags->rqs = (struct request **)kzalloc(set->queue_depth * sizeof(struct request *),
					       GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY);
	if (!tags->rqs) {
		blk_mq_free_tags(tags);
		return nullptr;
	}

	// The cmd_size bytes for the driver are part of the same allocation. Rounding to a cache line
	// keeps neighbouring requests off each other's lines.
	rq_size = ALIGN(sizeof(struct request) + set->cmd_size, L1_CACHE_BYTES);
	left = rq_size * set->queue_depth;

	for (i = 0; i < set->queue_depth;) {
		int this_order = (int)max_order;
		struct page *page;
		int to_do;
		void *p;

		while (left < order_to_size((unsigned int)this_order - 1) && this_order)
			this_order--;
		// If a chunk cannot be had, smaller ones are tried, as long as one still holds a request.
		// When none is left page is NULL and the whole map fails.
		do {
			page = alloc_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY | __GFP_ZERO,
					   (unsigned int)this_order);
			if (page)
				break;
			if (!this_order--)
				break;
			if (order_to_size((unsigned int)this_order) < rq_size)
				break;
		} while (1);
		if (!page)
			goto fail;

		// The order is kept in the page, because blk_mq_free_rq_map needs it to free the chunk.
		set_page_private(page, (unsigned long)this_order);
		list_add_tail(&page->lru, &tags->page_list);
		p = page_address(page);
		// With 4 KiB pages an order-4 chunk has 65536 bytes, or 128 requests of 512 bytes; a depth
		// of 200 takes 128 from the first chunk and 72 from a second.
		entries_per_page = (unsigned int)(order_to_size((unsigned int)this_order) / rq_size);
		to_do = (int)min(entries_per_page, set->queue_depth - i);
		left -= (size_t)to_do * rq_size;
		for (j = 0; j < (unsigned int)to_do; j++) {
			tags->rqs[i] = (struct request *)p;
			if (set->ops->init_request) {
				if (set->ops->init_request(set->driver_data, tags->rqs[i], hctx_idx, i,
							   (unsigned int)set->numa_node)) {
					// The slot is emptied so that the clean-up does not call exit_request for a
					// request whose set-up failed.
					tags->rqs[i] = nullptr;
					goto fail;
				}
			}
			p = (char *)p + rq_size;
			i++;
		}
	}
	return tags;

fail:
	blk_mq_free_rq_map(set, tags, hctx_idx);
	return nullptr;
}

static int __blk_mq_alloc_rq_maps(struct blk_mq_tag_set *set)
{
	int i;

	for (i = 0; i < (int)set->nr_hw_queues; i++) {
		set->tags[i] = blk_mq_init_rq_map(set, (unsigned int)i);
		if (!set->tags[i])
			goto out_unwind;
	}
	return 0;

out_unwind:
	// Starts below i, as the failing index has no map.
	while (--i >= 0)
		blk_mq_free_rq_map(set, set->tags[i], (unsigned int)i);
	return -ENOMEM;
}

// Halves the depth until every hardware queue's requests fit.
static int blk_mq_alloc_rq_maps(struct blk_mq_tag_set *set)
{
	// The loop lowers set->queue_depth itself, which blk_mq_init_rq_map reads. From 256 it goes to
	// 128, 64 and 32; with 20 reserved tags 16 is refused, because no normal tag would remain.
	unsigned int depth = set->queue_depth;
	int err;

	do {
		err = __blk_mq_alloc_rq_maps(set);
		if (!err)
			break;
		set->queue_depth >>= 1;
		if (set->queue_depth < set->reserved_tags + 1) {
			err = -ENOMEM;
			break;
		}
	} while (set->queue_depth);

	if (!set->queue_depth || err) {
		printk(KERN_ERR "blk-mq: failed to allocate request map\n");
		return -ENOMEM;
	}
	if (depth != set->queue_depth)
		printk(KERN_INFO "blk-mq: reduced tag depth (%u -> %u)\n", depth, set->queue_depth);
	return 0;
}

// May lower queue_depth and nr_hw_queues in the caller's structure, so a driver should read them
// back afterwards. On failure set->tags is NULL again or was not touched.
int blk_mq_alloc_tag_set(struct blk_mq_tag_set *set)
{
	if (!set->nr_hw_queues)
		return -EINVAL;
	if (!set->queue_depth)
		return -EINVAL;
	// At least one normal tag has to remain beside the reserved ones.
	if (set->queue_depth < set->reserved_tags + 1)
		return -EINVAL;
	if (!set->ops || !set->ops->queue_rq || !set->ops->map_queue)
		return -EINVAL;

	if (set->queue_depth > BLK_MQ_MAX_DEPTH) {
		printk(KERN_INFO "blk-mq: reduced tag depth to %u\n", BLK_MQ_MAX_DEPTH);
		set->queue_depth = BLK_MQ_MAX_DEPTH;
	}
	// A capture kernel has little memory to spare.
	if (elfcorehdr_addr != ELFCORE_ADDR_MAX) {
		set->nr_hw_queues = 1;
		set->queue_depth = min(64U, set->queue_depth);
	}

	set->tags = (struct blk_mq_tags **)kcalloc(set->nr_hw_queues, sizeof(struct blk_mq_tags *),
						   GFP_KERNEL);
	if (!set->tags)
		return -ENOMEM;
	if (blk_mq_alloc_rq_maps(set))
		goto enomem;

	mutex_init(&set->tag_list_lock);
	INIT_LIST_HEAD(&set->tag_list);
	return 0;
enomem:
	kfree(set->tags);
	set->tags = nullptr;
	return -ENOMEM;
}
EXPORT_SYMBOL(blk_mq_alloc_tag_set);

void blk_mq_free_tag_set(struct blk_mq_tag_set *set)
{
	for (unsigned int i = 0; i < set->nr_hw_queues; i++) {
		// Entries are NULL where blk_mq_map_swqueue gave back the memory of a context without
		// CPUs.
		if (set->tags[i])
			blk_mq_free_rq_map(set, set->tags[i], i);
	}
	kfree(set->tags);
	set->tags = nullptr;
}
EXPORT_SYMBOL(blk_mq_free_tag_set);

// nr counts the reserved tags as well. The request memory is not resized, so the depth can go down
// and up again within set->queue_depth. The tags belong to the set, so other queues that use it
// feel the change too.
int blk_mq_update_nr_requests(struct request_queue *q, unsigned int nr)
{
	struct blk_mq_tag_set *set = q->tag_set;
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	int ret;

	if (!set || nr > set->queue_depth)
		return -EINVAL;
	// A depth holding only reserved tags would leave ordinary I/O nothing.
	if (nr <= set->reserved_tags)
		return -EINVAL;
	ret = 0;
	queue_for_each_hw_ctx (q, hctx, i) {
		if (!hctx->tags)
			continue;
		ret = blk_mq_tag_update_depth(hctx->tags, nr);
		if (ret)
			break;
	}
	if (!ret)
		q->nr_requests = nr;
	return ret;
}

// ---- dead CPUs --------------------------------------------------------------------------------

static int blk_mq_hctx_cpu_offline(struct blk_mq_hw_ctx *hctx, int cpu)
{
	struct request_queue *q = hctx->queue;
	struct blk_mq_ctx *ctx;
	LIST_HEAD(tmp);

	// What the dead CPU had queued moves to this one and runs from here.
	ctx = __blk_mq_get_ctx(q, (unsigned int)cpu);
	// The two software contexts are locked one after the other and not together; tmp holds the
	// requests in between.
	spin_lock(&ctx->lock);
	if (!list_empty(&ctx->rq_list)) {
		list_splice_init(&ctx->rq_list, &tmp);
		blk_mq_hctx_clear_pending(hctx, ctx);
	}
	spin_unlock(&ctx->lock);
	if (list_empty(&tmp))
		return NOTIFY_OK;

	ctx = blk_mq_get_ctx(q);
	spin_lock(&ctx->lock);
	while (!list_empty(&tmp)) {
		struct request *rq = list_first_entry(&tmp, struct request, queuelist);

		// Freeing and completion find their context through mq_ctx, so it has to follow the move.
		rq->mq_ctx = ctx;
		list_move_tail(&rq->queuelist, &ctx->rq_list);
	}
	hctx = q->mq_ops->map_queue(q, (int)ctx->cpu);
	blk_mq_hctx_mark_pending(hctx, ctx);
	spin_unlock(&ctx->lock);

	blk_mq_run_hw_queue(hctx, true);
	blk_mq_put_ctx(ctx);
	return NOTIFY_OK;
}

static int blk_mq_hctx_notify(void *data, unsigned long action, unsigned int cpu)
{
	struct blk_mq_hw_ctx *hctx = (struct blk_mq_hw_ctx *)data;

	// CPU_TASKS_FROZEN marks the same event during suspend or resume, which is treated alike.
	if ((action & ~(unsigned long)CPU_TASKS_FROZEN) == CPU_DEAD)
		return blk_mq_hctx_cpu_offline(hctx, (int)cpu);
	return NOTIFY_OK;
}

// ---- queue set-up and teardown ----------------------------------------------------------------

static void blk_mq_exit_hctx(struct request_queue *q, struct blk_mq_tag_set *set,
			     struct blk_mq_hw_ctx *hctx, unsigned int hctx_idx)
{
	// The flush request is numbered past the ordinary ones, as in blk_mq_init_hctx: a depth of 64
	// and context 2 give 66.
	unsigned int flush_start_tag = set->queue_depth;

	blk_mq_tag_idle(hctx);
	if (set->ops->exit_request)
		set->ops->exit_request(set->driver_data, hctx->fq->flush_rq, hctx_idx,
				       flush_start_tag + hctx_idx);
	if (set->ops->exit_hctx)
		set->ops->exit_hctx(hctx, hctx_idx);
	// The notifier goes before ctx_map is freed, because its callback changes bits in that map.
	blk_mq_unregister_cpu_notifier(&hctx->cpu_notifier);
	blk_free_flush_queue(hctx->fq);
	hctx->fq = nullptr;
	kfree(hctx->ctx_map.map);
	hctx->ctx_map.map = nullptr;
	(void)q;
}

static void blk_mq_exit_hw_queues(struct request_queue *q, struct blk_mq_tag_set *set,
				  unsigned int nr_queue)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;

	queue_for_each_hw_ctx (q, hctx, i) {
		// Lets blk_mq_init_hw_queues undo just the contexts before the one that failed.
		if (i == nr_queue)
			break;
		blk_mq_exit_hctx(q, set, hctx, i);
	}
}

static int blk_mq_alloc_ctxmap(struct blk_mq_hw_ctx *hctx, int node)
{
	unsigned int bpw = 8, total, num_maps;

	(void)node;
	// For 20 CPUs this is ALIGN(20, 8) / 8 = 3 words, with depths 8, 8 and 4. blk_mq_map_swqueue
	// later cuts size to the words in use.
	num_maps = ALIGN((unsigned int)nr_cpu_ids, bpw) / bpw;
	hctx->ctx_map.map =
		(struct blk_align_bitmap *)kcalloc(num_maps, sizeof(struct blk_align_bitmap),
						   GFP_KERNEL);
	if (!hctx->ctx_map.map)
		return -ENOMEM;
	hctx->ctx_map.size = num_maps;
	hctx->ctx_map.bits_per_word = bpw;
	total = (unsigned int)nr_cpu_ids;
	for (unsigned int i = 0; i < num_maps; i++) {
		hctx->ctx_map.map[i].depth = min(total, bpw);
		total -= (unsigned int)hctx->ctx_map.map[i].depth;
	}
	return 0;
}

// Returns 0, or -1 after undoing its own steps. The queue's software contexts are attached later,
// by blk_mq_map_swqueue.
static int blk_mq_init_hctx(struct request_queue *q, struct blk_mq_tag_set *set,
			    struct blk_mq_hw_ctx *hctx, unsigned int hctx_idx)
{
	unsigned int flush_start_tag = set->queue_depth;
	int node = (int)hctx->numa_node;

	// -1 says that no node was chosen for this context, so the set's node is used.
	if (node == -1)
		node = hctx->numa_node = (unsigned int)set->numa_node;

	INIT_DELAYED_WORK(&hctx->run_work, blk_mq_run_work_fn);
	INIT_DELAYED_WORK(&hctx->delay_work, blk_mq_delay_work_fn);
	spin_lock_init(&hctx->lock);
	INIT_LIST_HEAD(&hctx->dispatch);
	hctx->queue = q;
	hctx->queue_num = hctx_idx;
	hctx->flags = set->flags;

	blk_mq_init_cpu_notifier(&hctx->cpu_notifier, blk_mq_hctx_notify, hctx);
	blk_mq_register_cpu_notifier(&hctx->cpu_notifier);
	hctx->tags = set->tags[hctx_idx];

	// Room for every CPU: the map may later send them all here.
	hctx->ctxs = (struct blk_mq_ctx **)kcalloc((size_t)nr_cpu_ids, sizeof(void *), GFP_KERNEL);
	if (!hctx->ctxs)
		goto unregister_cpu_notifier;
	if (blk_mq_alloc_ctxmap(hctx, node))
		goto free_ctxs;
	hctx->nr_ctx = 0;

	if (set->ops->init_hctx && set->ops->init_hctx(hctx, set->driver_data, hctx_idx))
		goto free_bitmap;

	hctx->fq = blk_alloc_flush_queue(q, (int)hctx->numa_node, (int)set->cmd_size);
	if (!hctx->fq)
		goto exit_hctx;
	// The flush request lies outside the tag map, so the driver gets to prepare it separately.
	if (set->ops->init_request && set->ops->init_request(set->driver_data, hctx->fq->flush_rq,
							     hctx_idx, flush_start_tag + hctx_idx,
							     (unsigned int)node))
		goto free_fq;
	return 0;

// Each label undoes one step and falls into the next, in the reverse order of set-up.
free_fq:
	blk_free_flush_queue(hctx->fq);
	hctx->fq = nullptr;
exit_hctx:
	if (set->ops->exit_hctx)
		set->ops->exit_hctx(hctx, hctx_idx);
free_bitmap:
	kfree(hctx->ctx_map.map);
	hctx->ctx_map.map = nullptr;
free_ctxs:
	kfree(hctx->ctxs);
	hctx->ctxs = nullptr;
unregister_cpu_notifier:
	blk_mq_unregister_cpu_notifier(&hctx->cpu_notifier);
	return -1;
}

static int blk_mq_init_hw_queues(struct request_queue *q, struct blk_mq_tag_set *set)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;

	queue_for_each_hw_ctx (q, hctx, i) {
		if (blk_mq_init_hctx(q, set, hctx, i))
			break;
	}
	// i reaches nr_hw_queues only if no context failed.
	if (i == q->nr_hw_queues)
		return 0;
	// The contexts set up before the failing one go again.
	blk_mq_exit_hw_queues(q, set, i);
	return 1;
}

static void blk_mq_init_cpu_queues(struct request_queue *q, unsigned int nr_hw_queues)
{
	int i;

	// Covers possible CPUs and not just online ones, so a CPU that comes up later finds its
	// context ready.
	for_each_possible_cpu (i) {
		struct blk_mq_ctx *__ctx = per_cpu_ptr(q->queue_ctx, i);
		struct blk_mq_hw_ctx *hctx;

		memset(__ctx, 0, sizeof(*__ctx));
		__ctx->cpu = (unsigned int)i;
		spin_lock_init(&__ctx->lock);
		INIT_LIST_HEAD(&__ctx->rq_list);
		__ctx->queue = q;

		if (!cpu_online(i))
			continue;
		hctx = q->mq_ops->map_queue(q, i);
		if (nr_hw_queues > 1 && hctx->numa_node == (unsigned int)-1)
			hctx->numa_node = 0; // the CPU's node: one on this build
	}
}

// Rebuilds the links between software and hardware contexts from nothing. The queue must be frozen
// or not yet in use, because contexts are rewritten without their locks and request memory may be
// freed.
void blk_mq_map_swqueue(struct request_queue *q)
{
	unsigned int i;
	int cpu;
	struct blk_mq_hw_ctx *hctx;
	struct blk_mq_ctx *ctx;
	struct blk_mq_tag_set *set = q->tag_set;

	queue_for_each_hw_ctx (q, hctx, i) {
		cpumask_clear(hctx->cpumask);
		hctx->nr_ctx = 0;
	}
	// Offline CPUs are not mapped: their contexts are never run.
	for_each_possible_cpu (cpu) {
		if (!cpu_online(cpu))
			continue;
		ctx = per_cpu_ptr(q->queue_ctx, cpu);
		hctx = q->mq_ops->map_queue(q, cpu);
		cpumask_set_cpu((unsigned int)cpu, hctx->cpumask);
		// index_hw is both the place in ctxs and the bit in ctx_map; flush_busy_ctxs relies on the
		// two being equal.
		ctx->index_hw = hctx->nr_ctx;
		hctx->ctxs[hctx->nr_ctx++] = ctx;
	}

	queue_for_each_hw_ctx (q, hctx, i) {
		struct blk_mq_ctxmap *map = &hctx->ctx_map;

		// No CPU left here: its requests' memory goes back until one is.
		if (!hctx->nr_ctx) {
			if (set->tags[i]) {
				blk_mq_free_rq_map(set, set->tags[i], i);
				set->tags[i] = nullptr;
			}
			hctx->tags = nullptr;
			continue;
		}
		// A context that had lost its CPUs gets request memory again.
		if (!set->tags[i])
			set->tags[i] = blk_mq_init_rq_map(set, i);
		hctx->tags = set->tags[i];
		WARN_ON(!hctx->tags);

		// Five software contexts need one word of 8, and scans stop after it.
		map->size = DIV_ROUND_UP(hctx->nr_ctx, map->bits_per_word);
		hctx->next_cpu = (int)cpumask_first(hctx->cpumask);
		hctx->next_cpu_batch = BLK_MQ_CPU_WORK_BATCH;
	}
}

static void blk_mq_update_tag_set_depth(struct blk_mq_tag_set *set)
{
	struct blk_mq_hw_ctx *hctx;
	struct request_queue *q;
	bool shared;
	unsigned int i;

	// Empty when the last queue has just left the set.
	if (list_empty(&set->tag_list))
		return;
	shared = !list_is_singular(&set->tag_list);
	list_for_each_entry (q, &set->tag_list, tag_set_list) {
		// Frozen, the queue has no request in flight and none being allocated while its flags are
		// rewritten with plain stores.
		blk_mq_freeze_queue(q);
		queue_for_each_hw_ctx (q, hctx, i) {
			if (shared)
				hctx->flags |= BLK_MQ_F_TAG_SHARED;
			else
				hctx->flags &= ~BLK_MQ_F_TAG_SHARED;
		}
		blk_mq_unfreeze_queue(q);
	}
}

static void blk_mq_del_queue_tag_set(struct request_queue *q)
{
	struct blk_mq_tag_set *set = q->tag_set;

	mutex_lock(&set->tag_list_lock);
	// The queue leaves before the recount, so that a set with one queue left stops being shared.
	// It is also no longer on the list when the others are frozen.
	list_del_init(&q->tag_set_list);
	blk_mq_update_tag_set_depth(set);
	mutex_unlock(&set->tag_list_lock);
}

static void blk_mq_add_queue_tag_set(struct blk_mq_tag_set *set, struct request_queue *q)
{
	// Set before the recount and needed by blk_mq_map_swqueue, which reads the set from the queue.
	q->tag_set = set;
	mutex_lock(&set->tag_list_lock);
	list_add_tail(&q->tag_set_list, &set->tag_list);
	blk_mq_update_tag_set_depth(set);
	mutex_unlock(&set->tag_list_lock);
}

// Frees what blk_mq_exit_hctx leaves behind: the ctxs arrays, the hardware contexts and the
// software contexts. The CPU map goes earlier, in blk_mq_free_queue.
void blk_mq_release(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;

	queue_for_each_hw_ctx (q, hctx, i) {
		if (!hctx)
			continue;
		kfree(hctx->ctxs);
		kfree(hctx);
	}
	kfree(q->queue_hw_ctx);
	q->queue_hw_ctx = nullptr;
	// The queue's last steps still walk its contexts: there are none now.
	q->nr_hw_queues = 0;
	free_percpu(q->queue_ctx);
	q->queue_ctx = nullptr;
}

struct request_queue *blk_mq_init_queue(struct blk_mq_tag_set *set)
{
	struct request_queue *uninit_q, *q;

	uninit_q = blk_alloc_queue_node(GFP_KERNEL, set->numa_node);
	if (!uninit_q)
		return (struct request_queue *)ERR_PTR(-ENOMEM);
	q = blk_mq_init_allocated_queue(set, uninit_q);
	// blk_mq_init_allocated_queue does not dispose of the queue when it fails, so its creator
	// does.
	if (IS_ERR(q))
		blk_cleanup_queue(uninit_q);
	return q;
}
EXPORT_SYMBOL(blk_mq_init_queue);

static void blk_mq_timeout_timer_fn(unsigned long data)
{
	blk_mq_rq_timer(data);
}

// Returns q or an ERR_PTR. On failure what was allocated here is freed, while q itself stays with
// the caller.
struct request_queue *blk_mq_init_allocated_queue(struct blk_mq_tag_set *set,
						  struct request_queue *q)
{
	struct blk_mq_hw_ctx **hctxs;
	struct blk_mq_ctx __percpu *ctx;
	unsigned int *map;
	unsigned int i;

	ctx = alloc_percpu(struct blk_mq_ctx);
	if (!ctx)
		return (struct request_queue *)ERR_PTR(-ENOMEM);
	hctxs = (struct blk_mq_hw_ctx **)kcalloc(set->nr_hw_queues, sizeof(*hctxs), GFP_KERNEL);
	if (!hctxs)
		goto err_percpu;
	map = blk_mq_make_queue_map(set);
	if (!map)
		goto err_map;

	for (i = 0; i < set->nr_hw_queues; i++) {
		hctxs[i] = (struct blk_mq_hw_ctx *)kzalloc(sizeof(struct blk_mq_hw_ctx), GFP_KERNEL);
		if (!hctxs[i])
			goto err_hctxs;
		cpumask_clear(hctxs[i]->cpumask);
		atomic_set(&hctxs[i]->nr_active, 0);
		// The node may be -1; blk_mq_init_cpu_queues or blk_mq_init_hctx then picks one.
		hctxs[i]->numa_node = (unsigned int)blk_mq_hw_queue_to_node(map, i);
		hctxs[i]->queue_num = i;
	}

	// Atomic until the disk is live: set-up and early teardown need not wait for a grace period.
	if (percpu_ref_init(&q->mq_usage_counter, blk_mq_usage_counter_release,
			    PERCPU_REF_INIT_ATOMIC, GFP_KERNEL))
		goto err_hctxs;

	setup_timer(&q->timeout, blk_mq_timeout_timer_fn, (unsigned long)q);
	// A set without a timeout of its own gets 30 seconds.
	blk_queue_rq_timeout(q, set->timeout ? set->timeout : 30 * HZ);

	q->nr_queues = (unsigned int)nr_cpu_ids;
	q->nr_hw_queues = set->nr_hw_queues;
	q->mq_map = map;
	q->queue_ctx = ctx;
	q->queue_hw_ctx = hctxs;
	// Has to be in place before blk_mq_init_cpu_queues, which maps CPUs through it.
	q->mq_ops = set->ops;
	q->queue_flags |= (1UL << QF_SAME_COMP) | (1UL << QF_STACKABLE) | (1UL << QF_IO_STAT);
	if (!(set->flags & BLK_MQ_F_SG_MERGE))
		q->queue_flags |= 1UL << QF_NO_SG_MERGE;
	q->sg_reserved_size = 0x7FFFFFFF;

	INIT_WORK(&q->requeue_work, blk_mq_requeue_work);
	INIT_LIST_HEAD(&q->requeue_list);
	spin_lock_init(&q->requeue_lock);

	if (q->nr_hw_queues > 1)
		blk_queue_make_request(q, blk_mq_make_request);
	else
		blk_queue_make_request(q, blk_sq_make_request);
	// The make_request set-up sets the single-queue default.
	q->nr_requests = set->queue_depth;
	if (set->ops->complete)
		blk_queue_softirq_done(q, set->ops->complete);

	// Comes before the hardware contexts, because it may choose the node that blk_mq_init_hctx
	// reads.
	blk_mq_init_cpu_queues(q, set->nr_hw_queues);
	if (blk_mq_init_hw_queues(q, set))
		goto err_ref;

	mutex_lock(&all_q_mutex);
	list_add_tail(&q->all_q_node, &all_q_list);
	mutex_unlock(&all_q_mutex);

	blk_mq_add_queue_tag_set(set, q);
	// Comes last, since it needs the ctxs arrays from blk_mq_init_hctx and the set that the call
	// above stored in the queue.
	blk_mq_map_swqueue(q);
	return q;

err_ref:
	percpu_ref_exit(&q->mq_usage_counter);
	// The arrays are freed below while q lives on, so it must not keep pointing at them.
	q->mq_ops = nullptr;
	q->queue_hw_ctx = nullptr;
	q->queue_ctx = nullptr;
	q->mq_map = nullptr;
err_hctxs:
	kfree(map);
	for (i = 0; i < set->nr_hw_queues; i++) {
		// The array was zeroed and filled in order, so the first NULL ends it.
		if (!hctxs[i])
			break;
		kfree(hctxs[i]);
	}
err_map:
	kfree(hctxs);
err_percpu:
	free_percpu(ctx);
	return (struct request_queue *)ERR_PTR(-ENOMEM);
}
EXPORT_SYMBOL(blk_mq_init_allocated_queue);

// Expects a queue without requests, as the flush queues and context maps go here. The hardware
// contexts themselves stay until blk_mq_release.
void blk_mq_free_queue(struct request_queue *q)
{
	struct blk_mq_tag_set *set = q->tag_set;

	blk_mq_del_queue_tag_set(q);
	blk_mq_exit_hw_queues(q, set, set->nr_hw_queues);
	percpu_ref_exit(&q->mq_usage_counter);
	kfree(q->mq_map);
	q->mq_map = nullptr;

	mutex_lock(&all_q_mutex);
	list_del_init(&q->all_q_node);
	mutex_unlock(&all_q_mutex);
}

// From here on the counter is kept per CPU, so entering and leaving the queue no longer contend on
// one atomic.
void blk_mq_finish_init(struct request_queue *q)
{
	percpu_ref_switch_to_percpu(&q->mq_usage_counter);
}

// ---- CPU hot-plug -----------------------------------------------------------------------------

static void blk_mq_queue_reinit(struct request_queue *q)
{
	WARN_ON_ONCE(!q->mq_freeze_depth);
	// The entries are taken down before the contexts are regrouped and put up again afterwards, so
	// they match the new map.
	blk_mq_sysfs_unregister(q);
	blk_mq_update_queue_map(q->mq_map, q->nr_hw_queues);
	// The map has changed: every software context goes to its new hardware context.
	blk_mq_map_swqueue(q);
	blk_mq_sysfs_register(q);
}

static int blk_mq_queue_reinit_notify(struct notifier_block *nb, unsigned long action,
				      void *hcpu)
{
	struct request_queue *q;

	(void)nb;
	(void)hcpu;
	action &= ~(unsigned long)CPU_TASKS_FROZEN;
	// Other events do not change which CPUs are online, so the maps can stay.
	if (action != CPU_DEAD && action != CPU_ONLINE)
		return NOTIFY_OK;

	mutex_lock(&all_q_mutex);
	// Freezing every queue first lets their waits overlap.
	list_for_each_entry (q, &all_q_list, all_q_node)
		blk_mq_freeze_queue_start(q);
	list_for_each_entry (q, &all_q_list, all_q_node) {
		blk_mq_freeze_queue_wait(q);
		// The timeout scan walks tags that the remapping may free; waiting for the handler keeps
		// the two apart.
		del_timer_sync(&q->timeout);
	}
	// Begins after the last queue is frozen, because queues of one set share the request memory
	// that the first remapping may give back.
	list_for_each_entry (q, &all_q_list, all_q_node)
		blk_mq_queue_reinit(q);
	list_for_each_entry (q, &all_q_list, all_q_node)
		blk_mq_unfreeze_queue(q);
	mutex_unlock(&all_q_mutex);
	return NOTIFY_OK;
}

// Keeps all_q_mutex until blk_mq_enable_hotplug, so blk_mq_queue_reinit_notify has to wait.
// Setting up or freeing a queue takes the same mutex, so the holder must do neither in between.
void blk_mq_disable_hotplug(void)
{
	mutex_lock(&all_q_mutex);
}

void blk_mq_enable_hotplug(void)
{
	mutex_unlock(&all_q_mutex);
}

static int __init blk_mq_init(void)
{
	blk_mq_cpu_init();
	cpu_notifier(blk_mq_queue_reinit_notify, 0);
	return 0;
}
subsys_initcall(blk_mq_init);
