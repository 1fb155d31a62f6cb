// ramblk's removable media and protection information. With removable=1 every disk reports a
// changed medium and eject requests (polled: the disk signals neither by itself), checks its
// medium on open, and can be resized; with integrity=1 every request-based disk registers the
// T10 type-1 CRC profile and keeps the 8-byte tuple of each logical block beside its data.
// Writable parameters are the triggers: "media_change", "eject_request" and "resize" name a
// disk by index ("1", "0:2048" for a size in sectors); "corrupt_guard" ("0:SECTOR") flips the
// stored guard tag of one block so that the next verified read of it fails.
//
// media_mutex serialises the triggers with the table's changes, so that no trigger works on a
// disk that is going. The table's entries also change only under media_lock and the disk's queue
// lock: check_events looks its disk up under media_lock, the request function under the queue
// lock it runs with, and either finds a live entry or none. media_lock guards the events words;
// a disk's tuples change under its queue lock (the request function, corrupt_guard).
#include <norvo/module.h>
#include <norvo/moduleparam.h>
#include <norvo/modinfo.h>
#include <norvo/blkdev.h>
#include <norvo/bio.h>
#include <norvo/genhd.h>
#include <norvo/fs.h>
#include <norvo/blk-integrity.h>
#include <norvo/t10-pi.h>
#include <norvo/highmem.h>
#include <norvo/math64.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/printk.h>
#include <norvo/spinlock.h>
#include <norvo/mutex.h>
#include "ramblk_media.h"

static bool removable;
module_param(removable, bool, 0444);
MODULE_PARM_DESC(removable, "Disks with removable media: media-change and eject events");

static bool integrity;
module_param(integrity, bool, 0444);
MODULE_PARM_DESC(integrity, "Request-based disks keep T10 type-1 CRC protection information");

struct ramblk_media {
	struct gendisk *disk;
	unsigned int events;		// (media_lock) seen by the disk and not cleared since
	sector_t max_sectors;		// what the disk's pages can hold: resizes stay within it
	struct t10_pi_tuple **pi;	// pages of tuples, one per logical block; NULL without
	unsigned long nr_pi;		// integrity
	unsigned int lbs_sectors;	// sectors per logical block
};

#define RAMBLK_MEDIA_MAX 32
static DEFINE_MUTEX(media_mutex);
static DEFINE_SPINLOCK(media_lock);
static struct ramblk_media *media_disks[RAMBLK_MEDIA_MAX];
static int nr_media;

#define PI_PER_PAGE (PAGE_SIZE / sizeof(struct t10_pi_tuple))

static inline struct t10_pi_tuple *ramblk_pi(struct ramblk_media *m, unsigned long idx)
{
	return &m->pi[idx / PI_PER_PAGE][idx % PI_PER_PAGE];
}

static struct ramblk_media *ramblk_media_of(struct gendisk *disk)
{
	for (int i = 0; i < nr_media; i++)
		if (media_disks[i] && media_disks[i]->disk == disk)
			return media_disks[i];
	return NULL;
}

// ---- events -------------------------------------------------------------------------------------

static unsigned int ramblk_check_events(struct gendisk *disk, unsigned int clearing)
{
	struct ramblk_media *m;
	unsigned long flags;
	unsigned int events = 0;

	// Reported until the block layer asks to clear them, as a drive's status bits are.
	spin_lock_irqsave(&media_lock, flags);
	m = ramblk_media_of(disk);
	if (m) {
		events = m->events;
		m->events &= ~clearing;
	}
	spin_unlock_irqrestore(&media_lock, flags);
	return events;
}

// A new medium is looked for on every open, as a drive with a door does.
static int ramblk_media_open(struct block_device *bdev, fmode_t)
{
	check_disk_change(bdev);
	return 0;
}

static int ramblk_media_revalidate(struct gendisk *)
{
	return 0;
}

