// The inotify system calls and descriptor: creating a listener, adding and removing watches,
// reading records, and the per-user limits with their /proc/sys/fs/inotify files.
//
// A watch is an inode mark of the descriptor's group; its number lives in the group's map
// (under idr_lock), which holds a mark reference. Watch changes serialise on mark_mutex.
#include <norvo/inotify.h>
#include <norvo/fsnotify.h>
#include <norvo/anon_inodes.h>
#include <norvo/fdtable.h>
#include <norvo/file.h>
#include <norvo/namei.h>
#include <norvo/poll.h>
#include <norvo/sched.h>
#include <norvo/seq_file.h>
#include <norvo/slab.h>
#include <norvo/sysctl.h>
#include <norvo/syscalls.h>
#include <norvo/uaccess.h>
#include <norvo/init.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/fcntl.h>
#include <norvo/cred.h>
#include <norvo/string.h>

#define INOTIFY_FIONREAD 0x541b
#define INOTIFY_EVENT_SIZE ((int)sizeof(struct inotify_event))

int inotify_max_user_instances = 128;
int inotify_max_user_watches = 8192;
int inotify_max_queued_events = 16384;

static struct kmem_cache *inotify_inode_mark_cachep;
extern "C" const struct fsnotify_ops inotify_fsnotify_ops;

static int zero;

static struct ctl_table inotify_table[] = {
	{ .procname = "max_user_instances", .data = &inotify_max_user_instances,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax,
	  .extra1 = &zero },
	{ .procname = "max_user_watches", .data = &inotify_max_user_watches,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax,
	  .extra1 = &zero },
	{ .procname = "max_queued_events", .data = &inotify_max_queued_events,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax,
	  .extra1 = &zero },
	{},
};
static const struct ctl_path inotify_path[] = { { "fs" }, { "inotify" }, {} };

static inline u32 inotify_arg_to_mask(u32 arg)
{
	return INOTIFY_MARK_ALWAYS | (arg & INOTIFY_MARK_BITS);
}

static inline u32 inotify_mask_to_arg(u32 mask)
{
	return mask & INOTIFY_USER_BITS;
}

static struct inotify_event_info *INOTIFY_E(struct fsnotify_event *fse)
{
	return container_of(fse, struct inotify_event_info, fse);
}

// The name field rounded so that the next record starts on a 16-byte boundary.
static size_t round_event_name_len(struct fsnotify_event *fse)
{
	struct inotify_event_info *event = INOTIFY_E(fse);

	if (!event->name_len)
		return 0;
	return ((size_t)event->name_len + INOTIFY_EVENT_SIZE) & ~(size_t)(INOTIFY_EVENT_SIZE - 1);
}

static struct fsnotify_group *inotify_group_of(struct file *file)
{
	return (struct fsnotify_group *)file->private_data;
}

// ---- reading ----

// notification_mutex held: the next record if it fits, else an error or nothing.
static struct fsnotify_event *get_one_event(struct fsnotify_group *group, size_t count)
{
	struct fsnotify_event *event;

	if (fsnotify_notify_queue_is_empty(group))
		return nullptr;
	event = fsnotify_peek_first_event(group);
	if (INOTIFY_EVENT_SIZE + round_event_name_len(event) > count)
		return (struct fsnotify_event *)ERR_PTR(-EINVAL);
	fsnotify_remove_first_event(group);
	return event;
}

static ssize_t copy_event_to_user(struct fsnotify_group *group, struct fsnotify_event *fse,
				  char __user *buf)
{
	struct inotify_event_info *event = INOTIFY_E(fse);
	struct inotify_event rec;
	size_t name_len = round_event_name_len(fse);

	rec.wd = event->wd;
	rec.mask = inotify_mask_to_arg(fse->mask);
	rec.cookie = event->sync_cookie;
	rec.len = (u32)name_len;
	if (copy_to_user(buf, &rec, sizeof(rec)))
		return -EFAULT;
	buf += sizeof(rec);
	if (name_len) {
		size_t pad = name_len - (size_t)event->name_len;

		if (copy_to_user(buf, event->name, (size_t)event->name_len))
			return -EFAULT;
		if (clear_user(buf + event->name_len, pad))
			return -EFAULT;
	}
	(void)group;
	return (ssize_t)(sizeof(rec) + name_len);
}

