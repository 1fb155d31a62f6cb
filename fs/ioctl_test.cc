// The extent-map request through the generic block-mapping routine. No file system here maps
// blocks to a device, so a ramfs file is lent an inode table whose fiemap runs the generic
// routine over a small block table: the request's argument checks, the flags it refuses, count
// only, a full array, ranges inside the file, and a file of 4 GiB.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/fdtable.h>
#include <norvo/fiemap.h>
#include <norvo/buffer_head.h>
#include <norvo/mount.h>
#include <norvo/fcntl.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/uaccess.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/syscalls.h>

#define TOP "/ioctl_t"
#define BLK 4096ULL

#define U(s) ktest_user_str(s)

// Runs of file blocks and the device blocks behind them; anything else is a hole.
struct run {
	u64 first, count, phys;
};
static const struct run *fx_runs;
static size_t fx_nruns;

// Answers at most what was asked (b_size) and never past the end of a run, as a real file
// system does; a request smaller than a block maps nothing.
static int fx_get_block(struct inode *, u64 block, struct buffer_head *bh, int)
{
	for (size_t i = 0; i < fx_nruns; i++) {
		const struct run &r = fx_runs[i];

		if (block >= r.first && block < r.first + r.count) {
			u64 blocks = r.first + r.count - block;

			if (blocks > bh->b_size / BLK)
				blocks = bh->b_size / BLK;
			bh->b_size = (size_t)(blocks * BLK);
			bh->b_blocknr = r.phys + (block - r.first);
			set_bit(BH_Mapped, &bh->b_state);
			return 0;
		}
	}
	return 0;
}

static int fx_fiemap(struct inode *inode, struct fiemap_extent_info *fi, u64 start, u64 len)
{
	return generic_block_fiemap(inode, fi, start, len, fx_get_block);
}

// The block map the same table gives, one block at a time.
static u64 fx_bmap(struct address_space *mapping, u64 block)
{
	struct buffer_head bh = {};

	bh.b_size = BLK;
	fx_get_block(mapping->host, block, &bh, 0);
	return buffer_mapped(&bh) ? bh.b_blocknr : 0;
}

struct fixture {
	int fd;
	struct inode *inode;
	const struct inode_operations *saved;
	struct inode_operations iops;
	const struct address_space_operations *saved_aops;
	struct address_space_operations aops;
};

static bool fx_setup(struct ktest *t, struct fixture *fx, loff_t size, const struct run *runs,
		     size_t nruns)
{
	KTEST_EXPECT_EQ(t, sys_mkdir(U(TOP), 0755), 0);
	long err = sys_mount(U("none"), U(TOP), U("ramfs"), 0, nullptr);
	KTEST_EXPECT_EQ(t, err, 0);
	if (err)
		return false;
	fx->fd = (int)sys_open(U(TOP "/f"), O_RDWR | O_CREAT, 0644);
	KTEST_EXPECT(t, fx->fd >= 0);
	if (fx->fd < 0)
		return false;
	KTEST_EXPECT_EQ(t, sys_ftruncate((unsigned)fx->fd, 0), 0);
	struct file *file = fget((unsigned)fx->fd);
	fx->inode = file_inode(file);
	fput(file);
	// Only the size matters to the map: ramfs pages are never allocated for it.
	i_size_write(fx->inode, size);
	fx->saved = fx->inode->i_op;
	fx->iops = *fx->saved;
	fx->iops.fiemap = fx_fiemap;
	fx->inode->i_op = &fx->iops;
	fx->saved_aops = fx->inode->i_mapping->a_ops;
	fx->aops = *fx->saved_aops;
	fx->aops.bmap = fx_bmap;
	fx->inode->i_mapping->a_ops = &fx->aops;
	fx_runs = runs;
	fx_nruns = nruns;
	return true;
}

static void fx_teardown(struct ktest *t, struct fixture *fx)
{
	fx->inode->i_op = fx->saved;
	fx->inode->i_mapping->a_ops = fx->saved_aops;
	i_size_write(fx->inode, 0);
	sys_close((unsigned)fx->fd);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, sys_umount(U(TOP), MNT_DETACH), 0);
	KTEST_EXPECT_EQ(t, sys_rmdir(U(TOP)), 0);
	flush_delayed_fput();
}

// The header followed by room for eight extents.
struct request {
	u64 raw[(sizeof(struct fiemap) + 8 * sizeof(struct fiemap_extent)) / 8];
	struct fiemap &fm = *(struct fiemap *)raw;
	struct fiemap_extent *const ext = fm.fm_extents;
};

static long do_fiemap(int fd, struct request *rq, u64 start, u64 length, u32 flags, u32 count)
{
	// Reserved fields must come back zero: start from all ones.
	memset(rq->raw, 0xff, sizeof(rq->raw));
	rq->fm.fm_start = start;
	rq->fm.fm_length = length;
	rq->fm.fm_flags = flags;
	rq->fm.fm_extent_count = count;
	rq->fm.fm_reserved = 0;
	return sys_ioctl((unsigned)fd, FS_IOC_FIEMAP, (unsigned long)ktest_user_ptr(rq->raw));
}

