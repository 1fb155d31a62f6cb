// Tags of single-queue drivers on the fixture's request queue: the reserve for synchronous I/O,
// the depth cap, resizing and sharing, round robin, and tags given back when a request ends or
// is requeued.
#include "blk_fixture.h"
#include <norvo/blkdev.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/ktest_log.h>

// A request as the driver sees it once peeked: on the dispatch list, started.
static struct request *tag_rq(struct request_queue *q, int rw)
{
	struct request *rq = blk_get_request(q, rw, GFP_KERNEL);

	if (IS_ERR(rq))
		return nullptr;
	rq->cmd_type = REQ_TYPE_FS;
	spin_lock_irq(q->queue_lock);
	list_add_tail(&rq->queuelist, &q->queue_head);
	rq->cmd_flags |= REQ_STARTED;
	spin_unlock_irq(q->queue_lock);
	return rq;
}

// The answer of blk_queue_start_tag, with the request's tag folded in: the tag, or -1 when the
// request was left queued (and taken off the dispatch list again for the next try).
static int start_tag(struct request_queue *q, struct request *rq)
{
	spin_lock_irq(q->queue_lock);
	int ret = blk_queue_start_tag(q, rq);
	spin_unlock_irq(q->queue_lock);
	return ret ? -1 : rq->tag;
}

// Tagging set up as a driver does it, under the queue lock.
static int init_tags(struct request_queue *q, int depth, struct blk_queue_tag *map, int policy)
{
	spin_lock_irq(q->queue_lock);
	int ret = blk_queue_init_tags(q, depth, map, policy);
	spin_unlock_irq(q->queue_lock);
	return ret;
}

static void end_rq(struct request_queue *q, struct request *rq)
{
	spin_lock_irq(q->queue_lock);
	__blk_end_request_all(rq, 0);
	spin_unlock_irq(q->queue_lock);
}

// Depth 4, lowest tag first: writes nobody waits for get tags 0 and 1 only, and none while
// more than two of them are in flight; reads get the rest. Ending a request gives its tag back.
static void sync_reserve(struct ktest *t)
{
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
	struct request *w[4], *r[3], *u[2];

	KTEST_ASSERT(t, f);
	struct request_queue *q = f->q;
	KTEST_EXPECT_EQ(t, init_tags(q, 4, nullptr, BLK_TAG_ALLOC_FIFO), 0);
	KTEST_EXPECT(t, blk_queue_tagged(q));
	for (auto &x : w)
		x = tag_rq(q, WRITE);
	for (auto &x : r)
		x = tag_rq(q, READ);
	for (auto &x : u)
		x = tag_rq(q, WRITE);
	KTEST_ASSERT(t, w[3] && r[2] && u[1]);

	KTEST_EXPECT_EQ(t, start_tag(q, w[0]), 0);
	KTEST_EXPECT_EQ(t, start_tag(q, w[1]), 1);
	KTEST_EXPECT_EQ(t, start_tag(q, w[2]), -1);
	KTEST_EXPECT(t, !blk_rq_tagged(w[2]) && w[2]->tag == -1);
	KTEST_EXPECT_EQ(t, start_tag(q, r[0]), 2);
	KTEST_EXPECT_EQ(t, start_tag(q, r[1]), 3);
	KTEST_EXPECT_EQ(t, start_tag(q, r[2]), -1);
	KTEST_EXPECT(t, blk_queue_find_tag(q, 2) == r[0] && blk_queue_find_tag(q, 1) == w[1]);
	KTEST_EXPECT(t, !blk_queue_find_tag(q, 4) && !blk_queue_find_tag(q, -1));
	KTEST_EXPECT_EQ(t, q->in_flight[BLK_RW_ASYNC], 2);

	end_rq(q, w[0]);
	KTEST_EXPECT_EQ(t, q->in_flight[BLK_RW_ASYNC], 1);
	KTEST_EXPECT(t, !blk_queue_find_tag(q, 0));
	KTEST_EXPECT_EQ(t, start_tag(q, w[2]), 0);
	// Two more writes in flight, started untagged: with three in flight tag 1 stays unused.
	spin_lock_irq(q->queue_lock);
	blk_start_request(u[0]);
	blk_start_request(u[1]);
	spin_unlock_irq(q->queue_lock);
	end_rq(q, w[1]);
	KTEST_EXPECT_EQ(t, q->in_flight[BLK_RW_ASYNC], 3);
	KTEST_EXPECT_EQ(t, start_tag(q, w[3]), -1);
	end_rq(q, u[0]);
	KTEST_EXPECT_EQ(t, start_tag(q, w[3]), 1);
	end_rq(q, u[1]);
	end_rq(q, r[0]);
	KTEST_EXPECT_EQ(t, start_tag(q, r[2]), 2);
	end_rq(q, w[2]);
	end_rq(q, w[3]);
	end_rq(q, r[1]);
	end_rq(q, r[2]);
	KTEST_EXPECT(t, list_empty(&q->tag_busy_list));
	KTEST_EXPECT_EQ(t, find_first_bit(q->queue_tags->tag_map, 4), 4);
	KTEST_EXPECT_EQ(t, q->in_flight[BLK_RW_ASYNC] + q->in_flight[BLK_RW_SYNC], 0);
	blk_fix_destroy(f);
}

