// Bios: allocation from bio sets (with the rescuer that keeps stacked submission from
// deadlocking on its own pool), segment vectors in six size classes, reference counting and
// chained completion, cloning, splitting and page addition.
//
// bio_slab_lock (mutex) guards the registry of bio object caches shared by sets of one object
// size; a set's rescue_lock guards its rescue_list. A bio itself is its owner's: nothing here
// locks one.
#include <norvo/bio.h>
#include <norvo/blkdev.h>
#include <norvo/genhd.h>
#include <norvo/iocontext.h>
#include <norvo/cgroup.h>
#include <norvo/slab.h>
#include <norvo/mm.h>
#include <norvo/highmem.h>
#include <norvo/sched.h>
#include <norvo/completion.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/irqflags.h>
#include <norvo/errno.h>
#include <norvo/panic.h>
#include <norvo/blk-integrity.h>

// Hands out bios with room for a caller's structure in front and a few vectors behind, and takes
// them back when the last reference is dropped. A bio leaves bio_alloc_bioset with one reference
// and one pending completion: bio_put counts down the first, bio_endio the second, and chaining
// adds completions to a parent. Pages are added until a queue limit refuses one, while clones and
// splits either share the source's vectors or copy them. Larger vector tables come from per-size
// caches, with one mempool of the largest size behind them for callers that may sleep. At start-up
// the vector caches are made first, because each set's vector pool draws on the largest of them.
#define BV(n, x) { .nr_vecs = n, .name = "biovec-" #x, .slab = nullptr }
// The position in this table is the class index that bvec_alloc picks and a bio keeps in its
// flags, so the order here must match the ranges tested there. The slab pointers are filled in by
// init_bio.
struct biovec_slab bvec_slabs[BIOVEC_NR_POOLS] = {
	BV(1, 1), BV(4, 4), BV(16, 16), BV(64, 64), BV(128, 128), BV(BIO_MAX_PAGES, 256),
};
#undef BV

struct bio_set *fs_bio_set;
EXPORT_SYMBOL(fs_bio_set);

static DEFINE_MUTEX(bio_slab_lock);
// krealloc may move this array when it grows, so a pointer to an entry holds only while
// bio_slab_lock is held.
static struct bio_slab *bio_slabs;
// bio_slab_nr counts the slots handed out so far, including emptied ones; bio_slab_max is the
// number allocated.
static unsigned int bio_slab_nr, bio_slab_max;

// ---- bio object caches shared by size ---------------------------------------------------------

static struct kmem_cache *bio_find_or_create_slab(unsigned int extra_size)
{
	unsigned int sz = sizeof(struct bio) + extra_size;
	struct kmem_cache *slab = nullptr;
	struct bio_slab *bslab, *new_bio_slabs;
	unsigned int new_bio_slab_max;
	unsigned int i, entry = ~0u;

	mutex_lock(&bio_slab_lock);
	i = 0;
	// Looks for a cache of exactly this object size and, on the way, remembers the first emptied
	// slot for reuse.
	while (i < bio_slab_nr) {
		bslab = &bio_slabs[i];
		if (!bslab->slab && entry == ~0u)
			entry = i;
		else if (bslab->slab_size == sz) {
			slab = bslab->slab;
			bslab->slab_ref++;
			break;
		}
		i++;
	}
	if (slab)
		goto out_unlock;

	if (bio_slab_nr == bio_slab_max && entry == ~0u) {
		// Doubles the table, from 2 slots to 4 and so on. If krealloc fails, the old array stays
		// valid and the caller gets null.
		new_bio_slab_max = bio_slab_max << 1;
		new_bio_slabs = (struct bio_slab *)krealloc(bio_slabs,
							    new_bio_slab_max * sizeof(struct bio_slab),
							    GFP_KERNEL);
		if (!new_bio_slabs)
			goto out_unlock;
		bio_slab_max = new_bio_slab_max;
		bio_slabs = new_bio_slabs;
	}
	if (entry == ~0u)
		entry = bio_slab_nr++;

	bslab = &bio_slabs[entry];
	snprintf(bslab->name, sizeof(bslab->name), "bio-%d", entry);
	slab = kmem_cache_create(bslab->name, sz, 8, SLAB_HWCACHE_ALIGN, nullptr);
	if (!slab)
		goto out_unlock;
	bslab->slab = slab;
	bslab->slab_ref = 1;
	bslab->slab_size = sz;
out_unlock:
	mutex_unlock(&bio_slab_lock);
	return slab;
}

// Drops one set's share of its cache and destroys the cache with the last share. The set's
// bio_pool must be destroyed before this, as its reserve objects come from the cache.
static void bio_put_slab(struct bio_set *bs)
{
	struct bio_slab *bslab = nullptr;
	unsigned int i;

	mutex_lock(&bio_slab_lock);
	for (i = 0; i < bio_slab_nr; i++) {
		if (bs->bio_slab == bio_slabs[i].slab) {
			bslab = &bio_slabs[i];
			break;
		}
	}
	if (WARN(!bslab, KERN_ERR "bio: unable to find slab!\n"))
		goto out;
	WARN_ON(!bslab->slab_ref);
	if (--bslab->slab_ref)
		goto out;
	kmem_cache_destroy(bslab->slab);
	// A null slab marks the slot as free for bio_find_or_create_slab.
	bslab->slab = nullptr;
out:
	mutex_unlock(&bio_slab_lock);
}

