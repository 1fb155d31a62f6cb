// The page cache: the pages of each file mapping in its radix tree, and the generic buffered read
// and write paths over them.
//
// tree_lock guards a mapping's tree and nrpages. A page in a tree holds one reference of its own
// (dropped when it leaves); page->mapping and page->index are set while it is there and change
// only with the page locked. PG_locked is the page lock: taken while a page is filled, written or
// removed; waiters sleep on the page's bit wait queue.
#include <norvo/pagemap.h>
#include <norvo/fs.h>
#include <norvo/highmem.h>
#include <norvo/uio.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/bug.h>
#include <norvo/kernel.h>
#include <norvo/wait.h>
#include <norvo/rmap.h>
#include <norvo/swap.h>
#include <asm/pgtable.h>
#include <norvo/writeback.h>
#include <norvo/backing-dev.h>
#include <norvo/vmstat.h>
#include <norvo/workingset.h>
#include "internal.h"

// ---- the page lock ----

// The bit-lock wait returns with the bit taken for the caller: testing it again here would find
// the caller's own lock and sleep on it for good.
void __lock_page(struct page *page)
{
	out_of_line_wait_on_bit_lock(&page->flags, PG_locked, bit_wait_io, TASK_UNINTERRUPTIBLE);
}

void lock_page(struct page *page)
{
	if (!trylock_page(page))
		__lock_page(page);
}

int trylock_page(struct page *page)
{
	return !TestSetPageLocked(page);
}

static __always_inline void __unlock_page(struct page *page)
{
	BUG_ON(!PageLocked(page));
	ClearPageLocked(page);
	smp_mb__after_atomic();
	// wake_up_bit's own first test, made here: nearly every unlock finds no bit sleeper
	// anywhere and is spared the call. The barrier above is the one wake_up_bit relies on.
	if (atomic_read(&bit_wait_sleepers))
		wake_up_bit(&page->flags, PG_locked);
}

void unlock_page(struct page *page)
{
	__unlock_page(page);
}

void wait_on_page_locked(struct page *page)
{
	if (PageLocked(page))
		out_of_line_wait_on_bit(&page->flags, PG_locked, bit_wait_io, TASK_UNINTERRUPTIBLE);
}

// 0 with the lock taken, or -EINTR without it once a fatal signal ended the wait.
int __lock_page_killable(struct page *page)
{
	return out_of_line_wait_on_bit_lock(&page->flags, PG_locked, bit_wait_io, TASK_KILLABLE);
}

int lock_page_killable(struct page *page)
{
	if (trylock_page(page))
		return 0;
	return __lock_page_killable(page);
}

// ---- waits on other page bits ----

void wait_on_page_bit(struct page *page, int bit_nr)
{
	if (test_bit(bit_nr, &page->flags))
		out_of_line_wait_on_bit(&page->flags, bit_nr, bit_wait_io, TASK_UNINTERRUPTIBLE);
}

// 0 once the bit is clear, -EINTR when a fatal signal ended the wait.
int wait_on_page_bit_killable(struct page *page, int bit_nr)
{
	if (!test_bit(bit_nr, &page->flags))
		return 0;
	return out_of_line_wait_on_bit(&page->flags, bit_nr, bit_wait_io, TASK_KILLABLE);
}

// As wait_on_page_bit_killable, or -EAGAIN once jiffies reached jiffies + timeout at the call.
int wait_on_page_bit_killable_timeout(struct page *page, int bit_nr, unsigned long timeout)
{
	if (!test_bit(bit_nr, &page->flags))
		return 0;
	return out_of_line_wait_on_bit_timeout(&page->flags, bit_nr, bit_wait_io_timeout,
					       TASK_KILLABLE, timeout);
}

// The queue is the one unlock_page wakes. Counted as a bit sleeper until removed: unlock_page
// wakes nobody while there are none.
void add_page_wait_queue(struct page *page, wait_queue_t *waiter)
{
	wait_queue_head_t *q = bit_waitqueue(&page->flags, PG_locked);
	unsigned long flags;

	bit_wait_sleeper_enter();
	spin_lock_irqsave(&q->lock, flags);
	__add_wait_queue(q, waiter);
	spin_unlock_irqrestore(&q->lock, flags);
}

void remove_page_wait_queue(struct page *page, wait_queue_t *waiter)
{
	remove_wait_queue(bit_waitqueue(&page->flags, PG_locked), waiter);
	bit_wait_sleeper_leave();
}

// For the fault path: 1 with the page locked; 0 without it, mmap_sem released unless the fault
// asked not to wait at all (then it still holds it and retries later).
int __lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags)
{
	if (flags & FF_ALLOW_RETRY) {
		if (flags & FF_RETRY_NOWAIT)
			return 0;
		up_read(&mm->mmap_sem);
		if (flags & FF_KILLABLE)
			wait_on_page_bit_killable(page, PG_locked);
		else
			wait_on_page_locked(page);
		return 0;
	}
	if (flags & FF_KILLABLE) {
		if (__lock_page_killable(page)) {
			up_read(&mm->mmap_sem);
			return 0;
		}
		return 1;
	}
	__lock_page(page);
	return 1;
}

