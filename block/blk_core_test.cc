// The request path from submit_bio to the driver: the end-of-device and capability checks,
// partition remapping, the flattened submission loop of stacked devices, plugging, request-list
// thresholds, and dispatch and completion of requests (preparation, partial completion, error
// reports, fail-fast bytes of mixed merges).
#include "blk_fixture.h"
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/sched.h>
#include <norvo/gfp.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/mm.h>
#include <norvo/string.h>
#include <norvo/vmstat.h>

// A bio that reaches the device's last sector passes; one sector more fails with both lines.
static void submit_end_of_device(struct ktest *t)
{
	static const struct {
		bool part;
		sector_t sector;
		unsigned int sectors;
		int want;
		bool eof;
	} cases[] = {
		{ false, BLK_FIX_SECTORS - 8, 8, 0, false },
		{ false, BLK_FIX_SECTORS - 7, 8, -EIO, true },
		{ false, BLK_FIX_SECTORS, 1, -EIO, true },
		{ true, BLK_FIX_PART_SECTORS - 8, 8, 0, false },
		{ true, BLK_FIX_PART_SECTORS - 7, 8, -EIO, true },
		// Wrap-around: a sector count larger than the device.
		{ false, 0, BLK_FIX_SECTORS + 8, -EIO, true },
	};
	struct blk_fix *f = blk_fix_create(BLK_FIX_BIO);

	KTEST_ASSERT(t, f);
	for (const auto &c : cases) {
		struct blk_fix_done done = {};
		unsigned int pages = 1; // the checks end the bio before any data moves
		struct bio *bio = blk_fix_bio(f, c.part ? &f->pbdev : &f->bdev, c.sector, pages, 4096,
					      &done);
		struct ktest_log log;
		bool eof;

		KTEST_ASSERT(t, bio);
		bio->bi_iter.bi_size = c.sectors << 9;
		bio_get(bio);
		ktest_log_start(&log);
		submit_bio(READ, bio);
		eof = bio_flagged(bio, BIO_F_EOF);
		bio_put(bio);
		KTEST_EXPECT_MSG(t, done.calls == 1 && done.error == c.want,
				 "sector %llu +%u: calls %d error %d", (unsigned long long)c.sector,
				 c.sectors, done.calls, done.error);
		KTEST_EXPECT_EQ(t, eof, c.eof);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "attempt to access beyond end of device"),
				c.eof ? 1 : 0);
		KTEST_EXPECT_EQ(t, ktest_log_count(&log, ": rw=0, want="), c.eof ? 1 : 0);
	}
	// A device whose size reads 0 is never out of range.
	{
		struct blk_fix_done done = {};
		struct bio *bio = blk_fix_bio(f, &f->bdev, BLK_FIX_SECTORS * 4, 1, 4096, &done);

		f->inode.i_size = 0;
		submit_bio(READ, bio);
		KTEST_EXPECT_EQ(t, done.calls, 1);
		KTEST_EXPECT_EQ(t, done.error, 0);
	}
	blk_fix_destroy(f);
}

// A bio to partition 1 (start 2048) at sector 100 reaches the disk as sector 2148.
static void submit_partition_remap(struct ktest *t)
{
	struct blk_fix *f = blk_fix_create(BLK_FIX_BIO);
	struct blk_fix_done done = {};
	struct bio *bio;

	KTEST_ASSERT(t, f);
	bio = blk_fix_bio(f, &f->pbdev, 100, 1, 4096, &done);
	submit_bio(READ, bio);
	KTEST_ASSERT(t, f->nlog == 1);
	KTEST_EXPECT_EQ(t, f->log[0].sector, BLK_FIX_PART_START + 100);
	KTEST_EXPECT_EQ(t, done.error, 0);
	blk_fix_destroy(f);
}

