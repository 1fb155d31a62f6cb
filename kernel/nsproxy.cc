// The namespace set: tasks with the same namespaces share one nsproxy. Only the initial
// namespaces exist so far, so a request for a new one is refused rather than ignored.
#include <norvo/nsproxy.h>
#include <norvo/pid_namespace.h>
#include <norvo/utsname.h>
#include <norvo/sched.h>
#include <norvo/errno.h>
#include <norvo/cred.h>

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
	return -EINVAL;
}

void switch_task_namespaces(struct task_struct *p, struct nsproxy *new_ns)
{
	struct nsproxy *ns;

	task_lock(p);
	ns = p->nsproxy;
	p->nsproxy = new_ns;
	task_unlock(p);
	// The initial set is static: its count only says how many tasks share it.
	if (ns)
		atomic_dec(&ns->count);
}

void exit_task_namespaces(struct task_struct *p)
{
	switch_task_namespaces(p, NULL);
}
