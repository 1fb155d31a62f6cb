// Block-device files over a disk in memory (a bio-based queue that copies to and from a buffer
// and can fail one sector): reads and writes at the device's end, fsync, a read-only disk,
// exclusive opens, direct I/O with its alignment rule and its coherence with the page cache,
// buffers that run past the device's end, and the I/O error lines of failed buffer reads.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/ktest_log.h>
#include <norvo/buffer_head.h>
#include <norvo/blkdev.h>
#include <norvo/bio.h>
#include <norvo/genhd.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/fcntl.h>
#include <norvo/mount.h>
#include <norvo/namei.h>
#include <norvo/pagemap.h>
#include <norvo/highmem.h>
#include <norvo/vmalloc.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/syscalls.h>
#include <norvo/uio.h>
#include <norvo/err.h>
#include <norvo/writeback.h>

#define U(s) ktest_user_str(s)
#define TOP "/bdev_t"
#define NODE TOP "/d"
// 255 sectors: the last 1 KiB block runs 512 bytes past the end. The memory holds one sector
// more, which no write may reach.
#define KD_SECTORS 255
#define KD_MEM ((KD_SECTORS + 1) * 512)

struct kdisk {
	struct gendisk *disk;
	struct request_queue *q;
	int major;
	char *mem;
	sector_t fail_sector; // a bio covering it ends with -EIO; ~0 for none
	int bios;
	unsigned max_bio_bytes;
	unsigned long writes, reads; // bios of each direction
};

static struct kdisk kd;

static void kd_make_request(struct request_queue *, struct bio *bio)
{
	struct bio_vec bv;
	struct bvec_iter iter;
	sector_t first = bio->bi_iter.bi_sector;
	u64 pos = first << 9;
	unsigned nsect = bio->bi_iter.bi_size >> 9;

	kd.bios++;
	if (bio->bi_iter.bi_size > kd.max_bio_bytes)
		kd.max_bio_bytes = bio->bi_iter.bi_size;
	if (bio_data_dir(bio) == WRITE)
		kd.writes++;
	else
		kd.reads++;
	if (kd.fail_sector >= first && kd.fail_sector < first + nsect) {
		bio_endio(bio, -EIO);
		return;
	}
	bio_for_each_segment(bv, bio, iter) {
		if (pos + bv.bv_len <= (u64)KD_SECTORS << 9) {
			char *p = (char *)kmap_atomic(bv.bv_page) + bv.bv_offset;

			if (bio_data_dir(bio) == WRITE)
				memcpy(kd.mem + pos, p, bv.bv_len);
			else
				memcpy(p, kd.mem + pos, bv.bv_len);
			kunmap_atomic(p);
		}
		pos += bv.bv_len;
	}
	bio_endio(bio, 0);
}

static const struct block_device_operations kd_fops = {};

// Set-up steps that the rest cannot do without.
#define KD_NEED(cond)                    \
	do {                             \
		if (!(cond)) {           \
			KTEST_EXPECT(t, cond); \
			return false;    \
		}                        \
	} while (0)

static bool kd_setup(struct ktest *t, int minors = 1)
{
	memset(&kd, 0, sizeof(kd));
	kd.fail_sector = ~(sector_t)0;
	kd.mem = (char *)vzalloc(KD_MEM);
	KD_NEED(kd.mem);
	for (int i = 0; i < KD_MEM; i++)
		kd.mem[i] = (char)(i / 512 + 1);
	kd.major = register_blkdev(0, "kt-bdev");
	KD_NEED(kd.major > 0);
	kd.q = blk_alloc_queue(GFP_KERNEL);
	KD_NEED(kd.q);
	blk_queue_make_request(kd.q, kd_make_request);
	kd.disk = alloc_disk(minors);
	KD_NEED(kd.disk);
	kd.disk->major = kd.major;
	kd.disk->first_minor = 0;
	kd.disk->fops = &kd_fops;
	kd.disk->queue = kd.q;
	strlcpy(kd.disk->disk_name, "ktbd", sizeof(kd.disk->disk_name));
	set_capacity(kd.disk, KD_SECTORS);
	add_disk(kd.disk);

	KTEST_EXPECT_EQ(t, sys_mkdir(U(TOP), 0755), 0);
	KTEST_EXPECT_EQ(t, sys_mount(U("none"), U(TOP), U("ramfs"), 0, nullptr), 0);
	KTEST_EXPECT_EQ(t, sys_mknod(U(NODE), S_IFBLK | 0600, (unsigned)(kd.major << 8)), 0);
	return true;
}

static void kd_teardown(struct ktest *t)
{
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, sys_umount(U(TOP), MNT_DETACH), 0);
	KTEST_EXPECT_EQ(t, sys_rmdir(U(TOP)), 0);
	flush_delayed_fput();
	del_gendisk(kd.disk);
	put_disk(kd.disk);
	blk_cleanup_queue(kd.q);
	unregister_blkdev((unsigned)kd.major, "kt-bdev");
	vfree(kd.mem);
}

static long kd_pread(int fd, char *buf, size_t n, loff_t pos)
{
	return sys_pread64((unsigned)fd, ktest_user_ptr(buf), n, (unsigned long)pos,
			   (unsigned long)((u64)pos >> 32));
}

static long kd_pwrite(int fd, const char *buf, size_t n, loff_t pos)
{
	return sys_pwrite64((unsigned)fd, ktest_user_ptr(buf), n, (unsigned long)pos,
			    (unsigned long)((u64)pos >> 32));
}

