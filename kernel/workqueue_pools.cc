// Work queues, the pools side: worker pools and their unbound variants keyed by attributes, the
// pool_workqueues that link a queue to its pools, creating and destroying queues and changing
// their attributes, the helpers built on the system queues, freezing, the pools' part in CPU
// hot-plug, and start-up. The workers themselves, queueing and flushing are in workqueue.cc.
#define MODULE_PARAM_PREFIX "workqueue."
#include <norvo/cpu.h>
#include <norvo/export.h>
#include <norvo/workqueue.h>
#include <norvo/lockdep.h>
#include <norvo/kthread.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/spinlock.h>
#include <norvo/mutex.h>
#include <norvo/completion.h>
#include <norvo/wait.h>
#include <norvo/cpumask.h>
#include <norvo/bitmap.h>
#include <norvo/bitops.h>
#include <norvo/hardirq.h>
#include <norvo/irqflags.h>
#include <norvo/jiffies.h>
#include <norvo/timer.h>
#include <norvo/rcupdate.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/init.h>
#include <norvo/moduleparam.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/err.h>
#include <norvo/numa.h>
#include <norvo/panic.h>
#include <norvo/notifier.h>
#include <norvo/device.h>
#include <asm/cache.h>
#include "workqueue_internal.h"

// Allocates pool_workqueue objects aligned to 1 << WORK_STRUCT_FLAG_BITS bytes. init_pwq() checks
// that alignment, because the low bits of a work item's data word carry flags beside the pointer.
static struct kmem_cache *pwq_cache;

// Written under wq_pool_mutex. pwq_adjust_max_active() reads it under the queue's own mutex, so
// after a change every listed queue has to be walked for the new value to take effect.
static bool workqueue_freezing;

// Unbound pools by attribute hash, guarded by wq_pool_mutex. Queues with equal nice level and CPU
// mask find the same pool here and share it by reference count.
static struct hlist_head unbound_pool_hash[1 << UNBOUND_POOL_HASH_ORDER];

// Templates indexed by the high-priority bit: entry 0 is for normal queues, entry 1 for WQ_HIGHPRI
// ones. They are filled at start-up and copied from when an unbound queue is created.
static struct workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
static struct workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];

// Read when a queue is created, so it decides for good whether a WQ_POWER_EFFICIENT queue is
// unbound. Mode 0444 keeps it from being changed through sysfs later.
static bool wq_power_efficient;
module_param_named(power_efficient, wq_power_efficient, bool, 0444);
static bool wq_disable_numa;
module_param_named(disable_numa, wq_disable_numa, bool, 0444);

// ---- Pools ----

static int init_worker_pool(struct worker_pool *pool)
{
	spin_lock_init(&pool->lock);
	pool->id = -1;
	pool->cpu = -1;
	pool->node = NUMA_NO_NODE;
	// Every pool starts out tied to no CPU. Start-up clears the flag for CPUs already online, and
	// rebind_workers() clears it for those that come up later.
	pool->flags |= POOL_DISASSOCIATED;
	INIT_LIST_HEAD(&pool->worklist);
	INIT_LIST_HEAD(&pool->idle_list);
	setup_timer_key(&pool->idle_timer, TIMER_FLAG_DEFERRABLE, idle_worker_timeout,
			(unsigned long)pool);
	setup_timer(&pool->mayday_timer, pool_mayday_timeout, (unsigned long)pool);
	for (auto &h : pool->busy_hash)
		INIT_HLIST_HEAD(&h);
	mutex_init(&pool->manager_arb);
	mutex_init(&pool->attach_mutex);
	INIT_LIST_HEAD(&pool->workers);
	INIT_HLIST_NODE(&pool->hash_node);
	pool->refcnt = 1;
	atomic_set(&pool->nr_running, 0);
	pool->attrs = alloc_workqueue_attrs(GFP_KERNEL);
	if (!pool->attrs)
		return -ENOMEM;
	return 0;
}

static int worker_pool_assign_id(struct worker_pool *pool)
{
	lockdep_assert_held(&wq_pool_mutex);
	for (int id = 0; id < WQ_MAX_POOLS; id++) {
		if (!worker_pool_idr[id]) {
			pool->id = id;
			WRITE_ONCE(worker_pool_idr[id], pool);
			return 0;
		}
	}
	return -ENOSPC;
}

void copy_workqueue_attrs(struct workqueue_attrs *to, const struct workqueue_attrs *from)
{
	to->nice = from->nice;
	cpumask_copy(to->cpumask, from->cpumask);
	to->no_numa = from->no_numa;
}

static u32 wqattrs_hash(const struct workqueue_attrs *attrs)
{
	u32 hash = (u32)attrs->nice * 0x9e370001U;

	for (unsigned int i = 0; i < BITS_TO_LONGS(NR_CPUS); i++)
		hash = (hash ^ (u32)cpumask_bits(attrs->cpumask)[i]) * 0x9e370001U;
	return hash >> (32 - UNBOUND_POOL_HASH_ORDER);
}