// Flush bits on a cacheless device, discards and write-same without support.
static void submit_capability_checks(struct ktest *t)
{
	static const struct {
		unsigned int rw;
		unsigned int pages;
		bool discard_q, secdiscard_q;
		int want;
		bool reaches_driver;
	} cases[] = {
		{ (unsigned int)WRITE_FLUSH, 0, false, false, 0, false },
		{ (unsigned int)WRITE_FLUSH, 1, false, false, 0, true },
		{ (unsigned int)(WRITE | REQ_DISCARD), 1, false, false, -EOPNOTSUPP, false },
		{ (unsigned int)(WRITE | REQ_DISCARD), 1, true, false, 0, true },
		{ (unsigned int)(WRITE | REQ_DISCARD | REQ_SECURE), 1, true, false, -EOPNOTSUPP, false },
		{ (unsigned int)(WRITE | REQ_DISCARD | REQ_SECURE), 1, true, true, 0, true },
		{ (unsigned int)(WRITE | REQ_WRITE_SAME), 1, false, false, -EOPNOTSUPP, false },
	};
	struct blk_fix *f = blk_fix_create(BLK_FIX_BIO);

	KTEST_ASSERT(t, f);
	for (const auto &c : cases) {
		struct blk_fix_done done = {};
		struct bio *bio = blk_fix_bio(f, &f->bdev, 8, c.pages, 4096, &done);

		f->nlog = 0;
		f->q->queue_flags &= ~((1UL << QF_DISCARD) | (1UL << QF_SECDISCARD));
		if (c.discard_q)
			queue_flag_set(QF_DISCARD, f->q);
		if (c.secdiscard_q)
			queue_flag_set(QF_SECDISCARD, f->q);
		submit_bio((int)c.rw, bio);
		KTEST_EXPECT_MSG(t, done.calls == 1 && done.error == c.want,
				 "rw %#x pages %u: calls %d error %d", c.rw, c.pages, done.calls,
				 done.error);
		KTEST_EXPECT_EQ(t, f->nlog, c.reaches_driver ? 1 : 0);
		if (f->nlog)
			KTEST_EXPECT_EQ(t, f->log[0].flags & (REQ_FLUSH | REQ_FUA), 0);
	}
	blk_fix_destroy(f);
}

// A stacking driver's make_request_fn submits two bios to the disk below: they run after it
// returns, in order, at the same stack depth.
static struct blk_fix *stack_lower;
static struct blk_fix_done stack_done[2];

static void stack_make_request(struct request_queue *q, struct bio *bio)
{
	struct blk_fix *top = (struct blk_fix *)q->queuedata;

	top->depth++;
	for (int i = 0; i < 2; i++) {
		struct bio *b = blk_fix_bio(stack_lower, &stack_lower->bdev,
					    bio->bi_iter.bi_sector + 8 * i, 1, 4096, &stack_done[i]);

		generic_make_request(b);
		// Queued only: nothing reached the lower disk yet.
		if (stack_lower->nlog != 0)
			top->fail = -EINVAL;
	}
	top->depth--;
	bio_endio(bio, 0);
}

static void submit_stacked_order(struct ktest *t)
{
	struct blk_fix *top = blk_fix_create(BLK_FIX_BIO);
	struct blk_fix_done done = {};

	stack_lower = blk_fix_create(BLK_FIX_BIO);
	KTEST_ASSERT(t, top && stack_lower);
	blk_queue_make_request(top->q, stack_make_request);
	memset(stack_done, 0, sizeof(stack_done));

	submit_bio(READ, blk_fix_bio(top, &top->bdev, 16, 1, 4096, &done));
	KTEST_EXPECT_EQ(t, done.calls, 1);
	KTEST_EXPECT_EQ(t, top->fail, 0);
	KTEST_ASSERT(t, stack_lower->nlog == 2);
	KTEST_EXPECT_EQ(t, stack_lower->log[0].sector, 16);
	KTEST_EXPECT_EQ(t, stack_lower->log[1].sector, 24);
	KTEST_EXPECT_EQ(t, stack_lower->max_depth, 1);
	KTEST_EXPECT_EQ(t, stack_done[0].calls + stack_done[1].calls, 2);
	KTEST_EXPECT(t, current->bio_list == nullptr);
	blk_fix_destroy(stack_lower);
	blk_fix_destroy(top);
}

