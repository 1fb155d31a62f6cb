// ramblk: partitionable disks kept in memory, for exercising the block layer from both ends.
// Each disk is bio-based (its make_request copies at once) or request-based (a request
// function over the queue); its pages are allocated on first write and read as zeros before.
// Parameters choose the size, the logical block size, the write cache the queue reports, discard,
// errors injected on a range of sectors, requests held until the queue's timeout, busy answers and
// a bounce limit.
//
// tree_lock guards the page tree; lock is the request-based queue's lock. A request function
// runs in atomic context, so its new pages are taken without sleeping; bio-based disks may wait.
#include <norvo/module.h>
#include <norvo/moduleparam.h>
#include <norvo/modinfo.h>
#include <norvo/jiffies.h>
#include <norvo/init.h>
#include <norvo/blkdev.h>
#include <norvo/bio.h>
#include <norvo/genhd.h>
#include <norvo/highmem.h>
#include <norvo/slab.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/printk.h>
#include <norvo/kernel.h>
#include <norvo/spinlock.h>
#include "ramblk_media.h"

#define RAMBLK_MINORS 16
#define SECTORS_PER_PAGE (PAGE_SIZE >> 9)
#define RAMBLK_CHUNK 1024

enum { RAMBLK_BIO = 0, RAMBLK_SQ = 1, RAMBLK_MQ = 2 };

// -1: the default pair, one request-based and one bio-based disk.
static int queue_mode = -1;
module_param(queue_mode, int, 0444);
MODULE_PARM_DESC(queue_mode, "0 bio-based, 1 single-queue, 2 multi-queue; -1 the default pair");

static int nr_disks = 1;
module_param(nr_disks, int, 0444);
MODULE_PARM_DESC(nr_disks, "Disks of queue_mode to make (1 to 32)");

static int size_mb = 64;
module_param(size_mb, int, 0444);
MODULE_PARM_DESC(size_mb, "Size of each disk in MiB");

static int bs = 512;
module_param(bs, int, 0444);
MODULE_PARM_DESC(bs, "Logical block size: 512, 1024, 2048 or 4096");

static int write_cache;
module_param(write_cache, int, 0444);
MODULE_PARM_DESC(write_cache, "0 none, 1 volatile cache (flush), 2 flush and FUA");

static bool discard;
module_param(discard, bool, 0444);
MODULE_PARM_DESC(discard, "Accept discards (the range reads as zeros afterwards)");

static int error_sector = -1;
module_param(error_sector, int, 0444);
MODULE_PARM_DESC(error_sector, "First sector whose I/O fails (-1: none)");

static int error_sectors = 1;
module_param(error_sectors, int, 0444);
MODULE_PARM_DESC(error_sectors, "Sectors from error_sector whose I/O fails");

static int error_count = -1;
module_param(error_count, int, 0644);
MODULE_PARM_DESC(error_count, "Failures to inject before I/O succeeds again (-1: always)");

static int hold;
module_param(hold, int, 0644);
MODULE_PARM_DESC(hold, "Requests to keep without completing (request-based; they time out)");

static int busy;
module_param(busy, int, 0644);
MODULE_PARM_DESC(busy, "Requests to answer busy (requeued and retried) before taking them");

static int timeout_ms = 1000;
module_param(timeout_ms, int, 0444);
MODULE_PARM_DESC(timeout_ms, "Request timeout of request-based queues in milliseconds");

static int bounce_pfn;
module_param(bounce_pfn, int, 0444);
MODULE_PARM_DESC(bounce_pfn, "Highest page frame the disk may reach (0: any)");

// Multi-queue shape; kept for when the multi-queue layer can take them.
static int nr_hw_queues = 1;
module_param(nr_hw_queues, int, 0444);
MODULE_PARM_DESC(nr_hw_queues, "Hardware queues of a multi-queue disk (1 to 4)");

static int hw_queue_depth = 64;
module_param(hw_queue_depth, int, 0444);
MODULE_PARM_DESC(hw_queue_depth, "Tags per hardware queue");

