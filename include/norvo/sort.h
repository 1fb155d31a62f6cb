// In-place heap sort of an array of fixed-size elements.
#pragma once
#include <norvo/types.h>

extern "C" {
// Ascending by cmp; not stable; no allocation. swap NULL chooses the built-in exchange (one word
// for 4-byte elements, bytes otherwise).
void sort(void *base, size_t num, size_t size, int (*cmp)(const void *, const void *),
	  void (*swap)(void *, void *, int size));
}

#ifdef __cplusplus
// Typed front end: sort_array<T, cmp>(a, n) with cmp taking const T pointers, so a comparator for
// the wrong element type does not compile.
template <typename T, int (*Cmp)(const T *, const T *)>
static int sort_typed_cmp(const void *a, const void *b)
{
	return Cmp(static_cast<const T *>(a), static_cast<const T *>(b));
}

template <typename T, int (*Cmp)(const T *, const T *)>
static inline void sort_array(T *base, size_t num)
{
	sort(base, num, sizeof(T), sort_typed_cmp<T, Cmp>, nullptr);
}
#endif
