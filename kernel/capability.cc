// Capability tests: the caller's (or another task's) credentials against the capability policy,
// and the calls that read and set the caller's capability sets.
#include <norvo/capability.h>
#include <norvo/cred.h>
#include <norvo/sched.h>
#include <norvo/security.h>
#include <norvo/user_namespace.h>
#include <norvo/syscalls.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/uaccess.h>
#include <norvo/bug.h>
#include <norvo/cmdline.h>
#include <norvo/init.h>
#include <norvo/rcupdate.h>
#include <norvo/fs.h>
#include <norvo/audit.h>

// The capability tests here ask the security layer, where a result of 0 means granted, and differ
// in whose credentials they pass: another task's, the caller's own, or those kept in an open file.
// The plain forms are the namespace forms fixed to init_user_ns. capget and capset first check the
// user header, whose version decides how many 32-bit words per set cross the user boundary. capset
// then fills a fresh copy of the credentials and either commits or aborts it.
int file_caps_enabled = 1;

static int __init file_caps_disable(char *)
{
	file_caps_enabled = 0;
	return 1;
}
__setup("no_file_caps", file_caps_disable);

static bool has_ns_capability_common(struct task_struct *t, struct user_namespace *ns, int cap,
				     bool audit)
{
	int ret;

	// __task_cred() gives a pointer that is only good under RCU: the other task may swap its
	// credentials at any moment, and the read lock keeps the old ones in memory until the check is
	// done.
	rcu_read_lock();
	ret = audit ? security_capable(__task_cred(t), ns, cap)
		    : security_capable_noaudit(__task_cred(t), ns, cap);
	rcu_read_unlock();
	return ret == 0;
}

bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap)
{
	return has_ns_capability_common(t, ns, cap, true);
}

bool has_capability(struct task_struct *t, int cap)
{
	return has_ns_capability(t, &init_user_ns, cap);
}

bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap)
{
	return has_ns_capability_common(t, ns, cap, false);
}

bool has_capability_noaudit(struct task_struct *t, int cap)
{
	return has_ns_capability_noaudit(t, &init_user_ns, cap);
}

bool ns_capable(struct user_namespace *ns, int cap)
{
	// An invalid number is a mistake in kernel code, not a refusal, so it stops in BUG() instead
	// of returning false.
	if (unlikely(!cap_valid(cap))) {
		printk(KERN_CRIT "capability: capable() called with invalid cap=%u\n", cap);
		BUG();
	}
	if (security_capable(current_cred(), ns, cap) == 0) {
		// Records that the task really used a privilege. The has_* tests above leave the flag
		// alone, since they may be about another task.
		current->flags |= PF_SUPERPRIV;
		return true;
	}
	return false;
}

bool capable(int cap)
{
	return ns_capable(&init_user_ns, cap);
}

// The interface version the header names: the number of 32-bit words per set to exchange, or an
// error after the preferred version was written back.
static int cap_validate_magic(struct __user_cap_header_struct __user *header, unsigned *tocopy)
{
	u32 version;

	if (get_user(version, &header->version))
		return -EFAULT;
	switch (version) {
	case _LINUX_CAPABILITY_VERSION_1:
		printk_once(KERN_INFO "capability: warning: `%s' uses 32-bit capabilities (legacy support in use)\n",
			    current->comm);
		*tocopy = _LINUX_CAPABILITY_U32S_1;
		break;
	case _LINUX_CAPABILITY_VERSION_2:
		printk_once(KERN_INFO "capability: warning: `%s' uses deprecated v2 capabilities in a way that may be insecure\n",
			    current->comm);
		*tocopy = _LINUX_CAPABILITY_U32S_3;
		break;
	case _LINUX_CAPABILITY_VERSION_3:
		*tocopy = _LINUX_CAPABILITY_U32S_3;
		break;
	default:
		if (put_user((u32)_LINUX_CAPABILITY_VERSION_3, &header->version))
			return -EFAULT;
		return -EINVAL;
	}
	return 0;
}

