// Resizable hash tables: parameter checks and normalisation, insert/lookup/remove, growth and
// shrinking at the documented thresholds (the resize work run by the test, as nothing else can
// run it yet), the hard cap, forced rehashes on long chains, walkers across a resize, and
// teardown while a resize is pending. Inserts and lookups racing a resize on other CPUs need
// threads and are left for then. Also the lookup3 hash against its published values.
#include <norvo/ktest.h>
#include <norvo/workqueue.h>
#include <norvo/rhashtable.h>
#include <norvo/slab.h>
#include <norvo/kernel.h>
#include <norvo/random.h>
#include <norvo/ktest_mem.h>

struct test_obj {
	int value;
	int key;
	struct rhash_head node;
};

static const struct rhashtable_params test_params = {
	.key_len = sizeof(int),
	.key_offset = __builtin_offsetof(struct test_obj, key),
	.head_offset = __builtin_offsetof(struct test_obj, node),
};

static struct test_obj objs[1200];

static void reset_objs(void)
{
	for (unsigned int i = 0; i < ARRAY_SIZE(objs); i++) {
		objs[i].key = i * 7 + 3;
		objs[i].value = i;
	}
}

static struct test_obj *lookup(struct rhashtable *ht, int key)
{
	return (struct test_obj *)rhashtable_lookup_fast(ht, &key);
}

static unsigned int table_size(struct rhashtable *ht)
{
	return ht->tbl->size;
}

// Runs the resize work here and now (taking it off the queue if it was queued), so that a case
// sees the table between two steps.
static void resize_now(struct rhashtable *ht)
{
	cancel_work_sync(&ht->run_work);
	rht_deferred_worker(&ht->run_work);
}

// Runs the resize work until nothing is pending, as the work queue would.
static void run_resize(struct rhashtable *ht)
{
	for (int i = 0; i < 8 && work_pending(&ht->run_work); i++)
		resize_now(ht);
}

static void lookup3_vectors(struct ktest *t)
{
	static const char text[] = "Four score and seven years ago";
	static const u32 words[] = { 1, 2, 3, 4, 5 };

	KTEST_EXPECT_EQ(t, jhash("", 0, 0), 0xdeadbeefu);
	KTEST_EXPECT_EQ(t, jhash("", 0, 0xdeadbeef), 0xbd5b7ddeu);
	KTEST_EXPECT_EQ(t, jhash(text, 30, 0), 0x17770551u);
	KTEST_EXPECT_EQ(t, jhash(text, 30, 1), 0xcd628161u);
	KTEST_EXPECT_EQ(t, jhash("abcdefghijklm", 13, 0), 0x928128f9u);
	KTEST_EXPECT_EQ(t, jhash2(words, 5, 0), 0x629129c0u);
	KTEST_EXPECT_EQ(t, jhash(words, 20, 0), jhash2(words, 5, 0));
	KTEST_EXPECT_EQ(t, rhashtable_jhash2(words, 5, 9), jhash2(words, 5, 9));
}

static u32 key_hash(const void *key, u32, u32 seed)
{
	return jhash_1word(*(const int *)key, seed);
}

static u32 obj_hash(const void *data, u32, u32 seed)
{
	return jhash_1word(((const struct test_obj *)data)->key, seed);
}

static int obj_cmp(struct rhashtable_compare_arg *arg, const void *obj)
{
	return ((const struct test_obj *)obj)->key != *(const int *)arg->key;
}

