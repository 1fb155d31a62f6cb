// The dispatch of file events: from the hooks to the groups whose inode or mount marks want
// them, and from a child to its watching parent directory.
//
// Mark lists are walked under fsnotify_mark_srcu without locks; a mark found there stays
// allocated until the destruction thread has waited out the readers (mark.cc). The common case
// (nobody watches) reads two summary masks and takes no lock.
#include <norvo/fsnotify.h>
#include <norvo/fsnotify_backend.h>
#include <norvo/dcache.h>
#include <norvo/mount.h>
#include <norvo/init.h>
#include <norvo/panic.h>
#include <norvo/rculist.h>
#include "../internal.h"

atomic_t fsnotify_sync_cookie = ATOMIC_INIT(0);
struct srcu_struct fsnotify_mark_srcu;

u32 fsnotify_get_cookie(void)
{
	return (u32)atomic_inc_return(&fsnotify_sync_cookie);
}

// The parent-watched flag of every child of the directory follows whether it now watches its
// children. The alias and child lists are under dcache_lock; the flags under each child's d_lock.
void __fsnotify_update_child_dentry_flags(struct inode *inode)
{
	struct dentry *alias, *child;
	bool watched;

	if (!S_ISDIR(inode->i_mode))
		return;
	watched = fsnotify_inode_watches_children(inode);
	spin_lock(&dcache_lock);
	hlist_for_each_entry(alias, &inode->i_dentry, d_u.d_alias) {
		list_for_each_entry(child, &alias->d_subdirs, d_child) {
			if (!child->d_inode)
				continue;
			spin_lock(&child->d_lockref.lock);
			if (watched)
				child->d_flags |= DCACHE_FSNOTIFY_PARENT_WATCHED;
			else
				child->d_flags &= ~DCACHE_FSNOTIFY_PARENT_WATCHED;
			spin_unlock(&child->d_lockref.lock);
		}
	}
	spin_unlock(&dcache_lock);
}

// The child's name is handed over as the dentry holds it: the caller's operation keeps the entry
// in place (its directory is locked, or its file is open and a rename then only races the text).
int __fsnotify_parent(const struct path *path, struct dentry *dentry, u32 mask)
{
	struct dentry *parent;
	struct inode *p_inode;
	int ret = 0;

	if (!dentry)
		dentry = path->dentry;
	if (!(READ_ONCE(dentry->d_flags) & DCACHE_FSNOTIFY_PARENT_WATCHED))
		return 0;
	parent = dget_parent(dentry);
	p_inode = parent->d_inode;
	if (unlikely(!p_inode || !fsnotify_inode_watches_children(p_inode))) {
		if (p_inode)
			__fsnotify_update_child_dentry_flags(p_inode);
	} else if (READ_ONCE(p_inode->i_fsnotify_mask) & mask) {
		mask |= FSN_EVENT_ON_CHILD;
		if (path)
			ret = fsnotify(p_inode, mask, (void *)path, FSN_DATA_PATH,
				       dentry->d_name.name, 0);
		else
			ret = fsnotify(p_inode, mask, dentry->d_inode, FSN_DATA_INODE,
				       dentry->d_name.name, 0);
	}
	dput(parent);
	return ret;
}

static struct fsnotify_mark *first_mark(struct hlist_head *head)
{
	struct hlist_node *n = READ_ONCE(head->first);

	return n ? hlist_entry(n, struct fsnotify_mark, obj_list) : nullptr;
}

static struct fsnotify_mark *next_mark(struct fsnotify_mark *mark)
{
	struct hlist_node *n = READ_ONCE(mark->obj_list.next);

	return n ? hlist_entry(n, struct fsnotify_mark, obj_list) : nullptr;
}

