// Size formatting and the escape/unescape pair. Escaping reports the length the whole result needs
// even when the output is cut, so callers can tell truncation from success.
#include <norvo/string_helpers.h>
#include <norvo/kernel.h>
#include <norvo/ctype.h>
#include <norvo/string.h>
#include <norvo/hexdump.h>
#include <norvo/math64.h>

static const char *const units_10[] = { "B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB" };
static const char *const units_2[] = { "B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB" };
static const char *const *const units_str[] = { units_10, units_2 };
static const unsigned int divisor[] = { 1000, 1024 };

// The product size · blk_size needs up to 128 bits: it is kept exact in four 32-bit words (least
// significant first) and divided down by the unit until it is below one unit, so the last
// remainder is the true next digit in base d. Dividing the two factors separately, or comparing
// against a rounded-down d / blk_size, loses the block's remainder or steps one unit too far.
static void size_words_mul(u32 w[4], u64 a, u64 b)
{
	const u64 a0 = (u32)a, a1 = a >> 32, b0 = (u32)b, b1 = b >> 32;
	const u64 p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
	const u64 mid = (p00 >> 32) + (u32)p01 + (u32)p10;
	const u64 high = (mid >> 32) + (p01 >> 32) + (p10 >> 32) + (u32)p11;

	w[0] = (u32)p00;
	w[1] = (u32)mid;
	w[2] = (u32)high;
	w[3] = (u32)((high >> 32) + (p11 >> 32));
}

// Divides the words by d in place; returns the remainder.
static u32 size_words_div(u32 w[4], u32 d)
{
	u32 rem = 0;

	for (int k = 3; k >= 0; k--) {
		u64 cur = ((u64)rem << 32) | w[k];
		rem = do_div(cur, d);
		w[k] = (u32)cur;
	}
	return rem;
}

// Three significant digits, the fraction truncated: 1536 bytes are "1.50 KiB" or "1.53 kB".
void string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, int len)
{
	const u32 d = divisor[units];
	u32 w[4], remainder = 0;
	unsigned int i = 0;
	char tmp[8];

	tmp[0] = '\0';
	size_words_mul(w, size, blk_size);
	while (w[3] || w[2] || w[1] || w[0] >= d) {
		remainder = size_words_div(w, d);
		i++;
	}

	// Nothing prints as a bare 0; anything else has an integer part of at least 1 here.
	if (w[0]) {
		unsigned int j = 0;

		for (u32 sf_cap = w[0]; sf_cap * 10 < 1000; sf_cap *= 10)
			j++;
		if (j) {
			snprintf(tmp, sizeof(tmp), ".%03u", remainder * 1000 / d);
			tmp[j + 1] = '\0';
		}
	}
	snprintf(buf, len, "%u%s %s", w[0], tmp,
		 i < ARRAY_SIZE(units_2) ? units_str[units][i] : "UNK");
}

static bool unescape_space(char **src, char **dst)
{
	char c;

	switch (**src) {
	case 'n': c = '\n'; break;
	case 't': c = '\t'; break;
	case 'v': c = '\v'; break;
	case 'r': c = '\r'; break;
	case 'f': c = '\f'; break;
	default: return false;
	}
	*(*dst)++ = c;
	(*src)++;
	return true;
}

static bool unescape_octal(char **src, char **dst)
{
	char *p = *src;
	unsigned int num;

	if (!isodigit(*p))
		return false;
	num = *p++ - '0';
	// A fourth digit is never taken, a further one only while the value still fits a byte.
	while (num < 32 && isodigit(*p) && p - *src < 3)
		num = (num << 3) + (*p++ - '0');
	*(*dst)++ = (char)num;
	*src = p;
	return true;
}

static bool unescape_hex(char **src, char **dst)
{
	char *p = *src;
	int num, digit;

	if (*p++ != 'x')
		return false;
	num = hex_to_bin(*p);
	if (num < 0)
		return false;
	p++;
	digit = hex_to_bin(*p);
	if (digit >= 0) {
		p++;
		num = (num << 4) | digit;
	}
	*(*dst)++ = (char)num;
	*src = p;
	return true;
}

static bool unescape_special(char **src, char **dst)
{
	char c;

	switch (**src) {
	case '\"': c = '\"'; break;
	case '\\': c = '\\'; break;
	case 'a': c = '\a'; break;
	case 'e': c = '\e'; break;
	default: return false;
	}
	*(*dst)++ = c;
	(*src)++;
	return true;
}

// size counts the output including its NUL; 0 means unbounded, which lets dst be src.
int string_unescape(char *src, char *dst, size_t size, unsigned int flags)
{
	char *out = dst;

	while (*src && --size) {
		if (src[0] == '\\' && src[1] != '\0' && size > 1) {
			src++;
			size--;
			if ((flags & UNESCAPE_SPACE) && unescape_space(&src, &out))
				continue;
			if ((flags & UNESCAPE_OCTAL) && unescape_octal(&src, &out))
				continue;
			if ((flags & UNESCAPE_HEX) && unescape_hex(&src, &out))
				continue;
			if ((flags & UNESCAPE_SPECIAL) && unescape_special(&src, &out))
				continue;
			*out++ = '\\';
		}
		*out++ = *src++;
	}
	*out = '\0';
	return out - dst;
}

// Output that does not fit is counted but not written.
struct escape_out {
	char *p;
	char *end;
	size_t len;

	void put(char c)
	{
		if (p < end)
			*p++ = c;
		len++;
	}
};

static bool escape_space(unsigned char c, escape_out *o)
{
	char to;

	switch (c) {
	case '\n': to = 'n'; break;
	case '\r': to = 'r'; break;
	case '\t': to = 't'; break;
	case '\v': to = 'v'; break;
	case '\f': to = 'f'; break;
	default: return false;
	}
	o->put('\\');
	o->put(to);
	return true;
}

static bool escape_special(unsigned char c, escape_out *o)
{
	char to;

	switch (c) {
	case '\\': to = '\\'; break;
	case '\a': to = 'a'; break;
	case '\e': to = 'e'; break;
	default: return false;
	}
	o->put('\\');
	o->put(to);
	return true;
}

int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
		      const char *esc)
{
	escape_out o = { dst, dst + osz, 0 };
	bool is_dict = esc && *esc;

	while (isz--) {
		unsigned char c = *src++;

		if (((flags & ESCAPE_NP) && isprint(c)) || (is_dict && !strchr(esc, c))) {
			o.put(c);
			continue;
		}
		if ((flags & ESCAPE_SPACE) && escape_space(c, &o))
			continue;
		if ((flags & ESCAPE_SPECIAL) && escape_special(c, &o))
			continue;
		if ((flags & ESCAPE_NULL) && c == '\0') {
			o.put('\\');
			o.put('0');
			continue;
		}
		if (flags & ESCAPE_OCTAL) {
			o.put('\\');
			o.put((char)('0' + ((c >> 6) & 07)));
			o.put((char)('0' + ((c >> 3) & 07)));
			o.put((char)('0' + (c & 07)));
			continue;
		}
		if (flags & ESCAPE_HEX) {
			o.put('\\');
			o.put('x');
			o.put(hex_asc_hi(c));
			o.put(hex_asc_lo(c));
			continue;
		}
		o.put(c);
	}
	return (int)o.len;
}
