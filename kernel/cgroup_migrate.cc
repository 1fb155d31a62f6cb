// Control-group membership: the fork and exit hooks, the walk over a group's tasks, and moving
// tasks between groups (preload, prepare, migrate, finish), with the "tasks", "cgroup.procs" and
// "cgroup.subtree_control" write handlers.
//
// Lock order: kernfs protection broken, cgroup_mutex, css_set_rwsem, a task's siglock (only when
// task lists are switched on). A task's cgroups pointer and cg_list change under css_set_rwsem
// for writing; the exit hook tests cg_list without it, since moves skip exiting tasks.
#include <norvo/cgroup.h>
#include "cgroup_internal.h"
#include <norvo/kernel.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/cred.h>
#include <norvo/kstrtox.h>
#include <norvo/kthread.h>
#include <norvo/lockdep.h>
#include <norvo/export.h>
#include <norvo/signal.h>

// ---- Task lists, fork and exit ----

void cgroup_enable_task_cg_lists(void)
{
	struct task_struct *g, *p;

	// Holding the lock for writing makes this a one-time step: a second caller finds the flag
	// already up and links no task twice.
	down_write(&css_set_rwsem);
	if (use_task_css_set_links)
		goto out_unlock;
	// The flag goes up before the walk, so a fork that the walk misses links its child in
	// cgroup_post_fork. A child met by both is linked once, since that hook tests cg_list first.
	use_task_css_set_links = true;
	read_lock(&tasklist_lock);
	for_each_process(g) {
		p = g;
		do {
			WARN_ON_ONCE(!list_empty(&p->cg_list) || p->cgroups != &init_css_set);
			// The PF_EXITING test and the linking share one siglock section. An exiting task may
			// already have passed cgroup_exit with an empty cg_list; linked now, it would stay on
			// the list and keep its set's count raised.
			spin_lock_irq(&p->sighand->siglock);
			if (!(p->flags & PF_EXITING)) {
				struct css_set *cset = p->cgroups;

				list_add(&p->cg_list, &cset->tasks);
				// A linked task holds one reference on its set. cgroup_exit relies on this pairing
				// and drops a reference only for a task it found linked.
				atomic_inc(&cset->refcount);
			}
			spin_unlock_irq(&p->sighand->siglock);
		} while_each_thread(g, p);
	}
	read_unlock(&tasklist_lock);
out_unlock:
	up_write(&css_set_rwsem);
}

// Until cgroup_post_fork runs, the child sits on init_css_set unlinked and without a reference, so
// there is nothing to undo if the fork fails in between.
notrace void cgroup_fork(struct task_struct *child)
{
	RCU_INIT_POINTER(child->cgroups, &init_css_set);
	INIT_LIST_HEAD(&child->cg_list);
}

notrace void cgroup_post_fork(struct task_struct *child)
{
	// Lists stay off until the first mount: a fork with nothing mounted does no more.
	if (use_task_css_set_links) {
		down_write(&css_set_rwsem);
		// A non-empty cg_list means cgroup_enable_task_cg_lists got here first; adding again would
		// corrupt the list and count the reference twice.
		if (list_empty(&child->cg_list)) {
			// The parent's set is read here, under the lock, and not in cgroup_fork, so a move of
			// the parent between the two hooks carries over to the child.
			struct css_set *cset = current->cgroups;

			rcu_assign_pointer(child->cgroups, cset);
			list_add(&child->cg_list, &cset->tasks);
			atomic_inc(&cset->refcount);
		}
		up_write(&css_set_rwsem);
	}
	// The controllers' hooks come after the set is chosen, so with lists on they no longer find
	// the starting init_css_set.
	for (int i = 0; i < cgroup_nr_fork_subsys; i++)
		cgroup_fork_subsys[i]->fork(child);
}

