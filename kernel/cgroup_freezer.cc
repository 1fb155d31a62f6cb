// The freezer controller: a group marked freezing has every task of it and of its descendants
// asked to stop by the task freezer, and it reads FROZEN once all of them have. The controller
// never stops a task itself; the task freezer asks back (cgroup_freezing) whether a task's group
// still wants it stopped, so a task frozen both by its group and by a system sleep leaves the
// refrigerator only once neither wants it there.
//
// A group is FROZEN lazily: only reading "state" walks the tree bottom-up and notices that all
// tasks have stopped. Moving a task in clears FROZEN again up the freezing ancestors.
//
// Locks: freezer_mutex serialises every change of a freezer's state, the fork and attach hooks
// and the state reading; it nests inside cgroup_mutex (attach and the css callbacks run under
// it) and outside css_set_rwsem (taken by the task walks). Readers of the freezing bits alone
// (cgroup_freezing) use RCU.
#include <norvo/cgroup.h>
#include <norvo/freezer.h>
#include <norvo/mutex.h>
#include <norvo/lockdep.h>
#include <norvo/rcupdate.h>
#include <norvo/seq_file.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/export.h>

enum freezer_state_flags : u32 {
	CGROUP_FREEZER_ONLINE = 1 << 0,
	CGROUP_FREEZING_SELF = 1 << 1,
	CGROUP_FREEZING_PARENT = 1 << 2,
	CGROUP_FROZEN = 1 << 3,
	CGROUP_FREEZING = CGROUP_FREEZING_SELF | CGROUP_FREEZING_PARENT,
};

struct freezer {
	struct cgroup_subsys_state css;
	u32 state; // freezer_mutex; the freezing bits read under RCU too
};

static DEFINE_MUTEX(freezer_mutex);

static inline struct freezer *css_freezer(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct freezer, css) : nullptr;
}

static inline struct freezer *task_freezer(struct task_struct *task)
{
	struct css_set *cset = rcu_dereference_raw(task->cgroups);

	return css_freezer(cset->subsys[freezer_cgrp_id]);
}

static inline struct freezer *parent_freezer(struct freezer *freezer)
{
	return css_freezer(freezer->css.parent);
}

bool cgroup_freezing(struct task_struct *task)
{
	struct freezer *freezer;
	bool ret;

	rcu_read_lock();
	freezer = task_freezer(task);
	// Before the controller starts, the tasks' sets have no freezer yet: nothing freezes them.
	ret = freezer && (READ_ONCE(freezer->state) & CGROUP_FREEZING);
	rcu_read_unlock();
	return ret;
}
EXPORT_SYMBOL_GPL(cgroup_freezing);

static const char *freezer_state_strs(u32 state)
{
	if (state & CGROUP_FROZEN)
		return "FROZEN";
	if (state & CGROUP_FREEZING)
		return "FREEZING";
	return "THAWED";
}

// ---- Group life cycle ----

static struct cgroup_subsys_state *freezer_css_alloc(struct cgroup_subsys_state *)
{
	struct freezer *freezer = (struct freezer *)kzalloc(sizeof(*freezer), GFP_KERNEL);

