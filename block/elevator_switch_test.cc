// Switching schedulers while other CPUs submit: the queue's instance seen under the queue lock
// stays put for as long as the lock is held, a published instance is whole, and every bio
// submitted across the switches completes once and without error.
#include "blk_fixture.h"
#include "cfq.h"
#include <norvo/ktest.h>
#include <norvo/kthread.h>
#include <norvo/delay.h>
#include <norvo/atomic.h>
#include <norvo/sched.h>
#include <norvo/string.h>

// Two lookup threads keep the queue lock contended, so that whenever the switcher lets go of
// it one of them takes it at once and holds it across whatever the switcher does next.
enum { SW_LOOKUPS = 2, SW_SUBMITTERS = 2, SW_BATCH = 4, SW_ROUNDS = 24 };

struct sw_race {
	struct blk_fix *f;
	atomic_t stop; // set by the switcher, then counted up by each thread leaving
	atomic_t lookups, changed, half_built;
	atomic_t bios, bad; // submitted bios, and those that ended other than once and cleanly
	struct bio *probe; // the lookups' bio: looked up, never submitted
};

// What a submitter does under the queue lock: read the instance, look a merge up through it,
// read it again. It may change between holds of the lock but never within one.
static int sw_lookup(void *arg)
{
	struct sw_race *r = (struct sw_race *)arg;
	struct request_queue *q = r->f->q;

	while (!atomic_read(&r->stop)) {
		struct elevator_queue *before, *after;
		struct request *req;

		spin_lock_irq(q->queue_lock);
		before = READ_ONCE(q->elevator);
		elv_merge(q, &req, r->probe);
		udelay(20);
		after = READ_ONCE(q->elevator);
		if (before != after)
			atomic_inc(&r->changed);
		if (after && !strcmp(after->type->elevator_name, "cfq") &&
		    !((struct cfq_data *)after->elevator_data)->root_group)
			atomic_inc(&r->half_built);
		spin_unlock_irq(q->queue_lock);
		atomic_inc(&r->lookups);
		cond_resched();
	}
	atomic_inc(&r->stop);
	return 0;
}

// Plugged batches of adjacent writes, so that each batch both merges and takes the
// scheduler's lookups; each thread keeps to a region of its own.
static int sw_submit(void *arg)
{
	struct sw_race *r = (struct sw_race *)arg;
	static atomic_t next_region = ATOMIC_INIT(0);
	sector_t base = 64 + (sector_t)(atomic_inc_return(&next_region) % 8) * 256;

	while (!atomic_read(&r->stop)) {
		struct blk_fix_done done[SW_BATCH] = {};
		struct blk_plug plug;
		int pending;

		blk_start_plug(&plug);
		for (int i = 0; i < SW_BATCH; i++)
			submit_bio(WRITE, blk_fix_bio(r->f, &r->f->bdev, base + i * 8, 1, 4096,
						      &done[i]));
		blk_finish_plug(&plug);
		atomic_add(SW_BATCH, &r->bios);
		do {
			pending = 0;
			for (int i = 0; i < SW_BATCH; i++)
				pending += !READ_ONCE(done[i].calls);
			if (pending)
				msleep(1);
		} while (pending);
		for (int i = 0; i < SW_BATCH; i++)
			if (done[i].calls != 1 || done[i].error)
				atomic_inc(&r->bad);
		cond_resched();
	}
	atomic_inc(&r->stop);
	return 0;
}

static void switch_under_submitters(struct ktest *t)
{
	static const char *const names[] = { "deadline", "noop", "cfq" };
	struct sw_race r = {};

	r.f = blk_fix_create(BLK_FIX_RQ);
	KTEST_ASSERT(t, r.f);
	r.probe = blk_fix_bio(r.f, &r.f->bdev, 4000, 1, 4096, nullptr);
	KTEST_ASSERT(t, r.probe);
	atomic_set(&r.stop, 0);

	for (int i = 0; i < SW_LOOKUPS; i++)
		KTEST_ASSERT(t, !IS_ERR(kthread_run(sw_lookup, &r, "elvsw-look/%d", i)));
	for (int i = 0; i < SW_SUBMITTERS; i++)
		KTEST_ASSERT(t, !IS_ERR(kthread_run(sw_submit, &r, "elvsw-sub/%d", i)));
	for (int i = 0; i < SW_ROUNDS; i++) {
		KTEST_EXPECT_EQ(t, elevator_change(r.f->q, names[i % 3]), 0);
		if (i % 4 == 0)
			msleep(1);
	}
	atomic_set(&r.stop, 1);
	while (atomic_read(&r.stop) < 1 + SW_LOOKUPS + SW_SUBMITTERS)
		msleep(1);

	KTEST_EXPECT_STREQ(t, r.f->q->elevator->type->elevator_name, names[(SW_ROUNDS - 1) % 3]);
	KTEST_EXPECT_GT(t, atomic_read(&r.lookups), 0);
	KTEST_EXPECT_GT(t, atomic_read(&r.bios), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&r.changed), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&r.half_built), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&r.bad), 0);
	KTEST_EXPECT(t, !blk_queue_bypass(r.f->q));
	bio_endio(r.probe, 0);
	blk_fix_destroy(r.f);
}

KTEST_SUITE(block_elevator_switch, KTEST_CASE(switch_under_submitters));
