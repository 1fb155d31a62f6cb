// The namespace set: tasks with the same namespaces share one nsproxy, which is never changed
// once shared; a change builds a new set and switches the task to it under its task lock.
// Readers of another task's set take that task's lock.
#include <norvo/nsproxy.h>
#include <norvo/pid_namespace.h>
#include <norvo/user_namespace.h>
#include <norvo/utsname.h>
#include <norvo/capability.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/syscalls.h>
#include <norvo/file.h>
#include <norvo/fs_struct.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/cred.h>
#include <norvo/init.h>
#include <norvo/slab.h>
#include <norvo/err.h>
#include <norvo/mnt_namespace.h>
#include <norvo/ipc_namespace.h>
#include <net/net_namespace.h>

extern "C" {
struct file *proc_ns_fget(int fd);
}

// Statically allocated, so it must never reach kmem_cache_free; free_nsproxy warns and returns
// when given it.
struct nsproxy init_nsproxy = {
	.count = { 1 },
	.uts_ns = &init_uts_ns,
	.ipc_ns = &init_ipc_ns,
	.mnt_ns = NULL,
	.pid_ns_for_children = &init_pid_ns,
	.net_ns = &init_net,
};

static struct kmem_cache *nsproxy_cachep;

// CLONE_NEWUSER is left out because the user namespace hangs off the task's credentials, not off
// this set.
#define CLONE_NEW_NAMESPACES (CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNET)
// 0x00020000 for mounts plus 0x04000000, 0x08000000, 0x20000000 and 0x40000000; the gap at
// 0x10000000 is CLONE_NEWUSER.
static_assert(CLONE_NEW_NAMESPACES == 0x6C020000);

// Only the count is set: the namespace pointers hold garbage until the caller fills them, so
// free_nsproxy must not see the set before then.
static struct nsproxy *create_nsproxy(void)
{
	struct nsproxy *nsproxy = (struct nsproxy *)kmem_cache_alloc(nsproxy_cachep, GFP_KERNEL);

	if (nsproxy)
		atomic_set(&nsproxy->count, 1);
	return nsproxy;
}

// Runs all five copy steps whatever the flags, each step getting the flags to decide between
// sharing and creating. The result has a count of one and is not yet attached to tsk; failure
// gives an error pointer, never NULL.
struct nsproxy *create_new_namespaces(unsigned long flags, struct task_struct *tsk,
				      struct user_namespace *user_ns, struct fs_struct *new_fs)
{
	struct nsproxy *new_nsp = create_nsproxy();
	int err;

	if (!new_nsp)
		return (struct nsproxy *)ERR_PTR(-ENOMEM);

	new_nsp->mnt_ns = copy_mnt_ns(flags, tsk->nsproxy->mnt_ns, user_ns, new_fs);
	if (IS_ERR(new_nsp->mnt_ns)) {
		err = PTR_ERR(new_nsp->mnt_ns);
		goto out_ns;
	}
	new_nsp->uts_ns = copy_utsname(flags, user_ns, tsk->nsproxy->uts_ns);
	if (IS_ERR(new_nsp->uts_ns)) {
		err = PTR_ERR(new_nsp->uts_ns);
		goto out_uts;
	}
	new_nsp->ipc_ns = copy_ipcs(flags, user_ns, tsk->nsproxy->ipc_ns);
	if (IS_ERR(new_nsp->ipc_ns)) {
		err = PTR_ERR(new_nsp->ipc_ns);
		goto out_ipc;
	}
	new_nsp->pid_ns_for_children =
		copy_pid_ns(flags, user_ns, tsk->nsproxy->pid_ns_for_children);
	if (IS_ERR(new_nsp->pid_ns_for_children)) {
		err = PTR_ERR(new_nsp->pid_ns_for_children);
		goto out_pid;
	}
	new_nsp->net_ns = copy_net_ns(flags, user_ns, tsk->nsproxy->net_ns);
	if (IS_ERR(new_nsp->net_ns)) {
		err = PTR_ERR(new_nsp->net_ns);
		goto out_net;
	}
	return new_nsp;

// A failed step enters below its own put, since its field holds an error pointer that free_nsproxy
// would take for a namespace. If copy_ipcs fails, control enters at out_ipc: the host-name and
// mount namespaces are put, then the set is freed.
out_net:
	put_pid_ns(new_nsp->pid_ns_for_children);
out_pid:
	put_ipc_ns(new_nsp->ipc_ns);
out_ipc:
	put_uts_ns(new_nsp->uts_ns);
out_uts:
	put_mnt_ns(new_nsp->mnt_ns);
out_ns:
	kmem_cache_free(nsproxy_cachep, new_nsp);
	return (struct nsproxy *)ERR_PTR(err);
}

