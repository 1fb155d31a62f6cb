// bzip2: libbz2's decoder, one stream.
#include <norvo/decompress/generic.h>
#include <norvo/kernel.h>
// The library is built without its file interface, and so is its header read.
#define BZ_NO_STDIO
#include <bzlib.h>

// Runs libbz2 over the whole input in one loop, passing its output on in pieces of at most 64 KiB.
// The library's memory requests go through the shared allocator by way of bz_alloc and bz_free.
// After a successful init, success and failure both leave through one exit that ends the library's
// state before the job.
static void *bz_alloc(void *, int items, int size)
{
	// A negative int would turn into a huge size_t in the casts below.
	if (items < 0 || size < 0)
		return NULL;
	return decompress_alloc_array((size_t)items, (size_t)size);
}

static void bz_free(void *, void *p)
{
	decompress_free(p);
}

int bunzip2(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
	    long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
	    void (*error)(const char *x))
{
	struct decompress_job job;
	bz_stream strm = {};
	int ret = -1, bzret;

	if (!decompress_begin(&job, inbuf, len, fill, flush, outbuf, error, 64 * 1024))
		return decompress_end(&job, -1, posp, 0);
	strm.bzalloc = bz_alloc;
	strm.bzfree = bz_free;
	if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK) {
		decompress_error(&job, "out of memory");
		return decompress_end(&job, -1, posp, 0);
	}
	strm.next_in = (char *)inbuf;
	strm.avail_in = (unsigned int)len;
	do {
		// Each pass reuses the same buffer from its start, so its contents must be flushed before
		// the next pass.
		strm.next_out = (char *)job.out;
		strm.avail_out = (unsigned int)job.out_size;
		unsigned int before = strm.avail_in;
		bzret = BZ2_bzDecompress(&strm);
		if (bzret != BZ_OK && bzret != BZ_STREAM_END) {
			decompress_error(&job, "invalid compressed data");
			goto out;
		}
		unsigned long produced = job.out_size - strm.avail_out;
		if (!decompress_flush(&job, produced))
			goto out;
		// Input used up without the stream's end: the piece is cut short.
		if (bzret == BZ_OK && !strm.avail_in && !produced && before == strm.avail_in) {
			decompress_error(&job, "unexpected end of input");
			goto out;
		}
	} while (bzret != BZ_STREAM_END);
	ret = 0;
out:
	BZ2_bzDecompressEnd(&strm);
	// Bytes after the stream stay uncounted: with len 1000 and 100 left in avail_in, *posp becomes
	// 900.
	return decompress_end(&job, ret, posp, len - (long)strm.avail_in);
}