static const struct block_device_operations ramblk_media_fops = {
	.open = ramblk_media_open,
	.check_events = ramblk_check_events,
	.revalidate_disk = ramblk_media_revalidate,
	.owner = THIS_MODULE,
};

// ---- protection information ---------------------------------------------------------------------

// Walks the tuples of one bio's payload from its current position, copying between the payload
// and the store starting at logical block `first`.
static int ramblk_pi_copy(struct ramblk_media *m, struct bio *bio, unsigned long first,
			  bool write)
{
	struct bio_integrity_payload *bip = bio_integrity(bio);
	unsigned long idx = first;
	struct bvec_iter iter;
	struct bio_vec iv;

	for (iter = bip->bip_iter; iter.bi_size; bvec_iter_advance(bip->bip_vec, &iter, iv.bv_len)) {
		unsigned int n;
		char *p;

		iv = bvec_iter_bvec(bip->bip_vec, iter);
		n = iv.bv_len / sizeof(struct t10_pi_tuple);
		if (idx + n > m->nr_pi)
			return -EIO;
		p = (char *)kmap_atomic(iv.bv_page) + iv.bv_offset;
		for (unsigned int i = 0; i < n; i++, idx++) {
			struct t10_pi_tuple *pi = (struct t10_pi_tuple *)p + i;

			if (write)
				*ramblk_pi(m, idx) = *pi;
			else
				*pi = *ramblk_pi(m, idx);
		}
		kunmap_atomic(p - iv.bv_offset);
	}
	return 0;
}

// Blocks with no tuple of their own carry the escape tag: a verifier skips them.
static void ramblk_pi_clear(struct ramblk_media *m, unsigned long first, unsigned long n)
{
	if (first >= m->nr_pi)
		return;
	n = min(n, m->nr_pi - first);
	for (unsigned long i = first; i < first + n; i++)
		memset(ramblk_pi(m, i), 0xff, sizeof(struct t10_pi_tuple));
}

int ramblk_media_rq(struct gendisk *disk, struct request *rq)
{
	struct ramblk_media *m = ramblk_media_of(disk);
	bool write = rq_data_dir(rq) == WRITE;
	struct bio *bio;

	if (!m || !m->pi)
		return 0;
	__rq_for_each_bio(bio, rq) {
		unsigned long first = (unsigned long)div_u64(bio->bi_iter.bi_sector, m->lbs_sectors);
		unsigned long n = bio_sectors(bio) / m->lbs_sectors;
		int err;

		if (bio_integrity(bio)) {
			err = ramblk_pi_copy(m, bio, first, write);
			if (err)
				return err;
		} else if (write || (bio->bi_rw & REQ_DISCARD)) {
			// Data written without tuples (generation off) or discarded has none.
			ramblk_pi_clear(m, first, n);
		}
	}
	return 0;
}

// ---- triggers -----------------------------------------------------------------------------------

// A decimal number at *p of at most 18 digits (no overflow); moves *p past it.
static bool ramblk_parse_num(const char **p, unsigned long long *v)
{
	const char *s = *p;
	int digits = 0;

	*v = 0;
	while (*s >= '0' && *s <= '9' && digits < 18) {
		*v = *v * 10 + (unsigned long long)(*s++ - '0');
		digits++;
	}
	if (!digits || (*s >= '0' && *s <= '9'))
		return false;
	*p = s;
	return true;
}

// Outside input: "N" or "N:VALUE" from a parameter write.
static int ramblk_media_parse(const char *val, struct ramblk_media **mp, unsigned long long *arg,
			      bool want_arg)
{
	const char *end = val;
	unsigned long long idx;

	if (!ramblk_parse_num(&end, &idx))
		return -EINVAL;
	if (want_arg) {
		if (*end++ != ':' || !ramblk_parse_num(&end, arg))
			return -EINVAL;
	}
	if (*end == '\n')
		end++;
	if (*end)
		return -EINVAL;
	if (idx >= (unsigned long long)nr_media || !media_disks[idx])
		return -ENODEV;
	*mp = media_disks[idx];
	return 0;
}

