// What the files of the path walk share: the walk's state, the steps that opening a file takes
// on its own (namei_open.cc) and the parent lookups of the calls that change directories
// (namei_entries.cc). The small steps stay inline here, as they were inline in the walk.
#pragma once
#include "internal.h"
#include <norvo/namei.h>
#include <norvo/fdtable.h>
#include <norvo/cred.h>
#include <norvo/fs.h>
#include <norvo/dcache.h>
#include <norvo/mount.h>
#include <norvo/audit.h>

struct nameidata {
	struct path path; // RCU mode: no references held
	struct qstr last;
	struct path root; // RCU mode: no references held; reference mode: referenced when set
	struct inode *inode; // of path.dentry; in RCU mode validated by seq
	unsigned int flags;
	unsigned seq; // RCU mode: path.dentry's d_seq
	unsigned m_seq; // RCU mode: mount_lock's sequence at the start
	int last_type;
	unsigned depth;
	unsigned total_link_count;
	struct fd base; // RCU mode: the starting descriptor's file, released on leaving RCU mode
};

// A symbolic link being followed: the link itself (referenced) and what its follow_link
// operation handed back. The body stays alive until put_link, because the walk's last component
// may point into it.
struct pending_link {
	struct path link;
	void *cookie;
	bool followed; // follow_link succeeded: the cookie is the operation's to release
};

// Drops a location's references. The walk's steps do this on every exit; path_put() is the
// out-of-line form, for everybody else.
static inline void __path_put(const struct path *path)
{
	dput(path->dentry);
	mntput(path->mnt);
}

extern "C" {
int unlazy_walk(struct nameidata *nd, struct dentry *child, unsigned seq);
int path_init(int dfd, const char *name, unsigned int flags, struct nameidata *nd);
void terminate_walk(struct nameidata *nd);
void follow_mount(struct path *path);
int follow_managed(struct path *path, struct nameidata *nd, unsigned flags);
struct dentry *__lookup_hash(const struct qstr *name, struct dentry *base, unsigned int flags);
int link_path_walk(const char *name, struct nameidata *nd);
int follow_link(struct pending_link *pl, struct nameidata *nd);
int walk_component(struct nameidata *nd, int follow, struct path *link);
int path_lookupat(int dfd, const char *name, unsigned int flags, struct nameidata *nd,
		  struct kstat *rcu_stat = nullptr);
int filename_parentat(int dfd, struct filename *name, unsigned int flags, struct path *parent,
		      struct qstr *last, int *type);
}

// The end of a walk that is to hand its result out: references on it. The root is not needed
// any more.
static inline int complete_walk(struct nameidata *nd)
{
	if (!(nd->flags & LOOKUP_RCU))
		return 0;
	if (!(nd->flags & LOOKUP_ROOT)) {
		nd->root.mnt = nullptr;
		nd->root.dentry = nullptr;
	}
	return unlazy_walk(nd, nullptr, 0);
}

static inline void put_link(struct pending_link *pl)
{
	struct inode *inode = pl->link.dentry->d_inode;

	if (pl->followed && inode->i_op->put_link)
		inode->i_op->put_link(inode, pl->cookie);
	__path_put(&pl->link);
}

// A final symbolic link in a sticky, world-writable directory is followed only when the caller
// or the directory's owner owns it: another user's link there may be a trap planted for a
// privileged program that creates files in /tmp.
static inline int may_follow_link(const struct path *link, const struct nameidata *nd)
{
	const struct inode *inode = link->dentry->d_inode;
	const struct inode *parent = nd->inode;

	if (!READ_ONCE(sysctl_protected_symlinks))
		return 0;
	if (uid_eq(current_fsuid(), inode->i_uid))
		return 0;
	if ((parent->i_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
		return 0;
	if (uid_eq(parent->i_uid, inode->i_uid))
		return 0;
	audit_log_link_denied("follow_link", link);
	return -EACCES;
}

static inline int complete_lookup(struct nameidata *nd)
{
	if ((nd->flags & LOOKUP_DIRECTORY) && !d_can_lookup(nd->path.dentry))
		return -ENOTDIR;
	return 0;
}

// A link that is the last component of the caller's path (or of a trailing link's body) passes
// the protected-link check first; links in the middle of a path do not.
static inline int follow_trailing_link(struct pending_link *pl, struct nameidata *nd)
{
	int err = may_follow_link(&pl->link, nd);

	if (err) {
		pl->cookie = nullptr;
		pl->followed = false;
		return err;
	}
	return follow_link(pl, nd);
}
