// Parallel data processing: instances that spread objects over parallel CPUs by sequence number
// and put them back in order for their serial callbacks, the reorder step and its timer, CPU
// hot-plug handling, and the two mask files.
//
// Invariants: a parallel_data is never edited once published; every change builds a new one,
// publishes it, waits out the submitters still using the old one and flushes the old one empty.
// Object n always goes back to the reorder list of the parallel CPU it was given (index n modulo
// the CPU count), whichever CPU ran its parallel step, and each reorder list is sorted by
// sequence number: so the reorder step only ever looks at the head of one list.
//
// Locks: hot-plug is held off before pinst->lock is taken, never after, since the CPU notifier
// runs inside the hot-plug writer and then takes pinst->lock. pinst->lock serialises
// configuration (the configured masks, flags, replacement). The current parallel_data is read
// under RCU with bottom halves disabled. Each per-CPU list has its own spinlock; pd->lock is
// held by the one CPU doing the reorder step, taken with a try-lock.
#include <norvo/padata.h>
#include <norvo/bottom_half.h>
#include <norvo/bug.h>
#include <norvo/cpu.h>
#include <norvo/delay.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/jiffies.h>
#include <norvo/kernel.h>
#include <norvo/percpu.h>
#include <norvo/rcupdate.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/sysfs.h>
#include <asm/page.h>
#include <asm/percpu.h>

// The reorder timer's period: the fallback when the CPU that would continue reordering gave up.
#define PADATA_REORDER_DELAY HZ

static int padata_index_to_cpu(struct parallel_data *pd, unsigned int cpu_index)
{
	int target_cpu = (int)cpumask_first(pd->cpumask.pcpu);

	while (cpu_index--)
		target_cpu = (int)cpumask_next(target_cpu, pd->cpumask.pcpu);
	return target_cpu;
}

// Submission and reordering must agree on this: both map a sequence number the same way, so the
// jump in the rotation where the 32-bit counter wraps is harmless.
static int padata_seq_to_cpu(struct parallel_data *pd, unsigned int seq_nr)
{
	return padata_index_to_cpu(pd, seq_nr % cpumask_weight(pd->cpumask.pcpu));
}

static void padata_parallel_worker(struct work_struct *parallel_work)
{
	struct padata_parallel_queue *pqueue =
		container_of(parallel_work, struct padata_parallel_queue, work);
	LIST_HEAD(local_list);

	local_bh_disable();
	spin_lock(&pqueue->parallel.lock);
	list_replace_init(&pqueue->parallel.list, &local_list);
	spin_unlock(&pqueue->parallel.lock);

	while (!list_empty(&local_list)) {
		struct padata_priv *padata = list_first_entry(&local_list, struct padata_priv, list);

		list_del_init(&padata->list);
		padata->parallel(padata);
	}
	local_bh_enable();
}

int padata_do_parallel(struct padata_instance *pinst, struct padata_priv *padata, int cb_cpu)
{
	struct padata_parallel_queue *queue;
	struct parallel_data *pd;
	int target_cpu, err;
	u8 flags;

	rcu_read_lock_bh();
	pd = rcu_dereference_bh(pinst->pd);
	flags = READ_ONCE(pinst->flags);

	err = -EINVAL;
	if (!(flags & PADATA_INIT) || (flags & PADATA_INVALID) || cpumask_empty(pd->cpumask.pcpu))
		goto out;
	if (cb_cpu < 0 || cb_cpu >= nr_cpu_ids || !cpumask_test_cpu(cb_cpu, pd->cpumask.cbcpu))
		goto out;

	err = -EBUSY;
	if (flags & PADATA_RESET)
		goto out;
	if (atomic_read(&pd->refcnt) >= MAX_OBJ_NUM)
		goto out;

	err = 0;
	atomic_inc(&pd->refcnt);
	padata->pd = pd;
	padata->cb_cpu = cb_cpu;
	padata->seq_nr = (unsigned int)atomic_inc_return(&pd->seq_nr);
	target_cpu = padata_seq_to_cpu(pd, padata->seq_nr);
	padata->cpu = target_cpu;
	queue = per_cpu_ptr(pd->pqueue, target_cpu);

	spin_lock(&queue->parallel.lock);
	list_add_tail(&padata->list, &queue->parallel.list);
	spin_unlock(&queue->parallel.lock);

	queue_work_on(target_cpu, pinst->wq, &queue->work);
out:
	rcu_read_unlock_bh();
	return err;
}