static int ramblk_set_event(const char *val, unsigned int event)
{
	struct ramblk_media *m;
	unsigned long flags;
	int err;

	mutex_lock(&media_mutex);
	err = ramblk_media_parse(val, &m, NULL, false);
	if (err)
		goto out;
	err = -EINVAL;
	if (!(m->disk->events & event))
		goto out;
	spin_lock_irqsave(&media_lock, flags);
	m->events |= event;
	spin_unlock_irqrestore(&media_lock, flags);
	err = 0;
out:
	mutex_unlock(&media_mutex);
	return err;
}

static int ramblk_set_media_change(const char *val, const struct kernel_param *)
{
	return ramblk_set_event(val, DISK_EVENT_MEDIA_CHANGE);
}

static int ramblk_set_eject_request(const char *val, const struct kernel_param *)
{
	return ramblk_set_event(val, DISK_EVENT_EJECT_REQUEST);
}

static int ramblk_set_resize(const char *val, const struct kernel_param *)
{
	struct ramblk_media *m;
	unsigned long long sectors;
	int err;

	mutex_lock(&media_mutex);
	err = ramblk_media_parse(val, &m, &sectors, true);
	if (err)
		goto out;
	err = -EINVAL;
	if (sectors > m->max_sectors || (sectors & (m->lbs_sectors - 1)))
		goto out;
	set_capacity(m->disk, (sector_t)sectors);
	revalidate_disk(m->disk);
	err = 0;
out:
	mutex_unlock(&media_mutex);
	return err;
}

static int ramblk_set_corrupt_guard(const char *val, const struct kernel_param *)
{
	struct ramblk_media *m;
	unsigned long long sector;
	unsigned long flags;
	unsigned long idx;
	int err;

	mutex_lock(&media_mutex);
	err = ramblk_media_parse(val, &m, &sector, true);
	if (err)
		goto out;
	err = -EINVAL;
	if (!m->pi || sector >= m->max_sectors)
		goto out;
	idx = (unsigned long)div_u64(sector, m->lbs_sectors);
	// The request function writes tuples under the queue lock: take it to flip one.
	spin_lock_irqsave(m->disk->queue->queue_lock, flags);
	ramblk_pi(m, idx)->guard_tag ^= 0x5a5a;
	spin_unlock_irqrestore(m->disk->queue->queue_lock, flags);
	err = 0;
out:
	mutex_unlock(&media_mutex);
	return err;
}

static int ramblk_get_none(char *buffer, const struct kernel_param *)
{
	buffer[0] = '\n';
	return 1;
}

static const struct kernel_param_ops ramblk_media_change_ops = {
	.flags = 0,
	.set = ramblk_set_media_change,
	.get = ramblk_get_none,
	.free = NULL,
};
module_param_cb(media_change, &ramblk_media_change_ops, NULL, 0200);
MODULE_PARM_DESC(media_change, "Write a disk's index: its medium changed");

static const struct kernel_param_ops ramblk_eject_request_ops = {
	.flags = 0,
	.set = ramblk_set_eject_request,
	.get = ramblk_get_none,
	.free = NULL,
};
module_param_cb(eject_request, &ramblk_eject_request_ops, NULL, 0200);
MODULE_PARM_DESC(eject_request, "Write a disk's index: its eject button was pressed");

static const struct kernel_param_ops ramblk_resize_ops = {
	.flags = 0,
	.set = ramblk_set_resize,
	.get = ramblk_get_none,
	.free = NULL,
};
module_param_cb(resize, &ramblk_resize_ops, NULL, 0200);
MODULE_PARM_DESC(resize, "Write INDEX:SECTORS: the disk's new size (up to the size it was made with)");