// On entry tsk->nsproxy is a borrowed pointer: sharing takes a reference for tsk, while replacing
// it drops none.
int copy_namespaces(unsigned long flags, struct task_struct *tsk)
{
	struct nsproxy *old_ns = tsk->nsproxy;
	struct user_namespace *user_ns = tsk->cred->user_ns;
	struct nsproxy *new_ns;

	if (likely(!(flags & CLONE_NEW_NAMESPACES))) {
		get_nsproxy(old_ns);
		return 0;
	}
	// Judged in the user namespace of tsk's own credentials, so a task given a new user namespace
	// can qualify there without privilege outside.
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	// The mount copy moves the new task's root and working directory: they must be its own.
	if ((flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS))
		return -EINVAL;
	// A process in a new IPC namespace cannot share semaphore undo state with one outside.
	if ((flags & (CLONE_NEWIPC | CLONE_SYSVSEM)) == (CLONE_NEWIPC | CLONE_SYSVSEM))
		return -EINVAL;
	new_ns = create_new_namespaces(flags, tsk, user_ns, tsk->fs);
	if (IS_ERR(new_ns))
		return PTR_ERR(new_ns);
	tsk->nsproxy = new_ns;
	return 0;
}

void free_nsproxy(struct nsproxy *ns)
{
	if (WARN_ON(ns == &init_nsproxy))
		return;
	if (ns->mnt_ns)
		put_mnt_ns(ns->mnt_ns);
	if (ns->uts_ns)
		put_uts_ns(ns->uts_ns);
	if (ns->ipc_ns)
		put_ipc_ns(ns->ipc_ns);
	if (ns->pid_ns_for_children)
		put_pid_ns(ns->pid_ns_for_children);
	if (ns->net_ns)
		put_net(ns->net_ns);
	kmem_cache_free(nsproxy_cachep, ns);
}

// Only builds the set; the caller switches to it. With no namespace flag, or on -EPERM, *new_nsp
// is left unwritten, so the caller must initialise it.
int unshare_nsproxy_namespaces(unsigned long unshare_flags, struct nsproxy **new_nsp,
			       struct cred *new_cred, struct fs_struct *new_fs)
{
	struct user_namespace *user_ns;
	int err = 0;

	if (!(unshare_flags & CLONE_NEW_NAMESPACES))
		return 0;
	// Credentials prepared by the same unshare call count before they are committed.
	user_ns = new_cred ? new_cred->user_ns : current_user_ns();
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	*new_nsp = create_new_namespaces(unshare_flags, current, user_ns,
					 new_fs ? new_fs : current->fs);
	if (IS_ERR(*new_nsp)) {
		err = PTR_ERR(*new_nsp);
		*new_nsp = NULL;
	}
	return err;
}

// Takes over the caller's reference to new_ns. The old set is put after the unlock, so a teardown
// on the last reference runs outside the task lock.
void switch_task_namespaces(struct task_struct *p, struct nsproxy *new_ns)
{
	struct nsproxy *ns;

	task_lock(p);
	ns = p->nsproxy;
	p->nsproxy = new_ns;
	task_unlock(p);
	if (ns)
		put_nsproxy(ns);
}

// Leaves p->nsproxy NULL, which readers holding the task lock must check for.
void exit_task_namespaces(struct task_struct *p)
{
	switch_task_namespaces(p, NULL);
}

SYSCALL_DEFINE2(setns, int, fd, int, nstype)
{
	struct task_struct *tsk = current;
	struct nsproxy *new_nsproxy;
	struct file *file;
	struct ns_common *ns;
	int err;

	file = proc_ns_fget(fd);
	if (IS_ERR(file))
		return PTR_ERR(file);
	err = -EINVAL;
	ns = (struct ns_common *)file->private_data;
	// An nstype of 0 accepts a namespace of any kind.
	if (nstype && ns->ops->type != nstype)
		goto out;
	// Flags of 0 ask for no new namespace: this is a private copy of the current set that install
	// may edit. If install fails, the copy is discarded and the task's own set is unchanged.
	new_nsproxy = create_new_namespaces(0, tsk, current_user_ns(), tsk->fs);
	if (IS_ERR(new_nsproxy)) {
		err = PTR_ERR(new_nsproxy);
		goto out;
	}
	err = ns->ops->install(new_nsproxy, ns);
	if (err) {
		free_nsproxy(new_nsproxy);
		goto out;
	}
	switch_task_namespaces(tsk, new_nsproxy);
out:
	// Held until now because ns was reached through the file.
	fput(file);
	return err;
}

// Called by start-up with the other process caches: kernel threads that driver start-up runs
// (the device-node thread) unshare namespaces before any initcall.
void __init nsproxy_cache_init(void)
{
	// SLAB_PANIC stops the boot if creation fails, so the result needs no check.
	nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(struct nsproxy), 4, SLAB_PANIC, NULL);
}
