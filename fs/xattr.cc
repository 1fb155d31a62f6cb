// Extended attributes: who may read and write each name space, the twelve system calls, the
// VFS entry points, dispatch through a super block's handler table, and the in-memory lists of
// memory-only file systems.
//
// Values cross the user boundary through kernel buffers of at most 64 KiB: every length from
// user space is checked or capped before anything is allocated, so no size can wrap.
#include <norvo/xattr.h>
#include <norvo/posix_acl_xattr.h>
#include <norvo/namei.h>
#include <norvo/mount.h>
#include <norvo/file.h>
#include <norvo/fdtable.h>
#include <norvo/dcache.h>
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include <norvo/mm.h>
#include <norvo/string.h>
#include <norvo/uaccess.h>
#include <norvo/syscalls.h>
#include <norvo/capability.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/sched.h>
#include <norvo/security.h>

static bool has_prefix(const char *name, const char *prefix, size_t len)
{
	return !strncmp(name, prefix, len);
}

// ---- permission ----

static int xattr_permission(struct inode *inode, const char *name, int mask)
{
	if (mask & MAY_WRITE) {
		if (IS_IMMUTABLE(inode) || IS_APPEND(inode))
			return -EPERM;
	}
	// The security module and the file system judge their own name spaces.
	if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) ||
	    has_prefix(name, XATTR_SYSTEM_PREFIX, XATTR_SYSTEM_PREFIX_LEN))
		return 0;
	if (has_prefix(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN)) {
		if (!capable(CAP_SYS_ADMIN))
			return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
		return 0;
	}
	// User attributes are data of regular files and directories only; on a sticky directory
	// only its owner may change them.
	if (has_prefix(name, XATTR_USER_PREFIX, XATTR_USER_PREFIX_LEN)) {
		if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode))
			return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
		if (S_ISDIR(inode->i_mode) && (inode->i_mode & S_ISVTX) && (mask & MAY_WRITE) &&
		    !inode_owner_or_capable(inode))
			return -EPERM;
	}
	return inode_permission(inode, mask);
}

// ---- the VFS entry points ----

int __vfs_setxattr_noperm(struct dentry *dentry, const char *name, const void *value,
			  size_t size, int flags)
{
	struct inode *inode = dentry->d_inode;
	int error = -EOPNOTSUPP;
	bool issec = has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN);

	if (issec)
		inode->i_flags &= ~S_NOSEC;
	if (inode->i_op->setxattr)
		error = inode->i_op->setxattr(dentry, name, value, size, flags);
	return error;
}

int vfs_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
		 int flags)
{
	struct inode *inode = dentry->d_inode;
	int error;

	error = xattr_permission(inode, name, MAY_WRITE);
	if (error)
		return error;
	inode_lock(inode);
	error = security_inode_setxattr(dentry, name, value, size, flags);
	if (!error)
		error = __vfs_setxattr_noperm(dentry, name, value, size, flags);
	inode_unlock(inode);
	return error;
}

// Without a security module nothing serves "security." names itself.
ssize_t xattr_getsecurity(struct inode *, const char *, void *, size_t)
{
	return -EOPNOTSUPP;
}

ssize_t vfs_getxattr(struct dentry *dentry, const char *name, void *value, size_t size)
{
	struct inode *inode = dentry->d_inode;
	int error;

	error = xattr_permission(inode, name, MAY_READ);
	if (error)
		return error;
	if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN)) {
		ssize_t ret = xattr_getsecurity(inode, name + XATTR_SECURITY_PREFIX_LEN, value, size);

		if (ret != -EOPNOTSUPP)
			return ret;
	}
	if (inode->i_op->getxattr)
		return inode->i_op->getxattr(dentry, name, value, size);
	return -EOPNOTSUPP;
}

ssize_t vfs_getxattr_alloc(struct dentry *dentry, const char *name, char **xattr_value,
			   size_t xattr_size, gfp_t flags)
{
	struct inode *inode = dentry->d_inode;
	char *value = *xattr_value;
	ssize_t error;

	error = xattr_permission(inode, name, MAY_READ);
	if (error)
		return error;
	if (!inode->i_op->getxattr)
		return -EOPNOTSUPP;
	error = inode->i_op->getxattr(dentry, name, nullptr, 0);
	if (error < 0)
		return error;
	if (!value || (size_t)error > xattr_size) {
		value = (char *)krealloc(*xattr_value, (size_t)error + 1, flags);
		if (!value)
			return -ENOMEM;
		memset(value, 0, (size_t)error + 1);
	}
	error = inode->i_op->getxattr(dentry, name, value, (size_t)error);
	*xattr_value = value;
	return error;
}

