// The control-group core: the controller table, ID maps, reference counts, tree walks, effective
// css and masks, the css_set hash, start-up, the css life cycle and the binding of controllers
// to hierarchies.
//
// Invariants: a css_set has one cgrp_cset_link per hierarchy, in hierarchy creation order, so two
// sets' link lists can be walked in step; root css and the default root group are CSS_NO_REF and
// never killed.
//
// Locks, outermost first: cgroup_mutex; css_set_rwsem; cgroup_idr_lock (bottom halves off) and
// release_agent_path_lock innermost. cgroup_mutex covers groups, css, masks and bindings;
// css_set_rwsem covers set membership, the hash and the link lists.
#include <norvo/cgroup.h>
#include "cgroup_internal.h"
#include <norvo/kernel.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/rculist.h>
#include <norvo/spinlock.h>
#include <norvo/lockdep.h>
#include <norvo/export.h>

// Ties tasks to groups through shared css_set objects and carries each controller's per-group
// state, the css, from allocation to release. cgroup_init_early and cgroup_init attach the
// controllers to the default root, and rebind_subsystems later moves them between hierarchies.
// find_css_set yields the set that equals an old one except in one hierarchy, reusing a hashed set
// or linking a new one. A css passes through create_css, online_css, kill_css, offline_css,
// css_release and the free work; the teardown steps run from cgroup_destroy_wq, with an RCU grace
// period before the memory goes.
DEFINE_MUTEX(cgroup_mutex);
DECLARE_RWSEM(css_set_rwsem);
DEFINE_SPINLOCK(cgroup_idr_lock);
DEFINE_SPINLOCK(release_agent_path_lock);

struct workqueue_struct *cgroup_destroy_wq;
struct workqueue_struct *cgroup_pidlist_destroy_wq;

struct cgroup_root cgrp_dfl_root;
LIST_HEAD(cgroup_roots);
int cgroup_root_count;
// The default root is set up first and so gets ID 0; later hierarchies get IDs from 1 up.
// task_cgroup_path relies on this to skip the default one.
static DEFINE_IDR(cgroup_hierarchy_idr);

// Orders siblings; under cgroup_mutex.
static u64 css_serial_nr_next = 1;

u64 css_serial_nr_next_take(void)
{
	lockdep_assert_held(&cgroup_mutex);
	return css_serial_nr_next++;
}

bool use_task_css_set_links;
bool need_forkexit_callback;
// The controllers with fork or exit callbacks, so that a fork and an exit visit only those.
struct cgroup_subsys *cgroup_fork_subsys[CGROUP_SUBSYS_COUNT], *cgroup_exit_subsys[CGROUP_SUBSYS_COUNT];
int cgroup_nr_fork_subsys, cgroup_nr_exit_subsys;
bool cgrp_dfl_root_visible;
unsigned int cgrp_dfl_root_inhibit_ss_mask;
bool cgroup_legacy_files_on_dfl;
int css_set_count;

// Static because init_task is pointed at it before the allocators run. Its count must not reach
// zero, as css_set_free_rcu would pass static memory to kfree.
struct css_set init_css_set = {
	.refcount = ATOMIC_INIT(1),
	.tasks = LIST_HEAD_INIT(init_css_set.tasks),
	.mg_tasks = LIST_HEAD_INIT(init_css_set.mg_tasks),
	.cgrp_links = LIST_HEAD_INIT(init_css_set.cgrp_links),
	.mg_preload_node = LIST_HEAD_INIT(init_css_set.mg_preload_node),
	.mg_node = LIST_HEAD_INIT(init_css_set.mg_node),
};

#define CSS_SET_HASH_BITS 7
static struct hlist_head css_set_table[1 << CSS_SET_HASH_BITS];

// ---- The controllers ----

// STAND-IN: the controllers of devices and of performance events get a bare css for every group
// and no files.
// The root css is static, since early controllers allocate it before the allocators run.
static struct cgroup_subsys_state *cgroup_plain_css_alloc(struct cgroup_subsys_state *parent,
							  struct cgroup_subsys_state *root_css)
{
	struct cgroup_subsys_state *css;

	// The parent is null only when cgroup_init_subsys allocates for the default root, which has no
	// css of this controller yet.
	if (!parent)
		return root_css;
	css = (struct cgroup_subsys_state *)kzalloc(sizeof(*css), GFP_KERNEL);
	return css ? css : (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
}

// Generates the static root css, the two callbacks and the controller itself. The free callback
// has to skip the root css, which did not come from kzalloc.
#define CGROUP_PLAIN_SUBSYS(sname, early, off, deps)                                    \
	static struct cgroup_subsys_state sname##_root_css;                              \
	static struct cgroup_subsys_state *sname##_css_alloc(struct cgroup_subsys_state *p) \
	{                                                                                \
		return cgroup_plain_css_alloc(p, &sname##_root_css);                     \
	}                                                                                \
	static void sname##_css_free(struct cgroup_subsys_state *css)                    \
	{                                                                                \
		if (css != &sname##_root_css)                                            \
			kfree(css);                                                      \
	}                                                                                \
	struct cgroup_subsys sname##_cgrp_subsys = {                                     \
		.css_alloc = sname##_css_alloc,                                          \
		.css_free = sname##_css_free,                                            \
		.disabled = off,                                                         \
		.early_init = early,                                                     \
		.depends_on = deps,                                                      \
	}

CGROUP_PLAIN_SUBSYS(devices, 0, 0, 0);
CGROUP_PLAIN_SUBSYS(perf_event, 0, 0, 0);

// The index is the controller's ID and its bit in every mask: index 4 is memory, bit 0x10. The
// order must match cgroup_subsys_name, because cgroup_init_early pairs the two tables by index.
struct cgroup_subsys *cgroup_subsys[CGROUP_SUBSYS_COUNT] = {
	&cpuset_cgrp_subsys,     // 0
	&cpu_cgrp_subsys,        // 1
	&cpuacct_cgrp_subsys,    // 2
	&blkio_cgrp_subsys,      // 3
	&memory_cgrp_subsys,     // 4
	&devices_cgrp_subsys,    // 5
	&freezer_cgrp_subsys,    // 6
	&net_cls_cgrp_subsys,    // 7
	&perf_event_cgrp_subsys, // 8
	&net_prio_cgrp_subsys,   // 9
};

const char *const cgroup_subsys_name[CGROUP_SUBSYS_COUNT] = {
	"cpuset",     // 0
	"cpu",        // 1
	"cpuacct",    // 2
	"blkio",      // 3
	"memory",     // 4
	"devices",    // 5
	"freezer",    // 6
	"net_cls",    // 7
	"perf_event", // 8
	"net_prio",   // 9
};

// ---- ID maps ----

int cgroup_idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
	int ret;

