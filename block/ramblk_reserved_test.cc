// Memory disks over physical memory the command line reserved (memmap=512M$128M on a 768 MB
// machine), across a warm reset: the first boot finds nothing kept, stamps blocks on both disks
// and resets the machine; the boot after it, on the same command line, finds them again with
// keep, and loses them without it; random writes over both disks read back as written. A range
// reaching past the reservation is refused; discard and injected errors work there as on the
// other disks. Run only by the boot test that names it.
#include <norvo/ktest.h>
#include <norvo/ktest_module.h>
#include <norvo/ktest_log.h>
#include <norvo/genhd.h>
#include <norvo/blkdev.h>
#include <norvo/bio.h>
#include <norvo/fs.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/highmem.h>
#include <norvo/vmalloc.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/reboot.h>
#include <norvo/printk.h>

KTEST_MODULE_IMAGE(ramblk);

static int reserved_load(const char *args)
{
	unsigned long len = (unsigned long)(ktest_module_ramblk_end - ktest_module_ramblk);
	void *copy = vmalloc(len);

	if (!copy)
		return -ENOMEM;
	memcpy(copy, ktest_module_ramblk, len);
	return load_module_image(copy, len, ktest_user_str(args), 0);
}

// One page of I/O at sector of the named disk.
static int reserved_rw(const char *name, int rw, sector_t sector, struct page *page)
{
	dev_t devt = blk_lookup_devt(name, 0);
	struct block_device *bdev = devt ? bdget(devt) : NULL;
	struct bio *bio;
	int err;

	if (!bdev)
		return -ENODEV;
	err = blkdev_get(bdev, FM_READ | FM_WRITE, NULL);
	if (err)
		return err;
	bio = bio_alloc(GFP_KERNEL, 1);
	bio->bi_bdev = bdev;
	bio->bi_iter.bi_sector = sector;
	bio_add_page(bio, page, PAGE_SIZE, 0);
	err = submit_bio_wait(rw, bio);
	bio_put(bio);
	blkdev_put(bdev, FM_READ | FM_WRITE);
	return err;
}

static void stamp(struct page *page, unsigned int seed)
{
	unsigned char *p = (unsigned char *)kmap(page);

	for (unsigned int i = 0; i < PAGE_SIZE; i++)
		p[i] = (unsigned char)(seed + i * 7 + (i >> 8));
	memcpy(p, "ramblk-kept", 11);
	kunmap(page);
}

static bool has_stamp(struct page *page, unsigned int seed, struct page *scratch)
{
	bool eq;

	stamp(scratch, seed);
	eq = !memcmp(kmap(page), kmap(scratch), PAGE_SIZE);
	kunmap(scratch);
	kunmap(page);
	return eq;
}

static bool all_zero(struct page *page)
{
	unsigned char *p = (unsigned char *)kmap(page);
	bool zero = true;

	for (unsigned int i = 0; i < PAGE_SIZE && zero; i++)
		zero = !p[i];
	kunmap(page);
	return zero;
}

// Where the stamps go: both ends of the 512 MB and the boundary between the two disks.
static const struct {
	const char *disk;
	sector_t sector;
	unsigned int seed;
} spots[] = {
	{ "ramblk0", 0, 1 },
	{ "ramblk0", 524280, 2 },
	{ "ramblk1", 0, 3 },
	{ "ramblk1", 524280, 4 },
};

