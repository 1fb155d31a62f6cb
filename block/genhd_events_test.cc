// Media events as drivers and user space meet them: disks without event state, the events
// attributes and the poll interval (per disk and the default one), one "change" uevent per new
// event with its keys, events kept pending until cleared, nested blocking; and what the
// block-device layer makes of them and of size changes (check_disk_change, revalidate_disk).
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_log.h>
#include <norvo/genhd.h>
#include <norvo/blkdev.h>
#include <norvo/fs.h>
#include <norvo/delay.h>
#include <norvo/workqueue.h>
#include <norvo/kobject.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/moduleparam.h>
#include <norvo/slab.h>
#include "genhd_internal.h"
#include "uevent_fixture.h"

#define SYS "/kt-ev-sys"

namespace {
// What the fake driver reports and what it was asked.
struct kt_ev_drv {
	unsigned int present;	// events the "drive" shows until told to clear them
	unsigned int cleared;	// every clearing mask it was given, ORed
	int calls;
	int media_changed;	// media_changed's answer, for disks without event state
	int revalidates;
};
} // namespace

static struct kt_ev_drv kt_drv;

static unsigned int kt_check_events(struct gendisk *, unsigned int clearing)
{
	unsigned int events = READ_ONCE(kt_drv.present);

	kt_drv.calls++;
	kt_drv.cleared |= clearing;
	WRITE_ONCE(kt_drv.present, events & ~clearing);
	return events;
}

static int kt_media_changed(struct gendisk *)
{
	return kt_drv.media_changed;
}

static int kt_revalidate(struct gendisk *)
{
	kt_drv.revalidates++;
	return 0;
}

static const struct block_device_operations kt_ev_fops = {
	.check_events = kt_check_events,
	.revalidate_disk = kt_revalidate,
};
static const struct block_device_operations kt_plain_fops = {};
static const struct block_device_operations kt_changed_fops = {
	.media_changed = kt_media_changed,
};

static struct gendisk *kt_ev_disk(int major, const char *name, int minors,
				  const struct block_device_operations *fops, unsigned int events,
				  unsigned int async)
{
	struct gendisk *disk = alloc_disk(minors);

	if (!disk)
		return NULL;
	disk->major = major;
	disk->first_minor = 0;
	disk->fops = fops;
	disk->events = events;
	disk->async_events = async;
	strlcpy(disk->disk_name, name, sizeof(disk->disk_name));
	set_capacity(disk, 8192);
	add_disk(disk);
	return disk;
}

static void kt_ev_gone(struct gendisk *disk)
{
	del_gendisk(disk);
	put_disk(disk);
}

// Lets the checks queued with no delay run.
static void kt_ev_settle(void)
{
	flush_workqueue(system_freezable_power_efficient_wq);
}

static void kt_drv_reset(unsigned int present)
{
	memset(&kt_drv, 0, sizeof(kt_drv));
	kt_drv.present = present;
}

static long kt_sys(const char *disk, const char *file, char *buf, size_t size)
{
	char path[96];

	snprintf(path, sizeof(path), SYS "/block/%s/%s", disk, file);
	return ktest_read_file(path, buf, size);
}

static long kt_sys_write(const char *disk, const char *file, const char *text)
{
	char path[96];

	snprintf(path, sizeof(path), SYS "/block/%s/%s", disk, file);
	return ktest_write_file(path, text, strlen(text));
}

// The boot parameter, set as the command line sets it: the built-in parameters have no files.
static bool kt_set_dfl_poll(const char *msecs)
{
	char line[64];

	snprintf(line, sizeof(line), "block.events_dfl_poll_msecs=%s", msecs);
	return parse_args("ktest", line, __start___param, __stop___param - __start___param, -1, -1,
			  NULL) == NULL;
}

static long kt_get_dfl_poll(char *buf)
{
	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++)
		if (!strcmp(kp->name, "block.events_dfl_poll_msecs"))
			return kp->ops->get(buf, kp);
	return -ENOENT;
}

// ---- cases --------------------------------------------------------------------------------------

