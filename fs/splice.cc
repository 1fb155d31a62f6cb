// Splicing: moving file data through pipes as page references instead of copies.
//
// A producer (a file's splice_read, or vmsplice) describes pages and hands them to
// splice_to_pipe; a consumer (a file's splice_write, or vmsplice to user memory) drains the pipe
// through an actor that sees one buffer at a time. File-to-file transfers (sendfile) go through
// a private pipe of the task that nobody else can see, so it is used without the pipe mutex and
// without wake-ups.
//
// Locking: the pipe mutex is held while buffers are added or drained, file reads and writes
// included; two pipes are always locked in address order (pipe_double_lock). Wake-ups are paid
// after unlocking, except the one owed before sleeping, which must reach the partner first.
#include <norvo/splice.h>
#include <norvo/pipe_fs_i.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/fdtable.h>
#include <norvo/pagemap.h>
#include <norvo/highmem.h>
#include <norvo/writeback.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/slab.h>
#include <norvo/uio.h>
#include <norvo/poll.h>
#include <norvo/fcntl.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/signal_types.h>
#include <norvo/syscalls.h>
#include <norvo/uaccess.h>
#include <norvo/errno.h>
#include <norvo/bug.h>

// ---- buffer operations ----------------------------------------------------------------------

// A page-cache page that is not up to date was truncated away (the drain ends quietly) or
// failed its read.
static int page_cache_pipe_buf_confirm(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	struct page *page = buf->page;
	int err = 0;

	if (PageUptodate(page))
		return 0;
	lock_page(page);
	if (!page->mapping)
		err = -ENODATA;
	else if (!PageUptodate(page))
		err = -EIO;
	unlock_page(page);
	return err;
}

static void page_cache_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	put_page(buf->page);
	buf->flags &= ~PBUF_LRU;
}

// Taking a page out of the cache is safe only when the cache and this buffer hold the only
// references, it carries no file-system data, and no write-back is in flight.
static int page_cache_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	struct page *page = buf->page;
	struct address_space *mapping;

	lock_page(page);
	mapping = page->mapping;
	if (mapping) {
		WARN_ON(!PageUptodate(page));
		wait_on_page_writeback(page);
		if (PagePrivate(page) || page_count(page) != 2)
			goto fail;
		delete_from_page_cache(page);
		buf->flags |= PBUF_LRU;
		return 0;
	}
fail:
	unlock_page(page);
	return 1;
}

static int user_page_pipe_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	if (!(buf->flags & PBUF_GIFT))
		return 1;
	buf->flags |= PBUF_LRU;
	return generic_pipe_buf_steal(pipe, buf);
}

static int generic_pipe_buf_nosteal(struct pipe_inode_info *, struct pipe_buffer *)
{
	return 1;
}

