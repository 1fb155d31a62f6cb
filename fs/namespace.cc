// The mount tree: mounts hashed by (parent mount, mount point), each holding its root dentry and
// an active reference on its super block; the initial namespace rooted at a RAM file system.
//
// namespace_sem (writer) is held across every change of the tree; mount_lock's writer side
// guards the hash, the parent/child links and the counts, and lets d_path-style readers retry.
// Order: namespace_sem, then the mount point's i_mutex, then mount_lock.
#include "internal.h"
#include <norvo/fs_struct.h>
#include <norvo/namei.h>
#include <norvo/ramfs.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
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

#define MHASH_BITS 8
#define MHASH_SIZE (1U << MHASH_BITS)

DEFINE_SEQLOCK(mount_lock);
DECLARE_RWSEM(namespace_sem);
static struct hlist_head mount_hashtable[MHASH_SIZE];
static struct kmem_cache *mnt_cache;
static DEFINE_IDA(mnt_id_ida);
static struct mnt_namespace init_mnt_ns;

static unsigned m_hash(struct vfsmount *mnt, struct dentry *dentry)
{
	unsigned long tmp = ((unsigned long)mnt / L1_CACHE_BYTES);
	tmp += ((unsigned long)dentry / L1_CACHE_BYTES);
	tmp = tmp + (tmp >> MHASH_BITS);
	return tmp & (MHASH_SIZE - 1);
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
	mnt->mnt_count = 1;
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

static void free_vfsmnt(struct mount *mnt)
{
	kfree_const(mnt->mnt_devname);
	ida_simple_remove(&mnt_id_ida, mnt->mnt_id);
	kmem_cache_free(mnt_cache, mnt);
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

	if (!IS_ERR(mnt))
		real_mount(mnt)->mnt_ns = nullptr;
	return mnt;
}

static void cleanup_mnt(struct mount *mnt)
{
	struct super_block *sb = mnt->mnt.mnt_sb;

	write_seqlock(&mount_lock);
	list_del(&mnt->mnt_instance);
	write_sequnlock(&mount_lock);
	dput(mnt->mnt.mnt_root);
	deactivate_super(sb);
	free_vfsmnt(mnt);
}

struct vfsmount *mntget(struct vfsmount *mnt)
{
	if (mnt) {
		write_seqlock(&mount_lock);
		real_mount(mnt)->mnt_count++;
		write_sequnlock(&mount_lock);
	}
	return mnt;
}

// The last reference of a mount that is attached to nothing any more releases it.
void mntput(struct vfsmount *m)
{
	struct mount *mnt;

	if (!m)
		return;
	mnt = real_mount(m);
	write_seqlock(&mount_lock);
	if (--mnt->mnt_count) {
		write_sequnlock(&mount_lock);
		return;
	}
	write_sequnlock(&mount_lock);
	WARN_ON(!hlist_unhashed(&mnt->mnt_hash));
	cleanup_mnt(mnt);
}

void kern_unmount(struct vfsmount *mnt)
{
	if (!IS_ERR_OR_NULL(mnt))
		mntput(mnt);
}

// mount_lock held (either side).
struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry)
{
	struct mount *p;

	hlist_for_each_entry(p, &mount_hashtable[m_hash(mnt, dentry)], mnt_hash)
		if (&p->mnt_parent->mnt == mnt && p->mnt_mountpoint == dentry)
			return p;
	return nullptr;
}

// The mount most recently put on this location, referenced, or none.
struct vfsmount *lookup_mnt(const struct path *path)
{
	struct mount *child;
	struct vfsmount *m = nullptr;

