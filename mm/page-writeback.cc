// Dirty pages: the limits on how much of memory may be dirty, the throttling of tasks that dirty
// pages faster than their devices write them, the bookkeeping of each page's dirty and
// write-back state (page flags, page-tree tags, zone, device and task counts) and the walk that
// writes a mapping's dirty pages through its writepage.
//
// Tags and the state transitions that touch them change under the mapping's tree_lock with
// interrupts off; the page lock keeps truncation away from a page being cleaned for I/O.
#include <norvo/writeback.h>
#include <norvo/backing-dev.h>
#include <norvo/pagemap.h>
#include <norvo/rmap.h>
#include <norvo/swap.h>
#include <norvo/mm.h>
#include <norvo/mmzone.h>
#include <norvo/vmstat.h>
#include <norvo/sched.h>
#include <norvo/percpu.h>
#include <norvo/jiffies.h>
#include <norvo/log2.h>
#include <norvo/math64.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/init.h>
#include <norvo/cpu.h>
#include <norvo/flex_proportions.h>
#include <trace/events/writeback.h>

int dirty_background_ratio = 10;
unsigned long dirty_background_bytes;
int vm_dirty_ratio = 20;
unsigned long vm_dirty_bytes;
unsigned int dirty_writeback_interval = 5 * 100;
unsigned int dirty_expire_interval = 30 * 100;
int laptop_mode;
int block_dump;
int vm_highmem_is_dirtyable;
unsigned long global_dirty_limit;
unsigned long ratelimit_pages = 32;

static DEFINE_PER_CPU(int, bdp_ratelimits);
// Pages dirtied by tasks that exited before paying for them.
DEFINE_PER_CPU(int, dirty_throttle_leaks);

// The devices' shares of recent write-back completions, aged every 3 seconds.
#define VM_COMPLETIONS_PERIOD_LEN (3 * HZ)
static struct fprop_global writeout_completions;
static unsigned long writeout_period_time;
static DEFINE_SPINLOCK(writeout_period_lock);

// ---- the limits --------------------------------------------------------------------------------

static unsigned long positive_global(enum zone_stat_item item)
{
	long v = (long)global_page_state(item);
	return v < 0 ? 0 : (unsigned long)v;
}

static unsigned long zone_dirtyable_memory(struct zone *zone)
{
	unsigned long nr_pages = zone_page_state(zone, NR_FREE_PAGES);

	nr_pages -= min(nr_pages, zone->dirty_balance_reserve);
	nr_pages += zone_page_state(zone, NR_INACTIVE_FILE);
	nr_pages += zone_page_state(zone, NR_ACTIVE_FILE);
	return nr_pages;
}

static unsigned long highmem_dirtyable_memory(unsigned long total)
{
	unsigned long x = 0;
	struct zone *zone;

	for_each_zone(zone)
		if (is_highmem(zone))
			x += zone_dirtyable_memory(zone);
	// A small high zone with a large reserve may count below zero.
	if ((long)x < 0)
		x = 0;
	return min(x, total);
}

unsigned long global_dirtyable_memory(void)
{
	unsigned long x = positive_global(NR_FREE_PAGES);

	x -= min(x, dirty_balance_reserve);
	x += positive_global(NR_INACTIVE_FILE);
	x += positive_global(NR_ACTIVE_FILE);
	if (!vm_highmem_is_dirtyable)
		x -= highmem_dirtyable_memory(x);
	return x + 1; // never 0
}

static bool task_less_throttled(struct task_struct *tsk)
{
	return (tsk->flags & PF_LESS_THROTTLE) || rt_task(tsk);
}

// ratio percent of pages, or bytes in pages rounded up. The products are 64-bit: a ratio of a
// large dirtyable count does not fit in 32 bits.
static unsigned long dirty_pages_of(unsigned long bytes, int ratio, unsigned long pages)
{
	if (bytes)
		return (unsigned long)DIV_ROUND_UP((u64)bytes, PAGE_SIZE);
	return (unsigned long)div_u64((u64)ratio * pages, 100);
}

void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty)
{
	unsigned long available = global_dirtyable_memory();
	unsigned long background, dirty;

	dirty = dirty_pages_of(vm_dirty_bytes, vm_dirty_ratio, available);
	background = dirty_pages_of(dirty_background_bytes, dirty_background_ratio, available);
	if (background >= dirty)
		background = dirty / 2;
	if (task_less_throttled(current)) {
		background += background / 4;
		dirty += dirty / 4;
	}
	*pbackground = background;
	*pdirty = dirty;
	trace_global_dirty_state(background, dirty);
}

