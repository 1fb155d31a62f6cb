// Entries by name: the checks and vfs_* operations that create, remove, link and rename
// entries, symbolic-link bodies kept in the page cache, creation by path, and the system calls
// that change directories.
//
// Order for two directories: the super block's s_vfs_rename_mutex, then the ancestor first
// (otherwise the source first).
#include <norvo/fsnotify.h>
#include <norvo/audit.h>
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

// ---- creation and removal checks ----

static int check_sticky(struct inode *dir, struct inode *inode)
{
	kuid_t fsuid = current_fsuid();

	// A non-zero result means the removal is refused. In a directory of mode 01777, a caller who
	// owns neither the entry nor the directory gets through only with CAP_FOWNER.
	if (!(dir->i_mode & S_ISVTX))
		return 0;
	if (uid_eq(inode->i_uid, fsuid) || uid_eq(dir->i_uid, fsuid))
		return 0;
	return !capable(CAP_FOWNER);
}

// Decides whether victim may leave dir, for rmdir, unlink and both sides of a rename. isdir is the
// kind the caller expects: a mismatch gives -ENOTDIR or -EISDIR. The callers here hold dir's inode
// lock, so the answer still stands when the file system is called.
static int may_delete(struct inode *dir, struct dentry *victim, bool isdir)
{
	struct inode *inode = victim->d_inode;
	int error;

	if (d_is_negative(victim))
		return -ENOENT;
	// A victim whose parent is some other directory is a caller's bug. The permission check below
	// would then be made on the wrong directory, so the kernel stops here.
	BUG_ON(victim->d_parent->d_inode != dir);
	audit_inode_child(dir, victim, AUDIT_TYPE_CHILD_DELETE);
	error = inode_permission(dir, MAY_WRITE | MAY_EXEC);
	if (error)
		return error;
	if (IS_APPEND(dir))
		return -EPERM;
	if (check_sticky(dir, inode) || IS_APPEND(inode) || IS_IMMUTABLE(inode) ||
	    (inode->i_flags & S_SWAPFILE))
		return -EPERM;
	if (isdir) {
		if (!d_is_dir(victim))
			return -ENOTDIR;
		if (IS_ROOT(victim))
			return -EBUSY;
	} else if (d_is_dir(victim)) {
		return -EISDIR;
	}
	// dir may have been removed after its path was looked up but before its lock was taken.
	// vfs_rmdir sets S_DEAD under that same lock, so the flag cannot change during the check.
	if (IS_DEADDIR(dir))
		return -ENOENT;
	return 0;
}

// The counterpart of may_delete for a name that must not exist yet. An existing inode is reported
// before permissions are checked, so a caller without write access still sees -EEXIST for a taken
// name.
static int may_create(struct inode *dir, struct dentry *child)
{
	if (child->d_inode)
		return -EEXIST;
	if (IS_DEADDIR(dir))
		return -ENOENT;
	return inode_permission(dir, MAY_WRITE | MAY_EXEC);
}

int vfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool want_excl)
{
	int error = may_create(dir, dentry);

	if (error)
		return error;
	if (!dir->i_op->create)
		return -EACCES;
	// Permission, set-id and sticky bits are kept and the type is forced to a regular file. This
	// is why mknodat can pass a mode whose type bits are 0.
	mode &= S_IALLUGO;
	mode |= S_IFREG;
	error = dir->i_op->create(dir, dentry, mode, want_excl);
	if (!error) {
		fsnotify_create(dir, dentry);
		audit_inode_child(dir, dentry, AUDIT_TYPE_CHILD_CREATE);
	}
	return error;
}

int vfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	int error = may_create(dir, dentry);

	if (error)
		return error;
	// Device nodes alone need the capability; FIFOs and sockets pass with plain write permission
	// on the directory.
	if ((S_ISCHR(mode) || S_ISBLK(mode)) && !capable(CAP_MKNOD))
		return -EPERM;
	if (!dir->i_op->mknod)
		return -EPERM;
	error = dir->i_op->mknod(dir, dentry, mode, dev);
	if (!error) {
		fsnotify_create(dir, dentry);
		audit_inode_child(dir, dentry, AUDIT_TYPE_CHILD_CREATE);
	}
	return error;
}

int vfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int error = may_create(dir, dentry);
	unsigned max_links = dir->i_sb->s_max_links;

	if (error)
		return error;
	if (!dir->i_op->mkdir)
		return -EPERM;
	// Set-id bits are dropped while the sticky bit stays: 06755 becomes 0755, and 01777 is
	// unchanged.
	mode &= (S_IRWXUGO | S_ISVTX);
	// A subdirectory's ".." adds a link to its parent, so the parent's count is what is limited.
	// An s_max_links of 0 means no limit is applied here.
	if (max_links && dir->i_nlink >= max_links)
		return -EMLINK;
	error = dir->i_op->mkdir(dir, dentry, mode);
	if (!error) {
		fsnotify_mkdir(dir, dentry);
		audit_inode_child(dir, dentry, AUDIT_TYPE_CHILD_CREATE);
	}
	return error;
}

