// Control groups: hierarchies of groups of tasks, each group carrying per-controller state (a css).
// Tasks with the same groups in every hierarchy share one css_set; a group knows its css_sets
// through cgrp_cset_links, one per (group, set) pair.
//
// Locks: cgroup_mutex serialises every change to hierarchies, groups, css and bindings;
// css_set_rwsem protects css_set membership, the set hash and the link lists (taken after
// cgroup_mutex); cgroup_idr_lock and release_agent_path_lock are innermost spinlocks.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/mutex.h>
#include <norvo/rwsem.h>
#include <norvo/wait.h>
#include <norvo/idr.h>
#include <norvo/kernfs.h>
#include <norvo/percpu-refcount.h>
#include <norvo/workqueue.h>
#include <norvo/rcupdate.h>

// Joins tasks to controller state through linked objects and declares the calls that work on them.
// A cgroup_root embeds the top group of its hierarchy; each cgroup embeds a css of its own, self,
// whose parent pointer leads up the tree, and holds one css pointer per controller. A css_set
// carries an array of the same shape for the tasks on its lists. Controllers plug in through the
// callbacks of cgroup_subsys and describe their control files with cftype arrays. The inline
// helpers at the end read this state directly and take no lock themselves.
struct task_struct;
struct seq_file;
struct pid_namespace;
struct pid;
struct cgroupstats;
struct cgroup_taskset;
struct file_operations;

// Controller ids, in the order of the boot lines and of every per-controller array.
enum cgroup_subsys_id {
	cpuset_cgrp_id = 0,
	cpu_cgrp_id = 1,
	cpuacct_cgrp_id = 2,
	blkio_cgrp_id = 3,
	memory_cgrp_id = 4,
	devices_cgrp_id = 5,
	freezer_cgrp_id = 6,
	net_cls_cgrp_id = 7,
	perf_event_cgrp_id = 8,
	net_prio_cgrp_id = 9,
	// Sizes every per-controller array here and bounds for_each_subsys. It is written out as a
	// number, so a new id must be followed by raising it by hand; otherwise the new id would index
	// past the end of those arrays.
	CGROUP_SUBSYS_COUNT = 10,
};

#define MAX_CGROUP_ROOT_NAMELEN 64
#define MAX_CFTYPE_NAME 64
// Comes to 32 + 64 + 2 = 98 bytes. It may name MAX_CGROUP_TYPE_NAMELEN before the line that
// defines it, because a macro is expanded where it is used, not where it is defined.
#define CGROUP_FILE_NAME_MAX (MAX_CGROUP_TYPE_NAMELEN + MAX_CFTYPE_NAME + 2)
#define MAX_CGROUP_TYPE_NAMELEN 32
#define CGROUP_RELEASE_AGENT_MAX 4096
#define CGROUP_SUPER_MAGIC 0x27e0eb

// css flags
enum {
	// Turns css_get, css_put and css_tryget_online into no-ops on the count. It must not change
	// while references are held, or a get that was counted would meet a put that is not.
	CSS_NO_REF = 1 << 0,
	// On a group's self this bit decides cgroup_is_dead.
	CSS_ONLINE = 1 << 1,
	CSS_RELEASED = 1 << 2,
};

// cgroup flag bits (atomic bit operations)
enum {
	// These are bit numbers for the likes of test_bit and set_bit, unlike the masks in the enums
	// around them. Used as a mask, this one would be 0 and match nothing.
	CGRP_NOTIFY_ON_RELEASE = 0,
	CGRP_CPUSET_CLONE_CHILDREN = 1,
};

// cgroup_root flags
enum {
	CGRP_ROOT_SANE_BEHAVIOR = 1 << 0,
	CGRP_ROOT_NOPREFIX = 1 << 1,
	CGRP_ROOT_XATTR = 1 << 2,
};

