// The ioctls every block device node answers: sizes and limits, read-only and read-ahead, the
// soft block size, rereading the table, single-partition changes and range requests; the rest
// goes to the driver.
#include <norvo/blkdev.h>
#include <norvo/blkpg.h>
#include <norvo/genhd.h>
#include <norvo/fs.h>
#include <norvo/capability.h>
#include <norvo/uaccess.h>
#include <norvo/mutex.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/err.h>
#include <norvo/kernel.h>
#include <norvo/backing-dev.h>
#include "genhd_internal.h"
#include <norvo/blktrace_api.h>

// Answers a block device's commands: blkdev_ioctl copies simple values out of the queue limits,
// inode or backing-dev info, passes work with arguments to a helper, and leaves commands outside
// its switch to the driver's own hook. Flushing and the read-only switch ask the driver first and
// fall back to generic code only when it does not know the command. Partition changes hold the
// whole disk's bd_mutex; delete and resize take the partition's own bd_mutex before it. The
// wrappers at the end supply sizes, cache dropping and exclusive claims to the helpers above them.
#define FMODE_WRITE_BIT 0x2
#define FMODE_EXCL_BIT 0x80

// Whether [start, start + length) meets the partition p.
static bool extents_overlap(sector_t start, sector_t length, struct hd_struct *p)
{
	// Both extents are half-open, so neighbours may touch: against a partition of 4096 sectors at
	// 2048, a start of 6144 is free and 6143 is not. A partition of no sectors still counts when
	// it lies strictly inside the range.
	return !(start + length <= p->start_sect || start >= p->start_sect + part_nr_sects_read(p));
}

// Bytes from user space to sectors; a negative start, a non-positive length or a sum past the
// largest offset is refused, so that no later sum can wrap.
static int blkpg_extent(const struct blkpg_partition *p, sector_t *start, sector_t *length)
{
	// The length is known to be positive before it is subtracted, so the subtraction cannot
	// overflow either. A start of S64_MAX - 511 with length 1024 exceeds S64_MAX - 1024 and is
	// refused.
	if (p->start < 0 || p->length <= 0 || p->start > S64_MAX - p->length)
		return -EINVAL;
	*start = (sector_t)p->start >> 9;
	*length = (sector_t)p->length >> 9;
	return 0;
}

static int blkpg_ioctl(struct block_device *bdev, struct blkpg_ioctl_arg __user *arg)
{
	struct block_device *bdevp;
	struct gendisk *disk;
	struct hd_struct *part, *lpart;
	struct blkpg_ioctl_arg a;
	struct blkpg_partition p;
	struct disk_part_iter piter;
	sector_t start, length;
	int err;

	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (copy_from_user(&a, arg, sizeof(a)))
		return -EFAULT;
	// The first structure only carries the operation and a second user pointer, so the partition
	// data needs its own checked copy.
	if (copy_from_user(&p, a.data, sizeof(p)))
		return -EFAULT;
	disk = bdev->bd_disk;
	// Only a whole disk is its own bd_contains; a partition node cannot change the table.
	if (bdev != bdev->bd_contains)
		return -EINVAL;
	if (p.pno <= 0)
		return -EINVAL;

	switch (a.op) {
	case BLKPG_ADD_PARTITION:
		err = blkpg_extent(&p, &start, &length);
		if (err)
			return err;
		mutex_lock(&bdev->bd_mutex);
		disk_part_iter_init(&piter, disk, PART_WALK_EMPTY);
		while ((part = disk_part_iter_next(&piter))) {
			if (extents_overlap(start, length, part)) {
				disk_part_iter_exit(&piter);
				mutex_unlock(&bdev->bd_mutex);
				return -EBUSY;
			}
		}
		disk_part_iter_exit(&piter);
		// Added under the same hold of bd_mutex as the overlap walk, so no other add through here
		// can claim the sectors in between.
		part = add_partition(disk, p.pno, start, length, 0, NULL);
		mutex_unlock(&bdev->bd_mutex);
		return PTR_ERR_OR_ZERO(part);

	case BLKPG_DEL_PARTITION:
		part = disk_get_part(disk, p.pno);
		if (!part)
			return -ENXIO;
		// The partition was looked up just to tell an empty slot (-ENXIO) from a failed bdget_disk
		// (-ENOMEM); from here on the reference to bdevp is the one that every exit must drop.
		bdevp = bdget_disk(disk, p.pno);
		put_device(part_to_dev(part));
		if (!bdevp)
			return -ENOMEM;
		mutex_lock(&bdevp->bd_mutex);
		// bd_mutex stays held from this test through the delete, so an opener that needs it cannot
		// come in between.
		if (bdevp->bd_openers) {
			mutex_unlock(&bdevp->bd_mutex);
			bdev_release(bdevp);
			return -EBUSY;
		}
		bdev_flush_and_invalidate(bdevp);
		// Partition first, whole disk second, as in the resize below; a different order in one of
		// them could deadlock. Subclass 1 tells lockdep that nesting two locks of the same class
		// is intended.
		mutex_lock_nested(&bdev->bd_mutex, 1);
		delete_partition(disk, p.pno);
		mutex_unlock(&bdev->bd_mutex);
		mutex_unlock(&bdevp->bd_mutex);
		bdev_release(bdevp);
		return 0;

	case BLKPG_RESIZE_PARTITION:
		err = blkpg_extent(&p, &start, &length);
		if (err)
			return err;
		part = disk_get_part(disk, p.pno);
		if (!part)
			return -ENXIO;
		bdevp = bdget_disk(disk, p.pno);
		if (!bdevp) {
			put_device(part_to_dev(part));
			return -ENOMEM;
		}
		mutex_lock(&bdevp->bd_mutex);
		mutex_lock_nested(&bdev->bd_mutex, 1);
		// A resize moves only the end: the caller must repeat the current start exactly.
		if (start != part->start_sect) {
			err = -EINVAL;
			goto resize_out;
		}
		disk_part_iter_init(&piter, disk, PART_WALK_EMPTY);
		while ((lpart = disk_part_iter_next(&piter))) {
			// The partition being resized is skipped, since its new extent shares its start with
			// the old one and would clash with itself.
			if (lpart->partno != p.pno && extents_overlap(start, length, lpart)) {
				disk_part_iter_exit(&piter);
				err = -EBUSY;
				goto resize_out;
			}
		}
		disk_part_iter_exit(&piter);
		// The sector count and the inode size change together under both mutexes. bdev_size_bytes
		// prefers the inode, so an open partition would go on reporting its old size if only the
		// count were written.
		part_nr_sects_write(part, length);
		if (bdevp->bd_inode)
			i_size_write(bdevp->bd_inode, p.length);
		err = 0;
// Success comes through here as well, with err 0; both mutexes and both references are held at
// this point.
resize_out:
		mutex_unlock(&bdev->bd_mutex);
		mutex_unlock(&bdevp->bd_mutex);
		bdev_release(bdevp);
		put_device(part_to_dev(part));
		return err;

	default:
		return -EINVAL;
	}
}

