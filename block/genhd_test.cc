// Disks as the rest of the system sees them: block majors and /proc/devices, disk and partition
// numbers (extended ones from major 259), the partition table's lookups and walks, the sysfs
// directories and attributes, /proc/partitions and /proc/diskstats, devtmpfs block nodes, and
// re-reading a table that reaches past the disk's end.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_log.h>
#include <norvo/genhd.h>
#include <norvo/blkdev.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/stat.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/syscalls.h>
#include "genhd_internal.h"
#include "partitions/check.h"
#include "partitions/msdos_fixture.h"

#define SYS "/kt-blk-sys"
#define PROC "/kt-blk-proc"
#define DEV "/kt-blk-dev"

static const struct block_device_operations kt_fops = {};

// A disk of `minors` numbers under a major of its own, added with the given capacity.
static struct gendisk *kt_disk(int major, const char *name, int minors, int first_minor,
			       int flags, sector_t capacity, bool add = true)
{
	struct gendisk *disk = alloc_disk(minors);

	if (!disk)
		return NULL;
	disk->major = major;
	disk->first_minor = first_minor;
	disk->flags |= flags;
	disk->fops = &kt_fops;
	strlcpy(disk->disk_name, name, sizeof(disk->disk_name));
	set_capacity(disk, capacity);
	if (add)
		add_disk(disk);
	return disk;
}

static void kt_disk_gone(struct gendisk *disk)
{
	del_gendisk(disk);
	put_disk(disk);
}

static long read_sys(const char *rel, char *buf, size_t size)
{
	char path[128];

	snprintf(path, sizeof(path), "%s/%s", SYS, rel);
	return ktest_read_file(path, buf, size);
}

// ---- majors -------------------------------------------------------------------------------------

static void majors(struct ktest *t)
{
	struct ktest_log log;
	int got[256], n = 0, r;
	char *buf = (char *)kmalloc(8192, GFP_KERNEL);

	KTEST_ASSERT(t, buf);
	// The highest free bucket first, going down.
	KTEST_EXPECT_EQ(t, register_blkdev(0, "kt-a"), 254);
	KTEST_EXPECT_EQ(t, register_blkdev(0, "kt-b"), 253);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, register_blkdev(254, "kt-c"), -EBUSY);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "register_blkdev: cannot get major 254 for kt-c"), 1);

	// 300 sits in bucket 45, which no dynamic major may then take; 259 ("blkext") holds 4.
	KTEST_EXPECT_EQ(t, register_blkdev(300, "kt-300-with-a-long-name"), 0);
	while (n < 256 && (r = register_blkdev(0, "kt-dyn")) > 0)
		got[n++] = r;
	KTEST_EXPECT_EQ(t, r, -EBUSY);
	KTEST_EXPECT_EQ(t, n, 250);	// 252..1 less 45 and 4
	for (int i = 0, want = 252; i < n; i++, want--) {
		if (want == 45 || want == 4)
			want--;
		KTEST_EXPECT_EQ(t, got[i], want);
	}

	// /proc/devices lists the block majors by bucket, names cut to 15 characters.
	if (ktest_procfs_at(t, PROC) && ktest_read_file(PROC "/devices", buf, 8192) > 0) {
		char *blk = strstr(buf, "\nBlock devices:\n");

		KTEST_EXPECT(t, blk != NULL);
		if (blk) {
			KTEST_EXPECT(t, strstr(blk, "\n254 kt-a\n") != NULL);
			KTEST_EXPECT(t, strstr(blk, "\n259 blkext\n") != NULL);
			KTEST_EXPECT(t, strstr(blk, "\n300 kt-300-with-a-l\n") != NULL);
			// Bucket order: 300 (bucket 45) comes after 44 and before 46.
			KTEST_EXPECT_LT(t, strstr(blk, "\n 44 kt-dyn\n"), strstr(blk, "\n300 "));
			KTEST_EXPECT_LT(t, strstr(blk, "\n300 "), strstr(blk, "\n 46 kt-dyn\n"));
		}
	}

	// The wrong name changes nothing, with a warning.
	KTEST_FAULT_BEGIN(t);
	unregister_blkdev(254, "kt-wrong");
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, register_blkdev(254, "kt-c"), -EBUSY);

	for (int i = 0; i < n; i++)
		unregister_blkdev(got[i], "kt-dyn");
	// A name longer than the kept 15 characters still gives its major back.
	unregister_blkdev(300, "kt-300-with-a-long-name");
	KTEST_EXPECT_EQ(t, register_blkdev(300, "kt-300"), 0);
	unregister_blkdev(300, "kt-300");
	unregister_blkdev(253, "kt-b");
	unregister_blkdev(254, "kt-a");
	KTEST_EXPECT_EQ(t, register_blkdev(0, "kt-again"), 254);
	unregister_blkdev(254, "kt-again");
	kfree(buf);
}

