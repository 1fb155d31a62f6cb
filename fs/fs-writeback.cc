// Inode write-back: dirty inodes on their device's lists in the order they were dirtied, and the
// writing of one inode (its pages, then the inode itself) under the I_SYNC protocol: while I_SYNC
// is set exactly one task writes the inode, and others wait on that bit or pass it by.
//
// Every device that writes back has one flusher, a work item on the "writeback" work queue: it
// runs the requests queued for the device (sync, syncfs, wakeups), writes inodes dirty for longer
// than the expiry time every dirty_writeback_interval, and writes while the system is over its
// background dirty threshold. The in-memory file systems keep their data behind the no-op
// device, which does no dirty write-back: their inodes are only marked, never listed, no flusher
// ever runs for them and the per-instance passes of sync and syncfs return at once.
//
// Locks: the device's list_lock before i_lock; __mark_inode_dirty never holds both. wb_lock
// (bottom halves off) guards only the device's work_list.
#include <norvo/fs.h>
#include <norvo/writeback.h>
#include <norvo/backing-dev.h>
#include <norvo/device.h>
#include <norvo/pagemap.h>
#include <norvo/sched.h>
#include <norvo/list.h>
#include <norvo/wait.h>
#include <norvo/jiffies.h>
#include <norvo/bug.h>
#include <norvo/slab.h>
#include <norvo/completion.h>
#include <norvo/workqueue.h>
#include <norvo/rculist.h>
#include <norvo/vmstat.h>
#include <norvo/sysctl.h>
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <trace/events/writeback.h>

#define __I_SYNC 7
#define __I_DIRTY_TIME_EXPIRED 12
#define I_DIRTY_INODE (I_DIRTY_SYNC | I_DIRTY_DATASYNC)
#define I_DIRTY_ALL (I_DIRTY | I_DIRTY_TIME)

// Seconds after which an inode whose only dirt is its timestamps is written (12 hours).
unsigned int dirtytime_expire_interval = 12 * 60 * 60;

static bool inode_unhashed(const struct inode *inode)
{
	return hlist_unhashed(&inode->i_hash);
}

void __mark_inode_dirty(struct inode *inode, int flags)
{
	struct super_block *sb = inode->i_sb;
	unsigned long want;
	bool dirtytime;

	trace_writeback_mark_inode_dirty(inode, flags);
	if (flags & (I_DIRTY_INODE | I_DIRTY_TIME)) {
		trace_writeback_dirty_inode_start(inode, flags);
		if (sb->s_op->dirty_inode)
			sb->s_op->dirty_inode(inode, flags);
		trace_writeback_dirty_inode(inode, flags);
	}
	if (flags & I_DIRTY_INODE)
		flags &= ~I_DIRTY_TIME;
	dirtytime = flags & I_DIRTY_TIME;
	want = (unsigned long)flags;

	// Pairs with the barrier of the write-back between clearing the bits and testing the
	// mapping's dirty tag: re-dirtying a dirty inode stays cheap and lock-free.
	smp_mb();
	if ((inode->i_state & want) == want)
		return;
	if (dirtytime && (inode->i_state & I_DIRTY_INODE))
		return;

	spin_lock(&inode->i_lock);
	if (dirtytime && (inode->i_state & I_DIRTY_INODE))
		goto out_unlock;
	if ((inode->i_state & want) != want) {
		unsigned long was_dirty = inode->i_state & I_DIRTY;
		struct backing_dev_info *bdi;
		bool wakeup_bdi = false;

		if (flags & I_DIRTY_INODE)
			inode->i_state &= ~(unsigned long)I_DIRTY_TIME;
		inode->i_state |= want;

		// A running write-back requeues the inode itself when it is done.
		if (inode->i_state & I_SYNC)
			goto out_unlock;
		if (!S_ISBLK(inode->i_mode) && inode_unhashed(inode))
			goto out_unlock;
		if (inode->i_state & I_FREEING)
			goto out_unlock;
		if (was_dirty)
			goto out_unlock;

		bdi = inode_to_bdi(inode);
		if (!bdi_cap_writeback_dirty(bdi))
			goto out_unlock;
		spin_unlock(&inode->i_lock);

		spin_lock(&bdi->wb.list_lock);
		WARN(!test_bit(BDI_registered, &bdi->state), "bdi-%s not registered\n", bdi->name);
		if (!bdi_has_dirty_io(bdi))
			wakeup_bdi = true;
		inode->dirtied_when = jiffies;
		if (dirtytime)
			inode->dirtied_time_when = jiffies;
		if (inode->i_state & I_DIRTY)
			list_move(&inode->i_wb_list, &bdi->wb.b_dirty);
		else
			list_move(&inode->i_wb_list, &bdi->wb.b_dirty_time);
		spin_unlock(&bdi->wb.list_lock);
		trace_writeback_dirty_inode_enqueue(inode);
		// The first dirty inode of an idle device starts its periodic write-back.
		if (wakeup_bdi)
			bdi_wakeup_thread_delayed(bdi);
		return;
	}
out_unlock:
	spin_unlock(&inode->i_lock);
}

