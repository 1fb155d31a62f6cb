// Associative arrays (see assoc_array.h and assoc_array_priv.h).
//
// A level is a bit position in the index key; the segment of a key at level L is
// (chunk(L) >> (L mod 32)) & 15. A node at level L sorts its metadata by segment (a child node
// or shortcut sits in the slot of its segment) but keeps leaves in any free slot; a leaf whose
// segment slot holds metadata never stays in the node. nr_leaves_on_branch counts the leaves
// below each node.
//
// Writers are serialised by the user. Readers walk under RCU: every pointer they follow is
// loaded once, new records are fully built before an edit publishes them, and replaced records
// are freed only after a grace period. Walks are iterative: keys may be long and the tree deep.
#include <norvo/assoc_array_priv.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/bug.h>
#include <norvo/rcupdate.h>
#include <asm/barrier.h>

static_assert(alignof(struct assoc_array_node) >= 4 && alignof(struct assoc_array_shortcut) >= 4,
	      "metadata records carry two tag bits in their addresses");

static inline unsigned long segment_of(unsigned long chunk, int level)
{
	return (chunk >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK;
}

// Words of shortcut key needed to hold bits [0, level).
static inline size_t key_words(int level)
{
	return round_up((unsigned int)level, ASSOC_ARRAY_KEY_CHUNK_SIZE) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
}

// Clears the bits at and above level in a shortcut key's last word. A level that is a multiple
// of 32 ends exactly at a word boundary: the last word is whole, as the walk compares it whole.
static void blank_key_tail(unsigned long *index_key, size_t keylen, int level)
{
	if (level & ASSOC_ARRAY_KEY_CHUNK_MASK)
		index_key[keylen - 1] &= ~(ULONG_MAX << (level & ASSOC_ARRAY_KEY_CHUNK_MASK));
}

static struct assoc_array_shortcut *shortcut_alloc(size_t keylen)
{
	return (struct assoc_array_shortcut *)kzalloc(
		sizeof(struct assoc_array_shortcut) + keylen * sizeof(unsigned long), GFP_KERNEL);
}

static struct assoc_array_node *node_alloc(void)
{
	return (struct assoc_array_node *)kzalloc(sizeof(struct assoc_array_node), GFP_KERNEL);
}

static void meta_free(struct assoc_array_ptr *ptr)
{
	kfree((void *)__assoc_array_ptr_to_meta(ptr));
}

// ---- iteration ----------------------------------------------------------------------------------

// Calls iterator on every leaf below root, stopping when a back pointer leads to stop. Each node
// is passed twice: its leaves first, then its metadata slots in order. Coming back up, the walk
// continues at the parent's next slot; a node replaced meanwhile is still left at the right
// place, as a part of the key space never changes slot.
static int assoc_array_subtree_iterate(const struct assoc_array_ptr *root,
				       const struct assoc_array_ptr *stop,
				       int (*iterator)(const void *leaf, void *iterator_data),
				       void *iterator_data)
{
	const struct assoc_array_ptr *cursor = root, *ptr, *parent;
	const struct assoc_array_shortcut *shortcut;
	const struct assoc_array_node *node;
	unsigned long has_meta;
	int slot, ret;

begin_node:
	if (assoc_array_ptr_is_shortcut(cursor)) {
		shortcut = assoc_array_ptr_to_shortcut(cursor);
		cursor = READ_ONCE(shortcut->next_node);
	}
	node = assoc_array_ptr_to_node(cursor);

	has_meta = 0;
	for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		ptr = READ_ONCE(node->slots[slot]);
		has_meta |= (unsigned long)ptr;
		if (ptr && assoc_array_ptr_is_leaf(ptr)) {
			ret = iterator(assoc_array_ptr_to_leaf(ptr), iterator_data);
			if (ret)
				return ret;
		}
	}
	if (!(has_meta & ASSOC_ARRAY_PTR_META_TYPE))
		goto finished_node;
	slot = 0;

continue_node:
	node = assoc_array_ptr_to_node(cursor);
	for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		ptr = READ_ONCE(node->slots[slot]);
		if (assoc_array_ptr_is_meta(ptr)) {
			cursor = ptr;
			goto begin_node;
		}
	}

finished_node:
	parent = READ_ONCE(node->back_pointer);
	slot = node->parent_slot;
	if (parent == stop)
		return 0;
	if (assoc_array_ptr_is_shortcut(parent)) {
		shortcut = assoc_array_ptr_to_shortcut(parent);
		parent = READ_ONCE(shortcut->back_pointer);
		slot = shortcut->parent_slot;
		if (parent == stop)
			return 0;
	}
	cursor = parent;
	slot++;
	goto continue_node;
}

int assoc_array_iterate(const struct assoc_array *array,
			int (*iterator)(const void *object, void *iterator_data),
			void *iterator_data)
{
	struct assoc_array_ptr *root = READ_ONCE(array->root);

	if (!root)
		return 0;
	return assoc_array_subtree_iterate(root, NULL, iterator, iterator_data);
}

// ---- walking to a key ---------------------------------------------------------------------------

enum assoc_array_walk_status {
	assoc_array_walk_tree_empty = 0,
	assoc_array_walk_found_terminal_node = 1,
	assoc_array_walk_found_wrong_shortcut = 2,
};

struct assoc_array_walk_result {
	struct {
		struct assoc_array_node *node; // where the key's leaf is or would go
		int level;
		int slot;
	} terminal_node;
	struct {
		struct assoc_array_shortcut *shortcut;
		int level;
		int sc_level;
		unsigned long sc_segments;
		unsigned long dissimilarity;
	} wrong_shortcut;
};

