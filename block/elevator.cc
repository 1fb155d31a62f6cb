// The I/O scheduler framework: the registry of scheduler types, the instance on a single-queue
// request queue, the merge lookups (one-hit cache, end-sector hash, the scheduler's own), the six
// insertion points, sorted dispatch, and switching schedulers at run time.
//
// elv_list_lock guards the registry and is dropped around module loading. The queue lock covers
// every request-path call; a queue's sysfs_lock serialises switches with set-up and attribute
// writes; an instance's sysfs_lock serialises its "iosched" files with its teardown.
#include "blk.h"
#include <trace/events/block.h>
#include <norvo/iocontext.h>
#include <norvo/slab.h>
#include <norvo/module.h>
#include <norvo/umh.h>
#include <norvo/rcupdate.h>
#include <norvo/pm_runtime.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/errno.h>

static DEFINE_SPINLOCK(elv_list_lock);
static LIST_HEAD(elv_list);
static char chosen_elevator[ELV_NAME_MAX];

// ---- the end-sector hash ----------------------------------------------------------------------

static inline unsigned int elv_hash_bucket(sector_t key)
{
	return ((u32)key * 0x9E370001u) >> (32 - ELV_HASH_BITS);
}

void elv_rqhash_del(struct request_queue *q, struct request *rq)
{
	(void)q;
	if (rq->cmd_flags & REQ_HASHED) {
		hlist_del_init(&rq->hash);
		rq->cmd_flags &= ~REQ_HASHED;
	}
}

void elv_rqhash_add(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;

	BUG_ON(rq->cmd_flags & REQ_HASHED);
	hlist_add_head(&rq->hash, &e->hash[elv_hash_bucket(rq_end_sector(rq))]);
	rq->cmd_flags |= REQ_HASHED;
}

void elv_rqhash_reposition(struct request_queue *q, struct request *rq)
{
	elv_rqhash_del(q, rq);
	elv_rqhash_add(q, rq);
}

struct request *elv_rqhash_find(struct request_queue *q, sector_t offset)
{
	struct elevator_queue *e = q->elevator;
	struct hlist_node *next;
	struct request *rq;

	hlist_for_each_entry_safe(rq, next, &e->hash[elv_hash_bucket(offset)], hash) {
		BUG_ON(!(rq->cmd_flags & REQ_HASHED));
		// Requests that stopped being mergeable leave the hash when a lookup meets them.
		if (unlikely(!rq_mergeable(rq))) {
			elv_rqhash_del(q, rq);
			continue;
		}
		if (rq_end_sector(rq) == offset)
			return rq;
	}
	return nullptr;
}

// ---- the sector tree --------------------------------------------------------------------------

void elv_rb_add(struct rb_root *root, struct request *rq)
{
	struct rb_node **p = &root->rb_node;
	struct rb_node *parent = nullptr;

	while (*p) {
		struct request *__rq;

		parent = *p;
		__rq = rb_entry(parent, struct request, rb_node);
		if (blk_rq_pos(rq) < blk_rq_pos(__rq))
			p = &(*p)->rb_left;
		else
			p = &(*p)->rb_right;
	}
	rb_link_node(&rq->rb_node, parent, p);
	rb_insert_color(&rq->rb_node, root);
}
EXPORT_SYMBOL(elv_rb_add);

void elv_rb_del(struct rb_root *root, struct request *rq)
{
	BUG_ON(RB_EMPTY_NODE(&rq->rb_node));
	rb_erase(&rq->rb_node, root);
	RB_CLEAR_NODE(&rq->rb_node);
}
EXPORT_SYMBOL(elv_rb_del);

struct request *elv_rb_find(struct rb_root *root, sector_t sector)
{
	struct rb_node *n = root->rb_node;

