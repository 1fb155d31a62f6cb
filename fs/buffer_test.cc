// Buffer heads without a disk: the device cache of a block-device record that no driver backs
// (its lookups, the per-CPU table of recent buffers, sizes it refuses, blocks past the end),
// rings attached to and freed from pages, invalidation of part of a page, dirtying, and the
// page operations of a file whose blocks a table maps (holes need no I/O).
#include <norvo/ktest.h>
#include <norvo/buffer_head.h>
#include <norvo/fs.h>
#include <norvo/pagemap.h>
#include <norvo/writeback.h>
#include <norvo/highmem.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/irqflags.h>
#include <norvo/preempt.h>

// A device number no driver registers: the record exists, nothing can open it.
#define TEST_DEV ((dev_t)((4000u << 20) | 7))

static struct block_device *test_bdev(loff_t size, int blocksize = 512)
{
	struct block_device *bdev = bdget(TEST_DEV);

	if (bdev) {
		bd_set_size(bdev, size);
		if (set_blocksize(bdev, blocksize)) {
			bdput(bdev);
			return nullptr;
		}
	}
	return bdev;
}

static void put_test_bdev(struct block_device *bdev)
{
	invalidate_bh_lrus();
	kill_bdev(bdev);
	bdput(bdev);
}

// The per-CPU table is an LRU: a hit moves to slot 0, a newcomer from the page cache enters at
// slot 0 and pushes the oldest out, dropping the table's reference on it.
static void lru_moves_hits_and_pushes_out_the_oldest(struct ktest *t)
{
	struct block_device *bdev = test_bdev(1 << 20);
	struct buffer_head *bhs[17];

	KTEST_ASSERT(t, bdev);
	invalidate_bh_lrus();
	// The table is per CPU: stay on this one.
	preempt_disable();
	for (int i = 0; i < 17; i++) {
		bhs[i] = __getblk(bdev, (u64)i, 512);
		KTEST_ASSERT(t, bhs[i]);
		KTEST_EXPECT(t, buffer_mapped(bhs[i]));
		KTEST_EXPECT_EQ(t, bhs[i]->b_blocknr, (u64)i);
	}
	// Newest first: block 16 in slot 0, block 1 in slot 15; block 0 was pushed out.
	KTEST_EXPECT_EQ(t, bh_lru_slot(bhs[16]), 0);
	KTEST_EXPECT_EQ(t, bh_lru_slot(bhs[1]), 15);
	KTEST_EXPECT_EQ(t, bh_lru_slot(bhs[0]), -1);
	// Our reference alone is left on block 0; the others carry the table's as well.
	KTEST_EXPECT_EQ(t, atomic_read(&bhs[0]->b_count), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&bhs[1]->b_count), 2);

	// Block 11 sits in slot 5: a hit moves it to 0 and shifts slots 0..4 down by one.
	KTEST_EXPECT_EQ(t, bh_lru_slot(bhs[11]), 5);
	struct buffer_head *again = __find_get_block(bdev, 11, 512);
	KTEST_EXPECT(t, again == bhs[11]);
	KTEST_EXPECT_EQ(t, bh_lru_slot(bhs[11]), 0);
	KTEST_EXPECT_EQ(t, bh_lru_slot(bhs[16]), 1);
	KTEST_EXPECT_EQ(t, bh_lru_slot(bhs[12]), 5);
	KTEST_EXPECT_EQ(t, bh_lru_slot(bhs[10]), 6);
	brelse(again);

	// Block 0 comes back through the page cache and enters at slot 0; block 1, now the
	// oldest, loses the table's reference.
	again = __find_get_block(bdev, 0, 512);
	KTEST_EXPECT(t, again == bhs[0]);
	KTEST_EXPECT_EQ(t, bh_lru_slot(bhs[0]), 0);
	KTEST_EXPECT_EQ(t, bh_lru_slot(bhs[1]), -1);
	KTEST_EXPECT_EQ(t, atomic_read(&bhs[1]->b_count), 1);
	brelse(again);
	preempt_enable();

	for (int i = 0; i < 17; i++)
		brelse(bhs[i]);
	invalidate_bh_lrus();
	for (int i = 0; i < 17; i++)
		KTEST_EXPECT_EQ(t, atomic_read(&bhs[i]->b_count), 0);
	put_test_bdev(bdev);
}

