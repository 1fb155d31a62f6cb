// The multi-queue layer against a driver of the test's own: the shapes of tag pools, the CPU
// map, exhaustion of normal and reserved tags, fair sharing of a shared tag set, a busy answer
// in the middle of a run, requeueing, freezing, and a CPU going away under a queue.
#include "blk-mq.h"
#include <norvo/ktest.h>
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include <norvo/cpu.h>
#include <norvo/sched.h>
#include <norvo/completion.h>
#include <norvo/kthread.h>
#include <norvo/delay.h>
#include <norvo/timer.h>
#include <norvo/jiffies.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/ktest_log.h>

namespace {

struct mqt {
	struct blk_mq_tag_set *set;
	bool own_set;
	struct request_queue *q;
	int busy_at; // answer busy to this issue (1 the first), then stop the context
	int answer_at, answer; // answer this (an error, or nonsense) to that issue
	bool hold; // keep issued requests on held
	spinlock_t lock;
	struct list_head held;
	int issued;
	struct request *order[16];
};

struct mqt_end {
	struct completion done;
	int error;
	int calls;
};

} // namespace

static int mqt_queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
	struct mqt *m = (struct mqt *)hctx->queue->queuedata;
	struct request *rq = bd->rq;
	int n = ++m->issued;

	if (n == m->busy_at) {
		blk_mq_stop_hw_queue(hctx);
		return BLK_MQ_RQ_QUEUE_BUSY;
	}
	if (n == m->answer_at)
		return m->answer;
	blk_mq_start_request(rq);
	if (n <= (int)ARRAY_SIZE(m->order))
		m->order[n - 1] = rq;
	if (m->hold) {
		spin_lock(&m->lock);
		list_add_tail(&rq->queuelist, &m->held);
		spin_unlock(&m->lock);
		return BLK_MQ_RQ_QUEUE_OK;
	}
	blk_mq_end_request(rq, 0);
	return BLK_MQ_RQ_QUEUE_OK;
}

static struct blk_mq_ops mqt_ops = {
	.queue_rq = mqt_queue_rq,
	.map_queue = blk_mq_map_queue,
	.timeout = nullptr,
	.complete = nullptr,
	.init_hctx = nullptr,
	.exit_hctx = nullptr,
	.init_request = nullptr,
	.exit_request = nullptr,
};

static struct blk_mq_tag_set *mqt_new_set(unsigned int hw, unsigned int depth,
					  unsigned int reserved)
{
	auto *set = (struct blk_mq_tag_set *)kzalloc(sizeof(struct blk_mq_tag_set), GFP_KERNEL);

	if (!set)
		return nullptr;
	set->ops = &mqt_ops;
	set->nr_hw_queues = hw;
	set->queue_depth = depth;
	set->reserved_tags = reserved;
	set->numa_node = -1;
	set->flags = BLK_MQ_F_SHOULD_MERGE;
	if (blk_mq_alloc_tag_set(set)) {
		kfree(set);
		return nullptr;
	}
	return set;
}

// A queue on set, or on a set of its own when set is null.
static struct mqt *mqt_create(struct blk_mq_tag_set *set, unsigned int hw, unsigned int depth,
			      unsigned int reserved)
{
	auto *m = (struct mqt *)kzalloc(sizeof(struct mqt), GFP_KERNEL);

	if (!m)
		return nullptr;
	spin_lock_init(&m->lock);
	INIT_LIST_HEAD(&m->held);
	m->own_set = !set;
	m->set = set ? set : mqt_new_set(hw, depth, reserved);
	if (!m->set)
		goto fail;
	m->q = blk_mq_init_queue(m->set);
	if (IS_ERR(m->q))
		goto fail_set;
	m->q->queuedata = m;
	return m;
fail_set:
	if (m->own_set) {
		blk_mq_free_tag_set(m->set);
		kfree(m->set);
	}
fail:
	kfree(m);
	return nullptr;
}

static void mqt_destroy(struct mqt *m)
{
	blk_cleanup_queue(m->q);
	if (m->own_set) {
		blk_mq_free_tag_set(m->set);
		kfree(m->set);
	}
	kfree(m);
}

