// The "deadline" scheduler: per-direction sector sweeps in batches, with a FIFO per direction
// so that no request waits much past its expiry; reads are preferred, but waiting writes are
// passed over at most writes_starved times in a row.
//
// Everything runs under the queue lock except the "iosched" files (the instance's sysfs_lock).
#include "blk.h"
#include <norvo/slab.h>
#include <norvo/jiffies.h>
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/errno.h>

static const int read_expire = HZ / 2; // 500 ms
static const int write_expire = 5 * HZ;
static const int writes_starved = 2;
static const int fifo_batch = 16;

struct deadline_data {
	struct rb_root sort_list[2];
	struct list_head fifo_list[2];
	struct request *next_rq[2];
	unsigned int batching;
	unsigned int starved;
	int fifo_expire[2];
	int fifo_batch;
	int writes_starved;
	int front_merges;
};

static inline struct deadline_data *dd_of(struct request_queue *q)
{
	return (struct deadline_data *)q->elevator->elevator_data;
}

static inline struct rb_root *deadline_rb_root(struct deadline_data *dd, struct request *rq)
{
	return &dd->sort_list[rq_data_dir(rq)];
}

static inline struct request *deadline_latter_request(struct request *rq)
{
	struct rb_node *node = rb_next(&rq->rb_node);

	return node ? rb_entry_rq(node) : nullptr;
}

static void deadline_del_rq_rb(struct deadline_data *dd, struct request *rq)
{
	const int data_dir = rq_data_dir(rq);

	if (dd->next_rq[data_dir] == rq)
		dd->next_rq[data_dir] = deadline_latter_request(rq);
	elv_rb_del(deadline_rb_root(dd, rq), rq);
}

static void deadline_add_request(struct request_queue *q, struct request *rq)
{
	struct deadline_data *dd = dd_of(q);
	const int data_dir = rq_data_dir(rq);

	elv_rb_add(deadline_rb_root(dd, rq), rq);
	rq->fifo_time = jiffies + dd->fifo_expire[data_dir];
	list_add_tail(&rq->queuelist, &dd->fifo_list[data_dir]);
}

// Off deadline's books: on dispatch, and when the request disappears into another.
static void deadline_remove_request(struct request_queue *q, struct request *rq)
{
	rq_fifo_clear(rq);
	deadline_del_rq_rb(dd_of(q), rq);
}

static int deadline_merge(struct request_queue *q, struct request **req, struct bio *bio)
{
	struct deadline_data *dd = dd_of(q);
	struct request *__rq;

	if (dd->front_merges) {
		sector_t sector = bio_end_sector(bio);

		__rq = elv_rb_find(&dd->sort_list[bio_data_dir(bio)], sector);
		if (__rq && elv_rq_merge_ok(__rq, bio)) {
			*req = __rq;
			return ELEVATOR_FRONT_MERGE;
		}
	}
	return ELEVATOR_NO_MERGE;
}

static void deadline_merged_request(struct request_queue *q, struct request *req, int type)
{
	struct deadline_data *dd = dd_of(q);

	// A front merge moved the start sector: the request changes place in its tree.
	if (type == ELEVATOR_FRONT_MERGE) {
		elv_rb_del(deadline_rb_root(dd, req), req);
		elv_rb_add(deadline_rb_root(dd, req), req);
	}
}

static void deadline_merged_requests(struct request_queue *q, struct request *req,
				     struct request *next)
{
	if (!list_empty(&req->queuelist) && !list_empty(&next->queuelist)) {
		if (time_before(next->fifo_time, req->fifo_time)) {
			list_move(&req->queuelist, &next->queuelist);
			req->fifo_time = next->fifo_time;
		}
	}
	deadline_remove_request(q, next);
}

static void deadline_move_request(struct deadline_data *dd, struct request *rq)
{
	struct request_queue *q = rq->q;
	const int data_dir = rq_data_dir(rq);

	dd->next_rq[READ] = nullptr;
	dd->next_rq[WRITE] = nullptr;
	dd->next_rq[data_dir] = deadline_latter_request(rq);
	deadline_remove_request(q, rq);
	elv_dispatch_add_tail(q, rq);
}

static inline bool deadline_check_fifo(struct deadline_data *dd, int ddir)
{
	struct request *rq = rq_entry_fifo(dd->fifo_list[ddir].next);

	return time_after_eq(jiffies, rq->fifo_time);
}

static int deadline_dispatch_requests(struct request_queue *q, int force)
{
	struct deadline_data *dd = dd_of(q);
	const bool reads = !list_empty(&dd->fifo_list[READ]);
	const bool writes = !list_empty(&dd->fifo_list[WRITE]);
	struct request *rq;
	int data_dir;

	(void)force;
	rq = dd->next_rq[WRITE] ? dd->next_rq[WRITE] : dd->next_rq[READ];
	if (rq && dd->batching < (unsigned int)dd->fifo_batch)
		goto dispatch_request;

	if (reads) {
		BUG_ON(RB_EMPTY_ROOT(&dd->sort_list[READ]));
		if (writes && (dd->starved++ >= (unsigned int)dd->writes_starved))
			goto dispatch_writes;
		data_dir = READ;
		goto dispatch_find_request;
	}
	if (writes) {
dispatch_writes:
		BUG_ON(RB_EMPTY_ROOT(&dd->sort_list[WRITE]));
		dd->starved = 0;
		data_dir = WRITE;
		goto dispatch_find_request;
	}
	return 0;

dispatch_find_request:
	if (deadline_check_fifo(dd, data_dir) || !dd->next_rq[data_dir])
		rq = rq_entry_fifo(dd->fifo_list[data_dir].next);
	else
		rq = dd->next_rq[data_dir];
	dd->batching = 0;

dispatch_request:
	dd->batching++;
	deadline_move_request(dd, rq);
	return 1;
}