void inode_wb_list_del(struct inode *inode)
{
	struct backing_dev_info *bdi = inode_to_bdi(inode);

	spin_lock(&bdi->wb.list_lock);
	list_del_init(&inode->i_wb_list);
	spin_unlock(&bdi->wb.list_lock);
}

// i_lock held; dropped around each sleep.
static notrace void __inode_wait_for_writeback(struct inode *inode)
{
	while (inode->i_state & I_SYNC) {
		spin_unlock(&inode->i_lock);
		wait_on_bit(&inode->i_state, __I_SYNC, TASK_UNINTERRUPTIBLE);
		spin_lock(&inode->i_lock);
	}
}

void inode_wait_for_writeback(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	__inode_wait_for_writeback(inode);
	spin_unlock(&inode->i_lock);
}

// i_lock held.
static void inode_sync_complete(struct inode *inode)
{
	inode->i_state &= ~(unsigned long)I_SYNC;
	smp_mb();
	wake_up_bit(&inode->i_state, __I_SYNC);
}

// Keeps b_dirty ordered by dirtied_when, newest at the head.
static void redirty_tail(struct inode *inode, struct bdi_writeback *wb)
{
	if (!list_empty(&wb->b_dirty)) {
		struct inode *tail = list_entry(wb->b_dirty.next, struct inode, i_wb_list);

		if (time_before(inode->dirtied_when, tail->dirtied_when))
			inode->dirtied_when = jiffies;
	}
	list_move(&inode->i_wb_list, &wb->b_dirty);
}

static int __writeback_single_inode(struct inode *inode, struct writeback_control *wbc)
{
	struct address_space *mapping = inode->i_mapping;
	long nr_to_write = wbc->nr_to_write;
	unsigned long dirty;
	int ret;

	WARN_ON(!(inode->i_state & I_SYNC));
	trace_writeback_single_inode_start(inode, wbc, (unsigned long)nr_to_write);
	ret = do_writepages(mapping, wbc);
	if (wbc->sync_mode == WB_SYNC_ALL && !wbc->for_sync) {
		int err = filemap_fdatawait_range(mapping, 0, LLONG_MAX);

		if (!ret)
			ret = err;
	}

	spin_lock(&inode->i_lock);
	dirty = inode->i_state & I_DIRTY;
	if (inode->i_state & I_DIRTY_TIME) {
		if ((inode->i_state & (I_DIRTY_INODE | I_DIRTY_TIME_EXPIRED)) ||
		    time_after(jiffies, inode->dirtied_time_when +
						(unsigned long)dirtytime_expire_interval * HZ))
			dirty |= I_DIRTY_TIME | I_DIRTY_TIME_EXPIRED;
	} else {
		inode->i_state &= ~(unsigned long)I_DIRTY_TIME_EXPIRED;
	}
	inode->i_state &= ~dirty;
	// Pairs with __mark_inode_dirty: a page dirtied after the tag test marks the inode again.
	smp_mb();
	if (mapping_tagged(mapping, PAGECACHE_TAG_DIRTY))
		inode->i_state |= I_DIRTY_PAGES;
	spin_unlock(&inode->i_lock);

	if (dirty & I_DIRTY_TIME) {
		trace_writeback_lazytime(inode);
		__mark_inode_dirty(inode, I_DIRTY_SYNC);
	}
	if ((dirty & ~(unsigned long)I_DIRTY_PAGES) && inode->i_sb->s_op->write_inode &&
	    !is_bad_inode(inode)) {
		trace_writeback_write_inode_start(inode, wbc);
		int err = inode->i_sb->s_op->write_inode(inode, wbc);
		trace_writeback_write_inode(inode, wbc);

		if (!ret)
			ret = err;
	}
	trace_writeback_single_inode(inode, wbc, (unsigned long)nr_to_write);
	return ret;
}

