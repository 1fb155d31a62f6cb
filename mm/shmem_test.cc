// tmpfs and memfd: mount options and limits, holes and preallocation, symbolic links, seals.
// Each case mounts a tmpfs of its own under /shm_t (created on first use) and unmounts it.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/shmem_fs.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/fdtable.h>
#include <norvo/namei.h>
#include <norvo/pagemap.h>
#include <norvo/statfs.h>
#include <norvo/seq_file.h>
#include <norvo/syscalls.h>
#include <norvo/uio.h>
#include <norvo/mount.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/delay.h>
#include <norvo/fs_struct.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include "user_mm_fixture.h"

#define MAP_AT 0x10000000UL

extern "C" {
void flush_delayed_fput(void);
}

#define MNT "/shm_t"
#define U(s) ktest_user_ptr(s)
#define UC(s) ((char __user *)(s))

static long mount_tmpfs(const char *opts, unsigned long flags = 0)
{
	sys_mkdir(U(MNT), 0755);
	return sys_mount(UC("none"), UC(MNT), UC("tmpfs"), flags, (void __user *)opts);
}

static long remount_(char *opts)
{
	return sys_mount(UC("none"), UC(MNT), UC("tmpfs"), MS_REMOUNT, (void __user *)opts);
}

static void umount_tmpfs(struct ktest *t)
{
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, sys_umount(UC(MNT), 0), 0);
}

static struct shmem_sb_info *mounted_sbinfo(void)
{
	struct path path;
	struct shmem_sb_info *sbinfo;

	if (kern_path(MNT, LOOKUP_FOLLOW, &path))
		return nullptr;
	sbinfo = path.dentry->d_sb->s_magic == TMPFS_MAGIC ? SHMEM_SB(path.dentry->d_sb) : nullptr;
	path_put(&path);
	return sbinfo;
}

static int statfs_of(const char *name, struct kstatfs *st)
{
	struct path path;
	int err = kern_path(name, LOOKUP_FOLLOW, &path);

	if (err)
		return err;
	memset(st, 0, sizeof(*st));
	err = vfs_statfs(&path, st);
	path_put(&path);
	return err;
}

static long open_(const char *name, int flags = O_RDWR | O_CREAT, umode_t mode = 0644)
{
	return sys_open(U(name), flags, mode);
}

static long pwrite_(long fd, const void *buf, size_t n, loff_t pos)
{
	return sys_pwrite64((unsigned)fd, (const char __user *)buf, n, (unsigned long)pos,
			    (unsigned long)(pos >> 32));
}

static long falloc_(long fd, int mode, loff_t off, loff_t len)
{
	return sys_fallocate((int)fd, mode, (unsigned long)off, (unsigned long)(off >> 32),
			     (unsigned long)len, (unsigned long)(len >> 32));
}

static loff_t seek_(long fd, loff_t off, unsigned whence)
{
	loff_t res = -1;
	long err = sys_llseek((unsigned)fd, (unsigned long)(off >> 32), (unsigned long)off,
			      (loff_t __user *)&res, whence);

	return err ? err : res;
}

static struct inode *inode_of(long fd)
{
	struct file *file = fget((unsigned)fd);
	struct inode *inode = file ? file_inode(file) : nullptr;

	if (file)
		fput(file);
	return inode;
}

static char page_buf[2 * PAGE_SIZE];

// ---- mounts ----

struct option_case {
	const char *opts;
	long want;
	unsigned long max_blocks; // checked when the mount succeeds
	unsigned long max_inodes;
	umode_t mode;
};

// Options parse to the limits and the root's mode; bad ones fail the mount and change nothing.
static void mount_options_set_limits(struct ktest *t)
{
	const unsigned long half = totalram_pages / 2;
	const unsigned long inodes = min(totalram_pages - totalhigh_pages, half);
	const struct option_case cases[] = {
		{ "", 0, half, inodes, 01777 },
		{ "size=1m,nr_inodes=10,mode=0700", 0, 256, 10, 0700 },
		{ "size=50%", 0, (unsigned long)DIV_ROUND_UP_ULL((u64)totalram_pages * PAGE_SIZE * 50 / 100,
							       PAGE_SIZE),
		  inodes, 01777 },
		{ "size=4097", 0, 2, inodes, 01777 },
		{ "nr_blocks=7,nr_inodes=1k", 0, 7, 1024, 01777 },
		{ "size=0,nr_inodes=0", 0, 0, 0, 01777 },
		{ ",,mode=755,,", 0, half, inodes, 0755 },
		{ "size=10x", -EINVAL, 0, 0, 0 },
		{ "size=1%%", -EINVAL, 0, 0, 0 },
		{ "size", -EINVAL, 0, 0, 0 },
		{ "mpol=default", -EINVAL, 0, 0, 0 },
		{ "huge=always", -EINVAL, 0, 0, 0 },
		{ "mode=0789", -EINVAL, 0, 0, 0 },
		{ "uid=12a", -EINVAL, 0, 0, 0 },
	};

	for (const struct option_case &c : cases) {
		static char opts[64];
		struct shmem_sb_info *sbinfo;
		long got;

		strlcpy(opts, c.opts, sizeof(opts));
		got = mount_tmpfs(opts);
		t->checks++;
		if (got != c.want) {
			ktest_fail(t, __FILE__, __LINE__, "mount -o '%s': %ld, want %ld", c.opts, got,
				   c.want);
			if (!got)
				umount_tmpfs(t);
			continue;
		}
		if (got)
			continue;
		sbinfo = mounted_sbinfo();
		KTEST_ASSERT(t, sbinfo);
		if (sbinfo->max_blocks != c.max_blocks || sbinfo->max_inodes != c.max_inodes)
			ktest_fail(t, __FILE__, __LINE__, "'%s': %lu blocks %lu inodes, want %lu %lu",
				   c.opts, sbinfo->max_blocks, sbinfo->max_inodes, c.max_blocks,
				   c.max_inodes);
		struct path path;
		KTEST_ASSERT(t, kern_path(MNT, LOOKUP_FOLLOW, &path) == 0);
		KTEST_EXPECT_EQ(t, path.dentry->d_inode->i_mode, (umode_t)(S_IFDIR | c.mode));
		KTEST_EXPECT_EQ(t, path.dentry->d_inode->i_size, 40);
		path_put(&path);
		umount_tmpfs(t);
	}
}

