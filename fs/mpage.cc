// Multi-page bio I/O: whole pages mapped at once through the block-mapping callback go into one
// bio for as long as their blocks follow each other on the device; a page that does not fit that
// picture goes through buffer heads instead.
#include <norvo/buffer_head.h>
#include <norvo/bio.h>
#include <norvo/blkdev.h>
#include <norvo/fs.h>
#include <norvo/pagemap.h>
#include <norvo/writeback.h>
#include <norvo/highmem.h>
#include <norvo/sched.h>
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <norvo/log2.h>

// Builds bios for page reads and writes, carrying one open bio from page to page.
// do_mpage_readpage() and __mpage_writepage() collect a page's device blocks, then append the page
// to the open bio or submit that bio and start another; whatever bio is left at the end is
// submitted by the entry point that began the loop. Completion arrives in mpage_end_io(), which
// settles the pages' flags and locks. A read page stays locked until its I/O ends, while a written
// page is marked under writeback and unlocked before its bio goes out.
static void page_endio(struct page *page, int rw, int err)
{
	if (rw == READ) {
		if (!err) {
			SetPageUptodate(page);
		} else {
			ClearPageUptodate(page);
			SetPageError(page);
		}
		// The flags are settled before the unlock, because whoever waits for the page lock judges
		// the read by them.
		unlock_page(page);
	} else {
		if (err) {
			SetPageError(page);
			// The error is also kept on the mapping, with -ENOSPC distinct from other errors; a
			// page without a mapping has only its own flag.
			if (page->mapping)
				set_bit(err == -ENOSPC ? AS_ENOSPC : AS_EIO, &page->mapping->flags);
		}
		end_page_writeback(page);
	}
}

static void mpage_end_io(struct bio *bio, int err)
{
	bool uptodate = bio_flagged(bio, BIO_F_UPTODATE);
	int rw = (bio->bi_rw & (1 << __REQ_WRITE)) ? WRITE : READ;

	// A bio can end with err 0 and yet not be marked up to date; that counts as an I/O error, so
	// its pages are not taken as read.
	if (!err && !uptodate)
		err = -EIO;
	for (unsigned i = 0; i < bio->bi_vcnt; i++)
		page_endio(bio->bi_io_vec[i].bv_page, rw, err);
	bio_put(bio);
}

// Returns nullptr so that callers can write bio = mpage_bio_submit(...) and lose their pointer:
// once submitted, the bio belongs to mpage_end_io(), which may already have dropped it.
static struct bio *mpage_bio_submit(int rw, struct bio *bio)
{
	bio->bi_end_io = mpage_end_io;
	guard_bio_eod(rw, bio);
	submit_bio(rw, bio);
	return nullptr;
}

static struct bio *mpage_alloc(struct block_device *bdev, u64 first_sector, int nr_vecs,
			       gfp_t gfp_flags)
{
	struct bio *bio = bio_alloc(gfp_flags, (unsigned)nr_vecs);

	if (bio) {
		bio->bi_bdev = bdev;
		bio->bi_iter.bi_sector = first_sector;
	}
	return bio;
}

// Hands one block's mapping and state over to the page's own buffer heads, creating them if
// needed. Only the buffer at position page_block is filled in.
static void map_buffer_to_page(struct page *page, struct buffer_head *bh, int page_block)
{
	struct inode *inode = page->mapping->host;
	struct buffer_head *page_bh, *head;
	int block = 0;

	if (!page_has_buffers(page)) {
		// A page of one block needs no buffer heads to be up to date.
		if (inode->i_blkbits == PAGE_SHIFT && buffer_uptodate(bh)) {
			SetPageUptodate(page);
			return;
		}
		create_empty_buffers(page, 1UL << inode->i_blkbits, 0);
	}
	head = page_buffers(page);
	page_bh = head;
	do {
		if (block == page_block) {
			// The state carries the uptodate bit along, which tells the buffer path that this
			// block's data is already in the page.
			page_bh->b_state = bh->b_state;
			page_bh->b_bdev = bh->b_bdev;
			page_bh->b_blocknr = bh->b_blocknr;
			break;
		}
		page_bh = page_bh->b_this_page;
		block++;
	} while (page_bh != head);
}