// ---- numbers and the table ----------------------------------------------------------------------

static void numbers(struct ktest *t)
{
	int major = register_blkdev(0, "kt-num");
	struct gendisk *disk, *found;
	struct hd_struct *p[17] = {};
	int partno;

	KTEST_ASSERT(t, major > 0);
	disk = kt_disk(major, "ktnum0", 16, 32, DISK_FL_EXT_NUMBERS, 1 << 16);
	KTEST_ASSERT(t, disk);
	KTEST_EXPECT_EQ(t, disk_devt(disk), (dev_t)MKDEV(major, 32));

	for (int n = 1; n <= 16; n++) {
		p[n] = add_partition(disk, n, 100 * n, 50, 0, NULL);
		KTEST_EXPECT(t, !IS_ERR(p[n]));
		if (IS_ERR(p[n]))
			p[n] = NULL;
	}
	// Within the reserved range: the disk's own numbers. Beyond: major 259.
	for (int n = 1; n <= 15; n++)
		if (p[n])
			KTEST_EXPECT_EQ(t, part_devt(p[n]), (dev_t)MKDEV(major, 32 + n));
	if (p[16]) {
		KTEST_EXPECT_EQ(t, MAJOR(part_devt(p[16])), (unsigned)BLOCK_EXT_MAJOR);
		KTEST_EXPECT_STREQ(t, dev_name(part_to_dev(p[16])), "ktnum0p16");

		found = get_gendisk(part_devt(p[16]), &partno);
		KTEST_EXPECT(t, found == disk);
		KTEST_EXPECT_EQ(t, partno, 16);
		put_disk(found);
		KTEST_EXPECT_EQ(t, blk_lookup_devt("ktnum0", 16), part_devt(p[16]));
	}
	found = get_gendisk(MKDEV(major, 35), &partno);
	KTEST_EXPECT(t, found == disk);
	KTEST_EXPECT_EQ(t, partno, 3);
	put_disk(found);

	// The name's numbers below minors exist whether or not the partition does.
	delete_partition(disk, 7);
	KTEST_EXPECT_EQ(t, blk_lookup_devt("ktnum0", 7), (dev_t)MKDEV(major, 39));
	KTEST_EXPECT_EQ(t, blk_lookup_devt("ktnum0", 17), (dev_t)0);
	KTEST_EXPECT_EQ(t, blk_lookup_devt("ktnum", 0), (dev_t)0);

	// Occupied slot, slot beyond the maximum, negative slot.
	KTEST_EXPECT_EQ(t, PTR_ERR(add_partition(disk, 3, 0, 1, 0, NULL)), -EBUSY);
	KTEST_EXPECT_EQ(t, PTR_ERR(add_partition(disk, 256, 0, 1, 0, NULL)), -EINVAL);
	KTEST_EXPECT_EQ(t, disk_expand_part_tbl(disk, 256), -EINVAL);
	KTEST_EXPECT_EQ(t, disk_expand_part_tbl(disk, -1), -EINVAL);

	kt_disk_gone(disk);
	unregister_blkdev(major, "kt-num");
}