	while (n) {
		struct request *rq = rb_entry(n, struct request, rb_node);

		if (sector < blk_rq_pos(rq))
			n = n->rb_left;
		else if (sector > blk_rq_pos(rq))
			n = n->rb_right;
		else
			return rq;
	}
	return nullptr;
}
EXPORT_SYMBOL(elv_rb_find);

struct request *elv_rb_former_request(struct request_queue *q, struct request *rq)
{
	struct rb_node *rbprev = rb_prev(&rq->rb_node);

	(void)q;
	return rbprev ? rb_entry_rq(rbprev) : nullptr;
}
EXPORT_SYMBOL(elv_rb_former_request);

struct request *elv_rb_latter_request(struct request_queue *q, struct request *rq)
{
	struct rb_node *rbnext = rb_next(&rq->rb_node);

	(void)q;
	return rbnext ? rb_entry_rq(rbnext) : nullptr;
}
EXPORT_SYMBOL(elv_rb_latter_request);

// ---- registry ---------------------------------------------------------------------------------

static struct elevator_type *elevator_find(const char *name)
{
	struct elevator_type *e;

	list_for_each_entry(e, &elv_list, list)
		if (!strcmp(e->elevator_name, name))
			return e;
	return nullptr;
}

void elevator_put_type(struct elevator_type *e)
{
	module_put(e->elevator_owner);
}

static struct elevator_type *elevator_get(const char *name, bool try_loading)
{
	struct elevator_type *e;

	spin_lock(&elv_list_lock);
	e = elevator_find(name);
	if (!e && try_loading) {
		spin_unlock(&elv_list_lock);
		request_module("%s-iosched", name);
		spin_lock(&elv_list_lock);
		e = elevator_find(name);
	}
	if (e && !try_module_get(e->elevator_owner))
		e = nullptr;
	spin_unlock(&elv_list_lock);
	return e;
}

int elv_register(struct elevator_type *e)
{
	const char *def = "";

	if (e->icq_size) {
		if (WARN_ON(e->icq_size < sizeof(struct io_cq)) ||
		    WARN_ON(e->icq_align < __alignof__(struct io_cq)))
			return -EINVAL;
		snprintf(e->icq_cache_name, sizeof(e->icq_cache_name), "%s_io_cq", e->elevator_name);
		e->icq_cache = kmem_cache_create(e->icq_cache_name, e->icq_size, e->icq_align, 0,
						 nullptr);
		if (!e->icq_cache)
			return -ENOMEM;
	}

	spin_lock(&elv_list_lock);
	if (elevator_find(e->elevator_name)) {
		spin_unlock(&elv_list_lock);
		if (e->icq_cache) {
			kmem_cache_destroy(e->icq_cache);
			e->icq_cache = nullptr;
		}
		return -EBUSY;
	}
	list_add_tail(&e->list, &elv_list);
	spin_unlock(&elv_list_lock);

	if (!strcmp(e->elevator_name, chosen_elevator) ||
	    (!*chosen_elevator && !strcmp(e->elevator_name, "cfq")))
		def = " (default)";
	printk(KERN_INFO "io scheduler %s registered%s\n", e->elevator_name, def);
	return 0;
}
EXPORT_SYMBOL(elv_register);

void elv_unregister(struct elevator_type *e)
{
	spin_lock(&elv_list_lock);
	list_del_init(&e->list);
	spin_unlock(&elv_list_lock);
	// io_cq records are freed after a grace period: wait for those callbacks first.
	if (e->icq_cache) {
		rcu_barrier();
		kmem_cache_destroy(e->icq_cache);
		e->icq_cache = nullptr;
	}
}
EXPORT_SYMBOL(elv_unregister);

static int __init elevator_setup_param(char *str)
{
	strlcpy(chosen_elevator, str, sizeof(chosen_elevator));
	return 1;
}
__setup("elevator=", elevator_setup_param);

int elevator_setup(char *str)
{
	return elevator_setup_param(str);
}