static void init_checks(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct rhashtable ht;
	struct rhashtable_params p;

	ktest_mem_take(&before);
	p = test_params;
	p.key_len = 0;
	KTEST_EXPECT_EQ(t, rhashtable_init(&ht, &p), -EINVAL);
	p.obj_hashfn = obj_hash;
	KTEST_EXPECT_EQ(t, rhashtable_init(&ht, &p), -EINVAL);	// no compare function
	p.obj_cmpfn = obj_cmp;
	KTEST_EXPECT_EQ(t, rhashtable_init(&ht, &p), 0);
	rhashtable_destroy(&ht);

	p = test_params;
	p.nulls_base = 1;
	KTEST_EXPECT_EQ(t, rhashtable_init(&ht, &p), -EINVAL);
	p.nulls_base = (1U << 27) - 1;
	KTEST_EXPECT_EQ(t, rhashtable_init(&ht, &p), -EINVAL);
	p.nulls_base = 1U << 27;
	KTEST_EXPECT_EQ(t, rhashtable_init(&ht, &p), 0);
	// Empty buckets hold their nulls markers.
	KTEST_EXPECT_EQ(t, (unsigned long)ht.tbl->buckets[5], (((1UL << 27) + 5) << 1) | 1);
	KTEST_EXPECT_EQ(t, rht_get_nulls_value(ht.tbl->buckets[5]), (1UL << 27) + 5);
	rhashtable_destroy(&ht);

	// Defaults and normalisation.
	p = test_params;
	KTEST_EXPECT_EQ(t, rhashtable_init(&ht, &p), 0);
	KTEST_EXPECT_EQ(t, table_size(&ht), 64);
	KTEST_EXPECT_EQ(t, ht.p.min_size, 4);
	KTEST_EXPECT_EQ(t, ht.p.locks_mul, 128);
	KTEST_EXPECT_EQ(t, ht.elasticity, 16);
	KTEST_EXPECT_EQ(t, ht.key_len, 1);	// one word for jhash2
	KTEST_EXPECT_EQ(t, ht.tbl->locks_mask, 31);	// at most one lock per two buckets
	rhashtable_destroy(&ht);

	p.nelem_hint = 100;	// 133 rounds up to 256
	p.min_size = 3;
	p.max_size = 1000;
	p.locks_mul = 3;
	p.insecure_elasticity = true;
	KTEST_EXPECT_EQ(t, rhashtable_init(&ht, &p), 0);
	KTEST_EXPECT_EQ(t, table_size(&ht), 256);
	KTEST_EXPECT_EQ(t, ht.p.min_size, 4);
	KTEST_EXPECT_EQ(t, ht.p.max_size, 512);
	KTEST_EXPECT_EQ(t, ht.p.insecure_max_entries, 1024);
	KTEST_EXPECT_EQ(t, ht.p.locks_mul, 4);
	KTEST_EXPECT_EQ(t, ht.elasticity, 0);
	rhashtable_destroy(&ht);

	p = test_params;
	p.key_len = 6;	// not whole words: jhash over bytes
	KTEST_EXPECT_EQ(t, rhashtable_init(&ht, &p), 0);
	KTEST_EXPECT_EQ(t, ht.key_len, 6);
	KTEST_EXPECT_EQ(t, ht.p.hashfn("abcdef", 6, 5), jhash("abcdef", 6, 5));
	rhashtable_destroy(&ht);

	// Sizes whose doubling would not fit are refused.
	p = test_params;
	p.max_size = 0x80000001u;
	KTEST_EXPECT_EQ(t, rhashtable_init(&ht, &p), -EINVAL);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

static void insert_lookup_remove(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct rhashtable ht;

	ktest_mem_take(&before);
	reset_objs();
	KTEST_ASSERT(t, rhashtable_init(&ht, &test_params) == 0);
	KTEST_EXPECT(t, lookup(&ht, 3) == NULL);
	for (unsigned int i = 0; i < 40; i++)
		KTEST_EXPECT_EQ(t, rhashtable_lookup_insert_fast(&ht, &objs[i].node), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&ht.nelems), 40);
	for (unsigned int i = 0; i < 40; i++)
		KTEST_EXPECT(t, lookup(&ht, objs[i].key) == &objs[i]);
	KTEST_EXPECT(t, lookup(&ht, 4) == NULL);

	// A second object with a key that is present.
	objs[100].key = objs[7].key;
	KTEST_EXPECT_EQ(t, rhashtable_lookup_insert_fast(&ht, &objs[100].node), -EEXIST);
	KTEST_EXPECT(t, lookup(&ht, objs[7].key) == &objs[7]);
	KTEST_EXPECT_EQ(t, atomic_read(&ht.nelems), 40);

	for (unsigned int i = 0; i < 40; i += 2)
		KTEST_EXPECT_EQ(t, rhashtable_remove_fast(&ht, &objs[i].node), 0);
	KTEST_EXPECT_EQ(t, rhashtable_remove_fast(&ht, &objs[0].node), -ENOENT);
	KTEST_EXPECT_EQ(t, atomic_read(&ht.nelems), 20);
	for (unsigned int i = 0; i < 40; i++)
		KTEST_EXPECT(t, lookup(&ht, objs[i].key) == (i % 2 ? &objs[i] : NULL));
	KTEST_EXPECT(t, !work_pending(&ht.run_work));
	rhashtable_destroy(&ht);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// 48 entries fill a 64-bucket table to 75 %; the 49th queues the growth to 128 buckets.
static void grows_above_75(struct ktest *t)
{
	struct rhashtable ht;

	reset_objs();
	KTEST_ASSERT(t, rhashtable_init(&ht, &test_params) == 0);
	for (unsigned int i = 0; i < 48; i++)
		rhashtable_insert_fast(&ht, &objs[i].node);
	KTEST_EXPECT(t, !work_pending(&ht.run_work));
	rhashtable_insert_fast(&ht, &objs[48].node);
	KTEST_EXPECT(t, work_pending(&ht.run_work));
	struct bucket_table *old = ht.tbl;
	// The system work queue runs it.
	flush_work(&ht.run_work);
	KTEST_EXPECT(t, ht.tbl != old);
	KTEST_EXPECT_EQ(t, table_size(&ht), 128);
	KTEST_EXPECT(t, ht.tbl->future_tbl == NULL);
	KTEST_EXPECT(t, !work_pending(&ht.run_work));
	for (unsigned int i = 0; i < 49; i++)
		KTEST_EXPECT(t, lookup(&ht, objs[i].key) == &objs[i]);

	// Many more: the table keeps doubling, every entry stays reachable.
	for (unsigned int i = 49; i < 1000; i++) {
		KTEST_EXPECT_EQ(t, rhashtable_lookup_insert_fast(&ht, &objs[i].node), 0);
		run_resize(&ht);
	}
	KTEST_EXPECT_EQ(t, table_size(&ht), 2048);
	for (unsigned int i = 0; i < 1000; i++)
		if (lookup(&ht, objs[i].key) != &objs[i]) {
			ktest_fail(t, __FILE__, __LINE__, "object %u lost in a resize", i);
			break;
		}
	rhashtable_destroy(&ht);
}

// With automatic shrinking, 75 entries in 256 buckets are below 30 % (76.8): the next work run
// shrinks to 128 (75 * 3 / 2 = 112 rounds up); 76 entries do not shrink.
static void shrinks_below_30(struct ktest *t)
{
	struct rhashtable_params p = test_params;
	struct rhashtable ht;

	reset_objs();
	p.nelem_hint = 100;
	p.automatic_shrinking = true;
	KTEST_ASSERT(t, rhashtable_init(&ht, &p) == 0);
	KTEST_ASSERT(t, table_size(&ht) == 256);
	for (unsigned int i = 0; i < 76; i++)
		rhashtable_insert_fast(&ht, &objs[i].node);
	resize_now(&ht);
	KTEST_EXPECT_EQ(t, table_size(&ht), 256);

	KTEST_EXPECT_EQ(t, rhashtable_remove_fast(&ht, &objs[75].node), 0);
	KTEST_EXPECT(t, work_pending(&ht.run_work));
	resize_now(&ht);
	KTEST_EXPECT_EQ(t, table_size(&ht), 128);
	for (unsigned int i = 0; i < 75; i++)
		KTEST_EXPECT(t, lookup(&ht, objs[i].key) == &objs[i]);

	// Down to the minimum size, never below.
	for (unsigned int i = 0; i < 75; i++) {
		rhashtable_remove_fast(&ht, &objs[i].node);
		run_resize(&ht);
	}
	KTEST_EXPECT_EQ(t, table_size(&ht), 4);
	rhashtable_destroy(&ht);
}

// With max_size 64 no growth is allowed, so the table takes entries beyond 100 % until the cap
// of 2 * max_size.
static void capped_by_max_entries(struct ktest *t)
{
	struct rhashtable_params p = test_params;
	struct rhashtable ht;
	int err = 0;

	reset_objs();
	p.max_size = 64;
	KTEST_ASSERT(t, rhashtable_init(&ht, &p) == 0);
	for (unsigned int i = 0; i < 128 && !err; i++)
		err = rhashtable_insert_fast(&ht, &objs[i].node);
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT_EQ(t, atomic_read(&ht.nelems), 128);
	KTEST_EXPECT_EQ(t, rhashtable_insert_fast(&ht, &objs[128].node), -E2BIG);
	run_resize(&ht);
	KTEST_EXPECT_EQ(t, table_size(&ht), 64);
	for (unsigned int i = 0; i < 128; i++)
		KTEST_EXPECT(t, lookup(&ht, objs[i].key) == &objs[i]);
	rhashtable_destroy(&ht);
}

static u32 one_bucket_hash(const void *, u32, u32)
{
	return 0;
}

// A 17th entry in one chain forces a rehash into a table of the same size with a new seed.
static void long_chain_rehashes(struct ktest *t)
{
	struct rhashtable_params p = test_params;
	struct rhashtable ht;

	// Start-up seeds the generator at an initcall level this image does not reach before the
	// suites run; new tables must get distinct seeds.
	prandom_init();
	reset_objs();
	p.hashfn = one_bucket_hash;
	KTEST_ASSERT(t, rhashtable_init(&ht, &p) == 0);
	for (unsigned int i = 0; i < 16; i++)
		KTEST_EXPECT_EQ(t, rhashtable_insert_fast(&ht, &objs[i].node), 0);
	KTEST_EXPECT(t, ht.tbl->future_tbl == NULL);

	struct bucket_table *old = ht.tbl;
	KTEST_EXPECT_EQ(t, rhashtable_insert_fast(&ht, &objs[16].node), 0);
	struct bucket_table *future = old->future_tbl;
	KTEST_ASSERT(t, future != NULL);
	KTEST_EXPECT_EQ(t, future->size, 64);
	KTEST_EXPECT_NE(t, future->hash_rnd, old->hash_rnd);
	KTEST_EXPECT(t, work_pending(&ht.run_work));
	// The 17th went straight into the future table.
	KTEST_EXPECT(t, future->buckets[0] == &objs[16].node);
	for (unsigned int i = 0; i <= 16; i++)
		KTEST_EXPECT(t, lookup(&ht, objs[i].key) == &objs[i]);

	resize_now(&ht);
	KTEST_EXPECT(t, ht.tbl == future);
	for (unsigned int i = 0; i <= 16; i++)
		KTEST_EXPECT(t, lookup(&ht, objs[i].key) == &objs[i]);
	// The next long chain attaches another table; once that table's chain is long too while
	// its rehash is pending and there is no reason to grow, inserts are refused for now.
	for (unsigned int i = 17; i < 33; i++)
		KTEST_EXPECT_EQ(t, rhashtable_insert_fast(&ht, &objs[i].node), 0);
	KTEST_EXPECT(t, ht.tbl->future_tbl != NULL);
	KTEST_EXPECT_EQ(t, rhashtable_insert_fast(&ht, &objs[33].node), -EBUSY);
	run_resize(&ht);
	KTEST_EXPECT_EQ(t, rhashtable_insert_fast(&ht, &objs[33].node), 0);
	for (unsigned int i = 0; i <= 33; i++)
		KTEST_EXPECT(t, lookup(&ht, objs[i].key) == &objs[i]);
	rhashtable_destroy(&ht);
}

static int walk_all(struct rhashtable_iter *iter, bool *seen, unsigned int n)
{
	int count = 0;
	void *obj;

	while ((obj = rhashtable_walk_next(iter)) != NULL) {
		if (IS_ERR(obj)) {
			if (PTR_ERR(obj) != -EAGAIN)
				return -1;
			continue;
		}
		unsigned int i = (struct test_obj *)obj - objs;
		if (i < n)
			seen[i] = true;
		count++;
	}
	return count;
}

static void walkers(struct ktest *t)
{
	static bool seen[200];
	KTEST_MEM_SNAPSHOT(before);
	struct rhashtable_iter iter;
	struct rhashtable ht;

	ktest_mem_take(&before);
	reset_objs();
	KTEST_ASSERT(t, rhashtable_init(&ht, &test_params) == 0);
	for (unsigned int i = 0; i < 40; i++)
		rhashtable_insert_fast(&ht, &objs[i].node);

	// A plain walk sees every entry once.
	memset(seen, 0, sizeof(seen));
	KTEST_ASSERT(t, rhashtable_walk_init(&ht, &iter) == 0);
	KTEST_EXPECT_EQ(t, rhashtable_walk_start(&iter), 0);
	KTEST_EXPECT_EQ(t, walk_all(&iter, seen, 40), 40);
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	for (unsigned int i = 0; i < 40; i++)
		KTEST_EXPECT(t, seen[i]);

	// Stopped part way, the walker parks on its table; the table is retired by a resize, and
	// the next start says so and begins again at the first bucket.
	KTEST_ASSERT(t, rhashtable_walk_init(&ht, &iter) == 0);
	KTEST_EXPECT_EQ(t, rhashtable_walk_start(&iter), 0);
	for (int i = 0; i < 10; i++)
		KTEST_EXPECT(t, !IS_ERR_OR_NULL(rhashtable_walk_next(&iter)));
	rhashtable_walk_stop(&iter);
	KTEST_EXPECT(t, iter.walker->tbl == ht.tbl);
	for (unsigned int i = 40; i < 60; i++)
		rhashtable_insert_fast(&ht, &objs[i].node);
	KTEST_ASSERT(t, work_pending(&ht.run_work));
	resize_now(&ht);
	KTEST_EXPECT(t, iter.walker->tbl == NULL);
	KTEST_EXPECT_EQ(t, rhashtable_walk_start(&iter), -EAGAIN);
	KTEST_EXPECT_EQ(t, iter.slot, 0);
	memset(seen, 0, sizeof(seen));
	KTEST_EXPECT_EQ(t, walk_all(&iter, seen, 60), 60);
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);

	// A walk that reaches the end of a table with a future table goes on in it (-EAGAIN on
	// the way); stopped there, it parks on the future table, which the resize keeps.
	KTEST_ASSERT(t, rhashtable_walk_init(&ht, &iter) == 0);
	KTEST_EXPECT_EQ(t, rhashtable_insert_rehash(&ht), 0);	// attach one of the same size
	struct bucket_table *future = ht.tbl->future_tbl;
	KTEST_ASSERT(t, future != NULL);
	rhashtable_insert_fast(&ht, &objs[60].node);	// lands in the future table
	KTEST_EXPECT_EQ(t, rhashtable_walk_start(&iter), 0);
	int n = 0;
	void *obj;
	while (!IS_ERR(obj = rhashtable_walk_next(&iter)) && obj)
		n++;
	KTEST_EXPECT_EQ(t, n, 60);
	KTEST_EXPECT_EQ(t, PTR_ERR(obj), -EAGAIN);
	KTEST_EXPECT(t, iter.walker->tbl == future);
	rhashtable_walk_stop(&iter);
	resize_now(&ht);
	KTEST_EXPECT(t, ht.tbl == future);
	KTEST_EXPECT(t, iter.walker->tbl == future);
	KTEST_EXPECT_EQ(t, rhashtable_walk_start(&iter), 0);
	memset(seen, 0, sizeof(seen));
	KTEST_EXPECT_EQ(t, walk_all(&iter, seen, 61), 61);
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);

	rhashtable_destroy(&ht);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

