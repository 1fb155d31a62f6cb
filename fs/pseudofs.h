// The common body of the small control file systems (debugfs, tracefs): one shared super block
// pinned by an internal mount while any entry exists, uid=/gid=/mode= mount options on the root,
// and plain dentries and inodes made and removed by kernel code rather than by users.
#pragma once

#include <norvo/fs.h>

struct seq_file;

struct pseudo_fs {
	struct file_system_type *type;
	const char *name;			// for the debug trace of creations
	unsigned long magic;
	umode_t default_mode;			// of the root, when no mode= is given
	const struct dentry_operations *d_op;	// NULL: the generic ones
	struct vfsmount *mount;			// the internal pin; see simple_pin_fs
	int mount_count;
};

extern "C" {

int pseudo_fill_super(struct pseudo_fs *fs, struct super_block *sb, void *data);
void pseudo_kill_sb(struct super_block *sb);

struct inode *pseudo_get_inode(struct super_block *sb);

// Creation: start_creating looks the name up under the parent's lock and pins the file system;
// the caller makes the inode, then ends with end_creating (lock dropped, dentry returned) or
// failed_creating (everything undone, NULL returned).
struct dentry *pseudo_start_creating(struct pseudo_fs *fs, const char *name,
				     struct dentry *parent);
struct dentry *pseudo_failed_creating(struct pseudo_fs *fs, struct dentry *dentry);
struct dentry *pseudo_end_creating(struct dentry *dentry);

struct dentry *pseudo_create_file(struct pseudo_fs *fs, const char *name, umode_t mode,
				  struct dentry *parent, void *data,
				  const struct file_operations *fops);
// Gives an entry met by a lookup (its parent's lock held, not yet hashed) its file.
int pseudo_add_file(struct pseudo_fs *fs, struct dentry *dentry, umode_t mode, void *data,
		    const struct file_operations *fops);
struct dentry *pseudo_create_dir(struct pseudo_fs *fs, const char *name, struct dentry *parent,
				 const struct inode_operations *ops);
// The same for a directory with those operations and data.
int pseudo_add_dir(struct pseudo_fs *fs, struct dentry *dentry, const struct inode_operations *ops,
		   const struct file_operations *fops, void *data);
void pseudo_remove(struct pseudo_fs *fs, struct dentry *dentry);
void pseudo_remove_recursive(struct pseudo_fs *fs, struct dentry *dentry);

} // extern "C"
