// The hooks the file layer calls where events happen. Each decides the event mask and the kind of
// data; all cost two mask tests when nobody watches (the summary masks are kept current by the
// mark code).
#pragma once
#include <norvo/fsnotify_backend.h>
#include <norvo/fs.h>
#include <norvo/dcache.h>
#include <norvo/path.h>
#include <norvo/slab.h>
#include <norvo/string.h>

extern "C" void dnotify_flush(struct file *filp, void *id);

static inline bool fsnotify_inode_watches_children(struct inode *inode)
{
	u32 mask = READ_ONCE(inode->i_fsnotify_mask);

	return (mask & FSN_EVENT_ON_CHILD) && (mask & FSN_CHILD_EVENTS);
}

// A dentry gets an inode or moves: its parent-watched flag follows the parent (d_lock held).
static inline void __fsnotify_d_set_parent_flag(struct dentry *dentry)
{
	struct dentry *parent = dentry->d_parent;

	if (parent != dentry && parent->d_inode && fsnotify_inode_watches_children(parent->d_inode))
		dentry->d_flags |= DCACHE_FSNOTIFY_PARENT_WATCHED;
	else
		dentry->d_flags &= ~DCACHE_FSNOTIFY_PARENT_WATCHED;
}
static inline void fsnotify_d_instantiate(struct dentry *dentry, struct inode *)
{
	__fsnotify_d_set_parent_flag(dentry);
}
static inline void fsnotify_d_move(struct dentry *dentry)
{
	__fsnotify_d_set_parent_flag(dentry);
}

static inline int fsnotify_parent(const struct path *path, struct dentry *dentry, u32 mask)
{
	if (!dentry)
		dentry = path->dentry;
	if (!(READ_ONCE(dentry->d_flags) & DCACHE_FSNOTIFY_PARENT_WATCHED))
		return 0;
	return __fsnotify_parent(path, dentry, mask);
}

static inline u32 fsnotify_isdir(struct inode *inode)
{
	return S_ISDIR(inode->i_mode) ? (u32)FSN_ISDIR : 0u;
}

// Parent first, then the file's own inode, with the open file's path as data. Most systems have
// no mark at all, and most files no watcher anywhere: those tests come before any work on the
// event.
static inline void fsnotify_file_event(struct file *file, u32 mask)
{
	const struct path *path = &file->f_path;
	struct inode *inode = file_inode(file);
	bool parent;

	if (likely(!atomic_read(&fsnotify_live_marks)))
		return;
	parent = READ_ONCE(path->dentry->d_flags) & DCACHE_FSNOTIFY_PARENT_WATCHED;
	if (likely(!parent) && !READ_ONCE(inode->i_fsnotify_marks.first) &&
	    !atomic_read(&fsnotify_mount_marks))
		return;
	mask |= fsnotify_isdir(inode);
	if (parent)
		__fsnotify_parent(path, path->dentry, mask);
	if (!READ_ONCE(inode->i_fsnotify_marks.first) && !atomic_read(&fsnotify_mount_marks))
		return;
	fsnotify(inode, mask, (void *)path, FSN_DATA_PATH, nullptr, 0);
}

static inline void fsnotify_access(struct file *file)
{
	if (!(file->f_mode & FM_NONOTIFY))
		fsnotify_file_event(file, FSN_ACCESS);
}

static inline void fsnotify_modify(struct file *file)
{
	if (!(file->f_mode & FM_NONOTIFY))
		fsnotify_file_event(file, FSN_MODIFY);
}

// Sent even for files opened without notification: the open itself is the event.
static inline void fsnotify_open(struct file *file)
{
	fsnotify_file_event(file, FSN_OPEN);
}

// The event's kind is worked out only where some mark exists: the compiler made it ahead of
// that test, at every close.
static inline void fsnotify_close(struct file *file)
{
	if (!(file->f_mode & FM_NONOTIFY) && unlikely(atomic_read(&fsnotify_live_marks)))
		fsnotify_file_event(file, (file->f_mode & FM_WRITE) ? FSN_CLOSE_WRITE
								     : FSN_CLOSE_NOWRITE);
}

static inline int fsnotify_perm(struct file *file, int may)
{
	const struct path *path = &file->f_path;
	struct inode *inode = file_inode(file);
	u32 mask;
	int ret;

	if ((file->f_mode & FM_NONOTIFY) || !(may & (MAY_READ | MAY_OPEN)))
		return 0;
	mask = (may & MAY_OPEN) ? FSN_OPEN_PERM : FSN_ACCESS_PERM;
	ret = fsnotify_parent(path, nullptr, mask);
	if (ret)
		return ret;
	return fsnotify(inode, mask, (void *)path, FSN_DATA_PATH, nullptr, 0);
}

static inline void fsnotify_link_count(struct inode *inode)
{
	fsnotify(inode, FSN_ATTRIB, inode, FSN_DATA_INODE, nullptr, 0);
}

