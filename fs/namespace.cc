// The mount tree: mounts hashed by (parent mount, mount point), each holding its root dentry and
// an active reference on its super block; the initial namespace rooted at a RAM file system.
//
// namespace_sem (writer) is held across every change of the tree; mount_lock's writer side
// guards the hash, the parent/child links and the counts, and lets d_path-style readers and the
// lock-free path walk retry (the latter reads the hash chains under RCU only, so chain changes
// publish whole nodes and mount records are freed after a grace period).
// Order: namespace_sem, then the mount point's i_mutex, then mount_lock.
#include <norvo/kobject.h>
#include <norvo/export.h>
#include <norvo/fs_pin.h>
#include <norvo/fsnotify_backend.h>
#include <norvo/sysfs.h>
#include "internal.h"
#include <norvo/fs_struct.h>
#include <norvo/namei.h>
#include <norvo/ramfs.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/mm.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <norvo/err.h>
#include <norvo/bug.h>
#include <norvo/init.h>
#include <norvo/uaccess.h>
#include <norvo/syscalls.h>
#include <norvo/idr.h>
#include <norvo/rculist.h>
#include <norvo/nsproxy.h>
#include <norvo/user_namespace.h>
#include <norvo/cred.h>
#include <norvo/capability.h>


DEFINE_SEQLOCK(mount_lock);
DECLARE_RWSEM(namespace_sem);
// Sized at start-up from memory (or "mhash_entries="); never resized.
static struct hlist_head *mount_hashtable;
static unsigned int m_hash_shift;
static unsigned int m_hash_mask;
static unsigned long mhash_entries;
static struct kmem_cache *mnt_cache;
static DEFINE_IDA(mnt_id_ida);
static DEFINE_IDA(mnt_group_ida);
static int mnt_group_start = 1;
struct mnt_namespace init_mnt_ns;
static u64 mnt_ns_seq = 1;
static u64 event;
// Unmounted mounts whose mount point and tree reference namespace_unlock drops (through mnt_list).
static LIST_HEAD(unmounted);

static unsigned m_hash(struct vfsmount *mnt, struct dentry *dentry)
{
	unsigned long tmp = ((unsigned long)mnt / L1_CACHE_BYTES);
	tmp += ((unsigned long)dentry / L1_CACHE_BYTES);
	tmp = tmp + (tmp >> m_hash_shift);
	return tmp & m_hash_mask;
}

static struct mount *alloc_vfsmnt(const char *name)
{
	struct mount *mnt = (struct mount *)kmem_cache_zalloc(mnt_cache, GFP_KERNEL);
	int id;

	if (!mnt)
		return nullptr;
	id = ida_simple_get(&mnt_id_ida, 0, 0, GFP_KERNEL);
	if (id < 0)
		goto out_free;
	mnt->mnt_id = id;
	if (name) {
		mnt->mnt_devname = kstrdup_const(name, GFP_KERNEL);
		if (!mnt->mnt_devname)
			goto out_free_id;
	}
	atomic_set(&mnt->mnt_count, 1);
	INIT_HLIST_NODE(&mnt->mnt_hash);
	INIT_LIST_HEAD(&mnt->mnt_child);
	INIT_LIST_HEAD(&mnt->mnt_mounts);
	INIT_LIST_HEAD(&mnt->mnt_list);
	INIT_LIST_HEAD(&mnt->mnt_expire);
	INIT_LIST_HEAD(&mnt->mnt_share);
	INIT_LIST_HEAD(&mnt->mnt_slave_list);
	INIT_LIST_HEAD(&mnt->mnt_slave);
	INIT_LIST_HEAD(&mnt->mnt_instance);
	return mnt;
out_free_id:
	ida_simple_remove(&mnt_id_ida, id);
out_free:
	kmem_cache_free(mnt_cache, mnt);
	return nullptr;
}

static void free_vfsmnt_rcu(struct callback_head *head)
{
	kmem_cache_free(mnt_cache, container_of(head, struct mount, mnt_rcu));
}

// Lock-free path walks may still be reading the record (they find out from mount_lock that it
// went away): it is freed after a grace period.
static void free_vfsmnt(struct mount *mnt)
{
	kfree_const(mnt->mnt_devname);
	ida_simple_remove(&mnt_id_ida, mnt->mnt_id);
	call_rcu(&mnt->mnt_rcu, free_vfsmnt_rcu);
}

struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name,
				void *data)
{
	struct mount *mnt;
	struct dentry *root;

	if (!type)
		return (struct vfsmount *)ERR_PTR(-ENODEV);
	mnt = alloc_vfsmnt(name);
	if (!mnt)
		return (struct vfsmount *)ERR_PTR(-ENOMEM);
	if (flags & MS_KERNMOUNT)
		mnt->mnt.mnt_flags = MNT_INTERNAL;
	root = mount_fs(type, flags, name, data);
	if (IS_ERR(root)) {
		free_vfsmnt(mnt);
		return (struct vfsmount *)ERR_CAST(root);
	}
	mnt->mnt.mnt_root = root;
	mnt->mnt.mnt_sb = root->d_sb;
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	mnt->mnt_parent = mnt;
	write_seqlock(&mount_lock);
	list_add_tail(&mnt->mnt_instance, &root->d_sb->s_mounts);
	write_sequnlock(&mount_lock);
	return &mnt->mnt;
}

struct vfsmount *kern_mount_data(struct file_system_type *type, void *data)
{
	struct vfsmount *mnt = vfs_kern_mount(type, MS_KERNMOUNT, type->name, data);

	// Marked as no namespace's own, so that no unmount in a namespace can take it.
	if (!IS_ERR(mnt))
		real_mount(mnt)->mnt_ns = (struct mnt_namespace *)ERR_PTR(-EINVAL);
	return mnt;
}

static void unhash_mnt(struct mount *mnt);

// The final release. Children that an unmount left connected to this mount (it went with them)
// are released with it: their tree reference was this mount's to drop.
static void cleanup_mnt(struct mount *mnt)
{
	struct super_block *sb = mnt->mnt.mnt_sb;
	LIST_HEAD(children);
	struct mount *child;

	if (unlikely(mnt->mnt_pins.first))
		mnt_pin_kill(&mnt->mnt);
	write_seqlock(&mount_lock);
	list_del(&mnt->mnt_instance);
	while (!list_empty(&mnt->mnt_mounts)) {
		child = list_first_entry(&mnt->mnt_mounts, struct mount, mnt_child);
		child->mnt_ex_mountpoint = child->mnt_mountpoint;
		unhash_mnt(child);
		list_add_tail(&child->mnt_child, &children);
	}
	write_sequnlock(&mount_lock);
	while (!list_empty(&children)) {
		child = list_first_entry(&children, struct mount, mnt_child);
		list_del_init(&child->mnt_child);
		dput(child->mnt_ex_mountpoint);
		child->mnt_ex_mountpoint = nullptr;
		mntput_no_expire(child);
	}
	WARN_ON(mnt->mnt_writers);
	if (!hlist_empty(&mnt->mnt_fsnotify_marks))
		__fsnotify_vfsmount_delete(&mnt->mnt);
	dput(mnt->mnt.mnt_root);
	deactivate_super(sb);
	free_vfsmnt(mnt);
}

// A reference needs no lock: only the last one's release does.
notrace struct vfsmount *mntget(struct vfsmount *mnt)
{
	if (mnt)
		atomic_inc(&real_mount(mnt)->mnt_count);
	return mnt;
}