static enum assoc_array_walk_status assoc_array_walk(const struct assoc_array *array,
						     const struct assoc_array_ops *ops,
						     const void *index_key,
						     struct assoc_array_walk_result *result)
{
	struct assoc_array_shortcut *shortcut;
	struct assoc_array_ptr *cursor, *ptr;
	unsigned long sc_segments, dissimilarity, segments;
	struct assoc_array_node *node;
	int level, sc_level, next_sc_level, slot;

	cursor = READ_ONCE(array->root);
	if (!cursor)
		return assoc_array_walk_tree_empty;
	level = 0;

jumped:
	segments = ops->get_key_chunk(index_key, level);
	if (assoc_array_ptr_is_shortcut(cursor))
		goto follow_shortcut;

consider_node:
	node = assoc_array_ptr_to_node(cursor);
	slot = segment_of(segments, level);
	ptr = READ_ONCE(node->slots[slot]);
	if (!assoc_array_ptr_is_meta(ptr)) {
		// Empty or a leaf: the key's leaf is in this node if anywhere.
		result->terminal_node.node = node;
		result->terminal_node.level = level;
		result->terminal_node.slot = slot;
		return assoc_array_walk_found_terminal_node;
	}
	if (assoc_array_ptr_is_node(ptr)) {
		cursor = ptr;
		level += ASSOC_ARRAY_LEVEL_STEP;
		if ((level & ASSOC_ARRAY_KEY_CHUNK_MASK) != 0)
			goto consider_node;
		goto jumped;
	}
	cursor = ptr;

follow_shortcut:
	// Compare the key with the shortcut's a word at a time up to where the shortcut leads.
	shortcut = assoc_array_ptr_to_shortcut(cursor);
	sc_level = level + ASSOC_ARRAY_LEVEL_STEP;
	BUG_ON(sc_level > shortcut->skip_to_level);
	do {
		int word_end = round_down(sc_level, ASSOC_ARRAY_KEY_CHUNK_SIZE) +
			       ASSOC_ARRAY_KEY_CHUNK_SIZE;

		if ((sc_level & ASSOC_ARRAY_KEY_CHUNK_MASK) == 0)
			segments = ops->get_key_chunk(index_key, sc_level);
		sc_segments = shortcut->index_key[sc_level >> ASSOC_ARRAY_KEY_CHUNK_SHIFT];
		dissimilarity = segments ^ sc_segments;

		if (word_end > shortcut->skip_to_level) {
			// The last word: only the bits below the shortcut's end count.
			int shift = shortcut->skip_to_level & ASSOC_ARRAY_KEY_CHUNK_MASK;
			dissimilarity &= ~(ULONG_MAX << shift);
			next_sc_level = shortcut->skip_to_level;
		} else {
			next_sc_level = word_end;
		}

		if (dissimilarity != 0) {
			result->wrong_shortcut.shortcut = shortcut;
			result->wrong_shortcut.level = level;
			result->wrong_shortcut.sc_level = sc_level;
			result->wrong_shortcut.sc_segments = sc_segments;
			result->wrong_shortcut.dissimilarity = dissimilarity;
			return assoc_array_walk_found_wrong_shortcut;
		}
		sc_level = next_sc_level;
	} while (sc_level < shortcut->skip_to_level);

	cursor = READ_ONCE(shortcut->next_node);
	if (((level ^ sc_level) & ~ASSOC_ARRAY_KEY_CHUNK_MASK) != 0) {
		level = sc_level;
		goto jumped;
	}
	level = sc_level;
	goto consider_node;
}

void *assoc_array_find(const struct assoc_array *array, const struct assoc_array_ops *ops,
		       const void *index_key)
{
	struct assoc_array_walk_result result;
	const struct assoc_array_node *node;

	if (assoc_array_walk(array, ops, index_key, &result) !=
	    assoc_array_walk_found_terminal_node)
		return NULL;

	node = result.terminal_node.node;
	for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		const struct assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);

		if (ptr && assoc_array_ptr_is_leaf(ptr)) {
			void *leaf = assoc_array_ptr_to_leaf(ptr);
			if (ops->compare_object(leaf, index_key))
				return leaf;
		}
	}
	return NULL;
}

// ---- destruction ----------------------------------------------------------------------------------

// Frees every node and shortcut below root and, with ops, every leaf. Only for a subtree no
// reader can reach. A shortcut whose target was never filled in (a partial copy) ends there.
static void assoc_array_destroy_subtree(struct assoc_array_ptr *root,
					const struct assoc_array_ops *ops)
{
	struct assoc_array_ptr *cursor = root, *parent = NULL;
	struct assoc_array_shortcut *shortcut;
	struct assoc_array_node *node;
	int slot = -1;

	if (!cursor)
		return;

move_to_meta:
	if (assoc_array_ptr_is_shortcut(cursor)) {
		shortcut = assoc_array_ptr_to_shortcut(cursor);
		BUG_ON(shortcut->back_pointer != parent);
		BUG_ON(slot != -1 && shortcut->parent_slot != slot);
		if (!shortcut->next_node) {
			parent = shortcut->back_pointer;
			slot = shortcut->parent_slot;
			kfree(shortcut);
			if (!parent)
				return;
			node = assoc_array_ptr_to_node(parent);
			cursor = parent;
			slot++;
			goto continue_node;
		}
		parent = cursor;
		cursor = shortcut->next_node;
		slot = -1;
		BUG_ON(!assoc_array_ptr_is_meta(cursor) || !assoc_array_ptr_is_node(cursor));
	}

	node = assoc_array_ptr_to_node(cursor);
	BUG_ON(node->back_pointer != parent);
	BUG_ON(slot != -1 && node->parent_slot != slot);
	slot = 0;

continue_node:
	for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		struct assoc_array_ptr *ptr = node->slots[slot];

		if (!ptr)
			continue;
		if (assoc_array_ptr_is_meta(ptr)) {
			parent = cursor;
			cursor = ptr;
			goto move_to_meta;
		}
		if (ops)
			ops->free_object(assoc_array_ptr_to_leaf(ptr));
	}

	parent = node->back_pointer;
	slot = node->parent_slot;
	kfree(node);
	if (!parent)
		return;

	if (assoc_array_ptr_is_shortcut(parent)) {
		shortcut = assoc_array_ptr_to_shortcut(parent);
		BUG_ON(shortcut->next_node != cursor);
		cursor = parent;
		parent = shortcut->back_pointer;
		slot = shortcut->parent_slot;
		kfree(shortcut);
		if (!parent)
			return;
		BUG_ON(!assoc_array_ptr_is_node(parent));
	}

	cursor = parent;
	node = assoc_array_ptr_to_node(cursor);
	slot++;
	goto continue_node;
}

