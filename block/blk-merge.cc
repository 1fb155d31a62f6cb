// Segments and request merging: how many scatter/gather pieces a bio or request needs under the
// queue's limits, whether a bio may join a request, whether two requests may become one, and the
// scatterlist a driver receives.
//
// Callers hold the queue lock (single-queue) or own the request; nothing here locks.
#include "blk.h"
#include <norvo/blk-integrity.h>
#include <norvo/genhd.h>
#include <norvo/ioprio.h>
#include <norvo/scatterlist.h>
#include <norvo/mm.h>
#include <norvo/highmem.h>
#include <norvo/string.h>
#include <norvo/jiffies.h>
#include <norvo/export.h>

// Counts scatter/gather segments and uses the counts to decide merges. __blk_recalc_rq_segments
// does the walk, and blk_recount_segments caches its result in a bio under BIO_F_SEG_VALID. For a
// bio, blk_rq_merge_ok tests compatibility, blk_try_merge picks the end, and ll_back_merge_fn or
// ll_front_merge_fn charges its segments to the request. For two requests, attempt_merge checks
// both and splices the second's bios onto the first. blk_rq_map_sg repeats the adjacency tests
// when it fills the scatterlist, so they must stay in step with the count.
static inline phys_addr_t bvec_phys(const struct bio_vec *bv)
{
	return page_to_phys(bv->bv_page) + bv->bv_offset;
}

static inline bool biovec_phys_mergeable(const struct bio_vec *a, const struct bio_vec *b)
{
	return bvec_phys(a) + a->bv_len == bvec_phys(b);
}

// Both ends in one window of (mask + 1) bytes; the 32-bit mask keeps the upper halves equal.
static inline bool biovec_seg_boundary(struct request_queue *q, const struct bio_vec *a,
				       const struct bio_vec *b)
{
	// ORing in the mask gives the last address of the window an end lies in. With mask 0xffff, a
	// start at 0x1f000 and a last byte at 0x1ffff both give 0x1ffff and pass; a last byte at
	// 0x20000 gives 0x2ffff and fails.
	u64 mask = queue_segment_boundary(q);

	return (bvec_phys(a) | mask) == ((bvec_phys(b) + b->bv_len - 1) | mask);
}

static inline bool bvec_high(struct request_queue *q, const struct bio_vec *bv)
{
	return page_to_pfn(bv->bv_page) > queue_bounce_pfn(q);
}

// Besides the count, this leaves the first segment's size in the first bio and the last segment's
// size in the last one, where blk_phys_contig_segment reads them. A stored size is replaced here
// only by a larger one.
static unsigned int __blk_recalc_rq_segments(struct request_queue *q, struct bio *bio,
					     bool no_sg_merge)
{
	struct bio_vec bv, bvprv = {};
	unsigned int cluster, seg_size, nr_phys_segs;
	struct bio *fbio, *bbio;
	struct bvec_iter iter;
	// Starting true sends the first vector to new_segment, so the empty bvprv is never compared.
	bool high, highprv = true;

	if (!bio)
		return 0;
	if (bio->bi_rw & (REQ_DISCARD | REQ_WRITE_SAME))
		return 1;

	fbio = bio;
	cluster = q->limits.cluster;
	seg_size = 0;
	nr_phys_segs = 0;
	bbio = bio;
	for (; bio; bio = bio->bi_next) {
		bio_for_each_segment(bv, bio, iter) {
			if (no_sg_merge)
				goto new_segment;
			high = bvec_high(q, &bv);
			if (!high && !highprv && cluster) {
				if (seg_size + bv.bv_len > queue_max_segment_size(q))
					goto new_segment;
				if (!biovec_phys_mergeable(&bvprv, &bv))
					goto new_segment;
				if (!biovec_seg_boundary(q, &bvprv, &bv))
					goto new_segment;
				seg_size += bv.bv_len;
				bvprv = bv;
				continue;
			}
new_segment:
			// seg_size still describes the segment being closed, so the first one's size must be
			// saved before the reset below.
			if (nr_phys_segs == 1 && seg_size > fbio->bi_seg_front_size)
				fbio->bi_seg_front_size = seg_size;
			nr_phys_segs++;
			bvprv = bv;
			seg_size = bv.bv_len;
			highprv = no_sg_merge ? highprv : bvec_high(q, &bv);
		}
		bbio = bio;
	}
	if (nr_phys_segs == 1 && seg_size > fbio->bi_seg_front_size)
		fbio->bi_seg_front_size = seg_size;
	if (seg_size > bbio->bi_seg_back_size)
		bbio->bi_seg_back_size = seg_size;
	return nr_phys_segs;
}

