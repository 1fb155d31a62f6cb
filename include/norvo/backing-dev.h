// Backing devices: what stands behind a mapping's pages (readahead size, the dirty accounting
// and write-back it wants, congestion) and the per-device statistics the dirty throttling reads.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/spinlock.h>
#include <norvo/percpu_counter.h>
#include <norvo/flex_proportions.h>
#include <norvo/fs.h>
#include <norvo/log2.h>
#include <norvo/cpumask.h>
#include <norvo/workqueue.h>

// state bits
enum {
	BDI_async_congested = 0,
	BDI_sync_congested = 1,
	BDI_registered = 2,
	BDI_writeback_running = 3,
};

// capabilities
#define BDIC_NO_ACCT_DIRTY 0x00000001
#define BDIC_NO_WRITEBACK 0x00000002
#define BDIC_NO_ACCT_WB 0x00000004
#define BDIC_STABLE_WRITES 0x00000008
#define BDIC_STRICTLIMIT 0x00000010
#define BDIC_NO_ACCT_AND_WRITEBACK (BDIC_NO_WRITEBACK | BDIC_NO_ACCT_DIRTY | BDIC_NO_ACCT_WB)

enum bdi_stat_item {
	BDI_RECLAIMABLE,
	BDI_WRITEBACK,
	BDI_DIRTIED,
	BDI_WRITTEN,
	NR_BDI_STAT_ITEMS,
};

#define BDI_STAT_BATCH (8 * (1 + ilog2(nr_cpu_ids)))
// 100 MB/s in pages per second: the first guess of a device's speed.
#define INIT_BW (100 << (20 - PAGE_SHIFT))

struct backing_dev_info;

struct bdi_writeback {
	struct backing_dev_info *bdi;
	unsigned long last_old_flush;
	struct list_head b_dirty;
	struct list_head b_io;
	struct list_head b_more_io;
	struct list_head b_dirty_time;
	spinlock_t list_lock;
	struct delayed_work dwork; // the device's flusher
};

struct device;
struct dentry;

struct backing_dev_info {
	struct list_head bdi_list;
	unsigned int ra_pages;
	unsigned long state;
	unsigned int capabilities;
	int (*congested_fn)(void *data, int bits);
	void *congested_data;
	const char *name;
	struct percpu_counter bdi_stat[NR_BDI_STAT_ITEMS];
	unsigned long bw_time_stamp;
	unsigned long dirtied_stamp;
	unsigned long written_stamp;
	unsigned long write_bandwidth;
	unsigned long avg_write_bandwidth;
	unsigned long dirty_ratelimit;
	unsigned long balanced_dirty_ratelimit;
	struct fprop_local_percpu completions; // share of recent write-back completions
	int dirty_exceeded;
	unsigned int min_ratio;
	unsigned int max_ratio;
	unsigned int max_prop_frac;
	struct bdi_writeback wb;
	spinlock_t wb_lock;
	struct list_head work_list;
	struct device *dev;	// the class device while registered
	struct dentry *debug_dir;	// its debugfs directory and "stats" file, or NULL
	struct dentry *debug_stats;
};

extern "C" {
extern struct backing_dev_info noop_backing_dev_info;
extern struct list_head bdi_list;
extern spinlock_t bdi_lock;
// The "writeback" work queue: every device's flusher runs there.
extern struct workqueue_struct *bdi_wq;

int bdi_init(struct backing_dev_info *bdi);
void bdi_destroy(struct backing_dev_info *bdi);
int bdi_register(struct backing_dev_info *bdi, void *parent, const char *fmt, ...) __printf(3, 4);
int bdi_register_dev(struct backing_dev_info *bdi, dev_t dev);
int bdi_setup_and_register(struct backing_dev_info *bdi, const char *name);
void bdi_unregister(struct backing_dev_info *bdi);
void set_bdi_congested(struct backing_dev_info *bdi, int sync);
void clear_bdi_congested(struct backing_dev_info *bdi, int sync);
long congestion_wait(int sync, long timeout);
long wait_iff_congested(struct zone *zone, int sync, long timeout);
int bdi_has_dirty_io(struct backing_dev_info *bdi);
void bdi_wakeup_thread_delayed(struct backing_dev_info *bdi);
struct backing_dev_info *inode_to_bdi(struct inode *inode);
}

static inline s64 bdi_stat(struct backing_dev_info *bdi, enum bdi_stat_item item)
{
	return percpu_counter_read_positive(&bdi->bdi_stat[item]);
}
static inline s64 bdi_stat_sum(struct backing_dev_info *bdi, enum bdi_stat_item item)
{
	return percpu_counter_sum_positive(&bdi->bdi_stat[item]);
}
static inline void inc_bdi_stat(struct backing_dev_info *bdi, enum bdi_stat_item item)
{
	percpu_counter_add(&bdi->bdi_stat[item], 1);
}
static inline void dec_bdi_stat(struct backing_dev_info *bdi, enum bdi_stat_item item)
{
	percpu_counter_add(&bdi->bdi_stat[item], -1);
}
// The largest error of an approximate counter read.
static inline unsigned long bdi_stat_error(struct backing_dev_info *bdi)
{
	(void)bdi;
	return nr_cpu_ids * BDI_STAT_BATCH;
}

static inline int bdi_congested(struct backing_dev_info *bdi, int bits)
{
	if (bdi->congested_fn)
		return bdi->congested_fn(bdi->congested_data, bits);
	return (int)(bdi->state & (unsigned long)bits);
}
static inline int bdi_read_congested(struct backing_dev_info *bdi)
{
	return bdi_congested(bdi, 1 << BDI_sync_congested);
}
static inline int bdi_write_congested(struct backing_dev_info *bdi)
{
	return bdi_congested(bdi, 1 << BDI_async_congested);
}

static inline bool bdi_cap_writeback_dirty(struct backing_dev_info *bdi)
{
	return !(bdi->capabilities & BDIC_NO_WRITEBACK);
}
static inline bool bdi_cap_account_dirty(struct backing_dev_info *bdi)
{
	return !(bdi->capabilities & BDIC_NO_ACCT_DIRTY);
}
static inline bool bdi_cap_account_writeback(struct backing_dev_info *bdi)
{
	return !(bdi->capabilities & BDIC_NO_ACCT_WB);
}
static inline bool bdi_cap_stable_pages_required(struct backing_dev_info *bdi)
{
	return bdi->capabilities & BDIC_STABLE_WRITES;
}

// A mapping without a device of its own is served by the no-op device.
static inline struct backing_dev_info *mapping_bdi(struct address_space *mapping)
{
	return mapping->backing_dev_info ? mapping->backing_dev_info : &noop_backing_dev_info;
}
static inline bool mapping_cap_account_dirty(struct address_space *mapping)
{
	return bdi_cap_account_dirty(mapping_bdi(mapping));
}
static inline bool mapping_cap_writeback_dirty(struct address_space *mapping)
{
	return bdi_cap_writeback_dirty(mapping_bdi(mapping));
}