static struct blk_mq_hw_ctx *hctx0(struct mqt *m)
{
	return m->q->queue_hw_ctx[0];
}

static void mqt_end_io(struct request *rq, int error)
{
	auto *e = (struct mqt_end *)rq->end_io_data;

	e->error = error;
	e->calls++;
	blk_mq_free_request(rq);
	complete(&e->done);
}

static struct request *mqt_rq(struct mqt *m, struct mqt_end *e)
{
	struct request *rq = blk_mq_alloc_request(m->q, WRITE, GFP_KERNEL, false);

	if (IS_ERR(rq))
		return nullptr;
	if (e) {
		init_completion(&e->done);
		e->calls = 0;
		rq->end_io = mqt_end_io;
		rq->end_io_data = e;
	}
	return rq;
}

// ---- cases ------------------------------------------------------------------------------------

// Small pools are spread over at least four words (cache lines); wake-ups batch by depth / 8.
static void tag_pool_shapes(struct ktest *t)
{
	static const struct {
		unsigned int depth, bits_per_word, map_nr, wake_cnt;
	} cases[] = {
		{ 3, 5, 1, 1 },	{ 6, 0, 6, 1 },	 { 40, 3, 5, 5 },
		{ 64, 4, 4, 8 }, { 100, 4, 7, 8 }, { 256, 5, 8, 8 },
	};

	for (const auto &c : cases) {
		struct blk_mq_tags *tags = blk_mq_init_tags(c.depth, 0, -1, BLK_TAG_ALLOC_FIFO);

		KTEST_ASSERT(t, tags);
		KTEST_EXPECT_MSG(t, tags->bitmap_tags.bits_per_word == c.bits_per_word &&
					    tags->bitmap_tags.map_nr == c.map_nr &&
					    tags->bitmap_tags.wake_cnt == c.wake_cnt,
				 "depth %u: shift %u, %u words, batch %u", c.depth,
				 tags->bitmap_tags.bits_per_word, tags->bitmap_tags.map_nr,
				 tags->bitmap_tags.wake_cnt);
		// The last word holds the remainder.
		unsigned int sum = 0;

		for (unsigned int i = 0; i < tags->bitmap_tags.map_nr; i++)
			sum += (unsigned int)tags->bitmap_tags.map[i].depth;
		KTEST_EXPECT_EQ(t, sum, c.depth);
		blk_mq_free_tags(tags);
	}
	KTEST_EXPECT(t, blk_mq_init_tags(BLK_MQ_TAG_FAIL, 0, -1, 0) == nullptr);
}

static int init_calls, exit_calls;
static unsigned int last_exit_hctx, last_exit_index;

// Fails every request from index 16 on, as memory running out part of the way would.
static int mqt_init_request(void *, struct request *, unsigned int, unsigned int index,
			    unsigned int)
{
	if (index >= 16)
		return -ENOMEM;
	init_calls++;
	return 0;
}

static void mqt_exit_request(void *, struct request *, unsigned int hctx, unsigned int index)
{
	exit_calls++;
	last_exit_hctx = hctx;
	last_exit_index = index;
}

// A set's shape is checked; a depth above the limit is cut to it; when the request maps cannot
// be had the depth halves until they can, everything made on the way undone.
static void tag_set_depths(struct ktest *t)
{
	static struct blk_mq_ops ops = mqt_ops;
	struct blk_mq_tag_set set = {};
	struct ktest_log log;

	set.ops = &ops;
	set.nr_hw_queues = 1;
	set.queue_depth = 4;
	set.reserved_tags = 4;
	KTEST_EXPECT_EQ(t, blk_mq_alloc_tag_set(&set), -EINVAL);
	set.reserved_tags = 0;
	set.nr_hw_queues = 0;
	KTEST_EXPECT_EQ(t, blk_mq_alloc_tag_set(&set), -EINVAL);

	ops.init_request = mqt_init_request;
	ops.exit_request = mqt_exit_request;
	init_calls = exit_calls = 0;
	set.nr_hw_queues = 1;
	set.queue_depth = 20000;
	ktest_log_start(&log);
	KTEST_ASSERT(t, blk_mq_alloc_tag_set(&set) == 0);
	KTEST_EXPECT_EQ(t, set.queue_depth, 10u);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "blk-mq: reduced tag depth to 10240"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "blk-mq: reduced tag depth (10240 -> 10)"), 1);
	KTEST_EXPECT_EQ(t, set.tags[0]->nr_tags, 10u);
	KTEST_EXPECT_EQ(t, init_calls - exit_calls, 10);
	// A queue's flush request is the set's request number depth + context index.
	struct request_queue *q = blk_mq_init_queue(&set);

	KTEST_ASSERT(t, !IS_ERR(q));
	KTEST_EXPECT_EQ(t, init_calls - exit_calls, 11);
	blk_cleanup_queue(q);
	KTEST_EXPECT_EQ(t, init_calls - exit_calls, 10);
	KTEST_EXPECT(t, last_exit_hctx == 0 && last_exit_index == 10);
	blk_mq_free_tag_set(&set);
	KTEST_EXPECT_EQ(t, init_calls, exit_calls);
	KTEST_EXPECT(t, set.tags == nullptr);
}