	// The preload does the allocation that may sleep, with the caller's flags, before the spinlock
	// is taken. Under the lock __GFP_WAIT is masked out, since sleeping there is not allowed.
	idr_preload(gfp);
	spin_lock_bh(&cgroup_idr_lock);
	ret = idr_alloc(idr, ptr, start, end, gfp & ~__GFP_WAIT);
	spin_unlock_bh(&cgroup_idr_lock);
	idr_preload_end();
	return ret;
}

// Swaps the pointer but keeps the ID taken. create_css uses this to publish a css under an ID
// reserved with null, and css_release_work_fn to hide it again.
void *cgroup_idr_replace(struct idr *idr, void *ptr, int id)
{
	void *ret;

	spin_lock_bh(&cgroup_idr_lock);
	ret = idr_replace(idr, ptr, id);
	spin_unlock_bh(&cgroup_idr_lock);
	return ret;
}

void cgroup_idr_remove(struct idr *idr, int id)
{
	spin_lock_bh(&cgroup_idr_lock);
	idr_remove(idr, id);
	spin_unlock_bh(&cgroup_idr_lock);
}

// ---- Groups and css ----

void cgroup_get(struct cgroup *cgrp)
{
	WARN_ON_ONCE(cgroup_is_dead(cgrp));
	css_get(&cgrp->self);
}

void cgroup_put(struct cgroup *cgrp)
{
	css_put(&cgrp->self);
}

bool cgroup_tryget(struct cgroup *cgrp)
{
	// A CSS_NO_REF group is not released through its count, so this succeeds without touching it.
	// For other groups a failure means the count already reached zero and the pointer must not be
	// used.
	if (cgrp->self.flags & CSS_NO_REF)
		return true;
	return percpu_ref_tryget(&cgrp->self.refcnt);
}

struct cgroup_subsys_state *of_css(struct kernfs_open_file *of)
{
	// A control file's node holds its cftype, and the directory above it holds the group. Files
	// without a controller belong to the group itself and resolve to its self css.
	struct cgroup *cgrp = (struct cgroup *)of->kn->parent->priv;
	struct cftype *cft = (struct cftype *)of->kn->priv;

	if (cft->ss)
		return rcu_dereference_raw(cgrp->subsys[cft->ss->id]);
	return &cgrp->self;
}

bool cgroup_is_descendant(struct cgroup *cgrp, struct cgroup *ancestor)
{
	// The walk starts at cgrp itself, so a group counts as its own descendant.
	while (cgrp) {
		if (cgrp == ancestor)
			return true;
		cgrp = cgroup_parent(cgrp);
	}
	return false;
}

unsigned int cgroup_calc_child_subsys_mask(struct cgroup *cgrp, unsigned int subtree_control)
{
	struct cgroup *parent = cgroup_parent(cgrp);
	unsigned int cur = subtree_control;

	// Legacy hierarchies do not pull in dependencies: what is enabled is exactly what was asked
	// for.
	if (!cgroup_on_dfl(cgrp))
		return cur;
	// Repeats until nothing changes, since a dependency may have a lower index than its user and
	// bring in more. If controller 4 needs 3 and 3 needs 1, 0x10 becomes 0x18, then 0x1a, and a
	// third pass confirms it. Each pass also drops what the parent does not offer, so an
	// unavailable dependency is left out without an error.
	for (;;) {
		unsigned int next = cur;
		for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++)
			if (next & (1U << ssid))
				next |= cgroup_subsys[ssid]->depends_on;
		next &= parent ? parent->child_subsys_mask : cgrp->root->subsys_mask;
		if (next == cur)
			break;
		cur = next;
	}
	return cur;
}

void cgroup_refresh_child_subsys_mask(struct cgroup *cgrp)
{
	cgrp->child_subsys_mask = cgroup_calc_child_subsys_mask(cgrp, cgrp->subtree_control);
}

struct cgroup_subsys_state *cgroup_e_css(struct cgroup *cgrp, struct cgroup_subsys *ss)
{
	if (!ss)
		return &cgrp->self;
	if (!(cgrp->root->subsys_mask & (1U << ss->id)))
		return nullptr;
	// A group has its own css only if its parent enables the controller for children. If only the
	// root does so, a group three levels down climbs to its first-level ancestor and gets that
	// css. The climb ends at the root group at the latest.
	while (cgroup_parent(cgrp) &&
	       !(cgroup_parent(cgrp)->child_subsys_mask & (1U << ss->id)))
		cgrp = cgroup_parent(cgrp);
	return rcu_dereference_raw(cgrp->subsys[ss->id]);
}

struct cgroup_subsys_state *cgroup_get_e_css(struct cgroup *cgrp, struct cgroup_subsys *ss)
{
	struct cgroup_subsys_state *css;

	rcu_read_lock();
	// A css that is going offline refuses the tryget, so the walk moves on to the parent's. If no
	// group on the path has a usable one, the root css from init_css_set is the fallback, so the
	// result is not null. The caller owns a reference and has to put it.
	do {
		css = rcu_dereference(cgrp->subsys[ss->id]);
		if (css && css_tryget_online(css))
			goto out_unlock;
		cgrp = cgroup_parent(cgrp);
	} while (cgrp);
	css = init_css_set.subsys[ss->id];
	css_get(css);
out_unlock:
	rcu_read_unlock();
	return css;
}

// Returns null for IDs below 1, for unknown IDs, and for an ID whose css is not yet published or
// already released, because the map holds null for those.
struct cgroup_subsys_state *css_from_id(int id, struct cgroup_subsys *ss)
{
	if (id < 1)
		return nullptr;
	return (struct cgroup_subsys_state *)idr_find(&ss->css_idr, id);
}

char *task_cgroup_path(struct task_struct *task, char *buf, size_t buflen)
{
	struct cgroup_root *root;
	int hierarchy_id = 1;
	char *path = nullptr;

	mutex_lock(&cgroup_mutex);
	down_read(&css_set_rwsem);
	root = (struct cgroup_root *)idr_get_next(&cgroup_hierarchy_idr, &hierarchy_id);
	if (root) {
		// With no legacy hierarchy mounted the answer is "/". In both cases the result is null if
		// the buffer is too small.
		struct cgroup *cgrp = cset_cgroup_from_root(task->cgroups, root);
		path = kernfs_path(cgrp->kn, buf, buflen);
	} else if (strlcpy(buf, "/", buflen) < buflen) {
		path = buf;
	}
	up_read(&css_set_rwsem);
	mutex_unlock(&cgroup_mutex);
	return path;
}
EXPORT_SYMBOL_GPL(task_cgroup_path);

// ---- Tree walks (cgroup_mutex or RCU) ----

struct cgroup_subsys_state *css_next_child(struct cgroup_subsys_state *pos,
					   struct cgroup_subsys_state *parent)
{
	struct cgroup_subsys_state *next;

