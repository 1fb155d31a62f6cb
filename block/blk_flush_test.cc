// Flush and FUA sequencing as the driver sees it, completion through the BLOCK softirq, and
// request timeouts: a held request times out and its error reaches the submitter.
#include "blk_fixture.h"
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/delay.h>
#include <norvo/errno.h>

struct flush_case {
	const char *name;
	unsigned int qflags; // what the device declares
	unsigned int rw;
	unsigned int pages;
	// What reaches the driver, in order: 'D' data, 'F' the flush request.
	const char *steps;
	bool data_keeps_fua;
};

// Ends the first held request and returns what it was.
static char end_first_held(struct blk_fix *f, u64 *flags)
{
	struct request *rq;
	char kind;

	spin_lock_irq(f->q->queue_lock);
	rq = list_first_entry(&f->held, struct request, queuelist);
	list_del_init(&rq->queuelist);
	kind = (rq->cmd_flags & REQ_FLUSH) && !blk_rq_bytes(rq) ? 'F' : 'D';
	*flags = rq->cmd_flags;
	__blk_end_request_all(rq, 0);
	spin_unlock_irq(f->q->queue_lock);
	return kind;
}

static void flush_sequences(struct ktest *t)
{
	static const struct flush_case cases[] = {
		{ "fua on flush+fua", (unsigned int)(REQ_FLUSH | REQ_FUA), (unsigned int)WRITE_FUA, 1,
		  "D", true },
		{ "fua on flush", (unsigned int)REQ_FLUSH, (unsigned int)WRITE_FUA, 1, "DF", false },
		{ "preflush write", (unsigned int)REQ_FLUSH, (unsigned int)WRITE_FLUSH, 1, "FD",
		  false },
		{ "empty flush", (unsigned int)REQ_FLUSH, (unsigned int)WRITE_FLUSH, 0, "F", false },
		{ "flush+fua write", (unsigned int)REQ_FLUSH, (unsigned int)WRITE_FLUSH_FUA, 1, "FDF",
		  false },
		{ "empty flush, no cache", 0, (unsigned int)WRITE_FLUSH, 0, "", false },
	};

	for (const auto &c : cases) {
		struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
		struct blk_fix_done done = {};
		char seen[8] = {};
		int n = 0;

		KTEST_ASSERT(t, f);
		f->hold = true;
		blk_queue_flush(f->q, c.qflags);
		submit_bio((int)c.rw, blk_fix_bio(f, &f->bdev, 32, c.pages, 4096, &done));
		while (blk_fix_nheld(f) && n < 7) {
			u64 flags;

			KTEST_EXPECT_MSG(t, done.calls == 0, "%s: done before step %d", c.name, n);
			seen[n] = end_first_held(f, &flags);
			if (seen[n] == 'D')
				KTEST_EXPECT_MSG(t, !!(flags & REQ_FUA) == c.data_keeps_fua &&
							    !(flags & REQ_FLUSH),
						 "%s: data flags %llx", c.name,
						 (unsigned long long)flags);
			n++;
			// The next step is issued when the queue runs again.
			blk_run_queue(f->q);
			msleep(1);
		}
		KTEST_EXPECT_MSG(t, !strcmp(seen, c.steps), "%s: steps \"%s\", want \"%s\"", c.name,
				 seen, c.steps);
		KTEST_EXPECT_MSG(t, done.calls == 1 && done.error == 0, "%s: done %d error %d",
				 c.name, done.calls, done.error);
		blk_fix_destroy(f);
	}
}

static int timed_out_calls;
static enum blk_eh_timer_return timed_out_answer;

static enum blk_eh_timer_return fix_timed_out(struct request *rq)
{
	timed_out_calls++;
	// The driver gives the request up: it leaves the held list.
	if (timed_out_answer == BLK_EH_HANDLED)
		list_del_init(&rq->queuelist);
	return timed_out_answer;
}