notrace void cgroup_exit(struct task_struct *tsk)
{
	struct css_set *cset;
	bool put_cset = false;

	if (!list_empty(&tsk->cg_list)) {
		// The exiting task switches away for good soon: an uncontended lock offers no
		// reschedule point on the way there.
		if (!down_write_trylock(&css_set_rwsem))
			down_write(&css_set_rwsem);
		// Once off the list, the task is passed over by cgroup_migrate, so its cgroups pointer can
		// be read and replaced below without the lock.
		list_del_init(&tsk->cg_list);
		up_write(&css_set_rwsem);
		put_cset = true;
	}
	// The old set is kept in a local because the exit hooks still need its css; the task's
	// reference is dropped only after they have run.
	cset = tsk->cgroups;
	RCU_INIT_POINTER(tsk->cgroups, &init_css_set);
	for (int i = 0; i < cgroup_nr_exit_subsys; i++) {
		struct cgroup_subsys *ss = cgroup_exit_subsys[i];
		ss->exit(init_css_set.subsys[ss->id], cset->subsys[ss->id], tsk);
	}
	if (put_cset)
		put_css_set(cset);
}

// ---- Walking a css's tasks ----

static void css_advance_task_iter(struct css_task_iter *it)
{
	// cset_pos is a node in a circular list headed by cset_head, and the search resumes behind it.
	// A null cset_pos marks the end of the walk.
	struct list_head *l = it->cset_pos;

	// The next set with tasks (moving ones count too).
	for (;;) {
		struct css_set *cset;

		l = l->next;
		if (l == it->cset_head) {
			it->cset_pos = nullptr;
			return;
		}
		// The two kinds of list embed different nodes. For a controller with id 2, l points at
		// e_cset_node[2]: going back two elements gives element 0, and taking off the member's
		// offset gives the set. Without a controller the node belongs to a link, which names the
		// set.
		if (it->ss)
			cset = (struct css_set *)((char *)(l - it->ss->id) -
						  offsetof(struct css_set, e_cset_node));
		else
			cset = list_entry(l, struct cgrp_cset_link, cset_link)->cset;
		if (!list_empty(&cset->tasks) || !list_empty(&cset->mg_tasks)) {
			it->cset_pos = l;
			if (!list_empty(&cset->tasks))
				it->task_pos = cset->tasks.next;
			else
				it->task_pos = cset->mg_tasks.next;
			// Both heads are kept so that css_task_iter_next can tell where one list ends and
			// cross over to the other.
			it->tasks_head = &cset->tasks;
			it->mg_tasks_head = &cset->mg_tasks;
			return;
		}
	}
}

// Takes css_set_rwsem for reading and keeps it until css_task_iter_end, so each start needs its
// end. In between, the caller must not call anything that takes the lock for writing, such as
// cgroup_migrate.
void css_task_iter_start(struct cgroup_subsys_state *css, struct css_task_iter *it)
{
	WARN_ON_ONCE(!use_task_css_set_links);
	down_read(&css_set_rwsem);
	// A group's self css has no controller and walks the sets linked to the group; a controller's
	// css walks the group's e_csets list for that controller's id.
	it->ss = css->ss;
	if (it->ss)
		it->cset_pos = &css->cgroup->e_csets[css->ss->id];
	else
		it->cset_pos = &css->cgroup->cset_links;
	it->cset_head = it->cset_pos;
	css_advance_task_iter(it);
}

// Steps the iterator on before returning the current task, and returns null when no set is left.
// No reference is taken: a caller that uses the task after css_task_iter_end must take its own.
struct task_struct *css_task_iter_next(struct css_task_iter *it)
{
	struct task_struct *res;
	struct list_head *l = it->task_pos;

	if (!it->cset_pos)
		return nullptr;
	res = list_entry(l, struct task_struct, cg_list);
	l = l->next;
	// With A and B on tasks and C on mg_tasks the order is A, B, C: after B the walk meets
	// tasks_head and jumps to C, after C it meets mg_tasks_head and looks for the next set. If
	// mg_tasks is empty, its head's next is the head itself, so the second test catches that too.
	if (l == it->tasks_head)
		l = it->mg_tasks_head->next;
	if (l == it->mg_tasks_head)
		css_advance_task_iter(it);
	else
		it->task_pos = l;
	return res;
}

void css_task_iter_end(struct css_task_iter *)
{
	up_read(&css_set_rwsem);
}

// ---- Task sets ----

struct task_struct *cgroup_taskset_first(struct cgroup_taskset *tset)
{
	// Resets the cursor, so each controller callback can walk the same task set from its
	// beginning.
	tset->cur_cset = list_first_entry(tset->csets, struct css_set, mg_node);
	tset->cur_task = nullptr;
	return cgroup_taskset_next(tset);
}

struct task_struct *cgroup_taskset_next(struct cgroup_taskset *tset)
{
	struct css_set *cset = tset->cur_cset;
	struct task_struct *task = tset->cur_task;

