// Kernel tunables under /proc/sys: the table entry that describes one file or directory, and
// the generic handlers that turn integers, vectors, jiffies, strings and large bitmaps into text
// and back.
//
// A handler gets the caller's own buffer, a user address, and copies through the user accessors
// (-EFAULT on a fault). `*lenp` is the buffer's length on entry and the bytes consumed or
// produced on return; `*ppos` is the file position and advances by as much.
#pragma once
#include <norvo/types.h>
#include <norvo/rbtree.h>
#include <norvo/wait.h>
#include <norvo/rcupdate.h>
#include <asm/atomic.h>

struct ctl_table;
struct ctl_table_poll;

typedef int proc_handler(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
			 loff_t *ppos);

struct ctl_table {
	const char *procname;
	void *data;
	int maxlen; // bytes of the variable; bits of a large bitmap
	umode_t mode;
	struct ctl_table *child;
	int (*proc_handler)(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
			    loff_t *ppos);
	struct ctl_table_poll *poll;
	void *extra1; // minimum, for the min/max handlers
	void *extra2; // maximum
};

// How a write at a non-zero file position is taken (kernel.sysctl_writes_strict).
enum sysctl_writes_mode {
	SYSCTL_WRITES_LEGACY = -1,
	SYSCTL_WRITES_WARN = 0,
	SYSCTL_WRITES_STRICT = 1,
};

extern "C" {
extern int sysctl_writes_strict;

proc_handler proc_dostring;
proc_handler proc_dointvec;
proc_handler proc_dointvec_minmax;
proc_handler proc_dointvec_jiffies;
proc_handler proc_dointvec_userhz_jiffies;
proc_handler proc_dointvec_ms_jiffies;
proc_handler proc_doulongvec_minmax;
proc_handler proc_doulongvec_ms_jiffies_minmax;
proc_handler proc_do_large_bitmap;
}

// ---- the registered tree (shown as /proc/sys) ----

// A value that announces its changes: readers poll until `event` moves.
struct ctl_table_poll {
	atomic_t event;
	wait_queue_head_t wait;
};

struct completion;
struct ctl_table_root;
struct ctl_table_set;
struct ctl_dir;
struct ctl_node;
struct nsproxy;

// One registered table, or one directory. The counters are under sysctl_lock; the header is
// freed a grace period after its last `count` goes (dentry comparison reads it without locks).
struct ctl_table_header {
	struct ctl_table *ctl_table;
	int used;
	int count;
	int nreg;
	struct rcu_head rcu;
	struct completion *unregistering;
	struct ctl_table *ctl_table_arg;
	struct ctl_table_root *root;
	struct ctl_table_set *set;
	struct ctl_dir *parent;
	struct ctl_node *node;
};

struct ctl_dir {
	struct ctl_table_header header;
	struct rb_root root;
};

struct ctl_node {
	struct rb_node node;
	struct ctl_table_header *header;
};

struct ctl_table_set {
	int (*is_seen)(struct ctl_table_set *set);
	struct ctl_dir dir;
};

struct ctl_table_root {
	struct ctl_table_set default_set;
	struct ctl_table_set *(*lookup)(struct ctl_table_root *root, struct nsproxy *namespaces);
	int (*permissions)(struct ctl_table_header *head, struct ctl_table *table);
};

struct ctl_path {
	const char *procname;
};

extern "C" {
extern struct ctl_table sysctl_mount_point[];

struct ctl_table_header *register_sysctl_table(struct ctl_table *table);
struct ctl_table_header *register_sysctl_paths(const struct ctl_path *path,
					       struct ctl_table *table);
struct ctl_table_header *__register_sysctl_paths(struct ctl_table_set *set,
						 const struct ctl_path *path,
						 struct ctl_table *table);
struct ctl_table_header *register_sysctl(const char *path, struct ctl_table *table);
struct ctl_table_header *__register_sysctl_table(struct ctl_table_set *set, const char *path,
						 struct ctl_table *table);
void unregister_sysctl_table(struct ctl_table_header *header);
void setup_sysctl_set(struct ctl_table_set *set, struct ctl_table_root *root,
		      int (*is_seen)(struct ctl_table_set *));
void retire_sysctl_set(struct ctl_table_set *set);
void register_sysctl_root(struct ctl_table_root *root);
void proc_sys_poll_notify(struct ctl_table_poll *poll);
void sysctl_head_put(struct ctl_table_header *head);
// The kernel's own tables, registered once /proc/sys exists.
int sysctl_init(void);
}
