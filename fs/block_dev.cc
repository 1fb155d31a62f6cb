// Block-device records and their device inodes on the internal "bdev" file system: lookup by
// number or path, opening and closing with partitions pinning their whole disk and exclusive
// holders, sizes and soft block sizes, cache write-back and discard; and the file and page-cache
// operations of device-special files, whose data is the device itself.
#include <norvo/fs.h>
#include <norvo/buffer_head.h>
#include <norvo/blkdev.h>
#include <norvo/genhd.h>
#include <norvo/bio.h>
#include <norvo/pagemap.h>
#include <norvo/writeback.h>
#include <norvo/backing-dev.h>
#include <norvo/mount.h>
#include <norvo/namei.h>
#include <norvo/uio.h>
#include <norvo/splice.h>
#include <norvo/swap.h>
#include <norvo/slab.h>
#include <norvo/module.h>
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/rcupdate.h>
#include <norvo/uaccess.h>
#include <norvo/wait.h>
#include <norvo/fcntl.h>
#include <norvo/panic.h>
#include <norvo/dcache.h>
#include <norvo/log2.h>

// Keeps one record per block device number and counts who has it open. Opens go through
// blkdev_get: an exclusive one claims the whole disk, runs __blkdev_get, then turns the claim into
// a holder or withdraws it, and blkdev_put undoes this with the same mode. The record shares one
// object with its inode, so inode references keep it alive, and that inode's mapping is the cache
// used by reads, writes and block-size changes. bdev_lock guards links and holders; bd_mutex
// guards opening and closing.
static inline unsigned blksize_bits(unsigned size) { return (unsigned)ilog2(size); }

static inline void bd_put_part(struct hd_struct *part)
{
	if (part)
		put_device(part_to_dev(part));
}

// The disk's media-event polling is blocked for the whole of an open, released after it, and
// checked at once when a device is closed.
static inline void bd_block_events(struct gendisk *disk) { disk_block_events(disk); }
static inline void bd_unblock_events(struct gendisk *disk) { disk_unblock_events(disk); }
static inline void bd_flush_media_events(struct gendisk *disk)
{
	disk_flush_events(disk, DISK_EVENT_MEDIA_CHANGE);
}

static int bd_blkdev_ioctl(struct block_device *bdev, fmode_t mode, unsigned cmd,
			   unsigned long arg)
{
	return blkdev_ioctl(bdev, mode, cmd, arg);
}

static inline bool IS_SYNC(const struct inode *inode)
{
	return (inode->i_sb->s_flags & MS_SYNCHRONOUS) || (inode->i_flags & S_SYNC);
}

static inline void iov_iter_truncate(struct iov_iter *i, u64 count)
{
	if (i->count > count)
		i->count = (size_t)count;
}

// One allocation for both parts: a pointer to either leads to the other, and the inode's reference
// count and freeing cover the record as well.
struct bdev_inode {
	struct block_device bdev;
	struct inode vfs_inode;
};

static inline struct bdev_inode *BDEV_I(struct inode *inode)
{
	return container_of(inode, struct bdev_inode, vfs_inode);
}

// Valid only for inodes of the "bdev" file system. A device node's inode is not embedded in a
// bdev_inode, and the conversion would give a stray pointer; code that has an open file therefore
// starts from f_mapping->host, which blkdev_open redirects.
struct block_device *I_BDEV(struct inode *inode) { return &BDEV_I(inode)->bdev; }

// Guards all_bdevs, the links between device nodes and records, and the claim and holder fields.
// As a spinlock it must be dropped before calls that may sleep, such as bdput or bdget.
static DEFINE_SPINLOCK(bdev_lock);
static LIST_HEAD(all_bdevs);
static struct kmem_cache *bdev_cachep;
struct super_block *blockdev_superblock;

// Stored in a whole disk's bd_holder while one of its partitions is held: no caller can pass
// the address of this object as its own token.
static char bd_partition_marker;
#define BD_PART_HOLDER ((void *)&bd_partition_marker)

// ---- the "bdev" file system ----

static struct inode *bdev_alloc_inode(struct super_block *)
{
	struct bdev_inode *ei = (struct bdev_inode *)kmem_cache_alloc(bdev_cachep, GFP_KERNEL);

	return ei ? &ei->vfs_inode : nullptr;
}

static void bdev_i_callback(struct callback_head *head)
{
	struct inode *inode = container_of(head, struct inode, i_rcu);

	kmem_cache_free(bdev_cachep, BDEV_I(inode));
}

// The memory is released after an RCU grace period, so lockless walkers of the inode cache never
// touch a freed inode.
static void bdev_destroy_inode(struct inode *inode)
{
	call_rcu(&inode->i_rcu, bdev_i_callback);
}

// Runs when the slab object is constructed, not at each allocation. Mutexes and list heads must
// therefore return to the cache in their initial state, and bdget resets the plain fields.
static void init_once(void *foo)
{
	struct bdev_inode *ei = (struct bdev_inode *)foo;
	struct block_device *bdev = &ei->bdev;

	memset(bdev, 0, sizeof(*bdev));
	mutex_init(&bdev->bd_mutex);
	INIT_LIST_HEAD(&bdev->bd_inodes);
	INIT_LIST_HEAD(&bdev->bd_list);
	INIT_LIST_HEAD(&bdev->bd_holder_disks);
	inode_init_once(&ei->vfs_inode);
	mutex_init(&bdev->bd_fsfreeze_mutex);
}

// Call with bdev_lock held. The inode falls back to its own empty mapping, so it no longer points
// into a record that may go away.
static inline void __bd_forget(struct inode *inode)
{
	list_del_init(&inode->i_devices);
	inode->i_bdev = nullptr;
	inode->i_mapping = &inode->i_data;
}

