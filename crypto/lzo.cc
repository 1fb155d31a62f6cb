// "lzo": the compression type over the LZO1X library (LZO1X-1 to compress, the safe decompressor
// to decompress). A transform owns its compressor work memory, so one transform must not
// compress in two threads at once.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include <norvo/deps/lzo.h>
#include <norvo/crypto.h>
#include <crypto/algapi.h>
#include "internal.h"

struct lzo_ctx {
	void *lzo_comp_mem;
};

static int lzo_init(struct crypto_tfm *tfm)
{
	struct lzo_ctx *ctx = (struct lzo_ctx *)crypto_tfm_ctx(tfm);

	ctx->lzo_comp_mem =
		kmalloc(LZO1X_1_MEM_COMPRESS, GFP_KERNEL | __GFP_NOWARN | __GFP_REPEAT);
	if (!ctx->lzo_comp_mem)
		ctx->lzo_comp_mem = vmalloc(LZO1X_1_MEM_COMPRESS);
	if (!ctx->lzo_comp_mem)
		return -ENOMEM;
	return 0;
}

static void lzo_exit(struct crypto_tfm *tfm)
{
	struct lzo_ctx *ctx = (struct lzo_ctx *)crypto_tfm_ctx(tfm);

	if (is_vmalloc_addr(ctx->lzo_comp_mem))
		vfree(ctx->lzo_comp_mem);
	else
		kfree(ctx->lzo_comp_mem);
}

// LZO1X-1 cannot be told how much room dst has: a dst smaller than the library's worst case for
// slen is refused rather than overrun.
static int lzo_compress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
			unsigned int *dlen)
{
	struct lzo_ctx *ctx = (struct lzo_ctx *)crypto_tfm_ctx(tfm);
	size_t worst = (size_t)slen + slen / 16 + 64 + 3;
	size_t tmp_len = *dlen;
	int err;

	if (tmp_len < worst)
		return -EINVAL;

	err = norvo_lzo1x_1_compress(src, slen, dst, &tmp_len, ctx->lzo_comp_mem);
	if (err != LZO_E_OK)
		return -EINVAL;

	*dlen = (unsigned int)tmp_len;
	return 0;
}

static int lzo_decompress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
			  unsigned int *dlen)
{
	size_t tmp_len = *dlen;
	int err;

	(void)tfm;
	err = norvo_lzo1x_decompress_safe(src, slen, dst, &tmp_len);
	if (err != LZO_E_OK)
		return -EINVAL;

	*dlen = (unsigned int)tmp_len;
	return 0;
}

static struct crypto_alg alg = {
	.cra_flags = CRYPTO_T_COMPRESS,
	.cra_ctxsize = sizeof(struct lzo_ctx),
	.cra_name = "lzo",
	.cra_u = { .compress = {
		.coa_compress = lzo_compress,
		.coa_decompress = lzo_decompress,
	} },
	.cra_init = lzo_init,
	.cra_exit = lzo_exit,
};

int __init lzo_mod_init(void)
{
	return crypto_register_alg(&alg);
}
