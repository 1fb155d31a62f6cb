// The integer-to-pointer map behind the descriptor table and the domains' reverse maps: a radix
// tree of 64-slot nodes that grows at the root as keys grow.
//
// Readers take no lock. Writers (serialised by the map owner's mutex) only ever add nodes, and
// publish a node or an item with a write barrier after it is complete, so a reader sees either
// the old or the new slot, never a half-built one. Nodes live until the whole tree is destroyed.
#include "internals.h"
#include "radix.h"
#include <norvo/slab.h>
#include <norvo/errno.h>
#include <asm/barrier.h>

#define RADIX_BITS 6
#define RADIX_SLOTS (1u << RADIX_BITS)
#define RADIX_MASK (RADIX_SLOTS - 1)

struct irq_radix_node {
	unsigned int shift;
	void *slots[RADIX_SLOTS];
};

// Whether key lies within what a node at this shift covers.
static bool radix_covers(const struct irq_radix_node *node, unsigned long key)
{
	return ((u64)key >> (node->shift + RADIX_BITS)) == 0;
}

void *irq_radix_lookup(const struct irq_radix_tree *tree, unsigned long key)
{
	struct irq_radix_node *node = (struct irq_radix_node *)READ_ONCE(tree->root);

	if (!node || !radix_covers(node, key))
		return NULL;
	for (;;) {
		void *slot = READ_ONCE(node->slots[(key >> node->shift) & RADIX_MASK]);
		if (node->shift == 0 || !slot)
			return slot;
		node = (struct irq_radix_node *)slot;
	}
}

static struct irq_radix_node *radix_node_alloc(unsigned int shift)
{
	struct irq_radix_node *node =
		(struct irq_radix_node *)kzalloc(sizeof(*node), GFP_KERNEL);
	if (node)
		node->shift = shift;
	return node;
}

int irq_radix_insert(struct irq_radix_tree *tree, unsigned long key, void *item)
{
	struct irq_radix_node *node = (struct irq_radix_node *)tree->root;

	if (!node) {
		node = radix_node_alloc(0);
		if (!node)
			return -ENOMEM;
		smp_wmb();
		WRITE_ONCE(tree->root, node);
	}
	// Grow at the root until the key is covered; the old root becomes slot 0 of the new one.
	while (!radix_covers(node, key)) {
		struct irq_radix_node *top = radix_node_alloc(node->shift + RADIX_BITS);
		if (!top)
			return -ENOMEM;
		top->slots[0] = node;
		smp_wmb();
		WRITE_ONCE(tree->root, top);
		node = top;
	}
	while (node->shift) {
		void **slot = &node->slots[(key >> node->shift) & RADIX_MASK];
		if (!*slot) {
			struct irq_radix_node *child = radix_node_alloc(node->shift - RADIX_BITS);
			if (!child)
				return -ENOMEM;
			smp_wmb();
			WRITE_ONCE(*slot, child);
		}
		node = (struct irq_radix_node *)*slot;
	}
	void **slot = &node->slots[key & RADIX_MASK];
	if (*slot)
		return -EEXIST;
	smp_wmb();
	WRITE_ONCE(*slot, item);
	return 0;
}

void *irq_radix_delete(struct irq_radix_tree *tree, unsigned long key)
{
	struct irq_radix_node *node = (struct irq_radix_node *)tree->root;

	if (!node || !radix_covers(node, key))
		return NULL;
	while (node->shift) {
		node = (struct irq_radix_node *)node->slots[(key >> node->shift) & RADIX_MASK];
		if (!node)
			return NULL;
	}
	void **slot = &node->slots[key & RADIX_MASK];
	void *old = *slot;
	WRITE_ONCE(*slot, NULL);
	return old;
}

static bool radix_node_empty(const struct irq_radix_node *node)
{
	for (unsigned int i = 0; i < RADIX_SLOTS; i++) {
		if (!node->slots[i])
			continue;
		if (node->shift == 0 || !radix_node_empty((struct irq_radix_node *)node->slots[i]))
			return false;
	}
	return true;
}

bool irq_radix_empty(const struct irq_radix_tree *tree)
{
	return !tree->root || radix_node_empty((const struct irq_radix_node *)tree->root);
}

static void radix_node_free(struct irq_radix_node *node)
{
	if (node->shift)
		for (unsigned int i = 0; i < RADIX_SLOTS; i++)
			if (node->slots[i])
				radix_node_free((struct irq_radix_node *)node->slots[i]);
	kfree(node);
}

void irq_radix_destroy(struct irq_radix_tree *tree)
{
	if (tree->root)
		radix_node_free((struct irq_radix_node *)tree->root);
	tree->root = NULL;
}