// The file is the device: reads stop at its end, writes past it fail, and what was written
// reaches the disk by fsync.
static void file_io_at_the_device_end(struct ktest *t)
{
	const loff_t size = KD_SECTORS * 512;
	static const struct {
		bool write;
		loff_t pos;
		size_t len;
		long want;
	} cases[] = {
		{ false, size, 512, 0 },
		{ false, size - 512, 8192, 512 },
		{ false, size + 4096, 10, 0 },
		{ true, size, 512, -ENOSPC },
		{ true, size - 512, 8192, 512 },
		{ true, 1000, 100, 100 },
		{ true, 0, 0, 0 },
	};
	KTEST_BIG(char, buf, 8192);

	if (!kd_setup(t))
		return;
	int fd = (int)sys_open(U(NODE), O_RDWR, 0);
	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0, SEEK_END), (long)size);
	for (const auto &c : cases) {
		memset(buf, 0xab, sizeof(buf));
		long got = c.write ? kd_pwrite(fd, buf, c.len, c.pos) : kd_pread(fd, buf, c.len, c.pos);
		KTEST_EXPECT_MSG(t, got == c.want, "%s %zu at %lld: %ld", c.write ? "write" : "read",
				 c.len, (long long)c.pos, got);
	}
	// The read at size - 512 saw the disk's last sector.
	KTEST_EXPECT_EQ(t, kd_pread(fd, buf, 512, size - 512), 512L);
	KTEST_EXPECT_EQ(t, buf[0], (char)0xab); // written by the case before
	KTEST_EXPECT_EQ(t, kd.mem[size - 512], (char)KD_SECTORS); // not on the disk yet
	KTEST_EXPECT_EQ(t, sys_fsync((unsigned)fd), 0L); // no flush support: still success
	KTEST_EXPECT_EQ(t, kd.mem[size - 512], (char)0xab);
	KTEST_EXPECT_EQ(t, kd.mem[1000], (char)0xab);
	KTEST_EXPECT_EQ(t, kd.mem[999], (char)2);
	KTEST_EXPECT_EQ(t, kd.mem[size], (char)(KD_SECTORS + 1)); // past the end: untouched
	KTEST_EXPECT_EQ(t, sys_close((unsigned)fd), 0L);
	kd_teardown(t);
}

// A read-only disk refuses writes (even empty ones) and writable opens by path.
static void read_only_device(struct ktest *t)
{
	char c = 0;

	if (!kd_setup(t))
		return;
	set_disk_ro(kd.disk, 1);
	int fd = (int)sys_open(U(NODE), O_RDWR, 0);
	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, kd_pwrite(fd, &c, 0, 0), (long)-EPERM);
	KTEST_EXPECT_EQ(t, kd_pwrite(fd, &c, 1, 0), (long)-EPERM);
	KTEST_EXPECT_EQ(t, kd_pread(fd, &c, 1, 512), 1L);
	KTEST_EXPECT_EQ(t, c, (char)2);
	KTEST_EXPECT_EQ(t, sys_close((unsigned)fd), 0L);
	flush_delayed_fput();

	struct block_device *bdev = blkdev_get_by_path(NODE, FM_READ | FM_WRITE, nullptr);
	KTEST_EXPECT_EQ(t, PTR_ERR(bdev), (long)-EACCES);
	bdev = blkdev_get_by_path(NODE, FM_READ, nullptr);
	KTEST_ASSERT(t, !IS_ERR(bdev));
	KTEST_EXPECT_EQ(t, bdev->bd_openers, 1); // the refused open left nothing open
	blkdev_put(bdev, FM_READ);
	set_disk_ro(kd.disk, 0);
	kd_teardown(t);
}

// Exclusive opens: the file is its own holder, so a second exclusive open of the disk fails
// while plain opens go on; one holder token may hold the disk more than once.
static void exclusive_opens(struct ktest *t)
{
	static char token_a, token_b;

	if (!kd_setup(t))
		return;
	int a = (int)sys_open(U(NODE), O_RDONLY | O_EXCL, 0);
	KTEST_ASSERT(t, a >= 0);
	KTEST_EXPECT_EQ(t, sys_open(U(NODE), O_RDWR | O_EXCL, 0), (long)-EBUSY);
	int plain = (int)sys_open(U(NODE), O_RDONLY, 0);
	KTEST_EXPECT(t, plain >= 0);
	struct block_device *held = blkdev_get_by_path(NODE, FM_READ | FM_EXCL, &token_a);
	KTEST_EXPECT_EQ(t, PTR_ERR(held), (long)-EBUSY);
	KTEST_EXPECT_EQ(t, sys_close((unsigned)a), 0L);
	flush_delayed_fput();

	// Held twice by one token: each exclusive open of a whole disk counts twice on it.
	struct block_device *b1 = blkdev_get_by_path(NODE, FM_READ | FM_EXCL, &token_a);
	KTEST_ASSERT(t, !IS_ERR(b1));
	struct block_device *b2 = blkdev_get_by_path(NODE, FM_READ | FM_EXCL, &token_a);
	KTEST_ASSERT(t, !IS_ERR(b2));
	KTEST_EXPECT(t, b1 == b2);
	KTEST_EXPECT_EQ(t, b1->bd_holders, 4);
	KTEST_EXPECT_EQ(t, b1->bd_openers, 3); // with the plain file
	KTEST_EXPECT_EQ(t, PTR_ERR(blkdev_get_by_path(NODE, FM_READ | FM_EXCL, &token_b)),
			(long)-EBUSY);
	blkdev_put(b2, FM_READ | FM_EXCL);
	KTEST_EXPECT_EQ(t, b1->bd_holders, 2);
	KTEST_EXPECT(t, b1->bd_holder == &token_a);
	blkdev_put(b1, FM_READ | FM_EXCL);
	KTEST_EXPECT(t, b1->bd_holder == nullptr);
	KTEST_EXPECT_EQ(t, b1->bd_holders, 0);
	struct block_device *b3 = blkdev_get_by_path(NODE, FM_READ | FM_EXCL, &token_b);
	KTEST_EXPECT(t, !IS_ERR(b3));
	if (!IS_ERR(b3))
		blkdev_put(b3, FM_READ | FM_EXCL);
	KTEST_EXPECT_EQ(t, sys_close((unsigned)plain), 0L);
	kd_teardown(t);
}

static ssize_t kd_direct(struct file *f, int rw, struct page *page, unsigned off, unsigned len,
			 loff_t pos)
{
	struct bio_vec bv = { .bv_page = page, .bv_len = len, .bv_offset = off };
	struct kiocb kiocb = { .ki_filp = f, .ki_pos = pos, .ki_complete = nullptr,
			       .private_ = nullptr, .ki_flags = KIOCB_DIRECT };
	struct iov_iter iter;

	iov_iter_bvec(&iter, rw | ITER_BVEC, &bv, 1, len);
	return rw == WRITE ? f->f_op->write_iter(&kiocb, &iter) : f->f_op->read_iter(&kiocb, &iter);
}