// A driver without check_events has no event state: blocking and flushing do nothing, no
// attributes appear, and a clear asks media_changed when there is one.
static void without_event_state(struct ktest *t)
{
	static const struct {
		const struct block_device_operations *fops;
		int changed;
		unsigned int mask;
		unsigned int want;
	} cases[] = {
		{ &kt_plain_fops, 0, DISK_EVENT_MEDIA_CHANGE, 0 },
		{ &kt_changed_fops, 1, DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST,
		  DISK_EVENT_MEDIA_CHANGE },
		{ &kt_changed_fops, 0, DISK_EVENT_MEDIA_CHANGE, 0 },
		{ &kt_changed_fops, 1, DISK_EVENT_EJECT_REQUEST, 0 },
	};
	int major = register_blkdev(0, "kt-ev");
	char buf[32];

	KTEST_ASSERT(t, major > 0);
	KTEST_ASSERT(t, ktest_sysfs_at(t, SYS));
	for (const auto &c : cases) {
		struct gendisk *disk = kt_ev_disk(major, "kt-ev0", 1, c.fops, DISK_EVENT_MEDIA_CHANGE,
						  0);

		KTEST_ASSERT(t, disk);
		kt_drv_reset(0);
		kt_drv.media_changed = c.changed;
		KTEST_EXPECT(t, disk->ev == NULL);
		disk_block_events(disk);
		disk_flush_events(disk, DISK_EVENT_MEDIA_CHANGE);
		disk_unblock_events(disk);
		KTEST_EXPECT_EQ(t, disk_clear_events(disk, c.mask), c.want);
		KTEST_EXPECT_EQ(t, kt_sys("kt-ev0", "events", buf, sizeof(buf)), (long)-ENOENT);
		kt_ev_gone(disk);
	}
	unregister_blkdev(major, "kt-ev");
}

