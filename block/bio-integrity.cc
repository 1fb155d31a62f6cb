// Integrity payloads of bios: the buffer of protection tuples a bio to a disk with a profile
// carries, allocated and generated at submission, verified after a read completes, and kept in
// step with its bio when the bio is cloned, advanced, trimmed and freed.
//
// A payload belongs to its bio (bip_bio) and goes with it. Verification runs on "kintegrityd"
// in process context, never in the completion interrupt: checksums over whole bios are long.
#include <norvo/blk-integrity.h>
#include <norvo/bio.h>
#include <norvo/blkdev.h>
#include <norvo/genhd.h>
#include <norvo/highmem.h>
#include <norvo/mempool.h>
#include <norvo/slab.h>
#include <norvo/mm.h>
#include <norvo/workqueue.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/log2.h>

// Gives a bio one buffer of checksums and moves it through the bio's life. bio_integrity_prep
// expects a bio that bio_integrity_enabled would accept; for a write it fills the tuples at once,
// for a read it puts its own completion handler in front of the bio's. That handler hands a
// successful read to the workqueue, where the same walk over the data runs the profile's verify
// function before the original handler is called. Payloads come from the bio set's pools if it has
// them and from the heap otherwise.
static struct kmem_cache *bip_slab;
static struct workqueue_struct *kintegrityd_wq;

// Intervals of data in `sectors` 512-byte sectors.
static inline unsigned int bio_integrity_intervals(struct blk_integrity *bi, unsigned int sectors)
{
	// The shift needs an interval that is a power of two and at least 512. For 4096 it is 12 - 9 =
	// 3, so 8 sectors make 1 interval; sectors short of a whole interval are dropped.
	return sectors >> (ilog2(bi->interval) - 9);
}

// With 512-byte intervals and 8-byte tuples, 8 sectors need 8 * 8 = 64 bytes.
static inline unsigned int bio_integrity_bytes(struct blk_integrity *bi, unsigned int sectors)
{
	return bio_integrity_intervals(bi, sectors) * bi->tuple_size;
}

// ---- allocation ---------------------------------------------------------------------------------

struct bio_integrity_payload *bio_integrity_alloc(struct bio *bio, gfp_t gfp,
						   unsigned int nr_vecs)
{
	struct bio_integrity_payload *bip;
	struct bio_set *bs = bio->bi_pool;
	unsigned int inline_vecs;

	// bio_integrity_free repeats this test to choose between kfree and the pool, so a set must not
	// gain or lose its pool while payloads are outstanding. A heap payload is sized for exactly
	// nr_vecs and so never takes the bvec_alloc branch below.
	if (!bs || !bs->bio_integrity_pool) {
		bip = (struct bio_integrity_payload *)kmalloc(
			sizeof(*bip) + sizeof(struct bio_vec) * nr_vecs, gfp);
		inline_vecs = nr_vecs;
	} else {
		bip = (struct bio_integrity_payload *)mempool_alloc(bs->bio_integrity_pool, gfp);
		inline_vecs = BIP_INLINE_VECS;
	}
	if (!bip)
		return NULL;
	memset(bip, 0, sizeof(*bip));

	if (nr_vecs > inline_vecs) {
		unsigned long idx = 0;

		bip->bip_vec = bvec_alloc(gfp, (int)nr_vecs, &idx, bs->bvec_integrity_pool);
		if (!bip->bip_vec)
			goto err;
		// bvec_alloc may hand out a larger class than was asked for, so the capacity comes from
		// the index it wrote back. bvec_free needs that same index later.
		bip->bip_max_vcnt = (unsigned short)bvec_nr_vecs((unsigned short)idx);
		bip->bip_slab = (unsigned short)idx;
	} else {
		bip->bip_vec = bip->bip_inline_vecs;
		bip->bip_max_vcnt = (unsigned short)inline_vecs;
		bip->bip_slab = BIO_POOL_NONE;
	}
	bip->bip_bio = bio;
	bio->bi_integrity = bip;
	bio->bi_rw |= REQ_INTEGRITY;
	return bip;

err:
	// Only a set's payload can need more vectors than it holds inline.
	mempool_free(bip, bs->bio_integrity_pool);
	return NULL;
}
EXPORT_SYMBOL(bio_integrity_alloc);

