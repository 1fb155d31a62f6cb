// fanotify: the listener descriptor, its marks on inodes and mounts, and the records read from
// it, each carrying a new descriptor opened on the event's path for the reader.
//
// A listener is a group whose priority is its class. Events hold references on their path and
// on the causing process's identifier until read or flushed. Permission events are not offered:
// masks asking for them are refused and writes to the descriptor fail.
#include <norvo/fanotify.h>
#include <norvo/fsnotify.h>
#include <norvo/anon_inodes.h>
#include <norvo/capability.h>
#include <norvo/cred.h>
#include <norvo/dcache.h>
#include <norvo/fdtable.h>
#include <norvo/file.h>
#include <norvo/mount.h>
#include <norvo/namei.h>
#include <norvo/pid.h>
#include <norvo/poll.h>
#include <norvo/sched.h>
#include <norvo/seq_file.h>
#include <norvo/slab.h>
#include <norvo/syscalls.h>
#include <norvo/uaccess.h>
#include <norvo/init.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/fcntl.h>
#include <norvo/string.h>
#include "../../internal.h"

// Gives a process holding CAP_SYS_ADMIN a descriptor through which it watches inodes and mounts
// and reads what happens on them. fanotify_init builds a group, its preallocated overflow event
// and the descriptor; fanotify_mark then finds the group again through that descriptor and edits
// its marks under mark_mutex. From there the dispatch core calls fanotify_handle_event in the
// context of the acting process, which filters, allocates and queues an event or folds it into a
// queued one. A read takes events off the queue under notification_mutex and turns each into a
// record with a newly opened file. Releasing the descriptor destroys the group.
#define FANOTIFY_FIONREAD 0x541b
// Records have one fixed size, so this is at once the smallest useful read buffer, the amount
// copied and the count returned per event.
#define FAN_EVENT_METADATA_LEN ((u32)sizeof(struct fanotify_event_metadata))

// Both caches stay null if their creation fails at boot, and fanotify_init tests them before a
// group can exist; the code below a live group therefore uses them unchecked.
static struct kmem_cache *fanotify_mark_cache;
static struct kmem_cache *fanotify_event_cachep;

// Valid just for events embedded in a fanotify_event_info. The group's overflow event goes through
// here too when it is read or freed, which is why fanotify_init allocates it with
// fanotify_alloc_event rather than as a bare fsnotify_event.
static struct fanotify_event_info *FANOTIFY_E(struct fsnotify_event *fse)
{
	return container_of(fse, struct fanotify_event_info, fse);
}

// ---- events ----

// Newest first: one process's events on one file fold into its latest record.
static int fanotify_merge(struct list_head *list, struct fsnotify_event *event)
{
	struct fanotify_event_info *n = FANOTIFY_E(event);
	struct fsnotify_event *test_event;

	list_for_each_entry_reverse(test_event, list, list) {
		struct fanotify_event_info *old = FANOTIFY_E(test_event);

		// Pointer comparison is enough because the queued event holds references on its pid and
		// path, so those addresses cannot be reused meanwhile. The inode is the one being told, so
		// an event reported to a parent directory stays apart from the same event reported to the
		// file itself. The overflow event has a null inode and never matches. Example: a queued
		// FSN_OPEN followed by FSN_ACCESS from the same process on the same file leaves one record
		// with both bits.
		if (test_event->inode == event->inode && old->tgid == n->tgid &&
		    old->path.mnt == n->path.mnt && old->path.dentry == n->path.dentry) {
			test_event->mask |= event->mask;
			// A non-zero result tells the queueing code that the new event was not linked in, so
			// fanotify_handle_event still owns it and frees it.
			return 1;
		}
	}
	return 0;
}

static struct fanotify_event_info *fanotify_alloc_event(struct inode *inode, u32 mask,
							 const struct path *path)
{
	struct fanotify_event_info *event;

	event = (struct fanotify_event_info *)kmem_cache_alloc(fanotify_event_cachep, GFP_KERNEL);
	if (!event)
		return nullptr;
	fsnotify_init_event(&event->fse, inode, mask);
	// Dispatch runs in the task that caused the event, so current is the process to report. The
	// reference keeps the identifier valid even if that process exits before the listener reads.
	event->tgid = get_pid(task_tgid(current));
	if (path) {
		// The copied pointers belong to the caller, so the event takes its own references to keep
		// the mount and dentry until fanotify_free_event. A null path is used for the overflow
		// event, and the null dentry stored below is what later marks it as having nothing to put.
		event->path = *path;
		path_get(&event->path);
	} else {
		event->path.mnt = nullptr;
		event->path.dentry = nullptr;
	}
	return event;
}

