// Swap I/O: a swap-cache page to or from its slot, through the area's extents, by the device's
// own page operation where it has one, else as a one-page bio that completes asynchronously.
// A read leaves the page locked until its data is there; a write runs under write-back.
#include <norvo/swap.h>
#include <norvo/swapops.h>
#include <norvo/bio.h>
#include <norvo/blkdev.h>
#include <norvo/genhd.h>
#include <norvo/fs.h>
#include <norvo/mm.h>
#include <norvo/pagemap.h>
#include <norvo/writeback.h>
#include <norvo/vmstat.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/frontswap.h>

static struct swap_info_struct *page_swap_info(struct page *page)
{
	return swap_info[page_private(page) >> SWP_TYPE_SHIFT];
}

// The device page of a swap-cache page's slot.
static u64 swap_page_block(struct page *page, struct block_device **bdev)
{
	return map_swap_entry((swp_entry_t){ page_private(page) }, bdev);
}

static struct bio *get_swap_bio(gfp_t gfp, struct page *page, void (*end_io)(struct bio *, int))
{
	struct bio *bio = bio_alloc(gfp, 1);
	struct block_device *bdev;

	if (!bio)
		return NULL;
	bio->bi_iter.bi_sector = (sector_t)(swap_page_block(page, &bdev) << (PAGE_SHIFT - 9));
	bio->bi_bdev = bdev;
	bio->bi_end_io = end_io;
	bio_add_page(bio, page, PAGE_SIZE, 0);
	return bio;
}

// The sector of an ended bio's page, found again from its slot: the bio's iterator has moved
// past it.
static unsigned long long swap_bio_sector(struct bio *bio)
{
	struct block_device *bdev;

	return (unsigned long long)swap_page_block(bio->bi_io_vec[0].bv_page, &bdev)
	       << (PAGE_SHIFT - 9);
}

void end_swap_bio_write(struct bio *bio, int err)
{
	struct page *page = bio->bi_io_vec[0].bv_page;

	if (err) {
		SetPageError(page);
		// Still the only copy of its data: reclaim must not drop it.
		set_page_dirty(page);
		pr_alert("Write-error on swap-device (%u:%u:%llu)\n", MAJOR(bio->bi_bdev->bd_dev),
			 MINOR(bio->bi_bdev->bd_dev), swap_bio_sector(bio));
		ClearPageReclaim(page);
	}
	end_page_writeback(page);
	bio_put(bio);
}

void end_swap_bio_read(struct bio *bio, int err)
{
	struct page *page = bio->bi_io_vec[0].bv_page;

	if (err) {
		SetPageError(page);
		ClearPageUptodate(page);
		pr_alert("Read-error on swap-device (%u:%u:%llu)\n", MAJOR(bio->bi_bdev->bd_dev),
			 MINOR(bio->bi_bdev->bd_dev), swap_bio_sector(bio));
		goto out;
	}
	SetPageUptodate(page);
	// A device that keeps its own copy (a compressing RAM disk) drops it now: the page is
	// dirty again and will be written anew if reclaim takes it.
	if (PageSwapCache(page)) {
		struct swap_info_struct *sis = page_swap_info(page);

		if ((sis->flags & SWP_BLKDEV) && sis->bdev && sis->bdev->bd_disk &&
		    sis->bdev->bd_disk->fops->swap_slot_free_notify) {
			SetPageDirty(page);
			sis->bdev->bd_disk->fops->swap_slot_free_notify(
				sis->bdev, swp_offset((swp_entry_t){ page_private(page) }));
		}
	}
out:
	unlock_page(page);
	bio_put(bio);
}

int swap_readpage(struct page *page)
{
	struct block_device *bdev;
	struct bio *bio;
	u64 block;

	WARN_ON_ONCE(!PageLocked(page) || !PageSwapCache(page) || PageUptodate(page));
	if (frontswap_load(page) == 0) {
		SetPageUptodate(page);
		unlock_page(page);
		return 0;
	}
	block = swap_page_block(page, &bdev);
	if (!bdev_read_page(bdev, (u64)block << (PAGE_SHIFT - 9), page)) {
		count_vm_event(PSWPIN);
		return 0;
	}
	bio = get_swap_bio(GFP_KERNEL, page, end_swap_bio_read);
	if (!bio) {
		unlock_page(page);
		return -ENOMEM;
	}
	count_vm_event(PSWPIN);
	submit_bio(READ, bio);
	return 0;
}

int swap_writepage(struct page *page, struct writeback_control *wbc)
{
	// Nobody names the slot any more: there is nothing to write.
	if (try_to_free_swap(page)) {
		unlock_page(page);
		return 0;
	}
	if (frontswap_store(page) == 0) {
		set_page_writeback(page);
		unlock_page(page);
		end_page_writeback(page);
		return 0;
	}
	return __swap_writepage(page, wbc, end_swap_bio_write);
}

int __swap_writepage(struct page *page, struct writeback_control *wbc,
		     void (*end_io)(struct bio *, int))
{
	struct block_device *bdev;
	struct bio *bio;
	u64 block = swap_page_block(page, &bdev);

	if (!bdev_write_page(bdev, (u64)block << (PAGE_SHIFT - 9), page, wbc)) {
		count_vm_event(PSWPOUT);
		return 0;
	}
	bio = get_swap_bio(GFP_NOIO, page, end_io);
	if (!bio) {
		set_page_dirty(page);
		unlock_page(page);
		return -ENOMEM;
	}
	count_vm_event(PSWPOUT);
	set_page_writeback(page);
	unlock_page(page);
	submit_bio(wbc->sync_mode == WB_SYNC_ALL ? WRITE_SYNC : WRITE, bio);
	return 0;
}

// Dirt on a swap-cache page is no file's: nothing is accounted or queued for write-back.
int swap_set_page_dirty(struct page *page)
{
	if (!PageDirty(page))
		return !TestSetPageDirty(page);
	return 0;
}
