// lzo: the lzop file format around LZO1X blocks. The header is read and skipped (its checksum
// included); each block's checksum of the decompressed data, when the file carries one, is
// verified.
#include <norvo/decompress/generic.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/deps/lzo.h>
// The library is built without its default allocator and file interface (Z_SOLO).
#define Z_SOLO
#include <zlib.h>

// The fifth byte is zero, so the magic is compared by length, not as a string.
static const unsigned char lzop_magic[9] = { 0x89, 'L', 'Z', 'O', 0, '\r', '\n', 0x1a, '\n' };

enum : u32 {
	F_ADLER32_D = 0x001,
	F_ADLER32_C = 0x002,
	F_H_EXTRA_FIELD = 0x040,
	F_CRC32_D = 0x100,
	F_CRC32_C = 0x200,
	F_H_FILTER = 0x800,
	F_H_CRC32 = 0x1000,
	LZOP_MAX_BLOCK = 64 * 1024 * 1024, // what lzop itself accepts
	LZOP_OUT_SIZE = 256 * 1024,	   // lzop's block size
};

// A cursor over the input. A read that does not fit returns false and leaves p where it was; one
// that fits moves p first, so the bytes just read sit at negative offsets from p.
struct reader {
	const unsigned char *p, *end;

	// Comparing n with what is left, and not p + n with end, keeps a huge length from the file
	// from overflowing the pointer.
	bool take(size_t n) { return (size_t)(end - p) >= n ? (p += n, true) : false; }
	bool be16(u32 *v)
	{
		if (!take(2))
			return false;
		*v = (u32)p[-2] << 8 | p[-1];
		return true;
	}
	bool be32(u32 *v)
	{
		if (!take(4))
			return false;
		*v = (u32)p[-4] << 24 | (u32)p[-3] << 16 | (u32)p[-2] << 8 | p[-1];
		return true;
	}
};

// Skips the file header; false when it is malformed or cut short.
static bool skip_header(struct reader *r, u32 *flags)
{
	u32 version, v, mode, extra;

	if (!r->take(sizeof(lzop_magic)) || memcmp(r->p - sizeof(lzop_magic), lzop_magic, 9))
		return false;
	if (!r->be16(&version) || !r->be16(&v))
		return false;
	// Headers from version 0x0940 on carry extra fields, here and twice below; missing one would
	// shift the reads after it.
	if (version >= 0x0940 && !r->be16(&v))
		return false;
	if (!r->take(1) || r->p[-1] < 1 || r->p[-1] > 3) // the LZO1X methods
		return false;
	if (version >= 0x0940 && !r->take(1))
		return false;
	if (!r->be32(flags))
		return false;
	if ((*flags & F_H_FILTER) && !r->take(4))
		return false;
	if (!r->be32(&mode) || !r->take(4))
		return false;
	if (version >= 0x0940 && !r->take(4))
		return false;
	// The first take moves past the length byte, so p[-1] in the second is that byte: a value of 5
	// skips five more bytes.
	if (!r->take(1) || !r->take(r->p[-1]))
		return false;
	if (!r->take(4)) // header checksum
		return false;
	if (*flags & F_H_EXTRA_FIELD) {
		if (!r->be32(&extra) || !r->take(extra) || !r->take(4))
			return false;
	}
	return true;
}

int unlzo(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
	  long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
	  void (*error)(const char *x))
{
	struct decompress_job job;
	struct reader r = { inbuf, inbuf + (len > 0 ? len : 0) };
	u32 flags, dst_len, src_len, sum_d = 0;
	int ret = -1;

	if (!decompress_begin(&job, inbuf, len, fill, flush, outbuf, error, LZOP_OUT_SIZE))
		return decompress_end(&job, -1, posp, 0);
	if (!skip_header(&r, &flags)) {
		decompress_error(&job, "invalid header");
		goto out;
	}
	for (;;) {
		if (!r.be32(&dst_len))
			goto short_input;
		// A length of 0 ends the file; no other field of a block is read after it.
		if (!dst_len)
			break;
		// Checked before the allocation below, so a corrupt length cannot ask for more than 64
		// MiB.
		if (dst_len > LZOP_MAX_BLOCK) {
			decompress_error(&job, "dest len longer than block size");
			goto out;
		}
		// Earlier blocks are already flushed, so the old buffer is freed without copying.
		if (dst_len > job.out_size) {
			decompress_free(job.out);
			job.out = (unsigned char *)decompress_alloc(dst_len);
			job.out_size = dst_len;
			if (!job.out) {
				decompress_error(&job, "out of memory");
				goto out;
			}
		}
		if (!r.be32(&src_len))
			goto short_input;
		if (!src_len || src_len > dst_len) {
			decompress_error(&job, "file corrupted");
			goto out;
		}
		if ((flags & (F_ADLER32_D | F_CRC32_D)) && !r.be32(&sum_d))
			goto short_input;
		// A stored block has no checksum of compressed data; where one is present it is stepped
		// over unchecked.
		if (src_len < dst_len) {
			if ((flags & F_ADLER32_C) && !r.take(4))
				goto short_input;
			if ((flags & F_CRC32_C) && !r.take(4))
				goto short_input;
		}
		const unsigned char *src = r.p;
		if (!r.take(src_len))
			goto short_input;
		if (src_len == dst_len) {
			memcpy(job.out, src, dst_len); // stored: the block did not compress
		} else {
			// out_len goes in as the room and comes back as the bytes written; a block that yields
			// fewer than dst_len is an error.
			size_t out_len = dst_len;
			if (norvo_lzo1x_decompress_safe(src, src_len, job.out, &out_len) != LZO_E_OK ||
			    out_len != dst_len) {
				decompress_error(&job, "decompressor failed");
				goto out;
			}
		}
		// Adler-32 starts from 1 and CRC-32 below from 0, zlib's initial values.
		if ((flags & F_ADLER32_D) && adler32(1, job.out, dst_len) != sum_d) {
			decompress_error(&job, "checksum error");
			goto out;
		}
		if ((flags & F_CRC32_D) && crc32(0, job.out, dst_len) != sum_d) {
			decompress_error(&job, "checksum error");
			goto out;
		}
		if (!decompress_flush(&job, dst_len))
			goto out;
	}
	ret = 0;
	goto out;
short_input:
	decompress_error(&job, "unexpected end of input");
out:
	return decompress_end(&job, ret, posp, (long)(r.p - inbuf));
}
