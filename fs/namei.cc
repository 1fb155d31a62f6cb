// The path walk and the operations on names: resolving a path name component by component
// (following symbolic links and crossing mount points), the permission checks, creation and
// removal of entries, renames, and the system calls that take names.
//
// A walk starts lock-free (LOOKUP_RCU): inside one RCU read section it takes no reference and
// no lock, and trusts what it read from a dentry only after the dentry's d_seq confirmed it (and
// what it read of the mount tree after mount_lock's sequence did). Where it must sleep or cannot
// tell (a miss in the cache, a symbolic link, a file system's own permission or revalidation
// hook, a climb out of a mount), unlazy_walk() takes references on where it stands and the walk
// goes on as a reference walk; when that is no longer possible the whole walk is repeated as a
// reference walk (-ECHILD). A reference walk holds references on every location it passes; a
// directory's i_mutex is taken to look up a name not yet cached and around every change of the
// directory.
// Order for two directories: the super block's s_vfs_rename_mutex, then the ancestor first
// (otherwise the source first).
#include <norvo/fsnotify.h>
#include "internal.h"
#include "dcache_rcu.h"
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

// ---- names from user space ----

// Names live in buffers of PATH_MAX bytes from their own cache; the record's header sits at the
// start of the buffer and the text follows it, unless the text needs the whole buffer: then the
// header is allocated separately.
#define EMBEDDED_NAME_MAX (PATH_MAX - offsetof(struct filename, iname))

struct kmem_cache *names_cachep;

void __init names_cache_init(void)
{
	names_cachep = kmem_cache_create("names_cache", PATH_MAX, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
					 nullptr);
}

// Each CPU keeps one names buffer back from the cache: nearly every system call that takes a
// name copies it in and drops it again, and an exchange with this CPU's spare costs a few
// instructions where the cache's own path costs tens. The exchange is one instruction, so a task
// moved to another CPU meanwhile still takes or leaves a whole buffer, only at the other CPU.
static DEFINE_PER_CPU(void *, names_spare);

static void *names_buf_alloc(void)
{
	void *buf = this_cpu_xchg(names_spare, nullptr);

	return buf ? buf : kmem_cache_alloc(names_cachep, GFP_KERNEL);
}

static void names_buf_free(void *buf)
{
	buf = this_cpu_xchg(names_spare, buf);
	if (buf)
		kmem_cache_free(names_cachep, buf);
}

static void free_filename(struct filename *name)
{
	if (name->separate) {
		names_buf_free((void *)name->name);
		kfree(name);
	} else {
		names_buf_free(name);
	}
}

struct filename *getname_flags(const char __user *filename, int flags, int *empty)
{
	struct filename *result;
	char *kname;
	long len;

	result = (struct filename *)names_buf_alloc();
	if (!result)
		return (struct filename *)ERR_PTR(-ENOMEM);
	result->separate = false;
	kname = result->iname;
	result->name = kname;
	len = strncpy_from_user(kname, filename, EMBEDDED_NAME_MAX);
	if (unlikely(len < 0)) {
		free_filename(result);
		return (struct filename *)ERR_PTR(len);
	}
	if (unlikely(len == (long)EMBEDDED_NAME_MAX)) {
		// Too long for the room after the header: the text gets the whole buffer.
		struct filename *tmp = (struct filename *)kzalloc(sizeof(*tmp), GFP_KERNEL);

		if (!tmp) {
			free_filename(result);
			return (struct filename *)ERR_PTR(-ENOMEM);
		}
		kname = (char *)result;
		tmp->name = kname;
		tmp->separate = true;
		result = tmp;
		len = strncpy_from_user(kname, filename, PATH_MAX);
		if (unlikely(len < 0)) {
			free_filename(result);
			return (struct filename *)ERR_PTR(len);
		}
		if (unlikely(len == PATH_MAX)) {
			free_filename(result);
			return (struct filename *)ERR_PTR(-ENAMETOOLONG);
		}
	}
	result->refcnt = 1;
	result->uptr = filename;
	result->aname = nullptr;
	if (unlikely(!len)) {
		if (empty)
			*empty = 1;
		if (!(flags & LOOKUP_EMPTY)) {
			free_filename(result);
			return (struct filename *)ERR_PTR(-ENOENT);
		}
	}
	return result;
}

struct filename *getname(const char __user *filename)
{
	return getname_flags(filename, 0, nullptr);
}

struct filename *getname_kernel(const char *filename)
{
	size_t len = strlen(filename) + 1;
	struct filename *result;

	if (len > PATH_MAX)
		return (struct filename *)ERR_PTR(-ENAMETOOLONG);
	result = (struct filename *)names_buf_alloc();
	if (!result)
		return (struct filename *)ERR_PTR(-ENOMEM);
	if (len <= EMBEDDED_NAME_MAX) {
		result->name = result->iname;
		result->separate = false;
	} else {
		struct filename *tmp = (struct filename *)kzalloc(sizeof(*tmp), GFP_KERNEL);

		if (!tmp) {
			names_buf_free(result);
			return (struct filename *)ERR_PTR(-ENOMEM);
		}
		tmp->name = (char *)result;
		tmp->separate = true;
		result = tmp;
	}
	memcpy((char *)result->name, filename, len);
	result->uptr = nullptr;
	result->aname = nullptr;
	result->refcnt = 1;
	return result;
}

void putname(struct filename *name)
{
	if (IS_ERR_OR_NULL(name))
		return;
	if (--name->refcnt > 0)
		return;
	free_filename(name);
}

void path_get(const struct path *path)
{
	mntget(path->mnt);
	dget(path->dentry);
}

void path_put(const struct path *path)
{
	dput(path->dentry);
	mntput(path->mnt);
}

// ---- permissions ----

static int acl_permission_check(struct inode *inode, int mask)
{
	unsigned int mode = inode->i_mode;

	if (likely(uid_eq(current_fsuid(), inode->i_uid))) {
		mode >>= 6;
	} else {
		// With an ACL the group class is decided by its entries; the group bits are its mask.
		if (IS_POSIXACL(inode) && (mode & S_IRWXG)) {
			int error = check_acl(inode, mask);

			if (error != -EAGAIN)
				return error;
		}
		if (in_group_p(inode->i_gid))
			mode >>= 3;
	}
	if ((mask & ~mode & (MAY_READ | MAY_WRITE | MAY_EXEC)) == 0)
		return 0;
	return -EACCES;
}

// Mode bits first; then the capabilities that override them: search and read of anything,
// execution of anything some execute bit allows, and writing everything.
int generic_permission(struct inode *inode, int mask)
{
	int ret = acl_permission_check(inode, mask);

	if (ret != -EACCES)
		return ret;
	if (S_ISDIR(inode->i_mode)) {
		if (!(mask & MAY_WRITE))
			if (capable(CAP_DAC_READ_SEARCH))
				return 0;
		if (capable(CAP_DAC_OVERRIDE))
			return 0;
		return -EACCES;
	}
	if (!(mask & MAY_EXEC) || (inode->i_mode & S_IXUGO))
		if (capable(CAP_DAC_OVERRIDE))
			return 0;
	mask &= MAY_READ | MAY_WRITE | MAY_EXEC;
	if (mask == MAY_READ)
		if (capable(CAP_DAC_READ_SEARCH))
			return 0;
	return -EACCES;
}

