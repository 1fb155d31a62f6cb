// POSIX access control lists: records, the inode's cache, evaluation, the mode rules of create
// and chmod, and the extended-attribute form with its two handlers.
//
// A published ACL never changes: changes clone it, and the cache pointer is swapped under i_lock.
// The last reference frees after a grace period, so that the lock-free walk may read a cached
// ACL without taking one.
#include <norvo/posix_acl.h>
#include <norvo/posix_acl_xattr.h>
#include <norvo/xattr.h>
#include <norvo/dcache.h>
#include <norvo/cred.h>
#include <norvo/fs_struct.h>
#include <norvo/user_namespace.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/sched.h>
#include <norvo/errno.h>
#include <norvo/err.h>

// Runs as the RCU callback once every reader that might still hold the pointer has left its
// read-side section. The callback gets just the embedded a_rcu, so container_of leads back to the
// whole record.
static void posix_acl_free_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct posix_acl, a_rcu));
}

// Drops one reference; null is accepted, which lets callers release an optional ACL without a
// test. ACL_UNCACHED and error pointers are not records and must be filtered out before the call,
// since a_refcount would be read through them.
void posix_acl_release(struct posix_acl *acl)
{
	if (acl && atomic_dec_and_test(&acl->a_refcount))
		call_rcu(&acl->a_rcu, posix_acl_free_rcu);
}

// ---- records ----

void posix_acl_init(struct posix_acl *acl, int count)
{
	atomic_set(&acl->a_refcount, 1);
	acl->a_count = (unsigned int)count;
}

// Entries follow the header in the same allocation and are left uninitialised: the caller must
// fill all count of them before anyone walks the ACL. Returns null, not an error pointer, when
// memory runs out.
struct posix_acl *posix_acl_alloc(int count, gfp_t flags)
{
	size_t size = sizeof(struct posix_acl) + (size_t)count * sizeof(struct posix_acl_entry);
	struct posix_acl *acl = (struct posix_acl *)kmalloc(size, flags);

	if (acl)
		posix_acl_init(acl, count);
	return acl;
}

// Gives a private copy that may be edited before it is published. Null comes back both for a null
// acl and for a failed allocation, so a caller that needs to tell them apart must test acl first.
struct posix_acl *posix_acl_clone(const struct posix_acl *acl, gfp_t flags)
{
	struct posix_acl *clone;
	size_t size;

	if (!acl)
		return nullptr;
	size = sizeof(struct posix_acl) + acl->a_count * sizeof(struct posix_acl_entry);
	clone = (struct posix_acl *)kmalloc(size, flags);
	if (clone) {
		memcpy(clone, acl, size);
		// The memcpy also copied the source's reference count, which counts holders of the source;
		// the copy starts with its one owner.
		atomic_set(&clone->a_refcount, 1);
	}
	return clone;
}

// Builds the three-entry ACL that says the same as the mode bits: 0754 gives owner 7, group 5 and
// other 4. Unlike posix_acl_alloc, failure is an error pointer. The entries are stored in the
// order that posix_acl_valid demands.
struct posix_acl *posix_acl_from_mode(umode_t mode, gfp_t flags)
{
	struct posix_acl *acl = posix_acl_alloc(3, flags);

	if (!acl)
		return (struct posix_acl *)ERR_PTR(-ENOMEM);
	acl->a_entries[0].e_tag = ACL_TAG_USER_OBJ;
	acl->a_entries[0].e_perm = (unsigned short)((mode & S_IRWXU) >> 6);
	acl->a_entries[1].e_tag = ACL_TAG_GROUP_OBJ;
	acl->a_entries[1].e_perm = (unsigned short)((mode & S_IRWXG) >> 3);
	acl->a_entries[2].e_tag = ACL_TAG_OTHER;
	acl->a_entries[2].e_perm = (unsigned short)(mode & S_IRWXO);
	return acl;
}

// ---- the inode's cache ----

static struct posix_acl **acl_by_kind(struct inode *inode, int kind)
{
	switch (kind) {
	case ACL_KIND_ACCESS:
		return &inode->i_acl;
	case ACL_KIND_DEFAULT:
		return &inode->i_default_acl;
	}
	BUG();
}

