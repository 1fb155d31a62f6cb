// Bio submission and plugging: submit_bio, the per-task submission loop that flattens stacked
// devices, the bio checks, blk_queue_bio for request-based queues, and the task's plug.
//
// The task's bio_list and plug are its own; merges into plugged requests need no lock because
// the plug is private. Merges into the scheduler's requests, allocation and insertion run under
// the queue lock with interrupts off.
#include "blk.h"
#include <norvo/blk-cgroup.h>
#include <norvo/blk-integrity.h>
#include <norvo/iocontext.h>
#include <norvo/ioprio.h>
#include <norvo/genhd.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/vmstat.h>
#include <norvo/writeback.h>
#include <norvo/list_sort.h>
#include <norvo/printk.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <trace/events/block.h>

// ---- checks and the submission loop -----------------------------------------------------------

static void handle_bad_sector(struct bio *bio, sector_t maxsector)
{
	char b[BDEVNAME_SIZE];

	printk(KERN_INFO "attempt to access beyond end of device\n");
	printk(KERN_INFO "%s: rw=%ld, want=%llu, limit=%llu\n", bdevname(bio->bi_bdev, b),
	       (long)bio->bi_rw, (unsigned long long)bio_end_sector(bio),
	       (unsigned long long)maxsector);
}

// True when the bio reaches past the device's end; a device whose size reads 0 is unknown.
static bool bio_check_eod(struct bio *bio, unsigned int nr_sectors)
{
	sector_t maxsector;

	if (!nr_sectors)
		return false;
	maxsector = (sector_t)i_size_read(bio->bi_bdev->bd_inode) >> 9;
	if (maxsector) {
		sector_t sector = bio->bi_iter.bi_sector;

		if (maxsector < nr_sectors || maxsector - nr_sectors < sector) {
			handle_bad_sector(bio, maxsector);
			bio_set_flag(bio, BIO_F_EOF);
			return true;
		}
	}
	return false;
}

static inline void blk_partition_remap(struct bio *bio)
{
	struct block_device *bdev = bio->bi_bdev;

	if (bio_sectors(bio) && bdev != bdev->bd_contains) {
		bio->bi_iter.bi_sector += bdev->bd_part->start_sect;
		bio->bi_bdev = bdev->bd_contains;
		trace_block_bio_remap(bdev_get_queue(bio->bi_bdev), bio, bdev->bd_dev,
				      bio->bi_iter.bi_sector - bdev->bd_part->start_sect);
	}
}

bool generic_make_request_checks(struct bio *bio)
{
	struct request_queue *q;
	unsigned int nr_sectors = bio_sectors(bio);
	int err = -EIO;
	char b[BDEVNAME_SIZE];

	// No reschedule point here: with no preemption count this kernel cannot tell a caller that
	// holds a spinlock, and bios are submitted from such callers (stacked drivers, swap).
	if (bio_check_eod(bio, nr_sectors))
		goto end_io;

	q = bdev_get_queue(bio->bi_bdev);
	if (unlikely(!q)) {
		printk(KERN_ERR "generic_make_request: Trying to access nonexistent block-device "
				"%s (%llu)\n",
		       bdevname(bio->bi_bdev, b), (unsigned long long)bio->bi_iter.bi_sector);
		goto end_io;
	}
	if (likely(bio_is_rw(bio) && !(bio->bi_rw & (REQ_DISCARD | REQ_WRITE_SAME)) &&
		   nr_sectors > queue_max_hw_sectors(q))) {
		printk(KERN_ERR "bio too big device %s (%u > %u)\n", bdevname(bio->bi_bdev, b),
		       nr_sectors, queue_max_hw_sectors(q));
		goto end_io;
	}

	blk_partition_remap(bio);
	if (bio_check_eod(bio, nr_sectors))
		goto end_io;

	// A device without a volatile cache has nothing to flush: the bits go, and an empty flush
	// is done at once.
	if ((bio->bi_rw & (REQ_FLUSH | REQ_FUA)) && !q->flush_flags) {
		bio->bi_rw &= ~(unsigned int)(REQ_FLUSH | REQ_FUA);
		if (!nr_sectors) {
			err = 0;
			goto end_io;
		}
	}

	if ((bio->bi_rw & REQ_DISCARD) &&
	    (!blk_queue_discard(q) || ((bio->bi_rw & REQ_SECURE) && !blk_queue_secdiscard(q)))) {
		err = -EOPNOTSUPP;
		goto end_io;
	}
	if ((bio->bi_rw & REQ_WRITE_SAME) && !q->limits.max_write_same_sectors) {
		err = -EOPNOTSUPP;
		goto end_io;
	}

	// Schedulers read the task's I/O context; a failure to make one only costs them their data.
	WARN_ON_ONCE(irqs_disabled());
	if (!current->io_context)
		create_task_io_context(current, GFP_ATOMIC, q->node);
	// A bio over its group's limit is parked and submitted again later.
	if (blk_throtl_bio(q, bio))
		return false;
	trace_block_bio_queue(q, bio);
	return true;

end_io:
	bio_endio(bio, err);
	return false;
}

