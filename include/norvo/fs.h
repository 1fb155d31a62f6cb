// The objects of the file layer (inodes, open files, super blocks, file-system types, the page-cache
// mapping) and the operation tables through which the generic code calls a file system.
//
// Reference counts: a file holds its path and its credentials; a dentry holds its inode and its
// parent; a mount holds its root dentry and an active reference on its super block.
//
// Protection keys used on the fields of inode and file:
//   (m) the inode's i_mutex   (i) the inode's i_lock   (f) the file's f_lock
//   (p) the file's f_pos_lock (taken by the position-changing calls when the file is shared)
//   (a) atomic operations     (r) RCU for readers
//   (1) set once, when the inode is made or the file opened, read-only after
//   (?) no protection found: see the note
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/spinlock.h>
#include <norvo/mutex.h>
#include <norvo/rwsem.h>
#include <norvo/seqlock.h>
#include <norvo/atomic.h>
#include <norvo/atomic-long.h>
#include <norvo/radix-tree.h>
#include <norvo/rbtree.h>
#include <norvo/time.h>
#include <norvo/wait.h>
#include <norvo/uio.h>
#include <norvo/cred.h>
#include <norvo/path.h>
#include <norvo/stat.h>
#include <norvo/fcntl.h>
#include <norvo/llist.h>
#include <norvo/shrinker.h>
#include <norvo/preempt.h>
#include <norvo/errno.h>
#include <norvo/quota.h>

struct dentry;
struct file;
struct inode;
struct super_block;
struct posix_acl;
struct hd_struct;
struct gendisk;
struct request_queue;
struct vfsmount;
struct page;
struct kstatfs;
struct seq_file;
struct fiemap_extent_info;
struct nameidata;
struct poll_table_struct;
struct pipe_inode_info;
struct vm_area_struct;
struct file_system_type;
struct writeback_control;
struct module;
struct cdev;
struct pid;
struct backing_dev_info;

typedef unsigned int fmode_t;

#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & MINORMASK))
#define MKDEV(ma, mi) (((ma) << MINORBITS) | (mi))

// The user-space encodings of a device number: 16 bits (8:8) and 32 bits (12:20 split as the
// stat records give it).
static inline u32 new_encode_dev(dev_t dev)
{
	unsigned major = MAJOR(dev), minor = MINOR(dev);
	return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}
static inline dev_t new_decode_dev(u32 dev)
{
	unsigned major = (dev & 0xfff00) >> 8;
	unsigned minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
	return MKDEV(major, minor);
}
static inline u16 old_encode_dev(dev_t dev) { return (u16)((MAJOR(dev) << 8) | MINOR(dev)); }
static inline bool old_valid_dev(dev_t dev) { return MAJOR(dev) < 256 && MINOR(dev) < 256; }

// ---- open-file mode bits ----
enum : unsigned int {
	FM_READ = 0x1,
	FM_WRITE = 0x2,
	FM_SEEK = 0x4,
	FM_PREAD = 0x8,
	FM_PWRITE = 0x10,
	FM_NDELAY = 0x40,
	FM_EXCL = 0x80,
	FM_WRITE_IOCTL = 0x100,
	// The last close releases the file at once instead of through task work on the way back
	// to user space (sockets: the queue and its run cost more than the release's first steps).
	// Only a socket's own file has it, which the close's release takes for known.
	FM_RELEASE_AT_CLOSE = 0x800,
	FM_RANDOM = 0x1000,
	FM_UNSIGNED_OFFSET = 0x2000,
	FM_PATH = 0x4000,
	FM_ATOMIC_POS = 0x8000,
	FM_WRITER = 0x10000,
	FM_CAN_READ = 0x20000,
	FM_CAN_WRITE = 0x40000,
	FM_NONOTIFY = 0x4000000,
};

// Access masks of the permission checks.
enum : int {
	MAY_EXEC = 0x1,
	MAY_WRITE = 0x2,
	MAY_READ = 0x4,
	MAY_APPEND = 0x8,
	MAY_ACCESS = 0x10,
	MAY_OPEN = 0x20,
	MAY_CHDIR = 0x40,
	MAY_NOT_BLOCK = 0x80,
};

// Inode behaviour flags (i_flags).
enum : unsigned int {
	S_SYNC = 0x1,
	S_NOATIME = 0x2,
	S_APPEND = 0x4,
	S_IMMUTABLE = 0x8,
	S_DEAD = 0x10,
	S_NOQUOTA = 0x20,
	S_DIRSYNC = 0x40,
	S_NOCMTIME = 0x80,
	S_SWAPFILE = 0x100,
	S_PRIVATE = 0x200,
	S_AUTOMOUNT = 0x800,
	S_NOSEC = 0x1000,
};

// Inode state bits (i_state).
enum : unsigned int {
	I_DIRTY_SYNC = 1 << 0,
	I_DIRTY_DATASYNC = 1 << 1,
	I_DIRTY_PAGES = 1 << 2,
	I_NEW = 1 << 3,
	I_WILL_FREE = 1 << 4,
	I_FREEING = 1 << 5,
	I_CLEAR = 1 << 6,
	I_SYNC = 1 << 7,
	I_REFERENCED = 1 << 8,
	I_LINKABLE = 1 << 10,
	I_DIRTY_TIME = 1 << 11,
	I_DIRTY_TIME_EXPIRED = 1 << 12,
};
#define __I_NEW 3
#define I_DIRTY (I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES)

// Super-block flags (s_flags); the mount flags of mount(2) share the low values.
enum : unsigned int {
	MS_RDONLY = 1,
	MS_NOSUID = 2,
	MS_NODEV = 4,
	MS_NOEXEC = 8,
	MS_SYNCHRONOUS = 16,
	MS_REMOUNT = 32,
	MS_MANDLOCK = 64,
	MS_DIRSYNC = 128,
	MS_NOATIME = 1024,
	MS_NODIRATIME = 2048,
	MS_BIND = 4096,
	MS_MOVE = 8192,
	MS_REC = 16384,
	MS_SILENT = 32768,
	MS_POSIXACL = 1 << 16,
	MS_UNBINDABLE = 1 << 17,
	MS_PRIVATE = 1 << 18,
	MS_SLAVE = 1 << 19,
	MS_SHARED = 1 << 20,
	MS_RELATIME = 1 << 21,
	MS_KERNMOUNT = 1 << 22,
	MS_I_VERSION = 1 << 23,
	MS_STRICTATIME = 1 << 24,
	MS_LAZYTIME = 1 << 25,
	MS_NOSEC = 1 << 28,
	MS_BORN = 1 << 29,
	MS_ACTIVE = 1 << 30,
	MS_NOUSER = 1u << 31,
};
#define MS_MGC_VAL 0xC0ED0000
#define MS_MGC_MSK 0xffff0000