int vfs_symlink(struct inode *dir, struct dentry *dentry, const char *oldname)
{
	int error = may_create(dir, dentry);

	if (error)
		return error;
	if (!dir->i_op->symlink)
		return -EPERM;
	error = dir->i_op->symlink(dir, dentry, oldname);
	if (!error) {
		fsnotify_create(dir, dentry);
		audit_inode_child(dir, dentry, AUDIT_TYPE_CHILD_CREATE);
	}
	return error;
}

// The directory is emptied of its mounts' reach first: a mount point cannot be removed.
int vfs_rmdir(struct inode *dir, struct dentry *dentry)
{
	int error = may_delete(dir, dentry, true);

	if (error)
		return error;
	if (!dir->i_op->rmdir)
		return -EPERM;
	// This reference covers the work under the victim's lock. It is dropped before d_delete, so
	// the caller must hold a reference of its own for the whole call.
	dget(dentry);
	inode_lock(dentry->d_inode);
	error = -EBUSY;
	if (d_mountpoint(dentry))
		goto out;
	error = dir->i_op->rmdir(dir, dentry);
	if (error)
		goto out;
	// Done only after the file system agreed. Cached children are dropped, S_DEAD makes later
	// may_create and may_delete calls on this directory return -ENOENT, and DCACHE_CANT_MOUNT bars
	// new mounts on it.
	shrink_dcache_parent(dentry);
	dentry->d_inode->i_flags |= S_DEAD;
	dentry->d_flags |= DCACHE_CANT_MOUNT;
out:
	inode_unlock(dentry->d_inode);
	dput(dentry);
	if (!error)
		d_delete(dentry);
	return error;
}

int vfs_unlink(struct inode *dir, struct dentry *dentry, struct inode **)
{
	struct inode *target = dentry->d_inode;
	int error = may_delete(dir, dentry, false);

	if (error)
		return error;
	if (!dir->i_op->unlink)
		return -EPERM;
	// The victim is locked after its parent, whose lock the caller already holds. The mount-point
	// test and the removal happen under this one lock.
	inode_lock(target);
	if (d_mountpoint(dentry))
		error = -EBUSY;
	else
		error = dir->i_op->unlink(dir, dentry);
	inode_unlock(target);
	// A dentry with this flag was renamed by NFS rather than removed, because the file is still in
	// use. The file still exists, so its dentry must not be deleted.
	if (!error && !(dentry->d_flags & DCACHE_NFSFS_RENAMED)) {
		// target is used here after its lock is released, so something must still hold the inode.
		// do_unlinkat takes an extra reference for this call.
		fsnotify_link_count(target);
		d_delete(dentry);
	}
	return error;
}

int vfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry,
	     struct inode **)
{
	struct inode *inode = old_dentry->d_inode;
	unsigned max_links = dir->i_sb->s_max_links;
	int error;

	if (!inode)
		return -ENOENT;
	error = may_create(dir, new_dentry);
	if (error)
		return error;
	// A directory entry can refer only to an inode of its own file system.
	if (dir->i_sb != inode->i_sb)
		return -EXDEV;
	if (IS_APPEND(inode) || IS_IMMUTABLE(inode))
		return -EPERM;
	if (!dir->i_op->link)
		return -EPERM;
	if (S_ISDIR(inode->i_mode))
		return -EPERM;
	// The link count is tested and raised under the inode's lock, so two links made at once cannot
	// both pass the limit. A count of 0 means the last name is already gone, and linking would
	// revive a removed file unless I_LINKABLE allows it.
	inode_lock(inode);
	if (inode->i_nlink == 0 && !(inode->i_state & I_LINKABLE))
		error = -ENOENT;
	else if (max_links && inode->i_nlink >= max_links)
		error = -EMLINK;
	else
		error = dir->i_op->link(old_dentry, dir, new_dentry);
	// An unnamed file that got its name is an ordinary file from now on.
	if (!error && (inode->i_state & I_LINKABLE)) {
		// i_state is guarded by i_lock, not by the inode lock held around it.
		spin_lock(&inode->i_lock);
		inode->i_state &= ~I_LINKABLE;
		spin_unlock(&inode->i_lock);
	}
	inode_unlock(inode);
	if (!error) {
		fsnotify_link(dir, inode, new_dentry);
		audit_inode_child(dir, new_dentry, AUDIT_TYPE_CHILD_CREATE);
	}
	return error;
}

// Locks the parents of a rename. When one parent lies below the other, it returns the child of the
// upper parent on the way down to the lower one. For /a/b and / that is /a, which the caller must
// neither move nor replace. With equal or unrelated parents it returns null.
struct dentry *lock_rename(struct dentry *p1, struct dentry *p2)
{
	struct dentry *p;

