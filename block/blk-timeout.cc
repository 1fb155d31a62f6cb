// Request timeouts: every started request carries a deadline; one timer per queue, set to whole
// seconds and moved earlier only for a gain of half a second, finds expired requests and hands
// them to the driver's rq_timed_out_fn. REQ_ATOM_COMPLETE decides the race with completion.
//
// The timeout list and the queue's timer are under the queue lock.
#include "blk.h"
#include <norvo/timer.h>
#include <norvo/jiffies.h>
#include <norvo/printk.h>
#include <norvo/export.h>

#define BLK_MAX_TIMEOUT (5 * HZ)
#define BLK_TIMER_MIN_GAIN (HZ / 2)

unsigned long blk_rq_timeout(unsigned long timeout)
{
	unsigned long maxt = round_jiffies_up(jiffies + BLK_MAX_TIMEOUT);

	if (time_after(timeout, maxt))
		timeout = maxt;
	return timeout;
}

void blk_delete_timer(struct request *req)
{
	list_del_init(&req->timeout_list);
}

void blk_add_timer(struct request *req)
{
	struct request_queue *q = req->q;
	unsigned long expiry;

	if (req->cmd_flags & REQ_NO_TIMEOUT)
		return;
	if (!q->mq_ops && !q->rq_timed_out_fn)
		return;
	BUG_ON(!list_empty(&req->timeout_list));

	if (!req->timeout)
		req->timeout = q->rq_timeout;
	req->deadline = jiffies + req->timeout;
	if (!q->mq_ops)
		list_add_tail(&req->timeout_list, &q->timeout_list);

	expiry = blk_rq_timeout(round_jiffies_up(req->deadline));
	if (!timer_pending(&q->timeout) ||
	    time_before_eq(expiry + BLK_TIMER_MIN_GAIN, q->timeout.expires))
		mod_timer(&q->timeout, expiry);
}

void blk_rq_timed_out(struct request *req)
{
	struct request_queue *q = req->q;
	enum blk_eh_timer_return ret = BLK_EH_RESET_TIMER;

	if (q->rq_timed_out_fn)
		ret = q->rq_timed_out_fn(req);
	switch (ret) {
	case BLK_EH_HANDLED:
		__blk_complete_request(req);
		break;
	case BLK_EH_RESET_TIMER:
		blk_add_timer(req);
		blk_clear_rq_complete(req);
		break;
	case BLK_EH_NOT_HANDLED:
		// The driver owns the request now and completes it itself.
		break;
	default:
		printk(KERN_ERR "block: bad eh return: %d\n", ret);
		break;
	}
}

void blk_rq_timed_out_timer(unsigned long data)
{
	struct request_queue *q = (struct request_queue *)data;
	unsigned long flags, next = 0;
	struct request *rq, *tmp;
	bool next_set = false;

	spin_lock_irqsave(q->queue_lock, flags);
	list_for_each_entry_safe(rq, tmp, &q->timeout_list, timeout_list) {
		if (time_after_eq(jiffies, rq->deadline)) {
			list_del_init(&rq->timeout_list);
			if (!blk_rq_atom_complete_test_and_set(rq))
				blk_rq_timed_out(rq);
		} else if (!next_set || time_after(next, rq->deadline)) {
			next = rq->deadline;
			next_set = true;
		}
	}
	if (next_set)
		mod_timer(&q->timeout, round_jiffies_up(next));
	spin_unlock_irqrestore(q->queue_lock, flags);
}

void blk_abort_request(struct request *req)
{
	if (blk_rq_atom_complete_test_and_set(req))
		return;
	blk_delete_timer(req);
	blk_rq_timed_out(req);
}
EXPORT_SYMBOL(blk_abort_request);