	// The list is circular: behind the last set, cset is no real set but the address computed from
	// the list head, which this comparison detects before anything in it is read.
	while (&cset->mg_node != tset->csets) {
		if (!task)
			task = list_first_entry(&cset->mg_tasks, struct task_struct, cg_list);
		else
			task = list_next_entry(task, cg_list);
		// Reaching the head of mg_tasks means this set is used up or empty; the walk goes on with
		// the first task of the next set.
		if (&task->cg_list != &cset->mg_tasks) {
			tset->cur_cset = cset;
			tset->cur_task = task;
			return task;
		}
		cset = list_next_entry(cset, mg_node);
		task = nullptr;
	}
	return nullptr;
}

// ---- Migration ----

static void cgroup_task_migrate(struct cgroup *, struct task_struct *tsk,
				struct css_set *new_cset)
{
	struct css_set *old_cset;

	lockdep_assert_held(&cgroup_mutex);
	lockdep_assert_held(&css_set_rwsem);
	// A task may have started exiting since it was gathered (nothing holds its thread group
	// still): it moves all the same, and its exit then leaves the new set.
	old_cset = tsk->cgroups;
	// The task's reference moves along with it: the new set is counted before the pointer to it is
	// published, and the old one is released only when the task has left its list.
	atomic_inc(&new_cset->refcount);
	rcu_assign_pointer(tsk->cgroups, new_cset);
	// Adding at the tail keeps the gathering order, so a leader gathered first stays ahead of its
	// threads for cgroup_taskset_first.
	list_move_tail(&tsk->cg_list, &new_cset->mg_tasks);
	put_css_set_locked(old_cset);
}

// Clears the migration marks and drops the reference held for each set on the list, source or
// destination. Needed after failed attempts too, or the sets would look preloaded to the next one.
// The safe walk is required because the put may free the set.
static void cgroup_migrate_finish(struct list_head *preloaded_csets)
{
	struct css_set *cset, *tmp;

	lockdep_assert_held(&cgroup_mutex);
	down_write(&css_set_rwsem);
	list_for_each_entry_safe(cset, tmp, preloaded_csets, mg_preload_node) {
		cset->mg_src_cgrp = nullptr;
		cset->mg_dst_cset = nullptr;
		list_del_init(&cset->mg_preload_node);
		put_css_set_locked(cset);
	}
	up_write(&css_set_rwsem);
}

static void cgroup_migrate_add_src(struct css_set *src_cset, struct cgroup *dst_cgrp,
				   struct list_head *preloaded_csets)
{
	struct cgroup *src_cgrp;

	lockdep_assert_held(&cgroup_mutex);
	lockdep_assert_held(&css_set_rwsem);
	src_cgrp = cset_cgroup_from_root(src_cset, dst_cgrp->root);
	// Callers pass the set of each task or link, so the same set can come up many times. Ten
	// threads sharing one set give one list entry and one reference.
	if (!list_empty(&src_cset->mg_preload_node))
		return;
	WARN_ON(src_cset->mg_src_cgrp);
	WARN_ON(!list_empty(&src_cset->mg_tasks));
	WARN_ON(!list_empty(&src_cset->mg_node));
	// A non-null mg_src_cgrp is what marks a set as a source: cgroup_migrate moves only tasks
	// whose set has it.
	src_cset->mg_src_cgrp = src_cgrp;
	atomic_inc(&src_cset->refcount);
	list_add(&src_cset->mg_preload_node, preloaded_csets);
}