	if (p1 == p2) {
		inode_lock(p1->d_inode);
		return nullptr;
	}
	// Holding this mutex keeps other renames between directories from changing the tree, so the
	// ancestry found below stays true while the two locks are taken. Only p1's super block is
	// locked, so both directories must belong to it.
	mutex_lock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
	p = d_ancestor(p2, p1);
	if (p) {
		inode_lock(p2->d_inode);
		inode_lock(p1->d_inode);
		return p;
	}
	p = d_ancestor(p1, p2);
	if (p) {
		inode_lock(p1->d_inode);
		inode_lock(p2->d_inode);
		return p;
	}
	inode_lock(p1->d_inode);
	inode_lock(p2->d_inode);
	return nullptr;
}

void unlock_rename(struct dentry *p1, struct dentry *p2)
{
	inode_unlock(p1->d_inode);
	// Equal parents were locked once and without the mutex, so they must be released the same way.
	if (p1 != p2) {
		inode_unlock(p2->d_inode);
		mutex_unlock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
	}
}

// The source and target inodes of a rename, locked in address order so that two renames of the
// same pair cannot deadlock.
static void lock_two_inodes(struct inode *a, struct inode *b)
{
	// b is null when the target name does not exist yet, and then a alone is locked.
	if (b && b < a)
		swap(a, b);
	inode_lock(a);
	if (b && b != a)
		inode_lock(b);
}

static void unlock_two_inodes(struct inode *a, struct inode *b)
{
	inode_unlock(a);
	if (b && b != a)
		inode_unlock(b);
}

int vfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
	       struct dentry *new_dentry, struct inode **, unsigned int flags)
{
	int error;
	bool is_dir = d_is_dir(old_dentry);
	bool exchange = flags & RENAME_EXCHANGE;
	struct inode *source = old_dentry->d_inode;
	struct inode *target = new_dentry->d_inode;
	bool new_is_dir = target && d_is_dir(new_dentry);
	unsigned max_links = new_dir->i_sb->s_max_links;
	struct fsnotify_name old_name, new_name = {};

	// Two names of one inode: the rename succeeds and does nothing, so both hard links remain.
	if (source == target)
		return 0;
	error = may_delete(old_dir, old_dentry, is_dir);
	if (error)
		return error;
	if (!target) {
		error = may_create(new_dir, new_dentry);
	} else {
		if (flags & RENAME_NOREPLACE)
			return -EEXIST;
		// A replaced target must be of the source's kind: a directory over a file gives -ENOTDIR,
		// a file over a directory -EISDIR. In an exchange nothing is replaced, so the target is
		// checked against its own kind and the two may differ.
		error = may_delete(new_dir, new_dentry, exchange ? new_is_dir : is_dir);
	}
	if (error)
		return error;
	if (!old_dir->i_op->rename && !old_dir->i_op->rename2)
		return -EPERM;
	// The older rename method takes no flags, so a flag it could not honour is refused instead of
	// being ignored.
	if (flags && !old_dir->i_op->rename2)
		return -EINVAL;
	// Moving a directory to another parent rewrites its "..": that needs write permission.
	if (new_dir != old_dir) {
		if (is_dir) {
			error = inode_permission(source, MAY_WRITE);
			if (error)
				return error;
		}
		if (exchange && new_is_dir) {
			error = inode_permission(target, MAY_WRITE);
			if (error)
				return error;
		}
	}
	// The names are taken before the move, because afterwards each dentry carries its new name
	// while the notifications below still need the old one.
	fsnotify_name_take(&old_name, old_dentry);
	if (exchange)
		fsnotify_name_take(&new_name, new_dentry);
	dget(new_dentry);
	// A plain directory move locks just the target, if there is one; every other case locks both
	// inodes. The release after "out" repeats these conditions and must change together with them.
	if (!is_dir || exchange)
		lock_two_inodes(source, target);
	else if (target)
		inode_lock(target);
	error = -EBUSY;
	if (d_mountpoint(old_dentry) || d_mountpoint(new_dentry))
		goto out;
	error = -EMLINK;
	// Moving a directory in adds a link to its new parent through "..". If it replaces or swaps
	// with another directory the count stays level, so the limit matters only when the other side
	// is not a directory. In an exchange, old_dir may be the one that gains a directory.
	if (max_links && new_dir != old_dir) {
		if (is_dir && !new_is_dir && new_dir->i_nlink >= max_links)
			goto out;
		if (exchange && new_is_dir && !is_dir && old_dir->i_nlink >= max_links)
			goto out;
	}
	if (is_dir && target && !exchange)
		shrink_dcache_parent(new_dentry);
	if (old_dir->i_op->rename2)
		error = old_dir->i_op->rename2(old_dir, old_dentry, new_dir, new_dentry, flags);
	else
		error = old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry);
	if (error)
		goto out;
	// The replaced entry is gone: a directory is marked dead just as in vfs_rmdir, and nothing may
	// be mounted on the old dentry. In an exchange both entries live on, so neither is marked.
	if (target && !exchange) {
		if (is_dir)
			target->i_flags |= S_DEAD;
		new_dentry->d_flags |= DCACHE_CANT_MOUNT;
	}
	// File systems with this flag update the dentry tree inside their own rename method; a second
	// move here would undo or confuse that.
	if (!(old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE)) {
		if (exchange)
			d_exchange(old_dentry, new_dentry);
		else
			d_move(old_dentry, new_dentry);
	}