static int reserved_tags;
module_param(reserved_tags, int, 0444);
MODULE_PARM_DESC(reserved_tags, "Reserved tags per hardware queue");

static bool shared_tags;
module_param(shared_tags, bool, 0444);
MODULE_PARM_DESC(shared_tags, "One tag set for every multi-queue disk");

struct ramblk {
	int index;
	int mode;
	spinlock_t lock;
	spinlock_t tree_lock;
	struct page ***pages;	// chunks of RAMBLK_CHUNK pages, made on first write
	unsigned long nr_chunks;
	struct request_queue *queue;
	struct gendisk *disk;
};

#define RAMBLK_MAX_DISKS 32
static int ramblk_major;
static struct ramblk *ramblk_devices[RAMBLK_MAX_DISKS];
static int ramblk_count;

static struct page *ramblk_lookup_page(struct ramblk *rb, sector_t sector)
{
	unsigned long idx = sector / SECTORS_PER_PAGE;
	struct page **chunk = READ_ONCE(rb->pages[idx / RAMBLK_CHUNK]);

	return chunk ? READ_ONCE(chunk[idx % RAMBLK_CHUNK]) : NULL;
}

// The page of a sector, made on first write; NULL when memory runs out.
static struct page *ramblk_insert_page(struct ramblk *rb, sector_t sector)
{
	unsigned long idx = sector / SECTORS_PER_PAGE;
	struct page *page = ramblk_lookup_page(rb, sector);
	gfp_t gfp = rb->mode == RAMBLK_BIO ? GFP_NOIO : GFP_ATOMIC;
	struct page **chunk;
	unsigned long flags;

	if (page)
		return page;
	page = alloc_page(gfp | __GFP_ZERO | __GFP_HIGHMEM);
	if (!page)
		return NULL;
	chunk = READ_ONCE(rb->pages[idx / RAMBLK_CHUNK]);
	if (!chunk) {
		chunk = (struct page **)kzalloc(RAMBLK_CHUNK * sizeof(*chunk), gfp);
		if (!chunk) {
			__free_page(page);
			return NULL;
		}
		spin_lock_irqsave(&rb->tree_lock, flags);
		if (rb->pages[idx / RAMBLK_CHUNK]) {
			kfree(chunk);
			chunk = rb->pages[idx / RAMBLK_CHUNK];
		} else {
			WRITE_ONCE(rb->pages[idx / RAMBLK_CHUNK], chunk);
		}
		spin_unlock_irqrestore(&rb->tree_lock, flags);
	}
	spin_lock_irqsave(&rb->tree_lock, flags);
	if (chunk[idx % RAMBLK_CHUNK]) {
		__free_page(page);
		page = chunk[idx % RAMBLK_CHUNK];
	} else {
		WRITE_ONCE(chunk[idx % RAMBLK_CHUNK], page);
	}
	spin_unlock_irqrestore(&rb->tree_lock, flags);
	return page;
}

static void ramblk_discard(struct ramblk *rb, sector_t sector, unsigned int bytes)
{
	// Whole pages only: a partial page keeps its data, as a device may.
	while (bytes >= PAGE_SIZE) {
		if (sector % SECTORS_PER_PAGE == 0) {
			struct page *page;

			unsigned long flags;

			unsigned long idx = sector / SECTORS_PER_PAGE;
			struct page **chunk;

			spin_lock_irqsave(&rb->tree_lock, flags);
			chunk = rb->pages[idx / RAMBLK_CHUNK];
			page = chunk ? chunk[idx % RAMBLK_CHUNK] : NULL;
			if (page)
				chunk[idx % RAMBLK_CHUNK] = NULL;
			spin_unlock_irqrestore(&rb->tree_lock, flags);
			if (page)
				__free_page(page);
			sector += SECTORS_PER_PAGE;
			bytes -= PAGE_SIZE;
		} else {
			unsigned int skip = (SECTORS_PER_PAGE - sector % SECTORS_PER_PAGE) << 9;

			if (skip >= bytes)
				return;
			sector += skip >> 9;
			bytes -= skip;
		}
	}
}

