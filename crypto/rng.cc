// The random-number type: its front end, the seeding wrapper, and the default generator shared by
// the IV generators. crypto_default_rng_lock (a mutex, so getting and putting may sleep) guards
// crypto_default_rng and crypto_default_rng_refcnt.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/mutex.h>
#include <norvo/random.h>
#include <norvo/seq_file.h>
#include <crypto/rng.h>
#include <crypto/cryptouser.h>
#include "internal.h"

// Handles made for this type generate through the algorithm's own function but reset through
// rngapi_reset, which can supply the seed. The default generator is created and seeded by the
// first crypto_get_default_rng, shared by later callers, and freed by the last
// crypto_put_default_rng. Each successful get needs exactly one put; a failed get takes no
// reference.
DEFINE_MUTEX(crypto_default_rng_lock);
struct crypto_rng *crypto_default_rng;
unsigned int crypto_default_rng_refcnt;

// A reset without a seed draws one of the requested size from the kernel pool.
static int rngapi_reset(struct crypto_rng *tfm, u8 *seed, unsigned int slen)
{
	u8 *buf = NULL;
	int err;

	// A zero length with no seed passes straight through: "krng" has seedsize 0, so nothing is
	// allocated for it.
	if (!seed && slen) {
		buf = (u8 *)kmalloc(slen, GFP_KERNEL);
		if (!buf)
			return -ENOMEM;

		get_random_bytes(buf, (int)slen);
		seed = buf;
	}

	err = crypto_rng_alg(tfm)->rng_reset(tfm, seed, slen);

	// Wipes the drawn seed before freeing it. buf is still NULL when the caller passed a seed, so
	// the caller's memory is not touched.
	kzfree(buf);
	return err;
}

static int crypto_init_rng_ops(struct crypto_tfm *tfm, u32 type, u32 mask)
{
	struct rng_alg *alg = &tfm->__crt_alg->cra_u.rng;
	struct rng_tfm *ops = &tfm->crt_u.rng;

	(void)type;
	(void)mask;
	ops->rng_gen_random = alg->rng_make_random;
	ops->rng_reset = rngapi_reset;
	return 0;
}

static void crypto_rng_show(struct seq_file *m, struct crypto_alg *alg)
{
	seq_printf(m, "type         : rng\n");
	seq_printf(m, "seedsize     : %u\n", alg->cra_u.rng.seedsize);
}

static unsigned int crypto_rng_ctxsize(struct crypto_alg *alg, u32 type, u32 mask)
{
	(void)type;
	(void)mask;
	return alg->cra_ctxsize;
}

static int crypto_rng_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	struct crypto_report_rng r;

	memset(&r, 0, sizeof(r));
	crypto_report_name(r.type, "rng");
	r.seedsize = alg->cra_u.rng.seedsize;
	return crypto_report_put(skb, CRYPTOCFGA_REPORT_RNG, &r, sizeof(r));
}

const struct crypto_type crypto_rng_type = {
	.ctxsize = crypto_rng_ctxsize,
	.init = crypto_init_rng_ops,
	.show = crypto_rng_show,
	.report = crypto_rng_report,
};

int crypto_get_default_rng(void)
{
	struct crypto_rng *rng;
	int err;

	mutex_lock(&crypto_default_rng_lock);
	if (!crypto_default_rng) {
		rng = crypto_alloc_rng("stdrng", 0, 0);
		// Only meaningful if the IS_ERR test succeeds; otherwise err is overwritten by the reset.
		err = (int)PTR_ERR(rng);
		if (IS_ERR(rng))
			goto unlock;

		err = crypto_rng_reset(rng, NULL, (unsigned int)crypto_rng_seedsize(rng));
		if (err) {
			crypto_free_rng(rng);
			goto unlock;
		}

		// Published only once seeded, so after a failure the pointer stays NULL and the next get
		// tries again.
		crypto_default_rng = rng;
	}

	crypto_default_rng_refcnt++;
	err = 0;

unlock:
	mutex_unlock(&crypto_default_rng_lock);
	return err;
}

void crypto_put_default_rng(void)
{
	mutex_lock(&crypto_default_rng_lock);
	// The zero check comes first so that an unmatched put warns instead of wrapping the unsigned
	// count. From 2, one put leaves 1 and keeps the generator; the next reaches 0, frees it and
	// clears the pointer, so a later get allocates anew.
	if (!WARN_ON_ONCE(!crypto_default_rng_refcnt) && !--crypto_default_rng_refcnt) {
		crypto_free_rng(crypto_default_rng);
		crypto_default_rng = NULL;
	}
	mutex_unlock(&crypto_default_rng_lock);
}
