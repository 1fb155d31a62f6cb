// lz4: the legacy frame format (what "lz4 -l" writes): the magic, then blocks of at most 8 MiB of
// output, each a 32-bit little-endian compressed length and an LZ4 block. The format has no end
// mark: the piece ends with its input, at a block length of 0, or where the next word is neither a
// block length that fits nor the magic of another legacy frame.
#include <norvo/decompress/generic.h>
#include <norvo/kernel.h>
#include <lz4.h>

enum : u32 {
	LZ4_LEGACY_MAGIC = 0x184c2102,
	LZ4_LEGACY_BLOCK = 8 * 1024 * 1024,
};

static u32 le32(const unsigned char *p)
{
	return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

int unlz4(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
	  long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
	  void (*error)(const char *x))
{
	struct decompress_job job;
	long pos = 0;
	int ret = -1;

	if (!decompress_begin(&job, inbuf, len, fill, flush, outbuf, error, LZ4_LEGACY_BLOCK))
		return decompress_end(&job, -1, posp, 0);
	if (len < 4 || le32(inbuf) != LZ4_LEGACY_MAGIC) {
		decompress_error(&job, "invalid header");
		return decompress_end(&job, -1, posp, 0);
	}
	pos = 4;
	while (len - pos >= 4) {
		u32 chunk = le32(inbuf + pos);
		if (chunk == LZ4_LEGACY_MAGIC) {
			pos += 4;
			continue;
		}
		if (!chunk || chunk > (u32)LZ4_compressBound(LZ4_LEGACY_BLOCK))
			break; // not a block: what follows the piece
		if ((unsigned long)(len - pos - 4) < chunk) {
			decompress_error(&job, "unexpected end of input");
			goto out;
		}
		int n = LZ4_decompress_safe((const char *)inbuf + pos + 4, (char *)job.out, (int)chunk,
					    (int)job.out_size);
		if (n < 0) {
			decompress_error(&job, "decompressor failed");
			goto out;
		}
		pos += 4 + chunk;
		if (!decompress_flush(&job, (unsigned long)n))
			goto out;
	}
	ret = 0;
out:
	return decompress_end(&job, ret, posp, pos);
}