static int writeback_single_inode(struct inode *inode, struct bdi_writeback *wb,
				  struct writeback_control *wbc)
{
	int ret = 0;

	spin_lock(&inode->i_lock);
	if (!atomic_read(&inode->i_count))
		WARN_ON(!(inode->i_state & (I_WILL_FREE | I_FREEING)));
	else
		WARN_ON(inode->i_state & I_WILL_FREE);

	if (inode->i_state & I_SYNC) {
		if (wbc->sync_mode != WB_SYNC_ALL)
			goto out;
		__inode_wait_for_writeback(inode);
	}
	WARN_ON(inode->i_state & I_SYNC);
	if (!(inode->i_state & I_DIRTY_ALL) &&
	    (wbc->sync_mode != WB_SYNC_ALL ||
	     !mapping_tagged(inode->i_mapping, PAGECACHE_TAG_WRITEBACK)))
		goto out;
	inode->i_state |= I_SYNC;
	spin_unlock(&inode->i_lock);

	ret = __writeback_single_inode(inode, wbc);

	spin_lock(&wb->list_lock);
	spin_lock(&inode->i_lock);
	if (!(inode->i_state & I_DIRTY_ALL))
		list_del_init(&inode->i_wb_list);
	spin_unlock(&wb->list_lock);
	inode_sync_complete(inode);
out:
	spin_unlock(&inode->i_lock);
	return ret;
}

int write_inode_now(struct inode *inode, int sync)
{
	struct backing_dev_info *bdi = inode_to_bdi(inode);
	struct writeback_control wbc = {};

	wbc.nr_to_write = bdi_cap_writeback_dirty(bdi) ? LONG_MAX : 0;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX;
	wbc.sync_mode = sync ? WB_SYNC_ALL : WB_SYNC_NONE;
	cond_resched();
	return writeback_single_inode(inode, &bdi->wb, &wbc);
}

int sync_inode(struct inode *inode, struct writeback_control *wbc)
{
	return writeback_single_inode(inode, &inode_to_bdi(inode)->wb, wbc);
}

int sync_inode_metadata(struct inode *inode, int wait)
{
	struct writeback_control wbc = {};

	wbc.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_NONE;
	wbc.nr_to_write = 0; // the inode itself, not its pages
	return sync_inode(inode, &wbc);
}

// ---- the flusher --------------------------------------------------------------------------------

#define EXPIRE_DIRTY_ATIME 0x0001

static struct inode *wb_inode(struct list_head *head)
{
	return list_entry(head, struct inode, i_wb_list);
}

static struct backing_dev_info *sb_bdi(struct super_block *sb)
{
	return sb->s_bdi ? sb->s_bdi : &noop_backing_dev_info;
}

// Inodes in use stand in for dirty inodes: each may need its own write.
long get_nr_dirty_pages(void)
{
	long inodes = get_nr_inodes() - get_nr_inodes_unused();

	return (long)(global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS)) +
	       (inodes > 0 ? inodes : 0);
}

int writeback_in_progress(struct backing_dev_info *bdi)
{
	return test_bit(BDI_writeback_running, &bdi->state);
}

// Slices after which write-back moves on to the next inode.
static void requeue_io(struct inode *inode, struct bdi_writeback *wb)
{
	list_move(&inode->i_wb_list, &wb->b_more_io);
}

// i_lock held: dropped before the sleep. The inode may be gone once I_SYNC clears, so it is not
// touched after the wake-up.
static void inode_sleep_on_writeback(struct inode *inode)
{
	wait_queue_head_t *wqh = bit_waitqueue(&inode->i_state, __I_SYNC);
	DEFINE_WAIT(wait);
	bool sleep;

	bit_wait_sleeper_enter();
	prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
	sleep = inode->i_state & I_SYNC;
	spin_unlock(&inode->i_lock);
	if (sleep)
		schedule();
	finish_wait(wqh, &wait);
	bit_wait_sleeper_leave();
}