// Decides from the group's one or two marks whether the event is wanted. At least one mark is
// non-null, as send_to_group calls the handler after a mark matched; the last branch relies on
// this.
static bool fanotify_should_send_event(struct fsnotify_mark *inode_mark,
				       struct fsnotify_mark *vfsmnt_mark, u32 event_mask,
				       void *data, int data_type)
{
	const struct path *path = (const struct path *)data;
	u32 marks_mask, marks_ignored_mask;

	// This test must come before the path is dereferenced: for other data types the pointer is not
	// a struct path.
	if (data_type != FSN_DATA_PATH)
		return false;
	// Sockets, devices and links have nothing a listener could open and read.
	if (!d_is_reg(path->dentry) && !d_can_lookup(path->dentry))
		return false;
	// With both marks present, wanted bits add up and ignored bits from either mark win. If the
	// mount mark asks for FSN_OPEN and FSN_ACCESS while the inode mark ignores FSN_ACCESS, an open
	// is sent and a read is not.
	if (inode_mark && vfsmnt_mark) {
		marks_mask = vfsmnt_mark->mask | inode_mark->mask;
		marks_ignored_mask = vfsmnt_mark->ignored_mask | inode_mark->ignored_mask;
	} else if (inode_mark) {
		// A child's event reaches the directory's mark only if that mark asked for it.
		if ((event_mask & FSN_EVENT_ON_CHILD) && !(inode_mark->mask & FSN_EVENT_ON_CHILD))
			return false;
		marks_mask = inode_mark->mask;
		marks_ignored_mask = inode_mark->ignored_mask;
	} else {
		marks_mask = vfsmnt_mark->mask;
		marks_ignored_mask = vfsmnt_mark->ignored_mask;
	}
	// Events on directories are opt-in: one of the marks considered must carry FSN_ISDIR, and none
	// of them may have it in its ignored mask.
	if (d_is_dir(path->dentry) && !(marks_mask & FSN_ISDIR & ~marks_ignored_mask))
		return false;
	// The surviving bits convert to bool, so one wanted bit in a combined mask is enough. The
	// event is still queued with its full mask, which fill_event_metadata trims for the reader.
	return event_mask & FANOTIFY_OUTGOING_EVENTS & marks_mask & ~marks_ignored_mask;
}

static int fanotify_handle_event(struct fsnotify_group *group, struct inode *inode,
				 struct fsnotify_mark *inode_mark, struct fsnotify_mark *fanotify_mark,
				 u32 mask, void *data, int data_type, const unsigned char *,
				 u32)
{
	struct fanotify_event_info *event;
	int ret;

	if (!fanotify_should_send_event(inode_mark, fanotify_mark, mask, data, data_type))
		return 0;
	event = fanotify_alloc_event(inode, mask, (const struct path *)data);
	if (unlikely(!event))
		return -ENOMEM;
	// Zero means the queue now owns the event. Otherwise it was merged or the queue was over its
	// limit, and it is still unlinked and ours to destroy. Neither case is an error for the
	// process that triggered the event, hence the plain 0 below.
	ret = fsnotify_add_event(group, &event->fse, fanotify_merge);
	if (ret)
		fsnotify_destroy_event(group, &event->fse);
	return 0;
}

static void fanotify_free_group_priv(struct fsnotify_group *group)
{
	struct user_struct *user = group->fanotify_data.user;

	// Undoes what fanotify_init did when it handed the user over to the group. The count must drop
	// before free_uid, which may release the structure holding it.
	atomic_dec(&user->fanotify_listeners);
	free_uid(user);
}

