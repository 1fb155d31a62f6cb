// I/O contexts: a task's I/O priority and its per-queue scheduler records (io_cq), shared by
// threads cloned with CLONE_IO, freed when the last reference goes.
//
// Lock order: a queue's lock, then a context's lock. Paths that start from the context (release,
// exit of records) hold the context lock and only try the queue lock, retrying after a pause.
// Records are freed after an RCU grace period, so lookups under RCU and the queue lock need no
// context lock; the hint may be set racily.
#include "blk.h"
#include <norvo/iocontext.h>
#include <norvo/ioprio.h>
#include <norvo/slab.h>
#include <norvo/sched.h>
#include <norvo/rcupdate.h>
#include <norvo/delay.h>
#include <norvo/lockdep.h>
#include <norvo/printk.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/errno.h>

// Keeps one io_context per task or CLONE_IO group, and in it one io_cq for each queue the group
// has used. Each record is linked three ways: in the context's radix tree by queue id, in the
// context's list and in the queue's list. Two counts steer teardown. When active_ref reaches zero
// the scheduler's exit hook runs on the records, and when refcount reaches zero the records and
// then the context are freed. A queue can also drop its records first, through ioc_clear_queue.
static struct kmem_cache *iocontext_cachep;

// The caller must already hold a reference or, like get_task_io_context, the task lock that keeps
// the task's own reference in place. A count of zero means release has begun and cannot be undone.
void get_io_context(struct io_context *ioc)
{
	BUG_ON(atomic_long_read(&ioc->refcount) <= 0);
	atomic_long_inc(&ioc->refcount);
}
EXPORT_SYMBOL(get_io_context);

static void icq_free_icq_rcu(struct rcu_head *head)
{
	struct io_cq *icq = container_of(head, struct io_cq, __rcu_head);

	// The cache pointer comes from the record itself, so this callback needs neither the queue nor
	// its elevator.
	kmem_cache_free(icq->__rcu_icq_cache, icq);
}

static void ioc_exit_icq(struct io_cq *icq)
{
	struct elevator_type *et = icq->q->elevator->type;

	// A record can be exited by put_io_context_active and destroyed later; the flag keeps the
	// scheduler's hook from running twice.
	if (icq->flags & ICQ_EXITED)
		return;
	if (et->ops.elevator_exit_icq_fn)
		et->ops.elevator_exit_icq_fn(icq);
	icq->flags |= ICQ_EXITED;
}

// Both the context's lock and the queue's lock held.
static void ioc_destroy_icq(struct io_cq *icq)
{
	struct io_context *ioc = icq->ioc;
	struct request_queue *q = icq->q;
	struct elevator_type *et = q->elevator->type;

	radix_tree_delete(&ioc->icq_tree, icq->q->id);
	hlist_del_init(&icq->ioc_node);
	list_del_init(&icq->q_node);
	// A hint left behind would let ioc_lookup_icq return a record that is already on its way to
	// being freed.
	if (rcu_access_pointer(ioc->icq_hint) == icq)
		rcu_assign_pointer(ioc->icq_hint, nullptr);
	ioc_exit_icq(icq);
	// The union holds the list link until here; after the grace period it names the cache.
	icq->__rcu_icq_cache = et->icq_cache;
	call_rcu(&icq->__rcu_head, icq_free_icq_rcu);
}

// Runs as work after the last put found records still linked. Each round takes the list's first
// entry afresh, because ioc_clear_queue may have destroyed the previous one while the context lock
// was dropped.
static void ioc_release_fn(struct work_struct *work)
{
	struct io_context *ioc = container_of(work, struct io_context, release_work);
	unsigned long flags;

	spin_lock_irqsave(&ioc->lock, flags);
	while (!hlist_empty(&ioc->icq_list)) {
		struct io_cq *icq = hlist_entry(ioc->icq_list.first, struct io_cq, ioc_node);
		struct request_queue *q = icq->q;

		if (spin_trylock(q->queue_lock)) {
			ioc_destroy_icq(icq);
			spin_unlock(q->queue_lock);
		} else {
			// Dropping the context lock lets a holder of the queue lock that is waiting for it,
			// such as ioc_clear_queue, go on; spinning here with it held would deadlock.
			spin_unlock_irqrestore(&ioc->lock, flags);
			cpu_relax();
			spin_lock_irqsave(&ioc->lock, flags);
		}
	}
	spin_unlock_irqrestore(&ioc->lock, flags);
	kmem_cache_free(iocontext_cachep, ioc);
}

