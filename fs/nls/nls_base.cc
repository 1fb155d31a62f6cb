// The character-set base: UTF-8, UTF-16 and UTF-32 conversions, the registry of character-set
// tables, and the built-in default table.
#include <norvo/nls.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/spinlock.h>
#include <norvo/umh.h>
#include <norvo/init.h>

// ASCII letters fold; every other byte is its own case.
static unsigned char lower_table[256];
static unsigned char upper_table[256];

static int uni2char(wchar_t_nls uni, unsigned char *out, int boundlen)
{
	if (boundlen <= 0)
		return -ENAMETOOLONG;
	if (uni == 0 || uni > 0xff)
		return -EINVAL;
	*out = (unsigned char)uni;
	return 1;
}

static int char2uni(const unsigned char *rawstring, int, wchar_t_nls *uni)
{
	*uni = *rawstring;
	if (*uni == 0x0000)
		return -EINVAL;
	return 1;
}

static struct nls_table default_table = {
	.charset = "default",
	.alias = NULL,
	.uni2char = uni2char,
	.char2uni = char2uni,
	.charset2lower = lower_table,
	.charset2upper = upper_table,
};

static struct nls_table *tables = &default_table;
static DEFINE_SPINLOCK(nls_lock);

#define SURROGATE_MASK 0xfffff800
#define SURROGATE_PAIR 0x0000d800
#define SURROGATE_LOW 0x00000400
#define SURROGATE_BITS 0x000003ff
#define PLANE_SIZE 0x00010000
#define UNICODE_MAX 0x0010ffff
#define MAX_WCHAR_T 0xffff

struct utf8_table {
	int cmask;
	int cval;
	int shift;
	long lmask;
	long lval;
};

static const struct utf8_table utf8_table[] = {
	{ 0x80, 0x00, 0 * 6, 0x7F, 0 },		   // 1 byte
	{ 0xE0, 0xC0, 1 * 6, 0x7FF, 0x80 },	   // 2 bytes
	{ 0xF0, 0xE0, 2 * 6, 0xFFFF, 0x800 },	   // 3 bytes
	{ 0xF8, 0xF0, 3 * 6, 0x1FFFFF, 0x10000 },  // 4 bytes
	{ 0xFC, 0xF8, 4 * 6, 0x3FFFFFF, 0x200000 }, // 5 bytes
	{ 0xFE, 0xFC, 5 * 6, 0x7FFFFFFF, 0x4000000 }, // 6 bytes
	{ 0, 0, 0, 0, 0 },			   // end of table
};

int utf8_to_utf32(const u8 *s, int inlen, unicode_t *pu)
{
	unsigned long l;
	int c0, c, nc;

	nc = 0;
	c0 = *s;
	l = (unsigned long)c0;
	for (const struct utf8_table *t = utf8_table; t->cmask; t++) {
		nc++;
		if ((c0 & t->cmask) == t->cval) {
			l &= (unsigned long)t->lmask;
			if ((long)l < t->lval || l > UNICODE_MAX ||
			    (l & SURROGATE_MASK) == SURROGATE_PAIR)
				return -1;
			*pu = (unicode_t)l;
			return nc;
		}
		if (inlen <= nc)
			return -1;
		s++;
		c = (*s ^ 0x80) & 0xFF;
		if (c & 0xC0)
			return -1;
		l = (l << 6) | (unsigned long)c;
	}
	return -1;
}

int utf32_to_utf8(unicode_t u, u8 *s, int maxout)
{
	unsigned long l;
	int c, nc;

	if (!s)
		return 0;
	l = u;
	if (l > UNICODE_MAX || (l & SURROGATE_MASK) == SURROGATE_PAIR)
		return -1;
	nc = 0;
	for (const struct utf8_table *t = utf8_table; t->cmask && maxout; t++, maxout--) {
		nc++;
		if ((long)l <= t->lmask) {
			c = t->shift;
			*s = (u8)(t->cval | (int)(l >> c));
			while (c > 0) {
				c -= 6;
				s++;
				*s = (u8)(0x80 | ((l >> c) & 0x3F));
			}
			return nc;
		}
	}
	return -1;
}

static void put_utf16(wchar_t_nls *s, unsigned c, enum utf16_endian endian)
{
	switch (endian) {
	default:
		*s = (wchar_t_nls)c;
		break;
	case UTF16_LITTLE_ENDIAN:
		*s = (wchar_t_nls)c;
		break;
	case UTF16_BIG_ENDIAN:
		*s = (wchar_t_nls)(((c & 0xff) << 8) | ((c >> 8) & 0xff));
		break;
	}
}

static unsigned long get_utf16(unsigned c, enum utf16_endian endian)
{
	switch (endian) {
	default:
		return c;
	case UTF16_LITTLE_ENDIAN:
		return c;
	case UTF16_BIG_ENDIAN:
		return ((c & 0xff) << 8) | ((c >> 8) & 0xff);
	}
}

