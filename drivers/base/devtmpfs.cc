// The device node file system: a tmpfs instance that the kernel fills with one node for every
// device that has a device number. All changes to it are made by one kernel thread, kdevtmpfs,
// inside a mount namespace of its own whose root and working directory are the devtmpfs root:
// creations and removals are therefore serialised without any lock on the tree itself, and the
// paths handed to it are relative to that root.
//
// Requesters queue a record that lives on their own stack under req_lock and sleep on its
// completion; the thread detaches the whole queue at once and completes each record only after
// it has read the record's link, because the requester's frame may vanish right after.
//
// Only what the thread made itself is ever removed: its nodes and directories carry the address
// of `thread` in i_private, so a node that user space replaced under the same name survives the
// device's removal, and so does a directory user space made.
#include <norvo/device.h>
#include <norvo/fs.h>
#include <norvo/namei.h>
#include <norvo/dcache.h>
#include <norvo/path.h>
#include <norvo/mount.h>
#include <norvo/shmem_fs.h>
#include <norvo/kthread.h>
#include <norvo/sched.h>
#include <norvo/completion.h>
#include <norvo/spinlock.h>
#include <norvo/syscalls.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/stat.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/uidgid.h>
#include <norvo/genhd.h>

// Set by start-up before the first device is added and never changed after: read without a lock.
static struct task_struct *thread;

// Set once by the boot option, read by the root-mount code on process 1.
static unsigned long mount_dev;

static DEFINE_SPINLOCK(req_lock);

// One pending request; mode 0 asks for removal.
static struct req {
	struct req *next;
	struct completion done;
	int err;
	const char *name;
	umode_t mode;
	kuid_t uid;
	kgid_t gid;
	struct device *dev;
} *requests;

static DECLARE_COMPLETION(setup_done);

static int __init mount_param(char *str)
{
	mount_dev = simple_strtoul(str, NULL, 0);
	return 1;
}
__setup("devtmpfs.mount=", mount_param);

static struct dentry *dev_mount(struct file_system_type *fs_type, int flags, const char *,
				void *data)
{
	// One super block for every mount: the thread's private one and those user space makes
	// all show the same tree.
	return mount_single(fs_type, flags, data, shmem_fill_super);
}

static struct file_system_type dev_fs_type = {
	.name = "devtmpfs",
	.mount = dev_mount,
	.kill_sb = kill_litter_super,
};

// Devices of the class "block" (disks and partitions) get block nodes, all others character
// nodes.
static bool is_blockdev(struct device *dev)
{
	return dev->class_ == &block_class;
}

static int devtmpfs_submit_req(struct req *req, const char *tmp)
{
	init_completion(&req->done);
	spin_lock(&req_lock);
	req->next = requests;
	requests = req;
	spin_unlock(&req_lock);
	wake_up_process(thread);
	wait_for_completion(&req->done);
	kfree(tmp);
	return req->err;
}

int devtmpfs_create_node(struct device *dev)
{
	const char *tmp = NULL;
	struct req req;

	if (!thread)
		return 0;
	req.mode = 0;
	req.uid = GLOBAL_ROOT_UID;
	req.gid = GLOBAL_ROOT_GID;
	req.name = device_get_devnode(dev, &req.mode, &req.uid, &req.gid, &tmp);
	if (!req.name)
		return -ENOMEM;
	if (req.mode == 0)
		req.mode = 0600;
	req.mode |= is_blockdev(dev) ? S_IFBLK : S_IFCHR;
	req.dev = dev;
	return devtmpfs_submit_req(&req, tmp);
}

int devtmpfs_delete_node(struct device *dev)
{
	const char *tmp = NULL;
	struct req req;

	if (!thread)
		return 0;
	req.name = device_get_devnode(dev, NULL, NULL, NULL, &tmp);
	if (!req.name)
		return -ENOMEM;
	req.mode = 0;
	req.dev = dev;
	return devtmpfs_submit_req(&req, tmp);
}

// ---- the thread's side: every function below runs in kdevtmpfs only ----

// The dentry of name, looked up with its parent directory's inode locked; the caller unlocks
// and releases parent. Names are relative to the devtmpfs root, which is the working directory.
static struct dentry *path_locked(const char *name, struct path *parent)
{
	const char *last = strrchr(name, '/');
	struct dentry *d;
	char *dir;
	int err;

