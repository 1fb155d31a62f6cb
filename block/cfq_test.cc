// The cfq scheduler on the fixture's request queue: which of a queue's requests goes next
// relative to the head's position, preemption of an asynchronous queue by a synchronous read
// (and none by the idle class), asynchronous writes following a change of priority, forced
// dispatch draining every queue, group references given back at a switch; and the block
// controller's policy registry.
#include "blk_fixture.h"
#include <norvo/ktest.h>
#include <norvo/blk-cgroup.h>
#include <norvo/ioprio.h>
#include <norvo/sched.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/delay.h>

namespace {

void set_tunable(struct request_queue *q, const char *name, const char *val)
{
	for (const struct elv_fs_entry *e = q->elevator->type->elevator_attrs; e->attr.name; e++)
		if (!strcmp(e->attr.name, name))
			e->store(q->elevator, val, strlen(val));
}

// Dispatches one request and gives its start sector, or -1 when cfq dispatched none.
long long dispatch_one(struct request_queue *q)
{
	struct request *rq;

	if (!q->elevator->type->ops.elevator_dispatch_fn(q, 0))
		return -1;
	rq = list_last_entry(&q->queue_head, struct request, queuelist);
	return (long long)blk_rq_pos(rq);
}

void submit_one(struct blk_fix *f, int rw, sector_t sector, struct blk_fix_done *done)
{
	submit_bio(rw, blk_fix_bio(f, &f->bdev, sector, 1, 4096, done));
}

// Lets everything queued reach the driver and end.
void release_all(struct blk_fix *f)
{
	spin_lock_irq(f->q->queue_lock);
	f->no_fetch = false;
	__blk_run_queue(f->q);
	spin_unlock_irq(f->q->queue_lock);
}

// The scheduler may hold requests back while it idles for a reader: the idle timer sends them on
// a few jiffies later.
bool wait_done(struct blk_fix_done *const *d, int n)
{
	for (int tries = 0; tries < 100; tries++) {
		int done = 0;

		for (int i = 0; i < n; i++)
			done += d[i]->calls == 1;
		if (done == n)
			return true;
		msleep(4);
	}
	return false;
}

} // namespace

// Two requests of one queue, the head at 1000 (the end of the last request started): the nearer
// one goes first, a request behind the head counting twice its distance; a tie goes to the
// higher sector; with the backward window shrunk to 2 sectors a request behind the head wraps
// and loses to one ahead, and of two wrapped ones the lower goes first.
static void cfq_next_request_by_position(struct ktest *t)
{
	static const struct {
		const char *back_seek_max; // KiB
		sector_t first, second; // in order of submission
		sector_t want;
	} cases[] = {
		{ "16384", 990, 1015, 1015 },
		{ "16384", 1015, 990, 1015 },
		{ "16384", 990, 1020, 1020 },
		{ "16384", 1020, 990, 1020 },
		{ "16384", 1400, 900, 900 },
		{ "1", 997, 1400, 1400 },
		{ "1", 980, 960, 960 },
	};

	for (const auto &c : cases) {
		struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
		struct blk_fix_done prime = {}, d1 = {}, d2 = {};

		KTEST_ASSERT(t, f);
		KTEST_ASSERT(t, !strcmp(f->q->elevator->type->elevator_name, "cfq"));
		set_tunable(f->q, "back_seek_max", c.back_seek_max);
		// A write ending at sector 1000 puts the head there.
		submit_one(f, WRITE, 992, &prime);
		KTEST_EXPECT_EQ(t, prime.calls, 1);

		f->no_fetch = true;
		submit_one(f, WRITE, c.first, &d1);
		submit_one(f, WRITE, c.second, &d2);
		spin_lock_irq(f->q->queue_lock);
		KTEST_EXPECT_MSG(t, dispatch_one(f->q) == (long long)c.want,
				 "%llu then %llu, back_seek_max %s: want %llu first",
				 (unsigned long long)c.first, (unsigned long long)c.second,
				 c.back_seek_max, (unsigned long long)c.want);
		spin_unlock_irq(f->q->queue_lock);
		release_all(f);
		KTEST_EXPECT(t, d1.calls == 1 && d2.calls == 1);
		blk_fix_destroy(f);
	}
}

// While the shared asynchronous queue is being served, a best-effort synchronous read takes the
// device at once; an idle-class read waits behind the writes.
static void cfq_sync_read_preempts_async(struct ktest *t)
{
	static const struct {
		int ioprio;
		bool preempts;
	} cases[] = {
		{ IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 4), true },
		{ IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0), false },
	};
	int saved = get_task_ioprio(current);

	for (const auto &c : cases) {
		struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
		struct blk_fix_done prime = {}, w[3] = {}, r = {};

		KTEST_ASSERT(t, f);
		// The shared asynchronous queue becomes the active one, the head at 100, and nothing
		// is left in the driver.
		submit_one(f, WRITE, 92, &prime);
		KTEST_EXPECT_EQ(t, prime.calls, 1);
		f->no_fetch = true;
		for (int i = 0; i < 3; i++)
			submit_one(f, WRITE, 100 + 32 * (sector_t)i, &w[i]);

		KTEST_ASSERT(t, set_task_ioprio(current, c.ioprio) == 0);
		submit_one(f, READ, 4000, &r);
		KTEST_ASSERT(t, set_task_ioprio(current, saved) == 0);
		spin_lock_irq(f->q->queue_lock);
		KTEST_EXPECT_MSG(t, dispatch_one(f->q) == (c.preempts ? 4000 : 100), "class %d",
				 IOPRIO_PRIO_CLASS(c.ioprio));
		spin_unlock_irq(f->q->queue_lock);
		release_all(f);
		{
			struct blk_fix_done *const all[] = { &r, &w[0], &w[1], &w[2] };

			KTEST_EXPECT(t, wait_done(all, 4));
		}
		blk_fix_destroy(f);
	}
}