static bool page_holds(struct page *page, unsigned off, unsigned len, char c)
{
	const char *p = (const char *)kmap_atomic(page);
	bool ok = true;

	for (unsigned i = off; i < off + len; i++)
		ok &= p[i] == c;
	kunmap_atomic((void *)p);
	return ok;
}

// Direct transfers must be aligned to the logical block size in memory, position and length;
// they see data still dirty in the cache, and the cache sees what they wrote.
static void direct_io_alignment_and_coherence(struct ktest *t)
{
	static const struct {
		unsigned off, len;
		loff_t pos;
		long want;
	} cases[] = {
		{ 0, 512, 512, 512 },	 { 0, 4096, 0, 4096 },	 { 1, 512, 512, -EINVAL },
		{ 0, 100, 512, -EINVAL }, { 0, 512, 100, -EINVAL }, { 256, 512, 0, -EINVAL },
		{ 512, 1024, 1024, 1024 }, { 0, 0, 0, 0 },
	};
	char c = 'b';

	if (!kd_setup(t))
		return;
	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, page);
	struct file *f = filp_open(NODE, O_RDWR | O_DIRECT, 0);
	KTEST_ASSERT(t, !IS_ERR(f));
	for (const auto &cs : cases) {
		ssize_t got = kd_direct(f, READ, page, cs.off, cs.len, cs.pos);
		KTEST_EXPECT_MSG(t, got == cs.want, "read %u at %lld from page offset %u: %ld",
				 cs.len, (long long)cs.pos, cs.off, (long)got);
	}
	// What the first aligned read of sector 2 found.
	KTEST_EXPECT(t, page_holds(page, 512, 512, 3));

	// A buffered write not yet written back: the direct read of the range writes it first.
	int fd = (int)sys_open(U(NODE), O_RDWR, 0);
	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, kd_pwrite(fd, &c, 1, 2048), 1L);
	KTEST_EXPECT_EQ(t, kd_direct(f, READ, page, 0, 512, 2048), (ssize_t)512);
	KTEST_EXPECT(t, page_holds(page, 0, 1, 'b'));
	KTEST_EXPECT(t, page_holds(page, 1, 511, 5));

	// A direct write drops the cached copy: a buffered read then sees the new data.
	char r = 0;
	KTEST_EXPECT_EQ(t, kd_pread(fd, &r, 1, 4096), 1L); // caches the page
	KTEST_EXPECT_EQ(t, r, (char)9);
	void *p = kmap_atomic(page);
	memset(p, 'w', PAGE_SIZE);
	kunmap_atomic(p);
	KTEST_EXPECT_EQ(t, kd_direct(f, WRITE, page, 0, 512, 4096), (ssize_t)512);
	KTEST_EXPECT_EQ(t, kd.mem[4096], 'w');
	KTEST_EXPECT_EQ(t, kd_pread(fd, &r, 1, 4096), 1L);
	KTEST_EXPECT_EQ(t, r, 'w');
	// Misaligned writes are refused before anything reaches the disk.
	int bios = kd.bios;
	KTEST_EXPECT_EQ(t, kd_direct(f, WRITE, page, 0, 700, 4096), (ssize_t)-EINVAL);
	KTEST_EXPECT_EQ(t, kd.bios, bios);
	KTEST_EXPECT_EQ(t, sys_close((unsigned)fd), 0L);
	filp_close(f, nullptr);
	__free_page(page);
	kd_teardown(t);
}

// A buffer running past the device's end: a read gets the part that exists and zeros for the
// rest; a write writes only the part that exists.
static void buffer_past_the_device_end(struct ktest *t)
{
	if (!kd_setup(t))
		return;
	struct block_device *bdev = blkdev_get_by_dev(MKDEV(kd.major, 0), FM_READ | FM_WRITE, nullptr);
	KTEST_ASSERT(t, !IS_ERR(bdev));
	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, page);
	void *p = kmap_atomic(page);
	memset(p, 0x11, PAGE_SIZE);
	kunmap_atomic(p);
	lock_page(page);
	create_empty_buffers(page, 1024, 0);
	struct buffer_head *bh = page_buffers(page);
	bh->b_bdev = bdev;
	bh->b_blocknr = KD_SECTORS / 2; // sectors 254 and 255; the disk ends after 254
	set_buffer_mapped(bh);

	lock_buffer(bh);
	bh->b_end_io = end_buffer_read_sync;
	get_bh(bh);
	KTEST_EXPECT_EQ(t, submit_bh(READ, bh), 0);
	wait_on_buffer(bh);
	KTEST_EXPECT(t, buffer_uptodate(bh));
	KTEST_EXPECT(t, page_holds(page, 0, 512, (char)KD_SECTORS));
	KTEST_EXPECT(t, page_holds(page, 512, 512, 0));
	KTEST_EXPECT(t, page_holds(page, 1024, 1024, 0x11)); // the next buffer: untouched

	p = kmap_atomic(page);
	memset(p, 0x22, 1024);
	kunmap_atomic(p);
	set_buffer_dirty(bh);
	get_bh(bh); // a caller of the synchronous write holds the buffer
	KTEST_EXPECT_EQ(t, sync_dirty_buffer(bh), 0);
	brelse(bh);
	KTEST_EXPECT_EQ(t, kd.mem[(KD_SECTORS - 1) * 512], 0x22);
	KTEST_EXPECT_EQ(t, kd.mem[KD_SECTORS * 512], (char)(KD_SECTORS + 1));
	KTEST_EXPECT_EQ(t, atomic_read(&bh->b_count), 0);
	try_to_free_buffers(page);
	unlock_page(page);
	__free_page(page);
	blkdev_put(bdev, FM_READ | FM_WRITE);
	kd_teardown(t);
}

