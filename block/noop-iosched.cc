// The "noop" scheduler: arrival order, leaving the only ordering to the framework's sorted
// insertion into the dispatch list.
#include "blk.h"
#include <norvo/slab.h>
#include <norvo/init.h>
#include <norvo/errno.h>

// Keeps the waiting requests of a queue in one first-in, first-out list and hands them over one
// per call. noop_init_queue hangs the list off the elevator, noop_add_request appends to it, and
// noop_dispatch passes its head to elv_dispatch_sort. The former and latter lookups give
// neighbours in arrival order, not by sector. The list must be empty by the time noop_exit_queue
// frees it.
struct noop_data {
	struct list_head queue;
};

static void noop_merged_requests(struct request_queue *q, struct request *rq, struct request *next)
{
	(void)q;
	(void)rq;
	// The absorbed request leaves the list so that it is not dispatched a second time; rq keeps
	// its place.
	list_del_init(&next->queuelist);
}

static int noop_dispatch(struct request_queue *q, int force)
{
	struct noop_data *nd = (struct noop_data *)q->elevator->elevator_data;
	struct request *rq;

	(void)force;
	rq = list_first_entry_or_null(&nd->queue, struct request, queuelist);
	if (!rq)
		return 0;
	list_del_init(&rq->queuelist);
	elv_dispatch_sort(q, rq);
	return 1;
}

static void noop_add_request(struct request_queue *q, struct request *rq)
{
	struct noop_data *nd = (struct noop_data *)q->elevator->elevator_data;

	list_add_tail(&rq->queuelist, &nd->queue);
}

static struct request *noop_former_request(struct request_queue *q, struct request *rq)
{
	struct noop_data *nd = (struct noop_data *)q->elevator->elevator_data;

	// The list is circular: before the oldest request comes the head inside noop_data, which must
	// not be converted to a request.
	if (rq->queuelist.prev == &nd->queue)
		return nullptr;
	return list_prev_entry(rq, queuelist);
}

static struct request *noop_latter_request(struct request_queue *q, struct request *rq)
{
	struct noop_data *nd = (struct noop_data *)q->elevator->elevator_data;

	if (rq->queuelist.next == &nd->queue)
		return nullptr;
	return list_next_entry(rq, queuelist);
}

static int noop_init_queue(struct request_queue *q, struct elevator_type *e)
{
	struct noop_data *nd;
	struct elevator_queue *eq;

	eq = elevator_alloc(q, e);
	if (!eq)
		return -ENOMEM;
	nd = (struct noop_data *)kzalloc(sizeof(*nd), GFP_KERNEL);
	if (!nd) {
		// The elevator queue is a counted kobject, so it is given up by its reference and not with
		// kfree.
		kobject_put(&eq->kobj);
		return -ENOMEM;
	}
	eq->elevator_data = nd;
	INIT_LIST_HEAD(&nd->queue);

	spin_lock_irq(q->queue_lock);
	// Published last, so that whoever finds the elevator through q finds an initialised list.
	q->elevator = eq;
	spin_unlock_irq(q->queue_lock);
	return 0;
}

static void noop_exit_queue(struct elevator_queue *e)
{
	struct noop_data *nd = (struct noop_data *)e->elevator_data;

	BUG_ON(!list_empty(&nd->queue));
	kfree(nd);
}

static struct elevator_type elevator_noop = {
	.ops = {
		.elevator_merge_req_fn = noop_merged_requests,
		.elevator_dispatch_fn = noop_dispatch,
		.elevator_add_req_fn = noop_add_request,
		.elevator_former_req_fn = noop_former_request,
		.elevator_latter_req_fn = noop_latter_request,
		.elevator_init_fn = noop_init_queue,
		.elevator_exit_fn = noop_exit_queue,
	},
	.elevator_name = "noop",
	.elevator_owner = nullptr,
};

int __init noop_init(void)
{
	return elv_register(&elevator_noop);
}
