// Flush and FUA sequencing: every request with __REQ_FLUSH or __REQ_FUA becomes the steps its
// device needs (preflush, data, postflush), issued in order; the flushes of concurrent requests
// fold into one flush request per machine.
//
// A machine is idle while flush_pending_idx == flush_running_idx; a flush is issued by toggling
// the pending index (new arrivals collect on the other list) and completes by toggling the
// running one. Single-queue machines run under the queue lock.
#include "blk.h"
#include <norvo/slab.h>
#include <norvo/jiffies.h>
#include <norvo/export.h>
#include <norvo/errno.h>

static unsigned int blk_flush_policy(unsigned int fflags, struct request *rq)
{
	unsigned int policy = 0;

	if (blk_rq_sectors(rq))
		policy |= REQ_FSEQ_DATA;
	if (fflags & REQ_FLUSH) {
		if (rq->cmd_flags & REQ_FLUSH)
			policy |= REQ_FSEQ_PREFLUSH;
		if (!(fflags & REQ_FUA) && (rq->cmd_flags & REQ_FUA))
			policy |= REQ_FSEQ_POSTFLUSH;
	}
	return policy;
}

static unsigned int blk_flush_cur_seq(struct request *rq)
{
	return 1u << ffz(rq->flush.seq);
}

static void blk_flush_restore_request(struct request *rq)
{
	// A data step may have advanced bio; the request had a single one.
	rq->bio = rq->biotail;
	rq->cmd_flags &= ~REQ_FLUSH_SEQ;
	rq->end_io = rq->flush.saved_end_io;
}

static bool blk_kick_flush(struct request_queue *q, struct blk_flush_queue *fq);

static bool blk_flush_complete_seq(struct request *rq, struct blk_flush_queue *fq,
				   unsigned int seq, int error)
{
	struct request_queue *q = rq->q;
	struct list_head *pending = &fq->flush_queue[fq->flush_pending_idx];
	bool queued = false, kicked;

	BUG_ON(rq->flush.seq & seq);
	rq->flush.seq |= seq;

	if (likely(!error))
		seq = blk_flush_cur_seq(rq);
	else
		seq = REQ_FSEQ_DONE;

	switch (seq) {
	case REQ_FSEQ_PREFLUSH:
	case REQ_FSEQ_POSTFLUSH:
		if (list_empty(pending))
			fq->flush_pending_since = jiffies;
		list_move_tail(&rq->flush.list, pending);
		break;

	case REQ_FSEQ_DATA:
		list_move_tail(&rq->flush.list, &fq->flush_data_in_flight);
		list_add(&rq->queuelist, &q->queue_head);
		queued = true;
		break;

	case REQ_FSEQ_DONE:
		BUG_ON(!list_empty(&rq->queuelist));
		list_del_init(&rq->flush.list);
		blk_flush_restore_request(rq);
		__blk_end_request_all(rq, error);
		break;

	default:
		BUG();
	}

	kicked = blk_kick_flush(q, fq);
	return kicked || queued;
}

static void flush_end_io(struct request *flush_rq, int error)
{
	struct request_queue *q = flush_rq->q;
	struct blk_flush_queue *fq = q->fq;
	struct list_head *running;
	bool queued = false;
	struct request *rq, *n;

	running = &fq->flush_queue[fq->flush_running_idx];
	BUG_ON(fq->flush_pending_idx == fq->flush_running_idx);
	fq->flush_running_idx ^= 1;

	elv_completed_request(q, flush_rq);

	list_for_each_entry_safe(rq, n, running, flush.list) {
		unsigned int seq = blk_flush_cur_seq(rq);

		BUG_ON(seq != REQ_FSEQ_PREFLUSH && seq != REQ_FSEQ_POSTFLUSH);
		queued |= blk_flush_complete_seq(rq, fq, seq, error);
	}

	// A dispatcher that held back behind this flush must be run again.
	if (queued || fq->flush_queue_delayed)
		blk_run_queue_async(q);
	fq->flush_queue_delayed = 0;
}

