// Notification marks: one group's interest in one inode or one mount. A mark sits on its group's
// marks_list and on its object's list; object lists are in group order (priority, then address)
// so that fsnotify can merge an inode's list with its mount's in one pass.
//
// Lock order: group mark_mutex -> mark lock -> inode i_lock (or the d_lock of the mount's root).
// Object lists change only under the object's lock and are read under fsnotify_mark_srcu; a
// destroyed mark is queued on destroy_list and put by the "fsnotify_mark" thread only after a
// grace period of that domain, so no reader can still be standing on it.
#include <norvo/fsnotify.h>
#include <norvo/fsnotify_backend.h>
#include <norvo/exportfs.h>
#include <norvo/kthread.h>
#include <norvo/init.h>
#include <norvo/panic.h>
#include <norvo/printk.h>
#include <norvo/seq_file.h>
#include <norvo/rculist.h>
#include <norvo/sched.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include "../internal.h"

// Attaches marks to inodes and mounts, keeps each object's summary mask in step with its list, and
// takes marks apart again. fsnotify_add_mark_locked adds a reference for the lists beside the
// creator's. fsnotify_destroy_mark_locked undoes a finished attachment, and the clear-by-group,
// inode-delete and mount-delete paths end in it. It hands the mark to queue_destroy, and the
// thread later drops the lists' reference; the last fsnotify_put_mark releases the group and calls
// free_mark. g_list serves first for the group's list and then for destroy_list, so a mark must
// leave the one before it joins the other.
static DEFINE_SPINLOCK(destroy_lock);
static LIST_HEAD(destroy_list);
static DECLARE_WAIT_QUEUE_HEAD(destroy_waitq);

// The initial reference is the creator's. A usual life runs 1 here, 2 after fsnotify_add_mark, 1
// once the destruction thread has put it, and 0 at the creator's own put, whichever of the two
// puts comes first. Everything is zeroed, so this must not be run on a mark that is already
// attached.
void fsnotify_init_mark(struct fsnotify_mark *mark, void (*free_mark)(struct fsnotify_mark *))
{
	memset(mark, 0, sizeof(*mark));
	spin_lock_init(&mark->lock);
	atomic_set(&mark->refcnt, 1);
	INIT_LIST_HEAD(&mark->g_list);
	INIT_LIST_HEAD(&mark->free_list);
	mark->free_mark = free_mark;
}

void fsnotify_get_mark(struct fsnotify_mark *mark)
{
	atomic_inc(&mark->refcnt);
}

// The group reference is held until the last put, not just until the mark is detached, so a holder
// of the mark can still follow mark->group. free_mark runs after that reference is gone and so
// must not rely on the group.
void fsnotify_put_mark(struct fsnotify_mark *mark)
{
	if (!atomic_dec_and_test(&mark->refcnt))
		return;
	if (mark->group)
		fsnotify_put_group(mark->group);
	mark->free_mark(mark);
}

// A result of 1 means that a sorts after b. Higher priority comes first, so priorities 2 and 0
// give -1; on a tie the higher address comes first. A null group sorts last, and 0 is returned
// only when both pointers are equal.
int fsnotify_compare_groups(struct fsnotify_group *a, struct fsnotify_group *b)
{
	if (a == b)
		return 0;
	if (!a)
		return 1;
	if (!b)
		return -1;
	if (a->priority < b->priority)
		return 1;
	if (a->priority > b->priority)
		return -1;
	return a < b ? 1 : -1;
}

// ---- object lists ----

static spinlock_t *obj_lock(struct inode *inode, struct vfsmount *mnt)
{
	// Just one of the two pointers is set. A mount's list borrows the spinlock inside its root
	// dentry.
	return inode ? &inode->i_lock : &mnt->mnt_root->d_lockref.lock;
}

static struct hlist_head *obj_head(struct inode *inode, struct vfsmount *mnt)
{
	return inode ? &inode->i_fsnotify_marks : &real_mount(mnt)->mnt_fsnotify_marks;
}

