// The cpu control-group controller: every group of its hierarchy is a task group, whose share
// weight is the group's one file. The root group is the scheduler's own root_task_group.
//
// Real-time and deadline tasks stay in the root group: those classes have no group scheduling
// here, so a group could not bound what they run.
#include "sched.h"
#include <norvo/cgroup.h>
#include <norvo/jump_label.h>
#include <norvo/err.h>
#include <norvo/errno.h>

// Off until the first group below the root is made, and on for good after: until then every
// task's group is the root or its autogroup, where a fork places it and an exit leaves it, and
// the fork and exit callbacks have nothing to do. The key turns on before the group can take a
// task.
static struct static_key cpu_groups_made = STATIC_KEY_INIT_FALSE;

static struct cgroup_subsys_state *cpu_cgroup_css_alloc(struct cgroup_subsys_state *parent_css)
{
	struct task_group *parent = css_tg(parent_css);
	struct task_group *tg;

	if (!parent)
		return &root_task_group.css;
	tg = sched_create_group(parent);
	if (IS_ERR(tg))
		return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
	// cgroup_mutex serialises the allocations.
	if (!static_key_enabled(&cpu_groups_made))
		static_key_slow_inc(&cpu_groups_made);
	return &tg->css;
}

static int cpu_cgroup_css_online(struct cgroup_subsys_state *css)
{
	if (css->parent)
		sched_online_group(css_tg(css), css_tg(css->parent));
	return 0;
}

static void cpu_cgroup_css_offline(struct cgroup_subsys_state *css)
{
	sched_offline_group(css_tg(css));
}

static void cpu_cgroup_css_free(struct cgroup_subsys_state *css)
{
	sched_destroy_group(css_tg(css));
}

static int cpu_cgroup_can_attach(struct cgroup_subsys_state *, struct cgroup_taskset *tset)
{
	for (struct task_struct *task = cgroup_taskset_first(tset); task;
	     task = cgroup_taskset_next(tset))
		if (task->sched_class != &fair_sched_class)
			return -EINVAL;
	return 0;
}

static void cpu_cgroup_attach(struct cgroup_subsys_state *, struct cgroup_taskset *tset)
{
	for (struct task_struct *task = cgroup_taskset_first(tset); task;
	     task = cgroup_taskset_next(tset))
		sched_move_task(task);
}

// The child cannot run yet, and sched_fork_regroup has placed it in its parent's group, which is
// nearly always the one its new css_set names: the check below spares every fork the run-queue
// lock. An attach racing with it stores the css_set before the group, so a group read first
// that is already the new one is never compared with the old set.
static notrace void cpu_cgroup_fork(struct task_struct *task)
{
	struct task_group *tg = READ_ONCE(task->sched_task_group);
	bool placed;

	if (!static_key_false(&cpu_groups_made))
		return;
	smp_rmb();
	rcu_read_lock();
	placed = autogroup_task_group_inline(task, task_css_tg(task)) == tg;
	rcu_read_unlock();
	if (!placed)
		sched_move_task(task);
}

// Only a task on its way out goes back: a child whose fork is undone never ran in its group.
static void cpu_cgroup_exit(struct cgroup_subsys_state *, struct cgroup_subsys_state *,
			    struct task_struct *task)
{
	if (!static_key_false(&cpu_groups_made) || !(task->flags & PF_EXITING))
		return;
	sched_move_task(task);
}

static u64 cpu_shares_read_u64(struct cgroup_subsys_state *css, struct cftype *)
{
	return css_tg(css)->shares;
}

static int cpu_shares_write_u64(struct cgroup_subsys_state *css, struct cftype *, u64 shareval)
{
	// Narrowed unbounded, 2^32 would become 0 and then the smallest weight.
	if (shareval > MAX_SHARES)
		shareval = MAX_SHARES;
	return sched_group_set_shares(css_tg(css), (unsigned long)shareval);
}

static struct cftype cpu_files[] = {
	{
		.name = "shares",
		.read_u64 = cpu_shares_read_u64,
		.write_u64 = cpu_shares_write_u64,
	},
	{} // terminator
};

struct cgroup_subsys cpu_cgrp_subsys = {
	.css_alloc = cpu_cgroup_css_alloc,
	.css_online = cpu_cgroup_css_online,
	.css_offline = cpu_cgroup_css_offline,
	.css_free = cpu_cgroup_css_free,
	.can_attach = cpu_cgroup_can_attach,
	.attach = cpu_cgroup_attach,
	.fork = cpu_cgroup_fork,
	.exit = cpu_cgroup_exit,
	.early_init = 1,
	.legacy_cftypes = cpu_files,
};