void blk_recalc_rq_segments(struct request *rq)
{
	bool no_sg_merge = blk_queue_flag(rq->q, QF_NO_SG_MERGE);

	rq->nr_phys_segments = __blk_recalc_rq_segments(rq->q, rq->bio, no_sg_merge);
}

void blk_recount_segments(struct request_queue *q, struct bio *bio)
{
	unsigned short seg_cnt;

	if (bio_flagged(bio, BIO_F_CLONED))
		seg_cnt = bio_segments(bio);
	else
		seg_cnt = bio->bi_vcnt;

	// Taking each vector as a segment will do while the count stays below the limit. At the limit
	// or above, the full walk runs with merging on, even on a QF_NO_SG_MERGE queue, because
	// joining neighbours may lower the count.
	if (blk_queue_flag(q, QF_NO_SG_MERGE) && seg_cnt < queue_max_segments(q)) {
		bio->bi_phys_segments = seg_cnt;
	} else {
		struct bio *nxt = bio->bi_next;

		// The walk follows bi_next, so a bio already chained in a request is detached first;
		// otherwise its successors would be counted too.
		bio->bi_next = nullptr;
		bio->bi_phys_segments = __blk_recalc_rq_segments(q, bio, false);
		bio->bi_next = nxt;
	}
	bio_set_flag(bio, BIO_F_SEG_VALID);
}
EXPORT_SYMBOL(blk_recount_segments);

// The last vector of a bio: the one whose length is what its iterator has left.
static struct bio_vec bio_last_vec(struct bio *bio)
{
	struct bio_vec bv = {}, last = {};
	struct bvec_iter iter;

	bio_for_each_segment(bv, bio, iter)
		last = bv;
	return last;
}

static bool blk_phys_contig_segment(struct request_queue *q, struct bio *bio, struct bio *nxt)
{
	struct bio_vec end_bv, nxt_bv;

	if (!q->limits.cluster)
		return false;
	if (bio->bi_seg_back_size + nxt->bi_seg_front_size > queue_max_segment_size(q))
		return false;
	if (!bio_has_data(bio))
		return true;
	end_bv = bio_last_vec(bio);
	nxt_bv = bio_iovec(nxt);
	if (!biovec_phys_mergeable(&end_bv, &nxt_bv))
		return false;
	return biovec_seg_boundary(q, &end_bv, &nxt_bv);
}

int blk_rq_max_sectors(const struct request *rq)
{
	struct request_queue *q = rq->q;
	unsigned int base;

	if (unlikely(rq->cmd_type == REQ_TYPE_BLOCK_PC))
		return q->limits.max_hw_sectors;
	if (unlikely(rq->cmd_flags & REQ_DISCARD))
		base = min(q->limits.max_discard_sectors, 0x7FFFFFu);
	else if (unlikely(rq->cmd_flags & REQ_WRITE_SAME))
		base = q->limits.max_write_same_sectors;
	else
		base = q->limits.max_sectors;
	if (q->limits.chunk_sectors) {
		unsigned int chunk = q->limits.chunk_sectors;
		// The mask needs a power-of-two chunk. With chunk 256 and position 1000, 1000 & 255 is
		// 232, which leaves 24 sectors; a position on a boundary leaves the whole 256.
		unsigned int left = chunk - (unsigned int)(blk_rq_pos(rq) & (chunk - 1));

		base = min(base, left);
	}
	return (int)base;
}

static int ll_merge_refused(struct request_queue *q, struct request *req)
{
	// Once refused, later bios do not retry this request.
	req->cmd_flags |= REQ_NOMERGE;
	if (req == q->last_merge)
		q->last_merge = nullptr;
	return 0;
}