static ssize_t inotify_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	return fsnotify_read_events(inotify_group_of(file), file, buf, count, get_one_event,
				    copy_event_to_user);
}

static unsigned int inotify_poll(struct file *file, poll_table *wait)
{
	return fsnotify_group_poll(inotify_group_of(file), file, wait);
}

static long inotify_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct fsnotify_group *group = inotify_group_of(file);
	struct fsnotify_event *fsn_event;
	int send_len = 0;

	if (cmd != INOTIFY_FIONREAD)
		return -ENOTTY;
	mutex_lock(&group->notification_mutex);
	list_for_each_entry(fsn_event, &group->notification_list, list)
		send_len += INOTIFY_EVENT_SIZE + (int)round_event_name_len(fsn_event);
	mutex_unlock(&group->notification_mutex);
	return put_user(send_len, (int __user *)arg);
}

static int inotify_release(struct inode *, struct file *file)
{
	fsnotify_destroy_group(inotify_group_of(file));
	return 0;
}

static void inotify_fdinfo(struct seq_file *m, struct fsnotify_mark *mark)
{
	struct inotify_inode_mark *i_mark = container_of(mark, struct inotify_inode_mark, fsn_mark);
	struct inode *inode;

	if (!(mark->flags & FSN_MARK_ALIVE) || !(mark->flags & FSN_MARK_INODE))
		return;
	inode = igrab(mark->inode);
	if (!inode)
		return;
	seq_printf(m, "inotify wd:%x ino:%lx sdev:%x mask:%x ignored_mask:%x ", i_mark->wd,
		   inode->i_ino, (unsigned)inode->i_sb->s_dev, mark->mask, mark->ignored_mask);
	show_mark_fhandle(m, inode);
	seq_putc(m, '\n');
	iput(inode);
}

static void inotify_show_fdinfo(struct seq_file *m, struct file *f)
{
	show_fdinfo(m, f, inotify_fdinfo);
}

static const struct file_operations inotify_fops = {
	.llseek = noop_llseek,
	.read = inotify_read,
	.poll = inotify_poll,
	.unlocked_ioctl = inotify_ioctl,
	.compat_ioctl = inotify_ioctl,
	.release = inotify_release,
	.fasync = fsnotify_fasync,
	.show_fdinfo = inotify_show_fdinfo,
};

// ---- watches ----

static void inotify_free_mark(struct fsnotify_mark *fsn_mark)
{
	kmem_cache_free(inotify_inode_mark_cachep,
			container_of(fsn_mark, struct inotify_inode_mark, fsn_mark));
}

static struct inotify_inode_mark *inotify_idr_find(struct fsnotify_group *group, int wd)
{
	struct inotify_inode_mark *i_mark;

	spin_lock(&group->inotify_data.idr_lock);
	i_mark = (struct inotify_inode_mark *)idr_find(&group->inotify_data.idr, wd);
	if (i_mark)
		fsnotify_get_mark(&i_mark->fsn_mark);
	spin_unlock(&group->inotify_data.idr_lock);
	return i_mark;
}