// Adds one locked page to bio and returns the bio still open, or nullptr. nr_pages counts the
// pages left including this one, and map_bh with *first_logical_block keeps the last mapping for
// the next call.
static struct bio *do_mpage_readpage(struct bio *bio, struct page *page, unsigned nr_pages,
				     u64 *last_block_in_bio, struct buffer_head *map_bh,
				     unsigned long *first_logical_block, get_block_t get_block)
{
	struct inode *inode = page->mapping->host;
	const unsigned blkbits = inode->i_blkbits;
	const unsigned blocks_per_page = (unsigned)(PAGE_SIZE >> blkbits);
	const unsigned blocksize = 1U << blkbits;
	u64 block_in_file, last_block, last_block_in_file;
	u64 blocks[MAX_BUF_PER_PAGE];
	unsigned page_block;
	unsigned first_hole = blocks_per_page;
	struct block_device *bdev = nullptr;
	int length;
	int fully_mapped = 1;
	unsigned nblocks, relative_block;

	// Existing buffers may hold state of their own, block by block, which a read of the whole page
	// would ignore.
	if (page_has_buffers(page))
		goto confused;

	block_in_file = (u64)page->index << (PAGE_SHIFT - blkbits);
	last_block = block_in_file + (u64)nr_pages * blocks_per_page;
	// Rounded up, so a partial last block counts. With 4096-byte pages, 1024-byte blocks and a
	// size of 5000 this gives 5: page 1 starts at block 4, has data in that block only, and blocks
	// 5 to 7 are treated as a hole.
	last_block_in_file = ((u64)i_size_read(inode) + blocksize - 1) >> blkbits;
	if (last_block > last_block_in_file)
		last_block = last_block_in_file;
	page_block = 0;

	// The answer kept from the previous page may still cover this one.
	nblocks = (unsigned)(map_bh->b_size >> blkbits);
	// For example, a mapping of 10 blocks from file block 8 and a page starting at block 16:
	// map_offset is 8 and last is 2, so two blocks come from the old answer and the loop below
	// asks for block 18.
	if (buffer_mapped(map_bh) && block_in_file > *first_logical_block &&
	    block_in_file < (*first_logical_block + nblocks)) {
		unsigned map_offset = (unsigned)(block_in_file - *first_logical_block);
		unsigned last = nblocks - map_offset;

		for (relative_block = 0;; relative_block++) {
			if (relative_block == last) {
				// Used up, so the next page must ask again. Only the mapped bit goes; b_size and
				// the boundary bit are still needed at the end of this function.
				clear_buffer_mapped(map_bh);
				break;
			}
			if (page_block == blocks_per_page)
				break;
			blocks[page_block] = map_bh->b_blocknr + map_offset + relative_block;
			page_block++;
			block_in_file++;
		}
		bdev = map_bh->b_bdev;
	}

	map_bh->b_page = page;
	while (page_block < blocks_per_page) {
		map_bh->b_state = 0;
		map_bh->b_size = 0;
		if (block_in_file < last_block) {
			// Asks for everything up to the end of the request, not just this page, so one
			// callback may serve several pages.
			map_bh->b_size = (size_t)((last_block - block_in_file) << blkbits);
			if (get_block(inode, block_in_file, map_bh, 0))
				goto confused;
			*first_logical_block = (unsigned long)block_in_file;
		}
		if (!buffer_mapped(map_bh)) {
			fully_mapped = 0;
			// Only the first hole is recorded. A hole reaching to the end of the page is fine,
			// since the bio can carry the page's front part and the rest is zeroed.
			if (first_hole == blocks_per_page)
				first_hole = page_block;
			page_block++;
			block_in_file++;
			continue;
		}
		// The callback read the data itself (a file system keeping it inline): the page's
		// buffers record that, and the buffer path finishes the page.
		if (buffer_uptodate(map_bh)) {
			map_buffer_to_page(page, map_bh, (int)page_block);
			goto confused;
		}
		if (first_hole != blocks_per_page)
			goto confused; // a hole followed by data
		if (page_block && blocks[page_block - 1] != map_bh->b_blocknr - 1)
			goto confused; // not contiguous on the device
		nblocks = (unsigned)(map_bh->b_size >> blkbits);
		for (relative_block = 0;; relative_block++) {
			// Tested before the page-full case, so a mapping that ends exactly with the page is
			// also marked as used up.
			if (relative_block == nblocks) {
				clear_buffer_mapped(map_bh);
				break;
			} else if (page_block == blocks_per_page) {
				break;
			}
			blocks[page_block] = map_bh->b_blocknr + relative_block;
			page_block++;
			block_in_file++;
		}
		bdev = map_bh->b_bdev;
	}

	if (first_hole != blocks_per_page) {
		zero_user_segment(page, first_hole << blkbits, PAGE_SIZE);
		// The whole page is a hole: it is complete without I/O, and the open bio stays open for
		// the next page.
		if (first_hole == 0) {
			SetPageUptodate(page);
			unlock_page(page);
			goto out;
		}
	} else if (fully_mapped) {
		SetPageMappedToDisk(page);
	}

	// The page may join only if it starts right after the bio's last block: after block 103 it
	// must begin at 104.
	if (bio && (*last_block_in_bio != blocks[0] - 1))
		bio = mpage_bio_submit(READ, bio);

alloc_new:
	if (bio == nullptr) {
		// A whole page with no bio open is first offered to the device directly; a return of 0
		// means it was taken and no bio is needed.
		if (first_hole == blocks_per_page) {
			if (!bdev_read_page(bdev, blocks[0] << (blkbits - 9), page))
				goto out;
		}
		// Block numbers become 512-byte sectors: with 4096-byte blocks, block 100 is sector 800.
		// The bio gets room for no more pages than are left to read.
		bio = mpage_alloc(bdev, blocks[0] << (blkbits - 9),
				  min_t(int, (int)nr_pages, bio_get_nr_vecs(bdev)), GFP_KERNEL);
		if (bio == nullptr)
			goto confused;
	}

	length = (int)(first_hole << blkbits);
	// The bio has no room left: send it and retry the same page with a new one.
	if (bio_add_page(bio, page, (unsigned)length, 0) < length) {
		bio = mpage_bio_submit(READ, bio);
		goto alloc_new;
	}

	relative_block = (unsigned)(block_in_file - *first_logical_block);
	nblocks = (unsigned)(map_bh->b_size >> blkbits);
	// After a hole the bio must go now: its last block is not the page's last, and blocks[] has no
	// entry past the hole to continue from. A boundary mapping that is used up also ends the bio.
	if ((buffer_boundary(map_bh) && relative_block == nblocks) ||
	    (first_hole != blocks_per_page))
		bio = mpage_bio_submit(READ, bio);
	else
		*last_block_in_bio = blocks[blocks_per_page - 1];
out:
	return bio;

// The pending bio goes first, then the buffer path reads the page. If map_buffer_to_page() already
// made the page up to date, nothing is left but the unlock.
confused:
	if (bio)
		bio = mpage_bio_submit(READ, bio);
	if (!PageUptodate(page))
		block_read_full_page(page, get_block);
	else
		unlock_page(page);
	goto out;
}