// Pairs each source set with the set its tasks should end up in. A null dst_cgrp means that each
// source keeps its own group on the default hierarchy and only its effective css may differ.
static int cgroup_migrate_prepare_dst(struct cgroup *dst_cgrp, struct list_head *preloaded_csets)
{
	LIST_HEAD(csets);
	struct css_set *src_cset, *tmp_cset;

	lockdep_assert_held(&cgroup_mutex);
	// On the default hierarchy only leaves that control nothing below may hold tasks.
	if (dst_cgrp && cgroup_on_dfl(dst_cgrp) && cgroup_parent(dst_cgrp) &&
	    dst_cgrp->child_subsys_mask)
		return -EBUSY;

	list_for_each_entry_safe(src_cset, tmp_cset, preloaded_csets, mg_preload_node) {
		struct css_set *dst_cset;

		dst_cset = find_css_set(src_cset, dst_cgrp ?: src_cset->dfl_cgrp);
		if (!dst_cset)
			goto err;
		WARN_ON_ONCE(src_cset->mg_dst_cset || dst_cset->mg_dst_cset);
		// Nothing would change for these tasks. One set cannot serve as both source and
		// destination, as both roles use the same list nodes, so it is dropped along with two
		// references: the preload's and the one from find_css_set.
		if (src_cset == dst_cset) {
			src_cset->mg_src_cgrp = nullptr;
			list_del_init(&src_cset->mg_preload_node);
			put_css_set(src_cset);
			put_css_set(dst_cset);
			continue;
		}
		src_cset->mg_dst_cset = dst_cset;
		// Sources may share a destination, but the list holds one reference to it. If three
		// sources lead to the same set, the first lookup's reference stays for
		// cgroup_migrate_finish and the other two are put here.
		if (list_empty(&dst_cset->mg_preload_node))
			list_add(&dst_cset->mg_preload_node, &csets);
		else
			put_css_set(dst_cset);
	}
	// Destinations go behind the sources; cgroup_update_dfl_csses depends on this order to know
	// where the sources end.
	list_splice_tail(&csets, preloaded_csets);
	return 0;
err:
	// Releases only the destinations found so far. The sources are still on the caller's list, so
	// the caller must run cgroup_migrate_finish on failure as well.
	cgroup_migrate_finish(&csets);
	return -ENOMEM;
}

// Moves one task or a thread group in steps: gather, ask the controllers, switch sets, tell the
// controllers. The sets must be preloaded and prepared beforehand. Returns 0 also when no task
// needed moving.
static int cgroup_migrate(struct cgroup *cgrp, struct task_struct *leader, bool threadgroup)
{
	struct cgroup_taskset tset = {
		.src_csets = LIST_HEAD_INIT(tset.src_csets),
		.dst_csets = LIST_HEAD_INIT(tset.dst_csets),
		.csets = &tset.src_csets,
	};
	struct cgroup_subsys_state *css, *failed_css = nullptr;
	struct css_set *cset, *tmp_cset;
	struct task_struct *task, *tmp_task;
	int i, ret;

	down_write(&css_set_rwsem);
	rcu_read_lock();
	task = leader;
	do {
		// Exiting and not yet linked tasks stay where they are.
		if (!(task->flags & PF_EXITING) && !list_empty(&task->cg_list)) {
			cset = task->cgroups;
			// Without this mark the set was not preloaded, or cgroup_migrate_prepare_dst found it
			// already right; either way the task stays put.
			if (cset->mg_src_cgrp) {
				list_move_tail(&task->cg_list, &cset->mg_tasks);
				// Many tasks can share a set, so each set joins its list only the first time.
				if (list_empty(&cset->mg_node))
					list_add_tail(&cset->mg_node, &tset.src_csets);
				if (list_empty(&cset->mg_dst_cset->mg_node))
					list_move_tail(&cset->mg_dst_cset->mg_node, &tset.dst_csets);
			}
		}
		if (!threadgroup)
			break;
	} while_each_thread(leader, task);
	rcu_read_unlock();
	up_write(&css_set_rwsem);

	if (list_empty(&tset.src_csets))
		return 0;

	for (i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		struct cgroup_subsys *ss = cgroup_subsys[i];

		if (!(cgrp->root->subsys_mask & (1U << i)) || !ss->can_attach)
			continue;
		css = cgroup_e_css(cgrp, ss);
		tset.csets = &tset.src_csets;
		// All controllers are asked before any task changes its set, so a refusal needs no tasks
		// moved back.
		ret = ss->can_attach(css, &tset);
		if (ret) {
			failed_css = css;
			goto out_cancel_attach;
		}
	}

	down_write(&css_set_rwsem);
	list_for_each_entry(cset, &tset.src_csets, mg_node)
		list_for_each_entry_safe(task, tmp_task, &cset->mg_tasks, cg_list)
			cgroup_task_migrate(cset->mg_src_cgrp, task, cset->mg_dst_cset);
	up_write(&css_set_rwsem);

	// From here the move cannot fail.
	tset.csets = &tset.dst_csets;
	// The tasks now hang on the destination sets' mg_tasks, hence the switch of lists for the
	// walks made by the attach callbacks.
	for (i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		struct cgroup_subsys *ss = cgroup_subsys[i];

		if ((cgrp->root->subsys_mask & (1U << i)) && ss->attach)
			ss->attach(cgroup_e_css(cgrp, ss), &tset);
	}
	ret = 0;
	goto out_release_tset;

out_cancel_attach:
	// Runs in the same order as the can_attach loop and stops at the controller that refused. If
	// controllers 0, 1 and 2 take part and 1 refuses, only 0 is told to cancel.
	for (i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		struct cgroup_subsys *ss = cgroup_subsys[i];

		if (!(cgrp->root->subsys_mask & (1U << i)))
			continue;
		css = cgroup_e_css(cgrp, ss);
		if (css == failed_css)
			break;
		if (ss->cancel_attach)
			ss->cancel_attach(css, &tset);
	}
out_release_tset:
	down_write(&css_set_rwsem);
	// The gathered tasks are on the destination sets after a move and on the source sets after a
	// refusal. Joining both lists lets one loop return them to the ordinary tasks lists in either
	// case.
	list_splice_init(&tset.dst_csets, &tset.src_csets);
	list_for_each_entry_safe(cset, tmp_cset, &tset.src_csets, mg_node) {
		list_splice_tail_init(&cset->mg_tasks, &cset->tasks);
		// The node must be left empty, since the next migration takes a non-empty mg_node to mean
		// that the set is already listed.
		list_del_init(&cset->mg_node);
	}
	up_write(&css_set_rwsem);
	return ret;
}