static unsigned long zone_dirty_limit(struct zone *zone)
{
	unsigned long zone_memory = zone_dirtyable_memory(zone);
	unsigned long dirty;

	if (vm_dirty_bytes)
		dirty = (unsigned long)div64_u64((u64)DIV_ROUND_UP((u64)vm_dirty_bytes, PAGE_SIZE) *
						 zone_memory, global_dirtyable_memory());
	else
		dirty = (unsigned long)div_u64((u64)vm_dirty_ratio * zone_memory, 100);
	if (task_less_throttled(current))
		dirty += dirty / 4;
	return dirty;
}

bool zone_dirty_ok(struct zone *zone)
{
	unsigned long limit = zone_dirty_limit(zone);

	return zone_page_state(zone, NR_FILE_DIRTY) + zone_page_state(zone, NR_UNSTABLE_NFS) +
		       zone_page_state(zone, NR_WRITEBACK) <=
	       limit;
}

// ---- the devices' shares ----------------------------------------------------------------------

// Ages the proportions by the periods that passed since the last aging; aging stops while no
// device completes anything and restarts with the next completion.
static void writeout_age(void)
{
	unsigned long flags;
	unsigned long now = jiffies;

	if (!writeout_period_time || time_before(now, writeout_period_time))
		return;
	spin_lock_irqsave(&writeout_period_lock, flags);
	if (writeout_period_time && !time_before(now, writeout_period_time)) {
		int miss = (int)((now - writeout_period_time) / VM_COMPLETIONS_PERIOD_LEN);

		if (fprop_new_period(&writeout_completions, miss + 1)) {
			writeout_period_time += VM_COMPLETIONS_PERIOD_LEN * (miss + 1);
			if (!writeout_period_time)
				writeout_period_time = 1;
		} else {
			writeout_period_time = 0;
		}
	}
	spin_unlock_irqrestore(&writeout_period_lock, flags);
}

static void __bdi_writeout_inc(struct backing_dev_info *bdi)
{
	percpu_counter_add(&bdi->bdi_stat[BDI_WRITTEN], 1);
	writeout_age();
	__fprop_inc_percpu_max(&writeout_completions, &bdi->completions, (int)bdi->max_prop_frac);
	if (!writeout_period_time) {
		writeout_period_time = jiffies + VM_COMPLETIONS_PERIOD_LEN;
		if (!writeout_period_time)
			writeout_period_time = 1;
	}
}

void bdi_writeout_inc(struct backing_dev_info *bdi)
{
	unsigned long flags;

	local_irq_save(flags);
	__bdi_writeout_inc(bdi);
	local_irq_restore(flags);
}

static unsigned int bdi_min_ratio;

int bdi_set_min_ratio(struct backing_dev_info *bdi, unsigned int min_ratio)
{
	int ret = 0;

	spin_lock_bh(&bdi_lock);
	if (min_ratio > bdi->max_ratio) {
		ret = -EINVAL;
	} else {
		int delta = (int)min_ratio - (int)bdi->min_ratio;

		if ((int)bdi_min_ratio + delta < 100) {
			bdi_min_ratio = (unsigned int)((int)bdi_min_ratio + delta);
			bdi->min_ratio = min_ratio;
		} else {
			ret = -EINVAL;
		}
	}
	spin_unlock_bh(&bdi_lock);
	return ret;
}

int bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int max_ratio)
{
	int ret = 0;

	if (max_ratio > 100)
		return -EINVAL;
	spin_lock_bh(&bdi_lock);
	if (bdi->min_ratio > max_ratio) {
		ret = -EINVAL;
	} else {
		bdi->max_ratio = max_ratio;
		bdi->max_prop_frac = (FPROP_FRAC_BASE * max_ratio) / 100;
	}
	spin_unlock_bh(&bdi_lock);
	return ret;
}

unsigned long bdi_dirty_limit(struct backing_dev_info *bdi, unsigned long dirty)
{
	unsigned long numerator, denominator;
	u64 bdi_dirty;

	writeout_age();
	fprop_fraction_percpu(&writeout_completions, &bdi->completions, &numerator, &denominator);
	bdi_dirty = (u64)dirty * (100 - bdi_min_ratio) / 100;
	bdi_dirty *= numerator;
	if (denominator)
		bdi_dirty = div64_u64(bdi_dirty, denominator);
	else
		bdi_dirty = 0;
	bdi_dirty += (u64)dirty * bdi->min_ratio / 100;
	if (bdi_dirty > (u64)dirty * bdi->max_ratio / 100)
		bdi_dirty = (u64)dirty * bdi->max_ratio / 100;
	return (unsigned long)bdi_dirty;
}

// ---- the controller ---------------------------------------------------------------------------

static unsigned long dirty_freerun_ceiling(unsigned long thresh, unsigned long bg_thresh)
{
	return (thresh + bg_thresh) / 2;
}

static unsigned long hard_dirty_limit(unsigned long thresh)
{
	return max(thresh, global_dirty_limit);
}

