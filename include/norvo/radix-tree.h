// Radix trees: a map from unsigned long indices to pointers, with three tag bits per entry
// summarised up the tree so that tagged entries are found without visiting untagged subtrees.
//
// Writers (insert, delete, tag changes) are serialised by the caller's lock. Lookups and
// iteration may run under RCU beside them: new nodes and items are published with release
// ordering, freed nodes wait for a grace period, and a slot a reader may still hold after the
// tree shrank carries the indirect bit, telling the reader to restart from the root. Tag reads
// under RCU may be stale.
#pragma once
#include <norvo/types.h>
#include <norvo/kernel.h>
#include <norvo/gfp.h>
#include <norvo/list.h>
#include <norvo/bitops.h>
#include <norvo/preempt.h>
#include <norvo/rcupdate.h>
#include <norvo/percpu.h>
#include <asm/bitops.h>

// Bit 0 of the root pointer (and of a slot left behind by shrinking) marks an internal node;
// items never have it set. Bit 1 of an item belongs to the tree's users.
#define RADIX_TREE_INDIRECT_PTR 1
#define RADIX_TREE_EXCEPTIONAL_ENTRY 2
#define RADIX_TREE_EXCEPTIONAL_SHIFT 2

static inline int radix_tree_is_indirect_ptr(void *ptr)
{
	return (int)((unsigned long)ptr & RADIX_TREE_INDIRECT_PTR);
}

#define RADIX_TREE_MAX_TAGS 3
#define RADIX_TREE_MAP_SHIFT 6
#define RADIX_TREE_MAP_SIZE (1UL << RADIX_TREE_MAP_SHIFT)
#define RADIX_TREE_MAP_MASK (RADIX_TREE_MAP_SIZE - 1)
#define RADIX_TREE_TAG_LONGS ((RADIX_TREE_MAP_SIZE + BITS_PER_LONG - 1) / BITS_PER_LONG)
#define RADIX_TREE_INDEX_BITS (8 * sizeof(unsigned long))
#define RADIX_TREE_MAX_PATH DIV_ROUND_UP(RADIX_TREE_INDEX_BITS, RADIX_TREE_MAP_SHIFT)

// A node's path: its height from the bottom in bits 0-6, its slot in the parent above them.
#define RADIX_TREE_HEIGHT_SHIFT (RADIX_TREE_MAX_PATH + 1)
#define RADIX_TREE_HEIGHT_MASK ((1UL << RADIX_TREE_HEIGHT_SHIFT) - 1)

struct radix_tree_node {
	unsigned int path;
	unsigned int count; // non-empty slots
	// The RCU callback head shares this space: the node waits in it to be freed.
	union {
		struct {
			struct radix_tree_node *parent; // used while the node is in the tree
			void *private_data;		 // for the tree's user
		};
		struct rcu_head rcu_head;
	};
	struct list_head private_list; // for the tree's user
	void __rcu *slots[RADIX_TREE_MAP_SIZE];
	unsigned long tags[RADIX_TREE_MAX_TAGS][RADIX_TREE_TAG_LONGS];
};

// The allocation flags for new nodes; bits __GFP_BITS_SHIFT + tag hold the root's summary of
// each tag.
struct radix_tree_root {
	unsigned int height;
	gfp_t gfp_mask;
	struct radix_tree_node __rcu *rnode;
};

#define RADIX_TREE_INIT(mask) { .height = 0, .gfp_mask = (mask), .rnode = NULL }
#define RADIX_TREE(name, mask) struct radix_tree_root name = RADIX_TREE_INIT(mask)
#define INIT_RADIX_TREE(root, mask)        \
	do {                               \
		(root)->height = 0;        \
		(root)->gfp_mask = (mask); \
		(root)->rnode = NULL;      \
	} while (0)

// A slot read under RCU must be read with this; an indirect pointer in it means the tree
// changed shape under the reader, which must look up again.
static inline void *radix_tree_deref_slot(void **pslot)
{
	return rcu_dereference(*pslot);
}

static inline int radix_tree_deref_retry(void *arg)
{
	return unlikely((unsigned long)arg & RADIX_TREE_INDIRECT_PTR);
}

static inline int radix_tree_exceptional_entry(void *arg)
{
	return (unsigned long)arg & RADIX_TREE_EXCEPTIONAL_ENTRY;
}

// Replaces the item in a slot the caller found under its lock; item must not be NULL.
static inline void radix_tree_replace_slot(void **pslot, void *item)
{
	rcu_assign_pointer(*pslot, item);
}

extern "C" {
int __radix_tree_create(struct radix_tree_root *root, unsigned long index,
			struct radix_tree_node **nodep, void ***slotp);
int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item);
void *__radix_tree_lookup(struct radix_tree_root *root, unsigned long index,
			  struct radix_tree_node **nodep, void ***slotp);
void *radix_tree_lookup(struct radix_tree_root *root, unsigned long index);
void **radix_tree_lookup_slot(struct radix_tree_root *root, unsigned long index);
bool __radix_tree_delete_node(struct radix_tree_root *root, struct radix_tree_node *node);
void *radix_tree_delete_item(struct radix_tree_root *root, unsigned long index, void *item);
void *radix_tree_delete(struct radix_tree_root *root, unsigned long index);
unsigned int radix_tree_gang_lookup(struct radix_tree_root *root, void **results,
				    unsigned long first_index, unsigned int max_items);