// Plugged bios merge on the plug; the 17th request for one queue flushes the first 16 first; two
// queues are inserted one after the other, each in ascending sectors.
static void plug_batches_and_merges(struct ktest *t)
{
	struct blk_fix *a = blk_fix_create(BLK_FIX_RQ), *b = blk_fix_create(BLK_FIX_RQ);
	struct blk_fix_done done[40] = {};
	struct blk_plug plug;
	int n = 0;

	KTEST_ASSERT(t, a && b);
	blk_start_plug(&plug);
	// Two adjacent bios become one request on the plug.
	submit_bio(READ, blk_fix_bio(a, &a->bdev, 0, 1, 4096, &done[n++]));
	submit_bio(READ, blk_fix_bio(a, &a->bdev, 8, 1, 4096, &done[n++]));
	KTEST_EXPECT_EQ(t, a->nlog, 0);
	// Descending, far apart: no merges; with the first request, 16 on the plug.
	for (int i = 15; i >= 1; i--)
		submit_bio(READ, blk_fix_bio(a, &a->bdev, 100 * i + 1000, 1, 4096, &done[n++]));
	KTEST_EXPECT_EQ(t, a->nlog, 0);
	submit_bio(READ, blk_fix_bio(b, &b->bdev, 500, 1, 4096, &done[n++]));
	submit_bio(READ, blk_fix_bio(b, &b->bdev, 300, 1, 4096, &done[n++]));
	// The 17th of a's requests flushes the plug first.
	submit_bio(READ, blk_fix_bio(a, &a->bdev, 7000, 1, 4096, &done[n++]));
	KTEST_EXPECT_EQ(t, a->nlog, 16);
	KTEST_EXPECT_EQ(t, b->nlog, 2);
	blk_finish_plug(&plug);
	KTEST_EXPECT(t, current->plug == nullptr);
	KTEST_ASSERT(t, a->nlog == 17);
	KTEST_EXPECT_EQ(t, a->log[0].sector, 0);
	KTEST_EXPECT_EQ(t, a->log[0].bytes, 8192);
	KTEST_EXPECT_EQ(t, a->log[0].nbios, 2);
	for (int i = 1; i < 16; i++)
		KTEST_EXPECT_MSG(t, a->log[i].sector == 100 * (sector_t)i + 1000, "a %d at %llu", i,
				 (unsigned long long)a->log[i].sector);
	KTEST_EXPECT_EQ(t, a->log[16].sector, 7000);
	KTEST_EXPECT_EQ(t, b->log[0].sector, 300);
	KTEST_EXPECT_EQ(t, b->log[1].sector, 500);
	for (int i = 0; i < n; i++)
		KTEST_EXPECT_MSG(t, done[i].calls == 1 && done[i].error == 0, "bio %d: %d %d", i,
				 done[i].calls, done[i].error);
	blk_fix_destroy(a);
	blk_fix_destroy(b);
}

static void rl_congestion_thresholds(struct ktest *t)
{
	static const struct {
		unsigned long nr;
		unsigned int on, off;
	} cases[] = { { 0, 0, 1 }, { 7, 7, 6 }, { 128, 113, 103 }, { 4, 4, 3 } };
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);

	KTEST_ASSERT(t, f);
	for (const auto &c : cases) {
		f->q->nr_requests = c.nr;
		blk_queue_congestion_threshold(f->q);
		KTEST_EXPECT_MSG(t, f->q->nr_congestion_on == c.on && f->q->nr_congestion_off == c.off,
				 "nr %lu: on %u off %u", c.nr, f->q->nr_congestion_on,
				 f->q->nr_congestion_off);
	}
	blk_fix_destroy(f);
}

// Filling a class: the task that fills it becomes a batcher and may go on to 3/2 of the limit;
// a non-sleeping allocation beyond that is refused.
static void rl_full_class_and_ceiling(struct ktest *t)
{
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
	struct request *rqs[8];
	int got = 0;
	struct request *rq;

	KTEST_ASSERT(t, f);
	blk_update_nr_requests(f->q, 4);
	for (;;) {
		rq = blk_get_request(f->q, READ, GFP_ATOMIC);
		if (IS_ERR(rq) || got == 8)
			break;
		rqs[got++] = rq;
	}
	KTEST_EXPECT_EQ(t, got, 6); // 3 * 4 / 2
	KTEST_EXPECT(t, IS_ERR(rq) && PTR_ERR(rq) == -ENOMEM);
	KTEST_EXPECT(t, f->q->root_rl.flags & (1u << BLK_RW_SYNC));
	KTEST_EXPECT(t, bdi_congested(&f->q->backing_dev_info, 1u << BDI_sync_congested));
	for (int i = 0; i < got; i++)
		blk_put_request(rqs[i]);
	KTEST_EXPECT_EQ(t, f->q->root_rl.count[BLK_RW_SYNC], 0);
	KTEST_EXPECT(t, !(f->q->root_rl.flags & (1u << BLK_RW_SYNC)));
	KTEST_EXPECT(t, !bdi_congested(&f->q->backing_dev_info, 1u << BDI_sync_congested));
	blk_fix_destroy(f);
}