// A cubic around the set point: 1.0 there, 2.0 at freerun-like distance below it, 0 at the
// limit, in units of 1 << RATELIMIT_CALC_SHIFT.
static long long pos_ratio_polynom(unsigned long setpoint, unsigned long dirty,
				   unsigned long limit)
{
	long long pos_ratio;
	long x;

	x = (long)div64_s64(((long long)setpoint - (long long)dirty) << RATELIMIT_CALC_SHIFT,
			    (long long)((limit - setpoint) | 1));
	pos_ratio = x;
	pos_ratio = pos_ratio * x >> RATELIMIT_CALC_SHIFT;
	pos_ratio = pos_ratio * x >> RATELIMIT_CALC_SHIFT;
	pos_ratio += 1 << RATELIMIT_CALC_SHIFT;
	return clamp(pos_ratio, 0LL, 2LL << RATELIMIT_CALC_SHIFT);
}

unsigned long bdi_position_ratio(struct backing_dev_info *bdi, unsigned long thresh,
				 unsigned long bg_thresh, unsigned long dirty,
				 unsigned long bdi_thresh, unsigned long bdi_dirty)
{
	unsigned long write_bw = bdi->avg_write_bandwidth;
	unsigned long freerun = dirty_freerun_ceiling(thresh, bg_thresh);
	unsigned long limit = hard_dirty_limit(thresh);
	unsigned long x_intercept, setpoint, span;
	long long pos_ratio;
	u64 x;

	if (unlikely(dirty >= limit))
		return 0;
	setpoint = (freerun + limit) / 2;
	pos_ratio = pos_ratio_polynom(setpoint, dirty, limit);

	if (unlikely(bdi->capabilities & BDIC_STRICTLIMIT)) {
		long long bdi_pos_ratio;
		unsigned long bdi_bg_thresh;

		if (bdi_dirty < 8)
			return (unsigned long)min(pos_ratio * 2, 2LL << RATELIMIT_CALC_SHIFT);
		if (bdi_dirty >= bdi_thresh)
			return 0;
		bdi_bg_thresh = (unsigned long)div_u64((u64)bdi_thresh * bg_thresh, thresh ? thresh : 1);
		bdi_bg_thresh = (bdi_thresh + bdi_bg_thresh) / 2;
		if (bdi_bg_thresh == 0 || bdi_bg_thresh == bdi_thresh)
			return 0;
		bdi_pos_ratio = pos_ratio_polynom(bdi_bg_thresh, bdi_dirty, bdi_thresh);
		return (unsigned long)min(pos_ratio, bdi_pos_ratio);
	}

	bdi_thresh = min(bdi_thresh, thresh);
	bdi_thresh = max(bdi_thresh, (limit - dirty) / 8);
	x = div_u64((u64)bdi_thresh << 16, thresh | 1);
	setpoint = (unsigned long)(((u64)setpoint * x) >> 16);
	span = (unsigned long)(((u64)(thresh - bdi_thresh + 8 * write_bw) * x) >> 16);
	x_intercept = setpoint + span;
	if (bdi_dirty < x_intercept - span / 4)
		pos_ratio = (long long)div64_u64((u64)pos_ratio * (x_intercept - bdi_dirty),
						 (u64)(span | 1));
	else
		pos_ratio /= 4;

	// A device whose share is small must not starve: below half of it, push up.
	x_intercept = bdi_thresh / 2;
	if (bdi_dirty < x_intercept) {
		if (bdi_dirty > x_intercept / 8)
			pos_ratio = (long long)div_u64((u64)pos_ratio * x_intercept, bdi_dirty);
		else
			pos_ratio *= 8;
	}
	return (unsigned long)pos_ratio;
}

static unsigned long dirty_poll_interval(unsigned long dirty, unsigned long thresh)
{
	if (thresh > dirty)
		return 1UL << (ilog2(thresh - dirty) >> 1);
	return 1;
}

static long bdi_max_pause(struct backing_dev_info *bdi, unsigned long bdi_dirty)
{
	long t = (long)(bdi_dirty / (1 + bdi->avg_write_bandwidth / roundup_pow_of_two(1 + HZ / 8)));

	t++;
	return min(t, (long)MAX_PAUSE);
}

