// Opening by path: the last component of an open (looked up, created or atomically opened by
// the file system), the checks an open makes, O_TMPFILE, and the entry points of open.
//
// The walk up to the last component is the one of namei.cc, lock-free first; the last
// component of a creating open is looked up and created under the parent's i_mutex.
#include <norvo/fsnotify.h>
#include "internal.h"
#include "dcache_rcu.h"
#include "namei_internal.h"
#include <norvo/namei.h>
#include <norvo/stringhash.h>
#include <norvo/filelock.h>
#include <norvo/posix_acl.h>
#include <norvo/fs_struct.h>
#include <norvo/fdtable.h>
#include <norvo/pagemap.h>
#include <norvo/highmem.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/bug.h>
#include <norvo/uaccess.h>
#include <norvo/syscalls.h>
#include <norvo/init.h>
#include <norvo/rcupdate.h>
#include <norvo/percpu.h>
#include <norvo/lockdep.h>
#include <norvo/audit.h>

// ---- opening by path ----

static int may_open(const struct path *path, int acc_mode, int flag)
{
	struct dentry *dentry = path->dentry;
	struct inode *inode = dentry->d_inode;
	int error;

	if (!inode)
		return -ENOENT;
	switch (inode->i_mode & S_IFMT) {
	case S_IFLNK:
		return -ELOOP;
	case S_IFDIR:
		if (acc_mode & MAY_WRITE)
			return -EISDIR;
		break;
	case S_IFBLK:
	case S_IFCHR:
		if (path->mnt->mnt_flags & MNT_NODEV)
			return -EACCES;
		[[fallthrough]];
	case S_IFIFO:
	case S_IFSOCK:
		flag &= ~O_TRUNC;
		break;
	}
	error = inode_permission(inode, acc_mode);
	if (error)
		return error;
	if (IS_APPEND(inode)) {
		if ((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND))
			return -EPERM;
		if (flag & O_TRUNC)
			return -EPERM;
	}
	if ((flag & O_NOATIME) && !inode_owner_or_capable(inode))
		return -EPERM;
	return break_lease(inode, (unsigned)flag);
}

static int handle_truncate(struct file *filp)
{
	const struct path *path = &filp->f_path;
	int error = get_write_access(path->dentry->d_inode);

	if (error)
		return error;
	error = do_truncate(path->dentry, 0, ATTR_MTIME | ATTR_CTIME | ATTR_OPEN, filp);
	put_write_access(path->dentry->d_inode);
	return error;
}

// What the file's dentry holds while a file system's atomic_open runs: it must replace it.
#define DENTRY_NOT_SET ((struct dentry *)~0UL)

// Creation rights in the directory, asked before a file system creates in it on its own.
static int may_o_create(struct inode *dir)
{
	return inode_permission(dir, MAY_WRITE | MAY_EXEC);
}

// The last component handed to the directory's atomic_open, with the directory locked and the
// component not in the cache. Returns 0 when the file system opened the file (the file is then
// set up and checked), 1 with the dentry to go on with in *res (negative or positive, created
// by this open if *opened says so), or a negative error. Refusals of creation found here are
// kept and given back only where the open would otherwise fail for a reason that hides them.
static int atomic_open_last(struct nameidata *nd, struct dentry *dentry, struct file *file,
			    const struct open_flags *op, bool got_write, int *opened,
			    struct dentry **res)
{
	struct inode *dir = nd->path.dentry->d_inode;
	unsigned open_flag = (unsigned)op->open_flag;
	umode_t mode = op->mode;
	int create_error = 0;
	bool excl;
	int error;

	lockdep_assert_held(&dir->i_mutex);
	BUG_ON(dentry->d_inode);
	if (unlikely(IS_DEADDIR(dir))) {
		error = -ENOENT;
		goto out;
	}
	// The access mode 3 asks for read and write access: as far as the file system is
	// concerned that is read-write.
	if ((open_flag & O_ACCMODE) == 3)
		open_flag--;
	if ((open_flag & O_CREAT) && !IS_POSIXACL(dir))
		mode &= ~current_umask();
	excl = (open_flag & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT);
	if (excl)
		open_flag &= ~O_TRUNC;

	if ((open_flag & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) && !got_write) {
		if (!(open_flag & O_CREAT))
			goto no_open;
		create_error = -EROFS;
		if (open_flag & (O_EXCL | O_TRUNC))
			goto no_open;
		open_flag &= ~O_CREAT;
	}
	if (open_flag & O_CREAT) {
		error = may_o_create(dir);
		if (error) {
			create_error = error;
			if (open_flag & O_EXCL)
				goto no_open;
			open_flag &= ~O_CREAT;
		}
	}
	if (nd->flags & LOOKUP_DIRECTORY)
		open_flag |= O_DIRECTORY;

