// B+trees (see btree.h).
//
// Invariants: every leaf is at depth height; in an inner node, child i holds keys k with
// key i <= k < key i-1; no two neighbouring nodes could be merged into one (nodes are not kept
// half full: removal merges with a neighbour when the two fit, and otherwise leaves the node
// short). Empty pairs are all-zero keys with NULL values after the used ones, so a search must
// never take an empty pair for a stored key 0.
#include <norvo/btree.h>
#include <norvo/mempool.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/init.h>

#define NODESIZE 128
#define NODE_LONGS (NODESIZE / sizeof(long))
// A node must hold at least two pairs for splits to make progress, so no key exceeds this.
#define MAX_KEYLEN (NODE_LONGS / 2 - 1)

#define LONG_PER_U64 (64 / BITS_PER_LONG)

const struct btree_geo btree_geo32 = { .keylen = 1, .no_pairs = NODESIZE / sizeof(long) / 2,
				       .no_longs = NODESIZE / sizeof(long) / 2 };
const struct btree_geo btree_geo64 = {
	.keylen = LONG_PER_U64,
	.no_pairs = NODESIZE / sizeof(long) / (1 + LONG_PER_U64),
	.no_longs = LONG_PER_U64 * (NODESIZE / sizeof(long) / (1 + LONG_PER_U64)),
};
const struct btree_geo btree_geo128 = {
	.keylen = 2 * LONG_PER_U64,
	.no_pairs = NODESIZE / sizeof(long) / (1 + 2 * LONG_PER_U64),
	.no_longs = 2 * LONG_PER_U64 * (NODESIZE / sizeof(long) / (1 + 2 * LONG_PER_U64)),
};

static_assert(sizeof(long) == 4);

static struct kmem_cache *btree_cachep;

// ---- node memory --------------------------------------------------------------------------------

static unsigned long *btree_node_alloc(struct btree_head *head, gfp_t gfp)
{
	unsigned long *node = (unsigned long *)mempool_alloc(head->mempool, gfp);

	if (node)
		memset(node, 0, NODESIZE);
	return node;
}

static void btree_node_free(struct btree_head *head, unsigned long *node)
{
	mempool_free(node, head->mempool);
}

// ---- keys and pairs -----------------------------------------------------------------------------

static int longcmp(const unsigned long *l1, const unsigned long *l2, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (l1[i] < l2[i])
			return -1;
		if (l1[i] > l2[i])
			return 1;
	}
	return 0;
}

static void longcpy(unsigned long *dest, const unsigned long *src, size_t n)
{
	for (size_t i = 0; i < n; i++)
		dest[i] = src[i];
}

static void longset(unsigned long *s, unsigned long c, size_t n)
{
	for (size_t i = 0; i < n; i++)
		s[i] = c;
}

static bool keyzero(const struct btree_geo *geo, const unsigned long *key)
{
	for (int i = 0; i < geo->keylen; i++)
		if (key[i])
			return false;
	return true;
}

// Subtracts one, borrowing from the last word towards word 0.
static void dec_key(const struct btree_geo *geo, unsigned long *key)
{
	for (int i = geo->keylen - 1; i >= 0; i--) {
		unsigned long val = key[i];
		key[i] = val - 1;
		if (val)
			break;
	}
}

static unsigned long *bkey(const struct btree_geo *geo, unsigned long *node, int n)
{
	return &node[n * geo->keylen];
}

static void *bval(const struct btree_geo *geo, unsigned long *node, int n)
{
	return (void *)node[geo->no_longs + n];
}

static void setkey(const struct btree_geo *geo, unsigned long *node, int n, const unsigned long *key)
{
	longcpy(bkey(geo, node, n), key, geo->keylen);
}

static void setval(const struct btree_geo *geo, unsigned long *node, int n, void *val)
{
	node[geo->no_longs + n] = (unsigned long)val;
}

static void clearpair(const struct btree_geo *geo, unsigned long *node, int n)
{
	longset(bkey(geo, node, n), 0, geo->keylen);
	node[geo->no_longs + n] = 0;
}