static void fanotify_free_event(struct fsnotify_event *fse)
{
	struct fanotify_event_info *event = FANOTIFY_E(fse);

	// The dentry alone is tested because fanotify_alloc_event sets mount and dentry together,
	// either both referenced or both null.
	if (event->path.dentry)
		path_put(&event->path);
	put_pid(event->tgid);
	kmem_cache_free(fanotify_event_cachep, event);
}

static const struct fsnotify_ops fanotify_fsnotify_ops = {
	.handle_event = fanotify_handle_event,
	.free_group_priv = fanotify_free_group_priv,
	.freeing_mark = nullptr,
	.free_event = fanotify_free_event,
};

// ---- reading ----

static struct fsnotify_group *fanotify_group_of(struct file *file)
{
	return (struct fsnotify_group *)file->private_data;
}

// notification_mutex held.
static struct fsnotify_event *get_one_event(struct fsnotify_group *group, size_t count)
{
	if (fsnotify_notify_queue_is_empty(group))
		return nullptr;
	// Checked before removal, so a buffer that is too small fails the read but leaves the event
	// queued for a later one.
	if (count < FAN_EVENT_METADATA_LEN)
		return (struct fsnotify_event *)ERR_PTR(-EINVAL);
	return fsnotify_remove_first_event(group);
}

// The descriptor number is reserved and the file opened; installing waits for the copy.
static int fill_event_metadata(struct fsnotify_group *group,
			       struct fanotify_event_metadata *metadata,
			       struct fsnotify_event *fsn_event, struct file **file)
{
	struct fanotify_event_info *event = FANOTIFY_E(fsn_event);
	int ret = 0;

	*file = nullptr;
	metadata->event_len = FAN_EVENT_METADATA_LEN;
	metadata->metadata_len = FAN_EVENT_METADATA_LEN;
	metadata->vers = FANOTIFY_METADATA_VERSION;
	metadata->reserved = 0;
	// Bits the core uses internally, such as FSN_EVENT_ON_CHILD, travel in the queued mask;
	// filtering here keeps the reader to the outgoing set.
	metadata->mask = fsn_event->mask & FANOTIFY_OUTGOING_EVENTS;
	metadata->pid = pid_vnr(event->tgid);
	// The overflow event concerns no file, so it returns before a descriptor is reserved. The
	// caller recognises this case by the null file, not by the mask.
	if (unlikely(fsn_event->mask & FSN_Q_OVERFLOW)) {
		metadata->fd = FANOTIFY_NOFD;
		return 0;
	}
	// Reserving the number first means a full descriptor table is noticed before the file is
	// opened. From here each failure must give the number back; on success that duty passes to
	// copy_event_to_user.
	int client_fd = get_unused_fd_flags((unsigned)group->fanotify_data.f_flags);

	if (client_fd < 0)
		return client_fd;
	if (!event->path.dentry) {
		put_unused_fd((unsigned)client_fd);
		return -EOVERFLOW;
	}
	// Opens with the reader's credentials and the access mode chosen at fanotify_init, so the open
	// can fail for this reader although the event itself was valid.
	struct file *new_file = dentry_open(&event->path, group->fanotify_data.f_flags,
					    current_cred());
	if (IS_ERR(new_file)) {
		put_unused_fd((unsigned)client_fd);
		return (int)PTR_ERR(new_file);
	}
	// The reader's own accesses through it produce no events.
	new_file->f_mode |= FM_NONOTIFY;
	*file = new_file;
	metadata->fd = client_fd;
	return ret;
}

static ssize_t copy_event_to_user(struct fsnotify_group *group, struct fsnotify_event *event,
				  char __user *buf)
{
	struct fanotify_event_metadata fanotify_event_metadata;
	struct file *f;
	int ret;

	ret = fill_event_metadata(group, &fanotify_event_metadata, event, &f);
	if (ret < 0)
		return ret;
	// The record is copied before the descriptor is installed. Once installed, other threads of
	// the reader could use or close it, and it could no longer be withdrawn if the copy failed;
	// until then put_unused_fd and fput undo everything.
	if (copy_to_user(buf, &fanotify_event_metadata, FAN_EVENT_METADATA_LEN)) {
		if (f) {
			put_unused_fd((unsigned)fanotify_event_metadata.fd);
			fput(f);
		}
		return -EFAULT;
	}
	if (f)
		fd_install((unsigned)fanotify_event_metadata.fd, f);
	return FAN_EVENT_METADATA_LEN;
}