static int send_to_group(struct inode *to_tell, struct fsnotify_mark *inode_mark,
			 struct fsnotify_mark *vfsmount_mark, u32 mask, void *data, int data_is,
			 u32 cookie, const unsigned char *file_name)
{
	struct fsnotify_group *group = nullptr;
	u32 test = mask & ~FSN_EVENT_ON_CHILD;
	u32 inode_test = 0, vfsmount_test = 0;

	if (mask & FSN_MODIFY) {
		if (inode_mark && !(inode_mark->flags & FSN_MARK_IGNORED_SURV_MODIFY))
			WRITE_ONCE(inode_mark->ignored_mask, 0);
		if (vfsmount_mark && !(vfsmount_mark->flags & FSN_MARK_IGNORED_SURV_MODIFY))
			WRITE_ONCE(vfsmount_mark->ignored_mask, 0);
	}
	if (inode_mark) {
		group = inode_mark->group;
		inode_test = test & READ_ONCE(inode_mark->mask) & ~READ_ONCE(inode_mark->ignored_mask);
	}
	if (vfsmount_mark) {
		group = vfsmount_mark->group;
		vfsmount_test = test & READ_ONCE(vfsmount_mark->mask) &
				~READ_ONCE(vfsmount_mark->ignored_mask);
		// The inode mark's ignored bits also silence the same group's mount mark.
		if (inode_mark)
			vfsmount_test &= ~READ_ONCE(inode_mark->ignored_mask);
	}
	if (!inode_test && !vfsmount_test)
		return 0;
	return group->ops->handle_event(group, to_tell, inode_mark, vfsmount_mark, mask, data,
					data_is, file_name, cookie);
}

// The walk of the marks, apart from fsnotify so that the common case, nobody watching, costs a
// few tests and no stack frame for it.
static noinline int fsnotify_marks(struct inode *to_tell, struct mount *mnt, u32 mask, void *data,
				   int data_is, const unsigned char *file_name, u32 cookie)
{
	struct fsnotify_mark *inode_mark = nullptr, *vfsmount_mark = nullptr;
	u32 test = mask & ~FSN_EVENT_ON_CHILD;
	bool modify = mask & FSN_MODIFY;
	int idx, ret = 0;

	idx = srcu_read_lock(&fsnotify_mark_srcu);
	if (modify || (test & READ_ONCE(to_tell->i_fsnotify_mask)))
		inode_mark = first_mark(&to_tell->i_fsnotify_marks);
	if (mnt && (modify || (test & READ_ONCE(mnt->mnt_fsnotify_mask)))) {
		vfsmount_mark = first_mark(&mnt->mnt_fsnotify_marks);
		inode_mark = first_mark(&to_tell->i_fsnotify_marks);
	}

	// Both lists are in one group order: merge them so a group sees both its marks at once.
	while (inode_mark || vfsmount_mark) {
		struct fsnotify_mark *im = inode_mark, *vm = vfsmount_mark;

		if (im && vm) {
			int cmp = fsnotify_compare_groups(im->group, vm->group);

			if (cmp > 0)
				im = nullptr;
			else if (cmp < 0)
				vm = nullptr;
		}
		ret = send_to_group(to_tell, im, vm, mask, data, data_is, cookie, file_name);
		if (ret && (mask & FSN_PERM_EVENTS))
			goto out;
		ret = 0;
		if (im)
			inode_mark = next_mark(inode_mark);
		if (vm)
			vfsmount_mark = next_mark(vfsmount_mark);
	}
out:
	srcu_read_unlock(&fsnotify_mark_srcu, idx);
	return ret;
}

atomic_t fsnotify_mount_marks = ATOMIC_INIT(0);
atomic_t fsnotify_live_marks = ATOMIC_INIT(0);

int fsnotify(struct inode *to_tell, u32 mask, void *data, int data_is,
	     const unsigned char *file_name, u32 cookie)
{
	struct mount *mnt = nullptr;
	u32 test = mask & ~FSN_EVENT_ON_CHILD;

	if (data_is == FSN_DATA_PATH)
		mnt = real_mount(((const struct path *)data)->mnt);
	// Nobody asks for the event. A modification still goes to every mark, whatever it asks
	// for, to clear its ignored mask: it is done only when there are no marks at all.
	if (!(test & READ_ONCE(to_tell->i_fsnotify_mask)) &&
	    (!mnt || !(test & READ_ONCE(mnt->mnt_fsnotify_mask))) &&
	    (!(mask & FSN_MODIFY) ||
	     (!READ_ONCE(to_tell->i_fsnotify_marks.first) &&
	      (!mnt || !READ_ONCE(mnt->mnt_fsnotify_marks.first)))))
		return 0;
	return fsnotify_marks(to_tell, mnt, mask, data, data_is, file_name, cookie);
}

static int __init fsnotify_init(void)
{
	if (init_srcu_struct(&fsnotify_mark_srcu))
		panic("initializing fsnotify_mark_srcu");
	return 0;
}
core_initcall(fsnotify_init);
