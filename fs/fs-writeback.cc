// Inode write-back for the file systems here. Every one of them keeps its data in memory, behind
// a backing device that does not write back: a dirty inode is only marked in its state, and a
// write-back pass visits the super block's inodes, writing the mappings whose device writes back
// and the inodes whose file system has a write_inode operation.
#include <norvo/fs.h>
#include <norvo/writeback.h>
#include <norvo/backing-dev.h>
#include <norvo/pagemap.h>
#include <norvo/sched.h>
#include <norvo/list.h>
#include <norvo/bug.h>
#include <norvo/jiffies.h>

void __mark_inode_dirty(struct inode *inode, int flags)
{
	struct super_block *sb = inode->i_sb;

	// The file system records metadata changes its own way first.
	if ((flags & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)) && sb->s_op->dirty_inode)
		sb->s_op->dirty_inode(inode, flags);
	if (flags & (I_DIRTY_SYNC | I_DIRTY_DATASYNC))
		flags &= ~I_DIRTY_TIME;

	smp_mb();
	if ((inode->i_state & flags) == (unsigned long)flags)
		return;
	spin_lock(&inode->i_lock);
	if ((inode->i_state & flags) != (unsigned long)flags) {
		if (!(inode->i_state & (I_DIRTY | I_DIRTY_TIME)))
			inode->dirtied_when = jiffies;
		inode->i_state |= (unsigned long)flags;
		if (flags & I_DIRTY_SYNC)
			inode->i_state &= ~(unsigned long)I_DIRTY_TIME;
	}
	spin_unlock(&inode->i_lock);
}

// Writes one inode: its pages (and waits for them in data-integrity mode), then its metadata.
static int writeback_single_inode(struct inode *inode, struct writeback_control *wbc)
{
	struct address_space *mapping = inode->i_mapping;
	unsigned long dirty;
	int ret = 0;

	spin_lock(&inode->i_lock);
	if (inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW | I_SYNC)) {
		spin_unlock(&inode->i_lock);
		return 0;
	}
	inode->i_state |= I_SYNC;
	spin_unlock(&inode->i_lock);

	if (mapping && mapping_cap_writeback_dirty(mapping)) {
		ret = do_writepages(mapping, wbc);
		if (wbc->sync_mode == WB_SYNC_ALL) {
			int err = filemap_fdatawait_range(mapping, 0, LLONG_MAX);

			if (!ret)
				ret = err;
		}
	}

	spin_lock(&inode->i_lock);
	dirty = inode->i_state & (I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_TIME);
	if (wbc->for_sync || (dirty & ~(unsigned long)I_DIRTY_TIME))
		inode->i_state &= ~dirty;
	else
		dirty = 0;
	// Pages that stay dirty (a device that does not write back) keep the inode marked.
	if (!mapping || !mapping_tagged(mapping, PAGECACHE_TAG_DIRTY))
		inode->i_state &= ~(unsigned long)I_DIRTY_PAGES;
	inode->i_state &= ~(unsigned long)I_SYNC;
	spin_unlock(&inode->i_lock);

	if ((dirty & (I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_TIME)) &&
	    inode->i_sb->s_op->write_inode) {
		int err = inode->i_sb->s_op->write_inode(inode, wbc);

		if (!ret)
			ret = err;
	}
	return ret;
}

// Visits every live inode of sb with a reference held, so that the list lock can be dropped;
// the previous inode's reference goes only once the walk has moved past it.
static void writeback_sb_inodes(struct super_block *sb, struct writeback_control *wbc)
{
	struct inode *inode, *old = NULL;

	spin_lock(&inode_sb_list_lock);
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
		spin_lock(&inode->i_lock);
		if ((inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) ||
		    !(inode->i_state & (I_DIRTY | I_DIRTY_TIME))) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		atomic_inc(&inode->i_count);
		spin_unlock(&inode->i_lock);
		spin_unlock(&inode_sb_list_lock);

		iput(old);
		writeback_single_inode(inode, wbc);
		old = inode;
		cond_resched();
		spin_lock(&inode_sb_list_lock);
	}
	spin_unlock(&inode_sb_list_lock);
	iput(old);
}

void writeback_inodes_sb(struct super_block *sb, enum wb_reason)
{
	struct writeback_control wbc = {};

	WARN_ON(!rwsem_is_locked(&sb->s_umount));
	wbc.nr_to_write = LONG_MAX;
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.range_end = LLONG_MAX;
	writeback_sb_inodes(sb, &wbc);
}

void sync_inodes_sb(struct super_block *sb)
{
	struct writeback_control wbc = {};

	WARN_ON(!rwsem_is_locked(&sb->s_umount));
	wbc.nr_to_write = LONG_MAX;
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.range_end = LLONG_MAX;
	wbc.for_sync = 1;
	writeback_sb_inodes(sb, &wbc);
}

int write_inode_now(struct inode *inode, int sync)
{
	struct writeback_control wbc = {};

	wbc.nr_to_write = LONG_MAX;
	wbc.sync_mode = sync ? WB_SYNC_ALL : WB_SYNC_NONE;
	wbc.range_end = LLONG_MAX;
	return writeback_single_inode(inode, &wbc);
}

static void writeback_one_sb(struct super_block *sb, void *)
{
	if (!(sb->s_flags & MS_RDONLY))
		writeback_inodes_sb(sb, WB_REASON_SYNC);
}

// No device here has a flusher thread: the caller starts the write-back of every instance.
void wakeup_flusher_threads(long, enum wb_reason)
{
	iterate_supers(writeback_one_sb, NULL);
}