// Needs cgroup_mutex held by the caller, as the helpers assert. css_set_rwsem must not be held,
// since the steps take it themselves.
int cgroup_attach_task(struct cgroup *dst_cgrp, struct task_struct *leader, bool threadgroup)
{
	LIST_HEAD(preloaded_csets);
	struct task_struct *task;
	int ret;

	// Reading is enough here: the lock keeps each task's set steady, while the preload marks are
	// guarded by cgroup_mutex.
	down_read(&css_set_rwsem);
	rcu_read_lock();
	task = leader;
	do {
		cgroup_migrate_add_src(task->cgroups, dst_cgrp, &preloaded_csets);
		if (!threadgroup)
			break;
	} while_each_thread(leader, task);
	rcu_read_unlock();
	up_read(&css_set_rwsem);

	ret = cgroup_migrate_prepare_dst(dst_cgrp, &preloaded_csets);
	if (!ret)
		ret = cgroup_migrate(dst_cgrp, leader, threadgroup);
	cgroup_migrate_finish(&preloaded_csets);
	return ret;
}

int cgroup_attach_task_all(struct task_struct *from, struct task_struct *tsk)
{
	struct cgroup_root *root;
	int retval = 0;

	mutex_lock(&cgroup_mutex);
	for_each_root(root) {
		struct cgroup *from_cgrp;

		if (root == &cgrp_dfl_root)
			continue;
		down_read(&css_set_rwsem);
		from_cgrp = cset_cgroup_from_root(from->cgroups, root);
		up_read(&css_set_rwsem);
		// Hierarchies are handled one by one and the first failure ends the loop; moves already
		// made in earlier hierarchies remain.
		retval = cgroup_attach_task(from_cgrp, tsk, false);
		if (retval)
			break;
	}
	mutex_unlock(&cgroup_mutex);
	return retval;
}
EXPORT_SYMBOL_GPL(cgroup_attach_task_all);

int cgroup_transfer_tasks(struct cgroup *to, struct cgroup *from)
{
	LIST_HEAD(preloaded_csets);
	struct cgrp_cset_link *link;
	struct css_task_iter it;
	struct task_struct *task;
	int ret;

	mutex_lock(&cgroup_mutex);
	down_read(&css_set_rwsem);
	// Any task of the group may be moved, so all sets linked to it are preloaded once, before the
	// loop.
	list_for_each_entry(link, &from->cset_links, cset_link)
		cgroup_migrate_add_src(link->cset, to, &preloaded_csets);
	up_read(&css_set_rwsem);
	ret = cgroup_migrate_prepare_dst(to, &preloaded_csets);
	if (ret)
		goto out_err;
	// The walk starts afresh for each task because the iterator holds css_set_rwsem for reading
	// while cgroup_migrate needs it for writing. A moved task is no longer in the source group, so
	// the first one found is the next to move, until none is left or a move fails.
	do {
		css_task_iter_start(&from->self, &it);
		task = css_task_iter_next(&it);
		if (task)
			get_task_struct(task);
		css_task_iter_end(&it);
		if (task) {
			ret = cgroup_migrate(to, task, false);
			put_task_struct(task);
		}
	} while (task && !ret);
out_err:
	cgroup_migrate_finish(&preloaded_csets);
	mutex_unlock(&cgroup_mutex);
	return ret;
}