static int cpu_map_first_sibling[8];
static int mqt_first_sibling(int cpu)
{
	return cpu_map_first_sibling[cpu];
}

static void cpu_map(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned int nr_ids, nr_queues;
		unsigned long online;
		int first_sibling[8];
		unsigned int map[8];
	} cases[] = {
		{ "4 cpus, 2 queues", 4, 2, 0xf, { 0, 1, 2, 3 }, { 0, 0, 1, 1 } },
		{ "2 cores x 2 threads", 4, 2, 0xf, { 0, 1, 0, 1 }, { 0, 1, 0, 1 } },
		{ "8 cpus, 16 queues", 8, 16, 0xff, { 0, 1, 2, 3, 4, 5, 6, 7 },
		  { 0, 2, 4, 6, 8, 10, 12, 14 } },
		// An offline CPU maps to queue 0 and is not counted.
		{ "cpu 1 offline", 4, 2, 0xd, { 0, 1, 2, 3 }, { 0, 0, 0, 1 } },
		{ "1 cpu, 4 queues", 1, 4, 0x1, { 0 }, { 0 } },
	};
	unsigned long possible = 0xff;

	for (const auto &c : cases) {
		unsigned int map[8];

		memset(map, 0xff, sizeof(map));
		memcpy(cpu_map_first_sibling, c.first_sibling, sizeof(cpu_map_first_sibling));
		KTEST_EXPECT_EQ(t, blk_mq_fill_queue_map(map, c.nr_queues, c.nr_ids, &possible,
							 &c.online, mqt_first_sibling),
				0);
		KTEST_EXPECT_MSG(t, !memcmp(map, c.map, c.nr_ids * sizeof(map[0])),
				 "%s: %u %u %u %u", c.name, map[0], map[1], map[2], map[3]);
	}
}