// File-system type flags.
enum : int {
	FS_REQUIRES_DEV = 1,
	FS_BINARY_MOUNTDATA = 2,
	FS_HAS_SUBTYPE = 4,
	FS_USERNS_MOUNT = 8,
	// Mountable inside a user namespace only where it is already visible.
	FS_USERNS_VISIBLE = 32,
	FS_RENAME_DOES_D_MOVE = 32768,
};

// Attribute-change bits (ia_valid).
enum : unsigned int {
	ATTR_MODE = 1 << 0,
	ATTR_UID = 1 << 1,
	ATTR_GID = 1 << 2,
	ATTR_SIZE = 1 << 3,
	ATTR_ATIME = 1 << 4,
	ATTR_MTIME = 1 << 5,
	ATTR_CTIME = 1 << 6,
	ATTR_ATIME_SET = 1 << 7,
	ATTR_MTIME_SET = 1 << 8,
	ATTR_FORCE = 1 << 9,
	ATTR_ATTR_FLAG = 1 << 10,
	ATTR_KILL_SUID = 1 << 11,
	ATTR_KILL_SGID = 1 << 12,
	ATTR_FILE = 1 << 13,
	ATTR_KILL_PRIV = 1 << 14,
	ATTR_OPEN = 1 << 15,
	ATTR_TIMES_SET = 1 << 16,
	// Internal to the time calls: the "set to now" request, checked for write access.
	ATTR_TOUCH = 1 << 17,
};

// Rename flags.
#define RENAME_NOREPLACE (1 << 0)
#define RENAME_EXCHANGE (1 << 1)
#define RENAME_WHITEOUT (1 << 2)

// Directory-entry type codes of the listings.
enum : unsigned char {
	DT_UNKNOWN = 0,
	DT_FIFO = 1,
	DT_CHR = 2,
	DT_DIR = 4,
	DT_BLK = 6,
	DT_REG = 8,
	DT_LNK = 10,
	DT_SOCK = 12,
	DT_WHT = 14,
};

// kiocb request flags.
enum : int {
	KIOCB_EVENTFD = 0x1,
	KIOCB_APPEND = 0x2,
	KIOCB_DIRECT = 0x4,
};

#define RW_COUNT_LIMIT 0x7FFFF000
#define MAX_LFS_FILESIZE ((loff_t)0x7fffffffffffffffLL)
#define MAX_NON_LFS ((1UL << 31) - 1)

#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#define SEEK_DATA 3
#define SEEK_HOLE 4
#define SEEK_MAX SEEK_HOLE

#define READ 0
#define WRITE 1

struct iattr {
	unsigned int ia_valid;
	umode_t ia_mode;
	kuid_t ia_uid;
	kgid_t ia_gid;
	loff_t ia_size;
	struct timespec ia_atime;
	struct timespec ia_mtime;
	struct timespec ia_ctime;
	struct file *ia_file;
};

struct kiocb {
	struct file *ki_filp;
	loff_t ki_pos;
	void (*ki_complete)(struct kiocb *iocb, long ret, long ret2);
	void *private_;
	int ki_flags;
};

struct dir_context;
typedef int (*filldir_t)(struct dir_context *, const char *, int, loff_t, u64, unsigned);
struct dir_context {
	filldir_t actor;
	loff_t pos;
};

struct fown_struct {
	rwlock_t lock;
	struct pid *pid;
	int pid_type;
	kuid_t uid, euid;
	int signum;
};

struct file_ra_state {
	unsigned long start;
	unsigned int size;
	unsigned int async_size;
	unsigned int ra_pages;
	unsigned int mmap_miss;
	loff_t prev_pos;
};

// ---- the page-cache mapping ----
enum migrate_mode : int;
struct address_space_operations {
	int (*writepage)(struct page *page, struct writeback_control *wbc);
	int (*readpage)(struct file *file, struct page *page);
	int (*set_page_dirty)(struct page *page);
	int (*write_begin)(struct file *file, struct address_space *mapping, loff_t pos,
			   unsigned len, unsigned flags, struct page **pagep, void **fsdata);
	int (*write_end)(struct file *file, struct address_space *mapping, loff_t pos,
			 unsigned len, unsigned copied, struct page *page, void *fsdata);
	void (*invalidatepage)(struct page *page, unsigned int offset, unsigned int length);
	int (*releasepage)(struct page *page, gfp_t gfp);
	void (*freepage)(struct page *page);
	u64 (*bmap)(struct address_space *mapping, u64 block);
	// Writes a dirty page out before invalidation removes it; 0 or a negative error.
	int (*launder_page)(struct page *page);
	// Reads a batch of new pages (list linked through lru, not yet in the cache) ahead.
	int (*readpages)(struct file *file, struct address_space *mapping, struct list_head *pages,
			 unsigned nr_pages);
	// Moves the iterator's bytes between user memory and the device without the cache.
	ssize_t (*direct_IO)(struct kiocb *iocb, struct iov_iter *iter, loff_t offset);
	// Moves a locked page's contents and cache slot to a locked new frame (page migration).
	int (*migratepage)(struct address_space *mapping, struct page *newpage, struct page *page,
			   enum migrate_mode mode);
	int (*is_partially_uptodate)(struct page *page, unsigned long from, unsigned long count);
	void (*is_dirty_writeback)(struct page *page, bool *dirty, bool *writeback);
	// Takes a locked page whose frame is corrupted out of the mapping, dirty or not.
	int (*error_remove_page)(struct address_space *mapping, struct page *page);
};

struct address_space {
	struct inode *host;
	struct radix_tree_root page_tree; // under tree_lock
	spinlock_t tree_lock;
	unsigned long nrpages;
	unsigned long nrshadows; // shadow entries reclaim left in page_tree, under tree_lock
	const struct address_space_operations *a_ops;
	unsigned long flags; // allocation mask of its pages, and error bits
	struct backing_dev_info *backing_dev_info;
	// The associated metadata buffers an fsync writes with the data (private_list), and the
	// mapping whose private_lock guards them (private_data, set once by the first association).
	spinlock_t private_lock;
	struct list_head private_list;
	void *private_data;
	// The VMAs mapping the file, by page offset (reverse mapping of file pages); i_mmap_rwsem
	// guards the tree, i_mmap_writable counts shared writable mappings.
	struct rb_root i_mmap;
	struct rw_semaphore i_mmap_rwsem;
	atomic_t i_mmap_writable;
	unsigned long writeback_index; // where the last cyclic write-back stopped
};