static void bdi_wakeup_thread(struct backing_dev_info *bdi)
{
	spin_lock_bh(&bdi->wb_lock);
	if (test_bit(BDI_registered, &bdi->state))
		mod_delayed_work(bdi_wq, &bdi->wb.dwork, 0);
	spin_unlock_bh(&bdi->wb_lock);
}

static void finish_work(struct wb_writeback_work *work)
{
	if (work->done)
		complete(work->done);
	else
		kfree(work);
}

static void bdi_queue_work(struct backing_dev_info *bdi, struct wb_writeback_work *work)
{
	trace_writeback_queue(bdi, work);
	spin_lock_bh(&bdi->wb_lock);
	if (!test_bit(BDI_registered, &bdi->state)) {
		finish_work(work);
	} else {
		list_add_tail(&work->list, &bdi->work_list);
		mod_delayed_work(bdi_wq, &bdi->wb.dwork, 0);
	}
	spin_unlock_bh(&bdi->wb_lock);
}

static void __bdi_start_writeback(struct backing_dev_info *bdi, long nr_pages, bool range_cyclic,
				  enum wb_reason reason)
{
	struct wb_writeback_work *work =
		(struct wb_writeback_work *)kzalloc(sizeof(*work), GFP_ATOMIC | __GFP_NOWARN);

	if (!work) {
		trace_writeback_nowork(bdi);
		// The request is lost; the flusher still does its periodic and background work.
		bdi_wakeup_thread(bdi);
		return;
	}
	work->sync_mode = WB_SYNC_NONE;
	work->nr_pages = nr_pages;
	work->range_cyclic = range_cyclic;
	work->reason = reason;
	bdi_queue_work(bdi, work);
}

void bdi_start_writeback(struct backing_dev_info *bdi, long nr_pages, enum wb_reason reason)
{
	__bdi_start_writeback(bdi, nr_pages, true, reason);
}

// The flusher itself decides whether the device is over its background threshold.
void bdi_start_background_writeback(struct backing_dev_info *bdi)
{
	trace_writeback_wake_background(bdi);
	bdi_wakeup_thread(bdi);
}

// Whether `inode` was dirtied after `t`; one dirtied "after now" (a wrapped or bogus stamp)
// counts as expired, so that it cannot stay on the lists for ever.
static bool inode_dirtied_after(struct inode *inode, unsigned long t)
{
	return time_after(inode->dirtied_when, t) && !time_after(inode->dirtied_when, jiffies);
}

// Moves the expired inodes of `delaying` to `dispatch`, oldest first, grouped by super block so
// that each instance is pinned once per group.
static int move_expired_inodes(struct list_head *delaying, struct list_head *dispatch, int flags,
			       struct wb_writeback_work *work)
{
	unsigned long *older_than_this = NULL, expire_time;
	struct super_block *sb = NULL;
	struct list_head *pos, *node;
	bool sort_by_sb = false;
	int moved = 0;
	LIST_HEAD(tmp);

	if (!(flags & EXPIRE_DIRTY_ATIME)) {
		older_than_this = work->older_than_this;
	} else if (!work->for_sync) {
		expire_time = jiffies - (unsigned long)dirtytime_expire_interval * HZ;
		older_than_this = &expire_time;
	}
	while (!list_empty(delaying)) {
		struct inode *inode = wb_inode(delaying->prev);

		if (older_than_this && inode_dirtied_after(inode, *older_than_this))
			break;
		list_move(&inode->i_wb_list, &tmp);
		moved++;
		if (flags & EXPIRE_DIRTY_ATIME)
			set_bit(__I_DIRTY_TIME_EXPIRED, &inode->i_state);
		if (sb && sb != inode->i_sb)
			sort_by_sb = true;
		sb = inode->i_sb;
	}
	if (!sort_by_sb) {
		list_splice(&tmp, dispatch);
		return moved;
	}
	while (!list_empty(&tmp)) {
		sb = wb_inode(tmp.prev)->i_sb;
		list_for_each_prev_safe(pos, node, &tmp) {
			struct inode *inode = wb_inode(pos);

			if (inode->i_sb == sb)
				list_move(&inode->i_wb_list, dispatch);
		}
	}
	return moved;
}