// Normal allocations stop at the normal pool, reserved ones at the reserved pool; a freed tag
// is the next one its CPU gets; the sysfs summary counts what is free.
static void tags_exhaustion_and_summary(struct ktest *t)
{
	struct mqt *m = mqt_create(nullptr, 1, 64, 1);
	struct request *rq[64];
	char *buf;
	int n = 0;

	KTEST_ASSERT(t, m);
	buf = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	KTEST_ASSERT(t, buf);
	KTEST_EXPECT_EQ(t, m->q->rq_timeout, 30u * HZ); // the set asked for no timeout
	KTEST_EXPECT_EQ(t, m->q->nr_requests, 64ul);

	// One CPU throughout: the hint is per CPU.
	preempt_disable();
	for (int i = 0; i < 3; i++)
		rq[n++] = blk_mq_alloc_request(m->q, READ, GFP_ATOMIC, false);
	preempt_enable();
	for (int i = 0; i < n; i++)
		KTEST_EXPECT(t, !IS_ERR(rq[i]) && rq[i]->tag >= 1);
	blk_mq_tag_sysfs_show(hctx0(m)->tags, buf);
	KTEST_EXPECT_STREQ(t, buf, "nr_tags=64, reserved_tags=1, bits_per_word=3\n"
				   "nr_free=60, nr_reserved=1\nactive_queues=0\n");

	preempt_disable();
	int tag = rq[1]->tag;

	blk_mq_free_request(rq[1]);
	rq[1] = blk_mq_alloc_request(m->q, READ, GFP_ATOMIC, false);
	preempt_enable();
	KTEST_EXPECT(t, !IS_ERR(rq[1]) && rq[1]->tag == tag);

	while (n < 64) {
		struct request *r = blk_mq_alloc_request(m->q, READ, GFP_ATOMIC, false);

		if (IS_ERR(r)) {
			KTEST_EXPECT_EQ(t, PTR_ERR(r), (long)-EWOULDBLOCK);
			break;
		}
		rq[n++] = r;
	}
	KTEST_EXPECT_EQ(t, n, 63);
	KTEST_EXPECT(t, !blk_mq_can_queue(hctx0(m)));
	struct request *res = blk_mq_alloc_request(m->q, READ, GFP_ATOMIC, true);

	KTEST_EXPECT(t, !IS_ERR(res) && res->tag == 0);
	KTEST_EXPECT(t, IS_ERR(blk_mq_alloc_request(m->q, READ, GFP_ATOMIC, true)));
	blk_mq_tag_sysfs_show(hctx0(m)->tags, buf);
	KTEST_EXPECT(t, strstr(buf, "nr_free=0, nr_reserved=0\n") != nullptr);
	if (!IS_ERR(res))
		blk_mq_free_request(res);

	// "nr_requests": only the normal pool shrinks; no depth may leave it empty.
	KTEST_EXPECT_EQ(t, blk_mq_update_nr_requests(m->q, 65), -EINVAL);
	KTEST_EXPECT_EQ(t, blk_mq_update_nr_requests(m->q, 1), -EINVAL);
	for (int i = 3; i < n; i++)
		blk_mq_free_request(rq[i]);
	KTEST_EXPECT_EQ(t, blk_mq_update_nr_requests(m->q, 32), 0);
	KTEST_EXPECT_EQ(t, m->q->nr_requests, 32ul);
	blk_mq_tag_sysfs_show(hctx0(m)->tags, buf);
	KTEST_EXPECT(t, strstr(buf, "nr_free=28, nr_reserved=1\n") != nullptr);
	n = 3;
	while (n < 64) {
		struct request *r = blk_mq_alloc_request(m->q, READ, GFP_ATOMIC, false);

		if (IS_ERR(r))
			break;
		rq[n++] = r;
	}
	KTEST_EXPECT_EQ(t, n, 31);
	for (int i = 0; i < n; i++)
		blk_mq_free_request(rq[i]);
	kfree(buf);
	mqt_destroy(m);
}

struct sleeper_arg {
	struct mqt *m;
	struct request *rq;
	struct completion started, done;
};

static int tag_sleeper(void *data)
{
	auto *a = (struct sleeper_arg *)data;

	complete(&a->started);
	a->rq = blk_mq_alloc_request(a->m->q, READ, GFP_KERNEL, false);
	complete(&a->done);
	return 0;
}

// Without the may-wait bit an exhausted pool fails at once; with it the caller sleeps until a
// tag comes back.
static void tag_wait(struct ktest *t)
{
	struct mqt *m = mqt_create(nullptr, 1, 4, 0);
	struct request *rq[4];
	struct sleeper_arg a;

	KTEST_ASSERT(t, m);
	for (auto &r : rq) {
		r = blk_mq_alloc_request(m->q, READ, GFP_ATOMIC, false);
		KTEST_ASSERT(t, !IS_ERR(r));
	}
	KTEST_EXPECT(t, IS_ERR(blk_mq_alloc_request(m->q, READ, GFP_ATOMIC, false)));
	a.m = m;
	init_completion(&a.started);
	init_completion(&a.done);
	KTEST_ASSERT(t, !IS_ERR(kthread_run(tag_sleeper, &a, "kt-mq-tag")));
	wait_for_completion(&a.started);
	msleep(20);
	KTEST_EXPECT(t, !completion_done(&a.done));
	blk_mq_free_request(rq[2]);
	wait_for_completion(&a.done);
	KTEST_EXPECT(t, !IS_ERR(a.rq));
	rq[2] = a.rq;
	for (auto &r : rq)
		if (!IS_ERR(r))
			blk_mq_free_request(r);
	mqt_destroy(m);
}

