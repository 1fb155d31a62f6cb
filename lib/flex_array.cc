// Flexible arrays (see flex_array.h). Element n lives in part n / elems_per_part at index
// n mod elems_per_part (the division by multiplication with the precomputed reciprocal), or at
// index n of the base when the whole array fits there.
#include <norvo/flex_array.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>

struct flex_array_part {
	char elements[FLEX_ARRAY_PART_SIZE];
};

static inline bool elements_fit_in_base(const struct flex_array *fa)
{
	// Both factors are bounded by flex_array_alloc, so the product stays far below 2^31.
	return fa->element_size * fa->total_nr_elements <= (int)FLEX_ARRAY_BASE_BYTES_LEFT;
}

// An element size of 0 is refused: it would give no elements per part and nothing to divide by.
// An element larger than a part gets no reciprocal either; only an empty array of such
// elements passes the size check.
struct flex_array *flex_array_alloc(int element_size, unsigned int total, gfp_t flags)
{
	struct flex_array *ret;
	int elems_per_part;

	if (element_size <= 0)
		return NULL;
	elems_per_part = FLEX_ARRAY_PART_SIZE / element_size;
	if (total > FLEX_ARRAY_NR_BASE_PTRS * (unsigned int)elems_per_part)
		return NULL;

	ret = (struct flex_array *)kzalloc(sizeof(struct flex_array), flags);
	if (!ret)
		return NULL;
	ret->element_size = element_size;
	ret->total_nr_elements = total;
	ret->elems_per_part = elems_per_part;
	if (elems_per_part)
		ret->reciprocal_elems = reciprocal_value(elems_per_part);
	if (elements_fit_in_base(ret) && !(flags & __GFP_ZERO))
		memset(&ret->parts[0], FLEX_ARRAY_FREE, FLEX_ARRAY_BASE_BYTES_LEFT);
	return ret;
}

static unsigned int fa_element_to_part_nr(const struct flex_array *fa, unsigned int element_nr)
{
	// Only arrays with elements beyond the base use parts, and their elems_per_part is not 0.
	return reciprocal_divide(element_nr, fa->reciprocal_elems);
}

static unsigned int index_inside_part(const struct flex_array *fa, unsigned int element_nr,
				      unsigned int part_nr)
{
	return (element_nr - part_nr * fa->elems_per_part) * fa->element_size;
}

void flex_array_free_parts(struct flex_array *fa)
{
	if (elements_fit_in_base(fa))
		return;
	for (unsigned int part_nr = 0; part_nr < FLEX_ARRAY_NR_BASE_PTRS; part_nr++)
		kfree(fa->parts[part_nr]);
}

void flex_array_free(struct flex_array *fa)
{
	flex_array_free_parts(fa);
	kfree(fa);
}

static struct flex_array_part *__fa_get_part(struct flex_array *fa, unsigned int part_nr,
					     gfp_t flags)
{
	struct flex_array_part *part = fa->parts[part_nr];

	if (!part) {
		part = (struct flex_array_part *)kmalloc(sizeof(struct flex_array_part), flags);
		if (!part)
			return NULL;
		if (!(flags & __GFP_ZERO))
			memset(part, FLEX_ARRAY_FREE, sizeof(struct flex_array_part));
		fa->parts[part_nr] = part;
	}
	return part;
}

int flex_array_put(struct flex_array *fa, unsigned int element_nr, void *src, gfp_t flags)
{
	struct flex_array_part *part;
	unsigned int part_nr = 0;

	if (element_nr >= (unsigned int)fa->total_nr_elements)
		return -ENOSPC;
	if (!fa->element_size)
		return 0;
	if (elements_fit_in_base(fa)) {
		part = (struct flex_array_part *)&fa->parts[0];
	} else {
		part_nr = fa_element_to_part_nr(fa, element_nr);
		part = __fa_get_part(fa, part_nr, flags);
		if (!part)
			return -ENOMEM;
	}
	memcpy(&part->elements[index_inside_part(fa, element_nr, part_nr)], src, fa->element_size);
	return 0;
}

int flex_array_clear(struct flex_array *fa, unsigned int element_nr)
{
	struct flex_array_part *part;
	unsigned int part_nr = 0;

	if (element_nr >= (unsigned int)fa->total_nr_elements)
		return -ENOSPC;
	if (!fa->element_size)
		return 0;
	if (elements_fit_in_base(fa)) {
		part = (struct flex_array_part *)&fa->parts[0];
	} else {
		part_nr = fa_element_to_part_nr(fa, element_nr);
		part = fa->parts[part_nr];
		if (!part)
			return -EINVAL;
	}
	memset(&part->elements[index_inside_part(fa, element_nr, part_nr)], FLEX_ARRAY_FREE,
	       fa->element_size);
	return 0;
}

int flex_array_prealloc(struct flex_array *fa, unsigned int start, unsigned int nr_elements,
			gfp_t flags)
{
	unsigned int end, start_part, end_part;

	if (!start && !nr_elements)
		return 0;
	if (start >= (unsigned int)fa->total_nr_elements)
		return -ENOSPC;
	if (!nr_elements)
		return 0;
	// A count that runs past 2^32 is out of range like any other too-long run.
	if (__builtin_add_overflow(start, nr_elements - 1, &end) ||
	    end >= (unsigned int)fa->total_nr_elements)
		return -ENOSPC;
	if (!fa->element_size || elements_fit_in_base(fa))
		return 0;

	start_part = fa_element_to_part_nr(fa, start);
	end_part = fa_element_to_part_nr(fa, end);
	for (unsigned int part_nr = start_part; part_nr <= end_part; part_nr++)
		if (!__fa_get_part(fa, part_nr, flags))
			return -ENOMEM;
	return 0;
}

void *flex_array_get(struct flex_array *fa, unsigned int element_nr)
{
	struct flex_array_part *part;
	unsigned int part_nr = 0;

	if (!fa->element_size)
		return NULL;
	if (element_nr >= (unsigned int)fa->total_nr_elements)
		return NULL;
	if (elements_fit_in_base(fa)) {
		part = (struct flex_array_part *)&fa->parts[0];
	} else {
		part_nr = fa_element_to_part_nr(fa, element_nr);
		part = fa->parts[part_nr];
		if (!part)
			return NULL;
	}
	return &part->elements[index_inside_part(fa, element_nr, part_nr)];
}

void *flex_array_get_ptr(struct flex_array *fa, unsigned int element_nr)
{
	void **tmp = (void **)flex_array_get(fa, element_nr);

	return tmp ? *tmp : NULL;
}

static bool part_is_free(const struct flex_array_part *part)
{
	for (unsigned int i = 0; i < sizeof(part->elements); i++)
		if (part->elements[i] != FLEX_ARRAY_FREE)
			return false;
	return true;
}

int flex_array_shrink(struct flex_array *fa)
{
	int ret = 0;

	if (!fa->total_nr_elements || !fa->element_size)
		return 0;
	if (elements_fit_in_base(fa))
		return 0;
	for (unsigned int part_nr = 0; part_nr < FLEX_ARRAY_NR_BASE_PTRS; part_nr++) {
		struct flex_array_part *part = fa->parts[part_nr];

		if (part && part_is_free(part)) {
			fa->parts[part_nr] = NULL;
			kfree(part);
			ret++;
		}
	}
	return ret;
}