void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_ops *ops)
{
	assoc_array_destroy_subtree(array->root, ops);
	array->root = NULL;
	array->nr_leaves_on_tree = 0;
}

// ---- insertion ------------------------------------------------------------------------------------

static bool assoc_array_insert_in_empty_tree(struct assoc_array_edit *edit)
{
	struct assoc_array_node *new_n0 = node_alloc();

	if (!new_n0)
		return false;
	edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
	edit->leaf_p = &new_n0->slots[0];
	edit->adjust_count_on = new_n0;
	edit->set[0].ptr = &edit->array->root;
	edit->set[0].to = assoc_array_node_to_ptr(new_n0);
	return true;
}

// Where a replacement for node must be linked: the root, the parent node's slot, or the parent
// shortcut's target.
static struct assoc_array_ptr **assoc_array_link_of(struct assoc_array *array,
						    const struct assoc_array_node *node)
{
	struct assoc_array_ptr *ptr = node->back_pointer;

	if (!ptr)
		return &array->root;
	if (assoc_array_ptr_is_node(ptr))
		return &assoc_array_ptr_to_node(ptr)->slots[node->parent_slot];
	return &assoc_array_ptr_to_shortcut(ptr)->next_node;
}

// Fills the segment cache for the node's slots at level; 0xff marks metadata.
static bool fill_segment_cache(struct assoc_array_edit *edit, const struct assoc_array_ops *ops,
			       const struct assoc_array_node *node, int level)
{
	bool have_meta = false;

	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		struct assoc_array_ptr *ptr = node->slots[i];

		if (assoc_array_ptr_is_meta(ptr)) {
			edit->segment_cache[i] = 0xff;
			have_meta = true;
			continue;
		}
		edit->segment_cache[i] =
			segment_of(ops->get_object_key_chunk(assoc_array_ptr_to_leaf(ptr), level), level);
	}
	return have_meta;
}

// Replaces a full node by new_n0, moving the leaves of one shared segment into new_n1 below it.
// segment_cache describes the node's slots and, in entry 16, the new key.
static void assoc_array_split_node(struct assoc_array_edit *edit, struct assoc_array_node *node,
				   struct assoc_array_node *new_n0, struct assoc_array_node *new_n1)
{
	int i, j, slot = 0, free_slot, next_slot;

	new_n0->nr_leaves_on_branch = node->nr_leaves_on_branch;
	new_n1->nr_leaves_on_branch = 0;

	// Two of the 17 leaves (16 old and the new) share a segment: a leaf whose segment slot
	// holds metadata cannot be in this node, so the leaves have fewer free segments than
	// there are leaves.
	for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		slot = edit->segment_cache[i];
		if (slot == 0xff)
			continue;
		for (j = i + 1; j < ASSOC_ARRAY_FAN_OUT + 1; j++)
			if (edit->segment_cache[j] == slot)
				goto found;
	}
	BUG();
found:
	BUG_ON(slot >= ASSOC_ARRAY_FAN_OUT);
	new_n1->parent_slot = slot;

	// Metadata keeps its slots.
	for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
		new_n0->slots[i] = assoc_array_ptr_is_meta(node->slots[i]) ? node->slots[i] : NULL;
	BUG_ON(new_n0->slots[slot] != NULL);
	new_n0->slots[slot] = assoc_array_node_to_ptr(new_n1);

	free_slot = -1;
	next_slot = 0;
	for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		if (assoc_array_ptr_is_meta(node->slots[i]))
			continue;
		if (edit->segment_cache[i] == slot) {
			new_n1->slots[next_slot++] = node->slots[i];
			new_n1->nr_leaves_on_branch++;
		} else {
			do
				free_slot++;
			while (new_n0->slots[free_slot]);
			new_n0->slots[free_slot] = node->slots[i];
		}
	}

	if (edit->segment_cache[ASSOC_ARRAY_FAN_OUT] != slot) {
		do
			free_slot++;
		while (new_n0->slots[free_slot]);
		edit->leaf_p = &new_n0->slots[free_slot];
		edit->adjust_count_on = new_n0;
	} else {
		edit->leaf_p = &new_n1->slots[next_slot++];
		edit->adjust_count_on = new_n1;
	}
	BUG_ON(next_slot <= 1);

	// The old node's children move under new_n0.
	edit->set_backpointers_to = assoc_array_node_to_ptr(new_n0);
	for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		struct assoc_array_ptr *ptr;

		if (edit->segment_cache[i] != 0xff)
			continue;
		ptr = node->slots[i];
		BUG_ON(assoc_array_ptr_is_leaf(ptr));
		if (assoc_array_ptr_is_node(ptr))
			edit->set_backpointers[i] = &assoc_array_ptr_to_node(ptr)->back_pointer;
		else
			edit->set_backpointers[i] = &assoc_array_ptr_to_shortcut(ptr)->back_pointer;
	}
	edit->excised_meta[0] = assoc_array_node_to_ptr(node);
}