// A task whose priority changes to the idle class sends its next writes to the shared idle-class
// queue, which has one request in the driver at a time; had they stayed in the best-effort
// queue, the second write would go out at once.
static void cfq_priority_change_moves_async_writes(struct ktest *t)
{
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
	struct blk_fix_done prime = {}, w[2] = {};
	int saved = get_task_ioprio(current);

	KTEST_ASSERT(t, f);
	submit_one(f, WRITE, 500, &prime);
	KTEST_EXPECT_EQ(t, prime.calls, 1);

	f->no_fetch = true;
	KTEST_ASSERT(t, set_task_ioprio(current, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0)) == 0);
	submit_one(f, WRITE, 1000, &w[0]);
	submit_one(f, WRITE, 1100, &w[1]);
	KTEST_ASSERT(t, set_task_ioprio(current, saved) == 0);
	spin_lock_irq(f->q->queue_lock);
	KTEST_EXPECT_EQ(t, dispatch_one(f->q), 1000);
	KTEST_EXPECT_EQ(t, dispatch_one(f->q), -1);
	spin_unlock_irq(f->q->queue_lock);
	release_all(f);
	{
		struct blk_fix_done *const all[] = { &w[0], &w[1] };

		KTEST_EXPECT(t, wait_done(all, 2));
	}
	blk_fix_destroy(f);
}

// A forced dispatch (a queue being drained) empties every queue: reads, writes and the idle
// class's, all at once.
static void cfq_forced_dispatch_drains_all(struct ktest *t)
{
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
	struct blk_fix_done d[7] = {};
	int saved = get_task_ioprio(current);
	int n;

	KTEST_ASSERT(t, f);
	f->no_fetch = true;
	for (int i = 0; i < 3; i++)
		submit_one(f, WRITE, 2000 + 16 * (sector_t)i, &d[i]);
	for (int i = 0; i < 2; i++)
		submit_one(f, READ, 3000 + 16 * (sector_t)i, &d[3 + i]);
	KTEST_ASSERT(t, set_task_ioprio(current, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0)) == 0);
	for (int i = 0; i < 2; i++)
		submit_one(f, READ, 5000 + 16 * (sector_t)i, &d[5 + i]);
	KTEST_ASSERT(t, set_task_ioprio(current, saved) == 0);

	spin_lock_irq(f->q->queue_lock);
	KTEST_EXPECT_EQ(t, f->q->nr_sorted, 7U);
	n = f->q->elevator->type->ops.elevator_dispatch_fn(f->q, 1);
	KTEST_EXPECT_EQ(t, n, 7);
	KTEST_EXPECT_EQ(t, f->q->nr_sorted, 0U);
	KTEST_EXPECT_EQ(t, f->q->elevator->type->ops.elevator_dispatch_fn(f->q, 1), 0);
	spin_unlock_irq(f->q->queue_lock);
	release_all(f);
	for (int i = 0; i < 7; i++)
		KTEST_EXPECT_MSG(t, d[i].calls == 1 && !d[i].error, "request %d", i);
	blk_fix_destroy(f);
}

// cfq's groups hold references on the queue's root group (its fallback queue, its queues, its
// requests); switching the scheduler away gives every one back, however often it is done.
static void cfq_switch_gives_back_group_references(struct ktest *t)
{
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
	struct blk_fix_done d[2] = {};

	KTEST_ASSERT(t, f);
	for (int round = 0; round < 2; round++) {
		submit_one(f, WRITE, 600, &d[0]);
		submit_one(f, READ, 700, &d[1]);
		KTEST_EXPECT(t, d[0].calls == round + 1 && d[1].calls == round + 1);
		KTEST_EXPECT(t, atomic_read(&f->q->root_blkg->refcnt) > 1);
		KTEST_ASSERT(t, elevator_change(f->q, "deadline") == 0);
		// What is left is the group's own creation reference.
		KTEST_EXPECT_EQ(t, atomic_read(&f->q->root_blkg->refcnt), 1);
		KTEST_ASSERT(t, elevator_change(f->q, "cfq") == 0);
	}
	blk_fix_destroy(f);
}

namespace {
void nop_pd_init(struct blkcg_gq *) {}
} // namespace

// cfq and the throttler hold both slots: a third policy finds none.
static void blkcg_policy_slots(struct ktest *t)
{
	struct blkcg_policy third = {};

	third.pd_size = sizeof(struct blkg_policy_data);
	third.pd_init_fn = nop_pd_init;
	KTEST_EXPECT_EQ(t, blkcg_policy_register(&third), -ENOSPC);
}

KTEST_SUITE(block_cfq, KTEST_CASE(cfq_next_request_by_position),
	    KTEST_CASE(cfq_sync_read_preempts_async), KTEST_CASE(cfq_priority_change_moves_async_writes),
	    KTEST_CASE(cfq_forced_dispatch_drains_all), KTEST_CASE(cfq_switch_gives_back_group_references),
	    KTEST_CASE(blkcg_policy_slots));
