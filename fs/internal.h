// What the files of the file layer share among themselves: the private mount record, the
// pipe's plain transfers that read(2) and write(2) call, and the descriptor table's part of a
// close.
#pragma once
#include <norvo/fs.h>
#include <norvo/mount.h>
#include <norvo/dcache.h>
#include <norvo/mnt_namespace.h>
#include <norvo/ns_common.h>
#include <norvo/fdtable.h>
#include <norvo/bitops.h>
#include <norvo/spinlock.h>

struct user_namespace;

struct mnt_namespace {
	atomic_t count;
	struct ns_common ns;
	struct mount *root;
	struct list_head list; // every mount of the namespace, under namespace_sem
	struct user_namespace *user_ns;
	u64 seq;
	u64 event;
};

struct mount {
	struct hlist_node mnt_hash;
	struct mount *mnt_parent;
	struct dentry *mnt_mountpoint;
	struct vfsmount mnt;
	atomic_t mnt_count; // changes without a lock; read exactly only under mount_lock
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
	int mnt_expiry_mark;
	struct dentry *mnt_ex_mountpoint; // the old mount point, held until the detach completes
	u32 mnt_fsnotify_mask; // OR of the masks of the notification marks below
	struct hlist_head mnt_fsnotify_marks; // under the d_lock of mnt.mnt_root
	struct hlist_head mnt_pins; // under pin_lock (fs/fs_pin.cc)
	struct callback_head mnt_rcu; // the record is freed after a grace period
};

static inline struct mount *real_mount(struct vfsmount *mnt)
{
	return container_of(mnt, struct mount, mnt);
}
static inline bool mnt_has_parent(const struct mount *mnt)
{
	return mnt != mnt->mnt_parent;
}

// Copy flags of clone_mnt and copy_tree.
enum : int {
	COPY_EXPIRE = 0x01,
	COPY_SLAVE = 0x02,
	COPY_UNBINDABLE = 0x04,
	COPY_MAKE_SHARED = 0x08,
	COPY_PRIVATE = 0x10,
	COPY_SHARED_TO_SLAVE = 0x20,
	COPY_UNPRIVILEGED = 0x40,
	COPY_NS_FILE = 0x80,
};

// How umount_tree takes a subtree out.
enum : int {
	UMOUNT_SYNC = 1,
	UMOUNT_PROPAGATE = 2,
	UMOUNT_CONNECTED = 4,
};

// What callers can never set through a mount request.
#define MNT_INTERNAL_FLAGS \
	(MNT_SHARED | MNT_WRITE_HOLD | MNT_INTERNAL | MNT_DOOMED | MNT_SYNC_UMOUNT | MNT_MARKED)

static inline bool IS_MNT_SHARED(const struct mount *m) { return m->mnt.mnt_flags & MNT_SHARED; }
static inline bool IS_MNT_SLAVE(const struct mount *m) { return m->mnt_master; }
static inline bool IS_MNT_NEW(const struct mount *m) { return !m->mnt_ns; }
static inline bool IS_MNT_UNBINDABLE(const struct mount *m)
{
	return m->mnt.mnt_flags & MNT_UNBINDABLE;
}
static inline bool IS_MNT_MARKED(const struct mount *m) { return m->mnt.mnt_flags & MNT_MARKED; }
static inline bool IS_MNT_LOCKED(const struct mount *m) { return m->mnt.mnt_flags & MNT_LOCKED; }
static inline void SET_MNT_MARK(struct mount *m) { m->mnt.mnt_flags |= MNT_MARKED; }
static inline void CLEAR_MNT_MARK(struct mount *m) { m->mnt.mnt_flags &= ~MNT_MARKED; }
static inline void CLEAR_MNT_SHARED(struct mount *m) { m->mnt.mnt_flags &= ~MNT_SHARED; }
static inline void set_mnt_shared(struct mount *m)
{
	m->mnt.mnt_flags &= ~MNT_UNBINDABLE;
	m->mnt.mnt_flags |= MNT_SHARED;
}
static inline struct mount *next_peer(struct mount *p)
{
	return list_entry(p->mnt_share.next, struct mount, mnt_share);
}
static inline struct mount *first_slave(struct mount *p)
{
	return list_entry(p->mnt_slave_list.next, struct mount, mnt_slave);
}
static inline struct mount *next_slave(struct mount *p)
{
	return list_entry(p->mnt_slave.next, struct mount, mnt_slave);
}

