// Block ioctls and range requests on a bio-based disk that records the bios it is sent: how a
// discard is cut at granules, what completion answers count as failure, zero-out's pages, the
// range and partition checks (none may wrap), and the queries.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/genhd.h>
#include <norvo/blkdev.h>
#include <norvo/blkpg.h>
#include <norvo/bio.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/mutex.h>
#include <norvo/fs.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <asm/pgtable.h>

// Drives the ioctls and the discard and zero-out calls against a fake disk whose request function
// notes each bio and completes it at once with a chosen answer. A test builds the disk with
// kt_setup, sets queue limits and flags, clears kt_nr_recs before a call, then compares the return
// value and the recorded bios with a table. The recorder and the answer are globals shared by all
// tests, so a test that changes kt_answer puts it back. Each test ends in kt_teardown, even when
// the setup failed halfway.
struct kt_bio_rec {
	sector_t sector;
	unsigned int sectors;
	unsigned int rw;
	bool zero_pages;	// every segment was the zero page
};

// Bios past the sixteenth are completed but neither stored nor counted. The largest count a test
// expects is 4, so a surplus still shows.
#define KT_RECS 16
static struct kt_bio_rec kt_recs[KT_RECS];
static int kt_nr_recs;
// The status every bio completes with; 0 is success.
static int kt_answer;

static void kt_make_request(struct request_queue *, struct bio *bio)
{
	if (kt_nr_recs < KT_RECS) {
		struct kt_bio_rec *r = &kt_recs[kt_nr_recs++];
		struct bvec_iter iter;
		struct bio_vec bv;

		r->sector = bio->bi_iter.bi_sector;
		r->sectors = bio->bi_iter.bi_size >> 9;
		r->rw = bio->bi_rw;
		r->zero_pages = true;
		// A discard carries no data pages to look at, so zero_pages stays true for it and means
		// something only for writes.
		if (!(bio->bi_rw & REQ_DISCARD))
			bio_for_each_segment(bv, bio, iter)
				if (bv.bv_page != virt_to_page(empty_zero_page))
					r->zero_pages = false;
	}
	// Completes inside the submission, so by the time a blkdev_issue call returns, its bios are
	// all recorded and answered.
	bio_endio(bio, kt_answer);
}

static const struct block_device_operations kt_fops = {};

struct kt_fixture {
	int major;
	struct request_queue *q;
	struct gendisk *disk;
	struct block_device whole, part;
	struct inode *inode;	// the whole disk's size, as the device file system keeps it
};

static bool kt_setup(struct ktest *t, struct kt_fixture *f, sector_t capacity)
{
	// Cleared first, so that kt_teardown can tell from null pointers and a zero major what was
	// never set up.
	memset(f, 0, sizeof(*f));
	// Major 0 asks for a free number, which comes back as a positive value; an error is negative.
	f->major = register_blkdev(0, "kt-ioctl");
	KTEST_EXPECT_GT(t, f->major, 0);
	f->q = blk_alloc_queue(GFP_KERNEL);
	KTEST_EXPECT(t, f->q != NULL);
	if (f->major <= 0 || !f->q)
		return false;
	blk_queue_make_request(f->q, kt_make_request);
	blk_queue_max_hw_sectors(f->q, 4096);
	blk_queue_max_segments(f->q, 256);
	// Sixteen minors: the whole disk and partitions 1 to 15, which is why partition_ops expects
	// number 16 to be refused.
	f->disk = alloc_disk(16);
	KTEST_EXPECT(t, f->disk != NULL);
	if (!f->disk)
		return false;
	f->disk->major = f->major;
	f->disk->fops = &kt_fops;
	f->disk->queue = f->q;
	strlcpy(f->disk->disk_name, "ktio", sizeof(f->disk->disk_name));
	set_capacity(f->disk, capacity);
	add_disk(f->disk);

	// Block-device records as an open of the disk and of a partition would hold them.
	f->whole.bd_disk = f->disk;
	f->whole.bd_part = &f->disk->part0;
	f->whole.bd_contains = &f->whole;
	f->whole.bd_queue = f->q;
	f->whole.bd_block_size = 512;
	f->inode = (struct inode *)kzalloc(sizeof(*f->inode), GFP_KERNEL);
	KTEST_EXPECT(t, f->inode != NULL);
	if (!f->inode)
		return false;
	// Kept by hand beside the capacity, because the size ioctls read the inode; a test that
	// changes one must change the other.
	f->inode->i_size = (loff_t)capacity << 9;
	f->whole.bd_inode = f->inode;
	mutex_init(&f->whole.bd_mutex);
	// A copy of the whole disk's record that shares its inode and part0. Its address differs from
	// bd_contains, and that alone makes the ioctls treat it as a partition.
	f->part = f->whole;
	f->part.bd_contains = &f->whole;
	// The copied mutex is set up afresh, since a mutex must not be used as a byte copy of another.
	mutex_init(&f->part.bd_mutex);
	kt_nr_recs = 0;
	kt_answer = 0;
	return true;
}