void page_cache_release(struct page *page)
{
	put_page(page);
}

void zero_user_segments(struct page *page, unsigned start1, unsigned end1, unsigned start2,
			unsigned end2)
{
	char *kaddr = (char *)kmap_atomic(page);

	BUG_ON(end1 > PAGE_SIZE || end2 > PAGE_SIZE);
	if (end1 > start1)
		memset(kaddr + start1, 0, end1 - start1);
	if (end2 > start2)
		memset(kaddr + start2, 0, end2 - start2);
	kunmap_atomic(kaddr);
}

// ---- finding, adding and removing ----

struct page *__page_cache_alloc(gfp_t gfp)
{
	return alloc_pages(gfp, 0);
}

// The entry at offset: a page (with a reference for the caller), a shadow entry, or NULL.
void *find_get_entry(struct address_space *mapping, unsigned long offset)
{
	void *entry;

	spin_lock_irq(&mapping->tree_lock);
	entry = radix_tree_lookup(&mapping->page_tree, offset);
	if (entry && !radix_tree_exceptional_entry(entry))
		get_page((struct page *)entry);
	spin_unlock_irq(&mapping->tree_lock);
	return entry;
}

// The entry at offset with a page locked and still in the mapping (it may have been truncated
// while we slept); a shadow entry as it is.
void *find_lock_entry(struct address_space *mapping, unsigned long offset)
{
	void *entry;

repeat:
	entry = find_get_entry(mapping, offset);
	if (entry && !radix_tree_exceptional_entry(entry)) {
		struct page *page = (struct page *)entry;

		cond_resched();
		lock_page(page);
		if (unlikely(page->mapping != mapping)) {
			unlock_page(page);
			put_page(page);
			goto repeat;
		}
	}
	return entry;
}

struct page *pagecache_get_page(struct address_space *mapping, unsigned long offset,
				int fgp_flags, gfp_t gfp_mask)
{
	struct page *page;
	int err;

repeat:
	page = (struct page *)find_get_entry(mapping, offset);
	// A shadow entry is no page: the caller reads it in again.
	if (radix_tree_exceptional_entry(page))
		page = nullptr;
	if (!page)
		goto no_page;
	if (fgp_flags & PGC_LOCK) {
		if (fgp_flags & PGC_NOWAIT) {
			if (!trylock_page(page)) {
				put_page(page);
				return nullptr;
			}
		} else {
			cond_resched();
			lock_page(page);
		}
		if (unlikely(page->mapping != mapping)) {
			unlock_page(page);
			put_page(page);
			goto repeat;
		}
	}
	if (fgp_flags & PGC_ACCESSED)
		mark_page_accessed(page);
	return page;

no_page:
	if (!(fgp_flags & PGC_CREATE))
		return nullptr;
	// A page about to be written is placed with the dirty limits of its zone in mind.
	if ((fgp_flags & PGC_WRITE) && mapping_cap_account_dirty(mapping))
		gfp_mask |= __GFP_WRITE;
	if (fgp_flags & PGC_NOFS)
		gfp_mask &= ~__GFP_FS;
	page = __page_cache_alloc(gfp_mask);
	if (!page)
		return nullptr;
	// A page enters the cache locked: unlocked it could be seen before it is filled.
	if (WARN_ON_ONCE(!(fgp_flags & PGC_LOCK)))
		fgp_flags |= PGC_LOCK;
	if (fgp_flags & PGC_ACCESSED)
		__SetPageReferenced(page);
	err = add_to_page_cache_lru(page, mapping, offset, gfp_mask & GFP_RECLAIM_MASK);
	if (unlikely(err)) {
		put_page(page);
		if (err == -EEXIST)
			goto repeat;
		return nullptr;
	}
	return page;
}

// Entries from start in offset order, pages with a reference for the caller. Without indices
// only pages are gathered: shadows are skipped, not counted, so that a run of them cannot end
// the caller's walk early. A contiguous walk ends at the first offset without a page instead.
static unsigned gang_get(struct address_space *mapping, unsigned long start, unsigned nr,
			 void **entries, unsigned long *indices, bool contig)
{
	const unsigned flags = contig ? RADIX_TREE_ITER_CONTIG : 0;
	struct radix_tree_iter iter;
	unsigned ret = 0;
	void **slot;

	if (!nr)
		return 0;
	spin_lock_irq(&mapping->tree_lock);
	for (slot = radix_tree_iter_init(&iter, start);
	     slot || (slot = radix_tree_next_chunk(&mapping->page_tree, &iter, flags));
	     slot = radix_tree_next_slot(slot, &iter, flags)) {
		void *entry = *slot;

		if (radix_tree_exceptional_entry(entry)) {
			if (contig)
				break;
			if (!indices)
				continue;
		} else {
			struct page *page = (struct page *)entry;

			// Under the tree lock a page in the tree names this mapping and its slot;
			// checked all the same, as a removal racing with the walk would leave it.
			if (contig && (!page->mapping || page->index != iter.index))
				break;
			get_page(page);
		}
		if (indices)
			indices[ret] = iter.index;
		entries[ret] = entry;
		if (++ret == nr)
			break;
	}
	spin_unlock_irq(&mapping->tree_lock);
	return ret;
}