// Object lock held.
static u32 recalc_mask(struct hlist_head *head)
{
	struct fsnotify_mark *mark;
	u32 mask = 0;

	hlist_for_each_entry(mark, head, obj_list)
		mask |= mark->mask;
	return mask;
}

// Object lock held: insert in group order; -EEXIST for a second mark of one group.
static int insert_mark(struct hlist_head *head, struct fsnotify_mark *mark, int allow_dups)
{
	struct fsnotify_mark *lmark, *last = nullptr;

	if (hlist_empty(head)) {
		hlist_add_head_rcu(&mark->obj_list, head);
		return 0;
	}
	hlist_for_each_entry(lmark, head, obj_list) {
		last = lmark;
		// List order makes this test sufficient: a mark of the same group compares as 0, so it is
		// met before any later group could end the walk with an insertion.
		if (lmark->group == mark->group && !allow_dups)
			return -EEXIST;
		// Stops at the first mark that sorts at or after the new one. With priorities 2, 1, 0 on
		// the list, a new mark of priority 1 from another group goes before or after the existing
		// 1 by address, but always ahead of the 0.
		if (fsnotify_compare_groups(lmark->group, mark->group) >= 0) {
			hlist_add_before_rcu(&mark->obj_list, &lmark->obj_list);
			return 0;
		}
	}
	// The empty list was dealt with above, so last is set here.
	hlist_add_behind_rcu(&mark->obj_list, &last->obj_list);
	return 0;
}

void fsnotify_recalc_inode_mask(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	WRITE_ONCE(inode->i_fsnotify_mask, recalc_mask(&inode->i_fsnotify_marks));
	spin_unlock(&inode->i_lock);
	// Called once i_lock is released; the callee works from the mask just stored.
	__fsnotify_update_child_dentry_flags(inode);
}

void fsnotify_recalc_vfsmount_mask(struct vfsmount *mnt)
{
	struct mount *m = real_mount(mnt);

	spin_lock(&mnt->mnt_root->d_lockref.lock);
	WRITE_ONCE(m->mnt_fsnotify_mask, recalc_mask(&m->mnt_fsnotify_marks));
	spin_unlock(&mnt->mnt_root->d_lockref.lock);
}

static void set_obj_mask(struct inode *inode, struct vfsmount *mnt)
{
	// The caller holds the object's lock, so the mask stored matches the list it was computed
	// from.
	u32 mask = recalc_mask(obj_head(inode, mnt));

	if (inode)
		WRITE_ONCE(inode->i_fsnotify_mask, mask);
	else
		WRITE_ONCE(real_mount(mnt)->mnt_fsnotify_mask, mask);
}

// ---- masks ----

void fsnotify_set_mark_mask_locked(struct fsnotify_mark *mark, u32 mask)
{
	// Only the mark's own mask changes here. For a mark that is already attached, the object's
	// summary mask stays as it was until one of the recalc functions runs.
	WRITE_ONCE(mark->mask, mask);
	// The first non-zero mask keeps the inode in memory until the mark goes.
	if ((mark->flags & FSN_MARK_INODE) && mask && mark->inode &&
	    !(mark->flags & FSN_MARK_PINNED)) {
		// The flag limits the mark to one inode reference however often its mask changes;
		// fsnotify_destroy_mark_locked gives it back with iput. igrab returns null for an inode
		// that is being freed, so the caller must be keeping the inode alive.
		mark->flags |= FSN_MARK_PINNED;
		BUG_ON(!igrab(mark->inode));
	}
}

void fsnotify_set_mark_ignored_mask_locked(struct fsnotify_mark *mark, u32 mask)
{
	WRITE_ONCE(mark->ignored_mask, mask);
}

// ---- attaching ----

static void queue_destroy(struct fsnotify_mark *mark)
{
	spin_lock(&destroy_lock);
	list_add_tail(&mark->g_list, &destroy_list);
	spin_unlock(&destroy_lock);
	wake_up(&destroy_waitq);
}