// Page-tree tags of the page cache.
#define PAGECACHE_TAG_DIRTY 0
#define PAGECACHE_TAG_WRITEBACK 1
#define PAGECACHE_TAG_TOWRITE 2

static inline void i_mmap_lock_write(struct address_space *mapping) { down_write(&mapping->i_mmap_rwsem); }
static inline void i_mmap_unlock_write(struct address_space *mapping) { up_write(&mapping->i_mmap_rwsem); }
static inline void i_mmap_lock_read(struct address_space *mapping) { down_read(&mapping->i_mmap_rwsem); }
static inline void i_mmap_unlock_read(struct address_space *mapping) { up_read(&mapping->i_mmap_rwsem); }
static inline bool mapping_mapped(const struct address_space *mapping)
{
	return !RB_EMPTY_ROOT(&mapping->i_mmap);
}
static inline bool mapping_writably_mapped(struct address_space *mapping)
{
	return atomic_read(&mapping->i_mmap_writable) > 0;
}
// i_mmap_writable is positive while shared writable mappings exist and negative while they are
// denied (a file sealed against writes); each side fails while the other holds.
static inline int mapping_map_writable(struct address_space *mapping)
{
	int c = atomic_read(&mapping->i_mmap_writable);

	for (;;) {
		if (c < 0)
			return -EPERM;
		int old = atomic_cmpxchg(&mapping->i_mmap_writable, c, c + 1);
		if (old == c)
			return 0;
		c = old;
	}
}
static inline void mapping_unmap_writable(struct address_space *mapping)
{
	atomic_dec(&mapping->i_mmap_writable);
}
static inline int mapping_deny_writable(struct address_space *mapping)
{
	int c = atomic_read(&mapping->i_mmap_writable);

	for (;;) {
		if (c > 0)
			return -EBUSY;
		int old = atomic_cmpxchg(&mapping->i_mmap_writable, c, c - 1);
		if (old == c)
			return 0;
		c = old;
	}
}
static inline void mapping_allow_writable(struct address_space *mapping)
{
	atomic_inc(&mapping->i_mmap_writable);
}

// ---- the inode ----
struct inode_operations;
struct file_operations;

struct inode {
	umode_t i_mode; // (m) the type bits (1)
	// (1) set before the inode is in use; the walk caches bits in it racily
	unsigned short i_opflags;
	kuid_t i_uid; // (m)
	kgid_t i_gid; // (m)
	unsigned int i_flags; // (m)
	struct posix_acl *i_acl; // (i) readers (r); ACL_UNCACHED until looked up
	struct posix_acl *i_default_acl; // (i) readers (r)
	const struct inode_operations *i_op; // (1)
	struct super_block *i_sb; // (1)
	struct address_space *i_mapping; // (1)
	void *i_security; // (1)
	unsigned long i_ino; // (1)
	union {
		// (m) of the inode; changed through set_nlink and friends
		const unsigned int i_nlink;
		unsigned int __i_nlink; // (m)
	};
	dev_t i_rdev; // (1)
	loff_t i_size; // (m) writers also bump i_size_seqcount; readers i_size_read
	struct timespec i_atime; // (?) unclear: reads update it without i_mutex (last store wins)
	struct timespec i_mtime; // (m)
	struct timespec i_ctime; // (m)
	spinlock_t i_lock; // the lock (i) itself
	unsigned short i_bytes; // (i)
	unsigned int i_blkbits; // (1)
	u64 i_blocks; // (i)
	seqcount_t i_size_seqcount; // (m) writers
	unsigned long i_state; // (i)
	struct mutex i_mutex; // the lock (m) itself
	unsigned long dirtied_when; // the device's wb.list_lock
	unsigned long dirtied_time_when; // the device's wb.list_lock
	struct hlist_node i_hash; // inode_hash_lock, then (i)
	struct list_head i_wb_list; // the device's wb.list_lock
	struct list_head i_lru; // the super block's s_inode_lru_lock, inside (i)
	struct list_head i_sb_list; // inode_sb_list_lock
	union {
		struct hlist_head i_dentry; // (i)
		struct callback_head i_rcu; // (1) used once, by the free
	};
	u64 i_version; // (m)
	atomic_t i_count; // (a)
	atomic_t i_dio_count; // (a)
	atomic_t i_writecount; // (a)
	const struct file_operations *i_fop; // (1)
	void *i_flctx; // (1) installed once by compare-and-exchange
	struct address_space i_data; // the mapping's own locks
	struct list_head i_devices; // cdev_lock
	union {
		void *i_pipe; // (i) a FIFO's; (1) for an anonymous pipe
		void *i_bdev; // (1)
		struct cdev *i_cdev; // cdev_lock
		char *i_link; // (1); a symbolic link's body kept beside the inode
	};
	u32 i_generation; // (1)
	u32 i_fsnotify_mask; // (i) recomputed with the marks
	struct hlist_head i_fsnotify_marks; // (i) inside the group's mark_mutex
	void *i_private; // (1) the file system's own
};

// One record per block device (a whole disk or one partition), paired with an inode of the
// internal "bdev" file system whose page cache holds the device's blocks. bdev_lock guards the
// holder fields; bd_mutex serialises open, close and size changes.
struct block_device {
	dev_t bd_dev;
	int bd_openers; // (bd_mutex)
	struct inode *bd_inode;
	struct super_block *bd_super;
	struct mutex bd_mutex;
	struct list_head bd_inodes; // bdev_lock
	void *bd_claiming; // bdev_lock
	void *bd_holder; // bdev_lock
	int bd_holders; // bdev_lock
	bool bd_write_holder;
	struct list_head bd_holder_disks;
	struct block_device *bd_contains; // the whole disk while open; itself for a disk
	unsigned int bd_block_size;
	struct hd_struct *bd_part;
	unsigned int bd_part_count;
	int bd_invalidated;
	struct gendisk *bd_disk;
	struct request_queue *bd_queue;
	struct list_head bd_list;
	unsigned long bd_private;
	int bd_fsfreeze_count;
	struct mutex bd_fsfreeze_mutex;
};

// i_opflags: facts about i_op cached by the path walk.
#define IOP_FASTPERM 0x0001
#define IOP_LOOKUP 0x0002
#define IOP_NOFOLLOW 0x0004