// Returns the cached ACL with a reference the caller must release, null when the inode is known to
// have none, or ACL_UNCACHED when nobody has looked yet.
struct posix_acl *get_cached_acl(struct inode *inode, int kind)
{
	struct posix_acl **p = acl_by_kind(inode, kind);
	// A null seen here is a complete answer and needs no lock. Any other value is read again under
	// i_lock, because a concurrent set or forget could drop the cache's reference between the read
	// and the dup.
	struct posix_acl *acl = READ_ONCE(*p);

	if (acl) {
		spin_lock(&inode->i_lock);
		acl = *p;
		if (acl != ACL_UNCACHED)
			acl = posix_acl_dup(acl);
		spin_unlock(&inode->i_lock);
	}
	return acl;
}

// Takes no reference: the result is valid just within the caller's RCU read-side section, and it
// may be ACL_UNCACHED.
struct posix_acl *get_cached_acl_rcu(struct inode *inode, int kind)
{
	return rcu_dereference(*acl_by_kind(inode, kind));
}

// The cache takes a reference of its own, so the caller keeps its own and must still release it. A
// null acl is stored as the answer "none", which differs from ACL_UNCACHED.
void set_cached_acl(struct inode *inode, int kind, struct posix_acl *acl)
{
	struct posix_acl **p = acl_by_kind(inode, kind);
	struct posix_acl *old;

	spin_lock(&inode->i_lock);
	old = *p;
	rcu_assign_pointer(*p, posix_acl_dup(acl));
	spin_unlock(&inode->i_lock);
	// The swapped-out reference belongs to this thread alone, so it can be dropped outside the
	// lock. The sentinel has no count to drop.
	if (old != ACL_UNCACHED)
		posix_acl_release(old);
}

// Puts the cache back to "not looked up", so that the next get_acl asks the file system again
// instead of trusting an old answer.
void forget_cached_acl(struct inode *inode, int kind)
{
	struct posix_acl **p = acl_by_kind(inode, kind);
	struct posix_acl *old;

	spin_lock(&inode->i_lock);
	old = *p;
	*p = ACL_UNCACHED;
	spin_unlock(&inode->i_lock);
	if (old != ACL_UNCACHED)
		posix_acl_release(old);
}

// The two kinds are forgotten under separate lock holds, so another thread may briefly see one
// gone and the other still cached.
void forget_all_cached_acls(struct inode *inode)
{
	forget_cached_acl(inode, ACL_KIND_ACCESS);
	forget_cached_acl(inode, ACL_KIND_DEFAULT);
}

// Works without i_lock, so nobody else may be changing the cache at this point. Resetting both
// pointers afterwards keeps a second call from dropping the same references again.
void posix_acl_inode_free(struct inode *inode)
{
	if (inode->i_acl && inode->i_acl != ACL_UNCACHED)
		posix_acl_release(inode->i_acl);
	if (inode->i_default_acl && inode->i_default_acl != ACL_UNCACHED)
		posix_acl_release(inode->i_default_acl);
	inode->i_acl = inode->i_default_acl = ACL_UNCACHED;
}

// Answers from the cache when it can, null included. The result is null, an error pointer or an
// ACL with a reference for the caller to release.
struct posix_acl *get_acl(struct inode *inode, int kind)
{
	struct posix_acl *acl = get_cached_acl(inode, kind);

	if (acl != ACL_UNCACHED)
		return acl;
	if (!IS_POSIXACL(inode))
		return nullptr;
	// The file system fills the cache itself, or never, to be asked every time.
	if (inode->i_op->get_acl)
		return inode->i_op->get_acl(inode, kind);
	// Remembers the absence, so later calls stop at the cache test above.
	set_cached_acl(inode, kind, nullptr);
	return nullptr;
}

// ---- checks ----

