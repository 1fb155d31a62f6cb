// Decompressing a piece of memory in one call, whatever the method, with the output handed over
// in chunks. The methods are those an initial RAM file system may use, recognised by their first
// two bytes.
#pragma once
#include <norvo/types.h>

extern "C" {
// Decompresses the piece that starts at inbuf (at most len bytes; it may be followed by anything).
// Every output chunk is passed to flush, which must take it all (return its length); *posp gets
// the number of input bytes the piece took. fill and outbuf are for streaming input and output
// into one buffer, which no caller uses: both must be NULL. error receives the reason of a failure.
// Returns 0, or -1 on failure.
typedef int (*decompress_fn)(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
			     long (*flush)(void *, unsigned long), unsigned char *outbuf,
			     long *posp, void (*error)(const char *x));

// The method of the data at inbuf by its first two bytes (len must be at least 2): its decoder and,
// in *name, its name ("gzip", "bzip2", "lzma", "xz", "lzo", "lz4"); NULL and a NULL name when the
// bytes name no method.
decompress_fn decompress_method(const unsigned char *inbuf, long len, const char **name);

// The decoders, each of the decompress_fn kind.
typedef int decompress_fn_t(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
			    long (*flush)(void *, unsigned long), unsigned char *outbuf,
			    long *posp, void (*error)(const char *x));
decompress_fn_t gunzip, bunzip2, unlzma, unxz, unlzo, unlz4;

// What every decoder shares: the argument checks, the output buffer and its hand-over.
struct decompress_job {
	const unsigned char *in;
	long len;
	long (*flush)(void *, unsigned long);
	void (*error)(const char *x);
	unsigned char *out; // the chunk buffer
	unsigned long out_size;
};

// Checks the arguments and allocates an output chunk of out_size bytes; false (after reporting)
// when the call cannot be served.
bool decompress_begin(struct decompress_job *job, unsigned char *inbuf, long len,
		      long (*fill)(void *, unsigned long), long (*flush)(void *, unsigned long),
		      unsigned char *outbuf, void (*error)(const char *x), unsigned long out_size);
// Hands n bytes of the chunk buffer to flush; false (after reporting) when it did not take them.
bool decompress_flush(struct decompress_job *job, unsigned long n);
// Frees the chunk buffer; returns ret, setting *posp to consumed first when posp is non-NULL.
int decompress_end(struct decompress_job *job, int ret, long *posp, long consumed);
// Reports a failure through the caller's error callback.
void decompress_error(struct decompress_job *job, const char *why);

// Allocation for the libraries: small blocks from the slab, large ones (dictionaries, windows)
// from vmalloc space; decompress_free tells them apart.
void *decompress_alloc(size_t n);
// nmemb * size bytes, NULL when the product overflows.
void *decompress_alloc_array(size_t nmemb, size_t size);
void decompress_free(void *p);
}