	write_seqlock(&mount_lock);
	child = __lookup_mnt(path->mnt, path->dentry);
	if (child) {
		child->mnt_count++;
		m = &child->mnt;
	}
	write_sequnlock(&mount_lock);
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

// ---- attaching and detaching (namespace_sem held for writing) ----

static void attach_mnt(struct mount *mnt, struct mount *parent, struct dentry *mp)
{
	write_seqlock(&mount_lock);
	mnt->mnt_parent = parent;
	parent->mnt_count++;
	mnt->mnt_mountpoint = dget(mp);
	d_set_mounted(mp);
	hlist_add_head(&mnt->mnt_hash, &mount_hashtable[m_hash(&parent->mnt, mp)]);
	list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
	mnt->mnt_ns = parent->mnt_ns;
	if (mnt->mnt_ns)
		list_add_tail(&mnt->mnt_list, &mnt->mnt_ns->list);
	write_sequnlock(&mount_lock);
}

static bool still_mountpoint(struct dentry *mp)
{
	struct mount *p;

	for (unsigned i = 0; i < MHASH_SIZE; i++)
		hlist_for_each_entry(p, &mount_hashtable[i], mnt_hash)
			if (p->mnt_mountpoint == mp)
				return true;
	return false;
}

// Unhooks a mount from its parent; returns the old mount point for the caller to put.
static void detach_mnt(struct mount *mnt, struct path *old_path)
{
	write_seqlock(&mount_lock);
	old_path->dentry = mnt->mnt_mountpoint;
	old_path->mnt = &mnt->mnt_parent->mnt;
	mnt->mnt_parent = mnt;
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	list_del_init(&mnt->mnt_child);
	hlist_del_init(&mnt->mnt_hash);
	list_del_init(&mnt->mnt_list);
	mnt->mnt_ns = nullptr;
	if (!still_mountpoint(old_path->dentry)) {
		spin_lock(&old_path->dentry->d_lockref.lock);
		old_path->dentry->d_flags &= ~DCACHE_MOUNTED;
		spin_unlock(&old_path->dentry->d_lockref.lock);
	}
	write_sequnlock(&mount_lock);
}

// Grafts mnt on path, which must be a directory that is not dead. The caller's reference on mnt
// becomes the tree's.
static int graft_tree(struct mount *mnt, const struct path *path)
{
	struct inode *inode = path->dentry->d_inode;
	int err = 0;

	inode_lock(inode);
	if (IS_DEADDIR(inode) || d_unlinked(path->dentry))
		err = -ENOENT;
	else if (S_ISDIR(inode->i_mode) != S_ISDIR(mnt->mnt.mnt_root->d_inode->i_mode))
		err = -ENOTDIR;
	else
		attach_mnt(mnt, real_mount(path->mnt), path->dentry);
	inode_unlock(inode);
	return err;
}

static int do_new_mount(const struct path *path, const char *fstype, int flags, int mnt_flags,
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
	mnt->mnt_flags |= mnt_flags;
	down_write(&namespace_sem);
	// A mount on the same root of the same instance again is refused.
	if (path->mnt->mnt_sb == mnt->mnt_sb && path->mnt->mnt_root == path->dentry) {
		err = -EBUSY;
	} else {
		err = graft_tree(real_mount(mnt), path);
	}
	up_write(&namespace_sem);
	if (err)
		mntput(mnt);
	return err;
}

static struct mount *clone_mnt(struct mount *old, struct dentry *root)
{
	struct mount *mnt = alloc_vfsmnt(old->mnt_devname);
	struct super_block *sb = old->mnt.mnt_sb;

	if (!mnt)
		return (struct mount *)ERR_PTR(-ENOMEM);
	atomic_inc(&sb->s_active);
	mnt->mnt.mnt_sb = sb;
	mnt->mnt.mnt_root = dget(root);
	mnt->mnt.mnt_flags = old->mnt.mnt_flags & ~(MNT_WRITE_HOLD | MNT_MARKED | MNT_INTERNAL);
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	mnt->mnt_parent = mnt;
	write_seqlock(&mount_lock);
	list_add_tail(&mnt->mnt_instance, &sb->s_mounts);
	write_sequnlock(&mount_lock);
	return mnt;
}

// A bind mount: the tree seen at old_name appears at path too (its top mount only; the recursive
// form copies no submounts here).
static int do_loopback(const struct path *path, const char *old_name, int recurse)
{
	struct path old_path;
	struct mount *mnt;
	int err;

	if (!old_name || !*old_name)
		return -EINVAL;
	err = kern_path(old_name, LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, &old_path);
	if (err)
		return err;
	(void)recurse;
	down_write(&namespace_sem);
	mnt = clone_mnt(real_mount(old_path.mnt), old_path.dentry);
	if (IS_ERR(mnt)) {
		err = (int)PTR_ERR(mnt);
		goto out;
	}
	err = graft_tree(mnt, path);
	if (err) {
		up_write(&namespace_sem);
		mntput(&mnt->mnt);
		path_put(&old_path);
		return err;
	}
out:
	up_write(&namespace_sem);
	path_put(&old_path);
	return err;
}

static int do_remount(const struct path *path, int flags, int mnt_flags, void *data)
{
	struct super_block *sb = path->mnt->mnt_sb;
	int err;

	if (path->dentry != path->mnt->mnt_root)
		return -EINVAL;
	down_write(&sb->s_umount);
	err = do_remount_sb(sb, flags, data, 0);
	if (!err)
		path->mnt->mnt_flags = (path->mnt->mnt_flags & ~MNT_USER_SETTABLE_MASK) | mnt_flags;
	up_write(&sb->s_umount);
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
	if (flags & MS_RDONLY)
		mnt_flags |= MNT_READONLY;
	if (!(flags & (MS_NOATIME | MS_STRICTATIME)))
		mnt_flags |= MNT_RELATIME;
	flags &= ~(MS_NOSUID | MS_NOEXEC | MS_NODEV | MS_ACTIVE | MS_BORN | MS_NOATIME |
		   MS_NODIRATIME | MS_RELATIME | MS_KERNMOUNT | MS_STRICTATIME);

	if (flags & MS_REMOUNT)
		retval = do_remount(&path, (int)flags, mnt_flags, data_page);
	else if (flags & MS_BIND)
		retval = do_loopback(&path, dev_name, flags & MS_REC);
	else if (flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE | MS_MOVE))
		retval = -EINVAL;
	else
		retval = do_new_mount(&path, type_page, (int)flags, mnt_flags, dev_name, data_page);
out:
	path_put(&path);
	return retval;
}