// Blocks 0-1 at device block 100, a hole, 3-4 at 200, a hole, and the last, partial block 6 at
// 300.
static const struct run small_runs[] = { { 0, 2, 100 }, { 3, 2, 200 }, { 6, 1, 300 } };
static const loff_t small_size = 6 * BLK + 100;

struct want_extent {
	u64 logical, phys, len;
	u32 flags;
};

static void expect_extents(struct ktest *t, const struct request *rq, const want_extent *want,
			   u32 n)
{
	KTEST_EXPECT_EQ(t, rq->fm.fm_mapped_extents, n);
	for (u32 i = 0; i < n && i < rq->fm.fm_mapped_extents; i++) {
		const struct fiemap_extent &e = rq->ext[i];

		KTEST_EXPECT_EQ(t, e.fe_logical, want[i].logical);
		KTEST_EXPECT_EQ(t, e.fe_physical, want[i].phys);
		KTEST_EXPECT_EQ(t, e.fe_length, want[i].len);
		KTEST_EXPECT_EQ(t, e.fe_flags, want[i].flags);
		KTEST_EXPECT(t, !e.fe_reserved64[0] && !e.fe_reserved64[1] && !e.fe_reserved[0] &&
					!e.fe_reserved[1] && !e.fe_reserved[2]);
	}
	// Nothing is written past the mapped count.
	if (n < 8)
		KTEST_EXPECT_EQ(t, rq->ext[n].fe_logical, ~0ULL);
}

static void maps_ranges_of_a_file(struct ktest *t)
{
	static struct request rq;
	struct fixture fx;
	const u32 M = FIEMAP_EXTENT_MERGED, L = FIEMAP_EXTENT_LAST;
	static const want_extent whole[] = {
		{ 0, 100 * BLK, 2 * BLK, M },
		{ 3 * BLK, 200 * BLK, 2 * BLK, M },
		{ 6 * BLK, 300 * BLK, BLK, M | L },
	};
	static const want_extent first_block[] = { { 0, 100 * BLK, BLK, M } };
	static const want_extent middle[] = { { 3 * BLK, 200 * BLK, BLK, M },
					      { 4 * BLK, 201 * BLK, BLK, M } };
	static const struct {
		u64 start, length;
		u32 flags, count;
		const want_extent *want;
		u32 n;
	} cases[] = {
		{ 0, ~0ULL, 0, 8, whole, 3 },
		{ 0, small_size, FIEMAP_FLAG_SYNC, 8, whole, 3 },
		// The array fills after two: no error, two mapped.
		{ 0, ~0ULL, 0, 2, whole, 2 },
		// Shorter than a block asks for one block; the next mapped block ends the walk.
		{ 0, 1, 0, 8, first_block, 1 },
		// Inside a run: one block at a time, as long as the length asked.
		{ 3 * BLK + 10, BLK, 0, 8, middle, 2 },
		// Past the end of the file.
		{ 7 * BLK, BLK, 0, 8, nullptr, 0 },
	};

	if (!fx_setup(t, &fx, small_size, small_runs, ARRAY_SIZE(small_runs)))
		return;
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, do_fiemap(fx.fd, &rq, c.start, c.length, c.flags, c.count), 0);
		KTEST_EXPECT_EQ(t, rq.fm.fm_flags, c.flags);
		expect_extents(t, &rq, c.want, c.n);
	}
	// Counting only: nothing written, every extent counted.
	KTEST_EXPECT_EQ(t, do_fiemap(fx.fd, &rq, 0, ~0ULL, 0, 0), 0);
	KTEST_EXPECT_EQ(t, rq.fm.fm_mapped_extents, 3u);
	KTEST_EXPECT_EQ(t, rq.ext[0].fe_logical, ~0ULL);
	fx_teardown(t, &fx);
}

