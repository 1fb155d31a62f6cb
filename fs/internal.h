// What the files of the file layer share among themselves: the private mount record.
#pragma once
#include <norvo/fs.h>
#include <norvo/mount.h>
#include <norvo/dcache.h>

struct mnt_namespace {
	atomic_t count;
	struct mount *root;
	struct list_head list; // every mount of the namespace, under namespace_sem
	unsigned int seq;
};

struct mount {
	struct hlist_node mnt_hash;
	struct mount *mnt_parent;
	struct dentry *mnt_mountpoint;
	struct vfsmount mnt;
	int mnt_count; // under mount_lock
	int mnt_writers;
	struct list_head mnt_mounts; // children
	struct list_head mnt_child;
	struct list_head mnt_instance; // on the super block's s_mounts
	const char *mnt_devname;
	struct list_head mnt_list;
	struct list_head mnt_expire;
	struct list_head mnt_share;
	struct list_head mnt_slave_list;
	struct list_head mnt_slave;
	struct mount *mnt_master;
	struct mnt_namespace *mnt_ns;
	int mnt_id;
	int mnt_group_id;
};

static inline struct mount *real_mount(struct vfsmount *mnt)
{
	return container_of(mnt, struct mount, mnt);
}
static inline bool mnt_has_parent(const struct mount *mnt)
{
	return mnt != mnt->mnt_parent;
}

extern "C" {
extern seqlock_t mount_lock;
extern struct rw_semaphore namespace_sem;
struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry);
int path_mount_umount(struct path *path, int flags);
}