static void kt_teardown(struct kt_fixture *f)
{
	kfree(f->inode);
	// A disk that exists has also been added, as kt_setup has no exit between the two steps, so
	// del_gendisk always has an add to undo. The queue goes after the disk that uses it.
	if (f->disk) {
		del_gendisk(f->disk);
		put_disk(f->disk);
	}
	if (f->q)
		blk_cleanup_queue(f->q);
	if (f->major > 0)
		unregister_blkdev(f->major, "kt-ioctl");
}

static void discard_splits(struct ktest *t)
{
	// The bios of a row cover its range without gaps. In the second row, 3 + 8 ends at 11 and is
	// pulled back to 8, giving 5 sectors, then 8, then the last 3. In the third, granules begin at
	// 2 and 10, so an end at 8 is pulled back to 2.
	static const struct {
		bool discard, secure_ok;
		unsigned int granularity, alignment, max;	// bytes, bytes, sectors
		unsigned long flags;
		sector_t start, nr;
		int ret;
		int nbios;
		struct { sector_t sector; unsigned int sectors; } bios[3];
	} cases[] = {
		{ true, false, 4096, 0, 12, 0, 0, 16, 0, 2, { { 0, 8 }, { 8, 8 } } },
		// The maximum rounds down to whole granules (12 to 8); a split is pulled back to
		// the aligned sector below.
		{ true, false, 4096, 0, 12, 0, 3, 16, 0, 3, { { 3, 5 }, { 8, 8 }, { 16, 3 } } },
		// Granules start two sectors in: the first bio ends at the first of them.
		{ true, false, 4096, 1024, 12, 0, 0, 16, 0, 3, { { 0, 2 }, { 2, 8 }, { 10, 6 } } },
		{ true, false, 512, 0, 0x1000000, 0, 0, 16, 0, 1, { { 0, 16 } } },
		{ false, false, 4096, 0, 12, 0, 0, 16, -EOPNOTSUPP, 0, {} },
		// A maximum below one granule leaves nothing to send.
		{ true, false, 4096, 0, 4, 0, 0, 16, -EOPNOTSUPP, 0, {} },
		{ true, false, 4096, 0, 12, BLKDEV_DISCARD_SECURE, 0, 16, -EOPNOTSUPP, 0, {} },
		{ true, true, 4096, 0, 16, BLKDEV_DISCARD_SECURE, 0, 16, 0, 1, { { 0, 16 } } },
	};
	struct kt_fixture f;

	if (!kt_setup(t, &f, 1 << 16))
		goto out;
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		// Rows only ever set these flags, so those of the row before must go first.
		f.q->queue_flags &= ~((1UL << QF_DISCARD) | (1UL << QF_SECDISCARD));
		if (cases[i].discard)
			queue_flag_set(QF_DISCARD, f.q);
		if (cases[i].secure_ok)
			queue_flag_set(QF_SECDISCARD, f.q);
		f.q->limits.discard_granularity = cases[i].granularity;
		f.q->limits.discard_alignment = cases[i].alignment;
		f.q->limits.max_discard_sectors = cases[i].max;
		kt_nr_recs = 0;
		KTEST_EXPECT_EQ(t, blkdev_issue_discard(&f.whole, cases[i].start, cases[i].nr,
							GFP_KERNEL, cases[i].flags),
				cases[i].ret);
		KTEST_EXPECT_EQ(t, kt_nr_recs, cases[i].nbios);
		// Bounded by both counts, so a missing bio fails the count check above without stale
		// records being compared too.
		for (int b = 0; b < cases[i].nbios && b < kt_nr_recs; b++) {
			KTEST_EXPECT_EQ(t, kt_recs[b].sector, cases[i].bios[b].sector);
			KTEST_EXPECT_EQ(t, kt_recs[b].sectors, cases[i].bios[b].sectors);
			KTEST_EXPECT(t, kt_recs[b].rw & REQ_DISCARD);
			// The two flags are different bits, so both sides are reduced to 0 or 1 before they
			// are compared.
			KTEST_EXPECT_EQ(t, !!(kt_recs[b].rw & REQ_SECURE),
					!!(cases[i].flags & BLKDEV_DISCARD_SECURE));
		}
	}
