// Integrity profiles of disks: registration and its "integrity" sysfs directory, comparing two
// disks' profiles, the merge rules for bios and requests that carry protection payloads, and the
// scatter lists of those payloads.
//
// A profile lives from the first registration until blk_integrity_unregister and is freed when
// its kobject's last reference goes. Its flags are written through sysfs and read without a lock
// by later submissions: a flag change applies to bios prepared after it.
#include <norvo/blk-integrity.h>
#include <norvo/blkdev.h>
#include <norvo/genhd.h>
#include <norvo/backing-dev.h>
#include <norvo/scatterlist.h>
#include <norvo/slab.h>
#include <norvo/sysfs.h>
#include <norvo/kobject.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/mm.h>

// Profiles are allocated from here by blk_integrity_register and returned by blk_integrity_release
// when the last reference is dropped.
static struct kmem_cache *integrity_cachep;

// Names a profile registered without a template. blk_integrity_is_initialized compares against it,
// so such a profile exists in sysfs but doesn't count as initialised.
static const char *bi_unsupported_name = "unsupported";

struct blk_integrity *bdev_get_integrity(struct block_device *bdev)
{
	return blk_get_integrity(bdev->bd_disk);
}
EXPORT_SYMBOL(bdev_get_integrity);

// ---- segments of a payload chain ----------------------------------------------------------------

static inline phys_addr_t ivec_phys(const struct bio_vec *bv)
{
	return page_to_phys(bv->bv_page) + bv->bv_offset;
}

// Whether next may grow the segment that ends with prev.
static bool ivec_joins(struct request_queue *q, const struct bio_vec *prev,
		       const struct bio_vec *next, unsigned int seg_size)
{
	u64 mask = queue_segment_boundary(q);

	// A segment has to be physically continuous: prev must end exactly where next begins.
	if (ivec_phys(prev) + prev->bv_len != ivec_phys(next))
		return false;
	// ORing with the mask gives the last address of the boundary window, so both ends must give
	// the same value. With mask 0xffff, a piece at 0x1f000 of 0x1000 bytes and one at 0x20000
	// touch, but they give 0x1ffff and 0x2ffff and stay apart. Testing neighbours is enough, as
	// earlier pieces of the segment passed the same test.
	if ((ivec_phys(prev) | mask) != ((ivec_phys(next) + next->bv_len - 1) | mask))
		return false;
	return seg_size + next->bv_len <= queue_max_segment_size(q);
}

// Walks every remaining vector piece of every payload in the chain from bio; with sglist set,
// writes one entry per segment. Returns the segments.
static int blk_integrity_walk(struct request_queue *q, struct bio *bio, struct scatterlist *sglist)
{
	struct bio_vec iv, ivprv = {};
	struct scatterlist *sg = NULL;
	unsigned int segments = 0, seg_size = 0;
	// Guards the first piece: ivprv holds no page yet, so it must not be given to ivec_joins.
	bool prev = false;

	for (; bio; bio = bio->bi_next) {
		struct bio_integrity_payload *bip = bio_integrity(bio);
		struct bvec_iter iter;

		// A bio without a payload is passed over and prev is kept, so pieces on either side of it
		// can still share a segment.
		if (!bip)
			continue;
		// The iterator is a copy, so walking leaves the payload's own position alone and the chain
		// can be counted first and mapped later. The step uses the length that the body has just
		// put in iv.
		for (iter = bip->bip_iter; iter.bi_size;
		     bvec_iter_advance(bip->bip_vec, &iter, iv.bv_len)) {
			iv = bvec_iter_bvec(bip->bip_vec, iter);
			// Two touching pieces of 64 bytes within the limits give one segment of 128. A piece
			// that doesn't join opens a new segment and restarts seg_size.
			if (prev && ivec_joins(q, &ivprv, &iv, seg_size)) {
				seg_size += iv.bv_len;
				if (sg)
					sg->length += iv.bv_len;
			} else {
				segments++;
				seg_size = iv.bv_len;
				if (sglist) {
					// The table must have room for every segment, since nothing here checks its
					// length.
					sg = sg ? sg_next(sg) : sglist;
					// A table that was mapped before may carry an end mark here, and sg_next would
					// stop at it. It is removed as each entry is filled and set again after the
					// walk.
					sg_unmark_end(sg);
					sg_set_page(sg, iv.bv_page, iv.bv_len, iv.bv_offset);
				}
			}
			prev = true;
			ivprv = iv;
		}
	}
	// The mark goes on the last entry written, which may be short of the table's end. With no
	// segments sg is still NULL and the table is left as it was.
	if (sg)
		sg_mark_end(sg);
	return (int)segments;
}

