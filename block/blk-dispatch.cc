// Request dispatch, completion and I/O accounting: what a request_fn driver calls to take
// requests and to end them, and the disk statistics they feed.
//
// Peek, start, dequeue, requeue, finish and the __blk_end_* forms run with the queue lock held
// and interrupts off; blk_end_* take it only for the final step, since ending bios needs none.
// Statistics are per CPU with preemption off; in-flight counts and partition references are
// atomic.
#include "blk.h"
#include <trace/events/block.h>
#include <norvo/genhd.h>
#include <norvo/sched.h>
#include <norvo/timekeeping.h>
#include <norvo/printk.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include <norvo/rcupdate.h>

// ---- statistics -------------------------------------------------------------------------------

static void part_round_stats_single(int cpu, struct hd_struct *part, unsigned long now)
{
	int inflight;

	// Two calls within one jiffy have no interval to charge. The stamp is already current, so the
	// second call leaves without reading the in-flight count.
	if (now == part->stamp)
		return;
	inflight = part_in_flight(part);
	// The in-flight count must still be the one that held since the last stamp. With stamp 100,
	// now 110 and 2 requests in flight, time_in_queue grows by 20 and io_ticks by 10. An idle
	// interval adds nothing, but the stamp below moves all the same, so idle time isn't charged to
	// the next request.
	if (inflight) {
		__part_stat_add(cpu, part, time_in_queue, inflight * (now - part->stamp));
		__part_stat_add(cpu, part, io_ticks, (now - part->stamp));
	}
	part->stamp = now;
}

void part_round_stats(int cpu, struct hd_struct *part)
{
	unsigned long now = jiffies;

	// I/O on a partition also keeps the whole disk busy, so part0 is brought up to the same
	// instant first. For part0 itself partno is 0 and one update is enough.
	if (part->partno)
		part_round_stats_single(cpu, &part_to_disk(part)->part0, now);
	part_round_stats_single(cpu, part, now);
}
EXPORT_SYMBOL(part_round_stats);

void blk_account_io_start(struct request *rq, bool new_io)
{
	struct hd_struct *part;
	int rw = rq_data_dir(rq);
	int cpu;

	if (!blk_do_io_stat(rq))
		return;
	cpu = part_stat_lock();
	// A merge joins a request that was counted when it was new. It reuses the partition stored
	// then and takes no second reference or in-flight count.
	if (!new_io) {
		part = rq->part;
		part_stat_inc(cpu, part, merges[rw]);
	} else {
		// RCU keeps the looked-up partition structure in memory until the reference is taken. That
		// reference stays with rq->part until blk_account_io_done drops it.
		rcu_read_lock();
		part = disk_map_sector_rcu(rq->rq_disk, blk_rq_pos(rq));
		// A partition deleted meanwhile leaves its I/O to the whole disk.
		if (!hd_struct_try_get(part)) {
			part = &rq->rq_disk->part0;
			hd_struct_get(part);
		}
		rcu_read_unlock();
		// The time up to now is charged with the old count before this request raises it. In the
		// other order the request would be billed for time before it existed.
		part_round_stats(cpu, part);
		part_inc_in_flight(part, rw);
		rq->part = part;
	}
	part_stat_unlock();
}
EXPORT_SYMBOL(blk_account_io_start);

void blk_account_io_completion(struct request *req, unsigned int bytes)
{
	if (blk_do_io_stat(req)) {
		const int rw = rq_data_dir(req);
		int cpu = part_stat_lock();

		// Bytes become 512-byte sectors, so 4096 bytes add 8. A partial completion counts its own
		// bytes here, while ios and ticks wait for blk_account_io_done.
		part_stat_add(cpu, req->part, sectors[rw], bytes >> 9);
		part_stat_unlock();
	}
}
EXPORT_SYMBOL(blk_account_io_completion);

