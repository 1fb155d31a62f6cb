// The inode cache: inodes are allocated per super block, optionally hashed by (super block,
// number), kept on their super block's LRU list while unused, and evicted at the last put when
// the file system asks for it (or at unmount and under memory pressure).
//
// Locks, in order: inode_hash_lock, then inode_sb_list_lock, then i_lock; the super block's
// s_inode_lru_lock nests inside i_lock. i_state and the LRU membership change under i_lock.
#include <norvo/fsnotify.h>
#include <norvo/pipe_fs_i.h>
#include <norvo/cdev.h>
#include <norvo/fs.h>
#include <norvo/sysctl.h>
#include <norvo/filelock.h>
#include <norvo/posix_acl.h>
#include <norvo/writeback.h>
#include <norvo/dcache.h>
#include <norvo/pagemap.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <norvo/bug.h>
#include <norvo/init.h>
#include <norvo/sched.h>
#include <norvo/wait.h>
#include <norvo/timekeeping.h>
#include <norvo/kstrtox.h>
#include <norvo/mm.h>
#include "inode_put.h"
#include "inode_init.h"


// Sized at start-up from memory (or "ihash_entries="); never resized.
static struct hlist_head *inode_hashtable;
static unsigned int i_hash_shift;
static unsigned int i_hash_mask;
static unsigned long ihash_entries;
static DEFINE_SPINLOCK(inode_hash_lock);
DEFINE_SPINLOCK(inode_sb_list_lock);
struct kmem_cache *inode_cachep;

atomic_long_t nr_inodes;
static atomic_long_t nr_unused;

long get_nr_inodes(void) { return atomic_long_read(&nr_inodes); }
long get_nr_inodes_unused(void) { return atomic_long_read(&nr_unused); }

struct inodes_stat_t inodes_stat;

