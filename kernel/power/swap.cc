// The hibernation image in a swap area: the snapshot stream goes into free slots of the resume
// area, listed by a chain of swap-map pages whose first page the area's header names; the header
// keeps the area's own swap signature so that it turns back into plain swap once the image is
// read or dropped. By default the stream is compressed in blocks of 32 pages by worker threads
// while another thread checksums it.
//
// Everything here runs in the task that hibernates or resumes, with every other task frozen;
// only the worker threads run beside it, and they share nothing but their own records.
#include "power.h"

#include <norvo/atomic.h>
#include <norvo/bio.h>
#include <norvo/blkdev.h>
#include <norvo/crc32.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/fs.h>
#include <norvo/genhd.h>
#include <norvo/gfp.h>
#include <norvo/highmem.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/kthread.h>
#include <norvo/mm.h>
#include <norvo/pagemap.h>
#include <norvo/panic.h>
#include <norvo/printk.h>
#include <norvo/rbtree.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/swap.h>
#include <norvo/swapops.h>
#include <norvo/timekeeping.h>
#include <norvo/vmalloc.h>
#include <norvo/vmstat.h>
#include <norvo/wait.h>
#include <crypto/compress.h>

#include "swap.h"

// One page shared by marking, checking, reading and unmarking. The image, flags and crc32 fields
// that swsusp_check reads in must survive until get_swap_reader and load_image_lzo have used them.
static struct swsusp_header *swsusp_header;
// NULL while the resume device is not open.
static struct block_device *hib_resume_bdev;
// Remembered so that swsusp_close can release the device with the mode it was opened with.
static fmode_t hib_resume_mode;
// Swap type of the resume area; swsusp_swap_check sets it, and slot allocation and freeing depend
// on it.
static unsigned short root_swap = 0xffff;

// The names are from the stream's side: the image writer calls read_next to get a page to store,
// and the image reader calls write_next to get a buffer to fill.
static const struct swsusp_stream_ops snapshot_stream = {
	.image_size = snapshot_get_image_size,
	.read_next = snapshot_read_next,
	.write_next = snapshot_write_next,
	.write_finalize = snapshot_write_finalize,
	.image_loaded = snapshot_image_loaded,
};
const struct swsusp_stream_ops *swsusp_stream = &snapshot_stream;

// ---- the slots taken for the image ----------------------------------------------------------

struct swsusp_extent {
	struct rb_node node;
	// Both ends are inclusive, so a single slot has start equal to end.
	unsigned long start;
	unsigned long end;
};

static struct rb_root swsusp_extents = RB_ROOT;

// Records one more slot; false when it is already recorded or no record can be had.
static bool swsusp_extents_insert(unsigned long swap_offset)
{
	struct rb_node **p = &swsusp_extents.rb_node, *parent = NULL;
	struct swsusp_extent *ext;

	// With 10 to 12 recorded, slot 13 or slot 9 just widens that extent, while slot 20 needs a new
	// node. Extents that come to touch are not merged: adding 13 between 10 to 12 and 14 to 15
	// widens whichever the search meets first, and the tree order still holds.
	while (*p) {
		ext = rb_entry(*p, struct swsusp_extent, node);
		parent = *p;
		if (swap_offset < ext->start) {
			if (swap_offset == ext->start - 1) {
				ext->start--;
				return true;
			}
			p = &(*p)->rb_left;
		} else if (swap_offset > ext->end) {
			if (swap_offset == ext->end + 1) {
				ext->end++;
				return true;
			}
			p = &(*p)->rb_right;
		} else {
			return false;
		}
	}
	ext = (struct swsusp_extent *)kzalloc(sizeof(*ext), GFP_KERNEL);
	if (!ext)
		return false;
	ext->start = swap_offset;
	ext->end = swap_offset;
	rb_link_node(&ext->node, parent, p);
	rb_insert_color(&ext->node, &swsusp_extents);
	return true;
}

// Takes a free slot, records it for free_all_swap_pages and returns its page index on the device,
// or 0 on failure, which write_page turns into -ENOSPC.
u64 alloc_swapdev_block(int swap)
{
	swp_entry_t entry = get_swap_page_of_type(swap);
	unsigned long offset;

	if (!entry.val)
		return 0;
	offset = swp_offset(entry);
	// A slot without a record could not be found again when the image is dropped, so it is given
	// back at once.
	if (!swsusp_extents_insert(offset)) {
		swap_free(entry);
		return 0;
	}
	return swapdev_block(swap, offset);
}

void free_all_swap_pages(int swap)
{
	struct rb_node *node;

	// Takes the root until the tree is empty, so a call with nothing recorded does nothing and a
	// repeated call cannot free a slot twice.
	while ((node = swsusp_extents.rb_node)) {
		struct swsusp_extent *ext = rb_entry(node, struct swsusp_extent, node);

		rb_erase(node, &swsusp_extents);
		for (unsigned long offset = ext->start; offset <= ext->end; offset++)
			swap_free(swp_entry((unsigned long)swap, offset));
		kfree(ext);
	}
}

int swsusp_swap_in_use(void)
{
	return !RB_EMPTY_ROOT(&swsusp_extents);
}

// ---- page I/O to the resume device ----------------------------------------------------------

struct hib_bio_batch {
	struct bio *head;
};

static void hib_end_io(struct bio *bio, int err)
{
	// Each bio carries exactly one page, so the first vector is the whole request.
	struct page *page = bio->bi_io_vec[0].bv_page;

	if (err) {
		SetPageError(page);
		ClearPageUptodate(page);
	} else {
		SetPageUptodate(page);
	}
	// Unlocking is what releases the waiters, so the outcome must be in the page flags before
	// this. The put drops the submitter's first reference; the waiter holds another.
	unlock_page(page);
	bio_put(bio);
}

// A page whose request failed: the completion left it not up to date or marked in error.
static int hib_page_error(struct page *page)
{
	return (!PageUptodate(page) || PageError(page)) ? -EIO : 0;
}