// The options shown are those that differ from the defaults.
static void shown_options(struct ktest *t)
{
	static const struct {
		const char *opts;
		const char *shown;
	} cases[] = {
		{ "", "" },
		{ "size=64k,nr_inodes=7", ",size=64k,nr_inodes=7" },
		{ "mode=0700,uid=5,gid=6", ",mode=700,uid=5,gid=6" },
		{ "mode=01777,uid=0", "" },
	};
	static char opts[64], buf[128];

	for (auto &c : cases) {
		struct seq_file seq = {};
		struct path path;

		strlcpy(opts, c.opts, sizeof(opts));
		KTEST_ASSERT(t, mount_tmpfs(opts) == 0);
		KTEST_ASSERT(t, kern_path(MNT, LOOKUP_FOLLOW, &path) == 0);
		seq.buf = buf;
		seq.size = sizeof(buf);
		KTEST_EXPECT_EQ(t, path.dentry->d_sb->s_op->show_options(&seq, path.dentry), 0);
		buf[seq.count] = 0;
		KTEST_EXPECT_STREQ(t, buf, c.shown);
		path_put(&path);
		umount_tmpfs(t);
	}
}

// A block limit counts pages of all files: the page past it fails with ENOSPC, statfs shows the
// use exactly, and truncation gives the pages back.
static void block_limit_and_statfs(struct ktest *t)
{
	struct kstatfs st;
	long fd;

	KTEST_ASSERT(t, mount_tmpfs("nr_blocks=3,nr_inodes=8") == 0);
	fd = open_(MNT "/f");
	KTEST_ASSERT(t, fd >= 0);
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_EQ(t, pwrite_(fd, "x", 1, (loff_t)i * PAGE_SIZE), 1);
	KTEST_EXPECT_EQ(t, pwrite_(fd, "x", 1, 3 * PAGE_SIZE), -ENOSPC);
	// A page already there takes more writes.
	KTEST_EXPECT_EQ(t, pwrite_(fd, "yy", 2, 2 * PAGE_SIZE + 10), 2);
	KTEST_ASSERT(t, statfs_of(MNT, &st) == 0);
	KTEST_EXPECT_EQ(t, st.f_type, TMPFS_MAGIC);
	KTEST_EXPECT_EQ(t, st.f_bsize, (s32)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, st.f_namelen, 255);
	KTEST_EXPECT_EQ(t, st.f_blocks, 3u);
	KTEST_EXPECT_EQ(t, st.f_bfree, 0u);
	KTEST_EXPECT_EQ(t, st.f_bavail, 0u);
	KTEST_EXPECT_EQ(t, st.f_files, 8u);
	KTEST_EXPECT_EQ(t, st.f_ffree, 6u); // the root and the file
	KTEST_EXPECT_EQ(t, inode_of(fd)->i_blocks, 24u);
	KTEST_EXPECT_EQ(t, falloc_(fd, 0, 0, 5 * PAGE_SIZE), -ENOSPC);

	KTEST_EXPECT_EQ(t, sys_ftruncate((unsigned)fd, PAGE_SIZE + 1), 0);
	KTEST_ASSERT(t, statfs_of(MNT, &st) == 0);
	KTEST_EXPECT_EQ(t, st.f_bfree, 1u);
	KTEST_EXPECT_EQ(t, inode_of(fd)->i_blocks, 16u);
	KTEST_EXPECT_EQ(t, pwrite_(fd, "x", 1, 5 * PAGE_SIZE), 1);
	KTEST_EXPECT_EQ(t, pwrite_(fd, "x", 1, 6 * PAGE_SIZE), -ENOSPC);
	sys_close((unsigned)fd);
	KTEST_EXPECT_EQ(t, sys_unlink(U(MNT "/f")), 0);
	flush_delayed_fput();
	KTEST_ASSERT(t, statfs_of(MNT, &st) == 0);
	KTEST_EXPECT_EQ(t, st.f_bfree, 3u);
	KTEST_EXPECT_EQ(t, st.f_ffree, 7u);
	umount_tmpfs(t);

	// Unlimited mounts report nothing.
	KTEST_ASSERT(t, mount_tmpfs("size=0,nr_inodes=0") == 0);
	KTEST_ASSERT(t, statfs_of(MNT, &st) == 0);
	KTEST_EXPECT_EQ(t, st.f_blocks, 0u);
	KTEST_EXPECT_EQ(t, st.f_files, 0u);
	umount_tmpfs(t);
}