// ---- vectors ----------------------------------------------------------------------------------

unsigned int bvec_nr_vecs(unsigned short idx)
{
	return bvec_slabs[idx].nr_vecs;
}

// idx must be the value bvec_alloc wrote back, not one worked out from the vector count: a small
// request may have been served from the pool of the largest class.
void bvec_free(mempool_t *pool, struct bio_vec *bv, unsigned int idx)
{
	BUG_ON(idx >= BIOVEC_NR_POOLS);
	if (idx == BIOVEC_MAX_IDX)
		mempool_free(bv, pool);
	else
		kmem_cache_free(bvec_slabs[idx].slab, bv);
}

// Picks the smallest class that holds nr vectors and reports it through idx: 20 vectors give class
// 3, with room for 64. Zero or more than BIO_MAX_PAGES gives null and leaves idx untouched.
struct bio_vec *bvec_alloc(gfp_t gfp, int nr, unsigned long *idx, mempool_t *pool)
{
	struct bio_vec *bvl;

	if (nr == 1)
		*idx = 0;
	else if (nr >= 2 && nr <= 4)
		*idx = 1;
	else if (nr >= 5 && nr <= 16)
		*idx = 2;
	else if (nr >= 17 && nr <= 64)
		*idx = 3;
	else if (nr >= 65 && nr <= 128)
		*idx = 4;
	else if (nr >= 129 && nr <= BIO_MAX_PAGES)
		*idx = 5;
	else
		return nullptr;

	if (*idx == BIOVEC_MAX_IDX) {
fallback:
		bvl = (struct bio_vec *)mempool_alloc(pool, gfp);
	} else {
		struct biovec_slab *bvs = &bvec_slabs[*idx];
		// The first try neither sleeps nor starts I/O, and fails quietly, because the mempool
		// stands behind it.
		gfp_t flags = (gfp & ~(__GFP_WAIT | __GFP_IO)) | __GFP_NOMEMALLOC | __GFP_NORETRY |
			      __GFP_NOWARN;

		bvl = (struct bio_vec *)kmem_cache_alloc(bvs->slab, flags);
		// Only a caller that may sleep falls back to the pool, where it waits for a table to come
		// back. The index changes with it, so that bvec_free returns the table to the pool.
		if (unlikely(!bvl && (gfp & __GFP_WAIT))) {
			*idx = BIOVEC_MAX_IDX;
			goto fallback;
		}
	}
	return bvl;
}

// Needs the cache of the largest class to exist already, so it can only be called once init_bio
// has made it.
mempool_t *biovec_create_pool(int pool_entries)
{
	return mempool_create(pool_entries, mempool_alloc_slab, mempool_free_slab,
			      bvec_slabs[BIOVEC_MAX_IDX].slab);
}

// ---- init, reset, allocation ------------------------------------------------------------------

void bio_init(struct bio *bio)
{
	memset(bio, 0, sizeof(*bio));
	// A bio starts out good; bio_endio clears this bit on the first error. The memset also wiped
	// bi_pool and the class index, so an allocator has to set those after this call.
	bio->bi_flags = 1u << BIO_F_UPTODATE;
	atomic_set(&bio->bi_remaining, 1);
	atomic_set(&bio->bi_cnt, 1);
}
EXPORT_SYMBOL(bio_init);

// Must run while bi_pool is still readable and before the bio's memory goes back, since
// bio_integrity_free uses the set to find the payload's pool.
static void bio_free_associations(struct bio *bio)
{
	bio_disassociate_task(bio);
	if (bio_integrity(bio))
		bio_integrity_free(bio);
}

// Makes a bio reusable without giving it back. Flags from BIO_RESET_BITS up and the fields from
// bi_max_vecs on survive; everything before that is cleared.
void bio_reset(struct bio *bio)
{
	unsigned int flags = bio->bi_flags & (~0u << BIO_RESET_BITS);

	// Comes before the memset, which would otherwise wipe pointers whose references are still
	// held.
	bio_free_associations(bio);
	memset(bio, 0, offsetof(struct bio, bi_max_vecs));
	bio->bi_flags = flags | (1u << BIO_F_UPTODATE);
	atomic_set(&bio->bi_remaining, 1);
}
EXPORT_SYMBOL(bio_reset);

// Submits the punted bios from a worker, outside the submission loop that was stuck holding them.
// The lock is dropped around generic_make_request, which may sleep or need this set again.
static void bio_alloc_rescue(struct work_struct *work)
{
	struct bio_set *bs = container_of(work, struct bio_set, rescue_work);
	struct bio *bio;

	for (;;) {
		spin_lock(&bs->rescue_lock);
		bio = bio_list_pop(&bs->rescue_list);
		spin_unlock(&bs->rescue_lock);
		if (!bio)
			break;
		generic_make_request(bio);
	}
}