int posix_acl_valid(const struct posix_acl *acl)
{
	const struct posix_acl_entry *pa, *pe;
	// The state names what may come next. Accepted order is owner, named users, owning group,
	// named groups, mask, other; the mask is optional only without named entries. Owner, one named
	// user, group, other is refused, because needs_mask is set and the state never reached OTHER.
	enum { OWNER, NAMED_USERS, NAMED_GROUPS, OTHER, DONE } state = OWNER;
	bool needs_mask = false;

	FOREACH_ACL_ENTRY(pa, acl, pe) {
		if (pa->e_perm & ~(ACL_READ | ACL_WRITE | ACL_EXECUTE))
			return -EINVAL;
		switch (pa->e_tag) {
		case ACL_TAG_USER_OBJ:
			if (state != OWNER)
				return -EINVAL;
			state = NAMED_USERS;
			break;
		case ACL_TAG_USER:
			if (state != NAMED_USERS || !uid_valid(pa->e_uid))
				return -EINVAL;
			needs_mask = true;
			break;
		case ACL_TAG_GROUP_OBJ:
			if (state != NAMED_USERS)
				return -EINVAL;
			state = NAMED_GROUPS;
			break;
		case ACL_TAG_GROUP:
			if (state != NAMED_GROUPS || !gid_valid(pa->e_gid))
				return -EINVAL;
			needs_mask = true;
			break;
		case ACL_TAG_MASK:
			if (state != NAMED_GROUPS)
				return -EINVAL;
			state = OTHER;
			break;
		case ACL_TAG_OTHER:
			if (state == OTHER || (state == NAMED_GROUPS && !needs_mask)) {
				state = DONE;
				break;
			}
			return -EINVAL;
		default:
			return -EINVAL;
		}
		// Nothing may follow the "other" entry; posix_acl_permission decides there and would never
		// reach it.
		if (state == DONE && pa + 1 < pe)
			return -EINVAL;
	}
	// A list that ends early, an empty one included, never reaches DONE and is refused.
	return state == DONE ? 0 : -EINVAL;
}

// Named entries and the owning group are bounded by the mask, when there is one.
static int acl_masked(const struct posix_acl_entry *pa, const struct posix_acl_entry *pe, int want)
{
	const struct posix_acl_entry *mask_obj;

	// Searching forward from the entry is enough, as the mask comes after all entries it bounds.
	// With entry 6, mask 4 and want 6 the common bits are 4, so access is refused; want 4 is
	// granted.
	for (mask_obj = pa + 1; mask_obj < pe; mask_obj++) {
		if (mask_obj->e_tag == ACL_TAG_MASK) {
			if ((pa->e_perm & mask_obj->e_perm & want) == want)
				return 0;
			return -EACCES;
		}
	}
	return (pa->e_perm & want) == want ? 0 : -EACCES;
}

// Walks the entries in their stored order and lets the first decisive one settle it, so the ACL
// must have the order posix_acl_valid checks. Returns 0, -EACCES, or -EIO when a tag is unknown or
// no entry decided.
int posix_acl_permission(struct inode *inode, const struct posix_acl *acl, int want)
{
	const struct posix_acl_entry *pa, *pe;
	bool found = false;

	want &= MAY_READ | MAY_WRITE | MAY_EXEC | MAY_NOT_BLOCK;
	FOREACH_ACL_ENTRY(pa, acl, pe) {
		switch (pa->e_tag) {
		case ACL_TAG_USER_OBJ:
			// The owner is judged by this entry alone: no mask applies, and a refusal here does
			// not fall through to a group or other entry that would grant more.
			if (uid_eq(inode->i_uid, current_fsuid()))
				return (pa->e_perm & want) == (want & 7) ? 0 : -EACCES;
			break;
		case ACL_TAG_USER:
			// A matching named user is final as well, whether it grants or refuses.
			if (uid_eq(pa->e_uid, current_fsuid()))
				return acl_masked(pa, pe, want & 7);
			break;
		case ACL_TAG_GROUP_OBJ:
			if (in_group_p(inode->i_gid)) {
				found = true;
				// One group entry must grant the whole request by itself. A process in two groups,
				// one with 4 and the other with 2, does not get want 6: neither entry matches,
				// found stays set, and the "other" entry then refuses.
				if ((pa->e_perm & want & 7) == (want & 7))
					return acl_masked(pa, pe, want & 7);
			}
			break;
		case ACL_TAG_GROUP:
			if (in_group_p(pa->e_gid)) {
				found = true;
				if ((pa->e_perm & want & 7) == (want & 7))
					return acl_masked(pa, pe, want & 7);
			}
			break;
		case ACL_TAG_MASK:
			break;
		case ACL_TAG_OTHER:
			// Belonging to a listed group rules out the "other" permissions, even where those are
			// wider.
			if (found)
				return -EACCES;
			return (pa->e_perm & want & 7) == (want & 7) ? 0 : -EACCES;
		default:
			return -EIO;
		}
	}
	return -EIO;
}