static inline void fsnotify_create(struct inode *dir, struct dentry *dentry)
{
	fsnotify(dir, FSN_CREATE, dentry->d_inode, FSN_DATA_INODE, dentry->d_name.name, 0);
}

static inline void fsnotify_mkdir(struct inode *dir, struct dentry *dentry)
{
	fsnotify(dir, FSN_CREATE | FSN_ISDIR, dentry->d_inode, FSN_DATA_INODE,
		 dentry->d_name.name, 0);
}

static inline void fsnotify_link(struct inode *dir, struct inode *inode, struct dentry *new_dentry)
{
	fsnotify_link_count(inode);
	fsnotify(dir, FSN_CREATE, inode, FSN_DATA_INODE, new_dentry->d_name.name, 0);
}

static inline void fsnotify_move(struct inode *old_dir, struct inode *new_dir,
				 const unsigned char *old_name, bool isdir, struct inode *target,
				 struct dentry *moved)
{
	struct inode *source = moved->d_inode;
	u32 cookie = fsnotify_get_cookie();
	u32 old_mask = FSN_EVENT_ON_CHILD | FSN_MOVED_FROM;
	u32 new_mask = FSN_EVENT_ON_CHILD | FSN_MOVED_TO;
	const unsigned char *new_name = moved->d_name.name;

	if (old_dir == new_dir)
		old_mask |= FSN_DN_RENAME;
	if (isdir) {
		old_mask |= FSN_ISDIR;
		new_mask |= FSN_ISDIR;
	}
	fsnotify(old_dir, old_mask, source, FSN_DATA_INODE, old_name, cookie);
	fsnotify(new_dir, new_mask, source, FSN_DATA_INODE, new_name, cookie);
	if (target)
		fsnotify_link_count(target);
	if (source)
		fsnotify(source, FSN_MOVE_SELF, source, FSN_DATA_INODE, nullptr, 0);
}

// The old name of a rename, taken before the move replaces it (the directories are locked).
struct fsnotify_name {
	const unsigned char *name;
	unsigned char *ext;
	unsigned char inline_name[DNAME_INLINE_LEN];
};
static inline void fsnotify_name_take(struct fsnotify_name *n, struct dentry *dentry)
{
	u32 len = dentry->d_name.len;

	n->ext = nullptr;
	if (len < DNAME_INLINE_LEN) {
		memcpy(n->inline_name, dentry->d_name.name, len + 1);
		n->name = n->inline_name;
		return;
	}
	// Without memory the events go out without the old name.
	n->ext = (unsigned char *)kmalloc(len + 1, GFP_KERNEL);
	if (n->ext)
		memcpy(n->ext, dentry->d_name.name, len + 1);
	n->name = n->ext;
}
static inline void fsnotify_name_release(struct fsnotify_name *n)
{
	kfree(n->ext);
}

static inline void fsnotify_nameremove(struct dentry *dentry, bool isdir)
{
	fsnotify_parent(nullptr, dentry, FSN_DELETE | (isdir ? (u32)FSN_ISDIR : 0u));
}

static inline void fsnotify_inoderemove(struct inode *inode)
{
	fsnotify(inode, FSN_DELETE_SELF, inode, FSN_DATA_INODE, nullptr, 0);
	__fsnotify_inode_delete(inode);
}

static inline void fsnotify_change(struct dentry *dentry, unsigned int ia_valid)
{
	struct inode *inode = dentry->d_inode;
	u32 mask = 0;

	if (ia_valid & (ATTR_UID | ATTR_GID | ATTR_MODE))
		mask |= FSN_ATTRIB;
	if (ia_valid & ATTR_SIZE)
		mask |= FSN_MODIFY;
	if ((ia_valid & ATTR_ATIME) && (ia_valid & ATTR_MTIME))
		mask |= FSN_ATTRIB;
	else if (ia_valid & ATTR_ATIME)
		mask |= FSN_ACCESS;
	else if (ia_valid & ATTR_MTIME)
		mask |= FSN_MODIFY;
	if (!mask)
		return;
	mask |= fsnotify_isdir(inode);
	fsnotify_parent(nullptr, dentry, mask);
	fsnotify(inode, mask, inode, FSN_DATA_INODE, nullptr, 0);
}

static inline void fsnotify_xattr(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	u32 mask = FSN_ATTRIB | fsnotify_isdir(inode);

	fsnotify_parent(nullptr, dentry, mask);
	fsnotify(inode, mask, inode, FSN_DATA_INODE, nullptr, 0);
}

static inline void fsnotify_unmount_sb(struct super_block *sb)
{
	fsnotify_unmount_inodes(&sb->s_inodes);
}

static inline void fsnotify_inode_delete(struct inode *inode)
{
	if (!hlist_empty(&inode->i_fsnotify_marks))
		__fsnotify_inode_delete(inode);
}