static void deadline_exit_queue(struct elevator_queue *e)
{
	struct deadline_data *dd = (struct deadline_data *)e->elevator_data;

	BUG_ON(!list_empty(&dd->fifo_list[READ]));
	BUG_ON(!list_empty(&dd->fifo_list[WRITE]));
	kfree(dd);
}

static int deadline_init_queue(struct request_queue *q, struct elevator_type *e)
{
	struct deadline_data *dd;
	struct elevator_queue *eq;

	eq = elevator_alloc(q, e);
	if (!eq)
		return -ENOMEM;
	dd = (struct deadline_data *)kzalloc(sizeof(*dd), GFP_KERNEL);
	if (!dd) {
		kobject_put(&eq->kobj);
		return -ENOMEM;
	}
	eq->elevator_data = dd;

	INIT_LIST_HEAD(&dd->fifo_list[READ]);
	INIT_LIST_HEAD(&dd->fifo_list[WRITE]);
	dd->sort_list[READ] = RB_ROOT;
	dd->sort_list[WRITE] = RB_ROOT;
	dd->fifo_expire[READ] = read_expire;
	dd->fifo_expire[WRITE] = write_expire;
	dd->writes_starved = writes_starved;
	dd->front_merges = 1;
	dd->fifo_batch = fifo_batch;

	spin_lock_irq(q->queue_lock);
	q->elevator = eq;
	spin_unlock_irq(q->queue_lock);
	return 0;
}

// ---- tunables ---------------------------------------------------------------------------------

// No write is refused: the number parsed so far is taken, 0 without digits.
static int deadline_var_store(const char *page)
{
	return (int)simple_strtol(page, nullptr, 10);
}

#define SHOW_FUNCTION(__FUNC, __VAR, __CONV)                                       \
	static ssize_t __FUNC(struct elevator_queue *e, char *page)                \
	{                                                                          \
		struct deadline_data *dd = (struct deadline_data *)e->elevator_data; \
		int __data = __VAR;                                                \
		if (__CONV)                                                        \
			__data = jiffies_to_msecs(__data);                         \
		return sprintf(page, "%d\n", __data);                              \
	}
SHOW_FUNCTION(deadline_read_expire_show, dd->fifo_expire[READ], 1)
SHOW_FUNCTION(deadline_write_expire_show, dd->fifo_expire[WRITE], 1)
SHOW_FUNCTION(deadline_writes_starved_show, dd->writes_starved, 0)
SHOW_FUNCTION(deadline_front_merges_show, dd->front_merges, 0)
SHOW_FUNCTION(deadline_fifo_batch_show, dd->fifo_batch, 0)
#undef SHOW_FUNCTION

#define STORE_FUNCTION(__FUNC, __PTR, MIN, MAX, __CONV)                                  \
	static ssize_t __FUNC(struct elevator_queue *e, const char *page, size_t count)  \
	{                                                                                \
		struct deadline_data *dd = (struct deadline_data *)e->elevator_data;       \
		int __data = deadline_var_store(page);                                   \
		if (__data < (MIN))                                                      \
			__data = (MIN);                                                  \
		else if (__data > (MAX))                                                 \
			__data = (MAX);                                                  \
		if (__CONV)                                                              \
			*(__PTR) = (int)msecs_to_jiffies(__data);                        \
		else                                                                     \
			*(__PTR) = __data;                                               \
		return count;                                                            \
	}
STORE_FUNCTION(deadline_read_expire_store, &dd->fifo_expire[READ], 0, INT_MAX, 1)
STORE_FUNCTION(deadline_write_expire_store, &dd->fifo_expire[WRITE], 0, INT_MAX, 1)
STORE_FUNCTION(deadline_writes_starved_store, &dd->writes_starved, INT_MIN, INT_MAX, 0)
STORE_FUNCTION(deadline_front_merges_store, &dd->front_merges, 0, 1, 0)
STORE_FUNCTION(deadline_fifo_batch_store, &dd->fifo_batch, 0, INT_MAX, 0)
#undef STORE_FUNCTION

#define DD_ATTR(n)                                                                      \
	{ .attr = { .name = #n, .mode = 0644 }, .show = deadline_##n##_show,            \
	  .store = deadline_##n##_store }

static struct elv_fs_entry deadline_attrs[] = {
	DD_ATTR(read_expire),
	DD_ATTR(write_expire),
	DD_ATTR(writes_starved),
	DD_ATTR(front_merges),
	DD_ATTR(fifo_batch),
	{ .attr = { .name = nullptr, .mode = 0 }, .show = nullptr, .store = nullptr },
};

static struct elevator_type iosched_deadline = {
	.ops = {
		.elevator_merge_fn = deadline_merge,
		.elevator_merged_fn = deadline_merged_request,
		.elevator_merge_req_fn = deadline_merged_requests,
		.elevator_dispatch_fn = deadline_dispatch_requests,
		.elevator_add_req_fn = deadline_add_request,
		.elevator_former_req_fn = elv_rb_former_request,
		.elevator_latter_req_fn = elv_rb_latter_request,
		.elevator_init_fn = deadline_init_queue,
		.elevator_exit_fn = deadline_exit_queue,
	},
	.elevator_attrs = deadline_attrs,
	.elevator_name = "deadline",
	.elevator_owner = nullptr,
};

int __init deadline_init(void)
{
	return elv_register(&iosched_deadline);
}