// Sizes the device cache refuses, and the block just past the device's end.
static void getblk_sizes_and_the_device_end(struct ktest *t)
{
	static const struct {
		unsigned size;
		u64 block;
		bool found;
	} cases[] = {
		{ 512, 0, true },     { 1024, 3, true },     { 4096, 255, true }, // the last 4 KiB block
		{ 8192, 0, false },   { 256, 0, false },     { 1536, 0, false }, // not a block size
		{ 4096, 256, false }, { 512, 2048, false }, // just past the end
	};
	struct block_device *bdev = test_bdev(1 << 20);

	KTEST_ASSERT(t, bdev);
	for (const auto &c : cases) {
		bool bad_size = !c.found && c.block == 0;

		// Lookups go by the device's soft block size: the caller sets it first.
		if (!bad_size)
			KTEST_EXPECT_EQ(t, set_blocksize(bdev, (int)c.size), 0);
		if (bad_size)
			KTEST_FAULT_BEGIN(t);
		struct buffer_head *bh = __getblk(bdev, c.block, c.size);
		if (bad_size)
			KTEST_FAULT_END(t);
		KTEST_EXPECT_MSG(t, (bh != nullptr) == c.found, "size %u block %llu", c.size,
				 (unsigned long long)c.block);
		if (bh) {
			KTEST_EXPECT_EQ(t, bh->b_size, (size_t)c.size);
			KTEST_EXPECT(t, buffer_mapped(bh));
			KTEST_EXPECT(t, !buffer_uptodate(bh)); // nothing was read
			brelse(bh);
		}
		invalidate_bh_lrus();
	}
	// A size other than the device's soft block size is refused instead of looked for without
	// end: block 5 of 512 bytes lies on page 0 with 4096-byte device blocks.
	KTEST_EXPECT_EQ(t, set_blocksize(bdev, 4096), 0);
	KTEST_EXPECT(t, __getblk(bdev, 5, 512) == nullptr);
	invalidate_bh_lrus();
	KTEST_EXPECT_EQ(t, set_blocksize(bdev, 512), 0);
	struct buffer_head *past = __getblk(bdev, 2048, 512);
	KTEST_EXPECT(t, past == nullptr);
	// The page of the block past the end exists, its buffers unmapped.
	struct page *page = find_get_page(bdev->bd_inode->i_mapping, 2048 / 8);
	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, page_has_buffers(page));
	struct buffer_head *head = page_buffers(page), *bh = head;
	do {
		KTEST_EXPECT(t, !buffer_mapped(bh));
		bh = bh->b_this_page;
	} while (bh != head);
	put_page(page);
	put_test_bdev(bdev);
}

// A page holding 1024-byte buffers asked for a 4096-byte one: the old ring goes when none of
// its buffers is busy, and the new buffer then has the page to itself.
static void getblk_replaces_a_ring_of_another_size(struct ktest *t)
{
	struct block_device *bdev = test_bdev(1 << 20);

	KTEST_ASSERT(t, bdev);
	KTEST_EXPECT_EQ(t, set_blocksize(bdev, 1024), 0);
	struct buffer_head *small = __getblk(bdev, 4, 1024); // page 1
	KTEST_ASSERT(t, small);
	brelse(small);
	invalidate_bh_lrus();
	// The device's size changes without its cache being dropped: the old ring is still on
	// the page (set_blocksize would discard it).
	bdev->bd_block_size = 4096;
	bdev->bd_inode->i_blkbits = 12;
	struct buffer_head *big = __getblk(bdev, 1, 4096);
	KTEST_ASSERT(t, big);
	struct page *page = big->b_page;
	KTEST_EXPECT_EQ(t, page->index, 1ul);
	KTEST_EXPECT(t, page_buffers(page) == big);
	KTEST_EXPECT(t, big->b_this_page == big);

	brelse(big);
	put_test_bdev(bdev);
}

