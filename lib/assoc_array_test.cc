// Associative arrays: the tree shapes the documented cases produce (first node, replacement,
// shortcuts at 8 and at a word boundary, splitting a shortcut, collapsing on deletion), garbage
// collection, cancelled edits, and long random runs of insert, delete, find, iterate and gc
// against a model, with every object freed exactly once. Readers racing the writer need other
// CPUs or threads and are left for then.
#include <norvo/ktest.h>
#include <norvo/rcupdate.h>
#include <norvo/assoc_array_priv.h>
#include <norvo/random.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/slab.h>
#include <norvo/ktest_mem.h>

#define KW 3 // key words: 96-bit keys

// The array holds one reference; gc's iterator takes another on each object it keeps, since
// the old tree's references are dropped when it goes.
struct aa_obj {
	unsigned long key[KW];
	int id;
	int refs;
};

static int objects_freed;

static unsigned long aa_get_key_chunk(const void *index_key, int level)
{
	unsigned int w = level / 32;

	return w < KW ? ((const unsigned long *)index_key)[w] : 0;
}

static unsigned long aa_get_object_key_chunk(const void *object, int level)
{
	return aa_get_key_chunk(((const struct aa_obj *)object)->key, level);
}

static bool aa_compare_object(const void *object, const void *index_key)
{
	return !memcmp(((const struct aa_obj *)object)->key, index_key, sizeof(unsigned long) * KW);
}

static int aa_diff_objects(const void *object, const void *index_key)
{
	const unsigned long *a = ((const struct aa_obj *)object)->key;
	const unsigned long *b = (const unsigned long *)index_key;

	for (int w = 0; w < KW; w++)
		if (a[w] != b[w])
			return w * 32 + __ffs(a[w] ^ b[w]);
	return -1;
}

static void aa_free_object(void *object)
{
	struct aa_obj *o = (struct aa_obj *)object;

	if (--o->refs == 0) {
		objects_freed++;
		kfree(o);
	}
}

static const struct assoc_array_ops aa_ops = {
	.get_key_chunk = aa_get_key_chunk,
	.get_object_key_chunk = aa_get_object_key_chunk,
	.compare_object = aa_compare_object,
	.diff_objects = aa_diff_objects,
	.free_object = aa_free_object,
};

static struct aa_obj *new_obj(unsigned long k0, unsigned long k1, unsigned long k2, int id)
{
	struct aa_obj *o = (struct aa_obj *)kmalloc(sizeof(*o), GFP_KERNEL);

	if (o) {
		o->key[0] = k0;
		o->key[1] = k1;
		o->key[2] = k2;
		o->id = id;
		o->refs = 1;
	}
	return o;
}

// What applied edits replaced goes after a grace period: wait for it before counting frees.
static void settle(void)
{
	rcu_barrier_sched();
}

static int aa_insert(struct assoc_array *array, struct aa_obj *o)
{
	struct assoc_array_edit *edit = assoc_array_insert(array, &aa_ops, o->key, o);

	if (IS_ERR(edit))
		return PTR_ERR(edit);
	assoc_array_apply_edit(edit);
	return 0;
}

static bool aa_delete(struct assoc_array *array, const unsigned long *key)
{
	struct assoc_array_edit *edit = assoc_array_delete(array, &aa_ops, key);

	if (IS_ERR_OR_NULL(edit))
		return false;
	assoc_array_apply_edit(edit);
	return true;
}

static struct aa_obj *aa_find(struct assoc_array *array, unsigned long k0, unsigned long k1,
			      unsigned long k2)
{
	unsigned long key[KW] = { k0, k1, k2 };

	return (struct aa_obj *)assoc_array_find(array, &aa_ops, key);
}

static void aa_clear(struct assoc_array *array)
{
	struct assoc_array_edit *edit = assoc_array_clear(array, &aa_ops);

	if (!IS_ERR_OR_NULL(edit))
		assoc_array_apply_edit(edit);
}

static int count_leaf(const void *, void *data)
{
	(*(int *)data)++;
	return 0;
}

static int count_leaves(struct assoc_array *array)
{
	int n = 0;

	assoc_array_iterate(array, count_leaf, &n);
	return n;
}