void blk_account_io_done(struct request *req)
{
	// A flush sequence's steps are the caller's one request: it is counted when it ends.
	if (blk_do_io_stat(req) && !(req->cmd_flags & REQ_FLUSH_SEQ)) {
		unsigned long duration = jiffies - req->start_time;
		const int rw = rq_data_dir(req);
		struct hd_struct *part = req->part;
		int cpu = part_stat_lock();

		part_stat_inc(cpu, part, ios[rw]);
		part_stat_add(cpu, part, ticks[rw], duration);
		// Rounding comes before the decrement so that the interval now ending still includes this
		// request. The partition reference goes last, after the final use of part.
		part_round_stats(cpu, part);
		part_dec_in_flight(part, rw);
		hd_struct_put(part);
		part_stat_unlock();
	}
}
EXPORT_SYMBOL(blk_account_io_done);

// ---- dispatch ---------------------------------------------------------------------------------

unsigned int blk_rq_cur_bytes(const struct request *rq)
{
	// A request with no bio has no current piece. A bio that carries a size but no data pages has
	// no vector to read, so its whole remaining size is the piece; otherwise it is the current
	// vector's length.
	if (!rq->bio)
		return 0;
	if (!bio_has_data(rq->bio))
		return rq->bio->bi_iter.bi_size;
	return bio_iovec(rq->bio).bv_len;
}
EXPORT_SYMBOL(blk_rq_cur_bytes);

struct request *__elv_next_request(struct request_queue *q)
{
	struct request *rq;

	// Requests already on queue_head go out first, even while a flush is in flight. The flush test
	// and the elevator are reached once the list is empty. A nonzero answer from the elevator
	// means it moved something onto queue_head, so the loop looks again.
	for (;;) {
		if (!list_empty(&q->queue_head))
			return list_entry_rq(q->queue_head.next);
		// This call also records that dispatch was held back, which makes flush_end_io run the
		// queue again. Without that record a returned nullptr could leave the queue idle with work
		// waiting.
		if (blk_flush_pending_blocks_dispatch(q))
			return nullptr;
		if (unlikely(blk_queue_bypass(q)) || !q->elevator ||
		    !q->elevator->type->ops.elevator_dispatch_fn(q, 0))
			return nullptr;
		(void)rq;
	}
}

// While the device is being suspended or resumed only power-management requests go out.
static struct request *blk_pm_peek_request(struct request_queue *q, struct request *rq)
{
	// A suspended device gets nothing, not even a REQ_PM request. In the states between suspended
	// and active REQ_PM passes, and a queue without dev isn't restricted.
	if (q->dev && (q->rpm_status == RPM_SUSPENDED ||
		       (q->rpm_status != RPM_ACTIVE && !(rq->cmd_flags & REQ_PM))))
		return nullptr;
	return rq;
}

void blk_dequeue_request(struct request *rq)
{
	struct request_queue *q = rq->q;

	BUG_ON(list_empty(&rq->queuelist));
	BUG_ON(rq->cmd_flags & REQ_HASHED);
	// The node is reinitialised, not just unlinked, because blk_requeue_request and
	// blk_finish_request both insist that queuelist is empty.
	list_del_init(&rq->queuelist);
	if (blk_rq_counts_in_flight(rq)) {
		q->in_flight[rq_sync_class(rq)]++;
		rq->io_start_time_ns = ktime_get_ns();
	}
}
EXPORT_SYMBOL(blk_dequeue_request);

void blk_start_request(struct request *req)
{
	// The request leaves the queue before its timer is armed, so what the timer watches already
	// belongs to the driver. The residue starts as the full length, for both directions of a bidi
	// request.
	blk_dequeue_request(req);
	req->resid_len = blk_rq_bytes(req);
	if (unlikely(blk_bidi_rq(req)))
		req->next_rq->resid_len = blk_rq_bytes(req->next_rq);
	BUG_ON(test_bit(REQ_ATOM_COMPLETE, &req->atomic_flags));
	blk_add_timer(req);
}
EXPORT_SYMBOL(blk_start_request);

struct request *blk_peek_request(struct request_queue *q)
{
	struct request *rq;
	int ret;

