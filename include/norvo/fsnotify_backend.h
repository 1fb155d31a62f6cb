// The file-event notification core as its front ends (dnotify, inotify, fanotify) see it:
// groups with their event queue, marks on inodes and mounts, and the dispatch entry.
//
// Object mark lists (inode i_fsnotify_marks, mount mnt_fsnotify_marks) are read lock-free under
// fsnotify_mark_srcu and changed under the object's lock (i_lock, or the d_lock of the mount's
// root). Lock order: group mark_mutex -> mark lock -> i_lock (or the mount root's d_lock).
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/mutex.h>
#include <norvo/spinlock.h>
#include <norvo/wait.h>
#include <norvo/srcu.h>
#include <norvo/idr.h>
#include <asm/atomic.h>

struct inode;
struct vfsmount;
struct path;
struct dentry;
struct file;
struct seq_file;
struct fasync_struct;
struct user_struct;
struct poll_table_struct;


// Event bits: one word shared by summary masks, mark masks, queued events and the user
// interfaces of inotify and fanotify.
enum : u32 {
	FSN_ACCESS = 0x00000001,
	FSN_MODIFY = 0x00000002,
	FSN_ATTRIB = 0x00000004,
	FSN_CLOSE_WRITE = 0x00000008,
	FSN_CLOSE_NOWRITE = 0x00000010,
	FSN_OPEN = 0x00000020,
	FSN_MOVED_FROM = 0x00000040,
	FSN_MOVED_TO = 0x00000080,
	FSN_CREATE = 0x00000100,
	FSN_DELETE = 0x00000200,
	FSN_DELETE_SELF = 0x00000400,
	FSN_MOVE_SELF = 0x00000800,
	FSN_UNMOUNT = 0x00002000,
	FSN_Q_OVERFLOW = 0x00004000,
	FSN_IGNORED = 0x00008000,
	FSN_OPEN_PERM = 0x00010000,
	FSN_ACCESS_PERM = 0x00020000,
	FSN_EXCL_UNLINK = 0x04000000,
	FSN_EVENT_ON_CHILD = 0x08000000,
	FSN_DN_RENAME = 0x10000000,
	FSN_DN_MULTISHOT = 0x20000000,
	FSN_ISDIR = 0x40000000,
	FSN_ONESHOT = 0x80000000,

	FSN_CLOSE = FSN_CLOSE_WRITE | FSN_CLOSE_NOWRITE,
	FSN_PERM_EVENTS = FSN_OPEN_PERM | FSN_ACCESS_PERM,
	// What a directory can receive on behalf of a child.
	FSN_CHILD_EVENTS = 0x000003ff | FSN_PERM_EVENTS,
};
static_assert(FSN_CHILD_EVENTS == 0x000303ff);

// What the data pointer of an event is.
enum : int {
	FSN_DATA_NONE = 0,
	FSN_DATA_PATH = 1,
	FSN_DATA_INODE = 2,
};

// Mark flags.
enum : unsigned {
	FSN_MARK_INODE = 0x01,
	FSN_MARK_MOUNT = 0x02,
	FSN_MARK_PINNED = 0x04,
	FSN_MARK_IGNORED_SURV_MODIFY = 0x08,
	FSN_MARK_ALIVE = 0x10,
};

// Results of fsnotify_add_event.
enum : int {
	FSN_QUEUED = 0,
	FSN_OVERFLOWED = 2,
};

struct fsnotify_group;
struct fsnotify_mark;

// The header of every queued event; front ends embed it first in their own record. An event on
// no queue has its link pointing to itself.
struct fsnotify_event {
	struct list_head list;
	struct inode *inode;
	u32 mask;
};

struct fsnotify_ops {
	int (*handle_event)(struct fsnotify_group *group, struct inode *inode,
			    struct fsnotify_mark *inode_mark, struct fsnotify_mark *vfsmount_mark,
			    u32 mask, void *data, int data_type, const unsigned char *file_name,
			    u32 cookie);
	void (*free_group_priv)(struct fsnotify_group *group);
	void (*freeing_mark)(struct fsnotify_mark *mark, struct fsnotify_group *group);
	void (*free_event)(struct fsnotify_event *event);
};

struct inotify_group_private_data {
	spinlock_t idr_lock;
	struct idr idr;
	struct user_struct *user;
};

struct fanotify_group_private_data {
	int f_flags;
	unsigned int max_marks;
	struct user_struct *user;
};

struct fsnotify_group {
	atomic_t refcnt;
	const struct fsnotify_ops *ops;
	struct mutex notification_mutex;
	struct list_head notification_list;
	wait_queue_head_t notification_waitq;
	unsigned int q_len;
	unsigned int max_events;
	unsigned int priority;
	struct mutex mark_mutex;
	atomic_t num_marks;
	struct list_head marks_list;
	struct fasync_struct *fsn_fa;
	struct fsnotify_event *overflow_event;
	union {
		void *private_;
		struct inotify_group_private_data inotify_data;
		struct fanotify_group_private_data fanotify_data;
	};
};

struct fsnotify_mark {
	u32 mask;
	atomic_t refcnt;
	struct fsnotify_group *group;
	struct list_head g_list;
	spinlock_t lock;
	struct hlist_node obj_list;
	struct list_head free_list;
	union {
		struct inode *inode;
		struct vfsmount *mnt;
	};
	u32 ignored_mask;
	unsigned int flags;
	void (*free_mark)(struct fsnotify_mark *mark);
};