// Dirtied pages are paid for by sleeping in proportion to the device's bandwidth, scaled by
// the position against the set point. Each loop pass sleeps at most MAX_PAUSE.
static void balance_dirty_pages(struct address_space *mapping, unsigned long pages_dirtied)
{
	struct backing_dev_info *bdi = mapping_bdi(mapping);
	bool strictlimit = bdi->capabilities & BDIC_STRICTLIMIT;
	unsigned long start_time = jiffies;
	unsigned long nr_reclaimable = 0, background_thresh = 0;
	bool dirty_exceeded = false;

	for (;;) {
		unsigned long now = jiffies;
		unsigned long nr_dirty, dirty_thresh;
		unsigned long bdi_thresh, bdi_dirty, bg_thresh, thresh, dirty, pos_ratio;
		unsigned long task_ratelimit, pages;
		long period, pause, max_pause, min_pause;

		nr_reclaimable = positive_global(NR_FILE_DIRTY) + positive_global(NR_UNSTABLE_NFS);
		nr_dirty = nr_reclaimable + positive_global(NR_WRITEBACK);
		global_dirty_limits(&background_thresh, &dirty_thresh);

		bdi_thresh = bdi_dirty_limit(bdi, dirty_thresh);
		bdi_dirty = (unsigned long)(bdi_thresh < 2 * bdi_stat_error(bdi)
					    ? bdi_stat_sum(bdi, BDI_RECLAIMABLE) + bdi_stat_sum(bdi, BDI_WRITEBACK)
					    : bdi_stat(bdi, BDI_RECLAIMABLE) + bdi_stat(bdi, BDI_WRITEBACK));
		if (strictlimit) {
			dirty = bdi_dirty;
			thresh = bdi_thresh;
			bg_thresh = dirty_thresh ? (unsigned long)div_u64((u64)bdi_thresh * background_thresh, dirty_thresh) : 0;
		} else {
			dirty = nr_dirty;
			thresh = dirty_thresh;
			bg_thresh = background_thresh;
		}

		if (dirty <= dirty_freerun_ceiling(thresh, bg_thresh)) {
			current->dirty_paused_when = now;
			current->nr_dirtied = 0;
			current->nr_dirtied_pause = (int)dirty_poll_interval(dirty, thresh);
			break;
		}
		// Past the free-run ceiling the device's flusher must be writing while we pause.
		if (unlikely(!writeback_in_progress(bdi)))
			bdi_start_background_writeback(bdi);

		dirty_exceeded = bdi_dirty > bdi_thresh && (nr_dirty > dirty_thresh || strictlimit);
		if (dirty_exceeded && !bdi->dirty_exceeded)
			bdi->dirty_exceeded = 1;

		pos_ratio = bdi_position_ratio(bdi, dirty_thresh, background_thresh, nr_dirty,
					       bdi_thresh, bdi_dirty);
		task_ratelimit = (unsigned long)(((u64)bdi->dirty_ratelimit * pos_ratio) >>
						 RATELIMIT_CALC_SHIFT);
		max_pause = bdi_max_pause(bdi, bdi_dirty);
		min_pause = min(2L, 1 + max_pause / 2);
		pages = (unsigned long)((u64)bdi->dirty_ratelimit * (unsigned long)min_pause / HZ);
		if (pages < DIRTY_SCOPE * 4)
			pages = DIRTY_SCOPE * 4;

		if (unlikely(task_ratelimit == 0)) {
			period = max_pause;
			pause = max_pause;
			goto pause;
		}
		period = (long)(HZ * pages_dirtied / task_ratelimit);
		pause = period;
		if (current->dirty_paused_when)
			pause -= (long)(now - current->dirty_paused_when);
		if (pause < min_pause) {
			if (pause < -HZ) {
				current->dirty_paused_when = now;
				current->nr_dirtied = 0;
			} else if (period) {
				current->dirty_paused_when += (unsigned long)period;
				current->nr_dirtied = 0;
			} else if (current->nr_dirtied_pause <= (int)pages_dirtied) {
				current->nr_dirtied_pause += (int)pages_dirtied;
			}
			break;
		}
		if (unlikely(pause > max_pause)) {
			now += (unsigned long)min(pause - max_pause, max_pause);
			pause = max_pause;
		}
pause:
		trace_balance_dirty_pages(bdi, dirty_thresh, background_thresh, nr_dirty, bdi_thresh,
					  bdi_dirty, bdi->dirty_ratelimit, task_ratelimit,
					  pages_dirtied, (unsigned long)period, pause, start_time);
		__set_current_state(TASK_KILLABLE);
		io_schedule_timeout(pause);
		current->dirty_paused_when = now + (unsigned long)pause;
		current->nr_dirtied = 0;
		current->nr_dirtied_pause = (int)pages;

		if (task_ratelimit)
			break;
		if (bdi_dirty <= bdi_stat_error(bdi))
			break;
		if (fatal_signal_pending(current))
			break;
	}
	if (!dirty_exceeded && bdi->dirty_exceeded)
		bdi->dirty_exceeded = 0;
	// Below the free-run ceiling but over the background threshold: the flusher catches up
	// without anyone waiting for it.
	if (!writeback_in_progress(bdi) && !laptop_mode && nr_reclaimable > background_thresh)
		bdi_start_background_writeback(bdi);
}