int vfs_xattr_cmp(struct dentry *dentry, const char *xattr_name, const char *value, size_t size,
		  gfp_t flags)
{
	char *xattr_value = nullptr;
	ssize_t rc = vfs_getxattr_alloc(dentry, xattr_name, &xattr_value, 0, flags);

	if (rc < 0)
		return (int)rc;
	if ((size_t)rc != size || memcmp(xattr_value, value, (size_t)rc))
		rc = -EINVAL;
	else
		rc = 0;
	kfree(xattr_value);
	return (int)rc;
}

ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size)
{
	struct inode *inode = dentry->d_inode;

	if (inode->i_op->listxattr)
		return inode->i_op->listxattr(dentry, list, size);
	// The security module's own names; there are none without one.
	return 0;
}

int vfs_removexattr(struct dentry *dentry, const char *name)
{
	struct inode *inode = dentry->d_inode;
	int error;

	if (!inode->i_op->removexattr)
		return -EOPNOTSUPP;
	error = xattr_permission(inode, name, MAY_WRITE);
	if (error)
		return error;
	inode_lock(inode);
	error = security_inode_removexattr(dentry, name);
	if (!error)
		error = inode->i_op->removexattr(dentry, name);
	inode_unlock(inode);
	return error;
}

// ---- the system calls ----

// The name is copied into a 256-byte buffer: an empty name, or one that fills it, is refused.
static int copy_xattr_name(char *kname, const char __user *name)
{
	long error = strncpy_from_user(kname, name, XATTR_NAME_MAX + 1);

	if (error == 0 || error == XATTR_NAME_MAX + 1)
		return -ERANGE;
	return error < 0 ? (int)error : 0;
}

static bool is_acl_name(const char *kname)
{
	return !strcmp(kname, XATTR_NAME_POSIX_ACL_ACCESS) ||
	       !strcmp(kname, XATTR_NAME_POSIX_ACL_DEFAULT);
}

static void *xattr_buffer(size_t size)
{
	void *p = kzalloc(size, GFP_KERNEL | __GFP_NOWARN);

	return p ? p : vzalloc(size);
}

static long setxattr(struct dentry *d, const char __user *name, const void __user *value,
		     size_t size, int flags)
{
	char kname[XATTR_NAME_MAX + 1];
	void *kvalue = nullptr;
	long error;

	if (flags & ~(XATTR_CREATE | XATTR_REPLACE))
		return -EINVAL;
	error = copy_xattr_name(kname, name);
	if (error)
		return error;
	if (size) {
		if (size > XATTR_SIZE_MAX)
			return -E2BIG;
		kvalue = xattr_buffer(size);
		if (!kvalue)
			return -ENOMEM;
		if (copy_from_user(kvalue, value, size)) {
			error = -EFAULT;
			goto out;
		}
		if (is_acl_name(kname))
			posix_acl_fix_xattr_from_user(kvalue, size);
	}
	error = vfs_setxattr(d, kname, kvalue, size, flags);
out:
	kvfree(kvalue);
	return error;
}

static ssize_t getxattr(struct dentry *d, const char __user *name, void __user *value,
			size_t size)
{
	char kname[XATTR_NAME_MAX + 1];
	void *kvalue = nullptr;
	ssize_t error;

	error = copy_xattr_name(kname, name);
	if (error)
		return error;
	if (size) {
		if (size > XATTR_SIZE_MAX)
			size = XATTR_SIZE_MAX;
		kvalue = xattr_buffer(size);
		if (!kvalue)
			return -ENOMEM;
	}
	error = vfs_getxattr(d, kname, kvalue, size);
	if (error > 0) {
		if (is_acl_name(kname))
			posix_acl_fix_xattr_to_user(kvalue, (size_t)error);
		if (size && copy_to_user(value, kvalue, (size_t)error))
			error = -EFAULT;
	} else if (error == -ERANGE && size >= XATTR_SIZE_MAX) {
		// The value could never fit any buffer.
		error = -E2BIG;
	}
	kvfree(kvalue);
	return error;
}

