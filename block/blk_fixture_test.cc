// The block suites' fixture (see blk_fixture.h).
#include "blk_fixture.h"
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/highmem.h>
#include <norvo/string.h>

// Simulates a small disk in 64 KiB of zeroed memory so that block tests can drive a queue and
// inspect what arrived. Bios enter through the make_request function, requests through request_fn;
// either path finds the fixture in queuedata, logs the arrival, then moves data and completes. A
// test may switch on holding, in which case requests wait on a list until it ends them. Creation
// must set queuedata before I/O starts, and destruction drains the queue before freeing the memory
// and counters that completions use.
static void blk_fix_record(struct blk_fix *f, sector_t sector, unsigned int bytes, u64 flags,
			   unsigned int nbios, unsigned int bio_flags)
{
	// Once 40 entries are stored, later arrivals are dropped silently and nlog stays at 40.
	if (f->nlog < BLK_FIX_LOG)
		f->log[f->nlog++] = { sector, bytes, flags, nbios, bio_flags };
}

// Moves a bio's data between its pages and the disk's memory where the memory reaches.
static void blk_fix_copy_bio(struct blk_fix *f, struct bio *bio, sector_t sector)
{
	struct bio_vec bv;
	struct bvec_iter iter;
	u64 pos = sector << 9;

	bio_for_each_segment(bv, bio, iter) {
		// A segment is copied whole or not at all. At sector 120 pos is 61440, so 4096 bytes end
		// exactly at 65536 and are copied; at sector 128 nothing is, and a read leaves its page as
		// it was.
		if (pos + bv.bv_len <= BLK_FIX_MEM) {
			char *p = (char *)kmap_atomic(bv.bv_page) + bv.bv_offset;

			if (bio_data_dir(bio) == WRITE)
				memcpy(f->mem + pos, p, bv.bv_len);
			else
				memcpy(p, f->mem + pos, bv.bv_len);
			kunmap_atomic(p);
		}
		pos += bv.bv_len;
	}
}

static void blk_fix_make_request(struct request_queue *q, struct bio *bio)
{
	struct blk_fix *f = (struct blk_fix *)q->queuedata;

	f->depth++;
	if (f->depth > f->max_depth)
		f->max_depth = f->depth;
	blk_fix_record(f, bio->bi_iter.bi_sector, bio->bi_iter.bi_size, bio->bi_rw, 1, bio->bi_flags);
	if (!(bio->bi_rw & REQ_DISCARD))
		blk_fix_copy_bio(f, bio, bio->bi_iter.bi_sector);
	// depth is still raised here, so a submission from the completion that re-enters this function
	// shows up in max_depth. The bio may be freed by this call and must not be used afterwards.
	bio_endio(bio, f->fail);
	f->depth--;
}

static void blk_fix_softirq_done(struct request *rq)
{
	struct blk_fix *f = (struct blk_fix *)rq->q->queuedata;

	WRITE_ONCE(f->done_cpu, raw_smp_processor_id());
	// Runs without the queue lock, hence the variant that takes it; request_fn is entered with the
	// lock held and uses the __ form.
	blk_end_request_all(rq, f->fail);
}

static void blk_fix_request_fn(struct request_queue *q)
{
	struct blk_fix *f = (struct blk_fix *)q->queuedata;
	struct request *rq;
	unsigned int nbios;

	f->rfn_calls++;
	if (f->no_fetch)
		return;
	while ((rq = blk_fetch_request(q))) {
		struct bio *bio;

		nbios = 0;
		__rq_for_each_bio(bio, rq)
			nbios++;
		blk_fix_record(f, blk_rq_pos(rq), blk_rq_bytes(rq), rq->cmd_flags, nbios,
			       rq->bio ? rq->bio->bi_flags : 0);
		if (f->hold) {
			// Fetching took the request off the queue, so queuelist is free to link it here. A
			// held request skips the copy below: ending it later moves no data.
			list_add_tail(&rq->queuelist, &f->held);
			continue;
		}
		if (rq->cmd_type == REQ_TYPE_FS && !(rq->cmd_flags & REQ_DISCARD)) {
			sector_t s = blk_rq_pos(rq);

			__rq_for_each_bio(bio, rq) {
				blk_fix_copy_bio(f, bio, s);
				// Merged bios are contiguous on disk: for a request at sector 8 with two 4096-byte
				// bios, the second copies at 16.
				s += bio_sectors(bio);
			}
		}
		if (f->softirq)
			blk_complete_request(rq);
		else
			__blk_end_request_all(rq, f->fail);
	}
}

int blk_fix_nheld(struct blk_fix *f)
{
	int n = 0;
	struct list_head *p;

	list_for_each(p, &f->held)
		n++;
	return n;
}

void blk_fix_end_held(struct blk_fix *f, int error)
{
	spin_lock_irq(f->q->queue_lock);
	while (!list_empty(&f->held)) {
		struct request *rq = list_first_entry(&f->held, struct request, queuelist);

		// Unlink first, because ending the request may release it.
		list_del_init(&rq->queuelist);
		__blk_end_request_all(rq, error);
	}
	spin_unlock_irq(f->q->queue_lock);
}

