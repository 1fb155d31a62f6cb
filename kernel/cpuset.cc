// The cpuset controller: confines the tasks of each group to a set of CPUs and memory nodes.
// Owns the per-group masks and flags and their control files, the rules a change must pass,
// the propagation of a change down the tree and onto the tasks, attaching tasks, the partition
// of the CPUs into scheduling domains, CPU hot-plug, and the hooks the scheduler, the page
// allocator and /proc ask.
//
// Invariants: on a legacy hierarchy a child's CPUs and nodes lie within its parent's, and a
// cpuset with tasks never has an empty mask (hot-plug moves the tasks of one it emptied up the
// tree); a task's mems_allowed is never seen empty by a lock-free reader.
//
// Locks, outermost first: the file's kernfs active protection is broken and the hot-plug work
// flushed before cpuset_mutex; cpuset_mutex (every change, attach and hot-plug step; nests inside
// cgroup_mutex in the css and attach callbacks) before the CPU hot-plug hold of a domain rebuild;
// callback_lock (interrupts off) around every store to masks and flags, and the only lock the
// allocator's and scheduler's hooks take; then the task locks.
#include "cpuset_internal.h"
#include "cgroup_internal.h"
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/seq_file.h>
#include <norvo/mm.h>
#include <norvo/cpu.h>
#include <norvo/security.h>
#include <norvo/timekeeping.h>
#include <norvo/workqueue.h>
#include <norvo/lockdep.h>
#include <norvo/export.h>
#include <norvo/namei.h>

struct static_key cpusets_enabled_key = STATIC_KEY_INIT_FALSE;
int cpuset_memory_pressure_enabled;

struct cpuset top_cpuset = {
	.flags = (1UL << CS_ONLINE) | (1UL << CS_CPU_EXCLUSIVE) | (1UL << CS_MEM_EXCLUSIVE),
};

DEFINE_MUTEX(cpuset_mutex);
static DEFINE_SPINLOCK(callback_lock);
static DECLARE_WAIT_QUEUE_HEAD(cpuset_attach_wq);

// Scratch state of the move in progress and of the hot-plug step; cpuset_mutex.
static struct cpuset *cpuset_attach_old_cs;
static cpumask_t cpus_attach;
static nodemask_t cpuset_attach_nodemask_to;
// The cpuset whose tasks' nodes are being rewritten: set and cleared under cpuset_mutex, read
// racily by the allocator's question about it.
static struct cpuset *cpuset_being_rebound;

static void cpuset_hotplug_workfn(struct work_struct *work);
static DECLARE_WORK(cpuset_hotplug_work, cpuset_hotplug_workfn);

// ---- The record ----

static inline struct cpuset *task_cs(struct task_struct *task)
{
	return css_cs(rcu_dereference_raw(task->cgroups)->subsys[cpuset_cgrp_id]);
}

static inline struct cpuset *parent_cs(struct cpuset *cs)
{
	return css_cs(cs->css.parent);
}

static inline bool is_cpuset_online(const struct cpuset *cs)
{
	return test_bit(CS_ONLINE, &cs->flags);
}
static inline bool is_cpu_exclusive(const struct cpuset *cs)
{
	return test_bit(CS_CPU_EXCLUSIVE, &cs->flags);
}
static inline bool is_mem_exclusive(const struct cpuset *cs)
{
	return test_bit(CS_MEM_EXCLUSIVE, &cs->flags);
}
static inline bool is_mem_hardwall(const struct cpuset *cs)
{
	return test_bit(CS_MEM_HARDWALL, &cs->flags);
}
static inline bool is_sched_load_balance(const struct cpuset *cs)
{
	return test_bit(CS_SCHED_LOAD_BALANCE, &cs->flags);
}
static inline bool is_memory_migrate(const struct cpuset *cs)
{
	return test_bit(CS_MEMORY_MIGRATE, &cs->flags);
}
static inline bool is_spread_page(const struct cpuset *cs)
{
	return test_bit(CS_SPREAD_PAGE, &cs->flags);
}
static inline bool is_spread_slab(const struct cpuset *cs)
{
	return test_bit(CS_SPREAD_SLAB, &cs->flags);
}

// Online children and descendants (the root included in the latter), under RCU or cpuset_mutex.
#define cpuset_for_each_child(child_cs, pos_css, parent_cs_)  \
	css_for_each_child((pos_css), &(parent_cs_)->css)      \
		if (is_cpuset_online(((child_cs) = css_cs((pos_css)))))

#define cpuset_for_each_descendant_pre(des_cs, pos_css, root_cs) \
	css_for_each_descendant_pre((pos_css), &(root_cs)->css)  \
		if (is_cpuset_online(((des_cs) = css_cs((pos_css)))))

// The online CPUs of the cpuset, or of its nearest ancestor that has some.
static void guarantee_online_cpus(struct cpuset *cs, struct cpumask *pmask)
{
	while (!cpumask_intersects(&cs->effective_cpus, cpu_online_mask) && parent_cs(cs))
		cs = parent_cs(cs);
	cpumask_and(pmask, &cs->effective_cpus, cpu_online_mask);
}

static void guarantee_online_mems(struct cpuset *cs, nodemask_t *pmask)
{
	while (!nodes_intersects(&cs->effective_mems, &node_states[N_MEMORY]) && parent_cs(cs))
		cs = parent_cs(cs);
	nodes_and(pmask, &cs->effective_mems, &node_states[N_MEMORY]);
}

static void cpuset_update_task_spread_flag(struct cpuset *cs, struct task_struct *tsk)
{
	if (is_spread_page(cs))
		set_bit(PFA_SPREAD_PAGE, &tsk->atomic_flags);
	else
		clear_bit(PFA_SPREAD_PAGE, &tsk->atomic_flags);
	if (is_spread_slab(cs))
		set_bit(PFA_SPREAD_SLAB, &tsk->atomic_flags);
	else
		clear_bit(PFA_SPREAD_SLAB, &tsk->atomic_flags);
}