	return freezer ? &freezer->css : (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
}

static int freezer_css_online(struct cgroup_subsys_state *css)
{
	struct freezer *freezer = css_freezer(css);
	struct freezer *parent = parent_freezer(freezer);

	mutex_lock(&freezer_mutex);
	freezer->state |= CGROUP_FREEZER_ONLINE;
	// Empty, a new child of a freezing group has nothing left to stop.
	if (parent && (parent->state & CGROUP_FREEZING)) {
		freezer->state |= CGROUP_FREEZING_PARENT | CGROUP_FROZEN;
		atomic_inc(&system_freezing_cnt);
	}
	mutex_unlock(&freezer_mutex);
	return 0;
}

static void freezer_css_offline(struct cgroup_subsys_state *css)
{
	struct freezer *freezer = css_freezer(css);

	mutex_lock(&freezer_mutex);
	if (freezer->state & CGROUP_FREEZING)
		atomic_dec(&system_freezing_cnt);
	freezer->state = 0;
	mutex_unlock(&freezer_mutex);
}

static void freezer_css_free(struct cgroup_subsys_state *css)
{
	kfree(css_freezer(css));
}

// ---- Tasks coming in ----

// Runs after the tasks moved: a task leaving a freezing group for a thawed one is woken here,
// one entering a freezing group is asked to stop, whatever its old group was.
static void freezer_attach(struct cgroup_subsys_state *new_css, struct cgroup_taskset *tset)
{
	struct freezer *freezer = css_freezer(new_css);
	struct task_struct *task;
	bool clear_frozen = false;

	mutex_lock(&freezer_mutex);
	for (task = cgroup_taskset_first(tset); task; task = cgroup_taskset_next(tset)) {
		if (!(freezer->state & CGROUP_FREEZING)) {
			__thaw_task(task);
		} else {
			freeze_task(task);
			freezer->state &= ~CGROUP_FROZEN;
			clear_frozen = true;
		}
	}
	// The ancestors counted this group as frozen: they are not any more, as far up as the
	// freezing reaches.
	while (clear_frozen && (freezer = parent_freezer(freezer))) {
		freezer->state &= ~CGROUP_FROZEN;
		clear_frozen = freezer->state & CGROUP_FREEZING;
	}
	mutex_unlock(&freezer_mutex);
}

// The child joined its parent's set after the last walk of the group may have passed it: it is
// asked here, before it first runs. A thawed group leaves it alone; the state bits stay as they
// are, since a task that has not run yet is stopped at its first freezing point.
static void freezer_fork(struct task_struct *task)
{
	struct freezer *freezer;

	rcu_read_lock();
	freezer = task_freezer(task);
	// Nothing below the root to look at: the common fork takes no lock.
	if (!freezer || !parent_freezer(freezer)) {
		rcu_read_unlock();
		return;
	}
	rcu_read_unlock();

	mutex_lock(&freezer_mutex);
	rcu_read_lock();
	freezer = task_freezer(task);
	if (freezer && (freezer->state & CGROUP_FREEZING))
		freeze_task(task);
	rcu_read_unlock();
	mutex_unlock(&freezer_mutex);
}

// ---- Reading the state ----

// Sets FROZEN once every online child is and every task asked to stop has stopped (or sleeps
// where it may be counted as stopped). Tasks not asked to stop, those that may never freeze,
// do not hold the group back.
static void update_if_frozen(struct cgroup_subsys_state *css)
{
	struct freezer *freezer = css_freezer(css);
	struct cgroup_subsys_state *pos;
	struct css_task_iter it;
	struct task_struct *task;

	lockdep_assert_held(&freezer_mutex);
	if (!(freezer->state & CGROUP_FREEZING) || (freezer->state & CGROUP_FROZEN))
		return;

	rcu_read_lock();
	for (pos = css_next_child(nullptr, css); pos; pos = css_next_child(pos, css)) {
		struct freezer *child = css_freezer(pos);

		if ((child->state & CGROUP_FREEZER_ONLINE) && !(child->state & CGROUP_FROZEN)) {
			rcu_read_unlock();
			return;
		}
	}
	rcu_read_unlock();

	css_task_iter_start(css, &it);
	while ((task = css_task_iter_next(&it))) {
		if (freezing(task) && !frozen(task) && !freezer_should_skip(task))
			goto out_iter_end;
	}
	freezer->state |= CGROUP_FROZEN;
out_iter_end:
	css_task_iter_end(&it);
}

static int freezer_read(struct seq_file *m, void *)
{
	struct cgroup_subsys_state *css = seq_css(m), *pos;

	mutex_lock(&freezer_mutex);
	rcu_read_lock();
	// Children first, so that each group sees its children's fresh state.
	for (pos = css_next_descendant_post(nullptr, css); pos;
	     pos = css_next_descendant_post(pos, css)) {
		if (!css_tryget_online(pos))
			continue;
		rcu_read_unlock();
		update_if_frozen(pos);
		rcu_read_lock();
		css_put(pos);
	}
	rcu_read_unlock();
	seq_puts(m, freezer_state_strs(css_freezer(css)->state));
	seq_puts(m, "\n");
	mutex_unlock(&freezer_mutex);
	return 0;
}

// ---- Changing the state ----

static void freeze_cgroup(struct freezer *freezer)
{
	struct css_task_iter it;
	struct task_struct *task;

	css_task_iter_start(&freezer->css, &it);
	while ((task = css_task_iter_next(&it)))
		freeze_task(task);
	css_task_iter_end(&it);
}

static void unfreeze_cgroup(struct freezer *freezer)
{
	struct css_task_iter it;
	struct task_struct *task;

	css_task_iter_start(&freezer->css, &it);
	while ((task = css_task_iter_next(&it)))
		__thaw_task(task);
	css_task_iter_end(&it);
}

// Either freezing bit alone keeps the group freezing: thawing one while the other stays only
// forgets the request. system_freezing_cnt counts groups, not requests.
static void freezer_apply_state(struct freezer *freezer, bool freeze, u32 state)
{
	lockdep_assert_held(&freezer_mutex);
	if (!(freezer->state & CGROUP_FREEZER_ONLINE))
		return;

	if (freeze) {
		if (!(freezer->state & CGROUP_FREEZING))
			atomic_inc(&system_freezing_cnt);
		freezer->state |= state;
		freeze_cgroup(freezer);
	} else {
		bool was_freezing = freezer->state & CGROUP_FREEZING;

		freezer->state &= ~state;
		if (freezer->state & CGROUP_FREEZING)
			return;
		if (was_freezing)
			atomic_dec(&system_freezing_cnt);
		freezer->state &= ~CGROUP_FROZEN;
		unfreeze_cgroup(freezer);
	}
}

// Parents before children: each descendant follows its parent's new freezing, so a group thawed
// by its own request stays frozen while an ancestor freezes it.
static void freezer_change_state(struct freezer *freezer, bool freeze)
{
	struct cgroup_subsys_state *pos;

	mutex_lock(&freezer_mutex);
	rcu_read_lock();
	for (pos = css_next_descendant_pre(nullptr, &freezer->css); pos;
	     pos = css_next_descendant_pre(pos, &freezer->css)) {
		struct freezer *pos_f = css_freezer(pos);
		struct freezer *parent = parent_freezer(pos_f);

		if (!css_tryget_online(pos))
			continue;
		rcu_read_unlock();
		if (pos_f == freezer)
			freezer_apply_state(pos_f, freeze, CGROUP_FREEZING_SELF);
		else
			freezer_apply_state(pos_f, parent->state & CGROUP_FREEZING,
					    CGROUP_FREEZING_PARENT);
		rcu_read_lock();
		css_put(pos);
	}
	rcu_read_unlock();
	mutex_unlock(&freezer_mutex);
}

// User input: only the two words that name a request; FREEZING is a condition, not a request.
static ssize_t freezer_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	bool freeze;