void bio_integrity_free(struct bio *bio)
{
	struct bio_integrity_payload *bip = bio_integrity(bio);
	struct bio_set *bs = bio->bi_pool;

	if (!bip)
		return;
	// bio_integrity_prep sets this flag and bio_integrity_clone does not copy it, so a clone
	// leaves the shared buffer alone. The first vector still gives the address kmalloc returned,
	// because advancing moves bip_iter and not the vectors; it has to be read before the vectors
	// are freed.
	if (bip->bip_flags & BIP_BLOCK_INTEGRITY)
		kfree((char *)page_address(bip->bip_vec->bv_page) + bip->bip_vec->bv_offset);
	if (bs && bs->bio_integrity_pool) {
		if (bip->bip_slab != BIO_POOL_NONE)
			bvec_free(bs->bvec_integrity_pool, bip->bip_vec, bip->bip_slab);
		mempool_free(bip, bs->bio_integrity_pool);
	} else {
		kfree(bip);
	}
	bio->bi_integrity = NULL;
	bio->bi_rw &= ~(unsigned int)REQ_INTEGRITY;
}
EXPORT_SYMBOL(bio_integrity_free);

// Takes a new vector for each call, without merging neighbours, and returns len, or 0 when the
// payload is full. The bio must already have its payload.
int bio_integrity_add_page(struct bio *bio, struct page *page, unsigned int len,
			   unsigned int offset)
{
	struct bio_integrity_payload *bip = bio_integrity(bio);
	struct bio_vec *iv;

	if (bip->bip_vcnt >= bip->bip_max_vcnt) {
		printk(KERN_ERR "%s: bip_vec full\n", __func__);
		return 0;
	}
	iv = bip->bip_vec + bip->bip_vcnt;
	iv->bv_page = page;
	iv->bv_len = len;
	iv->bv_offset = offset;
	bip->bip_vcnt++;
	return (int)len;
}
EXPORT_SYMBOL(bio_integrity_add_page);

// ---- generation and verification ----------------------------------------------------------------

bool bio_integrity_enabled(struct bio *bio)
{
	struct blk_integrity *bi;

	if (!bio || !bio->bi_bdev || !bio->bi_bdev->bd_disk)
		return false;
	if (!bio->bi_iter.bi_size || (bio->bi_rw & (REQ_DISCARD | REQ_WRITE_SAME)))
		return false;
	// A second payload would overwrite bi_integrity and lose the first; bio_integrity_prep has a
	// BUG_ON for the same case.
	if (bio_integrity(bio))
		return false;
	bi = bdev_get_integrity(bio->bi_bdev);
	if (!bi)
		return false;
	if (bio_data_dir(bio) == READ)
		return bi->verify_fn && (bi->flags & BLK_INTEGRITY_VERIFY);
	return bi->generate_fn && (bi->flags & BLK_INTEGRITY_GENERATE);
}
EXPORT_SYMBOL(bio_integrity_enabled);

// Runs fn over the data the payload was made for, one call per data segment; the iterator
// carries the tuple pointer and the seed across segments.
static int bio_integrity_process(struct bio *bio, integrity_processing_fn *fn)
{
	struct blk_integrity *bi = bdev_get_integrity(bio->bi_bdev);
	struct bio_integrity_payload *bip = bio_integrity(bio);
	struct blk_integrity_iter iter;
	struct bvec_iter bviter;
	struct bio_vec bv;
	int ret = 0;

	iter.disk_name = bio->bi_bdev->bd_disk->disk_name;
	iter.interval = bi->interval;
	iter.seed = bip->bip_iter.bi_sector;
	// One pointer walks all the tuples, starting at the first vector. That works because the
	// kmalloc buffer is contiguous in kernel addresses even where it spans several vectors.
	iter.prot_buf = (char *)page_address(bip->bip_vec->bv_page) + bip->bip_vec->bv_offset;

	// The walk uses the range saved in the payload, since the bio's own bi_iter may have moved on
	// by the time a read is verified.
	__bio_for_each_segment(bv, bio, bviter, bip->bip_data_iter) {
		void *kaddr;

		// A profile works in whole intervals: part of one would be checksummed together
		// with whatever follows the segment in its page.
		if (bv.bv_len % iter.interval)
			return -EIO;
		kaddr = kmap_atomic(bv.bv_page);
		iter.data_buf = (char *)kaddr + bv.bv_offset;
		iter.data_size = bv.bv_len;
		ret = fn(&iter);
		kunmap_atomic(kaddr);
		if (ret)
			return ret;
	}
	return 0;
}