// A map of depth 1 keeps nothing back.
static void depth_one_has_no_reserve(struct ktest *t)
{
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);

	KTEST_ASSERT(t, f);
	struct request_queue *q = f->q;
	KTEST_EXPECT_EQ(t, init_tags(q, 1, nullptr, BLK_TAG_ALLOC_FIFO), 0);
	struct request *w = tag_rq(q, WRITE), *r = tag_rq(q, READ);
	KTEST_ASSERT(t, w && r);
	KTEST_EXPECT_EQ(t, start_tag(q, w), 0);
	KTEST_EXPECT_EQ(t, start_tag(q, r), -1);
	end_rq(q, w);
	KTEST_EXPECT_EQ(t, start_tag(q, r), 0);
	end_rq(q, r);
	blk_fix_destroy(f);
}

// A queue's map is cut to twice its requests, with a message.
static void depth_cap(struct ktest *t)
{
	static const struct {
		unsigned int nr_requests;
		int depth, want;
	} cases[] = {
		{ 128, 256, 256 },
		{ 64, 256, 128 },
		{ 64, 128, 128 },
	};

	for (const auto &c : cases) {
		struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
		struct ktest_log log;
		char want[64];

		KTEST_ASSERT(t, f);
		KTEST_EXPECT_EQ(t, blk_update_nr_requests(f->q, c.nr_requests), 0);
		snprintf(want, sizeof(want), "init_tag_map: adjusted depth to %d", c.want);
		ktest_log_start(&log);
		KTEST_EXPECT_EQ(t, init_tags(f->q, c.depth, nullptr, BLK_TAG_ALLOC_FIFO), 0);
		KTEST_EXPECT_MSG(t, f->q->queue_tags->real_max_depth == c.want &&
					    f->q->queue_tags->max_depth == c.want,
				 "%u requests, depth %d", c.nr_requests, c.depth);
		KTEST_EXPECT_EQ(t, ktest_log_count(&log, want), c.want != c.depth ? 1 : 0);
		blk_fix_destroy(f);
	}
}