static void table_lookups(struct ktest *t)
{
	static const struct {
		sector_t sector;
		int partno;	// 0: the whole disk
	} lookups[] = {
		{ 150, 1 }, { 100, 1 }, { 199, 1 }, { 200, 0 }, { 99, 0 }, { 350, 3 }, { 150, 1 },
		{ 0, 0 }, { 1000, 0 },
	};
	static const struct {
		unsigned int flags;
		const char *order;	// partition numbers walked
	} walks[] = {
		{ 0, "13" },
		{ PART_WALK_EMPTY, "123" },
		{ PART_WALK_WHOLE, "013" },
		{ PART_WALK_REVERSE, "31" },
		{ PART_WALK_REVERSE | PART_WALK_EMPTY | PART_WALK_WHOLE, "3210" },
		{ PART_WALK_REVERSE | PART_WALK_WHOLE, "310" },
	};
	int major = register_blkdev(0, "kt-tbl");
	struct gendisk *disk;
	struct disk_part_tbl *tbl;

	KTEST_ASSERT(t, major > 0);
	disk = kt_disk(major, "kttbl", 8, 0, 0, 4096);
	KTEST_ASSERT(t, disk);
	KTEST_EXPECT(t, !IS_ERR(add_partition(disk, 1, 100, 100, 0, NULL)));
	KTEST_EXPECT(t, !IS_ERR(add_partition(disk, 2, 250, 0, 0, NULL)));	// empty
	KTEST_EXPECT(t, !IS_ERR(add_partition(disk, 3, 300, 100, 0, NULL)));

	rcu_read_lock();
	for (unsigned int i = 0; i < ARRAY_SIZE(lookups); i++) {
		struct hd_struct *part = disk_map_sector_rcu(disk, lookups[i].sector);

		KTEST_EXPECT_MSG(t, part->partno == lookups[i].partno, "sector %llu: %d",
				 (unsigned long long)lookups[i].sector, part->partno);
		// A hit in a partition is remembered for the next lookup.
		if (lookups[i].partno)
			KTEST_EXPECT(t, disk->part_tbl->last_lookup == part);
	}
	rcu_read_unlock();

	for (unsigned int i = 0; i < ARRAY_SIZE(walks); i++) {
		struct disk_part_iter piter;
		struct hd_struct *part;
		char got[16];
		size_t n = 0;

		disk_part_iter_init(&piter, disk, walks[i].flags);
		while ((part = disk_part_iter_next(&piter)) && n < sizeof(got) - 1)
			got[n++] = '0' + part->partno;
		disk_part_iter_exit(&piter);
		got[n] = '\0';
		KTEST_EXPECT_STREQ(t, got, walks[i].order);
	}

	// A table that already holds the slot stays as it is.
	KTEST_EXPECT_EQ(t, disk_expand_part_tbl(disk, 7), 0);
	tbl = disk->part_tbl;
	KTEST_EXPECT_EQ(t, tbl->len, 8);
	KTEST_EXPECT_EQ(t, disk_expand_part_tbl(disk, 5), 0);
	KTEST_EXPECT(t, disk->part_tbl == tbl);
	KTEST_EXPECT_EQ(t, disk_expand_part_tbl(disk, 8), -EINVAL);

	kt_disk_gone(disk);
	unregister_blkdev(major, "kt-tbl");
}

static void alignment(struct ktest *t)
{
	static const struct {
		unsigned int granularity, queue_offset;
		sector_t start;
		sector_t want;
	} offsets[] = {
		{ 512, 0, 63, 0 },
		{ 4096, 0, 64, 0 },
		{ 4096, 0, 63, 512 },		// (4096 - 7 * 512) mod 4096
		{ 4096, 3584, 63, 0 },
		{ 4096, 3584, 64, 3584 },
		{ 8192, 0, 1, 7680 },
	};
	static const struct {
		unsigned int max_discard, granularity, alignment;
		sector_t start;
		unsigned int want;
	} discards[] = {
		{ 0, 4096, 0, 63, 0 },		// no discard
		{ 8, 256, 0, 63, 0 },		// granularity below a sector
		{ 8, 4096, 0, 63, 512 },	// ((8 - 7) mod 8) * 512
		{ 8, 4096, 0, 64, 0 },
		{ 8, 4096, 1024, 63, 1536 },	// ((8 + 2 - 7) mod 8) * 512
	};

	for (unsigned int i = 0; i < ARRAY_SIZE(offsets); i++)
		KTEST_EXPECT_EQ(t, part_alignment_offset(offsets[i].granularity,
							 offsets[i].queue_offset, offsets[i].start),
				offsets[i].want);
	for (unsigned int i = 0; i < ARRAY_SIZE(discards); i++)
		KTEST_EXPECT_EQ(t, part_discard_alignment(discards[i].max_discard,
							  discards[i].granularity,
							  discards[i].alignment, discards[i].start),
				discards[i].want);
}

// ---- what user space sees -----------------------------------------------------------------------

