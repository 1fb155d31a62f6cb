// The last put of a dentry, shared by dcache.cc and the close of a socket's file, where every
// socket's last close kills its pseudo dentry: in line there, where the call's frame cost as
// much as several of its steps.
#pragma once
#include <norvo/dcache.h>
#include <norvo/fs.h>
#include <norvo/fsnotify.h>
#include <norvo/lockref.h>
#include <norvo/rcupdate.h>
#include <norvo/slab.h>
#include <norvo/spinlock.h>
#include <norvo/bug.h>
#include "inode_put.h"

extern "C" {
extern spinlock_t dcache_lock;
extern struct kmem_cache *dentry_cache;
extern atomic_long_t nr_dentry;
void __d_free_rcu(struct callback_head *head);
void d_lru_del(struct dentry *dentry);
// The last reference, d_lock held, of a dentry that could not be killed at once.
struct dentry *dput_last(struct dentry *dentry);
}

// A name too long for d_iname: it is freed with the dentry, or, after a rename replaced it, after
// a grace period.
struct external_name {
	struct callback_head rcu;
	unsigned char name[];
};

static inline struct external_name *ext_name(const unsigned char *name)
{
	return (struct external_name *)(name - offsetof(struct external_name, name));
}

static inline bool dname_external(const struct dentry *dentry)
{
	return dentry->d_name.name != dentry->d_iname;
}

// In line in d_free too: nearly every dentry freed (every pseudo file's) was never hashed and
// goes at once, where the call cost as much as its steps.
static __always_inline void __d_free(struct dentry *dentry)
{
	if (dname_external(dentry))
		kfree(ext_name(dentry->d_name.name));
	kmem_cache_free_held(dentry_cache, dentry);
}

// A dentry that lock-free readers may still hold (they find it dead and let it be) lives until
// they are done; the inode alias it shared the union with is gone by now. In line: the one
// caller is the kill, itself in line at every last close.
template <bool sock_dentry = false>
static __always_inline void d_free(struct dentry *dentry)
{
	atomic_long_dec(&nr_dentry);
	// A socket's file's dentry is never hashed nor made a mount's or a process's root: no
	// lock-free walk reaches it without a reference.
	if (!sock_dentry && (dentry->d_flags & DCACHE_RCUACCESS))
		call_rcu(&dentry->d_u.d_rcu, __d_free_rcu);
	else
		__d_free(dentry);
}

// Unlinks a dentry whose count is 0 (dcache_lock and its d_lock held, both dropped here) from the
// tree and frees it; returns its parent, whose reference the caller now owns, or none for a root.
// In line in dput_likely_last's body, where every file's last close kills its dentry; dentry_kill
// is the call for dcache.cc's other ways. With put_in_line, the inode's last put is made in the
// same frame too. With sock_dentry, the dentry is a socket's file's (dput_sock_dentry_inline) and
// only its d_lock is held: dcache_lock is neither held nor let go; and what such a dentry is for
// its whole life is not tested: a root with its inode, of the socket file system's operations
// (no d_prune, d_iput or d_release, which socket_fs.cc asserts), never on the LRU, on no parent's
// list, and its inode has its one link (a socket's inode keeps it, inode_init_kept_once).
template <bool put_in_line = false, bool sock_dentry = false>
static __always_inline struct dentry *__dentry_kill(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	struct dentry *parent = nullptr;

	// lockref_mark_dead's store in line: every file's close ends here, and d_lock is held (in
	// the in-line caller, taken a few lines before, where the check is left out).
	if (!put_in_line)
		BUG_ON(!spin_is_locked(&dentry->d_lockref.lock));
	dentry->d_lockref.count = LOCKREF_DEAD;
	if (!sock_dentry && (dentry->d_flags & DCACHE_OP_PRUNE))
		dentry->d_op->d_prune(dentry);
	spin_unlock(&dentry->d_lockref.lock);
	// The shrinker takes dentries off the LRU under dcache_lock, which is held: a dentry that
	// was never unused (every pseudo file's) needs no LRU lock.
	if (!sock_dentry && (dentry->d_flags & DCACHE_LRU_LIST))
		d_lru_del(dentry);
	// The in-line caller found the dentry unhashed under dcache_lock, which guards the hash
	// chains and is held throughout: there is nothing to drop.
	if (!put_in_line)
		__d_drop(dentry);
	if (!sock_dentry && !IS_ROOT(dentry))
		parent = dentry->d_parent;
	// A root's entry, every pseudo file's, is on no parent's list: nothing to unlink.
	if (!sock_dentry && !list_empty(&dentry->d_child))
		list_del_init(&dentry->d_child);
	// A dentry with an inode is on its alias list (the inode is set only with the link). The
	// link's own fields are not cleared: the union's callback head takes them over, and nothing
	// reads them before the dentry is freed.
	if (sock_dentry || inode) {
		__hlist_del(&dentry->d_u.d_alias);
		dentry->d_inode = nullptr;
	}
	dentry->d_flags |= DCACHE_DENTRY_KILLED;
	if (!sock_dentry)
		spin_unlock(&dcache_lock);

	if (sock_dentry) {
		// Made with its inode, which only this kill takes away.
		if (!inode)
			__builtin_unreachable();
		iput_sock_inline(inode);
	} else if (inode) {
		if (!inode->i_nlink)
			fsnotify_inoderemove(inode);
		if (dentry->d_op && dentry->d_op->d_iput)
			dentry->d_op->d_iput(dentry, inode);
		else if (put_in_line)
			iput_inline(inode);
		else
			iput(inode);
	}
	if (!sock_dentry && dentry->d_op && dentry->d_op->d_release)
		dentry->d_op->d_release(dentry);
	d_free<sock_dentry>(dentry);
	return parent;
}