unsigned find_get_entries(struct address_space *mapping, unsigned long start, unsigned nr_entries,
			  void **entries, unsigned long *indices)
{
	return gang_get(mapping, start, nr_entries, entries, indices, false);
}

unsigned find_get_pages(struct address_space *mapping, unsigned long start, unsigned nr_pages,
			struct page **pages)
{
	return gang_get(mapping, start, nr_pages, (void **)pages, nullptr, false);
}

// Pages at index, index + 1, ... up to the first offset without one (a hole or a shadow entry).
unsigned find_get_pages_contig(struct address_space *mapping, unsigned long index,
			       unsigned nr_pages, struct page **pages)
{
	return gang_get(mapping, index, nr_pages, (void **)pages, nullptr, true);
}

unsigned pagevec_lookup_entries(struct pagevec *pvec, struct address_space *mapping,
				unsigned long start, unsigned nr_pages, unsigned long *indices)
{
	pvec->nr = find_get_entries(mapping, start, min(nr_pages, (unsigned)PAGEVEC_SIZE),
				    (void **)pvec->pages, indices);
	return (unsigned)pvec->nr;
}

// Keeps the pages in their order; shadow and swap entries hold no reference to drop.
void pagevec_remove_exceptionals(struct pagevec *pvec)
{
	unsigned long j = 0;

	for (unsigned long i = 0; i < pvec->nr; i++)
		if (!radix_tree_exceptional_entry(pvec->pages[i]))
			pvec->pages[j++] = pvec->pages[i];
	pvec->nr = j;
}

// tree_lock held. A shadow entry in the way is replaced and handed back through shadowp.
static int page_cache_tree_insert(struct address_space *mapping, struct page *page,
				  void **shadowp)
{
	struct radix_tree_node *node;
	void **slot;
	int error;

	error = __radix_tree_create(&mapping->page_tree, page->index, &node, &slot);
	if (error)
		return error;
	if (*slot) {
		void *p = *slot;

		if (!radix_tree_exceptional_entry(p))
			return -EEXIST;
		if (shadowp)
			*shadowp = p;
		mapping->nrshadows--;
		if (node)
			workingset_node_shadows_dec(node);
	}
	radix_tree_replace_slot(slot, page);
	mapping->nrpages++;
	if (node) {
		workingset_node_pages_inc(node);
		// A node with a page again is no work for the shadow shrinker.
		if (!list_empty(&node->private_list))
			list_lru_del(&workingset_shadow_nodes, &node->private_list);
	}
	return 0;
}

static int __add_to_page_cache_locked(struct page *page, struct address_space *mapping,
				      unsigned long offset, gfp_t gfp, void **shadowp)
{
	struct mem_cgroup *memcg;
	int error;

	BUG_ON(!PageLocked(page));
	memcg = memcg_charge_cache_page(page, gfp);
	if (IS_ERR(memcg))
		return (int)PTR_ERR(memcg);
	error = radix_tree_maybe_preload(gfp & ~__GFP_HIGHMEM);
	if (error) {
		memcg_cancel_user_page(page, memcg);
		return error;
	}
	get_page(page);
	page->mapping = mapping;
	page->index = offset;
	spin_lock_irq(&mapping->tree_lock);
	error = page_cache_tree_insert(mapping, page, shadowp);
	spin_unlock_irq(&mapping->tree_lock);
	radix_tree_preload_end();
	if (error) {
		page->mapping = nullptr;
		memcg_cancel_user_page(page, memcg);
		put_page(page);
		return error;
	}
	memcg_commit_user_page(page, memcg);
	return 0;
}

// The page is locked and not yet visible; on success the tree holds a reference of its own.
int add_to_page_cache_locked(struct page *page, struct address_space *mapping,
			     unsigned long offset, gfp_t gfp)
{
	return __add_to_page_cache_locked(page, mapping, offset, gfp, nullptr);
}

// Pages of mappings that can be written back join the file LRU lists, where reclaim finds them;
// those of the RAM file systems are their only copy and stay off. A page read again soon enough
// after reclaim took it is part of the working set and starts on the active list.
int add_to_page_cache_lru(struct page *page, struct address_space *mapping, unsigned long offset,
			  gfp_t gfp)
{
	void *shadow = nullptr;
	int ret;

	__SetPageLocked(page);
	ret = __add_to_page_cache_locked(page, mapping, offset, gfp, &shadow);
	if (ret) {
		__ClearPageLocked(page);
		return ret;
	}
	if (shadow && workingset_refault(shadow)) {
		SetPageActive(page);
		workingset_activation(page);
	} else {
		ClearPageActive(page);
	}
	if (mapping_cap_writeback_dirty(mapping))
		lru_cache_add(page);
	return 0;
}