// Computes the mode bits that stand for the ACL. Returns 0 if the mode says everything, 1 if the
// ACL holds more than the mode can, or -EINVAL for an unknown tag, in which case *mode_p is
// untouched. A null acl gives 0 and also leaves *mode_p alone.
int posix_acl_equiv_mode(const struct posix_acl *acl, umode_t *mode_p)
{
	const struct posix_acl_entry *pa, *pe;
	umode_t mode = 0;
	int not_equiv = 0;

	if (!acl)
		return 0;
	FOREACH_ACL_ENTRY(pa, acl, pe) {
		switch (pa->e_tag) {
		case ACL_TAG_USER_OBJ:
			mode |= (umode_t)((pa->e_perm & S_IRWXO) << 6);
			break;
		case ACL_TAG_GROUP_OBJ:
			mode |= (umode_t)((pa->e_perm & S_IRWXO) << 3);
			break;
		case ACL_TAG_OTHER:
			mode |= (umode_t)(pa->e_perm & S_IRWXO);
			break;
		case ACL_TAG_MASK:
			// With a mask present, the group bits of the mode show the mask, not the owning group.
			// Group 5 and mask 4 first give 0050, then 0040. This relies on the mask coming after
			// the group entry.
			mode = (umode_t)((mode & ~S_IRWXG) | ((pa->e_perm & S_IRWXO) << 3));
			not_equiv = 1;
			break;
		case ACL_TAG_USER:
		case ACL_TAG_GROUP:
			not_equiv = 1;
			break;
		default:
			return -EINVAL;
		}
	}
	// Only the nine permission bits are replaced; file type, setuid, setgid and sticky bits stay.
	if (mode_p)
		*mode_p = (umode_t)((*mode_p & ~S_IRWXUGO) | mode);
	return not_equiv;
}

// Narrows the ACL and the requested mode by each other, editing acl in place, so it must be a
// private clone. For mode 0666 and entries owner 7, group 5, other 5 the entries become 6, 4, 4
// and the mode 0644. Returns 0 if the mode alone now suffices, 1 if the ACL is needed, negative on
// a malformed ACL.
int posix_acl_create_masq(struct posix_acl *acl, umode_t *mode_p)
{
	struct posix_acl_entry *pa, *pe;
	struct posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
	umode_t mode = *mode_p;
	int not_equiv = 0;

	FOREACH_ACL_ENTRY(pa, acl, pe) {
		switch (pa->e_tag) {
		case ACL_TAG_USER_OBJ:
			pa->e_perm &= (unsigned short)((mode >> 6) & 7);
			// The complement keeps the bits outside the owner's triplet, so each step clears bits
			// in its own triplet only.
			mode &= (umode_t)((pa->e_perm << 6) | ~S_IRWXU);
			break;
		case ACL_TAG_USER:
		case ACL_TAG_GROUP:
			not_equiv = 1;
			break;
		case ACL_TAG_GROUP_OBJ:
			group_obj = pa;
			break;
		case ACL_TAG_OTHER:
			pa->e_perm &= (unsigned short)(mode & 7);
			mode &= (umode_t)(pa->e_perm | ~S_IRWXO);
			break;
		case ACL_TAG_MASK:
			mask_obj = pa;
			not_equiv = 1;
			break;
		default:
			return -EIO;
		}
	}
	// The group bits can be settled only after the walk, when it is known whether a mask exists.
	// If it does, the mask takes the limit and the owning group's entry keeps its value.
	if (mask_obj) {
		mask_obj->e_perm &= (unsigned short)((mode >> 3) & 7);
		mode &= (umode_t)((mask_obj->e_perm << 3) | ~S_IRWXG);
	} else {
		if (!group_obj)
			return -EIO;
		group_obj->e_perm &= (unsigned short)((mode >> 3) & 7);
		mode &= (umode_t)((group_obj->e_perm << 3) | ~S_IRWXG);
	}
	*mode_p = (umode_t)((*mode_p & ~S_IRWXUGO) | mode);
	return not_equiv;
}