void load_default_elevator_module(void)
{
	struct elevator_type *e;

	if (!chosen_elevator[0])
		return;
	spin_lock(&elv_list_lock);
	e = elevator_find(chosen_elevator);
	spin_unlock(&elv_list_lock);
	if (!e)
		request_module("%s-iosched", chosen_elevator);
}

// The built-in schedulers register in this order, whatever the link order of their files.
static int __init elv_builtin_init(void)
{
	noop_init();
	deadline_init();
	cfq_init();
	return 0;
}
device_initcall(elv_builtin_init);

// ---- instances and their sysfs directory ------------------------------------------------------

static ssize_t elv_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	struct elv_fs_entry *entry = container_of(attr, struct elv_fs_entry, attr);
	struct elevator_queue *e = container_of(kobj, struct elevator_queue, kobj);
	ssize_t error;

	if (!entry->show)
		return -EIO;
	mutex_lock(&e->sysfs_lock);
	error = e->type ? entry->show(e, page) : -ENOENT;
	mutex_unlock(&e->sysfs_lock);
	return error;
}

static ssize_t elv_attr_store(struct kobject *kobj, struct attribute *attr, const char *page,
			      size_t length)
{
	struct elv_fs_entry *entry = container_of(attr, struct elv_fs_entry, attr);
	struct elevator_queue *e = container_of(kobj, struct elevator_queue, kobj);
	ssize_t error;

	if (!entry->store)
		return -EIO;
	mutex_lock(&e->sysfs_lock);
	error = e->type ? entry->store(e, page, length) : -ENOENT;
	mutex_unlock(&e->sysfs_lock);
	return error;
}

static const struct sysfs_ops elv_sysfs_ops = {
	.show = elv_attr_show,
	.store = elv_attr_store,
};

static void elevator_release(struct kobject *kobj)
{
	struct elevator_queue *e = container_of(kobj, struct elevator_queue, kobj);

	elevator_put_type(e->type);
	kfree(e);
}

static struct kobj_type elv_ktype = {
	.release = elevator_release,
	.sysfs_ops = &elv_sysfs_ops,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

// The instance holds a reference to its type of its own, which its release drops: a scheduler's
// init that fails after allocating puts the instance and with it that reference, and its caller
// puts the one it took to look the type up, whatever the outcome.
struct elevator_queue *elevator_alloc(struct request_queue *q, struct elevator_type *e)
{
	struct elevator_queue *eq;