void put_io_context(struct io_context *ioc)
{
	unsigned long flags;
	bool free_ioc = false;

	if (ioc == nullptr)
		return;
	BUG_ON(atomic_long_read(&ioc->refcount) <= 0);
	// Destroying records needs their queues' locks, so that is left to the work item. A context
	// without records is freed here, but only after the unlock, since the lock lies inside it.
	if (atomic_long_dec_and_test(&ioc->refcount)) {
		spin_lock_irqsave(&ioc->lock, flags);
		if (!hlist_empty(&ioc->icq_list))
			queue_work(system_power_efficient_wq, &ioc->release_work);
		else
			free_ioc = true;
		spin_unlock_irqrestore(&ioc->lock, flags);
	}
	if (free_ioc)
		kmem_cache_free(iocontext_cachep, ioc);
}
EXPORT_SYMBOL(put_io_context);

// Gives up an active reference together with the plain one that goes with it. The last active user
// exits the records but leaves them linked, because plain references may still keep the context
// alive.
void put_io_context_active(struct io_context *ioc)
{
	unsigned long flags;
	struct io_cq *icq;

	if (!atomic_dec_and_test(&ioc->active_ref)) {
		put_io_context(ioc);
		return;
	}
retry:
	spin_lock_irqsave(&ioc->lock, flags);
	hlist_for_each_entry(icq, &ioc->icq_list, ioc_node) {
		if (icq->flags & ICQ_EXITED)
			continue;
		if (spin_trylock(icq->q->queue_lock)) {
			ioc_exit_icq(icq);
			spin_unlock(icq->q->queue_lock);
		} else {
			spin_unlock_irqrestore(&ioc->lock, flags);
			cpu_relax();
			// The list may have changed while unlocked, so the walk starts over. With three
			// records and the second queue busy, the next pass skips the first by its ICQ_EXITED
			// flag.
			goto retry;
		}
	}
	spin_unlock_irqrestore(&ioc->lock, flags);
	put_io_context(ioc);
}

void exit_io_context(struct task_struct *task)
{
	struct io_context *ioc;

	// Under the task lock, get_task_io_context either takes its reference before the pointer is
	// cleared or finds null.
	task_lock(task);
	ioc = task->io_context;
	task->io_context = nullptr;
	task_unlock(task);
	if (!ioc)
		return;
	atomic_dec(&ioc->nr_tasks);
	put_io_context_active(ioc);
}

void ioc_clear_queue(struct request_queue *q)
{
	lockdep_assert_held(q->queue_lock);
	while (!list_empty(&q->icq_list)) {
		struct io_cq *icq = list_entry(q->icq_list.next, struct io_cq, q_node);
		struct io_context *ioc = icq->ioc;

		// The queue lock is already held, so this follows the lock order and can wait instead of
		// trying.
		spin_lock(&ioc->lock);
		ioc_destroy_icq(icq);
		spin_unlock(&ioc->lock);
	}
}

// Returns 0 when the task has a context afterwards, even if another caller installed it first and
// the new one was freed. Allocation comes before task_lock because it may sleep.
int create_task_io_context(struct task_struct *task, gfp_t gfp_flags, int node)
{
	struct io_context *ioc;
	int ret;

	(void)node;
	ioc = (struct io_context *)kmem_cache_zalloc(iocontext_cachep, gfp_flags);
	if (unlikely(!ioc))
		return -ENOMEM;

	// This first reference belongs to the task and is dropped through exit_io_context.
	atomic_long_set(&ioc->refcount, 1);
	atomic_set(&ioc->nr_tasks, 1);
	atomic_set(&ioc->active_ref, 1);
	spin_lock_init(&ioc->lock);
	INIT_RADIX_TREE(&ioc->icq_tree, GFP_ATOMIC | __GFP_HIGH);
	INIT_HLIST_HEAD(&ioc->icq_list);
	INIT_WORK(&ioc->release_work, ioc_release_fn);

	// An exiting task gets no new context: it would never be put.
	task_lock(task);
	if (!task->io_context && (task == current || !(task->flags & PF_EXITING)))
		task->io_context = ioc;
	else
		kmem_cache_free(iocontext_cachep, ioc);
	ret = task->io_context ? 0 : -EBUSY;
	task_unlock(task);
	return ret;
}

// The caller gets its own reference and must put it. After a successful create the loop goes round
// again, to take that reference under the task lock.
struct io_context *get_task_io_context(struct task_struct *task, gfp_t gfp_flags, int node)
{
	struct io_context *ioc;

	if (gfp_flags & __GFP_WAIT)
		cond_resched();
	do {
		task_lock(task);
		ioc = task->io_context;
		if (likely(ioc)) {
			get_io_context(ioc);
			task_unlock(task);
			return ioc;
		}
		task_unlock(task);
	} while (!create_task_io_context(task, gfp_flags, node));
	return nullptr;
}
EXPORT_SYMBOL(get_task_io_context);