	if (!last) {
		dir = kstrdup(".", GFP_KERNEL);
		last = name;
	} else {
		dir = (char *)kmalloc((size_t)(last - name) + 1, GFP_KERNEL);
		if (dir)
			strlcpy(dir, name, (size_t)(last - name) + 1);
		last++;
	}
	if (!dir)
		return (struct dentry *)ERR_PTR(-ENOMEM);
	err = kern_path(dir, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, parent);
	kfree(dir);
	if (err)
		return (struct dentry *)ERR_PTR(err);
	inode_lock(d_inode(parent->dentry));
	d = lookup_one_len(last, parent->dentry, (int)strlen(last));
	if (IS_ERR(d)) {
		inode_unlock(d_inode(parent->dentry));
		path_put(parent);
	}
	return d;
}

static int dev_mkdir(const char *name, umode_t mode)
{
	struct dentry *dentry;
	struct path path;
	int err;

	dentry = kern_path_create(AT_FDCWD, name, &path, LOOKUP_DIRECTORY);
	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);
	err = vfs_mkdir(d_inode(path.dentry), dentry, mode);
	if (!err)
		d_inode(dentry)->i_private = &thread;
	done_path_create(&path, dentry);
	return err;
}

// Makes every directory on the way to nodepath's last component.
static int create_path(const char *nodepath)
{
	char *path, *s;
	int err = 0;

	path = kstrdup(nodepath, GFP_KERNEL);
	if (!path)
		return -ENOMEM;
	s = path;
	for (;;) {
		s = strchr(s, '/');
		if (!s)
			break;
		s[0] = '\0';
		err = dev_mkdir(path, 0755);
		if (err && err != -EEXIST)
			break;
		err = 0;
		s[0] = '/';
		s++;
	}
	kfree(path);
	return err;
}

static int handle_create(const char *nodename, umode_t mode, kuid_t uid, kgid_t gid,
			 struct device *dev)
{
	struct dentry *dentry;
	struct path path;
	int err;

	dentry = kern_path_create(AT_FDCWD, nodename, &path, 0);
	if (dentry == ERR_PTR(-ENOENT)) {
		err = create_path(nodename);
		if (err)
			return err;
		dentry = kern_path_create(AT_FDCWD, nodename, &path, 0);
	}
	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);

	err = vfs_mknod(d_inode(path.dentry), dentry, mode, dev->devt);
	if (!err) {
		struct iattr newattrs;

		// vfs_mknod leaves the bits to the creation mask's mercy; the node's mode and
		// owner are the devnode's, exactly.
		newattrs.ia_mode = mode;
		newattrs.ia_uid = uid;
		newattrs.ia_gid = gid;
		newattrs.ia_valid = ATTR_MODE | ATTR_UID | ATTR_GID;
		inode_lock(d_inode(dentry));
		notify_change(dentry, &newattrs, NULL);
		inode_unlock(d_inode(dentry));
		d_inode(dentry)->i_private = &thread;
	}
	done_path_create(&path, dentry);
	return err;
}

static int dev_rmdir(const char *name)
{
	struct dentry *dentry;
	struct path parent;
	int err;

	dentry = path_locked(name, &parent);
	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);
	if (d_really_is_positive(dentry)) {
		if (d_inode(dentry)->i_private == &thread)
			err = vfs_rmdir(d_inode(parent.dentry), dentry);
		else
			err = -EPERM;
	} else {
		err = -ENOENT;
	}
	dput(dentry);
	inode_unlock(d_inode(parent.dentry));
	path_put(&parent);
	return err;
}

// Removes the directories above nodepath from the innermost outwards, stopping at the first one
// that is not empty or not the thread's own.
static int delete_path(const char *nodepath)
{
	char *path;
	int err = 0;

	path = kstrdup(nodepath, GFP_KERNEL);
	if (!path)
		return -ENOMEM;
	for (;;) {
		char *base = strrchr(path, '/');

		if (!base)
			break;
		base[0] = '\0';
		err = dev_rmdir(path);
		if (err)
			break;
	}
	kfree(path);
	return err;
}

// Whether the node at dentry is the one the thread made for dev: user space may have put
// something else under the name since.
static bool dev_mynode(struct device *dev, struct inode *inode, struct kstat *stat)
{
	if (inode->i_private != &thread)
		return false;
	if (is_blockdev(dev)) {
		if (!S_ISBLK(stat->mode))
			return false;
	} else {
		if (!S_ISCHR(stat->mode))
			return false;
	}
	return stat->rdev == dev->devt;
}

