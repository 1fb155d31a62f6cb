// What libgcrypt's MPI sources expect of the rest of their library (lib/deps/include/gcrypt
// declares it): memory, logging and the fatal paths, served by the kernel.
//
// The library's x-allocators may not fail (their callers use the result unchecked), so they sleep
// until memory is found; the inputs that reach them are bounded by the callers (a certificate is
// at most 64 KiB). The library keeps no secure heap here: "secure" memory is ordinary memory.
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/panic.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/string.h>

extern "C" {
void *_gcry_malloc(size_t n);
void *_gcry_calloc(size_t n, size_t m);
void *_gcry_malloc_secure(size_t n);
void *_gcry_calloc_secure(size_t n, size_t m);
void *_gcry_realloc(void *a, size_t n);
void *_gcry_xmalloc(size_t n);
void *_gcry_xcalloc(size_t n, size_t m);
void *_gcry_xmalloc_secure(size_t n);
void *_gcry_xcalloc_secure(size_t n, size_t m);
void *_gcry_xrealloc(void *a, size_t n);
void _gcry_free(void *p);
int _gcry_is_secure(const void *a);
void _gcry_check_heap(const void *a);
unsigned int gpg_err_code_from_syserror(void);
void _gcry_bug(const char *file, int line, const char *func) __noreturn;
void _gcry_assert_failed(const char *expr, const char *file, int line, const char *func)
	__noreturn;
void _gcry_log_bug(const char *fmt, ...) __noreturn;
void _gcry_log_fatal(const char *fmt, ...) __noreturn;
void _gcry_log_error(const char *fmt, ...);
void _gcry_log_info(const char *fmt, ...);
void _gcry_log_debug(const char *fmt, ...);
void _gcry_log_printf(const char *fmt, ...);
void _gcry_divide_by_zero(void) __noreturn;
void *_gcry_random_bytes(size_t nbytes, int level);
void *_gcry_random_bytes_secure(size_t nbytes, int level);
void _gcry_create_nonce(void *buffer, size_t length);
}

#define GCRY_GFP (GFP_KERNEL | __GFP_NOFAIL)
#define GPG_ERR_ENOMEM 32849

void *_gcry_malloc(size_t n)
{
	return kmalloc(n ? n : 1, GFP_KERNEL);
}

void *_gcry_calloc(size_t n, size_t m)
{
	if (m && n > SIZE_MAX / m)
		return NULL;
	return kzalloc(max_t(size_t, n * m, 1), GFP_KERNEL);
}

void *_gcry_malloc_secure(size_t n)
{
	return _gcry_malloc(n);
}

void *_gcry_calloc_secure(size_t n, size_t m)
{
	return _gcry_calloc(n, m);
}

void *_gcry_realloc(void *a, size_t n)
{
	return krealloc(a, n ? n : 1, GFP_KERNEL);
}

void *_gcry_xmalloc(size_t n)
{
	return kmalloc(n ? n : 1, GCRY_GFP);
}

void *_gcry_xcalloc(size_t n, size_t m)
{
	BUG_ON(m && n > SIZE_MAX / m);
	return kzalloc(max_t(size_t, n * m, 1), GCRY_GFP);
}

void *_gcry_xmalloc_secure(size_t n)
{
	return _gcry_xmalloc(n);
}

void *_gcry_xcalloc_secure(size_t n, size_t m)
{
	return _gcry_xcalloc(n, m);
}

void *_gcry_xrealloc(void *a, size_t n)
{
	return krealloc(a, n ? n : 1, GCRY_GFP);
}

void _gcry_free(void *p)
{
	kfree(p);
}

int _gcry_is_secure(const void *)
{
	return 0;
}

void _gcry_check_heap(const void *)
{
}

// Only allocation sets the library's idea of errno.
unsigned int gpg_err_code_from_syserror(void)
{
	return GPG_ERR_ENOMEM;
}

void _gcry_bug(const char *file, int line, const char *func)
{
	panic("libgcrypt: internal error at %s:%d (%s)\n", file, line, func);
}

void _gcry_assert_failed(const char *expr, const char *file, int line, const char *func)
{
	panic("libgcrypt: assertion \"%s\" failed at %s:%d (%s)\n", expr, file, line, func);
}

static void gcry_vlog(const char *level, const char *fmt, va_list ap)
{
	char buf[128];

	vsnprintf(buf, sizeof(buf), fmt, ap);
	printk("%slibgcrypt: %s", level, buf);
}

void _gcry_log_bug(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	gcry_vlog(KERN_CRIT, fmt, ap);
	va_end(ap);
	panic("libgcrypt: fatal error\n");
}

void _gcry_log_fatal(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	gcry_vlog(KERN_CRIT, fmt, ap);
	va_end(ap);
	panic("libgcrypt: fatal error\n");
}

#define GCRY_LOG(name, level)                   \
	void name(const char *fmt, ...)         \
	{                                       \
		va_list ap;                     \
		va_start(ap, fmt);              \
		gcry_vlog(level, fmt, ap);      \
		va_end(ap);                     \
	}
GCRY_LOG(_gcry_log_error, KERN_ERR)
GCRY_LOG(_gcry_log_info, KERN_INFO)
GCRY_LOG(_gcry_log_debug, KERN_DEBUG)
GCRY_LOG(_gcry_log_printf, KERN_CONT)

// The kernel's callers check their divisors (a modulus of 0 is refused before mpi_powm).
void _gcry_divide_by_zero(void)
{
	panic("libgcrypt: division by zero\n");
}

// Random numbers (mpi_randomize) are never asked for: the kernel only verifies signatures.
void *_gcry_random_bytes(size_t, int)
{
	BUG();
}

void *_gcry_random_bytes_secure(size_t, int)
{
	BUG();
}

void _gcry_create_nonce(void *, size_t)
{
	BUG();
}
