// What the scheduler, the page allocator, the out-of-memory killer and /proc ask of a task's
// cpuset: its CPUs and nodes, whether an allocation may use a node, the next node to spread
// over, and its memory-pressure meter.
//
// These run in any context: they take only callback_lock with interrupts saved (the meter its
// own lock), never cpuset_mutex, and read the task's own mems_allowed without locks.
#include "cpuset_internal.h"
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/errno.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/seq_file.h>
#include <norvo/namei.h>
#include <norvo/timekeeping.h>
#include <norvo/export.h>

// ---- The scheduler's questions ----

void cpuset_cpus_allowed(struct task_struct *tsk, struct cpumask *pmask)
{
	unsigned long flags;

	spin_lock_irqsave(&callback_lock, flags);
	rcu_read_lock();
	guarantee_online_cpus(task_cs(tsk), pmask);
	rcu_read_unlock();
	spin_unlock_irqrestore(&callback_lock, flags);
}

// With the run-queue or pi lock held: no lock of ours, the mask is one word.
void cpuset_cpus_allowed_fallback(struct task_struct *tsk)
{
	cpumask_t mask;

	rcu_read_lock();
	cpumask_copy(&mask, &task_cs(tsk)->effective_cpus);
	rcu_read_unlock();
	do_set_cpus_allowed(tsk, &mask);
}

// ---- The memory allocator's questions ----

nodemask_t cpuset_mems_allowed(struct task_struct *tsk)
{
	nodemask_t mask;
	unsigned long flags;

	spin_lock_irqsave(&callback_lock, flags);
	rcu_read_lock();
	guarantee_online_mems(task_cs(tsk), &mask);
	rcu_read_unlock();
	spin_unlock_irqrestore(&callback_lock, flags);
	return mask;
}

int cpuset_nodemask_valid_mems_allowed(nodemask_t *nodemask)
{
	return nodes_intersects(nodemask, &current->mems_allowed);
}

static struct cpuset *nearest_hardwall_ancestor(struct cpuset *cs)
{
	while (!(is_mem_exclusive(cs) || is_mem_hardwall(cs)) && parent_cs(cs))
		cs = parent_cs(cs);
	return cs;
}

int __cpuset_node_allowed(int node, gfp_t gfp_mask)
{
	struct cpuset *cs;
	unsigned long flags;
	int allowed;

	if (in_interrupt() || in_nmi())
		return 1;
	if (node_isset(node, &current->mems_allowed))
		return 1;
	// A task the out-of-memory killer chose may use the reserves of any node to exit.
	if (unlikely(test_tsk_thread_flag(current, THREAD_MEMDIE)))
		return 1;
	if (gfp_mask & __GFP_HARDWALL)
		return 0;
	if (current->flags & PF_EXITING)
		return 1;

	spin_lock_irqsave(&callback_lock, flags);
	rcu_read_lock();
	cs = nearest_hardwall_ancestor(task_cs(current));
	allowed = node_isset(node, &cs->mems_allowed);
	rcu_read_unlock();
	spin_unlock_irqrestore(&callback_lock, flags);
	return allowed;
}

static int cpuset_spread_node(int *rotor)
{
	int node;

	if (*rotor == NUMA_NO_NODE)
		*rotor = 0;
	node = next_node(*rotor, &current->mems_allowed);
	if (node >= MAX_NUMNODES)
		node = first_node(&current->mems_allowed);
	*rotor = node;
	return node;
}

int cpuset_mem_spread_node(void)
{
	return cpuset_spread_node(&current->cpuset_mem_spread_rotor);
}
EXPORT_SYMBOL_GPL(cpuset_mem_spread_node);

int cpuset_slab_spread_node(void)
{
	return cpuset_spread_node(&current->cpuset_slab_spread_rotor);
}

int cpuset_mems_allowed_intersects(const struct task_struct *tsk1, const struct task_struct *tsk2)
{
	return nodes_intersects(&tsk1->mems_allowed, &tsk2->mems_allowed);
}

int current_cpuset_is_being_rebound(void)
{
	int ret;

	rcu_read_lock();
	ret = task_cs(current) == READ_ONCE(cpuset_being_rebound);
	rcu_read_unlock();
	return ret;
}

void cpuset_print_task_mems_allowed(struct task_struct *tsk)
{
	rcu_read_lock();
	pr_info("%s cpuset=", tsk->comm);
	pr_cont_kernfs_name(task_cs(tsk)->css.cgroup->kn);
	pr_cont(" mems_allowed=%*pbl\n", MAX_NUMNODES, tsk->mems_allowed.bits);
	rcu_read_unlock();
}

// ---- The memory-pressure meter ----

enum : int {
	FM_COEF = 933, // per-second decay, times FM_SCALE
	FM_MAXTICKS = 99, // the most seconds of decay applied at once
	FM_MAXCNT = 1000000, // the cap of the events not yet folded in
	FM_SCALE = 1000,
};

void fmeter_init(struct fmeter *fmp)
{
	fmp->cnt = 0;
	fmp->val = 0;
	fmp->time = 0;
	spin_lock_init(&fmp->lock);
}

// Under the meter's lock.
static void fmeter_update(struct fmeter *fmp, time64_t now)
{
	time64_t ticks = now - fmp->time;

	if (ticks == 0)
		return;
	// A clock that went back decays nothing but still folds the events in.
	if (ticks > 0) {
		ticks = min_t(time64_t, ticks, FM_MAXTICKS);
		while (ticks-- > 0)
			fmp->val = (FM_COEF * fmp->val) / FM_SCALE;
	}
	fmp->time = now;
	fmp->val += ((FM_SCALE - FM_COEF) * fmp->cnt) / FM_SCALE;
	fmp->cnt = 0;
}

void fmeter_markevent_at(struct fmeter *fmp, time64_t now)
{
	spin_lock(&fmp->lock);
	fmeter_update(fmp, now);
	fmp->cnt = min(FM_MAXCNT, fmp->cnt + FM_SCALE);
	spin_unlock(&fmp->lock);
}

int fmeter_getrate_at(struct fmeter *fmp, time64_t now)
{
	int val;

	spin_lock(&fmp->lock);
	fmeter_update(fmp, now);
	val = fmp->val;
	spin_unlock(&fmp->lock);
	return val;
}

int fmeter_getrate(struct fmeter *fmp)
{
	return fmeter_getrate_at(fmp, ktime_get_seconds());
}

void __cpuset_memory_pressure_bump(void)
{
	rcu_read_lock();
	fmeter_markevent_at(&task_cs(current)->fmeter, ktime_get_seconds());
	rcu_read_unlock();
}

// ---- /proc ----

int proc_cpuset_show(struct seq_file *m, struct pid_namespace *, struct pid *,
		     struct task_struct *tsk)
{
	char *buf, *p;
	int retval;

	buf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	rcu_read_lock();
	p = kernfs_path(task_cs(tsk)->css.cgroup->kn, buf, PATH_MAX);
	rcu_read_unlock();
	retval = -ENAMETOOLONG;
	if (p) {
		seq_puts(m, p);
		seq_putc(m, '\n');
		retval = 0;
	}
	kfree(buf);
	return retval;
}

void cpuset_task_status_allowed(struct seq_file *m, struct task_struct *task)
{
	seq_printf(m, "Mems_allowed:\t%*pb\n", MAX_NUMNODES, task->mems_allowed.bits);
	seq_printf(m, "Mems_allowed_list:\t%*pbl\n", MAX_NUMNODES, task->mems_allowed.bits);
}