// Always returns 0; a failed read shows in the page's flags instead. The mapping and last block
// carried between calls are what let neighbouring pages share a callback answer and a bio.
int mpage_readpages(struct address_space *mapping, struct list_head *pages, unsigned nr_pages,
		    get_block_t get_block)
{
	struct bio *bio = nullptr;
	u64 last_block_in_bio = 0;
	struct buffer_head map_bh;
	unsigned long first_logical_block = 0;

	// With no mapped bit set, the first page cannot mistake this for an earlier answer.
	map_bh.b_state = 0;
	map_bh.b_size = 0;
	for (unsigned page_idx = 0; page_idx < nr_pages; page_idx++) {
		// Pages are taken from the tail, so they merge well only if the list has the lowest index
		// there.
		struct page *page = list_entry(pages->prev, struct page, lru);

		list_del(&page->lru);
		if (!add_to_page_cache_lru(page, mapping, page->index, GFP_KERNEL)) {
			bio = do_mpage_readpage(bio, page, nr_pages - page_idx, &last_block_in_bio,
						&map_bh, &first_logical_block, get_block);
		}
		// Drops the list's reference, whether the page entered the cache or was refused by it, for
		// instance because the index was already occupied.
		put_page(page);
	}
	BUG_ON(!list_empty(pages));
	if (bio)
		mpage_bio_submit(READ, bio);
	return 0;
}

int mpage_readpage(struct page *page, get_block_t get_block)
{
	struct bio *bio = nullptr;
	u64 last_block_in_bio = 0;
	struct buffer_head map_bh;
	unsigned long first_logical_block = 0;

	map_bh.b_state = 0;
	map_bh.b_size = 0;
	bio = do_mpage_readpage(bio, page, 1, &last_block_in_bio, &map_bh, &first_logical_block,
				get_block);
	if (bio)
		mpage_bio_submit(READ, bio);
	return 0;
}

// State carried between the pages of one writeback run; __mpage_writepage() stores the open bio
// back here on its way out.
struct mpage_data {
	struct bio *bio;
	u64 last_block_in_bio;
	get_block_t *get_block;
	// Nonzero sends a page that does not fit to the mapping's writepage; zero answers -EAGAIN
	// instead.
	unsigned use_writepage;
};