static bool wqattrs_equal(const struct workqueue_attrs *a, const struct workqueue_attrs *b)
{
	return a->nice == b->nice && cpumask_equal(a->cpumask, b->cpumask);
}

static void put_unbound_pool(struct worker_pool *pool)
{
	DECLARE_COMPLETION_ONSTACK(detach_completion);
	struct worker *worker;

	lockdep_assert_held(&wq_pool_mutex);
	if (--pool->refcnt)
		return;
	if (WARN_ON(!(pool->cpu < 0)) || WARN_ON(!list_empty(&pool->worklist)))
		return;

	if (pool->id >= 0)
		WRITE_ONCE(worker_pool_idr[pool->id], NULL);
	hlist_del_init(&pool->hash_node);

	// Holding the manager arbitration keeps any worker from creating more.
	mutex_lock(&pool->manager_arb);
	spin_lock_irq(&pool->lock);
	// Ends because destroy_worker() takes the worker off the idle list. With no references and no
	// pending work all workers should be idle by now, which the check after the loop verifies.
	while ((worker = first_idle_worker(pool)))
		destroy_worker(worker);
	WARN_ON(pool->nr_workers || pool->nr_idle);
	spin_unlock_irq(&pool->lock);

	// The list test and the publishing of the completion share one attach_mutex section, so a
	// worker detaching under that mutex cannot slip in between and leave this wait without a
	// wake-up. The completion is on this stack, so the function must not return before it has
	// fired.
	mutex_lock(&pool->attach_mutex);
	if (!list_empty(&pool->workers))
		pool->detach_completion = &detach_completion;
	mutex_unlock(&pool->attach_mutex);
	if (pool->detach_completion)
		wait_for_completion(pool->detach_completion);
	mutex_unlock(&pool->manager_arb);

	// Both timer handlers get the pool as their argument. The _sync form also waits for a handler
	// already running, which plain deletion would not.
	del_timer_sync(&pool->idle_timer);
	del_timer_sync(&pool->mayday_timer);

	// Lock-free readers of data words may still look at the pool.
	synchronize_sched_expedited();
	free_workqueue_attrs(pool->attrs);
	kfree(pool);
}

static struct worker_pool *get_unbound_pool(const struct workqueue_attrs *attrs)
{
	u32 hash = wqattrs_hash(attrs);
	struct worker_pool *pool;

	lockdep_assert_held(&wq_pool_mutex);
	hlist_for_each_entry(pool, &unbound_pool_hash[hash], hash_node) {
		if (wqattrs_equal(pool->attrs, attrs)) {
			pool->refcnt++;
			return pool;
		}
	}

	pool = (struct worker_pool *)kzalloc(sizeof(*pool), GFP_KERNEL);
	if (!pool)
		return NULL;
	if (init_worker_pool(pool) < 0)
		goto fail;
	copy_workqueue_attrs(pool->attrs, attrs);
	// The pool may serve queues that differ in no_numa, so the value of whoever asked first must
	// not stick to it.
	pool->attrs->no_numa = false;
	if (worker_pool_assign_id(pool) < 0)
		goto fail;
	if (!create_worker(pool))
		goto fail;
	// Hashed last, once the pool can really run work.
	hlist_add_head(&pool->hash_node, &unbound_pool_hash[hash]);
	return pool;
fail:
	// With attrs present, init_worker_pool() completed and left refcnt at 1, so a single put runs
	// the whole teardown. Without attrs there is nothing but the bare memory to release.
	if (pool->attrs)
		put_unbound_pool(pool);
	else
		kfree(pool);
	return NULL;
}

// ---- pool_workqueues ----

static void pwq_unbound_release_workfn(struct work_struct *work)
{
	struct pool_workqueue *pwq = container_of(work, struct pool_workqueue, unbound_release_work);
	struct workqueue_struct *wq = pwq->wq;
	struct worker_pool *pool = pwq->pool;
	bool is_last;

	if (WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND)))
		return;

	mutex_lock(&wq->mutex);
	list_del(&pwq->pwqs_node);
	// Sampled under the mutex that guards the list. When attributes change, the replacement is
	// linked before the old one is put, so the list becomes empty only when the queue is being
	// destroyed.
	is_last = list_empty(&wq->pwqs);
	mutex_unlock(&wq->mutex);

	mutex_lock(&wq_pool_mutex);
	put_unbound_pool(pool);
	mutex_unlock(&wq_pool_mutex);

	// Readers such as workqueue_congested() use the pool_workqueue under sched RCU alone. It is
	// off the list by now, and this waits out those that had already found it.
	synchronize_sched_expedited();
	kmem_cache_free(pwq_cache, pwq);
	if (is_last) {
		free_workqueue_attrs(wq->unbound_attrs);
		kfree(wq->rescuer);
		kfree(wq);
	}
}

