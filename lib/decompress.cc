// Choosing a decompressor by the data's magic bytes, and what all of them share.
#include <norvo/decompress/generic.h>
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include <norvo/string.h>

// Picks a decoder from the first two bytes of the input and gives decoders a common job life
// cycle. decompress_begin checks the arguments and gets the output buffer, decompress_flush hands
// each filled part to the caller, and decompress_end frees the buffer and reports how much input
// was used. decompress_end may also follow a failed decompress_begin. Memory from decompress_alloc
// must go back through decompress_free, since it may come from either of two allocators.
static const struct compress_format {
	unsigned char magic[2];
	const char *name;
	decompress_fn decompressor;
} compressed_formats[] = {
	{ { 0x1f, 0x8b }, "gzip", gunzip },
	{ { 0x1f, 0x9e }, "gzip", gunzip },
	{ { 0x42, 0x5a }, "bzip2", bunzip2 },
	{ { 0x5d, 0x00 }, "lzma", unlzma },
	{ { 0xfd, 0x37 }, "xz", unxz },
	{ { 0x89, 0x4c }, "lzo", unlzo },
	{ { 0x02, 0x21 }, "lz4", unlz4 },
};

decompress_fn decompress_method(const unsigned char *inbuf, long len, const char **name)
{
	*name = NULL;
	// The comparison below reads two bytes, so shorter input matches nothing.
	if (len < 2)
		return NULL;
	for (const auto &f : compressed_formats) {
		if (!memcmp(inbuf, f.magic, 2)) {
			*name = f.name;
			return f.decompressor;
		}
	}
	return NULL;
}

void *decompress_alloc(size_t n)
{
	void *p;

	if (n <= PAGE_SIZE)
		return kmalloc(n, GFP_KERNEL);
	// A small vmalloc space ("vmalloc=") must not stop start-up's unpacking: a block the slab
	// can give serves as well.
	p = vmalloc(n);
	return p ? p : kmalloc(n, GFP_KERNEL | __GFP_NOWARN);
}

void *decompress_alloc_array(size_t nmemb, size_t size)
{
	size_t n;

	if (__builtin_mul_overflow(nmemb, size, &n))
		return NULL;
	return decompress_alloc(n);
}

void decompress_free(void *p)
{
	// The address alone tells which allocator supplied the block, so callers need not remember its
	// size.
	if (is_vmalloc_addr(p))
		vfree(p);
	else
		kfree(p);
}

void decompress_error(struct decompress_job *job, const char *why)
{
	if (job->error)
		job->error(why);
}

// The job is filled in before the checks, so a refusal can already be reported through job->error,
// and job->out is NULL if nothing was allocated.
bool decompress_begin(struct decompress_job *job, unsigned char *inbuf, long len,
		      long (*fill)(void *, unsigned long), long (*flush)(void *, unsigned long),
		      unsigned char *outbuf, void (*error)(const char *x), unsigned long out_size)
{
	*job = { inbuf, len, flush, error, NULL, out_size };
	if (fill || outbuf || !flush || !inbuf || len < 0) {
		decompress_error(job, "only whole input with flushed output is supported");
		return false;
	}
	job->out = (unsigned char *)decompress_alloc(out_size);
	if (!job->out) {
		decompress_error(job, "out of memory");
		return false;
	}
	return true;
}

bool decompress_flush(struct decompress_job *job, unsigned long n)
{
	if (!n)
		return true;
	// A short count is a failure too: the rest is not offered again.
	if (job->flush(job->out, n) != (long)n) {
		decompress_error(job, "write error");
		return false;
	}
	return true;
}

int decompress_end(struct decompress_job *job, int ret, long *posp, long consumed)
{
	if (job->out)
		decompress_free(job->out);
	job->out = NULL;
	if (posp)
		*posp = consumed;
	return ret;
}