// Copies one segment; a segment may cross pages of the disk.
static int ramblk_do_bvec(struct ramblk *rb, struct page *page, unsigned int len,
			  unsigned int off, bool write, sector_t sector)
{
	void *mem = kmap_atomic(page);
	int err = 0;

	while (len) {
		unsigned int in_page = (sector % SECTORS_PER_PAGE) << 9;
		unsigned int n = min(len, (unsigned int)PAGE_SIZE - in_page);
		struct page *dpage;

		if (write) {
			kunmap_atomic(mem);
			dpage = ramblk_insert_page(rb, sector);
			mem = kmap_atomic(page);
			if (!dpage) {
				err = -ENOMEM;
				break;
			}
			void *dst = kmap_atomic(dpage);
			memcpy((char *)dst + in_page, (char *)mem + off, n);
			kunmap_atomic(dst);
		} else {
			dpage = ramblk_lookup_page(rb, sector);
			if (dpage) {
				void *src = kmap_atomic(dpage);
				memcpy((char *)mem + off, (char *)src + in_page, n);
				kunmap_atomic(src);
			} else {
				memset((char *)mem + off, 0, n);
			}
		}
		len -= n;
		off += n;
		sector += n >> 9;
	}
	kunmap_atomic(mem);
	return err;
}

// Whether I/O on [sector, sector + nr) meets the injected error range (and uses up a failure).
static bool ramblk_inject(sector_t sector, unsigned int nr)
{
	if (error_sector < 0 || !nr)
		return false;
	if (sector + nr <= (sector_t)error_sector ||
	    sector >= (sector_t)error_sector + (sector_t)error_sectors)
		return false;
	if (error_count == 0)
		return false;
	if (error_count > 0)
		error_count--;
	return true;
}

// ---- bio-based ----------------------------------------------------------------------------------

static void ramblk_make_request(struct request_queue *q, struct bio *bio)
{
	struct ramblk *rb = (struct ramblk *)q->queuedata;
	sector_t sector = bio->bi_iter.bi_sector;
	struct bvec_iter iter;
	struct bio_vec bvec;
	unsigned long start = jiffies;
	int rw = bio_data_dir(bio);
	struct hd_struct *part = &rb->disk->part0;
	int err = 0;

	// No request path counts for a bio-based disk: it counts its own.
	generic_start_io_acct(rw, bio_sectors(bio), part);
	if (bio_end_sector(bio) > get_capacity(rb->disk)) {
		err = -EIO;
		goto out;
	}
	if (ramblk_inject(sector, bio_sectors(bio))) {
		err = -EIO;
		goto out;
	}
	if (bio->bi_rw & REQ_DISCARD) {
		ramblk_discard(rb, sector, bio->bi_iter.bi_size);
		goto out;
	}
	bio_for_each_segment(bvec, bio, iter) {
		err = ramblk_do_bvec(rb, bvec.bv_page, bvec.bv_len, bvec.bv_offset,
				     bio_data_dir(bio) == WRITE, sector);
		if (err)
			break;
		sector += bvec.bv_len >> 9;
	}
out:
	generic_end_io_acct(rw, part, start);
	bio_endio(bio, err);
}

// ---- request-based ------------------------------------------------------------------------------

static int ramblk_do_request(struct ramblk *rb, struct request *rq)
{
	sector_t sector = blk_rq_pos(rq);
	struct req_iterator iter;
	struct bio_vec bvec;
	int err;

	if (rq->cmd_type != REQ_TYPE_FS)
		return -EIO;
	if (ramblk_inject(sector, blk_rq_bytes(rq) >> 9))
		return -EIO;
	err = ramblk_media_rq(rb->disk, rq);
	if (err)
		return err;
	if (rq->cmd_flags & REQ_DISCARD) {
		ramblk_discard(rb, sector, blk_rq_bytes(rq));
		return 0;
	}
	rq_for_each_segment(bvec, rq, iter) {
		err = ramblk_do_bvec(rb, bvec.bv_page, bvec.bv_len, bvec.bv_offset,
				     rq_data_dir(rq) == WRITE, sector);
		if (err)
			return err;
		sector += bvec.bv_len >> 9;
	}
	return 0;
}