// cftype flags
enum {
	CFTYPE_ONLY_ON_ROOT = 1 << 0,
	CFTYPE_NOT_ON_ROOT = 1 << 1,
	CFTYPE_NO_PREFIX = 1 << 3,
	__CFTYPE_ONLY_ON_DFL = 1 << 16,
	__CFTYPE_NOT_ON_DFL = 1 << 17,
};

enum cgroup_filetype {
	CGROUP_FILE_PROCS = 0,
	CGROUP_FILE_TASKS = 1,
};

struct cgroup;
struct cgroup_root;
struct cgroup_subsys;

struct cgroup_subsys_state {
	struct cgroup *cgroup; // (1)
	struct cgroup_subsys *ss; // (1) null for a group's own self
	struct percpu_ref refcnt;
	// For a group's self this points at the self of the parent group, never at a controller's css;
	// cgroup_parent relies on that when it steps back to the enclosing cgroup.
	struct cgroup_subsys_state *parent; // (1)
	struct list_head sibling; // (m) cgroup_mutex; readers RCU
	struct list_head children; // (m)
	int id; // (1)
	unsigned int flags; // (m)
	u64 serial_nr; // (1)
	struct rcu_head rcu_head;
	struct work_struct destroy_work;
};

struct cgroup {
	// Embedded rather than pointed to, so container_of can turn a self css back into its group.
	// Its flags word holds the online state, apart from the group's own flags below.
	struct cgroup_subsys_state self;
	unsigned long flags; // atomic bit operations
	int id; // (m) -1 once released
	int populated_cnt; // (w) css_set_rwsem
	struct kernfs_node *kn; // (1)
	struct kernfs_node *populated_kn; // (m)
	unsigned int subtree_control; // (m)
	unsigned int child_subsys_mask; // (m)
	struct cgroup_subsys_state *subsys[CGROUP_SUBSYS_COUNT]; // (m) readers RCU
	struct cgroup_root *root; // (1)
	// Holds cgrp_cset_link entries by their cset_link member, not css_sets directly. An empty list
	// is what cgroup_has_tasks reports as no tasks.
	struct list_head cset_links; // (w)
	struct list_head e_csets[CGROUP_SUBSYS_COUNT]; // (w)
	struct list_head pidlists; // pidlist_mutex
	struct mutex pidlist_mutex;
	wait_queue_head_t offline_waitq;
	struct work_struct release_agent_work;
};

struct cgroup_root {
	struct kernfs_root *kf_root; // (1)
	unsigned int subsys_mask; // (m)
	int hierarchy_id; // (m)
	// The top group lives inside the root, so a pointer to it is valid only as long as the root
	// itself is.
	struct cgroup cgrp;
	atomic_t nr_cgrps;
	struct list_head root_list; // (m)
	unsigned int flags; // (m)
	struct idr cgroup_idr; // cgroup_idr_lock
	// This array alone takes 4096 bytes, which makes a cgroup_root too large for a kernel stack;
	// it belongs in static or allocated memory.
	char release_agent_path[CGROUP_RELEASE_AGENT_MAX]; // release_agent_path_lock
	char name[MAX_CGROUP_ROOT_NAMELEN]; // (m)
};

// A set is shared by its tasks, so the subsys array is not edited to move one of them: that would
// move all the others too. A task that changes group goes to another set, which find_css_set
// supplies from the old set and the new group.
struct css_set {
	atomic_t refcount;
	struct hlist_node hlist; // (w)
	struct list_head tasks; // (w)
	// A second task list beside tasks. Whoever walks the members of a set has to cover both, which
	// is why css_task_iter carries a head for each.
	struct list_head mg_tasks; // (w)
	struct list_head cgrp_links; // (w)
	struct cgroup *dfl_cgrp; // (w)
	struct cgroup_subsys_state *subsys[CGROUP_SUBSYS_COUNT]; // (1)
	struct list_head mg_preload_node; // (m)
	struct list_head mg_node; // (w)
	struct cgroup *mg_src_cgrp; // (m)
	struct css_set *mg_dst_cset; // (m)
	struct list_head e_cset_node[CGROUP_SUBSYS_COUNT]; // (w)
	struct rcu_head rcu_head;
};