	buf = strim(buf);
	if (!strcmp(buf, "THAWED"))
		freeze = false;
	else if (!strcmp(buf, "FROZEN"))
		freeze = true;
	else
		return -EINVAL;
	freezer_change_state(css_freezer(of_css(of)), freeze);
	return (ssize_t)nbytes;
}

static u64 freezer_self_freezing_read(struct cgroup_subsys_state *css, struct cftype *)
{
	return (READ_ONCE(css_freezer(css)->state) & CGROUP_FREEZING_SELF) ? 1 : 0;
}

static u64 freezer_parent_freezing_read(struct cgroup_subsys_state *css, struct cftype *)
{
	return (READ_ONCE(css_freezer(css)->state) & CGROUP_FREEZING_PARENT) ? 1 : 0;
}

// The root never freezes: the tasks that would thaw it live there.
static struct cftype files[] = {
	{
		.name = "state",
		.mode = 0644,
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = freezer_read,
		.write = freezer_write,
	},
	{
		.name = "self_freezing",
		.mode = 0444,
		.flags = CFTYPE_NOT_ON_ROOT,
		.read_u64 = freezer_self_freezing_read,
	},
	{
		.name = "parent_freezing",
		.mode = 0444,
		.flags = CFTYPE_NOT_ON_ROOT,
		.read_u64 = freezer_parent_freezing_read,
	},
	{} // terminator
};

struct cgroup_subsys freezer_cgrp_subsys = {
	.css_alloc = freezer_css_alloc,
	.css_online = freezer_css_online,
	.css_offline = freezer_css_offline,
	.css_free = freezer_css_free,
	.attach = freezer_attach,
	.fork = freezer_fork,
	.legacy_cftypes = files,
};