// p within q: CPUs, nodes, and no exclusive flag that q lacks.
static bool is_cpuset_subset(const struct cpuset *p, const struct cpuset *q)
{
	return cpumask_subset(&p->cpus_allowed, &q->cpus_allowed) &&
	       nodes_subset(&p->mems_allowed, &q->mems_allowed) &&
	       is_cpu_exclusive(p) <= is_cpu_exclusive(q) &&
	       is_mem_exclusive(p) <= is_mem_exclusive(q);
}

static struct cpuset *alloc_trial_cpuset(struct cpuset *cs)
{
	return (struct cpuset *)kmemdup(cs, sizeof(*cs), GFP_KERNEL);
}

static void free_trial_cpuset(struct cpuset *trial)
{
	kfree(trial);
}

// Whether cur may become trial; 0 or the refusal. Under cpuset_mutex.
static int validate_change(struct cpuset *cur, struct cpuset *trial)
{
	struct cgroup_subsys_state *css;
	struct cpuset *c, *par;
	int ret;

	rcu_read_lock();
	ret = -EBUSY;
	cpuset_for_each_child(c, css, cur)
		if (!is_cpuset_subset(c, trial))
			goto out;
	ret = 0;
	if (cur == &top_cpuset)
		goto out;
	par = parent_cs(cur);
	ret = -EACCES;
	if (!cgroup_on_dfl(cur->css.cgroup) && !is_cpuset_subset(trial, par))
		goto out;
	ret = -EINVAL;
	cpuset_for_each_child(c, css, par) {
		if (c == cur)
			continue;
		if ((is_cpu_exclusive(trial) || is_cpu_exclusive(c)) &&
		    cpumask_intersects(&trial->cpus_allowed, &c->cpus_allowed))
			goto out;
		if ((is_mem_exclusive(trial) || is_mem_exclusive(c)) &&
		    nodes_intersects(&trial->mems_allowed, &c->mems_allowed))
			goto out;
	}
	ret = -ENOSPC;
	if (cgroup_has_tasks(cur->css.cgroup) || cur->attach_in_progress) {
		if (!cpumask_empty(&cur->cpus_allowed) && cpumask_empty(&trial->cpus_allowed))
			goto out;
		if (!nodes_empty(&cur->mems_allowed) && nodes_empty(&trial->mems_allowed))
			goto out;
	}
	ret = -EBUSY;
	if (is_cpu_exclusive(cur) &&
	    !cpuset_cpumask_can_shrink(&cur->cpus_allowed, &trial->cpus_allowed))
		goto out;
	ret = 0;
out:
	rcu_read_unlock();
	return ret;
}

// ---- Scheduling domains ----

static bool cpusets_overlap(const struct cpuset *a, const struct cpuset *b)
{
	return cpumask_intersects(&a->effective_cpus, &b->effective_cpus);
}

static void update_domain_attr_tree(struct sched_domain_attr *dattr, struct cpuset *root_cs)
{
	struct cgroup_subsys_state *pos_css;
	struct cpuset *cp;

	rcu_read_lock();
	cpuset_for_each_descendant_pre(cp, pos_css, root_cs) {
		if (cpumask_empty(&cp->cpus_allowed)) {
			pos_css = css_rightmost_descendant(pos_css);
			continue;
		}
		if (is_sched_load_balance(cp) && dattr->relax_domain_level < cp->relax_domain_level)
			dattr->relax_domain_level = cp->relax_domain_level;
	}
	rcu_read_unlock();
}

static int nr_cpusets(void)
{
	return static_key_count(&cpusets_enabled_key) + 1;
}

int generate_sched_domains(cpumask_var_t **domains, struct sched_domain_attr **attributes)
{
	struct cgroup_subsys_state *pos_css;
	struct cpuset **csa = nullptr;
	struct cpuset *cp;
	cpumask_var_t *doms = nullptr;
	struct sched_domain_attr *dattr = nullptr;
	cpumask_t usable;
	int csn, ndoms = 0, nslot, i, j, k;

	lockdep_assert_held(&cpuset_mutex);
	cpumask_andnot(&usable, cpu_possible_mask, cpu_isolated_map);

	if (is_sched_load_balance(&top_cpuset)) {
		ndoms = 1;
		doms = alloc_sched_domains(1);
		if (!doms)
			goto done;
		dattr = (struct sched_domain_attr *)kmalloc(sizeof(*dattr), GFP_KERNEL);
		if (dattr) {
			dattr->relax_domain_level = -1;
			update_domain_attr_tree(dattr, &top_cpuset);
		}
		cpumask_and(doms[0], &top_cpuset.effective_cpus, &usable);
		goto done;
	}

	csa = (struct cpuset **)kmalloc((size_t)nr_cpusets() * sizeof(cp), GFP_KERNEL);
	if (!csa)
		goto done;
	csn = 0;
	rcu_read_lock();
	cpuset_for_each_descendant_pre(cp, pos_css, &top_cpuset) {
		if (cp == &top_cpuset)
			continue;
		// A cpuset with CPUs that does not balance them over usable CPUs leaves the choice to
		// its children; any other ends the walk of its subtree.
		if (!cpumask_empty(&cp->cpus_allowed) &&
		    !(is_sched_load_balance(cp) && cpumask_intersects(&cp->cpus_allowed, &usable)))
			continue;
		if (is_sched_load_balance(cp) && csn < nr_cpusets())
			csa[csn++] = cp;
		pos_css = css_rightmost_descendant(pos_css);
	}
	rcu_read_unlock();

	for (i = 0; i < csn; i++)
		csa[i]->pn = i;
	ndoms = csn;

restart:
	// Overlapping cpusets share a domain: merge their partitions until none overlap.
	for (i = 0; i < csn; i++) {
		struct cpuset *a = csa[i];
		int apn = a->pn;

		for (j = 0; j < csn; j++) {
			struct cpuset *b = csa[j];
			int bpn = b->pn;

			if (apn != bpn && cpusets_overlap(a, b)) {
				for (k = 0; k < csn; k++)
					if (csa[k]->pn == bpn)
						csa[k]->pn = apn;
				ndoms--;
				goto restart;
			}
		}
	}

	doms = alloc_sched_domains((unsigned int)ndoms);
	if (!doms)
		goto done;
	dattr = (struct sched_domain_attr *)kmalloc((size_t)ndoms * sizeof(*dattr), GFP_KERNEL);

	for (nslot = 0, i = 0; i < csn; i++) {
		struct cpuset *a = csa[i];
		struct cpumask *dp;
		int apn = a->pn;

		if (apn < 0)
			continue;
		if (nslot == ndoms) {
			static int warnings = 10;
			if (warnings) {
				pr_warn("rebuild_sched_domains confused: nslot %d, ndoms %d, csn %d, i %d, "
					"apn %d\n",
					nslot, ndoms, csn, i, apn);
				warnings--;
			}
			continue;
		}
		dp = doms[nslot];
		cpumask_clear(dp);
		if (dattr)
			dattr[nslot].relax_domain_level = -1;
		for (j = i; j < csn; j++) {
			struct cpuset *b = csa[j];

			if (apn == b->pn) {
				cpumask_or(dp, dp, &b->effective_cpus);
				cpumask_and(dp, dp, &usable);
				if (dattr)
					update_domain_attr_tree(dattr + nslot, b);
				b->pn = -1;
			}
		}
		nslot++;
	}
	BUG_ON(nslot != ndoms);

done:
	kfree(csa);
	// No array: the scheduler's single default domain.
	if (!doms)
		ndoms = 1;
	*domains = doms;
	*attributes = dattr;
	return ndoms;
}

