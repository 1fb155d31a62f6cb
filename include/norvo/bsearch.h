// Binary search of a sorted array.
#pragma once
#include <norvo/types.h>

extern "C" {
// cmp(key, element) as for sort; with several equal elements, the one the halving meets first.
void *bsearch(const void *key, const void *base, size_t num, size_t size,
	      int (*cmp)(const void *key, const void *elt));
}

#ifdef __cplusplus
template <typename K, typename T, int (*Cmp)(const K *, const T *)>
static int bsearch_typed_cmp(const void *key, const void *elt)
{
	return Cmp(static_cast<const K *>(key), static_cast<const T *>(elt));
}

// Typed front end: the key and element types are checked against the comparator.
template <typename K, typename T, int (*Cmp)(const K *, const T *)>
static inline T *bsearch_array(const K *key, T *base, size_t num)
{
	return static_cast<T *>(bsearch(key, base, num, sizeof(T), bsearch_typed_cmp<K, T, Cmp>));
}
#endif