static const struct kernel_param_ops ramblk_corrupt_guard_ops = {
	.flags = 0,
	.set = ramblk_set_corrupt_guard,
	.get = ramblk_get_none,
	.free = NULL,
};
module_param_cb(corrupt_guard, &ramblk_corrupt_guard_ops, NULL, 0200);
MODULE_PARM_DESC(corrupt_guard, "Write INDEX:SECTOR: the stored guard tag of that block goes bad");

// ---- life with the disk -------------------------------------------------------------------------

static void ramblk_pi_free(struct ramblk_media *m)
{
	if (!m->pi)
		return;
	for (unsigned long i = 0; i < DIV_ROUND_UP(m->nr_pi, PI_PER_PAGE); i++)
		kfree(m->pi[i]);
	kfree(m->pi);
	m->pi = NULL;
}

static int ramblk_pi_alloc(struct ramblk_media *m)
{
	unsigned long pages = DIV_ROUND_UP(m->nr_pi, PI_PER_PAGE);

	m->pi = (struct t10_pi_tuple **)kzalloc(pages * sizeof(*m->pi), GFP_KERNEL);
	if (!m->pi)
		return -ENOMEM;
	for (unsigned long i = 0; i < pages; i++) {
		m->pi[i] = (struct t10_pi_tuple *)kmalloc(PAGE_SIZE, GFP_KERNEL);
		if (!m->pi[i]) {
			ramblk_pi_free(m);
			return -ENOMEM;
		}
	}
	return 0;
}

int ramblk_media_setup(struct gendisk *disk, bool request_based)
{
	struct ramblk_media *m;

	if (!removable && !(integrity && request_based))
		return 0;
	if (nr_media >= RAMBLK_MEDIA_MAX)
		return -EINVAL;
	m = (struct ramblk_media *)kzalloc(sizeof(*m), GFP_KERNEL);
	if (!m)
		return -ENOMEM;
	m->disk = disk;
	m->max_sectors = get_capacity(disk);
	m->lbs_sectors = queue_logical_block_size(disk->queue) >> 9;
	if (integrity && request_based) {
		m->nr_pi = (unsigned long)div_u64(m->max_sectors, m->lbs_sectors);
		if (ramblk_pi_alloc(m)) {
			kfree(m);
			return -ENOMEM;
		}
		ramblk_pi_clear(m, 0, m->nr_pi);
		disk->queue->limits.max_integrity_segments = queue_max_segments(disk->queue);
	}
	if (removable) {
		disk->flags |= DISK_FL_REMOVABLE;
		disk->events = DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST;
		disk->async_events = 0;
		disk->fops = &ramblk_media_fops;
	}
	mutex_lock(&media_mutex);
	spin_lock_irq(&media_lock);
	media_disks[nr_media++] = m;
	spin_unlock_irq(&media_lock);
	mutex_unlock(&media_mutex);
	return 0;
}

// The profile's directory sits under the disk's device, which add_disk made.
void ramblk_media_added(struct gendisk *disk)
{
	struct ramblk_media *m = ramblk_media_of(disk);

	if (m && m->pi && blk_integrity_register(disk, &t10_pi_type1_crc))
		printk(KERN_ERR "ramblk: %s: no integrity profile\n", disk->disk_name);
}

void ramblk_media_free(struct gendisk *disk)
{
	struct ramblk_media *m;

	mutex_lock(&media_mutex);
	m = ramblk_media_of(disk);
	if (!m) {
		mutex_unlock(&media_mutex);
		return;
	}
	blk_integrity_unregister(disk);
	// Gone for the request function and check_events alike before the memory goes.
	spin_lock_irq(disk->queue->queue_lock);
	spin_lock(&media_lock);
	for (int i = 0; i < nr_media; i++)
		if (media_disks[i] == m)
			media_disks[i] = NULL;
	spin_unlock(&media_lock);
	spin_unlock_irq(disk->queue->queue_lock);
	mutex_unlock(&media_mutex);
	ramblk_pi_free(m);
	kfree(m);
}
