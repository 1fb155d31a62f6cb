// Tracefs: the tracing control files, built like debugfs but apart from it, plus one "instances"
// directory whose mkdir and rmdir go to the tracing code, and directories whose entries are made
// only when looked up or listed (the hundreds of trace events each offer a directory of files).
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
#include <norvo/namei.h>
#include <norvo/mutex.h>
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

// ---- directories of made-on-demand entries
//
// The directory's data lives in its inode's i_private and is read and cleared only under the
// directory's inode lock, which every lookup and listing holds: an entry is never made from data
// that tracefs_clear_private has taken away. Lock order: the directory's inode lock, then the
// table's lock, then dcache_lock.

static const struct tracefs_dir_table *dir_table(struct inode *dir)
{
	return container_of(dir->i_op, const struct tracefs_dir_table, iops);
}

static void table_lock(const struct tracefs_dir_table *table)
{
	if (table->lock)
		mutex_lock(table->lock);
}

static void table_unlock(const struct tracefs_dir_table *table)
{
	if (table->lock)
		mutex_unlock(table->lock);
}

static bool name_is(const struct qstr *name, const char *s)
{
	return strlen(s) == name->len && !memcmp(name->name, s, name->len);
}

static int tracefs_table_iterate(struct file *file, struct dir_context *ctx);

static const struct file_operations tracefs_table_dir_operations = {
	.llseek = dcache_dir_lseek,
	.read = generic_read_dir,
	.iterate = tracefs_table_iterate,
	.open = dcache_dir_open,
	.release = dcache_dir_close,
	.fsync = noop_fsync,
};

static int make_entry(struct dentry *dentry, const struct tracefs_entry *e)
{
	if (S_ISDIR(e->mode))
		return pseudo_add_dir(&tracefs_tree, dentry, &e->table->iops,
				      &tracefs_table_dir_operations, e->data);
	return pseudo_add_file(&tracefs_tree, dentry, e->mode, e->data, e->fops);
}

struct dentry *tracefs_table_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	const struct tracefs_dir_table *table = dir_table(dir);
	struct tracefs_entry e;
	unsigned long pos = 0;
	int err = 1; // not found

	table_lock(table);
	if (dir->i_private) {
		while (table->next(dir->i_private, &pos, &e)) {
			if (name_is(&dentry->d_name, e.name)) {
				err = make_entry(dentry, &e);
				break;
			}
		}
	}
	table_unlock(table);
	if (err > 0)
		return simple_lookup(dir, dentry, flags);
	return err ? (struct dentry *)ERR_PTR(err) : nullptr;
}

// A listing shows what the cache holds, so every entry is made first, in one walk. Under the
// directory's lock (the listing's own).
static int tracefs_table_iterate(struct file *file, struct dir_context *ctx)
{
	struct dentry *dir = file->f_path.dentry;
	struct inode *inode = dir->d_inode;
	const struct tracefs_dir_table *table = dir_table(inode);
	struct tracefs_entry e;
	unsigned long pos = 0;
	int err = 0;

	if (ctx->pos <= 2 && inode->i_private) {
		table_lock(table);
		while (!err && table->next(inode->i_private, &pos, &e)) {
			struct qstr name = QSTR_INIT(e.name, (u32)strlen(e.name));
			struct dentry *child = d_hash_and_lookup(dir, &name);

			if (IS_ERR(child)) {
				err = (int)PTR_ERR(child);
				break;
			}
			if (!child) {
				child = d_alloc(dir, &name);
				err = child ? make_entry(child, &e) : -ENOMEM;
			}
			dput(child);
		}
		table_unlock(table);
		if (err)
			return err;
	}
	return dcache_readdir(file, ctx);
}


struct dentry *tracefs_create_table_dir(const char *name, struct dentry *parent,
					const struct tracefs_dir_table *table, void *data)
{
	struct dentry *dentry = __create_dir(name, parent, &table->iops);

	if (dentry) {
		dentry->d_inode->i_fop = &tracefs_table_dir_operations;
		dentry->d_inode->i_private = data;
	}
	return dentry;
}

struct dentry *tracefs_made_child(struct dentry *parent, const char *name)
{
	struct qstr q = QSTR_INIT(name, (u32)strlen(name));
	struct dentry *child = d_hash_and_lookup(parent, &q);

	if (IS_ERR_OR_NULL(child))
		return nullptr;
	if (!child->d_inode) {
		dput(child);
		return nullptr;
	}
	return child;
}

void tracefs_clear_private(struct dentry *dir)
{
	struct inode *inode = dir->d_inode;
	struct dentry *child;

	inode_lock(inode);
	inode->i_private = nullptr;
	spin_lock(&dcache_lock);
	list_for_each_entry(child, &dir->d_subdirs, d_child) {
		if (child->d_inode)
			child->d_inode->i_private = nullptr;
	}
	spin_unlock(&dcache_lock);
	inode_unlock(inode);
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
