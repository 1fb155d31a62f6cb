// The capability policy: POSIX-style capabilities relative to user namespaces, and what a change
// of user ids does to a task's capability sets.
#include <norvo/capability.h>
#include <norvo/cred.h>
#include <norvo/sched.h>
#include <norvo/security.h>
#include <norvo/user_namespace.h>
#include <norvo/errno.h>
#include <norvo/prctl.h>
#include <norvo/rcupdate.h>

int cap_capable(const struct cred *cred, struct user_namespace *targ_ns, int cap, int)
{
	struct user_namespace *ns = targ_ns;

	for (;;) {
		if (ns == cred->user_ns)
			return cap_raised(cred->cap_effective, cap) ? 0 : -EPERM;
		if (ns == &init_user_ns || !ns)
			return -EPERM;
		// The creator of a namespace holds every capability in it.
		if (ns->parent == cred->user_ns && uid_eq(ns->owner, cred->euid))
			return 0;
		ns = ns->parent;
	}
}

int cap_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
	       kernel_cap_t *permitted)
{
	const struct cred *cred;

	rcu_read_lock();
	cred = __task_cred(target);
	*effective = cred->cap_effective;
	*inheritable = cred->cap_inheritable;
	*permitted = cred->cap_permitted;
	rcu_read_unlock();
	return 0;
}

int cap_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
	       const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
	if (cap_capable(current_cred(), current_cred()->user_ns, CAP_SETPCAP, SECURITY_CAP_AUDIT) &&
	    !cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_permitted)))
		return -EPERM;
	if (!cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_bset)))
		return -EPERM;
	if (!cap_issubset(*permitted, old->cap_permitted))
		return -EPERM;
	if (!cap_issubset(*effective, *permitted))
		return -EPERM;
	new_cred->cap_effective = *effective;
	new_cred->cap_inheritable = *inheritable;
	new_cred->cap_permitted = *permitted;
	return 0;
}

// Root is user 0 of the old credentials' namespace.
static void cap_emulate_setxuid(struct cred *new_cred, const struct cred *old)
{
	kuid_t root_uid = make_kuid(old->user_ns, 0);

	if ((uid_eq(old->uid, root_uid) || uid_eq(old->euid, root_uid) ||
	     uid_eq(old->suid, root_uid)) &&
	    !uid_eq(new_cred->uid, root_uid) && !uid_eq(new_cred->euid, root_uid) &&
	    !uid_eq(new_cred->suid, root_uid) && !(old->securebits & SECBIT_KEEP_CAPS)) {
		new_cred->cap_permitted = CAP_EMPTY_SET;
		new_cred->cap_effective = CAP_EMPTY_SET;
	}
	if (uid_eq(old->euid, root_uid) && !uid_eq(new_cred->euid, root_uid))
		new_cred->cap_effective = CAP_EMPTY_SET;
	if (!uid_eq(old->euid, root_uid) && uid_eq(new_cred->euid, root_uid))
		new_cred->cap_effective = new_cred->cap_permitted;
}

int cap_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags)
{
	switch (flags) {
	case LSM_SETID_RE:
	case LSM_SETID_ID:
	case LSM_SETID_RES:
		if (!(old->securebits & issecure_mask(SECURE_NO_SETUID_FIXUP)))
			cap_emulate_setxuid(new_cred, old);
		return 0;
	case LSM_SETID_FS:
		if (!(old->securebits & issecure_mask(SECURE_NO_SETUID_FIXUP))) {
			kuid_t root_uid = make_kuid(old->user_ns, 0);
			if (uid_eq(old->fsuid, root_uid) && !uid_eq(new_cred->fsuid, root_uid))
				new_cred->cap_effective = cap_drop(new_cred->cap_effective, CAP_FS_SET);
			if (!uid_eq(old->fsuid, root_uid) && uid_eq(new_cred->fsuid, root_uid))
				new_cred->cap_effective = cap_combine(
					new_cred->cap_effective,
					cap_intersect(new_cred->cap_permitted, CAP_FS_SET));
		}
		return 0;
	default:
		return -EINVAL;
	}
}

// Setting the clock or the zone is a privilege of its own.
int cap_settime(const struct timespec *, const struct timezone *)
{
	if (!capable(CAP_SYS_TIME))
		return -EPERM;
	return 0;
}

