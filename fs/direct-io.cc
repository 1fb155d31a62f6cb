// Direct I/O: the user's pages are pinned in batches and put straight into bios, block by block
// as the file system's block-mapping callback maps them, with contiguous pieces merged; the
// request completes synchronously (the submitter reaps its bios) or asynchronously (the last
// bio completion finishes it).
#include <norvo/fs.h>
#include <norvo/buffer_head.h>
#include <norvo/bio.h>
#include <norvo/blkdev.h>
#include <norvo/pagemap.h>
#include <norvo/writeback.h>
#include <norvo/uio.h>
#include <norvo/slab.h>
#include <norvo/workqueue.h>
#include <norvo/spinlock.h>
#include <norvo/sched.h>
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/string.h>
#include <norvo/fcntl.h>
#include <norvo/log2.h>
#include <norvo/wait.h>
#include <norvo/err.h>
#include <asm/pgtable.h>

// Upper limit for one refill. do_direct_IO uses up a batch before dio_get_page pins the next, so a
// request may span more pages than this.
#define DIO_PAGES 64

// The device's logical block size: its queue's, 512 when it has none or reports 0.
static inline unsigned bdev_lbs(struct block_device *bdev)
{
	return queue_logical_block_size(bdev_get_queue(bdev));
}

// Submission state on the submitter's stack. No completion handler touches it, so it needs no
// lock. A mapped piece is gathered in cur_page, moves into bio, and bio is submitted when the next
// piece does not continue it, when it is full, at a mapping boundary or at the end of the request.
struct dio_submit {
	struct bio *bio;
	unsigned blkbits;
	// File-system block bits minus blkbits, 0 when the sizes agree. With 4096-byte file-system
	// blocks and 512-byte device blocks it is 12 - 9 = 3, eight small blocks to a large one.
	unsigned blkfactor;
	unsigned start_zero_done;
	int pages_in_io;
	// Next block to map or submit, counted in units of 1 << blkbits; final_block_in_request is the
	// exclusive end.
	u64 block_in_file;
	unsigned blocks_available;
	int reap_counter;
	u64 final_block_in_request;
	int boundary;
	get_block_t *get_block;
	dio_submit_t *submit_io;
	loff_t logical_offset_in_bio;
	u64 final_block_in_bio; // all ones: none
	u64 next_block_for_io; // all ones at start
	// Piece gathered but not yet in a bio. It holds its own page reference, apart from the pinning
	// reference and the bio's.
	struct page *cur_page;
	unsigned cur_page_offset;
	unsigned cur_page_len;
	u64 cur_page_block;
	loff_t cur_page_fs_offset;
	struct iov_iter *iter;
	// pages[head] up to pages[tail - 1] are pinned and not yet handed out; dio_cleanup releases
	// just those.
	unsigned head;
	unsigned tail;
	// Start offset in the batch's first page and end offset in its last.
	size_t from, to;
};

// Request state shared by the submitter and the bio completions; bio_lock guards refcount,
// bio_list, waiter and io_error once bios are in flight. dio_complete frees it.
struct dio {
	int flags;
	// READ, or WRITE with the sync request bit added, so writes are tested with & and reads with
	// ==.
	int rw;
	struct inode *inode;
	loff_t i_size;
	dio_iodone_t *end_io;
	void *private_;
	spinlock_t bio_lock;
	int page_errors;
	int is_async;
	bool defer_completion;
	int io_error;
	// One for the submitter plus one for each unfinished bio: three bios in flight give 4, and 1
	// means only the submitter is left.
	unsigned long refcount;
	// Finished bios of a synchronous request, linked through bi_private until the submitter reaps
	// them.
	struct bio *bio_list;
	struct task_struct *waiter;
	struct kiocb *iocb;
	// Bytes submitted or zero-filled so far, counted before the I/O is known to succeed.
	ssize_t result;
	// Only the fields above are zeroed at allocation.
	union {
		struct page *pages[DIO_PAGES];
		// Shares storage with pages, so it may be set up only after the submitter has released its
		// pages and dropped its reference.
		struct work_struct complete_work;
	};
} ____cacheline_aligned_in_smp;

static struct kmem_cache *dio_cache;

// Bit of i_state on which inode_dio_wait sleeps until no direct I/O is in flight.
#define __I_DIO_WAKE 9

static void inode_dio_end(struct inode *inode)
{
	if (atomic_dec_and_test(&inode->i_dio_count))
		wake_up_bit(&inode->i_state, __I_DIO_WAKE);
}

