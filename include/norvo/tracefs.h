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
// A directory whose entries are made when first looked up or listed, so that a directory nobody
// opens costs one entry, however many it offers. `next` describes the entry at *pos (0 for the
// first) of the directory with data `data` and moves *pos on; false past the last. An entry is
// a file (its operations) or a directory of the same kind (its table).
struct tracefs_dir_table;

struct tracefs_entry {
	const char *name;
	umode_t mode; // S_IFDIR for a directory
	const struct file_operations *fops;
	const struct tracefs_dir_table *table;
	void *data;
};

struct mutex;

struct tracefs_dir_table {
	struct inode_operations iops; // tracefs's own: TRACEFS_DIR_TABLE fills them
	bool (*next)(void *data, unsigned long *pos, struct tracefs_entry *e);
	// Held around each walk of the entries and the making of the entry found, for a set that
	// changes; none where the set is fixed for the directory's life.
	struct mutex *lock;
};

struct dentry *tracefs_table_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
#define TRACEFS_DIR_TABLE(fn, lk) { .iops = { .lookup = tracefs_table_lookup }, .next = (fn), .lock = (lk) }

struct dentry *tracefs_create_table_dir(const char *name, struct dentry *parent,
					const struct tracefs_dir_table *table, void *data);
// The entry of that name under parent if it has been made (referenced), else NULL.
struct dentry *tracefs_made_child(struct dentry *parent, const char *name);
// Takes the data away from a directory and every entry in it, so that handles still open on
// them find none and no lookup makes an entry from it later. Before the data is freed.
void tracefs_clear_private(struct dentry *dir);

void tracefs_remove(struct dentry *dentry);
void tracefs_remove_recursive(struct dentry *dentry);
bool tracefs_initialized(void);

} // extern "C"
