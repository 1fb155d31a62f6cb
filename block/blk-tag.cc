// Tags of single-queue drivers whose hardware takes several commands at once: a small integer
// per started request that the device echoes back on completion. A map may be shared by the
// queues of one controller, so only the atomic busy bits protect it (set with acquire, cleared
// with release), and the search starts over when another CPU took the bit first.
#include "blk.h"
#include <norvo/kernel.h>
#include <norvo/bitops.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/genhd.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/string.h>

struct request *blk_queue_find_tag(struct request_queue *q, int tag)
{
	struct blk_queue_tag *bqt = q->queue_tags;

	if (!bqt || tag < 0 || tag >= bqt->real_max_depth)
		return nullptr;
	return bqt->tag_index[tag];
}
EXPORT_SYMBOL(blk_queue_find_tag);

static size_t tag_map_words(int depth)
{
	return ((size_t)depth + BITS_PER_LONG - 1) / BITS_PER_LONG;
}

// A queue never has more than twice its requests outstanding.
static int capped_depth(struct request_queue *q, int depth)
{
	if (q && depth > (int)(q->nr_requests * 2)) {
		depth = (int)(q->nr_requests * 2);
		printk(KERN_ERR "%s: adjusted depth to %d\n", "init_tag_map", depth);
	}
	return depth;
}

static int init_tag_map(struct blk_queue_tag *tags, int depth)
{
	struct request **tag_index;
	unsigned long *tag_map;

	tag_index = (struct request **)kcalloc((size_t)depth, sizeof(*tag_index), GFP_ATOMIC);
	if (!tag_index)
		return -ENOMEM;
	tag_map = (unsigned long *)kcalloc(tag_map_words(depth), sizeof(*tag_map), GFP_ATOMIC);
	if (!tag_map) {
		kfree(tag_index);
		return -ENOMEM;
	}
	tags->real_max_depth = depth;
	tags->max_depth = depth;
	tags->tag_index = tag_index;
	tags->tag_map = tag_map;
	return 0;
}

static struct blk_queue_tag *__blk_queue_init_tags(struct request_queue *q, int depth,
						   int alloc_policy)
{
	struct blk_queue_tag *tags = (struct blk_queue_tag *)kmalloc(sizeof(*tags), GFP_ATOMIC);

	if (!tags)
		return nullptr;
	if (init_tag_map(tags, capped_depth(q, depth))) {
		kfree(tags);
		return nullptr;
	}
	tags->busy = 0;
	atomic_set(&tags->refcnt, 1);
	tags->alloc_policy = alloc_policy;
	tags->next_tag = 0;
	return tags;
}

struct blk_queue_tag *blk_init_tags(int depth, int alloc_policy)
{
	return __blk_queue_init_tags(nullptr, depth, alloc_policy);
}
EXPORT_SYMBOL(blk_init_tags);

void blk_free_tags(struct blk_queue_tag *bqt)
{
	if (!atomic_dec_and_test(&bqt->refcnt))
		return;
	// Tags above a lowered max_depth may still have been in flight: the whole map counts.
	BUG_ON(find_first_bit(bqt->tag_map, (unsigned long)bqt->real_max_depth) <
	       (unsigned long)bqt->real_max_depth);
	kfree(bqt->tag_index);
	kfree(bqt->tag_map);
	kfree(bqt);
}
EXPORT_SYMBOL(blk_free_tags);

void __blk_queue_free_tags(struct request_queue *q)
{
	struct blk_queue_tag *bqt = q->queue_tags;

	if (!bqt)
		return;
	blk_free_tags(bqt);
	q->queue_tags = nullptr;
	queue_flag_clear(QF_QUEUED, q);
}

void blk_queue_free_tags(struct request_queue *q)
{
	queue_flag_clear(QF_QUEUED, q);
}
EXPORT_SYMBOL(blk_queue_free_tags);

int blk_queue_init_tags(struct request_queue *q, int depth, struct blk_queue_tag *tags,
			int alloc_policy)
{
	int rc;

	BUG_ON(tags && q->queue_tags && tags != q->queue_tags);
	if (!tags && !q->queue_tags) {
		tags = __blk_queue_init_tags(q, depth, alloc_policy);
		if (!tags)
			return -ENOMEM;
	} else if (q->queue_tags) {
		rc = blk_queue_resize_tags(q, depth);
		if (rc)
			return rc;
		queue_flag_set(QF_QUEUED, q);
		return 0;
	} else {
		atomic_inc(&tags->refcnt);
	}
	q->queue_tags = tags;
	queue_flag_set(QF_QUEUED, q);
	INIT_LIST_HEAD(&q->tag_busy_list);
	return 0;
}
EXPORT_SYMBOL(blk_queue_init_tags);