static void pwq_adjust_max_active(struct pool_workqueue *pwq)
{
	struct workqueue_struct *wq = pwq->wq;
	bool freezable = wq->flags & WQ_FREEZABLE;

	lockdep_assert_held(&wq->mutex);
	// Spares the pool lock when nothing changes. A freezable queue cannot take this shortcut,
	// because its right value also depends on workqueue_freezing.
	if (!freezable && pwq->max_active == wq->saved_max_active)
		return;

	spin_lock_irq(&pwq->pool->lock);
	if (!freezable || !workqueue_freezing) {
		pwq->max_active = wq->saved_max_active;
		while (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active)
			pwq_activate_first_delayed(pwq);
		wake_up_worker(pwq->pool);
	} else {
		pwq->max_active = 0;
	}
	spin_unlock_irq(&pwq->pool->lock);
}

static void init_pwq(struct pool_workqueue *pwq, struct workqueue_struct *wq,
		     struct worker_pool *pool)
{
	BUG_ON((unsigned long)pwq & WORK_STRUCT_FLAG_MASK);
	memset(pwq, 0, sizeof(*pwq));
	pwq->pool = pool;
	pwq->wq = wq;
	// Flush colours count from 0, so -1 says that no flush is waiting on this pool_workqueue.
	pwq->flush_color = -1;
	pwq->refcnt = 1;
	INIT_LIST_HEAD(&pwq->delayed_works);
	INIT_LIST_HEAD(&pwq->pwqs_node);
	INIT_LIST_HEAD(&pwq->mayday_node);
	INIT_WORK(&pwq->unbound_release_work, pwq_unbound_release_workfn);
}

static void link_pwq(struct pool_workqueue *pwq)
{
	struct workqueue_struct *wq = pwq->wq;

	lockdep_assert_held(&wq->mutex);
	if (!list_empty(&pwq->pwqs_node))
		return;
	pwq->work_color = wq->work_color;
	// max_active is still 0 from init_pwq() while the saved limit is at least 1, so the shortcut
	// there is not taken and the limit is really set.
	pwq_adjust_max_active(pwq);
	__list_add_rcu(&pwq->pwqs_node, &wq->pwqs, wq->pwqs.next);
}

static struct pool_workqueue *alloc_unbound_pwq(struct workqueue_struct *wq,
						const struct workqueue_attrs *attrs)
{
	struct worker_pool *pool;
	struct pool_workqueue *pwq;

	lockdep_assert_held(&wq_pool_mutex);
	pool = get_unbound_pool(attrs);
	if (!pool)
		return NULL;
	pwq = (struct pool_workqueue *)kmem_cache_alloc(pwq_cache, GFP_KERNEL);
	if (!pwq) {
		put_unbound_pool(pool);
		return NULL;
	}
	init_pwq(pwq, wq, pool);
	return pwq;
}

struct workqueue_attrs *alloc_workqueue_attrs(gfp_t gfp_mask)
{
	struct workqueue_attrs *attrs =
		(struct workqueue_attrs *)kzalloc(sizeof(*attrs), gfp_mask);

	if (attrs)
		cpumask_copy(attrs->cpumask, cpu_possible_mask);
	return attrs;
}

void free_workqueue_attrs(struct workqueue_attrs *attrs)
{
	kfree(attrs);
}