// Lowering and raising within the arrays never reallocates; growing keeps the tags in flight;
// a shared map cannot grow; a cap that brings a larger depth back within the arrays only moves
// the usable depth.
static void resize_and_share(struct ktest *t)
{
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ), *g = blk_fix_create(BLK_FIX_RQ);

	KTEST_ASSERT(t, f && g);
	struct request_queue *q = f->q;
	KTEST_EXPECT_EQ(t, blk_queue_resize_tags(q, 8), -ENXIO);
	KTEST_EXPECT_EQ(t, init_tags(q, 8, nullptr, BLK_TAG_ALLOC_FIFO), 0);
	struct blk_queue_tag *bqt = q->queue_tags;
	struct request **index = bqt->tag_index;
	struct request *r = tag_rq(q, READ);
	KTEST_ASSERT(t, r);
	KTEST_EXPECT_EQ(t, start_tag(q, r), 0);
	KTEST_EXPECT_EQ(t, blk_queue_resize_tags(q, 4), 0);
	KTEST_EXPECT(t, bqt->max_depth == 4 && bqt->real_max_depth == 8 && bqt->tag_index == index);
	KTEST_EXPECT_EQ(t, blk_queue_resize_tags(q, 8), 0);
	KTEST_EXPECT(t, bqt->max_depth == 8 && bqt->tag_index == index);
	KTEST_EXPECT_EQ(t, blk_queue_resize_tags(q, 40), 0);
	KTEST_EXPECT(t, bqt->max_depth == 40 && bqt->real_max_depth == 40);
	KTEST_EXPECT(t, blk_queue_find_tag(q, 0) == r && test_bit(0, bqt->tag_map));
	end_rq(q, r);

	// Arrays larger than the queue's cap now allows: growing within them reallocates nothing.
	KTEST_EXPECT_EQ(t, blk_update_nr_requests(q, 8), 0);
	index = bqt->tag_index;
	KTEST_EXPECT_EQ(t, blk_queue_resize_tags(q, 100), 0);
	KTEST_EXPECT(t, bqt->max_depth == 16 && bqt->real_max_depth == 40 && bqt->tag_index == index);
	// Through init on a queue that has a map.
	spin_lock_irq(q->queue_lock);
	blk_queue_free_tags(q);
	KTEST_EXPECT(t, !blk_queue_tagged(q) && q->queue_tags == bqt);
	KTEST_EXPECT_EQ(t, blk_queue_init_tags(q, 12, nullptr, BLK_TAG_ALLOC_FIFO), 0);
	spin_unlock_irq(q->queue_lock);
	KTEST_EXPECT(t, blk_queue_tagged(q) && bqt->max_depth == 12);

	// One map for two queues.
	struct blk_queue_tag *shared = blk_init_tags(8, BLK_TAG_ALLOC_FIFO);
	KTEST_ASSERT(t, shared);
	struct blk_fix *h = blk_fix_create(BLK_FIX_RQ);
	KTEST_ASSERT(t, h);
	KTEST_EXPECT_EQ(t, init_tags(g->q, 8, shared, BLK_TAG_ALLOC_FIFO), 0);
	KTEST_EXPECT_EQ(t, init_tags(h->q, 8, shared, BLK_TAG_ALLOC_FIFO), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&shared->refcnt), 3);
	KTEST_EXPECT_EQ(t, blk_queue_resize_tags(g->q, 16), -EBUSY);
	KTEST_EXPECT_EQ(t, blk_queue_resize_tags(g->q, 6), 0);
	KTEST_EXPECT_EQ(t, shared->max_depth, 6);
	// A tag taken through one queue is busy for the other.
	struct request *a = tag_rq(g->q, READ), *b = tag_rq(h->q, READ);
	KTEST_ASSERT(t, a && b);
	KTEST_EXPECT_EQ(t, start_tag(g->q, a), 0);
	KTEST_EXPECT_EQ(t, start_tag(h->q, b), 1);
	end_rq(g->q, a);
	end_rq(h->q, b);
	blk_free_tags(shared);
	KTEST_EXPECT_EQ(t, atomic_read(&shared->refcnt), 2);
	blk_fix_destroy(h);
	blk_fix_destroy(g);
	blk_fix_destroy(f);
}

// Round robin hands tags out in rising order after the last one and wraps to the lowest free
// tag below where it started.
static void round_robin(struct ktest *t)
{
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
	struct request *rq[6];
	// Start request i and expect tag want, or end request i (want -2).
	static const struct {
		int i, want;
	} steps[] = {
		{ 0, 0 }, { 1, 1 }, { 2, 2 }, { 3, 3 }, { 4, -1 }, // full
		{ 1, -2 }, { 4, 1 },	// from next_tag 0
		{ 0, -2 }, { 5, 0 },	// from next_tag 2: 2 and 3 busy, wraps to 0
	};

	KTEST_ASSERT(t, f);
	struct request_queue *q = f->q;
	KTEST_EXPECT_EQ(t, init_tags(q, 4, nullptr, BLK_TAG_ALLOC_RR), 0);
	for (auto &x : rq)
		x = tag_rq(q, READ);
	KTEST_ASSERT(t, rq[5]);
	for (const auto &s : steps) {
		if (s.want == -2) {
			end_rq(q, rq[s.i]);
			continue;
		}
		int got = start_tag(q, rq[s.i]);
		KTEST_EXPECT_MSG(t, got == s.want, "request %d: tag %d, want %d", s.i, got, s.want);
	}
	KTEST_EXPECT_EQ(t, q->queue_tags->next_tag, 1);
	for (int i = 2; i < 6; i++)
		end_rq(q, rq[i]);
	blk_fix_destroy(f);
}

