// Inode write-back: dirty inodes on their device's lists in the order they were dirtied, and the
// writing of one inode (its pages, then the inode itself) under the I_SYNC protocol: while I_SYNC
// is set exactly one task writes the inode, and others wait on that bit or pass it by.
//
// The file systems here keep their data in memory behind the no-op device, which does no dirty
// write-back: their inodes are only marked, never listed, and the per-instance write-back passes
// of sync and syncfs have nothing to do for them. A device that writes back gets its inodes
// listed and written by those passes, run in the caller's context: there is no flusher thread.
//
// Locks: the device's list_lock before i_lock; __mark_inode_dirty never holds both.
#include <norvo/fs.h>
#include <norvo/writeback.h>
#include <norvo/backing-dev.h>
#include <norvo/pagemap.h>
#include <norvo/sched.h>
#include <norvo/list.h>
#include <norvo/wait.h>
#include <norvo/jiffies.h>
#include <norvo/bug.h>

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

	if (flags & (I_DIRTY_INODE | I_DIRTY_TIME)) {
		if (sb->s_op->dirty_inode)
			sb->s_op->dirty_inode(inode, flags);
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
		// Nobody runs a flusher for the device: its dirty inodes wait for sync or syncfs.
		(void)wakeup_bdi;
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
static void __inode_wait_for_writeback(struct inode *inode)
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
	unsigned long dirty;
	int ret;

	WARN_ON(!(inode->i_state & I_SYNC));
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

	if (dirty & I_DIRTY_TIME)
		__mark_inode_dirty(inode, I_DIRTY_SYNC);
	if ((dirty & ~(unsigned long)I_DIRTY_PAGES) && inode->i_sb->s_op->write_inode &&
	    !is_bad_inode(inode)) {
		int err = inode->i_sb->s_op->write_inode(inode, wbc);

		if (!ret)
			ret = err;
	}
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

// ---- passes over one instance -------------------------------------------------------------

// Moves the instance's inodes due for write-back to b_io, oldest first; dirty-time inodes are
// due at their expiry or, for sync, at once.
static void queue_io(struct bdi_writeback *wb, struct super_block *sb, bool for_sync)
{
	unsigned long expire = (unsigned long)dirtytime_expire_interval * HZ;
	struct inode *inode, *next;

	list_splice_init(&wb->b_more_io, &wb->b_io);
	list_for_each_entry_safe_reverse(inode, next, &wb->b_dirty, i_wb_list) {
		if (inode->i_sb == sb)
			list_move(&inode->i_wb_list, &wb->b_io);
	}
	list_for_each_entry_safe_reverse(inode, next, &wb->b_dirty_time, i_wb_list) {
		if (inode->i_sb != sb)
			continue;
		if (!for_sync && time_before(jiffies, inode->dirtied_when + expire))
			continue;
		set_bit(__I_DIRTY_TIME_EXPIRED, &inode->i_state);
		list_move(&inode->i_wb_list, &wb->b_io);
	}
}

// Writes the instance's inodes on b_io, each with the I_SYNC protocol, and puts each back where
// its remaining dirt says.
static void writeback_sb_inodes(struct super_block *sb, struct bdi_writeback *wb,
				struct writeback_control *proto)
{
	spin_lock(&wb->list_lock);
	queue_io(wb, sb, proto->for_sync);
	while (!list_empty(&wb->b_io)) {
		struct inode *inode = list_entry(wb->b_io.prev, struct inode, i_wb_list);
		struct writeback_control wbc = *proto;

		spin_lock(&inode->i_lock);
		if (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
			spin_unlock(&inode->i_lock);
			redirty_tail(inode, wb);
			continue;
		}
		if ((inode->i_state & I_SYNC) && wbc.sync_mode != WB_SYNC_ALL) {
			spin_unlock(&inode->i_lock);
			list_move(&inode->i_wb_list, &wb->b_more_io);
			continue;
		}
		spin_unlock(&wb->list_lock);
		// The list entry alone does not pin the inode while both locks are dropped.
		atomic_inc(&inode->i_count);
		if (inode->i_state & I_SYNC) {
			__inode_wait_for_writeback(inode);
			spin_unlock(&inode->i_lock);
			iput(inode);
			spin_lock(&wb->list_lock);
			continue;
		}
		inode->i_state |= I_SYNC;
		spin_unlock(&inode->i_lock);

		__writeback_single_inode(inode, &wbc);

		spin_lock(&wb->list_lock);
		spin_lock(&inode->i_lock);
		if (inode->i_state & I_DIRTY) {
			if (wbc.sync_mode == WB_SYNC_ALL || wbc.tagged_writepages)
				inode->dirtied_when = jiffies;
			redirty_tail(inode, wb);
		} else if (inode->i_state & I_DIRTY_TIME) {
			inode->dirtied_when = jiffies;
			list_move(&inode->i_wb_list, &wb->b_dirty_time);
		} else {
			list_del_init(&inode->i_wb_list);
		}
		inode_sync_complete(inode);
		spin_unlock(&inode->i_lock);
		spin_unlock(&wb->list_lock);
		iput(inode);
		cond_resched();
		spin_lock(&wb->list_lock);
		// Inodes written and still dirty went back to b_dirty: one visit each per pass.
	}
	spin_unlock(&wb->list_lock);
}

static struct backing_dev_info *sb_bdi(struct super_block *sb)
{
	return sb->s_bdi ? sb->s_bdi : &noop_backing_dev_info;
}

void writeback_inodes_sb(struct super_block *sb, enum wb_reason)
{
	struct backing_dev_info *bdi = sb_bdi(sb);
	struct writeback_control wbc = {};

	WARN_ON(!rwsem_is_locked(&sb->s_umount));
	if (bdi == &noop_backing_dev_info)
		return;
	wbc.nr_to_write = LONG_MAX;
	wbc.range_end = LLONG_MAX;
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.tagged_writepages = 1;
	writeback_sb_inodes(sb, &bdi->wb, &wbc);
}

// Waits for every page of the instance under write-back, whoever started it.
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
	struct writeback_control wbc = {};

	WARN_ON(!rwsem_is_locked(&sb->s_umount));
	if (bdi == &noop_backing_dev_info)
		return;
	wbc.nr_to_write = LONG_MAX;
	wbc.range_end = LLONG_MAX;
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.for_sync = 1;
	writeback_sb_inodes(sb, &bdi->wb, &wbc);
	wait_sb_inodes(sb);
}

static void writeback_one_sb(struct super_block *sb, void *)
{
	if (!(sb->s_flags & MS_RDONLY))
		writeback_inodes_sb(sb, WB_REASON_SYNC);
}

// With no flusher thread the caller starts the write-back of every instance itself.
void wakeup_flusher_threads(long, enum wb_reason)
{
	iterate_supers(writeback_one_sb, NULL);
}
