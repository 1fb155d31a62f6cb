// Readahead: reading file pages before they are asked for. Each open file keeps a window
// (file_ra_state): a sequential stream grows it geometrically, an interleaved stream rebuilds it
// from the pages already cached before the read, and a random read leaves it alone. The page at
// start + size - async_size carries the readahead mark; reaching it reads the next window.
//
// The window is updated without locks by whoever reads the file: racing readers of one open
// file can only disturb the heuristic. Insertion races resolve in the page tree (-EEXIST).
#include <norvo/pagemap.h>
#include <norvo/backing-dev.h>
#include <norvo/writeback.h>
#include <norvo/fs.h>
#include <norvo/fdtable.h>
#include <norvo/swap.h>
#include <norvo/syscalls.h>
#include <norvo/log2.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/list.h>

void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping)
{
	ra->ra_pages = mapping_bdi(mapping)->ra_pages;
	ra->prev_pos = -1;
}

unsigned long max_sane_readahead(unsigned long nr)
{
	return min(nr, (unsigned long)MAX_READAHEAD_PAGES);
}

static bool page_cache_slot_empty(struct address_space *mapping, unsigned long index)
{
	void *entry;

	spin_lock_irq(&mapping->tree_lock);
	entry = radix_tree_lookup(&mapping->page_tree, index);
	spin_unlock_irq(&mapping->tree_lock);
	// A shadow (exceptional) entry marks a page that was evicted: missing too.
	return !entry || radix_tree_exceptional_entry(entry);
}

// The first empty slot from index on, scanning at most max_scan slots; index + max_scan when
// none was found (or the index where the scan wrapped to 0).
unsigned long page_cache_next_hole(struct address_space *mapping, unsigned long index,
				   unsigned long max_scan)
{
	for (unsigned long i = 0; i < max_scan; i++) {
		if (page_cache_slot_empty(mapping, index))
			break;
		index++;
		if (index == 0)
			break;
	}
	return index;
}

// The first empty slot at or before index, scanning back at most max_scan slots.
unsigned long page_cache_prev_hole(struct address_space *mapping, unsigned long index,
				   unsigned long max_scan)
{
	for (unsigned long i = 0; i < max_scan; i++) {
		if (page_cache_slot_empty(mapping, index))
			break;
		index--;
		if (index == ~0UL)
			break;
	}
	return index;
}

// Inserts and reads the pages of the pool; every page's allocation reference is dropped.
static void read_pages(struct address_space *mapping, struct file *filp,
		       struct list_head *pages, unsigned nr_pages)
{
	// A mapping that reads many pages at once takes the whole pool (and its references).
	if (mapping->a_ops->readpages) {
		mapping->a_ops->readpages(filp, mapping, pages, nr_pages);
		return;
	}
	while (!list_empty(pages)) {
		struct page *page = list_entry(pages->prev, struct page, lru);

		list_del(&page->lru);
		if (!add_to_page_cache_lru(page, mapping, page->index, GFP_KERNEL))
			mapping->a_ops->readpage(filp, page);
		else
			ClearPageReadahead(page);
		put_page(page);
	}
}

int __do_page_cache_readahead(struct address_space *mapping, struct file *filp,
			      unsigned long offset, unsigned long nr_to_read,
			      unsigned long lookahead_size)
{
	struct inode *inode = mapping->host;
	loff_t isize = i_size_read(inode);
	unsigned long end_index, page_idx;
	LIST_HEAD(page_pool);
	int ret = 0;

	if (isize == 0)
		return 0;
	end_index = (unsigned long)min((u64)(isize - 1) >> PAGE_CACHE_SHIFT, (u64)ULONG_MAX);
	for (page_idx = 0; page_idx < nr_to_read; page_idx++) {
		unsigned long page_offset = offset + page_idx;
		struct page *page;

		if (page_offset > end_index || page_offset < offset)
			break;
		if (!page_cache_slot_empty(mapping, page_offset))
			continue;
		page = __page_cache_alloc(mapping_gfp_mask(mapping) | __GFP_COLD | __GFP_NORETRY |
					  __GFP_NOWARN);
		if (!page)
			break;
		page->index = page_offset;
		list_add(&page->lru, &page_pool);
		if (page_idx == nr_to_read - lookahead_size)
			SetPageReadahead(page);
		ret++;
	}
	if (ret)
		read_pages(mapping, filp, &page_pool, (unsigned)ret);
	BUG_ON(!list_empty(&page_pool));
	return ret;
}

int force_page_cache_readahead(struct address_space *mapping, struct file *filp,
			       unsigned long offset, unsigned long nr_to_read)
{
	if (unlikely(!mapping->a_ops->readpage))
		return -EINVAL;
	nr_to_read = max_sane_readahead(nr_to_read);
	while (nr_to_read) {
		unsigned long this_chunk = min(nr_to_read, (unsigned long)MAX_READAHEAD_PAGES);
		int err = __do_page_cache_readahead(mapping, filp, offset, this_chunk, 0);

		if (err < 0)
			return err;
		offset += this_chunk;
		nr_to_read -= this_chunk;
	}
	return 0;
}

static unsigned long get_init_ra_size(unsigned long size, unsigned long max)
{
	unsigned long newsize = roundup_pow_of_two(size);

	if (newsize <= max / 32)
		newsize = newsize * 4;
	else if (newsize <= max / 4)
		newsize = newsize * 2;
	else
		newsize = max;
	return newsize;
}

static unsigned long get_next_ra_size(unsigned long cur, unsigned long max)
{
	unsigned long newsize = cur < max / 16 ? 4 * cur : 2 * cur;

	return min(newsize, max);
}