static int prep_answer;
static int prep_calls;

static int fix_prep(struct request_queue *q, struct request *rq)
{
	(void)q;
	(void)rq;
	prep_calls++;
	return prep_answer;
}

// Deferral keeps the request first and started; an unknown answer is reported and the request
// handed out; a kill ends it quietly with -EIO.
static void dispatch_prep_answers(struct ktest *t)
{
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
	struct blk_fix_done done = {};
	struct ktest_log log;
	struct request *rq;

	KTEST_ASSERT(t, f);
	f->no_fetch = true;
	blk_queue_prep_rq(f->q, fix_prep);
	submit_bio(READ, blk_fix_bio(f, &f->bdev, 64, 1, 4096, &done));

	spin_lock_irq(f->q->queue_lock);
	prep_answer = BLKPREP_DEFER;
	KTEST_EXPECT(t, blk_peek_request(f->q) == nullptr);
	rq = list_first_entry_or_null(&f->q->queue_head, struct request, queuelist);
	KTEST_EXPECT(t, rq && (rq->cmd_flags & REQ_STARTED));

	ktest_log_start(&log);
	prep_answer = 7;
	rq = blk_peek_request(f->q);
	KTEST_EXPECT(t, rq != nullptr);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "blk_peek_request: bad return=7"), 1);

	prep_answer = BLKPREP_KILL;
	KTEST_EXPECT(t, blk_peek_request(f->q) == nullptr);
	spin_unlock_irq(f->q->queue_lock);
	KTEST_EXPECT_EQ(t, done.calls, 1);
	KTEST_EXPECT_EQ(t, done.error, -EIO);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "I/O error"), 0);
	blk_fix_destroy(f);
}

// Completing one bio's worth of a two-bio request ends that bio and moves the request on.
static void complete_partial_and_errors(struct ktest *t)
{
	static const struct {
		int error;
		const char *text;
	} classes[] = {
		{ -EIO, "blk_update_request: I/O error, dev ktblk0, sector 200" },
		{ -ENOSPC, "blk_update_request: critical space allocation error, dev ktblk0, sector 200" },
		{ -ETIMEDOUT, "blk_update_request: timeout error, dev ktblk0, sector 200" },
		{ -ENODATA, "blk_update_request: critical medium error, dev ktblk0, sector 200" },
	};
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);

	KTEST_ASSERT(t, f);
	f->hold = true;
	for (const auto &c : classes) {
		struct blk_fix_done done[2] = {};
		struct blk_plug plug;
		struct request *rq;
		struct ktest_log log;

		blk_start_plug(&plug);
		submit_bio(WRITE, blk_fix_bio(f, &f->bdev, 200, 1, 4096, &done[0]));
		submit_bio(WRITE, blk_fix_bio(f, &f->bdev, 208, 1, 4096, &done[1]));
		blk_finish_plug(&plug);
		KTEST_ASSERT(t, blk_fix_nheld(f) == 1);
		rq = list_first_entry(&f->held, struct request, queuelist);
		list_del_init(&rq->queuelist);

		ktest_log_start(&log);
		KTEST_EXPECT(t, blk_end_request(rq, c.error, 4096));
		KTEST_EXPECT_EQ(t, done[0].calls, 1);
		KTEST_EXPECT_EQ(t, done[0].error, c.error);
		KTEST_EXPECT_EQ(t, done[1].calls, 0);
		KTEST_EXPECT_EQ(t, blk_rq_bytes(rq), 4096);
		KTEST_EXPECT_EQ(t, blk_rq_pos(rq), 208);
		KTEST_EXPECT_MSG(t, ktest_log_count(&log, c.text) == 1, "no line \"%s\"", c.text);
		KTEST_EXPECT(t, !blk_end_request(rq, 0, 4096));
		KTEST_EXPECT_EQ(t, done[1].calls, 1);
		KTEST_EXPECT_EQ(t, done[1].error, 0);
	}
	blk_fix_destroy(f);
}

