// Backing devices in sysfs: a registered record has its device in the class "bdi", whose files
// read and set its readahead size and dirty-limit share, its debugfs statistics, and both
// going when the record does.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_mem.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/backing-dev.h>
#include <norvo/writeback.h>
#include <norvo/device.h>
#include <norvo/stat.h>
#include <norvo/fcntl.h>
#include <norvo/fs.h>
#include <norvo/errno.h>
#include <norvo/syscalls.h>

// Exercises backing devices through the files a user would see. Each test registers a static
// record, mounts sysfs or debugfs on a directory of its own and compares what the files return
// with fixed expectations. The last read in each comes after bdi_destroy and must fail with
// -ENOENT, which shows that the files went with the record.
#define MNT "/kt-bdi"
#define DIR MNT "/class/bdi/kt-bdi-dev/"

static char __user *U(const char *s)
{
	return ktest_user_ptr((char *)s);
}

static long write_attr(const char *path, const char *text)
{
	return ktest_write_file(path, text, strlen(text));
}

static void class_device_files(struct ktest *t)
{
	static struct backing_dev_info bdi;
	static char buf[64];
	// The rows run in order on one record and build on each other: min_ratio 60 is refused because
	// max_ratio has just become 50, and after the refused 101 the maximum still reads 50. A null
	// write means read only; result is the byte count or the error.
	static const struct {
		const char *file, *write;
		long result;
		const char *shown;
	} cases[] = {
		{ DIR "read_ahead_kb", nullptr, 0, "128\n" },
		{ DIR "read_ahead_kb", "7", 1, "4\n" },		// whole pages: one
		{ DIR "read_ahead_kb", "0", 1, "0\n" },
		{ DIR "read_ahead_kb", "x", -EINVAL, "0\n" },
		{ DIR "min_ratio", nullptr, 0, "0\n" },
		{ DIR "max_ratio", nullptr, 0, "100\n" },
		{ DIR "max_ratio", "50", 2, "50\n" },
		{ DIR "min_ratio", "60", -EINVAL, "0\n" },	// above the maximum
		{ DIR "min_ratio", "10", 2, "10\n" },
		{ DIR "max_ratio", "101", -EINVAL, "50\n" },
		{ DIR "min_ratio", "-1", -EINVAL, "10\n" },
		{ DIR "stable_pages_required", nullptr, 0, "0\n" },
	};

	KTEST_ASSERT(t, bdi_init(&bdi) == 0);
	// bdi_init does not set the readahead size. 32 pages of 4 KB are the 128 that the first row
	// expects.
	bdi.ra_pages = 32;
	KTEST_ASSERT(t, bdi_register(&bdi, NULL, "%s", "kt-bdi-dev") == 0);
	KTEST_ASSERT(t, bdi.dev);
	KTEST_EXPECT_STREQ(t, dev_name(bdi.dev), "kt-bdi-dev");
	sys_mkdir(U(MNT), 0755);
	KTEST_ASSERT(t, sys_mount(U("sysfs"), U(MNT), U("sysfs"), 0, nullptr) == 0);
	for (const auto &c : cases) {
		if (c.write)
			KTEST_EXPECT_EQ(t, write_attr(c.file, c.write), c.result);
		KTEST_EXPECT_EQ(t, ktest_read_file(c.file, buf, sizeof(buf)), (long)strlen(c.shown));
		KTEST_EXPECT_STREQ(t, buf, c.shown);
	}
	KTEST_EXPECT_EQ(t, write_attr(DIR "stable_pages_required", "1"), (long)-EACCES);
	// The file is worked out from the record at each read, so the flag shows at once without
	// registering again.
	bdi.capabilities |= BDIC_STABLE_WRITES;
	KTEST_EXPECT_EQ(t, ktest_read_file(DIR "stable_pages_required", buf, sizeof(buf)), 2L);
	KTEST_EXPECT_STREQ(t, buf, "1\n");
	bdi.capabilities &= ~BDIC_STABLE_WRITES;

	// bdi_destroy does not touch min_ratio, so the 10 left by the table is set back here while the
	// record is still registered.
	bdi_set_min_ratio(&bdi, 0);
	bdi_destroy(&bdi);
	KTEST_EXPECT(t, !bdi.dev);
	KTEST_EXPECT_EQ(t, ktest_read_file(DIR "read_ahead_kb", buf, sizeof(buf)), (long)-ENOENT);
}

#define DBG "/kt-bdi-dbg"
#define STATS DBG "/bdi/kt-bdi-stats/stats"

// The debugfs statistics of a registered device: every line in its place, the device on the
// list with only its registered bit set and no inodes queued; gone with the device.
static void debugfs_stats(struct ktest *t)
{
	static struct backing_dev_info bdi;
	static char text[1024], line[64];
	static const char *const names[] = {
		"BdiWriteback:", "BdiReclaimable:", "BdiDirtyThresh:", "DirtyThresh:",
		"BackgroundThresh:", "BdiDirtied:", "BdiWritten:", "BdiWriteBandwidth:", "b_dirty:",
		"b_io:", "b_more_io:", "b_dirty_time:", "bdi_list:", "state:",
	};

	KTEST_ASSERT(t, bdi_init(&bdi) == 0);
	KTEST_ASSERT(t, bdi_register(&bdi, NULL, "kt-bdi-stats") == 0);
	sys_mkdir(U(DBG), 0755);
	KTEST_ASSERT(t, sys_mount(U("debugfs"), U(DBG), U("debugfs"), 0, nullptr) == 0);
	KTEST_ASSERT(t, ktest_read_file(STATS, text, sizeof(text)) > 0);
	// Each name must begin the line p stands on; p then moves past the newline. After the
	// fourteenth name the text must end, so an extra line fails too.
	const char *p = text;
	for (const char *name : names) {
		KTEST_EXPECT_EQ(t, strncmp(p, name, strlen(name)), 0);
		p = strchr(p, '\n');
		KTEST_ASSERT(t, p);
		p++;
	}
	KTEST_EXPECT_EQ(t, *p, '\0');
	const struct {
		const char *name;
		unsigned long value;
		bool hex;
	} fields[] = {
		{ "b_dirty:", 0, false }, { "b_io:", 0, false }, { "b_more_io:", 0, false },
		{ "bdi_list:", 1, false }, { "state:", 1UL << BDI_registered, true },
		{ "BdiWriteBandwidth:", (unsigned long)bdi.write_bandwidth * 4, false },
	};
	for (const auto &f : fields) {
		// The leading newline ties the match to the start of a line. The widths 20 and 10 repeat
		// the layout of bdi_debug_stats_show, and the bandwidth's factor 4 turns 4 KB pages into
		// kilobytes.
		snprintf(line, sizeof(line), f.hex ? "\n%-20s%10lx\n" : "\n%-20s%10lu", f.name, f.value);
		KTEST_EXPECT(t, strstr(text, line));
	}
	bdi_destroy(&bdi);
	KTEST_EXPECT_EQ(t, ktest_read_file(STATS, text, sizeof(text)), (long)-ENOENT);
}

KTEST_SUITE(backing_dev, KTEST_CASE(class_device_files), KTEST_CASE(debugfs_stats));
