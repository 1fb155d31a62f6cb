/* Stands in for libgcrypt's internal g10lib.h: the allocation, logging and assertion hooks that the
 * MPI sources call, supplied by lib/deps/libgcrypt.cc from the kernel. Defining G10LIB_H keeps the
 * library's own header (which needs the whole library) out. */
#ifndef G10LIB_H
#define G10LIB_H 1
#include <config.h>
#include <stdarg.h>
#include <stddef.h>
#include <string.h>
#include "gcrypt.h"
#include "types.h"

#define GCC_ATTR_NORETURN __attribute__((__noreturn__))
#define GCC_ATTR_UNUSED __attribute__((unused))
#define NOINLINE_FUNC __attribute__((noinline))
#define LIKELY(expr) __builtin_expect(!!(expr), 1)
#define UNLIKELY(expr) __builtin_expect(!!(expr), 0)
#define CONSTANT_P(expr) __builtin_constant_p(expr)
/* Works on true arrays only: a pointer would give its own size divided by an element's. */
#define DIM(v) (sizeof(v) / sizeof((v)[0]))
#define _(a) (a)
#define N_(a) (a)

void _gcry_bug(const char *file, int line, const char *func) GCC_ATTR_NORETURN;
void _gcry_assert_failed(const char *expr, const char *file, int line, const char *func)
	GCC_ATTR_NORETURN;
#define BUG() _gcry_bug(__FILE__, __LINE__, __func__)
/* Unlike the assert() in lib/deps/include/assert.h, this check stays in: expr is evaluated once
   and a false value panics. */
#define gcry_assert(expr)                                                                       \
	((expr) ? (void)0 : _gcry_assert_failed(#expr, __FILE__, __LINE__, __func__))

void _gcry_log_bug(const char *fmt, ...) GCC_ATTR_NORETURN;
void _gcry_log_fatal(const char *fmt, ...) GCC_ATTR_NORETURN;
void _gcry_log_error(const char *fmt, ...);
void _gcry_log_info(const char *fmt, ...);
void _gcry_log_debug(const char *fmt, ...);
void _gcry_log_printf(const char *fmt, ...);
#define log_bug _gcry_log_bug
#define log_fatal _gcry_log_fatal
#define log_error _gcry_log_error
#define log_info _gcry_log_info
#define log_debug _gcry_log_debug
#define log_printf _gcry_log_printf
/* The arguments are dropped by the preprocessor, so they are never evaluated. */
#define log_printmpi(a, b) ((void)0)
#define log_mpidump(a, b) ((void)0)
#define DBG_MPI 0

/* The plain allocators may return NULL; the x ones below do not. A size of 0 is raised to 1, so
   NULL means failure only. */
void *_gcry_malloc(size_t n);
void *_gcry_calloc(size_t n, size_t m);
void *_gcry_malloc_secure(size_t n);
void *_gcry_calloc_secure(size_t n, size_t m);
void *_gcry_realloc(void *a, size_t n);
/* These sleep until memory is found, and an overflowing n * m in the calloc form stops in BUG_ON. */
void *_gcry_xmalloc(size_t n);
void *_gcry_xcalloc(size_t n, size_t m);
void *_gcry_xmalloc_secure(size_t n);
void *_gcry_xcalloc_secure(size_t n, size_t m);
void *_gcry_xrealloc(void *a, size_t n);
void _gcry_free(void *p);
int _gcry_is_secure(const void *a);
void _gcry_check_heap(const void *a);
/* The xtry names map to the allocators that can fail, the x names to those that cannot; swapping
   them would hand NULL to callers that do not check. */
#define xtrymalloc(a) _gcry_malloc((a))
#define xtrycalloc(a, b) _gcry_calloc((a), (b))
#define xtrymalloc_secure(a) _gcry_malloc_secure((a))
#define xtrycalloc_secure(a, b) _gcry_calloc_secure((a), (b))
#define xtryrealloc(a, b) _gcry_realloc((a), (b))
#define xmalloc(a) _gcry_xmalloc((a))
#define xcalloc(a, b) _gcry_xcalloc((a), (b))
#define xmalloc_secure(a) _gcry_xmalloc_secure((a))
#define xcalloc_secure(a, b) _gcry_xcalloc_secure((a), (b))
#define xrealloc(a, b) _gcry_xrealloc((a), (b))
#define xfree(a) _gcry_free((a))

gpg_err_code_t gpg_err_code_from_syserror(void);
/* e is ignored: any errno value becomes GPG_ERR_ENOMEM. */
#define gpg_err_code_from_errno(e) GPG_ERR_ENOMEM
/* Codes carry no error source here, so both conversions return their argument. */
#define gpg_error(e) (e)
#define gpg_err_code(e) (e)

void _gcry_divide_by_zero(void) GCC_ATTR_NORETURN;
/* Declared so that the sources compile; a call to this or either of the next two stops in BUG(). */
void *_gcry_random_bytes(size_t nbytes, enum gcry_random_level level);
void *_gcry_random_bytes_secure(size_t nbytes, enum gcry_random_level level);
void _gcry_create_nonce(void *buffer, size_t length);
void _gcry_fast_random_poll(void);
int _gcry_get_debug_flag(unsigned mask);
#define fips_mode() 0

/* Writes through a volatile pointer so that the compiler cannot drop the stores as dead, as it may
   with memset on a buffer about to be freed. _len is evaluated once, _set for each byte. */
#define wipememory2(_ptr, _set, _len)                                                           \
	do {                                                                                    \
		volatile char *_vptr = (volatile char *)(_ptr);                                 \
		size_t _vlen = (_len);                                                          \
		while (_vlen) {                                                                 \
			*_vptr = (_set);                                                        \
			_vptr++;                                                                \
			_vlen--;                                                                \
		}                                                                               \
	} while (0)
#define wipememory(_ptr, _len) wipememory2(_ptr, 0, _len)
#endif