	file->f_path.mnt = nd->path.mnt;
	file->f_path.dentry = DENTRY_NOT_SET;
	error = dir->i_op->atomic_open(dir, dentry, file, open_flag, mode, opened);
	if (!(*opened & FILE_OPENED)) {
		struct dentry *given = file->f_path.dentry;

		// The walk's cleanup tells an opened file by its dentry: an unopened one has none.
		file->f_path.mnt = nullptr;
		file->f_path.dentry = nullptr;
		if (error == 1) {
			if (given == DENTRY_NOT_SET) {
				WARN_ON(1);
				error = -EIO;
				goto out;
			}
			if (given) {
				dput(dentry);
				dentry = given;
			}
		} else if (error == 0) {
			// Said it opened, but did not.
			WARN_ON(1);
			error = -EIO;
			goto out;
		}
	}
	if (error < 0) {
		if (create_error && error == -ENOENT)
			error = create_error;
		goto out;
	}
	if (error == 0) {
		int acc_mode = op->acc_mode;

		if (*opened & FILE_CREATED) {
			WARN_ON(!(open_flag & O_CREAT));
			fsnotify_create(dir, file->f_path.dentry);
			audit_inode_child(dir, file->f_path.dentry, AUDIT_TYPE_CHILD_CREATE);
			acc_mode = MAY_OPEN;
		}
		dput(dentry);
		return may_open(&file->f_path, acc_mode, (int)open_flag);
	}
	// Not opened: the dentry is ours to go on with.
	if (*opened & FILE_CREATED) {
		fsnotify_create(dir, dentry);
		audit_inode_child(dir, dentry, AUDIT_TYPE_CHILD_CREATE);
	}
	if (d_is_negative(dentry)) {
		WARN_ON(*opened & FILE_CREATED);
		if (create_error) {
			error = create_error;
			goto out;
		}
	} else if (excl && !(*opened & FILE_CREATED)) {
		error = -EEXIST;
		goto out;
	}
	*res = dentry;
	return 1;

no_open:
	// The file system was not asked: the component is looked up as usual.
	if (d_unhashed(dentry) && dir->i_op->lookup) {
		struct dentry *found = dir->i_op->lookup(dir, dentry, nd->flags);

		if (IS_ERR(found)) {
			error = (int)PTR_ERR(found);
			goto out;
		}
		if (found) {
			dput(dentry);
			dentry = found;
		}
	}
	if (create_error) {
		if ((open_flag & O_EXCL) || d_is_negative(dentry) ||
		    (d_is_reg(dentry) && (open_flag & O_TRUNC))) {
			error = create_error;
			goto out;
		}
	}
	*res = dentry;
	return 1;

out:
	dput(dentry);
	return error;
}

// The last component of an open: looked up, or created under O_CREAT, then opened. Returns 1
// when it is a symbolic link to follow, left referenced in *link: the caller follows it and
// comes back here for the last component of its body, so that O_CREAT through a dangling link
// creates the link's target.
static int do_last(struct nameidata *nd, struct file *file, const struct open_flags *op,
		   struct path *link, struct filename *name)
{
	int open_flag = op->open_flag;
	bool will_truncate = (open_flag & O_TRUNC) != 0;
	bool got_write = false;
	int acc_mode = op->acc_mode;
	struct dentry *dir = nd->path.dentry;
	struct path path;
	int error;

	nd->flags &= ~LOOKUP_PARENT;
	nd->flags |= op->intent;

	if (nd->last_type != LAST_NORM) {
		// ".", "..", the root, or where a jumping link placed the walk.
		error = walk_component(nd, 0, link);
		if (error)
			return error;
		goto finish_lookup;
	}
	if (!(open_flag & O_CREAT)) {
		if (nd->last.name[nd->last.len])
			nd->flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
		// A path-only open of a final link that is not to be followed opens the link.
		error = walk_component(nd, !(open_flag & O_PATH) || (nd->flags & LOOKUP_FOLLOW),
				       link);
		if (error)
			return error;
		goto finish_lookup;
	}

	// Creation: no trailing slash.
	if (nd->last.name[nd->last.len])
		return -EISDIR;
	// Creating locks the directory: that takes references.
	if (nd->flags & LOOKUP_RCU) {
		error = unlazy_walk(nd, nullptr, 0);
		if (error)
			return error;
		dir = nd->path.dentry;
	}
	audit_inode(name, dir, 1);