void balance_dirty_pages_ratelimited(struct address_space *mapping)
{
	struct backing_dev_info *bdi = mapping_bdi(mapping);
	int ratelimit;
	int *p;

	if (!bdi_cap_account_dirty(bdi))
		return;
	ratelimit = current->nr_dirtied_pause ? current->nr_dirtied_pause : 32;
	if (bdi->dirty_exceeded)
		ratelimit = min(ratelimit, 32 >> (PAGE_SHIFT - 10));

	preempt_disable();
	p = this_cpu_ptr(&bdp_ratelimits);
	if (unlikely(current->nr_dirtied >= ratelimit)) {
		*p = 0;
	} else if (unlikely(*p >= (int)ratelimit_pages)) {
		*p = 0;
		ratelimit = 0;
	}
	p = this_cpu_ptr(&dirty_throttle_leaks);
	if (*p > 0 && current->nr_dirtied < ratelimit) {
		int nr_pages_dirtied = min(*p, ratelimit - current->nr_dirtied);

		*p -= nr_pages_dirtied;
		current->nr_dirtied += nr_pages_dirtied;
	}
	preempt_enable();

	if (unlikely(current->nr_dirtied >= ratelimit))
		balance_dirty_pages(mapping, (unsigned long)current->nr_dirtied);
}

void writeback_set_ratelimit(void)
{
	unsigned long background_thresh, dirty_thresh;

	global_dirty_limits(&background_thresh, &dirty_thresh);
	global_dirty_limit = dirty_thresh;
	ratelimit_pages = dirty_thresh / (num_online_cpus() * 32);
	if (ratelimit_pages < 16)
		ratelimit_pages = 16;
}

void throttle_vm_writeout(gfp_t gfp_mask)
{
	unsigned long background_thresh, dirty_thresh;

	for (;;) {
		global_dirty_limits(&background_thresh, &dirty_thresh);
		dirty_thresh = hard_dirty_limit(dirty_thresh);
		dirty_thresh += dirty_thresh / 10;
		if (positive_global(NR_UNSTABLE_NFS) + positive_global(NR_WRITEBACK) <= dirty_thresh)
			break;
		congestion_wait(0, HZ / 10);
		if ((gfp_mask & (__GFP_FS | __GFP_IO)) != (__GFP_FS | __GFP_IO))
			break;
	}
}

// The settings: a ratio and its byte count exclude each other, the last one written wins.
int dirty_ratio_set(int ratio)
{
	if (ratio < 0 || ratio > 100)
		return -EINVAL;
	vm_dirty_ratio = ratio;
	vm_dirty_bytes = 0;
	writeback_set_ratelimit();
	return 0;
}

int dirty_bytes_set(unsigned long bytes)
{
	if (bytes < DIRTY_BYTES_MIN)
		return -EINVAL;
	vm_dirty_bytes = bytes;
	vm_dirty_ratio = 0;
	writeback_set_ratelimit();
	return 0;
}

int dirty_background_ratio_set(int ratio)
{
	if (ratio < 0 || ratio > 100)
		return -EINVAL;
	dirty_background_ratio = ratio;
	dirty_background_bytes = 0;
	return 0;
}

int dirty_background_bytes_set(unsigned long bytes)
{
	if (bytes < 1)
		return -EINVAL;
	dirty_background_bytes = bytes;
	dirty_background_ratio = 0;
	return 0;
}

static int __init page_writeback_init(void)
{
	int err = fprop_global_init(&writeout_completions, GFP_KERNEL);

	writeback_set_ratelimit();
	return err;
}
subsys_initcall(page_writeback_init);

// ---- dirty state of pages ------------------------------------------------------------------------

void account_page_dirtied(struct page *page, struct address_space *mapping)
{
	trace_writeback_dirty_page(page, mapping);
	if (mapping_cap_account_dirty(mapping)) {
		struct backing_dev_info *bdi = mapping_bdi(mapping);

		__inc_zone_page_state(page, NR_FILE_DIRTY);
		__inc_zone_page_state(page, NR_DIRTIED);
		inc_bdi_stat(bdi, BDI_RECLAIMABLE);
		inc_bdi_stat(bdi, BDI_DIRTIED);
		current->nr_dirtied++;
		this_cpu_inc(bdp_ratelimits);
	}
}

void account_page_cleaned(struct page *page, struct address_space *mapping)
{
	if (mapping_cap_account_dirty(mapping)) {
		dec_zone_page_state(page, NR_FILE_DIRTY);
		dec_bdi_stat(mapping_bdi(mapping), BDI_RECLAIMABLE);
	}
}

void account_page_redirty(struct page *page)
{
	struct address_space *mapping = page->mapping;

	if (mapping && mapping_cap_account_dirty(mapping)) {
		current->nr_dirtied--;
		dec_zone_page_state(page, NR_DIRTIED);
		dec_bdi_stat(mapping_bdi(mapping), BDI_DIRTIED);
	}
}