// The object the serial stage expects next, if it has finished its parallel step; taken off its
// reorder list when `take` is set. Called with pd->lock held when taking.
static struct padata_priv *padata_next_ready(struct parallel_data *pd, unsigned int processed,
					     struct padata_parallel_queue **queuep, bool take)
{
	struct padata_parallel_queue *queue =
		per_cpu_ptr(pd->pqueue, padata_seq_to_cpu(pd, processed));
	struct padata_priv *padata = NULL;

	*queuep = queue;
	spin_lock(&queue->reorder.lock);
	if (!list_empty(&queue->reorder.list)) {
		struct padata_priv *head =
			list_first_entry(&queue->reorder.list, struct padata_priv, list);

		if (head->seq_nr == processed) {
			padata = head;
			if (take) {
				list_del_init(&padata->list);
				atomic_dec(&pd->reorder_objects);
			}
		}
	}
	spin_unlock(&queue->reorder.lock);
	return padata;
}

// Hands every object that is next in order to its serial CPU. `from` is the queue whose object
// has just come back (null from the timer and the flush).
//
// Whoever holds pd->lock rechecks after releasing it: a hand-back that failed the try-lock after
// the holder had looked at its queue relies on that recheck. Without it, progress would hang on
// the timer, and on nothing at all where the timer was cancelled.
static void padata_reorder(struct parallel_data *pd, struct padata_parallel_queue *from)
{
	struct padata_instance *pinst = pd->pinst;
	struct padata_parallel_queue *next_queue;
	struct padata_priv *padata;

again:
	if (!spin_trylock_bh(&pd->lock))
		return;
	if (cpumask_empty(pd->cpumask.pcpu)) {
		spin_unlock_bh(&pd->lock);
		return;
	}

	while ((padata = padata_next_ready(pd, pd->processed, &next_queue, true))) {
		struct padata_serial_queue *squeue = per_cpu_ptr(pd->squeue, padata->cb_cpu);

		pd->processed++;
		spin_lock(&squeue->serial.lock);
		list_add_tail(&padata->list, &squeue->serial.list);
		spin_unlock(&squeue->serial.lock);
		queue_work_on(padata->cb_cpu, pinst->wq, &squeue->work);
	}
	unsigned int processed = pd->processed;
	spin_unlock_bh(&pd->lock);

	// Pairs with the try-lock (a locked instruction) after the append in padata_do_serial.
	smp_mb();
	if (padata_next_ready(pd, processed, &next_queue, false))
		goto again;

	// The next object belongs to the queue that just handed one back: its own hand-back runs
	// this step again, so the timer is not needed. Queues are compared, not the running CPU's
	// position: a parallel step may run away from its CPU once that CPU has gone offline.
	if (next_queue == from)
		del_timer(&pd->timer);
	else if (atomic_read(&pd->reorder_objects) && !(READ_ONCE(pinst->flags) & PADATA_RESET))
		mod_timer(&pd->timer, jiffies + PADATA_REORDER_DELAY);
	else
		del_timer(&pd->timer);
}

static void padata_reorder_timer(unsigned long arg)
{
	padata_reorder((struct parallel_data *)arg, NULL);
}

