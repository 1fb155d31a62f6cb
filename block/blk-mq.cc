// Multi-queue request queues.
#include <norvo/blk-mq.h>
#include <norvo/genhd.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include "blk.h"

// STAND-IN: the multi-queue block layer sends the plugged requests to their hardware queues;
// without it no queue has multi-queue operations, so nothing reaches this list.
void blk_mq_flush_plug_list(struct blk_plug *plug, bool)
{
	WARN_ON_ONCE(!list_empty(&plug->mq_list));
}

// STAND-IN: the multi-queue block layer resizes its tag sets here.
int blk_mq_update_nr_requests(struct request_queue *, unsigned int)
{
	return -EINVAL;
}

// STAND-IN: the multi-queue block layer frees its software and hardware contexts here.
void blk_mq_release(struct request_queue *)
{
}

// STAND-IN: the multi-queue block layer switches its usage counter to per-CPU here.
void blk_mq_finish_init(struct request_queue *)
{
}

// STAND-IN: the multi-queue block layer's "mq" directory of a disk.
int blk_mq_register_disk(struct gendisk *)
{
	return 0;
}

// STAND-IN: the multi-queue block layer's "mq" directory leaves with the disk.
void blk_mq_unregister_disk(struct gendisk *)
{
}
