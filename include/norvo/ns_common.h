// What every namespace carries for its namespace file, and the operations of a namespace kind.
#pragma once
#include <norvo/types.h>
#include <norvo/atomic-long.h>

struct proc_ns_operations;
struct task_struct;
struct nsproxy;

struct ns_common {
	atomic_long_t stashed;
	const struct proc_ns_operations *ops;
	unsigned int inum;
};

struct proc_ns_operations {
	const char *name;
	int type;
	// The task's namespace of this kind with a reference, or NULL.
	struct ns_common *(*get)(struct task_struct *task);
	void (*put)(struct ns_common *ns);
	// Puts ns into the set (setns); 0 or an error.
	int (*install)(struct nsproxy *nsproxy, struct ns_common *ns);
};

extern "C" {
extern const struct proc_ns_operations utsns_operations;
extern const struct proc_ns_operations userns_operations;
extern const struct proc_ns_operations pidns_operations;
extern const struct proc_ns_operations ipcns_operations;
extern const struct proc_ns_operations mntns_operations;
extern const struct proc_ns_operations netns_operations;
int proc_alloc_inum(unsigned int *inum);
void proc_free_inum(unsigned int inum);
}

// Super-block magic of the namespace-file system.
#define NSFS_MAGIC 0x6e736673

// Fixed inode numbers of the initial namespaces' files.
#define PROC_USER_INIT_INO 0xEFFFFFFDU
#define PROC_UTS_INIT_INO 0xEFFFFFFEU
#define PROC_PID_INIT_INO 0xEFFFFFFCU