static ssize_t listxattr(struct dentry *d, char __user *list, size_t size)
{
	char *klist = nullptr;
	ssize_t error;

	if (size) {
		if (size > XATTR_LIST_MAX)
			size = XATTR_LIST_MAX;
		klist = (char *)xattr_buffer(size);
		if (!klist)
			return -ENOMEM;
	}
	error = vfs_listxattr(d, klist, size);
	if (error > 0) {
		if (size && copy_to_user(list, klist, (size_t)error))
			error = -EFAULT;
	} else if (error == -ERANGE && size >= XATTR_LIST_MAX) {
		error = -E2BIG;
	}
	kvfree(klist);
	return error;
}

static long removexattr(struct dentry *d, const char __user *name)
{
	char kname[XATTR_NAME_MAX + 1];
	int error = copy_xattr_name(kname, name);

	if (error)
		return error;
	return vfs_removexattr(d, kname);
}

// Every call of the family names its object by path (following a last link or not) or by
// descriptor, and the ones that change the object need the mount writable.
enum xattr_op { XATTR_OP_SET, XATTR_OP_GET, XATTR_OP_LIST, XATTR_OP_REMOVE };

struct xattr_call {
	enum xattr_op op;
	const char __user *name;
	void __user *value;
	size_t size;
	int flags;
};

static long xattr_call_on(struct dentry *d, const struct xattr_call *c)
{
	switch (c->op) {
	case XATTR_OP_SET:
		return setxattr(d, c->name, c->value, c->size, c->flags);
	case XATTR_OP_GET:
		return getxattr(d, c->name, c->value, c->size);
	case XATTR_OP_LIST:
		return listxattr(d, (char __user *)c->value, c->size);
	case XATTR_OP_REMOVE:
		return removexattr(d, c->name);
	}
	return -EINVAL;
}

static bool xattr_call_writes(const struct xattr_call *c)
{
	return c->op == XATTR_OP_SET || c->op == XATTR_OP_REMOVE;
}

static long path_xattr(const char __user *pathname, unsigned int lookup_flags,
		       const struct xattr_call *c)
{
	struct path path;
	long error;
retry:
	error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
	if (error)
		return error;
	if (xattr_call_writes(c)) {
		error = mnt_want_write(path.mnt);
		if (!error) {
			error = xattr_call_on(path.dentry, c);
			mnt_drop_write(path.mnt);
		}
	} else {
		error = xattr_call_on(path.dentry, c);
	}
	path_put(&path);
	if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
		lookup_flags |= LOOKUP_REVAL;
		goto retry;
	}
	return error;
}

static long fd_xattr(int fd, const struct xattr_call *c)
{
	struct fd f = fdget((unsigned)fd);
	long error = -EBADF;

	if (!f.file)
		return error;
	if (xattr_call_writes(c)) {
		error = mnt_want_write_file(f.file);
		if (!error) {
			error = xattr_call_on(f.file->f_path.dentry, c);
			mnt_drop_write_file(f.file);
		}
	} else {
		error = xattr_call_on(f.file->f_path.dentry, c);
	}
	fdput(f);
	return error;
}

#define XATTR_SET(name, value, size, flags) \
	{ XATTR_OP_SET, name, const_cast<void __user *>(value), size, flags }
#define XATTR_GET(name, value, size) { XATTR_OP_GET, name, value, size, 0 }
#define XATTR_LIST(list, size) { XATTR_OP_LIST, nullptr, list, size, 0 }
#define XATTR_REMOVE(name) { XATTR_OP_REMOVE, name, nullptr, 0, 0 }

SYSCALL_DEFINE5(setxattr, const char __user *, pathname, const char __user *, name,
		const void __user *, value, size_t, size, int, flags)
{
	const struct xattr_call c = XATTR_SET(name, value, size, flags);

	return path_xattr(pathname, LOOKUP_FOLLOW, &c);
}

SYSCALL_DEFINE5(lsetxattr, const char __user *, pathname, const char __user *, name,
		const void __user *, value, size_t, size, int, flags)
{
	const struct xattr_call c = XATTR_SET(name, value, size, flags);

	return path_xattr(pathname, 0, &c);
}

SYSCALL_DEFINE5(fsetxattr, int, fd, const char __user *, name, const void __user *, value,
		size_t, size, int, flags)
{
	const struct xattr_call c = XATTR_SET(name, value, size, flags);

	return fd_xattr(fd, &c);
}