static void rebuild_sched_domains_locked(void)
{
	struct sched_domain_attr *attr;
	cpumask_var_t *doms;
	int ndoms;

	lockdep_assert_held(&cpuset_mutex);
	get_online_cpus();
	// Mid hot-plug the top's CPUs lag behind the active ones; the hot-plug work rebuilds.
	if (cpumask_equal(&top_cpuset.effective_cpus, cpu_active_mask)) {
		ndoms = generate_sched_domains(&doms, &attr);
		partition_sched_domains(ndoms, doms, attr);
	}
	put_online_cpus();
}

void rebuild_sched_domains(void)
{
	mutex_lock(&cpuset_mutex);
	rebuild_sched_domains_locked();
	mutex_unlock(&cpuset_mutex);
}

// ---- Moving tasks to new masks ----

static void update_tasks_cpumask(struct cpuset *cs)
{
	struct css_task_iter it;
	struct task_struct *task;

	css_task_iter_start(&cs->css, &it);
	while ((task = css_task_iter_next(&it)))
		set_cpus_allowed_ptr(task, &cs->effective_cpus);
	css_task_iter_end(&it);
}

// Widens to old-or-new first, then narrows to new: a reader that raced with the change sees
// one of the two or their union, never an empty set. Only disjoint sets fence the readers.
static void cpuset_change_task_nodemask(struct task_struct *tsk, nodemask_t *newmems)
{
	bool need_loop;

	if (current->flags & PF_EXITING)
		return;
	if (unlikely(test_tsk_thread_flag(current, THREAD_MEMDIE)))
		return;
	task_lock(tsk);
	need_loop = !nodes_intersects(newmems, &tsk->mems_allowed);
	if (need_loop) {
		local_irq_disable();
		write_seqcount_begin(&tsk->mems_allowed_seq);
	}
	nodes_or(&tsk->mems_allowed, &tsk->mems_allowed, newmems);
	tsk->mems_allowed = *newmems;
	if (need_loop) {
		write_seqcount_end(&tsk->mems_allowed_seq);
		local_irq_enable();
	}
	task_unlock(tsk);
}

// There is no page migration between nodes: only the caller's own placement passes through
// the target and back to what its cpuset allows.
static void cpuset_migrate_mm(struct mm_struct *, const nodemask_t *, const nodemask_t *to)
{
	struct task_struct *tsk = current;

	tsk->mems_allowed = *to;
	rcu_read_lock();
	guarantee_online_mems(task_cs(tsk), &tsk->mems_allowed);
	rcu_read_unlock();
}

static void update_tasks_nodemask(struct cpuset *cs)
{
	static nodemask_t newmems; // cpuset_mutex
	struct css_task_iter it;
	struct task_struct *task;

	cpuset_being_rebound = cs;
	guarantee_online_mems(cs, &newmems);
	css_task_iter_start(&cs->css, &it);
	while ((task = css_task_iter_next(&it))) {
		struct mm_struct *mm;

		cpuset_change_task_nodemask(task, &newmems);
		mm = get_task_mm(task);
		if (!mm)
			continue;
		if (is_memory_migrate(cs))
			cpuset_migrate_mm(mm, &cs->old_mems_allowed, &newmems);
		mmput(mm);
	}
	css_task_iter_end(&it);
	cs->old_mems_allowed = newmems;
	cpuset_being_rebound = nullptr;
}

static void update_tasks_flags(struct cpuset *cs)
{
	struct css_task_iter it;
	struct task_struct *task;

	css_task_iter_start(&cs->css, &it);
	while ((task = css_task_iter_next(&it)))
		cpuset_update_task_spread_flag(cs, task);
	css_task_iter_end(&it);
}

