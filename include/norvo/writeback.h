// Dirty pages and their write-back: the request record of one write-back pass, the dirty limits
// and the throttling of tasks that dirty pages, and the walk that writes a mapping's dirty pages.
#pragma once
#include <norvo/types.h>
#include <norvo/fs.h>
#include <norvo/gfp.h>

struct backing_dev_info;
struct zone;
struct ctl_table;
struct completion;
struct work_struct;

enum writeback_sync_modes {
	WB_SYNC_NONE = 0, // do not wait on pages already under write-back
	WB_SYNC_ALL = 1,  // wait, and write everything that was dirty
};

// Why a write-back pass runs.
enum wb_reason {
	WB_REASON_BACKGROUND,
	WB_REASON_TRY_TO_FREE_PAGES,
	WB_REASON_SYNC,
	WB_REASON_PERIODIC,
	WB_REASON_LAPTOP_TIMER,
	WB_REASON_FREE_MORE_MEM,
	WB_REASON_FS_FREE_SPACE,
	WB_REASON_FORKER_THREAD,
	WB_REASON_MAX,
};

struct writeback_control {
	long nr_to_write;
	long pages_skipped;
	loff_t range_start;
	loff_t range_end; // inclusive
	enum writeback_sync_modes sync_mode;
	unsigned for_kupdate : 1;
	unsigned for_background : 1;
	unsigned tagged_writepages : 1;
	unsigned for_reclaim : 1;
	unsigned range_cyclic : 1;
	unsigned for_sync : 1;
};

// A writepage that leaves the page locked and wants it kept active.
#define AOP_WRITEPAGE_ACTIVATE 0x80000
#define AOP_TRUNCATED_PAGE 0x80001

// Error bits of a mapping's flags, above the allocation mask.
#define AS_EIO (__GFP_BITS_SHIFT + 0)
#define AS_ENOSPC (__GFP_BITS_SHIFT + 1)

// The least dirty_bytes: two pages.
#define DIRTY_BYTES_MIN (2 * PAGE_SIZE)
// Fixed-point unit of the throttling ratios.
#define RATELIMIT_CALC_SHIFT 10
#define DIRTY_SCOPE 8
#define DIRTY_FULL_SCOPE (DIRTY_SCOPE / 2)
#define MAX_PAUSE (HZ / 5)
#define BANDWIDTH_INTERVAL (HZ / 5)
// A task with this flag (a file system's flusher, say) may dirty a quarter more.
#define PF_LESS_THROTTLE 0x00100000

// One write-back request for a device's flusher. One with `done` lives on its submitter's stack
// and is completed; one without was allocated by __bdi_start_writeback and is freed.
struct wb_writeback_work {
	long nr_pages;
	struct super_block *sb;
	unsigned long *older_than_this;
	enum writeback_sync_modes sync_mode;
	unsigned tagged_writepages : 1;
	unsigned for_kupdate : 1;
	unsigned range_cyclic : 1;
	unsigned for_background : 1;
	unsigned for_sync : 1;
	enum wb_reason reason;
	struct list_head list;
	struct completion *done;
};

// The least slice of one inode outside data-integrity passes (4 MiB of 4 KiB pages).
#define MIN_WRITEBACK_PAGES (4096UL >> (PAGE_SHIFT - 10))

// A flusher may write pages that reclaim would otherwise only write itself.
#define PF_SWAPWRITE 0x00800000

typedef int (*writepage_t)(struct page *page, struct writeback_control *wbc, void *data);

extern "C" {
extern int dirty_background_ratio;
extern unsigned long dirty_background_bytes;
extern int vm_dirty_ratio;
extern unsigned long vm_dirty_bytes;
extern unsigned int dirty_writeback_interval;
extern unsigned int dirty_expire_interval;
extern int laptop_mode;
extern int block_dump;
extern int vm_highmem_is_dirtyable;
extern unsigned long global_dirty_limit;
extern unsigned long ratelimit_pages;

unsigned long global_dirtyable_memory(void);
void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty);
bool zone_dirty_ok(struct zone *zone);
unsigned long bdi_dirty_limit(struct backing_dev_info *bdi, unsigned long dirty);
unsigned long bdi_position_ratio(struct backing_dev_info *bdi, unsigned long thresh,
				 unsigned long bg_thresh, unsigned long dirty,
				 unsigned long bdi_thresh, unsigned long bdi_dirty);
