// Comparison of secrets (authentication tags, signatures) in a time that depends only on the
// length: no branch and no early exit depends on the data.
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/crypto.h>

// Word reads through memcpy: the buffers need not be aligned, and the compiler still emits
// plain loads. Every byte feeds the returned value, so no load can be skipped.
static inline u32 memneq_load32(const u8 *p)
{
	u32 v;

	memcpy(&v, p, sizeof(v));
	return v;
}

static unsigned long __crypto_memneq_16(const u8 *a, const u8 *b)
{
	unsigned long neq = 0;

	neq |= memneq_load32(a) ^ memneq_load32(b);
	neq |= memneq_load32(a + 4) ^ memneq_load32(b + 4);
	neq |= memneq_load32(a + 8) ^ memneq_load32(b + 8);
	neq |= memneq_load32(a + 12) ^ memneq_load32(b + 12);
	return neq;
}

static unsigned long __crypto_memneq_generic(const u8 *a, const u8 *b, size_t size)
{
	unsigned long neq = 0;

	for (; size >= 4; size -= 4, a += 4, b += 4)
		neq |= memneq_load32(a) ^ memneq_load32(b);
	for (; size > 0; size--, a++, b++)
		neq |= *a ^ *b;
	return neq;
}

unsigned long __crypto_memneq(const void *a, const void *b, size_t size)
{
	// Sixteen bytes is the common tag size; it gets a straight-line path.
	if (size == 16)
		return __crypto_memneq_16((const u8 *)a, (const u8 *)b);
	return __crypto_memneq_generic((const u8 *)a, (const u8 *)b, size);
}
