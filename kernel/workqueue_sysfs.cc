// The work queues' views: their sysfs devices (the attributes of unbound and WQ_SYSFS queues)
// and the dump of busy queues and pools that the lock-up detectors and SysRq ask for.
#include <norvo/workqueue.h>
#include <norvo/slab.h>
#include <norvo/cpumask.h>
#include <norvo/rcupdate.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/err.h>
#include <norvo/numa.h>
#include <norvo/device.h>
#include "workqueue_internal.h"

// ---- Sysfs ----

// A queue's device lives apart from the queue so that a file still open after the queue is gone
// keeps only the device alive.
struct wq_device {
	struct workqueue_struct *wq;
	// Embedded rather than pointed to, so container_of can get from it back to the wq_device. Its
	// reference count decides when the whole structure is freed.
	struct device dev;
};

static struct workqueue_struct *dev_to_wq(struct device *dev)
{
	return container_of(dev, struct wq_device, dev)->wq;
}

static ssize_t per_cpu_show(struct device *dev, struct device_attribute *, char *buf)
{
	// Reads 1 for a bound queue and 0 for an unbound one.
	return scnprintf(buf, PAGE_SIZE, "%d\n", !(dev_to_wq(dev)->flags & WQ_UNBOUND));
}
static DEVICE_ATTR_RO(per_cpu);

static ssize_t max_active_show(struct device *dev, struct device_attribute *, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%d\n", dev_to_wq(dev)->saved_max_active);
}

static ssize_t max_active_store(struct device *dev, struct device_attribute *, const char *buf,
				size_t count)
{
	int val;

	// Only the lower bound is checked here: "0", "-3" and "many" are refused, while "600" passes
	// and is left to workqueue_set_max_active to clamp.
	if (sscanf(buf, "%d", &val) != 1 || val <= 0)
		return -EINVAL;
	workqueue_set_max_active(dev_to_wq(dev), val);
	return count;
}
static DEVICE_ATTR_RW(max_active);

static struct attribute *wq_sysfs_attrs[] = {
	&dev_attr_per_cpu.attr,
	&dev_attr_max_active.attr,
	NULL,
};

static const struct attribute_group wq_sysfs_group = {
	.attrs = wq_sysfs_attrs,
};

static const struct attribute_group *wq_sysfs_groups[] = {
	&wq_sysfs_group,
	NULL,
};

static ssize_t wq_pool_ids_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct workqueue_struct *wq = dev_to_wq(dev);
	int written;

	// The table entry is replaced under the queue mutex, and the one installed keeps its pool.
	mutex_lock(&wq->mutex);
	// Only the table entry of node 0 is shown, so with pool 5 the file reads "0:5".
	written = scnprintf(buf, PAGE_SIZE, "%s%d:%d\n", "", 0, wq->numa_pwq_tbl[0]->pool->id);
	mutex_unlock(&wq->mutex);
	return written;
}

static ssize_t wq_nice_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct workqueue_struct *wq = dev_to_wq(dev);
	int written;

	mutex_lock(&wq->mutex);
	written = scnprintf(buf, PAGE_SIZE, "%d\n", wq->unbound_attrs->nice);
	mutex_unlock(&wq->mutex);
	return written;
}

// Writers change a private copy, so a refused write leaves the queue's attributes untouched.
static struct workqueue_attrs *wq_sysfs_prep_attrs(struct workqueue_struct *wq)
{
	// The caller owns the copy and must free it with free_workqueue_attrs. NULL means the
	// allocation failed.
	struct workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL);

	if (!attrs)
		return NULL;
	mutex_lock(&wq->mutex);
	copy_workqueue_attrs(attrs, wq->unbound_attrs);
	mutex_unlock(&wq->mutex);
	return attrs;
}