	if (!pos) {
		// On an empty list this is the list head dressed up as a css, not a real entry. The test
		// at the end catches it, as it does when the walk runs off the last child.
		next = list_entry_rcu(parent->children.next, struct cgroup_subsys_state, sibling);
	} else if (likely(!(pos->flags & CSS_RELEASED))) {
		next = list_entry_rcu(pos->sibling.next, struct cgroup_subsys_state, sibling);
	} else {
		// A released css is off the list and its next pointer may be stale, so the position is
		// found again by serial number. Children are added at the tail with rising numbers: after
		// an unlinked 5, the list 3, 7, 9 resumes at 7.
		list_for_each_entry_rcu(next, &parent->children, sibling)
			if (next->serial_nr > pos->serial_nr)
				break;
	}
	if (&next->sibling != &parent->children)
		return next;
	return nullptr;
}

// Visits a parent before its children. With root 1, children 2 and 4, and 3 below 2, the order is
// 1, 2, 3, 4. A null pos starts the walk and a null result ends it.
struct cgroup_subsys_state *css_next_descendant_pre(struct cgroup_subsys_state *pos,
						    struct cgroup_subsys_state *root)
{
	struct cgroup_subsys_state *next;

	if (!pos)
		return root;
	next = css_next_child(nullptr, pos);
	if (next)
		return next;
	// No children here: climb until some level has a next sibling. Stopping at root keeps the walk
	// from leaving the subtree.
	while (pos != root) {
		next = css_next_child(pos, pos->parent);
		if (next)
			return next;
		pos = pos->parent;
	}
	return nullptr;
}

struct cgroup_subsys_state *css_rightmost_descendant(struct cgroup_subsys_state *pos)
{
	struct cgroup_subsys_state *last, *tmp;

	do {
		last = pos;
		pos = nullptr;
		// Runs over all children and keeps the last one, then goes down from it. The result is the
		// final css of a pre-order walk, or pos itself if it has no children.
		css_for_each_child(tmp, last)
			pos = tmp;
	} while (pos);
	return last;
}

static struct cgroup_subsys_state *css_leftmost_descendant(struct cgroup_subsys_state *pos)
{
	struct cgroup_subsys_state *last;

	do {
		last = pos;
		pos = css_next_child(nullptr, pos);
	} while (pos);
	return last;
}

// Visits children before their parent: with root 1, children 2 and 4, and 3 below 2, the order is
// 3, 2, 4, 1. The root comes last, which makes this the order for work that must finish below
// before it happens above.
struct cgroup_subsys_state *css_next_descendant_post(struct cgroup_subsys_state *pos,
						     struct cgroup_subsys_state *root)
{
	struct cgroup_subsys_state *next;

	if (!pos)
		return css_leftmost_descendant(root);
	if (pos == root)
		return nullptr;
	next = css_next_child(pos, pos->parent);
	if (next)
		return css_leftmost_descendant(next);
	return pos->parent;
}

bool css_has_online_children(struct cgroup_subsys_state *css)
{
	struct cgroup_subsys_state *child;
	bool ret = false;

	// The answer is a snapshot. A caller that acts on it needs cgroup_mutex, under which css go
	// online and offline.
	rcu_read_lock();
	css_for_each_child(child, css) {
		if (child->flags & CSS_ONLINE) {
			ret = true;
			break;
		}
	}
	rcu_read_unlock();
	return ret;
}

// ---- css sets ----

static unsigned long css_set_hash(struct cgroup_subsys_state *css[])
{
	unsigned long key = 0;

	// Summing the pointers ignores which controller each belongs to, so different arrays can share
	// a bucket; compare_css_sets settles those. A folded key of 1 gives 0x9e370001 >> 25, bucket
	// 79 of 128.
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
		key += (unsigned long)css[i];
	key = key ^ (key >> 16);
	// The shared multiplicative hash: the top bits of the product with 0x9e370001.
	return (u32)(key * 0x9e370001U) >> (32 - CSS_SET_HASH_BITS);
}

void cgroup_update_populated(struct cgroup *cgrp, bool populated)
{
	lockdep_assert_held(&css_set_rwsem);
	// populated_cnt counts the group's own linked state as one plus each populated child as one.
	// Only a change between 0 and 1 goes up to the parent: if a second child becomes populated,
	// the parent goes from 1 to 2 and the walk stops there.
	do {
		bool trigger;

		if (populated)
			trigger = !cgrp->populated_cnt++;
		else
			trigger = !--cgrp->populated_cnt;
		if (!trigger)
			break;
		if (cgrp->populated_kn)
			kernfs_notify(cgrp->populated_kn);
		cgrp = cgroup_parent(cgrp);
	} while (cgrp);
}

static void css_set_free_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct css_set, rcu_head));
}

void put_css_set_locked(struct css_set *cset)
{
	struct cgrp_cset_link *link, *tmp;

	lockdep_assert_held(&css_set_rwsem);
	if (!atomic_dec_and_test(&cset->refcount))
		return;
	// The set leaves the e_csets lists, the hash and the count under the write lock, so a lookup
	// under the read lock cannot find a set whose count is zero.
	for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++)
		list_del(&cset->e_cset_node[ssid]);
	hlist_del_init(&cset->hlist);
	css_set_count--;
	list_for_each_entry_safe(link, tmp, &cset->cgrp_links, cgrp_link) {
		struct cgroup *cgrp = link->cgrp;

		list_del(&link->cset_link);
		list_del(&link->cgrp_link);
		// This was the last set in the group, so the group no longer counts as populated and may
		// now qualify for release handling.
		if (list_empty(&cgrp->cset_links)) {
			cgroup_update_populated(cgrp, false);
			check_for_release(cgrp);
		}
		kfree(link);
	}
	// Readers may still hold the pointer under RCU, so the memory is kept for a grace period. The
	// links are reached only under css_set_rwsem and could be freed at once.
	call_rcu(&cset->rcu_head, css_set_free_rcu);
}

void put_css_set(struct css_set *cset)
{
	// Only the last reference needs the lock: dropping it unhashes the set.
	if (atomic_add_unless(&cset->refcount, -1, 1))
		return;
	down_write(&css_set_rwsem);
	put_css_set_locked(cset);
	up_write(&css_set_rwsem);
}

struct cgroup *cset_cgroup_from_root(struct css_set *cset, struct cgroup_root *root)
{
	struct cgroup *res = nullptr;

	// The initial set stands for the root group of every hierarchy, so no search is needed.
	if (cset == &init_css_set) {
		res = &root->cgrp;
	} else {
		struct cgrp_cset_link *link;

		list_for_each_entry(link, &cset->cgrp_links, cgrp_link) {
			if (link->cgrp->root == root) {
				res = link->cgrp;
				break;
			}
		}
	}
	// Each set has a link for every hierarchy, so finding none means the lists are corrupt or root
	// is not set up yet.
	BUG_ON(!res);
	return res;
}