// The submission loop of this task holds bios that may need this set's pool to make progress:
// hand them to the set's rescuer before sleeping on the pool.
static void punt_bios_to_rescuer(struct bio_set *bs)
{
	struct bio_list punt, nopunt;
	struct bio *bio;

	bio_list_init(&punt);
	bio_list_init(&nopunt);
	// Keeps the order within each of the two lists. Bios from other sets stay with the task, as
	// freeing them would not refill this set's pool.
	while ((bio = bio_list_pop(current->bio_list)))
		bio_list_add(bio->bi_pool == bs ? &punt : &nopunt, bio);
	*current->bio_list = nopunt;

	spin_lock(&bs->rescue_lock);
	// The bios are on the list before the work is queued, so the worker that starts will find
	// them.
	bio_list_merge(&bs->rescue_list, &punt);
	spin_unlock(&bs->rescue_lock);
	queue_work(bs->rescue_workqueue, &bs->rescue_work);
}

// Returns a bio with one reference, or null. Without a set everything comes from one kmalloc; with
// a set, __GFP_WAIT lets the mempool wait for another bio to be freed.
struct bio *bio_alloc_bioset(gfp_t gfp_mask, int nr_iovecs, struct bio_set *bs)
{
	gfp_t saved_gfp = gfp_mask;
	unsigned int front_pad;
	unsigned int inline_vecs;
	unsigned long idx = BIO_POOL_NONE;
	struct bio_vec *bvl = nullptr;
	struct bio *bio;
	void *p;

	if (!bs) {
		if (nr_iovecs > BIO_MAX_HEAP_VECS)
			return nullptr;
		p = kmalloc(sizeof(struct bio) + nr_iovecs * sizeof(struct bio_vec), gfp_mask);
		front_pad = 0;
		inline_vecs = nr_iovecs;
	} else {
		// A set made without a vector pool refuses any request for vectors, even one that would
		// fit inline.
		if (WARN_ON_ONCE(!bs->bvec_pool && nr_iovecs > 0))
			return nullptr;
		// Sleeping on the pool while this task's submission loop still holds bios taken from
		// it could wait for ever: try without sleeping first, then let the rescuer run them.
		if (current->bio_list && !bio_list_empty(current->bio_list))
			gfp_mask &= ~__GFP_WAIT;
		p = mempool_alloc(bs->bio_pool, gfp_mask);
		// The masks differ only if __GFP_WAIT was taken away above, so a caller that could not
		// sleep anyway gets null without punting.
		if (!p && gfp_mask != saved_gfp) {
			punt_bios_to_rescuer(bs);
			gfp_mask = saved_gfp;
			p = mempool_alloc(bs->bio_pool, gfp_mask);
		}
		front_pad = bs->front_pad;
		inline_vecs = BIO_INLINE_VECS;
	}
	if (unlikely(!p))
		return nullptr;

	// The caller's front_pad bytes lie before the bio in the same object: with a pad of 64 the bio
	// starts at p + 64, and bio_put subtracts 64 again to find p.
	bio = (struct bio *)((char *)p + front_pad);
	bio_init(bio);

	if (nr_iovecs > (int)inline_vecs) {
		bvl = bvec_alloc(gfp_mask, nr_iovecs, &idx, bs->bvec_pool);
		// The mask may still lack __GFP_WAIT here, when the bio itself came on the first try; the
		// same punt then precedes a sleep on the vector pool.
		if (!bvl && gfp_mask != saved_gfp) {
			punt_bios_to_rescuer(bs);
			gfp_mask = saved_gfp;
			bvl = bvec_alloc(gfp_mask, nr_iovecs, &idx, bs->bvec_pool);
		}
		if (unlikely(!bvl))
			goto err_free;
		// Tells bio_put that the table is separate and has to be freed. Inline vectors and those
		// borrowed by a fast clone go without the flag.
		bio_set_flag(bio, BIO_F_OWNS_VEC);
	} else if (nr_iovecs) {
		bvl = bio->bi_inline_vecs;
	}

	bio->bi_pool = bs;
	// The class index shares bi_flags with the flag bits, and can be or-ed in because bio_init
	// left its bits zero. It stays BIO_POOL_NONE when no separate table was taken.
	bio->bi_flags |= (unsigned int)idx << BIO_POOL_OFFSET;
	// The limit is the number asked for, not the size of the class: a request for 20 gets a table
	// of 64 but may use 20.
	bio->bi_max_vecs = nr_iovecs;
	bio->bi_io_vec = bvl;
	return bio;

err_free:
	// Reached only with a set, since a heap bio counts all its vectors as inline.
	mempool_free(p, bs->bio_pool);
	return nullptr;
}
EXPORT_SYMBOL(bio_alloc_bioset);

// ---- sets -------------------------------------------------------------------------------------