int fsnotify_add_mark_locked(struct fsnotify_mark *mark, struct fsnotify_group *group,
			     struct inode *inode, struct vfsmount *mnt, int allow_dups)
{
	// The caller holds the group's mark_mutex. On -EEXIST the attachment is undone and the caller
	// still owns its own reference to the mark.
	spinlock_t *olock;
	int ret;

	// Exactly one object must be given: two nulls compare as 1 == 1 and two pointers as 0 == 0,
	// and both stop here.
	BUG_ON(!inode == !mnt);
	spin_lock(&mark->lock);
	mark->flags |= FSN_MARK_ALIVE;
	fsnotify_get_group(group);
	mark->group = group;
	list_add(&mark->g_list, &group->marks_list);
	atomic_inc(&group->num_marks);
	fsnotify_get_mark(mark); // the object list's

	mark->flags |= inode ? FSN_MARK_INODE : FSN_MARK_MOUNT;
	olock = obj_lock(inode, mnt);
	spin_lock(olock);
	if (inode)
		mark->inode = inode;
	else
		mark->mnt = mnt;
	// The counters go up before the mark can be seen on the object's list and come down after it
	// has left, so they never read lower than the number of listed marks.
	atomic_inc(&fsnotify_live_marks);
	if (mnt)
		atomic_inc(&fsnotify_mount_marks);
	ret = insert_mark(obj_head(inode, mnt), mark, allow_dups);
	if (ret) {
		atomic_dec(&fsnotify_live_marks);
		if (inode) {
			mark->inode = nullptr;
		} else {
			mark->mnt = nullptr;
			atomic_dec(&fsnotify_mount_marks);
		}
		spin_unlock(olock);
		goto err;
	}
	set_obj_mask(inode, mnt);
	spin_unlock(olock);
	// A mask chosen before attaching could not pin the inode, because neither mark->inode nor
	// FSN_MARK_INODE was set then. Storing the same mask again takes that reference, and does so
	// after i_lock is dropped because igrab takes that lock itself.
	fsnotify_set_mark_mask_locked(mark, mark->mask);
	spin_unlock(&mark->lock);
	if (inode)
		__fsnotify_update_child_dentry_flags(inode);
	return 0;
err:
	mark->flags &= ~(FSN_MARK_ALIVE | FSN_MARK_INODE | FSN_MARK_MOUNT);
	list_del_init(&mark->g_list);
	fsnotify_put_group(group);
	// With the group reference already dropped, the pointer is cleared so that the final
	// fsnotify_put_mark does not drop it a second time.
	mark->group = nullptr;
	atomic_dec(&group->num_marks);
	spin_unlock(&mark->lock);
	// The lists' reference taken above is dropped by the destruction thread, as for any other
	// detached mark.
	queue_destroy(mark);
	return ret;
}

int fsnotify_add_mark(struct fsnotify_mark *mark, struct fsnotify_group *group,
		      struct inode *inode, struct vfsmount *mnt, int allow_dups)
{
	int ret;

	mutex_lock(&group->mark_mutex);
	ret = fsnotify_add_mark_locked(mark, group, inode, mnt, allow_dups);
	mutex_unlock(&group->mark_mutex);
	return ret;
}

// ---- destruction ----

