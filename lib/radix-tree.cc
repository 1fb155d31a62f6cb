// Radix trees (see radix-tree.h). Six index bits per level, 64 slots per node; a tree of height
// h holds indices up to radix_tree_maxindex(h), and height 0 keeps the item for index 0 directly
// in rnode. A node's tag bit for a slot is set exactly when some entry below that slot carries
// the tag; the root's summary bits (in gfp_mask) say the same for the whole tree.
//
// Nodes come from the "radix_tree_node" cache, whose constructor zeroes them; a node goes back
// to the cache only with its tags, slots and count zero again. Insertions that must not fail
// under a spinlock take nodes from a per-CPU preload array, filled beforehand where sleeping is
// allowed and used with preemption disabled.
#include <norvo/radix-tree.h>
#include <norvo/cpu.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/init.h>
#include <norvo/sched.h>
#include <asm/percpu.h>

// Enough nodes for one insertion at the greatest height: a new path of RADIX_TREE_MAX_PATH
// nodes below up to RADIX_TREE_MAX_PATH - 1 new levels on top.
#define RADIX_TREE_PRELOAD_SIZE (RADIX_TREE_MAX_PATH * 2 - 1)

struct radix_tree_preload {
	int nr;
	struct radix_tree_node *nodes[RADIX_TREE_PRELOAD_SIZE];
};
static_assert(RADIX_TREE_PRELOAD_SIZE == 11);

static DEFINE_PER_CPU(struct radix_tree_preload, radix_tree_preloads);
// Set between a successful preload and radix_tree_preload_end: the nodes are spoken for.
DEFINE_PER_CPU(int, radix_tree_preload_held);

static struct kmem_cache *radix_tree_node_cachep;

// The largest index a tree of each height holds.
static constexpr unsigned long height_to_maxindex_value(unsigned int height)
{
	unsigned int width = height * RADIX_TREE_MAP_SHIFT;
	unsigned int shift = RADIX_TREE_INDEX_BITS - width;

	if (shift > RADIX_TREE_INDEX_BITS)
		return ~0UL;
	if (shift == RADIX_TREE_INDEX_BITS)
		return 0UL;
	return ~0UL >> shift;
}

static constexpr unsigned long height_to_maxindex[RADIX_TREE_MAX_PATH + 1] = {
	height_to_maxindex_value(0), height_to_maxindex_value(1), height_to_maxindex_value(2),
	height_to_maxindex_value(3), height_to_maxindex_value(4), height_to_maxindex_value(5),
	height_to_maxindex_value(6),
};
static_assert(RADIX_TREE_MAX_PATH == 6);
static_assert(height_to_maxindex[1] == 0x3f && height_to_maxindex[5] == 0x3fffffff &&
	      height_to_maxindex[6] == 0xffffffff);

static inline unsigned long radix_tree_maxindex(unsigned int height)
{
	return height_to_maxindex[height];
}

static inline void *ptr_to_indirect(void *ptr)
{
	return (void *)((unsigned long)ptr | RADIX_TREE_INDIRECT_PTR);
}

static inline void *indirect_to_ptr(void *ptr)
{
	return (void *)((unsigned long)ptr & ~RADIX_TREE_INDIRECT_PTR);
}

// ---- tags -----------------------------------------------------------------------------------------

static inline void tag_set(struct radix_tree_node *node, unsigned int tag, unsigned int offset)
{
	__set_bit(offset, node->tags[tag]);
}

static inline void tag_clear(struct radix_tree_node *node, unsigned int tag, unsigned int offset)
{
	__clear_bit(offset, node->tags[tag]);
}

static inline int tag_get(struct radix_tree_node *node, unsigned int tag, unsigned int offset)
{
	return test_bit(offset, node->tags[tag]);
}

static inline bool any_tag_set(struct radix_tree_node *node, unsigned int tag)
{
	for (unsigned int idx = 0; idx < RADIX_TREE_TAG_LONGS; idx++)
		if (node->tags[tag][idx])
			return true;
	return false;
}

// The root's tag summary lives above the allocation flags in gfp_mask.
static inline gfp_t root_tag_bit(unsigned int tag)
{
	return (gfp_t)(1U << (tag + __GFP_BITS_SHIFT));
}

