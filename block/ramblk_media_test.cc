// The memory disk module's removable medium and protection information, end to end: the events
// attributes and one "change" uevent per media change or eject request, an open that takes the
// change, a resize and its log line; the profile's files, tuples generated on write and checked
// on read, a corrupted guard failing the read with EILSEQ and the verifier's line, and the
// switch that stops checking.
#include <norvo/ktest.h>
#include <norvo/ktest_module.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_log.h>
#include <norvo/genhd.h>
#include <norvo/blkdev.h>
#include <norvo/bio.h>
#include <norvo/fs.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/delay.h>
#include <norvo/highmem.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include "uevent_fixture.h"

KTEST_MODULE_IMAGE(ramblk);

#define SYS "/kt-rbm-sys"
#define PARAM SYS "/module/ramblk/parameters/"

static bool kt_rbm_load(struct ktest *t,
			const char *args = "queue_mode=1 nr_disks=1 size_mb=4 removable=1 integrity=1")
{
	unsigned long len = (unsigned long)(ktest_module_ramblk_end - ktest_module_ramblk);
	void *copy;

	if (find_module("ramblk"))
		KTEST_EXPECT_EQ(t, ktest_module_unload("ramblk"), 0L);
	copy = vmalloc(len);
	KTEST_EXPECT(t, copy != NULL);
	if (!copy)
		return false;
	memcpy(copy, ktest_module_ramblk, len);
	KTEST_EXPECT_EQ(t, load_module_image(copy, len, ktest_user_str(args), 0), 0);
	return find_module("ramblk") != NULL;
}

static long kt_rbm_param(const char *name, const char *text)
{
	char path[96];

	snprintf(path, sizeof(path), PARAM "%s", name);
	return ktest_write_file(path, text, strlen(text));
}

static const char *kt_rbm_read(const char *rel, char *buf, size_t size)
{
	char path[96];

	snprintf(path, sizeof(path), SYS "/block/ramblk0/%s", rel);
	if (ktest_read_file(path, buf, size) < 0)
		buf[0] = '\0';
	return buf;
}

// One bio of one page at sector.
static int kt_rbm_rw(struct block_device *bdev, int rw, sector_t sector, struct page *page)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);

	if (!bio)
		return -ENOMEM;
	bio->bi_bdev = bdev;
	bio->bi_iter.bi_sector = sector;
	bio_add_page(bio, page, PAGE_SIZE, 0);
	int err = submit_bio_wait(rw, bio);
	bio_put(bio);
	return err;
}

static void media_events(struct ktest *t)
{
	struct ktest_log log;
	struct socket *s;
	char buf[64], got[128];

	KTEST_ASSERT(t, ktest_sysfs_at(t, SYS));
	KTEST_ASSERT(t, kt_rbm_load(t));
	s = kt_uevent_listen(t);
	KTEST_ASSERT(t, s);

	KTEST_EXPECT_STREQ(t, kt_rbm_read("removable", buf, sizeof(buf)), "1\n");
	KTEST_EXPECT_STREQ(t, kt_rbm_read("events", buf, sizeof(buf)),
			   "media_change eject_request\n");
	KTEST_EXPECT_STREQ(t, kt_rbm_read("events_async", buf, sizeof(buf)), "");
	KTEST_EXPECT_STREQ(t, kt_rbm_read("events_poll_msecs", buf, sizeof(buf)), "-1\n");
	KTEST_EXPECT_EQ(t, kt_rbm_param("media_change", "1"), (long)-ENODEV);
	KTEST_EXPECT_EQ(t, kt_rbm_param("media_change", "0:1"), (long)-EINVAL);

	// Polled every 20 ms; the change stays shown until cleared, and is told once.
	KTEST_EXPECT_EQ(t, ktest_write_file(SYS "/block/ramblk0/events_poll_msecs", "20", 2), 2L);
	kt_uevents_of(s, "ramblk0", got, sizeof(got));
	KTEST_EXPECT_EQ(t, kt_rbm_param("media_change", "0"), 1L);
	msleep(200);
	KTEST_EXPECT_EQ(t, kt_uevents_of(s, "ramblk0", got, sizeof(got)), 1);
	KTEST_EXPECT_STREQ(t, got, "DISK_MEDIA_CHANGE=1");

	// Opening checks the medium: the change is taken and no longer shown.
	struct block_device *bdev = bdget(blk_lookup_devt("ramblk0", 0));
	KTEST_ASSERT(t, bdev);
	KTEST_ASSERT(t, blkdev_get(bdev, FM_READ, NULL) == 0);
	KTEST_EXPECT_EQ(t, disk_clear_events(bdev->bd_disk, DISK_EVENT_MEDIA_CHANGE), 0u);
	blkdev_put(bdev, FM_READ);
	// The open re-read the partition table for the new medium, with a plain "change" of its own.
	kt_uevents_of(s, "ramblk0", got, sizeof(got));

	KTEST_EXPECT_EQ(t, kt_rbm_param("eject_request", "0"), 1L);
	msleep(200);
	KTEST_EXPECT_EQ(t, kt_uevents_of(s, "ramblk0", got, sizeof(got)), 1);
	KTEST_EXPECT_STREQ(t, got, "DISK_EJECT_REQUEST=1");
	KTEST_EXPECT_EQ(t, ktest_write_file(SYS "/block/ramblk0/events_poll_msecs", "0", 1), 1L);

	// A resize within what the disk was made with, and one beyond it, while the disk is in use:
	// its device's size is what the change is measured from.
	bdev = bdget(blk_lookup_devt("ramblk0", 0));
	KTEST_ASSERT(t, bdev);
	KTEST_ASSERT(t, blkdev_get(bdev, FM_READ, NULL) == 0);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, kt_rbm_param("resize", "0:4096"), 6L);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log,
		"ramblk0: detected capacity change from 4194304 to 2097152"), 1);
	KTEST_EXPECT_STREQ(t, kt_rbm_read("size", buf, sizeof(buf)), "4096\n");
	KTEST_EXPECT_EQ(t, kt_rbm_param("resize", "0:8193"), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, kt_rbm_param("resize", "0:8192"), 6L);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "ramblk0: detected capacity change from "), 2);
	KTEST_EXPECT_EQ(t, i_size_read(bdev->bd_inode), (loff_t)4194304);
	blkdev_put(bdev, FM_READ);

	sock_release(s);
	KTEST_EXPECT_EQ(t, ktest_module_unload("ramblk"), 0L);
}