SYSCALL_DEFINE4(getxattr, const char __user *, pathname, const char __user *, name,
		void __user *, value, size_t, size)
{
	const struct xattr_call c = XATTR_GET(name, value, size);

	return path_xattr(pathname, LOOKUP_FOLLOW, &c);
}

SYSCALL_DEFINE4(lgetxattr, const char __user *, pathname, const char __user *, name,
		void __user *, value, size_t, size)
{
	const struct xattr_call c = XATTR_GET(name, value, size);

	return path_xattr(pathname, 0, &c);
}

SYSCALL_DEFINE4(fgetxattr, int, fd, const char __user *, name, void __user *, value, size_t, size)
{
	const struct xattr_call c = XATTR_GET(name, value, size);

	return fd_xattr(fd, &c);
}

SYSCALL_DEFINE3(listxattr, const char __user *, pathname, char __user *, list, size_t, size)
{
	const struct xattr_call c = XATTR_LIST(list, size);

	return path_xattr(pathname, LOOKUP_FOLLOW, &c);
}

SYSCALL_DEFINE3(llistxattr, const char __user *, pathname, char __user *, list, size_t, size)
{
	const struct xattr_call c = XATTR_LIST(list, size);

	return path_xattr(pathname, 0, &c);
}

SYSCALL_DEFINE3(flistxattr, int, fd, char __user *, list, size_t, size)
{
	const struct xattr_call c = XATTR_LIST(list, size);

	return fd_xattr(fd, &c);
}

SYSCALL_DEFINE2(removexattr, const char __user *, pathname, const char __user *, name)
{
	const struct xattr_call c = XATTR_REMOVE(name);

	return path_xattr(pathname, LOOKUP_FOLLOW, &c);
}

SYSCALL_DEFINE2(lremovexattr, const char __user *, pathname, const char __user *, name)
{
	const struct xattr_call c = XATTR_REMOVE(name);

	return path_xattr(pathname, 0, &c);
}

SYSCALL_DEFINE2(fremovexattr, int, fd, const char __user *, name)
{
	const struct xattr_call c = XATTR_REMOVE(name);

	return fd_xattr(fd, &c);
}

// ---- handler tables ----

static const struct xattr_handler *xattr_resolve_name(const struct xattr_handler *const *handlers,
						      const char **name)
{
	const struct xattr_handler *handler;

	if (!*name || !handlers)
		return nullptr;
	for (; (handler = *handlers); handlers++) {
		size_t len = strlen(handler->prefix);

		if (!strncmp(*name, handler->prefix, len)) {
			*name += len;
			return handler;
		}
	}
	return nullptr;
}

ssize_t generic_getxattr(struct dentry *dentry, const char *name, void *buffer, size_t size)
{
	const struct xattr_handler *handler =
		xattr_resolve_name(sb_xattr_handlers(dentry->d_sb), &name);

	if (!handler)
		return -EOPNOTSUPP;
	return handler->get(dentry, name, buffer, size, handler->flags);
}

ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size)
{
	const struct xattr_handler *const *handlers = sb_xattr_handlers(dentry->d_sb);
	const struct xattr_handler *handler;
	size_t size = 0;

	if (!handlers)
		return 0;
	if (!buffer) {
		for (; (handler = *handlers); handlers++)
			if (handler->list)
				size += handler->list(dentry, nullptr, 0, nullptr, 0, handler->flags);
		return (ssize_t)size;
	}
	char *buf = buffer;

	for (; (handler = *handlers); handlers++) {
		if (!handler->list)
			continue;
		size = handler->list(dentry, buf, buffer_size, nullptr, 0, handler->flags);
		if (size > buffer_size)
			return -ERANGE;
		buf += size;
		buffer_size -= size;
	}
	return buf - buffer;
}

int generic_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
		     int flags)
{
	const struct xattr_handler *handler;

	// An empty value is a value: it must not read as a removal.
	if (size == 0)
		value = "";
	handler = xattr_resolve_name(sb_xattr_handlers(dentry->d_sb), &name);
	if (!handler)
		return -EOPNOTSUPP;
	return handler->set(dentry, name, value, size, flags, handler->flags);
}

int generic_removexattr(struct dentry *dentry, const char *name)
{
	const struct xattr_handler *handler =
		xattr_resolve_name(sb_xattr_handlers(dentry->d_sb), &name);

	if (!handler)
		return -EOPNOTSUPP;
	return handler->set(dentry, name, nullptr, 0, XATTR_REPLACE, handler->flags);
}

// ---- in-memory lists ----