static bool assoc_array_insert_into_terminal_node(struct assoc_array_edit *edit,
						  const struct assoc_array_ops *ops,
						  const void *index_key,
						  struct assoc_array_walk_result *result)
{
	struct assoc_array_node *node = result->terminal_node.node, *new_n0, *new_n1;
	int level = result->terminal_node.level;
	struct assoc_array_shortcut *new_s0;
	struct assoc_array_ptr *ptr;
	unsigned long dissimilarity, base_seg;
	int i, diff, free_slot = -1;
	size_t keylen;

	edit->segment_cache[ASSOC_ARRAY_FAN_OUT] = result->terminal_node.slot;

	// The same key: replace the object in place.
	for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		ptr = node->slots[i];
		if (!ptr) {
			free_slot = i;
			continue;
		}
		if (assoc_array_ptr_is_leaf(ptr) &&
		    ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key)) {
			edit->leaf_p = &node->slots[i];
			edit->dead_leaf = node->slots[i];
			return true;
		}
	}

	if (free_slot >= 0) {
		edit->leaf_p = &node->slots[free_slot];
		edit->adjust_count_on = node;
		return true;
	}

	// The node is full: it is replaced by two new nodes, and perhaps a shortcut.
	new_n0 = node_alloc();
	if (!new_n0)
		return false;
	edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
	new_n1 = node_alloc();
	if (!new_n1)
		return false;
	edit->new_meta[1] = assoc_array_node_to_ptr(new_n1);

	if (!fill_segment_cache(edit, ops, node, level)) {
		dissimilarity = 0;
		base_seg = edit->segment_cache[0];
		for (i = 1; i < ASSOC_ARRAY_FAN_OUT; i++)
			dissimilarity |= edit->segment_cache[i] ^ base_seg;

		if ((dissimilarity & ASSOC_ARRAY_FAN_MASK) == 0) {
			if (edit->segment_cache[ASSOC_ARRAY_FAN_OUT] == base_seg)
				goto all_leaves_cluster_together;

			// The old leaves share one segment and the new key has another: a node
			// goes in ahead of the old leaves, which move below it unchanged.
			new_n0->back_pointer = node->back_pointer;
			new_n0->parent_slot = node->parent_slot;
			new_n0->nr_leaves_on_branch = node->nr_leaves_on_branch;
			new_n1->back_pointer = assoc_array_node_to_ptr(new_n0);
			new_n1->parent_slot = base_seg;
			new_n1->nr_leaves_on_branch = node->nr_leaves_on_branch;
			for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
				new_n1->slots[i] = node->slots[i];
			new_n0->slots[base_seg] = assoc_array_node_to_ptr(new_n1);
			edit->leaf_p = &new_n0->slots[edit->segment_cache[ASSOC_ARRAY_FAN_OUT]];
			edit->adjust_count_on = new_n0;
			edit->set[0].ptr = assoc_array_link_of(edit->array, node);
			edit->set[0].to = assoc_array_node_to_ptr(new_n0);
			edit->excised_meta[0] = assoc_array_node_to_ptr(node);
			return true;
		}
	}

	// Split: new_n0 takes the node's place.
	new_n0->back_pointer = node->back_pointer;
	new_n0->parent_slot = node->parent_slot;
	new_n1->back_pointer = assoc_array_node_to_ptr(new_n0);
	edit->set[0].ptr = assoc_array_link_of(edit->array, node);
	edit->set[0].to = assoc_array_node_to_ptr(new_n0);
	assoc_array_split_node(edit, node, new_n0, new_n1);
	return true;

all_leaves_cluster_together:
	// All 17 keys share this segment: a shortcut skips the bits they all share, and the split
	// happens where they first differ. Any two keys that differ at bit X differ from the new
	// key at X or before, so comparing with the new key alone finds the first difference.
	diff = INT_MAX;
	for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		int x = ops->diff_objects(assoc_array_ptr_to_leaf(node->slots[i]), index_key);

		BUG_ON(x < 0);
		if (x < diff)
			diff = x;
	}
	BUG_ON(diff == INT_MAX);
	BUG_ON(diff < level + ASSOC_ARRAY_LEVEL_STEP);

	keylen = key_words(diff);
	new_s0 = shortcut_alloc(keylen);
	if (!new_s0)
		return false;
	edit->new_meta[2] = assoc_array_shortcut_to_ptr(new_s0);

	edit->set[0].ptr = assoc_array_link_of(edit->array, node);
	edit->set[0].to = assoc_array_shortcut_to_ptr(new_s0);
	new_s0->back_pointer = node->back_pointer;
	new_s0->parent_slot = node->parent_slot;
	new_s0->next_node = assoc_array_node_to_ptr(new_n0);
	new_n0->back_pointer = assoc_array_shortcut_to_ptr(new_s0);
	new_n0->parent_slot = 0;
	new_n1->back_pointer = assoc_array_node_to_ptr(new_n0);

	level = diff & ~ASSOC_ARRAY_LEVEL_STEP_MASK;
	new_s0->skip_to_level = level;
	BUG_ON(level <= 0);
	for (size_t w = 0; w < keylen; w++)
		new_s0->index_key[w] = ops->get_key_chunk(index_key, w * ASSOC_ARRAY_KEY_CHUNK_SIZE);
	blank_key_tail(new_s0->index_key, keylen, level);

	// Now an ordinary split at the new level.
	fill_segment_cache(edit, ops, node, level);
	edit->segment_cache[ASSOC_ARRAY_FAN_OUT] =
		segment_of(ops->get_key_chunk(index_key, level), level);
	assoc_array_split_node(edit, node, new_n0, new_n1);
	return true;
}