void bioset_free(struct bio_set *bs)
{
	// Also cleans up a half-built set, hence the checks. The workqueue goes first, because
	// destroying it lets the rescuer finish while the pools still exist; the pools go before the
	// cache their objects came from. All bios must have been returned by now.
	if (bs->rescue_workqueue)
		destroy_workqueue(bs->rescue_workqueue);
	bioset_integrity_free(bs);
	if (bs->bio_pool)
		mempool_destroy(bs->bio_pool);
	if (bs->bvec_pool)
		mempool_destroy(bs->bvec_pool);
	if (bs->bio_slab)
		bio_put_slab(bs);
	kfree(bs);
}
EXPORT_SYMBOL(bioset_free);

static struct bio_set *__bioset_create(unsigned int pool_size, unsigned int front_pad,
				       bool create_bvec_pool)
{
	// Room behind the bio for its inline vectors. Together with front_pad it sets the object size,
	// so sets with equal padding share one cache.
	unsigned int back_pad = BIO_INLINE_VECS * sizeof(struct bio_vec);
	struct bio_set *bs;

	// Zeroed memory is what lets bioset_free tell which parts were built when a later step fails.
	bs = (struct bio_set *)kzalloc(sizeof(*bs), GFP_KERNEL);
	if (!bs)
		return nullptr;
	bs->front_pad = front_pad;
	spin_lock_init(&bs->rescue_lock);
	bio_list_init(&bs->rescue_list);
	INIT_WORK(&bs->rescue_work, bio_alloc_rescue);

	bs->bio_slab = bio_find_or_create_slab(front_pad + back_pad);
	if (!bs->bio_slab) {
		kfree(bs);
		return nullptr;
	}
	bs->bio_pool = mempool_create(pool_size, mempool_alloc_slab, mempool_free_slab,
				      bs->bio_slab);
	if (!bs->bio_pool)
		goto bad;
	if (create_bvec_pool) {
		bs->bvec_pool = biovec_create_pool(pool_size);
		if (!bs->bvec_pool)
			goto bad;
	}
	// WQ_MEM_RECLAIM gives the rescuer a thread even when none can be created for lack of memory,
	// which is just when it is needed.
	bs->rescue_workqueue = alloc_workqueue("bioset", WQ_MEM_RECLAIM, 0);
	if (!bs->rescue_workqueue)
		goto bad;
	return bs;
bad:
	bioset_free(bs);
	return nullptr;
}

struct bio_set *bioset_create(unsigned int pool_size, unsigned int front_pad)
{
	return __bioset_create(pool_size, front_pad, true);
}
EXPORT_SYMBOL(bioset_create);

// For sets whose bios carry no vectors of their own, such as those used with bio_clone_fast, which
// asks for 0.
struct bio_set *bioset_create_nobvec(unsigned int pool_size, unsigned int front_pad)
{
	return __bioset_create(pool_size, front_pad, false);
}
EXPORT_SYMBOL(bioset_create_nobvec);

// ---- release and completion -------------------------------------------------------------------

void bio_put(struct bio *bio)
{
	BUG_ON(!atomic_read(&bio->bi_cnt));
	if (!atomic_dec_and_test(&bio->bi_cnt))
		return;
	// Only the last reference gets here. Associations, then vectors, then the bio: each step still
	// reads fields of the bio.
	bio_free_associations(bio);

	struct bio_set *bs = bio->bi_pool;
	if (bs) {
		if (bio_flagged(bio, BIO_F_OWNS_VEC))
			bvec_free(bs->bvec_pool, bio->bi_io_vec, BIO_POOL_IDX(bio));
		mempool_free((char *)bio - bs->front_pad, bs->bio_pool);
	} else {
		kfree(bio);
	}
}
EXPORT_SYMBOL(bio_put);

// Serves bio_endio mainly as a marker: it compares bi_end_io with this function and does the same
// work in its loop. The body runs only if something calls the handler directly.
static void bio_chain_endio(struct bio *bio, int error)
{
	bio_endio((struct bio *)bio->bi_private, error);
	bio_put(bio);
}

// Ends one of the bio's pending completions and calls its handler when none is left. If a chained
// child fails, the parent's count goes from 2 to 1 and its uptodate bit is cleared; when the
// parent's own part then ends with error 0, the cleared bit turns that into -EIO for the handler.
void bio_endio(struct bio *bio, int error)
{
	while (bio) {
		BUG_ON(atomic_read(&bio->bi_remaining) <= 0);
		if (error)
			clear_bit(BIO_F_UPTODATE, (unsigned long *)&bio->bi_flags);
		else if (!bio_flagged(bio, BIO_F_UPTODATE))
			error = -EIO;
		if (!atomic_dec_and_test(&bio->bi_remaining))
			return;
		// A chain ends its parent in this loop, not by recursion: stacks of any depth.
		if (bio->bi_end_io == bio_chain_endio) {
			// Read before bio_put, which may free the bio.
			struct bio *parent = (struct bio *)bio->bi_private;

			bio_put(bio);
			bio = parent;
		} else {
			if (bio->bi_end_io)
				bio->bi_end_io(bio, error);
			bio = nullptr;
		}
	}
}
EXPORT_SYMBOL(bio_endio);