// Every inode and every extra hard link counts against nr_inodes; removing them gives them back.
static void inode_limit_counts_links(struct ktest *t)
{
	long fd;

	KTEST_ASSERT(t, mount_tmpfs("nr_inodes=2") == 0);
	fd = open_(MNT "/a");
	KTEST_ASSERT(t, fd >= 0);
	sys_close((unsigned)fd);
	KTEST_EXPECT_EQ(t, open_(MNT "/b"), -ENOSPC);
	KTEST_EXPECT_EQ(t, sys_mkdir(U(MNT "/d"), 0755), -ENOSPC);
	KTEST_EXPECT_EQ(t, sys_symlink(U("a"), U(MNT "/l")), -ENOSPC);
	KTEST_EXPECT_EQ(t, sys_link(U(MNT "/a"), U(MNT "/a2")), -ENOSPC);
	KTEST_EXPECT_EQ(t, sys_unlink(U(MNT "/a")), 0);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, sys_mkdir(U(MNT "/d"), 0755), 0);
	KTEST_EXPECT_EQ(t, sys_rmdir(U(MNT "/d")), 0);
	umount_tmpfs(t);

	// A link takes an inode of its own and gives it back when removed.
	KTEST_ASSERT(t, mount_tmpfs("nr_inodes=3") == 0);
	fd = open_(MNT "/a");
	KTEST_ASSERT(t, fd >= 0);
	sys_close((unsigned)fd);
	KTEST_EXPECT_EQ(t, sys_link(U(MNT "/a"), U(MNT "/a2")), 0);
	KTEST_EXPECT_EQ(t, open_(MNT "/b"), -ENOSPC);
	KTEST_EXPECT_EQ(t, sys_unlink(U(MNT "/a2")), 0);
	fd = open_(MNT "/b");
	KTEST_EXPECT_GE(t, fd, 0);
	sys_close((unsigned)fd);
	sys_unlink(U(MNT "/a"));
	sys_unlink(U(MNT "/b"));
	umount_tmpfs(t);
}

struct remount_case {
	const char *opts;
	long want;
};

// A limit may shrink to what is in use, never below it, and none may appear on an unlimited
// mount or vanish from a limited one in use; a failed remount changes nothing.
static void remount_checks_use(struct ktest *t)
{
	static const struct remount_case limited[] = {
		{ "nr_inodes=4", -EINVAL }, // 5 in use
		{ "size=8k", -EINVAL },	    // 3 pages in use
		{ "nr_inodes=0", -EINVAL },
		{ "size=0", -EINVAL },
		{ "bogus=1", -EINVAL },
		{ "nr_inodes=5,size=12k,mode=0700", 0 },
	};
	static const char *const dirs[] = { MNT "/d1", MNT "/d2", MNT "/d3" };
	static char opts[64];
	struct shmem_sb_info *sbinfo;
	long fd;

	KTEST_ASSERT(t, mount_tmpfs("nr_inodes=100,size=1m") == 0);
	fd = open_(MNT "/f");
	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, pwrite_(fd, page_buf, 3 * PAGE_SIZE / 2, 0), (long)(3 * PAGE_SIZE / 2));
	KTEST_EXPECT_EQ(t, pwrite_(fd, "x", 1, 5 * PAGE_SIZE), 1);
	sys_close((unsigned)fd);
	for (const char *d : dirs)
		KTEST_EXPECT_EQ(t, sys_mkdir(U(d), 0755), 0);
	for (const struct remount_case &c : limited) {
		strlcpy(opts, c.opts, sizeof(opts));
		long got = remount_(opts);
		t->checks++;
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "remount '%s': %ld, want %ld", c.opts, got,
				   c.want);
	}
	sbinfo = mounted_sbinfo();
	KTEST_ASSERT(t, sbinfo);
	KTEST_EXPECT_EQ(t, sbinfo->max_inodes, 5u);
	KTEST_EXPECT_EQ(t, sbinfo->free_inodes, 0u);
	KTEST_EXPECT_EQ(t, sbinfo->max_blocks, 3u);
	sys_unlink(U(MNT "/f"));
	for (const char *d : dirs)
		sys_rmdir(U(d));
	umount_tmpfs(t);

	KTEST_ASSERT(t, mount_tmpfs("size=0,nr_inodes=0") == 0);
	strlcpy(opts, "size=1m", sizeof(opts));
	KTEST_EXPECT_EQ(t, remount_(opts), -EINVAL);
	strlcpy(opts, "nr_inodes=10", sizeof(opts));
	KTEST_EXPECT_EQ(t, remount_(opts), -EINVAL);
	umount_tmpfs(t);
}

// ---- data ----