static int submit(int rw, struct block_device *bdev, u64 page_off, struct page *page,
		  struct bio **bio_chain)
{
	// The block layer counts in sectors of 512 bytes: with 4 KiB pages, page 10 starts at sector
	// 80.
	const sector_t sector = (sector_t)(page_off * (PAGE_SIZE >> 9));
	struct bio *bio = bio_alloc(__GFP_WAIT | __GFP_HIGH, 1);
	int error;

	if (!bio)
		return -ENOMEM;
	bio->bi_iter.bi_sector = sector;
	bio->bi_bdev = bdev;
	bio->bi_end_io = hib_end_io;
	if (bio_add_page(bio, page, PAGE_SIZE, 0) < (int)PAGE_SIZE) {
		printk(KERN_ERR "PM: Adding page to bio failed at %llu\n", (unsigned long long)sector);
		bio_put(bio);
		return -EFAULT;
	}
	// The page stays locked while the request is in flight. Clearing both flags first keeps the
	// result of an earlier transfer from being taken for this one.
	lock_page(page);
	ClearPageError(page);
	ClearPageUptodate(page);
	// The waiter looks at the page after the completion has dropped its own reference.
	bio_get(bio);
	submit_bio(rw | REQ_SYNC, bio);
	// Without a chain the call is synchronous and returns the transfer's own result. With a chain,
	// 0 just means submitted, and the result comes from hib_wait_on_bio_chain.
	if (!bio_chain) {
		wait_on_page_locked(page);
		error = hib_page_error(page);
		bio_put(bio);
		// A lost header or page must fail the image rather than pass for written or read.
		return error;
	}
	// The chain's wait drops one page reference per bio. A read buffer still belongs to the
	// caller, so it needs an extra one; a written page is a private copy whose sole reference
	// passes to the chain.
	if (rw == READ)
		get_page(page);
	// The private field links the chain, newest bio first.
	bio->bi_private = *bio_chain;
	*bio_chain = bio;
	return 0;
}

int hib_bio_read_page(u64 page_off, void *addr, struct bio **bio_chain)
{
	return submit(READ, hib_resume_bdev, page_off, virt_to_page(addr), bio_chain);
}

int hib_bio_write_page(u64 page_off, void *addr, struct bio **bio_chain)
{
	return submit(WRITE, hib_resume_bdev, page_off, virt_to_page(addr), bio_chain);
}

// Waits for every bio even after one has failed, since their pages may be reused or freed as soon
// as this returns. The result is -EIO if at least one failed, and 0 for an empty chain.
int hib_wait_on_bio_chain(struct bio **bio_chain)
{
	struct bio *bio = *bio_chain, *next;
	int ret = 0;

	for (; bio; bio = next) {
		struct page *page = bio->bi_io_vec[0].bv_page;

		// Read before the put below, which may free the bio.
		next = (struct bio *)bio->bi_private;
		wait_on_page_locked(page);
		if (hib_page_error(page))
			ret = -EIO;
		put_page(page);
		bio_put(bio);
	}
	*bio_chain = NULL;
	return ret;
}

// ---- the header ------------------------------------------------------------------------------

static int __init swsusp_header_init(void)
{
	// A whole page of its own, because submit turns the address into a page and transfers
	// PAGE_SIZE bytes.
	swsusp_header = (struct swsusp_header *)__get_free_page(GFP_KERNEL);
	if (!swsusp_header)
		panic("Could not allocate memory for swsusp_header\n");
	return 0;
}
core_initcall(swsusp_header_init);

static bool is_swap_sig(const char *sig)
{
	// The signatures are compared as 10 raw bytes; they need no terminator on disk.
	return !memcmp(SWAP_SIG_V1, sig, 10) || !memcmp(SWAP_SIG_V2, sig, 10);
}

static bool is_hib_sig(const char *sig)
{
	return !memcmp(HIBERNATE_SIG, sig, 10);
}

// Makes the image findable, so it has to be the last write: until then the header still says plain
// swap, and an interrupted hibernation leaves nothing to resume from.
static int mark_swapfiles(struct swap_map_handle *handle, unsigned int flags)
{
	int error;

	error = hib_bio_read_page(swsusp_resume_block, swsusp_header, NULL);
	// A header that could not be read is not rewritten from a stale buffer.
	if (error)
		return error;
	// Also turns away an area that is already marked, where saving the signature would replace the
	// original one with the hibernation one.
	if (!is_swap_sig(swsusp_header->sig)) {
		printk(KERN_ERR "PM: Swap header not found!\n");
		return -ENODEV;
	}
	memcpy(swsusp_header->orig_sig, swsusp_header->sig, 10);
	memcpy(swsusp_header->sig, HIBERNATE_SIG, 10);
	// Despite its name, first_sector is a page index on the device, in the same unit as the map
	// entries.
	swsusp_header->image = handle->first_sector;
	swsusp_header->flags = flags;
	if (flags & IMAGE_FLAG_CRC32)
		swsusp_header->crc32 = handle->crc32;
	return hib_bio_write_page(swsusp_resume_block, swsusp_header, NULL);
}

// ---- the writer -------------------------------------------------------------------------------

static unsigned long low_free_pages(void)
{
	// High memory is left out because the copies made by write_page come from __get_free_page,
	// which cannot use it.
	return global_page_state(NR_FREE_PAGES) - nr_free_highpages();
}

static void release_swap_writer(struct swap_map_handle *handle)
{
	if (handle->cur)
		free_page((unsigned long)handle->cur);
	handle->cur = NULL;
}

static int swsusp_swap_check(void)
{
	int res;

	// The result is the swap type when not negative, and the device is returned through the last
	// argument.
	res = swap_type_of(swsusp_resume_device, swsusp_resume_block, &hib_resume_bdev);
	if (res < 0)
		return res;
	root_swap = (unsigned short)res;
	res = blkdev_get(hib_resume_bdev, FM_WRITE, NULL);
	if (res) {
		hib_resume_bdev = NULL;
		return res;
	}
	hib_resume_mode = FM_WRITE;
	res = set_blocksize(hib_resume_bdev, PAGE_SIZE);
	if (res < 0) {
		blkdev_put(hib_resume_bdev, FM_WRITE);
		hib_resume_bdev = NULL;
	}
	return res;
}

