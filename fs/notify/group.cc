// Notification groups: one per listener (the dnotify system group, every inotify and fanotify
// descriptor). A group lives while its owner or any of its marks holds a reference; the owner's
// destruction clears the marks first, so the last put comes from the destruction thread or from
// the owner itself.
#include <norvo/fsnotify_backend.h>
#include <norvo/fs.h>
#include <norvo/slab.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/signal.h>

struct fsnotify_group *fsnotify_alloc_group(const struct fsnotify_ops *ops)
{
	struct fsnotify_group *group;

	group = (struct fsnotify_group *)kzalloc(sizeof(*group), GFP_KERNEL);
	if (!group)
		return (struct fsnotify_group *)ERR_PTR(-ENOMEM);
	atomic_set(&group->refcnt, 1);
	atomic_set(&group->num_marks, 0);
	mutex_init(&group->notification_mutex);
	INIT_LIST_HEAD(&group->notification_list);
	init_waitqueue_head(&group->notification_waitq);
	group->max_events = 0xffffffffu;
	mutex_init(&group->mark_mutex);
	INIT_LIST_HEAD(&group->marks_list);
	group->ops = ops;
	return group;
}

void fsnotify_get_group(struct fsnotify_group *group)
{
	atomic_inc(&group->refcnt);
}

void fsnotify_put_group(struct fsnotify_group *group)
{
	if (!atomic_dec_and_test(&group->refcnt))
		return;
	if (group->ops->free_group_priv)
		group->ops->free_group_priv(group);
	kfree(group);
}

void fsnotify_destroy_group(struct fsnotify_group *group)
{
	fsnotify_clear_marks_by_group(group);
	// No fsnotify may still be handing events to the group through its marks.
	synchronize_srcu(&fsnotify_mark_srcu);
	fsnotify_flush_notify(group);
	if (group->overflow_event)
		group->ops->free_event(group->overflow_event);
	fsnotify_put_group(group);
}

int fsnotify_fasync(int fd, struct file *file, int on)
{
	struct fsnotify_group *group = (struct fsnotify_group *)file->private_data;

	return fasync_helper(fd, file, on, &group->fsn_fa) >= 0 ? 0 : -EIO;
}