// The key leaves a shortcut's path part way: the shortcut is split around a new node.
static bool assoc_array_insert_mid_shortcut(struct assoc_array_edit *edit,
					    struct assoc_array_walk_result *result)
{
	struct assoc_array_shortcut *shortcut = result->wrong_shortcut.shortcut, *new_s0, *new_s1;
	unsigned long sc_segments = result->wrong_shortcut.sc_segments;
	int level = result->wrong_shortcut.level;
	struct assoc_array_node *new_n0, *side;
	int diff, sc_slot;
	size_t keylen;

	// The level of the first difference: new_n0 sits there.
	diff = __ffs(result->wrong_shortcut.dissimilarity);
	diff &= ~ASSOC_ARRAY_LEVEL_STEP_MASK;
	diff += result->wrong_shortcut.sc_level & ~ASSOC_ARRAY_KEY_CHUNK_MASK;

	if (!shortcut->back_pointer)
		edit->set[0].ptr = &edit->array->root;
	else if (assoc_array_ptr_is_node(shortcut->back_pointer))
		edit->set[0].ptr =
			&assoc_array_ptr_to_node(shortcut->back_pointer)->slots[shortcut->parent_slot];
	else
		BUG();	// a shortcut straight below a shortcut
	edit->excised_meta[0] = assoc_array_shortcut_to_ptr(shortcut);

	new_n0 = node_alloc();
	if (!new_n0)
		return false;
	edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
	edit->adjust_count_on = new_n0;

	// A leading shortcut for the bits still shared, unless there are none. A node put in the
	// shortcut's place is walked at the level after its parent's, or at level 0 at the root:
	// a root shortcut covers the key from bit 0.
	level = shortcut->back_pointer ? level + ASSOC_ARRAY_LEVEL_STEP : 0;
	if (diff > level) {
		keylen = key_words(diff);
		new_s0 = shortcut_alloc(keylen);
		if (!new_s0)
			return false;
		edit->new_meta[1] = assoc_array_shortcut_to_ptr(new_s0);
		edit->set[0].to = assoc_array_shortcut_to_ptr(new_s0);
		new_s0->back_pointer = shortcut->back_pointer;
		new_s0->parent_slot = shortcut->parent_slot;
		new_s0->next_node = assoc_array_node_to_ptr(new_n0);
		new_s0->skip_to_level = diff;
		new_n0->back_pointer = assoc_array_shortcut_to_ptr(new_s0);
		new_n0->parent_slot = 0;
		memcpy(new_s0->index_key, shortcut->index_key, keylen * sizeof(unsigned long));
		blank_key_tail(new_s0->index_key, keylen, diff);
	} else {
		edit->set[0].to = assoc_array_node_to_ptr(new_n0);
		new_n0->back_pointer = shortcut->back_pointer;
		new_n0->parent_slot = shortcut->parent_slot;
	}

	side = assoc_array_ptr_to_node(shortcut->next_node);
	new_n0->nr_leaves_on_branch = side->nr_leaves_on_branch;

	// The old path's slot in new_n0.
	sc_slot = segment_of(sc_segments, diff);

	level = diff + ASSOC_ARRAY_LEVEL_STEP;
	if (level < shortcut->skip_to_level) {
		// A trailing shortcut for the rest of the old path.
		keylen = key_words(shortcut->skip_to_level);
		new_s1 = shortcut_alloc(keylen);
		if (!new_s1)
			return false;
		edit->new_meta[2] = assoc_array_shortcut_to_ptr(new_s1);
		new_s1->back_pointer = assoc_array_node_to_ptr(new_n0);
		new_s1->parent_slot = sc_slot;
		new_s1->next_node = shortcut->next_node;
		new_s1->skip_to_level = shortcut->skip_to_level;
		new_n0->slots[sc_slot] = assoc_array_shortcut_to_ptr(new_s1);
		memcpy(new_s1->index_key, shortcut->index_key, keylen * sizeof(unsigned long));
		edit->set[1].ptr = &side->back_pointer;
		edit->set[1].to = assoc_array_shortcut_to_ptr(new_s1);
	} else {
		// The old target hangs straight below new_n0. Its parent slot changes before its
		// back pointer (the old shortcut never reads the slot), so no copy is needed.
		new_n0->slots[sc_slot] = shortcut->next_node;
		edit->set_parent_slot[0].p = &side->parent_slot;
		edit->set_parent_slot[0].to = sc_slot;
		edit->set[1].ptr = &side->back_pointer;
		edit->set[1].to = assoc_array_node_to_ptr(new_n0);
	}

	edit->leaf_p = &new_n0->slots[sc_slot == 0 ? 1 : 0];
	return true;
}