// tree_lock held. The page's slot takes the shadow, or empties (and an empty node goes).
static void page_cache_tree_delete(struct address_space *mapping, struct page *page,
				   void *shadow)
{
	struct radix_tree_node *node;
	unsigned long index = page->index;
	void **slot;

	__radix_tree_lookup(&mapping->page_tree, index, &node, &slot);
	// A shadow stored in the root itself would be counted as a page once the tree grows a
	// node above it (the root item moves into the new node as one entry): without a node the
	// page leaves no shadow.
	if (!node)
		shadow = nullptr;
	if (shadow) {
		mapping->nrshadows++;
		// Final truncation reads nrpages before nrshadows: never both zero in between.
		smp_wmb();
	}
	mapping->nrpages--;
	if (!node) {
		mapping->page_tree.gfp_mask &= __GFP_BITS_MASK; // the root's tags
		*slot = nullptr;
		return;
	}
	for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
		if (test_bit((int)(index & RADIX_TREE_MAP_MASK), node->tags[tag]))
			radix_tree_tag_clear(&mapping->page_tree, index, tag);
	rcu_assign_pointer(*slot, shadow);
	workingset_node_pages_dec(node);
	if (shadow)
		workingset_node_shadows_inc(node);
	else if (__radix_tree_delete_node(&mapping->page_tree, node))
		return;
	// Only shadows left: the shrinker may take the node.
	if (!workingset_node_pages(node) && list_empty(&node->private_list)) {
		node->private_data = mapping;
		list_lru_add(&workingset_shadow_nodes, &node->private_list);
	}
}

// tree_lock held, page locked. shadow: what reclaim leaves in the page's slot, or NULL.
void __delete_from_page_cache(struct page *page, void *shadow)
{
	struct address_space *mapping = page->mapping;

	// Off the LRU lists while the mapping still tells which list holds the page.
	__page_cache_release(page);
	page_cache_tree_delete(mapping, page, shadow);
	page->mapping = nullptr;
	// Only tmpfs pages are counted as file pages so far.
	if (PageSwapBacked(page)) {
		__dec_zone_page_state(page, NR_FILE_PAGES);
		__dec_zone_page_state(page, NR_SHMEM);
	}
	// A dirty page that goes (truncation) takes its count with it.
	if (PageDirty(page) && mapping_cap_account_dirty(mapping)) {
		__dec_zone_page_state(page, NR_FILE_DIRTY);
		dec_bdi_stat(mapping_bdi(mapping), BDI_RECLAIMABLE);
	}
	ClearPageDirty(page);
}

void delete_from_page_cache(struct page *page)
{
	struct address_space *mapping = page->mapping;
	void (*freepage)(struct page *) = mapping->a_ops->freepage;

	BUG_ON(!PageLocked(page));
	spin_lock_irq(&mapping->tree_lock);
	__delete_from_page_cache(page, nullptr);
	spin_unlock_irq(&mapping->tree_lock);
	if (freepage)
		freepage(page);
	put_page(page);
}

struct page *grab_cache_page_write_begin(struct address_space *mapping, unsigned long index,
					 unsigned flags)
{
	int fgp_flags = PGC_LOCK | PGC_ACCESSED | PGC_WRITE | PGC_CREATE;
	struct page *page;

	if (flags & AOP_FLAG_NOFS)
		fgp_flags |= PGC_NOFS;
	page = pagecache_get_page(mapping, index, fgp_flags, mapping_gfp_mask(mapping));
	if (page)
		wait_for_stable_page(page);
	return page;
}

// The page up to date, filled through `filler` (the mapping's readpage by default) if needed.
// Starts the filler on a locked page and waits for its read; the page or the error.
static struct page *fill_cache_page(struct page *page, int (*filler)(void *, struct page *),
				    void *data)
{
	int err = filler(data, page);

	if (err < 0) {
		put_page(page);
		return (struct page *)ERR_PTR(err);
	}
	wait_on_page_locked(page);
	if (!PageUptodate(page)) {
		put_page(page);
		return (struct page *)ERR_PTR(-EIO);
	}
	return page;
}

// A page read in here is not marked accessed: only a later use of the cached page counts.
struct page *read_cache_page(struct address_space *mapping, unsigned long index,
			     int (*filler)(void *, struct page *), void *data)
{
	const gfp_t gfp = mapping_gfp_mask(mapping);
	struct page *page;
	int err;

repeat:
	page = find_get_page(mapping, index);
	if (!page) {
		page = __page_cache_alloc(gfp | __GFP_COLD);
		if (!page)
			return (struct page *)ERR_PTR(-ENOMEM);
		err = add_to_page_cache_lru(page, mapping, index, gfp & ~__GFP_HIGHMEM);
		if (unlikely(err)) {
			put_page(page);
			if (err == -EEXIST)
				goto repeat;
			return (struct page *)ERR_PTR(err);
		}
		return fill_cache_page(page, filler, data);
	}
	if (PageUptodate(page)) {
		mark_page_accessed(page);
		return page;
	}
	lock_page(page);
	if (!page->mapping) {
		unlock_page(page);
		put_page(page);
		goto repeat;
	}
	if (PageUptodate(page)) {
		unlock_page(page);
		return page;
	}
	return fill_cache_page(page, filler, data);
}

