// Attribute groups: a set of attributes created and removed together, in the kobject's directory
// or in a named subdirectory of it.
#include "sysfs.h"
#include <norvo/kernel.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/printk.h>

// Keeps the files of an attribute_group in place under a kobject. Creation and update both pass
// through internal_create_group, which picks the node to work in, a new subdirectory for a named
// group or kobj->sd otherwise, and has create_files fill it; remove_files takes the entries out
// again by name. The calls for several groups repeat the single-group ones over a NULL-terminated
// array. Merge, unmerge and the link calls look up a named directory instead of making one.
static void remove_files(struct kernfs_node *parent, const struct attribute_group *grp)
{
	if (grp->attrs)
		for (struct attribute *const *attr = grp->attrs; *attr; attr++)
			kernfs_remove_by_name(parent, (*attr)->name);
	if (grp->bin_attrs)
		for (struct bin_attribute *const *bin_attr = grp->bin_attrs; *bin_attr; bin_attr++)
			kernfs_remove_by_name(parent, (*bin_attr)->attr.name);
}

// On the first error the loops stop and remove_files runs over the whole group, not only over the
// part already added.
static int create_files(struct kernfs_node *parent, struct kobject *kobj,
			const struct attribute_group *grp, bool update)
{
	int error = 0;
	int i;

	if (grp->attrs) {
		struct attribute *const *attr;

		// i moves on with attr even past a skipped entry, because is_visible is given the position
		// in attrs: with the second of three hidden, the third is still asked about as 2.
		for (i = 0, attr = grp->attrs; *attr && !error; i++, attr++) {
			umode_t mode = (*attr)->mode;

			// An update re-creates the file with its mode as is_visible sees it now.
			if (update)
				kernfs_remove_by_name(parent, (*attr)->name);
			if (grp->is_visible) {
				mode = grp->is_visible(kobj, *attr, i);
				// Zero means no file. In an update the old file is already removed by now, so an
				// attribute that has turned invisible is gone.
				if (!mode)
					continue;
			}
			WARN(mode & ~(SYSFS_PREALLOC | 0664),
			     "Attribute %s: Invalid permissions 0%o\n", (*attr)->name, mode);
			// The file is still made, without write for others or any execute bit: 0666 becomes
			// 0664.
			mode &= SYSFS_PREALLOC | 0664;
			error = sysfs_add_file_mode_ns(parent, *attr, false, mode, NULL);
		}
		if (error)
			goto exit;
	}
	if (grp->bin_attrs) {
		struct bin_attribute *const *bin_attr;

		// Binary attributes keep the mode they declare: is_visible is not asked and the mask above
		// is not applied.
		for (bin_attr = grp->bin_attrs; *bin_attr; bin_attr++) {
			if (update)
				kernfs_remove_by_name(parent, (*bin_attr)->attr.name);
			error = sysfs_add_file_mode_ns(parent, &(*bin_attr)->attr, true,
						       (*bin_attr)->attr.mode, NULL);
			if (error)
				break;
		}
	}
exit:
	if (error)
		remove_files(parent, grp);
	return error;
}

static int internal_create_group(struct kobject *kobj, bool update,
				 const struct attribute_group *grp)
{
	struct kernfs_node *kn;
	int error;

	BUG_ON(!kobj || (!update && !kobj->sd));
	// An update may come before the object is shown.
	if (update && !kobj->sd)
		return -EINVAL;
	// Checked before a directory is made, so a refused group leaves nothing behind.
	if (!grp->attrs && !grp->bin_attrs) {
		WARN(1, "sysfs: (bin_)attrs not set by subsystem for group: %s/%s\n",
		     kobj->name, grp->name ? grp->name : "");
		return -EINVAL;
	}
	if (grp->name) {
		kn = kernfs_create_dir(kobj->sd, grp->name, S_IRWXU | S_IRUGO | S_IXUGO, kobj);
		if (IS_ERR(kn)) {
			if (PTR_ERR(kn) == -EEXIST)
				sysfs_warn_dup(kobj->sd, grp->name);
			return (int)PTR_ERR(kn);
		}
	} else {
		kn = kobj->sd;
	}
	// Held over create_files and the kernfs_remove below, so kn stays valid until the put.
	kernfs_get(kn);
	error = create_files(kn, kobj, grp, update);
	// An unnamed group sits in the object's own directory, which must survive the failure.
	if (error && grp->name)
		kernfs_remove(kn);
	kernfs_put(kn);
	return error;
}

int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp)
{
	return internal_create_group(kobj, false, grp);
}

int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups)
{
	int error = 0;
	int i;

	if (!groups)
		return 0;
	for (i = 0; groups[i]; i++) {
		error = sysfs_create_group(kobj, groups[i]);
		if (error) {
			// The failing group has cleaned up after itself, so the rollback starts before it: a
			// failure at index 2 removes groups 1 and 0.
			while (--i >= 0)
				sysfs_remove_group(kobj, groups[i]);
			break;
		}
	}
	return error;
}

int sysfs_update_group(struct kobject *kobj, const struct attribute_group *grp)
{
	return internal_create_group(kobj, true, grp);
}

void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct kernfs_node *parent = kobj->sd;
	struct kernfs_node *kn;

	if (grp->name) {
		kn = kernfs_find_and_get(parent, grp->name);
		if (!kn) {
			WARN(!kn, KERN_WARNING "sysfs group %p not found for kobject '%s'\n", grp,
			     kobject_name(kobj));
			return;
		}
	} else {
		kn = parent;
		// Matches the reference that the lookup returns in the named case, so both ways end in the
		// same put.
		kernfs_get(kn);
	}
	remove_files(kn, grp);
	if (grp->name)
		kernfs_remove(kn);
	kernfs_put(kn);
}

void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups)
{
	if (!groups)
		return;
	for (int i = 0; groups[i]; i++)
		sysfs_remove_group(kobj, groups[i]);
}

// The attributes' own modes are used; is_visible and bin_attrs are not looked at. attrs must not
// be NULL.
int sysfs_merge_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, grp->name);
	struct attribute *const *attr;
	int error = 0;
	int i;

	if (!parent)
		return -ENOENT;
	for (i = 0, attr = grp->attrs; *attr && !error; ++i, ++attr)
		error = sysfs_add_file_mode_ns(parent, *attr, false, (*attr)->mode, NULL);
	if (error)
		while (--i >= 0)
			kernfs_remove_by_name(parent, (*--attr)->name);
	kernfs_put(parent);
	return error;
}

// The directory itself stays, since other files may live in it.
void sysfs_unmerge_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, grp->name);

	if (parent) {
		for (struct attribute *const *attr = grp->attrs; *attr; ++attr)
			kernfs_remove_by_name(parent, (*attr)->name);
		kernfs_put(parent);
	}
}

int sysfs_add_link_to_group(struct kobject *kobj, const char *group_name,
			    struct kobject *target, const char *link_name)
{
	struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);
	int error;

	if (!parent)
		return -ENOENT;
	error = sysfs_create_link_sd(parent, target, link_name);
	kernfs_put(parent);
	return error;
}

void sysfs_remove_link_from_group(struct kobject *kobj, const char *group_name,
				  const char *link_name)
{
	struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);

	if (parent) {
		kernfs_remove_by_name(parent, link_name);
		kernfs_put(parent);
	}
}
