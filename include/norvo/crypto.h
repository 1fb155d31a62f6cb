// The crypto API as its users see it: the algorithm record every implementation registers, the
// transform every user allocates, and the old-style per-type tables that live inside both.
//
// An algorithm is owned by its registrant and stays alive while registered or referenced; every
// reference also pins cra_module. A transform belongs to the user that allocated it and carries
// no lock: its key and state change under its operations without synchronisation.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/atomic.h>
#include <norvo/compiler.h>

// Type code in the low four bits of cra_flags.
#define CRYPTO_F_TYPE_MASK 0x0000000fU
#define CRYPTO_T_CIPHER 0x00000001U
#define CRYPTO_T_COMPRESS 0x00000002U
#define CRYPTO_T_AEAD 0x00000003U
#define CRYPTO_T_BLKCIPHER 0x00000004U
#define CRYPTO_T_ABLKCIPHER 0x00000005U
#define CRYPTO_T_GIVCIPHER 0x00000006U
#define CRYPTO_T_HASH 0x00000008 // only as a lookup type of the legacy hash interface
#define CRYPTO_T_SHASH 0x00000009U
#define CRYPTO_T_AHASH 0x0000000aU
#define CRYPTO_T_RNG 0x0000000cU
#define CRYPTO_T_PCOMPRESS 0x0000000fU

#define CRYPTO_F_LARVAL 0x00000010U
#define CRYPTO_F_DEAD 0x00000020U
#define CRYPTO_F_DYING 0x00000040U
#define CRYPTO_F_ASYNC 0x00000080U
#define CRYPTO_F_NEED_FALLBACK 0x00000100U
#define CRYPTO_F_GENIV 0x00000200U
#define CRYPTO_F_TESTED 0x00000400U
#define CRYPTO_F_INSTANCE 0x00000800U
#define CRYPTO_F_INTERNAL 0x00002000U

// Transform flags: requests in bits 8-19, results in bits 20-31.
#define CRYPTO_TFM_REQ_MASK 0x000fff00U
#define CRYPTO_TFM_RES_MASK 0xfff00000U
#define CRYPTO_TFM_WEAK_KEY_OK 0x00000100U
#define CRYPTO_TFM_MAY_SLEEP 0x00000200U
#define CRYPTO_TFM_MAY_BACKLOG 0x00000400U
#define CRYPTO_TFM_BAD_KEY_LEN 0x00200000U
#define CRYPTO_TFM_BAD_BLOCK_LEN 0x00800000U

#define CRYPTO_MAX_ALG_NAME 64

// Transform contexts are aligned to this; larger alignmasks are met by over-allocating.
#define CRYPTO_MINALIGN 8
#define CRYPTO_MINALIGN_ATTR __aligned(CRYPTO_MINALIGN)

struct crypto_tfm;
struct crypto_type;
struct crypto_alg;
struct module;
struct scatterlist;
struct aead_request;
struct aead_givcrypt_request;
struct ablkcipher_request;
struct skcipher_givcrypt_request;
struct blkcipher_desc;
struct hash_desc;
struct crypto_aead;
struct crypto_ablkcipher;
struct crypto_blkcipher;
struct crypto_rng;
struct crypto_hash;

struct crypto_async_request;
typedef void (*crypto_completion_t)(struct crypto_async_request *req, int err);

// The head of every asynchronous request; queued on a crypto_queue by its list link.
struct crypto_async_request {
	struct list_head list;
	crypto_completion_t complete;
	void *data;
	struct crypto_tfm *tfm;
	u32 flags;
};

// ---- Per-algorithm data (crypto_alg.cra_u) ----

struct ablkcipher_alg {
	int (*setkey)(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen);
	int (*encrypt)(struct ablkcipher_request *req);
	int (*decrypt)(struct ablkcipher_request *req);
	int (*givencrypt)(struct skcipher_givcrypt_request *req);
	int (*givdecrypt)(struct skcipher_givcrypt_request *req);
	const char *geniv;
	unsigned int min_keysize;
	unsigned int max_keysize;
	unsigned int ivsize;
};

struct aead_alg {
	int (*setkey)(struct crypto_aead *tfm, const u8 *key, unsigned int keylen);
	int (*setauthsize)(struct crypto_aead *tfm, unsigned int authsize);
	int (*encrypt)(struct aead_request *req);
	int (*decrypt)(struct aead_request *req);
	int (*givencrypt)(struct aead_givcrypt_request *req);
	int (*givdecrypt)(struct aead_givcrypt_request *req);
	const char *geniv;
	unsigned int ivsize;
	unsigned int maxauthsize;
};