	// The request returned is still on the queue: a driver may peek, find no room and peek again
	// to get the same one. It must call blk_start_request before ending it. The loop goes round
	// again just when preparation kills a request.
	while ((rq = __elv_next_request(q)) != nullptr) {
		rq = blk_pm_peek_request(q, rq);
		if (!rq)
			break;

		// REQ_STARTED makes activation and the issue trace happen on the first peek, not on
		// repeated ones.
		if (!(rq->cmd_flags & REQ_STARTED)) {
			if (rq->cmd_flags & REQ_SORTED)
				elv_activate_rq(q, rq);
			// Marked even when preparation defers: it is no longer a merge target.
			rq->cmd_flags |= REQ_STARTED;
			trace_block_rq_issue(q, rq);
		}
		// end_sector follows the request being issued: position 100 with 8 sectors gives 108.
		// While a different request is marked as the boundary it stays put, and reaching the
		// boundary request clears the mark.
		if (!q->boundary_rq || q->boundary_rq == rq) {
			q->end_sector = blk_rq_pos(rq) + blk_rq_sectors(rq);
			q->boundary_rq = nullptr;
		}
		// REQ_DONTPREP means an earlier peek finished the preparation. Leaving here keeps the
		// drain segment below from being added a second time.
		if (rq->cmd_flags & REQ_DONTPREP)
			break;
		// The drain buffer takes one more scatter entry, and it must be counted before prep_rq_fn
		// sizes its table.
		if (q->dma_drain_size && blk_rq_bytes(rq))
			rq->nr_phys_segments++;
		if (!q->prep_rq_fn)
			break;

		ret = q->prep_rq_fn(q, rq);
		if (ret == BLKPREP_OK)
			break;
		// The drain segment is taken back because the next peek adds it again: 3 segments become
		// 4, then 3. With REQ_DONTPREP set that next peek skips the addition, so the count is left
		// alone.
		if (ret == BLKPREP_DEFER) {
			if (q->dma_drain_size && blk_rq_bytes(rq) && !(rq->cmd_flags & REQ_DONTPREP))
				--rq->nr_phys_segments;
			rq = nullptr;
			break;
		}
		// Starting the request first takes it off the queue, as blk_finish_request requires.
		// REQ_QUIET keeps the error out of the log, and the loop moves on to the next request.
		if (ret == BLKPREP_KILL) {
			rq->cmd_flags |= REQ_QUIET;
			blk_start_request(rq);
			__blk_end_request_all(rq, -EIO);
			continue;
		}
		printk(KERN_ERR "%s: bad return=%d\n", "blk_peek_request", ret);
		break;
	}
	return rq;
}
EXPORT_SYMBOL(blk_peek_request);

struct request *blk_fetch_request(struct request_queue *q)
{
	struct request *rq = blk_peek_request(q);

	if (rq)
		blk_start_request(rq);
	return rq;
}
EXPORT_SYMBOL(blk_fetch_request);

void blk_requeue_request(struct request_queue *q, struct request *rq)
{
	// The timer is stopped before the complete mark is cleared, so a request on its way back to
	// the queue isn't timed out. The mark has to be clear because blk_start_request refuses a
	// request that still carries it.
	blk_delete_timer(rq);
	blk_clear_rq_complete(rq);
	trace_block_rq_requeue(q, rq);
	// Its tag goes back (and it leaves the tagged list) before it waits to be started again.
	if (blk_rq_tagged(rq))
		blk_queue_end_tag(q, rq);
	BUG_ON(!list_empty(&rq->queuelist));
	elv_requeue_request(q, rq);
}
EXPORT_SYMBOL(blk_requeue_request);

void blk_unprep_request(struct request *req)
{
	struct request_queue *q = req->q;

	// With the flag gone, a later peek prepares the request afresh. The driver's hook then
	// releases what its preparation set up.
	req->cmd_flags &= ~REQ_DONTPREP;
	if (q->unprep_rq_fn)
		q->unprep_rq_fn(q, req);
}
EXPORT_SYMBOL(blk_unprep_request);