static int readpage_filler(void *data, struct page *page)
{
	return page->mapping->a_ops->readpage((struct file *)data, page);
}

struct page *read_mapping_page(struct address_space *mapping, unsigned long index, void *data)
{
	return read_cache_page(mapping, index, readpage_filler, data);
}

// ---- buffered read ----

ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	struct file *filp = iocb->ki_filp;
	struct address_space *mapping = filp->f_mapping;
	struct inode *inode = mapping->host;
	struct file_ra_state *ra = &filp->f_ra;
	loff_t *ppos = &iocb->ki_pos;
	unsigned long prev_index, last_index;
	unsigned int prev_offset;
	ssize_t written = 0;
	int error = 0;

	if (!iov_iter_count(iter))
		return 0;
	// Files opened for direct I/O on a file system without it are read through the cache.
	if ((iocb->ki_flags & KIOCB_DIRECT) && mapping->a_ops->direct_IO) {
		loff_t size = i_size_read(inode);
		size_t count = iov_iter_count(iter);
		ssize_t retval;

		// Dirty cached data of the range reaches the device before it is read around the
		// cache.
		retval = filemap_write_and_wait_range(mapping, *ppos, *ppos + (loff_t)count - 1);
		if (!retval) {
			struct iov_iter data = *iter;

			retval = mapping->a_ops->direct_IO(iocb, &data, *ppos);
		}
		if (retval > 0) {
			*ppos += retval;
			iov_iter_advance(iter, (size_t)retval);
		}
		if (retval < 0 || !iov_iter_count(iter) || *ppos >= size) {
			file_accessed(filp);
			return retval;
		}
		written = retval;
	}
	if (*ppos >= inode->i_sb->s_maxbytes)
		return written;
	// Indices of positions beyond what an index holds are clamped: such pages never exist.
	prev_index = (unsigned long)min((u64)ra->prev_pos >> PAGE_CACHE_SHIFT, (u64)ULONG_MAX);
	prev_offset = (unsigned int)(ra->prev_pos & (PAGE_CACHE_SIZE - 1));
	last_index = (unsigned long)min(((u64)*ppos + iov_iter_count(iter) + PAGE_CACHE_SIZE - 1) >>
						PAGE_CACHE_SHIFT,
					(u64)ULONG_MAX);
	while (iov_iter_count(iter)) {
		unsigned long index = (unsigned long)(*ppos >> PAGE_CACHE_SHIFT);
		unsigned long offset = (unsigned long)(*ppos & ~PAGE_CACHE_MASK);
		loff_t isize = i_size_read(inode);
		unsigned long nr;
		struct page *page;
		size_t ret;

		if (*ppos >= isize)
			break;
		nr = PAGE_CACHE_SIZE;
		if (index == (unsigned long)((isize - 1) >> PAGE_CACHE_SHIFT))
			nr = (unsigned long)(((isize - 1) & ~PAGE_CACHE_MASK) + 1);
		if (nr <= offset)
			break;
		nr -= offset;

		page = find_get_page(mapping, index);
		if (!page) {
			page_cache_sync_readahead(mapping, ra, filp, index, last_index - index);
			page = find_get_page(mapping, index);
		}
		if (page && PageReadahead(page))
			page_cache_async_readahead(mapping, ra, filp, page, index, last_index - index);
		if (!page) {
			page = read_mapping_page(mapping, index, filp);
			if (IS_ERR(page)) {
				error = (int)PTR_ERR(page);
				break;
			}
		} else if (!PageUptodate(page)) {
			lock_page(page);
			if (!PageUptodate(page) && page->mapping) {
				error = mapping->a_ops->readpage(filp, page);
				if (!error) {
					wait_on_page_locked(page);
					if (!PageUptodate(page))
						error = -EIO;
				}
			} else {
				unlock_page(page);
			}
			if (error) {
				// Reads of this file fail: read ahead less.
				if (error == -EIO)
					ra->ra_pages /= 4;
				put_page(page);
				break;
			}
		}
		// A read that continues exactly where the last one stopped does not count the page
		// as used again.
		if (prev_index != index || offset != prev_offset)
			mark_page_accessed(page);
		prev_index = index;
		ret = copy_page_to_iter(page, offset, nr, iter);
		put_page(page);
		prev_offset = (unsigned int)((offset + ret) & ~PAGE_CACHE_MASK);
		*ppos += ret;
		written += ret;
		if (ret < nr) {
			error = -EFAULT;
			break;
		}
		cond_resched();
	}
	ra->prev_pos = ((loff_t)prev_index << PAGE_CACHE_SHIFT) | prev_offset;
	file_accessed(filp);
	return written ? written : error;
}

// ---- buffered write ----

