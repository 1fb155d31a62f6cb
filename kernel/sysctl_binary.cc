// The binary sysctl(2) call. Its numeric names are no longer served: every request answers
// -ENOSYS after its arguments are checked, and a program using it is named once per name (by an
// 8-bit hash, so distinct names may share a warning), except the kernel-version query that old C
// libraries still make at start-up.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/sched.h>
#include <norvo/bitmap.h>
#include <norvo/bitops.h>
#include <norvo/errno.h>
#include <norvo/uaccess.h>
#include <norvo/syscalls.h>

// The record as a 32-bit caller lays it out.
struct __sysctl_args {
	int __user *name;
	int nlen;
	void __user *oldval;
	size_t __user *oldlenp;
	void __user *newval;
	size_t newlen;
	unsigned long __unused[4];
};
static_assert(sizeof(struct __sysctl_args) == 40);

#define CTL_MAXNAME 10
#define CTL_KERN 1
#define KERN_VERSION 4

static void deprecated_sysctl_warning(const int *name, int nlen)
{
	static DECLARE_BITMAP(warned, 256);
	u32 hash = 2166136261u;
	int i;

	for (i = 0; i < nlen; i++) {
		hash ^= (u32)name[i];
		hash *= 16777619u;
	}
	hash %= 256;
	if (test_and_set_bit((int)hash, warned))
		return;
	if (nlen >= 2 && name[0] == CTL_KERN && name[1] == KERN_VERSION)
		return;
	if (printk_ratelimit()) {
		printk(KERN_INFO "warning: process `%s' used the deprecated sysctl system call with ",
		       current->comm);
		for (i = 0; i < nlen; i++)
			printk(KERN_CONT "%d.", name[i]);
		printk(KERN_CONT "\n");
	}
}

SYSCALL_DEFINE1(sysctl, struct __sysctl_args __user *, args)
{
	struct __sysctl_args tmp;
	int name[CTL_MAXNAME];
	size_t oldlen = 0;

	if (copy_from_user(&tmp, args, sizeof(tmp)))
		return -EFAULT;
	if (tmp.oldval && !tmp.oldlenp)
		return -EFAULT;
	if (tmp.oldlenp && get_user(oldlen, tmp.oldlenp))
		return -EFAULT;
	if (tmp.nlen < 0 || tmp.nlen > CTL_MAXNAME)
		return -ENOTDIR;
	if (copy_from_user(name, tmp.name, (unsigned long)tmp.nlen * sizeof(int)))
		return -EFAULT;
	deprecated_sysctl_warning(name, tmp.nlen);
	if (tmp.oldlenp && put_user(oldlen, tmp.oldlenp))
		return -EFAULT;
	return -ENOSYS;
}
