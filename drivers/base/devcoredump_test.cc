// Device coredumps through /sys/class/devcoredump: the dump's data and links, one dump per
// failing device, removal by a write, by the timer and by switching dumps off for good (the
// last case, since nothing turns dumps on again).
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_mem.h>
#include <norvo/devcoredump.h>
#include <norvo/device.h>
#include <norvo/vmalloc.h>
#include <norvo/delay.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/fcntl.h>
#include <norvo/syscalls.h>
#include <norvo/err.h>
#include <norvo/stat.h>

#define SYS "/kt-devcd-sys"
#define U(s) ktest_user_str(s)

static char buf[8192];

static bool sysfs_mounted(struct ktest *t)
{
	static bool done;

	if (!done) {
		sys_mkdir(U(SYS), 0755);
		KTEST_EXPECT_EQ(t, sys_mount(U("sysfs"), U(SYS), U("sysfs"), 0, nullptr), 0);
		done = true;
	}
	return true;
}

// The failing device's dump directory, found through its devcoredump link.
static bool dump_of(const char *failing, char *dir, size_t size)
{
	char link[96];
	long n;

	snprintf(link, sizeof(link), SYS "/devices/%s/devcoredump", failing);
	n = sys_readlink(U(link), ktest_user_ptr(buf), sizeof(buf) - 1);
	if (n <= 0)
		return false;
	buf[n] = '\0';
	snprintf(dir, size, SYS "/class/devcoredump/%s", strrchr(buf, '/') + 1);
	return true;
}

static long pread_at(const char *path, size_t len, unsigned long pos)
{
	long fd = sys_open(U(path), O_RDONLY, 0), n;

	if (fd < 0)
		return fd;
	n = sys_pread64((unsigned int)fd, ktest_user_ptr(buf), len, pos, 0);
	ktest_close_now(fd);
	return n;
}

// Waits (bounded) for the deletion work to take path away.
static bool gone(const char *path)
{
	for (int i = 0; i < 500; i++) {
		if (!ktest_mode_of(path))
			return true;
		msleep(10);
	}
	return false;
}

static int frees;

// The failing device's link goes last, in the release after the data is freed: once it is gone
// the dump is all gone.
static bool released(const char *failing)
{
	char link[96];

	snprintf(link, sizeof(link), SYS "/devices/%s/devcoredump", failing);
	return gone(link);
}

static void count_free(const void *data)
{
	frees++;
	vfree(data);
}

static ssize_t plain_read(char *buffer, loff_t offset, size_t count, const void *data,
			  size_t datalen)
{
	if (offset > (loff_t)datalen)
		return -EINVAL;
	count = min_t(size_t, count, datalen - (size_t)offset);
	memcpy(buffer, (const char *)data + offset, count);
	return (ssize_t)count;
}

static void *image(size_t len, unsigned int seed)
{
	char *p = (char *)vmalloc(len);

	for (size_t i = 0; p && i < len; i++)
		p[i] = (char)(i * 13 + seed);
	return p;
}

static void dump_is_readable_and_linked(struct ktest *t)
{
	const size_t len = 5000;
	struct device *dev;
	char dir[128], path[160], want[96];
	char *data;

	KTEST_ASSERT(t, sysfs_mounted(t));
	dev = root_device_register("ktest-devcd-a");
	KTEST_ASSERT(t, !IS_ERR(dev));
	data = (char *)image(len, 1);
	KTEST_ASSERT(t, data != NULL);
	dev_coredumpv(dev, data, len, GFP_KERNEL);
	KTEST_ASSERT(t, dump_of("ktest-devcd-a", dir, sizeof(dir)));

	snprintf(path, sizeof(path), "%s/data", dir);
	KTEST_EXPECT_EQ(t, ktest_mode_of(path), (u32)(S_IFREG | 0600));
	KTEST_EXPECT_EQ(t, ktest_read_file(path, buf, sizeof(buf)), (long)len);
	KTEST_EXPECT_MEMEQ(t, buf, data, len);
	// At the end nothing more; past it an error, not bytes from beyond the image.
	KTEST_EXPECT_EQ(t, pread_at(path, 16, len), 0);
	KTEST_EXPECT_EQ(t, pread_at(path, 16, len + 1), -EINVAL);
	KTEST_EXPECT_EQ(t, pread_at(path, 100, len - 10), 10);
	KTEST_EXPECT_MEMEQ(t, buf, data + len - 10, 10);

	snprintf(path, sizeof(path), "%s/failing_device", dir);
	KTEST_EXPECT_GT(t, sys_readlink(U(path), ktest_user_ptr(buf), sizeof(buf) - 1), 0);
	snprintf(want, sizeof(want), "ktest-devcd-a");
	KTEST_EXPECT(t, strstr(buf, want) != NULL);

	// Writing anything removes the dump and the failing device's link.
	snprintf(path, sizeof(path), "%s/data", dir);
	KTEST_EXPECT_EQ(t, ktest_write_file(path, "x", 1), 1);
	KTEST_EXPECT(t, released("ktest-devcd-a"));
	KTEST_EXPECT_EQ(t, ktest_mode_of(dir), 0u);
	root_device_unregister(dev);
}

