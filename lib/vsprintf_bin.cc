// Formatting split in two: vbin_printf packs a format's arguments into a word buffer at the
// moment of an event, cheaply and without keeping pointers to the strings; bstr_printf renders
// the packed arguments into text later, through the same decoder and writers as vsnprintf.
//
// The packed layout is a contract between the two halves and must be read back exactly as it
// was written: items in argument order at increasing offsets from the start of the buffer,
// 32-bit values (and the two words of a 64-bit value, low first) at 4-byte alignment, 16-bit
// values at 2-byte alignment, bytes and strings (with their NUL) unaligned. Apart from a
// warn-once flag, only the caller's buffers are touched, so both halves are reentrant.
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/string.h>
#include <asm/page.h>
#include "vsprintf.h"

// ---- packing ------------------------------------------------------------------------------------

struct bin_writer {
	u8 *buf;
	size_t limit; // bytes available
	size_t pos;   // bytes the items so far need, stored or not
};

// An item that does not fit whole is dropped, but its space is still counted so that the caller
// learns how large the buffer should have been.
static void bin_put(struct bin_writer *w, const void *src, size_t len, size_t align)
{
	w->pos = ALIGN(w->pos, align);
	if (w->pos <= w->limit && len <= w->limit - w->pos)
		memcpy(w->buf + w->pos, src, len);
	w->pos += len;
}

static void bin_put8(struct bin_writer *w, u8 v)
{
	bin_put(w, &v, sizeof(v), 1);
}

static void bin_put16(struct bin_writer *w, u16 v)
{
	bin_put(w, &v, sizeof(v), 2);
}

static void bin_put32(struct bin_writer *w, u32 v)
{
	bin_put(w, &v, sizeof(v), 4);
}

// Two words, low first, and only 4-byte alignment: the reader must not assume 8.
static void bin_put64(struct bin_writer *w, u64 v)
{
	const u32 words[2] = { lower_32_bits(v), upper_32_bits(v) };

	bin_put(w, words, sizeof(words), 4);
}

int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args)
{
	struct printf_spec spec = { FORMAT_TYPE_NONE, 0, 10, FMT_QUALIFIER_NONE, -1, -1 };
	struct bin_writer w = { (u8 *)bin_buf, size > SIZE_MAX / 4 ? SIZE_MAX : size * 4, 0 };

	while (*fmt) {
		fmt += format_decode(fmt, &spec);
		switch (spec.type) {
		case FORMAT_TYPE_NONE:
		case FORMAT_TYPE_PERCENT_CHAR:
		case FORMAT_TYPE_INVALID:
			break;
		case FORMAT_TYPE_WIDTH:
		case FORMAT_TYPE_PRECISION: {
			const int v = va_arg(args, int);

			// The decoder reads the value back on its next call.
			if (spec.type == FORMAT_TYPE_WIDTH)
				spec.field_width = (s16)v;
			else
				spec.precision = (s16)v;
			bin_put32(&w, (u32)v);
			break;
		}
		case FORMAT_TYPE_CHAR:
			bin_put8(&w, (u8)va_arg(args, int));
			break;
		case FORMAT_TYPE_STR: {
			const char *s = va_arg(args, const char *);

			// NULL, small offsets from it and error pointers cannot be read; the text
			// is copied now because the string may be gone when it is rendered.
			if ((unsigned long)s < PAGE_SIZE || (unsigned long)s > -PAGE_SIZE)
				s = "(null)";
			bin_put(&w, s, strlen(s) + 1, 1);
			break;
		}
		case FORMAT_TYPE_PTR:
			bin_put32(&w, (u32)(unsigned long)va_arg(args, void *));
			while (printf_is_alnum(*fmt))
				fmt++;
			break;
		case FORMAT_TYPE_LONG_LONG:
			bin_put64(&w, va_arg(args, unsigned long long));
			break;
		case FORMAT_TYPE_UBYTE:
		case FORMAT_TYPE_BYTE:
			bin_put8(&w, (u8)va_arg(args, int));
			break;
		case FORMAT_TYPE_USHORT:
		case FORMAT_TYPE_SHORT:
			bin_put16(&w, (u16)va_arg(args, int));
			break;
		default:
			// int, long, size_t and ptrdiff_t: all one word here.
			bin_put32(&w, va_arg(args, u32));
			break;
		}
	}
	return (int)(ALIGN(w.pos, 4) / 4);
}

int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...)
{
	va_list args;
	int n;

	va_start(args, fmt);
	n = vbin_printf(bin_buf, size, fmt, args);
	va_end(args);
	return n;
}

// ---- rendering ----------------------------------------------------------------------------------

struct bin_reader {
	const u8 *buf;
	size_t pos;
};

static u8 bin_get8(struct bin_reader *r)
{
	return r->buf[r->pos++];
}

static u16 bin_get16(struct bin_reader *r)
{
	u16 v;

	r->pos = ALIGN(r->pos, 2);
	memcpy(&v, r->buf + r->pos, sizeof(v));
	r->pos += sizeof(v);
	return v;
}

static u32 bin_get32(struct bin_reader *r)
{
	u32 v;

	r->pos = ALIGN(r->pos, 4);
	memcpy(&v, r->buf + r->pos, sizeof(v));
	r->pos += sizeof(v);
	return v;
}

static u64 bin_get64(struct bin_reader *r)
{
	const u32 lo = bin_get32(r);

	return (u64)bin_get32(r) << 32 | lo;
}

// The value as vsnprintf would have fetched it from the argument list: signed types are
// sign-extended, size_t and ptrdiff_t only for a signed conversion.
static unsigned long long bin_get_number(struct bin_reader *r, const struct printf_spec *spec)
{
	switch (spec->type) {
	case FORMAT_TYPE_LONG_LONG:
		return bin_get64(r);
	case FORMAT_TYPE_LONG:
	case FORMAT_TYPE_INT:
		return (long long)(s32)bin_get32(r);
	case FORMAT_TYPE_SIZE_T:
	case FORMAT_TYPE_PTRDIFF:
		if (spec->flags & FMT_SIGNED)
			return (long long)(s32)bin_get32(r);
		return bin_get32(r);
	case FORMAT_TYPE_UBYTE:
		return bin_get8(r);
	case FORMAT_TYPE_BYTE:
		return (long long)(s8)bin_get8(r);
	case FORMAT_TYPE_USHORT:
		return bin_get16(r);
	case FORMAT_TYPE_SHORT:
		return (long long)(s16)bin_get16(r);
	default:
		return bin_get32(r);
	}
}

// Arguments read back from a buffer packed by vbin_printf, in the same order and alignment.
struct bin_source {
	struct bin_reader r;

	int next_int() { return (s32)bin_get32(&r); }
	char next_char() { return (char)bin_get8(&r); }
	const char *next_str()
	{
		const char *s = (const char *)r.buf + r.pos;

		r.pos += strlen(s) + 1;
		return s;
	}
	void *next_ptr() { return (void *)(unsigned long)bin_get32(&r); }
	unsigned long long next_num(const struct printf_spec &spec) { return bin_get_number(&r, &spec); }
};

int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf)
{
	struct bin_source src = { { (const u8 *)bin_buf, 0 } };

	return printf_render(buf, size, fmt, src);
}
