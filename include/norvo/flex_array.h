// Flexible arrays: a large array of fixed-size elements kept in separately allocated 4096-byte
// parts reached from a one-page base, so that no allocation is larger than a page.
//
// Small arrays (element_size * total_nr_elements <= FLEX_ARRAY_BASE_BYTES_LEFT) keep their
// elements in the base itself. Element bytes never written hold FLEX_ARRAY_FREE unless the
// memory was asked for zeroed. No locking: callers serialise; a caller that preallocated its
// parts can put without allocating.
#pragma once
#include <norvo/types.h>
#include <norvo/gfp.h>
#include <norvo/reciprocal_div.h>

#define FLEX_ARRAY_PART_SIZE 4096
#define FLEX_ARRAY_BASE_SIZE 4096
#define FLEX_ARRAY_FREE 0x6c // 'l': never written

struct flex_array_part;

#define FLEX_ARRAY_BASE_BYTES_LEFT 4076 // the base block less its header
#define FLEX_ARRAY_NR_BASE_PTRS (FLEX_ARRAY_BASE_BYTES_LEFT / sizeof(struct flex_array_part *))

struct flex_array {
	int element_size;
	int total_nr_elements;
	int elems_per_part;
	struct reciprocal_value reciprocal_elems;
	// The part pointers, or the elements themselves when they fit.
	struct flex_array_part *parts[FLEX_ARRAY_NR_BASE_PTRS];
};

static_assert(sizeof(struct flex_array) == FLEX_ARRAY_BASE_SIZE);
static_assert(FLEX_ARRAY_BASE_SIZE - __builtin_offsetof(struct flex_array, parts) ==
	      FLEX_ARRAY_BASE_BYTES_LEFT);
static_assert(FLEX_ARRAY_NR_BASE_PTRS == 1019);

extern "C" {
struct flex_array *flex_array_alloc(int element_size, unsigned int total, gfp_t flags);
int flex_array_prealloc(struct flex_array *fa, unsigned int start, unsigned int nr_elements,
			gfp_t flags);
void flex_array_free(struct flex_array *fa);
void flex_array_free_parts(struct flex_array *fa);
int flex_array_put(struct flex_array *fa, unsigned int element_nr, void *src, gfp_t flags);
int flex_array_clear(struct flex_array *fa, unsigned int element_nr);
void *flex_array_get(struct flex_array *fa, unsigned int element_nr);
int flex_array_shrink(struct flex_array *fa);
void *flex_array_get_ptr(struct flex_array *fa, unsigned int element_nr);
}

#define flex_array_put_ptr(fa, nr, src, gfp) flex_array_put(fa, nr, (void *)&(src), gfp)