// A set shared by several queues marks their contexts shared; each active context may hold
// max(4, ceiling(depth / active)) normal tags; an idle queue gives its claim up at its timeout
// scan.
static void shared_set_fair_share(struct ktest *t)
{
	static const struct {
		unsigned int depth, queues, share;
	} cases[] = { { 32, 3, 11 }, { 8, 4, 4 } };

	for (const auto &c : cases) {
		struct blk_mq_tag_set *set = mqt_new_set(1, c.depth, 0);
		struct mqt *m[4] = {};
		struct request *rq[40];
		int n = 0, held = 0;

		KTEST_ASSERT(t, set);
		for (unsigned int i = 0; i < c.queues; i++) {
			m[i] = mqt_create(set, 1, 0, 0);
			KTEST_ASSERT(t, m[i]);
		}
		for (unsigned int i = 0; i < c.queues; i++)
			KTEST_EXPECT(t, hctx0(m[i])->flags & BLK_MQ_F_TAG_SHARED);
		// Every other queue active with one request.
		for (unsigned int i = 1; i < c.queues; i++) {
			rq[n] = blk_mq_alloc_request(m[i]->q, READ, GFP_ATOMIC, false);
			KTEST_ASSERT(t, !IS_ERR(rq[n]));
			n++;
		}
		held = n;
		while (n < 40) {
			struct request *r = blk_mq_alloc_request(m[0]->q, READ, GFP_ATOMIC, false);

			if (IS_ERR(r))
				break;
			rq[n++] = r;
		}
		KTEST_EXPECT_MSG(t, (unsigned int)(n - held) == c.share, "depth %u, %u queues: %d",
				 c.depth, c.queues, n - held);
		KTEST_EXPECT_EQ(t, atomic_read(&set->tags[0]->active_queues), (int)c.queues);
		KTEST_EXPECT_EQ(t, (unsigned int)atomic_read(&hctx0(m[0])->nr_active), c.share);
		for (int i = 0; i < n; i++)
			blk_mq_free_request(rq[i]);
		// A timeout scan with nothing in flight ends each queue's claim on a share.
		for (unsigned int i = 0; i < c.queues; i++)
			mod_timer(&m[i]->q->timeout, jiffies);
		msleep(20);
		KTEST_EXPECT_EQ(t, atomic_read(&set->tags[0]->active_queues), 0);
		KTEST_EXPECT(t, !test_bit(BLK_MQ_S_TAG_ACTIVE, &hctx0(m[0])->state));
		// The last one left alone is no longer shared.
		for (unsigned int i = 1; i < c.queues; i++)
			mqt_destroy(m[i]);
		KTEST_EXPECT(t, !(hctx0(m[0])->flags & BLK_MQ_F_TAG_SHARED));
		mqt_destroy(m[0]);
		blk_mq_free_tag_set(set);
		kfree(set);
	}
}

