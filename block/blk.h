// What the block layer's files share among themselves and with nobody else.
#pragma once
#include <norvo/blkdev.h>
#include <norvo/elevator.h>

// Declares the calls and caches shared across the block layer with C linkage, and defines small
// inline tests on a request's state. Two of these claim and release REQ_ATOM_COMPLETE; the other
// two only read the request's flags, type and disk.
struct io_context;

extern "C" {
extern struct kmem_cache *request_cachep;
extern struct kmem_cache *blk_requestq_cachep;
extern struct ida blk_queue_ida;

// blk-core.cc
void blk_queue_release_fields(struct request_queue *q);
struct request *blk_get_request_for_bio(struct request_queue *q, u64 rw_flags, struct bio *bio,
					 gfp_t gfp);

// blk-dispatch.cc
struct request *__elv_next_request(struct request_queue *q);

// blk-timeout.cc
void blk_rq_timed_out(struct request *req);

// blk-flush.cc
bool blk_flush_pending_blocks_dispatch(struct request_queue *q);

// elevator.cc
void elv_rqhash_del(struct request_queue *q, struct request *rq);
void elv_rqhash_add(struct request_queue *q, struct request *rq);
void elv_rqhash_reposition(struct request_queue *q, struct request *rq);
struct request *elv_rqhash_find(struct request_queue *q, sector_t offset);
void elevator_put_type(struct elevator_type *e);
int noop_init(void);
int deadline_init(void);

// blk-ioc.cc
void ioc_set_batching(struct request_queue *q, struct io_context *ioc);
bool ioc_batching(struct request_queue *q, struct io_context *ioc);

// blk-merge.cc
int blk_rq_max_sectors(const struct request *rq);
}

// Returns the bit's old value, so false means the caller has just claimed the request and true
// means another path got there first. The expiry timer and blk_abort_request go on only when it
// returns false.
static inline bool blk_rq_atom_complete_test_and_set(struct request *rq)
{
	return test_and_set_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags);
}
// Gives up the claim so the request can complete or expire again. On BLK_EH_RESET_TIMER it runs
// after blk_add_timer, so the new deadline is in place before anyone can claim the request.
static inline void blk_clear_rq_complete(struct request *rq)
{
	clear_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags);
}
// A request the driver has seen and that counts in the queue's in_flight.
static inline bool blk_rq_counts_in_flight(const struct request *rq)
{
	return (rq->cmd_flags & REQ_STARTED) && rq->cmd_type == REQ_TYPE_FS;
}
static inline bool blk_do_io_stat(const struct request *rq)
{
	// A request of another type yields false even with REQ_IO_STAT set.
	return rq->rq_disk && (rq->cmd_flags & REQ_IO_STAT) && rq->cmd_type == REQ_TYPE_FS;
}