out:
	kt_teardown(&f);
}

static void completion_answers(struct ktest *t)
{
	static const struct {
		int answer, ret;
	} cases[] = {
		{ 0, 0 },
		{ -EOPNOTSUPP, 0 },	// a device may turn part of a discard down
		{ -EIO, -EIO },
	};
	struct kt_fixture f;

	if (!kt_setup(t, &f, 1 << 16))
		goto out;
	queue_flag_set(QF_DISCARD, f.q);
	f.q->limits.discard_granularity = 4096;
	// One 4096-byte granule to a bio, so the 32 sectors below make four bios.
	f.q->limits.max_discard_sectors = 8;
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		kt_answer = cases[i].answer;
		kt_nr_recs = 0;
		KTEST_EXPECT_EQ(t, blkdev_issue_discard(&f.whole, 0, 32, GFP_KERNEL, 0),
				cases[i].ret);
		// Four even with -EIO: the first failure does not stop the remaining bios from being sent.
		KTEST_EXPECT_EQ(t, kt_nr_recs, 4);
	}
	kt_answer = 0;
out:
	kt_teardown(&f);
}

static void zeroout_pages(struct ktest *t)
{
	struct kt_fixture f;

	if (!kt_setup(t, &f, 1 << 16))
		goto out;
	// Neither discard nor write-same: zero pages, at most 256 to a bio.
	KTEST_EXPECT_EQ(t, blkdev_issue_zeroout(&f.whole, 100, 2400, GFP_KERNEL, true), 0);
	// With 4096-byte pages, 256 pages are 2048 sectors, so the second bio starts at 100 + 2048 =
	// 2148 and carries the other 352.
	KTEST_EXPECT_EQ(t, kt_nr_recs, 2);
	if (kt_nr_recs == 2) {
		KTEST_EXPECT_EQ(t, kt_recs[0].sector, 100ull);
		KTEST_EXPECT_EQ(t, kt_recs[0].sectors, 2048u);
		KTEST_EXPECT_EQ(t, kt_recs[1].sector, 2148ull);
		KTEST_EXPECT_EQ(t, kt_recs[1].sectors, 352u);
		KTEST_EXPECT(t, kt_recs[0].zero_pages && kt_recs[1].zero_pages);
		KTEST_EXPECT(t, kt_recs[0].rw & REQ_WRITE);
	}
	// A discard that reads back as zeros serves when allowed.
	queue_flag_set(QF_DISCARD, f.q);
	// All three limits matter: the discard must be possible, fit the range and be declared to read
	// back as zeros.
	f.q->limits.discard_granularity = 512;
	f.q->limits.max_discard_sectors = 4096;
	f.q->limits.discard_zeroes_data = 1;
	kt_nr_recs = 0;
	KTEST_EXPECT_EQ(t, blkdev_issue_zeroout(&f.whole, 0, 64, GFP_KERNEL, true), 0);
	KTEST_EXPECT(t, kt_nr_recs == 1 && (kt_recs[0].rw & REQ_DISCARD));
	kt_nr_recs = 0;
	// Same queue, but with discard not allowed: the zeros must be written although a discard would
	// do.
	KTEST_EXPECT_EQ(t, blkdev_issue_zeroout(&f.whole, 0, 64, GFP_KERNEL, false), 0);
	KTEST_EXPECT(t, kt_nr_recs == 1 && !(kt_recs[0].rw & REQ_DISCARD));
	// A failed write is the caller's error.
	kt_answer = -EIO;
	KTEST_EXPECT_EQ(t, blkdev_issue_zeroout(&f.whole, 0, 8, GFP_KERNEL, false), -EIO);
	kt_answer = 0;
out:
	kt_teardown(&f);
}