int __inode_permission(struct inode *inode, int mask)
{
	if (unlikely(mask & MAY_WRITE)) {
		if (IS_IMMUTABLE(inode))
			return -EACCES;
	}
	if (inode->i_op->permission)
		return inode->i_op->permission(inode, mask);
	return generic_permission(inode, mask);
}

int inode_permission(struct inode *inode, int mask)
{
	if (unlikely(mask & MAY_WRITE)) {
		umode_t mode = inode->i_mode;
		if (IS_RDONLY(inode) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
			return -EROFS;
	}
	return __inode_permission(inode, mask);
}

// ---- the walk ----

struct nameidata {
	struct path path; // RCU mode: no references held
	struct qstr last;
	struct path root; // RCU mode: no references held; reference mode: referenced when set
	struct inode *inode; // of path.dentry; in RCU mode validated by seq
	unsigned int flags;
	unsigned seq; // RCU mode: path.dentry's d_seq
	unsigned m_seq; // RCU mode: mount_lock's sequence at the start
	int last_type;
	unsigned depth;
	unsigned total_link_count;
	struct fd base; // RCU mode: the starting descriptor's file, released on leaving RCU mode
};

static void set_root(struct nameidata *nd)
{
	if (!nd->root.mnt)
		get_fs_root(current->fs, &nd->root);
}

// The process root without references, consistent with the root dentry's sequence.
static void set_root_rcu(struct nameidata *nd)
{
	struct fs_struct *fs = current->fs;
	unsigned seq;

	do {
		seq = read_seqcount_begin(&fs->seq);
		nd->root = fs->root;
		nd->seq = __read_seqcount_begin(&nd->root.dentry->d_seq);
	} while (read_seqcount_retry(&fs->seq, seq));
}

static void drop_base(struct nameidata *nd)
{
	if (nd->base.file) {
		fdput(nd->base);
		nd->base.file = nullptr;
	}
}

// Leaves RCU mode: references on the current mount and dentry (and on child, found under it with
// sequence seq, when given) and on the walk's root, all checked against the sequences the walk
// read them under. On failure nothing is held (path and root are cleared) and the caller returns
// -ECHILD, so that the walk is repeated in reference mode.
static int unlazy_walk(struct nameidata *nd, struct dentry *child, unsigned seq)
{
	struct vfsmount *mnt = nd->path.mnt;
	struct dentry *parent = nd->path.dentry;
	bool got_parent = false, got_child = false;

	nd->flags &= ~LOOKUP_RCU;
	// The mount first: a count taken before the sequence is seen unchanged holds it.
	mntget(mnt);
	if (read_seqretry(&mount_lock, nd->m_seq))
		goto fail;
	if (lockref_get_not_dead(&parent->d_lockref) <= 0)
		goto fail;
	got_parent = true;
	if (child) {
		if (lockref_get_not_dead(&child->d_lockref) <= 0)
			goto fail;
		got_child = true;
		// The child's sequence covers the parent: a move of the child changes it.
		if (read_seqcount_retry(&child->d_seq, seq))
			goto fail;
	} else if (read_seqcount_retry(&parent->d_seq, nd->seq)) {
		goto fail;
	}
	if (nd->root.mnt) {
		if (!(nd->flags & LOOKUP_ROOT)) {
			struct fs_struct *fs = current->fs;

			spin_lock(&fs->lock);
			if (fs->root.mnt != nd->root.mnt || fs->root.dentry != nd->root.dentry) {
				spin_unlock(&fs->lock);
				goto fail;
			}
			path_get(&nd->root);
			spin_unlock(&fs->lock);
		} else {
			// The caller holds its root for the whole walk.
			path_get(&nd->root);
		}
	}
	rcu_read_unlock();
	drop_base(nd);
	return 0;

fail:
	rcu_read_unlock();
	if (got_child)
		dput(child);
	if (got_parent)
		dput(parent);
	mntput(mnt);
	nd->path.mnt = nullptr;
	nd->path.dentry = nullptr;
	nd->root.mnt = nullptr;
	nd->root.dentry = nullptr;
	drop_base(nd);
	return -ECHILD;
}

// The end of a walk that is to hand its result out: references on it. The root is not needed
// any more.
static int complete_walk(struct nameidata *nd)
{
	if (!(nd->flags & LOOKUP_RCU))
		return 0;
	if (!(nd->flags & LOOKUP_ROOT)) {
		nd->root.mnt = nullptr;
		nd->root.dentry = nullptr;
	}
	return unlazy_walk(nd, nullptr, 0);
}

// Search permission in RCU mode, decided here only when the mode bits grant it without anything
// that may sleep; everything else (a file system's own check, an ACL, a refusal that a
// capability may override) answers -ECHILD and is decided in reference mode.
static __always_inline int may_lookup_rcu(struct inode *inode)
{
	umode_t mode = READ_ONCE(inode->i_mode);

	if (inode->i_op->permission)
		return -ECHILD;
	if (uid_eq(current_fsuid(), inode->i_uid)) {
		mode >>= 6;
	} else {
		if (IS_POSIXACL(inode) && (mode & S_IRWXG))
			return -ECHILD;
		if (in_group_p(inode->i_gid))
			mode >>= 3;
	}
	return (mode & MAY_EXEC) ? 0 : -ECHILD;
}

static int may_lookup(struct nameidata *nd)
{
	if (nd->flags & LOOKUP_RCU) {
		if (!may_lookup_rcu(nd->inode))
			return 0;
		if (unlazy_walk(nd, nullptr, 0))
			return -ECHILD;
	}
	return inode_permission(nd->inode, MAY_EXEC);
}

// Starts a walk at the root (absolute name), the working directory or the directory of dfd. In
// RCU mode the read section begins here. A failure leaves nothing held and RCU mode left.
static int path_init(int dfd, const char *name, unsigned int flags, struct nameidata *nd)
{
	nd->last_type = LAST_ROOT;
	nd->last.hash_len = 0;
	nd->last.name = nullptr;
	nd->flags = flags | LOOKUP_JUMPED;
	nd->depth = 0;
	nd->total_link_count = 0;
	nd->base.file = nullptr;
	if (flags & LOOKUP_RCU) {
		rcu_read_lock();
		nd->m_seq = read_seqbegin(&mount_lock);
	}
	if (flags & LOOKUP_ROOT) {
		struct inode *inode = nd->root.dentry->d_inode;
		if (*name && !d_can_lookup(nd->root.dentry)) {
			if (flags & LOOKUP_RCU) {
				nd->flags &= ~LOOKUP_RCU;
				rcu_read_unlock();
			}
			return -ENOTDIR;
		}
		nd->path = nd->root;
		nd->inode = inode;
		if (flags & LOOKUP_RCU) {
			nd->seq = read_seqcount_begin(&nd->path.dentry->d_seq);
		} else {
			path_get(&nd->path);
			path_get(&nd->root);
		}
		return 0;
	}
	nd->root.mnt = nullptr;
	nd->root.dentry = nullptr;
	if (*name == '/') {
		if (flags & LOOKUP_RCU) {
			set_root_rcu(nd);
			nd->path = nd->root;
		} else {
			set_root(nd);
			nd->path = nd->root;
			path_get(&nd->path);
		}
	} else if (dfd == AT_FDCWD) {
		if (flags & LOOKUP_RCU) {
			struct fs_struct *fs = current->fs;
			unsigned seq;

			do {
				seq = read_seqcount_begin(&fs->seq);
				nd->path = fs->pwd;
				nd->seq = __read_seqcount_begin(&nd->path.dentry->d_seq);
			} while (read_seqcount_retry(&fs->seq, seq));
		} else {
			get_fs_pwd(current->fs, &nd->path);
		}
	} else {
		struct fd f = fdget_raw(dfd);
		struct dentry *dentry;

		if (!f.file || (*name && !d_can_lookup(f.file->f_path.dentry))) {
			int err = f.file ? -ENOTDIR : -EBADF;

			if (flags & LOOKUP_RCU) {
				nd->flags &= ~LOOKUP_RCU;
				rcu_read_unlock();
			}
			fdput(f);
			return err;
		}
		dentry = f.file->f_path.dentry;
		nd->path = f.file->f_path;
		if (flags & LOOKUP_RCU) {
			// The file keeps its path until the walk leaves RCU mode.
			nd->base = f;
			nd->seq = read_seqcount_begin(&dentry->d_seq);
		} else {
			path_get(&nd->path);
			fdput(f);
		}
	}
	nd->inode = nd->path.dentry->d_inode;
	if ((flags & LOOKUP_RCU) && read_seqcount_retry(&nd->path.dentry->d_seq, nd->seq)) {
		nd->flags &= ~LOOKUP_RCU;
		rcu_read_unlock();
		drop_base(nd);
		nd->root.mnt = nullptr;
		nd->root.dentry = nullptr;
		return -ECHILD;
	}
	return 0;
}

// Abandons a walk: drops what it holds (nothing in RCU mode).
static void terminate_walk(struct nameidata *nd)
{
	if (nd->flags & LOOKUP_RCU) {
		nd->flags &= ~LOOKUP_RCU;
		rcu_read_unlock();
		drop_base(nd);
		nd->root.mnt = nullptr;
		return;
	}
	path_put(&nd->path);
	if (nd->root.mnt) {
		path_put(&nd->root);
		nd->root.mnt = nullptr;
	}
}

// Down through every mount stacked on path (referenced; replaced in place).
static void follow_mount(struct path *path)
{
	while (d_mountpoint(path->dentry)) {
		struct vfsmount *mounted = lookup_mnt(path);
		if (!mounted)
			break;
		dput(path->dentry);
		mntput(path->mnt);
		path->mnt = mounted;
		path->dentry = dget(mounted->mnt_root);
	}
}

int follow_down_one(struct path *path)
{
	struct vfsmount *mounted = lookup_mnt(path);

	if (mounted) {
		dput(path->dentry);
		mntput(path->mnt);
		path->mnt = mounted;
		path->dentry = dget(mounted->mnt_root);
		return 1;
	}
	return 0;
}

// Up from a mount's root to the location it is mounted on; 0 at the top of the tree.
int follow_up(struct path *path)
{
	struct mount *mnt = real_mount(path->mnt);
	struct mount *parent;
	struct dentry *mountpoint;

	read_seqlock_excl(&mount_lock);
	parent = mnt->mnt_parent;
	if (parent == mnt) {
		read_sequnlock_excl(&mount_lock);
		return 0;
	}
	atomic_inc(&parent->mnt_count);
	mountpoint = dget(mnt->mnt_mountpoint);
	read_sequnlock_excl(&mount_lock);
	dput(path->dentry);
	path->dentry = mountpoint;
	mntput(path->mnt);
	path->mnt = &parent->mnt;
	return 1;
}

// ".." stops at the process root and climbs out of mounts.
static void follow_dotdot(struct nameidata *nd)
{
	set_root(nd);
	for (;;) {
		struct dentry *old = nd->path.dentry;

		if (nd->path.dentry == nd->root.dentry && nd->path.mnt == nd->root.mnt)
			break;
		if (nd->path.dentry != nd->path.mnt->mnt_root) {
			nd->path.dentry = dget_parent(nd->path.dentry);
			dput(old);
			break;
		}
		if (!follow_up(&nd->path))
			break;
	}
	follow_mount(&nd->path);
	nd->inode = nd->path.dentry->d_inode;
}

// Down through the mounts stacked on *path in RCU mode, with *inode and *seqp following the
// dentry. False: the walk must leave RCU mode (the mount tree changed, or the dentry is managed
// by its file system).
static __always_inline bool follow_mount_rcu(struct nameidata *nd, struct path *path,
					     struct inode **inode, unsigned *seqp)
{
	for (;;) {
		unsigned flags = READ_ONCE(path->dentry->d_flags);
		struct mount *mounted;

		if (unlikely(flags & (DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT)))
			return false;
		if (!(flags & DCACHE_MOUNTED))
			break;
		mounted = __lookup_mnt(path->mnt, path->dentry);
		if (!mounted)
			break;
		path->mnt = &mounted->mnt;
		path->dentry = mounted->mnt.mnt_root;
		nd->flags |= LOOKUP_JUMPED;
		*seqp = read_seqcount_begin(&path->dentry->d_seq);
		*inode = path->dentry->d_inode;
	}
	return !read_seqretry(&mount_lock, nd->m_seq);
}

// ".." in RCU mode within one mount; a climb out of a mount is left to the reference walk.
static int follow_dotdot_rcu(struct nameidata *nd)
{
	if (!nd->root.mnt) {
		unsigned seq = nd->seq;

		set_root_rcu(nd);
		nd->seq = seq;
	}
	if (nd->path.dentry == nd->root.dentry && nd->path.mnt == nd->root.mnt) {
		// ".." stays at the root, but lands on whatever is mounted over it, as in the
		// reference walk: "/.." is how a task reaches a mount it put on its own root.
		if (!follow_mount_rcu(nd, &nd->path, &nd->inode, &nd->seq)) {
			if (unlazy_walk(nd, nullptr, 0))
				return -ECHILD;
			follow_mount(&nd->path);
			nd->inode = nd->path.dentry->d_inode;
		}
		return 0;
	}
	if (nd->path.dentry != nd->path.mnt->mnt_root) {
		struct dentry *old = nd->path.dentry;
		struct dentry *parent = READ_ONCE(old->d_parent);
		unsigned seq = read_seqcount_begin(&parent->d_seq);
		struct inode *inode = parent->d_inode;

		if (read_seqcount_retry(&old->d_seq, nd->seq))
			return -ECHILD;
		nd->path.dentry = parent;
		nd->seq = seq;
		nd->inode = inode;
		if (!follow_mount_rcu(nd, &nd->path, &nd->inode, &nd->seq)) {
			// Standing on the parent (its sequence checked by the switch); the mounts on
			// it are crossed with references.
			if (unlazy_walk(nd, nullptr, 0))
				return -ECHILD;
			follow_mount(&nd->path);
			nd->inode = nd->path.dentry->d_inode;
		}
		return 0;
	}
	return unlazy_walk(nd, nullptr, 0) ? -ECHILD : 1;
}

// Finds or creates the entry for name in base; the caller holds base's i_mutex.
static struct dentry *lookup_real(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct dentry *old;

	if (unlikely(IS_DEADDIR(dir))) {
		dput(dentry);
		return (struct dentry *)ERR_PTR(-ENOENT);
	}
	old = dir->i_op->lookup(dir, dentry, flags);
	if (unlikely(old)) {
		dput(dentry);
		dentry = old;
	}
	return dentry;
}

static struct dentry *__lookup_hash(const struct qstr *name, struct dentry *base,
				    unsigned int flags)
{
	struct dentry *dentry = d_lookup(base, name);

	if (dentry)
		return dentry;
	dentry = d_alloc(base, name);
	if (unlikely(!dentry))
		return (struct dentry *)ERR_PTR(-ENOMEM);
	return lookup_real(base->d_inode, dentry, flags);
}

static struct dentry *lookup_slow(const struct qstr *name, struct dentry *dir, unsigned int flags)
{
	struct dentry *result;
	struct inode *inode = dir->d_inode;

	inode_lock(inode);
	result = __lookup_hash(name, dir, flags);
	inode_unlock(inode);
	return result;
}

static int hash_name_in(struct dentry *base, struct qstr *this_)
{
	this_->hash = full_name_hash(this_->name, this_->len);
	if (base->d_flags & DCACHE_OP_HASH)
		return base->d_op->d_hash(base, this_);
	return 0;
}

// The cached lookup of nd->last in RCU mode. 0: found and positive, in *path with its inode and
// sequence (nothing referenced). 1: the walk left RCU mode; *child is the referenced entry still
// to be checked, or none when the name must be looked up. -ENOENT: a negative entry. -ECHILD:
// start again in reference mode.
static int lookup_fast_rcu(struct nameidata *nd, struct path *path, struct inode **inode,
			   unsigned *seqp, struct dentry **child)
{
	struct dentry *parent = nd->path.dentry;
	struct dentry *dentry;
	unsigned seq, flags;

	*child = nullptr;
	if (unlikely(parent->d_flags & DCACHE_OP_COMPARE))
		goto unlazy;
	dentry = d_lookup_rcu_inline(parent, &nd->last, &seq);
	if (!dentry)
		goto unlazy;
	flags = READ_ONCE(dentry->d_flags);
	*inode = dentry->d_inode;
	if (read_seqcount_retry(&dentry->d_seq, seq))
		return -ECHILD;
	// The parent unchanged since the walk stood on it: the child was under it all along.
	if (__read_seqcount_retry(&parent->d_seq, nd->seq))
		return -ECHILD;
	if (unlikely(flags & DCACHE_OP_REVALIDATE)) {
		if (unlazy_walk(nd, dentry, seq))
			return -ECHILD;
		*child = dentry;
		return 1;
	}
	if ((flags & DCACHE_ENTRY_TYPE) == DCACHE_MISS_TYPE)
		return -ENOENT;
	path->mnt = nd->path.mnt;
	path->dentry = dentry;
	*seqp = seq;
	if (likely(!(flags & (DCACHE_MOUNTED | DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT))))
		return 0;
	if (follow_mount_rcu(nd, path, inode, seqp))
		return 0;
	if (unlazy_walk(nd, dentry, seq))
		return -ECHILD;
	*child = dentry;
	return 1;

unlazy:
	if (unlazy_walk(nd, nullptr, 0))
		return -ECHILD;
	return 1;
}

static __always_inline bool step_rcu_type_ok(unsigned flags, unsigned want)
{
	unsigned type = flags & DCACHE_ENTRY_TYPE;

	return want ? type == want : type != DCACHE_MISS_TYPE && type != DCACHE_SYMLINK_TYPE;
}

// step_rcu() onto a dentry something is mounted on (validated with seq): the walk goes on at
// the root of what is mounted there. Out of line, so that the usual step keeps its registers.
static noinline bool step_rcu_mounted(struct nameidata *nd, struct dentry *dentry,
				      struct inode *inode, unsigned seq, unsigned want)
{
	struct path path = { nd->path.mnt, dentry };

	if (!follow_mount_rcu(nd, &path, &inode, &seq) ||
	    !step_rcu_type_ok(READ_ONCE(path.dentry->d_flags), want))
		return false;
	nd->path = path;
	nd->inode = inode;
	nd->seq = seq;
	return true;
}

// The usual step of a lock-free walk: the ordinary name `name` found in the cache under nd->path
// (crossing what is mounted on it), of the entry type `want` (or any positive type but a link,
// for 0), with nothing for a file system to hash, compare, revalidate or manage. False for
// everything else, a sequence that moved included: walk_component() then takes the step from
// the start, on the long road.
static __always_inline bool step_rcu(struct nameidata *nd, const struct qstr *name, unsigned want)
{
	struct dentry *parent = nd->path.dentry;
	struct dentry *dentry;
	struct inode *inode;
	unsigned seq, flags;

	// A file system's own names are compared the long way.
	if (unlikely(parent->d_flags & (DCACHE_OP_HASH | DCACHE_OP_COMPARE)))
		return false;
	dentry = d_lookup_rcu_inline<true>(parent, name, &seq);
	if (unlikely(!dentry))
		return false;
	flags = READ_ONCE(dentry->d_flags);
	inode = dentry->d_inode;
	if (unlikely(flags & (DCACHE_OP_REVALIDATE | DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT)))
		return false;
	if (read_seqcount_retry(&dentry->d_seq, seq))
		return false;
	// The parent unchanged since the walk stood on it: the child was under it all along.
	if (__read_seqcount_retry(&parent->d_seq, nd->seq))
		return false;
	if (unlikely(flags & DCACHE_MOUNTED))
		return step_rcu_mounted(nd, dentry, inode, seq, want);
	if (!step_rcu_type_ok(flags, want))
		return false;
	nd->path.dentry = dentry;
	nd->inode = inode;
	nd->seq = seq;
	return true;
}

// The lock-free walk over the components that need nothing but the cache: searchable
// directories reached by ordinary names, and then an ordinary last component, which is left in
// nd->last (the answer is then nullptr). Everything else is left to link_path_walk()'s loop: the
// answer is the component it starts at, none of it taken yet.
static const char *walk_rcu_simple(const char *name, struct nameidata *nd)
{
	for (;;) {
		struct qstr this_;
		const char *next;

		if (may_lookup_rcu(nd->inode))
			return name;
		this_.hash_len = hash_name(name);
		this_.name = (const unsigned char *)name;
		next = name + this_.len;
		if (unlikely(this_.len > NAME_MAX) ||
		    (name[0] == '.' && (this_.len == 1 || (this_.len == 2 && name[1] == '.'))))
			return name;
		if (!*next) {
			if (unlikely(nd->path.dentry->d_flags & DCACHE_OP_HASH))
				return name;
			nd->last = this_;
			nd->last_type = LAST_NORM;
			return nullptr;
		}
		do
			next++;
		while (*next == '/');
		// A trailing slash makes the last component one that must be a directory.
		if (!*next || !step_rcu(nd, &this_, DCACHE_DIRECTORY_TYPE))
			return name;
		name = next;
	}
}

static int link_path_walk(const char *name, struct nameidata *nd);

// A symbolic link being followed: the link itself (referenced) and what its follow_link
// operation handed back. The body stays alive until put_link, because the walk's last component
// may point into it.
struct pending_link {
	struct path link;
	void *cookie;
	bool followed; // follow_link succeeded: the cookie is the operation's to release
};

static void put_link(struct pending_link *pl)
{
	struct inode *inode = pl->link.dentry->d_inode;

	if (pl->followed && inode->i_op->put_link)
		inode->i_op->put_link(inode, pl->cookie);
	path_put(&pl->link);
}

static const char nd_jump_marker[1] = "";

const char *nd_jump_link(struct path *path, void **cookie)
{
	*cookie = path;
	return nd_jump_marker;
}

void nd_jump_put_link(struct inode *, void *cookie)
{
	struct path *path = (struct path *)cookie;

	if (path->dentry)
		path_put(path);
	kfree(path);
}

// Follows the link in pl->link from the directory that holds it (nd->path): walks every
// component of the body but the last, which is left in nd->last for the caller to step over
// before it releases the link (put_link, also on error). A link that jumps (nd_jump_link) leaves
// the walk at its target with no last component (LAST_BIND). Every link followed counts towards
// the walk's total.
static int follow_link(struct pending_link *pl, struct nameidata *nd)
{
	struct dentry *dentry = pl->link.dentry;
	const char *s;

	pl->cookie = nullptr;
	pl->followed = false;
	if (unlikely(nd->total_link_count >= MAXSYMLINKS))
		return -ELOOP;
	if (!dentry->d_inode->i_op->follow_link)
		return -EINVAL;
	cond_resched();
	nd->total_link_count++;
	touch_atime(&pl->link);
	nd->last_type = LAST_BIND;
	s = dentry->d_inode->i_op->follow_link(dentry, &pl->cookie);
	if (IS_ERR(s))
		return (int)PTR_ERR(s);
	pl->followed = true;
	if (s == nd_jump_marker) {
		struct path *target = (struct path *)pl->cookie;

		path_put(&nd->path);
		nd->path = *target;
		target->mnt = nullptr;
		target->dentry = nullptr;
		nd->inode = nd->path.dentry->d_inode;
		nd->flags |= LOOKUP_JUMPED;
		return 0;
	}
	if (*s == '/') {
		set_root(nd);
		path_put(&nd->path);
		nd->path = nd->root;
		path_get(&nd->path);
		nd->inode = nd->path.dentry->d_inode;
		nd->flags |= LOOKUP_JUMPED;
	}
	return link_path_walk(s, nd);
}

// fs/protected_symlinks and fs/protected_hardlinks: 0 or 1.
int sysctl_protected_symlinks = 1;
int sysctl_protected_hardlinks = 1;

// A final symbolic link in a sticky, world-writable directory is followed only when the caller
// or the directory's owner owns it: another user's link there may be a trap planted for a
// privileged program that creates files in /tmp.
static int may_follow_link(const struct path *link, const struct nameidata *nd)
{
	const struct inode *inode = link->dentry->d_inode;
	const struct inode *parent = nd->inode;

	if (!READ_ONCE(sysctl_protected_symlinks))
		return 0;
	if (uid_eq(current_fsuid(), inode->i_uid))
		return 0;
	if ((parent->i_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
		return 0;
	if (uid_eq(parent->i_uid, inode->i_uid))
		return 0;
	return -EACCES;
}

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
	if (S_ISREG(mode) && !(mode & S_ISUID) && (mode & (S_ISGID | S_IXGRP)) != (S_ISGID | S_IXGRP) &&
	    !inode_permission(inode, MAY_READ | MAY_WRITE))
		return 0;
	if (capable(CAP_FOWNER))
		return 0;
	return -EPERM;
}

// Resolves nd->last within nd->path. Returns 1 when it is a symbolic link that `follow` asks to
// follow: the link is then left, referenced, in *link and nd->path is unchanged.
static int walk_component(struct nameidata *nd, int follow, struct path *link)
{
	struct path path;
	struct dentry *dentry;

	if (nd->last_type != LAST_NORM) {
		if (nd->last_type == LAST_DOTDOT) {
			if (nd->flags & LOOKUP_RCU) {
				int err = follow_dotdot_rcu(nd);

				if (err <= 0)
					return err;
			}
			follow_dotdot(nd);
		}
		return 0;
	}
	dentry = nullptr;
	if (nd->flags & LOOKUP_RCU) {
		struct inode *inode;
		unsigned seq;
		int err = lookup_fast_rcu(nd, &path, &inode, &seq, &dentry);

		if (err < 0)
			return err;
		if (!err) {
			if (d_is_symlink(path.dentry) && follow) {
				// Links are followed in reference mode.
				if (path.mnt != nd->path.mnt || unlazy_walk(nd, path.dentry, seq))
					return -ECHILD;
				link->mnt = mntget(nd->path.mnt);
				link->dentry = path.dentry;
				return 1;
			}
			nd->path = path;
			nd->inode = inode;
			nd->seq = seq;
			return 0;
		}
	}
	if (!dentry)
		dentry = d_lookup(nd->path.dentry, &nd->last);
	if (!dentry) {
		dentry = lookup_slow(&nd->last, nd->path.dentry, nd->flags);
		if (IS_ERR(dentry))
			return (int)PTR_ERR(dentry);
	} else if (dentry->d_flags & DCACHE_OP_REVALIDATE) {
		int status = dentry->d_op->d_revalidate(dentry, nd->flags);
		if (status <= 0) {
			if (!status)
				d_invalidate(dentry);
			dput(dentry);
			if (status < 0)
				return status;
			dentry = lookup_slow(&nd->last, nd->path.dentry, nd->flags);
			if (IS_ERR(dentry))
				return (int)PTR_ERR(dentry);
		}
	}
	path.mnt = mntget(nd->path.mnt);
	path.dentry = dentry;
	follow_mount(&path);
	if (d_is_negative(path.dentry)) {
		path_put(&path);
		return -ENOENT;
	}
	if (d_is_symlink(path.dentry) && follow) {
		*link = path;
		return 1;
	}
	path_put(&nd->path);
	nd->path = path;
	nd->inode = path.dentry->d_inode;
	return 0;
}

// A link met in the middle of a path. Links nest at most MAX_NESTED_LINKS deep; a body whose
// last component is again a link continues in this loop rather than nesting deeper, so a chain
// costs one level. The caller's flags for its own last component are kept: a trailing slash in
// a body only concerns that body.
static int nested_symlink(struct path *link, struct nameidata *nd)
{
	unsigned saved_flags = nd->flags;
	struct pending_link pl = { *link, nullptr, false };
	int err;

	if (unlikely(nd->depth >= MAX_NESTED_LINKS)) {
		path_put(link);
		return -ELOOP;
	}
	nd->depth++;
	for (;;) {
		struct path next;

		nd->flags &= ~LOOKUP_DIRECTORY;
		err = follow_link(&pl, nd);
		if (!err)
			err = walk_component(nd, 1, &next);
		put_link(&pl);
		if (err != 1)
			break;
		pl.link = next;
	}
	nd->flags = saved_flags;
	nd->depth--;
	return err;
}

// Walks every component but the last, leaving it in nd->last. A trailing slash makes the last
// component one that must be a directory (and be followed).
static int link_path_walk(const char *name, struct nameidata *nd)
{
	int err;

	while (*name == '/')
		name++;
	if (!*name) {
		// Only slashes: the walk ends where it is, with no last component.
		nd->last_type = LAST_ROOT;
		nd->last.hash_len = 0;
		nd->last.name = nullptr;
		return 0;
	}
	for (;;) {
		struct qstr this_;
		struct path link;
		const char *start;
		int type;

		if (nd->flags & LOOKUP_RCU) {
			name = walk_rcu_simple(name, nd);
			if (!name)
				return 0;
		}
		start = name;
		err = may_lookup(nd);
		if (err)
			return err;
		// The hash and the length in one pass over the component.
		this_.hash_len = hash_name(start);
		this_.name = (const unsigned char *)start;
		name += this_.len;
		if (this_.len > NAME_MAX)
			return -ENAMETOOLONG;
		type = LAST_NORM;
		if (start[0] == '.') {
			if (this_.len == 1)
				type = LAST_DOT;
			else if (this_.len == 2 && start[1] == '.')
				type = LAST_DOTDOT;
		}
		if (type == LAST_NORM && unlikely(nd->path.dentry->d_flags & DCACHE_OP_HASH)) {
			// A file system's own hash may sleep.
			if ((nd->flags & LOOKUP_RCU) && unlazy_walk(nd, nullptr, 0))
				return -ECHILD;
			err = nd->path.dentry->d_op->d_hash(nd->path.dentry, &this_);
			if (err < 0)
				return err;
		}
		nd->last = this_;
		nd->last_type = type;
		if (!*name)
			return 0;
		while (*name == '/')
			name++;
		if (!*name) {
			nd->flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
			return 0;
		}
		err = walk_component(nd, 1, &link);
		if (err == 1)
			err = nested_symlink(&link, nd);
		if (err)
			return err;
		if (unlikely(!d_can_lookup(nd->path.dentry))) {
			// Only a validated type is an answer.
			if ((nd->flags & LOOKUP_RCU) && unlazy_walk(nd, nullptr, 0))
				return -ECHILD;
			return -ENOTDIR;
		}
	}
}

static int complete_lookup(struct nameidata *nd)
{
	if ((nd->flags & LOOKUP_DIRECTORY) && !d_can_lookup(nd->path.dentry))
		return -ENOTDIR;
	return 0;
}

// A link that is the last component of the caller's path (or of a trailing link's body) passes
// the protected-link check first; links in the middle of a path do not.
static int follow_trailing_link(struct pending_link *pl, struct nameidata *nd)
{
	int err = may_follow_link(&pl->link, nd);

	if (err) {
		pl->cookie = nullptr;
		pl->followed = false;
		return err;
	}
	return follow_link(pl, nd);
}

// The last component, and while it is a link to follow, the last component of its body: a chain
// of trailing links is bounded by the walk's total of MAXSYMLINKS only.
static int lookup_last(struct nameidata *nd)
{
	struct pending_link pl;
	struct path next = {};
	int err;

	if (likely(nd->last_type == LAST_NORM && (nd->flags & LOOKUP_RCU)) &&
	    step_rcu(nd, &nd->last, 0))
		return 0;
	err = walk_component(nd, nd->flags & LOOKUP_FOLLOW, &pl.link);

	while (err == 1) {
		err = follow_trailing_link(&pl, nd);
		if (!err)
			err = walk_component(nd, nd->flags & LOOKUP_FOLLOW, &next);
		put_link(&pl);
		pl.link = next;
	}
	return err;
}

// The attributes of where a lock-free walk ended, read without leaving it: generic_fillattr()
// takes no lock, so it reads under RCU what it reads under references, and the inode, super
// block and dentry stay in memory for the read section. The dentry's sequence and the mount
// tree's, unchanged afterwards, vouch that the name led to this inode while it was read. False
// (nothing to use in *stat) for a file system's own getattr, a final component that is no
// directory where one is required, a mount marked to expire, and sequences that moved.
static bool getattr_rcu(struct nameidata *nd, struct kstat *stat)
{
	struct inode *inode = nd->inode;

	if (inode->i_op->getattr)
		return false;
	if ((nd->flags & LOOKUP_DIRECTORY) && !d_can_lookup(nd->path.dentry))
		return false;
	// A use of a mount marked to expire restarts its expiry: mntput() sees to that.
	if (unlikely(READ_ONCE(real_mount(nd->path.mnt)->mnt_expiry_mark)))
		return false;
	generic_fillattr(inode, stat);
	return !read_seqcount_retry(&nd->path.dentry->d_seq, nd->seq) &&
	       !read_seqretry(&mount_lock, nd->m_seq);
}

// With rcu_stat: a lock-free walk that ends lock-free fills it there (getattr_rcu()) and answers
// 1, holding nothing.
static int path_lookupat(int dfd, const char *name, unsigned int flags, struct nameidata *nd,
			 struct kstat *rcu_stat = nullptr)
{
	int err = path_init(dfd, name, flags, nd);

	if (err) {
		if (nd->root.mnt && !(flags & LOOKUP_ROOT))
			path_put(&nd->root);
		return err;
	}
	err = link_path_walk(name, nd);
	if (!err && !(flags & LOOKUP_PARENT))
		err = lookup_last(nd);
	if (!err && rcu_stat && (nd->flags & LOOKUP_RCU) && getattr_rcu(nd, rcu_stat)) {
		terminate_walk(nd);
		return 1;
	}
	if (!err)
		err = complete_walk(nd);
	if (!err && !(flags & LOOKUP_PARENT))
		err = complete_lookup(nd);
	if (err)
		terminate_walk(nd);
	return err;
}

// A lock-free walk first; when it gives up (-ECHILD), the same walk with references. A caller's
// root is handed in again for the second try: the first may have cleared it.
static int path_lookup_retry(int dfd, const char *name, unsigned int flags, struct nameidata *nd,
			     const struct path *root)
{
	int err;

	if (root) {
		nd->root = *root;
		flags |= LOOKUP_ROOT;
	}
	err = path_lookupat(dfd, name, flags | LOOKUP_RCU, nd);
	if (unlikely(err == -ECHILD)) {
		if (root)
			nd->root = *root;
		err = path_lookupat(dfd, name, flags, nd);
	}
	return err;
}

int filename_lookup(int dfd, struct filename *name, unsigned flags, struct path *path,
		    struct path *root)
{
	struct nameidata nd;
	int retval;

	if (IS_ERR(name))
		return (int)PTR_ERR(name);
	retval = path_lookup_retry(dfd, name->name, flags, &nd, root);
	if (!retval) {
		*path = nd.path;
		if (nd.root.mnt)
			path_put(&nd.root);
	}
	putname(name);
	return retval;
}

int kern_path(const char *name, unsigned int flags, struct path *path)
{
	return filename_lookup(AT_FDCWD, getname_kernel(name), flags, path, nullptr);
}

int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name,
		    unsigned int flags, struct path *path)
{
	struct path root = { mnt, dentry };

	return filename_lookup(AT_FDCWD, getname_kernel(name), flags, path, &root);
}

int user_path_at_empty(int dfd, const char __user *name, unsigned flags, struct path *path,
		       int *empty)
{
	return filename_lookup(dfd, getname_flags(name, flags, empty), flags, path, nullptr);
}

int user_path_at(int dfd, const char __user *name, unsigned flags, struct path *path)
{
	return user_path_at_empty(dfd, name, flags, path, nullptr);
}

// user_path_at() and vfs_getattr() in one, for stat: most calls end where the lock-free walk
// can read the attributes itself, with no reference taken and dropped again.
int user_path_getattr(int dfd, const char __user *uname, unsigned flags, struct kstat *stat)
{
	struct filename *name = getname_flags(uname, flags, nullptr);
	struct nameidata nd;
	int err;

	if (IS_ERR(name))
		return (int)PTR_ERR(name);
	err = path_lookupat(dfd, name->name, flags | LOOKUP_RCU, &nd, stat);
	if (err == 1) {
		err = 0;
		goto out;
	}
	if (unlikely(err == -ECHILD))
		err = path_lookupat(dfd, name->name, flags, &nd);
	if (!err) {
		if (nd.root.mnt)
			path_put(&nd.root);
		err = vfs_getattr(&nd.path, stat);
		path_put(&nd.path);
	}
out:
	putname(name);
	return err;
}

// The parent of the last component, referenced, with the last component in *last (pointing into
// name, which the caller keeps).
static int filename_parentat(int dfd, struct filename *name, unsigned int flags,
			     struct path *parent, struct qstr *last, int *type)
{
	struct nameidata nd;
	int retval = path_lookup_retry(dfd, name->name, flags | LOOKUP_PARENT, &nd, nullptr);

	if (retval)
		return retval;
	*parent = nd.path;
	*last = nd.last;
	*type = nd.last_type;
	if (nd.root.mnt)
		path_put(&nd.root);
	return 0;
}

struct dentry *lookup_one_len(const char *name, struct dentry *base, int len)
{
	struct qstr this_;
	int err;

	this_.name = (const unsigned char *)name;
	this_.len = (u32)len;
	if (!len)
		return (struct dentry *)ERR_PTR(-EACCES);
	if (name[0] == '.' && (len == 1 || (len == 2 && name[1] == '.')))
		return (struct dentry *)ERR_PTR(-EACCES);
	for (int i = 0; i < len; i++)
		if (name[i] == '/' || !name[i])
			return (struct dentry *)ERR_PTR(-EACCES);
	err = hash_name_in(base, &this_);
	if (err < 0)
		return (struct dentry *)ERR_PTR(err);
	err = inode_permission(base->d_inode, MAY_EXEC);
	if (err)
		return (struct dentry *)ERR_PTR(err);
	return __lookup_hash(&this_, base, 0);
}

// ---- creation and removal checks ----

static int check_sticky(struct inode *dir, struct inode *inode)
{
	kuid_t fsuid = current_fsuid();

	if (!(dir->i_mode & S_ISVTX))
		return 0;
	if (uid_eq(inode->i_uid, fsuid) || uid_eq(dir->i_uid, fsuid))
		return 0;
	return !capable(CAP_FOWNER);
}

static int may_delete(struct inode *dir, struct dentry *victim, bool isdir)
{
	struct inode *inode = victim->d_inode;
	int error;

	if (d_is_negative(victim))
		return -ENOENT;
	BUG_ON(victim->d_parent->d_inode != dir);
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
	if (IS_DEADDIR(dir))
		return -ENOENT;
	return 0;
}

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
	mode &= S_IALLUGO;
	mode |= S_IFREG;
	error = dir->i_op->create(dir, dentry, mode, want_excl);
	if (!error)
		fsnotify_create(dir, dentry);
	return error;
}

int vfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	int error = may_create(dir, dentry);

	if (error)
		return error;
	if ((S_ISCHR(mode) || S_ISBLK(mode)) && !capable(CAP_MKNOD))
		return -EPERM;
	if (!dir->i_op->mknod)
		return -EPERM;
	error = dir->i_op->mknod(dir, dentry, mode, dev);
	if (!error)
		fsnotify_create(dir, dentry);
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
	mode &= (S_IRWXUGO | S_ISVTX);
	if (max_links && dir->i_nlink >= max_links)
		return -EMLINK;
	error = dir->i_op->mkdir(dir, dentry, mode);
	if (!error)
		fsnotify_mkdir(dir, dentry);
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
	if (!error)
		fsnotify_create(dir, dentry);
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
	dget(dentry);
	inode_lock(dentry->d_inode);
	error = -EBUSY;
	if (d_mountpoint(dentry))
		goto out;
	error = dir->i_op->rmdir(dir, dentry);
	if (error)
		goto out;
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
	inode_lock(target);
	if (d_mountpoint(dentry))
		error = -EBUSY;
	else
		error = dir->i_op->unlink(dir, dentry);
	inode_unlock(target);
	if (!error && !(dentry->d_flags & DCACHE_NFSFS_RENAMED)) {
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
	if (dir->i_sb != inode->i_sb)
		return -EXDEV;
	if (IS_APPEND(inode) || IS_IMMUTABLE(inode))
		return -EPERM;
	if (!dir->i_op->link)
		return -EPERM;
	if (S_ISDIR(inode->i_mode))
		return -EPERM;
	inode_lock(inode);
	if (inode->i_nlink == 0 && !(inode->i_state & I_LINKABLE))
		error = -ENOENT;
	else if (max_links && inode->i_nlink >= max_links)
		error = -EMLINK;
	else
		error = dir->i_op->link(old_dentry, dir, new_dentry);
	// An unnamed file that got its name is an ordinary file from now on.
	if (!error && (inode->i_state & I_LINKABLE)) {
		spin_lock(&inode->i_lock);
		inode->i_state &= ~I_LINKABLE;
		spin_unlock(&inode->i_lock);
	}
	inode_unlock(inode);
	if (!error)
		fsnotify_link(dir, inode, new_dentry);
	return error;
}