const struct pipe_buf_operations page_cache_pipe_buf_ops = {
	.can_merge = 0,
	.confirm = page_cache_pipe_buf_confirm,
	.release = page_cache_pipe_buf_release,
	.steal = page_cache_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

const struct pipe_buf_operations default_pipe_buf_ops = {
	.can_merge = 0,
	.confirm = generic_pipe_buf_confirm,
	.release = generic_pipe_buf_release,
	.steal = generic_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

const struct pipe_buf_operations user_page_pipe_buf_ops = {
	.can_merge = 0,
	.confirm = generic_pipe_buf_confirm,
	.release = page_cache_pipe_buf_release,
	.steal = user_page_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

const struct pipe_buf_operations nosteal_pipe_buf_ops = {
	.can_merge = 0,
	.confirm = generic_pipe_buf_confirm,
	.release = generic_pipe_buf_release,
	.steal = generic_pipe_buf_nosteal,
	.get = generic_pipe_buf_get,
};

// ---- wake-ups -------------------------------------------------------------------------------

void wakeup_pipe_readers(struct pipe_inode_info *pipe)
{
	smp_mb();
	if (waitqueue_active(&pipe->wait))
		wake_up_interruptible(&pipe->wait);
	kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
}

void wakeup_pipe_writers(struct pipe_inode_info *pipe)
{
	smp_mb();
	if (waitqueue_active(&pipe->wait))
		wake_up_interruptible(&pipe->wait);
	kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
}

// ---- page descriptors -----------------------------------------------------------------------

void spd_release_page(struct splice_pipe_desc *spd, unsigned int i)
{
	put_page(spd->pages[i]);
}

// The caller's on-stack arrays hold PIPE_DEF_BUFFERS entries; a larger pipe gets heap arrays.
int splice_grow_spd(const struct pipe_inode_info *pipe, struct splice_pipe_desc *spd)
{
	unsigned int buffers = READ_ONCE(pipe->buffers);

	spd->nr_pages_max = buffers;
	if (buffers <= PIPE_DEF_BUFFERS)
		return 0;
	spd->pages = (struct page **)kmalloc_array(buffers, sizeof(struct page *), GFP_KERNEL);
	spd->partial = (struct partial_page *)kmalloc_array(buffers, sizeof(struct partial_page),
							    GFP_KERNEL);
	if (spd->pages && spd->partial)
		return 0;
	kfree(spd->pages);
	kfree(spd->partial);
	return -ENOMEM;
}

void splice_shrink_spd(struct splice_pipe_desc *spd)
{
	if (spd->nr_pages_max <= PIPE_DEF_BUFFERS)
		return;
	kfree(spd->pages);
	kfree(spd->partial);
}

// ---- filling a pipe -------------------------------------------------------------------------

ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd)
{
	unsigned int spd_pages = (unsigned int)spd->nr_pages;
	unsigned int page_nr = 0;
	bool do_wakeup = false;
	ssize_t ret = 0;

	pipe_lock(pipe);
	for (;;) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		if (pipe->nrbufs < pipe->buffers) {
			unsigned int newbuf = (pipe->curbuf + pipe->nrbufs) & (pipe->buffers - 1);
			struct pipe_buffer *buf = pipe->bufs + newbuf;

			buf->page = spd->pages[page_nr];
			buf->offset = spd->partial[page_nr].offset;
			buf->len = spd->partial[page_nr].len;
			buf->private_ = spd->partial[page_nr].private_;
			buf->ops = spd->ops;
			buf->flags = (spd->flags & SPLICE_GIFT) ? PBUF_GIFT : 0;
			pipe->nrbufs++;
			page_nr++;
			ret += buf->len;
			if (pipe->files)
				do_wakeup = true;
			if (!--spd->nr_pages)
				break;
			if (pipe->nrbufs < pipe->buffers)
				continue;
			break;
		}
		if (spd->flags & SPLICE_NONBLOCK) {
			if (!ret)
				ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			if (!ret)
				ret = -ERESTARTSYS;
			break;
		}
		if (do_wakeup) {
			smp_mb();
			if (waitqueue_active(&pipe->wait))
				wake_up_interruptible_sync(&pipe->wait);
			kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
			do_wakeup = false;
		}
		pipe->waiting_writers++;
		pipe_wait(pipe);
		pipe->waiting_writers--;
	}
	pipe_unlock(pipe);

	if (do_wakeup)
		wakeup_pipe_readers(pipe);
	while (page_nr < spd_pages)
		spd->spd_release(spd, page_nr++);
	return ret;
}

// ---- draining a pipe ------------------------------------------------------------------------

int splice_from_pipe_next(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
	while (!pipe->nrbufs) {
		if (!pipe->writers)
			return 0;
		if (!pipe->waiting_writers && sd->num_spliced)
			return 0;
		if (sd->flags & SPLICE_NONBLOCK)
			return -EAGAIN;
		if (signal_pending(current))
			return -ERESTARTSYS;
		if (sd->need_wakeup) {
			wakeup_pipe_writers(pipe);
			sd->need_wakeup = false;
		}
		pipe_wait(pipe);
	}
	return 1;
}

// The front buffer is used up: it leaves the ring and its writers may refill the slot.
static void pipe_consume_front(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
	struct pipe_buffer *buf = pipe->bufs + pipe->curbuf;
	const struct pipe_buf_operations *ops = buf->ops;

	buf->ops = NULL;
	ops->release(pipe, buf);
	pipe->curbuf = (pipe->curbuf + 1) & (pipe->buffers - 1);
	pipe->nrbufs--;
	if (pipe->files)
		sd->need_wakeup = true;
}

// Feeds the actor until it refuses or the request is met; a buffer the actor took only part of
// stays at the front with what is left.
static int splice_from_pipe_feed(struct pipe_inode_info *pipe, struct splice_desc *sd,
				 splice_actor *actor)
{
	int ret;

	while (pipe->nrbufs) {
		struct pipe_buffer *buf = pipe->bufs + pipe->curbuf;

		sd->len = buf->len;
		if (sd->len > sd->total_len)
			sd->len = (unsigned int)sd->total_len;
		ret = buf->ops->confirm(pipe, buf);
		if (unlikely(ret)) {
			if (ret == -ENODATA)
				ret = 0;
			return ret;
		}
		ret = actor(pipe, buf, sd);
		if (ret <= 0)
			return ret;
		buf->offset += (unsigned int)ret;
		buf->len -= (unsigned int)ret;
		sd->num_spliced += (size_t)ret;
		sd->len -= (unsigned int)ret;
		sd->pos += ret;
		sd->total_len -= (size_t)ret;
		if (!buf->len)
			pipe_consume_front(pipe, sd);
		if (!sd->total_len)
			return 0;
	}
	return 1;
}

ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_desc *sd,
			   splice_actor *actor)
{
	int ret;

	sd->num_spliced = 0;
	sd->need_wakeup = false;
	do {
		cond_resched();
		ret = splice_from_pipe_next(pipe, sd);
		if (ret > 0)
			ret = splice_from_pipe_feed(pipe, sd, actor);
	} while (ret > 0);
	if (sd->need_wakeup)
		wakeup_pipe_writers(pipe);
	return sd->num_spliced ? (ssize_t)sd->num_spliced : ret;
}

ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
			 size_t len, unsigned int flags, splice_actor *actor)
{
	struct splice_desc sd = {};
	ssize_t ret;

	sd.total_len = len;
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.file = out;
	pipe_lock(pipe);
	ret = __splice_from_pipe(pipe, &sd, actor);
	pipe_unlock(pipe);
	return ret;
}

// ---- actors ---------------------------------------------------------------------------------

int pipe_to_user(struct pipe_inode_info *, struct pipe_buffer *buf, struct splice_desc *sd)
{
	size_t n = copy_page_to_iter(buf->page, buf->offset, sd->len, sd->u.iter);

	return n == sd->len ? (int)n : -EFAULT;
}