static inline bool dio_is_sync_file(const struct file *file, const struct inode *inode)
{
	return (file->f_flags & O_DSYNC) || (inode->i_sb->s_flags & MS_SYNCHRONOUS) ||
	       (inode->i_flags & S_SYNC);
}

static inline unsigned dio_pages_present(struct dio_submit *sdio) { return sdio->tail - sdio->head; }

static inline struct page *dio_zero_page(void) { return virt_to_page(empty_zero_page); }

// Pins the next batch and advances the iterator past it. Returns 0 with head, tail, from and to
// set, or a negative error.
static int dio_refill_pages(struct dio *dio, struct dio_submit *sdio)
{
	ssize_t ret;

	ret = iov_iter_get_pages(sdio->iter, dio->pages, 0x7fffffff, DIO_PAGES, &sdio->from);
	if (ret < 0 && sdio->blocks_available && (dio->rw & WRITE)) {
		struct page *page = dio_zero_page();

		// Blocks are mapped for this write: fill them with zeros and report the fault at
		// completion.
		if (dio->page_errors == 0)
			dio->page_errors = (int)ret;
		// Each page handed out or cleaned up loses one reference, so the shared zero page needs
		// one too.
		get_page(page);
		dio->pages[0] = page;
		sdio->head = 0;
		sdio->tail = 1;
		sdio->from = 0;
		sdio->to = PAGE_SIZE;
		return 0;
	}
	if (ret >= 0) {
		iov_iter_advance(sdio->iter, (size_t)ret);
		// With 4096-byte pages, from = 512 and 8192 bytes pinned, the sum is 8704: tail becomes 3
		// and to becomes 512. Subtracting 1 before the mask and adding it back makes a batch that
		// ends on a page boundary give PAGE_SIZE, not 0.
		ret += (ssize_t)sdio->from;
		sdio->head = 0;
		sdio->tail = (unsigned)((ret + PAGE_SIZE - 1) / PAGE_SIZE);
		sdio->to = (size_t)(((ret - 1) & (PAGE_SIZE - 1)) + 1);
		return 0;
	}
	return (int)ret;
}

// Does not move head; do_direct_IO does that and from then on owns the page's reference.
static inline struct page *dio_get_page(struct dio *dio, struct dio_submit *sdio)
{
	if (dio_pages_present(sdio) == 0) {
		int ret = dio_refill_pages(dio, sdio);

		if (ret)
			return (struct page *)ERR_PTR(ret);
		BUG_ON(dio_pages_present(sdio) == 0);
	}
	return dio->pages[sdio->head];
}

// Finishes the request and frees dio, which the caller must not touch afterwards. Runs for whoever
// drops the last reference. The result is the first of these that is set: the passed error, the
// pinning fault, the I/O error, the byte count.
static ssize_t dio_complete(struct dio *dio, loff_t offset, ssize_t ret, bool is_async)
{
	ssize_t transferred = 0;

	if (ret == -EIOCBQUEUED)
		ret = 0;
	if (dio->result) {
		transferred = dio->result;
		// A read is cut at the file size sampled at submission: offset 4096, result 4096 and size
		// 5000 give 904 bytes.
		if ((dio->rw == READ) && ((offset + transferred) > dio->i_size))
			transferred = dio->i_size - offset;
	}
	if (ret == 0)
		ret = dio->page_errors;
	if (ret == 0)
		ret = dio->io_error;
	if (ret == 0)
		ret = transferred;
	// Runs before inode_dio_end, so that a sleeper waiting for direct I/O to drain is not released
	// before the file system's callback has finished.
	if (dio->end_io && dio->result)
		dio->end_io(dio->iocb, offset, transferred, dio->private_);
	if (!(dio->flags & DIO_SKIP_DIO_COUNT))
		inode_dio_end(dio->inode);
	if (is_async) {
		if (dio->rw & WRITE) {
			struct file *file = dio->iocb->ki_filp;

			// The flush can sleep, which is why __blockdev_direct_IO defers completion for such
			// writes. The range end is inclusive, and a flush error replaces only a successful
			// result.
			if (dio_is_sync_file(file, dio->inode) && transferred > 0) {
				int err = vfs_fsync_range(file, offset, offset + transferred - 1,
							  (file->f_flags & __O_SYNC) ? 0 : 1);
				if (err < 0 && ret > 0)
					ret = err;
			}
		}
		dio->iocb->ki_complete(dio->iocb, (long)ret, 0);
	}
	kmem_cache_free(dio_cache, dio);
	return ret;
}

static void dio_aio_complete_work(struct work_struct *work)
{
	struct dio *dio = container_of(work, struct dio, complete_work);

	dio_complete(dio, dio->iocb->ki_pos, 0, true);
}