static void range_checks(struct ktest *t)
{
	// Offsets and lengths are in bytes on a device of 8192 sectors. In the wrapping discard, 4096
	// + 0xfffffffffffff000 is 0 in 64 bits, which a plain sum would accept; compared in sectors,
	// the length far exceeds the 8184 left after sector 8.
	static const struct {
		unsigned int cmd;
		fmode_t mode;
		u64 start, len;
		int ret;
		int nbios;
	} cases[] = {
		{ BLKIO_DISCARD, 0x1, 0, 4096, -EBADF, 0 },		// not open for writing
		{ BLKIO_DISCARD, 0x3, 513, 4096, -EINVAL, 0 },
		{ BLKIO_DISCARD, 0x3, 512, 100, -EINVAL, 0 },
		{ BLKIO_DISCARD, 0x3, 0, 8192ull << 9, 0, 1 },		// the whole device
		{ BLKIO_DISCARD, 0x3, 512, 8192ull << 9, -EINVAL, 0 },	// one sector past the end
		// A length that would wrap the sum back inside the device.
		{ BLKIO_DISCARD, 0x3, 4096, 0xfffffffffffff000ull, -EINVAL, 0 },
		{ BLKIO_ZERO_OUT, 0x3, 0xfffffffffffffe00ull, 1024, -EINVAL, 0 },
		{ BLKIO_ZERO_OUT, 0x1, 0, 512, -EBADF, 0 },
		{ BLKIO_ZERO_OUT, 0x3, 1024, 512, 0, 1 },
	};
	struct kt_fixture f;
	u64 range[2];

	if (!kt_setup(t, &f, 8192))
		goto out;
	queue_flag_set(QF_DISCARD, f.q);
	f.q->limits.discard_granularity = 512;
	// Far above the device's size, so a discard of the whole device stays one bio.
	f.q->limits.max_discard_sectors = 1 << 20;
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		range[0] = cases[i].start;
		range[1] = cases[i].len;
		kt_nr_recs = 0;
		KTEST_EXPECT_EQ(t, blkdev_ioctl(&f.whole, cases[i].mode, cases[i].cmd,
						(unsigned long)ktest_user_ptr(range)),
				cases[i].ret);
		// A refused range must not have sent anything, which the return value alone would not
		// show.
		KTEST_EXPECT_EQ(t, kt_nr_recs, cases[i].nbios);
	}
out:
	kt_teardown(&f);
}

