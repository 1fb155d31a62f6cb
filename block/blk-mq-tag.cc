// Multi-queue tags: per hardware context, a reserved pool for a driver's own commands and a
// normal pool, each a bitmap spread over cache lines and searched from a per-CPU hint. Waiters
// sleep on one of eight queues and are woken in batches, rotating over the queues.
//
// Bits are taken and given back with atomic operations and no lock; whoever set a bit owns
// the tag. The barrier after a clear pairs with a sleeper's search after preparing to wait.
#include "blk-mq.h"
#include <norvo/slab.h>
#include <norvo/bitops.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/kernel.h>
#include <norvo/export.h>

// Hands out request numbers from two bitmaps and takes them back. blk_mq_get_tag ends in bt_get,
// which searches with __bt_get and, if the caller may wait, sleeps on a queue picked by
// bt_wait_ptr. blk_mq_put_tag clears the bit through bt_clear_tag, which counts frees and wakes a
// queue once per batch. Reserved numbers come first, so nr_reserved_tags is added to a normal bit
// on the way out and taken off on the way in. While hardware contexts share tags, active_queues
// and nr_active hold each to a share.
static unsigned int bt_tags_per_word(const struct blk_mq_bitmap_tags *bt)
{
	return 1U << bt->bits_per_word;
}

// The answer is a snapshot taken without a lock: a free bit seen here may be gone before the
// caller tries for it.
bool blk_mq_has_free_tags(struct blk_mq_tags *tags)
{
	// A context without tags reports room instead of being searched.
	if (!tags)
		return true;
	struct blk_mq_bitmap_tags *bt = &tags->bitmap_tags;

	for (unsigned int i = 0; i < bt->map_nr; i++) {
		struct blk_align_bitmap *bm = &bt->map[i];

		if (find_next_zero_bit(&bm->word, bm->depth, 0) < bm->depth)
			return true;
	}
	return false;
}

// Wakes the sleepers of the whole pool and leaves the wait_cnt counters as they are, since this is
// not a batch of frees.
static void bt_wake_all(struct blk_mq_bitmap_tags *bt)
{
	if (!bt->bs)
		return;
	int wake_index = atomic_read(&bt->wake_index);

	for (int i = 0; i < BT_WAIT_QUEUES; i++) {
		struct bt_wait_state *bs = &bt->bs[wake_index];

		if (waitqueue_active(&bs->wait))
			wake_up(&bs->wait);
		wake_index = (wake_index + 1) % BT_WAIT_QUEUES;
	}
}

void blk_mq_tag_wakeup_all(struct blk_mq_tags *tags, bool include_reserve)
{
	bt_wake_all(&tags->bitmap_tags);
	// Reserved waiters sleep on bs[0] alone, because bt_wait_ptr gets a NULL context for them, so
	// one queue covers them.
	if (include_reserve && tags->breserved_tags.bs) {
		struct bt_wait_state *bs = &tags->breserved_tags.bs[0];

		if (waitqueue_active(&bs->wait))
			wake_up(&bs->wait);
	}
}

// The plain test spares a write to the state word when the context is already active;
// test_and_set_bit then lets one of several racing callers raise active_queues. The result tells
// __blk_mq_alloc_request to count the request in nr_active.
bool __blk_mq_tag_busy(struct blk_mq_hw_ctx *hctx)
{
	if (!test_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state) &&
	    !test_and_set_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state))
		atomic_inc(&hctx->tags->active_queues);
	return true;
}

void __blk_mq_tag_idle(struct blk_mq_hw_ctx *hctx)
{
	struct blk_mq_tags *tags = hctx->tags;

	// One decrement matches one increment, however often the timer and the teardown call this.
	if (!test_and_clear_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state))
		return;
	atomic_dec(&tags->active_queues);
	// The others' shares grow.
	blk_mq_tag_wakeup_all(tags, false);
}

// May this context take a normal tag while the set is shared?
static bool hctx_may_queue(struct blk_mq_hw_ctx *hctx, struct blk_mq_bitmap_tags *bt)
{
	unsigned int depth, users;

	// Reserved allocations come with a NULL context and so escape the share limit.
	if (!hctx || !(hctx->flags & BLK_MQ_F_TAG_SHARED))
		return true;
	if (!test_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state))
		return true;
	if (bt->depth == 1)
		return true;
	users = (unsigned int)atomic_read(&hctx->tags->active_queues);
	if (!users)
		return true;
	// The share is the depth divided by the active contexts, rounded up, with a floor of 4. For 64
	// tags, 3 users get (64 + 2) / 3 = 22 and 10 users get 7; for 32 users the quotient 2 is
	// raised to 4, so shares may add up to more than the pool.
	depth = max((bt->depth + users - 1) / users, 4U);
	// nr_active is raised after a tag is taken, so racing callers can overshoot the share a
	// little; the bitmap still bounds the total.
	return (unsigned int)atomic_read(&hctx->nr_active) < depth;
}