static inline void root_tag_set(struct radix_tree_root *root, unsigned int tag)
{
	root->gfp_mask |= root_tag_bit(tag);
}

static inline void root_tag_clear(struct radix_tree_root *root, unsigned int tag)
{
	root->gfp_mask &= ~root_tag_bit(tag);
}

static inline void root_tag_clear_all(struct radix_tree_root *root)
{
	root->gfp_mask &= __GFP_BITS_MASK;
}

static inline int root_tag_get(struct radix_tree_root *root, unsigned int tag)
{
	return (root->gfp_mask & root_tag_bit(tag)) != 0;
}

static inline gfp_t root_gfp_mask(struct radix_tree_root *root)
{
	return root->gfp_mask & __GFP_BITS_MASK;
}

int radix_tree_tagged(struct radix_tree_root *root, unsigned int tag)
{
	return root_tag_get(root, tag);
}

// ---- nodes ------------------------------------------------------------------------------------

static struct radix_tree_node *radix_tree_node_alloc(struct radix_tree_root *root)
{
	struct radix_tree_node *ret = NULL;
	gfp_t gfp_mask = root_gfp_mask(root);

	// A caller that cannot sleep should have preloaded; take its node first. Interrupt
	// handlers must not eat into a preload another path on this CPU counts on.
	if (!(gfp_mask & __GFP_WAIT) && !in_interrupt()) {
		struct radix_tree_preload *rtp = this_cpu_ptr(&radix_tree_preloads);

		if (rtp->nr) {
			ret = rtp->nodes[rtp->nr - 1];
			rtp->nodes[rtp->nr - 1] = NULL;
			rtp->nr--;
		}
	}
	if (!ret)
		ret = (struct radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep,
								 gfp_mask & ~__GFP_ZERO);
	BUG_ON(radix_tree_is_indirect_ptr(ret));
	return ret;
}

// The only fields of a node leaving the tree that can be non-zero: bit 0 of each tag word and
// slot 0 (shrinking leaves the old root item marked there) and the count.
static void radix_tree_node_rcu_free(struct rcu_head *head)
{
	struct radix_tree_node *node = container_of(head, struct radix_tree_node, rcu_head);

	for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
		tag_clear(node, tag, 0);
	node->slots[0] = NULL;
	node->count = 0;
	kmem_cache_free(radix_tree_node_cachep, node);
}

// Lockless readers may still be walking the node: it goes back after they have finished.
static void radix_tree_node_free(struct radix_tree_node *node)
{
	call_rcu_sched(&node->rcu_head, radix_tree_node_rcu_free);
}

// Fills this CPU's preload array. Returns with preemption disabled on success, so that the
// nodes stay on this CPU until the caller's insertion.
static int __radix_tree_preload(gfp_t gfp_mask)
{
	struct radix_tree_preload *rtp;

	preempt_disable();
	rtp = this_cpu_ptr(&radix_tree_preloads);
	while (rtp->nr < (int)ARRAY_SIZE(rtp->nodes)) {
		preempt_enable();
		// The constructor's state is a free node's: zeroing would undo its empty list
		// head, which the tree's users test (a caller's mask may well ask for zeroed memory).
		struct radix_tree_node *node = (struct radix_tree_node *)kmem_cache_alloc(
			radix_tree_node_cachep, gfp_mask & ~__GFP_ZERO);
		if (!node)
			return -ENOMEM;
		preempt_disable();
		// The allocation may have slept and another task filled the array meanwhile.
		rtp = this_cpu_ptr(&radix_tree_preloads);
		if (rtp->nr < (int)ARRAY_SIZE(rtp->nodes))
			rtp->nodes[rtp->nr++] = node;
		else
			kmem_cache_free(radix_tree_node_cachep, node);
	}
	__this_cpu_write(radix_tree_preload_held, 1);
	return 0;
}

int radix_tree_preload(gfp_t gfp_mask)
{
	// Filling the array is only worth it where the allocation may wait for memory.
	WARN_ON_ONCE(!(gfp_mask & __GFP_WAIT));
	return __radix_tree_preload(gfp_mask);
}

int radix_tree_maybe_preload(gfp_t gfp_mask)
{
	if (gfp_mask & __GFP_WAIT)
		return __radix_tree_preload(gfp_mask);
	preempt_disable();
	__this_cpu_write(radix_tree_preload_held, 1);
	return 0;
}