static int get_swap_writer(struct swap_map_handle *handle)
{
	int ret;

	ret = swsusp_swap_check();
	if (ret) {
		if (ret != -ENOSPC)
			printk(KERN_ERR "PM: Cannot find swap device, try swapon -a.\n");
		goto err_log;
	}
	handle->cur = (struct swap_map_page *)get_zeroed_page(GFP_KERNEL);
	if (!handle->cur) {
		ret = -ENOMEM;
		goto err_close;
	}
	// The first map page gets its slot before any data is written, as the header will have to name
	// it; the page itself is written once it is full or at the end.
	handle->cur_swap = alloc_swapdev_block(root_swap);
	if (!handle->cur_swap) {
		ret = -ENOSPC;
		goto err_rel;
	}
	handle->k = 0;
	// Batched writes may use up half of the low memory that is free now before swap_write_page
	// waits for them.
	handle->reqd_free_pages = low_free_pages() / 2;
	handle->first_sector = handle->cur_swap;
	return 0;
err_rel:
	release_swap_writer(handle);
err_close:
	swsusp_close_mode(FM_WRITE);
err_log:
	printk(KERN_ERR "PM: Cannot get swap writer\n");
	return ret;
}

// With a chain the buffer is copied first, so the caller may refill it at once; without one the
// buffer is written directly and the call waits.
static int write_page(void *buf, u64 offset, struct bio **bio_chain)
{
	void *src;
	int ret;

	if (!offset)
		return -ENOSPC;
	if (!bio_chain)
		return hib_bio_write_page(offset, buf, NULL);
	src = (void *)__get_free_page(__GFP_WAIT | __GFP_NOWARN | __GFP_NORETRY);
	if (!src) {
		// Waiting for the chain frees the copies already written, which makes the second
		// allocation more likely to succeed.
		ret = hib_wait_on_bio_chain(bio_chain);
		if (ret)
			return ret;
		src = (void *)__get_free_page(__GFP_WAIT | __GFP_NOWARN | __GFP_NORETRY);
	}
	if (!src) {
		WARN_ON_ONCE(1);
		// With no page for a copy, the caller's buffer is written synchronously, which is slower
		// but needs no memory for the data.
		return hib_bio_write_page(offset, buf, NULL);
	}
	memcpy(src, buf, PAGE_SIZE);
	// The chain's wait drops the copy's last reference.
	return hib_bio_write_page(offset, src, bio_chain);
}

int swap_write_page(struct swap_map_handle *handle, void *buf, struct bio **bio_chain)
{
	u64 offset;
	int error;

	if (!handle->cur)
		return -EINVAL;
	offset = alloc_swapdev_block(root_swap);
	error = write_page(buf, offset, bio_chain);
	if (error)
		return error;
	// An entry is recorded once its write has been accepted, so a failed page leaves no entry
	// behind.
	handle->cur->entries[handle->k++] = offset;
	if (handle->k >= MAP_PAGE_ENTRIES) {
		// The next map page needs its slot now, because the current one stores that address and is
		// about to go out.
		offset = alloc_swapdev_block(root_swap);
		if (!offset)
			return -ENOSPC;
		handle->cur->next_swap = offset;
		error = write_page(handle->cur, handle->cur_swap, bio_chain);
		if (error)
			return error;
		// A zero entry marks the end of the list for the reader, so nothing from the previous map
		// page may remain. If the image ends exactly here, the last map page is simply empty.
		clear_page(handle->cur);
		handle->cur_swap = offset;
		handle->k = 0;
		// Checked once per map page. If 1000 low pages were free, the limit is 500; on reaching it
		// the writer waits for the chain, which frees the copies, and sets a new limit from what
		// is free then.
		if (bio_chain && low_free_pages() <= handle->reqd_free_pages) {
			error = hib_wait_on_bio_chain(bio_chain);
			if (error)
				return error;
			handle->reqd_free_pages = low_free_pages() / 2;
		}
	}
	return 0;
}

static int flush_swap_writer(struct swap_map_handle *handle)
{
	// Written without a chain, so its own result is known before the header is marked.
	if (handle->cur && handle->cur_swap)
		return write_page(handle->cur, handle->cur_swap, NULL);
	return -EINVAL;
}

static int swap_writer_finish(struct swap_map_handle *handle, unsigned int flags, int error)
{
	if (!error) {
		// An image whose last map page is lost cannot be read back; it must not be marked.
		error = flush_swap_writer(handle);
		if (!error) {
			printk(KERN_INFO "PM: S");
			error = mark_swapfiles(handle, flags);
			printk(KERN_CONT "|\n");
		}
	}
	// After success the slots stay taken, because they hold the image; swsusp_unmark releases them
	// if it is not to be used.
	if (error)
		free_all_swap_pages(root_swap);
	release_swap_writer(handle);
	swsusp_close_mode(FM_WRITE);
	return error;
}

// Progress lines at every tenth of the stream.
static void report_progress(unsigned int nr_pages, unsigned int m, const char *what)
{
	// For 1000 pages m is 100, so page 300 prints 30%. The callers keep m at 1 or more, which
	// avoids a division by zero for small images.
	if (!(nr_pages % m))
		printk(KERN_INFO "PM: Image %s progress: %3d%%\n", what, nr_pages / m * 10);
}

// The end of a batched write or read: waits for the chain, whose error counts when there was
// none before, and reports the outcome and the speed.
static int chain_done(struct bio **bio, int ret, u64 start, unsigned int nr_pages, bool write)
{
	// Waits even when ret already holds an error, as bios may still be in flight.
	int err2 = hib_wait_on_bio_chain(bio);
	u64 stop = ktime_get_ns();

	if (!ret)
		ret = err2;
	if (!ret)
		printk(KERN_INFO "PM: Image %s done.\n", write ? "saving" : "loading");
	swsusp_show_speed(start, stop, nr_pages, write ? "Wrote" : "Read");
	return ret;
}

