// User and kernel buffers as the bios of passthrough requests: pinned in place when the queue's
// alignment rules allow, copied through pages of our own otherwise, and undone after completion
// (pages dirtied or data copied back for reads). Also the helpers that dirty user pages after a
// read, which direct I/O shares.
//
// Reference counts: a pinned bio starts with two references (its unmap drops both) and a copy
// bio with one (its uncopy drops it); the request's mapping takes one more, which
// blk_rq_unmap_user drops. bio_dirty_list is guarded by bio_dirty_lock (interrupts saved).
// Everything else runs in the process context of the task whose memory is mapped.
#include <norvo/blk-exec.h>
#include <norvo/bio.h>
#include <norvo/mm.h>
#include <norvo/highmem.h>
#include <norvo/slab.h>
#include <norvo/sched.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/export.h>
#include <norvo/writeback.h>
#include <norvo/page-flags.h>
#include <norvo/workqueue.h>
#include <norvo/spinlock.h>
#include "blk.h"

static unsigned int map_dma_alignment(struct request_queue *q)
{
	return q ? q->dma_alignment : 511;
}

// Walks the segments of a segment-list iterator from its position: the first one shortened by
// iov_offset, the walk stopping once count bytes are covered.
struct map_seg_walk {
	const struct iov_iter *it;
	unsigned long k;
	size_t left;
};

static void map_seg_start(struct map_seg_walk *w, const struct iov_iter *it)
{
	w->it = it;
	w->k = 0;
	w->left = it->count;
}

static bool map_seg_next(struct map_seg_walk *w, unsigned long *addr, size_t *len)
{
	const struct iov_iter *it = w->it;
	size_t skip, l;

	if (!w->left || w->k >= it->nr_segs)
		return false;
	skip = w->k == 0 ? it->iov_offset : 0;
	l = it->iov[w->k].iov_len - skip;
	if (l > w->left)
		l = w->left;
	*addr = (unsigned long)it->iov[w->k].iov_base + skip;
	*len = l;
	w->left -= l;
	w->k++;
	return true;
}

