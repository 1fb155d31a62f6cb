// Compression: the one-shot handle (crypto_comp) and the streaming partial-compression type
// (crypto_pcomp) with its request. No partial-compression algorithm is built in.
#pragma once
#include <norvo/crypto.h>
#include <norvo/err.h>
#include <crypto/algapi.h>

struct crypto_comp {
	// Must stay the first member, because __crypto_comp_cast is a plain pointer cast with no
	// offset adjustment.
	struct crypto_tfm base;
};

// Each pointer goes with its own count: next_in with avail_in for the input, next_out with
// avail_out for the output room. The same record serves update and final in both directions.
struct comp_request {
	const void *next_in;
	void *next_out;
	unsigned int avail_in;
	unsigned int avail_out;
};

struct crypto_pcomp {
	struct crypto_tfm base;
};

// The wrappers below call these pointers without testing them, so an algorithm has to fill in all
// eight, even for a stage where it has nothing to do.
struct pcomp_alg {
	int (*compress_setup)(struct crypto_pcomp *tfm, const void *params, unsigned int len);
	int (*compress_init)(struct crypto_pcomp *tfm);
	int (*compress_update)(struct crypto_pcomp *tfm, struct comp_request *req);
	int (*compress_final)(struct crypto_pcomp *tfm, struct comp_request *req);
	int (*decompress_setup)(struct crypto_pcomp *tfm, const void *params, unsigned int len);
	int (*decompress_init)(struct crypto_pcomp *tfm);
	int (*decompress_update)(struct crypto_pcomp *tfm, struct comp_request *req);
	int (*decompress_final)(struct crypto_pcomp *tfm, struct comp_request *req);
	struct crypto_alg base;
};

extern "C" {
extern const struct crypto_type crypto_pcomp_type;

int crypto_register_pcomp(struct pcomp_alg *alg);
int crypto_unregister_pcomp(struct pcomp_alg *alg);
struct crypto_pcomp *crypto_alloc_pcomp(const char *alg_name, u32 type, u32 mask);
}

// ---- One-shot compression ----

static inline struct crypto_tfm *crypto_comp_tfm(struct crypto_comp *tfm)
{
	return &tfm->base;
}

static inline struct crypto_comp *__crypto_comp_cast(struct crypto_tfm *tfm)
{
	return (struct crypto_comp *)tfm;
}

static inline struct crypto_comp *crypto_alloc_comp(const char *alg_name, u32 type, u32 mask)
{
	// The caller's type bits are cleared before the compression type is set, or the two values
	// would mix. Adding the whole type field to the mask makes the lookup compare it, so a caller
	// cannot end up with another kind of algorithm; the other flags in type and mask pass through.
	type &= ~CRYPTO_F_TYPE_MASK;
	type |= CRYPTO_T_COMPRESS;
	mask |= CRYPTO_F_TYPE_MASK;
	// The cast leaves the pointer value as it is, so a failure value from crypto_alloc_base
	// reaches the caller unchanged.
	return __crypto_comp_cast(crypto_alloc_base(alg_name, type, mask));
}

static inline void crypto_free_comp(struct crypto_comp *tfm)
{
	crypto_free_tfm(crypto_comp_tfm(tfm));
}

static inline int crypto_comp_compress(struct crypto_comp *tfm, const u8 *src, unsigned int slen,
				       u8 *dst, unsigned int *dlen)
{
	// crt_u is a union, so this member is meaningful only for a compression handle, which is what
	// crypto_alloc_comp asks for.
	return tfm->base.crt_u.compress.cot_compress(&tfm->base, src, slen, dst, dlen);
}

static inline int crypto_comp_decompress(struct crypto_comp *tfm, const u8 *src,
					 unsigned int slen, u8 *dst, unsigned int *dlen)
{
	return tfm->base.crt_u.compress.cot_decompress(&tfm->base, src, slen, dst, dlen);
}

// ---- Partial compression ----

static inline struct crypto_tfm *crypto_pcomp_tfm(struct crypto_pcomp *tfm)
{
	return &tfm->base;
}

static inline void crypto_free_pcomp(struct crypto_pcomp *tfm)
{
	// Takes both the outer handle and the crypto_tfm embedded in it, as the other front ends with
	// their own handle struct do.
	crypto_destroy_tfm(tfm, crypto_pcomp_tfm(tfm));
}

static inline struct pcomp_alg *__crypto_pcomp_alg(struct crypto_alg *alg)
{
	// The algorithm must be the base of a pcomp_alg; the step back to the enclosing struct is not
	// checked.
	return container_of(alg, struct pcomp_alg, base);
}

static inline struct pcomp_alg *crypto_pcomp_alg(struct crypto_pcomp *tfm)
{
	// The operations are found through the handle's algorithm on each call; the handle holds no
	// copies of them.
	return __crypto_pcomp_alg(crypto_pcomp_tfm(tfm)->__crt_alg);
}

static inline int crypto_compress_setup(struct crypto_pcomp *tfm, const void *params,
					unsigned int len)
{
	// The parameters are passed on as raw bytes, so their format is a matter between the caller
	// and the algorithm.
	return crypto_pcomp_alg(tfm)->compress_setup(tfm, params, len);
}

// None of these wrappers records which stage a handle has reached, so keeping setup, init, update
// and final in order is up to the caller.
static inline int crypto_compress_init(struct crypto_pcomp *tfm)
{
	return crypto_pcomp_alg(tfm)->compress_init(tfm);
}

static inline int crypto_compress_update(struct crypto_pcomp *tfm, struct comp_request *req)
{
	return crypto_pcomp_alg(tfm)->compress_update(tfm, req);
}

static inline int crypto_compress_final(struct crypto_pcomp *tfm, struct comp_request *req)
{
	return crypto_pcomp_alg(tfm)->compress_final(tfm, req);
}

static inline int crypto_decompress_setup(struct crypto_pcomp *tfm, const void *params,
					  unsigned int len)
{
	// Decompression has callbacks of its own, so parameters given to crypto_compress_setup do not
	// pass through here.
	return crypto_pcomp_alg(tfm)->decompress_setup(tfm, params, len);
}

static inline int crypto_decompress_init(struct crypto_pcomp *tfm)
{
	return crypto_pcomp_alg(tfm)->decompress_init(tfm);
}

static inline int crypto_decompress_update(struct crypto_pcomp *tfm, struct comp_request *req)
{
	return crypto_pcomp_alg(tfm)->decompress_update(tfm, req);
}

static inline int crypto_decompress_final(struct crypto_pcomp *tfm, struct comp_request *req)
{
	return crypto_pcomp_alg(tfm)->decompress_final(tfm, req);
}