// mark_mutex held on entry and on return; dropped in between so that the front end's
// freeing_mark may take its own locks.
void fsnotify_destroy_mark_locked(struct fsnotify_mark *mark, struct fsnotify_group *group)
{
	struct inode *inode = nullptr;
	bool pinned;

	spin_lock(&mark->lock);
	// FSN_MARK_ALIVE is cleared under the mark lock, so of several callers racing to destroy one
	// mark only the first goes on, and the lists' reference is dropped once.
	if (!(mark->flags & FSN_MARK_ALIVE)) {
		spin_unlock(&mark->lock);
		return;
	}
	mark->flags &= ~FSN_MARK_ALIVE;
	if (mark->flags & FSN_MARK_INODE) {
		inode = mark->inode;
		spin_lock(&inode->i_lock);
		// The unlink comes before the recalculation so that this mark's bits drop out of the
		// summary. It is harmless if destroy_obj_marks has already unlinked the mark.
		hlist_del_init_rcu(&mark->obj_list);
		mark->inode = nullptr;
		WRITE_ONCE(inode->i_fsnotify_mask, recalc_mask(&inode->i_fsnotify_marks));
		spin_unlock(&inode->i_lock);
	} else if (mark->flags & FSN_MARK_MOUNT) {
		struct vfsmount *mnt = mark->mnt;

		spin_lock(&mnt->mnt_root->d_lockref.lock);
		hlist_del_init_rcu(&mark->obj_list);
		mark->mnt = nullptr;
		WRITE_ONCE(real_mount(mnt)->mnt_fsnotify_mask,
			   recalc_mask(&real_mount(mnt)->mnt_fsnotify_marks));
		spin_unlock(&mnt->mnt_root->d_lockref.lock);
		atomic_dec(&fsnotify_mount_marks);
	} else {
		BUG();
	}
	atomic_dec(&fsnotify_live_marks);
	list_del_init(&mark->g_list);
	// Sampled while the mark lock is held; the matching iput has to wait until the locks are gone,
	// since dropping the last reference to an inode can sleep.
	pinned = mark->flags & FSN_MARK_PINNED;
	spin_unlock(&mark->lock);

	mutex_unlock(&group->mark_mutex);
	if (inode) {
		// Must come before the iput, which may free the inode.
		__fsnotify_update_child_dentry_flags(inode);
		if (pinned)
			iput(inode);
	}
	queue_destroy(mark);
	// From queue_destroy on, the thread may drop the lists' reference at any moment, so the caller
	// needs its own reference to the mark for this call, and one to the group for the lines after
	// it.
	if (group->ops->freeing_mark)
		group->ops->freeing_mark(mark, group);
	atomic_dec(&group->num_marks);
	mutex_lock(&group->mark_mutex);
}

void fsnotify_destroy_mark(struct fsnotify_mark *mark, struct fsnotify_group *group)
{
	mutex_lock(&group->mark_mutex);
	fsnotify_destroy_mark_locked(mark, group);
	mutex_unlock(&group->mark_mutex);
}

// The mutex is taken per mark, never across the whole walk.
void fsnotify_clear_marks_by_group_flags(struct fsnotify_group *group, unsigned int flags)
{
	struct fsnotify_mark *mark, *next;
	LIST_HEAD(to_free);

	mutex_lock(&group->mark_mutex);
	// Matching marks are gathered first because destroying one drops the mutex, which would leave
	// a saved next pointer unprotected. to_free is still guarded by mark_mutex: another thread may
	// destroy a mark that is waiting on it.
	list_for_each_entry_safe(mark, next, &group->marks_list, g_list) {
		if (mark->flags & flags)
			list_move(&mark->g_list, &to_free);
	}
	mutex_unlock(&group->mark_mutex);
	for (;;) {
		mutex_lock(&group->mark_mutex);
		if (list_empty(&to_free)) {
			mutex_unlock(&group->mark_mutex);
			break;
		}
		// Starts again from the head each time. fsnotify_destroy_mark_locked takes the mark off
		// to_free before it drops the mutex, so the loop makes progress.
		mark = list_first_entry(&to_free, struct fsnotify_mark, g_list);
		fsnotify_get_mark(mark);
		fsnotify_destroy_mark_locked(mark, group);
		mutex_unlock(&group->mark_mutex);
		fsnotify_put_mark(mark);
	}
}

void fsnotify_clear_marks_by_group(struct fsnotify_group *group)
{
	// All bits set matches a mark with any flag at all, and an attached mark has at least
	// FSN_MARK_ALIVE.
	fsnotify_clear_marks_by_group_flags(group, (unsigned)-1);
}

void fsnotify_clear_inode_marks_by_group(struct fsnotify_group *group)
{
	fsnotify_clear_marks_by_group_flags(group, FSN_MARK_INODE);
}

void fsnotify_clear_vfsmount_marks_by_group(struct fsnotify_group *group)
{
	fsnotify_clear_marks_by_group_flags(group, FSN_MARK_MOUNT);
}