void generic_make_request(struct bio *bio)
{
	struct bio_list bio_list_on_stack;

	if (!generic_make_request_checks(bio))
		return;

	// A make_request_fn further up this task's stack runs what it submits after it returns:
	// stacked devices need constant stack.
	if (current->bio_list) {
		bio_list_add(current->bio_list, bio);
		return;
	}

	BUG_ON(bio->bi_next);
	bio_list_init(&bio_list_on_stack);
	current->bio_list = &bio_list_on_stack;
	do {
		struct request_queue *q = bdev_get_queue(bio->bi_bdev);

		q->make_request_fn(q, bio);
		bio = bio_list_pop(current->bio_list);
	} while (bio);
	current->bio_list = nullptr;
}
EXPORT_SYMBOL(generic_make_request);

void submit_bio(int rw, struct bio *bio)
{
	bio->bi_rw |= (unsigned int)rw;

	if (bio_has_data(bio)) {
		unsigned int count;

		if (unlikely(rw & REQ_WRITE_SAME))
			count = queue_logical_block_size(bdev_get_queue(bio->bi_bdev)) >> 9;
		else
			count = bio_sectors(bio);

		if (rw & WRITE) {
			count_vm_events(PGPGOUT, count);
		} else {
			current->ioac.read_bytes += bio->bi_iter.bi_size;
			count_vm_events(PGPGIN, count);
		}
		if (unlikely(block_dump)) {
			char b[BDEVNAME_SIZE];

			printk(KERN_DEBUG "%s(%d): %s block %llu on %s (%u sectors)\n", current->comm,
			       current->pid, (rw & WRITE) ? "WRITE" : "READ",
			       (unsigned long long)bio->bi_iter.bi_sector, bdevname(bio->bi_bdev, b),
			       count);
		}
	}
	generic_make_request(bio);
}
EXPORT_SYMBOL(submit_bio);

// ---- requests from bios -----------------------------------------------------------------------

void blk_rq_bio_prep(struct request_queue *q, struct request *rq, struct bio *bio)
{
	rq->cmd_flags |= bio->bi_rw & REQ_WRITE;
	if (bio_has_data(bio))
		rq->nr_phys_segments = bio_phys_segments(q, bio);
	rq->__data_len = bio->bi_iter.bi_size;
	if (bio_integrity(bio))
		rq->nr_integrity_segments = (unsigned short)blk_rq_count_integrity_sg(q, bio);
	rq->bio = rq->biotail = bio;
	if (bio->bi_bdev)
		rq->rq_disk = bio->bi_bdev->bd_disk;
}
EXPORT_SYMBOL(blk_rq_bio_prep);

void init_request_from_bio(struct request *req, struct bio *bio)
{
	req->cmd_type = REQ_TYPE_FS;
	req->cmd_flags |= bio->bi_rw & REQ_COMMON_MASK;
	if (bio->bi_rw & REQ_RAHEAD)
		req->cmd_flags |= REQ_FAILFAST_MASK;
	req->errors = 0;
	req->__sector = bio->bi_iter.bi_sector;
	req->ioprio = bio_prio(bio);
	blk_rq_bio_prep(req->q, req, bio);
}
EXPORT_SYMBOL(init_request_from_bio);

bool bio_attempt_back_merge(struct request_queue *q, struct request *req, struct bio *bio)
{
	const u64 ff = bio->bi_rw & REQ_FAILFAST_MASK;

	if (!ll_back_merge_fn(q, req, bio))
		return false;
	if ((req->cmd_flags & REQ_FAILFAST_MASK) != ff)
		blk_rq_set_mixed_merge(req);
	trace_block_bio_backmerge(q, req, bio);
	req->biotail->bi_next = bio;
	req->biotail = bio;
	req->__data_len += bio->bi_iter.bi_size;
	req->ioprio = ioprio_best(req->ioprio, bio_prio(bio));
	blk_account_io_start(req, false);
	return true;
}
EXPORT_SYMBOL(bio_attempt_back_merge);

