// The bsg job library over a queue of its own: a transport driver's job function sees the
// command block, its private area and both payloads as scatter lists; bsg_job_done's result
// reaches the waiter, with the sense length and the reply's residual as the driver left them.
#include <norvo/bsg-lib.h>
#include <norvo/blk-exec.h>
#include <norvo/blkdev.h>
#include <norvo/device.h>
#include <norvo/ktest.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>

namespace {

// Both sides of each case share this: the test zeroes it and sets result and rcv as the answer to
// give, and fake_job_fn fills in the rest.
struct job_seen {
	int calls;
	unsigned int request_len, reply_len;
	unsigned char op;
	bool dd_behind_job;
	unsigned int out_len, in_len;
	int out_sg, in_sg;
	int result; // what the driver answers
	unsigned int rcv; // reply bytes it says it sent
};

struct job_seen seen;

// Completes the job within the call itself. Every field is copied out of the job first, because
// bsg_job_done ends it and its memory must not be read afterwards.
int fake_job_fn(struct bsg_job *job)
{
	seen.calls++;
	seen.request_len = job->request_len;
	seen.reply_len = job->reply_len;
	seen.op = ((unsigned char *)job->request)[0];
	// job + 1 is the first byte after the job structure, so this holds only if the private area
	// was allocated in one piece with the job.
	seen.dd_behind_job = job->dd_data == (void *)(job + 1);
	seen.out_len = job->request_payload.payload_len;
	seen.out_sg = job->request_payload.sg_cnt;
	seen.in_len = job->reply_payload.payload_len;
	seen.in_sg = job->reply_payload.sg_cnt;
	bsg_job_done(job, seen.result, seen.rcv);
	return 0;
}

} // namespace

static void jobs_reach_the_driver(struct ktest *t)
{
	// The reply buffer is 2048 bytes, so a reply of 1536 leaves 2048 - 1536 = 512 unused, and a
	// reply of 0 leaves all 2048.
	static const struct {
		const char *what;
		int result;
		unsigned int rcv;
		int want;
		unsigned int sense_len, reply_resid;
	} cases[] = {
		{ "a good job with a short reply", 0, 1536, 0, 96, 512 },
		{ "a failed job", -EIO, 0, -EIO, 4, 2048 },
	};
	struct class_ *cls = class_create(NULL, "ktbsg");
	spinlock_t lock;
	struct device *dev;
	struct request_queue *q;
	void *out = kzalloc(1024, GFP_KERNEL), *in = kzalloc(2048, GFP_KERNEL);

	KTEST_ASSERT(t, !IS_ERR(cls) && out && in);
	dev = device_create(cls, NULL, 0, NULL, "ktbsg0");
	KTEST_ASSERT(t, !IS_ERR(dev));
	// The lock lives in this stack frame and the queue points at it, so the queue has to be
	// cleaned up before the function returns.
	spin_lock_init(&lock);
	q = blk_init_queue(bsg_request_fn, &lock);
	KTEST_ASSERT(t, q);
	queue_flag_set(QF_INIT_DONE, q);
	blk_queue_bypass_end(q);
	// With NULL as the name the bsg device takes its parent's, hence "ktbsg0" below. The 16 is the
	// size of the private area behind each job.
	KTEST_ASSERT(t, bsg_setup_queue(dev, q, NULL, fake_job_fn, 16) == 0);
	KTEST_EXPECT(t, blk_queue_flag(q, QF_BIDI));
	KTEST_EXPECT(t, q->bsg_dev.class_dev);
	KTEST_EXPECT_STREQ(t, dev_name(q->bsg_dev.class_dev), "ktbsg0");
	KTEST_EXPECT_EQ(t, q->rq_timeout, 60U * HZ);

	for (const auto &c : cases) {
		struct request *rq = blk_get_request(q, WRITE, GFP_KERNEL);
		struct request *rsp = blk_get_request(q, READ, GFP_KERNEL);
		char sense[96];
		int ret;

		KTEST_ASSERT(t, !IS_ERR(rq) && !IS_ERR(rsp));
		blk_rq_set_block_pc(rq);
		blk_rq_set_block_pc(rsp);
		rq->cmd[0] = 0xa5;
		rq->cmd_len = 12;
		KTEST_ASSERT(t, blk_rq_map_kern(q, rq, out, 1024, GFP_KERNEL) == 0);
		KTEST_ASSERT(t, blk_rq_map_kern(q, rsp, in, 2048, GFP_KERNEL) == 0);
		// Linking the read request makes the pair bidirectional: rq carries the 1024 bytes out and
		// rsp the 2048 bytes in.
		rq->next_rq = rsp;
		rq->sense = sense;
		rq->sense_len = 0;
		// Clearing comes before the answer is set, or it would wipe the answer; it also keeps the
		// last case's values from satisfying the checks.
		memset(&seen, 0, sizeof(seen));
		seen.result = c.result;
		seen.rcv = c.rcv;

		ret = blk_execute_rq(q, NULL, rq, 0);
		KTEST_EXPECT_MSG(t, ret == c.want, "%s: %d", c.what, ret);
		KTEST_EXPECT_EQ(t, seen.calls, 1);
		KTEST_EXPECT_EQ(t, seen.request_len, 12U);
		KTEST_EXPECT_EQ(t, seen.op, 0xa5);
		KTEST_EXPECT_EQ(t, seen.reply_len, 96U);
		KTEST_EXPECT(t, seen.dd_behind_job);
		KTEST_EXPECT_EQ(t, seen.out_len, 1024U);
		KTEST_EXPECT_EQ(t, seen.in_len, 2048U);
		KTEST_EXPECT(t, seen.out_sg >= 1 && seen.in_sg >= 1);
		KTEST_EXPECT_EQ(t, rq->errors, c.result);
		KTEST_EXPECT_EQ(t, rq->resid_len, 0U);
		KTEST_EXPECT_EQ(t, rsp->resid_len, c.reply_resid);
		// A failed job returns only its result word.
		KTEST_EXPECT_EQ(t, rq->sense_len, c.sense_len);
		// Unlinked first, as each of the two requests is released by its own put.
		rq->next_rq = NULL;
		blk_put_request(rsp);
		blk_put_request(rq);
	}

	// Teardown runs against the setup: the bsg device before its queue, the queue before the
	// parent device, and the class last.
	bsg_unregister_queue(q);
	KTEST_EXPECT(t, !q->bsg_dev.class_dev);
	blk_cleanup_queue(q);
	device_unregister(dev);
	class_destroy(cls);
	kfree(out);
	kfree(in);
}

KTEST_SUITE(bsg_lib, KTEST_CASE(jobs_reach_the_driver));
