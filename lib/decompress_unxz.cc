// xz and lzma: liblzma's .xz stream decoder (with the integrity check the stream names) and its
// .lzma ("alone") decoder. Both run without a memory limit: the data's own dictionary size decides.
#include <norvo/decompress/generic.h>
#include <norvo/kernel.h>
#include <lzma.h>

static void *xz_alloc(void *, size_t nmemb, size_t size)
{
	return decompress_alloc_array(nmemb, size);
}

static void xz_free(void *, void *p)
{
	decompress_free(p);
}

static const lzma_allocator xz_allocator = { xz_alloc, xz_free, NULL };

static int lzma_decode(bool alone, unsigned char *inbuf, long len,
		       long (*fill)(void *, unsigned long), long (*flush)(void *, unsigned long),
		       unsigned char *outbuf, long *posp, void (*error)(const char *x))
{
	struct decompress_job job;
	lzma_stream strm = LZMA_STREAM_INIT;
	lzma_ret lret;
	int ret = -1;

	if (!decompress_begin(&job, inbuf, len, fill, flush, outbuf, error, 64 * 1024))
		return decompress_end(&job, -1, posp, 0);
	strm.allocator = &xz_allocator;
	lret = alone ? lzma_alone_decoder(&strm, UINT64_MAX)
		     : lzma_stream_decoder(&strm, UINT64_MAX, 0);
	if (lret != LZMA_OK) {
		decompress_error(&job, "out of memory");
		return decompress_end(&job, -1, posp, 0);
	}
	strm.next_in = inbuf;
	strm.avail_in = (size_t)len;
	do {
		strm.next_out = job.out;
		strm.avail_out = job.out_size;
		// All the input is there: once it is used up, the stream must end.
		lret = lzma_code(&strm, strm.avail_in ? LZMA_RUN : LZMA_FINISH);
		if (lret != LZMA_OK && lret != LZMA_STREAM_END) {
			decompress_error(&job, lret == LZMA_BUF_ERROR ? "unexpected end of input"
			                 : lret == LZMA_MEM_ERROR     ? "out of memory"
								      : "invalid compressed data");
			goto out;
		}
		if (!decompress_flush(&job, job.out_size - strm.avail_out))
			goto out;
	} while (lret != LZMA_STREAM_END);
	ret = 0;
out:
	lzma_end(&strm);
	return decompress_end(&job, ret, posp, (long)strm.total_in);
}

int unxz(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
	 long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
	 void (*error)(const char *x))
{
	return lzma_decode(false, inbuf, len, fill, flush, outbuf, posp, error);
}

int unlzma(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
	   long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
	   void (*error)(const char *x))
{
	return lzma_decode(true, inbuf, len, fill, flush, outbuf, posp, error);
}
