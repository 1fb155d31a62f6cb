// Working-set detection: the shadow entries reclaim leaves in the page cache, and the nodes of
// page-cache trees that hold nothing else.
//
// A page-cache tree node's count word holds its pages in the low bits and its shadow entries in
// units of 1 << RADIX_TREE_COUNT_SHIFT, so that one word tells both "empty" and "only shadows".
#pragma once
#include <norvo/radix-tree.h>
#include <norvo/list_lru.h>
#include <norvo/types.h>

struct address_space;
struct page;

#define RADIX_TREE_COUNT_SHIFT (RADIX_TREE_MAP_SHIFT + 1)
#define RADIX_TREE_COUNT_MASK ((1U << RADIX_TREE_COUNT_SHIFT) - 1)

static inline unsigned int workingset_node_pages(struct radix_tree_node *node)
{
	return node->count & RADIX_TREE_COUNT_MASK;
}

static inline void workingset_node_pages_inc(struct radix_tree_node *node)
{
	node->count++;
}

static inline void workingset_node_pages_dec(struct radix_tree_node *node)
{
	node->count--;
}

static inline unsigned int workingset_node_shadows(struct radix_tree_node *node)
{
	return node->count >> RADIX_TREE_COUNT_SHIFT;
}

static inline void workingset_node_shadows_inc(struct radix_tree_node *node)
{
	node->count += 1U << RADIX_TREE_COUNT_SHIFT;
}

static inline void workingset_node_shadows_dec(struct radix_tree_node *node)
{
	node->count -= 1U << RADIX_TREE_COUNT_SHIFT;
}

struct shrinker;

extern "C" {
extern struct list_lru workingset_shadow_nodes;
extern struct shrinker workingset_shadow_shrinker;

void *workingset_eviction(struct address_space *mapping, struct page *page);
bool workingset_refault(void *shadow);
void workingset_activation(struct page *page);
}
