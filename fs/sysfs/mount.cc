// The sysfs hierarchy and its mounts: one super block per network namespace tag.
#include "sysfs.h"
#include <norvo/kernel.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/fs.h>
#include <norvo/init.h>

// Sets up the single kernfs tree and lets it be mounted with a network namespace tag. sysfs_init
// must run first, as sysfs_mount hands sysfs_root to kernfs.
#define SYSFS_MAGIC 0x62656572

static struct kernfs_root *sysfs_root;
struct kernfs_node *sysfs_root_kn;

static struct dentry *sysfs_mount(struct file_system_type *fs_type, int flags, const char *,
				  void *)
{
	struct dentry *root;
	void *ns;
	bool new_sb = false;

	if (!(flags & MS_KERNMOUNT)) {
		if (!kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET))
			return (struct dentry *)ERR_PTR(-EPERM);
	}
	ns = kobj_ns_grab_current(KOBJ_NS_TYPE_NET);
	root = kernfs_mount_ns(fs_type, flags, sysfs_root, SYSFS_MAGIC, &new_sb, ns);
	// Only a new super block keeps the tag's reference, which sysfs_kill_sb drops; on failure or
	// reuse it is given back here.
	if (IS_ERR(root) || !new_sb)
		kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
	return root;
}

static void sysfs_kill_sb(struct super_block *sb)
{
	// Read before kernfs_kill_sb, which tears down the data the tag is kept in.
	void *ns = (void *)kernfs_super_ns(sb);

	kernfs_kill_sb(sb);
	kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
}

static struct file_system_type sysfs_fs_type = {
	.name = "sysfs",
	.fs_flags = FS_USERNS_MOUNT | FS_USERNS_VISIBLE,
	.mount = sysfs_mount,
	.kill_sb = sysfs_kill_sb,
};

int __init sysfs_init(void)
{
	int err;

	sysfs_root = kernfs_create_root(NULL, KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK, NULL);
	if (IS_ERR(sysfs_root))
		return (int)PTR_ERR(sysfs_root);
	// Set before registering, since a mount may follow at once.
	sysfs_root_kn = sysfs_root->kn;

	err = register_filesystem(&sysfs_fs_type);
	if (err) {
		kernfs_destroy_root(sysfs_root);
		return err;
	}
	return 0;
}