// ---- Writes to "tasks" and "cgroup.procs" ----

static ssize_t __cgroup_procs_write(struct kernfs_open_file *of, char *buf, size_t nbytes,
				    loff_t, bool threadgroup)
{
	struct task_struct *tsk;
	const struct cred *cred = current_cred(), *tcred;
	struct cgroup *cgrp;
	long long pid;
	int ret;

	// Base 0 lets the prefix choose the base, so "0x10" means 16. The INT_MAX bound keeps the
	// later cast to pid_t from cutting anything off. Zero stands for the writing thread itself.
	if (kstrtoll(strim(buf), 0, &pid) || pid < 0 || pid > INT_MAX)
		return -EINVAL;
	cgrp = cgroup_kn_lock_live(of->kn);
	if (!cgrp)
		return -ENODEV;

retry_find_task:
	rcu_read_lock();
	if (pid) {
		tsk = find_task_by_vpid((pid_t)pid);
		if (!tsk) {
			rcu_read_unlock();
			ret = -ESRCH;
			goto out_unlock_cgroup;
		}
		// Only the named thread's ids count, not the rest of its group's.
		tcred = __task_cred(tsk);
		if (!uid_eq(cred->euid, GLOBAL_ROOT_UID) && !uid_eq(cred->euid, tcred->uid) &&
		    !uid_eq(cred->euid, tcred->suid)) {
			rcu_read_unlock();
			ret = -EACCES;
			goto out_unlock_cgroup;
		}
	} else {
		tsk = current;
	}
	// The switch to the leader comes before the check below, so for a whole group it is the
	// leader's flags that decide.
	if (threadgroup)
		tsk = tsk->group_leader;
	// The thread creator and threads pinned to their CPUs stay where they are.
	if (tsk == kthreadd_task || (tsk->flags & PF_NO_SETAFFINITY)) {
		rcu_read_unlock();
		ret = -EINVAL;
		goto out_unlock_cgroup;
	}
	// The reference must be taken before the RCU section ends; after that nothing else would keep
	// the task from being freed.
	get_task_struct(tsk);
	rcu_read_unlock();

	if (threadgroup && !thread_group_leader(tsk)) {
		// A thread that executed a program took over the leadership meanwhile.
		put_task_struct(tsk);
		goto retry_find_task;
	}
	ret = cgroup_attach_task(cgrp, tsk, threadgroup);
	put_task_struct(tsk);
out_unlock_cgroup:
	cgroup_kn_unlock(of->kn);
	// A zero result is reported as the full length, so the writer sees the whole buffer consumed.
	return ret ?: (ssize_t)nbytes;
}

ssize_t cgroup_tasks_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	return __cgroup_procs_write(of, buf, nbytes, off, false);
}

ssize_t cgroup_procs_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	return __cgroup_procs_write(of, buf, nbytes, off, true);
}

// ---- Enabling controllers on the default hierarchy ----

