// What the FIB files share among themselves (and with their tests): alias lookup in a leaf,
// the size of a route message, and a view of a trie's shape.
#pragma once
#include <net/ip_fib.h>

extern "C" {
struct fib_alias *fib_find_alias(struct hlist_head *fah, u8 slen, u8 tos, u32 prio, u32 tb_id);
}

extern "C" {
// Removes every alias of the table, dead or alive; for a table that is about to be freed.
void fib_table_flush_all(struct fib_table *tb);
// The route information records not yet freed, in every namespace.
int fib_info_count(void);
}

extern "C" {
// Bytes of a route message's payload (without the netlink header) for this route information.
size_t fib_nlmsg_size(struct fib_info *fi);
}

static inline void fib_alias_accessed(struct fib_alias *fa)
{
	if (!(fa->fa_state & FA_S_ACCESSED))
		fa->fa_state |= FA_S_ACCESSED;
}

static inline void fib_result_assign(struct fib_result *res, struct fib_info *fi)
{
	// Results carry no reference of their own (lookups take none).
	res->fi = fi;
}

// The root node of a table's trie and the counts of its nodes, for tests of the resize policy.
struct fib_trie_shape {
	unsigned int root_bits;
	unsigned int root_pos;
	unsigned int root_empty;
	unsigned int root_full;
	unsigned int leaves;
	unsigned int prefixes;
	unsigned int tnodes;
	unsigned int maxdepth;
};
extern "C" struct fib_trie_shape fib_trie_shape_of(struct fib_table *tb);

// The number of broken structural rules in a table's trie (0 for a sound one).
extern "C" int fib_trie_check(struct fib_table *tb);