// ---- growing and inserting ------------------------------------------------------------------------

// Puts new nodes on top until the tree reaches index. Each takes the old root as slot 0 and
// inherits the root's tag summary for it.
static int radix_tree_extend(struct radix_tree_root *root, unsigned long index)
{
	unsigned int height = root->height + 1;

	while (index > radix_tree_maxindex(height))
		height++;

	if (!root->rnode) {
		root->height = height;
		return 0;
	}

	do {
		struct radix_tree_node *node = radix_tree_node_alloc(root);
		unsigned int newheight;
		void *slot;

		if (!node)
			return -ENOMEM;
		for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			if (root_tag_get(root, tag))
				tag_set(node, tag, 0);

		newheight = root->height + 1;
		BUG_ON(newheight & ~RADIX_TREE_HEIGHT_MASK);
		node->path = newheight;
		node->count = 1;
		node->parent = NULL;
		slot = root->rnode;
		if (newheight > 1) {
			slot = indirect_to_ptr(slot);
			((struct radix_tree_node *)slot)->parent = node;
		}
		node->slots[0] = slot;
		rcu_assign_pointer(root->rnode, (struct radix_tree_node *)ptr_to_indirect(node));
		root->height = newheight;
	} while (height > root->height);
	return 0;
}

int __radix_tree_create(struct radix_tree_root *root, unsigned long index,
			struct radix_tree_node **nodep, void ***slotp)
{
	struct radix_tree_node *node = NULL, *slot;
	unsigned int height, shift, offset = 0;
	int error;

	if (index > radix_tree_maxindex(root->height)) {
		error = radix_tree_extend(root, index);
		if (error)
			return error;
	}

	slot = (struct radix_tree_node *)indirect_to_ptr(root->rnode);
	height = root->height;
	shift = (height - 1) * RADIX_TREE_MAP_SHIFT;

	while (height > 0) {
		if (!slot) {
			slot = radix_tree_node_alloc(root);
			if (!slot)
				return -ENOMEM;
			slot->path = height;
			slot->parent = node;
			if (node) {
				rcu_assign_pointer(node->slots[offset], (void *)slot);
				node->count++;
				slot->path |= offset << RADIX_TREE_HEIGHT_SHIFT;
			} else {
				rcu_assign_pointer(root->rnode,
						   (struct radix_tree_node *)ptr_to_indirect(slot));
			}
		}
		offset = (index >> shift) & RADIX_TREE_MAP_MASK;
		node = slot;
		slot = (struct radix_tree_node *)node->slots[offset];
		shift -= RADIX_TREE_MAP_SHIFT;
		height--;
	}

	if (nodep)
		*nodep = node;
	if (slotp)
		*slotp = node ? node->slots + offset : (void **)&root->rnode;
	return 0;
}

int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item)
{
	struct radix_tree_node *node;
	void **slot;
	int error;

	BUG_ON(radix_tree_is_indirect_ptr(item));

	error = __radix_tree_create(root, index, &node, &slot);
	if (error)
		return error;
	if (*slot)
		return -EEXIST;
	rcu_assign_pointer(*slot, item);

	if (node) {
		node->count++;
		BUG_ON(tag_get(node, 0, index & RADIX_TREE_MAP_MASK));
		BUG_ON(tag_get(node, 1, index & RADIX_TREE_MAP_MASK));
	} else {
		BUG_ON(root_tag_get(root, 0));
		BUG_ON(root_tag_get(root, 1));
	}
	return 0;
}

// ---- lookup -------------------------------------------------------------------------------------

void *__radix_tree_lookup(struct radix_tree_root *root, unsigned long index,
			  struct radix_tree_node **nodep, void ***slotp)
{
	struct radix_tree_node *node, *parent;
	unsigned int height, shift;
	void **slot;

	node = rcu_dereference_raw(root->rnode);
	if (!node)
		return NULL;

	if (!radix_tree_is_indirect_ptr(node)) {
		if (index > 0)
			return NULL;
		if (nodep)
			*nodep = NULL;
		if (slotp)
			*slotp = (void **)&root->rnode;
		return node;
	}
	node = (struct radix_tree_node *)indirect_to_ptr(node);

	// The height comes from the node, not the root: a reader may see a new root node before
	// the root's height.
	height = node->path & RADIX_TREE_HEIGHT_MASK;
	if (index > radix_tree_maxindex(height))
		return NULL;

	shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	do {
		parent = node;
		slot = node->slots + ((index >> shift) & RADIX_TREE_MAP_MASK);
		node = (struct radix_tree_node *)rcu_dereference_raw(*slot);
		if (!node)
			return NULL;
		shift -= RADIX_TREE_MAP_SHIFT;
		height--;
	} while (height > 0);

	if (nodep)
		*nodep = parent;
	if (slotp)
		*slotp = slot;
	return node;
}

void **radix_tree_lookup_slot(struct radix_tree_root *root, unsigned long index)
{
	void **slot;

	if (!__radix_tree_lookup(root, index, NULL, &slot))
		return NULL;
	return slot;
}

void *radix_tree_lookup(struct radix_tree_root *root, unsigned long index)
{
	return __radix_tree_lookup(root, index, NULL, NULL);
}

// ---- tags on entries ------------------------------------------------------------------------------

void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	unsigned int height = root->height, shift;
	struct radix_tree_node *slot;

	BUG_ON(index > radix_tree_maxindex(height));

	slot = (struct radix_tree_node *)indirect_to_ptr(root->rnode);
	shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	while (height > 0) {
		unsigned int offset = (index >> shift) & RADIX_TREE_MAP_MASK;

		if (!tag_get(slot, tag, offset))
			tag_set(slot, tag, offset);
		slot = (struct radix_tree_node *)slot->slots[offset];
		// Tagging an entry that is not there is a caller bug.
		BUG_ON(!slot);
		shift -= RADIX_TREE_MAP_SHIFT;
		height--;
	}

	if (slot && !root_tag_get(root, tag))
		root_tag_set(root, tag);
	return slot;
}

void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	struct radix_tree_node *node = NULL, *slot;
	unsigned int height = root->height, shift, offset = 0;

	if (index > radix_tree_maxindex(height))
		return NULL;

	shift = height * RADIX_TREE_MAP_SHIFT;
	slot = (struct radix_tree_node *)indirect_to_ptr(root->rnode);
	while (shift) {
		if (!slot)
			return NULL;
		shift -= RADIX_TREE_MAP_SHIFT;
		offset = (index >> shift) & RADIX_TREE_MAP_MASK;
		node = slot;
		slot = (struct radix_tree_node *)slot->slots[offset];
	}
	if (!slot)
		return NULL;

	// Clear upwards while this was the node's last entry with the tag.
	while (node) {
		if (!tag_get(node, tag, offset))
			return slot;
		tag_clear(node, tag, offset);
		if (any_tag_set(node, tag))
			return slot;
		index >>= RADIX_TREE_MAP_SHIFT;
		offset = index & RADIX_TREE_MAP_MASK;
		node = node->parent;
	}
	if (root_tag_get(root, tag))
		root_tag_clear(root, tag);
	return slot;
}

int radix_tree_tag_get(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	struct radix_tree_node *node;
	unsigned int height, shift;

	if (!root_tag_get(root, tag))
		return 0;

	node = rcu_dereference_raw(root->rnode);
	if (!node)
		return 0;
	if (!radix_tree_is_indirect_ptr(node))
		return index == 0;
	node = (struct radix_tree_node *)indirect_to_ptr(node);

	height = node->path & RADIX_TREE_HEIGHT_MASK;
	if (index > radix_tree_maxindex(height))
		return 0;

	shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	for (;;) {
		unsigned int offset;

		if (!node)
			return 0;
		offset = (index >> shift) & RADIX_TREE_MAP_MASK;
		if (!tag_get(node, tag, offset))
			return 0;
		if (height == 1)
			return 1;
		node = (struct radix_tree_node *)rcu_dereference_raw(node->slots[offset]);
		shift -= RADIX_TREE_MAP_SHIFT;
		height--;
	}
}

// ---- iteration ----------------------------------------------------------------------------------