// Makes the many-to-many relation between groups and sets out of one object that sits on two lists
// at once. With three hierarchies a css_set has three links on its cgrp_links, one per hierarchy,
// while one group may have many links on its cset_links. Both memberships have to be undone under
// css_set_rwsem before a link is freed, or one list would keep a dangling entry.
struct cgrp_cset_link {
	struct cgroup *cgrp;
	struct css_set *cset;
	struct list_head cset_link; // in cgrp->cset_links
	struct list_head cgrp_link; // in cset->cgrp_links
};

struct cftype {
	char name[MAX_CFTYPE_NAME];
	// The trailing underscore avoids the C++ keyword private.
	int private_;
	umode_t mode;
	size_t max_write_len;
	unsigned int flags;
	struct cgroup_subsys *ss; // set at registration
	// One node stands for a whole array of files, so walking ss->cfts yields arrays, and each
	// array has to be walked in turn.
	struct list_head node; // in ss->cfts, on the array's first entry
	struct kernfs_ops *kf_ops; // set at registration
	// The typed handlers receive the css and a plain number, while seq_show and write work on the
	// open file and its text.
	u64 (*read_u64)(struct cgroup_subsys_state *css, struct cftype *cft);
	s64 (*read_s64)(struct cgroup_subsys_state *css, struct cftype *cft);
	int (*seq_show)(struct seq_file *sf, void *v);
	void *(*seq_start)(struct seq_file *sf, loff_t *ppos);
	void *(*seq_next)(struct seq_file *sf, void *v, loff_t *ppos);
	void (*seq_stop)(struct seq_file *sf, void *v);
	int (*write_u64)(struct cgroup_subsys_state *css, struct cftype *cft, u64 val);
	int (*write_s64)(struct cgroup_subsys_state *css, struct cftype *cft, s64 val);
	ssize_t (*write)(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off);
};

// The callbacks that return int or a pointer can report failure; the void ones cannot, so teardown
// steps such as css_offline and css_free have no way to refuse.
struct cgroup_subsys {
	struct cgroup_subsys_state *(*css_alloc)(struct cgroup_subsys_state *parent_css);
	int (*css_online)(struct cgroup_subsys_state *css);
	void (*css_offline)(struct cgroup_subsys_state *css);
	void (*css_released)(struct cgroup_subsys_state *css);
	void (*css_free)(struct cgroup_subsys_state *css);
	void (*css_reset)(struct cgroup_subsys_state *css);
	void (*css_e_css_changed)(struct cgroup_subsys_state *css);
	// The only one of the three attach callbacks with a result, so a controller has to raise its
	// objections here. By the time attach runs it can no longer report an error.
	int (*can_attach)(struct cgroup_subsys_state *css, struct cgroup_taskset *tset);
	void (*cancel_attach)(struct cgroup_subsys_state *css, struct cgroup_taskset *tset);
	void (*attach)(struct cgroup_subsys_state *css, struct cgroup_taskset *tset);
	void (*fork)(struct task_struct *task);
	void (*exit)(struct cgroup_subsys_state *css, struct cgroup_subsys_state *old_css,
		     struct task_struct *task);
	void (*bind)(struct cgroup_subsys_state *root_css);
	int disabled;
	int early_init;
	bool broken_hierarchy;
	bool warned_broken_hierarchy;
	int id;
	const char *name;
	struct cgroup_root *root;
	struct idr css_idr;
	struct list_head cfts;
	struct cftype *dfl_cftypes;
	struct cftype *legacy_cftypes;
	unsigned int depends_on;
};