static int __bt_get_word(struct blk_align_bitmap *bm, unsigned int last_tag, bool nowrap)
{
	unsigned int tag, org_last_tag = last_tag, end;

	for (;;) {
		tag = (unsigned int)find_next_zero_bit(&bm->word, bm->depth, last_tag);
		if (unlikely(tag >= bm->depth)) {
			// One more pass from the start when this one began in the middle.
			if (org_last_tag && last_tag && !nowrap) {
				last_tag = org_last_tag = 0;
				continue;
			}
			return -1;
		}
		// The search merely suggests a bit and test_and_set_bit decides. Losing it means another
		// CPU took the tag first, and the search goes on behind it.
		if (!test_and_set_bit(tag, &bm->word))
			break;
		last_tag = tag + 1;
		end = (unsigned int)bm->depth;
		// In a word of depth 8, losing bit 6 gives 7, the last bit, and the search restarts at 0
		// instead.
		if (last_tag >= end - 1)
			last_tag = 0;
	}
	return (int)tag;
}

static int __bt_get(struct blk_mq_hw_ctx *hctx, struct blk_mq_bitmap_tags *bt,
		    unsigned int *tag_cache, struct blk_mq_tags *tags)
{
	unsigned int last_tag, org_last_tag;
	int index, i, tag;

	if (!hctx_may_queue(hctx, bt))
		return -1;
	last_tag = org_last_tag = *tag_cache;
	// With 16 tags per word, a hint of 37 starts in word 2 at bit 5; the words after it are
	// searched from bit 0.
	index = (int)(last_tag >> bt->bits_per_word);

	for (i = 0; i < (int)bt->map_nr; i++) {
		tag = __bt_get_word(&bt->map[index], last_tag & (bt_tags_per_word(bt) - 1),
				    tags->alloc_policy == BLK_TAG_ALLOC_RR);
		if (tag != -1) {
			tag += index << bt->bits_per_word;
			goto done;
		}
		last_tag = 0;
		if (++index >= (int)bt->map_nr)
			index = 0;
	}
	*tag_cache = 0;
	return -1;

done:
	// Only a caller that found its hint moves it on: the others start from theirs.
	if (tag == (int)org_last_tag || unlikely(tags->alloc_policy == BLK_TAG_ALLOC_RR)) {
		last_tag = (unsigned int)tag + 1;
		// At depth 64, taking tag 62 would leave the hint on 63, the last tag, so it goes back to
		// 0.
		if (last_tag >= bt->depth - 1)
			last_tag = 0;
		*tag_cache = last_tag;
	}
	return tag;
}

static struct bt_wait_state *bt_wait_ptr(struct blk_mq_bitmap_tags *bt,
					 struct blk_mq_hw_ctx *hctx)
{
	int wait_index;

	if (!hctx)
		return &bt->bs[0];
	wait_index = atomic_read(&hctx->wait_index);
	// A failed exchange means another sleeper has already moved the index on, so it is not
	// retried.
	atomic_cmpxchg(&hctx->wait_index, wait_index, (wait_index + 1) % BT_WAIT_QUEUES);
	return &bt->bs[wait_index];
}

// Without __GFP_WAIT a failed search returns -1; with it the loop ends only with a tag. After a
// sleep data->ctx and data->hctx may have changed, so callers must use those and not their earlier
// copies.
static int bt_get(struct blk_mq_alloc_data *data, struct blk_mq_bitmap_tags *bt,
		  struct blk_mq_hw_ctx *hctx, unsigned int *last_tag, struct blk_mq_tags *tags)
{
	struct bt_wait_state *bs;
	DEFINE_WAIT(wait);
	int tag;

	tag = __bt_get(hctx, bt, last_tag, tags);
	if (tag != -1)
		return tag;
	if (!(data->gfp & __GFP_WAIT))
		return -1;