// Once the cached pages are gone, the device nodes still linked to the record are detached under
// bdev_lock; otherwise bd_acquire could follow i_bdev to freed memory.
static void bdev_evict_inode(struct inode *inode)
{
	struct block_device *bdev = &BDEV_I(inode)->bdev;
	struct list_head *p;

	truncate_inode_pages_final(&inode->i_data);
	invalidate_inode_buffers(inode);
	clear_inode(inode);
	spin_lock(&bdev_lock);
	while ((p = bdev->bd_inodes.next) != &bdev->bd_inodes)
		__bd_forget(list_entry(p, struct inode, i_devices));
	list_del_init(&bdev->bd_list);
	spin_unlock(&bdev_lock);
}

static const struct super_operations bdev_sops = {
	.alloc_inode = bdev_alloc_inode,
	.destroy_inode = bdev_destroy_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = bdev_evict_inode,
	.statfs = simple_statfs,
};

static struct dentry *bd_mount(struct file_system_type *fs_type, int, const char *, void *)
{
	return mount_pseudo(fs_type, "bdev:", &bdev_sops, nullptr, 0x62646576);
}

static struct file_system_type bd_type = {
	.name = "bdev",
	.mount = bd_mount,
	.kill_sb = kill_anon_super,
};

// The inode cache has to exist before the mount, which allocates the first inode from it.
// SLAB_PANIC makes a failed creation stop the boot, so its result is not tested.
void __init bdev_cache_init(void)
{
	static struct vfsmount *bd_mnt;

	bdev_cachep = kmem_cache_create("bdev_cache", sizeof(struct bdev_inode), 0,
					SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_PANIC,
					init_once);
	if (register_filesystem(&bd_type))
		panic("Cannot register bdev pseudo-fs");
	bd_mnt = kern_mount(&bd_type);
	if (IS_ERR(bd_mnt))
		panic("Cannot create bdev pseudo-fs");
	blockdev_superblock = bd_mnt->mnt_sb;
}

bool sb_is_blkdev_sb(struct super_block *sb) { return sb == blockdev_superblock; }

// ---- lookup and references ----

struct block_device *bdget(dev_t dev)
{
	struct block_device *bdev;
	struct inode *inode;

	// The device number is the inode number: one record per number, found through the
	// inode cache of the "bdev" super block.
	inode = iget_locked(blockdev_superblock, dev);
	if (!inode)
		return nullptr;
	bdev = &BDEV_I(inode)->bdev;
	// A new inode comes back locked, and others looking up the same number wait for
	// unlock_new_inode. The fields must therefore be complete before that call.
	if (inode->i_state & I_NEW) {
		// The cache's constructor ran once for the object: a record made again from a freed
		// one must not keep its predecessor's disk, queue or holders.
		bdev->bd_openers = 0;
		bdev->bd_claiming = nullptr;
		bdev->bd_holder = nullptr;
		bdev->bd_holders = 0;
		bdev->bd_write_holder = false;
		bdev->bd_part = nullptr;
		bdev->bd_disk = nullptr;
		bdev->bd_queue = nullptr;
		bdev->bd_fsfreeze_count = 0;
		bdev->bd_contains = nullptr;
		bdev->bd_super = nullptr;
		bdev->bd_inode = inode;
		bdev->bd_block_size = 1U << inode->i_blkbits;
		bdev->bd_part_count = 0;
		bdev->bd_invalidated = 0;
		bdev->bd_dev = dev;
		inode->i_mode = S_IFBLK;
		inode->i_rdev = dev;
		// This link to itself takes no reference, or the count could never reach zero. bd_forget
		// makes the matching exception for inodes of this super block.
		inode->i_bdev = bdev;
		inode->i_data.a_ops = &def_blk_aops;
		mapping_set_gfp_mask(&inode->i_data, GFP_USER);
		spin_lock(&bdev_lock);
		list_add(&bdev->bd_list, &all_bdevs);
		spin_unlock(&bdev_lock);
		unlock_new_inode(inode);
	}
	return bdev;
}

// The caller must already hold a reference, or hold bdev_lock with a link that owns one: ihold
// adds to a live count and cannot revive a dying inode.
struct block_device *bdgrab(struct block_device *bdev)
{
	ihold(bdev->bd_inode);
	return bdev;
}

void bdput(struct block_device *bdev) { iput(bdev->bd_inode); }

long nr_blockdev_pages(void)
{
	struct block_device *bdev;
	long ret = 0;

	spin_lock(&bdev_lock);
	list_for_each_entry(bdev, &all_bdevs, bd_list)
		ret += (long)bdev->bd_inode->i_mapping->nrpages;
	spin_unlock(&bdev_lock);
	return ret;
}

// Returns the record with a reference for the caller, or null when bdget fails. The first use of a
// device node caches the link in i_bdev, and later calls take the short path.
struct block_device *bd_acquire(struct inode *inode)
{
	struct block_device *bdev;

	spin_lock(&bdev_lock);
	bdev = (struct block_device *)inode->i_bdev;
	if (bdev) {
		bdgrab(bdev);
		spin_unlock(&bdev_lock);
		return bdev;
	}
	spin_unlock(&bdev_lock);

	bdev = bdget(inode->i_rdev);
	if (bdev) {
		spin_lock(&bdev_lock);
		// Tested again because the lock was dropped for bdget, and another task may have linked
		// the node meanwhile. Both then hold the same record, and the later one just keeps its
		// bdget reference.
		if (!inode->i_bdev) {
			// The link holds a reference of its own, dropped by bd_forget.
			bdgrab(bdev);
			inode->i_bdev = bdev;
			inode->i_mapping = bdev->bd_inode->i_mapping;
			list_add(&inode->i_devices, &bdev->bd_inodes);
		}
		spin_unlock(&bdev_lock);
	}
	return bdev;
}

