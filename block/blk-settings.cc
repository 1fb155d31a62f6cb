// Queue limits and the setters of a queue's driver callbacks: what a device can take in one
// request, raised to sane minimums as drivers set them, and folded together by stacking drivers.
//
// Setters run while a driver sets up (or rebuilds) its queue, before it carries I/O: no locks.
#include "blk.h"
#include <norvo/genhd.h>
#include <norvo/bootmem.h>
#include <norvo/lcm.h>
#include <norvo/log2.h>
#include <norvo/gcd.h>
#include <norvo/math64.h>
#include <norvo/printk.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/errno.h>

unsigned long blk_max_low_pfn;
EXPORT_SYMBOL(blk_max_low_pfn);
unsigned long blk_max_pfn;

void blk_queue_prep_rq(struct request_queue *q, prep_rq_fn_t *v)
{
	q->prep_rq_fn = v;
}
EXPORT_SYMBOL(blk_queue_prep_rq);

void blk_queue_unprep_rq(struct request_queue *q, unprep_rq_fn_t *v)
{
	q->unprep_rq_fn = v;
}
EXPORT_SYMBOL(blk_queue_unprep_rq);

void blk_queue_merge_bvec(struct request_queue *q, merge_bvec_fn_t *v)
{
	q->merge_bvec_fn = v;
}
EXPORT_SYMBOL(blk_queue_merge_bvec);

void blk_queue_softirq_done(struct request_queue *q, softirq_done_fn_t *v)
{
	q->softirq_done_fn = v;
}
EXPORT_SYMBOL(blk_queue_softirq_done);

void blk_queue_rq_timed_out(struct request_queue *q, rq_timed_out_fn_t *v)
{
	q->rq_timed_out_fn = v;
}
EXPORT_SYMBOL(blk_queue_rq_timed_out);

void blk_queue_lld_busy(struct request_queue *q, lld_busy_fn_t *v)
{
	q->lld_busy_fn = v;
}
EXPORT_SYMBOL(blk_queue_lld_busy);

void blk_queue_rq_timeout(struct request_queue *q, unsigned int v)
{
	q->rq_timeout = v;
}
EXPORT_SYMBOL(blk_queue_rq_timeout);

void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int v)
{
	q->limits.max_discard_sectors = v;
}
EXPORT_SYMBOL(blk_queue_max_discard_sectors);

void blk_queue_max_write_same_sectors(struct request_queue *q, unsigned int v)
{
	q->limits.max_write_same_sectors = v;
}
EXPORT_SYMBOL(blk_queue_max_write_same_sectors);

void blk_queue_io_opt(struct request_queue *q, unsigned int v)
{
	q->limits.io_opt = v;
}
EXPORT_SYMBOL(blk_queue_io_opt);

void blk_queue_dma_pad(struct request_queue *q, unsigned int v)
{
	q->dma_pad_mask = v;
}
EXPORT_SYMBOL(blk_queue_dma_pad);

void blk_queue_dma_alignment(struct request_queue *q, int mask)
{
	q->dma_alignment = mask;
}
EXPORT_SYMBOL(blk_queue_dma_alignment);

void blk_limits_io_opt(struct queue_limits *limits, unsigned int opt)
{
	limits->io_opt = opt;
}
EXPORT_SYMBOL(blk_limits_io_opt);

void blk_set_default_limits(struct queue_limits *lim)
{
	lim->max_segments = BLK_MAX_SEGMENTS;
	lim->max_integrity_segments = 0;
	lim->seg_boundary_mask = BLK_SEG_BOUNDARY_MASK;
	lim->max_segment_size = BLK_MAX_SEGMENT_SIZE;
	lim->max_sectors = lim->max_hw_sectors = BLK_SAFE_MAX_SECTORS;
	lim->chunk_sectors = 0;
	lim->max_write_same_sectors = 0;
	lim->max_discard_sectors = 0;
	lim->discard_granularity = 0;
	lim->discard_alignment = 0;
	lim->discard_misaligned = 0;
	lim->discard_zeroes_data = 0;
	lim->logical_block_size = lim->physical_block_size = lim->io_min = 512;
	lim->bounce_pfn = 0xFFFFFFFFUL;
	lim->alignment_offset = 0;
	lim->io_opt = 0;
	lim->misaligned = 0;
	lim->cluster = 1;
}
EXPORT_SYMBOL(blk_set_default_limits);

