// Swap I/O: one page to or from its slot, through the area's extents, as a single bio.
#include <norvo/swap.h>
#include <norvo/swapops.h>
#include <norvo/bio.h>
#include <norvo/blkdev.h>
#include <norvo/fs.h>
#include <norvo/mm.h>
#include <norvo/printk.h>
#include <norvo/errno.h>

// Waits for the transfer: the callers (swap-in faults and deactivation) need the data before
// they go on.
int swap_rw_slot(struct page *page, swp_entry_t entry, int rw)
{
	struct block_device *bdev = NULL;
	struct bio *bio;
	u64 block;
	int err;

	if (swp_type(entry) >= nr_swapfiles)
		return -EINVAL;
	block = map_swap_entry(entry, &bdev);
	if (!bdev)
		return -ENODEV;
	bio = bio_alloc(GFP_NOIO, 1);
	if (!bio)
		return -ENOMEM;
	bio->bi_bdev = bdev;
	bio->bi_iter.bi_sector = (sector_t)(block << (PAGE_SHIFT - 9));
	bio_add_page(bio, page, PAGE_SIZE, 0);
	err = submit_bio_wait(rw, bio);
	bio_put(bio);
	if (err)
		pr_alert("%s on swap-device (%u:%u:%llu)\n",
			 rw & REQ_WRITE ? "Write-error" : "Read-error", MAJOR(bdev->bd_dev),
			 MINOR(bdev->bd_dev), (unsigned long long)block << (PAGE_SHIFT - 9));
	return err;
}
