// Memory and string primitives.
#pragma once
#include <norvo/types.h>

extern "C" {
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
void *memscan(void *addr, int c, size_t size);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t count);
char *strcpy(char *dst, const char *src);
char *strncpy(char *dst, const char *src, size_t n);
size_t strlcpy(char *dst, const char *src, size_t size);
char *strcat(char *dst, const char *src);
char *strncat(char *dst, const char *src, size_t n);
size_t strlcat(char *dst, const char *src, size_t size);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
int strcasecmp(const char *a, const char *b);
int strncasecmp(const char *a, const char *b, size_t n);
char *strchr(const char *s, int c);
char *strchrnul(const char *s, int c);
char *strrchr(const char *s, int c);
char *strnchr(const char *s, size_t count, int c);
char *strstr(const char *s1, const char *s2);
char *strnstr(const char *s1, const char *s2, size_t len);
char *strpbrk(const char *cs, const char *ct);
char *strsep(char **s, const char *ct);
size_t strspn(const char *s, const char *accept);
size_t strcspn(const char *s, const char *reject);
char *skip_spaces(const char *str);
char *strim(char *s);
bool sysfs_streq(const char *s1, const char *s2);
int strtobool(const char *s, bool *res);
void *memchr_inv(const void *start, int c, size_t bytes);
void memzero_explicit(void *s, size_t count);
}

// The kernel is built freestanding, so the compiler treats these as unknown functions and calls
// them even for a few bytes of constant size. Through the builtins such a copy or fill becomes a
// few moves in line. Not memcmp: its result is the difference of the first differing bytes, and
// the builtin's in-line form gives only the sign. Only constant sizes take that way: for any other the compiler's own
// choice in cold code is a byte-wise string instruction, slower than the routines' word moves, and
// a large constant block gains nothing over the call. The files that define the routines #undef
// these after their includes.
#define __mem_inline_size(n) (__builtin_constant_p(n) && (n) <= 256)
#define memcpy(dst, src, n)                                                                     \
	(__mem_inline_size(n) ? __builtin_memcpy(dst, src, n) : memcpy(dst, src, n))
#define memset(s, c, n) (__mem_inline_size(n) ? __builtin_memset(s, c, n) : memset(s, c, n))