// The last reference of a mount that is attached to nothing any more releases it. A mount in a
// namespace always has the tree's reference, so it never gets here.
void mntput_no_expire(struct mount *mnt)
{
	if (atomic_add_unless(&mnt->mnt_count, -1, 1))
		return;
	write_seqlock(&mount_lock);
	if (!atomic_dec_and_test(&mnt->mnt_count) || (mnt->mnt.mnt_flags & MNT_DOOMED)) {
		write_sequnlock(&mount_lock);
		return;
	}
	mnt->mnt.mnt_flags |= MNT_DOOMED;
	write_sequnlock(&mount_lock);
	WARN_ON(!hlist_unhashed(&mnt->mnt_hash));
	cleanup_mnt(mnt);
}

// Any use of a mount restarts its expiry.
void mntput(struct vfsmount *m)
{
	mntput_inline(m);
}

void kern_unmount(struct vfsmount *mnt)
{
	if (!IS_ERR_OR_NULL(mnt)) {
		real_mount(mnt)->mnt_ns = nullptr;
		mntput(mnt);
	}
}

// mount_lock held, or in an RCU read section with the result validated against mount_lock's
// sequence afterwards.
notrace struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry)
{
	struct mount *p;

	hlist_for_each_entry_rcu(p, &mount_hashtable[m_hash(mnt, dentry)], mnt_hash)
		if (&p->mnt_parent->mnt == mnt && p->mnt_mountpoint == dentry)
			return p;
	return nullptr;
}

// The last mount on this spot that is not on its way out. mount_lock held.
struct mount *__lookup_mnt_last(struct vfsmount *mnt, struct dentry *dentry)
{
	struct mount *p, *res = nullptr;

	hlist_for_each_entry(p, &mount_hashtable[m_hash(mnt, dentry)], mnt_hash) {
		if (&p->mnt_parent->mnt == mnt && p->mnt_mountpoint == dentry &&
		    !(p->mnt.mnt_flags & MNT_UMOUNT))
			res = p;
	}
	return res;
}

// What is mounted on this location (the first mount attached there), referenced, or none.
struct vfsmount *lookup_mnt(const struct path *path)
{
	struct mount *child;
	struct vfsmount *m = nullptr;

	// Excludes writers without bumping the sequence, which would send every lock-free walk
	// in flight back to start.
	read_seqlock_excl(&mount_lock);
	child = __lookup_mnt(path->mnt, path->dentry);
	if (child) {
		atomic_inc(&child->mnt_count);
		m = &child->mnt;
	}
	read_sequnlock_excl(&mount_lock);
	return m;
}

int __mnt_is_readonly(struct vfsmount *mnt)
{
	return (mnt->mnt_flags & MNT_READONLY) || (mnt->mnt_sb->s_flags & MS_RDONLY);
}

int mnt_want_write(struct vfsmount *m)
{
	struct mount *mnt = real_mount(m);
	int ret = 0;

	sb_start_write(m->mnt_sb);
	write_seqlock(&mount_lock);
	if (__mnt_is_readonly(m))
		ret = -EROFS;
	else
		mnt->mnt_writers++;
	write_sequnlock(&mount_lock);
	if (ret)
		sb_end_write(m->mnt_sb);
	return ret;
}

void mnt_drop_write(struct vfsmount *m)
{
	write_seqlock(&mount_lock);
	real_mount(m)->mnt_writers--;
	write_sequnlock(&mount_lock);
	sb_end_write(m->mnt_sb);
}

int mnt_want_write_file(struct file *file)
{
	return mnt_want_write(file->f_path.mnt);
}

void mnt_drop_write_file(struct file *file)
{
	mnt_drop_write(file->f_path.mnt);
}

// ---- namespaces and identifiers ----

struct mnt_namespace *current_mnt_ns(void)
{
	struct nsproxy *ns = current->nsproxy;

	// Kernel threads without a namespace set act in the initial namespace.
	return ns && ns->mnt_ns ? ns->mnt_ns : &init_mnt_ns;
}

static bool check_mnt(struct mount *mnt)
{
	return mnt->mnt_ns == current_mnt_ns();
}

// Under both locks.
static void touch_mnt_namespace(struct mnt_namespace *ns)
{
	if (ns && !IS_ERR(ns)) {
		event++;
		ns->event = event;
	}
}

int mnt_alloc_group_id(struct mount *mnt)
{
	int res = ida_simple_get(&mnt_group_ida, mnt_group_start, 0, GFP_KERNEL);

	if (res < 0)
		return res;
	mnt->mnt_group_id = res;
	mnt_group_start = res + 1;
	return 0;
}

void mnt_release_group_id(struct mount *mnt)
{
	int id = mnt->mnt_group_id;

	ida_simple_remove(&mnt_group_ida, id);
	if (mnt_group_start > id)
		mnt_group_start = id;
	mnt->mnt_group_id = 0;
}

// The subtree of root in pre-order: the mount after p, or none.
struct mount *next_mnt(struct mount *p, struct mount *root)
{
	struct list_head *next = p->mnt_mounts.next;

	if (next == &p->mnt_mounts) {
		for (;;) {
			if (p == root)
				return nullptr;
			next = p->mnt_child.next;
			if (next != &p->mnt_parent->mnt_mounts)
				break;
			p = p->mnt_parent;
		}
	}
	return list_entry(next, struct mount, mnt_child);
}

// The last mount of p's subtree in pre-order, so that next_mnt skips the subtree.
static struct mount *skip_mnt_tree(struct mount *p)
{
	struct list_head *prev = p->mnt_mounts.prev;

	while (prev != &p->mnt_mounts) {
		p = list_entry(prev, struct mount, mnt_child);
		prev = p->mnt_mounts.prev;
	}
	return p;
}

static void cleanup_group_ids(struct mount *mnt, struct mount *end)
{
	struct mount *p;

	for (p = mnt; p != end; p = next_mnt(p, mnt))
		if (p->mnt_group_id && !IS_MNT_SHARED(p))
			mnt_release_group_id(p);
}

static int invent_group_ids(struct mount *mnt, bool recurse)
{
	struct mount *p;

	for (p = mnt; p; p = recurse ? next_mnt(p, mnt) : nullptr) {
		if (!p->mnt_group_id && !IS_MNT_SHARED(p)) {
			int err = mnt_alloc_group_id(p);
			if (err) {
				cleanup_group_ids(mnt, p);
				return err;
			}
		}
	}
	return 0;
}

// ---- attaching and detaching (namespace_sem held for writing, mount_lock where said) ----

static bool still_mountpoint(struct dentry *mp)
{
	struct mount *p;

	for (unsigned i = 0; i <= m_hash_mask; i++)
		hlist_for_each_entry(p, &mount_hashtable[i], mnt_hash)
			if (p->mnt_mountpoint == mp)
				return true;
	return false;
}

static void clear_mountpoint(struct dentry *mp)
{
	if (!still_mountpoint(mp)) {
		spin_lock(&mp->d_lockref.lock);
		mp->d_flags &= ~DCACHE_MOUNTED;
		spin_unlock(&mp->d_lockref.lock);
	}
}

// Parent and mount point revert to itself and its root; the caller owns the old mount point's
// reference. mount_lock held.
static void unhash_mnt(struct mount *mnt)
{
	struct dentry *mp = mnt->mnt_mountpoint;

	mnt->mnt_parent = mnt;
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	list_del_init(&mnt->mnt_child);
	if (!hlist_unhashed(&mnt->mnt_hash)) {
		hlist_del_init_rcu(&mnt->mnt_hash);
		clear_mountpoint(mp);
	}
}

// Unhooks a mount from its parent; old_path takes over the tree's references on the old mount
// point and the old parent. mount_lock held.
static void detach_mnt(struct mount *mnt, struct path *old_path)
{
	old_path->dentry = mnt->mnt_mountpoint;
	old_path->mnt = &mnt->mnt_parent->mnt;
	unhash_mnt(mnt);
}

void mnt_set_mountpoint(struct mount *parent, struct dentry *mp, struct mount *child)
{
	atomic_inc(&parent->mnt_count);
	child->mnt_mountpoint = dget(mp);
	child->mnt_parent = parent;
	d_set_mounted(mp);
}