static int blkdev_reread_part(struct block_device *bdev)
{
	struct gendisk *disk = bdev->bd_disk;
	int res;

	if (!disk_part_scan_enabled(disk) || bdev != bdev->bd_contains)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	// Does not wait: if the mutex is taken, the caller gets -EBUSY and may try again.
	if (!mutex_trylock(&bdev->bd_mutex))
		return -EBUSY;
	res = rescan_partitions(disk, bdev);
	mutex_unlock(&bdev->bd_mutex);
	return res;
}

// Start and length in bytes, each a multiple of 512 and together inside the device. Checked
// without a sum that could wrap.
static int blk_range_sectors(struct block_device *bdev, const u64 range[2], sector_t *start,
			     sector_t *len)
{
	u64 size = bdev_size_bytes(bdev) >> 9;

	if ((range[0] & 511) || (range[1] & 511))
		return -EINVAL;
	*start = range[0] >> 9;
	*len = range[1] >> 9;
	// The first test keeps size - *start from dropping below zero. On 8192 sectors, start 1 with
	// length 8192 fails because only 8191 remain; a start equal to the size passes with length 0.
	if (*start > size || *len > size - *start)
		return -EINVAL;
	return 0;
}

static int blk_ioctl_discard(struct block_device *bdev, fmode_t mode, unsigned long arg,
			     unsigned long flags)
{
	u64 range[2];
	sector_t start, len;
	int err;

	// The right to discard comes from how the node was opened, not from a capability.
	if (!(mode & FMODE_WRITE_BIT))
		return -EBADF;
	if (copy_from_user(range, (void __user *)arg, sizeof(range)))
		return -EFAULT;
	err = blk_range_sectors(bdev, range, &start, &len);
	if (err)
		return err;
	return blkdev_issue_discard(bdev, start, len, GFP_KERNEL, flags);
}

static int blk_ioctl_zeroout(struct block_device *bdev, fmode_t mode, unsigned long arg)
{
	u64 range[2];
	sector_t start, len;
	int err;

	if (!(mode & FMODE_WRITE_BIT))
		return -EBADF;
	if (copy_from_user(range, (void __user *)arg, sizeof(range)))
		return -EFAULT;
	err = blk_range_sectors(bdev, range, &start, &len);
	if (err)
		return err;
	// The final false rules out a discard as a substitute, so the zeros are really written.
	return blkdev_issue_zeroout(bdev, start, len, GFP_KERNEL, false);
}

