// The initial credentials: the superuser with every capability, which start-up and kernel threads
// act with.
#include <norvo/cred.h>
#include <norvo/sched.h>

struct cred init_cred = {
	.uid = GLOBAL_ROOT_UID, .euid = GLOBAL_ROOT_UID, .suid = GLOBAL_ROOT_UID,
	.fsuid = GLOBAL_ROOT_UID,
	.gid = GLOBAL_ROOT_GID, .egid = GLOBAL_ROOT_GID, .sgid = GLOBAL_ROOT_GID,
	.fsgid = GLOBAL_ROOT_GID,
	.cap_effective = CAP_FULL_SET,
	.group_info = nullptr,
};