// A busy answer in the middle of a run leaves the refused request and those after it at the
// front of the dispatch list, in order; a start issues them.
static void busy_mid_run(struct ktest *t)
{
	struct mqt *m = mqt_create(nullptr, 1, 8, 0);
	struct mqt_end e[3];
	struct request *rq[3];
	char *buf;

	KTEST_ASSERT(t, m);
	buf = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	KTEST_ASSERT(t, buf);
	m->busy_at = 2;
	for (int i = 0; i < 3; i++) {
		rq[i] = mqt_rq(m, &e[i]);
		KTEST_ASSERT(t, rq[i]);
	}
	// One software context, so that the run sees all three in order.
	for (int i = 0; i < 3; i++) {
		rq[i]->mq_ctx = rq[0]->mq_ctx;
		blk_mq_insert_request(rq[i], false, false, false);
	}
	blk_mq_run_hw_queue(hctx0(m), false);
	msleep(10);

	KTEST_EXPECT_EQ(t, e[0].calls, 1);
	KTEST_EXPECT(t, test_bit(BLK_MQ_S_STOPPED, &hctx0(m)->state));
	KTEST_EXPECT(t, list_first_entry(&hctx0(m)->dispatch, struct request, queuelist) == rq[1]);
	KTEST_EXPECT(t, list_last_entry(&hctx0(m)->dispatch, struct request, queuelist) == rq[2]);
	// The refused request is no longer started.
	KTEST_EXPECT(t, !blk_mq_request_started(rq[1]));
	blk_mq_rq_list_text("HCTX pending", &hctx0(m)->dispatch, buf);
	char want[64];

	snprintf(want, sizeof(want), "HCTX pending:\n\t%p\n\t%p\n", (void *)rq[1], (void *)rq[2]);
	KTEST_EXPECT_STREQ(t, buf, want);

	blk_mq_start_hw_queue(hctx0(m));
	for (int i = 1; i < 3; i++)
		KTEST_EXPECT(t, wait_for_completion_timeout(&e[i].done, HZ) && e[i].error == 0);
	KTEST_EXPECT(t, m->order[0] == rq[0] && m->order[2] == rq[1] && m->order[3] == rq[2]);
	// Two runs: one issued 1 request, the other 2.
	KTEST_EXPECT_EQ(t, hctx0(m)->run, 2ul);
	KTEST_EXPECT(t, hctx0(m)->dispatched[1] == 1 && hctx0(m)->dispatched[2] == 1);
	kfree(buf);
	mqt_destroy(m);
}

// An error answer, and an answer that means nothing (with the layer's line), end that request
// with -EIO; the run goes on with the others.
static void error_answers(struct ktest *t)
{
	static const struct {
		int answer, lines;
	} cases[] = { { BLK_MQ_RQ_QUEUE_ERROR, 0 }, { 7, 1 } };

	for (const auto &c : cases) {
		struct mqt *m = mqt_create(nullptr, 1, 8, 0);
		struct mqt_end e[3];
		struct request *rq[3];
		struct ktest_log log;

		KTEST_ASSERT(t, m);
		m->answer_at = 2;
		m->answer = c.answer;
		for (int i = 0; i < 3; i++) {
			rq[i] = mqt_rq(m, &e[i]);
			KTEST_ASSERT(t, rq[i]);
			rq[i]->mq_ctx = rq[0]->mq_ctx;
			blk_mq_insert_request(rq[i], false, false, false);
		}
		ktest_log_start(&log);
		blk_mq_run_hw_queue(hctx0(m), false);
		for (int i = 0; i < 3; i++)
			KTEST_EXPECT(t, wait_for_completion_timeout(&e[i].done, HZ));
		KTEST_EXPECT_MSG(t, e[0].error == 0 && e[1].error == -EIO && e[2].error == 0,
				 "answer %d: %d %d %d", c.answer, e[0].error, e[1].error, e[2].error);
		KTEST_EXPECT_EQ(t, ktest_log_count(&log, "blk-mq: bad return on queue: 7"), c.lines);
		KTEST_EXPECT_EQ(t, m->issued, 3);
		mqt_destroy(m);
	}
}

static int complete_cpu;

static void mqt_complete(struct request *rq)
{
	complete_cpu = raw_smp_processor_id();
	blk_mq_end_request(rq, 0);
}

static void complete_here(void *rq)
{
	blk_mq_complete_request((struct request *)rq);
}