// Walks cs and its descendants; a subtree whose root's effective CPUs did not change is left
// alone. Under cpuset_mutex.
static void update_cpumasks_hier(struct cpuset *cs)
{
	struct cgroup_subsys_state *pos_css;
	struct cpuset *cp;
	cpumask_t new_cpus;
	bool need_rebuild_sched_domains = false;

	rcu_read_lock();
	cpuset_for_each_descendant_pre(cp, pos_css, cs) {
		struct cpuset *parent = parent_cs(cp);

		cpumask_and(&new_cpus, &cp->cpus_allowed, &parent->effective_cpus);
		if (cgroup_on_dfl(cp->css.cgroup) && cpumask_empty(&new_cpus))
			cpumask_copy(&new_cpus, &parent->effective_cpus);
		if (cpumask_equal(&new_cpus, &cp->effective_cpus)) {
			pos_css = css_rightmost_descendant(pos_css);
			continue;
		}
		if (!css_tryget_online(&cp->css))
			continue;
		rcu_read_unlock();

		spin_lock_irq(&callback_lock);
		cpumask_copy(&cp->effective_cpus, &new_cpus);
		spin_unlock_irq(&callback_lock);
		WARN_ON(!cgroup_on_dfl(cp->css.cgroup) &&
			!cpumask_equal(&cp->cpus_allowed, &cp->effective_cpus));
		update_tasks_cpumask(cp);
		if (!cpumask_empty(&cp->cpus_allowed) && is_sched_load_balance(cp))
			need_rebuild_sched_domains = true;

		rcu_read_lock();
		css_put(&cp->css);
	}
	rcu_read_unlock();
	if (need_rebuild_sched_domains)
		rebuild_sched_domains_locked();
}

static void update_nodemasks_hier(struct cpuset *cs)
{
	struct cgroup_subsys_state *pos_css;
	struct cpuset *cp;
	nodemask_t new_mems;

	rcu_read_lock();
	cpuset_for_each_descendant_pre(cp, pos_css, cs) {
		struct cpuset *parent = parent_cs(cp);

		nodes_and(&new_mems, &cp->mems_allowed, &parent->effective_mems);
		if (cgroup_on_dfl(cp->css.cgroup) && nodes_empty(&new_mems))
			new_mems = parent->effective_mems;
		if (nodes_equal(&new_mems, &cp->effective_mems)) {
			pos_css = css_rightmost_descendant(pos_css);
			continue;
		}
		if (!css_tryget_online(&cp->css))
			continue;
		rcu_read_unlock();

		spin_lock_irq(&callback_lock);
		cp->effective_mems = new_mems;
		spin_unlock_irq(&callback_lock);
		WARN_ON(!cgroup_on_dfl(cp->css.cgroup) &&
			!nodes_equal(&cp->mems_allowed, &cp->effective_mems));
		update_tasks_nodemask(cp);

		rcu_read_lock();
		css_put(&cp->css);
	}
	rcu_read_unlock();
}

// ---- Changes from the control files ----

static int update_cpumask(struct cpuset *cs, struct cpuset *trialcs, const char *buf)
{
	int retval;

	if (cs == &top_cpuset)
		return -EACCES;
	if (!*buf) {
		cpumask_clear(&trialcs->cpus_allowed);
	} else {
		retval = cpulist_parse(buf, &trialcs->cpus_allowed);
		if (retval < 0)
			return retval;
		if (!cpumask_subset(&trialcs->cpus_allowed, &top_cpuset.cpus_allowed))
			return -EINVAL;
	}
	if (cpumask_equal(&cs->cpus_allowed, &trialcs->cpus_allowed))
		return 0;
	retval = validate_change(cs, trialcs);
	if (retval < 0)
		return retval;
	spin_lock_irq(&callback_lock);
	cpumask_copy(&cs->cpus_allowed, &trialcs->cpus_allowed);
	spin_unlock_irq(&callback_lock);
	update_cpumasks_hier(cs);
	return 0;
}

static int update_nodemask(struct cpuset *cs, struct cpuset *trialcs, const char *buf)
{
	int retval;

	if (cs == &top_cpuset)
		return -EACCES;
	if (!*buf) {
		nodes_clear(&trialcs->mems_allowed);
	} else {
		retval = nodelist_parse(buf, &trialcs->mems_allowed);
		if (retval < 0)
			return retval;
		if (!nodes_subset(&trialcs->mems_allowed, &top_cpuset.mems_allowed))
			return -EINVAL;
	}
	if (nodes_equal(&cs->mems_allowed, &trialcs->mems_allowed))
		return 0;
	retval = validate_change(cs, trialcs);
	if (retval < 0)
		return retval;
	spin_lock_irq(&callback_lock);
	cs->mems_allowed = trialcs->mems_allowed;
	spin_unlock_irq(&callback_lock);
	update_nodemasks_hier(cs);
	return 0;
}

static int update_flag(enum cpuset_flagbits bit, struct cpuset *cs, bool turning_on)
{
	struct cpuset *trialcs;
	bool balance_flag_changed, spread_flag_changed;
	int err;

	trialcs = alloc_trial_cpuset(cs);
	if (!trialcs)
		return -ENOMEM;
	if (turning_on)
		set_bit(bit, &trialcs->flags);
	else
		clear_bit(bit, &trialcs->flags);
	err = validate_change(cs, trialcs);
	if (err < 0)
		goto out;
	balance_flag_changed = is_sched_load_balance(cs) != is_sched_load_balance(trialcs);
	spread_flag_changed = is_spread_slab(cs) != is_spread_slab(trialcs) ||
			      is_spread_page(cs) != is_spread_page(trialcs);
	spin_lock_irq(&callback_lock);
	cs->flags = trialcs->flags;
	spin_unlock_irq(&callback_lock);
	if (!cpumask_empty(&trialcs->cpus_allowed) && balance_flag_changed)
		rebuild_sched_domains_locked();
	if (spread_flag_changed)
		update_tasks_flags(cs);
out:
	free_trial_cpuset(trialcs);
	return err;
}

static int update_relax_domain_level(struct cpuset *cs, s64 val)
{
	if (val < -1 || val >= sched_domain_level_max)
		return -EINVAL;
	if (val != cs->relax_domain_level) {
		cs->relax_domain_level = (int)val;
		if (!cpumask_empty(&cs->cpus_allowed) && is_sched_load_balance(cs))
			rebuild_sched_domains_locked();
	}
	return 0;
}

