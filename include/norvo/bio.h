// Bios and bio sets: allocation from per-user pools with a rescuer against deadlock in stacked
// submission, reference counting, (chained) completion, and the segment walks over a bio.
#pragma once
#include <norvo/blk_types.h>
#include <norvo/gfp.h>
#include <norvo/mempool.h>
#include <norvo/spinlock.h>
#include <norvo/workqueue.h>
#include <norvo/bug.h>
#include <norvo/kernel.h>

struct request_queue;
struct kmem_cache;
struct hd_struct;

#define BIO_INLINE_VECS 4
#define BIO_MAX_PAGES 256
#define BIO_MAX_HEAP_VECS 1024
#define BIO_MAX_SIZE (BIO_MAX_PAGES << 12)
#define BIO_MAX_SECTORS (BIO_MAX_SIZE >> 9)
#define BIOVEC_NR_POOLS 6
#define BIOVEC_MAX_IDX (BIOVEC_NR_POOLS - 1)
#define BIO_POOL_SIZE 2

// A singly linked list of bios through bi_next.
struct bio_list {
	struct bio *head;
	struct bio *tail;
};

static inline void bio_list_init(struct bio_list *bl) { bl->head = bl->tail = nullptr; }
static inline bool bio_list_empty(const struct bio_list *bl) { return bl->head == nullptr; }
static inline void bio_list_add(struct bio_list *bl, struct bio *bio)
{
	bio->bi_next = nullptr;
	if (bl->tail)
		bl->tail->bi_next = bio;
	else
		bl->head = bio;
	bl->tail = bio;
}
static inline void bio_list_add_head(struct bio_list *bl, struct bio *bio)
{
	bio->bi_next = bl->head;
	bl->head = bio;
	if (!bl->tail)
		bl->tail = bio;
}
static inline void bio_list_merge(struct bio_list *bl, struct bio_list *bl2)
{
	if (!bl2->head)
		return;
	if (bl->tail)
		bl->tail->bi_next = bl2->head;
	else
		bl->head = bl2->head;
	bl->tail = bl2->tail;
}
static inline struct bio *bio_list_pop(struct bio_list *bl)
{
	struct bio *bio = bl->head;

	if (bio) {
		bl->head = bl->head->bi_next;
		if (!bl->head)
			bl->tail = nullptr;
		bio->bi_next = nullptr;
	}
	return bio;
}
static inline struct bio *bio_list_get(struct bio_list *bl)
{
	struct bio *bio = bl->head;

	bl->head = bl->tail = nullptr;
	return bio;
}
#define bio_list_for_each(bio, bl) for (bio = (bl)->head; bio; bio = bio->bi_next)

struct bio_set {
	struct kmem_cache *bio_slab;
	unsigned int front_pad; // bytes the owner keeps in front of each bio
	mempool_t *bio_pool;
	mempool_t *bvec_pool; // 256-segment arrays; null for a set without one
	mempool_t *bio_integrity_pool;
	mempool_t *bvec_integrity_pool;
	spinlock_t rescue_lock;
	struct bio_list rescue_list; // (rescue_lock)
	struct work_struct rescue_work;
	struct workqueue_struct *rescue_workqueue;
};

struct biovec_slab {
	int nr_vecs;
	const char *name;
	struct kmem_cache *slab;
};

struct bio_slab {
	struct kmem_cache *slab;
	unsigned int slab_ref;
	unsigned int slab_size;
	char name[8];
};

// ---- segment walks ----------------------------------------------------------------------------

#define __bvec_iter_bvec(bvec, iter) (&(bvec)[(iter).bi_idx])
#define bvec_iter_page(bvec, iter) (__bvec_iter_bvec((bvec), (iter))->bv_page)
#define bvec_iter_len(bvec, iter)                                                          \
	min_t(unsigned int, (iter).bi_size,                                                \
	      __bvec_iter_bvec((bvec), (iter))->bv_len - (iter).bi_bvec_done)
#define bvec_iter_offset(bvec, iter)                                                       \
	(__bvec_iter_bvec((bvec), (iter))->bv_offset + (iter).bi_bvec_done)
#define bvec_iter_bvec(bvec, iter)                                                         \
	((struct bio_vec){ .bv_page = bvec_iter_page((bvec), (iter)),                      \
			   .bv_len = bvec_iter_len((bvec), (iter)),                        \
			   .bv_offset = bvec_iter_offset((bvec), (iter)) })

static inline void bvec_iter_advance(const struct bio_vec *bv, struct bvec_iter *iter,
				     unsigned int bytes)
{
	WARN_ONCE(bytes > iter->bi_size, "Attempted to advance past end of bvec iter\n");
	if (bytes > iter->bi_size)
		bytes = iter->bi_size;
	while (bytes) {
		unsigned int left = bv[iter->bi_idx].bv_len - iter->bi_bvec_done;
		unsigned int len = bytes < left ? bytes : left;

		bytes -= len;
		iter->bi_size -= len;
		iter->bi_bvec_done += len;
		if (iter->bi_bvec_done == bv[iter->bi_idx].bv_len) {
			iter->bi_bvec_done = 0;
			iter->bi_idx++;
		}
	}
}

#define bio_advance_iter(bio, iter, bytes) bvec_iter_advance((bio)->bi_io_vec, (iter), (bytes))
#define bio_iter_iovec(bio, iter) bvec_iter_bvec((bio)->bi_io_vec, (iter))
#define bio_iovec(bio) bio_iter_iovec((bio), (bio)->bi_iter)
#define bio_iter_page(bio, iter) bvec_iter_page((bio)->bi_io_vec, (iter))
#define bio_iter_len(bio, iter) bvec_iter_len((bio)->bi_io_vec, (iter))
#define bio_iter_offset(bio, iter) bvec_iter_offset((bio)->bi_io_vec, (iter))
#define bio_page(bio) bio_iter_page((bio), (bio)->bi_iter)
#define bio_offset(bio) bio_iter_offset((bio), (bio)->bi_iter)