static int ll_new_hw_segment(struct request_queue *q, struct request *req, struct bio *bio)
{
	int nr_phys_segs = bio_phys_segments(q, bio);

	// Touching ends are not discounted: 3 plus 2 counts as 5 even if blk_rq_map_sg later needs 4
	// entries. nr_phys_segments changes only once both checks pass.
	if (req->nr_phys_segments + nr_phys_segs > queue_max_segments(q))
		return ll_merge_refused(q, req);
	if (!blk_integrity_merge_bio(q, req, bio))
		return ll_merge_refused(q, req);
	req->nr_phys_segments += nr_phys_segs;
	return 1;
}

int ll_back_merge_fn(struct request_queue *q, struct request *req, struct bio *bio)
{
	if (blk_rq_sectors(req) + bio_sectors(bio) > (unsigned int)blk_rq_max_sectors(req))
		return ll_merge_refused(q, req);
	if (!bio_flagged(req->biotail, BIO_F_SEG_VALID))
		blk_recount_segments(q, req->biotail);
	if (!bio_flagged(bio, BIO_F_SEG_VALID))
		blk_recount_segments(q, bio);
	return ll_new_hw_segment(q, req, bio);
}

int ll_front_merge_fn(struct request_queue *q, struct request *req, struct bio *bio)
{
	if (blk_rq_sectors(req) + bio_sectors(bio) > (unsigned int)blk_rq_max_sectors(req))
		return ll_merge_refused(q, req);
	if (!bio_flagged(bio, BIO_F_SEG_VALID))
		blk_recount_segments(q, bio);
	if (!bio_flagged(req->bio, BIO_F_SEG_VALID))
		blk_recount_segments(q, req->bio);
	return ll_new_hw_segment(q, req, bio);
}

static void *bio_data_ptr(struct bio *bio)
{
	if (!bio_has_data(bio))
		return nullptr;
	return (char *)page_address(bio_page(bio)) + bio_offset(bio);
}

// The earlier data must end on a page boundary and the later data must start on one. With
// 4096-byte pages, offset 512 and length 3584 end at 4096, and 4096 & 4095 is 0.
static bool req_gap_ok(struct request *req, struct bio *next_first)
{
	struct bio_vec last = req->biotail->bi_io_vec[req->biotail->bi_vcnt - 1];

	return next_first->bi_io_vec[0].bv_offset == 0 &&
	       ((last.bv_offset + last.bv_len) & (PAGE_SIZE - 1)) == 0;
}

bool blk_rq_merge_ok(struct request *rq, struct bio *bio)
{
	const unsigned int kind = (unsigned int)(REQ_DISCARD | REQ_SECURE | REQ_WRITE_SAME);

	if (!rq_mergeable(rq) || !bio_mergeable(bio))
		return false;
	if ((rq->cmd_flags & kind) != (bio->bi_rw & kind))
		return false;
	if (bio_data_dir(bio) != (unsigned int)rq_data_dir(rq))
		return false;
	if (rq->rq_disk != bio->bi_bdev->bd_disk)
		return false;
	if (!rq->q->mq_ops && rq->special)
		return false;
	// Write-same repeats one payload over the whole range, so both sides must point at the very
	// same buffer; equal contents at another address do not count.
	if ((rq->cmd_flags & REQ_WRITE_SAME) && bio_data_ptr(rq->bio) != bio_data_ptr(bio))
		return false;
	if (blk_queue_flag(rq->q, QF_SG_GAPS) && !req_gap_ok(rq, bio))
		return false;
	return true;
}
EXPORT_SYMBOL(blk_rq_merge_ok);

// Looks at position alone and leaves compatibility to blk_rq_merge_ok. For a request at sector 100
// with 8 sectors, a bio at 108 goes to the back and an 8-sector bio at 92 to the front.
int blk_try_merge(struct request *rq, struct bio *bio)
{
	if (blk_rq_pos(rq) + blk_rq_sectors(rq) == bio->bi_iter.bi_sector)
		return ELEVATOR_BACK_MERGE;
	if (blk_rq_pos(rq) - bio_sectors(bio) == bio->bi_iter.bi_sector)
		return ELEVATOR_FRONT_MERGE;
	return ELEVATOR_NO_MERGE;
}
EXPORT_SYMBOL(blk_try_merge);

