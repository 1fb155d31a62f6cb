// The namespace set of a task: shared by tasks with the same namespaces, replaced whole when one
// of them changes. Every namespace carries an ns_common for its namespace file.
#pragma once
#include <norvo/types.h>
#include <asm/atomic.h>
#include <norvo/ns_common.h>

struct uts_namespace;
struct ipc_namespace;
struct mnt_namespace;
struct pid_namespace;
struct net;
struct task_struct;

struct nsproxy {
	atomic_t count;
	struct uts_namespace *uts_ns;
	struct ipc_namespace *ipc_ns;
	struct mnt_namespace *mnt_ns;
	struct pid_namespace *pid_ns_for_children;
	struct net *net_ns;
};

struct user_namespace;
struct fs_struct;
struct cred;

extern "C" {
extern struct nsproxy init_nsproxy;
int copy_namespaces(unsigned long flags, struct task_struct *tsk);
void exit_task_namespaces(struct task_struct *p);
void switch_task_namespaces(struct task_struct *p, struct nsproxy *new_ns);
struct nsproxy *create_new_namespaces(unsigned long flags, struct task_struct *tsk,
				      struct user_namespace *user_ns, struct fs_struct *new_fs);
int unshare_nsproxy_namespaces(unsigned long unshare_flags, struct nsproxy **new_nsp,
			       struct cred *new_cred, struct fs_struct *new_fs);
void free_nsproxy(struct nsproxy *ns);
void nsproxy_cache_init(void);
}

static inline void get_nsproxy(struct nsproxy *ns)
{
	atomic_inc(&ns->count);
}

// The initial set is static: its count only says how many tasks share it.
static inline void put_nsproxy(struct nsproxy *ns)
{
	if (atomic_dec_and_test(&ns->count) && ns != &init_nsproxy)
		free_nsproxy(ns);
}