// Failed reads reach the caller and the log with the buffer I/O lines; a quiet buffer is not
// reported.
static void buffer_io_errors(struct ktest *t)
{
	struct ktest_log log;
	char line[128], buf[16];

	if (!kd_setup(t))
		return;
	kd.fail_sector = 24; // the page of blocks 24..31 at 512 bytes
	int fd = (int)sys_open(U(NODE), O_RDONLY, 0);
	KTEST_ASSERT(t, fd >= 0);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, kd_pread(fd, buf, 16, 24 * 512), (long)-EIO);
	snprintf(line, sizeof(line), "Buffer I/O error on dev ktbd, logical block 24, async page read");
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, line), 1);
	KTEST_EXPECT_EQ(t, kd_pread(fd, buf, 16, 32 * 512), 16L); // the next page reads
	KTEST_EXPECT_EQ(t, sys_close((unsigned)fd), 0L);

	struct block_device *bdev = blkdev_get_by_dev(MKDEV(kd.major, 0), FM_READ, nullptr);
	KTEST_ASSERT(t, !IS_ERR(bdev));
	ktest_log_start(&log);
	KTEST_EXPECT(t, __bread(bdev, 24, 512) == nullptr);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "Buffer I/O error"), 0); // sync reads are quiet
	struct buffer_head *bh = __bread(bdev, 23, 512);
	KTEST_EXPECT(t, bh && buffer_uptodate(bh));
	brelse(bh);
	invalidate_bh_lrus();
	blkdev_put(bdev, FM_READ);
	kd_teardown(t);
}

// Every write form of ll_rw_block writes a dirty buffer, and none of them reads one: a
// synchronous write of a buffer whose data is not valid would put garbage on the disk.
static void ll_rw_block_directions(struct ktest *t)
{
	static const struct {
		int rw;
		bool dirty, uptodate;
		bool wrote, read;
	} cases[] = {
		{ WRITE, true, true, true, false },
		{ (int)WRITE_SYNC, true, true, true, false },
		{ (int)WRITE_SYNC, false, false, false, false }, // not a read in disguise
		{ (int)WRITE_SYNC, false, true, false, false },
		{ READ, false, false, false, true },
		{ READ, false, true, false, false },
		{ 1 << __REQ_RAHEAD, false, false, false, true },
	};
	if (!kd_setup(t))
		return;
	struct block_device *bdev =
		blkdev_get_by_dev(MKDEV(kd.major, 0), FM_READ | FM_WRITE, nullptr);
	KTEST_ASSERT(t, !IS_ERR(bdev));
	for (const auto &c : cases) {
		struct buffer_head *bh = __getblk(bdev, 40, 512);
		KTEST_ASSERT(t, bh);
		lock_buffer(bh);
		memset(bh->b_data, 0x5c, 512);
		if (c.uptodate)
			set_buffer_uptodate(bh);
		else
			clear_buffer_uptodate(bh);
		if (c.dirty)
			set_buffer_dirty(bh);
		else
			clear_buffer_dirty(bh);
		unlock_buffer(bh);
		kd.mem[40 * 512] = 41;
		unsigned long w = kd.writes, r = kd.reads;
		ll_rw_block(c.rw, 1, &bh);
		wait_on_buffer(bh);
		KTEST_EXPECT_MSG(t, (kd.writes != w) == c.wrote && (kd.reads != r) == c.read,
				 "rw %#x dirty %d uptodate %d", c.rw, c.dirty, c.uptodate);
		KTEST_EXPECT_EQ(t, kd.mem[40 * 512], (char)(c.wrote ? 0x5c : 41));
		KTEST_EXPECT(t, !buffer_dirty(bh) || !c.wrote);
		brelse(bh);
	}
	invalidate_bh_lrus();
	blkdev_put(bdev, FM_READ | FM_WRITE);
	kd_teardown(t);
}

// An inode's associated metadata buffers are written by sync_mapping_buffers; remove_inode_buffers
// stops at the first dirty one.
static void associated_buffers(struct ktest *t)
{
	if (!kd_setup(t))
		return;
	struct block_device *bdev =
		blkdev_get_by_dev(MKDEV(kd.major, 0), FM_READ | FM_WRITE, nullptr);
	KTEST_ASSERT(t, !IS_ERR(bdev));
	struct inode *inode = new_inode_pseudo(blockdev_superblock);
	KTEST_ASSERT(t, inode);
	inode->i_mode = S_IFREG;
	struct buffer_head *bhs[3];
	for (int i = 0; i < 3; i++) {
		bhs[i] = __bread(bdev, (u64)(60 + i), 512);
		KTEST_ASSERT(t, bhs[i]);
		bhs[i]->b_data[0] = (char)('x' + i);
		mark_buffer_dirty_inode(bhs[i], inode);
		KTEST_EXPECT(t, bhs[i]->b_assoc_map == inode->i_mapping);
	}
	KTEST_EXPECT(t, inode_has_buffers(inode));
	KTEST_EXPECT(t, inode->i_mapping->private_data == bdev->bd_inode->i_mapping);
	KTEST_EXPECT_EQ(t, remove_inode_buffers(inode), 0); // the first is dirty
	KTEST_EXPECT_EQ(t, sync_mapping_buffers(inode->i_mapping), 0);
	for (int i = 0; i < 3; i++) {
		KTEST_EXPECT_EQ(t, kd.mem[(60 + i) * 512], (char)('x' + i));
		KTEST_EXPECT(t, !buffer_dirty(bhs[i]));
	}
	KTEST_EXPECT(t, !inode_has_buffers(inode)); // clean ones leave the list
	// A buffer dirtied again after its write goes back on the list at the next sync.
	mark_buffer_dirty_inode(bhs[0], inode);
	KTEST_EXPECT_EQ(t, remove_inode_buffers(inode), 0);
	clear_buffer_dirty(bhs[0]);
	KTEST_EXPECT_EQ(t, remove_inode_buffers(inode), 1);
	KTEST_EXPECT(t, bhs[0]->b_assoc_map == nullptr);
	for (auto *bh : bhs)
		brelse(bh);
	iput(inode);
	invalidate_bh_lrus();
	blkdev_put(bdev, FM_READ | FM_WRITE);
	kd_teardown(t);
}