static ssize_t wq_nice_store(struct device *dev, struct device_attribute *, const char *buf,
			     size_t count)
{
	struct workqueue_struct *wq = dev_to_wq(dev);
	struct workqueue_attrs *attrs = wq_sysfs_prep_attrs(wq);
	int ret;

	if (!attrs)
		return -ENOMEM;
	// sscanf stores straight into the copy, so even an out-of-range value goes no further than
	// attrs and is dropped with it.
	if (sscanf(buf, "%d", &attrs->nice) == 1 && attrs->nice >= MIN_NICE &&
	    attrs->nice <= MAX_NICE)
		ret = apply_workqueue_attrs(wq, attrs);
	else
		ret = -EINVAL;
	// Freed after success as well as failure, since apply_workqueue_attrs does not take over the
	// copy.
	free_workqueue_attrs(attrs);
	// A zero ret becomes the full count, which tells the writer that everything was consumed:
	// "-7\n" returns 3.
	return ret ?: (ssize_t)count;
}

static ssize_t wq_cpumask_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct workqueue_struct *wq = dev_to_wq(dev);
	int written;

	mutex_lock(&wq->mutex);
	written = scnprintf(buf, PAGE_SIZE, "%*pb\n", nr_cpu_ids,
			    cpumask_bits(wq->unbound_attrs->cpumask));
	mutex_unlock(&wq->mutex);
	return written;
}

static ssize_t wq_cpumask_store(struct device *dev, struct device_attribute *, const char *buf,
				size_t count)
{
	struct workqueue_struct *wq = dev_to_wq(dev);
	struct workqueue_attrs *attrs = wq_sysfs_prep_attrs(wq);
	int ret;

	if (!attrs)
		return -ENOMEM;
	// The text is a hexadecimal mask, so "1" means CPU 0 alone. "zz" fails here, while "0" parses
	// and is refused by apply_workqueue_attrs.
	ret = bitmap_parse(buf, (unsigned int)count, cpumask_bits(attrs->cpumask), nr_cpu_ids);
	if (!ret)
		ret = apply_workqueue_attrs(wq, attrs);
	free_workqueue_attrs(attrs);
	return ret ?: (ssize_t)count;
}

static ssize_t wq_numa_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct workqueue_struct *wq = dev_to_wq(dev);
	int written;

	mutex_lock(&wq->mutex);
	written = scnprintf(buf, PAGE_SIZE, "%d\n", !wq->unbound_attrs->no_numa);
	mutex_unlock(&wq->mutex);
	return written;
}

static ssize_t wq_numa_store(struct device *dev, struct device_attribute *, const char *buf,
			     size_t count)
{
	struct workqueue_struct *wq = dev_to_wq(dev);
	struct workqueue_attrs *attrs = wq_sysfs_prep_attrs(wq);
	int v, ret = -EINVAL;

	if (!attrs)
		return -ENOMEM;
	if (sscanf(buf, "%d", &v) == 1) {
		// The file has the opposite sense to the field, and any non-zero number turns it on: "5"
		// gives no_numa = 0, which wq_numa_show reads back as 1.
		attrs->no_numa = !v;
		ret = apply_workqueue_attrs(wq, attrs);
	}
	free_workqueue_attrs(attrs);
	return ret ?: (ssize_t)count;
}

// Kept out of wq_sysfs_groups because a bound queue must not get these files.
// workqueue_sysfs_register creates them one by one.
static struct device_attribute wq_sysfs_unbound_attrs[] = {
	__ATTR(pool_ids, 0444, wq_pool_ids_show, NULL),
	__ATTR(nice, 0644, wq_nice_show, wq_nice_store),
	__ATTR(cpumask, 0644, wq_cpumask_show, wq_cpumask_store),
	__ATTR(numa, 0644, wq_numa_show, wq_numa_store),
};

// Through dev_groups, device_add itself creates per_cpu and max_active for each device on this
// bus.
static struct bus_type wq_subsys = {
	.name = "workqueue",
	.dev_groups = wq_sysfs_groups,
};

static int __init wq_sysfs_init(void)
{
	return subsys_virtual_register(&wq_subsys, NULL);
}
core_initcall(wq_sysfs_init);

// Runs when the last reference to the device goes, perhaps after the queue has been freed, so it
// must not follow the wq pointer.
static void wq_device_release(struct device *dev)
{
	kfree(container_of(dev, struct wq_device, dev));
}