static void destroy_obj_marks(struct inode *inode, struct vfsmount *mnt)
{
	// Works in two passes because mark_mutex can sleep and ranks above the object's spinlock:
	// marks are collected under the spinlock and destroyed after it is released.
	struct fsnotify_mark *mark, *next;
	struct hlist_node *n;
	LIST_HEAD(free_list);
	spinlock_t *olock = obj_lock(inode, mnt);

	spin_lock(olock);
	hlist_for_each_entry_safe(mark, n, obj_head(inode, mnt), obj_list) {
		list_add(&mark->free_list, &free_list);
		hlist_del_init_rcu(&mark->obj_list);
		// Keeps the mark valid between the passes, even if its group destroys it meanwhile.
		fsnotify_get_mark(mark);
	}
	spin_unlock(olock);

	list_for_each_entry_safe(mark, next, &free_list, free_list) {
		struct fsnotify_group *group;

		spin_lock(&mark->lock);
		group = mark->group;
		// The group gets a reference of its own, since its mark_mutex is still used after the mark
		// has been detached.
		if (group)
			fsnotify_get_group(group);
		spin_unlock(&mark->lock);
		list_del_init(&mark->free_list);
		if (group) {
			fsnotify_destroy_mark(mark, group);
			fsnotify_put_group(group);
		}
		fsnotify_put_mark(mark);
	}
}

void __fsnotify_inode_delete(struct inode *inode)
{
	destroy_obj_marks(inode, nullptr);
}

void __fsnotify_vfsmount_delete(struct vfsmount *mnt)
{
	destroy_obj_marks(nullptr, mnt);
}

// The super block is shutting down and gains no inodes. Each inode in use is held while the lock
// is dropped, and so is its successor, so that the walk can go on from it.
void fsnotify_unmount_inodes(struct list_head *list)
{
	struct inode *inode, *next_i, *need_iput = nullptr;

	spin_lock(&inode_sb_list_lock);
	list_for_each_entry_safe(inode, next_i, list, i_sb_list) {
		struct inode *need_iput_tmp;

		spin_lock(&inode->i_lock);
		// Inodes being set up or torn down, and those with no user, are passed over without taking
		// a reference.
		if ((inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) ||
		    !atomic_read(&inode->i_count)) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		need_iput_tmp = need_iput;
		need_iput = nullptr;
		// If this inode was held as the successor in the previous pass, that reference is reused
		// and released by the iput at the end of this one. Otherwise a new one is taken, and the
		// old need_iput is released below.
		if (inode != need_iput_tmp)
			atomic_inc(&inode->i_count);
		else
			need_iput_tmp = nullptr;
		spin_unlock(&inode->i_lock);

		if (&next_i->i_sb_list != list) {
			spin_lock(&next_i->i_lock);
			if (atomic_read(&next_i->i_count) &&
			    !(next_i->i_state & (I_FREEING | I_WILL_FREE))) {
				atomic_inc(&next_i->i_count);
				need_iput = next_i;
			}
			spin_unlock(&next_i->i_lock);
		}
		spin_unlock(&inode_sb_list_lock);

		if (need_iput_tmp)
			iput(need_iput_tmp);
		// Sent while the marks are still attached, so that their groups hear of the unmount before
		// the next call removes them.
		fsnotify(inode, FSN_UNMOUNT, inode, FSN_DATA_INODE, nullptr, 0);
		__fsnotify_inode_delete(inode);
		iput(inode);
		spin_lock(&inode_sb_list_lock);
	}
	spin_unlock(&inode_sb_list_lock);
}

// ---- lookups ----

static struct fsnotify_mark *find_mark(struct fsnotify_group *group, struct inode *inode,
				       struct vfsmount *mnt)
{
	struct fsnotify_mark *mark, *found = nullptr;
	spinlock_t *olock = obj_lock(inode, mnt);