static int save_image(struct swap_map_handle *handle, struct snapshot_handle *snapshot,
		      unsigned int nr_to_write)
{
	struct bio *bio = NULL;
	unsigned int m, nr_pages = 0;
	int ret;
	u64 start;

	printk(KERN_INFO "PM: Saving image data pages (%u pages)...\n", nr_to_write);
	m = max(nr_to_write / 10, 1u);
	start = ktime_get_ns();
	for (;;) {
		// Positive means a page is ready, 0 means the stream has ended, and negative is an error;
		// the last two leave the loop with ret as the outcome.
		ret = swsusp_stream->read_next(snapshot);
		if (ret <= 0)
			break;
		ret = swap_write_page(handle, data_of(*snapshot), &bio);
		if (ret)
			break;
		report_progress(nr_pages, m, "saving");
		nr_pages++;
	}
	ret = chain_done(&bio, ret, start, nr_to_write, true);
	return ret;
}

// ---- the compressed stream: worker threads ------------------------------------------------

#define LZO_THREADS 3
#define LZO_UNC_PAGES 32
#define LZO_UNC_SIZE (LZO_UNC_PAGES * PAGE_SIZE)
// Each block starts with its compressed length, which tells the reader how many pages to fetch.
#define LZO_HEADER sizeof(u32)
// Room for a block that grows under compression, plus the length, rounded up to whole pages
// because the buffer is written and filled page by page.
#define LZO_CMP_PAGES DIV_ROUND_UP(lzo1x_worst_compress(LZO_UNC_SIZE) + LZO_HEADER, PAGE_SIZE)
#define LZO_CMP_SIZE (LZO_CMP_PAGES * PAGE_SIZE)

// One compression or decompression thread and its buffers.
struct cmp_data {
	struct task_struct *thr;
	// The owner sets ready to hand over a round, and the worker sets stop when the round is
	// finished; stop is not a request to exit, which goes through kthread_stop. The buffers belong
	// to the worker between the two.
	atomic_t ready;
	atomic_t stop;
	int ret;
	wait_queue_head_t go;
	wait_queue_head_t done;
	size_t unc_len;
	size_t cmp_len;
	unsigned char unc[LZO_UNC_SIZE];
	unsigned char cmp[LZO_CMP_SIZE];
	struct crypto_comp *tfm;
};

struct crc_data {
	struct task_struct *thr;
	atomic_t ready;
	atomic_t stop;
	// How many buffers hold data in this round; a short last round leaves the others with old
	// contents that must not be summed.
	unsigned int run_threads;
	wait_queue_head_t go;
	wait_queue_head_t done;
	u32 *crc32;
	// These point into the workers' cmp_data records, so the checksum thread must be gone before
	// those are freed.
	size_t *unc_len[LZO_THREADS];
	unsigned char *unc[LZO_THREADS];
};

// Sleeps until work is posted; false when asked to stop, after telling the owner so.
static bool worker_wait(atomic_t *ready, atomic_t *stop, wait_queue_head_t *go,
			wait_queue_head_t *done, struct task_struct **thr, int *ret)
{
	cond_resched();
	wait_event(*go, atomic_read(ready) || kthread_should_stop());
	// A stop request wins over posted work. Setting stop here as well keeps an owner from waiting
	// for a round that will not run.
	if (kthread_should_stop()) {
		*thr = NULL;
		if (ret)
			*ret = -1;
		atomic_set(stop, 1);
		wake_up(done);
		return false;
	}
	// Cleared before the work starts, so that the next post is not wiped out.
	atomic_set(ready, 0);
	return true;
}

static void worker_done(atomic_t *stop, wait_queue_head_t *done)
{
	atomic_set(stop, 1);
	wake_up(done);
}

static int crc32_threadfn(void *data)
{
	struct crc_data *d = (struct crc_data *)data;

	while (worker_wait(&d->ready, &d->stop, &d->go, &d->done, &d->thr, NULL)) {
		// The checksum runs on from round to round over the uncompressed data in buffer order, so
		// writer and reader must fill the buffers in the same sequence to get the same value.
		for (unsigned int i = 0; i < d->run_threads; i++)
			*d->crc32 = crc32_le(*d->crc32, d->unc[i], *d->unc_len[i]);
		worker_done(&d->stop, &d->done);
	}
	return 0;
}

static int lzo_compress_threadfn(void *data)
{
	struct cmp_data *d = (struct cmp_data *)data;

	while (worker_wait(&d->ready, &d->stop, &d->go, &d->done, &d->thr, &d->ret)) {
		// Output goes in behind the length field, so the space offered is smaller by that much.
		unsigned int len = LZO_CMP_SIZE - LZO_HEADER;

		d->ret = crypto_comp_compress(d->tfm, d->unc, (unsigned int)d->unc_len,
					      d->cmp + LZO_HEADER, &len);
		d->cmp_len = len;
		worker_done(&d->stop, &d->done);
	}
	return 0;
}

static int lzo_decompress_threadfn(void *data)
{
	struct cmp_data *d = (struct cmp_data *)data;

	while (worker_wait(&d->ready, &d->stop, &d->go, &d->done, &d->thr, &d->ret)) {
		// The buffer's capacity goes in and the length produced comes out; load_image_lzo checks
		// that length before using it.
		unsigned int len = LZO_UNC_SIZE;

		d->ret = crypto_comp_decompress(d->tfm, d->cmp + LZO_HEADER,
						(unsigned int)d->cmp_len, d->unc, &len);
		d->unc_len = len;
		worker_done(&d->stop, &d->done);
	}
	return 0;
}

static unsigned int lzo_nr_threads(void)
{
	// One CPU is left for the main task: 8 online CPUs give the maximum of 3 threads, 2 give one,
	// and a single CPU gives 0, which is raised to 1.
	unsigned int n = num_online_cpus() - 1;

	return clamp(n, 1u, (unsigned int)LZO_THREADS);
}

static void post(atomic_t *ready, wait_queue_head_t *go)
{
	atomic_set(ready, 1);
	wake_up(go);
}