void bd_forget(struct inode *inode)
{
	struct block_device *bdev = nullptr;

	spin_lock(&bdev_lock);
	if (!sb_is_blkdev_sb(inode->i_sb))
		bdev = (struct block_device *)inode->i_bdev;
	__bd_forget(inode);
	spin_unlock(&bdev_lock);
	// Dropped after the unlock: the last iput can reach bdev_evict_inode, which takes bdev_lock
	// itself.
	if (bdev)
		bdput(bdev);
}

// Returns a referenced record or an ERR_PTR, never null. Each test has its error code set
// beforehand, and both outcomes pass through out, where the path reference is dropped.
struct block_device *lookup_bdev(const char *pathname)
{
	struct block_device *bdev;
	struct inode *inode;
	struct path path;
	int error;

	if (!pathname || !*pathname)
		return (struct block_device *)ERR_PTR(-EINVAL);
	error = kern_path(pathname, LOOKUP_FOLLOW, &path);
	if (error)
		return (struct block_device *)ERR_PTR(error);
	inode = d_backing_inode(path.dentry);
	error = -ENOTBLK;
	if (!S_ISBLK(inode->i_mode))
		goto fail;
	error = -EACCES;
	if (path.mnt->mnt_flags & MNT_NODEV)
		goto fail;
	error = -ENOMEM;
	bdev = bd_acquire(inode);
	if (!bdev)
		goto fail;
out:
	path_put(&path);
	return bdev;
fail:
	bdev = (struct block_device *)ERR_PTR(error);
	goto out;
}

// ---- sizes ----

// The device's logical block size: its queue's, 512 when it has none or reports 0.
static inline unsigned bdev_lbs(struct block_device *bdev)
{
	return queue_logical_block_size(bdev_get_queue(bdev));
}

// Besides the size, this picks the largest block size up to a page that divides it, starting from
// the logical block size. For 1049600 bytes and 512-byte sectors, bit 512 is clear and bit 1024 is
// set, so the result is 1024. A size of 0 ends at PAGE_SIZE.
void bd_set_size(struct block_device *bdev, loff_t size)
{
	unsigned bsize = bdev_lbs(bdev);

	inode_lock(bdev->bd_inode);
	i_size_write(bdev->bd_inode, size);
	inode_unlock(bdev->bd_inode);
	while (bsize < PAGE_SIZE) {
		if (size & bsize)
			break;
		bsize <<= 1;
	}
	bdev->bd_block_size = bsize;
	bdev->bd_inode->i_blkbits = (unsigned)blksize_bits(bsize);
}

// Throws away cached pages even if they are dirty, so callers that want the data write it back
// first. The per-CPU buffer lookups are emptied beforehand, since their references would keep
// buffers busy.
void kill_bdev(struct block_device *bdev)
{
	struct address_space *mapping = bdev->bd_inode->i_mapping;

	if (mapping->nrpages == 0)
		return;
	invalidate_bh_lrus();
	truncate_inode_pages(mapping, 0);
}

// Milder than kill_bdev: dirty, locked or otherwise used pages stay. Draining the per-CPU page
// lists drops references that would make idle pages look used.
void invalidate_bdev(struct block_device *bdev)
{
	struct address_space *mapping = bdev->bd_inode->i_mapping;

	if (mapping->nrpages == 0)
		return;
	invalidate_bh_lrus();
	lru_add_drain_all();
	invalidate_mapping_pages(mapping, 0, ~0UL);
}

// Accepts powers of two from 512 to PAGE_SIZE that are not below the device's logical block size:
// 1024 is refused on a device with 4096-byte blocks.
int set_blocksize(struct block_device *bdev, int size)
{
	if (size > (int)PAGE_SIZE || size < 512 || !is_power_of_2((unsigned long)size))
		return -EINVAL;
	if ((unsigned)size < bdev_lbs(bdev))
		return -EINVAL;
	if (bdev->bd_block_size != (unsigned)size) {
		// The order matters: dirty buffers are written while their old size still holds, then the
		// size changes, then the cache is dropped so that no page keeps buffers of the old size.
		sync_blockdev(bdev);
		bdev->bd_block_size = (unsigned)size;
		bdev->bd_inode->i_blkbits = (unsigned)blksize_bits((unsigned)size);
		kill_bdev(bdev);
	}
	return 0;
}

// Reports the other way round from set_blocksize: the size on success, 0 on failure, in which case
// the super block fields stay as they were.
int sb_set_blocksize(struct super_block *sb, int size)
{
	if (set_blocksize((struct block_device *)sb->s_bdev, size))
		return 0;
	sb->s_blocksize = (unsigned long)size;
	sb->s_blocksize_bits = (unsigned char)blksize_bits((unsigned)size);
	return size;
}

// Raises the request to what the device can address: 1024 on a device with 4096-byte blocks
// becomes 4096.
int sb_min_blocksize(struct super_block *sb, int size)
{
	int minsize = (int)bdev_lbs((struct block_device *)sb->s_bdev);

	if (size < minsize)
		size = minsize;
	return sb_set_blocksize(sb, size);
}

// ---- cache maintenance ----

int __sync_blockdev(struct block_device *bdev, int wait)
{
	if (!bdev)
		return 0;
	// Without wait, write-back is only started, and the return value says nothing about data still
	// on its way.
	if (!wait)
		return __filemap_fdatawrite_range(bdev->bd_inode->i_mapping, 0, LLONG_MAX,
						  WB_SYNC_NONE);
	return filemap_write_and_wait(bdev->bd_inode->i_mapping);
}