static ssize_t fanotify_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	return fsnotify_read_events(fanotify_group_of(file), file, buf, count, get_one_event,
				    copy_event_to_user);
}

static ssize_t fanotify_write(struct file *, const char __user *, size_t, loff_t *)
{
	return -EINVAL;
}

static unsigned int fanotify_poll(struct file *file, poll_table *wait)
{
	return fsnotify_group_poll(fanotify_group_of(file), file, wait);
}

// Answers how many bytes the whole queue would give, not just the next record: three queued events
// report three times FAN_EVENT_METADATA_LEN. The mutex keeps the list still during the count and
// is dropped before writing to user memory, which may sleep on a fault.
static long fanotify_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct fsnotify_group *group = fanotify_group_of(file);
	struct fsnotify_event *fsn_event;
	int send_len = 0;

	if (cmd != FANOTIFY_FIONREAD)
		return -ENOTTY;
	mutex_lock(&group->notification_mutex);
	list_for_each_entry(fsn_event, &group->notification_list, list)
		send_len += (int)FAN_EVENT_METADATA_LEN;
	mutex_unlock(&group->notification_mutex);
	return put_user(send_len, (int __user *)arg);
}

static int fanotify_release(struct inode *, struct file *file)
{
	fsnotify_destroy_group(fanotify_group_of(file));
	return 0;
}

static void fanotify_fdinfo(struct seq_file *m, struct fsnotify_mark *mark)
{
	unsigned int mflags = 0;

	if (mark->flags & FSN_MARK_IGNORED_SURV_MODIFY)
		mflags |= FANOTIFY_MARK_IGNORED_SURV_MODIFY;
	if (!(mark->flags & FSN_MARK_ALIVE))
		return;
	if (mark->flags & FSN_MARK_INODE) {
		// The mark may outlast the inode's last ordinary user, so igrab either pins the inode for
		// printing or returns null when it is already being freed, and then the line is skipped.
		struct inode *inode = igrab(mark->inode);

		if (!inode)
			return;
		seq_printf(m, "fanotify ino:%lx sdev:%x mflags:%x mask:%x ignored_mask:%x ",
			   inode->i_ino, (unsigned)inode->i_sb->s_dev, mflags, mark->mask,
			   mark->ignored_mask);
		show_mark_fhandle(m, inode);
		seq_putc(m, '\n');
		iput(inode);
	} else if (mark->flags & FSN_MARK_MOUNT) {
		struct mount *mnt = real_mount(mark->mnt);

		seq_printf(m, "fanotify mnt_id:%x mflags:%x mask:%x ignored_mask:%x\n",
			   (unsigned)mnt->mnt_id, mflags, mark->mask, mark->ignored_mask);
	}
}

// Rebuilds the init flags from the group's state, since they are not stored. Priority 0 adds no
// class bit, and 0xffffffff in a limit stands for unlimited. A group of priority 1 with an
// unlimited queue thus shows FANOTIFY_CLASS_CONTENT together with FANOTIFY_UNLIMITED_QUEUE.
static void fanotify_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct fsnotify_group *group = fanotify_group_of(f);
	unsigned int flags = 0;

	switch (group->priority) {
	case 1:
		flags |= FANOTIFY_CLASS_CONTENT;
		break;
	case 2:
		flags |= FANOTIFY_CLASS_PRE_CONTENT;
		break;
	}
	if (group->max_events == 0xffffffffu)
		flags |= FANOTIFY_UNLIMITED_QUEUE;
	if (group->fanotify_data.max_marks == 0xffffffffu)
		flags |= FANOTIFY_UNLIMITED_MARKS;
	seq_printf(m, "fanotify flags:%x event-flags:%x\n", flags,
		   (unsigned)group->fanotify_data.f_flags);
	show_fdinfo(m, f, fanotify_fdinfo);
}