// Cuts the request to the file-size limits; 0 when nothing is to be written, else the count.
ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file->f_mapping->host;
	loff_t pos;
	size_t count = iov_iter_count(from);
	loff_t limit = inode->i_sb->s_maxbytes;

	if (!count)
		return 0;
	if (iocb->ki_flags & KIOCB_APPEND)
		iocb->ki_pos = i_size_read(inode);
	pos = iocb->ki_pos;
	if (rlimit(RLIMIT_FSIZE) != RLIM_INFINITY) {
		unsigned long fsize = rlimit(RLIMIT_FSIZE);

		if ((unsigned long long)pos >= fsize) {
			send_sig(SIGXFSZ, current, 0);
			return -EFBIG;
		}
		if ((unsigned long long)count > fsize - (unsigned long long)pos)
			from->count = count = (size_t)(fsize - pos);
	}
	if (!(file->f_flags & O_LARGEFILE) && limit > (loff_t)MAX_NON_LFS)
		limit = MAX_NON_LFS;
	if (pos >= limit)
		return -EFBIG;
	if ((loff_t)count > limit - pos)
		from->count = count = (size_t)(limit - pos);
	return (ssize_t)count;
}

ssize_t generic_perform_write(struct file *file, struct iov_iter *i, loff_t pos)
{
	struct address_space *mapping = file->f_mapping;
	const struct address_space_operations *a_ops = mapping->a_ops;
	ssize_t written = 0;
	long status = 0;

	do {
		struct page *page;
		unsigned long offset = (unsigned long)(pos & (PAGE_CACHE_SIZE - 1));
		unsigned long bytes = min_t(unsigned long, PAGE_CACHE_SIZE - offset,
					    iov_iter_count(i));
		size_t copied;
		void *fsdata = nullptr;

again:
		// Fault the source in before the page is locked: a fault on a locked page of the
		// same file would deadlock.
		if (unlikely(iov_iter_fault_in_readable(i, bytes))) {
			status = -EFAULT;
			break;
		}
		status = a_ops->write_begin(file, mapping, pos, (unsigned)bytes, 0, &page, &fsdata);
		if (unlikely(status < 0))
			break;
		copied = iov_iter_copy_from_user_atomic(page, i, offset, bytes);
		status = a_ops->write_end(file, mapping, pos, (unsigned)bytes, (unsigned)copied, page,
					  fsdata);
		if (unlikely(status < 0))
			break;
		copied = (size_t)status;
		cond_resched();
		iov_iter_advance(i, copied);
		if (unlikely(copied == 0)) {
			// The source faulted mid-way: retry one segment's worth, which the fault-in
			// above makes sure of (or reports).
			bytes = min_t(unsigned long, PAGE_CACHE_SIZE - offset,
				      iov_iter_single_seg_count(i));
			goto again;
		}
		pos += copied;
		written += copied;
		balance_dirty_pages_ratelimited(mapping);
		if (fatal_signal_pending(current)) {
			status = -EINTR;
			break;
		}
	} while (iov_iter_count(i));

	return written ? written : status;
}

static ssize_t generic_file_direct_write(struct kiocb *iocb, struct iov_iter *from, loff_t pos)
{
	struct file *file = iocb->ki_filp;
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	ssize_t written;
	size_t write_len = iov_iter_count(from);
	loff_t end = pos + (loff_t)write_len - 1;
	struct iov_iter data;

	written = filemap_write_and_wait_range(mapping, pos, end);
	if (written)
		return written;
	// Cached pages of the range would go stale under the device's new data.
	if (mapping->nrpages) {
		written = invalidate_inode_pages2_range(mapping,
							(unsigned long)(pos >> PAGE_CACHE_SHIFT),
							(unsigned long)(end >> PAGE_CACHE_SHIFT));
		if (written) {
			if (written == -EBUSY)
				return 0;
			return written;
		}
	}
	data = *from;
	written = mapping->a_ops->direct_IO(iocb, &data, pos);
	// A read fault or readahead during the write may have cached the old data again.
	if (mapping->nrpages)
		invalidate_inode_pages2_range(mapping, (unsigned long)(pos >> PAGE_CACHE_SHIFT),
					      (unsigned long)(end >> PAGE_CACHE_SHIFT));
	if (written > 0) {
		pos += written;
		iov_iter_advance(from, (size_t)written);
		if (pos > i_size_read(inode) && !S_ISBLK(inode->i_mode)) {
			i_size_write(inode, pos);
			mark_inode_dirty(inode);
		}
		iocb->ki_pos = pos;
	}
	return written;
}

ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct address_space *mapping = file->f_mapping;
	ssize_t written = 0, status;
	int err;

	err = file_remove_privs(file);
	if (err)
		return err;
	err = file_update_time(file);
	if (err)
		return err;
	if ((iocb->ki_flags & KIOCB_DIRECT) && mapping->a_ops->direct_IO) {
		loff_t pos, endbyte;

		written = generic_file_direct_write(iocb, from, iocb->ki_pos);
		if (written < 0 || !iov_iter_count(from))
			return written;
		// The rest (a hole, or pages that would not go) is written through the cache, then
		// out and out of the cache, so that the call still bypasses it.
		pos = iocb->ki_pos;
		status = generic_perform_write(file, from, pos);
		if (unlikely(status < 0))
			return written ? written : status;
		endbyte = pos + status - 1;
		err = filemap_write_and_wait_range(mapping, pos, endbyte);
		if (err == 0) {
			iocb->ki_pos = endbyte + 1;
			written += status;
			invalidate_mapping_pages(mapping, (unsigned long)(pos >> PAGE_CACHE_SHIFT),
						 (unsigned long)(endbyte >> PAGE_CACHE_SHIFT));
		}
		return written ? written : err;
	}
	written = generic_perform_write(file, from, iocb->ki_pos);
	if (likely(written > 0))
		iocb->ki_pos += written;
	return written;
}

ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct inode *inode = file_inode(iocb->ki_filp);
	ssize_t ret;

	inode_lock(inode);
	ret = generic_write_checks(iocb, from);
	if (ret > 0)
		ret = __generic_file_write_iter(iocb, from);
	inode_unlock(inode);
	return ret;
}

