// Multi-queue block devices: per-CPU software queues mapped onto the driver's hardware queues,
// with tags for the requests in flight.
#pragma once
#include <norvo/blkdev.h>

struct gendisk;

extern "C" {
int blk_mq_update_nr_requests(struct request_queue *q, unsigned int nr);
void blk_mq_release(struct request_queue *q);
void blk_mq_finish_init(struct request_queue *q);
int blk_mq_register_disk(struct gendisk *disk);
void blk_mq_unregister_disk(struct gendisk *disk);
}