// Clears the dirty bit of the first first_unmapped buffers, the ones whose blocks are being
// written.
static void clean_buffers(struct page *page, unsigned first_unmapped)
{
	unsigned buffer_counter = 0;
	struct buffer_head *bh, *head;

	if (!page_has_buffers(page))
		return;
	head = page_buffers(page);
	bh = head;
	do {
		if (buffer_counter++ == first_unmapped)
			break;
		clear_buffer_dirty(bh);
		bh = bh->b_this_page;
	} while (bh != head);
	// Heads beyond the system's limit go as soon as they are of no more use.
	if (buffer_heads_over_limit && PageUptodate(page))
		try_to_free_buffers(page);
}

// Writes one locked page, by way of its buffers' mappings if it has any, else through the callback
// with allocation allowed.
static int __mpage_writepage(struct page *page, struct writeback_control *wbc, void *data)
{
	struct mpage_data *mpd = (struct mpage_data *)data;
	struct bio *bio = mpd->bio;
	struct address_space *mapping = page->mapping;
	struct inode *inode = page->mapping->host;
	const unsigned blkbits = inode->i_blkbits;
	unsigned long end_index;
	const unsigned blocks_per_page = (unsigned)(PAGE_SIZE >> blkbits);
	u64 last_block;
	u64 block_in_file;
	u64 blocks[MAX_BUF_PER_PAGE];
	unsigned page_block;
	unsigned first_unmapped = blocks_per_page;
	struct block_device *bdev = nullptr;
	int boundary = 0;
	u64 boundary_block = 0;
	struct block_device *boundary_bdev = nullptr;
	int length;
	struct buffer_head map_bh;
	loff_t i_size = i_size_read(inode);
	int ret = 0;
	int wr = WRITE;

	if (page_has_buffers(page)) {
		struct buffer_head *head = page_buffers(page);
		struct buffer_head *bh = head;

		page_block = 0;
		do {
			BUG_ON(buffer_locked(bh));
			if (!buffer_mapped(bh)) {
				// An unmapped dirty buffer needs an allocation the buffer path does.
				if (buffer_dirty(bh))
					goto confused;
				if (first_unmapped == blocks_per_page)
					first_unmapped = page_block;
				// page_block does not advance here, so it stays the number of mapped buffers at
				// the front of the page.
				continue;
			}
			if (first_unmapped != blocks_per_page)
				goto confused; // a hole followed by data
			// The page goes out as one run, so each mapped buffer must be both dirty and valid; a
			// mix is left to the buffer path.
			if (!buffer_dirty(bh) || !buffer_uptodate(bh))
				goto confused;
			if (page_block) {
				if (bh->b_blocknr != blocks[page_block - 1] + 1)
					goto confused;
			}
			blocks[page_block++] = bh->b_blocknr;
			boundary = buffer_boundary(bh);
			if (boundary) {
				boundary_block = bh->b_blocknr;
				boundary_bdev = bh->b_bdev;
			}
			bdev = bh->b_bdev;
		} while ((bh = bh->b_this_page) != head);

		if (first_unmapped)
			goto page_is_mapped;
		goto confused; // nothing mapped: the page needs the callback with allocation
	}

	// Without buffers there is no state per block, so the whole page must hold valid data before
	// it is written.
	BUG_ON(!PageUptodate(page));
	block_in_file = (u64)page->index << (PAGE_SHIFT - blkbits);
	// Block of the last byte: a size of 5000 with 1024-byte blocks gives 4, so page 1 of 4096
	// bytes maps one block and stops.
	last_block = ((u64)i_size - 1) >> blkbits;
	map_bh.b_page = page;
	for (page_block = 0; page_block < blocks_per_page;) {
		map_bh.b_state = 0;
		map_bh.b_size = 1UL << blkbits;
		if (mpd->get_block(inode, block_in_file, &map_bh, 1))
			goto confused;
		// A freshly allocated block may still have an old buffer in the device's cache, whose late
		// write could overwrite the new data.
		if (buffer_new(&map_bh))
			unmap_underlying_metadata(map_bh.b_bdev, map_bh.b_blocknr);
		if (buffer_boundary(&map_bh)) {
			boundary_block = map_bh.b_blocknr;
			boundary_bdev = map_bh.b_bdev;
		}
		if (page_block) {
			if (map_bh.b_blocknr != blocks[page_block - 1] + 1)
				goto confused;
		}
		blocks[page_block++] = map_bh.b_blocknr;
		boundary = buffer_boundary(&map_bh);
		bdev = map_bh.b_bdev;
		if (block_in_file == last_block)
			break;
		block_in_file++;
	}
	BUG_ON(page_block == 0);
	first_unmapped = page_block;

page_is_mapped:
	end_index = (unsigned long)(i_size >> PAGE_SHIFT);
	if (page->index >= end_index) {
		// The page holding the end of file goes out with zeros past it (it may be mapped
		// and written beyond); a page wholly past the end is a truncation racing.
		unsigned offset = (unsigned)(i_size & (PAGE_SIZE - 1));

		// With a size of 8192 and 4096-byte pages, end_index is 2 and offset 0: page 2 holds no
		// file data and is left to writepage.
		if (page->index > end_index || !offset)
			goto confused;
		// For a size of 5000, page 1 is zeroed from byte 904, so the tail of the last block
		// reaches the disk as zeros.
		zero_user_segment(page, offset, PAGE_SIZE);
	}

	if (bio && mpd->last_block_in_bio != blocks[0] - 1)
		bio = mpage_bio_submit(wr, bio);

alloc_new:
	if (bio == nullptr) {
		if (first_unmapped == blocks_per_page) {
			if (!bdev_write_page(bdev, blocks[0] << (blkbits - 9), page, wbc)) {
				clean_buffers(page, first_unmapped);
				goto out;
			}
		}
		// GFP_NOFS keeps the allocation from re-entering the file system, which could wait for the
		// page locked here.
		bio = mpage_alloc(bdev, blocks[0] << (blkbits - 9), bio_get_nr_vecs(bdev),
				  GFP_NOFS | __GFP_HIGH);
		if (bio == nullptr)
			goto confused;
	}

	length = (int)(first_unmapped << blkbits);
	if (bio_add_page(bio, page, (unsigned)length, 0) < length) {
		bio = mpage_bio_submit(wr, bio);
		goto alloc_new;
	}

	clean_buffers(page, first_unmapped);
	BUG_ON(PageWriteback(page));
	// Set before the unlock, so that nobody locks the page and misses the write, and before the
	// bio can be submitted, since completion ends the writeback state.
	set_page_writeback(page);
	unlock_page(page);
	if (boundary || (first_unmapped != blocks_per_page)) {
		bio = mpage_bio_submit(wr, bio);
		if (boundary_block) {
			write_boundary_block(boundary_bdev, boundary_block, 1U << blkbits);
		}
	} else {
		// Valid only for a fully mapped page; otherwise the last entry of blocks[] was not filled
		// in.
		mpd->last_block_in_bio = blocks[blocks_per_page - 1];
	}
	goto out;

confused:
	if (bio)
		bio = mpage_bio_submit(wr, bio);
	if (mpd->use_writepage) {
		ret = mapping->a_ops->writepage(page, wbc);
	} else {
		// Left to the caller to handle, so no error is recorded on the mapping.
		ret = -EAGAIN;
		goto out;
	}
	if (unlikely(ret))
		set_bit(ret == -ENOSPC ? AS_ENOSPC : AS_EIO, &mapping->flags);
out:
	mpd->bio = bio;
	return ret;
}

