// The firmware memory map's sysfs view: the ranges start-up published, a range added later read
// back with its inclusive end, a duplicate that adds nothing, and removal.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/firmware-map.h>
#include <norvo/errno.h>
#include <norvo/string.h>

#define KT_SYS "/ktsys"

// The number of published directories, counted from 0 up to the first gap.
static int kt_memmap_count(void)
{
	char path[64];
	int n = 0;

	for (;; n++) {
		snprintf(path, sizeof(path), KT_SYS "/firmware/memmap/%d", n);
		if (!S_ISDIR(ktest_mode_of(path)))
			return n;
	}
}

static void memmap_boot_ranges(struct ktest *t)
{
	char buf[64];

	KTEST_ASSERT(t, ktest_sysfs_at(t, KT_SYS));
	KTEST_EXPECT_GT(t, kt_memmap_count(), 1);
	KTEST_EXPECT_GT(t, ktest_read_file(KT_SYS "/firmware/memmap/0/start", buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "0x0\n");
	ktest_read_file(KT_SYS "/firmware/memmap/0/type", buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, "System RAM\n");
	KTEST_EXPECT_EQ(t, ktest_mode_of(KT_SYS "/firmware/memmap/0/end") & 0777, 0444u);
}

static void memmap_hotplug_and_remove(struct ktest *t)
{
	static const char type[] = "kt range";
	char path[64], buf[64];
	int n;

	KTEST_ASSERT(t, ktest_sysfs_at(t, KT_SYS));
	n = kt_memmap_count();
	KTEST_ASSERT(t, firmware_map_add_hotplug(0xfee01000ull, 0xfee02000ull, type) == 0);
	KTEST_EXPECT_EQ(t, kt_memmap_count(), n + 1);
	snprintf(path, sizeof(path), KT_SYS "/firmware/memmap/%d/end", n);
	ktest_read_file(path, buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, "0xfee01fff\n");
	snprintf(path, sizeof(path), KT_SYS "/firmware/memmap/%d/type", n);
	ktest_read_file(path, buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, "kt range\n");

	// The same range again (the type compared as a string, not by address): still one.
	KTEST_EXPECT_EQ(t, firmware_map_add_hotplug(0xfee01000ull, 0xfee02000ull, "kt range"), 0);
	KTEST_EXPECT_EQ(t, kt_memmap_count(), n + 1);

	KTEST_EXPECT_EQ(t, firmware_map_remove(0xfee01000ull, 0xfee02000ull, "kt other"), -EINVAL);
	KTEST_EXPECT_EQ(t, firmware_map_remove(0xfee01000ull, 0xfee02000ull, type), 0);
	KTEST_EXPECT_EQ(t, kt_memmap_count(), n);
	KTEST_EXPECT_EQ(t, firmware_map_remove(0xfee01000ull, 0xfee02000ull, type), -EINVAL);
}

KTEST_SUITE(firmware_memmap, KTEST_CASE(memmap_boot_ranges), KTEST_CASE(memmap_hotplug_and_remove));
