// Kernfs links: the target is rendered relative to the link's directory.
#include "kernfs-internal.h"
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/dcache.h>

// Creates link nodes that store a pointer to their target, and builds the link text anew each time
// the link is followed. Following fills a fresh page with the relative path under kernfs_mutex and
// also hands that page out as the cookie, which the put step frees.
struct kernfs_node *kernfs_create_link(struct kernfs_node *parent, const char *name,
				       struct kernfs_node *target)
{
	struct kernfs_node *kn = kernfs_new_node(parent, name, S_IFLNK | S_IRWXUGO, KERNFS_LINK);
	int error;

	if (!kn)
		return (struct kernfs_node *)ERR_PTR(-ENOMEM);
	if (kernfs_ns_enabled(parent))
		kn->ns = target->ns;
	kn->symlink.target_kn = target;
	kernfs_get(target);
	error = kernfs_add_one(kn);
	if (!error)
		return kn;
	kernfs_put(kn);
	return (struct kernfs_node *)ERR_PTR(error);
}

// Writes the relative path from parent's directory to target into path (PAGE_SIZE bytes).
// Every length is checked against the room left before anything is written.
static int kernfs_get_target_path(struct kernfs_node *parent, struct kernfs_node *target,
				  char *path)
{
	struct kernfs_node *base, *kn;
	size_t room = PAGE_SIZE;
	char *s = path;
	size_t len = 0;

	base = parent;
	while (base->parent) {
		// Starting at the target's parent keeps the target's own name in the path even when the
		// target is an ancestor of the link.
		kn = target->parent;
		while (kn->parent && base != kn)
			kn = kn->parent;
		if (base == kn)
			break;
		// Three bytes for the step up, one for the terminating NUL.
		if (room < 4)
			return -ENAMETOOLONG;
		memcpy(s, "../", 3);
		s += 3;
		room -= 3;
		base = base->parent;
	}

	kn = target;
	while (kn->parent && kn != base) {
		len += strlen(kn->name) + 1;
		kn = kn->parent;
	}
	if (len < 2)
		return -EINVAL;
	len--;
	if (len + 1 > room)
		return -ENAMETOOLONG;

	kn = target;
	// Filled from the last name backwards, since the walk follows parent pointers. For a link in
	// /a/b to /a/c/d, s stands after "../" and len is 3: d lands at 2, the slash at 1, c at 0. The
	// NUL comes from the caller's zeroed page.
	while (kn->parent && kn != base) {
		size_t slen = strlen(kn->name);

		len -= slen;
		memcpy(s + len, kn->name, slen);
		if (len)
			s[--len] = '/';
		kn = kn->parent;
	}
	return 0;
}

static const char *kernfs_iop_follow_link(struct dentry *dentry, void **cookie)
{
	struct kernfs_node *kn = (struct kernfs_node *)dentry->d_fsdata;
	char *page = (char *)get_zeroed_page(GFP_KERNEL);
	int error;

	if (!page)
		return (const char *)ERR_PTR(-ENOMEM);
	// Held over both passes, so the names copied are the ones measured.
	mutex_lock(&kernfs_mutex);
	error = kernfs_get_target_path(kn->parent, kn->symlink.target_kn, page);
	mutex_unlock(&kernfs_mutex);
	if (error < 0) {
		free_page((unsigned long)page);
		return (const char *)ERR_PTR(error);
	}
	*cookie = page;
	return page;
}

static void kernfs_iop_put_link(struct inode *, void *cookie)
{
	free_page((unsigned long)cookie);
}

const struct inode_operations kernfs_symlink_iops = {
	.follow_link = kernfs_iop_follow_link,
	.permission = kernfs_iop_permission,
	.readlink = generic_readlink,
	.put_link = kernfs_iop_put_link,
	.setattr = kernfs_iop_setattr,
	.getattr = kernfs_iop_getattr,
};
