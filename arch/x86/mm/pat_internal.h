// The registry of memory types of non-RAM physical ranges, shared by the PAT code and its tests.
#pragma once
#include <norvo/types.h>
#include <norvo/rbtree.h>
#include <asm/pgtable_types.h>

// [start, end) of physical memory mapped with type. subtree_max_end is the largest end in the
// subtree rooted here: it lets an overlap search skip subtrees that end before the range.
struct memtype {
	u64 start;
	u64 end;
	u64 subtree_max_end;
	enum page_cache_mode type;
	struct rb_node rb;
};

// The registry proper; the tests run the same code on a tree of their own.
struct memtype_tree {
	struct rb_root root;
};

extern "C" {
extern int pat_debug_enable;
}

#define dprintk(fmt, ...)                                          \
	do {                                                       \
		if (pat_debug_enable)                              \
			printk(KERN_INFO "" fmt, ##__VA_ARGS__); \
	} while (0)

extern "C" {
// Caller holds the lock of the tree. 0 (new inserted, *ret_type and new->type the granted type)
// or -EBUSY.
int rbt_memtype_check_insert(struct memtype_tree *tree, struct memtype *new_,
			     enum page_cache_mode *ret_type);
// The record with exactly [start, end), unlinked, or NULL.
struct memtype *rbt_memtype_erase(struct memtype_tree *tree, u64 start, u64 end);
// The lowest record that overlaps [addr, addr + PAGE_SIZE), or NULL.
struct memtype *rbt_memtype_lookup(struct memtype_tree *tree, u64 addr);
// Copies the pos-th record (from 1) in order into *out: 0, or -1 past the end.
int rbt_memtype_copy_nth_element(struct memtype_tree *tree, struct memtype *out, loff_t pos);
}