void blk_add_request_payload(struct request *rq, struct page *page, unsigned int len)
{
	// The request must already have a bio with room for one vector. That vector is overwritten in
	// place, and the sizes in the vector, bio and request are set together because completion
	// counts down all of them. The sector isn't touched, so a command can cover one range and
	// transfer a payload of another length.
	struct bio *bio = rq->bio;

	bio->bi_io_vec->bv_page = page;
	bio->bi_io_vec->bv_offset = 0;
	bio->bi_io_vec->bv_len = len;
	bio->bi_iter.bi_size = len;
	bio->bi_vcnt = 1;
	bio->bi_phys_segments = 1;
	rq->__data_len = rq->resid_len = len;
	rq->nr_phys_segments = 1;
}
EXPORT_SYMBOL(blk_add_request_payload);

// ---- completion -------------------------------------------------------------------------------

static const char *blk_error_class(int error)
{
	// The text is used for the log line alone; the error code itself reaches the bios unchanged.
	switch (error) {
	case -ENOLINK:
		return "recoverable transport";
	case -EREMOTEIO:
		return "critical target";
	case -EBADE:
		return "critical nexus";
	case -ETIMEDOUT:
		return "timeout";
	case -ENOSPC:
		return "critical space allocation";
	case -ENODATA:
		return "critical medium";
	default:
		return "I/O";
	}
}

static void req_bio_endio(struct request *rq, struct bio *bio, unsigned int nbytes, int error)
{
	// An error clears the up-to-date bit, and the bit stays cleared across partial completions. If
	// the first half of a bio fails and the second succeeds, the second call finds it clear and
	// the bio still ends with -EIO.
	if (error)
		clear_bit(BIO_F_UPTODATE, (unsigned long *)&bio->bi_flags);
	else if (!bio_flagged(bio, BIO_F_UPTODATE))
		error = -EIO;
	if (unlikely(rq->cmd_flags & REQ_QUIET))
		set_bit(BIO_F_QUIET, (unsigned long *)&bio->bi_flags);
	bio_advance(bio, nbytes);
	// A flush sequence ends its bio itself, once every step is done.
	if (bio->bi_iter.bi_size == 0 && !(rq->cmd_flags & REQ_FLUSH_SEQ))
		bio_endio(bio, error);
}

bool blk_update_request(struct request *req, int error, unsigned int nr_bytes)
{
	unsigned int total_bytes;

	trace_block_rq_complete(req->q, req, nr_bytes);
	// Nothing is left to end, as with a flush request that carries no bio. False tells the caller
	// to finish the request.
	if (!req->bio)
		return false;

	if (req->cmd_type == REQ_TYPE_FS) {
		req->errors = 0;
		if (error && !(req->cmd_flags & REQ_QUIET)) {
			printk_ratelimited(KERN_ERR "%s: %s error, dev %s, sector %llu\n",
					   "blk_update_request", blk_error_class(error),
					   req->rq_disk ? req->rq_disk->disk_name : "?",
					   (unsigned long long)blk_rq_pos(req));
		}
	}

	blk_account_io_completion(req, nr_bytes);

	total_bytes = 0;
	// Take bios of 4096 and 8192 bytes at sector 100, with nr_bytes 6144. The first bio ends, the
	// second advances by 2048, __data_len drops from 12288 to 6144 and the sector becomes 112. The
	// result is true, since data remains.
	while (req->bio) {
		struct bio *bio = req->bio;
		unsigned int bio_bytes = min(bio->bi_iter.bi_size, nr_bytes);

		// req->bio moves on before the bio is ended, because ending it may free it and bi_next
		// with it.
		if (bio_bytes == bio->bi_iter.bi_size)
			req->bio = bio->bi_next;
		req_bio_endio(req, bio, bio_bytes, error);
		total_bytes += bio_bytes;
		nr_bytes -= bio_bytes;
		// The test follows the work, so a call with 0 bytes still ends an empty bio at the head.
		if (!nr_bytes)
			break;
	}

	if (!req->bio) {
		req->__data_len = 0;
		return false;
	}

	req->__data_len -= total_bytes;
	if (req->cmd_type == REQ_TYPE_FS)
		req->__sector += total_bytes >> 9;

	// In a mixed request the fail-fast bits are those of the leading bio. That bio may have just
	// changed, and blk_rq_err_bytes relies on the flags matching it.
	if (req->cmd_flags & REQ_MIXED_MERGE) {
		req->cmd_flags &= ~REQ_FAILFAST_MASK;
		req->cmd_flags |= req->bio->bi_rw & REQ_FAILFAST_MASK;
	}
	// The remaining length can't be shorter than the piece at its head. If it is, the state is
	// logged and the length raised so that the driver transfers at least that piece.
	if (blk_rq_bytes(req) < blk_rq_cur_bytes(req)) {
		blk_dump_rq_flags(req, "request botched");
		req->__data_len = blk_rq_cur_bytes(req);
	}
	blk_recalc_rq_segments(req);
	return true;
}
EXPORT_SYMBOL(blk_update_request);