unsigned long ra_submit(struct file_ra_state *ra, struct address_space *mapping,
			struct file *filp)
{
	return (unsigned long)__do_page_cache_readahead(mapping, filp, ra->start, ra->size,
							ra->async_size);
}

// The cached pages just before offset tell how long the stream that reached it has been.
static unsigned long count_history_pages(struct address_space *mapping, unsigned long offset,
					 unsigned long max)
{
	unsigned long head = page_cache_prev_hole(mapping, offset - 1, max);

	return offset - 1 - head;
}

static int try_context_readahead(struct address_space *mapping, struct file_ra_state *ra,
				 unsigned long offset, unsigned long req_size, unsigned long max)
{
	unsigned long size = count_history_pages(mapping, offset, max);

	if (size <= req_size)
		return 0;
	// The stream runs from the start of the file: it is likely a long one.
	if (size >= offset)
		size *= 2;
	ra->start = offset;
	ra->size = (unsigned int)min(size + req_size, max);
	ra->async_size = 1;
	return 1;
}

static unsigned long ondemand_readahead(struct address_space *mapping, struct file_ra_state *ra,
					struct file *filp, bool hit_readahead_marker,
					unsigned long offset, unsigned long req_size)
{
	unsigned long max = max_sane_readahead(ra->ra_pages);
	unsigned long prev_offset;

	if (!offset)
		goto initial_readahead;
	if (offset == ra->start + ra->size - ra->async_size || offset == ra->start + ra->size) {
		ra->start += ra->size;
		ra->size = (unsigned int)get_next_ra_size(ra->size, max);
		ra->async_size = ra->size;
		goto readit;
	}
	if (hit_readahead_marker) {
		unsigned long start = page_cache_next_hole(mapping, offset + 1, max);

		if (!start || start - offset > max)
			return 0;
		ra->start = start;
		ra->size = (unsigned int)get_next_ra_size(start - offset + req_size, max);
		ra->async_size = ra->size;
		goto readit;
	}
	if (req_size > max)
		goto initial_readahead;
	prev_offset = (unsigned long)((u64)ra->prev_pos >> PAGE_CACHE_SHIFT);
	if (offset - prev_offset <= 1UL)
		goto initial_readahead;
	if (try_context_readahead(mapping, ra, offset, req_size, max))
		goto readit;
	// A random read: exactly what was asked, and the window stays.
	return (unsigned long)__do_page_cache_readahead(mapping, filp, offset, req_size, 0);

initial_readahead:
	ra->start = (unsigned int)offset;
	ra->size = (unsigned int)get_init_ra_size(req_size, max);
	ra->async_size = ra->size > req_size ? (unsigned int)(ra->size - req_size) : ra->size;
readit:
	// The new window would mark the very page being read: read the next one with it.
	if (offset == ra->start && ra->size == ra->async_size) {
		ra->async_size = (unsigned int)get_next_ra_size(ra->size, max);
		ra->size += ra->async_size;
	}
	return ra_submit(ra, mapping, filp);
}

void page_cache_sync_readahead(struct address_space *mapping, struct file_ra_state *ra,
			       struct file *filp, unsigned long offset, unsigned long req_size)
{
	if (!ra->ra_pages)
		return;
	if (filp && (filp->f_mode & FM_RANDOM)) {
		force_page_cache_readahead(mapping, filp, offset, req_size);
		return;
	}
	ondemand_readahead(mapping, ra, filp, false, offset, req_size);
}

void page_cache_async_readahead(struct address_space *mapping, struct file_ra_state *ra,
				struct file *filp, struct page *page, unsigned long offset,
				unsigned long req_size)
{
	if (!ra->ra_pages)
		return;
	if (PageWriteback(page))
		return;
	ClearPageReadahead(page);
	if (bdi_read_congested(mapping_bdi(mapping)))
		return;
	ondemand_readahead(mapping, ra, filp, true, offset, req_size);
}

// The trust boundary: fd, offset and count come from user space; offset is 64-bit, passed as
// two words.
SYSCALL_DEFINE4(readahead, int, fd, unsigned long, offset_lo, unsigned long, offset_hi,
		size_t, count)
{
	loff_t offset = (loff_t)(((u64)offset_hi << 32) | offset_lo);
	struct fd f = fdget((unsigned int)fd);
	struct address_space *mapping;
	long ret = -EBADF;

	if (!f.file || !(f.file->f_mode & FM_READ))
		goto out;
	ret = -EINVAL;
	mapping = f.file->f_mapping;
	if (!mapping || !mapping->a_ops)
		goto out;
	if (offset < 0)
		goto out;
	// A regular file whose pages live only in memory (tmpfs) has nothing to read ahead: the
	// call succeeds, as programs that hint at their reads on any file expect. Anything else
	// that cannot read pages (a pipe, a socket) is refused.
	if (!mapping->a_ops->readpage) {
		ret = S_ISREG(file_inode(f.file)->i_mode) ? 0 : -EINVAL;
		goto out;
	}
	{
		u64 start = (u64)offset >> PAGE_CACHE_SHIFT;
		u64 end = ((u64)offset + count - 1) >> PAGE_CACHE_SHIFT;

		if (!count) {
			ret = 0;
			goto out;
		}
		if (start > ULONG_MAX) {
			ret = 0;
			goto out;
		}
		ret = force_page_cache_readahead(mapping, f.file, (unsigned long)start,
						 (unsigned long)min(end - start + 1, (u64)ULONG_MAX));
	}
out:
	fdput(f);
	return ret;
}