int sync_blockdev(struct block_device *bdev) { return __sync_blockdev(bdev, 1); }

int fsync_bdev(struct block_device *bdev)
{
	struct super_block *sb = user_get_super(bdev->bd_dev);

	// A mounted file system may hold changes that have not reached the device's cache yet, so the
	// sync goes through it. drop_super gives back what user_get_super took.
	if (sb) {
		int res = sync_filesystem(sb);
		drop_super(sb);
		return res;
	}
	return sync_blockdev(bdev);
}

int __invalidate_device(struct block_device *bdev, bool kill_dirty)
{
	struct super_block *sb = user_get_super(bdev->bd_dev);
	int res = 0;

	// STAND-IN: the disk file systems mount on a block device; none is built, so only the
	// dentries of one that did would go, and invalidating its inodes comes with them.
	(void)kill_dirty;
	if (sb) {
		shrink_dcache_sb(sb);
		drop_super(sb);
	}
	invalidate_bdev(bdev);
	return res;
}

// Calls func without a spinlock held, so it may sleep. Inodes being created or freed and devices
// without cached pages are passed over.
void iterate_bdevs(void (*func)(struct block_device *, void *), void *arg)
{
	struct inode *inode, *old_inode = nullptr;

	spin_lock(&inode_sb_list_lock);
	list_for_each_entry(inode, &blockdev_superblock->s_inodes, i_sb_list) {
		struct address_space *mapping = inode->i_mapping;

		spin_lock(&inode->i_lock);
		if (inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW) || mapping->nrpages == 0) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		// Taken under i_lock right after the state test, so the inode cannot begin to be freed in
		// between.
		atomic_inc(&inode->i_count);
		spin_unlock(&inode->i_lock);
		spin_unlock(&inode_sb_list_lock);
		// The reference keeps this inode on the list for the walk; the previous one may go
		// now, outside the list lock.
		iput(old_inode);
		old_inode = inode;
		func(I_BDEV(inode), arg);
		spin_lock(&inode_sb_list_lock);
	}
	spin_unlock(&inode_sb_list_lock);
	iput(old_inode);
}

// ---- opening and closing ----

static bool bd_may_claim(struct block_device *bdev, struct block_device *whole, void *holder)
{
	// The order of cases carries the rule. The same holder may claim again, and another holder is
	// refused. A free partition is allowed if its disk is free or merely marked by other
	// partitions, but refused if someone holds the disk itself, even the same holder. A disk with
	// a held partition carries the marker and fails at the second test.
	if (bdev->bd_holder == holder)
		return true;
	else if (bdev->bd_holder != nullptr)
		return false;
	else if (bdev->bd_contains == bdev)
		return true;
	else if (whole->bd_holder == BD_PART_HOLDER)
		return true;
	else if (whole->bd_holder != nullptr)
		return false;
	else
		return true;
}

// Under bdev_lock: 0 once the claim is ours, -EBUSY when the rule refuses it. Sleeps while
// another exclusive open of the same disk is between its claim and its completion.
static int bd_prepare_to_claim(struct block_device *bdev, struct block_device *whole, void *holder)
{
retry:
	if (!bd_may_claim(bdev, whole, holder))
		return -EBUSY;
	if (whole->bd_claiming) {
		wait_queue_head_t *wq = bit_waitqueue(&whole->bd_claiming, 0);
		DEFINE_WAIT(wait);

		// Queued before the lock is dropped, so a wake-up between unlock and schedule is not lost.
		// After the sleep the rule is tested anew, because the finished open may have become a
		// holder.
		prepare_to_wait(wq, &wait, TASK_UNINTERRUPTIBLE);
		spin_unlock(&bdev_lock);
		schedule();
		finish_wait(wq, &wait);
		spin_lock(&bdev_lock);
		goto retry;
	}
	return 0;
}

// On success returns the whole disk's record, referenced and with bd_claiming set; the caller must
// clear the claim and drop the reference. Fails with -ENXIO, -ENOMEM or -EBUSY. The claim sits on
// the whole disk so that opens of different partitions of one disk also take turns.
static struct block_device *bd_start_claiming(struct block_device *bdev, void *holder)
{
	struct gendisk *disk;
	struct block_device *whole;
	int partno, err;

	cond_resched();
	disk = get_gendisk(bdev->bd_dev, &partno);
	if (!disk)
		return (struct block_device *)ERR_PTR(-ENXIO);
	if (partno)
		whole = bdget_disk(disk, 0);
	else
		whole = bdgrab(bdev);
	module_put(disk->fops->owner);
	put_disk(disk);
	if (!whole)
		return (struct block_device *)ERR_PTR(-ENOMEM);

	spin_lock(&bdev_lock);
	err = bd_prepare_to_claim(bdev, whole, holder);
	if (err == 0) {
		whole->bd_claiming = holder;
		spin_unlock(&bdev_lock);
		return whole;
	}
	spin_unlock(&bdev_lock);
	bdput(whole);
	return (struct block_device *)ERR_PTR(err);
}

static void __blkdev_put(struct block_device *bdev, fmode_t mode, int for_part);