// ---- unmounting ----

// A mount is busy while anything beyond the tree's own references holds it, or it has children.
static bool mount_busy(struct mount *mnt, int refs)
{
	return mnt->mnt_count > refs || !list_empty(&mnt->mnt_mounts);
}

int may_umount_tree(struct vfsmount *m)
{
	return !mount_busy(real_mount(m), 2);
}

int may_umount(struct vfsmount *m)
{
	return may_umount_tree(m);
}

// path is referenced: the caller's path reference and the tree's make two.
int path_mount_umount(struct path *path, int flags)
{
	struct mount *mnt = real_mount(path->mnt);
	struct path old;
	int retval;

	if (path->dentry != path->mnt->mnt_root)
		return -EINVAL;
	if (!mnt_has_parent(mnt))
		return -EINVAL;
	down_write(&namespace_sem);
	write_seqlock(&mount_lock);
	if (!(flags & MNT_DETACH) && mount_busy(mnt, 2)) {
		write_sequnlock(&mount_lock);
		up_write(&namespace_sem);
		return -EBUSY;
	}
	write_sequnlock(&mount_lock);
	if ((flags & MNT_DETACH) && !list_empty(&mnt->mnt_mounts)) {
		up_write(&namespace_sem);
		return -EBUSY;
	}
	detach_mnt(mnt, &old);
	up_write(&namespace_sem);
	// The tree's references on the mount point and on the parent mount, then the mount's own.
	dput(old.dentry);
	mntput(old.mnt);
	mntput(&mnt->mnt);
	retval = 0;
	return retval;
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
	int lookup_flags = 0;
	int retval;

	if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
		return -EINVAL;
	if (!(flags & UMOUNT_NOFOLLOW))
		lookup_flags |= LOOKUP_FOLLOW;
	retval = user_path_at(AT_FDCWD, name, lookup_flags, &path);
	if (retval)
		return retval;
	if (!capable(CAP_SYS_ADMIN)) {
		path_put(&path);
		return -EPERM;
	}
	retval = path_mount_umount(&path, flags);
	path_put(&path);
	return retval;
}

SYSCALL_DEFINE1(oldumount, char __user *, name)
{
	return sys_umount(name, 0);
}

bool path_is_under(const struct path *path1, const struct path *path2)
{
	struct mount *mnt = real_mount(path1->mnt);
	struct dentry *dentry = path1->dentry;
	bool res;

	write_seqlock(&mount_lock);
	for (;;) {
		if (&mnt->mnt == path2->mnt)
			break;
		if (!mnt_has_parent(mnt)) {
			write_sequnlock(&mount_lock);
			return false;
		}
		dentry = mnt->mnt_mountpoint;
		mnt = mnt->mnt_parent;
	}
	write_sequnlock(&mount_lock);
	res = is_subdir(dentry, path2->dentry);
	return res;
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
	INIT_LIST_HEAD(&init_mnt_ns.list);
	init_mnt_ns.root = real_mount(mnt);
	real_mount(mnt)->mnt_ns = &init_mnt_ns;
	list_add(&real_mount(mnt)->mnt_list, &init_mnt_ns.list);

	root.mnt = mnt;
	root.dentry = mnt->mnt_root;
	set_fs_pwd(current->fs, &root);
	set_fs_root(current->fs, &root);
}

void __init mnt_init(void)
{
	mnt_cache = kmem_cache_create("mnt_cache", sizeof(struct mount), 0,
				      SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	for (unsigned i = 0; i < MHASH_SIZE; i++)
		INIT_HLIST_HEAD(&mount_hashtable[i]);
	init_rootfs();
	init_mount_tree();
}

// ---- mount namespaces ----

// STAND-IN: the VFS copies the caller's mount tree into a new namespace with CLONE_NEWNS (owned by user_ns, new_fs moved onto the copies), else returns ns with a reference; until mount namespaces can be copied every set shares the one tree
extern "C" struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns,
					     struct user_namespace *user_ns,
					     struct fs_struct *new_fs)
{
	(void)flags;
	(void)user_ns;
	(void)new_fs;
	if (ns)
		atomic_inc(&ns->count);
	return ns;
}

// STAND-IN: the VFS drops a reference on the namespace and tears its mount tree down with the last one
extern "C" void put_mnt_ns(struct mnt_namespace *ns)
{
	if (ns)
		atomic_dec(&ns->count);
}

// STAND-IN: the VFS answers whether the caller's root is not the root of its mount namespace; until namespaces are copied that root is the initial tree's
extern "C" bool current_chrooted(void)
{
	struct path root;
	bool chrooted;

	if (!current->fs || !init_mnt_ns.root)
		return false;
	get_fs_root(current->fs, &root);
	chrooted = root.mnt != &init_mnt_ns.root->mnt || root.dentry != init_mnt_ns.root->mnt.mnt_root;
	path_put(&root);
	return chrooted;
}