// A completion on another CPU runs the handler on the submitting CPU unless the two share a
// cache, and where it happens when the queue does not ask for the submitter's.
static void completion_cpu(struct ktest *t)
{
	static struct blk_mq_ops ops = mqt_ops;
	struct blk_mq_tag_set *set;
	struct mqt *m;

	ops.complete = mqt_complete;
	set = mqt_new_set(1, 8, 0);
	KTEST_ASSERT(t, set);
	set->ops = &ops;
	m = mqt_create(set, 1, 0, 0);
	KTEST_ASSERT(t, m);
	m->hold = true;
	for (int same = 1; same >= 0; same--) {
		struct mqt_end e;
		struct request *rq;
		int cpu, submitter, other = -1;

		if (!same)
			clear_bit(QF_SAME_COMP, &m->q->queue_flags);
		rq = mqt_rq(m, &e);
		KTEST_ASSERT(t, rq);
		submitter = (int)rq->mq_ctx->cpu;
		blk_mq_insert_request(rq, false, true, false);
		msleep(10);
		spin_lock(&m->lock);
		list_del_init(&rq->queuelist);
		spin_unlock(&m->lock);
		for_each_online_cpu (cpu)
			if (cpu != submitter)
				other = cpu;
		if (other < 0)
			other = submitter;
		complete_cpu = -1;
		smp_call_function_single(other, complete_here, rq, 1);
		KTEST_EXPECT(t, wait_for_completion_timeout(&e.done, HZ) && e.error == 0);
		bool remote = same && !cpus_share_cache(other, submitter);

		KTEST_EXPECT_MSG(t, complete_cpu == (remote ? submitter : other),
				 "same %d: submitted on %d, completed on %d, handler on %d", same,
				 submitter, other, complete_cpu);
	}
	mqt_destroy(m);
	blk_mq_free_tag_set(set);
	kfree(set);
}

// A listing of thousands of requests stops within the page with "\t...\n".
static void rq_list_text_bounded(struct ktest *t)
{
	LIST_HEAD(list);
	struct request *rqs = (struct request *)vzalloc(1000 * sizeof(struct request));
	char *buf = (char *)kzalloc(2 * PAGE_SIZE, GFP_KERNEL);

	KTEST_ASSERT(t, rqs && buf);
	for (int i = 0; i < 1000; i++)
		list_add_tail(&rqs[i].queuelist, &list);
	ssize_t len = blk_mq_rq_list_text("CTX pending", &list, buf);

	KTEST_EXPECT_LE(t, len, 4095L);
	KTEST_EXPECT_EQ(t, (size_t)len, strlen(buf));
	KTEST_EXPECT_STREQ(t, buf + len - 5, "\t...\n");
	kfree(buf);
	vfree(rqs);
}

// A requeued request is issued again; requeued requests can be failed in bulk instead.
static void requeue(struct ktest *t)
{
	struct mqt *m = mqt_create(nullptr, 1, 8, 0);
	struct mqt_end e[2];
	struct request *rq[2];

	KTEST_ASSERT(t, m);
	m->hold = true;
	for (int i = 0; i < 2; i++) {
		rq[i] = mqt_rq(m, &e[i]);
		KTEST_ASSERT(t, rq[i]);
		blk_mq_insert_request(rq[i], false, true, false);
	}
	msleep(10);
	KTEST_EXPECT_EQ(t, m->issued, 2);

	spin_lock(&m->lock);
	list_del_init(&rq[0]->queuelist);
	list_del_init(&rq[1]->queuelist);
	spin_unlock(&m->lock);
	m->hold = false;
	blk_mq_requeue_request(rq[0]);
	blk_mq_kick_requeue_list(m->q);
	KTEST_EXPECT(t, wait_for_completion_timeout(&e[0].done, HZ) && e[0].error == 0);
	KTEST_EXPECT_EQ(t, m->issued, 3);
	KTEST_EXPECT(t, m->order[2] == rq[0]);

	blk_mq_add_to_requeue_list(rq[1], false);
	blk_mq_abort_requeue_list(m->q);
	KTEST_EXPECT_EQ(t, e[1].calls, 1);
	KTEST_EXPECT_EQ(t, e[1].error, -EIO);
	KTEST_EXPECT_EQ(t, m->issued, 3);
	mqt_destroy(m);
}

struct enter_arg {
	struct request_queue *q;
	int ret;
	struct completion done;
};

static int enter_sleeper(void *data)
{
	auto *a = (struct enter_arg *)data;

	a->ret = blk_mq_queue_enter(a->q, GFP_KERNEL);
	if (!a->ret)
		blk_mq_queue_exit(a->q);
	complete(&a->done);
	return 0;
}