// On a mixed merge only the leading bios with the first one's fail-fast bits fail with it.
static void complete_err_bytes_of_mixed_merge(struct ktest *t)
{
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
	struct blk_fix_done done[3] = {};
	struct blk_plug plug;
	struct request *rq;

	KTEST_ASSERT(t, f);
	f->hold = true;
	blk_start_plug(&plug);
	for (int i = 0; i < 3; i++) {
		struct bio *bio = blk_fix_bio(f, &f->bdev, 300 + 8 * i, 1, 4096, &done[i]);

		if (i < 2)
			bio->bi_rw |= (unsigned int)REQ_FAILFAST_DEV;
		submit_bio(READ, bio);
	}
	blk_finish_plug(&plug);
	KTEST_ASSERT(t, blk_fix_nheld(f) == 1);
	rq = list_first_entry(&f->held, struct request, queuelist);
	list_del_init(&rq->queuelist);
	KTEST_EXPECT(t, rq->cmd_flags & REQ_MIXED_MERGE);
	KTEST_EXPECT_EQ(t, blk_rq_err_bytes(rq), 8192);
	KTEST_EXPECT(t, blk_end_request_err(rq, -EIO));
	KTEST_EXPECT(t, done[0].calls == 1 && done[1].calls == 1 && done[2].calls == 0);
	KTEST_EXPECT(t, !blk_end_request(rq, 0, blk_rq_bytes(rq)));
	KTEST_EXPECT(t, done[2].calls == 1 && done[2].error == 0);
	blk_fix_destroy(f);
}

// Data written through the request path reads back; the disk statistics count what was done.
static void rq_round_trip_and_stats(struct ktest *t)
{
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
	struct bio *bio;
	struct page *page;
	char *p;
	int err;

	KTEST_ASSERT(t, f);
	bio = blk_fix_bio(f, &f->bdev, 16, 1, 4096, nullptr);
	p = (char *)page_address(bio->bi_io_vec[0].bv_page);
	for (int i = 0; i < 4096; i++)
		p[i] = (char)(i * 7);
	bio_get(bio);
	bio->bi_end_io = nullptr;
	err = submit_bio_wait(WRITE, bio);
	KTEST_EXPECT_EQ(t, err, 0);
	page = bio->bi_io_vec[0].bv_page;
	bio_put(bio);
	bio_put(bio);
	KTEST_EXPECT_EQ(t, (unsigned char)f->mem[16 * 512 + 5], (unsigned char)35);

	bio = bio_alloc(GFP_KERNEL, 1);
	bio->bi_bdev = &f->bdev;
	bio->bi_iter.bi_sector = 16;
	memset(p, 0, 4096);
	bio_add_page(bio, page, 4096, 0);
	KTEST_EXPECT_EQ(t, submit_bio_wait(READ, bio), 0);
	KTEST_EXPECT_EQ(t, (unsigned char)p[4095], (unsigned char)(4095 * 7));
	bio_put(bio);
	__free_page(page);

	unsigned long ios[2] = {}, sectors[2] = {};
	int cpu;
	for_each_possible_cpu(cpu) {
		struct disk_stats *s = per_cpu_ptr(f->disk.part0.dkstats, cpu);

		for (int d = 0; d < 2; d++) {
			ios[d] += s->ios[d];
			sectors[d] += s->sectors[d];
		}
	}
	KTEST_EXPECT_EQ(t, ios[READ], 1);
	KTEST_EXPECT_EQ(t, ios[WRITE], 1);
	KTEST_EXPECT_EQ(t, sectors[READ], 8);
	KTEST_EXPECT_EQ(t, sectors[WRITE], 8);
	KTEST_EXPECT_EQ(t, part_in_flight(&f->disk.part0), 0);
	blk_fix_destroy(f);
}