// Pages spanned by [addr, addr + len), or -1 when the range wraps.
static long map_seg_pages(unsigned long addr, size_t len)
{
	unsigned long end = (addr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned long start = addr >> PAGE_SHIFT;

	// An end short of the start (or a sum that wrapped past zero) is a bad range, not a
	// small one.
	if (end < start || addr + len < addr)
		return -1;
	return (long)(end - start);
}

static void bio_free_pages(struct bio *bio)
{
	struct bio_vec *bvec;
	int i;

	bio_for_each_segment_all(bvec, bio, i)
		__free_page(bvec->bv_page);
}

// ---- pinning user memory ---------------------------------------------------------------------

struct bio *bio_map_user_iov(struct request_queue *q, const struct iov_iter *iter, gfp_t gfp)
{
	struct map_seg_walk w;
	unsigned long addr;
	size_t len;
	long nr_pages = 0;
	struct page **pages;
	struct bio *bio;
	struct bio_vec *bvec;
	int i, ret;

	if (iter->type & ITER_BVEC)
		return (struct bio *)ERR_PTR(-EINVAL);
	map_seg_start(&w, iter);
	while (map_seg_next(&w, &addr, &len)) {
		long n = map_seg_pages(addr, len);

		if (n < 0 || (addr & map_dma_alignment(q)))
			return (struct bio *)ERR_PTR(-EINVAL);
		nr_pages += n;
	}
	if (!nr_pages)
		return (struct bio *)ERR_PTR(-EINVAL);

	bio = bio_kmalloc(gfp, (unsigned int)nr_pages);
	if (!bio)
		return (struct bio *)ERR_PTR(-ENOMEM);
	pages = (struct page **)kcalloc((size_t)nr_pages, sizeof(*pages), gfp);
	if (!pages) {
		bio_put(bio);
		return (struct bio *)ERR_PTR(-ENOMEM);
	}

	map_seg_start(&w, iter);
	while (map_seg_next(&w, &addr, &len)) {
		int n = (int)map_seg_pages(addr, len);
		unsigned int offset = offset_in_page(addr);
		int got, j;

		if (!n)
			continue;
		// Data from the device lands in these pages: they are pinned for writing.
		got = get_user_pages_fast(addr, n, iov_iter_rw(iter) != WRITE, pages);
		if (got < n) {
			for (j = 0; j < got; j++)
				put_page(pages[j]);
			ret = -EFAULT;
			goto out_unmap;
		}
		for (j = 0; j < n && len; j++) {
			unsigned int bytes = PAGE_SIZE - offset;

			if (bytes > len)
				bytes = (unsigned int)len;
			if (bio_add_pc_page(q, bio, pages[j], bytes, offset) < (int)bytes)
				break;
			len -= bytes;
			offset = 0;
		}
		// What the queue refused of this segment is given back; the next one still maps.
		while (j < n)
			put_page(pages[j++]);
	}
	kfree(pages);

	if (iov_iter_rw(iter) == WRITE)
		bio->bi_rw |= REQ_WRITE;
	bio_set_flag(bio, BIO_F_USER_MAPPED);
	bio_get(bio);
	return bio;

out_unmap:
	bio_for_each_segment_all(bvec, bio, i)
		put_page(bvec->bv_page);
	kfree(pages);
	bio_put(bio);
	return (struct bio *)ERR_PTR(ret);
}
EXPORT_SYMBOL(bio_map_user_iov);

int bio_unmap_user(struct bio *bio)
{
	struct bio_vec *bvec;
	int i;

	bio_for_each_segment_all(bvec, bio, i) {
		if (bio_data_dir(bio) == READ)
			set_page_dirty_lock(bvec->bv_page);
		put_page(bvec->bv_page);
	}
	bio_put(bio);
	bio_put(bio);
	return 0;
}
EXPORT_SYMBOL(bio_unmap_user);

// ---- copying user memory ---------------------------------------------------------------------

// The bio's pages filled from the iterator, in order; a short copy is a fault.
static int bio_copy_from_iter(struct bio *bio, struct iov_iter iter)
{
	struct bio_vec *bvec;
	int i;

	bio_for_each_segment_all(bvec, bio, i) {
		size_t n = copy_page_from_iter(bvec->bv_page, bvec->bv_offset, bvec->bv_len, &iter);

		if (n < bvec->bv_len)
			return -EFAULT;
	}
	return 0;
}

static int bio_copy_to_iter(struct bio *bio, struct iov_iter iter)
{
	struct bio_vec *bvec;
	int i;

	bio_for_each_segment_all(bvec, bio, i) {
		size_t n = copy_page_to_iter(bvec->bv_page, bvec->bv_offset, bvec->bv_len, &iter);

		if (n < bvec->bv_len)
			return -EFAULT;
	}
	return 0;
}

struct bio *bio_copy_user_iov(struct request_queue *q, struct rq_map_data *map_data,
			      const struct iov_iter *iter, gfp_t gfp)
{
	struct bio_map_data *bmd;
	struct map_seg_walk w;
	unsigned long addr;
	size_t seg_len;
	unsigned int len = (unsigned int)iter->count;
	unsigned int offset = map_data ? offset_in_page(map_data->offset) : 0;
	long nr_pages = 0;
	unsigned long i = 0, group = 1;
	struct page *page;
	struct bio *bio;
	int ret;

	map_seg_start(&w, iter);
	while (map_seg_next(&w, &addr, &seg_len)) {
		long n = map_seg_pages(addr, seg_len);

		if (n < 0)
			return (struct bio *)ERR_PTR(-EINVAL);
		nr_pages += n;
	}
	if (offset)
		nr_pages++;

	if (iter->nr_segs > BIO_MAP_MAX_SEGS)
		return (struct bio *)ERR_PTR(-ENOMEM);
	bmd = (struct bio_map_data *)kmalloc(sizeof(*bmd) + sizeof(struct iovec) * iter->nr_segs,
					     gfp);
	if (!bmd)
		return (struct bio *)ERR_PTR(-ENOMEM);
	bmd->is_our_pages = map_data ? 0 : 1;
	memcpy(bmd->iov, iter->iov, sizeof(struct iovec) * iter->nr_segs);
	bmd->iter = *iter;
	bmd->iter.iov = bmd->iov;

	ret = -ENOMEM;
	bio = bio_kmalloc(gfp, (unsigned int)nr_pages);
	if (!bio)
		goto out_bmd;
	if (iov_iter_rw(iter) == WRITE)
		bio->bi_rw |= REQ_WRITE;

	ret = 0;
	if (map_data) {
		group = 1UL << map_data->page_order;
		i = map_data->offset / PAGE_SIZE;
	}
	while (len) {
		unsigned int bytes = PAGE_SIZE - offset;

		if (bytes > len)
			bytes = len;
		if (map_data) {
			if (i == (unsigned long)map_data->nr_entries * group) {
				ret = -ENOMEM;
				break;
			}
			page = map_data->pages[i / group] + i % group;
			i++;
		} else {
			page = alloc_page(q->bounce_gfp | gfp);
			if (!page) {
				ret = -ENOMEM;
				break;
			}
		}
		if (bio_add_pc_page(q, bio, page, bytes, offset) < (int)bytes) {
			if (!map_data)
				__free_page(page);
			break;
		}
		len -= bytes;
		offset = 0;
	}
	if (ret)
		goto cleanup;

	if ((iov_iter_rw(iter) == WRITE && (!map_data || !map_data->null_mapped)) ||
	    (map_data && map_data->from_user)) {
		ret = bio_copy_from_iter(bio, *iter);
		if (ret)
			goto cleanup;
	}
	bio->bi_private = bmd;
	return bio;

cleanup:
	if (!map_data)
		bio_free_pages(bio);
	bio_put(bio);
out_bmd:
	kfree(bmd);
	return (struct bio *)ERR_PTR(ret);
}
EXPORT_SYMBOL(bio_copy_user_iov);

int bio_uncopy_user(struct bio *bio)
{
	struct bio_map_data *bmd = (struct bio_map_data *)bio->bi_private;
	int ret = 0;

	if (!bio_flagged(bio, BIO_F_NULL_MAPPED)) {
		// A kernel thread ending the command has no user memory to copy into.
		if (current->mm && bio_data_dir(bio) == READ)
			ret = bio_copy_to_iter(bio, bmd->iter);
		if (bmd->is_our_pages)
			bio_free_pages(bio);
	}
	kfree(bmd);
	bio_put(bio);
	return ret;
}
EXPORT_SYMBOL(bio_uncopy_user);

// ---- kernel buffers --------------------------------------------------------------------------

static void bio_map_kern_endio(struct bio *bio, int)
{
	bio_put(bio);
}

struct bio *bio_map_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp)
{
	unsigned long kaddr = (unsigned long)data;
	long nr_pages = map_seg_pages(kaddr, len);
	unsigned int offset = offset_in_page(kaddr);
	char *p = (char *)data;
	struct bio *bio;