SYSCALL_DEFINE2(capget, struct __user_cap_header_struct __user *, header,
		struct __user_cap_data_struct __user *, dataptr)
{
	kernel_cap_t pE, pI, pP;
	struct task_struct *target;
	unsigned tocopy;
	pid_t pid;
	int ret;

	ret = cap_validate_magic(header, &tocopy);
	// A null dataptr with an unknown version is a probe: the header now holds the preferred
	// version, so -EINVAL turns into 0. A fault on the header is still reported.
	if (!dataptr || ret)
		return (!dataptr && ret == -EINVAL) ? 0 : ret;
	if (get_user(pid, &header->pid))
		return -EFAULT;
	if (pid < 0)
		return -EINVAL;

	// Pid 0 and the caller's own pid skip the lookup. Another task is found without taking a
	// reference, so it must be looked up and read inside one RCU section.
	if (pid && pid != task_pid_vnr(current)) {
		rcu_read_lock();
		target = find_task_by_vpid(pid);
		ret = target ? security_capget(target, &pE, &pI, &pP) : -ESRCH;
		rcu_read_unlock();
	} else {
		ret = security_capget(current, &pE, &pI, &pP);
	}
	if (ret)
		return ret;

	struct __user_cap_data_struct kdata[_KERNEL_CAPABILITY_U32S];
	// Version 1 has one word per set, so capabilities 32 and up are silently left out of the
	// answer.
	for (unsigned i = 0; i < tocopy; i++) {
		kdata[i].effective = pE.cap[i];
		kdata[i].permitted = pP.cap[i];
		kdata[i].inheritable = pI.cap[i];
	}
	if (copy_to_user(dataptr, kdata, tocopy * sizeof(kdata[0])))
		return -EFAULT;
	return 0;
}

SYSCALL_DEFINE2(capset, struct __user_cap_header_struct __user *, header,
		const struct __user_cap_data_struct __user *, data)
{
	struct __user_cap_data_struct kdata[_KERNEL_CAPABILITY_U32S];
	kernel_cap_t inheritable, permitted, effective;
	struct cred *new_cred;
	unsigned tocopy;
	pid_t pid;
	int ret;

	ret = cap_validate_magic(header, &tocopy);
	if (ret)
		return ret;
	if (get_user(pid, &header->pid))
		return -EFAULT;
	if (pid != 0 && pid != task_pid_vnr(current))
		return -EPERM;
	if (copy_from_user(kdata, data, tocopy * sizeof(kdata[0])))
		return -EFAULT;

	// A version 1 caller fills only kdata[0]. The high words must be zeroed here, or uninitialised
	// stack data would become capabilities.
	for (unsigned i = 0; i < _KERNEL_CAPABILITY_U32S; i++) {
		effective.cap[i] = i < tocopy ? kdata[i].effective : 0;
		permitted.cap[i] = i < tocopy ? kdata[i].permitted : 0;
		inheritable.cap[i] = i < tocopy ? kdata[i].inheritable : 0;
	}
	// Clears the bits of the high word above the last known capability.
	effective.cap[1] &= CAP_LAST_U32_VALID_MASK;
	permitted.cap[1] &= CAP_LAST_U32_VALID_MASK;
	inheritable.cap[1] &= CAP_LAST_U32_VALID_MASK;

	new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	// new_cred is private until committed, so a refusal leaves the caller's credentials as they
	// were; the copy must then be given back with abort_creds().
	ret = security_capset(new_cred, current_cred(), &effective, &inheritable, &permitted);
	if (ret < 0) {
		abort_creds(new_cred);
		return ret;
	}
	// Must come before the commit, while current_cred() still returns the old credentials.
	audit_log_capset(new_cred, current_cred());
	return commit_creds(new_cred);
}

// Whether the opener of the file had the capability over ns when it opened it: a privileged
// program cannot be tricked into writing a file an unprivileged one opened.
bool file_ns_capable(const struct file *file, struct user_namespace *ns, int cap)
{
	// Unlike ns_capable(), a bad number is only warned about once and then refused.
	if (WARN_ON_ONCE(!cap_valid(cap)))
		return false;
	return security_capable(file->f_cred, ns, cap) == 0;
}