// Wraps the two nested structures the ioctl expects, each behind a user pointer, and opens for
// reading and writing. Start and length are in bytes.
static long blkpg(struct block_device *bdev, int op, s64 start, s64 length, int pno)
{
	static struct blkpg_partition p;
	static struct blkpg_ioctl_arg a;

	memset(&p, 0, sizeof(p));
	p.start = start;
	p.length = length;
	p.pno = pno;
	a.op = op;
	a.data = ktest_user_ptr(&p);
	return blkdev_ioctl(bdev, 0x3, BLKIO_PARTITION_OP, (unsigned long)ktest_user_ptr(&a));
}

static void partition_ops(struct ktest *t)
{
	// Rows build on each other, so their order matters: p1 takes sectors 2048 to 6143, p2 6144 to
	// 7167 and p3 0 to 2047. The repeated add of p3 meets its own extent in the overlap walk and
	// gets -EBUSY there.
	static const struct {
		int op;
		s64 start, length;
		int pno;
		long ret;
	} cases[] = {
		{ BLKPG_ADD_PARTITION, 2048 << 9, 4096 << 9, 1, 0 },
		// Touching the end of p1 is no overlap; one sector into it is.
		{ BLKPG_ADD_PARTITION, 6144 << 9, 1024 << 9, 2, 0 },
		{ BLKPG_ADD_PARTITION, 6143 << 9, 16 << 9, 3, -EBUSY },
		{ BLKPG_ADD_PARTITION, 0, 2049 << 9, 3, -EBUSY },
		{ BLKPG_ADD_PARTITION, 0, 2048 << 9, 3, 0 },
		{ BLKPG_ADD_PARTITION, 0, 2048 << 9, 3, -EBUSY },		// slot taken
		{ BLKPG_ADD_PARTITION, -512, 1024, 4, -EINVAL },
		{ BLKPG_ADD_PARTITION, 8192 << 9, 0, 4, -EINVAL },
		{ BLKPG_ADD_PARTITION, 8192 << 9, -1024, 4, -EINVAL },
		{ BLKPG_ADD_PARTITION, S64_MAX - 511, 1024, 4, -EINVAL },	// the sum wraps
		{ BLKPG_ADD_PARTITION, 8192 << 9, 1024, 0, -EINVAL },
		{ BLKPG_ADD_PARTITION, 8192 << 9, 1024, 16, -EINVAL },	// beyond minors
		{ 9, 8192 << 9, 1024, 4, -EINVAL },
	};
	struct kt_fixture f;
	struct hd_struct *part;

	if (!kt_setup(t, &f, 1 << 16))
		goto out;
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++)
		KTEST_EXPECT_MSG(t, blkpg(&f.whole, cases[i].op, cases[i].start, cases[i].length,
					  cases[i].pno) == cases[i].ret, "case %u", i);
	// Reads p2 back to show that bytes became sectors and that the refused rows after it left it
	// alone.
	part = disk_get_part(f.disk, 2);
	KTEST_EXPECT(t, part != NULL);
	if (part) {
		KTEST_EXPECT_EQ(t, part->start_sect, 6144ull);
		KTEST_EXPECT_EQ(t, part_nr_sects_read(part), 1024ull);
		// Only on the whole disk.
		f.part.bd_part = part;
		// Number and range are free, so the refusal can only come from the node being a partition.
		KTEST_EXPECT_EQ(t, blkpg(&f.part, BLKPG_ADD_PARTITION, 9000 << 9, 512, 5),
				(long)-EINVAL);
		// Drops the reference disk_get_part took, before the teardown removes the disk.
		put_device(part_to_dev(part));
	}
out:
	kt_teardown(&f);
}