ssize_t kernel_write(struct file *file, const char *buf, size_t count, loff_t pos)
{
	mm_segment_t old_fs = get_fs();
	ssize_t res;

	set_fs(get_ds());
	res = vfs_write(file, (const char __user *)buf, count, &pos);
	set_fs(old_fs);
	return res;
}

int write_pipe_buf(struct pipe_inode_info *, struct pipe_buffer *buf, struct splice_desc *sd)
{
	char *data = (char *)kmap(buf->page);
	ssize_t ret = kernel_write(sd->u.file, data + buf->offset, sd->len, sd->pos);

	kunmap(buf->page);
	return (int)ret;
}

#define MSG_MORE 0x8000
#define MSG_SENDPAGE_NOTLAST 0x20000

int pipe_to_sendpage(struct pipe_inode_info *pipe, struct pipe_buffer *buf,
		     struct splice_desc *sd)
{
	struct file *file = sd->u.file;
	loff_t pos = sd->pos;
	int more;

	if (!file->f_op->sendpage)
		return -EINVAL;
	more = (sd->flags & SPLICE_MORE) ? MSG_MORE : 0;
	if (sd->len < sd->total_len && pipe->nrbufs > 1)
		more |= MSG_SENDPAGE_NOTLAST;
	return (int)file->f_op->sendpage(file, buf->page, (int)buf->offset, sd->len, &pos, more);
}

// ---- readers --------------------------------------------------------------------------------

// The run of cached pages from index, each with a reference; stops at the first hole.
static unsigned int find_cached_run(struct address_space *mapping, unsigned long index,
				    unsigned int nr, struct page **pages)
{
	unsigned int found = 0;

	while (found < nr) {
		struct page *page = find_get_page(mapping, index + found);

		if (!page)
			break;
		pages[found++] = page;
	}
	return found;
}

static ssize_t __generic_file_splice_read(struct file *in, loff_t *ppos,
					  struct pipe_inode_info *pipe, size_t len,
					  unsigned int flags)
{
	struct address_space *mapping = in->f_mapping;
	struct inode *inode = mapping->host;
	struct page *pages[PIPE_DEF_BUFFERS];
	struct partial_page partial[PIPE_DEF_BUFFERS];
	struct splice_pipe_desc spd = {
		.pages = pages,
		.partial = partial,
		.nr_pages = 0,
		.nr_pages_max = PIPE_DEF_BUFFERS,
		.flags = flags,
		.ops = &page_cache_pipe_buf_ops,
		.spd_release = spd_release_page,
	};
	unsigned long index = (unsigned long)(*ppos >> PAGE_CACHE_SHIFT);
	unsigned int loff = (unsigned int)(*ppos & ~PAGE_CACHE_MASK);
	unsigned long req_pages, nr_pages, page_nr;
	int error = 0;
	ssize_t ret;

	if (splice_grow_spd(pipe, &spd))
		return -ENOMEM;

	// In 64 bits: a length near 4 GiB plus the in-page offset must not wrap to a few pages.
	req_pages = (unsigned long)min(((u64)len + loff + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT,
				       (u64)ULONG_MAX);
	nr_pages = min(req_pages, (unsigned long)spd.nr_pages_max);

	spd.nr_pages = (int)find_cached_run(mapping, index, (unsigned int)nr_pages, spd.pages);
	index += (unsigned long)spd.nr_pages;
	if ((unsigned long)spd.nr_pages < nr_pages)
		page_cache_sync_readahead(mapping, &in->f_ra, in, index,
					  req_pages - (unsigned long)spd.nr_pages);

	// The lookup above stops at the first hole: fill the rest one page at a time.
	while ((unsigned long)spd.nr_pages < nr_pages) {
		struct page *page = find_get_page(mapping, index);

		if (!page) {
			page = __page_cache_alloc(mapping_gfp_mask(mapping));
			if (!page)
				break;
			error = add_to_page_cache_lru(page, mapping, index,
						      mapping_gfp_mask(mapping) & GFP_KERNEL);
			if (unlikely(error)) {
				put_page(page);
				// Another task inserted it first: take theirs.
				if (error == -EEXIST) {
					error = 0;
					continue;
				}
				break;
			}
			// Added locked; the reading below locks it again.
			unlock_page(page);
		}
		spd.pages[spd.nr_pages++] = page;
		index++;
	}

	// Bring each page up to date and cut the last one at the end of the file.
	index = (unsigned long)(*ppos >> PAGE_CACHE_SHIFT);
	nr_pages = (unsigned long)spd.nr_pages;
	spd.nr_pages = 0;
	// A failed insertion is the result only when no page was had at all.
	for (page_nr = 0; page_nr < nr_pages; page_nr++) {
		unsigned int this_len;
		struct page *page;
		loff_t isize;
		unsigned long end_index;

		if (!len)
			break;
		this_len = (unsigned int)min((size_t)(PAGE_CACHE_SIZE - loff), len);
		page = spd.pages[page_nr];

		if (PageReadahead(page))
			page_cache_async_readahead(mapping, &in->f_ra, in, page, index,
						   req_pages - page_nr);

		if (!PageUptodate(page)) {
			lock_page(page);
			// Truncated while we looked: read a fresh page in its place.
			if (!page->mapping) {
				unlock_page(page);
				page = find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
				if (!page) {
					error = -ENOMEM;
					break;
				}
				put_page(spd.pages[page_nr]);
				spd.pages[page_nr] = page;
			}
			if (PageUptodate(page)) {
				unlock_page(page);
				goto fill_it;
			}
			if (!mapping->a_ops->readpage) {
				unlock_page(page);
				error = -EINVAL;
				break;
			}
			error = mapping->a_ops->readpage(in, page);
			if (unlikely(error)) {
				if (error == AOP_TRUNCATED_PAGE)
					error = 0;
				break;
			}
		}
fill_it:
		// The size is read after the up-to-date test: a truncation since would show.
		isize = i_size_read(inode);
		if (!isize)
			break;
		end_index = (unsigned long)((isize - 1) >> PAGE_CACHE_SHIFT);
		if (index > end_index)
			break;
		if (index == end_index) {
			unsigned int plen = (unsigned int)(((isize - 1) & ~PAGE_CACHE_MASK) + 1);

			if (plen <= loff)
				break;
			this_len = min(this_len, plen - loff);
			len = this_len;
		}
		spd.partial[page_nr].offset = loff;
		spd.partial[page_nr].len = this_len;
		spd.partial[page_nr].private_ = 0;
		len -= this_len;
		loff = 0;
		spd.nr_pages++;
		index++;
	}

	// Pages looked up but not used go back.
	while (page_nr < nr_pages)
		put_page(spd.pages[page_nr++]);
	in->f_ra.prev_pos = (loff_t)index << PAGE_CACHE_SHIFT;

	ret = spd.nr_pages ? splice_to_pipe(pipe, &spd) : error;
	splice_shrink_spd(&spd);
	return ret;
}

ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
				 size_t len, unsigned int flags)
{
	loff_t isize = i_size_read(in->f_mapping->host);
	ssize_t ret;

	if (unlikely(*ppos >= isize))
		return 0;
	if ((u64)(isize - *ppos) < (u64)len)
		len = (size_t)(isize - *ppos);
	ret = __generic_file_splice_read(in, ppos, pipe, len, flags);
	if (ret > 0) {
		*ppos += ret;
		file_accessed(in);
	}
	return ret;
}

