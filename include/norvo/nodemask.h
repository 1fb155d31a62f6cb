// Memory-node masks: one bit per possible node (MAX_NUMNODES, one on this system), and the
// per-state masks of the nodes. Nodes never come or go here, so the state masks are constant.
#pragma once
#include <norvo/bitmap.h>
#include <norvo/numa.h>

typedef struct {
	DECLARE_BITMAP(bits, MAX_NUMNODES);
} nodemask_t;

enum node_states {
	N_POSSIBLE = 0,
	N_ONLINE = 1,
	N_NORMAL_MEMORY = 2,
	N_HIGH_MEMORY = 3,
	N_MEMORY = 4,
	N_CPU = 5,
	NR_NODE_STATES = 6,
};

extern "C" {
extern nodemask_t node_states[NR_NODE_STATES];
}

#define NODE_MASK_ALL ((nodemask_t){ { BITMAP_LAST_WORD_MASK(MAX_NUMNODES) } })
#define NODE_MASK_NONE ((nodemask_t){ { 0UL } })

static inline void node_set(int node, nodemask_t *m) { __set_bit(node, m->bits); }
static inline void node_clear(int node, nodemask_t *m) { __clear_bit(node, m->bits); }
static inline bool node_isset(int node, const nodemask_t *m)
{
	return node >= 0 && node < MAX_NUMNODES && test_bit(node, m->bits);
}
static inline void nodes_clear(nodemask_t *m) { bitmap_zero(m->bits, MAX_NUMNODES); }
static inline void nodes_setall(nodemask_t *m) { bitmap_fill(m->bits, MAX_NUMNODES); }
static inline void nodes_and(nodemask_t *d, const nodemask_t *a, const nodemask_t *b)
{
	bitmap_and(d->bits, a->bits, b->bits, MAX_NUMNODES);
}
static inline void nodes_or(nodemask_t *d, const nodemask_t *a, const nodemask_t *b)
{
	bitmap_or(d->bits, a->bits, b->bits, MAX_NUMNODES);
}
static inline bool nodes_equal(const nodemask_t *a, const nodemask_t *b)
{
	return bitmap_equal(a->bits, b->bits, MAX_NUMNODES);
}
static inline bool nodes_intersects(const nodemask_t *a, const nodemask_t *b)
{
	return bitmap_intersects(a->bits, b->bits, MAX_NUMNODES);
}
static inline bool nodes_subset(const nodemask_t *a, const nodemask_t *b)
{
	return bitmap_subset(a->bits, b->bits, MAX_NUMNODES);
}
static inline bool nodes_empty(const nodemask_t *m) { return bitmap_empty(m->bits, MAX_NUMNODES); }
static inline int first_node(const nodemask_t *m)
{
	return (int)find_first_bit(m->bits, MAX_NUMNODES);
}
static inline int next_node(int n, const nodemask_t *m)
{
	return (int)find_next_bit(m->bits, MAX_NUMNODES, (unsigned long)(n + 1));
}
static inline int nodelist_parse(const char *buf, nodemask_t *m)
{
	return bitmap_parselist(buf, m->bits, MAX_NUMNODES);
}

#define for_each_node_mask(node, mask) \
	for ((node) = first_node(&(mask)); (node) < MAX_NUMNODES; (node) = next_node((node), &(mask)))