static void wait_stopped(atomic_t *stop, wait_queue_head_t *done)
{
	wait_event(*done, atomic_read(stop));
	// The waiter resets the flag, so each post has to be matched by one wait before the next
	// round.
	atomic_set(stop, 0);
}

// The threads and buffers of one compressed write or read.
struct lzo_workers {
	unsigned int nr_threads;
	struct cmp_data *data;
	struct crc_data *crc;
};

// Copes with a half-finished start, as the records were zeroed. kthread_stop returns once the
// thread has exited, so no buffer is freed under a running worker, and the checksum thread goes
// first because it reads the others' buffers.
static void lzo_workers_stop(struct lzo_workers *w)
{
	if (w->crc) {
		if (w->crc->thr)
			kthread_stop(w->crc->thr);
		kfree(w->crc);
	}
	if (w->data) {
		for (unsigned int i = 0; i < w->nr_threads; i++) {
			if (w->data[i].thr)
				kthread_stop(w->data[i].thr);
			if (w->data[i].tfm && !IS_ERR(w->data[i].tfm))
				crypto_free_comp(w->data[i].tfm);
		}
		vfree(w->data);
	}
}

// On failure nothing is released here; both callers go on to lzo_workers_stop, which handles
// whatever was set up.
static int lzo_workers_start(struct lzo_workers *w, bool compress, u32 *crc32)
{
	const char *what = compress ? "compression" : "decompression";

	w->nr_threads = lzo_nr_threads();
	w->data = (struct cmp_data *)vzalloc(sizeof(*w->data) * w->nr_threads);
	if (!w->data) {
		printk(KERN_ERR "PM: Failed to allocate LZO data\n");
		return -ENOMEM;
	}
	w->crc = (struct crc_data *)kzalloc(sizeof(*w->crc), GFP_KERNEL);
	if (!w->crc) {
		printk(KERN_ERR "PM: Failed to allocate crc\n");
		return -ENOMEM;
	}
	for (unsigned int i = 0; i < w->nr_threads; i++) {
		struct cmp_data *d = &w->data[i];

		init_waitqueue_head(&d->go);
		init_waitqueue_head(&d->done);
		d->tfm = crypto_alloc_comp("lzo", 0, 0);
		if (IS_ERR(d->tfm)) {
			printk(KERN_ERR "PM: Cannot start %s threads\n", what);
			return -ENOMEM;
		}
		d->thr = compress ? kthread_run(lzo_compress_threadfn, d, "image_compress/%u", i)
				  : kthread_run(lzo_decompress_threadfn, d, "image_decompress/%u", i);
		if (IS_ERR(d->thr)) {
			// The error pointer is replaced by NULL, since lzo_workers_stop takes any other value
			// for a live thread.
			d->thr = NULL;
			printk(KERN_ERR "PM: Cannot start %s threads\n", what);
			return -ENOMEM;
		}
	}
	init_waitqueue_head(&w->crc->go);
	init_waitqueue_head(&w->crc->done);
	*crc32 = 0;
	w->crc->crc32 = crc32;
	for (unsigned int i = 0; i < w->nr_threads; i++) {
		w->crc->unc[i] = w->data[i].unc;
		w->crc->unc_len[i] = &w->data[i].unc_len;
	}
	w->crc->thr = kthread_run(crc32_threadfn, w->crc, "image_crc32");
	if (IS_ERR(w->crc->thr)) {
		w->crc->thr = NULL;
		printk(KERN_ERR "PM: Cannot start CRC32 thread\n");
		return -ENOMEM;
	}
	return 0;
}

// Works in rounds: fill one block per thread, let the threads compress while another sums the same
// blocks, then write the results in thread order. With 3 threads, 70 pages make blocks of 32, 32
// and 6 in one round, and the next round finds nothing and ends the loop.
static int save_image_lzo(struct swap_map_handle *handle, struct snapshot_handle *snapshot,
			  unsigned int nr_to_write)
{
	struct lzo_workers w = {};
	struct bio *bio = NULL;
	unsigned int m, nr_pages = 0;
	unsigned char *page;
	int ret = 0;
	u64 start;

	page = (unsigned char *)__get_free_page(__GFP_WAIT | __GFP_HIGH);
	if (!page) {
		printk(KERN_ERR "PM: Failed to allocate LZO page\n");
		return -ENOMEM;
	}
	ret = lzo_workers_start(&w, true, &handle->crc32);
	if (ret)
		goto out_clean;
	// Taken again because the workers' buffers have used memory since get_swap_writer set the
	// limit.
	handle->reqd_free_pages = low_free_pages() / 2;
	printk(KERN_INFO "PM: Using %u thread(s) for compression.\n"
			 "PM: Compressing and saving image data (%u pages)...\n",
	       w.nr_threads, nr_to_write);
	m = max(nr_to_write / 10, 1u);
	start = ktime_get_ns();
	for (;;) {
		unsigned int thr;

		for (thr = 0; thr < w.nr_threads; thr++) {
			struct cmp_data *d = &w.data[thr];
			size_t off;

			for (off = 0; off < LZO_UNC_SIZE; off += PAGE_SIZE) {
				ret = swsusp_stream->read_next(snapshot);
				if (ret < 0)
					goto out_finish;
				if (!ret)
					break;
				memcpy(d->unc + off, data_of(*snapshot), PAGE_SIZE);
				report_progress(nr_pages, m, "saving");
				nr_pages++;
			}
			// An empty block is not posted, so thr counts exactly the blocks handed out. A block
			// cut short by the end of the stream still goes out with its smaller length.
			if (!off)
				break;
			d->unc_len = off;
			post(&d->ready, &d->go);
		}
		// read_next left a byte count or 0 here, neither of which is the outcome of the round.
		ret = 0;
		if (!thr)
			break;
		w.crc->run_threads = thr;
		// Runs alongside the compression, which is fine because both just read the uncompressed
		// buffers.
		post(&w.crc->ready, &w.crc->go);
		for (unsigned int i = 0; i < thr; i++) {
			struct cmp_data *d = &w.data[i];

			wait_stopped(&d->stop, &d->done);
			if (d->ret < 0) {
				ret = d->ret;
				printk(KERN_ERR "PM: LZO compression failed\n");
				goto out_finish;
			}
			// Tested before the length sets the bounds of the copy loop below.
			if (!d->cmp_len || d->cmp_len > lzo1x_worst_compress(d->unc_len)) {
				printk(KERN_ERR "PM: Invalid LZO compressed length\n");
				ret = -1;
				goto out_finish;
			}
			*(u32 *)d->cmp = (u32)d->cmp_len;
			// The length field counts too: with 4 KiB pages, 8188 compressed bytes fill exactly 2
			// pages and 8189 need a third. The last page is copied whole, tail included.
			for (size_t off = 0; off < LZO_HEADER + d->cmp_len; off += PAGE_SIZE) {
				memcpy(page, d->cmp + off, PAGE_SIZE);
				ret = swap_write_page(handle, page, &bio);
				if (ret)
					goto out_finish;
			}
		}
		// The next round overwrites the buffers, so the checksum has to be finished with them
		// first.
		wait_stopped(&w.crc->stop, &w.crc->done);
	}
// After an error some workers may still be busy; their results are dropped, and lzo_workers_stop
// waits for them to exit.
out_finish:
	ret = chain_done(&bio, ret, start, nr_to_write, true);
out_clean:
	lzo_workers_stop(&w);
	free_page((unsigned long)page);
	return ret;
}

