// Directory notification: one system-wide group, at most one mark per watched directory, and on
// each mark a list of (owner, file) entries. Nothing is queued: a matching event sends the
// entry's file owner its I/O signal.
//
// Requests serialise on the group's mark_mutex; entry lists are changed and walked under the
// mark's lock, also from fsnotify in whatever task touches the directory.
#include <norvo/dnotify.h>
#include <norvo/fsnotify.h>
#include <norvo/fdtable.h>
#include <norvo/file.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/sysctl.h>
#include <norvo/signal.h>
#include <norvo/init.h>
#include <norvo/panic.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/bug.h>

int dir_notify_enable = 1;
struct fsnotify_group *dnotify_group;

static struct kmem_cache *dnotify_struct_cache;
static struct kmem_cache *dnotify_mark_cache;

static struct ctl_table dnotify_table[] = {
	{ .procname = "dir-notify-enable", .data = &dir_notify_enable, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec },
	{},
};
static const struct ctl_path fs_path[] = { { "fs" }, {} };

static struct dnotify_mark *DN_MARK(struct fsnotify_mark *m)
{
	return container_of(m, struct dnotify_mark, fsn_mark);
}

// Mark lock held.
static void dnotify_recalc_inode_mask(struct fsnotify_mark *fsn_mark)
{
	struct dnotify_struct *dn;
	u32 new_mask = 0;

	assert_spin_locked(&fsn_mark->lock);
	for (dn = DN_MARK(fsn_mark)->dn; dn; dn = dn->dn_next)
		new_mask |= dn->dn_mask & ~FSN_DN_MULTISHOT;
	if (fsn_mark->mask == new_mask)
		return;
	fsnotify_set_mark_mask_locked(fsn_mark, new_mask);
	if (fsn_mark->inode)
		fsnotify_recalc_inode_mask(fsn_mark->inode);
}

static int dnotify_handle_event(struct fsnotify_group *, struct inode *inode,
				struct fsnotify_mark *inode_mark, struct fsnotify_mark *vfsmount_mark,
				u32 mask, void *, int, const unsigned char *, u32)
{
	struct dnotify_struct *dn, **prev;
	u32 test = mask & ~FSN_EVENT_ON_CHILD;

	if (!inode || !S_ISDIR(inode->i_mode))
		return 0;
	BUG_ON(vfsmount_mark);

	spin_lock(&inode_mark->lock);
	prev = &DN_MARK(inode_mark)->dn;
	while ((dn = *prev) != nullptr) {
		if (!(dn->dn_mask & test)) {
			prev = &dn->dn_next;
			continue;
		}
		send_sigio(&dn->dn_filp->f_owner, dn->dn_fd, POLL_MSG);
		if (dn->dn_mask & FSN_DN_MULTISHOT) {
			prev = &dn->dn_next;
		} else {
			*prev = dn->dn_next;
			kmem_cache_free(dnotify_struct_cache, dn);
			dnotify_recalc_inode_mask(inode_mark);
		}
	}
	spin_unlock(&inode_mark->lock);
	return 0;
}

static void dnotify_free_mark(struct fsnotify_mark *fsn_mark)
{
	struct dnotify_mark *dn_mark = DN_MARK(fsn_mark);

	BUG_ON(dn_mark->dn);
	kmem_cache_free(dnotify_mark_cache, dn_mark);
}

static const struct fsnotify_ops dnotify_fsnotify_ops = {
	.handle_event = dnotify_handle_event,
	.free_group_priv = nullptr,
	.freeing_mark = nullptr,
	.free_event = nullptr,
};

static noinline void dnotify_flush_marked(struct file *filp, fl_owner_t id, struct inode *inode)
{
	struct fsnotify_mark *fsn_mark;
	struct dnotify_mark *dn_mark;
	struct dnotify_struct *dn, **prev;
	bool free = false;

	fsn_mark = fsnotify_find_inode_mark(dnotify_group, inode);
	if (!fsn_mark)
		return;
	dn_mark = DN_MARK(fsn_mark);

	mutex_lock(&dnotify_group->mark_mutex);
	spin_lock(&fsn_mark->lock);
	prev = &dn_mark->dn;
	while ((dn = *prev) != nullptr) {
		if (dn->dn_owner == id && dn->dn_filp == filp) {
			*prev = dn->dn_next;
			kmem_cache_free(dnotify_struct_cache, dn);
			dnotify_recalc_inode_mask(fsn_mark);
			break;
		}
		prev = &dn->dn_next;
	}
	if (!dn_mark->dn)
		free = true;
	spin_unlock(&fsn_mark->lock);
	if (free)
		fsnotify_destroy_mark_locked(fsn_mark, dnotify_group);
	mutex_unlock(&dnotify_group->mark_mutex);
	fsnotify_put_mark(fsn_mark);
}

// Every close comes here, and nearly every file closed is no watched directory: that test
// runs before the frame the removal needs.
void dnotify_flush(struct file *filp, fl_owner_t id)
{
	struct inode *inode = file_inode(filp);

	if (inode && S_ISDIR(inode->i_mode) && !hlist_empty(&inode->i_fsnotify_marks))
		dnotify_flush_marked(filp, id, inode);
}

