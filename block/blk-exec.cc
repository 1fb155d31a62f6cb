// Building and executing passthrough requests: inserted at the front or back of the queue,
// their end_io called under the queue lock, and the synchronous form waiting for it.
//
// The waiter of blk_execute_rq sleeps in slices of half the hung-task timeout so that a slow
// device never reads as a hung task.
#include <norvo/blk-exec.h>
#include <norvo/blk-mq.h>
#include <norvo/bio.h>
#include <norvo/completion.h>
#include <norvo/nmi.h>
#include <norvo/sched.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/export.h>
#include <norvo/jiffies.h>
#include "blk.h"

void blk_rq_set_block_pc(struct request *rq)
{
	rq->cmd_type = REQ_TYPE_BLOCK_PC;
	rq->__data_len = 0;
	rq->__sector = (sector_t)-1;
	rq->bio = rq->biotail = NULL;
	memset(rq->__cmd, 0, sizeof(rq->__cmd));
}
EXPORT_SYMBOL(blk_rq_set_block_pc);

struct request *blk_make_request(struct request_queue *q, struct bio *bio, gfp_t gfp)
{
	struct request *rq = blk_get_request(q, bio_data_dir(bio), gfp);

	if (IS_ERR(rq))
		return rq;
	blk_rq_set_block_pc(rq);
	for (; bio; bio = bio->bi_next) {
		struct bio *bounce_bio = bio;
		int ret;

		blk_queue_bounce(q, &bounce_bio);
		ret = blk_rq_append_bio(q, rq, bounce_bio);
		if (unlikely(ret)) {
			// The bios stay the caller's: the request is put without them.
			rq->bio = rq->biotail = NULL;
			rq->__data_len = 0;
			blk_put_request(rq);
			return (struct request *)ERR_PTR(ret);
		}
	}
	return rq;
}
EXPORT_SYMBOL(blk_make_request);

void blk_execute_rq_nowait(struct request_queue *q, struct gendisk *disk, struct request *rq,
			   int at_head, rq_end_io_fn *done)
{
	int where = at_head ? ELEVATOR_INSERT_FRONT : ELEVATOR_INSERT_BACK;

	WARN_ON(irqs_disabled());
	WARN_ON(rq->cmd_type == REQ_TYPE_FS);
	rq->rq_disk = disk;
	rq->end_io = done;

	if (q->mq_ops) {
		blk_mq_insert_request(rq, at_head, true, false);
		return;
	}

	spin_lock_irq(q->queue_lock);
	if (unlikely(blk_queue_dying(q))) {
		rq->cmd_flags |= REQ_QUIET;
		rq->errors = -ENXIO;
		__blk_end_request_all(rq, rq->errors);
		spin_unlock_irq(q->queue_lock);
		return;
	}
	__elv_add_request(q, rq, where);
	__blk_run_queue(q);
	// A resume request must reach the driver even on a queue stopped for suspend.
	if (rq->cmd_type == REQ_TYPE_PM_RESUME)
		__blk_run_queue_uncond(q);
	spin_unlock_irq(q->queue_lock);
}
EXPORT_SYMBOL_GPL(blk_execute_rq_nowait);

static void blk_end_sync_rq(struct request *rq, int)
{
	struct completion *waiting = (struct completion *)rq->end_io_data;

	rq->end_io_data = NULL;
	complete(waiting);
}

int blk_execute_rq(struct request_queue *q, struct gendisk *disk, struct request *rq,
		   int at_head)
{
	DECLARE_COMPLETION_ONSTACK(wait);
	char sense[BLK_EXEC_SENSE_SIZE];
	unsigned long hang_check;
	int err = 0;

	if (!rq->sense) {
		memset(sense, 0, sizeof(sense));
		rq->sense = sense;
		rq->sense_len = 0;
	}
	rq->end_io_data = &wait;
	blk_execute_rq_nowait(q, disk, rq, at_head, blk_end_sync_rq);

	hang_check = sysctl_hung_task_timeout_secs;
	if (hang_check)
		while (!wait_for_completion_io_timeout(&wait, hang_check * (HZ / 2)))
			;
	else
		wait_for_completion_io(&wait);

	if (rq->errors)
		err = -EIO;
	if (rq->sense == sense) {
		rq->sense = NULL;
		rq->sense_len = 0;
	}
	return err;
}
EXPORT_SYMBOL(blk_execute_rq);