// A held request with a 10-tick timeout times out at the next whole second; the handled
// request ends with the driver's error, reported as an I/O error.
static void timeout_of_held_request(struct ktest *t)
{
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
	struct blk_fix_done done = {};
	struct ktest_log log;

	KTEST_ASSERT(t, f);
	f->hold = true;
	f->fail = -EIO;
	blk_queue_rq_timed_out(f->q, fix_timed_out);
	blk_queue_rq_timeout(f->q, 10);
	timed_out_calls = 0;

	// First the timer is re-armed; a completion after that still counts.
	timed_out_answer = BLK_EH_RESET_TIMER;
	submit_bio(READ, blk_fix_bio(f, &f->bdev, 8, 1, 4096, &done));
	KTEST_ASSERT(t, blk_fix_nheld(f) == 1);
	msleep(1100);
	KTEST_EXPECT_EQ(t, timed_out_calls, 1);
	KTEST_EXPECT_EQ(t, done.calls, 0);

	ktest_log_start(&log);
	timed_out_answer = BLK_EH_HANDLED;
	msleep(1100);
	KTEST_EXPECT_EQ(t, timed_out_calls, 2);
	KTEST_EXPECT_EQ(t, blk_fix_nheld(f), 0);
	KTEST_EXPECT_EQ(t, done.calls, 1);
	KTEST_EXPECT_EQ(t, done.error, -EIO);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "blk_update_request: I/O error, dev ktblk0, sector 8"),
			1);
	blk_fix_destroy(f);
}

// Completion through the softirq happens once however often the driver claims it.
static void softirq_completion_once(struct ktest *t)
{
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
	struct blk_fix_done done = {};
	struct request *rq;

	KTEST_ASSERT(t, f);
	f->hold = true;
	submit_bio(WRITE, blk_fix_bio(f, &f->bdev, 8, 1, 4096, &done));
	KTEST_ASSERT(t, blk_fix_nheld(f) == 1);
	rq = list_first_entry(&f->held, struct request, queuelist);
	list_del_init(&rq->queuelist);
	local_bh_disable();
	blk_complete_request(rq);
	blk_complete_request(rq);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, done.calls, 1);
	KTEST_EXPECT_EQ(t, done.error, 0);

	// The same through the fixture's softirq mode, many at once.
	f->hold = false;
	f->softirq = true;
	for (int i = 0; i < 8; i++) {
		struct blk_fix_done d = {};

		KTEST_EXPECT_EQ(t, submit_bio_wait(READ, blk_fix_bio(f, &f->bdev, 64 * i, 1, 4096,
								      &d)),
				0);
	}
	blk_fix_destroy(f);
}

// With QF_SAME_FORCE a request completes on exactly the CPU it names, through a cross-CPU call
// when that is another one; every online CPU is tried from this one.
static void softirq_completion_cpu(struct ktest *t)
{
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
	int cpu;

	KTEST_ASSERT(t, f);
	f->hold = true;
	queue_flag_set(QF_SAME_FORCE, f->q);
	for_each_online_cpu(cpu) {
		struct blk_fix_done done = {};
		struct request *rq;

		submit_bio(WRITE, blk_fix_bio(f, &f->bdev, 8 * cpu, 1, 4096, &done));
		KTEST_ASSERT(t, blk_fix_nheld(f) == 1);
		rq = list_first_entry(&f->held, struct request, queuelist);
		list_del_init(&rq->queuelist);
		rq->cpu = cpu;
		f->done_cpu = -1;
		local_bh_disable();
		blk_complete_request(rq);
		local_bh_enable();
		for (int i = 0; i < 100 && !READ_ONCE(done.calls); i++)
			msleep(1);
		KTEST_EXPECT_MSG(t, done.calls == 1 && done.error == 0, "cpu %d: %d %d", cpu,
				 done.calls, done.error);
		KTEST_EXPECT_EQ(t, READ_ONCE(f->done_cpu), cpu);
	}
	blk_fix_destroy(f);
}

KTEST_SUITE(block_flush, KTEST_CASE(flush_sequences), KTEST_CASE(timeout_of_held_request),
	    KTEST_CASE(softirq_completion_once), KTEST_CASE(softirq_completion_cpu));