int __set_page_dirty_nobuffers(struct page *page)
{
	struct address_space *mapping;
	unsigned long flags;

	if (TestSetPageDirty(page))
		return 0;
	mapping = page_mapping(page);
	if (!mapping)
		return 1;
	spin_lock_irqsave(&mapping->tree_lock, flags);
	if (page_mapping(page) == mapping) {
		WARN_ON_ONCE(!PageUptodate(page) && !PagePrivate(page));
		account_page_dirtied(page, mapping);
		radix_tree_tag_set(&mapping->page_tree, page_index(page), PAGECACHE_TAG_DIRTY);
	}
	spin_unlock_irqrestore(&mapping->tree_lock, flags);
	// Through the inode's own marking: its first dirt also lists it on the device, where the
	// flusher finds it.
	if (mapping->host)
		__mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
	return 1;
}

int set_page_dirty(struct page *page)
{
	struct address_space *mapping = page_mapping(page);

	if (likely(mapping)) {
		int (*spd)(struct page *) = mapping->a_ops->set_page_dirty;

		// A page dirtied again is no longer a candidate for quick reclaim.
		if (PageReclaim(page))
			ClearPageReclaim(page);
		if (!spd)
			spd = __set_page_dirty_nobuffers;
		return spd(page);
	}
	if (!PageDirty(page))
		return !TestSetPageDirty(page);
	return 0;
}

// A dirty page that will not be written (it is being truncated): clean, and uncounted.
void cancel_dirty_page(struct page *page)
{
	struct address_space *mapping = page_mapping(page);

	if (TestClearPageDirty(page) && mapping)
		account_page_cleaned(page, mapping);
}

int set_page_dirty_lock(struct page *page)
{
	int ret;

	lock_page(page);
	ret = set_page_dirty(page);
	unlock_page(page);
	return ret;
}

int redirty_page_for_writepage(struct writeback_control *wbc, struct page *page)
{
	int ret;

	wbc->pages_skipped++;
	ret = __set_page_dirty_nobuffers(page);
	account_page_redirty(page);
	return ret;
}

int clear_page_dirty_for_io(struct page *page)
{
	struct address_space *mapping = page_mapping(page);

	BUG_ON(!PageLocked(page));
	if (mapping && mapping_cap_account_dirty(mapping)) {
		// Writes through user mappings made after this point must fault and dirty the
		// page again, or they would be lost when the write-back ends.
		if (page_mkclean(page))
			set_page_dirty(page);
		if (TestClearPageDirty(page)) {
			dec_zone_page_state(page, NR_FILE_DIRTY);
			dec_bdi_stat(mapping_bdi(mapping), BDI_RECLAIMABLE);
			return 1;
		}
		return 0;
	}
	return TestClearPageDirty(page);
}

int __test_set_page_writeback(struct page *page, bool keep_write)
{
	struct address_space *mapping = page_mapping(page);
	int ret;

	if (mapping) {
		struct backing_dev_info *bdi = mapping_bdi(mapping);
		unsigned long flags;

		spin_lock_irqsave(&mapping->tree_lock, flags);
		ret = TestSetPageWriteback(page);
		if (!ret) {
			radix_tree_tag_set(&mapping->page_tree, page_index(page), PAGECACHE_TAG_WRITEBACK);
			if (bdi_cap_account_writeback(bdi))
				inc_bdi_stat(bdi, BDI_WRITEBACK);
		}
		if (!PageDirty(page))
			radix_tree_tag_clear(&mapping->page_tree, page_index(page), PAGECACHE_TAG_DIRTY);
		if (!keep_write)
			radix_tree_tag_clear(&mapping->page_tree, page_index(page), PAGECACHE_TAG_TOWRITE);
		spin_unlock_irqrestore(&mapping->tree_lock, flags);
	} else {
		ret = TestSetPageWriteback(page);
	}
	if (!ret)
		inc_zone_page_state(page, NR_WRITEBACK);
	return ret;
}

int test_clear_page_writeback(struct page *page)
{
	struct address_space *mapping = page_mapping(page);
	int ret;

	if (mapping) {
		struct backing_dev_info *bdi = mapping_bdi(mapping);
		unsigned long flags;

		spin_lock_irqsave(&mapping->tree_lock, flags);
		ret = TestClearPageWriteback(page);
		if (ret) {
			radix_tree_tag_clear(&mapping->page_tree, page_index(page), PAGECACHE_TAG_WRITEBACK);
			if (bdi_cap_account_writeback(bdi)) {
				dec_bdi_stat(bdi, BDI_WRITEBACK);
				__bdi_writeout_inc(bdi);
			}
		}
		spin_unlock_irqrestore(&mapping->tree_lock, flags);
	} else {
		ret = TestClearPageWriteback(page);
	}
	if (ret) {
		dec_zone_page_state(page, NR_WRITEBACK);
		inc_zone_page_state(page, NR_WRITTEN);
	}
	return ret;
}