	bs = bt_wait_ptr(bt, hctx);
	do {
		prepare_to_wait(&bs->wait, &wait, TASK_UNINTERRUPTIBLE);
		// Being on the wait queue before searching again closes the gap in which a tag freed after
		// the first search would wake nobody.
		tag = __bt_get(hctx, bt, last_tag, tags);
		if (tag != -1)
			break;
		// Its completions may give tags back.
		if (hctx)
			blk_mq_run_hw_queue(hctx, false);
		tag = __bt_get(hctx, bt, last_tag, tags);
		if (tag != -1)
			break;

		blk_mq_put_ctx(data->ctx);
		io_schedule();

		// The sleeper may wake on another CPU: its contexts, pool and hint follow it.
		data->ctx = blk_mq_get_ctx(data->q);
		data->hctx = data->q->mq_ops->map_queue(data->q, (int)data->ctx->cpu);
		if (data->reserved) {
			bt = &data->hctx->tags->breserved_tags;
		} else {
			last_tag = &data->ctx->last_tag;
			hctx = data->hctx;
			bt = &hctx->tags->bitmap_tags;
		}
		tags = data->hctx->tags;
		// bs still names the queue slept on, so it is left before bs moves to the next one, which
		// may belong to another pool.
		finish_wait(&bs->wait, &wait);
		bs = bt_wait_ptr(bt, hctx);
	} while (1);

	finish_wait(&bs->wait, &wait);
	return tag;
}

static unsigned int __blk_mq_get_tag(struct blk_mq_alloc_data *data)
{
	int tag = bt_get(data, &data->hctx->tags->bitmap_tags, data->hctx, &data->ctx->last_tag,
			 data->hctx->tags);

	// data->hctx is read afresh, as bt_get may have changed it. With 4 reserved tags, bit 0 of the
	// normal pool becomes tag 4.
	if (tag >= 0)
		return (unsigned int)tag + data->hctx->tags->nr_reserved_tags;
	return BLK_MQ_TAG_FAIL;
}

static unsigned int __blk_mq_get_reserved_tag(struct blk_mq_alloc_data *data)
{
	// Reserved allocation keeps no hint between calls, so its search starts from a local zero.
	unsigned int zero = 0;
	int tag;

	if (unlikely(!data->hctx->tags->nr_reserved_tags)) {
		WARN_ON_ONCE(1);
		return BLK_MQ_TAG_FAIL;
	}
	tag = bt_get(data, &data->hctx->tags->breserved_tags, NULL, &zero, data->hctx->tags);
	if (tag < 0)
		return BLK_MQ_TAG_FAIL;
	return (unsigned int)tag;
}

unsigned int blk_mq_get_tag(struct blk_mq_alloc_data *data)
{
	if (!data->reserved)
		return __blk_mq_get_tag(data);
	return __blk_mq_get_reserved_tag(data);
}

// Finds the first queue with sleepers from wake_index on, or NULL when nobody waits. If empty
// queues were passed over, the index moves to the one found, so that later frees count for the
// same queue.
static struct bt_wait_state *bt_wake_ptr(struct blk_mq_bitmap_tags *bt)
{
	int wake_index = atomic_read(&bt->wake_index);

	for (int i = 0; i < BT_WAIT_QUEUES; i++) {
		struct bt_wait_state *bs = &bt->bs[wake_index];

		if (waitqueue_active(&bs->wait)) {
			int o = atomic_read(&bt->wake_index);

			if (wake_index != o)
				atomic_cmpxchg(&bt->wake_index, o, wake_index);
			return bs;
		}
		wake_index = (wake_index + 1) % BT_WAIT_QUEUES;
	}
	return NULL;
}

static void bt_clear_tag(struct blk_mq_bitmap_tags *bt, unsigned int tag)
{
	const int index = (int)(tag >> bt->bits_per_word);
	struct bt_wait_state *bs;
	int wait_cnt;

	clear_bit(tag & (bt_tags_per_word(bt) - 1), &bt->map[index].word);
	// Pairs with the sleeper's search after prepare_to_wait.
	smp_mb();

	bs = bt_wake_ptr(bt);
	if (!bs)
		return;
	// With wake_cnt at 8, seven frees wake nobody and the eighth brings the counter to 0 and wakes
	// the queue.
	wait_cnt = atomic_dec_return(&bs->wait_cnt);
	// A racing free can push the counter below 0 before it is refilled; it takes its decrement
	// back, and does the wake-up itself if that leaves 0.
	if (unlikely(wait_cnt < 0))
		wait_cnt = atomic_inc_return(&bs->wait_cnt);
	if (wait_cnt == 0) {
		int wi = atomic_read(&bt->wake_index);

		atomic_add((int)bt->wake_cnt, &bs->wait_cnt);
		atomic_cmpxchg(&bt->wake_index, wi, (wi + 1) % BT_WAIT_QUEUES);
		wake_up(&bs->wait);
	}
}

