// The formatter's decoded conversion and its writers, shared with the binary formatter and the
// scanner that reuse the same decoder.
#pragma once
#include <norvo/types.h>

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