// The counts are taken when read; a count caught between a decrement and its increment reads 0.
int proc_nr_inodes(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		   loff_t *ppos)
{
	long n = get_nr_inodes(), unused = get_nr_inodes_unused();

	inodes_stat.nr_inodes = n < 0 ? 0 : n;
	inodes_stat.nr_unused = unused < 0 ? 0 : unused;
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

static unsigned long ihash(const struct super_block *sb, unsigned long hashval)
{
	unsigned long tmp = (hashval * (unsigned long)sb) ^ (0x9e370001UL + hashval) / 64;
	tmp = tmp ^ ((tmp ^ 0x9e370001UL) >> i_hash_shift);
	return tmp & i_hash_mask;
}

void address_space_init_once(struct address_space *mapping)
{
	memset(mapping, 0, sizeof(*mapping));
	mapping->page_tree = RADIX_TREE_INIT(GFP_ATOMIC);
	spin_lock_init(&mapping->tree_lock);
	spin_lock_init(&mapping->private_lock);
	INIT_LIST_HEAD(&mapping->private_list);
	mapping->i_mmap = RB_ROOT;
	init_rwsem(&mapping->i_mmap_rwsem);
}

void inode_init_once(struct inode *inode)
{
	memset((void *)inode, 0, sizeof(*inode));
	INIT_HLIST_NODE(&inode->i_hash);
	INIT_LIST_HEAD(&inode->i_devices);
	INIT_LIST_HEAD(&inode->i_wb_list);
	INIT_LIST_HEAD(&inode->i_lru);
	INIT_LIST_HEAD(&inode->i_sb_list);
	address_space_init_once(&inode->i_data);
	seqcount_init(&inode->i_size_seqcount);
}

const struct inode_operations empty_iops = {};
const struct file_operations no_open_fops = {};
const struct address_space_operations empty_aops = {};

int inode_init_always(struct super_block *sb, struct inode *inode)
{
	__inode_init_always(sb, inode);
	return 0;
}

// In line in new_inode_pseudo, which every socket's and pipe's inode is made with; the hashed
// inodes' iget_locked calls it.
static __always_inline struct inode *__alloc_inode(struct super_block *sb)
{
	struct inode *inode;

	if (sb->s_op->alloc_inode)
		inode = sb->s_op->alloc_inode(sb);
	else
		inode = (struct inode *)kmem_cache_alloc(inode_cachep, GFP_KERNEL);
	if (!inode)
		return nullptr;
	if (unlikely(inode_init_always(sb, inode))) {
		if (sb->s_op->destroy_inode)
			sb->s_op->destroy_inode(inode);
		else
			kmem_cache_free(inode_cachep, inode);
		return nullptr;
	}
	return inode;
}

static struct inode *alloc_inode(struct super_block *sb)
{
	return __alloc_inode(sb);
}

// For file systems whose inodes no path walk can still be looking at.
void free_inode_nonrcu(struct inode *inode)
{
	kmem_cache_free(inode_cachep, inode);
}

void i_callback(struct callback_head *head)
{
	kmem_cache_free(inode_cachep, container_of(head, struct inode, i_rcu));
}

void inode_sb_list_add(struct inode *inode)
{
	spin_lock(&inode_sb_list_lock);
	list_add(&inode->i_sb_list, &inode->i_sb->s_inodes);
	spin_unlock(&inode_sb_list_lock);
}

static void inode_sb_list_del(struct inode *inode)
{
	if (!list_empty(&inode->i_sb_list)) {
		spin_lock(&inode_sb_list_lock);
		list_del_init(&inode->i_sb_list);
		spin_unlock(&inode_sb_list_lock);
	}
}

struct inode *new_inode_pseudo(struct super_block *sb)
{
	struct inode *inode = __alloc_inode(sb);

	// inode_init_always has cleared i_state, and no one else can see a new inode: no lock.
	if (inode)
		INIT_LIST_HEAD(&inode->i_sb_list);
	return inode;
}

// The caller's file system allocated the inode and frees it on failure (as its destroy_inode
// would); no one else can see it yet.
int inode_init_pseudo(struct super_block *sb, struct inode *inode)
{
	__inode_init_always(sb, inode);
	INIT_LIST_HEAD(&inode->i_sb_list);
	return 0;
}

struct inode *new_inode(struct super_block *sb)
{
	struct inode *inode = new_inode_pseudo(sb);

	if (inode)
		inode_sb_list_add(inode);
	return inode;
}

// Numbers for file systems without their own: handed out in increasing order, never 0.
atomic_t last_ino;

notrace unsigned int get_next_ino(void)
{
	return get_next_ino_inline();
}

// ---- LRU of unused inodes ----

void inode_lru_list_add(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;

	spin_lock(&sb->s_inode_lru_lock);
	if (list_empty(&inode->i_lru)) {
		list_add(&inode->i_lru, &sb->s_inode_lru);
		sb->s_nr_inodes_unused++;
		atomic_long_inc(&nr_unused);
	}
	spin_unlock(&sb->s_inode_lru_lock);
}

void inode_lru_list_del(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;

	spin_lock(&sb->s_inode_lru_lock);
	if (!list_empty(&inode->i_lru)) {
		list_del_init(&inode->i_lru);
		sb->s_nr_inodes_unused--;
		atomic_long_dec(&nr_unused);
	}
	spin_unlock(&sb->s_inode_lru_lock);
}

// ---- hashing ----

void __insert_inode_hash(struct inode *inode, unsigned long hashval)
{
	struct hlist_head *b = inode_hashtable + ihash(inode->i_sb, hashval);

	spin_lock(&inode_hash_lock);
	spin_lock(&inode->i_lock);
	hlist_add_head(&inode->i_hash, b);
	spin_unlock(&inode->i_lock);
	spin_unlock(&inode_hash_lock);
}

void remove_inode_hash(struct inode *inode)
{
	spin_lock(&inode_hash_lock);
	spin_lock(&inode->i_lock);
	hlist_del_init(&inode->i_hash);
	spin_unlock(&inode->i_lock);
	spin_unlock(&inode_hash_lock);
}

// Waits until the inode leaves the I_NEW or freeing state; called with inode_hash_lock and i_lock
// held, returns with neither.
static void __wait_on_freeing_inode(struct inode *inode)
{
	spin_unlock(&inode->i_lock);
	spin_unlock(&inode_hash_lock);
	out_of_line_wait_on_bit(&inode->i_state, __I_NEW, bit_wait, TASK_UNINTERRUPTIBLE);
}

static struct inode *find_inode_fast(struct super_block *sb, struct hlist_head *head,
				     unsigned long ino)
{
	struct inode *inode;

repeat:
	hlist_for_each_entry(inode, head, i_hash) {
		if (inode->i_ino != ino || inode->i_sb != sb)
			continue;
		spin_lock(&inode->i_lock);
		if (inode->i_state & (I_FREEING | I_WILL_FREE)) {
			__wait_on_freeing_inode(inode);
			spin_lock(&inode_hash_lock);
			goto repeat;
		}
		atomic_inc(&inode->i_count);
		spin_unlock(&inode->i_lock);
		return inode;
	}
	return nullptr;
}

static void wait_on_inode(struct inode *inode)
{
	out_of_line_wait_on_bit(&inode->i_state, __I_NEW, bit_wait, TASK_UNINTERRUPTIBLE);
}

struct inode *ilookup(struct super_block *sb, unsigned long ino)
{
	struct hlist_head *head = inode_hashtable + ihash(sb, ino);
	struct inode *inode;

	spin_lock(&inode_hash_lock);
	inode = find_inode_fast(sb, head, ino);
	spin_unlock(&inode_hash_lock);
	if (inode)
		wait_on_inode(inode);
	return inode;
}

struct inode *iget_locked(struct super_block *sb, unsigned long ino)
{
	struct hlist_head *head = inode_hashtable + ihash(sb, ino);
	struct inode *inode, *old;

	inode = ilookup(sb, ino);
	if (inode)
		return inode;

	inode = alloc_inode(sb);
	if (!inode)
		return nullptr;
	spin_lock(&inode_hash_lock);
	// Another task may have hashed the same number meanwhile.
	old = find_inode_fast(sb, head, ino);
	if (!old) {
		inode->i_ino = ino;
		spin_lock(&inode->i_lock);
		inode->i_state = I_NEW;
		hlist_add_head(&inode->i_hash, head);
		spin_unlock(&inode->i_lock);
		inode_sb_list_add(inode);
		spin_unlock(&inode_hash_lock);
		return inode;
	}
	spin_unlock(&inode_hash_lock);
	destroy_inode(inode, inode->i_sb->s_op);
	wait_on_inode(old);
	return old;
}

void unlock_new_inode(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	WARN_ON(!(inode->i_state & I_NEW));
	inode->i_state &= ~I_NEW;
	smp_mb();
	wake_up_bit(&inode->i_state, __I_NEW);
	spin_unlock(&inode->i_lock);
}

void iget_failed(struct inode *inode)
{
	make_bad_inode(inode);
	unlock_new_inode(inode);
	iput(inode);
}

// ---- references ----

void ihold(struct inode *inode)
{
	WARN_ON(atomic_inc_return(&inode->i_count) < 2);
}

struct inode *igrab(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	if (!(inode->i_state & (I_FREEING | I_WILL_FREE))) {
		atomic_inc(&inode->i_count);
		spin_unlock(&inode->i_lock);
		return inode;
	}
	spin_unlock(&inode->i_lock);
	return nullptr;
}

int generic_delete_inode(struct inode *)
{
	return 1;
}

int generic_drop_inode(struct inode *inode)
{
	return __generic_drop_inode(inode);
}

static __always_inline void __clear_inode(struct inode *inode)
{
	BUG_ON(inode->i_data.nrpages);
	// The shadow shrinker would find the freed mapping through a node left behind.
	BUG_ON(inode->i_data.nrshadows);
	BUG_ON(!(inode->i_state & I_FREEING));
	BUG_ON(inode->i_state & I_CLEAR);
	inode->i_state = I_FREEING | I_CLEAR;
}

notrace void clear_inode(struct inode *inode)
{
	__clear_inode(inode);
}

// truncate_inode_pages_final for an inode without an evict operation, with its test for an empty
// mapping (every socket's and pipe's) in line: the mapping is marked exiting either way, and only
// a mapping that has pages or shadows, read in that order, makes the call, which marks it again.
static __always_inline void evict_truncate_final(struct address_space *mapping)
{
	unsigned long nrpages, nrshadows;

	mapping_set_exiting(mapping);
	nrpages = mapping->nrpages;
	smp_rmb();
	nrshadows = mapping->nrshadows;
	if (unlikely(nrpages || nrshadows))
		truncate_inode_pages_final(mapping);
}

// Tears one inode down: it is I_FREEING and off the LRU; nobody can find it any more.
void evict(struct inode *inode)
{
	const struct super_operations *op = inode->i_sb->s_op;

	BUG_ON(!(inode->i_state & I_FREEING));
	BUG_ON(!list_empty(&inode->i_lru));
	// A write-back in progress finishes before the inode leaves its device's lists. None can
	// start now: write-back passes I_FREEING inodes by and sets I_SYNC under i_lock, which
	// iput_final set I_FREEING under. So a clear bit, nearly every eviction's, needs no lock:
	// one that ends meanwhile clears it last and then drops i_lock, which the lock below
	// waits for before the inode goes. The barrier keeps the reads of the lists after this.
	if (READ_ONCE(inode->i_state) & I_SYNC)
		inode_wait_for_writeback(inode);
	smp_rmb();
	if (!list_empty(&inode->i_wb_list))
		inode_wb_list_del(inode);
	inode_sb_list_del(inode);

	if (op->evict_inode) {
		op->evict_inode(inode);
	} else {
		evict_truncate_final(&inode->i_data);
		__clear_inode(inode);
	}
	if (S_ISLNK(inode->i_mode) && inode->i_link && inode->i_op == &simple_symlink_inode_operations) {
		kfree(inode->i_link);
		inode->i_link = nullptr;
	}
	if (S_ISBLK(inode->i_mode) && inode->i_bdev)
		bd_forget(inode);
	if (S_ISCHR(inode->i_mode) && inode->i_cdev)
		cd_forget(inode);
	// Pseudo file systems never hash theirs, and an inode that is I_FREEING cannot be hashed
	// any more: the hash lock is only worth taking for one that is on a chain.
	if (!hlist_unhashed(&inode->i_hash))
		remove_inode_hash(inode);
	spin_lock(&inode->i_lock);
	wake_up_bit(&inode->i_state, __I_NEW);
	BUG_ON(inode->i_state != (I_FREEING | I_CLEAR));
	spin_unlock(&inode->i_lock);
	destroy_inode(inode, inode->i_sb->s_op);
}

void iput(struct inode *inode)
{
	iput_inline(inode);
}

// Evicts every unused inode of a super block that is going away; inodes still in use are left.
void evict_inodes(struct super_block *sb)
{
	struct inode *inode, *next;
	LIST_HEAD(dispose);

	spin_lock(&inode_sb_list_lock);
	list_for_each_entry_safe(inode, next, &sb->s_inodes, i_sb_list) {
		if (atomic_read(&inode->i_count))
			continue;
		spin_lock(&inode->i_lock);
		if (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		inode->i_state |= I_FREEING;
		spin_unlock(&inode->i_lock);
		inode_lru_list_del(inode);
		list_move(&inode->i_sb_list, &dispose);
	}
	spin_unlock(&inode_sb_list_lock);

	while (!list_empty(&dispose)) {
		inode = list_first_entry(&dispose, struct inode, i_sb_list);
		list_del_init(&inode->i_sb_list);
		evict(inode);
	}
}

// Frees up to nr unused inodes of the LRU, oldest first; referenced ones get a second pass.
// Inodes with pages are skipped (their pages are the data of a file system without backing).
long prune_icache_sb(struct super_block *sb, long nr)
{
	LIST_HEAD(dispose);
	long freed = 0;

	spin_lock(&sb->s_inode_lru_lock);
	while (nr-- > 0 && !list_empty(&sb->s_inode_lru)) {
		struct inode *inode = list_last_entry(&sb->s_inode_lru, struct inode, i_lru);

		if (!spin_trylock(&inode->i_lock)) {
			list_move(&inode->i_lru, &sb->s_inode_lru);
			continue;
		}
		if (atomic_read(&inode->i_count) || (inode->i_state & ~I_REFERENCED)) {
			list_del_init(&inode->i_lru);
			sb->s_nr_inodes_unused--;
			atomic_long_dec(&nr_unused);
			spin_unlock(&inode->i_lock);
			continue;
		}
		if (inode->i_state & I_REFERENCED) {
			inode->i_state &= ~I_REFERENCED;
			list_move(&inode->i_lru, &sb->s_inode_lru);
			spin_unlock(&inode->i_lock);
			continue;
		}
		inode->i_state |= I_FREEING;
		list_move(&inode->i_lru, &dispose);
		sb->s_nr_inodes_unused--;
		atomic_long_dec(&nr_unused);
		spin_unlock(&inode->i_lock);
		freed++;
	}
	spin_unlock(&sb->s_inode_lru_lock);

	while (!list_empty(&dispose)) {
		struct inode *inode = list_first_entry(&dispose, struct inode, i_lru);
		list_del_init(&inode->i_lru);
		evict(inode);
	}
	return freed;
}

// ---- attribute, time and link-count helpers ----

void set_nlink(struct inode *inode, unsigned int nlink)
{
	if (!nlink) {
		clear_nlink(inode);
	} else {
		if (inode->i_nlink == 0)
			atomic_long_dec(&inode->i_sb->s_remove_count);
		inode->__i_nlink = nlink;
	}
}

void inc_nlink(struct inode *inode)
{
	if (unlikely(inode->i_nlink == 0)) {
		WARN_ON(!(inode->i_state & I_LINKABLE));
		atomic_long_dec(&inode->i_sb->s_remove_count);
	}
	inode->__i_nlink++;
}

void drop_nlink(struct inode *inode)
{
	WARN_ON(inode->i_nlink == 0);
	inode->__i_nlink--;
	if (!inode->i_nlink)
		atomic_long_inc(&inode->i_sb->s_remove_count);
}

void clear_nlink(struct inode *inode)
{
	if (inode->i_nlink) {
		inode->__i_nlink = 0;
		atomic_long_inc(&inode->i_sb->s_remove_count);
	}
}

struct timespec current_fs_time(struct super_block *sb)
{
	// Nanosecond granularity, the usual one, truncates nothing: the file-time paths call this
	// on every read and write.
	if (likely(sb->s_time_gran == 1))
		return current_kernel_time();
	return timespec_trunc(current_kernel_time(), sb->s_time_gran);
}

void mark_inode_dirty(struct inode *inode)
{
	__mark_inode_dirty(inode, I_DIRTY);
}

static bool timespec_eq(struct timespec a, struct timespec b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

static noinline void touch_atime_truncated(struct inode *inode)
{
	struct timespec now = current_fs_time(inode->i_sb);

	if (timespec_eq(inode->i_atime, now))
		return;
	inode->i_atime = now;
	mark_inode_dirty(inode);
}

// Every read and every file mapping comes here, and nearly always finds the access time already
// at the clock's last tick: at the usual nanosecond granularity the coarse clock is compared in
// line, without a call or a time record on the stack.
static __always_inline void do_touch_atime(struct inode *inode)
{
	struct timespec now;

	if (inode->i_flags & S_NOATIME)
		return;
	if (IS_RDONLY(inode))
		return;
	if (unlikely(inode->i_sb->s_time_gran != 1)) {
		touch_atime_truncated(inode);
		return;
	}
	now = current_kernel_time();
	if (timespec_eq(inode->i_atime, now))
		return;
	inode->i_atime = now;
	mark_inode_dirty(inode);
}

void touch_atime(const struct path *path)
{
	do_touch_atime(path->dentry->d_inode);
}

void file_accessed(struct file *file)
{
	if (!(file->f_flags & O_NOATIME))
		do_touch_atime(file->f_path.dentry->d_inode);
}

int file_update_time(struct file *file)
{
	struct inode *inode = file_inode(file);
	struct timespec now;

	if (IS_NOATIME(inode) && (inode->i_flags & S_NOCMTIME))
		return 0;
	now = current_fs_time(inode->i_sb);
	if (timespec_eq(inode->i_mtime, now) && timespec_eq(inode->i_ctime, now))
		return 0;
	inode->i_mtime = now;
	inode->i_ctime = now;
	inode->i_version++;
	mark_inode_dirty(inode);
	return 0;
}

void __inode_add_bytes(struct inode *inode, loff_t bytes)
{
	inode->i_blocks += bytes >> 9;
	bytes &= 511;
	inode->i_bytes += bytes;
	if (inode->i_bytes >= 512) {
		inode->i_blocks++;
		inode->i_bytes -= 512;
	}
}

void inode_add_bytes(struct inode *inode, loff_t bytes)
{
	spin_lock(&inode->i_lock);
	__inode_add_bytes(inode, bytes);
	spin_unlock(&inode->i_lock);
}

void __inode_sub_bytes(struct inode *inode, loff_t bytes)
{
	inode->i_blocks -= bytes >> 9;
	bytes &= 511;
	if (inode->i_bytes < bytes) {
		inode->i_blocks--;
		inode->i_bytes += 512;
	}
	inode->i_bytes -= bytes;
}

void inode_sub_bytes(struct inode *inode, loff_t bytes)
{
	spin_lock(&inode->i_lock);
	__inode_sub_bytes(inode, bytes);
	spin_unlock(&inode->i_lock);
}

loff_t inode_get_bytes(struct inode *inode)
{
	loff_t ret;

	spin_lock(&inode->i_lock);
	ret = ((loff_t)inode->i_blocks << 9) + inode->i_bytes;
	spin_unlock(&inode->i_lock);
	return ret;
}

void inode_set_bytes(struct inode *inode, loff_t bytes)
{
	inode->i_blocks = bytes >> 9;
	inode->i_bytes = bytes & 511;
}

void inode_init_owner(struct inode *inode, const struct inode *dir, umode_t mode)
{
	inode->i_uid = current_fsuid();
	if (dir && (dir->i_mode & S_ISGID)) {
		inode->i_gid = dir->i_gid;
		if (S_ISDIR(mode))
			mode |= S_ISGID;
		else if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP) &&
			 !in_group_p(inode->i_gid) && !capable(CAP_FSETID))
			mode &= ~S_ISGID;
	} else {
		inode->i_gid = current_fsgid();
	}
	inode->i_mode = mode;
}

bool inode_owner_or_capable(const struct inode *inode)
{
	return uid_eq(current_fsuid(), inode->i_uid) || capable(CAP_FOWNER);
}

static const struct file_operations bad_sock_fops = {};

// Device, FIFO and socket nodes: a character device's driver is found when the node is opened, a
// block device node opens its device record, a FIFO is a pipe, and opening a socket node fails
// with -ENXIO (a socket is reached by its name, never opened).
void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev)
{
	inode->i_mode = mode;
	if (S_ISCHR(mode)) {
		inode->i_fop = &def_chr_fops;
		inode->i_rdev = rdev;
	} else if (S_ISBLK(mode)) {
		inode->i_fop = &def_blk_fops;
		inode->i_rdev = rdev;
	} else if (S_ISFIFO(mode)) {
		inode->i_fop = &pipefifo_fops;
	} else if (S_ISSOCK(mode)) {
		inode->i_fop = &bad_sock_fops;
	} else {
		printk(KERN_DEBUG "init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode,
		       inode->i_sb->s_id, inode->i_ino);
	}
}

