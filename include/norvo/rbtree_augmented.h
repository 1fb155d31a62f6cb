// Augmented red-black trees: each node carries a value computed from its subtree, kept up to date
// through three callbacks. The erase is inline here so each user's callbacks are direct calls.
//
// Callback contract: propagate(node, stop) recomputes from node up to, not including, stop;
// copy(old, new) gives new old's value; rotate(old, new) runs after new took old's place: new
// gets old's value and old's is recomputed.
#pragma once
#include <norvo/rbtree.h>

struct rb_augment_callbacks {
	void (*propagate)(struct rb_node *node, struct rb_node *stop);
	void (*copy)(struct rb_node *old, struct rb_node *new_);
	void (*rotate)(struct rb_node *old, struct rb_node *new_);
};

extern "C" {
void __rb_insert_augmented(struct rb_node *node, struct rb_root *root,
			   void (*augment_rotate)(struct rb_node *old, struct rb_node *new_));
void __rb_erase_color(struct rb_node *parent, struct rb_root *root,
		      void (*augment_rotate)(struct rb_node *old, struct rb_node *new_));
}

// Generates the three callbacks for a value rbaugmented computed by rbcompute(node).
#define RB_DECLARE_CALLBACKS(rbstatic, rbname, rbstruct, rbfield, rbtype, rbaugmented, rbcompute) \
	static inline void rbname##_propagate(struct rb_node *rb, struct rb_node *stop)          \
	{                                                                                         \
		while (rb != stop) {                                                              \
			rbstruct *node = rb_entry(rb, rbstruct, rbfield);                         \
			rbtype augmented = rbcompute(node);                                        \
			if (node->rbaugmented == augmented)                                       \
				break;                                                            \
			node->rbaugmented = augmented;                                            \
			rb = rb_parent(&node->rbfield);                                           \
		}                                                                                 \
	}                                                                                         \
	static inline void rbname##_copy(struct rb_node *rb_old, struct rb_node *rb_new)         \
	{                                                                                         \
		rbstruct *old = rb_entry(rb_old, rbstruct, rbfield);                              \
		rbstruct *new_ = rb_entry(rb_new, rbstruct, rbfield);                             \
		new_->rbaugmented = old->rbaugmented;                                             \
	}                                                                                         \
	static void rbname##_rotate(struct rb_node *rb_old, struct rb_node *rb_new)              \
	{                                                                                         \
		rbstruct *old = rb_entry(rb_old, rbstruct, rbfield);                              \
		rbstruct *new_ = rb_entry(rb_new, rbstruct, rbfield);                             \
		new_->rbaugmented = old->rbaugmented;                                             \
		old->rbaugmented = rbcompute(old);                                                \
	}                                                                                         \
	rbstatic const struct rb_augment_callbacks rbname = {                                     \
		.propagate = rbname##_propagate, .copy = rbname##_copy, .rotate = rbname##_rotate \
	}

#define RB_RED 0
#define RB_BLACK 1

#define __rb_parent(pc) ((struct rb_node *)((pc) & ~3UL))
#define __rb_color(pc) ((pc) & 1)
#define __rb_is_black(pc) __rb_color(pc)
#define __rb_is_red(pc) (!__rb_color(pc))
#define rb_color(rb) __rb_color((rb)->__rb_parent_color)
#define rb_is_red(rb) __rb_is_red((rb)->__rb_parent_color)
#define rb_is_black(rb) __rb_is_black((rb)->__rb_parent_color)

static inline void rb_set_parent(struct rb_node *rb, struct rb_node *p)
{
	rb->__rb_parent_color = rb_color(rb) | (unsigned long)p;
}

static inline void rb_set_parent_color(struct rb_node *rb, struct rb_node *p, int color)
{
	rb->__rb_parent_color = (unsigned long)p | color;
}

// The caller has linked node and updated the augmented values on the path down to it. A new
// leaf is red, so its parent_color word is its parent; under a black parent the tree is
// already sound, which is the common case, and the rebalance is not called for it.
static inline void rb_insert_augmented(struct rb_node *node, struct rb_root *root,
				       const struct rb_augment_callbacks *augment)
{
	struct rb_node *parent = (struct rb_node *)node->__rb_parent_color;

	if (parent && rb_is_black(parent))
		return;
	__rb_insert_augmented(node, root, augment->rotate);
}

static inline void __rb_change_child(struct rb_node *old, struct rb_node *new_,
				     struct rb_node *parent, struct rb_root *root)
{
	if (parent) {
		if (parent->rb_left == old)
			WRITE_ONCE(parent->rb_left, new_);
		else
			WRITE_ONCE(parent->rb_right, new_);
	} else
		WRITE_ONCE(root->rb_node, new_);
}

// Unlinks node; returns the node to rebalance from (the parent of a removed black leaf
// position) or NULL when the colours are already sound.
static __always_inline struct rb_node *
__rb_erase_augmented(struct rb_node *node, struct rb_root *root,
		     const struct rb_augment_callbacks *augment)
{
	struct rb_node *child = node->rb_right;
	struct rb_node *tmp = node->rb_left;
	struct rb_node *parent, *rebalance;
	unsigned long pc;

	if (!tmp) {
		// At most a right child. A lone child is red below a black node: it simply takes the
		// node's place and colour.
		pc = node->__rb_parent_color;
		parent = __rb_parent(pc);
		__rb_change_child(node, child, parent, root);
		if (child) {
			child->__rb_parent_color = pc;
			rebalance = NULL;
		} else
			rebalance = __rb_is_black(pc) ? parent : NULL;
		tmp = parent;
	} else if (!child) {
		tmp->__rb_parent_color = pc = node->__rb_parent_color;
		parent = __rb_parent(pc);
		__rb_change_child(node, tmp, parent, root);
		rebalance = NULL;
		tmp = parent;
	} else {
		// Two children: the in-order successor (leftmost of the right subtree) takes over.
		struct rb_node *successor = child, *child2;

		tmp = child->rb_left;
		if (!tmp) {
			parent = successor;
			child2 = successor->rb_right;
			augment->copy(node, successor);
		} else {
			do {
				parent = successor;
				successor = tmp;
				tmp = tmp->rb_left;
			} while (tmp);
			child2 = successor->rb_right;
			WRITE_ONCE(parent->rb_left, child2);
			WRITE_ONCE(successor->rb_right, child);
			rb_set_parent(child, successor);
			augment->copy(node, successor);
			augment->propagate(parent, successor);
		}

		tmp = node->rb_left;
		WRITE_ONCE(successor->rb_left, tmp);
		rb_set_parent(tmp, successor);

		pc = node->__rb_parent_color;
		tmp = __rb_parent(pc);
		__rb_change_child(node, successor, tmp, root);

		if (child2) {
			successor->__rb_parent_color = pc;
			rb_set_parent_color(child2, parent, RB_BLACK);
			rebalance = NULL;
		} else {
			unsigned long pc2 = successor->__rb_parent_color;
			successor->__rb_parent_color = pc;
			rebalance = __rb_is_black(pc2) ? parent : NULL;
		}
		tmp = successor;
	}

	augment->propagate(tmp, NULL);
	return rebalance;
}

static __always_inline void rb_erase_augmented(struct rb_node *node, struct rb_root *root,
					       const struct rb_augment_callbacks *augment)
{
	struct rb_node *rebalance = __rb_erase_augmented(node, root, augment);
	if (rebalance)
		__rb_erase_color(rebalance, root, augment->rotate);
}
