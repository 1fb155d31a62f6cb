// The path walk: names copied from user space, the walk flags, and the lookups other code uses.
#pragma once
#include <norvo/fs.h>
#include <norvo/dcache.h>

#define PATH_MAX 4096
#define NAME_MAX 255
// Symbolic links nest at most this deep, and a lookup follows at most MAXSYMLINKS in all.
#define MAX_NESTED_LINKS 8
#define MAXSYMLINKS 40

enum { LAST_NORM, LAST_ROOT, LAST_DOT, LAST_DOTDOT, LAST_BIND };

// Walk flags.
enum : unsigned int {
	LOOKUP_FOLLOW = 0x0001,
	LOOKUP_DIRECTORY = 0x0002,
	LOOKUP_AUTOMOUNT = 0x0004,
	LOOKUP_PARENT = 0x0010,
	LOOKUP_REVAL = 0x0020,
	LOOKUP_RCU = 0x0040,
	LOOKUP_OPEN = 0x0100,
	LOOKUP_CREATE = 0x0200,
	LOOKUP_EXCL = 0x0400,
	LOOKUP_RENAME_TARGET = 0x0800,
	LOOKUP_JUMPED = 0x1000,
	LOOKUP_ROOT = 0x2000,
	LOOKUP_EMPTY = 0x4000,
};

// A name copied in from user space (or made in the kernel), with the user address it came from.
struct filename {
	const char *name;
	const char __user *uptr;
	struct audit_names *aname;
	int refcnt;
	bool separate;
	char iname[];
};

extern "C" {
// A link whose target is an object, not a text (the process file system's path links): its
// follow_link returns nd_jump_link(path, cookie) with a kmalloc'd, referenced path, and the
// walk continues from that path; nd_jump_put_link is then its put_link.
const char *nd_jump_link(struct path *path, void **cookie);
void nd_jump_put_link(struct inode *inode, void *cookie);
extern struct kmem_cache *names_cachep;
void names_cache_init(void);
struct filename *getname(const char __user *filename);
struct filename *getname_flags(const char __user *filename, int flags, int *empty);
struct filename *getname_kernel(const char *filename);
void putname(struct filename *name);
int kern_path(const char *name, unsigned int flags, struct path *path);
int user_path_at(int dfd, const char __user *name, unsigned flags, struct path *path);
int user_path_at_empty(int dfd, const char __user *name, unsigned flags, struct path *path,
		       int *empty);
int filename_lookup(int dfd, struct filename *name, unsigned flags, struct path *path,
		    struct path *root);
int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name,
		    unsigned int flags, struct path *path);
struct dentry *lookup_one_len(const char *name, struct dentry *base, int len);
struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path,
				unsigned int lookup_flags);
struct dentry *user_path_create(int dfd, const char __user *pathname, struct path *path,
				unsigned int lookup_flags);
void done_path_create(struct path *path, struct dentry *dentry);
struct file *do_filp_open(int dfd, struct filename *pathname, const struct open_flags *op);
struct file *do_file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *name,
			       const struct open_flags *op);
int follow_down_one(struct path *path);
int follow_up(struct path *path);
}

static inline int user_path(const char __user *name, struct path *path)
{
	return user_path_at_empty(AT_FDCWD, name, LOOKUP_FOLLOW, path, nullptr);
}
static inline int user_lpath(const char __user *name, struct path *path)
{
	return user_path_at_empty(AT_FDCWD, name, 0, path, nullptr);
}