// Runs with the queue lock held and interrupts off; memory for new pages is taken without
// sleeping.
static void ramblk_request_fn(struct request_queue *q)
{
	struct ramblk *rb = (struct ramblk *)q->queuedata;
	struct request *rq;

	while ((rq = blk_peek_request(q)) != NULL) {
		if (busy > 0) {
			// Not now: the queue is run again shortly.
			busy--;
			blk_delay_queue(q, 1);
			return;
		}
		blk_start_request(rq);
		if (hold > 0 && rq->cmd_type == REQ_TYPE_FS) {
			// Kept: only the timeout will end it.
			hold--;
			continue;
		}
		__blk_end_request_all(rq, ramblk_do_request(rb, rq));
	}
}

// A held request ends with an error once its time is up.
static enum blk_eh_timer_return ramblk_timed_out(struct request *rq)
{
	printk(KERN_WARNING "ramblk: request at sector %llu timed out\n",
	       (unsigned long long)blk_rq_pos(rq));
	rq->errors = -EIO;
	return BLK_EH_HANDLED;
}

// A request the timeout handled ends here, with the error the handler left in it.
static void ramblk_softirq_done(struct request *rq)
{
	blk_end_request_all(rq, rq->errors);
}

static const struct block_device_operations ramblk_fops = {
	.owner = THIS_MODULE,
};

static void ramblk_free_pages(struct ramblk *rb)
{
	for (unsigned long c = 0; c < rb->nr_chunks; c++) {
		if (!rb->pages[c])
			continue;
		for (int i = 0; i < RAMBLK_CHUNK; i++)
			if (rb->pages[c][i])
				__free_page(rb->pages[c][i]);
		kfree(rb->pages[c]);
	}
	kfree(rb->pages);
}

static struct ramblk *ramblk_alloc(int index, int mode)
{
	struct ramblk *rb = (struct ramblk *)kzalloc(sizeof(*rb), GFP_KERNEL);
	struct request_queue *q;
	struct gendisk *disk;

	if (!rb)
		return NULL;
	rb->index = index;
	rb->mode = mode;
	spin_lock_init(&rb->lock);
	spin_lock_init(&rb->tree_lock);
	rb->nr_chunks = DIV_ROUND_UP((unsigned long)size_mb << (20 - PAGE_SHIFT), RAMBLK_CHUNK);
	rb->pages = (struct page ***)kzalloc(rb->nr_chunks * sizeof(*rb->pages), GFP_KERNEL);
	if (!rb->pages) {
		kfree(rb);
		return NULL;
	}

	if (mode == RAMBLK_BIO) {
		q = blk_alloc_queue(GFP_KERNEL);
		if (q)
			blk_queue_make_request(q, ramblk_make_request);
	} else {
		q = blk_init_queue(ramblk_request_fn, &rb->lock);
		if (q) {
			blk_queue_rq_timed_out(q, ramblk_timed_out);
			blk_queue_softirq_done(q, ramblk_softirq_done);
			blk_queue_rq_timeout(q, msecs_to_jiffies(timeout_ms));
		}
	}
	if (!q)
		goto out_free;
	rb->queue = q;
	q->queuedata = rb;
	blk_queue_logical_block_size(q, bs);
	blk_queue_physical_block_size(q, bs);
	if (write_cache == 1)
		blk_queue_flush(q, REQ_FLUSH);
	else if (write_cache == 2)
		blk_queue_flush(q, REQ_FLUSH | REQ_FUA);
	if (discard) {
		q->limits.discard_granularity = PAGE_SIZE;
		blk_queue_max_discard_sectors(q, UINT_MAX >> 9);
		q->limits.discard_zeroes_data = 1;
		queue_flag_set(QF_DISCARD, q);	// not yet visible
	}
	if (bounce_pfn)
		blk_queue_bounce_limit(q, (u64)bounce_pfn << PAGE_SHIFT);

