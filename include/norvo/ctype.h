// Character classes of the kernel's Latin-1 table, and case folding.
#pragma once
#include <norvo/types.h>

#define _U 0x01  // upper case
#define _L 0x02  // lower case
#define _D 0x04  // digit
#define _C 0x08  // control
#define _P 0x10  // punctuation
#define _S 0x20  // white space
#define _X 0x40  // hex digit
#define _SP 0x80 // hard space

struct ctype_table {
	u8 cls[256];
};

extern "C" {
extern const struct ctype_table _ctype;
}

static __always_inline u8 __ismask(int c) { return _ctype.cls[(u8)c]; }

static __always_inline bool isalnum(int c) { return __ismask(c) & (_U | _L | _D); }
static __always_inline bool isalpha(int c) { return __ismask(c) & (_U | _L); }
static __always_inline bool iscntrl(int c) { return __ismask(c) & _C; }
static __always_inline bool isdigit(int c) { return __ismask(c) & _D; }
static __always_inline bool isgraph(int c) { return __ismask(c) & (_P | _U | _L | _D); }
static __always_inline bool islower(int c) { return __ismask(c) & _L; }
static __always_inline bool isprint(int c) { return __ismask(c) & (_P | _U | _L | _D | _SP); }
static __always_inline bool ispunct(int c) { return __ismask(c) & _P; }
static __always_inline bool isspace(int c) { return __ismask(c) & _S; }
static __always_inline bool isupper(int c) { return __ismask(c) & _U; }
static __always_inline bool isxdigit(int c) { return __ismask(c) & (_D | _X); }
static __always_inline bool isascii(int c) { return (unsigned)c <= 0x7f; }
static __always_inline bool isodigit(int c) { return c >= '0' && c <= '7'; }

// Folding works on the whole Latin-1 table: upper and lower case are 32 apart.
static __always_inline unsigned char __tolower(unsigned char c) { return isupper(c) ? c + 32 : c; }
static __always_inline unsigned char __toupper(unsigned char c) { return islower(c) && c != 0xdf && c != 0xff ? c - 32 : c; }
#define tolower(c) __tolower(c)
#define toupper(c) __toupper(c)

// Fast lower-casing of a letter or digit known to be ASCII (hex digits, radix prefixes).
static __always_inline char _tolower(const char c) { return c | 0x20; }