// Holes read as zeros without allocating; kernel readers get real pages; SEEK_DATA and
// SEEK_HOLE see preallocated, unwritten pages as holes.
static void holes_seek_and_preallocation(struct ktest *t)
{
	struct mm_struct *mm;
	struct inode *inode;
	long fd;

	KTEST_ASSERT(t, mount_tmpfs("") == 0);
	fd = open_(MNT "/sparse");
	KTEST_ASSERT(t, fd >= 0);
	inode = inode_of(fd);
	// Pages: 0 data, 1 hole, 2 data, 3-4 preallocated, 5 hole; size 6 pages.
	KTEST_EXPECT_EQ(t, pwrite_(fd, "a", 1, 0), 1);
	KTEST_EXPECT_EQ(t, pwrite_(fd, "c", 1, 2 * PAGE_SIZE + 5), 1);
	KTEST_EXPECT_EQ(t, falloc_(fd, 0, 3 * PAGE_SIZE, 2 * PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, sys_ftruncate((unsigned)fd, 6 * PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, inode->i_mapping->nrpages, 4u);
	KTEST_EXPECT_EQ(t, inode->i_blocks, 32u);

	// A program reads the hole and the preallocated page: zeros, and nothing is allocated.
	KTEST_EXPECT_EQ(t, seek_(fd, PAGE_SIZE, SEEK_SET), (loff_t)PAGE_SIZE);
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(MAP_AT, 3 * PAGE_SIZE, RW, PRIV) == (long)MAP_AT);
	KTEST_EXPECT_EQ(t, clear_user((void __user *)MAP_AT, 3 * PAGE_SIZE), 0u);
	KTEST_EXPECT_EQ(t, put_user_u32(MAP_AT, 0x55555555), 0);
	KTEST_EXPECT_EQ(t, sys_read((unsigned)fd, (char __user *)MAP_AT, 3 * PAGE_SIZE),
			(long)(3 * PAGE_SIZE));
	KTEST_EXPECT_EQ(t, copy_from_user(page_buf, (const void __user *)MAP_AT, 2 * PAGE_SIZE), 0u);
	user_mm_leave(mm);
	KTEST_EXPECT(t, !memchr_inv(page_buf, 0, PAGE_SIZE));
	KTEST_EXPECT(t, page_buf[PAGE_SIZE + 5] == 'c' && page_buf[PAGE_SIZE + 4] == 0);
	KTEST_EXPECT_EQ(t, inode->i_mapping->nrpages, 4u);

	static const struct {
		loff_t off;
		unsigned whence;
		loff_t want;
	} seeks[] = {
		{ 0, SEEK_DATA, 0 },
		{ 0, SEEK_HOLE, PAGE_SIZE },
		{ PAGE_SIZE + 7, SEEK_DATA, 2 * PAGE_SIZE },
		{ PAGE_SIZE + 7, SEEK_HOLE, PAGE_SIZE + 7 },
		{ 2 * PAGE_SIZE, SEEK_HOLE, 3 * PAGE_SIZE }, // preallocated is a hole
		{ 3 * PAGE_SIZE, SEEK_DATA, -ENXIO },	     // nothing written after
		{ 6 * PAGE_SIZE - 1, SEEK_HOLE, 6 * PAGE_SIZE - 1 },
		{ 6 * PAGE_SIZE, SEEK_DATA, -ENXIO },
		{ 6 * PAGE_SIZE, SEEK_HOLE, -ENXIO },
		{ -1, SEEK_DATA, -EINVAL },
	};
	for (auto &c : seeks) {
		loff_t got = seek_(fd, c.off, c.whence);
		t->checks++;
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "seek %lld whence %u: %lld, want %lld", c.off,
				   c.whence, got, c.want);
	}

	// A fully written file has its only hole at the end.
	KTEST_EXPECT_EQ(t, sys_ftruncate((unsigned)fd, 0), 0);
	KTEST_EXPECT_EQ(t, inode->i_mapping->nrpages, 0u);
	KTEST_EXPECT_EQ(t, inode->i_blocks, 0u);
	KTEST_EXPECT_EQ(t, pwrite_(fd, page_buf, PAGE_SIZE + 3, 0), (long)(PAGE_SIZE + 3));
	KTEST_EXPECT_EQ(t, seek_(fd, 0, SEEK_HOLE), (loff_t)(PAGE_SIZE + 3));

	// Keep-size preallocation beyond the end leaves the size; punching zeroes a range.
	KTEST_EXPECT_EQ(t, falloc_(fd, 1, 4 * PAGE_SIZE, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, inode->i_size, (loff_t)(PAGE_SIZE + 3));
	KTEST_EXPECT_EQ(t, inode->i_mapping->nrpages, 3u);
	memset(page_buf, 'z', PAGE_SIZE);
	KTEST_EXPECT_EQ(t, pwrite_(fd, page_buf, PAGE_SIZE, 0), (long)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, falloc_(fd, 3, 10, 20), 0);
	KTEST_EXPECT_EQ(t, seek_(fd, 0, SEEK_SET), 0);
	KTEST_EXPECT_EQ(t, sys_read((unsigned)fd, (char __user *)page_buf, 40), 40);
	KTEST_EXPECT(t, page_buf[9] == 'z' && page_buf[10] == 0 && page_buf[29] == 0 &&
				page_buf[30] == 'z');
	KTEST_EXPECT_EQ(t, falloc_(fd, 3, 0, 2 * PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, inode->i_mapping->nrpages, 1u); // the preallocated page 4 stays
	KTEST_EXPECT_EQ(t, falloc_(fd, 0x10, 0, 1), -EOPNOTSUPP);
	sys_close((unsigned)fd);
	sys_unlink(U(MNT "/sparse"));
	umount_tmpfs(t);
}

// A preallocation that runs out of space part-way takes back the pages it added and nobody
// wrote, and leaves the pages that held data as they were.
static void failed_preallocation_leaves_nothing(struct ktest *t)
{
	struct kstatfs st;
	struct inode *inode;
	long fd, other;

	KTEST_ASSERT(t, mount_tmpfs("nr_blocks=6") == 0);
	other = open_(MNT "/other");
	KTEST_ASSERT(t, other >= 0);
	KTEST_EXPECT_EQ(t, pwrite_(other, "o", 1, PAGE_SIZE), 1);
	fd = open_(MNT "/f");
	KTEST_ASSERT(t, fd >= 0);
	inode = inode_of(fd);
	KTEST_EXPECT_EQ(t, pwrite_(fd, "q", 1, 2 * PAGE_SIZE + 9), 1);
	// Pages 0-5 wanted; 4 free blocks: pages 0, 1, 3 and 4 are added, page 5 fails.
	KTEST_EXPECT_EQ(t, falloc_(fd, 0, 0, 6 * PAGE_SIZE), -ENOSPC);
	KTEST_EXPECT_EQ(t, inode->i_size, (loff_t)(2 * PAGE_SIZE + 10));
	KTEST_EXPECT_EQ(t, inode->i_mapping->nrpages, 1u);
	KTEST_EXPECT_EQ(t, inode->i_blocks, 8u);
	KTEST_ASSERT(t, statfs_of(MNT, &st) == 0);
	KTEST_EXPECT_EQ(t, st.f_bfree, 4u);
	KTEST_EXPECT_EQ(t, seek_(fd, 0, SEEK_DATA), (loff_t)(2 * PAGE_SIZE));
	KTEST_EXPECT_EQ(t, seek_(fd, 2 * PAGE_SIZE + 9, SEEK_SET), (loff_t)(2 * PAGE_SIZE + 9));
	KTEST_EXPECT_EQ(t, sys_read((unsigned)fd, (char __user *)page_buf, 4), 1);
	KTEST_EXPECT_EQ(t, page_buf[0], 'q');
	// Within the space left it succeeds and sets the size.
	KTEST_EXPECT_EQ(t, falloc_(fd, 0, 0, 4 * PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, inode->i_size, (loff_t)(4 * PAGE_SIZE));
	KTEST_EXPECT_EQ(t, inode->i_mapping->nrpages, 4u);
	sys_close((unsigned)fd);
	sys_close((unsigned)other);
	sys_unlink(U(MNT "/f"));
	sys_unlink(U(MNT "/other"));
	umount_tmpfs(t);
}

// A read into a kernel buffer allocates and dirties the pages of holes: such readers may pass
// the pages on.
static void kernel_reads_fill_holes(struct ktest *t)
{
	struct kvec kv = { page_buf, 2 * PAGE_SIZE };
	struct iov_iter iter;
	struct kiocb kiocb = {};
	struct file *file;
	struct page *page;

	file = shmem_file_setup("kread", 3 * PAGE_SIZE, VMF_NO_RESERVE);
	KTEST_ASSERT(t, !IS_ERR(file));
	KTEST_EXPECT_EQ(t, file_inode(file)->i_nlink, 0u);
	KTEST_EXPECT(t, shmem_mapping(file->f_mapping));
	memset(page_buf, 0x77, sizeof(page_buf));
	kiocb.ki_filp = file;
	kiocb.ki_pos = PAGE_SIZE;
	iov_iter_kvec(&iter, READ | ITER_KVEC, &kv, 1, 2 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, file->f_op->read_iter(&kiocb, &iter), (ssize_t)(2 * PAGE_SIZE));
	KTEST_EXPECT_EQ(t, kiocb.ki_pos, (loff_t)(3 * PAGE_SIZE));
	KTEST_EXPECT(t, !memchr_inv(page_buf, 0, sizeof(page_buf)));
	KTEST_EXPECT_EQ(t, file->f_mapping->nrpages, 2u);
	page = find_get_page(file->f_mapping, 2);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT(t, PageDirty(page) && PageUptodate(page));
	put_page(page);
	fput(file);

	// The internal mount has no limits and no user may mount it; the root is tmpfs too.
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(shm_mnt));
	KTEST_EXPECT_EQ(t, SHMEM_SB(shm_mnt->mnt_sb)->max_blocks, 0u);
	KTEST_EXPECT_EQ(t, SHMEM_SB(shm_mnt->mnt_sb)->max_inodes, 0u);
	KTEST_EXPECT(t, shm_mnt->mnt_sb->s_flags & MS_NOUSER);
	KTEST_EXPECT_EQ(t, current->fs->root.dentry->d_sb->s_magic, (unsigned long)TMPFS_MAGIC);

	KTEST_EXPECT_EQ(t, PTR_ERR(shmem_file_setup("neg", -1, VMF_NO_RESERVE)), -EINVAL);
	KTEST_EXPECT_EQ(t, PTR_ERR(shmem_file_setup("big", SHMEM_MAX_BYTES + 1, 0)), -EINVAL);
}

struct punch_fault {
	struct vm_area_struct *vma;
	unsigned long pgoff;
	int result;
	bool returned;
	struct completion done;
};

static void fault_once(struct punch_fault *pf)
{
	struct vm_fault vmf = {};

	vmf.pgoff = pf->pgoff;
	pf->result = pf->vma->vm_ops->fault(pf->vma, &vmf);
	if (pf->result & FR_LOCKED) {
		unlock_page(vmf.page);
		put_page(vmf.page);
	}
}

static int fault_thread(void *data)
{
	struct punch_fault *pf = (struct punch_fault *)data;

	fault_once(pf);
	WRITE_ONCE(pf->returned, true);
	complete(&pf->done);
	return 0;
}

// A fault inside a hole being punched waits for the punch and then gives up (the caller retries);
// one outside the hole is served at once.
static void fault_waits_for_punch(struct ktest *t)
{
	static struct vm_area_struct vma;
	static struct punch_fault pf;
	struct shmem_falloc falloc = {};
	wait_queue_head_t waitq;
	struct inode *inode;

	memset(&vma, 0, sizeof(vma));
	vma.vm_start = MAP_AT;
	vma.vm_end = MAP_AT + 4 * PAGE_SIZE;
	vma.vm_flags = VMF_SHARED | VMF_READ | VMF_WRITE;
	KTEST_ASSERT(t, shmem_zero_setup(&vma) == 0);
	KTEST_ASSERT(t, vma.vm_file && vma.vm_ops && vma.vm_ops->fault);
	inode = file_inode(vma.vm_file);
	KTEST_EXPECT_EQ(t, inode->i_size, (loff_t)(4 * PAGE_SIZE));
	init_waitqueue_head(&waitq);
	falloc.waitq = &waitq;
	falloc.start = 1;
	falloc.next = 3;
	spin_lock(&inode->i_lock);
	inode->i_private = &falloc;
	spin_unlock(&inode->i_lock);

	pf.vma = &vma;
	pf.pgoff = 3;
	fault_once(&pf);
	KTEST_EXPECT_EQ(t, pf.result, FR_LOCKED);

	pf.pgoff = 2;
	pf.returned = false;
	init_completion(&pf.done);
	KTEST_ASSERT(t, !IS_ERR(kthread_run(fault_thread, &pf, "shmfault")));
	// Wait (boundedly) until the fault sleeps on the punch's queue.
	for (int i = 0; i < 5000 && !waitqueue_active(&waitq); i++)
		msleep(1);
	KTEST_EXPECT(t, waitqueue_active(&waitq));
	msleep(10);
	KTEST_EXPECT(t, !READ_ONCE(pf.returned));
	spin_lock(&inode->i_lock);
	inode->i_private = nullptr;
	wake_up_all(&waitq);
	spin_unlock(&inode->i_lock);
	wait_for_completion(&pf.done);
	KTEST_EXPECT_EQ(t, pf.result, FR_NOPAGE);
	KTEST_EXPECT_EQ(t, inode->i_mapping->nrpages, 1u); // only page 3
	fput(vma.vm_file);
}

// ---- symbolic links and directories ----

static char target[4200];

// Targets up to 127 characters stay beside the inode; longer ones take page 0; 4096 bytes with
// the terminating zero are too long. The size and readlink give the target's length.
static void symlinks_short_and_long(struct ktest *t)
{
	static const struct {
		int len;
		long want;
		unsigned long pages;
	} cases[] = { { 1, 0, 0 }, { 127, 0, 0 }, { 128, 0, 1 }, { 4095, 0, 1 },
		      { 4096, -ENAMETOOLONG, 0 } };
	KTEST_BIG(char, back, 4200);
	struct path dir;

	KTEST_ASSERT(t, mount_tmpfs("") == 0);
	for (auto &c : cases) {
		struct path path;

		memset(target, 'a' + c.len % 26, (size_t)c.len);
		target[c.len] = 0;
		long got = sys_symlink(U(target), U(MNT "/l"));
		t->checks++;
		if (got != c.want) {
			ktest_fail(t, __FILE__, __LINE__, "symlink of %d: %ld, want %ld", c.len, got,
				   c.want);
			continue;
		}
		if (got)
			continue;
		KTEST_ASSERT(t, kern_path(MNT "/l", 0, &path) == 0);
		KTEST_EXPECT_EQ(t, path.dentry->d_inode->i_size, (loff_t)c.len);
		KTEST_EXPECT_EQ(t, path.dentry->d_inode->i_mapping->nrpages, c.pages);
		path_put(&path);
		memset(back, 0, sizeof(back));
		KTEST_EXPECT_EQ(t, sys_readlink(U(MNT "/l"), U(back), sizeof(back)), (long)c.len);
		KTEST_EXPECT(t, !memcmp(back, target, (size_t)c.len + 1));
		// The walk follows it too: a target of one letter repeated names nothing.
		KTEST_EXPECT_EQ(t, open_(MNT "/l", O_RDONLY), c.len > 255 ? -ENAMETOOLONG : -ENOENT);
		KTEST_EXPECT_EQ(t, sys_unlink(U(MNT "/l")), 0);
	}
	// Directory sizes: 40, and 20 per entry.
	KTEST_EXPECT_EQ(t, sys_mkdir(U(MNT "/d"), 0755), 0);
	KTEST_EXPECT_EQ(t, sys_symlink(U("x"), U(MNT "/d/s")), 0);
	KTEST_EXPECT_EQ(t, sys_mkdir(U(MNT "/d/e"), 0755), 0);
	KTEST_ASSERT(t, kern_path(MNT "/d", 0, &dir) == 0);
	KTEST_EXPECT_EQ(t, dir.dentry->d_inode->i_size, 80);
	KTEST_EXPECT_EQ(t, dir.dentry->d_inode->i_nlink, 3u);
	KTEST_EXPECT_EQ(t, sys_unlink(U(MNT "/d/s")), 0);
	KTEST_EXPECT_EQ(t, sys_rmdir(U(MNT "/d/e")), 0);
	KTEST_EXPECT_EQ(t, dir.dentry->d_inode->i_size, 40);
	KTEST_EXPECT_EQ(t, dir.dentry->d_inode->i_nlink, 2u);
	path_put(&dir);
	KTEST_EXPECT_EQ(t, sys_rmdir(U(MNT "/d")), 0);
	umount_tmpfs(t);
}

// ---- memfd and seals ----

static long memfd_(const char *name, unsigned flags)
{
	return sys_memfd_create(U(name), flags);
}

static long add_seals(long fd, unsigned long seals)
{
	return sys_fcntl64((unsigned)fd, F_ADD_SEALS, seals);
}

static long get_seals(long fd)
{
	return sys_fcntl64((unsigned)fd, F_GET_SEALS, 0);
}

// Names up to 249 characters; bad flags and names fail before any descriptor is taken.
static void memfd_names_and_flags(struct ktest *t)
{
	static char name[260];
	struct file *file;
	long fd;

	fd = memfd_("", 0);
	KTEST_ASSERT(t, fd >= 0);
	file = fget((unsigned)fd);
	KTEST_ASSERT(t, file);
	KTEST_EXPECT_STREQ(t, (const char *)file->f_path.dentry->d_name.name, "memfd:");
	KTEST_EXPECT(t, (file->f_mode & (FM_READ | FM_WRITE | FM_SEEK | FM_PREAD | FM_PWRITE)) ==
				(FM_READ | FM_WRITE | FM_SEEK | FM_PREAD | FM_PWRITE));
	KTEST_EXPECT(t, file->f_flags & O_LARGEFILE);
	fput(file);
	KTEST_EXPECT_EQ(t, get_seals(fd), SEAL_SEAL);
	KTEST_EXPECT_EQ(t, add_seals(fd, SEAL_GROW), -EPERM);
	KTEST_EXPECT_EQ(t, sys_fcntl64((unsigned)fd, F_GETFD, 0), 0);
	sys_close((unsigned)fd);

	memset(name, 'n', 249);
	name[249] = 0;
	fd = memfd_(name, MEMFD_CLOEXEC | MEMFD_ALLOW_SEALING);
	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, sys_fcntl64((unsigned)fd, F_GETFD, 0), FD_CLOEXEC);
	KTEST_EXPECT_EQ(t, get_seals(fd), 0);
	sys_close((unsigned)fd);
	name[249] = 'n';
	name[250] = 0;
	KTEST_EXPECT_EQ(t, memfd_(name, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, memfd_("x", 0x4), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_memfd_create((const char __user *)0x10, 0), -EFAULT);

	// Seals belong to tmpfs files only.
	int pfd[2];
	KTEST_ASSERT(t, sys_pipe((int __user *)pfd) == 0);
	KTEST_EXPECT_EQ(t, get_seals(pfd[0]), -EINVAL);
	KTEST_EXPECT_EQ(t, add_seals(pfd[1], SEAL_GROW), -EINVAL);
	sys_close((unsigned)pfd[0]);
	sys_close((unsigned)pfd[1]);
}

// Each seal stops its own kind of change; SEAL_SEAL stops further seals.
static void seals_forbid_changes(struct ktest *t)
{
	long fd = memfd_("s", MEMFD_ALLOW_SEALING);

	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, pwrite_(fd, page_buf, 100, 0), 100);
	KTEST_EXPECT_EQ(t, add_seals(fd, 0x10), -EINVAL);
	KTEST_EXPECT_EQ(t, add_seals(fd, SEAL_SHRINK | SEAL_GROW), 0);
	KTEST_EXPECT_EQ(t, get_seals(fd), SEAL_SHRINK | SEAL_GROW);
	KTEST_EXPECT_EQ(t, sys_ftruncate((unsigned)fd, 50), -EPERM);
	KTEST_EXPECT_EQ(t, sys_ftruncate((unsigned)fd, 200), -EPERM);
	KTEST_EXPECT_EQ(t, sys_ftruncate((unsigned)fd, 100), 0);
	KTEST_EXPECT_EQ(t, pwrite_(fd, "ab", 2, 98), 2);  // inside: allowed
	KTEST_EXPECT_EQ(t, pwrite_(fd, "ab", 2, 99), -EPERM); // one byte past the end
	KTEST_EXPECT_EQ(t, falloc_(fd, 0, 0, 101), -EPERM);
	KTEST_EXPECT_EQ(t, falloc_(fd, 1, 0, 100), 0);

	KTEST_EXPECT_EQ(t, add_seals(fd, SEAL_WRITE | SEAL_SEAL), 0);
	KTEST_EXPECT_EQ(t, pwrite_(fd, "ab", 2, 0), -EPERM);
	KTEST_EXPECT_EQ(t, falloc_(fd, 3, 0, 10), -EPERM);
	KTEST_EXPECT_EQ(t, add_seals(fd, 0), -EPERM);
	KTEST_EXPECT_EQ(t, get_seals(fd), SEAL_ALL);
	KTEST_EXPECT_EQ(t, seek_(fd, 98, SEEK_SET), 98);
	KTEST_EXPECT_EQ(t, sys_read((unsigned)fd, (char __user *)page_buf, 10), 2);
	KTEST_EXPECT(t, page_buf[0] == 'a' && page_buf[1] == 'b');
	sys_close((unsigned)fd);
}

// SEAL_WRITE waits for no writable shared mapping: one that exists refuses it, and once the
// seal is set no new one can be made, while reading mappings and private ones still work.
static void write_seal_and_mappings(struct ktest *t)
{
	struct mm_struct *mm;
	struct file *file;
	long fd = memfd_("m", MEMFD_ALLOW_SEALING);

	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, sys_ftruncate((unsigned)fd, 2 * PAGE_SIZE), 0);
	file = fget((unsigned)fd);
	KTEST_ASSERT(t, file);
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	KTEST_EXPECT_EQ(t, (long)vm_mmap(file, MAP_AT, 2 * PAGE_SIZE, RW, MAP_SHARED | MAP_FIXED, 0),
			(long)MAP_AT);
	KTEST_EXPECT_EQ(t, put_user_u32(MAP_AT + PAGE_SIZE, 0x5eal), 0);
	set_fs(KERNEL_DS);
	KTEST_EXPECT_EQ(t, add_seals(fd, SEAL_WRITE), -EBUSY);
	KTEST_EXPECT_EQ(t, get_seals(fd), 0);
	set_fs(USER_DS);
	KTEST_EXPECT_EQ(t, sys_munmap(MAP_AT, 2 * PAGE_SIZE), 0);
	set_fs(KERNEL_DS);
	KTEST_EXPECT_EQ(t, add_seals(fd, SEAL_WRITE), 0);
	set_fs(USER_DS);
	KTEST_EXPECT_EQ(t, (long)vm_mmap(file, MAP_AT, PAGE_SIZE, RW, MAP_SHARED | MAP_FIXED, 0),
			-EPERM);
	KTEST_EXPECT_EQ(t, (long)vm_mmap(file, MAP_AT, 2 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED,
					 0),
			(long)MAP_AT);
	KTEST_EXPECT_EQ(t, get_user_u32(MAP_AT + PAGE_SIZE), 0x5eau);
	// The private copy takes writes; the file keeps its data.
	KTEST_EXPECT_EQ(t, put_user_u32(MAP_AT + PAGE_SIZE, 7), 0);
	KTEST_EXPECT_EQ(t, sys_munmap(MAP_AT, 2 * PAGE_SIZE), 0);
	user_mm_leave(mm);
	set_fs(KERNEL_DS);
	u32 v = 0;
	KTEST_EXPECT_EQ(t, kernel_read(file, PAGE_SIZE, (char *)&v, 4), 4);
	KTEST_EXPECT_EQ(t, v, 0x5eau);
	fput(file);
	sys_close((unsigned)fd);
}

