// Random-number generators: the handle, its operations, and the reference-counted default
// generator that the IV generators seed themselves from.
#pragma once
#include <norvo/crypto.h>
#include <norvo/err.h>
#include <crypto/algapi.h>

// Wraps a generic crypto_tfm in a typed random-number handle and forwards calls on it. Allocation
// fixes the type to CRYPTO_T_RNG; generating and resetting then go through the function pointers
// in the handle's crt_u.rng, while the seed size is read from the algorithm. A user of the shared
// generator calls crypto_get_default_rng first and crypto_put_default_rng when done.
struct mutex;

struct crypto_rng {
	struct crypto_tfm base;
};

extern "C" {
extern const struct crypto_type crypto_rng_type;

// The shared "stdrng" transform while somebody holds it; both guarded by
// crypto_default_rng_lock.
extern struct crypto_rng *crypto_default_rng;
extern unsigned int crypto_default_rng_refcnt;
extern struct mutex crypto_default_rng_lock;

int crypto_get_default_rng(void);
void crypto_put_default_rng(void);
}

static inline struct crypto_tfm *crypto_rng_tfm(struct crypto_rng *tfm)
{
	return &tfm->base;
}

// A plain cast is enough because base is the first member; an error value encoded in the pointer
// also comes through unchanged.
static inline struct crypto_rng *__crypto_rng_cast(struct crypto_tfm *tfm)
{
	return (struct crypto_rng *)tfm;
}

static inline struct crypto_rng *crypto_alloc_rng(const char *alg_name, u32 type, u32 mask)
{
	// The caller's type bits are replaced and the mask covers the whole type field, so a name
	// belonging to another kind of algorithm does not match.
	type &= ~CRYPTO_F_TYPE_MASK;
	type |= CRYPTO_T_RNG;
	mask |= CRYPTO_F_TYPE_MASK;
	return __crypto_rng_cast(crypto_alloc_base(alg_name, type, mask));
}

static inline void crypto_free_rng(struct crypto_rng *tfm)
{
	crypto_free_tfm(crypto_rng_tfm(tfm));
}

static inline struct rng_alg *crypto_rng_alg(struct crypto_rng *tfm)
{
	return &crypto_rng_tfm(tfm)->__crt_alg->cra_u.rng;
}

static inline struct rng_tfm *crypto_rng_crt(struct crypto_rng *tfm)
{
	return &crypto_rng_tfm(tfm)->crt_u.rng;
}

static inline int crypto_rng_get_bytes(struct crypto_rng *tfm, u8 *rdata, unsigned int dlen)
{
	return crypto_rng_crt(tfm)->rng_gen_random(tfm, rdata, dlen);
}

static inline int crypto_rng_reset(struct crypto_rng *tfm, u8 *seed, unsigned int slen)
{
	return crypto_rng_crt(tfm)->rng_reset(tfm, seed, slen);
}

static inline int crypto_rng_seedsize(struct crypto_rng *tfm)
{
	return (int)crypto_rng_alg(tfm)->seedsize;
}

static inline void *crypto_rng_ctx(struct crypto_rng *tfm)
{
	return crypto_tfm_ctx(crypto_rng_tfm(tfm));
}