// The same on a single-queue and on a multi-queue disk: each submission path prepares the tuples.
static void protection_information_of(struct ktest *t, const char *args)
{
	static const struct {
		const char *file, *want;
	} files[] = {
		{ "integrity/format", "T10-DIF-TYPE1-CRC\n" },
		{ "integrity/tag_size", "0\n" },
		{ "integrity/read_verify", "1\n" },
		{ "integrity/write_generate", "1\n" },
		{ "integrity/device_is_integrity_capable", "0\n" },
	};
	struct ktest_log log;
	char buf[64];

	KTEST_ASSERT(t, ktest_sysfs_at(t, SYS));
	KTEST_ASSERT(t, kt_rbm_load(t, args));
	for (const auto &f : files)
		KTEST_EXPECT_STREQ(t, kt_rbm_read(f.file, buf, sizeof(buf)), f.want);

	struct block_device *bdev = bdget(blk_lookup_devt("ramblk0", 0));
	KTEST_ASSERT(t, bdev);
	KTEST_ASSERT(t, blkdev_get(bdev, FM_READ | FM_WRITE, NULL) == 0);
	struct page *out = alloc_page(GFP_KERNEL | __GFP_HIGHMEM);
	struct page *in = alloc_page(GFP_KERNEL | __GFP_HIGHMEM);
	KTEST_ASSERT(t, out && in);
	unsigned char *p = (unsigned char *)kmap(out);
	for (unsigned int i = 0; i < PAGE_SIZE; i++)
		p[i] = (unsigned char)(i * 13 + 1);
	kunmap(out);

	// Never written: the blocks carry no tuples and read as they are.
	KTEST_EXPECT_EQ(t, kt_rbm_rw(bdev, READ, 200, in), 0);

	KTEST_EXPECT_EQ(t, kt_rbm_rw(bdev, WRITE, 64, out), 0);
	KTEST_EXPECT_EQ(t, kt_rbm_rw(bdev, READ, 64, in), 0);
	KTEST_EXPECT(t, !memcmp(kmap(in), kmap(out), PAGE_SIZE));
	kunmap(out);
	kunmap(in);

	static const struct {
		const char *param, *value;	// written first
		int want;
		const char *msg;
	} steps[] = {
		{ "corrupt_guard", "0:67", -EILSEQ, "ramblk0: guard tag error at sector 67 (rcvd " },
		{ NULL, NULL, -EILSEQ, "ramblk0: guard tag error at sector 67" },
		{ "integrity/read_verify", "0", 0, NULL },
		{ "integrity/read_verify", "1", -EILSEQ, "guard tag error at sector 67" },
	};
	for (const auto &s : steps) {
		if (s.param && !strncmp(s.param, "integrity/", 10)) {
			char path[96];

			snprintf(path, sizeof(path), SYS "/block/ramblk0/%s", s.param);
			KTEST_EXPECT_EQ(t, ktest_write_file(path, s.value, strlen(s.value)), 1L);
		} else if (s.param) {
			KTEST_EXPECT_EQ(t, kt_rbm_param(s.param, s.value), (long)strlen(s.value));
		}
		ktest_log_start(&log);
		KTEST_EXPECT_EQ(t, kt_rbm_rw(bdev, READ, 64, in), s.want);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "tag error"), s.msg ? 1 : 0);
		if (s.msg)
			KTEST_EXPECT_EQ(t, ktest_log_count(&log, s.msg), 1);
	}
	// Written again: new tuples, read clean.
	KTEST_EXPECT_EQ(t, kt_rbm_rw(bdev, WRITE, 64, out), 0);
	KTEST_EXPECT_EQ(t, kt_rbm_rw(bdev, READ, 64, in), 0);
	KTEST_EXPECT_EQ(t, kt_rbm_param("corrupt_guard", "0:8192"), (long)-EINVAL);

	__free_page(out);
	__free_page(in);
	blkdev_put(bdev, FM_READ | FM_WRITE);
	KTEST_EXPECT_EQ(t, ktest_module_unload("ramblk"), 0L);
}

static void protection_information(struct ktest *t)
{
	static const char *const args[] = {
		"queue_mode=1 nr_disks=1 size_mb=4 integrity=1",
		"queue_mode=2 nr_disks=1 size_mb=4 integrity=1 nr_hw_queues=2",
	};
	for (const char *a : args) {
		printk(KERN_INFO "ramblk_media: %s\n", a);
		protection_information_of(t, a);
	}
}

KTEST_SUITE(ramblk_media, KTEST_CASE(media_events), KTEST_CASE(protection_information));