static int cpuset_write_u64(struct cgroup_subsys_state *css, struct cftype *cft, u64 val)
{
	struct cpuset *cs = css_cs(css);
	// Only the low 32 bits say on or off.
	bool on = (u32)val != 0;
	int retval = 0;

	mutex_lock(&cpuset_mutex);
	if (!is_cpuset_online(cs)) {
		retval = -ENODEV;
		goto out_unlock;
	}
	switch (cft->private_) {
	case FILE_CPU_EXCLUSIVE:
		retval = update_flag(CS_CPU_EXCLUSIVE, cs, on);
		break;
	case FILE_MEM_EXCLUSIVE:
		retval = update_flag(CS_MEM_EXCLUSIVE, cs, on);
		break;
	case FILE_MEM_HARDWALL:
		retval = update_flag(CS_MEM_HARDWALL, cs, on);
		break;
	case FILE_SCHED_LOAD_BALANCE:
		retval = update_flag(CS_SCHED_LOAD_BALANCE, cs, on);
		break;
	case FILE_MEMORY_MIGRATE:
		retval = update_flag(CS_MEMORY_MIGRATE, cs, on);
		break;
	case FILE_MEMORY_PRESSURE_ENABLED:
		cpuset_memory_pressure_enabled = val != 0;
		break;
	case FILE_MEMORY_PRESSURE:
		retval = -EACCES;
		break;
	case FILE_SPREAD_PAGE:
		retval = update_flag(CS_SPREAD_PAGE, cs, on);
		break;
	case FILE_SPREAD_SLAB:
		retval = update_flag(CS_SPREAD_SLAB, cs, on);
		break;
	default:
		retval = -EINVAL;
		break;
	}
out_unlock:
	mutex_unlock(&cpuset_mutex);
	return retval;
}

static int cpuset_write_s64(struct cgroup_subsys_state *css, struct cftype *cft, s64 val)
{
	struct cpuset *cs = css_cs(css);
	int retval;

	mutex_lock(&cpuset_mutex);
	if (!is_cpuset_online(cs))
		retval = -ENODEV;
	else if (cft->private_ == FILE_SCHED_RELAX_DOMAIN_LEVEL)
		retval = update_relax_domain_level(cs, val);
	else
		retval = -EINVAL;
	mutex_unlock(&cpuset_mutex);
	return retval;
}

static ssize_t cpuset_write_resmask(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	struct cpuset *cs = css_cs(of_css(of));
	struct cftype *cft = (struct cftype *)of->kn->priv;
	struct cpuset *trialcs;
	int retval = -ENODEV;

	buf = strim(buf);
	// The hot-plug work moves tasks out of emptied cpusets, which needs cgroup_mutex; a writer
	// in a file's active reference would hold up a removal that waits for it under that mutex.
	css_get(&cs->css);
	kernfs_break_active_protection(of->kn);
	flush_work(&cpuset_hotplug_work);

	mutex_lock(&cpuset_mutex);
	if (!is_cpuset_online(cs))
		goto out_unlock;
	trialcs = alloc_trial_cpuset(cs);
	if (!trialcs) {
		retval = -ENOMEM;
		goto out_unlock;
	}
	switch (cft->private_) {
	case FILE_CPULIST:
		retval = update_cpumask(cs, trialcs, buf);
		break;
	case FILE_MEMLIST:
		retval = update_nodemask(cs, trialcs, buf);
		break;
	default:
		retval = -EINVAL;
		break;
	}
	free_trial_cpuset(trialcs);
out_unlock:
	mutex_unlock(&cpuset_mutex);
	kernfs_unbreak_active_protection(of->kn);
	css_put(&cs->css);
	return retval ?: (ssize_t)nbytes;
}

// ---- Reading the control files ----

static int cpuset_common_seq_show(struct seq_file *sf, void *)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;
	struct cftype *cft = (struct cftype *)of->kn->priv;
	struct cpuset *cs = css_cs(of_css(of));
	int ret = 0;

	spin_lock_irq(&callback_lock);
	switch (cft->private_) {
	case FILE_CPULIST:
		seq_printf(sf, "%*pbl\n", nr_cpu_ids, cpumask_bits(&cs->cpus_allowed));
		break;
	case FILE_MEMLIST:
		seq_printf(sf, "%*pbl\n", MAX_NUMNODES, cs->mems_allowed.bits);
		break;
	case FILE_EFFECTIVE_CPULIST:
		seq_printf(sf, "%*pbl\n", nr_cpu_ids, cpumask_bits(&cs->effective_cpus));
		break;
	case FILE_EFFECTIVE_MEMLIST:
		seq_printf(sf, "%*pbl\n", MAX_NUMNODES, cs->effective_mems.bits);
		break;
	default:
		ret = -EINVAL;
		break;
	}
	spin_unlock_irq(&callback_lock);
	return ret;
}

static int fmeter_getrate(struct fmeter *fmp);

static u64 cpuset_read_u64(struct cgroup_subsys_state *css, struct cftype *cft)
{
	struct cpuset *cs = css_cs(css);

	switch (cft->private_) {
	case FILE_CPU_EXCLUSIVE:
		return is_cpu_exclusive(cs);
	case FILE_MEM_EXCLUSIVE:
		return is_mem_exclusive(cs);
	case FILE_MEM_HARDWALL:
		return is_mem_hardwall(cs);
	case FILE_SCHED_LOAD_BALANCE:
		return is_sched_load_balance(cs);
	case FILE_MEMORY_MIGRATE:
		return is_memory_migrate(cs);
	case FILE_MEMORY_PRESSURE_ENABLED:
		return (u64)cpuset_memory_pressure_enabled;
	case FILE_MEMORY_PRESSURE:
		return (u64)fmeter_getrate(&cs->fmeter);
	case FILE_SPREAD_PAGE:
		return is_spread_page(cs);
	case FILE_SPREAD_SLAB:
		return is_spread_slab(cs);
	default:
		return 0;
	}
}

static s64 cpuset_read_s64(struct cgroup_subsys_state *css, struct cftype *cft)
{
	struct cpuset *cs = css_cs(css);

	if (cft->private_ == FILE_SCHED_RELAX_DOMAIN_LEVEL)
		return cs->relax_domain_level;
	return 0;
}