void blk_set_stacking_limits(struct queue_limits *lim)
{
	blk_set_default_limits(lim);
	// What the bottoms allow comes in through blk_stack_limits: start from "anything".
	lim->discard_zeroes_data = 1;
	lim->max_segments = 0xFFFF;
	lim->max_hw_sectors = 0xFFFFFFFFu;
	lim->max_segment_size = 0xFFFFFFFFu;
	lim->max_sectors = 0xFFFFFFFFu;
	lim->max_write_same_sectors = 0xFFFFFFFFu;
}
EXPORT_SYMBOL(blk_set_stacking_limits);

void blk_queue_bounce_limit(struct request_queue *q, u64 max_addr)
{
	unsigned long b_pfn = (unsigned long)(max_addr >> PAGE_SHIFT);
	int dma = 0;

	q->bounce_gfp = GFP_NOIO;
	// A device that cannot reach all of low memory bounces through the DMA zone.
	if (b_pfn < blk_max_low_pfn)
		dma = 1;
	q->limits.bounce_pfn = b_pfn;
	if (dma) {
		init_emergency_isa_pool();
		q->bounce_gfp = GFP_NOIO | __GFP_DMA;
	}
}
EXPORT_SYMBOL(blk_queue_bounce_limit);

void blk_queue_make_request(struct request_queue *q, make_request_fn_t *mfn)
{
	q->make_request_fn = mfn;
	q->nr_requests = BLKDEV_MAX_RQ;
	blk_queue_dma_alignment(q, 511);
	blk_queue_congestion_threshold(q);
	q->nr_batching = BLK_BATCH_REQ;
	blk_set_default_limits(&q->limits);
	blk_queue_bounce_limit(q, (u64)blk_max_low_pfn << PAGE_SHIFT);
}
EXPORT_SYMBOL(blk_queue_make_request);

// A test of n << 9 against 4096 would wrap for n of 2^23 and up: sectors are compared directly.
void blk_limits_max_hw_sectors(struct queue_limits *limits, unsigned int max_hw_sectors)
{
	if (max_hw_sectors < (PAGE_SIZE >> 9)) {
		max_hw_sectors = PAGE_SIZE >> 9;
		printk(KERN_INFO "%s: set to minimum %d\n", "blk_limits_max_hw_sectors",
		       max_hw_sectors);
	}
	limits->max_sectors = limits->max_hw_sectors = max_hw_sectors;
}
EXPORT_SYMBOL(blk_limits_max_hw_sectors);

void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors)
{
	blk_limits_max_hw_sectors(&q->limits, max_hw_sectors);
}
EXPORT_SYMBOL(blk_queue_max_hw_sectors);

void blk_queue_chunk_sectors(struct request_queue *q, unsigned int chunk_sectors)
{
	BUG_ON(!is_power_of_2(chunk_sectors));
	q->limits.chunk_sectors = chunk_sectors;
}
EXPORT_SYMBOL(blk_queue_chunk_sectors);

void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments)
{
	if (!max_segments) {
		max_segments = 1;
		printk(KERN_INFO "%s: set to minimum %d\n", "blk_queue_max_segments", max_segments);
	}
	q->limits.max_segments = max_segments;
}
EXPORT_SYMBOL(blk_queue_max_segments);

void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size)
{
	if (max_size < PAGE_SIZE) {
		max_size = PAGE_SIZE;
		printk(KERN_INFO "%s: set to minimum %d\n", "blk_queue_max_segment_size", max_size);
	}
	q->limits.max_segment_size = max_size;
}
EXPORT_SYMBOL(blk_queue_max_segment_size);

void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask)
{
	if (mask < PAGE_SIZE - 1) {
		mask = PAGE_SIZE - 1;
		printk(KERN_INFO "%s: set to minimum %lx\n", "blk_queue_segment_boundary", mask);
	}
	q->limits.seg_boundary_mask = mask;
}
EXPORT_SYMBOL(blk_queue_segment_boundary);

void blk_queue_logical_block_size(struct request_queue *q, unsigned short size)
{
	q->limits.logical_block_size = size;
	if (q->limits.physical_block_size < size)
		q->limits.physical_block_size = size;
	if (q->limits.io_min < q->limits.physical_block_size)
		q->limits.io_min = q->limits.physical_block_size;
}
EXPORT_SYMBOL(blk_queue_logical_block_size);