// mount_lock held.
static void attach_mnt(struct mount *mnt, struct mount *parent, struct dentry *mp)
{
	mnt_set_mountpoint(parent, mp, mnt);
	hlist_add_head_rcu(&mnt->mnt_hash, &mount_hashtable[m_hash(&parent->mnt, mp)]);
	list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
}

// A mount that goes on a spot that already carries one follows it in the hash chain and among
// the children, so stacked mounts keep their order. mount_lock held.
static void attach_shadowed(struct mount *mnt, struct mount *parent, struct mount *shadows)
{
	if (shadows) {
		hlist_add_behind_rcu(&mnt->mnt_hash, &shadows->mnt_hash);
		list_add(&mnt->mnt_child, &shadows->mnt_child);
	} else {
		hlist_add_head_rcu(&mnt->mnt_hash,
			       &mount_hashtable[m_hash(&parent->mnt, mnt->mnt_mountpoint)]);
		list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
	}
}

// Puts the tree of mnt (its mnt_list ring) into the parent's namespace. mount_lock held.
static void commit_tree(struct mount *mnt, struct mount *shadows)
{
	struct mount *parent = mnt->mnt_parent;
	struct mnt_namespace *n = parent->mnt_ns;
	struct mount *m;
	LIST_HEAD(head);

	BUG_ON(parent == mnt);
	list_add_tail(&head, &mnt->mnt_list);
	list_for_each_entry(m, &head, mnt_list)
		m->mnt_ns = n;
	list_splice(&head, n->list.prev);
	attach_shadowed(mnt, parent, shadows);
	touch_mnt_namespace(n);
}

// Takes the subtree of mnt out of the tree; how is a set of UMOUNT_* bits. namespace_sem and
// mount_lock held. The disconnected mounts are dropped by namespace_unlock.
static void umount_tree(struct mount *mnt, int how)
{
	LIST_HEAD(tmp_list);
	struct mount *p;

	if (how & UMOUNT_PROPAGATE)
		propagate_mount_unlock(mnt);

	for (p = mnt; p; p = next_mnt(p, mnt)) {
		p->mnt.mnt_flags |= MNT_UMOUNT;
		list_move(&p->mnt_list, &tmp_list);
	}
	list_for_each_entry(p, &tmp_list, mnt_list)
		list_del_init(&p->mnt_child);

	if (how & UMOUNT_PROPAGATE)
		propagate_umount(&tmp_list);

	while (!list_empty(&tmp_list)) {
		struct mnt_namespace *ns;
		bool disconnect;

		p = list_first_entry(&tmp_list, struct mount, mnt_list);
		list_del_init(&p->mnt_expire);
		list_del_init(&p->mnt_list);
		ns = p->mnt_ns;
		if (ns && !IS_ERR(ns) && ns->event != event) {
			ns->event = event;
		}
		p->mnt_ns = nullptr;
		if (how & UMOUNT_SYNC)
			p->mnt.mnt_flags |= MNT_SYNC_UMOUNT;

		if (how & UMOUNT_SYNC)
			disconnect = true;
		else if (!mnt_has_parent(p) || !(p->mnt_parent->mnt.mnt_flags & MNT_UMOUNT))
			disconnect = true;
		else
			disconnect = !((how & UMOUNT_CONNECTED) || IS_MNT_LOCKED(p));

		if (mnt_has_parent(p)) {
			atomic_dec(&p->mnt_parent->mnt_count);
			if (!disconnect) {
				list_add_tail(&p->mnt_child, &p->mnt_parent->mnt_mounts);
			} else {
				p->mnt_ex_mountpoint = p->mnt_mountpoint;
				unhash_mnt(p);
			}
		}
		if (disconnect)
			list_add_tail(&p->mnt_list, &unmounted);
		change_mnt_propagation(p, MS_PRIVATE);
	}
}

static void namespace_lock(void)
{
	down_write(&namespace_sem);
}

// Drops what the unmounts under the semaphore left: the old mount points and the tree's
// references, outside the locks, as a final release may sleep.
static void namespace_unlock(void)
{
	LIST_HEAD(head);
	struct mount *m;

	list_splice_init(&unmounted, &head);
	up_write(&namespace_sem);
	while (!list_empty(&head)) {
		m = list_first_entry(&head, struct mount, mnt_list);
		list_del_init(&m->mnt_list);
		dput(m->mnt_ex_mountpoint);
		m->mnt_ex_mountpoint = nullptr;
		mntput(&m->mnt);
	}
}

// Takes the inode lock of the spot and namespace_sem, first descending to the topmost mount on
// it: path moves to that mount's root (the caller's reference moves with it).
static int lock_mount(struct path *path)
{
	struct vfsmount *mnt;
	struct dentry *dentry = path->dentry;

	for (;;) {
		inode_lock(dentry->d_inode);
		if (unlikely(dentry->d_flags & DCACHE_CANT_MOUNT) || d_unlinked_stable(dentry)) {
			inode_unlock(dentry->d_inode);
			return -ENOENT;
		}
		namespace_lock();
		mnt = lookup_mnt(path);
		if (likely(!mnt))
			return 0;
		up_write(&namespace_sem);
		inode_unlock(dentry->d_inode);
		path_put(path);
		path->mnt = mnt;
		dentry = path->dentry = dget(mnt->mnt_root);
	}
}

static void unlock_mount(struct path *path)
{
	namespace_unlock();
	inode_unlock(path->dentry->d_inode);
}

// Attaches source (a new tree, or with parent_path a mount being moved) on dest at dest_mp,
// with copies for every receiver of a shared dest.
static int attach_recursive_mnt(struct mount *source, struct mount *dest, struct dentry *dest_mp,
				struct path *parent_path)
{
	HLIST_HEAD(tree_list);
	struct mount *child, *p;
	struct hlist_node *n;
	int err;

	if (IS_MNT_SHARED(dest)) {
		err = invent_group_ids(source, true);
		if (err)
			return err;
		err = propagate_mnt(dest, dest_mp, source, &tree_list);
		write_seqlock(&mount_lock);
		if (err)
			goto out_cleanup_ids;
		for (p = source; p; p = next_mnt(p, source))
			set_mnt_shared(p);
	} else {
		write_seqlock(&mount_lock);
	}
	if (parent_path) {
		detach_mnt(source, parent_path);
		attach_mnt(source, dest, dest_mp);
		touch_mnt_namespace(source->mnt_ns);
	} else {
		mnt_set_mountpoint(dest, dest_mp, source);
		commit_tree(source, nullptr);
	}
	hlist_for_each_entry_safe(child, n, &tree_list, mnt_hash) {
		struct mount *q;

		hlist_del_init(&child->mnt_hash);
		q = __lookup_mnt_last(&child->mnt_parent->mnt, child->mnt_mountpoint);
		commit_tree(child, q);
	}
	write_sequnlock(&mount_lock);
	return 0;

out_cleanup_ids:
	while (!hlist_empty(&tree_list)) {
		child = hlist_entry(tree_list.first, struct mount, mnt_hash);
		umount_tree(child, UMOUNT_SYNC);
	}
	write_sequnlock(&mount_lock);
	cleanup_group_ids(source, nullptr);
	return err;
}

static int graft_tree(struct mount *mnt, struct mount *p, struct dentry *mp)
{
	if (mnt->mnt.mnt_sb->s_flags & MS_NOUSER)
		return -EINVAL;
	if (d_is_dir(mp) != d_is_dir(mnt->mnt.mnt_root))
		return -ENOTDIR;
	return attach_recursive_mnt(mnt, p, mp, nullptr);
}

// ---- copying ----

static struct mount *clone_mnt(struct mount *old, struct dentry *root, int flag)
{
	struct super_block *sb = old->mnt.mnt_sb;
	struct mount *mnt;
	int err;