// list_lock held. Inodes left over from the last pass go first, then the expired ones.
static void queue_io(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
	int moved;

	BUG_ON(!spin_is_locked(&wb->list_lock));
	list_splice_init(&wb->b_more_io, &wb->b_io);
	moved = move_expired_inodes(&wb->b_dirty, &wb->b_io, 0, work);
	moved += move_expired_inodes(&wb->b_dirty_time, &wb->b_io, EXPIRE_DIRTY_ATIME, work);
	trace_writeback_queue_io(wb, work, moved);
}

// Half a second of the device's bandwidth, at most an eighth of the dirty limit, in whole
// 4 MiB slices; data-integrity and tagged passes write each inode completely.
long writeback_chunk_size(struct backing_dev_info *bdi, struct wb_writeback_work *work)
{
	long pages;

	if (work->sync_mode == WB_SYNC_ALL || work->tagged_writepages)
		return LONG_MAX;
	pages = (long)min(bdi->avg_write_bandwidth / 2, global_dirty_limit / DIRTY_SCOPE);
	pages = min(pages, work->nr_pages);
	return round_down(pages + (long)MIN_WRITEBACK_PAGES, (long)MIN_WRITEBACK_PAGES);
}

// list_lock and i_lock held: where the inode goes after its slice.
static void requeue_inode(struct inode *inode, struct bdi_writeback *wb,
			  struct writeback_control *wbc)
{
	if (inode->i_state & I_FREEING)
		return;
	// Redirtied during a data-integrity pass: the pass's age limit must not take it again.
	if ((inode->i_state & I_DIRTY) && (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages))
		inode->dirtied_when = jiffies;
	if (wbc->pages_skipped) {
		redirty_tail(inode, wb);
		return;
	}
	if (mapping_tagged(inode->i_mapping, PAGECACHE_TAG_DIRTY)) {
		if (wbc->nr_to_write <= 0)
			requeue_io(inode, wb);
		else
			redirty_tail(inode, wb);
	} else if (inode->i_state & I_DIRTY) {
		redirty_tail(inode, wb);
	} else if (inode->i_state & I_DIRTY_TIME) {
		inode->dirtied_when = jiffies;
		list_move(&inode->i_wb_list, &wb->b_dirty_time);
	} else {
		list_del_init(&inode->i_wb_list);
	}
}

// list_lock held (dropped around each inode). Returns the pages written plus one for each inode
// left clean. I_SYNC pins each inode while the locks are dropped: eviction waits for it.
static long writeback_sb_inodes(struct super_block *sb, struct bdi_writeback *wb,
				struct wb_writeback_work *work)
{
	struct writeback_control wbc = {};
	unsigned long start_time = jiffies;
	long wrote = 0;

	wbc.sync_mode = work->sync_mode;
	wbc.tagged_writepages = work->tagged_writepages;
	wbc.for_kupdate = work->for_kupdate;
	wbc.for_background = work->for_background;
	wbc.for_sync = work->for_sync;
	wbc.range_cyclic = work->range_cyclic;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX;

	while (!list_empty(&wb->b_io)) {
		struct inode *inode = wb_inode(wb->b_io.prev);
		long chunk;

		if (inode->i_sb != sb) {
			if (work->sb) {
				redirty_tail(inode, wb);
				continue;
			}
			break; // the caller moves on to that instance
		}
		spin_lock(&inode->i_lock);
		if (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
			spin_unlock(&inode->i_lock);
			redirty_tail(inode, wb);
			continue;
		}
		if ((inode->i_state & I_SYNC) && wbc.sync_mode != WB_SYNC_ALL) {
			spin_unlock(&inode->i_lock);
			requeue_io(inode, wb);
			trace_writeback_sb_inodes_requeue(inode);
			continue;
		}
		spin_unlock(&wb->list_lock);
		if (inode->i_state & I_SYNC) {
			// A data-integrity pass must see this inode's running write-back finish.
			inode_sleep_on_writeback(inode);
			spin_lock(&wb->list_lock);
			continue;
		}
		inode->i_state |= I_SYNC;
		spin_unlock(&inode->i_lock);

		chunk = writeback_chunk_size(wb->bdi, work);
		wbc.nr_to_write = chunk;
		wbc.pages_skipped = 0;
		__writeback_single_inode(inode, &wbc);
		work->nr_pages -= chunk - wbc.nr_to_write;
		wrote += chunk - wbc.nr_to_write;

		spin_lock(&wb->list_lock);
		spin_lock(&inode->i_lock);
		if (!(inode->i_state & I_DIRTY_ALL))
			wrote++;
		requeue_inode(inode, wb, &wbc);
		inode_sync_complete(inode);
		spin_unlock(&inode->i_lock);
		cond_resched_lock(&wb->list_lock);
		// Back to wb_writeback now and then, where queued requests and the background
		// threshold are looked at again.
		if (wrote && (time_is_before_jiffies(start_time + HZ / 10UL) || work->nr_pages <= 0))
			break;
	}
	return wrote;
}