static bool compare_css_sets(struct css_set *cset, struct css_set *old_cset,
			     struct cgroup *new_cgrp, struct cgroup_subsys_state *tmpl[])
{
	struct list_head *l1, *l2;

	// Equal css arrays are needed but not enough: several groups can share an ancestor's css, and
	// a hierarchy may have no controllers at all. The groups are therefore compared too.
	if (memcmp(tmpl, cset->subsys, sizeof(cset->subsys)))
		return false;
	l1 = &cset->cgrp_links;
	l2 = &old_cset->cgrp_links;
	// Walks both link lists in step. They must have the same length and the same hierarchy at each
	// position, which the BUG_ONs check. In new_cgrp's hierarchy the set must be in new_cgrp;
	// everywhere else it must be where old_cset is.
	for (;;) {
		l1 = l1->next;
		l2 = l2->next;
		if (l1 == &cset->cgrp_links) {
			BUG_ON(l2 != &old_cset->cgrp_links);
			break;
		}
		BUG_ON(l2 == &old_cset->cgrp_links);
		struct cgroup *c1 = list_entry(l1, struct cgrp_cset_link, cgrp_link)->cgrp;
		struct cgroup *c2 = list_entry(l2, struct cgrp_cset_link, cgrp_link)->cgrp;
		BUG_ON(c1->root != c2->root);
		if (c1->root == new_cgrp->root) {
			if (c1 != new_cgrp)
				return false;
		} else if (c1 != c2) {
			return false;
		}
	}
	return true;
}

static struct css_set *find_existing_css_set(struct css_set *old_cset, struct cgroup *cgrp,
					     struct cgroup_subsys_state *tmpl[])
{
	struct cgroup_root *root = cgrp->root;
	struct css_set *cset;

	// Builds the css array the wanted set must have: effective css of the new group for
	// controllers on its hierarchy, the old set's css for the rest. find_css_set reuses this array
	// to fill a new set when nothing matches.
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		if (root->subsys_mask & (1U << i))
			tmpl[i] = cgroup_e_css(cgrp, cgroup_subsys[i]);
		else
			tmpl[i] = old_cset->subsys[i];
	}
	hlist_for_each_entry(cset, &css_set_table[css_set_hash(tmpl)], hlist)
		if (compare_css_sets(cset, old_cset, cgrp, tmpl))
			return cset;
	return nullptr;
}

void free_cgrp_cset_links(struct list_head *links_to_free)
{
	struct cgrp_cset_link *link, *tmp;

	// Follows and unlinks only cset_link, so it is meant for links still waiting on a temporary
	// list, not for those already in a set.
	list_for_each_entry_safe(link, tmp, links_to_free, cset_link) {
		list_del(&link->cset_link);
		kfree(link);
	}
}

int allocate_cgrp_cset_links(int count, struct list_head *tmp_links)
{
	INIT_LIST_HEAD(tmp_links);
	// Links are allocated ahead, so that joining them to sets under css_set_rwsem cannot fail
	// halfway. On failure the ones made so far are freed and the list is left empty.
	for (int i = 0; i < count; i++) {
		struct cgrp_cset_link *link =
			(struct cgrp_cset_link *)kzalloc(sizeof(*link), GFP_KERNEL);
		if (!link) {
			free_cgrp_cset_links(tmp_links);
			return -ENOMEM;
		}
		list_add(&link->cset_link, tmp_links);
	}
	return 0;
}

void link_css_set(struct list_head *tmp_links, struct css_set *cset, struct cgroup *cgrp)
{
	struct cgrp_cset_link *link;

	BUG_ON(list_empty(tmp_links));
	if (cgroup_on_dfl(cgrp))
		cset->dfl_cgrp = cgrp;
	link = list_first_entry(tmp_links, struct cgrp_cset_link, cset_link);
	link->cset = cset;
	link->cgrp = cgrp;
	// Must be tested before the link is moved in: only the group's first set makes it populated.
	// put_css_set_locked does the reverse when the last link leaves.
	if (list_empty(&cgrp->cset_links))
		cgroup_update_populated(cgrp, true);
	list_move(&link->cset_link, &cgrp->cset_links);
	// Tail: the set's links stay in hierarchy creation order.
	list_add_tail(&link->cgrp_link, &cset->cgrp_links);
}

struct css_set *find_css_set(struct css_set *old_cset, struct cgroup *cgrp)
{
	struct cgroup_subsys_state *tmpl[CGROUP_SUBSYS_COUNT] = {};
	struct css_set *cset;
	struct list_head tmp_links;
	struct cgrp_cset_link *link;

	lockdep_assert_held(&cgroup_mutex);
	down_read(&css_set_rwsem);
	cset = find_existing_css_set(old_cset, cgrp, tmpl);
	// The last reference is dropped only under the write lock, so a set found under the read lock
	// still has one, and a plain increment is enough.
	if (cset)
		atomic_inc(&cset->refcount);
	up_read(&css_set_rwsem);
	if (cset)
		return cset;

	// css_set_rwsem is released here because the allocation may sleep. cgroup_mutex stays held, so
	// no one else can add an equal set in the meantime.
	cset = (struct css_set *)kzalloc(sizeof(*cset), GFP_KERNEL);
	if (!cset)
		return nullptr;
	if (allocate_cgrp_cset_links(cgroup_root_count, &tmp_links) < 0) {
		kfree(cset);
		return nullptr;
	}
	atomic_set(&cset->refcount, 1);
	INIT_LIST_HEAD(&cset->cgrp_links);
	INIT_LIST_HEAD(&cset->tasks);
	INIT_LIST_HEAD(&cset->mg_tasks);
	INIT_LIST_HEAD(&cset->mg_preload_node);
	INIT_LIST_HEAD(&cset->mg_node);
	INIT_HLIST_NODE(&cset->hlist);
	memcpy(cset->subsys, tmpl, sizeof(cset->subsys));

	down_write(&css_set_rwsem);
	// Copies the old set's groups in their order, with only the one in cgrp's hierarchy replaced.
	// This keeps the new list in hierarchy creation order, and it uses up exactly one link per
	// hierarchy.
	list_for_each_entry(link, &old_cset->cgrp_links, cgrp_link) {
		struct cgroup *c = link->cgrp;

		if (c->root == cgrp->root)
			c = cgrp;
		link_css_set(&tmp_links, cset, c);
	}
	BUG_ON(!list_empty(&tmp_links));
	css_set_count++;
	hlist_add_head(&cset->hlist, &css_set_table[css_set_hash(cset->subsys)]);
	for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++) {
		struct cgroup_subsys_state *css = cset->subsys[ssid];
		// The set is filed under the group that owns the css, which may be an ancestor of the
		// group the tasks are in.
		list_add_tail(&cset->e_cset_node[ssid], &css->cgroup->e_csets[ssid]);
	}
	up_write(&css_set_rwsem);
	return cset;
}

