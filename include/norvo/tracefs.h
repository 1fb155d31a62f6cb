// Tracefs: the file system of the tracing control files, mounted apart from debugfs. Creation
// answers NULL on any failure; removal accepts NULL and error pointers.
#pragma once

#include <norvo/types.h>
#include <norvo/fs.h>

struct dentry;
struct file_operations;

extern "C" {

struct dentry *tracefs_create_file(const char *name, umode_t mode, struct dentry *parent,
				   void *data, const struct file_operations *fops);
struct dentry *tracefs_create_dir(const char *name, struct dentry *parent);
struct dentry *tracefs_create_instance_dir(const char *name, struct dentry *parent,
					   int (*mkdir)(const char *name),
					   int (*rmdir)(const char *name));
// A directory whose files are made when first looked up or listed, so that a directory nobody
// opens costs one entry, however many files it offers. `entry` describes the index-th file of
// the directory with data `data` (false past the last); the set for one directory never changes.
struct tracefs_entry {
	const char *name;
	umode_t mode;
	const struct file_operations *fops;
	void *data;
};

struct tracefs_dir_table {
	struct inode_operations iops; // tracefs's own: TRACEFS_DIR_TABLE fills them
	bool (*entry)(void *data, unsigned int index, struct tracefs_entry *e);
};

struct dentry *tracefs_table_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
#define TRACEFS_DIR_TABLE(fn) { .iops = { .lookup = tracefs_table_lookup }, .entry = (fn) }

struct dentry *tracefs_create_table_dir(const char *name, struct dentry *parent,
					const struct tracefs_dir_table *table, void *data);
// Takes the data away from a directory and every file in it, so that handles still open on
// them find none and no lookup makes a file from it later. Before the data is freed.
void tracefs_clear_private(struct dentry *dir);

void tracefs_remove(struct dentry *dentry);
void tracefs_remove_recursive(struct dentry *dentry);
bool tracefs_initialized(void);

} // extern "C"