static int keycmp(const struct btree_geo *geo, unsigned long *node, int pos, const unsigned long *key)
{
	return longcmp(bkey(geo, node, pos), key, geo->keylen);
}

// The first pair whose key is <= key (keys descend), or no_pairs.
static int getpos(const struct btree_geo *geo, unsigned long *node, const unsigned long *key)
{
	int i;

	for (i = 0; i < geo->no_pairs; i++)
		if (keycmp(geo, node, i, key) <= 0)
			break;
	return i;
}

// The index of the first empty pair at or after start, or no_pairs.
static int getfill(const struct btree_geo *geo, unsigned long *node, int start)
{
	int i;

	for (i = start; i < geo->no_pairs; i++)
		if (!bval(geo, node, i))
			break;
	return i;
}

// ---- set-up -------------------------------------------------------------------------------------

static inline void __btree_init(struct btree_head *head)
{
	head->node = NULL;
	head->height = 0;
}

void btree_init_mempool(struct btree_head *head, mempool_t *mempool)
{
	__btree_init(head);
	head->mempool = mempool;
}

int btree_init(struct btree_head *head)
{
	__btree_init(head);
	head->mempool = mempool_create(0, mempool_alloc_slab, mempool_free_slab, btree_cachep);
	if (!head->mempool)
		return -ENOMEM;
	return 0;
}

void btree_destroy(struct btree_head *head)
{
	if (head->node)
		btree_node_free(head, head->node);
	mempool_destroy(head->mempool);
	head->mempool = NULL;
	head->node = NULL;
	head->height = 0;
}

// ---- searching ----------------------------------------------------------------------------------

void *btree_last(struct btree_head *head, const struct btree_geo *geo, unsigned long *key)
{
	unsigned long *node = head->node;

	if (head->height == 0)
		return NULL;
	for (int height = head->height; height > 1; height--)
		node = (unsigned long *)bval(geo, node, 0);
	longcpy(key, bkey(geo, node, 0), geo->keylen);
	return bval(geo, node, 0);
}

void *btree_lookup(struct btree_head *head, const struct btree_geo *geo, unsigned long *key)
{
	unsigned long *node = head->node;
	int i;

	if (head->height == 0)
		return NULL;
	for (int height = head->height; height > 1; height--) {
		i = getpos(geo, node, key);
		if (i == geo->no_pairs)
			return NULL;
		node = (unsigned long *)bval(geo, node, i);
		if (!node)
			return NULL;
	}
	// Only used pairs count: an empty pair's zero key is no stored key.
	for (i = 0; i < geo->no_pairs && bval(geo, node, i); i++)
		if (keycmp(geo, node, i, key) == 0)
			return bval(geo, node, i);
	return NULL;
}

int btree_update(struct btree_head *head, const struct btree_geo *geo, unsigned long *key, void *val)
{
	unsigned long *node = head->node;
	int i;

	if (head->height == 0)
		return -ENOENT;
	for (int height = head->height; height > 1; height--) {
		i = getpos(geo, node, key);
		if (i == geo->no_pairs)
			return -ENOENT;
		node = (unsigned long *)bval(geo, node, i);
		if (!node)
			return -ENOENT;
	}
	for (i = 0; i < geo->no_pairs && bval(geo, node, i); i++) {
		if (keycmp(geo, node, i, key) == 0) {
			setval(geo, node, i, val);
			return 0;
		}
	}
	return -ENOENT;
}

