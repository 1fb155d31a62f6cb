// gzip: zlib's inflate with its gzip wrapper, which checks the header, the CRC and the length.
#include <norvo/decompress/generic.h>
#include <norvo/kernel.h>
// The library is built without its default allocator and file interface (Z_SOLO).
#define Z_SOLO
#include <zlib.h>

static voidpf zlib_alloc(voidpf, uInt items, uInt size)
{
	return decompress_alloc_array(items, size);
}

static void zlib_free(voidpf, voidpf p)
{
	decompress_free(p);
}

int gunzip(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
	   long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
	   void (*error)(const char *x))
{
	struct decompress_job job;
	z_stream strm = {};
	int ret = -1, zret;

	if (!decompress_begin(&job, inbuf, len, fill, flush, outbuf, error, 64 * 1024))
		return decompress_end(&job, -1, posp, 0);
	strm.zalloc = zlib_alloc;
	strm.zfree = zlib_free;
	strm.next_in = inbuf;
	strm.avail_in = (uInt)len;
	// 16 + the largest window: the gzip wrapper only, any window the data asks for.
	if (inflateInit2(&strm, 16 + MAX_WBITS) != Z_OK) {
		decompress_error(&job, "out of memory");
		return decompress_end(&job, -1, posp, 0);
	}
	do {
		strm.next_out = job.out;
		strm.avail_out = (uInt)job.out_size;
		zret = inflate(&strm, Z_NO_FLUSH);
		if (zret != Z_OK && zret != Z_STREAM_END) {
			decompress_error(&job, zret == Z_BUF_ERROR ? "unexpected end of input"
								   : "invalid compressed data");
			goto out;
		}
		if (!decompress_flush(&job, job.out_size - strm.avail_out))
			goto out;
	} while (zret != Z_STREAM_END);
	ret = 0;
out:
	inflateEnd(&strm);
	return decompress_end(&job, ret, posp, (long)strm.total_in);
}