int blk_rq_count_integrity_sg(struct request_queue *q, struct bio *bio)
{
	// Counting and mapping share one walk, so for the same chain and queue limits the count is
	// exactly the number of entries that blk_rq_map_integrity_sg fills.
	return blk_integrity_walk(q, bio, NULL);
}
EXPORT_SYMBOL(blk_rq_count_integrity_sg);

int blk_rq_map_integrity_sg(struct request_queue *q, struct bio *bio, struct scatterlist *sglist)
{
	return blk_integrity_walk(q, bio, sglist);
}
EXPORT_SYMBOL(blk_rq_map_integrity_sg);

// ---- merging ------------------------------------------------------------------------------------

bool blk_integrity_merge_rq(struct request_queue *q, struct request *req, struct request *next)
{
	// Two requests without payloads have nothing to check here. One with and one without can't be
	// joined, as part of the result would be unprotected.
	if (!blk_integrity_rq(req) && !blk_integrity_rq(next))
		return true;
	if (!blk_integrity_rq(req) || !blk_integrity_rq(next))
		return false;
	// The first bio's flags speak for its whole request, because each merge demands equal flags.
	if (bio_integrity(req->bio)->bip_flags != bio_integrity(next->bio)->bip_flags)
		return false;
	// The counts are simply added, even if the pieces at the seam would join. With a limit of 4, 3
	// + 1 passes and 3 + 2 doesn't. Unlike blk_integrity_merge_bio, this leaves the count in req
	// as it is.
	if (req->nr_integrity_segments + next->nr_integrity_segments >
	    q->limits.max_integrity_segments)
		return false;
	return true;
}
EXPORT_SYMBOL(blk_integrity_merge_rq);

bool blk_integrity_merge_bio(struct request_queue *q, struct request *req, struct bio *bio)
{
	struct bio *next;
	int nr_integrity_segs;

	if (!blk_integrity_rq(req) && !bio_integrity(bio))
		return true;
	if (!blk_integrity_rq(req) || !bio_integrity(bio))
		return false;
	if (bio_integrity(req->bio)->bip_flags != bio_integrity(bio)->bip_flags)
		return false;

	// The new bio's segments alone: it is counted apart from any chain it heads.
	next = bio->bi_next;
	// The link is put back straight after the count and before the limit is tested, so a refusal
	// returns the caller's chain intact.
	bio->bi_next = NULL;
	nr_integrity_segs = blk_rq_count_integrity_sg(q, bio);
	bio->bi_next = next;

	if (req->nr_integrity_segments + nr_integrity_segs > q->limits.max_integrity_segments)
		return false;
	// A true result has already charged the new segments to req, so the caller is expected to go
	// on with the merge. A refusal leaves the count unchanged.
	req->nr_integrity_segments += nr_integrity_segs;
	return true;
}
EXPORT_SYMBOL(blk_integrity_merge_bio);

// ---- comparing ----------------------------------------------------------------------------------

int blk_integrity_compare(struct gendisk *gd1, struct gendisk *gd2)
{
	struct blk_integrity *b1 = gd1->integrity;
	struct blk_integrity *b2 = gd2->integrity;

	// Two disks without profiles match, and one with a profile against one without does not. The
	// result is 0 or -1 and gives no ordering.
	if (!b1 && !b2)
		return 0;
	if (!b1 || !b2)
		return -1;
	if (b1->interval != b2->interval) {
		pr_err("%s: %s/%s protection interval %u != %u\n", __func__, gd1->disk_name,
		       gd2->disk_name, b1->interval, b2->interval);
		return -1;
	}
	if (b1->tuple_size != b2->tuple_size) {
		pr_err("%s: %s/%s tuple sz %u != %u\n", __func__, gd1->disk_name, gd2->disk_name,
		       b1->tuple_size, b2->tuple_size);
		return -1;
	}
	// A tag size of 0 on either side puts no demand on the other: 2 against 0 passes, 2 against 6
	// fails.
	if (b1->tag_size && b2->tag_size && b1->tag_size != b2->tag_size) {
		pr_err("%s: %s/%s tag sz %u != %u\n", __func__, gd1->disk_name, gd2->disk_name,
		       b1->tag_size, b2->tag_size);
		return -1;
	}
	// Names are compared by content, since equal names may be separate strings. A missing name
	// counts as empty, so two profiles without names match.
	if (strcmp(b1->name ? b1->name : "", b2->name ? b2->name : "")) {
		pr_err("%s: %s/%s type %s != %s\n", __func__, gd1->disk_name, gd2->disk_name,
		       b1->name ? b1->name : "", b2->name ? b2->name : "");
		return -1;
	}
	return 0;
}
EXPORT_SYMBOL(blk_integrity_compare);

bool blk_integrity_is_initialized(struct gendisk *disk)
{
	struct blk_integrity *bi = blk_get_integrity(disk);

	// The name is still NULL between the creation of a profile and the copying of its template, so
	// it is tested before strcmp.
	return bi && bi->name && strcmp(bi->name, bi_unsupported_name) != 0;
}
EXPORT_SYMBOL(blk_integrity_is_initialized);

