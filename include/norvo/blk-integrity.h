// Data integrity: the profile a disk registers when its device keeps protection information
// beside each block, and the payload of protection tuples a bio to such a disk carries, generated
// before a write is submitted and verified after a read completes.
#pragma once
#include <norvo/types.h>
#include <norvo/kobject.h>
#include <norvo/workqueue.h>
#include <norvo/blk_types.h>
#include <norvo/bio.h>

struct gendisk;
struct request_queue;
struct request;
struct scatterlist;
struct block_device;
struct page;

// What a profile's functions walk: one call covers data_size bytes of one data segment.
struct blk_integrity_iter {
	void *prot_buf;		// next tuple
	void *data_buf;		// next data byte
	sector_t seed;		// sector of the next interval
	unsigned int data_size;
	unsigned short interval;
	const char *disk_name;
};

typedef int(integrity_processing_fn)(struct blk_integrity_iter *iter);

enum blk_integrity_flags : unsigned short {
	BLK_INTEGRITY_VERIFY = 1 << 0,
	BLK_INTEGRITY_GENERATE = 1 << 1,
	BLK_INTEGRITY_DEVICE_CAPABLE = 1 << 2,
	BLK_INTEGRITY_IP_CHECKSUM = 1 << 3,
};

// One per disk that registered; also the template a driver registers from. Flags changed through
// sysfs are read without a lock by later submissions.
struct blk_integrity {
	integrity_processing_fn *generate_fn;
	integrity_processing_fn *verify_fn;
	unsigned short flags;
	unsigned short tuple_size;	// bytes per interval
	unsigned short interval;	// data bytes per tuple
	unsigned short tag_size;	// application tag bytes
	const char *name;
	struct kobject kobj;		// "integrity" under the disk's device
};

enum bip_flags : unsigned short {
	BIP_BLOCK_INTEGRITY = 1 << 0,	// the block layer owns the buffer and frees it
	BIP_MAPPED_INTEGRITY = 1 << 1,
	BIP_CTRL_NOCHECK = 1 << 2,
	BIP_DISK_NOCHECK = 1 << 3,
	BIP_IP_CHECKSUM = 1 << 4,
};

#define BIP_INLINE_VECS 4

struct bio_integrity_payload {
	struct bio *bip_bio;
	struct bvec_iter bip_iter;	// sector: the seed; size: payload bytes left
	bio_end_io_t *bip_end_io;	// the bio's own completion while verification is pending
	unsigned short bip_slab;	// vector size class; BIO_POOL_NONE: inline or heap
	unsigned short bip_vcnt;
	unsigned short bip_max_vcnt;
	unsigned short bip_flags;
	struct work_struct bip_work;
	struct bio_vec *bip_vec;
	// The data position the tuples were made for: a read is verified after the request code
	// has advanced the bio's own iterator to its end.
	struct bvec_iter bip_data_iter;
	struct bio_vec bip_inline_vecs[];
};

static inline struct bio_integrity_payload *bio_integrity(struct bio *bio)
{
	return (bio->bi_rw & REQ_INTEGRITY) ? bio->bi_integrity : nullptr;
}

static inline struct blk_integrity *blk_get_integrity(struct gendisk *disk);

static inline bool blk_integrity_rq(struct request *rq);

extern "C" {
// Profiles.
int blk_integrity_register(struct gendisk *disk, const struct blk_integrity *tmpl);
void blk_integrity_unregister(struct gendisk *disk);
bool blk_integrity_is_initialized(struct gendisk *disk);
int blk_integrity_compare(struct gendisk *gd1, struct gendisk *gd2);
struct blk_integrity *bdev_get_integrity(struct block_device *bdev);
bool blk_integrity_merge_bio(struct request_queue *q, struct request *req, struct bio *bio);
bool blk_integrity_merge_rq(struct request_queue *q, struct request *req, struct request *next);
int blk_rq_count_integrity_sg(struct request_queue *q, struct bio *bio);
int blk_rq_map_integrity_sg(struct request_queue *q, struct bio *bio,
			    struct scatterlist *sglist);

// Payloads.
bool bio_integrity_enabled(struct bio *bio);
int bio_integrity_prep(struct bio *bio);
struct bio_integrity_payload *bio_integrity_alloc(struct bio *bio, gfp_t gfp,
						   unsigned int nr_vecs);
int bio_integrity_add_page(struct bio *bio, struct page *page, unsigned int len,
			   unsigned int offset);
void bio_integrity_free(struct bio *bio);
int bio_integrity_clone(struct bio *bio, struct bio *bio_src, gfp_t gfp);
void bio_integrity_advance(struct bio *bio, unsigned int bytes_done);
void bio_integrity_trim(struct bio *bio, unsigned int offset, unsigned int sectors);
int bioset_integrity_create(struct bio_set *bs, int pool_size);
void bioset_integrity_free(struct bio_set *bs);
}

#include <norvo/genhd.h>
#include <norvo/blkdev.h>

static inline struct blk_integrity *blk_get_integrity(struct gendisk *disk)
{
	return disk->integrity;
}

static inline bool blk_integrity_rq(struct request *rq)
{
	return rq->cmd_flags & REQ_INTEGRITY;
}
