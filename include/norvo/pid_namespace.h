// Pid namespaces: the number space of a set of processes, nested under its parent, with the
// process that adopts its orphans. Only the initial namespace exists so far.
#pragma once
#include <norvo/types.h>
#include <norvo/uidgid.h>
#include <norvo/workqueue_types.h>
#include <asm/atomic.h>
#include <norvo/ns_common.h>
#include <norvo/rcupdate.h>
#include <asm/page.h>

#define BITS_PER_PAGE (PAGE_SIZE * 8)
#define BITS_PER_PAGE_MASK (BITS_PER_PAGE - 1)
#define PID_MAX_DEFAULT 0x8000
#define PID_MAX_LIMIT PID_MAX_DEFAULT
#define PIDMAP_ENTRIES ((PID_MAX_LIMIT + 8 * PAGE_SIZE - 1) / PAGE_SIZE / 8)
#define RESERVED_PIDS 300
#define PIDS_PER_CPU_DEFAULT 1024
#define PIDS_PER_CPU_MIN 8
// nr_hashed: new numbers may still be hashed in the namespace (its first process lives).
#define PIDNS_HASH_ADDING (1U << 31)

// The deepest pid namespace has this level.
#define MAX_PID_NS_LEVEL 32

struct pidmap {
	atomic_t nr_free;
	void *page;
};

struct kmem_cache;
struct task_struct;
struct user_namespace;
struct nsproxy;
struct ctl_table;
struct vfsmount;
struct dentry;

struct pid_namespace {
	struct kref_like {
		atomic_t refcount;
	} kref;
	struct pidmap pidmap[PIDMAP_ENTRIES];
	struct rcu_head rcu;
	int last_pid;
	unsigned int nr_hashed;
	struct task_struct *child_reaper;
	struct kmem_cache *pid_cachep;
	unsigned int level;
	struct pid_namespace *parent;
	// The accounting pin of the namespace (its own accounting file), or NULL.
	void *bacct;
	struct user_namespace *user_ns;
	struct work_struct proc_work;
	int hide_pid;
	// 0, or the signal the init's exit reports after a reboot request inside the namespace.
	int reboot;
	struct ns_common ns;
	// The namespace's own /proc: its internal mount, the self links, and the group that may
	// see every process directory.
	struct vfsmount *proc_mnt;
	struct dentry *proc_self;
	struct dentry *proc_thread_self;
	kgid_t pid_gid;
};

extern "C" {
extern struct pid_namespace init_pid_ns;
struct pid_namespace *copy_pid_ns(unsigned long flags, struct user_namespace *user_ns,
				  struct pid_namespace *old_ns);
void put_pid_ns(struct pid_namespace *ns);
void zap_pid_ns_processes(struct pid_namespace *pid_ns);
int reboot_pid_ns(struct pid_namespace *pid_ns, int cmd);
// The cache of pid records with room for nr_ids numbers; NULL when it cannot be made.
struct kmem_cache *create_pid_cachep(unsigned int nr_ids);
// The "ns_last_pid" sysctl of the kernel directory (registered with the kernel table).
extern struct ctl_table pid_ns_ctl_table[];
int pid_ns_ctl_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		       loff_t *ppos);
}

static inline struct pid_namespace *get_pid_ns(struct pid_namespace *ns)
{
	if (ns != &init_pid_ns)
		atomic_inc(&ns->kref.refcount);
	return ns;
}