bool bio_attempt_front_merge(struct request_queue *q, struct request *req, struct bio *bio)
{
	const u64 ff = bio->bi_rw & REQ_FAILFAST_MASK;

	if (!ll_front_merge_fn(q, req, bio))
		return false;
	if ((req->cmd_flags & REQ_FAILFAST_MASK) != ff)
		blk_rq_set_mixed_merge(req);
	trace_block_bio_frontmerge(q, req, bio);
	bio->bi_next = req->bio;
	req->bio = bio;
	req->__sector = bio->bi_iter.bi_sector;
	req->__data_len += bio->bi_iter.bi_size;
	req->ioprio = ioprio_best(req->ioprio, bio_prio(bio));
	blk_account_io_start(req, false);
	return true;
}
EXPORT_SYMBOL(bio_attempt_front_merge);

bool blk_attempt_plug_merge(struct request_queue *q, struct bio *bio,
			    unsigned int *request_count)
{
	struct blk_plug *plug = current->plug;
	struct request *rq;
	struct list_head *plug_list;

	if (!plug)
		return false;
	*request_count = 0;
	plug_list = q->mq_ops ? &plug->mq_list : &plug->list;

	// The newest request is the likeliest neighbour.
	list_for_each_entry_reverse(rq, plug_list, queuelist) {
		int el_ret;
		bool merged = false;

		if (rq->q == q)
			(*request_count)++;
		if (rq->q != q || !blk_rq_merge_ok(rq, bio))
			continue;
		el_ret = blk_try_merge(rq, bio);
		if (el_ret == ELEVATOR_BACK_MERGE)
			merged = bio_attempt_back_merge(q, rq, bio);
		else if (el_ret == ELEVATOR_FRONT_MERGE)
			merged = bio_attempt_front_merge(q, rq, bio);
		if (merged)
			return true;
	}
	return false;
}
EXPORT_SYMBOL(blk_attempt_plug_merge);

void blk_queue_bio(struct request_queue *q, struct bio *bio)
{
	const bool sync = !!(bio->bi_rw & REQ_SYNC);
	struct blk_plug *plug;
	int el_ret, where = ELEVATOR_INSERT_SORT;
	struct request *req;
	unsigned int request_count = 0;
	u64 rw_flags;

	blk_queue_bounce(q, &bio);

	if (bio_integrity_enabled(bio) && bio_integrity_prep(bio)) {
		bio_endio(bio, -EIO);
		return;
	}

	if (bio->bi_rw & (REQ_FLUSH | REQ_FUA)) {
		spin_lock_irq(q->queue_lock);
		where = ELEVATOR_INSERT_FLUSH;
		goto get_rq;
	}

	if (!blk_queue_nomerges(q)) {
		if (blk_attempt_plug_merge(q, bio, &request_count))
			return;
	} else {
		request_count = 0;
	}

	spin_lock_irq(q->queue_lock);
	el_ret = elv_merge(q, &req, bio);
	if (el_ret == ELEVATOR_BACK_MERGE) {
		if (bio_attempt_back_merge(q, req, bio)) {
			elv_bio_merged(q, req, bio);
			if (!attempt_back_merge(q, req))
				elv_merged_request(q, req, el_ret);
			goto out_unlock;
		}
	} else if (el_ret == ELEVATOR_FRONT_MERGE) {
		if (bio_attempt_front_merge(q, req, bio)) {
			elv_bio_merged(q, req, bio);
			if (!attempt_front_merge(q, req))
				elv_merged_request(q, req, el_ret);
			goto out_unlock;
		}
	}

get_rq:
	rw_flags = bio_data_dir(bio);
	if (sync)
		rw_flags |= REQ_SYNC;

	req = blk_get_request_for_bio(q, rw_flags, bio, GFP_NOIO);
	if (IS_ERR(req)) {
		bio_endio(bio, (int)PTR_ERR(req));
		goto out_unlock;
	}
	// The request came back with the queue lock released.
	init_request_from_bio(req, bio);
	if (blk_queue_flag(q, QF_SAME_COMP))
		req->cpu = raw_smp_processor_id();

	plug = current->plug;
	if (plug) {
		if (!request_count) {
			trace_block_plug(q);
		} else if (request_count >= BLK_MAX_REQUEST_COUNT) {
			blk_flush_plug_list(plug, false);
			trace_block_plug(q);
		}
		list_add_tail(&req->queuelist, &plug->list);
		blk_account_io_start(req, true);
	} else {
		spin_lock_irq(q->queue_lock);
		blk_account_io_start(req, true);
		__elv_add_request(q, req, where);
		__blk_run_queue(q);
out_unlock:
		spin_unlock_irq(q->queue_lock);
	}
}
EXPORT_SYMBOL(blk_queue_bio);