// Every hashed css_set, for the walks of hierarchy set-up and rebinding (css_set_rwsem held).
#define for_each_hashed_css_set(cset, bkt)                                 \
	for ((bkt) = 0; (bkt) < (int)ARRAY_SIZE(css_set_table); (bkt)++) \
		hlist_for_each_entry(cset, &css_set_table[bkt], hlist)

// ---- css life cycle ----

static void css_free_work_fn(struct work_struct *work)
{
	struct cgroup_subsys_state *css =
		container_of(work, struct cgroup_subsys_state, destroy_work);
	struct cgroup_subsys *ss = css->ss;
	struct cgroup *cgrp = css->cgroup;

	percpu_ref_exit(&css->refcnt);
	if (ss) {
		struct cgroup_subsys_state *parent = css->parent;
		// The ID is saved first, since css_free releases the css that holds it. It is returned to
		// the map only after that.
		int id = css->id;

		if (parent)
			css_put(parent);
		ss->css_free(css);
		cgroup_idr_remove(&ss->css_idr, id);
		cgroup_put(cgrp);
		return;
	}
	// A css without a controller is the group's own self css, so from here on the group itself is
	// torn down.
	atomic_dec(&cgrp->root->nr_cgrps);
	cgroup_pidlist_destroy_all(cgrp);
	// The work item lives inside the group, so it must not be pending or running when the group is
	// freed.
	cancel_work_sync(&cgrp->release_agent_work);
	if (cgroup_parent(cgrp)) {
		cgroup_put(cgroup_parent(cgrp));
		kernfs_put(cgrp->kn);
		kfree(cgrp);
	} else {
		// A root group is embedded in its cgroup_root, so it cannot be freed alone: the whole
		// hierarchy goes.
		cgroup_destroy_root(cgrp->root);
	}
}

static void css_free_rcu_fn(struct rcu_head *rcu_head)
{
	struct cgroup_subsys_state *css =
		container_of(rcu_head, struct cgroup_subsys_state, rcu_head);

	// An RCU callback must not sleep, while the freeing takes mutexes and waits for work. The same
	// destroy_work serves each teardown stage in turn, as one stage has begun before the next is
	// queued.
	INIT_WORK(&css->destroy_work, css_free_work_fn);
	queue_work(cgroup_destroy_wq, &css->destroy_work);
}

static void css_release_work_fn(struct work_struct *work)
{
	struct cgroup_subsys_state *css =
		container_of(work, struct cgroup_subsys_state, destroy_work);
	struct cgroup_subsys *ss = css->ss;
	struct cgroup *cgrp = css->cgroup;

	mutex_lock(&cgroup_mutex);
	// Tells css_next_child that this css's sibling pointer can no longer be trusted, so a walk
	// standing on it goes on by serial number.
	css->flags |= CSS_RELEASED;
	list_del_rcu(&css->sibling);
	if (ss) {
		// Lookups now get null, but the ID stays taken until css_free has run, so it cannot be
		// given to a new css while the old one still uses it.
		cgroup_idr_replace(&ss->css_idr, nullptr, css->id);
		if (ss->css_released)
			ss->css_released(css);
	} else {
		cgroup_idr_remove(&cgrp->root->cgroup_idr, cgrp->id);
		cgrp->id = -1;
		// Lookups from directories end here: the node no longer leads to the group.
		if (cgrp->kn)
			rcu_assign_pointer(cgrp->kn->priv, nullptr);
	}
	mutex_unlock(&cgroup_mutex);
	call_rcu_sched(&css->rcu_head, css_free_rcu_fn);
}

void css_release(struct percpu_ref *ref)
{
	struct cgroup_subsys_state *css = container_of(ref, struct cgroup_subsys_state, refcnt);

	// The last put can come from a context that may not sleep, and the release needs cgroup_mutex,
	// so it is passed to a work item.
	INIT_WORK(&css->destroy_work, css_release_work_fn);
	queue_work(cgroup_destroy_wq, &css->destroy_work);
}

static void init_and_link_css(struct cgroup_subsys_state *css, struct cgroup_subsys *ss,
			      struct cgroup *cgrp)
{
	lockdep_assert_held(&cgroup_mutex);
	cgroup_get(cgrp);
	// Wipes the whole css, so css_alloc must not store anything in these fields; a controller's
	// own data around them is untouched.
	memset(css, 0, sizeof(*css));
	css->cgroup = cgrp;
	css->ss = ss;
	INIT_LIST_HEAD(&css->sibling);
	INIT_LIST_HEAD(&css->children);
	// Groups and controller css draw from one counter, and under cgroup_mutex the numbers rise in
	// the order of creation. css_next_child depends on that.
	css->serial_nr = css_serial_nr_next++;
	if (cgroup_parent(cgrp)) {
		css->parent = cgroup_css(cgroup_parent(cgrp), ss);
		css_get(css->parent);
	}
	// A group has at most one css per controller; the slot must be empty before online_css fills
	// it.
	BUG_ON(cgroup_css(cgrp, ss));
}

int online_css(struct cgroup_subsys_state *css)
{
	struct cgroup_subsys *ss = css->ss;
	int ret = 0;

	lockdep_assert_held(&cgroup_mutex);
	// The controller's callback runs first and may refuse. Only after it succeeds does the css
	// appear in the group's slot, so readers of the slot do not see a half-prepared one.
	if (ss->css_online)
		ret = ss->css_online(css);
	if (!ret) {
		css->flags |= CSS_ONLINE;
		rcu_assign_pointer(css->cgroup->subsys[ss->id], css);
	}
	return ret;
}

static void offline_css(struct cgroup_subsys_state *css)
{
	struct cgroup_subsys *ss = css->ss;

	lockdep_assert_held(&cgroup_mutex);
	// Makes a second call harmless, and skips css_offline for a css whose css_online did not
	// succeed.
	if (!(css->flags & CSS_ONLINE))
		return;
	if (ss->css_offline)
		ss->css_offline(css);
	css->flags &= ~CSS_ONLINE;
	RCU_INIT_POINTER(css->cgroup->subsys[ss->id], nullptr);
	// Wakes those waiting for the slot to clear, for example to create a new css of the same
	// controller in this group.
	wake_up_all(&css->cgroup->offline_waitq);
}