struct blkcipher_alg {
	int (*setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
	int (*encrypt)(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
		       unsigned int nbytes);
	int (*decrypt)(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
		       unsigned int nbytes);
	const char *geniv;
	unsigned int min_keysize;
	unsigned int max_keysize;
	unsigned int ivsize;
};

struct cipher_alg {
	unsigned int cia_min_keysize;
	unsigned int cia_max_keysize;
	int (*cia_setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
	void (*cia_encrypt)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
	void (*cia_decrypt)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
};

struct compress_alg {
	int (*coa_compress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
			    unsigned int *dlen);
	int (*coa_decompress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
			      unsigned int *dlen);
};

struct rng_alg {
	int (*rng_make_random)(struct crypto_rng *tfm, u8 *rdata, unsigned int dlen);
	int (*rng_reset)(struct crypto_rng *tfm, u8 *seed, unsigned int slen);
	unsigned int seedsize;
};

// One registered algorithm. Fields below the names are fixed by the registrant before
// registration; cra_list, cra_users and the state bits of cra_flags change only under
// crypto_alg_sem held for writing; cra_refcnt is atomic.
struct crypto_alg {
	struct list_head cra_list;
	struct list_head cra_users;
	u32 cra_flags;
	unsigned int cra_blocksize;
	unsigned int cra_ctxsize;
	unsigned int cra_alignmask;
	int cra_priority;
	atomic_t cra_refcnt;
	char cra_name[CRYPTO_MAX_ALG_NAME];
	char cra_driver_name[CRYPTO_MAX_ALG_NAME];
	const struct crypto_type *cra_type;
	union {
		struct ablkcipher_alg ablkcipher;
		struct aead_alg aead;
		struct blkcipher_alg blkcipher;
		struct cipher_alg cipher;
		struct compress_alg compress;
		struct rng_alg rng;
	} cra_u;
	int (*cra_init)(struct crypto_tfm *tfm);
	void (*cra_exit)(struct crypto_tfm *tfm);
	void (*cra_destroy)(struct crypto_alg *alg);
	struct module *cra_module;
};

// ---- Per-transform operation tables (crypto_tfm.crt_u) ----

struct ablkcipher_tfm {
	int (*setkey)(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen);
	int (*encrypt)(struct ablkcipher_request *req);
	int (*decrypt)(struct ablkcipher_request *req);
	int (*givencrypt)(struct skcipher_givcrypt_request *req);
	int (*givdecrypt)(struct skcipher_givcrypt_request *req);
	struct crypto_ablkcipher *base;
	unsigned int ivsize;
	unsigned int reqsize;
};

struct aead_tfm {
	int (*setkey)(struct crypto_aead *tfm, const u8 *key, unsigned int keylen);
	int (*encrypt)(struct aead_request *req);
	int (*decrypt)(struct aead_request *req);
	int (*givencrypt)(struct aead_givcrypt_request *req);
	int (*givdecrypt)(struct aead_givcrypt_request *req);
	struct crypto_aead *base;
	unsigned int ivsize;
	unsigned int authsize;
	unsigned int reqsize;
};

struct blkcipher_tfm {
	void *iv;
	int (*setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
	int (*encrypt)(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
		       unsigned int nbytes);
	int (*decrypt)(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
		       unsigned int nbytes);
};

struct cipher_tfm {
	int (*cit_setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
	void (*cit_encrypt_one)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
	void (*cit_decrypt_one)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
};

// The legacy hash interface's table, filled over a synchronous hash.
struct hash_tfm {
	int (*init)(struct hash_desc *desc);
	int (*update)(struct hash_desc *desc, struct scatterlist *sg, unsigned int nsg);
	int (*final)(struct hash_desc *desc, u8 *out);
	int (*digest)(struct hash_desc *desc, struct scatterlist *sg, unsigned int nsg, u8 *out);
	int (*setkey)(struct crypto_hash *tfm, const u8 *key, unsigned int keylen);
	unsigned int digestsize;
};

struct compress_tfm {
	int (*cot_compress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
			    unsigned int *dlen);
	int (*cot_decompress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
			      unsigned int *dlen);
};

struct rng_tfm {
	int (*rng_gen_random)(struct crypto_rng *tfm, u8 *rdata, unsigned int dlen);
	int (*rng_reset)(struct crypto_rng *tfm, u8 *seed, unsigned int slen);
};

// One user's instance of an algorithm. It holds one reference on __crt_alg (and so on its
// module) from allocation until crypto_destroy_tfm.
struct crypto_tfm {
	u32 crt_flags;
	union {
		struct ablkcipher_tfm ablkcipher;
		struct aead_tfm aead;
		struct blkcipher_tfm blkcipher;
		struct cipher_tfm cipher;
		struct hash_tfm hash;
		struct compress_tfm compress;
		struct rng_tfm rng;
	} crt_u;
	void (*exit)(struct crypto_tfm *tfm);
	struct crypto_alg *__crt_alg;
	void *__crt_ctx[] CRYPTO_MINALIGN_ATTR;
};

// The legacy hash handle is a bare transform; the type exists so that callers cannot mix it up
// with other handles.
struct crypto_hash {
	struct crypto_tfm base;
};

struct hash_desc {
	struct crypto_hash *tfm;
	u32 flags;
};

extern "C" {

int crypto_register_alg(struct crypto_alg *alg);
int crypto_unregister_alg(struct crypto_alg *alg);
int crypto_register_algs(struct crypto_alg *algs, int count);
int crypto_unregister_algs(struct crypto_alg *algs, int count);

int crypto_has_alg(const char *name, u32 type, u32 mask);

struct crypto_tfm *crypto_alloc_base(const char *alg_name, u32 type, u32 mask);
void crypto_destroy_tfm(void *mem, struct crypto_tfm *tfm);

// 0 when the size bytes at a and b are equal, otherwise non-zero; takes the same time whatever
// the data, for comparing secrets (tags, signatures).
unsigned long __crypto_memneq(const void *a, const void *b, size_t size);

// The legacy hash interface: an old-style transform of type CRYPTO_T_HASH over a synchronous
// hash.
struct crypto_hash *crypto_alloc_hash(const char *alg_name, u32 type, u32 mask);

}

static inline int crypto_memneq(const void *a, const void *b, size_t size)
{
	return __crypto_memneq(a, b, size) != 0UL ? 1 : 0;
}

static inline void crypto_free_tfm(struct crypto_tfm *tfm)
{
	crypto_destroy_tfm(tfm, tfm);
}

static inline const char *crypto_tfm_alg_name(struct crypto_tfm *tfm)
{
	return tfm->__crt_alg->cra_name;
}

static inline const char *crypto_tfm_alg_driver_name(struct crypto_tfm *tfm)
{
	return tfm->__crt_alg->cra_driver_name;
}

static inline int crypto_tfm_alg_priority(struct crypto_tfm *tfm)
{
	return tfm->__crt_alg->cra_priority;
}

static inline u32 crypto_tfm_alg_type(struct crypto_tfm *tfm)
{
	return tfm->__crt_alg->cra_flags & CRYPTO_F_TYPE_MASK;
}

static inline unsigned int crypto_tfm_alg_blocksize(struct crypto_tfm *tfm)
{
	return tfm->__crt_alg->cra_blocksize;
}

static inline unsigned int crypto_tfm_alg_alignmask(struct crypto_tfm *tfm)
{
	return tfm->__crt_alg->cra_alignmask;
}

static inline u32 crypto_tfm_get_flags(struct crypto_tfm *tfm)
{
	return tfm->crt_flags;
}

static inline void crypto_tfm_set_flags(struct crypto_tfm *tfm, u32 flags)
{
	tfm->crt_flags |= flags;
}

static inline void crypto_tfm_clear_flags(struct crypto_tfm *tfm, u32 flags)
{
	tfm->crt_flags &= ~flags;
}

static inline void *crypto_tfm_ctx(struct crypto_tfm *tfm)
{
	return tfm->__crt_ctx;
}

static inline unsigned int crypto_tfm_ctx_alignment(void)
{
	return __alignof__(((struct crypto_tfm *)0)->__crt_ctx);
}

// ---- Legacy hash handles ----

static inline struct crypto_tfm *crypto_hash_tfm(struct crypto_hash *tfm)
{
	return &tfm->base;
}

static inline struct crypto_hash *__crypto_hash_cast(struct crypto_tfm *tfm)
{
	return (struct crypto_hash *)tfm;
}

static inline void crypto_free_hash(struct crypto_hash *tfm)
{
	crypto_free_tfm(crypto_hash_tfm(tfm));
}

static inline unsigned int crypto_hash_digestsize(struct crypto_hash *tfm)
{
	return tfm->base.crt_u.hash.digestsize;
}

static inline int crypto_hash_init(struct hash_desc *desc)
{
	return desc->tfm->base.crt_u.hash.init(desc);
}

static inline int crypto_hash_update(struct hash_desc *desc, struct scatterlist *sg,
				     unsigned int nbytes)
{
	return desc->tfm->base.crt_u.hash.update(desc, sg, nbytes);
}

static inline int crypto_hash_final(struct hash_desc *desc, u8 *out)
{
	return desc->tfm->base.crt_u.hash.final(desc, out);
}

static inline int crypto_hash_digest(struct hash_desc *desc, struct scatterlist *sg,
				     unsigned int nbytes, u8 *out)
{
	return desc->tfm->base.crt_u.hash.digest(desc, sg, nbytes, out);
}

static inline int crypto_hash_setkey(struct crypto_hash *hash, const u8 *key, unsigned int keylen)
{
	return hash->base.crt_u.hash.setkey(hash, key, keylen);
}