out:
	if (!is_dir || exchange)
		unlock_two_inodes(source, target);
	else if (target)
		inode_unlock(target);
	dput(new_dentry);
	if (!error) {
		// old_dentry now sits in new_dir under the new name, so it is paired with new_dir here. An
		// exchange reports a second move in the other direction.
		fsnotify_move(old_dir, new_dir, old_name.name, is_dir, exchange ? nullptr : target,
			      old_dentry);
		audit_inode_child(new_dir, old_dentry, AUDIT_TYPE_CHILD_CREATE);
		if (exchange) {
			fsnotify_move(new_dir, old_dir, new_name.name, new_is_dir, nullptr,
				      new_dentry);
			audit_inode_child(old_dir, new_dentry, AUDIT_TYPE_CHILD_CREATE);
		}
	}
	fsnotify_name_release(&old_name);
	fsnotify_name_release(&new_name);
	return error;
}

// ---- symbolic-link bodies in the page cache ----

int __page_symlink(struct inode *inode, const char *symname, int len, int)
{
	struct address_space *mapping = inode->i_mapping;
	struct page *page;
	void *fsdata = nullptr;
	char *kaddr;
	int err;

	// The length must stay below a page so that page_getlink has room for the NUL. With 4096-byte
	// pages the longest body is 4095 bytes.
	if (len < 0 || len >= (int)PAGE_CACHE_SIZE)
		return -ENAMETOOLONG;
	err = mapping->a_ops->write_begin(nullptr, mapping, 0, (unsigned)len, AOP_FLAG_UNINTERRUPTIBLE,
					  &page, &fsdata);
	if (err)
		return err;
	// Code between these two calls must not sleep; the copy is from kernel memory and takes no
	// page fault.
	kaddr = (char *)kmap_atomic(page);
	memcpy(kaddr, symname, (size_t)len);
	kunmap_atomic(kaddr);
	err = mapping->a_ops->write_end(nullptr, mapping, 0, (unsigned)len, (unsigned)len, page,
					fsdata);
	if (err < 0)
		return err;
	// A short write counts as failure, since a cut-off body would name a different target.
	if (err < len)
		return -EIO;
	mark_inode_dirty(inode);
	return 0;
}

int page_symlink(struct inode *inode, const char *symname, int len)
{
	return __page_symlink(inode, symname, len, 0);
}

// The body, NUL-terminated at the link's size (the page has room: a body is shorter than a
// page), kept mapped until page_put_link.
static char *page_getlink(struct dentry *dentry, struct page **ppage)
{
	struct inode *inode = dentry->d_inode;
	struct page *page;
	loff_t size = i_size_read(inode);
	char *kaddr;

	if (size >= (loff_t)PAGE_CACHE_SIZE)
		return (char *)ERR_PTR(-ENAMETOOLONG);
	// The page comes back with a reference. On success the caller owes a kunmap and a
	// page_cache_release; on failure *ppage is left alone and nothing is owed.
	page = read_mapping_page(inode->i_mapping, 0, nullptr);
	if (IS_ERR(page))
		return (char *)ERR_CAST(page);
	*ppage = page;
	kaddr = (char *)kmap(page);
	kaddr[size] = 0;
	return kaddr;
}

const char *page_follow_link_light(struct dentry *dentry, void **cookie)
{
	struct page *page = nullptr;
	char *res = page_getlink(dentry, &page);

	// The cookie is the page that page_put_link must unmap and release. It is set only on success,
	// so put_link must not be called after an error.
	if (!IS_ERR(res))
		*cookie = page;
	return res;
}

void page_put_link(struct inode *, void *cookie)
{
	struct page *page = (struct page *)cookie;

	kunmap(page);
	page_cache_release(page);
}

// Copies at most buflen bytes and adds no NUL, as readlink requires. A body of "abcdef" with a
// buflen of 4 stores "abcd" and returns 4, with no sign that it was cut.
int vfs_readlink(struct dentry *, char __user *buffer, int buflen, const char *link)
{
	int len = (int)strlen(link);

	if (len > buflen)
		len = buflen;
	if (copy_to_user(buffer, link, (unsigned long)len))
		len = -EFAULT;
	return len;
}

int page_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
	struct page *page = nullptr;
	char *s = page_getlink(dentry, &page);
	int res;

	if (IS_ERR(s))
		return (int)PTR_ERR(s);
	res = vfs_readlink(dentry, buffer, buflen, s);
	kunmap(page);
	page_cache_release(page);
	return res;
}