// ---- plugging ---------------------------------------------------------------------------------

void blk_start_plug(struct blk_plug *plug)
{
	struct task_struct *tsk = current;

	INIT_LIST_HEAD(&plug->list);
	INIT_LIST_HEAD(&plug->mq_list);
	INIT_LIST_HEAD(&plug->cb_list);
	// A nested plug stays private and is flushed when it is finished.
	if (!tsk->plug)
		tsk->plug = plug;
}
EXPORT_SYMBOL(blk_start_plug);

static int plug_rq_cmp(void *priv, struct list_head *a, struct list_head *b)
{
	struct request *rqa = container_of(a, struct request, queuelist);
	struct request *rqb = container_of(b, struct request, queuelist);

	(void)priv;
	// list_sort is stable and puts a before b unless the answer is positive.
	if (rqa->q != rqb->q)
		return (uintptr_t)rqa->q > (uintptr_t)rqb->q ? 1 : -1;
	return rqa->__sector > rqb->__sector ? 1 : (rqa->__sector < rqb->__sector ? -1 : 0);
}

static void queue_unplugged(struct request_queue *q, unsigned int depth, bool from_schedule)
{
	trace_block_unplug(q, depth, !from_schedule);
	// The scheduler is about to switch away: the driver's request_fn must not run here.
	if (from_schedule)
		blk_run_queue_async(q);
	else
		__blk_run_queue(q);
	spin_unlock(q->queue_lock);
}

static void flush_plug_callbacks(struct blk_plug *plug, bool from_schedule)
{
	LIST_HEAD(callbacks);

	while (!list_empty(&plug->cb_list)) {
		list_splice_init(&plug->cb_list, &callbacks);
		while (!list_empty(&callbacks)) {
			struct blk_plug_cb *cb =
				list_first_entry(&callbacks, struct blk_plug_cb, list);

			list_del(&cb->list);
			cb->callback(cb, from_schedule);
		}
	}
}

struct blk_plug_cb *blk_check_plugged(blk_plug_cb_fn unplug, void *data, int size)
{
	struct blk_plug *plug = current->plug;
	struct blk_plug_cb *cb;

	if (!plug)
		return nullptr;
	list_for_each_entry(cb, &plug->cb_list, list)
		if (cb->callback == unplug && cb->data == data)
			return cb;

	BUG_ON(size < (int)sizeof(*cb));
	cb = (struct blk_plug_cb *)kzalloc(size, GFP_ATOMIC);
	if (cb) {
		cb->data = data;
		cb->callback = unplug;
		list_add(&cb->list, &plug->cb_list);
	}
	return cb;
}
EXPORT_SYMBOL(blk_check_plugged);

void blk_flush_plug_list(struct blk_plug *plug, bool from_schedule)
{
	struct request_queue *q = nullptr;
	unsigned long flags;
	struct request *rq;
	LIST_HEAD(list);
	unsigned int depth = 0;

	flush_plug_callbacks(plug, from_schedule);
	if (!list_empty(&plug->mq_list))
		blk_mq_flush_plug_list(plug, from_schedule);
	if (list_empty(&plug->list))
		return;

	list_splice_init(&plug->list, &list);
	list_sort(nullptr, &list, plug_rq_cmp);

	// One interrupt-off section for the batch, one lock hold per run of a queue's requests.
	local_irq_save(flags);
	while (!list_empty(&list)) {
		rq = list_entry_rq(list.next);
		list_del_init(&rq->queuelist);
		BUG_ON(!rq->q);
		if (rq->q != q) {
			if (q)
				queue_unplugged(q, depth, from_schedule);
			q = rq->q;
			depth = 0;
			spin_lock(q->queue_lock);
		}
		if (unlikely(blk_queue_dying(q))) {
			__blk_end_request_all(rq, -ENODEV);
			continue;
		}
		if (rq->cmd_flags & (REQ_FLUSH | REQ_FUA))
			__elv_add_request(q, rq, ELEVATOR_INSERT_FLUSH);
		else
			__elv_add_request(q, rq, ELEVATOR_INSERT_SORT_MERGE);
		depth++;
	}
	if (q)
		queue_unplugged(q, depth, from_schedule);
	local_irq_restore(flags);
}
EXPORT_SYMBOL(blk_flush_plug_list);

void blk_finish_plug(struct blk_plug *plug)
{
	blk_flush_plug_list(plug, false);
	if (plug == current->plug)
		current->plug = nullptr;
}
EXPORT_SYMBOL(blk_finish_plug);