static int handle_remove(const char *nodename, struct device *dev)
{
	struct path parent;
	struct dentry *dentry;
	bool deleted = false;
	int err;

	dentry = path_locked(nodename, &parent);
	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);

	if (d_really_is_positive(dentry)) {
		struct kstat stat;
		struct path p = { .mnt = parent.mnt, .dentry = dentry };

		err = vfs_getattr(&p, &stat);
		if (!err && dev_mynode(dev, d_inode(dentry), &stat)) {
			struct iattr newattrs;

			// Whoever still holds the node open keeps no rights through its owner or
			// permission bits once it is gone from the tree.
			newattrs.ia_uid = GLOBAL_ROOT_UID;
			newattrs.ia_gid = GLOBAL_ROOT_GID;
			newattrs.ia_mode = stat.mode & ~0777;
			newattrs.ia_valid = ATTR_UID | ATTR_GID | ATTR_MODE;
			inode_lock(d_inode(dentry));
			notify_change(dentry, &newattrs, NULL);
			inode_unlock(d_inode(dentry));
			err = vfs_unlink(d_inode(parent.dentry), dentry, NULL);
			if (!err || err == -ENOENT)
				deleted = true;
		}
	} else {
		err = -ENOENT;
	}
	dput(dentry);
	inode_unlock(d_inode(parent.dentry));
	path_put(&parent);

	if (deleted && strchr(nodename, '/'))
		delete_path(nodename);
	return err;
}

static int handle(const char *name, umode_t mode, kuid_t uid, kgid_t gid, struct device *dev)
{
	if (mode)
		return handle_create(name, mode, uid, gid, dev);
	return handle_remove(name, dev);
}

static int devtmpfsd(void *p)
{
	int *err = (int *)p;

	*err = (int)sys_unshare(CLONE_NEWNS);
	if (*err)
		goto out;
	*err = (int)sys_mount((__force char __user *)"devtmpfs", (__force char __user *)"/",
			      (__force char __user *)"devtmpfs", MS_SILENT,
			      (__force void __user *)"mode=0755");
	if (*err)
		goto out;
	// "/" names the root under the new mount; ".." from there follows the mount on top.
	sys_chdir((__force const char __user *)"/..");
	sys_chroot((__force const char __user *)".");
	complete(&setup_done);
	for (;;) {
		spin_lock(&req_lock);
		while (requests) {
			struct req *req = requests;

			requests = NULL;
			spin_unlock(&req_lock);
			while (req) {
				struct req *next = req->next;

				req->err = handle(req->name, req->mode, req->uid, req->gid, req->dev);
				complete(&req->done);
				req = next;
			}
			spin_lock(&req_lock);
		}
		// Set under the lock: a requester queues under it too, so its wake-up comes after
		// this and cannot be lost.
		__set_current_state(TASK_INTERRUPTIBLE);
		spin_unlock(&req_lock);
		schedule();
	}
	return 0;
out:
	complete(&setup_done);
	return *err;
}

int devtmpfs_mount(const char *mntdir)
{
	int err;

	if (!mount_dev)
		return 0;
	if (!thread)
		return 0;
	err = (int)sys_mount((__force char __user *)"devtmpfs", (__force char __user *)mntdir,
			     (__force char __user *)"devtmpfs", MS_SILENT, NULL);
	if (err)
		printk(KERN_INFO "devtmpfs: error mounting %i\n", err);
	else
		printk(KERN_INFO "devtmpfs: mounted\n");
	return err;
}

int __init devtmpfs_init(void)
{
	int err;

	// The tree lives in tmpfs inodes, and driver_init runs before the initcall that would
	// otherwise set tmpfs up (a second call does nothing).
	shmem_init();
	err = register_filesystem(&dev_fs_type);
	if (err) {
		printk(KERN_ERR "devtmpfs: unable to register devtmpfs type %i\n", err);
		return err;
	}
	thread = kthread_run(devtmpfsd, &err, "kdevtmpfs");
	if (!IS_ERR(thread)) {
		wait_for_completion(&setup_done);
	} else {
		err = (int)PTR_ERR(thread);
		thread = NULL;
	}
	if (err) {
		// The thread ended on its own: nothing may wake it any more.
		thread = NULL;
		printk(KERN_ERR "devtmpfs: unable to create devtmpfs %i\n", err);
		unregister_filesystem(&dev_fs_type);
		return err;
	}
	printk(KERN_INFO "devtmpfs: initialized\n");
	return 0;
}
