// Debugfs: entries are plain dentries and inodes of one shared super block, pinned by an
// internal mount while any entry exists.
#include <norvo/debugfs.h>
#include <norvo/kobject.h>
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/init.h>
#include <norvo/dcache.h>
#include <norvo/stat.h>
#include "../pseudofs.h"

// Puts debugfs entries into one tree, leaving most of the work to the pseudo_* helpers, which
// learn the type, default mode and dentry operations from debugfs_tree. Automounts and symlinks
// are assembled here: pseudo_start_creating gives a dentry, an inode is filled in, d_instantiate
// joins the two and pseudo_end_creating finishes. Creators report failure as NULL. debugfs_init
// must register the type before user space can mount it.
#define DEBUGFS_MAGIC 0x64626720
#define DEBUGFS_DEFAULT_MODE 0700

static bool debugfs_registered;

// An automount directory keeps its mount function in the dentry and the function's data in the
// inode.
typedef struct vfsmount *(*debugfs_automount_t)(void *);

// The operations table is shared by the whole tree, but only debugfs_create_automount sets
// S_AUTOMOUNT together with d_fsdata, so the pointer called here is the one stored there.
static struct vfsmount *debugfs_automount(struct path *path)
{
	debugfs_automount_t f = (debugfs_automount_t)path->dentry->d_fsdata;

	return f(path->dentry->d_inode->i_private);
}

static const struct dentry_operations debugfs_dops = {
	.d_delete = always_delete_dentry,
	.d_automount = debugfs_automount,
};

// Declared ahead because the definitions form a circle: the tree names the type, the type names
// debug_mount, and that leads back to the tree through debug_fill_super.
extern struct pseudo_fs debugfs_tree;

static int debug_fill_super(struct super_block *sb, void *data, int)
{
	return pseudo_fill_super(&debugfs_tree, sb, data);
}

static struct dentry *debug_mount(struct file_system_type *fs_type, int flags, const char *,
				  void *data)
{
	// Every mount shares one super block, so entries created by the kernel show up in all of them.
	return mount_single(fs_type, flags, data, debug_fill_super);
}

static struct file_system_type debug_fs_type = {
	.name = "debugfs",
	.mount = debug_mount,
	.kill_sb = pseudo_kill_sb,
};

struct pseudo_fs debugfs_tree = {
	.type = &debug_fs_type,
	.name = "debugfs",
	.magic = DEBUGFS_MAGIC,
	.default_mode = DEBUGFS_DEFAULT_MODE,
	.d_op = &debugfs_dops,
};

struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent,
				   void *data, const struct file_operations *fops)
{
	return pseudo_create_file(&debugfs_tree, name, mode, parent, data, fops);
}

struct dentry *debugfs_create_file_size(const char *name, umode_t mode, struct dentry *parent,
					void *data, const struct file_operations *fops,
					loff_t file_size)
{
	struct dentry *de = debugfs_create_file(name, mode, parent, data, fops);

	if (de)
		de->d_inode->i_size = file_size;
	return de;
}

struct dentry *debugfs_create_dir(const char *name, struct dentry *parent)
{
	return pseudo_create_dir(&debugfs_tree, name, parent, &simple_dir_inode_operations);
}

struct dentry *debugfs_create_automount(const char *name, struct dentry *parent,
					struct vfsmount *(*f)(void *), void *data)
{
	struct dentry *dentry = pseudo_start_creating(&debugfs_tree, name, parent);
	struct inode *inode;

	if (IS_ERR(dentry))
		return NULL;
	inode = pseudo_get_inode(dentry->d_sb);
	if (unlikely(!inode))
		return pseudo_failed_creating(&debugfs_tree, dentry);
	// 0700 | 0444 | 0111 gives a directory of mode 0755.
	inode->i_mode = S_IFDIR | S_IRWXU | S_IRUGO | S_IXUGO;
	inode->i_flags |= S_AUTOMOUNT;
	inode->i_private = data;
	dentry->d_fsdata = (void *)f;
	// The directory's own ".." counts against its parent.
	inc_nlink(inode);
	// From here a path walk can find the directory and call its function, so the flag, the data
	// and d_fsdata are set before.
	d_instantiate(dentry, inode);
	inc_nlink(dentry->d_parent->d_inode);
	return pseudo_end_creating(dentry);
}

struct dentry *debugfs_create_symlink(const char *name, struct dentry *parent,
				      const char *target)
{
	struct dentry *dentry;
	struct inode *inode;
	// Until i_link is set the copy belongs to this function, so both later failure paths free it;
	// afterwards it goes with the inode.
	char *link = kstrdup(target, GFP_KERNEL);

	if (!link)
		return NULL;
	dentry = pseudo_start_creating(&debugfs_tree, name, parent);
	if (IS_ERR(dentry)) {
		kfree(link);
		return NULL;
	}
	inode = pseudo_get_inode(dentry->d_sb);
	if (unlikely(!inode)) {
		kfree(link);
		return pseudo_failed_creating(&debugfs_tree, dentry);
	}
	inode->i_mode = S_IFLNK | S_IRWXUGO;
	inode->i_op = &simple_symlink_inode_operations;
	inode->i_link = link;
	d_instantiate(dentry, inode);
	return pseudo_end_creating(dentry);
}

void debugfs_remove(struct dentry *dentry)
{
	pseudo_remove(&debugfs_tree, dentry);
}

void debugfs_remove_recursive(struct dentry *dentry)
{
	pseudo_remove_recursive(&debugfs_tree, dentry);
}

bool debugfs_initialized(void)
{
	return debugfs_registered;
}

static int __init debugfs_init(void)
{
	int retval = sysfs_create_mount_point(kernel_kobj, "debug");

	if (retval)
		return retval;
	retval = register_filesystem(&debug_fs_type);
	// If registration fails the mount point is removed again, so a failed start leaves no empty
	// directory behind.
	if (retval)
		sysfs_remove_mount_point(kernel_kobj, "debug");
	else
		debugfs_registered = true;
	return retval;
}
// After /sys/kernel exists (a core-level start-up).
postcore_initcall(debugfs_init);