struct assoc_array_edit *assoc_array_insert(struct assoc_array *array,
					    const struct assoc_array_ops *ops,
					    const void *index_key, void *object)
{
	struct assoc_array_walk_result result;
	struct assoc_array_edit *edit;
	bool ok = false;

	// The object's address carries the leaf tag: bit 0 must be clear.
	BUG_ON(assoc_array_ptr_is_meta((const struct assoc_array_ptr *)object));

	edit = (struct assoc_array_edit *)kzalloc(sizeof(*edit), GFP_KERNEL);
	if (!edit)
		return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
	edit->array = array;
	edit->ops = ops;
	edit->leaf = assoc_array_leaf_to_ptr(object);
	edit->adjust_count_by = 1;

	switch (assoc_array_walk(array, ops, index_key, &result)) {
	case assoc_array_walk_tree_empty:
		ok = assoc_array_insert_in_empty_tree(edit);
		break;
	case assoc_array_walk_found_terminal_node:
		ok = assoc_array_insert_into_terminal_node(edit, ops, index_key, &result);
		break;
	case assoc_array_walk_found_wrong_shortcut:
		ok = assoc_array_insert_mid_shortcut(edit, &result);
		break;
	}
	if (ok)
		return edit;
	assoc_array_cancel_edit(edit);
	return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
}

void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object)
{
	BUG_ON(!object);
	edit->leaf = assoc_array_leaf_to_ptr(object);
}

// ---- deletion -------------------------------------------------------------------------------------

struct assoc_array_delete_collapse_context {
	struct assoc_array_node *node;
	const void *skip_leaf;
	int slot;
};

static int assoc_array_delete_collapse_iterator(const void *leaf, void *iterator_data)
{
	struct assoc_array_delete_collapse_context *collapse =
		(struct assoc_array_delete_collapse_context *)iterator_data;

	if (leaf == collapse->skip_leaf)
		return 0;
	BUG_ON(collapse->slot >= ASSOC_ARRAY_FAN_OUT);
	collapse->node->slots[collapse->slot++] = assoc_array_leaf_to_ptr(leaf);
	return 0;
}

struct assoc_array_edit *assoc_array_delete(struct assoc_array *array,
					    const struct assoc_array_ops *ops,
					    const void *index_key)
{
	struct assoc_array_delete_collapse_context collapse;
	struct assoc_array_walk_result result;
	struct assoc_array_node *node, *new_n0;
	struct assoc_array_edit *edit;
	struct assoc_array_ptr *ptr;
	int slot;

	edit = (struct assoc_array_edit *)kzalloc(sizeof(*edit), GFP_KERNEL);
	if (!edit)
		return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
	edit->array = array;
	edit->ops = ops;
	edit->adjust_count_by = -1;

	if (assoc_array_walk(array, ops, index_key, &result) !=
	    assoc_array_walk_found_terminal_node)
		goto not_found;
	node = result.terminal_node.node;
	for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		ptr = node->slots[slot];
		if (ptr && assoc_array_ptr_is_leaf(ptr) &&
		    ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key))
			goto found_leaf;
	}
not_found:
	assoc_array_cancel_edit(edit);
	return NULL;

found_leaf:
	BUG_ON(array->nr_leaves_on_tree == 0);
	edit->dead_leaf = node->slots[slot];
	edit->set[0].ptr = &node->slots[slot];
	edit->set[0].to = NULL;
	edit->adjust_count_on = node;

	if (array->nr_leaves_on_tree == 1) {
		// The last leaf: the whole tree goes.
		edit->set[1].ptr = &array->root;
		edit->set[1].to = NULL;
		edit->adjust_count_on = NULL;
		edit->excised_subtree = array->root;
		return edit;
	}

	// A subtree that now fits in one node is collapsed into a new one, as high up as the
	// ancestors allow.
	if (node->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT + 1) {
		struct assoc_array_node *parent = node;
		bool has_meta = false;

		for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
			if (assoc_array_ptr_is_meta(node->slots[i]))
				has_meta = true;

		for (;;) {
			ptr = parent->back_pointer;
			if (ptr && assoc_array_ptr_is_shortcut(ptr))
				ptr = assoc_array_ptr_to_shortcut(ptr)->back_pointer;
			if (!ptr)
				break;
			struct assoc_array_node *grandparent = assoc_array_ptr_to_node(ptr);
			if (grandparent->nr_leaves_on_branch > ASSOC_ARRAY_FAN_OUT + 1)
				break;
			parent = grandparent;
		}

		// Nothing to gain when the node holds all its leaves already.
		if (has_meta || parent != node) {
			node = parent;
			new_n0 = node_alloc();
			if (!new_n0) {
				assoc_array_cancel_edit(edit);
				return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
			}
			edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
			new_n0->back_pointer = node->back_pointer;
			new_n0->parent_slot = node->parent_slot;
			new_n0->nr_leaves_on_branch = node->nr_leaves_on_branch;
			edit->adjust_count_on = new_n0;

			collapse.node = new_n0;
			collapse.skip_leaf = assoc_array_ptr_to_leaf(edit->dead_leaf);
			collapse.slot = 0;
			assoc_array_subtree_iterate(assoc_array_node_to_ptr(node), node->back_pointer,
						    assoc_array_delete_collapse_iterator, &collapse);
			BUG_ON((unsigned long)collapse.slot != new_n0->nr_leaves_on_branch - 1);

			edit->set[1].ptr = assoc_array_link_of(array, node);
			edit->set[1].to = assoc_array_node_to_ptr(new_n0);
			edit->excised_subtree = assoc_array_node_to_ptr(node);
		}
	}
	return edit;
}

struct assoc_array_edit *assoc_array_clear(struct assoc_array *array,
					   const struct assoc_array_ops *ops)
{
	struct assoc_array_edit *edit;

	if (!array->root)
		return NULL;
	edit = (struct assoc_array_edit *)kzalloc(sizeof(*edit), GFP_KERNEL);
	if (!edit)
		return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
	edit->array = array;
	edit->ops = ops;
	edit->set[1].ptr = &array->root;
	edit->set[1].to = NULL;
	edit->excised_subtree = array->root;
	edit->ops_for_excised_subtree = ops;
	return edit;
}