// Room for any list of every possible CPU (or node), with slack for white space.
#define CPUSET_MASK_WRITE_LEN(n) (100U + 6U * (n))

static struct cftype files[] = {
	{
		.name = "cpus",
		.private_ = FILE_CPULIST,
		.mode = 0644,
		.max_write_len = CPUSET_MASK_WRITE_LEN(NR_CPUS),
		.seq_show = cpuset_common_seq_show,
		.write = cpuset_write_resmask,
	},
	{
		.name = "mems",
		.private_ = FILE_MEMLIST,
		.mode = 0644,
		.max_write_len = CPUSET_MASK_WRITE_LEN(MAX_NUMNODES),
		.seq_show = cpuset_common_seq_show,
		.write = cpuset_write_resmask,
	},
	{
		.name = "effective_cpus",
		.private_ = FILE_EFFECTIVE_CPULIST,
		.mode = 0444,
		.seq_show = cpuset_common_seq_show,
	},
	{
		.name = "effective_mems",
		.private_ = FILE_EFFECTIVE_MEMLIST,
		.mode = 0444,
		.seq_show = cpuset_common_seq_show,
	},
	{
		.name = "cpu_exclusive",
		.private_ = FILE_CPU_EXCLUSIVE,
		.mode = 0644,
		.read_u64 = cpuset_read_u64,
		.write_u64 = cpuset_write_u64,
	},
	{
		.name = "mem_exclusive",
		.private_ = FILE_MEM_EXCLUSIVE,
		.mode = 0644,
		.read_u64 = cpuset_read_u64,
		.write_u64 = cpuset_write_u64,
	},
	{
		.name = "mem_hardwall",
		.private_ = FILE_MEM_HARDWALL,
		.mode = 0644,
		.read_u64 = cpuset_read_u64,
		.write_u64 = cpuset_write_u64,
	},
	{
		.name = "sched_load_balance",
		.private_ = FILE_SCHED_LOAD_BALANCE,
		.mode = 0644,
		.read_u64 = cpuset_read_u64,
		.write_u64 = cpuset_write_u64,
	},
	{
		.name = "sched_relax_domain_level",
		.private_ = FILE_SCHED_RELAX_DOMAIN_LEVEL,
		.mode = 0644,
		.read_s64 = cpuset_read_s64,
		.write_s64 = cpuset_write_s64,
	},
	{
		.name = "memory_migrate",
		.private_ = FILE_MEMORY_MIGRATE,
		.mode = 0644,
		.read_u64 = cpuset_read_u64,
		.write_u64 = cpuset_write_u64,
	},
	{
		// Read-only, and a write (which root's override of the mode lets through) is refused.
		.name = "memory_pressure",
		.private_ = FILE_MEMORY_PRESSURE,
		.mode = 0444,
		.read_u64 = cpuset_read_u64,
		.write_u64 = cpuset_write_u64,
	},
	{
		.name = "memory_spread_page",
		.private_ = FILE_SPREAD_PAGE,
		.mode = 0644,
		.read_u64 = cpuset_read_u64,
		.write_u64 = cpuset_write_u64,
	},
	{
		.name = "memory_spread_slab",
		.private_ = FILE_SPREAD_SLAB,
		.mode = 0644,
		.read_u64 = cpuset_read_u64,
		.write_u64 = cpuset_write_u64,
	},
	{
		.name = "memory_pressure_enabled",
		.private_ = FILE_MEMORY_PRESSURE_ENABLED,
		.mode = 0644,
		.flags = CFTYPE_ONLY_ON_ROOT,
		.read_u64 = cpuset_read_u64,
		.write_u64 = cpuset_write_u64,
	},
	{}, // terminator
};

// ---- Group life cycle ----

static struct cgroup_subsys_state *cpuset_css_alloc(struct cgroup_subsys_state *parent_css)
{
	struct cpuset *cs;

	if (!parent_css)
		return &top_cpuset.css;
	cs = (struct cpuset *)kzalloc(sizeof(*cs), GFP_KERNEL);
	if (!cs)
		return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
	set_bit(CS_SCHED_LOAD_BALANCE, &cs->flags);
	fmeter_init(&cs->fmeter);
	cs->relax_domain_level = -1;
	return &cs->css;
}

static int cpuset_css_online(struct cgroup_subsys_state *css)
{
	struct cpuset *cs = css_cs(css);
	struct cpuset *parent = parent_cs(cs);
	struct cpuset *tmp_cs;
	struct cgroup_subsys_state *pos_css;

	if (!parent)
		return 0;
	mutex_lock(&cpuset_mutex);
	set_bit(CS_ONLINE, &cs->flags);
	if (is_spread_page(parent))
		set_bit(CS_SPREAD_PAGE, &cs->flags);
	if (is_spread_slab(parent))
		set_bit(CS_SPREAD_SLAB, &cs->flags);
	static_key_slow_inc(&cpusets_enabled_key);

	spin_lock_irq(&callback_lock);
	if (cgroup_on_dfl(cs->css.cgroup)) {
		cpumask_copy(&cs->effective_cpus, &parent->effective_cpus);
		cs->effective_mems = parent->effective_mems;
	}
	spin_unlock_irq(&callback_lock);

	if (!test_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgroup->flags))
		goto out_unlock;
	// A copy of the parent's masks would overlap an exclusive sibling's.
	rcu_read_lock();
	cpuset_for_each_child(tmp_cs, pos_css, parent) {
		if (is_mem_exclusive(tmp_cs) || is_cpu_exclusive(tmp_cs)) {
			rcu_read_unlock();
			goto out_unlock;
		}
	}
	rcu_read_unlock();

	spin_lock_irq(&callback_lock);
	cs->mems_allowed = parent->mems_allowed;
	cs->effective_mems = parent->mems_allowed;
	cpumask_copy(&cs->cpus_allowed, &parent->cpus_allowed);
	cpumask_copy(&cs->effective_cpus, &parent->cpus_allowed);
	spin_unlock_irq(&callback_lock);
out_unlock:
	mutex_unlock(&cpuset_mutex);
	return 0;
}