int generic_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
	void *cookie = nullptr;
	struct inode *inode = dentry->d_inode;
	const char *link = inode->i_op->follow_link(dentry, &cookie);
	int res;

	if (IS_ERR(link))
		return (int)PTR_ERR(link);
	res = vfs_readlink(dentry, buffer, buflen, link);
	// put_link is optional: simple_follow_link returns a string that belongs to the inode and
	// leaves nothing to release.
	if (inode->i_op->put_link)
		inode->i_op->put_link(inode, cookie);
	return res;
}

const char *simple_follow_link(struct dentry *dentry, void **)
{
	return dentry->d_inode->i_link;
}

const struct inode_operations page_symlink_inode_operations = {
	.follow_link = page_follow_link_light,
	.readlink = page_readlink,
	.put_link = page_put_link,
};

const struct inode_operations simple_symlink_inode_operations = {
	.follow_link = simple_follow_link,
	.readlink = generic_readlink,
};

// ---- creating by path ----

static struct dentry *filename_create(int dfd, struct filename *name, struct path *path,
				      unsigned int lookup_flags)
{
	struct dentry *dentry = (struct dentry *)ERR_PTR(-EEXIST);
	// last is a slice of the full pathname, not a string of its own. For "a/new/" it is "new" with
	// length 3, and the byte at last.len is '/', which is how a trailing slash is detected.
	// Without one that byte is 0.
	struct qstr last;
	int type;
	int err2;
	int error;
	bool is_dir = (lookup_flags & LOOKUP_DIRECTORY);

	// LOOKUP_DIRECTORY is saved in is_dir above and then masked off, since it describes the entry
	// to create and not the walk to its parent.
	lookup_flags &= LOOKUP_REVAL;
	error = filename_parentat(dfd, name, lookup_flags, path, &last, &type);
	if (error)
		return (struct dentry *)ERR_PTR(error);
	// "." and ".." and the root always exist.
	if (unlikely(type != LAST_NORM))
		goto out;
	// Write access is taken before the directory lock, but a failure is only remembered. An
	// existing name on a read-only mount thus gives -EEXIST rather than -EROFS.
	err2 = mnt_want_write(path->mnt);
	inode_lock(path->dentry->d_inode);
	dentry = __lookup_hash(&last, path->dentry, lookup_flags | LOOKUP_CREATE | LOOKUP_EXCL);
	if (IS_ERR(dentry))
		goto unlock;
	error = -EEXIST;
	if (d_is_positive(dentry))
		goto fail;
	// A trailing slash on a name that does not exist is only for directories.
	if (unlikely(!is_dir && last.name[last.len])) {
		error = -ENOENT;
		goto fail;
	}
	if (unlikely(err2)) {
		error = err2;
		goto fail;
	}
	// Success returns with the parent locked, write access held and references on path and dentry.
	// The caller must finish with done_path_create, which releases all four.
	return dentry;
fail:
	dput(dentry);
	dentry = (struct dentry *)ERR_PTR(error);
unlock:
	inode_unlock(path->dentry->d_inode);
	// Write access is given back only if it was obtained.
	if (!err2)
		mnt_drop_write(path->mnt);
out:
	path_put(path);
	return dentry;
}

struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path,
				unsigned int lookup_flags)
{
	struct filename *name = getname_kernel(pathname);
	struct dentry *res;

	if (IS_ERR(name))
		return (struct dentry *)ERR_CAST(name);
	res = filename_create(dfd, name, path, lookup_flags);
	putname(name);
	return res;
}

void done_path_create(struct path *path, struct dentry *dentry)
{
	dput(dentry);
	inode_unlock(path->dentry->d_inode);
	mnt_drop_write(path->mnt);
	path_put(path);
}

struct dentry *user_path_create(int dfd, const char __user *pathname, struct path *path,
				unsigned int lookup_flags)
{
	struct filename *name = getname(pathname);
	struct dentry *res;

	if (IS_ERR(name))
		return (struct dentry *)ERR_CAST(name);
	res = filename_create(dfd, name, path, lookup_flags);
	putname(name);
	return res;
}

// ---- directory-changing system calls ----

// A hard link to another user's file is made only when the caller could have read and written
// the file anyway, and it is no set-id program: the link would otherwise pin a file its owner
// means to remove or replace.
static int may_linkat(const struct path *old_path)
{
	struct inode *inode = old_path->dentry->d_inode;
	umode_t mode = inode->i_mode;

	if (!READ_ONCE(sysctl_protected_hardlinks))
		return 0;
	if (uid_eq(current_fsuid(), inode->i_uid))
		return 0;
	// A set-group-id bit counts only together with group execute: mode 02755 fails this test,
	// while 02644 passes it. Anything but a regular file fails too and needs ownership or
	// CAP_FOWNER.
	if (S_ISREG(mode) && !(mode & S_ISUID) && (mode & (S_ISGID | S_IXGRP)) != (S_ISGID | S_IXGRP) &&
	    !inode_permission(inode, MAY_READ | MAY_WRITE))
		return 0;
	if (capable(CAP_FOWNER))
		return 0;
	audit_log_link_denied("linkat", old_path);
	return -EPERM;
}

