// A sector range turned into a batch of bios that the caller waits for: discard, write-same and
// zero-out.
#include <norvo/blkdev.h>
#include <norvo/bio.h>
#include <norvo/genhd.h>
#include <norvo/completion.h>
#include <norvo/atomic.h>
#include <norvo/bitops.h>
#include <norvo/sched.h>
#include <norvo/mm.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/kernel.h>
#include <asm/pgtable.h>
#include "blk.h"

// One per call, on the caller's stack: done counts the caller plus each bio in flight.
struct bio_batch {
	atomic_t done;
	unsigned long flags;
	struct completion *wait;
};

// Runs once for each bio, in any order. The error must be recorded before the count drops, because
// the last drop lets the caller return and its stack frame, with the batch in it, disappear.
// Nothing after complete() touches the batch.
static void bio_batch_end_io(struct bio *bio, int err)
{
	struct bio_batch *bb = (struct bio_batch *)bio->bi_private;

	// A device that turns part of a discard down as unsupported has not failed it.
	if (err && err != -EOPNOTSUPP)
		clear_bit(BIO_F_UPTODATE, &bb->flags);
	if (atomic_dec_and_test(&bb->done))
		complete(bb->wait);
	bio_put(bio);
}

static void bio_batch_init(struct bio_batch *bb, struct completion *wait)
{
	// The caller's own count keeps done above zero while bios are still being submitted, so an
	// early completion cannot signal too soon. With three bios it climbs to at most 4.
	atomic_set(&bb->done, 1);
	bb->flags = 1UL << BIO_F_UPTODATE;
	bb->wait = wait;
}

// Drops the caller's count and waits for the bios still out.
static void bio_batch_wait(struct bio_batch *bb)
{
	// If this drop reaches zero, all bios have finished or none was sent, and no completion will
	// be signalled, so waiting would hang.
	if (!atomic_dec_and_test(&bb->done))
		wait_for_completion_io(bb->wait);
}

static unsigned int bdev_discard_alignment_bytes(struct block_device *bdev,
						 struct request_queue *q)
{
	// A partition has its own alignment, as its start shifts the granule boundaries; the whole
	// disk uses the queue's.
	if (bdev->bd_part && bdev->bd_part->partno)
		return bdev->bd_part->discard_alignment;
	return q->limits.discard_alignment;
}

// Splits the range into bios of at most max_discard_sectors and returns once all have ended. An
// empty range sends nothing and returns 0.
int blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects,
			 gfp_t gfp_mask, unsigned long flags)
{
	DECLARE_COMPLETION_ONSTACK(wait);
	struct request_queue *q = bdev_get_queue(bdev);
	unsigned int type = REQ_WRITE | REQ_DISCARD;
	unsigned int granularity, alignment, max_discard_sectors;
	struct bio_batch bb;
	struct blk_plug plug;
	int ret = 0;

	if (!q)
		return -ENXIO;
	if (!blk_queue_discard(q))
		return -EOPNOTSUPP;

	// The limits are in bytes and the arithmetic below is in sectors. The floor of 1 keeps the
	// modulo from dividing by zero when the granularity is unset or under 512 bytes.
	granularity = max(q->limits.discard_granularity >> 9, 1U);
	alignment = (bdev_discard_alignment_bytes(bdev, q) >> 9) % granularity;

	// The cap keeps the byte size, req_sects << 9, within 32 bits. Rounding down to whole granules
	// can leave nothing: a limit of 4 sectors with a granularity of 8 gives 0, which is refused.
	max_discard_sectors = min(q->limits.max_discard_sectors, 0x7fffffu);
	max_discard_sectors -= max_discard_sectors % granularity;
	if (unlikely(!max_discard_sectors))
		return -EOPNOTSUPP;

	if (flags & BLKDEV_DISCARD_SECURE) {
		if (!blk_queue_secdiscard(q))
			return -EOPNOTSUPP;
		type |= REQ_SECURE;
	}

	bio_batch_init(&bb, &wait);
	blk_start_plug(&plug);
	while (nr_sects) {
		unsigned int req_sects;
		sector_t end_sect, tmp;
		struct bio *bio = bio_alloc(gfp_mask, 1);

		if (!bio) {
			// Bios already sent still point at the batch on this stack, so the failure only ends
			// the loop and the wait below still happens.
			ret = -ENOMEM;
			break;
		}
		req_sects = (unsigned int)min_t(sector_t, nr_sects, max_discard_sectors);

		// A split ends on the next aligned sector below, so that every bio but the last
		// covers whole granules.
		end_sect = sector + req_sects;
		tmp = end_sect;
		if (req_sects < nr_sects && tmp % granularity != alignment) {
			// With granularity 8, alignment 3, a limit of 16 and 40 sectors from 0, the first end
			// of 16 is pulled back to 11. The next bio ends at 27, already aligned, and the last
			// takes the remaining 13. The limit is at least one granule and the pull-back is less
			// than one, so req_sects never reaches 0.
			end_sect = ((tmp - alignment) / granularity) * granularity + alignment;
			req_sects = (unsigned int)(end_sect - sector);
		}

		bio->bi_iter.bi_sector = sector;
		bio->bi_end_io = bio_batch_end_io;
		bio->bi_bdev = bdev;
		bio->bi_private = &bb;
		bio->bi_iter.bi_size = req_sects << 9;
		nr_sects -= req_sects;
		sector = end_sect;

		// Counted before submission, since the bio may complete before submit_bio returns.
		atomic_inc(&bb.done);
		submit_bio(type, bio);
		cond_resched();
	}
	// Unplugging before the wait sends on requests still held back in the plug.
	blk_finish_plug(&plug);

	bio_batch_wait(&bb);
	// A failed bio takes precedence over -ENOMEM from the loop.
	if (!test_bit(BIO_F_UPTODATE, &bb.flags))
		ret = -EIO;
	return ret;
}
EXPORT_SYMBOL(blkdev_issue_discard);