// Moves the tasks of the subtree below cgrp to the sets their new effective css call for.
static int cgroup_update_dfl_csses(struct cgroup *cgrp)
{
	LIST_HEAD(preloaded_csets);
	struct cgroup_subsys_state *css;
	struct css_set *src_cset;
	int ret;

	lockdep_assert_held(&cgroup_mutex);
	down_read(&css_set_rwsem);
	css_for_each_descendant_pre(css, &cgrp->self) {
		struct cgrp_cset_link *link;

		// A group's mask governs the css of its children, so the sets of cgrp itself are left out.
		if (css->cgroup == cgrp)
			continue;
		list_for_each_entry(link, &css->cgroup->cset_links, cset_link)
			cgroup_migrate_add_src(link->cset, cgrp, &preloaded_csets);
	}
	up_read(&css_set_rwsem);

	ret = cgroup_migrate_prepare_dst(nullptr, &preloaded_csets);
	if (ret)
		goto out_finish;

	list_for_each_entry(src_cset, &preloaded_csets, mg_preload_node) {
		struct task_struct *last_task = nullptr, *task;

		// Sources come first on the list, so the first set without the mark is a destination and
		// ends the work.
		if (!src_cset->mg_src_cgrp)
			break;
		for (;;) {
			down_read(&css_set_rwsem);
			task = list_first_entry_or_null(&src_cset->tasks, struct task_struct,
							cg_list);
			if (task) {
				// Migration goes by whole process from its leader, which may be in another set
				// than the thread found; that set should be a preloaded source too.
				task = task->group_leader;
				WARN_ON_ONCE(!task->cgroups->mg_src_cgrp);
				get_task_struct(task);
			}
			up_read(&css_set_rwsem);
			if (!task)
				break;
			if (WARN(last_task == task, "cgroup: update_dfl_csses failed to make "
						    "progress, aborting in inconsistent state\n")) {
				put_task_struct(task);
				goto out_finish;
			}
			last_task = task;
			ret = cgroup_migrate(src_cset->dfl_cgrp, task, true);
			put_task_struct(task);
			if (WARN(ret, "cgroup: failed to update controllers for the default "
				      "hierarchy (%d), further operations may crash or hang\n",
				 ret))
				goto out_finish;
		}
	}
out_finish:
	cgroup_migrate_finish(&preloaded_csets);
	return ret;
}