extern "C" {
extern atomic_t fsnotify_sync_cookie;
// Marks on mounts that are alive (counted from before they are hooked until they are unhooked
// for good): while there are none, an event on an inode without marks has nobody to reach.
extern atomic_t fsnotify_mount_marks;
// The same for every mark, on inodes and mounts alike: while there are none, no event has anybody
// to reach, and the file hooks end at one test.
extern atomic_t fsnotify_live_marks;
extern struct srcu_struct fsnotify_mark_srcu;

// ---- dispatch ----
int fsnotify(struct inode *to_tell, u32 mask, void *data, int data_is,
	     const unsigned char *file_name, u32 cookie);
int __fsnotify_parent(const struct path *path, struct dentry *dentry, u32 mask);
void __fsnotify_update_child_dentry_flags(struct inode *inode);
u32 fsnotify_get_cookie(void);
void __fsnotify_inode_delete(struct inode *inode);
void __fsnotify_vfsmount_delete(struct vfsmount *mnt);
void fsnotify_unmount_inodes(struct list_head *list);

// ---- groups ----
struct fsnotify_group *fsnotify_alloc_group(const struct fsnotify_ops *ops);
void fsnotify_get_group(struct fsnotify_group *group);
void fsnotify_put_group(struct fsnotify_group *group);
void fsnotify_destroy_group(struct fsnotify_group *group);
int fsnotify_fasync(int fd, struct file *file, int on);

// ---- the queue ----
void fsnotify_init_event(struct fsnotify_event *event, struct inode *inode, u32 mask);
int fsnotify_add_event(struct fsnotify_group *group, struct fsnotify_event *event,
		       int (*merge)(struct list_head *, struct fsnotify_event *));
void fsnotify_remove_event(struct fsnotify_group *group, struct fsnotify_event *event);
bool fsnotify_notify_queue_is_empty(struct fsnotify_group *group);
unsigned int fsnotify_group_poll(struct fsnotify_group *group, struct file *file,
				 struct poll_table_struct *wait);
struct fsnotify_event *fsnotify_peek_first_event(struct fsnotify_group *group);
struct fsnotify_event *fsnotify_remove_first_event(struct fsnotify_group *group);
// The read of a group's descriptor: records in queue order while they fit, waiting for the first
// unless the file is non-blocking. take_one, under notification_mutex, removes the next record, or
// gives NULL for an empty queue or an error when the next record does not fit; copy_one writes a
// record to the user's buffer and returns its length or an error. The bytes read, or the error
// that stopped the first record (a fault is reported even after some records were read).
ssize_t fsnotify_read_events(struct fsnotify_group *group, struct file *file, char __user *buf,
			     size_t count,
			     struct fsnotify_event *(*take_one)(struct fsnotify_group *, size_t),
			     ssize_t (*copy_one)(struct fsnotify_group *, struct fsnotify_event *,
						 char __user *));
void fsnotify_flush_notify(struct fsnotify_group *group);
void fsnotify_destroy_event(struct fsnotify_group *group, struct fsnotify_event *event);

// ---- marks ----
void fsnotify_init_mark(struct fsnotify_mark *mark, void (*free_mark)(struct fsnotify_mark *));
void fsnotify_get_mark(struct fsnotify_mark *mark);
void fsnotify_put_mark(struct fsnotify_mark *mark);
int fsnotify_compare_groups(struct fsnotify_group *a, struct fsnotify_group *b);
int fsnotify_add_mark(struct fsnotify_mark *mark, struct fsnotify_group *group,
		      struct inode *inode, struct vfsmount *mnt, int allow_dups);
int fsnotify_add_mark_locked(struct fsnotify_mark *mark, struct fsnotify_group *group,
			     struct inode *inode, struct vfsmount *mnt, int allow_dups);
void fsnotify_destroy_mark(struct fsnotify_mark *mark, struct fsnotify_group *group);
void fsnotify_destroy_mark_locked(struct fsnotify_mark *mark, struct fsnotify_group *group);
struct fsnotify_mark *fsnotify_find_inode_mark(struct fsnotify_group *group, struct inode *inode);
struct fsnotify_mark *fsnotify_find_vfsmount_mark(struct fsnotify_group *group,
						  struct vfsmount *mnt);
void fsnotify_set_mark_mask_locked(struct fsnotify_mark *mark, u32 mask);
void fsnotify_set_mark_ignored_mask_locked(struct fsnotify_mark *mark, u32 mask);
void fsnotify_recalc_inode_mask(struct inode *inode);
void fsnotify_recalc_vfsmount_mask(struct vfsmount *mnt);
void fsnotify_clear_marks_by_group_flags(struct fsnotify_group *group, unsigned int flags);
void fsnotify_clear_marks_by_group(struct fsnotify_group *group);
void fsnotify_clear_inode_marks_by_group(struct fsnotify_group *group);
void fsnotify_clear_vfsmount_marks_by_group(struct fsnotify_group *group);
void fsnotify_duplicate_mark(struct fsnotify_mark *new_mark, struct fsnotify_mark *old);

// ---- fdinfo listing ----
void show_fdinfo(struct seq_file *m, struct file *file,
		 void (*show)(struct seq_file *m, struct fsnotify_mark *mark));
void show_mark_fhandle(struct seq_file *m, struct inode *inode);
}
