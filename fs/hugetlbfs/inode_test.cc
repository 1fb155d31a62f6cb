// The huge-page file system: mount options and their errors as statfs and the root show them,
// the inode and size limits of a mount, and a file's life through a mapping: pages made by
// faults, read back with read(2), no write(2), truncation only to whole huge pages, and a
// mapping beyond the end of the file refused at the touch.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_mem.h>
#include <norvo/hugetlb.h>
#include <norvo/fs.h>
#include <norvo/namei.h>
#include <norvo/statfs.h>
#include <norvo/syscalls.h>
#include <norvo/fcntl.h>
#include <norvo/mman.h>
#include <norvo/stat.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include "../../mm/user_mm_fixture.h"

#define MNT "/kt-hugetlbfs"
#define HP (&default_hstate)

static long mount_with(const char *options)
{
	return sys_mount(ktest_user_str("none"), ktest_user_str(MNT), ktest_user_str("hugetlbfs"), 0,
			 (void __user *)ktest_user_str(options));
}

static bool statfs_of(struct ktest *t, struct kstatfs *st)
{
	struct path path;
	int err = kern_path(MNT, LOOKUP_FOLLOW, &path);

	KTEST_EXPECT_EQ(t, err, 0);
	if (err)
		return false;
	err = vfs_statfs(&path, st);
	path_put(&path);
	KTEST_EXPECT_EQ(t, err, 0);
	return !err;
}

static const struct {
	const char *options;
	long ret;
	u64 blocks, files, ffree; // statfs; all 0 without a size
	u32 mode;                  // of the root
	unsigned long resv;        // pool pages the mount reserves
} mount_cases[] = {
	{ "size=4M,nr_inodes=3,mode=1777", 0, 2, 3, 2, 01777, 0 },
	// Set-id bits are dropped, the sticky bit kept.
	{ "mode=4755", 0, 0, 0, 0, 0755, 0 },
	{ "size=50%", 0, 2, (u64)-1, (u64)-1, 0755, 0 },
	{ "min_size=2M", 0, (u64)-1, (u64)-1, (u64)-1, 0755, 1 },
	{ ",,size=2M,,", 0, 1, (u64)-1, (u64)-1, 0755, 0 },
	{ "", 0, 0, 0, 0, 0755, 0 },
	{ "size=abc", -EINVAL, 0, 0, 0, 0, 0 },
	{ "size=2M,min_size=4M", -EINVAL, 0, 0, 0, 0, 0 },
	{ "nr_inodes=x", -EINVAL, 0, 0, 0, 0, 0 },
	{ "pagesize=4M", -EINVAL, 0, 0, 0, 0, 0 },
	{ "colour=blue", -EINVAL, 0, 0, 0, 0, 0 },
};

// The pool cases run on the four pages the boot's "hugepages=4" set aside before memory was
// fragmented (a pool grown late, at the smallest size, finds no four free 2 MiB blocks).
static bool boot_pool_of_four(struct ktest *t)
{
	if (HP->max_huge_pages == 4 && HP->free_huge_pages == 4 && !HP->resv_huge_pages)
		return true;
	ktest_fail(t, __FILE__, __LINE__, "needs the pool of four free pages of \"hugepages=4\": %lu pages, %lu free, %lu reserved",
		   HP->max_huge_pages, HP->free_huge_pages, HP->resv_huge_pages);
	return false;
}

// Each option string mounts (or is refused) as the table says; a mount's minimum is reserved
// from the pool while it exists.
static void mount_options(struct ktest *t)
{
	unsigned long resv = HP->resv_huge_pages;

	KTEST_ASSERT(t, boot_pool_of_four(t));
	sys_mkdir(ktest_user_str(MNT), 0755);
	for (auto &c : mount_cases) {
		struct kstatfs st = {};
		long ret = mount_with(c.options);

		if (ret != c.ret)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": %ld", c.options, ret);
		if (ret)
			continue;
		if (statfs_of(t, &st)) {
			KTEST_EXPECT_EQ(t, (u32)st.f_type, (u32)HUGETLBFS_MAGIC);
			KTEST_EXPECT_EQ(t, (unsigned long)st.f_bsize, HPAGE_SIZE);
			KTEST_EXPECT_EQ(t, st.f_namelen, 255);
			if (st.f_blocks != c.blocks || st.f_files != c.files || st.f_ffree != c.ffree)
				ktest_fail(t, __FILE__, __LINE__, "\"%s\": %llu blocks, %llu files, %llu free",
					   c.options, (unsigned long long)st.f_blocks,
					   (unsigned long long)st.f_files, (unsigned long long)st.f_ffree);
		}
		KTEST_EXPECT_EQ(t, ktest_mode_of(MNT) & 07777, c.mode);
		KTEST_EXPECT_EQ(t, HP->resv_huge_pages, resv + c.resv);
		KTEST_EXPECT_EQ(t, sys_umount(ktest_user_str(MNT), 0), 0L);
		KTEST_EXPECT_EQ(t, HP->resv_huge_pages, resv);
	}
}

