// The memory devices through their nodes: which minors exist, the seek rules of /dev/mem and
// /dev/port, the /dev/mem bounds and page rule, the port-space end, null, zero and full, and the
// capability /dev/mem and /dev/port ask for; the class "mem" and the nodes devtmpfs makes for it.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_mem.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/mm.h>
#include <norvo/syscalls.h>
#include <norvo/string.h>
#include <norvo/fcntl.h>
#include <norvo/stat.h>
#include <norvo/errno.h>
#include <asm/page.h>

static const char node[] = "/memdev-node";

// Makes a node for (1, minor) and opens it; the node is removed at once, the file stays.
static long open_minor(unsigned int minor, int flags)
{
	long fd;

	if (sys_mknod(ktest_user_ptr(node), S_IFCHR | 0600, new_encode_dev(MKDEV(1, minor))))
		return -EEXIST;
	fd = sys_open(ktest_user_ptr(node), flags, 0);
	sys_unlink(ktest_user_ptr(node));
	return fd;
}

static long rd(long fd, void *buf, size_t n)
{
	return sys_read((unsigned)fd, ktest_user_ptr((char *)buf), n);
}

static long wr(long fd, const void *buf, size_t n)
{
	return sys_write((unsigned)fd, ktest_user_ptr((const char *)buf), n);
}

static long seek64(long fd, loff_t pos, loff_t *result)
{
	return sys_llseek((unsigned)fd, (unsigned long)((u64)pos >> 32), (unsigned long)pos,
			  ktest_user_ptr(result), SEEK_SET);
}

static void missing_minors_are_enxio(struct ktest *t)
{
	static const unsigned int minors[] = { 0, 2, 6, 10, 12, 255 };

	for (unsigned int m : minors)
		KTEST_EXPECT_EQ(t, open_minor(m, O_RDONLY), -ENXIO);
}

static void mem_seek_limits(struct ktest *t)
{
	static const struct {
		loff_t pos;
		long want;
		loff_t result;
	} cases[] = {
		{ 0, 0, 0 },
		{ 0xfffff000LL, 0, 0xfffff000LL },
		{ 0xfffff001LL, -EOVERFLOW, 0 },
		{ 0x100000000LL, -EOVERFLOW, 0 },
		{ -1, -EOVERFLOW, 0 },
	};
	long fd = open_minor(1, O_RDONLY);
	loff_t res;

	KTEST_ASSERT(t, fd >= 0);
	for (const auto &c : cases) {
		res = -1;
		KTEST_EXPECT_EQ(t, seek64(fd, c.pos, &res), c.want);
		if (!c.want)
			KTEST_EXPECT_EQ(t, res, c.result);
	}
	// A refused seek leaves the position alone.
	KTEST_EXPECT_EQ(t, sys_llseek((unsigned)fd, 0, 0, ktest_user_ptr(&res), SEEK_CUR), 0);
	KTEST_EXPECT_EQ(t, res, 0xfffff000LL);
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0, SEEK_END), -EINVAL);
	sys_close((unsigned)fd);
}

static u8 page_buf[2 * PAGE_SIZE];

static void mem_bounds_and_page_rule(struct ktest *t)
{
	unsigned long end = __pa(high_memory);
	long fd = open_minor(1, O_RDWR);
	loff_t res;

	KTEST_ASSERT(t, fd >= 0);
	// Past the direct map even an empty read is refused; inside it, it reads nothing.
	KTEST_ASSERT(t, seek64(fd, end + 1, &res) == 0);
	KTEST_EXPECT_EQ(t, rd(fd, page_buf, 0), -EFAULT);
	KTEST_ASSERT(t, seek64(fd, 0x1000, &res) == 0);
	KTEST_EXPECT_EQ(t, rd(fd, page_buf, 0), 0);

	// The first megabyte may be read; a read running into the RAM above it is refused whole.
	KTEST_EXPECT_EQ(t, rd(fd, page_buf, 16), 16);
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0, SEEK_CUR), 0x1010);
	KTEST_ASSERT(t, seek64(fd, 0xff000, &res) == 0);
	KTEST_EXPECT_EQ(t, rd(fd, page_buf, 2 * PAGE_SIZE), -EPERM);
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0, SEEK_CUR), 0xff000);

	// A write does the allowed page first: the bytes it finds there go back unchanged.
	KTEST_ASSERT(t, rd(fd, page_buf, PAGE_SIZE) == (long)PAGE_SIZE);
	KTEST_ASSERT(t, seek64(fd, 0xff000, &res) == 0);
	KTEST_EXPECT_EQ(t, wr(fd, page_buf, 2 * PAGE_SIZE), -EPERM);
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0, SEEK_CUR), 0xff000);
	sys_close((unsigned)fd);
}