// Returns 0 with wq->wq_dev set, or a negative error with wq->wq_dev untouched and nothing left
// for the caller to undo.
int workqueue_sysfs_register(struct workqueue_struct *wq)
{
	struct wq_device *wq_dev;
	int ret;

	// Changing an ordered queue's attributes would break its one-at-a-time promise.
	if (WARN_ON(wq->flags & __WQ_ORDERED))
		return -EINVAL;

	// Must be zeroed, because device_initialize fills in only part of struct device.
	wq_dev = (struct wq_device *)kzalloc(sizeof(*wq_dev), GFP_KERNEL);
	if (!wq_dev)
		return -ENOMEM;
	// Set before device_add, since the files can be read as soon as they exist and their handlers
	// go through this pointer.
	wq_dev->wq = wq;
	wq_dev->dev.bus = &wq_subsys;
	wq_dev->dev.release = wq_device_release;
	dev_set_name(&wq_dev->dev, "%s", wq->name);

	// The "add" event waits for the unbound files: a listener must find them all.
	device_initialize(&wq_dev->dev);
	wq_dev->dev.kobj.uevent_suppress = 1;
	ret = device_add(&wq_dev->dev);
	if (ret) {
		// From device_initialize on, the reference count owns the memory. A direct kfree would
		// bypass it; this put ends in wq_device_release.
		put_device(&wq_dev->dev);
		return ret;
	}

	if (wq->flags & WQ_UNBOUND) {
		for (auto &attr : wq_sysfs_unbound_attrs) {
			ret = device_create_file(&wq_dev->dev, &attr);
			if (ret) {
				// Drops the only reference held here, so wq_dev must not be used afterwards.
				// Events are still suppressed, so no "remove" is sent for a device that was never
				// announced.
				device_unregister(&wq_dev->dev);
				return ret;
			}
		}
	}

	wq->wq_dev = wq_dev;
	// Cleared before the call below, which would otherwise send nothing.
	wq_dev->dev.kobj.uevent_suppress = 0;
	kobject_uevent(&wq_dev->dev.kobj, KOBJ_ADD);
	return 0;
}

void workqueue_sysfs_unregister(struct workqueue_struct *wq)
{
	struct wq_device *wq_dev = wq->wq_dev;

	// NULL when the queue has no device, as after a failed registration or an earlier call of this
	// function.
	if (!wq_dev)
		return;
	wq->wq_dev = NULL;
	device_unregister(&wq_dev->dev);
}

// ---- State dump ----

static void pr_cont_pool_info(struct worker_pool *pool)
{
	// Continues a line the caller has begun. The "l" form prints ranges, so CPUs 0 to 3 appear as
	// "0-3".
	pr_cont(" cpus=%*pbl", nr_cpumask_bits, cpumask_bits(pool->attrs->cpumask));
	if (pool->node != NUMA_NO_NODE)
		pr_cont(" node=%d", pool->node);
	pr_cont(" flags=0x%x nice=%d", pool->flags, pool->attrs->nice);
}

static void pr_cont_work(bool comma, struct work_struct *work)
{
	// Barriers all share one function, so its name would say nothing; the pid of the task recorded
	// in the barrier is printed instead.
	if (work->func == wq_barrier_func) {
		struct wq_barrier *barr = container_of(work, struct wq_barrier, work);

		pr_cont("%s BAR(%d)", comma ? "," : "", barr->task->pid);
	} else {
		pr_cont("%s %pf", comma ? "," : "", work->func);
	}
}

