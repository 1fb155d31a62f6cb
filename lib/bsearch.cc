// Binary search over a sorted array; the comparison sees the key first, so key and element types
// may differ.
#include <norvo/bsearch.h>

void *bsearch(const void *key, const void *base, size_t num, size_t size,
	      int (*cmp)(const void *key, const void *elt))
{
	size_t start = 0, end = num;

	while (start < end) {
		size_t mid = start + (end - start) / 2;
		const char *elt = (const char *)base + mid * size;
		int result = cmp(key, elt);

		if (result < 0)
			end = mid;
		else if (result > 0)
			start = mid + 1;
		else
			return (void *)elt;
	}
	return NULL;
}
