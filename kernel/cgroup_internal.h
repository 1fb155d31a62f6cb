// What the control-group files share among themselves and nobody else uses.
#pragma once
#include <norvo/cgroup.h>
#include <norvo/spinlock.h>
#include <norvo/sched.h>
#include <norvo/errno.h>

extern struct cgroup_subsys *cgroup_fork_subsys[CGROUP_SUBSYS_COUNT], *cgroup_exit_subsys[CGROUP_SUBSYS_COUNT];
extern int cgroup_nr_fork_subsys, cgroup_nr_exit_subsys;

extern "C" {
extern spinlock_t cgroup_idr_lock;
extern spinlock_t release_agent_path_lock;

bool cgroup_tryget(struct cgroup *cgrp);
void cgroup_refresh_child_subsys_mask(struct cgroup *cgrp);
int css_populate_dir(struct cgroup_subsys_state *css);
void css_clear_dir(struct cgroup_subsys_state *css);
u64 css_serial_nr_next_take(void);
struct file_system_type *cgroup_fs_type_ptr(void);
}

// Has the system call start over from the beginning once the caller returns to user mode.
static inline int cgroup_restart_syscall(void)
{
	set_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
	return -ERESTARTNOINTR;
}

// The group's css of a controller (its own self for none), under cgroup_mutex or RCU.
static inline struct cgroup_subsys_state *cgroup_css(struct cgroup *cgrp, struct cgroup_subsys *ss)
{
	if (ss)
		return rcu_dereference_raw(cgrp->subsys[ss->id]);
	return &cgrp->self;
}

static inline struct cftype *cgroup_base_files_of(struct cgroup_root *root)
{
	return root == &cgrp_dfl_root ? cgroup_dfl_base_files : cgroup_legacy_base_files;
}

#define css_for_each_child(pos, parent) \
	for ((pos) = css_next_child(nullptr, (parent)); (pos); (pos) = css_next_child((pos), (parent)))

#define css_for_each_descendant_pre(pos, css) \
	for ((pos) = css_next_descendant_pre(nullptr, (css)); (pos); \
	     (pos) = css_next_descendant_pre((pos), (css)))

#define cgroup_for_each_live_child(child, cgrp)                                             \
	list_for_each_entry((child), &(cgrp)->self.children, self.sibling)                 \
		if (!cgroup_is_dead(child))

// The group a kernfs node belongs to (a file's is its directory's).
static inline struct cgroup *kn_to_cgroup(struct kernfs_node *kn)
{
	if (kernfs_type(kn) == KERNFS_FILE)
		kn = kn->parent;
	return (struct cgroup *)rcu_dereference_raw(kn->priv);
}