int apply_workqueue_attrs(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
{
	struct workqueue_attrs *new_attrs;
	struct pool_workqueue *dfl_pwq, *old_pwq, *old_dfl;

	if (WARN_ON(!(wq->flags & WQ_UNBOUND)))
		return -EINVAL;
	// An ordered queue gets its attributes once, at creation. With a second pool_workqueue beside
	// the first, items on the two could run at the same time.
	if (WARN_ON((wq->flags & __WQ_ORDERED) && !list_empty(&wq->pwqs)))
		return -EINVAL;

	new_attrs = alloc_workqueue_attrs(GFP_KERNEL);
	if (!new_attrs)
		return -ENOMEM;
	copy_workqueue_attrs(new_attrs, attrs);
	// Trimming first lets equivalent requests share a pool: with CPUs 0-3 possible, a mask of 0-7
	// becomes 0-3 and matches a queue that asked for just those.
	cpumask_and(new_attrs->cpumask, new_attrs->cpumask, cpu_possible_mask);
	// A mask without a possible CPU would give workers nowhere to run: refuse it and keep
	// the queue as it is.
	if (cpumask_empty(new_attrs->cpumask)) {
		free_workqueue_attrs(new_attrs);
		return -EINVAL;
	}

	// CPU hot-plug is held off while the pool is made, so that the CPUs it sees stay as they are.
	get_online_cpus();
	mutex_lock(&wq_pool_mutex);
	dfl_pwq = alloc_unbound_pwq(wq, new_attrs);
	if (!dfl_pwq) {
		mutex_unlock(&wq_pool_mutex);
		put_online_cpus();
		free_workqueue_attrs(new_attrs);
		return -ENOMEM;
	}
	// One memory node: its table entry is the default pool_workqueue with one more reference.
	dfl_pwq->refcnt++;
	mutex_unlock(&wq_pool_mutex);
	put_online_cpus();

	mutex_lock(&wq->mutex);
	copy_workqueue_attrs(wq->unbound_attrs, new_attrs);
	// Linked before the table entry is switched, so whoever reads the new pointer through
	// pwq_for_cpu() finds it with its colour and limit already set.
	link_pwq(dfl_pwq);
	old_pwq = wq->numa_pwq_tbl[0];
	WRITE_ONCE(wq->numa_pwq_tbl[0], dfl_pwq);
	old_dfl = wq->dfl_pwq;
	wq->dfl_pwq = dfl_pwq;
	mutex_unlock(&wq->mutex);

	// The table and dfl_pwq each held a reference, so both are dropped, even though the two
	// pointers are usually the same object. This is done after the mutex is released.
	put_pwq_unlocked(old_pwq);
	put_pwq_unlocked(old_dfl);
	free_workqueue_attrs(new_attrs);
	return 0;
}

static int alloc_and_link_pwqs(struct workqueue_struct *wq)
{
	// Converting to bool turns the flag bit into 0 or 1, which is then the index of the pool and
	// of the attribute template.
	bool highpri = wq->flags & WQ_HIGHPRI;
	int cpu, ret;

	if (!(wq->flags & WQ_UNBOUND)) {
		wq->cpu_pwqs = (struct pool_workqueue **)kcalloc(nr_cpu_ids, sizeof(*wq->cpu_pwqs),
								   GFP_KERNEL);
		if (!wq->cpu_pwqs)
			return -ENOMEM;
		for_each_possible_cpu(cpu) {
			struct pool_workqueue *pwq =
				(struct pool_workqueue *)kmem_cache_alloc(pwq_cache, GFP_KERNEL);

			if (!pwq)
				return -ENOMEM;
			init_pwq(pwq, wq, &cpu_worker_pools[cpu][highpri]);
			wq->cpu_pwqs[cpu] = pwq;
			mutex_lock(&wq->mutex);
			link_pwq(pwq);
			mutex_unlock(&wq->mutex);
		}
		return 0;
	}
	if (wq->flags & __WQ_ORDERED) {
		ret = apply_workqueue_attrs(wq, ordered_wq_attrs[highpri]);
		// Ordering rests on there being exactly one pool_workqueue: both ends of the list must be
		// the default one.
		WARN(!ret && (wq->pwqs.next != &wq->dfl_pwq->pwqs_node ||
			      wq->pwqs.prev != &wq->dfl_pwq->pwqs_node),
		     "ordering guarantee broken for workqueue %s\n", wq->name);
		return ret;
	}
	return apply_workqueue_attrs(wq, unbound_std_wq_attrs[highpri]);
}

static int wq_clamp_max_active(int max_active, unsigned int flags, const char *name)
{
	int lim = flags & WQ_UNBOUND ? WQ_UNBOUND_MAX_ACTIVE : WQ_MAX_ACTIVE;

	if (max_active < 1 || max_active > lim)
		pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n",
			max_active, name, 1, lim);
	return clamp_t(int, max_active, 1, lim);
}

static void free_bound_pwqs(struct workqueue_struct *wq)
{
	int cpu;

	if (!wq->cpu_pwqs)
		return;
	for_each_possible_cpu(cpu)
		if (wq->cpu_pwqs[cpu])
			kmem_cache_free(pwq_cache, wq->cpu_pwqs[cpu]);
	kfree(wq->cpu_pwqs);
}

