// The host-name namespace: the system's names as uname reports them. A namespace's names are
// copied from its creator's when it is made; uts_sem guards every name of every namespace.
#include <norvo/utsname.h>
#include <norvo/nsproxy.h>
#include <norvo/user_namespace.h>
#include <norvo/capability.h>
#include <norvo/cred.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/errno.h>

// The version string the build makes (package version and build date); the syntax-only checks
// run without it.
#if __has_include("generated/compile.h")
#include "generated/compile.h"
#endif
#ifndef NORVO_VERSION
#define NORVO_VERSION "#1 SMP"
#endif

struct uts_namespace init_uts_ns = {
	.kref = { { 2 } },
	.name = {
		.sysname = "Norvo",
		.nodename = "(none)",
		.release = NORVO_RELEASE,
		.version = NORVO_VERSION,
		.machine = "i386",
		.domainname = "(none)",
	},
	.user_ns = &init_user_ns,
	.ns = { .stashed = {}, .ops = &utsns_operations, .inum = PROC_UTS_INIT_INO },
};

// Readers and writers of a namespace's names.
DECLARE_RWSEM(uts_sem);

// Takes neither uts_sem nor a reference: the caller does its own locking around the names behind
// the pointer.
struct new_utsname *utsname(void)
{
	return &current->nsproxy->uts_ns->name;
}

struct new_utsname *init_utsname(void)
{
	return &init_uts_ns.name;
}

// Returns a namespace with a count of 1, or an ERR_PTR, never NULL. kmalloc leaves the memory
// unset, so every field has to be filled in here.
static struct uts_namespace *clone_uts_ns(struct user_namespace *user_ns,
					  struct uts_namespace *old_ns)
{
	struct uts_namespace *ns = (struct uts_namespace *)kmalloc(sizeof(*ns), GFP_KERNEL);
	int err;

	if (!ns)
		return (struct uts_namespace *)ERR_PTR(-ENOMEM);
	// The last step that can fail: the user namespace reference is taken after it, so the error
	// path has only the memory to free.
	err = proc_alloc_inum(&ns->ns.inum);
	if (err) {
		kfree(ns);
		return (struct uts_namespace *)ERR_PTR(err);
	}
	atomic_long_set(&ns->ns.stashed, 0);
	ns->ns.ops = &utsns_operations;
	kref_init(&ns->kref);
	// Held over the whole copy, so that a name being written is not copied half changed.
	down_read(&uts_sem);
	memcpy(&ns->name, &old_ns->name, sizeof(ns->name));
	up_read(&uts_sem);
	ns->user_ns = get_user_ns(user_ns);
	return ns;
}

// The caller owns one reference to whatever namespace comes back. With old_ns at count 3, a call
// without CLONE_NEWUTS returns it at 4; with the flag old_ns goes to 4 and back to 3, also when
// the clone fails.
struct uts_namespace *copy_utsname(unsigned long flags, struct user_namespace *user_ns,
				   struct uts_namespace *old_ns)
{
	struct uts_namespace *new_ns;

	get_uts_ns(old_ns);
	if (!(flags & CLONE_NEWUTS))
		return old_ns;
	new_ns = clone_uts_ns(user_ns, old_ns);
	put_uts_ns(old_ns);
	return new_ns;
}

void free_uts_ns(struct kref *kref)
{
	struct uts_namespace *ns = container_of(kref, struct uts_namespace, kref);

	// The initial namespace is static storage, which kfree must not be given.
	if (WARN_ON(ns == &init_uts_ns))
		return;
	put_user_ns(ns->user_ns);
	proc_free_inum(ns->ns.inum);
	kfree(ns);
}

static struct uts_namespace *to_uts_ns(struct ns_common *ns)
{
	return container_of(ns, struct uts_namespace, ns);
}

static struct ns_common *utsns_get(struct task_struct *task)
{
	struct uts_namespace *ns = NULL;

	// The reference is taken under the lock, before the task can drop its nsproxy.
	task_lock(task);
	if (task->nsproxy) {
		ns = task->nsproxy->uts_ns;
		get_uts_ns(ns);
	}
	task_unlock(task);
	// NULL is passed on explicitly, as the address of a member within a null namespace would not
	// be null.
	return ns ? &ns->ns : NULL;
}

static void utsns_put(struct ns_common *ns)
{
	put_uts_ns(to_uts_ns(ns));
}

static int utsns_install(struct nsproxy *nsproxy, struct ns_common *new_ns)
{
	struct uts_namespace *ns = to_uts_ns(new_ns);

	// The caller needs the capability both over the target's owner and in its own user namespace;
	// a refusal leaves nsproxy unchanged.
	if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return -EPERM;
	// Get before put: if both are the same namespace, putting first could free it.
	get_uts_ns(ns);
	put_uts_ns(nsproxy->uts_ns);
	nsproxy->uts_ns = ns;
	return 0;
}

const struct proc_ns_operations utsns_operations = {
	.name = "uts",
	.type = CLONE_NEWUTS,
	.get = utsns_get,
	.put = utsns_put,
	.install = utsns_install,
};