// Undoes the numbering of allocation: with 4 reserved tags, tag 10 is bit 6 of the normal pool and
// tag 3 is bit 3 of the reserved one.
void blk_mq_put_tag(struct blk_mq_hw_ctx *hctx, unsigned int tag, unsigned int *last_tag)
{
	struct blk_mq_tags *tags = hctx->tags;

	if (tag >= tags->nr_reserved_tags) {
		const unsigned int real_tag = tag - tags->nr_reserved_tags;

		BUG_ON(real_tag >= tags->nr_tags);
		bt_clear_tag(&tags->bitmap_tags, real_tag);
		// The freeing CPU's next request reuses the line it just touched.
		if (likely(tags->alloc_policy == BLK_TAG_ALLOC_FIFO))
			*last_tag = real_tag;
	} else {
		bt_clear_tag(&tags->breserved_tags, tag);
	}
}

// off is the first tag of the pool. No lock is held, so bits come and go during the walk and fn
// may meet a request that has not been started.
static void bt_for_each(struct blk_mq_hw_ctx *hctx, struct blk_mq_bitmap_tags *bt,
			unsigned int off, busy_iter_fn *fn, void *data, bool reserved)
{
	for (unsigned int i = 0; i < bt->map_nr; i++) {
		struct blk_align_bitmap *bm = &bt->map[i];

		for (unsigned int bit = 0; bit < bm->depth; bit++) {
			if (!test_bit((int)bit, &bm->word))
				continue;
			struct request *rq =
				blk_mq_tag_to_rq(hctx->tags, off + bit + (i << bt->bits_per_word));

			// A shared set holds other queues' requests too.
			if (rq && rq->q == hctx->queue)
				fn(hctx, rq, data, reserved);
		}
	}
}

void blk_mq_tag_busy_iter(struct blk_mq_hw_ctx *hctx, busy_iter_fn *fn, void *priv)
{
	struct blk_mq_tags *tags = hctx->tags;

	if (tags->nr_reserved_tags)
		bt_for_each(hctx, &tags->breserved_tags, 0, fn, priv, true);
	bt_for_each(hctx, &tags->bitmap_tags, tags->nr_reserved_tags, fn, priv, false);
}

static unsigned int bt_unused_tags(struct blk_mq_bitmap_tags *bt)
{
	unsigned int used = 0;

	for (unsigned int i = 0; i < bt->map_nr; i++)
		used += (unsigned int)hweight_long(bt->map[i].word);
	return bt->depth - used;
}

// Fills the words from the front, so those beyond a smaller depth get 0 and yield no tag: with 16
// per word, a depth of 40 over 4 words gives 16, 16, 8 and 0.
static void bt_update_count(struct blk_mq_bitmap_tags *bt, unsigned int depth)
{
	unsigned int tags_per_word = bt_tags_per_word(bt);

	if (depth) {
		// The loop uses up nr and leaves depth whole for the batch size and bt->depth.
		unsigned int nr = depth;

		for (unsigned int i = 0; i < bt->map_nr; i++) {
			bt->map[i].depth = min(nr, tags_per_word);
			nr -= (unsigned int)bt->map[i].depth;
		}
	}
	bt->wake_cnt = BT_WAIT_BATCH;
	// A small pool gets a smaller batch, at least 1, because sleepers would wait in vain for more
	// frees than there are tags.
	if (depth < BT_WAIT_BATCH * 8)
		bt->wake_cnt = max(1U, depth / BT_WAIT_BATCH);
	bt->depth = depth;
}

static int bt_alloc(struct blk_mq_bitmap_tags *bt, unsigned int depth, int node)
{
	(void)node;
	bt->bits_per_word = 5; // 32 tags per word at most
	// Small pools are spread over at least four cache lines.
	if (depth >= 4) {
		// Depth 31 goes from 32 tags per word down to 4, the first size of which four words fit,
		// and needs 8 words. From depth 128 on, 32 stay.
		while ((4U << bt->bits_per_word) > depth)
			bt->bits_per_word--;
	}
	// An empty pool gets no map and map_nr stays 0, so loops over it do nothing; it still gets its
	// wait queues.
	if (depth) {
		unsigned int tags_per_word = bt_tags_per_word(bt);

		bt->map_nr = DIV_ROUND_UP(depth, tags_per_word);
		bt->map = (struct blk_align_bitmap *)kcalloc(bt->map_nr, sizeof(*bt->map),
							     GFP_KERNEL);
		if (!bt->map)
			return -ENOMEM;
	}
	bt->bs = (struct bt_wait_state *)kcalloc(BT_WAIT_QUEUES, sizeof(*bt->bs), GFP_KERNEL);
	if (!bt->bs) {
		kfree(bt->map);
		bt->map = NULL;
		return -ENOMEM;
	}
	// Must come before the loop, which starts the counters at the wake_cnt computed here.
	bt_update_count(bt, depth);
	for (int i = 0; i < BT_WAIT_QUEUES; i++) {
		init_waitqueue_head(&bt->bs[i].wait);
		atomic_set(&bt->bs[i].wait_cnt, (int)bt->wake_cnt);
	}
	return 0;
}

