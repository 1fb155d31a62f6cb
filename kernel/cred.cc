// Credential life cycle: prepare a private copy, change it, publish it whole; the last reference
// frees a record after a grace period, since readers of other tasks' credentials hold none.
#include <norvo/cred.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/user_namespace.h>
#include <norvo/user_namespace.h>
#include <norvo/security.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/panic.h>
#include <norvo/rcupdate.h>
#include <norvo/binfmts.h>
#include <norvo/mm_types.h>
#include <norvo/key.h>
#include <norvo/cn_proc.h>

static struct kmem_cache *cred_jar;

struct group_info init_groups = { .usage = { 2 } };

// The boot task's and the kernel threads' credentials: root with every capability.
struct cred init_cred = {
	.usage = { 4 },
	.uid = GLOBAL_ROOT_UID,
	.gid = GLOBAL_ROOT_GID,
	.suid = GLOBAL_ROOT_UID,
	.sgid = GLOBAL_ROOT_GID,
	.euid = GLOBAL_ROOT_UID,
	.egid = GLOBAL_ROOT_GID,
	.fsuid = GLOBAL_ROOT_UID,
	.fsgid = GLOBAL_ROOT_GID,
	.securebits = 0,
	.cap_inheritable = CAP_EMPTY_SET,
	.cap_permitted = CAP_FULL_SET,
	.cap_effective = CAP_FULL_SET,
	.cap_bset = CAP_FULL_SET,
	.user = &root_user,
	.user_ns = &init_user_ns,
	.group_info = &init_groups,
};

void __init cred_init(void)
{
	cred_jar = kmem_cache_create("cred_jar", sizeof(struct cred), 0,
				     SLAB_HWCACHE_ALIGN | SLAB_PANIC, NULL);
	uid_cache_init();
}

static void put_cred_rcu(struct rcu_head *rcu)
{
	struct cred *cred = container_of(rcu, struct cred, rcu);

	if (atomic_read(&cred->usage) != 0)
		panic("CRED: put_cred_rcu() sees %p with usage %d\n", cred,
		      atomic_read(&cred->usage));
	security_cred_free(cred);
	if (cred->group_info)
		put_group_info(cred->group_info);
	key_put(cred->session_keyring);
	key_put(cred->process_keyring);
	key_put(cred->thread_keyring);
	key_put(cred->request_key_auth);
	free_uid(cred->user);
	put_user_ns(cred->user_ns);
	kmem_cache_free(cred_jar, cred);
}

void __put_cred(struct cred *cred)
{
	BUG_ON(atomic_read(&cred->usage) != 0);
	BUG_ON(cred == current->cred);
	BUG_ON(cred == current->real_cred);
	call_rcu(&cred->rcu, put_cred_rcu);
}

void exit_creds(struct task_struct *tsk)
{
	struct cred *cred = (struct cred *)tsk->real_cred;

	tsk->real_cred = NULL;
	put_cred(cred);
	cred = (struct cred *)tsk->cred;
	tsk->cred = NULL;
	put_cred(cred);
}

const struct cred *get_task_cred(struct task_struct *task)
{
	const struct cred *cred;

	rcu_read_lock();
	do {
		cred = __task_cred(task);
		BUG_ON(!cred);
	} while (!atomic_inc_not_zero(&((struct cred *)cred)->usage));
	rcu_read_unlock();
	return cred;
}

// A copy of `old` with its own references on what it points at.
static struct cred *dup_cred(const struct cred *old)
{
	struct cred *c = (struct cred *)kmem_cache_alloc(cred_jar, GFP_KERNEL);

	if (!c)
		return NULL;
	*c = *old;
	atomic_set(&c->usage, 1);
	get_group_info(c->group_info);
	get_uid(c->user);
	get_user_ns(c->user_ns);
	key_get(c->session_keyring);
	key_get(c->process_keyring);
	key_get(c->thread_keyring);
	key_get(c->request_key_auth);
	c->security = NULL;
	return c;
}

struct cred *cred_alloc_blank(void)
{
	struct cred *c = (struct cred *)kmem_cache_zalloc(cred_jar, GFP_KERNEL);

	if (!c)
		return NULL;
	atomic_set(&c->usage, 1);
	if (security_cred_alloc_blank(c, GFP_KERNEL) < 0) {
		abort_creds(c);
		return NULL;
	}
	return c;
}

struct cred *prepare_creds(void)
{
	const struct cred *old = current->cred;
	struct cred *c = dup_cred(old);

	if (!c)
		return NULL;
	if (security_prepare_creds(c, old, GFP_KERNEL) < 0) {
		abort_creds(c);
		return NULL;
	}
	return c;
}

// A new program starts without the old one's thread and process keyrings.
struct cred *prepare_exec_creds(void)
{
	struct cred *c = prepare_creds();

	if (!c)
		return NULL;
	key_put(c->thread_keyring);
	c->thread_keyring = NULL;
	key_put(c->process_keyring);
	c->process_keyring = NULL;
	return c;
}

