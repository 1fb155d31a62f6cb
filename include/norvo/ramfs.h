// The RAM file system: files that live only in the page cache and the dentry cache.
#pragma once
#include <norvo/fs.h>

extern "C" {
struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode,
			      dev_t dev);
struct dentry *ramfs_mount(struct file_system_type *fs_type, int flags, const char *dev_name,
			   void *data);
int ramfs_fill_super(struct super_block *sb, void *data, int silent);
extern const struct file_operations ramfs_file_operations;
extern const struct inode_operations ramfs_file_inode_operations;
int init_ramfs_fs(void);
int init_rootfs(void);
}