// Buffers of a page made by hand: four of 1024 bytes on a page of no mapping.
static struct page *page_with_ring(unsigned size, unsigned long state)
{
	struct page *page = alloc_page(GFP_KERNEL);

	if (!page)
		return nullptr;
	lock_page(page);
	create_empty_buffers(page, size, state);
	return page;
}

static void free_ring_page(struct page *page)
{
	if (page_has_buffers(page))
		try_to_free_buffers(page);
	unlock_page(page);
	__free_page(page);
}

// Invalidation discards the buffers from the offset on and releases the ring only for a whole
// page from 0; a range ending inside a buffer discards nothing.
static void invalidatepage_ranges(struct ktest *t)
{
	static const struct {
		unsigned offset, length;
		unsigned discarded; // bit per buffer
		bool ring_left;
	} cases[] = {
		{ 1024, 3072, 0xe, true },
		{ 0, 4096, 0xf, false },
		{ 2048, 2048, 0xc, true },
		{ 0, 1000, 0x0, true }, // stops at the first buffer ending after the range
		{ 1024, 1024, 0x2, true },
	};
	for (const auto &c : cases) {
		struct page *page = page_with_ring(1024, (1UL << BH_Mapped) | (1UL << BH_Uptodate));

		KTEST_ASSERT(t, page);
		struct buffer_head *bhs[4], *bh = page_buffers(page);
		for (int i = 0; i < 4; i++, bh = bh->b_this_page) {
			bhs[i] = bh;
			set_buffer_dirty(bh);
		}
		block_invalidatepage(page, c.offset, c.length);
		KTEST_EXPECT_EQ(t, page_has_buffers(page), c.ring_left);
		if (c.ring_left) {
			for (int i = 0; i < 4; i++) {
				bool gone = (c.discarded >> i) & 1;
				KTEST_EXPECT_MSG(t, buffer_mapped(bhs[i]) == !gone,
						 "offset %u length %u buffer %d", c.offset, c.length, i);
				KTEST_EXPECT_EQ(t, (bool)buffer_dirty(bhs[i]), !gone);
			}
		}
		free_ring_page(page);
	}
}

// A busy buffer keeps the ring; a failed write anywhere on it reaches the mapping's error bit
// even so.
static void try_to_free_buffers_busy_and_failed_writes(struct ktest *t)
{
	struct address_space mapping_shell;
	static const struct {
		unsigned long state;
		int count;
		int freed;
	} cases[] = {
		{ 0, 0, 1 },
		{ 1UL << BH_Dirty, 0, 0 },
		{ 1UL << BH_Lock, 0, 0 },
		{ 0, 1, 0 },
		{ 1UL << BH_Write_EIO, 1, 0 },
		{ 1UL << BH_Write_EIO, 0, 1 },
	};
	for (const auto &c : cases) {
		struct page *page = page_with_ring(1024, 0);

		KTEST_ASSERT(t, page);
		address_space_init_once(&mapping_shell);
		page->mapping = &mapping_shell;
		struct buffer_head *third = page_buffers(page)->b_this_page->b_this_page;
		third->b_state |= c.state;
		atomic_set(&third->b_count, c.count);
		KTEST_EXPECT_EQ(t, try_to_free_buffers(page), c.freed);
		KTEST_EXPECT_EQ(t, page_has_buffers(page), !c.freed);
		KTEST_EXPECT_EQ(t, test_bit(AS_EIO, &mapping_shell.flags),
				(bool)(c.state & (1UL << BH_Write_EIO)));
		if (!c.freed) {
			third->b_state &= ~((1UL << BH_Dirty) | (1UL << BH_Lock));
			atomic_set(&third->b_count, 0);
		}
		page->mapping = nullptr;
		free_ring_page(page);
	}
}

// Releasing an unreferenced buffer warns and leaves the count alone.
static void brelse_of_a_free_buffer_warns(struct ktest *t)
{
	struct page *page = page_with_ring(4096, 0);

	KTEST_ASSERT(t, page);
	struct buffer_head *bh = page_buffers(page);
	KTEST_FAULT_BEGIN(t);
	__brelse(bh);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, atomic_read(&bh->b_count), 0);
	get_bh(bh);
	__brelse(bh);
	KTEST_EXPECT_EQ(t, atomic_read(&bh->b_count), 0);
	free_ring_page(page);
}

