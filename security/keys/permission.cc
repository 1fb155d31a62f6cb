// The permission check on a key: which byte of the mask applies to the credentials, with the
// possessor byte added when the reference carries possession.
#include "internal.h"
#include <norvo/errno.h>
#include <norvo/security.h>

static bool key_cred_in_group(const struct cred *cred, kgid_t gid)
{
	if (gid_eq(gid, cred->fsgid))
		return true;
	return cred->group_info && groups_search(cred->group_info, gid);
}

int key_task_permission(const key_ref_t key_ref, const struct cred *cred, unsigned perm)
{
	struct key *key = key_ref_to_ptr(key_ref);
	key_perm_t kperm;

	if (uid_eq(key->uid, cred->fsuid)) {
		kperm = key->perm >> 16;
	} else if (gid_valid(key->gid) && (key->perm & KEY_GRP_ALL) &&
		   key_cred_in_group(cred, key->gid)) {
		kperm = key->perm >> 8;
	} else {
		kperm = key->perm;
	}
	// Possessor rights add to the others; they never take any away.
	if (is_key_possessed(key_ref))
		kperm |= key->perm >> 24;
	kperm &= perm & KEY_NEED_ALL;
	if (kperm != perm)
		return -EACCES;
	return security_key_permission(key_ref, cred, perm);
}