// ---- faults on mapped files ----

// Reads around a missing page for a mapping's fault: in step with a sequential mapping's stream,
// else a window centred on the fault until misses pile up without hits between them.
static void do_sync_mmap_readahead(struct vm_area_struct *vma, struct file_ra_state *ra,
				   struct file *file, unsigned long offset)
{
	struct address_space *mapping = file->f_mapping;
	unsigned long ra_pages;

	if (vma->vm_flags & VMF_RAND_READ)
		return;
	if (!ra->ra_pages)
		return;
	if (vma->vm_flags & VMF_SEQ_READ) {
		page_cache_sync_readahead(mapping, ra, file, offset, ra->ra_pages);
		return;
	}
	if (ra->mmap_miss < MMAP_LOTSAMISS * 10)
		ra->mmap_miss++;
	if (ra->mmap_miss > MMAP_LOTSAMISS)
		return;
	ra_pages = max_sane_readahead(ra->ra_pages);
	ra->start = offset > ra_pages / 2 ? offset - ra_pages / 2 : 0;
	ra->size = (unsigned int)ra_pages;
	ra->async_size = (unsigned int)(ra_pages / 4);
	ra_submit(ra, mapping, file);
}

static void do_async_mmap_readahead(struct vm_area_struct *vma, struct file_ra_state *ra,
				    struct file *file, struct page *page, unsigned long offset)
{
	if (vma->vm_flags & VMF_RAND_READ)
		return;
	if (ra->mmap_miss > 0)
		ra->mmap_miss--;
	if (PageReadahead(page))
		page_cache_async_readahead(file->f_mapping, ra, file, page, offset, ra->ra_pages);
}

// The number of pages of a file of size bytes, in 64 bits: files may exceed 4 GiB.
static inline u64 size_in_pages(loff_t size)
{
	return ((u64)size + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT;
}

// Reads a page the fault needs that is not in the cache; 0, or a negative error.
static int page_cache_read(struct file *file, unsigned long offset)
{
	struct address_space *mapping = file->f_mapping;
	struct page *page;
	int ret;

	do {
		page = __page_cache_alloc(mapping_gfp_mask(mapping) | __GFP_COLD);
		if (!page)
			return -ENOMEM;
		ret = add_to_page_cache_lru(page, mapping, offset, GFP_KERNEL);
		if (ret == 0)
			ret = mapping->a_ops->readpage(file, page);
		else if (ret == -EEXIST)
			ret = 0; // another reader put it there
		put_page(page);
	} while (ret == AOP_TRUNCATED_PAGE);
	return ret;
}

int filemap_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct file *file = vma->vm_file;
	struct address_space *mapping = file->f_mapping;
	struct file_ra_state *ra = &file->f_ra;
	struct inode *inode = mapping->host;
	unsigned long offset = vmf->pgoff;
	struct page *page;
	int ret = 0, error;

	if (offset >= size_in_pages(i_size_read(inode)))
		return FR_SIGBUS;

	page = find_get_page(mapping, offset);
	if (likely(page) && !(vmf->flags & FF_TRIED)) {
		do_async_mmap_readahead(vma, ra, file, page, offset);
	} else if (!page) {
		do_sync_mmap_readahead(vma, ra, file, offset);
		count_vm_event(PGMAJFAULT);
		ret = FR_MAJOR;
retry_find:
		page = find_get_page(mapping, offset);
		if (!page)
			goto no_cached_page;
	}

	if (!lock_page_or_retry(page, vma->vm_mm, vmf->flags)) {
		put_page(page);
		return ret | FR_RETRY;
	}
	if (unlikely(page->mapping != mapping)) {
		unlock_page(page);
		put_page(page);
		goto retry_find;
	}
	if (unlikely(!PageUptodate(page)))
		goto page_not_uptodate;

	// The size may have shrunk while we slept; the page lock keeps truncation away now.
	if (unlikely(offset >= size_in_pages(i_size_read(inode)))) {
		unlock_page(page);
		put_page(page);
		return FR_SIGBUS;
	}
	vmf->page = page;
	return ret | FR_LOCKED;

no_cached_page:
	error = page_cache_read(file, offset);
	if (error >= 0)
		goto retry_find;
	if (error == -ENOMEM)
		return FR_OOM;
	return FR_SIGBUS;

page_not_uptodate:
	ClearPageError(page);
	error = mapping->a_ops->readpage(file, page);
	if (!error) {
		wait_on_page_locked(page);
		if (!PageUptodate(page))
			error = -EIO;
	}
	put_page(page);
	if (!error || error == AOP_TRUNCATED_PAGE)
		goto retry_find;
	// Reads of this file fail: stop reading ahead so much.
	ra->ra_pages /= 4;
	return FR_SIGBUS;
}