static void padata_serial_worker(struct work_struct *serial_work)
{
	struct padata_serial_queue *squeue =
		container_of(serial_work, struct padata_serial_queue, work);
	struct parallel_data *pd = squeue->pd;
	LIST_HEAD(local_list);

	local_bh_disable();
	spin_lock(&squeue->serial.lock);
	list_replace_init(&squeue->serial.list, &local_list);
	spin_unlock(&squeue->serial.lock);

	while (!list_empty(&local_list)) {
		struct padata_priv *padata = list_first_entry(&local_list, struct padata_priv, list);

		list_del_init(&padata->list);
		// The callback may free the object: nothing of it is used afterwards.
		padata->serial(padata);
		atomic_dec(&pd->refcnt);
	}
	local_bh_enable();
}

void padata_do_serial(struct padata_priv *padata)
{
	struct parallel_data *pd = padata->pd;
	struct padata_parallel_queue *pqueue = per_cpu_ptr(pd->pqueue, padata->cpu);
	struct list_head *pos;

	// A hand-back may come from outside the parallel worker, while a stop or a replacement
	// is already flushing pd: once the object is served that flush may end, and it waits
	// out this read section before pd can be freed, since the reorder step below still
	// uses pd after queueing the object.
	rcu_read_lock();
	// Usually the newest on its list; a parallel step that finishes out of order slots in.
	spin_lock_bh(&pqueue->reorder.lock);
	for (pos = pqueue->reorder.list.prev; pos != &pqueue->reorder.list; pos = pos->prev) {
		struct padata_priv *cur = list_entry(pos, struct padata_priv, list);

		if ((int)(cur->seq_nr - padata->seq_nr) < 0)
			break;
	}
	list_add(&padata->list, pos);
	atomic_inc(&pd->reorder_objects);
	spin_unlock_bh(&pqueue->reorder.lock);

	padata_reorder(pd, pqueue);
	rcu_read_unlock();
}

// Whether `mask` holds an online CPU other than `going_down` (-1: none is going down).
static bool padata_mask_usable(const struct cpumask *mask, int going_down)
{
	int cpu;

	for_each_cpu_and(cpu, mask, cpu_online_mask)
		if (cpu != going_down)
			return true;
	return false;
}

static void padata_effective_mask(struct cpumask *dst, const struct cpumask *src, int going_down)
{
	cpumask_and(dst, src, cpu_online_mask);
	if (going_down >= 0)
		cpumask_clear_cpu(going_down, dst);
}

// A CPU being taken down is left out from the start: published with it and cleared later, the
// count of parallel CPUs would change under objects already numbered.
static struct parallel_data *padata_alloc_pd(struct padata_instance *pinst,
					     const struct cpumask *pcpumask,
					     const struct cpumask *cbcpumask, int going_down)
{
	struct parallel_data *pd;
	int cpu, cpu_index = 0;

	pd = (struct parallel_data *)kzalloc(sizeof(*pd), GFP_KERNEL);
	if (!pd)
		return NULL;
	pd->pqueue = alloc_percpu(struct padata_parallel_queue);
	if (!pd->pqueue)
		goto err_free_pd;
	pd->squeue = alloc_percpu(struct padata_serial_queue);
	if (!pd->squeue)
		goto err_free_pqueue;

	pd->pinst = pinst;
	padata_effective_mask(pd->cpumask.pcpu, pcpumask, going_down);
	padata_effective_mask(pd->cpumask.cbcpu, cbcpumask, going_down);

	for_each_cpu(cpu, pd->cpumask.cbcpu) {
		struct padata_serial_queue *squeue = per_cpu_ptr(pd->squeue, cpu);

		INIT_LIST_HEAD(&squeue->serial.list);
		spin_lock_init(&squeue->serial.lock);
		INIT_WORK(&squeue->work, padata_serial_worker);
		squeue->pd = pd;
	}
	for_each_cpu(cpu, pd->cpumask.pcpu) {
		struct padata_parallel_queue *pqueue = per_cpu_ptr(pd->pqueue, cpu);

		pqueue->pd = pd;
		pqueue->cpu_index = cpu_index++;
		INIT_LIST_HEAD(&pqueue->parallel.list);
		spin_lock_init(&pqueue->parallel.lock);
		INIT_LIST_HEAD(&pqueue->reorder.list);
		spin_lock_init(&pqueue->reorder.lock);
		INIT_WORK(&pqueue->work, padata_parallel_worker);
		atomic_set(&pqueue->num_obj, 0);
	}

	setup_timer(&pd->timer, padata_reorder_timer, (unsigned long)pd);
	atomic_set(&pd->seq_nr, -1);
	atomic_set(&pd->reorder_objects, 0);
	atomic_set(&pd->refcnt, 0);
	spin_lock_init(&pd->lock);
	return pd;

err_free_pqueue:
	free_percpu(pd->pqueue);
err_free_pd:
	kfree(pd);
	return NULL;
}

