// Byte-range and whole-file locks and leases: one record type for held locks, leases and pending
// requests, hung on the inode's lock context in three lists.
#pragma once
#include <norvo/fs.h>
#include <norvo/list.h>
#include <norvo/wait.h>

struct seq_file;
struct files_struct;
struct fasync_struct;
struct pid;

typedef void *fl_owner_t;

#define OFFSET_MAX ((loff_t)0x7fffffffffffffffLL)

// fl_flags
#define FL_POSIX 1
#define FL_FLOCK 2
#define FL_DELEG 4
#define FL_ACCESS 8 // only test for a conflict, take nothing
#define FL_EXISTS 16 // unlocking nothing is an error
#define FL_LEASE 32
#define FL_CLOSE 64 // unlock on close
#define FL_SLEEP 128 // the caller will wait
#define FL_DOWNGRADE_PENDING 256
#define FL_UNLOCK_PENDING 512
#define FL_OFDLCK 1024
#define FL_LAYOUT 2048

#define F_RDLCK 0
#define F_WRLCK 1
#define F_UNLCK 2

#define F_CANCELLK 1029
#define F_OFD_GETLK 36
#define F_OFD_SETLK 37
#define F_OFD_SETLKW 38

#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8
#define LOCK_MAND 32
#define LOCK_READ 64
#define LOCK_WRITE 128
#define LOCK_RW 192

// The access a mandatory-lock check is for.
#define FLOCK_VERIFY_READ 1
#define FLOCK_VERIFY_WRITE 2

// A lock request that was queued behind a conflicting lock: wait and ask again.
#define FILE_LOCK_DEFERRED 1

struct file_lock;

struct file_lock_operations {
	void (*fl_copy_lock)(struct file_lock *, struct file_lock *);
	void (*fl_release_private)(struct file_lock *);
};

struct lock_manager_operations {
	int (*lm_compare_owner)(struct file_lock *, struct file_lock *);
	unsigned long (*lm_owner_key)(struct file_lock *);
	fl_owner_t (*lm_get_owner)(fl_owner_t);
	void (*lm_put_owner)(fl_owner_t);
	void (*lm_notify)(struct file_lock *);
	int (*lm_grant)(struct file_lock *, int);
	bool (*lm_break)(struct file_lock *);
	int (*lm_change)(struct file_lock *, int, struct list_head *);
	void (*lm_setup)(struct file_lock *, void **);
};

struct file_lock {
	struct file_lock *fl_next; // the lock a blocked request waits on
	struct list_head fl_list; // the inode's list, or a dispose list
	struct hlist_node fl_link; // global list (held) or blocked hash (waiting)
	struct list_head fl_block; // requests waiting on this lock
	fl_owner_t fl_owner;
	unsigned int fl_flags;
	unsigned char fl_type;
	unsigned int fl_pid;
	int fl_link_cpu;
	struct pid *fl_nspid;
	wait_queue_head_t fl_wait;
	struct file *fl_file;
	loff_t fl_start;
	loff_t fl_end; // inclusive; OFFSET_MAX: to end of file
	struct fasync_struct *fl_fasync;
	unsigned long fl_break_time;
	unsigned long fl_downgrade_time;
	const struct file_lock_operations *fl_ops;
	const struct lock_manager_operations *fl_lmops;
	union {
		unsigned char pad[16];
	} fl_u;
};

struct file_lock_context {
	spinlock_t flc_lock;
	struct list_head flc_flock;
	struct list_head flc_posix;
	struct list_head flc_lease;
};

// The 32-bit and 64-bit records of fcntl's lock commands.
struct flock {
	short l_type;
	short l_whence;
	long l_start;
	long l_len;
	int l_pid;
};

struct flock64 {
	short l_type;
	short l_whence;
	long long l_start;
	long long l_len;
	int l_pid;
};

static inline bool IS_MANDLOCK(const struct inode *inode)
{
	return inode->i_sb->s_flags & MS_MANDLOCK;
}

// Set-group-id without group execute marks a file for mandatory locking.
static inline bool __mandatory_lock(const struct inode *inode)
{
	return (inode->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}

static inline bool mandatory_lock(const struct inode *inode)
{
	return IS_MANDLOCK(inode) && __mandatory_lock(inode);
}

extern "C" {
extern int leases_enable;
extern int lease_break_time;

struct file_lock *locks_alloc_lock(void);
void locks_init_lock(struct file_lock *fl);
void locks_free_lock(struct file_lock *fl);
void locks_release_private(struct file_lock *fl);
void locks_copy_conflock(struct file_lock *new_fl, struct file_lock *fl);
void locks_copy_lock(struct file_lock *new_fl, struct file_lock *fl);
void locks_free_lock_context(struct inode *inode);

int posix_lock_file(struct file *filp, struct file_lock *fl, struct file_lock *conflock);
int posix_lock_inode_wait(struct inode *inode, struct file_lock *fl);
int vfs_lock_file(struct file *filp, unsigned int cmd, struct file_lock *fl, struct file_lock *conf);
void posix_test_lock(struct file *filp, struct file_lock *fl);
int vfs_test_lock(struct file *filp, struct file_lock *fl);
int vfs_cancel_lock(struct file *filp, struct file_lock *fl);
int posix_unblock_lock(struct file_lock *waiter);
void locks_delete_block(struct file_lock *waiter);
int flock_lock_inode_wait(struct inode *inode, struct file_lock *fl);

int fcntl_getlk(struct file *filp, unsigned int cmd, struct flock __user *l);
int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock __user *l);
int fcntl_getlk64(struct file *filp, unsigned int cmd, struct flock64 __user *l);
int fcntl_setlk64(unsigned int fd, struct file *filp, unsigned int cmd, struct flock64 __user *l);

void locks_remove_posix(struct file *filp, fl_owner_t owner);
void locks_remove_file(struct file *filp);

int locks_mandatory_locked(struct file *filp);
int locks_mandatory_area(int read_write, struct inode *inode, struct file *filp, loff_t offset,
			 size_t count);
int locks_verify_truncate(struct inode *inode, struct file *filp, loff_t size);
void show_fd_locks(struct seq_file *f, struct file *filp, struct files_struct *files);

// Leases.
int fcntl_setlease(unsigned int fd, struct file *filp, long arg);
int fcntl_getlease(struct file *filp);
int vfs_setlease(struct file *filp, long arg, struct file_lock **lease, void **priv);
int generic_setlease(struct file *filp, long arg, struct file_lock **flp, void **priv);
int __break_lease(struct inode *inode, unsigned int mode, unsigned int type);
void lease_get_mtime(struct inode *inode, struct timespec *time);
int lease_modify(struct file_lock *fl, int arg, struct list_head *dispose);
}

// An open or truncate that conflicts with a lease waits for it to be given up or to time out.
static inline int break_lease(struct inode *inode, unsigned int mode)
{
	// Pairs with the barrier of generic_setlease's recheck of the open count.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (inode->i_flctx && !list_empty_careful(&((struct file_lock_context *)inode->i_flctx)->flc_lease))
		return __break_lease(inode, mode, FL_LEASE);
	return 0;
}
