// The last put of an inode, shared by inode.cc and the dentry's kill (dcache.cc), where the
// last close of every socket and pipe puts its inode: in line there, where the call's frame
// cost as much as several of its tests.
#pragma once
#include <norvo/fs.h>
#include <norvo/fsnotify.h>
#include <norvo/filelock.h>
#include <norvo/posix_acl.h>
#include <norvo/pagemap.h>
#include <norvo/spinlock.h>
#include <norvo/rcupdate.h>

extern "C" {
extern atomic_long_t nr_inodes;
void i_callback(struct callback_head *head);
void inode_lru_list_add(struct inode *inode);
void inode_lru_list_del(struct inode *inode);
void evict(struct inode *inode);
}

static __always_inline int __generic_drop_inode(struct inode *inode)
{
	return !inode->i_nlink || hlist_unhashed(&inode->i_hash);
}

// Lock-free path walks may still read the inode through a dentry they found: the memory stays
// for a grace period (file systems with their own destroy_inode see to that themselves). In
// line: evict, every eviction's way here, ended in the call. `op`: the super block's
// operations, which the caller has at hand; `off_lru`: the caller found the inode off the LRU,
// or took it off, after setting I_FREEING under i_lock, past which nothing puts it back.
template <bool off_lru = false, bool sock_inode = false>
static __always_inline void destroy_inode(struct inode *inode, const struct super_operations *op)
{
	if (!off_lru)
		BUG_ON(!list_empty(&inode->i_lru));
	fsnotify_inode_delete(inode);
	atomic_long_dec(&nr_inodes);
	// Most inodes die with neither a lock context nor a cached ACL (every socket and pipe):
	// the tests are made here rather than at the end of two calls.
	if (inode->i_flctx)
		locks_free_lock_context(inode);
	// A socket's inode never caches one: its super block has no ACLs, so get_acl caches
	// nothing, and its operations have no set_acl.
	if (!sock_inode && ((inode->i_acl && inode->i_acl != ACL_UNCACHED) ||
			    (inode->i_default_acl && inode->i_default_acl != ACL_UNCACHED)))
		posix_acl_inode_free(inode);
	if (sock_inode || op->destroy_inode)
		op->destroy_inode(inode);
	else
		call_rcu(&inode->i_rcu, i_callback);
}

// evict for an inode that has nothing to tear down but itself (every socket's and pipe's): no
// evict operation, no write-back running or listed, on neither its super block's list nor a hash
// chain, an empty mapping and no link, block or character device to let go. Its steps are
// made under the i_lock that iput_final set I_FREEING under, where evict took the lock again for
// the wake-up: held throughout, it also keeps write-back from starting on the inode, so that a
// clear I_SYNC needs no wait. The mapping is marked exiting before its counts are read, as in
// evict. Anything else is left to evict (false), with the lock still held.
static __always_inline bool evict_in_place(struct inode *inode, const struct super_operations *op)
{
	struct address_space *mapping = &inode->i_data;
	unsigned int type = inode->i_mode & S_IFMT;
	unsigned long nrpages, nrshadows;

	if (op->evict_inode || (inode->i_state & I_SYNC) || !list_empty(&inode->i_wb_list) ||
	    !list_empty(&inode->i_sb_list) || !hlist_unhashed(&inode->i_hash) ||
	    type == S_IFLNK || type == S_IFBLK || type == S_IFCHR)
		return false;
	mapping_set_exiting(mapping);
	nrpages = mapping->nrpages;
	smp_rmb();
	nrshadows = mapping->nrshadows;
	if (unlikely(nrpages || nrshadows))
		return false;
	// iput_inline's entry found I_CLEAR clear, and only an eviction sets it, which no one starts
	// on an inode with a reference: the count came to zero under the i_lock still held, and
	// iput_final set I_FREEING under it. evict's own test would find the bit clear again.
	inode->i_state = I_FREEING | I_CLEAR;
	// No one waits for this inode to go, so evict's wake-up is left out: only a hash lookup
	// waits for an inode that is being freed, and it must have found this one hashed with
	// I_FREEING set under i_lock, which iput_final set under this hold, with the inode off
	// every chain; a wait for I_NEW to clear holds a reference, which this one was the last of.
	spin_unlock(&inode->i_lock);
	destroy_inode<true>(inode, op);
	return true;
}

// The last reference is gone (i_lock held): keep the inode cached or evict it.
static __always_inline void iput_final(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	const struct super_operations *op = sb->s_op;
	int drop;

	if (op->drop_inode)
		drop = op->drop_inode(inode);
	else
		drop = __generic_drop_inode(inode);

	if (!drop && (sb->s_flags & MS_ACTIVE)) {
		inode->i_state |= I_REFERENCED;
		inode_lru_list_add(inode);
		spin_unlock(&inode->i_lock);
		return;
	}
	inode->i_state |= I_FREEING;
	// LRU membership changes under i_lock: an inode that was never unused is not on it, and
	// most evicted inodes (sockets, pipes) never were.
	if (!list_empty(&inode->i_lru))
		inode_lru_list_del(inode);
	if (likely(evict_in_place(inode, op)))
		return;
	spin_unlock(&inode->i_lock);
	evict(inode);
}

// atomic_dec_and_lock in line, with a count that reads 1 (the last put of every socket's and
// pipe's inode, at its close) taken straight to the lock, where the call tried the decrement
// that cannot be made without it first.
static __always_inline bool iput_dec_and_lock(struct inode *inode)
{
	if (atomic_read(&inode->i_count) != 1 && atomic_add_unless(&inode->i_count, -1, 1))
		return false;
	spin_lock(&inode->i_lock);
	if (atomic_dec_and_test(&inode->i_count))
		return true;
	spin_unlock(&inode->i_lock);
	return false;
}

// iput's body: in line in the dentry's kill too, where every pseudo file's last close drops its
// inode.
static __always_inline void iput_inline(struct inode *inode)
{
	if (!inode)
		return;
	BUG_ON(inode->i_state & I_CLEAR);
	if (iput_dec_and_lock(inode))
		iput_final(inode);
}

// The last put of a socket's inode, at the kill of its file's dentry (__dentry_kill's
// sock_dentry): the inode was made by sock_alloc on the socket file system, whose operations have
// no drop_inode or evict_inode and have a destroy_inode (socket_fs.cc asserts them). It is never
// hashed, so always dropped at its last put (its one link, which a socket's inode keeps, does not
// matter then) and never kept on the LRU; on no super block's list; of a socket's type, which no
// mode change alters; and it caches no ACL. Unhashed and no block device's, it is never queued
// for write-back when dirtied (__mark_inode_dirty), so never under it (only the queues' walk and
// the block devices' own write set I_SYNC); and its mapping, with no readpage and a socket's
// file operations, which never reach the page cache, never holds a page or a shadow of one. So
// it is evicted in place, always: nothing to wait for, no pages to drop, and no one who would
// see the mapping marked exiting. The watches' marks and the lock context are still let go.
static __always_inline void iput_sock_inline(struct inode *inode)
{
	BUG_ON(inode->i_state & I_CLEAR);
	if (!iput_dec_and_lock(inode))
		return;
	// No one waits for it to go (evict_in_place's reasons hold), and i_lock, under which the
	// state is read, is held from the count's drop to the store.
	inode->i_state = I_FREEING | I_CLEAR;
	spin_unlock(&inode->i_lock);
	destroy_inode<true, true>(inode, inode->i_sb->s_op);
}