int create_css(struct cgroup *cgrp, struct cgroup_subsys *ss, bool visible)
{
	struct cgroup *parent = cgroup_parent(cgrp);
	struct cgroup_subsys_state *parent_css = cgroup_css(parent, ss);
	struct cgroup_subsys_state *css;
	int err;

	lockdep_assert_held(&cgroup_mutex);
	css = ss->css_alloc(parent_css);
	if (IS_ERR(css))
		return (int)PTR_ERR(css);
	// From here the css holds a reference on its group and one on the parent css, which the error
	// paths below have to drop. Before this point there is nothing to undo.
	init_and_link_css(css, ss, cgrp);
	err = percpu_ref_init(&css->refcnt, css_release, 0, GFP_KERNEL);
	if (err)
		goto err_free_css;
	// ID 1 belongs to the root css, so others start at 2. The map holds null for now, so
	// css_from_id does not find the css before it is linked and ready.
	err = cgroup_idr_alloc(&ss->css_idr, nullptr, 2, 0, GFP_KERNEL);
	if (err < 0)
		goto err_free_percpu_ref;
	css->id = err;
	if (visible) {
		err = css_populate_dir(css);
		if (err)
			goto err_free_id;
	}
	list_add_tail_rcu(&css->sibling, &parent_css->children);
	cgroup_idr_replace(&ss->css_idr, css, css->id);
	err = online_css(css);
	if (err)
		goto err_list_del;
	// cgroup_parent(parent) is null for a group directly below the root, so this warns only from
	// the second level down, and once per controller.
	if (ss->broken_hierarchy && !ss->warned_broken_hierarchy && cgroup_parent(parent)) {
		pr_warn("cgroup: %s (%d) created nested cgroup for controller \"%s\" which has "
			"incomplete hierarchy support. Nested cgroups may change behavior in the "
			"future.\n",
			current->comm, current->pid, ss->name);
		if (!strcmp(ss->name, "memory"))
			pr_warn("cgroup: \"memory\" requires setting use_hierarchy to 1 on the root\n");
		ss->warned_broken_hierarchy = true;
	}
	return 0;

err_list_del:
	list_del_rcu(&css->sibling);
	css_clear_dir(css);
err_free_id:
	cgroup_idr_remove(&ss->css_idr, css->id);
err_free_percpu_ref:
	percpu_ref_exit(&css->refcnt);
	// The release path does the rest: drop the parent and group references, free after RCU.
	call_rcu_sched(&css->rcu_head, css_free_rcu_fn);
	return err;
err_free_css:
	// Reached only when the reference count could not be set up. The css was not yet visible to
	// anyone, so it can be freed at once without waiting for RCU.
	if (css->parent)
		css_put(css->parent);
	cgroup_put(cgrp);
	ss->css_free(css);
	return err;
}

static void css_killed_work_fn(struct work_struct *work)
{
	struct cgroup_subsys_state *css =
		container_of(work, struct cgroup_subsys_state, destroy_work);

	mutex_lock(&cgroup_mutex);
	offline_css(css);
	mutex_unlock(&cgroup_mutex);
	// Drops the reference kill_css took. If it is the last one, css_release queues the next stage.
	css_put(css);
}

static void css_killed_ref_fn(struct percpu_ref *ref)
{
	struct cgroup_subsys_state *css = container_of(ref, struct cgroup_subsys_state, refcnt);

	INIT_WORK(&css->destroy_work, css_killed_work_fn);
	queue_work(cgroup_destroy_wq, &css->destroy_work);
}

void kill_css(struct cgroup_subsys_state *css)
{
	lockdep_assert_held(&cgroup_mutex);
	// The files go first, so that no new user can come in through them while the css dies.
	css_clear_dir(css);
	// Held until the css is offline: the confirmation may race with the last put.
	css_get(css);
	// Drops the base reference. css_killed_ref_fn runs once every CPU sees the count as dead and
	// css_tryget_online fails everywhere, so css_offline does not race with new online references.
	// Existing references may live on past that.
	percpu_ref_kill_and_confirm(&css->refcnt, css_killed_ref_fn);
}

// ---- Binding controllers to hierarchies ----

int rebind_subsystems(struct cgroup_root *dst_root, unsigned int ss_mask)
{
	struct cgroup_subsys *ss;
	unsigned int tmp_ss_mask;
	int ssid, ret;

	lockdep_assert_held(&cgroup_mutex);
	// All checks come before any change, so -EBUSY leaves every hierarchy as it was.
	for_each_subsys(ss, ssid) {
		if (!(ss_mask & (1U << ssid)))
			continue;
		// Only the root css is moved, so a controller that already has css in child groups has to
		// stay.
		if (css_next_child(nullptr, cgroup_css(&ss->root->cgrp, ss)))
			return -EBUSY;
		// A controller may go from the default hierarchy to a legacy one or back, but not straight
		// from one legacy hierarchy to another.
		if (ss->root != &cgrp_dfl_root && dst_root != &cgrp_dfl_root)
			return -EBUSY;
	}

	tmp_ss_mask = ss_mask;
	if (dst_root == &cgrp_dfl_root)
		tmp_ss_mask &= ~cgrp_dfl_root_inhibit_ss_mask;
	ret = cgroup_populate_dir(&dst_root->cgrp, tmp_ss_mask);
	if (ret) {
		// A legacy mount can fail cleanly here. A move back to the default root has to go on even
		// without its files, because cgroup_destroy_root is about to take the old hierarchy away.
		if (dst_root != &cgrp_dfl_root)
			return ret;
		if (cgrp_dfl_root_visible) {
			pr_warn("cgroup: failed to create files (%d) while rebinding 0x%x to default "
				"root\n",
				ret, ss_mask);
			pr_warn("cgroup: you may retry by moving them to a different hierarchy and "
				"unbinding\n");
		}
	}

	// Nothing fails from here.
	for_each_subsys(ss, ssid)
		if (ss_mask & (1U << ssid))
			cgroup_clear_dir(&ss->root->cgrp, 1U << ssid);

	for_each_subsys(ss, ssid) {
		struct cgroup_root *src_root;
		struct cgroup_subsys_state *css;
		struct css_set *cset;
		int bkt;

		if (!(ss_mask & (1U << ssid)))
			continue;
		src_root = ss->root;
		css = cgroup_css(&src_root->cgrp, ss);
		WARN_ON(!css || cgroup_css(&dst_root->cgrp, ss));
		// The one root css is handed over, not recreated, so the controller keeps its state across
		// mounts and unmounts.
		RCU_INIT_POINTER(src_root->cgrp.subsys[ssid], nullptr);
		rcu_assign_pointer(dst_root->cgrp.subsys[ssid], css);
		ss->root = dst_root;
		css->cgroup = &dst_root->cgrp;

		down_write(&css_set_rwsem);
		// The e_csets lists belong to groups. As the css now belongs to another root group, each
		// set's node has to move to that group's list.
		for_each_hashed_css_set(cset, bkt)
			list_move_tail(&cset->e_cset_node[ss->id], &dst_root->cgrp.e_csets[ss->id]);
		up_write(&css_set_rwsem);

		src_root->subsys_mask &= ~(1U << ssid);
		src_root->cgrp.subtree_control &= ~(1U << ssid);
		cgroup_refresh_child_subsys_mask(&src_root->cgrp);

		dst_root->subsys_mask |= 1U << ssid;
		if (dst_root != &cgrp_dfl_root) {
			// On a legacy hierarchy a bound controller is on for all child groups from the start.
			// On the default root it stays off until it is enabled there.
			dst_root->cgrp.subtree_control |= 1U << ssid;
			cgroup_refresh_child_subsys_mask(&dst_root->cgrp);
		}
		if (ss->bind)
			ss->bind(css);
	}
	// Nodes are created deactivated; they become visible only now that the binding is complete.
	kernfs_activate(dst_root->cgrp.kn);
	return 0;
}

