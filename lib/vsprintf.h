// The formatter's decoded conversion and its writers, shared with the binary formatter and the
// scanner that reuse the same decoder.
#pragma once
#include <norvo/types.h>
#include <norvo/kernel.h>
#include <norvo/bug.h>

enum format_type : u8 {
	FORMAT_TYPE_NONE = 0, // literal text
	FORMAT_TYPE_WIDTH = 1,
	FORMAT_TYPE_PRECISION = 2,
	FORMAT_TYPE_CHAR = 3,
	FORMAT_TYPE_STR = 4,
	FORMAT_TYPE_PTR = 5,
	FORMAT_TYPE_PERCENT_CHAR = 6,
	FORMAT_TYPE_INVALID = 7,
	FORMAT_TYPE_LONG_LONG = 8,
	FORMAT_TYPE_ULONG = 9,
	FORMAT_TYPE_LONG = 10,
	FORMAT_TYPE_UBYTE = 11,
	FORMAT_TYPE_BYTE = 12,
	FORMAT_TYPE_USHORT = 13,
	FORMAT_TYPE_SHORT = 14,
	FORMAT_TYPE_UINT = 15,
	FORMAT_TYPE_INT = 16,
	FORMAT_TYPE_SIZE_T = 17,
	FORMAT_TYPE_PTRDIFF = 18,
};

enum : u8 {
	FMT_SIGNED = 1,	  // conversions d and i
	FMT_LEFT = 2,	  // "-", or a negative "*" width
	FMT_PLUS = 4,	  // "+"
	FMT_SPACE = 8,	  // " "
	FMT_ZEROPAD = 16, // "0"; ' ' + (flags & FMT_ZEROPAD) is the pad character
	FMT_LOWER = 32,	  // "x": OR-ed into 'A'..'F' and 'X' to lower them
	FMT_ALT = 64,	  // "#"
};

#define FMT_QUALIFIER_NONE 0xff

// Passed by value to every writer, so it must stay one 64-bit word.
struct printf_spec {
	u8 type; // enum format_type
	u8 flags;
	u8 base;
	u8 qualifier; // 'h', 'H' (hh), 'l', 'L' (ll), 'z', 'Z', 't' or FMT_QUALIFIER_NONE
	s16 field_width; // -1: none given
	s16 precision;	 // -1: none given
};
static_assert(sizeof(struct printf_spec) == 8, "printf_spec must stay one 64-bit word");

extern "C" {
// Decodes one literal run or one conversion at fmt into *spec; returns the characters consumed.
// A result of FORMAT_TYPE_WIDTH or FORMAT_TYPE_PRECISION asks the caller to store the "*"
// argument in the spec and call again with the same spec.
int format_decode(const char *fmt, struct printf_spec *spec);
// The writers store only below end but always return where the full output would end.
char *number(char *buf, char *end, unsigned long long num, struct printf_spec spec);
char *string(char *buf, char *end, const char *s, struct printf_spec spec);
// fmt points at the extension letters after the "p".
char *pointer(const char *fmt, char *buf, char *end, void *ptr, struct printf_spec spec);
}

static __always_inline char *put_char(char *buf, char *end, char c)
{
	if (buf < end)
		*buf = c;
	return buf + 1;
}

static inline bool printf_is_alnum(char c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The rendering loop of vsnprintf and bstr_printf, which differ only in where the arguments come
// from. Args hands them out in format order:
//   int next_int()                                   a "*" width or precision
//   char next_char(), const char *next_str(), void *next_ptr()
//   unsigned long long next_num(const printf_spec &)  an integer, extended as its type says
// Returns the length the whole output needs; stores at most size - 1 characters and a NUL.
template <typename Args>
static int printf_render(char *buf, size_t size, const char *fmt, Args &args)
{
	struct printf_spec spec = { FORMAT_TYPE_NONE, 0, 10, FMT_QUALIFIER_NONE, -1, -1 };
	unsigned long end_addr;
	char *str, *end;

	// A size this large is a negative length converted by the caller.
	if (WARN_ON_ONCE(size > (size_t)INT_MAX))
		return 0;

	// Computed as integers so that a buffer near the top of the address space cannot wrap.
	end_addr = (unsigned long)buf + size;
	if (end_addr < (unsigned long)buf) {
		end_addr = ~0UL;
		size = end_addr - (unsigned long)buf;
	}
	str = buf;
	end = (char *)end_addr;

	while (*fmt) {
		const char *old_fmt = fmt;
		const int read = format_decode(fmt, &spec);

		fmt += read;
		switch (spec.type) {
		case FORMAT_TYPE_NONE:
			for (int i = 0; i < read; i++)
				str = put_char(str, end, old_fmt[i]);
			break;
		case FORMAT_TYPE_WIDTH:
			spec.field_width = (s16)args.next_int();
			break;
		case FORMAT_TYPE_PRECISION:
			spec.precision = (s16)args.next_int();
			break;
		case FORMAT_TYPE_CHAR: {
			const char c = args.next_char();

			if (!(spec.flags & FMT_LEFT))
				while (--spec.field_width > 0)
					str = put_char(str, end, ' ');
			str = put_char(str, end, c);
			while (--spec.field_width > 0)
				str = put_char(str, end, ' ');
			break;
		}
		case FORMAT_TYPE_STR:
			str = string(str, end, args.next_str(), spec);
			break;
		case FORMAT_TYPE_PTR:
			str = pointer(fmt, str, end, args.next_ptr(), spec);
			while (printf_is_alnum(*fmt))
				fmt++;
			break;
		case FORMAT_TYPE_PERCENT_CHAR:
		case FORMAT_TYPE_INVALID:
			// An invalid conversion prints its "%" here and its character as the next
			// literal run; no argument is consumed.
			str = put_char(str, end, '%');
			break;
		default:
			str = number(str, end, args.next_num(spec), spec);
			break;
		}
	}

	if (size > 0) {
		if (str < end)
			*str = '\0';
		else
			end[-1] = '\0';
	}
	return str - buf;
}
