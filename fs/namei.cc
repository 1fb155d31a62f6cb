// The path walk: names from user space, the permission checks, and resolving a path name
// component by component (following symbolic links and crossing mount points). Opening by path
// is in namei_open.cc; creation, removal and renames of entries in namei_entries.cc.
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

static notrace void *names_buf_alloc(void)
{
	void *buf = this_cpu_xchg(names_spare, nullptr);

	return buf ? buf : kmem_cache_alloc(names_cachep, GFP_KERNEL);
}

static notrace void names_buf_free(void *buf)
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

	// A call that walks the same user path twice (a retry, a second look-up) sees one text
	// and records one name.
	result = audit_reusename(filename);
	if (result)
		return result;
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
	audit_getname(result);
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
	__path_put(path);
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
int unlazy_walk(struct nameidata *nd, struct dentry *child, unsigned seq)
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
int path_init(int dfd, const char *name, unsigned int flags, struct nameidata *nd)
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
void terminate_walk(struct nameidata *nd)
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
void follow_mount(struct path *path)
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

	lockdep_assert_held(&dir->i_mutex);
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

struct dentry *__lookup_hash(const struct qstr *name, struct dentry *base,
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
int follow_link(struct pending_link *pl, struct nameidata *nd)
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

// An automount point met in reference mode: its file system mounts something there, or somebody
// else did meanwhile, and the caller's loop crosses into it. A positive point that nothing in the
// walk asks to enter is left alone (-EISDIR), so that a plain stat does not mount.
static int follow_automount(struct path *path, struct nameidata *nd, unsigned flags)
{
	struct dentry *dentry = path->dentry;

	if (!dentry->d_op || !dentry->d_op->d_automount)
		return -EREMOTE;
	if (!(flags & (LOOKUP_PARENT | LOOKUP_DIRECTORY | LOOKUP_OPEN | LOOKUP_CREATE | LOOKUP_AUTOMOUNT)) &&
	    dentry->d_inode)
		return -EISDIR;
	if (++nd->total_link_count >= MAXSYMLINKS)
		return -ELOOP;
	struct vfsmount *mnt = dentry->d_op->d_automount(path);
	if (IS_ERR(mnt)) {
		// Nothing to mount in the middle of a path: the rest of it cannot be reached.
		if (PTR_ERR(mnt) == -EISDIR && (flags & LOOKUP_PARENT))
			return -EREMOTE;
		return (int)PTR_ERR(mnt);
	}
	if (!mnt)
		return 0;
	int err = finish_automount(mnt, path);
	if (err == -EBUSY)
		return 0;
	if (err)
		return err;
	// finish_automount() left one reference of the new mount to the walk.
	path_put(path);
	path->mnt = mnt;
	path->dentry = dget(mnt->mnt_root);
	return 0;
}

// Down through what is mounted on path (referenced; replaced in place), mounting automount points
// on the way as `flags` (the walk's, with LOOKUP_PARENT for a component in the middle) ask.
int follow_managed(struct path *path, struct nameidata *nd, unsigned flags)
{
	for (;;) {
		unsigned managed = READ_ONCE(path->dentry->d_flags);

		if ((managed & DCACHE_MOUNTED) && follow_down_one(path))
			continue;
		if (likely(!(managed & DCACHE_NEED_AUTOMOUNT)))
			return 0;
		int err = follow_automount(path, nd, flags);
		if (err == -EISDIR)
			return 0;
		if (err < 0)
			return err;
	}
}

// Resolves nd->last within nd->path, crossing mounts and automount points as `managed` (the
// walk's flags) asks. Returns 1 when it is a symbolic link that `follow` asks to follow: the
// link is then left, referenced, in *link and nd->path is unchanged.
static int __walk_component(struct nameidata *nd, int follow, struct path *link, unsigned managed)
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
	int err = follow_managed(&path, nd, managed);
	if (unlikely(err)) {
		path_put(&path);
		return err;
	}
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

int walk_component(struct nameidata *nd, int follow, struct path *link)
{
	return __walk_component(nd, follow, link, nd->flags);
}

// A component in the middle of a path: the walk goes on inside it.
static int walk_inner_component(struct nameidata *nd, struct path *link)
{
	return __walk_component(nd, 1, link, nd->flags | LOOKUP_PARENT);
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
			err = walk_inner_component(nd, &next);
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
int link_path_walk(const char *name, struct nameidata *nd)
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
		err = walk_inner_component(nd, &link);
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
int path_lookupat(int dfd, const char *name, unsigned int flags, struct nameidata *nd,
		  struct kstat *rcu_stat)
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
		audit_inode(name, nd.path.dentry, flags & LOOKUP_PARENT);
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
int filename_parentat(int dfd, struct filename *name, unsigned int flags,
		      struct path *parent, struct qstr *last, int *type)
{
	struct nameidata nd;
	int retval = path_lookup_retry(dfd, name->name, flags | LOOKUP_PARENT, &nd, nullptr);

	if (retval)
		return retval;
	audit_inode(name, nd.path.dentry, 1);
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
