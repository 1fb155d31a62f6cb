// The 16-bit identity calls of old binaries: each converts its ids and does what its 32-bit twin
// does. 0xffff from user space means "no change"; an id above 16 bits reads as the overflow id.
#include <norvo/sched.h>
#include <norvo/cred.h>
#include <norvo/uidgid.h>
#include <norvo/user_namespace.h>
#include <norvo/syscalls.h>
#include <norvo/uaccess.h>
#include <norvo/errno.h>

SYSCALL_DEFINE1(setuid16, old_uid_t, uid)
{
	return sys_setuid(low2highuid(uid));
}

SYSCALL_DEFINE1(setgid16, old_gid_t, gid)
{
	return sys_setgid(low2highgid(gid));
}

SYSCALL_DEFINE2(setreuid16, old_uid_t, ruid, old_uid_t, euid)
{
	return sys_setreuid(low2highuid(ruid), low2highuid(euid));
}

SYSCALL_DEFINE2(setregid16, old_gid_t, rgid, old_gid_t, egid)
{
	return sys_setregid(low2highgid(rgid), low2highgid(egid));
}

SYSCALL_DEFINE3(setresuid16, old_uid_t, ruid, old_uid_t, euid, old_uid_t, suid)
{
	return sys_setresuid(low2highuid(ruid), low2highuid(euid), low2highuid(suid));
}

SYSCALL_DEFINE3(setresgid16, old_gid_t, rgid, old_gid_t, egid, old_gid_t, sgid)
{
	return sys_setresgid(low2highgid(rgid), low2highgid(egid), low2highgid(sgid));
}

SYSCALL_DEFINE1(setfsuid16, old_uid_t, uid)
{
	return sys_setfsuid(low2highuid(uid));
}

SYSCALL_DEFINE1(setfsgid16, old_gid_t, gid)
{
	return sys_setfsgid(low2highgid(gid));
}

SYSCALL_DEFINE3(getresuid16, old_uid_t __user *, ruidp, old_uid_t __user *, euidp,
		old_uid_t __user *, suidp)
{
	const struct cred *cred = current_cred();
	struct user_namespace *ns = cred->user_ns;
	int retval;

	retval = put_user(high2lowuid(from_kuid_munged(ns, cred->uid)), ruidp);
	if (!retval)
		retval = put_user(high2lowuid(from_kuid_munged(ns, cred->euid)), euidp);
	if (!retval)
		retval = put_user(high2lowuid(from_kuid_munged(ns, cred->suid)), suidp);
	return retval;
}

SYSCALL_DEFINE3(getresgid16, old_gid_t __user *, rgidp, old_gid_t __user *, egidp,
		old_gid_t __user *, sgidp)
{
	const struct cred *cred = current_cred();
	struct user_namespace *ns = cred->user_ns;
	int retval;

	retval = put_user(high2lowgid(from_kgid_munged(ns, cred->gid)), rgidp);
	if (!retval)
		retval = put_user(high2lowgid(from_kgid_munged(ns, cred->egid)), egidp);
	if (!retval)
		retval = put_user(high2lowgid(from_kgid_munged(ns, cred->sgid)), sgidp);
	return retval;
}

SYSCALL_DEFINE0(getuid16)
{
	return high2lowuid(from_kuid_munged(current_user_ns(), current_uid()));
}

SYSCALL_DEFINE0(geteuid16)
{
	return high2lowuid(from_kuid_munged(current_user_ns(), current_euid()));
}

SYSCALL_DEFINE0(getgid16)
{
	return high2lowgid(from_kgid_munged(current_user_ns(), current_gid()));
}

SYSCALL_DEFINE0(getegid16)
{
	return high2lowgid(from_kgid_munged(current_user_ns(), current_egid()));
}

SYSCALL_DEFINE2(getgroups16, int, gidsetsize, old_gid_t __user *, grouplist)
{
	const struct cred *cred = current_cred();
	int i;

	if (gidsetsize < 0)
		return -EINVAL;
	i = cred->group_info->ngroups;
	if (gidsetsize) {
		if (i > gidsetsize)
			return -EINVAL;
		for (int j = 0; j < i; j++) {
			old_gid_t g = high2lowgid(
				from_kgid_munged(cred->user_ns, GROUP_AT(cred->group_info, j)));
			if (put_user(g, grouplist + j))
				return -EFAULT;
		}
	}
	return i;
}

SYSCALL_DEFINE2(setgroups16, int, gidsetsize, old_gid_t __user *, grouplist)
{
	struct user_namespace *ns = current_user_ns();
	struct group_info *gi;
	int retval = 0;

	if (!may_setgroups())
		return -EPERM;
	if ((unsigned int)gidsetsize > NGROUPS_MAX)
		return -EINVAL;
	gi = groups_alloc(gidsetsize);
	if (!gi)
		return -ENOMEM;
	for (int i = 0; i < gidsetsize; i++) {
		old_gid_t g;
		if (get_user(g, grouplist + i)) {
			retval = -EFAULT;
			break;
		}
		kgid_t kgid = make_kgid(ns, low2highgid(g));
		if (!gid_valid(kgid)) {
			retval = -EINVAL;
			break;
		}
		GROUP_AT(gi, i) = kgid;
	}
	if (!retval)
		retval = set_current_groups(gi);
	put_group_info(gi);
	return retval;
}