struct workqueue_struct *__alloc_workqueue_key(const char *fmt, unsigned int flags,
					       int max_active, void *key, const char *lock_name,
					       ...)
{
	struct workqueue_struct *wq;
	struct pool_workqueue *pwq;
	va_list args;

	(void)key;
	(void)lock_name;
	// Must come before all other uses of flags: the attributes, the limit and the kind of
	// pool_workqueue depend on WQ_UNBOUND.
	if ((flags & WQ_POWER_EFFICIENT) && wq_power_efficient)
		flags |= WQ_UNBOUND;

	wq = (struct workqueue_struct *)kzalloc(sizeof(*wq), GFP_KERNEL);
	if (!wq)
		return NULL;
	if (flags & WQ_UNBOUND) {
		wq->unbound_attrs = alloc_workqueue_attrs(GFP_KERNEL);
		if (!wq->unbound_attrs)
			goto err_free_wq;
	}

	va_start(args, lock_name);
	// A name longer than 23 characters is cut to fit the 24-byte field.
	vsnprintf(wq->name, sizeof(wq->name), fmt, args);
	va_end(args);

	max_active = max_active ?: WQ_DFL_ACTIVE;
	max_active = wq_clamp_max_active(max_active, flags, wq->name);

	wq->flags = flags;
	wq->saved_max_active = max_active;
	mutex_init(&wq->mutex);
	atomic_set(&wq->nr_pwqs_to_flush, 0);
	INIT_LIST_HEAD(&wq->pwqs);
	INIT_LIST_HEAD(&wq->flusher_queue);
	INIT_LIST_HEAD(&wq->flusher_overflow);
	INIT_LIST_HEAD(&wq->maydays);
	INIT_LIST_HEAD(&wq->list);

	if (alloc_and_link_pwqs(wq) < 0)
		goto err_free_pwqs;

	// The rescuer gets its own thread now, so that the queue can make progress later when memory
	// is too short to create a worker. wq->rescuer is set only after the thread exists, because
	// destroy_workqueue() stops whatever it finds there.
	if (flags & WQ_MEM_RECLAIM) {
		struct worker *rescuer = alloc_worker(NUMA_NO_NODE);

		if (!rescuer)
			goto err_destroy;
		rescuer->rescue_wq = wq;
		rescuer->task = kthread_create(rescuer_thread, rescuer, "%s", wq->name);
		if (IS_ERR(rescuer->task)) {
			kfree(rescuer);
			goto err_destroy;
		}
		wq->rescuer = rescuer;
		rescuer->task->flags |= PF_NO_SETAFFINITY;
		wake_up_process(rescuer->task);
	}

	if ((flags & WQ_SYSFS) && workqueue_sysfs_register(wq))
		goto err_destroy;

	// A freeze or thaw that ran after the pool_workqueues were linked missed this queue, as it was
	// not listed yet. Adjusting and listing it under one hold of wq_pool_mutex closes that gap.
	mutex_lock(&wq_pool_mutex);
	mutex_lock(&wq->mutex);
	for_each_pwq(pwq, wq)
		pwq_adjust_max_active(pwq);
	mutex_unlock(&wq->mutex);
	list_add(&wq->list, &workqueues);
	mutex_unlock(&wq_pool_mutex);
	return wq;

err_free_pwqs:
	// A bound queue failing here has had no work and is not on the global list, so its parts can
	// be freed directly.
	if (!(flags & WQ_UNBOUND)) {
		free_bound_pwqs(wq);
		free_workqueue_attrs(wq->unbound_attrs);
		kfree(wq);
		return NULL;
	}
	// An unbound queue whose attributes never applied has no pool_workqueue to free it.
	if (list_empty(&wq->pwqs))
		goto err_free_wq;
err_destroy:
	destroy_workqueue(wq);
	return NULL;
err_free_wq:
	free_workqueue_attrs(wq->unbound_attrs);
	kfree(wq);
	return NULL;
}

// References beyond a pool_workqueue's own: those of flush barriers whose waiter has already
// been woken while the worker is still finishing them, and of a pending rescue.
static bool pwqs_have_transient_refs(struct workqueue_struct *wq)
{
	struct pool_workqueue *pwq;
	bool busy = false;

	mutex_lock(&wq->mutex);
	for_each_pwq(pwq, wq) {
		// The default pool_workqueue of an unbound queue is held by both dfl_pwq and the table,
		// hence 2. One of a bound queue has just its initial reference.
		int base = pwq == wq->dfl_pwq && pwq == wq->numa_pwq_tbl[0] ? 2 : 1;

		spin_lock_irq(&pwq->pool->lock);
		busy |= pwq->refcnt > base;
		spin_unlock_irq(&pwq->pool->lock);
	}
	mutex_unlock(&wq->mutex);
	return busy;
}

void destroy_workqueue(struct workqueue_struct *wq)
{
	struct pool_workqueue *pwq;

	drain_workqueue(wq);
	// Freeing under a worker that still drops a barrier's reference would be a use after
	// free: wait for those to go.
	wait_event(wq_destroy_waitq, !pwqs_have_transient_refs(wq));

	mutex_lock(&wq->mutex);
	for_each_pwq(pwq, wq) {
		for (int i = 0; i < WORK_NR_COLORS; i++) {
			// If something is still in flight after the drain, warn and leave the queue allocated:
			// items still pointing to it would otherwise use freed memory.
			if (WARN_ON(pwq->nr_in_flight[i])) {
				mutex_unlock(&wq->mutex);
				return;
			}
		}
		if (WARN_ON(pwq->nr_active) ||
		    WARN_ON(!list_empty(&pwq->delayed_works))) {
			mutex_unlock(&wq->mutex);
			return;
		}
	}
	mutex_unlock(&wq->mutex);

	mutex_lock(&wq_pool_mutex);
	list_del_init(&wq->list);
	mutex_unlock(&wq_pool_mutex);

	workqueue_sysfs_unregister(wq);
	// The rescuer's thread must have ended before its struct and the queue are freed, since it
	// works on both.
	if (wq->rescuer)
		kthread_stop(wq->rescuer->task);

	if (!(wq->flags & WQ_UNBOUND)) {
		synchronize_sched_expedited();
		free_bound_pwqs(wq);
		kfree(wq->rescuer);
		kfree(wq);
	} else {
		pwq = wq->numa_pwq_tbl[0];
		WRITE_ONCE(wq->numa_pwq_tbl[0], NULL);
		// The reference of the table goes first and that of dfl_pwq second. For an unbound queue
		// the rescuer struct and the attributes are freed by pwq_unbound_release_workfn().
		put_pwq_unlocked(pwq);
		pwq = wq->dfl_pwq;
		wq->dfl_pwq = NULL;
		// The queue is freed with its last pool_workqueue.
		put_pwq_unlocked(pwq);
	}
}

