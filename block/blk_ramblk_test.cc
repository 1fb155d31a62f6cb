// The request path over the delivered memory disk (ramblk.ko, loaded from the image the build
// ships, norvo/ktest_module.h): merges counted in the disk's statistics, scheduler switches
// between batches of I/O, flush and FUA writes on each write-cache kind, and injected errors
// with the lines the submitter's log shows.
#include "blk_fixture.h"
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/ktest_module.h>
#include <norvo/genhd.h>
#include <norvo/slab.h>
#include <norvo/mm.h>
#include <norvo/string.h>
#include <norvo/errno.h>

KTEST_MODULE_IMAGE(ramblk);

namespace {

// A disk of the loaded module, reached as the block device objects would reach it.
struct ramblk_dev {
	struct gendisk *disk;
	struct inode inode;
	struct block_device bdev;
};

} // namespace

static int ramblk_load(const char *args)
{
	unsigned long len = (unsigned long)(ktest_module_ramblk_end - ktest_module_ramblk);
	void *copy;
	mm_segment_t old;
	int ret;

	if (find_module("ramblk"))
		return -EBUSY;
	copy = vmalloc(len);
	if (!copy)
		return -ENOMEM;
	memcpy(copy, ktest_module_ramblk, len);
	old = get_fs();
	set_fs(KERNEL_DS);
	ret = load_module_image(copy, len, ktest_user_str(args), 0);
	set_fs(old);
	return ret;
}

// The disk named, or null.
static struct ramblk_dev *ramblk_open(const char *name)
{
	dev_t devt = blk_lookup_devt(name, 0);
	struct ramblk_dev *d;
	int partno;

	if (!devt)
		return nullptr;
	d = (struct ramblk_dev *)kzalloc(sizeof(*d), GFP_KERNEL);
	if (!d)
		return nullptr;
	d->disk = get_gendisk(devt, &partno);
	if (!d->disk) {
		kfree(d);
		return nullptr;
	}
	d->inode.i_size = (loff_t)(get_capacity(d->disk) << 9);
	d->bdev.bd_dev = devt;
	d->bdev.bd_inode = &d->inode;
	d->bdev.bd_disk = d->disk;
	d->bdev.bd_queue = d->disk->queue;
	d->bdev.bd_part = &d->disk->part0;
	d->bdev.bd_contains = &d->bdev;
	return d;
}

// The lookup took the driver's module with the disk, as an opener's would.
static void ramblk_close(struct ramblk_dev *d)
{
	struct module *owner = d->disk->fops->owner;

	put_disk(d->disk);
	module_put(owner);
	kfree(d);
}

static void disk_stats_sum(struct hd_struct *part, struct disk_stats *sum)
{
	int cpu;

	memset(sum, 0, sizeof(*sum));
	for_each_possible_cpu(cpu) {
		struct disk_stats *s = per_cpu_ptr(part->dkstats, cpu);

		for (int d = 0; d < 2; d++) {
			sum->ios[d] += s->ios[d];
			sum->merges[d] += s->merges[d];
			sum->sectors[d] += s->sectors[d];
		}
	}
}

// nr bios of one page each from sector on, under one plug; each page holds its index.
static int ramblk_write_run(struct ramblk_dev *d, sector_t sector, int nr, struct blk_fix_done *done)
{
	struct blk_plug plug;

	blk_start_plug(&plug);
	for (int i = 0; i < nr; i++) {
		struct bio *bio = blk_fix_bio(nullptr, &d->bdev, sector + 8 * i, 1, 4096, &done[i]);

		if (!bio)
			return -ENOMEM;
		memset(page_address(bio->bi_io_vec[0].bv_page), i + 1, 4096);
		submit_bio(WRITE, bio);
	}
	blk_finish_plug(&plug);
	return 0;
}

static bool ramblk_read_check(struct ramblk_dev *d, sector_t sector, int nr)
{
	bool ok = true;

	for (int i = 0; i < nr && ok; i++) {
		struct bio *bio = blk_fix_bio(nullptr, &d->bdev, sector + 8 * i, 1, 4096, nullptr);
		struct page *page = bio->bi_io_vec[0].bv_page;
		const unsigned char *p = (const unsigned char *)page_address(page);

		bio_get(bio);
		if (submit_bio_wait(READ, bio))
			ok = false;
		for (int k = 0; k < 4096; k++)
			if (p[k] != (unsigned char)(i + 1))
				ok = false;
		bio_put(bio);
		bio_put(bio);
		__free_page(page);
	}
	return ok;
}