// Consecutive pages of the device read ahead go to the disk in one bio, not one per page or
// per block.
static void readahead_merges_pages_into_one_bio(struct ktest *t)
{
	KTEST_BIG(char, buf, 16384);

	if (!kd_setup(t))
		return;
	int fd = (int)sys_open(U(NODE), O_RDONLY, 0);
	KTEST_ASSERT(t, fd >= 0);
	kd.bios = 0;
	KTEST_EXPECT_EQ(t, kd_pread(fd, buf, sizeof(buf), 0), (long)sizeof(buf));
	KTEST_EXPECT_GE(t, kd.max_bio_bytes, (unsigned)sizeof(buf));
	KTEST_EXPECT_LE(t, kd.bios, 2);
	KTEST_EXPECT_EQ(t, buf[0], (char)1);
	KTEST_EXPECT_EQ(t, buf[16383], (char)32);
	KTEST_EXPECT_EQ(t, sys_close((unsigned)fd), 0L);
	kd_teardown(t);
}

// What an open adds to the file's mode and flags.
static void open_modes(struct ktest *t)
{
	static const struct {
		int flags;
		fmode_t set, clear;
	} cases[] = {
		{ O_RDWR, FM_READ | FM_WRITE, FM_WRITE_IOCTL | FM_NDELAY | FM_EXCL },
		{ 3, FM_WRITE_IOCTL, FM_NDELAY | FM_EXCL },
		{ O_RDONLY | O_NDELAY, FM_NDELAY, FM_WRITE_IOCTL | FM_EXCL },
		{ O_RDONLY | O_EXCL, FM_EXCL, FM_WRITE_IOCTL },
	};
	if (!kd_setup(t))
		return;
	for (const auto &c : cases) {
		struct file *f = filp_open(NODE, c.flags, 0);

		KTEST_ASSERT(t, !IS_ERR(f));
		KTEST_EXPECT_MSG(t, (f->f_mode & c.set) == c.set && !(f->f_mode & c.clear),
				 "flags %#x: mode %#x", c.flags, f->f_mode);
		KTEST_EXPECT(t, f->f_flags & O_LARGEFILE);
		KTEST_EXPECT(t, f->f_mapping == I_BDEV(f->f_mapping->host)->bd_inode->i_mapping);
		filp_close(f, nullptr);
		flush_delayed_fput();
	}
	kd_teardown(t);
}

// Partitions pin their whole disk while open, and exclusive holders of one disk's partitions
// and of the disk itself exclude each other as the claim rule says.
static void partitions_and_holders(struct ktest *t)
{
	static char a, b;

	if (!kd_setup(t, 4))
		return;
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(add_partition(kd.disk, 1, 2, 100, 0, nullptr)));
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(add_partition(kd.disk, 2, 110, 100, 0, nullptr)));
	const dev_t whole = MKDEV(kd.major, 0), p1 = MKDEV(kd.major, 1), p2 = MKDEV(kd.major, 2);
	const fmode_t ex = FM_READ | FM_EXCL;

	// A plain open of a partition opens the disk once more on its behalf.
	struct block_device *w = blkdev_get_by_dev(whole, FM_READ, nullptr);
	KTEST_ASSERT(t, !IS_ERR(w));
	struct block_device *q1 = blkdev_get_by_dev(p1, FM_READ, nullptr);
	KTEST_ASSERT(t, !IS_ERR(q1));
	KTEST_EXPECT(t, q1->bd_contains == w);
	KTEST_EXPECT_EQ(t, w->bd_openers, 2);
	KTEST_EXPECT_EQ(t, w->bd_part_count, 1u);
	KTEST_EXPECT_EQ(t, i_size_read(q1->bd_inode), 100LL * 512);
	blkdev_put(q1, FM_READ);
	KTEST_EXPECT_EQ(t, w->bd_openers, 1);
	KTEST_EXPECT_EQ(t, w->bd_part_count, 0u);

	// A holds p1 twice: p1 counts 2, the disk 2 (one per partition claim).
	struct block_device *h1 = blkdev_get_by_dev(p1, ex, &a);
	struct block_device *h2 = blkdev_get_by_dev(p1, ex, &a);
	KTEST_ASSERT(t, !IS_ERR(h1) && !IS_ERR(h2));
	KTEST_EXPECT_EQ(t, h1->bd_holders, 2);
	KTEST_EXPECT_EQ(t, w->bd_holders, 2);
	KTEST_EXPECT_EQ(t, PTR_ERR(blkdev_get_by_dev(p1, ex, &b)), (long)-EBUSY);
	// B may hold the sibling, not the disk.
	struct block_device *h3 = blkdev_get_by_dev(p2, ex, &b);
	KTEST_EXPECT(t, !IS_ERR(h3));
	KTEST_EXPECT_EQ(t, PTR_ERR(blkdev_get_by_dev(whole, ex, &b)), (long)-EBUSY);
	if (!IS_ERR(h3))
		blkdev_put(h3, ex);
	blkdev_put(h2, ex);
	blkdev_put(h1, ex);
	KTEST_EXPECT_EQ(t, w->bd_holders, 0);
	KTEST_EXPECT(t, w->bd_holder == nullptr);

	// A holds the disk itself: no partition of it can be claimed, not even by A (the disk's
	// holder is not the partition marker); plain opens go on.
	struct block_device *hw = blkdev_get_by_dev(whole, ex, &a);
	KTEST_ASSERT(t, !IS_ERR(hw));
	KTEST_EXPECT_EQ(t, hw->bd_holders, 2);
	KTEST_EXPECT_EQ(t, PTR_ERR(blkdev_get_by_dev(p2, ex, &b)), (long)-EBUSY);
	KTEST_EXPECT_EQ(t, PTR_ERR(blkdev_get_by_dev(p2, ex, &a)), (long)-EBUSY);
	struct block_device *q2 = blkdev_get_by_dev(p2, FM_READ, nullptr);
	KTEST_EXPECT(t, !IS_ERR(q2));
	if (!IS_ERR(q2))
		blkdev_put(q2, FM_READ);
	blkdev_put(hw, ex);
	KTEST_EXPECT_EQ(t, w->bd_holders, 0);
	KTEST_EXPECT_EQ(t, w->bd_openers, 1);
	blkdev_put(w, FM_READ);
	kd_teardown(t);
}