void workqueue_set_max_active(struct workqueue_struct *wq, int max_active)
{
	struct pool_workqueue *pwq;

	if (WARN_ON(wq->flags & __WQ_ORDERED))
		return;
	max_active = wq_clamp_max_active(max_active, wq->flags, wq->name);

	mutex_lock(&wq->mutex);
	wq->saved_max_active = max_active;
	for_each_pwq(pwq, wq)
		pwq_adjust_max_active(pwq);
	mutex_unlock(&wq->mutex);
}

bool workqueue_congested(int cpu, struct workqueue_struct *wq)
{
	struct pool_workqueue *pwq;
	bool ret;

	// Disabling preemption keeps the current CPU number valid and holds off the grace period that
	// must pass before a pool_workqueue is freed.
	rcu_read_lock_sched();
	if (cpu == WORK_CPU_UNBOUND)
		cpu = (int)smp_processor_id();
	pwq = pwq_for_cpu(wq, cpu);
	ret = !list_empty(&pwq->delayed_works);
	rcu_read_unlock_sched();
	return ret;
}

unsigned int work_busy(struct work_struct *work)
{
	struct worker_pool *pool;
	unsigned long flags;
	unsigned int ret = 0;

	if (work_pending(work))
		ret |= WORK_BUSY_PENDING;

	// Interrupts are off before the pool is looked up, not just for its lock: that also holds back
	// the grace period in put_unbound_pool(), so the pool cannot be freed between the lookup and
	// spin_lock().
	local_irq_save(flags);
	pool = get_work_pool(work);
	if (pool) {
		spin_lock(&pool->lock);
		if (find_worker_executing_work(pool, work))
			ret |= WORK_BUSY_RUNNING;
		spin_unlock(&pool->lock);
	}
	local_irq_restore(flags);
	return ret;
}

// ---- Helpers built on the system queues ----

int schedule_on_each_cpu(work_func_t func)
{
	struct work_struct *works;
	int cpu;

	// Indexed by CPU number, which can have gaps among the online CPUs, so nr_cpu_ids entries are
	// needed.
	works = (struct work_struct *)kcalloc(nr_cpu_ids, sizeof(*works), GFP_KERNEL);
	if (!works)
		return -ENOMEM;

	for_each_online_cpu(cpu) {
		INIT_WORK(&works[cpu], func);
		schedule_work_on(cpu, &works[cpu]);
	}
	for_each_online_cpu(cpu)
		flush_work(&works[cpu]);
	kfree(works);
	return 0;
}

int execute_in_process_context(work_func_t fn, struct execute_work *ew)
{
	if (!in_interrupt()) {
		fn(&ew->work);
		return 0;
	}
	INIT_WORK(&ew->work, fn);
	schedule_work(&ew->work);
	return 1;
}

struct work_for_cpu {
	struct work_struct work;
	long (*fn)(void *);
	void *arg;
	long ret;
};

static void work_for_cpu_fn(struct work_struct *work)
{
	struct work_for_cpu *wfc = container_of(work, struct work_for_cpu, work);

	wfc->ret = wfc->fn(wfc->arg);
}

// Sleeps until @fn has run on @cpu and returns its result. The item lives on this stack, so the
// flush is needed for its lifetime as well as for the result.
long work_on_cpu(int cpu, long (*fn)(void *), void *arg)
{
	struct work_for_cpu wfc = { .work = {}, .fn = fn, .arg = arg, .ret = 0 };

	INIT_WORK_ONSTACK(&wfc.work, work_for_cpu_fn);
	schedule_work_on(cpu, &wfc.work);
	flush_work(&wfc.work);
	destroy_work_on_stack(&wfc.work);
	return wfc.ret;
}

// ---- Freezing ----

void freeze_workqueues_begin(void)
{
	struct workqueue_struct *wq;
	struct pool_workqueue *pwq;

	mutex_lock(&wq_pool_mutex);
	WARN_ON_ONCE(workqueue_freezing);
	workqueue_freezing = true;
	list_for_each_entry(wq, &workqueues, list) {
		mutex_lock(&wq->mutex);
		for_each_pwq(pwq, wq)
			pwq_adjust_max_active(pwq);
		mutex_unlock(&wq->mutex);
	}
	mutex_unlock(&wq_pool_mutex);
}

bool freeze_workqueues_busy(void)
{
	bool busy = false;
	struct workqueue_struct *wq;
	struct pool_workqueue *pwq;

	mutex_lock(&wq_pool_mutex);
	WARN_ON_ONCE(!workqueue_freezing);
	list_for_each_entry(wq, &workqueues, list) {
		// Other queues keep running during a freeze, so their active items do not count.
		if (!(wq->flags & WQ_FREEZABLE))
			continue;
		for_each_pwq(pwq, wq) {
			WARN_ON_ONCE(pwq->nr_active < 0);
			if (pwq->nr_active) {
				busy = true;
				goto out;
			}
		}
	}
out:
	mutex_unlock(&wq_pool_mutex);
	return busy;
}