// A page held beyond the cache and the mappings (as by direct I/O in flight) keeps SEAL_WRITE
// off after some waiting, and writable mappings are allowed again afterwards.
static void write_seal_waits_for_pins(struct ktest *t)
{
	long fd = memfd_("p", MEMFD_ALLOW_SEALING);
	struct file *file;
	struct page *page;

	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, pwrite_(fd, "x", 1, 0), 1);
	file = fget((unsigned)fd);
	KTEST_ASSERT(t, file);
	page = find_get_page(file->f_mapping, 0);
	KTEST_ASSERT(t, page);
	unsigned long start = jiffies;
	KTEST_EXPECT_EQ(t, add_seals(fd, SEAL_WRITE), -EBUSY);
	KTEST_EXPECT_GE(t, (long)(jiffies - start), 30L);
	KTEST_EXPECT_EQ(t, get_seals(fd), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&file->f_mapping->i_mmap_writable), 0);
	put_page(page);
	KTEST_EXPECT_EQ(t, add_seals(fd, SEAL_WRITE), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&file->f_mapping->i_mmap_writable), -1);
	fput(file);
	sys_close((unsigned)fd);
}

KTEST_SUITE(shmem, KTEST_CASE(mount_options_set_limits), KTEST_CASE(shown_options), KTEST_CASE(block_limit_and_statfs),
	    KTEST_CASE(inode_limit_counts_links), KTEST_CASE(remount_checks_use),
	    KTEST_CASE(holes_seek_and_preallocation),
	    KTEST_CASE(failed_preallocation_leaves_nothing), KTEST_CASE(kernel_reads_fill_holes),
	    KTEST_CASE(fault_waits_for_punch),
	    KTEST_CASE(symlinks_short_and_long), KTEST_CASE(memfd_names_and_flags),
	    KTEST_CASE(seals_forbid_changes), KTEST_CASE(write_seal_and_mappings),
	    KTEST_CASE(write_seal_waits_for_pins));