static bool blk_update_bidi_request(struct request *rq, int error, unsigned int nr_bytes,
				    unsigned int bidi_bytes)
{
	// True means bytes are still pending. The second direction is not touched until the first is
	// complete.
	if (blk_update_request(rq, error, nr_bytes))
		return true;
	if (unlikely(blk_bidi_rq(rq)) && blk_update_request(rq->next_rq, error, bidi_bytes))
		return true;
	// The entropy pool takes no disk timings in this kernel.
	return false;
}

void blk_finish_request(struct request *req, int error)
{
	// Tag, timer and preparation are released and the accounting is closed while the request is
	// still valid. After end_io or the final put it may be gone.
	if (blk_rq_tagged(req))
		blk_queue_end_tag(req->q, req);
	BUG_ON(!list_empty(&req->queuelist));
	blk_delete_timer(req);
	if (req->cmd_flags & REQ_DONTPREP)
		blk_unprep_request(req);
	blk_account_io_done(req);

	// With end_io set, the request passes to the callback, and so does any bidi partner: neither
	// is put here. Otherwise the partner goes first, because it is reached through req.
	if (req->end_io) {
		req->end_io(req, error);
	} else {
		if (blk_bidi_rq(req))
			__blk_put_request(req->next_rq->q, req->next_rq);
		__blk_put_request(req->q, req);
	}
}
EXPORT_SYMBOL(blk_finish_request);

bool blk_end_bidi_request(struct request *rq, int error, unsigned int nr_bytes,
			  unsigned int bidi_bytes)
{
	// The queue is read up front because rq may no longer exist when the lock is released.
	struct request_queue *q = rq->q;
	unsigned long flags;

	if (blk_update_bidi_request(rq, error, nr_bytes, bidi_bytes))
		return true;
	spin_lock_irqsave(q->queue_lock, flags);
	blk_finish_request(rq, error);
	spin_unlock_irqrestore(q->queue_lock, flags);
	return false;
}
EXPORT_SYMBOL(blk_end_bidi_request);

bool __blk_end_bidi_request(struct request *rq, int error, unsigned int nr_bytes,
			    unsigned int bidi_bytes)
{
	if (blk_update_bidi_request(rq, error, nr_bytes, bidi_bytes))
		return true;
	blk_finish_request(rq, error);
	return false;
}
EXPORT_SYMBOL(__blk_end_bidi_request);

bool blk_end_request(struct request *rq, int error, unsigned int nr_bytes)
{
	return blk_end_bidi_request(rq, error, nr_bytes, 0);
}
EXPORT_SYMBOL(blk_end_request);

void blk_end_request_all(struct request *rq, int error)
{
	// Each direction is ended with its own full length, so nothing can remain and a pending result
	// is a bug.
	unsigned int bidi_bytes = blk_bidi_rq(rq) ? blk_rq_bytes(rq->next_rq) : 0;
	bool pending = blk_end_bidi_request(rq, error, blk_rq_bytes(rq), bidi_bytes);

	BUG_ON(pending);
}
EXPORT_SYMBOL(blk_end_request_all);

