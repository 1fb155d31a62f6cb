// LZO1X through its compatibility file (lib/deps/lzo.c): the library's own headers cannot be read
// together with the kernel's.
#pragma once
#include <norvo/types.h>

enum {
	LZO_E_OK = 0,
	LZO1X_1_MEM_COMPRESS = 16384 * sizeof(unsigned char *), // the library's work area
};

extern "C" {
// Decompresses src into dst, never reading or writing outside either; *dst_len is dst's size on
// entry and the output length on return. LZO_E_OK or a negative library error.
int norvo_lzo1x_decompress_safe(const unsigned char *src, size_t src_len, unsigned char *dst,
				size_t *dst_len);
// LZO1X-1 compression; dst must hold src_len + src_len / 16 + 64 + 3 bytes.
int norvo_lzo1x_1_compress(const unsigned char *src, size_t src_len, unsigned char *dst,
			   size_t *dst_len, void *wrkmem);
}