// The result stays valid only while the queue lock is held, since destroying a record needs that
// lock too.
struct io_cq *ioc_lookup_icq(struct io_context *ioc, struct request_queue *q)
{
	struct io_cq *icq;

	lockdep_assert_held(q->queue_lock);
	rcu_read_lock();
	icq = rcu_dereference(ioc->icq_hint);
	if (icq && icq->q == q)
		goto out;
	icq = (struct io_cq *)radix_tree_lookup(&ioc->icq_tree, q->id);
	if (icq && icq->q == q)
		rcu_assign_pointer(ioc->icq_hint, icq);
	else
		icq = nullptr;
out:
	rcu_read_unlock();
	return icq;
}
EXPORT_SYMBOL(ioc_lookup_icq);

struct io_cq *ioc_create_icq(struct io_context *ioc, struct request_queue *q, gfp_t gfp_mask)
{
	struct elevator_type *et = q->elevator->type;
	struct io_cq *icq;

	icq = (struct io_cq *)kmem_cache_zalloc(et->icq_cache, gfp_mask);
	if (!icq)
		return nullptr;
	// Tree nodes are set aside now because the insert below runs under two spinlocks and cannot
	// sleep. Success must be paired with radix_tree_preload_end.
	if (radix_tree_maybe_preload(gfp_mask) < 0) {
		kmem_cache_free(et->icq_cache, icq);
		return nullptr;
	}
	icq->ioc = ioc;
	icq->q = q;
	INIT_LIST_HEAD(&icq->q_node);
	INIT_HLIST_NODE(&icq->ioc_node);

	spin_lock_irq(q->queue_lock);
	spin_lock(&ioc->lock);
	if (likely(!radix_tree_insert(&ioc->icq_tree, q->id, icq))) {
		hlist_add_head(&icq->ioc_node, &ioc->icq_list);
		list_add(&icq->q_node, &q->icq_list);
		if (et->ops.elevator_init_icq_fn)
			et->ops.elevator_init_icq_fn(icq);
	} else {
		// Usually another task linked a record for this pair first, so ours is freed and theirs
		// returned.
		kmem_cache_free(et->icq_cache, icq);
		icq = ioc_lookup_icq(ioc, q);
		if (!icq)
			printk(KERN_ERR "cfq: icq link failed!\n");
	}
	spin_unlock(&ioc->lock);
	spin_unlock_irq(q->queue_lock);
	radix_tree_preload_end();
	return icq;
}

int copy_io(unsigned long clone_flags, struct task_struct *tsk)
{
	struct io_context *ioc = current->io_context;
	struct io_context *new_ioc;

	if (!ioc)
		return 0;
	if (clone_flags & CLONE_IO) {
		WARN_ON_ONCE(atomic_long_read(&ioc->refcount) < 1);
		WARN_ON_ONCE(atomic_read(&ioc->active_ref) < 1);
		WARN_ON_ONCE(atomic_read(&ioc->nr_tasks) < 1);
		ioc_task_link(ioc);
		tsk->io_context = ioc;
	} else if (ioprio_valid(ioc->ioprio)) {
		new_ioc = get_task_io_context(tsk, GFP_KERNEL, -1);
		if (unlikely(!new_ioc))
			return -ENOMEM;
		new_ioc->ioprio = ioc->ioprio;
		// The new context has two references, the task's and the one just taken; this drops the
		// second.
		put_io_context(new_ioc);
	}
	return 0;
}

// ---- request-allocation batching --------------------------------------------------------------

#define BLK_BATCH_TIME (HZ / 50)

// With nr_batching at 32, a count of 32 is batching at any time, a count of 5 only within a
// fiftieth of a second of last_waited, and a count of 0 not at all.
bool ioc_batching(struct request_queue *q, struct io_context *ioc)
{
	if (!ioc)
		return false;
	return ioc->nr_batch_requests == (int)q->nr_batching ||
	       (ioc->nr_batch_requests > 0 && time_before(jiffies, ioc->last_waited + BLK_BATCH_TIME));
}

void ioc_set_batching(struct request_queue *q, struct io_context *ioc)
{
	// A context still batching is left alone, so repeated calls neither refill its count nor
	// extend its time.
	if (!ioc || ioc_batching(q, ioc))
		return;
	ioc->nr_batch_requests = q->nr_batching;
	ioc->last_waited = jiffies;
}

static int __init blk_ioc_init(void)
{
	// SLAB_PANIC stops the boot on failure, so the result needs no check.
	iocontext_cachep = kmem_cache_create("blkdev_ioc", sizeof(struct io_context), 0,
					     SLAB_PANIC, nullptr);
	return 0;
}
subsys_initcall(blk_ioc_init);