static void cpuset_css_offline(struct cgroup_subsys_state *css)
{
	struct cpuset *cs = css_cs(css);

	mutex_lock(&cpuset_mutex);
	if (is_sched_load_balance(cs))
		update_flag(CS_SCHED_LOAD_BALANCE, cs, false);
	static_key_slow_dec(&cpusets_enabled_key);
	clear_bit(CS_ONLINE, &cs->flags);
	mutex_unlock(&cpuset_mutex);
}

static void cpuset_css_free(struct cgroup_subsys_state *css)
{
	if (css != &top_cpuset.css)
		kfree(css_cs(css));
}

static void cpuset_bind(struct cgroup_subsys_state *root_css)
{
	mutex_lock(&cpuset_mutex);
	spin_lock_irq(&callback_lock);
	if (cgroup_on_dfl(root_css->cgroup)) {
		cpumask_copy(&top_cpuset.cpus_allowed, cpu_possible_mask);
		top_cpuset.mems_allowed = node_states[N_POSSIBLE];
	} else {
		cpumask_copy(&top_cpuset.cpus_allowed, &top_cpuset.effective_cpus);
		top_cpuset.mems_allowed = top_cpuset.effective_mems;
	}
	spin_unlock_irq(&callback_lock);
	mutex_unlock(&cpuset_mutex);
}

// ---- Attaching tasks ----

static int cpuset_can_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset)
{
	struct cpuset *cs = css_cs(css);
	struct task_struct *task;
	int ret;

	cpuset_attach_old_cs = task_cs(cgroup_taskset_first(tset));
	mutex_lock(&cpuset_mutex);
	// The default hierarchy lets tasks into an empty cpuset: its effective masks are inherited.
	ret = -ENOSPC;
	if (!cgroup_on_dfl(css->cgroup) &&
	    (cpumask_empty(&cs->cpus_allowed) || nodes_empty(&cs->mems_allowed)))
		goto out_unlock;
	for (task = cgroup_taskset_first(tset); task; task = cgroup_taskset_next(tset)) {
		ret = task_can_attach(task, &cs->cpus_allowed);
		if (ret)
			goto out_unlock;
		ret = security_task_setscheduler(task);
		if (ret)
			goto out_unlock;
	}
	cs->attach_in_progress++;
	ret = 0;
out_unlock:
	mutex_unlock(&cpuset_mutex);
	return ret;
}

static void cpuset_cancel_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *)
{
	mutex_lock(&cpuset_mutex);
	css_cs(css)->attach_in_progress--;
	mutex_unlock(&cpuset_mutex);
}

static void cpuset_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset)
{
	struct cpuset *cs = css_cs(css);
	struct cpuset *oldcs = cpuset_attach_old_cs;
	struct task_struct *leader, *task;
	struct mm_struct *mm;

	mutex_lock(&cpuset_mutex);
	if (cs == &top_cpuset)
		cpumask_copy(&cpus_attach, cpu_possible_mask);
	else
		guarantee_online_cpus(cs, &cpus_attach);
	guarantee_online_mems(cs, &cpuset_attach_nodemask_to);

	for (task = cgroup_taskset_first(tset); task; task = cgroup_taskset_next(tset)) {
		WARN_ON_ONCE(set_cpus_allowed_ptr(task, &cpus_attach));
		cpuset_change_task_nodemask(task, &cpuset_attach_nodemask_to);
		cpuset_update_task_spread_flag(cs, task);
	}

	cpuset_attach_nodemask_to = cs->effective_mems;
	leader = cgroup_taskset_first(tset);
	mm = get_task_mm(leader);
	if (mm) {
		if (is_memory_migrate(cs))
			cpuset_migrate_mm(mm, &oldcs->old_mems_allowed, &cpuset_attach_nodemask_to);
		mmput(mm);
	}
	cs->old_mems_allowed = cpuset_attach_nodemask_to;
	cs->attach_in_progress--;
	if (!cs->attach_in_progress)
		wake_up(&cpuset_attach_wq);
	mutex_unlock(&cpuset_mutex);
}

struct cgroup_subsys cpuset_cgrp_subsys = {
	.css_alloc = cpuset_css_alloc,
	.css_online = cpuset_css_online,
	.css_offline = cpuset_css_offline,
	.css_free = cpuset_css_free,
	.can_attach = cpuset_can_attach,
	.cancel_attach = cpuset_cancel_attach,
	.attach = cpuset_attach,
	.bind = cpuset_bind,
	.early_init = 1,
	.legacy_cftypes = files,
};

// ---- Start-up ----

int __init cpuset_init(void)
{
	cpumask_setall(&top_cpuset.cpus_allowed);
	nodes_setall(&top_cpuset.mems_allowed);
	cpumask_setall(&top_cpuset.effective_cpus);
	nodes_setall(&top_cpuset.effective_mems);
	fmeter_init(&top_cpuset.fmeter);
	set_bit(CS_SCHED_LOAD_BALANCE, &top_cpuset.flags);
	top_cpuset.relax_domain_level = -1;
	// The "cpuset" file-system type is registered with the control-group file system's own.
	return 0;
}

void __init cpuset_init_smp(void)
{
	cpumask_copy(&top_cpuset.cpus_allowed, cpu_active_mask);
	top_cpuset.mems_allowed = node_states[N_MEMORY];
	top_cpuset.old_mems_allowed = top_cpuset.mems_allowed;
	cpumask_copy(&top_cpuset.effective_cpus, cpu_active_mask);
	top_cpuset.effective_mems = node_states[N_MEMORY];
}

void __init cpuset_init_current_mems_allowed(void)
{
	nodes_setall(&current->mems_allowed);
}

// ---- CPU hot-plug ----

