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
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/bug.h>
#include <norvo/kernel.h>
#include <norvo/wait.h>

// ---- the page lock ----

void lock_page(struct page *page)
{
	while (TestSetPageLocked(page))
		out_of_line_wait_on_bit_lock(&page->flags, PG_locked, bit_wait_io,
					     TASK_UNINTERRUPTIBLE);
}

int trylock_page(struct page *page)
{
	return !TestSetPageLocked(page);
}

void unlock_page(struct page *page)
{
	BUG_ON(!PageLocked(page));
	ClearPageLocked(page);
	smp_mb__after_atomic();
	wake_up_bit(&page->flags, PG_locked);
}

void wait_on_page_locked(struct page *page)
{
	if (PageLocked(page))
		out_of_line_wait_on_bit(&page->flags, PG_locked, bit_wait_io, TASK_UNINTERRUPTIBLE);
}

void page_cache_release(struct page *page)
{
	put_page(page);
}

void mark_page_accessed(struct page *page)
{
	SetPageReferenced(page);
}

int set_page_dirty(struct page *page)
{
	struct address_space *mapping = page->mapping;

	if (mapping && mapping->a_ops->set_page_dirty)
		return mapping->a_ops->set_page_dirty(page);
	if (!PageDirty(page))
		return !TestSetPageDirty(page);
	return 0;
}

int clear_page_dirty_for_io(struct page *page)
{
	return TestClearPageDirty(page);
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

struct page *find_get_page(struct address_space *mapping, unsigned long offset)
{
	struct page *page;

	spin_lock_irq(&mapping->tree_lock);
	page = (struct page *)radix_tree_lookup(&mapping->page_tree, offset);
	if (page)
		get_page(page);
	spin_unlock_irq(&mapping->tree_lock);
	return page;
}

// The page locked and still in the mapping (it may have been truncated while we slept).
struct page *find_lock_page(struct address_space *mapping, unsigned long offset)
{
	struct page *page;

repeat:
	page = find_get_page(mapping, offset);
	if (page) {
		lock_page(page);
		if (unlikely(page->mapping != mapping)) {
			unlock_page(page);
			put_page(page);
			goto repeat;
		}
	}
	return page;
}

unsigned find_get_pages(struct address_space *mapping, unsigned long start, unsigned nr_pages,
			struct page **pages)
{
	unsigned ret;

	spin_lock_irq(&mapping->tree_lock);
	ret = radix_tree_gang_lookup(&mapping->page_tree, (void **)pages, start, nr_pages);
	for (unsigned i = 0; i < ret; i++)
		get_page(pages[i]);
	spin_unlock_irq(&mapping->tree_lock);
	return ret;
}

// The page is locked and not yet visible; on success the tree holds a reference of its own.
int add_to_page_cache_locked(struct page *page, struct address_space *mapping,
			     unsigned long offset, gfp_t gfp)
{
	int error;

	BUG_ON(!PageLocked(page));
	error = radix_tree_maybe_preload(gfp & ~__GFP_HIGHMEM);
	if (error)
		return error;
	get_page(page);
	page->mapping = mapping;
	page->index = offset;
	spin_lock_irq(&mapping->tree_lock);
	error = radix_tree_insert(&mapping->page_tree, offset, page);
	if (!error)
		mapping->nrpages++;
	spin_unlock_irq(&mapping->tree_lock);
	radix_tree_preload_end();
	if (error) {
		page->mapping = nullptr;
		put_page(page);
	}
	return error;
}

int add_to_page_cache_lru(struct page *page, struct address_space *mapping, unsigned long offset,
			  gfp_t gfp)
{
	__SetPageLocked(page);
	int ret = add_to_page_cache_locked(page, mapping, offset, gfp);
	if (ret)
		__ClearPageLocked(page);
	return ret;
}

// tree_lock held, page locked.
void __delete_from_page_cache(struct page *page)
{
	struct address_space *mapping = page->mapping;

	radix_tree_delete(&mapping->page_tree, page->index);
	page->mapping = nullptr;
	mapping->nrpages--;
	ClearPageDirty(page);
}

void delete_from_page_cache(struct page *page)
{
	struct address_space *mapping = page->mapping;
	void (*freepage)(struct page *) = mapping->a_ops->freepage;

	BUG_ON(!PageLocked(page));
	spin_lock_irq(&mapping->tree_lock);
	__delete_from_page_cache(page);
	spin_unlock_irq(&mapping->tree_lock);
	if (freepage)
		freepage(page);
	put_page(page);
}

struct page *find_or_create_page(struct address_space *mapping, unsigned long index, gfp_t gfp)
{
	struct page *page;
	int err;

repeat:
	page = find_lock_page(mapping, index);
	if (!page) {
		page = __page_cache_alloc(gfp);
		if (!page)
			return nullptr;
		err = add_to_page_cache_lru(page, mapping, index, gfp & ~__GFP_HIGHMEM);
		if (unlikely(err)) {
			put_page(page);
			page = nullptr;
			if (err == -EEXIST)
				goto repeat;
		}
	}
	return page;
}

struct page *grab_cache_page_write_begin(struct address_space *mapping, unsigned long index,
					 unsigned flags)
{
	gfp_t gfp = mapping_gfp_mask(mapping);

	(void)flags;
	return find_or_create_page(mapping, index, gfp);
}

// The page up to date, filled through `filler` (the mapping's readpage by default) if needed.
struct page *read_cache_page(struct address_space *mapping, unsigned long index,
			     int (*filler)(void *, struct page *), void *data)
{
	struct page *page;
	int err;

	page = find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
	if (!page)
		return (struct page *)ERR_PTR(-ENOMEM);
	if (PageUptodate(page)) {
		unlock_page(page);
		return page;
	}
	err = filler(data, page);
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
	loff_t *ppos = &iocb->ki_pos;
	ssize_t written = 0;
	int error = 0;

	if (!iov_iter_count(iter))
		return 0;
	if (*ppos >= inode->i_sb->s_maxbytes)
		return 0;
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
				put_page(page);
				break;
			}
		}
		mark_page_accessed(page);
		ret = copy_page_to_iter(page, offset, nr, iter);
		put_page(page);
		*ppos += ret;
		written += ret;
		if (ret < nr) {
			error = -EFAULT;
			break;
		}
		cond_resched();
	}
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
	} while (iov_iter_count(i));

	return written ? written : status;
}

ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	ssize_t written;
	int err;

	err = file_remove_privs(file);
	if (err)
		return err;
	err = file_update_time(file);
	if (err)
		return err;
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

// Memory mappings of files come with the address-space code; until it exists there is nothing to
// set up beyond noting the access.
int generic_file_mmap(struct file *file, struct vm_area_struct *)
{
	if (!file->f_mapping->a_ops->readpage)
		return -ENOEXEC;
	file_accessed(file);
	return 0;
}