void **radix_tree_next_chunk(struct radix_tree_root *root, struct radix_tree_iter *iter,
			     unsigned int flags)
{
	unsigned int tag = flags & RADIX_TREE_ITER_TAG_MASK;
	struct radix_tree_node *rnode, *node;
	unsigned long index, offset;
	unsigned int height, shift;

	if ((flags & RADIX_TREE_ITER_TAGGED) && !root_tag_get(root, tag))
		return NULL;

	// next_index is 0 only before the first chunk or after the index space wrapped.
	index = iter->next_index;
	if (!index && iter->index)
		return NULL;

	rnode = rcu_dereference_raw(root->rnode);
	if (radix_tree_is_indirect_ptr(rnode)) {
		rnode = (struct radix_tree_node *)indirect_to_ptr(rnode);
	} else if (rnode && !index) {
		// A tree of height 0: the root slot alone.
		iter->index = 0;
		iter->next_index = 1;
		iter->tags = 1;
		return (void **)&root->rnode;
	} else {
		return NULL;
	}

restart:
	height = rnode->path & RADIX_TREE_HEIGHT_MASK;
	shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	offset = index >> shift;
	if (offset >= RADIX_TREE_MAP_SIZE)
		return NULL;	// beyond the tree

	node = rnode;
	for (;;) {
		bool hole = (flags & RADIX_TREE_ITER_TAGGED) ? !tag_get(node, tag, offset)
							     : !node->slots[offset];
		if (hole) {
			if (flags & RADIX_TREE_ITER_CONTIG)
				return NULL;
			if (flags & RADIX_TREE_ITER_TAGGED) {
				offset = find_next_bit(node->tags[tag], RADIX_TREE_MAP_SIZE, offset + 1);
			} else {
				while (++offset < RADIX_TREE_MAP_SIZE)
					if (node->slots[offset])
						break;
			}
			// Move index to the found slot of this level (unsigned arithmetic: at the
			// top level the masks and shifts wrap to exactly the right values).
			index &= ~((RADIX_TREE_MAP_SIZE << shift) - 1);
			index += offset << shift;
			if (!index)
				return NULL;	// wrapped past the last index
			if (offset == RADIX_TREE_MAP_SIZE)
				goto restart;
		}
		if (!shift)
			break;	// a leaf
		node = (struct radix_tree_node *)rcu_dereference_raw(node->slots[offset]);
		if (!node)
			goto restart;	// removed under a lockless reader
		shift -= RADIX_TREE_MAP_SHIFT;
		offset = (index >> shift) & RADIX_TREE_MAP_MASK;
	}

	iter->index = index;
	iter->next_index = (index | RADIX_TREE_MAP_MASK) + 1;

	if (flags & RADIX_TREE_ITER_TAGGED) {
		unsigned int tag_long = offset / BITS_PER_LONG;
		unsigned int tag_bit = offset % BITS_PER_LONG;

		iter->tags = node->tags[tag][tag_long] >> tag_bit;
		if (tag_long < RADIX_TREE_TAG_LONGS - 1) {
			// tags holds one word: take the next word's bits in and end the chunk
			// after BITS_PER_LONG slots.
			if (tag_bit)
				iter->tags |= node->tags[tag][tag_long + 1] << (BITS_PER_LONG - tag_bit);
			iter->next_index = index + BITS_PER_LONG;
		}
	}
	return node->slots + offset;
}

unsigned int radix_tree_gang_lookup(struct radix_tree_root *root, void **results,
				    unsigned long first_index, unsigned int max_items)
{
	struct radix_tree_iter iter;
	unsigned int ret = 0;
	void **slot;

	if (unlikely(!max_items))
		return 0;
	radix_tree_for_each_slot(slot, root, &iter, first_index) {
		results[ret] = indirect_to_ptr(rcu_dereference_raw(*slot));
		if (!results[ret])
			continue;
		if (++ret == max_items)
			break;
	}
	return ret;
}

unsigned int radix_tree_gang_lookup_slot(struct radix_tree_root *root, void ***results,
					 unsigned long *indices, unsigned long first_index,
					 unsigned int max_items)
{
	struct radix_tree_iter iter;
	unsigned int ret = 0;
	void **slot;

	if (unlikely(!max_items))
		return 0;
	radix_tree_for_each_slot(slot, root, &iter, first_index) {
		results[ret] = slot;
		if (indices)
			indices[ret] = iter.index;
		if (++ret == max_items)
			break;
	}
	return ret;
}