int __blkdev_driver_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd,
			  unsigned long arg)
{
	struct gendisk *disk = bdev->bd_disk;

	if (disk->fops && disk->fops->ioctl)
		return disk->fops->ioctl(bdev, mode, cmd, arg);
	return -ENOTTY;
}
EXPORT_SYMBOL_GPL(__blkdev_driver_ioctl);

// The driver sees these first; only "not mine" answers let the generic code go on.
static bool is_unrecognized_ioctl(int ret)
{
	// A driver that knows the command but rejects its argument with -EINVAL is also taken as not
	// knowing it, and the generic code runs.
	return ret == -EINVAL || ret == -ENOTTY || ret == -ENOIOCTLCMD;
}

static int blkdev_flushbuf(struct block_device *bdev, fmode_t mode, unsigned cmd,
			   unsigned long arg)
{
	int ret;

	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	ret = __blkdev_driver_ioctl(bdev, mode, cmd, arg);
	if (!is_unrecognized_ioctl(ret))
		return ret;
	bdev_flush_and_invalidate(bdev);
	return 0;
}

static int blkdev_roset(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg)
{
	int ret, n;

	// The driver receives arg untouched, as a user pointer; the int behind it is read below only
	// for the fallback.
	ret = __blkdev_driver_ioctl(bdev, mode, cmd, arg);
	if (!is_unrecognized_ioctl(ret))
		return ret;
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (get_user(n, (int __user *)arg))
		return -EFAULT;
	set_device_ro(bdev, n);
	return 0;
}

static int blkdev_getgeo(struct block_device *bdev, struct hd_geometry __user *argp)
{
	struct gendisk *disk = bdev->bd_disk;
	struct hd_geometry geo;
	int ret;

	if (!argp)
		return -EINVAL;
	if (!disk->fops || !disk->fops->getgeo)
		return -ENOTTY;
	// The whole structure goes to user space, so padding and fields the driver leaves alone must
	// not carry old stack contents.
	memset(&geo, 0, sizeof(geo));
	geo.start = (unsigned long)get_start_sect(bdev);
	ret = disk->fops->getgeo(bdev, &geo);
	if (ret)
		return ret;
	if (copy_to_user(argp, &geo, sizeof(geo)))
		return -EFAULT;
	return 0;
}

static int blkdev_bszset(struct block_device *bdev, fmode_t mode, int __user *argp)
{
	int ret, n;

	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (!argp)
		return -EINVAL;
	if (get_user(n, argp))
		return -EFAULT;
	// A caller that already has the device exclusively sets the size directly; a second claim
	// under bszset_holder would collide with its own.
	if (mode & FMODE_EXCL_BIT)
		return bdev_set_block_size(bdev, n);
	// Every failure to claim is reported as -EBUSY, whatever blkdev_get returned.
	if (bdev_claim_exclusive(bdev, mode | FMODE_EXCL_BIT))
		return -EBUSY;
	ret = bdev_set_block_size(bdev, n);
	bdev_release_exclusive(bdev, mode | FMODE_EXCL_BIT);
	return ret;
}

// Uses the arg of the function around it. The type fixes how many bytes are written to user space,
// so changing one changes the interface.
#define PUT(type, val) put_user((type)(val), (type __user *)arg)