static void one_dump_per_failing_device(struct ktest *t)
{
	struct device *dev;
	char dir[128], path[160];

	KTEST_ASSERT(t, sysfs_mounted(t));
	dev = root_device_register("ktest-devcd-b");
	KTEST_ASSERT(t, !IS_ERR(dev));
	frees = 0;
	dev_coredumpm(dev, NULL, image(64, 2), 64, GFP_KERNEL, plain_read, count_free);
	KTEST_EXPECT_EQ(t, frees, 0);
	// The second is discarded at once, and the first stays as it was.
	dev_coredumpm(dev, NULL, image(64, 3), 64, GFP_KERNEL, plain_read, count_free);
	KTEST_EXPECT_EQ(t, frees, 1);
	KTEST_ASSERT(t, dump_of("ktest-devcd-b", dir, sizeof(dir)));
	snprintf(path, sizeof(path), "%s/data", dir);
	KTEST_EXPECT_EQ(t, ktest_read_file(path, buf, sizeof(buf)), 64);
	KTEST_EXPECT_EQ(t, buf[1], (char)(13 + 2));
	KTEST_EXPECT_EQ(t, ktest_write_file(path, "x", 1), 1);
	KTEST_EXPECT(t, released("ktest-devcd-b"));
	KTEST_EXPECT_EQ(t, ktest_mode_of(dir), 0u);
	KTEST_EXPECT_EQ(t, frees, 2);
	// With the first gone, the device may dump again.
	dev_coredumpm(dev, NULL, image(64, 4), 64, GFP_KERNEL, plain_read, count_free);
	KTEST_EXPECT(t, dump_of("ktest-devcd-b", dir, sizeof(dir)));
	snprintf(path, sizeof(path), "%s/data", dir);
	KTEST_EXPECT_EQ(t, ktest_write_file(path, "y", 1), 1);
	KTEST_EXPECT(t, released("ktest-devcd-b"));
	KTEST_EXPECT_EQ(t, frees, 3);
	root_device_unregister(dev);
}

// Five minutes after its creation a dump nobody read goes by itself.
static void unread_dump_expires(struct ktest *t)
{
	struct device *dev;
	char dir[128];

	KTEST_ASSERT(t, sysfs_mounted(t));
	dev = root_device_register("ktest-devcd-c");
	KTEST_ASSERT(t, !IS_ERR(dev));
	frees = 0;
	dev_coredumpm(dev, NULL, image(32, 5), 32, GFP_KERNEL, plain_read, count_free);
	KTEST_ASSERT(t, dump_of("ktest-devcd-c", dir, sizeof(dir)));
	msleep(295 * 1000);
	KTEST_EXPECT(t, ktest_mode_of(dir) != 0);
	KTEST_EXPECT_EQ(t, frees, 0);
	msleep(10 * 1000);
	KTEST_EXPECT(t, released("ktest-devcd-c"));
	KTEST_EXPECT_EQ(t, ktest_mode_of(dir), 0u);
	KTEST_EXPECT_EQ(t, frees, 1);
	root_device_unregister(dev);
}

static void disabling_is_for_good(struct ktest *t)
{
	static const char *const refused[] = { "0", "2", "-1", "abc" };
	const char *disabled = SYS "/class/devcoredump/disabled";
	struct device *dev;
	char dir[128];

	KTEST_ASSERT(t, sysfs_mounted(t));
	KTEST_EXPECT_GT(t, ktest_read_file(disabled, buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "0\n");
	for (const char *r : refused)
		KTEST_EXPECT_EQ(t, ktest_write_file(disabled, r, strlen(r)), -EINVAL);
	KTEST_EXPECT_GT(t, ktest_read_file(disabled, buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "0\n");

	dev = root_device_register("ktest-devcd-d");
	KTEST_ASSERT(t, !IS_ERR(dev));
	frees = 0;
	dev_coredumpm(dev, NULL, image(32, 6), 32, GFP_KERNEL, plain_read, count_free);
	KTEST_ASSERT(t, dump_of("ktest-devcd-d", dir, sizeof(dir)));
	// Switching off removes the dumps before the write returns.
	KTEST_EXPECT_EQ(t, ktest_write_file(disabled, "1\n", 2), 2);
	KTEST_EXPECT_EQ(t, ktest_mode_of(dir), 0u);
	KTEST_EXPECT_EQ(t, frees, 1);
	KTEST_EXPECT_GT(t, ktest_read_file(disabled, buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "1\n");
	// Later dumps are freed at once.
	dev_coredumpm(dev, NULL, image(32, 7), 32, GFP_KERNEL, plain_read, count_free);
	KTEST_EXPECT_EQ(t, frees, 2);
	KTEST_EXPECT(t, !dump_of("ktest-devcd-d", dir, sizeof(dir)));
	root_device_unregister(dev);
}

KTEST_SUITE(devcoredump,
	KTEST_CASE(dump_is_readable_and_linked),
	KTEST_CASE(one_dump_per_failing_device),
	KTEST_CASE(unread_dump_expires),
	KTEST_CASE(disabling_is_for_good));