// Consumes the caller's reference to *acl and replaces it with the narrowed clone, or with null on
// failure. A null *acl ends as -ENOMEM, so callers must pass a real one.
int __posix_acl_create(struct posix_acl **acl, gfp_t gfp, umode_t *mode_p)
{
	struct posix_acl *clone = posix_acl_clone(*acl, gfp);
	int err = -ENOMEM;

	if (clone) {
		err = posix_acl_create_masq(clone, mode_p);
		if (err < 0) {
			posix_acl_release(clone);
			clone = nullptr;
		}
	}
	posix_acl_release(*acl);
	*acl = clone;
	return err;
}

// Works out what a new object inherits from dir. On success either output may be null, and the
// caller owns a reference to each that is not; *mode is narrowed on the way.
int posix_acl_create(struct inode *dir, umode_t *mode, struct posix_acl **default_acl,
		     struct posix_acl **acl)
{
	struct posix_acl *p, *clone;
	int ret;

	*acl = nullptr;
	*default_acl = nullptr;
	// Both outputs are already null here, and the mode is left without the umask applied.
	if (S_ISLNK(*mode) || !IS_POSIXACL(dir))
		return 0;
	p = get_acl(dir, ACL_KIND_DEFAULT);
	if (!p || p == (struct posix_acl *)ERR_PTR(-EOPNOTSUPP)) {
		*mode &= (umode_t)~current_umask();
		return 0;
	}
	if (IS_ERR(p))
		return (int)PTR_ERR(p);
	// The default ACL stands in for the umask.
	clone = posix_acl_clone(p, GFP_NOFS);
	if (!clone) {
		posix_acl_release(p);
		return -ENOMEM;
	}
	ret = posix_acl_create_masq(clone, mode);
	if (ret < 0) {
		posix_acl_release(clone);
		posix_acl_release(p);
		return -ENOMEM;
	}
	// A result of 0 means the narrowed mode says it all, so no access ACL needs storing.
	if (ret == 0)
		posix_acl_release(clone);
	else
		*acl = clone;
	// Only a directory passes the default ACL on to its own children. It gets the parent's
	// unnarrowed record, shared by handing over the reference from get_acl.
	if (!S_ISDIR(*mode))
		posix_acl_release(p);
	else
		*default_acl = p;
	return 0;
}

// Rewrites a clone to match mode and, like __posix_acl_create, consumes *acl in every case and
// leaves null there on error.
int __posix_acl_chmod(struct posix_acl **acl, gfp_t gfp, umode_t mode)
{
	struct posix_acl *clone = posix_acl_clone(*acl, gfp);
	struct posix_acl_entry *pa, *pe, *group_obj = nullptr, *mask_obj = nullptr;
	int err = 0;

	if (!clone) {
		err = -ENOMEM;
		goto out;
	}
	FOREACH_ACL_ENTRY(pa, clone, pe) {
		switch (pa->e_tag) {
		case ACL_TAG_USER_OBJ:
			pa->e_perm = (unsigned short)((mode & S_IRWXU) >> 6);
			break;
		case ACL_TAG_USER:
		case ACL_TAG_GROUP:
			break;
		case ACL_TAG_GROUP_OBJ:
			group_obj = pa;
			break;
		case ACL_TAG_MASK:
			mask_obj = pa;
			break;
		case ACL_TAG_OTHER:
			pa->e_perm = (unsigned short)(mode & S_IRWXO);
			break;
		default:
			// This break leaves just the switch; the loop goes on, but err stays set and the clone
			// is dropped below.
			err = -EIO;
			break;
		}
	}
	if (!err) {
		// Group bits go to the mask if there is one, so chmod 0750 sets the mask to 5 and leaves
		// the owning group and named entries as they were, bounded by it.
		if (mask_obj)
			mask_obj->e_perm = (unsigned short)((mode & S_IRWXG) >> 3);
		else if (group_obj)
			group_obj->e_perm = (unsigned short)((mode & S_IRWXG) >> 3);
		else
			err = -EIO;
	}
	if (err) {
		posix_acl_release(clone);
		clone = nullptr;
	}
out:
	posix_acl_release(*acl);
	*acl = clone;
	return err;
}

