// The architecture's system-call classes for auditing: the lists of calls that change
// directories, change attributes, read, write or signal, and the classification of the calls
// that audit treats specially. Each list ends with all ones.
#include <norvo/audit.h>
#include <norvo/init.h>

// This architecture's numbers of the system calls named below (kept apart from the __NR_ names
// of the system-call table, which may be macros).
enum {
	nr_creat = 8,
	nr_link = 9,
	nr_unlink = 10,
	nr_execve = 11,
	nr_mknod = 14,
	nr_chmod = 15,
	nr_lchown16 = 16,
	nr_open = 5,
	nr_kill = 37,
	nr_rename = 38,
	nr_mkdir = 39,
	nr_rmdir = 40,
	nr_acct = 51,
	nr_symlink = 83,
	nr_readlink = 85,
	nr_swapon = 87,
	nr_truncate = 92,
	nr_ftruncate = 93,
	nr_fchmod = 94,
	nr_fchown16 = 95,
	nr_socketcall = 102,
	nr_quotactl = 131,
	nr_chown16 = 182,
	nr_truncate64 = 193,
	nr_ftruncate64 = 194,
	nr_lchown = 198,
	nr_fchown = 207,
	nr_chown = 212,
	nr_setxattr = 226,
	nr_lsetxattr = 227,
	nr_fsetxattr = 228,
	nr_getxattr = 229,
	nr_lgetxattr = 230,
	nr_fgetxattr = 231,
	nr_listxattr = 232,
	nr_llistxattr = 233,
	nr_flistxattr = 234,
	nr_removexattr = 235,
	nr_lremovexattr = 236,
	nr_fremovexattr = 237,
	nr_tkill = 238,
	nr_tgkill = 270,
	nr_openat = 295,
	nr_mkdirat = 296,
	nr_mknodat = 297,
	nr_fchownat = 298,
	nr_unlinkat = 301,
	nr_renameat = 302,
	nr_linkat = 303,
	nr_symlinkat = 304,
	nr_readlinkat = 305,
	nr_fchmodat = 306,
	nr_execveat = 358,
};

// Kept as a macro because both dir_class and write_class expand it, so a call added here joins
// both lists and raises both asserted sizes, 15 and 22.
#define AUDIT_DIR_WRITE_CALLS                                                                  \
	nr_rename, nr_mkdir, nr_rmdir, nr_creat, nr_link, nr_unlink, nr_symlink,  \
		nr_mknod, nr_mkdirat, nr_mknodat, nr_unlinkat, nr_renameat,           \
		nr_linkat, nr_symlinkat

static unsigned int dir_class[] = { AUDIT_DIR_WRITE_CALLS, ~0U };

// Link and linkat appear here as well as in the directory calls, since a new hard link also
// changes the inode's link count. Classes may overlap.
static unsigned int chattr_class[] = {
	nr_chmod,        nr_fchmod,       nr_chown16,     nr_lchown16, nr_fchown16,
	nr_setxattr,     nr_lsetxattr,    nr_fsetxattr,   nr_removexattr,
	nr_lremovexattr, nr_fremovexattr, nr_fchownat,    nr_fchmodat, nr_chown,
	nr_fchown,       nr_lchown,       nr_link,        nr_linkat,   ~0U,
};

// Open and openat are in none of the lists; audit_classify_syscall gives them codes of their own
// instead. Quotactl stands both here and in write_class, as its subcommands can either query or
// change quotas.
static unsigned int read_class[] = {
	nr_readlink,  nr_quotactl,  nr_listxattr, nr_llistxattr,  nr_flistxattr,
	nr_getxattr,  nr_lgetxattr, nr_fgetxattr, nr_readlinkat, ~0U,
};

static unsigned int write_class[] = {
	AUDIT_DIR_WRITE_CALLS, nr_acct,      nr_swapon,      nr_quotactl,
	nr_truncate,         nr_truncate64, nr_ftruncate, nr_ftruncate64, ~0U,
};

static unsigned int signal_class[] = { nr_kill, nr_tgkill, nr_tkill, ~0U };

// The sizes count the terminator: 14 directory calls plus one make 15, and write_class has those
// 14, seven more and the terminator, 22. Adding or dropping an entry stops the build until the
// number here is changed too.
static_assert(sizeof(dir_class) / sizeof(dir_class[0]) == 15);
static_assert(sizeof(chattr_class) / sizeof(chattr_class[0]) == 19);
static_assert(sizeof(write_class) / sizeof(write_class[0]) == 22);

// Every arch value gets the same answer, 0.
int audit_classify_arch(int arch)
{
	(void)arch;
	return 0;
}

// Depends on the number alone, whatever the abi. For example 295 (openat) gives 3, 11 and 358 (the
// two exec calls) both give 5, and 8 (creat) falls to 0 although write_class lists it.
int audit_classify_syscall(int abi, unsigned syscall)
{
	(void)abi;
	switch (syscall) {
	case nr_open:
		return 2;
	case nr_openat:
		return 3;
	case nr_socketcall:
		return 4;
	case nr_execve:
	case nr_execveat:
		return 5;
	default:
		return 0;
	}
}

extern "C" int audit_register_class(int cls, unsigned int *list);

static int audit_classes_register(int cls, unsigned int *list)
{
	// No length is passed, so the all-ones entry is the only mark of where a list ends.
	return audit_register_class(cls, list);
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