// One vectored read into kernel memory: the file's own read paths, with the user limit lifted.
static ssize_t kernel_readv(struct file *file, const struct kvec *vec, unsigned long vlen,
			    loff_t offset)
{
	mm_segment_t old_fs = get_fs();
	loff_t pos = offset;
	ssize_t res;

	set_fs(get_ds());
	res = vfs_readv(file, (const struct iovec __user *)vec, vlen, &pos);
	set_fs(old_fs);
	return res;
}

// For files without page-cache pages to lend: the data is read into fresh pages of our own.
ssize_t default_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
				 size_t len, unsigned int flags)
{
	struct kvec iov_stack[PIPE_DEF_BUFFERS];
	struct page *pages[PIPE_DEF_BUFFERS];
	struct partial_page partial[PIPE_DEF_BUFFERS];
	struct kvec *vec = iov_stack;
	struct splice_pipe_desc spd = {
		.pages = pages,
		.partial = partial,
		.nr_pages = 0,
		.nr_pages_max = PIPE_DEF_BUFFERS,
		.flags = flags,
		.ops = &default_pipe_buf_ops,
		.spd_release = spd_release_page,
	};
	unsigned int offset = (unsigned int)(*ppos & ~PAGE_CACHE_MASK);
	unsigned long nr_pages, i;
	size_t this_len;
	ssize_t res, error;

	if (splice_grow_spd(pipe, &spd))
		return -ENOMEM;
	res = -ENOMEM;
	if (spd.nr_pages_max > PIPE_DEF_BUFFERS) {
		vec = (struct kvec *)kmalloc_array(spd.nr_pages_max, sizeof(struct kvec),
						   GFP_KERNEL);
		if (!vec)
			goto shrink_ret;
	}

	nr_pages = (unsigned long)min(((u64)len + offset + PAGE_SIZE - 1) >> PAGE_SHIFT,
				      (u64)spd.nr_pages_max);
	for (i = 0; i < nr_pages && len; i++) {
		struct page *page = alloc_page(GFP_USER);

		error = -ENOMEM;
		if (!page)
			goto err;
		this_len = min((size_t)(PAGE_SIZE - offset), len);
		vec[i].iov_base = page_address(page);
		vec[i].iov_len = this_len;
		spd.pages[i] = page;
		spd.nr_pages++;
		len -= this_len;
		offset = 0;
	}

	res = kernel_readv(in, vec, (unsigned long)spd.nr_pages, *ppos);
	if (res < 0) {
		error = res;
		goto err;
	}
	error = 0;
	if (!res)
		goto err;

	nr_pages = 0;
	for (i = 0; i < (unsigned long)spd.nr_pages; i++) {
		this_len = min(vec[i].iov_len, (size_t)res);
		spd.partial[i].offset = 0;
		spd.partial[i].len = (unsigned int)this_len;
		spd.partial[i].private_ = 0;
		if (!this_len) {
			__free_page(spd.pages[i]);
			spd.pages[i] = NULL;
		}
		res -= (ssize_t)this_len;
		if (this_len)
			nr_pages++;
	}
	spd.nr_pages = (int)nr_pages;

	res = splice_to_pipe(pipe, &spd);
	if (res > 0)
		*ppos += res;

shrink_ret:
	if (vec != iov_stack)
		kfree(vec);
	splice_shrink_spd(&spd);
	return res;

err:
	for (i = 0; i < (unsigned long)spd.nr_pages; i++)
		__free_page(spd.pages[i]);
	res = error;
	goto shrink_ret;
}