int cgroup_setup_root(struct cgroup_root *root, unsigned int ss_mask)
{
	struct list_head tmp_links;
	struct cgroup *root_cgrp = &root->cgrp;
	struct css_set *cset;
	int bkt, ret;

	lockdep_assert_held(&cgroup_mutex);
	// The range 1 to 2 excludes its end, so the root group's ID is 1.
	ret = cgroup_idr_alloc(&root->cgroup_idr, root_cgrp, 1, 2, GFP_NOWAIT);
	if (ret < 0)
		goto out;
	root_cgrp->id = ret;
	ret = percpu_ref_init(&root_cgrp->self.refcnt, css_release, 0, GFP_KERNEL);
	if (ret)
		goto out;
	// The default hierarchy is linked to every set already; a legacy one gets a link per set.
	ret = allocate_cgrp_cset_links(css_set_count, &tmp_links);
	if (ret)
		goto cancel_ref;
	ret = idr_alloc_cyclic(&cgroup_hierarchy_idr, root, 0, 0, GFP_KERNEL);
	if (ret < 0)
		goto free_links;
	root->hierarchy_id = ret;

	root->kf_root = kernfs_create_root(&cgroup_kf_syscall_ops,
					   KERNFS_ROOT_CREATE_DEACTIVATED, root_cgrp);
	if (IS_ERR(root->kf_root)) {
		ret = (int)PTR_ERR(root->kf_root);
		goto exit_root_id;
	}
	root_cgrp->kn = root->kf_root->kn;
	ret = cgroup_addrm_files(root_cgrp, cgroup_base_files_of(root), true);
	if (ret)
		goto destroy_root;
	// The last step that can fail, so the error path has no controllers to move back.
	ret = rebind_subsystems(root, ss_mask);
	if (ret)
		goto destroy_root;

	list_add(&root->root_list, &cgroup_roots);
	cgroup_root_count++;

	down_write(&css_set_rwsem);
	// Puts every existing set, and so every task, into the new root group. The links go on the
	// tail of each set's list, which makes this hierarchy the newest in their common order.
	for_each_hashed_css_set(cset, bkt)
		link_css_set(&tmp_links, cset, root_cgrp);
	up_write(&css_set_rwsem);

	BUG_ON(!list_empty(&root_cgrp->self.children));
	BUG_ON(atomic_read(&root->nr_cgrps) != 1);
	kernfs_activate(root_cgrp->kn);
	ret = 0;
	// Success passes through here too. Making new sets needs cgroup_mutex but dropping old ones
	// does not, so the count taken earlier may have been too high and spare links are freed.
	goto free_links;

destroy_root:
	kernfs_destroy_root(root->kf_root);
	root->kf_root = nullptr;
exit_root_id:
	idr_remove(&cgroup_hierarchy_idr, root->hierarchy_id);
	root->hierarchy_id = 0;
cancel_ref:
	percpu_ref_exit(&root_cgrp->self.refcnt);
free_links:
	free_cgrp_cset_links(&tmp_links);
out:
	return ret;
}

void cgroup_free_root(struct cgroup_root *root)
{
	if (root) {
		WARN_ON_ONCE(root->hierarchy_id);
		idr_destroy(&root->cgroup_idr);
		kfree(root);
	}
}

void cgroup_destroy_root(struct cgroup_root *root)
{
	struct cgroup *cgrp = &root->cgrp;
	struct cgrp_cset_link *link, *tmp;

	mutex_lock(&cgroup_mutex);
	BUG_ON(atomic_read(&root->nr_cgrps));
	BUG_ON(!list_empty(&cgrp->self.children));
	// Cannot be refused: there are no child groups left, and the target is the default root. The
	// controllers must leave before the links and the root go away.
	rebind_subsystems(&cgrp_dfl_root, root->subsys_mask);

	down_write(&css_set_rwsem);
	// The sets live on without this hierarchy; taking its link out of each one keeps their lists
	// equal in length.
	list_for_each_entry_safe(link, tmp, &cgrp->cset_links, cset_link) {
		list_del(&link->cset_link);
		list_del(&link->cgrp_link);
		kfree(link);
	}
	up_write(&css_set_rwsem);

	// The entry is empty if the root was not added to cgroup_roots, and then it was not counted
	// either.
	if (!list_empty(&root->root_list)) {
		list_del(&root->root_list);
		cgroup_root_count--;
	}
	idr_remove(&cgroup_hierarchy_idr, root->hierarchy_id);
	root->hierarchy_id = 0;
	mutex_unlock(&cgroup_mutex);

	kernfs_destroy_root(root->kf_root);
	cgroup_free_root(root);
}

// ---- Start-up ----

static void cgroup_init_subsys(struct cgroup_subsys *ss, bool early)
{
	struct cgroup_subsys_state *css;

	printk(KERN_INFO "Initializing cgroup subsys %s\n", ss->name);
	mutex_lock(&cgroup_mutex);
	idr_init(&ss->css_idr);
	INIT_LIST_HEAD(&ss->cfts);
	ss->root = &cgrp_dfl_root;
	// The default root's slot for this controller is still empty, so css_alloc gets a null parent
	// and returns the root css.
	css = ss->css_alloc(cgroup_css(&cgrp_dfl_root.cgrp, ss));
	BUG_ON(IS_ERR(css));
	init_and_link_css(css, ss, &cgrp_dfl_root.cgrp);
	css->flags |= CSS_NO_REF;
	if (early) {
		// The ID map cannot allocate this early.
		css->id = 1;
	} else {
		css->id = cgroup_idr_alloc(&ss->css_idr, css, 1, 2, GFP_KERNEL);
		BUG_ON(css->id < 0);
	}
	// find_css_set copies this array for the first sets made from the initial one, so each
	// controller has to fill its slot.
	init_css_set.subsys[ss->id] = css;
	need_forkexit_callback |= ss->fork || ss->exit;
	if (ss->fork)
		cgroup_fork_subsys[cgroup_nr_fork_subsys++] = ss;
	if (ss->exit)
		cgroup_exit_subsys[cgroup_nr_exit_subsys++] = ss;
	BUG_ON(!list_empty(&init_task.tasks));
	// Also stores the css in the default root's slot. A failure here cannot be handled at boot, so
	// it stops.
	BUG_ON(online_css(css));
	mutex_unlock(&cgroup_mutex);
}

