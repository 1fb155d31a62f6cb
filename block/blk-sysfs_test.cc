// The "queue" directory of a disk as an administrator meets it: what each file reads, what a
// write changes and what it refuses, on a request-based and a bio-based queue.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/genhd.h>
#include <norvo/blkdev.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>

#define SYS "/kt-blkq-sys"

static const struct block_device_operations kt_fops = {};
static DEFINE_SPINLOCK(kt_queue_lock);

// Nothing is ever queued: the files are all the cases look at.
static void kt_request_fn(struct request_queue *)
{
}

static void kt_make_request(struct request_queue *, struct bio *)
{
}

static struct gendisk *kt_queue_disk(int major, const char *name, int first_minor,
				     struct request_queue *q)
{
	struct gendisk *disk = alloc_disk(1);

	if (!disk)
		return NULL;
	disk->major = major;
	disk->first_minor = first_minor;
	disk->fops = &kt_fops;
	disk->queue = q;
	strlcpy(disk->disk_name, name, sizeof(disk->disk_name));
	set_capacity(disk, 2048);
	add_disk(disk);
	return disk;
}

// One step of a case: write `write` (when set) and expect `result`; then read back `expect`.
struct kt_step {
	const char *file;
	const char *write;
	long result;
	const char *expect;
};

static void run_steps(struct ktest *t, const char *disk, const struct kt_step *steps, size_t n)
{
	char path[128], buf[128];

	for (size_t i = 0; i < n; i++) {
		snprintf(path, sizeof(path), SYS "/block/%s/queue/%s", disk, steps[i].file);
		if (steps[i].write) {
			long got = ktest_write_file(path, steps[i].write, strlen(steps[i].write));

			KTEST_EXPECT_MSG(t, got == steps[i].result, "%s <- %s: %ld", steps[i].file,
					 steps[i].write, got);
		}
		if (steps[i].expect) {
			long got = ktest_read_file(path, buf, sizeof(buf));

			KTEST_EXPECT_MSG(t, got > 0, "%s: %ld", steps[i].file, got);
			if (got > 0)
				KTEST_EXPECT_MSG(t, !strcmp(buf, steps[i].expect), "%s: \"%s\"",
						 steps[i].file, buf);
		}
	}
}

static void request_queue_files(struct ktest *t)
{
	static const struct kt_step steps[] = {
		{ "nr_requests", NULL, 0, "128\n" },
		{ "nr_requests", "2\n", 2, "4\n" },
		{ "nr_requests", "abc", -EINVAL, "4\n" },
		{ "nr_requests", "64", 2, "64\n" },
		{ "max_hw_sectors_kb", NULL, 0, "64\n" },
		{ "max_sectors_kb", "4", 1, "4\n" },
		{ "max_sectors_kb", "3", -EINVAL, "4\n" },
		{ "max_sectors_kb", "65", -EINVAL, "4\n" },
		{ "max_sectors_kb", "64\n", 3, "64\n" },
		{ "max_hw_sectors_kb", "8", -EACCES, NULL },	// read-only: refused at open
		{ "nomerges", "1", 1, "1\n" },
		{ "nomerges", "2", 1, "2\n" },
		{ "nomerges", "7", 1, "1\n" },
		{ "nomerges", "0", 1, "0\n" },
		{ "rq_affinity", NULL, 0, "1\n" },
		{ "rq_affinity", "2", 1, "2\n" },
		{ "rq_affinity", "5", 1, "2\n" },
		{ "rq_affinity", "0", 1, "0\n" },
		{ "rotational", "0", 1, "0\n" },
		{ "rotational", "9", 1, "1\n" },
		{ "iostats", "0", 1, "0\n" },
		{ "iostats", "1", 1, "1\n" },
		{ "add_random", "0", 1, "0\n" },
		{ "read_ahead_kb", "256", 3, "256\n" },
		{ "read_ahead_kb", "-1", -EINVAL, "256\n" },
		{ "logical_block_size", NULL, 0, "4096\n" },
		{ "hw_sector_size", NULL, 0, "4096\n" },
		{ "physical_block_size", NULL, 0, "4096\n" },
		{ "max_segment_size", NULL, 0, "4096\n" },
		{ "discard_max_bytes", NULL, 0, "4294967296\n" },
		{ "discard_zeroes_data", NULL, 0, "0\n" },
		{ "write_same_max_bytes", NULL, 0, "0\n" },
	};
	int major = register_blkdev(0, "kt-blkq");
	struct request_queue *q;
	struct gendisk *disk;

	KTEST_ASSERT(t, major > 0 && ktest_sysfs_at(t, SYS));
	q = blk_init_queue(kt_request_fn, &kt_queue_lock);
	KTEST_ASSERT(t, q);
	blk_queue_max_hw_sectors(q, 128);
	blk_queue_logical_block_size(q, 4096);
	blk_queue_max_discard_sectors(q, 0x800000);
	// Without clustering the segment size reads as a page, whatever the limit.
	q->limits.cluster = 0;
	disk = kt_queue_disk(major, "ktq0", 0, q);
	KTEST_ASSERT(t, disk);
	run_steps(t, "ktq0", steps, ARRAY_SIZE(steps));
	KTEST_EXPECT_EQ(t, q->limits.max_sectors, 128u);
	KTEST_EXPECT(t, !blk_queue_flag(q, QF_NOMERGES) && !blk_queue_flag(q, QF_NOXMERGES));
	// The elevator's own directory sits beside the files.
	KTEST_EXPECT(t, S_ISDIR(ktest_mode_of(SYS "/block/ktq0/queue/iosched")));
	KTEST_EXPECT(t, S_ISLNK(ktest_mode_of(SYS "/block/ktq0/bdi")));

	del_gendisk(disk);
	blk_cleanup_queue(q);
	put_disk(disk);
	KTEST_EXPECT_EQ(t, ktest_mode_of(SYS "/block/ktq0"), 0u);
	unregister_blkdev(major, "kt-blkq");
}

static void bio_queue_files(struct ktest *t)
{
	static const struct kt_step steps[] = {
		{ "nr_requests", "8", -EINVAL, NULL },
		{ "logical_block_size", NULL, 0, "512\n" },
		{ "max_sectors_kb", "4", 1, "4\n" },
		{ "scheduler", NULL, 0, "none\n" },
	};
	int major = register_blkdev(0, "kt-blkq");
	struct request_queue *q;
	struct gendisk *disk;

	KTEST_ASSERT(t, major > 0 && ktest_sysfs_at(t, SYS));
	q = blk_alloc_queue(GFP_KERNEL);
	KTEST_ASSERT(t, q);
	blk_queue_make_request(q, kt_make_request);
	disk = kt_queue_disk(major, "ktq1", 0, q);
	KTEST_ASSERT(t, disk);
	run_steps(t, "ktq1", steps, ARRAY_SIZE(steps));
	// A bio-based queue has no elevator directory.
	KTEST_EXPECT_EQ(t, ktest_mode_of(SYS "/block/ktq1/queue/iosched"), 0u);
	del_gendisk(disk);
	blk_cleanup_queue(q);
	put_disk(disk);
	unregister_blkdev(major, "kt-blkq");
}

KTEST_SUITE(blk_sysfs, KTEST_CASE(request_queue_files), KTEST_CASE(bio_queue_files));