// Uses up the caller's reference on failure and keeps it on success, where the matching
// __blkdev_put drops it. for_part is 1 when a partition opens its disk; it also gives the nested
// bd_mutex a lock class of its own.
static int __blkdev_get(struct block_device *bdev, fmode_t mode, int for_part)
{
	struct gendisk *disk;
	struct module *owner;
	int ret;
	int partno;
	int perm = 0;

	if (mode & FM_READ)
		perm |= MAY_READ;
	if (mode & FM_WRITE)
		perm |= MAY_WRITE;
	// STAND-IN: the device control group's permission check comes with the device control
	// group; every open is allowed here.
	(void)perm;
restart:
	ret = -ENXIO;
	disk = get_gendisk(bdev->bd_dev, &partno);
	if (!disk)
		goto out;
	owner = disk->fops->owner;

	bd_block_events(disk);
	mutex_lock_nested(&bdev->bd_mutex, for_part);
	// The first opener sets the record up; later ones find it ready. bd_contains starts as the
	// device itself, and a partition changes it once its disk is open.
	if (!bdev->bd_openers) {
		bdev->bd_disk = disk;
		bdev->bd_queue = disk->queue;
		bdev->bd_contains = bdev;
		// The device's page cache is written back through its queue's device while open.
		if (disk->queue)
			bdev->bd_inode->i_data.backing_dev_info = &disk->queue->backing_dev_info;
		if (!partno) {
			ret = -ENXIO;
			bdev->bd_part = disk_get_part(disk, partno);
			if (!bdev->bd_part)
				goto out_clear;
			ret = 0;
			if (disk->fops->open) {
				ret = disk->fops->open(bdev, mode);
				if (ret == -ERESTARTSYS) {
					// The driver asks for the whole open again (its state changed
					// under it): undo everything and look the disk up anew.
					bd_put_part(bdev->bd_part);
					bdev->bd_part = nullptr;
					bdev->bd_disk = nullptr;
					bdev->bd_queue = nullptr;
					mutex_unlock(&bdev->bd_mutex);
					bd_unblock_events(disk);
					put_disk(disk);
					module_put(owner);
					goto restart;
				}
			}
			if (!ret)
				bd_set_size(bdev, (loff_t)get_capacity(disk) << 9);
			// A changed medium has its partitions read again if the open worked; with no medium in
			// the drive the old ones are dropped instead.
			if (bdev->bd_invalidated) {
				if (!ret)
					rescan_partitions(disk, bdev);
				else if (ret == -ENOMEDIUM)
					invalidate_partitions(disk, bdev);
			}
			if (ret)
				goto out_clear;
		} else {
			struct block_device *whole;

			whole = bdget_disk(disk, 0);
			ret = -ENOMEM;
			if (!whole)
				goto out_clear;
			BUG_ON(for_part);
			// Opening a partition opens its disk once more, with for_part set. If that fails, the
			// reference on whole is already gone, and bd_contains still names bdev, so the cleanup
			// does not close the disk a second time.
			ret = __blkdev_get(whole, mode, 1);
			if (ret)
				goto out_clear;
			bdev->bd_contains = whole;
			bdev->bd_part = disk_get_part(disk, partno);
			// A partition that has vanished, is empty, or lies on a disk being removed cannot be
			// opened.
			if (!(disk->flags & DISK_FL_UP) || !bdev->bd_part ||
			    !bdev->bd_part->nr_sects) {
				ret = -ENXIO;
				goto out_clear;
			}
			bd_set_size(bdev, (loff_t)bdev->bd_part->nr_sects << 9);
		}
	} else {
		// On later opens the driver is called again for a whole disk. A partition skips this,
		// since its first opener keeps the disk open for it.
		if (bdev->bd_contains == bdev) {
			ret = 0;
			if (bdev->bd_disk->fops->open)
				ret = bdev->bd_disk->fops->open(bdev, mode);
			if (bdev->bd_invalidated) {
				if (!ret)
					rescan_partitions(bdev->bd_disk, bdev);
				else if (ret == -ENOMEDIUM)
					invalidate_partitions(bdev->bd_disk, bdev);
			}
			if (ret)
				goto out_unlock_bdev;
		}
		// Only the first opener keeps the disk and module references.
		put_disk(disk);
		module_put(owner);
	}
	bdev->bd_openers++;
	if (for_part)
		bdev->bd_part_count++;
	mutex_unlock(&bdev->bd_mutex);
	bd_unblock_events(disk);
	return 0;

// Undoes a failed first open. If bd_contains names another record, the disk was opened on the
// partition's behalf and is closed here.
out_clear:
	bd_put_part(bdev->bd_part);
	bdev->bd_disk = nullptr;
	bdev->bd_part = nullptr;
	bdev->bd_queue = nullptr;
	bdev->bd_inode->i_data.backing_dev_info = blockdev_superblock->s_bdi;
	if (bdev != bdev->bd_contains)
		__blkdev_put(bdev->bd_contains, mode, 1);
	bdev->bd_contains = nullptr;
// A failed later open enters here and leaves the fields alone, because earlier openers still use
// them.
out_unlock_bdev:
	mutex_unlock(&bdev->bd_mutex);
	bd_unblock_events(disk);
	put_disk(disk);
	module_put(owner);
out:
	bdput(bdev);
	return ret;
}