void __init cgroup_init_early(void)
{
	static struct cgroup_sb_opts __initdata opts;
	struct cgroup_subsys *ss;
	int i;

	init_cgroup_root(&cgrp_dfl_root, &opts);
	cgrp_dfl_root.cgrp.self.flags |= CSS_NO_REF;
	RCU_INIT_POINTER(init_task.cgroups, &init_css_set);
	INIT_LIST_HEAD(&init_task.cg_list);
	for (i = 0; i < CGROUP_SUBSYS_COUNT; i++)
		INIT_LIST_HEAD(&init_css_set.e_cset_node[i]);
	css_set_count = 1;

	// Controllers must not set their own name or ID: both come from the table index here, and a
	// preset value triggers the warning. They have to be in place before cgroup_init_subsys uses
	// them.
	for_each_subsys(ss, i) {
		WARN(!ss->css_alloc || !ss->css_free || ss->name || ss->id,
		     "invalid cgroup_subsys %d:%s css_alloc=%p css_free=%p name:id=%d:%s\n", i,
		     cgroup_subsys_name[i], ss->css_alloc, ss->css_free, ss->id, ss->name);
		WARN(strlen(cgroup_subsys_name[i]) > MAX_CGROUP_TYPE_NAMELEN,
		     "cgroup_subsys_name %s too long\n", cgroup_subsys_name[i]);
		ss->id = i;
		ss->name = cgroup_subsys_name[i];
		if (ss->early_init)
			cgroup_init_subsys(ss, true);
	}
}

int __init cgroup_init(void)
{
	struct cgroup_subsys *ss;
	int ssid, err;

	BUG_ON(cgroup_init_cftypes(nullptr, cgroup_dfl_base_files));
	BUG_ON(cgroup_init_cftypes(nullptr, cgroup_legacy_base_files));

	mutex_lock(&cgroup_mutex);
	// The set must be hashed before cgroup_setup_root, which finds the sets to link by walking the
	// table. css_set_count is 1 at this point, which matches this single entry.
	hlist_add_head(&init_css_set.hlist, &css_set_table[css_set_hash(init_css_set.subsys)]);
	BUG_ON(cgroup_setup_root(&cgrp_dfl_root, 0));
	mutex_unlock(&cgroup_mutex);

	for_each_subsys(ss, ssid) {
		if (ss->early_init) {
			struct cgroup_subsys_state *css = init_css_set.subsys[ss->id];

			// Claims in the map the ID 1 that the early start-up could only write into the css.
			// The range allows no other value.
			css->id = cgroup_idr_alloc(&ss->css_idr, css, 1, 2, GFP_KERNEL);
			BUG_ON(css->id < 0);
		} else {
			cgroup_init_subsys(ss, false);
		}
		list_add_tail(&init_css_set.e_cset_node[ssid], &cgrp_dfl_root.cgrp.e_csets[ssid]);
		// A disabled controller keeps its root css, so the array in init_css_set has no gaps, but
		// it gets no mask bit and no files.
		if (ss->disabled)
			continue;
		cgrp_dfl_root.subsys_mask |= 1U << ss->id;
		if (cgroup_legacy_files_on_dfl && !ss->dfl_cftypes)
			ss->dfl_cftypes = ss->legacy_cftypes;
		// Without files for the default hierarchy a controller may still sit there, but
		// rebind_subsystems creates none for it.
		if (!ss->dfl_cftypes)
			cgrp_dfl_root_inhibit_ss_mask |= 1U << ss->id;
		// One shared array is added once for both kinds of hierarchy; adding it twice would
		// register the same files again.
		if (ss->dfl_cftypes == ss->legacy_cftypes) {
			WARN_ON(cgroup_add_cftypes(ss, ss->dfl_cftypes));
		} else {
			WARN_ON(cgroup_add_dfl_cftypes(ss, ss->dfl_cftypes));
			WARN_ON(cgroup_add_legacy_cftypes(ss, ss->legacy_cftypes));
		}
		if (ss->bind)
			ss->bind(init_css_set.subsys[ssid]);
	}

	// Hashed before the later controllers had their root css: put it where a lookup of its
	// full css array lands, or a task moving back to the root groups would never find it.
	down_write(&css_set_rwsem);
	hlist_del_init(&init_css_set.hlist);
	hlist_add_head(&init_css_set.hlist, &css_set_table[css_set_hash(init_css_set.subsys)]);
	up_write(&css_set_rwsem);

	err = cgroup_fs_init();
	if (err)
		return err;
	return 0;
}

// Destruction has its own queues, since its work items take cgroup_mutex and may wait long, which
// would hold up other users of a shared queue.
static int __init cgroup_wq_init(void)
{
	// At most one destruction work item runs per CPU at a time.
	cgroup_destroy_wq = alloc_workqueue("cgroup_destroy", 0, 1);
	BUG_ON(!cgroup_destroy_wq);
	cgroup_pidlist_destroy_wq = alloc_workqueue("cgroup_pidlist_destroy", 0, 1);
	BUG_ON(!cgroup_pidlist_destroy_wq);
	return 0;
}
core_initcall(cgroup_wq_init);

// ---- Boot options ----

int cgroup_set_disabled(char *str, bool disabled)
{
	char *token;

	// strsep cuts the string in place and yields empty tokens for doubled commas: "memory,,cpu"
	// gives "memory", "" and "cpu", and the empty one is skipped. Unknown names are ignored
	// without a message.
	while ((token = strsep(&str, ",")) != nullptr) {
		if (!*token)
			continue;
		for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
			if (strcmp(token, cgroup_subsys_name[i]))
				continue;
			// Takes effect because cgroup_init reads the flag later. If both options name one
			// controller, the one parsed last wins.
			cgroup_subsys[i]->disabled = disabled;
			printk(KERN_INFO "%sabling %s control group subsystem\n",
			       disabled ? "Dis" : "En", cgroup_subsys_name[i]);
			break;
		}
	}
	return 1;
}

static int __init cgroup_disable(char *str)
{
	return cgroup_set_disabled(str, true);
}
__setup("cgroup_disable=", cgroup_disable);

static int __init cgroup_enable(char *str)
{
	return cgroup_set_disabled(str, false);
}
__setup("cgroup_enable=", cgroup_enable);

static int __init enable_cgroup_legacy_files_on_dfl(char *)
{
	printk("cgroup: using legacy files on the default hierarchy\n");
	cgroup_legacy_files_on_dfl = true;
	return 0;
}
__setup("cgroup__DEVEL__legacy_files_on_dfl", enable_cgroup_legacy_files_on_dfl);