static int dio_bio_complete(struct dio *dio, struct bio *bio);

// The first failed bio's own error is the request's: a checksum mismatch (-EILSEQ) must reach the
// reader as such, not as a generic -EIO.
static void dio_note_error(struct dio *dio, int error)
{
	unsigned long flags;

	if (error >= 0)
		return;
	spin_lock_irqsave(&dio->bio_lock, flags);
	if (dio->io_error == 0)
		dio->io_error = error;
	spin_unlock_irqrestore(&dio->bio_lock, flags);
}

// The bio's own error is noted first so that the -EIO from dio_bio_complete cannot take its place.
// The reference goes last, because without it another completion could free dio.
static void dio_bio_end_aio(struct bio *bio, int error)
{
	struct dio *dio = (struct dio *)bio->bi_private;
	unsigned long remaining;
	unsigned long flags;

	dio_note_error(dio, error);
	dio_bio_complete(dio, bio);
	spin_lock_irqsave(&dio->bio_lock, flags);
	remaining = --dio->refcount;
	// An asynchronous request has a waiter when the submitter could not queue all of it and waits
	// instead.
	if (remaining == 1 && dio->waiter)
		wake_up_process(dio->waiter);
	spin_unlock_irqrestore(&dio->bio_lock, flags);
	if (remaining == 0) {
		// With no bytes transferred neither end_io nor the flush runs, so nothing needs the
		// workqueue.
		if (dio->result && dio->defer_completion) {
			INIT_WORK(&dio->complete_work, dio_aio_complete_work);
			queue_work(dio->inode->i_sb->s_dio_done_wq, &dio->complete_work);
		} else {
			dio_complete(dio, dio->iocb->ki_pos, 0, true);
		}
	}
}

// Only queues the bio for the submitter: releasing a read's pages may lock them and sleep, which a
// completion handler must not do. bi_private, no longer needed to find dio, becomes the list link.
static void dio_bio_end_io(struct bio *bio, int error)
{
	struct dio *dio = (struct dio *)bio->bi_private;
	unsigned long flags;

	dio_note_error(dio, error);
	spin_lock_irqsave(&dio->bio_lock, flags);
	bio->bi_private = dio->bio_list;
	dio->bio_list = bio;
	if (--dio->refcount == 1 && dio->waiter)
		wake_up_process(dio->waiter);
	spin_unlock_irqrestore(&dio->bio_lock, flags);
}

void dio_end_io(struct bio *bio, int error)
{
	struct dio *dio = (struct dio *)bio->bi_private;

	if (dio->is_async)
		dio_bio_end_aio(bio, error);
	else
		dio_bio_end_io(bio, error);
}

static inline void dio_bio_alloc(struct dio *dio, struct dio_submit *sdio,
				 struct block_device *bdev, u64 first_sector, int nr_vecs)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, (unsigned)nr_vecs);

	bio->bi_bdev = bdev;
	bio->bi_iter.bi_sector = first_sector;
	if (dio->is_async)
		bio->bi_end_io = dio_bio_end_aio;
	else
		bio->bi_end_io = dio_bio_end_io;
	sdio->bio = bio;
	// The bio starts at the gathered piece's file offset; dio_send_cur_page adds the bio's size to
	// this to test whether the next piece follows on.
	sdio->logical_offset_in_bio = sdio->cur_page_fs_offset;
}

static inline void dio_bio_submit(struct dio *dio, struct dio_submit *sdio)
{
	struct bio *bio = sdio->bio;
	unsigned long flags;

	bio->bi_private = dio;
	spin_lock_irqsave(&dio->bio_lock, flags);
	// Taken before submission, since the bio may complete at once and drop it.
	dio->refcount++;
	spin_unlock_irqrestore(&dio->bio_lock, flags);
	// An asynchronous read's pages are dirtied before it and, for those write-back cleaned
	// meanwhile, again after it (its completion cannot lock a page).
	if (dio->is_async && dio->rw == READ)
		bio_set_pages_dirty(bio);
	if (sdio->submit_io)
		sdio->submit_io(dio->rw, bio, dio->inode, sdio->logical_offset_in_bio);
	else
		submit_bio(dio->rw, bio);
	// From submission on the bio belongs to its completion and must not be reached from here.
	sdio->bio = nullptr;
	sdio->boundary = 0;
	sdio->logical_offset_in_bio = 0;
}

static inline void dio_cleanup(struct dio *dio, struct dio_submit *sdio)
{
	while (sdio->head < sdio->tail)
		put_page(dio->pages[sdio->head++]);
}