unsigned int radix_tree_gang_lookup_slot(struct radix_tree_root *root, void ***results,
					 unsigned long *indices, unsigned long first_index,
					 unsigned int max_items);
int radix_tree_preload(gfp_t gfp_mask);
int radix_tree_maybe_preload(gfp_t gfp_mask);
void radix_tree_init(void);
void radix_tree_preloads_drain(void);
void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index, unsigned int tag);
void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tag_get(struct radix_tree_root *root, unsigned long index, unsigned int tag);
unsigned int radix_tree_gang_lookup_tag(struct radix_tree_root *root, void **results,
					unsigned long first_index, unsigned int max_items,
					unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(struct radix_tree_root *root, void ***results,
					     unsigned long first_index, unsigned int max_items,
					     unsigned int tag);
unsigned long radix_tree_range_tag_if_tagged(struct radix_tree_root *root,
					     unsigned long *first_indexp, unsigned long last_index,
					     unsigned long nr_to_tag, unsigned int fromtag,
					     unsigned int totag);
int radix_tree_tagged(struct radix_tree_root *root, unsigned int tag);
unsigned long radix_tree_locate_item(struct radix_tree_root *root, void *item);
}

// Ends the section radix_tree_preload() or radix_tree_maybe_preload() began.
extern "C" {
DECLARE_PER_CPU(int, radix_tree_preload_held);
}

static inline void radix_tree_preload_end(void)
{
	__this_cpu_write(radix_tree_preload_held, 0);
	preempt_enable();
}

// ---- chunked iteration ------------------------------------------------------------------------
//
// The iterator walks one leaf chunk at a time: index is the current slot's index, next_index
// the end of the chunk, tags the tag bits of the chunk from index on (tagged iteration).

struct radix_tree_iter {
	unsigned long index;
	unsigned long next_index;
	unsigned long tags;
};

#define RADIX_TREE_ITER_TAG_MASK 0x00FF // the tag number
#define RADIX_TREE_ITER_TAGGED 0x0100	// tagged entries only
#define RADIX_TREE_ITER_CONTIG 0x0200	// stop at the first hole

extern "C" void **radix_tree_next_chunk(struct radix_tree_root *root, struct radix_tree_iter *iter,
					unsigned int flags);

static __always_inline void **radix_tree_iter_init(struct radix_tree_iter *iter, unsigned long start)
{
	// index 0 with next_index 0 could not be told from an iteration that wrapped: start
	// with index 0 and next_index start, and let the first chunk set both.
	iter->index = 0;
	iter->next_index = start;
	return NULL;
}

static __always_inline unsigned long radix_tree_chunk_size(struct radix_tree_iter *iter)
{
	return iter->next_index - iter->index;
}

// The next slot of the current chunk, or NULL at the chunk's end (or, contiguous, at a hole).
static __always_inline void **radix_tree_next_slot(void **slot, struct radix_tree_iter *iter,
						   unsigned int flags)
{
	if (flags & RADIX_TREE_ITER_TAGGED) {
		iter->tags >>= 1;
		if (likely(iter->tags & 1UL)) {
			iter->index++;
			return slot + 1;
		}
		if (!(flags & RADIX_TREE_ITER_CONTIG) && likely(iter->tags)) {
			unsigned long offset = __ffs(iter->tags);

			iter->tags >>= offset;
			iter->index += offset + 1;
			return slot + offset + 1;
		}
	} else {
		unsigned long size = radix_tree_chunk_size(iter) - 1;

		while (size--) {
			slot++;
			iter->index++;
			if (likely(*slot))
				return slot;
			if (flags & RADIX_TREE_ITER_CONTIG) {
				// A hole ends a contiguous walk: no further chunk either.
				iter->next_index = 0;
				break;
			}
		}
	}
	return NULL;
}

#define radix_tree_for_each_chunk(slot, root, iter, start, flags) \
	for ((slot) = radix_tree_iter_init(iter, start);          \
	     ((slot) = radix_tree_next_chunk(root, iter, flags));)

#define radix_tree_for_each_chunk_slot(slot, iter, flags) \
	for (; (slot); (slot) = radix_tree_next_slot(slot, iter, flags))

#define radix_tree_for_each_slot(slot, root, iter, start)                  \
	for ((slot) = radix_tree_iter_init(iter, start);                   \
	     (slot) || ((slot) = radix_tree_next_chunk(root, iter, 0));    \
	     (slot) = radix_tree_next_slot(slot, iter, 0))

#define radix_tree_for_each_contig(slot, root, iter, start)                                   \
	for ((slot) = radix_tree_iter_init(iter, start);                                      \
	     (slot) || ((slot) = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_CONTIG));  \
	     (slot) = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_CONTIG))

#define radix_tree_for_each_tagged(slot, root, iter, start, tag)                               \
	for ((slot) = radix_tree_iter_init(iter, start);                                       \
	     (slot) || ((slot) = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_TAGGED | (tag))); \
	     (slot) = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_TAGGED))
