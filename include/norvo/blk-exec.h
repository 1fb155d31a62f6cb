// Passthrough requests: commands sent to a device as they are (SCSI command blocks from the
// pass-through ioctls and bsg, a driver's own internal commands), with the caller's buffer
// attached as bios and the request executed with or without waiting.
//
// A user buffer is pinned in place when the queue's alignment rules allow and copied through
// pages of our own otherwise; either way the caller keeps the request's first bio before
// executing (completion detaches the bios from the request) and hands it to blk_rq_unmap_user
// afterwards, in the task whose memory was mapped.
#pragma once
#include <norvo/blkdev.h>
#include <norvo/uio.h>

struct gendisk;

// Caller-supplied pages for a copy mapping.
struct rq_map_data {
	struct page **pages; // groups of 2^page_order pages
	int page_order;
	int nr_entries;
	unsigned long offset; // bytes into the first page of the area
	int null_mapped; // no user data: nothing is copied in or out
	int from_user; // copy in even for a read
};

// The private copy of a copy bio (its bi_private): where its data goes back to.
struct bio_map_data {
	int is_our_pages; // the pages were allocated here and are freed on unmap
	struct iov_iter iter; // over iov, same direction and count as the caller's
	struct iovec iov[];
};

// The most segments a copy mapping takes.
#define BIO_MAP_MAX_SEGS 1024
// The sense buffer the synchronous wait lends a request that has none.
#define BLK_EXEC_SENSE_SIZE 96

extern "C" {
void blk_rq_set_block_pc(struct request *rq);
struct request *blk_make_request(struct request_queue *q, struct bio *bio, gfp_t gfp);
int blk_rq_map_user(struct request_queue *q, struct request *rq, struct rq_map_data *map_data,
		    void __user *ubuf, unsigned long len, gfp_t gfp);
int blk_rq_map_user_iov(struct request_queue *q, struct request *rq,
			struct rq_map_data *map_data, const struct iov_iter *iter, gfp_t gfp);
int blk_rq_unmap_user(struct bio *bio);
int blk_rq_map_kern(struct request_queue *q, struct request *rq, void *kbuf, unsigned int len,
		    gfp_t gfp);
int blk_rq_append_bio(struct request_queue *q, struct request *rq, struct bio *bio);
void blk_execute_rq_nowait(struct request_queue *q, struct gendisk *disk, struct request *rq,
			   int at_head, rq_end_io_fn *done);
int blk_execute_rq(struct request_queue *q, struct gendisk *disk, struct request *rq,
		   int at_head);

struct bio *bio_map_user_iov(struct request_queue *q, const struct iov_iter *iter, gfp_t gfp);
struct bio *bio_copy_user_iov(struct request_queue *q, struct rq_map_data *map_data,
			      const struct iov_iter *iter, gfp_t gfp);
int bio_unmap_user(struct bio *bio);
int bio_uncopy_user(struct bio *bio);
struct bio *bio_map_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp);
struct bio *bio_copy_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp,
			  int reading);
int bio_alloc_pages(struct bio *bio, gfp_t gfp);
}
