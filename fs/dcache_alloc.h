// A new dentry's allocation and set-up, shared by dcache.cc and the socket layer, which makes a
// dentry for every socket's file: in line there, the name's record and the inode are the
// caller's registers, and the call's frame goes.
#pragma once
#include <norvo/dcache.h>
#include <norvo/fs.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/bug.h>

extern "C" {
extern struct kmem_cache *dentry_cache;
extern atomic_long_t nr_dentry;
// A name too long for d_iname, freed with the dentry.
unsigned char *ext_name_alloc(unsigned int len, gfp_t gfp);
}

static __always_inline unsigned d_flags_for_inode(struct inode *inode)
{
	if (!inode)
		return DCACHE_MISS_TYPE;
	if (S_ISDIR(inode->i_mode)) {
		// A directory something is to be mounted on when a walk enters it.
		unsigned automount = unlikely(inode->i_flags & S_AUTOMOUNT) ? (unsigned)DCACHE_NEED_AUTOMOUNT : 0u;
		if (inode->i_op->lookup)
			return DCACHE_DIRECTORY_TYPE | automount;
		return DCACHE_AUTODIR_TYPE | automount;
	}
	if (S_ISLNK(inode->i_mode))
		return DCACHE_SYMLINK_TYPE;
	if (S_ISREG(inode->i_mode))
		return DCACHE_REGULAR_TYPE;
	return DCACHE_SPECIAL_TYPE;
}

// In line in d_alloc_pseudo_instantiate, which every socket's file is made with.
// Most names are a few bytes (a socket's is its protocol's): up to eight are copied as two
// overlapping pieces, which costs less than a call to memcpy and reads no byte past the name.
static __always_inline void d_copy_name(char *dst, const unsigned char *src, u32 len)
{
	if (len >= 4 && len <= 8) {
		u32 head, tail;

		__builtin_memcpy(&head, src, 4);
		__builtin_memcpy(&tail, src + len - 4, 4);
		__builtin_memcpy(dst, &head, 4);
		__builtin_memcpy(dst + len - 4, &tail, 4);
	} else if (len >= 2 && len < 4) {
		u16 head, tail;

		__builtin_memcpy(&head, src, 2);
		__builtin_memcpy(&tail, src + len - 2, 2);
		__builtin_memcpy(dst, &head, 2);
		__builtin_memcpy(dst + len - 2, &tail, 2);
	} else if (len == 1) {
		dst[0] = (char)src[0];
	} else if (len > 8) {
		memcpy(dst, src, len);
	}
}

// A name whose byte at len is its NUL (d_alloc_pseudo_instantiate's, a C string): the copy takes
// the NUL with it, len + 1 bytes in the same two pieces, where the pieces of len bytes and the
// store of the NUL after them worked the length out twice.
static __always_inline void d_copy_cstr(char *dst, const unsigned char *src, u32 len)
{
	d_copy_name(dst, src, len + 1);
}

// With instantiate, the dentry is made with the inode in place, which must be new and seen by no
// one else (d_alloc_pseudo_instantiate's), its type's flags (d_flags_for_inode's) the caller's:
// each field is stored once, as it ends up. Its name is a C string, the NUL copied with it. The
// name comes as its words, which a caller in line keeps in registers where a record of them
// went through the stack.
template <bool instantiate = false>
static __always_inline struct dentry *__d_alloc_inline(struct super_block *sb,
						       const unsigned char *name, u32 len, u32 hash,
						       struct inode *inode = nullptr,
						       unsigned type = 0)
{
	struct dentry *dentry = (struct dentry *)kmem_cache_alloc(dentry_cache, GFP_KERNEL);
	char *dname;

	if (!dentry)
		return nullptr;
	dentry->d_iname[DNAME_INLINE_LEN - 1] = 0;
	if (len > DNAME_INLINE_LEN - 1) {
		dname = (char *)ext_name_alloc(len, GFP_KERNEL);
		if (!dname) {
			kmem_cache_free(dentry_cache, dentry);
			return nullptr;
		}
	} else {
		dname = (char *)dentry->d_iname;
	}
	dentry->d_name.len = len;
	dentry->d_name.hash = hash;
	if (instantiate) {
		d_copy_cstr(dname, name, len);
	} else {
		d_copy_name(dname, name, len);
		dname[len] = 0;
	}
	dentry->d_name.name = (const unsigned char *)dname;

	dentry->d_lockref.count = 1;
	spin_lock_init(&dentry->d_lockref.lock);
	seqcount_init(&dentry->d_seq);
	dentry->d_inode = instantiate ? inode : nullptr;
	dentry->d_parent = dentry;
	dentry->d_sb = sb;
	dentry->d_fsdata = nullptr;
	dentry->d_time = 0;
	INIT_HLIST_NODE(&dentry->d_hash);
	INIT_LIST_HEAD(&dentry->d_lru);
	INIT_LIST_HEAD(&dentry->d_subdirs);
	if (instantiate) {
		// The inode's alias list is empty (its caller's test): the dentry is its only entry.
		dentry->d_u.d_alias.next = nullptr;
		dentry->d_u.d_alias.pprev = &inode->i_dentry.first;
		inode->i_dentry.first = &dentry->d_u.d_alias;
	} else {
		INIT_HLIST_NODE(&dentry->d_u.d_alias);
	}
	INIT_LIST_HEAD(&dentry->d_child);
	// A dentry just allocated has no operations: d_set_d_op's checks cannot fire here, and the
	// super block's flags are those d_set_d_op would add (none without operations). The field
	// is stored once, here: nothing between the allocation and this store reads it.
	dentry->d_op = sb->s_d_op;
	if (instantiate)
		// A root's parent is itself: no parent watches it (fsnotify_d_instantiate's flag
		// stays clear).
		dentry->d_flags = (sb->s_d_op_flags & ~DCACHE_ENTRY_TYPE) | DCACHE_DISCONNECTED |
				  type;
	else
		dentry->d_flags = sb->s_d_op_flags;
	atomic_long_inc(&nr_dentry);
	return dentry;
}

// d_alloc_pseudo_instantiate's body, for its callers in line, with the type's flags they know:
// a socket's file's inode is always a socket's, of DCACHE_SPECIAL_TYPE, where the inode's mode
// was read and tested for the other types.
static __always_inline struct dentry *
d_alloc_pseudo_instantiate_inline(struct super_block *sb, const unsigned char *name, u32 len,
				  u32 hash, struct inode *inode, unsigned type)
{
	BUG_ON(!hlist_empty(&inode->i_dentry));
	return __d_alloc_inline<true>(sb, name, len, hash, inode, type);
}
