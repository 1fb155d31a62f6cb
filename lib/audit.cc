// The architecture's system-call classes for auditing: the lists of calls that change
// directories, change attributes, read, write or signal, and the classification of the calls
// that audit treats specially. Each list ends with all ones.
#include <norvo/audit.h>
#include <norvo/init.h>

// System-call numbers of this architecture used below.
enum {
	__NR_creat = 8,
	__NR_link = 9,
	__NR_unlink = 10,
	__NR_execve = 11,
	__NR_mknod = 14,
	__NR_chmod = 15,
	__NR_lchown16 = 16,
	__NR_open = 5,
	__NR_kill = 37,
	__NR_rename = 38,
	__NR_mkdir = 39,
	__NR_rmdir = 40,
	__NR_acct = 51,
	__NR_symlink = 83,
	__NR_readlink = 85,
	__NR_swapon = 87,
	__NR_truncate = 92,
	__NR_ftruncate = 93,
	__NR_fchmod = 94,
	__NR_fchown16 = 95,
	__NR_socketcall = 102,
	__NR_quotactl = 131,
	__NR_chown16 = 182,
	__NR_truncate64 = 193,
	__NR_ftruncate64 = 194,
	__NR_lchown = 198,
	__NR_fchown = 207,
	__NR_chown = 212,
	__NR_setxattr = 226,
	__NR_lsetxattr = 227,
	__NR_fsetxattr = 228,
	__NR_getxattr = 229,
	__NR_lgetxattr = 230,
	__NR_fgetxattr = 231,
	__NR_listxattr = 232,
	__NR_llistxattr = 233,
	__NR_flistxattr = 234,
	__NR_removexattr = 235,
	__NR_lremovexattr = 236,
	__NR_fremovexattr = 237,
	__NR_tkill = 238,
	__NR_tgkill = 270,
	__NR_openat = 295,
	__NR_mkdirat = 296,
	__NR_mknodat = 297,
	__NR_fchownat = 298,
	__NR_unlinkat = 301,
	__NR_renameat = 302,
	__NR_linkat = 303,
	__NR_symlinkat = 304,
	__NR_readlinkat = 305,
	__NR_fchmodat = 306,
	__NR_execveat = 358,
};

#define AUDIT_DIR_WRITE_CALLS                                                                  \
	__NR_rename, __NR_mkdir, __NR_rmdir, __NR_creat, __NR_link, __NR_unlink, __NR_symlink,  \
		__NR_mknod, __NR_mkdirat, __NR_mknodat, __NR_unlinkat, __NR_renameat,           \
		__NR_linkat, __NR_symlinkat

static unsigned int dir_class[] = { AUDIT_DIR_WRITE_CALLS, ~0U };

static unsigned int chattr_class[] = {
	__NR_chmod,        __NR_fchmod,       __NR_chown16,     __NR_lchown16, __NR_fchown16,
	__NR_setxattr,     __NR_lsetxattr,    __NR_fsetxattr,   __NR_removexattr,
	__NR_lremovexattr, __NR_fremovexattr, __NR_fchownat,    __NR_fchmodat, __NR_chown,
	__NR_fchown,       __NR_lchown,       __NR_link,        __NR_linkat,   ~0U,
};

static unsigned int read_class[] = {
	__NR_readlink,  __NR_quotactl,  __NR_listxattr, __NR_llistxattr,  __NR_flistxattr,
	__NR_getxattr,  __NR_lgetxattr, __NR_fgetxattr, __NR_readlinkat, ~0U,
};

static unsigned int write_class[] = {
	AUDIT_DIR_WRITE_CALLS, __NR_acct,      __NR_swapon,      __NR_quotactl,
	__NR_truncate,         __NR_truncate64, __NR_ftruncate, __NR_ftruncate64, ~0U,
};

static unsigned int signal_class[] = { __NR_kill, __NR_tgkill, __NR_tkill, ~0U };

static_assert(sizeof(dir_class) / sizeof(dir_class[0]) == 15);
static_assert(sizeof(chattr_class) / sizeof(chattr_class[0]) == 19);
static_assert(sizeof(write_class) / sizeof(write_class[0]) == 22);

int audit_classify_arch(int arch)
{
	(void)arch;
	return 0;
}

int audit_classify_syscall(int abi, unsigned syscall)
{
	(void)abi;
	switch (syscall) {
	case __NR_open:
		return 2;
	case __NR_openat:
		return 3;
	case __NR_socketcall:
		return 4;
	case __NR_execve:
	case __NR_execveat:
		return 5;
	default:
		return 0;
	}
}

// STAND-IN: the audit subsystem's audit_register_class will take each list here. There is no
// audit subsystem yet: nothing keeps classes, so there is nothing to register with.
static int audit_classes_register(int cls, unsigned int *list)
{
	(void)cls;
	(void)list;
	return 0;
}

static int __init audit_classes_init(void)
{
	audit_classes_register(AUDIT_CLASS_WRITE, write_class);
	audit_classes_register(AUDIT_CLASS_READ, read_class);
	audit_classes_register(AUDIT_CLASS_DIR_WRITE, dir_class);
	audit_classes_register(AUDIT_CLASS_CHATTR, chattr_class);
	audit_classes_register(AUDIT_CLASS_SIGNAL, signal_class);
	return 0;
}
device_initcall(audit_classes_init);