	mnt = alloc_vfsmnt(old->mnt_devname);
	if (!mnt)
		return (struct mount *)ERR_PTR(-ENOMEM);
	if (flag & (COPY_SLAVE | COPY_PRIVATE | COPY_SHARED_TO_SLAVE))
		mnt->mnt_group_id = 0;
	else
		mnt->mnt_group_id = old->mnt_group_id;
	if ((flag & COPY_MAKE_SHARED) && !mnt->mnt_group_id) {
		err = mnt_alloc_group_id(mnt);
		if (err) {
			free_vfsmnt(mnt);
			return (struct mount *)ERR_PTR(err);
		}
	}
	mnt->mnt.mnt_flags = old->mnt.mnt_flags & ~(MNT_WRITE_HOLD | MNT_MARKED | MNT_UMOUNT |
						    MNT_DOOMED | MNT_SYNC_UMOUNT);
	if (flag & COPY_UNPRIVILEGED) {
		mnt->mnt.mnt_flags |= MNT_LOCK_ATIME;
		if (mnt->mnt.mnt_flags & MNT_READONLY)
			mnt->mnt.mnt_flags |= MNT_LOCK_READONLY;
		if (mnt->mnt.mnt_flags & MNT_NODEV)
			mnt->mnt.mnt_flags |= MNT_LOCK_NODEV;
		if (mnt->mnt.mnt_flags & MNT_NOSUID)
			mnt->mnt.mnt_flags |= MNT_LOCK_NOSUID;
		if (mnt->mnt.mnt_flags & MNT_NOEXEC)
			mnt->mnt.mnt_flags |= MNT_LOCK_NOEXEC;
		if (!((flag & COPY_EXPIRE) && !list_empty(&old->mnt_expire)))
			mnt->mnt.mnt_flags |= MNT_LOCKED;
	}
	atomic_inc(&sb->s_active);
	mnt->mnt.mnt_sb = sb;
	mnt->mnt.mnt_root = dget(root);
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	mnt->mnt_parent = mnt;
	write_seqlock(&mount_lock);
	list_add_tail(&mnt->mnt_instance, &sb->s_mounts);
	write_sequnlock(&mount_lock);

	if ((flag & COPY_SLAVE) || ((flag & COPY_SHARED_TO_SLAVE) && IS_MNT_SHARED(old))) {
		list_add(&mnt->mnt_slave, &old->mnt_slave_list);
		mnt->mnt_master = old;
		CLEAR_MNT_SHARED(mnt);
	} else if (!(flag & COPY_PRIVATE)) {
		if ((flag & COPY_MAKE_SHARED) || IS_MNT_SHARED(old))
			list_add(&mnt->mnt_share, &old->mnt_share);
		if (IS_MNT_SLAVE(old))
			list_add(&mnt->mnt_slave, &old->mnt_slave);
		mnt->mnt_master = old->mnt_master;
	} else {
		// No group id, so no sharing either.
		CLEAR_MNT_SHARED(mnt);
	}
	if (flag & COPY_MAKE_SHARED)
		set_mnt_shared(mnt);
	if ((flag & COPY_EXPIRE) && !list_empty(&old->mnt_expire))
		list_add(&mnt->mnt_expire, &old->mnt_expire);
	return mnt;
}

// The mount namespace whose namespace file dentry is, or nullptr for any other dentry.
static struct mnt_namespace *mnt_ns_of_file(struct dentry *dentry)
{
	if (dentry->d_sb->s_magic != NSFS_MAGIC || dentry->d_fsdata != &mntns_operations)
		return nullptr;
	return container_of((struct ns_common *)dentry->d_inode->i_private, struct mnt_namespace,
			    ns);
}

// A copy of the tree of mnt as seen from dentry; unbindable mounts and what is below them are
// left out unless COPY_UNBINDABLE, mounts of mount-namespace files unless COPY_NS_FILE (a copied
// namespace could end up holding itself). namespace_sem held.
struct mount *copy_tree(struct mount *mnt, struct dentry *dentry, int flag)
{
	struct mount *res, *p, *q, *r, *parent;

	if (!(flag & COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(mnt))
		return (struct mount *)ERR_PTR(-EINVAL);
	if (!(flag & COPY_NS_FILE) && mnt_ns_of_file(dentry))
		return (struct mount *)ERR_PTR(-EINVAL);
	res = q = clone_mnt(mnt, dentry, flag);
	if (IS_ERR(q))
		return q;
	p = mnt;
	list_for_each_entry(r, &mnt->mnt_mounts, mnt_child) {
		struct mount *s;

		if (!is_subdir(r->mnt_mountpoint, dentry))
			continue;
		for (s = r; s; s = next_mnt(s, r)) {
			if ((!(flag & COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(s)) ||
			    (!(flag & COPY_NS_FILE) && mnt_ns_of_file(s->mnt.mnt_root))) {
				s = skip_mnt_tree(s);
				continue;
			}
			while (p != s->mnt_parent) {
				p = p->mnt_parent;
				q = q->mnt_parent;
			}
			p = s;
			parent = q;
			q = clone_mnt(p, p->mnt.mnt_root, flag);
			if (IS_ERR(q))
				goto out;
			write_seqlock(&mount_lock);
			list_add_tail(&q->mnt_list, &res->mnt_list);
			struct mount *last = list_empty(&parent->mnt_mounts) ? nullptr :
				list_last_entry(&parent->mnt_mounts, struct mount, mnt_child);
			mnt_set_mountpoint(parent, p->mnt_mountpoint, q);
			if (last && last->mnt_mountpoint == p->mnt_mountpoint)
				attach_shadowed(q, parent, last);
			else
				attach_shadowed(q, parent, nullptr);
			write_sequnlock(&mount_lock);
		}
	}
	return res;
out:
	write_seqlock(&mount_lock);
	umount_tree(res, UMOUNT_SYNC);
	write_sequnlock(&mount_lock);
	return q;
}

void drop_collected_mounts(struct vfsmount *mnt)
{
	namespace_lock();
	write_seqlock(&mount_lock);
	umount_tree(real_mount(mnt), UMOUNT_SYNC);
	write_sequnlock(&mount_lock);
	namespace_unlock();
}

bool is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root)
{
	while (&mnt->mnt != root->mnt && mnt_has_parent(mnt)) {
		dentry = mnt->mnt_mountpoint;
		mnt = mnt->mnt_parent;
	}
	return &mnt->mnt == root->mnt && is_subdir(dentry, root->dentry);
}

bool path_is_under(const struct path *path1, const struct path *path2)
{
	bool res;

	read_seqlock_excl(&mount_lock);
	res = is_path_reachable(real_mount(path1->mnt), path1->dentry, path2);
	read_sequnlock_excl(&mount_lock);
	return res;
}

int iterate_mounts_under(const struct path *path, int (*fn)(struct dentry *root, void *arg),
			 void *arg)
{
	struct mount *root = real_mount(path->mnt), *m;
	int res;

	down_read(&namespace_sem);
	res = fn(path->dentry, arg);
	for (m = next_mnt(root, root); m && !res; m = next_mnt(m, root)) {
		struct path p = { &m->mnt, m->mnt.mnt_root };

		if (path_is_under(&p, path))
			res = fn(m->mnt.mnt_root, arg);
	}
	up_read(&namespace_sem);
	return res;
}

// ---- mount requests ----

static int do_add_mount(struct mount *newmnt, struct path *path, int mnt_flags)
{
	struct mount *parent;
	int err;

	mnt_flags &= ~MNT_INTERNAL_FLAGS;
	err = lock_mount(path);
	if (err)
		return err;
	parent = real_mount(path->mnt);
	err = -EINVAL;
	if (unlikely(!check_mnt(parent))) {
		if (!(mnt_flags & MNT_SHRINKABLE) || !parent->mnt_ns || IS_ERR(parent->mnt_ns))
			goto unlock;
	}
	// The same root of the same instance on itself again.
	err = -EBUSY;
	if (path->mnt->mnt_sb == newmnt->mnt.mnt_sb && path->mnt->mnt_root == path->dentry)
		goto unlock;
	err = -EINVAL;
	if (d_is_symlink(newmnt->mnt.mnt_root))
		goto unlock;
	newmnt->mnt.mnt_flags = mnt_flags;
	err = graft_tree(newmnt, parent, path->dentry);
unlock:
	unlock_mount(path);
	return err;
}

// An automount point's new mount (two references: the tree's and the walk's) goes on path,
// to expire when unused.
int finish_automount(struct vfsmount *m, struct path *path)
{
	struct mount *mnt = real_mount(m);
	int err;

	BUG_ON(atomic_read(&mnt->mnt_count) < 2);
	if (m->mnt_sb == path->mnt->mnt_sb && m->mnt_root == path->dentry) {
		err = -ELOOP;
		goto fail;
	}
	err = do_add_mount(mnt, path, path->mnt->mnt_flags | MNT_SHRINKABLE);
	if (!err)
		return 0;
fail:
	if (!list_empty(&mnt->mnt_expire)) {
		namespace_lock();
		list_del_init(&mnt->mnt_expire);
		namespace_unlock();
	}
	mntput(m);
	mntput(m);
	return err;
}

static int do_new_mount(struct path *path, const char *fstype, int flags, int mnt_flags,
			const char *name, void *data)
{
	struct file_system_type *type;
	struct vfsmount *mnt;
	int err;

	if (!fstype)
		return -EINVAL;
	type = get_fs_type(fstype);
	if (!type)
		return -ENODEV;
	mnt = vfs_kern_mount(type, flags, name, data);
	put_filesystem(type);
	if (IS_ERR(mnt))
		return (int)PTR_ERR(mnt);
	err = do_add_mount(real_mount(mnt), path, mnt_flags);
	if (err)
		mntput(mnt);
	return err;
}

// Whether a child of mnt below dentry may not be separated from it.
static bool has_locked_children(struct mount *mnt, struct dentry *dentry)
{
	struct mount *child;

	list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
		if (!is_subdir(child->mnt_mountpoint, dentry))
			continue;
		if (child->mnt.mnt_flags & MNT_LOCKED)
			return true;
	}
	return false;
}