static void padata_free_pd(struct parallel_data *pd)
{
	del_timer_sync(&pd->timer);
	free_percpu(pd->pqueue);
	free_percpu(pd->squeue);
	kfree(pd);
}

// Waits until every object of `pd` has been through both steps. Nothing new can be submitted:
// the caller has stopped the instance or published a successor and waited out the submitters.
// Objects already inside may still be handed back late: a parallel step that only starts
// asynchronous work returns before its object comes back, so one pass over the work items
// does not see it through. The passes repeat until the last object has had its callback.
static void padata_flush_queues(struct parallel_data *pd)
{
	bool late = false;
	int cpu;

	for (;;) {
		for_each_cpu(cpu, pd->cpumask.pcpu)
			flush_work(&per_cpu_ptr(pd->pqueue, cpu)->work);

		del_timer_sync(&pd->timer);
		if (atomic_read(&pd->reorder_objects))
			padata_reorder(pd, NULL);

		for_each_cpu(cpu, pd->cpumask.cbcpu)
			flush_work(&per_cpu_ptr(pd->squeue, cpu)->work);

		if (!atomic_read(&pd->refcnt))
			break;
		late = true;
		msleep(1);
	}
	// A late hand-back may still be finishing its reorder step on pd (see padata_do_serial).
	if (late)
		synchronize_rcu();
}

static void __padata_start(struct padata_instance *pinst)
{
	WRITE_ONCE(pinst->flags, pinst->flags | PADATA_INIT);
}

// Called with hot-plug held off and pinst->lock held.
static void __padata_stop(struct padata_instance *pinst)
{
	if (!(pinst->flags & PADATA_INIT))
		return;

	WRITE_ONCE(pinst->flags, pinst->flags & ~PADATA_INIT);
	synchronize_rcu();
	padata_flush_queues(rcu_dereference_protected(pinst->pd, 1));
}

static void padata_replace(struct padata_instance *pinst, struct parallel_data *pd_new)
{
	struct parallel_data *pd_old = rcu_dereference_protected(pinst->pd, 1);
	unsigned long notification_mask = 0;

	WRITE_ONCE(pinst->flags, pinst->flags | PADATA_RESET);

	rcu_assign_pointer(pinst->pd, pd_new);
	synchronize_rcu();

	if (!cpumask_equal(pd_old->cpumask.pcpu, pd_new->cpumask.pcpu))
		notification_mask |= PADATA_CPU_PARALLEL;
	if (!cpumask_equal(pd_old->cpumask.cbcpu, pd_new->cpumask.cbcpu))
		notification_mask |= PADATA_CPU_SERIAL;

	padata_flush_queues(pd_old);
	padata_free_pd(pd_old);

	if (notification_mask)
		blocking_notifier_call_chain(&pinst->cpumask_change_notifier, notification_mask,
					     &pd_new->cpumask);

	WRITE_ONCE(pinst->flags, pinst->flags & ~PADATA_RESET);
}