// Requeueing gives the tags back; invalidation requeues every tagged request.
static void requeue_and_invalidate(struct ktest *t)
{
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
	struct request *rq[3];

	KTEST_ASSERT(t, f);
	struct request_queue *q = f->q;
	f->no_fetch = true;
	KTEST_EXPECT_EQ(t, init_tags(q, 4, nullptr, BLK_TAG_ALLOC_FIFO), 0);
	for (auto &x : rq) {
		x = tag_rq(q, READ);
		KTEST_ASSERT(t, x);
		KTEST_EXPECT_GE(t, start_tag(q, x), 0);
	}
	spin_lock_irq(q->queue_lock);
	blk_requeue_request(q, rq[1]);
	KTEST_EXPECT(t, !blk_rq_tagged(rq[1]) && !test_bit(1, q->queue_tags->tag_map));
	KTEST_EXPECT_EQ(t, q->in_flight[BLK_RW_SYNC], 2);
	blk_queue_invalidate_tags(q);
	KTEST_EXPECT(t, list_empty(&q->tag_busy_list));
	KTEST_EXPECT_EQ(t, find_first_bit(q->queue_tags->tag_map, 4), 4);
	KTEST_EXPECT_EQ(t, q->in_flight[BLK_RW_SYNC], 0);
	// Back on the dispatch list, untagged, for the driver to start again.
	int back = 0;
	struct request *pos;
	list_for_each_entry(pos, &q->queue_head, queuelist)
		back += pos == rq[0] || pos == rq[1] || pos == rq[2];
	KTEST_EXPECT_EQ(t, back, 3);
	for (auto x : rq)
		KTEST_EXPECT(t, x->tag == -1 && !(x->cmd_flags & REQ_QUEUED));
	for (int i = 0; i < 3; i++) {
		struct request *x = blk_fetch_request(q);
		KTEST_ASSERT(t, x);
		__blk_end_request_all(x, 0);
	}
	spin_unlock_irq(q->queue_lock);
	blk_fix_destroy(f);
}

// Driver errors at the end of a tag are reported, not followed.
static void end_tag_reports(struct ktest *t)
{
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
	struct ktest_log log;

	KTEST_ASSERT(t, f);
	struct request_queue *q = f->q;
	KTEST_EXPECT_EQ(t, init_tags(q, 4, nullptr, BLK_TAG_ALLOC_FIFO), 0);
	struct request *a = tag_rq(q, READ), *b = tag_rq(q, READ);
	KTEST_ASSERT(t, a && b);
	KTEST_EXPECT_EQ(t, start_tag(q, a), 0);
	KTEST_EXPECT_EQ(t, start_tag(q, b), 1);
	ktest_log_start(&log);
	q->queue_tags->tag_index[0] = nullptr;
	clear_bit(1, q->queue_tags->tag_map);
	end_rq(q, a);
	end_rq(q, b);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "blk_queue_end_tag: tag 0 is missing"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "blk_queue_end_tag: attempt to clear non-busy tag (1)"),
			1);
	KTEST_EXPECT_EQ(t, find_first_bit(q->queue_tags->tag_map, 4), 4);
	blk_fix_destroy(f);
}

KTEST_SUITE(block_tag, KTEST_CASE(sync_reserve), KTEST_CASE(depth_one_has_no_reserve),
	    KTEST_CASE(depth_cap), KTEST_CASE(resize_and_share), KTEST_CASE(round_robin),
	    KTEST_CASE(requeue_and_invalidate), KTEST_CASE(end_tag_reports));
