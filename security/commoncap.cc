// The capability policy: POSIX-style capabilities relative to user namespaces, and what a change
// of user ids does to a task's capability sets.
#include <norvo/capability.h>
#include <norvo/audit.h>
#include <norvo/cred.h>
#include <norvo/sched.h>
#include <norvo/security.h>
#include <norvo/user_namespace.h>
#include <norvo/errno.h>
#include <norvo/prctl.h>
#include <norvo/rcupdate.h>
#include <norvo/binfmts.h>
#include <norvo/dcache.h>
#include <norvo/fs.h>
#include <norvo/mount.h>
#include <norvo/mm.h>
#include <norvo/string.h>
#include <norvo/xattr.h>
#include <norvo/printk.h>
#include <norvo/personality.h>

// The set is tested in place: a copy of it, indexed by a variable capability, would need a stack
// frame with its guard. Inline, a constant namespace and capability reduce the common case (the
// credentials' own namespace) to one bit test.
static __always_inline int cap_capable_inline(const struct cred *cred,
					      struct user_namespace *targ_ns, int cap)
{
	struct user_namespace *ns = targ_ns;

	for (;;) {
		if (ns == cred->user_ns)
			return (cred->cap_effective.cap[CAP_TO_INDEX(cap)] & CAP_TO_MASK(cap)) ? 0
											 : -EPERM;
		if (ns == &init_user_ns || !ns)
			return -EPERM;
		// The creator of a namespace holds every capability in it.
		if (ns->parent == cred->user_ns && uid_eq(ns->owner, cred->euid))
			return 0;
		ns = ns->parent;
	}
}

