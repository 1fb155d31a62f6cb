// The dentry hash table and its lock-free search, inline for the path walk: the walk looks a name
// up once per component, and a call there costs as much as the search. fs/dcache.cc owns the
// table (sized at start-up, never resized) and every change of a chain; readers here hold only
// the RCU read lock and trust an entry after its d_seq confirmed what they read.
#pragma once
#include <norvo/dcache.h>
#include <norvo/list.h>
#include <norvo/rculist.h>
#include <norvo/seqlock.h>
#include <asm/page.h>

extern "C" {
extern struct hlist_head *dentry_hashtable;
extern unsigned int d_hash_rshift;
}

// The parent's address (one cache line at a time) plus the name's hash, multiplied; the top bits
// pick the bucket.
static __always_inline struct hlist_head *d_hash(const struct dentry *parent, unsigned int hash)
{
	u32 h = ((u32)(unsigned long)parent >> 6) + hash;

	return dentry_hashtable + ((h * 0x9E370001u) >> d_hash_rshift);
}

// Compares the whole words of two names of the same length. Enough when both names were hashed
// by full_name_hash() and the hashes are equal: the hash adds the partial last word to what the
// whole words made of it, so equal whole words leave only equal last words to give an equal hash.
static __always_inline bool dentry_name_eq_words(const unsigned char *cs, const unsigned char *ct,
						 unsigned len)
{
	u32 a, b;

	for (; len >= sizeof(u32); len -= sizeof(u32), cs += sizeof(u32), ct += sizeof(u32)) {
		__builtin_memcpy(&a, cs, sizeof(a));
		__builtin_memcpy(&b, ct, sizeof(b));
		if (a != b)
			return false;
	}
	return true;
}

// Compares a cached name cs with a wanted one ct of the same length, a word at a time. A cached
// name lives in slab memory of the linear map, where reading a word that runs past its end
// cannot fault; the wanted one may end just before a page nobody mapped (a link body), so its
// last, partial word is loaded whole only where it stays inside the page, and masked.
static __always_inline bool dentry_name_eq(const unsigned char *cs, const unsigned char *ct,
					   unsigned len)
{
	unsigned whole = len & ~(unsigned)(sizeof(u32) - 1);
	u32 a, b;

	if (!dentry_name_eq_words(cs, ct, whole))
		return false;
	cs += whole;
	ct += whole;
	len -= whole;
	if (!len)
		return true;
	if (unlikely(((unsigned long)ct & (PAGE_SIZE - 1)) > PAGE_SIZE - sizeof(u32))) {
		while (len--)
			if (*cs++ != *ct++)
				return false;
		return true;
	}
	__builtin_memcpy(&a, cs, sizeof(a));
	__builtin_memcpy(&b, ct, sizeof(b));
	return !((a ^ b) & ((1u << (8 * len)) - 1));
}

// Lock-free: the caller is in an RCU read section and validates *seqp against the entry's d_seq
// before it trusts anything it read from the entry. A rename may hide an entry from this search
// for a moment; callers then take the locked lookup. Parents with their own d_compare are the
// caller's to avoid. `hashed_names`: the parent has no d_hash of its own, so that its children
// and name carry full_name_hash() values (see dentry_name_eq_words()).
template <bool hashed_names = false>
static __always_inline struct dentry *d_lookup_rcu_inline(const struct dentry *parent,
							  const struct qstr *name, unsigned *seqp)
{
	u64 hashlen = name->hash_len;
	struct hlist_head *b = d_hash(parent, name->hash);
	struct dentry *dentry;

	hlist_for_each_entry_rcu(dentry, b, d_hash) {
		unsigned seq = raw_read_seqcount(&dentry->d_seq) & ~1u;

		if (READ_ONCE(dentry->d_parent) != parent)
			continue;
		if (d_unhashed(dentry))
			continue;
		if (dentry->d_name.hash_len != hashlen)
			continue;
		if (hashed_names ? !dentry_name_eq_words(READ_ONCE(dentry->d_name.name), name->name,
							 name->len)
				 : !dentry_name_eq(READ_ONCE(dentry->d_name.name), name->name, name->len))
			continue;
		*seqp = seq;
		return dentry;
	}
	return nullptr;
}