// Rebuilds the configuration from the given masks, which become the configured ones. A mask
// without a usable CPU makes the instance invalid and stops it; it restarts when a later change
// makes both usable again. Only a stop that invalidity caused is undone: a stop the user asked
// for stays. Called with hot-plug held off and pinst->lock held.
static int __padata_set_cpumasks(struct padata_instance *pinst, const struct cpumask *pcpumask,
				 const struct cpumask *cbcpumask, int going_down)
{
	bool was_invalid = pinst->flags & PADATA_INVALID;
	bool valid = padata_mask_usable(pcpumask, going_down) &&
		     padata_mask_usable(cbcpumask, going_down);
	struct parallel_data *pd;

	pd = padata_alloc_pd(pinst, pcpumask, cbcpumask, going_down);
	if (!pd)
		return -ENOMEM;

	if (!valid) {
		WRITE_ONCE(pinst->flags, pinst->flags | PADATA_INVALID);
		__padata_stop(pinst);
	} else {
		WRITE_ONCE(pinst->flags, pinst->flags & ~PADATA_INVALID);
	}

	cpumask_copy(pinst->cpumask.pcpu, pcpumask);
	cpumask_copy(pinst->cpumask.cbcpu, cbcpumask);
	padata_replace(pinst, pd);

	if (valid && was_invalid)
		__padata_start(pinst);
	return 0;
}

int padata_set_cpumasks(struct padata_instance *pinst, cpumask_var_t pcpumask,
			cpumask_var_t cbcpumask)
{
	int err;

	get_online_cpus();
	mutex_lock(&pinst->lock);
	err = __padata_set_cpumasks(pinst, pcpumask, cbcpumask, -1);
	mutex_unlock(&pinst->lock);
	put_online_cpus();
	return err;
}

int padata_set_cpumask(struct padata_instance *pinst, int cpumask_type, cpumask_var_t cpumask)
{
	const struct cpumask *serial_mask, *parallel_mask;
	int err = -EINVAL;

	get_online_cpus();
	mutex_lock(&pinst->lock);
	switch (cpumask_type) {
	case PADATA_CPU_PARALLEL:
		serial_mask = pinst->cpumask.cbcpu;
		parallel_mask = cpumask;
		break;
	case PADATA_CPU_SERIAL:
		parallel_mask = pinst->cpumask.pcpu;
		serial_mask = cpumask;
		break;
	default:
		goto out;
	}
	err = __padata_set_cpumasks(pinst, parallel_mask, serial_mask, -1);
out:
	mutex_unlock(&pinst->lock);
	put_online_cpus();
	return err;
}

static int padata_change_cpu(struct padata_instance *pinst, int cpu, int mask, bool add)
{
	cpumask_var_t pcpu, cbcpu;
	int err;

	if (!(mask & (PADATA_CPU_SERIAL | PADATA_CPU_PARALLEL)) || cpu < 0 || cpu >= nr_cpu_ids)
		return -EINVAL;

	get_online_cpus();
	mutex_lock(&pinst->lock);
	cpumask_copy(pcpu, pinst->cpumask.pcpu);
	cpumask_copy(cbcpu, pinst->cpumask.cbcpu);
	if (mask & PADATA_CPU_PARALLEL) {
		if (add)
			cpumask_set_cpu((unsigned int)cpu, pcpu);
		else
			cpumask_clear_cpu(cpu, pcpu);
	}
	if (mask & PADATA_CPU_SERIAL) {
		if (add)
			cpumask_set_cpu((unsigned int)cpu, cbcpu);
		else
			cpumask_clear_cpu(cpu, cbcpu);
	}
	err = __padata_set_cpumasks(pinst, pcpu, cbcpu, -1);
	mutex_unlock(&pinst->lock);
	put_online_cpus();
	return err;
}

int padata_add_cpu(struct padata_instance *pinst, int cpu, int mask)
{
	return padata_change_cpu(pinst, cpu, mask, true);
}

int padata_remove_cpu(struct padata_instance *pinst, int cpu, int mask)
{
	return padata_change_cpu(pinst, cpu, mask, false);
}

int padata_start(struct padata_instance *pinst)
{
	int err = 0;

	mutex_lock(&pinst->lock);
	if (pinst->flags & PADATA_INVALID)
		err = -EINVAL;
	__padata_start(pinst);
	mutex_unlock(&pinst->lock);
	return err;
}