static void bio_integrity_verify_fn(struct work_struct *work)
{
	struct bio_integrity_payload *bip =
		container_of(work, struct bio_integrity_payload, bip_work);
	struct bio *bio = bip->bip_bio;
	struct blk_integrity *bi = bdev_get_integrity(bio->bi_bdev);
	int error;

	error = bio_integrity_process(bio, bi->verify_fn);
	// The original handler goes back first, or completing the bio would enter bio_integrity_endio
	// again and queue another check. The nodec variant is needed because the first completion
	// already took bi_remaining to 0. The bio and its payload may be gone once the handler has
	// run.
	bio->bi_end_io = bip->bip_end_io;
	bio_endio_nodec(bio, error);
}

static void bio_integrity_endio(struct bio *bio, int error)
{
	struct bio_integrity_payload *bip = bio_integrity(bio);

	BUG_ON(bip->bip_bio != bio);
	// Data that did not arrive is not worth checking.
	if (error) {
		bio->bi_end_io = bip->bip_end_io;
		bio_endio_nodec(bio, error);
		return;
	}
	INIT_WORK(&bip->bip_work, bio_integrity_verify_fn);
	queue_work(kintegrityd_wq, &bip->bip_work);
}

// Returns 0 or a negative errno. Once the payload is attached, a failure leaves it on the bio, and
// bio_integrity_free releases it together with the buffer.
int bio_integrity_prep(struct bio *bio)
{
	struct bio_integrity_payload *bip;
	struct blk_integrity *bi;
	struct request_queue *q;
	unsigned long start, end;
	unsigned int len, nr_pages, offset;
	char *buf;

	bi = bdev_get_integrity(bio->bi_bdev);
	q = bdev_get_queue(bio->bi_bdev);
	BUG_ON(bi == NULL);
	BUG_ON(bio_integrity(bio));

	len = bio_integrity_bytes(bi, bio_sectors(bio));
	// GFP_NOIO, since this runs while a bio is on its way to the device: reclaim that started I/O
	// here could end up waiting for this same path.
	buf = (char *)kmalloc(len, GFP_NOIO | q->bounce_gfp);
	if (!buf) {
		printk(KERN_ERR "could not allocate integrity buffer\n");
		return -ENOMEM;
	}

	// Counts the pages the buffer touches, not just its length. With 4096-byte pages, 512 bytes
	// starting at offset 3840 touch 2 pages, and the loop below adds 256 bytes from each.
	end = ((unsigned long)buf + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
	start = (unsigned long)buf >> PAGE_SHIFT;
	nr_pages = (unsigned int)(end - start);

	bip = bio_integrity_alloc(bio, GFP_NOIO, nr_pages);
	if (!bip) {
		printk(KERN_ERR "could not allocate data integrity bioset\n");
		kfree(buf);
		return -EIO;
	}
	// From here the payload owns the buffer; the failure path above still had to free it by hand.
	bip->bip_flags |= BIP_BLOCK_INTEGRITY;
	if (bi->flags & BLK_INTEGRITY_IP_CHECKSUM)
		bip->bip_flags |= BIP_IP_CHECKSUM;
	bip->bip_iter.bi_size = len;
	bip->bip_iter.bi_sector = bio->bi_iter.bi_sector;
	bip->bip_data_iter = bio->bi_iter;

	offset = (unsigned int)offset_in_page(buf);
	for (unsigned int i = 0; i < nr_pages && len; i++) {
		unsigned int bytes = min((unsigned int)PAGE_SIZE - offset, len);

		// The payload was sized for these pages; the buffer is freed with it.
		if (bio_integrity_add_page(bio, virt_to_page(buf), bytes, offset) < (int)bytes)
			return -EIO;
		buf += bytes;
		len -= bytes;
		offset = 0;
	}

	if (bio_data_dir(bio) == READ) {
		// The bio's own handler must be in place before this call, since it is saved here and put
		// back after verification.
		bip->bip_end_io = bio->bi_end_io;
		bio->bi_end_io = bio_integrity_endio;
	} else {
		int ret = bio_integrity_process(bio, bi->generate_fn);

		if (ret)
			return ret;
	}
	return 0;
}
EXPORT_SYMBOL(bio_integrity_prep);

// ---- keeping step with the bio ------------------------------------------------------------------

void bio_integrity_advance(struct bio *bio, unsigned int bytes_done)
{
	struct bio_integrity_payload *bip = bio_integrity(bio);
	struct blk_integrity *bi = bdev_get_integrity(bio->bi_bdev);
	// Turns data bytes into tuple bytes: advancing 4096 bytes with 512-byte intervals and 8-byte
	// tuples moves the payload by 64.
	unsigned int bytes = bio_integrity_bytes(bi, bytes_done >> 9);

	WARN_ONCE(bytes > bip->bip_iter.bi_size,
		  "bio_integrity_advance: %u bytes past the payload's %u\n", bytes,
		  bip->bip_iter.bi_size);
	bvec_iter_advance(bip->bip_vec, &bip->bip_iter, bytes);
}
EXPORT_SYMBOL(bio_integrity_advance);

// Both offset and sectors count 512-byte sectors. The bio's bi_iter must already have its final
// range, because it is copied into bip_data_iter here.
void bio_integrity_trim(struct bio *bio, unsigned int offset, unsigned int sectors)
{
	struct bio_integrity_payload *bip = bio_integrity(bio);
	struct blk_integrity *bi = bdev_get_integrity(bio->bi_bdev);

	bio_integrity_advance(bio, offset << 9);
	bip->bip_iter.bi_size = bio_integrity_bytes(bi, sectors);
	bip->bip_data_iter = bio->bi_iter;
}
EXPORT_SYMBOL(bio_integrity_trim);

// Copies the vectors but not the tuples: both payloads point into the source's buffer, so the
// source's payload has to outlive the clone's use of it. The clone's bi_iter must be set before
// the call.
int bio_integrity_clone(struct bio *bio, struct bio *bio_src, gfp_t gfp)
{
	struct bio_integrity_payload *bip_src = bio_integrity(bio_src);
	struct bio_integrity_payload *bip;

	BUG_ON(bip_src == NULL);
	bip = bio_integrity_alloc(bio, gfp, bip_src->bip_vcnt);
	if (!bip)
		return -EIO;
	memcpy(bip->bip_vec, bip_src->bip_vec, bip_src->bip_vcnt * sizeof(struct bio_vec));
	bip->bip_vcnt = bip_src->bip_vcnt;
	bip->bip_iter = bip_src->bip_iter;
	bip->bip_data_iter = bio->bi_iter;
	return 0;
}
EXPORT_SYMBOL(bio_integrity_clone);

// ---- bio sets -----------------------------------------------------------------------------------

int bioset_integrity_create(struct bio_set *bs, int pool_size)
{
	// A set that already has its pool is left as it is, so calling this twice does no harm.
	if (bs->bio_integrity_pool)
		return 0;
	bs->bio_integrity_pool = mempool_create(pool_size, mempool_alloc_slab, mempool_free_slab,
						bip_slab);
	if (!bs->bio_integrity_pool)
		return -1;
	bs->bvec_integrity_pool = biovec_create_pool(pool_size);
	if (!bs->bvec_integrity_pool) {
		// Undone so that the set never keeps a payload pool without a vector pool, which
		// bio_integrity_alloc would then try to use.
		mempool_destroy(bs->bio_integrity_pool);
		bs->bio_integrity_pool = NULL;
		return -1;
	}
	return 0;
}
EXPORT_SYMBOL(bioset_integrity_create);

void bioset_integrity_free(struct bio_set *bs)
{
	if (bs->bio_integrity_pool) {
		mempool_destroy(bs->bio_integrity_pool);
		bs->bio_integrity_pool = NULL;
	}
	if (bs->bvec_integrity_pool) {
		mempool_destroy(bs->bvec_integrity_pool);
		bs->bvec_integrity_pool = NULL;
	}
}
EXPORT_SYMBOL(bioset_integrity_free);

// Before the bio sets: fs_bio_set takes its payload pool from the cache made here.
static int __init bio_integrity_init(void)
{
	// WQ_MEM_RECLAIM guarantees a thread even when memory is short, so reads that reclaim waits
	// for can still be verified. WQ_CPU_INTENSIVE keeps long checksums from holding back other
	// work on the CPU.
	kintegrityd_wq = alloc_workqueue("kintegrityd",
					 WQ_MEM_RECLAIM | WQ_HIGHPRI | WQ_CPU_INTENSIVE, 1);
	if (!kintegrityd_wq)
		panic("Failed to create kintegrityd\n");
	// The object size must match BIP_INLINE_VECS, the inline capacity bio_integrity_alloc assumes
	// for pool payloads. SLAB_PANIC makes a null check needless.
	bip_slab = kmem_cache_create("bio_integrity_payload",
				     sizeof(struct bio_integrity_payload) +
					     sizeof(struct bio_vec) * BIP_INLINE_VECS,
				     0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, NULL);
	return 0;
}
core_initcall(bio_integrity_init);
