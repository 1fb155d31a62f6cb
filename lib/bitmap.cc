// Out-of-line bitmap operations: word-wise logic, shifts, runs, regions, remapping, and the two
// text forms (hexadecimal mask and range list) with their parsers and page-buffer printer.
//
// Results that are reported (equal, intersects, subset, weight, and, andnot) ignore the bits at
// or above nbits in the last word. The list parser and the remapping functions set bits with
// atomic operations; everything else relies on the caller's lock.
#include <norvo/bitmap.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>
#include <norvo/uaccess.h>
#include <asm/page.h>

// Character classes of the text forms (white space as the kernel's ctype sees it, including
// the Latin-1 no-break space).
static inline bool bm_isspace(int c)
{
	return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xa0;
}
static inline bool bm_isdigit(int c)
{
	return c >= '0' && c <= '9';
}
static inline int bm_hexval(int c)
{
	if (bm_isdigit(c))
		return c - '0';
	c |= 0x20;
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

int __bitmap_equal(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;

	for (k = 0; k < lim; ++k)
		if (bitmap1[k] != bitmap2[k])
			return 0;
	if (bits % BITS_PER_LONG)
		if ((bitmap1[k] ^ bitmap2[k]) & BITMAP_LAST_WORD_MASK(bits))
			return 0;
	return 1;
}

void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int bits)
{
	unsigned int k, lim = BITS_TO_LONGS(bits);

	for (k = 0; k < lim; ++k)
		dst[k] = ~src[k];
}

void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift,
			  unsigned int nbits)
{
	unsigned int k, lim = BITS_TO_LONGS(nbits);
	unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
	unsigned long mask = BITMAP_LAST_WORD_MASK(nbits);

	if (off > lim)
		off = lim;
	for (k = 0; off + k < lim; ++k) {
		unsigned long upper, lower;

		// The low rem bits of the word above become the top rem bits of this one; source
		// bits at or beyond nbits never move down.
		if (!rem || off + k + 1 >= lim) {
			upper = 0;
		} else {
			upper = src[off + k + 1];
			if (off + k + 1 == lim - 1)
				upper &= mask;
			upper <<= (BITS_PER_LONG - rem);
		}
		lower = src[off + k];
		if (off + k == lim - 1)
			lower &= mask;
		lower >>= rem;
		dst[k] = lower | upper;
	}
	if (off)
		memset(&dst[lim - off], 0, off * sizeof(unsigned long));
}

void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
			 unsigned int nbits)
{
	int k;
	unsigned int lim = BITS_TO_LONGS(nbits);
	unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;

	if (off > lim)
		off = lim;
	// Downwards, so dst may be src.
	for (k = (int)(lim - off) - 1; k >= 0; --k) {
		unsigned long upper, lower;

		if (rem && k > 0)
			lower = src[k - 1] >> (BITS_PER_LONG - rem);
		else
			lower = 0;
		upper = src[k] << rem;
		dst[k + off] = lower | upper;
	}
	if (off)
		memset(dst, 0, off * sizeof(unsigned long));
}

int __bitmap_and(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		 unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;
	unsigned long result = 0;

	for (k = 0; k < lim; k++)
		result |= (dst[k] = bitmap1[k] & bitmap2[k]);
	if (bits % BITS_PER_LONG)
		result |= (dst[k] = bitmap1[k] & bitmap2[k] & BITMAP_LAST_WORD_MASK(bits));
	return result != 0;
}

void __bitmap_or(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		 unsigned int bits)
{
	unsigned int k, nr = BITS_TO_LONGS(bits);

	for (k = 0; k < nr; k++)
		dst[k] = bitmap1[k] | bitmap2[k];
}

void __bitmap_xor(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		  unsigned int bits)
{
	unsigned int k, nr = BITS_TO_LONGS(bits);

	for (k = 0; k < nr; k++)
		dst[k] = bitmap1[k] ^ bitmap2[k];
}