// Brings the access ACL in line with a mode; it does not write i_mode itself. An inode without an
// ACL needs nothing and gives 0.
int posix_acl_chmod(struct inode *inode, umode_t mode)
{
	struct posix_acl *acl;
	int ret;

	if (!IS_POSIXACL(inode))
		return 0;
	if (!inode->i_op->set_acl)
		return -EOPNOTSUPP;
	acl = get_acl(inode, ACL_KIND_ACCESS);
	if (!acl || acl == (struct posix_acl *)ERR_PTR(-EOPNOTSUPP))
		return 0;
	if (IS_ERR(acl))
		return (int)PTR_ERR(acl);
	ret = __posix_acl_chmod(&acl, GFP_KERNEL, mode);
	// On failure the callee has already released the ACL and set the pointer to null, so there is
	// nothing to release here.
	if (ret)
		return ret;
	ret = inode->i_op->set_acl(inode, acl, ACL_KIND_ACCESS);
	posix_acl_release(acl);
	return ret;
}

// Returns the verdict of the access ACL, or -EAGAIN when there is none to judge by.
int check_acl(struct inode *inode, int mask)
{
	struct posix_acl *acl;

	if (mask & MAY_NOT_BLOCK) {
		acl = get_cached_acl_rcu(inode, ACL_KIND_ACCESS);
		if (!acl)
			return -EAGAIN;
		// Not looked up yet: the walk must leave RCU mode to ask the file system.
		if (acl == ACL_UNCACHED)
			return -ECHILD;
		// No release here, since the lock-free lookup took no reference.
		return posix_acl_permission(inode, acl, mask & ~MAY_NOT_BLOCK);
	}
	acl = get_acl(inode, ACL_KIND_ACCESS);
	if (IS_ERR(acl))
		return (int)PTR_ERR(acl);
	if (acl) {
		int error = posix_acl_permission(inode, acl, mask);

		posix_acl_release(acl);
		return error;
	}
	return -EAGAIN;
}

// ---- memory-only file systems ----

int simple_set_acl(struct inode *inode, struct posix_acl *acl, int kind)
{
	if (kind == ACL_KIND_ACCESS && acl) {
		umode_t mode = inode->i_mode;
		int error = posix_acl_equiv_mode(acl, &mode);

		if (error < 0)
			return 0;
		// An ACL that the mode expresses in full is not kept: null is cached and the mode bits
		// carry it.
		if (error == 0)
			acl = nullptr;
		inode->i_mode = mode;
	}
	inode->i_ctime = current_fs_time(inode->i_sb);
	set_cached_acl(inode, kind, acl);
	return 0;
}

// Applies the inherited ACLs to a fresh inode; i_mode is narrowed directly by posix_acl_create.
int simple_acl_create(struct inode *dir, struct inode *inode)
{
	struct posix_acl *default_acl, *acl;
	int error = posix_acl_create(dir, &inode->i_mode, &default_acl, &acl);

	if (error)
		return error;
	set_cached_acl(inode, ACL_KIND_DEFAULT, default_acl);
	set_cached_acl(inode, ACL_KIND_ACCESS, acl);
	// The cache took its own references, so those handed out by posix_acl_create are dropped;
	// either may be null.
	posix_acl_release(default_acl);
	posix_acl_release(acl);
	return 0;
}

// ---- the attribute form ----

void posix_acl_fix_xattr_userns(struct user_namespace *to, struct user_namespace *from,
				void *value, size_t size)
{
	struct posix_acl_xattr_header *header = (struct posix_acl_xattr_header *)value;
	struct posix_acl_xattr_entry *entry = (struct posix_acl_xattr_entry *)(header + 1), *end;
	int count;

	// A value that is not recognisable is left as it is, with no error reported here.
	if (!value || size < sizeof(*header) || header->a_version != POSIX_ACL_XATTR_VERSION)
		return;
	count = posix_acl_xattr_count(size);
	if (count <= 0)
		return;
	// Rewrites ids in place, by way of the kernel's internal id. The other tags carry no id and
	// are skipped.
	for (end = entry + count; entry != end; entry++) {
		switch (entry->e_tag) {
		case ACL_TAG_USER:
			entry->e_id = from_kuid(to, make_kuid(from, entry->e_id));
			break;
		case ACL_TAG_GROUP:
			entry->e_id = from_kgid(to, make_kgid(from, entry->e_id));
			break;
		}
	}
}