struct dentry *lock_rename(struct dentry *p1, struct dentry *p2)
{
	struct dentry *p;

	if (p1 == p2) {
		inode_lock(p1->d_inode);
		return nullptr;
	}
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
	if (p1 != p2) {
		inode_unlock(p2->d_inode);
		mutex_unlock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
	}
}

// The source and target inodes of a rename, locked in address order so that two renames of the
// same pair cannot deadlock.
static void lock_two_inodes(struct inode *a, struct inode *b)
{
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
		error = may_delete(new_dir, new_dentry, exchange ? new_is_dir : is_dir);
	}
	if (error)
		return error;
	if (!old_dir->i_op->rename && !old_dir->i_op->rename2)
		return -EPERM;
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
	fsnotify_name_take(&old_name, old_dentry);
	if (exchange)
		fsnotify_name_take(&new_name, new_dentry);
	dget(new_dentry);
	if (!is_dir || exchange)
		lock_two_inodes(source, target);
	else if (target)
		inode_lock(target);
	error = -EBUSY;
	if (d_mountpoint(old_dentry) || d_mountpoint(new_dentry))
		goto out;
	error = -EMLINK;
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
	if (target && !exchange) {
		if (is_dir)
			target->i_flags |= S_DEAD;
		new_dentry->d_flags |= DCACHE_CANT_MOUNT;
	}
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
		fsnotify_move(old_dir, new_dir, old_name.name, is_dir, exchange ? nullptr : target,
			      old_dentry);
		if (exchange)
			fsnotify_move(new_dir, old_dir, new_name.name, new_is_dir, nullptr,
				      new_dentry);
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

	if (len < 0 || len >= (int)PAGE_CACHE_SIZE)
		return -ENAMETOOLONG;
	err = mapping->a_ops->write_begin(nullptr, mapping, 0, (unsigned)len, AOP_FLAG_UNINTERRUPTIBLE,
					  &page, &fsdata);
	if (err)
		return err;
	kaddr = (char *)kmap_atomic(page);
	memcpy(kaddr, symname, (size_t)len);
	kunmap_atomic(kaddr);
	err = mapping->a_ops->write_end(nullptr, mapping, 0, (unsigned)len, (unsigned)len, page,
					fsdata);
	if (err < 0)
		return err;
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
	struct qstr last;
	int type;
	int err2;
	int error;
	bool is_dir = (lookup_flags & LOOKUP_DIRECTORY);

	lookup_flags &= LOOKUP_REVAL;
	error = filename_parentat(dfd, name, lookup_flags, path, &last, &type);
	if (error)
		return (struct dentry *)ERR_PTR(error);
	// "." and ".." and the root always exist.
	if (unlikely(type != LAST_NORM))
		goto out;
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
	return dentry;
