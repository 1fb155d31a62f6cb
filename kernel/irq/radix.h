// The lock-free-lookup integer map of the interrupt layer (descriptor table, domain trees).
#pragma once
#include <norvo/irqdomain.h>

extern "C" {
// Lock-free; NULL when the key has no item.
void *irq_radix_lookup(const struct irq_radix_tree *tree, unsigned long key);
// The caller serialises writers. -ENOMEM, or -EEXIST when the key already has an item.
int irq_radix_insert(struct irq_radix_tree *tree, unsigned long key, void *item);
// Clears the key's slot and returns what it held (NULL when nothing).
void *irq_radix_delete(struct irq_radix_tree *tree, unsigned long key);
bool irq_radix_empty(const struct irq_radix_tree *tree);
// Frees every node; no reader may still use the tree.
void irq_radix_destroy(struct irq_radix_tree *tree);
}
