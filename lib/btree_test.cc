// B+trees: the documented edge cases (splits, lowered bounds, shrinking, merging, the grim
// visitor), the removal and update of key 0 where empty pairs hold zero keys, and long random
// runs of every operation against a brute-force model for the 32-, 64- and 128-bit geometries.
#include <norvo/ktest.h>
#include <norvo/btree.h>
#include <norvo/random.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/ktest_mem.h>
#include <norvo/mempool.h>
#include <norvo/slab.h>

static void *val_of(unsigned long k)
{
	return (void *)(k * 4 + 0x1000);	// never NULL
}

static void insert32(struct btree_head *head, unsigned long k)
{
	btree_insert(head, &btree_geo32, &k, val_of(k), GFP_KERNEL);
}

// Value i of a 32-bit node (after the 16 keys).
static unsigned long *node_val(unsigned long *node, int i)
{
	return (unsigned long *)node[16 + i];
}

static void geometries(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, btree_module_init(), 0);
	KTEST_EXPECT(t, btree_geo32.keylen == 1 && btree_geo32.no_pairs == 16 && btree_geo32.no_longs == 16);
	KTEST_EXPECT(t, btree_geo64.keylen == 2 && btree_geo64.no_pairs == 10 && btree_geo64.no_longs == 20);
	KTEST_EXPECT(t, btree_geo128.keylen == 4 && btree_geo128.no_pairs == 6 && btree_geo128.no_longs == 24);
}