// ---- the "integrity" directory ------------------------------------------------------------------

struct integrity_sysfs_entry {
	// Embedded so that the handlers can get from the attribute sysfs passes them back to this
	// entry with container_of.
	struct attribute attr;
	ssize_t (*show)(struct blk_integrity *bi, char *page);
	// NULL for a read-only file; integrity_attr_store then answers -EIO.
	ssize_t (*store)(struct blk_integrity *bi, const char *page, size_t count);
};

static ssize_t integrity_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	struct blk_integrity *bi = container_of(kobj, struct blk_integrity, kobj);
	struct integrity_sysfs_entry *entry =
		container_of(attr, struct integrity_sysfs_entry, attr);

	// Called without a test, so an entry added to integrity_attrs must supply show.
	return entry->show(bi, page);
}

static ssize_t integrity_attr_store(struct kobject *kobj, struct attribute *attr, const char *page,
				    size_t count)
{
	struct blk_integrity *bi = container_of(kobj, struct blk_integrity, kobj);
	struct integrity_sysfs_entry *entry =
		container_of(attr, struct integrity_sysfs_entry, attr);

	if (!entry->store)
		return -EIO;
	return entry->store(bi, page, count);
}

static ssize_t integrity_format_show(struct blk_integrity *bi, char *page)
{
	// The directory appears before the name is filled in, and a read in that gap gives "none".
	if (bi && bi->name)
		return sprintf(page, "%s\n", bi->name);
	return sprintf(page, "none\n");
}

static ssize_t integrity_tag_size_show(struct blk_integrity *bi, char *page)
{
	return sprintf(page, "%u\n", bi ? bi->tag_size : 0);
}

// Outside input: a decimal number from the writer; anything else is refused rather than read as
// zero, so that a typo does not silently turn checking off.
static ssize_t integrity_flag_store(struct blk_integrity *bi, unsigned short flag,
				    const char *page, size_t count)
{
	char *p = (char *)page;
	unsigned long val;

	val = simple_strtoul(page, &p, 10);
	// Accepts digits with at most one newline after them: "1" and "1\n" pass, while an empty
	// write, "1x" and "1\n\n" return -EINVAL with the flags unchanged. Any nonzero number sets the
	// flag, so "2" acts like "1".
	if (p == page || (*p && *p != '\n') || (*p == '\n' && p[1]))
		return -EINVAL;
	if (val)
		bi->flags |= flag;
	else
		bi->flags &= (unsigned short)~flag;
	// Reporting the full count tells the writer that nothing is left to send again.
	return (ssize_t)count;
}

static ssize_t integrity_verify_store(struct blk_integrity *bi, const char *page, size_t count)
{
	return integrity_flag_store(bi, BLK_INTEGRITY_VERIFY, page, count);
}

static ssize_t integrity_verify_show(struct blk_integrity *bi, char *page)
{
	// The comparison turns the masked bit into 0 or 1, so its position in flags doesn't show in
	// the file.
	return sprintf(page, "%d\n", (bi->flags & BLK_INTEGRITY_VERIFY) != 0);
}

static ssize_t integrity_generate_store(struct blk_integrity *bi, const char *page, size_t count)
{
	return integrity_flag_store(bi, BLK_INTEGRITY_GENERATE, page, count);
}

static ssize_t integrity_generate_show(struct blk_integrity *bi, char *page)
{
	return sprintf(page, "%d\n", (bi->flags & BLK_INTEGRITY_GENERATE) != 0);
}

static ssize_t integrity_device_show(struct blk_integrity *bi, char *page)
{
	// This bit comes from the template's flags at registration; the file has no store handler.
	return sprintf(page, "%u\n", (bi->flags & BLK_INTEGRITY_DEVICE_CAPABLE) != 0);
}

static struct integrity_sysfs_entry integrity_format_entry = {
	.attr = { .name = "format", .mode = 0444 },
	.show = integrity_format_show,
	.store = NULL,
};

static struct integrity_sysfs_entry integrity_tag_size_entry = {
	.attr = { .name = "tag_size", .mode = 0444 },
	.show = integrity_tag_size_show,
	.store = NULL,
};

static struct integrity_sysfs_entry integrity_verify_entry = {
	.attr = { .name = "read_verify", .mode = 0644 },
	.show = integrity_verify_show,
	.store = integrity_verify_store,
};

static struct integrity_sysfs_entry integrity_generate_entry = {
	.attr = { .name = "write_generate", .mode = 0644 },
	.show = integrity_generate_show,
	.store = integrity_generate_store,
};

static struct integrity_sysfs_entry integrity_device_entry = {
	.attr = { .name = "device_is_integrity_capable", .mode = 0444 },
	.show = integrity_device_show,
	.store = NULL,
};