// A bind mount: the tree seen at old_name (all of it with recurse) appears at path too.
static int do_loopback(struct path *path, const char *old_name, int recurse)
{
	struct path old_path;
	struct mount *mnt = nullptr, *old, *parent;
	struct mnt_namespace *ns_file;
	int err;

	if (!old_name || !*old_name)
		return -EINVAL;
	err = kern_path(old_name, LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, &old_path);
	if (err)
		return err;
	// A namespace no younger than the caller's could come to hold itself (or an ancestor that
	// holds it) through such a mount, and then never be freed.
	err = -EINVAL;
	ns_file = mnt_ns_of_file(old_path.dentry);
	if (ns_file && current->nsproxy->mnt_ns->seq >= ns_file->seq)
		goto out;
	err = lock_mount(path);
	if (err)
		goto out;
	old = real_mount(old_path.mnt);
	parent = real_mount(path->mnt);
	err = -EINVAL;
	if (IS_MNT_UNBINDABLE(old))
		goto out2;
	// Namespace files live on the internal nsfs mount, in no namespace; binding them is how a
	// namespace is kept alive without a process in it.
	if (!check_mnt(parent) || (!check_mnt(old) && old_path.dentry->d_sb->s_magic != NSFS_MAGIC))
		goto out2;
	if (!recurse && has_locked_children(old, old_path.dentry))
		goto out2;
	if (recurse)
		mnt = copy_tree(old, old_path.dentry, COPY_NS_FILE);
	else
		mnt = clone_mnt(old, old_path.dentry, 0);
	if (IS_ERR(mnt)) {
		err = (int)PTR_ERR(mnt);
		goto out2;
	}
	write_seqlock(&mount_lock);
	mnt->mnt.mnt_flags &= ~MNT_LOCKED;
	write_sequnlock(&mount_lock);
	err = graft_tree(mnt, parent, path->dentry);
	if (err) {
		write_seqlock(&mount_lock);
		umount_tree(mnt, UMOUNT_SYNC);
		write_sequnlock(&mount_lock);
	}
out2:
	unlock_mount(path);
out:
	path_put(&old_path);
	return err;
}

// Only the read-only state of this one mount. s_umount held for writing.
static int change_mount_flags(struct vfsmount *m, int ms_flags)
{
	struct mount *mnt = real_mount(m);
	bool readonly_request = ms_flags & MS_RDONLY;
	int err = 0;

	if (readonly_request == (bool)__mnt_is_readonly(m))
		return 0;
	write_seqlock(&mount_lock);
	if (readonly_request) {
		if (mnt->mnt_writers > 0)
			err = -EBUSY;
		else
			m->mnt_flags |= MNT_READONLY;
	} else {
		m->mnt_flags &= ~MNT_READONLY;
	}
	write_sequnlock(&mount_lock);
	return err;
}

static int do_remount(struct path *path, int flags, int mnt_flags, void *data)
{
	struct super_block *sb = path->mnt->mnt_sb;
	struct mount *mnt = real_mount(path->mnt);
	int err;

	if (!check_mnt(mnt))
		return -EINVAL;
	if (path->dentry != path->mnt->mnt_root)
		return -EINVAL;
	// Flags pinned for a less privileged namespace may not be cleared.
	if ((mnt->mnt.mnt_flags & MNT_LOCK_READONLY) && !(mnt_flags & MNT_READONLY))
		return -EPERM;
	if ((mnt->mnt.mnt_flags & MNT_LOCK_NODEV) && !(mnt_flags & MNT_NODEV))
		return -EPERM;
	if ((mnt->mnt.mnt_flags & MNT_LOCK_NOSUID) && !(mnt_flags & MNT_NOSUID))
		return -EPERM;
	if ((mnt->mnt.mnt_flags & MNT_LOCK_NOEXEC) && !(mnt_flags & MNT_NOEXEC))
		return -EPERM;
	if ((mnt->mnt.mnt_flags & MNT_LOCK_ATIME) &&
	    ((mnt->mnt.mnt_flags & MNT_ATIME_MASK) != (mnt_flags & MNT_ATIME_MASK)))
		return -EPERM;
	down_write(&sb->s_umount);
	if (flags & MS_BIND)
		err = change_mount_flags(path->mnt, flags);
	else if (!capable(CAP_SYS_ADMIN))
		err = -EPERM;
	else
		err = do_remount_sb(sb, flags, data, 0);
	if (!err) {
		write_seqlock(&mount_lock);
		mnt_flags |= mnt->mnt.mnt_flags & ~MNT_USER_SETTABLE_MASK;
		mnt->mnt.mnt_flags = mnt_flags;
		touch_mnt_namespace(mnt->mnt_ns);
		write_sequnlock(&mount_lock);
	}
	up_write(&sb->s_umount);
	return err;
}

static int do_change_type(struct path *path, int flag)
{
	struct mount *m, *mnt = real_mount(path->mnt);
	bool recurse = flag & MS_REC;
	int type, err = 0;

	if (path->dentry != path->mnt->mnt_root)
		return -EINVAL;
	type = flag & ~(MS_REC | MS_SILENT);
	if (!type || (type & (type - 1)) ||
	    (type & ~(MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE)))
		return -EINVAL;
	namespace_lock();
	if (type == MS_SHARED) {
		err = invent_group_ids(mnt, recurse);
		if (err)
			goto out_unlock;
	}
	write_seqlock(&mount_lock);
	for (m = mnt; m; m = recurse ? next_mnt(m, mnt) : nullptr)
		change_mnt_propagation(m, type);
	write_sequnlock(&mount_lock);
out_unlock:
	namespace_unlock();
	return err;
}

