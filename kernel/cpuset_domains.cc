// The cpuset tree as the scheduler's load balancer sees it: the partition of the CPUs into
// scheduling domains, rebuilt after every change that can alter it, and the CPU hot-plug work
// that brings the cpusets' masks in line with the active CPUs, moving the tasks of a legacy
// cpuset left without CPUs up to the nearest ancestor that has some.
//
// Locks: cpuset_mutex, then the CPU hot-plug hold of a rebuild, then callback_lock around every
// store to a mask. The hot-plug work takes cpuset_mutex itself and drops it before it moves
// tasks, which takes cgroup_mutex.
#include "cpuset_internal.h"
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/errno.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/cpu.h>
#include <norvo/lockdep.h>
#include <norvo/workqueue.h>

static void cpuset_hotplug_workfn(struct work_struct *work);
static DECLARE_WORK(cpuset_hotplug_work, cpuset_hotplug_workfn);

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

void rebuild_sched_domains_locked(void)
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
