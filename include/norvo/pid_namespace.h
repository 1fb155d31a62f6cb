// Pid namespaces: the number space of a set of processes, nested under its parent, with the
// process that adopts its orphans. Only the initial namespace exists so far.
#pragma once
#include <norvo/types.h>
#include <norvo/uidgid.h>
#include <norvo/workqueue_types.h>
#include <asm/atomic.h>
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

struct pidmap {
	atomic_t nr_free;
	void *page;
};

struct kmem_cache;
struct task_struct;
struct user_namespace;
struct vfsmount;
struct dentry;

struct pid_namespace {
	struct kref_like {
		atomic_t refcount;
	} kref;
	struct pidmap pidmap[PIDMAP_ENTRIES];
	int last_pid;
	unsigned int nr_hashed;
	struct task_struct *child_reaper;
	struct kmem_cache *pid_cachep;
	unsigned int level;
	struct pid_namespace *parent;
	struct work_struct proc_work;
	struct user_namespace *user_ns;
	unsigned int proc_inum;
	int hide_pid;
	int reboot;
	// The namespace's own /proc: its internal mount, the self links, and the group that may
	// see every process directory.
	struct vfsmount *proc_mnt;
	struct dentry *proc_self;
	struct dentry *proc_thread_self;
	kgid_t pid_gid;
};

extern "C" {
extern struct pid_namespace init_pid_ns;
}

static inline struct pid_namespace *get_pid_ns(struct pid_namespace *ns)
{
	if (ns != &init_pid_ns)
		atomic_inc(&ns->kref.refcount);
	return ns;
}

// The initial namespace is static and never released; others arrive with namespace creation.
static inline void put_pid_ns(struct pid_namespace *ns)
{
	if (ns != &init_pid_ns)
		atomic_dec(&ns->kref.refcount);
}
