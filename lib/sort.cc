// Heap sort: in place, no allocation and O(n log n) comparisons in the worst case, which is why it
// is used where a caller may sort under a lock or before any allocator exists. Element offsets
// are kept pre-multiplied by the element size so the inner loops never multiply.
#include <norvo/sort.h>

static void u32_swap(void *a, void *b, int size)
{
	(void)size;
	u32 t = *(u32 *)a;
	*(u32 *)a = *(u32 *)b;
	*(u32 *)b = t;
}

static void generic_swap(void *a, void *b, int size)
{
	char *x = (char *)a, *y = (char *)b;

	do {
		char t = *x;
		*x++ = *y;
		*y++ = t;
	} while (--size > 0);
}

// Moves the element at offset root down a heap of n bytes until neither child is larger. The
// children of element k are 2k + 1 and 2k + 2, i.e. offsets 2r + size and 2r + 2 * size.
static void sift_down(char *base, size_t root, size_t n, size_t size,
		      int (*cmp)(const void *, const void *), void (*swap_func)(void *, void *, int))
{
	size_t r = root, c;

	for (; r * 2 + size < n; r = c) {
		c = r * 2 + size;
		if (c + size < n && cmp(base + c, base + c + size) < 0)
			c += size;
		if (cmp(base + r, base + c) >= 0)
			break;
		swap_func(base + r, base + c, (int)size);
	}
}

void sort(void *base, size_t num, size_t size, int (*cmp)(const void *, const void *),
	  void (*swap_func)(void *, void *, int size))
{
	char *b = (char *)base;
	size_t n = num * size;

	if (num < 2 || !size)
		return;
	if (!swap_func)
		swap_func = size == 4 ? u32_swap : generic_swap;

	for (size_t i = (num / 2) * size; i > 0;) {
		i -= size;
		sift_down(b, i, n, size, cmp, swap_func);
	}
	for (size_t i = n - size; i > 0; i -= size) {
		swap_func(b, b + i, (int)size);
		sift_down(b, 0, i, size, cmp, swap_func);
	}
}