// For code that took over bi_end_io and now completes the bio a second time. The count is 0 by
// then; raising it to 1 gives bio_endio the completion it expects to take away.
void bio_endio_nodec(struct bio *bio, int error)
{
	atomic_inc(&bio->bi_remaining);
	bio_endio(bio, error);
}
EXPORT_SYMBOL(bio_endio_nodec);

// Holds back the parent's handler until this bio has ended too. It must be called while the parent
// still has a completion pending. The chained bio is put on completion, so the caller gives up its
// reference.
void bio_chain(struct bio *bio, struct bio *parent)
{
	BUG_ON(bio->bi_private || bio->bi_end_io);
	bio->bi_private = parent;
	bio->bi_end_io = bio_chain_endio;
	atomic_inc(&parent->bi_remaining);
}
EXPORT_SYMBOL(bio_chain);

// Lives on the stack of submit_bio_wait, which cannot return before event is completed.
struct submit_bio_ret {
	struct completion event;
	int error;
};

static void submit_bio_wait_endio(struct bio *bio, int error)
{
	struct submit_bio_ret *ret = (struct submit_bio_ret *)bio->bi_private;

	// The error is stored before complete, since the waiter may return at once and take ret with
	// it.
	ret->error = error;
	complete(&ret->event);
}

// Sleeps until the bio is done. It overwrites bi_private and bi_end_io, and the caller still holds
// its reference afterwards.
int submit_bio_wait(int rw, struct bio *bio)
{
	struct submit_bio_ret ret;

	init_completion(&ret.event);
	ret.error = 0;
	bio->bi_private = &ret;
	bio->bi_end_io = submit_bio_wait_endio;
	submit_bio(rw | (int)REQ_SYNC, bio);
	wait_for_completion_io(&ret.event);
	return ret.error;
}
EXPORT_SYMBOL(submit_bio_wait);

// The count is cached in the bio; code that changes the segments clears BIO_F_SEG_VALID to have it
// worked out again here.
int bio_phys_segments(struct request_queue *q, struct bio *bio)
{
	if (unlikely(!bio_flagged(bio, BIO_F_SEG_VALID)))
		blk_recount_segments(q, bio);
	return bio->bi_phys_segments;
}
EXPORT_SYMBOL(bio_phys_segments);

// Ties the bio to the current task, so that work done for it elsewhere can still be charged to
// that task. Gives -EBUSY if the bio is already tied and -ENOENT if the task has no I/O context.
int bio_associate_current(struct bio *bio)
{
	struct io_context *ioc;

	if (bio->bi_ioc)
		return -EBUSY;
	ioc = current->io_context;
	if (!ioc)
		return -ENOENT;
	WARN_ON_ONCE(atomic_read(&ioc->active_ref) <= 0);
	atomic_inc(&ioc->active_ref);
	get_io_context(ioc);
	bio->bi_ioc = ioc;
	// The block controller's group, held while the bio is.
	rcu_read_lock();
	// The task may change groups at any moment; the RCU section keeps the group from vanishing
	// before css_get has taken its reference.
	bio->bi_css = rcu_dereference(current->cgroups)->subsys[blkio_cgrp_id];
	css_get(bio->bi_css);
	rcu_read_unlock();
	return 0;
}
EXPORT_SYMBOL(bio_associate_current);

// Clears each pointer after dropping its reference, so a second call has nothing left to drop.
void bio_disassociate_task(struct bio *bio)
{
	if (bio->bi_ioc) {
		put_io_context_active(bio->bi_ioc);
		bio->bi_ioc = nullptr;
	}
	if (bio->bi_css) {
		css_put(bio->bi_css);
		bio->bi_css = nullptr;
	}
}
EXPORT_SYMBOL(bio_disassociate_task);

// ---- cloning, splitting, advancing ------------------------------------------------------------

void __bio_clone_fast(struct bio *bio, struct bio *bio_src)
{
	// The clone borrows the source's table, so one of its own would be lost when bi_io_vec is
	// overwritten. The source's table must stay in place as long as the clone is in use.
	BUG_ON(bio->bi_pool && BIO_POOL_IDX(bio) != BIO_POOL_NONE);
	bio->bi_bdev = bio_src->bi_bdev;
	bio_set_flag(bio, BIO_F_CLONED);
	bio->bi_rw = bio_src->bi_rw;
	bio->bi_iter = bio_src->bi_iter;
	bio->bi_io_vec = bio_src->bi_io_vec;
}
EXPORT_SYMBOL(__bio_clone_fast);

// Asks for 0 vectors, so it also works with a set from bioset_create_nobvec.
struct bio *bio_clone_fast(struct bio *bio, gfp_t gfp_mask, struct bio_set *bs)
{
	struct bio *b = bio_alloc_bioset(gfp_mask, 0, bs);

