// Name hashing a word at a time: every whole little-endian 32-bit word w of a name gives
// h = (h + w) * 9, and the bytes left over, as the low bytes of one more word, are added without
// multiplying. full_name_hash() (fs/dcache.cc) hashes a name of known length; hash_name() finds
// the end of a path component while it hashes it. Both give the same value for the same bytes,
// since both fill and search the dentry cache.
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>
#include <asm/page.h>

// Loads the 32-bit word at p, or, when it would reach into the next page, its bytes up to the
// first NUL with zeros after it: a name may end just before a page nobody mapped.
static __always_inline u32 load_name_word(const unsigned char *p)
{
	u32 w;

	if (likely(((unsigned long)p & (PAGE_SIZE - 1)) <= PAGE_SIZE - sizeof(u32))) {
		__builtin_memcpy(&w, p, sizeof(w));
		return w;
	}
	w = 0;
	for (unsigned int i = 0; i < sizeof(w) && p[i]; i++)
		w |= (u32)p[i] << (8 * i);
	return w;
}

// The hash and length of the component at name, which ends at a '/' or the NUL: the hash in the
// low 32 bits, the length in the high ones (a qstr's hash_len). Reads whole words up to the
// terminator's, never into a page the name does not reach. Inline: it runs once per component
// of every path walk.
static __always_inline u64 hash_name(const char *name)
{
	const unsigned char *p = (const unsigned char *)name;
	u32 hash = 0, a, found;

	for (;;) {
		a = load_name_word(p);
		u32 b = a ^ 0x2f2f2f2fu;
		// A byte of a that is 0 or '/': the lowest flagged byte is exact (a borrow can only
		// flag bytes above it).
		found = ((a - 0x01010101u) & ~a & 0x80808080u) | ((b - 0x01010101u) & ~b & 0x80808080u);
		if (found)
			break;
		hash = (hash + a) * 9;
		p += sizeof(u32);
	}
	// The lowest flag is bit 7 of the terminator's byte: below it, the bytes of the name.
	u32 terminator = found & -found;
	hash += a & ((terminator >> 7) - 1);
	u32 len = (u32)(p - (const unsigned char *)name) + ((u32)__builtin_ctz(found) >> 3);
	return (u64)hash | (u64)len << 32;
}