static bool blk_kick_flush(struct request_queue *q, struct blk_flush_queue *fq)
{
	struct list_head *pending = &fq->flush_queue[fq->flush_pending_idx];
	struct request *flush_rq = fq->flush_rq;
	struct request *first_rq;

	if (fq->flush_pending_idx != fq->flush_running_idx || list_empty(pending))
		return false;
	first_rq = list_first_entry(pending, struct request, flush.list);
	// Data about to land is worth waiting for, up to a limit: one flush then covers it.
	if (!list_empty(&fq->flush_data_in_flight) &&
	    time_before(jiffies, fq->flush_pending_since + FLUSH_PENDING_TIMEOUT))
		return false;

	fq->flush_pending_idx ^= 1;
	blk_rq_init(q, flush_rq);
	flush_rq->cmd_type = REQ_TYPE_FS;
	flush_rq->cmd_flags = REQ_WRITE | REQ_SYNC | REQ_NOIDLE | REQ_FLUSH | REQ_FLUSH_SEQ;
	flush_rq->rq_disk = first_rq->rq_disk;
	flush_rq->end_io = flush_end_io;

	list_add_tail(&flush_rq->queuelist, &q->queue_head);
	return true;
}

static void flush_data_end_io(struct request *rq, int error)
{
	struct request_queue *q = rq->q;

	if (blk_flush_complete_seq(rq, q->fq, REQ_FSEQ_DATA, error))
		blk_run_queue_async(q);
}

// STAND-IN: the multi-queue block layer brings the flush machine of hardware contexts; only
// single-queue queues reach this code.
void blk_insert_flush(struct request *rq)
{
	struct request_queue *q = rq->q;
	unsigned int fflags = q->flush_flags;
	unsigned int policy = blk_flush_policy(fflags, rq);
	struct blk_flush_queue *fq = q->fq;

	BUG_ON(q->mq_ops);
	rq->cmd_flags &= ~REQ_FLUSH;
	if (!(fflags & REQ_FUA))
		rq->cmd_flags &= ~REQ_FUA;

	if (!policy) {
		__blk_end_bidi_request(rq, 0, 0, 0);
		return;
	}
	BUG_ON(rq->bio != rq->biotail);

	// Data alone (FUA that the device does itself): no sequencing needed.
	if ((policy & REQ_FSEQ_DATA) && !(policy & (REQ_FSEQ_PREFLUSH | REQ_FSEQ_POSTFLUSH))) {
		list_add_tail(&rq->queuelist, &q->queue_head);
		return;
	}

	memset(&rq->flush, 0, sizeof(rq->flush));
	INIT_LIST_HEAD(&rq->flush.list);
	rq->cmd_flags |= REQ_FLUSH_SEQ;
	rq->flush.saved_end_io = rq->end_io;
	rq->end_io = flush_data_end_io;
	blk_flush_complete_seq(rq, fq, REQ_FSEQ_ACTIONS & ~policy, 0);
}

// The single-queue dispatcher's question: does a flush in flight hold dispatch back?
bool blk_flush_pending_blocks_dispatch(struct request_queue *q)
{
	struct blk_flush_queue *fq = q->fq;

	if (fq && fq->flush_pending_idx != fq->flush_running_idx && q->flush_not_queueable) {
		fq->flush_queue_delayed = 1;
		return true;
	}
	return false;
}

int blkdev_issue_flush(struct block_device *bdev, gfp_t gfp_mask, sector_t *error_sector)
{
	struct request_queue *q;
	struct bio *bio;
	int ret;

	if (bdev->bd_disk == nullptr)
		return -ENXIO;
	q = bdev_get_queue(bdev);
	if (!q || !q->make_request_fn)
		return -ENXIO;

	bio = bio_alloc(gfp_mask, 0);
	bio->bi_bdev = bdev;
	ret = submit_bio_wait((int)WRITE_FLUSH, bio);
	if (error_sector)
		*error_sector = bio->bi_iter.bi_sector;
	bio_put(bio);
	return ret;
}
EXPORT_SYMBOL(blkdev_issue_flush);

struct blk_flush_queue *blk_alloc_flush_queue(struct request_queue *q, int node, int cmd_size)
{
	struct blk_flush_queue *fq;
	size_t rq_sz = sizeof(struct request);

	(void)node;
	fq = (struct blk_flush_queue *)kzalloc(sizeof(*fq), GFP_KERNEL);
	if (!fq)
		return nullptr;
	if (q->mq_ops) {
		spin_lock_init(&fq->mq_flush_lock);
		rq_sz = ALIGN(rq_sz + cmd_size, L1_CACHE_BYTES);
	}
	fq->flush_rq = (struct request *)kzalloc(rq_sz, GFP_KERNEL);
	if (!fq->flush_rq) {
		kfree(fq);
		return nullptr;
	}
	INIT_LIST_HEAD(&fq->flush_queue[0]);
	INIT_LIST_HEAD(&fq->flush_queue[1]);
	INIT_LIST_HEAD(&fq->flush_data_in_flight);
	return fq;
}

void blk_free_flush_queue(struct blk_flush_queue *fq)
{
	if (!fq)
		return;
	kfree(fq->flush_rq);
	kfree(fq);
}