int cap_capable(const struct cred *cred, struct user_namespace *targ_ns, int cap, int)
{
	return cap_capable_inline(cred, targ_ns, cap);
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

// User 0 of a namespace: the initial namespace's map is the fixed identity, so the common case
// needs no walk over its extents.
static kuid_t root_uid_in(struct user_namespace *ns)
{
	if (likely(ns == &init_user_ns))
		return GLOBAL_ROOT_UID;
	return make_kuid(ns, 0);
}

// Root is user 0 of the old credentials' namespace.
static void cap_emulate_setxuid(struct cred *new_cred, const struct cred *old)
{
	kuid_t root_uid = root_uid_in(old->user_ns);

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
			kuid_t root_uid = root_uid_in(old->user_ns);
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

static int cap_safe_nice(struct task_struct *p);

int cap_task_setnice(struct task_struct *p, int)
{
	return cap_safe_nice(p);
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

// ---- file capabilities and exec ----

static u32 le32_at(const u8 *p)
{
	return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}

int get_vfs_caps_from_disk(const struct dentry *dentry, struct cpu_vfs_cap_data *cpu_caps)
{
	struct inode *inode = dentry ? dentry->d_inode : nullptr;
	u8 raw[XATTR_CAPS_SZ];
	unsigned int words;
	ssize_t size;

	// Five words, stored in line: memset would be a call with a frame.
	*cpu_caps = {};
	if (!inode || !inode->i_op->getxattr)
		return -ENODATA;
	size = inode->i_op->getxattr((struct dentry *)dentry, XATTR_NAME_CAPS, raw, XATTR_CAPS_SZ);
	if (size == -ENODATA || size == -EOPNOTSUPP)
		return -ENODATA;
	if (size < 0)
		return (int)size;
	if (size < 4)
		return -EINVAL;
	cpu_caps->magic_etc = le32_at(raw);
	switch (cpu_caps->magic_etc & VFS_CAP_REVISION_MASK) {
	case VFS_CAP_REVISION_1:
		if (size != XATTR_CAPS_SZ_1)
			return -EINVAL;
		words = 1;
		break;
	case VFS_CAP_REVISION_2:
		if (size != XATTR_CAPS_SZ_2)
			return -EINVAL;
		words = 2;
		break;
	default:
		return -EINVAL;
	}
	for (unsigned int i = 0; i < words; i++) {
		cpu_caps->permitted.cap[i] = le32_at(raw + 4 + 8 * i);
		cpu_caps->inheritable.cap[i] = le32_at(raw + 8 + 8 * i);
	}
	cpu_caps->permitted.cap[1] &= CAP_LAST_U32_VALID_MASK;
	cpu_caps->inheritable.cap[1] &= CAP_LAST_U32_VALID_MASK;
	return 0;
}

static void bprm_clear_caps(struct norvo_binprm *bprm)
{
	bprm->cred->cap_permitted = CAP_EMPTY_SET;
	bprm->cap_effective = 0;
}

// The file's sets narrowed by what the new credentials may hold; a file that demands effective
// capabilities it cannot have must not run with part of them.
static int get_file_caps(struct norvo_binprm *bprm, bool *effective, bool *has_cap)
{
	struct cpu_vfs_cap_data vcaps;
	struct cred *new_cred = bprm->cred;
	bool shortfall = false;
	int rc;

	bprm_clear_caps(bprm);
	if (!file_caps_enabled)
		return 0;
	if (bprm->file->f_path.mnt->mnt_flags & MNT_NOSUID)
		return 0;
	rc = get_vfs_caps_from_disk(bprm->file->f_path.dentry, &vcaps);
	if (rc == -ENODATA)
		return 0;
	if (rc < 0) {
		if (rc == -EINVAL)
			printk(KERN_NOTICE "%s: get_vfs_caps_from_disk returned %d for %s\n",
			       "get_file_caps", rc, bprm->filename);
		bprm_clear_caps(bprm);
		return rc;
	}
	*effective = vcaps.magic_etc & VFS_CAP_FLAGS_EFFECTIVE;
	if (vcaps.magic_etc & VFS_CAP_REVISION_MASK)
		*has_cap = true;
	for (int i = 0; i < _KERNEL_CAPABILITY_U32S; i++) {
		u32 p = vcaps.permitted.cap[i], in = vcaps.inheritable.cap[i];

		new_cred->cap_permitted.cap[i] =
			(new_cred->cap_bset.cap[i] & p) | (new_cred->cap_inheritable.cap[i] & in);
		if (p & ~new_cred->cap_permitted.cap[i])
			shortfall = true;
	}
	if (*effective && shortfall) {
		bprm_clear_caps(bprm);
		return -EPERM;
	}
	return 0;
}

int cap_bprm_set_creds(struct norvo_binprm *bprm)
{
	const struct cred *old = current_cred();
	struct cred *new_cred = bprm->cred;
	bool effective = false, has_cap = false, is_setid;
	kuid_t root_uid;
	int ret;

	ret = get_file_caps(bprm, &effective, &has_cap);
	if (ret < 0)
		return ret;
	root_uid = root_uid_in(new_cred->user_ns);

	if (!(old->securebits & issecure_mask(SECURE_NOROOT))) {
		if (has_cap && !uid_eq(new_cred->uid, root_uid) && uid_eq(new_cred->euid, root_uid)) {
			static bool warned;

			if (!warned) {
				warned = true;
				printk(KERN_INFO "warning: `%s' has both setuid-root and effective "
				       "capabilities. Therefore not raising all capabilities.\n",
				       bprm->filename);
			}
		} else if (uid_eq(new_cred->euid, root_uid) || uid_eq(new_cred->uid, root_uid)) {
			new_cred->cap_permitted = cap_combine(old->cap_bset, old->cap_inheritable);
			if (uid_eq(new_cred->euid, root_uid))
				effective = true;
		}
	}

	if (!cap_issubset(new_cred->cap_permitted, old->cap_permitted))
		bprm->per_clear |= PER_CLEAR_ON_SETID;

	// A traced or otherwise shared exec must not hand the new image more than the caller had.
	is_setid = !uid_eq(new_cred->euid, old->uid) || !gid_eq(new_cred->egid, old->gid) ||
		   !cap_issubset(new_cred->cap_permitted, old->cap_permitted);
	if (is_setid && (bprm->unsafe & ~LSM_UNSAFE_PTRACE_CAP)) {
		if (!capable(CAP_SETUID) || (bprm->unsafe & LSM_UNSAFE_NO_NEW_PRIVS)) {
			new_cred->euid = new_cred->uid;
			new_cred->egid = new_cred->gid;
		}
		new_cred->cap_permitted = cap_intersect(new_cred->cap_permitted, old->cap_permitted);
	}

	new_cred->suid = new_cred->fsuid = new_cred->euid;
	new_cred->sgid = new_cred->fsgid = new_cred->egid;

	new_cred->cap_effective = effective ? new_cred->cap_permitted : CAP_EMPTY_SET;
	bprm->cap_effective = effective;

	// An exec that gives capabilities is worth a record, unless it is root starting a program
	// with all of them as root always does.
	if (!cap_isclear(new_cred->cap_effective) &&
	    (!cap_issubset(CAP_FULL_SET, new_cred->cap_effective) || !uid_eq(new_cred->euid, root_uid) ||
	     !uid_eq(new_cred->uid, root_uid) || (old->securebits & issecure_mask(SECURE_NOROOT)))) {
		ret = audit_log_bprm_fcaps(bprm, new_cred, old);
		if (ret < 0)
			return ret;
	}

	new_cred->securebits &= ~issecure_mask(SECURE_KEEP_CAPS);
	return 0;
}

// Secure mode tells the new image's loader to distrust its environment.
int cap_bprm_secureexec(struct norvo_binprm *bprm)
{
	const struct cred *cred = current_cred();
	kuid_t root_uid = root_uid_in(cred->user_ns);

	if (!uid_eq(cred->uid, root_uid)) {
		if (bprm->cap_effective)
			return 1;
		if (!cap_isclear(cred->cap_permitted))
			return 1;
	}
	return !uid_eq(cred->euid, cred->uid) || !gid_eq(cred->egid, cred->gid);
}

// ---- extended attributes ----

static int xattr_needs_privilege(const char *name)
{
	if (!strcmp(name, XATTR_NAME_CAPS))
		return capable(CAP_SETFCAP) ? 0 : -EPERM;
	if (!strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) &&
	    !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return 0;
}

int cap_inode_setxattr(struct dentry *, const char *name, const void *, size_t, int)
{
	return xattr_needs_privilege(name);
}

int cap_inode_removexattr(struct dentry *, const char *name)
{
	return xattr_needs_privilege(name);
}

int cap_inode_need_killpriv(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;

	if (!inode->i_op->getxattr)
		return 0;
	return inode->i_op->getxattr(dentry, XATTR_NAME_CAPS, nullptr, 0) > 0 ? 1 : 0;
}

int cap_inode_killpriv(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;

	if (!inode->i_op->removexattr)
		return 0;
	return inode->i_op->removexattr(dentry, XATTR_NAME_CAPS);
}

// ---- mappings, memory and scheduling ----

notrace int cap_mmap_addr(unsigned long addr)
{
	if (addr >= dac_mmap_min_addr)
		return 0;
	if (cap_capable(current_cred(), &init_user_ns, CAP_SYS_RAWIO, SECURITY_CAP_AUDIT))
		return -EPERM;
	current->flags |= PF_SUPERPRIV;
	return 0;
}

int cap_mmap_file(struct file *, unsigned long, unsigned long, unsigned long)
{
	return 0;
}

notrace int cap_vm_enough_memory(struct mm_struct *mm, long pages)
{
	int admin = cap_capable_inline(current_cred(), &init_user_ns, CAP_SYS_ADMIN) == 0;

	return __vm_enough_memory(mm, pages, admin);
}

notrace int cap_vm_enough_memory_fork(struct mm_struct *mm, long pages, long largest)
{
	int admin = cap_capable_inline(current_cred(), &init_user_ns, CAP_SYS_ADMIN) == 0;

	return __vm_enough_memory_fork(mm, pages, largest, admin);
}

// A task may be reprioritised by one that holds all its capabilities, or CAP_SYS_NICE over it.
static int cap_safe_nice(struct task_struct *p)
{
	int ret = 0;

	rcu_read_lock();
	if (!cap_issubset(__task_cred(p)->cap_permitted, current_cred()->cap_permitted) &&
	    !ns_capable(__task_cred(p)->user_ns, CAP_SYS_NICE))
		ret = -EPERM;
	rcu_read_unlock();
	return ret;
}

int cap_task_setscheduler(struct task_struct *p)
{
	return cap_safe_nice(p);
}

int cap_task_setioprio(struct task_struct *p, int)
{
	return cap_safe_nice(p);
}
