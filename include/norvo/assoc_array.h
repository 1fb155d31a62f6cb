// Associative arrays: a radix tree over index keys of any length, readable under RCU while one
// writer changes it. The user's operations cut keys into 32-bit chunks, compare objects with
// keys and say where two keys first differ.
//
// Every change is prepared first as an edit that allocates all it needs without touching the
// live tree, and is then applied by a fixed sequence of single pointer stores that readers may
// race with; what it replaced is freed after a grace period. Between preparing and applying an
// edit the caller must not prepare another for the same array; an edit is applied or cancelled
// exactly once.
#pragma once
#include <norvo/types.h>

struct assoc_array_ptr; // a tagged pointer: see assoc_array_priv.h

struct assoc_array_ops {
	// The 32-bit chunk of the key that holds bit level (level / 32 selects the chunk).
	unsigned long (*get_key_chunk)(const void *index_key, int level);
	unsigned long (*get_object_key_chunk)(const void *object, int level);
	bool (*compare_object)(const void *object, const void *index_key);
	// The first bit at which the object's key and index_key differ, or -1 when equal.
	int (*diff_objects)(const void *object, const void *index_key);
	void (*free_object)(void *object);
};

struct assoc_array {
	struct assoc_array_ptr *root;
	unsigned long nr_leaves_on_tree;
};

struct assoc_array_edit;

static inline void assoc_array_init(struct assoc_array *array)
{
	array->root = NULL;
	array->nr_leaves_on_tree = 0;
}

extern "C" {
int assoc_array_iterate(const struct assoc_array *array,
			int (*iterator)(const void *object, void *iterator_data),
			void *iterator_data);
void *assoc_array_find(const struct assoc_array *array, const struct assoc_array_ops *ops,
		       const void *index_key);
void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_ops *ops);
struct assoc_array_edit *assoc_array_insert(struct assoc_array *array,
					    const struct assoc_array_ops *ops,
					    const void *index_key, void *object);
void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object);
struct assoc_array_edit *assoc_array_delete(struct assoc_array *array,
					    const struct assoc_array_ops *ops,
					    const void *index_key);
struct assoc_array_edit *assoc_array_clear(struct assoc_array *array,
					   const struct assoc_array_ops *ops);
void assoc_array_apply_edit(struct assoc_array_edit *edit);
void assoc_array_cancel_edit(struct assoc_array_edit *edit);
int assoc_array_gc(struct assoc_array *array, const struct assoc_array_ops *ops,
		   bool (*iterator)(void *object, void *iterator_data), void *iterator_data);
}