static u32 convert_arg(unsigned long arg)
{
	u32 new_mask = FSN_EVENT_ON_CHILD;

	if (arg & DIRNOTIFY_MULTISHOT)
		new_mask |= FSN_DN_MULTISHOT;
	if (arg & DIRNOTIFY_DELETE)
		new_mask |= FSN_DELETE | FSN_MOVED_FROM;
	if (arg & DIRNOTIFY_MODIFY)
		new_mask |= FSN_MODIFY;
	if (arg & DIRNOTIFY_ACCESS)
		new_mask |= FSN_ACCESS;
	if (arg & DIRNOTIFY_ATTRIB)
		new_mask |= FSN_ATTRIB;
	if (arg & DIRNOTIFY_RENAME)
		new_mask |= FSN_DN_RENAME;
	if (arg & DIRNOTIFY_CREATE)
		new_mask |= FSN_CREATE | FSN_MOVED_TO;
	return new_mask;
}

// Mark lock held: an existing entry of this owner and file gains the new bits.
static int attach_dn(struct dnotify_struct *dn, struct dnotify_mark *dn_mark, fl_owner_t id,
		     int fd, struct file *filp, u32 mask)
{
	struct dnotify_struct *odn;

	for (odn = dn_mark->dn; odn; odn = odn->dn_next) {
		if (odn->dn_owner == id && odn->dn_filp == filp) {
			odn->dn_fd = fd;
			odn->dn_mask |= mask;
			return -EEXIST;
		}
	}
	dn->dn_mask = mask;
	dn->dn_fd = fd;
	dn->dn_filp = filp;
	dn->dn_owner = id;
	dn->dn_next = dn_mark->dn;
	dn_mark->dn = dn;
	return 0;
}

static struct file *fcheck_current(int fd)
{
	struct files_struct *files = current->files;
	struct fdtable *fdt;
	struct file *file = nullptr;

	spin_lock(&files->file_lock);
	fdt = files->fdt;
	if ((unsigned)fd < fdt->max_fds)
		file = fdt->fd[fd];
	spin_unlock(&files->file_lock);
	return file;
}

int fcntl_dirnotify(int fd, struct file *filp, unsigned long arg)
{
	struct dnotify_mark *new_dn_mark, *dn_mark;
	struct fsnotify_mark *new_fsn_mark, *fsn_mark;
	struct dnotify_struct *dn;
	struct inode *inode;
	fl_owner_t id = current->files;
	bool destroy = false;
	u32 mask;
	int error;

	if (!dir_notify_enable)
		return -EINVAL;
	if (unlikely(!dnotify_struct_cache || !dnotify_mark_cache))
		return -ENOMEM;
	if ((arg & ~DIRNOTIFY_MULTISHOT) == 0) {
		dnotify_flush(filp, id);
		return 0;
	}
	inode = file_inode(filp);
	if (!S_ISDIR(inode->i_mode))
		return -ENOTDIR;

	dn = (struct dnotify_struct *)kmem_cache_alloc(dnotify_struct_cache, GFP_KERNEL);
	if (!dn)
		return -ENOMEM;
	new_dn_mark = (struct dnotify_mark *)kmem_cache_alloc(dnotify_mark_cache, GFP_KERNEL);
	if (!new_dn_mark) {
		kmem_cache_free(dnotify_struct_cache, dn);
		return -ENOMEM;
	}
	mask = convert_arg(arg);
	new_fsn_mark = &new_dn_mark->fsn_mark;
	fsnotify_init_mark(new_fsn_mark, dnotify_free_mark);
	new_fsn_mark->mask = mask;
	new_dn_mark->dn = nullptr;

	mutex_lock(&dnotify_group->mark_mutex);
	fsn_mark = fsnotify_find_inode_mark(dnotify_group, inode);
	if (fsn_mark) {
		dn_mark = DN_MARK(fsn_mark);
		spin_lock(&fsn_mark->lock);
	} else {
		fsnotify_add_mark_locked(new_fsn_mark, dnotify_group, inode, nullptr, 0);
		spin_lock(&new_fsn_mark->lock);
		fsn_mark = new_fsn_mark;
		dn_mark = new_dn_mark;
		new_fsn_mark = nullptr; // the mark is now the inode's; its creator reference stays ours
	}

	// A close that raced with us has already flushed: attach nothing.
	if (fcheck_current(fd) != filp) {
		error = 0;
		if (dn_mark == new_dn_mark)
			destroy = true;
		goto out;
	}
	__f_setown(filp, task_pid(current), PIDTYPE_MAX, 0);
	error = attach_dn(dn, dn_mark, id, fd, filp, mask);
	if (!error)
		dn = nullptr;
	else if (error == -EEXIST)
		error = 0;
	dnotify_recalc_inode_mask(fsn_mark);
out:
	spin_unlock(&fsn_mark->lock);
	if (destroy)
		fsnotify_destroy_mark_locked(fsn_mark, dnotify_group);
	mutex_unlock(&dnotify_group->mark_mutex);
	fsnotify_put_mark(fsn_mark); // the lookup's, or the creator's of a mark just attached
	if (new_fsn_mark)
		fsnotify_put_mark(new_fsn_mark);
	if (dn)
		kmem_cache_free(dnotify_struct_cache, dn);
	return error;
}

// Without its caches (a machine short of memory) requests give -ENOMEM; the group is needed.
static int __init dnotify_init(void)
{
	dnotify_struct_cache = kmem_cache_create("dnotify_struct", sizeof(struct dnotify_struct),
						 0, 0, nullptr);
	dnotify_mark_cache = kmem_cache_create("dnotify_mark", sizeof(struct dnotify_mark), 0, 0,
					       nullptr);
	dnotify_group = fsnotify_alloc_group(&dnotify_fsnotify_ops);
	if (IS_ERR(dnotify_group))
		panic("unable to allocate fsnotify group for dnotify\n");
	register_sysctl_paths(fs_path, dnotify_table);
	return 0;
}
device_initcall(dnotify_init);