static bool tree_contains_unbindable(struct mount *mnt)
{
	for (struct mount *p = mnt; p; p = next_mnt(p, mnt))
		if (IS_MNT_UNBINDABLE(p))
			return true;
	return false;
}

static int do_move_mount(struct path *path, const char *old_name)
{
	struct path old_path, parent_path;
	struct mount *p, *old;
	int err;

	if (!old_name || !*old_name)
		return -EINVAL;
	err = kern_path(old_name, LOOKUP_FOLLOW, &old_path);
	if (err)
		return err;
	err = lock_mount(path);
	if (err)
		goto out;
	old = real_mount(old_path.mnt);
	p = real_mount(path->mnt);
	err = -EINVAL;
	if (!check_mnt(p) || !check_mnt(old))
		goto out1;
	if (old->mnt.mnt_flags & MNT_LOCKED)
		goto out1;
	if (old_path.dentry != old_path.mnt->mnt_root)
		goto out1;
	if (!mnt_has_parent(old))
		goto out1;
	if (d_is_dir(path->dentry) != d_is_dir(old_path.dentry))
		goto out1;
	// Moving out of a shared parent would have to be propagated as an unmount.
	if (IS_MNT_SHARED(old->mnt_parent))
		goto out1;
	if (IS_MNT_SHARED(p) && tree_contains_unbindable(old))
		goto out1;
	err = -ELOOP;
	for (; mnt_has_parent(p); p = p->mnt_parent)
		if (p == old)
			goto out1;
	if (p == old)
		goto out1;
	err = attach_recursive_mnt(old, real_mount(path->mnt), path->dentry, &parent_path);
	if (err)
		goto out1;
	list_del_init(&old->mnt_expire);
out1:
	unlock_mount(path);
	if (!err)
		path_put(&parent_path);
out:
	path_put(&old_path);
	return err;
}

long do_mount(const char *dev_name, const char __user *dir_name, const char *type_page,
	      unsigned long flags, void *data_page)
{
	struct path path;
	int retval;
	int mnt_flags = 0;

	if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
		flags &= ~MS_MGC_MSK;
	if (data_page)
		((char *)data_page)[PAGE_SIZE - 1] = 0;
	retval = user_path(dir_name, &path);
	if (retval)
		return retval;
	if (!capable(CAP_SYS_ADMIN)) {
		retval = -EPERM;
		goto out;
	}
	if (!(flags & MS_NOATIME))
		mnt_flags |= MNT_RELATIME;
	if (flags & MS_NOSUID)
		mnt_flags |= MNT_NOSUID;
	if (flags & MS_NODEV)
		mnt_flags |= MNT_NODEV;
	if (flags & MS_NOEXEC)
		mnt_flags |= MNT_NOEXEC;
	if (flags & MS_NOATIME)
		mnt_flags |= MNT_NOATIME;
	if (flags & MS_NODIRATIME)
		mnt_flags |= MNT_NODIRATIME;
	if (flags & MS_STRICTATIME)
		mnt_flags &= ~(MNT_RELATIME | MNT_NOATIME);
	if (flags & MS_RDONLY)
		mnt_flags |= MNT_READONLY;
	// A remount that names no access-time flag keeps the mount's.
	if ((flags & MS_REMOUNT) &&
	    !(flags & (MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME))) {
		mnt_flags &= ~MNT_ATIME_MASK;
		mnt_flags |= path.mnt->mnt_flags & MNT_ATIME_MASK;
	}
	flags &= ~(MS_NOSUID | MS_NOEXEC | MS_NODEV | MS_ACTIVE | MS_BORN | MS_NOATIME |
		   MS_NODIRATIME | MS_RELATIME | MS_KERNMOUNT | MS_STRICTATIME);

	if (flags & MS_REMOUNT)
		retval = do_remount(&path, (int)flags, mnt_flags, data_page);
	else if (flags & MS_BIND)
		retval = do_loopback(&path, dev_name, flags & MS_REC);
	else if (flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
		retval = do_change_type(&path, (int)flags);
	else if (flags & MS_MOVE)
		retval = do_move_mount(&path, dev_name);
	else
		retval = do_new_mount(&path, type_page, (int)flags, mnt_flags, dev_name, data_page);
out:
	path_put(&path);
	return retval;
}

// ---- expiry ----

void mnt_set_expiry(struct vfsmount *mnt, struct list_head *expiry_list)
{
	namespace_lock();
	list_add_tail(&real_mount(mnt)->mnt_expire, expiry_list);
	namespace_unlock();
}

// A mount expires after two passes without any use in between: the first only marks it, and
// every mntput clears the mark.
void mark_mounts_for_expiry(struct list_head *mounts)
{
	struct mount *mnt, *next;
	LIST_HEAD(graveyard);

	if (list_empty(mounts))
		return;
	namespace_lock();
	write_seqlock(&mount_lock);
	list_for_each_entry_safe(mnt, next, mounts, mnt_expire) {
		if (!xchg(&mnt->mnt_expiry_mark, 1) || !mnt_has_parent(mnt) ||
		    propagate_mount_busy(mnt, 1))
			continue;
		list_move(&mnt->mnt_expire, &graveyard);
	}
	while (!list_empty(&graveyard)) {
		mnt = list_first_entry(&graveyard, struct mount, mnt_expire);
		touch_mnt_namespace(mnt->mnt_ns);
		umount_tree(mnt, UMOUNT_PROPAGATE | UMOUNT_SYNC);
	}
	write_sequnlock(&mount_lock);
	namespace_unlock();
}

// ---- unmounting ----

int may_umount_tree(struct vfsmount *m)
{
	struct mount *mnt = real_mount(m);
	int actual_refs = 0, minimum_refs = 0;

	write_seqlock(&mount_lock);
	for (struct mount *p = mnt; p; p = next_mnt(p, mnt)) {
		actual_refs += atomic_read(&p->mnt_count);
		minimum_refs += 2;
	}
	write_sequnlock(&mount_lock);
	return actual_refs <= minimum_refs;
}

int may_umount(struct vfsmount *m)
{
	int ret = 1;

	down_read(&namespace_sem);
	write_seqlock(&mount_lock);
	if (propagate_mount_busy(real_mount(m), 2))
		ret = 0;
	write_sequnlock(&mount_lock);
	up_read(&namespace_sem);
	return ret;
}

static int do_umount(struct mount *mnt, int flags)
{
	struct super_block *sb = mnt->mnt.mnt_sb;
	int retval;

	// Expiry: the first call only marks; a second one without any use in between unmounts.
	if (flags & MNT_EXPIRE) {
		if (&mnt->mnt == current->fs->root.mnt || (flags & (MNT_FORCE | MNT_DETACH)))
			return -EINVAL;
		write_seqlock(&mount_lock);
		if (atomic_read(&mnt->mnt_count) != 2) {
			write_sequnlock(&mount_lock);
			return -EBUSY;
		}
		write_sequnlock(&mount_lock);
		if (!xchg(&mnt->mnt_expiry_mark, 1))
			return -EAGAIN;
	}
	if ((flags & MNT_FORCE) && sb->s_op->umount_begin)
		sb->s_op->umount_begin(sb);

	// Unmounting the root only makes it read-only.
	if (&mnt->mnt == current->fs->root.mnt && !(flags & MNT_DETACH)) {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		down_write(&sb->s_umount);
		retval = 0;
		if (!(sb->s_flags & MS_RDONLY))
			retval = do_remount_sb(sb, MS_RDONLY, nullptr, 0);
		up_write(&sb->s_umount);
		return retval;
	}

	namespace_lock();
	write_seqlock(&mount_lock);
	event++;
	if (flags & MNT_DETACH) {
		if (!list_empty(&mnt->mnt_list))
			umount_tree(mnt, UMOUNT_PROPAGATE);
		retval = 0;
	} else {
		retval = -EBUSY;
		if (!propagate_mount_busy(mnt, 2)) {
			if (!list_empty(&mnt->mnt_list))
				umount_tree(mnt, UMOUNT_PROPAGATE | UMOUNT_SYNC);
			retval = 0;
		}
	}
	write_sequnlock(&mount_lock);
	namespace_unlock();
	return retval;
}

// path is referenced: the caller's path reference and the tree's make two.
int path_mount_umount(struct path *path, int flags)
{
	struct mount *mnt = real_mount(path->mnt);

	if (path->dentry != path->mnt->mnt_root)
		return -EINVAL;
	if (!check_mnt(mnt))
		return -EINVAL;
	if (mnt->mnt.mnt_flags & MNT_LOCKED)
		return -EINVAL;
	// A namespace's root is left only by pivot_root.
	if (!mnt_has_parent(mnt))
		return -EINVAL;
	if ((flags & MNT_FORCE) && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return do_umount(mnt, flags);
}

static int copy_mount_string(const void __user *data, char **where)
{
	char *tmp;
	long len;

	if (!data) {
		*where = nullptr;
		return 0;
	}
	tmp = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!tmp)
		return -ENOMEM;
	len = strncpy_from_user(tmp, (const char __user *)data, PAGE_SIZE);
	if (len < 0) {
		kfree(tmp);
		return (int)len;
	}
	if (len == PAGE_SIZE) {
		kfree(tmp);
		return -ENAMETOOLONG;
	}
	*where = tmp;
	return 0;
}

// The options page: up to a page of bytes, as much as is readable.
static int copy_mount_options(const void __user *data, char **where)
{
	char *copy;

	*where = nullptr;
	if (!data)
		return 0;
	copy = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	if (copy_from_user(copy, data, PAGE_SIZE - 1)) {
		// A string near the end of the readable area: as much as can be read.
		long n = strncpy_from_user(copy, (const char __user *)data, PAGE_SIZE - 1);
		if (n < 0) {
			kfree(copy);
			return -EFAULT;
		}
	}
	*where = copy;
	return 0;
}

SYSCALL_DEFINE5(mount, char __user *, dev_name, char __user *, dir_name, char __user *, type,
		unsigned long, flags, void __user *, data)
{
	char *kernel_type, *kernel_dev, *options;
	long ret;

	ret = copy_mount_string(type, &kernel_type);
	if (ret < 0)
		return ret;
	ret = copy_mount_string(dev_name, &kernel_dev);
	if (ret < 0)
		goto out_type;
	ret = copy_mount_options(data, &options);
	if (ret < 0)
		goto out_dev;
	ret = do_mount(kernel_dev, dir_name, kernel_type, flags, options);
	kfree(options);
out_dev:
	kfree(kernel_dev);
out_type:
	kfree(kernel_type);
	return ret;
}

SYSCALL_DEFINE2(umount, char __user *, name, int, flags)
{
	struct path path;
	struct mount *mnt;
	int lookup_flags = 0;
	int retval;

	if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!(flags & UMOUNT_NOFOLLOW))
		lookup_flags |= LOOKUP_FOLLOW;
	retval = user_path_at(AT_FDCWD, name, lookup_flags, &path);
	if (retval)
		return retval;
	retval = path_mount_umount(&path, flags);
	// Not path_put: this reference is no use of the mount, so its expiry mark stays.
	mnt = real_mount(path.mnt);
	dput(path.dentry);
	mntput_no_expire(mnt);
	return retval;
}