fail:
	dput(dentry);
	dentry = (struct dentry *)ERR_PTR(error);
unlock:
	inode_unlock(path->dentry->d_inode);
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
			acc_mode = MAY_OPEN;
		}
		dput(dentry);
		return may_open(&file->f_path, acc_mode, (int)open_flag);
	}
	// Not opened: the dentry is ours to go on with.
	if (*opened & FILE_CREATED)
		fsnotify_create(dir, dentry);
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
		   struct path *link)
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
				goto opened;
			}
			path.mnt = nd->path.mnt;
			if (opened & FILE_CREATED) {
				will_truncate = false;
				acc_mode = MAY_OPEN;
				path_put(&nd->path);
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
		path_put(&nd->path);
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
	follow_mount(&path);
	if (d_is_symlink(path.dentry) && !(open_flag & O_PATH)) {
		*link = path;
		return 1;
	}
	path_put(&nd->path);
	nd->path = path;
	nd->inode = path.dentry->d_inode;

finish_lookup:
	error = complete_walk(nd);
	if (error)
		return error;
	error = complete_lookup(nd);
	if (error)
		return error;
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
		goto out_file;
	}
	error = path_init(dfd, pathname->name, flags, nd);
	if (error) {
		if (nd->root.mnt && !(flags & LOOKUP_ROOT))
			path_put(&nd->root);
		goto out_file;
	}
	error = link_path_walk(pathname->name, nd);
	if (!error)
		error = do_last(nd, file, op, &pl.link);
	while (error == 1) {
		struct path next = {};

		if (!(nd->flags & LOOKUP_FOLLOW)) {
			path_put(&pl.link);
			error = -ELOOP;
			break;
		}
		nd->flags |= LOOKUP_PARENT;
		nd->flags &= ~(LOOKUP_OPEN | LOOKUP_CREATE | LOOKUP_EXCL);
		error = follow_trailing_link(&pl, nd);
		if (!error)
			error = do_last(nd, file, op, &next);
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

// ---- directory-changing system calls ----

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
	error = -EXDEV;
	if (old_path.mnt != new_path.mnt)
		goto exit2;
	error = -EBUSY;
	if (old_type != LAST_NORM)
		goto exit2;
	if (flags & RENAME_NOREPLACE)
		error = -EEXIST;
	if (new_type != LAST_NORM)
		goto exit2;
	error = mnt_want_write(old_path.mnt);
	if (error)
		goto exit2;

	trap = lock_rename(new_path.dentry, old_path.dentry);
	old_dentry = __lookup_hash(&old_last, old_path.dentry, 0);
	error = (int)PTR_ERR(old_dentry);
	if (IS_ERR(old_dentry))
		goto exit3;
	error = -ENOENT;
	if (d_is_negative(old_dentry))
		goto exit4;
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
	if (old_dentry == trap)
		goto exit5;
	error = (flags & RENAME_EXCHANGE) ? -EINVAL : -ENOTEMPTY;
	if (new_dentry == trap)
		goto exit5;
	error = vfs_rename(old_path.dentry->d_inode, old_dentry, new_path.dentry->d_inode,
			   new_dentry, nullptr, flags);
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
	return sys_renameat2(olddfd, oldname, newdfd, newname, 0);
}

SYSCALL_DEFINE2(rename, const char __user *, oldname, const char __user *, newname)
{
	return sys_renameat2(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}