// Type bits of 0 mean a regular file. Directories are refused because they are made by mkdir.
// Passing this check also guarantees that the switch in mknodat has a matching case.
static int may_mknod(umode_t mode)
{
	switch (mode & S_IFMT) {
	case S_IFREG:
	case S_IFCHR:
	case S_IFBLK:
	case S_IFIFO:
	case S_IFSOCK:
	case 0:
		return 0;
	case S_IFDIR:
		return -EPERM;
	default:
		return -EINVAL;
	}
}

SYSCALL_DEFINE4(mknodat, int, dfd, const char __user *, filename, umode_t, mode, unsigned, dev)
{
	struct dentry *dentry;
	struct path path;
	int error;

	error = may_mknod(mode);
	if (error)
		return error;
	dentry = user_path_create(dfd, filename, &path, 0);
	if (IS_ERR(dentry))
		return PTR_ERR(dentry);
	// With POSIX ACLs the umask is left to the file system, since a default ACL on the parent can
	// take its place. Otherwise it applies here: 0666 with umask 022 gives 0644.
	if (!IS_POSIXACL(path.dentry->d_inode))
		mode &= ~current_umask();
	switch (mode & S_IFMT) {
	case 0:
	case S_IFREG:
		error = vfs_create(path.dentry->d_inode, dentry, mode, true);
		break;
	case S_IFCHR:
	case S_IFBLK:
		error = vfs_mknod(path.dentry->d_inode, dentry, mode, new_decode_dev(dev));
		break;
	case S_IFIFO:
	case S_IFSOCK:
		error = vfs_mknod(path.dentry->d_inode, dentry, mode, 0);
		break;
	}
	done_path_create(&path, dentry);
	return error;
}

SYSCALL_DEFINE3(mknod, const char __user *, filename, umode_t, mode, unsigned, dev)
{
	return sys_mknodat(AT_FDCWD, filename, mode, dev);
}

SYSCALL_DEFINE3(mkdirat, int, dfd, const char __user *, pathname, umode_t, mode)
{
	struct dentry *dentry;
	struct path path;
	int error;

	// LOOKUP_DIRECTORY lets the new name end in a slash, as in "mkdir a/".
	dentry = user_path_create(dfd, pathname, &path, LOOKUP_DIRECTORY);
	if (IS_ERR(dentry))
		return PTR_ERR(dentry);
	if (!IS_POSIXACL(path.dentry->d_inode))
		mode &= ~current_umask();
	error = vfs_mkdir(path.dentry->d_inode, dentry, mode);
	done_path_create(&path, dentry);
	return error;
}

SYSCALL_DEFINE2(mkdir, const char __user *, pathname, umode_t, mode)
{
	return sys_mkdirat(AT_FDCWD, pathname, mode);
}

static long do_rmdir(int dfd, const char __user *pathname)
{
	struct filename *name;
	struct dentry *dentry;
	struct path path;
	struct qstr last;
	int type;
	int error;

	name = getname(pathname);
	if (IS_ERR(name))
		return PTR_ERR(name);
	error = filename_parentat(dfd, name, 0, &path, &last, &type);
	if (error)
		goto out_name;
	// These names have no entry of their own to remove in the parent, and each gets the error that
	// rmdir reports for it.
	switch (type) {
	case LAST_DOTDOT:
		error = -ENOTEMPTY;
		goto exit1;
	case LAST_DOT:
		error = -EINVAL;
		goto exit1;
	case LAST_ROOT:
		error = -EBUSY;
		goto exit1;
	}
	error = mnt_want_write(path.mnt);
	if (error)
		goto exit1;
	// The lock covers both the lookup and the removal, so the entry checked is the entry removed.
	inode_lock(path.dentry->d_inode);
	dentry = __lookup_hash(&last, path.dentry, 0);
	error = (int)PTR_ERR(dentry);
	if (IS_ERR(dentry))
		goto exit2;
	if (!dentry->d_inode) {
		error = -ENOENT;
		goto exit3;
	}
	error = vfs_rmdir(path.dentry->d_inode, dentry);
exit3:
	dput(dentry);
exit2:
	inode_unlock(path.dentry->d_inode);
	mnt_drop_write(path.mnt);
exit1:
	path_put(&path);
out_name:
	putname(name);
	return error;
}

SYSCALL_DEFINE1(rmdir, const char __user *, pathname)
{
	return do_rmdir(AT_FDCWD, pathname);
}