	if (!b)
		return nullptr;
	__bio_clone_fast(b, bio);
	if (bio_integrity(bio) && bio_integrity_clone(b, bio, gfp_mask) < 0) {
		bio_put(b);
		return nullptr;
	}
	return b;
}
EXPORT_SYMBOL(bio_clone_fast);

// The clone gets its own table, though the pages are still the source's. Only what is left of the
// source is copied: three 4096-byte segments advanced by 4608 bytes give two entries, of 3584 and
// 4096 bytes.
struct bio *bio_clone_bioset(struct bio *bio_src, gfp_t gfp_mask, struct bio_set *bs)
{
	struct bvec_iter iter;
	struct bio_vec bv;
	struct bio *bio;

	bio = bio_alloc_bioset(gfp_mask, bio_segments(bio_src), bs);
	if (!bio)
		return nullptr;
	bio->bi_bdev = bio_src->bi_bdev;
	bio->bi_rw = bio_src->bi_rw;
	bio->bi_iter.bi_sector = bio_src->bi_iter.bi_sector;
	bio->bi_iter.bi_size = bio_src->bi_iter.bi_size;

	if (bio->bi_rw & REQ_DISCARD)
		goto integrity_clone;
	if (bio->bi_rw & REQ_WRITE_SAME) {
		// A write-same bio has one vector, however many sectors its size covers.
		bio->bi_io_vec[bio->bi_vcnt++] = bio_src->bi_io_vec[0];
		goto integrity_clone;
	}
	bio_for_each_segment(bv, bio_src, iter)
		bio->bi_io_vec[bio->bi_vcnt++] = bv;
integrity_clone:
	// The flag came with bi_rw; the payload is the clone's own.
	bio->bi_rw &= ~(unsigned int)REQ_INTEGRITY;
	if (bio_integrity(bio_src) && bio_integrity_clone(bio, bio_src, gfp_mask) < 0) {
		bio_put(bio);
		return nullptr;
	}
	return bio;
}
EXPORT_SYMBOL(bio_clone_bioset);

void bio_advance(struct bio *bio, unsigned int bytes)
{
	if (bio_integrity(bio))
		bio_integrity_advance(bio, bytes);
	bio->bi_iter.bi_sector += bytes >> 9;
	if (bio->bi_rw & (REQ_DISCARD | REQ_WRITE_SAME)) {
		WARN_ONCE(bytes > bio->bi_iter.bi_size,
			  "Attempted to advance past end of bvec iter\n");
		// For these bios the size is not the sum of the vectors, so only the size is reduced, and
		// never below 0.
		bio->bi_iter.bi_size -= min(bytes, bio->bi_iter.bi_size);
	} else {
		bvec_iter_advance(bio->bi_io_vec, &bio->bi_iter, bytes);
	}
}
EXPORT_SYMBOL(bio_advance);

// The new bio takes the front and the old one keeps the rest: splitting 16 sectors at 6 gives a
// front of 3072 bytes and leaves 5120 bytes starting 6 sectors later. Except for a discard, the
// front shares the old bio's table, which must outlive it.
struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs)
{
	struct bio *split;

	BUG_ON(sectors <= 0);
	BUG_ON((unsigned int)sectors >= bio_sectors(bio));
	if (bio->bi_rw & REQ_DISCARD)
		split = bio_clone_bioset(bio, gfp, bs);
	else
		split = bio_clone_fast(bio, gfp, bs);
	if (!split)
		return nullptr;
	// Set before the payload is trimmed, because bio_integrity_trim copies bi_iter as the range to
	// checksum.
	split->bi_iter.bi_size = (unsigned int)sectors << 9;
	if (bio_integrity(split))
		bio_integrity_trim(split, 0, (unsigned int)sectors);
	bio_advance(bio, split->bi_iter.bi_size);
	return split;
}
EXPORT_SYMBOL(bio_split);

// Both offset and size count sectors: offset 2 and size 4 skip 1024 bytes and keep 2048.
void bio_trim(struct bio *bio, int offset, int size)
{
	size <<= 9;
	if (offset == 0 && (unsigned int)size == bio->bi_iter.bi_size)
		return;
	bio_clear_flag(bio, BIO_F_SEG_VALID);
	bio_advance(bio, (unsigned int)offset << 9);
	bio->bi_iter.bi_size = size;
	// The offset is 0 because bio_advance has already moved the payload along with the bio.
	if (bio_integrity(bio))
		bio_integrity_trim(bio, 0, (unsigned int)size >> 9);
}
EXPORT_SYMBOL(bio_trim);

// ---- adding pages -----------------------------------------------------------------------------

static bool bvec_phys_contig(const struct bio_vec *a, const struct bio_vec *b)
{
	return page_to_phys(a->bv_page) + a->bv_offset + a->bv_len ==
	       page_to_phys(b->bv_page) + b->bv_offset;
}