// Carries its own cursor in cur_cset and cur_task, with csets selecting the list being walked. The
// position is shared state: two walks of one taskset cannot be interleaved, and each new walk
// begins with cgroup_taskset_first.
struct cgroup_taskset {
	struct list_head src_csets;
	struct list_head dst_csets;
	struct list_head *csets;
	struct css_set *cur_cset;
	struct task_struct *cur_task;
};

// Keeps the place of a walk between calls: the position among the sets, and within a set the
// position among its tasks together with the heads of both task lists. The caller supplies the
// storage, and brackets the calls to css_task_iter_next with css_task_iter_start and
// css_task_iter_end.
struct css_task_iter {
	struct cgroup_subsys *ss;
	struct list_head *cset_pos;
	struct list_head *cset_head;
	struct list_head *task_pos;
	struct list_head *tasks_head;
	struct list_head *mg_tasks_head;
};

extern "C" {

extern struct mutex cgroup_mutex;
extern struct rw_semaphore css_set_rwsem;
extern struct css_set init_css_set;
extern struct cgroup_root cgrp_dfl_root;
extern struct list_head cgroup_roots;
extern int cgroup_root_count;
extern bool use_task_css_set_links;
extern bool need_forkexit_callback;
extern bool cgrp_dfl_root_visible;
extern unsigned int cgrp_dfl_root_inhibit_ss_mask;
extern bool cgroup_legacy_files_on_dfl;
extern int css_set_count;
extern struct cgroup_subsys *cgroup_subsys[CGROUP_SUBSYS_COUNT];
extern const char *const cgroup_subsys_name[CGROUP_SUBSYS_COUNT];
extern struct workqueue_struct *cgroup_destroy_wq;
extern struct workqueue_struct *cgroup_pidlist_destroy_wq;

extern struct cgroup_subsys cpuset_cgrp_subsys, cpu_cgrp_subsys, cpuacct_cgrp_subsys,
	blkio_cgrp_subsys, memory_cgrp_subsys, devices_cgrp_subsys, freezer_cgrp_subsys,
	net_cls_cgrp_subsys, perf_event_cgrp_subsys, net_prio_cgrp_subsys;

// Start-up
void cgroup_init_early(void);
int cgroup_init(void);

// Object model
struct cgroup_subsys_state *of_css(struct kernfs_open_file *of);
// The css of a control file's seq_show.
struct cgroup_subsys_state *seq_css(struct seq_file *seq);
bool cgroup_is_descendant(struct cgroup *cgrp, struct cgroup *ancestor);
struct cgroup_subsys_state *css_next_child(struct cgroup_subsys_state *pos,
					   struct cgroup_subsys_state *parent);
struct cgroup_subsys_state *css_next_descendant_pre(struct cgroup_subsys_state *pos,
						    struct cgroup_subsys_state *root);
struct cgroup_subsys_state *css_rightmost_descendant(struct cgroup_subsys_state *pos);
struct cgroup_subsys_state *css_next_descendant_post(struct cgroup_subsys_state *pos,
						     struct cgroup_subsys_state *root);
bool css_has_online_children(struct cgroup_subsys_state *css);
struct cgroup_subsys_state *cgroup_get_e_css(struct cgroup *cgrp, struct cgroup_subsys *ss);
struct cgroup_subsys_state *cgroup_e_css(struct cgroup *cgrp, struct cgroup_subsys *ss);
struct cgroup_subsys_state *css_from_id(int id, struct cgroup_subsys *ss);
struct cgroup_subsys_state *css_tryget_online_from_dir(struct dentry *dentry,
						       struct cgroup_subsys *ss);
char *task_cgroup_path(struct task_struct *task, char *buf, size_t buflen);
void cgroup_get(struct cgroup *cgrp);
void cgroup_put(struct cgroup *cgrp);
unsigned int cgroup_calc_child_subsys_mask(struct cgroup *cgrp, unsigned int subtree_control);
struct css_set *find_css_set(struct css_set *old_cset, struct cgroup *cgrp);
void put_css_set(struct css_set *cset);
void put_css_set_locked(struct css_set *cset);
struct cgroup *cset_cgroup_from_root(struct css_set *cset, struct cgroup_root *root);
int allocate_cgrp_cset_links(int count, struct list_head *tmp_links);
void free_cgrp_cset_links(struct list_head *links_to_free);
void link_css_set(struct list_head *tmp_links, struct css_set *cset, struct cgroup *cgrp);
int cgroup_idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp);
void *cgroup_idr_replace(struct idr *idr, void *ptr, int id);
void cgroup_idr_remove(struct idr *idr, int id);
void cgroup_update_populated(struct cgroup *cgrp, bool populated);

