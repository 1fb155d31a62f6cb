// inotify's side of the notification core: turning a dispatched event into a queued record,
// folding repeats into the last one, and the end of a watch (its IN_IGNORED record).
//
// The watch-descriptor map is under idr_lock, taken inside the group's mark_mutex and inside the
// core's mark destruction (where mark_mutex is dropped).
#include <norvo/inotify.h>
#include <norvo/fsnotify.h>
#include <norvo/dcache.h>
#include <norvo/path.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/bug.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/cred.h>

static struct inotify_event_info *INOTIFY_E(struct fsnotify_event *fse)
{
	return container_of(fse, struct inotify_event_info, fse);
}

// Only the newest record is compared: identical back-to-back events make one record.
static int inotify_merge(struct list_head *list, struct fsnotify_event *event)
{
	struct fsnotify_event *last = list_entry(list->prev, struct fsnotify_event, list);
	struct inotify_event_info *old = INOTIFY_E(last), *n = INOTIFY_E(event);

	if (last->mask & FSN_IGNORED)
		return 0;
	if (last->mask != event->mask || last->inode != event->inode ||
	    old->name_len != n->name_len)
		return 0;
	return !old->name_len || !strcmp(old->name, n->name);
}

int inotify_handle_event(struct fsnotify_group *group, struct inode *inode,
			 struct fsnotify_mark *inode_mark, struct fsnotify_mark *vfsmount_mark,
			 u32 mask, void *data, int data_type, const unsigned char *file_name,
			 u32 cookie)
{
	struct inotify_inode_mark *i_mark;
	struct inotify_event_info *event;
	size_t len = 0, alloc_len = sizeof(*event);
	int ret;

	BUG_ON(vfsmount_mark);
	if ((inode_mark->mask & FSN_EXCL_UNLINK) && data_type == FSN_DATA_PATH) {
		struct dentry *d = ((const struct path *)data)->dentry;

		if (d_unlinked(d))
			return 0;
	}
	if (file_name) {
		len = strlen((const char *)file_name);
		alloc_len += len + 1;
	}
	i_mark = container_of(inode_mark, struct inotify_inode_mark, fsn_mark);
	event = (struct inotify_event_info *)kmalloc(alloc_len, GFP_KERNEL);
	if (unlikely(!event))
		return -ENOMEM;
	fsnotify_init_event(&event->fse, inode, mask);
	event->wd = i_mark->wd;
	event->sync_cookie = cookie;
	event->name_len = (int)len;
	if (len)
		memcpy(event->name, file_name, len + 1);

	ret = fsnotify_add_event(group, &event->fse, inotify_merge);
	if (ret)
		fsnotify_destroy_event(group, &event->fse);
	if (inode_mark->mask & FSN_ONESHOT)
		fsnotify_destroy_mark(inode_mark, group);
	return 0;
}

static void inotify_freeing_mark(struct fsnotify_mark *fsn_mark, struct fsnotify_group *group)
{
	struct inotify_inode_mark *i_mark =
		container_of(fsn_mark, struct inotify_inode_mark, fsn_mark);
	struct idr *idr = &group->inotify_data.idr;
	spinlock_t *idr_lock = &group->inotify_data.idr_lock;
	int wd;

	inotify_handle_event(group, nullptr, fsn_mark, nullptr, FSN_IGNORED, nullptr,
			     FSN_DATA_NONE, nullptr, 0);

	spin_lock(idr_lock);
	wd = i_mark->wd;
	if (WARN_ON_ONCE(wd == -1))
		goto out;
	if (WARN_ON_ONCE(idr_find(idr, wd) != fsn_mark)) {
		i_mark->wd = -1;
		goto out;
	}
	idr_remove(idr, wd);
	i_mark->wd = -1;
	spin_unlock(idr_lock);
	fsnotify_put_mark(fsn_mark); // the map's reference
	atomic_dec(&group->inotify_data.user->inotify_watches);
	return;
out:
	spin_unlock(idr_lock);
	atomic_dec(&group->inotify_data.user->inotify_watches);
}

static int idr_callback(int id, void *p, void *data)
{
	struct fsnotify_group *group = (struct fsnotify_group *)data;
	static bool warned;

	if (!warned) {
		warned = true;
		printk(KERN_WARNING "inotify closing but id=%d for fsn_mark=%p in group=%p still in "
				    "idr.  Probably leaking memory\n", id, p, group);
	}
	return 0;
}

static void inotify_free_group_priv(struct fsnotify_group *group)
{
	idr_for_each(&group->inotify_data.idr, idr_callback, group);
	idr_destroy(&group->inotify_data.idr);
	if (group->inotify_data.user) {
		atomic_dec(&group->inotify_data.user->inotify_devs);
		free_uid(group->inotify_data.user);
	}
}

static void inotify_free_event(struct fsnotify_event *fse)
{
	kfree(INOTIFY_E(fse));
}

extern "C" const struct fsnotify_ops inotify_fsnotify_ops = {
	.handle_event = inotify_handle_event,
	.free_group_priv = inotify_free_group_priv,
	.freeing_mark = inotify_freeing_mark,
	.free_event = inotify_free_event,
};