// ---- the open file ----
struct file {
	union {
		struct llist_node fu_llist; // (1) used once, on the way to the free
		struct callback_head fu_rcuhead; // (1) as fu_llist
	} f_u; // (1)
	struct path f_path; // (1)
	struct inode *f_inode; // (1)
	const struct file_operations *f_op; // (1) set by the open, before the file is installed
	spinlock_t f_lock; // the lock (f) itself
	atomic_t f_count; // (a)
	unsigned int f_flags; // (f) F_SETFL; the access mode bits (1)
	fmode_t f_mode; // (1) set by the open
	struct mutex f_pos_lock; // the lock (p) itself
	loff_t f_pos; // (p) when the file is shared; owner alone otherwise
	struct fown_struct f_owner; // its own lock, f_owner.lock
	const struct cred *f_cred; // (1)
	// (?) unclear: readahead updates it from concurrent readers unlocked
	struct file_ra_state f_ra;
	u64 f_version; // (p) as f_pos, which it goes with
	void *f_security; // (1)
	void *private_data; // the driver's or file system's own
	struct list_head f_ep_links; // (f) readers (r) or epmutex
	struct list_head f_tfile_llink; // epmutex: the path check's list
	struct address_space *f_mapping; // (1)
};

static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }

// ---- the super block ----
#define SB_FREEZE_LEVELS 3
enum {
	SB_UNFROZEN = 0,
	SB_FREEZE_WRITE = 1,
	SB_FREEZE_PAGEFAULT = 2,
	SB_FREEZE_FS = 3,
	SB_FREEZE_COMPLETE = 4,
};

struct sb_writers {
	atomic_t counter[SB_FREEZE_LEVELS];
	wait_queue_head_t wait;
	int frozen;
	wait_queue_head_t wait_unfrozen;
};

struct super_operations;
struct dentry_operations;

struct super_block {
	struct list_head s_list;
	dev_t s_dev;
	unsigned char s_blocksize_bits;
	unsigned long s_blocksize;
	loff_t s_maxbytes;
	struct file_system_type *s_type;
	const struct super_operations *s_op;
	const struct dquot_operations *dq_op;
	const struct quotactl_ops *s_qcop;
	const void *s_export_op;
	unsigned long s_flags;
	unsigned long s_magic;
	struct dentry *s_root;
	struct rw_semaphore s_umount;
	int s_count;
	atomic_t s_active;
	void *s_security;
	const void *const *s_xattr;
	struct list_head s_inodes; // under inode_sb_list_lock
	struct hlist_head s_anon;
	struct list_head s_mounts; // under mount_lock
	void *s_bdev;
	struct backing_dev_info *s_bdi;
	struct workqueue_struct *s_dio_done_wq; // deferred direct-I/O completions, made on first need
	void *s_mtd;
	struct hlist_node s_instances;
	unsigned int s_quota_types;
	struct quota_info s_dquot;
	struct sb_writers s_writers;
	char s_id[32];
	u8 s_uuid[16];
	void *s_fs_info;
	unsigned int s_max_links;
	fmode_t s_mode;
	u32 s_time_gran;
	struct mutex s_vfs_rename_mutex;
	char *s_subtype;
	char *s_options;
	const struct dentry_operations *s_d_op;
	int cleancache_poolid;
	struct shrinker s_shrink; // unused dentries and inodes under memory pressure
	atomic_long_t s_remove_count;
	int s_readonly_remount;
	struct hlist_head s_pins; // under pin_lock (fs/fs_pin.cc)
	// LRU lists of unused dentries and inodes, each under its own lock.
	spinlock_t s_dentry_lru_lock;
	struct list_head s_dentry_lru;
	long s_nr_dentry_unused;
	spinlock_t s_inode_lru_lock;
	struct list_head s_inode_lru;
	long s_nr_inodes_unused;
	struct callback_head rcu;
	int s_stack_depth;
	// The DCACHE_OP_* flags of s_d_op, worked out once where it is set (set_default_d_op), so
	// that every dentry allocated here takes them with one load.
	unsigned int s_d_op_flags;
};

// ---- operation tables ----
struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
	ssize_t (*read_iter)(struct kiocb *, struct iov_iter *);
	ssize_t (*write_iter)(struct kiocb *, struct iov_iter *);
	int (*iterate)(struct file *, struct dir_context *);
	unsigned int (*poll)(struct file *, struct poll_table_struct *);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
	int (*mmap)(struct file *, struct vm_area_struct *);
	int (*mremap)(struct file *, struct vm_area_struct *);
	int (*open)(struct inode *, struct file *);
	int (*flush)(struct file *, void *id);
	int (*release)(struct inode *, struct file *);
	int (*fsync)(struct file *, loff_t, loff_t, int datasync);
	int (*aio_fsync)(struct kiocb *, int datasync);
	int (*fasync)(int, struct file *, int);
	int (*lock)(struct file *, int, void *);
	ssize_t (*sendpage)(struct file *, struct page *, int, size_t, loff_t *, int);
	unsigned long (*get_unmapped_area)(struct file *, unsigned long, unsigned long,
					   unsigned long, unsigned long);
	int (*check_flags)(int);
	int (*flock)(struct file *, int, void *);
	ssize_t (*splice_write)(struct pipe_inode_info *, struct file *, loff_t *, size_t,
				unsigned int);
	ssize_t (*splice_read)(struct file *, loff_t *, struct pipe_inode_info *, size_t,
			       unsigned int);
	int (*setlease)(struct file *, long, void **, void **);
	long (*fallocate)(struct file *file, int mode, loff_t offset, loff_t len);
	void (*show_fdinfo)(struct seq_file *m, struct file *f);
};

struct inode_operations {
	struct dentry *(*lookup)(struct inode *, struct dentry *, unsigned int);
	const char *(*follow_link)(struct dentry *, void **cookie);
	int (*permission)(struct inode *, int);
	struct posix_acl *(*get_acl)(struct inode *, int);
	int (*readlink)(struct dentry *, char __user *, int);
	void (*put_link)(struct inode *, void *cookie);
	int (*create)(struct inode *, struct dentry *, umode_t, bool);
	int (*link)(struct dentry *, struct inode *, struct dentry *);
	int (*unlink)(struct inode *, struct dentry *);
	int (*symlink)(struct inode *, struct dentry *, const char *);
	int (*mkdir)(struct inode *, struct dentry *, umode_t);
	int (*rmdir)(struct inode *, struct dentry *);
	int (*mknod)(struct inode *, struct dentry *, umode_t, dev_t);
	int (*rename)(struct inode *, struct dentry *, struct inode *, struct dentry *);
	int (*rename2)(struct inode *, struct dentry *, struct inode *, struct dentry *,
		       unsigned int);
	int (*setattr)(struct dentry *, struct iattr *);
	int (*getattr)(struct vfsmount *mnt, struct dentry *, struct kstat *);
	int (*setxattr)(struct dentry *, const char *, const void *, size_t, int);
	ssize_t (*getxattr)(struct dentry *, const char *, void *, size_t);
	ssize_t (*listxattr)(struct dentry *, char *, size_t);
	int (*removexattr)(struct dentry *, const char *);
	int (*fiemap)(struct inode *, struct fiemap_extent_info *, u64 start, u64 len);
	int (*update_time)(struct inode *, struct timespec *, int);
	int (*atomic_open)(struct inode *, struct dentry *, struct file *, unsigned open_flag,
			   umode_t create_mode, int *opened);
	int (*tmpfile)(struct inode *, struct dentry *, umode_t);
	int (*set_acl)(struct inode *, struct posix_acl *, int);
} __aligned(64);