static const struct file_operations fanotify_fops = {
	.llseek = noop_llseek,
	.read = fanotify_read,
	.write = fanotify_write,
	.poll = fanotify_poll,
	.unlocked_ioctl = fanotify_ioctl,
	.compat_ioctl = fanotify_ioctl,
	.release = fanotify_release,
	.fasync = fsnotify_fasync,
	.show_fdinfo = fanotify_show_fdinfo,
};

// ---- marks ----

static void fanotify_free_mark(struct fsnotify_mark *fsn_mark)
{
	kmem_cache_free(fanotify_mark_cache, fsn_mark);
}

// Resolves what a mark call refers to: the open file dfd itself when filename is null, otherwise a
// lookup relative to dfd. On success the caller owns a reference on the path; on failure nothing
// is held, so it must not put it.
static int fanotify_find_path(int dfd, const char __user *filename, struct path *path,
			      unsigned int flags)
{
	int ret;

	if (filename == nullptr) {
		struct fd f = fdget((unsigned)dfd);

		if (!f.file)
			return -EBADF;
		ret = -ENOTDIR;
		if ((flags & FANOTIFY_MARK_ONLYDIR) && !S_ISDIR(file_inode(f.file)->i_mode)) {
			fdput(f);
			return ret;
		}
		*path = f.file->f_path;
		// Taken before fdput, because the file may be what keeps this path alive.
		path_get(path);
		fdput(f);
	} else {
		unsigned lookup_flags = 0;

		if (!(flags & FANOTIFY_MARK_DONT_FOLLOW))
			lookup_flags |= LOOKUP_FOLLOW;
		if (flags & FANOTIFY_MARK_ONLYDIR)
			lookup_flags |= LOOKUP_DIRECTORY;
		ret = user_path_at(dfd, filename, lookup_flags, path);
		if (ret)
			return ret;
	}
	// A listener may mark only what it could read; without read permission the reference just
	// taken is dropped again.
	ret = inode_permission(path->dentry->d_inode, MAY_READ);
	if (ret)
		path_put(path);
	return ret;
}

// Mark lock taken here: the bits the mark gained (for a summary recompute).
static u32 fanotify_mark_add_to_mask(struct fsnotify_mark *fsn_mark, u32 mask,
				     unsigned int flags)
{
	u32 oldmask;

	spin_lock(&fsn_mark->lock);
	// fanotify_mark moves the directory bit from the mask into flags for validation; here it
	// returns to the mask so that it is stored with the events.
	if (flags & FANOTIFY_MARK_ONDIR)
		mask |= FANOTIFY_ONDIR;
	if (!(flags & FANOTIFY_MARK_IGNORED_MASK)) {
		oldmask = fsn_mark->mask;
		fsnotify_set_mark_mask_locked(fsn_mark, oldmask | mask);
		spin_unlock(&fsn_mark->lock);
		// Reports just the new bits: with FSN_OPEN set, adding FSN_OPEN and FSN_ACCESS returns
		// FSN_ACCESS. Ignored bits return 0 below, as they never widen what the inode or mount
		// must report.
		return mask & ~oldmask;
	}
	fsnotify_set_mark_ignored_mask_locked(fsn_mark, fsn_mark->ignored_mask | mask);
	if (flags & FANOTIFY_MARK_IGNORED_SURV_MODIFY)
		fsn_mark->flags |= FSN_MARK_IGNORED_SURV_MODIFY;
	spin_unlock(&fsn_mark->lock);
	return 0;
}

// Mark lock taken here: the bits the mark lost; *destroy when nothing is left on it.
static u32 fanotify_mark_remove_from_mask(struct fsnotify_mark *fsn_mark, u32 mask,
					  unsigned int flags, bool *destroy)
{
	u32 oldmask = 0;

	spin_lock(&fsn_mark->lock);
	if (flags & FANOTIFY_MARK_ONDIR)
		mask |= FANOTIFY_ONDIR;
	if (!(flags & FANOTIFY_MARK_IGNORED_MASK)) {
		oldmask = fsn_mark->mask;
		fsnotify_set_mark_mask_locked(fsn_mark, oldmask & ~mask);
	} else {
		fsnotify_set_mark_ignored_mask_locked(fsn_mark, fsn_mark->ignored_mask & ~mask);
	}
	*destroy = !(fsn_mark->mask | fsn_mark->ignored_mask);
	spin_unlock(&fsn_mark->lock);
	// For an ignored mask oldmask is still 0, so the result is 0 and no summary is recomputed.
	// Otherwise bits the mark never had drop out: removing FSN_OPEN and FSN_ACCESS from a mark
	// holding FSN_OPEN returns FSN_OPEN.
	return mask & oldmask;
}

