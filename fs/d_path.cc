// Path names of directory entries: a location turned back into the name that reaches it from a
// root, built from the end of the buffer towards its start. rename_lock and mount_lock are read
// around the walk up, which is repeated when either changed meanwhile.
#include "internal.h"
#include <norvo/fs_struct.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/uaccess.h>
#include <norvo/syscalls.h>

static int prepend(char **buffer, int *buflen, const char *str, int namelen)
{
	*buflen -= namelen;
	if (*buflen < 0)
		return -ENAMETOOLONG;
	*buffer -= namelen;
	memcpy(*buffer, str, (size_t)namelen);
	return 0;
}

// Walks up from path to root (or to the top of the tree), prepending "/name" for each entry.
// Returns 0, 1 when the walk left the tree without meeting root (a detached or outside
// location), 2 for an entry that belongs to no tree, or -ENAMETOOLONG.
static int prepend_path(const struct path *path, const struct path *root, char **buffer,
			int *buflen)
{
	struct dentry *dentry;
	struct vfsmount *vfsmnt;
	struct mount *mnt;
	int error;
	unsigned seq_r, seq_m;
	char *bptr;
	int blen;

restart:
	bptr = *buffer;
	blen = *buflen;
	error = 0;
	seq_m = read_seqbegin(&mount_lock);
	seq_r = read_seqbegin(&rename_lock);
	spin_lock(&dcache_lock);
	dentry = path->dentry;
	vfsmnt = path->mnt;
	mnt = real_mount(vfsmnt);
	while (dentry != root->dentry || vfsmnt != root->mnt) {
		struct dentry *parent;

		if (dentry == vfsmnt->mnt_root || IS_ROOT(dentry)) {
			struct mount *parent_mnt = mnt->mnt_parent;
			if (mnt != parent_mnt) {
				dentry = mnt->mnt_mountpoint;
				mnt = parent_mnt;
				vfsmnt = &mnt->mnt;
				continue;
			}
			error = (dentry == vfsmnt->mnt_root) ? 1 : 2;
			break;
		}
		parent = dentry->d_parent;
		error = prepend(&bptr, &blen, (const char *)dentry->d_name.name,
				(int)dentry->d_name.len);
		if (!error)
			error = prepend(&bptr, &blen, "/", 1);
		if (error)
			break;
		dentry = parent;
	}
	spin_unlock(&dcache_lock);
	if (read_seqretry(&rename_lock, seq_r) || read_seqretry(&mount_lock, seq_m))
		goto restart;
	if (error >= 0 && bptr == *buffer) {
		if (--blen < 0)
			error = -ENAMETOOLONG;
		else
			*--bptr = '/';
	}
	*buffer = bptr;
	*buflen = blen;
	return error;
}

char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen)
{
	char *res = buf + buflen;
	int error;

	prepend(&res, &buflen, "\0", 1);
	error = prepend_path(path, root, &res, &buflen);
	if (error < 0)
		return (char *)ERR_PTR(error);
	if (error > 0)
		return nullptr;
	return res;
}

char *d_absolute_path(const struct path *path, char *buf, int buflen)
{
	struct path root = {};
	char *res = buf + buflen;
	int error;

	prepend(&res, &buflen, "\0", 1);
	error = prepend_path(path, &root, &res, &buflen);
	if (error > 1)
		error = -EINVAL;
	if (error < 0)
		return (char *)ERR_PTR(error);
	return res;
}

// An entry that was removed still has a path: it carries " (deleted)".
char *d_path(const struct path *path, char *buf, int buflen)
{
	char *res = buf + buflen;
	struct path root;
	int error;

	if (path->dentry->d_op && path->dentry->d_op->d_dname && (!IS_ROOT(path->dentry) ||
								   path->dentry != path->mnt->mnt_root))
		return path->dentry->d_op->d_dname(path->dentry, buf, buflen);
	get_fs_root(current->fs, &root);
	error = prepend(&res, &buflen, "\0", 1);
	if (!error && d_unlinked_stable(path->dentry))
		error = prepend(&res, &buflen, " (deleted)", 10);
	if (!error)
		error = prepend_path(path, &root, &res, &buflen);
	path_put(&root);
	if (error < 0)
		res = (char *)ERR_PTR(error);
	return res;
}

char *dentry_path_raw(struct dentry *dentry, char *buf, int buflen)
{
	char *end = buf + buflen;
	char *retval;
	unsigned seq;

restart:
	end = buf + buflen;
	int len = buflen;
	seq = read_seqbegin(&rename_lock);
	spin_lock(&dcache_lock);
	prepend(&end, &len, "\0", 1);
	if (buflen < 1)
		goto Elong;
	retval = end - 1;
	*retval = '/';
	while (!IS_ROOT(dentry)) {
		struct dentry *parent = dentry->d_parent;
		if (prepend(&end, &len, (const char *)dentry->d_name.name, (int)dentry->d_name.len) ||
		    prepend(&end, &len, "/", 1))
			goto Elong;
		retval = end;
		dentry = parent;
	}
	spin_unlock(&dcache_lock);
	if (read_seqretry(&rename_lock, seq))
		goto restart;
	return retval;
Elong:
	spin_unlock(&dcache_lock);
	return (char *)ERR_PTR(-ENAMETOOLONG);
}

// The working directory's path. A directory outside the root (after a chroot) is given with
// "(unreachable)" in front; a removed one is -ENOENT.
SYSCALL_DEFINE2(getcwd, char __user *, buf, unsigned long, size)
{
	char *page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	struct path pwd, root;
	long error;

	if (!page)
		return -ENOMEM;
	get_fs_root(current->fs, &root);
	get_fs_pwd(current->fs, &pwd);
	error = -ENOENT;
	if (!d_unlinked_stable(pwd.dentry)) {
		unsigned long len;
		char *cwd = page + PAGE_SIZE;
		int buflen = PAGE_SIZE;

		prepend(&cwd, &buflen, "\0", 1);
		error = prepend_path(&pwd, &root, &cwd, &buflen);
		if (error < 0)
			goto out;
		if (error > 0) {
			error = prepend(&cwd, &buflen, "(unreachable)", 13);
			if (error)
				goto out;
		}
		error = -ERANGE;
		len = (unsigned long)(PAGE_SIZE + page - cwd);
		if (len <= size) {
			error = (long)len;
			if (copy_to_user(buf, cwd, len))
				error = -EFAULT;
		}
	}
out:
	path_put(&pwd);
	path_put(&root);
	kfree(page);
	return error;
}

// For d_dname operations: the name formatted at the end of the buffer, where the path builders
// expect the last component.
char *dynamic_dname(struct dentry *, char *buffer, int buflen, const char *fmt, ...)
{
	va_list args;
	char temp[64];
	int sz;

	va_start(args, fmt);
	sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
	va_end(args);
	if (sz > (int)sizeof(temp) || sz > buflen)
		return (char *)ERR_PTR(-ENAMETOOLONG);
	buffer += buflen - sz;
	return (char *)memcpy(buffer, temp, sz);
}