	if (nr_pages < 0)
		return (struct bio *)ERR_PTR(-EINVAL);
	bio = bio_kmalloc(gfp, (unsigned int)nr_pages);
	if (!bio)
		return (struct bio *)ERR_PTR(-ENOMEM);
	for (long i = 0; i < nr_pages && len; i++) {
		unsigned int bytes = PAGE_SIZE - offset;

		if (bytes > len)
			bytes = len;
		// A partial mapping would send a shorter command than asked: none at all.
		if (bio_add_pc_page(q, bio, virt_to_page(p), bytes, offset) < (int)bytes) {
			bio_put(bio);
			return (struct bio *)ERR_PTR(-EINVAL);
		}
		p += bytes;
		len -= bytes;
		offset = 0;
	}
	bio->bi_end_io = bio_map_kern_endio;
	return bio;
}
EXPORT_SYMBOL(bio_map_kern);

static void bio_copy_kern_endio(struct bio *bio, int)
{
	bio_free_pages(bio);
	bio_put(bio);
}

static void bio_copy_kern_endio_read(struct bio *bio, int err)
{
	char *p = (char *)bio->bi_private;
	struct bio_vec *bvec;
	int i;

	bio_for_each_segment_all(bvec, bio, i) {
		memcpy(p, page_address(bvec->bv_page), bvec->bv_len);
		p += bvec->bv_len;
	}
	bio_copy_kern_endio(bio, err);
}

struct bio *bio_copy_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp,
			  int reading)
{
	long nr_pages = map_seg_pages((unsigned long)data, len);
	const char *p = (const char *)data;
	struct bio *bio;

	if (nr_pages < 0)
		return (struct bio *)ERR_PTR(-EINVAL);
	bio = bio_kmalloc(gfp, (unsigned int)nr_pages);
	if (!bio)
		return (struct bio *)ERR_PTR(-ENOMEM);
	while (len) {
		unsigned int bytes = len < PAGE_SIZE ? len : (unsigned int)PAGE_SIZE;
		// Never high memory: the copies go through the direct mapping.
		struct page *page = alloc_page((q->bounce_gfp | gfp) & ~__GFP_HIGHMEM);

		if (!page) {
			bio_free_pages(bio);
			bio_put(bio);
			return (struct bio *)ERR_PTR(-ENOMEM);
		}
		if (!reading)
			memcpy(page_address(page), p, bytes);
		if (bio_add_pc_page(q, bio, page, bytes, 0) < (int)bytes) {
			__free_page(page);
			break;
		}
		len -= bytes;
		p += bytes;
	}
	if (reading) {
		bio->bi_end_io = bio_copy_kern_endio_read;
		bio->bi_private = data;
	} else {
		bio->bi_end_io = bio_copy_kern_endio;
		bio->bi_rw |= REQ_WRITE;
	}
	return bio;
}
EXPORT_SYMBOL(bio_copy_kern);

