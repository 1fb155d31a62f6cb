// Radix trees: the shape after growing and shrinking, insert/lookup/delete/tag/gang lookup at
// the index boundaries 0 and 2^32 - 1, tag summaries, tagged chunks cut at 32 slots, range
// tagging, preloading, and a long random run against a model. Lookups under concurrent writers
// need other CPUs or threads and are left for then.
#include <norvo/ktest.h>
#include <norvo/radix-tree.h>
#include <norvo/random.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/ktest_mem.h>

// Distinct fake items: even numbers (bit 0 clear, bit 1 free for the test to leave alone).
static void *item(unsigned long index)
{
	return (void *)((index << 4) | 0x1000 | 8);
}

static struct radix_tree_node *top_node(struct radix_tree_root *root)
{
	return (struct radix_tree_node *)((unsigned long)root->rnode & ~1UL);
}

static void grow_and_shrink(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	RADIX_TREE(root, GFP_KERNEL);

	ktest_mem_take(&before);
	KTEST_EXPECT_EQ(t, radix_tree_insert(&root, 0, item(0)), 0);
	KTEST_EXPECT_EQ(t, root.height, 0);
	KTEST_EXPECT(t, (void *)root.rnode == item(0));	// held directly
	KTEST_EXPECT(t, radix_tree_lookup(&root, 0) == item(0));
	KTEST_EXPECT(t, radix_tree_lookup(&root, 1) == NULL);

	KTEST_EXPECT_EQ(t, radix_tree_insert(&root, 64, item(64)), 0);
	KTEST_EXPECT_EQ(t, root.height, 2);
	KTEST_EXPECT(t, radix_tree_is_indirect_ptr(root.rnode));
	struct radix_tree_node *top = top_node(&root);
	KTEST_EXPECT_EQ(t, top->path & RADIX_TREE_HEIGHT_MASK, 2);
	KTEST_EXPECT_EQ(t, top->count, 2);
	struct radix_tree_node *leaf0 = (struct radix_tree_node *)top->slots[0];
	KTEST_ASSERT(t, leaf0 != NULL);
	KTEST_EXPECT(t, leaf0->slots[0] == item(0));
	KTEST_EXPECT(t, leaf0->parent == top);
	KTEST_EXPECT_EQ(t, leaf0->path, 1);
	struct radix_tree_node *leaf1 = (struct radix_tree_node *)top->slots[1];
	KTEST_ASSERT(t, leaf1 != NULL);
	KTEST_EXPECT_EQ(t, leaf1->path, 1 | (1 << RADIX_TREE_HEIGHT_SHIFT));

	// An occupied index is refused and left as it was.
	KTEST_EXPECT_EQ(t, radix_tree_insert(&root, 64, item(65)), -EEXIST);
	KTEST_EXPECT(t, radix_tree_lookup(&root, 64) == item(64));
	KTEST_EXPECT_EQ(t, leaf1->count, 1);

	// Beyond the height's maximum: absent.
	KTEST_EXPECT(t, radix_tree_lookup(&root, 4096) == NULL);
	KTEST_EXPECT(t, radix_tree_lookup_slot(&root, 4096) == NULL);

	// Deleting all but index 0 shrinks back to the item in the root.
	KTEST_EXPECT(t, radix_tree_delete(&root, 64) == item(64));
	KTEST_EXPECT_EQ(t, root.height, 0);
	KTEST_EXPECT(t, (void *)root.rnode == item(0));
	KTEST_EXPECT(t, radix_tree_delete(&root, 0) == item(0));
	KTEST_EXPECT(t, root.rnode == NULL);
	KTEST_EXPECT_EQ(t, root.height, 0);

	// The last item of a deeper tree empties the root at once.
	KTEST_EXPECT_EQ(t, radix_tree_insert(&root, 5000, item(5000)), 0);
	KTEST_EXPECT_EQ(t, root.height, 3);
	KTEST_EXPECT(t, radix_tree_delete(&root, 5000) == item(5000));
	KTEST_EXPECT(t, root.rnode == NULL);
	KTEST_EXPECT_EQ(t, root.height, 0);
	KTEST_EXPECT(t, radix_tree_delete(&root, 5000) == NULL);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// Indices 0 and 2^32 - 1 in one tree of the full height.
static void index_boundaries(struct ktest *t)
{
	const unsigned long top = 0xffffffffUL;
	RADIX_TREE(root, GFP_KERNEL);
	void *results[4];
	unsigned long indices[4];
	void **slots[4];

	KTEST_EXPECT_EQ(t, radix_tree_insert(&root, top, item(7)), 0);
	KTEST_EXPECT_EQ(t, root.height, 6);
	KTEST_EXPECT_EQ(t, radix_tree_insert(&root, 0, item(0)), 0);
	KTEST_EXPECT_EQ(t, root.height, 6);
	KTEST_EXPECT(t, radix_tree_lookup(&root, top) == item(7));
	KTEST_EXPECT(t, radix_tree_lookup(&root, 0) == item(0));
	KTEST_EXPECT(t, radix_tree_lookup(&root, top - 1) == NULL);
	KTEST_EXPECT(t, radix_tree_lookup(&root, 1) == NULL);

	KTEST_EXPECT_EQ(t, radix_tree_gang_lookup(&root, results, 0, 4), 2);
	KTEST_EXPECT(t, results[0] == item(0) && results[1] == item(7));
	KTEST_EXPECT_EQ(t, radix_tree_gang_lookup(&root, results, 1, 4), 1);
	KTEST_EXPECT(t, results[0] == item(7));
	KTEST_EXPECT_EQ(t, radix_tree_gang_lookup(&root, results, top, 4), 1);
	KTEST_EXPECT_EQ(t, radix_tree_gang_lookup_slot(&root, slots, indices, 0, 4), 2);
	KTEST_EXPECT_EQ(t, indices[0], 0);
	KTEST_EXPECT_EQ(t, indices[1], top);
	KTEST_EXPECT(t, *slots[1] == item(7));

	KTEST_EXPECT(t, radix_tree_tag_set(&root, top, 2) == item(7));
	KTEST_EXPECT(t, radix_tree_tag_set(&root, 0, 0) == item(0));
	KTEST_EXPECT_EQ(t, radix_tree_tag_get(&root, top, 2), 1);
	KTEST_EXPECT_EQ(t, radix_tree_tag_get(&root, top, 0), 0);
	KTEST_EXPECT_EQ(t, radix_tree_tag_get(&root, 0, 0), 1);
	KTEST_EXPECT_EQ(t, radix_tree_gang_lookup_tag(&root, results, 0, 4, 2), 1);
	KTEST_EXPECT(t, results[0] == item(7));
	KTEST_EXPECT_EQ(t, radix_tree_gang_lookup_tag(&root, results, top, 4, 2), 1);
	KTEST_EXPECT_EQ(t, radix_tree_gang_lookup_tag(&root, results, 1, 4, 0), 0);
	KTEST_EXPECT_EQ(t, radix_tree_gang_lookup_tag_slot(&root, slots, 0, 4, 0), 1);
	KTEST_EXPECT(t, *slots[0] == item(0));

	KTEST_EXPECT_EQ(t, radix_tree_locate_item(&root, item(7)), top);
	KTEST_EXPECT_EQ(t, radix_tree_locate_item(&root, item(0)), 0);
	KTEST_EXPECT_EQ(t, radix_tree_locate_item(&root, item(3)), -1UL);

	// A contiguous walk stops at the first hole.
	struct radix_tree_iter iter;
	void **slot;
	unsigned int seen = 0;
	radix_tree_for_each_contig(slot, &root, &iter, 0)
		seen++;
	KTEST_EXPECT_EQ(t, seen, 1);

	KTEST_EXPECT(t, radix_tree_delete(&root, top) == item(7));
	KTEST_EXPECT(t, !radix_tree_tagged(&root, 2));
	KTEST_EXPECT(t, radix_tree_tagged(&root, 0));
	KTEST_EXPECT_EQ(t, root.height, 0);	// only index 0 left
	KTEST_EXPECT(t, radix_tree_delete(&root, 0) == item(0));
	KTEST_EXPECT(t, !radix_tree_tagged(&root, 0));
	KTEST_EXPECT(t, root.rnode == NULL);
}

static void tags_and_summaries(struct ktest *t)
{
	RADIX_TREE(root, GFP_KERNEL);

	for (unsigned long i = 0; i < 300; i += 3)
		KTEST_ASSERT(t, radix_tree_insert(&root, i, item(i)) == 0);
	KTEST_EXPECT(t, !radix_tree_tagged(&root, 1));
	KTEST_EXPECT(t, radix_tree_tag_set(&root, 150, 1) == item(150));
	KTEST_EXPECT(t, radix_tree_tag_set(&root, 297, 1) == item(297));
	KTEST_EXPECT(t, radix_tree_tagged(&root, 1));
	KTEST_EXPECT_EQ(t, radix_tree_tag_get(&root, 150, 1), 1);
	KTEST_EXPECT_EQ(t, radix_tree_tag_get(&root, 153, 1), 0);
	KTEST_EXPECT_EQ(t, radix_tree_tag_get(&root, 100000, 1), 0);	// beyond the tree

	// Clearing one leaves the summary while the other remains.
	KTEST_EXPECT(t, radix_tree_tag_clear(&root, 150, 1) == item(150));
	KTEST_EXPECT(t, radix_tree_tagged(&root, 1));
	KTEST_EXPECT(t, radix_tree_tag_clear(&root, 151, 1) == NULL);	// no item
	// Deleting a tagged item clears the tag on its way out.
	KTEST_EXPECT(t, radix_tree_delete(&root, 297) == item(297));
	KTEST_EXPECT(t, !radix_tree_tagged(&root, 1));
	struct radix_tree_node *top = top_node(&root);
	for (unsigned int w = 0; w < RADIX_TREE_TAG_LONGS; w++)
		KTEST_EXPECT_EQ(t, top->tags[1][w], 0);

	// delete_item removes only a matching item.
	KTEST_EXPECT(t, radix_tree_delete_item(&root, 30, item(33)) == NULL);
	KTEST_EXPECT(t, radix_tree_lookup(&root, 30) == item(30));
	KTEST_EXPECT(t, radix_tree_delete_item(&root, 30, item(30)) == item(30));

	// A slot found under the lock can be given a new item.
	void **slot = radix_tree_lookup_slot(&root, 60);
	KTEST_ASSERT(t, slot != NULL);
	radix_tree_replace_slot(slot, item(61));
	KTEST_EXPECT(t, radix_tree_lookup(&root, 60) == item(61));

	for (unsigned long i = 0; i < 300; i += 3)
		radix_tree_delete(&root, i);
	KTEST_EXPECT(t, root.rnode == NULL);
}

static void gang_lookups(struct ktest *t)
{
	static const unsigned long present[] = { 3, 7, 100 };
	RADIX_TREE(root, GFP_KERNEL);
	void *results[8];

	for (unsigned long i : present)
		radix_tree_insert(&root, i, item(i));
	KTEST_EXPECT_EQ(t, radix_tree_gang_lookup(&root, results, 5, 2), 2);
	KTEST_EXPECT(t, results[0] == item(7) && results[1] == item(100));
	KTEST_EXPECT_EQ(t, radix_tree_gang_lookup(&root, results, 0, 0), 0);
	KTEST_EXPECT_EQ(t, radix_tree_gang_lookup(&root, results, 101, 8), 0);
	for (unsigned long i : present)
		radix_tree_delete(&root, i);

	// Tagged items on both sides of the 32-slot cut of a tagged chunk, and in the next leaf.
	static const unsigned long tagged[] = { 10, 31, 32, 33, 63, 64, 200 };
	for (unsigned long i = 0; i < 256; i++)
		radix_tree_insert(&root, i, item(i));
	for (unsigned long i : tagged)
		radix_tree_tag_set(&root, i, 0);
	KTEST_EXPECT_EQ(t, radix_tree_gang_lookup_tag(&root, results, 0, 8, 0), 7);
	for (unsigned int i = 0; i < ARRAY_SIZE(tagged); i++)
		KTEST_EXPECT(t, results[i] == item(tagged[i]));
	KTEST_EXPECT_EQ(t, radix_tree_gang_lookup_tag(&root, results, 32, 3, 0), 3);
	KTEST_EXPECT(t, results[0] == item(32) && results[2] == item(63));

	// The chunks themselves: from 0 the first ends at 32; from 40 one runs to the leaf's end.
	struct radix_tree_iter iter;
	void **slot;
	radix_tree_iter_init(&iter, 0);
	slot = radix_tree_next_chunk(&root, &iter, RADIX_TREE_ITER_TAGGED | 0);
	KTEST_ASSERT(t, slot != NULL);
	KTEST_EXPECT_EQ(t, iter.index, 10);
	KTEST_EXPECT_EQ(t, iter.next_index, 42);
	KTEST_EXPECT_EQ(t, iter.tags, 1UL | (1UL << 21) | (1UL << 22) | (1UL << 23));
	radix_tree_iter_init(&iter, 40);
	slot = radix_tree_next_chunk(&root, &iter, RADIX_TREE_ITER_TAGGED | 0);
	KTEST_EXPECT_EQ(t, iter.index, 63);
	KTEST_EXPECT_EQ(t, iter.next_index, 64);
	KTEST_EXPECT_EQ(t, iter.tags, 1);

	unsigned int n = 0;
	radix_tree_for_each_tagged(slot, &root, &iter, 0, 0) {
		KTEST_EXPECT_EQ(t, iter.index, tagged[n]);
		n++;
	}
	KTEST_EXPECT_EQ(t, n, 7);
	n = 0;
	radix_tree_for_each_contig(slot, &root, &iter, 100)
		n++;
	KTEST_EXPECT_EQ(t, n, 156);
	for (unsigned long i = 0; i < 256; i++)
		radix_tree_delete(&root, i);
	KTEST_EXPECT(t, root.rnode == NULL && !radix_tree_tagged(&root, 0));
}

static void range_tagging(struct ktest *t)
{
	RADIX_TREE(root, GFP_KERNEL);
	unsigned long first;

	for (unsigned long i = 0; i < 200; i += 10)
		radix_tree_insert(&root, i, item(i));
	for (unsigned long i = 50; i <= 150; i += 10)
		radix_tree_tag_set(&root, i, 0);

	// One at a time: first_index ends just after the item tagged.
	first = 0;
	KTEST_EXPECT_EQ(t, radix_tree_range_tag_if_tagged(&root, &first, 199, 1, 0, 2), 1);
	KTEST_EXPECT_EQ(t, first, 51);
	KTEST_EXPECT_EQ(t, radix_tree_tag_get(&root, 50, 2), 1);
	KTEST_EXPECT_EQ(t, radix_tree_tag_get(&root, 60, 2), 0);
	KTEST_EXPECT(t, radix_tree_tagged(&root, 2));

	// The rest of a range that ends inside the tagged run.
	KTEST_EXPECT_EQ(t, radix_tree_range_tag_if_tagged(&root, &first, 120, 100, 0, 2), 7);
	for (unsigned long i = 50; i <= 150; i += 10)
		KTEST_EXPECT_EQ(t, radix_tree_tag_get(&root, i, 2), i <= 120);
	KTEST_EXPECT_GT(t, first, 120);

	// Nothing to do: an empty range, nr_to_tag 0, or a source tag nobody has.
	first = 130;
	KTEST_EXPECT_EQ(t, radix_tree_range_tag_if_tagged(&root, &first, 120, 10, 0, 2), 0);
	KTEST_EXPECT_EQ(t, radix_tree_range_tag_if_tagged(&root, &first, 199, 0, 0, 2), 0);
	KTEST_EXPECT_EQ(t, radix_tree_range_tag_if_tagged(&root, &first, 199, 10, 1, 2), 0);
	KTEST_EXPECT_EQ(t, first, 200);

	// A tree of height 0 tags its root item.
	RADIX_TREE(small, GFP_KERNEL);
	radix_tree_insert(&small, 0, item(0));
	radix_tree_tag_set(&small, 0, 1);
	first = 0;
	KTEST_EXPECT_EQ(t, radix_tree_range_tag_if_tagged(&small, &first, 100, 5, 1, 0), 1);
	KTEST_EXPECT_EQ(t, radix_tree_tag_get(&small, 0, 0), 1);
	KTEST_EXPECT_EQ(t, first, 1);
	radix_tree_delete(&small, 0);
	KTEST_EXPECT(t, !radix_tree_tagged(&small, 0) && !radix_tree_tagged(&small, 1));

	for (unsigned long i = 0; i < 200; i += 10)
		radix_tree_delete(&root, i);
}

static unsigned long cache_in_use(struct ktest *t, const char *name)
{
	KTEST_MEM_SNAPSHOT(s);

	ktest_mem_take(&s);
	return ktest_mem_objects(t, &s, name);
}

// An insertion that may not sleep takes its nodes from the preload: the cache hands out none.
static void preloaded_insert(struct ktest *t)
{
	RADIX_TREE(root, GFP_ATOMIC);
	int count = preempt_count();

	KTEST_ASSERT(t, radix_tree_preload(GFP_KERNEL) == 0);
	KTEST_EXPECT_EQ(t, preempt_count(), count); // preemption-disable does not count here
	unsigned long nodes = cache_in_use(t, "radix_tree_node");
	KTEST_EXPECT_EQ(t, radix_tree_insert(&root, 0xfffffffful, item(1)), 0);
	KTEST_EXPECT_EQ(t, radix_tree_insert(&root, 0, item(2)), 0);
	KTEST_EXPECT_EQ(t, cache_in_use(t, "radix_tree_node"), nodes);
	radix_tree_preload_end();
	KTEST_EXPECT_EQ(t, preempt_count(), count);

	KTEST_EXPECT_EQ(t, radix_tree_maybe_preload(GFP_ATOMIC), 0);
	KTEST_EXPECT_EQ(t, preempt_count(), count); // preemption-disable does not count here
	radix_tree_preload_end();
	KTEST_EXPECT_EQ(t, radix_tree_maybe_preload(GFP_KERNEL), 0);
	radix_tree_preload_end();
	KTEST_EXPECT_EQ(t, preempt_count(), count);

	radix_tree_delete(&root, 0xfffffffful);
	radix_tree_delete(&root, 0);
	KTEST_EXPECT(t, root.rnode == NULL);
}

// A node is handed out as its constructor left it, whatever the preload's or the root's mask:
// zeroed, its list head for the tree's users would be no list at all.
static void nodes_keep_their_empty_list(struct ktest *t)
{
	static const gfp_t masks[] = { GFP_KERNEL | __GFP_ZERO, GFP_KERNEL };

	for (gfp_t mask : masks) {
		RADIX_TREE(root, GFP_ATOMIC | __GFP_ZERO);
		struct radix_tree_node *node = NULL;

		radix_tree_preloads_drain();
		KTEST_ASSERT(t, radix_tree_preload(mask) == 0);
		// A node from the preload, then one straight from the cache with the root's mask.
		KTEST_EXPECT_EQ(t, radix_tree_insert(&root, 1, item(1)), 0);
		radix_tree_preload_end();
		radix_tree_preloads_drain();
		KTEST_EXPECT_EQ(t, radix_tree_insert(&root, 1ul << 12, item(2)), 0);
		static const unsigned long indices[] = { 1, 1ul << 12 };
		for (unsigned long index : indices) {
			__radix_tree_lookup(&root, index, &node, NULL);
			KTEST_ASSERT(t, node);
			KTEST_EXPECT_MSG(t, list_empty(&node->private_list), "mask %#x, index %lu",
					 (unsigned)mask, index);
		}
		radix_tree_delete(&root, 1);
		radix_tree_delete(&root, 1ul << 12);
		KTEST_EXPECT(t, root.rnode == NULL);
	}
}

// ---- random run against a model ---------------------------------------------------------------

#define MODEL_MAX 600

struct model_entry {
	unsigned long index;
	unsigned int tags;
};

static unsigned int model_n;
static struct model_entry model[MODEL_MAX];

static unsigned int model_find(unsigned long index)
{
	unsigned int i = 0;

	while (i < model_n && model[i].index < index)
		i++;
	return i;
}

static unsigned long random_index(struct rnd_state *rnd)
{
	u32 r = prandom_u32_state(rnd);

	switch (r % 4) {
	case 0:
		return r >> 22;			// dense near 0
	case 1:
		return 0xffffffffUL - (r >> 24);	// near the top
	case 2:
		return (r >> 8) << 6;		// leaf starts
	default:
		return prandom_u32_state(rnd);
	}
}

static void random_against_model(struct ktest *t)
{
	struct rnd_state rnd = { 0x1b873593, 0xcc9e2d51, 0xe6546b64, 0x85ebca6b };
	KTEST_MEM_SNAPSHOT(before);
	RADIX_TREE(root, GFP_KERNEL);
	void *results[16];

	ktest_mem_take(&before);
	model_n = 0;
	for (int step = 0; step < 8000 && !t->failed; step++) {
		unsigned long index = random_index(&rnd);
		unsigned int op = prandom_u32_state(&rnd) % 10, i = model_find(index);
		bool present = i < model_n && model[i].index == index;
		unsigned int tag = prandom_u32_state(&rnd) % RADIX_TREE_MAX_TAGS;

		t->checks++;
		if (op < 4 && step < 6000) {
			int err = radix_tree_insert(&root, index, item(index));
			if (err != (present ? -EEXIST : (model_n < MODEL_MAX ? 0 : err)))
				ktest_fail(t, __FILE__, __LINE__, "insert %lx gave %d", index, err);
			if (!err) {
				memmove(&model[i + 1], &model[i], (model_n - i) * sizeof(model[0]));
				model[i].index = index;
				model[i].tags = 0;
				model_n++;
				if (model_n == MODEL_MAX)
					radix_tree_delete(&root, model[--model_n].index);
			}
		} else if (op < 6 || step >= 6000) {
			if (model_n && op % 2) {
				i = prandom_u32_state(&rnd) % model_n;
				index = model[i].index;
				present = true;
			}
			if (radix_tree_delete(&root, index) != (present ? item(index) : NULL))
				ktest_fail(t, __FILE__, __LINE__, "delete %lx", index);
			if (present) {
				memmove(&model[i], &model[i + 1], (model_n - i - 1) * sizeof(model[0]));
				model_n--;
			}
		} else if (op < 8) {
			if (!present)
				continue;
			if (op == 6) {
				radix_tree_tag_set(&root, index, tag);
				model[i].tags |= 1U << tag;
			} else {
				radix_tree_tag_clear(&root, index, tag);
				model[i].tags &= ~(1U << tag);
			}
		} else {
			// Plain or tagged gang lookup from index against the model.
			bool tagged = op == 9;
			unsigned int n = tagged ?
				radix_tree_gang_lookup_tag(&root, results, index, 16, tag) :
				radix_tree_gang_lookup(&root, results, index, 16);
			unsigned int k = 0;
			for (unsigned int j = i; j < model_n && k < 16; j++) {
				if (tagged && !(model[j].tags & (1U << tag)))
					continue;
				if (k >= n || results[k] != item(model[j].index))
					ktest_fail(t, __FILE__, __LINE__, "step %d: gang result %u", step, k);
				k++;
			}
			if (k != n)
				ktest_fail(t, __FILE__, __LINE__, "step %d: %u results, %u expected", step, n, k);
		}
		if (step % 97 == 0) {
			for (unsigned int tg = 0; tg < RADIX_TREE_MAX_TAGS; tg++) {
				bool any = false;
				for (unsigned int j = 0; j < model_n; j++)
					any |= (model[j].tags >> tg) & 1;
				if (radix_tree_tagged(&root, tg) != any)
					ktest_fail(t, __FILE__, __LINE__, "step %d: tag %u summary", step, tg);
			}
			for (unsigned int j = 0; j < model_n; j++) {
				if (radix_tree_lookup(&root, model[j].index) != item(model[j].index) ||
				    (unsigned int)radix_tree_tag_get(&root, model[j].index, tag) !=
					    ((model[j].tags >> tag) & 1))
					ktest_fail(t, __FILE__, __LINE__, "step %d: entry %lx", step,
						   model[j].index);
			}
		}
	}
	while (model_n)
		radix_tree_delete(&root, model[--model_n].index);
	KTEST_EXPECT(t, root.rnode == NULL && root.height == 0);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

KTEST_SUITE(radix_tree, KTEST_CASE(grow_and_shrink), KTEST_CASE(index_boundaries),
	    KTEST_CASE(tags_and_summaries), KTEST_CASE(gang_lookups), KTEST_CASE(range_tagging),
	    KTEST_CASE(preloaded_insert), KTEST_CASE(nodes_keep_their_empty_list),
	    KTEST_CASE(random_against_model));
