// The memory-type registry as an interval tree: a red-black tree ordered by start whose nodes
// also carry the largest end of their subtree, so that the lowest record overlapping a range is
// found without visiting the records that end before it.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/printk.h>
#include <norvo/rbtree_augmented.h>
#include <norvo/sched.h>
#include <asm/page.h>
#include <asm/pat.h>
#include "pat_internal.h"

// An empty subtree counts as 0, so it never raises a maximum and never draws a search to the left.
static u64 get_subtree_max_end(struct rb_node *node)
{
	return node ? rb_entry(node, struct memtype, rb)->subtree_max_end : 0;
}

// Reads only the cached values of the two children, so these must be right before the parent is
// recomputed.
static u64 compute_subtree_max_end(struct memtype *data)
{
	u64 max_end = data->end, child_max_end;

	child_max_end = get_subtree_max_end(data->rb.rb_right);
	if (child_max_end > max_end)
		max_end = child_max_end;
	child_max_end = get_subtree_max_end(data->rb.rb_left);
	if (child_max_end > max_end)
		max_end = child_max_end;
	return max_end;
}

RB_DECLARE_CALLBACKS(static, memtype_rb_augment_cb, struct memtype, rb, u64, subtree_max_end,
		     compute_subtree_max_end);

// Going left without looking back is enough: if the left record that ends after start doesn't
// overlap, it begins at or after end, and so does everything to its right.
static struct memtype *memtype_rb_lowest_match(struct rb_root *root, u64 start, u64 end)
{
	struct rb_node *node = root->rb_node;
	struct memtype *last_lower = NULL;

	while (node) {
		struct memtype *data = rb_entry(node, struct memtype, rb);

		if (get_subtree_max_end(node->rb_left) > start) {
			// The lowest overlap, if any, is to the left.
			node = node->rb_left;
		} else if (!(data->end <= start || data->start >= end)) {
			last_lower = data;
			break;
		} else if (start >= data->start) {
			// Nothing on the left reaches past start and this record ends too early, so only later
			// starts can overlap.
			node = node->rb_right;
		} else {
			// This record begins at or after end, and those to its right begin no earlier.
			break;
		}
	}
	return last_lower;
}

static struct memtype *memtype_rb_exact_match(struct rb_root *root, u64 start, u64 end)
{
	struct memtype *match = memtype_rb_lowest_match(root, start, end);

	// Several records may overlap the range or share its start, so walk on in start order until
	// one begins at or after end.
	while (match && match->start < end) {
		struct rb_node *node;

		if (match->start == start && match->end == end)
			return match;
		node = rb_next(&match->rb);
		match = node ? rb_entry(node, struct memtype, rb) : NULL;
	}
	return NULL;
}

// A NULL newtype demands reqtype itself; otherwise the first overlap sets the type. With WC at
// 0x1000-0x3000, a UC_MINUS request for 0x2000-0x4000 is granted WC, or refused if newtype is
// NULL.
static int memtype_rb_check_conflict(struct rb_root *root, u64 start, u64 end,
				     enum page_cache_mode reqtype, enum page_cache_mode *newtype)
{
	struct memtype *match = memtype_rb_lowest_match(root, start, end);
	enum page_cache_mode found_type = reqtype;
	struct rb_node *node;

	if (!match)
		goto success;
	if (match->type != found_type && newtype == NULL)
		goto failure;

	dprintk("Overlap at 0x%Lx-0x%Lx\n", match->start, match->end);
	found_type = match->type;

	node = rb_next(&match->rb);
	while (node) {
		match = rb_entry(node, struct memtype, rb);
		if (match->start >= end)
			break;
		// A record that ends before the range can turn up here, but it overlaps the first match
		// and so already shares its type.
		if (found_type != match->type)
			goto failure;
		node = rb_next(node);
	}
success:
	if (newtype)
		*newtype = found_type;
	return 0;

failure:
	printk(KERN_INFO "%s:%d conflicting memory types %Lx-%Lx %s<->%s\n",
	       current->comm, current->pid, start, end, cattr_name(found_type),
	       cattr_name(match->type));
	return -EBUSY;
}

static void memtype_rb_insert(struct rb_root *root, struct memtype *newdata)
{
	struct rb_node **node = &root->rb_node;
	struct rb_node *parent = NULL;

	while (*node) {
		struct memtype *data = rb_entry(*node, struct memtype, rb);

		parent = *node;
		// The new record will land below each node on this path, so their maxima are raised on the
		// way down.
		if (data->subtree_max_end < newdata->end)
			data->subtree_max_end = newdata->end;
		// Equal starts go left, so the newest duplicate comes first in order.
		if (newdata->start <= data->start)
			node = &(*node)->rb_left;
		else
			node = &(*node)->rb_right;
	}
	newdata->subtree_max_end = newdata->end;
	rb_link_node(&newdata->rb, parent, node);
	rb_insert_augmented(&newdata->rb, root, &memtype_rb_augment_cb);
}

int rbt_memtype_check_insert(struct memtype_tree *tree, struct memtype *new_,
			     enum page_cache_mode *ret_type)
{
	int err = memtype_rb_check_conflict(&tree->root, new_->start, new_->end, new_->type,
					    ret_type);

	if (err)
		return err;
	// Without ret_type the check passes only when the requested type already fits.
	if (ret_type)
		new_->type = *ret_type;
	memtype_rb_insert(&tree->root, new_);
	return 0;
}

struct memtype *rbt_memtype_erase(struct memtype_tree *tree, u64 start, u64 end)
{
	struct memtype *data = memtype_rb_exact_match(&tree->root, start, end);

	if (!data)
		return NULL;
	// The callbacks repair the subtree ends while the tree rebalances; the caller then owns the
	// record.
	rb_erase_augmented(&data->rb, &tree->root, &memtype_rb_augment_cb);
	return data;
}

struct memtype *rbt_memtype_lookup(struct memtype_tree *tree, u64 addr)
{
	return memtype_rb_lowest_match(&tree->root, addr, addr + PAGE_SIZE);
}

int rbt_memtype_copy_nth_element(struct memtype_tree *tree, struct memtype *out, loff_t pos)
{
	struct rb_node *node = rb_first(&tree->root);
	loff_t i = 1;

	while (node && pos != i) {
		node = rb_next(node);
		i++;
	}
	// A pos below 1 also runs off the end.
	if (!node)
		return -1;
	*out = *rb_entry(node, struct memtype, rb);
	return 0;
}