int bio_alloc_pages(struct bio *bio, gfp_t gfp)
{
	for (int i = 0; i < bio->bi_vcnt; i++) {
		struct bio_vec *bv = &bio->bi_io_vec[i];

		bv->bv_page = alloc_page(gfp);
		if (!bv->bv_page) {
			while (--i >= 0)
				__free_page(bio->bi_io_vec[i].bv_page);
			return -ENOMEM;
		}
	}
	return 0;
}
EXPORT_SYMBOL(bio_alloc_pages);

// ---- requests --------------------------------------------------------------------------------

int blk_rq_append_bio(struct request_queue *q, struct request *rq, struct bio *bio)
{
	if (!rq->bio) {
		blk_rq_bio_prep(q, rq, bio);
		return 0;
	}
	if (!ll_back_merge_fn(q, rq, bio))
		return -EINVAL;
	rq->biotail->bi_next = bio;
	rq->biotail = bio;
	rq->__data_len += bio->bi_iter.bi_size;
	return 0;
}
EXPORT_SYMBOL(blk_rq_append_bio);

static int __blk_rq_unmap_user(struct bio *bio)
{
	if (!bio)
		return 0;
	if (bio_flagged(bio, BIO_F_USER_MAPPED))
		return bio_unmap_user(bio);
	return bio_uncopy_user(bio);
}

int blk_rq_map_user_iov(struct request_queue *q, struct request *rq,
			struct rq_map_data *map_data, const struct iov_iter *iter, gfp_t gfp)
{
	bool unaligned = false;
	struct bio *bio;

	if (!iter || !iter->count)
		return -EINVAL;
	if (!(iter->type & ITER_BVEC)) {
		struct map_seg_walk w;
		unsigned long addr;
		size_t len;

		map_seg_start(&w, iter);
		while (map_seg_next(&w, &addr, &len)) {
			if (!len)
				return -EINVAL;
			if (addr & map_dma_alignment(q))
				unaligned = true;
		}
	}

	if (unaligned || (q->dma_pad_mask & iter->count) || map_data)
		bio = bio_copy_user_iov(q, map_data, iter, gfp);
	else
		bio = bio_map_user_iov(q, iter, gfp);
	if (IS_ERR(bio))
		return (int)PTR_ERR(bio);
	if (map_data && map_data->null_mapped)
		bio_set_flag(bio, BIO_F_NULL_MAPPED);

	if (bio->bi_iter.bi_size != iter->count) {
		// The queue took only part: undo with exactly the references the mapping holds, so
		// that nothing is left behind.
		__blk_rq_unmap_user(bio);
		return -EINVAL;
	}

	if (!bio_flagged(bio, BIO_F_USER_MAPPED))
		rq->cmd_flags |= REQ_COPY_USER;
	blk_queue_bounce(q, &bio);
	bio_get(bio);
	blk_rq_bio_prep(q, rq, bio);
	return 0;
}
EXPORT_SYMBOL(blk_rq_map_user_iov);

int blk_rq_map_user(struct request_queue *q, struct request *rq, struct rq_map_data *map_data,
		    void __user *ubuf, unsigned long len, gfp_t gfp)
{
	struct iovec iov;
	struct iov_iter i;
	int ret = import_single_range(rq_data_dir(rq), ubuf, len, &iov, &i);

	if (unlikely(ret < 0))
		return ret;
	return blk_rq_map_user_iov(q, rq, map_data, &i, gfp);
}
EXPORT_SYMBOL(blk_rq_map_user);

