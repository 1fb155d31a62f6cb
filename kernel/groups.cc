// Supplementary groups: a sorted array of kernel gids, in one small block or in pages, and the
// calls that read and replace the caller's list.
#include <norvo/cred.h>
#include <norvo/sched.h>
#include <norvo/user_namespace.h>
#include <norvo/syscalls.h>
#include <norvo/slab.h>
#include <norvo/gfp.h>
#include <norvo/errno.h>
#include <norvo/uaccess.h>

// Builds, sorts, searches and swaps the group list that a credential points to. A setgroups call
// allocates a list, fills it from user memory in the caller's order, and hands it to set_groups,
// which sorts it before the new credential takes it. Membership tests rely on that order, because
// groups_search is a binary search. Lists are reference-counted: allocation gives the creator one
// reference, and each credential installed through set_groups takes its own.
struct group_info *groups_alloc(int gidsetsize)
{
	struct group_info *gi;
	unsigned int nblocks;

	// Rounds up, so NGROUPS_PER_BLOCK + 1 gids need two blocks and 0 gids need none.
	nblocks = ((unsigned int)gidsetsize + NGROUPS_PER_BLOCK - 1) / NGROUPS_PER_BLOCK;
	// At least one pointer: blocks[0] always exists, pointing at small_block for small lists.
	nblocks = nblocks ? nblocks : 1;
	gi = (struct group_info *)kmalloc(sizeof(*gi) + nblocks * sizeof(kgid_t *), GFP_USER);
	if (!gi)
		return NULL;
	atomic_set(&gi->usage, 1);
	gi->ngroups = gidsetsize;
	gi->nblocks = (int)nblocks;

	if (gidsetsize <= NGROUPS_SMALL) {
		gi->blocks[0] = gi->small_block;
		return gi;
	}
	for (unsigned int i = 0; i < nblocks; i++) {
		kgid_t *b = (kgid_t *)__get_free_page(GFP_USER);
		if (!b) {
			// Only the i pages obtained so far are in blocks[], so groups_free must not walk
			// further.
			gi->nblocks = (int)i;
			groups_free(gi);
			return NULL;
		}
		gi->blocks[i] = b;
	}
	return gi;
}

void groups_free(struct group_info *gi)
{
	// A small list lives inside the structure itself, so it has no pages to give back.
	if (gi->blocks[0] != gi->small_block)
		for (int i = 0; i < gi->nblocks; i++)
			free_page((unsigned long)gi->blocks[i]);
	kfree(gi);
}

// Shell sort with the gaps 1, 4, 13, 40, ...: in place, across the block boundaries.
void groups_sort(struct group_info *gi)
{
	int base, max, stride;
	int gidsetsize = gi->ngroups;

	for (stride = 1; stride < gidsetsize; stride = 3 * stride + 1)
		;
	// The loop stops one gap too far: for 5 gids it ends at 13, and 13 / 3 gives 4, then 1, then
	// 0. With 0 or 1 gids this is 0 at once and nothing is sorted.
	stride /= 3;

	while (stride) {
		max = gidsetsize - stride;
		for (base = 0; base < max; base++) {
			int left = base;
			int right = left + stride;
			kgid_t tmp = GROUP_AT(gi, right);

			// left must be signed: stepping below the first element ends the walk.
			while (left >= 0 && gid_gt(GROUP_AT(gi, left), tmp)) {
				GROUP_AT(gi, right) = GROUP_AT(gi, left);
				right = left;
				left -= stride;
			}
			GROUP_AT(gi, right) = tmp;
		}
		stride /= 3;
	}
}

int groups_search(const struct group_info *gi, kgid_t grp)
{
	unsigned int left, right;

	if (!gi)
		return 0;
	left = 0;
	right = (unsigned int)gi->ngroups;
	// The gid, if present, lies in [left, right); an empty list skips the loop.
	while (left < right) {
		unsigned int mid = (left + right) / 2;
		kgid_t g = GROUP_AT(gi, mid);
		if (gid_gt(grp, g))
			left = mid + 1;
		else if (gid_lt(grp, g))
			right = mid;
		else
			return 1;
	}
	return 0;
}

void set_groups(struct cred *new_cred, struct group_info *gi)
{
	put_group_info(new_cred->group_info);
	// Must come before the list is published in the credential, since groups_search needs
	// ascending order.
	groups_sort(gi);
	get_group_info(gi);
	new_cred->group_info = gi;
}

int set_current_groups(struct group_info *gi)
{
	struct cred *new_cred = prepare_creds();

	if (!new_cred)
		return -ENOMEM;
	set_groups(new_cred, gi);
	return commit_creds(new_cred);
}

int in_group_p(kgid_t grp)
{
	const struct cred *cred = current_cred();

	// The fsgid counts as membership even when it is not in the list; in_egroup_p does the same
	// with the egid.
	return gid_eq(grp, cred->fsgid) || groups_search(cred->group_info, grp);
}

int in_egroup_p(kgid_t grp)
{
	const struct cred *cred = current_cred();

	return gid_eq(grp, cred->egid) || groups_search(cred->group_info, grp);
}

bool may_setgroups(void)
{
	struct user_namespace *user_ns = current_user_ns();

	return ns_capable(user_ns, CAP_SETGID) && userns_may_setgroups(user_ns);
}

static int groups_to_user(gid_t __user *grouplist, const struct group_info *gi)
{
	struct user_namespace *user_ns = current_user_ns();

	for (int i = 0; i < gi->ngroups; i++) {
		gid_t gid = from_kgid_munged(user_ns, GROUP_AT(gi, i));
		if (put_user(gid, grouplist + i))
			return -EFAULT;
	}
	return 0;
}

static int groups_from_user(struct group_info *gi, gid_t __user *grouplist)
{
	struct user_namespace *user_ns = current_user_ns();

	for (int i = 0; i < gi->ngroups; i++) {
		gid_t gid;
		if (get_user(gid, grouplist + i))
			return -EFAULT;
		kgid_t kgid = make_kgid(user_ns, gid);
		// A gid with no mapping in the caller's namespace fails the whole call, before any
		// credential is touched.
		if (!gid_valid(kgid))
			return -EINVAL;
		GROUP_AT(gi, i) = kgid;
	}
	return 0;
}

SYSCALL_DEFINE2(getgroups, int, gidsetsize, gid_t __user *, grouplist)
{
	const struct cred *cred = current_cred();
	int i;

	if (gidsetsize < 0)
		return -EINVAL;
	i = cred->group_info->ngroups;
	// Size 0 only asks for the count and leaves grouplist untouched.
	if (gidsetsize) {
		if (i > gidsetsize)
			return -EINVAL;
		if (groups_to_user(grouplist, cred->group_info))
			return -EFAULT;
	}
	return i;
}

SYSCALL_DEFINE2(setgroups, int, gidsetsize, gid_t __user *, grouplist)
{
	struct group_info *gi;
	int retval;

	if (!may_setgroups())
		return -EPERM;
	// The cast turns a negative size into a huge one, so this one test rejects both.
	if ((unsigned int)gidsetsize > NGROUPS_MAX)
		return -EINVAL;
	gi = groups_alloc(gidsetsize);
	if (!gi)
		return -ENOMEM;
	retval = groups_from_user(gi, grouplist);
	if (!retval)
		retval = set_current_groups(gi);
	// Drops the creator's reference: after success the credential's own keeps the list, after a
	// failed copy this was the last one.
	put_group_info(gi);
	return retval;
}