// Turns ids of the caller's namespace into those of the initial one, which is what the get and set
// handlers work in. In the initial namespace both are the same.
void posix_acl_fix_xattr_from_user(void *value, size_t size)
{
	struct user_namespace *user_ns = current_user_ns();

	if (user_ns == &init_user_ns)
		return;
	posix_acl_fix_xattr_userns(&init_user_ns, user_ns, value, size);
}

void posix_acl_fix_xattr_to_user(void *value, size_t size)
{
	struct user_namespace *user_ns = current_user_ns();

	if (user_ns == &init_user_ns)
		return;
	posix_acl_fix_xattr_userns(user_ns, &init_user_ns, value, size);
}

// Null stands for no ACL: either no value or a header without entries. Other failures are error
// pointers. Only tags and ids are checked here; order and permission bits are left to
// posix_acl_valid.
struct posix_acl *posix_acl_from_xattr(struct user_namespace *user_ns, const void *value,
				       size_t size)
{
	const struct posix_acl_xattr_header *header = (const struct posix_acl_xattr_header *)value;
	const struct posix_acl_xattr_entry *entry =
		(const struct posix_acl_xattr_entry *)(header + 1), *end;
	struct posix_acl *acl;
	struct posix_acl_entry *acl_e;
	int count;

	if (!value)
		return nullptr;
	if (size < sizeof(*header))
		return (struct posix_acl *)ERR_PTR(-EINVAL);
	if (header->a_version != POSIX_ACL_XATTR_VERSION)
		return (struct posix_acl *)ERR_PTR(-EOPNOTSUPP);
	count = posix_acl_xattr_count(size);
	if (count < 0)
		return (struct posix_acl *)ERR_PTR(-EINVAL);
	if (count == 0)
		return nullptr;
	acl = posix_acl_alloc(count, GFP_NOFS);
	if (!acl)
		return (struct posix_acl *)ERR_PTR(-ENOMEM);
	acl_e = acl->a_entries;
	for (end = entry + count; entry != end; acl_e++, entry++) {
		acl_e->e_tag = (short)entry->e_tag;
		acl_e->e_perm = entry->e_perm;
		switch (acl_e->e_tag) {
		case ACL_TAG_USER_OBJ:
		case ACL_TAG_GROUP_OBJ:
		case ACL_TAG_MASK:
		case ACL_TAG_OTHER:
			break;
		case ACL_TAG_USER:
			acl_e->e_uid = make_kuid(user_ns, entry->e_id);
			if (!uid_valid(acl_e->e_uid))
				goto fail;
			break;
		case ACL_TAG_GROUP:
			acl_e->e_gid = make_kgid(user_ns, entry->e_id);
			if (!gid_valid(acl_e->e_gid))
				goto fail;
			break;
		default:
			goto fail;
		}
	}
	return acl;
fail:
	// Drops the sole reference to the half-filled record, which was never published.
	posix_acl_release(acl);
	return (struct posix_acl *)ERR_PTR(-EINVAL);
}

int posix_acl_to_xattr(struct user_namespace *user_ns, const struct posix_acl *acl, void *buffer,
		       size_t size)
{
	struct posix_acl_xattr_header *ext_acl = (struct posix_acl_xattr_header *)buffer;
	struct posix_acl_xattr_entry *ext_entry;
	size_t real_size = posix_acl_xattr_size((int)acl->a_count);

	// Without a buffer the needed size is returned, so a caller can ask first and allocate
	// afterwards. acl itself must not be null, as a_count has been read already.
	if (!buffer)
		return (int)real_size;
	if (real_size > size)
		return -ERANGE;
	ext_entry = (struct posix_acl_xattr_entry *)(ext_acl + 1);
	ext_acl->a_version = POSIX_ACL_XATTR_VERSION;
	for (unsigned int n = 0; n < acl->a_count; n++, ext_entry++) {
		const struct posix_acl_entry *acl_e = &acl->a_entries[n];

		ext_entry->e_tag = (u16)acl_e->e_tag;
		ext_entry->e_perm = acl_e->e_perm;
		switch (acl_e->e_tag) {
		case ACL_TAG_USER:
			ext_entry->e_id = from_kuid(user_ns, acl_e->e_uid);
			break;
		case ACL_TAG_GROUP:
			ext_entry->e_id = from_kgid(user_ns, acl_e->e_gid);
			break;
		default:
			ext_entry->e_id = ACL_UNDEFINED_ID;
			break;
		}
	}
	return (int)real_size;
}

