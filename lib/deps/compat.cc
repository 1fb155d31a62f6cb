// The C-library pieces that the linked libraries refer to and the kernel does not otherwise have.
// Every stream the kernel opens brings its own allocator, so the libraries' default allocation
// paths are never taken; they still need symbols to link against, which serve from the same pools.
#include <norvo/decompress/generic.h>
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/panic.h>
#include <norvo/string.h>

extern "C" {
void *malloc(size_t n);
void *calloc(size_t nmemb, size_t size);
void free(void *p);
void *LZ4_malloc(size_t n);
void *LZ4_calloc(size_t nmemb, size_t size);
void LZ4_free(void *p);
void bz_internal_error(int errcode);
}

void *malloc(size_t n)
{
	return decompress_alloc(n);
}

void *calloc(size_t nmemb, size_t size)
{
	void *p = decompress_alloc_array(nmemb, size);

	if (p)
		memset(p, 0, nmemb * size);
	return p;
}

void free(void *p)
{
	if (p)
		decompress_free(p);
}

void *LZ4_malloc(size_t n)
{
	return malloc(n);
}

void *LZ4_calloc(size_t nmemb, size_t size)
{
	return calloc(nmemb, size);
}

void LZ4_free(void *p)
{
	free(p);
}

// libbz2's own consistency check failed: its state is corrupt, there is no way to go on.
void bz_internal_error(int errcode)
{
	panic("bzip2: internal error %d", errcode);
}