// Dirtying a buffer of the device cache dirties its page in the cache's tree; dirtying the page
// through the mapping dirties every buffer of it.
static void dirtying_reaches_page_and_buffers(struct ktest *t)
{
	struct block_device *bdev = test_bdev(1 << 20);

	KTEST_ASSERT(t, bdev);
	struct address_space *mapping = bdev->bd_inode->i_mapping;
	KTEST_EXPECT_EQ(t, set_blocksize(bdev, 1024), 0);
	struct buffer_head *bh = __getblk(bdev, 9, 1024); // page 2, second buffer
	KTEST_ASSERT(t, bh);
	set_buffer_uptodate(bh);
	mark_buffer_dirty(bh);
	KTEST_EXPECT(t, buffer_dirty(bh));
	KTEST_EXPECT(t, PageDirty(bh->b_page));
	KTEST_EXPECT(t, radix_tree_tag_get(&mapping->page_tree, 2, PAGECACHE_TAG_DIRTY));
	KTEST_EXPECT(t, !buffer_dirty(page_buffers(bh->b_page))); // only that one buffer
	brelse(bh);

	bh = __getblk(bdev, 12, 1024); // page 3
	KTEST_ASSERT(t, bh);
	struct page *page = bh->b_page;
	brelse(bh);
	lock_page(page);
	SetPageUptodate(page);
	KTEST_EXPECT_EQ(t, __set_page_dirty_buffers(page), 1);
	KTEST_EXPECT_EQ(t, __set_page_dirty_buffers(page), 0); // already dirty
	struct buffer_head *head = page_buffers(page);
	bh = head;
	do {
		KTEST_EXPECT(t, buffer_dirty(bh));
		bh = bh->b_this_page;
	} while (bh != head);
	unlock_page(page);
	// The dirty pages are discarded with the cache, not written: nothing backs this device.
	put_test_bdev(bdev);
}

// ---- page operations over a file whose blocks a table maps ----

#define HOLE (~0ULL)
static u64 test_map[16];
static int test_get_block_calls;
static struct block_device *test_map_bdev;

// Maps file block n to test_map[n] one block at a time; with create, a hole is allocated at
// 100 + n and reported new.
static int test_get_block(struct inode *, u64 iblock, struct buffer_head *bh, int create)
{
	test_get_block_calls++;
	if (iblock >= ARRAY_SIZE(test_map))
		return -EIO;
	if (test_map[iblock] == HOLE) {
		if (!create)
			return 0;
		test_map[iblock] = 100 + iblock;
		set_buffer_new(bh);
	}
	bh->b_bdev = test_map_bdev;
	bh->b_blocknr = test_map[iblock];
	bh->b_size = 1024;
	set_buffer_mapped(bh);
	return 0;
}

static const struct address_space_operations test_aops = {};

static struct inode *test_file(loff_t size)
{
	struct inode *inode = new_inode_pseudo(blockdev_superblock);

	if (!inode)
		return nullptr;
	inode->i_mode = S_IFREG;
	inode->i_blkbits = 10;
	inode->i_size = size;
	inode->i_data.a_ops = &test_aops;
	for (auto &m : test_map)
		m = HOLE;
	test_get_block_calls = 0;
	return inode;
}

static void put_test_file(struct inode *inode)
{
	truncate_inode_pages(&inode->i_data, 0);
	iput(inode);
}

static struct page *test_page(struct inode *inode, unsigned long index, int fill)
{
	struct page *page = find_or_create_page(&inode->i_data, index, GFP_KERNEL);

	if (page) {
		void *p = kmap_atomic(page);
		memset(p, fill, PAGE_SIZE);
		kunmap_atomic(p);
	}
	return page;
}

static bool page_is(struct page *page, unsigned from, unsigned to, int c)
{
	const unsigned char *p = (const unsigned char *)kmap_atomic(page);
	bool ok = true;

	for (unsigned i = from; i < to; i++)
		ok &= p[i] == (unsigned char)c;
	kunmap_atomic((void *)p);
	return ok;
}