// Called with mark_mutex held, after a lookup found no mark. The mark is attached with an empty
// mask, which the caller fills in afterwards. The reference from fsnotify_init_mark goes to the
// caller, or is dropped here if attaching fails, which frees the mark.
static struct fsnotify_mark *fanotify_add_new_mark(struct fsnotify_group *group,
						   struct inode *inode, struct vfsmount *mnt)
{
	struct fsnotify_mark *mark;
	int ret;

	// The limit lets max_marks + 1 marks exist, as the count is checked before the add.
	if ((unsigned)atomic_read(&group->num_marks) > group->fanotify_data.max_marks)
		return (struct fsnotify_mark *)ERR_PTR(-ENOSPC);
	mark = (struct fsnotify_mark *)kmem_cache_alloc(fanotify_mark_cache, GFP_KERNEL);
	if (!mark)
		return (struct fsnotify_mark *)ERR_PTR(-ENOMEM);
	fsnotify_init_mark(mark, fanotify_free_mark);
	ret = fsnotify_add_mark_locked(mark, group, inode, mnt, 0);
	if (ret) {
		fsnotify_put_mark(mark);
		return (struct fsnotify_mark *)ERR_PTR(ret);
	}
	return mark;
}

static int fanotify_add_mark(struct fsnotify_group *group, struct inode *inode,
			     struct vfsmount *mnt, u32 mask, unsigned int flags)
{
	struct fsnotify_mark *fsn_mark;
	u32 added;

	// An ignored mask on a file open for writing would be cleared by the next write at once.
	if (inode && (flags & FANOTIFY_MARK_IGNORED_MASK) &&
	    !(flags & FANOTIFY_MARK_IGNORED_SURV_MODIFY) && atomic_read(&inode->i_writecount) > 0)
		return 0;
	// Held from the lookup through the mask change. Otherwise two callers could both find no mark
	// and both try to attach one, or a concurrent removal could destroy the mark between being
	// found and being given its new bits.
	mutex_lock(&group->mark_mutex);
	fsn_mark = inode ? fsnotify_find_inode_mark(group, inode)
			 : fsnotify_find_vfsmount_mark(group, mnt);
	if (!fsn_mark) {
		fsn_mark = fanotify_add_new_mark(group, inode, mnt);
		if (IS_ERR(fsn_mark)) {
			mutex_unlock(&group->mark_mutex);
			return (int)PTR_ERR(fsn_mark);
		}
	}
	added = fanotify_mark_add_to_mask(fsn_mark, mask, flags);
	mutex_unlock(&group->mark_mutex);
	if (inode) {
		// The dispatcher skips events missing from the summary mask, so new bits take effect only
		// once they are in it. If another mark already put them there, the recompute is saved.
		if (added & ~READ_ONCE(inode->i_fsnotify_mask))
			fsnotify_recalc_inode_mask(inode);
	} else if (added & ~READ_ONCE(real_mount(mnt)->mnt_fsnotify_mask)) {
		fsnotify_recalc_vfsmount_mask(mnt);
	}
	// Lookup and creation both leave one reference with this function, so a single put serves both
	// paths.
	fsnotify_put_mark(fsn_mark);
	return 0;
}

static int fanotify_remove_mark(struct fsnotify_group *group, struct inode *inode,
				struct vfsmount *mnt, u32 mask, unsigned int flags)
{
	struct fsnotify_mark *fsn_mark;
	bool destroy = false;
	u32 removed;