struct cred *prepare_kernel_cred(struct task_struct *daemon)
{
	const struct cred *old = daemon ? get_task_cred(daemon) : get_cred(&init_cred);
	struct cred *c = dup_cred(old);

	if (c) {
		c->jit_keyring = 1;
		if (security_prepare_creds(c, old, GFP_KERNEL) < 0) {
			abort_creds(c);
			c = NULL;
		}
	}
	put_cred(old);
	return c;
}

int copy_creds(struct task_struct *p, unsigned long clone_flags)
{
	struct cred *c;

	// A thread shares its creator's credentials unless there is a thread keyring to set apart.
	if ((clone_flags & CLONE_THREAD) && !p->cred->thread_keyring) {
		p->real_cred = get_cred(p->cred);
		get_cred(p->cred);
		atomic_inc(&p->cred->user->processes);
		return 0;
	}
	c = prepare_creds();
	if (!c)
		return -ENOMEM;
	// A new thread gets its own thread keyring when its creator had one; the process keyring
	// belongs to the threads of one process only.
	if (c->thread_keyring) {
		key_put(c->thread_keyring);
		c->thread_keyring = NULL;
		if (clone_flags & CLONE_THREAD) {
			int ret = install_thread_keyring_to_cred(c);

			if (ret < 0) {
				abort_creds(c);
				return ret;
			}
		}
	}
	// Most processes have no process keyring to drop: no call for them.
	if (!(clone_flags & CLONE_THREAD) && c->process_keyring) {
		key_put(c->process_keyring);
		c->process_keyring = NULL;
	}
	if (clone_flags & CLONE_NEWUSER) {
		int ret = create_user_ns(c);

		if (ret < 0) {
			abort_creds(c);
			return ret;
		}
	}
	atomic_inc(&c->user->processes);
	p->cred = p->real_cred = get_cred(c);
	return 0;
}

// Whether a change of permitted sets from `old` to `new_cred` only drops capabilities.
static bool cred_cap_issubset(const struct cred *set, const struct cred *subset)
{
	const struct user_namespace *ns;

	if (set->user_ns == subset->user_ns)
		return cap_issubset(subset->cap_permitted, set->cap_permitted);
	// A namespace created by the same user below the old one holds no more than its creator.
	for (ns = subset->user_ns; ns != &init_user_ns && ns; ns = ns->parent)
		if (ns->parent == set->user_ns && uid_eq(ns->owner, set->euid))
			return true;
	return false;
}

int commit_creds(struct cred *new_cred)
{
	struct task_struct *task = current;
	const struct cred *old = task->real_cred;

	BUG_ON(task->cred != old);
	BUG_ON(atomic_read(&new_cred->usage) < 1);

	get_cred(new_cred);

	// A process that gave up an identity or a privilege may no longer be signalled at its parent's
	// death by whoever can now reach it; address spaces record their dump mode with their owner.
	if (!uid_eq(old->euid, new_cred->euid) || !gid_eq(old->egid, new_cred->egid) ||
	    !uid_eq(old->fsuid, new_cred->fsuid) || !gid_eq(old->fsgid, new_cred->fsgid) ||
	    !cred_cap_issubset(old, new_cred)) {
		if (task->mm)
			set_dumpable(task->mm, suid_dumpable);
		task->pdeath_signal = 0;
	}

	if (new_cred->user != old->user)
		atomic_inc(&new_cred->user->processes);
	rcu_assign_pointer(task->real_cred, new_cred);
	rcu_assign_pointer(task->cred, new_cred);
	if (new_cred->user != old->user)
		atomic_dec(&old->user->processes);
	// The thread keyring's owner follows the file-system ids.
	if (!uid_eq(new_cred->fsuid, old->fsuid))
		key_fsuid_changed(task);
	if (!gid_eq(new_cred->fsgid, old->fsgid))
		key_fsgid_changed(task);
	if (!uid_eq(new_cred->uid, old->uid) || !uid_eq(new_cred->euid, old->euid) ||
	    !uid_eq(new_cred->suid, old->suid) || !uid_eq(new_cred->fsuid, old->fsuid))
		proc_id_connector(task, PROC_EVENT_UID);
	if (!gid_eq(new_cred->gid, old->gid) || !gid_eq(new_cred->egid, old->egid) ||
	    !gid_eq(new_cred->sgid, old->sgid) || !gid_eq(new_cred->fsgid, old->fsgid))
		proc_id_connector(task, PROC_EVENT_GID);

	put_cred(old);
	put_cred(old);
	return 0;
}

void abort_creds(struct cred *new_cred)
{
	BUG_ON(atomic_read(&new_cred->usage) < 1);
	put_cred(new_cred);
}

const struct cred *override_creds(const struct cred *new_cred)
{
	const struct cred *old = current->cred;

	get_cred(new_cred);
	rcu_assign_pointer(current->cred, new_cred);
	return old;
}

void revert_creds(const struct cred *old)
{
	const struct cred *override = current->cred;

	rcu_assign_pointer(current->cred, old);
	put_cred(override);
}