int utf8s_to_utf16s(const u8 *s, int inlen, enum utf16_endian endian, wchar_t_nls *pwcs,
		    int maxout)
{
	wchar_t_nls *op = pwcs;
	unicode_t u;
	int size;

	while (inlen > 0 && maxout > 0 && *s) {
		if (*s & 0x80) {
			size = utf8_to_utf32(s, inlen, &u);
			if (size < 0)
				return -EINVAL;
			s += size;
			inlen -= size;
			if (u >= PLANE_SIZE) {
				if (maxout < 2)
					break;
				u -= PLANE_SIZE;
				put_utf16(op++, SURROGATE_PAIR | ((u >> 10) & SURROGATE_BITS), endian);
				put_utf16(op++, SURROGATE_PAIR | SURROGATE_LOW | (u & SURROGATE_BITS),
					  endian);
				maxout -= 2;
			} else {
				put_utf16(op++, u, endian);
				maxout--;
			}
		} else {
			put_utf16(op++, *s++, endian);
			inlen--;
			maxout--;
		}
	}
	return (int)(op - pwcs);
}

int utf16s_to_utf8s(const wchar_t_nls *pwcs, int inlen, enum utf16_endian endian, u8 *s,
		    int maxout)
{
	u8 *op = s;
	unsigned long u, v;
	int size;

	while (inlen > 0 && maxout > 0) {
		u = get_utf16(*pwcs, endian);
		if (!u)
			break;
		pwcs++;
		inlen--;
		if (u > 0x7f) {
			if ((u & SURROGATE_MASK) == SURROGATE_PAIR) {
				if (u & SURROGATE_LOW) {
					// A lone low surrogate: ignored.
					continue;
				}
				if (inlen <= 0)
					break;
				v = get_utf16(*pwcs, endian);
				if ((v & SURROGATE_MASK) != SURROGATE_PAIR || !(v & SURROGATE_LOW)) {
					// A high surrogate without its low one: ignored.
					continue;
				}
				u = PLANE_SIZE + ((u & SURROGATE_BITS) << 10) + (v & SURROGATE_BITS);
				pwcs++;
				inlen--;
			}
			size = utf32_to_utf8((unicode_t)u, op, maxout);
			if (size == -1) {
				// Does not fit, or is not a character: skipped.
			} else {
				op += size;
				maxout -= size;
			}
		} else {
			*op++ = (u8)u;
			maxout--;
		}
	}
	return (int)(op - s);
}

int __register_nls(struct nls_table *nls, struct module *owner)
{
	struct nls_table **tmp = &tables;

	if (nls->next)
		return -EBUSY;
	nls->owner = owner;
	spin_lock(&nls_lock);
	while (*tmp) {
		if (nls == *tmp) {
			spin_unlock(&nls_lock);
			return -EBUSY;
		}
		tmp = &(*tmp)->next;
	}
	nls->next = tables;
	tables = nls;
	spin_unlock(&nls_lock);
	return 0;
}

int unregister_nls(struct nls_table *nls)
{
	struct nls_table **tmp = &tables;

	spin_lock(&nls_lock);
	while (*tmp) {
		if (nls == *tmp) {
			*tmp = nls->next;
			spin_unlock(&nls_lock);
			return 0;
		}
		tmp = &(*tmp)->next;
	}
	spin_unlock(&nls_lock);
	return -EINVAL;
}

// No table's module can go away in this image: a found table is always pinned.
static struct nls_table *find_nls(const char *charset)
{
	struct nls_table *nls;

	spin_lock(&nls_lock);
	for (nls = tables; nls; nls = nls->next) {
		if (!strcmp(nls->charset, charset))
			break;
		if (nls->alias && !strcmp(nls->alias, charset))
			break;
	}
	spin_unlock(&nls_lock);
	return nls;
}

struct nls_table *load_nls(const char *charset)
{
	struct nls_table *nls = find_nls(charset);

	if (nls)
		return nls;
	if (request_module("nls_%s", charset) == 0)
		nls = find_nls(charset);
	return nls;
}

void unload_nls(struct nls_table *)
{
}

static int __init init_nls_default(void)
{
	for (int c = 0; c < 256; c++) {
		lower_table[c] = (unsigned char)(c >= 'A' && c <= 'Z' ? c + 32 : c);
		upper_table[c] = (unsigned char)(c >= 'a' && c <= 'z' ? c - 32 : c);
	}
	return 0;
}
core_initcall(init_nls_default);

struct nls_table *load_nls_default(void)
{
	struct nls_table *default_nls = load_nls("utf8");

	return default_nls ? default_nls : &default_table;
}