// Life cycle and binding
int create_css(struct cgroup *cgrp, struct cgroup_subsys *ss, bool visible);
void kill_css(struct cgroup_subsys_state *css);
int online_css(struct cgroup_subsys_state *css);
int rebind_subsystems(struct cgroup_root *dst_root, unsigned int ss_mask);
int cgroup_setup_root(struct cgroup_root *root, unsigned int ss_mask);
void cgroup_destroy_root(struct cgroup_root *root);
void cgroup_free_root(struct cgroup_root *root);
void css_release(struct percpu_ref *ref);
int cgroup_set_disabled(char *str, bool disabled);

// File system and control files
int cgroup_add_dfl_cftypes(struct cgroup_subsys *ss, struct cftype *cfts);
int cgroup_add_legacy_cftypes(struct cgroup_subsys *ss, struct cftype *cfts);
int cgroup_add_cftypes(struct cgroup_subsys *ss, struct cftype *cfts);
int cgroup_rm_cftypes(struct cftype *cfts);
int cgroup_init_cftypes(struct cgroup_subsys *ss, struct cftype *cfts);
struct cgroup *cgroup_kn_lock_live(struct kernfs_node *kn);
void cgroup_kn_unlock(struct kernfs_node *kn);
int cgroup_populate_dir(struct cgroup *cgrp, unsigned int subsys_mask);
void cgroup_clear_dir(struct cgroup *cgrp, unsigned int subsys_mask);
int cgroup_addrm_files(struct cgroup *cgrp, struct cftype cfts[], bool is_add);
int cgroup_destroy_locked(struct cgroup *cgrp);
// cgroup_sb_opts is defined further down. A pointer needs no complete type, and in C++ naming the
// struct here declares it at namespace scope, so the later definition is the same type.
void init_cgroup_root(struct cgroup_root *root, struct cgroup_sb_opts *opts);
int proc_cgroup_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		     struct task_struct *tsk);
extern struct kernfs_syscall_ops cgroup_kf_syscall_ops;
extern struct cftype cgroup_dfl_base_files[];
extern struct cftype cgroup_legacy_base_files[];
extern const struct file_operations proc_cgroupstats_operations;
int cgroup_fs_init(void);

// Membership and migration
void cgroup_fork(struct task_struct *child);
void cgroup_post_fork(struct task_struct *child);
void cgroup_exit(struct task_struct *tsk);
void cgroup_enable_task_cg_lists(void);
void css_task_iter_start(struct cgroup_subsys_state *css, struct css_task_iter *it);
struct task_struct *css_task_iter_next(struct css_task_iter *it);
void css_task_iter_end(struct css_task_iter *it);
struct task_struct *cgroup_taskset_first(struct cgroup_taskset *tset);
struct task_struct *cgroup_taskset_next(struct cgroup_taskset *tset);
int cgroup_attach_task(struct cgroup *dst_cgrp, struct task_struct *leader, bool threadgroup);
int cgroup_attach_task_all(struct task_struct *from, struct task_struct *task);
int cgroup_transfer_tasks(struct cgroup *to, struct cgroup *from);
ssize_t cgroup_procs_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off);
ssize_t cgroup_tasks_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off);