SYSCALL_DEFINE1(oldumount, char __user *, name)
{
	return sys_umount(name, 0);
}

SYSCALL_DEFINE2(pivot_root, const char __user *, new_root, const char __user *, put_old)
{
	struct path newp, old, parent_path, root_parent, root;
	struct mount *new_mnt, *root_mnt, *old_mnt;
	int error;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	error = user_path_at(AT_FDCWD, new_root, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &newp);
	if (error)
		return error;
	error = user_path_at(AT_FDCWD, put_old, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &old);
	if (error)
		goto out1;
	get_fs_root(current->fs, &root);
	error = lock_mount(&old);
	if (error)
		goto out3;

	error = -EINVAL;
	new_mnt = real_mount(newp.mnt);
	root_mnt = real_mount(root.mnt);
	old_mnt = real_mount(old.mnt);
	if (IS_MNT_SHARED(old_mnt) || IS_MNT_SHARED(new_mnt->mnt_parent) ||
	    IS_MNT_SHARED(root_mnt->mnt_parent))
		goto out4;
	if (!check_mnt(root_mnt) || !check_mnt(new_mnt))
		goto out4;
	if (new_mnt->mnt.mnt_flags & MNT_LOCKED)
		goto out4;
	error = -ENOENT;
	if (d_unlinked_stable(newp.dentry))
		goto out4;
	error = -EBUSY;
	if (new_mnt == root_mnt || old_mnt == root_mnt)
		goto out4;
	error = -EINVAL;
	if (root.mnt->mnt_root != root.dentry)
		goto out4;
	if (!mnt_has_parent(root_mnt))
		goto out4;
	if (newp.mnt->mnt_root != newp.dentry)
		goto out4;
	if (!mnt_has_parent(new_mnt))
		goto out4;
	// put_old must be at or below the new root, and the new root below the current one.
	if (!is_path_reachable(old_mnt, old.dentry, &newp))
		goto out4;
	if (!is_path_reachable(new_mnt, newp.dentry, &root))
		goto out4;

	write_seqlock(&mount_lock);
	detach_mnt(new_mnt, &parent_path);
	detach_mnt(root_mnt, &root_parent);
	if (root_mnt->mnt.mnt_flags & MNT_LOCKED) {
		new_mnt->mnt.mnt_flags |= MNT_LOCKED;
		root_mnt->mnt.mnt_flags &= ~MNT_LOCKED;
	}
	attach_mnt(root_mnt, old_mnt, old.dentry);
	attach_mnt(new_mnt, real_mount(root_parent.mnt), root_parent.dentry);
	touch_mnt_namespace(current_mnt_ns());
	list_del_init(&new_mnt->mnt_expire);
	write_sequnlock(&mount_lock);
	chroot_fs_refs(&root, &newp);
	error = 0;
out4:
	unlock_mount(&old);
	if (!error) {
		path_put(&root_parent);
		path_put(&parent_path);
	}
out3:
	path_put(&root);
	path_put(&old);
out1:
	path_put(&newp);
	return error;
}

// ---- mount namespaces ----

static struct mnt_namespace *alloc_mnt_ns(struct user_namespace *user_ns)
{
	struct mnt_namespace *new_ns = (struct mnt_namespace *)kzalloc(sizeof(*new_ns), GFP_KERNEL);

	int err;

	if (!new_ns)
		return (struct mnt_namespace *)ERR_PTR(-ENOMEM);
	err = proc_alloc_inum(&new_ns->ns.inum);
	if (err) {
		kfree(new_ns);
		return (struct mnt_namespace *)ERR_PTR(err);
	}
	new_ns->ns.ops = &mntns_operations;
	new_ns->seq = ++mnt_ns_seq;
	atomic_set(&new_ns->count, 1);
	INIT_LIST_HEAD(&new_ns->list);
	new_ns->user_ns = get_user_ns(user_ns);
	return new_ns;
}

static void free_mnt_ns(struct mnt_namespace *ns)
{
	proc_free_inum(ns->ns.inum);
	put_user_ns(ns->user_ns);
	kfree(ns);
}