// Adds the whole piece or nothing, returning len or 0. Growing the last segment takes no new
// vector, so it is tried before the test for a full table.
static int __bio_add_page(struct request_queue *q, struct bio *bio, struct page *page,
			  unsigned int len, unsigned int offset, unsigned int max_sectors)
{
	int retried_segments = 0;
	struct bio_vec *bvec;

	// A clone's table belongs to another bio and must not be written.
	if (unlikely(bio_flagged(bio, BIO_F_CLONED)))
		return 0;
	if (((bio->bi_iter.bi_size + len) >> 9) > max_sectors)
		return 0;

	// Continuing the last segment in its own page grows that segment.
	if (bio->bi_vcnt > 0) {
		struct bio_vec *prev = &bio->bi_io_vec[bio->bi_vcnt - 1];

		if (page == prev->bv_page && offset == prev->bv_offset + prev->bv_len) {
			unsigned int prev_bv_len = prev->bv_len;

			prev->bv_len += len;
			if (q->merge_bvec_fn) {
				// The driver is asked about the bio as it was without this segment, so the
				// segment's old length is taken off the size. It answers how many bytes of the
				// grown segment it accepts; fewer than all of them means no.
				struct bvec_merge_data bvm = {
					.bi_bdev = bio->bi_bdev,
					.bi_sector = bio->bi_iter.bi_sector,
					.bi_size = bio->bi_iter.bi_size - prev_bv_len,
					.bi_rw = bio->bi_rw,
				};
				if ((unsigned int)q->merge_bvec_fn(q, &bvm, prev) < prev->bv_len) {
					prev->bv_len -= len;
					return 0;
				}
			}
			bio->bi_iter.bi_size += len;
			goto done;
		}
		// A device that cannot take gaps inside a page needs each new segment to start a page
		// right where the last one ended one.
		if (blk_queue_flag(q, QF_SG_GAPS) &&
		    (offset || ((prev->bv_offset + prev->bv_len) & (PAGE_SIZE - 1))))
			return 0;
	}

	if (bio->bi_vcnt >= bio->bi_max_vecs)
		return 0;

	bvec = &bio->bi_io_vec[bio->bi_vcnt];
	bvec->bv_page = page;
	bvec->bv_len = len;
	bvec->bv_offset = offset;
	bio->bi_vcnt++;
	// Counts the new vector as a segment of its own, which may be too many if it joins its
	// neighbour in memory. The loop below recounts once before giving up.
	bio->bi_phys_segments++;
	bio->bi_iter.bi_size += len;

	while (bio->bi_phys_segments > queue_max_segments(q)) {
		if (retried_segments)
			goto failed;
		retried_segments = 1;
		blk_recount_segments(q, bio);
	}

	if (q->merge_bvec_fn) {
		struct bvec_merge_data bvm = {
			.bi_bdev = bio->bi_bdev,
			.bi_sector = bio->bi_iter.bi_sector,
			.bi_size = bio->bi_iter.bi_size - len,
			.bi_rw = bio->bi_rw,
		};
		if ((unsigned int)q->merge_bvec_fn(q, &bvm, bvec) < bvec->bv_len)
			goto failed;
	}

	// Adjacent memory may merge the two vectors into one physical segment, so the cached count can
	// no longer be relied on.
	if (bio->bi_vcnt > 1 && bvec_phys_contig(bvec - 1, bvec))
		bio_clear_flag(bio, BIO_F_SEG_VALID);
done:
	return len;

failed:
	// The vector is already part of the bio at this point, so every count has to be taken back
	// before the recount.
	bvec->bv_page = nullptr;
	bvec->bv_len = 0;
	bvec->bv_offset = 0;
	bio->bi_vcnt--;
	bio->bi_iter.bi_size -= len;
	blk_recount_segments(q, bio);
	return 0;
}

// Uses the hardware's size limit, without the chunk boundary and first-page rules of bio_add_page.
int bio_add_pc_page(struct request_queue *q, struct bio *bio, struct page *page,
		    unsigned int len, unsigned int offset)
{
	return __bio_add_page(q, bio, page, len, offset, queue_max_hw_sectors(q));
}
EXPORT_SYMBOL(bio_add_pc_page);

int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
	struct request_queue *q = bdev_get_queue(bio->bi_bdev);
	unsigned int max_sectors = queue_max_sectors(q);

	if (q->limits.chunk_sectors) {
		unsigned int chunk = q->limits.chunk_sectors;

		// The sectors left up to the next chunk boundary; the mask needs a chunk size that is a
		// power of two. With chunks of 128 and a start at sector 100, 28 remain.
		max_sectors = chunk - (unsigned int)(bio->bi_iter.bi_sector & (chunk - 1));
	}
	// A first page is always taken, whatever the size limit says.
	if (max_sectors < (len >> 9) && !bio->bi_iter.bi_size)
		max_sectors = len >> 9;
	return __bio_add_page(q, bio, page, len, offset, max_sectors);
}
EXPORT_SYMBOL(bio_add_page);