// Under writeback PG_reclaim is reclaim's mark, not the read-ahead one: reclaim passed the page
// over while it was written and wants it next.
void end_page_writeback(struct page *page)
{
	if (TestClearPageReclaim(page))
		rotate_reclaimable_page(page);
	if (!test_clear_page_writeback(page))
		BUG();
	smp_mb__after_atomic();
	wake_up_bit(&page->flags, PG_writeback);
}

void wait_on_page_writeback(struct page *page)
{
	if (PageWriteback(page))
		out_of_line_wait_on_bit(&page->flags, PG_writeback, bit_wait_io,
					TASK_UNINTERRUPTIBLE);
}

void wait_for_stable_page(struct page *page)
{
	struct address_space *mapping = page_mapping(page);

	if (mapping && bdi_cap_stable_pages_required(mapping_bdi(mapping)))
		wait_on_page_writeback(page);
}

int mapping_tagged(struct address_space *mapping, int tag)
{
	return radix_tree_tagged(&mapping->page_tree, (unsigned int)tag);
}

#define WRITEBACK_TAG_BATCH 4096

void tag_pages_for_writeback(struct address_space *mapping, unsigned long start,
			     unsigned long end)
{
	unsigned long tagged;

	do {
		spin_lock_irq(&mapping->tree_lock);
		tagged = radix_tree_range_tag_if_tagged(&mapping->page_tree, &start, end,
							WRITEBACK_TAG_BATCH, PAGECACHE_TAG_DIRTY,
							PAGECACHE_TAG_TOWRITE);
		spin_unlock_irq(&mapping->tree_lock);
		WARN_ON_ONCE(tagged > WRITEBACK_TAG_BATCH);
		cond_resched();
	} while (tagged >= WRITEBACK_TAG_BATCH && start);
}

// The pages tagged tag from *index on, at most nr, with references; *index moves past the last.
static unsigned find_get_pages_tag(struct address_space *mapping, unsigned long *index, int tag,
				   unsigned nr, struct page **pages)
{
	unsigned ret;

	spin_lock_irq(&mapping->tree_lock);
	ret = radix_tree_gang_lookup_tag(&mapping->page_tree, (void **)pages, *index, nr,
					 (unsigned int)tag);
	for (unsigned i = 0; i < ret; i++)
		get_page(pages[i]);
	spin_unlock_irq(&mapping->tree_lock);
	if (ret)
		*index = pages[ret - 1]->index + 1;
	return ret;
}

int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc,
		      writepage_t writepage, void *data)
{
	struct page *pages[PAGEVEC_SIZE];
	unsigned long writeback_index = 0, index, end, done_index;
	int ret = 0, done = 0, cycled, range_whole = 0, tag;
	unsigned nr_pages;

	if (wbc->range_cyclic) {
		writeback_index = mapping->writeback_index;
		index = writeback_index;
		cycled = index == 0;
		end = ~0UL;
	} else {
		index = (unsigned long)(wbc->range_start >> PAGE_CACHE_SHIFT);
		// An end beyond what an index can hold is the last index.
		end = (u64)wbc->range_end >> PAGE_CACHE_SHIFT > ULONG_MAX
			      ? ~0UL
			      : (unsigned long)(wbc->range_end >> PAGE_CACHE_SHIFT);
		if (wbc->range_start == 0 && wbc->range_end == LLONG_MAX)
			range_whole = 1;
		cycled = 1;
	}
	tag = (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages) ? PAGECACHE_TAG_TOWRITE
									: PAGECACHE_TAG_DIRTY;
retry:
	if (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages)
		tag_pages_for_writeback(mapping, index, end);
	done_index = index;
	while (!done && index <= end) {
		unsigned want = (unsigned)min(end - index, (unsigned long)PAGEVEC_SIZE - 1) + 1;

		nr_pages = find_get_pages_tag(mapping, &index, tag, want, pages);
		if (nr_pages == 0)
			break;
		for (unsigned i = 0; i < nr_pages; i++) {
			struct page *page = pages[i];

			if (page->index > end) {
				done = 1;
				break;
			}
			done_index = page->index;
			lock_page(page);
			if (unlikely(page->mapping != mapping) || !PageDirty(page)) {
				unlock_page(page);
				continue;
			}
			if (PageWriteback(page)) {
				if (wbc->sync_mode != WB_SYNC_NONE) {
					wait_on_page_writeback(page);
				} else {
					unlock_page(page);
					continue;
				}
			}
			if (!clear_page_dirty_for_io(page)) {
				unlock_page(page);
				continue;
			}
			ret = writepage(page, wbc, data);
			if (unlikely(ret)) {
				if (ret == AOP_WRITEPAGE_ACTIVATE) {
					unlock_page(page);
					ret = 0;
				} else {
					done_index = page->index + 1;
					done = 1;
					break;
				}
			}
			if (--wbc->nr_to_write <= 0 && wbc->sync_mode == WB_SYNC_NONE) {
				done = 1;
				break;
			}
		}
		for (unsigned i = 0; i < nr_pages; i++)
			put_page(pages[i]);
		cond_resched();
		if (index == 0) // wrapped past the last index
			break;
	}
	if (!cycled && !done) {
		cycled = 1;
		index = 0;
		end = writeback_index - 1;
		goto retry;
	}
	if (wbc->range_cyclic || (range_whole && wbc->nr_to_write > 0))
		mapping->writeback_index = done_index;
	return ret;
}