// The caller's namespace again (CLONE_NEWNS not asked), or a copy of its whole tree. The new
// task's root and working directory (new_fs, not shared) move to the copies of their mounts.
struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns,
				  struct user_namespace *user_ns, struct fs_struct *new_fs)
{
	struct mnt_namespace *new_ns;
	struct vfsmount *rootmnt = nullptr, *pwdmnt = nullptr;
	struct mount *p, *q, *old, *copy;
	int copy_flags;

	if (!(flags & CLONE_NEWNS)) {
		atomic_inc(&ns->count);
		return ns;
	}
	old = ns->root;
	new_ns = alloc_mnt_ns(user_ns);
	if (IS_ERR(new_ns))
		return new_ns;

	namespace_lock();
	copy_flags = COPY_UNBINDABLE | COPY_EXPIRE;
	if (user_ns != ns->user_ns)
		copy_flags |= COPY_SHARED_TO_SLAVE | COPY_UNPRIVILEGED;
	copy = copy_tree(old, old->mnt.mnt_root, copy_flags);
	if (IS_ERR(copy)) {
		namespace_unlock();
		free_mnt_ns(new_ns);
		return (struct mnt_namespace *)ERR_CAST(copy);
	}
	new_ns->root = copy;
	list_add_tail(&new_ns->list, &copy->mnt_list);

	// Old and new trees in step; an old mount that was not copied is passed over.
	p = old;
	q = copy;
	while (p) {
		q->mnt_ns = new_ns;
		if (new_fs) {
			if (&p->mnt == new_fs->root.mnt) {
				new_fs->root.mnt = mntget(&q->mnt);
				rootmnt = &p->mnt;
			}
			if (&p->mnt == new_fs->pwd.mnt) {
				new_fs->pwd.mnt = mntget(&q->mnt);
				pwdmnt = &p->mnt;
			}
		}
		p = next_mnt(p, old);
		q = next_mnt(q, copy);
		if (!q)
			break;
		while (p->mnt.mnt_root != q->mnt.mnt_root)
			p = next_mnt(p, old);
	}
	namespace_unlock();
	mntput(rootmnt);
	mntput(pwdmnt);
	return new_ns;
}

void put_mnt_ns(struct mnt_namespace *ns)
{
	if (!atomic_dec_and_test(&ns->count))
		return;
	drop_collected_mounts(&ns->root->mnt);
	free_mnt_ns(ns);
}

// ---- start-up ----

static void __init init_mount_tree(void)
{
	struct file_system_type *type = get_fs_type("rootfs");
	struct vfsmount *mnt;
	struct path root;

	if (!type)
		panic("Can't find rootfs type");
	mnt = vfs_kern_mount(type, 0, "rootfs", nullptr);
	if (IS_ERR(mnt))
		panic("Can't create rootfs");
	atomic_set(&init_mnt_ns.count, 1);
	if (proc_alloc_inum(&init_mnt_ns.ns.inum))
		panic("Can't number the initial mount namespace");
	init_mnt_ns.ns.ops = &mntns_operations;
	INIT_LIST_HEAD(&init_mnt_ns.list);
	init_mnt_ns.user_ns = &init_user_ns;
	init_mnt_ns.seq = ++mnt_ns_seq;
	init_mnt_ns.root = real_mount(mnt);
	real_mount(mnt)->mnt_ns = &init_mnt_ns;
	list_add(&real_mount(mnt)->mnt_list, &init_mnt_ns.list);
	// The initial root can only be left by pivot_root, never unmounted or moved.
	mnt->mnt_flags |= MNT_LOCKED;
	atomic_inc(&init_mnt_ns.count);
	init_nsproxy.mnt_ns = &init_mnt_ns;

	root.mnt = mnt;
	root.dentry = mnt->mnt_root;
	set_fs_pwd(current->fs, &root);
	set_fs_root(current->fs, &root);
}

static int __init set_mhash_entries(char *str)
{
	if (!str)
		return 0;
	mhash_entries = simple_strtoul(str, &str, 0);
	return 1;
}
__setup("mhash_entries=", set_mhash_entries);

// /sys/fs: where file systems hang their sysfs objects and mount points.
struct kobject *fs_kobj;
EXPORT_SYMBOL_GPL(fs_kobj);

void __init mnt_init(void)
{
	int err;

	mnt_cache = kmem_cache_create("mnt_cache", sizeof(struct mount), 0,
				      SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	// One bucket per 512 KiB of low memory.
	mount_hashtable = (struct hlist_head *)alloc_large_system_hash(
		"Mount-cache", sizeof(struct hlist_head), mhash_entries, 19, 0, &m_hash_shift,
		&m_hash_mask, 0, 0);
	if (!mount_hashtable)
		panic("Failed to allocate mount hash table\n");
	for (unsigned int i = 0; i <= m_hash_mask; i++)
		INIT_HLIST_HEAD(&mount_hashtable[i]);
	kernfs_init();
	err = sysfs_init();
	if (err)
		printk(KERN_WARNING "%s: sysfs_init error: %d\n", __func__, err);
	fs_kobj = kobject_create_and_add("fs", NULL);
	if (!fs_kobj)
		printk(KERN_WARNING "%s: kobj create error\n", __func__);
	init_rootfs();
	init_mount_tree();
}

// ---- mount namespaces ----

// Whether the caller's root is not the root of its own mount namespace.
extern "C" bool current_chrooted(void)
{
	struct mnt_namespace *ns;
	struct path root;
	bool chrooted;

	if (!current->fs || !current->nsproxy)
		return false;
	ns = current->nsproxy->mnt_ns;
	if (!ns || !ns->root)
		return false;
	get_fs_root(current->fs, &root);
	chrooted = root.mnt != &ns->root->mnt || root.dentry != ns->root->mnt.mnt_root;
	path_put(&root);
	return chrooted;
}

// ---- the namespace file ----

static inline struct mnt_namespace *to_mnt_ns(struct ns_common *ns)
{
	return container_of(ns, struct mnt_namespace, ns);
}

static struct ns_common *mntns_get(struct task_struct *task)
{
	struct mnt_namespace *ns = nullptr;

	task_lock(task);
	if (task->nsproxy) {
		ns = task->nsproxy->mnt_ns;
		atomic_inc(&ns->count);
	}
	task_unlock(task);
	return ns ? &ns->ns : nullptr;
}

static void mntns_put(struct ns_common *ns)
{
	put_mnt_ns(to_mnt_ns(ns));
}

// Joining a namespace changes what "/" means, as chroot does, so it needs the chroot right as
// well; the new root and working directory would leak to whoever shares the fs context.
static int mntns_install(struct nsproxy *nsproxy, struct ns_common *ns)
{
	struct fs_struct *fs = current->fs;
	struct mnt_namespace *mnt_ns = to_mnt_ns(ns);
	struct path root;

	if (!ns_capable(mnt_ns->user_ns, CAP_SYS_ADMIN) ||
	    !ns_capable(current_user_ns(), CAP_SYS_CHROOT) ||
	    !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return -EPERM;
	if (fs->users != 1)
		return -EINVAL;

	atomic_inc(&mnt_ns->count);
	put_mnt_ns(nsproxy->mnt_ns);
	nsproxy->mnt_ns = mnt_ns;

	root.mnt = &mnt_ns->root->mnt;
	root.dentry = mnt_ns->root->mnt.mnt_root;
	path_get(&root);
	while (d_mountpoint(root.dentry) && follow_down_one(&root))
		;
	set_fs_pwd(fs, &root);
	set_fs_root(fs, &root);
	path_put(&root);
	return 0;
}

const struct proc_ns_operations mntns_operations = {
	.name = "mnt",
	.type = CLONE_NEWNS,
	.get = mntns_get,
	.put = mntns_put,
	.install = mntns_install,
};