static void blk_fix_bdev(struct blk_fix *f, struct block_device *bdev, struct inode *inode,
			 struct hd_struct *part, u64 sectors)
{
	inode->i_size = (loff_t)(sectors << 9);
	bdev->bd_inode = inode;
	bdev->bd_disk = &f->disk;
	bdev->bd_queue = f->q;
	bdev->bd_part = part;
	bdev->bd_contains = &f->bdev;
	// Minor numbers take the low 20 bits: major 254 with partition 1 gives 0xfe00001.
	bdev->bd_dev = ((u32)f->disk.major << 20) | (u32)(f->disk.first_minor + part->partno);
}

struct blk_fix *blk_fix_create(enum blk_fix_mode mode)
{
	struct blk_fix *f = (struct blk_fix *)kzalloc(sizeof(*f), GFP_KERNEL);

	if (!f)
		return nullptr;
	f->mem = (char *)vzalloc(BLK_FIX_MEM);
	f->disk.part0.dkstats = alloc_percpu(struct disk_stats);
	f->part.dkstats = alloc_percpu(struct disk_stats);
	if (!f->mem || !f->disk.part0.dkstats || !f->part.dkstats)
		goto fail;
	spin_lock_init(&f->lock);
	INIT_LIST_HEAD(&f->held);

	if (mode == BLK_FIX_BIO) {
		f->q = blk_alloc_queue(GFP_KERNEL);
		if (f->q)
			blk_queue_make_request(f->q, blk_fix_make_request);
	} else {
		f->q = blk_init_queue(blk_fix_request_fn, &f->lock);
		if (f->q)
			blk_queue_softirq_done(f->q, blk_fix_softirq_done);
	}
	if (!f->q)
		goto fail;
	f->q->queuedata = f;
	// What registering the queue with its disk does: the initial bypass ends.
	queue_flag_set(QF_INIT_DONE, f->q);
	blk_queue_bypass_end(f->q);

	f->disk.major = 254;
	f->disk.first_minor = 0;
	f->disk.minors = 16;
	strlcpy(f->disk.disk_name, "ktblk0", sizeof(f->disk.disk_name));
	f->disk.queue = f->q;
	part_nr_sects_write(&f->disk.part0, BLK_FIX_SECTORS);
	atomic_set(&f->disk.part0.ref, 1);
	f->part.partno = 1;
	f->part.start_sect = BLK_FIX_PART_START;
	part_nr_sects_write(&f->part, BLK_FIX_PART_SECTORS);
	f->part.__dev.parent = &f->disk.part0.__dev;
	atomic_set(&f->part.ref, 1);
	f->ptbl = (struct disk_part_tbl *)kzalloc(sizeof(*f->ptbl) + 2 * sizeof(f->ptbl->part[0]),
						  GFP_KERNEL);
	if (!f->ptbl)
		goto fail;
	f->ptbl->len = 2;
	f->ptbl->part[0] = &f->disk.part0;
	f->ptbl->part[1] = &f->part;
	f->disk.part_tbl = f->ptbl;

	blk_fix_bdev(f, &f->bdev, &f->inode, &f->disk.part0, BLK_FIX_SECTORS);
	blk_fix_bdev(f, &f->pbdev, &f->pinode, &f->part, BLK_FIX_PART_SECTORS);
	return f;

fail:
	// The zeroed allocation lets destroy tell which parts were built.
	blk_fix_destroy(f);
	return nullptr;
}

void blk_fix_destroy(struct blk_fix *f)
{
	if (!f)
		return;
	if (f->q) {
		// Draining calls request_fn again, which must now fetch and end what is still queued.
		// Requests already on held are not ended here.
		f->no_fetch = false;
		f->hold = false;
		blk_cleanup_queue(f->q);
	}
	if (f->part.dkstats)
		free_percpu(f->part.dkstats);
	if (f->disk.part0.dkstats)
		free_percpu(f->disk.part0.dkstats);
	kfree(f->ptbl);
	vfree(f->mem);
	kfree(f);
}

static void blk_fix_bio_end(struct bio *bio, int error)
{
	struct blk_fix_done *done = (struct blk_fix_done *)bio->bi_private;
	struct bio_vec *bv;
	int i;

	if (done) {
		done->calls++;
		done->error = error;
	}
	// Walks the whole vector, not the iterator, so pages of an already advanced bio are freed too.
	bio_for_each_segment_all(bv, bio, i)
		__free_page(bv->bv_page);
	bio_put(bio);
}

struct bio *blk_fix_bio(struct blk_fix *f, struct block_device *bdev, sector_t sector,
			unsigned int nr_pages, unsigned int len, struct blk_fix_done *done)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, nr_pages);

	(void)f;
	if (!bio)
		return nullptr;
	bio->bi_bdev = bdev;
	bio->bi_iter.bi_sector = sector;
	for (unsigned int i = 0; i < nr_pages; i++) {
		struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);

		bio->bi_io_vec[i] = { page, len, 0 };
		bio->bi_vcnt++;
		bio->bi_iter.bi_size += len;
	}
	bio->bi_end_io = blk_fix_bio_end;
	bio->bi_private = done;
	return bio;
}