// Once merged, one request-wide failfast setting cannot speak for every bio, so the bits are
// copied down to each. An already mixed request is left alone, since its bios may differ and ORing
// again would blur them.
void blk_rq_set_mixed_merge(struct request *rq)
{
	u64 ff = rq->cmd_flags & REQ_FAILFAST_MASK;
	struct bio *bio;

	if (rq->cmd_flags & REQ_MIXED_MERGE)
		return;
	for (bio = rq->bio; bio; bio = bio->bi_next) {
		WARN_ON_ONCE((bio->bi_rw & REQ_FAILFAST_MASK) &&
			     (bio->bi_rw & REQ_FAILFAST_MASK) != ff);
		bio->bi_rw |= (unsigned int)ff;
	}
	rq->cmd_flags |= REQ_MIXED_MERGE;
}
EXPORT_SYMBOL(blk_rq_set_mixed_merge);

static bool ll_merge_requests_fn(struct request_queue *q, struct request *req,
				 struct request *next)
{
	int total_phys_segments;
	unsigned int seg_size = req->biotail->bi_seg_back_size + next->bio->bi_seg_front_size;

	if (!q->mq_ops && (req->special || next->special))
		return false;
	if (blk_queue_flag(q, QF_SG_GAPS) && !req_gap_ok(req, next->bio))
		return false;
	if (blk_rq_sectors(req) + blk_rq_sectors(next) > (unsigned int)blk_rq_max_sectors(req))
		return false;

	total_phys_segments = req->nr_phys_segments + next->nr_phys_segments;
	// Contiguous ends fuse into one segment, so 3 and 2 give 4. If a side had a single segment,
	// that segment is now also the merged request's first or last, so the size kept at that outer
	// end grows too.
	if (blk_phys_contig_segment(q, req->biotail, next->bio)) {
		if (req->nr_phys_segments == 1)
			req->bio->bi_seg_front_size = seg_size;
		if (next->nr_phys_segments == 1)
			next->biotail->bi_seg_back_size = seg_size;
		total_phys_segments--;
	}
	if (total_phys_segments > queue_max_segments(q))
		return false;
	if (!blk_integrity_merge_rq(q, req, next))
		return false;
	req->nr_phys_segments = total_phys_segments;
	// The merged request carries both payload chains.
	req->nr_integrity_segments += next->nr_integrity_segments;
	return true;
}

// The absorbed request will not complete by itself, so its in-flight count and partition reference
// are dropped here. Statistics are rounded first, while the old count still holds.
static void blk_account_io_merge(struct request *req)
{
	if (blk_do_io_stat(req)) {
		struct hd_struct *part = req->part;
		int cpu = part_stat_lock();

		part_round_stats(cpu, part);
		part_dec_in_flight(part, rq_data_dir(req));
		hd_struct_put(part);
		part_stat_unlock();
	}
}

// Returns 1 when next has been absorbed and put, after which the caller must not use it, and 0
// when both stay apart. The refusals all come before request flags, links and data length change.
static int attempt_merge(struct request_queue *q, struct request *req, struct request *next)
{
	const u64 kind = REQ_DISCARD | REQ_SECURE | REQ_WRITE_SAME;

	if (!rq_mergeable(req) || !rq_mergeable(next))
		return 0;
	if ((req->cmd_flags & kind) != (next->cmd_flags & kind))
		return 0;
	if (blk_rq_pos(req) + blk_rq_sectors(req) != blk_rq_pos(next))
		return 0;
	if (rq_data_dir(req) != rq_data_dir(next) || req->rq_disk != next->rq_disk ||
	    (!q->mq_ops && next->special))
		return 0;
	if ((req->cmd_flags & REQ_WRITE_SAME) && bio_data_ptr(req->bio) != bio_data_ptr(next->bio))
		return 0;
	if (!ll_merge_requests_fn(q, req, next))
		return 0;

	// Runs before the splice, while each chain still matches its own request's flags.
	if (((req->cmd_flags | next->cmd_flags) & REQ_MIXED_MERGE) ||
	    (req->cmd_flags & REQ_FAILFAST_MASK) != (next->cmd_flags & REQ_FAILFAST_MASK)) {
		blk_rq_set_mixed_merge(req);
		blk_rq_set_mixed_merge(next);
	}
	// Keeps the earlier start, so the merged request is as old as its oldest part.
	if (time_after(req->start_time, next->start_time))
		req->start_time = next->start_time;

	req->biotail->bi_next = next->bio;
	req->biotail = next->biotail;
	req->__data_len += blk_rq_bytes(next);

	elv_merge_requests(q, req, next);
	blk_account_io_merge(next);

	req->ioprio = ioprio_best(req->ioprio, next->ioprio);
	if (next->cpu != -1)
		req->cpu = next->cpu;

	// req holds these bios now; next must not reach them while it is being released.
	next->bio = nullptr;
	__blk_put_request(q, next);
	return 1;
}