int bdi_set_min_ratio(struct backing_dev_info *bdi, unsigned int min_ratio);
int bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int max_ratio);
void bdi_writeout_inc(struct backing_dev_info *bdi);
void balance_dirty_pages_ratelimited(struct address_space *mapping);
void writeback_set_ratelimit(void);
void throttle_vm_writeout(gfp_t gfp_mask);
int dirty_ratio_set(int ratio);
int dirty_bytes_set(unsigned long bytes);
int dirty_background_ratio_set(int ratio);
int dirty_background_bytes_set(unsigned long bytes);

int __set_page_dirty_nobuffers(struct page *page);
int set_page_dirty_lock(struct page *page);
void account_page_dirtied(struct page *page, struct address_space *mapping);
void account_page_cleaned(struct page *page, struct address_space *mapping);
void account_page_redirty(struct page *page);
void cancel_dirty_page(struct page *page);
int redirty_page_for_writepage(struct writeback_control *wbc, struct page *page);
int __test_set_page_writeback(struct page *page, bool keep_write);
int test_clear_page_writeback(struct page *page);
void end_page_writeback(struct page *page);
void wait_on_page_writeback(struct page *page);
void wait_for_stable_page(struct page *page);
int mapping_tagged(struct address_space *mapping, int tag);
void tag_pages_for_writeback(struct address_space *mapping, unsigned long start,
			     unsigned long end);
int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc,
		      writepage_t writepage, void *data);
int generic_writepages(struct address_space *mapping, struct writeback_control *wbc);
int do_writepages(struct address_space *mapping, struct writeback_control *wbc);
int write_one_page(struct page *page, int wait);

int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end,
			       int sync_mode);
int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end);
int filemap_fdatawrite(struct address_space *mapping);
int filemap_fdatawait_range(struct address_space *mapping, loff_t start, loff_t end);
int filemap_write_and_wait_range(struct address_space *mapping, loff_t start, loff_t end);
int filemap_write_and_wait(struct address_space *mapping);
int filemap_check_errors(struct address_space *mapping);
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync);
int vfs_fsync(struct file *file, int datasync);
int sync_filesystem(struct super_block *sb);

void __mark_inode_dirty(struct inode *inode, int flags);
void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason);
void sync_inodes_sb(struct super_block *sb);
int write_inode_now(struct inode *inode, int sync);
int sync_inode(struct inode *inode, struct writeback_control *wbc);
int sync_inode_metadata(struct inode *inode, int wait);
void inode_wait_for_writeback(struct inode *inode);
void inode_wb_list_del(struct inode *inode);
extern unsigned int dirtytime_expire_interval;
void wakeup_flusher_threads(long nr_pages, enum wb_reason reason);
void writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason);
int try_to_writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason);
int try_to_writeback_inodes_sb(struct super_block *sb, enum wb_reason reason);
void bdi_start_writeback(struct backing_dev_info *bdi, long nr_pages, enum wb_reason reason);
void bdi_start_background_writeback(struct backing_dev_info *bdi);
void bdi_writeback_workfn(struct work_struct *work);
int writeback_in_progress(struct backing_dev_info *bdi);
long get_nr_dirty_pages(void);
long writeback_chunk_size(struct backing_dev_info *bdi, struct wb_writeback_work *work);
int dirty_writeback_centisecs_handler(struct ctl_table *table, int write, void __user *buffer,
				      size_t *length, loff_t *ppos);
int dirtytime_interval_handler(struct ctl_table *table, int write, void __user *buffer,
			       size_t *length, loff_t *ppos);

extern int sysctl_drop_caches;
int drop_caches_sysctl_handler(struct ctl_table *table, int write, void __user *buffer,
			       size_t *length, loff_t *ppos);
void drop_pagecache_sb(struct super_block *sb, void *unused);
}

static inline int set_page_writeback(struct page *page)
{
	return __test_set_page_writeback(page, false);
}
static inline int set_page_writeback_keepwrite(struct page *page)
{
	return __test_set_page_writeback(page, true);
}