// The next finished bio of a synchronous request, sleeping for it; none when all are done.
static struct bio *dio_await_one(struct dio *dio)
{
	unsigned long flags;
	struct bio *bio = nullptr;

	spin_lock_irqsave(&dio->bio_lock, flags);
	while (dio->refcount > 1 && dio->bio_list == nullptr) {
		// State and waiter are set under bio_lock, where the handlers test waiter, so a completion
		// arriving before io_schedule still wakes this task.
		__set_current_state(TASK_UNINTERRUPTIBLE);
		dio->waiter = current;
		spin_unlock_irqrestore(&dio->bio_lock, flags);
		io_schedule();
		spin_lock_irqsave(&dio->bio_lock, flags);
		dio->waiter = nullptr;
	}
	if (dio->bio_list) {
		bio = dio->bio_list;
		dio->bio_list = (struct bio *)bio->bi_private;
	}
	spin_unlock_irqrestore(&dio->bio_lock, flags);
	return bio;
}

// Releases a finished bio and its pages. For an asynchronous read bio_check_pages_dirty takes over
// both; otherwise the references taken in dio_bio_add_page are dropped here.
static int dio_bio_complete(struct dio *dio, struct bio *bio)
{
	bool uptodate = bio_flagged(bio, BIO_F_UPTODATE);

	if (!uptodate)
		dio_note_error(dio, -EIO);
	if (dio->is_async && dio->rw == READ) {
		bio_check_pages_dirty(bio);
	} else {
		for (unsigned i = 0; i < bio->bi_vcnt; i++) {
			struct page *page = bio->bi_io_vec[i].bv_page;

			// Data read into user pages dirties them: their owner's copy changed.
			if (dio->rw == READ && !PageCompound(page))
				set_page_dirty_lock(page);
			put_page(page);
		}
		bio_put(bio);
	}
	return uptodate ? 0 : dio->io_error;
}

// Handlers of an asynchronous request leave bio_list empty, so for one this merely waits until
// refcount falls to 1.
static void dio_await_completion(struct dio *dio)
{
	struct bio *bio;

	do {
		bio = dio_await_one(dio);
		if (bio)
			dio_bio_complete(dio, bio);
	} while (bio);
}

static inline int dio_bio_reap(struct dio *dio, struct dio_submit *sdio)
{
	int ret = 0;

	// The first 64 calls only count and the 65th sweeps, so that a large synchronous request does
	// not hold all its finished bios and pages until the end. It never waits for I/O, and an error
	// found here stops submission.
	if (sdio->reap_counter++ >= 64) {
		// Testing without the lock is enough: handlers only add to the list, and the submitter
		// alone removes from it.
		while (dio->bio_list) {
			unsigned long flags;
			struct bio *bio;
			int ret2;

			spin_lock_irqsave(&dio->bio_lock, flags);
			bio = dio->bio_list;
			dio->bio_list = (struct bio *)bio->bi_private;
			spin_unlock_irqrestore(&dio->bio_lock, flags);
			ret2 = dio_bio_complete(dio, bio);
			if (ret == 0)
				ret = ret2;
		}
		sdio->reap_counter = 0;
	}
	return ret;
}

int sb_init_dio_done_wq(struct super_block *sb)
{
	struct workqueue_struct *old;
	struct workqueue_struct *wq = alloc_workqueue("dio/%s", WQ_MEM_RECLAIM, 0, sb->s_id);

	if (!wq)
		return -ENOMEM;
	// Two requests may both find no queue; the one that loses the exchange destroys its own and
	// uses the winner's.
	old = cmpxchg(&sb->s_dio_done_wq, (struct workqueue_struct *)nullptr, wq);
	if (old)
		destroy_workqueue(wq);
	return 0;
}

// The queue must exist before the request can complete, because dio_bio_end_aio queues on it
// without a check.
static int dio_set_defer_completion(struct dio *dio)
{
	struct super_block *sb = dio->inode->i_sb;

	if (dio->defer_completion)
		return 0;
	dio->defer_completion = true;
	if (!sb->s_dio_done_wq)
		return sb_init_dio_done_wq(sb);
	return 0;
}