// dput_likely_last's body: the way in for a caller whose reference is most likely the last, a
// file's release, where dput's frame, built for the lock-free put of a shared reference, is left
// out. A reference that is not the last is still dropped without the lock where it can be.
static __always_inline void dput_likely_last_inline(struct dentry *dentry)
{
	while (dentry) {
		// What looks like the last reference goes straight to d_lock, where
		// lockref_put_or_lock, a call, would take it after its lock-free try, which cannot
		// decrement a count of 1. An unhashed dentry (every pseudo file's, a deleted file's
		// last) is to be killed, which needs dcache_lock before d_lock: both are taken in that
		// order at once, where d_lock was dropped for dcache_lock and taken again. Under the
		// locks the count and the tests are made again; a dentry found or hashed meanwhile goes
		// the usual way.
		if (READ_ONCE(dentry->d_lockref.count) == 1) {
			bool kill = d_unhashed(dentry) &&
				    !(READ_ONCE(dentry->d_flags) & DCACHE_OP_DELETE);

			if (kill)
				spin_lock(&dcache_lock);
			spin_lock(&dentry->d_lockref.lock);
			if (kill) {
				if (likely(dentry->d_lockref.count == 1 && d_unhashed(dentry) &&
					   !(dentry->d_flags & DCACHE_OP_DELETE))) {
					dentry->d_lockref.count = 0;
					dentry = __dentry_kill<true>(dentry);
					continue;
				}
				spin_unlock(&dcache_lock);
			}
			if (dentry->d_lockref.count > 1) {
				dentry->d_lockref.count--;
				spin_unlock(&dentry->d_lockref.lock);
				return;
			}
		} else if (lockref_put_fast(&dentry->d_lockref) ||
			   lockref_put_or_lock(&dentry->d_lockref)) {
			return;
		}
		dentry = dput_last(dentry);
	}
}

// The last put of a socket's file's dentry, at the file's release in close(2): the dentry is a
// root of the socket file system, made with its inode in place (d_alloc_pseudo_instantiate) and
// never hashed, never on the LRU (only a dentry that stays unused when its count drops goes
// there, and an unhashed one is killed instead), with no children (a socket is no directory),
// no d_delete (the socket file system's operations have only d_dname), and an inode whose alias
// list nothing but this kill walks: aliases are looked up only for directories (d_splice_alias,
// the watches' child flags), devpts' and shmem's own inodes and exported file systems (the
// socket file system has no export operations). None of the tree shape that dcache_lock guards
// is this dentry's, so its last reference is dropped and the dentry killed under its d_lock
// alone, which still orders the drop against a reference taken meanwhile (/proc's descriptor
// links take one through the file). A count above 1 is dropped under the lock or without it,
// and a put that comes to the last one on the lock-free way is made by dput_last, the general
// kill, as before.
static __always_inline void dput_sock_dentry_inline(struct dentry *dentry)
{
	if (READ_ONCE(dentry->d_lockref.count) == 1) {
		spin_lock(&dentry->d_lockref.lock);
		if (likely(dentry->d_lockref.count == 1)) {
			dentry->d_lockref.count = 0;
			// A root: there is no parent to put.
			__dentry_kill<true, true>(dentry);
			return;
		}
		// Another reference came meanwhile: this one is not the last.
		dentry->d_lockref.count--;
		spin_unlock(&dentry->d_lockref.lock);
		return;
	}
	if (lockref_put_fast(&dentry->d_lockref) || lockref_put_or_lock(&dentry->d_lockref))
		return;
	dentry = dput_last(dentry);
	if (dentry)
		dput(dentry);
}