// The names lists follow the disk's fields; the interval takes -1 and up, and polling follows
// it and the default interval.
static void attributes_and_polling(struct ktest *t)
{
	static const struct {
		unsigned int events, async;
		const char *want_events, *want_async;
	} names[] = {
		{ DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST, 0, "media_change eject_request\n",
		  "" },
		{ DISK_EVENT_MEDIA_CHANGE, DISK_EVENT_MEDIA_CHANGE, "media_change\n", "media_change\n" },
		{ DISK_EVENT_EJECT_REQUEST, DISK_EVENT_EJECT_REQUEST, "eject_request\n",
		  "eject_request\n" },
		{ 0, 0, "", "" },
	};
	static const struct {
		const char *text;
		long ret;		// of the write
		const char *shown;	// afterwards
	} writes[] = {
		{ "-2", -EINVAL, "-1\n" },
		{ "x", -EINVAL, "-1\n" },
		{ "\n", -EINVAL, "-1\n" },
		{ "250\n", 4, "250\n" },
		{ "0", 1, "0\n" },
		{ "-1", 2, "-1\n" },
	};
	int major = register_blkdev(0, "kt-ev");
	char buf[64];
	int block = -5;
	unsigned int pending = 0;

	KTEST_ASSERT(t, major > 0);
	KTEST_ASSERT(t, ktest_sysfs_at(t, SYS));
	kt_drv_reset(0);
	struct gendisk *disk = kt_ev_disk(major, "kt-ev0", 1, &kt_ev_fops, 0, 0);
	KTEST_ASSERT(t, disk && disk->ev);
	kt_ev_settle();
	// The first unblock checks at once, for a medium that was there before the disk.
	KTEST_EXPECT_EQ(t, kt_drv.calls, 1);
	disk_events_peek(disk, &block, &pending);
	KTEST_EXPECT_EQ(t, block, 0);

	for (const auto &c : names) {
		disk->events = c.events;
		disk->async_events = c.async;
		KTEST_EXPECT_GE(t, kt_sys("kt-ev0", "events", buf, sizeof(buf)), 0L);
		KTEST_EXPECT_STREQ(t, buf, c.want_events);
		KTEST_EXPECT_GE(t, kt_sys("kt-ev0", "events_async", buf, sizeof(buf)), 0L);
		KTEST_EXPECT_STREQ(t, buf, c.want_async);
	}
	KTEST_EXPECT_EQ(t, ktest_mode_of(SYS "/block/kt-ev0/events") & 0777, 0444u);
	KTEST_EXPECT_EQ(t, ktest_mode_of(SYS "/block/kt-ev0/events_poll_msecs") & 0777, 0644u);

	for (const auto &c : writes) {
		KTEST_EXPECT_EQ(t, kt_sys_write("kt-ev0", "events_poll_msecs", c.text), c.ret);
		KTEST_EXPECT_GT(t, kt_sys("kt-ev0", "events_poll_msecs", buf, sizeof(buf)), 0L);
		KTEST_EXPECT_STREQ(t, buf, c.shown);
	}

	// Polled every 20 ms: several checks in 200 ms. Stopped with 0.
	disk->events = DISK_EVENT_MEDIA_CHANGE;
	disk->async_events = 0;
	KTEST_EXPECT_EQ(t, kt_sys_write("kt-ev0", "events_poll_msecs", "20"), 2L);
	int before = kt_drv.calls;
	msleep(200);
	KTEST_EXPECT_GE(t, kt_drv.calls - before, 4);
	KTEST_EXPECT_EQ(t, kt_sys_write("kt-ev0", "events_poll_msecs", "0"), 1L);
	kt_ev_settle();
	before = kt_drv.calls;
	msleep(100);
	KTEST_EXPECT_EQ(t, kt_drv.calls, before);

	// -1 takes the default interval, but only for events the disk cannot signal itself.
	KTEST_EXPECT_EQ(t, kt_sys_write("kt-ev0", "events_poll_msecs", "-1"), 2L);
	KTEST_EXPECT(t, kt_set_dfl_poll("20"));
	kt_ev_settle();
	before = kt_drv.calls;
	msleep(200);
	KTEST_EXPECT_GE(t, kt_drv.calls - before, 4);
	disk->async_events = DISK_EVENT_MEDIA_CHANGE;
	disk_flush_events(disk, 0);	// the next check sees nothing left to poll for
	kt_ev_settle();
	before = kt_drv.calls;
	msleep(100);
	KTEST_EXPECT_EQ(t, kt_drv.calls, before);
	KTEST_EXPECT(t, !kt_set_dfl_poll("x"));
	KTEST_EXPECT(t, kt_set_dfl_poll("0"));
	char *page = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT_GT(t, kt_get_dfl_poll(page), 0L);
	KTEST_EXPECT(t, page[0] == '0' && (page[1] == '\n' || page[1] == '\0'));
	kfree(page);

	kt_ev_gone(disk);
	unregister_blkdev(major, "kt-ev");
}