// A frozen queue turns away those that may not sleep; a sleeper leaves when the queue dies.
static void freeze_and_die(struct ktest *t)
{
	struct mqt *m = mqt_create(nullptr, 1, 8, 0);
	struct enter_arg a;

	KTEST_ASSERT(t, m);
	blk_mq_freeze_queue(m->q);
	KTEST_EXPECT_EQ(t, blk_mq_queue_enter(m->q, GFP_ATOMIC), -EBUSY);
	KTEST_EXPECT_EQ(t, PTR_ERR(blk_mq_alloc_request(m->q, READ, GFP_ATOMIC, false)),
			(long)-EBUSY);
	a.q = m->q;
	a.ret = 1;
	init_completion(&a.done);
	KTEST_ASSERT(t, !IS_ERR(kthread_run(enter_sleeper, &a, "kt-mq-enter")));
	msleep(20);
	KTEST_EXPECT(t, !completion_done(&a.done));
	blk_set_queue_dying(m->q);
	wait_for_completion(&a.done);
	KTEST_EXPECT_EQ(t, a.ret, -ENODEV);
	blk_mq_unfreeze_queue(m->q);
	mqt_destroy(m);
}

// One hardware queue per online CPU: the last CPU going away leaves the last context without
// software contexts and tags, its queued request runs from another CPU, and the CPU coming back
// maps it again. With one CPU the second context of two never had any.
static void cpu_hotplug_remap(struct ktest *t)
{
	unsigned int ncpu = num_online_cpus();
	unsigned int nr = ncpu > 1 ? ncpu : 2;
	struct mqt *m = mqt_create(nullptr, nr, 8, 0);
	struct blk_mq_hw_ctx *last;

	KTEST_ASSERT(t, m);
	last = m->q->queue_hw_ctx[nr - 1];
	if (ncpu == 1) {
		KTEST_EXPECT(t, last->nr_ctx == 0 && !last->tags && !m->set->tags[nr - 1]);
		KTEST_EXPECT_EQ(t, hctx0(m)->nr_ctx, 1u);
		mqt_destroy(m);
		return;
	}
	int victim = -1, cpu;

	for_each_online_cpu (cpu)
		victim = cpu;
	KTEST_EXPECT(t, cpumask_test_cpu(victim, last->cpumask) && last->tags);

	// A request waiting in the victim's software context, its context stopped.
	struct mqt_end e;
	struct request *rq = mqt_rq(m, &e);

	KTEST_ASSERT(t, rq);
	blk_mq_stop_hw_queue(last);
	rq->mq_ctx = __blk_mq_get_ctx(m->q, (unsigned int)victim);
	blk_mq_insert_request(rq, false, false, false);
	KTEST_EXPECT_EQ(t, e.calls, 0);

	KTEST_ASSERT(t, cpu_down((unsigned int)victim) == 0);
	KTEST_EXPECT(t, wait_for_completion_timeout(&e.done, HZ) && e.error == 0);
	KTEST_EXPECT(t, rq != nullptr && e.calls == 1);
	KTEST_EXPECT(t, last->nr_ctx == 0 && !last->tags && !m->set->tags[nr - 1]);
	KTEST_EXPECT_EQ(t, m->q->mq_map[victim], 0u);
	for (unsigned int i = 0; i < nr; i++)
		KTEST_EXPECT(t, !cpumask_test_cpu(victim, m->q->queue_hw_ctx[i]->cpumask));

	KTEST_ASSERT(t, cpu_up((unsigned int)victim) == 0);
	KTEST_EXPECT(t, last->nr_ctx == 1 && last->tags && cpumask_test_cpu(victim, last->cpumask));
	KTEST_EXPECT_EQ(t, m->q->mq_map[victim], nr - 1);
	blk_mq_start_hw_queue(last);
	mqt_destroy(m);
}

KTEST_SUITE(block_mq, KTEST_CASE(tag_pool_shapes), KTEST_CASE(tag_set_depths), KTEST_CASE(cpu_map),
	    KTEST_CASE(tags_exhaustion_and_summary), KTEST_CASE(tag_wait),
	    KTEST_CASE(shared_set_fair_share), KTEST_CASE(busy_mid_run), KTEST_CASE(error_answers), KTEST_CASE(completion_cpu),
	    KTEST_CASE(rq_list_text_bounded), KTEST_CASE(requeue), KTEST_CASE(freeze_and_die),
	    KTEST_CASE(cpu_hotplug_remap));