int blk_queue_resize_tags(struct request_queue *q, int new_depth)
{
	struct blk_queue_tag *bqt = q->queue_tags;
	struct request **tag_index;
	unsigned long *tag_map;
	int max_depth;

	if (!bqt)
		return -ENXIO;
	// Tags above a lowered depth may still be in flight, so nothing ever shrinks; and a depth
	// that the queue's cap brings down to the arrays' size or below needs no new arrays (the
	// copy below would overrun them).
	if (new_depth > bqt->real_max_depth && atomic_read(&bqt->refcnt) == 1)
		new_depth = capped_depth(q, new_depth);
	if (new_depth <= bqt->real_max_depth) {
		bqt->max_depth = new_depth;
		return 0;
	}
	// A shared map cannot grow: the other queues may be searching it.
	if (atomic_read(&bqt->refcnt) != 1)
		return -EBUSY;
	tag_index = bqt->tag_index;
	tag_map = bqt->tag_map;
	max_depth = bqt->real_max_depth;
	if (init_tag_map(bqt, new_depth))
		return -ENOMEM;
	memcpy(bqt->tag_index, tag_index, (size_t)max_depth * sizeof(*tag_index));
	memcpy(bqt->tag_map, tag_map, tag_map_words(max_depth) * sizeof(*tag_map));
	kfree(tag_index);
	kfree(tag_map);
	return 0;
}
EXPORT_SYMBOL(blk_queue_resize_tags);

void blk_queue_end_tag(struct request_queue *q, struct request *rq)
{
	struct blk_queue_tag *bqt = q->queue_tags;
	unsigned int tag = (unsigned int)rq->tag;

	BUG_ON(tag >= (unsigned int)bqt->real_max_depth);
	list_del_init(&rq->queuelist);
	rq->cmd_flags &= ~REQ_QUEUED;
	rq->tag = -1;
	if (unlikely(!bqt->tag_index[tag]))
		printk(KERN_ERR "%s: tag %d is missing\n", __func__, tag);
	bqt->tag_index[tag] = nullptr;
	if (unlikely(!test_bit(tag, bqt->tag_map))) {
		printk(KERN_ERR "%s: attempt to clear non-busy tag (%d)\n", __func__, tag);
		return;
	}
	// The slot is empty before the tag can be handed out again.
	smp_mb__before_atomic();
	clear_bit(tag, bqt->tag_map);
}
EXPORT_SYMBOL(blk_queue_end_tag);

int blk_queue_start_tag(struct request_queue *q, struct request *rq)
{
	struct blk_queue_tag *bqt = q->queue_tags;
	int max_depth, tag;

	if (unlikely(rq->cmd_flags & REQ_QUEUED)) {
		printk(KERN_ERR "%s: request %p for device [%s] already tagged %d", __func__, rq,
		       rq->rq_disk ? rq->rq_disk->disk_name : "?", rq->tag);
		BUG();
	}
	// Writes that nobody waits for leave the last tags to synchronous I/O.
	max_depth = bqt->max_depth;
	if (!rq_is_sync(rq) && max_depth > 1) {
		switch (max_depth) {
		case 2:
			max_depth = 1;
			break;
		case 3:
			max_depth = 2;
			break;
		default:
			max_depth -= 2;
		}
		if ((int)q->in_flight[BLK_RW_ASYNC] > max_depth)
			return 1;
	}
	do {
		if (bqt->alloc_policy == BLK_TAG_ALLOC_FIFO) {
			tag = (int)find_first_zero_bit(bqt->tag_map, (unsigned long)max_depth);
			if (tag >= max_depth)
				return 1;
		} else {
			int start = bqt->next_tag;
			int size = min(bqt->max_depth, max_depth + start);

			tag = (int)find_next_zero_bit(bqt->tag_map, (unsigned long)size,
						      (unsigned long)start);
			if (tag >= size && start + size > bqt->max_depth) {
				size = start + size - bqt->max_depth;
				tag = (int)find_first_zero_bit(bqt->tag_map, (unsigned long)size);
			}
			if (tag >= size)
				return 1;
		}
	} while (test_and_set_bit(tag, bqt->tag_map));

	bqt->next_tag = (tag + 1) % bqt->max_depth;
	rq->cmd_flags |= REQ_QUEUED;
	rq->tag = tag;
	bqt->tag_index[tag] = rq;
	blk_start_request(rq);
	list_add(&rq->queuelist, &q->tag_busy_list);
	return 0;
}
EXPORT_SYMBOL(blk_queue_start_tag);

void blk_queue_invalidate_tags(struct request_queue *q)
{
	struct list_head *tmp, *n;

	list_for_each_safe(tmp, n, &q->tag_busy_list)
		blk_requeue_request(q, list_entry_rq(tmp));
}
EXPORT_SYMBOL(blk_queue_invalidate_tags);
