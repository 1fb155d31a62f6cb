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
void tracefs_remove(struct dentry *dentry);
void tracefs_remove_recursive(struct dentry *dentry);
bool tracefs_initialized(void);

} // extern "C"