struct fs_struct;

extern "C" {
extern seqlock_t mount_lock;
extern struct rw_semaphore namespace_sem;
extern struct mnt_namespace init_mnt_ns;
struct mnt_namespace *current_mnt_ns(void);
struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry);
struct mount *__lookup_mnt_last(struct vfsmount *mnt, struct dentry *dentry);
int path_mount_umount(struct path *path, int flags);
int user_path_getattr(int dfd, const char __user *name, unsigned flags, struct kstat *stat);
void mntput_no_expire(struct mount *mnt);

// mntget in line where a socket's file takes its mount, which is always there: a reference
// needs no lock, only the last one's release does.
static __always_inline struct vfsmount *mntget_inline(struct vfsmount *m)
{
	atomic_inc(&real_mount(m)->mnt_count);
	return m;
}

// mntput of a mount that holds a reference of its own for good, the socket file system's
// (mounted once by the kernel and never let go): no file's put is its last, and it is in no
// namespace to be marked for expiry.
static __always_inline void mntput_kept(struct vfsmount *m)
{
	atomic_dec(&real_mount(m)->mnt_count);
}

// mntput in line in a file's release: every file holds its mount, and a reference that is not
// the mount's last (a mounted one's never is) drops with no call. The last goes to
// mntput_no_expire, which tries again and takes mount_lock.
static __always_inline void mntput_inline(struct vfsmount *m)
{
	struct mount *mnt;

	if (!m)
		return;
	mnt = real_mount(m);
	if (unlikely(mnt->mnt_expiry_mark))
		mnt->mnt_expiry_mark = 0;
	if (likely(atomic_add_unless(&mnt->mnt_count, -1, 1)))
		return;
	mntput_no_expire(mnt);
}
struct mount *next_mnt(struct mount *p, struct mount *root);
struct mount *copy_tree(struct mount *mnt, struct dentry *dentry, int flag);
void mnt_set_mountpoint(struct mount *parent, struct dentry *mp, struct mount *child);
int mnt_alloc_group_id(struct mount *mnt);
void mnt_release_group_id(struct mount *mnt);
bool is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root);
void drop_collected_mounts(struct vfsmount *mnt);

void change_mnt_propagation(struct mount *mnt, int type);
int propagate_mnt(struct mount *dest_mnt, struct dentry *dest_mp, struct mount *source_mnt,
		  struct hlist_head *tree_list);
int propagate_mount_busy(struct mount *mnt, int refcnt);
void propagate_mount_unlock(struct mount *mnt);
void propagate_umount(struct list_head *list);
int get_dominating_id(struct mount *mnt, const struct path *root);

// A pipe's or FIFO's read and write of one user buffer, and its plain operations, which read(2)
// and write(2) recognise to call the former without a position.
ssize_t pipe_read_plain(struct file *filp, char __user *buf, size_t count);
ssize_t pipe_write_plain(struct file *filp, const char __user *buf, size_t count);
ssize_t pipe_read_user(struct file *filp, char __user *buf, size_t count, loff_t *);
ssize_t pipe_write_user(struct file *filp, const char __user *buf, size_t count, loff_t *);
}

// Takes the file of descriptor fd out of the table and frees the slot, under file_lock; none
// for a descriptor that is not open. In line in close(2), which then closes the file in its own
// frame, and in __close_fd.
static __always_inline struct file *close_fd_take_file(struct files_struct *files, unsigned int fd)
{
	struct file *file = nullptr;
	struct fdtable *fdt;

	spin_lock(&files->file_lock);
	fdt = files->fdt;
	if (fd < fdt->max_fds) {
		file = fdt->fd[fd];
		if (file) {
			fdt->fd[fd] = nullptr;
			__clear_bit(fd, fdt->close_on_exec);
			// The slot is free again; the table is read once, where a call would read
			// files->fdt again after the bit stores.
			__clear_bit(fd, fdt->open_fds);
			if (fd < files->next_fd)
				files->next_fd = fd;
		}
	}
	spin_unlock(&files->file_lock);
	return file;
}