unsigned int radix_tree_gang_lookup_tag(struct radix_tree_root *root, void **results,
					unsigned long first_index, unsigned int max_items,
					unsigned int tag)
{
	struct radix_tree_iter iter;
	unsigned int ret = 0;
	void **slot;

	if (unlikely(!max_items))
		return 0;
	radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
		results[ret] = indirect_to_ptr(rcu_dereference_raw(*slot));
		if (!results[ret])
			continue;
		if (++ret == max_items)
			break;
	}
	return ret;
}

unsigned int radix_tree_gang_lookup_tag_slot(struct radix_tree_root *root, void ***results,
					     unsigned long first_index, unsigned int max_items,
					     unsigned int tag)
{
	struct radix_tree_iter iter;
	unsigned int ret = 0;
	void **slot;

	if (unlikely(!max_items))
		return 0;
	radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
		results[ret] = slot;
		if (++ret == max_items)
			break;
	}
	return ret;
}

unsigned long radix_tree_range_tag_if_tagged(struct radix_tree_root *root,
					     unsigned long *first_indexp, unsigned long last_index,
					     unsigned long nr_to_tag, unsigned int iftag,
					     unsigned int settag)
{
	unsigned int height = root->height, shift;
	struct radix_tree_node *node = NULL, *slot;
	unsigned long tagged = 0, index = *first_indexp;

	last_index = min(last_index, radix_tree_maxindex(height));
	if (index > last_index)
		return 0;
	if (!nr_to_tag)
		return 0;
	if (!root_tag_get(root, iftag)) {
		*first_indexp = last_index + 1;
		return 0;
	}
	if (height == 0) {
		*first_indexp = last_index + 1;
		root_tag_set(root, settag);
		return 1;
	}

	shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	slot = (struct radix_tree_node *)indirect_to_ptr(root->rnode);

	for (;;) {
		unsigned long offset = (index >> shift) & RADIX_TREE_MAP_MASK;

		if (!slot->slots[offset] || !tag_get(slot, iftag, offset))
			goto next;
		if (shift) {
			shift -= RADIX_TREE_MAP_SHIFT;
			node = slot;
			slot = (struct radix_tree_node *)slot->slots[offset];
			continue;
		}

		tagged++;
		tag_set(slot, settag, offset);
		// Tag the path up to the first ancestor that has the tag already.
		{
			unsigned long upindex = index;

			while (node) {
				upindex >>= RADIX_TREE_MAP_SHIFT;
				offset = upindex & RADIX_TREE_MAP_MASK;
				if (tag_get(node, settag, offset))
					break;
				tag_set(node, settag, offset);
				node = node->parent;
			}
		}
		// Every ancestor of this leaf has the tag now: no more walking up until the walk
		// descends into another leaf.
		node = NULL;

next:
		// The next slot at this level; index 0 means it wrapped past the last index.
		index = ((index >> shift) + 1) << shift;
		if (index > last_index || !index)
			break;
		if (tagged >= nr_to_tag)
			break;
		while (((index >> shift) & RADIX_TREE_MAP_MASK) == 0) {
			// This node is done; last_index is inside the tree, so a parent exists.
			slot = slot->parent;
			shift += RADIX_TREE_MAP_SHIFT;
		}
	}
	if (tagged > 0)
		root_tag_set(root, settag);
	*first_indexp = index;
	return tagged;
}

// A full scan: the tree lock is not held across it, so a concurrent change may be missed.
unsigned long radix_tree_locate_item(struct radix_tree_root *root, void *item)
{
	struct radix_tree_iter iter;
	unsigned long found = -1UL;
	void **slot;

	rcu_read_lock();
	radix_tree_for_each_chunk(slot, root, &iter, 0, 0) {
		radix_tree_for_each_chunk_slot(slot, &iter, 0) {
			if (indirect_to_ptr(rcu_dereference_raw(*slot)) == item) {
				found = iter.index;
				goto out;
			}
		}
		// The scan may take long: leave the read-side section between leaves.
		rcu_read_unlock();
		cond_resched();
		rcu_read_lock();
	}
out:
	rcu_read_unlock();
	return found;
}

// ---- deletion -----------------------------------------------------------------------------------