void blk_queue_physical_block_size(struct request_queue *q, unsigned int size)
{
	q->limits.physical_block_size = size;
	if (q->limits.physical_block_size < q->limits.logical_block_size)
		q->limits.physical_block_size = q->limits.logical_block_size;
	if (q->limits.io_min < q->limits.physical_block_size)
		q->limits.io_min = q->limits.physical_block_size;
}
EXPORT_SYMBOL(blk_queue_physical_block_size);

void blk_queue_alignment_offset(struct request_queue *q, unsigned int offset)
{
	q->limits.alignment_offset = offset & (q->limits.physical_block_size - 1);
	q->limits.misaligned = 0;
}
EXPORT_SYMBOL(blk_queue_alignment_offset);

void blk_limits_io_min(struct queue_limits *limits, unsigned int min)
{
	limits->io_min = min;
	if (limits->io_min < limits->logical_block_size)
		limits->io_min = limits->logical_block_size;
	if (limits->io_min < limits->physical_block_size)
		limits->io_min = limits->physical_block_size;
}
EXPORT_SYMBOL(blk_limits_io_min);

void blk_queue_io_min(struct request_queue *q, unsigned int min)
{
	blk_limits_io_min(&q->limits, min);
}
EXPORT_SYMBOL(blk_queue_io_min);

void blk_queue_update_dma_pad(struct request_queue *q, unsigned int mask)
{
	if (mask > q->dma_pad_mask)
		q->dma_pad_mask = mask;
}
EXPORT_SYMBOL(blk_queue_update_dma_pad);

void blk_queue_update_dma_alignment(struct request_queue *q, int mask)
{
	BUG_ON(mask > (int)PAGE_SIZE);
	if (mask > (int)q->dma_alignment)
		q->dma_alignment = mask;
}
EXPORT_SYMBOL(blk_queue_update_dma_alignment);

int blk_queue_dma_drain(struct request_queue *q, dma_drain_needed_fn_t *dma_drain_needed,
			void *buf, unsigned int size)
{
	if (queue_max_segments(q) < 2)
		return -EINVAL;
	// One segment stays free for the drain buffer.
	blk_queue_max_segments(q, queue_max_segments(q) - 1);
	q->dma_drain_needed = dma_drain_needed;
	q->dma_drain_buffer = buf;
	q->dma_drain_size = size;
	return 0;
}
EXPORT_SYMBOL(blk_queue_dma_drain);

void blk_queue_flush(struct request_queue *q, unsigned int flush)
{
	WARN_ON_ONCE(flush & ~(unsigned int)(REQ_FLUSH | REQ_FUA));
	if (WARN_ON_ONCE(!(flush & REQ_FLUSH) && (flush & REQ_FUA)))
		flush &= ~(unsigned int)REQ_FUA;
	q->flush_flags = flush & (unsigned int)(REQ_FLUSH | REQ_FUA);
}
EXPORT_SYMBOL(blk_queue_flush);

void blk_queue_flush_queueable(struct request_queue *q, bool queueable)
{
	q->flush_not_queueable = !queueable;
}
EXPORT_SYMBOL(blk_queue_flush_queueable);

// ---- stacking ---------------------------------------------------------------------------------

template <typename T> static inline T min_not_zero_t(T a, T b)
{
	if (!a)
		return b;
	if (!b)
		return a;
	return a < b ? a : b;
}

static unsigned int sector_mod(sector_t s, unsigned int d)
{
	return do_div(s, d);
}