static void bt_free(struct blk_mq_bitmap_tags *bt)
{
	kfree(bt->map);
	kfree(bt->bs);
	bt->map = NULL;
	bt->bs = NULL;
}

struct blk_mq_tags *blk_mq_init_tags(unsigned int total_tags, unsigned int reserved_tags,
				     int node, int alloc_policy)
{
	struct blk_mq_tags *tags;

	// BLK_MQ_TAG_FAIL is what a failed allocation returns, so real tags have to stay below it.
	if (total_tags >= BLK_MQ_TAG_FAIL) {
		printk(KERN_ERR "blk-mq: tag depth too large\n");
		return NULL;
	}
	tags = (struct blk_mq_tags *)kzalloc(sizeof(*tags), GFP_KERNEL);
	if (!tags)
		return NULL;
	tags->nr_tags = total_tags;
	tags->nr_reserved_tags = reserved_tags;
	tags->alloc_policy = alloc_policy;
	INIT_LIST_HEAD(&tags->page_list);
	// total_tags includes the reserved ones; reserved_tags must not be larger, or the difference
	// wraps.
	if (bt_alloc(&tags->bitmap_tags, total_tags - reserved_tags, node))
		goto fail;
	if (bt_alloc(&tags->breserved_tags, reserved_tags, node)) {
		bt_free(&tags->bitmap_tags);
		goto fail;
	}
	return tags;
fail:
	kfree(tags);
	return NULL;
}

// The rqs array and the request pages are not released here; blk_mq_free_rq_map does that before
// calling this.
void blk_mq_free_tags(struct blk_mq_tags *tags)
{
	bt_free(&tags->bitmap_tags);
	bt_free(&tags->breserved_tags);
	kfree(tags);
}

// tdepth counts the reserved tags too, and that pool keeps its size. The normal pool can shrink
// and grow again up to the size its map was allocated for.
int blk_mq_tag_update_depth(struct blk_mq_tags *tags, unsigned int tdepth)
{
	// A depth at or below the reserved count would leave no normal tag (and wrap below).
	if (tdepth <= tags->nr_reserved_tags)
		return -EINVAL;
	tdepth -= tags->nr_reserved_tags;
	if (tdepth > tags->nr_tags - tags->nr_reserved_tags)
		return -EINVAL;
	bt_update_count(&tags->bitmap_tags, tdepth);
	blk_mq_tag_wakeup_all(tags, false);
	return 0;
}

u32 blk_mq_unique_tag(struct request *rq)
{
	struct request_queue *q = rq->q;
	int hwq = 0;

	if (q->mq_ops)
		hwq = (int)q->mq_ops->map_queue(q, (int)rq->mq_ctx->cpu)->queue_num;
	// A tag is unique within one hardware context only, so the context's number goes into the
	// upper bits. A queue without mq_ops uses 0.
	return ((u32)hwq << BLK_MQ_UNIQUE_TAG_BITS) | ((u32)rq->tag & BLK_MQ_UNIQUE_TAG_MASK);
}
EXPORT_SYMBOL(blk_mq_unique_tag);

ssize_t blk_mq_tag_sysfs_show(struct blk_mq_tags *tags, char *page)
{
	char *orig_page = page;
	unsigned int free, res;

	if (!tags)
		return 0;
	page += sprintf(page, "nr_tags=%u, reserved_tags=%u, bits_per_word=%u\n", tags->nr_tags,
			tags->nr_reserved_tags, tags->bitmap_tags.bits_per_word);
	free = bt_unused_tags(&tags->bitmap_tags);
	res = bt_unused_tags(&tags->breserved_tags);
	// nr_reserved shows how many reserved tags are free at this moment; the size of that pool is
	// reserved_tags above.
	page += sprintf(page, "nr_free=%u, nr_reserved=%u\n", free, res);
	page += sprintf(page, "active_queues=%u\n", atomic_read(&tags->active_queues));
	return page - orig_page;
}