// The caller holds pool->lock, which keeps the lists and the busy hash still during the walk. Each
// section is searched for a match first, so that no heading is printed without items.
static void show_pwq(struct pool_workqueue *pwq)
{
	struct worker_pool *pool = pwq->pool;
	struct work_struct *work;
	struct worker *worker;
	bool has_in_flight = false, has_pending = false;

	pr_info("  pwq %d:", pool->id);
	pr_cont_pool_info(pool);
	pr_cont(" active=%d/%d%s\n", pwq->nr_active, pwq->max_active,
		!list_empty(&pwq->mayday_node) ? " MAYDAY" : "");

	for (auto &bucket : pool->busy_hash) {
		hlist_for_each_entry(worker, &bucket, hentry) {
			// The pool may also be running items of other queues, so workers are matched by pwq.
			// The break leaves just this bucket; the remaining ones are still scanned.
			if (worker->current_pwq == pwq) {
				has_in_flight = true;
				break;
			}
		}
	}
	if (has_in_flight) {
		bool comma = false;

		pr_info("    in-flight:");
		for (auto &bucket : pool->busy_hash) {
			hlist_for_each_entry(worker, &bucket, hentry) {
				if (worker->current_pwq != pwq)
					continue;
				pr_cont("%s %d%s:%pf", comma ? "," : "", worker->task->pid,
					worker == pwq->wq->rescuer ? "(RESCUER)" : "",
					worker->current_func);
				// Items on the worker's own list follow its function without a comma: pid 42
				// running foo with a barrier of task 17 reads "42:foo BAR(17)".
				list_for_each_entry(work, &worker->scheduled, entry)
					pr_cont_work(false, work);
				comma = true;
			}
		}
		pr_cont("\n");
	}

	list_for_each_entry(work, &pool->worklist, entry) {
		if (get_work_pwq(work) == pwq) {
			has_pending = true;
			break;
		}
	}
	if (has_pending) {
		bool comma = false;

		pr_info("    pending:");
		list_for_each_entry(work, &pool->worklist, entry) {
			if (get_work_pwq(work) != pwq)
				continue;
			pr_cont_work(comma, work);
			// A linked item belongs with the one after it, so no comma separates them: linked foo,
			// its barrier, then baz reads "foo BAR(17), baz".
			comma = !(work_data(work) & WORK_STRUCT_LINKED);
		}
		pr_cont("\n");
	}

	// This list belongs to the pwq alone, so unlike the pool's worklist it needs no filtering.
	if (!list_empty(&pwq->delayed_works)) {
		bool comma = false;

		pr_info("    delayed:");
		list_for_each_entry(work, &pwq->delayed_works, entry) {
			pr_cont_work(comma, work);
			comma = !(work_data(work) & WORK_STRUCT_LINKED);
		}
		pr_cont("\n");
	}
}

void show_workqueue_state(void)
{
	struct workqueue_struct *wq;
	struct pool_workqueue *pwq;
	unsigned long flags;

	// The queue list is walked as its lock-free readers do; queues die after a grace period.
	rcu_read_lock_sched();
	pr_info("Showing busy workqueues and worker pools:\n");

	list_for_each_entry(wq, &workqueues, list) {
		// A quick look without the pool locks, just to leave out idle queues. The test is repeated
		// under the lock below, so a queue that goes idle in between shows only its heading.
		bool idle = true;

		for_each_pwq(pwq, wq) {
			if (pwq->nr_active || !list_empty(&pwq->delayed_works)) {
				idle = false;
				break;
			}
		}
		if (idle)
			continue;

		pr_info("workqueue %s: flags=0x%x\n", wq->name, wq->flags);
		for_each_pwq(pwq, wq) {
			// Taken for one pwq at a time, so two pool locks are never held together. The irqsave
			// form also works for callers that already have interrupts off.
			spin_lock_irqsave(&pwq->pool->lock, flags);
			if (pwq->nr_active || !list_empty(&pwq->delayed_works))
				show_pwq(pwq);
			spin_unlock_irqrestore(&pwq->pool->lock, flags);
		}
	}

	for (int id = 0; id < WQ_MAX_POOLS; id++) {
		// Loaded once, so the pointer tested for NULL is the one used, even if the slot changes
		// meanwhile.
		struct worker_pool *pool = READ_ONCE(worker_pool_idr[id]);
		struct worker *worker;
		bool first = true;

		if (!pool)
			continue;
		spin_lock_irqsave(&pool->lock, flags);
		// Equal counts mean no worker is busy, which also covers a pool without workers. The jump
		// still passes through the unlock.
		if (pool->nr_workers == pool->nr_idle)
			goto next_pool;

		pr_info("pool %d:", pool->id);
		pr_cont_pool_info(pool);
		pr_cont(" workers=%d", pool->nr_workers);
		if (pool->manager)
			pr_cont(" manager: %d", pool->manager->task->pid);
		list_for_each_entry(worker, &pool->idle_list, entry) {
			// The label goes before the first pid only, as in "idle: 12 15".
			pr_cont(" %s%d", first ? "idle: " : "", worker->task->pid);
			first = false;
		}
		pr_cont("\n");
next_pool:
		spin_unlock_irqrestore(&pool->lock, flags);
	}
	rcu_read_unlock_sched();
}