bool blk_end_request_cur(struct request *rq, int error)
{
	return blk_end_request(rq, error, blk_rq_cur_bytes(rq));
}
EXPORT_SYMBOL(blk_end_request_cur);

bool blk_end_request_err(struct request *rq, int error)
{
	// The leading bytes are to be failed, so error must be negative; zero or a positive value
	// warns but still goes through.
	WARN_ON(error >= 0);
	return blk_end_request(rq, error, blk_rq_err_bytes(rq));
}
EXPORT_SYMBOL(blk_end_request_err);

bool __blk_end_request(struct request *rq, int error, unsigned int nr_bytes)
{
	return __blk_end_bidi_request(rq, error, nr_bytes, 0);
}
EXPORT_SYMBOL(__blk_end_request);

void __blk_end_request_all(struct request *rq, int error)
{
	unsigned int bidi_bytes = blk_bidi_rq(rq) ? blk_rq_bytes(rq->next_rq) : 0;
	bool pending = __blk_end_bidi_request(rq, error, blk_rq_bytes(rq), bidi_bytes);

	BUG_ON(pending);
}
EXPORT_SYMBOL(__blk_end_request_all);

bool __blk_end_request_cur(struct request *rq, int error)
{
	return __blk_end_request(rq, error, blk_rq_cur_bytes(rq));
}
EXPORT_SYMBOL(__blk_end_request_cur);

bool __blk_end_request_err(struct request *rq, int error)
{
	WARN_ON(error >= 0);
	return __blk_end_request(rq, error, blk_rq_err_bytes(rq));
}
EXPORT_SYMBOL(__blk_end_request_err);

unsigned int blk_rq_err_bytes(const struct request *rq)
{
	// With bios of 4096, 4096 and 8192 bytes where the third lacks the fail-fast bits, the result
	// is 8192 and the third stays for a retry. A bio with extra bits still counts, since the test
	// asks that all of ff be present. With ff at 0 every bio matches.
	u64 ff = rq->cmd_flags & REQ_FAILFAST_MASK;
	unsigned int bytes = 0;
	struct bio *bio;

	if (!(rq->cmd_flags & REQ_MIXED_MERGE))
		return blk_rq_bytes(rq);
	// Only the leading bios that share the first one's fail-fast bits fail with it.
	for (bio = rq->bio; bio; bio = bio->bi_next) {
		if ((bio->bi_rw & ff) != ff)
			break;
		bytes += bio->bi_iter.bi_size;
	}
	// A zero result for a request with data would let a caller end nothing and loop forever.
	BUG_ON(blk_rq_bytes(rq) && !bytes);
	return bytes;
}
EXPORT_SYMBOL(blk_rq_err_bytes);

void blk_dump_rq_flags(struct request *rq, const char *msg)
{
	printk(KERN_INFO "%s: dev %s: type=%x, flags=%llx\n", msg,
	       rq->rq_disk ? rq->rq_disk->disk_name : "?", (unsigned int)rq->cmd_type,
	       (unsigned long long)rq->cmd_flags);
	printk(KERN_INFO "  sector %llu, nr/cnr %u/%u\n", (unsigned long long)blk_rq_pos(rq),
	       blk_rq_sectors(rq), blk_rq_cur_sectors(rq));
	printk(KERN_INFO "  bio %p, biotail %p, len %u\n", rq->bio, rq->biotail, blk_rq_bytes(rq));
	if (rq->cmd_type == REQ_TYPE_BLOCK_PC) {
		printk(KERN_INFO "  cdb: ");
		for (int bit = 0; bit < BLK_MAX_CDB; bit++)
			printk(KERN_CONT "%02x ", rq->cmd[bit]);
		printk(KERN_CONT "\n");
	}
}
EXPORT_SYMBOL(blk_dump_rq_flags);

// ---- stacking ---------------------------------------------------------------------------------