static void split_lower_bounds_and_shrink(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct btree_head head;
	unsigned long k;

	KTEST_ASSERT(t, btree_module_init() == 0);
	ktest_mem_take(&before);
	KTEST_ASSERT(t, btree_init(&head) == 0);
	for (k = 1; k <= 16; k++)
		insert32(&head, k * 10);
	KTEST_EXPECT_EQ(t, head.height, 1);
	insert32(&head, 170);
	KTEST_EXPECT_EQ(t, head.height, 2);

	// Grow to three levels, then insert below every key: the last lower bound of each inner
	// level on the way down becomes the new key.
	for (k = 18; k <= 200; k++)
		insert32(&head, k * 10);
	KTEST_ASSERT(t, head.height == 3);
	k = 5;
	KTEST_EXPECT_EQ(t, btree_insert(&head, &btree_geo32, &k, val_of(5), GFP_KERNEL), 0);
	unsigned long *node = head.node;
	for (int level = 3; level > 1; level--) {
		int last = 0;
		while (last + 1 < 16 && node_val(node, last + 1))
			last++;
		KTEST_EXPECT_EQ(t, node[last], 5);
		node = node_val(node, last);
	}
	KTEST_EXPECT(t, btree_lookup(&head, &btree_geo32, &k) == val_of(5));

	// Remove all but a few: back to one leaf; then the last key leaves an empty leaf.
	for (k = 10; k <= 2000; k += 10)
		if (k > 30)
			KTEST_EXPECT(t, btree_remove(&head, &btree_geo32, &k) == val_of(k));
	KTEST_EXPECT_EQ(t, head.height, 1);
	unsigned long keys[] = { 5, 10, 20, 30 };
	for (unsigned long key : keys)
		KTEST_EXPECT(t, btree_remove(&head, &btree_geo32, &key) == val_of(key));
	KTEST_EXPECT_EQ(t, head.height, 1);
	KTEST_ASSERT(t, head.node != NULL);
	KTEST_EXPECT(t, node_val(head.node, 0) == NULL);
	KTEST_EXPECT(t, btree_last(&head, &btree_geo32, &k) == NULL);
	btree_destroy(&head);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// Empty pairs hold zero keys. Removing or updating key 0 when it is not stored must leave every
// stored pair alone, in a partly filled leaf, a full leaf and an empty root leaf.
static void key_zero_is_not_an_empty_pair(struct ktest *t)
{
	struct btree_head head;
	unsigned long k, zero = 0;

	KTEST_ASSERT(t, btree_module_init() == 0);
	btree_init(&head);
	for (k = 1; k <= 3; k++)
		insert32(&head, k);
	KTEST_EXPECT(t, btree_remove(&head, &btree_geo32, &zero) == NULL);
	KTEST_EXPECT_EQ(t, btree_update(&head, &btree_geo32, &zero, val_of(0)), -ENOENT);
	KTEST_EXPECT(t, btree_lookup(&head, &btree_geo32, &zero) == NULL);
	for (k = 1; k <= 3; k++)
		KTEST_EXPECT(t, btree_lookup(&head, &btree_geo32, &k) == val_of(k));
	KTEST_EXPECT_EQ(t, btree_visitor(&head, &btree_geo32, 0, NULL, NULL), 3);

	for (k = 4; k <= 16; k++)
		insert32(&head, k);
	KTEST_ASSERT(t, head.height == 1);	// a full leaf
	KTEST_EXPECT(t, btree_remove(&head, &btree_geo32, &zero) == NULL);
	KTEST_EXPECT_EQ(t, btree_visitor(&head, &btree_geo32, 0, NULL, NULL), 16);

	// A stored key 0 is found and removed like any other.
	k = 16;
	KTEST_EXPECT(t, btree_remove(&head, &btree_geo32, &k) == val_of(16));
	insert32(&head, 0);
	KTEST_EXPECT(t, btree_lookup(&head, &btree_geo32, &zero) == val_of(0));
	KTEST_EXPECT(t, btree_remove(&head, &btree_geo32, &zero) == val_of(0));
	KTEST_EXPECT(t, btree_remove(&head, &btree_geo32, &zero) == NULL);
	KTEST_EXPECT_EQ(t, btree_visitor(&head, &btree_geo32, 0, NULL, NULL), 15);

	for (k = 1; k <= 15; k++)
		btree_remove(&head, &btree_geo32, &k);
	KTEST_ASSERT(t, head.height == 1 && head.node);
	unsigned long *leaf = head.node;
	KTEST_EXPECT(t, btree_remove(&head, &btree_geo32, &zero) == NULL);
	KTEST_EXPECT_EQ(t, btree_update(&head, &btree_geo32, &zero, val_of(0)), -ENOENT);
	KTEST_EXPECT(t, head.node == leaf && node_val(leaf, 0) == NULL);
	btree_destroy(&head);
}

// The greatest key below a given one. A leaf whose lower bound is 0 but whose key 0 was removed
// has nothing below its keys: the search must not wrap around to the greatest key.
static void get_prev(struct ktest *t)
{
	struct btree_head head;
	unsigned long k;

	KTEST_ASSERT(t, btree_module_init() == 0);
	btree_init(&head);
	k = 5;
	KTEST_EXPECT(t, btree_get_prev(&head, &btree_geo32, &k) == NULL);
	for (k = 0; k <= 40; k++)
		insert32(&head, k * 2);
	KTEST_ASSERT(t, head.height >= 2);

	k = 0;
	KTEST_EXPECT(t, btree_get_prev(&head, &btree_geo32, &k) == NULL);
	k = 51;
	KTEST_EXPECT(t, btree_get_prev(&head, &btree_geo32, &k) == val_of(50));
	KTEST_EXPECT_EQ(t, k, 50);
	KTEST_EXPECT(t, btree_get_prev(&head, &btree_geo32, &k) == val_of(48));
	KTEST_EXPECT_EQ(t, k, 48);
	k = ~0UL;
	KTEST_EXPECT(t, btree_get_prev(&head, &btree_geo32, &k) == val_of(80));

	k = 0;
	btree_remove(&head, &btree_geo32, &k);
	k = 2;
	KTEST_EXPECT(t, btree_get_prev(&head, &btree_geo32, &k) == NULL);	// smallest key
	KTEST_EXPECT_EQ(t, k, 2);
	k = 1;
	KTEST_EXPECT(t, btree_get_prev(&head, &btree_geo32, &k) == NULL);
	KTEST_EXPECT_EQ(t, k, 1);
	btree_grim_visitor(&head, &btree_geo32, 0, NULL, NULL);
	btree_destroy(&head);
}

static unsigned long visit_keys[64];
static size_t visit_index_sum;

static void collect32(void *elem, unsigned long, u32 key, size_t index)
{
	if (index < ARRAY_SIZE(visit_keys) && elem == val_of(key))
		visit_keys[index] = key;
	visit_index_sum += index;
}

static void collect64(void *, unsigned long opaque, u64 key, size_t index)
{
	if (index < ARRAY_SIZE(visit_keys))
		visit_keys[index] = (unsigned long)(key >> 32) + opaque;
}

static void merge_and_visitors(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct btree_head a, b;
	unsigned long k;

	KTEST_ASSERT(t, btree_module_init() == 0);
	ktest_mem_take(&before);
	btree_init(&a);
	btree_init(&b);
	for (k = 1; k <= 40; k++)
		insert32(&b, k);
	unsigned long *root = b.node;
	int height = b.height;

	// An empty target takes the whole tree over.
	KTEST_EXPECT_EQ(t, btree_merge(&a, &b, &btree_geo32, GFP_KERNEL), 0);
	KTEST_EXPECT(t, a.node == root && a.height == height);
	KTEST_EXPECT(t, b.node == NULL && b.height == 0);

	// Otherwise pair by pair.
	for (k = 41; k <= 60; k++)
		insert32(&b, k);
	KTEST_EXPECT_EQ(t, btree_merge(&a, &b, &btree_geo32, GFP_KERNEL), 0);
	KTEST_EXPECT(t, btree_last(&b, &btree_geo32, &k) == NULL);
	memset(visit_keys, 0, sizeof(visit_keys));
	visit_index_sum = 0;
	KTEST_EXPECT_EQ(t, btree_visitor(&a, &btree_geo32, 0, visitor32, (void *)collect32), 60);
	for (int i = 0; i < 60; i++)
		KTEST_EXPECT_EQ(t, visit_keys[i], 60 - i);	// descending
	KTEST_EXPECT_EQ(t, visit_index_sum, 59 * 60 / 2);
	KTEST_EXPECT(t, btree_last(&a, &btree_geo32, &k) == val_of(60));
	KTEST_EXPECT_EQ(t, k, 60);

	// The grim visitor without a callback frees every node and counts the pairs.
	KTEST_EXPECT_EQ(t, btree_grim_visitor(&a, &btree_geo32, 0, NULL, NULL), 60);
	KTEST_EXPECT(t, a.node == NULL && a.height == 0);
	btree_destroy(&a);
	btree_destroy(&b);

	// 64-bit keys as a typed user stores them: one u64 in memory order.
	btree_init(&a);
	for (u64 v = 1; v <= 12; v++) {
		u64 key = v << 32;
		unsigned long words[2];
		memcpy(words, &key, sizeof(key));
		KTEST_EXPECT_EQ(t, btree_insert(&a, &btree_geo64, words, val_of(v), GFP_KERNEL), 0);
	}
	memset(visit_keys, 0, sizeof(visit_keys));
	KTEST_EXPECT_EQ(t, btree_grim_visitor(&a, &btree_geo64, 100, visitor64, (void *)collect64), 12);
	unsigned long sum = 0;
	for (int i = 0; i < 12; i++)
		sum += visit_keys[i];
	KTEST_EXPECT_EQ(t, sum, 12 * 13 / 2 + 12 * 100);
	btree_destroy(&a);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// ---- random runs against a model ---------------------------------------------------------------

#define MODEL_MAX 1200

struct model {
	int keylen;
	unsigned int n;
	unsigned long keys[MODEL_MAX][4]; // ascending
};

static int mcmp(const struct model *m, const unsigned long *a, const unsigned long *b)
{
	for (int i = 0; i < m->keylen; i++)
		if (a[i] != b[i])
			return a[i] < b[i] ? -1 : 1;
	return 0;
}

// The index of the first key >= key.
static unsigned int mfind(const struct model *m, const unsigned long *key)
{
	unsigned int i = 0;

	while (i < m->n && mcmp(m, m->keys[i], key) < 0)
		i++;
	return i;
}

static void *mval(const struct model *m, const unsigned long *key)
{
	unsigned long v = 0x1000;

	for (int i = 0; i < m->keylen; i++)
		v = v * 31 + key[i];
	return (void *)(v | 4);
}

static void random_key(struct rnd_state *rnd, int keylen, unsigned long *key)
{
	// Few distinct values per word, so that equal leading words and zero words are common.
	for (int i = 0; i < keylen; i++)
		key[i] = keylen == 1 ? prandom_u32_state(rnd) % 3000 : prandom_u32_state(rnd) % 24;
	if (prandom_u32_state(rnd) % 64 == 0)
		memset(key, 0, keylen * sizeof(long));
}

static void run_against_model(struct ktest *t, const struct btree_geo *geo, u32 seed)
{
	KTEST_BIG(struct model, m_buf, 1);
	struct model &m = m_buf[0];
	struct rnd_state rnd = { seed, seed ^ 0x5bd1e995, seed + 0x1234567, seed * 3 + 0x7fff };
	struct btree_head head;
	unsigned long key[4], got[4];

	memset(&m, 0, sizeof(m));
	m.keylen = geo->keylen;
	btree_init(&head);
	for (int step = 0; step < 12000 && !t->failed; step++) {
		unsigned int op = prandom_u32_state(&rnd) % 16;
		t->checks++;
		random_key(&rnd, m.keylen, key);
		unsigned int i = mfind(&m, key);
		bool present = i < m.n && !mcmp(&m, m.keys[i], key);

		if (op < 7 && !present && m.n < MODEL_MAX && step < 9000) {
			if (btree_insert(&head, geo, key, mval(&m, key), GFP_KERNEL))
				ktest_fail(t, __FILE__, __LINE__, "insert failed");
			memmove(m.keys[i + 1], m.keys[i], (m.n - i) * sizeof(m.keys[0]));
			memcpy(m.keys[i], key, sizeof(m.keys[0]));
			m.n++;
		} else if (op < 11 || step >= 9000) {
			// Remove a stored key half of the time, a random one otherwise.
			if (m.n && op % 2) {
				i = prandom_u32_state(&rnd) % m.n;
				memcpy(key, m.keys[i], sizeof(key));
				present = true;
			}
			void *v = btree_remove(&head, geo, key);
			if (v != (present ? mval(&m, key) : NULL))
				ktest_fail(t, __FILE__, __LINE__, "step %d: remove of %s key gave %p",
					   step, present ? "a stored" : "an absent", v);
			if (present) {
				memmove(m.keys[i], m.keys[i + 1], (m.n - i - 1) * sizeof(m.keys[0]));
				m.n--;
			}
		} else if (op < 13) {
			void *v = btree_lookup(&head, geo, key);
			if (v != (present ? mval(&m, key) : NULL))
				ktest_fail(t, __FILE__, __LINE__, "step %d: lookup gave %p", step, v);
			int err = btree_update(&head, geo, key, mval(&m, key));
			if (err != (present ? 0 : -ENOENT))
				ktest_fail(t, __FILE__, __LINE__, "step %d: update gave %d", step, err);
		} else {
			memcpy(got, key, sizeof(got));
			void *v = btree_get_prev(&head, geo, got);
			if (i == 0) {
				if (v)
					ktest_fail(t, __FILE__, __LINE__, "step %d: prev of the least", step);
			} else if (v != mval(&m, m.keys[i - 1]) || mcmp(&m, got, m.keys[i - 1])) {
				ktest_fail(t, __FILE__, __LINE__, "step %d: prev gave %p", step, v);
			}
		}
		if (m.n && step % 64 == 0) {
			void *v = btree_last(&head, geo, got);
			if (v != mval(&m, m.keys[m.n - 1]) || mcmp(&m, got, m.keys[m.n - 1]))
				ktest_fail(t, __FILE__, __LINE__, "step %d: last gave %p", step, v);
		}
		if (step % 500 == 0 && btree_visitor(&head, geo, 0, NULL, NULL) != m.n)
			ktest_fail(t, __FILE__, __LINE__, "step %d: %u pairs expected", step, m.n);
	}
	KTEST_EXPECT_EQ(t, btree_visitor(&head, geo, 0, NULL, NULL), m.n);
	KTEST_EXPECT_EQ(t, btree_grim_visitor(&head, geo, 0, NULL, NULL), m.n);
	btree_destroy(&head);
}

static void random_against_model(struct ktest *t)
{
	static const struct btree_geo *const geos[] = { &btree_geo32, &btree_geo64, &btree_geo128 };
	KTEST_MEM_SNAPSHOT(before);

	KTEST_ASSERT(t, btree_module_init() == 0);
	ktest_mem_take(&before);
	for (unsigned int g = 0; g < ARRAY_SIZE(geos); g++)
		for (u32 seed = 1; seed <= 2; seed++)
			run_against_model(t, geos[g], 0x9e3779b9 * seed + g);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// A node source that fails on demand.
struct node_source {
	bool fail;
	int allocs, frees;
};

static void *node_source_alloc(gfp_t gfp, void *data)
{
	struct node_source *src = (struct node_source *)data;

	if (src->fail)
		return NULL;
	src->allocs++;
	return kmalloc(128, gfp);
}

static void node_source_free(void *element, void *data)
{
	((struct node_source *)data)->frees++;
	kfree(element);
}

// A tree on the caller's pool takes its nodes there: the pool's reserve lets it grow while the
// allocator fails, an atomic insertion past the reserve fails with -ENOMEM and changes nothing,
// and destruction gives the pool back with every node.
static void nodes_from_callers_pool(struct ktest *t)
{
	struct node_source src = {};
	struct btree_head head;
	unsigned long k;

	mempool_t *pool = mempool_create(2, node_source_alloc, node_source_free, &src);
	KTEST_ASSERT(t, pool);
	btree_init_mempool(&head, pool);
	KTEST_EXPECT(t, head.mempool == pool);

	src.fail = true;
	for (k = 1; k <= 16; k++)
		KTEST_EXPECT_EQ(t, btree_insert(&head, &btree_geo32, &k, val_of(k), GFP_ATOMIC), 0);
	KTEST_EXPECT_EQ(t, pool->curr_nr, 1);
	// A seventeenth key splits the full leaf: a new leaf and a new root, one more than the
	// reserve holds.
	KTEST_EXPECT_EQ(t, btree_insert(&head, &btree_geo32, &k, val_of(k), GFP_ATOMIC), -ENOMEM);
	KTEST_EXPECT_EQ(t, head.height, 1);
	KTEST_EXPECT(t, btree_lookup(&head, &btree_geo32, &k) == NULL);
	src.fail = false;
	KTEST_EXPECT_EQ(t, btree_insert(&head, &btree_geo32, &k, val_of(k), GFP_ATOMIC), 0);
	KTEST_EXPECT_EQ(t, head.height, 2);
	for (k = 1; k <= 17; k++)
		KTEST_EXPECT(t, btree_lookup(&head, &btree_geo32, &k) == val_of(k));

	for (k = 1; k <= 17; k++)
		KTEST_EXPECT(t, btree_remove(&head, &btree_geo32, &k) == val_of(k));
	btree_destroy(&head);
	KTEST_EXPECT(t, head.mempool == NULL);
	KTEST_EXPECT_EQ(t, src.frees, src.allocs);
}

KTEST_SUITE(btree, KTEST_CASE(geometries), KTEST_CASE(split_lower_bounds_and_shrink),
	    KTEST_CASE(key_zero_is_not_an_empty_pair), KTEST_CASE(get_prev),
	    KTEST_CASE(merge_and_visitors), KTEST_CASE(random_against_model),
	    KTEST_CASE(nodes_from_callers_pool));
