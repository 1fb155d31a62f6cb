// The cpuset controller: confines the tasks of each group to a set of CPUs and memory nodes.
// Owns the per-group masks and flags and their control files, the rules a change must pass,
// the propagation of a change down the tree and onto the tasks, attaching tasks, and start-up.
// The scheduling domains and CPU hot-plug are in cpuset_domains.cc, the questions other
// subsystems ask in cpuset_hooks.cc.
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
DEFINE_SPINLOCK(callback_lock);
DECLARE_WAIT_QUEUE_HEAD(cpuset_attach_wq);

// Scratch state of the move in progress and of the hot-plug step; cpuset_mutex.
static struct cpuset *cpuset_attach_old_cs;
static cpumask_t cpus_attach;
static nodemask_t cpuset_attach_nodemask_to;
// The cpuset whose tasks' nodes are being rewritten: set and cleared under cpuset_mutex, read
// racily by the allocator's question about it.
struct cpuset *cpuset_being_rebound;

// ---- The record ----

// The online CPUs of the cpuset, or of its nearest ancestor that has some.
void guarantee_online_cpus(struct cpuset *cs, struct cpumask *pmask)
{
	while (!cpumask_intersects(&cs->effective_cpus, cpu_online_mask) && parent_cs(cs))
		cs = parent_cs(cs);
	cpumask_and(pmask, &cs->effective_cpus, cpu_online_mask);
}

void guarantee_online_mems(struct cpuset *cs, nodemask_t *pmask)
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

// ---- Moving tasks to new masks ----

void update_tasks_cpumask(struct cpuset *cs)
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

void update_tasks_nodemask(struct cpuset *cs)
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

// One kind of mask as the walk down the tree sees it. The new effective mask is computed into
// a scratch mask of the kind (cpuset_mutex) and stored from there.
struct cpuset_mask_kind {
	// cp's new effective mask from its own and its parent's; whether it differs from cp's.
	bool (*compute)(struct cpuset *cp, struct cpuset *parent);
	void (*store)(struct cpuset *cp); // callback_lock held
	bool (*effective_is_configured)(const struct cpuset *cp);
	void (*update_tasks)(struct cpuset *cp);
};

static cpumask_t hier_new_cpus;
static nodemask_t hier_new_mems;

static bool compute_cpus(struct cpuset *cp, struct cpuset *parent)
{
	cpumask_and(&hier_new_cpus, &cp->cpus_allowed, &parent->effective_cpus);
	if (cgroup_on_dfl(cp->css.cgroup) && cpumask_empty(&hier_new_cpus))
		cpumask_copy(&hier_new_cpus, &parent->effective_cpus);
	return !cpumask_equal(&hier_new_cpus, &cp->effective_cpus);
}

static void store_cpus(struct cpuset *cp)
{
	cpumask_copy(&cp->effective_cpus, &hier_new_cpus);
}

static bool cpus_are_configured(const struct cpuset *cp)
{
	return cpumask_equal(&cp->cpus_allowed, &cp->effective_cpus);
}

static bool compute_mems(struct cpuset *cp, struct cpuset *parent)
{
	nodes_and(&hier_new_mems, &cp->mems_allowed, &parent->effective_mems);
	if (cgroup_on_dfl(cp->css.cgroup) && nodes_empty(&hier_new_mems))
		hier_new_mems = parent->effective_mems;
	return !nodes_equal(&hier_new_mems, &cp->effective_mems);
}

static void store_mems(struct cpuset *cp)
{
	cp->effective_mems = hier_new_mems;
}

static bool mems_are_configured(const struct cpuset *cp)
{
	return nodes_equal(&cp->mems_allowed, &cp->effective_mems);
}

static const struct cpuset_mask_kind cpus_kind = {
	.compute = compute_cpus,
	.store = store_cpus,
	.effective_is_configured = cpus_are_configured,
	.update_tasks = update_tasks_cpumask,
};

static const struct cpuset_mask_kind mems_kind = {
	.compute = compute_mems,
	.store = store_mems,
	.effective_is_configured = mems_are_configured,
	.update_tasks = update_tasks_nodemask,
};

// Walks cs and its descendants in pre-order, a subtree whose root's effective mask did not
// change left alone; whether a changed cpuset with CPUs balances load (the domains must then be
// rebuilt). Under cpuset_mutex.
static bool update_masks_hier(struct cpuset *cs, const struct cpuset_mask_kind *kind)
{
	struct cgroup_subsys_state *pos_css;
	struct cpuset *cp;
	bool balancing_changed = false;

	rcu_read_lock();
	cpuset_for_each_descendant_pre(cp, pos_css, cs) {
		if (!kind->compute(cp, parent_cs(cp))) {
			pos_css = css_rightmost_descendant(pos_css);
			continue;
		}
		if (!css_tryget_online(&cp->css))
			continue;
		rcu_read_unlock();

		spin_lock_irq(&callback_lock);
		kind->store(cp);
		spin_unlock_irq(&callback_lock);
		WARN_ON(!cgroup_on_dfl(cp->css.cgroup) && !kind->effective_is_configured(cp));
		kind->update_tasks(cp);
		if (!cpumask_empty(&cp->cpus_allowed) && is_sched_load_balance(cp))
			balancing_changed = true;

		rcu_read_lock();
		css_put(&cp->css);
	}
	rcu_read_unlock();
	return balancing_changed;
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
	if (update_masks_hier(cs, &cpus_kind))
		rebuild_sched_domains_locked();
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
	update_masks_hier(cs, &mems_kind);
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
	cpuset_wait_for_hotplug();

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

