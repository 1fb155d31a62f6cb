// The compression type: its transforms are made old-style and call the algorithm directly.
#include <norvo/kernel.h>
#include <norvo/crypto.h>
#include <crypto/algapi.h>
#include "internal.h"

// Forwards compress and decompress calls on a transform to its algorithm's own functions,
// returning their result unchanged; the init function installs these forwarders in the transform's
// operation table.
static int crypto_compress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
			   unsigned int *dlen)
{
	return tfm->__crt_alg->cra_u.compress.coa_compress(tfm, src, slen, dst, dlen);
}

static int crypto_decompress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
			     unsigned int *dlen)
{
	return tfm->__crt_alg->cra_u.compress.coa_decompress(tfm, src, slen, dst, dlen);
}

// Only two pointers are set and nothing is allocated, so this cannot fail and the exit counterpart
// has nothing to release.
int crypto_init_compress_ops(struct crypto_tfm *tfm)
{
	struct compress_tfm *ops = &tfm->crt_u.compress;

	ops->cot_compress = crypto_compress;
	ops->cot_decompress = crypto_decompress;
	return 0;
}

void crypto_exit_compress_ops(struct crypto_tfm *tfm)
{
	(void)tfm;
}