// ---- multi-page I/O of a file whose 512-byte blocks a table maps onto the disk ----

#define MP_HOLE (~0ULL)
static u64 mp_map[40];
static struct block_device *mp_bdev;

static int mp_get_block(struct inode *, u64 iblock, struct buffer_head *bh, int create)
{
	if (iblock >= ARRAY_SIZE(mp_map))
		return -EIO;
	if (mp_map[iblock] == MP_HOLE) {
		if (!create)
			return 0;
		mp_map[iblock] = 200 + iblock;
		set_buffer_new(bh);
	}
	bh->b_bdev = mp_bdev;
	bh->b_blocknr = mp_map[iblock];
	bh->b_size = 512; // one block per answer
	set_buffer_mapped(bh);
	return 0;
}

static int mp_readpage(struct file *, struct page *page)
{
	return block_read_full_page(page, mp_get_block);
}

static const struct address_space_operations mp_aops = {
	.readpage = mp_readpage,
};

static void mp_map_page(unsigned long index, u64 first, int skip_at = -1)
{
	for (int i = 0; i < 8; i++)
		mp_map[index * 8 + i] = first + i + (skip_at >= 0 && i >= skip_at ? 1 : 0);
}

// Reads a batch of new pages of the file with mpage_readpages and waits for them.
static void mp_read(struct inode *inode, unsigned long first, unsigned n, struct page **pages)
{
	LIST_HEAD(list);

	for (unsigned i = 0; i < n; i++) {
		struct page *page = alloc_page(GFP_KERNEL);

		page->index = first + i;
		list_add(&page->lru, &list);
	}
	mpage_readpages(&inode->i_data, &list, n, mp_get_block);
	for (unsigned i = 0; i < n; i++) {
		pages[i] = find_get_page(&inode->i_data, first + i);
		if (pages[i])
			wait_on_page_locked(pages[i]);
	}
}

// The disk opened for the table's blocks, and a file of size whose blocks are all holes.
static struct inode *mp_file(struct ktest *t, const struct address_space_operations *aops,
			     loff_t size)
{
	mp_bdev = blkdev_get_by_dev(MKDEV(kd.major, 0), FM_READ | FM_WRITE, nullptr);
	KTEST_EXPECT(t, !IS_ERR(mp_bdev));
	if (IS_ERR(mp_bdev))
		return nullptr;
	struct inode *inode = new_inode_pseudo(blockdev_superblock);
	KTEST_EXPECT(t, inode);
	if (!inode) {
		blkdev_put(mp_bdev, FM_READ | FM_WRITE);
		return nullptr;
	}
	inode->i_mode = S_IFREG;
	inode->i_blkbits = 9;
	inode->i_size = size;
	inode->i_data.a_ops = aops;
	for (auto &m : mp_map)
		m = MP_HOLE;
	return inode;
}

static void multi_page_reads_and_writes(struct ktest *t)
{
	struct page *pages[2];

	if (!kd_setup(t))
		return;
	struct inode *inode = mp_file(t, &mp_aops, 3 * 4096);
	KTEST_ASSERT(t, inode);

	// Two pages whose blocks follow each other on the disk share one bio.
	mp_map_page(0, 100);
	mp_map_page(1, 108);
	kd.bios = 0;
	kd.max_bio_bytes = 0;
	mp_read(inode, 0, 2, pages);
	KTEST_EXPECT_EQ(t, kd.bios, 1);
	KTEST_EXPECT_EQ(t, kd.max_bio_bytes, 8192u);
	for (int i = 0; i < 2; i++) {
		KTEST_ASSERT(t, pages[i]);
		KTEST_EXPECT(t, PageUptodate(pages[i]) && !page_has_buffers(pages[i]));
		KTEST_EXPECT(t, PageMappedToDisk(pages[i]));
		KTEST_EXPECT(t, page_holds(pages[i], 0, 512, (char)(100 + 8 * i + 1)));
		put_page(pages[i]);
	}
	truncate_inode_pages(&inode->i_data, 0);

	// Blocks out of order inside a page: read through buffer heads, one bio per block.
	mp_map_page(0, 100, 4); // 100-103, 105-108
	kd.bios = 0;
	mp_read(inode, 0, 1, pages);
	KTEST_ASSERT(t, pages[0]);
	KTEST_EXPECT(t, PageUptodate(pages[0]));
	KTEST_EXPECT(t, page_has_buffers(pages[0]));
	KTEST_EXPECT_EQ(t, kd.bios, 8);
	KTEST_EXPECT(t, page_holds(pages[0], 3 * 512, 512, (char)104));
	KTEST_EXPECT(t, page_holds(pages[0], 4 * 512, 512, (char)106));
	put_page(pages[0]);
	truncate_inode_pages(&inode->i_data, 0);

	// A page that is all hole is zeroed and done without I/O.
	kd.bios = 0;
	mp_read(inode, 2, 1, pages);
	KTEST_ASSERT(t, pages[0]);
	KTEST_EXPECT(t, PageUptodate(pages[0]) && page_holds(pages[0], 0, PAGE_SIZE, 0));
	KTEST_EXPECT_EQ(t, kd.bios, 0);
	put_page(pages[0]);
	truncate_inode_pages(&inode->i_data, 0);

	// The page holding the end of file goes out with zeros past the end: one block of it
	// lies inside the file (size 4096 + 100).
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.nr_to_write = 1;
	inode->i_size = 4096 + 100;
	for (auto &m : mp_map)
		m = MP_HOLE;
	struct page *page = find_or_create_page(&inode->i_data, 1, GFP_KERNEL);
	KTEST_ASSERT(t, page);
	void *p = kmap_atomic(page);
	memset(p, 'm', PAGE_SIZE);
	kunmap_atomic(p);
	SetPageUptodate(page);
	KTEST_EXPECT_EQ(t, mpage_writepage(page, mp_get_block, &wbc), 0);
	wait_on_page_writeback(page);
	KTEST_EXPECT(t, page_holds(page, 0, 100, 'm'));
	KTEST_EXPECT(t, page_holds(page, 100, PAGE_SIZE - 100, 0));
	KTEST_EXPECT_EQ(t, mp_map[8], 208ull); // allocated by the write
	KTEST_EXPECT_EQ(t, kd.mem[208 * 512], 'm');
	KTEST_EXPECT_EQ(t, kd.mem[208 * 512 + 100], 0);
	KTEST_EXPECT_EQ(t, mp_map[9], MP_HOLE); // past the end: not allocated

	// A page at a page-aligned end of file is not for this path: -EAGAIN, still locked.
	inode->i_size = 4096;
	lock_page(page);
	KTEST_EXPECT_EQ(t, mpage_writepage(page, mp_get_block, &wbc), -EAGAIN);
	KTEST_EXPECT(t, PageLocked(page));
	unlock_page(page);
	put_page(page);
	truncate_inode_pages(&inode->i_data, 0);
	iput(inode);
	blkdev_put(mp_bdev, FM_READ | FM_WRITE);
	kd_teardown(t);
}