// ---- writers --------------------------------------------------------------------------------

// Writes as many buffers as one vectored write takes, so a file system sees large writes.
ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
			       size_t len, unsigned int flags)
{
	struct splice_desc sd = {};
	unsigned int nbufs = pipe->buffers;
	struct bio_vec *array;
	ssize_t ret = 0;

	sd.total_len = len;
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.file = out;
	array = (struct bio_vec *)kcalloc(nbufs, sizeof(struct bio_vec), GFP_KERNEL);
	if (unlikely(!array))
		return -ENOMEM;

	pipe_lock(pipe);
	while (sd.total_len) {
		struct iov_iter from;
		size_t left;
		unsigned int n, idx;

		ret = splice_from_pipe_next(pipe, &sd);
		if (ret <= 0)
			break;

		if (unlikely(nbufs < pipe->buffers)) {
			kfree(array);
			nbufs = pipe->buffers;
			array = (struct bio_vec *)kcalloc(nbufs, sizeof(struct bio_vec), GFP_KERNEL);
			if (!array) {
				ret = -ENOMEM;
				break;
			}
		}

		left = sd.total_len;
		for (n = 0, idx = pipe->curbuf; left && n < pipe->nrbufs; n++) {
			struct pipe_buffer *buf = pipe->bufs + idx;
			size_t this_len = min((size_t)buf->len, left);

			ret = buf->ops->confirm(pipe, buf);
			if (unlikely(ret)) {
				if (ret == -ENODATA)
					ret = 0;
				goto done;
			}
			array[n].bv_page = buf->page;
			array[n].bv_len = (unsigned int)this_len;
			array[n].bv_offset = buf->offset;
			left -= this_len;
			idx = (idx + 1) & (pipe->buffers - 1);
		}

		iov_iter_bvec(&from, ITER_BVEC | WRITE, array, n, sd.total_len - left);
		ret = vfs_iter_write(out, &from, &sd.pos);
		if (ret <= 0)
			break;

		sd.num_spliced += (size_t)ret;
		sd.total_len -= (size_t)ret;
		*ppos = sd.pos;

		// Whole buffers written leave the ring; a part-written one keeps its rest.
		while (ret) {
			struct pipe_buffer *buf = pipe->bufs + pipe->curbuf;

			if ((size_t)ret >= buf->len) {
				ret -= buf->len;
				buf->len = 0;
				pipe_consume_front(pipe, &sd);
			} else {
				buf->offset += (unsigned int)ret;
				buf->len -= (unsigned int)ret;
				ret = 0;
			}
		}
	}
done:
	kfree(array);
	if (sd.need_wakeup)
		wakeup_pipe_writers(pipe);
	pipe_unlock(pipe);
	if (sd.num_spliced)
		ret = (ssize_t)sd.num_spliced;
	return ret;
}

ssize_t default_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
				  size_t len, unsigned int flags)
{
	ssize_t ret = splice_from_pipe(pipe, out, ppos, len, flags, write_pipe_buf);

	if (ret > 0)
		*ppos += ret;
	return ret;
}

ssize_t generic_splice_sendpage(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
				size_t len, unsigned int flags)
{
	return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_sendpage);
}

long do_splice_from(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
		    unsigned int flags)
{
	if (out->f_op->splice_write)
		return out->f_op->splice_write(pipe, out, ppos, len, flags);
	return default_file_splice_write(pipe, out, ppos, len, flags);
}

long do_splice_to(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
		  unsigned int flags)
{
	int ret;

	if (unlikely(!(in->f_mode & FM_READ)))
		return -EBADF;
	ret = rw_verify_area(READ, in, ppos, len);
	if (unlikely(ret < 0))
		return ret;
	// The check caps the count, so a byte count never reaches the sign bit of the result.
	len = (size_t)ret;
	if (in->f_op->splice_read)
		return in->f_op->splice_read(in, ppos, pipe, len, flags);
	return default_file_splice_read(in, ppos, pipe, len, flags);
}

// ---- file to file ---------------------------------------------------------------------------

void free_task_splice_pipe(struct task_struct *tsk)
{
	struct pipe_inode_info *pipe = tsk->splice_pipe;

	if (pipe) {
		tsk->splice_pipe = NULL;
		free_pipe_info(pipe);
	}
}

// The private pipe has one reader, no writers and no files: the drain ends when it is empty
// instead of waiting, and nobody is ever woken.
static struct pipe_inode_info *task_splice_pipe(void)
{
	struct pipe_inode_info *pipe = current->splice_pipe;

	if (likely(pipe))
		return pipe;
	pipe = alloc_pipe_info();
	if (!pipe)
		return NULL;
	pipe->readers = 1;
	current->splice_pipe = pipe;
	return pipe;
}