// Uncompressed, the image must fit with room to spare for the swapping that goes on after
// resume.
static bool enough_swap(unsigned int nr_pages)
{
	unsigned int free_swap = count_swap_pages(root_swap, 1);

	pr_debug("PM: Free swap pages: %u\n", free_swap);
	// An image of 50000 pages needs at least 51025 free slots.
	return free_swap > nr_pages + 1024;
}

int swsusp_write(unsigned int flags)
{
	struct swap_map_handle handle = {};
	struct snapshot_handle snapshot = {};
	unsigned long pages;
	int error;

	pages = swsusp_stream->image_size();
	error = get_swap_writer(&handle);
	if (error)
		return error;
	if ((flags & IMAGE_FLAG_NOCOMPRESS) && !enough_swap((unsigned int)pages)) {
		printk(KERN_ERR "PM: Not enough free swap\n");
		error = -ENOSPC;
		goto out_finish;
	}
	// The first page of the stream is the image's own header. It is written alone and
	// uncompressed, so that the reader can learn the page count before it sets up decompression.
	error = swsusp_stream->read_next(&snapshot);
	if (error < (int)PAGE_SIZE) {
		if (error >= 0)
			error = -EFAULT;
		goto out_finish;
	}
	error = swap_write_page(&handle, data_of(snapshot), NULL);
	// One page less, because the header page has already gone out.
	if (!error)
		error = (flags & IMAGE_FLAG_NOCOMPRESS)
				? save_image(&handle, &snapshot, (unsigned int)pages - 1)
				: save_image_lzo(&handle, &snapshot, (unsigned int)pages - 1);
out_finish:
	return swap_writer_finish(&handle, flags, error);
}

// ---- the reader ---------------------------------------------------------------------------------

static void release_swap_reader(struct swap_map_handle *handle)
{
	struct swap_map_page_list *tmp;

	while (handle->maps) {
		if (handle->maps->map)
			free_page((unsigned long)handle->maps->map);
		tmp = handle->maps;
		handle->maps = tmp->next;
		kfree(tmp);
	}
	handle->cur = NULL;
}

static u64 resume_dev_pages(void)
{
	return (u64)i_size_read(hib_resume_bdev->bd_inode) >> PAGE_SHIFT;
}

// A page index of the image: past the header and inside the device.
static bool image_page_ok(u64 offset)
{
	// Zero ends both the map chain and the entry list, so it can never name a page. The header's
	// own block is refused because it cannot belong to the image.
	return offset && offset != swsusp_resume_block && offset < resume_dev_pages();
}

static int get_swap_reader(struct swap_map_handle *handle, unsigned int *flags_p)
{
	struct swap_map_page_list *tmp, *last = NULL;
	u64 offset;
	int error;

	*flags_p = swsusp_header->flags;
	if (!swsusp_header->image)
		return -EINVAL;
	handle->cur = NULL;
	handle->maps = NULL;
	// The whole chain of map pages is read before any data, each one synchronously because it
	// holds the address of the next.
	for (offset = swsusp_header->image; offset; offset = last->map->next_swap) {
		// A chain that leaves the device or comes back on itself is not an image.
		if (!image_page_ok(offset)) {
			error = -EINVAL;
			goto fail;
		}
		// Compares with each page already in the list; without this, a chain that loops would
		// allocate memory without end.
		for (tmp = handle->maps; tmp; tmp = tmp->next)
			if (tmp->offset == offset) {
				error = -EINVAL;
				goto fail;
			}
		tmp = (struct swap_map_page_list *)kzalloc(sizeof(*tmp), GFP_KERNEL);
		if (!tmp) {
			error = -ENOMEM;
			goto fail;
		}
		// Linked in before its page is allocated and read, so that a failure from here on is
		// cleaned up by release_swap_reader.
		if (last)
			last->next = tmp;
		else
			handle->maps = tmp;
		last = tmp;
		tmp->offset = offset;
		tmp->map = (struct swap_map_page *)__get_free_page(__GFP_WAIT | __GFP_HIGH);
		if (!tmp->map) {
			error = -ENOMEM;
			goto fail;
		}
		error = hib_bio_read_page(offset, tmp->map, NULL);
		if (error)
			goto fail;
	}
	handle->k = 0;
	handle->cur = handle->maps->map;
	return 0;
fail:
	release_swap_reader(handle);
	return error;
}