int blk_rq_check_limits(struct request_queue *q, struct request *rq)
{
	if (!rq_mergeable(rq))
		return 0;
	if (blk_rq_sectors(rq) > (unsigned int)blk_rq_max_sectors(rq)) {
		printk(KERN_ERR "%s: over max size limit.\n", "blk_rq_check_limits");
		return -EIO;
	}
	// blk_rq_prep_clone copies the segment count from its source, so it is recounted before it is
	// held against this queue's limit.
	blk_recalc_rq_segments(rq);
	if (rq->nr_phys_segments > queue_max_segments(q)) {
		printk(KERN_ERR "%s: over max segments limit.\n", "blk_rq_check_limits");
		return -EIO;
	}
	return 0;
}
EXPORT_SYMBOL(blk_rq_check_limits);

int blk_insert_cloned_request(struct request_queue *q, struct request *rq)
{
	unsigned long flags;
	int where = ELEVATOR_INSERT_BACK;

	if (blk_rq_check_limits(q, rq))
		return -EIO;
	spin_lock_irqsave(q->queue_lock, flags);
	// The dying test and the insertion share one lock hold, so the queue can't be marked dying
	// between them by a holder of that lock. Accounting starts after the test, so a refusal leaves
	// no in-flight count or partition reference behind.
	if (unlikely(blk_queue_dying(q))) {
		spin_unlock_irqrestore(q->queue_lock, flags);
		return -ENODEV;
	}
	BUG_ON(!list_empty(&rq->queuelist));
	if (rq->cmd_flags & (REQ_FLUSH | REQ_FUA))
		where = ELEVATOR_INSERT_FLUSH;
	blk_account_io_start(rq, true);
	__elv_add_request(q, rq, where);
	if (where == ELEVATOR_INSERT_FLUSH)
		__blk_run_queue(q);
	spin_unlock_irqrestore(q->queue_lock, flags);
	return 0;
}
EXPORT_SYMBOL(blk_insert_cloned_request);

void blk_rq_unprep_clone(struct request *rq)
{
	struct bio *bio;

	while ((bio = rq->bio) != nullptr) {
		// The head moves on before the put, which may free the bio. The loop ends with rq->bio
		// null, so a second call does nothing.
		rq->bio = bio->bi_next;
		bio_put(bio);
	}
}
EXPORT_SYMBOL(blk_rq_unprep_clone);

int blk_rq_prep_clone(struct request *rq, struct request *rq_src, struct bio_set *bs, gfp_t gfp,
		      int (*bio_ctr)(struct bio *, struct bio *, void *), void *data)
{
	struct bio *bio, *bio_src;

	// rq must arrive initialised and without bios: a bio already there would be kept and the
	// clones linked behind it, and the flags below are ORed into what it holds.
	if (!bs)
		bs = fs_bio_set;
	__rq_for_each_bio(bio_src, rq_src) {
		bio = bio_clone_fast(bio_src, gfp, bs);
		if (!bio)
			goto free_and_out;
		if (bio_ctr && bio_ctr(bio, bio_src, data)) {
			// This clone isn't linked to rq yet, so the cleanup at the end wouldn't find it. A
			// constructor failure is reported as -ENOMEM, whatever value it returned.
			bio_put(bio);
			goto free_and_out;
		}
		if (rq->bio) {
			rq->biotail->bi_next = bio;
			rq->biotail = bio;
		} else {
			rq->bio = rq->biotail = bio;
		}
	}
	rq->cpu = rq_src->cpu;
	// REQ_NOMERGE keeps the clone the same extent as its source, so that completing one can be
	// matched to the other.
	rq->cmd_flags |= (rq_src->cmd_flags & REQ_COMMON_MASK) | REQ_NOMERGE;
	rq->cmd_type = rq_src->cmd_type;
	rq->__sector = blk_rq_pos(rq_src);
	rq->__data_len = blk_rq_bytes(rq_src);
	rq->nr_phys_segments = rq_src->nr_phys_segments;
	rq->ioprio = rq_src->ioprio;
	rq->extra_len = rq_src->extra_len;
	return 0;

free_and_out:
	blk_rq_unprep_clone(rq);
	return -ENOMEM;
}
EXPORT_SYMBOL(blk_rq_prep_clone);