void thaw_workqueues(void)
{
	struct workqueue_struct *wq;
	struct pool_workqueue *pwq;

	mutex_lock(&wq_pool_mutex);
	if (workqueue_freezing) {
		workqueue_freezing = false;
		list_for_each_entry(wq, &workqueues, list) {
			mutex_lock(&wq->mutex);
			for_each_pwq(pwq, wq)
				pwq_adjust_max_active(pwq);
			mutex_unlock(&wq->mutex);
		}
	}
	mutex_unlock(&wq_pool_mutex);
}

// ---- CPU hot-plug (the pools' part in taking CPUs down and up) ----
//
// A bound pool whose CPU goes offline is disassociated: its workers become unbound and run
// wherever the scheduler puts them, without concurrency management, so that its pending items
// still run. When the CPU comes back they are bound to it again and rebound.

// Runs on the dying CPU, from its high-priority pool, before the CPU leaves the active mask.
static void wq_unbind_fn(struct work_struct *)
{
	int cpu = (int)smp_processor_id();
	struct worker_pool *pool;
	struct worker *worker;

	for_each_cpu_worker_pool(pool, cpu) {
		mutex_lock(&pool->attach_mutex);
		spin_lock_irq(&pool->lock);
		// attach_mutex keeps the list of workers steady, and the pool lock guards the flags. The
		// worker running this function belongs to one of the two pools and is marked too.
		list_for_each_entry(worker, &pool->workers, node)
			worker->flags |= WORKER_UNBOUND;
		pool->flags |= POOL_DISASSOCIATED;
		spin_unlock_irq(&pool->lock);
		mutex_unlock(&pool->attach_mutex);

		// The scheduler's sleep hook has seen the flags once this returns; from then on
		// nr_running is left alone and can be cleared, and a worker is woken so that pending
		// items keep running.
		schedule();
		atomic_set(&pool->nr_running, 0);
		spin_lock_irq(&pool->lock);
		wake_up_worker(pool);
		spin_unlock_irq(&pool->lock);
	}
}

// Called with attach_mutex held, which keeps the worker list stable while set_cpus_allowed_ptr()
// may sleep. Affinity is restored for all workers before any flag changes, so that none is managed
// as bound while it may still run elsewhere.
static void rebind_workers(struct worker_pool *pool)
{
	struct worker *worker;

	list_for_each_entry(worker, &pool->workers, node)
		WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, pool->attrs->cpumask) < 0);

	spin_lock_irq(&pool->lock);
	pool->flags &= ~POOL_DISASSOCIATED;
	list_for_each_entry(worker, &pool->workers, node) {
		unsigned int worker_flags = worker->flags;

		// An idle worker goes back to sleep on its CPU; a busy one is counted again once it
		// next processes work.
		if (worker_flags & WORKER_IDLE)
			wake_up_process(worker->task);
		WARN_ON_ONCE(!(worker_flags & WORKER_UNBOUND));
		// Both flags belong to WORKER_NOT_RUNNING. The swap is made in a local copy and stored
		// once, so the lock-free scheduler hooks do not see a moment with neither set. An idle
		// worker goes from 4 + 128 = 132 to 4 + 256 = 260.
		worker_flags |= WORKER_REBOUND;
		worker_flags &= ~WORKER_UNBOUND;
		WRITE_ONCE(worker->flags, worker_flags);
	}
	spin_unlock_irq(&pool->lock);
}

// An unbound pool whose CPUs were all offline had its workers spread by the take-down; the
// first of its CPUs to come back gets them again.
static void restore_unbound_workers_cpumask(struct worker_pool *pool, int cpu)
{
	struct worker *worker;
	cpumask_t online;

	if (!cpumask_test_cpu(cpu, pool->attrs->cpumask))
		return;
	cpumask_and(&online, pool->attrs->cpumask, cpu_online_mask);
	// A count of 1 means that @cpu is the only one of the pool's CPUs online. For a pool on CPUs
	// 2-3 that were both down, CPU 2 coming back restores the mask; when CPU 3 follows, the count
	// is 2 and nothing is left to do.
	if (cpumask_weight(&online) != 1)
		return;
	list_for_each_entry(worker, &pool->workers, node)
		WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, pool->attrs->cpumask) < 0);
}