// Without a callback the generic path writes page by page. The plug spans the whole run, including
// the last bio, which is still open when write_cache_pages() returns.
int mpage_writepages(struct address_space *mapping, struct writeback_control *wbc,
		     get_block_t get_block)
{
	struct blk_plug plug;
	int ret;

	blk_start_plug(&plug);
	if (!get_block) {
		ret = generic_writepages(mapping, wbc);
	} else {
		struct mpage_data mpd = {
			.bio = nullptr,
			.last_block_in_bio = 0,
			.get_block = get_block,
			.use_writepage = 1,
		};

		ret = write_cache_pages(mapping, wbc, __mpage_writepage, &mpd);
		if (mpd.bio)
			mpage_bio_submit(WRITE, mpd.bio);
	}
	blk_finish_plug(&plug);
	return ret;
}

// Writes a single page. A page that does not fit returns -EAGAIN, and the caller must write it
// another way.
int mpage_writepage(struct page *page, get_block_t get_block, struct writeback_control *wbc)
{
	struct mpage_data mpd = {
		.bio = nullptr,
		.last_block_in_bio = 0,
		.get_block = get_block,
		.use_writepage = 0,
	};
	int ret = __mpage_writepage(page, wbc, &mpd);

	if (mpd.bio)
		mpage_bio_submit(WRITE, mpd.bio);
	return ret;
}