static void sysfs_and_proc(struct ktest *t)
{
	static const struct {
		const char *rel, *text;
	} files[] = {
		{ "block/ktvis/range", "16\n" },
		{ "block/ktvis/ext_range", "16\n" },
		{ "block/ktvis/removable", "0\n" },
		{ "block/ktvis/ro", "0\n" },
		{ "block/ktvis/size", "8192\n" },
		{ "block/ktvis/capability", "10\n" },	// DISK_FL_UP
		{ "block/ktvis/alignment_offset", "0\n" },
		{ "block/ktvis/inflight", "       0        0\n" },
		{ "block/ktvis/stat",
		  "       0        0        0        0        0        0        0        0        0        0        0\n" },
		{ "block/ktvis/ktvis1/partition", "1\n" },
		{ "block/ktvis/ktvis1/start", "2048\n" },
		{ "block/ktvis/ktvis1/size", "4096\n" },
		{ "block/ktvis/ktvis1/ro", "0\n" },
		{ "block/ktvis/ktvis2/start", "6144\n" },
		{ "block/ktvis/ktvis2/size", "2\n" },
		{ "block/ktvis/ktvis2/whole_disk", "" },
		{ "class/block/ktvis2/partition", "2\n" },
		{ "class/block/ktempty/size", "0\n" },
	};
	int major = register_blkdev(0, "kt-vis");
	struct gendisk *disk, *empty;
	char *buf = (char *)kmalloc(4096, GFP_KERNEL);
	char want[160];
	struct stat64 *st = (struct stat64 *)kmalloc(sizeof(*st), GFP_KERNEL);

	KTEST_ASSERT(t, major > 0 && buf && st);
	KTEST_ASSERT(t, ktest_sysfs_at(t, SYS) && ktest_procfs_at(t, PROC));
	KTEST_ASSERT(t, ktest_mount_devtmpfs(DEV) == 0 || S_ISDIR(ktest_mode_of(DEV)));

	disk = kt_disk(major, "ktvis", 16, 0, 0, 8192);
	empty = kt_disk(major, "ktempty", 1, 16, 0, 0);
	KTEST_ASSERT(t, disk && empty);
	KTEST_EXPECT(t, !IS_ERR(add_partition(disk, 1, 2048, 4096, 0, NULL)));
	KTEST_EXPECT(t, !IS_ERR(add_partition(disk, 2, 6144, 2, PART_FLAG_WHOLE_DISK, NULL)));

	for (unsigned int i = 0; i < ARRAY_SIZE(files); i++) {
		long n = read_sys(files[i].rel, buf, 4096);

		KTEST_EXPECT_MSG(t, n >= 0, "%s: %ld", files[i].rel, n);
		if (n >= 0)
			KTEST_EXPECT_STREQ(t, buf, files[i].text);
	}
	KTEST_EXPECT(t, read_sys("block/ktvis/ktvis1/whole_disk", buf, 4096) == -ENOENT);

	// The number directory links the disks and partitions.
	snprintf(want, sizeof(want), SYS "/dev/block/%d:1/partition", major);
	KTEST_EXPECT_EQ(t, ktest_read_file(want, buf, 4096), 2L);
	KTEST_EXPECT_STREQ(t, buf, "1\n");

	// Block nodes, mode 0600, with the devices' numbers.
	KTEST_EXPECT_EQ(t, sys_lstat64(ktest_user_str(DEV "/ktvis1"), ktest_user_ptr(st)), 0L);
	KTEST_EXPECT_EQ(t, st->st_mode, (u32)(S_IFBLK | 0600));
	KTEST_EXPECT_EQ(t, st->st_rdev, (u64)new_encode_dev(MKDEV(major, 1)));
	KTEST_EXPECT_EQ(t, ktest_mode_of(DEV "/ktvis"), (u32)(S_IFBLK | 0600));

	// /proc/partitions: heading, the disk with its partitions, not the empty disk.
	KTEST_EXPECT_GT(t, ktest_read_file(PROC "/partitions", buf, 4096), 0L);
	KTEST_EXPECT(t, strncmp(buf, "major minor  #blocks  name\n\n", 28) == 0);
	snprintf(want, sizeof(want), "%4d  %7d %10llu %s\n%4d  %7d %10llu %s\n%4d  %7d %10llu %s\n",
		 major, 0, 4096ull, "ktvis", major, 1, 2048ull, "ktvis1", major, 2, 1ull,
		 "ktvis2");
	KTEST_EXPECT(t, strstr(buf, want) != NULL);
	KTEST_EXPECT(t, strstr(buf, "ktempty") == NULL);

	// /proc/diskstats: every disk, the empty one with its whole-disk line only.
	KTEST_EXPECT_GT(t, ktest_read_file(PROC "/diskstats", buf, 4096), 0L);
	snprintf(want, sizeof(want), "%4d %7d ktvis1 0 0 0 0 0 0 0 0 0 0 0\n", major, 1);
	KTEST_EXPECT(t, strstr(buf, want) != NULL);
	snprintf(want, sizeof(want), "%4d %7d ktempty 0 0 0 0 0 0 0 0 0 0 0\n", major, 16);
	KTEST_EXPECT(t, strstr(buf, want) != NULL);

	// Read-only for the disk reaches every partition, and says so in a uevent key.
	set_disk_ro(disk, 1);
	KTEST_EXPECT_GT(t, read_sys("block/ktvis/ktvis2/ro", buf, 4096), 0L);
	KTEST_EXPECT_STREQ(t, buf, "1\n");
	KTEST_EXPECT_GT(t, read_sys("block/ktvis/ro", buf, 4096), 0L);
	KTEST_EXPECT_STREQ(t, buf, "1\n");

	// A deleted partition's directory and node go.
	delete_partition(disk, 1);
	KTEST_EXPECT_EQ(t, ktest_mode_of(SYS "/block/ktvis/ktvis1"), 0u);
	KTEST_EXPECT_EQ(t, ktest_mode_of(DEV "/ktvis1"), 0u);
	KTEST_EXPECT_EQ(t, ktest_mode_of(DEV "/ktvis2"), (u32)(S_IFBLK | 0600));

	kt_disk_gone(disk);
	kt_disk_gone(empty);
	KTEST_EXPECT_EQ(t, ktest_mode_of(SYS "/block/ktvis"), 0u);
	KTEST_EXPECT_EQ(t, ktest_mode_of(DEV "/ktvis"), 0u);
	KTEST_EXPECT_EQ(t, ktest_mode_of(DEV "/ktvis2"), 0u);
	unregister_blkdev(major, "kt-vis");
	kfree(st);
	kfree(buf);
}

