/* LZO's interface as the kernel calls it. LZO's headers test the C integer limits in the
 * preprocessor, which the kernel's own headers define as typed constants, so the two never meet
 * in one file: this one is compiled with the library. */
#include <stddef.h>
#include <lzo/lzo1x.h>

int norvo_lzo1x_decompress_safe(const unsigned char *src, size_t src_len, unsigned char *dst,
				size_t *dst_len)
{
	lzo_uint len = *dst_len;
	int ret = lzo1x_decompress_safe(src, src_len, dst, &len, NULL);

	*dst_len = len;
	return ret;
}

int norvo_lzo1x_1_compress(const unsigned char *src, size_t src_len, unsigned char *dst,
			   size_t *dst_len, void *wrkmem)
{
	lzo_uint len = *dst_len;
	int ret = lzo1x_1_compress(src, src_len, dst, &len, wrkmem);

	*dst_len = len;
	return ret;
}
