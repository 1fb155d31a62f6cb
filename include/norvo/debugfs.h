// Debugfs: a small in-memory file system where kernel code publishes files for debugging.
// Creation answers NULL on any failure; every call taking a dentry accepts NULL and error
// pointers alike.
#pragma once

#include <norvo/types.h>
#include <norvo/fs.h>

struct dentry;
struct file_operations;

struct debugfs_blob_wrapper {
	void *data;
	unsigned long size;
};

extern "C" {

struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent,
				   void *data, const struct file_operations *fops);
struct dentry *debugfs_create_file_size(const char *name, umode_t mode, struct dentry *parent,
					void *data, const struct file_operations *fops,
					loff_t file_size);
struct dentry *debugfs_create_dir(const char *name, struct dentry *parent);
// A directory on which f(data) is mounted when a walk first enters it.
struct dentry *debugfs_create_automount(const char *name, struct dentry *parent,
					struct vfsmount *(*f)(void *), void *data);
struct dentry *debugfs_create_symlink(const char *name, struct dentry *parent,
				      const char *dest);
void debugfs_remove(struct dentry *dentry);
void debugfs_remove_recursive(struct dentry *dentry);
bool debugfs_initialized(void);

struct dentry *debugfs_create_u8(const char *name, umode_t mode, struct dentry *parent,
				 u8 *value);
struct dentry *debugfs_create_u16(const char *name, umode_t mode, struct dentry *parent,
				  u16 *value);
struct dentry *debugfs_create_u32(const char *name, umode_t mode, struct dentry *parent,
				  u32 *value);
struct dentry *debugfs_create_u64(const char *name, umode_t mode, struct dentry *parent,
				  u64 *value);
struct dentry *debugfs_create_x32(const char *name, umode_t mode, struct dentry *parent,
				  u32 *value);
struct dentry *debugfs_create_bool(const char *name, umode_t mode, struct dentry *parent,
				   u32 *value);
struct dentry *debugfs_create_blob(const char *name, umode_t mode, struct dentry *parent,
				   struct debugfs_blob_wrapper *blob);

} // extern "C"