// ---- the same file through the operations that keep no buffers on its pages ----

static int nobh_readpage(struct file *, struct page *page)
{
	return mpage_readpage(page, mp_get_block);
}

static const struct address_space_operations nobh_aops = {
	.readpage = nobh_readpage,
};

static void fill_page(struct page *page, unsigned off, unsigned len, char c)
{
	char *p = (char *)kmap_atomic(page);

	memset(p + off, c, len);
	kunmap_atomic(p);
}

// Writes it back as the flusher would: locked and cleaned first.
static int nobh_write_back(struct inode *inode, unsigned long index)
{
	struct writeback_control wbc = {};
	struct page *page = find_get_page(&inode->i_data, index);

	if (!page)
		return -ENOENT;
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.nr_to_write = 1;
	lock_page(page);
	clear_page_dirty_for_io(page);
	int err = nobh_writepage(page, mp_get_block, &wbc);
	wait_on_page_writeback(page);
	put_page(page);
	return err;
}

// A write reads every block it does not cover whole, zeroes new blocks and holes outside it,
// and leaves the page without buffers; an up-to-date page on the disk needs nothing. Write-back
// is one bio when the blocks follow each other and falls back to buffers when they do not.
// A failed mapping or a short copy leaves buffers on the page. Truncation zeroes a block's tail
// after reading the page whole, or the buffer way on a page with buffers.
static void nobh_page_operations(struct ktest *t)
{
	struct page *page;
	void *fsdata;

	if (!kd_setup(t))
		return;
	struct inode *inode = mp_file(t, &nobh_aops, 0);
	KTEST_ASSERT(t, inode);
	struct address_space *mapping = &inode->i_data;

	// 100 bytes at 1000 of page 0 (sectors 100-107): all eight blocks are read.
	mp_map_page(0, 100);
	kd.reads = 0;
	KTEST_ASSERT(t, nobh_write_begin(mapping, 1000, 100, 0, &page, &fsdata, mp_get_block) == 0);
	KTEST_EXPECT_EQ(t, kd.reads, 8ul);
	KTEST_EXPECT(t, fsdata && !page_has_buffers(page) && PageMappedToDisk(page));
	KTEST_EXPECT(t, page_holds(page, 0, 512, 101) && page_holds(page, 512, 488, 102));
	KTEST_EXPECT(t, page_holds(page, 7 * 512, 512, 108));
	fill_page(page, 1000, 100, 'w');
	KTEST_EXPECT_EQ(t, nobh_write_end(nullptr, mapping, 1000, 100, 100, page, fsdata), 100);
	KTEST_EXPECT(t, PageUptodate(page) && PageDirty(page) && !PageLocked(page));
	KTEST_EXPECT(t, !page_has_buffers(page));
	KTEST_EXPECT_EQ(t, i_size_read(inode), (loff_t)1100);

	kd.reads = 0;
	KTEST_ASSERT(t, nobh_write_begin(mapping, 0, 10, 0, &page, &fsdata, mp_get_block) == 0);
	KTEST_EXPECT(t, fsdata == nullptr);
	KTEST_EXPECT_EQ(t, kd.reads, 0ul);
	KTEST_EXPECT_EQ(t, nobh_write_end(nullptr, mapping, 0, 10, 10, page, fsdata), 10);
	KTEST_EXPECT_EQ(t, i_size_read(inode), (loff_t)1100);

	// The page holding the end (1100) goes out in one bio of blocks 0-2, zeros past the end.
	kd.writes = 0;
	KTEST_EXPECT_EQ(t, nobh_write_back(inode, 0), 0);
	KTEST_EXPECT_EQ(t, kd.writes, 1ul);
	KTEST_EXPECT_EQ(t, kd.mem[100 * 512 + 1099], 'w');
	KTEST_EXPECT_EQ(t, kd.mem[100 * 512 + 1100], 0);
	KTEST_EXPECT_EQ(t, kd.mem[103 * 512], (char)104); // past the end: not written
	// A page wholly past the end is only unlocked.
	page = find_or_create_page(mapping, 2, GFP_KERNEL);
	KTEST_ASSERT(t, page);
	unlock_page(page);
	put_page(page);
	KTEST_EXPECT_EQ(t, nobh_write_back(inode, 2), 0);
	KTEST_EXPECT(t, !PageLocked(page));
	KTEST_EXPECT_EQ(t, kd.writes, 1ul);

	// Page 1 is all holes: the blocks before the write's end are allocated, the rest stay
	// holes; nothing is read and all but the written bytes are zero.
	inode->i_size = 4 * 4096;
	kd.reads = 0;
	KTEST_ASSERT(t, nobh_write_begin(mapping, 4096 + 512, 512, 0, &page, &fsdata,
					 mp_get_block) == 0);
	KTEST_EXPECT_EQ(t, kd.reads, 0ul);
	KTEST_EXPECT(t, mp_map[8] == 208 && mp_map[9] == 209 && mp_map[10] == MP_HOLE);
	KTEST_EXPECT(t, page_holds(page, 0, 512, 0) && page_holds(page, 1024, 3072, 0));
	KTEST_EXPECT(t, !PageMappedToDisk(page));
	// A short copy into it commits nothing and leaves the buffers.
	get_page(page);
	KTEST_EXPECT_EQ(t, nobh_write_end(nullptr, mapping, 4096 + 512, 512, 10, page, fsdata), 0);
	KTEST_EXPECT(t, page_has_buffers(page) && !PageLocked(page));
	// Truncating it takes the buffer way; the buffer is up to date, so nothing is read.
	fill_page(page, 512, 512, 'x');
	KTEST_EXPECT_EQ(t, nobh_truncate_page(mapping, 4096 + 700, mp_get_block), 0);
	KTEST_EXPECT(t, page_holds(page, 512, 188, 'x') && page_holds(page, 700, 324, 0));
	KTEST_EXPECT_EQ(t, kd.reads, 0ul);
	put_page(page);

	// Truncation inside page 2, not up to date and without buffers: nothing at a block
	// boundary or in a hole; a mapped block's page is read whole (one bio) and keeps no
	// buffers.
	KTEST_EXPECT_EQ(t, nobh_truncate_page(mapping, 2 * 4096 + 1024, mp_get_block), 0);
	KTEST_EXPECT_EQ(t, nobh_truncate_page(mapping, 2 * 4096 + 700, mp_get_block), 0);
	KTEST_EXPECT_EQ(t, kd.reads, 0ul);
	mp_map_page(2, 120);
	KTEST_EXPECT_EQ(t, nobh_truncate_page(mapping, 2 * 4096 + 700, mp_get_block), 0);
	KTEST_EXPECT_EQ(t, kd.reads, 1ul);
	page = find_get_page(mapping, 2);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT(t, PageUptodate(page) && PageDirty(page) && !page_has_buffers(page));
	KTEST_EXPECT(t, page_holds(page, 512, 188, 122) && page_holds(page, 700, 324, 0));
	KTEST_EXPECT(t, page_holds(page, 1024, 512, 123));
	put_page(page);

	// Page 3 on the disk but not up to date (a failed read leaves it so): prepared in full,
	// not taken for valid.
	mp_map_page(3, 150, 4); // 150-153, 155-158
	page = find_or_create_page(mapping, 3, GFP_KERNEL);
	KTEST_ASSERT(t, page);
	SetPageMappedToDisk(page);
	fill_page(page, 0, PAGE_SIZE, 0x5a);
	unlock_page(page);
	put_page(page);
	kd.reads = 0;
	KTEST_ASSERT(t, nobh_write_begin(mapping, 3 * 4096, 10, 0, &page, &fsdata,
					 mp_get_block) == 0);
	KTEST_EXPECT_EQ(t, kd.reads, 8ul);
	KTEST_EXPECT(t, page_holds(page, 10, 502, 151) && page_holds(page, 4 * 512, 512, 156));
	fill_page(page, 0, 10, 'v');
	KTEST_EXPECT_EQ(t, nobh_write_end(nullptr, mapping, 3 * 4096, 10, 10, page, fsdata), 10);
	// Its blocks do not follow each other: written through buffers, one bio each.
	kd.writes = 0;
	KTEST_EXPECT_EQ(t, nobh_write_back(inode, 3), 0);
	KTEST_EXPECT_EQ(t, kd.writes, 8ul);
	KTEST_EXPECT_EQ(t, kd.mem[150 * 512], 'v');
	KTEST_EXPECT_EQ(t, kd.mem[154 * 512], (char)155); // the block skipped
	page = find_get_page(mapping, 3);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT(t, page_has_buffers(page));
	put_page(page);

	// Page 4: a write covering blocks 1 and 2 whole and block 3 in part reads the other five
	// blocks, and the two it covers, never read, do not make it fail.
	mp_map_page(4, 160);
	kd.reads = 0;
	KTEST_ASSERT(t, nobh_write_begin(mapping, 4 * 4096 + 512, 1100, 0, &page, &fsdata,
					 mp_get_block) == 0);
	KTEST_EXPECT_EQ(t, kd.reads, 6ul);
	KTEST_EXPECT(t, page_holds(page, 0, 512, (char)161) && page_holds(page, 1612, 436, (char)164));
	fill_page(page, 512, 1100, 'c');
	KTEST_EXPECT_EQ(t, nobh_write_end(nullptr, mapping, 4 * 4096 + 512, 1100, 1100, page,
					  fsdata), 1100);
	KTEST_EXPECT(t, PageUptodate(page));

	// Page 5 lies past what the table maps: the error leaves the temporary buffers on it.
	KTEST_EXPECT_EQ(t, nobh_write_begin(mapping, 5 * 4096 + 100, 10, 0, &page, &fsdata,
					    mp_get_block), -EIO);
	KTEST_EXPECT(t, page == nullptr);
	page = find_get_page(mapping, 5);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT(t, page_has_buffers(page) && !PageLocked(page));
	put_page(page);

	truncate_inode_pages(mapping, 0);
	iput(inode);
	blkdev_put(mp_bdev, FM_READ | FM_WRITE);
	kd_teardown(t);
}

KTEST_SUITE(block_dev_files, KTEST_CASE(file_io_at_the_device_end),
	    KTEST_CASE(read_only_device), KTEST_CASE(exclusive_opens),
	    KTEST_CASE(direct_io_alignment_and_coherence), KTEST_CASE(buffer_past_the_device_end),
	    KTEST_CASE(buffer_io_errors), KTEST_CASE(ll_rw_block_directions),
	    KTEST_CASE(associated_buffers), KTEST_CASE(readahead_merges_pages_into_one_bio),
	    KTEST_CASE(open_modes), KTEST_CASE(partitions_and_holders),
	    KTEST_CASE(multi_page_reads_and_writes), KTEST_CASE(nobh_page_operations));