static void refuses_bad_requests(struct ktest *t)
{
	static struct request rq;
	struct fixture fx;
	static const struct {
		u64 start, length;
		u32 flags, count;
		long want;
		u32 flags_out; // on -EBADR
	} cases[] = {
		// The generic routine supports only the sync flag; the others come back.
		{ 0, BLK, 0x4, 1, -EBADR, 0x4 },
		{ 0, BLK, FIEMAP_FLAG_XATTR, 1, -EBADR, FIEMAP_FLAG_XATTR },
		{ 0, BLK, FIEMAP_FLAG_SYNC | 0x80000000U, 1, -EBADR, 0x80000000U },
		{ 0, 0, 0, 1, -EINVAL, 0 },
		{ 0, BLK, 0, FIEMAP_MAX_EXTENTS + 1, -EINVAL, 0 },
		// The largest count passes its own check but not the range check of the array.
		{ 0, BLK, 0, FIEMAP_MAX_EXTENTS, -EFAULT, 0 },
		{ (u64)MAX_LFS_FILESIZE + 1, BLK, 0, 1, -EFBIG, 0 },
	};

	if (!fx_setup(t, &fx, small_size, small_runs, ARRAY_SIZE(small_runs)))
		return;
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, do_fiemap(fx.fd, &rq, c.start, c.length, c.flags, c.count), c.want);
		if (c.want == -EBADR) {
			KTEST_EXPECT_EQ(t, rq.fm.fm_flags, c.flags_out);
			KTEST_EXPECT_EQ(t, rq.fm.fm_mapped_extents, 0u);
		}
	}
	// The maximum file size cuts the length, it does not refuse it.
	KTEST_EXPECT_EQ(t, do_fiemap(fx.fd, &rq, BLK, ~0ULL - 10, 0, 8), 0);
	KTEST_EXPECT_EQ(t, rq.fm.fm_mapped_extents, 3u);
	KTEST_EXPECT_EQ(t, rq.ext[0].fe_logical, BLK);
	KTEST_EXPECT_EQ(t, rq.ext[0].fe_length, BLK);

	// Under the user limit a kernel address is refused before anything is read.
	mm_segment_t old_fs = get_fs();
	set_fs(USER_DS);
	KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fx.fd, FS_IOC_FIEMAP, (unsigned long)rq.raw), -EFAULT);
	set_fs(old_fs);
	fx_teardown(t, &fx);

	// A file system without an extent map.
	KTEST_EXPECT_EQ(t, sys_mkdir(U(TOP), 0755), 0);
	KTEST_ASSERT(t, sys_mount(U("none"), U(TOP), U("ramfs"), 0, nullptr) == 0);
	int fd = (int)sys_open(U(TOP "/g"), O_RDWR | O_CREAT, 0644);
	KTEST_EXPECT_EQ(t, do_fiemap(fd, &rq, 0, BLK, 0, 1), -EOPNOTSUPP);
	sys_close((unsigned)fd);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, sys_umount(U(TOP), MNT_DETACH), 0);
	KTEST_EXPECT_EQ(t, sys_rmdir(U(TOP)), 0);
}

// One run of 4 GiB: the request for the whole file asks the block map for 4 GiB at once, more
// than a buffer's size field holds, and must still walk to the end.
static void maps_a_four_gib_file(struct ktest *t)
{
	static struct request rq;
	static const struct run big[] = { { 0, (4ULL << 30) / BLK, 1000 } };
	const u64 step = 0xFFFFFFFFULL & ~(BLK - 1);
	const u32 M = FIEMAP_EXTENT_MERGED;
	const want_extent want[] = {
		{ 0, 1000 * BLK, step, M },
		{ step, 1000 * BLK + step, (4ULL << 30) - step, M | FIEMAP_EXTENT_LAST },
	};
	struct fixture fx;

	if (!fx_setup(t, &fx, (loff_t)(4ULL << 30), big, ARRAY_SIZE(big)))
		return;
	KTEST_EXPECT_EQ(t, do_fiemap(fx.fd, &rq, 0, ~0ULL, 0, 8), 0);
	expect_extents(t, &rq, want, 2);
	fx_teardown(t, &fx);
}

// The block map of one block, which needs the raw-I/O right; a file system without the
// operation refuses it first.
static void maps_one_block(struct ktest *t)
{
	struct fixture fx;
	static int blk;
	static const struct {
		int block, want;
	} cases[] = { { 0, 100 }, { 1, 101 }, { 2, 0 }, { 4, 201 }, { 6, 300 }, { 7, 0 } };

	if (!fx_setup(t, &fx, small_size, small_runs, ARRAY_SIZE(small_runs)))
		return;
	for (const auto &c : cases) {
		blk = c.block;
		KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fx.fd, 1, (unsigned long)&blk), 0);
		KTEST_EXPECT_EQ(t, blk, c.want);
	}
	struct cred *weak = prepare_creds();
	KTEST_ASSERT(t, weak);
	cap_lower(weak->cap_effective, CAP_SYS_RAWIO);
	const struct cred *old = override_creds(weak);
	blk = 3;
	KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fx.fd, 1, (unsigned long)&blk), -EPERM);
	KTEST_EXPECT_EQ(t, blk, 3);
	revert_creds(old);
	put_cred(weak);
	fx.inode->i_mapping->a_ops = fx.saved_aops;
	KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fx.fd, 1, (unsigned long)&blk), -EINVAL);
	fx_teardown(t, &fx);
}

KTEST_SUITE(fiemap, KTEST_CASE(maps_one_block), KTEST_CASE(maps_ranges_of_a_file), KTEST_CASE(refuses_bad_requests),
	    KTEST_CASE(maps_a_four_gib_file));