// ---- re-reading a table -------------------------------------------------------------------------

// p1 fits, p2 reaches past the end, p3 starts past it, p4 is near the top of the 32-bit range.
static void build_past_end(struct kt_image *img)
{
	static const struct kt_entry mbr[] = {
		{ 0, 0, 0x83, 100, 1000 },
		{ 1, 0, 0x83, 3000, 2000 },
		{ 2, 0, 0x83, 9000, 10 },
		{ 3, 0, 0x83, 3500, 0xffffffff },
	};

	kt_record(img, 0, mbr, 4, 0xcafe);
}

static void rescan(struct ktest *t)
{
	static const struct {
		int partno;
		sector_t start, size;	// size 0: absent
		const char *uuid;
	} want[] = {
		{ 1, 100, 1000, "0000cafe-01" },
		{ 2, 3000, 1096, "0000cafe-02" },	// cut at the disk's end
		{ 3, 0, 0, NULL },
		{ 4, 3500, 596, "0000cafe-04" },
	};
	int major = register_blkdev(0, "kt-rescan");
	struct kt_image *img = kt_image_new();
	struct gendisk *disk;
	struct ktest_log log;

	KTEST_ASSERT(t, major > 0 && img);
	build_past_end(img);
	disk = kt_disk(major, "ktrs", 16, 0, 0, 4096);
	KTEST_ASSERT(t, disk);

	kt_image_attach(img);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, rescan_partitions(disk, NULL), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, " ktrs: ktrs1 ktrs2 ktrs3 ktrs4"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "ktrs: p2 size 2000 extends beyond EOD, truncated"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "ktrs: p3 start 9000 is beyond EOD, truncated"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "ktrs: p4 size 4294967295 extends beyond EOD, truncated"), 1);
	for (unsigned int i = 0; i < ARRAY_SIZE(want); i++) {
		struct hd_struct *part = disk_get_part(disk, want[i].partno);

		if (!want[i].size) {
			KTEST_EXPECT(t, part == NULL);
		} else {
			KTEST_EXPECT(t, part != NULL);
			if (part) {
				KTEST_EXPECT_EQ(t, part->start_sect, want[i].start);
				KTEST_EXPECT_EQ(t, part_nr_sects_read(part), want[i].size);
				KTEST_EXPECT(t, part->info != NULL);
				if (part->info)
					KTEST_EXPECT_STREQ(t, part->info->uuid, want[i].uuid);
			}
		}
		if (part)
			put_device(part_to_dev(part));
	}

	// Without capacity every partition goes and nothing is read.
	img->count_sector = 0;
	set_capacity(disk, 0);
	KTEST_EXPECT_EQ(t, rescan_partitions(disk, NULL), 0);
	KTEST_EXPECT_EQ(t, img->counted_reads, 0);
	for (int n = 1; n <= 4; n++) {
		struct hd_struct *part = disk_get_part(disk, n);

		KTEST_EXPECT(t, part == NULL);
		if (part)
			put_device(part_to_dev(part));
	}
	kt_image_detach();
	kt_disk_gone(disk);
	unregister_blkdev(major, "kt-rescan");
	kfree(img);
}

KTEST_SUITE(genhd, KTEST_CASE(majors), KTEST_CASE(numbers), KTEST_CASE(table_lookups),
	    KTEST_CASE(alignment), KTEST_CASE(sysfs_and_proc), KTEST_CASE(rescan));