int blk_rq_unmap_user(struct bio *bio)
{
	int ret = 0;

	while (bio) {
		struct bio *next = bio->bi_next;
		struct bio *mapped = bio;
		int ret2;

		if (unlikely(bio_flagged(bio, BIO_F_BOUNCED)))
			mapped = (struct bio *)bio->bi_private;
		ret2 = __blk_rq_unmap_user(mapped);
		if (ret2 && !ret)
			ret = ret2;
		bio_put(bio);
		bio = next;
	}
	return ret;
}
EXPORT_SYMBOL(blk_rq_unmap_user);

static bool buffer_on_stack(const void *p)
{
	unsigned long a = (unsigned long)p, stack = (unsigned long)task_stack_page(current);

	return a >= stack && a < stack + THREAD_SIZE;
}

int blk_rq_map_kern(struct request_queue *q, struct request *rq, void *kbuf, unsigned int len,
		    gfp_t gfp)
{
	int reading = rq_data_dir(rq) == READ;
	unsigned long mask = q->dma_alignment | q->dma_pad_mask;
	bool do_copy;
	struct bio *bio;
	int ret;

	if (len > (queue_max_hw_sectors(q) << 9))
		return -EINVAL;
	if (!len || !kbuf)
		return -EINVAL;
	// The stack may go before the command ends, and may not be reachable as pages at all.
	do_copy = (((unsigned long)kbuf | len) & mask) || buffer_on_stack(kbuf);
	if (do_copy)
		bio = bio_copy_kern(q, kbuf, len, gfp, reading);
	else
		bio = bio_map_kern(q, kbuf, len, gfp);
	if (IS_ERR(bio))
		return (int)PTR_ERR(bio);
	if (!reading)
		bio->bi_rw |= REQ_WRITE;
	if (do_copy)
		rq->cmd_flags |= REQ_COPY_USER;

	ret = blk_rq_append_bio(q, rq, bio);
	if (unlikely(ret)) {
		if (do_copy)
			bio_free_pages(bio);
		bio_put(bio);
		return ret;
	}
	blk_queue_bounce(q, &rq->bio);
	return 0;
}
EXPORT_SYMBOL(blk_rq_map_kern);

// ---- dirtying user pages after a read --------------------------------------------------------

static void bio_dirty_fn(struct work_struct *work);

static DECLARE_WORK(bio_dirty_work, bio_dirty_fn);
static DEFINE_SPINLOCK(bio_dirty_lock);
static struct bio *bio_dirty_list; // (bio_dirty_lock) linked through bi_private

void bio_set_pages_dirty(struct bio *bio)
{
	struct bio_vec *bvec;
	int i;

	bio_for_each_segment_all(bvec, bio, i) {
		struct page *page = bvec->bv_page;

		if (page && !PageCompound(page))
			set_page_dirty_lock(page);
	}
}
EXPORT_SYMBOL(bio_set_pages_dirty);

static void bio_release_pages(struct bio *bio)
{
	struct bio_vec *bvec;
	int i;

	bio_for_each_segment_all(bvec, bio, i)
		if (bvec->bv_page)
			put_page(bvec->bv_page);
}

// Pages that are still clean must be dirtied in process context (set_page_dirty_lock sleeps):
// the bio waits for the work item, the rest are released now.
void bio_check_pages_dirty(struct bio *bio)
{
	struct bio_vec *bvec;
	int nr_clean = 0, i;
	unsigned long flags;

	bio_for_each_segment_all(bvec, bio, i) {
		struct page *page = bvec->bv_page;

		if (PageDirty(page) || PageCompound(page)) {
			put_page(page);
			bvec->bv_page = NULL;
		} else {
			nr_clean++;
		}
	}
	if (!nr_clean) {
		bio_put(bio);
		return;
	}
	spin_lock_irqsave(&bio_dirty_lock, flags);
	bio->bi_private = bio_dirty_list;
	bio_dirty_list = bio;
	spin_unlock_irqrestore(&bio_dirty_lock, flags);
	schedule_work(&bio_dirty_work);
}
EXPORT_SYMBOL(bio_check_pages_dirty);

static void bio_dirty_fn(struct work_struct *)
{
	unsigned long flags;
	struct bio *bio;

	spin_lock_irqsave(&bio_dirty_lock, flags);
	bio = bio_dirty_list;
	bio_dirty_list = NULL;
	spin_unlock_irqrestore(&bio_dirty_lock, flags);

	while (bio) {
		struct bio *next = (struct bio *)bio->bi_private;

		bio_set_pages_dirty(bio);
		bio_release_pages(bio);
		bio_put(bio);
		bio = next;
	}
}