	mutex_lock(&group->mark_mutex);
	fsn_mark = inode ? fsnotify_find_inode_mark(group, inode)
			 : fsnotify_find_vfsmount_mark(group, mnt);
	if (!fsn_mark) {
		mutex_unlock(&group->mark_mutex);
		return -ENOENT;
	}
	removed = fanotify_mark_remove_from_mask(fsn_mark, mask, flags, &destroy);
	// Must happen before mark_mutex is released, or another call could find the emptied mark and
	// add bits to it just before it goes.
	if (destroy)
		fsnotify_destroy_mark_locked(fsn_mark, group);
	mutex_unlock(&group->mark_mutex);
	fsnotify_put_mark(fsn_mark);
	// The inode or mount is still held by the path in fanotify_mark, so it can be used after the
	// mark is put. Recomputing, rather than clearing the bits, keeps those that other groups'
	// marks still need.
	if (inode) {
		if (removed & READ_ONCE(inode->i_fsnotify_mask))
			fsnotify_recalc_inode_mask(inode);
	} else if (removed & READ_ONCE(real_mount(mnt)->mnt_fsnotify_mask)) {
		fsnotify_recalc_vfsmount_mask(mnt);
	}
	return 0;
}

// ---- the calls ----

SYSCALL_DEFINE2(fanotify_init, unsigned int, flags, unsigned int, event_f_flags)
{
	struct fsnotify_group *group;
	struct user_struct *user;
	struct fanotify_event_info *oevent;
	unsigned int f_flags;
	int fd;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (unlikely(!fanotify_mark_cache || !fanotify_event_cachep))
		return -ENOMEM;
	if (flags & ~FANOTIFY_ALL_INIT_FLAGS)
		return -EINVAL;
	// The low access-mode values 0, 1 and 2 are read, write and both; 3 names no mode and is
	// refused here rather than at each later open.
	if ((event_f_flags & ~FANOTIFY_EVENT_F_FLAGS) || (event_f_flags & O_ACCMODE) == 3)
		return -EINVAL;

	user = get_uid(current_user());
	if (atomic_read(&user->fanotify_listeners) > FANOTIFY_DEFAULT_MAX_LISTENERS) {
		free_uid(user);
		return -EMFILE;
	}
	f_flags = O_RDWR | FM_NONOTIFY;
	if (flags & FANOTIFY_CLOEXEC)
		f_flags |= O_CLOEXEC;
	if (flags & FANOTIFY_NONBLOCK)
		f_flags |= O_NONBLOCK;

	group = fsnotify_alloc_group(&fanotify_fsnotify_ops);
	if (IS_ERR(group)) {
		free_uid(user);
		return PTR_ERR(group);
	}
	// From here the group owns the user reference, and destroying the group also lowers the
	// listener count. Both lines must therefore precede the first jump to out_destroy_group, while
	// earlier failures call free_uid themselves.
	group->fanotify_data.user = user;
	atomic_inc(&user->fanotify_listeners);

	oevent = fanotify_alloc_event(nullptr, FSN_Q_OVERFLOW, nullptr);
	if (unlikely(!oevent)) {
		fd = -ENOMEM;
		goto out_destroy_group;
	}
	// Allocated in advance so that reporting a lost event needs no memory at the moment the queue
	// is full. The group owns it, and it is reused after each read.
	group->overflow_event = &oevent->fse;
	group->fanotify_data.f_flags = (int)event_f_flags;

	switch (flags & FANOTIFY_CLASS_BITS) {
	case FANOTIFY_CLASS_NOTIF:
		group->priority = 0;
		break;
	case FANOTIFY_CLASS_CONTENT:
		group->priority = 1;
		break;
	case FANOTIFY_CLASS_PRE_CONTENT:
		group->priority = 2;
		break;
	default:
		fd = -EINVAL;
		goto out_destroy_group;
	}
	if (flags & FANOTIFY_UNLIMITED_QUEUE) {
		fd = -EPERM;
		if (!capable(CAP_SYS_ADMIN))
			goto out_destroy_group;
		group->max_events = 0xffffffffu;
	} else {
		group->max_events = FANOTIFY_DEFAULT_MAX_EVENTS;
	}
	if (flags & FANOTIFY_UNLIMITED_MARKS) {
		fd = -EPERM;
		if (!capable(CAP_SYS_ADMIN))
			goto out_destroy_group;
		group->fanotify_data.max_marks = 0xffffffffu;
	} else {
		group->fanotify_data.max_marks = FANOTIFY_DEFAULT_MAX_MARKS;
	}

	// Comes last because the descriptor is usable by other threads as soon as it exists; the group
	// must be complete by then, and no step that can fail may follow.
	fd = anon_inode_getfd("[fanotify]", &fanotify_fops, group, (int)f_flags);
	if (fd < 0)
		goto out_destroy_group;
	return fd;

out_destroy_group:
	fsnotify_destroy_group(group);
	return fd;
}

