// Extended attributes: named byte strings on inodes, the per-prefix handler tables of file
// systems, and the in-memory lists of memory-only file systems.
#pragma once
#include <norvo/fs.h>
#include <norvo/list.h>
#include <norvo/spinlock.h>

#define XATTR_CREATE 0x1 // fail if the attribute exists
#define XATTR_REPLACE 0x2 // fail if it does not

#define XATTR_NAME_MAX 255
#define XATTR_SIZE_MAX 65536
#define XATTR_LIST_MAX 65536

#define XATTR_SECURITY_PREFIX "security."
#define XATTR_SYSTEM_PREFIX "system."
#define XATTR_TRUSTED_PREFIX "trusted."
#define XATTR_USER_PREFIX "user."
#define XATTR_SECURITY_PREFIX_LEN (sizeof(XATTR_SECURITY_PREFIX) - 1)
#define XATTR_SYSTEM_PREFIX_LEN (sizeof(XATTR_SYSTEM_PREFIX) - 1)
#define XATTR_TRUSTED_PREFIX_LEN (sizeof(XATTR_TRUSTED_PREFIX) - 1)
#define XATTR_USER_PREFIX_LEN (sizeof(XATTR_USER_PREFIX) - 1)

#define XATTR_NAME_POSIX_ACL_ACCESS "system.posix_acl_access"
#define XATTR_NAME_POSIX_ACL_DEFAULT "system.posix_acl_default"

struct xattr_handler {
	const char *prefix; // an empty prefix matches every name
	int flags; // handed back to every call
	size_t (*list)(struct dentry *dentry, char *list, size_t list_size, const char *name,
		       size_t name_len, int handler_flags);
	int (*get)(struct dentry *dentry, const char *name, void *buffer, size_t size,
		   int handler_flags);
	// A null value removes.
	int (*set)(struct dentry *dentry, const char *name, const void *buffer, size_t size,
		   int flags, int handler_flags);
};

// The handler table of a super block (s_xattr).
static inline const struct xattr_handler *const *sb_xattr_handlers(const struct super_block *sb)
{
	return (const struct xattr_handler *const *)sb->s_xattr;
}

struct simple_xattrs {
	struct list_head head; // newest first
	spinlock_t lock;
};

struct simple_xattr {
	struct list_head list;
	char *name; // the full name, allocated on its own
	size_t size;
	char value[];
};

static inline void simple_xattrs_init(struct simple_xattrs *xattrs)
{
	INIT_LIST_HEAD(&xattrs->head);
	spin_lock_init(&xattrs->lock);
}

extern "C" {
ssize_t xattr_getsecurity(struct inode *inode, const char *name, void *value, size_t size);
ssize_t vfs_getxattr(struct dentry *dentry, const char *name, void *value, size_t size);
ssize_t vfs_getxattr_alloc(struct dentry *dentry, const char *name, char **xattr_value,
			   size_t size, gfp_t flags);
ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size);
int __vfs_setxattr_noperm(struct dentry *dentry, const char *name, const void *value,
			  size_t size, int flags);
int vfs_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
		 int flags);
int vfs_removexattr(struct dentry *dentry, const char *name);
int vfs_xattr_cmp(struct dentry *dentry, const char *xattr_name, const char *value, size_t size,
		  gfp_t flags);

ssize_t generic_getxattr(struct dentry *dentry, const char *name, void *buffer, size_t size);
ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size);
int generic_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
		     int flags);
int generic_removexattr(struct dentry *dentry, const char *name);

struct simple_xattr *simple_xattr_alloc(const void *value, size_t size);
int simple_xattr_get(struct simple_xattrs *xattrs, const char *name, void *buffer, size_t size);
int simple_xattr_set(struct simple_xattrs *xattrs, const char *name, const void *value,
		     size_t size, int flags);
int simple_xattr_remove(struct simple_xattrs *xattrs, const char *name);
ssize_t simple_xattr_list(struct simple_xattrs *xattrs, char *buffer, size_t size);
void simple_xattr_list_add(struct simple_xattrs *xattrs, struct simple_xattr *new_xattr);
// Frees every entry (the inode is going away).
void simple_xattrs_free(struct simple_xattrs *xattrs);
}