ssize_t splice_direct_to_actor(struct file *in, struct splice_desc *sd,
			       splice_direct_actor *actor)
{
	struct pipe_inode_info *pipe;
	umode_t i_mode = file_inode(in)->i_mode;
	unsigned int flags, more;
	ssize_t ret = 0, bytes = 0;
	size_t len;

	if (unlikely(!(S_ISREG(i_mode) || S_ISBLK(i_mode))))
		return -EINVAL;
	pipe = task_splice_pipe();
	if (unlikely(!pipe))
		return -ENOMEM;

	len = sd->total_len;
	flags = sd->flags;
	// The output must drain the private pipe completely every round.
	sd->flags &= ~SPLICE_NONBLOCK;
	more = sd->flags & SPLICE_MORE;

	while (len) {
		loff_t pos = sd->pos, prev_pos = pos;
		size_t read_len;

		ret = do_splice_to(in, &pos, pipe, len, flags);
		if (unlikely(ret <= 0))
			goto out_release;
		read_len = (size_t)ret;
		sd->total_len = read_len;
		// A short read means the writer will be called again: tell it more is coming.
		if (read_len < len)
			sd->flags |= SPLICE_MORE;
		else if (!more)
			sd->flags &= ~SPLICE_MORE;

		ret = actor(pipe, sd);
		if (unlikely(ret <= 0)) {
			sd->pos = prev_pos;
			goto out_release;
		}
		bytes += ret;
		len -= (size_t)ret;
		sd->pos = pos;
		if ((size_t)ret < read_len) {
			sd->pos = prev_pos + ret;
			goto out_release;
		}
	}
done:
	pipe->nrbufs = pipe->curbuf = 0;
	file_accessed(in);
	return bytes;

out_release:
	// What the output did not take is dropped; the input position says where to resume.
	for (unsigned int i = 0; i < pipe->buffers; i++) {
		struct pipe_buffer *buf = pipe->bufs + i;

		if (buf->ops) {
			buf->ops->release(pipe, buf);
			buf->ops = NULL;
		}
	}
	if (!bytes)
		bytes = ret;
	goto done;
}

static int direct_splice_actor(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
	return (int)do_splice_from(pipe, sd->u.file, sd->opos, sd->total_len, sd->flags);
}

long do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
		      unsigned int flags)
{
	struct splice_desc sd = {};
	long ret;

	if (unlikely(!(out->f_mode & FM_WRITE)))
		return -EBADF;
	if (unlikely(out->f_flags & O_APPEND))
		return -EINVAL;
	ret = rw_verify_area(WRITE, out, opos, len);
	if (unlikely(ret < 0))
		return ret;
	sd.total_len = (size_t)ret;
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.file = out;
	sd.opos = opos;
	ret = splice_direct_to_actor(in, &sd, direct_splice_actor);
	if (ret > 0)
		*ppos = sd.pos;
	return ret;
}

// ---- the system calls -----------------------------------------------------------------------

// Offsets from user memory are 64-bit; a negative one fails the range checks of the transfer.
static long do_splice_pipe_to_file(struct pipe_inode_info *ipipe, struct file *out,
				   loff_t __user *off_out, size_t len, unsigned int flags)
{
	loff_t offset;
	long ret;

	if (off_out) {
		if (!(out->f_mode & FM_PWRITE))
			return -EINVAL;
		if (copy_from_user(&offset, off_out, sizeof(loff_t)))
			return -EFAULT;
	} else {
		offset = out->f_pos;
	}
	if (unlikely(!(out->f_mode & FM_WRITE)))
		return -EBADF;
	if (unlikely(out->f_flags & O_APPEND))
		return -EINVAL;
	ret = rw_verify_area(WRITE, out, &offset, len);
	if (unlikely(ret < 0))
		return ret;
	len = (size_t)ret;

	file_start_write(out);
	ret = do_splice_from(ipipe, out, &offset, len, flags);
	file_end_write(out);

	if (!off_out)
		out->f_pos = offset;
	else if (copy_to_user(off_out, &offset, sizeof(loff_t)))
		ret = -EFAULT;
	return ret;
}

static long do_splice_file_to_pipe(struct file *in, loff_t __user *off_in,
				   struct pipe_inode_info *opipe, size_t len, unsigned int flags)
{
	loff_t offset;
	long ret;

	if (off_in) {
		if (!(in->f_mode & FM_PREAD))
			return -EINVAL;
		if (copy_from_user(&offset, off_in, sizeof(loff_t)))
			return -EFAULT;
	} else {
		offset = in->f_pos;
	}
	ret = do_splice_to(in, &offset, opipe, len, flags);
	if (!off_in)
		in->f_pos = offset;
	else if (copy_to_user(off_in, &offset, sizeof(loff_t)))
		ret = -EFAULT;
	return ret;
}

// Waits until the input pipe has a buffer or can have none (no writers).
static int ipipe_prep(struct pipe_inode_info *pipe, unsigned int flags)
{
	int ret = 0;

	// An unlocked hint: the decision is made again under the locks.
	if (READ_ONCE(pipe->nrbufs))
		return 0;
	pipe_lock(pipe);
	while (!pipe->nrbufs) {
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		if (!pipe->writers)
			break;
		if (!pipe->waiting_writers && (flags & SPLICE_NONBLOCK)) {
			ret = -EAGAIN;
			break;
		}
		pipe_wait(pipe);
	}
	pipe_unlock(pipe);
	return ret;
}

// Waits until the output pipe has a free slot.
static int opipe_prep(struct pipe_inode_info *pipe, unsigned int flags)
{
	int ret = 0;

	if (READ_ONCE(pipe->nrbufs) < READ_ONCE(pipe->buffers))
		return 0;
	pipe_lock(pipe);
	while (pipe->nrbufs >= pipe->buffers) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			ret = -EPIPE;
			break;
		}
		if (flags & SPLICE_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		pipe->waiting_writers++;
		pipe_wait(pipe);
		pipe->waiting_writers--;
	}
	pipe_unlock(pipe);
	return ret;
}