// The page must hold one logical block of data at its start. It is not used after the return,
// because all bios have ended by then.
int blkdev_issue_write_same(struct block_device *bdev, sector_t sector, sector_t nr_sects,
			    gfp_t gfp_mask, struct page *page)
{
	DECLARE_COMPLETION_ONSTACK(wait);
	struct request_queue *q = bdev_get_queue(bdev);
	unsigned int max_write_same_sectors;
	struct bio_batch bb;
	int ret = 0;

	if (!q)
		return -ENXIO;
	max_write_same_sectors = q->limits.max_write_same_sectors;
	if (max_write_same_sectors == 0)
		return -EOPNOTSUPP;

	bio_batch_init(&bb, &wait);
	while (nr_sects) {
		struct bio *bio = bio_alloc(gfp_mask, 1);
		unsigned int n;

		if (!bio) {
			ret = -ENOMEM;
			break;
		}
		bio->bi_iter.bi_sector = sector;
		bio->bi_end_io = bio_batch_end_io;
		bio->bi_bdev = bdev;
		bio->bi_private = &bb;
		bio->bi_vcnt = 1;
		bio->bi_io_vec->bv_page = page;
		bio->bi_io_vec->bv_offset = 0;
		// The single segment covers one logical block while bi_size covers the whole range, which
		// the device fills by repeating that block.
		bio->bi_io_vec->bv_len = queue_logical_block_size(q);

		n = (unsigned int)min_t(sector_t, nr_sects, max_write_same_sectors);
		bio->bi_iter.bi_size = n << 9;
		nr_sects -= n;
		sector += n;

		atomic_inc(&bb.done);
		submit_bio(REQ_WRITE | REQ_WRITE_SAME, bio);
	}

	bio_batch_wait(&bb);
	if (!test_bit(BIO_F_UPTODATE, &bb.flags))
		ret = -ENOTSUPP;
	return ret;
}
EXPORT_SYMBOL(blkdev_issue_write_same);

static struct page *zero_page(void)
{
	// The kernel's shared zero page serves as the source for every segment, so no buffer is
	// allocated.
	return virt_to_page(empty_zero_page);
}

// Writes zero pages, eight sectors (a page) at a time and at most 256 pages to a bio.
static int __blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects,
				  gfp_t gfp_mask)
{
	DECLARE_COMPLETION_ONSTACK(wait);
	struct bio_batch bb;
	int ret = 0;

	bio_batch_init(&bb, &wait);
	while (nr_sects != 0) {
		// The sector count is only an upper bound for the pages needed: 100 sectors ask for 100
		// slots but fill 13 with 4 KiB pages.
		struct bio *bio = bio_alloc(gfp_mask, (unsigned int)min_t(sector_t, nr_sects, 256));
		unsigned int sz;

		if (!bio) {
			ret = -ENOMEM;
			break;
		}
		bio->bi_iter.bi_sector = sector;
		bio->bi_bdev = bdev;
		bio->bi_end_io = bio_batch_end_io;
		bio->bi_private = &bb;

		while (nr_sects != 0) {
			int added;

			sz = (unsigned int)min_t(sector_t, PAGE_SIZE >> 9, nr_sects);
			added = bio_add_page(bio, zero_page(), sz << 9, 0);
			nr_sects -= (unsigned int)added >> 9;
			sector += (unsigned int)added >> 9;
			// A short add means the bio is full or at a queue limit. Only what was accepted has
			// been counted, so the next bio carries on from there.
			if ((unsigned int)added < (sz << 9))
				break;
		}
		atomic_inc(&bb.done);
		submit_bio(WRITE, bio);
	}

	bio_batch_wait(&bb);
	if (!test_bit(BIO_F_UPTODATE, &bb.flags))
		ret = -EIO;
	return ret;
}

// Tries the methods that move least data first and falls through when one returns an error. Each
// attempt starts again from the full range, so sectors already handled may be written twice.
int blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects,
			 gfp_t gfp_mask, bool discard)
{
	struct request_queue *q = bdev_get_queue(bdev);

	// Discard counts as zeroing only where the queue reports that discarded sectors read back as
	// zeroes.
	if (discard && q && blk_queue_discard(q) && q->limits.discard_zeroes_data &&
	    blkdev_issue_discard(bdev, sector, nr_sects, gfp_mask, 0) == 0)
		return 0;
	if (q && q->limits.max_write_same_sectors &&
	    blkdev_issue_write_same(bdev, sector, nr_sects, gfp_mask, zero_page()) == 0)
		return 0;
	return __blkdev_issue_zeroout(bdev, sector, nr_sects, gfp_mask);
}
EXPORT_SYMBOL(blkdev_issue_zeroout);