// Maps the up-to-date cached pages of [pgoff, max_pgoff] that need neither I/O nor waiting,
// read-only, into the empty entries from vmf->pte on. Runs with the page table locked.
//
// The whole window is mapped in one pass under the tree lock: a page found in the tree there
// stays in this mapping at that index until the lock is dropped (removal takes it), so neither
// needs checking again once the page lock is had; and only the pages mapped are referenced. The
// entries are read under the table lock, which the caller holds throughout: one found empty is
// still empty when it is filled.
void filemap_map_pages(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct file *file = vma->vm_file;
	struct address_space *mapping = file->f_mapping;
	unsigned long last = vmf->max_pgoff;
	// The size is read once: a truncation unmaps the range after it shrinks the size and again
	// after it drops the pages, each time under the table lock held here, so no entry made
	// here beyond a new end outlives the truncation.
	const u64 end_index = size_in_pages(i_size_read(mapping->host));
	const pgprotval_t prot = massage_pgprot(vma->vm_page_prot);
	pte_t *const ptes = vmf->pte;
	const unsigned long first = vmf->pgoff;
	struct radix_tree_iter iter;
	unsigned long flags;
	unsigned int miss;
	void **slot;
	int mapped = 0;
	// Up to date, and neither read-ahead (the reclaim bit) nor poisoned: one read of the flags.
	constexpr unsigned long flags_mask = (1UL << PG_uptodate) | (1UL << PG_reclaim) |
					     (1UL << PG_hwpoison);

	// Pages from the end of the file on are never mapped: the window stops before them.
	if (end_index <= last) {
		if (!end_index)
			return;
		last = (unsigned long)end_index - 1;
	}
	spin_lock_irqsave(&mapping->tree_lock, flags);
	// A chunk's slots are walked with its bounds in registers (the iterator itself is in
	// memory, for the chunk lookup).
	radix_tree_for_each_chunk(slot, &mapping->page_tree, &iter, first, 0) {
		const unsigned long chunk_last = iter.next_index - 1;

		for (unsigned long i = iter.index;; i++, slot++) {
			struct page *page = (struct page *)*slot;

			if (i > last)
				goto done;
			// A shadow entry is no page: the fault path reads it in. The flags are read
			// once the page is locked: up to date then, it stays so until it is unlocked.
			if (page && !radix_tree_exceptional_entry(page) &&
			    pte_none(ptes[i - first]) && trylock_page(page)) {
				if ((READ_ONCE(page->flags) & flags_mask) == (1UL << PG_uptodate)) {
					// The entry's reference.
					get_page(page);
					set_pte_file(page, &ptes[i - first], prot);
					mapped++;
				}
				__unlock_page(page);
			}
			if (i == chunk_last)
				break;
		}
	}
done:
	spin_unlock_irqrestore(&mapping->tree_lock, flags);
	if (!mapped)
		return;
	// Each page mapped takes one off a positive miss count: the run's pages at once.
	miss = READ_ONCE(file->f_ra.mmap_miss);
	if (miss)
		file->f_ra.mmap_miss = miss > (unsigned int)mapped ? miss - mapped : 0;
	add_mm_counter_fast(vma->vm_mm, MM_FILEPAGES, mapped);
}

int filemap_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct page *page = vmf->page;
	struct inode *inode = file_inode(vma->vm_file);

	file_update_time(vma->vm_file);
	lock_page(page);
	if (page->mapping != inode->i_mapping) {
		unlock_page(page);
		return FR_NOPAGE;
	}
	// Dirty before the entry becomes writable, so that write-back of the page cannot miss
	// the write.
	set_page_dirty(page);
	wait_for_stable_page(page);
	return FR_LOCKED;
}

const struct vm_operations_struct generic_file_vm_ops = {
	.fault = filemap_fault,
	.map_pages = filemap_map_pages,
	.page_mkwrite = filemap_page_mkwrite,
};

int generic_file_mmap(struct file *file, struct vm_area_struct *vma)
{
	if (!file->f_mapping->a_ops->readpage)
		return -ENOEXEC;
	file_accessed(file);
	vma->vm_ops = &generic_file_vm_ops;
	return 0;
}

int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma)
{
	if ((vma->vm_flags & VMF_SHARED) && (vma->vm_flags & VMF_MAY_WRITE))
		return -EINVAL;
	return generic_file_mmap(file, vma);
}