// ---- applying and cancelling ----------------------------------------------------------------------

// What an applied edit replaced, once no reader can see it.
static void assoc_array_rcu_cleanup(struct rcu_head *head)
{
	struct assoc_array_edit *edit = container_of(head, struct assoc_array_edit, rcu);

	if (edit->dead_leaf)
		edit->ops->free_object(assoc_array_ptr_to_leaf(edit->dead_leaf));
	for (unsigned int i = 0; i < ARRAY_SIZE(edit->excised_meta); i++)
		if (edit->excised_meta[i])
			meta_free(edit->excised_meta[i]);

	if (edit->excised_subtree) {
		struct assoc_array_ptr *top = edit->excised_subtree;

		BUG_ON(assoc_array_ptr_is_leaf(top));
		if (assoc_array_ptr_is_node(top))
			assoc_array_ptr_to_node(top)->back_pointer = NULL;
		else
			assoc_array_ptr_to_shortcut(top)->back_pointer = NULL;
		assoc_array_destroy_subtree(top, edit->ops_for_excised_subtree);
	}
	kfree(edit);
}

void assoc_array_apply_edit(struct assoc_array_edit *edit)
{
	struct assoc_array_ptr *ptr;
	unsigned int i;

	// Each group of stores is ordered after the previous one; the new records they make
	// reachable were fully written before this point.
	smp_wmb();
	if (edit->leaf_p)
		WRITE_ONCE(*edit->leaf_p, edit->leaf);

	smp_wmb();
	for (i = 0; i < ARRAY_SIZE(edit->set_parent_slot); i++)
		if (edit->set_parent_slot[i].p)
			WRITE_ONCE(*edit->set_parent_slot[i].p, edit->set_parent_slot[i].to);

	smp_wmb();
	for (i = 0; i < ARRAY_SIZE(edit->set_backpointers); i++)
		if (edit->set_backpointers[i])
			WRITE_ONCE(*edit->set_backpointers[i], edit->set_backpointers_to);

	smp_wmb();
	for (i = 0; i < ARRAY_SIZE(edit->set); i++)
		if (edit->set[i].ptr)
			WRITE_ONCE(*edit->set[i].ptr, edit->set[i].to);

	if (!edit->array->root) {
		edit->array->nr_leaves_on_tree = 0;
	} else if (edit->adjust_count_on) {
		struct assoc_array_node *node = edit->adjust_count_on;

		for (;;) {
			node->nr_leaves_on_branch += edit->adjust_count_by;
			ptr = node->back_pointer;
			if (ptr && assoc_array_ptr_is_shortcut(ptr))
				ptr = assoc_array_ptr_to_shortcut(ptr)->back_pointer;
			if (!ptr)
				break;
			BUG_ON(!assoc_array_ptr_is_node(ptr));
			node = assoc_array_ptr_to_node(ptr);
		}
		edit->array->nr_leaves_on_tree += edit->adjust_count_by;
	}

	// Readers may still be in the replaced records: they go after the readers have finished.
	call_rcu_sched(&edit->rcu, assoc_array_rcu_cleanup);
}

void assoc_array_cancel_edit(struct assoc_array_edit *edit)
{
	for (unsigned int i = 0; i < ARRAY_SIZE(edit->new_meta); i++)
		if (edit->new_meta[i])
			meta_free(edit->new_meta[i]);
	kfree(edit);
}

// ---- garbage collection ---------------------------------------------------------------------------

