// What the pieces of kernfs share among themselves.
#pragma once

#include <norvo/kernfs.h>
#include <norvo/fs.h>
#include <norvo/spinlock.h>

struct kernfs_iattrs {
	struct iattr ia_iattr;
	void *ia_secdata;
	u32 ia_secdata_len;
	struct list_head xattrs;
};

struct kernfs_super_info {
	struct super_block *sb;
	struct kernfs_root *root;
	const void *ns;
	struct list_head node;
};

#define KN_DEACTIVATED_BIAS ((int)(INT_MIN + 1))

static inline struct kernfs_super_info *kernfs_info(struct super_block *sb)
{
	return (struct kernfs_super_info *)sb->s_fs_info;
}

static inline struct kernfs_root *kernfs_root(struct kernfs_node *kn)
{
	if (kn->parent)
		kn = kn->parent;
	return kn->dir.root;
}

static inline bool kernfs_active(struct kernfs_node *kn)
{
	return atomic_read(&kn->active) >= 0;
}

extern "C" {
extern struct mutex kernfs_mutex;
extern struct kmem_cache *kernfs_node_cache;
extern const struct dentry_operations kernfs_dops;
extern const struct file_operations kernfs_dir_fops;
extern const struct inode_operations kernfs_dir_iops;
extern const struct file_operations kernfs_file_fops;
extern const struct inode_operations kernfs_symlink_iops;

struct kernfs_node *kernfs_new_node(struct kernfs_node *parent, const char *name, umode_t mode,
				    unsigned flags);
int kernfs_add_one(struct kernfs_node *kn);
void kernfs_drain_open_files(struct kernfs_node *kn);
int kernfs_iop_permission(struct inode *inode, int mask);
int kernfs_iop_setattr(struct dentry *dentry, struct iattr *iattr);
int kernfs_iop_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
void kernfs_evict_inode(struct inode *inode);
struct kernfs_iattrs *kernfs_iattrs_get(struct kernfs_node *kn);
void kernfs_iattrs_free(struct kernfs_node *kn);
}