int swap_read_page(struct swap_map_handle *handle, void *buf, struct bio **bio_chain)
{
	struct swap_map_page_list *tmp;
	u64 offset;
	int error;

	if (!handle->cur)
		return -EINVAL;
	offset = handle->cur->entries[handle->k];
	// A zero entry is the regular end of the list, reported as -EFAULT; read_lzo_block relies on
	// telling it apart from the -EINVAL of a bad address.
	if (!offset)
		return -EFAULT;
	if (!image_page_ok(offset))
		return -EINVAL;
	error = hib_bio_read_page(offset, buf, bio_chain);
	if (error)
		return error;
	// A used-up map page is freed at once and the next one becomes current. After the last one cur
	// is NULL, and further reads return -EINVAL.
	if (++handle->k >= MAP_PAGE_ENTRIES) {
		handle->k = 0;
		free_page((unsigned long)handle->maps->map);
		tmp = handle->maps;
		handle->maps = tmp->next;
		kfree(tmp);
		handle->cur = handle->maps ? handle->maps->map : NULL;
	}
	return 0;
}

static int load_image(struct swap_map_handle *handle, struct snapshot_handle *snapshot,
		      unsigned int nr_to_read)
{
	unsigned int m, nr_pages = 0;
	struct bio *bio = NULL;
	int ret;
	u64 start;

	printk(KERN_INFO "PM: Loading image data pages (%u pages)...\n", nr_to_read);
	m = max(nr_to_read / 10, 1u);
	start = ktime_get_ns();
	for (;;) {
		ret = swsusp_stream->write_next(snapshot);
		if (ret <= 0)
			break;
		ret = swap_read_page(handle, data_of(*snapshot), &bio);
		if (ret)
			break;
		// Set when the stream needs the page's contents before its next step, so the data must
		// have arrived before write_next is called again.
		if (snapshot->sync_read)
			ret = hib_wait_on_bio_chain(&bio);
		if (ret)
			break;
		report_progress(nr_pages, m, "loading");
		nr_pages++;
	}
	ret = chain_done(&bio, ret, start, nr_to_read, false);
	if (!ret) {
		// Runs after the chain has been waited for, so the last pages are complete when the stream
		// finishes and checks them.
		swsusp_stream->write_finalize(snapshot);
		if (!swsusp_stream->image_loaded(snapshot))
			ret = -ENODATA;
	}
	return ret;
}

// Reads one compressed block into the worker's buffer; 1 when the map has no further entry.
static int read_lzo_block(struct swap_map_handle *handle, struct cmp_data *d, void **pages)
{
	struct bio *bio = NULL;
	unsigned int nr, i;
	u32 len;
	int ret;

	ret = swap_read_page(handle, pages[0], NULL);
	// No entry at a block boundary is the normal end of the image.
	if (ret == -EFAULT)
		return 1;
	if (ret)
		return ret;
	len = *(u32 *)pages[0];
	// This bound also keeps nr within LZO_CMP_PAGES, the size of the page array and of the
	// worker's buffer.
	if (!len || len > lzo1x_worst_compress(LZO_UNC_SIZE)) {
		printk(KERN_ERR "PM: Invalid LZO compressed length\n");
		return -1;
	}
	// The first page is already here: with 4 KiB pages, a length of 9000 makes 3 pages in total,
	// so two more are read in one batch.
	nr = DIV_ROUND_UP(len + LZO_HEADER, PAGE_SIZE);
	for (i = 1; i < nr; i++) {
		ret = swap_read_page(handle, pages[i], &bio);
		if (ret)
			break;
	}
	if (ret == -EFAULT)
		ret = -1; // the map ends inside a block
	// Waits even after a failed read, because the same pages are used again for the next block.
	if (hib_wait_on_bio_chain(&bio) && !ret)
		ret = -EIO;
	if (ret)
		return ret;
	for (i = 0; i < nr; i++)
		memcpy(d->cmp + i * PAGE_SIZE, pages[i], PAGE_SIZE);
	d->cmp_len = len;
	return 0;
}

static int load_image_lzo(struct swap_map_handle *handle, struct snapshot_handle *snapshot,
			  unsigned int nr_to_read)
{
	struct lzo_workers w = {};
	void *pages[LZO_CMP_PAGES] = {};
	struct bio *no_chain = NULL;
	unsigned int m, nr_pages = 0;
	bool eof = false;
	int ret;
	u64 start;

	for (unsigned int i = 0; i < LZO_CMP_PAGES; i++) {
		pages[i] = (void *)__get_free_page(__GFP_WAIT | __GFP_HIGH);
		if (!pages[i]) {
			printk(KERN_ERR "PM: Failed to allocate LZO pages\n");
			ret = -ENOMEM;
			goto out_clean;
		}
	}
	ret = lzo_workers_start(&w, false, &handle->crc32);
	if (ret)
		goto out_clean;
	printk(KERN_INFO "PM: Using %u thread(s) for decompression.\n"
			 "PM: Loading and decompressing image data (%u pages)...\n",
	       w.nr_threads, nr_to_read);
	m = max(nr_to_read / 10, 1u);
	start = ktime_get_ns();
	// Gets the buffer for the first data page; after that, write_next is called once for each page
	// copied, and 0 means the image is complete.
	ret = swsusp_stream->write_next(snapshot);
	while (ret > 0 && !eof) {
		unsigned int thr, posted = 0;

		for (thr = 0; thr < w.nr_threads; thr++) {
			int r = read_lzo_block(handle, &w.data[thr], pages);

			if (r == 1) {
				eof = true;
				break;
			}
			if (r) {
				ret = r;
				break;
			}
			post(&w.data[thr].ready, &w.data[thr].go);
			posted++;
		}
		// Each posted worker is waited for even after an error, and the blocks are used in thread
		// order, which restores the page order of the stream.
		for (thr = 0; thr < posted; thr++) {
			struct cmp_data *d = &w.data[thr];

			wait_stopped(&d->stop, &d->done);
			if (ret <= 0)
				continue;
			if (d->ret < 0) {
				printk(KERN_ERR "PM: LZO decompression failed\n");
				ret = d->ret;
				continue;
			}
			// The writer compresses whole pages, so a valid length is a multiple of the page size:
			// a block of 6 pages of 4 KiB gives 24576.
			if (!d->unc_len || d->unc_len > LZO_UNC_SIZE || d->unc_len & (PAGE_SIZE - 1)) {
				printk(KERN_ERR "PM: Invalid LZO uncompressed length\n");
				ret = -1;
				continue;
			}
			for (size_t off = 0; off < d->unc_len; off += PAGE_SIZE) {
				if (ret <= 0)
					break;
				memcpy(data_of(*snapshot), d->unc + off, PAGE_SIZE);
				report_progress(nr_pages, m, "loading");
				nr_pages++;
				ret = swsusp_stream->write_next(snapshot);
			}
		}
		// Runs after the blocks have been copied out and before the next round overwrites them. A
		// result of 0 still counts, since the round that completes the image belongs in the
		// checksum.
		if (posted && ret >= 0) {
			w.crc->run_threads = posted;
			post(&w.crc->ready, &w.crc->go);
			wait_stopped(&w.crc->stop, &w.crc->done);
		}
	}
	// Every read of a block was waited for before its worker was posted.
	ret = chain_done(&no_chain, ret > 0 ? 0 : ret, start, nr_to_read, false);
	if (!ret) {
		swsusp_stream->write_finalize(snapshot);
		if (!swsusp_stream->image_loaded(snapshot))
			ret = -ENODATA;
		// Compared last, when every round has been summed; an image written without the flag
		// carries no checksum to compare.
		if (!ret && (swsusp_header->flags & IMAGE_FLAG_CRC32) &&
		    handle->crc32 != swsusp_header->crc32) {
			printk(KERN_ERR "PM: Invalid image CRC32!\n");
			ret = -ENODATA;
		}
	}
out_clean:
	for (unsigned int i = 0; i < LZO_CMP_PAGES; i++)
		if (pages[i])
			free_page((unsigned long)pages[i]);
	lzo_workers_stop(&w);
	return ret;
}

