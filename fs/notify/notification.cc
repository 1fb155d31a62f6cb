// The event queue of a group: oldest first, bounded by max_events. When full, one pre-allocated
// overflow event stands in for everything dropped until a reader takes it.
//
// notification_mutex guards notification_list and q_len; wake-ups happen after it is released.
#include <norvo/fsnotify_backend.h>
#include <norvo/fs.h>
#include <norvo/bug.h>
#include <norvo/poll.h>
#include <norvo/signal.h>
#include <norvo/err.h>
#include <norvo/sched.h>
#include <norvo/wait.h>

// Carries events from the code that reports them to the readers of a group. fsnotify_add_event
// merges, queues or drops an event and wakes sleepers; fsnotify_read_events takes events off
// through its caller's take_one, copies them out and destroys them. An event's own list node tells
// whether it is queued, which is why it is initialised here and why removals use list_del_init.
void fsnotify_init_event(struct fsnotify_event *event, struct inode *inode, u32 mask)
{
	INIT_LIST_HEAD(&event->list);
	event->inode = inode;
	event->mask = mask;
}

int fsnotify_add_event(struct fsnotify_group *group, struct fsnotify_event *event,
		       int (*merge)(struct list_head *, struct fsnotify_event *))
{
	struct list_head *list = &group->notification_list;
	int ret = FSN_QUEUED;

	mutex_lock(&group->notification_mutex);
	// The overflow event is counted too. With max_events 2, a third event puts it on the queue and
	// q_len becomes 3; a fourth is dropped without a wake-up. Two removals bring q_len to 1, and
	// new events are accepted again.
	if (group->q_len >= group->max_events) {
		ret = FSN_OVERFLOWED;
		if (!list_empty(&group->overflow_event->list)) {
			mutex_unlock(&group->notification_mutex);
			return ret;
		}
		event = group->overflow_event;
	} else if (!list_empty(list) && merge) {
		// A non-zero result means that a queued event has absorbed this one. It is passed on to
		// the caller, whose event was not queued, and nobody is woken.
		int merged = merge(list, event);

		if (merged) {
			mutex_unlock(&group->notification_mutex);
			return merged;
		}
	}
	group->q_len++;
	list_add_tail(&event->list, list);
	mutex_unlock(&group->notification_mutex);
	wake_up(&group->notification_waitq);
	kill_fasync(&group->fsn_fa, SIGIO, POLL_IN);
	return ret;
}

void fsnotify_remove_event(struct fsnotify_group *group, struct fsnotify_event *event)
{
	mutex_lock(&group->notification_mutex);
	// An event that has already left the queue is left alone, so q_len is not lowered twice. The
	// event is not freed here.
	if (!list_empty(&event->list)) {
		list_del_init(&event->list);
		group->q_len--;
	}
	mutex_unlock(&group->notification_mutex);
}

bool fsnotify_notify_queue_is_empty(struct fsnotify_group *group)
{
	return list_empty(&group->notification_list);
}

// A group's descriptor is readable while its queue holds an event.
unsigned int fsnotify_group_poll(struct fsnotify_group *group, struct file *file, poll_table *wait)
{
	unsigned int ret = 0;

	// Registers on the wait queue before looking at the list, so that an event added in between
	// still causes a wake-up.
	poll_wait(file, &group->notification_waitq, wait);
	mutex_lock(&group->notification_mutex);
	if (!fsnotify_notify_queue_is_empty(group))
		ret = POLLIN | POLLRDNORM;
	mutex_unlock(&group->notification_mutex);
	return ret;
}

ssize_t fsnotify_read_events(struct fsnotify_group *group, struct file *file, char __user *buf,
			     size_t count,
			     struct fsnotify_event *(*take_one)(struct fsnotify_group *, size_t),
			     ssize_t (*copy_one)(struct fsnotify_group *, struct fsnotify_event *,
						 char __user *))
{
	struct fsnotify_event *kevent;
	char __user *start = buf;
	ssize_t ret;
	DEFINE_WAIT_FUNC(wait, woken_wake_function);

	add_wait_queue(&group->notification_waitq, &wait);
	for (;;) {
		mutex_lock(&group->notification_mutex);
		// take_one runs under the mutex and has three answers: an event, null when there is
		// nothing to read, or an error pointer that ends the read.
		kevent = take_one(group, count);
		mutex_unlock(&group->notification_mutex);

		if (IS_ERR(kevent)) {
			ret = PTR_ERR(kevent);
			break;
		}
		if (!kevent) {
			ret = -EAGAIN;
			if (file->f_flags & O_NONBLOCK)
				break;
			ret = -ERESTARTSYS;
			if (signal_pending(current))
				break;
			// What was read so far is returned rather than waited on.
			if (start != buf)
				break;
			// woken_wake_function records a wake-up that arrives after the queue was found empty,
			// so this returns at once instead of sleeping through it.
			wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
			continue;
		}
		ret = copy_one(group, kevent, buf);
		// The event is destroyed whether or not the copy succeeded; a failed copy is not tried
		// again.
		fsnotify_destroy_event(group, kevent);
		if (ret < 0)
			break;
		buf += ret;
		count -= (size_t)ret;
	}
	remove_wait_queue(&group->notification_waitq, &wait);
	// Bytes already delivered outweigh the reason for stopping: 32 bytes followed by -EAGAIN
	// return 32. Only -EFAULT is reported regardless.
	if (start != buf && ret != -EFAULT)
		ret = buf - start;
	return ret;
}

struct fsnotify_event *fsnotify_peek_first_event(struct fsnotify_group *group)
{
	// Needs notification_mutex and a non-empty queue: on an empty list this yields a bogus pointer
	// computed from the list head, not null.
	return list_first_entry(&group->notification_list, struct fsnotify_event, list);
}

struct fsnotify_event *fsnotify_remove_first_event(struct fsnotify_group *group)
{
	struct fsnotify_event *event = fsnotify_peek_first_event(group);

	// Resetting the node also lets fsnotify_add_event see that the overflow event is free to be
	// queued again.
	list_del_init(&event->list);
	group->q_len--;
	return event;
}

void fsnotify_destroy_event(struct fsnotify_group *group, struct fsnotify_event *event)
{
	// The overflow event belongs to the group and goes with it.
	if (!event || event->mask == FSN_Q_OVERFLOW)
		return;
	// Callers must take the event off the queue first, or the list would keep a pointer to freed
	// memory.
	WARN_ON(!list_empty(&event->list));
	group->ops->free_event(event);
}

void fsnotify_flush_notify(struct fsnotify_group *group)
{
	struct fsnotify_event *event;

	mutex_lock(&group->notification_mutex);
	while (!fsnotify_notify_queue_is_empty(group)) {
		event = fsnotify_remove_first_event(group);
		// free_event runs with notification_mutex held here, though not when called from
		// fsnotify_read_events, so it must not take that mutex.
		fsnotify_destroy_event(group, event);
	}
	mutex_unlock(&group->notification_mutex);
}
