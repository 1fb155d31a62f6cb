// The memory disk module as the block layer's users meet it: its two default disks (request-based
// and bio-based) keep what is written across pages, count the sectors done, fail the injected
// range as often as asked, and leave with the module.
#include <norvo/ktest.h>
#include <norvo/ktest_module.h>
#include <norvo/genhd.h>
#include <norvo/blkdev.h>
#include <norvo/bio.h>
#include <norvo/fs.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/highmem.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_log.h>

KTEST_MODULE_IMAGE(ramblk);

static bool ramblk_loaded(struct ktest *t)
{
	static const char args[] = "error_sector=4096 error_sectors=8 error_count=1";
	unsigned long len = (unsigned long)(ktest_module_ramblk_end - ktest_module_ramblk);
	void *copy;

	if (find_module("ramblk"))
		return true;
	copy = vmalloc(len);
	KTEST_EXPECT(t, copy != NULL);
	if (!copy)
		return false;
	memcpy(copy, ktest_module_ramblk, len);
	KTEST_EXPECT_EQ(t, load_module_image(copy, len, ktest_user_str(args), 0), 0);
	return find_module("ramblk") != NULL;
}

// One bio of two pages (never adjacent: the second one is allocated between them) at sector.
static int kt_rw(struct block_device *bdev, int rw, sector_t sector, struct page **pages)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, 2);

	if (!bio)
		return -ENOMEM;
	bio->bi_bdev = bdev;
	bio->bi_iter.bi_sector = sector;
	for (int i = 0; i < 2; i++)
		bio_add_page(bio, pages[i], PAGE_SIZE, 0);
	int err = submit_bio_wait(rw, bio);
	bio_put(bio);
	return err;
}

static void fill(struct page *page, unsigned char seed)
{
	unsigned char *p = (unsigned char *)kmap(page);

	for (unsigned int i = 0; i < PAGE_SIZE; i++)
		p[i] = (unsigned char)(seed + i * 7);
	kunmap(page);
}

static bool same(struct page *a, struct page *b)
{
	bool eq = !memcmp(kmap(a), kmap(b), PAGE_SIZE);

	kunmap(b);
	kunmap(a);
	return eq;
}

static void data_and_errors(struct ktest *t)
{
	static const char *const names[] = { "ramblk0", "ramblk1" };
	struct page *out[2], *in[2];
	bool injected = false;

	if (!ramblk_loaded(t))
		return;
	for (int i = 0; i < 2; i++) {
		out[i] = alloc_page(GFP_KERNEL | __GFP_HIGHMEM);
		in[i] = alloc_page(GFP_KERNEL | __GFP_HIGHMEM);
		KTEST_EXPECT(t, out[i] && in[i]);
		if (!out[i] || !in[i])
			return;
		fill(out[i], (unsigned char)(i * 31 + 5));
	}
	for (const char *name : names) {
		dev_t devt = blk_lookup_devt(name, 0);
		struct block_device *bdev = devt ? bdget(devt) : NULL;
		struct gendisk *disk;
		int partno;

		KTEST_EXPECT_MSG(t, bdev != NULL, "%s", name);
		if (!bdev)
			continue;
		KTEST_EXPECT_EQ(t, blkdev_get(bdev, FM_READ | FM_WRITE, NULL), 0);
		disk = get_gendisk(devt, &partno);
		KTEST_EXPECT(t, disk != NULL);
		KTEST_EXPECT_EQ(t, get_capacity(disk), 131072ull);
		unsigned long written = part_stat_read(&disk->part0, sectors[1]);

		// Sector 7 puts the pages across the disk's own page boundaries.
		KTEST_EXPECT_EQ(t, kt_rw(bdev, WRITE, 7, out), 0);
		KTEST_EXPECT_EQ(t, kt_rw(bdev, READ, 7, in), 0);
		KTEST_EXPECT(t, same(in[0], out[0]) && same(in[1], out[1]));
		// Never written: zeros.
		KTEST_EXPECT_EQ(t, kt_rw(bdev, READ, 65536, in), 0);
		KTEST_EXPECT_EQ(t, *(unsigned char *)kmap(in[1]), 0);
		kunmap(in[1]);
		// The request path counts what it passes on to a request-based disk.
		if (disk->queue->request_fn)
			KTEST_EXPECT_EQ(t, part_stat_read(&disk->part0, sectors[1]) - written, 16ul);

		// One failure over the two disks, then the range works again.
		int err = kt_rw(bdev, WRITE, 4090, out);
		if (!injected) {
			KTEST_EXPECT_EQ(t, err, -EIO);
			injected = true;
			err = kt_rw(bdev, WRITE, 4090, out);
		}
		KTEST_EXPECT_EQ(t, err, 0);
		// No discard unless asked for.
		KTEST_EXPECT_EQ(t, blkdev_issue_discard(bdev, 0, 8, GFP_KERNEL, 0), -EOPNOTSUPP);
		// get_gendisk pinned the driver as well as the disk.
		struct module *owner = disk->fops->owner;

		put_disk(disk);
		module_put(owner);
		blkdev_put(bdev, FM_READ | FM_WRITE);
	}
	for (int i = 0; i < 2; i++) {
		__free_page(out[i]);
		__free_page(in[i]);
	}
	KTEST_EXPECT_EQ(t, ktest_module_unload("ramblk"), 0L);
	KTEST_EXPECT_EQ(t, blk_lookup_devt("ramblk0", 0), (dev_t)0);
}