static long do_unlinkat(int dfd, const char __user *pathname)
{
	struct filename *name;
	struct dentry *dentry;
	struct path path;
	struct qstr last;
	int type;
	int error;
	// Stays null unless an inode is actually handed to vfs_unlink; iput accepts null.
	struct inode *inode = nullptr;

	name = getname(pathname);
	if (IS_ERR(name))
		return PTR_ERR(name);
	error = filename_parentat(dfd, name, 0, &path, &last, &type);
	if (error)
		goto out_name;
	error = -EISDIR;
	if (type != LAST_NORM)
		goto exit1;
	error = mnt_want_write(path.mnt);
	if (error)
		goto exit1;
	inode_lock(path.dentry->d_inode);
	dentry = __lookup_hash(&last, path.dentry, 0);
	error = (int)PTR_ERR(dentry);
	if (!IS_ERR(dentry)) {
		// A trailing slash names a directory, which unlink does not remove.
		if (last.name[last.len])
			error = d_is_negative(dentry) ? -ENOENT : d_is_dir(dentry) ? -EISDIR : -ENOTDIR;
		else if (d_is_negative(dentry))
			error = -ENOENT;
		else {
			inode = dentry->d_inode;
			// Without this reference, vfs_unlink could drop the inode's last one, and freeing a
			// large file's data would then stall everyone waiting for the directory.
			ihold(inode);
			error = vfs_unlink(path.dentry->d_inode, dentry, nullptr);
		}
		dput(dentry);
	}
	inode_unlock(path.dentry->d_inode);
	// The inode's last reference goes outside the directory's lock.
	iput(inode);
	mnt_drop_write(path.mnt);
exit1:
	path_put(&path);
out_name:
	putname(name);
	return error;
}

SYSCALL_DEFINE3(unlinkat, int, dfd, const char __user *, pathname, int, flag)
{
	if ((flag & ~AT_REMOVEDIR) != 0)
		return -EINVAL;
	if (flag & AT_REMOVEDIR)
		return do_rmdir(dfd, pathname);
	return do_unlinkat(dfd, pathname);
}

SYSCALL_DEFINE1(unlink, const char __user *, pathname)
{
	return do_unlinkat(AT_FDCWD, pathname);
}

SYSCALL_DEFINE3(symlinkat, const char __user *, oldname, int, newdfd, const char __user *,
		newname)
{
	struct filename *from;
	struct dentry *dentry;
	struct path path;
	int error;

	// The target is stored as text and never looked up, so a link to a missing file is allowed.
	from = getname(oldname);
	if (IS_ERR(from))
		return PTR_ERR(from);
	dentry = user_path_create(newdfd, newname, &path, 0);
	error = (int)PTR_ERR(dentry);
	if (IS_ERR(dentry))
		goto out_putname;
	error = vfs_symlink(path.dentry->d_inode, dentry, from->name);
	done_path_create(&path, dentry);
out_putname:
	putname(from);
	return error;
}

SYSCALL_DEFINE2(symlink, const char __user *, oldname, const char __user *, newname)
{
	return sys_symlinkat(oldname, AT_FDCWD, newname);
}

SYSCALL_DEFINE5(linkat, int, olddfd, const char __user *, oldname, int, newdfd,
		const char __user *, newname, int, flags)
{
	struct dentry *new_dentry;
	struct path old_path, new_path;
	int how = 0;
	int error;

	if ((flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) != 0)
		return -EINVAL;
	if (flags & AT_EMPTY_PATH) {
		// An empty path links the file behind olddfd itself, bypassing the usual path walk, hence
		// the capability. Without it the error is the one an empty name normally gives.
		if (!capable(CAP_DAC_READ_SEARCH))
			return -ENOENT;
		how = LOOKUP_EMPTY;
	}
	if (flags & AT_SYMLINK_FOLLOW)
		how |= LOOKUP_FOLLOW;
	error = user_path_at(olddfd, oldname, how, &old_path);
	if (error)
		return error;
	new_dentry = user_path_create(newdfd, newname, &new_path, 0);
	error = (int)PTR_ERR(new_dentry);
	if (IS_ERR(new_dentry))
		goto out;
	// Mounts are compared, not file systems, so two mounts of the same file system still give
	// -EXDEV. This is stricter than the super block test in vfs_link.
	error = -EXDEV;
	if (old_path.mnt != new_path.mnt)
		goto out_dput;
	error = may_linkat(&old_path);
	if (error)
		goto out_dput;
	error = vfs_link(old_path.dentry, new_path.dentry->d_inode, new_dentry, nullptr);
out_dput:
	done_path_create(&new_path, new_dentry);
out:
	path_put(&old_path);
	return error;
}