static struct pipe_buffer *pipe_next_slot(struct pipe_inode_info *pipe)
{
	return pipe->bufs + ((pipe->curbuf + pipe->nrbufs) & (pipe->buffers - 1));
}

static long splice_pipe_to_pipe(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe,
				size_t len, unsigned int flags)
{
	bool input_wakeup = false;
	long ret;

retry:
	ret = ipipe_prep(ipipe, flags);
	if (ret)
		return ret;
	ret = opipe_prep(opipe, flags);
	if (ret)
		return ret;

	pipe_double_lock(ipipe, opipe);
	do {
		struct pipe_buffer *ibuf, *obuf;

		if (!opipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		if (!ipipe->nrbufs && !ipipe->writers)
			break;
		if (!ipipe->nrbufs || opipe->nrbufs >= opipe->buffers) {
			if (ret)
				break;
			if (flags & SPLICE_NONBLOCK) {
				ret = -EAGAIN;
				break;
			}
			// 0 would read as the end of the data: wait again instead.
			pipe_unlock(ipipe);
			pipe_unlock(opipe);
			goto retry;
		}

		ibuf = ipipe->bufs + ipipe->curbuf;
		obuf = pipe_next_slot(opipe);
		if (len >= ibuf->len) {
			// The whole buffer changes pipes, gift and all.
			*obuf = *ibuf;
			ibuf->ops = NULL;
			opipe->nrbufs++;
			ipipe->curbuf = (ipipe->curbuf + 1) & (ipipe->buffers - 1);
			ipipe->nrbufs--;
			input_wakeup = true;
		} else {
			// Part of it: the page is shared, and a shared page is nobody's gift.
			ibuf->ops->get(ipipe, ibuf);
			*obuf = *ibuf;
			obuf->flags &= ~PBUF_GIFT;
			obuf->len = (unsigned int)len;
			opipe->nrbufs++;
			ibuf->offset += obuf->len;
			ibuf->len -= obuf->len;
		}
		ret += obuf->len;
		len -= obuf->len;
	} while (len);
	pipe_unlock(ipipe);
	pipe_unlock(opipe);

	if (ret > 0)
		wakeup_pipe_readers(opipe);
	if (input_wakeup)
		wakeup_pipe_writers(ipipe);
	return ret;
}

static long link_pipe(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe, size_t len,
		      unsigned int flags)
{
	long ret = 0;

	pipe_double_lock(ipipe, opipe);
	for (unsigned int i = 0; len; i++) {
		struct pipe_buffer *ibuf, *obuf;

		if (!opipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		if (i >= ipipe->nrbufs || opipe->nrbufs >= opipe->buffers)
			break;
		ibuf = ipipe->bufs + ((ipipe->curbuf + i) & (ipipe->buffers - 1));
		obuf = pipe_next_slot(opipe);
		ibuf->ops->get(ipipe, ibuf);
		*obuf = *ibuf;
		obuf->flags &= ~PBUF_GIFT;
		if (obuf->len > len)
			obuf->len = (unsigned int)len;
		opipe->nrbufs++;
		ret += obuf->len;
		len -= obuf->len;
	}
	// Nothing linked while a writer is about to add more: not the end of the data.
	if (!ret && ipipe->waiting_writers && (flags & SPLICE_NONBLOCK))
		ret = -EAGAIN;
	pipe_unlock(ipipe);
	pipe_unlock(opipe);

	if (ret > 0)
		wakeup_pipe_readers(opipe);
	return ret;
}

static long do_splice(struct file *in, loff_t __user *off_in, struct file *out,
		      loff_t __user *off_out, size_t len, unsigned int flags)
{
	struct pipe_inode_info *ipipe = get_pipe_info(in);
	struct pipe_inode_info *opipe = get_pipe_info(out);

	if (ipipe && opipe) {
		if (off_in || off_out)
			return -ESPIPE;
		if (ipipe == opipe)
			return -EINVAL;
		return splice_pipe_to_pipe(ipipe, opipe, len, flags);
	}
	if (ipipe) {
		if (off_in)
			return -ESPIPE;
		return do_splice_pipe_to_file(ipipe, out, off_out, len, flags);
	}
	if (opipe) {
		if (off_out)
			return -ESPIPE;
		return do_splice_file_to_pipe(in, off_in, opipe, len, flags);
	}
	return -EINVAL;
}

SYSCALL_DEFINE6(splice, int, fd_in, loff_t __user *, off_in, int, fd_out, loff_t __user *, off_out,
		size_t, len, unsigned int, flags)
{
	struct fd in, out;
	long error;

	if (unlikely(!len))
		return 0;
	error = -EBADF;
	in = fdget((unsigned int)fd_in);
	if (in.file) {
		if (in.file->f_mode & FM_READ) {
			out = fdget((unsigned int)fd_out);
			if (out.file) {
				if (out.file->f_mode & FM_WRITE)
					error = do_splice(in.file, off_in, out.file, off_out, len,
							  flags);
				fdput(out);
			}
		}
		fdput(in);
	}
	return error;
}

SYSCALL_DEFINE4(tee, int, fdin, int, fdout, size_t, len, unsigned int, flags)
{
	struct fd in, out;
	long error;

	if (unlikely(!len))
		return 0;
	error = -EBADF;
	in = fdget((unsigned int)fdin);
	if (in.file) {
		if (in.file->f_mode & FM_READ) {
			out = fdget((unsigned int)fdout);
			if (out.file) {
				if (out.file->f_mode & FM_WRITE) {
					struct pipe_inode_info *ipipe = get_pipe_info(in.file);
					struct pipe_inode_info *opipe = get_pipe_info(out.file);

					error = -EINVAL;
					if (ipipe && opipe && ipipe != opipe) {
						error = ipipe_prep(ipipe, flags);
						if (!error)
							error = opipe_prep(opipe, flags);
						if (!error)
							error = link_pipe(ipipe, opipe, len, flags);
					}
				}
				fdput(out);
			}
		}
		fdput(in);
	}
	return error;
}

// Pins the pages of the user vectors for the pipe: page by page, each a buffer of its own.
static int get_iovec_page_array(const struct iovec __user *iov, unsigned int nr_vecs,
				struct splice_pipe_desc *spd)
{
	unsigned int buffers = 0;
	int error = 0;

	while (nr_vecs) {
		unsigned long off, npages;
		struct iovec entry;
		void __user *base;
		size_t len;
		int i;

		if (copy_from_user(&entry, iov, sizeof(entry))) {
			error = -EFAULT;
			break;
		}
		base = entry.iov_base;
		len = entry.iov_len;
		if (unlikely(!len))
			break;
		// access_ok refuses a range that wraps or leaves user space.
		if (unlikely(!access_ok(VERIFY_READ, base, len))) {
			error = -EFAULT;
			break;
		}
		off = (unsigned long)base & ~PAGE_MASK;
		npages = (unsigned long)(((u64)off + len + PAGE_SIZE - 1) >> PAGE_SHIFT);
		if (npages > spd->nr_pages_max - buffers)
			npages = spd->nr_pages_max - buffers;
		error = get_user_pages_fast((unsigned long)base, (int)npages, 0,
					    &spd->pages[buffers]);
		if (unlikely(error <= 0))
			break;
		for (i = 0; i < error; i++) {
			size_t plen = min(len, (size_t)(PAGE_SIZE - off));

			spd->partial[buffers].offset = (unsigned int)off;
			spd->partial[buffers].len = (unsigned int)plen;
			spd->partial[buffers].private_ = 0;
			off = 0;
			len -= plen;
			buffers++;
		}
		// A vector only partly pinned, or a full descriptor, ends the collection.
		if (len)
			break;
		if ((unsigned long)error < npages || buffers == spd->nr_pages_max)
			break;
		nr_vecs--;
		iov++;
	}
	if (buffers)
		return (int)buffers;
	return error;
}

static long vmsplice_to_pipe(struct file *file, const struct iovec __user *iov,
			     unsigned long nr_segs, unsigned int flags)
{
	struct pipe_inode_info *pipe = get_pipe_info(file);
	struct page *pages[PIPE_DEF_BUFFERS];
	struct partial_page partial[PIPE_DEF_BUFFERS];
	struct splice_pipe_desc spd = {
		.pages = pages,
		.partial = partial,
		.nr_pages = 0,
		.nr_pages_max = PIPE_DEF_BUFFERS,
		.flags = flags,
		.ops = &user_page_pipe_buf_ops,
		.spd_release = spd_release_page,
	};
	long ret;

	if (!pipe)
		return -EBADF;
	if (splice_grow_spd(pipe, &spd))
		return -ENOMEM;
	spd.nr_pages = get_iovec_page_array(iov, (unsigned int)nr_segs, &spd);
	if (spd.nr_pages <= 0)
		ret = spd.nr_pages;
	else
		ret = splice_to_pipe(pipe, &spd);
	splice_shrink_spd(&spd);
	return ret;
}

static long vmsplice_to_user(struct file *file, const struct iovec __user *uiov,
			     unsigned long nr_segs, unsigned int flags)
{
	struct pipe_inode_info *pipe = get_pipe_info(file);
	struct iovec iovstack[UIO_FASTIOV];
	struct iovec *iov = iovstack;
	struct splice_desc sd = {};
	struct iov_iter iter;
	ssize_t count;
	long ret;

	if (!pipe)
		return -EBADF;
	count = rw_copy_check_uvector(READ, uiov, nr_segs, UIO_FASTIOV, iovstack, &iov);
	if (count <= 0) {
		ret = count;
		goto out;
	}
	iov_iter_init(&iter, READ, iov, nr_segs, (size_t)count);
	sd.total_len = (size_t)count;
	sd.flags = flags;
	sd.u.iter = &iter;
	pipe_lock(pipe);
	ret = __splice_from_pipe(pipe, &sd, pipe_to_user);
	pipe_unlock(pipe);
out:
	if (iov != iovstack)
		kfree(iov);
	return ret;
}

SYSCALL_DEFINE4(vmsplice, int, fd, const struct iovec __user *, iov, unsigned long, nr_segs,
		unsigned int, flags)
{
	struct fd f;
	long error;

	if (unlikely(nr_segs > UIO_MAXIOV))
		return -EINVAL;
	if (unlikely(!nr_segs))
		return 0;
	f = fdget((unsigned int)fd);
	if (!f.file)
		return -EBADF;
	if (f.file->f_mode & FM_WRITE)
		error = vmsplice_to_pipe(f.file, iov, nr_segs, flags);
	else if (f.file->f_mode & FM_READ)
		error = vmsplice_to_user(f.file, iov, nr_segs, flags);
	else
		error = -EBADF;
	fdput(f);
	return error;
}