	if (open_flag & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) {
		error = mnt_want_write(nd->path.mnt);
		if (!error)
			got_write = true;
	}
	inode_lock(dir->d_inode);
	if (dir->d_inode->i_op->atomic_open && (nd->flags & LOOKUP_OPEN)) {
		// A file system that creates and opens in one step gets the component unless
		// the cache knows it already.
		struct dentry *dentry = d_lookup(dir, &nd->last);

		if (!dentry || d_is_negative(dentry)) {
			int opened = 0;

			if (!dentry)
				dentry = d_alloc(dir, &nd->last);
			if (!dentry) {
				inode_unlock(dir->d_inode);
				error = -ENOMEM;
				goto out_drop_write;
			}
			error = atomic_open_last(nd, dentry, file, op, got_write, &opened,
						 &path.dentry);
			inode_unlock(dir->d_inode);
			if (error < 0)
				goto out_drop_write;
			if (error == 0) {
				// Opened by the file system: a new file has nothing to truncate.
				if ((opened & FILE_CREATED) || !d_is_reg(file->f_path.dentry))
					will_truncate = false;
				if (!(opened & FILE_CREATED))
					audit_inode(name, file->f_path.dentry, 0);
				goto opened;
			}
			path.mnt = nd->path.mnt;
			if (opened & FILE_CREATED) {
				will_truncate = false;
				acc_mode = MAY_OPEN;
				__path_put(&nd->path);
				nd->path.dentry = path.dentry;
				nd->path.mnt = mntget(path.mnt);
				nd->inode = path.dentry->d_inode;
				goto finish_open_created;
			}
			if (d_is_negative(path.dentry)) {
				dput(path.dentry);
				error = -ENOENT;
				goto out_drop_write;
			}
			goto found_unlocked;
		}
		path.dentry = dentry;
	} else {
		path.dentry = __lookup_hash(&nd->last, dir, nd->flags);
	}
	if (IS_ERR(path.dentry)) {
		error = (int)PTR_ERR(path.dentry);
		inode_unlock(dir->d_inode);
		goto out_drop_write;
	}
	path.mnt = nd->path.mnt;
	if (d_is_negative(path.dentry)) {
		umode_t mode = op->mode;
		if (!got_write) {
			error = -EROFS;
			goto out_unlock_dput;
		}
		if (!IS_POSIXACL(dir->d_inode))
			mode &= ~current_umask();
		error = vfs_create(dir->d_inode, path.dentry, mode, open_flag & O_EXCL);
		if (error)
			goto out_unlock_dput;
		inode_unlock(dir->d_inode);
		// A new file is empty: nothing to truncate, and it was created with the rights.
		will_truncate = false;
		acc_mode = 0;
		__path_put(&nd->path);
		nd->path.dentry = path.dentry;
		nd->path.mnt = mntget(path.mnt);
		nd->inode = path.dentry->d_inode;
		goto finish_open_created;
	}
	inode_unlock(dir->d_inode);
found_unlocked:
	if (got_write) {
		mnt_drop_write(nd->path.mnt);
		got_write = false;
	}
	if ((open_flag & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT)) {
		dput(path.dentry);
		return -EEXIST;
	}
	mntget(path.mnt);
	error = follow_managed(&path, nd, nd->flags);
	if (unlikely(error)) {
		path_put(&path);
		return error;
	}
	if (d_is_symlink(path.dentry) && !(open_flag & O_PATH)) {
		*link = path;
		return 1;
	}
	__path_put(&nd->path);
	nd->path = path;
	nd->inode = path.dentry->d_inode;

finish_lookup:
	error = complete_walk(nd);
	if (error)
		return error;
	error = complete_lookup(nd);
	if (error)
		return error;
	// A file this open created keeps its name item as the creation.
	audit_inode(name, nd->path.dentry, 0);
	if ((open_flag & O_CREAT) && d_is_dir(nd->path.dentry))
		return -EISDIR;
	if ((nd->flags & LOOKUP_DIRECTORY) && !d_can_lookup(nd->path.dentry))
		return -ENOTDIR;
	if (!d_is_reg(nd->path.dentry))
		will_truncate = false;
	if (will_truncate) {
		error = mnt_want_write(nd->path.mnt);
		if (error)
			return error;
		got_write = true;
	}
finish_open_created:
	if (!(open_flag & O_PATH)) {
		error = may_open(&nd->path, acc_mode, open_flag);
		if (error)
			goto out_drop_write;
	}
	error = vfs_open(&nd->path, file, current_cred());
	if (error)
		goto out_drop_write;
opened:
	if (will_truncate) {
		error = handle_truncate(file);
		if (error)
			goto out_drop_write;
	}
out_drop_write:
	if (got_write)
		mnt_drop_write(nd->path.mnt);
	return error;

out_unlock_dput:
	inode_unlock(dir->d_inode);
	dput(path.dentry);
	goto out_drop_write;
}

