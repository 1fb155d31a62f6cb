// The bsg job library: queues prepared by bsg_setup_queue hand each passthrough request to the
// transport driver's job function as a job carrying its payloads as scatter lists; the driver
// ends it with bsg_job_done and the completion softirq ends the request.
//
// A job holds a reference to the queue's device (queuedata) from creation to its end.
#include <norvo/bsg-lib.h>
#include <norvo/blkdev.h>
#include <norvo/device.h>
#include <norvo/scatterlist.h>
#include <norvo/slab.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/kernel.h>
#include <norvo/bug.h>

#define BSG_JOB_REPLY_LEN 96

static void bsg_destroy_job(struct bsg_job *job)
{
	put_device(job->dev);
	kfree(job->request_payload.sg_list);
	kfree(job->reply_payload.sg_list);
	kfree(job);
}

void bsg_job_done(struct bsg_job *job, int result, unsigned int reply_payload_rcv_len)
{
	struct request *req = job->req;
	struct request *rsp = req->next_rq;

	req->errors = result;
	// A failed job returns only its result word.
	req->sense_len = result < 0 ? sizeof(u32) : job->reply_len;
	req->resid_len = 0;
	if (rsp) {
		WARN_ON(reply_payload_rcv_len > rsp->resid_len);
		rsp->resid_len -= min(reply_payload_rcv_len, rsp->resid_len);
	}
	blk_complete_request(req);
}
EXPORT_SYMBOL_GPL(bsg_job_done);

static void bsg_softirq_done(struct request *rq)
{
	struct bsg_job *job = (struct bsg_job *)rq->special;

	blk_end_request_all(rq, rq->errors);
	bsg_destroy_job(job);
}

static int bsg_map_buffer(struct bsg_buffer *buf, struct request *req)
{
	size_t sz = sizeof(struct scatterlist) * req->nr_phys_segments;

	BUG_ON(!req->nr_phys_segments);
	buf->sg_list = (struct scatterlist *)kzalloc(sz, GFP_ATOMIC);
	if (!buf->sg_list)
		return -ENOMEM;
	sg_init_table(buf->sg_list, req->nr_phys_segments);
	buf->sg_cnt = blk_rq_map_sg(req->q, req, buf->sg_list);
	buf->payload_len = blk_rq_bytes(req);
	return 0;
}

// The request function may run with interrupts off further up: nothing here sleeps.
static int bsg_create_job(struct device *dev, struct request *req)
{
	struct request *rsp = req->next_rq;
	struct request_queue *q = req->q;
	struct bsg_job *job;
	int ret;

	job = (struct bsg_job *)kzalloc(sizeof(*job) + q->bsg_job_size, GFP_ATOMIC);
	if (!job)
		return -ENOMEM;
	req->special = job;
	job->req = req;
	if (q->bsg_job_size)
		job->dd_data = job + 1;
	job->request = req->cmd;
	job->request_len = req->cmd_len;
	job->reply = req->sense;
	job->reply_len = BSG_JOB_REPLY_LEN;
	if (req->bio) {
		ret = bsg_map_buffer(&job->request_payload, req);
		if (ret)
			goto fail_job;
	}
	if (rsp && rsp->bio) {
		ret = bsg_map_buffer(&job->reply_payload, rsp);
		if (ret)
			goto fail_payload;
	}
	job->dev = dev;
	get_device(job->dev);
	return 0;

fail_payload:
	kfree(job->request_payload.sg_list);
fail_job:
	kfree(job);
	req->special = NULL;
	return -ENOMEM;
}

void bsg_request_fn(struct request_queue *q)
{
	struct device *dev = (struct device *)q->queuedata;
	struct request *req;
	int ret;

	if (!get_device(dev))
		return;
	for (;;) {
		req = blk_fetch_request(q);
		if (!req)
			break;
		spin_unlock_irq(q->queue_lock);

		ret = bsg_create_job(dev, req);
		if (ret) {
			req->errors = ret;
			blk_end_request_all(req, ret);
			spin_lock_irq(q->queue_lock);
			continue;
		}
		ret = q->bsg_job_fn((struct bsg_job *)req->special);
		spin_lock_irq(q->queue_lock);
		if (ret)
			break;
	}
	spin_unlock_irq(q->queue_lock);
	put_device(dev);
	spin_lock_irq(q->queue_lock);
}
EXPORT_SYMBOL_GPL(bsg_request_fn);

int bsg_setup_queue(struct device *dev, struct request_queue *q, const char *name,
		    bsg_job_fn *job_fn, int dd_job_size)
{
	int ret;

	q->queuedata = dev;
	q->bsg_job_size = dd_job_size;
	q->bsg_job_fn = job_fn;
	set_bit(QF_BIDI, &q->queue_flags);
	blk_queue_softirq_done(q, bsg_softirq_done);
	blk_queue_rq_timeout(q, BLK_DEFAULT_SG_TIMEOUT);

	ret = bsg_register_queue(q, dev, name, NULL);
	if (ret)
		printk(KERN_ERR "%s: bsg interface failed to initialize - register queue\n",
		       dev_name(dev));
	return ret;
}
EXPORT_SYMBOL_GPL(bsg_setup_queue);