int swsusp_read(unsigned int *flags_p)
{
	struct swap_map_handle handle = {};
	struct snapshot_handle snapshot = {};
	struct swsusp_info *header;
	int error;

	// The stream first hands out the buffer for the image's header page, which is then filled from
	// the first map entry.
	error = swsusp_stream->write_next(&snapshot);
	if (error < (int)PAGE_SIZE)
		return error < 0 ? error : -EFAULT;
	header = (struct swsusp_info *)data_of(snapshot);
	error = get_swap_reader(&handle, flags_p);
	if (error)
		goto end;
	error = swap_read_page(&handle, header, NULL);
	// The page count is read from the header buffer before the loader is called, because the
	// loader's first write_next moves the stream on.
	if (!error)
		error = (*flags_p & IMAGE_FLAG_NOCOMPRESS)
				? load_image(&handle, &snapshot, (unsigned int)header->pages - 1)
				: load_image_lzo(&handle, &snapshot, (unsigned int)header->pages - 1);
	release_swap_reader(&handle);
end:
	if (!error)
		pr_debug("PM: Image successfully loaded\n");
	else
		pr_debug("PM: Error %d resuming\n", error);
	return error;
}

// ---- finding, closing and unmarking the image ----------------------------------------------

int swsusp_check(void)
{
	int error;

	hib_resume_bdev = blkdev_get_by_dev(swsusp_resume_device, FM_READ, NULL);
	if (IS_ERR(hib_resume_bdev)) {
		error = (int)PTR_ERR(hib_resume_bdev);
		hib_resume_bdev = NULL;
		goto put;
	}
	hib_resume_mode = FM_READ;
	set_blocksize(hib_resume_bdev, PAGE_SIZE);
	// Cleared so that no signature from earlier contents of the page can be found if the read
	// brings nothing in.
	clear_page(swsusp_header);
	error = hib_bio_read_page(swsusp_resume_block, swsusp_header, NULL);
	if (error)
		goto put;
	if (is_hib_sig(swsusp_header->sig)) {
		// Plain swap again at once, even if the image then fails to load.
		memcpy(swsusp_header->sig, swsusp_header->orig_sig, 10);
		error = hib_bio_write_page(swsusp_resume_block, swsusp_header, NULL);
	} else {
		error = -EINVAL;
	}
put:
	// On success the device stays open for swsusp_read, and swsusp_close releases it later.
	if (error) {
		if (hib_resume_bdev)
			blkdev_put(hib_resume_bdev, FM_READ);
		hib_resume_bdev = NULL;
		pr_debug("PM: Image not found (code %d)\n", error);
	} else {
		pr_debug("PM: Image signature found, resuming\n");
	}
	return error;
}

void swsusp_close_mode(fmode_t mode)
{
	// Can be called again after the device has been released; the pointer is set to NULL below for
	// that reason.
	if (!hib_resume_bdev) {
		pr_debug("PM: Image device not initialised\n");
		return;
	}
	blkdev_put(hib_resume_bdev, mode);
	hib_resume_bdev = NULL;
}

void swsusp_close(void)
{
	swsusp_close_mode(hib_resume_mode);
}

// Drops a written image: the area's own signature is put back and the slots are released.
int swsusp_unmark(void)
{
	int error;

	// The writer released the device when it finished.
	error = swsusp_swap_check();
	if (error) {
		// The slots are freed even when the device cannot be opened, as they would otherwise stay
		// taken.
		free_all_swap_pages(root_swap);
		return error;
	}
	error = hib_bio_read_page(swsusp_resume_block, swsusp_header, NULL);
	if (!error) {
		if (is_hib_sig(swsusp_header->sig)) {
			memcpy(swsusp_header->sig, swsusp_header->orig_sig, 10);
			error = hib_bio_write_page(swsusp_resume_block, swsusp_header, NULL);
		} else {
			printk(KERN_ERR "PM: Cannot find swsusp signature!\n");
			error = -ENODEV;
		}
	}
	// Freed whether or not the signature could be restored, and before the device is closed.
	free_all_swap_pages(root_swap);
	swsusp_close_mode(FM_WRITE);
	return error;
}