struct super_operations {
	struct inode *(*alloc_inode)(struct super_block *sb);
	void (*destroy_inode)(struct inode *);
	void (*dirty_inode)(struct inode *, int flags);
	int (*write_inode)(struct inode *, struct writeback_control *wbc);
	int (*drop_inode)(struct inode *);
	void (*evict_inode)(struct inode *);
	void (*put_super)(struct super_block *);
	int (*sync_fs)(struct super_block *sb, int wait);
	int (*freeze_super)(struct super_block *);
	int (*freeze_fs)(struct super_block *);
	int (*thaw_super)(struct super_block *);
	int (*unfreeze_fs)(struct super_block *);
	int (*statfs)(struct dentry *, struct kstatfs *);
	int (*remount_fs)(struct super_block *, int *, char *);
	void (*umount_begin)(struct super_block *);
	int (*show_options)(struct seq_file *, struct dentry *);
	int (*show_devname)(struct seq_file *, struct dentry *);
	int (*show_path)(struct seq_file *, struct dentry *);
	int (*show_stats)(struct seq_file *, struct dentry *);
	ssize_t (*quota_read)(struct super_block *, int, char *, size_t, loff_t);
	ssize_t (*quota_write)(struct super_block *, int, const char *, size_t, loff_t);
	struct dquot **(*get_dquots)(struct inode *);
	int (*bdev_try_to_free_page)(struct super_block *, struct page *, gfp_t);
	long (*nr_cached_objects)(struct super_block *, void *);
	long (*free_cached_objects)(struct super_block *, void *);
};

struct file_system_type {
	const char *name;
	int fs_flags;
	struct dentry *(*mount)(struct file_system_type *, int, const char *, void *);
	void (*kill_sb)(struct super_block *);
	struct module *owner;
	struct file_system_type *next;
	struct hlist_head fs_supers;
};

// ---- helpers on inodes ----
static inline loff_t i_size_read(const struct inode *inode)
{
	loff_t size;
	unsigned seq;

	do {
		seq = read_seqcount_begin(&inode->i_size_seqcount);
		size = inode->i_size;
	} while (read_seqcount_retry(&inode->i_size_seqcount, seq));
	return size;
}

// Writers hold i_mutex, which also keeps writers of the sequence count apart.
static inline void i_size_write(struct inode *inode, loff_t i_size)
{
	preempt_disable();
	write_seqcount_begin(&inode->i_size_seqcount);
	inode->i_size = i_size;
	write_seqcount_end(&inode->i_size_seqcount);
	preempt_enable();
}

static inline unsigned iminor(const struct inode *inode) { return MINOR(inode->i_rdev); }
static inline unsigned imajor(const struct inode *inode) { return MAJOR(inode->i_rdev); }
static inline bool IS_RDONLY(const struct inode *inode) { return inode->i_sb->s_flags & MS_RDONLY; }
static inline bool IS_APPEND(const struct inode *inode) { return inode->i_flags & S_APPEND; }
static inline bool IS_IMMUTABLE(const struct inode *inode) { return inode->i_flags & S_IMMUTABLE; }
static inline bool IS_DEADDIR(const struct inode *inode) { return inode->i_flags & S_DEAD; }
static inline bool IS_NOATIME(const struct inode *inode) { return inode->i_flags & S_NOATIME; }

static inline void inode_lock(struct inode *inode) { mutex_lock(&inode->i_mutex); }
static inline void inode_unlock(struct inode *inode) { mutex_unlock(&inode->i_mutex); }

#define I_MUTEX_NORMAL 0
#define I_MUTEX_PARENT 1
#define I_MUTEX_CHILD 2

extern "C" {
// ---- inode cache ----
extern struct kmem_cache *inode_cachep;
extern spinlock_t inode_sb_list_lock;
void inode_init_early(void);
void inode_init(void);
int inode_init_always(struct super_block *sb, struct inode *inode);
void inode_init_once(struct inode *inode);
struct inode *new_inode(struct super_block *sb);
struct inode *new_inode_pseudo(struct super_block *sb);
// new_inode_pseudo's set-up for an inode its file system has just taken from its own cache.
int inode_init_pseudo(struct super_block *sb, struct inode *inode);
void inode_sb_list_add(struct inode *inode);
unsigned int get_next_ino(void);
void iput(struct inode *inode);
void ihold(struct inode *inode);
struct inode *igrab(struct inode *inode);
struct inode *iget_locked(struct super_block *sb, unsigned long ino);
struct inode *ilookup(struct super_block *sb, unsigned long ino);
void unlock_new_inode(struct inode *inode);
void iget_failed(struct inode *inode);
void __insert_inode_hash(struct inode *inode, unsigned long hashval);
void remove_inode_hash(struct inode *inode);
int generic_delete_inode(struct inode *inode);
int generic_drop_inode(struct inode *inode);
void clear_inode(struct inode *inode);
void evict_inodes(struct super_block *sb);
long prune_icache_sb(struct super_block *sb, long nr);
void inode_init_owner(struct inode *inode, const struct inode *dir, umode_t mode);
void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev);
// Opens a character device node: the driver registered for its numbers takes the file over.
void address_space_init_once(struct address_space *mapping);
long get_nr_inodes(void);
long get_nr_inodes_unused(void);

// ---- attribute, time and link-count helpers ----
void set_nlink(struct inode *inode, unsigned int nlink);
void inc_nlink(struct inode *inode);
void drop_nlink(struct inode *inode);
void clear_nlink(struct inode *inode);
struct timespec current_fs_time(struct super_block *sb);
void file_accessed(struct file *file);
void touch_atime(const struct path *path);
int file_update_time(struct file *file);
int file_remove_privs(struct file *file);
void mark_inode_dirty(struct inode *inode);
void inode_add_bytes(struct inode *inode, loff_t bytes);
// The same with i_lock already held.
void __inode_add_bytes(struct inode *inode, loff_t bytes);
void __inode_sub_bytes(struct inode *inode, loff_t bytes);
void inode_sub_bytes(struct inode *inode, loff_t bytes);
void inode_set_bytes(struct inode *inode, loff_t bytes);
loff_t inode_get_bytes(struct inode *inode);
void generic_fillattr(struct inode *inode, struct kstat *stat);
bool inode_owner_or_capable(const struct inode *inode);