// list_lock held. Each instance is pinned (without waiting) while its inodes are written; one
// that is going away or being set up leaves its inodes for later.
static long __writeback_inodes_wb(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
	unsigned long start_time = jiffies;
	long wrote = 0;

	while (!list_empty(&wb->b_io)) {
		struct inode *inode = wb_inode(wb->b_io.prev);
		struct super_block *sb = inode->i_sb;

		if (!grab_super_passive(sb)) {
			redirty_tail(inode, wb);
			continue;
		}
		wrote += writeback_sb_inodes(sb, wb, work);
		up_read(&sb->s_umount);
		put_super(sb);
		if (wrote && (time_is_before_jiffies(start_time + HZ / 10UL) || work->nr_pages <= 0))
			break;
	}
	return wrote;
}

static bool over_bground_thresh(struct backing_dev_info *bdi)
{
	unsigned long background_thresh, dirty_thresh;

	global_dirty_limits(&background_thresh, &dirty_thresh);
	if (global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS) > background_thresh)
		return true;
	return (unsigned long)bdi_stat(bdi, BDI_RECLAIMABLE) > bdi_dirty_limit(bdi, background_thresh);
}

// Runs one request; returns the pages written.
static long wb_writeback(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
	struct backing_dev_info *bdi = wb->bdi;
	long nr_pages = work->nr_pages;
	unsigned long oldest = jiffies;

	work->older_than_this = &oldest;
	spin_lock(&wb->list_lock);
	for (;;) {
		long progress;

		if (work->nr_pages <= 0)
			break;
		// Explicit requests go before periodic and background write-back.
		if ((work->for_background || work->for_kupdate) && !list_empty(&bdi->work_list))
			break;
		if (work->for_background && !over_bground_thresh(bdi))
			break;
		if (work->for_kupdate)
			oldest = jiffies - msecs_to_jiffies(dirty_expire_interval * 10);
		else if (work->for_background)
			oldest = jiffies;

		trace_writeback_start(bdi, work);
		if (list_empty(&wb->b_io))
			queue_io(wb, work);
		if (work->sb)
			progress = writeback_sb_inodes(work->sb, wb, work);
		else
			progress = __writeback_inodes_wb(wb, work);
		trace_writeback_written(bdi, work);
		if (progress)
			continue;
		// Nothing written: only inodes under someone else's write-back are left. Wait for
		// one of them rather than spin.
		if (list_empty(&wb->b_more_io))
			break;
		trace_writeback_wait(bdi, work);
		struct inode *inode = wb_inode(wb->b_more_io.prev);
		spin_lock(&inode->i_lock);
		spin_unlock(&wb->list_lock);
		inode_sleep_on_writeback(inode);
		spin_lock(&wb->list_lock);
	}
	spin_unlock(&wb->list_lock);
	work->older_than_this = NULL;
	return nr_pages - work->nr_pages;
}

static struct wb_writeback_work *get_next_work_item(struct backing_dev_info *bdi)
{
	struct wb_writeback_work *work = NULL;

	spin_lock_bh(&bdi->wb_lock);
	if (!list_empty(&bdi->work_list)) {
		work = list_entry(bdi->work_list.next, struct wb_writeback_work, list);
		list_del_init(&work->list);
	}
	spin_unlock_bh(&bdi->wb_lock);
	return work;
}

static long wb_check_old_data_flush(struct bdi_writeback *wb)
{
	long nr_pages;

	if (!dirty_writeback_interval)
		return 0;
	if (time_before(jiffies, wb->last_old_flush + msecs_to_jiffies(dirty_writeback_interval * 10)))
		return 0;
	wb->last_old_flush = jiffies;
	nr_pages = get_nr_dirty_pages();
	if (!nr_pages)
		return 0;

	struct wb_writeback_work work = {};
	work.nr_pages = nr_pages;
	work.sync_mode = WB_SYNC_NONE;
	work.for_kupdate = 1;
	work.range_cyclic = 1;
	work.reason = WB_REASON_PERIODIC;
	return wb_writeback(wb, &work);
}

