// ramblk: partitionable disks kept in memory, for exercising the block layer from both ends.
// Each disk is bio-based (its make_request copies at once), request-based (a request function
// over the queue) or multi-queue (queue_rq over 1 to 4 hardware queues, a tag set of its own or
// one shared by all); its pages are allocated on first write and read as zeros before.
// Parameters choose the size, the logical block size, the write cache the queue reports, discard,
// errors injected on a range of sectors, requests held until the queue's timeout, busy answers and
// a bounce limit. With mem_start_mb the data live instead in physical memory the command line
// reserved (memmap=SIZE$START), the disks one after the other from there, reached a frame at a
// time through a temporary mapping; what is there survives a warm reset, and keep leaves it as
// found at load.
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
#include <norvo/bsg.h>
#include <norvo/blk-mq.h>
#include <norvo/err.h>
#include <asm/e820.h>
#include "ramblk_scsi.h"
#include "ramblk_media.h"

#define RAMBLK_MINORS 16
#define SECTORS_PER_PAGE (PAGE_SIZE >> 9)
#define RAMBLK_CHUNK 1024

enum { RAMBLK_BIO = 0, RAMBLK_SQ = 1, RAMBLK_MQ = 2 };

// -1: the default pair, one request-based and one multi-queue disk.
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

// Memory has no seek time; a rotational disk is for the schedulers whose seek model and idling
// (cfq's) the tests look at.
static bool rotational;
module_param(rotational, bool, 0444);
MODULE_PARM_DESC(rotational, "Disks report a seek time, as rotational (default no)");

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

static int mem_start_mb = -1;
module_param(mem_start_mb, int, 0444);
MODULE_PARM_DESC(mem_start_mb, "MiB of physical memory where the disks' data start, in a range the "
				"command line reserved; -1: pages allocated on demand");

static bool keep;
module_param(keep, bool, 0444);
MODULE_PARM_DESC(keep, "Reserved memory: leave the contents as found at load (else zeroed)");

struct ramblk {
	int index;
	u64 phys; // reserved memory: where this disk's data start; 0 for allocated pages
	int mode;
	spinlock_t lock;
	spinlock_t tree_lock;
	struct page ***pages;	// chunks of RAMBLK_CHUNK pages, made on first write
	unsigned long nr_chunks;
	struct request_queue *queue;
	struct gendisk *disk;
	struct blk_mq_tag_set tag_set; // multi-queue, unless shared_tags
};

#define RAMBLK_MAX_DISKS 32
static int ramblk_major;
static struct ramblk *ramblk_devices[RAMBLK_MAX_DISKS];
static int ramblk_count;
static struct blk_mq_tag_set ramblk_shared_set;
static bool ramblk_shared_set_ready;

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

// ---- reserved memory ------------------------------------------------------------------------------

// Copies between a segment and the disk's frames, or zeroes the disk's bytes when page is NULL.
static void ramblk_phys_copy(struct ramblk *rb, struct page *page, unsigned int len,
			     unsigned int off, bool write, sector_t sector)
{
	u64 addr = rb->phys + ((u64)sector << 9);

	while (len) {
		unsigned int in_frame = (unsigned int)(addr & (PAGE_SIZE - 1));
		unsigned int n = min(len, (unsigned int)PAGE_SIZE - in_frame);
		char *frame = (char *)kmap_atomic_pfn((unsigned long)(addr >> PAGE_SHIFT));

		if (!page) {
			memset(frame + in_frame, 0, n);
		} else {
			char *mem = (char *)kmap_atomic(page);

			if (write)
				memcpy(frame + in_frame, mem + off, n);
			else
				memcpy(mem + off, frame + in_frame, n);
			kunmap_atomic(mem);
		}
		kunmap_atomic(frame);
		len -= n;
		off += n;
		addr += n;
	}
}

static void ramblk_phys_zero(struct ramblk *rb, sector_t sector, u64 bytes)
{
	while (bytes) {
		unsigned int n = (unsigned int)min_t(u64, bytes, 1U << 20);

		ramblk_phys_copy(rb, NULL, n, 0, false, sector);
		sector += n >> 9;
		bytes -= n;
		cond_resched();
	}
}