// New events make one "change" uevent, media change first; a repeat while pending makes none;
// events the disk does not declare are kept but not told; a clear hands back and forgets what
// was pending and tells the driver to reset it.
static void uevents_and_clearing(struct ktest *t)
{
	static const struct {
		unsigned int declared;
		unsigned int shown;		// what the drive shows, for two checks
		const char *want_uevents;	// one line per uevent
		unsigned int clear_mask;
		unsigned int want_cleared;
	} cases[] = {
		{ DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST, DISK_EVENT_MEDIA_CHANGE,
		  "DISK_MEDIA_CHANGE=1", DISK_EVENT_MEDIA_CHANGE, DISK_EVENT_MEDIA_CHANGE },
		{ DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST,
		  DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST,
		  "DISK_MEDIA_CHANGE=1 DISK_EJECT_REQUEST=1", DISK_EVENT_EJECT_REQUEST,
		  DISK_EVENT_EJECT_REQUEST },
		{ DISK_EVENT_MEDIA_CHANGE, DISK_EVENT_EJECT_REQUEST, "", DISK_EVENT_EJECT_REQUEST,
		  DISK_EVENT_EJECT_REQUEST },
		{ DISK_EVENT_MEDIA_CHANGE, 0, "", DISK_EVENT_MEDIA_CHANGE, 0 },
	};
	int major = register_blkdev(0, "kt-ev");
	struct socket *s = kt_uevent_listen(t);
	char got[128];

	KTEST_ASSERT(t, major > 0);
	KTEST_ASSERT(t, s);
	for (const auto &c : cases) {
		kt_drv_reset(0);
		struct gendisk *disk = kt_ev_disk(major, "kt-ev1", 1, &kt_ev_fops, c.declared, 0);
		KTEST_ASSERT(t, disk && disk->ev);
		kt_ev_settle();
		kt_uevents_of(s, "kt-ev1", got, sizeof(got));	// drop the add's

		u64 seq = uevent_seqnum;
		WRITE_ONCE(kt_drv.present, c.shown);
		for (int i = 0; i < 2; i++) {
			disk_flush_events(disk, 0);
			kt_ev_settle();
		}
		int n = kt_uevents_of(s, "kt-ev1", got, sizeof(got));
		KTEST_EXPECT_STREQ(t, got, c.want_uevents);
		KTEST_EXPECT_EQ(t, n, c.want_uevents[0] ? 1 : 0);
		KTEST_EXPECT_EQ(t, (int)(uevent_seqnum - seq), n);

		unsigned int other = c.clear_mask ^ (DISK_EVENT_MEDIA_CHANGE |
						     DISK_EVENT_EJECT_REQUEST);
		KTEST_EXPECT_EQ(t, disk_clear_events(disk, c.clear_mask), c.want_cleared);
		KTEST_EXPECT_EQ(t, kt_drv.cleared & c.clear_mask, c.clear_mask);
		KTEST_EXPECT_EQ(t, kt_drv.cleared & other, 0u);
		// Cleared once is gone; what the mask left out stays pending.
		KTEST_EXPECT_EQ(t, disk_clear_events(disk, c.clear_mask), 0u);
		KTEST_EXPECT_EQ(t, disk_clear_events(disk, other), c.shown & other);
		kt_ev_gone(disk);
	}
	sock_release(s);
	unregister_blkdev(major, "kt-ev");
}

// Blocks nest: polling resumes only with the last unblock, an extra one warns and changes
// nothing, and a deleted disk is left blocked once.
static void nested_blocking(struct ktest *t)
{
	int major = register_blkdev(0, "kt-ev");
	struct ktest_log log;
	int block = -5;
	unsigned int pending;

	KTEST_ASSERT(t, major > 0);
	KTEST_ASSERT(t, ktest_sysfs_at(t, SYS));
	kt_drv_reset(0);
	struct gendisk *disk = kt_ev_disk(major, "kt-ev2", 1, &kt_ev_fops,
					  DISK_EVENT_MEDIA_CHANGE, 0);
	KTEST_ASSERT(t, disk && disk->ev);
	KTEST_EXPECT_EQ(t, kt_sys_write("kt-ev2", "events_poll_msecs", "20"), 2L);
	kt_ev_settle();

	disk_block_events(disk);
	disk_block_events(disk);
	int before = kt_drv.calls;
	msleep(100);
	KTEST_EXPECT_EQ(t, kt_drv.calls, before);
	disk_unblock_events(disk);
	msleep(100);
	KTEST_EXPECT_EQ(t, kt_drv.calls, before);
	disk_events_peek(disk, &block, &pending);
	KTEST_EXPECT_EQ(t, block, 1);
	disk_unblock_events(disk);
	msleep(100);
	KTEST_EXPECT_GE(t, kt_drv.calls - before, 2);

	KTEST_EXPECT_EQ(t, kt_sys_write("kt-ev2", "events_poll_msecs", "0"), 1L);
	ktest_log_start(&log);
	KTEST_FAULT_BEGIN(t);
	disk_unblock_events(disk);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "WARNING"), 1);
	disk_events_peek(disk, &block, &pending);
	KTEST_EXPECT_EQ(t, block, 0);

	del_gendisk(disk);
	disk_events_peek(disk, &block, &pending);
	KTEST_EXPECT_EQ(t, block, 1);
	ktest_log_start(&log);
	put_disk(disk);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "WARNING"), 0);
	unregister_blkdev(major, "kt-ev");
}

