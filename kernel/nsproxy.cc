// The namespace set: tasks with the same namespaces share one nsproxy. Of the kinds, only mount
// namespaces can be made new so far; a request for another kind is refused rather than ignored.
#include <norvo/nsproxy.h>
#include <norvo/pid_namespace.h>
#include <norvo/utsname.h>
#include <norvo/sched.h>
#include <norvo/errno.h>
#include <norvo/cred.h>
#include <norvo/slab.h>
#include <norvo/err.h>
#include <norvo/mnt_namespace.h>

struct nsproxy init_nsproxy = {
	.count = { 1 },
	.uts_ns = &init_uts_ns,
	.ipc_ns = NULL,
	.mnt_ns = NULL,
	.pid_ns_for_children = &init_pid_ns,
	.net_ns = NULL,
};

int copy_namespaces(unsigned long flags, struct task_struct *tsk)
{
	struct nsproxy *old_ns = tsk->nsproxy;

	if (likely(!(flags & (CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID |
			      CLONE_NEWNET)))) {
		get_nsproxy(old_ns);
		return 0;
	}
	if (!ns_capable(tsk->cred->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	// New namespaces of these kinds arrive with their owners.
	if (flags & (CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNET))
		return -EINVAL;
	// The copy moves the new task's root and working directory: they must be its own.
	if (flags & CLONE_FS)
		return -EINVAL;

	struct nsproxy *new_ns = (struct nsproxy *)kmalloc(sizeof(*new_ns), GFP_KERNEL);
	if (!new_ns)
		return -ENOMEM;
	*new_ns = *old_ns;
	atomic_set(&new_ns->count, 1);
	new_ns->mnt_ns = copy_mnt_ns(flags, old_ns->mnt_ns, tsk->cred->user_ns, tsk->fs);
	if (IS_ERR(new_ns->mnt_ns)) {
		int err = (int)PTR_ERR(new_ns->mnt_ns);
		kfree(new_ns);
		return err;
	}
	tsk->nsproxy = new_ns;
	return 0;
}

void switch_task_namespaces(struct task_struct *p, struct nsproxy *new_ns)
{
	struct nsproxy *ns;

	task_lock(p);
	ns = p->nsproxy;
	p->nsproxy = new_ns;
	task_unlock(p);
	// The initial set is static: its count only says how many tasks share it.
	if (!ns)
		return;
	if (atomic_dec_and_test(&ns->count) && ns != &init_nsproxy) {
		put_mnt_ns(ns->mnt_ns);
		kfree(ns);
	}
}

void exit_task_namespaces(struct task_struct *p)
{
	switch_task_namespaces(p, NULL);
}