// ---- bad inodes ----
void make_bad_inode(struct inode *inode);
bool is_bad_inode(struct inode *inode);

// ---- super blocks and types ----
extern struct list_head super_blocks;
extern spinlock_t sb_lock;
struct super_block *sget(struct file_system_type *type,
			 int (*test)(struct super_block *, void *),
			 int (*set)(struct super_block *, void *), int flags, void *data);
struct dentry *mount_nodev(struct file_system_type *fs_type, int flags, void *data,
			   int (*fill_super)(struct super_block *, void *, int));
struct dentry *mount_single(struct file_system_type *fs_type, int flags, void *data,
			    int (*fill_super)(struct super_block *, void *, int));
int set_anon_super(struct super_block *s, void *data);
void kill_anon_super(struct super_block *sb);
void kill_litter_super(struct super_block *sb);
void generic_shutdown_super(struct super_block *sb);
void deactivate_super(struct super_block *sb);
void deactivate_locked_super(struct super_block *sb);
bool grab_super_passive(struct super_block *sb);
void put_super(struct super_block *sb);
struct super_block *user_get_super(dev_t dev);
struct super_block *get_super_thawed(dev_t dev);
struct super_block *get_active_super(struct block_device *bdev);
void drop_super(struct super_block *sb);
void iterate_supers(void (*f)(struct super_block *, void *), void *arg);
int freeze_super(struct super_block *sb);
int thaw_super(struct super_block *sb);
void __sb_start_write(struct super_block *sb, int level);
void __sb_end_write(struct super_block *sb, int level);
int do_remount_sb(struct super_block *sb, int flags, void *data, int force);
struct dentry *mount_fs(struct file_system_type *type, int flags, const char *name, void *data);
unsigned long super_cache_count(struct shrinker *shrink, struct shrink_control *sc);
unsigned long super_cache_scan(struct shrinker *shrink, struct shrink_control *sc);
int register_filesystem(struct file_system_type *fs);
// The /proc/filesystems lines written into a page; returns their length.
int get_filesystem_list(char *buf);
struct dentry *mount_pseudo(struct file_system_type *fs_type, const char *name,
			    const struct super_operations *ops, const struct dentry_operations *dops,
			    unsigned long magic);
void free_inode_nonrcu(struct inode *inode);
bool __sb_start_write_trylock(struct super_block *sb, int level);
struct fasync_struct;
int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp);
void kill_fasync(struct fasync_struct **fp, int sig, int band);
struct pid;
void send_sigio(struct fown_struct *fown, int fd, int band);
void __f_setown(struct file *filp, struct pid *pid, int type, int force);
int unregister_filesystem(struct file_system_type *fs);
struct file_system_type *get_fs_type(const char *name);
void put_filesystem(struct file_system_type *fs);
int vfs_statfs(const struct path *path, struct kstatfs *buf);

// ---- open files ----
extern struct kmem_cache *filp_cachep;
struct file *get_empty_filp(void);
struct file *alloc_file(const struct path *path, fmode_t mode, const struct file_operations *fop);
void fput(struct file *file);
void __fput_sync(struct file *file);
void flush_delayed_fput(void);
void put_filp(struct file *file);
long get_nr_files(void);
// fs/file-nr and fs/file-max.
struct files_stat_struct {
	unsigned long nr_files;
	unsigned long nr_free_files;
	unsigned long max_files;
};
extern struct files_stat_struct files_stat;
struct ctl_table;
int proc_nr_files(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		  loff_t *ppos);
int proc_nr_dentry(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		   loff_t *ppos);
// fs/inode-nr (the first two) and fs/inode-state (all seven).
struct inodes_stat_t {
	long nr_inodes;
	long nr_unused;
	long dummy[5];
};
extern struct inodes_stat_t inodes_stat;
int proc_nr_inodes(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		   loff_t *ppos);
extern int sysctl_protected_symlinks;
extern int sysctl_protected_hardlinks;
extern unsigned int sysctl_vfs_cache_pressure;
static inline struct file *get_file(struct file *f)
{
	atomic_inc(&f->f_count);
	return f;
}
int get_write_access(struct inode *inode);
int deny_write_access(struct file *file);
static inline void put_write_access(struct inode *inode) { atomic_dec(&inode->i_writecount); }
static inline void allow_write_access(struct file *file)
{
	if (file)
		atomic_inc(&file_inode(file)->i_writecount);
}

// ---- open and close ----
struct file *filp_open(const char *filename, int flags, umode_t mode);
struct file *file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *filename,
			    int flags, umode_t mode);
struct file *dentry_open(const struct path *path, int flags, const struct cred *creds);
int vfs_open(const struct path *path, struct file *file, const struct cred *cred);
// The opened-state word of an open that a file system's atomic_open takes part in.
#define FILE_CREATED 1
#define FILE_OPENED 2
int finish_open(struct file *file, struct dentry *dentry, int (*open)(struct inode *, struct file *),
		int *opened);
int finish_no_open(struct file *file, struct dentry *dentry);
int filp_close(struct file *filp, void *id);
long do_sys_open(int dfd, const char __user *filename, int flags, umode_t mode);
int build_open_flags(int flags, umode_t mode, struct open_flags *op);
int nonseekable_open(struct inode *inode, struct file *filp);
int generic_file_open(struct inode *inode, struct file *filp);
int do_truncate(struct dentry *dentry, loff_t start, unsigned int time_attrs, struct file *filp);
long vfs_truncate(const struct path *path, loff_t length);
int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
int chmod_common(const struct path *path, umode_t mode);
int chown_common(const struct path *path, uid_t user, gid_t group);

// ---- read, write and seek ----
ssize_t vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos);
ssize_t vfs_write(struct file *file, const char __user *buf, size_t count, loff_t *pos);
ssize_t __vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos);
ssize_t __vfs_write(struct file *file, const char __user *buf, size_t count, loff_t *pos);
ssize_t kernel_read(struct file *file, loff_t offset, char *addr, unsigned long count);
ssize_t kernel_write(struct file *file, const char *buf, size_t count, loff_t pos);
ssize_t __kernel_write(struct file *file, const char *buf, size_t count, loff_t *pos);
ssize_t new_sync_read(struct file *filp, char __user *buf, size_t len, loff_t *ppos);
ssize_t new_sync_write(struct file *filp, const char __user *buf, size_t len, loff_t *ppos);
ssize_t vfs_readv(struct file *file, const struct iovec __user *vec, unsigned long vlen,
		  loff_t *pos);
ssize_t vfs_writev(struct file *file, const struct iovec __user *vec, unsigned long vlen,
		   loff_t *pos);