struct simple_xattr *simple_xattr_alloc(const void *value, size_t size)
{
	struct simple_xattr *new_xattr;
	size_t len;

	if (__builtin_add_overflow(sizeof(*new_xattr), size, &len))
		return nullptr;
	new_xattr = (struct simple_xattr *)kmalloc(len, GFP_KERNEL | __GFP_NOWARN);
	if (!new_xattr)
		return nullptr;
	new_xattr->size = size;
	memcpy(new_xattr->value, value, size);
	return new_xattr;
}

static void simple_xattr_free(struct simple_xattr *x)
{
	kfree(x->name);
	kfree(x);
}

int simple_xattr_get(struct simple_xattrs *xattrs, const char *name, void *buffer, size_t size)
{
	struct simple_xattr *xattr;
	int ret = -ENODATA;

	spin_lock(&xattrs->lock);
	list_for_each_entry(xattr, &xattrs->head, list) {
		if (strcmp(name, xattr->name))
			continue;
		ret = (int)xattr->size;
		if (buffer) {
			if (size < xattr->size)
				ret = -ERANGE;
			else
				memcpy(buffer, xattr->value, xattr->size);
		}
		break;
	}
	spin_unlock(&xattrs->lock);
	return ret;
}

static int __simple_xattr_set(struct simple_xattrs *xattrs, const char *name, const void *value,
			      size_t size, int flags)
{
	struct simple_xattr *xattr;
	struct simple_xattr *new_xattr = nullptr;
	int err = 0;

	if (value) {
		new_xattr = simple_xattr_alloc(value, size);
		if (!new_xattr)
			return -ENOMEM;
		new_xattr->name = kstrdup(name, GFP_KERNEL);
		if (!new_xattr->name) {
			kfree(new_xattr);
			return -ENOMEM;
		}
	}
	spin_lock(&xattrs->lock);
	list_for_each_entry(xattr, &xattrs->head, list) {
		if (strcmp(name, xattr->name))
			continue;
		if (flags & XATTR_CREATE) {
			xattr = new_xattr;
			err = -EEXIST;
		} else if (new_xattr) {
			list_replace(&xattr->list, &new_xattr->list);
		} else {
			list_del(&xattr->list);
		}
		goto out;
	}
	if ((flags & XATTR_REPLACE) || !new_xattr) {
		xattr = new_xattr;
		err = -ENODATA;
	} else {
		list_add(&new_xattr->list, &xattrs->head);
		xattr = nullptr;
	}
out:
	spin_unlock(&xattrs->lock);
	if (xattr)
		simple_xattr_free(xattr);
	return err;
}

int simple_xattr_set(struct simple_xattrs *xattrs, const char *name, const void *value,
		     size_t size, int flags)
{
	if (size == 0)
		value = "";
	return __simple_xattr_set(xattrs, name, value, size, flags);
}

int simple_xattr_remove(struct simple_xattrs *xattrs, const char *name)
{
	return __simple_xattr_set(xattrs, name, nullptr, 0, XATTR_REPLACE);
}

ssize_t simple_xattr_list(struct simple_xattrs *xattrs, char *buffer, size_t size)
{
	bool trusted = capable(CAP_SYS_ADMIN);
	struct simple_xattr *xattr;
	size_t used = 0;
	ssize_t ret = 0;

	spin_lock(&xattrs->lock);
	list_for_each_entry(xattr, &xattrs->head, list) {
		size_t len;

		// Names the caller could not read are not shown either.
		if (!trusted && has_prefix(xattr->name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN))
			continue;
		len = strlen(xattr->name) + 1;
		used += len;
		if (buffer) {
			if (size < used) {
				ret = -ERANGE;
				break;
			}
			memcpy(buffer, xattr->name, len);
			buffer += len;
		}
	}
	spin_unlock(&xattrs->lock);
	return ret ? ret : (ssize_t)used;
}

void simple_xattr_list_add(struct simple_xattrs *xattrs, struct simple_xattr *new_xattr)
{
	spin_lock(&xattrs->lock);
	list_add(&new_xattr->list, &xattrs->head);
	spin_unlock(&xattrs->lock);
}

void simple_xattrs_free(struct simple_xattrs *xattrs)
{
	struct simple_xattr *xattr, *node;

	list_for_each_entry_safe(xattr, node, &xattrs->head, list) {
		list_del(&xattr->list);
		simple_xattr_free(xattr);
	}
}