int blkdev_ioctl(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg)
{
	struct request_queue *q = bdev_get_queue(bdev);
	struct backing_dev_info *bdi;
	u64 size;
	unsigned int max_sectors;

	switch (cmd) {
	case BLKIO_FLUSH_BUFFERS:
		return blkdev_flushbuf(bdev, mode, cmd, arg);
	case BLKIO_SET_RO:
		return blkdev_roset(bdev, mode, cmd, arg);
	case BLKIO_DISCARD:
		return blk_ioctl_discard(bdev, mode, arg, 0);
	case BLKIO_SECURE_DISCARD:
		return blk_ioctl_discard(bdev, mode, arg, BLKDEV_DISCARD_SECURE);
	case BLKIO_ZERO_OUT:
		return blk_ioctl_zeroout(bdev, mode, arg);
	case BLKIO_GET_GEOMETRY:
		return blkdev_getgeo(bdev, (struct hd_geometry __user *)arg);
	case BLKIO_GET_RO:
		return PUT(int, bdev_read_only(bdev) != 0);
	case BLKIO_GET_BLOCK_SIZE:
		return PUT(int, bdev->bd_block_size);
	case BLKIO_GET_LOGICAL_BLOCK:
		return PUT(int, queue_logical_block_size(q));
	case BLKIO_GET_PHYS_BLOCK:
		return PUT(unsigned int, q ? q->limits.physical_block_size : 512);
	case BLKIO_GET_IO_MIN:
		return PUT(unsigned int, q ? q->limits.io_min : 0);
	case BLKIO_GET_IO_OPT:
		return PUT(unsigned int, q ? q->limits.io_opt : 0);
	case BLKIO_GET_ALIGN_OFFSET:
		// Misaligned limits win over the partition's own offset and are reported as -1.
		if (q && q->limits.misaligned)
			return PUT(int, -1);
		if (bdev->bd_part && bdev->bd_part->partno)
			return PUT(int, bdev->bd_part->alignment_offset);
		return PUT(int, q ? q->limits.alignment_offset : 0);
	case BLKIO_GET_DISCARD_ZEROES:
		return PUT(unsigned int,
			   q && q->limits.max_discard_sectors && q->limits.discard_zeroes_data == 1);
	case BLKIO_GET_SECTORS:
		size = bdev_size_bytes(bdev) >> 9;
		// Can be true only where unsigned long has 32 bits: 2^32 sectors, or 2 TiB, is the first
		// size refused.
		if (size > ~0UL)
			return -EFBIG;
		return PUT(unsigned long, size);
	case BLKIO_GET_BYTES:
		return PUT(u64, bdev_size_bytes(bdev));
	case BLKIO_GET_ROTATIONAL:
		return PUT(unsigned short, !(q && blk_queue_nonrot(q)));
	case BLKIO_GET_MAX_SECTORS:
		// Capped to what an unsigned short holds; 70000 would otherwise be cut to 4464.
		max_sectors = q ? min(q->limits.max_sectors, 0xffffu) : 0xffff;
		return PUT(unsigned short, max_sectors);
	case BLKIO_GET_READAHEAD:
	case BLKIO_GET_FS_READAHEAD:
		bdi = blk_get_backing_dev_info(bdev);
		if (!arg || !bdi)
			return -EINVAL;
		return PUT(unsigned long, (bdi->ra_pages * PAGE_SIZE) / 512);
	case BLKIO_SET_READAHEAD:
	case BLKIO_SET_FS_READAHEAD:
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		bdi = blk_get_backing_dev_info(bdev);
		if (!bdi)
			return -EINVAL;
		// Here arg is the sector count itself, not a pointer. It rounds down to whole pages: with
		// 4096-byte pages, 100 sectors become 12 pages and read back as 96.
		bdi->ra_pages = (unsigned int)((arg * 512) / PAGE_SIZE);
		return 0;
	case BLKIO_SET_BLOCK_SIZE:
		return blkdev_bszset(bdev, mode, (int __user *)arg);
	case BLKIO_PARTITION_OP:
		return blkpg_ioctl(bdev, (struct blkpg_ioctl_arg __user *)arg);
	case BLKIO_REREAD_PARTS:
		return blkdev_reread_part(bdev);
	case BLKTRACESETUP:
	case BLKTRACESTART:
	case BLKTRACESTOP:
	case BLKTRACETEARDOWN:
		return blk_trace_ioctl(bdev, cmd, (char __user *)arg);
	default:
		return __blkdev_driver_ioctl(bdev, mode, cmd, arg);
	}
}
EXPORT_SYMBOL_GPL(blkdev_ioctl);

// ---- the block-device side ----------------------------------------------------------------------

// The device's size in bytes: its inode's, or its partition's when it has no inode yet.
u64 bdev_size_bytes(struct block_device *bdev)
{
	if (bdev->bd_inode)
		return (u64)i_size_read(bdev->bd_inode);
	return bdev->bd_part ? part_nr_sects_read(bdev->bd_part) << 9 : 0;
}

void bdev_flush_and_invalidate(struct block_device *bdev)
{
	// Dirty data is written first, so that the pages are clean when the invalidation drops them.
	fsync_bdev(bdev);
	invalidate_bdev(bdev);
}

int bdev_set_block_size(struct block_device *bdev, int size)
{
	return set_blocksize(bdev, size);
}

// The holder of the ioctl's short exclusive opens.
static char bszset_holder;

// An extra reference for the open, which a failed open drops again.
int bdev_claim_exclusive(struct block_device *bdev, fmode_t mode)
{
	bdgrab(bdev);
	return blkdev_get(bdev, mode, &bszset_holder);
}

void bdev_release_exclusive(struct block_device *bdev, fmode_t mode)
{
	// Ends the claim and drops the reference taken with it; mode must carry the exclusive bit, as
	// it did for the claim.
	blkdev_put(bdev, mode);
}

void bdev_release(struct block_device *bdev)
{
	bdput(bdev);
}