static int get_more_blocks(struct dio *dio, struct dio_submit *sdio, struct buffer_head *map_bh)
{
	int ret;
	u64 fs_startblk, fs_endblk;
	unsigned long fs_count;
	int create;
	unsigned i_blkbits = sdio->blkbits + sdio->blkfactor;

	// A fault already met while pinning ends the request here, before more blocks are mapped.
	ret = dio->page_errors;
	if (ret == 0) {
		BUG_ON(sdio->block_in_file >= sdio->final_block_in_request);
		// Asks for the rest of the request in whole file-system blocks. With blkfactor 3,
		// block_in_file 10 and final block 25, the range is blocks 1 to 3, so fs_count is 3.
		fs_startblk = sdio->block_in_file >> sdio->blkfactor;
		fs_endblk = (sdio->final_block_in_request - 1) >> sdio->blkfactor;
		fs_count = (unsigned long)(fs_endblk - fs_startblk + 1);

		map_bh->b_state = 0;
		map_bh->b_size = fs_count << i_blkbits;

		create = dio->rw & WRITE;
		// Inside the file size nothing is allocated, so a hole comes back unmapped and
		// do_direct_IO returns -ENOTBLK for a write.
		if (dio->flags & DIO_SKIP_HOLES) {
			if (sdio->block_in_file < ((u64)i_size_read(dio->inode) >> sdio->blkbits))
				create = 0;
		}
		ret = (*sdio->get_block)(dio->inode, fs_startblk, map_bh, create);
		dio->private_ = map_bh->b_private;
		if (ret == 0 && buffer_defer_completion(map_bh))
			ret = dio_set_defer_completion(dio);
	}
	return ret;
}

static inline int dio_new_bio(struct dio *dio, struct dio_submit *sdio, u64 start_sector,
			      struct buffer_head *map_bh)
{
	int ret = dio_bio_reap(dio, sdio);

	if (ret)
		return ret;
	// Bio sectors are 512 bytes: with blkbits 12, block 10 is sector 80.
	u64 sector = start_sector << (sdio->blkbits - 9);
	int nr_pages = min(sdio->pages_in_io, bio_get_nr_vecs(map_bh->b_bdev));
	BUG_ON(nr_pages <= 0);
	dio_bio_alloc(dio, sdio, map_bh->b_bdev, sector, nr_pages);
	sdio->boundary = 0;
	return 0;
}

// Returns 1, with nothing counted or referenced, when the bio does not take the whole piece.
static inline int dio_bio_add_page(struct dio_submit *sdio)
{
	int ret = bio_add_page(sdio->bio, sdio->cur_page, sdio->cur_page_len, sdio->cur_page_offset);

	if (ret == (int)sdio->cur_page_len) {
		if ((sdio->cur_page_len + sdio->cur_page_offset) == PAGE_SIZE)
			sdio->pages_in_io--;
		get_page(sdio->cur_page);
		sdio->final_block_in_bio =
			sdio->cur_page_block + (sdio->cur_page_len >> sdio->blkbits);
		return 0;
	}
	return 1;
}

static inline int dio_send_cur_page(struct dio *dio, struct dio_submit *sdio,
				    struct buffer_head *map_bh)
{
	int ret = 0;

	if (sdio->bio) {
		loff_t cur_offset = sdio->cur_page_fs_offset;
		loff_t bio_next_offset = sdio->logical_offset_in_bio + sdio->bio->bi_iter.bi_size;

		// A bio stays contiguous both on the device and in the file.
		if (sdio->final_block_in_bio != sdio->cur_page_block || cur_offset != bio_next_offset)
			dio_bio_submit(dio, sdio);
	}
	if (sdio->bio == nullptr) {
		ret = dio_new_bio(dio, sdio, sdio->cur_page_block, map_bh);
		if (ret)
			goto out;
	}
	// A full bio is submitted and the piece goes into a fresh one, which must accept it.
	if (dio_bio_add_page(sdio) != 0) {
		dio_bio_submit(dio, sdio);
		ret = dio_new_bio(dio, sdio, sdio->cur_page_block, map_bh);
		if (ret == 0) {
			ret = dio_bio_add_page(sdio);
			BUG_ON(ret != 0);
		}
	}
out:
	return ret;
}

// Remembers the new piece and sends the one gathered before it, so the last piece stays in
// cur_page until __blockdev_direct_IO sends it.
static inline int submit_page_section(struct dio *dio, struct dio_submit *sdio, struct page *page,
				      unsigned offset, unsigned len, u64 blocknr,
				      struct buffer_head *map_bh)
{
	int ret = 0;