static int __writepage(struct page *page, struct writeback_control *wbc, void *data)
{
	struct address_space *mapping = (struct address_space *)data;
	int ret;

	trace_wbc_writepage(wbc, mapping_bdi(mapping));
	ret = mapping->a_ops->writepage(page, wbc);

	if (ret && ret != AOP_WRITEPAGE_ACTIVATE)
		set_bit(ret == -ENOSPC ? AS_ENOSPC : AS_EIO, &mapping->flags);
	return ret;
}

int generic_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	if (!mapping->a_ops->writepage)
		return 0;
	return write_cache_pages(mapping, wbc, __writepage, mapping);
}

int do_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	if (wbc->nr_to_write <= 0)
		return 0;
	return generic_writepages(mapping, wbc);
}

int write_one_page(struct page *page, int wait)
{
	struct address_space *mapping = page->mapping;
	struct writeback_control wbc = {};
	int ret = 0;

	wbc.sync_mode = WB_SYNC_ALL;
	wbc.nr_to_write = 1;
	BUG_ON(!PageLocked(page));
	if (wait)
		wait_on_page_writeback(page);
	if (clear_page_dirty_for_io(page)) {
		get_page(page);
		ret = mapping->a_ops->writepage(page, &wbc);
		if (ret == 0 && wait) {
			wait_on_page_writeback(page);
			if (PageError(page))
				ret = -EIO;
		}
		put_page(page);
	} else {
		unlock_page(page);
	}
	return ret;
}

// ---- writing and waiting on a range of a mapping --------------------------------------------

int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end,
			       int sync_mode)
{
	struct writeback_control wbc = {};

	if (!mapping_cap_writeback_dirty(mapping))
		return 0;
	wbc.sync_mode = (enum writeback_sync_modes)sync_mode;
	wbc.nr_to_write = LONG_MAX;
	wbc.range_start = start;
	wbc.range_end = end;
	return do_writepages(mapping, &wbc);
}

int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end)
{
	return __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
}

int filemap_fdatawrite(struct address_space *mapping)
{
	return filemap_fdatawrite_range(mapping, 0, LLONG_MAX);
}

int filemap_check_errors(struct address_space *mapping)
{
	int ret = 0;

	if (test_bit(AS_ENOSPC, &mapping->flags) && test_and_clear_bit(AS_ENOSPC, &mapping->flags))
		ret = -ENOSPC;
	if (test_bit(AS_EIO, &mapping->flags) && test_and_clear_bit(AS_EIO, &mapping->flags))
		ret = -EIO;
	return ret;
}

int filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
	struct page *pages[PAGEVEC_SIZE];
	unsigned long index = (unsigned long)(start_byte >> PAGE_CACHE_SHIFT);
	unsigned long end = (u64)end_byte >> PAGE_CACHE_SHIFT > ULONG_MAX
				    ? ~0UL
				    : (unsigned long)(end_byte >> PAGE_CACHE_SHIFT);
	unsigned nr_pages;
	int ret2, ret = 0;

	if (end_byte < start_byte)
		goto out;
	while (index <= end &&
	       (nr_pages = find_get_pages_tag(mapping, &index, PAGECACHE_TAG_WRITEBACK,
					      PAGEVEC_SIZE, pages)) != 0) {
		for (unsigned i = 0; i < nr_pages; i++) {
			struct page *page = pages[i];

			if (page->index <= end) {
				wait_on_page_writeback(page);
				if (TestClearPageError(page))
					ret = -EIO;
			}
			put_page(page);
		}
		if (index == 0)
			break;
		cond_resched();
	}
out:
	ret2 = filemap_check_errors(mapping);
	if (!ret)
		ret = ret2;
	return ret;
}

int filemap_write_and_wait_range(struct address_space *mapping, loff_t start, loff_t end)
{
	int err = 0;

	if (mapping->nrpages) {
		err = __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
		if (err != -EIO) {
			int err2 = filemap_fdatawait_range(mapping, start, end);
			if (!err)
				err = err2;
		}
	} else {
		err = filemap_check_errors(mapping);
	}
	return err;
}

int filemap_write_and_wait(struct address_space *mapping)
{
	return filemap_write_and_wait_range(mapping, 0, LLONG_MAX);
}