static int inotify_update_existing_watch(struct fsnotify_group *group, struct inode *inode,
					 u32 arg)
{
	struct fsnotify_mark *fsn_mark;
	struct inotify_inode_mark *i_mark;
	u32 old_mask, new_mask, mask = inotify_arg_to_mask(arg);
	int ret;

	fsn_mark = fsnotify_find_inode_mark(group, inode);
	if (!fsn_mark)
		return -ENOENT;
	i_mark = container_of(fsn_mark, struct inotify_inode_mark, fsn_mark);

	spin_lock(&fsn_mark->lock);
	old_mask = fsn_mark->mask;
	if (arg & INOTIFY_MASK_ADD)
		mask |= old_mask;
	fsnotify_set_mark_mask_locked(fsn_mark, mask);
	new_mask = fsn_mark->mask;
	spin_unlock(&fsn_mark->lock);

	if (old_mask != new_mask) {
		u32 dropped = old_mask & ~new_mask;
		u32 do_inode = new_mask & ~READ_ONCE(inode->i_fsnotify_mask);

		if (dropped || do_inode)
			fsnotify_recalc_inode_mask(inode);
	}
	ret = i_mark->wd;
	fsnotify_put_mark(fsn_mark);
	return ret;
}

static int inotify_new_watch(struct fsnotify_group *group, struct inode *inode, u32 arg)
{
	struct inotify_inode_mark *tmp_i_mark;
	struct idr *idr = &group->inotify_data.idr;
	spinlock_t *idr_lock = &group->inotify_data.idr_lock;
	int ret;

	tmp_i_mark = (struct inotify_inode_mark *)kmem_cache_alloc(inotify_inode_mark_cachep,
								     GFP_KERNEL);
	if (unlikely(!tmp_i_mark))
		return -ENOMEM;
	fsnotify_init_mark(&tmp_i_mark->fsn_mark, inotify_free_mark);
	tmp_i_mark->fsn_mark.mask = inotify_arg_to_mask(arg);
	tmp_i_mark->wd = -1;

	ret = -ENOSPC;
	if (atomic_read(&group->inotify_data.user->inotify_watches) >= inotify_max_user_watches)
		goto out_err;

	// Numbers cycle upwards from 1, so a removed watch's number is not handed out again at once.
	idr_preload(GFP_KERNEL);
	spin_lock(idr_lock);
	ret = idr_alloc_cyclic(idr, tmp_i_mark, 1, 0, GFP_NOWAIT);
	if (ret >= 0) {
		tmp_i_mark->wd = ret;
		fsnotify_get_mark(&tmp_i_mark->fsn_mark); // the map's
	}
	spin_unlock(idr_lock);
	idr_preload_end();
	if (ret < 0)
		goto out_err;

	ret = fsnotify_add_mark_locked(&tmp_i_mark->fsn_mark, group, inode, nullptr, 0);
	if (ret) {
		spin_lock(idr_lock);
		idr_remove(idr, tmp_i_mark->wd);
		tmp_i_mark->wd = -1;
		spin_unlock(idr_lock);
		fsnotify_put_mark(&tmp_i_mark->fsn_mark);
		goto out_err;
	}
	atomic_inc(&group->inotify_data.user->inotify_watches);
	ret = tmp_i_mark->wd;
out_err:
	fsnotify_put_mark(&tmp_i_mark->fsn_mark); // the creator's
	return ret;
}

static int inotify_update_watch(struct fsnotify_group *group, struct inode *inode, u32 arg)
{
	int ret;

	mutex_lock(&group->mark_mutex);
	ret = inotify_update_existing_watch(group, inode, arg);
	if (ret == -ENOENT)
		ret = inotify_new_watch(group, inode, arg);
	mutex_unlock(&group->mark_mutex);
	return ret;
}

// ---- the calls ----

static struct fsnotify_group *inotify_new_group(unsigned int max_events)
{
	struct fsnotify_group *group;
	struct inotify_event_info *oevent;

	group = fsnotify_alloc_group(&inotify_fsnotify_ops);
	if (IS_ERR(group))
		return group;
	oevent = (struct inotify_event_info *)kmalloc(sizeof(*oevent), GFP_KERNEL);
	if (unlikely(!oevent)) {
		fsnotify_destroy_group(group);
		return (struct fsnotify_group *)ERR_PTR(-ENOMEM);
	}
	group->overflow_event = &oevent->fse;
	fsnotify_init_event(group->overflow_event, nullptr, FSN_Q_OVERFLOW);
	oevent->wd = -1;
	oevent->sync_cookie = 0;
	oevent->name_len = 0;