extern "C" ssize_t cgroup_subtree_control_write(struct kernfs_open_file *of, char *buf,
						size_t nbytes, loff_t)
{
	// One bit per controller id. A later token overrides an earlier one: "+a +b -a" leaves b in
	// enable and a in disable.
	unsigned int enable = 0, disable = 0;
	unsigned int css_enable, css_disable, old_sc, new_sc, old_ss, new_ss;
	struct cgroup *cgrp, *child;
	struct cgroup_subsys *ss;
	char *tok;
	int ssid, ret;

	buf = strim(buf);
	while ((tok = strsep(&buf, " ")) != nullptr) {
		if (!*tok)
			continue;
		for (ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++) {
			ss = cgroup_subsys[ssid];
			// Disabled and inhibited controllers are passed over like a wrong name, so naming one
			// ends in -EINVAL. This happens before any lock is taken or state changed.
			if (ss->disabled || strcmp(tok + 1, ss->name) ||
			    (cgrp_dfl_root_inhibit_ss_mask & (1U << ssid)))
				continue;
			if (*tok == '+') {
				enable |= 1U << ssid;
				disable &= ~(1U << ssid);
			} else if (*tok == '-') {
				disable |= 1U << ssid;
				enable &= ~(1U << ssid);
			} else {
				return -EINVAL;
			}
			break;
		}
		if (ssid == CGROUP_SUBSYS_COUNT)
			return -EINVAL;
	}

	cgrp = cgroup_kn_lock_live(of->kn);
	if (!cgrp)
		return -ENODEV;

	// Requests that already hold are dropped, so repeating a write succeeds without doing
	// anything. The rest must keep the hierarchy consistent: a controller can be enabled only if
	// the parent passes it down, and disabled only if no live child passes it on.
	for_each_subsys(ss, ssid) {
		if (enable & (1U << ssid)) {
			if (cgrp->subtree_control & (1U << ssid)) {
				enable &= ~(1U << ssid);
				continue;
			}
			if (!(cgrp_dfl_root.subsys_mask & (1U << ssid)) ||
			    (cgroup_parent(cgrp) &&
			     !(cgroup_parent(cgrp)->subtree_control & (1U << ssid)))) {
				ret = -ENOENT;
				goto out_unlock;
			}
		} else if (disable & (1U << ssid)) {
			if (!(cgrp->subtree_control & (1U << ssid))) {
				disable &= ~(1U << ssid);
				continue;
			}
			cgroup_for_each_live_child(child, cgrp) {
				if (child->subtree_control & (1U << ssid)) {
					ret = -EBUSY;
					goto out_unlock;
				}
			}
		}
	}
	if (!enable && !disable) {
		ret = 0;
		goto out_unlock;
	}
	// The counterpart of the check in cgroup_migrate_prepare_dst: a group other than the root with
	// linked sets may not start controlling its children.
	if (enable && cgroup_parent(cgrp) && !list_empty(&cgrp->cset_links)) {
		ret = -EBUSY;
		goto out_unlock;
	}

	old_sc = cgrp->subtree_control;
	old_ss = cgrp->child_subsys_mask;
	new_sc = (old_sc | enable) & ~disable;
	new_ss = cgroup_calc_child_subsys_mask(cgrp, new_sc);
	// The css masks can cover more than was asked for. With old_sc and old_ss 001, enable 010 and
	// a computed new_ss of 111, css_enable is 110 and enable grows to 110. The third controller
	// then gets a css although its bit is not in subtree_control.
	css_enable = ~old_ss & new_ss;
	css_disable = old_ss & ~new_ss;
	enable |= css_enable;
	disable |= css_disable;

	// A css of an earlier instance still going offline: wait for it, then start over.
	for_each_subsys(ss, ssid) {
		if (!(css_enable & (1U << ssid)))
			continue;
		cgroup_for_each_live_child(child, cgrp) {
			DEFINE_WAIT(wait);

			if (!cgroup_css(child, ss))
				continue;
			// The reference keeps the child and its wait queue in place once the lock is gone.
			// Queueing before unlocking means a wake-up in between is not lost.
			cgroup_get(child);
			prepare_to_wait(&child->offline_waitq, &wait, TASK_UNINTERRUPTIBLE);
			cgroup_kn_unlock(of->kn);
			schedule();
			finish_wait(&child->offline_waitq, &wait);
			cgroup_put(child);
			// With the lock released, the masks computed above may be stale, so the whole write is
			// run again instead of carrying on.
			return cgroup_restart_syscall();
		}
	}

	// The new masks are in place before css are created and tasks moved; the old values stay in
	// locals for err_undo_css.
	cgrp->subtree_control = new_sc;
	cgrp->child_subsys_mask = new_ss;

	for_each_subsys(ss, ssid) {
		if (!(enable & (1U << ssid)))
			continue;
		cgroup_for_each_live_child(child, cgrp) {
			// A controller outside css_enable already has its css in the children, so only its
			// files need to be added.
			if (css_enable & (1U << ssid))
				ret = create_css(child, ss, cgrp->subtree_control & (1U << ssid));
			else
				ret = cgroup_populate_dir(child, 1U << ssid);
			if (ret)
				goto err_undo_css;
		}
	}
	ret = cgroup_update_dfl_csses(cgrp);
	if (ret)
		goto err_undo_css;

	// Disabling waits until cgroup_update_dfl_csses has succeeded, so that tasks are switched to
	// their new sets before a css is killed.
	for_each_subsys(ss, ssid) {
		if (!(disable & (1U << ssid)))
			continue;
		cgroup_for_each_live_child(child, cgrp) {
			struct cgroup_subsys_state *css = cgroup_css(child, ss);

			// A controller switched off by name may still be in the new css mask. Its css then
			// stays, but loses its files and is reset if the controller has a hook for that.
			if (css_disable & (1U << ssid)) {
				kill_css(css);
			} else {
				cgroup_clear_dir(child, 1U << ssid);
				if (ss->css_reset)
					ss->css_reset(css);
			}
		}
	}

	for_each_subsys(ss, ssid) {
		struct cgroup_subsys_state *this_css = cgroup_css(cgrp, ss), *css;

		if (!ss->css_e_css_changed || !this_css)
			continue;
		css_for_each_descendant_pre(css, this_css)
			if (css != this_css)
				ss->css_e_css_changed(css);
	}
	kernfs_activate(cgrp->kn);
	ret = 0;
out_unlock:
	cgroup_kn_unlock(of->kn);
	return ret ?: (ssize_t)nbytes;

err_undo_css:
	cgrp->subtree_control = old_sc;
	cgrp->child_subsys_mask = old_ss;
	for_each_subsys(ss, ssid) {
		if (!(enable & (1U << ssid)))
			continue;
		cgroup_for_each_live_child(child, cgrp) {
			struct cgroup_subsys_state *css = cgroup_css(child, ss);

			// Creation may have stopped partway, so children not reached yet have no css to take
			// back.
			if (!css)
				continue;
			if (css_enable & (1U << ssid))
				kill_css(css);
			else
				cgroup_clear_dir(child, 1U << ssid);
		}
	}
	goto out_unlock;
}