void padata_stop(struct padata_instance *pinst)
{
	get_online_cpus();
	mutex_lock(&pinst->lock);
	__padata_stop(pinst);
	mutex_unlock(&pinst->lock);
	put_online_cpus();
}

// Runs inside the hot-plug writer, so the configuration cannot race another CPU event.
static int padata_cpu_callback(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
	struct padata_instance *pinst = container_of(nfb, struct padata_instance, cpu_notifier);
	int cpu = (int)(unsigned long)hcpu;
	int going_down, err = 0;

	if (!cpumask_test_cpu(cpu, pinst->cpumask.pcpu) &&
	    !cpumask_test_cpu(cpu, pinst->cpumask.cbcpu))
		return NOTIFY_OK;

	switch (action) {
	case CPU_ONLINE:
	case CPU_ONLINE | CPU_TASKS_FROZEN:
	case CPU_DOWN_FAILED:
	case CPU_DOWN_FAILED | CPU_TASKS_FROZEN:
		going_down = -1;
		break;
	case CPU_DOWN_PREPARE:
	case CPU_DOWN_PREPARE | CPU_TASKS_FROZEN:
	case CPU_UP_CANCELED:
	case CPU_UP_CANCELED | CPU_TASKS_FROZEN:
		going_down = cpu;
		break;
	default:
		return NOTIFY_OK;
	}
	if (!cpu_online(cpu))
		return NOTIFY_OK;

	mutex_lock(&pinst->lock);
	cpumask_var_t pcpu, cbcpu;
	cpumask_copy(pcpu, pinst->cpumask.pcpu);
	cpumask_copy(cbcpu, pinst->cpumask.cbcpu);
	err = __padata_set_cpumasks(pinst, pcpu, cbcpu, going_down);
	mutex_unlock(&pinst->lock);
	return notifier_from_errno(err);
}

int padata_register_cpumask_notifier(struct padata_instance *pinst, struct notifier_block *nblock)
{
	return blocking_notifier_chain_register(&pinst->cpumask_change_notifier, nblock);
}

int padata_unregister_cpumask_notifier(struct padata_instance *pinst,
				       struct notifier_block *nblock)
{
	return blocking_notifier_chain_unregister(&pinst->cpumask_change_notifier, nblock);
}

// ---- sysfs ------------------------------------------------------------------------------------

struct padata_sysfs_entry {
	struct attribute attr;
	ssize_t (*show)(struct padata_instance *pinst, struct attribute *attr, char *buf);
	ssize_t (*store)(struct padata_instance *pinst, struct attribute *attr, const char *buf,
			 size_t count);
};

static bool padata_attr_is_serial(const struct attribute *attr)
{
	return !strcmp(attr->name, "serial_cpumask");
}

static ssize_t show_cpumask(struct padata_instance *pinst, struct attribute *attr, char *buf)
{
	int len;

	mutex_lock(&pinst->lock);
	const struct cpumask *cpumask =
		padata_attr_is_serial(attr) ? pinst->cpumask.cbcpu : pinst->cpumask.pcpu;
	len = snprintf(buf, PAGE_SIZE, "%*pb\n", nr_cpu_ids, cpumask_bits(cpumask));
	mutex_unlock(&pinst->lock);
	return len < (int)PAGE_SIZE ? len : -EINVAL;
}

static ssize_t store_cpumask(struct padata_instance *pinst, struct attribute *attr,
			     const char *buf, size_t count)
{
	cpumask_var_t new_cpumask;
	int ret;

	ret = bitmap_parse(buf, (unsigned int)count, cpumask_bits(new_cpumask), nr_cpumask_bits);
	if (ret < 0)
		return ret;
	ret = padata_set_cpumask(pinst,
				 padata_attr_is_serial(attr) ? PADATA_CPU_SERIAL : PADATA_CPU_PARALLEL,
				 new_cpumask);
	return ret ? ret : (ssize_t)count;
}