// The greatest stored key strictly below *__key, copied back into it. When a leaf holds nothing
// below the key (the keys its lower bound promised were removed), the search is repeated once
// from below that lower bound; a lower bound of zero has nothing below it.
void *btree_get_prev(struct btree_head *head, const struct btree_geo *geo, unsigned long *__key)
{
	unsigned long key[MAX_KEYLEN], retry_key[MAX_KEYLEN];
	unsigned long *node, *oldnode;
	bool retry = false;
	int i, height;

	if (head->height == 0 || keyzero(geo, __key))
		return NULL;
	longcpy(key, __key, geo->keylen);
again:
	dec_key(geo, key);
	node = head->node;
	for (height = head->height; height > 1; height--) {
		i = getpos(geo, node, key);
		if (i == geo->no_pairs)
			goto miss;
		oldnode = node;
		node = (unsigned long *)bval(geo, node, i);
		if (!node)
			goto miss;
		longcpy(retry_key, bkey(geo, oldnode, i), geo->keylen);
		retry = true;
	}
	for (i = 0; i < geo->no_pairs; i++) {
		if (keycmp(geo, node, i, key) <= 0) {
			if (!bval(geo, node, i))
				goto miss;
			longcpy(__key, bkey(geo, node, i), geo->keylen);
			return bval(geo, node, i);
		}
	}
miss:
	if (retry && !keyzero(geo, retry_key)) {
		longcpy(key, retry_key, geo->keylen);
		retry = false;
		goto again;
	}
	return NULL;
}

// The node at level (1 = leaf) on the way to key. A key below every key of an inner node lowers
// that node's last lower bound to it, so that the bounds keep covering every key below them.
static unsigned long *find_level(struct btree_head *head, const struct btree_geo *geo,
				 const unsigned long *key, int level)
{
	unsigned long *node = head->node;

	for (int height = head->height; height > level; height--) {
		int i = getpos(geo, node, key);

		if (i == geo->no_pairs || !bval(geo, node, i)) {
			i--;
			BUG_ON(i < 0);
			setkey(geo, node, i, key);
		}
		node = (unsigned long *)bval(geo, node, i);
	}
	BUG_ON(!node);
	return node;
}

// ---- insertion ----------------------------------------------------------------------------------

static int btree_grow(struct btree_head *head, const struct btree_geo *geo, gfp_t gfp)
{
	unsigned long *node = btree_node_alloc(head, gfp);

	if (!node)
		return -ENOMEM;
	if (head->node) {
		int fill = getfill(geo, head->node, 0);
		setkey(geo, node, 0, bkey(geo, head->node, fill - 1));
		setval(geo, node, 0, head->node);
	}
	head->node = node;
	head->height++;
	return 0;
}

static void btree_shrink(struct btree_head *head, const struct btree_geo *geo)
{
	unsigned long *node;

	if (head->height <= 1)
		return;
	node = head->node;
	BUG_ON(getfill(geo, node, 0) > 1);
	head->node = (unsigned long *)bval(geo, node, 0);
	head->height--;
	btree_node_free(head, node);
}

static int btree_insert_level(struct btree_head *head, const struct btree_geo *geo,
			      const unsigned long *key, void *val, int level, gfp_t gfp)
{
	unsigned long *node;
	int i, pos, fill, err;

	BUG_ON(!val);
	if (head->height < level) {
		err = btree_grow(head, geo, gfp);
		if (err)
			return err;
	}

retry:
	node = find_level(head, geo, key, level);
	pos = getpos(geo, node, key);
	fill = getfill(geo, node, pos);
	// A key may be stored only once.
	BUG_ON(pos < fill && keycmp(geo, node, pos, key) == 0);

	if (fill == geo->no_pairs) {
		// Split: the larger half moves to a new node, which is entered one level up under
		// the lower bound of its keys.
		unsigned long *new_node = btree_node_alloc(head, gfp);

		if (!new_node)
			return -ENOMEM;
		err = btree_insert_level(head, geo, bkey(geo, node, fill / 2 - 1), new_node,
					 level + 1, gfp);
		if (err) {
			btree_node_free(head, new_node);
			return err;
		}
		for (i = 0; i < fill / 2; i++) {
			setkey(geo, new_node, i, bkey(geo, node, i));
			setval(geo, new_node, i, bval(geo, node, i));
			setkey(geo, node, i, bkey(geo, node, i + fill / 2));
			setval(geo, node, i, bval(geo, node, i + fill / 2));
			clearpair(geo, node, i + fill / 2);
		}
		if (fill & 1) {
			setkey(geo, node, i, bkey(geo, node, fill - 1));
			setval(geo, node, i, bval(geo, node, fill - 1));
			clearpair(geo, node, fill - 1);
		}
		goto retry;
	}
	BUG_ON(fill >= geo->no_pairs);

	for (i = fill; i > pos; i--) {
		setkey(geo, node, i, bkey(geo, node, i - 1));
		setval(geo, node, i, bval(geo, node, i - 1));
	}
	setkey(geo, node, pos, key);
	setval(geo, node, pos, val);
	return 0;
}