// The tasks of an emptied legacy cpuset go to the nearest ancestor with CPUs and nodes.
static void remove_tasks_in_empty_cpuset(struct cpuset *cs)
{
	struct cpuset *parent = parent_cs(cs);

	while (cpumask_empty(&parent->cpus_allowed) || nodes_empty(&parent->mems_allowed))
		parent = parent_cs(parent);
	if (cgroup_transfer_tasks(parent->css.cgroup, cs->css.cgroup)) {
		pr_err("cpuset: failed to transfer tasks out of empty cpuset ");
		pr_cont_kernfs_name(cs->css.cgroup->kn);
		pr_cont("\n");
	}
}

// Called with cpuset_mutex held; returns with it held, though it drops it to move tasks.
static void hotplug_update_tasks_legacy(struct cpuset *cs, cpumask_t *new_cpus,
					nodemask_t *new_mems, bool cpus_updated, bool mems_updated)
{
	bool is_empty;

	spin_lock_irq(&callback_lock);
	cpumask_copy(&cs->cpus_allowed, new_cpus);
	cpumask_copy(&cs->effective_cpus, new_cpus);
	cs->mems_allowed = *new_mems;
	cs->effective_mems = *new_mems;
	spin_unlock_irq(&callback_lock);

	if (cpus_updated && !cpumask_empty(&cs->cpus_allowed))
		update_tasks_cpumask(cs);
	if (mems_updated && !nodes_empty(&cs->mems_allowed))
		update_tasks_nodemask(cs);

	is_empty = cpumask_empty(&cs->cpus_allowed) || nodes_empty(&cs->mems_allowed);
	// The move takes cgroup_mutex, which is outside cpuset_mutex.
	mutex_unlock(&cpuset_mutex);
	if (is_empty)
		remove_tasks_in_empty_cpuset(cs);
	mutex_lock(&cpuset_mutex);
}

static void hotplug_update_tasks(struct cpuset *cs, cpumask_t *new_cpus, nodemask_t *new_mems,
				 bool cpus_updated, bool mems_updated)
{
	if (cpumask_empty(new_cpus))
		cpumask_copy(new_cpus, &parent_cs(cs)->effective_cpus);
	if (nodes_empty(new_mems))
		*new_mems = parent_cs(cs)->effective_mems;

	spin_lock_irq(&callback_lock);
	cpumask_copy(&cs->effective_cpus, new_cpus);
	cs->effective_mems = *new_mems;
	spin_unlock_irq(&callback_lock);

	if (cpus_updated)
		update_tasks_cpumask(cs);
	if (mems_updated)
		update_tasks_nodemask(cs);
}

static void cpuset_hotplug_update_tasks(struct cpuset *cs)
{
	static cpumask_t new_cpus; // cpuset_mutex
	static nodemask_t new_mems;
	bool cpus_updated, mems_updated;

retry:
	wait_event(cpuset_attach_wq, READ_ONCE(cs->attach_in_progress) == 0);
	mutex_lock(&cpuset_mutex);
	// Tasks moved in before the wait ended would be missed by the update.
	if (cs->attach_in_progress) {
		mutex_unlock(&cpuset_mutex);
		goto retry;
	}
	cpumask_and(&new_cpus, &cs->cpus_allowed, &parent_cs(cs)->effective_cpus);
	nodes_and(&new_mems, &cs->mems_allowed, &parent_cs(cs)->effective_mems);
	cpus_updated = !cpumask_equal(&new_cpus, &cs->effective_cpus);
	mems_updated = !nodes_equal(&new_mems, &cs->effective_mems);
	if (cgroup_on_dfl(cs->css.cgroup))
		hotplug_update_tasks(cs, &new_cpus, &new_mems, cpus_updated, mems_updated);
	else
		hotplug_update_tasks_legacy(cs, &new_cpus, &new_mems, cpus_updated, mems_updated);
	mutex_unlock(&cpuset_mutex);
}

static void cpuset_hotplug_workfn(struct work_struct *)
{
	static cpumask_t new_cpus; // cpuset_mutex
	static nodemask_t new_mems;
	bool cpus_updated, mems_updated;
	bool on_dfl;

	mutex_lock(&cpuset_mutex);
	on_dfl = cgroup_on_dfl(top_cpuset.css.cgroup);
	cpumask_copy(&new_cpus, cpu_active_mask);
	new_mems = node_states[N_MEMORY];
	cpus_updated = !cpumask_equal(&top_cpuset.effective_cpus, &new_cpus);
	mems_updated = !nodes_equal(&top_cpuset.effective_mems, &new_mems);

	// The top's own tasks keep their CPUs: they may run anywhere anyway.
	if (cpus_updated) {
		spin_lock_irq(&callback_lock);
		if (!on_dfl)
			cpumask_copy(&top_cpuset.cpus_allowed, &new_cpus);
		cpumask_copy(&top_cpuset.effective_cpus, &new_cpus);
		spin_unlock_irq(&callback_lock);
	}
	if (mems_updated) {
		spin_lock_irq(&callback_lock);
		if (!on_dfl)
			top_cpuset.mems_allowed = new_mems;
		top_cpuset.effective_mems = new_mems;
		spin_unlock_irq(&callback_lock);
		update_tasks_nodemask(&top_cpuset);
	}
	mutex_unlock(&cpuset_mutex);

	if (cpus_updated || mems_updated) {
		struct cgroup_subsys_state *pos_css;
		struct cpuset *cs;

		rcu_read_lock();
		cpuset_for_each_descendant_pre(cs, pos_css, &top_cpuset) {
			if (cs == &top_cpuset || !css_tryget_online(&cs->css))
				continue;
			rcu_read_unlock();
			cpuset_hotplug_update_tasks(cs);
			rcu_read_lock();
			css_put(&cs->css);
		}
		rcu_read_unlock();
	}
	if (cpus_updated)
		rebuild_sched_domains();
}

void cpuset_update_active_cpus(bool)
{
	// No domain may keep a dead CPU until the work rebuilds the partition from the cpusets.
	partition_sched_domains(1, nullptr, nullptr);
	schedule_work(&cpuset_hotplug_work);
}

void cpuset_wait_for_hotplug(void)
{
	flush_work(&cpuset_hotplug_work);
}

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

static int fmeter_getrate(struct fmeter *fmp)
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