int __bitmap_andnot(unsigned long *dst, const unsigned long *bitmap1,
		    const unsigned long *bitmap2, unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;
	unsigned long result = 0;

	for (k = 0; k < lim; k++)
		result |= (dst[k] = bitmap1[k] & ~bitmap2[k]);
	if (bits % BITS_PER_LONG)
		result |= (dst[k] = bitmap1[k] & ~bitmap2[k] & BITMAP_LAST_WORD_MASK(bits));
	return result != 0;
}

int __bitmap_intersects(const unsigned long *bitmap1, const unsigned long *bitmap2,
			unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;

	for (k = 0; k < lim; ++k)
		if (bitmap1[k] & bitmap2[k])
			return 1;
	if (bits % BITS_PER_LONG)
		if ((bitmap1[k] & bitmap2[k]) & BITMAP_LAST_WORD_MASK(bits))
			return 1;
	return 0;
}

int __bitmap_subset(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;

	for (k = 0; k < lim; ++k)
		if (bitmap1[k] & ~bitmap2[k])
			return 0;
	if (bits % BITS_PER_LONG)
		if ((bitmap1[k] & ~bitmap2[k]) & BITMAP_LAST_WORD_MASK(bits))
			return 0;
	return 1;
}

int __bitmap_weight(const unsigned long *bitmap, unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;
	int w = 0;

	for (k = 0; k < lim; k++)
		w += hweight32(bitmap[k]);
	if (bits % BITS_PER_LONG)
		w += hweight32(bitmap[k] & BITMAP_LAST_WORD_MASK(bits));
	return w;
}

// Sets or clears len bits from start: a partial first word, whole words, a partial last word.
template <bool set>
static inline void bitmap_span(unsigned long *map, unsigned int start, int len)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned int size = start + len;
	int bits_in_word = BITS_PER_LONG - (start % BITS_PER_LONG);
	unsigned long mask = BITMAP_FIRST_WORD_MASK(start);

	while (len - bits_in_word >= 0) {
		*p = set ? *p | mask : *p & ~mask;
		len -= bits_in_word;
		bits_in_word = BITS_PER_LONG;
		mask = ~0UL;
		p++;
	}
	if (len) {
		mask &= BITMAP_LAST_WORD_MASK(size);
		*p = set ? *p | mask : *p & ~mask;
	}
}

void bitmap_set(unsigned long *map, unsigned int start, int len)
{
	bitmap_span<true>(map, start, len);
}

void bitmap_clear(unsigned long *map, unsigned int start, int len)
{
	bitmap_span<false>(map, start, len);
}

unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size,
					     unsigned long start, unsigned int nr,
					     unsigned long align_mask, unsigned long align_offset)
{
	unsigned long index, end, i;

	for (;;) {
		index = find_next_zero_bit(map, size, start);
		// Round up so that index + align_offset is a multiple of align_mask + 1.
		index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
		end = index + nr;
		if (end > size)
			return end;
		i = find_next_bit(map, end, index);
		if (i >= end)
			return index;
		start = i + 1;
	}
}

// Hexadecimal digits per 32-bit group.
#define CHUNKSZ 32
#define nbits_to_hold_value(val) fls(val)

// The next character of the text, or -EFAULT. User text is read through the checked accessor on
// every byte, so that __bitmap_parse and __bitmap_parselist stay safe when called with is_user
// directly, without the range check of the _user wrappers.
static inline int bitmap_getc(const char **buf, int is_user)
{
	unsigned char c;

	if (is_user) {
		if (get_user(c, (const unsigned char __user *)*buf))
			return -EFAULT;
	} else {
		c = **buf;
	}
	(*buf)++;
	return c;
}