// Task lists, release notification, statistics
void *cgroup_pidlist_start(struct seq_file *s, loff_t *pos);
void *cgroup_pidlist_next(struct seq_file *s, void *v, loff_t *pos);
void cgroup_pidlist_stop(struct seq_file *s, void *v);
int cgroup_pidlist_show(struct seq_file *s, void *v);
void cgroup_pidlist_destroy_all(struct cgroup *cgrp);
void check_for_release(struct cgroup *cgrp);
void cgroup_release_agent(struct work_struct *work);
int cgroupstats_build(struct cgroupstats *stats, struct dentry *dentry);

} // extern "C"

// Mount options, as parsed from the mount data.
struct cgroup_sb_opts {
	unsigned int subsys_mask;
	unsigned int flags;
	char *release_agent;
	// Has no counterpart among the cgroup_root flags, so it travels in a field of its own;
	// CGRP_CPUSET_CLONE_CHILDREN is a bit number for a cgroup's flags.
	bool cpuset_clone_children;
	char *name;
	bool none;
};

extern "C" int parse_cgroupfs_options(char *data, struct cgroup_sb_opts *opts);

// Visits all ten ids. The "|| true" keeps the loop going past an empty slot, so the body may see a
// null ss. The bound is tested first, so at ssid 10 the array is not read, and ss keeps the value
// it had for id 9.
#define for_each_subsys(ss, ssid) \
	for ((ssid) = 0; (ssid) < CGROUP_SUBSYS_COUNT && (((ss) = cgroup_subsys[ssid]) || true); \
	     (ssid)++)

// Steps on from the current root's own list node, so the body must not unlink or free that root.
// Hold cgroup_mutex, which guards root_list.
#define for_each_root(root) list_for_each_entry(root, &cgroup_roots, root_list)

// There is a single default root object, so comparing addresses settles the question without
// looking at flags or names.
static inline bool cgroup_on_dfl(const struct cgroup *cgrp)
{
	return cgrp->root == &cgrp_dfl_root;
}

// Null for the top group of a hierarchy. The test keeps null as null wherever self may sit in the
// struct; container_of alone would give that result only while self is the first member.
static inline struct cgroup *cgroup_parent(struct cgroup *cgrp)
{
	struct cgroup_subsys_state *parent_css = cgrp->self.parent;

	return parent_css ? container_of(parent_css, struct cgroup, self) : nullptr;
}

// Also true for a group whose online bit has not been set yet, not just for one being removed. The
// flags are guarded by cgroup_mutex, so without it the answer may be out of date at once.
static inline bool cgroup_is_dead(const struct cgroup *cgrp)
{
	return !(cgrp->self.flags & CSS_ONLINE);
}

// Judges by the linked css_sets and does not look at their task lists. The answer holds only while
// css_set_rwsem is held.
static inline bool cgroup_has_tasks(struct cgroup *cgrp)
{
	return !list_empty(&cgrp->cset_links);
}

// The caller must already hold a reference or otherwise know that the count cannot have reached
// zero, since this form does not check and cannot fail.
static inline void css_get(struct cgroup_subsys_state *css)
{
	if (!(css->flags & CSS_NO_REF))
		percpu_ref_get(&css->refcnt);
}

// Fails as soon as the refcount has been killed, even while older references keep it above zero:
// with three holders left after the kill, a fourth is still turned away. A css without counting
// always succeeds. Only a true result is to be paired with css_put.
static inline bool css_tryget_online(struct cgroup_subsys_state *css)
{
	if (!(css->flags & CSS_NO_REF))
		return percpu_ref_tryget_live(&css->refcnt);
	return true;
}

// Dropping the last reference can start the release of the css, so the caller must not touch it
// afterwards unless something else keeps it alive.
static inline void css_put(struct cgroup_subsys_state *css)
{
	if (!(css->flags & CSS_NO_REF))
		percpu_ref_put(&css->refcnt);
}

