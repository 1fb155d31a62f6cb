// Queue limits: the defaults of a new queue, the minimums the setters enforce (with their
// messages), block-size raising, the drain and flush setters, and stacking alignment.
#include "blk_fixture.h"
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/errno.h>

static void limits_rfn(struct request_queue *q)
{
	(void)q;
}

static void limits_defaults(struct ktest *t)
{
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
	struct queue_limits *l;

	KTEST_ASSERT(t, f);
	l = &f->q->limits;
	KTEST_EXPECT_EQ(t, l->max_segments, 128);
	KTEST_EXPECT_EQ(t, l->max_segment_size, 65536);
	KTEST_EXPECT_EQ(t, l->max_sectors, 255);
	KTEST_EXPECT_EQ(t, l->max_hw_sectors, 255);
	KTEST_EXPECT_EQ(t, l->logical_block_size, 512);
	KTEST_EXPECT_EQ(t, l->cluster, 1);
	KTEST_EXPECT_EQ(t, l->max_discard_sectors, 0);
	KTEST_EXPECT_EQ(t, l->bounce_pfn, blk_max_low_pfn);
	KTEST_EXPECT_EQ(t, f->q->dma_alignment, 511);
	KTEST_EXPECT_EQ(t, f->q->nr_requests, 128);
	KTEST_EXPECT_EQ(t, f->q->queue_flags & QUEUE_FLAG_DEFAULT_RQ, QUEUE_FLAG_DEFAULT_RQ);
	blk_fix_destroy(f);

	// A queue that was never registered stays in its initial bypass.
	spinlock_t lock;
	struct request_queue *q;

	spin_lock_init(&lock);
	q = blk_init_queue(limits_rfn, &lock);
	KTEST_ASSERT(t, q);
	KTEST_EXPECT(t, blk_queue_bypass(q));
	KTEST_EXPECT_EQ(t, q->bypass_depth, 1);
	blk_cleanup_queue(q);
}

// Values below the minimums are raised with the message; n << 9 must not wrap into a "small"
// value (the hardware maximum is compared in sectors).
static void limits_minimums(struct ktest *t)
{
	static const struct {
		unsigned int set, want;
		bool message;
	} hw[] = {
		{ 7, 8, true }, { 8, 8, false }, { 0, 8, true }, { 1u << 23, 1u << 23, false },
		{ 0xFFFFFFFFu, 0xFFFFFFFFu, false },
	};
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
	struct ktest_log log;

	KTEST_ASSERT(t, f);
	for (const auto &c : hw) {
		ktest_log_start(&log);
		blk_queue_max_hw_sectors(f->q, c.set);
		KTEST_EXPECT_MSG(t, f->q->limits.max_hw_sectors == c.want &&
					    f->q->limits.max_sectors == c.want,
				 "set %u: %u/%u", c.set, f->q->limits.max_hw_sectors,
				 f->q->limits.max_sectors);
		KTEST_EXPECT_EQ(t, ktest_log_count(&log, "blk_limits_max_hw_sectors: set to minimum 8"),
				c.message ? 1 : 0);
	}
	ktest_log_start(&log);
	blk_queue_max_segments(f->q, 0);
	KTEST_EXPECT_EQ(t, f->q->limits.max_segments, 1);
	blk_queue_segment_boundary(f->q, 0x7FF);
	KTEST_EXPECT_EQ(t, f->q->limits.seg_boundary_mask, 0xFFF);
	blk_queue_max_segment_size(f->q, 100);
	KTEST_EXPECT_EQ(t, f->q->limits.max_segment_size, 4096);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "blk_queue_max_segments: set to minimum 1"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "blk_queue_segment_boundary: set to minimum fff"),
			1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "blk_queue_max_segment_size: set to minimum 4096"),
			1);

	// A drain needs a spare segment.
	KTEST_EXPECT_EQ(t, blk_queue_dma_drain(f->q, nullptr, nullptr, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, f->q->limits.max_segments, 1);
	blk_fix_destroy(f);
}

static void limits_block_sizes_and_flush(struct ktest *t)
{
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);

	KTEST_ASSERT(t, f);
	blk_queue_logical_block_size(f->q, 4096);
	KTEST_EXPECT_EQ(t, f->q->limits.physical_block_size, 4096);
	KTEST_EXPECT_EQ(t, f->q->limits.io_min, 4096);
	blk_queue_io_min(f->q, 512);
	KTEST_EXPECT_EQ(t, f->q->limits.io_min, 4096);

	blk_queue_flush(f->q, (unsigned int)(REQ_FLUSH | REQ_FUA));
	KTEST_EXPECT_EQ(t, f->q->flush_flags, (unsigned int)(REQ_FLUSH | REQ_FUA));
	blk_queue_flush(f->q, (unsigned int)REQ_FLUSH);
	KTEST_EXPECT_EQ(t, f->q->flush_flags, (unsigned int)REQ_FLUSH);
	blk_fix_destroy(f);
}

// A bottom with 4096-byte blocks at sector 1 is 3584 bytes off alignment: a top aligned at 0
// with 4096-byte blocks is then misaligned.
static void limits_stacking(struct ktest *t)
{
	struct queue_limits top, bottom;

	blk_set_stacking_limits(&top);
	blk_set_default_limits(&bottom);
	bottom.physical_block_size = bottom.io_min = 4096;
	top.physical_block_size = top.io_min = 4096;
	KTEST_EXPECT_EQ(t, blk_stack_limits(&top, &bottom, 1), -1);
	KTEST_EXPECT_EQ(t, top.misaligned, 1);
	KTEST_EXPECT_EQ(t, top.max_write_same_sectors, 0);
	KTEST_EXPECT_EQ(t, top.max_sectors, 255);

	blk_set_stacking_limits(&top);
	blk_set_default_limits(&bottom);
	top.max_discard_sectors = 99;
	KTEST_EXPECT_EQ(t, blk_stack_limits(&top, &bottom, 8), 0);
	KTEST_EXPECT_EQ(t, top.max_discard_sectors, 99);
	KTEST_EXPECT_EQ(t, top.misaligned, 0);
}

KTEST_SUITE(block_limits, KTEST_CASE(limits_defaults), KTEST_CASE(limits_minimums),
	    KTEST_CASE(limits_block_sizes_and_flush), KTEST_CASE(limits_stacking));