int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp,
		   int nmaskbits)
{
	int c, old_c, totaldigits, ndigits, nchunks, nbits;
	u32 chunk;

	bitmap_zero(maskp, nmaskbits);
	nchunks = nbits = totaldigits = c = 0;
	do {
		chunk = 0;
		ndigits = totaldigits;

		while (buflen) {
			old_c = c;
			c = bitmap_getc(&buf, is_user);
			if (c < 0)
				return c;
			buflen--;
			if (bm_isspace(c))
				continue;
			// White space between digits (not merely trailing it) is refused.
			if (totaldigits && c && bm_isspace(old_c))
				return -EINVAL;
			if (c == '\0' || c == ',')
				break;
			int v = bm_hexval(c);
			if (v < 0)
				return -EINVAL;
			// A fifth nibble into a chunk whose top nibble is used no longer fits.
			if (chunk & ~((1UL << (CHUNKSZ - 4)) - 1))
				return -EOVERFLOW;
			chunk = (chunk << 4) | v;
			totaldigits++;
		}
		if (ndigits == totaldigits)
			return -EINVAL;
		// Leading zero groups take no room.
		if (nchunks == 0 && chunk == 0)
			continue;

		__bitmap_shift_left(maskp, maskp, CHUNKSZ, nmaskbits);
		*maskp |= chunk;
		nchunks++;
		nbits += (nchunks == 1) ? nbits_to_hold_value(chunk) : CHUNKSZ;
		if (nbits > nmaskbits)
			return -EOVERFLOW;
	} while (buflen && c == ',');
	return 0;
}

// The trust boundary of the mask form: ubuf and ulen come from user space.
int bitmap_parse_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp,
		      int nmaskbits)
{
	if (!access_ok(VERIFY_READ, ubuf, ulen))
		return -EFAULT;
	return __bitmap_parse((const char *)ubuf, ulen, 1, maskp, nmaskbits);
}

int __bitmap_parselist(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp,
		       int nmaskbits)
{
	unsigned int a, b;
	int c, old_c, totaldigits, ndigits;
	bool exp_digit, in_range;

	totaldigits = c = 0;
	bitmap_zero(maskp, nmaskbits);
	do {
		exp_digit = true;
		in_range = false;
		a = b = 0;
		ndigits = totaldigits;

		while (buflen) {
			old_c = c;
			c = bitmap_getc(&buf, is_user);
			if (c < 0)
				return c;
			buflen--;
			if (bm_isspace(c))
				continue;
			if (totaldigits && c && bm_isspace(old_c))
				return -EINVAL;
			if (c == '\0' || c == ',')
				break;
			if (c == '-') {
				if (exp_digit || in_range)
					return -EINVAL;
				b = 0;
				in_range = true;
				exp_digit = true;
				continue;
			}
			if (!bm_isdigit(c))
				return -EINVAL;
			b = b * 10 + (c - '0');
			if (!in_range)
				a = b;
			exp_digit = false;
			totaldigits++;
		}
		if (!(a <= b))
			return -EINVAL;
		if (b >= (unsigned int)nmaskbits)
			return -ERANGE;
		if (ndigits != totaldigits)
			for (; a <= b; a++)
				set_bit(a, maskp);
	} while (buflen && c == ',');
	return 0;
}

int bitmap_parselist(const char *bp, unsigned long *maskp, int nmaskbits)
{
	const char *nl = bp;

	while (*nl && *nl != '\n')
		nl++;
	return __bitmap_parselist(bp, nl - bp, 0, maskp, nmaskbits);
}

// The trust boundary of the list form: ubuf and ulen come from user space.
int bitmap_parselist_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp,
			  int nmaskbits)
{
	if (!access_ok(VERIFY_READ, ubuf, ulen))
		return -EFAULT;
	return __bitmap_parselist((const char *)ubuf, ulen, 1, maskp, nmaskbits);
}

int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits)
{
	// Room to the end of buf's page, less the newline and the NUL.
	long len = (long)(PAGE_SIZE - ((unsigned long)buf & (PAGE_SIZE - 1))) - 2;
	int n = 0;

	if (len > 1) {
		n = list ? scnprintf(buf, len, "%*pbl", nmaskbits, maskp)
			 : scnprintf(buf, len, "%*pb", nmaskbits, maskp);
		buf[n++] = '\n';
		buf[n] = '\0';
	}
	return n;
}

int bitmap_pos_to_ord(const unsigned long *buf, unsigned int pos, unsigned int nbits)
{
	if (pos >= nbits || !test_bit(pos, buf))
		return -1;
	return __bitmap_weight(buf, pos);
}