static long wb_check_background_flush(struct bdi_writeback *wb)
{
	if (!over_bground_thresh(wb->bdi))
		return 0;

	struct wb_writeback_work work = {};
	work.nr_pages = LONG_MAX;
	work.sync_mode = WB_SYNC_NONE;
	work.for_background = 1;
	work.range_cyclic = 1;
	work.reason = WB_REASON_BACKGROUND;
	return wb_writeback(wb, &work);
}

static long wb_do_writeback(struct bdi_writeback *wb)
{
	struct backing_dev_info *bdi = wb->bdi;
	struct wb_writeback_work *work;
	long wrote = 0;

	set_bit(BDI_writeback_running, &bdi->state);
	while ((work = get_next_work_item(bdi)) != NULL) {
		trace_writeback_exec(bdi, work);
		wrote += wb_writeback(wb, work);
		finish_work(work);
	}
	wrote += wb_check_old_data_flush(wb);
	wrote += wb_check_background_flush(wb);
	clear_bit(BDI_writeback_running, &bdi->state);
	return wrote;
}

void bdi_writeback_workfn(struct work_struct *w)
{
	struct bdi_writeback *wb = container_of(to_delayed_work(w), struct bdi_writeback, dwork);
	struct backing_dev_info *bdi = wb->bdi;
	bool rearm = true;

	set_worker_desc("flush-%s", bdi->dev ? dev_name(bdi->dev) : bdi->name);
	current->flags |= PF_SWAPWRITE;

	if (likely(!current_is_workqueue_rescuer() || !test_bit(BDI_registered, &bdi->state))) {
		do {
			trace_writeback_pages_written(wb_do_writeback(wb));
		} while (!list_empty(&bdi->work_list));
	} else {
		// The work queue is out of workers (memory is short): one bounded pass on the
		// emergency thread, and queued requests go back to a proper worker.
		struct wb_writeback_work work = {};
		work.nr_pages = 1024;
		work.sync_mode = WB_SYNC_NONE;
		work.range_cyclic = 1;
		work.reason = WB_REASON_FORKER_THREAD;
		spin_lock(&wb->list_lock);
		if (list_empty(&wb->b_io))
			queue_io(wb, &work);
		trace_writeback_pages_written(__writeback_inodes_wb(wb, &work));
		spin_unlock(&wb->list_lock);
		if (!list_empty(&bdi->work_list)) {
			mod_delayed_work(bdi_wq, &wb->dwork, 0);
			rearm = false;
		}
	}
	if (rearm && bdi_has_dirty_io(bdi) && dirty_writeback_interval)
		bdi_wakeup_thread_delayed(bdi);
	current->flags &= ~PF_SWAPWRITE;
}

void wakeup_flusher_threads(long nr_pages, enum wb_reason reason)
{
	struct backing_dev_info *bdi;

	if (!nr_pages)
		nr_pages = get_nr_dirty_pages();
	rcu_read_lock();
	list_for_each_entry_rcu(bdi, &bdi_list, bdi_list) {
		if (bdi_has_dirty_io(bdi))
			__bdi_start_writeback(bdi, nr_pages, false, reason);
	}
	rcu_read_unlock();
}

// ---- passes over one instance (the caller holds s_umount) ----------------------------------------

void writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason)
{
	struct backing_dev_info *bdi = sb_bdi(sb);
	DECLARE_COMPLETION_ONSTACK(done);
	struct wb_writeback_work work = {};

	WARN_ON(!rwsem_is_locked(&sb->s_umount));
	if (bdi == &noop_backing_dev_info)
		return;
	work.sb = sb;
	work.sync_mode = WB_SYNC_NONE;
	work.tagged_writepages = 1;
	work.nr_pages = (long)min(nr, (unsigned long)LONG_MAX);
	work.reason = reason;
	work.done = &done;
	bdi_queue_work(bdi, &work);
	wait_for_completion(&done);
}

void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason)
{
	writeback_inodes_sb_nr(sb, (unsigned long)get_nr_dirty_pages(), reason);
}

