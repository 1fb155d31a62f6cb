// Bounce buffers: before a queue that cannot reach all of memory receives a bio with pages above
// its limit, the bio is replaced by a clone whose out-of-reach pages come from a reserved pool;
// data is copied in before a write and back after a read.
//
// Bouncing runs in the submitting task and may wait for pool pages; completion runs in interrupt
// or softirq context and copies back through atomic mappings with interrupts off.
#include "blk.h"
#include <trace/events/block.h>
#include <norvo/mempool.h>
#include <norvo/highmem.h>
#include <norvo/bootmem.h>
#include <norvo/mm.h>
#include <norvo/vmstat.h>
#include <norvo/mutex.h>
#include <norvo/string.h>
#include <norvo/irqflags.h>
#include <norvo/printk.h>
#include <norvo/export.h>
#include <norvo/init.h>

#define POOL_SIZE 64
#define ISA_POOL_SIZE 16

static mempool_t *page_pool, *isa_page_pool;
static DEFINE_MUTEX(isa_pool_lock);

static int __init init_emergency_pool(void)
{
	if (max_pfn <= max_low_pfn)
		return 0;
	page_pool = mempool_create(POOL_SIZE, mempool_alloc_pages, mempool_free_pages, (void *)0);
	BUG_ON(!page_pool);
	printk(KERN_INFO "bounce: pool size: %d pages\n", POOL_SIZE);
	return 0;
}
device_initcall(init_emergency_pool);

static void *mempool_alloc_pages_isa(gfp_t gfp_mask, void *data)
{
	return mempool_alloc_pages(gfp_mask | GFP_DMA, data);
}

int init_emergency_isa_pool(void)
{
	mutex_lock(&isa_pool_lock);
	if (!isa_page_pool) {
		isa_page_pool = mempool_create(ISA_POOL_SIZE, mempool_alloc_pages_isa,
					       mempool_free_pages, (void *)0);
		BUG_ON(!isa_page_pool);
		printk(KERN_INFO "bounce: isa pool size: %d pages\n", ISA_POOL_SIZE);
	}
	mutex_unlock(&isa_pool_lock);
	return 0;
}

static void copy_to_high_bio_irq(struct bio *to, struct bio *from)
{
	struct bio_vec tovec, *fromvec = from->bi_io_vec;
	struct bvec_iter iter;

	bio_for_each_segment(tovec, to, iter) {
		if (tovec.bv_page != fromvec->bv_page) {
			unsigned long flags;
			const char *vfrom = (const char *)page_address(fromvec->bv_page) + tovec.bv_offset;

			local_irq_save(flags);
			char *vto = (char *)kmap_atomic(tovec.bv_page);
			memcpy(vto + tovec.bv_offset, vfrom, tovec.bv_len);
			kunmap_atomic(vto);
			local_irq_restore(flags);
		}
		fromvec++;
	}
}

static void bounce_end_io(struct bio *bio, mempool_t *pool, int err)
{
	struct bio *bio_orig = (struct bio *)bio->bi_private;
	struct bio_vec *bvec, orig_vec;
	struct bvec_iter orig_iter = bio_orig->bi_iter;
	int i = 0;

	if (bio_flagged(bio, 7))
		bio_set_flag(bio_orig, 7);

	bio_for_each_segment_all(bvec, bio, i) {
		orig_vec = bio_iter_iovec(bio_orig, orig_iter);
		if (bvec->bv_page != orig_vec.bv_page) {
			dec_zone_page_state(bvec->bv_page, NR_BOUNCE);
			mempool_free(bvec->bv_page, pool);
		}
		bio_advance_iter(bio_orig, &orig_iter, orig_vec.bv_len);
	}
	bio_endio(bio_orig, err);
	bio_put(bio);
}

static void bounce_end_io_write(struct bio *bio, int err)
{
	bounce_end_io(bio, page_pool, err);
}

static void bounce_end_io_write_isa(struct bio *bio, int err)
{
	bounce_end_io(bio, isa_page_pool, err);
}

static void __bounce_end_io_read(struct bio *bio, mempool_t *pool, int err)
{
	struct bio *bio_orig = (struct bio *)bio->bi_private;

	if (bio_flagged(bio, BIO_F_UPTODATE))
		copy_to_high_bio_irq(bio_orig, bio);
	bounce_end_io(bio, pool, err);
}

static void bounce_end_io_read(struct bio *bio, int err)
{
	__bounce_end_io_read(bio, page_pool, err);
}

static void bounce_end_io_read_isa(struct bio *bio, int err)
{
	__bounce_end_io_read(bio, isa_page_pool, err);
}

static void __blk_queue_bounce(struct request_queue *q, struct bio **bio_orig, mempool_t *pool)
{
	struct bio *bio;
	int rw = bio_data_dir(*bio_orig);
	struct bio_vec *to, from;
	struct bvec_iter iter;
	unsigned int i;

	bio_for_each_segment(from, *bio_orig, iter)
		if (page_to_pfn(from.bv_page) > queue_bounce_pfn(q))
			goto bounce;
	return;
bounce:
	bio = bio_clone_bioset(*bio_orig, GFP_NOIO, fs_bio_set);

	bio_for_each_segment_all(to, bio, i) {
		struct page *page = to->bv_page;

		if (page_to_pfn(page) <= queue_bounce_pfn(q))
			continue;
		to->bv_page = (struct page *)mempool_alloc(pool, q->bounce_gfp);
		inc_zone_page_state(to->bv_page, NR_BOUNCE);
		if (rw == WRITE) {
			char *vto, *vfrom;

			vto = (char *)page_address(to->bv_page) + to->bv_offset;
			vfrom = (char *)kmap_atomic(page);
			memcpy(vto, vfrom + to->bv_offset, to->bv_len);
			kunmap_atomic(vfrom);
		}
	}

	bio_set_flag(bio, BIO_F_BOUNCED);
	if (pool == page_pool)
		bio->bi_end_io = rw == WRITE ? bounce_end_io_write : bounce_end_io_read;
	else
		bio->bi_end_io = rw == WRITE ? bounce_end_io_write_isa : bounce_end_io_read_isa;
	bio->bi_private = *bio_orig;
	trace_block_bio_bounce(q, *bio_orig);
	*bio_orig = bio;
}

void blk_queue_bounce(struct request_queue *q, struct bio **bio_orig)
{
	mempool_t *pool;

	if (!bio_has_data(*bio_orig))
		return;
	if (!(q->bounce_gfp & GFP_DMA)) {
		// A device that reaches all of memory pays two comparisons and nothing else.
		if (queue_bounce_pfn(q) >= blk_max_pfn)
			return;
		pool = page_pool;
	} else {
		BUG_ON(!isa_page_pool);
		pool = isa_page_pool;
	}
	__blk_queue_bounce(q, bio_orig, pool);
}
EXPORT_SYMBOL(blk_queue_bounce);