unsigned int bitmap_ord_to_pos(const unsigned long *buf, unsigned int ord, unsigned int nbits)
{
	unsigned int pos;

	for (pos = find_first_bit(buf, nbits); pos < nbits && ord;
	     pos = find_next_bit(buf, nbits, pos + 1))
		ord--;
	return pos;
}

void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
		  const unsigned long *new_, unsigned int nbits)
{
	unsigned int oldbit, w;

	if (dst == src)
		return;
	bitmap_zero(dst, nbits);

	w = bitmap_weight(new_, nbits);
	for_each_set_bit(oldbit, src, nbits) {
		int n = bitmap_pos_to_ord(old, oldbit, nbits);

		if (n < 0 || w == 0)
			set_bit(oldbit, dst); // not mapped: stays where it is
		else
			set_bit(bitmap_ord_to_pos(new_, n % w, nbits), dst);
	}
}

int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *new_, int bits)
{
	int w = bitmap_weight(new_, bits);
	int n = bitmap_pos_to_ord(old, oldbit, bits);

	if (n < 0 || w == 0)
		return oldbit;
	return bitmap_ord_to_pos(new_, n % w, bits);
}

void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap,
		 unsigned int bits)
{
	unsigned int n, m; // n: bit of relmap, m: its rank among relmap's set bits

	if (dst == orig)
		return;
	bitmap_zero(dst, bits);

	m = 0;
	for_each_set_bit(n, relmap, bits) {
		if (test_bit(m, orig))
			set_bit(n, dst);
		m++;
	}
}

void bitmap_fold(unsigned long *dst, const unsigned long *orig, unsigned int sz, unsigned int nbits)
{
	unsigned int oldbit;

	if (dst == orig)
		return;
	bitmap_zero(dst, nbits);

	for_each_set_bit(oldbit, orig, nbits)
		set_bit(oldbit % sz, dst);
}

enum reg_op { REG_OP_ISFREE, REG_OP_ALLOC, REG_OP_RELEASE };

// One block of 2^order bits at pos (pos a multiple of the block size): a mask within one word
// when the block is smaller than a word, whole words otherwise.
static int __reg_op(unsigned long *bitmap, unsigned int pos, int order, enum reg_op op)
{
	int nbits_reg = 1 << order;
	int index = pos / BITS_PER_LONG;
	int offset = pos - index * BITS_PER_LONG;
	int nlongs_reg = BITS_TO_LONGS(nbits_reg);
	int nbitsinlong = min(nbits_reg, BITS_PER_LONG);
	unsigned long mask;
	int i;

	// Built in two steps so that a full word does not shift by 32.
	mask = 1UL << (nbitsinlong - 1);
	mask += mask - 1;
	mask <<= offset;

	switch (op) {
	case REG_OP_ISFREE:
		for (i = 0; i < nlongs_reg; i++)
			if (bitmap[index + i] & mask)
				return 0;
		return 1;
	case REG_OP_ALLOC:
		for (i = 0; i < nlongs_reg; i++)
			bitmap[index + i] |= mask;
		break;
	case REG_OP_RELEASE:
		for (i = 0; i < nlongs_reg; i++)
			bitmap[index + i] &= ~mask;
		break;
	}
	return 0;
}

int bitmap_find_free_region(unsigned long *bitmap, unsigned int bits, int order)
{
	unsigned int pos, end;

	for (pos = 0; (end = pos + (1U << order)) <= bits; pos = end) {
		if (!__reg_op(bitmap, pos, order, REG_OP_ISFREE))
			continue;
		__reg_op(bitmap, pos, order, REG_OP_ALLOC);
		return pos;
	}
	return -ENOMEM;
}

void bitmap_release_region(unsigned long *bitmap, unsigned int pos, int order)
{
	__reg_op(bitmap, pos, order, REG_OP_RELEASE);
}

int bitmap_allocate_region(unsigned long *bitmap, unsigned int pos, int order)
{
	if (!__reg_op(bitmap, pos, order, REG_OP_ISFREE))
		return -EBUSY;
	__reg_op(bitmap, pos, order, REG_OP_ALLOC);
	return 0;
}