// An unnamed file in the directory the whole name gives: it has no link until linkat gives it
// one, which it may only if it was not opened O_EXCL.
static int do_tmpfile(int dfd, struct filename *pathname, struct nameidata *nd, int flags,
		      const struct open_flags *op, struct file *file)
{
	static const struct qstr name = QSTR_INIT("/", 1);
	struct dentry *child;
	struct inode *dir;
	umode_t mode = op->mode;
	int error = path_lookupat(dfd, pathname->name, flags | LOOKUP_DIRECTORY, nd);

	if (error)
		return error;
	error = mnt_want_write(nd->path.mnt);
	if (error)
		goto out;
	dir = nd->path.dentry->d_inode;
	error = inode_permission(dir, MAY_WRITE | MAY_EXEC);
	if (error)
		goto out_drop_write;
	error = -EOPNOTSUPP;
	if (!dir->i_op->tmpfile)
		goto out_drop_write;
	error = -ENOMEM;
	child = d_alloc(nd->path.dentry, &name);
	if (!child)
		goto out_drop_write;
	dput(nd->path.dentry);
	nd->path.dentry = child;
	nd->flags &= ~LOOKUP_DIRECTORY;
	nd->flags |= op->intent;
	// Created like any other file: without the bits the caller's umask takes away.
	if (!IS_POSIXACL(dir))
		mode &= ~current_umask();
	error = dir->i_op->tmpfile(dir, child, mode);
	if (error)
		goto out_drop_write;
	nd->inode = child->d_inode;
	error = may_open(&nd->path, MAY_OPEN, op->open_flag);
	if (error)
		goto out_drop_write;
	error = vfs_open(&nd->path, file, current_cred());
	if (error)
		goto out_drop_write;
	if (!(op->open_flag & O_EXCL)) {
		struct inode *inode = child->d_inode;

		spin_lock(&inode->i_lock);
		inode->i_state |= I_LINKABLE;
		spin_unlock(&inode->i_lock);
	}
out_drop_write:
	mnt_drop_write(nd->path.mnt);
out:
	terminate_walk(nd);
	return error;
}

static struct file *path_openat(int dfd, struct filename *pathname, struct nameidata *nd,
				const struct open_flags *op, int flags)
{
	struct file *file = get_empty_filp();
	struct pending_link pl;
	int error;

	if (IS_ERR(file))
		return file;
	file->f_flags = op->open_flag;
	if (op->open_flag & __O_TMPFILE) {
		error = do_tmpfile(dfd, pathname, nd, flags, op, file);
		if (!error)
			audit_inode(pathname, file->f_path.dentry, 0);
		goto out_file;
	}
	error = path_init(dfd, pathname->name, flags, nd);
	if (error) {
		if (nd->root.mnt && !(flags & LOOKUP_ROOT))
			__path_put(&nd->root);
		goto out_file;
	}
	error = link_path_walk(pathname->name, nd);
	if (!error)
		error = do_last(nd, file, op, &pl.link, pathname);
	while (error == 1) {
		struct path next = {};

		if (!(nd->flags & LOOKUP_FOLLOW)) {
			__path_put(&pl.link);
			error = -ELOOP;
			break;
		}
		nd->flags |= LOOKUP_PARENT;
		nd->flags &= ~(LOOKUP_OPEN | LOOKUP_CREATE | LOOKUP_EXCL);
		error = follow_trailing_link(&pl, nd);
		if (!error)
			error = do_last(nd, file, op, &next, pathname);
		put_link(&pl);
		pl.link = next;
	}
	terminate_walk(nd);
out_file:
	if (error) {
		if (file->f_path.dentry)
			fput(file);
		else
			put_filp(file);
		return (struct file *)ERR_PTR(error);
	}
	return file;
}

struct file *do_filp_open(int dfd, struct filename *pathname, const struct open_flags *op)
{
	struct nameidata nd;
	struct file *file = path_openat(dfd, pathname, &nd, op, op->lookup_flags | LOOKUP_RCU);

	if (unlikely(file == ERR_PTR(-ECHILD)))
		file = path_openat(dfd, pathname, &nd, op, op->lookup_flags);
	return file;
}

struct file *do_file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *name,
			       const struct open_flags *op)
{
	struct nameidata nd;
	struct filename *filename = getname_kernel(name);
	struct file *file;

	if (IS_ERR(filename))
		return (struct file *)ERR_CAST(filename);
	nd.root.mnt = mnt;
	nd.root.dentry = dentry;
	file = path_openat(-1, filename, &nd, op, op->lookup_flags | LOOKUP_ROOT | LOOKUP_RCU);
	if (unlikely(file == ERR_PTR(-ECHILD))) {
		nd.root.mnt = mnt;
		nd.root.dentry = dentry;
		file = path_openat(-1, filename, &nd, op, op->lookup_flags | LOOKUP_ROOT);
	}
	putname(filename);
	return file;
}