	group->max_events = max_events;
	spin_lock_init(&group->inotify_data.idr_lock);
	idr_init(&group->inotify_data.idr);
	group->inotify_data.user = get_uid(current_user());

	if (atomic_inc_return(&group->inotify_data.user->inotify_devs) >
	    inotify_max_user_instances) {
		fsnotify_destroy_group(group);
		return (struct fsnotify_group *)ERR_PTR(-EMFILE);
	}
	return group;
}

SYSCALL_DEFINE1(inotify_init1, int, flags)
{
	struct fsnotify_group *group;
	int ret;

	if (flags & ~(O_CLOEXEC | O_NONBLOCK))
		return -EINVAL;
	if (unlikely(!inotify_inode_mark_cachep))
		return -ENOMEM;
	group = inotify_new_group((unsigned)inotify_max_queued_events);
	if (IS_ERR(group))
		return PTR_ERR(group);
	ret = anon_inode_getfd("inotify", &inotify_fops, group, O_RDONLY | flags);
	if (ret < 0)
		fsnotify_destroy_group(group);
	return ret;
}

SYSCALL_DEFINE0(inotify_init)
{
	return sys_inotify_init1(0);
}

SYSCALL_DEFINE3(inotify_add_watch, int, fd, const char __user *, pathname, u32, mask)
{
	struct fsnotify_group *group;
	struct path path;
	unsigned flags = 0;
	struct fd f;
	int ret;

	if (unlikely(!(mask & INOTIFY_ALL_BITS)))
		return -EINVAL;
	f = fdget((unsigned)fd);
	if (unlikely(!f.file))
		return -EBADF;
	ret = -EINVAL;
	if (unlikely(f.file->f_op != &inotify_fops))
		goto fput_and_out;
	if (!(mask & INOTIFY_DONT_FOLLOW))
		flags |= LOOKUP_FOLLOW;
	if (mask & INOTIFY_ONLYDIR)
		flags |= LOOKUP_DIRECTORY;
	ret = user_path_at(AT_FDCWD, pathname, flags, &path);
	if (ret)
		goto fput_and_out;
	ret = inode_permission(path.dentry->d_inode, MAY_READ);
	if (!ret) {
		group = inotify_group_of(f.file);
		ret = inotify_update_watch(group, path.dentry->d_inode, mask);
	}
	path_put(&path);
fput_and_out:
	fdput(f);
	return ret;
}

SYSCALL_DEFINE2(inotify_rm_watch, int, fd, s32, wd)
{
	struct fsnotify_group *group;
	struct inotify_inode_mark *i_mark;
	struct fd f;
	int ret = 0;

	f = fdget((unsigned)fd);
	if (unlikely(!f.file))
		return -EBADF;
	ret = -EINVAL;
	if (unlikely(f.file->f_op != &inotify_fops))
		goto out;
	group = inotify_group_of(f.file);
	i_mark = inotify_idr_find(group, wd);
	if (unlikely(!i_mark))
		goto out;
	ret = 0;
	fsnotify_destroy_mark(&i_mark->fsn_mark, group);
	fsnotify_put_mark(&i_mark->fsn_mark);
out:
	fdput(f);
	return ret;
}

// A machine too short of memory for the cache runs without inotify (its calls give -ENOMEM).
static int __init inotify_user_setup(void)
{
	inotify_inode_mark_cachep = kmem_cache_create("inotify_inode_mark",
						      sizeof(struct inotify_inode_mark), 0, 0,
						      nullptr);
	register_sysctl_paths(inotify_path, inotify_table);
	return 0;
}
device_initcall(inotify_user_setup);
