// Credentials as the file layer reads them: the identities and capabilities a permission check
// compares with an inode's owner and mode. This is the least the checks need; the process code
// owns the rest (reference counts, key rings, user namespaces) and the copy at fork.
#pragma once
#include <norvo/types.h>
#include <asm/current.h>
#include <norvo/sched.h>

typedef uid_t kuid_t;
typedef gid_t kgid_t;

#define GLOBAL_ROOT_UID ((kuid_t)0)
#define GLOBAL_ROOT_GID ((kgid_t)0)
#define INVALID_UID ((kuid_t)-1)
#define INVALID_GID ((kgid_t)-1)

static inline bool uid_eq(kuid_t a, kuid_t b) { return a == b; }
static inline bool gid_eq(kgid_t a, kgid_t b) { return a == b; }
static inline bool uid_valid(kuid_t u) { return u != INVALID_UID; }
static inline bool gid_valid(kgid_t g) { return g != INVALID_GID; }

// Capability numbers the file layer tests.
enum {
	CAP_CHOWN = 0,
	CAP_DAC_OVERRIDE = 1,
	CAP_DAC_READ_SEARCH = 2,
	CAP_FOWNER = 3,
	CAP_FSETID = 4,
	CAP_LINUX_IMMUTABLE = 9,
	CAP_SYS_CHROOT = 18,
	CAP_SYS_ADMIN = 21,
	CAP_SYS_RESOURCE = 24,
	CAP_MKNOD = 27,
};

typedef struct {
	u32 cap[2];
} kernel_cap_t;

#define CAP_FULL_SET ((kernel_cap_t){ { ~0u, ~0u } })
#define CAP_EMPTY_SET ((kernel_cap_t){ { 0, 0 } })

#define NGROUPS_SMALL 32

struct group_info {
	int ngroups;
	kgid_t small_block[NGROUPS_SMALL];
};

struct cred {
	kuid_t uid, euid, suid, fsuid;
	kgid_t gid, egid, sgid, fsgid;
	kernel_cap_t cap_effective;
	struct group_info *group_info;
};

extern "C" {
extern struct cred init_cred;
}

static inline bool cap_raised(kernel_cap_t c, int cap)
{
	return c.cap[cap >> 5] & (1u << (cap & 31));
}

static inline const struct cred *current_cred(void)
{
	return current->cred ? current->cred : &init_cred;
}
static inline kuid_t current_fsuid(void) { return current_cred()->fsuid; }
static inline kgid_t current_fsgid(void) { return current_cred()->fsgid; }
static inline kuid_t current_uid(void) { return current_cred()->uid; }
static inline kuid_t current_euid(void) { return current_cred()->euid; }

static inline bool capable(int cap)
{
	return cap_raised(current_cred()->cap_effective, cap);
}

static inline bool in_group_p(kgid_t grp)
{
	const struct cred *c = current_cred();

	if (gid_eq(grp, c->fsgid))
		return true;
	if (c->group_info)
		for (int i = 0; i < c->group_info->ngroups; i++)
			if (gid_eq(c->group_info->small_block[i], grp))
				return true;
	return false;
}

// Acting under other credentials for a while (the caller keeps `c` alive throughout).
static inline const struct cred *override_creds(const struct cred *c)
{
	const struct cred *old = current->cred;

	current->cred = c;
	return old;
}
static inline void revert_creds(const struct cred *old)
{
	current->cred = old;
}