// The caller gives its reference on bdev to this call: on failure it is gone, on success
// blkdev_put releases it. An exclusive open is claimed first and made a holder only after the
// device has opened.
int blkdev_get(struct block_device *bdev, fmode_t mode, void *holder)
{
	struct block_device *whole = nullptr;
	int res;

	WARN_ON_ONCE((mode & FM_EXCL) && !holder);
	if ((mode & FM_EXCL) && holder) {
		whole = bd_start_claiming(bdev, holder);
		if (IS_ERR(whole)) {
			bdput(bdev);
			return (int)PTR_ERR(whole);
		}
	}
	res = __blkdev_get(bdev, mode, 0);
	if (whole) {
		struct gendisk *disk = whole->bd_disk;

		// A failed open has dropped the caller's reference: bdev may be gone, and only the
		// claim on whole (which this function holds a reference on) is undone.
		if (!res)
			mutex_lock(&bdev->bd_mutex);
		spin_lock(&bdev_lock);
		if (!res) {
			BUG_ON(!bd_may_claim(bdev, whole, holder));
			// Both records are counted, and the marker is stored before the real holder. For a
			// partition, the disk keeps the marker; for a whole disk, whole and bdev are the same
			// record, so its count rises by 2 and holder overwrites the marker.
			whole->bd_holders++;
			whole->bd_holder = BD_PART_HOLDER;
			bdev->bd_holders++;
			bdev->bd_holder = holder;
		}
		BUG_ON(whole->bd_claiming != holder);
		whole->bd_claiming = nullptr;
		// Wakes the tasks sleeping in bd_prepare_to_claim; address and bit number must be the ones
		// used there.
		wake_up_bit(&whole->bd_claiming, 0);
		spin_unlock(&bdev_lock);
		if (!res) {
			// On such disks an exclusive writer keeps event polling blocked until the last
			// exclusive close. bd_write_holder records this, so the block is taken once and
			// released once.
			if ((mode & FM_WRITE) && !bdev->bd_write_holder &&
			    (disk->flags & DISK_FL_EXCL_WRITE_BLOCKS_EVENTS)) {
				bdev->bd_write_holder = true;
				bd_block_events(disk);
			}
			mutex_unlock(&bdev->bd_mutex);
		}
		bdput(whole);
	}
	return res;
}

// After a failed blkdev_get there is nothing to release, as it has dropped the reference from
// lookup_bdev.
struct block_device *blkdev_get_by_path(const char *path, fmode_t mode, void *holder)
{
	struct block_device *bdev;
	int err;

	bdev = lookup_bdev(path);
	if (IS_ERR(bdev))
		return bdev;
	err = blkdev_get(bdev, mode, holder);
	if (err)
		return (struct block_device *)ERR_PTR(err);
	if ((mode & FM_WRITE) && bdev_read_only(bdev)) {
		// Closed with the mode it was opened with, so an exclusive claim is given up as well.
		blkdev_put(bdev, mode);
		return (struct block_device *)ERR_PTR(-EACCES);
	}
	return bdev;
}

struct block_device *blkdev_get_by_dev(dev_t dev, fmode_t mode, void *holder)
{
	struct block_device *bdev = bdget(dev);
	int err;

	if (!bdev)
		return (struct block_device *)ERR_PTR(-ENOMEM);
	err = blkdev_get(bdev, mode, holder);
	if (err)
		return (struct block_device *)ERR_PTR(err);
	return bdev;
}

// Drops one open and the reference that came with it. The driver's release runs at each close of a
// whole disk, while the fields and the disk and module references go with the last one.
static void __blkdev_put(struct block_device *bdev, fmode_t mode, int for_part)
{
	struct gendisk *disk = bdev->bd_disk;
	struct block_device *victim = nullptr;

	mutex_lock_nested(&bdev->bd_mutex, for_part);
	if (for_part)
		bdev->bd_part_count--;
	if (!--bdev->bd_openers) {
		WARN_ON_ONCE(bdev->bd_holders);
		// Write-back has to come before kill_bdev, which would discard dirty pages, and before the
		// mapping leaves the queue's device below.
		sync_blockdev(bdev);
		kill_bdev(bdev);
		struct inode *bd_inode = bdev->bd_inode;
		spin_lock(&bd_inode->i_lock);
		bool dirty = bd_inode->i_state & I_DIRTY;
		spin_unlock(&bd_inode->i_lock);
		if (dirty)
			WARN_ON_ONCE(write_inode_now(bd_inode, true));
	}
	if (bdev->bd_contains == bdev) {
		if (disk->fops->release)
			disk->fops->release(disk, mode);
	}
	if (!bdev->bd_openers) {
		struct module *owner = disk->fops->owner;

		bd_put_part(bdev->bd_part);
		bdev->bd_part = nullptr;
		bdev->bd_disk = nullptr;
		// No reference on the queue is kept once closed: the disk may go with it.
		bdev->bd_queue = nullptr;
		// Clean now (written back above): it leaves the queue's device for the default one.
		bdev->bd_inode->i_data.backing_dev_info = blockdev_superblock->s_bdi;
		// The disk is remembered here and closed only after this mutex is released and bdev is
		// dropped, mirroring the extra open made for the partition.
		if (bdev != bdev->bd_contains)
			victim = bdev->bd_contains;
		bdev->bd_contains = nullptr;
		put_disk(disk);
		module_put(owner);
	}
	mutex_unlock(&bdev->bd_mutex);
	bdput(bdev);
	if (victim)
		__blkdev_put(victim, mode, 1);
}

// mode must contain FM_EXCL exactly when the open made a claim, since it decides whether the
// holder counts go down.
void blkdev_put(struct block_device *bdev, fmode_t mode)
{
	mutex_lock(&bdev->bd_mutex);
	if (mode & FM_EXCL) {
		bool bdev_free;

		spin_lock(&bdev_lock);
		// Mirrors the counting in blkdev_get: closing an exclusively held whole disk takes its
		// count from 2 to 0, both steps hitting the same record. With two held partitions the
		// disk's count is 2, and the marker stays until the second one closes.
		WARN_ON_ONCE(--bdev->bd_holders < 0);
		WARN_ON_ONCE(--bdev->bd_contains->bd_holders < 0);
		bdev_free = !bdev->bd_holders;
		if (bdev_free)
			bdev->bd_holder = nullptr;
		if (!bdev->bd_contains->bd_holders)
			bdev->bd_contains->bd_holder = nullptr;
		spin_unlock(&bdev_lock);
		if (bdev_free && bdev->bd_write_holder) {
			bd_unblock_events(bdev->bd_disk);
			bdev->bd_write_holder = false;
		}
	}
	bd_flush_media_events(bdev->bd_disk);
	mutex_unlock(&bdev->bd_mutex);
	__blkdev_put(bdev, mode, 0);
}