// Holes and the part past the end of file read as zeros, with no I/O and the page up to date.
static void read_full_page_of_holes(struct ktest *t)
{
	static const struct {
		loff_t size;
		unsigned long index;
		int calls; // blocks asked of the callback
	} cases[] = {
		{ 8192, 0, 4 },	  // four holes
		{ 4096, 1, 0 },	  // wholly past the end
		{ 4096 + 100, 1, 1 }, // one block inside the file, three past it
	};
	for (const auto &c : cases) {
		struct inode *inode = test_file(c.size);

		KTEST_ASSERT(t, inode);
		struct page *page = test_page(inode, c.index, 0x5a);
		KTEST_ASSERT(t, page);
		KTEST_EXPECT_EQ(t, block_read_full_page(page, test_get_block), 0);
		KTEST_EXPECT(t, PageUptodate(page));
		KTEST_EXPECT(t, !PageLocked(page)); // unlocked without a completion
		KTEST_EXPECT(t, page_is(page, 0, PAGE_SIZE, 0));
		KTEST_EXPECT_EQ(t, test_get_block_calls, c.calls);
		KTEST_EXPECT(t, !PageMappedToDisk(page));
		put_page(page);
		put_test_file(inode);
	}
}

// Preparing a write into blocks the callback allocates reads nothing: new blocks get zeros
// outside the write; an up-to-date page needs neither zeros nor reads.
static void write_begin_into_new_blocks(struct ktest *t)
{
	struct block_device *bdev = test_bdev(1 << 20);

	KTEST_ASSERT(t, bdev);
	test_map_bdev = bdev;
	struct inode *inode = test_file(0);
	KTEST_ASSERT(t, inode);
	struct page *page = test_page(inode, 0, 0x77);
	KTEST_ASSERT(t, page);
	// 100 bytes at 900: block 0 only, new; bytes outside [900, 1000) of it are zeroed.
	KTEST_EXPECT_EQ(t, __block_write_begin(page, 900, 100, test_get_block), 0);
	KTEST_EXPECT_EQ(t, test_get_block_calls, 1);
	struct buffer_head *b0 = page_buffers(page);
	KTEST_EXPECT(t, buffer_new(b0) && buffer_mapped(b0) && !buffer_locked(b0));
	KTEST_EXPECT(t, page_is(page, 0, 900, 0));
	KTEST_EXPECT(t, page_is(page, 900, 1000, 0x77));
	KTEST_EXPECT(t, page_is(page, 1000, 1024, 0));
	KTEST_EXPECT(t, page_is(page, 1024, PAGE_SIZE, 0x77)); // other blocks untouched
	KTEST_EXPECT(t, !buffer_mapped(b0->b_this_page));
	// Committing it: the buffer is up to date and dirty, the page not (three blocks are not).
	KTEST_EXPECT_EQ(t, block_write_end(nullptr, &inode->i_data, 900, 100, 100, page,
					   nullptr), 100);
	KTEST_EXPECT(t, buffer_uptodate(b0) && buffer_dirty(b0) && !buffer_new(b0));
	KTEST_EXPECT(t, !PageUptodate(page));

	// A short copy into a page that is not up to date commits nothing.
	KTEST_EXPECT_EQ(t, __block_write_begin(page, 2048, 1024, test_get_block), 0);
	KTEST_EXPECT_EQ(t, block_write_end(nullptr, &inode->i_data, 2048, 1024, 10, page,
					   nullptr), 0);
	struct buffer_head *b2 = b0->b_this_page->b_this_page;
	KTEST_EXPECT(t, !buffer_new(b2)); // zeroed and dirtied instead
	KTEST_EXPECT(t, page_is(page, 2048, 3072, 0));

	// Whole blocks of an up-to-date page: no zeros, and the page stays up to date.
	SetPageUptodate(page);
	int calls = test_get_block_calls;
	KTEST_EXPECT_EQ(t, __block_write_begin(page, 3072, 1024, test_get_block), 0);
	KTEST_EXPECT_EQ(t, test_get_block_calls, calls + 1);
	KTEST_EXPECT(t, PageUptodate(page));
	KTEST_EXPECT(t, page_is(page, 3072, PAGE_SIZE, 0x77));
	unlock_page(page);
	put_page(page);
	put_test_file(inode);
	put_test_bdev(bdev);
}

