// Strings of unsigned 16-bit characters ending with 0, as firmware variables store them.
#pragma once
#include <norvo/types.h>

extern "C" {
unsigned long u16_strnlen(const u16 *s, size_t maxlength);
unsigned long u16_strlen(const u16 *s);
// Bytes without the terminator, of at most maxlength / 2 characters.
unsigned long u16_strsize(const u16 *s, unsigned long maxlength);
int u16_strncmp(const u16 *a, const u16 *b, size_t len);
}
