// Mounts: the public part of a mount and the calls that graft and detach them.
#pragma once
#include <norvo/fs.h>

// Per-mount flags (mnt_flags).
enum : int {
	MNT_NOSUID = 0x01,
	MNT_NODEV = 0x02,
	MNT_NOEXEC = 0x04,
	MNT_NOATIME = 0x08,
	MNT_NODIRATIME = 0x10,
	MNT_RELATIME = 0x20,
	MNT_READONLY = 0x40,
	MNT_SHRINKABLE = 0x100,
	MNT_WRITE_HOLD = 0x200,
	MNT_SHARED = 0x1000,
	MNT_UNBINDABLE = 0x2000,
	MNT_INTERNAL = 0x4000,
	MNT_LOCK_ATIME = 0x040000,
	MNT_LOCK_NOEXEC = 0x080000,
	MNT_LOCK_NOSUID = 0x100000,
	MNT_LOCK_NODEV = 0x200000,
	MNT_LOCK_READONLY = 0x400000,
	MNT_LOCKED = 0x800000,
	MNT_DOOMED = 0x1000000,
	MNT_SYNC_UMOUNT = 0x2000000,
	MNT_MARKED = 0x4000000,
	MNT_UMOUNT = 0x8000000,
};
#define MNT_ATIME_MASK (MNT_NOATIME | MNT_NODIRATIME | MNT_RELATIME)
#define MNT_USER_SETTABLE_MASK \
	(MNT_NOSUID | MNT_NODEV | MNT_NOEXEC | MNT_NOATIME | MNT_NODIRATIME | MNT_RELATIME | MNT_READONLY)

// umount flags
#define MNT_FORCE 0x00000001
#define MNT_DETACH 0x00000002
#define MNT_EXPIRE 0x00000004
#define UMOUNT_NOFOLLOW 0x00000008
#define UMOUNT_UNUSED 0x80000000

struct vfsmount {
	struct dentry *mnt_root;
	struct super_block *mnt_sb;
	int mnt_flags;
};

extern "C" {
struct vfsmount *mntget(struct vfsmount *mnt);
void mntput(struct vfsmount *mnt);
struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name,
				void *data);
struct vfsmount *kern_mount_data(struct file_system_type *type, void *data);
void kern_unmount(struct vfsmount *mnt);
struct vfsmount *lookup_mnt(const struct path *path);
int mnt_want_write(struct vfsmount *mnt);
void mnt_drop_write(struct vfsmount *mnt);
int mnt_want_write_file(struct file *file);
void mnt_drop_write_file(struct file *file);
int __mnt_is_readonly(struct vfsmount *mnt);
bool path_is_under(const struct path *path1, const struct path *path2);
// Calls fn with the directory of path and with the root of every mount below it, under the
// namespace lock (fn may sleep but must not mount or unmount); the first non-zero answer ends the
// walk and is returned.
int iterate_mounts_under(const struct path *path, int (*fn)(struct dentry *root, void *arg),
			 void *arg);
long do_mount(const char *dev_name, const char __user *dir_name, const char *type_page,
	      unsigned long flags, void *data_page);
int may_umount_tree(struct vfsmount *mnt);
void mnt_set_expiry(struct vfsmount *mnt, struct list_head *expiry_list);
int finish_automount(struct vfsmount *m, struct path *path);
void mark_mounts_for_expiry(struct list_head *mounts);
int may_umount(struct vfsmount *mnt);
}

#define kern_mount(type) kern_mount_data(type, nullptr)
