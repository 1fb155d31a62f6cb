// Intrusive red-black trees. The user searches and links a new node in with its own key (so the
// search path has no indirect calls); the library only rebalances and walks.
//
// The parent pointer and the colour share one word: nodes are at least 4-byte aligned, bit 0 is
// the colour (0 red, 1 black). A node whose parent is itself is "empty", i.e. in no tree.
#pragma once
#include <norvo/types.h>
#include <norvo/kernel.h>

struct rb_node {
	unsigned long __rb_parent_color;
	struct rb_node *rb_right;
	struct rb_node *rb_left;
} __attribute__((aligned(sizeof(long))));

struct rb_root {
	struct rb_node *rb_node;
};

static_assert(sizeof(struct rb_node) == 12, "rb_node is three words");
static_assert(__builtin_offsetof(struct rb_node, rb_right) == 4, "right child before left");

#define rb_parent(r) ((struct rb_node *)((r)->__rb_parent_color & ~3UL))

#define RB_ROOT (struct rb_root){ NULL }
#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member)                                    \
	({                                                                  \
		__typeof__(ptr) ____ptr = (ptr);                            \
		____ptr ? rb_entry(____ptr, type, member) : NULL;           \
	})

#define RB_EMPTY_ROOT(root) (READ_ONCE((root)->rb_node) == NULL)
#define RB_EMPTY_NODE(node) ((node)->__rb_parent_color == (unsigned long)(node))
#define RB_CLEAR_NODE(node) ((node)->__rb_parent_color = (unsigned long)(node))

extern "C" {
void rb_insert_color(struct rb_node *node, struct rb_root *root);
void rb_erase(struct rb_node *node, struct rb_root *root);
void rb_replace_node(struct rb_node *victim, struct rb_node *new_, struct rb_root *root);

struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);
struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_last(const struct rb_root *root);
struct rb_node *rb_first_postorder(const struct rb_root *root);
struct rb_node *rb_next_postorder(const struct rb_node *node);
}

// Links node as a red leaf at *rb_link below parent; rb_insert_color must follow.
static inline void rb_link_node(struct rb_node *node, struct rb_node *parent, struct rb_node **rb_link)
{
	node->__rb_parent_color = (unsigned long)parent;
	node->rb_left = node->rb_right = NULL;
	*rb_link = node;
}

// Walks the tree children-first, so the body may free pos.
#define rbtree_postorder_for_each_entry_safe(pos, n, root, field)                                   \
	for (pos = rb_entry_safe(rb_first_postorder(root), __typeof__(*pos), field);               \
	     pos && ({ n = rb_entry_safe(rb_next_postorder(&pos->field), __typeof__(*pos), field); 1; }); \
	     pos = n)
