// "stdrng" by the driver "krng": bytes straight from the kernel random pool. It keeps no state,
// so it needs no lock and ignores seeds.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/random.h>
#include <crypto/rng.h>
#include "internal.h"

static int krng_get_random(struct crypto_rng *tfm, u8 *rdata, unsigned int dlen)
{
	(void)tfm;
	get_random_bytes(rdata, (int)dlen);
	return 0;
}

static int krng_reset(struct crypto_rng *tfm, u8 *seed, unsigned int slen)
{
	(void)tfm;
	(void)seed;
	(void)slen;
	return 0;
}

static struct crypto_alg krng_alg = {
	.cra_flags = CRYPTO_T_RNG,
	.cra_ctxsize = 0,
	.cra_priority = 200,
	.cra_name = "stdrng",
	.cra_driver_name = "krng",
	.cra_type = &crypto_rng_type,
	.cra_u = { .rng = {
		.rng_make_random = krng_get_random,
		.rng_reset = krng_reset,
		.seedsize = 0,
	} },
};

int __init krng_mod_init(void)
{
	return crypto_register_alg(&krng_alg);
}