// Changing another task's scheduling needs every capability it has, or CAP_SYS_NICE over it.
int cap_task_setscheduler(struct task_struct *p)
{
	return cap_task_setnice(p, 0);
}

int cap_task_setnice(struct task_struct *p, int)
{
	int ret = 0;

	rcu_read_lock();
	if (!cap_issubset(__task_cred(p)->cap_permitted, current_cred()->cap_permitted) &&
	    !ns_capable(__task_cred(p)->user_ns, CAP_SYS_NICE))
		ret = -EPERM;
	rcu_read_unlock();
	return ret;
}

static int commit_securebits(unsigned int bits)
{
	struct cred *new_cred = prepare_creds();

	if (!new_cred)
		return -ENOMEM;
	new_cred->securebits = bits;
	return commit_creds(new_cred);
}

// The capability prctls; every other option is left to the generic code (-ENOSYS).
int cap_task_prctl(int option, unsigned long arg2, unsigned long, unsigned long, unsigned long)
{
	const struct cred *old = current_cred();
	struct cred *new_cred;

	switch (option) {
	case PR_GET_KEEPCAPS:
		return !!(old->securebits & SECBIT_KEEP_CAPS);
	case PR_SET_KEEPCAPS:
		if (arg2 > 1)
			return -EINVAL;
		if (old->securebits & issecure_mask(SECURE_KEEP_CAPS + 1))
			return -EPERM;
		return commit_securebits(arg2 ? old->securebits | SECBIT_KEEP_CAPS
					      : old->securebits & ~SECBIT_KEEP_CAPS);
	case PR_CAPBSET_READ:
		if (!cap_valid(arg2))
			return -EINVAL;
		return cap_raised(old->cap_bset, (int)arg2) ? 1 : 0;
	case PR_CAPBSET_DROP:
		if (!ns_capable(old->user_ns, CAP_SETPCAP))
			return -EPERM;
		if (!cap_valid(arg2))
			return -EINVAL;
		new_cred = prepare_creds();
		if (!new_cred)
			return -ENOMEM;
		cap_lower(new_cred->cap_bset, (int)arg2);
		return commit_creds(new_cred);
	case PR_GET_SECUREBITS:
		return (int)old->securebits;
	case PR_SET_SECUREBITS:
		// A locked bit may not change, a lock may not be cleared, and only the six bits exist.
		if ((((old->securebits & SECURE_ALL_LOCKS) >> 1) & (old->securebits ^ arg2)) ||
		    ((old->securebits & SECURE_ALL_LOCKS & ~arg2)) ||
		    (arg2 & ~(SECURE_ALL_LOCKS | SECURE_ALL_BITS)) ||
		    cap_capable(old, old->user_ns, CAP_SETPCAP, SECURITY_CAP_AUDIT) != 0)
			return -EPERM;
		return commit_securebits((unsigned int)arg2);
	default:
		return -ENOSYS;
	}
}

// A tracer may look into a task that holds no capability it lacks, in its own namespace; or
// with CAP_SYS_PTRACE over the task's namespace.
int cap_ptrace_access_check(struct task_struct *child, unsigned int)
{
	const struct cred *cred, *child_cred;
	int ret = 0;

	rcu_read_lock();
	cred = current_cred();
	child_cred = __task_cred(child);
	if (cred->user_ns == child_cred->user_ns &&
	    cap_issubset(child_cred->cap_permitted, cred->cap_permitted))
		goto out;
	if (ns_capable(child_cred->user_ns, CAP_SYS_PTRACE))
		goto out;
	ret = -EPERM;
out:
	rcu_read_unlock();
	return ret;
}

// The same test with the parent as the tracer.
int cap_ptrace_traceme(struct task_struct *parent)
{
	const struct cred *cred, *child_cred;
	int ret = 0;

	rcu_read_lock();
	cred = __task_cred(parent);
	child_cred = current_cred();
	if (cred->user_ns == child_cred->user_ns &&
	    cap_issubset(child_cred->cap_permitted, cred->cap_permitted))
		goto out;
	if (has_ns_capability(parent, child_cred->user_ns, CAP_SYS_PTRACE))
		goto out;
	ret = -EPERM;
out:
	rcu_read_unlock();
	return ret;
}
