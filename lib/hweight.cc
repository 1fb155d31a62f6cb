// Counting the set bits of a byte area. The word counts themselves are in
// arch/x86/lib/hweight.S (they must keep every register but the result).
#include <norvo/bitmap.h>

#include <norvo/bug.h>

// No area of this size fits in the kernel's address space; one is a corrupted length.
#define MEMWEIGHT_MAX_WORDS (1UL << 28)
// __bitmap_weight counts bits in an unsigned int: feed it pieces whose bit count fits.
#define MEMWEIGHT_CHUNK_WORDS (1UL << 20)

size_t memweight(const void *ptr, size_t bytes)
{
	const unsigned char *bitmap = (const unsigned char *)ptr;
	size_t ret = 0, longs;

	for (; bytes > 0 && ((unsigned long)bitmap) % sizeof(long); bytes--, bitmap++)
		ret += hweight8(*bitmap);

	longs = bytes / sizeof(long);
	BUG_ON(longs >= MEMWEIGHT_MAX_WORDS);
	while (longs) {
		size_t n = min(longs, (size_t)MEMWEIGHT_CHUNK_WORDS);
		ret += __bitmap_weight((const unsigned long *)bitmap, n * BITS_PER_LONG);
		bytes -= n * sizeof(long);
		bitmap += n * sizeof(long);
		longs -= n;
	}

	for (; bytes > 0; bytes--, bitmap++)
		ret += hweight8(*bitmap);
	return ret;
}