// check_disk_change clears both events and acts on a changed medium only: the partition table
// is marked for re-reading where the disk has one, and the driver revalidates.
static void check_disk_change_cases(struct ktest *t)
{
	static const struct {
		int minors;
		unsigned int shown;
		int want;
		int want_revalidates;
		int want_invalidated;
	} cases[] = {
		{ 16, DISK_EVENT_EJECT_REQUEST, 0, 0, 0 },
		{ 16, DISK_EVENT_MEDIA_CHANGE, 1, 1, 1 },
		{ 1, DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST, 1, 1, 0 },
		{ 16, 0, 0, 0, 0 },
	};
	int major = register_blkdev(0, "kt-ev");

	KTEST_ASSERT(t, major > 0);
	for (const auto &c : cases) {
		kt_drv_reset(0);
		struct gendisk *disk = kt_ev_disk(major, "kt-ev3", c.minors, &kt_ev_fops,
						  DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST, 0);
		KTEST_ASSERT(t, disk);
		struct block_device *bdev = bdget_disk(disk, 0);
		KTEST_ASSERT(t, bdev);
		KTEST_ASSERT(t, blkdev_get(bdev, FM_READ, NULL) == 0);
		kt_ev_settle();
		kt_drv.revalidates = 0;

		WRITE_ONCE(kt_drv.present, c.shown);
		bdev->bd_invalidated = 0;
		KTEST_EXPECT_EQ(t, check_disk_change(bdev), c.want);
		KTEST_EXPECT_EQ(t, kt_drv.revalidates, c.want_revalidates);
		KTEST_EXPECT_EQ(t, bdev->bd_invalidated, c.want_invalidated);
		// Both were cleared, whichever was there.
		KTEST_EXPECT_EQ(t, READ_ONCE(kt_drv.present), 0u);
		KTEST_EXPECT_EQ(t, disk_clear_events(disk, DISK_EVENT_MEDIA_CHANGE |
							   DISK_EVENT_EJECT_REQUEST), 0u);
		bdev->bd_invalidated = 0;
		blkdev_put(bdev, FM_READ);
		kt_ev_gone(disk);
	}
	unregister_blkdev(major, "kt-ev");
}

// A size change is logged once with both sizes and moves the device's size; an unchanged one
// logs nothing.
static void size_changes(struct ktest *t)
{
	static const struct {
		sector_t capacity;
		const char *want;	// NULL: nothing logged
	} cases[] = {
		{ 8192, NULL },
		{ 4096, "kt-ev4: detected capacity change from 4194304 to 2097152" },
		{ 4096, NULL },
		{ 16384, "kt-ev4: detected capacity change from 2097152 to 8388608" },
	};
	int major = register_blkdev(0, "kt-ev");
	struct ktest_log log;

	KTEST_ASSERT(t, major > 0);
	kt_drv_reset(0);
	struct gendisk *disk = kt_ev_disk(major, "kt-ev4", 16, &kt_ev_fops, 0, 0);
	KTEST_ASSERT(t, disk);
	struct block_device *bdev = bdget_disk(disk, 0);
	KTEST_ASSERT(t, bdev);
	KTEST_ASSERT(t, blkdev_get(bdev, FM_READ, NULL) == 0);
	for (const auto &c : cases) {
		ktest_log_start(&log);
		set_capacity(disk, c.capacity);
		kt_drv.revalidates = 0;
		KTEST_EXPECT_EQ(t, revalidate_disk(disk), 0);
		KTEST_EXPECT_EQ(t, kt_drv.revalidates, 1);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "detected capacity change"),
				c.want ? 1 : 0);
		if (c.want)
			KTEST_EXPECT_EQ(t, ktest_log_count(&log, c.want), 1);
		KTEST_EXPECT_EQ(t, i_size_read(bdev->bd_inode), (loff_t)(c.capacity << 9));
		// The re-read is done: revalidate_disk itself clears the mark its flush set.
		KTEST_EXPECT_EQ(t, bdev->bd_invalidated, 0);
	}
	blkdev_put(bdev, FM_READ);
	kt_ev_gone(disk);
	unregister_blkdev(major, "kt-ev");
}

KTEST_SUITE(genhd_events, KTEST_CASE(without_event_state), KTEST_CASE(attributes_and_polling),
	    KTEST_CASE(uevents_and_clearing), KTEST_CASE(nested_blocking),
	    KTEST_CASE(check_disk_change_cases), KTEST_CASE(size_changes));
