// Sysfs directories: one per kobject, its kernfs node kept in kobj->sd.
#include "sysfs.h"
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/printk.h>
#include <norvo/namei.h>

// Creates, renames, moves and removes the kernfs directory that stands for a kobject.
// sysfs_create_dir_ns stores the new node in kobj->sd, the rename and move calls work through that
// pointer, and sysfs_remove_dir clears it under this lock before removing the node. Mount points
// are empty directories below a kobject's own; they are not recorded in any kobject and are
// removed by name.
DEFINE_SPINLOCK(sysfs_symlink_target_lock);

void sysfs_warn_dup(struct kernfs_node *parent, const char *name)
{
	char *buf = (char *)kzalloc(PATH_MAX, GFP_KERNEL);
	char *path = NULL;

	// Without a buffer the warning is still given, with "(null)" for the parent's path.
	if (buf)
		path = kernfs_path(parent, buf, PATH_MAX);
	WARN(1, KERN_WARNING "sysfs: cannot create duplicate filename '%s/%s'\n",
	     path ? path : "(null)", name);
	kfree(buf);
}

int sysfs_create_dir_ns(struct kobject *kobj, const void *ns)
{
	struct kernfs_node *parent, *kn;

	BUG_ON(!kobj);
	// No parent means the sysfs root; a parent that has no directory itself gives -ENOENT.
	if (kobj->parent)
		parent = kobj->parent->sd;
	else
		parent = sysfs_root_kn;
	if (!parent)
		return -ENOENT;

	kn = kernfs_create_dir_ns(parent, kobject_name(kobj), S_IRWXU | S_IRUGO | S_IXUGO, kobj,
				  ns);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_dup(parent, kobject_name(kobj));
		return (int)PTR_ERR(kn);
	}
	kobj->sd = kn;
	return 0;
}

void sysfs_remove_dir(struct kobject *kobj)
{
	struct kernfs_node *kn = kobj->sd;

	// Links look at kobj->sd under this lock: once it is cleared no new link can point here.
	spin_lock(&sysfs_symlink_target_lock);
	kobj->sd = NULL;
	spin_unlock(&sysfs_symlink_target_lock);

	// Null when the directory was never made or is already removed, so a repeated call does
	// nothing.
	if (kn) {
		WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
		kernfs_remove(kn);
	}
}

int sysfs_rename_dir_ns(struct kobject *kobj, const char *new_name, const void *new_ns)
{
	struct kernfs_node *parent = kernfs_get_parent(kobj->sd);
	int ret = kernfs_rename_ns(kobj->sd, parent, new_name, new_ns);

	// Drops the reference kernfs_get_parent took.
	kernfs_put(parent);
	return ret;
}

int sysfs_move_dir_ns(struct kobject *kobj, struct kobject *new_parent_kobj, const void *new_ns)
{
	struct kernfs_node *kn = kobj->sd;
	struct kernfs_node *new_parent;

	// Unlike creation, a new parent without a directory is no error: the node moves to the sysfs
	// root.
	new_parent = new_parent_kobj && new_parent_kobj->sd ? new_parent_kobj->sd : sysfs_root_kn;
	return kernfs_rename_ns(kn, new_parent, kn->name, new_ns);
}

int sysfs_create_mount_point(struct kobject *parent_kobj, const char *name)
{
	struct kernfs_node *kn, *parent = parent_kobj->sd;

	kn = kernfs_create_empty_dir(parent, name);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_dup(parent, name);
		return (int)PTR_ERR(kn);
	}
	return 0;
}

void sysfs_remove_mount_point(struct kobject *parent_kobj, const char *name)
{
	kernfs_remove_by_name_ns(parent_kobj->sd, name, NULL);
}