	if (dio->rw & WRITE)
		current->ioac.write_bytes += len;
	// Merges a piece that continues both in the page and on the device. With 512-byte blocks, 1024
	// bytes at offset 0 and block 100 are extended by a piece at offset 1024 and block 102.
	if (sdio->cur_page == page && sdio->cur_page_offset + sdio->cur_page_len == offset &&
	    sdio->cur_page_block + (sdio->cur_page_len >> sdio->blkbits) == blocknr) {
		sdio->cur_page_len += len;
		goto out;
	}
	if (sdio->cur_page) {
		ret = dio_send_cur_page(dio, sdio, map_bh);
		put_page(sdio->cur_page);
		sdio->cur_page = nullptr;
		if (ret)
			return ret;
	}
	get_page(page);
	sdio->cur_page = page;
	sdio->cur_page_offset = offset;
	sdio->cur_page_len = len;
	sdio->cur_page_block = blocknr;
	// Correct only because do_direct_IO advances block_in_file after this call.
	sdio->cur_page_fs_offset = (loff_t)sdio->block_in_file << sdio->blkbits;
out:
	if (sdio->boundary) {
		ret = dio_send_cur_page(dio, sdio, map_bh);
		if (sdio->bio)
			dio_bio_submit(dio, sdio);
		put_page(sdio->cur_page);
		sdio->cur_page = nullptr;
	}
	return ret;
}

// Zeroes the parts of a newly allocated file-system block outside the request: at the first
// mapped piece (start) or after the last (end).
static inline void dio_zero_block(struct dio *dio, struct dio_submit *sdio, int end,
				  struct buffer_head *map_bh)
{
	unsigned dio_blocks_per_fs_block;
	unsigned this_chunk_blocks;
	unsigned this_chunk_bytes;
	struct page *page;

	sdio->start_zero_done = 1;
	// With equal sizes no block is partly covered, and an already allocated block keeps the data
	// around the request.
	if (!sdio->blkfactor || !buffer_new(map_bh))
		return;
	dio_blocks_per_fs_block = 1U << sdio->blkfactor;
	// With blkfactor 3 and block_in_file 11, the remainder is 3: three blocks are zeroed at the
	// start, or 8 - 3 = 5 at the end.
	this_chunk_blocks = (unsigned)(sdio->block_in_file & (dio_blocks_per_fs_block - 1));
	if (!this_chunk_blocks)
		return;
	if (end)
		this_chunk_blocks = dio_blocks_per_fs_block - this_chunk_blocks;
	this_chunk_bytes = this_chunk_blocks << sdio->blkbits;
	page = dio_zero_page();
	if (submit_page_section(dio, sdio, page, 0, this_chunk_bytes, sdio->next_block_for_io,
				map_bh))
		return;
	sdio->next_block_for_io += this_chunk_blocks;
}

