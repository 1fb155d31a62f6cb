// Sysfs links between kobjects' directories.
#include "sysfs.h"
#include <norvo/kernel.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/bug.h>

// Creates, removes and renames links from one kobject's directory to another's. The creating calls
// meet in sysfs_do_create_link_sd, which works on nodes; those that start from a kobject first
// turn it into its directory, with NULL standing for the sysfs root. Removal and renaming find the
// link by name and, where it matters, by the namespace tag of its target.
static int sysfs_do_create_link_sd(struct kernfs_node *parent, struct kobject *target_kobj,
				   const char *name, bool warn)
{
	struct kernfs_node *kn, *target = NULL;

	BUG_ON(!name || !parent);
	// target_kobj->sd may be cleared by a removal at any time: take it with a reference under
	// the lock that removal clears it under.
	spin_lock(&sysfs_symlink_target_lock);
	if (target_kobj->sd) {
		target = target_kobj->sd;
		kernfs_get(target);
	}
	spin_unlock(&sysfs_symlink_target_lock);
	if (!target)
		return -ENOENT;

	kn = kernfs_create_link(parent, name, target);
	kernfs_put(target);
	if (!IS_ERR(kn))
		return 0;
	// The error is returned either way; warn only decides whether a duplicate name is also
	// reported.
	if (warn && PTR_ERR(kn) == -EEXIST)
		sysfs_warn_dup(parent, name);
	return (int)PTR_ERR(kn);
}

int sysfs_create_link_sd(struct kernfs_node *kn, struct kobject *target, const char *name)
{
	return sysfs_do_create_link_sd(kn, target, name, true);
}

static int sysfs_do_create_link(struct kobject *kobj, struct kobject *target, const char *name,
				bool warn)
{
	struct kernfs_node *parent = NULL;

	if (!kobj)
		parent = sysfs_root_kn;
	else
		parent = kobj->sd;
	// Reached when the object has no directory, or when the root does not exist yet.
	if (!parent)
		return -EFAULT;
	return sysfs_do_create_link_sd(parent, target, name, warn);
}

int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name)
{
	return sysfs_do_create_link(kobj, target, name, true);
}

int sysfs_create_link_nowarn(struct kobject *kobj, struct kobject *target, const char *name)
{
	return sysfs_do_create_link(kobj, target, name, false);
}

void sysfs_delete_link(struct kobject *kobj, struct kobject *targ, const char *name)
{
	const void *ns = NULL;

	spin_lock(&sysfs_symlink_target_lock);
	// In a directory with namespaces enabled, equal names may exist under different tags, so the
	// target's tag picks the right link. The lock keeps targ->sd from being cleared between the
	// test and the read.
	if (targ->sd && kobj->sd && kernfs_ns_enabled(kobj->sd))
		ns = targ->sd->ns;
	spin_unlock(&sysfs_symlink_target_lock);
	kernfs_remove_by_name_ns(kobj->sd, name, ns);
}

void sysfs_remove_link(struct kobject *kobj, const char *name)
{
	struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;

	kernfs_remove_by_name(parent, name);
}

int sysfs_rename_link_ns(struct kobject *kobj, struct kobject *targ, const char *old,
			 const char *new_name, const void *new_ns)
{
	struct kernfs_node *parent, *kn = NULL;
	const void *old_ns = NULL;
	int result;

	parent = kobj ? kobj->sd : sysfs_root_kn;
	if (targ->sd)
		old_ns = targ->sd->ns;

	result = -ENOENT;
	// The link is looked up under its old tag; new_ns applies only from the rename on.
	kn = kernfs_find_and_get_ns(parent, old, old_ns);
	if (!kn)
		goto out;
	result = -EINVAL;
	if (kernfs_type(kn) != KERNFS_LINK)
		goto out;
	// A link of the right name that leads to another object is left alone, with -EINVAL.
	if (kn->symlink.target_kn->priv != targ)
		goto out;
	result = kernfs_rename_ns(kn, parent, new_name, new_ns);
out:
	kernfs_put(kn);
	return result;
}