ssize_t vfs_iter_read(struct file *file, struct iov_iter *iter, loff_t *ppos);
long do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
		      unsigned int flags);
ssize_t vfs_iter_write(struct file *file, struct iov_iter *iter, loff_t *ppos);
int rw_verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count);
ssize_t rw_copy_check_uvector(int type, const struct iovec __user *uvector,
			      unsigned long nr_segs, unsigned long fast_segs,
			      struct iovec *fast_pointer, struct iovec **ret_pointer);
loff_t vfs_llseek(struct file *file, loff_t offset, int whence);
loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize);
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence);
loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize,
				loff_t eof);
loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size);
loff_t default_llseek(struct file *file, loff_t offset, int whence);
loff_t noop_llseek(struct file *file, loff_t offset, int whence);
loff_t no_llseek(struct file *file, loff_t offset, int whence);
ssize_t generic_read_dir(struct file *filp, char __user *buf, size_t siz, loff_t *ppos);

// ---- directory reading ----
int iterate_dir(struct file *file, struct dir_context *ctx);

// ---- status ----
int vfs_getattr(const struct path *path, struct kstat *stat);
int vfs_fstat(unsigned int fd, struct kstat *stat);
int vfs_fstatat(int dfd, const char __user *filename, struct kstat *stat, int flag);
int vfs_stat(const char __user *name, struct kstat *stat);
int vfs_lstat(const char __user *name, struct kstat *stat);
int generic_readlink(struct dentry *dentry, char __user *buffer, int buflen);
int vfs_readlink(struct dentry *dentry, char __user *buffer, int buflen, const char *link);

// ---- attribute changes ----
int inode_change_ok(const struct inode *inode, struct iattr *attr);
int inode_newsize_ok(const struct inode *inode, loff_t offset);
void setattr_copy(struct inode *inode, const struct iattr *attr);
int notify_change(struct dentry *dentry, struct iattr *attr, struct inode **delegated_inode);
int should_remove_suid(struct dentry *dentry);

// ---- permissions ----
int generic_permission(struct inode *inode, int mask);
int __inode_permission(struct inode *inode, int mask);
int inode_permission(struct inode *inode, int mask);

// ---- directory-changing operations ----
int vfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool want_excl);
int vfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode);
int vfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
int vfs_symlink(struct inode *dir, struct dentry *dentry, const char *oldname);
int vfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry,
	     struct inode **delegated_inode);
int vfs_rmdir(struct inode *dir, struct dentry *dentry);
int vfs_unlink(struct inode *dir, struct dentry *dentry, struct inode **delegated_inode);
int vfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
	       struct dentry *new_dentry, struct inode **delegated_inode, unsigned int flags);
struct dentry *lock_rename(struct dentry *p1, struct dentry *p2);
void unlock_rename(struct dentry *p1, struct dentry *p2);

// ---- symbolic-link bodies ----
int page_symlink(struct inode *inode, const char *symname, int len);
int __page_symlink(struct inode *inode, const char *symname, int len, int nofs);
const char *page_follow_link_light(struct dentry *dentry, void **cookie);
void page_put_link(struct inode *unused, void *cookie);
int page_readlink(struct dentry *dentry, char __user *buffer, int buflen);
const char *simple_follow_link(struct dentry *dentry, void **cookie);
extern const struct inode_operations page_symlink_inode_operations;
extern const struct inode_operations simple_symlink_inode_operations;

// ---- library for in-memory file systems ----
struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int simple_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
int simple_statfs(struct dentry *dentry, struct kstatfs *buf);
int simple_open(struct inode *inode, struct file *file);
int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
int simple_empty(struct dentry *dentry);
int simple_pin_fs(struct file_system_type *type, struct vfsmount **mount, int *count);
void simple_release_fs(struct vfsmount **mount, int *count);
int simple_unlink(struct inode *dir, struct dentry *dentry);
int simple_rmdir(struct inode *dir, struct dentry *dentry);
int simple_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		  struct dentry *new_dentry);
int simple_setattr(struct dentry *dentry, struct iattr *iattr);
int simple_readpage(struct file *file, struct page *page);
int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		       unsigned flags, struct page **pagep, void **fsdata);
int simple_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		     unsigned copied, struct page *page, void *fsdata);
int dcache_dir_open(struct inode *inode, struct file *file);
int dcache_dir_close(struct inode *inode, struct file *file);
loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence);
int dcache_readdir(struct file *file, struct dir_context *ctx);
int always_delete_dentry(const struct dentry *dentry);
int noop_fsync(struct file *file, loff_t start, loff_t end, int datasync);
int __set_page_dirty_no_writeback(struct page *page);
extern const struct file_operations simple_dir_operations;
extern const struct inode_operations simple_dir_inode_operations;
extern const struct dentry_operations simple_dentry_operations;
extern const struct super_operations simple_super_operations;

// One file of a simple_fill_super table; its index is its inode number. A NULL name is an unused
// slot, an empty name ends the table.
struct tree_descr {
	const char *name;
	const struct file_operations *ops;
	int mode;
};
int simple_fill_super(struct super_block *s, unsigned long magic, const struct tree_descr *files);
int simple_nosetlease(struct file *filp, long arg, struct file_lock **flp, void **priv);
int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks);
struct inode *alloc_anon_inode(struct super_block *s);
void kfree_put_link(struct inode *inode, void *cookie);
// An always-empty, read-only directory: "." and "..", nothing to look up, nothing to change.
void make_empty_dir_inode(struct inode *inode);
bool is_empty_dir_inode(struct inode *inode);

// Windows of a kernel buffer at the file position: bytes copied, 0 at or past the end, -EINVAL
// for a negative position, -EFAULT when nothing could be copied.
ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from,
				size_t available);
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void __user *from,
			       size_t count);
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
				size_t available);

// Attribute files: one number shown with fmt and set by writing it (C notation).
int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *),
		     int (*set)(void *, u64), const char *fmt);
int simple_attr_release(struct inode *inode, struct file *file);
ssize_t simple_attr_read(struct file *file, char __user *buf, size_t len, loff_t *ppos);
ssize_t simple_attr_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos);

// Transaction files: one page per open file, its size word then the request or the answer.
struct simple_transaction_argresp {
	ssize_t size;
	char data[];
};
#define SIMPLE_TRANSACTION_LIMIT (PAGE_SIZE - sizeof(struct simple_transaction_argresp))
char *simple_transaction_get(struct file *file, const char __user *buf, size_t size);
void simple_transaction_set(struct file *file, size_t n);
ssize_t simple_transaction_read(struct file *file, char __user *buf, size_t size, loff_t *pos);
int simple_transaction_release(struct inode *inode, struct file *file);