	(void)q;
	eq = (struct elevator_queue *)kzalloc(sizeof(*eq), GFP_KERNEL);
	if (unlikely(!eq))
		return nullptr;
	__module_get(e->elevator_owner);
	eq->type = e;
	kobject_init(&eq->kobj, &elv_ktype);
	mutex_init(&eq->sysfs_lock);
	for (int i = 0; i < ELV_HASH_SIZE; i++)
		INIT_HLIST_HEAD(&eq->hash[i]);
	return eq;
}
EXPORT_SYMBOL(elevator_alloc);

void elevator_exit(struct elevator_queue *e)
{
	mutex_lock(&e->sysfs_lock);
	if (e->type->ops.elevator_exit_fn)
		e->type->ops.elevator_exit_fn(e);
	mutex_unlock(&e->sysfs_lock);
	kobject_put(&e->kobj);
}
EXPORT_SYMBOL(elevator_exit);

int elevator_init(struct request_queue *q, const char *name)
{
	struct elevator_type *e = nullptr;
	int err;

	if (unlikely(q->elevator))
		return 0;
	INIT_LIST_HEAD(&q->queue_head);
	q->last_merge = nullptr;
	q->end_sector = 0;
	q->boundary_rq = nullptr;

	if (name) {
		e = elevator_get(name, true);
		if (!e)
			return -EINVAL;
	}
	// No module is loaded while queues are set up at start-up: only what is built in.
	if (!e && *chosen_elevator) {
		e = elevator_get(chosen_elevator, false);
		if (!e)
			printk(KERN_ERR "I/O scheduler %s not found\n", chosen_elevator);
	}
	if (!e) {
		e = elevator_get("cfq", false);
		if (!e) {
			printk(KERN_ERR "Default I/O scheduler not found. Using noop.\n");
			e = elevator_get("noop", false);
		}
	}
	if (!e)
		return -EINVAL;

	err = e->ops.elevator_init_fn(q, e);
	elevator_put_type(e);
	return err;
}
EXPORT_SYMBOL(elevator_init);

int elv_register_queue(struct request_queue *q)
{
	struct elevator_queue *e = q->elevator;
	int error;

	error = kobject_add(&e->kobj, &q->kobj, "%s", "iosched");
	if (!error) {
		struct elv_fs_entry *attr = e->type->elevator_attrs;

		if (attr) {
			while (attr->attr.name) {
				if (sysfs_create_file(&e->kobj, &attr->attr))
					break;
				attr++;
			}
		}
		kobject_uevent(&e->kobj, KOBJ_ADD);
		e->registered = 1;
	}
	return error;
}
EXPORT_SYMBOL(elv_register_queue);

void elv_unregister_queue(struct request_queue *q)
{
	if (q) {
		struct elevator_queue *e = q->elevator;

		kobject_uevent(&e->kobj, KOBJ_REMOVE);
		kobject_del(&e->kobj);
		e->registered = 0;
	}
}
EXPORT_SYMBOL(elv_unregister_queue);

// ---- switching --------------------------------------------------------------------------------

static int elevator_switch(struct request_queue *q, struct elevator_type *new_e)
{
	struct elevator_queue *old = q->elevator;
	bool registered = old->registered;
	int err;

	// Bypass drains every request with scheduler data; from here on requests go straight to
	// the dispatch list without merging, so nothing refers to the old instance while it is
	// torn down.
	blk_queue_bypass_start(q);
	if (registered)
		elv_unregister_queue(q);

	// Submitters read q->elevator more than once under the queue lock (the merge lookups
	// do): it may change only under that lock, never between their reads. The new instance
	// publishes itself the same way once it is whole.
	spin_lock_irq(q->queue_lock);
	ioc_clear_queue(q);
	q->elevator = nullptr;
	spin_unlock_irq(q->queue_lock);

	err = new_e->ops.elevator_init_fn(q, new_e);
	elevator_put_type(new_e);
	if (err)
		goto fail_init;
	if (registered) {
		err = elv_register_queue(q);
		if (err)
			goto fail_register;
	}
	elevator_exit(old);
	blk_queue_bypass_end(q);
	return 0;

fail_register: {
	struct elevator_queue *failed = q->elevator;

	spin_lock_irq(q->queue_lock);
	q->elevator = nullptr;
	spin_unlock_irq(q->queue_lock);
	elevator_exit(failed);
}
fail_init:
	spin_lock_irq(q->queue_lock);
	q->elevator = old;
	spin_unlock_irq(q->queue_lock);
	if (registered)
		elv_register_queue(q);
	blk_queue_bypass_end(q);
	return err;
}

static int __elevator_change(struct request_queue *q, const char *name)
{
	char elevator_name[ELV_NAME_MAX];
	struct elevator_type *e;

	if (!q->elevator)
		return -ENXIO;
	strlcpy(elevator_name, name, sizeof(elevator_name));
	e = elevator_get(strim(elevator_name), true);
	if (!e) {
		printk(KERN_ERR "elevator: type %s not found\n", elevator_name);
		return -EINVAL;
	}
	if (!strcmp(strim(elevator_name), q->elevator->type->elevator_name)) {
		elevator_put_type(e);
		return 0;
	}
	return elevator_switch(q, e);
}

int elevator_change(struct request_queue *q, const char *name)
{
	int ret;

	mutex_lock(&q->sysfs_lock);
	ret = __elevator_change(q, name);
	mutex_unlock(&q->sysfs_lock);
	return ret;
}
EXPORT_SYMBOL(elevator_change);

ssize_t elv_iosched_store(struct request_queue *q, const char *name, size_t count)
{
	int ret;

	if (!q->elevator)
		return count;
	ret = __elevator_change(q, name);
	if (!ret)
		return count;
	printk(KERN_ERR "elevator: switch to %s failed\n", name);
	return ret;
}

ssize_t elv_iosched_show(struct request_queue *q, char *name)
{
	struct elevator_queue *e = q->elevator;
	struct elevator_type *__e;
	int len = 0;

	if (!q->elevator || !blk_queue_flag(q, QF_STACKABLE))
		return sprintf(name, "none\n");

	spin_lock(&elv_list_lock);
	list_for_each_entry(__e, &elv_list, list) {
		if (!strcmp(e->type->elevator_name, __e->elevator_name))
			len += sprintf(name + len, "[%s] ", __e->elevator_name);
		else
			len += sprintf(name + len, "%s ", __e->elevator_name);
	}
	spin_unlock(&elv_list_lock);
	len += sprintf(len + name, "\n");
	return len;
}

// ---- the request path -------------------------------------------------------------------------

bool elv_rq_merge_ok(struct request *rq, struct bio *bio)
{
	struct request_queue *q = rq->q;
	struct elevator_queue *e = q->elevator;

	if (!blk_rq_merge_ok(rq, bio))
		return false;
	if (e && e->type->ops.elevator_allow_merge_fn)
		return e->type->ops.elevator_allow_merge_fn(q, rq, bio);
	return true;
}
EXPORT_SYMBOL(elv_rq_merge_ok);

int elv_merge(struct request_queue *q, struct request **req, struct bio *bio)
{
	struct elevator_queue *e = q->elevator;
	struct request *__rq;
	int ret;

	// A bypassing queue is between schedulers: its requests carry no scheduler data and
	// the instance may be half built or on its way out.
	if (blk_queue_nomerges(q) || blk_queue_bypass(q))
		return ELEVATOR_NO_MERGE;
	if (q->last_merge && elv_rq_merge_ok(q->last_merge, bio)) {
		ret = blk_try_merge(q->last_merge, bio);
		if (ret != ELEVATOR_NO_MERGE) {
			*req = q->last_merge;
			return ret;
		}
	}
	if (blk_queue_noxmerges(q))
		return ELEVATOR_NO_MERGE;
	if (!e)
		return ELEVATOR_NO_MERGE;

	__rq = elv_rqhash_find(q, bio->bi_iter.bi_sector);
	if (__rq && elv_rq_merge_ok(__rq, bio)) {
		*req = __rq;
		return ELEVATOR_BACK_MERGE;
	}
	if (e->type->ops.elevator_merge_fn)
		return e->type->ops.elevator_merge_fn(q, req, bio);
	return ELEVATOR_NO_MERGE;
}

void elv_merged_request(struct request_queue *q, struct request *rq, int type)
{
	struct elevator_queue *e = q->elevator;

	if (e->type->ops.elevator_merged_fn)
		e->type->ops.elevator_merged_fn(q, rq, type);
	if (type == ELEVATOR_BACK_MERGE)
		elv_rqhash_reposition(q, rq);
	q->last_merge = rq;
}

void elv_merge_requests(struct request_queue *q, struct request *rq, struct request *next)
{
	struct elevator_queue *e = q->elevator;
	const bool next_sorted = next->cmd_flags & REQ_SORTED;

	if (next_sorted && e->type->ops.elevator_merge_req_fn)
		e->type->ops.elevator_merge_req_fn(q, rq, next);
	elv_rqhash_reposition(q, rq);
	if (next_sorted) {
		elv_rqhash_del(q, next);
		q->nr_sorted--;
	}
	q->last_merge = rq;
}

void elv_bio_merged(struct request_queue *q, struct request *rq, struct bio *bio)
{
	struct elevator_queue *e = q->elevator;

	if (e && e->type->ops.elevator_bio_merged_fn)
		e->type->ops.elevator_bio_merged_fn(q, rq, bio);
}

struct request *elv_latter_request(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;

	if (e && e->type->ops.elevator_latter_req_fn)
		return e->type->ops.elevator_latter_req_fn(q, rq);
	return nullptr;
}

struct request *elv_former_request(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;

	if (e && e->type->ops.elevator_former_req_fn)
		return e->type->ops.elevator_former_req_fn(q, rq);
	return nullptr;
}

int elv_set_request(struct request_queue *q, struct request *rq, struct bio *bio, gfp_t gfp)
{
	struct elevator_queue *e = q->elevator;

	if (e && e->type->ops.elevator_set_req_fn)
		return e->type->ops.elevator_set_req_fn(q, rq, bio, gfp);
	return 0;
}

void elv_put_request(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;

	if (e && e->type->ops.elevator_put_req_fn)
		e->type->ops.elevator_put_req_fn(rq);
}

int elv_may_queue(struct request_queue *q, int rw)
{
	struct elevator_queue *e = q->elevator;

	if (e && e->type->ops.elevator_may_queue_fn)
		return e->type->ops.elevator_may_queue_fn(q, rw);
	return ELV_MQUEUE_MAY;
}

void elv_activate_rq(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;

	if (e && e->type->ops.elevator_activate_req_fn)
		e->type->ops.elevator_activate_req_fn(q, rq);
}

void elv_deactivate_rq(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;

	if (e && e->type->ops.elevator_deactivate_req_fn)
		e->type->ops.elevator_deactivate_req_fn(q, rq);
}

void elv_completed_request(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;

	if (blk_rq_accounted(rq)) {
		q->in_flight[rq_sync_class(rq)]--;
		if ((rq->cmd_flags & REQ_SORTED) && e && e->type->ops.elevator_completed_req_fn)
			e->type->ops.elevator_completed_req_fn(q, rq);
	}
}

void elv_dispatch_sort(struct request_queue *q, struct request *rq)
{
	sector_t boundary;
	struct list_head *entry;

	if (q->last_merge == rq)
		q->last_merge = nullptr;
	elv_rqhash_del(q, rq);
	q->nr_sorted--;

	// One ascending sweep from the boundary, wrapping round once.
	boundary = q->end_sector;
	list_for_each_prev(entry, &q->queue_head) {
		struct request *pos = list_entry_rq(entry);

		if ((rq->cmd_flags & REQ_DISCARD) != (pos->cmd_flags & REQ_DISCARD))
			break;
		if (rq_data_dir(rq) != rq_data_dir(pos))
			break;
		if (pos->cmd_flags & (REQ_STARTED | REQ_SOFTBARRIER))
			break;
		if (blk_rq_pos(rq) >= boundary) {
			if (blk_rq_pos(pos) < boundary)
				continue;
		} else {
			if (blk_rq_pos(pos) >= boundary)
				break;
		}
		if (blk_rq_pos(rq) >= blk_rq_pos(pos))
			break;
	}
	list_add(&rq->queuelist, entry);
}
EXPORT_SYMBOL(elv_dispatch_sort);

void elv_dispatch_add_tail(struct request_queue *q, struct request *rq)
{
	if (q->last_merge == rq)
		q->last_merge = nullptr;
	elv_rqhash_del(q, rq);
	q->nr_sorted--;
	q->end_sector = rq_end_sector(rq);
	q->boundary_rq = rq;
	list_add_tail(&rq->queuelist, &q->queue_head);
}
EXPORT_SYMBOL(elv_dispatch_add_tail);

void elv_drain_elevator(struct request_queue *q)
{
	static int printed;

	if (!q->elevator)
		return;
	while (q->elevator->type->ops.elevator_dispatch_fn(q, 1))
		;
	if (q->nr_sorted && printed++ < 10) {
		printk(KERN_ERR "%s: forced dispatching is broken (nr_sorted=%u), please report "
				"this\n",
		       q->elevator->type->elevator_name, q->nr_sorted);
	}
}

void __elv_add_request(struct request_queue *q, struct request *rq, int where)
{
	if (q->dev && !(rq->cmd_flags & REQ_PM) && q->nr_pending++ == 0 &&
	    (q->rpm_status == RPM_SUSPENDED || q->rpm_status == RPM_SUSPENDING))
		pm_request_resume(q->dev);

	trace_block_rq_insert(q, rq);
	rq->q = q;

	if (rq->cmd_flags & REQ_SOFTBARRIER) {
		if (rq->cmd_type == REQ_TYPE_FS) {
			q->end_sector = rq_end_sector(rq);
			q->boundary_rq = rq;
		}
	} else if (!(rq->cmd_flags & REQ_ELVPRIV) &&
		   (where == ELEVATOR_INSERT_SORT || where == ELEVATOR_INSERT_SORT_MERGE)) {
		where = ELEVATOR_INSERT_BACK;
	}

	switch (where) {
	case ELEVATOR_INSERT_REQUEUE:
	case ELEVATOR_INSERT_FRONT:
		rq->cmd_flags |= REQ_SOFTBARRIER;
		list_add(&rq->queuelist, &q->queue_head);
		break;

	case ELEVATOR_INSERT_BACK:
		rq->cmd_flags |= REQ_SOFTBARRIER;
		elv_drain_elevator(q);
		list_add_tail(&rq->queuelist, &q->queue_head);
		__blk_run_queue(q);
		break;

	case ELEVATOR_INSERT_SORT_MERGE:
		if (!blk_queue_nomerges(q) && q->last_merge &&
		    blk_attempt_req_merge(q, q->last_merge, rq))
			break;
		if (!blk_queue_noxmerges(q)) {
			struct request *__rq;
			bool merged = false;

			while ((__rq = elv_rqhash_find(q, blk_rq_pos(rq)))) {
				if (!blk_attempt_req_merge(q, __rq, rq))
					break;
				merged = true;
				rq = __rq;
			}
			if (merged)
				break;
		}
		[[fallthrough]];
	case ELEVATOR_INSERT_SORT:
		BUG_ON(rq->cmd_type != REQ_TYPE_FS);
		rq->cmd_flags |= REQ_SORTED;
		q->nr_sorted++;
		if (rq_mergeable(rq)) {
			elv_rqhash_add(q, rq);
			if (!q->last_merge)
				q->last_merge = rq;
		}
		q->elevator->type->ops.elevator_add_req_fn(q, rq);
		break;

	case ELEVATOR_INSERT_FLUSH:
		rq->cmd_flags |= REQ_SOFTBARRIER;
		blk_insert_flush(rq);
		break;

	default:
		printk(KERN_ERR "%s: bad insertion point %d\n", "__elv_add_request", where);
		BUG();
	}
}
EXPORT_SYMBOL(__elv_add_request);

void elv_add_request(struct request_queue *q, struct request *rq, int where)
{
	unsigned long flags;

	spin_lock_irqsave(q->queue_lock, flags);
	__elv_add_request(q, rq, where);
	spin_unlock_irqrestore(q->queue_lock, flags);
}
EXPORT_SYMBOL(elv_add_request);

void elv_requeue_request(struct request_queue *q, struct request *rq)
{
	if (blk_rq_accounted(rq)) {
		q->in_flight[rq_sync_class(rq)]--;
		if (rq->cmd_flags & REQ_SORTED)
			elv_deactivate_rq(q, rq);
	}
	rq->cmd_flags &= ~REQ_STARTED;
	if (q->dev && !(rq->cmd_flags & REQ_PM))
		q->nr_pending--;
	__elv_add_request(q, rq, ELEVATOR_INSERT_REQUEUE);
}