// Walks the request page by page and mapping by mapping. Returns 0 when done or at end of file,
// -ENOTBLK for a write into a hole, or another negative error; whatever was gathered stays in sdio
// for the caller to send.
static int do_direct_IO(struct dio *dio, struct dio_submit *sdio, struct buffer_head *map_bh)
{
	const unsigned blkbits = sdio->blkbits;
	int ret = 0;

	while (sdio->block_in_file < sdio->final_block_in_request) {
		struct page *page;
		size_t from, to;

		page = dio_get_page(dio, sdio);
		if (IS_ERR(page)) {
			ret = (int)PTR_ERR(page);
			goto out;
		}
		from = sdio->head ? 0 : sdio->from;
		to = (sdio->head == sdio->tail - 1) ? sdio->to : PAGE_SIZE;
		sdio->head++;

		while (from < to) {
			unsigned this_chunk_bytes;
			unsigned this_chunk_blocks;
			unsigned u;

			if (sdio->blocks_available == 0) {
				unsigned long blkmask;
				unsigned long dio_remainder;

				ret = get_more_blocks(dio, sdio, map_bh);
				if (ret) {
					put_page(page);
					goto out;
				}
				// blocks_available stays 0 for a hole, so each of its blocks is looked up again.
				if (!buffer_mapped(map_bh))
					goto do_holes;
				sdio->blocks_available = (unsigned)(map_bh->b_size >> sdio->blkbits);
				sdio->next_block_for_io = map_bh->b_blocknr << sdio->blkfactor;
				if (buffer_new(map_bh)) {
					// A stale cached copy of a reallocated block must never be
					// written over the new data.
					unsigned long nfs = map_bh->b_size >> (blkbits + sdio->blkfactor);
					for (unsigned long i = 0; i < nfs; i++)
						unmap_underlying_metadata(map_bh->b_bdev,
									  map_bh->b_blocknr + i);
				}
				if (!sdio->blkfactor)
					goto do_holes;
				blkmask = (1UL << sdio->blkfactor) - 1;
				dio_remainder = (unsigned long)(sdio->block_in_file & blkmask);
				// A new block is entered at its start so that dio_zero_block can zero the head and
				// then advance. With b_blocknr 50, blkfactor 3 and block_in_file 11, an old block
				// gives 400 + 3 = 403, a new one 400.
				if (!buffer_new(map_bh))
					sdio->next_block_for_io += dio_remainder;
				sdio->blocks_available -= (unsigned)dio_remainder;
			}
do_holes:
			if (!buffer_mapped(map_bh)) {
				loff_t i_size_aligned;

				// A write into a hole falls back to the buffered path.
				if (dio->rw & WRITE) {
					put_page(page);
					return -ENOTBLK;
				}
				// The size is rounded up so that a partial last block is still read: 5000 bytes in
				// 512-byte blocks become 5120, and the read stops at block 10.
				i_size_aligned = ALIGN(i_size_read(dio->inode), (loff_t)1 << blkbits);
				if (sdio->block_in_file >= (u64)(i_size_aligned >> blkbits)) {
					put_page(page);
					goto out;
				}
				// A hole reads as zeros, counted in result without any I/O.
				zero_user(page, (unsigned)from, 1U << blkbits);
				sdio->block_in_file++;
				from += 1U << blkbits;
				dio->result += 1 << blkbits;
				goto next_block;
			}
			if (unlikely(sdio->blkfactor && !sdio->start_zero_done))
				dio_zero_block(dio, sdio, 0, map_bh);

			// The chunk is the smallest of what is left in the page, the mapping and the request.
			u = (unsigned)((to - from) >> blkbits);
			this_chunk_blocks = sdio->blocks_available;
			if (this_chunk_blocks > u)
				this_chunk_blocks = u;
			u = (unsigned)(sdio->final_block_in_request - sdio->block_in_file);
			if (this_chunk_blocks > u)
				this_chunk_blocks = u;
			this_chunk_bytes = this_chunk_blocks << blkbits;
			BUG_ON(this_chunk_bytes == 0);
			// The boundary applies to the mapping's last block, so it counts only when this chunk
			// uses the mapping up.
			if (this_chunk_blocks == sdio->blocks_available)
				sdio->boundary = buffer_boundary(map_bh);
			ret = submit_page_section(dio, sdio, page, (unsigned)from, this_chunk_bytes,
						  sdio->next_block_for_io, map_bh);
			if (ret) {
				put_page(page);
				goto out;
			}
			sdio->next_block_for_io += this_chunk_blocks;
			sdio->block_in_file += this_chunk_blocks;
			from += this_chunk_bytes;
			dio->result += this_chunk_bytes;
			sdio->blocks_available -= this_chunk_blocks;
next_block:
			BUG_ON(sdio->block_in_file > sdio->final_block_in_request);
			if (sdio->block_in_file == sdio->final_block_in_request)
				break;
		}
		// Drops the pinning reference; cur_page and the bios hold their own.
		put_page(page);
	}
out:
	return ret;
}

static inline int drop_refcount(struct dio *dio)
{
	unsigned long flags;
	int ret2;

	spin_lock_irqsave(&dio->bio_lock, flags);
	ret2 = (int)--dio->refcount;
	spin_unlock_irqrestore(&dio->bio_lock, flags);
	return ret2;
}