static void queries(struct ktest *t)
{
	static const struct {
		unsigned int cmd;
		unsigned long long want;
	} gets[] = {
		{ BLKIO_GET_SECTORS, 8192 },
		{ BLKIO_GET_BYTES, 8192ull << 9 },
		{ BLKIO_GET_LOGICAL_BLOCK, 512 },
		{ BLKIO_GET_ROTATIONAL, 1 },
		{ BLKIO_GET_MAX_SECTORS, 4096 },
		{ BLKIO_GET_RO, 0 },
		{ BLKIO_GET_BLOCK_SIZE, 512 },
		{ BLKIO_GET_READAHEAD, 256 },
		{ BLKIO_GET_DISCARD_ZEROES, 0 },
	};
	struct kt_fixture f;
	// The answers are two to eight bytes wide and land at the start of the union. Clearing it
	// first lets one 64-bit read compare them all on a little-endian machine.
	union {
		unsigned long long ull;
		unsigned char bytes[8];
	} v;

	if (!kt_setup(t, &f, 8192))
		goto out;
	for (unsigned int i = 0; i < ARRAY_SIZE(gets); i++) {
		v.ull = 0;
		KTEST_EXPECT_EQ(t, blkdev_ioctl(&f.whole, 0x1, gets[i].cmd,
						(unsigned long)ktest_user_ptr(&v)), 0);
		KTEST_EXPECT_MSG(t, v.ull == gets[i].want, "command %x: %llu", gets[i].cmd, v.ull);
	}
	set_disk_ro(f.disk, 1);
	v.ull = 0;
	KTEST_EXPECT_EQ(t, blkdev_ioctl(&f.whole, 0x1, BLKIO_GET_RO, (unsigned long)ktest_user_ptr(&v)), 0);
	KTEST_EXPECT_EQ(t, v.ull, 1ull);

	// A null argument is refused before anything is written. For the geometry it is also tested
	// before the driver's hook, so only the next call, with a real pointer, reaches the -ENOTTY of
	// a driver without getgeo.
	KTEST_EXPECT_EQ(t, blkdev_ioctl(&f.whole, 0x1, BLKIO_GET_READAHEAD, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, blkdev_ioctl(&f.whole, 0x1, BLKIO_GET_GEOMETRY, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, blkdev_ioctl(&f.whole, 0x1, BLKIO_GET_GEOMETRY,
					(unsigned long)ktest_user_ptr(&v)), -ENOTTY);
	// An unknown command goes to the driver, and kt_fops has no ioctl hook.
	KTEST_EXPECT_EQ(t, blkdev_ioctl(&f.whole, 0x1, 0x4242, 0), -ENOTTY);
	KTEST_EXPECT_EQ(t, blkdev_ioctl(&f.part, 0x1, BLKIO_REREAD_PARTS, 0), -EINVAL);
	// Held by the test itself: a reread that waited for the mutex would hang here instead of
	// returning -EBUSY.
	mutex_lock(&f.whole.bd_mutex);
	KTEST_EXPECT_EQ(t, blkdev_ioctl(&f.whole, 0x1, BLKIO_REREAD_PARTS, 0), -EBUSY);
	mutex_unlock(&f.whole.bd_mutex);

	// 2 TiB no longer fit the 32-bit count; the byte count still does.
	set_capacity(f.disk, 1ull << 32);
	// 2^32 sectors of 512 bytes are 2^41 bytes.
	f.inode->i_size = 1ll << 41;
	KTEST_EXPECT_EQ(t, blkdev_ioctl(&f.whole, 0x1, BLKIO_GET_SECTORS,
					(unsigned long)ktest_user_ptr(&v)), -EFBIG);
	KTEST_EXPECT_EQ(t, blkdev_ioctl(&f.whole, 0x1, BLKIO_GET_BYTES,
					(unsigned long)ktest_user_ptr(&v)), 0);
	KTEST_EXPECT_EQ(t, v.ull, 1ull << 41);
out:
	kt_teardown(&f);
}

KTEST_SUITE(block_ioctl, KTEST_CASE(discard_splits), KTEST_CASE(completion_answers),
	    KTEST_CASE(zeroout_pages), KTEST_CASE(range_checks), KTEST_CASE(partition_ops),
	    KTEST_CASE(queries));