// Before a CPU comes up, each of its pools must have a worker; once it is up, or a take-down has
// failed, its workers are bound to it again. The second step also undoes wq_unbind_fn() after a
// failed take-down.
static int workqueue_cpu_up_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	int cpu = (int)(unsigned long)hcpu;
	struct worker_pool *pool;

	// Transitions during suspend and resume carry CPU_TASKS_FROZEN and are handled like ordinary
	// ones.
	switch (action & ~(unsigned long)CPU_TASKS_FROZEN) {
	case CPU_UP_PREPARE:
		for_each_cpu_worker_pool(pool, cpu) {
			// Workers outlive their CPU's offline time, so a CPU that was up before usually still
			// has some.
			if (pool->nr_workers)
				continue;
			// A failed creation is a memory shortage: say so, rather than the generic
			// refusal.
			if (!create_worker(pool))
				return notifier_from_errno(-ENOMEM);
		}
		break;
	case CPU_DOWN_FAILED:
	case CPU_ONLINE:
		// Holds the pool table and the unbound pools in place during the walk. Each pool's
		// attach_mutex nests inside it, the same order as in put_unbound_pool().
		mutex_lock(&wq_pool_mutex);
		for (struct worker_pool *p : worker_pool_idr) {
			if (!p)
				continue;
			mutex_lock(&p->attach_mutex);
			if (p->cpu == cpu)
				rebind_workers(p);
			else if (p->cpu < 0)
				restore_unbound_workers_cpumask(p, cpu);
			mutex_unlock(&p->attach_mutex);
		}
		mutex_unlock(&wq_pool_mutex);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

static int workqueue_cpu_down_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	int cpu = (int)(unsigned long)hcpu;
	struct work_struct unbind_work;

	switch (action & ~(unsigned long)CPU_TASKS_FROZEN) {
	case CPU_DOWN_PREPARE:
		INIT_WORK_ONSTACK(&unbind_work, wq_unbind_fn);
		queue_work_on(cpu, system_highpri_wq, &unbind_work);
		// The CPU must not go further down before its pools are unbound. The item is also on this
		// stack, so it has to finish before the function returns.
		flush_work(&unbind_work);
		destroy_work_on_stack(&unbind_work);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

// ---- Start-up ----

static int __init init_workqueues(void)
{
	int std_nice[NR_STD_WORKER_POOLS] = { 0, HIGHPRI_NICE_LEVEL };
	int cpu;

	pwq_cache = kmem_cache_create("pool_workqueue", sizeof(struct pool_workqueue),
				      1 << WORK_STRUCT_FLAG_BITS, SLAB_PANIC, NULL);
	BUG_ON(!pwq_cache);
	cpu_notifier(workqueue_cpu_up_callback, CPU_PRI_WORKQUEUE_UP);
	cpu_notifier(workqueue_cpu_down_callback, CPU_PRI_WORKQUEUE_DOWN);

	// Offline CPUs get pools too, since a bound queue links to the pools of every possible CPU.
	// These have no worker until CPU_UP_PREPARE.
	for_each_possible_cpu(cpu) {
		struct worker_pool *pool;
		int i = 0;

		for_each_cpu_worker_pool(pool, cpu) {
			BUG_ON(init_worker_pool(pool));
			pool->cpu = cpu;
			cpumask_copy(pool->attrs->cpumask, cpumask_of(cpu));
			// Entry 0 is the normal pool and entry 1 the high-priority one, matching the index
			// that alloc_and_link_pwqs() derives from WQ_HIGHPRI.
			pool->attrs->nice = std_nice[i++];
			pool->node = NUMA_NO_NODE;
			mutex_lock(&wq_pool_mutex);
			BUG_ON(worker_pool_assign_id(pool));
			mutex_unlock(&wq_pool_mutex);
		}
	}

	for_each_online_cpu(cpu) {
		struct worker_pool *pool;

		for_each_cpu_worker_pool(pool, cpu) {
			// init_worker_pool() marked the pool as disassociated. These CPUs are already up and
			// get no CPU_ONLINE call to clear that.
			pool->flags &= ~POOL_DISASSOCIATED;
			BUG_ON(!create_worker(pool));
		}
	}

	for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
		struct workqueue_attrs *attrs;

		BUG_ON(!(attrs = alloc_workqueue_attrs(GFP_KERNEL)));
		attrs->nice = std_nice[i];
		unbound_std_wq_attrs[i] = attrs;

		BUG_ON(!(attrs = alloc_workqueue_attrs(GFP_KERNEL)));
		attrs->nice = std_nice[i];
		attrs->no_numa = true;
		ordered_wq_attrs[i] = attrs;
	}

	// A max_active of 0 selects the default limit. The two power-efficient queues are bound or
	// unbound depending on the power_efficient parameter.
	system_wq = alloc_workqueue("events", 0, 0);
	system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGHPRI, 0);
	system_long_wq = alloc_workqueue("events_long", 0, 0);
	system_unbound_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, WQ_UNBOUND_MAX_ACTIVE);
	system_freezable_wq = alloc_workqueue("events_freezable", WQ_FREEZABLE, 0);
	system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQ_POWER_EFFICIENT, 0);
	system_freezable_power_efficient_wq =
		alloc_workqueue("events_freezable_power_efficient",
				WQ_FREEZABLE | WQ_POWER_EFFICIENT, 0);
	BUG_ON(!system_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq ||
	       !system_freezable_wq || !system_power_efficient_wq ||
	       !system_freezable_power_efficient_wq);
	return 0;
}
early_initcall(init_workqueues);