// A stopped queue runs nothing until started; a dying queue hands out no references.
static void queue_stop_start_and_dying(struct ktest *t)
{
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
	int calls;

	KTEST_ASSERT(t, f);
	spin_lock_irq(f->q->queue_lock);
	blk_stop_queue(f->q);
	calls = f->rfn_calls;
	__blk_run_queue(f->q);
	KTEST_EXPECT_EQ(t, f->rfn_calls, calls);
	blk_start_queue(f->q);
	KTEST_EXPECT_EQ(t, f->rfn_calls, calls + 1);
	spin_unlock_irq(f->q->queue_lock);

	// Nested bypass: two starts and one end leave the queue in bypass.
	KTEST_EXPECT(t, !blk_queue_bypass(f->q));
	blk_queue_bypass_start(f->q);
	blk_queue_bypass_start(f->q);
	blk_queue_bypass_end(f->q);
	KTEST_EXPECT(t, blk_queue_bypass(f->q));
	blk_queue_bypass_end(f->q);
	KTEST_EXPECT(t, !blk_queue_bypass(f->q));

	KTEST_EXPECT(t, blk_get_queue(f->q));
	blk_put_queue(f->q);
	blk_set_queue_dying(f->q);
	KTEST_EXPECT(t, !blk_get_queue(f->q));
	KTEST_EXPECT(t, PTR_ERR(blk_get_request(f->q, READ, GFP_KERNEL)) == -ENODEV);
	blk_fix_destroy(f);
}

// A queue that reaches only the first two page frames gets its data through pages of the ISA
// pool: the driver sees a bounce copy, written data lands on the disk and read data in the
// caller's pages.
static void bounce_below_limit(struct ktest *t)
{
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
	struct bio *bio;
	struct page *page;
	unsigned char *p;

	KTEST_ASSERT(t, f);
	blk_queue_bounce_limit(f->q, 4096);
	KTEST_EXPECT(t, f->q->bounce_gfp & GFP_DMA);

	bio = blk_fix_bio(f, &f->bdev, 24, 1, 4096, nullptr);
	page = bio->bi_io_vec[0].bv_page;
	KTEST_ASSERT(t, page_to_pfn(page) > 1);
	p = (unsigned char *)page_address(page);
	memset(p, 0x5a, 4096);
	bio_get(bio);
	KTEST_EXPECT_EQ(t, submit_bio_wait(WRITE, bio), 0);
	bio_put(bio);
	bio_put(bio);
	KTEST_ASSERT(t, f->nlog == 1);
	KTEST_EXPECT(t, f->log[0].bio_flags & (1u << BIO_F_BOUNCED));
	KTEST_EXPECT_EQ(t, (unsigned char)f->mem[24 * 512 + 100], 0x5a);

	memset(p, 0, 4096);
	f->mem[24 * 512 + 4095] = 0x33;
	bio = bio_alloc(GFP_KERNEL, 1);
	bio->bi_bdev = &f->bdev;
	bio->bi_iter.bi_sector = 24;
	bio_add_page(bio, page, 4096, 0);
	KTEST_EXPECT_EQ(t, submit_bio_wait(READ, bio), 0);
	KTEST_EXPECT(t, !bio_flagged(bio, BIO_F_BOUNCED));
	KTEST_EXPECT_EQ(t, p[100], 0x5a);
	KTEST_EXPECT_EQ(t, p[4095], 0x33);
	bio_put(bio);
	__free_page(page);
	KTEST_EXPECT_EQ(t, global_page_state(NR_BOUNCE), 0);
	blk_fix_destroy(f);
}

KTEST_SUITE(block_core, KTEST_CASE(submit_end_of_device), KTEST_CASE(submit_partition_remap),
	    KTEST_CASE(submit_capability_checks), KTEST_CASE(submit_stacked_order),
	    KTEST_CASE(plug_batches_and_merges), KTEST_CASE(rl_congestion_thresholds),
	    KTEST_CASE(rl_full_class_and_ceiling), KTEST_CASE(dispatch_prep_answers),
	    KTEST_CASE(complete_partial_and_errors), KTEST_CASE(complete_err_bytes_of_mixed_merge),
	    KTEST_CASE(rq_round_trip_and_stats), KTEST_CASE(queue_stop_start_and_dying),
	    KTEST_CASE(bounce_below_limit));