static struct padata_sysfs_entry serial_cpumask_attr =
	__ATTR(serial_cpumask, 0644, show_cpumask, store_cpumask);
static struct padata_sysfs_entry parallel_cpumask_attr =
	__ATTR(parallel_cpumask, 0644, show_cpumask, store_cpumask);

static struct attribute *padata_default_attrs[] = {
	&serial_cpumask_attr.attr,
	&parallel_cpumask_attr.attr,
	NULL,
};

static ssize_t padata_sysfs_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct padata_instance *pinst = container_of(kobj, struct padata_instance, kobj);
	struct padata_sysfs_entry *pentry = container_of(attr, struct padata_sysfs_entry, attr);

	return pentry->show ? pentry->show(pinst, attr, buf) : -EIO;
}

static ssize_t padata_sysfs_store(struct kobject *kobj, struct attribute *attr, const char *buf,
				  size_t count)
{
	struct padata_instance *pinst = container_of(kobj, struct padata_instance, kobj);
	struct padata_sysfs_entry *pentry = container_of(attr, struct padata_sysfs_entry, attr);

	return pentry->store ? pentry->store(pinst, attr, buf, count) : -EIO;
}

static const struct sysfs_ops padata_sysfs_ops = {
	.show = padata_sysfs_show,
	.store = padata_sysfs_store,
};

static void padata_sysfs_release(struct kobject *kobj)
{
	struct padata_instance *pinst = container_of(kobj, struct padata_instance, kobj);

	unregister_cpu_notifier(&pinst->cpu_notifier);
	padata_stop(pinst);
	padata_free_pd(rcu_dereference_protected(pinst->pd, 1));
	kfree(pinst);
}

static struct kobj_type padata_attr_type = {
	.release = padata_sysfs_release,
	.sysfs_ops = &padata_sysfs_ops,
	.default_attrs = padata_default_attrs,
};

// ---- instances --------------------------------------------------------------------------------

// Hot-plug is held off by the map lock, the one the notifier registration needs too: the masks
// built here stay true until the notifier is there to follow them. Everything the notifier uses
// is ready before it is registered.
struct padata_instance *padata_alloc(struct workqueue_struct *wq, const struct cpumask *pcpumask,
				     const struct cpumask *cbcpumask)
{
	struct padata_instance *pinst;
	struct parallel_data *pd;

	pinst = (struct padata_instance *)kzalloc(sizeof(*pinst), GFP_KERNEL);
	if (!pinst)
		return NULL;
	mutex_init(&pinst->lock);
	BLOCKING_INIT_NOTIFIER_HEAD(&pinst->cpumask_change_notifier);
	kobject_init(&pinst->kobj, &padata_attr_type);

	cpu_maps_update_begin();
	if (!padata_mask_usable(pcpumask, -1) || !padata_mask_usable(cbcpumask, -1))
		goto err;
	pd = padata_alloc_pd(pinst, pcpumask, cbcpumask, -1);
	if (!pd)
		goto err;

	rcu_assign_pointer(pinst->pd, pd);
	pinst->wq = wq;
	cpumask_copy(pinst->cpumask.pcpu, pcpumask);
	cpumask_copy(pinst->cpumask.cbcpu, cbcpumask);
	pinst->flags = 0;

	pinst->cpu_notifier.notifier_call = padata_cpu_callback;
	pinst->cpu_notifier.priority = 0;
	__register_cpu_notifier(&pinst->cpu_notifier);
	cpu_maps_update_done();
	return pinst;

err:
	cpu_maps_update_done();
	kfree(pinst);
	return NULL;
}

struct padata_instance *padata_alloc_possible(struct workqueue_struct *wq)
{
	return padata_alloc(wq, cpu_possible_mask, cpu_possible_mask);
}

void padata_free(struct padata_instance *pinst)
{
	kobject_put(&pinst->kobj);
}