int attempt_back_merge(struct request_queue *q, struct request *rq)
{
	struct request *next = elv_latter_request(q, rq);

	if (next)
		return attempt_merge(q, rq, next);
	return 0;
}

int attempt_front_merge(struct request_queue *q, struct request *rq)
{
	// Here rq is the one absorbed: after a return of 1, prev survives and rq must not be used.
	struct request *prev = elv_former_request(q, rq);

	if (prev)
		return attempt_merge(q, prev, rq);
	return 0;
}

int blk_attempt_req_merge(struct request_queue *q, struct request *rq, struct request *next)
{
	return attempt_merge(q, rq, next);
}

// *sg is the last entry filled, or null before the first. sg_next returns null past an end mark,
// so a mark left from an earlier use has to be cleared before stepping.
static void blk_sg_fill(struct scatterlist **sg, struct scatterlist *sglist, struct bio_vec *bv)
{
	if (!*sg) {
		*sg = sglist;
	} else {
		sg_unmark_end(*sg);
		*sg = sg_next(*sg);
	}
	sg_set_page(*sg, bv->bv_page, bv->bv_len, bv->bv_offset);
}

// Ignores the bounce limit and QF_NO_SG_MERGE and joins across bio borders, so it can return fewer
// entries than nr_phys_segments.
int blk_rq_map_sg(struct request_queue *q, struct request *rq, struct scatterlist *sglist)
{
	struct bio_vec bv, bvprv = {};
	struct scatterlist *sg = nullptr;
	struct bvec_iter iter;
	struct bio *bio;
	int nsegs = 0;
	bool have_prev = false;

	if (!rq->bio)
		return 0;
	if (rq->bio->bi_rw & REQ_DISCARD) {
		if (rq->bio->bi_vcnt) {
			bv = bio_iovec(rq->bio);
			blk_sg_fill(&sg, sglist, &bv);
			nsegs = 1;
		}
		goto out;
	}
	if (rq->bio->bi_rw & REQ_WRITE_SAME) {
		bv = bio_iovec(rq->bio);
		blk_sg_fill(&sg, sglist, &bv);
		nsegs = 1;
		goto out;
	}

	for (bio = rq->bio; bio; bio = bio->bi_next) {
		bio_for_each_segment(bv, bio, iter) {
			if (sg && have_prev && q->limits.cluster &&
			    sg->length + bv.bv_len <= queue_max_segment_size(q) &&
			    biovec_phys_mergeable(&bvprv, &bv) && biovec_seg_boundary(q, &bvprv, &bv)) {
				sg->length += bv.bv_len;
			} else {
				blk_sg_fill(&sg, sglist, &bv);
				nsegs++;
			}
			bvprv = bv;
			have_prev = true;
		}
	}

	if (unlikely(rq->cmd_flags & REQ_COPY_USER) && (blk_rq_bytes(rq) & q->dma_pad_mask)) {
		// Rounds the length up to the pad boundary: with mask 3 and 510 bytes, (3 & ~510) + 1 is
		// 2, giving 512. extra_len records this apart from the data length.
		unsigned int pad_len = (q->dma_pad_mask & ~blk_rq_bytes(rq)) + 1;

		sg->length += pad_len;
		rq->extra_len += pad_len;
	}
	// The drain buffer takes one more entry after the data, so sglist needs room for it. For
	// writes it is zeroed, so no old contents go out.
	if (q->dma_drain_size && q->dma_drain_needed(rq)) {
		if (rq->cmd_flags & REQ_WRITE)
			memset(q->dma_drain_buffer, 0, q->dma_drain_size);
		sg_unmark_end(sg);
		sg = sg_next(sg);
		sg_set_page(sg, virt_to_page(q->dma_drain_buffer), q->dma_drain_size,
			    offset_in_page(q->dma_drain_buffer));
		nsegs++;
		rq->extra_len += q->dma_drain_size;
	}
out:
	if (sg)
		sg_mark_end(sg);
	return nsegs;
}
EXPORT_SYMBOL(blk_rq_map_sg);
