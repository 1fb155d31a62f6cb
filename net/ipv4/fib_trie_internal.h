// The nodes of the routing tables' trie, shared by the trie itself and its /proc views.
//
// Writers hold the routing-netlink lock; readers hold the RCU read-side lock and read child
// and parent links once each.
#pragma once
#include <net/ip_fib.h>
#include <norvo/rcupdate.h>

#define KEYLENGTH 32
#define KEY_MAX 0xffffffffu

typedef u32 t_key;

// The part of every node that lookups read.
struct key_vector {
	t_key key;
	unsigned char pos; // lowest key bit tested; KEYLENGTH marks the trie head
	unsigned char bits; // 0 marks a leaf
	unsigned char slen;
	union {
		struct hlist_head leaf; // a leaf's aliases
		struct key_vector *tnode[1]; // an internal node's 2^bits children (the head: one)
	};
};

struct tnode {
	struct rcu_head rcu; // deferred free; before that, chains nodes retired together
	t_key empty_children;
	t_key full_children; // children that are internal nodes with no skipped bits
	struct key_vector *parent;
	struct key_vector kv[1];
};

#define TNODE_SIZE(n) (offsetof(struct tnode, kv[0].tnode) + sizeof(struct key_vector *) * (n))
#define LEAF_SIZE TNODE_SIZE(1)
static_assert(TNODE_SIZE(0) == 28);
static_assert(LEAF_SIZE == 32);
static_assert(sizeof(struct fib_alias) == 28);

struct trie_use_stats {
	unsigned int gets;
	unsigned int backtrack;
	unsigned int semantic_match_passed;
	unsigned int semantic_match_miss;
	unsigned int null_node_hit;
	unsigned int resize_node_skipped;
};

struct trie {
	struct key_vector kv[1];
	struct trie_use_stats __percpu *stats;
};

// ---- node helpers ----

static inline struct tnode *tn_info(struct key_vector *kv)
{
	return container_of(kv, struct tnode, kv[0]);
}

static inline bool IS_TRIE(const struct key_vector *n) { return n->pos >= KEYLENGTH; }
static inline bool IS_TNODE(const struct key_vector *n) { return n->bits; }
static inline bool IS_LEAF(const struct key_vector *n) { return !n->bits; }

static inline struct key_vector *node_parent(struct key_vector *n)
{
	return tn_info(n)->parent;
}

static inline struct key_vector *node_parent_rcu(struct key_vector *n)
{
	return rcu_dereference_raw(tn_info(n)->parent);
}

static inline void node_set_parent(struct key_vector *n, struct key_vector *tp)
{
	if (n)
		rcu_assign_pointer(tn_info(n)->parent, tp);
}

static inline unsigned long child_length(const struct key_vector *tn)
{
	return (1ul << tn->bits) & ~1ul;
}

static inline struct key_vector *get_child(struct key_vector *tn, unsigned long i)
{
	return tn->tnode[i];
}

static inline struct key_vector *get_child_rcu(struct key_vector *tn, unsigned long i)
{
	return rcu_dereference_raw(tn->tnode[i]);
}

// The child slot of a key in a node; the trie head has a single slot.
static inline unsigned long get_cindex(t_key key, const struct key_vector *kv)
{
	if (kv->pos >= KEYLENGTH)
		return 0;
	return (key ^ kv->key) >> kv->pos;
}

// A differing bit at or above the lowest set bit of the node's key means the key lies outside
// every prefix below the node.
static inline bool prefix_mismatch(t_key key, const struct key_vector *n)
{
	t_key prefix = n->key;

	return (key ^ prefix) & (prefix | -prefix);
}

static inline bool tnode_full(struct key_vector *tn, struct key_vector *n)
{
	return n && ((n->pos + n->bits) == tn->pos) && IS_TNODE(n);
}

extern "C" {
// The first leaf with a key at or above key, in ascending order; *tn is where the descent
// starts and, on return, the leaf's parent so that the next call resumes there.
struct key_vector *leaf_walk_rcu(struct key_vector **tn, t_key key);
}