static void kept_across_warm_reset(struct ktest *t)
{
	static const char kept[] = "queue_mode=2 nr_disks=2 size_mb=256 mem_start_mb=128 keep=1";
	struct page *page = alloc_page(GFP_KERNEL), *scratch = alloc_page(GFP_KERNEL);
	struct ktest_log log;
	bool first = true;

	KTEST_ASSERT(t, page && scratch);
	// 600 MB to 664 MB runs past the reservation's end at 640 MB.
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, reserved_load("mem_start_mb=600 size_mb=64 queue_mode=2"), -EINVAL);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "ramblk: [mem 0x25800000-0x297fffff] is not wholly reserved"), 1);
	KTEST_EXPECT(t, !find_module("ramblk"));

	KTEST_ASSERT(t, reserved_load(kept) == 0);
	for (const auto &s : spots) {
		KTEST_EXPECT_EQ(t, reserved_rw(s.disk, READ, s.sector, page), 0);
		if (has_stamp(page, s.seed, scratch))
			first = false;
	}
	if (first) {
		printk(KERN_INFO "ramblk-reserved: nothing kept yet\n");
		for (const auto &s : spots) {
			stamp(page, s.seed);
			KTEST_EXPECT_EQ(t, reserved_rw(s.disk, WRITE, s.sector, page), 0);
		}
		// The stamps are in memory only the firmware's reset leaves alone.
		printk(KERN_INFO "ramblk-reserved: resetting\n");
		emergency_restart();
	}
	printk(KERN_INFO "ramblk-reserved: the boot after the reset\n");
	for (const auto &s : spots) {
		KTEST_EXPECT_EQ(t, reserved_rw(s.disk, READ, s.sector, page), 0);
		KTEST_EXPECT_MSG(t, has_stamp(page, s.seed, scratch), "%s sector %llu", s.disk,
				 (unsigned long long)s.sector);
	}
	// Random writes over both disks, each block read back as written (fio's verify).
	static const unsigned int nr = 64;
	sector_t where[nr];
	unsigned int seed = 12345;

	for (unsigned int i = 0; i < nr; i++) {
		seed = seed * 1103515245u + 12345u;
		where[i] = (sector_t)((seed >> 8) % (2 * 65536)) * 8;
		for (unsigned int j = 0; j < i; j++)
			if (where[j] == where[i])
				where[i] = (where[i] + 8) % (2 * 524288);
		stamp(page, 100 + i);
		KTEST_EXPECT_EQ(t, reserved_rw(where[i] < 524288 ? "ramblk0" : "ramblk1", WRITE,
					       where[i] % 524288, page), 0);
	}
	for (unsigned int i = 0; i < nr; i++) {
		KTEST_EXPECT_EQ(t, reserved_rw(where[i] < 524288 ? "ramblk0" : "ramblk1", READ,
					       where[i] % 524288, page), 0);
		KTEST_EXPECT_MSG(t, has_stamp(page, 100 + i, scratch), "block %u at %llu", i,
				 (unsigned long long)where[i]);
	}
	// Rotational 0: the swap code and the schedulers see memory.
	struct gendisk *disk = NULL;
	int partno;
	dev_t devt = blk_lookup_devt("ramblk0", 0);

	if (devt)
		disk = get_gendisk(devt, &partno);
	KTEST_EXPECT(t, disk && blk_queue_nonrot(disk->queue));
	if (disk) {
		struct module *owner = disk->fops->owner;

		put_disk(disk);
		module_put(owner);
	}
	KTEST_EXPECT_EQ(t, ktest_module_unload("ramblk"), 0L);

	// Without keep the range starts zeroed.
	KTEST_ASSERT(t, reserved_load("queue_mode=2 nr_disks=2 size_mb=256 mem_start_mb=128") == 0);
	for (const auto &s : spots) {
		KTEST_EXPECT_EQ(t, reserved_rw(s.disk, READ, s.sector, page), 0);
		KTEST_EXPECT(t, all_zero(page));
	}
	KTEST_EXPECT_EQ(t, ktest_module_unload("ramblk"), 0L);

	// Discard zeroes there; an injected error fails there.
	KTEST_ASSERT(t, reserved_load("queue_mode=1 size_mb=64 mem_start_mb=128 keep=1 discard=1 "
				      "error_sector=4096 error_sectors=8") == 0);
	stamp(page, 9);
	KTEST_EXPECT_EQ(t, reserved_rw("ramblk0", WRITE, 64, page), 0);
	dev_t d0 = blk_lookup_devt("ramblk0", 0);
	struct block_device *bdev = d0 ? bdget(d0) : NULL;

	KTEST_ASSERT(t, bdev && blkdev_get(bdev, FM_READ | FM_WRITE, NULL) == 0);
	KTEST_EXPECT_EQ(t, blkdev_issue_discard(bdev, 64, 8, GFP_KERNEL, 0), 0);
	blkdev_put(bdev, FM_READ | FM_WRITE);
	KTEST_EXPECT_EQ(t, reserved_rw("ramblk0", READ, 64, page), 0);
	KTEST_EXPECT(t, all_zero(page));
	KTEST_EXPECT_EQ(t, reserved_rw("ramblk0", WRITE, 4096, page), -EIO);
	KTEST_EXPECT_EQ(t, ktest_module_unload("ramblk"), 0L);
	__free_page(page);
	__free_page(scratch);
}

KTEST_SUITE(crash_ramblk_reserved, KTEST_CASE(kept_across_warm_reset));