// A mount of two huge pages and three inodes (the root is one): a third file is refused; a
// mapping makes pages only as it is touched, read(2) finds them and zeros in the holes, write(2)
// is refused; truncation must keep whole huge pages and frees what it cuts, and a touch of a
// mapping beyond the end of the file fails.
static void files_limits_and_truncation(struct ktest *t)
{
	static char buf[64];
	struct kstatfs st = {};
	struct mm_struct *mm;
	unsigned long a;
	long fd;

	KTEST_ASSERT(t, boot_pool_of_four(t));
	sys_mkdir(ktest_user_str(MNT), 0755);
	KTEST_ASSERT(t, mount_with("size=4M,nr_inodes=3") == 0);
	KTEST_EXPECT_EQ(t, ktest_make_file(MNT "/a"), 0);
	KTEST_EXPECT_EQ(t, ktest_make_file(MNT "/b"), 0);
	KTEST_EXPECT_EQ(t, ktest_make_file(MNT "/c"), -ENOSPC);
	KTEST_EXPECT_EQ(t, sys_unlink(ktest_user_str(MNT "/b")), 0L);
	flush_delayed_fput();

	fd = sys_open(ktest_user_str(MNT "/a"), O_RDWR, 0);
	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, sys_write((unsigned int)fd, ktest_user_str("x"), 1), (long)-EINVAL);
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	// Three pages are more than the mount's two.
	a = (unsigned long)sys_mmap_pgoff(0, 3 * HPAGE_SIZE, RW, MAP_SHARED, (unsigned long)fd, 0);
	KTEST_EXPECT_EQ(t, (long)a, (long)-ENOMEM);
	a = (unsigned long)sys_mmap_pgoff(0, 2 * HPAGE_SIZE, RW, MAP_SHARED, (unsigned long)fd, 0);
	KTEST_ASSERT(t, !IS_ERR_VALUE(a));
	KTEST_EXPECT_EQ(t, put_user_u32(a + HPAGE_SIZE + 8, 0x1234), 0);
	set_fs(KERNEL_DS);
	KTEST_EXPECT(t, statfs_of(t, &st) && st.f_bfree == 0); // both reserved
	// The page is there for read(2); the first huge page is a hole.
	KTEST_EXPECT_EQ(t, sys_pread64((unsigned int)fd, ktest_user_ptr(buf), 12, HPAGE_SIZE, 0),
			12L);
	KTEST_EXPECT(t, buf[8] == 0x34 && buf[9] == 0x12);
	memset(buf, 1, sizeof(buf));
	KTEST_EXPECT_EQ(t, sys_pread64((unsigned int)fd, ktest_user_ptr(buf), 4, 0, 0), 4L);
	KTEST_EXPECT(t, !buf[0] && !buf[3]);
	KTEST_EXPECT_EQ(t, sys_ftruncate((unsigned int)fd, HPAGE_SIZE / 2), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, sys_ftruncate((unsigned int)fd, HPAGE_SIZE), 0L);
	KTEST_EXPECT(t, statfs_of(t, &st) && st.f_bfree == 1);
	set_fs(USER_DS);
	// Beyond the end now: the touch fails, and makes no page.
	KTEST_EXPECT_EQ(t, get_user_u32(a + HPAGE_SIZE + 8), 0xdeadbeefU);
	KTEST_EXPECT_EQ(t, put_user_u32(a, 3), 0);
	user_mm_leave(mm);
	ktest_close_now(fd);
	KTEST_EXPECT_EQ(t, HP->free_huge_pages, 3UL); // the cache keeps the page of index 0
	KTEST_EXPECT_EQ(t, sys_unlink(ktest_user_str(MNT "/a")), 0L);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, HP->free_huge_pages, 4UL);
	KTEST_EXPECT_EQ(t, HP->resv_huge_pages, 0UL);
	KTEST_EXPECT_EQ(t, sys_umount(ktest_user_str(MNT), 0), 0L);
}

// Unnamed files: an unknown size is refused; a known one reserves its pages.
static void file_setup(struct ktest *t)
{
	struct user_struct *user = NULL;
	unsigned long saved_max = HP->max_huge_pages;
	struct file *f;

	f = hugetlb_file_setup("t", HPAGE_SIZE, 0, &user, HUGETLB_ANONHUGE_INODE, 30);
	KTEST_EXPECT_EQ(t, PTR_ERR(f), (long)-ENODEV);
	HP->max_huge_pages = set_max_huge_pages(HP, 1);
	f = hugetlb_file_setup("t", 2 * HPAGE_SIZE, 0, &user, HUGETLB_ANONHUGE_INODE, 0);
	KTEST_EXPECT_EQ(t, PTR_ERR(f), (long)-ENOMEM);
	f = hugetlb_file_setup("t", HPAGE_SIZE, 0, &user, HUGETLB_ANONHUGE_INODE, 21);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT(t, is_file_hugepages(f));
	KTEST_EXPECT_EQ(t, HP->resv_huge_pages, 1UL);
	KTEST_EXPECT_EQ(t, (unsigned long)i_size_read(file_inode(f)), HPAGE_SIZE);
	fput(f);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, HP->resv_huge_pages, 0UL);
	HP->max_huge_pages = set_max_huge_pages(HP, saved_max);
}

KTEST_SUITE(hugetlbfs, KTEST_CASE(mount_options), KTEST_CASE(files_limits_and_truncation),
	    KTEST_CASE(file_setup));