int btree_insert(struct btree_head *head, const struct btree_geo *geo, unsigned long *key,
		 void *val, gfp_t gfp)
{
	BUG_ON(!val);
	return btree_insert_level(head, geo, key, val, 1, gfp);
}

// ---- removal ------------------------------------------------------------------------------------

static void *btree_remove_level(struct btree_head *head, const struct btree_geo *geo,
				const unsigned long *key, int level);

// Merges right into left: left takes right's pairs after its own, and the parent's entry for
// right goes away one level up.
static void merge(struct btree_head *head, const struct btree_geo *geo, int level,
		  unsigned long *left, int lfill, unsigned long *right, int rfill,
		  unsigned long *parent, int lpos)
{
	for (int i = 0; i < rfill; i++) {
		setkey(geo, left, lfill + i, bkey(geo, right, i));
		setval(geo, left, lfill + i, bval(geo, right, i));
	}
	// Position lpos + 1 carries the smaller lower bound, which now covers left's keys.
	setval(geo, parent, lpos, right);
	setval(geo, parent, lpos + 1, left);
	btree_remove_level(head, geo, bkey(geo, parent, lpos), level + 1);
	btree_node_free(head, right);
}

static void rebalance(struct btree_head *head, const struct btree_geo *geo,
		      const unsigned long *key, int level, unsigned long *child, int fill)
{
	unsigned long *parent, *left = NULL, *right = NULL;
	int i, no_left, no_right;

	if (fill == 0) {
		// Without borrowing, a node can empty while it is its parent's only child.
		btree_remove_level(head, geo, key, level + 1);
		btree_node_free(head, child);
		return;
	}

	parent = find_level(head, geo, key, level + 1);
	i = getpos(geo, parent, key);
	BUG_ON(bval(geo, parent, i) != child);

	if (i > 0) {
		left = (unsigned long *)bval(geo, parent, i - 1);
		no_left = getfill(geo, left, 0);
		if (fill + no_left <= geo->no_pairs) {
			merge(head, geo, level, left, no_left, child, fill, parent, i - 1);
			return;
		}
	}
	if (i + 1 < getfill(geo, parent, i)) {
		right = (unsigned long *)bval(geo, parent, i + 1);
		no_right = getfill(geo, right, 0);
		if (fill + no_right <= geo->no_pairs) {
			merge(head, geo, level, child, fill, right, no_right, parent, i);
			return;
		}
	}
	// Neither neighbour fits beside it: the node stays short.
}

static void *btree_remove_level(struct btree_head *head, const struct btree_geo *geo,
				const unsigned long *__key, int level)
{
	unsigned long key[MAX_KEYLEN];
	unsigned long *node;
	int i, pos, fill;
	void *ret;

	if (level > head->height) {
		// Everything above the leaves was merged away.
		head->height = 0;
		head->node = NULL;
		return NULL;
	}
	// The key may point into a node this removal shifts; keep a copy for the way up.
	longcpy(key, __key, geo->keylen);

	node = find_level(head, geo, key, level);
	pos = getpos(geo, node, key);
	fill = getfill(geo, node, pos);
	// In a leaf only a used pair with exactly this key is removed: getpos stops at an empty
	// pair, whose zero key is <= every key, when the key is below all stored ones.
	if (level == 1 && (pos >= fill || keycmp(geo, node, pos, key) != 0))
		return NULL;
	BUG_ON(pos >= fill);
	ret = bval(geo, node, pos);

	for (i = pos; i < fill - 1; i++) {
		setkey(geo, node, i, bkey(geo, node, i + 1));
		setval(geo, node, i, bval(geo, node, i + 1));
	}
	clearpair(geo, node, fill - 1);

	if (fill - 1 < geo->no_pairs / 2) {
		if (level < head->height)
			rebalance(head, geo, key, level, node, fill - 1);
		else if (fill - 1 == 1)
			btree_shrink(head, geo);
	}
	return ret;
}