#define __bio_for_each_segment(bvl, bio, iter, start)                                      \
	for (iter = (start); (iter).bi_size && ((bvl = bio_iter_iovec((bio), (iter))), 1); \
	     bvec_iter_advance((bio)->bi_io_vec, &(iter), (bvl).bv_len))
#define bio_for_each_segment(bvl, bio, iter) __bio_for_each_segment(bvl, bio, iter, (bio)->bi_iter)
// Every segment in use, whatever the iterator says: owners of the vector only.
#define bio_for_each_segment_all(bvl, bio, i)                                              \
	for (i = 0, bvl = (bio)->bi_io_vec; i < (bio)->bi_vcnt; i++, bvl++)

static inline unsigned int bio_sectors(const struct bio *bio) { return bio->bi_iter.bi_size >> 9; }
static inline sector_t bio_end_sector(const struct bio *bio)
{
	return bio->bi_iter.bi_sector + bio_sectors(bio);
}
static inline bool bio_data_dir_write(const struct bio *bio) { return bio->bi_rw & REQ_WRITE; }
#define bio_data_dir(bio) ((bio)->bi_rw & 1)
static inline bool bio_has_data(const struct bio *bio)
{
	return bio && bio->bi_iter.bi_size && !(bio->bi_rw & REQ_DISCARD);
}
static inline bool bio_is_rw(const struct bio *bio)
{
	return bio_has_data(bio) || (bio->bi_rw & (REQ_FLUSH | REQ_FUA)) == 0;
}
static inline bool bio_mergeable(const struct bio *bio)
{
	return !(bio->bi_rw & REQ_NOMERGE_FLAGS);
}
static inline void bio_get(struct bio *bio) { atomic_inc(&bio->bi_cnt); }
static inline void bio_cnt_set(struct bio *bio, int n) { atomic_set(&bio->bi_cnt, n); }
static inline unsigned int bio_segments(const struct bio *bio)
{
	unsigned int n = 0;
	struct bio_vec bv;
	struct bvec_iter iter;

	// A discard or write-same carries one segment whatever its size.
	if (bio->bi_rw & REQ_DISCARD)
		return 1;
	if (bio->bi_rw & REQ_WRITE_SAME)
		return 1;
	bio_for_each_segment(bv, bio, iter)
		n++;
	return n;
}

extern "C" {
extern struct bio_set *fs_bio_set;
extern struct biovec_slab bvec_slabs[BIOVEC_NR_POOLS];

void bio_init(struct bio *bio);
void bio_reset(struct bio *bio);
struct bio *bio_alloc_bioset(gfp_t gfp, int nr_iovecs, struct bio_set *bs);
void bio_put(struct bio *bio);
void bio_endio(struct bio *bio, int error);
void bio_endio_nodec(struct bio *bio, int error);
void bio_chain(struct bio *bio, struct bio *parent);
int submit_bio_wait(int rw, struct bio *bio);
int bio_phys_segments(struct request_queue *q, struct bio *bio);
int bio_associate_current(struct bio *bio);
void bio_disassociate_task(struct bio *bio);

struct bio_set *bioset_create(unsigned int pool_size, unsigned int front_pad);
struct bio_set *bioset_create_nobvec(unsigned int pool_size, unsigned int front_pad);
void bioset_free(struct bio_set *bs);
struct bio_vec *bvec_alloc(gfp_t gfp, int nr, unsigned long *idx, mempool_t *pool);
void bvec_free(mempool_t *pool, struct bio_vec *bv, unsigned int idx);
unsigned int bvec_nr_vecs(unsigned short idx);
mempool_t *biovec_create_pool(int pool_entries);

// Cloning, splitting, page addition and copies.
void __bio_clone_fast(struct bio *bio, struct bio *bio_src);
struct bio *bio_clone_fast(struct bio *bio, gfp_t gfp, struct bio_set *bs);
struct bio *bio_clone_bioset(struct bio *bio_src, gfp_t gfp, struct bio_set *bs);
struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs);
void bio_advance(struct bio *bio, unsigned int bytes);
void bio_trim(struct bio *bio, int offset, int size);
int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);
int bio_add_pc_page(struct request_queue *q, struct bio *bio, struct page *page,
		    unsigned int len, unsigned int offset);
int bio_get_nr_vecs(struct block_device *bdev);
void bio_copy_data(struct bio *dst, struct bio *src);
void zero_fill_bio(struct bio *bio);
void bio_set_pages_dirty(struct bio *bio);
void bio_check_pages_dirty(struct bio *bio);
void generic_start_io_acct(int rw, unsigned long sectors, struct hd_struct *part);
void generic_end_io_acct(int rw, struct hd_struct *part, unsigned long start_time);

// Bounce buffers.
void blk_queue_bounce(struct request_queue *q, struct bio **bio);
int init_emergency_isa_pool(void);

void submit_bio(int rw, struct bio *bio);
void generic_make_request(struct bio *bio);
}

static inline struct bio *bio_alloc(gfp_t gfp, unsigned int nr_iovecs)
{
	return bio_alloc_bioset(gfp, (int)nr_iovecs, fs_bio_set);
}
static inline struct bio *bio_kmalloc(gfp_t gfp, unsigned int nr_iovecs)
{
	return bio_alloc_bioset(gfp, (int)nr_iovecs, nullptr);
}
static inline struct bio *bio_clone(struct bio *bio, gfp_t gfp)
{
	return bio_clone_bioset(bio, gfp, fs_bio_set);
}
