// A new inode's set-up, shared by inode.cc and the socket layer, which makes an inode for every
// socket: in line there, the fields it then sets itself (owner, group, operations) are stored
// once, and the call's frame and its error test go.
#pragma once
#include <norvo/fs.h>
#include <norvo/mutex.h>
#include <norvo/pagemap.h>
#include <norvo/posix_acl.h>

extern "C" {
extern atomic_long_t nr_inodes;
// The last inode number handed out by get_next_ino.
extern atomic_t last_ino;
}

// get_next_ino's body, in line where a socket's inode is made; 0 is never an inode's number.
static __always_inline unsigned int get_next_ino_inline(void)
{
	unsigned int res;

	do
		res = (unsigned int)atomic_inc_return(&last_ino);
	while (unlikely(!res));
	return res;
}
extern const struct inode_operations empty_iops;
extern const struct file_operations no_open_fops;
extern const struct address_space_operations empty_aops;

// What the constructor of a cache with one kind of inode sets for good, beside inode_init_once's
// lists: the mapping's links and its operations, the same in every inode such a cache hands out
// and changed by none of its users, so that every free leaves them as they were set.
//
// With them, the fields every set-up gives the same value (the general __inode_init_always's
// too) and that the cache's one kind of inode, a socket's, leaves at that value whatever its
// life: the no-open operations and the one link, which only a file system's own inodes have
// changed (mknod's special inodes, link counts, bad inodes); and, from inode_init_once's clear,
// the cached operation bits and flags (nothing sets either on a socket's: a mode change only
// clears S_NOSEC), no security blob, device, size or blocks (a truncation and O_TRUNC are refused
// for anything but a regular file, and only a file system's writes and quota count blocks), no
// generation, private data or pipe, and the write-access and direct-I/O counts, which every user
// gives back before the last reference goes.
static __always_inline void inode_init_kept_once(struct inode *inode)
{
	inode->i_data.a_ops = &empty_aops;
	inode->i_data.host = inode;
	inode->i_mapping = &inode->i_data;
	inode->i_fop = &no_open_fops;
	inode->__i_nlink = 1;
}

// The owner, group and operations are the caller's, each stored once: the count's update at
// the end is a barrier to the compiler, past which a store of the caller's own could not
// replace the one made here. `kept`: the caller's cache constructs its inodes with
// inode_init_kept_once, and what that sets is not stored again.
template <bool kept = false>
static __always_inline void __inode_init_always(struct super_block *sb, struct inode *inode,
						kuid_t uid = GLOBAL_ROOT_UID,
						kgid_t gid = GLOBAL_ROOT_GID,
						const struct inode_operations *iop = &empty_iops)
{
	struct address_space *const mapping = &inode->i_data;

	inode->i_sb = sb;
	inode->i_blkbits = sb->s_blocksize_bits;
	atomic_set(&inode->i_count, 1);
	inode->i_op = iop;
	inode->i_uid = uid;
	inode->i_gid = gid;
	if (!kept) {
		inode->i_flags = 0;
		inode->i_fop = &no_open_fops;
		inode->__i_nlink = 1;
		inode->i_opflags = 0;
		atomic_set(&inode->i_writecount, 0);
		atomic_set(&inode->i_dio_count, 0);
		inode->i_size = 0;
		inode->i_blocks = 0;
		inode->i_bytes = 0;
		inode->i_generation = 0;
		inode->i_rdev = 0;
		inode->i_security = nullptr;
		inode->i_private = nullptr;
		inode->i_pipe = nullptr;
	}
	inode->i_flctx = nullptr;
	inode->i_acl = inode->i_default_acl = ACL_UNCACHED;
	inode->i_state = 0;
	inode->dirtied_when = 0;
	inode->i_fsnotify_mask = 0;
	INIT_HLIST_HEAD(&inode->i_dentry);
	spin_lock_init(&inode->i_lock);
	// In line: every inode made, a socket's and a pipe's too, sets it up.
	mutex_init_fields(&inode->i_mutex);

	if (!kept) {
		mapping->a_ops = &empty_aops;
		mapping->host = inode;
	}
	mapping->flags = 0;
	// A recycled inode may have been sealed against writable mappings (a negative count).
	atomic_set(&mapping->i_mmap_writable, 0);
	mapping_set_gfp_mask(mapping, GFP_HIGHUSER_MOVABLE);
	mapping->private_data = nullptr;
	mapping->backing_dev_info = sb->s_bdi;
	if (!kept)
		inode->i_mapping = mapping;
	atomic_long_inc(&nr_inodes);
}

// An inode of a pseudo file system that its caller allocated from a cache of its own, whose
// constructor is inode_init_once and inode_init_kept_once, and that no one else can see yet: on
// no super block's list (no lock for that), as new_inode_pseudo leaves one. The constructor made
// the list's link empty, and every inode leaves the list with its link emptied again
// (inode_sb_list_del and the eviction of a super block's inodes).
static __always_inline void inode_init_pseudo_inline(struct super_block *sb, struct inode *inode,
						     kuid_t uid, kgid_t gid,
						     const struct inode_operations *iop)
{
	__inode_init_always<true>(sb, inode, uid, gid, iop);
}
