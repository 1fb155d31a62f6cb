// B+trees: an in-memory map from fixed-length multi-word keys to non-NULL pointers.
//
// Every node is one 128-byte block: no_pairs keys of keylen words, then no_pairs values. Keys
// compare word by word from word 0 (the most significant) as unsigned longs; inside a node the
// pairs are kept in descending key order, and a NULL value ends the used pairs. In an inner node
// value i is a child and key i the lower bound of the keys below it. No locking: the caller
// serialises every operation on one tree.
#pragma once
#include <norvo/types.h>
#include <norvo/gfp.h>

typedef struct mempool_s mempool_t;

struct btree_head {
	unsigned long *node; // the root, NULL when empty
	mempool_t *mempool;
	int height;	     // 0 when empty, 1 when the root is a leaf
};

// The shape of one key type's nodes.
struct btree_geo {
	int keylen;
	int no_pairs;
	int no_longs;
};

extern "C" {
extern const struct btree_geo btree_geo32;
extern const struct btree_geo btree_geo64;
extern const struct btree_geo btree_geo128;

int btree_init(struct btree_head *head);
void btree_init_mempool(struct btree_head *head, mempool_t *mempool);
void btree_destroy(struct btree_head *head);
void *btree_lookup(struct btree_head *head, const struct btree_geo *geo, unsigned long *key);
int btree_insert(struct btree_head *head, const struct btree_geo *geo, unsigned long *key,
		 void *val, gfp_t gfp);
int btree_update(struct btree_head *head, const struct btree_geo *geo, unsigned long *key,
		 void *val);
void *btree_remove(struct btree_head *head, const struct btree_geo *geo, unsigned long *key);
int btree_merge(struct btree_head *target, struct btree_head *victim, const struct btree_geo *geo,
		gfp_t gfp);
void *btree_last(struct btree_head *head, const struct btree_geo *geo, unsigned long *key);
void *btree_get_prev(struct btree_head *head, const struct btree_geo *geo, unsigned long *key);

// Visitors: func is called for every pair in descending key order, with the pair's index
// counting from 0; func2 is the typed callback an adapter below passes the key to.
typedef void (*btree_visitor_fn)(void *elem, unsigned long opaque, unsigned long *key,
				 size_t index, void *func2);
size_t btree_visitor(struct btree_head *head, const struct btree_geo *geo, unsigned long opaque,
		     btree_visitor_fn func, void *func2);
// The same, returning every node to the pool on the way; the tree is empty afterwards.
size_t btree_grim_visitor(struct btree_head *head, const struct btree_geo *geo,
			  unsigned long opaque, btree_visitor_fn func, void *func2);

typedef void (*visitorl_t)(void *elem, unsigned long opaque, unsigned long key, size_t index);
typedef void (*visitor32_t)(void *elem, unsigned long opaque, u32 key, size_t index);
typedef void (*visitor64_t)(void *elem, unsigned long opaque, u64 key, size_t index);
typedef void (*visitor128_t)(void *elem, unsigned long opaque, u64 key1, u64 key2, size_t index);

void visitorl(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);
void visitor32(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);
void visitor64(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);
void visitor128(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);
void empty(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);

int btree_module_init(void);
}