// While the top node has a single entry in slot 0, that entry becomes the root.
static void radix_tree_shrink(struct radix_tree_root *root)
{
	while (root->height > 0) {
		struct radix_tree_node *to_free = root->rnode;
		void *slot;

		BUG_ON(!radix_tree_is_indirect_ptr(to_free));
		to_free = (struct radix_tree_node *)indirect_to_ptr(to_free);

		if (to_free->count != 1 || !to_free->slots[0])
			break;

		// A plain store: readers that could follow the old pointer to the child can follow
		// the new one.
		slot = to_free->slots[0];
		if (root->height > 1) {
			((struct radix_tree_node *)slot)->parent = NULL;
			slot = ptr_to_indirect(slot);
		}
		root->rnode = (struct radix_tree_node *)slot;
		root->height--;

		// A lockless reader may hold the old node's slot 0 and expect it to empty when the
		// item is deleted later; mark it so that the reader retries from the root.
		if (root->height == 0)
			*((unsigned long *)&to_free->slots[0]) |= RADIX_TREE_INDIRECT_PTR;

		radix_tree_node_free(to_free);
	}
}

bool __radix_tree_delete_node(struct radix_tree_root *root, struct radix_tree_node *node)
{
	bool deleted = false;

	do {
		struct radix_tree_node *parent;

		if (node->count) {
			if (node == indirect_to_ptr(root->rnode)) {
				radix_tree_shrink(root);
				if (root->height == 0)
					deleted = true;
			}
			return deleted;
		}

		parent = node->parent;
		if (parent) {
			unsigned int offset = node->path >> RADIX_TREE_HEIGHT_SHIFT;

			parent->slots[offset] = NULL;
			parent->count--;
		} else {
			root_tag_clear_all(root);
			root->height = 0;
			root->rnode = NULL;
		}
		radix_tree_node_free(node);
		deleted = true;
		node = parent;
	} while (node);
	return deleted;
}

void *radix_tree_delete_item(struct radix_tree_root *root, unsigned long index, void *item)
{
	struct radix_tree_node *node;
	unsigned int offset;
	void **slot;
	void *entry;

	entry = __radix_tree_lookup(root, index, &node, &slot);
	if (!entry)
		return NULL;
	if (item && entry != item)
		return NULL;

	if (!node) {
		root_tag_clear_all(root);
		root->rnode = NULL;
		return entry;
	}

	offset = index & RADIX_TREE_MAP_MASK;
	// Rarely is any tag set; clearing through the tag walk keeps every summary right.
	for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
		if (tag_get(node, tag, offset))
			radix_tree_tag_clear(root, index, tag);

	node->slots[offset] = NULL;
	node->count--;
	__radix_tree_delete_node(root, node);
	return entry;
}

void *radix_tree_delete(struct radix_tree_root *root, unsigned long index)
{
	return radix_tree_delete_item(root, index, NULL);
}

// ---- set-up -------------------------------------------------------------------------------------

static void radix_tree_node_ctor(void *arg)
{
	struct radix_tree_node *node = (struct radix_tree_node *)arg;

	memset(node, 0, sizeof(*node));
	INIT_LIST_HEAD(&node->private_list);
}

// A CPU that went away leaves its preloaded nodes behind: give them back.
static void radix_tree_cpu_dead(unsigned int cpu)
{
	struct radix_tree_preload *rtp = &per_cpu(radix_tree_preloads, cpu);

	while (rtp->nr) {
		kmem_cache_free(radix_tree_node_cachep, rtp->nodes[rtp->nr - 1]);
		rtp->nodes[rtp->nr - 1] = NULL;
		rtp->nr--;
	}
}

// This CPU's preloaded nodes go back to their cache (memory snapshots of the test image count
// only nodes in trees), unless a preload section holds them.
void radix_tree_preloads_drain(void)
{
	preempt_disable();
	if (!__this_cpu_read(radix_tree_preload_held))
		radix_tree_cpu_dead(smp_processor_id());
	preempt_enable();
}

static int radix_tree_callback(struct notifier_block *nb, unsigned long action, void *hcpu)
{
	(void)nb;
	if ((action & ~CPU_TASKS_FROZEN) == CPU_DEAD)
		radix_tree_cpu_dead((unsigned int)(unsigned long)hcpu);
	return NOTIFY_OK;
}

void __init radix_tree_init(void)
{
	radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(struct radix_tree_node),
						   0, SLAB_PANIC | SLAB_RECLAIM_ACCOUNT,
						   radix_tree_node_ctor);
	cpu_notifier(radix_tree_callback, 0);
}