// The byte-range test refuses a range touching both the first and the last block.
static void partially_uptodate_ranges(struct ktest *t)
{
	static const struct {
		unsigned long from, count;
		unsigned uptodate; // bit per buffer
		int want;
	} cases[] = {
		{ 0, 4096, 0xf, 0 }, // first and last block
		{ 1024, 2048, 0x6, 1 },
		{ 1000, 100, 0x3, 1 },
		{ 1000, 100, 0x1, 0 },
		{ 3000, 5000, 0xc, 1 }, // cut at the page's end: blocks 2 and 3
		{ 3000, 5000, 0x8, 0 },
		{ 2048, 10, 0x4, 1 },
		{ 2048, 10, 0x0, 0 },
	};
	for (const auto &c : cases) {
		struct page *page = page_with_ring(1024, 0);

		KTEST_ASSERT(t, page);
		struct buffer_head *bh = page_buffers(page);
		for (int i = 0; i < 4; i++, bh = bh->b_this_page)
			if ((c.uptodate >> i) & 1)
				set_buffer_uptodate(bh);
		KTEST_EXPECT_MSG(t, block_is_partially_uptodate(page, c.from, c.count) == c.want,
				 "from %lu count %lu", c.from, c.count);
		free_ring_page(page);
	}
}

// Truncation zeroes the rest of a mapped block and nothing at a block boundary or in a hole.
static void truncate_page_tail(struct ktest *t)
{
	struct block_device *bdev = test_bdev(1 << 20);

	KTEST_ASSERT(t, bdev);
	test_map_bdev = bdev;
	struct inode *inode = test_file(8192);
	KTEST_ASSERT(t, inode);
	test_map[1] = 50;
	struct page *page = test_page(inode, 0, 0x33);
	KTEST_ASSERT(t, page);
	SetPageUptodate(page);
	unlock_page(page);

	KTEST_EXPECT_EQ(t, block_truncate_page(&inode->i_data, 2048, test_get_block), 0);
	KTEST_EXPECT_EQ(t, test_get_block_calls, 0); // block boundary
	KTEST_EXPECT_EQ(t, block_truncate_page(&inode->i_data, 100, test_get_block), 0);
	KTEST_EXPECT(t, page_is(page, 0, PAGE_SIZE, 0x33)); // a hole: nothing to zero
	KTEST_EXPECT_EQ(t, block_truncate_page(&inode->i_data, 1500, test_get_block), 0);
	KTEST_EXPECT(t, page_is(page, 0, 1500, 0x33));
	KTEST_EXPECT(t, page_is(page, 1500, 2048, 0));
	KTEST_EXPECT(t, page_is(page, 2048, PAGE_SIZE, 0x33));
	KTEST_EXPECT(t, buffer_dirty(page_buffers(page)->b_this_page));
	KTEST_EXPECT_EQ(t, generic_block_bmap(&inode->i_data, 1, test_get_block), 50ull);
	KTEST_EXPECT_EQ(t, generic_block_bmap(&inode->i_data, 2, test_get_block), 0ull);
	put_page(page);
	put_test_file(inode);
	put_test_bdev(bdev);
}