// Returns the byte count, a negative error, or -EIOCBQUEUED when the last bio's completion will
// report the result. A count below the request tells the caller where direct I/O stopped.
ssize_t __blockdev_direct_IO(struct kiocb *iocb, struct inode *inode, struct block_device *bdev,
			     struct iov_iter *iter, loff_t offset, get_block_t get_block,
			     dio_iodone_t end_io, dio_submit_t submit_io, int flags)
{
	unsigned i_blkbits = inode->i_blkbits;
	unsigned blkbits = i_blkbits;
	unsigned blocksize_mask = (1U << blkbits) - 1;
	ssize_t retval = -EINVAL;
	size_t count = iov_iter_count(iter);
	loff_t end = offset + (loff_t)count;
	struct dio *dio;
	struct dio_submit sdio = {};
	struct buffer_head map_bh = {};
	struct blk_plug plug;
	// Combining the values lets one mask check them all. Offset 512 fails against 4096-byte blocks
	// (512 & 4095 is not 0), but passes when the device uses 512.
	unsigned long align = (unsigned long)offset | iov_iter_alignment(iter);

	if (align & blocksize_mask) {
		if (bdev)
			blkbits = (unsigned)ilog2(bdev_lbs(bdev));
		blocksize_mask = (1U << blkbits) - 1;
		if (!bdev || (align & blocksize_mask))
			goto out;
	}
	if (iov_iter_rw(iter) == READ && !count)
		return 0;

	dio = (struct dio *)kmem_cache_alloc(dio_cache, GFP_KERNEL);
	retval = -ENOMEM;
	if (!dio)
		goto out;
	memset(dio, 0, offsetof(struct dio, pages));
	dio->flags = flags;
	dio->inode = inode;
	if ((dio->flags & DIO_LOCKING) && iov_iter_rw(iter) == READ) {
		struct address_space *mapping = iocb->ki_filp->f_mapping;

		// Dirty cached pages must reach the device before it is read. The lock is held until all
		// bios are submitted.
		inode_lock(inode);
		retval = filemap_write_and_wait_range(mapping, offset, end - 1);
		if (retval) {
			inode_unlock(inode);
			kmem_cache_free(dio_cache, dio);
			goto out;
		}
	}
	// An asynchronous write that extends the file completes before the call returns: the
	// size update must not run before the data is there.
	dio->is_async = iocb->ki_complete != nullptr &&
			!((iov_iter_rw(iter) == WRITE) && !(dio->flags & DIO_ASYNC_EXTEND) &&
			  end > i_size_read(inode));
	dio->rw = iov_iter_rw(iter) == WRITE ? (WRITE | (1 << __REQ_SYNC)) : READ;
	if (dio->is_async && iov_iter_rw(iter) == WRITE &&
	    dio_is_sync_file(iocb->ki_filp, inode)) {
		retval = dio_set_defer_completion(dio);
		if (retval) {
			kmem_cache_free(dio_cache, dio);
			goto out;
		}
	}
	if (!(dio->flags & DIO_SKIP_DIO_COUNT))
		atomic_inc(&inode->i_dio_count);

	retval = 0;
	sdio.blkbits = blkbits;
	sdio.blkfactor = i_blkbits - blkbits;
	sdio.block_in_file = (u64)offset >> blkbits;
	sdio.get_block = get_block;
	dio->end_io = end_io;
	sdio.submit_io = submit_io;
	sdio.final_block_in_bio = ~0ULL;
	sdio.next_block_for_io = ~0ULL;
	dio->iocb = iocb;
	dio->i_size = i_size_read(inode);
	spin_lock_init(&dio->bio_lock);
	// The submitter's own reference keeps dio alive when bios complete while others are still
	// being built.
	dio->refcount = 1;
	sdio.iter = iter;
	sdio.final_block_in_request = (u64)end >> blkbits;
	// Room for the zero page at either end of the request.
	if (unlikely(sdio.blkfactor))
		sdio.pages_in_io = 2;
	sdio.pages_in_io += iov_iter_npages(iter, INT_MAX);

	blk_start_plug(&plug);
	retval = do_direct_IO(dio, &sdio, &map_bh);
	if (retval)
		dio_cleanup(dio, &sdio);
	// The bytes before the hole still count, so the write comes back short instead of failing.
	if (retval == -ENOTBLK)
		retval = 0;
	// Must come before the last send, as the tail zeroes go through cur_page too.
	dio_zero_block(dio, &sdio, 1, &map_bh);
	if (sdio.cur_page) {
		ssize_t ret2 = dio_send_cur_page(dio, &sdio, &map_bh);

		if (retval == 0)
			retval = ret2;
		put_page(sdio.cur_page);
		sdio.cur_page = nullptr;
	}
	if (sdio.bio)
		dio_bio_submit(dio, &sdio);
	blk_finish_plug(&plug);
	dio_cleanup(dio, &sdio);

	if (iov_iter_rw(iter) == READ && (dio->flags & DIO_LOCKING))
		inode_unlock(dio->inode);

	BUG_ON(retval == -EIOCBQUEUED);
	// Queued only if submission succeeded and, for a write, covered every byte; a short write is
	// waited for so that the caller learns the count.
	if (dio->is_async && retval == 0 && dio->result &&
	    (iov_iter_rw(iter) == READ || dio->result == (ssize_t)count))
		retval = -EIOCBQUEUED;
	else
		dio_await_completion(dio);

	// If references remain, a completion may free dio at any moment, so only retval is used after
	// this.
	if (drop_refcount(dio) == 0)
		retval = dio_complete(dio, offset, retval, false);
out:
	return retval;
}

void __init dio_init(void)
{
	// SLAB_PANIC stops the boot on failure, so the result needs no check.
	dio_cache = kmem_cache_create("dio", sizeof(struct dio), 64, SLAB_PANIC, nullptr);
}