// 64 adjacent pages under a plug become requests of at most 255 sectors: 31 pages each, so three
// requests and 61 merges, whichever scheduler runs; the data read back is what was written.
static void ramblk_merges_across_switches(struct ktest *t)
{
	static const char *const scheds[] = { "noop", "deadline", "noop" };
	struct ramblk_dev *d;
	KTEST_BIG(struct blk_fix_done, done, 64);

	KTEST_ASSERT(t, ramblk_load("") == 0);
	d = ramblk_open("ramblk0");
	KTEST_ASSERT(t, d);
	KTEST_EXPECT(t, d->disk->queue->request_fn != nullptr);
	for (unsigned int s = 0; s < ARRAY_SIZE(scheds); s++) {
		struct disk_stats before, after;
		sector_t start = 4096 + 1024 * s;

		KTEST_EXPECT_EQ(t, elevator_change(d->disk->queue, scheds[s]), 0);
		KTEST_EXPECT_STREQ(t, d->disk->queue->elevator->type->elevator_name, scheds[s]);
		memset(done, 0, sizeof(done));
		disk_stats_sum(&d->disk->part0, &before);
		KTEST_ASSERT(t, ramblk_write_run(d, start, 64, done) == 0);
		for (int i = 0; i < 64; i++) {
			KTEST_EXPECT_MSG(t, done[i].calls == 1 && done[i].error == 0,
					 "%s: bio %d: %d %d", scheds[s], i, done[i].calls, done[i].error);
		}
		disk_stats_sum(&d->disk->part0, &after);
		KTEST_EXPECT_MSG(t, after.ios[WRITE] - before.ios[WRITE] == 3, "%s: %lu writes",
				 scheds[s], after.ios[WRITE] - before.ios[WRITE]);
		KTEST_EXPECT_MSG(t, after.merges[WRITE] - before.merges[WRITE] == 61, "%s: %lu merges",
				 scheds[s], after.merges[WRITE] - before.merges[WRITE]);
		KTEST_EXPECT_EQ(t, after.sectors[WRITE] - before.sectors[WRITE], 512);
		KTEST_EXPECT(t, ramblk_read_check(d, start, 64));
	}
	KTEST_EXPECT_EQ(t, part_in_flight(&d->disk->part0), 0);
	ramblk_close(d);
	KTEST_EXPECT_EQ(t, ktest_module_unload("ramblk"), 0);
}

// Flush and FUA writes complete on every write-cache kind, on both queue kinds; an empty flush
// too. (The order of their steps is the fixture suite's: block_flush.)
static void ramblk_flush_fua_writes(struct ktest *t)
{
	static const char *const args[] = { "write_cache=0", "write_cache=1", "write_cache=2" };
	static const unsigned int rws[] = { (unsigned int)WRITE_FUA, (unsigned int)WRITE_FLUSH,
					    (unsigned int)WRITE_FLUSH_FUA };

	static const char *const disks[] = { "ramblk0", "ramblk1" };

	for (const char *a : args) {
		KTEST_ASSERT(t, ramblk_load(a) == 0);
		for (const char *name : disks) {
			struct ramblk_dev *d = ramblk_open(name);

			KTEST_ASSERT(t, d);
			for (unsigned int rw : rws) {
				struct blk_fix_done done = {};

				submit_bio((int)rw, blk_fix_bio(nullptr, &d->bdev, 64, 1, 4096, &done));
				KTEST_EXPECT_MSG(t, done.calls == 1 && done.error == 0,
						 "%s %s rw %#x: %d %d", a, name, rw, done.calls,
						 done.error);
			}
			KTEST_EXPECT_EQ(t, blkdev_issue_flush(&d->bdev, GFP_KERNEL, nullptr), 0);
			ramblk_close(d);
		}
		KTEST_EXPECT_EQ(t, ktest_module_unload("ramblk"), 0);
	}
}

// Errors injected on sectors 2048-2055 reach the submitter: the request-based disk's requests
// report "I/O error" with the disk and sector; neighbouring I/O succeeds.
static void ramblk_injected_errors(struct ktest *t)
{
	static const struct {
		const char *disk;
		sector_t sector;
		int want;
		int lines;
	} cases[] = {
		{ "ramblk0", 2048, -EIO, 1 },
		{ "ramblk0", 2056, 0, 0 },
		{ "ramblk0", 2040, 0, 0 },
		{ "ramblk1", 2048, -EIO, 0 },
	};

	KTEST_ASSERT(t, ramblk_load("error_sector=2048 error_sectors=8") == 0);
	for (const auto &c : cases) {
		struct ramblk_dev *d = ramblk_open(c.disk);
		struct blk_fix_done done = {};
		struct ktest_log log;
		char line[80];

		KTEST_ASSERT(t, d);
		snprintf(line, sizeof(line), "blk_update_request: I/O error, dev %s, sector %llu", c.disk,
			 (unsigned long long)c.sector);
		ktest_log_start(&log);
		submit_bio(READ, blk_fix_bio(nullptr, &d->bdev, c.sector, 1, 4096, &done));
		KTEST_EXPECT_MSG(t, done.calls == 1 && done.error == c.want, "%s at %llu: %d %d",
				 c.disk, (unsigned long long)c.sector, done.calls, done.error);
		KTEST_EXPECT_MSG(t, ktest_log_count(&log, line) == c.lines, "\"%s\" not %d times", line,
				 c.lines);
		ramblk_close(d);
	}
	KTEST_EXPECT_EQ(t, ktest_module_unload("ramblk"), 0);
}

KTEST_SUITE(block_ramblk, KTEST_CASE(ramblk_merges_across_switches),
	    KTEST_CASE(ramblk_flush_fua_writes), KTEST_CASE(ramblk_injected_errors));