// sysfs reads up to the NULL, which must stay last. Each element has to sit inside an
// integrity_sysfs_entry, because both dispatchers convert it back without checking.
static struct attribute *integrity_attrs[] = {
	&integrity_format_entry.attr,
	&integrity_tag_size_entry.attr,
	&integrity_verify_entry.attr,
	&integrity_generate_entry.attr,
	&integrity_device_entry.attr,
	NULL,
};

static const struct sysfs_ops integrity_ops = {
	.show = integrity_attr_show,
	.store = integrity_attr_store,
};

static void blk_integrity_release(struct kobject *kobj)
{
	struct blk_integrity *bi = container_of(kobj, struct blk_integrity, kobj);

	// Runs when the last reference goes, which can be later than unregistration if someone else
	// still holds one.
	kmem_cache_free(integrity_cachep, bi);
}

static struct kobj_type integrity_ktype = {
	.release = blk_integrity_release,
	.sysfs_ops = &integrity_ops,
	.default_attrs = integrity_attrs,
	.child_ns_type = NULL,
	.namespace_ = NULL,
};

// ---- registration -------------------------------------------------------------------------------

int blk_integrity_register(struct gendisk *disk, const struct blk_integrity *tmpl)
{
	struct blk_integrity *bi;

	BUG_ON(disk == NULL);
	// A first registration creates the profile; a later one refills the existing object, so the
	// directory and outstanding references stay valid.
	if (disk->integrity == NULL) {
		unsigned int lbs;

		bi = (struct blk_integrity *)kmem_cache_zalloc(integrity_cachep, GFP_KERNEL);
		if (!bi)
			return -1;
		if (kobject_init_and_add(&bi->kobj, &integrity_ktype, &disk_to_dev(disk)->kobj,
					 "%s", "integrity")) {
			// After a failed add the kobject still holds its initial reference. Putting it runs
			// blk_integrity_release, which frees bi, so a direct free here would be a second one.
			kobject_put(&bi->kobj);
			return -1;
		}
		kobject_uevent(&bi->kobj, KOBJ_ADD);
		// Both checks start switched on. This is done at creation alone, so registering again
		// doesn't by itself undo a choice written through sysfs.
		bi->flags |= BLK_INTEGRITY_VERIFY | BLK_INTEGRITY_GENERATE;
		lbs = disk->queue ? queue_logical_block_size(disk->queue) : 0;
		// The interval is the logical block size, 4096 for a disk with such blocks, or 512 when
		// there is no queue or the size reads as 0.
		bi->interval = (unsigned short)(lbs ? lbs : 512);
		disk->integrity = bi;
	} else {
		bi = disk->integrity;
	}

	if (tmpl) {
		// The pointer is copied, not the string, so the name has to outlive the profile. The same
		// holds for the code behind the two function pointers.
		bi->name = tmpl->name;
		bi->generate_fn = tmpl->generate_fn;
		bi->verify_fn = tmpl->verify_fn;
		bi->tuple_size = tmpl->tuple_size;
		bi->tag_size = tmpl->tag_size;
		// Flags are added to those present: a template can switch a check on but can't switch one
		// off.
		bi->flags |= tmpl->flags;
	} else {
		// On a new profile the sizes and functions stay zero from the allocation. On an existing
		// one just the name changes here.
		bi->name = bi_unsupported_name;
	}

	// The tuples cover the data as it was when they were made: pages under write-back stay.
	if (disk->queue)
		disk->queue->backing_dev_info.capabilities |= BDIC_STABLE_WRITES;
	return 0;
}
EXPORT_SYMBOL(blk_integrity_register);

void blk_integrity_unregister(struct gendisk *disk)
{
	struct blk_integrity *bi;

	if (!disk || !disk->integrity)
		return;
	if (disk->queue)
		disk->queue->backing_dev_info.capabilities &= ~BDIC_STABLE_WRITES;
	bi = disk->integrity;
	// The removal event goes out while the object still has its place in sysfs. kobject_del then
	// removes the directory, and the put drops the reference held since registration.
	kobject_uevent(&bi->kobj, KOBJ_REMOVE);
	kobject_del(&bi->kobj);
	kobject_put(&bi->kobj);
	disk->integrity = NULL;
}
EXPORT_SYMBOL(blk_integrity_unregister);

static int __init blk_dev_integrity_init(void)
{
	// SLAB_PANIC stops the boot if the cache can't be made, so registration uses it without a
	// test. The cache has to exist before the first disk registers a profile, hence the early
	// initcall.
	integrity_cachep = kmem_cache_create("blkdev_integrity", sizeof(struct blk_integrity), 0,
					     SLAB_PANIC, NULL);
	return 0;
}
subsys_initcall(blk_dev_integrity_init);