	disk = alloc_disk(RAMBLK_MINORS);
	if (!disk)
		goto out_queue;
	rb->disk = disk;
	disk->major = ramblk_major;
	disk->first_minor = index * RAMBLK_MINORS;
	disk->flags |= DISK_FL_EXT_NUMBERS;
	disk->fops = &ramblk_fops;
	disk->private_data = rb;
	disk->queue = q;
	snprintf(disk->disk_name, sizeof(disk->disk_name), "ramblk%d", index);
	set_capacity(disk, (sector_t)size_mb << 11);
	return rb;

out_queue:
	blk_cleanup_queue(q);
out_free:
	kfree(rb->pages);
	kfree(rb);
	return NULL;
}

static void ramblk_del(struct ramblk *rb)
{
	ramblk_media_free(rb->disk);
	del_gendisk(rb->disk);
	blk_cleanup_queue(rb->queue);
	put_disk(rb->disk);
	ramblk_free_pages(rb);
	kfree(rb);
}

static bool ramblk_params_valid(void)
{
	if (bs != 512 && bs != 1024 && bs != 2048 && bs != 4096) {
		printk(KERN_ERR "ramblk: bs=%d is not a block size\n", bs);
		return false;
	}
	if (queue_mode < -1 || queue_mode > RAMBLK_MQ || nr_disks < 1 || nr_disks > 32) {
		printk(KERN_ERR "ramblk: queue_mode=%d nr_disks=%d out of range\n", queue_mode,
		       nr_disks);
		return false;
	}
	if (size_mb < 1 || size_mb > 2048) {
		printk(KERN_ERR "ramblk: size_mb=%d out of range\n", size_mb);
		return false;
	}
	if (write_cache < 0 || write_cache > 2 || nr_hw_queues < 1 || nr_hw_queues > 4 ||
	    hw_queue_depth < 1 || reserved_tags < 0 || reserved_tags >= hw_queue_depth) {
		printk(KERN_ERR "ramblk: write_cache, nr_hw_queues, hw_queue_depth or reserved_tags out of range\n");
		return false;
	}
	return true;
}

static int __init ramblk_init(void)
{
	int modes[RAMBLK_MAX_DISKS], n = 0;

	if (!ramblk_params_valid())
		return -EINVAL;
	if (queue_mode == RAMBLK_MQ) {
		// STAND-IN: the multi-queue block layer would take these disks.
		printk(KERN_ERR "ramblk: multi-queue disks are not available\n");
		return -EINVAL;
	}
	if (queue_mode == -1) {
		modes[n++] = RAMBLK_SQ;
		modes[n++] = RAMBLK_BIO;
	} else {
		while (n < nr_disks)
			modes[n++] = queue_mode;
	}

	ramblk_major = register_blkdev(0, "ramblk");
	if (ramblk_major < 0)
		return ramblk_major;

	for (int i = 0; i < n; i++) {
		struct ramblk *rb = ramblk_alloc(i, modes[i]);

		if (!rb)
			goto out_free;
		ramblk_devices[ramblk_count++] = rb;
		if (ramblk_media_setup(rb->disk, rb->mode != RAMBLK_BIO))
			goto out_free;
	}
	for (int i = 0; i < ramblk_count; i++) {
		add_disk(ramblk_devices[i]->disk);
		ramblk_media_added(ramblk_devices[i]->disk);
	}
	printk(KERN_INFO "ramblk: %d disk(s) of %d MiB\n", n, size_mb);
	return 0;

out_free:
	while (ramblk_count) {
		struct ramblk *rb = ramblk_devices[--ramblk_count];

		ramblk_media_free(rb->disk);
		blk_cleanup_queue(rb->queue);
		put_disk(rb->disk);
		kfree(rb->pages);
		kfree(rb);
	}
	unregister_blkdev(ramblk_major, "ramblk");
	return -ENOMEM;
}

static void __exit ramblk_exit(void)
{
	while (ramblk_count)
		ramblk_del(ramblk_devices[--ramblk_count]);
	unregister_blkdev(ramblk_major, "ramblk");
}

module_init(ramblk_init);
module_exit(ramblk_exit);
MODULE_LICENSE("GPL");
MODULE_ALIAS("ramblk");