// ---- single-page and direct-access helpers ----

int bdev_read_page(struct block_device *bdev, u64 sector, struct page *page)
{
	const struct block_device_operations *ops = bdev->bd_disk->fops;

	if (!ops->rw_page)
		return -EOPNOTSUPP;
	// Callers count sectors from the start of the partition, the driver from the start of the
	// disk: sector 8 of a partition starting at 2048 is 2056.
	return ops->rw_page(bdev, sector + get_start_sect(bdev), page, READ);
}

// The page must come in locked. On success it is unlocked and stays under write-back until the I/O
// completes; on a driver error write-back is ended and the page remains locked, so the caller can
// try another way. With -EOPNOTSUPP the page is untouched.
int bdev_write_page(struct block_device *bdev, u64 sector, struct page *page,
		    struct writeback_control *wbc)
{
	int result;
	int rw = (wbc->sync_mode == WB_SYNC_ALL) ? WRITE_SYNC : WRITE;
	const struct block_device_operations *ops = bdev->bd_disk->fops;

	if (!ops->rw_page)
		return -EOPNOTSUPP;
	set_page_writeback(page);
	result = ops->rw_page(bdev, sector + get_start_sect(bdev), page, rw);
	if (result)
		end_page_writeback(page);
	else
		unlock_page(page);
	return result;
}

// Takes size in bytes and returns how many are directly reachable, at most size, or a negative
// error. A negative size is passed back as the error it is.
long bdev_direct_access(struct block_device *bdev, u64 sector, void **addr, unsigned long *pfn,
			long size)
{
	long avail;
	const struct block_device_operations *ops = bdev->bd_disk->fops;

	if (size < 0)
		return size;
	if (!ops->direct_access)
		return -EOPNOTSUPP;
	// Checked relative to the partition: 4096 bytes at sector 2040 of a 2048-sector partition just
	// fit, at 2041 they do not.
	if (sector + DIV_ROUND_UP((u64)size, 512) > part_nr_sects_read(bdev->bd_part))
		return -ERANGE;
	sector += get_start_sect(bdev);
	// Alignment counts from the start of the disk, so in a partition starting at sector 63 even
	// sector 0 is refused: 63 % 8 is 7.
	if (sector % (PAGE_SIZE / 512))
		return -EINVAL;
	avail = ops->direct_access(bdev, sector, addr, pfn, size);
	if (!avail)
		return -ERANGE;
	// A negative avail is smaller than size, so a driver's error comes through unchanged.
	return min(avail, size);
}

// ---- page-cache operations of device inodes ----

static int blkdev_get_block(struct inode *inode, u64 iblock, struct buffer_head *bh, int)
{
	// Block n of the file is block n of the device, so nothing is looked up or allocated and the
	// mapping cannot fail.
	bh->b_bdev = I_BDEV(inode);
	bh->b_blocknr = iblock;
	set_buffer_mapped(bh);
	return 0;
}

static int blkdev_writepage(struct page *page, struct writeback_control *wbc)
{
	return block_write_full_page(page, blkdev_get_block, wbc);
}

static int blkdev_readpage(struct file *, struct page *page)
{
	return block_read_full_page(page, blkdev_get_block);
}

static int blkdev_readpages(struct file *, struct address_space *mapping, struct list_head *pages,
			    unsigned nr_pages)
{
	return mpage_readpages(mapping, pages, nr_pages, blkdev_get_block);
}

static int blkdev_write_begin(struct file *, struct address_space *mapping, loff_t pos,
			      unsigned len, unsigned flags, struct page **pagep, void **)
{
	return block_write_begin(mapping, pos, len, flags, pagep, blkdev_get_block);
}

// Releases the lock and reference on the page that block_write_begin handed out; block_write_end
// leaves both to its caller.
static int blkdev_write_end(struct file *file, struct address_space *mapping, loff_t pos,
			    unsigned len, unsigned copied, struct page *page, void *fsdata)
{
	int ret = block_write_end(file, mapping, pos, len, copied, page, fsdata);

	unlock_page(page);
	put_page(page);
	return ret;
}

// A file system mounted on the device may have buffers in these pages that it tracks itself, so
// its hook decides first if it has one.
static int blkdev_releasepage(struct page *page, gfp_t wait)
{
	struct super_block *super = I_BDEV(page->mapping->host)->bd_super;

	if (super && super->s_op->bdev_try_to_free_page)
		return super->s_op->bdev_try_to_free_page(super, page, wait);
	return try_to_free_buffers(page);
}

static ssize_t blkdev_direct_IO(struct kiocb *iocb, struct iov_iter *iter, loff_t offset)
{
	struct inode *inode = iocb->ki_filp->f_mapping->host;

	return __blockdev_direct_IO(iocb, inode, I_BDEV(inode), iter, offset, blkdev_get_block,
				    nullptr, nullptr, DIO_SKIP_DIO_COUNT);
}

// The dirtying and invalidation slots name the buffer-page defaults explicitly: the page cache
// here calls a slot only when it is filled.
const struct address_space_operations def_blk_aops = {
	.writepage = blkdev_writepage,
	.readpage = blkdev_readpage,
	.set_page_dirty = __set_page_dirty_buffers,
	.write_begin = blkdev_write_begin,
	.write_end = blkdev_write_end,
	.invalidatepage = block_invalidatepage,
	.releasepage = blkdev_releasepage,
	.readpages = blkdev_readpages,
	.direct_IO = blkdev_direct_IO,
	.is_dirty_writeback = buffer_check_dirty_writeback,
};