int blk_stack_limits(struct queue_limits *t, struct queue_limits *b, sector_t start)
{
	unsigned int top, bottom, alignment, ret = 0;
	unsigned int old_alignment_offset = t->alignment_offset;

	t->max_sectors = min_not_zero_t(t->max_sectors, b->max_sectors);
	t->max_hw_sectors = min_not_zero_t(t->max_hw_sectors, b->max_hw_sectors);
	t->bounce_pfn = min_not_zero_t(t->bounce_pfn, b->bounce_pfn);
	t->seg_boundary_mask = min_not_zero_t(t->seg_boundary_mask, b->seg_boundary_mask);
	t->max_segments = min_not_zero_t(t->max_segments, b->max_segments);
	t->max_integrity_segments =
		min_not_zero_t(t->max_integrity_segments, b->max_integrity_segments);
	t->max_segment_size = min_not_zero_t(t->max_segment_size, b->max_segment_size);
	t->max_write_same_sectors = min(t->max_write_same_sectors, b->max_write_same_sectors);
	t->misaligned |= b->misaligned;

	{
		unsigned int granularity = max(b->physical_block_size, b->io_min);
		unsigned int r = sector_mod(start, granularity >> 9) << 9;

		alignment = (granularity + b->alignment_offset - r) % granularity;
	}

	if (t->alignment_offset != alignment) {
		top = max(t->physical_block_size, t->io_min) + t->alignment_offset;
		bottom = max(b->physical_block_size, b->io_min) + alignment;
		if (max(top, bottom) % min(top, bottom)) {
			t->misaligned = 1;
			ret = -1;
		}
	}

	t->logical_block_size = max(t->logical_block_size, b->logical_block_size);
	t->physical_block_size = max(t->physical_block_size, b->physical_block_size);
	t->io_min = max(t->io_min, b->io_min);
	t->io_opt = lcm_not_zero(t->io_opt, b->io_opt);
	t->cluster &= b->cluster;
	t->discard_zeroes_data &= b->discard_zeroes_data;

	if (t->physical_block_size & (t->logical_block_size - 1)) {
		t->physical_block_size = t->logical_block_size;
		t->misaligned = 1;
		ret = -1;
	}
	if (t->io_min & (t->physical_block_size - 1)) {
		t->io_min = t->physical_block_size;
		t->misaligned = 1;
		ret = -1;
	}
	if (t->io_opt & (t->physical_block_size - 1)) {
		t->io_opt = 0;
		t->misaligned = 1;
		ret = -1;
	}
	t->raid_partial_stripes_expensive =
		max(t->raid_partial_stripes_expensive, b->raid_partial_stripes_expensive);

	t->alignment_offset = lcm_not_zero(old_alignment_offset, alignment) %
			      max(t->physical_block_size, t->io_min);
	if (t->alignment_offset & (t->logical_block_size - 1)) {
		t->misaligned = 1;
		ret = -1;
	}

	if (b->discard_granularity) {
		unsigned int d_alignment = 0;

		if (b->max_discard_sectors && b->discard_granularity >= 512) {
			unsigned int d = b->discard_granularity >> 9;
			unsigned int r = sector_mod(start, d);

			d_alignment = ((b->discard_alignment >> 9) + d - r) % d << 9;
		}
		if (t->discard_granularity != 0 && t->discard_alignment != d_alignment) {
			top = t->discard_granularity + t->discard_alignment;
			bottom = b->discard_granularity + d_alignment;
			if (max(top, bottom) % min(top, bottom))
				t->discard_misaligned = 1;
		}
		t->max_discard_sectors = min_not_zero_t(t->max_discard_sectors,
							 b->max_discard_sectors);
		t->discard_granularity = max(t->discard_granularity, b->discard_granularity);
		t->discard_alignment = lcm_not_zero(t->discard_alignment, d_alignment) %
				       t->discard_granularity;
	}
	return (int)ret;
}
EXPORT_SYMBOL(blk_stack_limits);

int bdev_stack_limits(struct queue_limits *t, struct block_device *bdev, sector_t start)
{
	struct request_queue *bq = bdev_get_queue(bdev);

	start += bdev->bd_part->start_sect;
	return blk_stack_limits(t, &bq->limits, start);
}
EXPORT_SYMBOL(bdev_stack_limits);

void blk_queue_stack_limits(struct request_queue *t, struct request_queue *b)
{
	blk_stack_limits(&t->limits, &b->limits, 0);
}
EXPORT_SYMBOL(blk_queue_stack_limits);

void disk_stack_limits(struct gendisk *disk, struct block_device *bdev, sector_t offset)
{
	struct request_queue *t = disk->queue;

	if (bdev_stack_limits(&t->limits, bdev, offset >> 9) < 0) {
		char top[BDEVNAME_SIZE], bottom[BDEVNAME_SIZE];

		disk_name(disk, 0, top);
		bdevname(bdev, bottom);
		printk(KERN_NOTICE "%s: Warning: Device %s is misaligned\n", top, bottom);
	}
}
EXPORT_SYMBOL(disk_stack_limits);

static int __init blk_settings_init(void)
{
	blk_max_low_pfn = max_low_pfn - 1;
	blk_max_pfn = max_pfn - 1;
	return 0;
}
subsys_initcall(blk_settings_init);