int try_to_writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason)
{
	if (writeback_in_progress(sb_bdi(sb)))
		return 1;
	if (!down_read_trylock(&sb->s_umount))
		return 0;
	writeback_inodes_sb_nr(sb, nr, reason);
	up_read(&sb->s_umount);
	return 1;
}

int try_to_writeback_inodes_sb(struct super_block *sb, enum wb_reason reason)
{
	return try_to_writeback_inodes_sb_nr(sb, (unsigned long)get_nr_dirty_pages(), reason);
}

// Waits for every page of the instance under write-back, whoever started it. The reference on
// the previous inode is dropped outside the list lock: that may be its last.
static void wait_sb_inodes(struct super_block *sb)
{
	struct inode *inode, *old = NULL;

	spin_lock(&inode_sb_list_lock);
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
		struct address_space *mapping = inode->i_mapping;

		spin_lock(&inode->i_lock);
		if ((inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) || !mapping->nrpages) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		atomic_inc(&inode->i_count);
		spin_unlock(&inode->i_lock);
		spin_unlock(&inode_sb_list_lock);
		iput(old);
		filemap_fdatawait_range(mapping, 0, LLONG_MAX);
		old = inode;
		cond_resched();
		spin_lock(&inode_sb_list_lock);
	}
	spin_unlock(&inode_sb_list_lock);
	iput(old);
}

void sync_inodes_sb(struct super_block *sb)
{
	struct backing_dev_info *bdi = sb_bdi(sb);
	DECLARE_COMPLETION_ONSTACK(done);
	struct wb_writeback_work work = {};

	WARN_ON(!rwsem_is_locked(&sb->s_umount));
	if (bdi == &noop_backing_dev_info)
		return;
	work.sb = sb;
	work.sync_mode = WB_SYNC_ALL;
	work.nr_pages = LONG_MAX;
	work.range_cyclic = 0;
	work.for_sync = 1;
	work.reason = WB_REASON_SYNC;
	work.done = &done;
	bdi_queue_work(bdi, &work);
	wait_for_completion(&done);
	wait_sb_inodes(sb);
}

// ---- settings -----------------------------------------------------------------------------------

// Runs every flusher now, so that a changed interval takes effect at once: each one rearms
// itself with the new value, or not at all when it has nothing to write (a run armed with the
// old interval is replaced, not left pending).
static void wake_all_flushers(void)
{
	struct backing_dev_info *bdi;

	rcu_read_lock();
	list_for_each_entry_rcu(bdi, &bdi_list, bdi_list)
		bdi_wakeup_thread(bdi);
	rcu_read_unlock();
}

int dirty_writeback_centisecs_handler(struct ctl_table *table, int write, void __user *buffer,
				      size_t *length, loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, length, ppos);

	if (!ret && write)
		wake_all_flushers();
	return ret;
}

int dirtytime_interval_handler(struct ctl_table *table, int write, void __user *buffer,
			       size_t *length, loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, length, ppos);

	if (!ret && write)
		wake_all_flushers();
	return ret;
}

static int zero;
// Beyond these the intervals in jiffies would wrap, or reach half the jiffies range, where
// comparisons of stamps turn around.
static int max_centisecs = (int)(UINT_MAX / 10);
static int max_dirtytime_seconds = (int)(LONG_MAX / 2 / HZ);

static struct ctl_table writeback_table[] = {
	{ .procname = "dirty_writeback_centisecs", .data = &dirty_writeback_interval,
	  .maxlen = sizeof(dirty_writeback_interval), .mode = 0644,
	  .proc_handler = dirty_writeback_centisecs_handler, .extra1 = &zero,
	  .extra2 = &max_centisecs },
	{ .procname = "dirty_expire_centisecs", .data = &dirty_expire_interval,
	  .maxlen = sizeof(dirty_expire_interval), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &max_centisecs },
	{ .procname = "dirtytime_expire_seconds", .data = &dirtytime_expire_interval,
	  .maxlen = sizeof(dirtytime_expire_interval), .mode = 0644,
	  .proc_handler = dirtytime_interval_handler, .extra1 = &zero,
	  .extra2 = &max_dirtytime_seconds },
	{},
};

static const struct ctl_path vm_path[] = { { "vm" }, {} };

static int __init writeback_sysctl_init(void)
{
	return register_sysctl_paths(vm_path, writeback_table) ? 0 : -ENOMEM;
}
device_initcall(writeback_sysctl_init);