static struct assoc_array_node *root_node(struct assoc_array *array)
{
	if (!array->root || !assoc_array_ptr_is_meta(array->root) ||
	    !assoc_array_ptr_is_node(array->root))
		return NULL;
	return assoc_array_ptr_to_node(array->root);
}

static int used_slots(const struct assoc_array_node *node, int *leaves)
{
	int used = 0;

	*leaves = 0;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		if (!node->slots[i])
			continue;
		used++;
		if (assoc_array_ptr_is_leaf(node->slots[i]))
			(*leaves)++;
	}
	return used;
}

static void first_insert_and_replace(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct assoc_array array;
	int leaves;

	ktest_mem_take(&before);
	assoc_array_init(&array);
	settle();
	objects_freed = 0;
	struct aa_obj *a = new_obj(0x1234, 5, 6, 1);
	KTEST_ASSERT(t, a && aa_insert(&array, a) == 0);
	struct assoc_array_node *root = root_node(&array);
	KTEST_ASSERT(t, root != NULL);
	KTEST_EXPECT(t, root->slots[0] == assoc_array_leaf_to_ptr(a));
	KTEST_EXPECT_EQ(t, used_slots(root, &leaves), 1);
	KTEST_EXPECT_EQ(t, array.nr_leaves_on_tree, 1);
	KTEST_EXPECT_EQ(t, root->nr_leaves_on_branch, 1);
	KTEST_EXPECT(t, root->back_pointer == NULL);

	// The same key again replaces; the old object is freed after the grace period.
	struct aa_obj *b = new_obj(0x1234, 5, 6, 2);
	KTEST_ASSERT(t, b && aa_insert(&array, b) == 0);
	// Not before: this CPU has passed no quiescent state since, and a reader may hold it.
	KTEST_EXPECT_EQ(t, objects_freed, 0);
	settle();
	KTEST_EXPECT_EQ(t, objects_freed, 1);
	KTEST_EXPECT_EQ(t, array.nr_leaves_on_tree, 1);
	KTEST_EXPECT_EQ(t, root->nr_leaves_on_branch, 1);
	KTEST_EXPECT(t, aa_find(&array, 0x1234, 5, 6) == b);
	KTEST_EXPECT(t, aa_find(&array, 0x1234, 5, 7) == NULL);

	// Deleting the only object clears the root.
	KTEST_EXPECT(t, aa_delete(&array, b->key));
	KTEST_EXPECT(t, array.root == NULL);
	KTEST_EXPECT_EQ(t, array.nr_leaves_on_tree, 0);
	settle();
	KTEST_EXPECT_EQ(t, objects_freed, 2);
	unsigned long absent[KW] = { 1, 2, 3 };
	KTEST_EXPECT(t, assoc_array_delete(&array, &aa_ops, absent) == NULL);
	KTEST_EXPECT(t, assoc_array_clear(&array, &aa_ops) == NULL);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// Seventeen keys agreeing in bits 0-7 and differing within bits 8-11 (two share segment 5): a
// root shortcut to level 8, a node below it, and inside that a node holding the two keys of
// segment 5.
static void shortcut_at_level_8(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct assoc_array array;
	struct aa_obj *objs[17];
	int leaves;

	ktest_mem_take(&before);
	assoc_array_init(&array);
	for (int i = 0; i < 16; i++)
		objs[i] = new_obj(0xab | (i << 8), 0, 0, i);
	objs[16] = new_obj(0xab | (5 << 8) | (1 << 12), 0, 0, 16);
	for (int i = 0; i < 17; i++)
		KTEST_ASSERT(t, objs[i] && aa_insert(&array, objs[i]) == 0);

	KTEST_EXPECT_EQ(t, array.nr_leaves_on_tree, 17);
	KTEST_ASSERT(t, assoc_array_ptr_is_meta(array.root) && assoc_array_ptr_is_shortcut(array.root));
	struct assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(array.root);
	KTEST_EXPECT_EQ(t, sc->skip_to_level, 8);
	KTEST_EXPECT_EQ(t, sc->index_key[0], 0xab);
	KTEST_EXPECT(t, sc->back_pointer == NULL);
	KTEST_ASSERT(t, assoc_array_ptr_is_meta(sc->next_node) && assoc_array_ptr_is_node(sc->next_node));
	struct assoc_array_node *n0 = assoc_array_ptr_to_node(sc->next_node);
	KTEST_EXPECT(t, n0->back_pointer == array.root);
	KTEST_EXPECT_EQ(t, n0->nr_leaves_on_branch, 17);
	KTEST_ASSERT(t, assoc_array_ptr_is_meta(n0->slots[5]) && assoc_array_ptr_is_node(n0->slots[5]));
	struct assoc_array_node *n1 = assoc_array_ptr_to_node(n0->slots[5]);
	KTEST_EXPECT_EQ(t, n1->parent_slot, 5);
	KTEST_EXPECT_EQ(t, used_slots(n1, &leaves), 2);
	KTEST_EXPECT_EQ(t, n1->nr_leaves_on_branch, 2);
	KTEST_EXPECT(t, n1->slots[0] == assoc_array_leaf_to_ptr(objs[5]));
	KTEST_EXPECT(t, n1->slots[1] == assoc_array_leaf_to_ptr(objs[16]));
	KTEST_EXPECT_EQ(t, used_slots(n0, &leaves), 16);
	KTEST_EXPECT_EQ(t, leaves, 15);
	for (int i = 0; i < 17; i++)
		KTEST_EXPECT(t, assoc_array_find(&array, &aa_ops, objs[i]->key) == objs[i]);
	KTEST_EXPECT_EQ(t, count_leaves(&array), 17);

	// A key that leaves the shortcut's path at bits 4-7 splits the shortcut: everything is
	// still found.
	struct aa_obj *odd = new_obj(0x3b, 0, 0, 17);
	KTEST_ASSERT(t, odd && aa_insert(&array, odd) == 0);
	KTEST_EXPECT_EQ(t, array.nr_leaves_on_tree, 18);
	for (int i = 0; i < 17; i++)
		KTEST_EXPECT(t, assoc_array_find(&array, &aa_ops, objs[i]->key) == objs[i]);
	KTEST_EXPECT(t, assoc_array_find(&array, &aa_ops, odd->key) == odd);
	KTEST_EXPECT_EQ(t, count_leaves(&array), 18);
	KTEST_EXPECT(t, aa_delete(&array, odd->key));

	// Deleting one of the 17 (the subtree held no more than 17 with it) collapses the
	// subtree below the shortcut into one new node of leaves.
	settle();
	objects_freed = 0;
	KTEST_EXPECT(t, aa_delete(&array, objs[3]->key));
	settle();
	KTEST_EXPECT_EQ(t, objects_freed, 1);
	KTEST_EXPECT_EQ(t, array.nr_leaves_on_tree, 16);
	struct assoc_array_node *n = NULL;
	if (assoc_array_ptr_is_shortcut(array.root))
		n = assoc_array_ptr_to_node(assoc_array_ptr_to_shortcut(array.root)->next_node);
	else
		n = root_node(&array);
	KTEST_ASSERT(t, n != NULL);
	KTEST_EXPECT_EQ(t, used_slots(n, &leaves), 16);
	KTEST_EXPECT_EQ(t, leaves, 16);
	KTEST_EXPECT_EQ(t, n->nr_leaves_on_branch, 16);
	for (int i = 0; i < 17; i++)
		if (i != 3)
			KTEST_EXPECT(t, assoc_array_find(&array, &aa_ops, objs[i]->key) == objs[i]);

	aa_clear(&array);
	KTEST_EXPECT(t, array.root == NULL);
	KTEST_EXPECT_EQ(t, array.nr_leaves_on_tree, 0);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// Keys first differing at bit 32: the shortcut ends exactly at a word boundary, its one key
// word holds all 32 shared bits, and every key is found through it.
static void shortcut_at_word_boundary(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct assoc_array array;
	struct aa_obj *objs[17];

	ktest_mem_take(&before);
	assoc_array_init(&array);
	for (int i = 0; i < 17; i++) {
		objs[i] = new_obj(0x12345678, i, 0, i);
		KTEST_ASSERT(t, objs[i] && aa_insert(&array, objs[i]) == 0);
	}
	KTEST_ASSERT(t, assoc_array_ptr_is_meta(array.root) && assoc_array_ptr_is_shortcut(array.root));
	struct assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(array.root);
	KTEST_EXPECT_EQ(t, sc->skip_to_level, 32);
	KTEST_EXPECT_EQ(t, sc->index_key[0], 0x12345678);
	for (int i = 0; i < 17; i++)
		KTEST_EXPECT(t, aa_find(&array, 0x12345678, i, 0) == objs[i]);
	KTEST_EXPECT(t, aa_find(&array, 0x12345679, 1, 0) == NULL);

	// A key leaving the path at bit 20 splits the shortcut around a node at level 20.
	struct aa_obj *odd = new_obj(0x12345678 ^ (1 << 21), 1, 0, 99);
	KTEST_ASSERT(t, odd && aa_insert(&array, odd) == 0);
	for (int i = 0; i < 17; i++)
		KTEST_EXPECT(t, aa_find(&array, 0x12345678, i, 0) == objs[i]);
	KTEST_EXPECT(t, aa_find(&array, odd->key[0], 1, 0) == odd);
	assoc_array_destroy(&array, &aa_ops);
	KTEST_EXPECT(t, array.root == NULL);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// A shortcut whose comparison starts at a word boundary (below a node at level 28) and ends
// inside the next word (at 40): only the bits below 40 of that word may be compared.
static void shortcut_from_word_boundary(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct assoc_array array;
	struct aa_obj *objs[18];

	ktest_mem_take(&before);
	assoc_array_init(&array);
	for (int i = 0; i < 16; i++)
		objs[i] = new_obj(0x1234567, 0xab | (i << 8), 0, i);
	objs[16] = new_obj(0x11234567, 0, 0, 16);	// differs at bit 28
	objs[17] = new_obj(0x1234567, 0xab | (5 << 8) | (1 << 12), 0, 17);
	for (int i = 0; i < 18; i++)
		KTEST_ASSERT(t, objs[i] && aa_insert(&array, objs[i]) == 0);

	KTEST_ASSERT(t, assoc_array_ptr_is_shortcut(array.root));
	struct assoc_array_shortcut *top = assoc_array_ptr_to_shortcut(array.root);
	KTEST_EXPECT_EQ(t, top->skip_to_level, 28);
	struct assoc_array_node *n28 = assoc_array_ptr_to_node(top->next_node);
	KTEST_ASSERT(t, assoc_array_ptr_is_meta(n28->slots[0]) && assoc_array_ptr_is_shortcut(n28->slots[0]));
	KTEST_EXPECT_EQ(t, assoc_array_ptr_to_shortcut(n28->slots[0])->skip_to_level, 40);
	for (int i = 0; i < 18; i++)
		KTEST_EXPECT(t, assoc_array_find(&array, &aa_ops, objs[i]->key) == objs[i]);
	KTEST_EXPECT_EQ(t, count_leaves(&array), 18);
	assoc_array_destroy(&array, &aa_ops);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

static bool keep_none(void *, void *)
{
	return false;
}

static bool keep_all(void *object, void *)
{
	((struct aa_obj *)object)->refs++;
	return true;
}

static void gc_and_cancel(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct assoc_array array;
	int leaves;

	ktest_mem_take(&before);
	assoc_array_init(&array);
	KTEST_EXPECT_EQ(t, assoc_array_gc(&array, &aa_ops, keep_none, NULL), 0);
	for (int i = 0; i < 40; i++)
		KTEST_ASSERT(t, aa_insert(&array, new_obj(i * 0x11, i & 3, 0, i)) == 0);

	// Keeping everything keeps the same objects.
	settle();
	objects_freed = 0;
	KTEST_EXPECT_EQ(t, assoc_array_gc(&array, &aa_ops, keep_all, NULL), 0);
	KTEST_EXPECT_EQ(t, objects_freed, 0);
	KTEST_EXPECT_EQ(t, array.nr_leaves_on_tree, 40);
	KTEST_EXPECT_EQ(t, count_leaves(&array), 40);
	for (int i = 0; i < 40; i++)
		KTEST_EXPECT(t, aa_find(&array, i * 0x11, i & 3, 0) != NULL);

	// An edit cancelled leaves the array as it was.
	struct assoc_array_ptr *root = array.root;
	struct aa_obj *extra = new_obj(0xfff, 0, 0, 1000);
	struct assoc_array_edit *edit = assoc_array_insert(&array, &aa_ops, extra->key, extra);
	KTEST_ASSERT(t, !IS_ERR(edit));
	assoc_array_cancel_edit(edit);
	KTEST_EXPECT(t, array.root == root);
	KTEST_EXPECT_EQ(t, array.nr_leaves_on_tree, 40);
	KTEST_EXPECT(t, aa_find(&array, 0xfff, 0, 0) == NULL);
	// The object of an insert edit can be changed before it is applied.
	struct aa_obj *other = new_obj(0xfff, 0, 0, 1001);
	edit = assoc_array_insert(&array, &aa_ops, extra->key, extra);
	KTEST_ASSERT(t, !IS_ERR(edit));
	assoc_array_insert_set_object(edit, other);
	assoc_array_apply_edit(edit);
	KTEST_EXPECT(t, aa_find(&array, 0xfff, 0, 0) == other);
	kfree(extra);

	// Keeping nothing leaves an empty root node.
	KTEST_EXPECT_EQ(t, assoc_array_gc(&array, &aa_ops, keep_none, NULL), 0);
	settle();
	KTEST_EXPECT_EQ(t, objects_freed, 41);
	KTEST_EXPECT_EQ(t, array.nr_leaves_on_tree, 0);
	struct assoc_array_node *n = root_node(&array);
	KTEST_ASSERT(t, n != NULL);
	KTEST_EXPECT_EQ(t, used_slots(n, &leaves), 0);
	KTEST_EXPECT_EQ(t, count_leaves(&array), 0);
	assoc_array_destroy(&array, &aa_ops);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// ---- random runs against a model -------------------------------------------------------------

#define MODEL_MAX 400

static struct aa_obj *model[MODEL_MAX];
static unsigned int model_n;
static unsigned int gc_seed;

static void random_key(struct rnd_state *rnd, unsigned long *key)
{
	u32 r = prandom_u32_state(rnd);

	// Families of keys sharing long prefixes (shortcuts) beside scattered ones.
	switch (r % 4) {
	case 0:
		key[0] = 0xabcd0000 | ((r >> 4) & 0x3f);
		key[1] = 0;
		key[2] = (r >> 10) & 3;
		break;
	case 1:
		key[0] = 0x77777777;
		key[1] = (r >> 4) & 0x1f;
		key[2] = (r >> 12) & 7;
		break;
	case 2:
		key[0] = (r >> 4) & 0xff;
		key[1] = (r >> 12) & 1;
		key[2] = 0;
		break;
	default:
		key[0] = prandom_u32_state(rnd);
		key[1] = prandom_u32_state(rnd);
		key[2] = prandom_u32_state(rnd) & 0xff;
		break;
	}
}

static int model_index(const unsigned long *key)
{
	for (unsigned int i = 0; i < model_n; i++)
		if (!memcmp(model[i]->key, key, sizeof(model[i]->key)))
			return i;
	return -1;
}

static bool odd_hash(const struct aa_obj *o)
{
	return ((o->key[0] * 31 + o->key[1] * 7 + o->key[2] + gc_seed) >> 2) & 1;
}

static bool keep_odd_hash(void *object, void *)
{
	struct aa_obj *o = (struct aa_obj *)object;

	if (!odd_hash(o))
		return false;
	o->refs++;
	return true;
}

static int check_leaf(const void *object, void *data)
{
	int *seen = (int *)data;
	int i = model_index(((const struct aa_obj *)object)->key);

	if (i < 0 || model[i] != object)
		return -1;
	seen[i]++;
	return 0;
}

static void run_against_model(struct ktest *t, u32 seed)
{
	static int seen[MODEL_MAX];
	struct rnd_state rnd = { seed, seed * 5 + 0x12345, seed ^ 0xdeadbeef, seed + 0x80000 };
	struct assoc_array array;
	unsigned long key[KW];
	int freed_expected = 0;

	assoc_array_init(&array);
	model_n = 0;
	settle();
	objects_freed = 0;
	for (int step = 0; step < 4000 && !t->failed; step++) {
		unsigned int op = prandom_u32_state(&rnd) % 16;
		random_key(&rnd, key);
		int i = model_index(key);

		t->checks++;
		if (op < 7 && step < 3200) {
			if (i < 0 && model_n == MODEL_MAX)
				continue;
			struct aa_obj *o = new_obj(key[0], key[1], key[2], step);
			if (!o || aa_insert(&array, o)) {
				ktest_fail(t, __FILE__, __LINE__, "insert failed");
				kfree(o);
				break;
			}
			if (i >= 0) {
				model[i] = o;	// replaced: the old one is freed
				freed_expected++;
			} else {
				model[model_n++] = o;
			}
		} else if (op < 11 || step >= 3200) {
			if (model_n && op % 2) {
				i = prandom_u32_state(&rnd) % model_n;
				memcpy(key, model[i]->key, sizeof(key));
			}
			bool deleted = aa_delete(&array, key);
			if (deleted != (i >= 0))
				ktest_fail(t, __FILE__, __LINE__, "step %d: delete gave %d", step, deleted);
			if (deleted) {
				model[i] = model[--model_n];
				freed_expected++;
			}
		} else if (op < 15) {
			void *found = assoc_array_find(&array, &aa_ops, key);
			if (found != (i >= 0 ? model[i] : NULL))
				ktest_fail(t, __FILE__, __LINE__, "step %d: find gave %p", step, found);
		} else {
			gc_seed = prandom_u32_state(&rnd);
			if (assoc_array_gc(&array, &aa_ops, keep_odd_hash, NULL)) {
				ktest_fail(t, __FILE__, __LINE__, "gc failed");
				break;
			}
			for (unsigned int j = 0; j < model_n;) {
				if (odd_hash(model[j])) {
					j++;
					continue;
				}
				model[j] = model[--model_n];
				freed_expected++;
			}
		}
		// The frees are counted at every hundredth step, after their grace period.
		if (step % 100 == 0)
			settle();
		if (array.nr_leaves_on_tree != model_n ||
		    (step % 100 == 0 && objects_freed != freed_expected)) {
			ktest_fail(t, __FILE__, __LINE__, "step %d: %lu leaves, %u expected; %d freed, %d expected",
				   step, array.nr_leaves_on_tree, model_n, objects_freed, freed_expected);
			break;
		}
		if (step % 100 == 0) {
			memset(seen, 0, sizeof(seen));
			if (assoc_array_iterate(&array, check_leaf, seen))
				ktest_fail(t, __FILE__, __LINE__, "step %d: stray leaf", step);
			for (unsigned int j = 0; j < model_n; j++) {
				if (seen[j] != 1)
					ktest_fail(t, __FILE__, __LINE__, "step %d: leaf seen %d times",
						   step, seen[j]);
				if (assoc_array_find(&array, &aa_ops, model[j]->key) != model[j])
					ktest_fail(t, __FILE__, __LINE__, "step %d: leaf not found", step);
			}
		}
	}
	aa_clear(&array);
	KTEST_EXPECT(t, array.root == NULL);
	settle();
	KTEST_EXPECT_EQ(t, objects_freed, freed_expected + (int)model_n);
}

static void random_against_model(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);

	ktest_mem_take(&before);
	for (u32 seed = 1; seed <= 4 && !t->failed; seed++)
		run_against_model(t, 0x6a09e667 * seed);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

KTEST_SUITE(assoc_array, KTEST_CASE(first_insert_and_replace), KTEST_CASE(shortcut_at_level_8),
	    KTEST_CASE(shortcut_at_word_boundary), KTEST_CASE(shortcut_from_word_boundary),
	    KTEST_CASE(gc_and_cancel),
	    KTEST_CASE(random_against_model));