static void port_space_ends_at_65535(struct ktest *t)
{
	long fd = open_minor(4, O_RDONLY);
	char buf[4];

	KTEST_ASSERT(t, fd >= 0);
	KTEST_ASSERT(t, sys_lseek((unsigned)fd, 65535, SEEK_SET) == 65535);
	KTEST_EXPECT_EQ(t, rd(fd, buf, 4), 1);
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0, SEEK_CUR), 65536);
	KTEST_EXPECT_EQ(t, rd(fd, buf, 4), 0);
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0, 2), -EINVAL);
	sys_close((unsigned)fd);
}

static void null_zero_full(struct ktest *t)
{
	static const struct {
		unsigned int minor;
		long read_want; // -1: zeros fill the buffer
		long write_want;
	} cases[] = {
		{ 3, 0, 100 },
		{ 5, -1, 100 },
		{ 7, -1, -ENOSPC },
	};
	KTEST_BIG(char, buf, 6000);

	for (const auto &c : cases) {
		long fd = open_minor(c.minor, O_RDWR);

		KTEST_ASSERT(t, fd >= 0);
		memset(buf, 0x5a, sizeof(buf));
		if (c.read_want < 0) {
			bool zero = true;

			KTEST_EXPECT_EQ(t, rd(fd, buf, sizeof(buf)), (long)sizeof(buf));
			for (char b : buf)
				zero &= b == 0;
			KTEST_EXPECT(t, zero);
		} else {
			KTEST_EXPECT_EQ(t, rd(fd, buf, sizeof(buf)), c.read_want);
		}
		KTEST_EXPECT_EQ(t, wr(fd, buf, 100), c.write_want);
		KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 1234, SEEK_END), 0);
		KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0, SEEK_CUR), 0);
		sys_close((unsigned)fd);
	}
}

static void mem_and_port_need_rawio(struct ktest *t)
{
	struct cred *c = prepare_creds();
	const struct cred *old;
	long fd;

	KTEST_ASSERT(t, c != nullptr);
	cap_lower(c->cap_effective, CAP_SYS_RAWIO);
	old = override_creds(c);
	KTEST_EXPECT_EQ(t, open_minor(1, O_RDONLY), -EPERM);
	KTEST_EXPECT_EQ(t, open_minor(4, O_RDONLY), -EPERM);
	fd = open_minor(3, O_RDONLY);
	KTEST_EXPECT_GE(t, fd, 0);
	if (fd >= 0)
		sys_close((unsigned)fd);
	revert_creds(old);
	put_cred(c);
}

// Every named minor has its class device, and devtmpfs a node of the table's mode for it (the
// default 0600 where the table gives none).
static void class_devices_and_nodes(struct ktest *t)
{
	static const struct {
		unsigned int minor;
		const char *name;
		u32 mode;
	} nodes[] = {
		{ 1, "mem", 0600 }, { 3, "null", 0666 }, { 4, "port", 0600 }, { 5, "zero", 0666 },
		{ 7, "full", 0666 }, { 8, "random", 0666 }, { 9, "urandom", 0666 },
		{ 11, "kmsg", 0644 },
	};
	static struct stat64 st;
	char path[64];

	KTEST_ASSERT(t, ktest_mount_devtmpfs("/memdev-devtmpfs") == 0);
	for (const auto &n : nodes) {
		snprintf(path, sizeof(path), "/memdev-devtmpfs/%s", n.name);
		KTEST_EXPECT_EQ(t, sys_lstat64(ktest_user_str(path), ktest_user_ptr(&st)), 0);
		KTEST_EXPECT_EQ(t, st.st_mode, S_IFCHR | n.mode);
		KTEST_EXPECT_EQ(t, st.st_rdev, (u64)new_encode_dev(MKDEV(1, n.minor)));
	}
	KTEST_EXPECT_EQ(t, sys_umount(ktest_user_str("/memdev-devtmpfs"), 0), 0);
	sys_rmdir(ktest_user_str("/memdev-devtmpfs"));
}

KTEST_SUITE(mem_devices,
	    KTEST_CASE(missing_minors_are_enxio),
	    KTEST_CASE(class_devices_and_nodes),
	    KTEST_CASE(mem_seek_limits),
	    KTEST_CASE(mem_bounds_and_page_rule),
	    KTEST_CASE(port_space_ends_at_65535),
	    KTEST_CASE(null_zero_full),
	    KTEST_CASE(mem_and_port_need_rawio));