// ---- file operations of device-special files ----

static loff_t block_llseek(struct file *file, loff_t offset, int whence)
{
	// The size comes from the record's inode, as the device node's own inode does not carry it.
	struct inode *bd_inode = file->f_mapping->host;
	loff_t retval;

	inode_lock(bd_inode);
	retval = fixed_size_llseek(file, offset, whence, i_size_read(bd_inode));
	inode_unlock(bd_inode);
	return retval;
}

int blkdev_fsync(struct file *filp, loff_t start, loff_t end, int)
{
	struct inode *bd_inode = filp->f_mapping->host;
	struct block_device *bdev = I_BDEV(bd_inode);
	int error;

	// Dirty pages must reach the device before the flush, which covers just what the device
	// already has in its write cache.
	error = filemap_write_and_wait_range(filp->f_mapping, start, end);
	if (error)
		return error;
	// A device without a volatile write cache has nothing to flush.
	error = blkdev_issue_flush(bdev, GFP_KERNEL, nullptr);
	if (error == -EOPNOTSUPP)
		error = 0;
	return error;
}

// Turns open flags into mode bits; access mode 3 grants neither read nor write but allows write
// ioctls. The file's mapping moves to the record's inode, so different nodes for one device share
// a cache.
static int blkdev_open(struct inode *inode, struct file *filp)
{
	struct block_device *bdev;

	filp->f_flags |= O_LARGEFILE;
	if (filp->f_flags & O_NDELAY)
		filp->f_mode |= FM_NDELAY;
	if (filp->f_flags & O_EXCL)
		filp->f_mode |= FM_EXCL;
	if ((filp->f_flags & O_ACCMODE) == 3)
		filp->f_mode |= FM_WRITE_IOCTL;

	bdev = bd_acquire(inode);
	if (bdev == nullptr)
		return -ENOMEM;
	filp->f_mapping = bdev->bd_inode->i_mapping;
	// The file itself is the holder, so two O_EXCL opens of one device are different holders and
	// the second gets -EBUSY. A failed open drops the reference from bd_acquire here.
	return blkdev_get(bdev, filp->f_mode, filp);
}

static int blkdev_close(struct inode *, struct file *filp)
{
	struct block_device *bdev = I_BDEV(filp->f_mapping->host);

	blkdev_put(bdev, filp->f_mode);
	return 0;
}

static long block_ioctl(struct file *file, unsigned cmd, unsigned long arg)
{
	struct block_device *bdev = I_BDEV(file->f_mapping->host);
	fmode_t mode = file->f_mode;

	// The no-delay flag can change after the open.
	if (file->f_flags & O_NDELAY)
		mode |= FM_NDELAY;
	else
		mode &= ~FM_NDELAY;
	return bd_blkdev_ioctl(bdev, mode, cmd, arg);
}

// For callers inside the kernel: arg may point to kernel memory while KERNEL_DS is set, and the
// previous limit is restored whatever the ioctl returns.
int ioctl_by_bdev(struct block_device *bdev, unsigned cmd, unsigned long arg)
{
	int res;
	mm_segment_t old_fs = get_fs();

	set_fs(KERNEL_DS);
	res = bd_blkdev_ioctl(bdev, 0, cmd, arg);
	set_fs(old_fs);
	return res;
}

static ssize_t blkdev_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct inode *bd_inode = file->f_mapping->host;
	loff_t size = i_size_read(bd_inode);
	struct blk_plug plug;
	ssize_t ret;

	if (bdev_read_only(I_BDEV(bd_inode)))
		return -EPERM;
	// An empty write succeeds even at the end of the device, so this test precedes the -ENOSPC
	// one.
	if (!iov_iter_count(from))
		return 0;
	if (iocb->ki_pos >= size)
		return -ENOSPC;
	// A device cannot grow, so a write across the end is shortened: 4096 bytes starting 512 before
	// the end write 512.
	iov_iter_truncate(from, (u64)(size - iocb->ki_pos));

	blk_start_plug(&plug);
	ret = __generic_file_write_iter(iocb, from);
	if (ret > 0 && ((file->f_flags & O_DSYNC) || IS_SYNC(bd_inode))) {
		// ki_pos has already moved past the data: after 4096 bytes written at 8192 it is 12288,
		// and the range is 8192 to 12287. The last argument asks for a data-only sync unless full
		// O_SYNC is set. A sync error replaces the byte count.
		int err = vfs_fsync_range(file, iocb->ki_pos - ret, iocb->ki_pos - 1,
					  (file->f_flags & __O_SYNC) ? 0 : 1);
		if (err < 0)
			ret = err;
	}
	blk_finish_plug(&plug);
	return ret;
}

static ssize_t blkdev_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct inode *bd_inode = file->f_mapping->host;
	loff_t size = i_size_read(bd_inode);
	loff_t pos = iocb->ki_pos;

	// At or past the end this is end of file, not an error, and the subtraction below stays
	// positive.
	if (pos >= size)
		return 0;
	size -= pos;
	iov_iter_truncate(to, (u64)size);
	return generic_file_read_iter(iocb, to);
}

const struct file_operations def_blk_fops = {
	.llseek = block_llseek,
	.read_iter = blkdev_read_iter,
	.write_iter = blkdev_write_iter,
	.unlocked_ioctl = block_ioctl,
	.mmap = generic_file_mmap,
	.open = blkdev_open,
	.release = blkdev_close,
	.fsync = blkdev_fsync,
	.splice_write = iter_file_splice_write,
	.splice_read = generic_file_splice_read,
};
