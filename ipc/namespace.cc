// IPC namespaces: each has its own semaphore, message-queue and segment tables with their
// limits, and its own instance of the message-queue file system. A namespace is torn down with
// every object in it when its last holder (task set, listing file, queue mount) lets go.
#include "util.h"
#include <norvo/nsproxy.h>
#include <norvo/user_namespace.h>
#include <norvo/capability.h>
#include <norvo/cred.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/sem.h>
#include <norvo/init.h>
#include <norvo/lockref.h>
#include <norvo/mqueue.h>
#include <norvo/errno.h>

struct ipc_namespace init_ipc_ns = {
	.count = { 1 },
	.user_ns = &init_user_ns,
	.ns = { .stashed = {}, .ops = &ipcns_operations, .inum = PROC_IPC_INIT_INO },
};

static atomic_t nr_ipc_ns = { 1 };

static struct ipc_namespace *create_ipc_ns(struct user_namespace *user_ns)
{
	struct ipc_namespace *ns = (struct ipc_namespace *)kzalloc(sizeof(*ns), GFP_KERNEL);
	int err;

	if (!ns)
		return (struct ipc_namespace *)ERR_PTR(-ENOMEM);
	err = proc_alloc_inum(&ns->ns.inum);
	if (err) {
		kfree(ns);
		return (struct ipc_namespace *)ERR_PTR(err);
	}
	ns->ns.ops = &ipcns_operations;
	atomic_set(&ns->count, 1);
	ns->user_ns = get_user_ns(user_ns);
	err = mq_init_ns(ns);
	if (err) {
		put_user_ns(ns->user_ns);
		proc_free_inum(ns->ns.inum);
		kfree(ns);
		return (struct ipc_namespace *)ERR_PTR(err);
	}
	atomic_inc(&nr_ipc_ns);
	sem_init_ns(ns);
	msg_init_ns(ns);
	shm_init_ns(ns);
	return ns;
}

struct ipc_namespace *copy_ipcs(unsigned long flags, struct user_namespace *user_ns,
				struct ipc_namespace *ns)
{
	if (!(flags & CLONE_NEWIPC))
		return get_ipc_ns(ns);
	return create_ipc_ns(user_ns);
}

// Teardown holds the last reference: nobody else can reach the namespace.
void free_ipcs(struct ipc_namespace *ns, struct ipc_ids *ids,
	       void (*free)(struct ipc_namespace *, struct kern_ipc_perm *))
{
	int total = 0, in_use;

	down_write(&ids->rwsem);
	in_use = ids->in_use;
	for (int next_id = 0; total < in_use && next_id < IPCMNI; next_id++) {
		struct kern_ipc_perm *perm =
			(struct kern_ipc_perm *)idr_find(&ids->ipcs_idr, next_id);

		if (!perm)
			continue;
		rcu_read_lock();
		ipc_lock_object(perm);
		free(ns, perm);
		total++;
	}
	up_write(&ids->rwsem);
}

static void free_ipc_ns(struct ipc_namespace *ns)
{
	sem_exit_ns(ns);
	msg_exit_ns(ns);
	shm_exit_ns(ns);
	atomic_dec(&nr_ipc_ns);
	put_user_ns(ns->user_ns);
	proc_free_inum(ns->ns.inum);
	kfree(ns);
}

// The count falls to zero under mq_lock so that a concurrent mount of the namespace's queue
// file system cannot pick the namespace up from its super block meanwhile.
void put_ipc_ns(struct ipc_namespace *ns)
{
	if (!ns)
		return;
	if (atomic_dec_and_lock(&ns->count, &mq_lock)) {
		if (WARN_ON(ns == &init_ipc_ns)) {
			spin_unlock(&mq_lock);
			return;
		}
		mq_clear_sbinfo(ns);
		spin_unlock(&mq_lock);
		mq_put_mnt(ns);
		free_ipc_ns(ns);
	}
}

static struct ipc_namespace *to_ipc_ns(struct ns_common *ns)
{
	return container_of(ns, struct ipc_namespace, ns);
}

static struct ns_common *ipcns_get(struct task_struct *task)
{
	struct ipc_namespace *ns = NULL;

	task_lock(task);
	if (task->nsproxy)
		ns = get_ipc_ns(task->nsproxy->ipc_ns);
	task_unlock(task);
	return ns ? &ns->ns : NULL;
}

static void ipcns_put(struct ns_common *ns)
{
	put_ipc_ns(to_ipc_ns(ns));
}

static int ipcns_install(struct nsproxy *nsproxy, struct ns_common *new_ns)
{
	struct ipc_namespace *ns = to_ipc_ns(new_ns);

	if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return -EPERM;
	// Undo records name sets of the namespace being left.
	exit_sem(current);
	put_ipc_ns(nsproxy->ipc_ns);
	nsproxy->ipc_ns = get_ipc_ns(ns);
	return 0;
}

const struct proc_ns_operations ipcns_operations = {
	.name = "ipc",
	.type = CLONE_NEWIPC,
	.get = ipcns_get,
	.put = ipcns_put,
	.install = ipcns_install,
};

static int __init ipc_ns_init(void)
{
	shm_init_ns(&init_ipc_ns);
	return 0;
}
pure_initcall(ipc_ns_init);

static int __init ipc_init(void)
{
	sem_init();
	msg_init();
	shm_init();
	return 0;
}
device_initcall(ipc_init);