// ---- the handlers ----

static int posix_acl_xattr_get(struct dentry *dentry, const char *, void *value, size_t size,
			       int kind)
{
	struct posix_acl *acl;
	int error;

	if (!IS_POSIXACL(dentry->d_inode) || d_is_symlink(dentry))
		return -EOPNOTSUPP;
	acl = get_acl(dentry->d_inode, kind);
	if (IS_ERR(acl))
		return (int)PTR_ERR(acl);
	// The absence of an ACL is reported as a missing attribute, not as an empty value.
	if (!acl)
		return -ENODATA;
	error = posix_acl_to_xattr(&init_user_ns, acl, value, size);
	posix_acl_release(acl);
	return error;
}

static int posix_acl_xattr_set(struct dentry *dentry, const char *, const void *value,
			       size_t size, int, int kind)
{
	struct inode *inode = dentry->d_inode;
	struct posix_acl *acl = nullptr;
	int ret;

	if (!IS_POSIXACL(inode) || !inode->i_op->set_acl)
		return -EOPNOTSUPP;
	// Default ACLs belong to directories. Removing one elsewhere succeeds with nothing to do,
	// while setting one is refused.
	if (kind == ACL_KIND_DEFAULT && !S_ISDIR(inode->i_mode))
		return value ? -EACCES : 0;
	if (!inode_owner_or_capable(inode))
		return -EPERM;
	// With no value, or one without entries, acl stays null and set_acl is called with it to
	// remove the ACL.
	if (value) {
		acl = posix_acl_from_xattr(&init_user_ns, value, size);
		if (IS_ERR(acl))
			return (int)PTR_ERR(acl);
		if (acl) {
			// Validation must come before set_acl, because the permission walk and the mode rules
			// rely on the entry order.
			ret = posix_acl_valid(acl);
			if (ret)
				goto out;
		}
	}
	ret = inode->i_op->set_acl(inode, acl, kind);
out:
	// Drops the reference from parsing on success and failure alike; a file system that keeps the
	// ACL needs its own.
	posix_acl_release(acl);
	return ret;
}

static size_t posix_acl_xattr_list(struct dentry *dentry, char *list, size_t list_size,
				   const char *, size_t, int kind)
{
	const char *xname = kind == ACL_KIND_ACCESS ? XATTR_NAME_POSIX_ACL_ACCESS
						    : XATTR_NAME_POSIX_ACL_DEFAULT;
	size_t size = strlen(xname) + 1;

	if (!IS_POSIXACL(dentry->d_inode) || d_is_symlink(dentry))
		return (size_t)-EOPNOTSUPP;
	// The name is copied with its terminating zero and only if it fits whole; the size is returned
	// either way.
	if (list && size <= list_size)
		memcpy(list, xname, size);
	return size;
}

// Both handlers share the same three functions and differ in the name and in the kind held in
// flags.
const struct xattr_handler posix_acl_access_xattr_handler = {
	.prefix = XATTR_NAME_POSIX_ACL_ACCESS,
	.flags = ACL_KIND_ACCESS,
	.list = posix_acl_xattr_list,
	.get = posix_acl_xattr_get,
	.set = posix_acl_xattr_set,
};

const struct xattr_handler posix_acl_default_xattr_handler = {
	.prefix = XATTR_NAME_POSIX_ACL_DEFAULT,
	.flags = ACL_KIND_DEFAULT,
	.list = posix_acl_xattr_list,
	.get = posix_acl_xattr_get,
	.set = posix_acl_xattr_set,
};