// The whole of [start, start + bytes) must be reserved: anything else is memory someone owns.
static bool ramblk_phys_valid(u64 start, u64 bytes)
{
	if (e820_all_mapped(start, start + bytes, E820_RESERVED))
		return true;
	printk(KERN_ERR "ramblk: [mem %#010llx-%#010llx] is not wholly reserved\n",
	       (unsigned long long)start, (unsigned long long)(start + bytes - 1));
	return false;
}

static void ramblk_discard(struct ramblk *rb, sector_t sector, unsigned int bytes)
{
	// Reserved memory reads back what is there: the range is zeroed to the byte.
	if (rb->phys) {
		ramblk_phys_zero(rb, sector, bytes);
		return;
	}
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
	void *mem;
	int err = 0;

	if (rb->phys) {
		ramblk_phys_copy(rb, page, len, off, write, sector);
		return 0;
	}
	mem = kmap_atomic(page);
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

int ramblk_rq_data(struct request *rq, sector_t sector, unsigned int bytes, bool write)
{
	struct ramblk *rb = (struct ramblk *)rq->q->queuedata;
	struct req_iterator iter;
	struct bio_vec bvec;
	int err;

	rq_for_each_segment(bvec, rq, iter) {
		unsigned int len = min(bvec.bv_len, bytes);

		if (!len)
			break;
		err = ramblk_do_bvec(rb, bvec.bv_page, len, bvec.bv_offset, write, sector);
		if (err)
			return err;
		sector += len >> 9;
		bytes -= len;
	}
	return 0;
}

static int ramblk_do_request(struct ramblk *rb, struct request *rq)
{
	sector_t sector = blk_rq_pos(rq);
	int err;

	if (rq->cmd_type == REQ_TYPE_BLOCK_PC)
		return ramblk_scsi_request(rq, get_capacity(rb->disk), bs);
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
	return ramblk_rq_data(rq, sector, blk_rq_bytes(rq), rq_data_dir(rq) == WRITE);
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

// ---- multi-queue ------------------------------------------------------------------------------

// Runs where the submitter or the context's run put it, possibly with preemption off.
static int ramblk_queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
	struct request *rq = bd->rq;
	struct ramblk *rb = (struct ramblk *)hctx->queue->queuedata;

	if (busy > 0) {
		// Not now: the layer keeps the request and runs the context again.
		busy--;
		return BLK_MQ_RQ_QUEUE_BUSY;
	}
	blk_mq_start_request(rq);
	if (hold > 0 && rq->cmd_type == REQ_TYPE_FS) {
		hold--;
		return BLK_MQ_RQ_QUEUE_OK;
	}
	rq->errors = ramblk_do_request(rb, rq);
	blk_mq_complete_request(rq);
	return BLK_MQ_RQ_QUEUE_OK;
}

static void ramblk_mq_complete(struct request *rq)
{
	blk_mq_end_request(rq, rq->errors);
}

static enum blk_eh_timer_return ramblk_mq_timed_out(struct request *rq, bool reserved)
{
	(void)reserved;
	return ramblk_timed_out(rq);
}

static struct blk_mq_ops ramblk_mq_ops = {
	.queue_rq = ramblk_queue_rq,
	.map_queue = blk_mq_map_queue,
	.timeout = ramblk_mq_timed_out,
	.complete = ramblk_mq_complete,
	.init_hctx = NULL,
	.exit_hctx = NULL,
	.init_request = NULL,
	.exit_request = NULL,
};

static int ramblk_init_tag_set(struct blk_mq_tag_set *set)
{
	memset(set, 0, sizeof(*set));
	set->ops = &ramblk_mq_ops;
	set->nr_hw_queues = (unsigned int)nr_hw_queues;
	set->queue_depth = (unsigned int)hw_queue_depth;
	set->reserved_tags = (unsigned int)reserved_tags;
	set->numa_node = -1;
	set->timeout = msecs_to_jiffies((unsigned int)timeout_ms);
	set->flags = BLK_MQ_F_SHOULD_MERGE;
	return blk_mq_alloc_tag_set(set);
}

static struct request_queue *ramblk_mq_queue(struct ramblk *rb)
{
	struct blk_mq_tag_set *set = &rb->tag_set;
	struct request_queue *q;

	if (shared_tags) {
		if (!ramblk_shared_set_ready) {
			if (ramblk_init_tag_set(&ramblk_shared_set))
				return NULL;
			ramblk_shared_set_ready = true;
		}
		set = &ramblk_shared_set;
	} else if (ramblk_init_tag_set(set)) {
		return NULL;
	}
	q = blk_mq_init_queue(set);
	if (IS_ERR(q)) {
		if (!shared_tags)
			blk_mq_free_tag_set(set);
		return NULL;
	}
	return q;
}

// After the queue is gone: its own set goes with it; the shared one with the last disk.
static void ramblk_free_tag_set(struct ramblk *rb)
{
	if (rb->mode == RAMBLK_MQ && !shared_tags && rb->tag_set.tags)
		blk_mq_free_tag_set(&rb->tag_set);
}

static const struct block_device_operations ramblk_fops = {
	.ioctl = ramblk_scsi_ioctl,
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
	if (mem_start_mb >= 0)
		rb->phys = ((u64)mem_start_mb << 20) + ((u64)index * (u64)size_mb << 20);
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
	} else if (mode == RAMBLK_MQ) {
		q = ramblk_mq_queue(rb);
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
	// The I/O schedulers and swap need not order for a seek time memory does not have.
	if (!rotational)
		queue_flag_set(QF_NONROT, q); // not yet visible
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
	if (rb->phys && !keep)
		ramblk_phys_zero(rb, 0, (u64)size_mb << 20);
	return rb;

out_queue:
	blk_cleanup_queue(q);
	ramblk_free_tag_set(rb);
out_free:
	kfree(rb->pages);
	kfree(rb);
	return NULL;
}

static void ramblk_del(struct ramblk *rb)
{
	bsg_unregister_queue(rb->queue);
	ramblk_media_free(rb->disk);
	del_gendisk(rb->disk);
	blk_cleanup_queue(rb->queue);
	ramblk_free_tag_set(rb);
	put_disk(rb->disk);
	ramblk_free_pages(rb);
	kfree(rb);
}

static void ramblk_free_shared_set(void)
{
	if (ramblk_shared_set_ready)
		blk_mq_free_tag_set(&ramblk_shared_set);
	ramblk_shared_set_ready = false;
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
	if (queue_mode == -1) {
		modes[n++] = RAMBLK_SQ;
		modes[n++] = RAMBLK_MQ;
	} else {
		while (n < nr_disks)
			modes[n++] = queue_mode;
	}

	if (mem_start_mb >= 0 && !ramblk_phys_valid((u64)mem_start_mb << 20, (u64)n * size_mb << 20))
		return -EINVAL;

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
		// Without its pass-through node the disk still serves: only bsg users miss it.
		if (bsg_register_queue(ramblk_devices[i]->queue, disk_to_dev(ramblk_devices[i]->disk),
				       NULL, NULL))
			printk(KERN_WARNING "ramblk: no bsg node for ramblk%d\n", i);
	}
	if (mem_start_mb >= 0)
		printk(KERN_INFO "ramblk: %d disk(s) of %d MiB in reserved memory at %d MiB%s\n", n,
		       size_mb, mem_start_mb, keep ? ", kept" : "");
	else
		printk(KERN_INFO "ramblk: %d disk(s) of %d MiB\n", n, size_mb);
	return 0;

out_free:
	while (ramblk_count) {
		struct ramblk *rb = ramblk_devices[--ramblk_count];

		ramblk_media_free(rb->disk);
		blk_cleanup_queue(rb->queue);
		ramblk_free_tag_set(rb);
		put_disk(rb->disk);
		kfree(rb->pages);
		kfree(rb);
	}
	ramblk_free_shared_set();
	unregister_blkdev(ramblk_major, "ramblk");
	return -ENOMEM;
}

static void __exit ramblk_exit(void)
{
	while (ramblk_count)
		ramblk_del(ramblk_devices[--ramblk_count]);
	ramblk_free_shared_set();
	unregister_blkdev(ramblk_major, "ramblk");
}

module_init(ramblk_init);
module_exit(ramblk_exit);
MODULE_LICENSE("GPL");
MODULE_ALIAS("ramblk");