void *btree_remove(struct btree_head *head, const struct btree_geo *geo, unsigned long *key)
{
	if (head->height == 0)
		return NULL;
	return btree_remove_level(head, geo, key, 1);
}

// ---- whole trees --------------------------------------------------------------------------------

int btree_merge(struct btree_head *target, struct btree_head *victim, const struct btree_geo *geo,
		gfp_t gfp)
{
	unsigned long key[MAX_KEYLEN], dup[MAX_KEYLEN];
	void *val;
	int err;

	BUG_ON(target == victim);
	if (!target->node) {
		target->node = victim->node;
		target->height = victim->height;
		__btree_init(victim);
		return 0;
	}
	for (;;) {
		if (!btree_last(victim, geo, key))
			break;
		val = btree_lookup(victim, geo, key);
		err = btree_insert(target, geo, key, val, gfp);
		if (err)
			return err;
		// Removal rewrites lower bounds through the key it is given: pass a copy.
		longcpy(dup, key, geo->keylen);
		btree_remove(victim, geo, dup);
	}
	return 0;
}

static size_t __btree_for_each(struct btree_head *head, const struct btree_geo *geo,
			       unsigned long *node, unsigned long opaque, btree_visitor_fn func,
			       void *func2, bool reap, int height, size_t count)
{
	for (int i = 0; i < geo->no_pairs; i++) {
		void *child = bval(geo, node, i);

		if (!child)
			break;
		if (height > 1)
			count = __btree_for_each(head, geo, (unsigned long *)child, opaque, func,
						 func2, reap, height - 1, count);
		else
			func(child, opaque, bkey(geo, node, i), count++, func2);
	}
	if (reap)
		btree_node_free(head, node);
	return count;
}

void empty(void *, unsigned long, unsigned long *, size_t, void *)
{
}

void visitorl(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2)
{
	((visitorl_t)func2)(elem, opaque, *key, index);
}

void visitor32(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2)
{
	((visitor32_t)func2)(elem, opaque, (u32)*key, index);
}

void visitor64(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2)
{
	u64 k;

	memcpy(&k, key, sizeof(k));
	((visitor64_t)func2)(elem, opaque, k, index);
}

void visitor128(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2)
{
	u64 k[2];

	memcpy(k, key, sizeof(k));
	((visitor128_t)func2)(elem, opaque, k[0], k[1], index);
}

size_t btree_visitor(struct btree_head *head, const struct btree_geo *geo, unsigned long opaque,
		     btree_visitor_fn func, void *func2)
{
	if (!func2)
		func = empty;
	if (!head->node)
		return 0;
	return __btree_for_each(head, geo, head->node, opaque, func, func2, false, head->height, 0);
}

size_t btree_grim_visitor(struct btree_head *head, const struct btree_geo *geo,
			  unsigned long opaque, btree_visitor_fn func, void *func2)
{
	size_t count = 0;

	if (!func2)
		func = empty;
	if (head->node)
		count = __btree_for_each(head, geo, head->node, opaque, func, func2, true,
					 head->height, 0);
	__btree_init(head);
	return count;
}

int __init btree_module_init(void)
{
	// Start-up may reach users of B+trees before this level runs; one cache serves them all.
	if (!btree_cachep)
		btree_cachep = kmem_cache_create("btree_node", NODESIZE, 0, SLAB_HWCACHE_ALIGN, NULL);
	return btree_cachep ? 0 : -ENOMEM;
}
device_initcall(btree_module_init);