// ---- generic file I/O through the page cache ----
ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter);
ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
ssize_t generic_perform_write(struct file *file, struct iov_iter *i, loff_t pos);
ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from);
int generic_file_mmap(struct file *file, struct vm_area_struct *vma);
void truncate_setsize(struct inode *inode, loff_t newsize);
void truncate_pagecache(struct inode *inode, loff_t newsize);
void truncate_inode_pages(struct address_space *mapping, loff_t lstart);
void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages_final(struct address_space *mapping);
unsigned long invalidate_mapping_pages(struct address_space *mapping, unsigned long start,
				       unsigned long end);
int invalidate_inode_pages2(struct address_space *mapping);
int invalidate_inode_pages2_range(struct address_space *mapping, unsigned long start,
				  unsigned long end);
void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend);
int truncate_inode_page(struct address_space *mapping, struct page *page);
int generic_error_remove_page(struct address_space *mapping, struct page *page);
int invalidate_inode_page(struct page *page);
void inode_dio_wait(struct inode *inode);
u64 bmap(struct inode *inode, u64 block);
long do_vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg);
int ioctl_preallocate(struct file *filp, void __user *argp);

void vfs_caches_init_early(void);
void vfs_caches_init(unsigned long mempages);
void dcache_init_early(void);
void inode_init_early(void);
void files_init(unsigned long mempages);
void mnt_init(void);
extern struct kobject *fs_kobj;
}

static inline void sb_start_write(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_WRITE); }
static inline bool sb_start_write_trylock(struct super_block *sb)
{
	return __sb_start_write_trylock(sb, SB_FREEZE_WRITE);
}
static inline void sb_end_write(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_WRITE); }

static inline void file_start_write(struct file *file)
{
	if (S_ISREG(file_inode(file)->i_mode))
		sb_start_write(file_inode(file)->i_sb);
}
static inline void file_end_write(struct file *file)
{
	if (S_ISREG(file_inode(file)->i_mode))
		sb_end_write(file_inode(file)->i_sb);
}

static inline bool execute_ok(struct inode *inode)
{
	return (inode->i_mode & S_IXUGO) || S_ISDIR(inode->i_mode);
}

static inline unsigned char dt_type(const struct inode *inode)
{
	return (inode->i_mode >> 12) & 15;
}

// ---- block devices ----
// One record per device number (a whole disk or one partition), paired with an inode of the
// internal "bdev" file system whose page cache holds the device's blocks. bdev_lock guards
// bd_claiming, bd_holder, bd_holders, bd_inodes and the device inodes' i_bdev links; bd_mutex
// serialises open, close and size changes. While bd_openers > 0, bd_disk, bd_queue, bd_part and
// bd_contains are set.
struct gendisk;
struct hd_struct;
struct request_queue;
struct workqueue_struct;


extern "C" {
extern const struct file_operations def_blk_fops;
extern const struct address_space_operations def_blk_aops;
extern struct super_block *blockdev_superblock;

struct block_device *I_BDEV(struct inode *inode);
bool sb_is_blkdev_sb(struct super_block *sb);
struct block_device *bdget(dev_t dev);
struct block_device *bdgrab(struct block_device *bdev);
void bdput(struct block_device *bdev);
struct block_device *bd_acquire(struct inode *inode);
void bd_forget(struct inode *inode);
struct block_device *lookup_bdev(const char *pathname);
int blkdev_get(struct block_device *bdev, fmode_t mode, void *holder);
struct block_device *blkdev_get_by_path(const char *path, fmode_t mode, void *holder);
struct block_device *blkdev_get_by_dev(dev_t dev, fmode_t mode, void *holder);
void blkdev_put(struct block_device *bdev, fmode_t mode);
void bd_set_size(struct block_device *bdev, loff_t size);
int set_blocksize(struct block_device *bdev, int size);
int sb_set_blocksize(struct super_block *sb, int size);
int sb_min_blocksize(struct super_block *sb, int size);
int __sync_blockdev(struct block_device *bdev, int wait);
int sync_blockdev(struct block_device *bdev);
int fsync_bdev(struct block_device *bdev);
void kill_bdev(struct block_device *bdev);
void invalidate_bdev(struct block_device *bdev);
int __invalidate_device(struct block_device *bdev, bool kill_dirty);
int check_disk_change(struct block_device *bdev);
int revalidate_disk(struct gendisk *disk);
void check_disk_size_change(struct gendisk *disk, struct block_device *bdev);
void flush_disk(struct block_device *bdev, bool kill_dirty);
struct super_block *freeze_bdev(struct block_device *bdev);
int thaw_bdev(struct block_device *bdev, struct super_block *sb);
int bd_link_disk_holder(struct block_device *bdev, struct gendisk *disk);
void bd_unlink_disk_holder(struct block_device *bdev, struct gendisk *disk);
void iterate_bdevs(void (*func)(struct block_device *, void *), void *arg);
long nr_blockdev_pages(void);
int ioctl_by_bdev(struct block_device *bdev, unsigned cmd, unsigned long arg);
int bdev_read_page(struct block_device *bdev, u64 sector, struct page *page);
int bdev_write_page(struct block_device *bdev, u64 sector, struct page *page,
		    struct writeback_control *wbc);
long bdev_direct_access(struct block_device *bdev, u64 sector, void **addr, unsigned long *pfn,
			long size);
int blkdev_fsync(struct file *filp, loff_t start, loff_t end, int datasync);
void bdev_cache_init(void);
}

// ---- direct I/O ----
enum {
	DIO_LOCKING = 1, // reads take i_mutex for the lookups and flush the range's cache first
	DIO_SKIP_HOLES = 2, // writes inside the file never allocate: a hole ends them
	DIO_ASYNC_EXTEND = 4, // extending asynchronous writes may still complete asynchronously
	DIO_SKIP_DIO_COUNT = 8, // i_dio_count is left alone
};
struct buffer_head;
struct bio;
typedef int(get_block_t)(struct inode *inode, u64 iblock, struct buffer_head *bh, int create);
typedef void(dio_iodone_t)(struct kiocb *iocb, loff_t offset, ssize_t bytes, void *priv);
typedef void(dio_submit_t)(int rw, struct bio *bio, struct inode *inode, loff_t file_offset);

extern "C" {
ssize_t __blockdev_direct_IO(struct kiocb *iocb, struct inode *inode, struct block_device *bdev,
			     struct iov_iter *iter, loff_t offset, get_block_t get_block,
			     dio_iodone_t end_io, dio_submit_t submit_io, int flags);
void dio_end_io(struct bio *bio, int error);
int sb_init_dio_done_wq(struct super_block *sb);
void dio_init(void);
}
