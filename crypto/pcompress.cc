// The partial-compression type: a streaming interface whose handles are made new-style. No
// algorithm of this type is built in; modules register theirs here.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <crypto/compress.h>
#include <crypto/cryptouser.h>
#include "internal.h"

// Registration stamps an algorithm with this type, and allocation looks one up by name through the
// same type object. The init hooks just report success and copy no operations into the handle, and
// extsize asks for no more context than the algorithm's own cra_ctxsize.
static int crypto_pcomp_init(struct crypto_tfm *tfm, u32 type, u32 mask)
{
	(void)tfm;
	(void)type;
	(void)mask;
	return 0;
}

static unsigned int crypto_pcomp_extsize(struct crypto_alg *alg)
{
	return alg->cra_ctxsize;
}

static int crypto_pcomp_init_tfm(struct crypto_tfm *tfm)
{
	(void)tfm;
	return 0;
}

static int crypto_pcomp_report(struct sk_buff *skb, struct crypto_alg *)
{
	struct crypto_report_comp r;

	// The record is sent whole, by size, so it is zeroed first to keep stack bytes out of the
	// space after the short name.
	memset(&r, 0, sizeof(r));
	crypto_report_name(r.type, "pcomp");
	return crypto_report_put(skb, CRYPTOCFGA_REPORT_COMPRESS, &r, sizeof(r));
}

const struct crypto_type crypto_pcomp_type = {
	.extsize = crypto_pcomp_extsize,
	.init = crypto_pcomp_init,
	.init_tfm = crypto_pcomp_init_tfm,
	.report = crypto_pcomp_report,
	.type = CRYPTO_T_PCOMPRESS,
	.maskclear = ~CRYPTO_F_TYPE_MASK,
	.maskset = CRYPTO_F_TYPE_MASK,
	.tfmsize = offsetof(struct crypto_pcomp, base),
};

int crypto_register_pcomp(struct pcomp_alg *alg)
{
	struct crypto_alg *base = &alg->base;

	base->cra_type = &crypto_pcomp_type;
	// The old type bits are cleared before the new ones are OR-ed in, since leftovers would blend
	// into a different type; the other flags survive.
	base->cra_flags &= ~CRYPTO_F_TYPE_MASK;
	base->cra_flags |= CRYPTO_T_PCOMPRESS;
	return crypto_register_alg(base);
}

int crypto_unregister_pcomp(struct pcomp_alg *alg)
{
	return crypto_unregister_alg(&alg->base);
}

struct crypto_pcomp *crypto_alloc_pcomp(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_pcomp *)crypto_alloc_tfm(alg_name, &crypto_pcomp_type, type, mask);
}