SYSCALL_DEFINE2(link, const char __user *, oldname, const char __user *, newname)
{
	return sys_linkat(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

SYSCALL_DEFINE5(renameat2, int, olddfd, const char __user *, oldname, int, newdfd,
		const char __user *, newname, unsigned int, flags)
{
	struct dentry *old_dentry, *new_dentry;
	struct dentry *trap;
	struct path old_path, new_path;
	struct qstr old_last, new_last;
	int old_type, new_type;
	struct filename *from, *to;
	int error;

	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
		return -EINVAL;
	if ((flags & (RENAME_NOREPLACE | RENAME_WHITEOUT)) && (flags & RENAME_EXCHANGE))
		return -EINVAL;
	// No file system here leaves whiteouts (that is for union mounts).
	if (flags & RENAME_WHITEOUT)
		return -EINVAL;

	from = getname(oldname);
	if (IS_ERR(from))
		return PTR_ERR(from);
	to = getname(newname);
	if (IS_ERR(to)) {
		putname(from);
		return PTR_ERR(to);
	}
	error = filename_parentat(olddfd, from, 0, &old_path, &old_last, &old_type);
	if (error)
		goto exit_names;
	error = filename_parentat(newdfd, to, 0, &new_path, &new_last, &new_type);
	if (error)
		goto exit1;
	// One shared mount also means one super block, which lock_rename relies on, and lets a single
	// mnt_want_write cover both sides.
	error = -EXDEV;
	if (old_path.mnt != new_path.mnt)
		goto exit2;
	error = -EBUSY;
	if (old_type != LAST_NORM)
		goto exit2;
	// For a new name such as "." or "..", the error is -EEXIST when replacing was forbidden and
	// -EBUSY otherwise.
	if (flags & RENAME_NOREPLACE)
		error = -EEXIST;
	if (new_type != LAST_NORM)
		goto exit2;
	error = mnt_want_write(old_path.mnt);
	if (error)
		goto exit2;

	// From here both parents stay locked until exit3, so neither name can change between the
	// lookups, the checks and the move.
	trap = lock_rename(new_path.dentry, old_path.dentry);
	old_dentry = __lookup_hash(&old_last, old_path.dentry, 0);
	error = (int)PTR_ERR(old_dentry);
	if (IS_ERR(old_dentry))
		goto exit3;
	error = -ENOENT;
	if (d_is_negative(old_dentry))
		goto exit4;
	// An exchange needs an existing second name, so it is looked up as an ordinary entry and not
	// as a rename target.
	new_dentry = __lookup_hash(&new_last, new_path.dentry,
				   (flags & RENAME_EXCHANGE) ? 0u : (unsigned)LOOKUP_RENAME_TARGET);
	error = (int)PTR_ERR(new_dentry);
	if (IS_ERR(new_dentry))
		goto exit4;
	error = -EEXIST;
	if ((flags & RENAME_NOREPLACE) && d_is_positive(new_dentry))
		goto exit5;
	if (flags & RENAME_EXCHANGE) {
		error = -ENOENT;
		if (d_is_negative(new_dentry))
			goto exit5;
		error = -ENOTDIR;
		if (!d_is_dir(new_dentry) && new_last.name[new_last.len])
			goto exit5;
	}
	// Trailing slashes: both names must then be directories.
	if (!d_is_dir(old_dentry)) {
		error = -ENOTDIR;
		if (old_last.name[old_last.len])
			goto exit5;
		if (!(flags & RENAME_EXCHANGE) && new_last.name[new_last.len])
			goto exit5;
	}
	// The source may not be an ancestor of the target, nor the target of the source.
	error = -EINVAL;
	// Moving /a to /a/b/c has parents / and /a/b, so trap is /a and equals old_dentry: the
	// directory would end up inside itself.
	if (old_dentry == trap)
		goto exit5;
	// The reverse case: moving /a/b/c onto /a makes trap equal new_dentry. The target contains the
	// source, so it cannot be empty; in an exchange it would land inside itself.
	error = (flags & RENAME_EXCHANGE) ? -EINVAL : -ENOTEMPTY;
	if (new_dentry == trap)
		goto exit5;
	error = vfs_rename(old_path.dentry->d_inode, old_dentry, new_path.dentry->d_inode,
			   new_dentry, nullptr, flags);
// The labels release things in the reverse order of taking them, and each failure enters at the
// first one whose resource it already holds.
exit5:
	dput(new_dentry);
exit4:
	dput(old_dentry);
exit3:
	unlock_rename(new_path.dentry, old_path.dentry);
	mnt_drop_write(old_path.mnt);
exit2:
	path_put(&new_path);
exit1:
	path_put(&old_path);
exit_names:
	putname(to);
	putname(from);
	return error;
}

SYSCALL_DEFINE4(renameat, int, olddfd, const char __user *, oldname, int, newdfd,
		const char __user *, newname)
{
	// With no flags an existing target is replaced, provided its kind matches the source.
	return sys_renameat2(olddfd, oldname, newdfd, newname, 0);
}

SYSCALL_DEFINE2(rename, const char __user *, oldname, const char __user *, newname)
{
	return sys_renameat2(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}