	spin_lock(olock);
	hlist_for_each_entry(mark, obj_head(inode, mnt), obj_list) {
		// The reference is taken under the object's lock and passes to the caller, who must put
		// it. Where duplicates were allowed, the first in list order is returned; null means the
		// group has no mark here.
		if (mark->group == group) {
			fsnotify_get_mark(mark);
			found = mark;
			break;
		}
	}
	spin_unlock(olock);
	return found;
}

struct fsnotify_mark *fsnotify_find_inode_mark(struct fsnotify_group *group, struct inode *inode)
{
	return find_mark(group, inode, nullptr);
}

struct fsnotify_mark *fsnotify_find_vfsmount_mark(struct fsnotify_group *group,
						  struct vfsmount *mnt)
{
	return find_mark(group, nullptr, mnt);
}

void fsnotify_duplicate_mark(struct fsnotify_mark *new_mark, struct fsnotify_mark *old)
{
	// The old mark's lock keeps its object, group and mask consistent during the copy. The new
	// mark takes its own group reference, which its last put drops. It joins no list, and flags
	// and ignored_mask are not copied.
	assert_spin_locked(&old->lock);
	new_mark->inode = old->inode;
	new_mark->mnt = old->mnt;
	if (old->group)
		fsnotify_get_group(old->group);
	new_mark->group = old->group;
	new_mark->mask = old->mask;
	new_mark->free_mark = old->free_mark;
}

// ---- the destruction thread ----

static int fsnotify_mark_destroy(void *)
{
	struct fsnotify_mark *mark, *next;
	LIST_HEAD(private_destroy_list);

	for (;;) {
		spin_lock(&destroy_lock);
		// Takes the whole queue at once, so one grace period covers the batch. Marks queued after
		// this point wait for the next round and a grace period of their own.
		list_splice_init(&destroy_list, &private_destroy_list);
		spin_unlock(&destroy_lock);

		synchronize_srcu(&fsnotify_mark_srcu);

		list_for_each_entry_safe(mark, next, &private_destroy_list, g_list) {
			// The unlink must precede the put, which may free the mark.
			list_del_init(&mark->g_list);
			fsnotify_put_mark(mark);
			cond_resched();
		}
		wait_event_interruptible(destroy_waitq, !list_empty(&destroy_list));
	}
	return 0;
}

static int __init fsnotify_mark_init(void)
{
	struct task_struct *thread;

	thread = kthread_run(fsnotify_mark_destroy, nullptr, "fsnotify_mark");
	// Without the thread, detached marks would never lose the lists' reference, so start-up does
	// not go on.
	if (IS_ERR(thread))
		panic("unable to start fsnotify mark destruction thread.");
	return 0;
}
device_initcall(fsnotify_mark_init);

// ---- fdinfo ----

void show_fdinfo(struct seq_file *m, struct file *file,
		 void (*show)(struct seq_file *m, struct fsnotify_mark *mark))
{
	struct fsnotify_group *group = (struct fsnotify_group *)file->private_data;
	struct fsnotify_mark *mark;

	mutex_lock(&group->mark_mutex);
	list_for_each_entry(mark, &group->marks_list, g_list) {
		show(m, mark);
		// Once the buffer is full, further output would be lost; seq_file repeats the call with a
		// larger buffer.
		if (seq_has_overflowed(m))
			break;
	}
	mutex_unlock(&group->mark_mutex);
}

void show_mark_fhandle(struct seq_file *m, struct inode *inode)
{
	u32 words[32];
	// Counted in 32-bit words: on entry the room available (32 words, 128 bytes), on return the
	// length used. A handle of 3 words prints as fhandle-bytes:c followed by 24 hex digits.
	int size = 32, type, i;
	const unsigned char *bytes = (const unsigned char *)words;

	type = exportfs_encode_inode_fh(inode, (struct fid *)words, &size, nullptr);
	if (type < 0 || type == FILEID_INVALID) {
		printk_once(KERN_WARNING "Can't encode file handler for inotify: %d\n", type);
		return;
	}
	seq_printf(m, "fhandle-bytes:%x fhandle-type:%x f_handle:", size * 4, type);
	for (i = 0; i < size * 4; i++)
		seq_printf(m, "%02x", bytes[i]);
}