// Copies the tree keeping the leaves iterator accepts, folding nodes that become small into
// their parents and dropping shortcuts that no longer lead anywhere useful, then publishes the
// copy as one edit. The old tree goes with free_object() on every leaf: the iterator took a
// reference on each object it kept. The live tree is untouched until the copy is published; on
// failure the partial copy goes the same way, giving back the references taken for it.
int assoc_array_gc(struct assoc_array *array, const struct assoc_array_ops *ops,
		   bool (*iterator)(void *object, void *iterator_data), void *iterator_data)
{
	struct assoc_array_ptr *cursor, *ptr, *new_root, *new_parent, **new_ptr_pp;
	struct assoc_array_shortcut *shortcut, *new_s;
	struct assoc_array_node *node, *new_n;
	unsigned long nr_leaves_on_tree = 0;
	struct assoc_array_edit *edit;
	int slot, nr_free, next_slot;
	size_t keylen;

	if (!array->root)
		return 0;
	edit = (struct assoc_array_edit *)kzalloc(sizeof(*edit), GFP_KERNEL);
	if (!edit)
		return -ENOMEM;
	edit->array = array;
	edit->ops = ops;
	edit->ops_for_excised_subtree = ops;
	edit->set[0].ptr = &array->root;
	edit->excised_subtree = array->root;

	new_root = new_parent = NULL;
	new_ptr_pp = &new_root;
	cursor = array->root;

descend:
	if (assoc_array_ptr_is_shortcut(cursor)) {
		shortcut = assoc_array_ptr_to_shortcut(cursor);
		keylen = key_words(shortcut->skip_to_level);
		new_s = shortcut_alloc(keylen);
		if (!new_s)
			goto enomem;
		memcpy(new_s, shortcut, sizeof(*new_s) + keylen * sizeof(unsigned long));
		new_s->back_pointer = new_parent;
		// The target is filled in by the copy of the node below; until then the copy
		// must not point into the live tree.
		new_s->next_node = NULL;
		*new_ptr_pp = new_parent = assoc_array_shortcut_to_ptr(new_s);
		new_ptr_pp = &new_s->next_node;
		cursor = shortcut->next_node;
	}

	node = assoc_array_ptr_to_node(cursor);
	new_n = node_alloc();
	if (!new_n)
		goto enomem;
	new_n->back_pointer = new_parent;
	new_n->parent_slot = node->parent_slot;
	*new_ptr_pp = new_parent = assoc_array_node_to_ptr(new_n);
	new_ptr_pp = NULL;
	slot = 0;

continue_node:
	for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		ptr = node->slots[slot];
		if (!ptr)
			continue;
		if (assoc_array_ptr_is_leaf(ptr)) {
			// The iterator takes whatever reference it needs on kept objects.
			if (iterator(assoc_array_ptr_to_leaf(ptr), iterator_data))
				new_n->slots[slot] = ptr;
			continue;
		}
		new_ptr_pp = &new_n->slots[slot];
		cursor = ptr;
		goto descend;
	}

	// The copy of this node is complete: count it and fold small children into it.
	new_n->nr_leaves_on_branch = 0;
	nr_free = 0;
	for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		ptr = new_n->slots[slot];
		if (!ptr)
			nr_free++;
		else if (assoc_array_ptr_is_leaf(ptr))
			new_n->nr_leaves_on_branch++;
	}

	next_slot = 0;
	for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		struct assoc_array_shortcut *s = NULL;
		struct assoc_array_node *child;

		ptr = new_n->slots[slot];
		if (!ptr || assoc_array_ptr_is_leaf(ptr))
			continue;
		if (assoc_array_ptr_is_shortcut(ptr)) {
			s = assoc_array_ptr_to_shortcut(ptr);
			ptr = s->next_node;
		}
		child = assoc_array_ptr_to_node(ptr);
		new_n->nr_leaves_on_branch += child->nr_leaves_on_branch;

		if (child->nr_leaves_on_branch <= (unsigned long)nr_free + 1) {
			// A shortcut in front of so small a child was dropped on the way up.
			BUG_ON(s);
			new_n->slots[slot] = NULL;
			nr_free++;
			if (slot < next_slot)
				next_slot = slot;
			for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
				struct assoc_array_ptr *p = child->slots[i];

				if (!p)
					continue;
				BUG_ON(assoc_array_ptr_is_meta(p));
				while (new_n->slots[next_slot])
					next_slot++;
				BUG_ON(next_slot >= ASSOC_ARRAY_FAN_OUT);
				new_n->slots[next_slot++] = p;
				nr_free--;
			}
			kfree(child);
		}
	}
	nr_leaves_on_tree = new_n->nr_leaves_on_branch;

	// A node left holding nothing but one shortcut is dropped; a shortcut right above it goes
	// too, the lower one taking its place.
	if (nr_free == ASSOC_ARRAY_FAN_OUT - 1) {
		for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++)
			if ((ptr = new_n->slots[slot]))
				break;
		if (assoc_array_ptr_is_meta(ptr) && assoc_array_ptr_is_shortcut(ptr)) {
			new_s = assoc_array_ptr_to_shortcut(ptr);
			new_parent = new_n->back_pointer;
			slot = new_n->parent_slot;
			kfree(new_n);
			if (new_parent && assoc_array_ptr_is_shortcut(new_parent)) {
				struct assoc_array_shortcut *s = assoc_array_ptr_to_shortcut(new_parent);

				new_parent = s->back_pointer;
				slot = s->parent_slot;
				kfree(s);
			}
			new_s->back_pointer = new_parent;
			new_s->parent_slot = new_parent ? slot : 0;
			if (!new_parent) {
				new_root = ptr;
				goto gc_complete;
			}
			new_n = assoc_array_ptr_to_node(new_parent);
			new_n->slots[slot] = ptr;
			goto ascend_old_tree;
		}
	}

	// A shortcut leading to a node that holds at most a node's worth of leaves is dropped.
	ptr = new_n->back_pointer;
	if (!ptr)
		goto gc_complete;
	if (assoc_array_ptr_is_shortcut(ptr)) {
		new_s = assoc_array_ptr_to_shortcut(ptr);
		new_parent = new_s->back_pointer;
		slot = new_s->parent_slot;
		if (new_n->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT) {
			new_n->back_pointer = new_parent;
			new_n->parent_slot = new_parent ? slot : 0;
			kfree(new_s);
			if (!new_parent) {
				new_root = assoc_array_node_to_ptr(new_n);
				goto gc_complete;
			}
			assoc_array_ptr_to_node(new_parent)->slots[slot] =
				assoc_array_node_to_ptr(new_n);
		}
	} else {
		new_parent = ptr;
	}
	if (new_parent)
		new_n = assoc_array_ptr_to_node(new_parent);

ascend_old_tree:
	// On in the old tree: the parent of the node just copied, at its next slot.
	ptr = node->back_pointer;
	if (ptr && assoc_array_ptr_is_shortcut(ptr)) {
		shortcut = assoc_array_ptr_to_shortcut(ptr);
		slot = shortcut->parent_slot;
		cursor = shortcut->back_pointer;
	} else {
		slot = node->parent_slot;
		cursor = ptr;
	}
	if (!cursor)
		goto gc_complete;
	node = assoc_array_ptr_to_node(cursor);
	slot++;
	goto continue_node;

gc_complete:
	edit->set[0].to = new_root;
	assoc_array_apply_edit(edit);
	array->nr_leaves_on_tree = nr_leaves_on_tree;
	return 0;

enomem:
	assoc_array_destroy_subtree(new_root, ops);
	kfree(edit);
	return -ENOMEM;
}
