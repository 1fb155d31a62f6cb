// Tracefs: the tracing control files, built like debugfs but apart from it, plus one "instances"
// directory whose mkdir and rmdir go to the tracing code.
#include <norvo/tracefs.h>
#include <norvo/kobject.h>
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/bug.h>
#include <norvo/init.h>
#include <norvo/dcache.h>
#include <norvo/stat.h>
#include "../pseudofs.h"

#define TRACEFS_MAGIC 0x74726163
#define TRACEFS_DEFAULT_MODE 0700

static bool tracefs_registered;

extern struct pseudo_fs tracefs_tree;

static int trace_fill_super(struct super_block *sb, void *data, int)
{
	return pseudo_fill_super(&tracefs_tree, sb, data);
}

static struct dentry *trace_mount(struct file_system_type *fs_type, int flags, const char *,
				  void *data)
{
	return mount_single(fs_type, flags, data, trace_fill_super);
}

static struct file_system_type trace_fs_type = {
	.name = "tracefs",
	.mount = trace_mount,
	.kill_sb = pseudo_kill_sb,
};

struct pseudo_fs tracefs_tree = {
	.type = &trace_fs_type,
	.name = "tracefs",
	.magic = TRACEFS_MAGIC,
	.default_mode = TRACEFS_DEFAULT_MODE,
	.d_op = NULL,
};

struct dentry *tracefs_create_file(const char *name, umode_t mode, struct dentry *parent,
				   void *data, const struct file_operations *fops)
{
	return pseudo_create_file(&tracefs_tree, name, mode, parent, data, fops);
}

static struct dentry *__create_dir(const char *name, struct dentry *parent,
				   const struct inode_operations *ops);

struct dentry *tracefs_create_dir(const char *name, struct dentry *parent)
{
	return __create_dir(name, parent, &simple_dir_inode_operations);
}

static char *name_copy(struct dentry *dentry)
{
	char *name = (char *)kmalloc(dentry->d_name.len + 1, GFP_KERNEL);

	if (name) {
		memcpy(name, dentry->d_name.name, dentry->d_name.len);
		name[dentry->d_name.len] = '\0';
	}
	return name;
}

static struct tracefs_dir_ops {
	int (*mkdir)(const char *name);
	int (*rmdir)(const char *name);
} tracefs_ops;

// The tracing code makes the instance's files with the calls above, which take this lock.
static int tracefs_syscall_mkdir(struct inode *inode, struct dentry *dentry, umode_t)
{
	char *name = name_copy(dentry);
	int ret;

	if (!name)
		return -ENOMEM;
	inode_unlock(inode);
	ret = tracefs_ops.mkdir(name);
	inode_lock(inode);
	kfree(name);
	return ret;
}

static int tracefs_syscall_rmdir(struct inode *inode, struct dentry *dentry)
{
	char *name = name_copy(dentry);
	int ret;

	if (!name)
		return -ENOMEM;
	inode_unlock(inode);
	inode_unlock(dentry->d_inode);
	ret = tracefs_ops.rmdir(name);
	inode_lock(inode);
	inode_lock(dentry->d_inode);
	kfree(name);
	return ret;
}

static const struct inode_operations tracefs_dir_inode_operations = {
	.lookup = simple_lookup,
	.mkdir = tracefs_syscall_mkdir,
	.rmdir = tracefs_syscall_rmdir,
};

static struct dentry *__create_dir(const char *name, struct dentry *parent,
				   const struct inode_operations *ops)
{
	return pseudo_create_dir(&tracefs_tree, name, parent, ops);
}

struct dentry *tracefs_create_instance_dir(const char *name, struct dentry *parent,
					   int (*mkdir)(const char *name),
					   int (*rmdir)(const char *name))
{
	struct dentry *dentry;

	// Only one instances directory may exist.
	if (WARN_ON(tracefs_ops.mkdir || tracefs_ops.rmdir))
		return NULL;
	dentry = __create_dir(name, parent, &tracefs_dir_inode_operations);
	if (!dentry)
		return NULL;
	tracefs_ops.mkdir = mkdir;
	tracefs_ops.rmdir = rmdir;
	return dentry;
}

void tracefs_remove(struct dentry *dentry)
{
	pseudo_remove(&tracefs_tree, dentry);
}

void tracefs_remove_recursive(struct dentry *dentry)
{
	pseudo_remove_recursive(&tracefs_tree, dentry);
}

bool tracefs_initialized(void)
{
	return tracefs_registered;
}

static int __init tracefs_init(void)
{
	int retval;

	if (sysfs_create_mount_point(kernel_kobj, "tracing"))
		return -EINVAL;
	retval = register_filesystem(&trace_fs_type);
	if (!retval)
		tracefs_registered = true;
	return retval;
}
// After /sys/kernel exists (a core-level start-up).
postcore_initcall(tracefs_init);