notrace void generic_fillattr(struct inode *inode, struct kstat *stat)
{
	stat->dev = inode->i_sb->s_dev;
	stat->ino = inode->i_ino;
	stat->mode = inode->i_mode;
	stat->nlink = inode->i_nlink;
	stat->uid = __kuid_val(inode->i_uid);
	stat->gid = __kgid_val(inode->i_gid);
	stat->rdev = inode->i_rdev;
	stat->size = i_size_read(inode);
	stat->atime = inode->i_atime;
	stat->mtime = inode->i_mtime;
	stat->ctime = inode->i_ctime;
	stat->blksize = 1UL << inode->i_blkbits;
	stat->blocks = inode->i_blocks;
}

void inode_dio_wait(struct inode *)
{
}

// The device block behind a file block, 0 for a hole or a file system that cannot tell.
u64 bmap(struct inode *inode, u64 block)
{
	const struct address_space_operations *a_ops = inode->i_mapping->a_ops;

	return a_ops->bmap ? a_ops->bmap(inode->i_mapping, block) : 0;
}

static void init_once(void *foo)
{
	inode_init_once((struct inode *)foo);
}

static int __init set_ihash_entries(char *str)
{
	if (!str)
		return 0;
	return kstrtoul(str, 0, &ihash_entries) ? 0 : 1;
}
__setup("ihash_entries=", set_ihash_entries);

// One bucket per 16 KiB of directly mapped memory, from boot memory before the page allocator.
void __init inode_init_early(void)
{
	inode_hashtable = (struct hlist_head *)alloc_large_system_hash(
		"Inode-cache", sizeof(struct hlist_head), ihash_entries, 14, HASH_EARLY,
		&i_hash_shift, &i_hash_mask, 0, 0);
	for (unsigned int i = 0; i <= i_hash_mask; i++)
		INIT_HLIST_HEAD(&inode_hashtable[i]);
}

void __init inode_init(void)
{
	inode_cachep = kmem_cache_create("inode_cache", sizeof(struct inode), 0,
					 SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, init_once);
}