int bio_get_nr_vecs(struct block_device *bdev)
{
	struct request_queue *q = bdev_get_queue(bdev);
	// A 4096-byte page holds 8 sectors, and one more vector covers data that does not start on a
	// page boundary: 1024 sectors give 129. This is an estimate; bio_add_page may still refuse
	// earlier.
	unsigned int nr = min_t(unsigned int, queue_max_segments(q), queue_max_sectors(q) / 8 + 1);

	return min_t(unsigned int, nr, BIO_MAX_PAGES);
}
EXPORT_SYMBOL(bio_get_nr_vecs);

// ---- copies -----------------------------------------------------------------------------------

void bio_copy_data(struct bio *dst, struct bio *src)
{
	// Local iterators leave both bios as they were. The copy follows bi_next on either side and
	// stops when the shorter chain runs out.
	struct bvec_iter src_iter = src->bi_iter, dst_iter = dst->bi_iter;

	for (;;) {
		if (!src_iter.bi_size) {
			src = src->bi_next;
			if (!src)
				break;
			src_iter = src->bi_iter;
		}
		if (!dst_iter.bi_size) {
			dst = dst->bi_next;
			if (!dst)
				break;
			dst_iter = dst->bi_iter;
		}
		struct bio_vec src_bv = bio_iter_iovec(src, src_iter);
		struct bio_vec dst_bv = bio_iter_iovec(dst, dst_iter);
		// Segments need not line up: a 4096-byte source against 1024-byte targets takes four
		// rounds.
		unsigned int bytes = min(src_bv.bv_len, dst_bv.bv_len);
		char *src_p = (char *)kmap_atomic(src_bv.bv_page);
		char *dst_p = (char *)kmap_atomic(dst_bv.bv_page);

		memcpy(dst_p + dst_bv.bv_offset, src_p + src_bv.bv_offset, bytes);
		kunmap_atomic(dst_p);
		kunmap_atomic(src_p);
		bvec_iter_advance(src->bi_io_vec, &src_iter, bytes);
		bvec_iter_advance(dst->bi_io_vec, &dst_iter, bytes);
	}
}
EXPORT_SYMBOL(bio_copy_data);

// Clears only the range bi_iter still covers, not segments the bio has already moved past.
void zero_fill_bio(struct bio *bio)
{
	unsigned long flags;
	struct bio_vec bv;
	struct bvec_iter iter;

	bio_for_each_segment(bv, bio, iter) {
		local_irq_save(flags);
		char *data = (char *)kmap_atomic(bv.bv_page);
		memset(data + bv.bv_offset, 0, bv.bv_len);
		kunmap_atomic(data);
		local_irq_restore(flags);
	}
}
EXPORT_SYMBOL(zero_fill_bio);

// ---- statistics of bio-based drivers ----------------------------------------------------------

void generic_start_io_acct(int rw, unsigned long sectors, struct hd_struct *part)
{
	int cpu = part_stat_lock();

	// The time since the last update is charged with the old number of requests in flight, so this
	// has to come before the count changes; the end side keeps the same order.
	part_round_stats(cpu, part);
	part_stat_inc(cpu, part, ios[rw]);
	part_stat_add(cpu, part, sectors[rw], sectors);
	part_inc_in_flight(part, rw);
	part_stat_unlock();
}
EXPORT_SYMBOL(generic_start_io_acct);

void generic_end_io_acct(int rw, struct hd_struct *part, unsigned long start_time)
{
	// start_time is the value of jiffies when the I/O began. Unsigned subtraction gives the right
	// span even if jiffies has wrapped in between.
	unsigned long duration = jiffies - start_time;
	int cpu = part_stat_lock();

	part_stat_add(cpu, part, ticks[rw], duration);
	part_round_stats(cpu, part);
	part_dec_in_flight(part, rw);
	part_stat_unlock();
}
EXPORT_SYMBOL(generic_end_io_acct);

// ---- start-up ---------------------------------------------------------------------------------

static int __init init_bio(void)
{
	bio_slab_max = 2;
	bio_slab_nr = 0;
	bio_slabs = (struct bio_slab *)kzalloc(bio_slab_max * sizeof(struct bio_slab), GFP_KERNEL);
	if (!bio_slabs)
		panic("bio: can't allocate bios\n");

	for (int i = 0; i < BIOVEC_NR_POOLS; i++) {
		struct biovec_slab *bvs = &bvec_slabs[i];

		// A set's bio carries four segments inline: the small classes are never asked for.
		if (bvs->nr_vecs <= BIO_INLINE_VECS)
			continue;
		bvs->slab = kmem_cache_create(bvs->name, bvs->nr_vecs * sizeof(struct bio_vec), 0,
					      SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	}
	// Comes after the loop, because the set's vector pool draws on the largest cache made there.
	fs_bio_set = bioset_create(BIO_POOL_SIZE, 0);
	if (!fs_bio_set)
		panic("bio: can't allocate bios\n");
	// Relies on the payload cache from bio_integrity_init, which runs at the earlier core_initcall
	// level.
	if (bioset_integrity_create(fs_bio_set, BIO_POOL_SIZE))
		panic("bio: can't create integrity pool\n");
	return 0;
}
subsys_initcall(init_bio);