static void free_obj(void *ptr, void *arg)
{
	(*(int *)arg)++;
	kfree(ptr);
}

// Teardown while a resize is pending: the future table (holding entries inserted after it was
// attached) is emptied and freed as well.
static void destroy_with_resize_pending(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct rhashtable ht;
	int freed = 0;

	ktest_mem_take(&before);
	KTEST_ASSERT(t, rhashtable_init(&ht, &test_params) == 0);
	for (int i = 0; i < 100; i++) {
		struct test_obj *o = (struct test_obj *)kzalloc(sizeof(*o), GFP_KERNEL);
		KTEST_ASSERT(t, o != NULL);
		o->key = i;
		KTEST_EXPECT_EQ(t, rhashtable_lookup_insert_fast(&ht, &o->node), 0);
		if (i == 48)
			KTEST_EXPECT(t, work_pending(&ht.run_work));
	}
	// 100 entries in 64 buckets: above 100 %, so inserts attached a future table.
	KTEST_EXPECT(t, ht.tbl->future_tbl != NULL);
	KTEST_EXPECT(t, work_pending(&ht.run_work));
	rhashtable_free_and_destroy(&ht, free_obj, &freed);
	KTEST_EXPECT_EQ(t, freed, 100);
	KTEST_EXPECT(t, !work_pending(&ht.run_work));
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// Objects that hash themselves, with the key named by the caller.
static void object_hashed(struct ktest *t)
{
	struct rhashtable_params p = test_params;
	struct rhashtable ht;

	reset_objs();
	p.key_len = 0;
	p.hashfn = key_hash;	// keys must hash as their objects do
	p.obj_hashfn = obj_hash;
	p.obj_cmpfn = obj_cmp;
	KTEST_ASSERT(t, rhashtable_init(&ht, &p) == 0);
	for (unsigned int i = 0; i < 100; i++)
		KTEST_EXPECT_EQ(t, rhashtable_lookup_insert_key(&ht, &objs[i].key, &objs[i].node), 0);
	objs[200].key = objs[50].key;
	KTEST_EXPECT_EQ(t, rhashtable_lookup_insert_key(&ht, &objs[200].key, &objs[200].node), -EEXIST);
	run_resize(&ht);
	for (unsigned int i = 0; i < 100; i++)
		KTEST_EXPECT(t, lookup(&ht, objs[i].key) == &objs[i]);
	rhashtable_destroy(&ht);
}

KTEST_SUITE(rhashtable, KTEST_CASE(lookup3_vectors), KTEST_CASE(init_checks),
	    KTEST_CASE(insert_lookup_remove), KTEST_CASE(grows_above_75),
	    KTEST_CASE(shrinks_below_30), KTEST_CASE(capped_by_max_entries),
	    KTEST_CASE(long_chain_rehashes), KTEST_CASE(walkers),
	    KTEST_CASE(destroy_with_resize_pending), KTEST_CASE(object_hashed));
