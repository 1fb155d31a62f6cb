// Open files with no name in any directory: event, signal, timer and poll descriptors share one
// inode of an internal file system.
#pragma once

#include <norvo/types.h>

struct file;
struct file_operations;

extern "C" {

struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv,
				int flags);
int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags);

} // extern "C"