#define SYS "/kt-ramblk-sys"

// A held request ends by the queue's timeout with an error and the driver's line; busy answers
// only delay a request. Both are set after loading, so that the table read at add_disk passes.
static void held_and_busy(struct ktest *t)
{
	static const char args[] = "queue_mode=1 timeout_ms=100";
	unsigned long len = (unsigned long)(ktest_module_ramblk_end - ktest_module_ramblk);
	struct page *out[2], *in[2];
	struct block_device *bdev;
	struct ktest_log log;
	void *copy;

	KTEST_ASSERT(t, ktest_sysfs_at(t, SYS));
	if (find_module("ramblk"))
		KTEST_EXPECT_EQ(t, ktest_module_unload("ramblk"), 0L);
	copy = vmalloc(len);
	KTEST_ASSERT(t, copy);
	memcpy(copy, ktest_module_ramblk, len);
	KTEST_ASSERT(t, load_module_image(copy, len, ktest_user_str(args), 0) == 0);
	bdev = bdget(blk_lookup_devt("ramblk0", 0));
	KTEST_ASSERT(t, bdev);
	KTEST_ASSERT(t, blkdev_get(bdev, FM_READ | FM_WRITE, NULL) == 0);
	for (int i = 0; i < 2; i++) {
		out[i] = alloc_page(GFP_KERNEL);
		in[i] = alloc_page(GFP_KERNEL);
		KTEST_ASSERT(t, out[i] && in[i]);
		fill(out[i], (unsigned char)(i + 1));
	}

	KTEST_EXPECT_EQ(t, ktest_write_file(SYS "/module/ramblk/parameters/hold", "1", 1), 1L);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, kt_rw(bdev, WRITE, 24, out), -EIO);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "ramblk: request at sector 24 timed out"), 1);

	KTEST_EXPECT_EQ(t, ktest_write_file(SYS "/module/ramblk/parameters/busy", "2", 1), 1L);
	KTEST_EXPECT_EQ(t, kt_rw(bdev, WRITE, 24, out), 0);
	KTEST_EXPECT_EQ(t, kt_rw(bdev, READ, 24, in), 0);
	KTEST_EXPECT(t, same(in[0], out[0]) && same(in[1], out[1]));
	char buf[8];
	KTEST_EXPECT_GT(t, ktest_read_file(SYS "/module/ramblk/parameters/busy", buf, sizeof(buf)), 0L);
	KTEST_EXPECT_STREQ(t, buf, "0\n");	// both answers used up

	for (int i = 0; i < 2; i++) {
		__free_page(out[i]);
		__free_page(in[i]);
	}
	blkdev_put(bdev, FM_READ | FM_WRITE);
	KTEST_EXPECT_EQ(t, ktest_module_unload("ramblk"), 0L);
}

KTEST_SUITE(ramblk, KTEST_CASE(data_and_errors), KTEST_CASE(held_and_busy));