// The soft block size follows the size's alignment up to a page; set_blocksize takes only
// powers of two from 512 to 4096 and discards the cache only when the size changes.
static void block_sizes_of_a_device(struct ktest *t)
{
	static const struct {
		loff_t size;
		unsigned want;
	} sizes[] = {
		{ 1LL << 30, 4096 },
		{ 4096LL * 7 + 512, 512 },
		{ 3 * 1024, 1024 },
		{ 6 * 1024, 2048 },
		{ 0, 4096 },
	};
	static const struct {
		int size;
		int want;
	} sets[] = { { 1536, -EINVAL }, { 8192, -EINVAL }, { 256, -EINVAL }, { 0, -EINVAL },
		     { 2048, 0 }, { 512, 0 } };
	struct block_device *bdev = bdget(TEST_DEV);

	KTEST_ASSERT(t, bdev);
	for (const auto &c : sizes) {
		bd_set_size(bdev, c.size);
		KTEST_EXPECT_MSG(t, bdev->bd_block_size == c.want, "size %lld: %u", (long long)c.size,
				 bdev->bd_block_size);
		KTEST_EXPECT_EQ(t, 1u << bdev->bd_inode->i_blkbits, c.want);
		KTEST_EXPECT_EQ(t, i_size_read(bdev->bd_inode), c.size);
	}
	bd_set_size(bdev, 1 << 20);
	for (const auto &c : sets) {
		KTEST_EXPECT_MSG(t, set_blocksize(bdev, c.size) == c.want, "set %d", c.size);
		if (!c.want)
			KTEST_EXPECT_EQ(t, bdev->bd_block_size, (unsigned)c.size);
	}
	// The same size again keeps the cached buffers.
	struct buffer_head *bh = __getblk(bdev, 3, 512);
	KTEST_ASSERT(t, bh);
	struct page *page = bh->b_page;
	brelse(bh);
	KTEST_EXPECT_EQ(t, set_blocksize(bdev, 512), 0);
	KTEST_EXPECT(t, find_get_page(bdev->bd_inode->i_mapping, 0) == page);
	put_page(page);
	invalidate_bh_lrus();
	KTEST_EXPECT_EQ(t, set_blocksize(bdev, 1024), 0);
	KTEST_EXPECT_EQ(t, bdev->bd_inode->i_mapping->nrpages, 0ul);
	put_test_bdev(bdev);
}

// A page read in four buffers is done (up to date, unlocked) only when the last of them
// completes, whatever the order; one failure leaves it not up to date with its error mark.
static void async_read_completes_the_page_last(struct ktest *t)
{
	static const struct {
		int order[4];
		int failed; // buffer that fails, -1 for none
	} cases[] = {
		{ { 0, 1, 2, 3 }, -1 },
		{ { 3, 1, 0, 2 }, -1 },
		{ { 2, 3, 1, 0 }, 1 },
		{ { 1, 0, 3, 2 }, 2 },
	};
	for (const auto &c : cases) {
		struct page *page = page_with_ring(1024, 1UL << BH_Mapped);

		KTEST_ASSERT(t, page);
		struct buffer_head *bhs[4], *bh = page_buffers(page);
		for (int i = 0; i < 4; i++, bh = bh->b_this_page) {
			bhs[i] = bh;
			set_buffer_quiet(bh); // no device to name in a message
			lock_buffer(bh);
			mark_buffer_async_read(bh);
		}
		for (int k = 0; k < 4; k++) {
			KTEST_EXPECT(t, PageLocked(page));
			KTEST_EXPECT(t, !PageUptodate(page));
			end_buffer_async_read(bhs[c.order[k]], c.order[k] != c.failed);
			KTEST_EXPECT(t, !buffer_locked(bhs[c.order[k]]));
		}
		KTEST_EXPECT(t, !PageLocked(page));
		KTEST_EXPECT_EQ(t, (bool)PageUptodate(page), c.failed < 0);
		KTEST_EXPECT_EQ(t, (bool)PageError(page), c.failed >= 0);
		ClearPageError(page);
		ClearPageUptodate(page);
		lock_page(page);
		free_ring_page(page);
	}
}

KTEST_SUITE(buffer_heads, KTEST_CASE(lru_moves_hits_and_pushes_out_the_oldest),
	    KTEST_CASE(getblk_sizes_and_the_device_end),
	    KTEST_CASE(getblk_replaces_a_ring_of_another_size), KTEST_CASE(invalidatepage_ranges),
	    KTEST_CASE(try_to_free_buffers_busy_and_failed_writes),
	    KTEST_CASE(brelse_of_a_free_buffer_warns), KTEST_CASE(dirtying_reaches_page_and_buffers),
	    KTEST_CASE(read_full_page_of_holes), KTEST_CASE(write_begin_into_new_blocks),
	    KTEST_CASE(partially_uptodate_ranges), KTEST_CASE(truncate_page_tail),
	    KTEST_CASE(block_sizes_of_a_device), KTEST_CASE(async_read_completes_the_page_last));