// The 64-bit mask comes in two registers, low half first.
SYSCALL_DEFINE6(fanotify_mark, int, fanotify_fd, unsigned int, flags, u32, mask_lo, u32, mask_hi,
		int, dfd, const char __user *, pathname)
{
	struct inode *inode = nullptr;
	struct vfsmount *mnt = nullptr;
	struct fsnotify_group *group;
	struct fd f;
	struct path path;
	u32 mask = mask_lo;
	int ret;

	if (mask_hi)
		return -EINVAL;
	if (flags & ~FANOTIFY_ALL_MARK_FLAGS)
		return -EINVAL;
	switch (flags & FANOTIFY_MARK_ACTIONS) {
	case FANOTIFY_MARK_ADD:
	case FANOTIFY_MARK_REMOVE:
		// Tested before the directory bit is stripped below, so a mask of FANOTIFY_ONDIR alone is
		// accepted and changes just that bit on the mark.
		if (!mask)
			return -EINVAL;
		break;
	case FANOTIFY_MARK_FLUSH:
		if (flags & ~(FANOTIFY_MARK_MOUNT | FANOTIFY_MARK_FLUSH))
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	if (mask & FANOTIFY_ONDIR) {
		flags |= FANOTIFY_MARK_ONDIR;
		mask &= ~FANOTIFY_ONDIR;
	}
	if (mask & ~FANOTIFY_MARK_EVENTS)
		return -EINVAL;

	f = fdget((unsigned)fanotify_fd);
	if (unlikely(!f.file))
		return -EBADF;
	ret = -EINVAL;
	// Proves that private_data really is a group; with another kind of file the cast in
	// fanotify_group_of would misread foreign data.
	if (unlikely(f.file->f_op != &fanotify_fops))
		goto fput_and_out;
	group = fanotify_group_of(f.file);

	// Flushing acts on the whole group, so dfd and pathname are not looked at. It drops either the
	// mount marks or the inode marks, not both in one call.
	if (flags & FANOTIFY_MARK_FLUSH) {
		if (flags & FANOTIFY_MARK_MOUNT)
			fsnotify_clear_vfsmount_marks_by_group(group);
		else
			fsnotify_clear_inode_marks_by_group(group);
		ret = 0;
		goto fput_and_out;
	}

	ret = fanotify_find_path(dfd, pathname, &path, flags);
	if (ret)
		goto fput_and_out;
	// Exactly one of inode and mnt becomes non-null, and the mark functions choose their list by
	// testing inode. Both are borrowed from path, which is why it is put only after they return.
	if (!(flags & FANOTIFY_MARK_MOUNT))
		inode = path.dentry->d_inode;
	else
		mnt = path.mnt;

	switch (flags & (FANOTIFY_MARK_ADD | FANOTIFY_MARK_REMOVE)) {
	case FANOTIFY_MARK_ADD:
		ret = fanotify_add_mark(group, inode, mnt, mask, flags);
		break;
	case FANOTIFY_MARK_REMOVE:
		ret = fanotify_remove_mark(group, inode, mnt, mask, flags);
		break;
	default:
		ret = -EINVAL;
	}
	path_put(&path);
fput_and_out:
	fdput(f);
	return ret;
}

// A machine too short of memory for the caches runs without fanotify (-ENOMEM).
static int __init fanotify_user_setup(void)
{
	fanotify_mark_cache = kmem_cache_create("fsnotify_mark", sizeof(struct fsnotify_mark), 0,
						0, nullptr);
	fanotify_event_cachep = kmem_cache_create("fanotify_event_info",
						  sizeof(struct fanotify_event_info), 0, 0,
						  nullptr);
	return 0;
}
// Runs at a later boot stage than the core_initcall that prepares fsnotify_mark_srcu, so the
// dispatch core is ready before the first listener can appear.
device_initcall(fanotify_user_setup);
